/*
 * Writes Windows Media files through the WM ASF Writer, adapts reading for this format and lists
 * the Windows Media runtime's codecs. InitWrite creates the writer in m_pMuxDemux, turns the audio
 * and video parameters into a profile and configures the writer with it; SetWritePin then connects
 * upstream pins straight to the writer's inputs, with no encoder filter added here. The two pass
 * methods also need that writer and return E_POINTER before it exists. For reading,
 * CheckMappedAudio has to run before InitRead, which acts on the flag it clears. The enumerations
 * are independent of this state and depend on the engine's runtime API object.
 */
#include "engine/dshow/DSFormatWMV.h"

#include "engine/dshow/DSCodecs.h"
#include "engine/dshow/DSEngine.h"
#include "engine/dshow/DSReader.h"
#include "engine/dshow/GraphUtils.h"
#include "engine/dshow/MediaTypeNames.h"
#include "engine/dshow/WMProfile.h"
#include "engine/model/AVFormat.h"
#include "engine/model/AVWriter.h"
#include "engine/model/DestFile.h"
#include "engine/model/DestStreamDef.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/SrcFile.h"
#include "engine/model/SrcStream.h"
#include "engine/model/StreamInfo.h"
#include "foundation/log/ErrorLine.h"
#include "foundation/log/LogClient.h"
#include "platform/dshow/ffmpeg/WriterFilters.h"

#include <cstring>
#include <set>

using namespace platform::com;
using namespace platform::dshow;
using namespace platform::wmf;

