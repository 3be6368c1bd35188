/*
 * Puts the NEC plug-in behind the common engine interface. Init loads and starts the library and
 * registers the DVD formats, CreateWriter opens a writer on a destination, and Shutdown undoes the
 * start. The member m_pPlugIn doubles as the state: it is set only once the library has loaded and
 * started, and CreateWriter refuses without it. Writers keep a plain pointer to the engine, so
 * they have to be gone before Shutdown.
 */
#include "engines/nec/NECMpeg2Engine.h"
#include "engines/nec/NECWriter.h"

#include "engine/model/ComponentInfo.h"
#include "engine/model/DestFile.h"
#include "engine/model/EngineDefs.h"
#include "platform/com/HResult.h"

#include <mutex>
#include <new>

namespace bnx {

using platform::com::E_FAIL;
using platform::com::E_OUTOFMEMORY;
using platform::com::S_OK;

NECAudioCodec::NECAudioCodec(int32_t codecId) : CAudioCodec(ENGINE_ID_NECMPEG2), m_iCodecID(codecId)
{
    // Other codec ids keep whatever parameter table the base class set.
    if (codecId == NEC_AUDIO_AC3)
        m_pRunTimeParamSets = NECAc3ParamSets();
}

void NECAudioCodec::GetIntCodecName(std::string& name) const { name = NECAudioCodecName(m_iCodecID); }

NECVideoCodec::NECVideoCodec(int32_t streamType) : CVideoCodec(ENGINE_ID_NECMPEG2), m_iStreamType(streamType) {}

void NECVideoCodec::GetIntCodecName(std::string& name) const { name = NECVideoCodecName(m_iStreamType); }

const AudioConstraint* NECAc3ParamSets()
{
    // Static, because callers keep the pointer; they get no count and have to stop at the -1 row.
    static constexpr AudioConstraint kRows[] = {
        {48000, 2, 128000, 16, 0, 0, 0}, {48000, 2, 160000, 16, 0, 0, 0}, {48000, 2, 192000, 16, 0, 0, 0},
        {48000, 2, 224000, 16, 0, 0, 0}, {48000, 2, 256000, 16, 0, 0, 0}, {48000, 2, 320000, 16, 0, 0, 0},
        {48000, 2, 384000, 16, 0, 0, 0}, {48000, 2, 448000, 16, 0, 0, 0}, {-1, 0, 0, 0, 0, 0, 0},
    };
    return kRows;
}

NECMpeg2Engine::NECMpeg2Engine() : NECMpeg2Engine(NECPlugAPI::DefaultPath()) {}

NECMpeg2Engine::NECMpeg2Engine(std::filesystem::path plugInPath) : m_PlugInPath(std::move(plugInPath))
{
    m_iEngineID = ENGINE_ID_NECMPEG2;
}

NECMpeg2Engine::~NECMpeg2Engine() = default;

// Takes no lock of its own: Init calls it with m_ListLock held.
void NECMpeg2Engine::RegisterOutputFormat(int32_t formatId)
{
    const std::optional<int32_t> type = NECStreamTypeForFormat(formatId);
    CAVFormat* format = AddOutputFormat(formatId, nullptr);
    CAudioCodec* audio = AddAudioCodec(std::make_unique<NECAudioCodec>(NEC_AUDIO_AC3));
    auto video = std::make_unique<NECVideoCodec>(type.value_or(0));
    video->SetCapabilities(VideoCodecCaps{2500000, 2500000, 54, 0});
    CVideoCodec* videoCodec = AddVideoCodec(std::move(video));
    format->AddAudioCodec(audio);
    format->SetDefaultAudioCodec(audio);
    format->AddVideoCodec(videoCodec);
    format->SetDefaultVideoCodec(videoCodec);
}

int32_t NECMpeg2Engine::Init()
{
    try {
        // The record is added before the plug-in is tried, so it stays listed, not marked
        // installed here, when loading fails.
        ComponentInfo* component = nullptr;
        {
            std::unique_lock lock(m_ListLock);
            component = AddComponent(
                std::make_unique<ComponentInfo>(COMPONENT_MPEG2_AC3_ENCODER, ENGINE_ID_NECMPEG2, "MPEG2/AC3 Encoder"));
        }
        // A repeated Init reuses the running plug-in. The new one stays in a local until MPEG_Init
        // has succeeded, so a failure leaves m_pPlugIn empty.
        if (!m_pPlugIn) {
            auto api = std::make_unique<NECPlugAPI>();
            if (!api->Load(m_PlugInPath) || api->MPEG_Init() == 0)
                return RC_NOT_AVAILABLE;
            m_pPlugIn = std::move(api);
        }
        {
            std::unique_lock lock(m_ListLock);
            RegisterOutputFormat(FORMAT_ID_DVD_NTSC);
            RegisterOutputFormat(FORMAT_ID_DVD_PAL);
        }
        // An unreadable version does not fail Init; it only leaves the component unmarked.
        if (std::optional<std::string> version = GetNECPlugInVersion(m_PlugInPath)) {
            component->m_szVersion = *version;
            component->m_bInstalled = 1;
        }
        return RC_OK;
    } catch (const std::bad_alloc&) {
        return RC_OUT_OF_MEMORY;
    }
}

void NECMpeg2Engine::Shutdown()
{
    // MPEG_UnInit has to come before the reset, which lets go of the library the function belongs
    // to.
    if (m_pPlugIn) {
        m_pPlugIn->MPEG_UnInit();
        m_pPlugIn.reset();
    }
    std::unique_lock lock(m_ListLock);
    m_OutputFormats.clear();
}

int32_t NECMpeg2Engine::CreateWriter(CDestFile* file, platform::dshow::IGraphBuilder*, CAVWriter*& writer, uint32_t)
{
    // Cleared first, so that each failure path leaves the caller with a null writer.
    writer = nullptr;
    if (!m_pPlugIn || !file || !file->GetFormat())
        return E_FAIL;
    if (!CheckDestStreams(file) || !NECStreamTypeForFormat(file->GetFormat()->GetFormatID()))
        return E_FAIL;
    NECWriter* made = new (std::nothrow) NECWriter(this);
    if (!made)
        return E_OUTOFMEMORY;
    made->m_pFormat = file->GetFormat();
    const int32_t hr = made->Open(*NECStreamTypeForFormat(file->GetFormat()->GetFormatID()), file);
    if (hr < 0) {
        delete made;
        return hr;
    }
    writer = made;
    return S_OK;
}

} // namespace bnx
