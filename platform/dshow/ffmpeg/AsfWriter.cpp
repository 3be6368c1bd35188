// The WM ASF Writer (WriterFilters.h): the streams of a Windows Media profile encoded by
// libavcodec (wmv1/wmv2, wmav1/wmav2) and written by libavformat's ASF muxer into a file of its
// own (FileOutput), in one or two passes.
#include "platform/dshow/ffmpeg/EncodingWriter.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/dshow/ffmpeg/WriterFilters.h"
#include "platform/win/Folders.h"
#include "platform/win/Registry.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace platform::dshow::ffmpeg {

using namespace platform::wmf;

namespace {

// Packs four characters with the first in the lowest byte, as biCompression holds them: "WMV1"
// gives 0x31564D57. The casts through uint8_t keep a negative char from spreading its sign into
// the higher bytes.
constexpr DWORD FourCC(const char (&t)[5])
{
    return DWORD(uint8_t(t[0])) | DWORD(uint8_t(t[1])) << 8 | DWORD(uint8_t(t[2])) << 16 | DWORD(uint8_t(t[3])) << 24;
}

// What the writer keeps of one profile stream.
struct StreamPlan {
    // Also marks the type as taken: ConfigureFilterUsingProfile skips later streams of the same
    // type once this is set.
    bool present = false;
    WORD number = 0;
    std::string name, connection;
    std::vector<BYTE> mediaType;    // the WM_MEDIA_TYPE with its format block, as the profile had it
    DWORD bitRate = 0;
    // audio
    WORD tag = 0;
    int rate = 0, channels = 0;
    // video
    DWORD fourcc = 0;
    int width = 0, height = 0;
    LONGLONG keySpacing = 0;        // 100 ns
    DWORD quality = 0;
    // rate control
    DWORD vbr = 0, passes = 0, average = 0, peak = 0, peakBufferMs = 0, vbrQuality = 0;
    DWORD aspectX = 0, aspectY = 0;
};

// Reads one profile stream into a local plan and hands it over only on success, so a failure
// leaves the caller's plan untouched. Values that the profile does not give stay 0, which
// OpenVideo takes as "not set". Only formats that the writer can encode pass.
HRESULT PlanOf(IWMStreamConfig* config, StreamPlan* plan)
{
    StreamPlan p;
    p.present = true;
    config->GetStreamNumber(&p.number);
    config->GetStreamName(&p.name);
    config->GetConnectionName(&p.connection);
    config->GetBitrate(&p.bitRate);
    ComPtr<IWMMediaProps> props;
    HRESULT hr = config->QueryInterface(IID_IWMMediaProps, reinterpret_cast<void**>(&props));
    if (FAILED(hr))
        return hr;
    DWORD size = 0;
    // The first call, with a null buffer, answers the size of the media type including its format
    // block; the second one fills a buffer of that size.
    if (FAILED(hr = props->GetMediaType(nullptr, &size)))
        return hr;
    p.mediaType.resize(size);
    auto* mt = reinterpret_cast<WM_MEDIA_TYPE*>(p.mediaType.data());
    if (FAILED(hr = props->GetMediaType(mt, &size)))
        return hr;
    if (mt->majortype == WMMEDIATYPE_Audio) {
        if (mt->formattype != WMFORMAT_WaveFormatEx || mt->cbFormat < sizeof(WAVEFORMATEX))
            return NS_E_AUDIO_CODEC_NOT_INSTALLED;
        const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
        p.tag = wfx->wFormatTag;
        p.rate = int(wfx->nSamplesPerSec);
        p.channels = wfx->nChannels;
        // Without a stream bit rate the format's own is used, converted from bytes to bits: 8000
        // bytes per second become 64000.
        if (p.bitRate == 0)
            p.bitRate = wfx->nAvgBytesPerSec * 8;
        if ((p.tag != 0x160 && p.tag != 0x161) || p.rate < 8000 || p.rate > 48000 || p.channels < 1 || p.channels > 2)
            return NS_E_AUDIO_CODEC_NOT_INSTALLED;
    } else if (mt->majortype == WMMEDIATYPE_Video) {
        if (mt->formattype != WMFORMAT_VideoInfo || mt->cbFormat < sizeof(VIDEOINFOHEADER))
            return NS_E_VIDEO_CODEC_NOT_INSTALLED;
        const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
        p.fourcc = vih->bmiHeader.biCompression;
        p.width = vih->bmiHeader.biWidth;
        // The sign of a bitmap height only tells the row order, so the magnitude is kept. A width
        // or height of 0 passes here and makes OpenVideo use the input's size.
        p.height = std::abs(vih->bmiHeader.biHeight);
        if (p.bitRate == 0)
            p.bitRate = vih->dwBitRate;
        if (p.fourcc != FourCC("WMV1") && p.fourcc != FourCC("WMV2"))
            return NS_E_VIDEO_CODEC_NOT_INSTALLED;
        ComPtr<IWMVideoMediaProps> video;
        // This interface is optional; without it the key frame spacing stays 0 and the encoder
        // keeps its default.
        if (SUCCEEDED(config->QueryInterface(IID_IWMVideoMediaProps, reinterpret_cast<void**>(&video)))) {
            video->GetMaxKeyFrameSpacing(&p.keySpacing);
            video->GetQuality(&p.quality);
        }
    } else {
        return E_INVALIDARG;
    }
    ComPtr<IWMPropertyVault> vault;
    if (SUCCEEDED(config->QueryInterface(IID_IWMPropertyVault, reinterpret_cast<void**>(&vault)))) {
        ReadVaultDword(vault, g_wszVBREnabled, &p.vbr);
        ReadVaultDword(vault, g_wszNumPasses, &p.passes);
        ReadVaultDword(vault, g_wszAverageBitrate, &p.average);
        ReadVaultDword(vault, g_wszVBRBitrateMax, &p.peak);
        ReadVaultDword(vault, g_wszVBRBufferWindowMax, &p.peakBufferMs);
        ReadVaultDword(vault, g_wszVBRQuality, &p.vbrQuality);
        ReadVaultDword(vault, g_wszAspectRatioX, &p.aspectX);
        ReadVaultDword(vault, g_wszAspectRatioY, &p.aspectY);
    }
    *plan = std::move(p);
    return S_OK;
}

// The first pass's statistics: a file of a per-user 0700 folder under Temp, made with O_EXCL
// under a unique name, removed by Remove or the destructor.
class PassStatistics {
public:
    ~PassStatistics() { Remove(); }
    // Replaces statistics saved earlier. After a failure nothing is kept and Saved answers false.
    HRESULT Save(const std::string& text)
    {
        Remove();
        const auto temp = platform::win::GetFolder(platform::win::Folder::Temp);
        if (!platform::win::CreateFolder(temp))
            return HresultFromErrno(ENOENT);
        const std::string folder = (temp / ("zorvan-wmpass-" + std::to_string(::getuid()))).string();
        // The folder is shared by later runs, so an existing one is fine; the checks below decide
        // whether it may be used.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return HresultFromErrno(errno);
        struct stat st {};
        // lstat does not follow a symbolic link, so a link placed under this name fails the
        // directory test instead of leading elsewhere.
        if (::lstat(folder.c_str(), &st) != 0)
            return HresultFromErrno(errno);
        // Someone else's folder, or one others may write in, is never used.
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077))
            return E_ACCESSDENIED;
        // mkostemp replaces the six X characters in place with the name it chose, hence the
        // writable string.
        std::string path = folder + "/pass-XXXXXX";
        const int fd = ::mkostemp(path.data(), O_CLOEXEC); // O_EXCL, mode 0600
        if (fd < 0)
            return HresultFromErrno(errno);
        // Recorded before the first write, so that the failure path below can unlink the
        // half-written file through Remove.
        m_path = path;
        size_t done = 0;
        // write may take fewer bytes than asked, so the loop goes on from the count done; an
        // interrupted call is simply repeated.
        while (done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // Saved first, because close and unlink may change errno.
                const int error = errno;
                ::close(fd);
                Remove();
                return HresultFromErrno(error);
            }
            done += size_t(n);
        }
        ::close(fd);
        return S_OK;
    }
    // Replaces the text with the saved statistics. It fails with E_UNEXPECTED when no Save has
    // succeeded or the file has been removed since.
    HRESULT Load(std::string* text) const
    {
        if (m_path.empty())
            return E_UNEXPECTED;
        const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            return HresultFromErrno(errno);
        text->clear();
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            text->append(buffer, size_t(n));
        }
        ::close(fd);
        return S_OK;
    }
    void Remove()
    {
        if (!m_path.empty())
            ::unlink(m_path.c_str());
        m_path.clear();
    }
    bool Saved() const { return !m_path.empty(); }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// WMA takes whole frames only: the last one is filled up with silence.
