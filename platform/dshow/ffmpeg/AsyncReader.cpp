// The file source "File Source (Async.)": one output pin of MEDIATYPE_Stream whose subtype says
// what the file's first bytes look like, read by the splitter behind it through IAsyncReader.
#include "platform/dshow/Allocator.h"
#include "platform/dshow/BaseFilter.h"
#include "platform/dshow/ffmpeg/Demuxer.h"
#include "platform/dshow/ffmpeg/FileSniffer.h"
#include "platform/dshow/ffmpeg/FilterInterfaces.h"
#include "platform/dshow/ffmpeg/Filters.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace platform::dshow::ffmpeg {

namespace {

// Load opens the file, fixes the media type and then creates the pin, so the pin comes into being
// with both in place. The pin offers and accepts just that type and hands out its Reader face.
// Reads come in two ways: Request queues a sample that WaitForNext later takes out and fills on
// the caller's own thread, while SyncRead and SyncReadAligned read at once, past the queue. No
// worker thread is involved. Sample times carry byte positions, and the queue and the flush flag
// share the Reader's own mutex.
class CAsyncReaderFilter;

// Holds a plain back pointer to the filter, which owns it and deletes it in its destructor. Type
// and byte source are fetched from the filter on each use, so the pin keeps no copy of either.
class CAsyncOutputPin final : public CBasePin {
public:
    CAsyncOutputPin(CAsyncReaderFilter* filter, CCritSec* lock, HRESULT* phr);

    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    HRESULT CheckMediaType(const CMediaType* mt) override;
    HRESULT GetMediaType(int position, CMediaType* mt) override;
    HRESULT QueryId(std::string* id) override;
    // An output pin receives no stream calls.
    HRESULT EndOfStream() override { return E_UNEXPECTED; }
    HRESULT BeginFlush() override { return E_UNEXPECTED; }
    HRESULT EndFlush() override { return E_UNEXPECTED; }

private:
    // IAsyncReader lives beside IPin (both have BeginFlush/EndFlush with other meanings).
    class Reader final : public IAsyncReader {
    public:
        explicit Reader(CAsyncOutputPin* pin) : m_pin(pin) {}
        // Requests nobody collected still hold the reference taken in Request, so it is given back
        // here.
        ~Reader()
        {
            for (auto& request : m_requests)
                request.first->Release();
        }
        // A copy would release the same queued samples a second time.
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        // The three IUnknown calls go to the pin, so Reader has no count of its own and a client
        // can get from IAsyncReader back to the pin's other interfaces.
        HRESULT QueryInterface(REFIID riid, void** ppv) override { return m_pin->QueryInterface(riid, ppv); }
        ULONG AddRef() override { return m_pin->AddRef(); }
        ULONG Release() override { return m_pin->Release(); }
        HRESULT RequestAllocator(IMemAllocator* preferred, ALLOCATOR_PROPERTIES* props, IMemAllocator** actual) override;
        HRESULT Request(IMediaSample* sample, DWORD_PTR user) override;
        HRESULT WaitForNext(DWORD timeoutMs, IMediaSample** sample, DWORD_PTR* user) override;
        HRESULT SyncReadAligned(IMediaSample* sample) override;
        HRESULT SyncRead(LONGLONG position, LONG length, BYTE* buffer) override;
        HRESULT Length(LONGLONG* total, LONGLONG* available) override;
        HRESULT BeginFlush() override;
        HRESULT EndFlush() override;

    private:
        HRESULT ReadInto(IMediaSample* sample);

        CAsyncOutputPin* m_pin;
        // Guards m_requests and m_flushing. It is separate from the filter's lock, so a thread
        // waiting in WaitForNext does not block calls that need the filter's state.
        std::mutex m_lock;
        std::condition_variable m_changed;
        std::deque<std::pair<IMediaSample*, DWORD_PTR>> m_requests; // counted samples
        bool m_flushing = false;
    };

