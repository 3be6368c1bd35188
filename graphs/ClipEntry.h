#pragma once
// bnx::CClipEntry: one input of a job as a filter graph. It opens the input's source files
// through the engine factory, builds one chain of the program's own filters behind each mapped
// source stream, and leaves the last output pin of every chain in its pin list, where the
// media editor connects renderers (or writers) in the same graph. Through its base it knows the
// input's selected parts (segments) and positions, runs and stops its graph.
//
// Contract
// - The clip owns its graph (and everything in it), its readers (destroyed through their
//   engine), the pins of its pin list and its filter references. The input, the destination
//   file, the factory, the observer and the scan-result set are borrowed and must outlive it.
// - Used on the thread that owns the editor only; the graph streams on its own threads, which
//   never call the clip. Graph events go to the notification window as (message, 0, index).
// - Errors: HRESULTs, logged in category 47 as "Error AT" lines naming the source "ClipEntry".
//
// States: created (empty) -> built (Create) -> positioned / running / stopped -> destroyed.
#include "engine/model/SrcInput.h"
#include "graphs/FrameRangeMapper.h"
#include "graphs/VInfo22VInfoFilter.h"
#include "graphs/VideoEffectFilter.h"
#include "platform/dshow/DShow.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class CObserver;

namespace platform::dshow {
struct IDvdControl2;
struct IDvdInfo2;
}

namespace bnx {

class CAVReader;
class CAudioAmplifier;
class CAudioEffectInfo;
class CAudioPTSCorrector;
class CBasicAudioInfo;
class CBasicVideoInfo;
class CDestFile;
class CDestStreamDef;
class IEngineFactory;
class CFpsTransFilter;
class CVideoResizeFilter;
class IDSReader;

using platform::com::HRESULT;
using platform::dshow::REFERENCE_TIME;

inline constexpr int CLIP_LOG_CATEGORY = 47;

// Working modes of the editor and its clips.
inline constexpr int EDITOR_MODE_PLAY = 0;
inline constexpr int EDITOR_MODE_CONVERT = 1;
inline constexpr int EDITOR_MODE_SCAN_AUDIO = 2;

// What the sources' installed splitters and decoders are, for the frame-rate flag rules.
struct ClipSourceComponents {
    bool matroskaDecoder1024 = false;     // the Matroska decoder component at "1, 0, 2, 4"
    bool realMediaSplitter1009 = false;   // the RealMedia splitter component at "1, 0, 0, 9"
    int32_t mpeg2DecoderChoice = 0;       // the engine setting (0: none chosen)
};

// The frame-rate transformer flags of a video chain.
uint32_t ComputeVideoChainFlags(int mode, bool decoded, int32_t formatId, bool adjustVideo,
                                const ClipSourceComponents& components);
// A frame duration (100 ns) from a rate and scale; a rate that is not positive (or a scale
// that is not) counts as 30000 / 16016.
REFERENCE_TIME FrameDurationOf(int32_t rate, int32_t scale);

class CClipEntry : public CFrameRangeMapper, public IVInfo2Owner {
public:
    CClipEntry();
    ~CClipEntry() override;
    CClipEntry(const CClipEntry&) = delete;
    CClipEntry& operator=(const CClipEntry&) = delete;

    HRESULT Create(CSrcInput* input, CDestFile* dest, IEngineFactory* factory, platform::win::WindowRef notifyWindow,
                   uint32_t message, intptr_t clipIndex, int mode, bool adjustVideo, CObserver* audioObserver,
                   CAudioEffectInfo* scanResult, bool wholeInput);
    HRESULT OpenInput(CSrcInput* input, IEngineFactory* factory);
    HRESULT CheckSrcStream(platform::dshow::ICaptureGraphBuilder2* builder, CDestFile* dest, CSrcFile* file,
                           CSrcStream* stream, CAVReader* reader, IDSReader* face, bool adjustVideo,
                           CObserver* observer, CAudioEffectInfo* scanResult);
    // Each takes the chain's current end in *ppPin and leaves the new end there.
    HRESULT CreateVideoFilters(const CBasicVideoInfo* source, platform::dshow::IPin** ppPin, CDestStreamDef* def,
                               uint32_t flags, bool adjustVideo);
    HRESULT AddFPSTransFilter(REFERENCE_TIME sourceDuration, REFERENCE_TIME destDuration,
                              platform::dshow::IPin** ppPin, uint32_t flags);
    HRESULT AddResizeFilter(const CBasicVideoInfo* source, CDestStreamDef* def, platform::dshow::IPin** ppPin);
    HRESULT CreateAudioFilters(const CBasicAudioInfo* source, platform::dshow::IPin** ppPin, CDestStreamDef* def,
                               uint32_t flags, CObserver* observer, CAudioEffectInfo* scanResult);
    HRESULT AddAudioAmplifider(platform::dshow::IPin** ppPin, const CAudioEffectInfo* params, bool scan);

