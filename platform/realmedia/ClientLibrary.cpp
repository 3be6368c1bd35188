// The stand-in RealMedia client engine library (pnen3260.so): plays file:// presentations (rm,
// rmvb, ra) with libavformat and libavcodec on a virtual clock, and hands the host's callback
// objects what a playing presentation gives them: advise-sink events and statistics, stream
// headers, decoded sound through the audio device, pictures (BGR24, rows bottom to top) through
// the site's video surface, scheduler callbacks and error reports.
//
// A seek to where the player stands re-decodes nothing; a seek into what was decoded lately is
// served from the pictures and sound kept; any other seek decodes forward from the key frame
// before the target and drops what lies before it, sample-exactly for sound. Sound goes out in
// blocks on a 10 ms grid, so every block boundary is a whole millisecond.
#include "platform/realmedia/ClientInterfaces.h"
#include "platform/realmedia/ClientObjects.h"
#include "platform/realmedia/Counted.h"
#include "platform/win/MediaFileOpen.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#define RM_EXPORT extern "C" __attribute__((visibility("default")))

namespace platform::realmedia {
namespace {

#ifdef RM_SCRIPTED_CLIENT
// The scripted variant of the library (for the host's tests) leaves out what RM_CLIENT_SCRIPT
// names: "silent-open" (no presentation-opened event), "silent-begin" (no statistics, so the
// host never learns that playing began), "slow-seek" (a seek takes 2 s).
bool Scripted(const char* word)
{
    const char* script = std::getenv("RM_CLIENT_SCRIPT");
    return script && std::strstr(script, word);
}
#else
constexpr bool Scripted(const char*) { return false; }
#endif

using com::E_FAIL;
using com::E_INVALIDARG;
using com::E_NOINTERFACE;
using com::E_OUTOFMEMORY;
using com::S_OK;

// Decoded pieces kept behind the delivery point for seeks back: this much presentation time,
// and never more than this many bytes.
constexpr int64_t kKeepMs = 3000;
constexpr size_t kKeepBytes = 96u << 20;

// The path of a file:// URL (percent escapes decoded), or the text itself when it is a path.
bool PathFromUrl(const std::string& url, std::string& path)
{
    std::string rest = url;
    if (rest.rfind("file://", 0) != 0) {
        // A plain path stands as it is; other schemes are not played here.
        path = rest;
        return !path.empty() && path[0] == '/' && rest.find("://") == std::string::npos;
    }
    rest = rest.substr(7);
    if (rest.rfind("localhost/", 0) == 0)
        rest = rest.substr(9);
    path.clear();
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
            path.push_back(static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            path.push_back(rest[i]);
        }
    }
    return !path.empty() && path[0] == '/';
}

std::string TagText(uint32_t tag)
{
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text.push_back(c ? c : ' ');
    }
    return text;
}

class StreamHeader final : public Counted<IRMAStream> {
public:
    explicit StreamHeader(IRMAValues* header) : m_header(header) {}
    HRESULT GetHeader(IRMAValues** header) override
    {
        if (!header)
            return E_INVALIDARG;
        m_header->AddRef();
        *header = m_header;
        return S_OK;
    }

private:
    ~StreamHeader() override { m_header->Release(); }
    IRMAValues* m_header;
};

class StreamSource final : public Counted<IRMAStreamSource> {
public:
    uint16_t GetStreamCount() override { return static_cast<uint16_t>(m_streams.size()); }
    HRESULT GetStream(uint16_t index, IRMAStream** stream) override
    {
        if (!stream || index >= m_streams.size())
            return E_INVALIDARG;
        m_streams[index]->AddRef();
        *stream = m_streams[index];
        return S_OK;
    }
    void Add(IRMAValues* header) { m_streams.push_back(new StreamHeader(header)); }

private:
    ~StreamSource() override
    {
        for (IRMAStream* s : m_streams)
            s->Release();
    }
    std::vector<IRMAStream*> m_streams;
};

class ClientEngine;

// One decoded piece: a picture (bytes of the bitmap) or a block of sound.
struct Piece {
    bool video = false;
    int64_t time = 0;           // ms: the picture's time, the block's start
    int64_t startSample = 0;    // sound: first sample of the block
    int64_t samples = 0;        // sound: samples in the block
    Buffer* data = nullptr;     // counted
};

