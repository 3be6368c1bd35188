#pragma once
// The format handler of the MPEG outputs (format ids 1 to 8: MPEG-1, MPEG-2, NTSC and PAL VCD,
// SVCD and DVD): the Elecard video encoder, the Layer II encoder (or AC-3, or the resampler's
// PCM for DVD) and one of the two MPEG multiplexers, configured from the destination's encoder
// parameters with a preset per format id; and the codec lists these formats offer.
//
// Two modes:
// - One pass: the conversion graph encodes (or transcodes) and multiplexes into the destination.
// - Two passes, when a stream is transcoded and MPG2TrancodingInOnePass is off: the conversion
//   graph writes each stream into a temporary file (the video as an elementary stream through
//   the File Dumper, every other stream as a one-stream program stream), then an internal graph
//   reads them back and multiplexes them into the destination, watched by the worker thread
//   "TransMon", which reports progress and the end to the editor through the writer.
//
// Contract
// - Threads: the writer's thread calls every operation; "TransMon" only reads the internal
//   graph under m_graphLock, takes its own interface references each cycle and posts to the
//   editor. EndNPassWriting stops "TransMon" and waits for it before it releases the graph.
// - Temporary files are made with O_EXCL under unique names in the user's 0700 temporary
//   folder; only they are deleted (unless MPG2TranscodingDebug is on).
// - Errors are HRESULTs; failing steps are logged in category 55 with the source file
//   DSFormatMPEG2Elecard.
#include "engine/dshow/DSFormat.h"
#include "foundation/threads/ThreadComplex.h"

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::dshow {
struct IModuleConfig;
}

namespace bnx {

class CVideoCodec;
class CAudioCodec;

class CDSFormatMPEG2Elecard : public CDSFormat, public CThreadComplex {
public:
    CDSFormatMPEG2Elecard(CExtAudioInfo* audioParams, CExtVideoInfo* videoParams);
    ~CDSFormatMPEG2Elecard() override;

    HRESULT InitWrite(IGraphBuilder* graph, CDestFile* destFile) override;
    HRESULT SetWritePin(CAVOutputStream* ost, IPin* pin, IPin** encoderInputPin) override;
    HRESULT ProcessEncoder(CAVOutputStream* ost, IGraphBuilder* graph, IPin** ppPin) override;
    int NeedsInternalPass() override { return m_bTwoPass; }
    HRESULT BeginInternalPass(int pass) override;
    HRESULT AbortInternalPass() override;
    // Nothing to prepare before the passes: S_OK (the base's E_UNEXPECTED would fail every
    // two-pass encoding at its start).
    HRESULT BeginNPassWriting() override { return platform::com::S_OK; }
    HRESULT EndNPassWriting() override;
    // An external pass p (0 or 1) of a two-pass encoding: the encoder's pass p + 1.
    HRESULT BeginExternalPass(int pass) override { return SetEncodePass(pass + 1); }

    HRESULT AddMuxer2Graph(IGraphBuilder* graph, const std::string& path, int32_t formatId, IBaseFilter** ppMuxer,
                           bool useElecardMuxer);
    HRESULT SetEncodePass(int pass);
    HRESULT ProcessEncoderMPEG1(platform::dshow::IModuleConfig* config, const CExtVideoInfo* params);
    HRESULT ProcessEncoderMPEG2(platform::dshow::IModuleConfig* config, const CExtVideoInfo* params);

    // The codec lists of format id 1 to 8 (E_INVALIDARG for other ids): the codecs are made,
    // appended to the engine's list (which owns them) and to the format's, defaults set.
    static HRESULT EnumVideoCodecs(int32_t formatId, CAVFormat* format,
                                   std::vector<std::unique_ptr<CVideoCodec>>& engineList);
    static HRESULT EnumAudioCodecs(int32_t formatId, CAVFormat* format,
                                   std::vector<std::unique_ptr<CAudioCodec>>& engineList);
    // The MPEG type of the multiplexer for a format id.
    static int32_t MpegTypeOf(int32_t formatId);
    // The mux-rate words of the settings record for a rate in bit/s (computed in 64 bits and
    // clamped to the word).
    static void SetMuxRateWords(uint32_t words[27], int64_t rate);

    int32_t GetOutputFormatId() const { return m_iOutputFormatID; }
    // What InitWrite takes from the destination's format; for callers that configure an
    // encoder without a destination.
    void SetOutputFormatId(int32_t id) { m_iOutputFormatID = id; }
    const std::array<std::string, 5>& GetTempFiles() const { return m_szTempFiles; }
    IGraphBuilder* GetInternalGraph() const { return m_pMuxGraph4Trans.Get(); }
    int64_t GetTotalBitRate() const { return m_llTotalBitRate; }

protected:
    int32_t Run() override { return static_cast<int32_t>(ThreadFunc()); }
    uint32_t ThreadFunc();
    // Runs a graph that the caller built as the internal pass's graph and starts "TransMon" on
    // it, as BeginInternalPass does with the graph it builds (for graphs whose behaviour a
    // test scripts). E_UNEXPECTED outside two-pass mode or while an internal graph exists.
    HRESULT RunOwnInternalGraph(IGraphBuilder* graph);

private:
    HRESULT SetMuxerSettings(IBaseFilter* muxer, int64_t rate, int32_t audioKb, int32_t videoKb, const char* function);
    void ReleaseSinks();
    // Runs m_pMuxGraph4Trans (held under `lock`, which it releases) without a clock and starts
    // "TransMon".
    HRESULT RunInternalGraph(std::unique_lock<std::mutex> lock);

    int32_t m_iOutputFormatID = 0;
    platform::com::ComPtr<IBaseFilter> m_pVidEncElecard;   // the video encoder found by SetWritePin
    std::array<platform::com::ComPtr<IBaseFilter>, 5> m_pSinkFilters;
    std::array<std::string, 5> m_szTempFiles;
    int m_bTwoPass = 0;
    int64_t m_llTotalBitRate = 0;
    std::mutex m_graphLock;   // m_pMuxGraph4Trans between the caller and "TransMon"
    platform::com::ComPtr<IGraphBuilder> m_pMuxGraph4Trans;
    platform::com::DWORD m_dwMuxGraph4TransID = 0;
    bool m_bRegistered = false;
};

} // namespace bnx
