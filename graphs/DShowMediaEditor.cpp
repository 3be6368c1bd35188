/*
 * Runs one job through DirectShow, for playing, converting or measuring audio. OpenFile and
 * OpenJob lead to PrepareJob, which maps source streams to destination streams and calls AddClip;
 * the first clip's graph then becomes the render graph and gets renderers or writers on its output
 * pins. The working mode set at opening steers nearly all later calls. Two members carry the
 * running state: m_bStarted says that the graphs have been positioned, and m_itCurrent names the
 * clip in play, with end() for none. Graph messages enter at EventNotified, which answers whether
 * the job goes on, has finished, failed or been closed. Close undoes it all in a fixed order.
 */
#include "graphs/DShowMediaEditor.h"
#include "graphs/DShowMediaEditorPrivate.h"

#include "engine/dshow/DSWriter.h"
#include "engine/dshow/GraphUtils.h"
#include "engine/model/AVEngine.h"
#include "engine/model/AVFormat.h"
#include "engine/model/ConversionJob.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/EngineFactoryInterface.h"
#include "engine/model/FilterParamSets.h"
#include "engine/model/StreamInfo.h"
#include "foundation/log/ErrorLine.h"
#include "graphs/AudioAmplifier.h"
#include "graphs/GraphDiagnostics.h"
#include "graphs/ResampleCompensatorA.h"
#include "graphs/VideoResizeFilter.h"

#include <sys/stat.h>

#include "engine/model/GenDShowEditorParams.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>

namespace bnx {

using namespace platform::com;
using namespace platform::dshow;
using namespace media_editor;

namespace {

constexpr int32_t kFormatVideoFirst = 53;   // an output format that always takes video first

// Text for the log only; a mode other than play or convert reads as the audio scan.
const char* ModeText(int mode)
{
    switch (mode) {
    case EDITOR_MODE_PLAY:
        return "Play";
    case EDITOR_MODE_CONVERT:
        return "Convert";
    default:
        return "Scan Audio";
    }
}

} // namespace

// Extrapolates the full size from the part already loaded: 600 loaded at 30 percent gives 600 *
// 100 / 30 = 2000. At 0 percent nothing can be derived, so the answer is 0, which also keeps the
// division defined.
int64_t DownloadTotalFromPercent(int64_t current, uint32_t percent)
{
    if (percent == 0)
        return 0;
    // The product with 100 leaves 64 bits once current passes about 9.2e16, so it is formed in 128
    // bits and then clamped to the int64_t range instead of wrapping.
    const __int128 total = static_cast<__int128>(current) * 100 / percent;
    if (total > std::numeric_limits<int64_t>::max())
        return std::numeric_limits<int64_t>::max();
    if (total < std::numeric_limits<int64_t>::min())
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(total);
}

// end() is the value for "no clip in play" throughout the class. Reading it here needs m_Clips to
// be constructed first, so m_Clips has to be declared before m_itCurrent.
CDShowMediaEditor::CDShowMediaEditor() : m_itCurrent(m_Clips.end()) {}

// The window lets go of the editor first, so that window messages during the teardown do not reach
// a half-destroyed object. Close returns at once when there is no job, which is why the renderers
// and the render graph are released here as well.
CDShowMediaEditor::~CDShowMediaEditor()
{
    m_wndVideo.AttachEditor(nullptr);
    Close();
    ReleaseRenderers();
    if (m_pRenderGraph) {
        m_pRenderGraph->Release();
        m_pRenderGraph = nullptr;
    }
}

// Plays a single file by wrapping it in a job of the editor's own. If PrepareJob fails after
// taking the job, the job stays in m_pJob and is taken down by the next OpenFile, OpenJob or
// Close.
HRESULT CDShowMediaEditor::OpenFile(CSrcFile* file)
{
    if (!file)
        return E_POINTER;
    // A file no engine recognised cannot be read: answer as the factory would.
    if (!file->m_pSrcFormat)
        return VFW_E_UNKNOWN_FILE_TYPE;
    if (m_pJob)
        Close();
    auto* job = new (std::nothrow) CConversionJob();
    if (!job)
        return E_OUTOFMEMORY;
    job->AddSrcFile(file);
    job->BuildDestStreams(job->GetSrcInput());
    // Has to be set before PrepareJob: AddClip reads it to decide on the video adjustment, and
    // Close reads it to know that the job must be deleted while the source file is kept.
    m_bJobMadeHere = true;
    return PrepareJob(job, EDITOR_MODE_PLAY);
}

// Opens the caller's job for conversion, or for an audio scan when the job has an audio effect,
// since the effect's values have to be measured first. The job stays the caller's: Close does not
// delete it. On failure the editor is left without a job, and m_hrLastError holds the result.
HRESULT CDShowMediaEditor::OpenJob(CConversionJob* job)
{
    constexpr const char* function = "bnx::CDShowMediaEditor::OpenJob";
    if (!job)
        return E_POINTER;
    if (m_pJob)
        Close();
    // Traces of the previous job are wiped before the new one is prepared. Close consults
    // m_bKeepDestinations and the list of started files when it decides which output to delete, so
    // stale values would make it act on the wrong job's files.
    m_bWholeInput = false;
    m_bKeepDestinations = false;
    m_StartedFiles.clear();
    m_FilesBefore.clear();
    m_szFailedStep.clear();
    m_iErrorCode = 0;
    m_iResult = 0;
    m_bJobMadeHere = false;   // the caller's job
    HRESULT hr;
    if (job->HasAudioEffect()) {
        // The scan writes its measurement into the job's own effect record, so m_pScanResult is
        // borrowed from the job and is dropped below when the preparation fails.
        m_bScanPending = true;
        m_pScanResult = job->GetAudioEffectInfo();
        CDestFile* dest = job->GetDestFile();
        if (dest && dest->GetStreamMap().empty())
            job->BuildDestStreams(job->GetSrcInput());
        hr = PrepareJob(job, EDITOR_MODE_SCAN_AUDIO);
    } else {
        m_bScanPending = false;
        m_pScanResult = nullptr;
        hr = PrepareJob(job, EDITOR_MODE_CONVERT);
    }
    if (FAILED(hr)) {
        LOG_ERROR_AT(kCat, function, "PrepareJob(pJob, iMode)", hr, kSource);
        m_hrLastError = hr;
        // Nothing of a job that could not be prepared stays: its writers, graph and any file
        // a writer already made.
        if (m_pJob)
            Close();
        m_bScanPending = false;
        m_pScanResult = nullptr;
    }
    return hr;
}

// Works in three steps: for each destination it chooses and maps the streams and fills in encoder
// values left open; from the first destination's map it makes the stream records used to count
// ends of stream; then it adds the clip. A play job ends up paused at its start, while the other
// modes wait for Run.
HRESULT CDShowMediaEditor::PrepareJob(CConversionJob* job, int mode)
{
    constexpr const char* function = "bnx::CDShowMediaEditor::PrepareJob";
    // Tested before a member is touched, so a refused job does not become m_pJob.
    if (!job || !job->GetSrcInput())
        return VFW_E_NO_SINK;
    CSrcInput* input = job->GetSrcInput();
    // AddClip, CreateRenderGraph and Close all branch on the mode, so it is stored before any of
    // them can run.
    m_iWorkingMode = mode;
    m_pJob = job;
    m_pInput = input;
    m_llTotalDuration = 0;
    m_llPosition = 0;
    job->SetProgress(0, 0.0f);
    m_itCurrent = m_Clips.end();

    for (const auto& destPtr : job->m_DestFiles) {
        CDestFile* dest = destPtr.get();
        dest->ClearStreamMap();
        const CAVFormat* format = dest->GetFormat();
        CSrcFile *videoFile = nullptr, *audioFile = nullptr, *textFile = nullptr, *subFile = nullptr;
        // The audio scan does not even look for video. With video null, the branches below mark
        // the video definition as skipped and drop text and subpictures too.
        CSrcStream* video = mode != EDITOR_MODE_SCAN_AUDIO ? input->FindStream(STREAM_TYPE_VIDEO, videoFile) : nullptr;
        CSrcStream* audio = input->FindStream(STREAM_TYPE_AUDIO, audioFile);
        CSrcStream* text = input->FindStream(STREAM_TYPE_3GPPTEXT, textFile);
        CSrcStream* sub = input->FindStream(STREAM_TYPE_SUBPICTURE, subFile);
        // A play job has no destination format: nothing to drop for it.
        if (format && video && !format->SupportsStreamType(STREAM_TYPE_VIDEO))
            video = nullptr;
        if (format && audio && !format->SupportsStreamType(STREAM_TYPE_AUDIO))
            audio = nullptr;
        if (!video && !audio) {
            LOG_ERROR_AT(kCat, function, "no video and no audio stream", E_EDITOR_NO_STREAMS, kSource);
            return E_EDITOR_NO_STREAMS;
        }
        // Text and subpictures are shown over a picture, so without video they have nothing to go
        // with.
        if (!video)
            text = sub = nullptr;

        for (CSrcFile* f : input->GetSrcFiles())
            f->ClearMappedStreams();
        dest->EnableAllStreams();

        CDestStreamDef* videoDef = dest->FindStreamDef(STREAM_TYPE_VIDEO);
        CDestStreamDef* audioDef = dest->FindStreamDef(STREAM_TYPE_AUDIO);
        bool combined = false;
        if (video && videoDef && videoDef->GetEncoderParamSet()) {
            CSrcStream* overlay = text ? text : sub;
            CSrcFile* overlayFile = text ? textFile : subFile;
            // Text wins over a subpicture when both exist. The overlay is joined to the video in
            // play and scan modes, or in a conversion when the output format has no stream type
            // for it and the source format's option flag is set. Otherwise it is mapped as a
            // stream of its own further down.
            if (overlay && (mode != EDITOR_MODE_CONVERT ||
                            (format && !format->SupportsStreamType(overlay->GetStreamType()) && overlayFile &&
                             overlayFile->m_pSrcFormat && overlayFile->m_pSrcFormat->GetOptionFlag()))) {
                combined = true;
                // Without transcoding, a new mapped stream stands for video and overlay together.
                // It begins as a copy of the video stream, and the flag and ids are added after
                // the copy because the assignment would overwrite them. Video id 0 with overlay id
                // 2 adds the ids 0 and 2, in that order.
                if (videoDef->m_iHandleMode != CDestStreamDef::MODE_TRANSCODE) {
                    CSrcStream* mixed = videoFile->AddMappedStream();
                    *mixed = *video;
                    mixed->m_uFlags |= CSrcStream::FLAG_CREATED;
                    mixed->AddId(static_cast<uint32_t>(video->m_iID));
                    mixed->AddId(static_cast<uint32_t>(overlay->m_iID));
                    mixed->m_bSkip = 0;
                    videoFile->MapStream(mixed);
                    dest->MapStream(input, videoFile, mixed, videoDef);
                } else {
                    // When the video is transcoded, the plain video stream is mapped and no joined
                    // stream is made.
                    videoFile->MapStream(video);
                    dest->MapStream(input, videoFile, video, videoDef);
                }
                // The overlay is used up here; left set, it would be mapped a second time by the
                // text and subpicture loop below.
                text = sub = nullptr;
            }
            if (!combined) {
                videoFile->MapStream(video);
                dest->MapStream(input, videoFile, video, videoDef);
            }
            // Destination values the job left open come from the source (or the format).
            auto* encoder = dynamic_cast<CBasicVideoInfo*>(videoDef->GetEncoderParamSet());
            const CBasicVideoInfo* source = video->GetVideoInfo();
            if (encoder && source) {
                // One missing dimension replaces both, so width and height come from the same
                // source. With cropping, the size is the source less the cut edges plus the
                // padding: 720 x 576 with 72 lines cut at top and bottom and no padding becomes
                // 720 x 432. Only without cropping is the source's aspect ratio taken over too.
                if (encoder->m_iWidth <= 0 || encoder->m_iHeight <= 0) {
                    if (const CVideoCroppingInfo* crop = videoDef->GetCroppingInfo()) {
                        encoder->m_iWidth = source->m_iWidth - crop->m_iCropLeft - crop->m_iCropRight +
                                            crop->m_iPadLeft + crop->m_iPadRight;
                        encoder->m_iHeight = source->m_iHeight - crop->m_iCropTop - crop->m_iCropBottom +
                                             crop->m_iPadTop + crop->m_iPadBottom;
                    } else {
                        encoder->m_iWidth = source->m_iWidth;
                        encoder->m_iHeight = source->m_iHeight;
                        encoder->m_dAspectRatio = source->m_dAspectRatio;
                    }
                }
                // Rate and scale are copied as a pair, since the frame rate is their quotient and
                // a rate with another's scale would give a wrong speed. The format's default
                // serves when the source does not know its rate; a play job has no format, and its
                // rate then stays open.
                if (encoder->m_iRate <= 0) {
                    if (source->m_iRate > 0) {
                        encoder->m_iRate = source->m_iRate;
                        encoder->m_iScale = source->m_iScale;
                    } else if (format) {
                        CExtVideoInfo defaults;
                        format->GetDefaultVideoInfo(defaults);
                        encoder->m_iRate = defaults.m_iRate;
                        encoder->m_iScale = defaults.m_iScale;
                    }
                }
            }
        } else {
            // Reached when there is no video, no definition for it, or no encoder parameters. The
            // definition is marked as skipped instead of removed.
            video = nullptr;
            if (videoDef)
                videoDef->m_bSkip = 1;
        }

        if (audio && audioDef) {
            audioFile->MapStream(audio);
            dest->MapStream(input, audioFile, audio, audioDef);
            const CBasicAudioInfo* source = audio->GetAudioInfo();
            auto* encoder = dynamic_cast<CBasicAudioInfo*>(audioDef->GetEncoderParamSet());
            // Just bit 0 of the source's flags is carried over; the encoder's other bits stay as
            // they are.
            if (source && encoder && (source->iFlag & 1))
                encoder->iFlag |= 1;
        } else {
            audio = nullptr;
            if (audioDef)
                audioDef->m_bSkip = 1;
        }
        // Handles text and subpicture alike. A definition that got no stream is removed in a
        // conversion, while in the other modes it stays in the destination unmapped.
        for (auto [stream, file, type] : {std::tuple{text, textFile, STREAM_TYPE_3GPPTEXT},
                                          std::tuple{sub, subFile, STREAM_TYPE_SUBPICTURE}}) {
            CDestStreamDef* def = dest->FindStreamDef(type);
            if (stream && def) {
                file->MapStream(stream);
                dest->MapStream(input, file, stream, def);
            } else if (def && mode == EDITOR_MODE_CONVERT) {
                dest->RemoveStreamDef(def);
            }
        }
        // A duration given by the job is kept. The default is the selected length plus 1000000, a
        // tenth of a second in 100 ns units.
        if (dest->m_llExpectedDuration == 0)
            dest->m_llExpectedDuration = job->GetSelectedLength() + 1000000;
    }

    // The stream records of the first destination.
    CDestFile* dest = job->GetDestFile();
    const tagStreamMapNode* videoNode = nullptr;
    const tagStreamMapNode* audioNode = nullptr;
    const tagStreamMapNode* textNode = nullptr;
    // Takes the first mapped stream of each type. Subpictures get no node here and therefore no
    // stream record, so no end of stream is awaited for them.
    for (const auto& node : dest->GetStreamMap()) {
        if (node.ist->GetStreamType() == STREAM_TYPE_VIDEO && !videoNode)
            videoNode = &node;
        else if (node.ist->GetStreamType() == STREAM_TYPE_AUDIO && !audioNode)
            audioNode = &node;
        else if (node.ist->GetStreamType() == STREAM_TYPE_3GPPTEXT && !textNode)
            textNode = &node;
    }
    m_bHasVideo = videoNode != nullptr;
    m_bHasAudio = audioNode != nullptr;
    m_iStreamCount = 0;
    m_iEOSCount = 0;
    // Domain 5 is "Stop" in DvdDomainName. Starting there keeps the stall check in EventNotified
    // off until the disc reports domain 4, a title.
    m_iDVDDomain = 5;
    for (auto& s : m_BridgeStreams)
        s = BridgeStream{};
    // The stream with the lower id comes first: video id 0 and audio id 1 give video, audio. Equal
    // ids, possible when the two come from different files, put audio first. The one format id
    // above puts video first whatever the ids are.
    const bool videoFirst = videoNode && (!audioNode || videoNode->ist->m_iID < audioNode->ist->m_iID ||
                                          (dest->GetFormat() && dest->GetFormat()->GetFormatID() == kFormatVideoFirst));
    // A record's place in m_BridgeStreams is the stream index that SetPinEOSRcvd and
    // OnEndOfSegment work with, so the order of these calls fixes the numbering for the whole job.
    auto record = [&](int32_t type) { m_BridgeStreams[m_iStreamCount++].type = type; };
    if (videoFirst) {
        record(STREAM_TYPE_VIDEO);
        if (audioNode)
            record(STREAM_TYPE_AUDIO);
    } else {
        if (audioNode)
            record(STREAM_TYPE_AUDIO);
        if (videoNode)
            record(STREAM_TYPE_VIDEO);
    }
    if (textNode)
        record(STREAM_TYPE_3GPPTEXT);

    g_log.PrintA(1, kCat, "MediaEditor instance 0x%llx: new job started, mode: %s\n",
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)), ModeText(mode));
    DumpJob(job);

    CClipEntry* clip = nullptr;
    HRESULT hr = AddClip(input, &clip);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kCat, function, "AddClip(pInput, &pClip)", hr, kSource);
        return hr;
    }
    // Adding the clip may have moved nothing else: m_itCurrent is still end() from above. It is
    // set now so that the clip counts as in play, and SeekSourceGraphs chooses it anew when the
    // job starts.
    m_itCurrent = m_Clips.begin();
    RecomputeClipOffsets();
    // Pause seeks to 0 and brings the graph to the paused state, in which a renderer holds the
    // first picture ready.
    if (mode == EDITOR_MODE_PLAY)
        return Pause();
    return hr;
}

