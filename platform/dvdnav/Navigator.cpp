#include "platform/dvdnav/Navigator.h"

#include "platform/win/DebugLog.h"
#include "platform/dshow/BaseFilter.h"
#include "platform/dshow/DvdInterfaces.h"
#include "platform/dshow/FilterRegistry.h"
#include "platform/dshow/Guids.h"
#include "platform/dshow/MediaType.h"
#include "platform/dvdnav/CommandBudget.h"
#include "platform/dvdnav/DvdDisc.h"
#include "platform/dvdnav/DvdState.h"
#include "platform/dvdnav/PackParser.h"

#include <dvdnav/dvdnav.h>
#include <dvdread/dvd_reader.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace platform::dvdnav {

using namespace platform::dshow;
using platform::com::ComPtr;

namespace {

constexpr int kLogCategory = 55;
constexpr ULONG kNone = 0xFFFFFFFF;
// The sub-picture pin's progress (an empty sample: the stream is complete up to its time) is
// sent each time it moves by a picture at least.
constexpr REFERENCE_TIME kProgressStep = 400'000;
constexpr REFERENCE_TIME kNotTold = INT64_MIN;
constexpr int64_t kNoOrigin = INT64_MIN;
// Events in a row without a block before the reader gives the title up.
constexpr int kMostEventsWithoutBlock = 4096;

// libdvdnav's log lines go to our log; those of a navigator (its `priv`) also reach it, which
// raises the warnings among them as EC_DVD_WARNING (see CDvdNavigator::NoteLibraryLine).
void LogFromNav(void* priv, dvdnav_logger_level_t level, const char* format, va_list args);
const dvdnav_logger_cb kNavLogger = {&LogFromNav};

// The EC_DVD_WARNING a line that libdvdnav logs as a warning or an error stands for, or 0 for
// the notes every folder and menu gives (no encryption library, no region or name block on a
// folder, a language fallback), which are no fault of the disc.
LONG WarningOfLibraryLine(const char* line)
{
    std::string text(line);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const auto has = [&](const char* word) { return text.find(word) != std::string::npos; };
    if (has("encrypted") || has("region") || has("name block") || has("device name") || has("read_name") ||
        has("language"))
        return 0;
    if (has("seek"))
        return DVD_WARNING_Seek;
    if (has("read"))
        return DVD_WARNING_Read;
    if (has("open"))
        return DVD_WARNING_Open;
    if (has("command"))
        return DVD_WARNING_IllegalNavCommand;
    return DVD_WARNING_FormatNotSupported;
}


REFERENCE_TIME TicksToRef(int64_t ticks)
{
    return ticks * 1000 / 9;
}

enum class PinKind { Video, Audio, Subpicture };
constexpr DWORD kSeekingCaps = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanGetDuration | AM_SEEKING_CanGetCurrentPos |
                               AM_SEEKING_CanGetStopPos;

// Nominal rates of the frame headers.
ULONG Ac3BitRate(const uint8_t* p, size_t n)
{
    static const int kKbps[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
    for (size_t i = 0; i + 5 <= n; ++i)
        if (p[i] == 0x0B && p[i + 1] == 0x77) {
            const int code = (p[i + 4] & 0x3F) >> 1;
            if (code < 19)
                return ULONG(kKbps[code]) * 1000;
        }
    return 0;
}

ULONG MpegAudioBitRate(const uint8_t* p, size_t n)
{
    static const int kLayer1[15] = {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448};
    static const int kLayer2[15] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
    static const int kLayer3[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    for (size_t i = 0; i + 3 <= n; ++i)
        if (p[i] == 0xFF && (p[i + 1] & 0xF8) == 0xF8) {
            const int layer = (p[i + 1] >> 1) & 3;   // 3: I, 2: II, 1: III
            const int index = p[i + 2] >> 4;
            if (index == 0 || index == 15 || layer == 0)
                continue;
            const int* table = layer == 3 ? kLayer1 : layer == 2 ? kLayer2 : kLayer3;
            return ULONG(table[index]) * 1000;
        }
    return 0;
}

// 1 when the sequence extension says progressive_sequence, 0 when interlaced, -1 when there
// is none in the bytes.
int ProgressiveSequence(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i + 6 <= n; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == 0xB5 && (p[i + 4] >> 4) == 1)
            return (p[i + 5] >> 3) & 1;
    return -1;
}

ULONG SequenceBitRate(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i + 11 <= n; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == 0xB3) {
            const uint32_t value = (uint32_t(p[i + 8]) << 10) | (uint32_t(p[i + 9]) << 2) | (p[i + 10] >> 6);
            return value * 400;
        }
    return 0;
}

class CDvdNavigator;

// The video pin also answers IMediaSeeking in title time (the graph's and a clip's seeks reach
// the source through the chains behind it): a start places the title there, a stop at or past
// the title's end is its end; a title's range is set through the navigator's segments instead.
class CNavPin final : public CBaseOutputPin, public IMediaSeeking {
public:
    CNavPin(CBaseFilter* nav, CCritSec* lock, HRESULT* phr, const char* name, PinKind kind)
        : CBaseOutputPin("DVD navigator pin", nav, lock, phr, name), m_kind(kind)
    {
    }
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IMediaSeeking && m_kind == PinKind::Video)
            return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
        return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
    }
    // ---- IMediaSeeking (defined with the navigator) ----
    HRESULT GetCapabilities(DWORD* capabilities) override
    {
        if (!capabilities)
            return E_POINTER;
        *capabilities = kSeekingCaps;
        return S_OK;
    }
    HRESULT CheckCapabilities(DWORD* capabilities) override
    {
        if (!capabilities)
            return E_POINTER;
        const DWORD asked = *capabilities;
        *capabilities &= kSeekingCaps;
        return *capabilities == asked ? S_OK : *capabilities ? S_FALSE : E_FAIL;
    }
    HRESULT IsFormatSupported(const GUID* format) override
    {
        return !format ? E_POINTER : *format == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
    }
    HRESULT QueryPreferredFormat(GUID* format) override { return GetTimeFormat(format); }
    HRESULT GetTimeFormat(GUID* format) override
    {
        if (!format)
            return E_POINTER;
        *format = TIME_FORMAT_MEDIA_TIME;
        return S_OK;
    }
    HRESULT IsUsingTimeFormat(const GUID* format) override { return IsFormatSupported(format); }
    HRESULT SetTimeFormat(const GUID* format) override
    {
        return !format ? E_POINTER : *format == TIME_FORMAT_MEDIA_TIME ? S_OK : E_INVALIDARG;
    }
    HRESULT GetDuration(LONGLONG* duration) override;
    HRESULT GetStopPosition(LONGLONG* stop) override { return GetDuration(stop); }
    HRESULT GetCurrentPosition(LONGLONG* current) override;
    HRESULT ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source, const GUID* sourceFormat) override
    {
        if (!target)
            return E_POINTER;
        if ((targetFormat && *targetFormat != TIME_FORMAT_MEDIA_TIME) ||
            (sourceFormat && *sourceFormat != TIME_FORMAT_MEDIA_TIME))
            return E_INVALIDARG;
        *target = source;
        return S_OK;
    }
    HRESULT SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) override;
    HRESULT GetPositions(LONGLONG* current, LONGLONG* stop) override
    {
        HRESULT hr = current ? GetCurrentPosition(current) : S_OK;
        if (SUCCEEDED(hr) && stop)
            hr = GetDuration(stop);
        return hr;
    }
    HRESULT GetAvailable(LONGLONG* earliest, LONGLONG* latest) override
    {
        if (earliest)
            *earliest = 0;
        return latest ? GetDuration(latest) : S_OK;
    }
    HRESULT SetRate(double rate) override { return rate == 1.0 ? S_OK : E_INVALIDARG; }
    HRESULT GetRate(double* rate) override
    {
        if (!rate)
            return E_POINTER;
        *rate = 1.0;
        return S_OK;
    }
    HRESULT GetPreroll(LONGLONG* preroll) override
    {
        if (!preroll)
            return E_POINTER;
        *preroll = 0;
        return S_OK;
    }
    HRESULT CheckMediaType(const CMediaType* mt) override
    {
        std::lock_guard lock(m_typeLock);
        if (m_type.majortype == GUID_NULL)
            return VFW_E_NO_TYPES;
        return mt->majortype == m_type.majortype && mt->subtype == m_type.subtype ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT GetMediaType(int position, CMediaType* mt) override
    {
        if (position < 0)
            return E_INVALIDARG;
        std::lock_guard lock(m_typeLock);
        if (position > 0 || m_type.majortype == GUID_NULL)
            return VFW_S_NO_MORE_ITEMS;
        *mt = m_type;
        return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override
    {
        ALLOCATOR_PROPERTIES want = *request, actual;
        if (m_kind == PinKind::Video) {
            // Whole pictures: an intra picture at the disc's peak rate fits several times over.
            want.cBuffers = std::max<LONG>(want.cBuffers, 8);
            want.cbBuffer = std::max<LONG>(want.cbBuffer, 1 << 20);
        } else {
            want.cBuffers = std::max<LONG>(want.cBuffers, 64);
            want.cbBuffer = std::max<LONG>(want.cbBuffer, 4096);   // one pack's payload at most
        }
        if (want.cbAlign <= 0)
            want.cbAlign = 1;
        return allocator->SetProperties(&want, &actual);
    }
    // The type offered from now on; a connected pin sends it with its next sample.
    void SetType(const CMediaType& type)
    {
        std::lock_guard lock(m_typeLock);
        if (type == m_type)
            return;
        m_type = type;
        m_typeChanged = IsConnected();
    }
    CMediaType Type()
    {
        std::lock_guard lock(m_typeLock);
        return m_type;
    }
    // An empty sample at `time` (start and stop, so that no reader adds to MAX_TIME).
    HRESULT SendProgress(REFERENCE_TIME time)
    {
        static const uint8_t kNothing = 0;
        return Send(&kNothing, 0, &time, false, true, &time);
    }
    HRESULT Send(const uint8_t* data, size_t size, const REFERENCE_TIME* start, bool discontinuity,
                 bool syncPoint = true, const REFERENCE_TIME* stop = nullptr)
    {
        if (!IsConnected())
            return S_OK;
        IMediaSample* sample = nullptr;
        HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
        if (FAILED(hr))
            return hr;
        BYTE* buffer = nullptr;
        sample->GetPointer(&buffer);
        const LONG n = std::min<LONG>(LONG(size), sample->GetSize());
        std::memcpy(buffer, data, size_t(n));
        sample->SetActualDataLength(n);
        REFERENCE_TIME t = start ? *start : 0, end = stop ? *stop : 0;
        sample->SetTime(start ? &t : nullptr, stop ? &end : nullptr);
        sample->SetSyncPoint(syncPoint ? 1 : 0);
        sample->SetDiscontinuity(discontinuity ? 1 : 0);
        {
            std::lock_guard lock(m_typeLock);
            if (m_typeChanged) {
                sample->SetMediaType(&m_type);
                m_typeChanged = false;
            }
        }
        hr = Deliver(sample);
        sample->Release();
        return hr;
    }
    PinKind Kind() const { return m_kind; }

private:
    PinKind m_kind;
    std::mutex m_typeLock;
    CMediaType m_type;
    bool m_typeChanged = false;
};

// Cuts the video elementary stream into access units: one picture each, with the sequence and
// GOP headers before it. The time of a unit is the PES time of the payload in which its
// picture header begins.
class PictureFramer {
public:
    struct Unit {
        std::vector<uint8_t> bytes;
        bool hasTime = false;
        REFERENCE_TIME time = 0;
        bool syncPoint = false;   // begins with a sequence or GOP header
    };
    void Reset()
    {
        m_unit = Unit{};
        m_hasPicture = false;
        m_window = 0xFFFFFFFF;
    }
    // Adds a payload; calls `emit` for every unit it completes.
    template <typename Emit>
    void Add(const uint8_t* data, size_t size, const REFERENCE_TIME* time, Emit emit)
    {
        bool timeUsed = false;
        for (size_t i = 0; i < size; ++i) {
            const uint8_t b = data[i];
            m_unit.bytes.push_back(b);
            m_window = (m_window << 8) | b;
            if ((m_window & 0xFFFFFF00u) != 0x00000100u)
                continue;
            const bool header = b == 0xB3 || b == 0xB8;
            if ((header || b == 0x00) && m_hasPicture) {
                Unit done;
                done.bytes.assign(m_unit.bytes.begin(), m_unit.bytes.end() - 4);
                done.hasTime = m_unit.hasTime;
                done.time = m_unit.time;
                done.syncPoint = m_unit.syncPoint;
                m_unit = Unit{};
                m_unit.bytes.assign({0, 0, 1, b});
                m_hasPicture = false;
                emit(done);
            }
            if (header && !m_hasPicture && m_unit.bytes.size() == 4)
                m_unit.syncPoint = true;
            if (b == 0x00) {
                m_hasPicture = true;
                if (time && !timeUsed) {
                    m_unit.hasTime = true;
                    m_unit.time = *time;
                    timeUsed = true;
                }
            }
        }
    }
    template <typename Emit>
    void Flush(Emit emit)
    {
        if (m_hasPicture)
            emit(m_unit);
        Reset();
    }

private:
    Unit m_unit;
    bool m_hasPicture = false;
    uint32_t m_window = 0xFFFFFFFF;
};

struct Segment {
    int64_t start = 0;   // 90 kHz title time
    int64_t end = 0;
};

// The filter's Stop and the DVD control's Stop share a signature; these two faces give each
// its own body.
class CNavFilterFace : public CBaseFilter {
public:
    using CBaseFilter::CBaseFilter;
    HRESULT Stop() final { return StopFilter(); }

protected:
    virtual HRESULT StopFilter() = 0;
};

class CDvdControlFace : public IDvdControl2 {
public:
    HRESULT Stop() final { return StopPlayback(); }

protected:
    virtual HRESULT StopPlayback() = 0;
};

class CDvdNavigator final : public CNavFilterFace, public CDvdControlFace, public IDvdInfo2, public IBnxDvdNav {
public:
    CDvdNavigator(IUnknown* outer, HRESULT* phr, const CLSID& clsid, bool followProgram)
        : CNavFilterFace("Brennix DVD Navigator", outer, &m_filterLock, clsid, phr), m_followProgram(followProgram)
    {
        m_pins[0] = std::make_unique<CNavPin>(this, &m_filterLock, phr, "Video", PinKind::Video);
        m_pins[1] = std::make_unique<CNavPin>(this, &m_filterLock, phr, "AC3", PinKind::Audio);
        m_pins[2] = std::make_unique<CNavPin>(this, &m_filterLock, phr, "SubPicture", PinKind::Subpicture);
        SetDiscDefaultTypes();
    }
    ~CDvdNavigator() override
    {
        StopReading();
        if (m_nav)
            dvdnav_close(m_nav);
    }

    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IDvdControl2)
            return GetInterface(static_cast<IDvdControl2*>(this), ppv);
        if (riid == IID_IDvdInfo2)
            return GetInterface(static_cast<IDvdInfo2*>(this), ppv);
        if (riid == IID_IBnxDvdNav)
            return GetInterface(static_cast<IBnxDvdNav*>(this), ppv);
        return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
    }

    int GetPinCount() override { return 3; }
    CBasePin* GetPin(int n) override { return n >= 0 && n < 3 ? m_pins[size_t(n)].get() : nullptr; }

    using CNavFilterFace::Pause;
    HRESULT Pause() override
    {
        CAutoLock lock(&m_filterLock);
        const bool starting = IsStopped();
        HRESULT hr = CBaseFilter::Pause();
        if (SUCCEEDED(hr) && starting)
            StartReading();
        return hr;
    }
    HRESULT StopFilter() override
    {
        // The reading thread may be waiting for a downstream buffer: flushing first lets it go.
        StopReading();
        CAutoLock lock(&m_filterLock);
        return CBaseFilter::Stop();
    }

    // ---- IDvdControl2 ----
    HRESULT SetDVDDirectory(const char* path) override
    {
        if (!path)
            return E_POINTER;
        if (m_reading)
            return VFW_E_NOT_STOPPED;
        std::unique_ptr<DvdDisc> disc;
        std::string why;
        HRESULT hr = DvdDisc::Open(path, disc, &why);
        if (FAILED(hr)) {
            platform::win::DebugLog(0, kLogCategory, "Brennix DVD Navigator: SetDVDDirectory(%s) failed: %s (hr=0x%x)\n", path,
                         why.c_str(), unsigned(hr));
            return hr;
        }
        dvdnav_t* nav = nullptr;
        if (dvdnav_open2(&nav, this, &kNavLogger, disc->ReadFolder().c_str()) != DVDNAV_STATUS_OK) {
            platform::win::DebugLog(0, kLogCategory, "Brennix DVD Navigator: libdvdnav cannot open %s\n", path);
            if (nav)
                dvdnav_close(nav);
            return VFW_E_INVALID_FILE_FORMAT;
        }
        dvdnav_set_readahead_flag(nav, 1);
        dvdnav_set_PGC_positioning_flag(nav, 1);
        {
            std::lock_guard navLock(m_navLock);
            std::lock_guard lock(m_stateLock);
            if (m_nav)
                dvdnav_close(m_nav);
            m_nav = nav;
            m_disc = std::move(disc);
            m_title = 0;
            m_info = nullptr;
            m_playing = false;
            m_inMenu = false;
            m_still = false;
            m_menuPlayed = false;
            m_placeCell = m_placeProgram = m_placeTitleSet = 0;
            m_resumeTitle = 0;
            m_measured = false;
            m_videoBitRate = 0;
            std::fill(std::begin(m_audioBitRate), std::end(m_audioBitRate), 0);
            // A disc with menus starts where its first-play program goes (run by the reader once
            // the graph runs, unless a title or a menu is asked for first). Its pins offer its
            // first playable title's streams meanwhile, so that they can be rendered now.
            m_firstTitle = nullptr;
            if (m_disc->HasMenus())
                for (int t = 1; t <= m_disc->TitleCount() && !m_firstTitle; ++t)
                    if (const DvdTitleInfo* info = m_disc->Title(t); info && !info->broken)
                        m_firstTitle = info;
            m_domain = m_firstTitle ? DVD_DOMAIN_FirstPlay : DVD_DOMAIN_Stop;
            if (!m_firstTitle)
                return S_OK;
            SetPinTypesLocked(*m_firstTitle, FirstAudioStream(*m_firstTitle));
        }
        // With the rates and the interlacing measured from the title's data.
        RefreshTitleInfo();
        return S_OK;
    }

    HRESULT PlayTitle(ULONG title, DWORD flags, IDvdCmd** cmd) override
    {
        if (cmd)
            *cmd = nullptr;
        const DvdTitleInfo* info = nullptr;
        {
            std::lock_guard lock(m_stateLock);
            if (!m_disc)
                return VFW_E_DVD_INVALIDDOMAIN;
            info = m_disc->Title(int(title));
        }
        if (!info) {
            platform::win::DebugLog(0, kLogCategory, "Brennix DVD Navigator: there is no title %u\n", unsigned(title));
            return E_INVALIDARG;
        }
        if (info->broken) {
            platform::win::DebugLog(0, kLogCategory, "Brennix DVD Navigator: title %u cannot be played: %s\n", unsigned(title),
                         info->fault.c_str());
            return VFW_E_INVALID_FILE_FORMAT;
        }
        const HRESULT hr = Reposition(flags, [&]() -> HRESULT {
            if (dvdnav_title_play(m_nav, int32_t(title)) != DVDNAV_STATUS_OK)
                return E_FAIL;
            EnterTitleNavLocked(int(title), info, 0, false);
            return S_OK;
        });
        // The pins' types carry the measured rates and the interlacing from the start.
        if (SUCCEEDED(hr))
            RefreshTitleInfo();
        return hr;
    }

    HRESULT PlayAtTime(DVD_HMSF_TIMECODE* time, DWORD flags, IDvdCmd** cmd) override
    {
        if (cmd)
            *cmd = nullptr;
        if (!time)
            return E_POINTER;
        const DvdTitleInfo* info = nullptr;
        {
            std::lock_guard lock(m_stateLock);
            if (!m_playing || !m_info || m_domain != DVD_DOMAIN_Title)
                return VFW_E_DVD_INVALIDDOMAIN;
            info = m_info;
        }
        const int rate = info->framesPerSecondDen == 1 ? info->framesPerSecondNum
                                                        : (info->framesPerSecondNum + info->framesPerSecondDen - 1) /
                                                              info->framesPerSecondDen;
        if (time->bFrames >= rate || time->bMinutes > 59 || time->bSeconds > 59)
            return E_INVALIDARG;
        const int64_t target = (int64_t(time->bHours) * 3600 + time->bMinutes * 60 + time->bSeconds) * 90000 +
                               int64_t(time->bFrames) * 90000 * info->framesPerSecondDen / info->framesPerSecondNum;
        int64_t sector = 0;
        int cell = 0;
        if (!DvdDisc::PlaceTime(*info, target, &sector, &cell))
            return E_INVALIDARG;
        return Reposition(flags, [&]() -> HRESULT {
            // Before the title's first block the program chain is not entered yet: the reader
            // seeks once it is.
            m_pendingSector = -1;
            if (dvdnav_sector_search(m_nav, sector, SEEK_SET) != DVDNAV_STATUS_OK)
                m_pendingSector = sector;
            std::lock_guard lock(m_stateLock);
            m_titleTime = target;
            return S_OK;
        });
    }

    // A saved state plays again as PlayTitle and a seek to its time, with its streams. A state
    // of another disc, or naming a title this disc lacks, is refused before anything moves.
    HRESULT SetState(IDvdState* state, DWORD flags, IDvdCmd** cmd) override
    {
        if (cmd)
            *cmd = nullptr;
        if (!state)
            return E_POINTER;
        ComPtr<IBnxDvdStateRecord> holder;
        DvdStateRecord record;
        if (FAILED(state->QueryInterface(IBnxDvdStateRecord::kIID, reinterpret_cast<void**>(&holder))) ||
            FAILED(holder->GetRecord(&record)))
            return E_INVALIDARG;
        const DvdTitleInfo* info = nullptr;
        {
            std::lock_guard lock(m_stateLock);
            if (!m_disc)
                return VFW_E_DVD_INVALIDDOMAIN;
            if (record.discId != m_disc->DiscId()) {
                platform::win::DebugLog(0, kLogCategory, "Brennix DVD Navigator: SetState of disc %llu refused on disc %llu\n",
                             static_cast<unsigned long long>(record.discId),
                             static_cast<unsigned long long>(m_disc->DiscId()));
                return E_INVALIDARG;
            }
            info = m_disc->Title(int(record.title));
        }
        if (!info || record.domain != DVD_DOMAIN_Title || record.time < 0) {
            platform::win::DebugLog(0, kLogCategory, "Brennix DVD Navigator: SetState of title %u refused: no such place\n",
                         unsigned(record.title));
            return E_INVALIDARG;
        }
        HRESULT hr = PlayTitle(record.title, flags, nullptr);
        if (FAILED(hr))
            return hr;
        SelectAudioStream(record.audio, flags, nullptr);
        SelectSubpictureStream(record.subpicture, flags, nullptr);
        SetSubpictureState(record.subpictureOn ? 1 : 0, flags, nullptr);
        // The seek's time code: whole seconds and the frame within the second.
        const int64_t seconds = record.time / 10000000;
        const int64_t rest = record.time % 10000000;
        DVD_HMSF_TIMECODE tc;
        tc.bHours = uint8_t(std::min<int64_t>(seconds / 3600, 255));
        tc.bMinutes = uint8_t(seconds / 60 % 60);
        tc.bSeconds = uint8_t(seconds % 60);
        tc.bFrames = uint8_t(rest * info->framesPerSecondNum / info->framesPerSecondDen / 10000000);
        hr = PlayAtTime(&tc, flags, nullptr);
        if (FAILED(hr))
            platform::win::DebugLog(0, kLogCategory, "Brennix DVD Navigator: SetState cannot seek title %u to %02d:%02d:%02d:%02d (hr=0x%x)\n",
                         unsigned(record.title), tc.bHours, tc.bMinutes, tc.bSeconds, tc.bFrames, unsigned(hr));
        return hr;
    }

    HRESULT SelectAudioStream(ULONG stream, DWORD, IDvdCmd** cmd) override
    {
        return SelectStream(stream, cmd, m_audio, [&](const DvdTitleInfo& t) {
            return stream < t.attributes.ulNumberOfAudioStreams && t.audioStreamId[stream] >= 0;
        }, [&] {
            UpdatePinTypesLocked();
            m_events.push_back({EC_DVD_AUDIO_STREAM_CHANGE, LONG_PTR(stream), 0});
        });
    }

    HRESULT SelectSubpictureStream(ULONG stream, DWORD, IDvdCmd** cmd) override
    {
        return SelectStream(stream, cmd, m_sub, [&](const DvdTitleInfo& t) {
            return stream < t.attributes.ulNumberOfSubpictureStreams && t.subpictureStreamId[stream] >= 0;
        }, [&] { m_events.push_back({EC_DVD_SUBPICTURE_STREAM_CHANGE, LONG_PTR(stream), m_subOn}); });
    }

    HRESULT SetSubpictureState(BOOL on, DWORD, IDvdCmd** cmd) override
    {
        if (cmd)
            *cmd = nullptr;
        {
            std::lock_guard lock(m_stateLock);
            if (m_subOn != (on != 0)) {
                m_subOn = on != 0;
                m_events.push_back({EC_DVD_SUBPICTURE_STREAM_CHANGE, m_sub, m_subOn});
            }
        }
        PostEvents();
        return S_OK;
    }

    HRESULT SelectAngle(ULONG angle, DWORD flags, IDvdCmd** cmd) override
    {
        if (cmd)
            *cmd = nullptr;
        if (angle == kNone)
            return S_OK;
        int angles = 0;
        {
            std::lock_guard lock(m_stateLock);
            if (!m_info)
                return VFW_E_DVD_INVALIDDOMAIN;
            angles = m_info->angles;
        }
        if (angle < 1 || int(angle) > angles)
            return E_INVALIDARG;
        if (angles == 1)
            return S_OK;
        return Reposition(flags, [&]() -> HRESULT {
            return dvdnav_angle_change(m_nav, int32_t(angle)) == DVDNAV_STATUS_OK ? S_OK : E_FAIL;
        });
    }

    HRESULT ShowMenu(DVD_MENU_ID menu, DWORD flags, IDvdCmd** cmd) override
    {
        if (cmd)
            *cmd = nullptr;
        {
            std::lock_guard lock(m_stateLock);
            if (!m_nav)
                return VFW_E_DVD_INVALIDDOMAIN;
        }
        DVDMenuID_t id = ::DVD_MENU_Root;
        switch (menu) {
        case dshow::DVD_MENU_Title: id = ::DVD_MENU_Title; break;
        case dshow::DVD_MENU_Root: id = ::DVD_MENU_Root; break;
        case dshow::DVD_MENU_Subpicture: id = ::DVD_MENU_Subpicture; break;
        case dshow::DVD_MENU_Audio: id = ::DVD_MENU_Audio; break;
        case dshow::DVD_MENU_Angle: id = ::DVD_MENU_Angle; break;
        case dshow::DVD_MENU_Chapter: id = ::DVD_MENU_Part; break;
        default: return E_INVALIDARG;
        }
        // A disc without menus leaves the title playing.
        {
            std::lock_guard lock(m_stateLock);
            if (!m_disc->HasMenus()) {
                platform::win::DebugLog(0, kLogCategory, "Brennix DVD Navigator: the disc has no menus\n");
                return VFW_E_DVD_INVALIDDOMAIN;
            }
        }
        // The reading thread plays the menu until a button, Resume or another title takes it
        // back to a title.
        return Reposition(flags, [&]() -> HRESULT {
            if (dvdnav_menu_call(m_nav, id) != DVDNAV_STATUS_OK && !CallMenuFromStartNavLocked(id))
                return VFW_E_DVD_INVALIDDOMAIN;
            m_menuPlayed = false;
            m_pendingSector = -1;   // a seek in the title asked for before its first block
            const DVD_DOMAIN domain =
                dvdnav_is_domain_vmgm(m_nav) ? DVD_DOMAIN_VideoManagerMenu : DVD_DOMAIN_VideoTitleSetMenu;
            std::lock_guard lock(m_stateLock);
            m_inMenu = true;
            m_still = false;
            // A menu called over a title keeps the place to come back to.
            if (m_domain == DVD_DOMAIN_Title && m_playing) {
                m_resumeTitle = m_title;
                m_resumeTime = m_titleTime;
            }
            if (m_domain != domain) {
                m_domain = domain;
                m_events.push_back({EC_DVD_DOMAIN_CHANGE, m_domain, 0});
            }
            return S_OK;
        }, /* letStillGo */ false);   // a menu call drops the still itself; letting it go as well
                                      // would let the menu's own still go by when it comes
    }

    // libdvdnav calls a menu only from a title or a menu: before the disc has started, or once it
    // has stopped (a jump that failed, the disc's own Exit), it answers that there is none. The
    // disc starts again (its first-play program runs), enters a title whose menus have the one
    // asked for and calls it from there; nothing of the title is played. False, with the reason
    // in the log, when the menu cannot be had.
    bool CallMenuFromStartNavLocked(DVDMenuID_t id)
    {
        static const char* const kNames[8] = {"escape", "", "title", "root", "sub-picture", "audio", "angle", "chapter"};
        const char* name = unsigned(id) < 8 ? kNames[id] : "";
        const int title = m_disc->TitleLeadingToMenu(int(id));
        if (title == 0) {
            platform::win::DebugLog(0, kLogCategory,
                                    id == ::DVD_MENU_Title
                                        ? "Brennix DVD Navigator: the disc has no %s menu\n"
                                        : "Brennix DVD Navigator: the disc has no %s menu (none of its title sets has one)\n",
                                    name);
            return false;
        }
        DVD_DOMAIN domain;
        {
            std::lock_guard lock(m_stateLock);
            domain = m_domain;
        }
        if (domain != DVD_DOMAIN_Stop && domain != DVD_DOMAIN_FirstPlay) {
            platform::win::DebugLog(0, kLogCategory, "Brennix DVD Navigator: the %s menu cannot be called from here: %s\n",
                                    name, dvdnav_err_to_string(m_nav));
            return false;
        }
        // From a clean start: a still let go before the stop would let the menu's own still go by.
        if (dvdnav_reset(m_nav) != DVDNAV_STATUS_OK || dvdnav_title_play(m_nav, title) != DVDNAV_STATUS_OK ||
            dvdnav_menu_call(m_nav, id) != DVDNAV_STATUS_OK) {
            // libdvdnav is left where it got to; the reader follows it from there when it reads.
            platform::win::DebugLog(0, kLogCategory, "Brennix DVD Navigator: the %s menu cannot be called: %s\n", name,
                                    dvdnav_err_to_string(m_nav));
            return false;
        }
        return true;
    }

    HRESULT Resume(DWORD flags, IDvdCmd** cmd) override
    {
        if (cmd)
            *cmd = nullptr;
        int title = 0;
        int64_t time = 0;
        const DvdTitleInfo* info = nullptr;
        {
            std::lock_guard lock(m_stateLock);
            // Only a menu shown over a title has something to resume.
            const bool inMenu = m_domain == DVD_DOMAIN_VideoTitleSetMenu || m_domain == DVD_DOMAIN_VideoManagerMenu;
            if (!inMenu || m_resumeTitle == 0 || !m_disc)
                return VFW_E_DVD_INVALIDDOMAIN;
            title = m_resumeTitle;
            time = m_resumeTime;
            info = m_disc->Title(title);
        }
        if (!info)
            return VFW_E_DVD_INVALIDDOMAIN;
        int64_t sector = 0;
        int cell = 0;
        if (!DvdDisc::PlaceTime(*info, time, &sector, &cell)) {
            sector = 0;
            time = 0;
        }
        return Reposition(flags, [&]() -> HRESULT {
            if (dvdnav_title_play(m_nav, int32_t(title)) != DVDNAV_STATUS_OK)
                return E_FAIL;
            EnterTitleNavLocked(title, info, time, true);
            // The program chain is entered with the title's first block: the reader seeks then.
            m_pendingSector = sector;
            return S_OK;
        });
    }

    HRESULT SetOption(DVD_OPTION_FLAG option, BOOL value) override
    {
        std::lock_guard lock(m_stateLock);
        switch (option) {
        case DVD_ResetOnStop: m_resetOnStop = value != 0; return S_OK;
        case DVD_NotifyParentalLevelChange: return S_OK;
        case DVD_HMSF_TimeCodeEvents: m_hmsfEvents = value != 0; return S_OK;
        default: return E_INVALIDARG;
        }
    }

    HRESULT Pause(BOOL on) override
    {
        {
            std::lock_guard lock(m_stateLock);
            m_paused = on != 0;
        }
        m_wake.notify_all();
        return S_OK;
    }

    // A chapter plays as its title played from the chapter's first picture: the title is
    // entered again and the reader seeks to the chapter's sector with the title's first block.
    HRESULT PlayChapterInTitle(ULONG title, ULONG chapter, DWORD flags, IDvdCmd** cmd) override
    {
        if (cmd)
            *cmd = nullptr;
        const DvdTitleInfo* info = nullptr;
        {
            std::lock_guard lock(m_stateLock);
            if (!m_disc)
                return VFW_E_DVD_INVALIDDOMAIN;
            info = m_disc->Title(int(title));
        }
        if (!info || chapter < 1 || chapter > info->chapterStarts.size()) {
            platform::win::DebugLog(0, kLogCategory, "Brennix DVD Navigator: there is no chapter %u in title %u\n", unsigned(chapter),
                         unsigned(title));
            return E_INVALIDARG;
        }
        if (info->broken)
            return VFW_E_INVALID_FILE_FORMAT;
        const int64_t time = info->chapterStarts[chapter - 1];
        int64_t sector = 0;
        int cell = 0;
        if (!DvdDisc::PlaceTime(*info, time, &sector, &cell))
            return E_INVALIDARG;
        const HRESULT hr = Reposition(flags, [&]() -> HRESULT {
            if (dvdnav_title_play(m_nav, int32_t(title)) != DVDNAV_STATUS_OK)
                return E_FAIL;
            EnterTitleNavLocked(int(title), info, time, false);
            m_pendingSector = time > 0 ? sector : -1;
            return S_OK;
        });
        if (SUCCEEDED(hr))
            RefreshTitleInfo();
        return hr;
    }
    HRESULT PlayChapter(ULONG chapter, DWORD flags, IDvdCmd** cmd) override
    {
        if (cmd)
            *cmd = nullptr;
        ULONG title = 0;
        {
            std::lock_guard lock(m_stateLock);
            if (!m_info || m_domain != DVD_DOMAIN_Title)
                return VFW_E_DVD_INVALIDDOMAIN;
            title = ULONG(m_title);
        }
        return PlayChapterInTitle(title, chapter, flags, cmd);
    }
    HRESULT PlayPrevChapter(DWORD flags, IDvdCmd** cmd) override { return StepChapter(-1, flags, cmd); }
    HRESULT PlayNextChapter(DWORD flags, IDvdCmd** cmd) override { return StepChapter(+1, flags, cmd); }
    // Forward above twice the speed and backward only the intra pictures are played, at
    // output times that go on from where the speed changed.
    HRESULT PlayForwards(double speed, DWORD, IDvdCmd** cmd) override { return TakeSpeed(speed, cmd); }
    HRESULT PlayBackwards(double speed, DWORD, IDvdCmd** cmd) override { return TakeSpeed(-speed, cmd); }

    // ---- menu buttons (the current menu's highlight information) ----
    HRESULT SelectAtPosition(LONG x, LONG y) override
    {
        HRESULT hr;
        {
            std::lock_guard navLock(m_navLock);
            int button = 0;
            hr = ButtonAtNavLocked(x, y, &button);
            if (hr == S_OK)
                hr = SelectButtonNavLocked(button);
            else if (hr == VFW_E_DVD_NO_BUTTON)
                hr = S_FALSE;
        }
        PostEvents();
        return hr;
    }
    HRESULT SelectButton(ULONG button) override
    {
        HRESULT hr;
        {
            std::lock_guard navLock(m_navLock);
            hr = MenuButtonsNavLocked(nullptr);
            if (SUCCEEDED(hr))
                hr = SelectButtonNavLocked(int(button));
        }
        PostEvents();
        return hr;
    }
    HRESULT SelectRelativeButton(DVD_RELATIVE_BUTTON direction) override
    {
        // The neighbour a button names is looked up here: libdvdnav would index its table by the
        // highlight register, which the disc's commands may set to any number, and activate a
        // button of automatic action without the check of its command.
        HRESULT hr;
        bool activate = false;
        {
            std::lock_guard navLock(m_navLock);
            pci_t* pci = nullptr;
            hr = MenuButtonsNavLocked(&pci);
            if (SUCCEEDED(hr)) {
                int32_t current = 0;
                dvdnav_get_current_highlight(m_nav, &current);
                const int count = pci->hli.hl_gi.btn_ns;
                int target = 1;   // from no button, the first
                if (current >= 1 && current <= count) {
                    const btni_t& b = pci->hli.btnit[current - 1];
                    switch (direction) {
                    case DVD_Relative_Upper: target = b.up; break;
                    case DVD_Relative_Lower: target = b.down; break;
                    case DVD_Relative_Left: target = b.left; break;
                    case DVD_Relative_Right: target = b.right; break;
                    default: hr = E_INVALIDARG; break;
                    }
                }
                // A neighbour the menu lacks leaves the highlight where it is.
                if (SUCCEEDED(hr) && target >= 1 && target <= count) {
                    hr = SelectButtonNavLocked(target);
                    activate = SUCCEEDED(hr) && pci->hli.btnit[target - 1].auto_action_mode != 0;
                }
            }
        }
        PostEvents();
        return activate ? ActivateHighlighted() : hr;
    }
    HRESULT ActivateButton() override { return ActivateHighlighted(); }
    HRESULT ActivateAtPosition(LONG x, LONG y) override
    {
        {
            std::lock_guard navLock(m_navLock);
            int button = 0;
            HRESULT hr = ButtonAtNavLocked(x, y, &button);
            if (hr == S_OK)
                hr = SelectButtonNavLocked(button);
            if (FAILED(hr))
                return hr;
        }
        PostEvents();
        return ActivateHighlighted();
    }

    // ---- IDvdInfo2 ----
    HRESULT GetTitleAttributes(ULONG title, DVD_MenuAttributes* menu, DVD_TitleAttributes* attributes) override
    {
        std::lock_guard lock(m_stateLock);
        if (!m_disc)
            return VFW_E_DVD_INVALIDDOMAIN;
        const DvdTitleInfo* info = title == kNone ? m_info : m_disc->Title(int(title));
        if (!info)
            return E_INVALIDARG;
        if (attributes)
            *attributes = info->attributes;
        if (menu)
            *menu = DVD_MenuAttributes{};
        return S_OK;
    }
    HRESULT GetCurrentAudio(ULONG* available, ULONG* current) override
    {
        return AboutTitle(available && current, [&](const DvdTitleInfo& t) {
            *available = t.attributes.ulNumberOfAudioStreams;
            *current = ULONG(m_audio);
        });
    }
    HRESULT GetCurrentSubpicture(ULONG* available, ULONG* current, BOOL* disabled) override
    {
        return AboutTitle(available && current, [&](const DvdTitleInfo& t) {
            *available = t.attributes.ulNumberOfSubpictureStreams;
            *current = ULONG(m_sub);
            if (disabled)
                *disabled = !m_subOn;
        });
    }
    HRESULT GetCurrentAngle(ULONG* available, ULONG* current) override
    {
        return AboutTitle(available && current, [&](const DvdTitleInfo& t) {
            *available = ULONG(t.angles);
            *current = 1;
        });
    }
    HRESULT GetCurrentLocation(DVD_PLAYBACK_LOCATION2* location) override
    {
        return AboutTitle(location != nullptr, [&](const DvdTitleInfo& t) {
            location->TitleNum = ULONG(m_title);
            location->ChapterNum = ULONG(ChapterAtLocked(m_titleTime));
            location->TimeCode = TimeCodeLocked(m_titleTime);
            location->TimeCodeFlags = TimeCodeFlags(t);
        });
    }
    HRESULT GetCurrentDomain(DVD_DOMAIN* domain) override
    {
        if (!domain)
            return E_POINTER;
        std::lock_guard lock(m_stateLock);
        if (!m_disc)
            return VFW_E_DVD_INVALIDDOMAIN;
        *domain = m_domain;
        return S_OK;
    }
    HRESULT GetTotalTitleTime(DVD_HMSF_TIMECODE* total, ULONG* flags) override
    {
        return AboutTitle(total != nullptr, [&](const DvdTitleInfo& t) {
            *total = TimeCodeLocked(t.duration);
            if (flags)
                *flags = TimeCodeFlags(t);
        });
    }
    HRESULT GetCurrentUOPS(ULONG* uops) override
    {
        if (!uops)
            return E_POINTER;
        std::lock_guard lock(m_stateLock);
        *uops = ForbiddenLocked();
        return S_OK;
    }
    HRESULT GetDiscID(const char* path, ULONGLONG* id) override
    {
        if (!id)
            return E_POINTER;
        if (!path || !*path) {
            std::lock_guard lock(m_stateLock);
            if (!m_disc)
                return VFW_E_DVD_INVALIDDOMAIN;
            *id = m_disc->DiscId();
            return S_OK;
        }
        std::unique_ptr<DvdDisc> disc;
        const HRESULT hr = DvdDisc::Open(path, disc);
        if (FAILED(hr))
            return hr;
        *id = disc->DiscId();
        return S_OK;
    }

    HRESULT GetDVDVolumeInfo(ULONG* volumes, ULONG* volume, ULONG* side, ULONG* titles) override
    {
        if (!titles)
            return E_POINTER;
        std::lock_guard lock(m_stateLock);
        if (!m_disc)
            return VFW_E_DVD_INVALIDDOMAIN;
        *titles = ULONG(m_disc->TitleCount());
        if (volumes)
            *volumes = 1;
        if (volume)
            *volume = 1;
        if (side)
            *side = 0;
        return S_OK;
    }
    HRESULT GetNumberOfChapters(ULONG title, ULONG* chapters) override
    {
        if (!chapters)
            return E_POINTER;
        std::lock_guard lock(m_stateLock);
        if (!m_disc)
            return VFW_E_DVD_INVALIDDOMAIN;
        const DvdTitleInfo* info = m_disc->Title(int(title));
        if (!info)
            return E_INVALIDARG;
        *chapters = ULONG(info->chapterStarts.size());
        return S_OK;
    }
    HRESULT GetCurrentVideoAttributes(DVD_VideoAttributes* attributes) override
    {
        if (attributes) {
            // A menu's picture is the menu's own: its size and shape may differ from its titles'.
            std::lock_guard navLock(m_navLock);
            const DvdTitleInfo* title = nullptr;
            bool menu = false;
            {
                std::lock_guard lock(m_stateLock);
                menu = m_nav && m_inMenu;
                title = TypedTitleLocked();
            }
            uint32_t width = 0, height = 0;
            if (menu && dvdnav_get_video_resolution(m_nav, &width, &height) == DVDNAV_STATUS_OK && width > 0 &&
                height > 0) {
                *attributes = title ? title->attributes.VideoAttributes : DVD_VideoAttributes{};
                attributes->ulSourceResolutionX = width;
                attributes->ulSourceResolutionY = height;
                const uint8_t aspect = dvdnav_get_video_aspect(m_nav);
                if (aspect == 0 || aspect == 3) {
                    attributes->ulAspectX = aspect == 3 ? 16 : 4;
                    attributes->ulAspectY = aspect == 3 ? 9 : 3;
                }
                return S_OK;
            }
        }
        return AboutTitle(attributes != nullptr, [&](const DvdTitleInfo& t) { *attributes = t.attributes.VideoAttributes; });
    }

    using CNavFilterFace::GetState; // the filter's state, beside the navigator's saved state
    HRESULT GetState(IDvdState** state) override
    {
        if (!state)
            return E_POINTER;
        *state = nullptr;
        DvdStateRecord record;
        {
            std::lock_guard lock(m_stateLock);
            // Only a place in a title can be played again by SetState.
            if (!m_disc || !m_info || !m_playing || m_domain != DVD_DOMAIN_Title)
                return VFW_E_DVD_INVALIDDOMAIN;
            record.discId = m_disc->DiscId();
            record.title = uint32_t(m_title);
            record.chapter = uint32_t(ChapterAtLocked(m_titleTime));
            record.time = m_titleTime * 1000 / 9; // 90 kHz -> 100 ns
            record.audio = uint32_t(m_audio);
            record.subpicture = uint32_t(m_sub);
            record.subpictureOn = m_subOn ? 1 : 0;
            record.angle = 1;
            record.domain = int32_t(m_domain);
        }
        RegisterDvdState();
        return CreateDvdState(record, IID_IDvdState, reinterpret_cast<void**>(state));
    }
    HRESULT GetButtonAtPosition(LONG x, LONG y, ULONG* button) override
    {
        if (!button)
            return E_POINTER;
        std::lock_guard navLock(m_navLock);
        int found = 0;
        const HRESULT hr = ButtonAtNavLocked(x, y, &found);
        if (hr == S_OK)
            *button = ULONG(found);
        return hr;
    }
    HRESULT GetCurrentButton(ULONG* available, ULONG* current) override
    {
        if (!available || !current)
            return E_POINTER;
        std::lock_guard navLock(m_navLock);
        pci_t* pci = nullptr;
        const HRESULT hr = MenuButtonsNavLocked(&pci);
        if (hr == VFW_E_DVD_NO_BUTTON) {
            *available = 0;
            *current = 0;
            return S_OK;
        }
        if (FAILED(hr))
            return hr;
        int32_t button = 0;
        dvdnav_get_current_highlight(m_nav, &button);
        *available = pci->hli.hl_gi.btn_ns;
        *current = ULONG(std::max(button, 0));
        return S_OK;
    }

    // ---- IBnxDvdNav ----
    HRESULT Reserved1() override { return E_NOTIMPL; }
    HRESULT Reserved2() override { return E_NOTIMPL; }
    HRESULT AddSegment(ULONG first, BOOL byTime, ULONG second) override
    {
        std::lock_guard lock(m_stateLock);
        if (!m_info)
            return VFW_E_DVD_INVALIDDOMAIN;
        Segment s;
        if (byTime) {
            if (second < first)
                return E_INVALIDARG;
            s.start = int64_t(first) * 90000;
            s.end = std::min<int64_t>((int64_t(second) + 1) * 90000, m_info->duration);
        } else {
            const auto& chapters = m_info->chapterStarts;
            if (first < 1 || second < first || second > chapters.size())
                return E_INVALIDARG;
            s.start = chapters[first - 1];
            s.end = second < chapters.size() ? chapters[second] : m_info->duration;
        }
        if (s.start >= m_info->duration || s.end <= s.start)
            return E_INVALIDARG;
        m_pending.push_back(s);
        return S_OK;
    }
    HRESULT CommitSegments() override
    {
        std::vector<Segment> segments;
        {
            std::lock_guard lock(m_stateLock);
            if (!m_info)
                return VFW_E_DVD_INVALIDDOMAIN;
            segments.swap(m_pending);
        }
        if (segments.empty())
            return S_FALSE;
        DVD_HMSF_TIMECODE start;
        const int64_t seconds = segments.front().start / 90000;
        start.bHours = BYTE(seconds / 3600);
        start.bMinutes = BYTE(seconds / 60 % 60);
        start.bSeconds = BYTE(seconds % 60);
        start.bFrames = 0;
        {
            std::lock_guard lock(m_stateLock);
            m_segments = segments;
            m_segmentIndex = 0;
            m_segmentBase = 0;
            m_segmentOrigin = segments.front().start;
        }
        return PlayAtTime(&start, DVD_CMD_FLAG_Flush | DVD_CMD_FLAG_Block, nullptr);
    }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT GetAudioBitRate(ULONG* bitRate) override
    {
        if (!bitRate)
            return E_POINTER;
        std::lock_guard lock(m_stateLock);
        if (!m_info)
            return VFW_E_DVD_INVALIDDOMAIN;
        const DVD_AudioAttributes& a = m_info->attributes.AudioAttributes[m_audio];
        if (a.AudioFormat == DVD_AudioFormat_LPCM)
            *bitRate = ULONG(a.dwFrequency) * a.bQuantization * a.bNumberOfChannels;
        else
            *bitRate = m_measured ? m_audioBitRate[m_audio] : 0;
        return S_OK;
    }
    HRESULT RefreshTitleInfo() override;

    // For the video pin's seeking: the current title's length and place (100 ns), and a seek
    // to `start` in it (nothing moves for the place the title is at). VFW_E_DVD_INVALIDDOMAIN
    // outside a title.
    HRESULT TitleLength(REFERENCE_TIME* length)
    {
        std::lock_guard lock(m_stateLock);
        if (!m_info || m_domain != DVD_DOMAIN_Title)
            return VFW_E_DVD_INVALIDDOMAIN;
        *length = TicksToRef(m_info->duration);
        return S_OK;
    }
    HRESULT TitlePlace(REFERENCE_TIME* place)
    {
        std::lock_guard lock(m_stateLock);
        if (!m_info || m_domain != DVD_DOMAIN_Title)
            return VFW_E_DVD_INVALIDDOMAIN;
        *place = TicksToRef(m_titleTime);
        return S_OK;
    }
    HRESULT SeekTitle(REFERENCE_TIME start)
    {
        const DvdTitleInfo* info = nullptr;
        {
            std::lock_guard lock(m_stateLock);
            if (!m_info || m_domain != DVD_DOMAIN_Title)
                return VFW_E_DVD_INVALIDDOMAIN;
            info = m_info;
            if (start <= 0 && m_titleTime == 0)
                return S_OK;   // where the title starts
        }
        const int64_t seconds = std::max<REFERENCE_TIME>(start, 0) / 10'000'000;
        DVD_HMSF_TIMECODE tc;
        tc.bHours = uint8_t(std::min<int64_t>(seconds / 3600, 255));
        tc.bMinutes = uint8_t(seconds / 60 % 60);
        tc.bSeconds = uint8_t(seconds % 60);
        tc.bFrames = uint8_t(std::max<REFERENCE_TIME>(start, 0) % 10'000'000 * info->framesPerSecondNum /
                             info->framesPerSecondDen / 10'000'000);
        return PlayAtTime(&tc, DVD_CMD_FLAG_Flush, nullptr);
    }