class Player final : public Counted<IRMAPlayer, IRMAScheduler, IRMASiteManager, IRMACommonClassFactory,
                                    IRMAErrorMessages, IRMAErrorSinkControl, IRMAAudioDeviceResponse> {
public:
    explicit Player(ClientEngine* engine) : m_engine(engine) { m_registry = new StatisticsRegistry; }

    // IRMAPlayer
    // A presentation that played to its end stays open and can be sought: it is done only
    // when nothing is open.
    bool IsDone() override { return !m_opened; }
    uint32_t GetCurrentPlayTime() override { return static_cast<uint32_t>(std::max<int64_t>(0, m_now)); }
    HRESULT OpenURL(const char* url) override;
    HRESULT Begin() override;
    HRESULT Stop() override;
    HRESULT Pause() override;
    HRESULT Seek(uint32_t time) override;
    uint16_t GetSourceCount() override { return m_source ? 1 : 0; }
    HRESULT GetSource(uint16_t index, IRMAStreamSource** source) override
    {
        if (!source || index != 0 || !m_source)
            return E_INVALIDARG;
        m_source->AddRef();
        *source = m_source;
        return S_OK;
    }
    HRESULT SetClientContext(IUnknown* context) override
    {
        if (m_context)
            m_context->Release();
        m_context = context;
        if (m_context)
            m_context->AddRef();
        return S_OK;
    }
    HRESULT AddAdviseSink(IRMAClientAdviseSink* sink) override
    {
        return Hold(m_sinks, sink);
    }
    HRESULT RemoveAdviseSink(IRMAClientAdviseSink* sink) override
    {
        return Drop(m_sinks, sink);
    }

    // IRMAScheduler: callbacks fall due by the presentation's time.
    uint32_t RelativeEnter(IRMACallback* callback, uint32_t ms) override
    {
        if (!callback)
            return 0;
        callback->AddRef();
        const uint32_t handle = ++m_lastHandle ? m_lastHandle : ++m_lastHandle;
        m_scheduled.push_back({handle, m_now + ms, callback});
        return handle;
    }
    HRESULT Remove(uint32_t handle) override
    {
        for (auto it = m_scheduled.begin(); it != m_scheduled.end(); ++it)
            if (it->handle == handle) {
                it->callback->Release();
                m_scheduled.erase(it);
                return S_OK;
            }
        return E_INVALIDARG;
    }

    // IRMASiteManager
    HRESULT AddSite(IRMASite* site) override
    {
        return Hold(m_sites, site);
    }
    HRESULT RemoveSite(IRMASite* site) override
    {
        return Drop(m_sites, site);
    }

    // IRMACommonClassFactory
    HRESULT CreateInstance(REFIID clsid, void** object) override
    {
        if (!object)
            return E_INVALIDARG;
        *object = nullptr;
        if (clsid == IRMAValues::kIID) {
            *object = static_cast<IRMAValues*>(new Values);
            return S_OK;
        }
        if (clsid == IRMABuffer::kIID) {
            *object = static_cast<IRMABuffer*>(new Buffer);
            return S_OK;
        }
        return E_NOINTERFACE;
    }

    // IRMAErrorMessages
    IRMABuffer* GetErrorText(uint32_t code) override
    {
        switch (code) {
        case static_cast<uint32_t>(RMA_E_INVALID_FILE):
            return new Buffer(std::string("The file cannot be opened."));
        case static_cast<uint32_t>(RMA_E_BAD_FORMAT):
            return new Buffer(std::string("The file's format is damaged or not supported."));
        default:
            return nullptr;
        }
    }

    // IRMAErrorSinkControl
    HRESULT AddErrorSink(IRMAErrorSink* sink, uint8_t low, uint8_t high) override
    {
        if (!sink)
            return E_INVALIDARG;
        sink->AddRef();
        m_errorSinks.push_back({sink, low, high});
        return S_OK;
    }
    HRESULT RemoveErrorSink(IRMAErrorSink* sink) override
    {
        for (auto it = m_errorSinks.begin(); it != m_errorSinks.end(); ++it)
            if (it->sink == sink) {
                sink->Release();
                m_errorSinks.erase(it);
                return S_OK;
            }
        return E_INVALIDARG;
    }

    // IRMAAudioDeviceResponse
    HRESULT OnTimeSync(uint32_t) override { return S_OK; }

    // One step of work; false when there was none.
    bool Step();
    bool HasWork() const { return (m_playing && !m_done) || (!m_scheduled.empty() && m_done); }
    void Close();

protected:
    HRESULT QueryMore(REFIID iid, void** ppv) override
    {
        if (iid == IRMARegistry::kIID)
            return m_registry->QueryInterface(iid, ppv);
        return E_NOINTERFACE;
    }

private:
    struct Scheduled {
        uint32_t handle;
        int64_t due;
        IRMACallback* callback;
    };
    struct ErrorSink {
        IRMAErrorSink* sink;
        uint8_t low, high;
    };

    ~Player() override;
    void ReportError(HRESULT code);
    bool OpenMedia(const std::string& path);
    void CloseMedia();
    void FillStatistics();
    void SetUpSites();
    // Decodes until a piece lies at the delivery point; false at the end of the file.
    bool DecodeMore();
    void DecodeVideo(AVFrame* frame);
    void DecodeAudio(AVFrame* frame);
    void EmitAudio(const uint8_t* data, int64_t samples, int64_t firstSample, bool flush);
    void Deliver(Piece& piece);
    // Whether the piece lies wholly before `ms` (a picture: starts nearer the previous frame).
    bool Before(const Piece& piece, int64_t ms) const;
    void RunDue(int64_t time);
    void DropBehind();
    void ClearPieces();
    void FullSeek(int64_t ms);
    template <class F> void ForSinks(F f)
    {
        const std::vector<IRMAClientAdviseSink*> sinks = m_sinks;
        for (IRMAClientAdviseSink* s : sinks)
            f(s);
    }

    ClientEngine* m_engine;
    StatisticsRegistry* m_registry;
    IUnknown* m_context = nullptr;
    StreamSource* m_source = nullptr;
    std::vector<IRMAClientAdviseSink*> m_sinks;
    std::vector<ErrorSink> m_errorSinks;
    std::vector<IRMASite*> m_sites;
    std::vector<Scheduled> m_scheduled;
    uint32_t m_lastHandle = 0;
    IRMASiteSupplier* m_supplier = nullptr;
    IRMAVideoSurface* m_surface = nullptr;
    IRMAAudioDevice* m_device = nullptr;
    bool m_deviceOpen = false;

    // The presentation.
    AVFormatContext* m_format = nullptr;
    AVCodecContext* m_video = nullptr;
    AVCodecContext* m_audio = nullptr;
    int m_videoIndex = -1;
    int m_audioIndex = -1;
    SwsContext* m_sws = nullptr;
    SwrContext* m_swr = nullptr;
    AVPacket* m_packet = nullptr;
    AVFrame* m_frame = nullptr;
    RMABitmapInfoHeader m_header;
    int m_rowBytes = 0;
    int64_t m_frameMs = 40;
    int m_rate = 0;
    int m_channels = 0;
    int m_blockSamples = 0;
    int64_t m_lengthMs = 0;
    bool m_opened = false;
    bool m_playing = false;
    bool m_done = false;
    bool m_eof = false;
    bool m_statistics = false;
    int64_t m_now = 0;              // presentation time of the last piece delivered
    int64_t m_seekTarget = 0;       // ms: pieces before it are not delivered
    int64_t m_seekBase = 0;         // ms: audio times count from here
    int64_t m_keptFrom = 0;         // ms: pieces are kept from here (to the decoded end)
    int64_t m_decodedEnd = 0;       // ms: where decoding stands
    std::deque<Piece> m_pieces;
    size_t m_cursor = 0;            // the next piece to deliver
    size_t m_keptBytes = 0;
    // Sound being cut into blocks.
    std::vector<uint8_t> m_pending;
    int64_t m_pendingStart = -1;    // first sample of m_pending
    int64_t m_audioSkipTo = 0;      // samples before this one are dropped after a seek
    int64_t m_videoSkipTo = 0;      // ms: pictures before this are dropped after a seek
    // Sound whose packets carry no times of their own (lpcJ's are all 0): its position is
    // known only by counting from the start, so a seek past what was decoded reads it from there.
    bool m_audioUntimed = false;
    int64_t m_lastAudioPts = AV_NOPTS_VALUE;
    int64_t m_videoKeyFrom = -1;    // ms: video packets before the key frame at or after this are skipped
};

