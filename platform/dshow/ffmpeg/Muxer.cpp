// The multiplexers (WriterFilters.h): one filter class for AVI Mux, the Matroska Muxer, the
// OggDS Multiplexer, the two MPEG multiplexer faces and the SD-Video asf muxer. Inputs are
// compressed (or PCM/RGB) streams; libavformat writes the container into an AvioOutput whose
// target delivers the bytes downstream as MEDIATYPE_Stream samples, start time = byte offset,
// for the File Writer, or, for the muxers that write their own file, into that file.
#include "platform/dshow/Allocator.h"
#include "platform/dshow/BaseFilter.h"
#include "platform/dshow/WriterPosition.h"
#include "platform/dshow/ffmpeg/CodecMap.h"
#include "platform/dshow/ffmpeg/FileOutput.h"
#include "platform/dshow/ffmpeg/FileSinkName.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/dshow/ffmpeg/LpcmPacks.h"
#include "platform/dshow/ffmpeg/MpegFilters.h"
#include "platform/dshow/ffmpeg/SdVideoFilters.h"
#include "platform/dshow/ffmpeg/WriterFilters.h"

extern "C" {
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::dshow::ffmpeg {

namespace {

constexpr LONG kOutputBuffer = 64 * 1024;
constexpr REFERENCE_TIME kDefaultInterleave = UNITS;     // 1 s
constexpr REFERENCE_TIME kDefaultPreroll = UNITS * 3 / 4; // 750 ms
// LPCM goes to the program stream in packets of one DVD LPCM frame (1/600 s): every pack of
// sound then begins a packet and gets a time, the time of the first frame beginning in it.
constexpr int kLpcmFramesPerSecond = 600;
// A sample of LPCM that starts further than this from where the one before ended starts anew;
// nearer, it goes on from there (the graph's sample times round, LPCM runs on without gaps).
constexpr REFERENCE_TIME kLpcmJitter = UNITS / 10;

const std::vector<AVCodecID> kMpegInputs = {AV_CODEC_ID_MPEG1VIDEO, AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_MP1,
                                            AV_CODEC_ID_MP2,        AV_CODEC_ID_MP3,        AV_CODEC_ID_AC3,
                                            AV_CODEC_ID_PCM_S16LE,  AV_CODEC_ID_PCM_S16BE,  AV_CODEC_ID_PCM_DVD};

struct MuxerInfo {
    CLSID clsid;
    const char* name;
    const char* format; // libavformat muxer
    GUID subtype;
    const char* outputPin;
    std::vector<AVCodecID> only; // empty: what the muxer can carry
    bool ownFile = false;        // writes its own file (IFileSinkFilter) instead of an output pin
};

const MuxerInfo& Info(MuxerKind kind)
{
    static const MuxerInfo avi{CLSID_AviDest, "AVI Mux", "avi", MEDIASUBTYPE_Avi, "AVI Out", {}};
    static const MuxerInfo mkv{CLSID_MatroskaMuxer1009, "Matroska Muxer", "matroska", MEDIASUBTYPE_Matroska, "Output", {}};
    static const MuxerInfo ogg{CLSID_OggDSMux,
                               "OggDS Multiplexer",
                               "ogg",
                               MEDIASUBTYPE_Ogg,
                               "Ogg Stream",
                               {AV_CODEC_ID_THEORA, AV_CODEC_ID_VORBIS, AV_CODEC_ID_FLAC}};
    static const MuxerInfo mpegFile{CLSID_MainConceptMPEGMuxer, "MainConcept MPEG2 Multiplexer", "vob",
                                    MEDIASUBTYPE_MPEG2_PROGRAM, "", kMpegInputs, true};
    static const MuxerInfo mpegStream{ElMux_FilterID, "MainConcept Multiplexer (Elecard)", "vob",
                                      MEDIASUBTYPE_MPEG2_PROGRAM, "Output", kMpegInputs};
    static const MuxerInfo sdAsf{CLSID_MX_AsfMultiplexer, "SD-Video asf muxer", "asf", GUID_NULL, "",
                                 {AV_CODEC_ID_MPEG4, AV_CODEC_ID_ADPCM_G726}, true};
    switch (kind) {
    case MuxerKind::Avi:
        return avi;
    case MuxerKind::Matroska:
        return mkv;
    case MuxerKind::MpegFile:
        return mpegFile;
    case MuxerKind::MpegStream:
        return mpegStream;
    case MuxerKind::SdVideoAsf:
        return sdAsf;
    default:
        return ogg;
    }
}

bool IsMpeg(MuxerKind kind) { return kind == MuxerKind::MpegFile || kind == MuxerKind::MpegStream; }

// An MPEG video picture that opens a sequence or a group of pictures: a point where decoding
// can start. Elementary streams read back from a file arrive without key marks, and a DVD
// stream needs them to start its navigation units.
bool IsMpegVideo(const AVCodecParameters& p)
{
    return p.codec_id == AV_CODEC_ID_MPEG1VIDEO || p.codec_id == AV_CODEC_ID_MPEG2VIDEO;
}

// The temporal reference (display place in its group) of the packet's picture; -1 without one.
int TemporalReference(const AVPacket& packet)
{
    for (int i = 0; i + 5 < packet.size; ++i)
        if (packet.data[i] == 0 && packet.data[i + 1] == 0 && packet.data[i + 2] == 1 && packet.data[i + 3] == 0x00)
            return (packet.data[i + 4] << 2) | (packet.data[i + 5] >> 6);
    return -1;
}

bool StartsGroup(const AVCodecParameters& p, const AVPacket& packet)
{
    if (!IsMpegVideo(p))
        return false;
    for (int i = 0; i + 3 < packet.size; ++i) {
        if (packet.data[i] != 0 || packet.data[i + 1] != 0 || packet.data[i + 2] != 1)
            continue;
        const uint8_t code = packet.data[i + 3];
        if (code == 0xB3 || code == 0xB8)
            return true;
        if (code == 0x00)
            return false; // the picture itself began first
    }
    return false;
}

// The libavformat muxer and options of an MPEG type (what the disc targets use).
struct MpegTarget {
    const char* format;
    int packetSize;         // 0: the muxer's own
    uint32_t defaultRate;   // bit/s for the settings record; 0: worked out by the muxer
    int64_t preload;        // microseconds; -1: the muxer's own
};

const MpegTarget* TargetOf(LONG type)
{
    static const MpegTarget targets[] = {
        {"mpeg", 0, 0, -1},                   // 0 MPEG-1 system stream
        {"vcd", 2324, 1411200, 440000},       // 1 VCD: 2352 x 75 x 8 bit/s, the disc's pre-load
        {"vob", 0, 0, -1},                    // 2 MPEG-2 program stream
        {"svcd", 2324, 0, -1},                // 3 SVCD
        {"dvd", 2048, 10080000, -1},          // 4 DVD
        {"vob", 0, 0, -1},                    // 5 MPEG-2 program stream
    };
    return type >= 0 && type < LONG(std::size(targets)) ? &targets[type] : nullptr;
}

// The frame duration a video type states (the VIDEOINFOHEADER prefix is common to all four
// video format blocks); 0 when none.
REFERENCE_TIME FrameTimeOf(const AM_MEDIA_TYPE& mt)
{
    const bool video = mt.formattype == FORMAT_VideoInfo || mt.formattype == FORMAT_VideoInfo2 ||
                       mt.formattype == FORMAT_MPEGVideo || mt.formattype == FORMAT_MPEG2Video;
    if (!video || !mt.pbFormat || mt.cbFormat < sizeof(VIDEOINFOHEADER))
        return 0;
    return reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->AvgTimePerFrame;
}

// The bit rate a video type states (dwBitRate of the common VIDEOINFOHEADER prefix); 0 when none.
int64_t VideoBitRateOf(const AM_MEDIA_TYPE& mt)
{
    const bool video = mt.formattype == FORMAT_VideoInfo || mt.formattype == FORMAT_VideoInfo2 ||
                       mt.formattype == FORMAT_MPEGVideo || mt.formattype == FORMAT_MPEG2Video;
    if (!video || !mt.pbFormat || mt.cbFormat < sizeof(VIDEOINFOHEADER))
        return 0;
    return reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->dwBitRate;
}

class CMuxer;

class CMuxerInputPin final : public CBaseInputPin {
public:
    CMuxerInputPin(CMuxer* muxer, CCritSec* lock, HRESULT* phr, const char* name);
    HRESULT CheckMediaType(const CMediaType* mt) override;
    HRESULT CompleteConnect(IPin* receivePin) override;
    HRESULT Receive(IMediaSample* sample) override;
    HRESULT EndOfStream() override;

    int m_stream = -1;        // the libavformat stream while a run is on
    bool m_eos = false;
    bool m_lpcm = false;      // 16-bit sound carried as LPCM in a program stream
    bool m_swapBytes = false; // from little-endian PCM
    int m_lpcmSkip = 0;       // bytes of each sample that are a DVD LPCM frame header (from a DVD source)
    int64_t m_groupDts = AV_NOPTS_VALUE; // MPEG video without times: the decoding time of its group's first picture
    int64_t m_lastDts = AV_NOPTS_VALUE;
    // LPCM: the run of sound going on, its start, the samples written in packets since, and
    // the bytes short of a whole frame waiting for the next sample.
    int64_t m_lpcmStart = AV_NOPTS_VALUE;
    int64_t m_lpcmWritten = 0;
    int64_t m_lpcmLastDts = AV_NOPTS_VALUE; // of the last LPCM packet written
    std::vector<uint8_t> m_lpcmHeld;
    REFERENCE_TIME m_reached = -1;       // the furthest sample start written; -1 none yet

private:
    CMuxer* m_muxer;
};

class CMuxerOutputPin final : public CBaseOutputPin {
public:
    CMuxerOutputPin(CMuxer* muxer, CCritSec* lock, HRESULT* phr, const char* name);
    // The file writer behind asks here how far the multiplexer has written.
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    HRESULT CheckMediaType(const CMediaType* mt) override;
    HRESULT GetMediaType(int position, CMediaType* mt) override;
    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;

private:
    CMuxer* m_muxer;
};

class CMuxer final : public CBaseFilter,
                     public IConfigAviMux,
                     public IConfigInterleaving,
                     public IMpegMuxerConfig,
                     public IMuxerFilterConfig,
                     public IFileSinkFilter,
                     public IKsPropertySet,
                     private PositionedTarget {
public:
    CMuxer(MuxerKind kind, IUnknown* outer, HRESULT* phr)
        : CBaseFilter(Info(kind).name, outer, &m_lock, Info(kind).clsid, phr), m_kind(kind), m_info(Info(kind))
    {
        InitLibav();
        if (!m_info.ownFile)
            m_output = std::make_unique<CMuxerOutputPin>(this, &m_lock, phr, m_info.outputPin);
        if (kind == MuxerKind::MpegStream)
            m_config = std::make_unique<CModuleParams>(
                GetOwner(), std::vector<CModuleParams::Known>{{ElMux_OutputParameter, platform::com::VT_I4},
                                                              {ElMux_Compatibility_PS, platform::com::VT_I4}});
        AddInput(phr);
        m_position = std::make_unique<CWriterPosition>("multiplexer position", GetOwner(), phr, m_inputs.front().get());
    }
    ~CMuxer() override
    {
        CloseMux();
        m_file.Remove();
    }

    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (m_kind == MuxerKind::Avi) {
            if (riid == IID_IConfigAviMux)
                return GetInterface(static_cast<IConfigAviMux*>(this), ppv);
            if (riid == IID_IConfigInterleaving)
                return GetInterface(static_cast<IConfigInterleaving*>(this), ppv);
        }
        if (IsMpeg(m_kind)) {
            if (riid == IID_IMpegMuxerConfig)
                return GetInterface(static_cast<IMpegMuxerConfig*>(this), ppv);
            if (riid == IID_IMuxerFilterConfig)
                return GetInterface(static_cast<IMuxerFilterConfig*>(this), ppv);
        }
        if (m_info.ownFile && riid == IID_IFileSinkFilter)
            return GetInterface(static_cast<IFileSinkFilter*>(this), ppv);
        if (m_kind == MuxerKind::SdVideoAsf && riid == IID_IKsPropertySet)
            return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
        if (m_config && riid == IID_IModuleConfig)
            return GetInterface(static_cast<IModuleConfig*>(m_config.get()), ppv);
        return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
    }

    // How far the samples written reach (IMediaSeeking, IMediaPosition).
    HRESULT PositionInterface(REFIID riid, void** ppv) { return m_position->NonDelegatingQueryInterface(riid, ppv); }

    // The output pin (none for a muxer of its own file) comes first, then the inputs.
    int GetPinCount() override { return static_cast<int>(m_inputs.size()) + (m_output ? 1 : 0); }
    CBasePin* GetPin(int n) override
    {
        if (m_output) {
            if (n == 0)
                return m_output.get();
            --n;
        }
        if (n < 0 || n >= static_cast<int>(m_inputs.size()))
            return nullptr;
        return m_inputs[size_t(n)].get();
    }

    // ---- IMpegMuxerConfig ----
    HRESULT put_MuxMpegType(LONG type) override
    {
        if (!TargetOf(type))
            return E_INVALIDARG;
        CAutoLock lock(&m_lock);
        if (!IsStopped())
            return VFW_E_NOT_STOPPED;
        m_mpegType = type;
        return S_OK;
    }
    HRESULT PutDefaultMuxerSettings(LONG type) override
    {
        const MpegTarget* target = TargetOf(type);
        if (!target)
            return E_INVALIDARG;
        CAutoLock lock(&m_lock);
        if (!IsStopped())
            return VFW_E_NOT_STOPPED;
        m_mpegType = type;
        m_settings = MuxerSettings{};
        m_settings.words[MuxerSettings::kMuxRate] = target->defaultRate;
        m_settings.words[MuxerSettings::kMuxRate50] = target->defaultRate / 8 / 50;
        return S_OK;
    }
    HRESULT get_MuxerSettings(MuxerSettings* settings) override
    {
        if (!settings)
            return E_POINTER;
        CAutoLock lock(&m_lock);
        *settings = m_settings;
        return S_OK;
    }
    HRESULT put_MuxerSettings(const MuxerSettings* settings) override
    {
        if (!settings)
            return E_POINTER;
        CAutoLock lock(&m_lock);
        if (!IsStopped())
            return VFW_E_NOT_STOPPED;
        m_settings = *settings;
        return S_OK;
    }

    // ---- IMuxerFilterConfig ----
    HRESULT put_MuxerFilterSetting(LONG id, LONG value) override
    {
        if ((id != MFSETTING_VIDEO_INPUT_BUFFERSIZE && id != MFSETTING_AUDIO_INPUT_BUFFERSIZE) || value <= 0)
            return E_INVALIDARG;
        CAutoLock lock(&m_lock);
        (id == MFSETTING_VIDEO_INPUT_BUFFERSIZE ? m_videoBufferKb : m_audioBufferKb) = value;
        return S_OK;
    }
    HRESULT get_MuxerFilterSetting(LONG id, LONG* value) override
    {
        if (!value)
            return E_POINTER;
        if (id != MFSETTING_VIDEO_INPUT_BUFFERSIZE && id != MFSETTING_AUDIO_INPUT_BUFFERSIZE)
            return E_INVALIDARG;
        CAutoLock lock(&m_lock);
        *value = id == MFSETTING_VIDEO_INPUT_BUFFERSIZE ? m_videoBufferKb : m_audioBufferKb;
        return S_OK;
    }

    // ---- IFileSinkFilter (the muxers of their own file) ----
    HRESULT SetFileName(const char* fileName, const AM_MEDIA_TYPE*) override
    {
        return SetSinkFileName(*this, &m_lock, fileName, &m_fileName, m_info.name);
    }
    HRESULT GetCurFile(std::string* fileName, AM_MEDIA_TYPE* mt) override
    {
        return GetSinkFileName(&m_lock, m_fileName, fileName, mt);
    }

    // ---- IKsPropertySet (the SD-Video multiplexer's parameter record) ----
    HRESULT Set(REFGUID set, DWORD id, void*, DWORD, void* data, DWORD size) override
    {
        HRESULT hr = CheckProperty(set, id, size);
        if (FAILED(hr))
            return hr;
        if (!data)
            return E_POINTER;
        CAutoLock lock(&m_lock);
        if (!IsStopped())
            return VFW_E_NOT_STOPPED;
        std::memcpy(&m_sdParameters, data, sizeof m_sdParameters);
        // A text's zero end is the record's, whatever its stated size.
        for (auto& text : m_sdParameters.texts)
            text.chars[std::size(text.chars) - 1] = 0;
        return S_OK;
    }
    HRESULT Get(REFGUID set, DWORD id, void*, DWORD, void* data, DWORD size, DWORD* returned) override
    {
        HRESULT hr = CheckProperty(set, id, size);
        if (FAILED(hr))
            return hr;
        if (!data)
            return E_POINTER;
        CAutoLock lock(&m_lock);
        std::memcpy(data, &m_sdParameters, sizeof m_sdParameters);
        if (returned)
            *returned = sizeof m_sdParameters;
        return S_OK;
    }
    HRESULT QuerySupported(REFGUID set, DWORD id, DWORD* support) override
    {
        HRESULT hr = CheckProperty(set, id, sizeof m_sdParameters);
        if (SUCCEEDED(hr) && support)
            *support = KSPROPERTY_SUPPORT_GET | KSPROPERTY_SUPPORT_SET;
        return hr;
    }

    const MuxerInfo& Information() const { return m_info; }

    // An input got connected: keep one free input.
    void InputConnected()
    {
        CAutoLock lock(&m_lock);
        for (auto& pin : m_inputs)
            if (!pin->IsConnected())
                return;
        HRESULT hr = S_OK;
        AddInput(&hr);
    }

    bool Accepts(const AM_MEDIA_TYPE& mt) const
    {
        CodecParametersPtr params(avcodec_parameters_alloc());
        if (!params || !CodecParametersFromMediaType(mt, params.get()))
            return false;
        if (!m_info.only.empty())
            return std::find(m_info.only.begin(), m_info.only.end(), params->codec_id) != m_info.only.end();
        const AVOutputFormat* format = av_guess_format(m_info.format, nullptr, nullptr);
        // Matroska carries any other video or audio codec the VfW/ACM way (V_MS/VFW/FOURCC).
        const int compliance = m_kind == MuxerKind::Matroska ? FF_COMPLIANCE_UNOFFICIAL : FF_COMPLIANCE_NORMAL;
        return format && avformat_query_codec(format, params->codec_id, compliance) == 1;
    }

    // ---- IConfigAviMux ----
    HRESULT SetMasterStream(LONG stream) override
    {
        CAutoLock lock(&m_lock);
        if (!IsStopped())
            return VFW_E_NOT_STOPPED;
        m_masterStream = stream;
        return S_OK;
    }
    HRESULT GetMasterStream(LONG* stream) override
    {
        if (!stream)
            return E_POINTER;
        *stream = m_masterStream;
        return S_OK;
    }
    HRESULT SetOutputCompatibilityIndex(BOOL oldIndex) override
    {
        CAutoLock lock(&m_lock);
        if (!IsStopped())
            return VFW_E_NOT_STOPPED;
        m_compatibilityIndex = oldIndex ? 1 : 0;
        return S_OK;
    }
    HRESULT GetOutputCompatibilityIndex(BOOL* oldIndex) override
    {
        if (!oldIndex)
            return E_POINTER;
        *oldIndex = m_compatibilityIndex;
        return S_OK;
    }

    // ---- IConfigInterleaving ----
    HRESULT put_Mode(InterleavingMode mode) override
    {
        if (mode < INTERLEAVE_NONE || mode > INTERLEAVE_NONE_BUFFERED)
            return E_INVALIDARG;
        CAutoLock lock(&m_lock);
        if (!IsStopped())
            return VFW_E_NOT_STOPPED;
        m_mode = mode;
        return S_OK;
    }
    HRESULT get_Mode(InterleavingMode* mode) override
    {
        if (!mode)
            return E_POINTER;
        *mode = m_mode;
        return S_OK;
    }
    HRESULT put_Interleaving(const REFERENCE_TIME* interleave, const REFERENCE_TIME* preroll) override
    {
        if ((interleave && *interleave <= 0) || (preroll && *preroll < 0))
            return E_INVALIDARG;
        CAutoLock lock(&m_lock);
        if (!IsStopped())
            return VFW_E_NOT_STOPPED;
        if (interleave)
            m_interleave = *interleave;
        if (preroll)
            m_preroll = *preroll;
        return S_OK;
    }
    HRESULT get_Interleaving(REFERENCE_TIME* interleave, REFERENCE_TIME* preroll) override
    {
        if (!interleave || !preroll)
            return E_POINTER;
        *interleave = m_interleave;
        *preroll = m_preroll;
        return S_OK;
    }

    // ---- state ----
    HRESULT Pause() override
    {
        CAutoLock lock(&m_lock);
        if (IsStopped()) {
            if (m_output && !m_output->IsConnected())
                return VFW_E_NOT_CONNECTED;
            if (m_info.ownFile && m_fileName.empty())
                return E_FAIL; // nowhere to write
            std::lock_guard mux(m_muxLock);
            CloseMux();
            m_file.Remove();
            m_failed = S_OK;
            m_finished = false;
            m_position->ResetMediaTime();
            for (auto& pin : m_inputs) {
                pin->m_stream = -1;
                pin->m_eos = false;
                pin->m_lastDts = AV_NOPTS_VALUE;
                pin->m_groupDts = AV_NOPTS_VALUE;
                pin->m_lpcmStart = AV_NOPTS_VALUE;
                pin->m_lpcmWritten = 0;
                pin->m_lpcmLastDts = AV_NOPTS_VALUE;
                pin->m_lpcmHeld.clear();
                pin->m_reached = -1;
            }
            if (m_info.ownFile) {
                const HRESULT hr = m_file.Open(m_fileName);
                if (FAILED(hr)) {
                    LogMessage("%s: %s could not be created (hr=0x%08x)\n", m_info.name, m_fileName.c_str(), unsigned(hr));
                    return hr;
                }
            }
        }
        return CBaseFilter::Pause();
    }
    HRESULT Stop() override
    {
        CAutoLock lock(&m_lock);
        HRESULT hr = CBaseFilter::Stop();
        std::lock_guard mux(m_muxLock);
        if (m_kind == MuxerKind::MpegFile && m_ctx && !m_finished && SUCCEEDED(m_failed)) {
            // Stopped before every input ended: the stream still gets its end code, so a
            // stopped multiplexer never leaves a cut file.
            for (auto& pin : m_inputs)
                if (pin->m_stream >= 0 && SUCCEEDED(m_failed))
                    FlushLpcm(pin.get());
            if (SUCCEEDED(m_failed) && m_ctx) {
                const int err = av_write_trailer(m_ctx);
                const HRESULT flushed = Flush();
                CloseMux();
                if (err >= 0 && SUCCEEDED(flushed))
                    m_file.Commit();
            }
        }
        CloseMux();
        m_file.Remove(); // a failed or never-started run leaves nothing (a committed file stays)
        return hr;
    }

    // ---- streaming (any input's thread) ----
    HRESULT Write(CMuxerInputPin* pin, IMediaSample* sample)
    {
        std::lock_guard mux(m_muxLock);
        if (FAILED(m_failed))
            return m_failed;
        HRESULT hr = EnsureHeader();
        if (FAILED(hr) || pin->m_stream < 0)
            return FAILED(hr) ? hr : VFW_E_WRONG_STATE;
        BYTE* data = nullptr;
        LONG size = sample->GetActualDataLength();
        // An empty video packet is a picture the encoder left out as a repeat of the one before:
        // Ogg has no times of its own, only a count of pictures, so it keeps the packet; the
        // other containers carry the times and leave it out.
        const bool repeat = size == 0 && m_kind == MuxerKind::Ogg && pin->CurrentMediaType().majortype == MEDIATYPE_Video;
        if (FAILED(sample->GetPointer(&data)) || (size <= 0 && !repeat))
            return S_OK;
        if (pin->m_lpcmSkip > 0) {
            // The sound after the header that the program stream's packet had; the header is
            // written anew.
            if (size <= pin->m_lpcmSkip)
                return S_OK;
            data += pin->m_lpcmSkip;
            size -= pin->m_lpcmSkip;
        }
        AVStream* st = m_ctx->streams[pin->m_stream];
        PacketPtr packet = MakePacket();
        if (!packet || av_new_packet(packet.get(), size) < 0)
            return Fail(E_OUTOFMEMORY, "out of memory");
        if (size > 0)
            std::memcpy(packet->data, data, static_cast<size_t>(size));
        if (pin->m_swapBytes)
            for (int i = 0; i + 1 < size; i += 2)
                std::swap(packet->data[i], packet->data[i + 1]);
        packet->stream_index = pin->m_stream;
        REFERENCE_TIME start = 0, stop = 0;
        const HRESULT timed = sample->GetTime(&start, &stop);
        if (SUCCEEDED(timed)) {
            const AVRounding round = AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
            packet->pts = av_rescale_q_rnd(start, kRefTimeBase, st->time_base, round);
            LONGLONG m0 = 0, m1 = 0;
            packet->dts = sample->GetMediaTime(&m0, &m1) == S_OK
                              ? av_rescale_q_rnd(m0, kRefTimeBase, st->time_base, round)
                              : packet->pts;
            if (timed == S_OK && stop > start)
                packet->duration = av_rescale_q(stop - start, kRefTimeBase, st->time_base);
        } else if (IsMpeg(m_kind) && IsMpegVideo(*st->codecpar)) {
            // An elementary stream read back from a file: its pictures carry decoding times at
            // best. The presentation time follows from the picture's place in its group
            // (temporal reference) and the frame duration, one frame after the group's first
            // decoding time (the reordering delay of B-pictures).
            const AVRounding round = AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
            int64_t frame = av_rescale_q(FrameTimeOf(pin->CurrentMediaType()), kRefTimeBase, st->time_base);
            if (frame <= 0)
                frame = av_rescale_q(UNITS / 25, kRefTimeBase, st->time_base);
            LONGLONG m0 = 0, m1 = 0;
            if (sample->GetMediaTime(&m0, &m1) == S_OK)
                packet->dts = av_rescale_q_rnd(m0, kRefTimeBase, st->time_base, round);
            else
                packet->dts = pin->m_lastDts != AV_NOPTS_VALUE ? pin->m_lastDts + frame : 0;
            if (StartsGroup(*st->codecpar, *packet) || pin->m_groupDts == AV_NOPTS_VALUE)
                pin->m_groupDts = packet->dts;
            const int reference = TemporalReference(*packet);
            packet->pts = reference >= 0 ? pin->m_groupDts + frame * (1 + reference) : packet->dts;
        } else if (pin->m_lastDts != AV_NOPTS_VALUE) {
            packet->pts = packet->dts = pin->m_lastDts + 1;
        } else {
            packet->pts = packet->dts = 0;
        }
        // Muxers want strictly rising decoding times per stream.
        if (pin->m_lastDts != AV_NOPTS_VALUE && packet->dts <= pin->m_lastDts)
            packet->dts = pin->m_lastDts + 1;
        if (packet->pts < packet->dts)
            packet->pts = packet->dts;
        pin->m_lastDts = packet->dts;
        if (sample->IsSyncPoint() == S_OK || (IsMpeg(m_kind) && StartsGroup(*st->codecpar, *packet)))
            packet->flags |= AV_PKT_FLAG_KEY;
        if (SUCCEEDED(timed)) {
            pin->m_reached = std::max(pin->m_reached, start);
            UpdatePosition();
        }
        // LPCM goes into the program stream in short packets, each with its time: the
        // multiplexer stamps a pack only where a packet begins, and the authoring tools warn
        // about every pack of sound without a time (a sample of the graph holds up to half a
        // second).
        const AVCodecParameters& par = *st->codecpar;
        const int frameBytes = par.ch_layout.nb_channels * 2;
        if (!pin->m_lpcm || frameBytes <= 0 || par.sample_rate <= 0)
            return WritePacket(packet.get());
        return WriteLpcm(pin, *packet, frameBytes);
    }

    HRESULT WritePacket(AVPacket* p)
    {
        const bool byTime = m_mode == INTERLEAVE_CAPTURE || m_mode == INTERLEAVE_FULL;
        const int err = byTime ? av_interleaved_write_frame(m_ctx, p) : av_write_frame(m_ctx, p);
        return err < 0 ? Fail(WriteError(), AvErrorText(err).c_str()) : S_OK;
    }

    // LPCM goes on as one run of sound cut into whole LPCM frames, each packet timed from the
    // run's start and the samples before it; a frame's start never falls inside a packet, so
    // the time of each pack is the time of the first frame beginning in it. What is left of a
    // sample short of a whole frame waits for the next sample. A sample that does not follow on
    // from the run (further than the graph's rounding) sends the rest on and starts a new run.
    HRESULT WriteLpcm(CMuxerInputPin* pin, const AVPacket& packet, int frameBytes)
    {
        AVStream* st = m_ctx->streams[pin->m_stream];
        const AVRational rate{1, st->codecpar->sample_rate};
        const int chunk = frameBytes * std::max(1, st->codecpar->sample_rate / kLpcmFramesPerSecond);
        const int64_t held = int64_t(pin->m_lpcmHeld.size()) / frameBytes;
        const bool follows =
            pin->m_lpcmStart != AV_NOPTS_VALUE &&
            std::llabs(packet.pts - (pin->m_lpcmStart + av_rescale_q(pin->m_lpcmWritten + held, rate, st->time_base))) <
                av_rescale_q(kLpcmJitter, kRefTimeBase, st->time_base);
        if (!follows) {
            if (const HRESULT hr = FlushLpcm(pin); FAILED(hr))
                return hr;
            pin->m_lpcmStart = packet.pts;
            pin->m_lpcmWritten = 0;
        }
        pin->m_lpcmHeld.insert(pin->m_lpcmHeld.end(), packet.data, packet.data + packet.size);
        size_t offset = 0;
        for (; pin->m_lpcmHeld.size() - offset >= size_t(chunk); offset += size_t(chunk))
            if (const HRESULT hr = WriteLpcmPacket(pin, pin->m_lpcmHeld.data() + offset, chunk, frameBytes); FAILED(hr))
                return hr;
        pin->m_lpcmHeld.erase(pin->m_lpcmHeld.begin(), pin->m_lpcmHeld.begin() + std::ptrdiff_t(offset));
        return S_OK;
    }

    // The sound held short of a whole frame goes on as a packet of its own (the run's end).
    HRESULT FlushLpcm(CMuxerInputPin* pin)
    {
        const AVCodecParameters& par = *m_ctx->streams[pin->m_stream]->codecpar;
        const int frameBytes = par.ch_layout.nb_channels * 2;
        const int bytes = frameBytes > 0 ? int(pin->m_lpcmHeld.size()) / frameBytes * frameBytes : 0;
        HRESULT hr = S_OK;
        if (bytes > 0 && pin->m_lpcmStart != AV_NOPTS_VALUE)
            hr = WriteLpcmPacket(pin, pin->m_lpcmHeld.data(), bytes, frameBytes);
        pin->m_lpcmHeld.clear();
        return hr;
    }

    HRESULT WriteLpcmPacket(CMuxerInputPin* pin, const uint8_t* data, int bytes, int frameBytes)
    {
        AVStream* st = m_ctx->streams[pin->m_stream];
        const AVRational rate{1, st->codecpar->sample_rate};
        PacketPtr part = MakePacket();
        if (!part || av_new_packet(part.get(), bytes) < 0)
            return Fail(E_OUTOFMEMORY, "out of memory");
        std::memcpy(part->data, data, static_cast<size_t>(bytes));
        part->stream_index = pin->m_stream;
        part->flags = AV_PKT_FLAG_KEY;
        part->pts = part->dts = pin->m_lpcmStart + av_rescale_q(pin->m_lpcmWritten, rate, st->time_base);
        // Checked against the last LPCM packet, not m_lastDts: Write put the sample's own time
        // there, which lies past the sound held back from the sample before.
        if (pin->m_lpcmLastDts != AV_NOPTS_VALUE && part->dts <= pin->m_lpcmLastDts)
            part->pts = part->dts = pin->m_lpcmLastDts + 1;
        pin->m_lpcmWritten += bytes / frameBytes;
        part->duration = pin->m_lpcmStart + av_rescale_q(pin->m_lpcmWritten, rate, st->time_base) - part->pts;
        pin->m_lpcmLastDts = part->dts;
        return WritePacket(part.get());
    }

    HRESULT EndOfStreamOn(CMuxerInputPin* pin)
    {
        std::lock_guard mux(m_muxLock);
        if (FAILED(m_failed))
            return m_failed;
        if (pin->m_stream >= 0 && m_ctx)
            if (const HRESULT hr = FlushLpcm(pin); FAILED(hr))
                return hr;
        pin->m_eos = true;
        UpdatePosition();
        for (auto& p : m_inputs)
            if (p->IsConnected() && !p->m_eos)
                return S_OK;
        HRESULT hr = EnsureHeader();
        if (FAILED(hr))
            return hr;
        if (m_kind == MuxerKind::Ogg) {
            // The Ogg muxer's trailer leaves out a last page that holds only empty packets (the
            // repeats of a still end): the queue and that page are flushed first.
            av_interleaved_write_frame(m_ctx, nullptr);
            av_write_frame(m_ctx, nullptr);
        }
        const int err = av_write_trailer(m_ctx);
        hr = Flush();
        if (err < 0 || FAILED(hr))
            return Fail(FAILED(hr) ? hr : E_FAIL, err < 0 ? AvErrorText(err).c_str() : "the trailer was not written");
        CloseMux();
        m_finished = true;
        if (!m_output) {
            hr = m_file.Commit();
            if (FAILED(hr))
                return Fail(hr, "the file could not be completed");
            // A muxer of its own file is the graph's renderer: its last write ends the stream.
            NotifyEvent(EC_COMPLETE, S_OK, 0);
            return S_OK;
        }
        return m_output->DeliverEndOfStream();
    }

private:
    // How far each running input has been written makes the position (under the mux lock).
    void UpdatePosition()
    {
        std::vector<StreamReach> inputs;
        for (auto& p : m_inputs)
            if (p->IsConnected())
                inputs.push_back({p->m_reached, p->m_eos});
        m_position->AdvanceStreams(inputs);
    }

    void AddInput(HRESULT* phr)
    {
        char name[32];
        std::snprintf(name, sizeof name, "Input %02d", static_cast<int>(m_inputs.size()) + 1);
        m_inputs.push_back(std::make_unique<CMuxerInputPin>(this, &m_lock, phr, name));
        IncrementPinVersion();
    }

    HRESULT EnsureHeader()
    {
        if (m_ctx)
            return S_OK;
        LONG type = m_mpegType;
        if (m_config && m_config->Int(ElMux_OutputParameter).value_or(0) == 1)
            type = 4; // the stream face's DVD program stream
        const MpegTarget* target = IsMpeg(m_kind) ? TargetOf(type) : nullptr;
        const char* formatName = target ? target->format : m_info.format;
        if (avformat_alloc_output_context2(&m_ctx, nullptr, formatName, nullptr) < 0 || !m_ctx)
            return Fail(E_OUTOFMEMORY, "no muxer");
        for (auto& pin : m_inputs) {
            if (!pin->IsConnected())
                continue;
            AVStream* st = avformat_new_stream(m_ctx, nullptr);
            const CMediaType& mt = pin->CurrentMediaType();
            if (!st || !CodecParametersFromMediaType(mt, st->codecpar))
                return Fail(E_OUTOFMEMORY, "a stream could not be described");
            AVCodecParameters* p = st->codecpar;
            pin->m_swapBytes = false;
            pin->m_lpcmSkip = 0;
            if (target && p->codec_id == AV_CODEC_ID_PCM_S16LE) {
                p->codec_id = AV_CODEC_ID_PCM_S16BE; // what an MPEG stream carries as LPCM
                pin->m_swapBytes = true;
            } else if (target && p->codec_id == AV_CODEC_ID_PCM_DVD &&
                       (p->bits_per_coded_sample == 16 || p->bits_per_coded_sample == 0)) {
                // DVD LPCM read from a program stream (a pass's own sound file): the packets
                // carry the frame header of the packet they came from; the sound goes on as a
                // run of its own, cut into frames anew.
                p->codec_id = AV_CODEC_ID_PCM_S16BE;
                p->bits_per_coded_sample = 16;
                pin->m_lpcmSkip = 3;
            }
            pin->m_lpcm = target && p->codec_id == AV_CODEC_ID_PCM_S16BE;
            const uint32_t tag = p->codec_tag;
            p->codec_tag = 0;
            if (tag && m_ctx->oformat->codec_tag && av_codec_get_id(m_ctx->oformat->codec_tag, tag) == p->codec_id)
                p->codec_tag = tag; // keep the encoder's four-character code (XVID) where the container knows it
            if (m_kind == MuxerKind::SdVideoAsf && p->codec_type == AVMEDIA_TYPE_VIDEO && p->bit_rate <= 0)
                p->bit_rate = VideoBitRateOf(mt); // the ASF stream header states the encoder's rate
            if (p->codec_type == AVMEDIA_TYPE_VIDEO) {
                REFERENCE_TIME frame = FrameTimeOf(mt);
                if (frame <= 0)
                    frame = UNITS / 25;
                st->time_base = av_make_q(1, 1);
                av_reduce(&st->time_base.num, &st->time_base.den, frame, UNITS, INT32_MAX);
                st->avg_frame_rate = av_inv_q(st->time_base);
                st->r_frame_rate = st->avg_frame_rate;
            } else if (p->codec_type == AVMEDIA_TYPE_AUDIO && p->sample_rate > 0) {
                st->time_base = AVRational{1, p->sample_rate};
            } else {
                st->time_base = AVRational{1, 1000};
            }
            pin->m_stream = st->index;
        }
        if (target) {
            if (target->packetSize > 0)
                m_ctx->packet_size = static_cast<unsigned>(target->packetSize);
            // The settings record's rate: bit/s, else units of 50 bytes/s.
            int64_t rate = m_settings.words[MuxerSettings::kMuxRate];
            if (rate == 0)
                rate = int64_t(m_settings.words[MuxerSettings::kMuxRate50]) * 50 * 8;
            if (rate == 0)
                rate = target->defaultRate;
            if (rate > 0)
                av_opt_set_int(m_ctx->priv_data, "muxrate", std::min<int64_t>(rate, (int64_t(1) << 22) * 400 - 1), 0);
            if (target->preload >= 0)
                av_opt_set_int(m_ctx->priv_data, "preload", target->preload, 0);
        }
        PositionedTarget* to = m_info.ownFile ? static_cast<PositionedTarget*>(&m_file) : this;
        // LPCM's frame headers are set from the sound on the way out (LpcmPacks.h).
        m_lpcmHeaders = target && std::any_of(m_inputs.begin(), m_inputs.end(), [](const auto& pin) {
                            return pin->IsConnected() && pin->m_lpcm;
                        });
        if (m_lpcmHeaders) {
            m_lpcm.Reset(to);
            to = &m_lpcm;
        }
        HRESULT hr = m_avio.Open(to);
        if (FAILED(hr))
            return Fail(hr, "no output context");
        m_targetError = S_OK;
        m_ctx->pb = m_avio.Io();
        m_ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
        // libavformat's queue holds packets until every stream has one at a later time, so by-time
        // interleaving never lets one stream run ahead by more than a packet.
        m_ctx->max_interleave_delta = 0;
        if (m_kind == MuxerKind::SdVideoAsf) {
            static const char* const keys[] = {"title", "author", "copyright", "comment", "rating"};
            for (size_t i = 0; i < std::size(keys); ++i) {
                const std::string text = Utf8Of(m_sdParameters.texts[i]);
                if (!text.empty())
                    av_dict_set(&m_ctx->metadata, keys[i], text.c_str(), 0);
            }
        }
        const int err = avformat_write_header(m_ctx, nullptr);
        if (err < 0)
            return Fail(WriteError(), AvErrorText(err).c_str());
        // The muxer may have chosen its own time bases; samples are converted with those.
        return S_OK;
    }

    // Bytes from libavformat become samples for the pin downstream.
    HRESULT WriteAt(int64_t offset, const void* data, size_t size) override
    {
        if (FAILED(m_targetError))
            return m_targetError;
        const auto* bytes = static_cast<const BYTE*>(data);
        while (size > 0) {
            IMediaSample* sample = nullptr;
            HRESULT hr = m_output->GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
            if (FAILED(hr))
                return m_targetError = hr;
            BYTE* to = nullptr;
            sample->GetPointer(&to);
            const size_t n = std::min(size, static_cast<size_t>(sample->GetSize()));
            std::memcpy(to, bytes, n);
            sample->SetActualDataLength(static_cast<LONG>(n));
            REFERENCE_TIME t0 = offset, t1 = offset + static_cast<int64_t>(n);
            sample->SetTime(&t0, &t1);
            sample->SetSyncPoint(1);
            hr = m_output->Deliver(sample);
            sample->Release();
            if (hr != S_OK)
                return m_targetError = FAILED(hr) ? hr : VFW_E_WRONG_STATE;
            bytes += n;
            offset += static_cast<int64_t>(n);
            size -= n;
        }
        return S_OK;
    }

    HRESULT CheckProperty(REFGUID set, DWORD id, DWORD size) const
    {
        if (m_kind != MuxerKind::SdVideoAsf || set != MX_KSPROPERTYSETID_AsfMultiplexer)
            return E_PROP_SET_UNSUPPORTED;
        if (id != MX_PROPERTY_ASFMUX_PARAMETER)
            return E_PROP_ID_UNSUPPORTED;
        return size == sizeof(SdVideoMuxParameters) ? S_OK : E_INVALIDARG;
    }

    // UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
    static std::string Utf8Of(const SdVideoText& text)
    {
        std::string out;
        for (size_t i = 0; i < std::size(text.chars) && text.chars[i]; ++i) {
            uint32_t c = text.chars[i];
            if (c >= 0xD800 && c < 0xDC00 && i + 1 < std::size(text.chars) && text.chars[i + 1] >= 0xDC00 &&
                text.chars[i + 1] < 0xE000)
                c = 0x10000 + ((c - 0xD800) << 10) + (text.chars[++i] - 0xDC00);
            else if (c >= 0xD800 && c < 0xE000)
                c = 0xFFFD;
            if (c < 0x80) {
                out += char(c);
            } else if (c < 0x800) {
                out += char(0xC0 | (c >> 6));
                out += char(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                out += char(0xE0 | (c >> 12));
                out += char(0x80 | ((c >> 6) & 0x3F));
                out += char(0x80 | (c & 0x3F));
            } else {
                out += char(0xF0 | (c >> 18));
                out += char(0x80 | ((c >> 12) & 0x3F));
                out += char(0x80 | ((c >> 6) & 0x3F));
                out += char(0x80 | (c & 0x3F));
            }
        }
        return out;
    }

    // Why libavformat failed to write: the error of where its bytes go (the pin downstream, or
    // our own file: a full disk stays a full disk), else E_FAIL.
    HRESULT WriteError() const
    {
        if (FAILED(m_targetError))
            return m_targetError;
        if (FAILED(m_file.Error()))
            return m_file.Error();
        return E_FAIL;
    }

    HRESULT Fail(HRESULT hr, const char* what)
    {
        m_failed = hr;
        if (m_info.ownFile) {
            CloseMux();
            m_file.Remove();
        }
        LogMessage("%s: %s (hr=0x%08x)\n", m_info.name, what, unsigned(hr));
        NotifyEvent(EC_ERRORABORT, hr, 0);
        return hr;
    }

    // Everything the muxer wrote, out to where it goes.
    HRESULT Flush()
    {
        const HRESULT hr = m_avio.Flush();
        if (FAILED(hr) || !m_lpcmHeaders)
            return hr;
        return m_lpcm.Finish();
    }

    void CloseMux()
    {
        if (m_ctx) {
            avformat_free_context(m_ctx);
            m_ctx = nullptr;
        }
        m_avio.Close();
    }

    MuxerKind m_kind;
    const MuxerInfo& m_info;
    CCritSec m_lock;
    std::unique_ptr<CMuxerOutputPin> m_output;
    std::vector<std::unique_ptr<CMuxerInputPin>> m_inputs;
    std::unique_ptr<CWriterPosition> m_position; // over the first input

    LONG m_masterStream = -1;
    BOOL m_compatibilityIndex = 1;
    InterleavingMode m_mode = INTERLEAVE_FULL;

    // The MPEG faces.
    LONG m_mpegType = 2;
    MuxerSettings m_settings;
    LONG m_videoBufferKb = 0;
    LONG m_audioBufferKb = 0;
    std::string m_fileName;
    OutputFile m_file;            // a muxer's own file, under m_muxLock while running
    bool m_finished = false;      // every input ended and the trailer is written
    std::unique_ptr<CModuleParams> m_config;
    REFERENCE_TIME m_interleave = kDefaultInterleave;
    REFERENCE_TIME m_preroll = kDefaultPreroll;
    SdVideoMuxParameters m_sdParameters; // the SD-Video asf muxer's record

    std::mutex m_muxLock; // the context and the pins' run state, between the inputs' threads
    AVFormatContext* m_ctx = nullptr;
    AvioOutput m_avio;
    LpcmPackTarget m_lpcm;        // between m_avio and the target while m_lpcmHeaders
    bool m_lpcmHeaders = false;
    HRESULT m_targetError = S_OK;
    HRESULT m_failed = S_OK;
};

CMuxerInputPin::CMuxerInputPin(CMuxer* muxer, CCritSec* lock, HRESULT* phr, const char* name)
    : CBaseInputPin("muxer input", muxer, lock, phr, name), m_muxer(muxer)
{
}

HRESULT CMuxerInputPin::CheckMediaType(const CMediaType* mt)
{
    if (!mt)
        return E_POINTER;
    return m_muxer->Accepts(*mt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CMuxerInputPin::CompleteConnect(IPin* receivePin)
{
    HRESULT hr = CBaseInputPin::CompleteConnect(receivePin);
    if (SUCCEEDED(hr))
        m_muxer->InputConnected();
    return hr;
}

HRESULT CMuxerInputPin::Receive(IMediaSample* sample)
{
    HRESULT hr = CBaseInputPin::Receive(sample);
    if (hr != S_OK)
        return hr;
    return m_muxer->Write(this, sample);
}

HRESULT CMuxerInputPin::EndOfStream()
{
    HRESULT hr = CheckStreaming();
    if (hr != S_OK)
        return hr;
    return m_muxer->EndOfStreamOn(this);
}

CMuxerOutputPin::CMuxerOutputPin(CMuxer* muxer, CCritSec* lock, HRESULT* phr, const char* name)
    : CBaseOutputPin("muxer output", muxer, lock, phr, name), m_muxer(muxer)
{
}

HRESULT CMuxerOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition)
        return m_muxer->PositionInterface(riid, ppv);
    return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CMuxerOutputPin::CheckMediaType(const CMediaType* mt)
{
    if (!mt)
        return E_POINTER;
    return mt->majortype == MEDIATYPE_Stream &&
                   (mt->subtype == m_muxer->Information().subtype || mt->subtype == GUID_NULL)
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CMuxerOutputPin::GetMediaType(int position, CMediaType* mt)
{
    if (position < 0)
        return E_INVALIDARG;
    if (position > 0)
        return VFW_S_NO_MORE_ITEMS;
    mt->InitMediaType();
    mt->SetType(&MEDIATYPE_Stream);
    mt->SetSubtype(&m_muxer->Information().subtype);
    mt->SetFormatType(&FORMAT_None);
    mt->SetVariableSize();
    return S_OK;
}

HRESULT CMuxerOutputPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request)
{
    ALLOCATOR_PROPERTIES actual{};
    HRESULT hr = AskForBuffers(allocator, *request, 4, kOutputBuffer, 1, &actual);
    if (FAILED(hr))
        return hr;
    return actual.cbBuffer > 0 ? S_OK : E_FAIL;
}

} // namespace

CUnknown* CreateMuxer(MuxerKind kind, IUnknown* outer, HRESULT* phr)
{
    HRESULT hr = S_OK;
    auto* filter = new CMuxer(kind, outer, &hr);
    if (phr)
        *phr = hr;
    return filter;
}

CUnknown* CreateMpegMuxer(MpegMuxerFace face, IUnknown* outer, HRESULT* phr)
{
    return CreateMuxer(face == MpegMuxerFace::File ? MuxerKind::MpegFile : MuxerKind::MpegStream, outer, phr);
}

} // namespace platform::dshow::ffmpeg