private:
    friend class CNavPin;
    struct Event {
        LONG code;
        LONG_PTR p1, p2;
    };

    template <typename Op>
    HRESULT Reposition(DWORD flags, Op op, bool letStillGo = true)
    {
        // The reading thread holds back from its next block until this ends: while the pins are
        // flushing, every delivery is refused at once, and a reader free to go on would take the
        // navigation lock block after block and read the rest of the title out before the new
        // position could be set.
        {
            std::lock_guard lock(m_stateLock);
            ++m_repositioning;
        }
        struct Done {
            CDvdNavigator* self;
            ~Done()
            {
                {
                    std::lock_guard lock(self->m_stateLock);
                    --self->m_repositioning;
                }
                self->m_wake.notify_all();
            }
        } done{this};
        const bool flush = (flags & DVD_CMD_FLAG_Flush) && m_reading;
        if (flush)
            for (auto& pin : m_pins)
                if (pin->IsConnected())
                    pin->DeliverBeginFlush();
        HRESULT hr;
        {
            std::lock_guard navLock(m_navLock);
            if (!m_nav)
                return VFW_E_DVD_INVALIDDOMAIN;
            // libdvdnav refuses to seek while it holds a still and keeps holding it across a
            // jump: a command given at a menu's still lets the still go first.
            {
                bool still = false;
                {
                    std::lock_guard lock(m_stateLock);
                    still = m_still;
                }
                if (still && letStillGo)
                    dvdnav_still_skip(m_nav);
            }
            m_navigating = true;
            {
                CommandBudget budget;
                hr = op();
                NoteRunawayCommands(budget);
            }
            m_navigating = false;
            if (SUCCEEDED(hr)) {
                ++m_position;
                m_offsetKnown = false;
                m_newSegment = true;
                m_stalled = 0;
                std::lock_guard lock(m_stateLock);
                m_rateFrom = kNotTold;
                m_lastTime = kNotTold;
            }
        }
        // A sample of the old position that the reader was about to send goes (refused by the
        // flush) before the flush ends, never after it.
        {
            std::lock_guard delivery(m_deliveryLock);
        }
        if (flush)
            for (auto& pin : m_pins)
                if (pin->IsConnected())
                    pin->DeliverEndFlush();
        m_wake.notify_all();
        PostEvents();
        return hr;
    }

    HRESULT StepChapter(int step, DWORD flags, IDvdCmd** cmd)
    {
        if (cmd)
            *cmd = nullptr;
        ULONG title = 0, chapter = 0;
        {
            std::lock_guard lock(m_stateLock);
            if (!m_info || m_domain != DVD_DOMAIN_Title)
                return VFW_E_DVD_INVALIDDOMAIN;
            title = ULONG(m_title);
            const int next = ChapterAtLocked(m_titleTime) + step;
            // Back from the first chapter plays it again; on from the last has nowhere to go.
            if (next > int(m_info->chapterStarts.size()))
                return VFW_E_DVD_OPERATION_INHIBITED;
            chapter = ULONG(std::max(next, 1));
        }
        return PlayChapterInTitle(title, chapter, flags, cmd);
    }
    HRESULT TakeSpeed(double signedSpeed, IDvdCmd** cmd)
    {
        if (cmd)
            *cmd = nullptr;
        if (!(std::abs(signedSpeed) > 0.0) || std::abs(signedSpeed) > 64.0)
            return E_INVALIDARG;
        {
            std::lock_guard lock(m_stateLock);
            if (!m_info || m_domain != DVD_DOMAIN_Title)
                return VFW_E_DVD_INVALIDDOMAIN;
            SetSpeedLocked(signedSpeed);
        }
        PostEvents();
        return S_OK;
    }
    // Under m_stateLock: the output times go on from the last sample's at the new speed.
    void SetSpeedLocked(double signedSpeed)
    {
        if (m_rateFrom != kNotTold && m_lastTime != kNotTold) {
            m_rateOut = RateMapLocked(m_lastTime);
            m_rateFrom = m_lastTime;
        }
        m_speed = signedSpeed;
        m_events.push_back({EC_DVD_PLAYBACK_RATE_CHANGE, LONG_PTR(signedSpeed * 10000), 0});
    }
    // Under m_stateLock: the output time of a sample of (title) time `t` at the current speed:
    // forward, the time since the speed was set divided by it; backward, the time back from
    // there divided by it, so that output times still go forward.
    REFERENCE_TIME RateMapLocked(REFERENCE_TIME t) const
    {
        if (m_rateFrom == kNotTold || m_speed == 1.0)
            return m_rateFrom == kNotTold ? t : m_rateOut + (t - m_rateFrom);
        const double speed = std::abs(m_speed);
        // Backward, the reader may read on to the next intra picture before it steps back: that
        // one is shown where the speed changed, not before.
        const double since = m_speed > 0 ? double(t - m_rateFrom) : std::max(0.0, double(m_rateFrom - t));
        return m_rateOut + REFERENCE_TIME(since / speed);
    }
    // Under m_stateLock: the reader's sample of time `t` mapped, the first after a new position
    // starting the map there.
    REFERENCE_TIME RateMapSampleLocked(REFERENCE_TIME t)
    {
        if (m_rateFrom == kNotTold) {
            m_rateFrom = t;
            m_rateOut = t;
            m_lastTime = t;
        }
        if (m_lastTime == kNotTold || (m_speed > 0 ? t > m_lastTime : t < m_lastTime))
            m_lastTime = t;
        return RateMapLocked(t);
    }
    void HandleEventLocked(int event, uint8_t* block, int length);
    // In a menu: what the reader does with a block's event. Answers the seconds of a timed
    // still to wait out (0: none); an endless still sets m_still.
    int HandleMenuEventLocked(int event, uint8_t* block, int length);
    // The current menu's highlight information (`pci`, when asked for): VFW_E_DVD_INVALIDDOMAIN
    // outside a menu, VFW_E_DVD_NO_BUTTON in a menu without buttons.
    HRESULT MenuButtonsNavLocked(pci_t** pci)
    {
        {
            std::lock_guard lock(m_stateLock);
            if (!m_nav || !m_inMenu)
                return VFW_E_DVD_INVALIDDOMAIN;
        }
        pci_t* current = dvdnav_get_current_nav_pci(m_nav);
        if (!m_menuPlayed || !current || !HasButtons(*current))
            return VFW_E_DVD_NO_BUTTON;
        if (pci)
            *pci = current;
        return S_OK;
    }
    // Whether a menu's navigation pack has buttons that can be used: a pack that counts more than
    // its table holds (36) is damaged, and libdvdnav would read past the table.
    static bool HasButtons(const pci_t& pci)
    {
        return (pci.hli.hl_gi.hli_ss & 3) != 0 && pci.hli.hl_gi.btn_ns > 0 &&
               pci.hli.hl_gi.btn_ns <= std::size(pci.hli.btnit);
    }
    // From the block libdvdnav just gave: the place a menu button's command would run at.
    void NotePlaceNavLocked(int event, const uint8_t* block, int length)
    {
        if (event == DVDNAV_CELL_CHANGE && size_t(length) >= sizeof(dvdnav_cell_change_event_t)) {
            dvdnav_cell_change_event_t change;
            std::memcpy(&change, block, sizeof change);
            m_placeCell = change.cellN;
            m_placeProgram = change.pgN;
        } else if (event == DVDNAV_VTS_CHANGE && size_t(length) >= sizeof(dvdnav_vts_change_event_t)) {
            dvdnav_vts_change_event_t change;
            std::memcpy(&change, block, sizeof change);
            m_placeTitleSet = change.new_vtsN;
        } else if (event == DVDNAV_NAV_PACKET) {
            const pci_t* pci = dvdnav_get_current_nav_pci(m_nav);
            if (pci && (pci->hli.hl_gi.hli_ss & 3) != 0 && pci->hli.hl_gi.btn_ns > std::size(pci->hli.btnit))
                platform::win::DebugLog(0, kLogCategory,
                                        "Brennix DVD Navigator: the menu's navigation pack at sector %u counts %u "
                                        "buttons, more than a menu holds (%zu); its buttons are not used\n",
                                        unsigned(pci->pci_gi.nv_pck_lbn), unsigned(pci->hli.hl_gi.btn_ns),
                                        std::size(pci->hli.btnit));
        }
    }
    // Why the highlighted button's command is not run (the disc check's reasons, DvdDisc::
    // ButtonFault); empty when it can be. The button libdvdnav runs is made the one shown.
    std::string ButtonFaultNavLocked(pci_t* pci, int* button)
    {
        int32_t current = 0;
        dvdnav_get_current_highlight(m_nav, &current);
        *button = current;
        // No button highlighted: libdvdnav lets the still go and runs the cell's own commands,
        // which the disc check has seen.
        if (current < 1 || current > pci->hli.hl_gi.btn_ns)
            return {};
        // A pack already left: libdvdnav refuses the activation as it refuses this.
        if (dvdnav_button_select(m_nav, pci, current) != DVDNAV_STATUS_OK)
            return {};
        MenuPlace place;
        place.titleSet = dvdnav_is_domain_vmgm(m_nav) ? 0 : m_placeTitleSet;
        place.cell = m_placeCell;
        place.program = m_placeProgram;
        place.navSector = pci->pci_gi.nv_pck_lbn;
        // libdvdnav names the chain when it has a title set's tables open.
        int32_t title = -1, chain = 0, program = 0;
        if (dvdnav_current_title_program(m_nav, &title, &chain, &program) == DVDNAV_STATUS_OK && title == 0) {
            place.chain = chain;
            place.program = program;
        }
        return m_disc->ButtonFault(pci->hli.btnit[current - 1].cmd.bytes, place);
    }
    // A damaged pack's button command could end libdvdnav in an assertion or keep it for ever:
    // VFW_E_INVALID_FILE_FORMAT (logged, and a warning raised) when it is not to be run.
    HRESULT RefuseDamagedButtonNavLocked(pci_t* pci)
    {
        int button = 0;
        const std::string fault = ButtonFaultNavLocked(pci, &button);
        if (fault.empty())
            return S_OK;
        platform::win::DebugLog(0, kLogCategory, "Brennix DVD Navigator: button %d of the menu is not run: %s\n", button,
                                fault.c_str());
        std::lock_guard lock(m_warningLock);
        if (std::find(m_warnings.begin(), m_warnings.end(), DVD_WARNING_IllegalNavCommand) == m_warnings.end())
            m_warnings.push_back(DVD_WARNING_IllegalNavCommand);
        return VFW_E_INVALID_FILE_FORMAT;
    }
    // The button whose rectangle holds the point (source pixels); VFW_E_DVD_NO_BUTTON when none.
    HRESULT ButtonAtNavLocked(LONG x, LONG y, int* button)
    {
        pci_t* pci = nullptr;
        const HRESULT hr = MenuButtonsNavLocked(&pci);
        if (FAILED(hr))
            return hr;
        const int count = std::min<int>(pci->hli.hl_gi.btn_ns, 36);
        for (int i = 0; i < count; ++i) {
            const btni_t& b = pci->hli.btnit[i];
            if (x >= LONG(b.x_start) && x <= LONG(b.x_end) && y >= LONG(b.y_start) && y <= LONG(b.y_end)) {
                *button = i + 1;
                return S_OK;
            }
        }
        return VFW_E_DVD_NO_BUTTON;
    }
    HRESULT SelectButtonNavLocked(int button)
    {
        pci_t* pci = nullptr;
        const HRESULT hr = MenuButtonsNavLocked(&pci);
        if (FAILED(hr))
            return hr;
        if (button < 1 || button > pci->hli.hl_gi.btn_ns)
            return E_INVALIDARG;
        int32_t current = 0;
        dvdnav_get_current_highlight(m_nav, &current);
        if (current != button) {
            if (dvdnav_button_select(m_nav, pci, button) != DVDNAV_STATUS_OK)
                return E_FAIL;
            AnnounceButtonNavLocked(pci, button);
        }
        SendHighlightNavLocked(true);
        return S_OK;
    }
    void AnnounceButtonNavLocked(const pci_t* pci, int button)
    {
        std::lock_guard lock(m_stateLock);
        m_events.push_back({EC_DVD_BUTTON_CHANGE, LONG_PTR(pci->hli.hl_gi.btn_ns), LONG_PTR(button)});
    }
    // Runs the highlighted button's command: the reader leaves the still and follows the jump.
    HRESULT ActivateHighlighted()
    {
        // A button refused leaves the menu as it is shown: nothing is flushed.
        HRESULT usable;
        {
            std::lock_guard navLock(m_navLock);
            pci_t* pci = nullptr;
            usable = MenuButtonsNavLocked(&pci);
            if (SUCCEEDED(usable))
                usable = RefuseDamagedButtonNavLocked(pci);
        }
        if (FAILED(usable)) {
            PostEvents();
            return usable;
        }
        bool enteredTitle = false;
        const HRESULT hr = Reposition(DVD_CMD_FLAG_Flush, [&]() -> HRESULT {
            pci_t* pci = nullptr;
            const HRESULT buttons = MenuButtonsNavLocked(&pci);
            if (FAILED(buttons))
                return buttons;
            if (const HRESULT refused = RefuseDamagedButtonNavLocked(pci); FAILED(refused))
                return refused;
            if (dvdnav_button_activate(m_nav, pci) != DVDNAV_STATUS_OK) {
                platform::win::DebugLog(0, kLogCategory, "Brennix DVD Navigator: the button cannot be activated: %s\n",
                             dvdnav_err_to_string(m_nav));
                return E_FAIL;
            }
            {
                std::lock_guard lock(m_stateLock);
                m_still = false;
            }
            enteredTitle = FollowDomainNavLocked();
            return S_OK;
        }, /* letStillGo */ false);   // a button's jump drops the still itself; one let go as well
                                      // stays pending and lets the next still (another menu's) go by
        if (SUCCEEDED(hr) && enteredTitle)
            RefreshTitleInfo();
        return hr;
    }
    // After a jump libdvdnav made by itself (a button, a menu's own commands): a title is
    // entered at the chapter it plays, a menu is told as the domain. Answers whether a title
    // was entered.
    bool FollowDomainNavLocked()
    {
        if (dvdnav_is_domain_vts(m_nav)) {
            int32_t title = 0, part = 0;
            if (dvdnav_current_title_info(m_nav, &title, &part) != DVDNAV_STATUS_OK || title <= 0)
                return false;
            const DvdTitleInfo* info = nullptr;
            {
                std::lock_guard lock(m_stateLock);
                info = m_disc ? m_disc->Title(title) : nullptr;
            }
            if (!info || info->broken) {
                platform::win::DebugLog(0, kLogCategory, "Brennix DVD Navigator: the menu jumps to title %d, which cannot be played\n",
                             int(title));
                return false;
            }
            const int64_t time =
                part >= 1 && size_t(part) <= info->chapterStarts.size() ? info->chapterStarts[size_t(part) - 1] : 0;
            EnterTitleNavLocked(title, info, time, false);
            return true;
        }
        const bool menu = dvdnav_is_domain_vmgm(m_nav) || dvdnav_is_domain_vtsm(m_nav);
        const DVD_DOMAIN domain = dvdnav_is_domain_vmgm(m_nav)   ? DVD_DOMAIN_VideoManagerMenu
                                  : dvdnav_is_domain_vtsm(m_nav) ? DVD_DOMAIN_VideoTitleSetMenu
                                  : dvdnav_is_domain_fp(m_nav)   ? DVD_DOMAIN_FirstPlay
                                                                 : DVD_DOMAIN_Stop;
        std::lock_guard lock(m_stateLock);
        if (menu && !m_inMenu)
            m_menuPlayed = false;
        m_inMenu = menu;
        if (m_domain != domain) {
            m_domain = domain;
            m_events.push_back({EC_DVD_DOMAIN_CHANGE, m_domain, 0});
        }
        return false;
    }
    // Tells the sub-picture decoder the highlighted button (none when `inMenu` is false or the
    // menu has none), when it changed.
    void SendHighlightNavLocked(bool inMenu)
    {
        DvdHighlight h;
        pci_t* pci = inMenu ? dvdnav_get_current_nav_pci(m_nav) : nullptr;
        int32_t button = 0;
        if (pci && m_menuPlayed && HasButtons(*pci) &&
            dvdnav_get_current_highlight(m_nav, &button) == DVDNAV_STATUS_OK && button >= 1 &&
            button <= pci->hli.hl_gi.btn_ns) {
            dvdnav_highlight_area_t area{};
            if (dvdnav_get_highlight_area(pci, button, 0, &area) == DVDNAV_STATUS_OK) {
                h.on = 1;
                h.startX = area.sx;
                h.startY = area.sy;
                h.stopX = area.ex;
                h.stopY = area.ey;
                // Colour codes in the upper half word, contrasts in the lower: pixel code 3 first.
                for (int c = 0; c < 4; ++c) {
                    h.colour[c] = uint8_t((area.palette >> (16 + 4 * c)) & 0xF);
                    h.contrast[c] = uint8_t((area.palette >> (4 * c)) & 0xF);
                }
            }
        }
        if (h == m_highlight)
            return;
        m_highlight = h;
        // The peer is read without the pin's lock, which is the filter's: the caller holds the
        // navigator's lock, and state changes take the filter's lock before the navigator's. A pin's
        // connection changes only while the filter is stopped, when nothing reads.
        IPin* peer = m_pins[2]->GetConnected();
        if (!peer)
            return;
        ComPtr<IKsPropertySet> properties;
        if (FAILED(peer->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(&properties))) || !properties)
            return;
        properties->Set(BNX_PROPSETID_DvdSubpicture, kDvdHighlightProperty, nullptr, 0, &h, sizeof h);
    }
    // A stream selection: "none" changes nothing, a stream the current title lacks (`has`) is
    // refused, and a change of `current` is made and announced (`changed`) under the state lock,
    // its event raised before the call returns.
    template <typename Has, typename Changed>
    HRESULT SelectStream(ULONG stream, IDvdCmd** cmd, int& current, Has has, Changed changed)
    {
        if (cmd)
            *cmd = nullptr;
        if (stream == kNone)
            return S_OK;
        {
            std::lock_guard lock(m_stateLock);
            if (!m_info)
                return VFW_E_DVD_INVALIDDOMAIN;
            if (!has(*m_info))
                return E_INVALIDARG;
            if (int(stream) == current)
                return S_OK;
            current = int(stream);
            changed();
        }
        // The change is told now, not with the next block (there is none while stopped).
        PostEvents();
        return S_OK;
    }
    // An answer about the current title, filled by `fill` under the state lock: E_POINTER
    // without the places it needs, VFW_E_DVD_INVALIDDOMAIN without a title.
    template <typename Fill>
    HRESULT AboutTitle(bool placesGiven, Fill fill)
    {
        if (!placesGiven)
            return E_POINTER;
        std::lock_guard lock(m_stateLock);
        if (!m_info)
            return VFW_E_DVD_INVALIDDOMAIN;
        fill(*m_info);
        return S_OK;
    }
    // The time codes' frame rate: 1 for 25 a second, 2 for 30.
    static ULONG TimeCodeFlags(const DvdTitleInfo& t) { return t.framesPerSecondDen == 1 ? 1 : 2; }
    // Under m_navLock, with libdvdnav placed at the start of `title`: the reading thread's
    // copies and the state of the title played from `time`. A resumed title keeps its streams
    // and the range it was in.
    void EnterTitleNavLocked(int title, const DvdTitleInfo* info, int64_t time, bool resuming)
    {
        m_playingTitle = title;
        m_pendingSector = -1;
        m_playingInfo = info;
        m_cell = 0;
        m_lastSecond = -1;
        m_titleEnded = false;
        m_menuPlayed = false;
        SendHighlightNavLocked(false);
        std::lock_guard lock(m_stateLock);
        m_inMenu = false;
        m_still = false;
        const bool changed = m_title != title;
        m_title = title;
        m_info = info;
        if (changed) {
            m_audio = FirstAudioStream(*info);
            m_sub = 0;
            m_subOn = false;
            m_measured = false;
            m_segments.clear();
            m_pending.clear();
        }
        if (!resuming) {
            m_segmentIndex = 0;
            m_segmentBase = 0;
            m_segmentOrigin = m_segments.empty() ? 0 : m_segments.front().start;
        }
        m_playing = true;
        // A resumed title announces the chapter it comes back to with its first VOBU.
        m_chapter = resuming ? 0 : 1;
        m_titleTime = time;
        m_resumeTitle = 0;
        m_vobuForbidden = 0;
        UpdatePinTypesLocked();
        m_events.push_back({EC_DVD_DOMAIN_CHANGE, DVD_DOMAIN_Title, 0});
        m_events.push_back({EC_DVD_TITLE_CHANGE, LONG_PTR(title), 0});
        m_domain = DVD_DOMAIN_Title;
        m_announcedForbidden = ~0u;
        AnnounceForbiddenLocked();
    }
    // The user operations forbidden now: the title's and the current VOBU's, in a title.
    ULONG ForbiddenLocked() const
    {
        return m_info && m_domain == DVD_DOMAIN_Title ? ULONG(m_info->forbidden | m_vobuForbidden) : 0;
    }
    void AnnounceForbiddenLocked()
    {
        const ULONG forbidden = ForbiddenLocked();
        if (forbidden == m_announcedForbidden)
            return;
        m_announcedForbidden = forbidden;
        m_events.push_back({EC_DVD_VALID_UOPS_CHANGE, LONG_PTR(forbidden), 0});
    }
