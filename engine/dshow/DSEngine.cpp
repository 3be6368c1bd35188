#include "engine/dshow/DSEngine.h"
#include "engine/dshow/DSWriter.h"

#include "engine/dshow/DSFormatWMV.h"
#include "engine/dshow/DSReader.h"
#include "engine/dshow/MediaTypeNames.h"
#include "engine/model/DestFile.h"
#include "engine/model/DestStreamDef.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/StreamInfo.h"
#include "engine/model/AVFormat.h"
#include "engine/model/SrcFile.h"
#include "foundation/log/ErrorLine.h"
#include "foundation/log/LogClient.h"
#include "platform/dshow/FilterRegistry.h"
#include "platform/dvdnav/Navigator.h"
#include "platform/win/Folders.h"

#include <dlfcn.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <new>

namespace bnx {

using namespace platform::com;
using namespace platform::dshow;

namespace {

// The engine's log: trace lines at level 0; the filters' own messages (FFmpeg's warnings,
// audio-device trouble) reach it through the platform layers' log as warnings at level 1.
constexpr int kEngineCategory = 55;

std::mutex g_apiMutex;
WinMediaAPI* g_pApi = nullptr;

} // namespace

const char* const kMpegDecoderFilterKey =
    "CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\{BC4EB321-771F-4E9F-AF67-37C631ECA106}";

std::atomic<bool> CDSEngine::s_bVantoliMp3EncoderPresent{false};
std::atomic<bool> CDSEngine::s_bBnxMp3EncoderPresent{false};

// ---- WinMediaAPI ----

WinMediaAPI::~WinMediaAPI()
{
    if (m_hModule)
        dlclose(m_hModule);
}

bool WinMediaAPI::Load()
{
    if (m_hModule) {
        dlclose(m_hModule);
        m_hModule = nullptr;
    }
    // An absolute path in the system folder: never a search of the current folder.
    const std::string path = (platform::win::GetSystemDirectory() / "wmvcore.dll").string();
    // A module that stays loaded in the process (its C++ symbols keep it there) would be handed
    // out again by dlopen after its file is gone: the file decides.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return false;
    m_hModule = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_hModule)
        return false;
    for (const char* name : {"WMCreateSyncReader", "WMCreateWriter", "WMCreateProfileManager"}) {
        if (!dlsym(m_hModule, name)) {
            dlclose(m_hModule);
            m_hModule = nullptr;
            return false;
        }
    }
    return true;
}

HRESULT WinMediaAPI::WMCreateProfileManager(void** manager)
{
    if (!m_hModule)
        return E_FAIL;
    using Fn = HRESULT (*)(void**);
    auto fn = reinterpret_cast<Fn>(dlsym(m_hModule, "WMCreateProfileManager"));
    if (!fn)
        return E_FAIL;
    return fn(manager);
}

// ---- CDSEngine ----

CDSEngine::CDSEngine()
{
    g_log.PrintA(0, kEngineCategory, "CDSEngine::CDSEngine\n");
    CoInitialize(nullptr);
    m_iEngineID = ENGINE_ID_DSHOW;

    {
        std::lock_guard lock(g_apiMutex);
        if (!g_pApi) {
            auto* api = new (std::nothrow) WinMediaAPI;
            if (api && !api->Load()) {
                delete api;
                api = nullptr;
            }
            g_pApi = api;
        }
    }
    // Audio format names ask the runtime's profile manager (nothing without the runtime).
    SetWMAudioCodecNameProvider(&WMAudioCodecNameFromRuntime);

    // The MPEG-1/2 decoder registers itself as preferred, which would take MPEG-1 away from the
    // system decoder in every graph that renders; it is only wanted where a graph asks for it.
    // The DVD reading format adds the navigator by either of its class ids.
    platform::dvdnav::RegisterNavigator();
    EnsureFiltersInstalled();
    DWORD merit = 0;
    if (ReadFilterMerit(kMpegDecoderFilterKey, &merit) == 0 && (merit & 0x00800000u))
        WriteFilterMerit(kMpegDecoderFilterKey, (merit & 0x003FFFFFu) | 0x00400000u);
}

CDSEngine::~CDSEngine()
{
    g_log.PrintA(0, kEngineCategory, "CDSEngine::~CDSEngine: BEGIN\n");
    {
        std::unique_lock lock(m_ListLock);
        m_InputFormats.clear();
        m_OutputFormats.clear();
        m_AudioCodecs.clear();
        m_VideoCodecs.clear();
        m_Components.clear();
    }
    {
        std::lock_guard lock(g_apiMutex);
        delete g_pApi;
        g_pApi = nullptr;
    }
    g_log.PrintA(0, kEngineCategory, "CDSEngine::~CDSEngine: END\n");
}

WinMediaAPI* CDSEngine::api()
{
    std::lock_guard lock(g_apiMutex);
    return g_pApi;
}

