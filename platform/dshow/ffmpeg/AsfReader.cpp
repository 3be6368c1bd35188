// "WM ASF Reader": the source filter for ASF/WMV/WMA files. It opens the file itself (no file
// source in front), offers one output pin per stream like the splitters (the compressed
// Windows Media streams, decoded by the decoders behind it), and answers the header attributes
// through IWMHeaderInfo ("Duration" in 100 ns, the title and author texts, "Seekable",
// "Bitrate").
#include "platform/dshow/ffmpeg/DemuxFilter.h"
#include "platform/dshow/ffmpeg/FilterInterfaces.h"
#include "platform/dshow/ffmpeg/Filters.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform::dshow::ffmpeg {

namespace {

// Maps an attribute name that callers ask for to the libavformat metadata keys tried in order; a
// null key ends the list.
struct TextAttribute {
    const char* name;
    const char* keys[3];
};

const TextAttribute kTextAttributes[] = {
    {"Title", {"title", nullptr, nullptr}},
    {"Author", {"author", "artist", nullptr}},
    {"Copyright", {"copyright", nullptr, nullptr}},
    {"Description", {"comment", "description", nullptr}},
    {"WM/AlbumTitle", {"album", nullptr, nullptr}},
    {"WM/Genre", {"genre", nullptr, nullptr}},
};

// What the ASF header's File Properties object states.
struct AsfHeaderFacts {
    bool found = false;
    bool broadcast = false;   // sizes and durations are not known in advance
    uint64_t fileSize = 0;    // bytes
    REFERENCE_TIME duration = 0; // play duration less the preroll, 100 ns
};

// Reads eight bytes as a little-endian number, highest byte first, so neither the alignment of p
// nor the machine's byte order matters. The bytes 2C 01 followed by six zeros give 300.
uint64_t Le64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// Reads the header object and its File Properties object; every size is checked against what
// was read, so a damaged header yields "not found" and nothing else.
AsfHeaderFacts ReadAsfHeader(ByteSource& source)
{
    static const uint8_t kHeader[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                        0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
    static const uint8_t kFileProperties[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                                0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
    // The size comes from the file, so this limit of 16 MiB keeps a damaged value from causing a
    // huge allocation.
    constexpr uint64_t kMaxHeader = 16u << 20;
    AsfHeaderFacts facts;
    uint8_t head[30];
    if (source.ReadAt(0, head, sizeof head) != static_cast<int64_t>(sizeof head) || std::memcmp(head, kHeader, 16) != 0)
        return facts;
    const uint64_t size = Le64(head + 16);
    if (size < sizeof head || size > kMaxHeader)
        return facts;
    std::vector<uint8_t> header(static_cast<size_t>(size));
    const int64_t got = source.ReadAt(0, header.data(), static_cast<int64_t>(size));
    // A short read is accepted as long as the fixed part is there: the walk below ends at what was
    // read, not at the size the header claims.
    if (got < static_cast<int64_t>(sizeof head))
        return facts;
    const size_t end = static_cast<size_t>(got);
    size_t at = sizeof head;
    // Each object starts with a 16-byte id and an 8-byte size that counts those 24 bytes too. A
    // size below 24 would stop the walk from advancing properly (0 would loop forever), and one
    // beyond the bytes left would carry it out of the buffer. The loop condition keeps end - at
    // from wrapping.
    while (at + 24 <= end) {
        const uint64_t objectSize = Le64(header.data() + at + 16);
        if (objectSize < 24 || objectSize > end - at)
            break;
        // The minimum of 104 bytes covers the furthest field read below, the flags at offsets 88
        // to 91.
        if (std::memcmp(header.data() + at, kFileProperties, 16) == 0 && objectSize >= 104) {
            const uint8_t* p = header.data() + at;
            facts.found = true;
            facts.fileSize = Le64(p + 40);
            const uint64_t play = Le64(p + 64);
            const uint64_t prerollMs = Le64(p + 80);
            const uint32_t flags = uint32_t(p[88]) | uint32_t(p[89]) << 8 | uint32_t(p[90]) << 16 | uint32_t(p[91]) << 24;
            facts.broadcast = (flags & 1) != 0;
            // The preroll is in milliseconds and the play duration in 100 ns. A preroll too large
            // to convert becomes the maximum, so the test below fails and the duration stays 0.
            // With play 50,000,000 and a preroll of 3000 ms (30,000,000) the duration is
            // 20,000,000, or 2 s.
            const uint64_t preroll = prerollMs <= UINT64_MAX / 10000 ? prerollMs * 10000 : UINT64_MAX;
            if (!facts.broadcast && play > preroll && play - preroll <= static_cast<uint64_t>(INT64_MAX))
                facts.duration = static_cast<REFERENCE_TIME>(play - preroll);
            break;
        }
        at += static_cast<size_t>(objectSize);
    }
    return facts;
}

class CAsfReader final : public CDemuxFilter, public IFileSourceFilter, public IWMHeaderInfo, public IAMFilterMiscFlags {
public:
    explicit CAsfReader(IUnknown* outer) : CDemuxFilter("WM ASF Reader", outer, CLSID_WMAsfReader) {}
    // Done here rather than left to the base destructor, because by then this class's members and
    // overrides are gone.
    ~CAsfReader() override { ClearDemuxer(); }

    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IFileSourceFilter)
            return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
        if (riid == IID_IWMHeaderInfo)
            return GetInterface(static_cast<IWMHeaderInfo*>(this), ppv);
        if (riid == IID_IAMFilterMiscFlags)
            return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
        return CDemuxFilter::NonDelegatingQueryInterface(riid, ppv);
    }

    ULONG GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_SOURCE; }

