/*
 * Reads a DVD title through a navigator filter, using separate graphs for probing and reading.
 * Probing cuts the title number off the path, runs a temporary playback graph and turns the
 * title's attributes into source streams. Reading puts a navigator into the caller's graph, plays
 * the title, links its pins to decoders or a transcoder, and selects the angle, audio and
 * sub-picture numbers taken from the mapped streams. Those selections are kept and applied again
 * after a seek, so InitRead must come before SeekDVD. The handler keeps the title's length in 100
 * ns units, the source file in microseconds.
 */
#include "engine/dshow/DSFormatDVD.h"

#include "engine/dshow/DSBaseFunctionsDVD.h"
#include "engine/dshow/DSEngine.h"
#include "engine/dshow/DSFormatMPG.h"
#include "engine/dshow/GraphUtils.h"
#include "engine/dshow/MediaTypeNames.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/GenDShowEditorParams.h"
#include "engine/model/SrcFile.h"
#include "engine/model/SrcStream.h"
#include "engine/model/StreamInfo.h"
#include "foundation/log/ErrorLine.h"
#include "foundation/log/LogClient.h"
#include "platform/dshow/MediaType.h"
#include "platform/dshow/VendorInterfaces.h"

namespace bnx {

using namespace platform::com;
using namespace platform::dshow;

namespace {

constexpr int kDvdLogCategory = 55;
constexpr const char* kDvdSource = "DSFormatDVD";
// BuildTitleStreamMap and both bit rate getters find the navigator in the graph by this name, so
// it has to equal the name ConstructDVDNav gives the filter; with any other name those lookups
// fail.
constexpr const char* kNavigatorName = "Brennix DVD Navigator";
constexpr const char* kTrace = "\t\t\t* bnx::CDSFormatDVD::BuildTitleStreamMap -> ";
constexpr int32_t kFormatDvd = 46;
// Block makes a navigator command wait until it is done and Flush drops data already queued, so
// the next call and the next samples see the new state.
constexpr DWORD kBlockFlush = DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush;

// The kind of a navigator pin by its first media type, as the graphs classify pins: 3
// sub-picture, 1 audio, 0 video, -1 anything else or no type.
int PinKind(IPin* pin)
{
    ComPtr<IEnumMediaTypes> types;
    if (!pin || FAILED(pin->EnumMediaTypes(&types)) || !types)
        return -1;
    AM_MEDIA_TYPE* mt = nullptr;
    if (types->Next(1, &mt, nullptr) != S_OK || !mt)
        return -1;
    int kind = -1;
    // The sub-picture subtype is tested before the major types, so such a pin is kind 3 even if
    // its major type would also match audio or video. After that, either the major type or the
    // format type is enough.
    if (mt->subtype == MEDIASUBTYPE_DVD_SUBPICTURE)
        kind = 3;
    else if (mt->majortype == MEDIATYPE_Audio || mt->formattype == FORMAT_WaveFormatEx)
        kind = 1;
    else if (mt->majortype == MEDIATYPE_Video || mt->formattype == FORMAT_VideoInfo2 ||
             mt->formattype == FORMAT_VideoInfo || mt->formattype == FORMAT_MPEGVideo ||
             mt->formattype == FORMAT_MPEG2Video)
        kind = 0;
    // The enumerator hands over an allocated media type, so it is freed here once the kind has
    // been taken from it.
    DeleteMediaType(mt);
    return kind;
}

} // namespace

// Gives the VIDEO_TS folder below a disc's root, whether or not the path ends in slashes.
// "/media/disc//" is cut to "/media/disc" and gives "/media/disc/VIDEO_TS". The loop stops at one
// character, so "/" survives and gives "/VIDEO_TS" without a doubled slash.
std::string CDSFormatDVD::VideoTsFolderOf(const std::string& path)
{
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    std::string folder = path.substr(0, end);
    if (folder != "/")
        folder += '/';
    return folder + "VIDEO_TS";
}

CDSFormatDVD::CDSFormatDVD(CExtAudioInfo* audioParams, CExtVideoInfo* videoParams)
    : CDSFormat(audioParams, videoParams)
{
}

// Drops the navigator's two interfaces before the base class part, which holds the navigator
// itself in m_pMuxDemux, is destroyed.
CDSFormatDVD::~CDSFormatDVD()
{
    m_pDvdInfo.Release();
    m_pDvdControl.Release();
}

// Splits "folder|number" into the folder and the title record: "/media/disc|3" leaves the path
// "/media/disc" and title 3. A path without a bar, or with the bar as its first character, stays
// as it is. So a second call on the same source file changes nothing and keeps the title found the
// first time.
void CDSFormatDVD::SplitTitleReference(CSrcFile* srcFile)
{
    if (!srcFile)
        return;
    const std::string& path = srcFile->m_szSrcFile;
    const size_t bar = path.find('|');
    if (bar == std::string::npos || bar == 0)
        return;
    const std::string number = path.substr(bar + 1);
    ULONG title = 0;
    // At most nine digits are accepted, so the largest value, 999999999, fits 32 bits and stoul
    // cannot throw. An empty, longer or non-numeric part leaves title at 0, and the path is still
    // cut at the bar.
    bool digits = !number.empty() && number.size() <= 9;
    for (char c : number) {
        if (c < '0' || c > '9') {
            digits = false;
            break;
        }
    }
    if (digits)
        title = ULONG(std::stoul(number));
    // An existing record is kept and only its title index changes, so its segments and disc id
    // survive.
    if (!srcFile->m_dvdTitle)
        srcFile->m_dvdTitle = CSrcFile::DvdTitle();
    srcFile->m_dvdTitle->m_ulTitleIndex = uint32_t(title);
    // This assignment changes the string that path refers to, so it has to come last; the number
    // was copied out before.
    srcFile->m_szSrcFile = path.substr(0, bar);
}

// The title to play comes from the source file's record. Without a source file or a record it is
// 1, the first title of a disc, since DVD titles count from 1.
ULONG CDSFormatDVD::TitleIndex() const
{
    return m_pSrcFile && m_pSrcFile->m_dvdTitle ? m_pSrcFile->m_dvdTitle->m_ulTitleIndex : 1;
}

// Builds the temporary graph for probing: navigator, title, decoders, then rendered pins. It reads
// the title through TitleIndex, so SetSrcFile and SplitTitleReference must have run. The two
// output pointers are written only at the end; an earlier failure leaves them untouched and the
// local pointers release what was built.
HRESULT CDSFormatDVD::BuildSimpleDVDPlaybackGraph(const std::string& folder, IGraphBuilder** ppGraph,
                                                  IBaseFilter** ppNavigator)
{
    constexpr const char* function = "BuildSimpleDVDPlaybackGraph";
    if (!ppGraph || !ppNavigator)
        return E_POINTER;
    ComPtr<IGraphBuilder> graph;
    HRESULT hr = graph.CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDvdLogCategory, function, "CoCreateInstance(CLSID_FilterGraph, ...)", hr, kDvdSource);
        return hr;
    }
    ComPtr<IBaseFilter> nav;
    hr = ConstructDVDNav(graph.Get(), &nav, m_DVDNavType);
    if (FAILED(hr) || !nav) {
        LOG_ERROR_AT(kDvdLogCategory, function, "ConstructDVDNav(pGB, &pNavigator, m_DVDNavType)", hr, kDvdSource);
        return FAILED(hr) ? hr : E_FAIL;
    }
    ComPtr<IDvdControl2> control;
    hr = nav->QueryInterface(IID_IDvdControl2, reinterpret_cast<void**>(&control));
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDvdLogCategory, function, "pNavigator->QueryInterface(IID_IDvdControl2, ...)", hr, kDvdSource);
        return hr;
    }
    hr = control->SetDVDDirectory(folder.c_str());
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDvdLogCategory, function, "pDvdControl->SetDVDDirectory(szDVDDirectory)", hr, kDvdSource);
        return hr;
    }
    // The program's navigator knows its pins' types once it has a title: the title to
    // describe is chosen before the pins are rendered.
    hr = control->PlayTitle(TitleIndex(), 0, nullptr);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDvdLogCategory, function, "pDvdControl->PlayTitle(dwTitleIndex, 0, 0)", hr, kDvdSource);
        return hr;
    }
    // Both decoders are in the graph before Render is called, because Render tries the filters
    // already present before it looks for others. BuildTitleStreamMap also needs the video decoder
    // here, as it looks it up by name.
    ComPtr<IBaseFilter> videoDecoder, audioDecoder;
    hr = CDSFormatMPG::AddMPEG2VidDecoder(graph.Get(), &videoDecoder);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDvdLogCategory, function, "CDSFormatMPG::AddMPEG2VidDecoder(pGB, &pVidDecoder)", hr, kDvdSource);
        return hr;
    }
    hr = CDSFormatMPG::AddMPEG2AudDecoder(graph.Get(), &audioDecoder);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDvdLogCategory, function, "CDSFormatMPG::AddMPEG2AudDecoder(pGB, &pAudDecoder, true,true)", hr,
                     kDvdSource);
        return hr;
    }
    // Looks at no more than the first three output pins, and ends early at the first index that
    // has none. A pin that fails to render ends the whole build, while a pin without a known type
    // is passed over.
    for (int index = 0; index < 3; ++index) {
        ComPtr<IPin> pin;
        if (GetPinAt(nav.Get(), PINDIR_OUTPUT, &pin, index) != S_OK || !pin)
            break;
        if (PinKind(pin.Get()) < 0)
            continue;   // a stream the title does not have (no audio): nothing to render
        hr = graph->Render(pin.Get());
        if (FAILED(hr)) {
            LOG_ERROR_AT(kDvdLogCategory, function, "pGB->Render(pPin)", hr, kDvdSource);
            return hr;
        }
        // ConnectionMediaType fills a structure of ours, so only its format block is freed, with
        // FreeMediaType; DeleteMediaType would also free the structure itself, which is on the
        // stack.
        AM_MEDIA_TYPE mt{};
        if (SUCCEEDED(pin->ConnectionMediaType(&mt))) {
            g_log.PrintA(0, kDvdLogCategory, "\t\t\t* BuildSimpleDVDPlaybackGraph -> pin %d: %s %s\n", index,
                         GetMajorTypeName(mt.majortype), GetSubTypeName(mt.subtype));
            FreeMediaType(mt);
        }
    }
    // Rendered video would open a window when the graph runs. Hiding it and turning AutoShow off
    // keep probing invisible; a failure of either is logged and the build goes on.
    ComPtr<IVideoWindow> window;
    if (SUCCEEDED(graph->QueryInterface(IID_IVideoWindow, reinterpret_cast<void**>(&window)))) {
        hr = window->put_Visible(OAFALSE);
        if (FAILED(hr))
            LOG_ERROR_AT(kDvdLogCategory, function, "pVW->put_Visible(OAFALSE)", hr, kDvdSource);
        hr = window->put_AutoShow(OAFALSE);
        if (FAILED(hr))
            LOG_ERROR_AT(kDvdLogCategory, function, "pVW->put_AutoShow(OAFALSE)", hr, kDvdSource);
    }
    // The volume scale is in hundredths of a decibel, so -10000 is -100 dB, which is silence: the
    // title runs unheard while it is probed.
    ComPtr<IBasicAudio> audio;
    if (SUCCEEDED(graph->QueryInterface(IID_IBasicAudio, reinterpret_cast<void**>(&audio))))
        hr = audio->put_Volume(-10000);
    *ppGraph = graph.Detach();
    *ppNavigator = nav.Detach();
    return hr;
}

