// The splitters: a demux filter whose input pin pulls the file from a file source through
// IAsyncReader. Each splitter class takes the file-source subtypes and libavformat demuxers of
// its containers only; the connection fails for anything else.
#include "platform/dshow/ffmpeg/DemuxFilter.h"
#include "platform/dshow/ffmpeg/FilterInterfaces.h"
#include "platform/dshow/ffmpeg/Filters.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace platform::dshow::ffmpeg {

namespace {

// Reads through the file source's IAsyncReader (held with a reference).
class AsyncReaderByteSource final : public ByteSource {
public:
    explicit AsyncReaderByteSource(IAsyncReader* reader) : m_reader(reader) { m_reader->AddRef(); }
    ~AsyncReaderByteSource() override { m_reader->Release(); }
    AsyncReaderByteSource(const AsyncReaderByteSource&) = delete;
    AsyncReaderByteSource& operator=(const AsyncReaderByteSource&) = delete;

    int64_t ReadAt(int64_t position, uint8_t* buffer, int64_t size) override
    {
        const int64_t total = Size();
        if (total < 0)
            return -EIO;
        if (position >= total || size <= 0)
            return 0;
        const LONG length = static_cast<LONG>(std::min<int64_t>({size, total - position, INT32_MAX}));
        return FAILED(m_reader->SyncRead(position, length, buffer)) ? -EIO : length;
    }
    int64_t Size() override
    {
        LONGLONG total = 0, available = 0;
        return FAILED(m_reader->Length(&total, &available)) ? -1 : total;
    }

private:
    IAsyncReader* m_reader;
};

// Looks for the last Ogg page in the file's tail: it must be complete, end exactly where the
// file ends, and carry the end-of-stream flag.
bool OggEndsProperly(ByteSource& source)
{
    constexpr int64_t kTail = 128 * 1024; // more than the largest page
    const int64_t size = source.Size();
    if (size < 27)
        return false;
    const int64_t start = std::max<int64_t>(0, size - kTail);
    std::vector<uint8_t> tail(static_cast<size_t>(size - start));
    if (source.ReadAt(start, tail.data(), static_cast<int64_t>(tail.size())) != static_cast<int64_t>(tail.size()))
        return false;
    for (size_t at = tail.size() - 27 + 1; at-- > 0;) {
        const uint8_t* p = tail.data() + at;
        if (std::memcmp(p, "OggS", 4) != 0 || p[4] != 0)
            continue;
        const size_t segments = p[26];
        if (at + 27 + segments > tail.size())
            continue;
        size_t body = 0;
        for (size_t i = 0; i < segments; ++i)
            body += p[27 + i];
        if (at + 27 + segments + body != tail.size())
            continue; // not the page that ends the file (or a false "OggS" in the data)
        return (p[5] & 0x04) != 0;
    }
    return false;
}

class CSplitter;

class CSplitterInputPin final : public CBasePin {
public:
    CSplitterInputPin(CSplitter* filter, CCritSec* lock, HRESULT* phr);
    HRESULT CheckConnect(IPin* pin) override;
    HRESULT CheckMediaType(const CMediaType* mt) override;
    HRESULT CompleteConnect(IPin* receivePin) override;
    HRESULT BreakConnect() override;
    HRESULT QueryId(std::string* id) override;
    // Pull mode: nothing is pushed into this pin.
    HRESULT EndOfStream() override { return S_OK; }
    HRESULT BeginFlush() override { return S_OK; }
    HRESULT EndFlush() override { return S_OK; }

private:
    CSplitter* m_splitter;
};

class CSplitter final : public CDemuxFilter {
public:
    CSplitter(const SplitterKind& kind, IUnknown* outer)
        : CDemuxFilter(kind.name, outer, kind.clsid), m_kind(kind)
    {
        HRESULT hr = S_OK;
        m_input = new CSplitterInputPin(this, &m_filterLock, &hr);
    }
    ~CSplitter() override
    {
        ClearDemuxer();
        delete m_input;
    }

    const SplitterKind& Kind() const { return m_kind; }

    HRESULT Open(IAsyncReader* reader)
    {
        int error = 0;
        auto demuxer = Demuxer::Open(std::make_unique<AsyncReaderByteSource>(reader), m_kind.formats, &error);
        if (!demuxer)
            return error == AVERROR_DEMUXER_NOT_FOUND ? VFW_E_TYPE_NOT_ACCEPTED : VFW_E_INVALID_FILE_FORMAT;
        return SetDemuxer(std::move(demuxer));
    }
    void Close() { ClearDemuxer(); }

protected:
    CBasePin* InputPin() override { return m_input; }

    // An Ogg file ends with a whole page that closes its stream; a cut-off file does not.
    bool EndMissing() override
    {
        Demuxer* demuxer = CurrentDemuxer();
        return demuxer && demuxer->FormatName() == "ogg" && !OggEndsProperly(demuxer->Source());
    }

private:
    SplitterKind m_kind;
    CSplitterInputPin* m_input = nullptr;
};

CSplitterInputPin::CSplitterInputPin(CSplitter* filter, CCritSec* lock, HRESULT* phr)
    : CBasePin("splitter input pin", filter, lock, phr, "Input", PINDIR_INPUT), m_splitter(filter)
{
}

HRESULT CSplitterInputPin::CheckConnect(IPin* pin)
{
    HRESULT hr = CBasePin::CheckConnect(pin);
    if (FAILED(hr))
        return hr;
    IAsyncReader* reader = nullptr;
    if (FAILED(pin->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&reader))) || !reader)
        return E_NOINTERFACE;
    reader->Release();
    return S_OK;
}

HRESULT CSplitterInputPin::CheckMediaType(const CMediaType* mt)
{
    if (!mt)
        return E_POINTER;
    if (mt->majortype != MEDIATYPE_Stream)
        return S_FALSE;
    const auto& subtypes = m_splitter->Kind().subtypes;
    return std::find(subtypes.begin(), subtypes.end(), mt->subtype) != subtypes.end() ? S_OK : S_FALSE;
}

HRESULT CSplitterInputPin::CompleteConnect(IPin* receivePin)
{
    IAsyncReader* reader = nullptr;
    if (FAILED(receivePin->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&reader))) || !reader)
        return E_NOINTERFACE;
    HRESULT hr = m_splitter->Open(reader);
    reader->Release();
    return hr;
}

HRESULT CSplitterInputPin::BreakConnect()
{
    m_splitter->Close();
    return S_OK;
}

HRESULT CSplitterInputPin::QueryId(std::string* id)
{
    if (!id)
        return E_POINTER;
    *id = "Input";
    return S_OK;
}

} // namespace

CUnknown* CreateSplitter(const SplitterKind& kind, IUnknown* outer, HRESULT* phr)
{
    if (phr)
        *phr = S_OK;
    return new CSplitter(kind, outer);
}

} // namespace platform::dshow::ffmpeg
