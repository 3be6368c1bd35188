/*
 * Walks a DirectShow graph downwards and logs what it finds: a filter leads to its pins, a pin to
 * its first offered and its agreed media type, and a media type to the format block behind it. In
 * DumpMediaType the format type decides how that block is cast, and a length test comes before the
 * cast block is read. Local holders give back what the enumerations hand out, except that a
 * filter's reference passes to the visitor that receives it. The job dump goes the same way, from
 * files to streams to encoder settings. No state is kept between calls.
 */
#include "graphs/GraphDiagnostics.h"

#include "engine/dshow/MediaTypeNames.h"
#include "engine/model/AVFormat.h"
#include "engine/model/ConversionJob.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/StreamInfo.h"
#include "foundation/log/ErrorLine.h"
#include "graphs/BnxMediaTypes.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

using namespace platform::dshow;
using platform::com::ComPtr;

namespace {

constexpr int kLevel = 9;
constexpr int kRefCountLevel = 0;
constexpr const char* kDiagSource = "GraphDiagnostics";
constexpr const char* kRule = "----------------------------------------------------------\n";

#define DIAG(...) g_log.PrintA(kLevel, GRAPH_LOG_CATEGORY, __VA_ARGS__)

// An enumerated media type owns a separately allocated format block, so it must go through
// DeleteMediaType; a plain delete would lose the block and use the wrong allocator.
struct MediaTypeDeleter {
    void operator()(AM_MEDIA_TYPE* mt) const { DeleteMediaType(mt); }
};
using MediaTypePtr = std::unique_ptr<AM_MEDIA_TYPE, MediaTypeDeleter>;

// The first media type the pin offers (null when none); the enumeration's code in *hr.
MediaTypePtr FirstMediaType(IPin* pin, HRESULT* hr)
{
    ComPtr<IEnumMediaTypes> types;
    *hr = pin->EnumMediaTypes(&types);
    // Success without an enumerator is turned into E_FAIL, so that callers testing only the code
    // still see a failure.
    if (FAILED(*hr) || !types) {
        if (SUCCEEDED(*hr))
            *hr = E_FAIL;
        return nullptr;
    }
    AM_MEDIA_TYPE* mt = nullptr;
    ULONG fetched = 0;
    // An empty enumeration returns null while *hr keeps its success code. DumpPin relies on the
    // difference: it logs an error for a failed enumeration and writes nothing for a pin that
    // offers no type.
    if (types->Next(1, &mt, &fetched) != S_OK || fetched != 1)
        return nullptr;
    return MediaTypePtr(mt);
}

// Presence and length are tested together because a media type may carry a null block or one
// shorter than its format type suggests. Call it before reading through a cast of pbFormat.
bool BlockHolds(const AM_MEDIA_TYPE* mt, size_t bytes)
{
    return mt->pbFormat != nullptr && mt->cbFormat >= bytes;
}

void DumpRect(const char* name, const RECT& r)
{
    DIAG("%s=(%d, %d, %d, %d)\n", name, r.left, r.top, r.right, r.bottom);
}

// The lines VIDEOINFOHEADER and VIDEOINFOHEADER2 share.
template <class Header> void DumpVideoHeader(const Header& h)
{
    DIAG("Bitrate: %u bps\n", h.dwBitRate);
    DIAG("Biterrorrate: %u bps\n", h.dwBitErrorRate);
    DIAG("AvgTimePerFrame: %lld (100-nano-second)\n", static_cast<long long>(h.AvgTimePerFrame));
    DIAG("Format: %dx%d %d bits\n", h.bmiHeader.biWidth, h.bmiHeader.biHeight, h.bmiHeader.biBitCount);
    DumpRect("rcSrc", h.rcSource);
    DumpRect("rcDst", h.rcTarget);
}

// Returns null for a tag outside the list; DumpMediaType then prints the number in hex instead.
// The texts carry their own line ends, so they are printed through "%s" as they are.
const char* WaveTagLine(WORD tag)
{
    switch (tag) {
    case 0x0000: return "FormatTag: UNKOWN\n";
    case 0x0001: return "FormatTag: PCM\n";
    case 0x0050: return "FormatTag: MPEG-1/2\n";
    case 0x0055: return "FormatTag: MP3\n";
    case 0x0161: return "FormatTag: WMA2-9\n";
    case 0x0162: return "FormatTag: WMA9 Professional\n";
    case 0x0163: return "FormatTag: WMA9 Loseless\n";
    case 0x2000: return "FormatTag: AC3\n";
    case 0x2001: return "FormatTag: DTS\n";
    case 0xFFFE: return "FormatTag: WAVEFORMATEXTENSIBLE\n";
    default: return nullptr;
    }
}

// Profiles count from 1, hence the shift by one: 1 gives "Simple", 5 gives "High", while 0 and 6
// fall outside the table and give "Unknown". LevelName works the same way with four entries.
const char* ProfileName(DWORD profile)
{
    static const char* const names[] = {"Simple", "Main", "SNRScalable", "SpatiallyScalable", "High"};
    return profile >= 1 && profile <= 5 ? names[profile - 1] : "Unknown";
}

const char* LevelName(DWORD level)
{
    static const char* const names[] = {"Low", "Main", "High1440", "High"};
    return level >= 1 && level <= 4 ? names[level - 1] : "Unknown";
}

// Hands each filter of the graph to `visit` with the enumeration's reference, which the
// visitor releases. E_POINTER without a graph, else the enumeration's failure or S_OK.
template <class Visit> HRESULT ForEachFilter(IFilterGraph* graph, Visit visit)
{
    if (!graph)
        return E_POINTER;
    ComPtr<IEnumFilters> filters;
    HRESULT hr = graph->EnumFilters(&filters);
    if (FAILED(hr) || !filters)
        return FAILED(hr) ? hr : E_FAIL;
    while (true) {
        // The pointer is raw on purpose: the visitor owns the reference, and DumpFilterRefCounts
        // needs the number that its own Release returns. A smart pointer here would release a
        // second time.
        IBaseFilter* filter = nullptr;
        ULONG fetched = 0;
        hr = filters->Next(1, &filter, &fetched);
        // A failure part way through ends the walk with its code, though the filters before it
        // have already been visited. The normal end, S_FALSE from Next, becomes S_OK.
        if (FAILED(hr))
            return hr;
        if (hr != S_OK || !filter)
            return S_OK;
        visit(filter);
    }
}

} // namespace