// Creates the clip, appends it to the list and, for the first one, connects renderers or writers.
// The list owns the clip from push_back on, so the pointer in *out is borrowed. If connecting
// fails, the clip is already in the list and stays there until Close.
HRESULT CDShowMediaEditor::AddClip(CSrcInput* input, CClipEntry** out)
{
    constexpr const char* function = "bnx::CDShowMediaEditor::AddClip";
    if (out)
        *out = nullptr;
    auto clip = std::make_unique<CClipEntry>();
    // The clip sends this number along with its graph's messages as lParam, and EventNotified
    // finds the clip by it. It must therefore equal the clip's place in the list, which holds as
    // long as clips are only appended.
    const intptr_t index = static_cast<intptr_t>(m_Clips.size());
    // Video is adjusted for display just for a job that OpenFile made; a caller's job is left as
    // it was defined, even in a scan.
    const bool adjustVideo = m_iWorkingMode != EDITOR_MODE_CONVERT && m_bJobMadeHere;
    HRESULT hr = clip->Create(input, m_pJob->GetDestFile(), m_pEngineFactory, m_hwndApp, m_msgRenderGraph, index,
                              m_iWorkingMode, adjustVideo, m_pAudioObserver, m_pScanResult, false);
    if (FAILED(hr)) {
        if (g_log.WouldLog(2, kCat))
            DumpGraph(clip->GetGraph());
        // The text is copied now because the clip, and with it the string, is destroyed on return.
        if (!clip->GetFailedStep().empty())
            m_szFailedStep = clip->GetFailedStep();
        return hr;   // the clip goes with its graph and readers
    }
    // The new clip starts where the job ended so far: clips of 10 s and 5 s get the offsets 0 and
    // 10 s, and the total becomes 15 s. This must happen before the total is raised.
    clip->m_llOffset = m_llTotalDuration;
    m_llTotalDuration += clip->GetDuration();
    m_Clips.push_back(std::move(clip));
    CClipEntry* added = m_Clips.back().get();
    if (out)
        *out = added;
    if (m_Clips.size() == 1) {
        hr = CreateRenderGraph(added);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kCat, function, "CreateRenderGraph(pClip)", hr, kSource);
            if (g_log.WouldLog(2, kCat))
                DumpGraph(added->GetGraph());
            return hr;
        }
    }
    return S_OK;
}

// These tables are shared by the whole process. InitWindowlessVMR fills the one that fits its
// renderer, and gdwTotalMonitors counts the entries of whichever was filled last, so the table
// read must match the renderer in use.
VMR9MonitorInfo gVMRMonitors9[kMaxVMRMonitors9];
VMRMONITORINFO gVMRMonitors7[kMaxVMRMonitors7];
DWORD gdwTotalMonitors = 0;

namespace {

// The window's top-left corner on the screen; (0, 0) headless without a window.
platform::win::POINT TopLeftOnScreen(platform::win::HWND window)
{
    return window ? window->ClientToScreen({0, 0}) : platform::win::POINT{};
}

// The two renderer generations offer their windowless control under different interface ids but
// are used through one base here. The caller gets a counted reference, or null without a renderer
// or when the renderer refuses the interface.
ComPtr<IVMRWindowlessControlBase> WindowlessOf(IUnknown* renderer, bool nine)
{
    ComPtr<IVMRWindowlessControlBase> control;
    if (renderer)
        renderer->QueryInterface(nine ? IID_IVMRWindowlessControl9 : IID_IVMRWindowlessControl,
                                 reinterpret_cast<void**>(&control));
    return control;
}

// The first monitor of the filled table that holds the point; -1 when none does.
int MonitorHolding(bool vmr9, platform::win::POINT corner)
{
    // The reported count is capped at the table's size so that the loop cannot read past its end.
    const DWORD count = std::min<DWORD>(gdwTotalMonitors, vmr9 ? kMaxVMRMonitors9 : kMaxVMRMonitors7);
    for (DWORD i = 0; i < count; ++i)
        if (platform::win::PtInRect(vmr9 ? gVMRMonitors9[i].rcMonitor : gVMRMonitors7[i].rcMonitor, corner))
            return static_cast<int>(i);
    return -1;
}

} // namespace