    HRESULT Load(const char* fileName, const AM_MEDIA_TYPE*) override
    {
        if (!fileName)
            return E_POINTER;
        CAutoLock lock(&m_filterLock);
        // A reader takes one file: once a demuxer is set, a further Load is refused and the
        // current file stays as it is.
        if (CurrentDemuxer())
            return E_UNEXPECTED;
        int error = 0;
        auto source = OpenFileByteSource(fileName, &error);
        if (!source)
            return HRESULT_FROM_WIN32(error == ENOENT ? ERROR_FILE_NOT_FOUND_CODE : error);
        // The header facts and the size must be taken now, since the source is handed over to the
        // demuxer just below. EndMissing and ContentDuration use them later.
        m_facts = ReadAsfHeader(*source);
        m_fileSize = source->Size();
        auto demuxer = Demuxer::Open(std::move(source), {"asf"}, &error);
        if (!demuxer)
            return VFW_E_INVALID_FILE_FORMAT;
        HRESULT hr = SetDemuxer(std::move(demuxer));
        // The name is kept only when the demuxer was accepted.
        if (SUCCEEDED(hr))
            m_file = fileName;
        return hr;
    }

    HRESULT GetCurFile(std::string* fileName, AM_MEDIA_TYPE* mt) override
    {
        if (!fileName)
            return E_POINTER;
        CAutoLock lock(&m_filterLock);
        if (!CurrentDemuxer())
            return E_FAIL;
        *fileName = m_file;
        if (mt) {
            *mt = AM_MEDIA_TYPE{};
            mt->majortype = MEDIATYPE_Stream;
            mt->subtype = MEDIASUBTYPE_Asf;
        }
        return S_OK;
    }

    // Counts by asking: each numeric name is queried with a null value and each text is looked up,
    // so attributes that this file lacks are left out. Without a loaded file, or for a stream
    // other than 0, the count is 0.
    HRESULT GetAttributeCount(WORD streamNum, WORD* count) override
    {
        if (!count)
            return E_POINTER;
        *count = 0;
        if (streamNum != 0)
            return S_OK;
        WORD n = 0;
        static const char* const kNames[] = {"Duration", "Seekable", "Bitrate"};
        for (const char* name : kNames) {
            WMT_ATTR_DATATYPE type;
            WORD length = 0, stream = 0;
            if (SUCCEEDED(GetAttributeByName(&stream, name, &type, nullptr, &length)))
                ++n;
        }
        for (const auto& attribute : kTextAttributes)
            if (!Text(attribute).empty())
                ++n;
        *count = n;
        return S_OK;
    }