// Describes one title: splits the path, builds and runs a graph of its own, lets
// BuildTitleStreamMap add the streams, then stores length and disc id. If the title cannot be
// described, that is only logged, and the result stays that of starting the graph. A caller
// therefore has to look at the streams to learn whether there are any.
HRESULT CDSFormatDVD::ProbeFileForStream(CSrcFile* srcFile, CDSEngine* engine)
{
    constexpr const char* function = "bnx::CDSFormatDVD::ProbeFileForStream";
    if (!srcFile)
        return E_POINTER;
    m_bProbing = 1;
    SetSrcFile(srcFile);
    // Must come before the graph is built: the navigator needs the bare folder, and TitleIndex
    // needs the number that stood behind the bar.
    SplitTitleReference(srcFile);
    g_log.PrintA(0, kDvdLogCategory, "\t\t\t* CDSFormatDVD::ProbeFileForStream -> BEGIN : %s\n",
                 srcFile->m_szSrcFile.c_str());
    ComPtr<IGraphBuilder> graph;
    ComPtr<IBaseFilter> nav;
    HRESULT hr = BuildSimpleDVDPlaybackGraph(srcFile->m_szSrcFile, &graph, &nav);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDvdLogCategory, function, "BuildSimpleDVDPlaybackGraph(pSrcFile->m_szSrcFile, &pGB, &pNavigator)",
                     hr, kDvdSource);
        return hr;
    }
    // The graph runs while the title is described, since the navigator carries out its playback
    // commands and reports the current streams in a running graph.
    ComPtr<IMediaControl> control;
    hr = graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    if (SUCCEEDED(hr))
        hr = control->Run();
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDvdLogCategory, function, "pMC->Run()", hr, kDvdSource);
        FreeAllFilters(graph.Get());
        return hr;
    }
    ComPtr<IDvdInfo2> info;
    ComPtr<IDvdControl2> dvdControl;
    // The results are not checked here because both pointers are tested later: BuildTitleStreamMap
    // returns E_POINTER for a null one, and the length and disc id are read only if info is set.
    nav->QueryInterface(IID_IDvdInfo2, reinterpret_cast<void**>(&info));
    nav->QueryInterface(IID_IDvdControl2, reinterpret_cast<void**>(&dvdControl));
    const ULONG title = TitleIndex();
    if (FAILED(BuildTitleStreamMap(title, graph.Get(), info.Get(), dvdControl.Get(), srcFile, engine)))
        g_log.PrintA(0, kDvdLogCategory, "\t\t\t* CDSFormatDVD::ProbeFileForStream -> title %u not described\n",
                     unsigned(title));
    // The title's length and the disc's id go with the title record.
    if (info) {
        DVD_HMSF_TIMECODE total{};
        ULONG flags = 0;
        REFERENCE_TIME length = 0;
        if (SUCCEEDED(info->GetTotalTitleTime(&total, &flags)) && SUCCEEDED(dvd2refTime(&total, &length))) {
            // The length is kept twice in different units. For a title of one hour the handler
            // holds 36000000000 units of 100 ns, and the source file gets 3600000000 microseconds.
            m_llDuration = length;
            srcFile->m_llDuration = length / 10;
        }
        // A null path asks for the id of the disc folder already set on the navigator. The title
        // record is made here if the path named no title.
        ULONGLONG id = 0;
        if (SUCCEEDED(info->GetDiscID(nullptr, &id))) {
            if (!srcFile->m_dvdTitle)
                srcFile->m_dvdTitle = CSrcFile::DvdTitle();
            srcFile->m_dvdTitle->m_ullDVDId = id;
        }
    }
    // Stopped before the filters are taken out, because a running graph still has threads
    // delivering samples through them.
    control->Stop();
    FreeAllFilters(graph.Get());
    return hr;
}