// Adds a video renderer to the graph in windowless mode and ties it to a window and monitor. The
// order matters: the mode has to be set while the renderer is still unconnected, and the
// windowless control is asked for after that. The older renderer is tried first and the 9 is the
// fallback; *vmr9 tells which one it became, and every later interface query depends on it.
HRESULT InitWindowlessVMR(platform::win::HWND clippingWindow, IGraphBuilder* graph, IBaseFilter** out, DWORD* monitor,
                          bool* vmr9)
{
    constexpr const char* function = "InitWindowlessVMR";
    if (!graph)
        return E_POINTER;
    ComPtr<IBaseFilter> renderer;
    bool nine = false;
    HRESULT hr = renderer.CoCreateInstance(CLSID_VideoMixingRenderer, nullptr, CLSCTX_INPROC_SERVER);
    if (FAILED(hr)) {
        hr = renderer.CoCreateInstance(CLSID_VideoMixingRenderer9, nullptr, CLSCTX_INPROC_SERVER);
        nine = true;
    }
    if (FAILED(hr)) {
        g_log.PrintA(2, kCat, "FATAL: Failed to create VMR, graph building aborted!\n");
        return hr;
    }
    // Reported before the steps that can fail, so the flag matches the renderer that was created.
    if (vmr9)
        *vmr9 = nine;
    hr = graph->AddFilter(renderer, "Video Renderer");
    if (FAILED(hr)) {
        LOG_ERROR_AT(kCat, function, "pGB->AddFilter(pVmr, L\"Video Renderer\")", hr, kSource);
        return hr;
    }
    if (nine) {
        auto config = Query<IVMRFilterConfig9>(renderer.Get());
        hr = config ? config->SetRenderingMode(VMR9Mode_Windowless) : E_NOINTERFACE;
    } else {
        auto config = Query<IVMRFilterConfig>(renderer.Get());
        hr = config ? config->SetRenderingMode(VMRMode_Windowless) : E_NOINTERFACE;
    }
    if (FAILED(hr)) {
        LOG_ERROR_AT(kCat, function, "pConfig->SetRenderingMode(VMRMode_Windowless)", hr, kSource);
        // A renderer that could not be configured is taken out again; otherwise it would stay in
        // the graph and could be picked when pins are connected later.
        graph->RemoveFilter(renderer);
        return hr;
    }
    ComPtr<IVMRWindowlessControlBase> control = WindowlessOf(renderer.Get(), nine);
    if (!control) {
        graph->RemoveFilter(renderer);
        return E_NOINTERFACE;
    }
    // Headless there is no window to clip to; the renderer still takes the pictures.
    if (clippingWindow) {
        hr = control->SetVideoClippingWindow(clippingWindow);
        if (FAILED(hr))
            LOG_ERROR_AT(kCat, function, "pWc->SetVideoClippingWindow(hwndApp)", hr, kSource);
    }
    // Letter boxing keeps the picture's proportions and fills the rest of the window with bars. A
    // failure is logged and the renderer is used all the same.
    hr = control->SetAspectRatioMode(VMR_ARMODE_LETTER_BOX);
    if (FAILED(hr))
        LOG_ERROR_AT(kCat, function, "pWc->SetAspectRatioMode(VMR_ARMODE_LETTER_BOX)", hr, kSource);

    // Cleared first, since a query that fails would otherwise leave the count of an earlier
    // renderer standing.
    gdwTotalMonitors = 0;
    if (nine) {
        auto config = Query<IVMRMonitorConfig9>(renderer.Get());
        hr = config ? config->GetAvailableMonitors(gVMRMonitors9, kMaxVMRMonitors9, &gdwTotalMonitors) : E_NOINTERFACE;
        // The monitor is the one that holds the window's top-left corner. When none does, the
        // renderer keeps its default monitor and *monitor is not written. The 9 names a monitor by
        // device number, the older renderer by GUID, hence the two branches.
        const int chosen = SUCCEEDED(hr) ? MonitorHolding(true, TopLeftOnScreen(clippingWindow)) : -1;
        if (chosen >= 0) {
            hr = config->SetMonitor(gVMRMonitors9[chosen].uDevID);
            if (monitor)
                *monitor = static_cast<DWORD>(chosen);
        }
    } else {
        auto config = Query<IVMRMonitorConfig>(renderer.Get());
        hr = config ? config->GetAvailableMonitors(gVMRMonitors7, kMaxVMRMonitors7, &gdwTotalMonitors) : E_NOINTERFACE;
        const int chosen = SUCCEEDED(hr) ? MonitorHolding(false, TopLeftOnScreen(clippingWindow)) : -1;
        if (chosen >= 0) {
            hr = config->SetMonitor(&gVMRMonitors7[chosen].guid);
            if (monitor)
                *monitor = static_cast<DWORD>(chosen);
        }
    }
    if (FAILED(hr))
        LOG_ERROR_AT(kCat, function, "pMonitorConfig->SetMonitor(...)", hr, kSource);
    // Detach hands the local reference over to the caller, who has to release it. Without an out
    // parameter the local pointer releases it, and the graph's own reference keeps the filter.
    if (out)
        *out = renderer.Detach();
    return hr;
}

// Turns the clip's graph into the render graph and gives its open output pins an end: writers in
// the conversion and scan modes, renderers in play mode. On failure, whatever was added stays in
// the graph and goes when the job is closed.
HRESULT CDShowMediaEditor::CreateRenderGraph(CClipEntry* clip)
{
    constexpr const char* function = "bnx::CDShowMediaEditor::CreateRenderGraph";
    if (!clip || !clip->GetGraph())
        return E_POINTER;
    // The render graph is the clip's own graph.
    if (m_pRenderGraph)
        m_pRenderGraph->Release();
    m_pRenderGraph = clip->GetGraph();
    // The editor holds its own reference, so the graph outlives the clip when Close empties the
    // clip list before it frees the filters.
    m_pRenderGraph->AddRef();

    ComPtr<ICaptureGraphBuilder2> builder;
    HRESULT hr = builder.CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER);
    if (SUCCEEDED(hr))
        hr = builder->SetFiltergraph(m_pRenderGraph);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kCat, function, "pBuilder->SetFiltergraph(m_pRenderGraph)", hr, kSource);
        return hr;
    }
    if (m_iWorkingMode != EDITOR_MODE_PLAY) {
        hr = CreateWriterGraph(clip, builder.Get());
        if (FAILED(hr))
            return hr;
        // Conversion and the audio scan run as fast as the data comes, not at the clock's pace.
        if (auto filter = Query<IMediaFilter>(m_pRenderGraph))
            filter->SetSyncSource(nullptr);
        g_log.PrintA(1, kCat, "------------- Render Graph --------------------\n");
        DumpGraph(m_pRenderGraph);
        return S_OK;
    }
    // First output pin that carries the given stream type, or null. The clip's pin list keeps the
    // reference, so the result is not released here.
    auto firstPin = [&](int type) -> IPin* {
        for (IPin* pin : clip->GetOutputPins())
            if (GetPinType(pin) == type)
                return pin;
        return nullptr;
    };

    IPin* videoPin = m_bHasVideo ? firstPin(STREAM_TYPE_VIDEO) : nullptr;
    if (videoPin) {
        // InitWindowlessVMR overwrites the pointer it is given, so references left from an earlier
        // graph are released before the call.
        SafeRelease(m_pQualProp);
        SafeRelease(m_pVMRRenderer);
        hr = InitWindowlessVMR(m_wndVideo.GetSafeHwnd(), m_pRenderGraph, &m_pVMRRenderer, &m_dwCurMonitor, &m_bUsingVMR9);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kCat, function, "InitWindowlessVMR(...)", hr, kSource);
            return hr;
        }
        m_bWindowless = hr != S_FALSE;
        // A first attempt without any filter named in between; the branch below makes the second
        // one with the resizer in the path.
        hr = builder->RenderStream(nullptr, nullptr, videoPin, nullptr, m_pVMRRenderer);
        if (FAILED(hr)) {
            // A picture the renderer does not take as it comes (seen with MPEG-2 decoders)
            // goes through the resizer, which also converts.
            g_log.PrintA(1, kCat, "Upstream filter: \n");
            g_log.PrintA(1, kCat, "EXCEPTION: resize filter is added as workaround of mpeg2 playback problem\n");
            CBasicVideoInfo dest;
            const CDestStreamDef* def = m_pJob->GetDestFile() ? m_pJob->GetDestFile()->FindStreamDef(STREAM_TYPE_VIDEO)
                                                               : nullptr;
            if (const auto* encoder = def ? dynamic_cast<const CBasicVideoInfo*>(def->GetEncoderParamSet()) : nullptr) {
                dest.m_iWidth = encoder->m_iWidth;
                dest.m_iHeight = encoder->m_iHeight;
            }
            LONG maxWidth = 0, maxHeight = 0;
            // If either side is larger than the renderer's ideal maximum, both sides are replaced
            // by it: 1920 x 1080 against a maximum of 1024 x 768 asks for 1024 x 768. The
            // declaration inside the condition keeps the control's reference to this one
            // statement.
            if (auto control = WindowlessControl();
                control && SUCCEEDED(control->GetMaxIdealVideoSize(&maxWidth, &maxHeight)) &&
                (maxWidth < dest.m_iWidth || maxHeight < dest.m_iHeight)) {
                dest.m_iWidth = maxWidth;
                dest.m_iHeight = maxHeight;
            }
            dest.m_dAspectRatio = 1.0;
            // The constructor cannot return a result and reports through this variable, which is
            // tested after the interface has been fetched.
            HRESULT made = S_OK;
            auto* resizer = new (std::nothrow) CVideoResizeFilter("BNX Video Resize Filter 4 mpeg workaround", nullptr, &made);
            if (!resizer)
                return E_OUTOFMEMORY;
            ComPtr<IBaseFilter> filter;
            // Fetching the interface gives the new filter its first counted reference, held by the
            // smart pointer. From here on each return releases the filter, so the test of the
            // constructor's result comes after this line.
            resizer->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter));
            if (FAILED(made))
                return made;
            resizer->SetResizeParams(nullptr, &dest, nullptr, nullptr, 0);
            hr = m_pRenderGraph->AddFilter(filter, "BNX Video Resize Filter 4 mpeg workaround");
            if (SUCCEEDED(hr))
                hr = builder->RenderStream(nullptr, nullptr, videoPin, filter, m_pVMRRenderer);
            if (FAILED(hr)) {
                LOG_ERROR_AT(kCat, function, "pBuilder->RenderStream(NULL, NULL, pPin, pResizer, m_pVMRRenderer)", hr,
                             kSource);
                return hr;
            }
        }
        // The renderer's quality interface is kept for as long as the renderer is, and both are
        // released together in ReleaseRenderers.
        hr = m_pVMRRenderer->QueryInterface(IID_IQualProp, reinterpret_cast<void**>(&m_pQualProp));
        if (FAILED(hr)) {
            LOG_ERROR_AT(kCat, function, "m_pVMRRenderer->QueryInterface(IID_IQualProp, (void**)&m_pQualProp)", hr,
                         kSource);
            return hr;
        }
    }

    if (IPin* audioPin = m_bHasAudio ? firstPin(STREAM_TYPE_AUDIO) : nullptr) {
        SafeRelease(m_pAudioRenderer);
        hr = AddFilterByCLSID(m_pRenderGraph, CLSID_DSoundRender, "DirectSound Renderer", &m_pAudioRenderer);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kCat, function, "AddFilterByCLSID(m_pRenderGraph, CLSID_DSoundRender, ...)", hr, kSource);
            return hr;
        }
        hr = builder->RenderStream(nullptr, nullptr, audioPin, nullptr, m_pAudioRenderer);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kCat, function, "pBuilder->RenderStream(NULL, NULL, pPin, NULL, pAudioRenderer)", hr, kSource);
            return hr;
        }
    }

    // Pins that got neither renderer above, a text stream for instance, are left to the graph,
    // which picks suitable filters itself. Pins already connected are passed over, as they cannot
    // be connected twice.
    for (IPin* pin : clip->GetOutputPins()) {
        if (IsPinConnected(pin))
            continue;
        hr = m_pRenderGraph->Render(pin);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kCat, function, "m_pRenderGraph->Render(*iter)", hr, kSource);
            return hr;
        }
    }

    if (m_pVMRRenderer) {
        if (m_bHideWhenIdle && m_wndVideo.GetSafeHwnd())
            m_wndVideo.GetSafeHwnd()->ShowWindow(platform::win::SW_SHOW);
        if (m_bWindowless) {
            UpdateVideoRect();
        } else if (auto window = Query<IVideoWindow>(m_pRenderGraph)) {
            // A renderer with a window of its own is made a child of the video window. It starts
            // hidden, and the auto-show setting brings it up when the graph begins to pause or
            // run.
            window->put_Owner(m_wndVideo.GetSafeHwnd());
            window->put_WindowStyle(static_cast<LONG>(platform::win::WS_CHILD));
            window->put_AutoShow(OATRUE);
            window->put_Visible(OAFALSE);
            UpdateVideoRect();
        }
    }

    g_log.PrintA(1, kCat, "------------- Render Graph --------------------\n");
    DumpGraph(m_pRenderGraph);
    return S_OK;
}

// Asks the renderer anew on each call instead of keeping the interface, so no extra reference has
// to be dropped before the renderer goes. The result can be null and callers test it.
ComPtr<IVMRWindowlessControlBase> CDShowMediaEditor::WindowlessControl() const
{
    return WindowlessOf(m_pVMRRenderer, m_bUsingVMR9);
}

