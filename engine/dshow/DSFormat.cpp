/*
 * Builds DirectShow graphs for a source file and turns the splitter's output pins into streams.
 * ProbeFileForStream renders the file into a throw-away graph and describes each stream in the
 * source file object; InitRead builds the graph again and maps each pin to the stream described
 * before. Both share BuildSrcGraph and BuildStreamMap, with m_bProbing choosing the branch and the
 * running stream index linking the two passes. A probe therefore has to come before reading, and
 * SetStreamMap before InitRead. The write helpers connect encoder and muxer.
 */
#include "engine/dshow/DSFormat.h"
#include "engine/dshow/DSFormatSDVid.h"

#include "engine/dshow/DSEngine.h"
#include "engine/dshow/DSReader.h"
#include "engine/dshow/GraphUtils.h"
#include "engine/dshow/MediaTypeNames.h"
#include "engine/model/AVFormat.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/GenDShowEditorParams.h"
#include "engine/model/SrcFile.h"
#include "engine/model/SrcStream.h"
#include "engine/model/StreamInfo.h"
#include "foundation/log/ErrorLine.h"
#include "platform/dshow/VendorInterfaces.h"
#include "platform/dshow/ffmpeg/FilterInterfaces.h"
#include "platform/win/Folders.h"
#include "platform/win/Sync.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>

using namespace platform::com;
using namespace platform::dshow;

namespace bnx {

namespace {

constexpr int kFormatLogCategory = 55;
constexpr const char* kFormatSource = "DSFormat";

// Format blocks of the Vorbis types the Ogg demultiplexers of that era offered: channels
// (16 bit at 0), sample rate (32 at 4), average bit rate (32 at 12); and the second kind:
// channels, sample rate and bits per sample (32 bit each at 0, 4, 8).
constexpr GUID kFormatVorbis = MakeGuid("6BDDFA7E-9F22-46A9-AB5E-884EFF294D9F");
constexpr GUID kFormatVorbis2 = MakeGuid("B36E107F-A938-4387-93C7-55E966757473");
// The least block lengths follow from the last field that is read: 12 + 4 bytes for the first
// kind, 8 + 4 for the second. ClassifyMediaType refuses shorter blocks, so DescribeAudio can read
// the fields without further checks.
constexpr ULONG kVorbisBlockSize = 16;
constexpr ULONG kVorbis2BlockSize = 12;
constexpr GUID kFormatSubtitleInfo = MakeGuid("A33D2F7D-96BC-4337-B23B-A8B9FBC295E9");

// With decoder choice 0 the MPEG handler adds its MPEG-2 decoders under these names.
constexpr const char* kChoice0VideoDecoderName = "CyberLink MPEG2 Video Decoder";
constexpr const char* kChoice0AudioDecoderName = "CyberLink MPEG2 Audio Decoder";
// Those decoders answer their state only once they have seen the stream.
constexpr uint32_t kDecoderSettleMs = 1000;

// Frees the media type together with its format block. Enumerators hand out a new one with each
// step, so the loops depend on this when they leave by continue or return.
struct FormatMediaTypeDeleter {
    void operator()(AM_MEDIA_TYPE* mt) const { DeleteMediaType(mt); }
};
using FormatMediaTypePtr = std::unique_ptr<AM_MEDIA_TYPE, FormatMediaTypeDeleter>;

bool IsTwoPassIndex(int32_t index)
{
    return index == 1 || index == 3 || index == 4;
}

bool IsVideoFormatType(const GUID& format)
{
    return format == FORMAT_VideoInfo2 || format == FORMAT_VideoInfo || format == FORMAT_MPEGVideo ||
           format == FORMAT_MPEG2Video;
}

// The subtypes whose format block is an MPEG1WAVEFORMAT. ClassifyMediaType demands the longer
// block for them and DescribeAudio then casts to it, so both must go by this one list.
bool IsMpeg1WaveSubtype(const GUID& subtype)
{
    return subtype == MEDIASUBTYPE_MPEG1Packet || subtype == MEDIASUBTYPE_MPEG1Payload ||
           subtype == MEDIASUBTYPE_MPEG2_AUDIO || subtype == MEDIASUBTYPE_MPEG1AudioPayload;
}

// Values from a file's headers may not fit the 32-bit fields of the stream information. They are
// held at the limit and do not wrap: 3000000000 becomes 2147483647.
int32_t ClampToInt32(int64_t value)
{
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

uint16_t ReadLE16(const BYTE* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Puts the number together byte by byte, so the block needs no particular alignment and the host's
// byte order plays no part. The bytes 44 AC 00 00 give 44100. Each byte is widened first, because
// shifting a plain int by 24 could run into its sign bit.
uint32_t ReadLE32(const BYTE* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

bool EqualsNoCase(const std::string& a, const char* b)
{
    const size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// A text that consists of nothing but the suffix matches too. Callers that want a name before the
// extension add their own length test, as BuildSrcGraph does with size() > 4.
bool EndsWithNoCase(const std::string& text, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    return text.size() >= n && EqualsNoCase(text.substr(text.size() - n), suffix);
}

std::string TrimBlanks(const std::string& s)
{
    // Zero bytes count as blanks, because four-character codes can be padded with them. A text of
    // nothing but blanks becomes empty, which DescribeVideo takes as the sign to name the codec by
    // its subtype.
    const auto isBlank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0 || c == '\0'; };
    size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

// The bit rate that the chosen MPEG-2 audio decoder reports in its state record, or 0.
int32_t QueryChosenAudioDecoderBitRate(IGraphBuilder* graph, const char* function)
{
    // Each failure is logged and gives 0, so the caller treats an unknown bit rate and a missing
    // decoder alike. The filter is found by name, which works only if it was added to the graph
    // under exactly that name. A call that finds the filter blocks for the settling time.
    ComPtr<IBaseFilter> filter;
    HRESULT hr = graph->FindFilterByName(kChoice0AudioDecoderName, &filter);
    if (FAILED(hr) || !filter) {
        LOG_ERROR_AT(kFormatLogCategory, function,
                     "pGraphBuilder->FindFilterByName(CDSFormatMPG::GetMpeg2AudioDecName(), &pFilter)", hr, kFormatSource);
        return 0;
    }
    platform::win::Sleep(kDecoderSettleMs);
    ComPtr<ICLAudProp3> audio;
    hr = filter->QueryInterface(IID_ICLAudProp3, reinterpret_cast<void**>(&audio));
    if (FAILED(hr) || !audio) {
        LOG_ERROR_AT(kFormatLogCategory, function, "pFilter->QueryInterface(IID_ICLAudProp3, (void**)&pAud)", hr, kFormatSource);
        return 0;
    }
    BYTE record[kCLAudioInfoSize] = {};
    hr = audio->GetAuInfo(record);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kFormatLogCategory, function, "pAud->GetAuInfo(&auInfo)", hr, kFormatSource);
        return 0;
    }
    // The bit rate is the little-endian 32-bit number at byte 20 of the record.
    return ClampToInt32(static_cast<int32_t>(ReadLE32(record + 20)));
}

// Whether the chosen MPEG-2 video decoder reports interlaced pictures.
bool ChosenVideoDecoderIsInterlaced(IGraphBuilder* graph, const char* function)
{
    // Without the decoder or without an answer the picture is taken as not interlaced. Like the
    // audio query, this blocks for the settling time before it asks.
    ComPtr<IBaseFilter> filter;
    HRESULT hr = graph->FindFilterByName(kChoice0VideoDecoderName, &filter);
    if (FAILED(hr) || !filter) {
        LOG_ERROR_AT(kFormatLogCategory, function,
                     "pGraphBuilder->FindFilterByName(CDSFormatMPG::GetMpeg2VideoDecName(), &pFilter)", hr, kFormatSource);
        return false;
    }
    ComPtr<IVideoSet> videoSet;
    hr = filter->QueryInterface(IID_IVideoSet, reinterpret_cast<void**>(&videoSet));
    if (FAILED(hr) || !videoSet) {
        LOG_ERROR_AT(kFormatLogCategory, function, "pFilter->QueryInterface(IID_IVideoSet, (void**)&pVS)", hr, kFormatSource);
        return false;
    }
    platform::win::Sleep(kDecoderSettleMs);
    LONG mode = 0;
    hr = videoSet->GetVideoMode(&mode);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kFormatLogCategory, function, "pVS->GetVideoMode(&lVideoMode)", hr, kFormatSource);
        return false;
    }
    // Either of the two mode bits alone is enough.
    return (mode & 0x2) || (mode & 0x200);
}

} // namespace

// ---- CDSInputStream ----

CDSInputStream::~CDSInputStream() = default;

HRESULT CDSInputStream::SetPin(IPin* pin)
{
    m_pPin = pin;
    return S_OK;
}

// ---- CDSFormat ----

CDSFormat::CDSFormat(CExtAudioInfo* audioParams, CExtVideoInfo* videoParams)
    : m_pAudioParams(audioParams), m_pVideoParams(videoParams)
{
    g_log.PrintA(0, kFormatLogCategory, "\t\t\t* CDSFormat::CDSFormat: BEGIN\n");
    g_log.PrintA(0, kFormatLogCategory, "\t\t\t* CDSFormat::CDSFormat: END\n");
}

// The video encoder is let go before the muxer or splitter, explicitly and not in whatever order
// the members are declared.
CDSFormat::~CDSFormat()
{
    m_pVidEnc.Release();
    m_pMuxDemux.Release();
}

// Keeps the caller's pointer and no copy, so the map has to outlive its use here. InitRead empties
// it and MapStream appends to it; a null pointer is refused and leaves the earlier map in place.
HRESULT CDSFormat::SetStreamMap(DSStreamMap* streamMap)
{
    if (!streamMap)
        return E_POINTER;
    m_pStreamMap = streamMap;
    return S_OK;
}

// One stream in a two-pass bit-rate mode is enough to make the whole job multi-pass. Audio and
// video parameters are both optional, and a missing set counts as single-pass.
int CDSFormat::IsMultiPass() const
{
    if (m_pAudioParams && IsTwoPassIndex(m_pAudioParams->iBitRateMode))
        return 1;
    if (m_pVideoParams && IsTwoPassIndex(m_pVideoParams->iBitRateMode))
        return 1;
    return 0;
}

// The output is cleared before the input is checked, so it is null after a refused call as well.
// On success the caller owns the reference.
HRESULT CDSFormat::QueryBaseFilter(IUnknown* unknown, IBaseFilter** ppFilter)
{
    if (!ppFilter)
        return E_POINTER;
    *ppFilter = nullptr;
    if (!unknown)
        return E_POINTER;
    return unknown->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(ppFilter));
}