class ClientEngine final : public Counted<IRMAClientEngine, IRMAAudioDeviceManager> {
public:
    HRESULT CreatePlayer(IRMAPlayer** player) override
    {
        if (!player)
            return E_INVALIDARG;
        auto* p = new Player(this);
        m_players.push_back(p);
        p->AddRef();
        *player = p;
        return S_OK;
    }
    HRESULT ClosePlayer(IRMAPlayer* player) override
    {
        auto it = std::find(m_players.begin(), m_players.end(), player);
        if (it == m_players.end())
            return E_INVALIDARG;
        Player* p = *it;
        m_players.erase(it);
        p->Close();
        p->Release();
        return S_OK;
    }
    HRESULT HandlePendingEvents(bool* more) override
    {
        bool worked = false;
        for (Player* p : m_players)
            worked = p->Step() || worked;
        bool left = false;
        for (Player* p : m_players)
            left = left || p->HasWork();
        if (more)
            *more = left;
        return worked ? S_OK : com::S_FALSE;
    }
    HRESULT Replace(IRMAAudioDevice* device) override
    {
        if (!device)
            return E_INVALIDARG;
        device->AddRef();
        if (m_device)
            m_device->Release();
        m_device = device;
        return S_OK;
    }
    HRESULT Remove(IRMAAudioDevice* device) override
    {
        if (!device || device != m_device)
            return E_INVALIDARG;
        m_device->Release();
        m_device = nullptr;
        return S_OK;
    }
    IRMAAudioDevice* Device() const { return m_device; }

    void CloseAll()
    {
        while (!m_players.empty())
            ClosePlayer(m_players.front());
        if (m_device)
            m_device->Release();
        m_device = nullptr;
    }

private:
    ~ClientEngine() override { CloseAll(); }
    std::vector<Player*> m_players;
    IRMAAudioDevice* m_device = nullptr;
};

Player::~Player()
{
    Close();
    m_registry->Release();
}

void Player::Close()
{
    CloseMedia();
    for (Scheduled& s : m_scheduled)
        s.callback->Release();
    m_scheduled.clear();
    for (ErrorSink& e : m_errorSinks)
        e.sink->Release();
    m_errorSinks.clear();
    for (IRMAClientAdviseSink* s : m_sinks)
        s->Release();
    m_sinks.clear();
    for (IRMASite* s : m_sites)
        s->Release();
    m_sites.clear();
    if (m_context)
        m_context->Release();
    m_context = nullptr;
}

void Player::ReportError(HRESULT code)
{
    const std::vector<ErrorSink> sinks = m_errorSinks;
    for (const ErrorSink& e : sinks)
        if (e.low <= 1 && 1 <= e.high)
            e.sink->ErrorOccurred(1, static_cast<uint32_t>(code), 0, "", "");
}

