/*
 * Controls the sound card's playback volume through ALSA's simple mixer. A successful Open loads
 * the elements, SelectPlaybackVolume picks one, and the range and volume calls then act on that
 * choice. They share a mixer handle and an element pointer, and both are null while nothing is
 * open.
 */
#include "platform/dshow/SystemMixer.h"

#include <alsa/asoundlib.h>

#include <cerrno>

namespace platform::dshow {

namespace {

class AlsaMixer final : public SystemMixer {
public:
    ~AlsaMixer() override { Close(); }

    int Open() override
    {
        Close();
        // Asked first, so a machine without a card gets its answer without ALSA's own
        // complaints on stderr about the missing devices.
        int card = -1;
        // Starting from -1 asks for the first card; ALSA leaves -1 when there is none. A failed
        // query also counts as no card.
        if (snd_card_next(&card) < 0 || card < 0)
            return -ENODEV;
        int r = snd_mixer_open(&m_mixer, 0);
        if (r < 0)
            return Fail(r);
        if ((r = snd_mixer_attach(m_mixer, "default")) < 0 || (r = snd_mixer_selem_register(m_mixer, nullptr, nullptr)) < 0 ||
            (r = snd_mixer_load(m_mixer)) < 0)
            return Fail(r);
        return 0;
    }

    bool SelectPlaybackVolume(const std::string& name) override
    {
        // Cleared first, so a failed search leaves nothing selected instead of the previous
        // element.
        m_elem = nullptr;
        if (!m_mixer)
            return false;
        snd_mixer_selem_id_t* id = nullptr;
        if (snd_mixer_selem_id_malloc(&id) < 0)
            return false;
        snd_mixer_selem_id_set_index(id, 0);
        snd_mixer_selem_id_set_name(id, name.c_str());
        snd_mixer_elem_t* elem = snd_mixer_find_selem(m_mixer, id);
        snd_mixer_selem_id_free(id);
        if (elem && snd_mixer_selem_has_playback_volume(elem))
            m_elem = elem;
        return m_elem != nullptr;
    }

    bool VolumeRange(long* min, long* max) override
    {
        return m_elem && snd_mixer_selem_get_playback_volume_range(m_elem, min, max) == 0;
    }

    int SetVolumeAll(long value) override
    {
        if (!m_elem)
            return -EINVAL;
        return snd_mixer_selem_set_playback_volume_all(m_elem, value);
    }

private:
    int Fail(int r)
    {
        Close();
        return r < 0 ? r : -EIO;
    }
    void Close()
    {
        // The element belongs to the mixer, so its pointer must not outlive the handle.
        m_elem = nullptr;
        if (m_mixer)
            snd_mixer_close(m_mixer);
        m_mixer = nullptr;
    }

    snd_mixer_t* m_mixer = nullptr;
    snd_mixer_elem_t* m_elem = nullptr;
};

} // namespace

std::unique_ptr<SystemMixer> MakeAlsaMixer()
{
    return std::make_unique<AlsaMixer>();
}

} // namespace platform::dshow
