// libqtml.so: the grabber. A movie set active with an offscreen picture renders, at its movie
// time, the picture of its last enabled video track that shows at that time, with the enabled
// 'tx3g' tracks drawn over it by libavfilter's subtitles filter (libass), as
// `ffmpeg -vf subtitles=FILE:si=N` draws them, then converted as the decompression sessions
// convert (so the pictures equal ffmpeg's).
#include "platform/quicktime/lib/Library.h"
#include "platform/quicktime/lib/Movies.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace qtml {

struct GWorldRecord {
    OSType format = 0;
    Rect bounds;
    uint8_t* base = nullptr;
    int32_t rowBytes = 0;
};

struct GrabberState {
    ~GrabberState()
    {
        avcodec_free_context(&codec);
        av_packet_free(&packet);
        av_frame_free(&received);
        av_frame_free(&current);
        av_frame_free(&ahead);
        av_frame_free(&drawn);
        avfilter_graph_free(&graph);
    }
    const TrackRecord* track = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* received = nullptr;
    AVFrame* current = nullptr;   // the last picture that shows at or before the last time asked
    AVFrame* ahead = nullptr;     // the picture after it, decoded already
    AVFrame* drawn = nullptr;     // the current picture with the text drawn over it
    size_t next = 0;              // the next sample to decode (decode order, from 0)
    bool flushed = false;
    bool failed = false;
    // Text drawing: one subtitles filter per enabled text track, rebuilt when the picture's
    // size or format or the enabled text tracks change.
    AVFilterGraph* graph = nullptr;
    AVFilterContext* source = nullptr;
    AVFilterContext* sink = nullptr;
    std::vector<int> textStreams;   // the text tracks' places among the file's subtitle streams
    int graphWidth = 0, graphHeight = 0, graphFormat = -1;
    lib::PictureScaler scaler;
    std::vector<uint8_t> data;
};

void GrabberStateDeleter::operator()(GrabberState* state) const { delete state; }