// Prepares the caller's graph for reading. The order matters: the folder and title are set first
// so that the navigator's pins have types, ProcessReadDVDStream then links the pins and fills in
// the selection numbers, and only after that are sub-picture, audio and angle selected. Segments
// come last.
HRESULT CDSFormatDVD::InitRead(IGraphBuilder* graph)
{
    constexpr const char* function = "bnx::CDSFormatDVD::InitRead";
    if (!graph || !m_pSrcFile)
        return E_POINTER;
    m_bProbing = 0;
    ComPtr<IBaseFilter> nav;
    HRESULT hr = ConstructDVDNav(graph, &nav, m_DVDNavType);
    if (FAILED(hr) || !nav) {
        LOG_ERROR_AT(kDvdLogCategory, function, "ConstructDVDNav(pGraphBuilder, &pNavigator, m_DVDNavType)", hr, kDvdSource);
        return FAILED(hr) ? hr : E_FAIL;
    }
    // A repeated InitRead gets a new navigator, so the interfaces of the former one are let go
    // before the pointers are filled again.
    m_pDvdInfo.Release();
    m_pDvdControl.Release();
    hr = nav->QueryInterface(IID_IDvdInfo2, reinterpret_cast<void**>(&m_pDvdInfo));
    if (SUCCEEDED(hr))
        hr = nav->QueryInterface(IID_IDvdControl2, reinterpret_cast<void**>(&m_pDvdControl));
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDvdLogCategory, function, "pNavigator->QueryInterface(IID_IDvdControl2, ...)", hr, kDvdSource);
        return hr;
    }
    // By default the navigator goes back to the start of the disc when the graph stops. With this
    // off, it keeps its place and settings over a stop. A failure is logged and reading goes on.
    hr = m_pDvdControl->SetOption(DVD_ResetOnStop, 0);
    if (FAILED(hr))
        LOG_ERROR_AT(kDvdLogCategory, function, "m_pDvdControl->SetOption(DVD_ResetOnStop, FALSE)", hr, kDvdSource);
    // The probe left the title's length in microseconds; the seek compares in 100 ns.
    if (m_pSrcFile->m_llDuration != DURATION_NOT_SET)
        m_llDuration = m_pSrcFile->m_llDuration * 10;
    const std::string& path = m_pSrcFile->m_szSrcFile;
    if (!path.empty()) {
        // The path is tried as it stands, which suits a path that already names the video folder.
        // If the navigator refuses it, the VIDEO_TS folder below it is tried, and only a second
        // refusal ends InitRead.
        hr = m_pDvdControl->SetDVDDirectory(path.c_str());
        if (FAILED(hr)) {
            LOG_ERROR_AT(kDvdLogCategory, function, "m_pDvdControl->SetDVDDirectory(outputFile)", hr, kDvdSource);
            hr = m_pDvdControl->SetDVDDirectory(VideoTsFolderOf(path).c_str());
            if (FAILED(hr)) {
                LOG_ERROR_AT(kDvdLogCategory, function, "m_pDvdControl->SetDVDDirectory(szDVDDirectory)", hr, kDvdSource);
                return hr;
            }
        }
    }
    // Waits until the title is playing, because PinKind in ProcessReadDVDStream sorts the pins by
    // media types that the navigator knows only once it has a title.
    hr = m_pDvdControl->PlayTitle(TitleIndex(), kBlockFlush, nullptr);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDvdLogCategory, function,
                     "m_pDvdControl->PlayTitle(pTitle->m_ulTitleIndex, DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush, 0)", hr,
                     kDvdSource);
        return hr;
    }
    // ProcessReadDVDStream walks the pins of m_pMuxDemux and returns E_POINTER if it is empty, so
    // it is set just before that call.
    m_pMuxDemux = nav;
    hr = ProcessReadDVDStream(graph);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDvdLogCategory, function, "ProcessReadDVDStream(pGraphBuilder)", hr, kDvdSource);
        return hr;
    }
    // The three selections use the numbers ProcessReadDVDStream has just taken from the mapped
    // streams, so they cannot move above it. Here a failure ends InitRead, while the same failure
    // after a seek is only logged by SeekDVD.
    hr = m_pDvdControl->SelectSubpictureStream(m_dwSelSub, kBlockFlush, nullptr);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDvdLogCategory, function, "m_pDvdControl->SelectSubpictureStream(m_dwSelSub, ...)", hr, kDvdSource);
        return hr;
    }
    hr = m_pDvdControl->SelectAudioStream(m_dwSelAudio, kBlockFlush, nullptr);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDvdLogCategory, function, "m_pDvdControl->SelectAudioStream(m_dwSelAudio, ...)", hr, kDvdSource);
        return hr;
    }
    hr = m_pDvdControl->SelectAngle(m_dwSelVideo, kBlockFlush, nullptr);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDvdLogCategory, function, "m_pDvdControl->SelectAngle(m_dwSelVideo, ...)", hr, kDvdSource);
        return hr;
    }
    // The navigator must offer IBnxDvdNav even when the title has no segments; without it InitRead
    // fails.
    ComPtr<IBnxDvdNav> own;
    hr = nav->QueryInterface(IID_IBnxDvdNav, reinterpret_cast<void**>(&own));
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDvdLogCategory, function, "hr = pNavigator->QueryInterface(IID_IBnxDvdNav, (void**)&pBnxDvdNav)", hr,
                     kDvdSource);
        return hr;
    }
    // The segments are handed over one by one in list order and take effect as a set through
    // CommitSegments. With an empty list neither call is made.
    if (m_pSrcFile->m_dvdTitle && !m_pSrcFile->m_dvdTitle->segments.empty()) {
        for (const CSrcFile::DvdSegment& segment : m_pSrcFile->m_dvdTitle->segments)
            own->AddSegment(segment.first, segment.flag != 0, segment.second);
        own->CommitSegments();
    }
    return hr;
}

// Puts an audio decoder behind a navigator pin and returns the decoder's output pin. The caller
// takes over the reference in ppOut, which is why ProcessReadDVDStream attaches it rather than
// assigning it. If the decoder has no output pin, the result is E_FAIL.
HRESULT CDSFormatDVD::ConstructDVDAudioDecoderFilters(IGraphBuilder* graph, IPin* audioPin, IPin** ppOut)
{
    constexpr const char* function = "bnx::CDSFormatDVD::ConstructDVDAudioDecoderFilters";
    if (!graph || !audioPin || !ppOut)
        return E_POINTER;
    ComPtr<IBaseFilter> decoder;
    HRESULT hr = CDSFormatMPG::AddMPEG2AudDecoder(graph, &decoder);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDvdLogCategory, function, "CDSFormatMPG::AddMPEG2AudDecoder(pGB, &pAudDecoder, bAC3, true)", hr,
                     kDvdSource);
        return hr;
    }
    hr = ConnectFilters(graph, audioPin, decoder.Get());
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDvdLogCategory, function, "ConnectFilters(pGB,_pInputAudioPin,pAudDecoder)", hr, kDvdSource);
        return hr;
    }
    *ppOut = GetPin(decoder.Get(), PINDIR_OUTPUT);
    return *ppOut ? S_OK : E_FAIL;
}

