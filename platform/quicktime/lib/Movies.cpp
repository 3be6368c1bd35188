// libqtml.so: movies, tracks and media as an in-memory model. The movie's own atoms give what
// libavformat does not hand out (the movie time scale and duration, each track's enabled flag,
// matrix, leading empty edit and composition offsets); libavformat's index (edit lists ignored)
// gives each media's sample table. Sample data is read from the file by position.
#include "platform/quicktime/lib/Library.h"
#include "platform/quicktime/lib/Movies.h"
#include "platform/win/MediaFileOpen.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <numeric>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace qtml {

namespace lib {

namespace {

// Bounds of what a movie may claim before it is refused as damaged.
constexpr uint64_t kMaxMoovBytes = 256ull << 20;
// Reaching this count ends Walk without an error: what was visited is kept and the remaining atoms
// of that level are ignored.
constexpr int kMaxAtomsPerLevel = 100000;
// Limits ParseTrak's recursion. An ordinary track needs four levels: trak, mdia, minf and stbl.
constexpr int kMaxDepth = 12;
// Larger samples are marked damaged by BuildMedia. It also caps a GetMediaSample batch when the
// caller gives no byte limit.
constexpr int64_t kMaxSampleBytes = 256ll << 20;

uint32_t BE32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t BE64(const uint8_t* p) { return (uint64_t{BE32(p)} << 32) | BE32(p + 4); }

// What one 'trak' says about itself, gathered by ParseTrak from whatever depth it was found at.
// NewMovieFromFile copies part of it to the TrackRecord and BuildMedia uses the rest.
struct TrakAtoms {
    bool enabled = true;
    MatrixRecord matrix;
    int64_t emptyEdit = 0;                // movie units
    int64_t editDuration = -1;            // movie units of the edits that show media; -1 no edit list
    std::vector<EditEntry> edits;
    std::vector<int32_t> ctts;            // composition offset per sample
    bool cttsSeen = false;
    // Serves as the media type when libavformat's codec type is not video, audio or MOV text.
    OSType handler = 0;
    // Stays -1 when no 'mdhd' gave a length; BuildMedia then takes the stream's duration.
    int64_t mediaDuration = -1;
    int64_t lastDelta = -1;    // the time-to-sample table's length of the last sample; -1 none
    // A sample takes at least one byte of the file: no table may describe more samples.
    uint64_t maxSamples = 0;
    int32_t entryWidth = 0;    // the first sample entry's size, read as a visual entry
    int32_t entryHeight = 0;
};

// The tracks stay in file order, because NewMovieFromFile pairs them with libavformat's streams by
// index. A scale left at 0, as without an 'mvhd', gets the movie refused.
struct MoovAtoms {
    TimeScale scale = 0;
    int64_t duration = 0;
    std::vector<TrakAtoms> traks;
};

// Walks `[p, end)` calling `visit(type, body, bodyEnd)` for each atom; false on a damaged atom.
template <class Visit> bool Walk(const uint8_t* p, const uint8_t* end, Visit&& visit)
{
    for (int n = 0; p < end && n < kMaxAtomsPerLevel; ++n) {
        // Left-over bytes too few for an atom head count as damage, not as padding.
        if (end - p < 8)
            return false;
        uint64_t size = BE32(p);
        const OSType type = BE32(p + 4);
        size_t head = 8;
        if (size == 1) {
            if (end - p < 16)
                return false;
            size = BE64(p + 8);
            head = 16;
        } else if (size == 0) {
            // Size 0 means the atom takes all that is left of its parent.
            size = static_cast<uint64_t>(end - p);
        }
        // A size of at least the head guarantees that the walk advances, and the upper bound keeps
        // the body inside its parent, so visitors may trust bodyEnd.
        if (size < head || size > static_cast<uint64_t>(end - p))
            return false;
        if (!visit(type, p + head, p + size))
            return false;
        p += size;
    }
    return true;
}

// Splits the edit list into the leading delay, the length of media shown and the edits themselves.
// In movie units, the entries {600, -1} and {1200, 1024} give emptyEdit 600, editDuration 1200 and
// two edits.
bool ParseElst(const uint8_t* p, const uint8_t* end, TrakAtoms& t)
{
    if (end - p < 8)
        return false;
    const int version = p[0];
    const uint64_t count = BE32(p + 4);
    const size_t entry = version == 1 ? 20 : 12;
    p += 8;
    // Checked before any entry is read, by division so that a huge count cannot overflow: 30 bytes
    // left hold two 12-byte entries, so a count of 3 is refused.
    if (count > static_cast<uint64_t>(end - p) / entry)
        return false;
    bool usable = true;
    t.edits.clear();
    for (uint64_t i = 0; i < count; ++i, p += entry) {
        const int64_t duration = version == 1 ? static_cast<int64_t>(BE64(p)) : BE32(p);
        const int64_t mediaTime = version == 1 ? static_cast<int64_t>(BE64(p + 8)) : static_cast<int32_t>(BE32(p + 4));
        // A negative duration or a media time before the media: the list is not used beyond
        // its leading empty edit (the track shows its media from its offset on).
        usable = usable && duration >= 0 && mediaTime >= -1;
        if (usable)
            t.edits.push_back(EditEntry{duration, mediaTime});
        // A media time of -1 marks an empty edit; any other entry adds its length to what the
        // track shows.
        if (mediaTime != -1) {
            // What the track shows: AAC's priming, say, lies before the edit's start.
            if (duration >= 0 && t.editDuration <= INT64_MAX - duration)
                t.editDuration = std::max<int64_t>(t.editDuration, 0) + duration;
            continue;
        }
        // Only empty edits before the first media edit delay the track. Later ones are gaps, which
        // live in the edits list alone.
        if (t.editDuration < 0 && duration > 0 && t.emptyEdit <= INT64_MAX - duration)
            t.emptyEdit += duration;
    }
    // Replaces an unusable list with the leading delay, if there is one, and a single edit from
    // media time 0. Its length is chosen so that both together end exactly on INT64_MAX.
    if (!usable) {
        t.edits.clear();
        if (t.emptyEdit > 0)
            t.edits.push_back(EditEntry{t.emptyEdit, -1});
        t.edits.push_back(EditEntry{INT64_MAX - t.emptyEdit, 0});
    }
    return true;
}

// Expands the run-length table to one offset per sample, so BuildMedia can index it by sample
// number: the pairs (2, 0) and (1, 512) become 0, 0, 512.
bool ParseCtts(const uint8_t* p, const uint8_t* end, TrakAtoms& t)
{
    if (end - p < 8)
        return false;
    const uint64_t count = BE32(p + 4);
    p += 8;
    if (count > static_cast<uint64_t>(end - p) / 8)
        return false;
    t.cttsSeen = true;
    for (uint64_t i = 0; i < count; ++i, p += 8) {
        const uint32_t samples = BE32(p);
        // Read as signed whatever the table's version; BuildMedia shifts negative offsets away.
        const auto offset = static_cast<int32_t>(BE32(p + 4));
        // Never more offsets than the file could have samples.
        if (samples > t.maxSamples || t.ctts.size() + samples > t.maxSamples)
            return false;
        t.ctts.insert(t.ctts.end(), samples, offset);
    }
    return true;
}

bool ParseTkhd(const uint8_t* p, const uint8_t* end, TrakAtoms& t)
{
    const int version = end - p >= 1 ? p[0] : 0;
    // The matrix follows 4 bytes of version and flags, 20 bytes of times, id and duration (32 in
    // version 1, whose times are 64-bit) and 16 bytes of layout fields. So it starts at 40 or 52,
    // and the body must hold 76 or 88 bytes.
    const size_t matrixAt = version == 1 ? 4 + 32 + 16 : 4 + 20 + 16;
    if (end - p < static_cast<ptrdiff_t>(matrixAt + 36))
        return false;
    // The lowest bit of the 24-bit flags says whether the track is enabled.
    t.enabled = (p[3] & 1) != 0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            t.matrix.matrix[r][c] = static_cast<Fixed>(BE32(p + matrixAt + (r * 3 + c) * 4));
    return true;
}

// Walks a track's atoms and goes down into the containers that matter, all writing to the same
// TrakAtoms, so nesting is flattened. Atoms of other types are skipped; a false from any parser
// stops the walk and fails the whole movie.
bool ParseTrak(const uint8_t* p, const uint8_t* end, TrakAtoms& t, int depth)
{
    if (depth > kMaxDepth)
        return false;
    return Walk(p, end, [&](OSType type, const uint8_t* b, const uint8_t* e) {
        switch (type) {
        case FourCC("tkhd"): return ParseTkhd(b, e, t);
        case FourCC("elst"): return ParseElst(b, e, t);
        case FourCC("ctts"): return ParseCtts(b, e, t);
        case FourCC("stts"):
            // Version and flags, entry count, then (count, delta) pairs: the last pair's delta.
            if (e - b >= 8) {
                const uint64_t entries = BE32(b + 4);
                // Bounds the count before it is used as an offset. With the pairs (9, 100) and (1,
                // 40) the last delta lies at byte 8 + 8 + 4 = 20 and is 40.
                if (entries > 0 && entries <= static_cast<uint64_t>(e - b - 8) / 8)
                    t.lastDelta = BE32(b + 8 + (entries - 1) * 8 + 4);
            }
            return true;
        case FourCC("stsd"):
            // Version and flags, entry count, then the first entry: its 8-byte head, 8 bytes of
            // sample entry, 16 of visual entry, width and height.
            if (e - b >= 8 + 8 + 8 + 16 + 4) {
                // The entry starts at byte 8 and its width lies 32 bytes in, with the height right
                // after, both 16-bit big-endian. They are read for any kind of track, but only
                // BuildMedia's video branch uses them.
                t.entryWidth = static_cast<int32_t>(b[8 + 32]) << 8 | b[8 + 33];
                t.entryHeight = static_cast<int32_t>(b[8 + 34]) << 8 | b[8 + 35];
            }
            return true;
        case FourCC("hdlr"):
            // The handler type follows the version and flags and one other four-byte field.
            if (e - b >= 12)
                t.handler = BE32(b + 8);
            return true;
        case FourCC("mdhd"): {
            if (e - b < 24)
                return false;
            // No sample of a media without a time scale has a time: its reader would wait for
            // one forever and its clock would run on without end.
            if (BE32(b + (b[0] == 1 ? 20 : 12)) == 0)
                return false;
            // Version 1 has 64-bit times, which puts the duration at byte 24 instead of 16. A
            // version 1 atom too short for it keeps its scale and leaves the length unknown.
            t.mediaDuration = b[0] == 1 ? (e - b >= 32 ? static_cast<int64_t>(BE64(b + 24)) : -1) : BE32(b + 16);
            return true;
        }
        case FourCC("edts"):
        case FourCC("mdia"):
        case FourCC("minf"):
        case FourCC("stbl"): return ParseTrak(b, e, t, depth + 1);
        default: return true;
        }
    });
}

// Takes the movie header and all tracks from the 'moov' body; atoms of other types are passed
// over.
bool ParseMoov(const std::vector<uint8_t>& moov, uint64_t maxSamples, MoovAtoms& out)
{
    const uint8_t* p = moov.data();
    return Walk(p, p + moov.size(), [&](OSType type, const uint8_t* b, const uint8_t* e) {
        if (type == FourCC("mvhd")) {
            if (e - b < 20)
                return false;
            const bool v1 = b[0] == 1;
            if (v1 && e - b < 32)
                return false;
            // A scale above INT32_MAX turns negative here, and NewMovieFromFile refuses it
            // together with 0.
            out.scale = static_cast<TimeScale>(BE32(b + (v1 ? 20 : 12)));
            out.duration = v1 ? static_cast<int64_t>(BE64(b + 24)) : BE32(b + 16);
            return true;
        }
        if (type == FourCC("trak")) {
            out.traks.emplace_back();
            // Must be set before ParseTrak runs: with the default of 0, ParseCtts would refuse any
            // table that holds samples.
            out.traks.back().maxSamples = maxSamples;
            return ParseTrak(b, e, out.traks.back(), 1);
        }
        return true;
    });
}

// The top-level 'moov' of the file, read whole.
bool ReadMoov(int fd, int64_t fileSize, std::vector<uint8_t>& moov)
{
    int64_t at = 0;
    // Steps from one top-level atom to the next reading only their heads, so media data ahead of
    // the 'moov' costs nothing. Running out of file or of steps means there is no movie.
    for (int n = 0; at + 8 <= fileSize && n < 4096; ++n) {
        uint8_t head[16];
        if (pread(fd, head, 8, at) != 8)
            return false;
        uint64_t size = BE32(head);
        uint32_t headSize = 8;
        if (size == 1) {
            if (pread(fd, head + 8, 8, at + 8) != 8)
                return false;
            size = BE64(head + 8);
            headSize = 16;
        } else if (size == 0) {
            size = static_cast<uint64_t>(fileSize - at);
        }
        // Keeps each step moving forward and inside the file, so the offset cannot overflow and
        // the read below has its bytes.
        if (size < headSize || size > static_cast<uint64_t>(fileSize - at))
            return false;
        if (BE32(head + 4) == FourCC("moov")) {
            // Checked before the resize, so a false size cannot ask for a huge buffer.
            if (size - headSize > kMaxMoovBytes)
                return false;
            moov.resize(size - headSize);
            return pread(fd, moov.data(), moov.size(), at + headSize) == static_cast<ssize_t>(moov.size());
        }
        at += static_cast<int64_t>(size);
    }
    return false;
}

// Guards both the open-file map and the counter that numbers its entries.
std::mutex g_filesLock;
// A reference number stands for a path only; no descriptor is held open here.
std::map<int16_t, std::string> g_files;
int16_t g_nextRef = 1;

bool Compressed(AVCodecID id)
{
    const AVCodecDescriptor* d = avcodec_descriptor_get(id);
    // FFmpeg marks PCM as lossless, which is what sorts it out here. ALAC carries the same mark
    // but is packed into packets, so it is named. A codec without a descriptor counts as
    // compressed.
    return !d || !(d->props & AV_CODEC_PROP_LOSSLESS) || id == AV_CODEC_ID_ALAC;
}

// Fills the media from two sources: libavformat's index gives positions, sizes, decode times and
// sync flags, while the track's own atoms give composition offsets and lengths. An error comes
// back only before any sample is added, and the caller then sets the media's type to 0.
OSErr BuildMedia(MediaRecord& m, AVStream* st, const TrakAtoms& t, int64_t fileSize)
{
    const AVCodecParameters* par = st->codecpar;
    // Media times are counted in ticks of 1/scale second, so only a time base with numerator 1 can
    // be expressed.
    m.scale = st->time_base.num == 1 && st->time_base.den > 0 ? st->time_base.den : 0;
    if (m.scale <= 0)
        return invalidMedia;
    // The file's handler type comes first and is then overridden for the kinds that libavformat
    // recognises.
    m.type = t.handler;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO)
        m.type = VideoMediaType;
    else if (par->codec_type == AVMEDIA_TYPE_AUDIO)
        m.type = SoundMediaType;
    else if (par->codec_type == AVMEDIA_TYPE_SUBTITLE && par->codec_id == AV_CODEC_ID_MOV_TEXT)
        m.type = TextMediaType;
    m.codecId = par->codec_id;