// Takes over the placeholder window for the picture, or just lets go of the present window when
// the placeholder is null. The editor is attached last, once the rectangle and the owner are
// known, because messages may use them from then on.
void CDShowMediaEditor::AttachVideoWindow(platform::win::HWND placeholder, platform::win::HWND owner, bool hideWhenIdle)
{
    m_wndVideo.AttachEditor(nullptr);
    m_wndVideo.DestroyWindow();
    if (!placeholder)
        return;
    m_wndVideo.SubclassWindow(placeholder);
    m_bHideWhenIdle = hideWhenIdle;
    m_pOwner = owner;
    placeholder->ModifyStyle(0, platform::win::WS_VISIBLE | platform::win::WS_CLIPSIBLINGS);
    if (hideWhenIdle)
        placeholder->ShowWindow(platform::win::SW_HIDE);
    // Remembered in the parent's coordinates because UpdateVideoRect moves this very window; its
    // later position would no longer show how much room there was.
    m_rcPlaceholder = placeholder->GetWindowRectInParent();
    m_wndVideo.AttachEditor(this);
    UpdateVideoRect();
}

// Delivers the part of the picture to be shown, in source pixels. A windowless renderer is asked
// directly, otherwise the graph's IBasicVideo answers. *rect is written on success alone.
HRESULT CDShowMediaEditor::GetVideoSrcRect(RECT* rect)
{
    if (!rect)
        return E_POINTER;
    if (m_bWindowless && m_pVMRRenderer) {
        auto control = WindowlessControl();
        if (!control)
            return E_UNEXPECTED;
        LONG width = 0, height = 0;
        HRESULT hr = control->GetNativeVideoSize(&width, &height, nullptr, nullptr);
        if (FAILED(hr))
            return hr;
        RECT source, dest;
        hr = control->GetVideoPosition(&source, &dest);
        if (FAILED(hr))
            return hr;
        // An empty source rectangle means that none has been set yet, so the whole native picture
        // is taken.
        if (source.right <= source.left || source.bottom <= source.top)
            source = RECT{0, 0, width, height};
        *rect = source;
        return hr;
    }
    auto video = Query<IBasicVideo>(m_pRenderGraph);
    if (!video)
        return E_UNEXPECTED;
    LONG width = 0, height = 0;
    HRESULT hr = video->GetVideoSize(&width, &height);
    if (SUCCEEDED(hr))
        *rect = RECT{0, 0, width, height};
    return hr;
}

// Fits the video window to the picture inside the remembered placeholder and then tells the
// renderer where to draw. The window is moved first because the drawing area is read from its
// client rectangle afterwards. Without a known picture size the window takes the full placeholder.
void CDShowMediaEditor::UpdateVideoRect()
{
    platform::win::HWND child = m_wndVideo.GetSafeHwnd();
    if (!child)
        return;
    RECT native;
    if (FAILED(GetVideoSrcRect(&native))) {
        child->SetWindowPos(m_rcPlaceholder, platform::win::SWP_NOACTIVATE);
        return;
    }
    if (m_pVMRRenderer && m_pOwner) {
        // A native size of 0 would divide the fit by 0: the placeholder is filled instead.
        const RECT placed = FitVideoInPlaceholder(native.right - native.left, native.bottom - native.top, m_rcPlaceholder);
        if (m_bWindowless) {
            child->SetWindowPos(placed, platform::win::SWP_NOACTIVATE);
        } else if (auto window = Query<IVideoWindow>(m_pRenderGraph)) {
            window->SetWindowPosition(placed.left, placed.top, placed.right - placed.left, placed.bottom - placed.top);
            window->SetWindowForeground(OATRUE);
        }
    }
    if (m_bWindowless && m_pVMRRenderer) {
        m_rcVideoDest = child->GetClientRect();
        if (auto control = WindowlessControl())
            control->SetVideoPosition(&native, &m_rcVideoDest);
    }
}

// For a window that has already been resized: unlike UpdateVideoRect it leaves the window where it
// is and stretches the renderer's drawing area to the present client rectangle.
HRESULT CDShowMediaEditor::UpdateVideoWndSize()
{
    platform::win::HWND child = m_wndVideo.GetSafeHwnd();
    if (!m_bWindowless || !child || !m_pVMRRenderer)
        return VFW_E_WRONG_STATE;
    RECT native;
    HRESULT hr = GetVideoSrcRect(&native);
    if (FAILED(hr))
        return hr;
    m_rcVideoDest = child->GetClientRect();
    // Both renderer families get the new size: a window resized while the 9 plays must
    // not keep the old picture size.
    auto control = WindowlessControl();
    if (!control)
        return E_UNEXPECTED;
    // With an empty source rectangle, null is passed, which leaves the renderer's source part
    // unchanged while the destination is still updated.
    return control->SetVideoPosition(native.right - native.left < 1 ? nullptr : &native, &m_rcVideoDest);
}

// Records the monitor the window is on now and has it repainted. When no entry of the table holds
// the window's corner, for example while it lies partly off the screen, the last known monitor is
// kept.
void CDShowMediaEditor::UpdateCurrentMonitor()
{
    platform::win::HWND child = m_wndVideo.GetSafeHwnd();
    if (!child || !m_pVMRRenderer)
        return;
    const int monitor = MonitorHolding(m_bUsingVMR9, TopLeftOnScreen(child));
    if (monitor >= 0)
        m_dwCurMonitor = static_cast<DWORD>(monitor);
    child->Invalidate();
}

// BeginPaint and EndPaint must come as a pair, so both the black fill and the repaint pass through
// the same end. In windowless mode nobody but the host repaints the picture, for example after
// another window has covered a paused one.
void CDShowMediaEditor::OnPaint(platform::win::HWND window)
{
    if (!window)
        return;
    platform::win::PaintDC dc = window->BeginPaint();
    auto control = m_bWindowless ? WindowlessControl() : ComPtr<IVMRWindowlessControlBase>();
    if (!control)
        dc.FillSolidRect(window->GetClientRect(), platform::win::RGB(0, 0, 0));
    else
        control->RepaintVideo(window, &dc);
    window->EndPaint(dc);
}

// A windowless renderer has no window that would be told of a new display mode, so the message is
// passed on to it here.
void CDShowMediaEditor::OnDisplayChange()
{
    if (!m_bWindowless)
        return;
    if (auto control = WindowlessControl())
        control->DisplayModeChanged();
}

