#pragma once
// graphs/: the playback and conversion graphs: the media editor and its clips, the program's own
// filters, and the generic source and muxer that host the other engines' readers and writers.
//
// bnx::CDShowMediaEditor: plays one job (a probed file) as one clip graph: the clip's reader and
// per-stream filters (CClipEntry) with the renderers added to the same graph. The same class
// runs a conversion job (OpenJob): the writers the engine factory makes for the job's
// destinations take the renderers' place, multi-pass writers are driven through their passes,
// and a job that fails or is aborted deletes every destination it started.
//
// Contract
// - Every operation runs on the thread that owns the editor (the UI thread); no graph thread
//   ever calls it. Graph events arrive as message 1038 (wParam 0, lParam the clip index) posted
//   to m_hwndApp; the owner hands each to EventNotified on its thread and acts on the answer.
// - The editor owns its clips, its graph references and a job it made itself (OpenFile); the
//   source file handed to OpenFile stays the caller's, as does m_pEngineFactory.
// - Results are HRESULTs; operations without a job answer VFW_E_WRONG_STATE, Close S_FALSE.
//
// States
//
//   idle --OpenFile ok--> prepared (paused, started) --Run--> running <--Pause--> paused
//     ^                          |                         |
//     +--------- Close ----------+------ Stop ----> stopped (graph stopped, not started)
//
//   transition            function               what happens
//   idle -> prepared      OpenFile, PrepareJob   streams mapped, clip and renderers built,
//                                                graph positioned at 0 and paused
//   prepared -> running   Run                    the clip graph runs
//   running -> paused     Pause                  the graph pauses (waits up to 20 s)
//   any -> stopped        Stop                   every graph stopped, position 0
//   any -> idle           Close                  clips destroyed, a job made here deleted
//
// A conversion job (mode 1, or 2 for the audio scan that runs first when the job asks for one):
//
//   OpenJob --> prepared --Run--> pass n --EC_COMPLETE / 1038 wParam 101--> ConvGraphCompletionNotified
//                                   |        next pass (answer 5) | finished, files kept (0)
//                                   +--> FailJob (2) / abort (1): destinations this job started deleted
//   scan: OpenJob (mode 2) --Run--> EC_COMPLETE --> ContinueAfterScan --> OpenJob (mode 1), Run (4)
//
// Writers report progress through SetProgress (IWriterEditor) on any thread; everything else
// runs on the owner's thread.
#include "engine/model/AVWriter.h"
#include "foundation/sys/FileStamp.h"
#include "graphs/ClipEntry.h"
#include "graphs/Wnd4DSPlayer.h"
#include "platform/dshow/SystemMixer.h"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace bnx {

class CAVWriter;
class CConversionJob;
class IDSWriter;

inline constexpr int EDITOR_LOG_CATEGORY = 46;
inline constexpr uint32_t WM_DSHOWGRAPH_NOTIFICATION = platform::win::WM_USER + 14;   // 1038
inline constexpr uint32_t WM_DSHOWGRAPH_ENDOFSEGMENT = platform::win::WM_USER + 15;   // 1039

// Answers of EventNotified.
inline constexpr int EDITOR_EVENT_FINISHED = 0;
inline constexpr int EDITOR_EVENT_CLOSED = 1;
inline constexpr int EDITOR_EVENT_FAILED = 2;
inline constexpr int EDITOR_EVENT_PAUSED = 3;
inline constexpr int EDITOR_EVENT_CONTINUE = 4;
inline constexpr int EDITOR_EVENT_NEXT_PASS = 5;
inline constexpr int EDITOR_EVENT_IGNORED = 6;

// wParam values of message 1038 that do not come from a graph.
inline constexpr uintptr_t MSG_GRAPH_RENDER_USERABORT = 100;
// MSG_GRAPH_WRITER_INTERNAL_GRAPH_COMPLETED (101) comes with the writers (AVWriter.h).
// The step of SeekTo that goes back to the start.
inline constexpr int SEEK_TO_BEGINNING = 2;

inline constexpr HRESULT E_EDITOR_NO_STREAMS = platform::com::MakeHResult(0x8005FFFE);

// The download progress face of a network reader, as far as the editor reads it.
struct IWMReaderAdvanced2 : platform::com::IUnknown {
    static constexpr platform::com::IID kIID = platform::com::MakeGuid("AE14A945-B90C-4D0D-9127-80D665F7D73E");
    virtual HRESULT GetDownloadProgress(uint32_t* percent, int64_t* current, int64_t* total) = 0;

protected:
    ~IWMReaderAdvanced2() = default;
};

// The volume handed to the audio renderer (hundredths of a decibel) for a volume of the
// player's slider scale (-10000..0): -10000 stays (silence); otherwise
// 1000 x log10((v + 10000) / 10000), truncated, with v at least -9999.
long VolumeToDecibels(long volume);