constexpr int kWmaFrameSize = 2048;

// ConfigureFilterUsingProfile turns a profile into stream plans and input pins, Open turns the
// plans of the connected pins into encoders, and EndOfStreamOn finishes the run. Two-pass encoding
// is two runs of the same filter object: the statistics of the first stay in m_stats until the
// second has completed its file.
class CAsfWriter final : public CEncodingWriter, public IConfigAsfWriter2 {
public:
    CAsfWriter(IUnknown* outer, HRESULT* phr)
        : CEncodingWriter("WM ASF Writer", outer, CLSID_WMAsfWriter, phr, kWmaFrameSize, true)
    {
    }
    // Called here because a virtual call from the base destructor would no longer reach this
    // class's Close. The destructor of m_stats then removes any statistics file left over.
    ~CAsfWriter() override { Close(); }

    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IConfigAsfWriter || riid == IID_IConfigAsfWriter2)
            return GetInterface(static_cast<IConfigAsfWriter2*>(this), ppv);
        return CEncodingWriter::NonDelegatingQueryInterface(riid, ppv);
    }

    int GetPinCount() override { return (m_videoPin ? 1 : 0) + (m_audioPin ? 1 : 0); }
    CBasePin* GetPin(int n) override
    {
        // Audio first, as the profile numbers its streams.
        CBasePin* pins[2] = {m_audioPin, m_videoPin};
        // Counts only the pins that exist, so with a video stream alone the video pin is number 0.
        int i = 0;
        for (CBasePin* pin : pins)
            if (pin && i++ == n)
                return pin;
        return nullptr;
    }

    // ---- IConfigAsfWriter ----
    HRESULT ConfigureFilterUsingProfile(IWMProfile* profile) override
    {
        if (!profile)
            return E_POINTER;
        CAutoLock lock(&m_lock);
        if (!IsStopped())
            return VFW_E_NOT_STOPPED;
        // The pins are deleted further down, so none of them may still be connected.
        if ((m_videoPin && m_videoPin->IsConnected()) || (m_audioPin && m_audioPin->IsConnected()))
            return VFW_E_ALREADY_CONNECTED;
        DWORD count = 0;
        HRESULT hr = profile->GetStreamCount(&count);
        if (FAILED(hr))
            return hr;
        // The first audio and the first video stream of the profile are used.
        StreamPlan audio, video;
        for (DWORD i = 0; i < count; ++i) {
            ComPtr<IWMStreamConfig> config;
            if (FAILED(hr = profile->GetStream(i, &config)))
                return hr;
            GUID type{};
            config->GetStreamType(&type);
            StreamPlan* plan = type == WMMEDIATYPE_Audio ? &audio : type == WMMEDIATYPE_Video ? &video : nullptr;
            if (!plan || plan->present)
                continue; // scripts, and the further streams of a bit-rate exclusion
            if (FAILED(hr = PlanOf(config, plan)))
                return hr;
        }
        // Checked before the old pins go, so a profile that cannot be encoded leaves the previous
        // configuration in place.
        if (FAILED(hr = CheckEncoders(audio, video)))
            return hr;
        delete m_audioPin;
        delete m_videoPin;
        m_audioPin = m_videoPin = nullptr;
        HRESULT made = S_OK;
        if (audio.present)
            m_audioPin = new CEncodingWriterPin(this, &m_lock, &made, "asf writer input", "Audio Input 01", false, true);
        if (video.present)
            m_videoPin = new CEncodingWriterPin(this, &m_lock, &made, "asf writer input", "Video Input 01", true, true);
        // Tells pin enumerators handed out earlier that their list is out of date.
        IncrementPinVersion();
        m_audioPlan = std::move(audio);
        m_videoPlan = std::move(video);
        m_configured = true;
        return made;
    }
    HRESULT GetCurrentProfile(IWMProfile** profile) override
    {
        if (!profile)
            return E_POINTER;
        *profile = nullptr;
        return E_NOTIMPL;
    }

    // ---- IConfigAsfWriter2 ----
    HRESULT SetParam(DWORD param, DWORD value, DWORD) override
    {
        // The pass settings can change only while stopped; Open copies them into m_runPass, which
        // then holds for the whole run. DONTCOMPRESS accepts 0 alone, because the streams are
        // always encoded here.
        CAutoLock lock(&m_lock);
        switch (param) {
        case AM_CONFIGASFWRITER_PARAM_AUTOINDEX: m_autoIndex = value != 0; return S_OK;
        case AM_CONFIGASFWRITER_PARAM_MULTIPASS:
            if (!IsStopped())
                return VFW_E_NOT_STOPPED;
            m_multiPass = value != 0;
            return S_OK;
        case AM_CONFIGASFWRITER_PARAM_DONTCOMPRESS: return value ? E_NOTIMPL : S_OK;
        case ASFWRITER_PARAM_PASS:
            if (!IsStopped())
                return VFW_E_NOT_STOPPED;
            if (value != 1 && value != 2)
                return E_INVALIDARG;
            m_pass = int(value);
            return S_OK;
        default: return E_INVALIDARG;
        }
    }
    HRESULT GetParam(DWORD param, DWORD* value, DWORD* reserved) override
    {
        if (!value)
            return E_POINTER;
        CAutoLock lock(&m_lock);
        if (reserved)
            *reserved = 0;
        switch (param) {
        case AM_CONFIGASFWRITER_PARAM_AUTOINDEX: *value = m_autoIndex; return S_OK;
        case AM_CONFIGASFWRITER_PARAM_MULTIPASS: *value = m_multiPass; return S_OK;
        case AM_CONFIGASFWRITER_PARAM_DONTCOMPRESS: *value = 0; return S_OK;
        case ASFWRITER_PARAM_PASS: *value = DWORD(m_pass); return S_OK;
        default: return E_INVALIDARG;
        }
    }
    HRESULT SetText(DWORD index, const char* text) override
    {
        // The index selects one of five texts, in the order of the metadata keys listed in Open. A
        // null text clears its slot, and empty slots are not written to the file.
        if (index >= std::size(m_texts))
            return E_INVALIDARG;
        CAutoLock lock(&m_lock);
        m_texts[index] = text ? text : "";
        return S_OK;
    }

    // Ends one input, and with the last connected one the run. If sound ends first, its encoder is
    // flushed and S_OK returned; the end of the pictures then flushes theirs and completes the
    // file.
    HRESULT EndOfStreamOn(CEncodingWriterPin* pin) override
    {
        std::lock_guard guard(m_runLock);
        // A failed run stays failed: later calls get the same error and no trailer is written.
        if (FAILED(m_failed))
            return m_failed;
        EncodedStream& s = pin->IsVideo() ? m_video : m_audio;
        // A repeated end of stream on the same pin changes nothing, so an encoder is not flushed
        // twice.
        if (pin->IsVideo() ? m_videoDone : m_audioDone)
            return S_OK;
        (pin->IsVideo() ? m_videoDone : m_audioDone) = true;
        // The first pass has no audio encoder, so its audio input has nothing to flush.
        if (s.ctx && !s.eos) {
            const HRESULT hr = FlushStream(s, pin->IsVideo());
            if (FAILED(hr))
                return Fail(hr, "the encoder could not be flushed");
        }
        // Only connected pins are waited for; an input the profile offers but nobody connected
        // must not hold up the end.
        if ((m_videoPin && m_videoPin->IsConnected() && !m_videoDone) ||
            (m_audioPin && m_audioPin->IsConnected() && !m_audioDone))
            return S_OK;
        HRESULT hr = S_OK;
        // Saving has to follow the flush, which can still bring out packets and with them
        // statistics lines through PacketMade.
        if (m_runPass == 1) {
            hr = m_stats.Save(m_passLog);
            if (FAILED(hr))
                return Fail(hr, "the first pass's statistics could not be kept");
        } else {
            hr = WriteTrailer();
            if (FAILED(hr))
                return Fail(hr, "the file could not be completed");
            // Removed only after the trailer is written, so a second pass that fails can be run
            // again from the same statistics.
            if (m_runPass == 2)
                m_stats.Remove();
        }
        Completed();
        return S_OK;
    }