int CDSEngine::ProbeOptionalFilters()
{
    s_bBnxMp3EncoderPresent = false;
    s_bVantoliMp3EncoderPresent = false;
    static constexpr CLSID kBnx = MakeGuid("F27CF08C-A1B2-4C79-83D0-2757C317DE92");
    static constexpr CLSID kVantoli = MakeGuid("F9243F67-B105-4E38-87C9-EBB18033AC9F");
    int count = 0;
    ComPtr<IBaseFilter> filter;
    if (SUCCEEDED(filter.CoCreateInstance(kBnx, nullptr, CLSCTX_INPROC_SERVER))) {
        s_bBnxMp3EncoderPresent = true;
        ++count;
    }
    filter.Release();
    if (SUCCEEDED(filter.CoCreateInstance(kVantoli, nullptr, CLSCTX_INPROC_SERVER))) {
        s_bVantoliMp3EncoderPresent = true;
        ++count;
    }
    return count;
}

int32_t CDSEngine::ProbeFile(const std::string& path, CSrcFile* file)
{
    g_log.PrintA(0, kEngineCategory, "\t\t\t* CDSEngine::ProbeFile: %s\n", path.c_str());
    if (path.empty() || !file)
        return E_UNEXPECTED;
    std::unique_ptr<CDSReader> reader(new (std::nothrow) CDSReader(this));
    if (!reader)
        return E_OUTOFMEMORY;
    HRESULT hr = reader->ProbeFile(path, this, file);
    if (FAILED(hr))
        LOG_ERROR_AT(kEngineCategory, "bnx::CDSEngine::ProbeFile", "pReader->ProbeFile(szFile, this, pSrcFile)", hr,
                     "DSEngine");
    if (hr != 0)
        return hr;
    if (!file->m_pSrcFormat) {
        // Success without a format would leave the file unreadable (CreateReader needs the
        // format): say that this engine does not know the file, so the next engine may try.
        g_log.PrintA(0, kEngineCategory, "\t\t\t* CDSEngine::ProbeFile: pSrcFile->m_pSrcFormat is NULL\n");
        hr = VFW_E_UNKNOWN_FILE_TYPE;
    }
    reader.reset();
    g_log.PrintA(0, kEngineCategory, "\t\t\t* CDSEngine::ProbeFile:DONE (hr=0x%x)\n", static_cast<unsigned>(hr));
    return hr;
}

int32_t CDSEngine::CreateReader(CSrcFile* file, IGraphBuilder* graph, CAVReader*& reader, uint32_t flags)
{
    reader = nullptr;
    if (!file)
        return E_POINTER;
    std::unique_ptr<CDSReader> made(new (std::nothrow) CDSReader(this));
    if (!made)
        return E_OUTOFMEMORY;
    HRESULT hr = made->CreateReader(file, graph, this, (flags & FLAG_FORCONVERSION) != 0);
    if (FAILED(hr))
        return hr;
    made->m_pFormat = file->m_pSrcFormat;
    reader = made.release();
    return hr;
}

namespace {

// The codec a destination stream asks for: mode 0 by the encoder set's codec id, `firstMode`
// the list's first codec; null (E_UNEXPECTED for the caller) otherwise.
template <typename Codec>
Codec* ChooseCodec(const std::vector<Codec*>& codecs, int32_t mode, int32_t firstMode, int32_t codecId)
{
    if (mode == 0) {
        for (Codec* codec : codecs)
            if (codec->GetCodecID() == codecId)
                return codec;
        return nullptr;
    }
    if (mode == firstMode && !codecs.empty())
        return codecs.front();
    return nullptr;
}

template <typename Codec>
std::vector<Codec*> Snapshot(std::shared_mutex& lock, const std::vector<std::unique_ptr<Codec>>& list)
{
    std::shared_lock guard(lock);
    std::vector<Codec*> codecs;
    for (const auto& codec : list)
        codecs.push_back(codec.get());
    return codecs;
}

} // namespace