namespace lib {

namespace {

constexpr int64_t kMaxSampleBytes = 256ll << 20;

// The last enabled video track, which the grabber shows.
const TrackRecord* ShownTrack(const MovieRecord& m)
{
    const TrackRecord* shown = nullptr;
    for (const auto& t : m.tracks)
        if (t->enabled && t->media.type == VideoMediaType && t->media.parameters && !t->media.samples.empty())
            shown = t.get();
    return shown;
}

// The enabled text tracks as places among the file's subtitle streams (what the subtitles
// filter's stream_index counts).
std::vector<int> EnabledTextStreams(const MovieRecord& m)
{
    std::vector<int> out;
    int place = 0;
    for (const auto& t : m.tracks) {
        if (!t->media.parameters || t->media.parameters->codec_type != AVMEDIA_TYPE_SUBTITLE)
            continue;
        if (t->enabled && t->media.type == TextMediaType)
            out.push_back(place);
        ++place;
    }
    return out;
}

void ResetDecoder(GrabberState& g, size_t from)
{
    if (g.codec)
        avcodec_flush_buffers(g.codec);
    av_frame_free(&g.current);
    av_frame_free(&g.ahead);
    g.next = from;
    g.flushed = false;
}

bool OpenDecoder(GrabberState& g, const TrackRecord& track)
{
    const AVCodec* decoder = avcodec_find_decoder(track.media.parameters->codec_id);
    if (!decoder)
        return false;
    g.codec = avcodec_alloc_context3(decoder);
    g.packet = av_packet_alloc();
    g.received = av_frame_alloc();
    if (!g.codec || !g.packet || !g.received || avcodec_parameters_to_context(g.codec, track.media.parameters) < 0)
        return false;
    g.codec->pkt_timebase = AVRational{1, track.media.scale};
    g.codec->thread_count = 0;   // as many as the decoder finds useful
    return avcodec_open2(g.codec, decoder, nullptr) >= 0;
}

// The sample to start decoding from for a picture at media time `t`: the last sync sample that
// shows at or before it. Samples are in decode order and none shows before it is decoded, so
// the search goes back from the last sample decoded by then.
size_t SyncBefore(const MediaRecord& m, TimeValue64 t)
{
    const auto after = std::upper_bound(m.samples.begin(), m.samples.end(), t,
                                        [](TimeValue64 v, const SampleEntry& s) { return v < s.dts; });
    for (auto i = static_cast<size_t>(after - m.samples.begin()); i > 0; --i)
        if (m.samples[i - 1].sync && m.samples[i - 1].display <= t)
            return i - 1;
    return 0;
}

bool SendNext(GrabberState& g, const MovieRecord& movie, const MediaRecord& m)
{
    const SampleEntry& s = m.samples[g.next++];
    if (s.damaged || s.size <= 0 || s.size > kMaxSampleBytes)
        return true;   // skipped as a decoder skips a damaged frame
    if (av_new_packet(g.packet, static_cast<int>(s.size)) < 0)
        return false;
    if (pread(movie.fd, g.packet->data, static_cast<size_t>(s.size), s.pos) != s.size) {
        av_packet_unref(g.packet);
        return true;
    }
    g.packet->pts = s.display;
    g.packet->dts = s.dts;
    g.packet->duration = s.duration;
    if (s.sync)
        g.packet->flags |= AV_PKT_FLAG_KEY;
    const int r = avcodec_send_packet(g.codec, g.packet);
    av_packet_unref(g.packet);
    // The decoder's queue is full: the caller takes pictures out and the sample goes again.
    if (r == AVERROR(EAGAIN))
        --g.next;
    return true;
}

// Decodes on until `current` is the picture that shows at media time `t` (null before the
// first picture).
void Advance(GrabberState& g, const MovieRecord& movie, const MediaRecord& m, TimeValue64 t)
{
    if (g.current && t < g.current->pts) {
        ResetDecoder(g, SyncBefore(m, t));
    } else if (!g.ahead || g.ahead->pts <= t) {
        // Far ahead: start at the sync sample before the time instead of decoding up to it.
        const size_t sync = SyncBefore(m, t);
        if (sync > g.next && (!g.ahead || g.ahead->pts <= m.samples[sync].display))
            ResetDecoder(g, sync);
    }
    for (size_t guard = 0; guard < 4 * m.samples.size() + 64; ++guard) {
        if (g.ahead) {
            if (g.ahead->pts > t)
                return;
            av_frame_free(&g.current);
            g.current = g.ahead;
            g.ahead = nullptr;
            continue;
        }
        const int r = avcodec_receive_frame(g.codec, g.received);
        if (r >= 0) {
            if (g.received->pts == AV_NOPTS_VALUE)
                g.received->pts = g.received->best_effort_timestamp;
            g.ahead = av_frame_clone(g.received);
            av_frame_unref(g.received);
            if (!g.ahead)
                return;
            continue;
        }
        if (r != AVERROR(EAGAIN))
            return;   // the end, or a decoder that gives up: the last picture stays
        if (g.next < m.samples.size()) {
            if (!SendNext(g, movie, m))
                return;
        } else if (!g.flushed) {
            g.flushed = true;
            avcodec_send_packet(g.codec, nullptr);
        } else {
            return;
        }
    }
}

bool BuildTextGraph(GrabberState& g, const MovieRecord& movie, const AVFrame& picture)
{
    avfilter_graph_free(&g.graph);
    g.source = g.sink = nullptr;
    g.graph = avfilter_graph_alloc();
    if (!g.graph)
        return false;
    g.graph->nb_threads = 1;
    g.source = avfilter_graph_alloc_filter(g.graph, avfilter_get_by_name("buffer"), "in");
    if (!g.source)
        return false;
    AVBufferSrcParameters* params = av_buffersrc_parameters_alloc();
    if (!params)
        return false;
    params->format = picture.format;
    params->width = picture.width;
    params->height = picture.height;
    params->time_base = AVRational{1, movie.scale};
    params->sample_aspect_ratio = picture.sample_aspect_ratio.num > 0 ? picture.sample_aspect_ratio : AVRational{1, 1};
    const int set = av_buffersrc_parameters_set(g.source, params);
    av_free(params);
    if (set < 0 || avfilter_init_str(g.source, nullptr) < 0)
        return false;
    AVFilterContext* last = g.source;
    for (const int place : g.textStreams) {
        AVFilterContext* text = avfilter_graph_alloc_filter(g.graph, avfilter_get_by_name("subtitles"), nullptr);
        // The file's path goes in as an option value, never through the filter-graph syntax.
        // The file protocol by name, so that no part of a path reads as another protocol.
        const std::string file = "file:" + movie.path;
        if (!text || av_opt_set(text, "filename", file.c_str(), AV_OPT_SEARCH_CHILDREN) < 0 ||
            av_opt_set_int(text, "stream_index", place, AV_OPT_SEARCH_CHILDREN) < 0 ||
            avfilter_init_str(text, nullptr) < 0 || avfilter_link(last, 0, text, 0) < 0)
            return false;
        last = text;
    }
    g.sink = avfilter_graph_alloc_filter(g.graph, avfilter_get_by_name("buffersink"), "out");
    const AVPixelFormat formats[] = {static_cast<AVPixelFormat>(picture.format), AV_PIX_FMT_NONE};
    if (!g.sink ||
        av_opt_set_int_list(g.sink, "pix_fmts", formats, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN) < 0 ||
        avfilter_init_str(g.sink, nullptr) < 0 || avfilter_link(last, 0, g.sink, 0) < 0 ||
        avfilter_graph_config(g.graph, nullptr) < 0)
        return false;
    g.graphWidth = picture.width;
    g.graphHeight = picture.height;
    g.graphFormat = picture.format;
    return true;
}

// The current picture with the enabled text drawn over it at movie time `time`; the picture
// itself when there is no text or the text cannot be drawn.
const AVFrame* WithText(GrabberState& g, const MovieRecord& movie, TimeValue64 time)
{
    const std::vector<int> text = EnabledTextStreams(movie);
    if (text.empty() || movie.path.empty())
        return g.current;
    const AVFrame& picture = *g.current;
    if (!g.graph || text != g.textStreams || g.graphWidth != picture.width || g.graphHeight != picture.height ||
        g.graphFormat != picture.format) {
        g.textStreams = text;
        if (!BuildTextGraph(g, movie, picture)) {
            avfilter_graph_free(&g.graph);
            return g.current;
        }
    }
    // The filter draws into the picture: it gets a copy, so the decoded one can show again.
    AVFrame* copy = av_frame_clone(g.current);
    if (!copy || av_frame_make_writable(copy) < 0) {
        av_frame_free(&copy);
        return g.current;
    }
    copy->pts = time;
    av_frame_free(&g.drawn);
    if (av_buffersrc_add_frame_flags(g.source, copy, 0) < 0) {
        av_frame_free(&copy);
        return g.current;
    }
    av_frame_free(&copy);
    g.drawn = av_frame_alloc();
    if (!g.drawn || av_buffersink_get_frame(g.sink, g.drawn) < 0) {
        av_frame_free(&g.drawn);
        // A graph that holds its picture back is of no use for the next one either.
        avfilter_graph_free(&g.graph);
        return g.current;
    }
    return g.drawn;
}

OSErr QTNewGWorldFromPtr(GWorldPtr* world, OSType pixelFormat, const Rect& bounds, uint8_t* base, int32_t rowBytes)
{
    if (!Initialised())
        return qtmlNotInitialized;
    if (!world)
        return paramErr;
    *world = nullptr;
    const int64_t width = int64_t{bounds.right} - bounds.left;
    const int64_t height = int64_t{bounds.bottom} - bounds.top;
    if (pixelFormat != FourCC("24BG") || !base || width <= 0 || height <= 0 || width > 32767 || height > 32767 ||
        rowBytes < width * 3)
        return paramErr;
    auto* w = new (std::nothrow) GWorldRecord;
    if (!w)
        return memFullErr;
    w->format = pixelFormat;
    w->bounds = bounds;
    w->base = base;
    w->rowBytes = rowBytes;
    *world = w;
    return noErr;
}

void DisposeGWorld(GWorldPtr world) { delete world; }

void SetMovieActive(Movie movie, bool active)
{
    if (movie)
        movie->active = active;
}

void SetMovieGWorld(Movie movie, GWorldPtr world)
{
    if (movie)
        movie->world = world;
}

void SetMovieTimeValue(Movie movie, TimeValue64 time)
{
    if (movie)
        movie->time = time;
}

OSErr MoviesTask(Movie movie, int32_t)
{
    if (!Initialised())
        return qtmlNotInitialized;
    if (!movie || movie->scale <= 0)
        return invalidMovie;
    if (!movie->active || !movie->world)
        return noErr;
    const GWorldRecord& world = *movie->world;
    const int width = world.bounds.right - world.bounds.left;
    const int height = world.bounds.bottom - world.bounds.top;
    for (int y = 0; y < height; ++y)
        std::memset(world.base + static_cast<size_t>(y) * static_cast<size_t>(world.rowBytes), 0,
                    static_cast<size_t>(width) * 3);

    const TrackRecord* track = ShownTrack(*movie);
    if (!track)
        return noErr;
    if (!movie->grabber || movie->grabber->track != track) {
        movie->grabber.reset(new (std::nothrow) GrabberState);
        if (!movie->grabber)
            return memFullErr;
        movie->grabber->track = track;
        if (!OpenDecoder(*movie->grabber, *track))
            movie->grabber->failed = true;
    }
    GrabberState& g = *movie->grabber;
    if (g.failed)
        return cantFindHandler;
    const MediaRecord& media = track->media;
    // The track's own time: the movie's less its leading empty edit, in media units.
    const __int128 local = static_cast<__int128>(movie->time - track->offset) * media.scale / movie->scale;
    if (local < 0)
        return noErr;   // the track has not started: the picture stays black
    const TimeValue64 t = local > INT64_MAX ? INT64_MAX : static_cast<TimeValue64>(local);
    Advance(g, *movie, media, t);
    if (!g.current)
        return noErr;
    const AVFrame* shown = WithText(g, *movie, movie->time);
    const int w = std::min<int>(width, media.image.width > 0 ? media.image.width : shown->width);
    const int h = std::min<int>(height, media.image.height > 0 ? media.image.height : shown->height);
    return g.scaler.Convert(shown, w, h, AV_PIX_FMT_BGR24, world.base, world.rowBytes);
}

} // namespace

void FillGrabber(glue::Table& t)
{
    t.QTNewGWorldFromPtr = QTNewGWorldFromPtr;
    t.DisposeGWorld = DisposeGWorld;
    t.SetMovieActive = SetMovieActive;
    t.SetMovieGWorld = SetMovieGWorld;
    t.SetMovieTimeValue = SetMovieTimeValue;
    t.MoviesTask = MoviesTask;
}

} // namespace lib
} // namespace qtml
