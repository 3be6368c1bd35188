// libqtml.so: movie export components. An export is a libavformat remux of the movie's file into
// the muxer of the exporter's subtype (stream copy); the settings atoms with a meaning for that
// muxer are applied, the others are kept as they were given. The iPod exporter ('M4V ') encodes
// pictures that an iPod cannot play (uncompressed ones, say) into H.264 Baseline with libx264.
#include "platform/quicktime/lib/Atoms.h"
#include "platform/quicktime/lib/Library.h"
#include "platform/quicktime/lib/Movies.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace qtml {

struct ComponentInstanceRecord {
    OSType subType = 0;
    AtomContainerRecord settings;
    MovieProgressProcPtr progress = nullptr;
    void* refCon = nullptr;
};

namespace lib {

namespace {

constexpr OSType kPassThrough = FourCC("past");
constexpr OSType kAmr = FourCC("amr ");

bool IsExporterSubtype(OSType subType)
{
    for (const OSType known : {FourCC("MooV"), FourCC("mpg4"), FourCC("M4V "), FourCC("3gpp"), FourCC("3gp2"),
                               FourCC("kddi")})
        if (subType == known)
            return true;
    return false;
}

void PutBE32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

std::vector<uint8_t> BE32Bytes(uint32_t v)
{
    std::vector<uint8_t> out;
    PutBE32(out, v);
    return out;
}

AtomNode& AddAtom(AtomContainerRecord& c, AtomNode& parent, OSType type, std::vector<uint8_t> data = {})
{
    auto node = std::make_unique<AtomNode>();
    node->handle = c.nextHandle++;
    node->type = type;
    node->id = 1;
    node->parent = &parent;
    node->data = std::move(data);
    c.atoms[node->handle] = node.get();
    parent.children.push_back(std::move(node));
    return *parent.children.back();
}

// What an exporter holds before anyone changes it: both kinds of track copied, rates and sizes
// as the movie has them (0), the compressor settings of the video ('vide') and sound ('soun')
// with their defaults, and for the 3GPP family the text track's switch.
void DefaultSettings(OSType subType, AtomContainerRecord& c)
{
    ClearAtomTree(c);
    AtomNode& root = c.root;
    AddAtom(c, root, FourCC("envi"), BE32Bytes(kPassThrough));
    AddAtom(c, root, FourCC("enso"), BE32Bytes(kPassThrough));
    AddAtom(c, root, FourCC("vrat"), BE32Bytes(0));
    AddAtom(c, root, FourCC("vsrt"), BE32Bytes(0));
    AddAtom(c, root, FourCC("arat"), BE32Bytes(0));
    AddAtom(c, root, FourCC("asrt"), BE32Bytes(0));
    AtomNode& video = AddAtom(c, root, FourCC("vide"));
    std::vector<uint8_t> temporal;   // temporal quality, frame rate (16.16), key-frame interval
    PutBE32(temporal, 512);
    PutBE32(temporal, 0);
    PutBE32(temporal, 0);
    AddAtom(c, video, FourCC("tprl"), temporal);
    std::vector<uint8_t> rate;       // bytes per second, frame duration, minimum qualities
    PutBE32(rate, 0);
    PutBE32(rate, 0);
    PutBE32(rate, 512);
    PutBE32(rate, 512);
    AddAtom(c, video, FourCC("drat"), rate);
    AtomNode& sound = AddAtom(c, root, FourCC("soun"));
    AddAtom(c, sound, FourCC("ssct"), BE32Bytes(kPassThrough));
    if (subType == FourCC("3gpp") || subType == FourCC("3gp2") || subType == FourCC("kddi"))
        AddAtom(c, root, FourCC("entx"), BE32Bytes(kPassThrough));
}

OSErr OpenADefaultComponent(OSType componentType, OSType componentSubType, ComponentInstance* instance)
{
    if (!Initialised())
        return qtmlNotInitialized;
    if (!instance)
        return paramErr;
    *instance = nullptr;
    if (componentType != MovieExportType || !IsExporterSubtype(componentSubType))
        return cantFindHandler;
    auto made = std::unique_ptr<ComponentInstanceRecord>(new (std::nothrow) ComponentInstanceRecord);
    if (!made)
        return memFullErr;
    made->subType = componentSubType;
    try {
        DefaultSettings(componentSubType, made->settings);
    } catch (const std::bad_alloc&) {
        return memFullErr;
    }
    *instance = made.release();
    return noErr;
}

OSErr CloseComponent(ComponentInstance instance)
{
    if (!instance)
        return paramErr;
    delete instance;
    return noErr;
}

OSErr MovieExportGetSettingsAsAtomContainer(ComponentInstance exporter, QTAtomContainer* settings)
{
    if (!exporter || !settings)
        return paramErr;
    *settings = nullptr;
    auto copy = std::unique_ptr<AtomContainerRecord>(new (std::nothrow) AtomContainerRecord);
    if (!copy || !CopyAtomTree(exporter->settings, *copy))
        return memFullErr;
    *settings = copy.release();
    return noErr;
}

OSErr MovieExportSetSettingsFromAtomContainer(ComponentInstance exporter, QTAtomContainer settings)
{
    if (!exporter || !settings)
        return paramErr;
    return CopyAtomTree(*settings, exporter->settings) ? noErr : memFullErr;
}

OSErr MovieExportSetProgressProc(ComponentInstance exporter, MovieProgressProcPtr proc, void* refCon)
{
    if (!exporter)
        return paramErr;
    exporter->progress = proc;
    exporter->refCon = proc ? refCon : nullptr;
    return noErr;
}

// --- the export ---

size_t Utf16Length(const std::string& text)
{
    size_t units = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c & 0xC0) != 0x80)
            units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

// A 4-byte setting at the top of the tree, or 0 when it is missing or of another size.
bool TopLevelCode(const AtomContainerRecord& c, OSType type, OSType* value)
{
    const AtomNode* atom = FirstChild(c.root, type);
    if (!atom)
        return false;
    *value = atom->data.size() == 4 ? (uint32_t{atom->data[0]} << 24) | (uint32_t{atom->data[1]} << 16) |
                                          (uint32_t{atom->data[2]} << 8) | uint32_t{atom->data[3]}
                                    : 0;
    return true;
}

bool EndsWithNoCase(const std::string& text, const char* tail)
{
    const size_t n = std::strlen(tail);
    if (text.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != tail[i])
            return false;
    return true;
}

// The output file: written at positions through its descriptor, so nothing reopens it by name.
struct OutputFile {
    int fd = -1;
    int64_t position = 0;
    int64_t size = 0;
    int error = 0;   // errno of the first failed write
};

int WriteOutput(void* opaque, uint8_t* data, int size)
{
    auto* f = static_cast<OutputFile*>(opaque);
    int done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(f->fd, data + done, static_cast<size_t>(size - done), f->position + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            f->error = n < 0 ? errno : ENOSPC;
            return AVERROR(f->error);
        }
        done += static_cast<int>(n);
    }
    f->position += size;
    f->size = std::max(f->size, f->position);
    return size;
}