    HRESULT SetPosition(int64_t clipTime);
    HRESULT SetSourcePosition(int64_t time);
    void Proceed2NextSegment();
    // 100 ns within the clip.
    int64_t GetCurrentPos();
    HRESULT RunGraph();
    HRESULT _RunGraphControl();
    HRESULT StopGraph();

    int64_t GetDuration() const;
    bool IsLastSegment() const;
    int64_t GetSegmentsDurationBefore() const;
    // From the VideoInfo2 converter (connecting or streaming thread) or the editor.
    void SetSourceAspectRatio(double ratio) override;
    void StopProcessing(bool stop);
    // Writes the audio scanner's measurement into `result` (ApplyAudioScanResult): S_OK, or
    // S_FALSE when the scanner saw no sample (gains of 100 %). E_POINTER without a result,
    // VFW_E_WRONG_STATE without a scanner.
    HRESULT GetAudioScanResult(CAudioEffectInfo* result);

    platform::dshow::IGraphBuilder* GetGraph() const { return m_pGraph; }
    const std::vector<platform::dshow::IPin*>& GetOutputPins() const { return m_OutputPins; }
    int GetCurrentSegment() const { return m_iCurrentSegment; }
    // A stopped job has no segment in play; the next SetPosition chooses one.
    void ClearCurrentSegment() { m_iCurrentSegment = -1; }
    REFERENCE_TIME GetStopTime() const { return m_tStop; }
    bool IsDVDSource() const { return m_bDVDSource; }
    // A DVD source's navigator faces (not counted for the caller; null for other sources).
    platform::dshow::IDvdControl2* GetDvdControl() const { return m_pDVDControl; }
    platform::dshow::IDvdInfo2* GetDvdInfo() const { return m_pDVDInfo; }
    // What failed in Create, in words, when a step can say it ("" otherwise).
    const std::string& GetFailedStep() const { return m_szFailedStep; }

    int64_t m_llOffset = 0;   // 100 ns: the clip's start within the job

private:
    // How far the first transcoding reader's input is, as a position in 100 ns; false when no
    // reader's stream filter tells it (or its total is not known).
    bool ReaderProgress(int64_t* position);
    void ResetTimestampFilters();
    // Puts the VideoInfo2 converter (already in the graph) behind *ppPin. Kept, with *ppPin
    // its output, when the connection carries a VIDEOINFOHEADER2; else removed from the graph,
    // *ppPin unchanged, and false.
    bool ChainVideoInfo2Converter(platform::dshow::IBaseFilter* converter, platform::dshow::IPin** ppPin);
    void AddEffectFilter(platform::dshow::IBaseFilter* filter);
    bool HasMkvOrRmWorkaround() const;

    std::vector<platform::dshow::IPin*> m_OutputPins;     // counted
    platform::dshow::IGraphBuilder* m_pGraph = nullptr;   // counted
    platform::com::DWORD m_dwRotCookie = 0;
    platform::dshow::IDvdControl2* m_pDVDControl = nullptr;   // counted
    platform::dshow::IDvdInfo2* m_pDVDInfo = nullptr;         // counted
    CAVReader* m_pDVDReader = nullptr;                        // one of m_Readers
    REFERENCE_TIME m_tStart = 0;   // source time where the current segment starts
    REFERENCE_TIME m_tStop = 0;    // where it stops (0: no stop)
    std::vector<CAVReader*> m_Readers;
    std::vector<IDSReader*> m_DSReaders;
    int m_iCurrentSegment = -1;
    bool m_bDVDSource = false;
    CSrcInput* m_pInput = nullptr;
    CAudioPTSCorrector* m_pAudioPTSCorrector = nullptr;   // borrowed from the graph
    CAudioAmplifier* m_pAudioAmplifier = nullptr;         // borrowed from the graph
    IUlvexQTFilter* m_pVideoEffectMaker = nullptr;        // counted
    CFpsTransFilter* m_pFpsFilter = nullptr;              // borrowed from the graph
    CVideoResizeFilter* m_pBNXResizeFilter = nullptr;     // borrowed from the graph
    std::vector<platform::dshow::IBaseFilter*> m_EffectFilters;   // counted
    std::atomic<double> m_dSourceAspectRatio{1.0};   // the converter may report on the streaming thread
    int m_iWorkingMode = 0;
    std::atomic<bool> m_bAspectPending{false};
    IEngineFactory* m_pFactory = nullptr;
    bool m_bWholeInput = false;
    ClipSourceComponents m_Components;
    int32_t m_iSourceFormat = 0;
    std::string m_szFailedStep;
};

} // namespace bnx