// Links the navigator's output pins to what the job needs, then rebuilds the stream map from the
// mapped streams and notes their DVD numbers. The first loop leaves at most one audio and one
// video pin in audioOut and videoOut; the second gives them to the map entries. m_pMuxDemux and
// m_pStreamMap must be set before the call.
HRESULT CDSFormatDVD::ProcessReadDVDStream(IGraphBuilder* graph)
{
    constexpr const char* function = "bnx::CDSFormatDVD::ProcessReadDVDStream";
    if (!graph || !m_pSrcFile || !m_pMuxDemux || !m_pStreamMap)
        return E_POINTER;
    const CSrcStream* firstVideo = m_pSrcFile->FindStream(STREAM_TYPE_VIDEO);
    // The first video stream of the source decides for the whole title. When it is to be
    // transcoded, audio is passed on without decoding and video goes through the transcoder. Where
    // transcode is true, firstVideo is known to be non-null, so it is used below without a test.
    const bool transcode = firstVideo && firstVideo->GetHandleMode() == CSrcStream::STREAM_TRANSCODE;
    const bool wantsAudio = m_pSrcFile->FindMappedStreamByType(STREAM_TYPE_AUDIO) != nullptr;
    const bool wantsVideo = m_pSrcFile->FindMappedStreamByType(STREAM_TYPE_VIDEO) != nullptr;
    ComPtr<IPin> audioOut, videoOut;
    HRESULT hr = S_OK;
    for (int index = 0;; ++index) {
        ComPtr<IPin> pin;
        if (GetPinAt(m_pMuxDemux.Get(), PINDIR_OUTPUT, &pin, index) != S_OK || !pin)
            break;
        // The decoding branch for video links the sub-picture pin by itself, so the loop may later
        // meet that pin already connected. A free sub-picture pin is kind 3, which neither branch
        // handles.
        if (IsPinConnected(pin.Get()))
            continue;
        const int kind = PinKind(pin.Get());
        if (kind == 1 && wantsAudio) {
            if (transcode) {
                audioOut = pin;
            } else {
                // The function returns a pin whose reference now belongs to this code, and Attach
                // takes it over without counting it again.
                IPin* out = nullptr;
                hr = ConstructDVDAudioDecoderFilters(graph, pin.Get(), &out);
                if (FAILED(hr)) {
                    LOG_ERROR_AT(kDvdLogCategory, function, "ConstructDVDAudioDecoderFilters(pGB, pPin, &pAudioPin, bAC3)",
                                 hr, kDvdSource);
                    return hr;
                }
                audioOut.Attach(out);
            }
        } else if (kind == 0 && wantsVideo) {
            if (transcode) {
                // Lets go of a transcoder from an earlier call so that the pointer is empty before
                // it is filled again.
                m_pVidEnc.Release();
                hr = AddFilterByCLSID(graph, CLSID_Mpeg2VideoTranscoder, "MPEG-2 Video Transcoder", &m_pVidEnc);
                if (FAILED(hr)) {
                    LOG_ERROR_AT(kDvdLogCategory, function,
                                 "::AddFilterByCLSID(pGB, CLSID_Mpeg2VideoTranscoder, L\"MPEG-2 Video Transcoder\", "
                                 "&pTranscoder)",
                                 hr, kDvdSource);
                    return hr;
                }
                ComPtr<IMPG2Transcoder> settings;
                // The settings are optional: without the interface, or if a setter fails, the
                // problem is logged and the transcoder is linked with whatever settings it has.
                if (FAILED(m_pVidEnc->QueryInterface(IID_IMPG2Transcoder, reinterpret_cast<void**>(&settings))) ||
                    !settings) {
                    LOG_ERROR_AT(kDvdLogCategory, function, "pTranscoder->QueryInterface(IID_IMPG2Transcoder, ...)",
                                 E_NOINTERFACE, kDvdSource);
                } else {
                    // A kilobyte counts as 1000 here, so 224 becomes 224000. The value is widened
                    // first because a product such as 2200000 * 1000 would not fit a 32-bit
                    // integer.
                    HRESULT set = settings->SetMaxOutputBufSize(
                        int64_t{gDShowEditorParams.m_iMPG2TranscoderBufferKB} * 1000);
                    if (FAILED(set))
                        LOG_ERROR_AT(kDvdLogCategory, function, "pTranscoder->SetMaxOutputBufSize(llBufSize)", set,
                                     kDvdSource);
                    set = settings->SetParamsWithSize(firstVideo->GetStreamSize(), firstVideo->GetTranscodeRatio());
                    if (FAILED(set))
                        LOG_ERROR_AT(kDvdLogCategory, function, "pTranscoder->SetParamsWithSize(llSize, iRatio)", set,
                                     kDvdSource);
                }
                // ConnectPinChain takes the pin to link from and leaves in its place the pin to go
                // on from, so afterwards chain holds the transcoder's output and not the
                // navigator's pin.
                InOutPin chain(pin.Get());
                hr = ConnectPinChain(graph, m_pVidEnc.Get(), &chain);
                if (FAILED(hr) || !chain.Get()) {
                    LOG_ERROR_AT(kDvdLogCategory, function, "::ConnectPinChain(pGB, pTranscoder, &pPinTemp)", hr,
                                 kDvdSource);
                    return FAILED(hr) ? hr : E_FAIL;
                }
                videoOut = chain.Get();
            } else {
                ComPtr<IBaseFilter> decoder;
                hr = CDSFormatMPG::AddMPEG2VidDecoder(graph, &decoder);
                if (FAILED(hr)) {
                    LOG_ERROR_AT(kDvdLogCategory, function, "CDSFormatMPG::AddMPEG2VidDecoder(pGB, &pMpgDecoder)", hr,
                                 kDvdSource);
                    return hr;
                }
                InOutPin chain(pin.Get());
                hr = ConnectPinChain(graph, decoder.Get(), &chain);
                // A chain that still holds the navigator's pin was not moved past the decoder, so
                // it counts as a failure even when hr reports success.
                if (FAILED(hr) || !chain.Get() || chain.Get() == pin.Get()) {
                    LOG_ERROR_AT(kDvdLogCategory, function, "::ConnectPinChain(pGB, pMpgDecoder, &pPinTemp)", hr,
                                 kDvdSource);
                    return FAILED(hr) ? hr : E_FAIL;
                }
                // The decoder draws the sub-pictures into the video, so that pin goes into the
                // same decoder on another input. It is found by name and is required: without it
                // the decoding path fails.
                ComPtr<IPin> subpicture;
                hr = FindPinByName(m_pMuxDemux.Get(), PINDIR_OUTPUT, &subpicture, "SubPicture");
                if (FAILED(hr) || !subpicture) {
                    LOG_ERROR_AT(kDvdLogCategory, function,
                                 "::FindPinByName(m_pMuxDemux, PINDIR_OUTPUT, &pPinTemp, \"SubPicture\")", hr,
                                 kDvdSource);
                    return FAILED(hr) ? hr : E_FAIL;
                }
                InOutPin subChain(subpicture.Get());
                hr = ConnectPinChain(graph, decoder.Get(), &subChain);
                // An empty chain is accepted here, unlike for the video pin, because only the
                // connection counts; the output pin is looked up just below.
                if (FAILED(hr) || subChain.Get() == subpicture.Get()) {
                    LOG_ERROR_AT(kDvdLogCategory, function, "::ConnectPinChain(pGB, pMpgDecoder, &pPinTemp)", hr,
                                 kDvdSource);
                    return FAILED(hr) ? hr : E_FAIL;
                }
                // With both inputs linked, the decoder's free output is asked for anew. The pin
                // found while linking the video serves only if none is reported free.
                ComPtr<IPin> free;
                GetUnconnectedPin(decoder.Get(), PINDIR_OUTPUT, &free);
                videoOut = free ? free : ComPtr<IPin>(chain.Get());
            }
        }
    }
    // Entries of an earlier call are deleted before the new ones are added, or their pins would
    // stay listed beside the new ones.
    DeleteStreamMap(m_pStreamMap);
    // Adds an entry for each mapped audio or video stream; other types get none. Streams of one
    // type share the same pin, and the last one sets the selection number. An entry's pin is null
    // when the loop above found no fitting one.
    for (int32_t i = 0; i < m_pSrcFile->GetMappedStreamCount(); ++i) {
        CSrcStream* stream = m_pSrcFile->GetMappedStream(i);
        if (!stream)
            continue;
        const int32_t type = stream->GetStreamType();
        if (type == STREAM_TYPE_AUDIO) {
            // The map holds plain pointers, so the entry is released into it and later freed
            // through DeleteStreamMap.
            auto entry = std::make_unique<CDSInputStream>(stream);
            entry->SetPin(audioOut.Get());
            m_pStreamMap->push_back(entry.release());
            m_dwSelAudio = ULONG(stream->m_iDVDNumber);
        } else if (type == STREAM_TYPE_VIDEO) {
            auto entry = std::make_unique<CDSInputStream>(stream);
            entry->SetPin(videoOut.Get());
            m_pStreamMap->push_back(entry.release());
            // A created stream combines others, whose indexes in the source file are listed in
            // m_Ids. With one angle at index 0, three audio streams and sub-pictures from index 4
            // on, the list {0, 5} gives angle 1 and sub-picture 1, the second on the disc. An
            // index without a stream is skipped.
            if (stream->m_uFlags & CSrcStream::FLAG_CREATED) {
                for (uint32_t id : stream->m_Ids) {
                    const CSrcStream* named = m_pSrcFile->GetStream(int32_t(id));
                    if (!named)
                        continue;
                    if (named->GetStreamType() == STREAM_TYPE_VIDEO)
                        m_dwSelVideo = ULONG(named->m_iDVDNumber);
                    else
                        m_dwSelSub = ULONG(named->m_iDVDNumber);
                }
            } else {
                // An ordinary video stream names only its angle, so m_dwSelSub keeps the value it
                // had.
                m_dwSelVideo = ULONG(stream->m_iDVDNumber);
            }
        }
    }
    return S_OK;
}