namespace bnx {

namespace {

constexpr int kWmvLogCategory = 55;
constexpr const char* kWmvSource = "DSFormatWMV";

// The first character goes into the lowest byte, as in a BITMAPINFOHEADER's biCompression, so
// "WMV2" gives 0x32564D57. The array reference of size 5 admits four characters and the
// terminator, and the uint8_t casts prevent sign extension.
constexpr uint32_t FourCC(const char (&t)[5])
{
    return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
           uint32_t(uint8_t(t[3])) << 24;
}

// Needs a local `hr` in the calling function and leaves that function on failure; the ComPtr
// locals release what they hold on that early return.
#define WMV_CHECK(function, expression)                                     \
    do {                                                                    \
        hr = (expression);                                                  \
        if (FAILED(hr)) {                                                   \
            LOG_ERROR_AT(kWmvLogCategory, function, #expression, hr, kWmvSource); \
            return hr;                                                      \
        }                                                                   \
    } while (0)

// The runtime's codec information (counted), through a new profile manager; failures logged
// under `function`.
HRESULT OpenCodecInfo(const char* function, IWMCodecInfo3** out)
{
    WinMediaAPI* api = CDSEngine::api();
    HRESULT hr = S_OK;
    if (!api) {
        hr = E_FAIL;
        LOG_ERROR_AT(kWmvLogCategory, function, "hr = E_FAIL", hr, kWmvSource);
        return hr;
    }
    ComPtr<IWMProfileManager> manager;
    WMV_CHECK(function, api->WMCreateProfileManager(reinterpret_cast<void**>(&manager)));
    ComPtr<IWMCodecInfo3> info;
    // The codec information holds its own reference, so the manager can be released on return.
    // `out` is written on success alone, and the caller must release it.
    WMV_CHECK(function, manager->QueryInterface(IID_IWMCodecInfo3, reinterpret_cast<void**>(&info)));
    *out = info.Detach();
    return hr;
}

// Whether the destination carries video: a video definition with encoder parameters that is
// not skipped, in a format that carries video.
bool DestinationHasVideo(CDestFile* dest)
{
    if (!dest)
        return false;
    CDestStreamDef* def = dest->FindStreamDef(STREAM_TYPE_VIDEO);
    return def && def->GetEncoderParamSet() && !def->m_bSkip && dest->GetFormat() &&
           dest->GetFormat()->SupportsStreamType(STREAM_TYPE_VIDEO);
}

} // namespace

CDSFormatWMV::CDSFormatWMV(CExtAudioInfo* audioParams, CExtVideoInfo* videoParams) : CDSFormat(audioParams, videoParams)
{
    g_log.PrintA(0, kWmvLogCategory, "CDSFormatWMV::CDSFormatWMV: BEGIN\n");
    g_log.PrintA(0, kWmvLogCategory, "CDSFormatWMV::CDSFormatWMV: END\n");
}

CDSFormatWMV::~CDSFormatWMV()
{
    g_log.PrintA(0, kWmvLogCategory, "CDSFormatWMV::~CDSFormatWMV: BEGIN\n");
    g_log.PrintA(0, kWmvLogCategory, "CDSFormatWMV::~CDSFormatWMV: FINISHED\n");
}

// The return value is 0 in every case; the result is m_bAudioMapped, which is cleared when no
// mapped stream is audio. It is not set back to 1 here, and a null file leaves it unchanged.
int CDSFormatWMV::CheckMappedAudio(CSrcFile* srcFile)
{
    if (!srcFile)
        return 0;
    for (int32_t i = 0; i < srcFile->GetMappedStreamCount(); ++i) {
        const CSrcStream* s = srcFile->GetMappedStream(i);
        if (s && s->GetStreamType() == STREAM_TYPE_AUDIO)
            return 0;
    }
    m_bAudioMapped = 0;
    return 0;
}

HRESULT CDSFormatWMV::BuildSrcGraph(const std::string& srcFile, IGraphBuilder* graph, IBaseFilter** ppSplitter)
{
    // For a URL the ASF reader filter is put into the graph before the base handler builds the
    // rest. Its result is not looked at, and the base handler runs either way.
    if (IsURL(srcFile))
        CreateWMAsfReaderFilter(srcFile, graph);
    return CDSFormat::BuildSrcGraph(srcFile, graph, ppSplitter);
}

HRESULT CDSFormatWMV::InitRead(IGraphBuilder* graph)
{
    g_log.PrintA(0, kWmvLogCategory, "CDSFormatWMV::InitRead: %s\n", m_pSrcFile ? m_pSrcFile->m_szSrcFile.c_str() : "");
    HRESULT hr = FreeAllFilters(graph);
    if (FAILED(hr)) {
        g_log.PrintW(1, kWmvLogCategory, L"FAILED(hr=0x%x) in FreeAllFilters(pInGraph)\n", unsigned(hr));
        return hr;
    }
    hr = CDSFormat::InitRead(graph);
    if (FAILED(hr)) {
        g_log.PrintW(1, kWmvLogCategory, L"FAILED(hr=0x%x) in CDSFormat::InitRead(pInGraph)\n", unsigned(hr));
        return hr;
    }
    // The base handler has connected the file's streams by now, so audio that nobody mapped is
    // taken out again afterwards. The last argument of FindPinByMediaType selects video when true,
    // so false finds the audio output.
    if (!m_bAudioMapped && m_pMuxDemux) {
        ComPtr<IPin> audio;
        audio.Attach(FindPinByMediaType(m_pMuxDemux, PINDIR_OUTPUT, false));
        ComPtr<IPin> peer;
        // An audio output with no peer has nothing behind it to remove.
        if (audio && SUCCEEDED(audio->ConnectedTo(&peer)) && peer) {
            ComPtr<IBaseFilter> decoder;
            // The filter is looked up while the peer pin is at hand, and is needed for the removal
            // below.
            decoder.Attach(GetFilter(peer));
            // IGraphBuilder::Disconnect breaks one side of a connection, so it is called for both
            // pins.
            graph->Disconnect(audio);
            graph->Disconnect(peer);
            if (decoder)
                graph->RemoveFilter(decoder);
        }
    }
    return hr;
}

HRESULT CDSFormatWMV::InitWrite(IGraphBuilder* graph, CDestFile* destFile)
{
    constexpr const char* function = "bnx::CDSFormatWMV::InitWrite";
    if (!graph || !destFile)
        return E_POINTER;
    m_pDestFile = destFile;
    // The parameters are part of the test because the video block below reads them without
    // checking again.
    const bool hasVideo = DestinationHasVideo(destFile) && m_pVideoParams;
    HRESULT hr = S_OK;
    ComPtr<ICaptureGraphBuilder2> build;
    WMV_CHECK(function, build.CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER));
    // The builder has to know the graph before SetOutputFileName, which adds the writer to that
    // graph and sets its file name.
    WMV_CHECK(function, build->SetFiltergraph(graph));
    // Released first, so that a writer from an earlier call is not taken for the new one.
    m_pMuxDemux = nullptr;
    WMV_CHECK(function, build->SetOutputFileName(&CLSID_WMAsfWriter, m_pDestFile->GetDestFileName().c_str(),
                                                 &m_pMuxDemux, nullptr));