int32_t CDSEngine::CreateWriter(CDestFile* destFile, IGraphBuilder* graph, CAVWriter*& writer, uint32_t)
{
    writer = nullptr;
    if (!destFile)
        return E_POINTER;
    g_log.PrintA(0, kEngineCategory, "CDSEngine::CreateWriter: %s\n", destFile->GetDestFileName().c_str());
    auto dsWriter = std::unique_ptr<CDSWriter>(new (std::nothrow) CDSWriter(this));
    if (!dsWriter)
        return E_OUTOFMEMORY;
    dsWriter->VantoliMp3EncoderPresent = VantoliMp3EncoderPresent() ? 1 : 0;
    dsWriter->BnxMp3EncoderPresent = BnxMp3EncoderPresent() ? 1 : 0;
    CAVFormat* format = destFile->GetFormat();
    dsWriter->m_pFormat = format;
    dsWriter->m_pDestFile = destFile;
    auto finish = [&](HRESULT hr) {
        g_log.PrintA(0, kEngineCategory, "CDSEngine::CreateWriter: hr = 0x%x\n", unsigned(hr));
        return hr;
    };

    CDestStreamDef* video = destFile->FindStreamDef(STREAM_TYPE_VIDEO);
    if (video && video->GetEncoderParamSet() && !video->m_bSkip && format && format->SupportsStreamType(STREAM_TYPE_VIDEO)) {
        auto* params = dynamic_cast<CExtVideoInfo*>(video->GetEncoderParamSet());
        CVideoCodec* codec = ChooseCodec(Snapshot(ListLock(), GetVideoCodecs()), video->m_iHandleMode, 1, params ? params->m_iCodecID : 0);
        if (!codec)
            return finish(E_UNEXPECTED);
        HRESULT hr = dsWriter->CreateVideoStream(video, codec, 0);
        if (FAILED(hr)) {
            g_log.PrintW(1, kEngineCategory, L"FAILED(hr=0x%x) in pWriter->CreateVideoStream(pStream,pVidCodec,a)\n",
                         unsigned(hr));
            return hr;
        }
    }
    CDestStreamDef* audio = destFile->FindStreamDef(STREAM_TYPE_AUDIO);
    if (audio && audio->GetEncoderParamSet() && !audio->m_bSkip && format && format->SupportsStreamType(STREAM_TYPE_AUDIO)) {
        auto* params = dynamic_cast<CExtAudioInfo*>(audio->GetEncoderParamSet());
        CAudioCodec* codec = ChooseCodec(Snapshot(ListLock(), GetAudioCodecs()), audio->m_iHandleMode, 2, params ? params->m_iCodecID : 0);
        if (!codec)
            return finish(E_UNEXPECTED);
        HRESULT hr = dsWriter->CreateAudioStream(audio, codec, 0);
        if (FAILED(hr)) {
            g_log.PrintW(1, kEngineCategory, L"FAILED(hr=0x%x) in pWriter->CreateAudioStream(pStream,pAudCodec )\n",
                         unsigned(hr));
            return hr;
        }
        if (params)
            dsWriter->SetIFlag(params->iFlag);
    }
    const HRESULT hr = dsWriter->InitDShow(destFile->GetDestFileName(), format ? format->GetFormatID() : 0, graph,
                                           destFile);
    if (SUCCEEDED(hr))
        writer = dsWriter.release();
    return finish(hr);
}

// ---- the filter merit in the registry ----

namespace {

constexpr size_t kFilterDataMax = 2048;

uint32_t ReadWord(const std::vector<uint8_t>& data, size_t at)
{
    return uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 |
           uint32_t(data[at + 3]) << 24;
}

// The registration layout handled here: REG_BINARY, at least 16 bytes, version 2. A value
// longer than the 2,048-byte buffer would not have been read whole.
bool IsFilterDataLayout(const platform::win::RegValue& value)
{
    return value.type == platform::win::REG_BINARY && value.binary.size() >= 16 &&
           value.binary.size() <= kFilterDataMax && ReadWord(value.binary, 0) == 2;
}

} // namespace

int ReadFilterMerit(platform::win::Hive root, const std::string& subKey, DWORD* merit)
{
    using platform::win::Registry;
    if (!Registry::KeyExists(root, subKey))
        return -1;
    platform::win::RegValue value;
    if (Registry::QueryValue(root, subKey, "FilterData", value) != platform::win::ERROR_SUCCESS ||
        !IsFilterDataLayout(value))
        return -1;
    if (merit)
        *merit = ReadWord(value.binary, 4);
    return 0;
}

int ReadFilterMerit(const std::string& subKey, DWORD* merit)
{
    return ReadFilterMerit(platform::win::Hive::ClassesRoot, subKey, merit);
}

HRESULT WriteFilterMerit(platform::win::Hive root, const std::string& subKey, DWORD merit)
{
    using platform::win::Registry;
    if (!Registry::KeyExists(root, subKey))
        return -1;
    platform::win::RegValue value;
    if (Registry::QueryValue(root, subKey, "FilterData", value) != platform::win::ERROR_SUCCESS ||
        !IsFilterDataLayout(value))
        return E_FAIL;
    for (int i = 0; i < 4; ++i)
        value.binary[4 + i] = uint8_t(merit >> (8 * i));
    // The hive is written whole and replaced atomically, which is the flush.
    if (Registry::SetValue(root, subKey, "FilterData", value) != platform::win::ERROR_SUCCESS)
        return E_FAIL;
    return 0;
}

HRESULT WriteFilterMerit(const std::string& subKey, DWORD merit)
{
    return WriteFilterMerit(platform::win::Hive::ClassesRoot, subKey, merit);
}

} // namespace bnx
