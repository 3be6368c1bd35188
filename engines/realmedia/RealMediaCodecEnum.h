#pragma once
// The producer's codec plug-ins, found through its job factory: the audio plug-ins (one item
// per flavor) and the RealVideo plug-ins, each item a property bag.
#include "engines/realmedia/RealMediaAPI.h"
#include "engines/realmedia/RealMediaCodecs.h"

#include <memory>

namespace bnx {

class RealMediaCodecEnum {
public:
    RealMediaCodecEnum() = default;
    ~RealMediaCodecEnum();
    RealMediaCodecEnum(const RealMediaCodecEnum&) = delete;
    RealMediaCodecEnum& operator=(const RealMediaCodecEnum&) = delete;

    // RC_NOT_AVAILABLE (-7) without a job factory, without the enumerator or its search, or
    // when a search fails.
    int32_t Init(const RealMediaAPIOut& producer);
    int32_t GetAudioCount() const;
    int32_t GetVideoCount() const;
    // The "codecName" of an audio item with its id; false (id 0) when it cannot be read.
    bool GetAudioCodecName(int32_t index, int32_t& id, std::string& name) const;
    // Appends the item's flavor to the codec's table: RC_OK, or RC_NOT_AVAILABLE when a
    // property is missing.
    int32_t AddAudioFlavor(int32_t index, RealMediaCodecAudioOut& codec) const;
    // A new codec of the video item: RC_OK, or RC_NOT_AVAILABLE when a property is missing.
    int32_t CreateVideoCodec(int32_t index, std::unique_ptr<RealMediaCodecVideoOut>& codec) const;

private:
    void Release();
    platform::realmedia::IHXTPropertyBag* Item(platform::realmedia::IHXTUnknownList* list, int32_t index) const;

    platform::realmedia::IHXTUnknownList* m_pAudio = nullptr;
    platform::realmedia::IHXTUnknownList* m_pVideo = nullptr;
};

} // namespace bnx