    // With a null value only the type and the needed length are answered, so a caller can size its
    // buffer and ask again. A buffer that is too small gets ASF_E_BUFFERTOOSMALL with the needed
    // length. Attributes exist for stream 0 alone, the file as a whole.
    HRESULT GetAttributeByName(WORD* streamNum, const char* name, WMT_ATTR_DATATYPE* type, BYTE* value,
                               WORD* length) override
    {
        if (!streamNum || !name || !type || !length)
            return E_POINTER;
        CAutoLock lock(&m_filterLock);
        Demuxer* demuxer = CurrentDemuxer();
        if (!demuxer || *streamNum != 0)
            return ASF_E_NOTFOUND;
        const std::string attribute(name);
        if (attribute == "Duration") {
            const REFERENCE_TIME duration = ContentDuration();
            if (duration <= 0)
                return ASF_E_NOTFOUND;
            return Put(WMT_TYPE_QWORD, static_cast<uint64_t>(duration), type, value, length);
        }
        if (attribute == "Seekable")
            return Put(WMT_TYPE_BOOL, 1, type, value, length);
        if (attribute == "Bitrate") {
            const int64_t rate = demuxer->Context()->bit_rate;
            if (rate <= 0)
                return ASF_E_NOTFOUND;
            // The attribute is 32 bits wide, so a higher rate is capped instead of losing its
            // upper bits.
            return Put(WMT_TYPE_DWORD, static_cast<uint64_t>(std::min<int64_t>(rate, UINT32_MAX)), type, value, length);
        }
        for (const auto& text : kTextAttributes) {
            if (attribute != text.name)
                continue;
            const std::string v = Text(text);
            if (v.empty())
                return ASF_E_NOTFOUND;
            // The length includes the terminating zero, so "abc" needs 4 bytes. It is reported in
            // a WORD, which limits text and terminator together to 65535 bytes.
            const size_t bytes = v.size() + 1;
            if (bytes > 0xFFFF)
                return ASF_E_BUFFERTOOSMALL;
            *type = WMT_TYPE_STRING;
            if (!value) {
                *length = static_cast<WORD>(bytes);
                return S_OK;
            }
            if (*length < bytes) {
                *length = static_cast<WORD>(bytes);
                return ASF_E_BUFFERTOOSMALL;
            }
            std::memcpy(value, v.c_str(), bytes);
            *length = static_cast<WORD>(bytes);
            return S_OK;
        }
        return ASF_E_NOTFOUND;
    }

protected:
    // The demuxer's length, else (a cut-off file, whose end libavformat cannot see) the play
    // duration that the header states.
    REFERENCE_TIME ContentDuration() override
    {
        const REFERENCE_TIME measured = CDemuxFilter::ContentDuration();
        return measured > 0 ? measured : m_facts.duration;
    }
    // True when the header states more bytes than the file holds, for instance 1,000,000 against
    // 600,000. Broadcast headers are left out because their size is not known in advance, and a
    // negative m_fileSize means there is nothing to compare with.
    bool EndMissing() override
    {
        return m_facts.found && !m_facts.broadcast && m_fileSize >= 0 && m_facts.fileSize > uint64_t(m_fileSize);
    }

private:
    // Answers the first key with a non-empty value, so an empty "author" falls through to
    // "artist". It locks for itself because GetAttributeCount calls it without the lock;
    // GetAttributeByName already holds it, so the lock has to be re-entrant.
    std::string Text(const TextAttribute& attribute)
    {
        CAutoLock lock(&m_filterLock);
        Demuxer* demuxer = CurrentDemuxer();
        if (!demuxer)
            return {};
        for (const char* key : attribute.keys) {
            if (!key)
                break;
            if (const AVDictionaryEntry* e = av_dict_get(demuxer->Context()->metadata, key, nullptr, 0))
                if (e->value && *e->value)
                    return e->value;
        }
        return {};
    }

    // Writes a number under the same length protocol as the texts. A QWORD takes 8 bytes and a
    // WORD 2; BOOL and DWORD both take 4.
    static HRESULT Put(WMT_ATTR_DATATYPE kind, uint64_t number, WMT_ATTR_DATATYPE* type, BYTE* value, WORD* length)
    {
        const WORD size = kind == WMT_TYPE_QWORD ? 8 : kind == WMT_TYPE_WORD ? 2 : 4;
        *type = kind;
        if (!value) {
            *length = size;
            return S_OK;
        }
        if (*length < size) {
            *length = size;
            return ASF_E_BUFFERTOOSMALL;
        }
        // Stored byte by byte, lowest first, so the caller's buffer needs no alignment: 258 as a
        // DWORD becomes 02 01 00 00.
        for (WORD i = 0; i < size; ++i)
            value[i] = static_cast<BYTE>(number >> (8 * i));
        *length = size;
        return S_OK;
    }

    std::string m_file;
    AsfHeaderFacts m_facts;
    int64_t m_fileSize = -1;
};

} // namespace

// Creation reports S_OK because no file is touched yet; errors in opening one come from Load.
CUnknown* CreateAsfReader(IUnknown* outer, HRESULT* phr)
{
    if (phr)
        *phr = S_OK;
    return new CAsfReader(outer);
}

} // namespace platform::dshow::ffmpeg