HRESULT CDSFormat::InitWrite(IGraphBuilder* /*graph*/, CDestFile* /*destFile*/)
{
    return S_OK;
}

// The base format has no internal passes, so the calls that would begin, abort or write one answer
// E_UNEXPECTED. Ending is harmless and answers S_OK.
int CDSFormat::NeedsInternalPass()
{
    return 0;
}

HRESULT CDSFormat::BeginInternalPass(int /*pass*/)
{
    return E_UNEXPECTED;
}

HRESULT CDSFormat::AbortInternalPass()
{
    return E_UNEXPECTED;
}

HRESULT CDSFormat::BeginNPassWriting()
{
    return E_UNEXPECTED;
}

HRESULT CDSFormat::EndNPassWriting()
{
    return S_OK;
}

// ---- writing ----

HRESULT CDSFormat::BeginExternalPass(int /*pass*/)
{
    return S_OK;
}

// The three text arguments only feed the log, so that a failure shows up under the caller's name.
// The builder is handed out only once it is tied to the graph; if that step fails it is released
// here and the output stays null.
HRESULT CDSFormat::NewCaptureBuilder(IGraphBuilder* graph, ICaptureGraphBuilder2** ppBuild, const char* function,
                                     const char* source, const char* expression)
{
    if (!ppBuild)
        return E_POINTER;
    *ppBuild = nullptr;
    ComPtr<ICaptureGraphBuilder2> build;
    HRESULT hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                                  reinterpret_cast<void**>(&build));
    if (SUCCEEDED(hr))
        hr = build->SetFiltergraph(graph);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kFormatLogCategory, function, expression, hr, source);
        return hr;
    }
    *ppBuild = build.Detach();
    return hr;
}

// Works only for filters that write a file and so offer IFileSinkFilter. A failure of either step
// is logged and returned, and the filter stays with the caller in both cases.
HRESULT CDSFormat::SetSinkFileName(IBaseFilter* filter, const std::string& fileName, const char* function,
                                   const char* source)
{
    ComPtr<IFileSinkFilter> sink;
    HRESULT hr = filter->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void**>(&sink));
    if (SUCCEEDED(hr))
        hr = sink->SetFileName(fileName.c_str(), nullptr);
    if (FAILED(hr))
        LOG_ERROR_AT(kFormatLogCategory, function, "hr =pSink->SetFileName(m_pDestFile->GetDestFileName(), NULL)", hr, source);
    return hr;
}

HRESULT CDSFormat::GraphOf(IBaseFilter* filter, IGraphBuilder** graph)
{
    if (!filter || !graph)
        return E_POINTER;
    *graph = nullptr;
    FILTER_INFO info;
    HRESULT hr = filter->QueryFilterInfo(&info);
    if (FAILED(hr))
        return hr;
    ComPtr<IFilterGraph> infoGraph;
    // QueryFilterInfo returns the graph with a reference added, which Attach takes over; without
    // it the graph would never be freed. The pointer is null for a filter that has not joined a
    // graph, and that is reported as E_POINTER.
    infoGraph.Attach(info.pGraph);
    if (!infoGraph)
        return E_POINTER;
    hr = infoGraph->QueryInterface(IID_IGraphBuilder, reinterpret_cast<void**>(graph));
    return SUCCEEDED(hr) && !*graph ? E_POINTER : hr;
}

HRESULT CDSFormat::SetWritePin(CAVOutputStream* ost, IPin* pin, IPin** /*unused*/)
{
    constexpr const char* function = "bnx::CDSFormat::SetWritePin";
    // Both steps below receive the address of this pin, so the one joined to the muxer is
    // whichever ProcessEncoder left there. Encoding must therefore be set up before the connection
    // is made.
    InOutPin pPin(pin);
    if (!m_pMuxDemux)
        return E_POINTER;
    FILTER_INFO info;
    HRESULT hr = m_pMuxDemux->QueryFilterInfo(&info);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kFormatLogCategory, function, "m_pMuxDemux->QueryFilterInfo(&Info)", hr, kFormatSource);
        return hr;
    }
    ComPtr<IFilterGraph> infoGraph;
    infoGraph.Attach(info.pGraph);
    ComPtr<IGraphBuilder> pGraph;
    if (!infoGraph)
        return E_POINTER;
    hr = infoGraph->QueryInterface(IID_IGraphBuilder, reinterpret_cast<void**>(&pGraph));
    // A graph without the builder interface and a success without a pointer are both reported as
    // E_POINTER, so that later steps can rely on pGraph.
    if (hr == E_NOINTERFACE || (SUCCEEDED(hr) && !pGraph))
        return E_POINTER;
    if (FAILED(hr))
        return hr;
    hr = ProcessEncoder(ost, pGraph, &pPin);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kFormatLogCategory, function, "ProcessEncoder(ost, pGraph, &pPin)", hr, kFormatSource);
        return hr;
    }
    hr = ConnectPinChain(pGraph, m_pMuxDemux, &pPin);
    if (FAILED(hr))
        LOG_ERROR_AT(kFormatLogCategory, function, "ConnectPinChain(pGraph, m_pMuxDemux, &pPin)", hr, kFormatSource);
    return hr;
}

// ---- services ----

HRESULT CDSFormat::GetNextOutputPinProperty(IPin* splitterPin, void** ppHeader)
{
    constexpr const char* function = "bnx::CDSFormat::GetNextOutputPinProperty";
    // Follows the connection from the splitter's pin into the decoder and reads the picture format
    // from the types the decoder offers at its output. DescribeVideo needs this when the
    // compressed type gives no picture size. The header is allocated with CoTaskMemAlloc, and the
    // caller must free it with CoTaskMemFree.
    if (!splitterPin || !ppHeader)
        return E_POINTER;
    *ppHeader = nullptr;
    ComPtr<IPin> decoderInput;
    HRESULT hr = splitterPin->ConnectedTo(&decoderInput);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kFormatLogCategory, function, "pInPin->ConnectedTo(&pDecoderInputPin)", hr, kFormatSource);
        return hr;
    }
    ComPtr<IBaseFilter> decoder;
    decoder.Attach(bnx::GetFilter(decoderInput));
    if (!decoder)
        return E_POINTER;
    ComPtr<IPin> decoderOutput;
    decoderOutput.Attach(GetPin(decoder, PINDIR_OUTPUT));
    if (!decoderOutput)
        return E_POINTER;
    ComPtr<IEnumMediaTypes> types;
    hr = decoderOutput->EnumMediaTypes(&types);
    if (FAILED(hr) || !types) {
        LOG_ERROR_AT(kFormatLogCategory, function, "pDecoderOutputPin->EnumMediaTypes(&pEnum)", hr, kFormatSource);
        return FAILED(hr) ? hr : E_POINTER;
    }
    while (true) {
        AM_MEDIA_TYPE* raw = nullptr;
        ULONG fetched = 0;
        hr = types->Next(1, &raw, &fetched);
        FormatMediaTypePtr mt(raw);
        if (hr != S_OK || !mt)
            break;
        if (!IsVideoFormatType(mt->formattype))
            continue;
        int interlaced = 0;
        const VIDEOINFOHEADER2* given = nullptr;
        const VIDEOINFOHEADER* vih = GetVideoInfoHeader(mt->pbFormat, mt->cbFormat, mt->formattype, &interlaced, &given);
        if (!vih)
            continue;   // a short block is no video header
        auto* copy = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
        if (copy)
            std::memcpy(copy, vih, sizeof(VIDEOINFOHEADER));
        // If the source block was of the newer kind, GetVideoInfoHeader built a separate header
        // for it, which has to be freed here. Otherwise vih points into the media type and is
        // freed along with that. The copy above has to be made before either happens.
        if (given)
            CoTaskMemFree(const_cast<VIDEOINFOHEADER*>(vih));
        if (!copy)
            return E_OUTOFMEMORY;
        *ppHeader = copy;
        return S_OK;
    }
    // Running out of types without finding a video one still gives S_OK, with the output left
    // null. Callers have to test the pointer and not only the result.
    return SUCCEEDED(hr) ? S_OK : hr;
}