// Where a video of native size width x height goes in the placeholder: its own size when it
// fits, else scaled down to fit keeping its aspect ratio; centred; odd sizes made even. A
// native size that is not positive fills the placeholder.
platform::dshow::RECT FitVideoInPlaceholder(platform::dshow::LONG width, platform::dshow::LONG height,
                                            const platform::dshow::RECT& placeholder);

// The speakers line of the system mixer, the volume's fallback when the audio renderer takes
// none: the default sound card's "Master" playback volume, else its "PCM" one. The device is
// opened and the line found on first use; the destructor closes the device.
class CAudioMixer {
public:
    static constexpr uint32_t MMSYSERR_NOERROR = 0;
    static constexpr uint32_t MMSYSERR_ERROR = 1;
    static constexpr uint32_t MMSYSERR_NODRIVER = 6;    // no sound card
    static constexpr uint32_t MIXERR_INVALLINE = 1024;  // the card has no speakers line
    static constexpr uint32_t MIXERR_INVALCONTROL = 1025;

    CAudioMixer();   // over the ALSA mixer
    // Over the given device (owned); tests stand in for a card with it.
    explicit CAudioMixer(std::unique_ptr<platform::dshow::SystemMixer> device);
    virtual ~CAudioMixer();
    CAudioMixer(const CAudioMixer&) = delete;
    CAudioMixer& operator=(const CAudioMixer&) = delete;

    // `value` 0..65535 (more counts as 65535) over the line's whole range; an MMRESULT.
    uint32_t SetSpeakersVolume(uint32_t value);
    // The answer in words, for the log.
    static const char* ResultText(uint32_t result);

private:
    std::unique_ptr<platform::dshow::SystemMixer> m_pDevice;
    bool m_bLineFound = false;
};

// The monitors that the renderer set-up found (process-wide, filled by InitWindowlessVMR).
inline constexpr platform::com::DWORD kMaxVMRMonitors9 = 16;
inline constexpr platform::com::DWORD kMaxVMRMonitors7 = 15;
extern platform::dshow::VMR9MonitorInfo gVMRMonitors9[kMaxVMRMonitors9];
extern platform::dshow::VMRMONITORINFO gVMRMonitors7[kMaxVMRMonitors7];
extern platform::com::DWORD gdwTotalMonitors;

// Adds a video mixing renderer (7, else 9) to `graph` as "Video Renderer" in windowless mode,
// clipped to `clippingWindow` (may be null headless) with letter-boxing, on the monitor that
// holds the window's top-left corner. The renderer comes back counted in *renderer; *monitor
// receives the chosen monitor's index and *vmr9 which family it is. The result is the last
// call's HRESULT; E_POINTER without a graph; the creation error when neither renderer exists.
HRESULT InitWindowlessVMR(platform::win::HWND clippingWindow, platform::dshow::IGraphBuilder* graph,
                          platform::dshow::IBaseFilter** renderer, platform::com::DWORD* monitor, bool* vmr9);

// current x 100 / percent, worked out in 128 bits and saturated at the 64-bit maximum; 0 when
// the percent is 0.
int64_t DownloadTotalFromPercent(int64_t current, uint32_t percent);

// Formats whose writers end with the graph: Stop closes such a job at once and posts the user
// abort (1038, wParam 100, lParam -1). `curPass` and `passCount` are the job's.
bool StopClosesConversion(int32_t formatId, int32_t curPass, int32_t passCount);

class CDShowMediaEditor : public IWriterEditor {
public:
    // One job stream: its type and whether its end of stream arrived.
    struct BridgeStream {
        int32_t type = 0;
        bool eosReceived = false;
        platform::dshow::IPin* writerPin = nullptr;   // conversion: the writer's input pin, not counted
    };

    CDShowMediaEditor();
    virtual ~CDShowMediaEditor();
    CDShowMediaEditor(const CDShowMediaEditor&) = delete;
    CDShowMediaEditor& operator=(const CDShowMediaEditor&) = delete;

    HRESULT OpenFile(CSrcFile* file);
    // Prepares a conversion job (owned by the caller): mode 2 first when it asks for an audio
    // scan, else mode 1. Run then starts its first pass.
    HRESULT OpenJob(CConversionJob* job);
    // Answers of the conversion road (EDITOR_EVENT_*).
    int ContinueAfterScan();
    int ConvGraphCompletionNotified();
    int FailJob();
    // IWriterEditor: any thread.
    void SetProgress(int32_t pass, float progress) override;
    platform::win::WindowRef GetNotifyWindow() const override { return m_hwndApp; }
    uint32_t GetNotifyMessage() const override { return m_msgRenderGraph; }
    HRESULT PrepareJob(CConversionJob* job, int mode);
    HRESULT AddClip(CSrcInput* input, CClipEntry** clip);
    HRESULT Run();
    HRESULT Pause();
    HRESULT Stop(bool rewind);
    HRESULT Close();
    HRESULT GetDuration(int64_t* duration) const;
    HRESULT GetCurrentDownloadPos(int64_t* total, int64_t* current);
    int GetErrorCode() const { return m_iErrorCode; }

