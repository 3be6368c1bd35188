// libqtml.so: movies being written. The muxer of the file type (libavformat) writes the file:
// samples are handed to it as packets (stream copy), the index is written by AddMovieResource.
#include "platform/quicktime/lib/Library.h"
#include "platform/quicktime/lib/Movies.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace qtml {

struct HeldSample {
    MediaRecord* media = nullptr;
    AVPacket* packet = nullptr;
};

struct WriteState {
    ~WriteState()
    {
        for (HeldSample& h : held)
            av_packet_free(&h.packet);
        if (context) {
            if (context->pb)
                avio_closep(&context->pb);
            avformat_free_context(context);
        }
        // Whatever did not become a complete movie is not left behind.
        if (!finished && created && !path.empty())
            ::unlink(path.c_str());
    }
    std::string path;
    OSType fileType = 0;
    // The user-data texts by type, in the order first set; applied when the index is written.
    std::vector<std::pair<OSType, std::string>> texts;
    bool created = false;
    bool finished = false;
    bool headerWritten = false;
    bool failed = false;
    AVFormatContext* context = nullptr;
    std::vector<HeldSample> held;
    // Per media (the track's): its stream, its description and the next decode time.
    struct Output {
        MediaRecord* media = nullptr;
        bool described = false;
        SampleDescription description;
        AVStream* stream = nullptr;
        TimeValue64 nextDecode = 0;
    };
    std::vector<Output> outputs;
};

void WriteStateDeleter::operator()(WriteState* state) const { delete state; }

