// The DirectShow engine's initialisation: which outside components are installed, the output
// formats they allow, the input formats, and the codecs met in probed files.
#include "engine/dshow/DSCodecs.h"
#include "engine/dshow/DSEngine.h"
#include "engine/dshow/DSFormatMPEG2Elecard.h"
#include "engine/dshow/DSFormatOGM.h"
#include "engine/dshow/DSFormatSDVid.h"
#include "engine/dshow/DSFormatWMV.h"
#include "engine/dshow/MediaTypeNames.h"
#include "engine/model/EngineDefs.h"
#include "foundation/log/ErrorLine.h"
#include "foundation/log/LogClient.h"
#include "foundation/sys/SystemHelpers.h"
#include "platform/dshow/DxDiag.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/win/Folders.h"
#include "platform/win/VersionResource.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <new>

namespace bnx {

using namespace platform::com;
using namespace platform::dshow;

namespace {

constexpr int kEngineInitCategory = 55;
constexpr const char* kEngineInitSource = "DSEngine";

// The class identifiers that are checked by number alone. kMpegEncoderClsid serves twice, once to
// test whether the MPEG encoder component is installed and once to hold that encoder loaded in
// RegOutputFormats, so both uses have to name the same class.
constexpr CLSID kMpegEncoderClsid = MakeGuid("00098205-76CC-497E-98A1-6EF10D0BF26C");
constexpr CLSID kMkvMuxerClsid = MakeGuid("1E1299A2-9D42-4F12-8791-D79E376F4143");
constexpr CLSID kRealMediaSplitterClsid = MakeGuid("E21BE468-5C18-43EB-B0CC-DB93A847D769");
constexpr CLSID kVantoliMp3Clsid = MakeGuid("F9243F67-B105-4E38-87C9-EBB18033AC9F");
constexpr CLSID kBnxMp3Clsid = MakeGuid("F27CF08C-A1B2-4C79-83D0-2757C317DE92");

// Works on its own copy, so the caller's string keeps its spelling. The unsigned char parameter
// matters because std::tolower is undefined for negative values, which a plain char can hold for
// letters outside ASCII.
std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// The version of a file: its DllGetVersion version, else its product version.
bool FileVersionText(const std::filesystem::path& file, std::string& version)
{
    // With the error_code overload an unreachable path gives false instead of an exception in the
    // middle of the engine's start. The caller then sees the component as not installed.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec))
        return false;
    return GetDllVersionString(file.string(), version) || GetFileProductVersion(file, version);
}

// The version of a file as DetectDirectXVersion compares it: FileVersion MS:LS; 0 without one.
uint64_t FileVersion64(const std::filesystem::path& file)
{
    auto resource = platform::win::ReadVersionResource(file);
    // A fixed version of all zeros is treated like a missing resource, because
    // DirectXFromSystemFiles takes 0 to mean that a file cannot be judged and skips its row.
    if (!resource || (resource->fixed.dwFileVersionMS == 0 && resource->fixed.dwFileVersionLS == 0))
        return 0;
    return uint64_t(resource->fixed.dwFileVersionMS) << 32 | resource->fixed.dwFileVersionLS;
}

// Packs four 16-bit parts so that a plain integer comparison orders versions part by part. V(4, 9,
// 0, 134) becomes 0x0004000900000086, which is greater than V(4, 8, 1, 901) although 901 exceeds
// 134. Each part must stay below 65536 or it spills into its neighbour.
constexpr uint64_t V(uint64_t a, uint64_t b, uint64_t c, uint64_t d) { return a << 48 | b << 32 | c << 16 | d; }

// Asks the DxDiag provider for the version and returns true only if major, minor and letter were
// all read. On false the three outputs are untouched, and DetectDirectXVersion turns to the system
// files.
bool DirectXFromDiagnostics(DWORD& major, DWORD& minor, char& letter)
{
    RegisterDxDiagProvider();
    // CoInitialize also succeeds on a thread that is already initialised, and each success must be
    // paired with one CoUninitialize. After a failure, for example because the thread uses another
    // threading model, no such call may follow, hence the flag.
    const bool coInit = SUCCEEDED(CoInitialize(nullptr));
    bool ok = false;
    {
        // This inner scope releases the provider and the containers before CoUninitialize runs
        // below. COM objects must not outlive the initialisation they were created under.
        ComPtr<IDxDiagProvider> provider;
        if (SUCCEEDED(provider.CoCreateInstance(CLSID_DxDiagProvider, nullptr, CLSCTX_INPROC_SERVER))) {
            DXDIAG_INIT_PARAMS params;
            params.dwSize = 16;
            params.dwDxDiagHeaderVersion = DXDIAG_DX9_SDK_VERSION;
            params.bAllowWHQLChecks = 0;
            ComPtr<IDxDiagContainer> root, system;
            if (SUCCEEDED(provider->Initialize(&params)) && SUCCEEDED(provider->GetRootContainer(&root)) &&
                SUCCEEDED(root->GetChildContainer("DxDiag_SystemInfo", &system))) {
                VARIANT vMajor, vMinor, vLetter;
                // Success of GetProp is not enough: the variant's type is checked as well, since
                // reading lVal or bstrVal is only meaningful for the matching type.
                const bool gotMajor = SUCCEEDED(system->GetProp("dwDirectXVersionMajor", &vMajor)) && vMajor.vt == VT_UI4;
                const bool gotMinor = SUCCEEDED(system->GetProp("dwDirectXVersionMinor", &vMinor)) && vMinor.vt == VT_UI4;
                const bool gotLetter = SUCCEEDED(system->GetProp("szDirectXVersionLetter", &vLetter)) &&
                                       vLetter.vt == VT_BSTR && !vLetter.bstrVal.empty();
                // An empty letter string counts as no answer too, so in that case the whole result
                // comes from the file table and not from a mix of both sources.
                if (gotMajor && gotMinor && gotLetter) {
                    major = DWORD(vMajor.lVal);
                    minor = DWORD(vMinor.lVal);
                    letter = vLetter.bstrVal[0];
                    ok = true;
                }
            }
        }
    }
    if (coInit)
        CoUninitialize();
    return ok;
}

// Derives the version from the versions of system files. The rows run from old to new and the walk
// never stops early, so the last satisfied row decides. New rows therefore have to be inserted in
// release order.
void DirectXFromSystemFiles(DWORD& major, DWORD& minor, char& letter)
{
    const std::filesystem::path system = platform::win::GetSystemDirectory();
    struct Row {
        const char* file;
        uint64_t at4;   // threshold for a major version of 4 (or any major when at5 is 0)
        uint64_t at5;   // threshold for a major version of 5; 0: one threshold for every file
        DWORD major, minor;
        char letter;
    };
    static const Row kRows[] = {
        {"ddraw.dll", V(4, 2, 0, 95), 0, 1, 0, ' '},       {"ddraw.dll", V(4, 3, 0, 1096), 0, 2, 0, ' '},
        {"ddraw.dll", V(4, 4, 0, 68), 0, 3, 0, ' '},       {"d3drg8x.dll", V(4, 4, 0, 70), 0, 3, 0, 'a'},
        {"ddraw.dll", V(4, 5, 0, 155), 0, 5, 0, ' '},      {"ddraw.dll", V(4, 6, 0, 318), 0, 6, 0, ' '},
        {"ddraw.dll", V(4, 6, 0, 436), 0, 6, 1, ' '},      {"dplayx.dll", V(4, 6, 3, 518), 0, 6, 1, 'a'},
        {"ddraw.dll", V(4, 7, 0, 700), 0, 7, 0, ' '},      {"dinput.dll", V(4, 7, 0, 716), 0, 7, 0, 'a'},
        {"ddraw.dll", V(4, 8, 0, 400), V(5, 1, 2258, 400), 8, 0, ' '},
        {"d3d8.dll", V(4, 8, 1, 881), V(5, 1, 2600, 881), 8, 1, ' '},
        {"d3d8.dll", V(4, 8, 1, 901), V(5, 1, 2600, 901), 8, 1, 'a'},
        {"mpg2splt.ax", V(6, 3, 1, 885), 0, 8, 1, 'b'},
        {"dpnet.dll", V(4, 9, 0, 134), V(5, 2, 3677, 134), 8, 2, ' '},
    };
    bool any = false;
    for (const Row& row : kRows) {
        const uint64_t version = FileVersion64(system / row.file);
        // A file that is absent or has no version says nothing either way, so its row neither
        // raises nor resets the result found so far.
        if (version == 0)
            continue;
        bool satisfied;
        if (row.at5 == 0) {
            satisfied = version >= row.at4;
        } else {
            const uint64_t fileMajor = version >> 48;
            // Files with major version 4 and 5 number their releases differently, so each is
            // measured against its own threshold. A d3d8.dll of 5.1.2600.881 meets the 8.1 row
            // through at5, though not the 8.1a row, which needs 5.1.2600.901. With any other major
            // version such a row is not met.
            satisfied = (fileMajor == 4 && version >= row.at4) || (fileMajor == 5 && version >= row.at5);
        }
        if (satisfied) {
            major = row.major;
            minor = row.minor;
            letter = row.letter;
            any = true;
        }
    }
    // The mere presence of a versioned d3d9.dll overrides whatever the table found and gives 9.0.
    // Without it and without a satisfied row the result is 0.0, which DetectDirectXVersion turns
    // into the number 0 and Init reads as not detected.
    if (FileVersion64(system / "d3d9.dll") != 0) {
        major = 9;
        minor = 0;
        letter = ' ';
    } else if (!any) {
        major = 0;
        minor = 0;
        letter = ' ';
    }
}

// One row of the output-format table: the format and the component it needs.
struct OutputFormatRow {
    int32_t formatId;
    int32_t componentId;
};
// The order matters. The AVI row needs no component, so it is handled first and its codec
// enumeration fills m_VideoCodecs and m_AudioCodecs for later rows; the MP3 row searches
// m_AudioCodecs and so has to come after it. The row with format 0 ends the walk.
constexpr OutputFormatRow kOutputFormats[] = {
    {FORMAT_ID_AVI, COMPONENT_ALWAYS_PRESENT},     {FORMAT_ID_DIVX, COMPONENT_DIVX_ENCODER},
    {FORMAT_ID_DMF, COMPONENT_DIVX_ENCODER},       {FORMAT_ID_MATROSKA, COMPONENT_MKV_ENCODER},
    {FORMAT_ID_OGM, COMPONENT_OGGDS_ENCODER},      {FORMAT_ID_OGG_AUDIO, COMPONENT_OGGDS_ENCODER},
    {FORMAT_ID_WMV, COMPONENT_WM_ENCODER},         {FORMAT_ID_SDVIDEO, COMPONENT_SDVIDEO_MUXER},
    {FORMAT_ID_PLAYYAN_ASF, COMPONENT_SDVIDEO_MUXER}, {FORMAT_ID_MP3, COMPONENT_MP3_ENCODER},
    {FORMAT_ID_WMA, COMPONENT_WM_ENCODER},         {FORMAT_ID_MPEG1, COMPONENT_MPEG12_ENCODER},
    {FORMAT_ID_MPEG2, COMPONENT_MPEG12_ENCODER},   {FORMAT_ID_VCD_NTSC, COMPONENT_MPEG12_ENCODER},
    {FORMAT_ID_VCD_PAL, COMPONENT_MPEG12_ENCODER}, {FORMAT_ID_SVCD_NTSC, COMPONENT_MPEG12_ENCODER},
    {FORMAT_ID_SVCD_PAL, COMPONENT_MPEG12_ENCODER}, {FORMAT_ID_DVD_NTSC, COMPONENT_MPEG12_ENCODER},
    {FORMAT_ID_DVD_PAL, COMPONENT_MPEG12_ENCODER}, {FORMAT_ID_ELEMENTARY, COMPONENT_MPEG12_ENCODER},
    {FORMAT_ID_FLV, COMPONENT_ALWAYS_PRESENT},     {0, 0},
};
// Counts 21 formats plus the closing row, so that adding or dropping a format by accident stops
// the build.
static_assert(std::size(kOutputFormats) == 22);

constexpr int32_t kInputFormats[] = {FORMAT_ID_AVI, FORMAT_ID_MATROSKA, FORMAT_ID_WMV, FORMAT_ID_OGM,
                                     FORMAT_ID_XVD, FORMAT_ID_DVD, FORMAT_ID_FLV};

// Passes on the text that ShowFilenameByCLSID gives for the class; a failure there means that the
// component is not installed. The version is written only on success, so a caller can chain
// several classes with || and keep the text of the first that answers.
bool ClassVersion(REFCLSID clsid, std::string& version)
{
    std::string text;
    if (FAILED(ShowFilenameByCLSID(clsid, text)))
        return false;
    version = text;
    return true;
}

} // namespace

// Both outputs are optional and are cleared first. The number holds the major version from bit 16,
// the minor from bit 8 and the letter in the low bits with a as 1: 8.1b gives 0x00080102 and the
// text "8.1b", while 9.0 gives 0x00090000 and "9.0". The result is S_OK even when nothing was
// detected; callers have to test the number for 0.
HRESULT DetectDirectXVersion(DWORD* version, char* text, int size)
{
    if (version)
        *version = 0;
    if (text && size > 0)
        text[0] = '\0';
    DWORD major = 0, minor = 0;
    char letter = ' ';
    if (!DirectXFromDiagnostics(major, minor, letter))
        DirectXFromSystemFiles(major, minor, letter);
    letter = char(std::tolower(static_cast<unsigned char>(letter)));
    if (version) {
        *version = (major << 16) | (minor << 8);
        if (letter >= 'a' && letter <= 'z')
            *version += DWORD(letter - 'a' + 1);
    }
    if (text && size > 0) {
        // A space stands for "no letter" and is left out of the text. snprintf cuts the text to
        // the given size and still ends it with a zero.
        if (letter == ' ')
            std::snprintf(text, size_t(size), "%u.%u", unsigned(major), unsigned(minor));
        else
            std::snprintf(text, size_t(size), "%u.%u%c", unsigned(major), unsigned(minor), letter);
    }
    return S_OK;
}

// Adds the entry first and probes afterwards, so a component that is absent still appears in the
// list, with its installed mark not set. RegOutputFormats relies on that mark to accept or refuse
// formats. An identifier without a case here is listed but never marked as installed.
void CDSEngine::AddComponentChecked(int32_t componentId)
{
    auto* info = AddComponent(std::make_unique<ComponentInfo>(componentId, ENGINE_ID_DSHOW,
                                                              GetComponentDisplayName(componentId)));
    std::string version;
    bool installed = false;
    switch (componentId) {
    case COMPONENT_MPEG12_DECODER:
        // The second decoder class is only asked when the first is not registered, so the version
        // shown belongs to the Elecard decoder whenever that is present.
        installed = ClassVersion(CLSID_ElecardMPEG2VideoDecoder, version) ||
                    ClassVersion(CLSID_CMpegVideoCodec, version);
        break;
    case COMPONENT_MPEG12_ENCODER: installed = ClassVersion(kMpegEncoderClsid, version); break;
    case COMPONENT_DIVX_DECODER: installed = GetDivxDecoderVersion(version); break;
    case COMPONENT_DIVX_ENCODER: installed = GetDivxEncoderVersion(version); break;
    case COMPONENT_XVID_DECODER:
    // Decoder and encoder share one probe, so both entries are marked together and carry the same
    // version.
    case COMPONENT_XVID_ENCODER: installed = GetXvidEncoderVersion(version); break;
    case COMPONENT_OGGDS_DECODER:
        // Splitting the container is not enough: both the splitter and the Vorbis decoder have to
        // be there. The version is looked up only afterwards and does not influence the installed
        // mark. The encoder case below pairs the muxer with the Vorbis encoder in the same way.
        installed = SUCCEEDED(CDSFormatOGM::OggSplitterExists()) && SUCCEEDED(CDSFormatOGM::IsVorbisDecoderExist());
        if (installed)
            CDSFormatOGM::GetVersion(version);
        break;
    case COMPONENT_OGGDS_ENCODER:
        installed = SUCCEEDED(CDSFormatOGM::OggMuxerExists()) && SUCCEEDED(CDSFormatOGM::IsVorbisEncoderExist());
        if (installed)
            CDSFormatOGM::GetVersion(version);
        break;
    case COMPONENT_MKV_DECODER: installed = ClassVersion(CLSID_MatroskaSplitter, version); break;
    case COMPONENT_MKV_ENCODER: installed = ClassVersion(kMkvMuxerClsid, version); break;
    case COMPONENT_REALMEDIA_SPLITTER: installed = ClassVersion(kRealMediaSplitterClsid, version); break;
    case COMPONENT_WM_FORMAT:
        installed = FileVersionText(platform::win::GetSystemDirectory() / "wmvcore.dll", version);
        break;
    case COMPONENT_WM_ENCODER:
        installed = ReadRegistryString(platform::win::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows Media\\Encoder",
                                       "Version", version);
        break;
    case COMPONENT_SDVIDEO_VIDEO_ENCODER:
    case COMPONENT_SDVIDEO_AUDIO_ENCODER:
    case COMPONENT_SDVIDEO_MUXER: {
        // These three are looked for as files below the program folder and not as registered
        // classes. A file without a readable version counts as not installed.
        std::string folder;
        GetProgramFolderShortPath(folder);
        const char* rel = componentId == COMPONENT_SDVIDEO_VIDEO_ENCODER   ? "Mpeg4/dte4vi.ax"
                          : componentId == COMPONENT_SDVIDEO_AUDIO_ENCODER ? "G726/pg726enc.ax"
                                                                           : "ASF/dteasfi.ax";
        installed = FileVersionText(std::filesystem::path(folder) / "SD-Video" / rel, version);
        break;
    }
    default: break;
    }
    if (installed) {
        info->m_szVersion = version;
        info->m_bInstalled = 1;
    }
}

int32_t CDSEngine::Init()
{
    // Held for the whole start, because AddComponentChecked and RegOutputFormats change the
    // engine's lists without taking a lock themselves. RegisterInputCodec takes the same lock when
    // files are probed later.
    std::unique_lock lock(m_ListLock);
    {
        auto* dx = AddComponent(std::make_unique<ComponentInfo>(COMPONENT_DIRECTX, ENGINE_ID_DSHOW,
                                                                GetComponentDisplayName(COMPONENT_DIRECTX)));
        DWORD number = 0;
        char text[16];
        DetectDirectXVersion(&number, text, sizeof text);
        if (number > 0) {
            dx->m_szVersion = text;
            dx->m_bInstalled = 1;
        }
        std::string registered;
        // The registered version is appended whatever the detection found and does not set the
        // installed mark. With 9.0 detected and 4.09 registered the entry reads "9.0 (4.09)".
        if (ReadRegistryString(platform::win::Hive::LocalMachine, "SOFTWARE\\Microsoft\\DirectX", "Version", registered))
            dx->m_szVersion += " (" + registered + ")";
    }
    for (int32_t id : {COMPONENT_MPEG12_DECODER, COMPONENT_MPEG12_ENCODER, COMPONENT_DIVX_DECODER,
                       COMPONENT_DIVX_ENCODER, COMPONENT_XVID_DECODER, COMPONENT_XVID_ENCODER,
                       COMPONENT_OGGDS_DECODER, COMPONENT_OGGDS_ENCODER, COMPONENT_MKV_DECODER, COMPONENT_MKV_ENCODER,
                       COMPONENT_REALMEDIA_SPLITTER, COMPONENT_WM_FORMAT, COMPONENT_WM_ENCODER,
                       COMPONENT_SDVIDEO_VIDEO_ENCODER, COMPONENT_SDVIDEO_AUDIO_ENCODER, COMPONENT_SDVIDEO_MUXER})
        AddComponentChecked(id);

    // The MP3 encoder gets an entry only if one of two known encoders is present, with the Vantoli
    // one preferred. Without an entry RegOutputFormats finds no component for the MP3 format and
    // leaves it out, just as it does for an entry not marked as installed.
    if (ProbeOptionalFilters() != 0) {
        const bool vantoli = VantoliMp3EncoderPresent();
        if (vantoli || BnxMp3EncoderPresent()) {
            auto* mp3 = AddComponent(std::make_unique<ComponentInfo>(
                COMPONENT_MP3_ENCODER, ENGINE_ID_DSHOW,
                vantoli ? "Brennix MPEG Layer-3 (HQ)" : "Brennix MPEG Layer-3 (LAME)"));
            std::string version;
            if (ClassVersion(vantoli ? kVantoliMp3Clsid : kBnxMp3Clsid, version)) {
                mp3->m_szVersion = version;
                mp3->m_bInstalled = 1;
            }
        }
    }

    // Must follow all the component entries above, since each output format is accepted or refused
    // by looking its component up in m_Components.
    RegOutputFormats();
    for (int32_t id : kInputFormats)
        AddInputFormat(id);
    return 0;
}

void CDSEngine::RegOutputFormats()
{
    if (g_log.IsLogging())
        DumpInstalledCodecs();
    // Held through the walk so that the encoder's module stays loaded while the MPEG formats
    // enumerate its codecs.
    ComPtr<IBaseFilter> mpegEncoder;
    // The result is not needed: if the encoder cannot be created the pointer stays empty and the
    // walk goes on, with the MPEG rows judged by their component entry.
    mpegEncoder.CoCreateInstance(kMpegEncoderClsid, nullptr, CLSCTX_INPROC_SERVER);

    for (const OutputFormatRow& row : kOutputFormats) {
        if (row.formatId == 0)
            break;
        if (row.componentId != COMPONENT_ALWAYS_PRESENT) {
            const ComponentInfo* component = nullptr;
            for (const auto& c : m_Components)
                if (c->m_iComponentID == row.componentId) {
                    component = c.get();
                    break;
                }
            // A component that was never listed is treated like one that is listed but not
            // installed. The format is skipped with a warning and the other rows are still
            // handled.
            if (!component || !component->m_bInstalled) {
                g_log.PrintA(1, kEngineInitCategory,
                             "WARNING: Ignoring output format %d since component is not installed on current system!\n",
                             row.formatId);
                continue;
            }
        }
        CAVFormat* format = AddOutputFormat(row.formatId, nullptr);
        HRESULT hr = S_OK;
        switch (row.formatId) {
        case FORMAT_ID_MPEG1: case FORMAT_ID_MPEG2: case FORMAT_ID_VCD_NTSC: case FORMAT_ID_VCD_PAL:
        case FORMAT_ID_SVCD_NTSC: case FORMAT_ID_SVCD_PAL: case FORMAT_ID_DVD_NTSC: case FORMAT_ID_DVD_PAL:
            // A failed enumeration is logged and nothing more, here and in the other cases: the
            // format has already been added and stays in the list, if need be without codecs.
            if (FAILED(hr = EnumMpegVideoCodecs(row.formatId, format)))
                g_log.PrintA(0, kEngineInitCategory, "CDSEngine::RegOutputFormats: 0x%x\n", unsigned(hr));
            if (FAILED(hr = EnumMpegAudioCodecs(row.formatId, format)))
                g_log.PrintA(0, kEngineInitCategory, "CDSEngine::RegOutputFormats: 0x%x\n", unsigned(hr));
            break;
        case FORMAT_ID_MP3:
            // Takes the first codec that carries the MP3 encoder flag and makes it the default as
            // well. It only searches what earlier rows put into m_AudioCodecs and enumerates
            // nothing itself.
            for (const auto& codec : m_AudioCodecs)
                if (codec->m_uFlags & CODEC_FLAG_MP3ENC) {
                    format->AddAudioCodec(codec.get());
                    format->SetDefaultAudioCodec(codec.get());
                    break;
                }
            break;
        case FORMAT_ID_SDVIDEO: case FORMAT_ID_PLAYYAN_ASF:
            if (FAILED(hr = EnumSDVideoVideoCodecs(format)))
                LOG_ERROR_AT(kEngineInitCategory, "bnx::CDSEngine::RegOutputFormats",
                             "CDSFormatSDVid::EnumVideoCodecs(pNewFmt, &m_VideoCodecs)", hr, kEngineInitSource);
            if (FAILED(hr = EnumSDVideoAudioCodecs(format)))
                LOG_ERROR_AT(kEngineInitCategory, "bnx::CDSEngine::RegOutputFormats",
                             "CDSFormatSDVid::EnumAudioCodecs(pNewFmt, &m_AudioCodecs)", hr, kEngineInitSource);
            break;
        case FORMAT_ID_AVI: case FORMAT_ID_MATROSKA: case FORMAT_ID_OGM: case FORMAT_ID_OGG_AUDIO:
        case FORMAT_ID_DIVX: case FORMAT_ID_FLV: case FORMAT_ID_DMF:
            // The system's codecs are enumerated once and then shared by the formats of this
            // group. An empty video list is the sign that this is still to be done, so a row
            // placed earlier that filled m_VideoCodecs would suppress the enumeration.
            if (m_VideoCodecs.empty()) {
                g_log.PrintA(0, kEngineInitCategory, "Enum audio & video codecs: \n");
                if (FAILED(hr = EnumGeneralDShowCodecs(m_VideoCodecs, m_AudioCodecs)))
                    LOG_ERROR_AT(kEngineInitCategory, "bnx::CDSEngine::RegOutputFormats",
                                 "EnumGeneralDShowCodecs(m_VideoCodecs, m_AudioCodecs)", hr, kEngineInitSource);
            }
            if (FAILED(hr = RegCodecsForGenDShowFormats(format)))
                LOG_ERROR_AT(kEngineInitCategory, "bnx::CDSEngine::RegOutputFormats", "RegCodecsForGenDShowFormats(pNewFmt)", hr,
                             kEngineInitSource);
            break;
        case FORMAT_ID_WMV:
            // Only the video codecs are special to WMV. The fall-through then adds the audio
            // codecs by the same call that serves WMA, so the two formats offer the same audio
            // choice.
            if (FAILED(hr = EnumWMVVideoCodecs(format)))
                g_log.PrintA(0, kEngineInitCategory, "CDSEngine::RegOutputFormats: 0x%x\n", unsigned(hr));
            [[fallthrough]];
        case FORMAT_ID_WMA:
            if (FAILED(hr = EnumWMAudioCodecs(format)))
                g_log.PrintA(0, kEngineInitCategory, "CDSEngine::RegOutputFormats: 0x%x(%d)\n", unsigned(hr), int(hr));
            break;
        default: break;   // elementary streams: no codecs
        }
    }
}

// This and the next four methods lend the format classes the engine's own codec lists, so that
// codecs found for one format are kept by the engine and can be shared.
HRESULT CDSEngine::EnumMpegVideoCodecs(int32_t formatId, CAVFormat* format)
{
    return CDSFormatMPEG2Elecard::EnumVideoCodecs(formatId, format, m_VideoCodecs);
}

HRESULT CDSEngine::EnumMpegAudioCodecs(int32_t formatId, CAVFormat* format)
{
    return CDSFormatMPEG2Elecard::EnumAudioCodecs(formatId, format, m_AudioCodecs);
}

HRESULT CDSEngine::EnumSDVideoVideoCodecs(CAVFormat* format) { return CDSFormatSDVid::EnumVideoCodecs(format, m_VideoCodecs); }
HRESULT CDSEngine::EnumSDVideoAudioCodecs(CAVFormat* format) { return CDSFormatSDVid::EnumAudioCodecs(format, m_AudioCodecs); }
HRESULT CDSEngine::EnumWMVVideoCodecs(CAVFormat* format) { return CDSFormatWMV::EnumVideoCodecs(format, m_VideoCodecs); }
HRESULT CDSEngine::EnumWMAudioCodecs(CAVFormat* format) { return CDSFormatWMV::EnumAudioCodecs(format, m_AudioCodecs); }

// Enters a codec met in a probed file into the list of its input format, creating the format if it
// is new. CDSFormat::RegisterSourceCodec calls this, possibly from several threads, so the search
// and the insertion have to happen under one lock.
void CDSEngine::RegisterInputCodec(int32_t codecId, const std::string& name, bool video, int32_t formatId,
                                   CAVFormat** out, uint32_t codecFlags)
{
    std::unique_lock lock(m_ListLock);
    CAVFormat* format = nullptr;
    for (const auto& f : m_InputFormats)
        if (f->GetFormatID() == formatId) {
            format = f.get();
            break;
        }
    if (!format)
        format = AddInputFormat(formatId);
    // Set before the codec is looked at, so the caller receives the format even when the codec is
    // already known and the method returns early.
    if (out)
        *out = format;
    auto sameName = [&](const CAbsCodec* codec) {
        std::string existing;
        codec->GetIntCodecName(existing);
        return Lower(existing) == Lower(name);
    };
    if (video) {
        // Source codec identifiers are built from the stream's position and so repeat from file to
        // file. If the identifier is known under the same name, ignoring case, nothing changes and
        // the flags passed in are not applied. Under another name the format's list is emptied
        // first: with "DIVX" stored for stream 0, a file with "XVID" there replaces it.
        if (CVideoCodec* codec = format->FindVideoCodec(codecId)) {
            if (sameName(codec))
                return;
            format->ClearVideoCodecs();
        }
        CVideoCodec* codec = AddVideoCodec(std::make_unique<CDSVideoCodec>(codecId, name, std::string()));
        // The flags are set before the format learns of the codec and while the lock is held, so
        // that nobody who takes the lock sees the codec without them.
        codec->m_uFlags = codecFlags;
        format->AddVideoCodec(codec);
    } else {
        if (CAudioCodec* codec = format->FindAudioCodec(codecId)) {
            if (sameName(codec))
                return;
            format->ClearAudioCodecs();
        }
        CAudioCodec* codec = AddAudioCodec(std::make_unique<CDSAudioCodec>(codecId, name, std::string()));
        codec->m_uFlags = codecFlags;
        format->AddAudioCodec(codec);
    }
}

// ---- probes of DivX and Xvid ----

bool CDSEngine::GetXvidEncoderVersion(std::string& version)
{
    // The code is stored with its first letter in the lowest byte: 0x78, 0x76, 0x69, 0x64 spell x,
    // v, i, d. The filter is created only to see whether it loads and is released on return. Xvid
    // counts as installed only if that works and the uninstall entry below holds a version.
    const CLSID fourcc = FourCCMap(0x64697678);   // 'xvid'
    ComPtr<IBaseFilter> filter;
    HRESULT hr = filter.CoCreateInstance(fourcc, nullptr, CLSCTX_INPROC_SERVER);
    if (FAILED(hr))
        LOG_ERROR_AT(kEngineInitCategory, "bnx::CDSEngine::GetXvidEncoderVersion",
                     "CoCreateInstance((GUID)fourcc, NULL, CLSCTX_INPROC_SERVER, IID_IBaseFilter, "
                     "reinterpret_cast<void**>(&pFilter))",
                     hr, kEngineInitSource);
    if (hr != S_OK)
        return false;
    // Read access is all a version look-up needs.
    std::string text;
    if (!ReadRegistryString(platform::win::Hive::LocalMachine,
                            "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\XviD_is1", "DisplayVersion", text))
        return false;
    version = text.substr(0, 511);
    return true;
}

namespace {

// The offerable friendly names of a category's monikers, in order, with the moniker.
template <class Visit>
bool WalkCategory(REFCLSID category, const char* function, Visit visit)
{
    // Visits the devices until the visitor returns true, which also becomes the result. A device
    // that cannot be opened, has no name or is not offered is passed over, so one broken
    // registration does not end the search.
    ComPtr<ICreateDevEnum> devEnum;
    HRESULT hr = devEnum.CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kEngineInitCategory, function,
                     "CoCreateInstance(CLSID_SystemDeviceEnum, NULL, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum, "
                     "(void **)&pDevEnum)",
                     hr, kEngineInitSource);
        return false;
    }
    ComPtr<IEnumMoniker> enumMoniker;
    hr = devEnum->CreateClassEnumerator(category, &enumMoniker, 0);
    // CreateClassEnumerator answers S_FALSE with no enumerator for an empty category, which is a
    // success code. The test against S_OK therefore keeps the loop below from using a null
    // pointer.
    if (hr != S_OK || !enumMoniker) {
        LOG_ERROR_AT(kEngineInitCategory, function, "pDevEnum->CreateClassEnumerator(category, &pEnum, 0)", hr, kEngineInitSource);
        return false;
    }
    IMoniker* raw = nullptr;
    while (enumMoniker->Next(1, &raw, nullptr) == S_OK && raw) {
        ComPtr<IMoniker> moniker;
        // Next hands over a reference, which Attach takes without adding another. Clearing raw
        // afterwards ensures that the loop condition never sees the previous moniker again.
        moniker.Attach(raw);
        raw = nullptr;
        ComPtr<IPropertyBag> bag;
        if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag))))
            continue;
        VARIANT name;
        if (FAILED(bag->Read("FriendlyName", &name, nullptr)) || name.vt != VT_BSTR)
            continue;
        if (!IsCodecOffered(name.bstrVal))
            continue;
        // The filter above gets the name as it is registered, whereas the visitor gets it in lower
        // case, so visitors have to compare with lower-case text.
        if (visit(moniker.Get(), Lower(name.bstrVal)))
            return true;
    }
    return false;
}

} // namespace