public:
    // A line libdvdnav logs as a warning or an error, from inside a libdvdnav call (m_navLock
    // held). Only those of the navigation count: opening a folder logs notes that every folder
    // gives.
    void NoteLibraryLine(const char* line)
    {
        if (!m_navigating)
            return;
        const LONG warning = WarningOfLibraryLine(line);
        if (!warning)
            return;
        std::lock_guard lock(m_warningLock);
        if (std::find(m_warnings.begin(), m_warnings.end(), warning) == m_warnings.end())
            m_warnings.push_back(warning);
    }
    // After a libdvdnav call (m_navLock held): when the disc's commands ran past the budget,
    // libdvdnav was stopped in the middle of them; the user is told by a warning.
    void NoteRunawayCommands(const CommandBudget& budget)
    {
        if (!budget.Exceeded())
            return;
        platform::win::DebugLog(0, kLogCategory,
                                "Brennix DVD Navigator: the disc's commands ran %ld commands in one step without playing "
                                "anything; its navigation stops there\n",
                                budget.Commands());
        std::lock_guard lock(m_warningLock);
        if (std::find(m_warnings.begin(), m_warnings.end(), DVD_WARNING_IllegalNavCommand) == m_warnings.end())
            m_warnings.push_back(DVD_WARNING_IllegalNavCommand);
    }