    // Graph events of message 1038.
    int EventNotified(uintptr_t wParam, intptr_t lParam);
    // Message 1039: 1 when ignored, else 0 after SetPinEOSRcvd.
    int OnEndOfSegment(uintptr_t graphId, intptr_t streamIndex);
    void SetPinEOSRcvd(int streamIndex);
    // Convert mode, at the end of the video stream of an SD-Video or PLAY-YAN output: pauses
    // the filter of the writer's video input pin and flushes the pin (failures logged).
    void StopWriterVideoInput(platform::dshow::IPin* writerPin);
    // Posts message 1038 with the values to m_hwndApp; 0.
    int PostGraphNotify(uintptr_t wParam, intptr_t lParam);
    // Milliseconds to let the streams drain before a forced end of stream (at most 1000).
    int GetStopDelay();
    HRESULT SeekTo(int64_t time);
    // Steps: 0 back one frame, 1 forward one frame, SEEK_TO_BEGINNING, 3 to the end. S_FALSE
    // (no seek) when the step would leave the job; *time receives the target.
    HRESULT SeekTo(int step, int64_t* time);
    HRESULT SeekSourceGraphs(int64_t time);
    HRESULT GetCurrentPos(int64_t* time);
    HRESULT StopAllGraphs();

    HRESULT CreateRenderGraph(CClipEntry* clip);
    HRESULT PauseRenderer();
    HRESULT RunRenderer();
    // The video child window and the video's place in it.
    void AttachVideoWindow(platform::win::HWND placeholder, platform::win::HWND owner, bool hideWhenIdle);
    void UpdateVideoRect();
    HRESULT UpdateVideoWndSize();
    void UpdateCurrentMonitor();
    HRESULT GetVideoSrcRect(platform::dshow::RECT* rect);
    void OnPaint(platform::win::HWND window);
    void OnDisplayChange();
    HRESULT SetVolume(long volume);
    HRESULT SetMute(bool mute);
    HRESULT RealSetVolume(long volume);

    // ---- read by the owner and tests ----
    bool HasJob() const { return m_pJob != nullptr; }
    bool HasVideo() const { return m_bHasVideo; }
    bool HasAudio() const { return m_bHasAudio; }
    int GetStreamCount() const { return m_iStreamCount; }
    const BridgeStream& GetStream(int i) const { return m_BridgeStreams[i]; }
    int GetResult() const { return m_iResult; }
    HRESULT GetLastError() const { return m_hrLastError; }
    CConversionJob* GetJob() const { return m_pJob; }
    CClipEntry* GetFirstClip() const { return m_Clips.empty() ? nullptr : m_Clips.front().get(); }
    size_t GetClipCount() const { return m_Clips.size(); }
    platform::dshow::IGraphBuilder* GetRenderGraph() const { return m_pRenderGraph; }
    platform::dshow::IBaseFilter* GetVideoRenderer() const { return m_pVMRRenderer; }
    platform::dshow::IBaseFilter* GetAudioRenderer() const { return m_pAudioRenderer; }

    bool IsUsingVMR9() const { return m_bUsingVMR9; }
    bool IsWindowless() const { return m_bWindowless; }
    platform::com::DWORD GetCurrentMonitor() const { return m_dwCurMonitor; }
    const platform::dshow::RECT& GetVideoDest() const { return m_rcVideoDest; }
    platform::win::HWND GetVideoWindow() const { return m_wndVideo.GetSafeHwnd(); }

    int GetWorkingMode() const { return m_iWorkingMode; }
    bool IsScanPending() const { return m_bScanPending; }
    size_t GetWriterCount() const { return m_Writers.size(); }
    CAVWriter* GetWriter(size_t i) const { return i < m_Writers.size() ? m_Writers[i] : nullptr; }
    platform::dshow::IBaseFilter* GetPreviewTee() const { return m_pSmartTee; }
    // The files the current (or last) conversion started: each writer's destinations.
    const std::vector<std::string>& GetStartedDestinations() const { return m_StartedFiles; }
    // What the writer graph's build was doing when it failed ("making the writer", "connecting
    // the video stream (codec \"...\")"); empty when it did not fail.
    const std::string& GetFailedStep() const { return m_szFailedStep; }

    int GetDVDDomain() const { return m_iDVDDomain; }
    int GetEOSCount() const { return m_iEOSCount; }
    bool HasCurrentClip() const { return m_itCurrent != m_Clips.end(); }

