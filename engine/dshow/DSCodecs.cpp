// The DirectShow engine's codec objects: capability records of compressors, the defaults read
// from a compressor, and the wave formats an audio encoder offers after a real source.
#include "engine/dshow/DSCodecs.h"

#include "platform/dshow/DvdInterfaces.h"

#include "engine/dshow/GraphUtils.h"
#include "foundation/log/ErrorLine.h"

#include <cctype>
#include <cstring>
#include <new>
#include <vector>

namespace bnx {

using namespace platform::dshow;
using platform::com::ComPtr;
using platform::com::HRESULT;
using platform::com::IMoniker;

namespace {

constexpr int kCodecsLogCategory = 0;
constexpr CLSID CLSID_BnxDvdNav = platform::com::MakeGuid("6AE11752-30D3-4E8E-B175-2F805CF8EA32");

#define CODEC_ERROR(function, expression, hr, source) LOG_ERROR_AT(kCodecsLogCategory, function, expression, hr, source)

// A record with no capability bit set. ProcessVideoCodec starts from it, and AddFlags falls back
// on it when a codec has no record yet.
VideoCodecCaps DefaultCaps()
{
    return VideoCodecCaps{0, kDSVideoCodecMaxBitRate, 0, 0};
}

bool CodecEqualsNoCase(const std::string& a, const char* b)
{
    // Comparing lengths first means a mere prefix never matches, and keeps the index within both
    // strings in the loop below.
    const size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    // The casts to unsigned char are needed because tolower is undefined for negative values,
    // which a plain char above 0x7F can be.
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Flattens a wave format into a table row. For 16-bit stereo at 44100 Hz, nAvgBytesPerSec is
// 176400, so iBitRate becomes 176400 * 8 = 1411200, while iValue3 keeps the 176400 and nValue3 the
// block alignment of 4.
AudioFormatChoice RowFromWave(const WAVEFORMATEX& wf)
{
    AudioFormatChoice row{};
    row.iSampleRate = static_cast<int32_t>(wf.nSamplesPerSec);
    row.nChannels = wf.nChannels;
    row.iBitRate = static_cast<int32_t>(wf.nAvgBytesPerSec * 8);
    row.nBitsPerSample = wf.wBitsPerSample;
    row.iValue3 = static_cast<int32_t>(wf.nAvgBytesPerSec);
    row.nValue3 = wf.nBlockAlign;
    row.nExtra = wf.cbSize;
    return row;
}

} // namespace

AudioFormatChoice AudioFormatChoiceEndRow()
{
    AudioFormatChoice row;
    // Filling every byte with 0xFF makes each signed field -1 and each 16-bit unsigned field
    // 0xFFFF, which are the values IsAudioFormatChoiceEndRow tests.
    std::memset(&row, 0xFF, sizeof row);
    return row;
}

bool IsAudioFormatChoiceEndRow(const AudioFormatChoice& row)
{
    // All seven fields must match, so a row with just one odd value is not taken for the end. An
    // all-zero row is not the end either, which lets GetRunTimeParamSets leave gaps in its table.
    return row.iSampleRate == -1 && row.nChannels == 0xFFFF && row.iBitRate == -1 && row.nBitsPerSample == 0xFFFF &&
           row.iValue3 == -1 && row.nValue3 == 0xFFFF && row.nExtra == 0xFFFF;
}

// ---- video ----

CDSVideoCodec::CDSVideoCodec(int32_t codecId, std::string name, std::string parsableName, IMoniker*)
    : CVideoCodec(ENGINE_ID_DSHOW), CAbsDSCodec(std::move(name), std::move(parsableName)), m_iCodecID(codecId)
{
}

int CDSVideoCodec::SetVideoInfoHeader(const VIDEOINFOHEADER* header)
{
    if (!header)
        return -4;
    // The copy is made before the member is touched, so when memory runs out the codec keeps its
    // earlier header. Only the fixed-size structure is copied, not any data that follows it in the
    // caller's buffer.
    auto copy = std::unique_ptr<VIDEOINFOHEADER>(new (std::nothrow) VIDEOINFOHEADER(*header));
    if (!copy)
        return -5;
    m_pVih = std::move(copy);
    return 0;
}

int32_t CDSVideoCodec::Flags() const
{
    const VideoCodecCaps* caps = GetCapabilities();
    return caps ? caps->iFlags : 0;
}

void CDSVideoCodec::AddFlags(int32_t bits)
{
    // Works on a copy of the record and stores it back, so the other capability values survive.
    // Bits are only ever added here; to drop one, a whole new record has to be set.
    VideoCodecCaps caps = GetCapabilities() ? *GetCapabilities() : DefaultCaps();
    caps.iFlags |= bits;
    CVideoCodec::SetCapabilities(caps);
}

int CDSVideoCodec::SetCaps(bool quality, bool crunch, bool keyFrame, bool bFrame, bool)
{
    // Collects the bits and adds them in one step: quality and key frames together give 0x1 | 0x4
    // = 0x5. A false argument leaves a bit that is already set as it is, so a DV bit added earlier
    // also survives.
    int32_t bits = 0;
    if (quality)
        bits |= VCODEC_CAP_QUALITY;
    if (crunch)
        bits |= VCODEC_CAP_CRUNCH;
    if (keyFrame)
        bits |= VCODEC_CAP_KEYFRAME;
    if (bFrame)
        bits |= VCODEC_CAP_BFRAME;
    AddFlags(bits);
    return 0;
}

int CDSVideoCodec::SetDefaultValues(long keyFrameRate, long pFramesPerKey, double quality)
{
    m_lDefaultKeyFrameRate = keyFrameRate;
    m_lDefaultPFramesPerKey = pFramesPerKey;
    m_dDefaultQuality = quality;
    return 0;
}

int CDSVideoCodec::SetVBRIndexSupported(int index, bool on)
{
    // The index shifts the first rate-control bit: index 0 gives 0x100, index 2 gives 0x400 and
    // index 4 gives 0x1000. A false `on` changes nothing.
    if (on)
        AddFlags(VCODEC_CAP_VBR_INDEX0 << index);
    return 0;
}

HRESULT ProcessVideoCodec(IMoniker* moniker, CDSVideoCodec* codec)
{
    static constexpr const char* kCodecsFunction = "bnx::ProcessVideoCodec";
    if (!codec)
        return E_POINTER;
    // This replaces any earlier record, so capability bits set before the call are lost.
    // Rate-control bits therefore have to be added after ProcessVideoCodec, not before.
    codec->SetCapabilities(DefaultCaps());
    // 0x10000 is CODEC_FLAG_DV. It must be set in m_uFlags before this call, since this is where
    // it is turned into a capability bit, and it has to follow the reset above.
    if (codec->m_uFlags & 0x10000)
        codec->AddFlags(VCODEC_CAP_DV);
    if (!moniker)
        return E_UNEXPECTED;

    std::string displayName;
    // A failure here is only logged. The name is not used further on, and `hr` is overwritten by
    // the binding.
    HRESULT hr = moniker->GetDisplayName(nullptr, nullptr, &displayName);
    if (FAILED(hr))
        CODEC_ERROR(kCodecsFunction, "pInMoniker->GetDisplayName(NULL, NULL, &strName)", hr, "DShowEngine");

    ComPtr<IBaseFilter> filter;
    try {
        hr = moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter));
    } catch (...) {
        // The layer never throws; a filter that does is treated as broken.
        g_log.PrintW(1, kCodecsLogCategory, L"Bad filter ...\n");
        return E_POINTER;
    }
    if (FAILED(hr) || !filter) {
        CODEC_ERROR(kCodecsFunction, "pInMoniker->BindToObject(NULL, NULL, IID_IBaseFilter,(void**)&pFilter)", hr,
                    "DShowEngine");
        // A binding that reports success but hands out no filter is turned into E_POINTER, so the
        // caller never sees success without the capabilities having been read.
        return FAILED(hr) ? hr : E_POINTER;
    }
    // Only the first output pin (index 0) is asked. A filter without one gives E_NOTIMPL, and the
    // codec keeps the default record, plus the DV bit if it was set.
    ComPtr<IPin> pin;
    if (FAILED(GetPinAt(filter.Get(), PINDIR_OUTPUT, &pin, 0)) || !pin)
        return E_NOTIMPL;
    ComPtr<IAMVideoCompression> compression;
    hr = pin->QueryInterface(IID_IAMVideoCompression, reinterpret_cast<void**>(&compression));
    if (FAILED(hr)) {
        CODEC_ERROR(kCodecsFunction, "pPin->QueryInterface(IID_IAMVideoCompression, (void**) &pVidCompression)", hr,
                    "DShowEngine");
        return hr;
    }
    // First the lengths of the texts, then the texts and the values.
    hr = compression->GetInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (FAILED(hr))
        return hr;
    std::string version, description;
    LONG defaultKeyFrameRate = 0, defaultPFrames = 0, capabilities = 0;
    double defaultQuality = 0;
    hr = compression->GetInfo(&version, &description, &defaultKeyFrameRate, &defaultPFrames, &defaultQuality,
                              &capabilities);
    if (FAILED(hr))
        return hr;
    const bool crunch = (capabilities & CompressionCaps_CanCrunch) != 0;
    const bool keyFrame = (capabilities & CompressionCaps_CanKeyFrame) != 0;
    const bool quality = (capabilities & CompressionCaps_CanQuality) != 0;
    // A default counts only when the compressor says the value can be set. Without
    // CompressionCaps_CanKeyFrame, for example, a reported rate of 250 is stored as 0.
    const long keyDefault = keyFrame ? defaultKeyFrameRate : 0;
    const double qualityDefault = quality ? defaultQuality : 0.0;
    hr = codec->SetCaps(quality, crunch, keyFrame, false, false);
    if (FAILED(hr)) {
        g_log.PrintW(1, kCodecsLogCategory, L"FAILED(hr=0x%x) in pInCodec->SetCaps(bQuality,bCrunch,bKeyFrame,bBFrame,bWindow)\n",
                     static_cast<unsigned>(hr));
        return hr;
    }
    hr = codec->SetDefaultValues(keyDefault, 0, qualityDefault);
    if (FAILED(hr)) {
        g_log.PrintW(1, kCodecsLogCategory,
                     L"FAILED(hr=0x%x) in pInCodec->SetDefaultValues(lDefaultKeyFrameRate,lDefaultPFramesPerKey,dQuality)\n",
                     static_cast<unsigned>(hr));
        return hr;
    }
    return hr;
}

