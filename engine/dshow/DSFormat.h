#pragma once
// The container-format handler of the DirectShow engine (bnx::CDSFormat) and the entry of a
// reader's stream map (bnx::CDSInputStream).
//
// A DirectShow reader or writer owns exactly one handler, chosen by format id. On the reading
// side the handler builds the source part of a graph (splitter, the decoders rendering added,
// an optional MPEG-2 transcoder) and either describes the splitter's streams into a source
// description (probe mode) or fills the reader's stream map with one CDSInputStream per stream
// (read mode). On the writing side it adds the multiplexer and the encoders. The plain
// CDSFormat is the handler of every readable format without a subclass.
//
// Contract
// - Ownership: the handler owns its two filter references (m_pMuxDemux, m_pVidEnc) and nothing
//   else. The source and destination descriptions, the stream map and the parameter sets are
//   borrowed and must outlive the handler's use of them. The stream map's entries are made by
//   the handler but belong to the reader (DeleteStreamMap).
// - Threads: one thread at a time (the one that probes or builds the graph); no lock.
// - Errors: every operation returns an HRESULT and logs its failing step in category 55 at
//   level 0 ("Error AT" lines naming the source file DSFormat); nothing throws.
// - Modes: ProbeFileForStream sets probe mode (m_bProbing 1), InitRead read mode (0). Both
//   walk the splitter's output pins in the same order and number the streams the same way, so
//   the n-th stream of the description meets the n-th entry of the map. In read mode a pin
//   beyond the description gets no entry: its chain is removed from the graph.
// - Probing with an engine registers one source codec per described stream (codec id
//   SOURCE_CODEC_ID_BASE + stream index) through RegisterSourceCodec; with a null engine the
//   streams are described and nothing is registered.
#include "engine/model/AVReader.h"
#include "platform/dshow/DShow.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bnx {

class CAVFormat;
class CAVOutputStream;
class CAVWriter;
class CDSEngine;
class CDestFile;
class CExtAudioInfo;
class CExtVideoInfo;
class CSrcFile;
class CSrcStream;

// Codec ids of probed source streams: base + stream index (encoders keep 100000 + n).
constexpr int32_t SOURCE_CODEC_ID_BASE = 200000;

// Codec flag bits the probe sets on registered source codecs.
constexpr uint32_t SOURCE_CODEC_FLAG_DIVX = 0x100;   // video codec whose name is "DX" + 2 characters
constexpr uint32_t SOURCE_CODEC_FLAG_MP3 = 0x200;    // MPEG audio layer 3

// One entry of a reader's stream map: the source stream it serves (the base's m_pSrcStream),
// the name of the splitter pin it came from and the free output pin at the end of the chain
// that delivers its samples (null when the stream is not used).
class CDSInputStream : public CAVInputStream {
public:
    explicit CDSInputStream(CSrcStream* srcStream) : CAVInputStream(srcStream) {}
    // Releases the pin.
    ~CDSInputStream() override;

    // Null gives the empty name.
    void SetName(const char* name) { m_szName = name ? name : ""; }
    const std::string& GetName() const { return m_szName; }
    // Releases the held pin and holds `pin` with a reference added (null allowed). S_OK.
    platform::com::HRESULT SetPin(platform::dshow::IPin* pin);
    // The delivering pin, borrowed (no reference added); null when the stream is not used.
    platform::dshow::IPin* GetPin() const { return m_pPin.Get(); }

private:
    std::string m_szName;
    platform::com::ComPtr<platform::dshow::IPin> m_pPin;
};

// A counted pin whose address goes to calls that replace the pin they are given
// (ConnectPinChain, ProcessEncoder). Unlike ComPtr's operator&, taking the address keeps it.
class InOutPin {
public:
    explicit InOutPin(platform::dshow::IPin* pin) : m_p(pin)
    {
        if (m_p)
            m_p->AddRef();
    }
    ~InOutPin()
    {
        if (m_p)
            m_p->Release();
    }
    InOutPin(const InOutPin&) = delete;
    InOutPin& operator=(const InOutPin&) = delete;
    platform::dshow::IPin** operator&() { return &m_p; }
    platform::dshow::IPin* Get() const { return m_p; }

private:
    platform::dshow::IPin* m_p;
};

// The reader's stream map: entries are CDSInputStream objects that the reader owns.
using DSStreamMap = std::vector<CAVInputStream*>;

class CDSFormat {
public:
    using HRESULT = platform::com::HRESULT;
    using IBaseFilter = platform::dshow::IBaseFilter;
    using IGraphBuilder = platform::dshow::IGraphBuilder;
    using IPin = platform::dshow::IPin;