    WMAudioParams ap;
    uint32_t audioVbr = 0, audioMax = 0, audioBuffer = 0, audioQuality = 0;
    // Negative values become 0 before they turn unsigned, where they would be huge. Without audio
    // parameters the defaults go to GenerateProfile.
    if (CExtAudioInfo* a = m_pAudioParams) {
        ap.bitRate = uint32_t(std::max(a->iBitRate, 0));
        ap.formatTag = uint32_t(std::max(a->m_iCodecID, 0));
        ap.sampleRate = uint32_t(std::max(a->iSampleRate, 0));
        ap.channels = a->nChannels;
        audioVbr = uint32_t(std::max(a->iBitRateMode, 0));
        audioMax = uint32_t(std::max(a->iMaxBitRate, 0));
        audioBuffer = uint32_t(std::max(a->iSampleSize, 0));
        // Undoes the scaling of EnumAudioCodecs, which stores a quality-based format's quality
        // times 1000 as its bit rate: quality 90 is listed as 90,000 and becomes 90 again here.
        audioQuality = ap.bitRate / 1000;
    }
    WMVideoParams vp;
    uint32_t videoVbr = 0, videoMax = 0, videoBuffer = 0, videoQuality = 0, complexity = 0, aspectX = 0, aspectY = 0;
    if (hasVideo) {
        CExtVideoInfo* v = m_pVideoParams;
        // EnumVideoCodecs gives its codecs their FOURCC as id, so the id can be used as the
        // compression code directly.
        vp.fourcc = uint32_t(v->m_iCodecID);
        vp.bitRate = uint32_t(std::max(v->m_iBitrate, 0));
        vp.height = uint32_t(std::max(v->m_iHeight, 0));
        vp.width = uint32_t(std::max(v->m_iWidth, 0));
        // Rounded down to whole frames, so 30000/1001 gives 29. A missing rate or scale gives 15.
        vp.framesPerSecond = v->m_iScale > 0 && v->m_iRate > 0 ? uint32_t(v->m_iRate / v->m_iScale) : 15;
        vp.quality = uint32_t(std::max(v->m_iQuality, 0));
        vp.secondsPerKeyFrame = uint32_t(std::max(v->gop_size, 0));
        videoVbr = uint32_t(std::max(v->iBitRateMode, 0));
        videoMax = uint32_t(std::max(v->iMaxBitRate, 0));
        videoBuffer = uint32_t(std::max(v->iBufferSize, 0));
        // The video quality is derived in the same way as the audio quality: a bit rate of 95,000
        // stands for 95.
        videoQuality = vp.bitRate / 1000;
        complexity = uint32_t(std::max(v->iComplexity, 0));
        // The code names the display aspect; the profile wants the pixel aspect.
        const uint32_t dx = v->iAspectRatioCode == 1 ? 4 : v->iAspectRatioCode == 2 ? 16 : 0;
        // Code 1 is 4:3 and code 2 is 16:9; other codes pass 0:0. The two aspects differ whenever
        // the frame size has another ratio than the display: 720 x 576 shown at 4:3 has pixels of
        // 16:15.
        const uint32_t dy = v->iAspectRatioCode == 1 ? 3 : v->iAspectRatioCode == 2 ? 9 : 0;
        PixelAspectOf(dx, dy, vp.width, vp.height, &aspectX, &aspectY);
    }
    ComPtr<IWMProfile> profile;
    // The third argument is the number of video streams, 0 or 1. The video parameters are passed
    // in both cases and hold their defaults when there is no video.
    hr = GenerateProfile(&ap, nullptr, hasVideo ? 1 : 0, &vp, &profile, audioVbr, audioMax, audioBuffer, audioQuality,
                         videoVbr, videoMax, videoBuffer, videoQuality, complexity, aspectX, aspectY);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kWmvLogCategory, function,
                     "GenerateProfile( &ap, 0, bHasVideo ? 1 : 0, &vp, &pProfile, dwAudioType, dwAudioMaxBitrate, "
                     "dwAudioBufferMax, dwAudioQuality, dwVideoType, dwVideoMaxBitrate, dwVideoBufferMax, "
                     "dwVideoQuality, dwVideoComplexity, dwAspectX, dwAspectY)",
                     hr, kWmvSource);
        return hr;
    }
    ComPtr<IConfigAsfWriter> config;
    WMV_CHECK(function, m_pMuxDemux->QueryInterface(IID_IConfigAsfWriter, reinterpret_cast<void**>(&config)));
    // The writer builds its input pins from the profile, so this has to happen before SetWritePin
    // looks for them.
    WMV_CHECK(function, config->ConfigureFilterUsingProfile(profile));
    return hr;
}