    CAsyncReaderFilter* m_reader;
    Reader m_readerFace{this};
};

class CAsyncReaderFilter final : public CBaseFilter, public IFileSourceFilter {
public:
    explicit CAsyncReaderFilter(IUnknown* outer)
        : CBaseFilter("file source (async)", outer, &m_lock, CLSID_AsyncReader)
    {
    }
    // Runs before the members are destroyed, so the pin goes while m_source and m_type still
    // exist.
    ~CAsyncReaderFilter() override { delete m_pin; }

    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IFileSourceFilter)
            return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
        return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
    }

    int GetPinCount() override { return m_pin ? 1 : 0; }
    CBasePin* GetPin(int n) override { return n == 0 ? m_pin : nullptr; }

    HRESULT Load(const char* fileName, const AM_MEDIA_TYPE* mt) override
    {
        if (!fileName)
            return E_POINTER;
        CAutoLock lock(&m_lock);
        // The pin doubles as the "loaded" mark. A failed open returns before it is set, so Load
        // may be tried again with another name.
        if (m_pin)
            return E_UNEXPECTED; // a file source opens one file
        int error = 0;
        auto source = OpenFileByteSource(fileName, &error);
        if (!source)
            return HRESULT_FROM_WIN32(error == ENOENT ? ERROR_FILE_NOT_FOUND_CODE : error);
        std::vector<uint8_t> head(kSniffBytes);
        const int64_t got = source->ReadAt(0, head.data(), static_cast<int64_t>(head.size()));
        m_type.InitMediaType();
        m_type.SetType(&MEDIATYPE_Stream);
        // A failed read (negative count) is passed on as zero bytes, so sniffing never sees a huge
        // unsigned length.
        const GUID sniffed = SniffSubtype(head.data(), got > 0 ? static_cast<size_t>(got) : 0);
        m_type.SetSubtype(&sniffed);
        // A caller's type overrides the sniffed one unless its major type is GUID_NULL. Major type
        // and subtype are taken over, the format block is not.
        if (mt && mt->majortype != GUID_NULL) {
            m_type.SetType(&mt->majortype);
            m_type.SetSubtype(&mt->subtype);
        }
        m_type.SetVariableSize();
        m_type.SetTemporalCompression(0);
        m_source = std::move(source);
        m_file = fileName;
        HRESULT hr = S_OK;
        m_pin = new CAsyncOutputPin(this, &m_lock, &hr);
        // The pin count has just gone from 0 to 1; the new version tells pin enumerators that
        // their view is out of date.
        IncrementPinVersion();
        return hr;
    }

    HRESULT GetCurFile(std::string* fileName, AM_MEDIA_TYPE* mt) override
    {
        if (!fileName)
            return E_POINTER;
        CAutoLock lock(&m_lock);
        if (!m_pin)
            return E_FAIL;
        *fileName = m_file;
        if (mt)
            return CopyMediaType(mt, &m_type);
        return S_OK;
    }

    const CMediaType& Type() const { return m_type; }
    // Borrowed pointer, null before Load. Load refuses a second file, so it stays the same until
    // the filter is destroyed.
    ByteSource* Source() const { return m_source.get(); }

private:
    CCritSec m_lock;
    CAsyncOutputPin* m_pin = nullptr;
    std::unique_ptr<ByteSource> m_source;
    std::string m_file;
    CMediaType m_type;
};

CAsyncOutputPin::CAsyncOutputPin(CAsyncReaderFilter* filter, CCritSec* lock, HRESULT* phr)
    : CBasePin("async output pin", filter, lock, phr, "Output", PINDIR_OUTPUT), m_reader(filter)
{
}