private:
    HRESULT StopPlayback() override;
    void StartReading();
    void StopReading();
    void ReadLoop();
    void EndTitle(LONG code, LONG_PTR reason);
    // The reader at a still of `seconds` (0 and m_still: endless) met at `position`.
    void HoldStill(int seconds, uint64_t position);
    // Backward play, under m_navLock: from the intra picture of time `from`, on to an earlier
    // VOBU by the speed's step; at the title's start play goes on forward at the normal speed.
    void StepBackNavLocked(REFERENCE_TIME from);
    // Runs the reader's `send` of data read at `position` only while that is still the current
    // position, under m_deliveryLock (see Reposition).
    template <typename Send>
    void DeliverAt(uint64_t position, Send send)
    {
        std::lock_guard lock(m_deliveryLock);
        if (m_position == position && !m_stopReading)
            send();
    }
    // At a title's end where the disc's commands went on to a menu or another title: the reader
    // goes with them (read at `position`). False when there is nothing to follow (the disc
    // stopped, or went to a title that cannot be played).
    bool FollowProgramAt(uint64_t position);
    void PostEvents();
    void UpdatePinTypesLocked();
    // The reader follows the disc's own navigation: in a menu, or in the first-play program
    // (which has no pictures of its own and jumps to a menu or a title).
    bool InMenusLocked() const { return m_inMenu || m_domain == DVD_DOMAIN_FirstPlay; }
    // The title the pins' types are of: the current one, or before any the title a disc
    // started at its first-play program offers.
    const DvdTitleInfo* TypedTitleLocked() const { return m_info ? m_info : m_firstTitle; }
    // The pins' types for title `t` with its audio stream `audio` (rates as last measured).
    void SetPinTypesLocked(const DvdTitleInfo& t, int audio);
    // The title's first audio stream present on the disc (0 when it has none).
    static int FirstAudioStream(const DvdTitleInfo& t);
    void SetDiscDefaultTypes();
    int ChapterAtLocked(int64_t t) const
    {
        int chapter = 1;
        for (size_t c = 0; m_info && c < m_info->chapterStarts.size(); ++c)
            if (t >= m_info->chapterStarts[c])
                chapter = int(c) + 1;
        return chapter;
    }
    DVD_HMSF_TIMECODE TimeCodeLocked(int64_t t) const
    {
        DVD_HMSF_TIMECODE tc;
        const int64_t seconds = std::max<int64_t>(t, 0) / 90000;
        tc.bHours = BYTE(std::min<int64_t>(seconds / 3600, 255));
        tc.bMinutes = BYTE(seconds / 60 % 60);
        tc.bSeconds = BYTE(seconds % 60);
        const int64_t rest = std::max<int64_t>(t, 0) % 90000;
        tc.bFrames = m_info ? BYTE(rest * m_info->framesPerSecondNum / (90000LL * m_info->framesPerSecondDen)) : 0;
        return tc;
    }

    CCritSec m_filterLock;
    std::array<std::unique_ptr<CNavPin>, 3> m_pins;

    std::mutex m_navLock;          // m_nav
    dvdnav_t* m_nav = nullptr;

    std::mutex m_stateLock;        // everything below
    std::unique_ptr<DvdDisc> m_disc;
    const DvdTitleInfo* m_info = nullptr;
    int m_title = 0;
    int m_chapter = 1;
    double m_speed = 1.0;          // the speed last asked for (negative: backward)
    // Trick play (see RateMapLocked): the time the speed applies from, its output time, the
    // latest sample time mapped; kNotTold after a new position, until its first sample.
    REFERENCE_TIME m_rateFrom = kNotTold, m_rateOut = 0, m_lastTime = kNotTold;
    bool m_playing = false;
    bool m_paused = false;
    DVD_DOMAIN m_domain = DVD_DOMAIN_Stop;
    int m_audio = 0;
    int m_sub = 0;
    bool m_subOn = false;
    bool m_resetOnStop = true;
    bool m_hmsfEvents = true;
    int64_t m_titleTime = 0;       // 90 kHz, of the last navigation pack
    int m_resumeTitle = 0;         // where Resume goes back to from a menu; 0: nowhere
    // A disc with menus: its first playable title, whose streams the pins offer until a title
    // plays. None for a disc without menus.
    const DvdTitleInfo* m_firstTitle = nullptr;
    int64_t m_resumeTime = 0;
    // A menu is played (set and cleared under m_navLock as well) and the reader holds at its
    // endless still.
    bool m_inMenu = false;
    bool m_still = false;
    uint32_t m_vobuForbidden = 0;  // the current VOBU's forbidden user operations
    ULONG m_announcedForbidden = ~0u;
    std::vector<Segment> m_pending, m_segments;
    size_t m_segmentIndex = 0;
    int64_t m_segmentBase = 0;     // output time at the current segment's origin
    // The title time that the output time m_segmentBase stands for: the first range's start
    // (what lies before it goes out before 0, to be decoded and not shown), a later range's
    // first VOBU; kNoOrigin until that VOBU comes.
    int64_t m_segmentOrigin = 0;
    bool m_measured = false;
    ULONG m_audioBitRate[8] = {};
    ULONG m_videoBitRate = 0;
    bool m_interlaced = false;
    std::vector<Event> m_events;

    // Reading thread state (m_position, m_offsetKnown, m_newSegment, m_stalled change under
    // m_navLock).
    std::atomic<bool> m_reading{false};
    std::atomic<bool> m_stopReading{false};
    std::thread m_reader;
    std::condition_variable_any m_wake;
    std::atomic<uint64_t> m_position{0};
    std::mutex m_deliveryLock;     // the reader's check of m_position and the send after it
    int m_repositioning = 0;       // under m_stateLock: navigation calls moving the position
    bool m_offsetKnown = false;
    int64_t m_offset = 0;          // title time minus PTS, 90 kHz
    bool m_newSegment = true;
    int m_stalled = 0;
    int64_t m_lastSecond = -1;
    int m_cell = 0;
    int m_playingTitle = 0;                       // copies for the reading thread
    const DvdTitleInfo* m_playingInfo = nullptr;
    bool m_readError = false;                     // reading thread only
    bool m_titleEnded = false;
    bool m_programMoved = false;                  // the title ended by a jump of the disc's own
    // Title ends follow the disc's commands (the system navigator, which a player uses), or end
    // the streams (the program's own navigator, which reads one title for the engine).
    const bool m_followProgram;
    int64_t m_pendingSector = -1;                 // a seek asked for before the first block
    PictureFramer m_framer;                       // reading thread only
    REFERENCE_TIME m_subpictureComplete = kNotTold;   // reading thread only: last progress sent
    bool m_menuPlayed = false;                    // under m_navLock: the menu's first pack came
    // Under m_navLock: the cell, program and title set libdvdnav last said it reached, where a
    // menu button's command runs.
    int m_placeCell = 0, m_placeProgram = 0, m_placeTitleSet = 0;
    DvdHighlight m_highlight;                     // under m_navLock: the last one told
    bool m_navigating = false;                    // under m_navLock: inside a navigation call
    std::mutex m_warningLock;                     // m_warnings (filled inside libdvdnav calls)
    std::vector<LONG> m_warnings;
};