int GetPinType(IPin* pin)
{
    if (!pin)
        return -1;
    HRESULT hr = S_OK;
    MediaTypePtr mt = FirstMediaType(pin, &hr);
    if (!mt)
        return -1;
    // The order of the tests decides mixed cases. The subtype comes first, so a sub-picture pin
    // answers 3 whatever its major type; audio comes before video, so a wave format under a video
    // major type answers 1.
    if (mt->subtype == MEDIASUBTYPE_DVD_SUBPICTURE)
        return 3;
    if (mt->majortype == MEDIATYPE_Audio || mt->formattype == FORMAT_WaveFormatEx)
        return 1;
    if (mt->majortype == MEDIATYPE_Video || mt->formattype == FORMAT_VideoInfo2 || mt->formattype == FORMAT_VideoInfo ||
        mt->formattype == FORMAT_MPEGVideo || mt->formattype == FORMAT_MPEG2Video)
        return 0;
    if (mt->majortype == MEDIATYPE_BNX_3GTextInfo)
        return 4;
    return -1;
}

HRESULT DumpGraph(IFilterGraph* graph)
{
    return ForEachFilter(graph, [](IBaseFilter* filter) {
        DumpFilter(filter);
        filter->Release();
    });
}

void DumpFilter(IBaseFilter* filter)
{
    if (!filter)
        return;
    FILTER_INFO info;
    const HRESULT hr = filter->QueryFilterInfo(&info);
    // QueryFilterInfo adds a reference to the graph pointer it returns. Without this release each
    // dump would leave the graph with one reference too many, and it could not be destroyed.
    if (info.pGraph)
        info.pGraph->Release();
    if (FAILED(hr)) {
        DIAG("Could not get the filter info.\n\n");
        return;
    }
    DIAG("Filter 0x%010llx %s:\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(filter)),
         info.achName.c_str());
    ComPtr<IEnumPins> pins;
    if (FAILED(filter->EnumPins(&pins)) || !pins)
        return;
    while (true) {
        // Declared inside the loop so that each pin is released before the next one is fetched.
        ComPtr<IPin> pin;
        ULONG fetched = 0;
        if (pins->Next(1, &pin, &fetched) != S_OK || !pin)
            break;
        DumpPin(pin);
        DIAG("\n");
    }
}