HRESULT CAsyncOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (riid == IID_IAsyncReader)
        return GetInterface(static_cast<IAsyncReader*>(&m_readerFace), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CAsyncOutputPin::CheckMediaType(const CMediaType* mt)
{
    const CMediaType& ours = m_reader->Type();
    if (!mt)
        return E_POINTER;
    // S_FALSE is the refusal and still passes SUCCEEDED, so callers must compare with S_OK. The
    // format block plays no part in the match.
    return (mt->majortype == ours.majortype && mt->subtype == ours.subtype) ? S_OK : S_FALSE;
}

HRESULT CAsyncOutputPin::GetMediaType(int position, CMediaType* mt)
{
    if (position < 0)
        return E_INVALIDARG;
    if (position > 0)
        return VFW_S_NO_MORE_ITEMS;
    *mt = m_reader->Type();
    return S_OK;
}

HRESULT CAsyncOutputPin::QueryId(std::string* id)
{
    if (!id)
        return E_POINTER;
    *id = "Output";
    return S_OK;
}

HRESULT CAsyncOutputPin::Reader::RequestAllocator(IMemAllocator* preferred, ALLOCATOR_PROPERTIES* props,
                                                  IMemAllocator** actual)
{
    if (!props || !actual)
        return E_POINTER;
    *actual = nullptr;
    ALLOCATOR_PROPERTIES got;
    // The caller's allocator wins if it accepts the properties; otherwise a memory allocator is
    // made here. Either way the caller receives one reference to release, hence the AddRef on the
    // preferred one.
    if (preferred && SUCCEEDED(preferred->SetProperties(props, &got))) {
        preferred->AddRef();
        *actual = preferred;
        return S_OK;
    }
    IMemAllocator* allocator = nullptr;
    HRESULT hr = CreateMemoryAllocator(&allocator);
    if (FAILED(hr))
        return hr;
    hr = allocator->SetProperties(props, &got);
    if (FAILED(hr)) {
        allocator->Release();
        return hr;
    }
    *actual = allocator;
    return S_OK;
}

HRESULT CAsyncOutputPin::Reader::Request(IMediaSample* sample, DWORD_PTR user)
{
    if (!sample)
        return E_POINTER;
    REFERENCE_TIME start = 0, stop = 0;
    // Checked before queuing, since the times are the read position: an unset time fails here and
    // not later in WaitForNext.
    if (FAILED(sample->GetTime(&start, &stop)))
        return VFW_E_SAMPLE_TIME_NOT_SET;
    {
        std::lock_guard lock(m_lock);
        if (m_flushing)
            return VFW_E_WRONG_STATE;
        // The queue's own reference. It passes to whoever takes the request out in WaitForNext, or
        // is released by the destructor.
        sample->AddRef();
        m_requests.emplace_back(sample, user);
    }
    m_changed.notify_all();
    return S_OK;
}

HRESULT CAsyncOutputPin::Reader::WaitForNext(DWORD timeoutMs, IMediaSample** sample, DWORD_PTR* user)
{
    if (!sample || !user)
        return E_POINTER;
    *sample = nullptr;
    *user = 0;
    std::pair<IMediaSample*, DWORD_PTR> request{nullptr, 0};
    {
        std::unique_lock lock(m_lock);
        auto ready = [&] { return !m_requests.empty() || m_flushing; };
        // Taken as a number, INFINITE would be a wait of about 49.7 days, so it gets a wait
        // without limit. A timeout of 0 just polls.
        if (timeoutMs == platform::win::INFINITE)
            m_changed.wait(lock, ready);
        else if (!m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready))
            return VFW_E_TIMEOUT;
        // Waking with an empty queue means a flush is on; the null sample left in *sample tells
        // the caller that nothing remains to collect.
        if (m_requests.empty())
            return VFW_E_WRONG_STATE;
        request = m_requests.front();
        m_requests.pop_front();
        if (m_flushing) {
            // Handed back unread during a flush.
            *sample = request.first;
            *user = request.second;
            // Despite the failure code the caller now owns the sample's reference and must release
            // it.
            return VFW_E_WRONG_STATE;
        }
    }
    *sample = request.first;
    *user = request.second;
    // The lock is already dropped, so others can queue or begin a flush during the read. The
    // sample was handed out first, so the caller can release it even when the read fails.
    return ReadInto(request.first);
}