bool CDSEngine::GetDivxEncoderVersion(std::string& version)
{
    // Takes the first video compressor with "divx" in its name. What is stored as the version is
    // that name in lower case, since no file is looked up here.
    return WalkCategory(CLSID_VideoCompressorCategory, "bnx::CDSEngine::GetDivxEncoderVersion",
                        [&](IMoniker*, const std::string& name) {
                            if (name.find("divx") == std::string::npos)
                                return false;
                            version = name;
                            return true;
                        });
}

bool CDSEngine::GetDivxDecoderVersion(std::string& version)
{
    return WalkCategory(CLSID_LegacyAmFilterCategory, "bnx::CDSEngine::GetDivxDecoderVersion",
                        [&](IMoniker* moniker, const std::string& name) {
                            if (name.find("divx decoder") == std::string::npos)
                                return false;
                            ComPtr<IBaseFilter> filter;
                            HRESULT hr = moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter,
                                                               reinterpret_cast<void**>(&filter));
                            // A decoder that is registered but cannot be created does not end the
                            // search, because a later entry may still work. Once one has been
                            // created the answer is true, even if its class or file cannot be
                            // determined; that is only logged.
                            if (hr != S_OK) {
                                LOG_ERROR_AT(kEngineInitCategory, "bnx::CDSEngine::GetDivxDecoderVersion",
                                             "pMoniker->BindToObject(NULL, NULL, IID_IBaseFilter, (void**)&pFilter)",
                                             hr, kEngineInitSource);
                                return false;
                            }
                            CLSID clsId{};
                            hr = filter->GetClassID(&clsId);
                            if (FAILED(hr))
                                LOG_ERROR_AT(kEngineInitCategory, "bnx::CDSEngine::GetDivxDecoderVersion",
                                             "pFilter->GetClassID(&clsId)", hr, kEngineInitSource);
                            else if (FAILED(hr = ShowFilenameByCLSID(clsId, version)))
                                LOG_ERROR_AT(kEngineInitCategory, "bnx::CDSEngine::GetDivxDecoderVersion",
                                             "GetFilterVersionByCSID(clsId, szVersion)", hr, kEngineInitSource);
                            return true;
                        });
}

} // namespace bnx