void DumpPin(IPin* pin)
{
    if (!pin)
        return;
    // The preset value stands when QueryDirection fails, so such a pin is printed as "Input".
    PIN_DIRECTION dir = PINDIR_INPUT;
    pin->QueryDirection(&dir);
    ComPtr<IPin> peer;
    // An unconnected pin answers with a failure code, which serves as the test. The peer itself is
    // not used; the holder is there to release the reference that a successful call adds.
    const bool connected = SUCCEEDED(pin->ConnectedTo(&peer));
    DIAG("\t%s Pin: %c %s\n", dir == PINDIR_OUTPUT ? "Output" : "Input ", bnx::StreamTypeLetter(GetPinType(pin)),
         connected ? "Connected" : "Disconnected");

    DIAG("\t\tMediaTypes enumerated: \n");
    HRESULT hr = S_OK;
    // A second enumeration, separate from the one GetPinType made for the letter above. Only the
    // first offered type is dumped under this heading.
    MediaTypePtr first = FirstMediaType(pin, &hr);
    if (FAILED(hr))
        LOG_ERROR_AT(GRAPH_LOG_CATEGORY, "DumpPin", "pPin->EnumMediaTypes(&pEnum)", hr, kDiagSource);
    else if (first)
        DumpMediaType(first.get());

    // The agreed type can differ from the first offered one, so it is dumped separately.
    // CMediaType frees its format block when it leaves the scope.
    if (connected) {
        CMediaType agreed;
        hr = pin->ConnectionMediaType(&agreed);
        if (FAILED(hr)) {
            LOG_ERROR_AT(GRAPH_LOG_CATEGORY, "DumpPin", "pPin->ConnectionMediaType(&amt)", hr, kDiagSource);
        } else {
            DIAG("\t\tMediaType Agreed:\n");
            DumpMediaType(&agreed);
        }
    }
}

void DumpMediaType(const AM_MEDIA_TYPE* mt)
{
    if (!mt)
        return;
    DIAG("%s", kRule);
    DIAG("Major Type: %s\n", GetMajorTypeName(mt->majortype));
    DIAG("FixedSize: %c\n", mt->bFixedSizeSamples ? 'Y' : 'N');
    DIAG("TemporalCompression: %c\n", mt->bTemporalCompression ? 'Y' : 'N');
    DIAG("SampleSize: %u\n", mt->lSampleSize);
    DIAG("Sub Type: %s\n", GetSubTypeName(mt->subtype));

    if (mt->formattype == FORMAT_VideoInfo) {
        DIAG("Format Type: VIDEOINFOHEADER\n");
        if (!BlockHolds(mt, sizeof(VIDEOINFOHEADER)))
            DIAG("Format: NULL\n");
        else
            DumpVideoHeader(*reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat));
    } else if (mt->formattype == FORMAT_VideoInfo2) {
        DIAG("Format Type: VIDEOINFOHEADER2\n");
        if (!BlockHolds(mt, sizeof(VIDEOINFOHEADER2)))
            DIAG("Format: NULL\n");
        else
            DumpVideoInfo(reinterpret_cast<const VIDEOINFOHEADER2*>(mt->pbFormat));
    } else if (mt->formattype == FORMAT_MPEG2Video) {
        DIAG("Format Type: MPEG2Video\n");
        // Only the fixed part is required, because the sequence header behind it has a variable
        // length. Testing for the full sizeof would refuse a 132-byte block whose sequence header
        // is empty.
        if (!BlockHolds(mt, offsetof(MPEG2VIDEOINFO, dwSequenceHeader)))
            DIAG("Format: NULL\n");
        else
            DumpMpeg2VideoInfo(reinterpret_cast<const MPEG2VIDEOINFO*>(mt->pbFormat), mt->cbFormat);
    } else if (mt->formattype == FORMAT_WaveFormatEx) {
        const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
        // The order matters: cbSize may be read only once the first test has shown that 18 bytes
        // exist. With a cbSize of 22 the block must hold 40 bytes; one of 39 is reported as NULL.
        if (!BlockHolds(mt, sizeof(WAVEFORMATEX)) || mt->cbFormat < sizeof(WAVEFORMATEX) + wf->cbSize) {
            DIAG("Format: NULL\n");
        } else {
            DIAG("Format: WaveFormatEx\n");
            const char* tagLine = WaveTagLine(wf->wFormatTag);
            if (!tagLine) {
                // An unknown tag ends the dump here, without the closing rule.
                DIAG("FormatTag: 0x%X\n", wf->wFormatTag);
                return;
            }
            DIAG("%s", tagLine);
            // The rate is an integer division, so 44100 prints as 44 KHz.
            DIAG("%u KHz, %u Channels, %u BitsPerSample, blockalign: %u, %u BytesPerSec\n", wf->nSamplesPerSec / 1000,
                 wf->nChannels, wf->wBitsPerSample, wf->nBlockAlign, wf->nAvgBytesPerSec);
        }
    } else {
        DIAG("Format: Unknown\n");
    }
    DIAG("%s", kRule);
}