// Brings the render graph to the paused state and waits until it is there. Without a control
// interface the answer is S_FALSE, which callers testing for failure take as success.
HRESULT CDShowMediaEditor::PauseRenderer()
{
    constexpr const char* function = "bnx::CDShowMediaEditor::PauseRenderer";
    auto control = Query<IMediaControl>(m_pRenderGraph);
    if (!control)
        return S_FALSE;
    OAFilterState state = State_Stopped;
    // GetState answers S_OK only when no transition is under way, so a graph still on its way to
    // paused does not pass for paused.
    if (control->GetState(0, &state) == S_OK && state == State_Paused)
        return S_OK;
    HRESULT hr = control->Pause();
    if (FAILED(hr)) {
        LOG_ERROR_AT(kCat, function, "pMC->Pause()", hr, kSource);
        return hr;
    }
    // S_FALSE from Pause means that the filters are still waiting for data. The wait is limited by
    // m_dwPauseLimitMs, and a graph still in transition after it is reported as a timeout.
    if (hr == S_FALSE) {
        hr = WaitForStateTransition(control, m_dwPauseLimitMs);
        if (hr == VFW_S_STATE_INTERMEDIATE)
            return VFW_E_TIMEOUT;
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// Lays the clips end to end: durations of 10 s and 5 s give the offsets 0 and 10 s and a total of
// 15 s. SeekSourceGraphs relies on these values, so this has to run after a clip's duration
// changes.
void CDShowMediaEditor::RecomputeClipOffsets()
{
    int64_t total = 0;
    for (auto& clip : m_Clips) {
        clip->m_llOffset = total;
        total += clip->GetDuration();
    }
    m_llTotalDuration = total;
}

int64_t CDShowMediaEditor::SourceFrameDuration() const
{
    CSrcFile* file = nullptr;
    const CSrcStream* video = m_pInput ? m_pInput->FindStream(STREAM_TYPE_VIDEO, file) : nullptr;
    const CBasicVideoInfo* info = video ? video->GetVideoInfo() : nullptr;
    return info ? FrameDurationOf(info->m_iRate, info->m_iScale) : UNSET_FRAME_DURATION;
}

// The first call after opening or stopping positions the graphs at 0. m_bStarted is set only when
// that worked, so a failed start is tried again on the next call.
HRESULT CDShowMediaEditor::Pause()
{
    if (!m_pJob)
        return VFW_E_WRONG_STATE;
    g_log.PrintA(1, kCat, "CDShowMediaEditor::Pause()\n");
    if (!m_bStarted) {
        HRESULT hr = SeekSourceGraphs(0);
        if (FAILED(hr))
            return hr;
        m_bStarted = true;
    }
    return PauseRenderer();
}

// Starts or resumes the current clip. A job that is not started is positioned at 0 first; one
// already started goes on from where it is.
HRESULT CDShowMediaEditor::Run()
{
    if (!m_pJob)
        return VFW_E_WRONG_STATE;
    g_log.PrintA(1, kCat, "CDShowMediaEditor::Run(void)\n");
    if (!m_bStarted) {
        RecomputeClipOffsets();
        HRESULT hr = SeekSourceGraphs(0);
        if (FAILED(hr))
            return hr;
        m_bStarted = true;
    }
    // The end-of-stream path sets m_itCurrent to end() while m_bStarted stays true. Running is
    // refused in that state until a seek has chosen a clip again.
    if (m_itCurrent == m_Clips.end() || !(*m_itCurrent)->GetGraph())
        return VFW_E_WRONG_STATE;
    if (m_iWorkingMode != EDITOR_MODE_PLAY)
        g_log.PrintA(1, kCat, "Conversion Pass No.%d of %d ... \n", m_pJob->m_iCurPass + 1, m_pJob->m_iPassCount);
    // In this pass mode each of several passes is a run of the whole graph, and every writer has
    // to know which pass it is in before the first sample arrives. The first writer that refuses
    // stops the start.
    if (m_iWorkingMode == EDITOR_MODE_CONVERT && m_pJob->m_iPassMode == 1 && m_pJob->m_iPassCount > 1) {
        for (IDSWriter* writer : m_DSWriters) {
            const HRESULT hr = writer->BeginExternalPass(m_pJob->GetCurConvPass());
            if (FAILED(hr)) {
                LOG_ERROR_AT(kCat, "bnx::CDShowMediaEditor::Run", "m_DSWriters[i]->BeginExternalPass(m_pJob->GetCurConvPass())",
                             hr, kSource);
                m_hrLastError = hr;
                return hr;
            }
        }
    }
    if (m_iWorkingMode == EDITOR_MODE_PLAY && m_bHasVideo) {
        int64_t position = 0;
        // A play that has run past its end begins again from 0. Two frames of tolerance cover
        // positions that overshoot slightly: with 10 s at 25 frames per second, the restart
        // happens above 10.08 s.
        if (SUCCEEDED(GetCurrentPos(&position)) && position > m_llTotalDuration + 2 * SourceFrameDuration()) {
            HRESULT hr = SeekTo(0);
            if (FAILED(hr))
                return hr;
        }
    }
    return (*m_itCurrent)->RunGraph();
}

// A conversion is stopped and, depending on format and pass, closed as well; rewind has no effect
// on it. In the other modes the graphs are stopped and, with rewind set, paused again at the
// start.
HRESULT CDShowMediaEditor::Stop(bool rewind)
{
    if (m_pJob && m_iWorkingMode == EDITOR_MODE_CONVERT) {
        g_log.PrintA(1, kCat, "CDShowMediaEditor::Stop()\n");
        const HRESULT hr = StopAllGraphs();
        // Read before Close, which destroys the writers.
        const CAVWriter* first = m_Writers.empty() ? nullptr : m_Writers.front();
        const int32_t format = first && first->m_pFormat ? first->m_pFormat->GetFormatID() : 0;
        // The job is closed here only while the application window still exists to be told about
        // it.
        if (StopClosesConversion(format, m_pJob->m_iCurPass, m_pJob->m_iPassCount) && !m_hwndApp.expired()) {
            const HRESULT closed = Close();
            if (FAILED(closed))
                LOG_ERROR_AT(kCat, "bnx::CDShowMediaEditor::Stop", "Close()", closed, kSource);
            // Posted after Close, when the graph is gone. EventNotified then finds no event
            // interface, recognises this value together with -1, sets the result to 1 and answers
            // that the job is closed.
            PostGraphNotify(MSG_GRAPH_RENDER_USERABORT, -1);
        }
        return hr;
    }
    HRESULT hr = S_OK;
    if (m_bStarted) {
        g_log.PrintA(1, kCat, "CDShowMediaEditor::Stop()\n");
        hr = StopAllGraphs();
    }
    if (rewind) {
        if (!m_pJob)
            return VFW_E_WRONG_STATE;
        // Stopping cleared m_bStarted, so this Pause seeks to 0 and brings the first picture back.
        // Of several failures the earliest is returned: that of the stop, then the pause, then the
        // seek.
        HRESULT pause = Pause();
        HRESULT seek = SUCCEEDED(pause) ? SeekTo(0) : S_OK;
        if (FAILED(hr))
            return hr;
        return FAILED(pause) ? pause : seek;
    }
    return hr;
}

// Stops the render graph and the clips and puts the editor back to "not started", so that the next
// Pause or Run begins at 0. A failing stop is logged and the remaining clips are still stopped.
HRESULT CDShowMediaEditor::StopAllGraphs()
{
    constexpr const char* function = "bnx::CDShowMediaEditor::StopAllGraphs";
    if (!m_bStarted) {
        // Between the passes the graph stands still while the writers run their own internal
        // pass: stopping the job stops that pass.
        if (m_iWorkingMode != EDITOR_MODE_CONVERT || !m_pJob || m_pJob->m_iPassMode != 0 || m_pJob->m_iCurPass < 1 ||
            m_DSWriters.empty())
            return VFW_E_WRONG_STATE;
        // All writers are asked to abort even if one fails; the first failure is the one returned.
        HRESULT first = S_OK;
        for (IDSWriter* writer : m_DSWriters) {
            const HRESULT hr = writer->AbortInternalPass();
            if (FAILED(hr) && SUCCEEDED(first)) {
                LOG_ERROR_AT(kCat, function, "m_DSWriters[i]->AbortInternalPass()", hr, kSource);
                first = hr;
            }
        }
        return first;
    }
    HRESULT hr = S_OK;
    if (auto control = Query<IMediaControl>(m_pRenderGraph)) {
        hr = control->Stop();
        if (FAILED(hr))
            LOG_ERROR_AT(kCat, function, "pMC->Stop()", hr, kSource);
    }
    for (auto& clip : m_Clips) {
        hr = clip->StopGraph();
        if (FAILED(hr))
            LOG_ERROR_AT(kCat, function, "it->StopGraph()", hr, kSource);
        // A clip must not go on believing that it is inside a segment; the next SetPosition
        // chooses one.
        clip->ClearCurrentSegment();
    }
    m_bStarted = false;
    m_itCurrent = m_Clips.end();
    m_llPosition = 0;
    g_log.PrintA(1, kCat, "CDShowMediaEditor::StopAllGraphs(void) done\n");
    return hr;
}

// Positions the clip that holds the given job time and rewinds the ones after it. With clips of 10
// s and 5 s, 12 s skips the first, as it ends at 10 s, and sets the second to 12 - 10 = 2 s. The
// offsets must be up to date.
HRESULT CDShowMediaEditor::SeekSourceGraphs(int64_t time)
{
    constexpr const char* function = "bnx::CDShowMediaEditor::SeekSourceGraphs";
    // The end is exclusive, so a job of total length 0 refuses even time 0 and cannot be started.
    if (time < 0 || time >= m_llTotalDuration)
        return E_INVALIDARG;
    m_itCurrent = m_Clips.begin();
    bool found = false;
    for (auto it = m_Clips.begin(); it != m_Clips.end(); ++it) {
        CClipEntry& clip = **it;
        const int64_t start = clip.m_llOffset;
        const int64_t end = start + clip.GetDuration();
        if (end <= time)
            continue;
        HRESULT hr;
        if (!found && start <= time) {
            hr = clip.SetPosition(time - start);
            if (FAILED(hr)) {
                LOG_ERROR_AT(kCat, function, "it->SetPosition(tOffset)", hr, kSource);
                return hr;
            }
            m_itCurrent = it;
            found = true;
        } else {
            // Later clips are set to their start, so that each begins with its first picture when
            // its turn comes.
            hr = clip.SetPosition(0);
            if (FAILED(hr)) {
                LOG_ERROR_AT(kCat, function, "it->SetPosition(0)", hr, kSource);
                return hr;
            }
        }
    }
    m_llPosition = time;
    return S_OK;
}

// Moves the play position; a conversion or scan cannot be sought by the caller. A job not yet
// started is paused first, so the graphs exist in a state that can be positioned.
HRESULT CDShowMediaEditor::SeekTo(int64_t time)
{
    g_log.PrintA(1, kCat, "CDShowMediaEditor::SeekTo(%12" PRId64 ")\n", time);
    if (!m_pJob || m_iWorkingMode != EDITOR_MODE_PLAY)
        return VFW_E_WRONG_STATE;
    if (!m_bStarted) {
        HRESULT hr = Pause();
        if (FAILED(hr))
            return hr;
    }
    // A time outside the job changes nothing, not even the end-of-stream records.
    if (time < 0 || time >= m_llTotalDuration)
        return E_INVALIDARG;
    // After a seek the streams will deliver their end again; a flag left set would make
    // SetPinEOSRcvd discard that end as a repetition.
    for (int i = 0; i < m_iStreamCount; ++i)
        m_BridgeStreams[i].eosReceived = false;
    return SeekSourceGraphs(time);
}

namespace {

// The current position of a graph or a filter through its IMediaSeeking.
HRESULT SeekingPosition(IUnknown* object, int64_t* time)
{
    auto seeking = Query<IMediaSeeking>(object);
    if (!seeking)
        return E_UNEXPECTED;
    // A local value takes the answer, so the caller's time stays as it was when the query fails.
    LONGLONG current = 0;
    const HRESULT hr = seeking->GetCurrentPosition(&current);
    if (SUCCEEDED(hr))
        *time = current;
    return hr;
}

// Output formats whose writers are fed at the pace of the clip's own filters: the clip's last
// delivered time is the job's position there.
bool PositionFromClip(int32_t formatId)
{
    // The first test is a range and depends on the numbering: every format id from FORMAT_ID_MPEG1
    // to FORMAT_ID_DVD_PAL, both included, falls into it.
    return (formatId >= FORMAT_ID_MPEG1 && formatId <= FORMAT_ID_DVD_PAL) || formatId == FORMAT_ID_SDVIDEO ||
           formatId == FORMAT_ID_OGM || formatId == FORMAT_ID_PLAYYAN_ASF || formatId == FORMAT_ID_OGG_AUDIO;
}

} // namespace

// Where the position comes from depends on the mode: the clip in a scan, the graph when playing,
// and in a conversion whichever of clip, encoder or graph fits the first writer's format. Before
// the start, and when a scan or play has no clip left, the answer is 0 with S_OK.
HRESULT CDShowMediaEditor::GetCurrentPos(int64_t* time)
{
    if (!time)
        return E_POINTER;
    *time = 0;
    if (!m_bStarted)
        return S_OK;
    const bool haveClip = m_itCurrent != m_Clips.end();
    switch (m_iWorkingMode) {
    case EDITOR_MODE_SCAN_AUDIO:
        if (haveClip)
            *time = (*m_itCurrent)->GetCurrentPos();
        return S_OK;
    case EDITOR_MODE_CONVERT: {
        if (m_Writers.empty() || !m_Writers.front())
            return E_UNEXPECTED;
        const CAVWriter* writer = m_Writers.front();
        // Writers of another engine are not matched by format; the graph's own position serves for
        // them.
        if (writer->GetEngineID() != ENGINE_ID_DSHOW)
            return SeekingPosition(m_pRenderGraph, time);
        const int32_t formatId = writer->m_pFormat ? writer->m_pFormat->GetFormatID() : 0;
        if (PositionFromClip(formatId)) {
            if (haveClip)
                *time = (*m_itCurrent)->GetCurrentPos();
            return S_OK;
        }
        // The MP3 encoder writes its own file behind a null renderer: only it knows how far
        // the file is.
        if (formatId == FORMAT_ID_MP3)
            return SeekingPosition(m_DSWriters.empty() || !m_DSWriters.front() ? nullptr : m_DSWriters.front()->GetMuxDemux(),
                                   time);
        return SeekingPosition(m_pRenderGraph, time);
    }
    default:
        if (!haveClip)
            return S_OK;
        return SeekingPosition(m_pRenderGraph, time);
    }
}

HRESULT CDShowMediaEditor::GetDuration(int64_t* duration) const
{
    if (duration)
        *duration = m_llTotalDuration;
    return S_OK;
}

// Reports how much of a source has been loaded, from the first filter in the graph that can tell.
// When none can, both values stay 0 with S_OK, which means that there is no loading to show.
HRESULT CDShowMediaEditor::GetCurrentDownloadPos(int64_t* total, int64_t* current)
{
    constexpr const char* function = "bnx::CDShowMediaEditor::GetCurrentDownloadPos";
    if (!total || !current)
        return E_POINTER;
    *total = 0;
    *current = 0;
    if (!m_pRenderGraph)
        return VFW_E_WRONG_STATE;
    ComPtr<IEnumFilters> filters;
    HRESULT hr = m_pRenderGraph->EnumFilters(&filters);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kCat, function, "m_pRenderGraph->EnumFilters(&pEnum)", hr, kSource);
        return hr;
    }
    ComPtr<IBaseFilter> filter;
    while (filters->Next(1, &filter, nullptr) == S_OK) {
        if (auto progress = Query<IAMOpenProgress>(filter.Get())) {
            LONGLONG t = 0, c = 0;
            hr = progress->QueryProgress(&t, &c);
            if (FAILED(hr)) {
                LOG_ERROR_AT(kCat, function, "pProgress->QueryProgress(&llTotal, &llCurrent)", hr, kSource);
                return hr;
            }
            *total = t;
            *current = c;
            return hr;
        }
        // This reader gives a percentage and the amount loaded but no total amount, so the total
        // is worked out from the two. Its third value is a duration and is not used.
        if (auto reader = Query<IWMReaderAdvanced2>(filter.Get())) {
            uint32_t percent = 0;
            int64_t c = 0, t = 0;
            hr = reader->GetDownloadProgress(&percent, &c, &t);
            if (FAILED(hr)) {
                LOG_ERROR_AT(kCat, function, "pReader->GetDownloadProgress(&dwPercent, &qwCurrent, &cnsDuration)", hr,
                             kSource);
                return hr;
            }
            *current = c;
            *total = DownloadTotalFromPercent(c, percent);
            return hr;
        }
    }
    return S_OK;
}