// Applies the kept angle, sub-picture and audio numbers to the playing title, with a detour
// through the disc's menus if a direct selection fails. It needs the interfaces from InitRead. The
// result is that of the last command carried out, so an earlier failure may show only in the log.
HRESULT CDSFormatDVD::SetAudioAndSubtitle()
{
    constexpr const char* function = "bnx::CDSFormatDVD::SetAudioAndSubtitle";
    if (!m_pDvdControl || !m_pDvdInfo)
        return E_POINTER;
    HRESULT hr = S_OK;
    // Angles count from 1 and playback starts with the first, so a command is needed only for a
    // higher one.
    if (m_dwSelVideo > 1) {
        hr = m_pDvdControl->SelectAngle(m_dwSelVideo, kBlockFlush, nullptr);
        if (FAILED(hr))
            LOG_ERROR_AT(kDvdLogCategory, function, "m_pDvdControl->SelectAngle(m_dwSelVideo, ...)", hr, kDvdSource);
    }
    g_log.PrintA(0, kDvdLogCategory, "\t\t* CDSFormatDVD::SetAudioAndSubtitle -> Setting Subtitle Selection: %d\n",
                 int(m_dwSelSub));
    // A DVD title has at most 32 sub-picture streams, numbered 0 to 31. Any larger number
    // therefore means no subtitles, and the display is switched off instead.
    if (m_dwSelSub > 31) {
        hr = m_pDvdControl->SetSubpictureState(0, kBlockFlush, nullptr);
        if (FAILED(hr))
            LOG_ERROR_AT(kDvdLogCategory, function, "m_pDvdControl->SetSubpictureState(FALSE, ...)", hr, kDvdSource);
    } else {
        // The display is switched on before the stream is chosen. If that fails, the function
        // returns at once and the audio selection is not tried.
        hr = m_pDvdControl->SetSubpictureState(1, kBlockFlush, nullptr);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kDvdLogCategory, function, "m_pDvdControl->SetSubpictureState(TRUE, ...)", hr, kDvdSource);
            return hr;
        }
        hr = m_pDvdControl->SelectSubpictureStream(m_dwSelSub, kBlockFlush, nullptr);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kDvdLogCategory, function, "m_pDvdControl->SelectSubpictureStream(m_dwSelSub, ...)", hr, kDvdSource);
            const HRESULT failed = hr;
            // Some discs refuse the direct selection during the title. The sub-picture menu is
            // then opened, the selection is made there, and Resume returns to the title. Resume
            // must follow whenever the menu opened, or playback would stay in the menu.
            hr = m_pDvdControl->ShowMenu(DVD_MENU_Subpicture, kBlockFlush, nullptr);
            if (FAILED(hr)) {
                // No menu either: the permissions are checked and the warning reports the code of
                // the refused selection, kept in failed, since hr now holds the menu's.
                CheckPermission(m_pDvdInfo.Get());
                g_log.PrintA(0, kDvdLogCategory, "******************* WARNING SETTING SUBTITLE STREAM FAILED: hr=%d(0x%x)\n",
                             int(failed), unsigned(failed));
            } else {
                if (FAILED(m_pDvdControl->SetSubpictureState(1, DVD_CMD_FLAG_Block, nullptr)))
                    LOG_ERROR_AT(kDvdLogCategory, function, "SetSubpictureState(TRUE, ...)", E_FAIL, kDvdSource);
                hr = m_pDvdControl->SelectSubpictureStream(m_dwSelSub, kBlockFlush, nullptr);
                if (FAILED(hr))
                    LOG_ERROR_AT(kDvdLogCategory, function, "SelectSubpictureStream(m_dwSelSub, ...)", hr, kDvdSource);
                hr = m_pDvdControl->Resume(kBlockFlush, nullptr);
                if (FAILED(hr))
                    LOG_ERROR_AT(kDvdLogCategory, function, "m_pDvdControl->Resume(...)", hr, kDvdSource);
            }
        }
    }
    // Audio streams are numbered 0 to 7; a larger number leaves the disc's own choice in place.
    if (m_dwSelAudio <= 7) {
        hr = m_pDvdControl->SelectAudioStream(m_dwSelAudio, 0, nullptr);
        // Tested against S_OK rather than with FAILED, so any other success code also leads to the
        // attempt through the audio menu.
        if (hr != S_OK) {
            const HRESULT failed = hr;
            hr = m_pDvdControl->ShowMenu(DVD_MENU_Audio, kBlockFlush, nullptr);
            if (FAILED(hr)) {
                CheckPermission(m_pDvdInfo.Get());
                g_log.PrintA(0, kDvdLogCategory, "******************* WARNING SETTING AUDIO STREAM FAILED: hr=%d(0x%x)\n",
                             int(failed), unsigned(failed));
            } else {
                hr = m_pDvdControl->SelectAudioStream(m_dwSelAudio, 0, nullptr);
                hr = m_pDvdControl->Resume(kBlockFlush, nullptr);
            }
        }
    }
    g_log.PrintA(0, kDvdLogCategory, "\t\t* CDSFormatDVD::SetAudioAndSubtitle -> hr: %d(0x%x)\n", int(hr), unsigned(hr));
    return hr;
}