void DumpVideoInfo(const VIDEOINFOHEADER2* vih2)
{
    if (!vih2)
        return;
    DumpVideoHeader(*vih2);
    DIAG("Aspect Ratio: %ux%u\n", vih2->dwPictAspectRatioX, vih2->dwPictAspectRatioY);
    const DWORD il = vih2->dwInterlaceFlags;
    if (!(il & AMINTERLACE_IsInterlaced)) {
        DIAG("Interlace: NONE (frames)\n");
    } else {
        std::string text;
        if (il & AMINTERLACE_1FieldPerSample)
            text += " 1FieldPerSample";
        if (il & AMINTERLACE_Field1First)
            text += " Field1First";
        // The irregular pattern sets both pattern bits, so it needs an equality test on the whole
        // mask and must come first; otherwise the single-bit test for Field2Only would match it.
        // The pattern for field 1 only is zero and adds no text.
        if ((il & AMINTERLACE_FieldPatternMask) == AMINTERLACE_FieldPatBothIrregular)
            text += " FieldPatBothIrregular";
        else if (il & AMINTERLACE_FieldPatField2Only)
            text += " FieldPatField2Only";
        else if (il & AMINTERLACE_FieldPatBothRegular)
            text += " FieldPatBothRegular";
        if (il & AMINTERLACE_DisplayModeWeaveOnly)
            text += " DisplayModeWeaveOnly";
        else if (il & AMINTERLACE_DisplayModeBobOrWeave)
            text += " DisplayModeBobOrWeave";
        DIAG("Interlace: 0x%x %s\n", il, text.c_str());
    }
    // The other control bits count only when AMCONTROL_USED is set. With that bit alone, nothing
    // is written.
    const DWORD control = vih2->dwControlFlags;
    if (!(control & AMCONTROL_USED)) {
        DIAG("ControlFlags: NONE\n");
    } else {
        if (control & AMCONTROL_PAD_TO_4x3)
            DIAG("ControlFlags: PAD_TO_4x3\n");
        if (control & AMCONTROL_PAD_TO_16x9)
            DIAG("ControlFlags: PAD_TO_16x9\n");
    }
}

void DumpMpeg2VideoInfo(const MPEG2VIDEOINFO* info, ULONG size)
{
    // Repeats the length test of DumpMediaType because the function can also be called directly.
    // The subtraction below needs it too: a size below the header would wrap round to a huge
    // unsigned number.
    constexpr size_t header = offsetof(MPEG2VIDEOINFO, dwSequenceHeader);
    if (!info || size < header)
        return;
    DumpVideoInfo(&info->hdr);
    DIAG("StartTimeCode: %u\n", info->dwStartTimeCode);
    DIAG("Profile: %s\n", ProfileName(info->dwProfile));
    DIAG("Level: %s\n", LevelName(info->dwLevel));
    DIAG("Flags: 0x%x\n", info->dwFlags);
    // The count comes from the file: never print past the block.
    const size_t bytes = std::min<size_t>(info->cbSequenceHeader, size - header);
    const auto* p = reinterpret_cast<const BYTE*>(info) + header;
    // The heading shows the claimed count, which can exceed the bytes that follow. With a size of
    // 140 and a claim of 100, only 140 - 132 = 8 bytes are printed, in two groups of four.
    std::string line = "SequenceHeader(" + std::to_string(info->cbSequenceHeader) + " bytes):";
    // Room for two hex digits and the terminating zero.
    char hex[4];
    for (size_t i = 0; i < bytes; ++i) {
        if (i % 4 == 0)
            line += ' ';
        std::snprintf(hex, sizeof hex, "%02x", p[i]);
        line += hex;
    }
    DIAG("%s\n", line.c_str());
}

HRESULT DumpFilterRefCounts(IFilterGraph* graph)
{
    return ForEachFilter(graph, [](IBaseFilter* filter) {
        std::string name;
        // The name must be read while the reference is still held. After the release only the
        // pointer's value is printed; the filter is not touched again.
        GetFilterName(filter, name);
        const ULONG count = filter->Release(); // the enumeration's reference
        g_log.PrintA(kRefCountLevel, GRAPH_LOG_CATEGORY, "Filter 0x%llx %s RefCount = %u\n",
                     static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(filter)), name.c_str(), count);
    });
}