HRESULT CDSFormat::CreateWMAsfReaderFilter(const std::string& srcFile, IGraphBuilder* graph)
{
    constexpr const char* function = "bnx::CDSFormat::CreateWMAsfReaderFilter";
    // The fallback for files that RenderFile did not render completely: the ASF reader is added to
    // the same graph and told to open the file itself.
    ComPtr<IBaseFilter> reader;
    HRESULT hr = AddFilterByCLSID(graph, CLSID_WMAsfReader, "Source URL Filter", &reader);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kFormatLogCategory, function,
                     "AddFilterByCLSID(pGraphBuilder, CLSID_WMAsfReader, L\"Source URL Filter\", &pAsyncReader)", hr,
                     kFormatSource);
        return hr;
    }
    ComPtr<IFileSourceFilter> source;
    hr = reader->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&source));
    if (FAILED(hr)) {
        LOG_ERROR_AT(kFormatLogCategory, function, "pAsyncReader->QueryInterface(IID_IFileSourceFilter, (void**)&pFileSourceFilter)",
                     hr, kFormatSource);
        return hr;
    }
    // A failed load is logged and does not end the method here. The result comes from the header
    // queries below, so S_OK means that the reader could supply the file's Duration attribute.
    hr = source->Load(srcFile.c_str(), nullptr);
    if (FAILED(hr))
        LOG_ERROR_AT(kFormatLogCategory, function, "pFileSourceFilter->Load(szSrcFile,NULL)", hr, kFormatSource);
    ComPtr<IWMHeaderInfo> header;
    hr = reader->QueryInterface(IID_IWMHeaderInfo, reinterpret_cast<void**>(&header));
    if (FAILED(hr)) {
        LOG_ERROR_AT(kFormatLogCategory, function, "pAsyncReader->QueryInterface(IID_IWMHeaderInfo, (void**) &pInfo)", hr,
                     kFormatSource);
        return hr;
    }
    WORD stream = 0;
    WMT_ATTR_DATATYPE type = WMT_TYPE_QWORD;
    uint64_t duration = 0;
    WORD length = sizeof(duration);
    hr = header->GetAttributeByName(&stream, "Duration", &type, reinterpret_cast<BYTE*>(&duration), &length);
    // The attribute counts in units of 100 ns and the source file in microseconds: 50000000
    // becomes 5000000, which is 5 s. The cap comes first, since an unsigned value above INT64_MAX
    // would turn negative in the cast.
    if (SUCCEEDED(hr) && m_pSrcFile)
        m_pSrcFile->m_llDuration = static_cast<int64_t>(std::min<uint64_t>(duration, INT64_MAX)) / 10;
    return hr;
}

HRESULT CDSFormat::LoadFilterFromLibrary(const std::string& library, REFCLSID clsid, IBaseFilter** ppFilter,
                                         void** ppModule)
{
    // Both outputs are cleared first. The module is handed out as soon as the library is loaded,
    // even if a later step fails, so the caller has to pass it to FreeFilterLibrary whatever the
    // result.
    if (ppFilter)
        *ppFilter = nullptr;
    if (ppModule)
        *ppModule = nullptr;
    if (!ppFilter || !ppModule || library.empty())
        return E_POINTER;
    // "\" separated library paths written for Windows become "/" paths; relative ones lie in
    // the program folder. dlopen itself would search the library path and the current folder.
    std::string text = library;
    std::replace(text.begin(), text.end(), '\\', '/');
    std::filesystem::path path(text);
    // For instance "SD-Video\ASF\dteasfi.ax" becomes SD-Video/ASF/dteasfi.ax below the program
    // folder. An absolute path is used as it stands.
    if (path.is_relative())
        path = platform::win::ProgramFolder() / path;
    path = path.lexically_normal();
    // RTLD_NOW makes a library with unresolved symbols fail here and not in the middle of a later
    // call. RTLD_LOCAL keeps its symbols to itself, which matters because filter libraries all
    // export an entry of the same name, DllGetClassObject.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module)
        return E_FAIL;
    *ppModule = module;
    using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
    auto entry = reinterpret_cast<GetClassObject>(dlsym(module, "DllGetClassObject"));
    if (!entry)
        return E_FAIL;
    // The class factory is only needed to create the one filter and is released on return, while
    // the library has to stay loaded for as long as the filter lives.
    ComPtr<IClassFactory> factory;
    HRESULT hr = entry(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr))
        return hr;
    if (!factory)
        return E_FAIL;
    hr = factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(ppFilter));
    return hr;
}

// All objects created from the library must be released before this call, because unloading can
// remove the code that their own Release would run. A null module is accepted, so callers need not
// test for a load that failed.
void CDSFormat::FreeFilterLibrary(void* module)
{
    if (module)
        dlclose(module);
}

// ---- source graph ----

HRESULT CDSFormat::ProbeFileForStream(CSrcFile* srcFile, CDSEngine* engine)
{
    constexpr const char* function = "bnx::CDSFormat::ProbeFileForStream";
    // Switches the shared steps to probing: BuildSrcGraph leaves the renderers in place, and
    // BuildStreamMap describes streams where it would otherwise map them. InitRead sets the mark
    // back to 0.
    m_bProbing = 1;
    if (!srcFile)
        return E_POINTER;
    // Kept beyond this call, because InitRead takes the file name and the described streams from
    // it. The object must therefore live as long as this format reads from it.
    m_pSrcFile = srcFile;
    ComPtr<IUnknown> unknown;
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&unknown));
    ComPtr<IGraphBuilder> graph;
    if (SUCCEEDED(hr)) {
        OleRun(unknown);
        hr = unknown->QueryInterface(IID_IGraphBuilder, reinterpret_cast<void**>(&graph));
    }
    if (FAILED(hr) || !graph) {
        LOG_ERROR_AT(kFormatLogCategory, function, "pGraphBuilder.CreateInstance(CLSID_FilterGraph)", hr, kFormatSource);
        return FAILED(hr) ? hr : E_NOINTERFACE;
    }
    ComPtr<IBaseFilter> splitter;
    hr = BuildSrcGraphAndStreamMap(srcFile->m_szSrcFile, graph, &splitter, engine);
    if (SUCCEEDED(hr))
        m_llDuration = srcFile->GetDurationUs();
    else
        LOG_ERROR_AT(kFormatLogCategory, function,
                     "BuildSrcGraphAndStreamMap( pSrcFile->m_szSrcFile, pGraphBuilder, &pSplitter, pAVEngine)", hr,
                     kFormatSource);
    // The renderers and decoders of a throw-away graph hold files, threads and each other (a
    // connection counts its peer) until they are removed, whatever the probe found.
    FreeAllFilters(graph);
    return hr;
}

HRESULT CDSFormat::InitRead(IGraphBuilder* graph)
{
    constexpr const char* function = "bnx::CDSFormat::InitRead";
    m_bProbing = 0;
    // Entries left from an earlier read refer to pins of an earlier graph. Without this step
    // MapStream would append the new entries behind the stale ones.
    if (m_pStreamMap) {
        const HRESULT hr = DeleteStreamMap(m_pStreamMap);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kFormatLogCategory, function, "DeleteStreamMap(m_pStreamMap)", hr, kFormatSource);
            return hr;
        }
    }
    if (!m_pSrcFile || !graph)
        return E_POINTER;
    // The old splitter has to go first, since the address of this member is passed on below and
    // receives a new reference. The engine is given as null because the codecs were already
    // registered while probing.
    m_pMuxDemux.Release();
    const HRESULT hr = BuildSrcGraphAndStreamMap(m_pSrcFile->m_szSrcFile, graph, &m_pMuxDemux, nullptr);
    if (FAILED(hr))
        LOG_ERROR_AT(kFormatLogCategory, function,
                     "BuildSrcGraphAndStreamMap(m_pSrcFile->m_szSrcFile, pGraphBuilder, &m_pMuxDemux, NULL)", hr,
                     kFormatSource);
    return hr;
}

