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
#include "platform/dshow/DShow.h"

#include <cstdint>
#include <vector>

class CObserver;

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

// The video effect filter that jobs with video effect blocks ask for; it is not installed on
// this platform, so such a job fails its clip with the creation error.
extern const platform::com::CLSID CLSID_UlvexQTFilter;
struct IUlvexQTFilter : platform::com::IUnknown {
    static constexpr platform::com::IID kIID = platform::com::MakeGuid("0B5D9E6A-3F1C-4C8E-9A77-51E2C0D4B6F3");
    virtual HRESULT put_EffectParam(const uint8_t* block, uint32_t size) = 0;
    virtual HRESULT RemoveEffectParamAll() = 0;

protected:
    ~IUlvexQTFilter() = default;
};
// Size of one video effect block.
inline constexpr uint32_t kVideoEffectBlockSize = 352;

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

class CClipEntry : public CFrameRangeMapper {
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
    void SetSourceAspectRatio(double ratio);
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

    int64_t m_llOffset = 0;   // 100 ns: the clip's start within the job

private:
    // How far the first transcoding reader's input is, as a position in 100 ns; false when no
    // reader's stream filter tells it (or its total is not known).
    bool ReaderProgress(int64_t* position);
    void ResetTimestampFilters();
    void AddEffectFilter(platform::dshow::IBaseFilter* filter);
    bool HasMkvOrRmWorkaround() const;

    std::vector<platform::dshow::IPin*> m_OutputPins;     // counted
    platform::dshow::IGraphBuilder* m_pGraph = nullptr;   // counted
    platform::com::DWORD m_dwRotCookie = 0;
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
    double m_dSourceAspectRatio = 1.0;
    int m_iWorkingMode = 0;
    bool m_bAspectPending = false;
    IEngineFactory* m_pFactory = nullptr;
    bool m_bWholeInput = false;
    ClipSourceComponents m_Components;
    int32_t m_iSourceFormat = 0;
};

} // namespace bnx