// Jumps to a time in the current title, given in 100 ns units, and then applies the stream choice
// again. The second parameter is not used. The result is that of the jump; a failed stream choice
// is only logged.
HRESULT CDSFormatDVD::SeekDVD(int64_t start, const int64_t*)
{
    constexpr const char* function = "bnx::CDSFormatDVD::SeekDVD";
    if (!m_pDvdControl)
        return E_POINTER;
    const ULONG title = TitleIndex();
    g_log.PrintA(0, kDvdLogCategory, "\t\t* CDSFormatDVD::SeekDVD -> BEGIN: titleAttribs=%d, Audio:%d, Sub:%d\n",
                 int(title), int(m_dwSelAudio), int(m_dwSelSub));
    // A start exactly one second before the end is moved to two seconds before it. With a length
    // of 36000000000, a start of 35990000000 becomes 35980000000; any other value is used as
    // given.
    if (start == m_llDuration - 10'000'000)
        start = m_llDuration - 20'000'000;
    DVD_HMSF_TIMECODE at;
    refTime2dvd(start, &at);
    g_log.PrintA(0, kDvdLogCategory, "\t\t* CDSFormatDVD::SeekDVD -> Start %d:%d:%d.%d; Duration %12lld Secs\n",
                 at.bHours, at.bMinutes, at.bSeconds, at.bFrames, static_cast<long long>(m_llDuration / 1'000'000));
    // PlayAtTime works within the title being played, so the title is started first, and both
    // commands wait until they are done.
    HRESULT hr = m_pDvdControl->PlayTitle(title, DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush, nullptr);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDvdLogCategory, function,
                     "m_pDvdControl->PlayTitle(pTitle->m_ulTitleIndex,DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush, 0)", hr,
                     kDvdSource);
        return hr;
    }
    hr = m_pDvdControl->PlayAtTime(&at, DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush, nullptr);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDvdLogCategory, function, "m_pDvdControl->PlayAtTime(&timeCode, ...)", hr, kDvdSource);
        return hr;
    }
    // Comes after the jump so that the selection applies to the title as it now plays, whatever
    // starting it again did to the streams.
    if (FAILED(SetAudioAndSubtitle()))
        g_log.PrintA(0, kDvdLogCategory, "Error CDSFormatDVD::SeekDVD: hr2 = SetAudioAndSubtitle();\n");
    return hr;
}

// Takes the video bit rate from the media types of the navigator's "Video" pin. If no type carries
// one, bitRate keeps the caller's value and the result is still a success, so the caller must set
// it beforehand, as BuildTitleStreamMap does.
HRESULT CDSFormatDVD::GetDVDBitRate(IGraphBuilder* graph, ULONG* bitRate)
{
    if (!graph || !bitRate)
        return E_POINTER;
    ComPtr<IBaseFilter> nav;
    HRESULT hr = graph->FindFilterByName(kNavigatorName, &nav);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDvdLogCategory, "GetDVDBitRate", "hr = pInGraph->FindFilterByName(L\"Brennix DVD Navigator\", &pNavFilter)",
                     hr, kDvdSource);
        return hr;
    }
    ComPtr<IEnumPins> pins;
    hr = nav->EnumPins(&pins);
    if (FAILED(hr))
        return hr;
    IPin* pin = nullptr;
    while (pins->Next(1, &pin, nullptr) == S_OK) {
        // Next returns a counted pin; held takes that reference over, so the pin is released on
        // every way out of the loop body.
        ComPtr<IPin> held;
        held.Attach(pin);
        PIN_INFO info;
        hr = pin->QueryPinInfo(&info);
        if (FAILED(hr))
            break;
        // QueryPinInfo adds a reference to the filter it reports. It isn't needed here, and
        // keeping it would hold the navigator alive.
        if (info.pFilter)
            info.pFilter->Release();
        if (info.achName != "Video")
            continue;
        ComPtr<IEnumMediaTypes> types;
        if (FAILED(pin->EnumMediaTypes(&types)))
            break;
        AM_MEDIA_TYPE* mt = nullptr;
        while (types->Next(1, &mt, nullptr) == S_OK) {
            // MPEG2VIDEOINFO begins with a VIDEOINFOHEADER2, and only that part is read, so a
            // format block of that size is enough.
            const bool found = mt->formattype == FORMAT_MPEG2Video && mt->cbFormat >= sizeof(VIDEOINFOHEADER2);
            if (found)
                *bitRate = reinterpret_cast<const MPEG2VIDEOINFO*>(mt->pbFormat)->hdr.dwBitRate;
            DeleteMediaType(mt);
            if (found)
                break;
        }
        break;
    }
    return hr;
}

// Asks the navigator itself for the audio bit rate. No stream number is passed, so the answer does
// not depend on which stream the caller is describing. The call's own result is not returned;
// BuildTitleStreamMap recognises a missing rate by the 0 it stored before.
HRESULT CDSFormatDVD::GetDVDAudioBitRate(IGraphBuilder* graph, ULONG* bitRate)
{
    if (!graph || !bitRate)
        return E_POINTER;
    ComPtr<IBaseFilter> nav;
    HRESULT hr = graph->FindFilterByName(kNavigatorName, &nav);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDvdLogCategory, "GetDVDAudioBitRate",
                     "hr = pInGraph->FindFilterByName(L\"Brennix DVD Navigator\", &pNavFilter)", hr, kDvdSource);
        return hr;
    }
    ComPtr<IBnxDvdNav> own;
    hr = nav->QueryInterface(IID_IBnxDvdNav, reinterpret_cast<void**>(&own));
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDvdLogCategory, "GetDVDAudioBitRate", "pNavFilter->QueryInterface(IID_IBnxDvdNav, (void**)&pDVDNav)",
                     hr, kDvdSource);
        return hr;
    }
    own->GetAudioBitRate(bitRate);
    return hr;
}