namespace {

// The numbers are those that arrive with EC_DVD_DOMAIN_CHANGE. EventNotified depends on 4, the
// title domain, which is the one where a standing time counts as a stall.
const char* DvdDomainName(LONG_PTR domain)
{
    switch (domain) {
    case 1:
        return "FirstPlay";
    case 2:
        return "VideoManagerMenu";
    case 3:
        return "VideoTitleSetMenu";
    case 4:
        return "Title";
    case 5:
        return "Stop";
    default:
        return "Unknown";
    }
}

const char* DvdWarningName(LONG_PTR warning)
{
    switch (warning) {
    case 1:
        return "InvalidDVD1_0Disc";
    case 2:
        return "FormatNotSupported";
    case 3:
        return "IllegalNavCommand";
    case 4:
        return "Open";
    case 5:
        return "Seek";
    case 6:
        return "Read";
    default:
        return "Unknown";
    }
}

// Based on the steady clock, so setting the system time during a play does not fake or hide a
// stall.
uint64_t MonotonicMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

} // namespace

// Handles one notification of the application window. wParam may be one of the editor's own
// message values; otherwise lParam tells whose event queue to empty, -1 for the render graph or a
// clip's index. The return value tells the caller whether to go on, or that the job has finished,
// paused, failed or been closed.
int CDShowMediaEditor::EventNotified(uintptr_t wParam, intptr_t lParam)
{
    constexpr const char* function = "bnx::CDShowMediaEditor::EventNotified";
    if (wParam == MSG_GRAPH_WRITER_INTERNAL_GRAPH_COMPLETED) {
        g_log.PrintA(1, kCat, "Workaround MSG_GRAPH_WRITER_INTERNAL_GRAPH_COMPLETED received from internal graph!\n");
        if (!m_pJob) {
            g_log.PrintA(1, kCat, "message ignored as the job has been closed!\n");
            return EDITOR_EVENT_IGNORED;
        }
        // A writer's internal graph reports by number: 1 complete, 2 aborted by the user, 3
        // failed. Each is treated like the corresponding event of a normal graph.
        switch (lParam) {
        case 1:
            g_log.PrintA(1, kCat, "%s GraphEvent: 0x%02X EC_COMPLETE.\n", "Internal", static_cast<unsigned>(EC_COMPLETE));
            return PassCompleted();
        case 2:
            g_log.PrintA(1, kCat, "%s GraphEvent: 0x%02X EC_USERABORT.\n", "Internal", static_cast<unsigned>(EC_USERABORT));
            Close();
            m_iResult = 1;
            return EDITOR_EVENT_CLOSED;
        case 3:
            g_log.PrintA(1, kCat, "%s GraphEvent: 0x%02X EC_ERRORABORT.\n", "Internal", static_cast<unsigned>(EC_ERRORABORT));
            m_iErrorCode = 1;
            return JobFailed();
        default:
            return EDITOR_EVENT_CONTINUE;
        }
    }
    const char* origin = lParam == -1 ? "Render" : "Source";
    IGraphBuilder* graph = nullptr;
    // Messages are posted and can arrive after the job was closed, or with an index that is no
    // longer in the list. The graph then stays null and the message is answered below without
    // touching a clip.
    if (m_pJob) {
        if (lParam == -1) {
            graph = m_pRenderGraph;
        } else if (lParam >= 0 && static_cast<size_t>(lParam) < m_Clips.size()) {
            auto it = m_Clips.begin();
            std::advance(it, lParam);
            graph = (*it)->GetGraph();
        }
    }
    auto events = Query<IMediaEventEx>(graph);
    if (!events) {
        // This is the message that Stop posts after it has closed a conversion itself. The graph
        // is gone by then, so the value of wParam alone carries the meaning.
        if (lParam == -1 && wParam == MSG_GRAPH_RENDER_USERABORT) {
            g_log.PrintA(1, kCat, "Workaround EC_USERABORT received from render graph!\n");
            m_iResult = 1;
            return EDITOR_EVENT_CLOSED;
        }
        g_log.PrintA(1, kCat, "%s GraphEvent: ignored as event object has been destroyed!\n", origin);
        return EDITOR_EVENT_IGNORED;
    }
    // One window message can stand for several queued events, so the queue is read until it is
    // empty. The timeout of 0 makes GetEvent fail at once when nothing is left, and that is the
    // normal way out.
    for (;;) {
        LONG code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        if (FAILED(events->GetEvent(&code, &p1, &p2, 0)))
            return EDITOR_EVENT_CONTINUE;
        // Codes from 0x8000 up are an application's own and carry no parameters for the graph to
        // free. After freeing, p1 and p2 are used below as plain numbers, not as pointers.
        if (code < 0x8000)
            events->FreeEventParams(code, p1, p2);
        const unsigned hex = static_cast<unsigned>(code);
        switch (code) {
        case EC_COMPLETE:
            g_log.PrintA(1, kCat, "%s GraphEvent: 0x%02X EC_COMPLETE.\n", origin, hex);
            // In a conversion or scan the end of the graph is the end of a pass. When playing, it
            // may be just the end of a segment, and the loop goes on with the next one.
            if (m_iWorkingMode != EDITOR_MODE_PLAY)
                return PassCompleted();
            if (m_itCurrent != m_Clips.end() && !(*m_itCurrent)->IsLastSegment()) {
                // The segment's stop was reached: the clip goes on with its next segment.
                (*m_itCurrent)->Proceed2NextSegment();
                continue;
            }
            m_iResult = 0;
            return EDITOR_EVENT_FINISHED;
        case EC_USERABORT:
            g_log.PrintA(1, kCat, "%s GraphEvent: 0x%02X EC_USERABORT.\n", origin, hex);
            // The event interface holds a reference to the graph, so it is released before Close
            // takes the graph apart. The same is done before the other calls in this loop that
            // close the job directly.
            events = nullptr;
            Close();
            m_iResult = 1;
            return EDITOR_EVENT_CLOSED;
        case EC_ERRORABORT:
            g_log.PrintA(1, kCat, "%s GraphEvent: 0x%02X EC_ERRORABORT.\n", origin, hex);
            m_hrLastError = static_cast<HRESULT>(p1);
            if (m_hrLastError < 0)
                LOG_ERROR_AT(kCat, function, "EC_ERRORABORT", m_hrLastError, kSource);
            // 0x80070070 is the HRESULT of the system's "disk full" error and gets the error code
            // 2, so that the user can be told the reason. Other aborts give 1.
            m_iErrorCode = static_cast<uint32_t>(p1) == 0x80070070u ? 2 : 1;
            if (m_iWorkingMode == EDITOR_MODE_CONVERT) {
                events = nullptr;
                return ErrorAbortInConversion();
            }
            g_log.PrintA(1, kCat, "Player error abort\n");
            return JobFailed();
        case EC_STREAM_ERROR_STILLPLAYING:
            g_log.PrintA(1, kCat, "%s GraphEvent: 0x%02X EC_STREAM_ERROR_STILLPLAYING.\n", origin, hex);
            m_hrLastError = static_cast<HRESULT>(p1);
            if (m_hrLastError < 0)
                LOG_ERROR_AT(kCat, function, "EC_STREAM_ERROR_STILLPLAYING", m_hrLastError, kSource);
            continue;
        case EC_VIDEO_SIZE_CHANGED:
            // Width and height share one parameter, width in the low 16 bits: 0x024002D0 reads as
            // 0x2D0 by 0x240, which is 720 x 576.
            g_log.PrintA(1, kCat, "%s GraphEvent: 0x%02X EC_VIDEO_SIZE_CHANGED. Video size set: %d x %d\n", origin, hex,
                         static_cast<int>(p1 & 0xFFFF), static_cast<int>((p1 >> 16) & 0xFFFF));
            continue;
        case EC_QUALITY_CHANGE:
            g_log.PrintA(1, kCat, "%s GraphEvent: 0x%02X WARNING: Quality changed: samples dropped. \n", origin, hex);
            continue;
        case EC_CLOCK_CHANGED:
            g_log.PrintA(1, kCat, "%s GraphEvent: 0x%02X EC_CLOCK_CHANGED.\n", origin, hex);
            continue;
        case EC_PAUSED:
            g_log.PrintA(1, kCat, "%s GraphEvent: 0x%02X EC_PAUSED.\n", origin, hex);
            return EDITOR_EVENT_PAUSED;
        case EC_GRAPH_CHANGED:
            g_log.PrintA(1, kCat, "%s GraphEvent: 0x%02X EC_GRAPH_CHANGED.\n", origin, hex);
            continue;
        case EC_VMR_RENDERDEVICE_SET:
            g_log.PrintA(1, kCat, "%s GraphEvent: 0x%02X Renderdevice set: %s\n", origin, hex,
                         p1 == 1 ? "VMR_RENDER_DEVICE_OVERLAY" : p1 == 2 ? "VMR_RENDER_DEVICE_VIDMEM"
                                                              : p1 == 4 ? "VMR_RENDER_DEVICE_SYSMEM"
                                                                        : "Unknown");
            continue;
        case EC_PREPROCESS_COMPLETE:
            g_log.PrintA(1, kCat, "%s GraphEvent: 0x%02X EC_PREPROCESS_COMPLETE.\n", origin, hex);
            return PassCompleted();
        case EC_DVD_DOMAIN_CHANGE:
            m_iDVDDomain = static_cast<int>(p1);
            g_log.PrintA(1, kCat, "%s GraphEvent: 0x%02X EC_DVD_DOMAIN_CHANGE: %s\n", origin, hex, DvdDomainName(p1));
            // Outside a title, as in a menu, the time may stand still for good reason, so a
            // measurement under way is dropped.
            if (m_itCurrent != m_Clips.end() && m_iDVDDomain != 4)
                m_bStallTiming = false;
            continue;
        case EC_DVD_CURRENT_TIME: {
            // The time is packed as decimal digits of four bits each: hours, minutes, seconds and
            // frames. The top two bits of the last byte give the rate, 1 meaning 25 and other
            // values shown as 30. 0x01234552 reads as 01:23:45, frame 12, at 25 per second.
            const auto b = static_cast<uint32_t>(p1);
            g_log.PrintA(1, kCat, "%s GraphEvent: 0x%02X EC_DVD_CURRENT_TIME: %d%d:%d%d:%d%d.%d%d (fps: %d) %d\n", origin,
                         hex, (b >> 28) & 0xF, (b >> 24) & 0xF, (b >> 20) & 0xF, (b >> 16) & 0xF, (b >> 12) & 0xF,
                         (b >> 8) & 0xF, (b >> 4) & 0x3, b & 0xF, ((b >> 6) & 0x3) == 1 ? 25 : 30,
                         static_cast<int>(p2));
            // Only a clip's own graph inside a title is watched. Once the time has stood still
            // long enough, the clip stops processing and the end of all streams is declared, since
            // the disc will not announce it.
            if (lParam != -1 && m_iDVDDomain == 4 && p2 != 2 && m_itCurrent != m_Clips.end() && StallDetected(p1)) {
                (*m_itCurrent)->StopProcessing(true);
                const int answer = ForcedEndOfStream();
                if (answer != EDITOR_EVENT_CONTINUE)
                    return answer;
            }
            continue;
        }
        case EC_DVD_ERROR:
            g_log.PrintA(1, kCat, "%s GraphEvent: 0x%02X EC_DVD_ERROR: %d\n", origin, hex, static_cast<int>(p1));
            // Disc errors are shifted by 2 to keep them apart from the codes 1 and 2 used for
            // aborts: disc error 1 becomes 3.
            m_iErrorCode = static_cast<int>(p1) + 2;
            SilenceGenericMuxer();
            return JobFailed();
        case EC_DVD_WARNING: {
            g_log.PrintA(1, kCat, "%s GraphEvent: 0x%02X EC_DVD_WARNING: %s\n", origin, hex, DvdWarningName(p1));
            // For these three warnings, p2 carries a system error number that can be put into
            // words.
            const bool readFailure = p1 == 4 || p1 == 5 || p1 == 6;
            if (readFailure)
                g_log.PrintA(1, kCat, "EC_DVD_WARNING error: %s\n", std::strerror(static_cast<int>(p2)));
            if (m_iWorkingMode == EDITOR_MODE_CONVERT)
                SilenceGenericMuxer();
            // A warning ends the pass of a conversion or scan and not the whole job, so what was
            // read up to then is kept.
            if (m_iWorkingMode != EDITOR_MODE_PLAY)
                return PassCompleted();
            // A disc that cannot be opened, sought or read ends the play as failed: telling the
            // user it finished would report a failure as success.
            if (readFailure) {
                m_iErrorCode = static_cast<int>(p1) + 2;
                return JobFailed();
            }
            m_iResult = 0;
            return EDITOR_EVENT_FINISHED;
        }
        case EC_DVD_PLAYBACK_STOPPED:
            g_log.PrintA(1, kCat, "%s GraphEvent: 0x%02X EC_DVD_PLAYBACK_STOPPED\n", origin, hex);
            // When all streams have already ended, m_itCurrent is end() and the stop is just the
            // consequence of that, so it is not counted a second time.
            if (m_itCurrent != m_Clips.end()) {
                const int answer = ForcedEndOfStream();
                if (answer != EDITOR_EVENT_CONTINUE)
                    return answer;
            } else {
                g_log.PrintA(1, kCat, "EC_DVD_PLAYBACK_STOPPED Ignored\n");
            }
            continue;
        case EC_WMT_INDEX_EVENT:
            g_log.PrintA(1, kCat, "%s GraphEvent: 0x%02X EC_WMT_INDEX_EVENT %d\n", origin, hex, static_cast<int>(p1));
            if (p1 == 13) {
                events = nullptr;
                Close();
                m_iResult = 1;
                return EDITOR_EVENT_CLOSED;
            }
            continue;
        case EC_WMT_EVENT:
            g_log.PrintA(1, kCat, "%s GraphEvent: 0x%02X %d %s\n", origin, hex, static_cast<int>(p1),
                         p1 == 0 ? "WMT_ERROR" : "WMT status");
            if (p1 == 0) {
                m_iErrorCode = 1;
                return JobFailed();
            }
            continue;
        case 0x8001:
            g_log.PrintA(1, kCat, "%s GraphEvent: 0x%02X EC_USER_POSITION_REACHED\n", origin, hex);
            continue;
        default:
            g_log.PrintA(1, kCat, "%s GraphEvent: 0x%02X %s\n", origin, hex,
                         code < 0x100 ? "" : code <= 0x250 ? "DVD" : "WMT");
            continue;
        }
    }
}