HRESULT CDSFormat::BuildSrcGraphAndStreamMap(const std::string& srcFile, IGraphBuilder* graph, IBaseFilter** ppSplitter,
                                             CDSEngine* engine)
{
    constexpr const char* function = "bnx::CDSFormat::BuildSrcGraphAndStreamMap";
    if (!ppSplitter)
        return E_POINTER;
    HRESULT hr = BuildSrcGraph(srcFile, graph, ppSplitter);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kFormatLogCategory, function, "BuildSrcGraph(szSrcFile,pGraphBuilder, ppSplitter)", hr, kFormatSource);
        return hr;
    }
    // m_bSDVideoSource is set while the graph is built, so it can only be read after
    // BuildSrcGraph. In other cases the file name alone gives the first guess, which DescribeVideo
    // may refine for MPEG and DVD.
    const int32_t formatId = m_bSDVideoSource ? FORMAT_ID_SDVIDEO : GetFormatIdFromFileName(srcFile);
    hr = BuildStreamMap(*ppSplitter, formatId, engine);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kFormatLogCategory, function, "BuildStreamMap(*ppSplitter,formatID, pEngine)", hr, kFormatSource);
        return hr;
    }
    return S_OK;
}

HRESULT CDSFormat::BuildSrcGraph(const std::string& srcFile, IGraphBuilder* graph, IBaseFilter** ppSplitter)
{
    constexpr const char* function = "bnx::CDSFormat::BuildSrcGraph";
    if (!graph || !ppSplitter)
        return E_POINTER;
    *ppSplitter = nullptr;
    HRESULT hr = S_OK;
    // For a WMV address on the network nothing is rendered here: hr stays S_OK and the graph is
    // used with the filters it already holds.
    if (!(IsURL(srcFile) && m_iFormatID == FORMAT_ID_WMV)) {
        g_log.PrintA(0, kFormatLogCategory, "%s: pGraphBuilder->RenderFile: %s\n", function, srcFile.c_str());
        try {
            hr = graph->RenderFile(srcFile.c_str(), nullptr);
            // A partial success leads here as well as a failure. For a ".wmv" the success of the
            // ASF reader then replaces the partial result, whereas for an ".asf" the partial
            // result is put back, which leads to the second rendering below.
            if (hr != S_OK) {
                const HRESULT rendered = hr;
                hr = CreateWMAsfReaderFilter(srcFile, graph);
                // The ASF reader opens any ASF file, so its success says nothing about the decoders
                // an ".asf" lacked: a partly rendered one stays partly rendered and is taken as an
                // SD-Video recording below.
                if (SUCCEEDED(rendered) && hr == S_OK && EndsWithNoCase(srcFile, ".asf") && srcFile.size() > 4)
                    hr = rendered;
            }
        } catch (...) {
            g_log.PrintA(0, kFormatLogCategory, "%s): Error pGraphBuilder->RenderFile hr=%d\n", function, static_cast<int>(hr));
        }
        g_log.PrintA(0, kFormatLogCategory, "%s): pGraphBuilder->RenderFile hr=%d\n", function, static_cast<int>(hr));
    }
    if (FAILED(hr)) {
        // Whatever rendering left behind (a source without a splitter) must not stay in the
        // caller's graph.
        FreeAllFilters(graph);
        return VFW_E_CANNOT_RENDER;
    }
    if (hr != S_OK) {
        if (EndsWithNoCase(srcFile, ".asf") && srcFile.size() > 4) {
            // A partly rendered ".asf" is an SD-Video recording: render it again with the
            // SD-Video decoders in the graph, which the rendering tries before any other.
            FreeAllFilters(graph);
            CDSFormatSDVid::InsertG726AudioCodecs(graph, nullptr);
            CDSFormatSDVid::InsertMPEG4VideoCodecs(graph, nullptr);
            hr = graph->RenderFile(srcFile.c_str(), nullptr);
            if (FAILED(hr)) {
                LOG_ERROR_AT(kFormatLogCategory, function, "pGraphBuilder->RenderFile(szSrcFile, 0)", hr, kFormatSource);
                FreeAllFilters(graph);
                return hr;
            }
            m_bSDVideoSource = 1;
        }
        // Accepts nothing short of a complete rendering: a file with streams that found no decoder
        // is refused, even after the second attempt with the SD-Video decoders. The filters are
        // removed first so that the caller gets its graph back empty.
        if (hr != S_OK) {
            FreeAllFilters(graph);
            return VFW_E_CANNOT_RENDER;
        }
    }

    ComPtr<IEnumFilters> filters;
    hr = graph->EnumFilters(&filters);
    if (FAILED(hr) || !filters) {
        LOG_ERROR_AT(kFormatLogCategory, function, "pGraphBuilder->EnumFilters(&pFilterEnum)", hr, kFormatSource);
        return FAILED(hr) ? hr : E_POINTER;
    }
    // A probe skips this: its graph is thrown away anyway, and DecoderNameBehind recognises the
    // renderers by name.
    if (!m_bProbing) {
        // Renderers (filters without an output pin) go, so that the chain ends are free; the
        // enumeration restarts after each removal. Bounded: each pass removes one filter.
        for (int pass = 0; pass < 4096; ++pass) {
            // Removing a filter makes a running enumeration stale, so each pass starts afresh,
            // removes at most one renderer and ends the loop when none is left.
            filters->Reset();
            ComPtr<IBaseFilter> renderer;
            ComPtr<IBaseFilter> filter;
            ULONG fetched = 0;
            while (filters->Next(1, &filter, &fetched) == S_OK && filter) {
                ComPtr<IPin> out;
                out.Attach(GetPin(filter, PINDIR_OUTPUT));
                if (!out) {
                    renderer = filter;
                    break;
                }
            }
            if (!renderer)
                break;
            hr = graph->RemoveFilter(renderer);
            if (FAILED(hr)) {
                LOG_ERROR_AT(kFormatLogCategory, function, "pGraphBuilder->RemoveFilter(pFilter)", hr, kFormatSource);
                return hr;
            }
        }
    }
    hr = bnx::FindSplitter(graph, ppSplitter);
    if (FAILED(hr))
        LOG_ERROR_AT(kFormatLogCategory, function, "FindSplitter(pGraphBuilder,ppSplitter)", hr, kFormatSource);
    return hr;
}

// ---- stream map ----

// The kind a media type describes; a format block too short for what is read from it makes the
// type unrecognised, like a format type of no kind.
CDSFormat::StreamKind CDSFormat::ClassifyMediaType(const AM_MEDIA_TYPE& mt)
{
    const bool block = mt.pbFormat != nullptr;
    if (mt.formattype == FORMAT_WaveFormatEx) {
        // The MPEG subtypes are read through a longer structure than plain wave formats, so a
        // block that would do for WAVEFORMATEX can still be too short for them.
        const ULONG need = IsMpeg1WaveSubtype(mt.subtype) ? sizeof(MPEG1WAVEFORMAT) : sizeof(WAVEFORMATEX);
        return block && mt.cbFormat >= need ? StreamKind::Audio : StreamKind::None;
    }
    if (mt.formattype == kFormatVorbis)
        return block && mt.cbFormat >= kVorbisBlockSize ? StreamKind::Audio : StreamKind::None;
    if (mt.formattype == kFormatVorbis2)
        return block && mt.cbFormat >= kVorbis2BlockSize ? StreamKind::Audio : StreamKind::None;
    if (mt.formattype == kFormatSubtitleInfo)
        return StreamKind::SubPicture;   // its block is not read
    // The MPEG-1 block starts with a VIDEOINFOHEADER and the MPEG-2 block with a VIDEOINFOHEADER2.
    // Checking the length of that leading part is enough, because nothing behind it is read.
    if (mt.formattype == FORMAT_VideoInfo || mt.formattype == FORMAT_MPEGVideo)
        return block && mt.cbFormat >= sizeof(VIDEOINFOHEADER) ? StreamKind::Video : StreamKind::None;
    if (mt.formattype == FORMAT_VideoInfo2 || mt.formattype == FORMAT_MPEG2Video)
        return block && mt.cbFormat >= sizeof(VIDEOINFOHEADER2) ? StreamKind::Video : StreamKind::None;
    return StreamKind::None;
}