    const int count = avformat_index_get_entries_count(st);
    m.samples.reserve(static_cast<size_t>(std::max(count, 0)));
    // The largest negative offset, turned positive and added to all display times so that none
    // falls before its decode time. Offsets 0, -200 and 100 give a shift of 200, so the samples
    // display 200, 0 and 300 after their decode times.
    int32_t shift = 0;
    for (const int32_t c : t.ctts)
        shift = std::max(shift, -c);
    for (int i = 0; i < count; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        if (!e)
            break;
        SampleEntry s;
        s.pos = e->pos;
        s.size = e->size;
        s.dts = e->timestamp;
        s.display = e->timestamp + shift + (static_cast<size_t>(i) < t.ctts.size() ? t.ctts[static_cast<size_t>(i)] : 0);
        // Written as a subtraction because position plus size could overflow on a damaged index;
        // the size is already known to be within range by then.
        s.sync = (e->flags & AVINDEX_KEYFRAME) != 0;
        // A sample outside the file is kept (its number and time count) but cannot be read.
        s.damaged = s.pos < 0 || s.size < 0 || s.size > kMaxSampleBytes || s.pos > fileSize - s.size;
        m.samples.push_back(s);
    }
    // The end of the last sample: the media header's length if known, else the stream's, else 0,
    // in which case the last sample starts with no length.
    const int64_t end = t.mediaDuration >= 0 ? t.mediaDuration : (st->duration != AV_NOPTS_VALUE ? st->duration : 0);
    for (size_t i = 0; i < m.samples.size(); ++i) {
        // A sample lasts until the next one's decode time, and the last until the media's end.
        // Decode times 0, 100 and 200 in a media of 250 give 100, 100 and 50. Times that run
        // backwards give 0, not a negative length.
        const int64_t next = i + 1 < m.samples.size() ? m.samples[i + 1].dts : std::max(end, m.samples[i].dts);
        m.samples[i].duration = std::max<int64_t>(0, next - m.samples[i].dts);
        // A last sample that the media's length leaves no time takes the length its table gives
        // (none for the sample that closes a text track at the media's end: lengthening that one
        // ran the text past the movie), else that of the one before it.
        if (i + 1 == m.samples.size() && m.samples[i].duration == 0 && i > 0)
            m.samples[i].duration = t.lastDelta >= 0 ? t.lastDelta : m.samples[i - 1].duration;
        if (!m.samples[i].damaged)
            m.dataSize += m.samples[i].size;
    }
    // Taken from the samples, not from the header, so it covers a last sample that was lengthened
    // above.
    m.duration = m.samples.empty() ? 0 : m.samples.back().dts + m.samples.back().duration;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        m.image.cType = FromTag(par->codec_tag);
        // libavformat leaves the size of some codecs to their decoder: the sample entry has it.
        m.image.width = static_cast<int16_t>(std::clamp(par->width > 0 ? par->width : t.entryWidth, 0, 32767));
        m.image.height = static_cast<int16_t>(std::clamp(par->height > 0 ? par->height : t.entryHeight, 0, 32767));
        m.image.depth = static_cast<int16_t>(par->bits_per_coded_sample > 0 ? par->bits_per_coded_sample : 24);
        // The spacing keeps its default when the stream states no pixel shape.
        if (st->sample_aspect_ratio.num > 0 && st->sample_aspect_ratio.den > 0) {
            m.image.hSpacing = static_cast<uint32_t>(st->sample_aspect_ratio.num);
            m.image.vSpacing = static_cast<uint32_t>(st->sample_aspect_ratio.den);
        }
        if (par->extradata && par->extradata_size > 0)
            m.image.extension.assign(par->extradata, par->extradata + par->extradata_size);
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        m.sound.dataFormat = FromTag(par->codec_tag);
        m.sound.numChannels = static_cast<int16_t>(std::clamp(par->ch_layout.nb_channels, 0, 32767));
        m.sound.sampleSize = static_cast<int16_t>(par->bits_per_coded_sample > 0 ? par->bits_per_coded_sample : 16);
        // The rate is 16.16 fixed point, so 48000 is stored as 48000 << 16. Rates above 65535 do
        // not fit and are capped; the codec parameters copied by NewMovieFromFile keep the full
        // rate.
        m.sound.sampleRate = static_cast<uint32_t>(std::clamp(par->sample_rate, 0, 65535)) << 16;
        m.sound.compressionID = Compressed(par->codec_id) ? -2 : 0;
        if (par->extradata && par->extradata_size > 0)
            m.sound.waveExtension.assign(par->extradata, par->extradata + par->extradata_size);
        m.blockAlign = par->block_align;
        m.bitsPerCoded = par->bits_per_coded_sample;
    } else if (par->extradata && par->extradata_size > 0) {
        // For tracks that are neither video nor sound, such as text, the codec's extra data is
        // what GetMediaSampleDescription returns.
        m.rawDescription.assign(par->extradata, par->extradata + par->extradata_size);
    }
    return noErr;
}

