#include "platform/dvdnav/DvdState.h"

#include "platform/win/DebugLog.h"

#include <mutex>

namespace platform::dvdnav {

using namespace platform::com;
using namespace platform::dshow;
using namespace platform::storage;

namespace {

constexpr int kStateLogCategory = 55;

template <class T> void Put(uint8_t*& p, T value)
{
    using U = std::make_unsigned_t<T>;
    const U u = static_cast<U>(value);
    for (size_t i = 0; i < sizeof(T); ++i)
        *p++ = static_cast<uint8_t>(u >> (8 * i));
}

template <class T> T Get(const uint8_t*& p)
{
    using U = std::make_unsigned_t<T>;
    U u = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        u = static_cast<U>(u | (static_cast<U>(*p++) << (8 * i)));
    return static_cast<T>(u);
}

class CDvdState final : public CUnknown, public IDvdState, public IPersistStream, public IBnxDvdStateRecord {
public:
    explicit CDvdState(const DvdStateRecord& record) : CUnknown("DVD state", nullptr), m_record(record) {}
    DECLARE_IUNKNOWN

    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IDvdState)
            return GetInterface(static_cast<IDvdState*>(this), ppv);
        if (riid == IID_IPersistStream || riid == IID_IPersist)
            return GetInterface(static_cast<IPersistStream*>(this), ppv);
        if (riid == IBnxDvdStateRecord::kIID)
            return GetInterface(static_cast<IBnxDvdStateRecord*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    HRESULT GetDiscID(ULONGLONG* id) override
    {
        if (!id)
            return E_POINTER;
        *id = m_record.discId;
        return S_OK;
    }
    HRESULT GetParentalLevel(ULONG* level) override
    {
        if (!level)
            return E_POINTER;
        *level = 0xFFFFFFFF; // no parental level is kept
        return S_OK;
    }

    HRESULT GetClassID(CLSID* clsid) override
    {
        if (!clsid)
            return E_POINTER;
        *clsid = CLSID_BnxDvdState;
        return S_OK;
    }
    HRESULT IsDirty() override { return S_FALSE; }
    HRESULT Load(IStream* stream) override
    {
        if (!stream)
            return E_POINTER;
        uint8_t bytes[kStateRecordSize + 1];
        ULONG read = 0;
        HRESULT hr = stream->Read(bytes, sizeof(bytes), &read);
        if (FAILED(hr))
            return hr;
        DvdStateRecord record;
        if (read != kStateRecordSize || !DecodeStateRecord(bytes, &record)) {
            platform::win::DebugLog(0, kStateLogCategory, "DVD state: a saved state of %u bytes is not a version %u record; refused\n",
                         unsigned(read), unsigned(kStateRecordVersion));
            return E_FAIL;
        }
        m_record = record;
        return S_OK;
    }
    HRESULT Save(IStream* stream, BOOL) override
    {
        if (!stream)
            return E_POINTER;
        uint8_t bytes[kStateRecordSize];
        EncodeStateRecord(m_record, bytes);
        ULONG written = 0;
        const HRESULT hr = stream->Write(bytes, sizeof(bytes), &written);
        if (FAILED(hr))
            return hr;
        return written == sizeof(bytes) ? S_OK : STG_E_WRITEFAULT;
    }
    HRESULT GetSizeMax(ULONGLONG* size) override
    {
        if (!size)
            return E_POINTER;
        *size = kStateRecordSize;
        return S_OK;
    }

    HRESULT GetRecord(DvdStateRecord* record) override
    {
        if (!record)
            return E_POINTER;
        *record = m_record;
        return S_OK;
    }

private:
    DvdStateRecord m_record;
};

} // namespace

void EncodeStateRecord(const DvdStateRecord& r, uint8_t out[kStateRecordSize])
{
    uint8_t* p = out;
    Put<uint16_t>(p, kStateRecordVersion);
    Put<uint16_t>(p, uint16_t(kStateRecordSize));
    Put<uint64_t>(p, r.discId);
    Put<uint32_t>(p, r.title);
    Put<uint32_t>(p, r.chapter);
    Put<int64_t>(p, r.time);
    Put<uint32_t>(p, r.audio);
    Put<uint32_t>(p, r.subpicture);
    Put<uint32_t>(p, r.subpictureOn);
    Put<uint32_t>(p, r.angle);
    Put<int32_t>(p, r.domain);
}

bool DecodeStateRecord(const uint8_t in[kStateRecordSize], DvdStateRecord* r)
{
    const uint8_t* p = in;
    if (Get<uint16_t>(p) != kStateRecordVersion || Get<uint16_t>(p) != kStateRecordSize)
        return false;
    r->discId = Get<uint64_t>(p);
    r->title = Get<uint32_t>(p);
    r->chapter = Get<uint32_t>(p);
    r->time = Get<int64_t>(p);
    r->audio = Get<uint32_t>(p);
    r->subpicture = Get<uint32_t>(p);
    r->subpictureOn = Get<uint32_t>(p);
    r->angle = Get<uint32_t>(p);
    r->domain = Get<int32_t>(p);
    return p == in + kStateRecordSize;
}

// The record's fields add up to its stated size.
static_assert(2 + 2 + 8 + 4 + 4 + 8 + 4 + 4 + 4 + 4 + 4 == kStateRecordSize);

HRESULT CreateDvdState(const DvdStateRecord& record, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    ComPtr<IDvdState> state(new CDvdState(record));
    return state->QueryInterface(riid, ppv);
}

void RegisterDvdState()
{
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterPersistableClass(CLSID_BnxDvdState, [](IPersistStream** out) {
            return CreateDvdState(DvdStateRecord{}, IID_IPersistStream, reinterpret_cast<void**>(out));
        });
    });
}

} // namespace platform::dvdnav