void LogFromNav(void* priv, dvdnav_logger_level_t level, const char* format, va_list args)
{
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    platform::win::DebugLog(level == DVDNAV_LOGGER_LEVEL_ERROR ? 1 : 3, kLogCategory, "libdvdnav: %s\n", line);
    if (priv && (level == DVDNAV_LOGGER_LEVEL_WARN || level == DVDNAV_LOGGER_LEVEL_ERROR))
        static_cast<CDvdNavigator*>(priv)->NoteLibraryLine(line);
}

void CDvdNavigator::HandleEventLocked(int event, uint8_t* block, int length)
{
    int32_t title = 0, part = 0;
    switch (event) {
    case DVDNAV_CELL_CHANGE: {
        if (size_t(length) >= sizeof(dvdnav_cell_change_event_t)) {
            dvdnav_cell_change_event_t change;
            std::memcpy(&change, block, sizeof change);
            m_cell = change.cellN - 1;
        }
        if (dvdnav_current_title_info(m_nav, &title, &part) != DVDNAV_STATUS_OK || title != m_playingTitle)
            m_titleEnded = m_programMoved = true;
        break;
    }
    case DVDNAV_VTS_CHANGE: {
        if (size_t(length) >= sizeof(dvdnav_vts_change_event_t)) {
            dvdnav_vts_change_event_t change;
            std::memcpy(&change, block, sizeof change);
            if (change.new_domain != DVD_DOMAIN_VTSTitle)
                m_titleEnded = m_programMoved = true;
        }
        break;
    }
    case DVDNAV_NAV_PACKET: {
        const pci_t* pci = dvdnav_get_current_nav_pci(m_nav);
        if (!pci || !m_playingInfo || m_cell < 0 || size_t(m_cell) >= m_playingInfo->cells.size())
            break;
        const dvd_time_t& e = pci->pci_gi.e_eltm;
        const int64_t vobuTime =
            m_playingInfo->cells[size_t(m_cell)].start + DvdDisc::PlaybackTime(e.hour, e.minute, e.second, e.frame_u);
        m_offset = vobuTime - int64_t(pci->pci_gi.vobu_s_ptm);
        m_offsetKnown = true;
        std::lock_guard lock(m_stateLock);
        // The committed ranges: past the end of one, on to the next, or the title ends. The
        // VOBU that lies past the range is not played, so its chapter and time go unannounced.
        if (m_segmentIndex < m_segments.size() && vobuTime >= m_segments[m_segmentIndex].end) {
            ++m_segmentIndex;
            if (m_segmentIndex >= m_segments.size()) {
                m_titleEnded = true;
                break;
            }
            // The range was played out to this VOBU: the next one's times follow from here.
            m_segmentBase += vobuTime - m_segmentOrigin;
            m_segmentOrigin = kNoOrigin;
            int64_t sector = 0;
            int cell = 0;
            if (DvdDisc::PlaceTime(*m_playingInfo, m_segments[m_segmentIndex].start, &sector, &cell) &&
                dvdnav_sector_search(m_nav, sector, SEEK_SET) == DVDNAV_STATUS_OK) {
                m_offsetKnown = false;
                ++m_position;
            } else {
                m_titleEnded = true;
            }
            break;
        }
        m_titleTime = vobuTime;
        // A range after the first starts where the seek landed, on the VOBU at or before its
        // start: its times run on from the range before, without a step back.
        if (m_segmentIndex < m_segments.size() && m_segmentOrigin == kNoOrigin)
            m_segmentOrigin = vobuTime;
        const uint32_t vobuForbidden = DvdDisc::UserOperations(&pci->pci_gi.vobu_uop_ctl);
        if (vobuForbidden != m_vobuForbidden) {
            m_vobuForbidden = vobuForbidden;
            AnnounceForbiddenLocked();
        }
        const int chapter = ChapterAtLocked(vobuTime);
        if (chapter != m_chapter) {
            m_chapter = chapter;
            m_events.push_back({EC_DVD_CHAPTER_START, chapter, 0});
        }
        const int64_t second = vobuTime / 90000;
        if (second != m_lastSecond) {
            m_lastSecond = second;
            const DVD_HMSF_TIMECODE tc = TimeCodeLocked(vobuTime);
            const LONG_PTR flags = m_info ? TimeCodeFlags(*m_info) : 2;
            if (m_hmsfEvents) {
                uint32_t packed = 0;
                std::memcpy(&packed, &tc, sizeof packed);
                m_events.push_back({EC_DVD_CURRENT_HMSF_TIME, LONG_PTR(packed), flags});
            }
            // The same time in packed BCD.
            const auto bcd = [](int v) { return uint32_t(((v / 10) << 4) | (v % 10)); };
            const uint32_t packedBcd = bcd(tc.bHours) | (bcd(tc.bMinutes) << 8) | (bcd(tc.bSeconds) << 16) |
                                       (bcd(tc.bFrames) << 24) | (uint32_t(flags == 1 ? 1 : 3) << 30);
            m_events.push_back({EC_DVD_CURRENT_TIME, LONG_PTR(packedBcd), flags});
        }
        break;
    }
    case DVDNAV_STILL_FRAME: dvdnav_still_skip(m_nav); break;
    case DVDNAV_WAIT: dvdnav_wait_skip(m_nav); break;
    case DVDNAV_STOP: m_titleEnded = true; break;
    default: break;
    }
}