// Called with each time report of the disc. A new time restarts the measurement; the same time
// again adds up. With a limit of 10, reports of one time at 0 ms and at 10000 ms give true at the
// second, since the limit itself counts. A limit of 0 or less makes the first repetition a stall.
bool CDShowMediaEditor::StallDetected(intptr_t time)
{
    const uint64_t now = m_nowMs ? m_nowMs() : MonotonicMs();
    if (!m_bStallTiming || time != m_llStallTime) {
        m_bStallTiming = true;
        m_llStallTime = time;
        m_llStallTickMs = now;
        return false;
    }
    // The values are unsigned, so a clock that stepped back would otherwise give an enormous
    // duration and an instant end of stream.
    const uint64_t lasted = now >= m_llStallTickMs ? now - m_llStallTickMs : 0;
    g_log.PrintA(1, kCat, "WARNING: DVD playback has been stalled for %d seconds!\n", static_cast<int>(lasted / 1000));
    const uint64_t limit = static_cast<uint64_t>(std::max(gDShowEditorParams.m_iTimeDetectingEndOfDVDPlayback, 0)) * 1000;
    if (lasted < limit)
        return false;
    g_log.PrintA(0, kCat, "EXCEPTION: EOS assumed on DVD playback due to long stalling (%d seconds)!\n",
                 static_cast<int>(lasted / 1000));
    // The measurement is closed, so the next report starts a new one instead of raising the alarm
    // again at once.
    m_bStallTiming = false;
    return true;
}

// Acts as if each stream had delivered its end, for a disc that stopped or stalled without doing
// so. It first sleeps on the calling thread, up to a second, to let samples still on their way
// reach the end of the graph.
int CDShowMediaEditor::ForcedEndOfStream()
{
    const int delay = GetStopDelay();
    if (delay > 0) {
        g_log.PrintA(1, kCat, "To sleep %d milliseconds ... \n", delay);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    for (int i = 0; i < m_iStreamCount; ++i) {
        SetPinEOSRcvd(i);
        // When the last stream ends in the last segment, SetPinEOSRcvd has set m_itCurrent to
        // end(). For an AVI conversion by a DirectShow writer the pass is then completed here; in
        // other cases the caller goes on reading events.
        if (++m_iEOSCount >= m_iStreamCount) {
            m_iEOSCount = 0;
            const CAVWriter* first = m_Writers.empty() ? nullptr : m_Writers.front();
            if (m_itCurrent == m_Clips.end() && m_iWorkingMode == EDITOR_MODE_CONVERT && first &&
                first->GetEngineID() == ENGINE_ID_DSHOW && first->m_pFormat &&
                first->m_pFormat->GetFormatID() == FORMAT_ID_AVI)
                return PassCompleted();
        }
    }
    return EDITOR_EVENT_CONTINUE;
}

// Estimates how long the samples between the clip's filters and the end of the graph still need. A
// clip at 12.0 s and a job at 11.8 s differ by 2000000, which is 200 ms, so the wait is 250 ms in
// play and 700 ms otherwise. The result lies between 0 and 1000; a gap of 10 s or more, or an
// unknown position, gives 1000.
int CDShowMediaEditor::GetStopDelay()
{
    int64_t position = 0;
    if (FAILED(GetCurrentPos(&position)) || m_itCurrent == m_Clips.end())
        return 1000;
    const int64_t d = (*m_itCurrent)->GetCurrentPos() - position;
    if (d >= 100000000)
        return 1000;
    const int64_t ms = d / 10000 + (m_iWorkingMode == EDITOR_MODE_PLAY ? 50 : 500);
    return static_cast<int>(std::clamp<int64_t>(ms, 0, 1000));
}

// Notes the end of one stream and, once all have ended, moves on to the next segment or declares
// the clip over. With video and audio recorded, the first end leaves one pending and the second
// triggers the move.
void CDShowMediaEditor::SetPinEOSRcvd(int streamIndex)
{
    if (streamIndex < 0 || streamIndex >= m_iStreamCount) {
        g_log.PrintA(1, kCat, "EXCEPTION: EOS of stream %d received, which the job does not have.\n", streamIndex);
        return;
    }
    static constexpr char kLetters[] = "?VADS3";
    BridgeStream& stream = m_BridgeStreams[streamIndex];
    const int t = stream.type;
    // Shifted by one so that type -1 falls on the question mark: type 1 reads position 2, the
    // letter A. Types outside the table also give the question mark instead of reading past it.
    const char letter = kLetters[(t >= -1 && t <= 4) ? t + 1 : 0];
    // A repeated end is dropped; counting it could start the next segment while another stream is
    // still running.
    if (stream.eosReceived) {
        g_log.PrintA(1, kCat, "EXCEPTION: EOS %c received again, discarded.\n", letter);
        return;
    }
    stream.eosReceived = true;
    int pending = 0;
    for (int i = 0; i < m_iStreamCount; ++i)
        pending += !m_BridgeStreams[i].eosReceived;
    const bool all = pending == 0;
    // All flags are cleared together, which makes the records ready to collect the ends of the
    // next segment.
    if (all) {
        for (int i = 0; i < m_iStreamCount; ++i)
            m_BridgeStreams[i].eosReceived = false;
        g_log.PrintA(1, kCat, "EOS %c received ... all pins reached EOS\n", letter);
    } else {
        g_log.PrintA(1, kCat, "EOS %c ... %d pins to go\n", letter, pending);
    }
    if (m_itCurrent != m_Clips.end() && !(*m_itCurrent)->IsLastSegment()) {
        if (all)
            (*m_itCurrent)->Proceed2NextSegment();
        return;
    }
    if (m_itCurrent == m_Clips.end())
        return;
    g_log.PrintA(1, kCat, "No more segments, EOS of this stream allowed to be propagated to downstream\n");
    // Read while the clip is still the current one; the last lines of this method can set
    // m_itCurrent to end().
    if (m_iWorkingMode == EDITOR_MODE_SCAN_AUDIO)
        ReadAudioScanResult();
    if (m_iWorkingMode == EDITOR_MODE_CONVERT && stream.type == STREAM_TYPE_VIDEO && stream.writerPin)
        StopWriterVideoInput(stream.writerPin);
    // From here on no clip is in play. GetStopDelay, ForcedEndOfStream and Run all test for this
    // state.
    if (all)
        m_itCurrent = m_Clips.end();
}

// Acts for two output formats and returns at once for the others. The filter is paused before its
// pin is flushed, and a failed pause is logged without skipping the flush.
void CDShowMediaEditor::StopWriterVideoInput(IPin* writerPin)
{
    constexpr const char* function = "bnx::CDShowMediaEditor::SetPinEOSRcvd";
    const CAVWriter* writer = m_Writers.empty() ? nullptr : m_Writers.front();
    const int32_t formatId = writer && writer->m_pFormat ? writer->m_pFormat->GetFormatID() : 0;
    if (formatId != FORMAT_ID_SDVIDEO && formatId != FORMAT_ID_PLAYYAN_ASF)
        return;
    // The handheld formats' video ends where the clip's last picture left: the writer's video
    // input is held and emptied, so nothing still queued in it reaches the file after that.
    PIN_INFO info{};
    HRESULT hr = writerPin->QueryPinInfo(&info);
    ComPtr<IBaseFilter> filter;
    // QueryPinInfo hands out a counted filter reference. Attach takes it over without counting
    // again, so it is released when this method ends.
    filter.Attach(info.pFilter);
    if (SUCCEEDED(hr) && filter)
        hr = filter->Pause();
    if (FAILED(hr))
        LOG_ERROR_AT(kCat, function, "pFilter->Pause()", hr, kSource);
    // EndFlush may follow only a BeginFlush that succeeded; a pin left between the two would go on
    // refusing samples.
    hr = writerPin->BeginFlush();
    if (SUCCEEDED(hr))
        hr = writerPin->EndFlush();
    if (FAILED(hr))
        LOG_ERROR_AT(kCat, function, "pPin->BeginFlush() / EndFlush()", hr, kSource);
}

// These messages are delivered later than they were sent, so one may come from a graph that has
// since been replaced. The graph number tells them apart: 0 means the end was counted, 1 that the
// message was stale and ignored.
int CDShowMediaEditor::OnEndOfSegment(uintptr_t graphId, intptr_t streamIndex)
{
    if (static_cast<intptr_t>(graphId) == m_iGraphId) {
        SetPinEOSRcvd(static_cast<int>(streamIndex));
        return 0;
    }
    g_log.PrintA(1, kCat, "INFO: EndOfSegment message origined from GRAPH #%d received ignored (This Graph #%d).\n",
                 static_cast<int>(graphId), m_iGraphId);
    return 1;
}

// Posting returns at once, and the message is handled when the window's thread gets to it. The
// caller therefore finishes its own work before EventNotified sees the message.
int CDShowMediaEditor::PostGraphNotify(uintptr_t wParam, intptr_t lParam)
{
    platform::win::PostMessage(m_hwndApp, m_msgRenderGraph, wParam, lParam);
    return 0;
}

// Steps relative to the present position or jumps to an end of the job: 0 is one frame back, 1 one
// frame forward, 3 close to the end, and any other value goes to the beginning. *time receives the
// target, also when the seek itself then fails.
HRESULT CDShowMediaEditor::SeekTo(int step, int64_t* time)
{
    if (!time)
        return E_POINTER;
    if (!m_pJob)
        return VFW_E_WRONG_STATE;
    // A frame step needs a rate; without one (or without video) the step is half a second.
    int64_t frame = 5000000;
    bool frameKnown = false;
    if (m_bHasVideo) {
        CSrcFile* file = nullptr;
        const CSrcStream* video = m_pInput ? m_pInput->FindStream(STREAM_TYPE_VIDEO, file) : nullptr;
        const CBasicVideoInfo* info = video ? video->GetVideoInfo() : nullptr;
        if (info && info->m_iRate > 0 && info->m_iScale > 0) {
            frame = FrameDurationOf(info->m_iRate, info->m_iScale);
            frameKnown = true;
        }
    }
    int64_t target = 0;
    switch (step) {
    case 0: {
        int64_t position = 0;
        HRESULT hr = GetCurrentPos(&position);
        if (FAILED(hr))
            return hr;
        target = position - frame;
        // Already at the start, or less than a frame away from it: no seek is made, and S_FALSE
        // tells the caller so.
        if (position == 0 || target <= 0) {
            *time = 0;
            return S_FALSE;
        }
        break;
    }
    case 1: {
        int64_t position = 0;
        HRESULT hr = GetCurrentPos(&position);
        if (FAILED(hr))
            return hr;
        target = position + frame;
        // The target would lie at or behind the end, where SeekTo refuses to go. It is reported
        // with S_FALSE and the picture stays.
        if (target >= m_llTotalDuration) {
            *time = target;
            return S_FALSE;
        }
        break;
    }
    case SEEK_TO_BEGINNING:
        target = 0;
        break;
    case 3:
        // Stops short of the end so that a picture is still left to show: 10 s at 25 frames per
        // second gives 100000000 - 800000 + 1 = 99200001. Without a known rate it is half a second
        // before the end. The maximum with 0 covers jobs shorter than two frames.
        if (frameKnown)
            target = m_llTotalDuration - 2 * frame + 1;
        else
            target = m_llTotalDuration >= 5000000 ? m_llTotalDuration - 5000000 : 0;
        target = std::max<int64_t>(target, 0);
        break;
    default:
        target = 0;
        break;
    }
    *time = target;
    return SeekTo(target);
}

// Runs the current clip without what Run adds: no first positioning, no pass announcement to the
// writers and no restart after the end.
HRESULT CDShowMediaEditor::RunRenderer()
{
    if (m_itCurrent == m_Clips.end())
        return VFW_E_WRONG_STATE;
    return (*m_itCurrent)->RunGraph();
}

// Takes a linear scale from -10000 (silent) to 0 (full) and clamps what lies outside. The value is
// kept even while muted, so it takes effect when the sound comes back.
HRESULT CDShowMediaEditor::SetVolume(long volume)
{
    if (!m_pJob || !m_bHasAudio)
        return VFW_E_WRONG_STATE;
    m_lVolume = std::clamp(volume, -10000L, 0L);
    return RealSetVolume(m_bMuted ? -10000 : m_lVolume);
}

HRESULT CDShowMediaEditor::SetMute(bool mute)
{
    if (!m_pJob || !m_bHasAudio)
        return VFW_E_WRONG_STATE;
    // Muting leaves m_lVolume alone, so switching it off restores the last volume without the
    // caller having to remember it.
    m_bMuted = mute;
    return RealSetVolume(mute ? -10000 : m_lVolume);
}

// Sets the volume on the graph and, when that fails, turns to the sound card's mixer. The result
// stays that of the graph, even if the mixer then succeeded. A graph without an audio interface
// has nothing to set and counts as success.
HRESULT CDShowMediaEditor::RealSetVolume(long volume)
{
    constexpr const char* function = "bnx::CDShowMediaEditor::RealSetVolume";
    auto audio = Query<IBasicAudio>(m_pRenderGraph);
    if (!audio)
        return S_OK;
    const long db = VolumeToDecibels(volume);
    HRESULT hr = audio->put_Volume(db);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kCat, function, "pAudio->put_Volume(lVolumeInDB)", hr, kSource);
        CAudioMixer mixer;
        // Maps -10000..0 to the mixer's 0..65535: -5000 gives 5000 * 65535 / 10000 = 32767, cut
        // down from 32767.5.
        const uint32_t result = mixer.SetSpeakersVolume(static_cast<uint32_t>((volume + 10000) * 65535LL / 10000));
        if (result != CAudioMixer::MMSYSERR_NOERROR)
            g_log.PrintA(1, kCat, "Speakers volume not set: %s (mixer answered %u)\n", CAudioMixer::ResultText(result),
                         result);
    }
    return hr;
}