// Turns one title into source streams: one video stream per angle, then audio, then sub-pictures.
// The graph must hold the navigator and the video decoder under their known names. Streams are
// handed to the file as they are finished, so after a failure halfway the earlier ones remain
// there. The engine may be null; then no codecs are registered.
HRESULT CDSFormatDVD::BuildTitleStreamMap(ULONG title, IGraphBuilder* graph, IDvdInfo2* info, IDvdControl2* control,
                                          CSrcFile* file, CDSEngine* engine)
{
    constexpr const char* function = "BuildTitleStreamMap";
    g_log.PrintA(0, kDvdLogCategory, "%sBEGIN\n", kTrace);
    if (!graph || !info || !control || !file)
        return E_POINTER;
    HRESULT hr = control->PlayTitle(title, 0, nullptr);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDvdLogCategory, function, "hr = pInDvdControl->PlayTitle(dwTitleIndex,0,0)", hr, kDvdSource);
        return hr;
    }
    {
        // This refresh is optional: if the navigator or its interface isn't found, that is logged
        // through found, hr stays untouched and the description goes on.
        ComPtr<IBaseFilter> nav;
        HRESULT found = graph->FindFilterByName(kNavigatorName, &nav);
        if (FAILED(found)) {
            LOG_ERROR_AT(kDvdLogCategory, function,
                         "hr = pInGraph->FindFilterByName(STRING_BNX_DVD_NAVIGATOR, &pNavFilter)", found, kDvdSource);
        } else {
            ComPtr<IBnxDvdNav> own;
            found = nav->QueryInterface(IID_IBnxDvdNav, reinterpret_cast<void**>(&own));
            if (FAILED(found))
                LOG_ERROR_AT(kDvdLogCategory, function, "hr = pNavFilter->QueryInterface(IID_IBnxDvdNav, (void**)&pNav)",
                             found, kDvdSource);
            else
                own->RefreshTitleInfo();
        }
    }
    DVD_MenuAttributes menu;
    DVD_TitleAttributes attributes;
    hr = info->GetTitleAttributes(title, &menu, &attributes);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDvdLogCategory, function,
                     "hr =pDVDInfo->GetTitleAttributes(dwTitleIndex,&menuAttribs, &titleAttribs)", hr, kDvdSource);
        return hr;
    }
    // The numbers start at 0 and failures are only logged, so if the navigator can't tell, stream
    // 0 is later marked as the default for audio and sub-pictures.
    ULONG available = 0, currentAudio = 0, currentSub = 0;
    BOOL disabled = 0;
    if (FAILED(info->GetCurrentSubpicture(&available, &currentSub, &disabled)))
        LOG_ERROR_AT(kDvdLogCategory, function, "pDVDInfo->GetCurrentSubpicture(...)", E_FAIL, kDvdSource);
    if (FAILED(info->GetCurrentAudio(&available, &currentAudio)))
        LOG_ERROR_AT(kDvdLogCategory, function, "pDVDInfo->GetCurrentAudio(...)", E_FAIL, kDvdSource);
    g_log.PrintA(0, kDvdLogCategory, "%sDefault Audio is %d; Default Sub is %d\n", kTrace, int(currentAudio),
                 int(currentSub));
    g_log.PrintA(0, kDvdLogCategory, "%sTotal Audio is %d; Total Sub is %d\n", kTrace,
                 int(attributes.ulNumberOfAudioStreams), int(attributes.ulNumberOfSubpictureStreams));
    // The angle count controls the video loop below, so unlike the two queries above a failure
    // here ends the description.
    ULONG angles = 0, currentAngle = 0;
    hr = info->GetCurrentAngle(&angles, &currentAngle);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDvdLogCategory, function, "pDVDInfo->GetCurrentAngle(&totalAngle,&currAngle)", hr, kDvdSource);
        return hr;
    }
    // Only the decoder can tell below whether the picture is interlaced. It is the filter
    // BuildSimpleDVDPlaybackGraph added.
    ComPtr<IBaseFilter> decoder;
    hr = graph->FindFilterByName(CDSFormatMPG::GetMpeg2VideoDecName(), &decoder);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDvdLogCategory, function,
                     "pInGraph->FindFilterByName(CDSFormatMPG::GetMpeg2VideoDecName(), &pFilter)", hr, kDvdSource);
        return hr;
    }
    // streamIndex numbers all streams, while codecIndex numbers only video and audio. With two
    // angles and one audio stream the codec ids are 100000, 100001 and 100002; the first
    // sub-picture gets stream id 3 and no codec id.
    int32_t streamIndex = 0, codecIndex = 0;
    const int32_t choice = gDShowEditorParams.m_iMpeg2DecoderChoice.load();
    const DVD_VideoAttributes& v = attributes.VideoAttributes;
    for (ULONG a = 1; a <= angles; ++a) {
        auto stream = std::make_unique<CSrcStream>(STREAM_TYPE_VIDEO);
        CBasicVideoInfo* video = stream->GetVideoInfo();
        video->m_iWidth = int32_t(v.ulSourceResolutionX);
        video->m_iHeight = int32_t(v.ulSourceResolutionY);
        video->m_iCodecID = 100000 + codecIndex;
        video->m_iQuality = 0;
        video->m_PixelFormat = PixelFormat(6);
        stream->m_iDVDNumber = int32_t(a);
        // The attributes give the aspect ratio as two numbers, of which only the second is used: 9
        // means 16:9, 3 means 4:3, and 0 is treated as 3 to avoid dividing by zero.
        video->m_dAspectRatio = v.ulAspectY == 9 ? 16.0 / 9.0 : 4.0 / double(v.ulAspectY ? v.ulAspectY : 3);
        // The attribute counts fields, two to a frame. So 50 with 625 lines is 25 frames a second,
        // and 60 with 525 lines is 30000/1001, about 29.97. Any other pair is logged and leaves
        // rate and scale as they were created.
        if (v.ulFrameRate == 50 && v.ulFrameHeight == 625) {
            video->m_iRate = 25;
            video->m_iScale = 1;
        } else if (v.ulFrameRate == 60 && v.ulFrameHeight == 525) {
            video->m_iRate = 30000;
            video->m_iScale = 1001;
        } else {
            g_log.PrintA(0, kDvdLogCategory, "%s: unknown Video Attr\n", function);
        }
        // Starts from the stream's present value because GetDVDBitRate writes only when it finds a
        // rate; its result can then be stored without a check.
        ULONG bitRate = ULONG(video->m_iBitrate);
        GetDVDBitRate(graph, &bitRate);
        video->m_iBitrate = int32_t(bitRate);
        std::string codecName;
        GetDVDVideoCompressionName(v.Compression, codecName);
        if (engine) {
            CAVFormat* format = nullptr;
            // Each registration replaces m_pSrcFormat, so in the end the file holds the format
            // returned for the last registered codec.
            engine->RegisterInputCodec(video->m_iCodecID, codecName, true, kFormatDvd, &format);
            file->m_pSrcFormat = format;
        }
        // Interlacing: from the decoder's picture types.
        if (choice == 0) {
            ComPtr<IVideoSet> set;
            hr = decoder->QueryInterface(IID_IVideoSet, reinterpret_cast<void**>(&set));
            if (FAILED(hr)) {
                LOG_ERROR_AT(kDvdLogCategory, function, "pFilter->QueryInterface(IID_IVideoSet, (void**)&pVS)", hr, kDvdSource);
                // The stream is still given its id and added before returning, so the file keeps
                // this angle, but no further angles, audio or sub-pictures follow.
                stream->m_iID = streamIndex;
                file->AddStream(std::move(stream));
                return hr;
            }
            LONG mode = 0;
            // Either of the two bits in the mask is enough to mark the stream as interlaced; if
            // the mode can't be read, the setting stays as it was.
            if (SUCCEEDED(set->GetVideoMode(&mode)) && (mode & 0x202))
                video->m_iInterlaceMode = 2;
        } else {
            // The decoders name their output pin differently, so the name depends on the decoder
            // chosen in the settings. The same choice must have been in force when the decoder was
            // added to the graph.
            const char* pinName = choice == 3 ? "Output" : "Video Out";
            ComPtr<IPin> out;
            hr = FindPinByName(decoder.Get(), PINDIR_OUTPUT, &out, pinName);
            ComPtr<IEnumMediaTypes> types;
            // One hr covers finding the pin and listing its types. If either fails, the function
            // returns and this angle's stream is dropped with its unique_ptr, not added.
            if (SUCCEEDED(hr))
                hr = out->EnumMediaTypes(&types);
            if (FAILED(hr)) {
                LOG_ERROR_AT(kDvdLogCategory, function,
                             choice == 3 ? "FindPinByName(pFilter, PINDIR_OUTPUT, &pPin, \"Output\")"
                                         : "FindPinByName(pFilter, PINDIR_OUTPUT, &pPin, \"Video Out\")",
                             hr, kDvdSource);
                return hr;
            }
            AM_MEDIA_TYPE* mt = nullptr;
            while (types->Next(1, &mt, nullptr) == S_OK) {
                bool stop = false;
                if (mt->formattype == FORMAT_VideoInfo2 && mt->cbFormat >= sizeof(VIDEOINFOHEADER2)) {
                    // One interlaced type is enough to set the mode, and a later progressive one
                    // does not take it back. Types of this format don't end the search.
                    if (reinterpret_cast<const VIDEOINFOHEADER2*>(mt->pbFormat)->dwInterlaceFlags &
                        AMINTERLACE_IsInterlaced)
                        video->m_iInterlaceMode = 2;
                } else if (mt->formattype == FORMAT_MPEG2Video && mt->cbFormat >= sizeof(VIDEOINFOHEADER2)) {
                    // The cast to VIDEOINFOHEADER2 also holds for the MPEG-2 format, which begins
                    // with that header. The first such type ends the search, but only after it has
                    // been freed below.
                    if (reinterpret_cast<const VIDEOINFOHEADER2*>(mt->pbFormat)->dwInterlaceFlags &
                        AMINTERLACE_IsInterlaced)
                        video->m_iInterlaceMode = 2;
                    stop = true;
                }
                DeleteMediaType(mt);
                if (stop)
                    break;
            }
        }
        stream->m_iID = streamIndex++;
        ++codecIndex;
        file->AddStream(std::move(stream));
    }
    // The attribute structure has room for eight audio streams, so the second condition keeps the
    // index inside the array whatever count the disc reports.
    for (ULONG i = 0; i < attributes.ulNumberOfAudioStreams && i < 8; ++i) {
        const DVD_AudioAttributes& a = attributes.AudioAttributes[i];
        // DTS streams are left out and use up no stream or codec id. With one angle and audio 0
        // AC-3, 1 DTS, 2 AC-3, the two streams added get ids 1 and 2 but DVD numbers 0 and 2.
        if (a.AudioFormat == DVD_AudioFormat_DTS)
            continue;
        auto stream = std::make_unique<CSrcStream>(STREAM_TYPE_AUDIO);
        CBasicAudioInfo* audio = stream->GetAudioInfo();
        // The flag marks the stream the navigator has selected at this moment, which is the disc's
        // default.
        if (i == currentAudio)
            stream->m_uFlags |= 2;
        audio->m_iCodecID = 100000 + codecIndex;
        audio->nChannels = a.bNumberOfChannels;
        audio->iSampleRate = int32_t(a.dwFrequency);
        audio->nBitsPerSample = a.bQuantization;
        ULONG bitRate = 0;
        GetDVDAudioBitRate(graph, &bitRate);
        // Without a rate from the navigator it is worked out as for uncompressed sound: 16 bits *
        // 2 channels * 48000 Hz gives 1536000. If the sample size is 0 as well, the stored value
        // becomes -1, meaning unknown.
        if (bitRate == 0)
            bitRate = a.bQuantization ? ULONG(a.bQuantization) * a.bNumberOfChannels * a.dwFrequency : 0xFFFFFFFF;
        audio->iBitRate = int32_t(bitRate);
        std::string codecName;
        hr = GetDVDAudioFormatName(a.AudioFormat, codecName);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kDvdLogCategory, function, "GetDVDAudioFormatName(...)", hr, kDvdSource);
            return hr;
        }
        if (engine) {
            CAVFormat* format = nullptr;
            engine->RegisterInputCodec(audio->m_iCodecID, codecName, false, kFormatDvd, &format);
            file->m_pSrcFormat = format;
        }
        // This is the disc's own number and not the place in the list, since ProcessReadDVDStream
        // later passes it to SelectAudioStream.
        stream->m_iDVDNumber = int32_t(i);
        audio->m_iDVDStreamNumber = int32_t(i);
        if (choice == 0)
            audio->iFlag |= 1;
        std::string text;
        GetDVDAudioAttributesText(a, text);
        stream->SetName((GetLanguageName(a.Language) + text).c_str());
        g_log.PrintA(0, kDvdLogCategory, "%sAudio %d: %s - %s\n", kTrace, int(i), stream->m_szName.c_str(), text.c_str());
        stream->m_iID = streamIndex++;
        ++codecIndex;
        file->AddStream(std::move(stream));
    }
    // Sub-pictures are limited to 32, the size of their attribute array. They get the next stream
    // ids, and their DVD number is what ProcessReadDVDStream may take over as m_dwSelSub.
    for (ULONG j = 0; j < attributes.ulNumberOfSubpictureStreams && j < 32; ++j) {
        const DVD_SubpictureAttributes& sp = attributes.SubpictureAttributes[j];
        auto stream = std::make_unique<CSrcStream>(STREAM_TYPE_SUBPICTURE);
        if (j == currentSub)
            stream->m_uFlags |= 2;
        stream->m_iDVDNumber = int32_t(j);
        // The language is stored only if the stream's info object really is of the sub-picture
        // type; otherwise the cast gives null and the step is skipped.
        if (auto* sub = dynamic_cast<CBasicSubPictInfo*>(stream->GetStreamInfo()))
            sub->m_iLanguageID = int32_t(sp.Language);
        stream->m_bSkip = 1;   // off until a job selects it
        // The name starts as the language and GetDVDSubpictureExtText is given the same string, so
        // that the label can also tell apart streams in one language.
        std::string name = GetLanguageName(sp.Language);
        GetDVDSubpictureExtText(sp, name);
        stream->SetName(name.c_str());
        g_log.PrintA(0, kDvdLogCategory, "%sSub stream %d: [%s] - ID: %d \n", kTrace, int(j), name.c_str(),
                     int(sp.Language));
        stream->m_iID = streamIndex++;
        file->AddStream(std::move(stream));
    }
    g_log.PrintA(0, kDvdLogCategory, "%sbnx::CDSFormatDVD::BuildTitleStreamMap DONE (hr=0x%x)\n", kTrace, unsigned(hr));
    return hr;
}

} // namespace bnx
