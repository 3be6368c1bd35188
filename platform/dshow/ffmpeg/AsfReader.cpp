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

namespace platform::dshow::ffmpeg {

namespace {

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

class CAsfReader final : public CDemuxFilter, public IFileSourceFilter, public IWMHeaderInfo, public IAMFilterMiscFlags {
public:
    explicit CAsfReader(IUnknown* outer) : CDemuxFilter("WM ASF Reader", outer, CLSID_WMAsfReader) {}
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
        if (CurrentDemuxer())
            return E_UNEXPECTED;
        int error = 0;
        auto source = OpenFileByteSource(fileName, &error);
        if (!source)
            return HRESULT_FROM_WIN32(error == ENOENT ? ERROR_FILE_NOT_FOUND_CODE : error);
        auto demuxer = Demuxer::Open(std::move(source), {"asf"}, &error);
        if (!demuxer)
            return VFW_E_INVALID_FILE_FORMAT;
        HRESULT hr = SetDemuxer(std::move(demuxer));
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
            if (demuxer->Duration() <= 0)
                return ASF_E_NOTFOUND;
            return Put(WMT_TYPE_QWORD, static_cast<uint64_t>(demuxer->Duration()), type, value, length);
        }
        if (attribute == "Seekable")
            return Put(WMT_TYPE_BOOL, 1, type, value, length);
        if (attribute == "Bitrate") {
            const int64_t rate = demuxer->Context()->bit_rate;
            if (rate <= 0)
                return ASF_E_NOTFOUND;
            return Put(WMT_TYPE_DWORD, static_cast<uint64_t>(std::min<int64_t>(rate, UINT32_MAX)), type, value, length);
        }
        for (const auto& text : kTextAttributes) {
            if (attribute != text.name)
                continue;
            const std::string v = Text(text);
            if (v.empty())
                return ASF_E_NOTFOUND;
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

private:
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
        for (WORD i = 0; i < size; ++i)
            value[i] = static_cast<BYTE>(number >> (8 * i));
        *length = size;
        return S_OK;
    }

    std::string m_file;
};

} // namespace

CUnknown* CreateAsfReader(IUnknown* outer, HRESULT* phr)
{
    if (phr)
        *phr = S_OK;
    return new CAsfReader(outer);
}

} // namespace platform::dshow::ffmpeg