private:
    static HRESULT CheckEncoders(const StreamPlan& audio, const StreamPlan& video)
    {
        if (audio.present && !avcodec_find_encoder(audio.tag == 0x160 ? AV_CODEC_ID_WMAV1 : AV_CODEC_ID_WMAV2))
            return NS_E_AUDIO_CODEC_NOT_INSTALLED;
        if (video.present && !avcodec_find_encoder(video.fourcc == FourCC("WMV1") ? AV_CODEC_ID_WMV1 : AV_CODEC_ID_WMV2))
            return NS_E_VIDEO_CODEC_NOT_INSTALLED;
        return S_OK;
    }

    // Prepares a run: picks the pass, reads the statistics for a second pass, then opens the
    // muxer, the encoders and last the file header. The first pass opens no muxer and only the
    // video encoder, since statistics are all it produces.
    HRESULT Open() override
    {
        BeginRun();
        m_videoDone = m_audioDone = false;
        m_passLog.clear();
        if (!m_configured)
            return VFW_E_NOT_CONNECTED;
        if (m_fileName.empty())
            return E_FAIL;
        const bool video = m_videoPin && m_videoPin->IsConnected();
        const bool audio = m_audioPin && m_audioPin->IsConnected();
        if (!video && !audio)
            return VFW_E_NOT_CONNECTED;
        // The pass number counts only while multipass is on; otherwise the run is 0, a single
        // pass.
        m_runPass = m_multiPass ? m_pass : 0;
        if (m_runPass == 2) {
            // A second pass depends on a first one completed on this same filter object.
            if (!m_stats.Saved())
                return E_UNEXPECTED;
            HRESULT hr = m_stats.Load(&m_statsIn);
            if (FAILED(hr))
                return hr;
        }
        HRESULT hr = S_OK;
        if (m_runPass != 1) {
            if (FAILED(hr = OpenMuxer("asf")))
                return hr;
            // Parallel to m_texts: the entry at an index names the text that SetText stored there.
            static const char* const keys[] = {"title", "author", "copyright", "comment", "rating"};
            for (size_t i = 0; i < std::size(m_texts); ++i)
                if (!m_texts[i].empty())
                    av_dict_set(&m_mux->metadata, keys[i], m_texts[i].c_str(), 0);
        }
        // The profile numbers audio before video; the file keeps that order.
        if (audio && m_runPass != 1 && FAILED(hr = OpenAudio()))
            return hr;
        if (video && FAILED(hr = OpenVideo()))
            return hr;
        // The header describes the streams, so it can be written only after both encoders are
        // open. The first pass has no muxer and skips it.
        if (m_mux && avformat_write_header(m_mux, nullptr) < 0)
            return WriteError();
        return S_OK;
    }

    HRESULT OpenVideo()
    {
        EncodedStream& s = m_video;
        const StreamPlan& p = m_videoPlan;
        if (!InputOfType(m_videoPin->CurrentMediaType(), &s.in))
            return VFW_E_TYPE_NOT_ACCEPTED;
        const AVCodec* codec = avcodec_find_encoder(p.fourcc == FourCC("WMV1") ? AV_CODEC_ID_WMV1 : AV_CODEC_ID_WMV2);
        if (!codec)
            return NS_E_VIDEO_CODEC_NOT_INSTALLED;
        s.ctx.reset(avcodec_alloc_context3(codec));
        if (!s.ctx)
            return E_OUTOFMEMORY;
        AVCodecContext* c = s.ctx.get();
        // The encoders work on macroblock rows: even sizes, at least 16.
        c->width = std::max(16, (p.width > 0 ? p.width : s.in.width) & ~1);
        // Clearing the lowest bit rounds an odd size down: 241 becomes 240, while 15 becomes 14
        // and is then raised to 16.
        c->height = std::max(16, (p.height > 0 ? p.height : s.in.height) & ~1);
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        // The upstream's frame time, not the profile's whole frames per second: 29.97 stays 29.97.
        const REFERENCE_TIME frame = s.in.frameTime > 0 ? s.in.frameTime : UNITS / 25;
        // Turns the frame time into a fraction: 400,000 units of 100 ns give 10,000,000 / 400,000
        // = 25/1. Without a frame time 25 pictures per second are assumed.
        AVRational rate = av_d2q(double(UNITS) / double(frame), 65535);
        if (rate.num <= 0 || rate.den <= 0)
            rate = AVRational{25, 1};
        c->framerate = rate;
        // The inverse of the frame rate, so one tick is one picture; the key frame spacing below
        // is converted into this unit.
        c->time_base = av_inv_q(rate);
        c->thread_count = 0;
        if (p.aspectX > 0 && p.aspectY > 0)
            av_reduce(&c->sample_aspect_ratio.num, &c->sample_aspect_ratio.den, p.aspectX, p.aspectY, 65535);
        else
            c->sample_aspect_ratio = AVRational{1, 1};
        // Converts a spacing in time to a count of pictures: 80,000,000 (8 s) at 25 per second
        // gives 200. At least 1 is kept for spacings shorter than a picture.
        if (p.keySpacing > 0)
            c->gop_size = std::max(1, int(av_rescale_q(p.keySpacing, AVRational{1, int(UNITS)}, c->time_base)));
        // An average rate from the property vault takes precedence over the stream's plain bit
        // rate.
        const int64_t average = p.average ? p.average : p.bitRate;
        // Variable bit rate with at most one pass has no statistics to aim at a size with, so it
        // runs on quality; the other modes need a bit rate.
        if (p.vbr && p.passes <= 1) {
            // Quality-based: a fixed quantiser from the quality (100 best).
            const DWORD quality = std::min<DWORD>(p.vbrQuality ? p.vbrQuality : p.quality, 100);
            c->flags |= AV_CODEC_FLAG_QSCALE;
            // Quality 100 gives quantiser 2, quality 50 gives 16.5 and quality 0 gives 31.
            // libavcodec expects the value scaled by FF_QP2LAMBDA.
            c->global_quality = static_cast<int>(std::lround(FF_QP2LAMBDA * (31.0 - 29.0 * quality / 100.0)));
        } else {
            c->bit_rate = average > 0 ? average : 300000;
            if (p.vbr && p.peak > 0) {
                // Peak-constrained: the peak rate over its buffer.
                c->rc_max_rate = std::max<int64_t>(p.peak, c->bit_rate);
                // The window is in milliseconds and the buffer in bits: a peak of 1,000,000 over
                // 3000 ms gives 3,000,000. The result is capped because rc_buffer_size is an int.
                const int64_t ms = p.peakBufferMs ? p.peakBufferMs : 3000;
                c->rc_buffer_size = int(std::min<int64_t>(INT32_MAX, c->rc_max_rate * ms / 1000));
            } else if (!p.vbr) {
                // Constant bit rate: no more than the rate over the buffer window.
                c->rc_max_rate = c->bit_rate;
                // The window is three seconds here: 500,000 bit/s gives a buffer of 1,500,000
                // bits.
                c->rc_buffer_size = int(std::min<int64_t>(INT32_MAX, c->bit_rate * 3));
            }
        }
        if (m_runPass == 1)
            c->flags |= AV_CODEC_FLAG_PASS1;
        else if (m_runPass == 2) {
            c->flags |= AV_CODEC_FLAG_PASS2;
            c->stats_in = m_statsIn.data(); // kept alive by m_statsIn for the run
        }
        // Set before the encoder opens, because libavcodec then puts the stream headers into
        // extradata for muxers that want them there. A first pass has no muxer to ask.
        if (m_mux && (m_mux->oformat->flags & AVFMT_GLOBALHEADER))
            c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        const int err = avcodec_open2(c, codec, nullptr);
        if (err < 0) {
            LogMessage("WM ASF Writer: the video encoder did not open: %s\n", AvErrorText(err).c_str());
            return VFW_E_TYPE_NOT_ACCEPTED;
        }
        return FinishVideoOpen();
    }

    // Sets up the encoder with the rate, channels and bit rate of the profile, while s.pcm keeps
    // the format that the pin delivers.
    HRESULT OpenAudio()
    {
        EncodedStream& s = m_audio;
        const StreamPlan& p = m_audioPlan;
        if (!PcmOfType(m_audioPin->CurrentMediaType(), &s.pcm))
            return VFW_E_TYPE_NOT_ACCEPTED;
        const AVCodec* codec = avcodec_find_encoder(p.tag == 0x160 ? AV_CODEC_ID_WMAV1 : AV_CODEC_ID_WMAV2);
        if (!codec)
            return NS_E_AUDIO_CODEC_NOT_INSTALLED;
        s.ctx.reset(avcodec_alloc_context3(codec));
        if (!s.ctx)
            return E_OUTOFMEMORY;
        AVCodecContext* c = s.ctx.get();
        c->sample_rate = p.rate;
        av_channel_layout_default(&c->ch_layout, p.channels);
        c->sample_fmt = AV_SAMPLE_FMT_FLTP;
        c->bit_rate = p.bitRate;
        // One tick is one sample, so timestamps can count samples.
        c->time_base = AVRational{1, c->sample_rate};
        const int err = avcodec_open2(c, codec, nullptr);
        if (err < 0) {
            LogMessage("WM ASF Writer: the audio encoder did not open at %d bit/s: %s\n", int(p.bitRate),
                       AvErrorText(err).c_str());
            return NS_E_AUDIO_CODEC_NOT_INSTALLED;
        }
        return FinishAudioOpen();
    }

    // The first pass encodes no audio: its samples are taken and dropped.
    HRESULT NoEncoder() const override { return S_OK; }

    // The rate control's line for this picture (the context rewrites it every time).
    void PacketMade(EncodedStream& s) override
    {
        // The lines gather in the order the packets are made; EndOfStreamOn saves them once the
        // encoder is flushed.
        if (m_runPass == 1 && s.ctx->stats_out)
            m_passLog += s.ctx->stats_out;
    }

    void Close() override
    {
        // The video encoder's stats_in points into m_statsIn, so the string may be cleared only
        // after the base has closed.
        CEncodingWriter::Close();
        m_statsIn.clear();
    }

    // Stays false until a profile is accepted; Open refuses to run before that.
    bool m_configured = false;
    StreamPlan m_audioPlan, m_videoPlan;
    std::string m_texts[5];
    bool m_autoIndex = true;
    bool m_multiPass = false;
    int m_pass = 1;

    // The run's own part (the run lock guards it).
    int m_runPass = 0;              // 0 one pass, else 1 or 2
    bool m_videoDone = false, m_audioDone = false;
    std::string m_passLog;          // the first pass's statistics as they come
    std::string m_statsIn;          // the second pass's, read back
    // Unlike the strings above it outlives a run, which is how the second pass finds the first
    // one's result.
    PassStatistics m_stats;
};

} // namespace

// Returns the filter even when its construction reported an error, so the caller has to look at
// phr and still owns the object.
CUnknown* CreateAsfWriter(IUnknown* outer, HRESULT* phr)
{
    HRESULT hr = S_OK;
    auto* filter = new CAsfWriter(outer, &hr);
    if (phr)
        *phr = hr;
    return filter;
}

// Writes the version value under the machine-wide key, or deletes that key when installed is
// false.
void WriteWindowsMediaEncoderKey(bool installed)
{
    using platform::win::Hive;
    using platform::win::Registry;
    if (installed)
        Registry::SetValue(Hive::LocalMachine, kWindowsMediaEncoderKey, "Version",
                           platform::win::RegValue::String("9.0.0.3250"));
    else
        Registry::DeleteKey(Hive::LocalMachine, kWindowsMediaEncoderKey);
}

} // namespace platform::dshow::ffmpeg
