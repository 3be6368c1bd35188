// The File Writer and the File Sinker (WriterFilters.h): one input pin whose samples go into a
// file through the positioned writes of FileOutput.h.
#include "platform/dshow/BaseFilter.h"
#include "platform/dshow/ffmpeg/FileOutput.h"
#include "platform/dshow/ffmpeg/FileSinkName.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/dshow/ffmpeg/MpegFilters.h"
#include "platform/dshow/ffmpeg/WriterFilters.h"

#include <memory>
#include <mutex>

namespace platform::dshow::ffmpeg {

namespace {

class CFileSink;

const char* NameOf(SinkKind kind)
{
    switch (kind) {
    case SinkKind::FileWriter: return "File writer";
    case SinkKind::FileDumper: return "File Dumper";
    default: return "File Sinker";
    }
}

const CLSID& ClassOf(SinkKind kind)
{
    switch (kind) {
    case SinkKind::FileWriter: return CLSID_FileWriter;
    case SinkKind::FileDumper: return CLSID_Vantoli_DumpFilter;
    default: return CLSID_ESF;
    }
}

class CFileSinkInputPin final : public CRenderedInputPin {
public:
    CFileSinkInputPin(CFileSink* sink, CCritSec* lock, HRESULT* phr);
    HRESULT CheckMediaType(const CMediaType* mt) override;
    HRESULT Receive(IMediaSample* sample) override;
    HRESULT EndOfStream() override;

private:
    CFileSink* m_sink;
};

class CFileSink final : public CBaseFilter, public IFileSinkFilter {
public:
    CFileSink(SinkKind kind, IUnknown* outer, HRESULT* phr)
        : CBaseFilter(NameOf(kind), outer, &m_lock, ClassOf(kind), phr), m_kind(kind)
    {
        m_input = new CFileSinkInputPin(this, &m_lock, phr);
        // The Elecard face of the sinker: its stream type and output switch are kept; it
        // writes what it is given either way.
        if (kind == SinkKind::FileSinker)
            m_config = std::make_unique<CModuleParams>(
                GetOwner(), std::vector<CModuleParams::Known>{{ESF_StreamType, platform::com::VT_UINT},
                                                              {ESF_EnableOutput, platform::com::VT_UINT}});
    }
    ~CFileSink() override
    {
        delete m_input;
    }

    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IFileSinkFilter)
            return GetInterface(static_cast<IFileSinkFilter*>(this), ppv);
        if (riid == IID_IModuleConfig && m_config)
            return GetInterface(static_cast<IModuleConfig*>(m_config.get()), ppv);
        return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
    }

    int GetPinCount() override { return 1; }
    SinkKind Kind() const { return m_kind; }
    CBasePin* GetPin(int n) override { return n == 0 ? m_input : nullptr; }

    // IFileSinkFilter
    HRESULT SetFileName(const char* fileName, const AM_MEDIA_TYPE*) override
    {
        return SetSinkFileName(*this, &m_lock, fileName, &m_fileName, m_pName.c_str());
    }
    HRESULT GetCurFile(std::string* fileName, AM_MEDIA_TYPE* mt) override
    {
        return GetSinkFileName(&m_lock, m_fileName, fileName, mt);
    }

    HRESULT Pause() override
    {
        CAutoLock lock(&m_lock);
        if (IsStopped()) {
            if (m_fileName.empty())
                return E_FAIL; // nowhere to write
            std::lock_guard file(m_fileLock);
            HRESULT hr = m_file.Open(m_fileName);
            if (FAILED(hr)) {
                LogMessage("%s: %s could not be created (hr=0x%08x)\n", m_pName.c_str(), m_fileName.c_str(),
                           unsigned(hr));
                return hr;
            }
            m_next = 0;
            m_failed = S_OK;
        }
        return CBaseFilter::Pause();
    }

    HRESULT Stop() override
    {
        CAutoLock lock(&m_lock);
        HRESULT hr = CBaseFilter::Stop();
        std::lock_guard file(m_fileLock);
        m_file.Remove(); // not at its end of stream: nothing half-written stays
        return hr;
    }

    HRESULT Write(IMediaSample* sample)
    {
        std::lock_guard file(m_fileLock);
        if (FAILED(m_failed))
            return m_failed;
        if (!m_file.IsOpen())
            return VFW_E_WRONG_STATE;
        BYTE* data = nullptr;
        if (FAILED(sample->GetPointer(&data)))
            return E_POINTER;
        const LONG size = sample->GetActualDataLength();
        if (size <= 0)
            return S_OK;
        int64_t offset = m_next;
        if (m_kind == SinkKind::FileWriter) {
            REFERENCE_TIME start = 0, stop = 0;
            if (FAILED(sample->GetTime(&start, &stop)) || start < 0)
                return Fail(E_INVALIDARG, "a sample without its byte offset");
            offset = start;
        }
        const HRESULT hr = m_file.WriteAt(offset, data, static_cast<size_t>(size));
        if (FAILED(hr))
            return Fail(hr, "the write failed");
        m_next = offset + size;
        return S_OK;
    }

    HRESULT Finish()
    {
        std::lock_guard file(m_fileLock);
        if (FAILED(m_failed))
            return m_failed;
        if (!m_file.IsOpen())
            return VFW_E_WRONG_STATE;
        const HRESULT hr = m_file.Commit();
        if (FAILED(hr))
            return Fail(hr, "the file could not be completed");
        return S_OK;
    }

private:
    HRESULT Fail(HRESULT hr, const char* what)
    {
        m_failed = hr;
        LogMessage("%s: %s: %s (hr=0x%08x)\n", m_pName.c_str(), m_fileName.c_str(), what, unsigned(hr));
        m_file.Remove();
        NotifyEvent(EC_ERRORABORT, hr, 0);
        return hr;
    }

    SinkKind m_kind;
    std::unique_ptr<CModuleParams> m_config;
    CCritSec m_lock;
    CFileSinkInputPin* m_input = nullptr;
    std::string m_fileName;
    std::mutex m_fileLock; // the file, between the streaming thread and state changes
    OutputFile m_file;
    int64_t m_next = 0;
    HRESULT m_failed = S_OK;
};

CFileSinkInputPin::CFileSinkInputPin(CFileSink* sink, CCritSec* lock, HRESULT* phr)
    : CRenderedInputPin("file sink input", sink, lock, phr, "in"), m_sink(sink)
{
}

HRESULT CFileSinkInputPin::CheckMediaType(const CMediaType* mt)
{
    if (!mt)
        return E_POINTER;
    if (m_sink->Kind() == SinkKind::FileWriter ? mt->majortype != MEDIATYPE_Stream : mt->majortype == GUID_NULL)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CFileSinkInputPin::Receive(IMediaSample* sample)
{
    HRESULT hr = CBaseInputPin::Receive(sample);
    if (hr != S_OK)
        return hr;
    return m_sink->Write(sample);
}

HRESULT CFileSinkInputPin::EndOfStream()
{
    HRESULT hr = CheckStreaming();
    if (hr != S_OK)
        return hr;
    hr = m_sink->Finish();
    if (FAILED(hr))
        return hr;
    return CRenderedInputPin::EndOfStream();
}

} // namespace

CUnknown* CreateFileSink(SinkKind kind, IUnknown* outer, HRESULT* phr)
{
    HRESULT hr = S_OK;
    auto* filter = new CFileSink(kind, outer, &hr);
    if (phr)
        *phr = hr;
    return filter;
}

} // namespace platform::dshow::ffmpeg