int64_t SeekOutput(void* opaque, int64_t offset, int whence)
{
    auto* f = static_cast<OutputFile*>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        return f->size;
    case SEEK_SET:
        break;
    case SEEK_CUR:
        offset += f->position;
        break;
    case SEEK_END:
        offset += f->size;
        break;
    default:
        return AVERROR(EINVAL);
    }
    if (offset < 0)
        return AVERROR(EINVAL);
    f->position = offset;
    return offset;
}

// One video stream encoded on its way out: decoded, converted to the encoder's pictures,
// encoded. The encoder's time base is the input stream's.
struct Transcode {
    ~Transcode()
    {
        avcodec_free_context(&decoder);
        avcodec_free_context(&encoder);
        av_frame_free(&decoded);
        av_frame_free(&converted);
        av_packet_free(&encoded);
        sws_freeContext(scaler);
    }
    int input = -1;
    int output = -1;
    AVCodecContext* decoder = nullptr;
    AVCodecContext* encoder = nullptr;
    AVFrame* decoded = nullptr;
    AVFrame* converted = nullptr;
    AVPacket* encoded = nullptr;
    SwsContext* scaler = nullptr;
    // The durations of the pictures handed in and not yet out (Baseline never reorders).
    std::deque<int64_t> durations;
};

// Everything one export holds; the temporary file goes with it unless it was put in place.
// A file an export reads, with what becomes of each of its streams.
struct ExportSource {
    std::string path;
    AVFormatContext* input = nullptr;
    std::vector<int> outputIndex;            // per input stream: its output stream, or -1
    std::vector<int64_t> stretchNum, stretchDen;
    std::vector<int64_t> counts;             // packets read per stream
    std::vector<int64_t> lastDts;            // per stream, after stretching (output order)
    AVPacket* pending = nullptr;             // the next packet to write, or null
    bool ended = false;
};

