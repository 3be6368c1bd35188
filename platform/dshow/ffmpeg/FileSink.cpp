// The File Writer and the File Sinker (WriterFilters.h): one input pin whose samples go into a
// file through the positioned writes of FileOutput.h.
#include "platform/dshow/BaseFilter.h"
#include "platform/dshow/WriterPosition.h"
#include "platform/dshow/ffmpeg/CodecMap.h"
#include "platform/dshow/ffmpeg/FileOutput.h"
#include "platform/dshow/ffmpeg/FileSinkName.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/dshow/ffmpeg/MpegFilters.h"
#include "platform/dshow/ffmpeg/WriterFilters.h"

extern "C" {
#include <libavcodec/bsf.h>
}

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::dshow::ffmpeg {

namespace {

class CFileSink;

struct BsfDeleter {
    void operator()(AVBSFContext* c) const { av_bsf_free(&c); }
};
using BsfPtr = std::unique_ptr<AVBSFContext, BsfDeleter>;

// What an elementary-stream file needs around the samples it is given. Containers carry H.264
// and HEVC length-prefixed with their parameter sets in the format block, and AAC bare with its
// configuration there; a file of such samples alone is read by nothing. So the sinker writes
// H.264/HEVC as Annex B with the parameter sets before each key frame, and AAC with an ADTS
// header on every frame. Every other stream (MPEG video and audio, AC-3, MP3) is written as
// it arrives: it is self-describing already.
class ElementaryFraming {
public:
    // Sets up the framing for a connection's type; an error in words when the stream cannot be
    // written as a readable elementary stream.
    HRESULT Setup(const AM_MEDIA_TYPE& mt, std::string* error)
    {
        Reset();
        CodecParametersPtr params(avcodec_parameters_alloc());
        if (!params || !CodecParametersFromMediaType(mt, params.get()))
            return S_OK; // nothing known about it: written as it comes
        const bool lengthPrefixed = params->extradata_size >= 7 && params->extradata[0] == 1;
        if ((params->codec_id == AV_CODEC_ID_H264 || params->codec_id == AV_CODEC_ID_HEVC) && lengthPrefixed) {
            const char* name = params->codec_id == AV_CODEC_ID_H264 ? "h264_mp4toannexb" : "hevc_mp4toannexb";
            const AVBitStreamFilter* filter = av_bsf_get_by_name(name);
            AVBSFContext* ctx = nullptr;
            if (!filter || av_bsf_alloc(filter, &ctx) < 0) {
                *error = std::string("the ") + name + " filter is not available";
                return E_FAIL;
            }
            m_bsf.reset(ctx);
            if (avcodec_parameters_copy(ctx->par_in, params.get()) < 0 || av_bsf_init(ctx) < 0) {
                m_bsf.reset();
                *error = "the video stream's parameter sets could not be read";
                return VFW_E_TYPE_NOT_ACCEPTED;
            }
        } else if (params->codec_id == AV_CODEC_ID_AAC && params->extradata_size >= 2) {
            const uint8_t* c = params->extradata;
            const int objectType = c[0] >> 3;
            const int rateIndex = ((c[0] & 7) << 1) | (c[1] >> 7);
            const int channelConfig = (c[1] >> 3) & 15;
            if (rateIndex > 12 || channelConfig == 0) {
                *error = "the AAC stream's sample rate or channel layout cannot be described by an ADTS header";
                return VFW_E_TYPE_NOT_ACCEPTED;
            }
            // ADTS carries the profiles 1 to 4; HE-AAC is signalled as its AAC-LC core.
            m_adtsProfile = objectType >= 1 && objectType <= 4 ? objectType - 1 : 1;
            m_adtsRate = rateIndex;
            m_adtsChannels = channelConfig;
            m_adts = true;
        }
        return S_OK;
    }

    void Reset()
    {
        m_bsf.reset();
        m_adts = false;
    }

    bool Active() const { return m_bsf || m_adts; }

    // `data` as the file holds it, appended to `out`.
    HRESULT Frame(const BYTE* data, size_t size, bool keyFrame, std::vector<BYTE>* out)
    {
        if (m_adts) {
            if (size >= 2 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0) {
                out->insert(out->end(), data, data + size); // framed already
                return S_OK;
            }
            const size_t length = size + 7;
            if (length > 0x1FFF)
                return E_INVALIDARG;
            const BYTE header[7] = {
                0xFF, 0xF1, // sync, MPEG-4, layer 0, no CRC
                BYTE(m_adtsProfile << 6 | m_adtsRate << 2 | m_adtsChannels >> 2),
                BYTE((m_adtsChannels & 3) << 6 | length >> 11),
                BYTE(length >> 3),
                BYTE((length & 7) << 5 | 0x1F),
                0xFC, // buffer fullness all ones (variable rate), one raw data block
            };
            out->insert(out->end(), header, header + 7);
            out->insert(out->end(), data, data + size);
            return S_OK;
        }
        PacketPtr packet = MakePacket();
        if (!packet || av_new_packet(packet.get(), static_cast<int>(size)) < 0)
            return E_OUTOFMEMORY;
        std::memcpy(packet->data, data, size);
        if (keyFrame)
            packet->flags |= AV_PKT_FLAG_KEY;
        if (av_bsf_send_packet(m_bsf.get(), packet.get()) < 0)
            return E_INVALIDARG;
        while (av_bsf_receive_packet(m_bsf.get(), packet.get()) == 0) {
            out->insert(out->end(), packet->data, packet->data + packet->size);
            av_packet_unref(packet.get());
        }
        return S_OK;
    }

private:
    BsfPtr m_bsf;
    bool m_adts = false;
    int m_adtsProfile = 1, m_adtsRate = 0, m_adtsChannels = 0;
};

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
    HRESULT SetMediaType(const CMediaType* mt) override;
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
        // Its samples are timed by byte offset: how far the file has come in time is the
        // multiplexer's (or the encoder's) to say.
        m_position = std::make_unique<CWriterPosition>("file writer position", GetOwner(), phr, m_input);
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
        if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition)
            return m_position->NonDelegatingQueryInterface(riid, ppv);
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
        LONG size = sample->GetActualDataLength();
        if (size <= 0)
            return S_OK;
        if (m_framing.Active()) {
            m_framed.clear();
            const HRESULT hr = m_framing.Frame(data, static_cast<size_t>(size), sample->IsSyncPoint() == S_OK, &m_framed);
            if (FAILED(hr))
                return Fail(hr, "a sample could not be framed for an elementary-stream file");
            if (m_framed.empty() || m_framed.size() > size_t(INT32_MAX))
                return S_OK;
            data = m_framed.data();
            size = static_cast<LONG>(m_framed.size());
        }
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

    // The framing the connected type needs (File Sinker only: the File Writer takes a muxer's bytes).
    HRESULT SetFraming(const AM_MEDIA_TYPE& mt)
    {
        std::lock_guard file(m_fileLock);
        m_framing.Reset();
        if (m_kind == SinkKind::FileWriter)
            return S_OK;
        std::string error;
        const HRESULT hr = m_framing.Setup(mt, &error);
        if (FAILED(hr))
            LogMessage("%s: %s\n", m_pName.c_str(), error.c_str());
        return hr;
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
    std::unique_ptr<CWriterPosition> m_position; // over the input
    CCritSec m_lock;
    CFileSinkInputPin* m_input = nullptr;
    std::string m_fileName;
    std::mutex m_fileLock; // the file, between the streaming thread and state changes
    OutputFile m_file;
    int64_t m_next = 0;
    HRESULT m_failed = S_OK;
    ElementaryFraming m_framing;
    std::vector<BYTE> m_framed;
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

HRESULT CFileSinkInputPin::SetMediaType(const CMediaType* mt)
{
    HRESULT hr = CRenderedInputPin::SetMediaType(mt);
    if (FAILED(hr))
        return hr;
    return m_sink->SetFraming(*mt);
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