// ---- audio ----

CDSAudioCodec::CDSAudioCodec(int32_t codecId, std::string name, std::string parsableName, IMoniker*,
                             int32_t formatTag)
    : CAudioCodec(ENGINE_ID_DSHOW), CAbsDSCodec(std::move(name), std::move(parsableName)), m_iCodecID(codecId),
      m_iFormatTag(formatTag)
{
}

CDSAudioCodec::~CDSAudioCodec() = default;

void CDSAudioCodec::SetOwnedFormatTable(std::unique_ptr<AudioFormatChoice[]> table)
{
    // The assignment frees the table owned before, so pointers obtained from the codec earlier
    // become invalid. The base class's pointer must be refreshed right after it, or it would still
    // point at the freed table.
    m_pOwnedTable = std::move(table);
    m_pRunTimeParamSets = m_pOwnedTable.get();
}

void CDSAudioCodec::SetSharedFormatTable(const AudioFormatChoice* table)
{
    // Frees an owned table before pointing at the shared one. `table` must therefore not be the
    // codec's own table, and it has to outlive the codec, which never frees it.
    m_pOwnedTable.reset();
    m_pRunTimeParamSets = table;
}

HRESULT CDSAudioCodec::InitRead(const std::string& sourceFile, IGraphBuilder* graph)
{
    static constexpr const char* kCodecsFunction = "bnx::CDSAudioCodec::InitRead";
    if (!graph)
        return E_POINTER;
    g_log.PrintA(0, kCodecsLogCategory, "\t\t\t* bnx::CDSFormat::InitRead() -> BEGIN");
    // RenderFile builds complete chains down to the renderers. These are then removed so that the
    // last output pin of the audio chain is free for the encoder.
    HRESULT hr = graph->RenderFile(sourceFile.c_str(), nullptr);
    if (FAILED(hr)) {
        CODEC_ERROR(kCodecsFunction, "pGraphBuilder->RenderFile(csInFilename, NULL)", hr, "DSAudioCodec");
        FreeAllFilters(graph);
        return hr;
    }
    ComPtr<IEnumFilters> filters;
    hr = graph->EnumFilters(&filters);
    if (FAILED(hr)) {
        CODEC_ERROR(kCodecsFunction, "pGraphBuilder->EnumFilters(&pFilterEnum)", hr, "DSAudioCodec");
        FreeAllFilters(graph);
        return hr;
    }
    // Remove the renderers (filters without an output pin), starting again after each removal;
    // bounded by the number of filters the graph held, so a removal that does nothing cannot loop.
    int removalsLeft = 1024;
    for (;;) {
        IBaseFilter* filter = nullptr;
        hr = filters->Next(1, &filter, nullptr);
        // Next answers S_FALSE at the end of the list, so anything but S_OK leaves the loop. A
        // real error code also leaves it here and is returned below as the result.
        if (hr != S_OK || !filter)
            break;
        ComPtr<IBaseFilter> held;
        // Attach takes over the reference that Next handed out, so the filter is released on every
        // way out of this pass. The pin below is held in the same way.
        held.Attach(filter);
        ComPtr<IPin> out;
        out.Attach(GetPin(filter, PINDIR_OUTPUT));
        if (out)
            continue;
        hr = graph->RemoveFilter(filter);
        if (FAILED(hr)) {
            CODEC_ERROR(kCodecsFunction, "pGraphBuilder->RemoveFilter(pFilter)", hr, "DSAudioCodec");
            return hr;
        }
        if (--removalsLeft == 0)
            return E_UNEXPECTED;
        // Removing a filter puts the enumerator out of step with the graph, so it is dropped and a
        // new one starts from the first filter.
        filters = nullptr;
        hr = graph->EnumFilters(&filters);
        if (FAILED(hr)) {
            CODEC_ERROR(kCodecsFunction, "pGraphBuilder->EnumFilters(&pFilterEnum)", hr, "DSAudioCodec");
            return hr;
        }
    }
    g_log.PrintA(0, kCodecsLogCategory, "\t\t\t* bnx::CDSFormat::InitRead() -> END");
    // After a complete pass this is S_FALSE, which is not a failure. Callers must test it with
    // FAILED and not compare it with S_OK.
    return hr;
}

