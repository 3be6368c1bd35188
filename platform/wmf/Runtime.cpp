/*
 * Builds Windows Media profiles and stream configurations in memory and describes a fixed list of
 * codec formats. CreateProfileManager gives out the manager, which creates empty profiles and
 * turns a catalogue entry into a CStreamConfig with its media type and bit rate filled in. A
 * caller numbers such a configuration, adjusts it and passes it to CProfile::AddStream. The
 * profile stores a clone and gives out further clones, so an edit reaches it only when the
 * configuration is handed back. Mutual exclusions, in contrast, are shared by reference.
 * Enumeration settings are kept in the manager, apart from profiles.
 */
#include "platform/wmf/Runtime.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <vector>

namespace platform::wmf {

using platform::dshow::VIDEOINFOHEADER;
using platform::dshow::WAVEFORMATEX;

namespace {

// Takes exactly four characters plus the terminator; a literal of another length does not compile.
constexpr DWORD FourCC(const char (&t)[5])
{
    // The first character lands in the lowest byte, so "WMV1" gives 0x31564D57. Going through
    // uint8_t keeps a character of 0x80 or more from sign-extending over the other bytes.
    return DWORD(uint8_t(t[0])) | DWORD(uint8_t(t[1])) << 8 | DWORD(uint8_t(t[2])) << 16 | DWORD(uint8_t(t[3])) << 24;
}

// ---- the media type held by a configuration ----

struct MediaTypeCopy {
    // The record without its pointers: pUnk and pbFormat stay null here, and the format bytes live
    // in the vector. That lets the struct be copied member by member, as Clone does, without two
    // copies sharing a block.
    WM_MEDIA_TYPE type{};
    std::vector<BYTE> format;