HRESULT CDSFormat::BuildStreamMap(IBaseFilter* splitter, int32_t formatId, CDSEngine* engine)
{
    constexpr const char* function = "bnx::CDSFormat::BuildStreamMap";
    g_log.PrintA(0, kFormatLogCategory, "\t\t\t%s : BEGIN\n", function);
    // The source file object must be known by now, as both branches work on its streams. The graph
    // is taken from the splitter itself, so a splitter that has not joined a graph is refused.
    if (!splitter || !m_pSrcFile)
        return E_POINTER;
    FILTER_INFO info;
    HRESULT hr = splitter->QueryFilterInfo(&info);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kFormatLogCategory, function, "pSplitter->QueryFilterInfo(&info)", hr, kFormatSource);
        return hr;
    }
    ComPtr<IFilterGraph> infoGraph;
    infoGraph.Attach(info.pGraph);
    ComPtr<IGraphBuilder> graph;
    if (!infoGraph || FAILED(infoGraph->QueryInterface(IID_IGraphBuilder, reinterpret_cast<void**>(&graph))) || !graph)
        return E_POINTER;

    // Only a probe measures the duration and collects codecs. When the file is read again the
    // values found by the probe stay as they are.
    if (m_bProbing) {
        m_SourceCodecs.clear();
        ComPtr<IMediaSeeking> seek;
        hr = graph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seek));
        DWORD capabilities = 0;
        if (SUCCEEDED(hr) && seek)
            hr = seek->GetCapabilities(&capabilities);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kFormatLogCategory, function, "pSeek->GetCapabilities(&dwCapbilities)", hr, kFormatSource);
            return hr;
        }
        LONGLONG duration = 0;
        // Not being able to tell the duration is tolerated and replaced by the default below,
        // whereas a graph that cannot even state its capabilities ends the probe with an error.
        if (capabilities & AM_SEEKING_CanGetDuration) {
            const HRESULT hrDuration = seek->GetDuration(&duration);
            if (FAILED(hrDuration)) {
                LOG_ERROR_AT(kFormatLogCategory, function, "pSeek->GetDuration(&llDuration)", hrDuration, kFormatSource);
                duration = 0;
            }
        }
        if (duration <= 0)
            duration = 1000000;   // a source that cannot tell counts as 0.1 s
        // Seeking counts in units of 100 ns, the source file in microseconds: 100000000 becomes
        // 10000000, which is 10 s.
        m_pSrcFile->m_llDuration = duration / 10;
    }

    ComPtr<IEnumPins> pins;
    hr = splitter->EnumPins(&pins);
    if (FAILED(hr) || !pins) {
        LOG_ERROR_AT(kFormatLogCategory, function, "pSplitter->EnumPins(&pPinsEnum)", hr, kFormatSource);
        return FAILED(hr) ? hr : E_POINTER;
    }

    // This state is carried from pin to pin. DescribeVideo may change the format in it, which then
    // holds for the streams that follow, and MapStream keeps the subtitle destination there.
    WalkState walk;
    walk.graph = graph;
    walk.engine = engine;
    walk.formatId = formatId;
    while (true) {
        ComPtr<IPin> splitterPin;
        ULONG fetched = 0;
        hr = pins->Next(1, &splitterPin, &fetched);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kFormatLogCategory, function, "pPinsEnum->Next(1, &pPin, NULL)", hr, kFormatSource);
            return hr;
        }
        if (hr != S_OK || !splitterPin)
            break;
        bool produced = false;
        hr = WalkPin(walk, splitterPin, &produced);
        if (FAILED(hr))
            return hr;
        // Only pins that yielded a stream advance the index; input pins and unknown types do not.
        // The index becomes the stream's identifier while probing and is used to find the same
        // stream again while reading, so both passes have to count by the same rule.
        if (produced)
            ++walk.streamIndex;
    }
    return S_OK;
}

// Finds the first media type that can be classified, then describes or maps the stream, depending
// on m_bProbing. If the splitter's own type says nothing, the output of the filter behind it is
// tried instead. A pin without any usable type is not an error: the result is S_OK with produced
// left false.
HRESULT CDSFormat::WalkPin(WalkState& walk, IPin* splitterPin, bool* produced)
{
    constexpr const char* function = "bnx::CDSFormat::BuildStreamMap";
    *produced = false;
    ComPtr<IPin> pin(splitterPin);
    bool replaced = false;
    // A pin may be replaced once, by the first output of the filter it feeds.
    for (int round = 0; round < 2; ++round) {
        PIN_DIRECTION dir;
        HRESULT hr = pin->QueryDirection(&dir);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kFormatLogCategory, function, "pPin->QueryDirection(&PinDirThis)", hr, kFormatSource);
            return hr;
        }
        if (dir == PINDIR_INPUT)
            return S_OK;

        std::string pinName;
        PIN_INFO pinInfo;
        hr = pin->QueryPinInfo(&pinInfo);
        if (SUCCEEDED(hr)) {
            pinName = pinInfo.achName;
            // QueryPinInfo adds a reference to the filter it reports. Only the pin's name is
            // wanted here, so the reference is given back at once; otherwise the filter would
            // never be freed.
            if (pinInfo.pFilter)
                pinInfo.pFilter->Release();
        } else {
            LOG_ERROR_AT(kFormatLogCategory, function, "pPin->QueryPinInfo(&pinInfo)", hr, kFormatSource);
        }
        const std::string decoderName = m_bProbing ? DecoderNameBehind(pin) : std::string();

        ComPtr<IEnumMediaTypes> types;
        hr = pin->EnumMediaTypes(&types);
        if (FAILED(hr) || !types) {
            LOG_ERROR_AT(kFormatLogCategory, function, "pPin->EnumMediaTypes(&pEnumType)", hr, kFormatSource);
            return FAILED(hr) ? hr : E_POINTER;
        }
        bool restart = false;
        while (true) {
            AM_MEDIA_TYPE* raw = nullptr;
            ULONG fetched = 0;
            if (types->Next(1, &raw, &fetched) != S_OK || !raw)
                return S_OK;   // no media type left: no stream
            FormatMediaTypePtr mt(raw);
            const StreamKind kind = ClassifyMediaType(*mt);
            if (kind != StreamKind::None) {
                *produced = true;
                if (m_bProbing)
                    return DescribeStream(walk, kind, *mt, pin, pinName, decoderName);
                return MapStream(walk, kind, pin, pinName);
            }
            // After the one replacement the walk stays on this pin and goes through its remaining
            // types. Before it, the first unknown type is enough to move on, provided that a
            // filter with an output pin is connected.
            if (replaced)
                continue;
            ComPtr<IBaseFilter> next;
            if (FAILED(GetConnectedFilter(pin, &next)) || !next)
                continue;
            ComPtr<IPin> nextPin;
            nextPin.Attach(GetPin(next, PINDIR_OUTPUT));
            if (!nextPin)
                continue;
            // From here on the new pin stands for the stream: its types are classified in the next
            // round, and it is the one that gets described or mapped.
            pin = nextPin;
            replaced = true;
            restart = true;
            break;
        }
        if (!restart)
            return S_OK;
    }
    return S_OK;
}

std::string CDSFormat::DecoderNameBehind(IPin* pin)
{
    // Returns the name of the filter connected to the pin, or an empty text if the pin is free or
    // something fails. The name goes into the stream's information for display, so no failure here
    // is logged or passed on.
    ComPtr<IPin> peer;
    if (FAILED(pin->ConnectedTo(&peer)) || !peer)
        return {};
    PIN_INFO pinInfo;
    if (FAILED(peer->QueryPinInfo(&pinInfo)) || !pinInfo.pFilter)
        return {};
    ComPtr<IBaseFilter> filter;
    filter.Attach(pinInfo.pFilter);
    FILTER_INFO filterInfo;
    if (FAILED(filter->QueryFilterInfo(&filterInfo)))
        return {};
    // The graph pointer comes with a reference of its own, which has to be returned although only
    // the name is used.
    if (filterInfo.pGraph)
        filterInfo.pGraph->Release();
    // A pin rendered straight to an output device has no decoder.
    static constexpr const char* kRenderers[] = {"Default DirectSound Device", "Video Renderer",
                                                 "Video MIxing Renderer 9"};
    for (const char* renderer : kRenderers) {
        if (EqualsNoCase(filterInfo.achName, renderer))
            return {};
    }
    return filterInfo.achName;
}

HRESULT CDSFormat::DescribeStream(WalkState& walk, StreamKind kind, const AM_MEDIA_TYPE& mt, IPin* pin,
                                  const std::string& pinName, const std::string& decoderName)
{
    // The identifier depends on the position alone: stream 2 gets SOURCE_CODEC_ID_BASE + 2 in each
    // file. It is unique within a file and repeats between files, which is why
    // CDSEngine::RegisterInputCodec compares names as well.
    const int32_t codecId = SOURCE_CODEC_ID_BASE + walk.streamIndex;
    if (kind == StreamKind::SubPicture) {
        auto stream = std::make_unique<CSrcStream>(STREAM_TYPE_SUBPICTURE);
        // Subtitles start out as skipped and register no codec. MapStream connects a subtitle pin
        // only if this mark has been cleared by the time the file is read.
        stream->m_bSkip = 1;
        stream->SetName(pinName.c_str());
        stream->m_iID = walk.streamIndex;
        m_pSrcFile->AddStream(std::move(stream));
        return S_OK;
    }
    if (kind == StreamKind::Audio)
        return DescribeAudio(walk, mt, codecId, decoderName);
    return DescribeVideo(walk, mt, pin, codecId, decoderName);
}