HRESULT CDSFormatWMV::SetWritePin(CAVOutputStream* ost, IPin* pin, IPin** /*unused*/)
{
    constexpr const char* function = "bnx::CDSFormatWMV::SetWritePin";
    g_log.PrintA(0, kWmvLogCategory, "CDSFormatWMV::SetWritePin: \n");
    if (!m_pMuxDemux)
        return E_POINTER;
    // The graph is asked of the writer because InitWrite does not store it, so the writer must
    // still be in its graph.
    ComPtr<IGraphBuilder> graph;
    HRESULT hr = GraphOf(m_pMuxDemux, &graph);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kWmvLogCategory, function, "m_pMuxDemux->QueryFilterInfo(&Info)", hr, kWmvSource);
        return hr;
    }
    const int32_t type = ost ? ost->GetStreamType() : -1;
    if (type != STREAM_TYPE_AUDIO && type != STREAM_TYPE_VIDEO)
        return hr; // a data stream: the writer has no input for it
    ComPtr<IPin> input;
    // An input of the wanted kind exists only if the profile has such a stream. For example, a
    // video stream ends as E_NOTIMPL when InitWrite found no video for the destination.
    input.Attach(FindPinByMediaType(m_pMuxDemux, PINDIR_INPUT, type == STREAM_TYPE_VIDEO));
    if (!input)
        return E_NOTIMPL;
    // Connect may put converting filters between the two pins when their media types do not match
    // directly.
    hr = graph->Connect(pin, input);
    if (FAILED(hr))
        LOG_ERROR_AT(kWmvLogCategory, function,
                     type == STREAM_TYPE_AUDIO ? "pGraph->Connect(pPin, pAudioPin)" : "pGraph->Connect(pPin, pVideoPin)",
                     hr, kWmvSource);
    return hr;
}

// Switches the writer's multipass parameter on. It works on the writer InitWrite created and has
// to be repeated for a new one, because the setting lives in that filter.
HRESULT CDSFormatWMV::BeginNPassWriting()
{
    constexpr const char* function = "bnx::CDSFormatWMV::BeginNPassWriting";
    if (!m_pMuxDemux)
        return E_POINTER;
    HRESULT hr = S_OK;
    ComPtr<IConfigAsfWriter2> config;
    WMV_CHECK(function, m_pMuxDemux->QueryInterface(IID_IConfigAsfWriter2, reinterpret_cast<void**>(&config)));
    WMV_CHECK(function, config->SetParam(AM_CONFIGASFWRITER_PARAM_MULTIPASS, 1, 0));
    return hr;
}