HRESULT CAsyncOutputPin::Reader::ReadInto(IMediaSample* sample)
{
    REFERENCE_TIME start = 0, stop = 0;
    if (FAILED(sample->GetTime(&start, &stop)))
        return VFW_E_SAMPLE_TIME_NOT_SET;
    // Times are bytes multiplied by UNITS (10,000,000): a start of 40,960,000,000 is byte 4096.
    const LONGLONG position = start / UNITS;
    // The minimum is taken in 64 bits before narrowing, so a long range is cut to the buffer size
    // and cannot wrap. A stop before the start by a byte or more gives a negative length, refused
    // below.
    const LONG length = static_cast<LONG>(std::min<LONGLONG>((stop - start) / UNITS, sample->GetSize()));
    BYTE* buffer = nullptr;
    sample->GetPointer(&buffer);
    if (length < 0 || !buffer)
        return E_INVALIDARG;
    HRESULT hr = SyncRead(position, length, buffer);
    if (FAILED(hr))
        return hr;
    LONGLONG total = 0, available = 0;
    Length(&total, &available);
    // With a 5000-byte file, position 4096 and length 2048, the actual length is 904 and the
    // result S_FALSE. A position past the end clamps to 0.
    const LONG actual = static_cast<LONG>(std::clamp<LONGLONG>(total - position, 0, length));
    sample->SetActualDataLength(actual);
    return actual == length ? S_OK : S_FALSE;
}

// Reads on the calling thread without looking at the queue or the flush flag.
HRESULT CAsyncOutputPin::Reader::SyncReadAligned(IMediaSample* sample)
{
    if (!sample)
        return E_POINTER;
    return ReadInto(sample);
}

HRESULT CAsyncOutputPin::Reader::SyncRead(LONGLONG position, LONG length, BYTE* buffer)
{
    if (!buffer && length > 0)
        return E_POINTER;
    if (position < 0 || length < 0)
        return E_INVALIDARG;
    ByteSource* source = m_pin->m_reader->Source();
    if (!source)
        return E_UNEXPECTED;
    // A zero length skips the source and succeeds, even with a null buffer.
    const int64_t got = length > 0 ? source->ReadAt(position, buffer, length) : 0;
    if (got < 0)
        return E_FAIL;
    // The rest of the buffer is zeroed, so a short read leaves no stale bytes behind. S_FALSE
    // passes FAILED checks, which lets ReadInto go on to set the actual length.
    if (got < length) {
        std::memset(buffer + got, 0, static_cast<size_t>(length - got));
        return S_FALSE;
    }
    return S_OK;
}

HRESULT CAsyncOutputPin::Reader::Length(LONGLONG* total, LONGLONG* available)
{
    ByteSource* source = m_pin->m_reader->Source();
    if (!source)
        return E_UNEXPECTED;
    const int64_t size = source->Size();
    if (size < 0)
        return E_FAIL;
    // Either pointer may be null. Both get the same size, as the whole file counts as available.
    if (total)
        *total = size;
    if (available)
        *available = size;
    return S_OK;
}

// Leaves the queue alone: each WaitForNext during the flush hands back one unread sample, until
// the queue is empty.
HRESULT CAsyncOutputPin::Reader::BeginFlush()
{
    {
        std::lock_guard lock(m_lock);
        m_flushing = true;
    }
    m_changed.notify_all();
    return S_OK;
}

HRESULT CAsyncOutputPin::Reader::EndFlush()
{
    // No notify is needed, since clearing the flag cannot end a wait. Requests not collected
    // during the flush stay queued and are read as usual afterwards.
    std::lock_guard lock(m_lock);
    m_flushing = false;
    return S_OK;
}

} // namespace

CUnknown* CreateAsyncReader(IUnknown* outer, HRESULT* phr)
{
    if (phr)
        *phr = S_OK;
    // The new filter has no pins until Load succeeds in opening a file.
    return new CAsyncReaderFilter(outer);
}

} // namespace platform::dshow::ffmpeg