    // Either parameter set may be null (readers pass none).
    CDSFormat(CExtAudioInfo* audioParams, CExtVideoInfo* videoParams);
    CDSFormat(const CDSFormat&) = delete;
    CDSFormat& operator=(const CDSFormat&) = delete;

    // ---- virtual operations, in slot order ----

    // Renders the source into `graph` and hands out its splitter (counted).
    virtual HRESULT BuildSrcGraph(const std::string& srcFile, IGraphBuilder* graph, IBaseFilter** ppSplitter);
    // Releases m_pVidEnc, then m_pMuxDemux.
    virtual ~CDSFormat();
    // Probe mode: describes the file's streams into `srcFile` through a throw-away graph.
    virtual HRESULT ProbeFileForStream(CSrcFile* srcFile, CDSEngine* engine);
    // Base: nothing, S_OK.
    virtual HRESULT InitWrite(IGraphBuilder* graph, CDestFile* destFile);
    // Connects one destination stream (encoder chain, then the multiplexer). The third
    // argument is not used.
    virtual HRESULT SetWritePin(CAVOutputStream* ost, IPin* pin, IPin** unused);
    // Read mode: builds the source graph in `graph` and fills the stream map.
    virtual HRESULT InitRead(IGraphBuilder* graph);
    // Adds the encoder chain behind *ppPin and moves *ppPin to the chain's free output
    // (DSEncoderSetup.cpp).
    virtual HRESULT ProcessEncoder(CAVOutputStream* ost, IGraphBuilder* graph, IPin** ppPin);
    virtual int NeedsInternalPass();                 // base: 0
    virtual HRESULT BeginInternalPass(int pass);     // base: E_UNEXPECTED
    virtual HRESULT AbortInternalPass();             // base: E_UNEXPECTED
    virtual HRESULT BeginNPassWriting();             // base: E_UNEXPECTED
    virtual HRESULT EndNPassWriting();               // base: S_OK
    // An external pass p (0 or 1) of a multi-pass writer is about to run. Base: S_OK (the
    // encoders keep their own pass state).
    virtual HRESULT BeginExternalPass(int pass);

    // ---- accessors ----

    void SetSrcFile(CSrcFile* srcFile) { m_pSrcFile = srcFile; }
    // E_POINTER for null (the map stays), else S_OK.
    HRESULT SetStreamMap(DSStreamMap* streamMap);
    HRESULT SetIFlag(int32_t flag)
    {
        m_iFlag = flag;
        return platform::com::S_OK;
    }
    void SetForConversion(uint8_t forConversion) { m_bForConversion = forConversion; }
    void SetDestFile(CDestFile* destFile) { m_pDestFile = destFile; }
    // Microseconds found by the last probe; 0 otherwise.
    int64_t GetDuration() const { return m_llDuration; }
    // 1 when the audio (else the video) parameter set asks for a two-pass rate control.
    int IsMultiPass() const;

    // ---- services ----

    // The graph that holds `filter` (counted): E_POINTER when it is in none.
    static HRESULT GraphOf(IBaseFilter* filter, IGraphBuilder** graph);
    // A new capture graph builder working on `graph`, in *ppBuild (counted). A failure is logged
    // under `function` and `source` as `expression` (how the caller names the SetFiltergraph call).
    static HRESULT NewCaptureBuilder(IGraphBuilder* graph, platform::dshow::ICaptureGraphBuilder2** ppBuild, const char* function,
                                     const char* source, const char* expression = "pBuild->SetFiltergraph(pGraphBuilder)");
    // The destination file's name given to the IFileSinkFilter of `filter`, the type left out. A
    // failure is logged under `function` and `source`.
    static HRESULT SetSinkFileName(IBaseFilter* filter, const std::string& fileName, const char* function,
                                   const char* source);

    // The first video header of the decoder behind a connected splitter pin, as a
    // VIDEOINFOHEADER block (CoTaskMemAlloc) in *ppHeader that the caller frees; nothing handed
    // out (S_OK) when the decoder offers no video format type.
    static HRESULT GetNextOutputPinProperty(IPin* splitterPin, void** ppHeader);
    // Opens `srcFile` through the installed WM ASF Reader in `graph` and stores the file's
    // "Duration" attribute in the source description.
    HRESULT CreateWMAsfReaderFilter(const std::string& srcFile, IGraphBuilder* graph);
    // Creates a filter from a filter library without registration. A relative path is resolved
    // against the program folder, never the current folder. The module handle is handed out as
    // soon as it is loaded; the caller closes it (FreeFilterLibrary) after releasing the filter.
    // E_FAIL when the library cannot be loaded or lacks DllGetClassObject.
    static HRESULT LoadFilterFromLibrary(const std::string& library, platform::com::REFCLSID clsid,
                                         IBaseFilter** ppFilter, void** ppModule);
    static void FreeFilterLibrary(void* module);
    static HRESULT QueryBaseFilter(platform::com::IUnknown* unknown, IBaseFilter** ppFilter);