HRESULT CDSFormatWMV::BeginExternalPass(int pass)
{
    constexpr const char* function = "bnx::CDSFormatWMV::BeginExternalPass";
    if (!m_pMuxDemux)
        return E_POINTER;
    HRESULT hr = S_OK;
    ComPtr<IConfigAsfWriter2> config;
    WMV_CHECK(function, m_pMuxDemux->QueryInterface(IID_IConfigAsfWriter2, reinterpret_cast<void**>(&config)));
    // Callers count passes from 0 and the writer's parameter from 1, so passes 0 and 1 are sent as
    // 1 and 2.
    WMV_CHECK(function, config->SetParam(ASFWRITER_PARAM_PASS, DWORD(pass + 1), 0));
    return hr;
}

// Searches the runtime's audio codecs for the first whose format tag matches. An empty string
// means that no codec matched, that the runtime is not available or that reading a codec's data
// failed, which ends the search at once.
std::string WMAudioCodecNameFromRuntime(WORD formatTag)
{
    WinMediaAPI* api = CDSEngine::api();
    if (!api)
        return {};
    ComPtr<IWMProfileManager> manager;
    ComPtr<IWMCodecInfo2> info;
    DWORD codecs = 0;
    // The order of these tests matters: each call uses the pointer that the one before it
    // obtained, and the first failure stops the chain.
    if (FAILED(api->WMCreateProfileManager(reinterpret_cast<void**>(&manager))) || !manager ||
        FAILED(manager->QueryInterface(IID_IWMCodecInfo2, reinterpret_cast<void**>(&info))) ||
        FAILED(info->GetCodecInfoCount(WMMEDIATYPE_Audio, &codecs)))
        return {};
    for (DWORD i = 0; i < codecs; ++i) {
        std::string name;
        ComPtr<IWMStreamConfig> config;
        std::vector<BYTE> buffer;
        if (FAILED(info->GetCodecName(WMMEDIATYPE_Audio, i, &name)) ||
            FAILED(info->GetCodecFormat(WMMEDIATYPE_Audio, i, 0, &config)) || FAILED(ReadMediaType(config, &buffer)))
            return {};
        // The codec's first format tells its tag, whatever its format type.
        const auto* mt = reinterpret_cast<const WM_MEDIA_TYPE*>(buffer.data());
        WORD tag = 0;
        // The tag is the first field of a wave format, so two bytes are enough. A codec without a
        // format block keeps tag 0.
        if (mt->pbFormat && mt->cbFormat >= sizeof tag)
            std::memcpy(&tag, mt->pbFormat, sizeof tag);
        if (tag == formatTag)
            return name;
    }
    return {};
}

// ---- the codec enumerations ----

HRESULT CDSFormatWMV::IsVideoCodecUsable(uint32_t fourcc)
{
    // A failure code here drops the codec from the list altogether, while bIsSupported rules out
    // single enumeration settings of a codec that stays listed.
    return (fourcc == FourCC("WMVP") || fourcc == FourCC("WVP2")) ? E_UNEXPECTED : S_OK;
}

// The five codes below are refused for settings 1, 3 and 4 and keep 0 and 2: "MP43" passes with 2
// and fails with 3. Other codes pass with every setting.
HRESULT CDSFormatWMV::bIsSupported(uint32_t fourcc, uint32_t vbrIndex)
{
    if (vbrIndex != 1 && vbrIndex != 3 && vbrIndex != 4)
        return S_OK;
    for (uint32_t excluded : {FourCC("MSS2"), FourCC("WMVA"), FourCC("MP43"), FourCC("MP4S"), FourCC("MSS1")})
        if (fourcc == excluded)
            return E_UNEXPECTED;
    return S_OK;
}