    void Set(const WM_MEDIA_TYPE& mt)
    {
        // The whole record is copied first, then the parts that refer to the caller's memory are
        // replaced. pUnk is dropped because no reference is taken on it.
        type = mt;
        type.pUnk = nullptr;
        // A null pbFormat yields an empty block whatever cbFormat says, and the next line brings
        // cbFormat in step with what was really stored.
        format.assign(mt.pbFormat, mt.pbFormat + (mt.pbFormat ? mt.cbFormat : 0));
        type.cbFormat = static_cast<ULONG>(format.size());
        type.pbFormat = nullptr;
    }
    // Meant to be called twice: with a null `out` to learn the size, then with a buffer of at
    // least that size. On success and on a short buffer alike, *size ends up as the bytes needed.
    HRESULT Get(WM_MEDIA_TYPE* out, DWORD* size) const
    {
        if (!size)
            return E_POINTER;
        // One buffer holds the record and, directly behind it, the format block. A 40-byte block
        // needs sizeof(WM_MEDIA_TYPE) + 40 bytes.
        const DWORD needed = static_cast<DWORD>(sizeof(WM_MEDIA_TYPE) + format.size());
        if (!out) {
            *size = needed;
            return S_OK;
        }
        if (*size < needed) {
            *size = needed;
            return E_INVALIDARG; // the buffer is too small
        }
        *out = type;
        out->cbFormat = static_cast<ULONG>(format.size());
        // `out + 1` is the first byte after the record. The pointer aims into the caller's own
        // buffer, so there is nothing separate to free, but the block must not be used after that
        // buffer is gone, and a bytewise copy of the buffer still points into the first one.
        out->pbFormat = format.empty() ? nullptr : reinterpret_cast<BYTE*>(out + 1);
        if (!format.empty())
            std::memcpy(out->pbFormat, format.data(), format.size());
        *size = needed;
        return S_OK;
    }
};

// One vault entry: the declared type and the raw bytes, whose count is the size reported to
// callers.
struct PropertyValue {
    WMT_ATTR_DATATYPE type = WMT_TYPE_DWORD;
    std::vector<BYTE> bytes;
};

// ---- stream configuration ----

class CStreamConfig final : public CUnknown, public IWMStreamConfig, public IWMVideoMediaProps, public IWMPropertyVault {
public:
    explicit CStreamConfig(REFGUID type) : CUnknown("WM stream configuration", nullptr), m_streamType(type) {}

    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        // The explicit casts matter because the class inherits several interfaces, each with its
        // own pointer value inside the object.
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IWMStreamConfig)
            return GetInterface(static_cast<IWMStreamConfig*>(this), ppv);
        if (riid == IID_IWMMediaProps)
            return GetInterface(static_cast<IWMMediaProps*>(this), ppv);
        // The video properties are offered only on a video stream. Audio and script configurations
        // still answer IID_IWMMediaProps, which is what the catalogue uses to set an audio format.
        if (riid == IID_IWMVideoMediaProps && m_streamType == WMMEDIATYPE_Video)
            return GetInterface(static_cast<IWMVideoMediaProps*>(this), ppv);
        if (riid == IID_IWMPropertyVault)
            return GetInterface(static_cast<IWMPropertyVault*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    // A copy with every setting, one reference.
    CStreamConfig* Clone() const
    {
        auto* copy = new (std::nothrow) CStreamConfig(m_streamType);
        if (!copy)
            return nullptr;
        // Members are copied by hand, so a new setting must be added here too. Profiles store and
        // give out clones, and a forgotten member would fall back to its default on the way in and
        // out.
        copy->m_number = m_number;
        copy->m_name = m_name;
        copy->m_connection = m_connection;
        copy->m_bitRate = m_bitRate;
        copy->m_bufferWindow = m_bufferWindow;
        copy->m_media = m_media;
        copy->m_keySpacing = m_keySpacing;
        copy->m_quality = m_quality;
        copy->m_properties = m_properties;
        // A new object starts without a reference; this one belongs to the caller, who releases it
        // or passes it on.
        copy->NonDelegatingAddRef();
        return copy;
    }

    // ---- IWMStreamConfig ----
    HRESULT GetStreamType(GUID* type) override { return type ? (*type = m_streamType, S_OK) : E_POINTER; }
    HRESULT GetStreamNumber(WORD* number) override { return number ? (*number = m_number, S_OK) : E_POINTER; }
    HRESULT SetStreamNumber(WORD number) override
    {
        // Numbers run from 1 to 127. Zero is the state of a configuration not yet numbered and
        // cannot be set again once a number has been given.
        if (number == 0 || number > 127)
            return E_INVALIDARG;
        m_number = number;
        return S_OK;
    }
    HRESULT GetStreamName(std::string* name) override { return name ? (*name = m_name, S_OK) : E_POINTER; }
    HRESULT SetStreamName(const char* name) override { return name ? (m_name = name, S_OK) : E_POINTER; }
    HRESULT GetConnectionName(std::string* name) override { return name ? (*name = m_connection, S_OK) : E_POINTER; }
    HRESULT SetConnectionName(const char* name) override { return name ? (m_connection = name, S_OK) : E_POINTER; }
    HRESULT GetBitrate(DWORD* bitRate) override { return bitRate ? (*bitRate = m_bitRate, S_OK) : E_POINTER; }
    HRESULT SetBitrate(DWORD bitRate) override { return m_bitRate = bitRate, S_OK; }
    HRESULT GetBufferWindow(DWORD* ms) override { return ms ? (*ms = m_bufferWindow, S_OK) : E_POINTER; }
    HRESULT SetBufferWindow(DWORD ms) override { return m_bufferWindow = ms, S_OK; }

    // ---- IWMMediaProps / IWMVideoMediaProps ----
    HRESULT GetType(GUID* type) override { return type ? (*type = m_media.type.majortype, S_OK) : E_POINTER; }
    HRESULT GetMediaType(WM_MEDIA_TYPE* type, DWORD* size) override { return m_media.Get(type, size); }
    HRESULT SetMediaType(const WM_MEDIA_TYPE* type) override
    {
        if (!type)
            return E_POINTER;
        // The major type must match the type fixed at construction. A block length without a block
        // is refused here, since Set would otherwise quietly store an empty block.
        if (type->majortype != m_streamType || (type->cbFormat && !type->pbFormat))
            return E_INVALIDARG;
        m_media.Set(*type);
        return S_OK;
    }
    HRESULT GetMaxKeyFrameSpacing(LONGLONG* spacing) override
    {
        return spacing ? (*spacing = m_keySpacing, S_OK) : E_POINTER;
    }
    HRESULT SetMaxKeyFrameSpacing(LONGLONG spacing) override
    {
        if (spacing < 0)
            return E_INVALIDARG;
        m_keySpacing = spacing;
        return S_OK;
    }
    HRESULT GetQuality(DWORD* quality) override { return quality ? (*quality = m_quality, S_OK) : E_POINTER; }
    HRESULT SetQuality(DWORD quality) override
    {
        if (quality > 100)
            return E_INVALIDARG;
        m_quality = quality;
        return S_OK;
    }

    // ---- IWMPropertyVault ----
    HRESULT GetPropertyCount(DWORD* count) override
    {
        return count ? (*count = static_cast<DWORD>(m_properties.size()), S_OK) : E_POINTER;
    }
    // A null `value` asks only for the type and size. With a buffer, *size is its capacity on
    // entry and the property's size on return. A 4-byte property read with *size 2 sets *size to 4
    // and fails with E_INVALIDARG, leaving the buffer untouched.
    HRESULT GetPropertyByName(const char* name, WMT_ATTR_DATATYPE* type, BYTE* value, DWORD* size) override
    {
        if (!name || !type || !size)
            return E_POINTER;
        auto it = m_properties.find(name);
        if (it == m_properties.end())
            return NS_E_UNSUPPORTED_PROPERTY;
        const DWORD needed = static_cast<DWORD>(it->second.bytes.size());
        *type = it->second.type;
        if (value) {
            if (*size < needed) {
                *size = needed;
                return E_INVALIDARG;
            }
            std::memcpy(value, it->second.bytes.data(), needed);
        }
        *size = needed;
        return S_OK;
    }
    HRESULT SetProperty(const char* name, WMT_ATTR_DATATYPE type, const BYTE* value, DWORD size) override
    {
        // A null value is accepted only with size 0, which stores an entry with no bytes; the
        // entry still counts as set.
        if (!name || (!value && size))
            return E_POINTER;
        // Only DWORD and BOOL have their size checked, which lets readers such as ReadVaultDword
        // rely on 4 bytes. Other types are stored at whatever size is given.
        if ((type == WMT_TYPE_DWORD || type == WMT_TYPE_BOOL) && size != 4)
            return E_INVALIDARG;
        PropertyValue v;
        v.type = type;
        v.bytes.assign(value, value + size);
        // Setting a name again replaces both its type and its bytes, so the property count does
        // not grow.
        m_properties[name] = std::move(v);
        return S_OK;
    }
    HRESULT Clear() override
    {
        m_properties.clear();
        return S_OK;
    }

private:
    // Fixed by the constructor. It decides which media types are accepted and whether the video
    // interface is offered.
    GUID m_streamType;
    // 0 means not numbered yet, and CProfile::AddStream refuses that. Configurations from the
    // catalogue arrive this way, so the caller must number them first.
    WORD m_number = 0;
    std::string m_name, m_connection;
    DWORD m_bitRate = 0;
    // In milliseconds, so the default is three seconds.
    DWORD m_bufferWindow = 3000;
    MediaTypeCopy m_media;
    LONGLONG m_keySpacing = 0;
    DWORD m_quality = 0;
    std::map<std::string, PropertyValue> m_properties;
};

// ---- mutual exclusion ----

class CMutualExclusion final : public CUnknown, public IWMMutualExclusion {
public:
    CMutualExclusion() : CUnknown("WM mutual exclusion", nullptr) {}
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IWMMutualExclusion)
            return GetInterface(static_cast<IWMMutualExclusion*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT GetType(GUID* type) override { return type ? (*type = m_type, S_OK) : E_POINTER; }
    HRESULT SetType(REFGUID type) override { return m_type = type, S_OK; }
    // `count` is the capacity of `numbers` on entry and the number of streams on return. With
    // three streams and *count 2, it becomes 3 and the call fails without writing to `numbers`. A
    // null `numbers` only asks for the count.
    HRESULT GetStreams(WORD* numbers, WORD* count) override
    {
        if (!count)
            return E_POINTER;
        if (numbers) {
            if (*count < m_streams.size()) {
                *count = static_cast<WORD>(m_streams.size());
                return E_INVALIDARG;
            }
            std::copy(m_streams.begin(), m_streams.end(), numbers);
        }
        *count = static_cast<WORD>(m_streams.size());
        return S_OK;
    }
    HRESULT AddStream(WORD number) override
    {
        // Each number may appear once. It is not compared with the streams of a profile, since
        // this object holds no link to one.
        for (WORD n : m_streams)
            if (n == number)
                return E_INVALIDARG;
        m_streams.push_back(number);
        return S_OK;
    }
    HRESULT RemoveStream(WORD number) override
    {
        for (auto it = m_streams.begin(); it != m_streams.end(); ++it)
            if (*it == number) {
                m_streams.erase(it);
                return S_OK;
            }
        return E_INVALIDARG;
    }

private:
    GUID m_type{};
    // Stream numbers in the order they were added, which is also the order GetStreams returns them
    // in.
    std::vector<WORD> m_streams;
};

// ---- profile ----

class CProfile final : public CUnknown, public IWMProfile {
public:
    explicit CProfile(DWORD version) : CUnknown("WM profile", nullptr), m_version(version) {}
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IWMProfile)
            return GetInterface(static_cast<IWMProfile*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT GetVersion(DWORD* version) override { return version ? (*version = m_version, S_OK) : E_POINTER; }
    HRESULT GetName(std::string* name) override { return name ? (*name = m_name, S_OK) : E_POINTER; }
    HRESULT SetName(const char* name) override { return name ? (m_name = name, S_OK) : E_POINTER; }
    HRESULT GetStreamCount(DWORD* count) override
    {
        return count ? (*count = static_cast<DWORD>(m_streams.size()), S_OK) : E_POINTER;
    }
    HRESULT GetStream(DWORD index, IWMStreamConfig** config) override
    {
        if (!config)
            return E_POINTER;
        *config = nullptr;
        if (index >= m_streams.size())
            return E_INVALIDARG;
        // The index is a position in the order of adding, not a stream number; GetStreamByNumber
        // searches by number.
        return HandOut(m_streams[index].Get(), config);
    }
    HRESULT GetStreamByNumber(WORD number, IWMStreamConfig** config) override
    {
        if (!config)
            return E_POINTER;
        *config = nullptr;
        const int i = Find(number);
        return i < 0 ? NS_E_INVALID_STREAM : HandOut(m_streams[size_t(i)].Get(), config);
    }
    HRESULT RemoveStreamByNumber(WORD number) override
    {
        const int i = Find(number);
        if (i < 0)
            return NS_E_INVALID_STREAM;
        // Later streams move down one position, so indexes for GetStream change while stream
        // numbers do not. A loop that removes streams while counting up must allow for that.
        m_streams.erase(m_streams.begin() + i);
        return S_OK;
    }
    HRESULT AddStream(IWMStreamConfig* config) override
    {
        CStreamConfig* copy = nullptr;
        // The copy is made before any check, so the number tested below is that of the very object
        // that will be stored.
        HRESULT hr = CopyOf(config, &copy);
        if (FAILED(hr))
            return hr;
        WORD number = 0;
        copy->GetStreamNumber(&number);
        // Zero or a number already present is refused, which keeps numbers unique and lets Find
        // stop at the first match. Numbers above 127 cannot occur, because SetStreamNumber rejects
        // them.
        if (number == 0 || Find(number) >= 0) {
            copy->NonDelegatingRelease();
            return NS_E_INVALID_STREAM;
        }
        // The held entry takes its own reference, so the one that came with the clone is released
        // next, leaving the profile as sole owner.
        m_streams.emplace_back(copy);
        copy->NonDelegatingRelease();
        return S_OK;
    }
    HRESULT ReconfigStream(IWMStreamConfig* config) override
    {
        CStreamConfig* copy = nullptr;
        HRESULT hr = CopyOf(config, &copy);
        if (FAILED(hr))
            return hr;
        WORD number = 0;
        copy->GetStreamNumber(&number);
        // The stream to replace is found by the configuration's own number. Changing the number on
        // a copy therefore aims at another stream, or fails if there is none; it does not renumber
        // the original.
        const int i = Find(number);
        if (i >= 0)
            m_streams[size_t(i)] = copy;
        // Drops the clone's first reference on both paths. If no stream matched, this is the last
        // one and the clone is destroyed.
        copy->NonDelegatingRelease();
        return i < 0 ? NS_E_INVALID_STREAM : S_OK;
    }
    // The new configuration is not added to the profile. It has no number yet and goes in through
    // AddStream.
    HRESULT CreateNewStream(REFGUID type, IWMStreamConfig** config) override { return CreateStreamConfig(type, config); }
    HRESULT GetMutualExclusionCount(DWORD* count) override
    {
        return count ? (*count = static_cast<DWORD>(m_exclusions.size()), S_OK) : E_POINTER;
    }
    HRESULT GetMutualExclusion(DWORD index, IWMMutualExclusion** exclusion) override
    {
        if (!exclusion)
            return E_POINTER;
        *exclusion = nullptr;
        if (index >= m_exclusions.size())
            return E_INVALIDARG;
        *exclusion = m_exclusions[index].Get();
        (*exclusion)->AddRef();
        return S_OK;
    }
    HRESULT AddMutualExclusion(IWMMutualExclusion* exclusion) override
    {
        if (!exclusion)
            return E_POINTER;
        // The object itself is kept, not a copy. Changes made to it later are seen through the
        // profile, unlike changes to a stream configuration.
        m_exclusions.emplace_back(exclusion);
        return S_OK;
    }
    HRESULT CreateNewMutualExclusion(IWMMutualExclusion** exclusion) override
    {
        if (!exclusion)
            return E_POINTER;
        auto* made = new (std::nothrow) CMutualExclusion;
        if (!made)
            return E_OUTOFMEMORY;
        return made->NonDelegatingQueryInterface(IID_IWMMutualExclusion, reinterpret_cast<void**>(exclusion));
    }

private:
    // Owns one reference to a configuration. It uses the non-delegating calls directly because
    // CStreamConfig inherits IUnknown along several paths. The pointer is assumed non-null
    // throughout.
    struct Held {
        explicit Held(CStreamConfig* c) : config(c) { config->NonDelegatingAddRef(); }
        Held(const Held& o) : Held(o.config) {}
        Held& operator=(CStreamConfig* c)
        {
            // The new reference is taken before the old one is dropped, so assigning the
            // configuration already held cannot destroy it in between.
            c->NonDelegatingAddRef();
            config->NonDelegatingRelease();
            config = c;
            return *this;
        }
        // Needed when the vector shifts entries on erase: each slot takes over the next one's
        // pointer with the counts kept right.
        Held& operator=(const Held& o) { return *this = o.config; }
        ~Held() { config->NonDelegatingRelease(); }
        CStreamConfig* Get() const { return config; }
        CStreamConfig* config;
    };

    // Returns the position of the stream with this number, or -1. Callers must test for a negative
    // result before using it as an index.
    int Find(WORD number) const
    {
        for (size_t i = 0; i < m_streams.size(); ++i) {
            WORD n = 0;
            m_streams[i].Get()->GetStreamNumber(&n);
            if (n == number)
                return static_cast<int>(i);
        }
        return -1;
    }
    // The profile's copy goes out as a copy again: a caller changes it and reconfigures.
    static HRESULT HandOut(const CStreamConfig* held, IWMStreamConfig** config)
    {
        // The clone's single reference passes to the caller, so nothing is released here.
        CStreamConfig* copy = held->Clone();
        if (!copy)
            return E_OUTOFMEMORY;
        *config = static_cast<IWMStreamConfig*>(copy);
        return S_OK;
    }
    // Configurations made by this runtime only: their settings are copied whole.
    static HRESULT CopyOf(IWMStreamConfig* config, CStreamConfig** copy)
    {
        if (!config)
            return E_POINTER;
        // Clone needs the concrete class. An IWMStreamConfig implemented by some other class gives
        // null here and is refused with E_INVALIDARG.
        auto* ours = dynamic_cast<CStreamConfig*>(config);
        if (!ours)
            return E_INVALIDARG;
        *copy = ours->Clone();
        return *copy ? S_OK : E_OUTOFMEMORY;
    }

    DWORD m_version;
    std::string m_name;
    std::vector<Held> m_streams;
    std::vector<ComPtr<IWMMutualExclusion>> m_exclusions;
};

// ---- the codec catalogue ----

struct VideoCodecEntry {
    const char* name;
    DWORD fourcc;
};
// The position in this table is the codec index callers pass in, so reordering entries changes
// what an index means. The same holds for the audio table.
constexpr VideoCodecEntry kVideoCodecs[] = {
    {"Windows Media Video 7", FourCC("WMV1")},
    {"Windows Media Video 8", FourCC("WMV2")},
};

struct AudioFormatEntry {
    int rate;
    int channels;
    int bitRate;
    // Affects only the description text. MakeAudioFormat does not read it, so the two entries of a
    // pair produce the same configuration.
    bool av;
};
struct AudioCodecEntry {
    const char* name;
    WORD tag;
};
constexpr AudioCodecEntry kAudioCodecs[] = {
    {"Windows Media Audio V1", 0x0160},
    {"Windows Media Audio V2", 0x0161},
};

const std::vector<AudioFormatEntry>& AudioFormats()
{
    // Built once, on first use, and unchanged afterwards, so format indexes stay valid for the
    // life of the process. Both audio codecs share the list.
    static const std::vector<AudioFormatEntry> formats = [] {
        std::vector<AudioFormatEntry> list;
        for (int rate : {48000, 44100, 32000, 22050})
            for (int channels : {2, 1}) {
                std::vector<int> rates = channels == 2
                                             ? std::vector<int>{192000, 160000, 128000, 96000, 64000, 48000, 32000, 24000}
                                             : std::vector<int>{64000, 48000, 32000, 24000};
                for (int bitRate : rates) {
                    // Beyond what a 22.05 kHz frame can carry the encoder would cut the rate.
                    if (rate == 22050 && bitRate > 64000)
                        continue;
                    // Rates of 32 kHz and up give 12 bit rates each, listed twice: 3 * 12 * 2 = 72
                    // entries. At 22.05 kHz four stereo and four mono rates remain, listed once,
                    // for 80 in all. Index 0 is 48 kHz stereo at 192000 with the mark, index 1 the
                    // same without, and index 72 the first 22.05 kHz entry.
                    if (rate >= 32000)
                        list.push_back({rate, channels, bitRate, true});
                    list.push_back({rate, channels, bitRate, false});
                }
            }
        return list;
    }();
    return formats;
}

// The codec's short name ends the text: the same format of two codecs is two formats.
std::string AudioDescription(const AudioCodecEntry& codec, const AudioFormatEntry& f)
{
    char text[96];
    // Both divisions drop the remainder, so 44100 shows as 44 and 22050 as 22. The first V1 entry
    // reads "192 kbps, 48 kHz, stereo (A/V) CBR, WMA1". A tag other than 0x160 is labelled WMA2,
    // so a further codec would need its own case here.
    std::snprintf(text, sizeof text, "%d kbps, %d kHz, %s %sCBR, WMA%d", f.bitRate / 1000, f.rate / 1000,
                  f.channels == 2 ? "stereo" : "mono", f.av ? "(A/V) " : "", codec.tag == 0x160 ? 1 : 2);
    return text;
}

// The encoder's packet size for a bit rate, as the encoder works it out (2048-sample frames from
// 32 kHz up, 1024 below).
WORD WmaBlockAlign(int rate, int bitRate)
{
    const int frame = rate >= 32000 ? 2048 : 1024;
    // Bits per second times the frame's duration, divided by 8 and rounded down. For 128000 at
    // 44100 Hz that is 128000 * 2048 / 352800 = 743 bytes; for 64000 at 22050 Hz it is 64000 *
    // 1024 / 176400 = 371.
    return static_cast<WORD>(int64_t(bitRate) * frame / (8 * int64_t(rate)));
}

HRESULT MakeVideoFormat(const VideoCodecEntry& codec, IWMStreamConfig** config)
{
    ComPtr<IWMStreamConfig> made;
    HRESULT hr = CreateStreamConfig(WMMEDIATYPE_Video, &made);
    if (FAILED(hr))
        return hr;
    // A starting format of 320x240 at 300 kbit/s that callers can replace through SetMediaType.
    VIDEOINFOHEADER vih{};
    vih.rcSource = {0, 0, 320, 240};
    vih.rcTarget = vih.rcSource;
    vih.dwBitRate = 300000;
    // In units of 100 ns, so about 30 frames per second.
    vih.AvgTimePerFrame = 333333;
    vih.bmiHeader.biSize = sizeof(vih.bmiHeader);
    vih.bmiHeader.biWidth = 320;
    vih.bmiHeader.biHeight = 240;
    vih.bmiHeader.biPlanes = 1;
    vih.bmiHeader.biBitCount = 24;
    vih.bmiHeader.biCompression = codec.fourcc;
    // The size of an uncompressed 24-bit frame, 230400 bytes, although biCompression names a
    // compressed format.
    vih.bmiHeader.biSizeImage = 320 * 240 * 3;
    WM_MEDIA_TYPE mt{};
    mt.majortype = WMMEDIATYPE_Video;
    mt.subtype = FourCCMap(codec.fourcc);
    mt.bTemporalCompression = 1;
    mt.formattype = WMFORMAT_VideoInfo;
    mt.cbFormat = sizeof vih;
    // Points at a local variable, which is enough because SetMediaType copies the block before
    // this function returns.
    mt.pbFormat = reinterpret_cast<BYTE*>(&vih);
    ComPtr<IWMMediaProps> props;
    if (FAILED(hr = made->QueryInterface(IID_IWMMediaProps, reinterpret_cast<void**>(&props))) ||
        FAILED(hr = props->SetMediaType(&mt)))
        return hr;
    // The bit rate is kept twice, in the format block and on the configuration. SetMediaType does
    // not carry it over, so it has to be set separately.
    made->SetBitrate(vih.dwBitRate);
    *config = made.Detach();
    return S_OK;
}

HRESULT MakeAudioFormat(const AudioCodecEntry& codec, const AudioFormatEntry& f, IWMStreamConfig** config)
{
    ComPtr<IWMStreamConfig> made;
    HRESULT hr = CreateStreamConfig(WMMEDIATYPE_Audio, &made);
    if (FAILED(hr))
        return hr;
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = codec.tag;
    wfx.nChannels = static_cast<WORD>(f.channels);
    wfx.nSamplesPerSec = static_cast<DWORD>(f.rate);
    // Bits to bytes: 128000 bit/s becomes 16000.
    wfx.nAvgBytesPerSec = static_cast<DWORD>(f.bitRate / 8);
    wfx.nBlockAlign = WmaBlockAlign(f.rate, f.bitRate);
    wfx.wBitsPerSample = 16;
    WM_MEDIA_TYPE mt{};
    mt.majortype = WMMEDIATYPE_Audio;
    mt.subtype = FourCCMap(codec.tag);
    mt.bFixedSizeSamples = 1;
    // Sample size and block align are the same packet size, matching the fixed-size flag set
    // above.
    mt.lSampleSize = wfx.nBlockAlign;
    mt.formattype = WMFORMAT_WaveFormatEx;
    mt.cbFormat = sizeof wfx;
    mt.pbFormat = reinterpret_cast<BYTE*>(&wfx);
    ComPtr<IWMMediaProps> props;
    if (FAILED(hr = made->QueryInterface(IID_IWMMediaProps, reinterpret_cast<void**>(&props))) ||
        FAILED(hr = props->SetMediaType(&mt)))
        return hr;
    // As for video, the configuration's own bit rate is in bits per second and is not derived from
    // the format block.
    made->SetBitrate(static_cast<DWORD>(f.bitRate));
    *config = made.Detach();
    return S_OK;
}

// ---- profile manager ----

class CProfileManager final : public CUnknown, public IWMProfileManager, public IWMCodecInfo3 {
public:
    CProfileManager() : CUnknown("WM profile manager", nullptr) {}
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IWMProfileManager)
            return GetInterface(static_cast<IWMProfileManager*>(this), ppv);
        // IWMCodecInfo3 derives from the two earlier versions, so one pointer serves all three
        // identifiers.
        if (riid == IID_IWMCodecInfo || riid == IID_IWMCodecInfo2 || riid == IID_IWMCodecInfo3)
            return GetInterface(static_cast<IWMCodecInfo3*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    HRESULT CreateEmptyProfile(DWORD version, IWMProfile** profile) override
    {
        if (!profile)
            return E_POINTER;
        *profile = nullptr;
        // Accepts 0x00040000 up to and including WMT_VER_9_0. The version is only stored and
        // reported back by GetVersion.
        if (version < 0x00040000 || version > WMT_VER_9_0)
            return E_INVALIDARG;
        auto* made = new (std::nothrow) CProfile(version);
        if (!made)
            return E_OUTOFMEMORY;
        return made->NonDelegatingQueryInterface(IID_IWMProfile, reinterpret_cast<void**>(profile));
    }

    HRESULT GetCodecInfoCount(REFGUID type, DWORD* count) override
    {
        if (!count)
            return E_POINTER;
        if (type == WMMEDIATYPE_Video)
            *count = static_cast<DWORD>(std::size(kVideoCodecs));
        else if (type == WMMEDIATYPE_Audio)
            *count = static_cast<DWORD>(std::size(kAudioCodecs));
        else
            return E_INVALIDARG;
        return S_OK;
    }
    HRESULT GetCodecFormatCount(REFGUID type, DWORD codec, DWORD* count) override
    {
        if (!count)
            return E_POINTER;
        // Known passes only video or audio with an index inside its table, so the choice below can
        // treat whatever is not video as audio. The enumeration settings are not consulted, as
        // each mode lists the same formats.
        if (!Known(type, codec))
            return E_INVALIDARG;
        *count = type == WMMEDIATYPE_Video ? 1 : static_cast<DWORD>(AudioFormats().size());
        return S_OK;
    }
    HRESULT GetCodecFormat(REFGUID type, DWORD codec, DWORD format, IWMStreamConfig** config) override
    {
        if (!config)
            return E_POINTER;
        *config = nullptr;
        DWORD count = 0;
        // Checks type and codec before the tables are indexed below; the format index is then
        // checked against the count it returned.
        HRESULT hr = GetCodecFormatCount(type, codec, &count);
        if (FAILED(hr))
            return hr;
        if (format >= count)
            return E_INVALIDARG;
        return type == WMMEDIATYPE_Video ? MakeVideoFormat(kVideoCodecs[codec], config)
                                         : MakeAudioFormat(kAudioCodecs[codec], AudioFormats()[format], config);
    }
    HRESULT GetCodecName(REFGUID type, DWORD codec, std::string* name) override
    {
        if (!name)
            return E_POINTER;
        if (!Known(type, codec))
            return E_INVALIDARG;
        *name = type == WMMEDIATYPE_Video ? kVideoCodecs[codec].name : kAudioCodecs[codec].name;
        return S_OK;
    }
    HRESULT GetCodecFormatDesc(REFGUID type, DWORD codec, DWORD format, IWMStreamConfig** config,
                               std::string* description) override
    {
        if (!description)
            return E_POINTER;
        ComPtr<IWMStreamConfig> made;
        // Creates the configuration even when the caller wants only the text, so that the indexes
        // go through the same checks. If `config` is null, `made` releases it on return.
        HRESULT hr = GetCodecFormat(type, codec, format, &made);
        if (FAILED(hr))
            return hr;
        *description = type == WMMEDIATYPE_Video ? std::string(kVideoCodecs[codec].name)
                                                 : AudioDescription(kAudioCodecs[codec], AudioFormats()[format]);
        if (config)
            *config = made.Detach();
        return S_OK;
    }
    HRESULT GetCodecEnumerationSetting(REFGUID type, DWORD codec, const char* name, WMT_ATTR_DATATYPE* valueType,
                                       BYTE* value, DWORD* size) override
    {
        if (!name || !valueType || !size)
            return E_POINTER;
        if (!Known(type, codec))
            return E_INVALIDARG;
        // Indexing the map creates an entry with the defaults on first use, so a codec never
        // configured reports variable rate off and one pass.
        const Settings& s = m_settings[Key(type, codec)];
        DWORD v = 0;
        if (std::strcmp(name, g_wszVBREnabled) == 0) {
            *valueType = WMT_TYPE_BOOL;
            v = s.vbr ? 1 : 0;
        } else if (std::strcmp(name, g_wszNumPasses) == 0) {
            *valueType = WMT_TYPE_DWORD;
            v = s.passes;
        } else {
            return NS_E_UNSUPPORTED_PROPERTY;
        }
        // A null `value` asks only for the type and size.
        if (value) {
            if (*size < 4)
                return E_INVALIDARG;
            std::memcpy(value, &v, 4);
        }
        *size = 4;
        return S_OK;
    }
    HRESULT SetCodecEnumerationSetting(REFGUID type, DWORD codec, const char* name, WMT_ATTR_DATATYPE valueType,
                                       const BYTE* value, DWORD size) override
    {
        if (!name || !value)
            return E_POINTER;
        if (!Known(type, codec))
            return E_INVALIDARG;
        // Both known settings are 4 bytes wide. This test comes before the name is looked at, so
        // an unknown name with another size gives E_INVALIDARG rather than
        // NS_E_UNSUPPORTED_PROPERTY.
        if (size != 4)
            return E_INVALIDARG;
        DWORD v = 0;
        std::memcpy(&v, value, 4);
        Settings& s = m_settings[Key(type, codec)];
        // Name and type must both match. A known name with the wrong type falls through to
        // NS_E_UNSUPPORTED_PROPERTY at the end.
        if (std::strcmp(name, g_wszVBREnabled) == 0 && valueType == WMT_TYPE_BOOL) {
            // The audio encoders have no variable mode.
            if (v && type == WMMEDIATYPE_Audio)
                return NS_E_UNSUPPORTED_PROPERTY;
            s.vbr = v != 0;
            return S_OK;
        }
        if (std::strcmp(name, g_wszNumPasses) == 0 && valueType == WMT_TYPE_DWORD) {
            if (v != 1 && v != 2)
                return E_INVALIDARG;
            s.passes = v;
            return S_OK;
        }
        return NS_E_UNSUPPORTED_PROPERTY;
    }

private:
    struct Settings {
        bool vbr = false;
        DWORD passes = 1;
    };
    static bool Known(REFGUID type, DWORD codec)
    {
        return (type == WMMEDIATYPE_Video && codec < std::size(kVideoCodecs)) ||
               (type == WMMEDIATYPE_Audio && codec < std::size(kAudioCodecs));
    }
    // Video keys are offset so the two kinds do not collide: codec 1 is 0x10001 for video and 1
    // for audio.
    static int Key(REFGUID type, DWORD codec) { return (type == WMMEDIATYPE_Video ? 0x10000 : 0) + int(codec); }

    // Settings belong to this manager object; another manager starts again from the defaults.
    std::map<int, Settings> m_settings;
};

} // namespace

HRESULT CreateStreamConfig(REFGUID type, IWMStreamConfig** config)
{
    if (!config)
        return E_POINTER;
    *config = nullptr;
    // Refuses other types here, so the class itself does not check its constructor argument.
    if (type != WMMEDIATYPE_Video && type != WMMEDIATYPE_Audio && type != WMMEDIATYPE_Script)
        return E_INVALIDARG;
    auto* made = new (std::nothrow) CStreamConfig(type);
    if (!made)
        return E_OUTOFMEMORY;
    // The object starts without a reference, and this query takes the first one for the caller.
    // The other creation functions that end in such a query work the same way.
    return made->NonDelegatingQueryInterface(IID_IWMStreamConfig, reinterpret_cast<void**>(config));
}

HRESULT CreateProfileManager(IWMProfileManager** manager)
{
    if (!manager)
        return E_POINTER;
    *manager = nullptr;
    auto* made = new (std::nothrow) CProfileManager;
    if (!made)
        return E_OUTOFMEMORY;
    return made->NonDelegatingQueryInterface(IID_IWMProfileManager, reinterpret_cast<void**>(manager));
}

} // namespace platform::wmf