HRESULT CDSFormat::DescribeAudio(WalkState& walk, const AM_MEDIA_TYPE& mt, int32_t codecId,
                                 const std::string& decoderName)
{
    constexpr const char* function = "bnx::CDSFormat::BuildStreamMap";
    auto stream = std::make_unique<CSrcStream>(STREAM_TYPE_AUDIO);
    CBasicAudioInfo* info = stream->GetAudioInfo();
    if (!info)
        return E_OUTOFMEMORY;
    info->m_iCodecID = codecId;
    info->m_szName = decoderName;
    SourceCodec codec;
    codec.codecId = codecId;
    codec.streamType = STREAM_TYPE_AUDIO;
    WORD formatTag = 0;

    if (mt.formattype == FORMAT_WaveFormatEx) {
        const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
        formatTag = wf->wFormatTag;
        info->nChannels = wf->nChannels;
        // The rate is unsigned in the format block and signed here, so it is capped before the
        // cast and cannot turn negative.
        info->iSampleRate = static_cast<int32_t>(std::min<DWORD>(wf->nSamplesPerSec, INT32_MAX));
        info->nBitsPerSample = wf->wBitsPerSample;
        // Multiplied in 64 bits, since eight times a 32-bit byte rate may not fit. A CD track's
        // 176400 bytes per second give 1411200 bits per second.
        info->iBitRate = ClampToInt32(int64_t{wf->nAvgBytesPerSec} * 8);
        if (IsMpeg1WaveSubtype(mt.subtype)) {
            const auto* mwf = reinterpret_cast<const MPEG1WAVEFORMAT*>(mt.pbFormat);
            // For MPEG audio the rate from the stream's header replaces the one computed from the
            // average byte rate.
            info->iBitRate = ClampToInt32(mwf->dwHeadBitrate);
            if (mwf->fwHeadMode & ACM_MPEG_JOINTSTEREO)
                info->iFlag |= 2;
            std::string layers;
            static constexpr std::pair<WORD, const char*> kLayers[] = {
                {ACM_MPEG_LAYER1, "1"}, {ACM_MPEG_LAYER2, "2"}, {ACM_MPEG_LAYER3, "3"}};
            // The layer field is a bit mask, so a type may name several layers: with the bits for
            // 2 and 3 set the name becomes "MPEG-1 Layer-2/3". The layer 3 bit alone decides about
            // the MP3 mark.
            for (const auto& [bit, text] : kLayers) {
                if (mwf->fwHeadLayer & bit) {
                    if (!layers.empty())
                        layers += "/";
                    layers += text;
                }
            }
            codec.name = "MPEG-1 Layer-" + layers;
            if (mwf->fwHeadLayer & ACM_MPEG_LAYER3)
                codec.mp3 = true;
        } else if ((walk.formatId == FORMAT_ID_MPEG1 || walk.formatId == FORMAT_ID_MPEG2) && info->iBitRate == 0 &&
                   gDShowEditorParams.m_iMpeg2DecoderChoice.load() == 0) {
            // Reached only for MPEG files whose type gives no bit rate, and only with decoder
            // choice 0, as the query looks for the filters of that choice. It costs the settling
            // time and can still return 0. The flag is set in either case.
            info->iBitRate = QueryChosenAudioDecoderBitRate(walk.graph, function);
            info->iFlag |= 1;
        }
    } else if (mt.formattype == kFormatVorbis) {
        info->nChannels = ReadLE16(mt.pbFormat);
        info->iSampleRate = ClampToInt32(ReadLE32(mt.pbFormat + 4));
        info->nBitsPerSample = 0;
        info->iBitRate = ClampToInt32(ReadLE32(mt.pbFormat + 12));
        codec.name = "Vorbis";
    } else {   // Vorbis 2
        // This kind stores channels and sample depth in 32 bits, while the stream information has
        // 16, so larger values are held at 65535. The block carries no bit rate, hence the 0.
        info->nChannels = static_cast<uint16_t>(std::min<uint32_t>(ReadLE32(mt.pbFormat), 0xFFFF));
        info->iSampleRate = ClampToInt32(ReadLE32(mt.pbFormat + 4));
        info->nBitsPerSample = static_cast<uint16_t>(std::min<uint32_t>(ReadLE32(mt.pbFormat + 8), 0xFFFF));
        info->iBitRate = 0;
        codec.name = "Vorbis2";
    }

    // The codec's name for the engine: the format tag's, else the subtype's.
    if (codec.name.empty() && mt.formattype == FORMAT_WaveFormatEx)
        codec.name = GetAudioFormatName(formatTag);
    // MPEG and Vorbis types have their name already. For the rest the format tag is tried first
    // and the subtype second; GetAudioCodecName always returns some text, so the codec never stays
    // nameless.
    if (codec.name.empty() || EqualsNoCase(codec.name, "Unknown"))
        codec.name = GetAudioCodecName(mt.subtype);
    // The tag marks MP3 on its own account, which covers types whose subtype is not among the MPEG
    // ones handled above.
    if (mt.formattype == FORMAT_WaveFormatEx && formatTag == WAVE_FORMAT_MPEGLAYER3)
        codec.mp3 = true;

    if (walk.engine) {
        // The MP3 mark is given with the codec (RegisterSourceCodec), under the engine's lock.
        m_pSrcFile->m_pSrcFormat = RegisterSourceCodec(walk.engine, codec, walk.formatId);
    }
    // Remembered even if no engine was given, so the list covers the audio and video streams of
    // the probe either way. Registration comes first because it may only be done with an engine.
    m_SourceCodecs.push_back(codec);
    stream->m_iID = walk.streamIndex;
    m_pSrcFile->AddStream(std::move(stream));
    return S_OK;
}