HRESULT CDSAudioCodec::InitDVDRead(const std::string& reference, IGraphBuilder* graph)
{
    static constexpr const char* kCodecsFunction = "bnx::CDSAudioCodec::InitDVDRead";
    if (!graph)
        return E_POINTER;
    // "<folder>" then six characters: one, the two title digits, three more.
    if (reference.size() < 7)
        return E_INVALIDARG;
    // Positions are counted from the end, so the folder may have any length. With twelve
    // characters, the folder is the first six, and the digits are at indexes 7 and 8; "12" there
    // gives title 1 * 10 + 2 = 12.
    const std::string folder = reference.substr(0, reference.size() - 6);
    const std::string digits = reference.substr(reference.size() - 5, 2);
    if (!std::isdigit(static_cast<unsigned char>(digits[0])) || !std::isdigit(static_cast<unsigned char>(digits[1])))
        return E_INVALIDARG;
    const int title = (digits[0] - '0') * 10 + (digits[1] - '0');
    ComPtr<IBaseFilter> navigator;
    // From here on the navigator stays in the graph even when a later step fails. Unlike InitRead,
    // this method does not empty the graph on failure; that is left to the caller.
    HRESULT hr = AddFilterByCLSID(graph, CLSID_BnxDvdNav, "BNX DVD Nav", &navigator);
    if (FAILED(hr)) {
        CODEC_ERROR(kCodecsFunction, "CoCreateInstance(CLSID_BnxDvdNav, NULL, CLSCTX_INPROC_SERVER, IID_IBaseFilter, ...)", hr,
                    "DSAudioCodec");
        return hr;
    }
    ComPtr<IDvdControl2> control;
    hr = navigator->QueryInterface(IID_IDvdControl2, reinterpret_cast<void**>(&control));
    if (FAILED(hr)) {
        CODEC_ERROR(kCodecsFunction, "pNavigator->QueryInterface(IID_IDvdControl2, (void**)&pDvdControl)", hr, "DSAudioCodec");
        return hr;
    }
    // The directory has to be set before PlayTitle, because the title number is looked up on the
    // disc it names.
    hr = control->SetDVDDirectory(folder.c_str());
    if (FAILED(hr)) {
        CODEC_ERROR(kCodecsFunction, "pDvdControl->SetDVDDirectory(csFolder)", hr, "DSAudioCodec");
        return hr;
    }
    hr = control->PlayTitle(ULONG(title), 0, nullptr);
    if (FAILED(hr))
        CODEC_ERROR(kCodecsFunction, "pDvdControl->PlayTitle(nTitle, 0, NULL)", hr, "DSAudioCodec");
    return hr;
}