int CDvdNavigator::HandleMenuEventLocked(int event, uint8_t* block, int length)
{
    switch (event) {
    case DVDNAV_NAV_PACKET: {
        const pci_t* pci = dvdnav_get_current_nav_pci(m_nav);
        if (!pci)
            break;
        // Menu times run from the cell's start.
        const dvd_time_t& e = pci->pci_gi.e_eltm;
        m_offset = DvdDisc::PlaybackTime(e.hour, e.minute, e.second, e.frame_u) - int64_t(pci->pci_gi.vobu_s_ptm);
        m_offsetKnown = true;
        m_menuPlayed = true;
        SendHighlightNavLocked(true);
        break;
    }
    case DVDNAV_HIGHLIGHT: SendHighlightNavLocked(true); break;
    case DVDNAV_SPU_CLUT_CHANGE:
        // The menu's own colour table, for its sub-picture.
        if (size_t(length) >= 16 * sizeof(uint32_t)) {
            CMediaType mt = m_pins[2]->Type();
            mt.SetFormat(block, 16 * sizeof(uint32_t));
            m_pins[2]->SetType(mt);
        }
        break;
    case DVDNAV_STILL_FRAME: {
        dvdnav_still_event_t still{};
        if (size_t(length) >= sizeof still)
            std::memcpy(&still, block, sizeof still);
        if (still.length >= 0xFF) {
            std::lock_guard lock(m_stateLock);
            m_still = true;
            return 0;
        }
        return std::max(still.length, 0);
    }
    case DVDNAV_WAIT: dvdnav_wait_skip(m_nav); break;
    case DVDNAV_CELL_CHANGE:
    case DVDNAV_VTS_CHANGE:
        // The menu's own commands may have jumped to a title.
        if (FollowDomainNavLocked()) {
            ++m_position;
            m_offsetKnown = false;
            m_newSegment = true;
        }
        break;
    case DVDNAV_HOP_CHANNEL: m_offsetKnown = false; break;
    case DVDNAV_STOP: m_titleEnded = true; break;
    default: break;
    }
    return 0;
}

void CDvdNavigator::HoldStill(int seconds, uint64_t position)
{
    bool endless = false;
    {
        std::lock_guard lock(m_stateLock);
        endless = m_still;
    }
    if ((endless || seconds > 0) && m_position == position && !m_stopReading) {
        // The still shows the last picture sent: the decoder is given what it holds back, the
        // picture it keeps until the next one (told by a sequence end) and those waiting for
        // sub-pictures (none is to come).
        m_framer.Flush([&](const PictureFramer::Unit& u) {
            DeliverAt(position, [&] {
                m_pins[0]->Send(u.bytes.data(), u.bytes.size(), u.hasTime ? &u.time : nullptr, false, u.syncPoint);
            });
        });
        if (m_pins[2]->IsConnected()) {
            m_subpictureComplete = MAX_TIME;
            DeliverAt(position, [&] { m_pins[2]->SendProgress(MAX_TIME); });
        }
        static const uint8_t kSequenceEnd[4] = {0, 0, 1, 0xB7};
        DeliverAt(position, [&] { m_pins[0]->Send(kSequenceEnd, sizeof kSequenceEnd, nullptr, false, false); });
    }
    if (endless)
        return;   // the reader waits at the top of its loop
    if (seconds > 0) {
        std::unique_lock lock(m_stateLock);
        m_wake.wait_for(lock, std::chrono::seconds(seconds), [&] { return m_stopReading || m_position != position; });
    }
    std::lock_guard navLock(m_navLock);
    if (m_position == position)
        dvdnav_still_skip(m_nav);
}