    // A monotonic millisecond clock for the stall timer (64 bits: no wrap); tests replace it.
    std::function<uint64_t()> m_nowMs;
    // How long a play's pause may take to cue its first pictures before the open fails with
    // VFW_E_TIMEOUT. The first picture of a large video costs seconds of processor time, so on a
    // machine loaded far beyond its cores tests lengthen it rather than fail on the clock.
    static constexpr platform::com::DWORD kDefaultPauseLimitMs = 20000;
    platform::com::DWORD m_dwPauseLimitMs = kDefaultPauseLimitMs;
    IEngineFactory* m_pEngineFactory = nullptr;   // set by the application; not owned
    platform::win::WindowRef m_hwndApp;           // receives message 1038

private:
    HRESULT CreateWriterGraph(CClipEntry* clip, platform::dshow::ICaptureGraphBuilder2* builder);
    HRESULT AddResampleCompensator(platform::dshow::IBaseFilter* resampler,
                                   platform::dshow::ICaptureGraphBuilder2* builder);
    void RememberFile(const std::string& path);
    void RememberDestinations(CAVWriter* writer);
    void ReadAudioScanResult();
    void EndWriting();
    void DestroyWriters();
    void SilenceGenericMuxer();
    void DeleteStartedDestinations();
    int ErrorAbortInConversion();
    int ForcedEndOfStream();
    int PassCompleted();
    int JobFailed();
    bool StallDetected(intptr_t time);
    void RecomputeClipOffsets();
    void ReleaseRenderers();
    platform::com::ComPtr<platform::dshow::IVMRWindowlessControlBase> WindowlessControl() const;
    int64_t SourceFrameDuration() const;

    CConversionJob* m_pJob = nullptr;
    CSrcInput* m_pInput = nullptr;
    bool m_bJobMadeHere = false;
    int m_iWorkingMode = EDITOR_MODE_PLAY;
    int m_iResult = 0;
    uint32_t m_msgRenderGraph = WM_DSHOWGRAPH_NOTIFICATION;
    platform::dshow::IQualProp* m_pQualProp = nullptr;   // counted
    CWnd4DSPlayer m_wndVideo;
    bool m_bUsingVMR9 = false;
    bool m_bWindowless = true;
    platform::com::DWORD m_dwCurMonitor = 0;
    platform::dshow::RECT m_rcPlaceholder;   // in the placeholder's parent's client coordinates
    platform::dshow::RECT m_rcVideoDest;     // the child's client rectangle given to the renderer
    platform::win::HWND m_pOwner = nullptr;
    bool m_bHideWhenIdle = false;
    bool m_bHasAudio = false;
    bool m_bHasVideo = false;
    CObserver* m_pAudioObserver = nullptr;
    platform::dshow::IGraphBuilder* m_pRenderGraph = nullptr;   // counted
    platform::dshow::IBaseFilter* m_pVMRRenderer = nullptr;     // counted
    platform::dshow::IBaseFilter* m_pAudioRenderer = nullptr;   // counted
    BridgeStream m_BridgeStreams[3];
    int m_iStreamCount = 0;
    std::list<std::unique_ptr<CClipEntry>> m_Clips;
    std::list<std::unique_ptr<CClipEntry>>::iterator m_itCurrent;
    int64_t m_llTotalDuration = 0;   // 100 ns
    int64_t m_llPosition = 0;        // 100 ns
    bool m_bStarted = false;
    int m_iEOSCount = 0;
    int m_iDVDDomain = 5;
    HRESULT m_hrLastError = platform::com::E_FAIL;
    int m_iErrorCode = 0;
    int m_iGraphId = -1;          // no job of this design assigns one
    long m_lVolume = 0;
    bool m_bMuted = false;
    bool m_bStallTiming = false;
    intptr_t m_llStallTime = 0;   // the DVD time last reported
    uint64_t m_llStallTickMs = 0; // when it was first reported
    CAudioEffectInfo* m_pScanResult = nullptr;   // the job's own set while a scan is pending

    // ---- conversion ----
    std::vector<CAVWriter*> m_Writers;      // made by the factory, destroyed through their engines
    std::vector<IDSWriter*> m_DSWriters;    // their graph faces
    bool m_bScanPending = false;
    bool m_bWholeInput = false;
    bool m_bKeepDestinations = false;       // set once the last pass finished
    platform::dshow::IBaseFilter* m_pSmartTee = nullptr;   // counted; the preview's tee
    std::vector<std::string> m_StartedFiles;
    std::string m_szFailedStep;
    struct FileBefore {
        std::string path;
        FileStamp stamp;   // the path before the job
    };
    std::vector<FileBefore> m_FilesBefore;
};

} // namespace bnx