struct ExportJob {
    ~ExportJob()
    {
        transcode.reset();
        av_packet_free(&packet);
        for (ExportSource& source : sources) {
            av_packet_free(&source.pending);
            avformat_close_input(&source.input);
        }
        if (output) {
            if (output->pb) {
                av_freep(&output->pb->buffer);
                avio_context_free(&output->pb);
            }
            avformat_free_context(output);
        }
        if (file.fd >= 0)
            ::close(file.fd);
        if (!temporary.empty())
            ::unlink(temporary.c_str());
    }
    // The files read: the movie's own, or for a composed movie those of its tracks.
    std::vector<ExportSource> sources;
    AVFormatContext* output = nullptr;
    AVPacket* packet = nullptr;
    OutputFile file;
    std::string temporary;
    std::unique_ptr<Transcode> transcode;   // of a stream of the first source
};

// The iPod exporter's video: H.264 and MPEG-4 as they are, anything else encoded.
bool NeedsEncodingForIPod(const AVCodecParameters& p)
{
    return p.codec_id != AV_CODEC_ID_H264 && p.codec_id != AV_CODEC_ID_MPEG4;
}

// A 32-bit big-endian value at `index` (in 4-byte steps) of the first `type` inside 'vide', or 0.
uint32_t VideoSetting(const AtomContainerRecord& c, OSType type, size_t index)
{
    const AtomNode* vide = FirstChild(c.root, FourCC("vide"));
    const AtomNode* atom = vide ? FirstChild(*vide, type) : nullptr;
    if (!atom || atom->data.size() < 4 * (index + 1))
        return 0;
    const uint8_t* p = atom->data.data() + 4 * index;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Opens the decoder of `in` and an H.264 Baseline encoder of its size for `out`, as an iPod of
// the exporter's era plays it: level 1.3 at 768 kbit/s up to 320x240, else level 3.0 at
// 1.5 Mbit/s, unless the settings give a data rate ('drat') or a key-frame interval ('tprl').
OSErr OpenTranscode(ExportJob& job, const AVStream* in, AVStream* out, const AtomContainerRecord& settings)
{
    auto t = std::make_unique<Transcode>();
    t->input = in->index;
    t->output = out->index;
    const AVCodec* decoder = avcodec_find_decoder(in->codecpar->codec_id);
    const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
    if (!decoder || !encoder)
        return cantFindHandler;
    t->decoder = avcodec_alloc_context3(decoder);
    t->encoder = avcodec_alloc_context3(encoder);
    t->decoded = av_frame_alloc();
    t->converted = av_frame_alloc();
    t->encoded = av_packet_alloc();
    if (!t->decoder || !t->encoder || !t->decoded || !t->converted || !t->encoded)
        return memFullErr;
    if (avcodec_parameters_to_context(t->decoder, in->codecpar) < 0)
        return memFullErr;
    t->decoder->pkt_timebase = in->time_base;
    if (avcodec_open2(t->decoder, decoder, nullptr) < 0)
        return badDataFormat;
    const int width = in->codecpar->width & ~1, height = in->codecpar->height & ~1;   // 4:2:0 wants even sizes
    if (width <= 0 || height <= 0)
        return badDataFormat;
    const bool small = width * height <= 320 * 240;
    AVCodecContext* c = t->encoder;
    c->width = width;
    c->height = height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->sample_aspect_ratio = in->codecpar->sample_aspect_ratio;
    c->time_base = in->time_base;
    if (in->avg_frame_rate.num > 0 && in->avg_frame_rate.den > 0)
        c->framerate = in->avg_frame_rate;
    const uint32_t bytesPerSecond = VideoSetting(settings, FourCC("drat"), 0);
    c->bit_rate = bytesPerSecond > 0 ? int64_t{bytesPerSecond} * 8 : small ? 768000 : 1500000;
    c->rc_max_rate = c->bit_rate;
    c->rc_buffer_size = static_cast<int>(std::min<int64_t>(c->bit_rate * 2, INT32_MAX));
    if (const uint32_t interval = VideoSetting(settings, FourCC("tprl"), 2); interval > 0 && interval <= 1000)
        c->gop_size = static_cast<int>(interval);
    c->max_b_frames = 0;
    c->profile = FF_PROFILE_H264_BASELINE;
    c->level = small ? 13 : 30;
    c->thread_count = 0;
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;   // the configuration goes into the description
    AVDictionary* options = nullptr;
    av_dict_set(&options, "profile", "baseline", 0);
    const int opened = avcodec_open2(c, encoder, &options);
    av_dict_free(&options);
    if (opened < 0)
        return codecErr;
    if (avcodec_parameters_from_context(out->codecpar, c) < 0)
        return memFullErr;
    out->codecpar->codec_tag = 0;
    out->time_base = c->time_base;
    t->converted->format = c->pix_fmt;
    t->converted->width = width;
    t->converted->height = height;
    if (av_frame_get_buffer(t->converted, 0) < 0)
        return memFullErr;
    job.transcode = std::move(t);
    return noErr;
}

// Writes every packet the encoder has ready.
OSErr WriteEncoded(ExportJob& job)
{
    Transcode& t = *job.transcode;
    for (;;) {
        const int r = avcodec_receive_packet(t.encoder, t.encoded);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
            return noErr;
        if (r < 0)
            return codecErr;
        if (!t.durations.empty()) {
            t.encoded->duration = t.durations.front();
            t.durations.pop_front();
        }
        t.encoded->stream_index = t.output;
        av_packet_rescale_ts(t.encoded, t.encoder->time_base, job.output->streams[t.output]->time_base);
        if (av_interleaved_write_frame(job.output, t.encoded) < 0)
            return job.file.error ? ioErr : badDataFormat;
    }
}

// Hands the decoder `packet` (null: the end) and the encoder every picture that comes out.
OSErr EncodePacket(ExportJob& job, const AVPacket* packet)
{
    Transcode& t = *job.transcode;
    if (avcodec_send_packet(t.decoder, packet) < 0)
        return badDataFormat;
    for (;;) {
        const int r = avcodec_receive_frame(t.decoder, t.decoded);
        if (r == AVERROR(EAGAIN) || (r == AVERROR_EOF && packet))
            return noErr;
        if (r == AVERROR_EOF)
            break;
        if (r < 0)
            return badDataFormat;
        t.scaler = sws_getCachedContext(t.scaler, t.decoded->width, t.decoded->height,
                                        static_cast<AVPixelFormat>(t.decoded->format), t.converted->width,
                                        t.converted->height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (!t.scaler || av_frame_make_writable(t.converted) < 0) {
            av_frame_unref(t.decoded);
            return memFullErr;
        }
        sws_scale(t.scaler, t.decoded->data, t.decoded->linesize, 0, t.decoded->height, t.converted->data,
                  t.converted->linesize);
        t.converted->pts = t.decoded->best_effort_timestamp;
        t.durations.push_back(t.decoded->pkt_duration);
        av_frame_unref(t.decoded);
        if (avcodec_send_frame(t.encoder, t.converted) < 0)
            return codecErr;
        if (const OSErr err = WriteEncoded(job); err != noErr)
            return err;
    }
    // The end: the encoder gives up what it holds.
    if (avcodec_send_frame(t.encoder, nullptr) < 0)
        return codecErr;
    return WriteEncoded(job);
}

// The movie's data is known to be damaged: a sample of its index lies outside the file.
bool MovieDamaged(const MovieRecord& movie)
{
    for (const auto& track : movie.tracks)
        for (const SampleEntry& s : track->media.samples)
            if (s.damaged)
                return true;
    return false;
}

OSErr OpenTemporary(ExportJob& job, const std::string& destination)
{
    const size_t slash = destination.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : destination.substr(0, slash);
    const std::string name = slash == std::string::npos ? destination : destination.substr(slash + 1);
    std::string pattern = folder + "/." + name + ".XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? fnfErr : ioErr;
    job.file.fd = fd;
    job.temporary = pattern;
    ::fchmod(fd, 0644);
    return noErr;
}

OSErr Export(ComponentInstanceRecord& exporter, const FSSpec& spec, MovieRecord& movie)
{
    const AtomContainerRecord& settings = exporter.settings;
    OSType video = 0, sound = 0, brand = 0;
    const bool videoOn = TopLevelCode(settings, kQTSettingsMovieExportEnableVideo, &video) && video != 0;
    const bool soundOn = TopLevelCode(settings, kQTSettingsMovieExportEnableSound, &sound) && sound != 0;
    bool branded = TopLevelCode(settings, kQTSettingsFileType, &brand) && brand != 0;

    const char* muxer = "mov";
    switch (exporter.subType) {
    case FourCC("mpg4"):
        muxer = "mp4";
        break;
    case FourCC("M4V "):
        muxer = "ipod";
        break;
    case FourCC("3gpp"):
        // The 3GPP exporter writes 3GPP2 when its brand is one.
        muxer = branded && (brand == FourCC("3g2a") || brand == FourCC("3g2b") || brand == FourCC("kddi")) ? "3g2"
                                                                                                          : "3gp";
        break;
    case FourCC("3gp2"):
        muxer = "3g2";
        break;
    case FourCC("kddi"):
        muxer = "3g2";
        if (!branded) {
            brand = FourCC("kddi");
            branded = true;
        }
        break;
    default:
        break;
    }

    auto job = std::make_unique<ExportJob>();
    // The tracks in the movie's order: (file, stream, stretch).
    struct Entry {
        size_t source;
        int stream;
        int64_t num, den;
        const TrackRecord* track;   // of a composed movie; null for a movie's own file
    };
    std::vector<Entry> entries;
    const auto sourceOf = [&job](const std::string& path) {
        for (size_t i = 0; i < job->sources.size(); ++i)
            if (job->sources[i].path == path)
                return i;
        job->sources.emplace_back();
        job->sources.back().path = path;
        return job->sources.size() - 1;
    };
    if (movie.composed) {
        for (const auto& t : movie.tracks)
            if (t->media.type != 0 && !t->source.empty())
                entries.push_back({sourceOf(t->source), t->media.streamIndex, t->stretchNum, t->stretchDen, t.get()});
    } else {
        sourceOf(movie.path);
    }
    for (ExportSource& source : job->sources) {
        if (avformat_open_input(&source.input, source.path.c_str(), nullptr, nullptr) < 0)
            return badDataFormat;
        if (avformat_find_stream_info(source.input, nullptr) < 0)
            return badDataFormat;
        const unsigned n = source.input->nb_streams;
        source.outputIndex.assign(n, -1);
        source.stretchNum.assign(n, 1);
        source.stretchDen.assign(n, 1);
        source.counts.assign(n, 0);
        source.lastDts.assign(n, AV_NOPTS_VALUE);
        source.pending = av_packet_alloc();
        if (!source.pending)
            return memFullErr;
    }
    if (!movie.composed)
        for (unsigned i = 0; i < job->sources[0].input->nb_streams; ++i)
            entries.push_back({0, static_cast<int>(i), 1, 1, nullptr});
    for (const Entry& e : entries) {
        ExportSource& source = job->sources[e.source];
        if (e.stream < 0 || static_cast<unsigned>(e.stream) >= source.input->nb_streams)
            return invalidTrack;
        source.stretchNum[e.stream] = e.num;
        source.stretchDen[e.stream] = e.den;
    }
    if (avformat_alloc_output_context2(&job->output, nullptr, muxer, nullptr) < 0 || !job->output)
        return memFullErr;
    job->packet = av_packet_alloc();
    if (!job->packet)
        return memFullErr;

    bool anyVideo = false;
    for (const Entry& e : entries) {
        ExportSource& source = job->sources[e.source];
        const unsigned i = static_cast<unsigned>(e.stream);
        const AVStream* in = source.input->streams[i];
        const AVMediaType kind = in->codecpar->codec_type;
        // Timed text goes along with the pictures it belongs to.
        const bool take = (kind == AVMEDIA_TYPE_VIDEO && videoOn) || (kind == AVMEDIA_TYPE_AUDIO && soundOn) ||
                          (kind == AVMEDIA_TYPE_SUBTITLE && videoOn && in->codecpar->codec_id == AV_CODEC_ID_MOV_TEXT);
        if (!take || in->disposition & AV_DISPOSITION_ATTACHED_PIC)
            continue;
        // Sound exported as AMR must be AMR already: the movie's sound is compressed when it is
        // written.
        if (kind == AVMEDIA_TYPE_AUDIO && sound == kAmr && in->codecpar->codec_id != AV_CODEC_ID_AMR_NB)
            return cantFindHandler;
        AVStream* out = avformat_new_stream(job->output, nullptr);
        if (!out)
            return memFullErr;
        if (kind == AVMEDIA_TYPE_VIDEO && exporter.subType == FourCC("M4V ") && !job->transcode && e.source == 0 &&
            e.num == e.den && NeedsEncodingForIPod(*in->codecpar)) {
            if (const OSErr err = OpenTranscode(*job, in, out, settings); err != noErr)
                return err;
        } else if (avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) {
            return memFullErr;
        } else {
            out->codecpar->codec_tag = 0;
            out->time_base = in->time_base;
        }
        out->sample_aspect_ratio = in->sample_aspect_ratio;
        out->disposition = in->disposition;
        av_dict_copy(&out->metadata, in->metadata, 0);
        // The track's matrix (a text track's place over the pictures) goes along.
        MatrixRecord matrix;
        const bool placed = e.track ? !e.track->matrix.IsIdentity()
                                    : TrackMatrixOfStream(movie, static_cast<int>(i), &matrix);
        if (e.track)
            matrix = e.track->matrix;
        if (placed) {
            auto* side = reinterpret_cast<int32_t*>(
                av_stream_new_side_data(out, AV_PKT_DATA_DISPLAYMATRIX, sizeof(int32_t) * 9));
            if (!side)
                return memFullErr;
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    side[r * 3 + c] = matrix.matrix[r][c];
        }
        source.outputIndex[i] = out->index;
        anyVideo = anyVideo || kind == AVMEDIA_TYPE_VIDEO;
    }
    if (job->output->nb_streams == 0)
        return invalidMovie;
    for (const ExportSource& source : job->sources)
        av_dict_copy(&job->output->metadata, source.input->metadata, 0);
    for (const char* key : {"major_brand", "minor_version", "compatible_brands", "encoder"})
        av_dict_set(&job->output->metadata, key, nullptr, 0);

    // An audio-only MPEG-4 file named .m4a carries the brand audio players look for.
    if (exporter.subType == FourCC("mpg4") && !anyVideo && EndsWithNoCase(spec.path, ".m4a")) {
        brand = FourCC("M4A ");
        branded = true;
    }
    AVDictionary* options = nullptr;
    if (branded) {
        const char text[5] = {static_cast<char>(brand >> 24), static_cast<char>(brand >> 16),
                              static_cast<char>(brand >> 8), static_cast<char>(brand), 0};
        av_dict_set(&options, "brand", text, 0);
    }

    if (const OSErr err = OpenTemporary(*job, spec.path); err != noErr) {
        av_dict_free(&options);
        return err;
    }
    constexpr int kBufferSize = 1 << 16;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
    if (!buffer) {
        av_dict_free(&options);
        return memFullErr;
    }
    job->output->pb = avio_alloc_context(buffer, kBufferSize, 1, &job->file, nullptr, WriteOutput, SeekOutput);
    if (!job->output->pb) {
        av_free(buffer);
        av_dict_free(&options);
        return memFullErr;
    }
    const int header = avformat_write_header(job->output, &options);
    av_dict_free(&options);
    if (header < 0)
        return job->file.error ? ioErr : cantFindHandler;   // the file type cannot hold a codec

    // Progress by decode time against the movie's length.
    double length = movie.scale > 0 ? static_cast<double>(movie.duration) / movie.scale : 0.0;
    if (!movie.composed && job->sources[0].input->duration > 0)
        length = static_cast<double>(job->sources[0].input->duration) / AV_TIME_BASE;
    Fixed reported = 0;
    // The next packet of a source that belongs to a track it exports, stretched; false at its end.
    const auto next = [](ExportSource& source, OSErr& err) {
        for (;;) {
            const int got = av_read_frame(source.input, source.pending);
            if (got == AVERROR_EOF) {
                source.ended = true;
                return false;
            }
            if (got < 0) {
                err = badDataFormat;
                return false;
            }
            AVPacket* p = source.pending;
            const int in = p->stream_index;
            if (in < 0 || static_cast<size_t>(in) >= source.outputIndex.size() || source.outputIndex[in] < 0) {
                av_packet_unref(p);
                continue;
            }
            if (p->flags & AV_PKT_FLAG_CORRUPT) {
                err = badDataFormat;
                return false;
            }
            ++source.counts[in];
            const int64_t num = source.stretchNum[in], den = source.stretchDen[in];
            if (num != den) {
                // Each end is stretched, so the durations add up to the stretched length.
                const int64_t from = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
                if (from != AV_NOPTS_VALUE && p->duration > 0)
                    p->duration = av_rescale(from + p->duration, num, den) - av_rescale(from, num, den);
                if (p->dts != AV_NOPTS_VALUE)
                    p->dts = av_rescale(p->dts, num, den);
                if (p->pts != AV_NOPTS_VALUE)
                    p->pts = av_rescale(p->pts, num, den);
                int64_t& last = source.lastDts[in];
                if (p->dts != AV_NOPTS_VALUE && last != AV_NOPTS_VALUE && p->dts <= last)
                    p->dts = last + 1;
                if (p->pts != AV_NOPTS_VALUE && p->dts != AV_NOPTS_VALUE && p->pts < p->dts)
                    p->pts = p->dts;
                if (p->dts != AV_NOPTS_VALUE)
                    last = p->dts;
            }
            return true;
        }
    };
    const auto seconds = [](const ExportSource& source) {
        const AVPacket* p = source.pending;
        const int64_t at = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
        return at == AV_NOPTS_VALUE ? 0.0 : static_cast<double>(at) * av_q2d(source.input->streams[p->stream_index]->time_base);
    };
    std::vector<bool> held(job->sources.size(), false);
    for (;;) {
        // Sources are interleaved by time, so the muxer holds little.
        ExportSource* chosen = nullptr;
        size_t chosenIndex = 0;
        for (size_t k = 0; k < job->sources.size(); ++k) {
            ExportSource& source = job->sources[k];
            if (!held[k] && !source.ended) {
                OSErr err = noErr;
                held[k] = next(source, err);
                if (err != noErr)
                    return err;
            }
            if (held[k] && (!chosen || seconds(source) < seconds(*chosen))) {
                chosen = &source;
                chosenIndex = k;
            }
        }
        if (!chosen)
            break;
        held[chosenIndex] = false;
        AVPacket* p = chosen->pending;
        const int in = p->stream_index;
        const AVStream* inStream = chosen->input->streams[in];
        const int64_t at = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
        if (job->transcode && chosenIndex == 0 && in == job->transcode->input) {
            const OSErr err = EncodePacket(*job, p);
            av_packet_unref(p);
            if (err != noErr)
                return err;
        } else {
            const AVStream* outStream = job->output->streams[chosen->outputIndex[in]];
            p->stream_index = chosen->outputIndex[in];
            av_packet_rescale_ts(p, inStream->time_base, outStream->time_base);
            p->pos = -1;
            if (av_interleaved_write_frame(job->output, p) < 0)
                return job->file.error ? ioErr : badDataFormat;
        }
        if (exporter.progress && length > 0 && at != AV_NOPTS_VALUE) {
            double done = static_cast<double>(at) * av_q2d(inStream->time_base) / length;
            done = done < 0 ? 0 : done > 1 ? 1 : done;
            const auto fraction = static_cast<Fixed>(done * 0x10000);
            // About every thousandth of the way, so a procedure is not called per packet.
            if (fraction - reported >= 0x41) {
                reported = fraction;
                if (const OSErr err = exporter.progress(&movie, movieProgressUpdatePercent, progressOpExportMovie,
                                                        fraction, exporter.refCon);
                    err != noErr)
                    return err;
            }
        }
    }
    // A file cut short ends early: fewer samples than its index lists.
    for (const ExportSource& source : job->sources)
        for (unsigned i = 0; i < source.input->nb_streams; ++i)
            if (source.outputIndex[i] >= 0 &&
                source.counts[i] < avformat_index_get_entries_count(source.input->streams[i]))
                return badDataFormat;
    if (job->transcode)
        if (const OSErr err = EncodePacket(*job, nullptr); err != noErr)
            return err;
    if (av_write_trailer(job->output) < 0)
        return ioErr;
    avio_flush(job->output->pb);
    if (job->output->pb->error < 0 || job->file.error)
        return ioErr;
    const int fd = job->file.fd;
    job->file.fd = -1;
    if (::ftruncate(fd, job->file.size) != 0 || ::close(fd) != 0)
        return ioErr;
    if (::rename(job->temporary.c_str(), spec.path.c_str()) != 0)
        return ioErr;
    job->temporary.clear();
    return noErr;
}

OSErr MovieExportToFile(ComponentInstance exporter, const FSSpec& spec, Movie movie, Track onlyThisTrack,
                        TimeValue64 startTime, TimeValue64 duration)
{
    if (!Initialised())
        return qtmlNotInitialized;
    if (!exporter || !movie)
        return paramErr;
    if (spec.path.empty())
        return bdNamErr;
    if (Utf16Length(spec.path) > 255)
        return pathTooLong;
    // The whole movie only.
    if (onlyThisTrack || startTime != 0 || (duration != movie->duration && duration >= 0))
        return paramErr;
    if (movie->writing && !WrittenToTheEnd(*movie))   // not written to its end
        return invalidMovie;
    if (movie->path.empty() && !(movie->composed && !movie->tracks.empty()))
        return invalidMovie;
    if (exporter->progress)
        exporter->progress(movie, movieProgressOpen, progressOpExportMovie, 0, exporter->refCon);
    const OSErr err = MovieDamaged(*movie) ? badDataFormat : Export(*exporter, spec, *movie);
    if (exporter->progress)
        exporter->progress(movie, movieProgressClose, progressOpExportMovie, err == noErr ? 0x10000 : 0,
                           exporter->refCon);
    return err;
}

} // namespace

void FillExport(glue::Table& t)
{
    t.OpenADefaultComponent = OpenADefaultComponent;
    t.CloseComponent = CloseComponent;
    t.MovieExportGetSettingsAsAtomContainer = MovieExportGetSettingsAsAtomContainer;
    t.MovieExportSetSettingsFromAtomContainer = MovieExportSetSettingsFromAtomContainer;
    t.MovieExportSetProgressProc = MovieExportSetProgressProc;
    t.MovieExportToFile = MovieExportToFile;
}

} // namespace lib
} // namespace qtml