void CDvdNavigator::StepBackNavLocked(REFERENCE_TIME from)
{
    // Each picture shown stands for a quarter second of output: the speed times that of the
    // title, and at least back to the VOBU before the current one.
    constexpr double kOutputStep = 0.25 * 90000;
    if (!m_playingInfo)
        return;
    int64_t target = 0;
    {
        std::lock_guard lock(m_stateLock);
        if (m_speed >= 0)
            return;
        target = from * 9 / 1000 - int64_t(std::abs(m_speed) * kOutputStep);
        target = std::min<int64_t>(target, m_titleTime - 1);
        if (target < 0) {
            // Back at the start: forward at the normal speed from here, the output times going on.
            target = 0;
            SetSpeedLocked(1.0);
            m_rateFrom = 0;
            m_lastTime = kNotTold;
        }
    }
    int64_t sector = 0;
    int cell = 0;
    if (!DvdDisc::PlaceTime(*m_playingInfo, target, &sector, &cell) ||
        dvdnav_sector_search(m_nav, sector, SEEK_SET) != DVDNAV_STATUS_OK) {
        platform::win::DebugLog(1, kLogCategory, "Brennix DVD Navigator: backward play cannot step to %lld\n",
                     static_cast<long long>(target));
        return;
    }
    ++m_position;
    m_offsetKnown = false;
    m_framer.Reset();
}

void CDvdNavigator::UpdatePinTypesLocked()
{
    if (m_info)
        SetPinTypesLocked(*m_info, m_audio);
    else if (m_firstTitle)
        SetPinTypesLocked(*m_firstTitle, FirstAudioStream(*m_firstTitle));
}

int CDvdNavigator::FirstAudioStream(const DvdTitleInfo& t)
{
    for (int i = 0; i < 8; ++i)
        if (t.audioStreamId[i] >= 0)
            return i;
    return 0;
}

void CDvdNavigator::SetPinTypesLocked(const DvdTitleInfo& t, int audio)
{
    const DVD_VideoAttributes& v = t.attributes.VideoAttributes;
    {
        CMediaType mt;
        mt.SetType(&MEDIATYPE_Video);
        mt.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
        mt.SetFormatType(&FORMAT_MPEG2Video);
        auto* info = reinterpret_cast<MPEG2VIDEOINFO*>(mt.AllocFormatBuffer(sizeof(MPEG2VIDEOINFO)));
        *info = MPEG2VIDEOINFO{};
        info->hdr.rcSource = RECT{0, 0, LONG(v.ulSourceResolutionX), LONG(v.ulSourceResolutionY)};
        info->hdr.rcTarget = info->hdr.rcSource;
        info->hdr.dwBitRate = m_videoBitRate;
        info->hdr.AvgTimePerFrame = REFERENCE_TIME(10'000'000LL * t.framesPerSecondDen / t.framesPerSecondNum);
        info->hdr.dwPictAspectRatioX = v.ulAspectX;
        info->hdr.dwPictAspectRatioY = v.ulAspectY;
        info->hdr.dwInterlaceFlags = m_interlaced ? AMINTERLACE_IsInterlaced : 0;
        info->hdr.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info->hdr.bmiHeader.biWidth = LONG(v.ulSourceResolutionX);
        info->hdr.bmiHeader.biHeight = LONG(v.ulSourceResolutionY);
        info->dwProfile = 4;   // main
        info->dwLevel = 8;     // main
        mt.SetTemporalCompression(1);
        mt.SetVariableSize();
        m_pins[0]->SetType(mt);
    }
    if (t.attributes.ulNumberOfAudioStreams > 0) {
        const DVD_AudioAttributes& a = t.attributes.AudioAttributes[audio];
        CMediaType mt;
        mt.SetType(&MEDIATYPE_Audio);
        WAVEFORMATEX wf;
        wf.nChannels = a.bNumberOfChannels;
        wf.nSamplesPerSec = a.dwFrequency;
        switch (a.AudioFormat) {
        case DVD_AudioFormat_LPCM:
            mt.SetSubtype(&MEDIASUBTYPE_DVD_LPCM_AUDIO);
            wf.wFormatTag = 1;
            wf.wBitsPerSample = a.bQuantization;
            wf.nBlockAlign = WORD(wf.nChannels * wf.wBitsPerSample / 8);
            wf.nAvgBytesPerSec = wf.nSamplesPerSec * wf.nBlockAlign;
            break;
        case DVD_AudioFormat_MPEG1:
        case DVD_AudioFormat_MPEG1_DRC:
        case DVD_AudioFormat_MPEG2:
        case DVD_AudioFormat_MPEG2_DRC:
            mt.SetSubtype(&MEDIASUBTYPE_MPEG2_AUDIO);
            wf.wFormatTag = 0x50;
            wf.nAvgBytesPerSec = m_audioBitRate[audio] / 8;
            break;
        default:
            mt.SetSubtype(&MEDIASUBTYPE_DOLBY_AC3);
            wf.wFormatTag = 0x2000;
            wf.nAvgBytesPerSec = m_audioBitRate[audio] / 8;
            break;
        }
        mt.SetFormatType(&FORMAT_WaveFormatEx);
        mt.SetFormat(reinterpret_cast<const BYTE*>(&wf), sizeof wf);
        mt.SetVariableSize();
        m_pins[1]->SetType(mt);
    } else {
        // A title without audio: the pin offers nothing, so nothing is rendered behind it.
        m_pins[1]->SetType(CMediaType());
    }
    {
        CMediaType mt;
        mt.SetType(&MEDIATYPE_DVD_ENCRYPTED_PACK);
        mt.SetSubtype(&MEDIASUBTYPE_DVD_SUBPICTURE);
        mt.SetFormatType(&FORMAT_BnxDvdSubpictureClut);
        mt.SetFormat(reinterpret_cast<const BYTE*>(t.palette), sizeof t.palette);
        mt.SetVariableSize();
        m_pins[2]->SetType(mt);
    }
}

// Before a title is chosen the pins offer the DVD-Video format's usual streams (MPEG-2 main
// profile 720x576, AC-3 48 kHz stereo, sub-pictures with an empty colour table), so that decoders
// can be tried against the navigator without a disc, as the list of installed DVD decoders does.
// The first title replaces them with its own.
void CDvdNavigator::SetDiscDefaultTypes()
{
    {
        CMediaType mt;
        mt.SetType(&MEDIATYPE_Video);
        mt.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
        mt.SetFormatType(&FORMAT_MPEG2Video);
        auto* info = reinterpret_cast<MPEG2VIDEOINFO*>(mt.AllocFormatBuffer(sizeof(MPEG2VIDEOINFO)));
        *info = MPEG2VIDEOINFO{};
        info->hdr.rcSource = RECT{0, 0, 720, 576};
        info->hdr.rcTarget = info->hdr.rcSource;
        info->hdr.AvgTimePerFrame = 400000;
        info->hdr.dwPictAspectRatioX = 4;
        info->hdr.dwPictAspectRatioY = 3;
        info->hdr.dwInterlaceFlags = AMINTERLACE_IsInterlaced;
        info->hdr.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info->hdr.bmiHeader.biWidth = 720;
        info->hdr.bmiHeader.biHeight = 576;
        info->dwProfile = 4;   // main
        info->dwLevel = 8;     // main
        mt.SetTemporalCompression(1);
        mt.SetVariableSize();
        m_pins[0]->SetType(mt);
    }
    {
        CMediaType mt;
        mt.SetType(&MEDIATYPE_Audio);
        mt.SetSubtype(&MEDIASUBTYPE_DOLBY_AC3);
        WAVEFORMATEX wf;
        wf.wFormatTag = 0x2000;
        wf.nChannels = 2;
        wf.nSamplesPerSec = 48000;
        wf.nAvgBytesPerSec = 192000 / 8;
        mt.SetFormatType(&FORMAT_WaveFormatEx);
        mt.SetFormat(reinterpret_cast<const BYTE*>(&wf), sizeof wf);
        mt.SetVariableSize();
        m_pins[1]->SetType(mt);
    }
    {
        const uint32_t palette[16] = {};
        CMediaType mt;
        mt.SetType(&MEDIATYPE_DVD_ENCRYPTED_PACK);
        mt.SetSubtype(&MEDIASUBTYPE_DVD_SUBPICTURE);
        mt.SetFormatType(&FORMAT_BnxDvdSubpictureClut);
        mt.SetFormat(reinterpret_cast<const BYTE*>(palette), sizeof palette);
        mt.SetVariableSize();
        m_pins[2]->SetType(mt);
    }
}

HRESULT CDvdNavigator::RefreshTitleInfo()
{
    const DvdTitleInfo* info = nullptr;
    std::string folder;
    {
        std::lock_guard lock(m_stateLock);
        info = TypedTitleLocked();
        if (!info || !m_disc)
            return VFW_E_DVD_INVALIDDOMAIN;
        folder = m_disc->ReadFolder();
    }
    // The first VOBUs of the title, read beside the navigator through a reader of their own.
    dvd_reader_t* dvd = DvdDisc::OpenReader(folder);
    if (!dvd)
        return VFW_E_INVALID_FILE_FORMAT;
    dvd_file_t* vobs = DVDOpenFile(dvd, info->titleSet, DVD_READ_TITLE_VOBS);
    ULONG video = 0;
    ULONG audio[8] = {};
    int progressive = -1;
    if (vobs) {
        // The video rate is measured: the sequence header's rate is only the ceiling the encoder
        // was given (often the format's maximum), several times the rate a title really has, and
        // sizes and transcoder targets derived from it come out as far off. Whole VOBUs count:
        // their video bytes over the presentation time the navigation packs give them. Reading
        // stops after kMeasureTicks of them or kMaxBlocks blocks, whichever comes first.
        constexpr int kChunk = 256;
        constexpr int kMaxBlocks = 4096;
        constexpr int64_t kMeasureTicks = 10 * 90000;
        constexpr int64_t kMinTicks = 90000 / 2;   // shorter than this, the header's rate stands
        std::vector<uint8_t> buffer(size_t(kChunk) * DVD_VIDEO_LB_LEN);
        std::vector<PesPayload> payloads;
        ULONG nominal = 0;
        uint64_t vobuBytes = 0, measuredBytes = 0;
        int64_t vobuTicks = -1, measuredTicks = 0;
        int blocks = 0;
        bool done = false;
        for (const DvdCell& cell : info->cells) {
            if (done)
                break;
            for (uint32_t sector = cell.firstSector; sector <= cell.lastSector && !done;) {
                const int count = int(std::min<uint32_t>(kChunk, cell.lastSector - sector + 1));
                const ssize_t got = DVDReadBlocks(vobs, int(sector), size_t(count), buffer.data());
                if (got <= 0) {
                    done = true;
                    break;
                }
                for (ssize_t b = 0; b < got && !done; ++b) {
                    const uint8_t* block = buffer.data() + b * DVD_VIDEO_LB_LEN;
                    int64_t vobuStart = 0, vobuEnd = 0;
                    if (VobuTimes(block, DVD_VIDEO_LB_LEN, &vobuStart, &vobuEnd)) {
                        // The VOBU before this one is whole now.
                        if (vobuTicks >= 0) {
                            measuredBytes += vobuBytes;
                            measuredTicks += vobuTicks;
                        }
                        vobuBytes = 0;
                        vobuTicks = vobuEnd > vobuStart ? vobuEnd - vobuStart : -1;
                        if (measuredTicks >= kMeasureTicks || blocks >= kMaxBlocks)
                            done = true;
                        continue;
                    }
                    ParsePack(block, DVD_VIDEO_LB_LEN, payloads);
                    for (const PesPayload& p : payloads) {
                        if (p.key >= 0xE0 && p.key <= 0xEF) {
                            vobuBytes += p.size;
                            if (!nominal)
                                nominal = SequenceBitRate(p.data, p.size);
                            if (progressive < 0)
                                progressive = ProgressiveSequence(p.data, p.size);
                        }
                        for (int i = 0; i < 8; ++i) {
                            if (audio[i] || info->audioStreamId[i] != p.key)
                                continue;
                            if (p.key >= 0x80 && p.key <= 0x87)
                                audio[i] = Ac3BitRate(p.data, p.size);
                            else if (p.key >= 0xC0 && p.key <= 0xC7)
                                audio[i] = MpegAudioBitRate(p.data, p.size);
                            else if (p.key >= 0xA0 && p.key <= 0xA7)
                                audio[i] = ULONG(p.lpcmRate) * ULONG(p.lpcmBits) * ULONG(p.lpcmChannels);
                        }
                    }
                }
                blocks += int(got);
                sector += uint32_t(got);
                if (got < count)
                    done = true;
            }
            // A cell's end closes its last VOBU, when the cell was read to its end.
            if (!done && vobuTicks >= 0) {
                measuredBytes += vobuBytes;
                measuredTicks += vobuTicks;
            }
            vobuBytes = 0;
            vobuTicks = -1;
            if (measuredTicks >= kMeasureTicks || blocks >= kMaxBlocks)
                done = true;
        }
        video = nominal;
        if (measuredTicks >= kMinTicks && measuredBytes > 0)
            video = ULONG(std::min<uint64_t>(measuredBytes * 8 * 90000 / uint64_t(measuredTicks), 0xFFFFFFFFu));
        DVDCloseFile(vobs);
    }
    DVDClose(dvd);
    std::lock_guard lock(m_stateLock);
    if (info != TypedTitleLocked())
        return S_FALSE;   // another title started meanwhile
    m_videoBitRate = video;
    m_interlaced = progressive == 0;
    std::copy(std::begin(audio), std::end(audio), std::begin(m_audioBitRate));
    m_measured = true;
    UpdatePinTypesLocked();
    return S_OK;
}

HRESULT CDvdNavigator::StopPlayback()
{
    {
        std::lock_guard lock(m_stateLock);
        if (!m_disc)
            return VFW_E_DVD_INVALIDDOMAIN;
        if (!m_playing && !InMenusLocked())
            return S_OK;
    }
    EndTitle(EC_DVD_PLAYBACK_STOPPED, 3 /* stop command */);
    return S_OK;
}

void CDvdNavigator::PostEvents()
{
    std::vector<Event> events;
    {
        std::lock_guard lock(m_stateLock);
        events.swap(m_events);
    }
    {
        std::lock_guard lock(m_warningLock);
        for (const LONG warning : m_warnings) {
            const bool io = warning == DVD_WARNING_Open || warning == DVD_WARNING_Seek || warning == DVD_WARNING_Read;
            events.push_back({EC_DVD_WARNING, warning, io ? EIO : 0});
        }
        m_warnings.clear();
    }
    for (const Event& e : events)
        NotifyEvent(e.code, e.p1, e.p2);
}

void CDvdNavigator::EndTitle(LONG code, LONG_PTR reason)
{
    {
        std::lock_guard navLock(m_navLock);
        std::lock_guard lock(m_stateLock);
        if (!m_playing && !InMenusLocked())
            return;
        m_playing = false;
        m_inMenu = false;
        m_still = false;
        m_domain = DVD_DOMAIN_Stop;
        m_resumeTitle = 0;
        m_events.push_back({EC_DVD_DOMAIN_CHANGE, DVD_DOMAIN_Stop, 0});
        m_events.push_back({code, reason, 0});
    }
    if (m_reading)
        for (auto& pin : m_pins)
            if (pin->IsConnected())
                pin->DeliverEndOfStream();
    PostEvents();
}

HRESULT CNavPin::GetDuration(LONGLONG* duration)
{
    if (!duration)
        return E_POINTER;
    return static_cast<CDvdNavigator*>(Filter())->TitleLength(duration);
}