void Player::CloseMedia()
{
    if (m_deviceOpen && m_device) {
        m_device->Close(true);
    }
    m_deviceOpen = false;
    if (m_device)
        m_device->Release();
    m_device = nullptr;
    if (m_surface) {
        m_surface->EndOptimizedBlt();
        m_surface->Release();
    }
    m_surface = nullptr;
    if (m_supplier) {
        m_supplier->SitesNotNeeded(1);
        m_supplier->Release();
    }
    m_supplier = nullptr;
    ClearPieces();
    if (m_source)
        m_source->Release();
    m_source = nullptr;
    sws_freeContext(m_sws);
    m_sws = nullptr;
    swr_free(&m_swr);
    avcodec_free_context(&m_video);
    avcodec_free_context(&m_audio);
    av_packet_free(&m_packet);
    av_frame_free(&m_frame);
    avformat_close_input(&m_format);
    m_videoIndex = m_audioIndex = -1;
    m_opened = m_playing = m_eof = false;
    m_registry->Clear();
}

void Player::ClearPieces()
{
    for (Piece& p : m_pieces)
        p.data->Release();
    m_pieces.clear();
    m_cursor = 0;
    m_keptBytes = 0;
    m_pending.clear();
    m_pendingStart = -1;
}

AVCodecContext* OpenDecoder(AVStream* stream)
{
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec)
        return nullptr;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context)
        return nullptr;
    context->thread_count = 1;
    context->pkt_timebase = stream->time_base;
    if (avcodec_parameters_to_context(context, stream->codecpar) < 0 || avcodec_open2(context, codec, nullptr) < 0)
        avcodec_free_context(&context);
    return context;
}

int64_t ToMs(int64_t ts, AVRational base) { return ts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(ts, base, {1, 1000}); }