HRESULT CDSFormat::DescribeVideo(WalkState& walk, const AM_MEDIA_TYPE& mt, IPin* pin, int32_t codecId,
                                 const std::string& decoderName)
{
    constexpr const char* function = "bnx::CDSFormat::BuildStreamMap";
    auto stream = std::make_unique<CSrcStream>(STREAM_TYPE_VIDEO);
    CBasicVideoInfo* info = stream->GetVideoInfo();
    if (!info)
        return E_OUTOFMEMORY;
    info->m_szName = decoderName;

    int interlaced = 0;
    const VIDEOINFOHEADER2* vih2 = nullptr;
    const VIDEOINFOHEADER* vih = GetVideoInfoHeader(mt.pbFormat, mt.cbFormat, mt.formattype, &interlaced, &vih2);
    if (!vih)
        return S_OK;   // classified blocks are long enough; nothing to describe otherwise
    // GetVideoInfoHeader returns either a pointer into the media type or, for the newer header
    // kind, a block of its own. vih2 tells the two apart, and this guard frees only the second,
    // whichever return is taken.
    struct BlockFree {
        const VIDEOINFOHEADER* block;
        bool owned;
        ~BlockFree()
        {
            if (owned)
                CoTaskMemFree(const_cast<VIDEOINFOHEADER*>(block));
        }
    } blockFree{vih, vih2 != nullptr};

    // A copy, because the missing fields may be filled in below while the media type has to stay
    // unchanged.
    BITMAPINFOHEADER bmi = vih->bmiHeader;
    if (bmi.biWidth == 0 || bmi.biHeight == 0) {
        void* data = nullptr;
        const HRESULT hr = GetNextOutputPinProperty(pin, &data);
        if (FAILED(hr))
            LOG_ERROR_AT(kFormatLogCategory, function, "CDSFormat::GetNextOutputPinProperty(pPin, (VOID**)&pData)", hr,
                         kFormatSource);
        // The pointer is tested and not the result, since the helper may succeed without finding a
        // header.
        if (data) {
            const auto* decoded = static_cast<const VIDEOINFOHEADER*>(data);
            // Only the picture's size and layout come from the decoder. biCompression is left
            // alone, as the codec's name below has to describe the stored stream and not the
            // decoded picture.
            bmi.biWidth = decoded->bmiHeader.biWidth;
            bmi.biHeight = decoded->bmiHeader.biHeight;
            bmi.biSizeImage = decoded->bmiHeader.biSizeImage;
            bmi.biPlanes = decoded->bmiHeader.biPlanes;
            bmi.biBitCount = decoded->bmiHeader.biBitCount;
            CoTaskMemFree(data);
        }
    }

    info->m_iWidth = bmi.biWidth;
    info->m_iHeight = bmi.biHeight;
    info->m_iCodecID = codecId;
    info->m_iQuality = 0;
    info->m_PixelFormat = PixelFormat::RGBA32;
    info->m_iBitrate = ClampToInt32(vih->dwBitRate);

    // The file name cannot tell MPEG-1 from MPEG-2, so the video type settles it, and the streams
    // that follow are registered under the corrected format. The decoder is asked about
    // interlacing only if the header did not already report it and decoder choice 0 is in use,
    // because the question takes the settling time.
    if (interlaced == 0 && (walk.formatId == FORMAT_ID_MPEG1 || walk.formatId == FORMAT_ID_MPEG2)) {
        walk.formatId = mt.formattype == FORMAT_MPEGVideo ? FORMAT_ID_MPEG1 : FORMAT_ID_MPEG2;
        if (gDShowEditorParams.m_iMpeg2DecoderChoice.load() == 0 && ChosenVideoDecoderIsInterlaced(walk.graph, function))
            interlaced = 1;
    }
    info->m_iInterlaceMode = interlaced;
    // The ratio exists only in the newer header: 16 and 9 give about 1.778. With a zero divisor
    // the field keeps the value it was created with.
    if (vih2 && vih2->dwPictAspectRatioY != 0)
        info->m_dAspectRatio = static_cast<double>(vih2->dwPictAspectRatioX) / vih2->dwPictAspectRatioY;
    // The time per frame is in units of 100 ns, so 400000 gives 10000000 / 400000 = 25 frames per
    // second. A type without a frame time leaves rate and scale untouched.
    if (vih->AvgTimePerFrame > 0)
        FrameRateToRational(info->m_iRate, info->m_iScale, 10000000.0 / static_cast<double>(vih->AvgTimePerFrame));
    if (walk.formatId == FORMAT_ID_DVD_NTSC || walk.formatId == FORMAT_ID_DVD_PAL || walk.formatId == FORMAT_ID_DVD) {
        // The height may be negative, which in a bitmap header means that the rows run from top to
        // bottom. Heights of 240 and 480 select NTSC and others PAL, so 576 gives PAL.
        const int32_t height = std::abs(info->m_iHeight);
        walk.formatId = (height == 240 || height == 480) ? FORMAT_ID_DVD_NTSC : FORMAT_ID_DVD_PAL;
    }

    SourceCodec codec;
    codec.codecId = codecId;
    codec.streamType = STREAM_TYPE_VIDEO;
    // The name comes from the compression code if that holds any visible characters, else from the
    // subtype.
    codec.name = TrimBlanks(FourCCToString(bmi.biCompression));
    if (codec.name.empty())
        codec.name = GetVideoCodecName(mt.subtype);
    if (walk.engine)
        m_pSrcFile->m_pSrcFormat = RegisterSourceCodec(walk.engine, codec, walk.formatId);
    g_log.PrintA(0, kFormatLogCategory, "\t\t\t* %s -> Read Video: %d x %d;\n", function, static_cast<int>(info->m_iHeight),
                 static_cast<int>(info->m_iWidth));
    // The DivX mark of a "DX.." codec is given with the codec (RegisterSourceCodec).
    m_SourceCodecs.push_back(codec);
    stream->m_iID = walk.streamIndex;
    m_pSrcFile->AddStream(std::move(stream));
    return S_OK;
}

HRESULT CDSFormat::MapStream(WalkState& walk, StreamKind kind, IPin* pin, const std::string& pinName)
{
    constexpr const char* function = "bnx::CDSFormat::BuildStreamMap";
    // Finds the stream by its position, which works because the probe added the streams in the
    // order in which the walk counts them.
    CSrcStream* srcStream = m_pSrcFile->GetStream(walk.streamIndex);
    if (!srcStream) {
        // The read graph offers a stream the probe did not describe: nothing may read it.
        RemoveDownstreamChain(pin, walk.graph);
        g_log.PrintA(0, kFormatLogCategory, "\t\t\t%s: pin \"%s\" has no described stream %d; left unmapped\n", function,
                     pinName.c_str(), static_cast<int>(walk.streamIndex));
        return S_OK;
    }
    // The nothrow form lets a lack of memory come back as a result code like the other failures.
    // The unique_ptr then frees the entry if it never reaches the map.
    auto* input = new (std::nothrow) CDSInputStream(srcStream);
    if (!input)
        return RC_OUT_OF_MEMORY;
    std::unique_ptr<CDSInputStream> entry(input);

    // A created stream among the mapped ones may carry the identifier of this source stream. It
    // then takes the source stream's place in the entry, so that its handling mode and its mapped
    // state decide what happens to the pin.
    if (kind == StreamKind::Video && !srcStream->m_bSkip) {
        for (int32_t i = 0; i < m_pSrcFile->GetMappedStreamCount(); ++i) {
            CSrcStream* mapped = m_pSrcFile->GetMappedStream(i);
            if (mapped && (mapped->m_uFlags & CSrcStream::FLAG_CREATED) &&
                mapped->HasId(static_cast<uint32_t>(srcStream->m_iID))) {
                srcStream = mapped;
                entry->m_pSrcStream = mapped;
                break;
            }
        }
    }
    if (kind == StreamKind::SubPicture) {
        if (IsPinConnected(pin)) {
            ComPtr<IPin> partner;
            if (SUCCEEDED(pin->ConnectedTo(&partner)) && partner) {
                // Rendering may have connected a different subtitle pin from the one wanted. The
                // first destination found is remembered in the walk and handed to a stream that is
                // not skipped: if pin 1 was connected and pin 3 is wanted, pin 3 inherits the
                // partner of pin 1.
                if (!walk.subtitleDestination)
                    walk.subtitleDestination = partner;
                HRESULT hr = pin->Disconnect();
                if (FAILED(hr))
                    LOG_ERROR_AT(kFormatLogCategory, function, "pPin->Disconnect()", hr, kFormatSource);
                // Disconnect affects only the pin it is called on, so both ends have to be
                // released before either can be connected again.
                hr = partner->Disconnect();
                if (FAILED(hr))
                    LOG_ERROR_AT(kFormatLogCategory, function, "pPinPartner->Disconnect()", hr, kFormatSource);
            }
        }
        if (!srcStream->m_bSkip && walk.subtitleDestination) {
            const HRESULT hr = pin->Connect(walk.subtitleDestination, nullptr);
            if (FAILED(hr))
                LOG_ERROR_AT(kFormatLogCategory, function, "pPin->Connect(pSubDestPin, NULL)", hr, kFormatSource);
        }
    } else {
        CheckStreamStatus(walk.graph, srcStream, entry.get(), pin, m_pSrcFile->IsMappedStream(srcStream));
    }
    entry->SetName(pinName.c_str());
    // From here the map owns the entry, so release() and the insertion belong together.
    m_pStreamMap->push_back(entry.release());
    return S_OK;
}