// Only checks that the path is a regular file and gives it a number. NewMovieFromFile opens the
// file later, so it can still fail there.
OSErr OpenMovieFile(const FSSpec& spec, int16_t* refNum, int8_t)
{
    if (!Initialised())
        return qtmlNotInitialized;
    if (!refNum)
        return paramErr;
    struct stat st{};
    if (::stat(spec.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fnfErr;
    std::lock_guard lock(g_filesLock);
    // The limit stays below the 32767 positive int16_t values, so the search below is sure to find
    // a free number.
    if (g_files.size() >= 30000)
        return memFullErr;
    // Numbers count upward and wrap from 32767 back to 1, passing over those in use. A number just
    // closed is therefore not handed out again at once.
    while (g_files.count(g_nextRef) || g_nextRef <= 0)
        g_nextRef = static_cast<int16_t>(g_nextRef <= 0 ? 1 : g_nextRef + 1);
    *refNum = g_nextRef++;
    g_files[*refNum] = spec.path;
    return noErr;
}

// Movies already made from the file are not affected: each has its own descriptor and copy of the
// path.
OSErr CloseMovieFile(int16_t refNum)
{
    std::lock_guard lock(g_filesLock);
    return g_files.erase(refNum) ? noErr : paramErr;
}

// Builds a movie from the file's own atoms and libavformat's index. On success the caller owns it
// and must pass it to DisposeMovie; on failure *movie stays null and the partly built record frees
// itself, descriptor included.
OSErr NewMovieFromFile(Movie* movie, int16_t refNum, int16_t* resId, uint32_t)
{
    if (!movie)
        return paramErr;
    *movie = nullptr;
    if (resId)
        *resId = 0;
    std::string path;
    {
        // The path is copied under the lock so that the slow file work runs without it.
        std::lock_guard lock(g_filesLock);
        const auto it = g_files.find(refNum);
        if (it == g_files.end())
            return paramErr;
        path = it->second;
    }
    auto m = std::make_unique<MovieRecord>();
    m->fd = platform::win::OpenMediaFileForReading(path);
    if (m->fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? fnfErr : invalidMovie;
    struct stat st{};
    if (fstat(m->fd, &st) != 0)
        return fnfErr;
    m->fileSize = st.st_size;

    std::vector<uint8_t> moov;
    MoovAtoms atoms;
    // One sample per byte of the file at most, and no more than 67108864, which bounds the memory
    // that ParseCtts may fill.
    const uint64_t maxSamples = std::min<uint64_t>(static_cast<uint64_t>(m->fileSize), 64u << 20);
    if (!ReadMoov(m->fd, m->fileSize, moov) || !ParseMoov(moov, maxSamples, atoms) || atoms.scale <= 0)
        return invalidMovie;
    moov.clear();
    m->scale = atoms.scale;
    m->duration = atoms.duration;

    AVFormatContext* ctx = nullptr;
    AVDictionary* options = nullptr;
    // Makes libavformat index the samples as stored. The edits are kept on the track instead, so
    // letting libavformat apply them as well would count them twice.
    av_dict_set(&options, "ignore_editlist", "1", 0);
    const AVInputFormat* mov = av_find_input_format("mov");
    const int opened = avformat_open_input(&ctx, path.c_str(), mov, &options);
    av_dict_free(&options);
    if (opened < 0)
        return invalidMovie;
    // Closes the context on each return below, so whatever must outlive this function is copied
    // out of it.
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> holder(ctx, [](AVFormatContext* c) {
        avformat_close_input(&c);
    });
    // Atoms and streams are paired by index alone, so unequal counts would give tracks the wrong
    // matrix and offsets.
    if (ctx->nb_streams != atoms.traks.size())
        return badDataFormat;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        auto track = std::make_unique<TrackRecord>();
        track->movie = m.get();
        const TrakAtoms& t = atoms.traks[i];
        track->enabled = t.enabled;
        track->matrix = t.matrix;
        track->offset = t.emptyEdit;
        track->editDuration = t.editDuration;
        track->edits = t.edits;
        if (BuildMedia(track->media, ctx->streams[i], t, m->fileSize) != noErr)
            track->media.type = 0;   // kept for its index, never offered as a stream
        track->media.movie = m.get();
        track->media.streamIndex = static_cast<int>(i);
        if (ctx->streams[i]->codecpar) {
            // A deep copy, because the stream's parameters go away with the context. If the
            // allocation fails the pointer stays null, which users of the field must allow for.
            track->media.parameters = avcodec_parameters_alloc();
            if (track->media.parameters)
                avcodec_parameters_copy(track->media.parameters, ctx->streams[i]->codecpar);
        }
        m->tracks.push_back(std::move(track));
    }
    m->path = path;
    *movie = m.release();
    return noErr;
}

// Also ends the life of Track and Media handles from this movie, since they point into its record.
// A null movie is allowed.
void DisposeMovie(Movie movie) { delete movie; }

TimeScale GetMovieTimeScale(Movie movie) { return movie ? movie->scale : 0; }
TimeValue64 GetMovieDuration(Movie movie) { return movie ? movie->duration : 0; }
int32_t GetMovieTrackCount(Movie movie) { return movie ? static_cast<int32_t>(movie->tracks.size()) : 0; }

Track GetMovieIndTrack(Movie movie, int32_t index)
{
    // Track indexes start at 1, so the first track is index 1 and 0 gives nullptr.
    if (!movie || index < 1 || static_cast<size_t>(index) > movie->tracks.size())
        return nullptr;
    return movie->tracks[static_cast<size_t>(index - 1)].get();
}

void GetMovieBox(Movie movie, Rect* box)
{
    if (!movie || !box)
        return;
    *box = Rect{};
    // The largest width and the largest height over the video tracks, taken separately: 640x480
    // and 320x600 give 640x600. Matrices and enabled flags are not considered.
    for (const auto& t : movie->tracks)
        if (t->media.type == VideoMediaType) {
            box->right = std::max<int32_t>(box->right, t->media.image.width);
            box->bottom = std::max<int32_t>(box->bottom, t->media.image.height);
        }
}

Media GetTrackMedia(Track track) { return track ? &track->media : nullptr; }
TimeValue64 GetTrackOffset(Track track) { return track ? track->offset : 0; }

// Finds the edit that covers the time and converts what lies past its start; -1 means that no
// media shows then. With movie scale 600, media scale 48000 and edits {600, -1} and {1200, 1000},
// time 900 gives 1000 + 300 * 48000 / 600 = 25000, while 300 and 1800 give -1.
TimeValue64 TrackTimeToMediaTime(TimeValue64 value, Track track)
{
    if (!track || !track->movie || track->movie->scale <= 0 || value < 0)
        return -1;
    const auto toMedia = [&](int64_t movieUnits) {
        // The product is taken in 128 bits and the division drops the fraction.
        return static_cast<int64_t>(static_cast<__int128>(movieUnits) * track->media.scale / track->movie->scale);
    };
    // Without an edit list the media runs from the track's start, so the time is only rescaled.
    if (track->edits.empty())
        return toMedia(value);
    int64_t at = 0;   // the track time where the edit starts
    for (const EditEntry& e : track->edits) {
        if (value < at + e.duration)
            return e.mediaTime == -1 ? -1 : e.mediaTime + toMedia(value - at);
        if (e.duration > INT64_MAX - at)
            break;
        at += e.duration;
    }
    return -1;
}
void GetTrackMatrix(Track track, MatrixRecord* matrix)
{
    if (track && matrix)
        *matrix = track->matrix;
}
void SetTrackEnabled(Track track, bool enabled)
{
    if (track)
        track->enabled = enabled;
}
bool GetTrackEnabled(Track track) { return track && track->enabled; }

namespace {
// a * b / c, rounded to nearest, without overflow for the values movies hold.
int64_t MulDiv(int64_t a, int64_t b, int64_t c)
{
    if (c == 0)
        return 0;
    // Half the divisor is added away from zero, so for a positive divisor 5 / 2 gives 3 and -5 / 2
    // gives -3.
    const __int128 p = static_cast<__int128>(a) * b;
    const __int128 half = c / 2;
    return static_cast<int64_t>(p >= 0 ? (p + half) / c : (p - half) / c);
}

// The length the track shows, unstretched and without its offset, in movie units: its media's,
// or its edits' when they show less (sound without its priming).
TimeValue64 ShownLength(const TrackRecord& track)
{
    const MovieRecord* movie = track.movie;
    if (!movie || track.media.scale <= 0)
        return 0;
    // At movie scale 600, a media of 96000 units at 48000 is 1200 long; edits that show 1190 make
    // the result 1190.
    const TimeValue64 media = MulDiv(track.media.duration, movie->scale, track.media.scale);
    return track.editDuration >= 0 ? std::min(media, track.editDuration) : media;
}

TimeValue64 TrackDuration(const TrackRecord& track)
{
    // The stretch applies to the shown length only; the offset is added as it is.
    return track.offset + MulDiv(ShownLength(track), track.stretchNum, track.stretchDen);
}

// Must run after a change to a composed movie's tracks or their stretch: the movie lasts until its
// latest track ends, and GetMovieDuration returns the stored value.
void UpdateComposedDuration(MovieRecord& movie)
{
    movie.duration = 0;
    for (const auto& t : movie.tracks)
        movie.duration = std::max(movie.duration, TrackDuration(*t));
}
} // namespace

Movie NewMovie(uint32_t)
{
    auto* movie = new (std::nothrow) MovieRecord;
    if (!movie)
        return nullptr;
    // A starting scale; AddMovieSelection raises it when a source's media has a finer one.
    movie->scale = 600;
    movie->composed = true;
    return movie;
}

OSErr SetMovieSelection(Movie movie, TimeValue64 start, TimeValue64 duration)
{
    if (!movie || start < 0 || duration < 0)
        return paramErr;
    movie->selectionStart = start;
    movie->selectionDuration = duration;
    return noErr;
}

// Copies the source's usable tracks into a composed movie. They keep their own offsets, so added
// movies lie over each other from the start rather than one after another. Samples and codec
// parameters are copied and the file is remembered by path.
OSErr AddMovieSelection(Movie movie, Movie source)
{
    // Whole movies read from files only: the composed movie reads its samples there.
    if (!movie || !source || !movie->composed || source->path.empty() || source->writing)
        return paramErr;
    // Only the whole source can be added: the selection is either unset, shown by a negative
    // duration, or runs from 0 for the full length.
    if (source->selectionStart != 0 || (source->selectionDuration >= 0 && source->selectionDuration != source->duration))
        return paramErr;
    // The scale only grows, to the finest among the movie and the source's media, so shorter ticks
    // can be told apart.
    TimeScale scale = movie->scale;
    for (const auto& t : source->tracks)
        if (t->media.type != 0)
            scale = std::max(scale, t->media.scale);
    if (scale != movie->scale) {
        // Tracks already present move to the new scale: an offset of 300 at 600 becomes 24000 at
        // 48000. The stretch is a plain ratio and needs no change. The movie's scale is replaced
        // only after the loop, which still divides by the old one.
        for (const auto& t : movie->tracks) {
            t->offset = MulDiv(t->offset, scale, movie->scale);
            if (t->editDuration >= 0)
                t->editDuration = MulDiv(t->editDuration, scale, movie->scale);
        }
        movie->scale = scale;
    }
    for (const auto& from : source->tracks) {
        // Media that BuildMedia could not use has type 0 and is left behind.
        if (from->media.type == 0)
            continue;
        auto track = std::make_unique<TrackRecord>();
        track->movie = movie;
        track->offset = source->scale > 0 ? MulDiv(from->offset, movie->scale, source->scale) : 0;
        // The value -1, for no edit list, must survive unscaled, because ShownLength tests for it.
        track->editDuration =
            from->editDuration >= 0 && source->scale > 0 ? MulDiv(from->editDuration, movie->scale, source->scale) : -1;
        track->matrix = from->matrix;
        track->enabled = from->enabled;
        track->source = source->path;
        MediaRecord& m = track->media;
        const MediaRecord& f = from->media;
        m.movie = movie;
        // Still the stream number in the source file, not the track's place in this movie.
        m.streamIndex = f.streamIndex;
        m.type = f.type;
        m.scale = f.scale;
        m.duration = f.duration;
        m.dataSize = f.dataSize;
        m.samples = f.samples;
        m.image = f.image;
        m.sound = f.sound;
        m.rawDescription = f.rawDescription;
        m.codecId = f.codecId;
        m.blockAlign = f.blockAlign;
        m.bitsPerCoded = f.bitsPerCoded;
        if (f.parameters) {
            m.parameters = avcodec_parameters_alloc();
            if (!m.parameters || avcodec_parameters_copy(m.parameters, f.parameters) < 0)
                return memFullErr;
        }
        movie->tracks.push_back(std::move(track));
    }
    UpdateComposedDuration(*movie);
    return noErr;
}

TimeValue64 GetTrackDuration(Track track) { return track ? TrackDuration(*track) : 0; }

// Stretches a whole track only: the segment must start at 0 and span the current duration, and the
// track must have no offset. Other requests return paramErr.
OSErr ScaleTrackSegment(Track track, TimeValue64 startTime, TimeValue64 oldDuration, TimeValue64 newDuration)
{
    if (!track || !track->movie || !track->movie->composed || startTime != 0 || oldDuration <= 0 ||
        newDuration <= 0 || track->offset != 0 || oldDuration != TrackDuration(*track))
        return paramErr;
    // The shown length against the new one, so the stretched track ends on newDuration.
    const int64_t media = ShownLength(*track);
    if (media <= 0)
        return paramErr;
    // The ratio is set against the unstretched length, so repeated calls do not multiply up. A
    // shown length of 1200 scaled to 1500 gives 5/4; scaling that to 600 afterwards gives 1/2.
    const int64_t g = std::gcd(newDuration, media);
    track->stretchNum = newDuration / g;
    track->stretchDen = media / g;
    UpdateComposedDuration(*track->movie);
    return noErr;
}

OSErr GetMediaHandlerDescription(Media media, OSType* mediaType)
{
    if (!media || !mediaType)
        return paramErr;
    *mediaType = media->type;
    return noErr;
}

TimeScale GetMediaTimeScale(Media media) { return media ? media->scale : 0; }
TimeValue64 GetMediaDuration(Media media) { return media ? media->duration : 0; }
int64_t GetMediaSampleCount(Media media) { return media ? static_cast<int64_t>(media->samples.size()) : 0; }
int64_t GetMediaDataSize(Media media) { return media ? media->dataSize : 0; }

OSErr GetImageDescription(Media media, int32_t index, ImageDescription* description)
{
    // A media has a single description here, so 1 is the only valid index; the sound and raw
    // variants follow the same rule.
    if (!media || !description || index != 1)
        return paramErr;
    if (media->type != VideoMediaType)
        return invalidMedia;
    *description = media->image;
    return noErr;
}

OSErr GetSoundDescription(Media media, int32_t index, SoundDescription* description)
{
    if (!media || !description || index != 1)
        return paramErr;
    if (media->type != SoundMediaType)
        return invalidMedia;
    *description = media->sound;
    return noErr;
}

// BuildMedia fills this for media that is neither video nor sound; for those two the result is
// empty, with noErr.
OSErr GetMediaSampleDescription(Media media, int32_t index, std::vector<uint8_t>* description)
{
    if (!media || !description || index != 1)
        return paramErr;
    *description = media->rawDescription;
    return noErr;
}

OSErr GetSoundDescriptionExtension(const SoundDescription& description, std::vector<uint8_t>* extension, OSType idType)
{
    if (!extension || idType != siDecompressionParams)
        return paramErr;
    // The extension is the codec's extra data, and a format that has none is reported as an error
    // rather than as an empty result.
    if (description.waveExtension.empty())
        return invalidMedia;
    *extension = description.waveExtension;
    return noErr;
}

OSErr SampleNumToMediaTime(Media media, int64_t n, TimeValue64* time, TimeValue64* duration)
{
    if (!media)
        return paramErr;
    // Sample numbers start at 1. Running past the end gives noMoreSamples, which lets a caller
    // count upward until it appears.
    if (n < 1 || n > static_cast<int64_t>(media->samples.size()))
        return noMoreSamples;
    const SampleEntry& s = media->samples[static_cast<size_t>(n - 1)];
    if (time)
        *time = s.dts;
    if (duration)
        *duration = s.duration;
    return noErr;
}

// The last sample whose decode time is at or before `time` (0-based), or -1.
int64_t SampleAt(const MediaRecord& m, TimeValue64 time)
{
    // Relies on samples sorted by decode time. With times 0, 100 and 200, time 150 gives 1, time
    // 200 gives 2 and time -5 gives -1.
    const auto it = std::upper_bound(m.samples.begin(), m.samples.end(), time,
                                     [](TimeValue64 t, const SampleEntry& s) { return t < s.dts; });
    return static_cast<int64_t>(it - m.samples.begin()) - 1;
}

OSErr MediaTimeToSampleNum(Media media, TimeValue64 time, int64_t* n, TimeValue64* sampleTime, TimeValue64* duration)
{
    if (!media)
        return paramErr;
    const int64_t i = SampleAt(*media, time);
    // The media's end is exclusive, so a closing sample of no length cannot be found here, though
    // GetMediaSample accepts it.
    if (i < 0 || time >= media->duration)
        return invalidTime;
    const SampleEntry& s = media->samples[static_cast<size_t>(i)];
    if (n)
        *n = i + 1;
    if (sampleTime)
        *sampleTime = s.dts;
    if (duration)
        *duration = s.duration;
    return noErr;
}

// Looks for a sample start from the given time, backwards for a negative rate and forwards
// otherwise, a rate of 0 included. Finding none is no error: the result is noErr with *interesting
// at -1 and *duration untouched.
OSErr GetMediaNextInterestingTime(Media media, uint32_t flags, TimeValue64 time, Fixed rate, TimeValue64* interesting,
                                  TimeValue64* duration)
{
    if (!media || !interesting)
        return paramErr;
    *interesting = -1;
    const auto& samples = media->samples;
    if (samples.empty())
        return noErr;
    const bool sync = (flags & nextTimeSyncSample) != 0;
    const bool edge = (flags & nextTimeEdgeOK) != 0;
    int64_t i = SampleAt(*media, time);
    if (rate < 0) {
        if (i < 0)
            return noErr;
        // With starts at 0, 100 and 200, going back from 100 gives 100 when the edge counts and 0
        // when it does not. From 150 both give 100, since that sample began earlier.
        if (!edge && samples[static_cast<size_t>(i)].dts == time)
            --i;
        for (; i >= 0; --i)
            if (!sync || samples[static_cast<size_t>(i)].sync)
                break;
    } else {
        // The test for a negative index comes first, so a time before the first sample moves on to
        // sample 0 without reading the array. Going forward from 100 gives 100 when the edge
        // counts and 200 when it does not.
        if (i < 0 || !(edge && samples[static_cast<size_t>(i)].dts == time))
            ++i;
        for (; i < static_cast<int64_t>(samples.size()); ++i)
            if (!sync || samples[static_cast<size_t>(i)].sync)
                break;
        if (i >= static_cast<int64_t>(samples.size()))
            return noErr;
    }
    if (i < 0)
        return noErr;
    *interesting = samples[static_cast<size_t>(i)].dts;
    if (duration)
        *duration = samples[static_cast<size_t>(i)].duration;
    return noErr;
}

// Answers from the sample table without touching the file, so it also describes samples whose data
// cannot be read.
OSErr GetMediaSample2(Media media, int64_t n, MediaSampleInfo* info)
{
    if (!media || !info)
        return paramErr;
    if (n < 1 || n > static_cast<int64_t>(media->samples.size()))
        return noMoreSamples;
    const SampleEntry& s = media->samples[static_cast<size_t>(n - 1)];
    info->sampleNumber = n;
    info->decodeTime = s.dts;
    info->displayTime = s.display;
    info->duration = s.duration;
    info->size = s.size;
    info->flags = s.sync ? 0 : mediaSampleNotSync;
    info->descriptionIndex = 1;
    return noErr;
}

// Reads a run of samples, starting with the one that covers the time, into one buffer. It first
// adds up how many fit, then sizes the buffer and reads them one by one.
OSErr GetMediaSample(Media media, std::vector<uint8_t>* data, int64_t maxBytes, TimeValue64 time, TimeValue64* sampleTime,
                     TimeValue64* duration, int32_t* descriptionIndex, int32_t maxSamples, int32_t* count, uint32_t* flags)
{
    if (!media || !data || !media->movie)
        return paramErr;
    const int64_t first = SampleAt(*media, time);
    // A last sample of no length lies at the media's end (a text track's closing sample).
    if (first < 0 || first >= static_cast<int64_t>(media->samples.size()) ||
        (time >= media->duration && !(time == media->duration && media->samples[static_cast<size_t>(first)].duration == 0)))
        return invalidTime;
    // A count of 0 or less still asks for one sample.
    const int32_t most = std::max(1, maxSamples);
    int64_t bytes = 0;
    int32_t n = 0;
    for (int64_t i = first; i < static_cast<int64_t>(media->samples.size()) && n < most; ++i, ++n) {
        const SampleEntry& s = media->samples[static_cast<size_t>(i)];
        // An unreadable first sample is an error, while a later one just ends the run, so the
        // samples before it are still delivered.
        if (s.damaged) {
            if (n == 0)
                return badDataFormat;
            break;
        }
        // The first sample is exempt from the byte limit, so the result can be larger than
        // maxBytes. With sizes 400, 300 and 500 and a limit of 800, two samples and 700 bytes are
        // returned.
        if (n > 0 && (bytes + s.size > (maxBytes > 0 ? maxBytes : kMaxSampleBytes)))
            break;
        bytes += s.size;
    }
    if (n == 0)
        return badDataFormat;
    data->resize(static_cast<size_t>(bytes));
    int64_t at = 0;
    for (int32_t k = 0; k < n; ++k) {
        const SampleEntry& s = media->samples[static_cast<size_t>(first + k)];
        // Each sample is read at its own position, since neighbours in time need not be neighbours
        // in the file. A short read fails the call, with the buffer already resized.
        if (s.size > 0 && pread(media->movie->fd, data->data() + at, static_cast<size_t>(s.size), s.pos) != s.size)
            return badDataFormat;
        at += s.size;
    }
    // Time, duration and flags describe the first sample only; the caller gets the run's length
    // from *count.
    const SampleEntry& s0 = media->samples[static_cast<size_t>(first)];
    if (sampleTime)
        *sampleTime = s0.dts;
    if (duration)
        *duration = s0.duration;
    if (descriptionIndex)
        *descriptionIndex = 1;
    if (count)
        *count = n;
    if (flags)
        *flags = s0.sync ? 0 : mediaSampleNotSync;
    return noErr;
}

} // namespace

// Sets only the entries this file implements. The functions are local to it, so the table is how
// the rest of the program reaches them.
void FillMovies(glue::Table& t)
{
    t.OpenMovieFile = OpenMovieFile;
    t.NewMovieFromFile = NewMovieFromFile;
    t.CloseMovieFile = CloseMovieFile;
    t.DisposeMovie = DisposeMovie;
    t.GetMovieTimeScale = GetMovieTimeScale;
    t.GetMovieDuration = GetMovieDuration;
    t.GetMovieTrackCount = GetMovieTrackCount;
    t.GetMovieIndTrack = GetMovieIndTrack;
    t.GetMovieBox = GetMovieBox;
    t.GetTrackMedia = GetTrackMedia;
    t.GetTrackOffset = GetTrackOffset;
    t.TrackTimeToMediaTime = TrackTimeToMediaTime;
    t.NewMovie = NewMovie;
    t.SetMovieSelection = SetMovieSelection;
    t.AddMovieSelection = AddMovieSelection;
    t.GetTrackDuration = GetTrackDuration;
    t.ScaleTrackSegment = ScaleTrackSegment;
    t.GetTrackMatrix = GetTrackMatrix;
    t.SetTrackEnabled = SetTrackEnabled;
    t.GetTrackEnabled = GetTrackEnabled;
    t.GetMediaHandlerDescription = GetMediaHandlerDescription;
    t.GetMediaTimeScale = GetMediaTimeScale;
    t.GetMediaDuration = GetMediaDuration;
    t.GetMediaSampleCount = GetMediaSampleCount;
    t.GetMediaDataSize = GetMediaDataSize;
    t.GetImageDescription = GetImageDescription;
    t.GetSoundDescription = GetSoundDescription;
    t.GetMediaSampleDescription = GetMediaSampleDescription;
    t.GetSoundDescriptionExtension = GetSoundDescriptionExtension;
    t.SampleNumToMediaTime = SampleNumToMediaTime;
    t.MediaTimeToSampleNum = MediaTimeToSampleNum;
    t.GetMediaNextInterestingTime = GetMediaNextInterestingTime;
    t.GetMediaSample2 = GetMediaSample2;
    t.GetMediaSample = GetMediaSample;
}

} // namespace lib

// Frees the copy made by NewMovieFromFile or AddMovieSelection; a null pointer is accepted, so
// media without parameters needs no test.
MediaRecord::~MediaRecord() { avcodec_parameters_free(&parameters); }

MovieRecord::~MovieRecord()
{
    // A negative descriptor means that no file was opened, as when NewMovieFromFile fails on the
    // open itself.
    if (fd >= 0)
        ::close(fd);
}

} // namespace qtml