// Turns the linear scale into the hundredths of a decibel that IBasicAudio expects: 0 stays 0,
// -5000 gives 1000 * log10(0.5) = -301, and -9000 gives -1000. The lowest value is answered
// directly, because the logarithm of 0 has no finite value.
long VolumeToDecibels(long volume)
{
    if (volume <= -10000)
        return -10000;
    const long v = std::max(volume, -9999L);
    return static_cast<long>(1000.0 * std::log10((v + 10000) / 10000.0));
}

CAudioMixer::CAudioMixer() : CAudioMixer(platform::dshow::MakeAlsaMixer()) {}

// Takes ownership of any mixer device, so the class also works on one other than the ALSA mixer of
// the default constructor. A null device is allowed and is answered as "no driver".
CAudioMixer::CAudioMixer(std::unique_ptr<platform::dshow::SystemMixer> device) : m_pDevice(std::move(device)) {}

CAudioMixer::~CAudioMixer() = default;

// Opens the device and looks for its volume control on first use, then keeps both for later calls.
// As long as no control has been found, each call tries again from the opening.
uint32_t CAudioMixer::SetSpeakersVolume(uint32_t value)
{
    if (!m_pDevice)
        return MMSYSERR_NODRIVER;
    if (!m_bLineFound) {
        const int opened = m_pDevice->Open();
        if (opened == -ENODEV || opened == -ENOENT)
            return MMSYSERR_NODRIVER;
        if (opened < 0)
            return MMSYSERR_ERROR;
        // Cards name their main playback control "Master"; those without one (many USB and
        // HDMI devices) have only "PCM".
        m_bLineFound = m_pDevice->SelectPlaybackVolume("Master") || m_pDevice->SelectPlaybackVolume("PCM");
        if (!m_bLineFound)
            return MIXERR_INVALLINE;
    }
    long low = 0, high = 0;
    if (!m_pDevice->VolumeRange(&low, &high) || high < low)
        return MIXERR_INVALCONTROL;
    const int64_t v = std::min<uint32_t>(value, 65535);
    // Spreads 0..65535 over the card's own range, and half of the divisor is added to round to the
    // nearest step. With a range of 0 to 100, 65535 gives 100 and 32767 gives 3309467 / 65535 =
    // 50.
    const long raw = static_cast<long>(low + ((static_cast<int64_t>(high) - low) * v + 32767) / 65535);
    return m_pDevice->SetVolumeAll(raw) < 0 ? MMSYSERR_ERROR : MMSYSERR_NOERROR;
}

const char* CAudioMixer::ResultText(uint32_t result)
{
    switch (result) {
    case MMSYSERR_NOERROR:
        return "set";
    case MMSYSERR_NODRIVER:
        return "there is no sound card";
    case MIXERR_INVALLINE:
        return "the sound card has neither a Master nor a PCM playback volume";
    case MIXERR_INVALCONTROL:
        return "the sound card's volume control has no usable range";
    default:
        return "the sound card's mixer failed";
    }
}

// Centres the picture in the placeholder and shrinks it if needed, keeping its proportions; a
// smaller picture is not enlarged. 1920 x 1080 in 640 x 480 becomes 640 x 360, with 60 lines free
// above and below. If a side of either is not positive, the placeholder itself is returned.
RECT FitVideoInPlaceholder(LONG width, LONG height, const RECT& placeholder)
{
    const LONG W = placeholder.right - placeholder.left;
    const LONG H = placeholder.bottom - placeholder.top;
    if (width <= 0 || height <= 0 || W <= 0 || H <= 0)
        return placeholder;
    // 64 bits hold the products of two sides below, which could overflow a 32-bit LONG.
    int64_t w = width, h = height;
    if (w > W || h > H) {
        // Compare h / H with w / W without dividing.
        if (h * W < w * H) {
            h = static_cast<int64_t>(W) * h / w;
            w = W;
        } else {
            w = static_cast<int64_t>(H) * w / h;
            h = H;
        }
    }
    // Odd sizes go up by one to the next even number, 361 to 362 for example, before the picture
    // is centred.
    w += w & 1;
    h += h & 1;
    RECT r;
    r.left = placeholder.left + static_cast<LONG>((W - w) / 2);
    r.top = placeholder.top + static_cast<LONG>((H - h) / 2);
    r.right = r.left + static_cast<LONG>(w);
    r.bottom = r.top + static_cast<LONG>(h);
    return r;
}

void CDShowMediaEditor::ReleaseRenderers()
{
    SafeRelease(m_pQualProp);
    SafeRelease(m_pVMRRenderer);
    SafeRelease(m_pAudioRenderer);
}

// Takes the job down and deletes unfinished output; S_FALSE means there was no job. The order
// matters: messages off, graphs stopped, renderers and writing ended, clips dropped, filters
// freed, then the job and the writers. m_iResult and m_iErrorCode are not reset here, so the
// caller can still read how the job ended.
HRESULT CDShowMediaEditor::Close()
{
    g_log.PrintA(1, kCat, "CDShowMediaEditor::Close()\n");
    if (!m_pJob)
        return S_FALSE;
    if (m_iWorkingMode == EDITOR_MODE_CONVERT)
        m_pJob->SetProgress(m_pJob->m_iCurPass, 100.0f);
    // The window is taken off the graph first, so stopping and dismantling it does not send
    // further events for a job that is going away.
    if (auto events = Query<IMediaEventEx>(m_pRenderGraph))
        events->SetNotifyWindow({}, 0, 0);
    const bool converting = m_iWorkingMode == EDITOR_MODE_CONVERT;
    // A job closed before it finished: its generic muxers end quietly (the job is going anyway).
    if (converting && !m_bKeepDestinations)
        SilenceGenericMuxer();
    // An unfinished conversion is stopped even when m_bStarted is false, because between passes
    // its writers may be busy with an internal pass that StopAllGraphs has to abort.
    if (m_bStarted || (converting && !m_bKeepDestinations))
        StopAllGraphs();
    ReleaseRenderers();
    EndWriting();
    m_Clips.clear();
    m_itCurrent = m_Clips.end();
    if (m_bHideWhenIdle && m_wndVideo.GetSafeHwnd())
        m_wndVideo.GetSafeHwnd()->ShowWindow(platform::win::SW_HIDE);
    g_log.PrintA(1, kCat, "MediaEditor instance 0x%llx: closed\n",
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
    if (m_pRenderGraph) {
        // The clips are gone by now and the editor's own reference keeps the graph alive, so its
        // filters can be removed before the last release.
        FreeAllFilters(m_pRenderGraph);
        m_pRenderGraph->Release();
        m_pRenderGraph = nullptr;
    }
    if (m_bJobMadeHere) {
        if (CSrcInput* input = m_pJob->GetSrcInput()) {
            // The source file stays its owner's; the mapped streams this job made go with it.
            for (CSrcFile* f : input->GetSrcFiles())
                f->ClearMappedStreams();
            // Detached before the job is deleted, so that the job does not take the caller's file
            // with it.
            input->DetachAll();
        }
        delete m_pJob;
    }
    DestroyWriters();
    // Comes after the writers are destroyed, so that they no longer have the files in use when
    // these are deleted.
    if (converting && !m_bKeepDestinations)
        DeleteStartedDestinations();
    m_FilesBefore.clear();
    m_bKeepDestinations = false;
    // With the job gone, a second Close answers S_FALSE, and messages still waiting are ignored by
    // EventNotified.
    m_pJob = nullptr;
    m_pInput = nullptr;
    m_bJobMadeHere = false;
    m_bStarted = false;
    m_llTotalDuration = 0;
    m_llPosition = 0;
    m_bHasAudio = false;
    return S_OK;
}

} // namespace bnx