std::unique_ptr<AudioFormatChoice[]> CDSAudioCodec::GetRunTimeParamSets(const std::string& sourceFile) const
{
    static constexpr const char* kCodecsFunction = "bnx::CDSAudioCodec::GetRunTimeParamSets";
    // Codecs met in probed files have no parsable name, so there is no encoder to create and
    // nothing is logged.
    if (m_szParsableName.empty() || sourceFile.empty())
        return nullptr;
    ComPtr<IGraphBuilder> graph;
    HRESULT hr = platform::com::CoCreateInstance(CLSID_FilterGraph, nullptr, platform::com::CLSCTX_INPROC_SERVER,
                                                 IID_IGraphBuilder, reinterpret_cast<void**>(&graph));
    if (FAILED(hr)) {
        CODEC_ERROR(kCodecsFunction, "CoCreateInstance(CLSID_FilterGraph, NULL, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, ...)",
                    hr, "DSAudioCodec");
        return nullptr;
    }
    // Empties the graph on every return. It is declared after `graph`, so it runs before the graph
    // is released, and before the filters and pins below, so their references are already gone by
    // then.
    struct GraphCleanup {
        IGraphBuilder* graph;
        ~GraphCleanup() { FreeAllFilters(graph); }
    } cleanup{graph.Get()};

    // Only the first three characters decide, in upper or lower case. The length test keeps
    // shorter names on the file path.
    const bool dvd = sourceFile.size() >= 3 && CodecEqualsNoCase(sourceFile.substr(0, 3), "DVD");
    hr = dvd ? InitDVDRead(sourceFile, graph.Get()) : InitRead(sourceFile, graph.Get());
    if (FAILED(hr)) {
        CODEC_ERROR(kCodecsFunction, dvd ? "InitDVDRead(csInFilename, pGraphBuilder)" : "InitRead(csInFilename, pGraphBuilder)",
                    hr, "DSAudioCodec");
        return nullptr;
    }
    ComPtr<IBaseFilter> splitter;
    hr = FindSplitter(graph.Get(), &splitter);
    if (FAILED(hr) || !splitter) {
        CODEC_ERROR(kCodecsFunction, "bnx::FindSplitter(pGraphBuilder, &pSplitter)", hr, "DSAudioCodec");
        return nullptr;
    }
    ComPtr<IPin> audio;
    audio.Attach(FindPinByMediaType(splitter.Get(), PINDIR_OUTPUT, false));
    // This return and the one after FindChainEndPin give null without a log entry, unlike the
    // failing calls around them.
    if (!audio)
        return nullptr;
    ComPtr<IPin> end;
    end.Attach(FindChainEndPin(audio.Get()));
    if (!end)
        return nullptr;
    ComPtr<IBaseFilter> encoder;
    // The Vorbis encoder is not created from its display name; the ACM wrapper takes its place.
    // AddFilterByCLSID also puts the filter into the graph, whereas the other branch has to call
    // AddFilter itself.
    if (m_szParsableName == VORBIS_ENCODER_NAME) {
        hr = AddFilterByCLSID(graph.Get(), CLSID_ACMWrapper, "ACM Wrapper", &encoder);
        if (FAILED(hr)) {
            CODEC_ERROR(kCodecsFunction, "AddFilterByCLSID(pGraphBuilder, CLSID_ACMWrapper, L\"ACM Wrapper\", &pEncoder)", hr,
                        "DSAudioCodec");
            return nullptr;
        }
    } else {
        hr = CreateFilterFromDisplayName(m_szParsableName.c_str(), &encoder);
        if (FAILED(hr)) {
            CODEC_ERROR(kCodecsFunction, "CreateFilterFromDisplayName(m_szParsableName, &pEncoder)", hr, "DSAudioCodec");
            return nullptr;
        }
        hr = graph->AddFilter(encoder.Get(), "Audio Encoder");
        if (FAILED(hr)) {
            CODEC_ERROR(kCodecsFunction, "pGraphBuilder->AddFilter(pEncoder, L\"Audio Encoder\")", hr, "DSAudioCodec");
            return nullptr;
        }
    }
    // Connecting requires both filters to be in the same graph, and it comes before the query
    // because the formats an encoder offers can depend on its input.
    hr = ConnectFilters(graph.Get(), end.Get(), encoder.Get());
    if (FAILED(hr)) {
        CODEC_ERROR(kCodecsFunction, "bnx::ConnectFilters(pGraphBuilder, pAudioPin, pEncoder)", hr, "DSAudioCodec");
        return nullptr;
    }

    std::unique_ptr<AudioFormatChoice[]> table;
    // Walks the encoder's output pins until GetPinAt finds no more. Pins without IAMStreamConfig
    // are skipped; if none has it, the result is null.
    for (int index = 0;; ++index) {
        ComPtr<IPin> pin;
        if (GetPinAt(encoder.Get(), PINDIR_OUTPUT, &pin, index) != S_OK || !pin)
            break;
        ComPtr<IAMStreamConfig> config;
        if (FAILED(pin->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config))))
            continue;
        int count = 0, size = 0;
        hr = config->GetNumberOfCapabilities(&count, &size);
        if (FAILED(hr)) {
            CODEC_ERROR(kCodecsFunction, "pStreamConfig->GetNumberOfCapabilities(&iCount, &iSize)", hr, "DSAudioCodec");
            return nullptr;
        }
        // Limits what the filter reports before it is used for allocations. Values outside these
        // ranges discard the whole result, including a table from an earlier pin.
        if (count < 0 || count > 65536 || size < 0 || size > 4096)
            return nullptr;
        // Rows of other format types stay zero (never the end row).
        auto rows = std::make_unique<AudioFormatChoice[]>(static_cast<size_t>(count) + 1);
        std::memset(rows.get(), 0, sizeof(AudioFormatChoice) * (static_cast<size_t>(count) + 1));
        std::vector<BYTE> caps(static_cast<size_t>(size) + 64);
        for (int i = 0; i < count; ++i) {
            AM_MEDIA_TYPE* mt = nullptr;
            // Each media type handed out belongs to this loop and must be freed with
            // DeleteMediaType on every path, including a failure that still delivered one. One
            // failing capability discards the whole table.
            hr = config->GetStreamCaps(i, &mt, caps.data());
            if (FAILED(hr) || !mt) {
                CODEC_ERROR(kCodecsFunction, "pStreamConfig->GetStreamCaps(i, &pmt, pSCC)", hr, "DSAudioCodec");
                if (mt)
                    DeleteMediaType(mt);
                return nullptr;
            }
            // The type, the pointer and the size are all checked before the cast, since a format
            // block smaller than WAVEFORMATEX would be read past its end.
            if (mt->formattype == FORMAT_WaveFormatEx && mt->pbFormat && mt->cbFormat >= sizeof(WAVEFORMATEX)) {
                const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
                // The row index equals the capability index, so gaps are kept. Readers must stop
                // at the end row, not at the first zero row. The values are copied, so freeing the
                // media type afterwards does no harm.
                rows[static_cast<size_t>(i)] = RowFromWave(*wf);
                g_log.PrintW(0, kCodecsLogCategory,
                             L"\t\t\t\t\t-> %d. (wFormatEx =%d): %d Hz- %d channel- %d bits- %d byte/s- %d blockAlign- "
                             L"%d size- %d\n",
                             i, wf->wFormatTag, static_cast<int>(wf->nSamplesPerSec), wf->nChannels,
                             wf->wBitsPerSample, static_cast<int>(wf->nAvgBytesPerSec), wf->nBlockAlign, wf->cbSize,
                             static_cast<int>(wf->nAvgBytesPerSec * 8));
            }
            DeleteMediaType(mt);
        }
        rows[static_cast<size_t>(count)] = AudioFormatChoiceEndRow();
        table = std::move(rows); // the last pin with capabilities supplies the table
    }
    return table;
}

} // namespace bnx
