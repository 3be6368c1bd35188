/*
 * Finds the producer's codec plug-ins with two property-bag queries and turns the answers into
 * codec objects. Init gets a plug-in search from the job factory and keeps one result list for
 * audio and one for video. The counts and the item methods read those lists, so they have nothing
 * to give until Init has succeeded. An item is fetched by index as a property bag, read and
 * released within the same call, and what is kept goes into strings, table rows or a new codec.
 */
#include "engines/realmedia/RealMediaCodecEnum.h"

#include "engine/model/EngineDefs.h"
#include "engines/realmedia/RealMediaTables.h"

namespace bnx {

using namespace platform::realmedia;
using platform::com::IUnknown;

namespace {

// A bag of the factory, or null.
IHXTPropertyBag* NewBag(IHXTJobFactory* factory)
{
    // The object comes back as IUnknown and is asked for the bag interface. Its first reference is
    // then dropped, so the caller owns exactly the one reference that the returned bag carries. If
    // the query yields nothing, bag is still null and that is what the caller gets.
    IUnknown* object = nullptr;
    if (factory->CreateInstance(IHXTPropertyBag::kIID, &object) < 0 || !object)
        return nullptr;
    IHXTPropertyBag* bag = nullptr;
    object->QueryInterface(IHXTPropertyBag::kIID, reinterpret_cast<void**>(&bag));
    object->Release();
    return bag;
}

// The bag under `name` of `bag`, or null.
IHXTPropertyBag* GetBag(IHXTPropertyBag* bag, const char* name)
{
    // Same ownership as NewBag: the caller must release the bag returned here, apart from the
    // outer one.
    IUnknown* object = nullptr;
    if (bag->GetUnknown(name, &object) < 0 || !object)
        return nullptr;
    IHXTPropertyBag* inner = nullptr;
    object->QueryInterface(IHXTPropertyBag::kIID, reinterpret_cast<void**>(&inner));
    object->Release();
    return inner;
}

} // namespace

RealMediaCodecEnum::~RealMediaCodecEnum() { Release(); }

void RealMediaCodecEnum::Release()
{
    if (m_pAudio)
        m_pAudio->Release();
    if (m_pVideo)
        m_pVideo->Release();
    m_pAudio = m_pVideo = nullptr;
}

int32_t RealMediaCodecEnum::Init(const RealMediaAPIOut& producer)
{
    // Dropping the former lists first lets Init run again on the same object without leaking them.
    Release();
    IHXTJobFactory* factory = producer.GetJobFactory();
    if (!factory)
        return RC_NOT_AVAILABLE;
    IUnknown* enumerator = nullptr;
    if (factory->CreateInstance(IHXTPluginEnumerator::kIID, &enumerator) < 0 || !enumerator)
        return RC_NOT_AVAILABLE;
    IHXTPluginSearch* search = nullptr;
    enumerator->QueryInterface(IHXTPluginSearch::kIID, reinterpret_cast<void**>(&search));
    enumerator->Release();
    if (!search)
        return RC_NOT_AVAILABLE;

    // Stays a failure until the whole chain below has succeeded, so one exit path can release the
    // queries and the search in either case.
    int32_t result = RC_NOT_AVAILABLE;
    IHXTPropertyBag* audioQuery = NewBag(factory);
    IHXTPropertyBag* videoQuery = NewBag(factory);
    // The chain stops at the first failure. Audio is searched by type alone, video by type and
    // plug-in name, so video plug-ins of another name are left out.
    if (audioQuery && videoQuery && audioQuery->SetString("pluginType", "audioStream") >= 0 &&
        videoQuery->SetString("pluginType", "videoStream") >= 0 &&
        videoQuery->SetString("pluginName", "rn-videocodec-realvideo") >= 0 &&
        search->GetPluginList(audioQuery, &m_pAudio) >= 0 && search->GetPluginList(videoQuery, &m_pVideo) >= 0)
        result = RC_OK;
    if (audioQuery)
        audioQuery->Release();
    if (videoQuery)
        videoQuery->Release();
    search->Release();
    // The audio search may have succeeded before the video search failed. Both lists are dropped
    // then, so the object holds two lists or none.
    if (result != RC_OK)
        Release();
    return result;
}

// A null list counts as 0, so a loop over the items simply does not run after a failed Init.
int32_t RealMediaCodecEnum::GetAudioCount() const { return m_pAudio ? static_cast<int32_t>(m_pAudio->GetCount()) : 0; }
int32_t RealMediaCodecEnum::GetVideoCount() const { return m_pVideo ? static_cast<int32_t>(m_pVideo->GetCount()) : 0; }

// Returns a bag that the caller must release, or null for a missing list, a bad index or an item
// without the interface. The sign is tested before the cast, because -1 would turn into
// 4294967295.
IHXTPropertyBag* RealMediaCodecEnum::Item(IHXTUnknownList* list, int32_t index) const
{
    IUnknown* object = nullptr;
    if (!list || index < 0 || list->GetAt(static_cast<uint32_t>(index), &object) < 0 || !object)
        return nullptr;
    IHXTPropertyBag* bag = nullptr;
    object->QueryInterface(IHXTPropertyBag::kIID, reinterpret_cast<void**>(&bag));
    object->Release();
    return bag;
}

bool RealMediaCodecEnum::GetAudioCodecName(int32_t index, int32_t& id, std::string& name) const
{
    id = 0;
    IHXTPropertyBag* item = Item(m_pAudio, index);
    if (!item)
        return false;
    // The text is copied into name before the item is released, since the pointer belongs to the
    // bag. On failure name keeps its former value.
    const char* text = nullptr;
    const bool ok = item->GetString("codecName", &text) >= 0 && text;
    if (ok) {
        name = text;
        id = FourCCFromName(name);
    }
    item->Release();
    return ok;
}

int32_t RealMediaCodecEnum::AddAudioFlavor(int32_t index, RealMediaCodecAudioOut& codec) const
{
    IHXTPropertyBag* item = Item(m_pAudio, index);
    if (!item)
        return RC_NOT_AVAILABLE;
    int32_t result = RC_NOT_AVAILABLE;
    const char* codecName = nullptr;
    const char* pluginName = nullptr;
    IHXTPropertyBag* info = nullptr;
    if (item->GetString("codecName", &codecName) >= 0 && item->GetString("pluginName", &pluginName) >= 0 &&
        (info = GetBag(item, "CodecSpecificInfo")) != nullptr) {
        // All eight properties must be readable, though just rate, channel mask, average bit rate
        // and flavor go into the table. An item that lacks maxBitrate, for instance, adds no row.
        uint32_t flavor = 0, rate = 0, sampleFormat = 0, channelFormat = 0, avgBitrate = 0, maxBitrate = 0;
        const char* longName = nullptr;
        const char* preferredType = nullptr;
        if (info->GetUint("codecFlavor", &flavor) >= 0 && info->GetString("CodecLongName", &longName) >= 0 &&
            info->GetString("AudioCodecPreferedType", &preferredType) >= 0 &&
            info->GetUint("audioSampleRate", &rate) >= 0 && info->GetUint("audioSampleFormat", &sampleFormat) >= 0 &&
            info->GetUint("audioChannelFormat", &channelFormat) >= 0 && info->GetUint("avgBitrate", &avgBitrate) >= 0 &&
            info->GetUint("maxBitrate", &maxBitrate) >= 0) {
            codec.AddFlavor(static_cast<int32_t>(rate), ChannelsFromMask(channelFormat), static_cast<int32_t>(avgBitrate),
                            static_cast<int32_t>(flavor));
            result = RC_OK;
        }
        info->Release();
    }
    item->Release();
    return result;
}

int32_t RealMediaCodecEnum::CreateVideoCodec(int32_t index, std::unique_ptr<RealMediaCodecVideoOut>& codec) const
{
    // Cleared first, so a failure leaves the caller with a null codec and not with an earlier one.
    codec.reset();
    IHXTPropertyBag* item = Item(m_pVideo, index);
    if (!item)
        return RC_NOT_AVAILABLE;
    int32_t result = RC_NOT_AVAILABLE;
    const char* codecName = nullptr;
    const char* pluginName = nullptr;
    IHXTPropertyBag* info = nullptr;
    if (item->GetString("codecName", &codecName) >= 0 && item->GetString("pluginName", &pluginName) >= 0 &&
        (info = GetBag(item, "CodecSpecificInfo")) != nullptr) {
        const char* longName = nullptr;
        if (info->GetString("CodecLongName", &longName) >= 0) {
            // The long name becomes the display name, while the short codec name gives the id and
            // is kept for the producer. The codec must be built before info and item are released
            // below, as the texts come from those bags.
            codec = std::make_unique<RealMediaCodecVideoOut>(FourCCFromName(codecName), longName, pluginName, codecName);
            result = RC_OK;
        }
        info->Release();
    }
    item->Release();
    return result;
}

} // namespace bnx
