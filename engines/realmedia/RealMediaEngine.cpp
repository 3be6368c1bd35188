/*
 * Registers the RealMedia formats and codecs with the engine model and makes the readers and
 * writers for them. Init records the two components, loads both libraries for a probe and fills
 * the output format from the producer's plug-ins. The input format grows later, when
 * RegisterSourceFormat is called for a source. The engine's lists own the formats and codecs, the
 * formats hold plain pointers to the codecs, and m_ListLock guards changes to both. CreateReader
 * and CreateWriter hand out an object after its Open has succeeded.
 */
#include "engines/realmedia/RealMediaEngine.h"

#include "engine/model/ComponentInfo.h"
#include "engine/model/DestFile.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/SrcFile.h"
#include "engines/realmedia/RealMediaCodecEnum.h"
#include "engines/realmedia/RealMediaReader.h"
#include "engines/realmedia/RealMediaTables.h"
#include "engines/realmedia/RealMediaWriter.h"
#include "platform/com/HResult.h"
#include "platform/win/Registry.h"
#include "platform/win/VersionResource.h"

#include <algorithm>
#include <mutex>
#include <new>

namespace bnx {

using platform::com::E_FAIL;

namespace {

// The product version of the file the App Paths key of the player names, when it reads.
std::optional<std::string> RealPlayerVersion()
{
    const auto path = platform::win::Registry::GetString(
        platform::win::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\realplay.exe", "");
    // No key, an empty path, an unreadable resource or a missing "ProductVersion" all give no
    // value, which Init takes as not installed.
    if (!path || path->empty())
        return std::nullopt;
    auto resource = platform::win::ReadVersionResource(*path);
    if (!resource)
        return std::nullopt;
    for (const auto& [name, value] : resource->strings)
        if (name == "ProductVersion")
            return value;
    return std::nullopt;
}

// The id alone does not decide: a codec with the right id but another class is passed over and the
// search goes on. Null when none fits. Callers hold m_ListLock while the list is walked.
template <class Codec, class List> Codec* FindOut(const List& list, int32_t id)
{
    for (auto* c : list)
        if (c->GetCodecID() == id)
            if (auto* out = dynamic_cast<Codec*>(c))
                return out;
    return nullptr;
}

} // namespace

RealMediaEngine::RealMediaEngine() : RealMediaEngine(DefaultRealMediaFolder()) {}

RealMediaEngine::RealMediaEngine(std::filesystem::path realMediaFolder) : m_Folder(std::move(realMediaFolder))
{
    m_iEngineID = ENGINE_ID_REALMEDIA;
}

RealMediaEngine::~RealMediaEngine() { Shutdown(); }

int32_t RealMediaEngine::Init()
{
    try {
        auto player = std::make_unique<ComponentInfo>(COMPONENT_REAL_PLAYER, ENGINE_ID_REALMEDIA, "Real Player");
        // A version that can be read is the proof of installation. Otherwise the record is still
        // added, without the installed mark.
        if (auto version = RealPlayerVersion()) {
            player->m_bInstalled = 1;
            player->m_szVersion = *version;
        }
        auto encoder =
            std::make_unique<ComponentInfo>(COMPONENT_REAL_VIDEO_ENCODER, ENGINE_ID_REALMEDIA, "Real Video Encoder");
        if (auto version = GetRealMediaLibraryVersion(m_Folder / "tools" / "encsession.so")) {
            encoder->m_bInstalled = 1;
            encoder->m_szVersion = *version;
        }
        {
            // The lock covers just these two additions. EnumerateEncoderCodecs takes the same lock
            // itself, so it must not be held when that is called below.
            std::unique_lock lock(m_ListLock);
            AddComponent(std::move(player));
            AddComponent(std::move(encoder));
        }

        // The client in our folder counts as installed the first time this registry sees it.
        InstallRealMediaClientOnce(m_Folder);
        RealMediaAPIIn client(m_Folder);
        RealMediaAPIOut producer(m_Folder);
        // Both are tried whatever the first gives, because one library is enough for Init to
        // succeed. Encoder codecs are listed when the producer loads, even without the client.
        const int32_t clientResult = client.Load();
        const int32_t producerResult = producer.Load();
        if (producerResult >= 0)
            EnumerateEncoderCodecs(producer);
        // With both missing, the client's code is the one reported. The result of the enumeration
        // does not affect Init.
        if (clientResult < 0 && producerResult < 0)
            return clientResult;
        client.Unload();
        producer.Unload();
        return RC_OK;
    } catch (const std::bad_alloc&) {
        return RC_OUT_OF_MEMORY;
    }
}

int32_t RealMediaEngine::EnumerateEncoderCodecs(const RealMediaAPIOut& producer)
{
    CAVFormat* format = FindOutputFormat(FORMAT_ID_REALMEDIA);
    if (!format) {
        std::unique_lock lock(m_ListLock);
        format = AddOutputFormat(FORMAT_ID_REALMEDIA, nullptr);
    }
    if (!format)
        return RC_OUT_OF_MEMORY;

    // The plug-in search runs before the lock is taken, so other users of the lists are not held
    // up by it.
    RealMediaCodecEnum codecs;
    const int32_t result = codecs.Init(producer);
    std::unique_lock lock(m_ListLock);
    if (result < 0) {
        // Without a codec list the output format is not offered, so it is taken out of the list
        // again and the pointer must not be used after this.
        std::erase_if(m_OutputFormats, [&](const std::unique_ptr<CAVFormat>& f) { return f.get() == format; });
        return result;
    }

    for (int32_t i = 0; i < codecs.GetAudioCount(); ++i) {
        int32_t id = 0;
        std::string name;
        if (!codecs.GetAudioCodecName(i, id, name))
            continue;
        // The audio list has one item per flavor, so an id can come up repeatedly. Three "dnet"
        // items give one codec with three table rows.
        if (RealMediaCodecAudioOut* existing = FindOut<RealMediaCodecAudioOut>(format->GetAudioCodecs(), id)) {
            // A further flavor that cannot be read is skipped, and the codec keeps the rows it
            // already has.
            codecs.AddAudioFlavor(i, *existing);
            continue;
        }
        auto codec =
            std::make_unique<RealMediaCodecAudioOut>(id, AudioCodecDisplayName(id), "rn-audiocodec-realaudio", name);
        if (codecs.AddAudioFlavor(i, *codec) < 0)
            continue;   // a new codec whose first flavor fails is dropped
        // The engine's list takes ownership here, and the format gets the plain pointer.
        CAudioCodec* added = AddAudioCodec(std::move(codec));
        format->AddAudioCodec(added);
    }
    // There is no "cook" encoder here: "dnet" is the format's audio default then.
    for (const char* name : {"cook", "dnet"})
        if (CAudioCodec* codec = format->FindAudioCodec(FourCCFromName(name))) {
            // The loop ends at the first name found, so the order of the two names is the order of
            // preference.
            format->SetDefaultAudioCodec(codec);
            break;
        }

    for (int32_t i = 0; i < codecs.GetVideoCount(); ++i) {
        std::unique_ptr<RealMediaCodecVideoOut> codec;
        if (codecs.CreateVideoCodec(i, codec) < 0)
            continue;
        codec->SetCapabilities(RealMediaVideoOutCaps());
        // Must be read before the move below, which leaves codec empty.
        const bool isDefault = codec->m_szCodecName == "rv10";
        CVideoCodec* added = AddVideoCodec(std::move(codec));
        format->AddVideoCodec(added);
        if (isDefault)
            format->SetDefaultVideoCodec(added);
    }
    // Items that could not be read do not count as a failure, so the format can end up with fewer
    // codecs than the plug-in lists have items.
    return RC_OK;
}

void RealMediaEngine::Shutdown()
{
    // Formats go before codecs because they hold plain pointers to them. In the other order they
    // would point at destroyed objects for a while.
    std::unique_lock lock(m_ListLock);
    m_InputFormats.clear();
    m_OutputFormats.clear();
    m_VideoCodecs.clear();
    m_AudioCodecs.clear();
}

RealMediaCodecAudioOut* RealMediaEngine::FindAudioCodecOut(int32_t codecId) const
{
    CAVFormat* format = FindOutputFormat(FORMAT_ID_REALMEDIA);
    if (!format)
        return nullptr;
    // A shared lock is enough for the walk, and it keeps writers of the lists out meanwhile.
    std::shared_lock lock(m_ListLock);
    return FindOut<RealMediaCodecAudioOut>(format->GetAudioCodecs(), codecId);
}

RealMediaCodecVideoOut* RealMediaEngine::FindVideoCodecOut(int32_t codecId) const
{
    CAVFormat* format = FindOutputFormat(FORMAT_ID_REALMEDIA);
    if (!format)
        return nullptr;
    std::shared_lock lock(m_ListLock);
    return FindOut<RealMediaCodecVideoOut>(format->GetVideoCodecs(), codecId);
}

CAVFormat* RealMediaEngine::RegisterSourceFormat(int32_t formatId, int32_t audioId, const std::string& audioName,
                                                 int32_t videoId, const std::string& videoName)
{
    try {
        // Held over lookup and insertion together, so two readers that open files with the same
        // codec at once cannot both add it.
        std::unique_lock lock(m_ListLock);
        CAVFormat* format = nullptr;
        for (const auto& f : m_InputFormats)
            if (f->GetFormatID() == formatId) {
                format = f.get();
                break;
            }
        if (!format)
            format = AddInputFormat(formatId);
        // The first name registered for an id stays. A later file with the same id and another
        // name adds nothing.
        if (audioId >= 0 && !FindOut<RealMediaCodecAudioIn>(format->GetAudioCodecs(), audioId))
            format->AddAudioCodec(AddAudioCodec(std::make_unique<RealMediaCodecAudioIn>(audioId, audioName)));
        if (videoId >= 0 && !FindOut<RealMediaCodecVideoIn>(format->GetVideoCodecs(), videoId))
            format->AddVideoCodec(AddVideoCodec(std::make_unique<RealMediaCodecVideoIn>(videoId, videoName)));
        return format;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

int32_t RealMediaEngine::ProbeFile(const std::string& path, CSrcFile* file)
{
    if (!file)
        return RC_CANNOT_SEEK;
    // CreateReader takes the path from the file object, so it must be set before that call.
    file->m_szSrcFile = path;
    CAVReader* reader = nullptr;
    const int32_t result = CreateReader(file, nullptr, reader, 0);
    if (result < 0)
        return result;
    file->OpenFromReader(reader);
    // Set again after OpenFromReader, so the path that was asked for is the one the file ends
    // with. The reader served just for the probe and is destroyed next.
    file->m_szSrcFile = path;
    DestroyReader(reader);
    return result;
}

int32_t RealMediaEngine::CreateReader(CSrcFile* file, platform::dshow::IGraphBuilder*, CAVReader*& reader, uint32_t)
{
    reader = nullptr;
    if (!file || file->m_szSrcFile.empty())
        return RC_CANNOT_SEEK;
    // The nothrow form gives null instead of an exception, so lack of memory can be returned as a
    // code.
    RealMediaReader* made = new (std::nothrow) RealMediaReader(this);
    if (!made)
        return RC_OUT_OF_MEMORY;
    // The reader's own code is not passed on: a file the client cannot open is not ours.
    if (made->Open(file->m_szSrcFile) < 0) {
        delete made;
        return E_FAIL;
    }
    reader = made;
    return RC_OK;
}

int32_t RealMediaEngine::CreateWriter(CDestFile* file, platform::dshow::IGraphBuilder*, CAVWriter*& writer, uint32_t)
{
    writer = nullptr;
    // The streams are checked before a writer is made, so an unsuitable destination costs nothing
    // and writer stays null.
    if (!file || !file->GetFormat() || !CheckDestStreams(file))
        return E_FAIL;
    RealMediaWriter* made = new (std::nothrow) RealMediaWriter(this);
    if (!made)
        return RC_OUT_OF_MEMORY;
    // Set before Open, so the writer has its format while it opens.
    made->m_pFormat = file->GetFormat();
    // Unlike in CreateReader, the writer's own code does reach the caller.
    if (const int32_t r = made->Open(file); r < 0) {
        delete made;
        return r;
    }
    writer = made;
    return RC_OK;
}

} // namespace bnx