bool Player::OpenMedia(const std::string& path)
{
    AVDictionary* options = nullptr;
    // Only RealMedia is played: a file of another kind is not this engine's.
    const AVInputFormat* rm = av_find_input_format("rm");
    // libavformat's own open would block on a FIFO; ours refuses it first.
    if (!platform::win::IsOpenableMediaFile(path) || avformat_open_input(&m_format, path.c_str(), rm, &options) < 0) {
        av_dict_free(&options);
        return false;
    }
    av_dict_free(&options);
    if (avformat_find_stream_info(m_format, nullptr) < 0)
        return false;
    m_videoIndex = av_find_best_stream(m_format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    m_audioIndex = av_find_best_stream(m_format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (m_videoIndex >= 0 && !(m_video = OpenDecoder(m_format->streams[m_videoIndex])))
        m_videoIndex = -1;
    if (m_audioIndex >= 0 && !(m_audio = OpenDecoder(m_format->streams[m_audioIndex])))
        m_audioIndex = -1;
    if (m_videoIndex < 0 && m_audioIndex < 0)
        return false;
    m_audioUntimed = m_audioIndex >= 0 && m_format->streams[m_audioIndex]->codecpar->codec_id == AV_CODEC_ID_RA_144;
    m_lastAudioPts = AV_NOPTS_VALUE;
    m_videoKeyFrom = -1;
    m_packet = av_packet_alloc();
    m_frame = av_frame_alloc();
    if (!m_packet || !m_frame)
        return false;

    m_lengthMs = m_format->duration > 0 ? m_format->duration / 1000 : 0;
    m_source = new StreamSource;
    auto streamDuration = [&](int index) {
        AVStream* s = m_format->streams[index];
        const int64_t d = s->duration > 0 ? ToMs(s->duration, s->time_base) : m_lengthMs;
        return static_cast<uint32_t>(std::max<int64_t>(0, d));
    };
    if (m_videoIndex >= 0) {
        AVStream* s = m_format->streams[m_videoIndex];
        if (m_video->width <= 0 || m_video->height <= 0 || m_video->width > 16384 || m_video->height > 16384)
            return false;
        m_header = RMABitmapInfoHeader{};
        m_header.biWidth = m_video->width;
        m_header.biHeight = m_video->height;
        m_header.biBitCount = 24;
        m_rowBytes = (m_video->width * 3 + 3) / 4 * 4;
        m_header.biSizeImage = static_cast<uint32_t>(m_rowBytes) * static_cast<uint32_t>(m_video->height);
        const AVRational rate = av_guess_frame_rate(m_format, s, nullptr);
        m_frameMs = rate.num > 0 && rate.den > 0 ? std::max<int64_t>(1, av_rescale(1000, rate.den, rate.num)) : 40;
        auto* values = new Values;
        values->SetPropertyCString("MimeType", "video/x-pn-realvideo");
        values->SetPropertyULONG32("StartTime", 0);
        values->SetPropertyULONG32("AvgBitRate", static_cast<uint32_t>(std::max<int64_t>(0, s->codecpar->bit_rate)));
        values->SetPropertyULONG32("Duration", streamDuration(m_videoIndex));
        m_source->Add(values);
    }
    if (m_audioIndex >= 0) {
        AVStream* s = m_format->streams[m_audioIndex];
        m_rate = m_audio->sample_rate;
        m_channels = m_audio->ch_layout.nb_channels;
        if (m_rate <= 0 || m_channels <= 0 || m_channels > 8)
            return false;
        m_blockSamples = std::max(1, m_rate / 100);
        AVChannelLayout layout;
        av_channel_layout_default(&layout, m_channels);
        if (m_audio->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_copy(&layout, &m_audio->ch_layout);
        if (swr_alloc_set_opts2(&m_swr, &layout, AV_SAMPLE_FMT_S16, m_rate, &layout, m_audio->sample_fmt, m_rate, 0,
                                nullptr) < 0 ||
            swr_init(m_swr) < 0) {
            av_channel_layout_uninit(&layout);
            return false;
        }
        av_channel_layout_uninit(&layout);
        auto* values = new Values;
        values->SetPropertyCString("MimeType", "audio/x-pn-realaudio");
        values->SetPropertyULONG32("StartTime", 0);
        values->SetPropertyULONG32("AvgBitRate", static_cast<uint32_t>(std::max<int64_t>(0, s->codecpar->bit_rate)));
        values->SetPropertyULONG32("Duration", streamDuration(m_audioIndex));
        m_source->Add(values);
    }
    return true;
}

void Player::FillStatistics()
{
    m_registry->Clear();
    m_registry->SetComposite("Statistics.Player0");
    m_registry->SetComposite("Statistics.Player0.Source0");
    int stream = 0;
    if (m_videoIndex >= 0) {
        AVStream* s = m_format->streams[m_videoIndex];
        const std::string key = "Statistics.Player0.Source0.Stream" + std::to_string(stream++);
        const std::string tag = TagText(s->codecpar->codec_tag);
        m_registry->SetComposite(key);
        m_registry->SetString(key + ".Renderer.CodecName", tag);
        m_registry->SetString(key + ".Renderer.CodecFourCC", tag);
        const AVRational rate = av_guess_frame_rate(m_format, s, nullptr);
        m_registry->SetInt(key + ".Renderer.AllFrameRates",
                           rate.num > 0 && rate.den > 0 ? static_cast<int32_t>((rate.num + rate.den / 2) / rate.den) : 0);
    }
    if (m_audioIndex >= 0) {
        AVStream* s = m_format->streams[m_audioIndex];
        const std::string key = "Statistics.Player0.Source0.Stream" + std::to_string(stream++);
        const std::string tag = TagText(s->codecpar->codec_tag);
        m_registry->SetComposite(key);
        m_registry->SetString(key + ".Renderer.CodecText", tag);
        m_registry->SetString(key + ".Renderer.CodecFourCC", tag);
    }
}

void Player::SetUpSites()
{
    if (!m_context || m_context->QueryInterface(IRMASiteSupplier::kIID, reinterpret_cast<void**>(&m_supplier)) < 0)
        return;
    auto* request = new Values;
    request->SetPropertyCString("name", "video");
    m_supplier->SitesNeeded(1, request);
    request->Release();
    for (IRMASite* site : m_sites) {
        IRMASite2* site2 = nullptr;
        if (site->QueryInterface(IRMASite2::kIID, reinterpret_cast<void**>(&site2)) < 0)
            continue;
        site2->GetVideoSurface(&m_surface);
        site2->Release();
        if (m_surface) {
            site->SetSize(m_header.biWidth, m_header.biHeight);
            break;
        }
    }
}

HRESULT Player::OpenURL(const char* url)
{
    if (!url)
        return E_INVALIDARG;
    CloseMedia();
    m_done = false;
    std::string path;
    if (!PathFromUrl(url, path) || !OpenMedia(path)) {
        // The open itself was taken; its failure reaches the host through the error sinks.
        CloseMedia();
        ReportError(RMA_E_INVALID_FILE);
        return S_OK;
    }
    m_opened = true;
    m_now = m_seekTarget = m_seekBase = m_keptFrom = m_decodedEnd = 0;
    m_audioSkipTo = 0;
    m_videoSkipTo = 0;
    m_statistics = false;
    FillStatistics();
    if (m_videoIndex >= 0) {
        SetUpSites();
        if (m_surface)
            m_surface->BeginOptimizedBlt(&m_header);
    }
    if (m_audioIndex >= 0 && m_engine && (m_device = static_cast<ClientEngine*>(m_engine)->Device())) {
        m_device->AddRef();
        RMAAudioFormat format;
        format.uChannels = static_cast<uint16_t>(m_channels);
        format.uBitsPerSample = 16;
        format.ulSamplesPerSec = static_cast<uint32_t>(m_rate);
        format.uMaxBlockSize = static_cast<uint16_t>(std::min(65535, m_blockSamples * m_channels * 2));
        m_deviceOpen = m_device->Open(&format, this) >= 0;
    }
    ForSinks([&](IRMAClientAdviseSink* s) { s->OnPosLength(0, static_cast<uint32_t>(m_lengthMs)); });
    if (!Scripted("silent-open"))
        ForSinks([](IRMAClientAdviseSink* s) { s->OnPresentationOpened(); });
    return S_OK;
}

HRESULT Player::Begin()
{
    if (!m_opened)
        return RMA_E_NOT_INITIALIZED;
    if (!m_statistics && !Scripted("silent-begin")) {
        m_statistics = true;
        ForSinks([](IRMAClientAdviseSink* s) { s->OnStatisticsChanged(); });
    }
    m_playing = true;
    if (m_deviceOpen)
        m_device->Resume();
    ForSinks([&](IRMAClientAdviseSink* s) { s->OnBegin(GetCurrentPlayTime()); });
    return S_OK;
}

HRESULT Player::Stop()
{
    if (!m_opened)
        return RMA_E_NOT_INITIALIZED;
    m_playing = false;
    ForSinks([](IRMAClientAdviseSink* s) { s->OnStop(); });
    return S_OK;
}

HRESULT Player::Pause()
{
    if (!m_opened)
        return RMA_E_NOT_INITIALIZED;
    m_playing = false;
    if (m_deviceOpen)
        m_device->Pause();
    ForSinks([&](IRMAClientAdviseSink* s) { s->OnPause(GetCurrentPlayTime()); });
    return S_OK;
}

HRESULT Player::Seek(uint32_t time)
{
    if (!m_opened)
        return RMA_E_NOT_INITIALIZED;
    const int64_t old = m_now;
    if (Scripted("slow-seek"))
        std::this_thread::sleep_for(std::chrono::seconds(2));
    ForSinks([&](IRMAClientAdviseSink* s) { s->OnPreSeek(static_cast<uint32_t>(old), time); });
    const int64_t t = time;
    // Pieces kept from the decoding so far serve a seek into them, and a seek to where the
    // decoding stands goes on from there: neither decodes anything again. Anything else
    // decodes afresh from the key frame before the target.
    if (t < m_keptFrom || t > m_decodedEnd) {
        FullSeek(t);
    } else {
        m_cursor = 0;
        while (m_cursor < m_pieces.size() && Before(m_pieces[m_cursor], t))
            ++m_cursor;
    }
    m_seekTarget = t;
    m_videoSkipTo = t;
    m_audioSkipTo = m_rate > 0 ? t * m_rate / 1000 : 0;
    m_seekBase = t;
    m_now = t;
    m_done = false;
    if (m_deviceOpen)
        m_device->Reset();
    ForSinks([&](IRMAClientAdviseSink* s) { s->OnPostSeek(static_cast<uint32_t>(old), time); });
    return S_OK;
}

void Player::FullSeek(int64_t ms)
{
    ClearPieces();
    m_eof = false;
    const int index = m_videoIndex >= 0 ? m_videoIndex : m_audioIndex;
    AVStream* s = m_format->streams[index];
    // Decoding starts a little before the target: the first pieces a decoder gives after a
    // flush lack what overlaps from the ones before (sound blocks do), and are dropped.
    constexpr int64_t kPreRollMs = 300;
    // Sound without times is counted from the start: the pictures before the key frame that
    // precedes the target (as far as the index knows it) are read past, not decoded.
    const bool fromStart = ms <= kPreRollMs || (m_audioIndex >= 0 && m_audioUntimed);
    m_videoKeyFrom = -1;
    if (fromStart && ms > kPreRollMs && m_videoIndex >= 0) {
        const int64_t ts = av_rescale_q(ms - kPreRollMs, {1, 1000}, s->time_base);
        const int entry = av_index_search_timestamp(s, ts, AVSEEK_FLAG_BACKWARD);
        if (const AVIndexEntry* e = entry >= 0 ? avformat_index_get_entry(s, entry) : nullptr)
            m_videoKeyFrom = ToMs(e->timestamp, s->time_base);
    }
    if (fromStart) {
        // From the start the demuxer is positioned afresh: a seek to time 0 lands on the first
        // key frame, after the sound that comes before it.
        AVFormatContext* fresh = nullptr;
        if (avformat_open_input(&fresh, m_format->url, m_format->iformat, nullptr) >= 0 &&
            static_cast<int>(fresh->nb_streams) == static_cast<int>(m_format->nb_streams)) {
            avformat_close_input(&m_format);
            m_format = fresh;
        } else {
            avformat_close_input(&fresh);
            av_seek_frame(m_format, index, 0, AVSEEK_FLAG_BACKWARD);
        }
    } else {
        const int64_t ts = av_rescale_q(ms - kPreRollMs, {1, 1000}, s->time_base);
        if (av_seek_frame(m_format, index, ts, AVSEEK_FLAG_BACKWARD) < 0)
            av_seek_frame(m_format, index, 0, AVSEEK_FLAG_BACKWARD);
    }
    m_lastAudioPts = AV_NOPTS_VALUE;
    // Fresh decoders: a flushed one keeps state of its own (the sound decoder's overlap), so
    // what it gives after the seek would differ from a decoding that starts here.
    if (m_video) {
        avcodec_free_context(&m_video);
        m_video = OpenDecoder(m_format->streams[m_videoIndex]);
    }
    if (m_audio) {
        avcodec_free_context(&m_audio);
        m_audio = OpenDecoder(m_format->streams[m_audioIndex]);
    }
    if (m_swr)
        swr_init(m_swr);
    m_keptFrom = ms;
    m_decodedEnd = ms;
}

void Player::DecodeVideo(AVFrame* frame)
{
    AVStream* s = m_format->streams[m_videoIndex];
    int64_t pts = frame->best_effort_timestamp;
    pts = pts == AV_NOPTS_VALUE ? m_now : ToMs(pts, s->time_base);
    // Pictures before the seek target are not delivered: the first one that goes out is the
    // one that starts nearest the target (frame times are whole milliseconds, rounded).
    if (pts + m_frameMs / 2 < m_videoSkipTo)
        return;
    if (frame->width != m_header.biWidth || frame->height != m_header.biHeight)
        return;
    m_sws = sws_getCachedContext(m_sws, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                 frame->width, frame->height, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!m_sws)
        return;
    auto* buffer = new Buffer;
    buffer->Data().resize(m_header.biSizeImage);
    // Rows bottom to top, as the bitmap header says.
    uint8_t* dst[4] = {buffer->Data().data() + static_cast<size_t>(m_rowBytes) * (frame->height - 1)};
    int dstStride[4] = {-m_rowBytes};
    sws_scale(m_sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
    Piece piece;
    piece.video = true;
    piece.time = pts;
    piece.data = buffer;
    auto at = m_pieces.end();
    while (at != m_pieces.begin() + static_cast<std::ptrdiff_t>(m_cursor) && std::prev(at)->time > pts)
        --at;
    m_keptBytes += buffer->Data().size();
    m_pieces.insert(at, piece);
    m_decodedEnd = std::max(m_decodedEnd, pts + m_frameMs);
}

void Player::EmitAudio(const uint8_t* data, int64_t samples, int64_t firstSample, bool flush)
{
    const size_t frameBytes = static_cast<size_t>(m_channels) * 2;
    // Samples before the seek target are dropped, sample-exactly.
    if (firstSample < m_audioSkipTo) {
        const int64_t drop = std::min(samples, m_audioSkipTo - firstSample);
        data += drop * static_cast<int64_t>(frameBytes);
        samples -= drop;
        firstSample += drop;
        // Where the sound stands goes on from the dropped samples: the next block follows them
        // (sound without times has nothing else to count by).
        if (samples == 0 && m_pending.empty())
            m_pendingStart = firstSample;
    }
    if (samples > 0) {
        if (m_pendingStart < 0 || m_pendingStart + static_cast<int64_t>(m_pending.size() / frameBytes) != firstSample) {
            // A gap or a fresh start: whatever is pending goes out as it is.
            if (!m_pending.empty())
                EmitAudio(nullptr, 0, m_pendingStart + static_cast<int64_t>(m_pending.size() / frameBytes), true);
            m_pending.clear();
            m_pendingStart = firstSample;
        }
        m_pending.insert(m_pending.end(), data, data + samples * static_cast<int64_t>(frameBytes));
    }
    // Blocks end on the 10 ms grid.
    while (m_pendingStart >= 0 && !m_pending.empty()) {
        const int64_t have = static_cast<int64_t>(m_pending.size() / frameBytes);
        const int64_t boundary = (m_pendingStart / m_blockSamples + 1) * m_blockSamples;
        const int64_t take = boundary - m_pendingStart;
        if (have < take && !flush)
            break;
        const int64_t n = std::min(have, take);
        auto* buffer = new Buffer(m_pending.data(), static_cast<size_t>(n) * frameBytes);
        Piece piece;
        piece.video = false;
        piece.startSample = m_pendingStart;
        piece.samples = n;
        piece.time = m_pendingStart * 1000 / m_rate;
        piece.data = buffer;
        auto at = m_pieces.end();
        while (at != m_pieces.begin() + static_cast<std::ptrdiff_t>(m_cursor) && std::prev(at)->time > piece.time)
            --at;
        m_keptBytes += buffer->Data().size();
        m_pieces.insert(at, piece);
        m_decodedEnd = std::max(m_decodedEnd, (m_pendingStart + n) * 1000 / m_rate);
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(n * frameBytes));
        m_pendingStart += n;
    }
}

void Player::DecodeAudio(AVFrame* frame)
{
    AVStream* s = m_format->streams[m_audioIndex];
    int64_t first = m_pendingStart >= 0 ? m_pendingStart + static_cast<int64_t>(m_pending.size()) / (m_channels * 2) : -1;
    if (first < 0) {
        const int64_t pts = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
        first = pts == AV_NOPTS_VALUE ? 0 : av_rescale_q(pts, s->time_base, {1, m_rate});
    }
    std::vector<uint8_t> out(static_cast<size_t>(frame->nb_samples + 256) * m_channels * 2);
    uint8_t* dst[1] = {out.data()};
    const int got = swr_convert(m_swr, dst, frame->nb_samples + 256, const_cast<const uint8_t**>(frame->extended_data),
                                frame->nb_samples);
    if (got > 0)
        EmitAudio(out.data(), got, first, false);
}

bool Player::DecodeMore()
{
    while (m_cursor >= m_pieces.size()) {
        if (m_eof)
            return false;
        const int rc = av_read_frame(m_format, m_packet);
        if (rc < 0) {
            // The end, or a file that breaks off: what the decoders hold goes out.
            m_eof = true;
            for (AVCodecContext* c : {m_video, m_audio}) {
                if (!c)
                    continue;
                avcodec_send_packet(c, nullptr);
                while (avcodec_receive_frame(c, m_frame) >= 0) {
                    if (c == m_video)
                        DecodeVideo(m_frame);
                    else
                        DecodeAudio(m_frame);
                    av_frame_unref(m_frame);
                }
            }
            if (m_pendingStart >= 0 && !m_pending.empty())
                EmitAudio(nullptr, 0, m_pendingStart + static_cast<int64_t>(m_pending.size()) / (m_channels * 2), true);
            continue;
        }
        AVCodecContext* c = m_packet->stream_index == m_videoIndex   ? m_video
                            : m_packet->stream_index == m_audioIndex ? m_audio
                                                                     : nullptr;
        if (c == m_audio && m_audio) {
            // Two sound packets with one time: the times say nothing (some files carry 0 in all).
            if (m_packet->pts != AV_NOPTS_VALUE && m_packet->pts == m_lastAudioPts)
                m_audioUntimed = true;
            m_lastAudioPts = m_packet->pts;
        } else if (c == m_video && m_video && m_videoKeyFrom >= 0) {
            const AVStream* vs = m_format->streams[m_videoIndex];
            if ((m_packet->flags & AV_PKT_FLAG_KEY) && m_packet->pts != AV_NOPTS_VALUE &&
                ToMs(m_packet->pts, vs->time_base) >= m_videoKeyFrom)
                m_videoKeyFrom = -1;
            else
                c = nullptr;   // before the key frame the decoding starts from
        }
        if (c && avcodec_send_packet(c, m_packet) >= 0) {
            while (avcodec_receive_frame(c, m_frame) >= 0) {
                if (c == m_video)
                    DecodeVideo(m_frame);
                else
                    DecodeAudio(m_frame);
                av_frame_unref(m_frame);
            }
        }
        av_packet_unref(m_packet);
    }
    return true;
}

void Player::RunDue(int64_t time)
{
    for (;;) {
        auto it = std::min_element(m_scheduled.begin(), m_scheduled.end(),
                                   [](const Scheduled& a, const Scheduled& b) { return a.due < b.due; });
        if (it == m_scheduled.end() || it->due > time)
            return;
        IRMACallback* callback = it->callback;
        m_scheduled.erase(it);
        callback->Func();
        callback->Release();
    }
}

void Player::DropBehind()
{
    while (m_cursor > 0 && !m_pieces.empty() &&
           (m_pieces.front().time < m_now - kKeepMs || m_keptBytes > kKeepBytes)) {
        m_keptBytes -= m_pieces.front().data->Data().size();
        m_pieces.front().data->Release();
        m_pieces.pop_front();
        --m_cursor;
        m_keptFrom = m_pieces.empty() ? m_now : m_pieces.front().time;
    }
}

bool Player::Before(const Piece& piece, int64_t ms) const
{
    if (piece.video)
        return piece.time + m_frameMs / 2 < ms;
    return m_rate > 0 && piece.startSample + piece.samples <= ms * m_rate / 1000;
}

void Player::Deliver(Piece& piece)
{
    if (piece.video) {
        if (Before(piece, m_seekTarget))
            return;
        m_now = std::max(m_now, piece.time);
        RunDue(m_now);
        if (m_surface) {
            RMARect rect{0, 0, m_header.biWidth, m_header.biHeight};
            m_surface->Blt(piece.data->GetBuffer(), &m_header, &rect, &rect);
        }
        return;
    }
    const int64_t skip = m_rate > 0 ? m_seekTarget * m_rate / 1000 : 0;
    if (piece.startSample + piece.samples <= skip)
        return;
    Buffer* data = piece.data;
    int64_t start = piece.startSample;
    if (start < skip) {
        // The block that holds the seek target goes out from the target on.
        const size_t frameBytes = static_cast<size_t>(m_channels) * 2;
        const size_t offset = static_cast<size_t>(skip - start) * frameBytes;
        data = new Buffer(piece.data->GetBuffer() + offset, piece.data->GetSize() - offset);
        start = skip;
    } else {
        data->AddRef();
    }
    const int64_t time = start * 1000 / m_rate;
    m_now = std::max(m_now, time);
    RunDue(m_now);
    if (m_deviceOpen) {
        RMAAudioData record;
        record.pData = data;
        record.ulAudioTime = static_cast<uint32_t>(std::max<int64_t>(0, time - m_seekBase));
        record.uAudioStreamType = 0;
        m_device->Write(&record);
    }
    data->Release();
}

bool Player::Step()
{
    if (!m_opened)
        return false;
    if (!m_playing || m_done) {
        if (m_done && !m_scheduled.empty()) {
            RunDue(INT64_MAX);
            return true;
        }
        return false;
    }
    if (!DecodeMore()) {
        // The end of the presentation.
        m_done = true;
        m_playing = false;
        RunDue(INT64_MAX);
        ForSinks([](IRMAClientAdviseSink* s) { s->OnStop(); });
        ForSinks([](IRMAClientAdviseSink* s) { s->OnPresentationClosed(); });
        return true;
    }
    Deliver(m_pieces[m_cursor++]);
    DropBehind();
    return true;
}

} // namespace
} // namespace platform::realmedia

using namespace platform::realmedia;

RM_EXPORT HRESULT DllGetVersion(RMDllVersionInfo* info)
{
    if (!info || info->cbSize < sizeof(RMDllVersionInfo))
        return platform::com::E_INVALIDARG;
    info->dwMajorVersion = 6;
    info->dwMinorVersion = 0;
    info->dwBuildNumber = 12;
    info->dwPlatformID = 1;
    return 0;
}

RM_EXPORT HRESULT CreateEngine(IRMAClientEngine** engine)
{
    if (!engine)
        return platform::com::E_INVALIDARG;
    av_log_set_level(AV_LOG_QUIET);
    *engine = new ClientEngine;
    return 0;
}

RM_EXPORT HRESULT CloseEngine(IRMAClientEngine* engine)
{
    if (!engine)
        return platform::com::E_INVALIDARG;
    static_cast<ClientEngine*>(engine)->CloseAll();
    engine->Release();
    return 0;
}
