#pragma once
// The system mixer that the player falls back on for its volume: the default sound card's
// playback volume through ALSA's simple mixer interface. The interface is what the volume
// fallback needs and no more, so tests can stand in for a card that the machine lacks.
//
// Contract: one object, one thread; Open first (again after a failure), then the element
// calls. Errors come back as negative errno values; Open's ENODEV means there is no card.
#include <memory>
#include <string>

namespace platform::dshow {

class SystemMixer {
public:
    virtual ~SystemMixer() = default;
    // Attaches to the default card's mixer. 0, or a negative errno.
    virtual int Open() = 0;
    // Chooses the simple element of that name when it has a playback volume.
    virtual bool SelectPlaybackVolume(const std::string& name) = 0;
    // The chosen element's raw volume range; false without one.
    virtual bool VolumeRange(long* min, long* max) = 0;
    // Sets every playback channel of the chosen element to `value` (raw). 0 or a negative errno.
    virtual int SetVolumeAll(long value) = 0;
};

// The ALSA mixer of the card named "default" (closed by its destructor).
std::unique_ptr<SystemMixer> MakeAlsaMixer();

} // namespace platform::dshow