HRESULT CDSFormatWMV::EnumVideoCodecs(CAVFormat* format, std::vector<std::unique_ptr<CVideoCodec>>& list)
{
    constexpr const char* function = "bnx::CDSFormatWMV::EnumVideoCodecs";
    g_log.PrintA(0, kWmvLogCategory, "\t\t\t* CDSFormatWMV::EnumVideoCodecs\n");
    ComPtr<IWMCodecInfo3> info;
    HRESULT hr = OpenCodecInfo(function, &info);
    if (FAILED(hr))
        return hr;
    DWORD codecs = 0;
    WMV_CHECK(function, info->GetCodecInfoCount(WMMEDIATYPE_Video, &codecs));
    // Remembers the first WMV2 entry, so that the default is set once, after the loop.
    CVideoCodec* wmv2 = nullptr;
    for (DWORD i = 0; i < codecs; ++i) {
        std::string name;
        DWORD formats = 0;
        hr = info->GetCodecName(WMMEDIATYPE_Video, i, &name);
        if (SUCCEEDED(hr))
            hr = info->GetCodecFormatCount(WMMEDIATYPE_Video, i, &formats);
        // A codec that cannot be read is logged and passed over, so one bad entry does not cost
        // the others their place in the list.
        if (FAILED(hr)) {
            LOG_ERROR_AT(kWmvLogCategory, function, "pCodecInfo->GetCodecName / GetCodecFormatCount", hr, kWmvSource);
            continue;
        }
        ComPtr<IWMStreamConfig> config;
        // The media type and its format block are read in place, so this buffer must stay alive
        // until SetVideoInfoHeader has been called.
        std::vector<BYTE> buffer;
        hr = info->GetCodecFormat(WMMEDIATYPE_Video, i, 0, &config);
        if (SUCCEEDED(hr))
            hr = ReadMediaType(config, &buffer);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kWmvLogCategory, function, "pCodecInfo->GetCodecFormat(WMMEDIATYPE_Video, i, 0, &pConfig)", hr,
                         kWmvSource);
            continue;
        }
        const auto* mt = reinterpret_cast<const WM_MEDIA_TYPE*>(buffer.data());
        // Both the format type and the size are checked before the block is treated as a
        // VIDEOINFOHEADER; a shorter block would be read past its end.
        if (mt->formattype != WMFORMAT_VideoInfo || mt->cbFormat < sizeof(VIDEOINFOHEADER)) {
            g_log.PrintA(0, kWmvLogCategory, "\t\t\t\t\t-> (ERROR)\tFormat != WMFORMAT_VideoInfo");
            continue;
        }
        const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
        const uint32_t fourcc = vih->bmiHeader.biCompression;
        if (FAILED(IsVideoCodecUsable(fourcc)))
            continue;
        auto codec = std::make_unique<CDSVideoCodec>(int32_t(fourcc), name, std::string());
        codec->SetCapabilities(VideoCodecCaps{32000, 192000, 0x2, 0});
        if (codec->SetVideoInfoHeader(vih) != 0) {
            LOG_ERROR_AT(kWmvLogCategory, function, "pCodec->SetVideoInfoHeader(pVIH)", E_OUTOFMEMORY, kWmvSource);
            continue;
        }
        // Replaces the narrower range set before SetVideoInfoHeader: the codec is listed with
        // 4,000 to 20,000,000 bit/s.
        codec->SetCapabilities(VideoCodecCaps{4000, 20000000, 0x17, 0});
        // The runtime's codecs belong to the Windows Media formats only.
        codec->m_uFlags |= CODEC_FLAG_FORMAT_OWN;
        // Each index stands for one combination of VBR and pass count. The combination is set on
        // the codec information first, so the count that follows covers the formats available
        // under it. A nonzero count sets that index's flag; index 3, for example, shifts the base
        // flag left by 3.
        for (uint32_t v = 0; v <= 4; ++v) {
            if (FAILED(bIsSupported(fourcc, v))) {
                LOG_ERROR_AT(kWmvLogCategory, function, "bIsSupported(pVIH->bmiHeader.biCompression, VBRIndex)",
                             E_UNEXPECTED, kWmvSource);
                continue;
            }
            bool vbr = false;
            uint32_t passes = 1;
            EnumerationSettingsOf(v, &vbr, &passes);
            if (FAILED(SetCodecEnumerationSettings(info, WMMEDIATYPE_Video, i, vbr, passes)))
                continue;
            DWORD count = 0;
            hr = info->GetCodecFormatCount(WMMEDIATYPE_Video, i, &count);
            if (FAILED(hr))
                LOG_ERROR_AT(kWmvLogCategory, function, "pCodecInfo->GetCodecFormatCount(WMMEDIATYPE_Video, i, &dwCount)",
                             hr, kWmvSource);
            else if (count > 0)
                codec->AddFlags(VCODEC_CAP_VBR_INDEX0 << v);
        }
        // Taken before the move, which leaves `codec` empty. The list owns the object, and the
        // format works with this pointer.
        CVideoCodec* kept = codec.get();
        list.push_back(std::move(codec));
        if (format)
            format->AddVideoCodec(kept);
        // No WMV3 here: WMV2 is the format's default.
        if (fourcc == FourCC("WMV2") && !wmv2)
            wmv2 = kept;
        // Clears a failed format count of a single setting, which would otherwise be returned
        // although the codec was listed.
        hr = S_OK;
    }
    if (format && wmv2)
        format->SetDefaultVideoCodec(wmv2);
    return hr;
}