namespace lib {

namespace {

// UTF-16 units of a UTF-8 path: one per character, two beyond the basic plane.
size_t Utf16Units(const std::string& text)
{
    size_t units = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c & 0xC0) == 0x80)
            continue;
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

const char* MuxerFor(OSType fileType)
{
    if (fileType == FourCC("mpg4"))
        return "mp4";
    if (fileType == FourCC("3gpp"))
        return "3gp";
    if (fileType == FourCC("3gp2"))
        return "3g2";
    return "mov";
}

uint32_t Big32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A descriptor's tag and length at `at` (lengths of one to four bytes); false past `end`.
bool ReadDescriptor(const std::vector<uint8_t>& d, size_t& at, size_t end, uint8_t* tag, size_t* length)
{
    if (at >= end)
        return false;
    *tag = d[at++];
    *length = 0;
    for (int i = 0; i < 4; ++i) {
        if (at >= end)
            return false;
        const uint8_t b = d[at++];
        *length = (*length << 7) | (b & 0x7F);
        if (!(b & 0x80))
            return *length <= end - at;
    }
    return false;
}

// What a compressor's 'wave' contents (frma first) tell the muxer: the decoder configuration of
// an ES descriptor ('esds') and its average bit rate. Other codecs' atoms (AMR's 'damr') are
// written by the muxer itself. False when the contents are not atoms.
bool ReadWave(const std::vector<uint8_t>& wave, std::vector<uint8_t>* config, int64_t* bitRate)
{
    if (wave.size() < 12 || std::memcmp(wave.data() + 4, "frma", 4) != 0)
        return false;
    for (size_t at = 0; at + 8 <= wave.size();) {
        const uint32_t size = Big32(wave.data() + at);
        if (size == 0)
            break;   // the terminator
        if (size < 8 || size > wave.size() - at)
            return false;
        if (std::memcmp(wave.data() + at + 4, "esds", 4) == 0 && size >= 12) {
            const size_t end = at + size;
            size_t p = at + 12;
            uint8_t tag = 0;
            size_t length = 0;
            if (!ReadDescriptor(wave, p, end, &tag, &length) || tag != 0x03 || length < 3)
                return false;
            p += 3;   // ES id and flags
            if (!ReadDescriptor(wave, p, end, &tag, &length) || tag != 0x04 || length < 13)
                return false;
            const size_t configEnd = p + length;
            *bitRate = Big32(wave.data() + p + 9);
            p += 13;
            if (p < configEnd && ReadDescriptor(wave, p, configEnd, &tag, &length) && tag == 0x05)
                config->assign(wave.begin() + static_cast<std::ptrdiff_t>(p),
                               wave.begin() + static_cast<std::ptrdiff_t>(p + length));
        }
        at += size;
    }
    return true;
}

// A plain 3GPP text description: no scrolling, centred at the bottom on a transparent
// background, white 18-point text of the one font.
const std::vector<uint8_t>& DefaultTextContents()
{
    static const std::vector<uint8_t> contents = [] {
        std::vector<uint8_t> d = {
            0, 0, 0, 0,               // display flags
            1, 0xFF,                  // centred, at the bottom
            0, 0, 0, 0,               // background colour (RGBA)
            0, 0, 0, 0, 0, 0, 0, 0,   // text box (top, left, bottom, right)
            0, 0, 0, 0,               // style record: first and last character
            0, 1, 0, 18,              // font 1, plain, 18 points
            0xFF, 0xFF, 0xFF, 0xFF,   // text colour (RGBA)
        };
        const char name[] = "Sans-Serif";
        const uint8_t length = sizeof(name) - 1;
        const uint32_t size = 8 + 2 + 2 + 1 + length;
        for (int shift = 24; shift >= 0; shift -= 8)
            d.push_back(static_cast<uint8_t>(size >> shift));
        d.insert(d.end(), {'f', 't', 'a', 'b', 0, 1, 0, 1, length});
        d.insert(d.end(), name, name + length);
        return d;
    }();
    return contents;
}

TrackRecord* TrackOf(MovieRecord& movie, const MediaRecord* media)
{
    for (const auto& t : movie.tracks)
        if (&t->media == media)
            return t.get();
    return nullptr;
}

WriteState::Output* OutputOf(WriteState& w, MediaRecord* media)
{
    for (WriteState::Output& o : w.outputs)
        if (o.media == media)
            return &o;
    return nullptr;
}

OSErr Fail(WriteState& w, OSErr err)
{
    w.failed = true;
    return err;
}

// Makes the streams of the described media and writes the file's header.
OSErr WriteHeader(WriteState& w)
{
    for (WriteState::Output& o : w.outputs) {
        if (!o.described)
            continue;
        AVStream* s = avformat_new_stream(w.context, nullptr);
        if (!s)
            return memFullErr;
        AVCodecParameters* par = s->codecpar;
        const bool video = o.media->type == VideoMediaType;
        const bool text = o.media->type == TextMediaType;
        std::vector<uint8_t> extension = video  ? o.description.image.extension
                                         : text ? o.description.text.contents
                                                : o.description.sound.waveExtension;
        if (text) {
            // The muxer writes the file type's own entry ('text' in a movie, 'tx3g' elsewhere)
            // with these contents after its header.
            par->codec_type = AVMEDIA_TYPE_SUBTITLE;
            par->codec_id = AV_CODEC_ID_MOV_TEXT;
            if (extension.empty())
                extension = DefaultTextContents();
        } else if (video) {
            const ImageDescription& d = o.description.image;
            par->codec_type = AVMEDIA_TYPE_VIDEO;
            par->codec_id = CodecForFourCC(d.cType, true);
            par->width = d.width;
            par->height = d.height;
            par->codec_tag = 0;
            par->bits_per_coded_sample = d.depth;
            if (par->codec_id == AV_CODEC_ID_RAWVIDEO && d.depth == 24)
                par->format = AV_PIX_FMT_RGB24;
            if (d.hSpacing > 0 && d.vSpacing > 0 && (d.hSpacing != 1 || d.vSpacing != 1))
                par->sample_aspect_ratio = AVRational{static_cast<int>(d.hSpacing), static_cast<int>(d.vSpacing)};
        } else {
            const SoundDescription& d = o.description.sound;
            par->codec_type = AVMEDIA_TYPE_AUDIO;
            par->codec_id = CodecForFourCC(d.dataFormat, false);
            par->sample_rate = static_cast<int>(d.sampleRate >> 16);
            av_channel_layout_default(&par->ch_layout, d.numChannels);
            par->bits_per_coded_sample = d.sampleSize;
            // Codecs of packets that stand for a fixed number of sample frames.
            if (d.compressionID != 0 && d.samplesPerPacket > 1)
                par->frame_size = d.samplesPerPacket;
            if (d.compressionID != 0 && d.bytesPerPacket > 0)
                par->block_align = d.bytesPerPacket * d.numChannels;
            std::vector<uint8_t> config;
            int64_t bitRate = 0;
            if (ReadWave(extension, &config, &bitRate)) {
                extension = std::move(config);
                par->bit_rate = bitRate;
            }
        }
        if (par->codec_id == AV_CODEC_ID_NONE)
            return cantFindHandler;
        if (!extension.empty()) {
            par->extradata = static_cast<uint8_t*>(av_mallocz(extension.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!par->extradata)
                return memFullErr;
            std::memcpy(par->extradata, extension.data(), extension.size());
            par->extradata_size = static_cast<int>(extension.size());
        }
        s->time_base = AVRational{1, o.media->scale};
        // The muxer ends a timed text early, with an empty sample of its own, when a packet of
        // another stream has a decode time past the text's end, comparing the numbers of
        // different time bases; in microseconds the text's are the larger, as they are in a
        // remuxed file's.
        if (text)
            s->time_base = AVRational{1, 1000000};
        o.stream = s;
    }
    if (avformat_write_header(w.context, nullptr) < 0)
        return ioErr;
    w.headerWritten = true;
    return noErr;
}

OSErr WritePacket(WriteState& w, MediaRecord* media, AVPacket* packet)
{
    WriteState::Output* o = OutputOf(w, media);
    if (!o || !o->stream)
        return noErr;   // a media without a description when the header was written
    packet->stream_index = o->stream->index;
    av_packet_rescale_ts(packet, AVRational{1, media->scale}, o->stream->time_base);
    return av_interleaved_write_frame(w.context, packet) < 0 ? ioErr : noErr;
}

OSErr FlushHeld(WriteState& w)
{
    OSErr err = noErr;
    for (HeldSample& h : w.held) {
        if (err == noErr)
            err = WritePacket(w, h.media, h.packet);
        av_packet_free(&h.packet);
    }
    w.held.clear();
    return err;
}

// The muxer's metadata key of a user-data text in the file type: QuickTime movies keep the
// author as such (read back as the artist); the MPEG-4 family's item list has only the artist.
const char* MetadataKeyFor(OSType fileType, OSType type)
{
    const bool movie = fileType != FourCC("mpg4") && fileType != FourCC("3gpp") && fileType != FourCC("3gp2");
    switch (type) {
    case kUserDataTextAlbum:
        return "album";
    case kUserDataTextAuthor:
        return movie ? "author" : "artist";
    case kUserDataTextCopyright:
        return "copyright";
    case kUserDataTextComment:
        return "comment";
    case kUserDataTextFullName:
        return "title";
    default:
        return nullptr;
    }
}

OSErr ApplyTexts(WriteState& w)
{
    for (const auto& [type, text] : w.texts) {
        const char* key = MetadataKeyFor(w.fileType, type);
        if (key && av_dict_set(&w.context->metadata, key, text.c_str(), 0) < 0)
            return memFullErr;
    }
    return noErr;
}

OSErr SetText(Movie movie, OSType type, const std::string* text)
{
    if (!Initialised())
        return qtmlNotInitialized;
    if (!movie || !movie->writing)
        return invalidMovie;
    WriteState& w = *movie->writing;
    if (w.finished || !MetadataKeyFor(w.fileType, type))
        return paramErr;
    auto it = std::find_if(w.texts.begin(), w.texts.end(), [type](const auto& t) { return t.first == type; });
    try {
        if (!text) {
            if (it != w.texts.end())
                w.texts.erase(it);
        } else if (it != w.texts.end()) {
            it->second = *text;
        } else {
            w.texts.emplace_back(type, *text);
        }
    } catch (const std::bad_alloc&) {
        return memFullErr;
    }
    return noErr;
}

OSErr AddUserDataText(Movie movie, OSType type, const std::string& text) { return SetText(movie, type, &text); }

OSErr RemoveUserDataText(Movie movie, OSType type) { return SetText(movie, type, nullptr); }

OSErr CreateMovieFile(const FSSpec& spec, OSType fileType, uint32_t flags, Movie* movie)
{
    if (!Initialised())
        return qtmlNotInitialized;
    if (!movie)
        return paramErr;
    *movie = nullptr;
    if (spec.path.empty())
        return bdNamErr;
    if (Utf16Units(spec.path) > 255)
        return pathTooLong;
    auto m = std::make_unique<MovieRecord>();
    m->path = spec.path;
    m->scale = 600;
    m->writing.reset(new (std::nothrow) WriteState);
    if (!m->writing)
        return memFullErr;
    WriteState& w = *m->writing;
    const int openFlags = O_WRONLY | O_CREAT | O_CLOEXEC | ((flags & createMovieFileDeleteCurFile) ? O_TRUNC : O_EXCL);
    const int fd = ::open(spec.path.c_str(), openFlags, 0644);
    if (fd < 0)
        return errno == EEXIST ? dupFNErr : ioErr;
    ::close(fd);
    w.path = spec.path;
    w.fileType = fileType;
    w.created = true;
    if (avformat_alloc_output_context2(&w.context, nullptr, MuxerFor(fileType), nullptr) < 0 || !w.context)
        return memFullErr;
    if (avio_open(&w.context->pb, spec.path.c_str(), AVIO_FLAG_WRITE) < 0)
        return ioErr;
    *movie = m.release();
    return noErr;
}

Track NewMovieTrack(Movie movie, Fixed width, Fixed height, int16_t)
{
    if (!movie || !movie->writing || movie->writing->headerWritten || !movie->writing->held.empty())
        return nullptr;
    auto t = std::unique_ptr<TrackRecord>(new (std::nothrow) TrackRecord);
    if (!t)
        return nullptr;
    t->movie = movie;
    t->media.movie = movie;
    t->media.image.width = static_cast<int16_t>(width >> 16);
    t->media.image.height = static_cast<int16_t>(height >> 16);
    movie->tracks.push_back(std::move(t));
    return movie->tracks.back().get();
}

Media NewTrackMedia(Track track, OSType mediaType, TimeScale scale)
{
    if (!track || !track->movie || !track->movie->writing || scale <= 0 ||
        (mediaType != VideoMediaType && mediaType != SoundMediaType && mediaType != TextMediaType))
        return nullptr;
    WriteState& w = *track->movie->writing;
    if (w.headerWritten || !w.held.empty() || track->media.type != 0)
        return nullptr;
    track->media.type = mediaType;
    track->media.scale = scale;
    WriteState::Output o;
    o.media = &track->media;
    w.outputs.push_back(o);
    return &track->media;
}

OSErr SetTrackMatrix(Track track, const MatrixRecord* matrix)
{
    if (!track || !matrix || !track->movie || !track->movie->writing || track->movie->writing->finished)
        return paramErr;
    track->matrix = *matrix;
    return noErr;
}

OSErr SetMediaSampleDescription(Media media, const SampleDescription& description)
{
    if (!media || !media->movie || !media->movie->writing)
        return invalidMedia;
    WriteState& w = *media->movie->writing;
    WriteState::Output* o = OutputOf(w, media);
    if (!o)
        return invalidMedia;
    if (w.failed || w.finished || w.headerWritten || o->described)
        return paramErr;
    try {
        o->description = description;
    } catch (const std::bad_alloc&) {
        return memFullErr;
    }
    o->described = true;
    return noErr;
}

OSErr AddMediaSample2(Media media, const uint8_t* data, int64_t size, TimeValue64 decodeDuration,
                      TimeValue64 displayOffset, const SampleDescription* description, uint32_t flags,
                      TimeValue64* decodeTime)
{
    if (!media || !media->movie || !media->movie->writing)
        return invalidMedia;
    WriteState& w = *media->movie->writing;
    WriteState::Output* o = OutputOf(w, media);
    if (!o)
        return invalidMedia;
    if (w.failed || w.finished)
        return paramErr;
    if (!data || size <= 0 || size > INT32_MAX || decodeDuration < 0)
        return paramErr;
    if (!o->described) {
        if (!description || w.headerWritten)
            return paramErr;
        o->description = *description;
        o->described = true;
        // The compressor's delay is played before the track's start (an edit of the muxer's).
        if (media->type == SoundMediaType && description->sound.primingFrames > 0)
            o->nextDecode = -static_cast<TimeValue64>(description->sound.primingFrames);
    }
    AVPacket* packet = av_packet_alloc();
    if (!packet || av_new_packet(packet, static_cast<int>(size)) < 0) {
        av_packet_free(&packet);
        return Fail(w, memFullErr);
    }
    std::memcpy(packet->data, data, static_cast<size_t>(size));
    packet->dts = o->nextDecode;
    packet->pts = o->nextDecode + displayOffset;
    packet->duration = decodeDuration;
    if (!(flags & mediaSampleNotSync))
        packet->flags |= AV_PKT_FLAG_KEY;
    if (decodeTime)
        *decodeTime = o->nextDecode;
    o->nextDecode += decodeDuration;
    media->duration = o->nextDecode;
    media->dataSize += size;

    if (!w.headerWritten) {
        try {
            w.held.push_back(HeldSample{media, packet});
        } catch (const std::bad_alloc&) {
            av_packet_free(&packet);
            return Fail(w, memFullErr);
        }
        for (const WriteState::Output& each : w.outputs)
            if (!each.described)
                return noErr;
        if (const OSErr err = WriteHeader(w); err != noErr)
            return Fail(w, err);
        if (const OSErr err = FlushHeld(w); err != noErr)
            return Fail(w, err);
        return noErr;
    }
    const OSErr err = WritePacket(w, media, packet);
    av_packet_free(&packet);
    return err == noErr ? noErr : Fail(w, err);
}

OSErr AddMovieResource(Movie movie)
{
    if (!movie || !movie->writing)
        return invalidMovie;
    WriteState& w = *movie->writing;
    if (w.failed)
        return ioErr;
    if (w.finished)
        return noErr;
    if (!w.headerWritten) {
        bool any = false;
        for (const WriteState::Output& o : w.outputs)
            any = any || o.described;
        if (!any)
            return Fail(w, invalidMovie);   // a movie without a sample is no movie
        if (const OSErr err = WriteHeader(w); err != noErr)
            return Fail(w, err);
        if (const OSErr err = FlushHeld(w); err != noErr)
            return Fail(w, err);
    }
    if (const OSErr err = ApplyTexts(w); err != noErr)
        return Fail(w, err);
    // The tracks' matrices go into their headers, which the muxer writes with the index.
    for (const WriteState::Output& o : w.outputs) {
        const TrackRecord* track = TrackOf(*movie, o.media);
        if (!o.stream || !track || track->matrix.IsIdentity())
            continue;
        auto* side = reinterpret_cast<int32_t*>(
            av_stream_new_side_data(o.stream, AV_PKT_DATA_DISPLAYMATRIX, sizeof(int32_t) * 9));
        if (!side)
            return Fail(w, memFullErr);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                side[r * 3 + c] = track->matrix.matrix[r][c];
    }
    if (av_write_trailer(w.context) < 0)
        return Fail(w, ioErr);
    // A failed close (the last bytes not reaching the disk) is a failed movie.
    if (avio_closep(&w.context->pb) < 0)
        return Fail(w, ioErr);
    TimeValue64 longest = 0;
    for (const WriteState::Output& o : w.outputs)
        if (o.media->scale > 0)
            longest = std::max<TimeValue64>(longest, av_rescale(o.nextDecode, movie->scale, o.media->scale));
    movie->duration = longest;
    w.finished = true;
    return noErr;
}

} // namespace

bool WrittenToTheEnd(const MovieRecord& movie) { return movie.writing && movie.writing->finished; }

bool TrackMatrixOfStream(const MovieRecord& movie, int streamIndex, MatrixRecord* matrix)
{
    const MediaRecord* media = nullptr;
    if (movie.writing) {
        for (const WriteState::Output& o : movie.writing->outputs)
            if (o.stream && o.stream->index == streamIndex)
                media = o.media;
    } else {
        for (const auto& t : movie.tracks)
            if (t->media.streamIndex == streamIndex)
                media = &t->media;
    }
    for (const auto& t : movie.tracks) {
        if (&t->media != media || t->matrix.IsIdentity())
            continue;
        *matrix = t->matrix;
        return true;
    }
    return false;
}

void FillWriting(glue::Table& t)
{
    t.CreateMovieFile = CreateMovieFile;
    t.NewMovieTrack = NewMovieTrack;
    t.NewTrackMedia = NewTrackMedia;
    t.AddMediaSample2 = AddMediaSample2;
    t.AddMovieResource = AddMovieResource;
    t.SetTrackMatrix = SetTrackMatrix;
    t.SetMediaSampleDescription = SetMediaSampleDescription;
    t.AddUserDataText = AddUserDataText;
    t.RemoveUserDataText = RemoveUserDataText;
}

} // namespace lib
} // namespace qtml