HRESULT WaitForStateTransition(IMediaControl* control, DWORD limitMs)
{
    if (!control)
        return E_POINTER;
    using Clock = std::chrono::steady_clock;
    // The steady clock keeps the limit independent of changes to the system time. The deadline is
    // checked only between polls, so the wait can overrun it by up to one poll: with a limit of
    // 1500 ms, polls that use their full second end at 2000 ms. A limit of 0 still polls once.
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    OAFilterState state = 0;
    HRESULT hr = control->GetState(1000, &state);
    while (hr == VFW_S_STATE_INTERMEDIATE && Clock::now() < deadline)
        hr = control->GetState(1000, &state);
    // On a time-out this is VFW_S_STATE_INTERMEDIATE, a success code, so a caller that tests only
    // for failure does not notice that the change is unfinished.
    return hr;
}

namespace {

void DumpVideoValues(const bnx::CBasicVideoInfo& v)
{
    DIAG("\tCodec: %d\n", v.m_iCodecID);
    DIAG("\tSize: %dx%d, A.R. %.2f\n", v.m_iWidth, v.m_iHeight, v.m_dAspectRatio);
    // The rate is a fraction, for example 30000 / 1001 = 29.97; a zero scale prints 0.00 instead
    // of dividing by zero.
    const double rate = v.m_iScale != 0 ? static_cast<double>(v.m_iRate) / v.m_iScale : 0.0;
    DIAG("\tFramerate: %.2f, BitRate: %d bps\n", rate, v.m_iBitrate);
}

void DumpAudioValues(const bnx::CBasicAudioInfo& a)
{
    DIAG("\tCodec: %d\n", a.m_iCodecID);
    DIAG("\tSampleRate: %d, Channels: %d, BitsPerSample: %d, AvgBytesPerSec: %d, BlockAlign: %d\n", a.iSampleRate,
         a.nChannels, a.nBitsPerSample, a.iAvgBytesPerSec, a.nBlockAlign);
}

// Returns `none` both for a missing format and for one whose name comes back empty.
std::string FormatName(const bnx::CAVFormat* format, const char* none)
{
    if (!format)
        return none;
    std::string name;
    format->GetFormatName(name);
    return name.empty() ? std::string(none) : name;
}

} // namespace

void DumpJob(const bnx::CConversionJob* job)
{
    if (!job)
        return;
    const bnx::CSrcInput* input = job->GetSrcInput();
    // A job without input or with an empty file list leaves this null; the source line is still
    // written, with the placeholder and an empty file name.
    const bnx::CSrcFile* src = input && !input->GetSrcFiles().empty() ? input->GetSrcFiles().front() : nullptr;
    const bnx::CDestFile* dest = job->GetDestFile();
    DIAG("Soure File: %s, %s\n", FormatName(src ? src->m_pSrcFormat : nullptr, "<Unknown>").c_str(),
         src ? src->m_szSrcFile.c_str() : "");
    DIAG("Destination File: %s, %s\n", FormatName(dest ? dest->GetFormat() : nullptr, "(NULL)").c_str(),
         dest ? dest->GetDestFileName().c_str() : "");
    if (src) {
        for (int32_t i = 0; i < src->GetStreamCount(); ++i) {
            const bnx::CSrcStream* s = src->GetStream(i);
            if (!s)
                continue;
            DIAG("Source Stream #%d %c %s\n", s->m_iID, bnx::StreamTypeLetter(s->GetStreamType()),
                 (s->m_uFlags & bnx::CSrcStream::FLAG_CREATED) ? "(Combo)" : "");
            if (const auto* v = s->GetVideoInfo())
                DumpVideoValues(*v);
            else if (const auto* a = s->GetAudioInfo())
                DumpAudioValues(*a);
        }
    }
    // Tested only here because the destination line above is written with placeholders even when
    // there is no destination.
    if (!dest)
        return;
    for (const auto& def : dest->GetStreamDefs()) {
        DIAG("Destination Stream %c\n", bnx::StreamTypeLetter(def->GetStreamType()));
        bnx::CParamSet* set = def->GetEncoderParamSet();
        if (def->GetStreamType() == 0) {
            // The settings arrive as a general CParamSet, so the cast checks the real class. A
            // null set also gives null, and no values are printed.
            if (const auto* v = dynamic_cast<const bnx::CBasicVideoInfo*>(set))
                DumpVideoValues(*v);
        } else if (def->GetStreamType() == 1) {
            if (const auto* a = dynamic_cast<const bnx::CBasicAudioInfo*>(set))
                DumpAudioValues(*a);
            else
                DIAG("CBasicAudioInfo * pai- not found (pDestStream->GetEncoderParamSet())).\n");
        }
    }
}