HRESULT CDSFormatWMV::EnumAudioCodecs(CAVFormat* format, std::vector<std::unique_ptr<CAudioCodec>>& list)
{
    constexpr const char* function = "bnx::CDSFormatWMV::EnumAudioCodecs";
    g_log.PrintA(0, kWmvLogCategory, "\t\t\t* CDSFormatWMV::EnumAudioCodecs\n");
    ComPtr<IWMCodecInfo3> info;
    HRESULT hr = OpenCodecInfo(function, &info);
    if (FAILED(hr))
        return hr;
    DWORD codecs = 0;
    hr = info->GetCodecInfoCount(WMMEDIATYPE_Audio, &codecs);
    // The runtime's own error is replaced by E_UNEXPECTED here, whereas a failure of OpenCodecInfo
    // is passed on as it is.
    if (FAILED(hr))
        return E_UNEXPECTED;

    std::set<std::string> seen; // across codecs: the first listing of a format wins
    for (DWORD i = 0; i < codecs; ++i) {
        std::string name;
        hr = info->GetCodecName(WMMEDIATYPE_Audio, i, &name);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kWmvLogCategory, function, "pCodecInfo->GetCodecName(WMMEDIATYPE_Audio, i, ...)", hr, kWmvSource);
            continue;
        }
        if (name == "ACELP.net")
            continue;
        // Collects the formats of all five settings, so a codec appears once with one combined
        // table.
        std::vector<AudioFormatChoice> rows;
        int32_t formatTag = 0;
        for (uint32_t v = 0; v <= 4; ++v) {
            bool vbr = false;
            uint32_t passes = 1;
            EnumerationSettingsOf(v, &vbr, &passes);
            if (FAILED(SetCodecEnumerationSettings(info, WMMEDIATYPE_Audio, i, vbr, passes)))
                continue;
            DWORD formats = 0;
            hr = info->GetCodecFormatCount(WMMEDIATYPE_Audio, i, &formats);
            if (FAILED(hr)) {
                LOG_ERROR_AT(kWmvLogCategory, function, "pCodecInfo->GetCodecFormatCount(WMMEDIATYPE_Audio, i, &dwCount)",
                             hr, kWmvSource);
                continue;
            }
            for (DWORD j = 0; j < formats; ++j) {
                ComPtr<IWMStreamConfig> config;
                std::string description;
                hr = info->GetCodecFormatDesc(WMMEDIATYPE_Audio, i, j, &config, &description);
                if (FAILED(hr)) {
                    LOG_ERROR_AT(kWmvLogCategory, function, "pCodecInfo->GetCodecFormatDesc(WMMEDIATYPE_Audio, i, j, ...)",
                                 hr, kWmvSource);
                    continue;
                }
                // Keeps both the setting and the kind of format in one number: formats marked
                // "(A/V)" get 0 to 4, the others 5 to 9. With setting 2 that is 2 or 7.
                const uint16_t extra = uint16_t(description.find("(A/V)") != std::string::npos ? v : v + 5);
                std::string key = description;
                // With the six characters of the mark removed, a marked and an unmarked listing of
                // the same format give the same key. The setting's number is added so that equal
                // descriptions under different settings stay apart: "64 kbps (A/V) CBR" under
                // setting 0 becomes "64 kbps CBR - 0".
                for (size_t at; (at = key.find("(A/V) ")) != std::string::npos;)
                    key.erase(at, 6);
                key += " - " + std::to_string(v);
                if (!seen.insert(key).second)
                    continue;
                std::vector<BYTE> buffer;
                hr = ReadMediaType(config, &buffer);
                if (FAILED(hr)) {
                    LOG_ERROR_AT(kWmvLogCategory, function, "pProps->GetMediaType(pType, &cbType)", hr, kWmvSource);
                    continue;
                }
                const auto* mt = reinterpret_cast<const WM_MEDIA_TYPE*>(buffer.data());
                // The type and size tests must come before the cast, because the fields below are
                // read straight from the block.
                if (mt->formattype != WMFORMAT_WaveFormatEx || mt->cbFormat < sizeof(WAVEFORMATEX)) {
                    g_log.PrintA(0, kWmvLogCategory, "\t\t\t\t\t-> (ERROR)\tFormat != WMFORMAT_WaveFormatEx");
                    continue;
                }
                const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
                if (wfx->nChannels > 2)
                    continue;
                // The tag of the last format to get this far becomes the codec's id after the
                // loops.
                formatTag = wfx->wFormatTag;
                AudioFormatChoice row{};
                row.iSampleRate = int32_t(wfx->nSamplesPerSec);
                row.nChannels = wfx->nChannels;
                // Setting 2 is listed by quality instead of data rate. The quality is stored times
                // 1000 in the bit rate field, and InitWrite divides it by 1000 again. A format
                // whose quality cannot be read is left out.
                if (v == 2) {
                    DWORD quality = 0;
                    if (FAILED(GetWmaVbrQuality(wfx, &quality)))
                        continue;
                    row.iBitRate = int32_t(quality * 1000);
                } else {
                    // The wave format counts bytes per second, so 8000 is listed as 64,000 bit/s.
                    row.iBitRate = int32_t(wfx->nAvgBytesPerSec * 8);
                }
                row.nBitsPerSample = wfx->wBitsPerSample;
                row.iValue3 = int32_t(wfx->nAvgBytesPerSec);
                row.nValue3 = wfx->nBlockAlign;
                row.nExtra = extra;
                rows.push_back(row);
            }
        }
        g_log.PrintW(0, kWmvLogCategory, L"FINISH ... at %d\n", int(rows.size()));
        // A codec whose every format was skipped has no id of its own: it is left out rather
        // than given the previous codec's.
        if (rows.empty())
            continue;
        // One element more than the rows, for the end row that closes the table. The copy is
        // needed because `rows` ends with this pass of the loop, while the codec takes ownership
        // of the table.
        auto table = std::make_unique<AudioFormatChoice[]>(rows.size() + 1);
        std::copy(rows.begin(), rows.end(), table.get());
        table[rows.size()] = AudioFormatChoiceEndRow();
        auto codec = std::make_unique<CDSAudioCodec>(formatTag, name, std::string(), nullptr, formatTag);
        codec->SetOwnedFormatTable(std::move(table));
        codec->m_uFlags |= CODEC_FLAG_FORMAT_OWN;
        CAudioCodec* kept = codec.get();
        list.push_back(std::move(codec));
        if (format) {
            format->AddAudioCodec(kept);
            // The first codec with tag 0x161 becomes the default; a default the format already has
            // is left alone.
            if (formatTag == 0x161 && !format->GetDefaultAudioCodec())
                format->SetDefaultAudioCodec(kept);
        }
        // As in the video list, a failure met on the way to a listed codec does not count as a
        // failure of the enumeration.
        hr = S_OK;
    }
    // A format left without a default codec is logged, but the return value does not change.
    if (format && !format->GetDefaultAudioCodec())
        LOG_ERROR_AT(kWmvLogCategory, function, "_inPFormat->SetDefAEncoder(dwFormatTag)", E_FAIL, kWmvSource);
    return hr;
}

} // namespace bnx