HRESULT CDSFormat::CheckStreamStatus(IGraphBuilder* graph, CSrcStream* srcStream, CDSInputStream* inputStream,
                                     IPin* pin, bool mapped)
{
    constexpr const char* function = "bnx::CDSFormat::CheckStreamStatus";
    if (!graph || !srcStream || !inputStream || !pin)
        return E_POINTER;
    // Nobody reads an unmapped stream, so its decoder and whatever follows are taken out of the
    // graph and would only cost time. The entry keeps its place in the map without a pin.
    if (!mapped) {
        RemoveDownstreamChain(pin, graph);
        return S_OK;
    }
    const int32_t mode = srcStream->GetHandleMode();
    if (mode == CSrcStream::STREAM_TRANSCODE) {
        // A conversion wants the transcoded stream itself and not decoded pictures, so the decoder
        // is removed. Otherwise it stays, and the transcoder is put between splitter and decoder
        // further down.
        if (m_bForConversion)
            RemoveDownstreamChain(pin, graph);
        m_pVidEnc.Release();
        HRESULT hr = AddFilterByCLSID(graph, CLSID_Mpeg2VideoTranscoder, "MPEG-2 Video Transcoder", &m_pVidEnc);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kFormatLogCategory, function,
                         "::AddFilterByCLSID(pGB, CLSID_Mpeg2VideoTranscoder, L\"MPEG-2 Video Transcoder\", &m_pVidEnc)",
                         hr, kFormatSource);
            return hr;
        }
        ComPtr<IMPG2Transcoder> transcoder;
        hr = m_pVidEnc->QueryInterface(IID_IMPG2Transcoder, reinterpret_cast<void**>(&transcoder));
        // Without its settings interface the transcoder is still used, only with its own defaults,
        // so this is logged and not returned.
        if (FAILED(hr) || !transcoder) {
            LOG_ERROR_AT(kFormatLogCategory, function,
                         "m_pVidEnc->QueryInterface(IID_IMPG2Transcoder, (void**)&pTranscoder)", hr, kFormatSource);
        } else {
            // The setting counts in units of 1000 bytes: 500 gives 500000. It is widened first so
            // that the product is computed in 64 bits.
            hr = transcoder->SetMaxOutputBufSize(int64_t{gDShowEditorParams.m_iMPG2TranscoderBufferKB} * 1000);
            if (FAILED(hr))
                LOG_ERROR_AT(kFormatLogCategory, function, "pTranscoder->SetMaxOutputBufSize(llBufSize)", hr, kFormatSource);
            hr = transcoder->SetParamsWithSize(srcStream->GetStreamSize(), srcStream->GetTranscodeRatio());
            if (FAILED(hr))
                LOG_ERROR_AT(kFormatLogCategory, function, "pTranscoder->SetParamsWithSize(llSize, iRatio)", hr, kFormatSource);
        }
        // ConnectPinChain receives the address of this second pointer, and what it leaves there is
        // then joined to the decoder. The original pin stays available for the search at the end.
        ComPtr<IPin> pinTemp(pin);
        if (IsPinConnected(pin)) {
            // The decoder's input has to be noted before the connection is broken, because
            // afterwards the pin no longer knows its partner.
            ComPtr<IPin> decoderInput;
            hr = pin->ConnectedTo(&decoderInput);
            if (FAILED(hr))
                LOG_ERROR_AT(kFormatLogCategory, function, "pPin->ConnectedTo(&pVidDecPinInput)", hr, kFormatSource);
            hr = graph->Disconnect(pin);
            if (FAILED(hr))
                LOG_ERROR_AT(kFormatLogCategory, function, "pGB->Disconnect(pPin)", hr, kFormatSource);
            if (decoderInput) {
                hr = graph->Disconnect(decoderInput);
                if (FAILED(hr))
                    LOG_ERROR_AT(kFormatLogCategory, function, "pGB->Disconnect(pVidDecPinInput)", hr, kFormatSource);
            }
            hr = ConnectPinChain(graph, m_pVidEnc, &pinTemp);
            if (FAILED(hr))
                LOG_ERROR_AT(kFormatLogCategory, function, "::ConnectPinChain(pGB, m_pVidEnc, &pPinTemp)", hr, kFormatSource);
            if (decoderInput && pinTemp) {
                hr = graph->Connect(pinTemp, decoderInput);
                if (FAILED(hr))
                    LOG_ERROR_AT(kFormatLogCategory, function, "pGB->Connect(pPinTemp, pVidDecPinInput)", hr, kFormatSource);
            }
        } else {
            // The pin is free, as it is after the decoder's removal for a conversion, so the
            // transcoder only needs connecting and nothing has to be joined behind it.
            hr = ConnectPinChain(graph, m_pVidEnc, &pinTemp);
            if (FAILED(hr))
                LOG_ERROR_AT(kFormatLogCategory, function, "ConnectPinChain(pGB, m_pVidEnc, &pPinTemp)", hr, kFormatSource);
        }
    } else if (mode == CSrcStream::STREAM_COPY && m_bForConversion) {
        // Copying passes the stored stream on unchanged, so a conversion has no use for the
        // decoder behind the pin.
        RemoveDownstreamChain(pin, graph);
    }
    ComPtr<IPin> end;
    // Has to come last, since the end of the chain depends on what was removed or inserted above.
    // Attach takes over the reference that the search returns.
    end.Attach(FindChainEndPin(pin));
    inputStream->SetPin(end);
    return S_OK;
}

// The engine's side of probing. Other threads may probe at the same time and the user
// interface reads the engine's lists, so the codec's flag bits go in with it, under the
// engine's lock, instead of being set on a shared codec object afterwards.
CAVFormat* CDSFormat::RegisterSourceCodec(CDSEngine* engine, const SourceCodec& codec, int32_t formatId)
{
    // Subtitles have no codec, so only audio and video get through; for anything else, or without
    // an engine, the result is null.
    if (!engine || (codec.streamType != STREAM_TYPE_VIDEO && codec.streamType != STREAM_TYPE_AUDIO))
        return nullptr;
    const bool video = codec.streamType == STREAM_TYPE_VIDEO;
    uint32_t flags = 0;
    if (!video && codec.mp3)
        flags |= SOURCE_CODEC_FLAG_MP3;
    // Applies to codes of exactly four characters that begin with upper-case DX: "DX50" is marked,
    // while "DX5" and "dx50" are not.
    if (video && codec.name.size() == 4 && codec.name.compare(0, 2, "DX") == 0)
        flags |= SOURCE_CODEC_FLAG_DIVX;
    CAVFormat* format = nullptr;
    engine->RegisterInputCodec(codec.codecId, codec.name, video, formatId, &format, flags);
    return format;
}

// Returns 1 if nothing is connected behind the pin and 0 in all other cases, whether or not
// anything was removed. The result therefore does not tell a failed removal from a successful one.
int RemoveDownstreamChain(IPin* pin, IGraphBuilder* graph)
{
    if (!pin || !IsPinConnected(pin))
        return 1;
    if (!graph)
        return 0;
    ComPtr<IPin> peer;
    if (FAILED(pin->ConnectedTo(&peer)) || !peer)
        return 0;
    PIN_INFO info;
    if (FAILED(peer->QueryPinInfo(&info)) || !info.pFilter)
        return 0;
    ComPtr<IBaseFilter> filter;
    filter.Attach(info.pFilter);
    ComPtr<IFilterChain> chain;
    // A null end filter asks for the whole chain from the given filter onwards. The pin's own
    // filter is not part of it and stays in the graph.
    if (SUCCEEDED(graph->QueryInterface(IID_IFilterChain, reinterpret_cast<void**>(&chain))) && chain)
        chain->RemoveChain(filter, nullptr);
    return 0;
}

std::string GetVideoCodecName(const GUID& subtype)
{
    // Many video subtypes carry a four-character code in their first field, which can be used as
    // the name directly. Types without a readable code are looked up in the table, and an unknown
    // one gives an empty text.
    const std::string fourcc = FourCCToString(subtype.Data1);
    if (IsAlphaNumeric(fourcc))
        return fourcc;
    static const std::pair<GUID, const char*> kNames[] = {
        {MEDIASUBTYPE_RGB1, "RGB1"},
        {MEDIASUBTYPE_RGB4, "RGB4"},
        {MEDIASUBTYPE_RGB8, "RGB8"},
        {MEDIASUBTYPE_RGB565, "RGB565"},
        {MEDIASUBTYPE_RGB555, "RGB555"},
        {MEDIASUBTYPE_RGB24, "RGB24"},
        {MEDIASUBTYPE_RGB32, "RGB32"},
        {MEDIASUBTYPE_ARGB32, "ARGB32"},
        {MEDIASUBTYPE_MPEG2_VIDEO, "MPEG-2"},
        {MEDIASUBTYPE_MPEG1VideoCD, "MPEG-1 Video CD"},
        {MEDIASUBTYPE_MPEG1Packet, "MPEG-1"},
        {MEDIASUBTYPE_MPEG1Payload, "MPEG-1"},
    };
    for (const auto& [guid, name] : kNames) {
        if (guid == subtype)
            return name;
    }
    return {};
}

std::string GetAudioCodecName(const GUID& subtype)
{
    // The first field is read as a four-character code, and two RealAudio codes get a fuller name.
    // A code that is not alphanumeric is dropped, so that numbered types reach the table: 0x161
    // holds the bytes 0x61 and 0x01, is no readable text, and is found there as WMA2.
    std::string name = FourCCToString(subtype.Data1);
    if (EqualsNoCase(name, "cook"))
        name = "RealAudio G2";
    else if (name == "sipr")
        name = "RealAudio 4.0";
    else if (!IsAlphaNumeric(name))
        name.clear();
    if (!name.empty())
        return name;
    static const std::pair<GUID, const char*> kNames[] = {
        {MEDIASUBTYPE_MPEG1Payload, "MPEG-1 Audio"},
        {MEDIASUBTYPE_DOLBY_AC3, "Dolby AC3"},
        {FourCCMap(0x92), "Dolby AC3 over SPDIF"},
        {FourCCMap(0x240), "Dolby AC3 over SPDIF"},
        {FourCCMap(0x241), "Dolby AC3 over SPDIF"},
        {MEDIASUBTYPE_DVD_LPCM_AUDIO, "DVD LPCM Audio"},
        {MEDIASUBTYPE_MPEG2_AUDIO, "MPEG-2"},
        {MEDIASUBTYPE_MPEG1Packet, "MPEG-1"},
        {FourCCMap(0x163), "WMA Lossless"},
        {FourCCMap(0x161), "WMA2"},
        {FourCCMap(0x162), "WMA9"},
        {FourCCMap(0x0A), "WMSP1"},
    };
    for (const auto& [guid, text] : kNames) {
        if (guid == subtype)
            return text;
    }
    // The last resort shows the first field in hexadecimal, padded to four digits: 0x1ff becomes
    // '0x01ff'. Eight digits with prefix and quotes take 12 characters, so the buffer is large
    // enough for any value.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "'0x%04x'", static_cast<unsigned>(subtype.Data1));
    return buffer;
}

} // namespace bnx