HRESULT CNavPin::GetCurrentPosition(LONGLONG* current)
{
    if (!current)
        return E_POINTER;
    return static_cast<CDvdNavigator*>(Filter())->TitlePlace(current);
}

HRESULT CNavPin::SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags)
{
    auto* nav = static_cast<CDvdNavigator*>(Filter());
    REFERENCE_TIME length = 0;
    HRESULT hr = nav->TitleLength(&length);
    if (FAILED(hr))
        return hr;
    const DWORD startBits = currentFlags & AM_SEEKING_PositioningBitsMask;
    const DWORD stopBits = stopFlags & AM_SEEKING_PositioningBitsMask;
    if ((startBits && !current) || (stopBits && !stop))
        return E_POINTER;
    if ((startBits && startBits != AM_SEEKING_AbsolutePositioning) ||
        (stopBits && stopBits != AM_SEEKING_AbsolutePositioning))
        return E_INVALIDARG;
    // A stop before the title's end is a range: the navigator's segments play those.
    if (stopBits && *stop < length)
        return E_NOTIMPL;
    if (startBits) {
        if (*current < 0 || *current >= length)
            return E_INVALIDARG;
        hr = nav->SeekTitle(*current);
    }
    return hr;
}

bool CDvdNavigator::FollowProgramAt(uint64_t position)
{
    bool enteredTitle = false;
    {
        std::lock_guard navLock(m_navLock);
        if (m_position != position || m_stopReading)
            return true;   // another command moved the disc meanwhile: nothing of this end is left
        const bool stopped = !dvdnav_is_domain_vts(m_nav) && !dvdnav_is_domain_vmgm(m_nav) &&
                             !dvdnav_is_domain_vtsm(m_nav);
        if (stopped)
            return false;
        enteredTitle = FollowDomainNavLocked();
        bool inMenu = false;
        {
            std::lock_guard lock(m_stateLock);
            inMenu = m_inMenu;
            if (inMenu) {
                // The title is over: a menu reached from its end has nothing to resume.
                m_resumeTitle = 0;
                m_playing = false;
            }
        }
        if (!enteredTitle && !inMenu)
            return false;
        ++m_position;
        m_offsetKnown = false;
        m_newSegment = true;
    }
    PostEvents();
    if (enteredTitle)
        RefreshTitleInfo();
    return true;
}

void CDvdNavigator::StartReading()
{
    if (m_reading)
        return;
    m_stopReading = false;
    m_reading = true;
    {
        std::lock_guard navLock(m_navLock);
        m_newSegment = true;
    }
    m_reader = std::thread([this] { ReadLoop(); });
}

void CDvdNavigator::StopReading()
{
    if (!m_reading)
        return;
    {
        // Under the lock the reader checks its wait's condition under: set between that check
        // and the wait itself, the wake-up below came first and the reader slept on while this
        // thread waited for it to end.
        std::lock_guard lock(m_stateLock);
        m_stopReading = true;
    }
    for (auto& pin : m_pins)
        if (pin->IsConnected())
            pin->DeliverBeginFlush();
    m_wake.notify_all();
    if (m_reader.joinable())
        m_reader.join();
    for (auto& pin : m_pins)
        if (pin->IsConnected())
            pin->DeliverEndFlush();
    m_reading = false;
}

void CDvdNavigator::ReadLoop()
{
    std::vector<uint8_t> block(DVD_VIDEO_LB_LEN);
    std::vector<PesPayload> payloads;
    bool discontinuity = true;
    // Backward play: the time of the intra picture just sent, at the position it was read at;
    // the reader then steps back to an earlier VOBU.
    REFERENCE_TIME backFrom = kNotTold;
    uint64_t backPosition = 0;
    while (!m_stopReading) {
        {
            std::unique_lock lock(m_stateLock);
            // At an endless still the reader waits for a button or another command.
            m_wake.wait(lock, [&] {
                return m_stopReading ||
                       (m_repositioning == 0 && !m_paused && m_nav && !m_still &&
                        (InMenusLocked() || (m_playing && m_domain == DVD_DOMAIN_Title)));
            });
            if (m_stopReading)
                break;
        }
        int event = 0, length = 0;
        uint64_t position = 0;
        int64_t offset = 0;
        bool offsetKnown = false, newSegment = false, menu = false, titleEnded = false, programMoved = false;
        int stillSeconds = 0, menuSubpicture = -1;
        {
            std::lock_guard navLock(m_navLock);
            {
                std::lock_guard lock(m_stateLock);
                if (m_still)
                    continue;   // held since the wait
                menu = InMenusLocked();
            }
            if (backFrom != kNotTold) {
                if (backPosition == m_position && !menu)
                    StepBackNavLocked(backFrom);
                backFrom = kNotTold;
            }
            m_navigating = true;
            {
                CommandBudget budget;
                if (dvdnav_get_next_block(m_nav, block.data(), &event, &length) != DVDNAV_STATUS_OK) {
                    platform::win::DebugLog(0, kLogCategory, "Brennix DVD Navigator: read error: %s\n",
                                            dvdnav_err_to_string(m_nav));
                    m_readError = true;
                } else {
                    NotePlaceNavLocked(event, block.data(), length);
                }
                NoteRunawayCommands(budget);
            }
            position = m_position;
            if (!m_readError) {
                if (event == DVDNAV_BLOCK_OK)
                    m_stalled = 0;
                else if (++m_stalled > kMostEventsWithoutBlock) {
                    platform::win::DebugLog(0, kLogCategory, "Brennix DVD Navigator: the disc gives no more blocks\n");
                    m_readError = true;
                }
            }
            if (!m_readError && menu) {
                stillSeconds = HandleMenuEventLocked(event, block.data(), length);
                const int32_t spu = dvdnav_get_active_spu_stream(m_nav);
                menuSubpicture = 0x20 | (spu >= 0 ? spu & 0x1F : 0);
            } else if (!m_readError) {
                HandleEventLocked(event, block.data(), length);
            }
            // The seek waits for the title's own program chain: events of the menu that was
            // left may come first.
            int32_t seekTitle = 0, seekPart = 0;
            if (!m_readError && m_pendingSector >= 0 && (event == DVDNAV_CELL_CHANGE || event == DVDNAV_NAV_PACKET) &&
                dvdnav_is_domain_vts(m_nav) && dvdnav_current_title_info(m_nav, &seekTitle, &seekPart) == DVDNAV_STATUS_OK &&
                seekTitle == m_playingTitle) {
                if (dvdnav_sector_search(m_nav, m_pendingSector, SEEK_SET) != DVDNAV_STATUS_OK) {
                    platform::win::DebugLog(0, kLogCategory, "Brennix DVD Navigator: the seek to sector %lld failed\n",
                                 static_cast<long long>(m_pendingSector));
                    m_readError = true;
                }
                m_pendingSector = -1;
                m_offsetKnown = false;
                event = DVDNAV_NOP;   // this block came from before the seek
            }
            m_navigating = false;
            offset = m_offset;
            offsetKnown = m_offsetKnown;
            newSegment = m_newSegment;
            m_newSegment = false;
            titleEnded = m_titleEnded;   // a jump from another thread clears it under this lock
            programMoved = m_programMoved;
        }
        if (m_readError) {
            m_readError = false;
            {
                // What libdvdnav logged on the way is this error, not a warning besides it.
                std::lock_guard lock(m_warningLock);
                m_warnings.clear();
            }
            EndTitle(EC_DVD_ERROR, DVD_ERROR_Unexpected);
            continue;
        }
        if (newSegment) {
            m_framer.Reset();
            m_subpictureComplete = kNotTold;
            for (auto& pin : m_pins)
                if (pin->IsConnected())
                    pin->DeliverNewSegment(0, MAX_TIME, 1.0);
            discontinuity = true;
        }
        PostEvents();
        if (menu && (stillSeconds > 0 || event == DVDNAV_STILL_FRAME)) {
            HoldStill(stillSeconds, position);
            continue;
        }
        if (titleEnded) {
            {
                std::lock_guard navLock(m_navLock);
                m_titleEnded = false;
                m_programMoved = false;
            }
            // The title's last picture, held until now, is timed like every other: at another
            // speed its title time would put it far past the pictures before it.
            m_framer.Flush([&](const PictureFramer::Unit& u) {
                REFERENCE_TIME at = u.time;
                {
                    std::lock_guard lock(m_stateLock);
                    if ((m_speed > 2.0 || m_speed < 0) && !u.syncPoint)
                        return;
                    if (u.hasTime)
                        at = RateMapSampleLocked(u.time);
                }
                DeliverAt(position, [&] {
                    m_pins[0]->Send(u.bytes.data(), u.bytes.size(), u.hasTime ? &at : nullptr, false, u.syncPoint);
                });
            });
            // The title's own commands took the disc on (a menu, another title): a player follows
            // them as the disc's author wrote them; a title read on its own ends here.
            if (programMoved && m_followProgram && FollowProgramAt(position))
                continue;
            EndTitle(EC_DVD_PLAYBACK_STOPPED, 1 /* no branch */);
            continue;
        }
        if (event != DVDNAV_BLOCK_OK || !offsetKnown)
            continue;
        if (!ParsePack(block.data(), size_t(length), payloads))
            continue;
        int audioId = -1, subId = -1;
        bool subOn = false;
        int64_t segmentEnd = -1, segmentBase = 0, segmentStart = 0;
        double speed = 1.0;
        if (menu) {
            // A menu's buttons are drawn by its sub-picture, always shown; its sound is not played.
            subId = menuSubpicture;
            subOn = true;
        } else {
            std::lock_guard lock(m_stateLock);
            if (!m_info)
                continue;
            audioId = m_info->audioStreamId[m_audio];
            subId = m_info->subpictureStreamId[m_sub];
            subOn = m_subOn;
            speed = m_speed;
            // At another speed only the pictures are played: no sound, no sub-pictures.
            if (speed != 1.0) {
                audioId = -1;
                subOn = false;
            }
            if (m_segmentIndex < m_segments.size()) {
                segmentEnd = m_segments[m_segmentIndex].end;
                segmentStart = m_segmentOrigin;
                segmentBase = m_segmentBase;
            }
        }
        if (segmentStart == kNoOrigin)
            continue;   // a block from before the seek to the next range
        for (const PesPayload& p : payloads) {
            if (m_position != position || m_stopReading)
                break;   // the position moved while this pack waited: it belongs to the old one
            CNavPin* pin = nullptr;
            if (p.key >= 0xE0 && p.key <= 0xEF)
                pin = m_pins[0].get();
            else if (p.key == audioId)
                pin = m_pins[1].get();
            else if (subOn && p.key == subId)
                pin = m_pins[2].get();
            if (!pin)
                continue;
            REFERENCE_TIME start = 0;
            const REFERENCE_TIME* time = nullptr;
            if (p.hasPts) {
                int64_t t = p.pts + offset;
                if (segmentEnd >= 0)
                    t = t - segmentStart + segmentBase;
                start = TicksToRef(t);
                time = &start;
            }
            if (pin == m_pins[0].get()) {
                m_framer.Add(p.data, p.size, time, [&](const PictureFramer::Unit& u) {
                    // Faster than twice the speed, and backward, the intra pictures alone.
                    if ((speed > 2.0 || speed < 0) && !u.syncPoint)
                        return;
                    if (speed < 0 && backFrom != kNotTold)
                        return;   // one picture a step back
                    REFERENCE_TIME at = u.time;
                    if (u.hasTime && !menu) {
                        std::lock_guard lock(m_stateLock);
                        at = RateMapSampleLocked(u.time);
                    }
                    DeliverAt(position, [&] {
                        pin->Send(u.bytes.data(), u.bytes.size(), u.hasTime ? &at : nullptr, discontinuity,
                                  u.syncPoint);
                        discontinuity = false;
                    });
                    if (speed < 0 && u.hasTime) {
                        backFrom = u.time;
                        backPosition = position;
                    }
                });
                continue;
            }
            if (time && !menu) {
                std::lock_guard lock(m_stateLock);
                start = RateMapSampleLocked(start);
            }
            HRESULT hr = S_OK;
            DeliverAt(position, [&] { hr = pin->Send(p.data, p.size, time, false); });
            if (FAILED(hr) && hr != VFW_E_WRONG_STATE)
                platform::win::DebugLog(3, kLogCategory, "Brennix DVD Navigator: %s refused a sample (hr=0x%x)\n",
                             pin->Name().c_str(), unsigned(hr));
        }
        // The sub-picture stream is complete up to this pack's clock: a sub-picture's data comes
        // no later than its time, but after the pictures it starts with. The decoder holds those
        // pictures until it is told the sub-picture stream has passed them.
        if (m_pins[2]->IsConnected() && m_position == position && !m_stopReading) {
            REFERENCE_TIME complete = MAX_TIME;   // none comes while the sub-picture is off
            int64_t scr = 0;
            if (subOn && PackClock(block.data(), size_t(length), &scr)) {
                int64_t t = scr + offset;
                if (segmentEnd >= 0)
                    t = t - segmentStart + segmentBase;
                complete = TicksToRef(t);
                if (!menu) {
                    std::lock_guard lock(m_stateLock);
                    complete = RateMapLocked(complete);
                }
            }
            const bool tell = complete == MAX_TIME ? m_subpictureComplete != MAX_TIME
                                                   : m_subpictureComplete == kNotTold ||
                                                         m_subpictureComplete == MAX_TIME ||
                                                         complete < m_subpictureComplete ||
                                                         complete >= m_subpictureComplete + kProgressStep;
            if (tell) {
                m_subpictureComplete = complete;
                DeliverAt(position, [&] { m_pins[2]->SendProgress(complete); });
            }
        }
    }
}

} // namespace

CUnknown* CreateNavigator(IUnknown* outer, HRESULT* phr)
{
    RegisterDvdState();
    return new CDvdNavigator(outer, phr, GUID_BNX_DVD_NAVIGATOR, false);
}

CUnknown* CreateSystemNavigator(IUnknown* outer, HRESULT* phr)
{
    RegisterDvdState();
    return new CDvdNavigator(outer, phr, GUID_DSHOW_DVD_NAVIGATOR, true);
}

void RegisterNavigator()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (const CLSID& clsid : {GUID_BNX_DVD_NAVIGATOR, GUID_DSHOW_DVD_NAVIGATOR}) {
            FilterRegistration r;
            r.clsid = clsid;
            r.name = "Brennix DVD Navigator";
            r.merit = MERIT_DO_NOT_USE;
            r.pins = {RegFilterPin{true, {{MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO}}},
                      RegFilterPin{true, {{MEDIATYPE_Audio, MEDIASUBTYPE_DOLBY_AC3}}},
                      RegFilterPin{true, {{MEDIATYPE_DVD_ENCRYPTED_PACK, MEDIASUBTYPE_DVD_SUBPICTURE}}}};
            r.create = clsid == GUID_BNX_DVD_NAVIGATOR ? &CreateNavigator : &CreateSystemNavigator;
            RegisterFilter(std::move(r));
        }
    });
}

} // namespace platform::dvdnav