    // ---- source graph and stream map ----

    HRESULT BuildSrcGraphAndStreamMap(const std::string& srcFile, IGraphBuilder* graph, IBaseFilter** ppSplitter,
                                      CDSEngine* engine);
    HRESULT BuildStreamMap(IBaseFilter* splitter, int32_t formatId, CDSEngine* engine);
    // Prepares the chain behind one splitter pin for the job (removed, transcoded, stored or
    // decoded) and gives the input stream its delivering pin.
    HRESULT CheckStreamStatus(IGraphBuilder* graph, CSrcStream* srcStream, CDSInputStream* inputStream, IPin* pin,
                              bool mapped);

    // ---- members, in the handler's order ----

    int32_t m_bProbing = 0;
    uint8_t m_bForConversion = 0;
    platform::com::ComPtr<IBaseFilter> m_pMuxDemux;   // reading: the splitter; writing: the multiplexer
    platform::com::ComPtr<IBaseFilter> m_pVidEnc;     // reading: the MPEG-2 transcoder; writing: the video encoder
    CSrcFile* m_pSrcFile = nullptr;
    CDestFile* m_pDestFile = nullptr;
    DSStreamMap* m_pStreamMap = nullptr;
    int64_t m_llDuration = 0;                          // microseconds
    CExtAudioInfo* m_pAudioParams = nullptr;
    CExtVideoInfo* m_pVideoParams = nullptr;
    int32_t m_iFlag = 0;
    uint8_t m_bSDVideoSource = 0;
    int32_t m_iFormatID = 0;
    CAVWriter* m_pWriter = nullptr;
    uint8_t m_bVantoliMp3EncoderPresent = 0;
    uint8_t m_bBnxMp3EncoderPresent = 0;

    // What the last probe found for each described stream, in stream order: the codec that it
    // registers with an engine (name and MP3 mark are worked out with or without one).
    struct SourceCodec {
        int32_t codecId = 0;
        int32_t streamType = -1;
        std::string name;
        bool mp3 = false;
    };
    std::vector<SourceCodec> m_SourceCodecs;

    // Registers the codec of a probed stream with the engine and answers the engine's input
    // format for `formatId` (null when it has none). Called only with an engine. The probe
    // itself stores the answer as the description's m_pSrcFormat and sets the MP3 and "DX"
    // flags on the format's codec of that id; this function is the engine's whole part.
    static CAVFormat* RegisterSourceCodec(CDSEngine* engine, const SourceCodec& codec, int32_t formatId);

private:
    enum class StreamKind { None, Audio, Video, SubPicture };
    // What one walk over the splitter's pins carries from pin to pin.
    struct WalkState {
        platform::com::ComPtr<IGraphBuilder> graph;
        CDSEngine* engine = nullptr;
        int32_t formatId = 0;        // refined by the first MPEG or DVD video stream
        int32_t streamIndex = 0;
        platform::com::ComPtr<IPin> subtitleDestination;   // read mode: where subtitles were rendered
    };
    static StreamKind ClassifyMediaType(const platform::dshow::AM_MEDIA_TYPE& mt);
    static std::string DecoderNameBehind(IPin* pin);
    HRESULT WalkPin(WalkState& walk, IPin* splitterPin, bool* produced);
    HRESULT DescribeStream(WalkState& walk, StreamKind kind, const platform::dshow::AM_MEDIA_TYPE& mt, IPin* pin,
                           const std::string& pinName, const std::string& decoderName);
    HRESULT DescribeAudio(WalkState& walk, const platform::dshow::AM_MEDIA_TYPE& mt, int32_t codecId,
                          const std::string& decoderName);
    HRESULT DescribeVideo(WalkState& walk, const platform::dshow::AM_MEDIA_TYPE& mt, IPin* pin, int32_t codecId,
                          const std::string& decoderName);
    HRESULT MapStream(WalkState& walk, StreamKind kind, IPin* pin, const std::string& pinName);
};

// Removes the filter connected to `pin` and everything downstream of it. 1 when the pin is not
// connected, else 0 (also when a step fails).
int RemoveDownstreamChain(platform::dshow::IPin* pin, platform::dshow::IGraphBuilder* graph);

// Codec names from a media subtype, for streams whose format block names none.
std::string GetVideoCodecName(const platform::com::GUID& subtype);
std::string GetAudioCodecName(const platform::com::GUID& subtype);

} // namespace bnx
