#pragma once
// platform/quicktime/: the movie-toolbox layer the QuickTime engine calls, and the library under it
// (QuickTime/libqtml.so in the program folder, on FFmpeg).
//
// The movie-toolbox layer the QuickTime engine calls: a subset of our own of the movie toolbox,
// kept under the call names the engine uses, with plain C++ types.
//
// Contract
// - The work is done by the library <program folder>/QuickTime/libqtml.so (FFmpeg underneath:
//   movies and tracks are an in-memory model whose sample tables come from libavformat's index,
//   sound conversion is libavcodec + libswresample, image decompression libavcodec +
//   libswscale). InitializeQTML loads it by absolute path (never by a bare name, never from the
//   current folder) and fills the process's glue table from its one entry point; every other
//   call goes through that table and answers qtmlNotInitialized (-2093) before a successful
//   InitializeQTML (or after the matching TerminateQTML).
// - Initialisations are counted: each successful InitializeQTML needs a TerminateQTML. The
//   library stays mapped once loaded (the codec libraries it pulls in keep process-wide state).
// - The stand-in's own registry key, HKLM\Software\Brennix\Stand-ins\QuickTime, lets a machine
//   (or a test) play "not installed" (DWORD Installed = 0: InitializeQTML fails) and another
//   installed version (Version: "6.4" / "7.6.0" text or a packed DWORD), which
//   Gestalt('qtim') then answers. Without the key the answer is 0x07600000 (7.6.0).
// - Objects (movies, tracks, media, converters, sessions, grabbers) are owned by the library
//   and released by their Dispose/Close/Release call. One object is used by one thread at a
//   time; the glue table itself is guarded.
// - Results are QuickTime-style 16-bit codes (0 = noErr, negative = failure); nothing throws.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qtml {

using OSErr = int16_t;
using OSType = uint32_t;
using Fixed = int32_t;          // 16.16
using TimeValue64 = int64_t;
using TimeScale = int32_t;

constexpr OSType FourCC(const char (&s)[5])
{
    return (static_cast<OSType>(static_cast<uint8_t>(s[0])) << 24) |
           (static_cast<OSType>(static_cast<uint8_t>(s[1])) << 16) |
           (static_cast<OSType>(static_cast<uint8_t>(s[2])) << 8) | static_cast<OSType>(static_cast<uint8_t>(s[3]));
}

// Result codes.
constexpr OSErr noErr = 0;
constexpr OSErr paramErr = -50;
constexpr OSErr fnfErr = -43;              // file not found
constexpr OSErr bdNamErr = -37;            // bad (empty) file name
constexpr OSErr memFullErr = -108;
constexpr OSErr gestaltUndefSelectorErr = -5551;
constexpr OSErr badComponentSelector = -2090;
constexpr OSErr qtmlNotInitialized = -2093;
constexpr OSErr qtmlDllLoadErr = -2092;    // the library is missing, damaged or not installed
constexpr OSErr invalidMovie = -2010;
constexpr OSErr invalidTrack = -2009;
constexpr OSErr invalidMedia = -2008;
constexpr OSErr badDataFormat = -2021;     // damaged or truncated movie data
constexpr OSErr invalidTime = -2015;       // no sample at that time
constexpr OSErr noMoreSamples = -2016;     // a sample number past the last
constexpr OSErr cantFindHandler = -2003;   // no decoder for the format
constexpr OSErr codecErr = -8960;          // a decoder refused the data
constexpr OSErr pathTooLong = -1410;       // a path of more than 255 UTF-16 units

constexpr OSType kQTMLVersionSelector = FourCC("qtim");
// Component types of the component list.
constexpr OSType kSoundCompressorType = FourCC("scom");
constexpr OSType kSoundDecompressorType = FourCC("sdec");
constexpr OSType kImageCompressorType = FourCC("imco");
constexpr OSType kImageDecompressorType = FourCC("imdc");

struct ComponentRecord;
using Component = ComponentRecord*;

struct ComponentDescription {
    OSType componentType = 0;        // 0 matches any
    OSType componentSubType = 0;
    OSType componentManufacturer = 0;
    uint32_t componentFlags = 0;
    uint32_t componentFlagsMask = 0;
};

// A file record: the path as QuickTime holds it (ANSI code page, at most 255 bytes).
struct FSSpec {
    std::string path;
};

struct MovieRecord;
struct TrackRecord;
struct MediaRecord;
using Movie = MovieRecord*;
using Track = TrackRecord*;
using Media = MediaRecord*;

// Media types as GetMediaHandlerDescription reports them.
constexpr OSType VideoMediaType = FourCC("vide");
constexpr OSType SoundMediaType = FourCC("soun");
constexpr OSType TextMediaType = FourCC("text");

// GetMediaNextInterestingTime flags.
constexpr uint32_t nextTimeMediaSample = 1 << 0;
constexpr uint32_t nextTimeSyncSample = 1 << 3;
constexpr uint32_t nextTimeEdgeOK = 1 << 14;

// Sample flags (GetMediaSample2).
constexpr uint32_t mediaSampleNotSync = 1 << 0;
constexpr uint32_t mediaSampleDroppable = 1 << 27;

// The track matrix: 3 x 3, the first two columns 16.16, the last 2.30.
struct MatrixRecord {
    Fixed matrix[3][3] = {{0x10000, 0, 0}, {0, 0x10000, 0}, {0, 0, 0x40000000}};

    bool IsIdentity() const
    {
        const MatrixRecord identity;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                if (matrix[r][c] != identity.matrix[r][c])
                    return false;
        return true;
    }
};

// An image description as the media's sample description holds it.
struct ImageDescription {
    OSType cType = 0;                // codec FourCC
    int16_t width = 0;
    int16_t height = 0;
    int16_t depth = 24;
    // 'pasp' (pixel aspect) of the description; 1:1 when it has none.
    uint32_t hSpacing = 1;
    uint32_t vSpacing = 1;
    std::vector<uint8_t> extension;  // the decoder's configuration (avcC, esds...)
};

// A sound description (version 0/1 fields that the engine reads).
struct SoundDescription {
    OSType dataFormat = 0;
    int16_t numChannels = 0;
    int16_t sampleSize = 16;
    int16_t compressionID = 0;       // -2: variable-rate compressed
    uint32_t sampleRate = 0;         // 16.16 unsigned
    // Decompression parameters, may be empty: a read movie's codec configuration as it stands; a
    // compressor's 'wave' contents for 'mp4a' and 'samr' (frma, then the codec's atoms: the ES
    // descriptor's maximum and average bit rate at bytes 54 and 58, the AMR mode set at byte 36),
    // its codec configuration for the others.
    std::vector<uint8_t> waveExtension;
    // A compressor's packets: sample frames per packet (1 for PCM), bytes per packet and channel
    // (0 when packets vary).
    int32_t samplesPerPacket = 0;
    int32_t bytesPerPacket = 0;
    // Sample frames a compressor puts before the sound (its delay): a written movie starts its
    // sound that much later, so the track lasts as long as the sound given to it.
    int32_t primingFrames = 0;
};

// One media sample as GetMediaSample2 describes it.
struct MediaSampleInfo {
    int64_t sampleNumber = 0;        // 1-based
    TimeValue64 decodeTime = 0;      // media time units
    TimeValue64 displayTime = 0;
    TimeValue64 duration = 0;
    int64_t size = 0;
    uint32_t flags = 0;
    int32_t descriptionIndex = 1;
};

// Sound conversion.
struct SoundComponentData {
    uint32_t flags = 0;
    OSType format = 0;
    int16_t numChannels = 0;
    int16_t sampleSize = 0;
    uint32_t sampleRate = 0;         // 16.16 unsigned
    int16_t compressionID = 0;
};
struct SoundConverterRecord;
using SoundConverter = SoundConverterRecord*;
constexpr OSType siClientAcceptsVBR = FourCC("cvbr");
constexpr OSType siCompressionChannels = FourCC("cpct");
constexpr OSType siCompressionSampleRate = FourCC("cprt");
constexpr OSType siDecompressionParams = FourCC("wave");
constexpr OSType k16BitLittleEndianFormat = FourCC("sowt");
// The fill procedure hands the converter its next compressed packet: false when there is no
// more input. `data` stays valid until the next call.
struct SoundInputPacket {
    const uint8_t* data = nullptr;
    int64_t size = 0;
};
using SoundConverterFillBufferDataProc = std::function<bool(SoundInputPacket& packet)>;
constexpr uint32_t kSoundConverterDidntFillBuffer = 1 << 0;
constexpr uint32_t kSoundConverterHasLeftOverData = 1 << 1;

// Image decompression sessions (pictures come out in display order).
struct ICMDecompressionSessionRecord;
using ICMDecompressionSession = ICMDecompressionSessionRecord*;
constexpr OSType k24RGBPixelFormat = 24;
struct PixelBuffer {
    const uint8_t* base = nullptr;
    int32_t bytesPerRow = 0;
    int32_t width = 0;
    int32_t height = 0;
};
constexpr uint32_t kICMTrackingFlag_ReleaseSourceData = 1 << 0;
constexpr uint32_t kICMTrackingFlag_EmittingFrame = 1 << 1;
constexpr uint32_t kICMTrackingFlag_FrameDropped = 1 << 2;
constexpr uint32_t kICMFrameTimeFlag_DontDisplay = 32;
struct ICMFrameTime {
    TimeValue64 value = 0;           // the picture's display time
    TimeValue64 duration = 0;        // how long it shows
    TimeScale scale = 1;
    Fixed rate = 0x10000;
    int64_t frameNumber = 0;
    uint32_t flags = 0;
};
// Called for every released source frame and emitted picture. `refCon` is the decode call's.
// `displayTime` is the emitted picture's display time (media units).
using ICMDecompressionTrackingCallback =
    std::function<void(OSErr status, uint32_t flags, const PixelBuffer* picture, TimeValue64 displayTime,
                       TimeValue64 displayDuration, void* refCon)>;
struct ICMPixelBufferAttributes {
    int32_t width = 0;
    int32_t height = 0;
    OSType pixelFormatType = k24RGBPixelFormat;
};

// The grabber's offscreen picture: rows of width x 3 bytes, 24-bit BGR.
struct GWorldRecord;
using GWorldPtr = GWorldRecord*;
struct Rect {
    int32_t top = 0, left = 0, bottom = 0, right = 0;
};

// Where InitializeQTML looks for the library: <program folder>/QuickTime/libqtml.so.
std::filesystem::path DefaultLibraryPath();

// Loads the library at `library` (absolute) and initialises it. qtmlDllLoadErr when it is
// missing, not installed (the stand-in's key) or lacks its entry point.
OSErr InitializeQTML(int32_t flags, const std::filesystem::path& library = DefaultLibraryPath());
void TerminateQTML();
OSErr EnterMovies();
void ExitMovies();
OSErr Gestalt(OSType selector, int32_t* response);

// Components (what FFmpeg decodes and encodes, by QuickTime FourCC).
Component FindNextComponent(Component previous, const ComponentDescription& looking);
// `name` receives the component's name (ANSI code page), `description` its description.
OSErr GetComponentInfo(Component component, ComponentDescription* description, std::string* name);

// The file record of `path` (ANSI code page): fnfErr for a file that does not exist,
// which still fills the record.
OSErr FSMakeFSSpec(const std::string& path, FSSpec* spec);
// The file type the toolbox reports for a movie file ('MooV', 'mpg4', '3gpp' ...).
OSErr GetFileType(const FSSpec& spec, OSType* fileType);

// Movies.
OSErr OpenMovieFile(const FSSpec& spec, int16_t* refNum, int8_t permission);
constexpr uint32_t newMovieActive = 1;   // a flag of NewMovieFromFile (every movie of ours is active)
OSErr NewMovieFromFile(Movie* movie, int16_t refNum, int16_t* resId, uint32_t flags);
OSErr CloseMovieFile(int16_t refNum);
void DisposeMovie(Movie movie);
TimeScale GetMovieTimeScale(Movie movie);
TimeValue64 GetMovieDuration(Movie movie);
int32_t GetMovieTrackCount(Movie movie);
Track GetMovieIndTrack(Movie movie, int32_t index);      // 1-based
void GetMovieBox(Movie movie, Rect* box);
Media GetTrackMedia(Track track);
TimeValue64 GetTrackOffset(Track track);                  // movie time units
// The media time (media units) that the track shows at track time `value` (movie units), by
// its edit list; -1 inside an empty edit or past the last edit. Without an edit list the
// media starts at track time 0. Edits play at the normal rate.
TimeValue64 TrackTimeToMediaTime(TimeValue64 value, Track track);
void GetTrackMatrix(Track track, MatrixRecord* matrix);
void SetTrackEnabled(Track track, bool enabled);
bool GetTrackEnabled(Track track);
OSErr GetMediaHandlerDescription(Media media, OSType* mediaType);
// Composed movies: NewMovie makes an empty movie (time scale 600, raised to the finest media
// scale added) into which AddMovieSelection puts the tracks of a movie opened from a file (its
// whole length selected with SetMovieSelection); the tracks keep reading their samples from
// that file, which must stay on disk until the composed movie is exported and disposed.
// ScaleTrackSegment stretches a whole track of a composed movie from `oldDuration` to
// `newDuration` (movie units): every sample's time and duration grow by that ratio and the
// exported track lasts `newDuration` exactly. Only whole selections and whole tracks (start 0)
// are taken; anything else answers paramErr.
Movie NewMovie(uint32_t flags);
OSErr SetMovieSelection(Movie movie, TimeValue64 start, TimeValue64 duration);
OSErr AddMovieSelection(Movie movie, Movie source);
TimeValue64 GetTrackDuration(Track track);                // movie time units
OSErr ScaleTrackSegment(Track track, TimeValue64 startTime, TimeValue64 oldDuration, TimeValue64 newDuration);
TimeScale GetMediaTimeScale(Media media);
TimeValue64 GetMediaDuration(Media media);
int64_t GetMediaSampleCount(Media media);
int64_t GetMediaDataSize(Media media);
OSErr GetImageDescription(Media media, int32_t index, ImageDescription* description);
OSErr GetSoundDescription(Media media, int32_t index, SoundDescription* description);
// The raw sample description (text media: the 'tx3g' description as stored).
OSErr GetMediaSampleDescription(Media media, int32_t index, std::vector<uint8_t>* description);
OSErr GetSoundDescriptionExtension(const SoundDescription& description, std::vector<uint8_t>* extension,
                                   OSType idType);
// Sample lookups in decode order (sample numbers are 1-based).
OSErr SampleNumToMediaTime(Media media, int64_t sampleNumber, TimeValue64* time, TimeValue64* duration);
OSErr MediaTimeToSampleNum(Media media, TimeValue64 time, int64_t* sampleNumber, TimeValue64* sampleTime,
                           TimeValue64* duration);
// The next interesting time from `time` in direction `rate` (>0 forward, <0 backward);
// -1 in `interesting` when there is none.
OSErr GetMediaNextInterestingTime(Media media, uint32_t flags, TimeValue64 time, Fixed rate,
                                  TimeValue64* interesting, TimeValue64* duration);
// Describes sample `sampleNumber` (decode order).
OSErr GetMediaSample2(Media media, int64_t sampleNumber, MediaSampleInfo* info);
// Reads up to `maxSamples` samples starting with the one at decode time `time` (each at most
// the same description) into `data`; `count` receives how many.
OSErr GetMediaSample(Media media, std::vector<uint8_t>* data, int64_t maxBytes, TimeValue64 time,
                     TimeValue64* sampleTime, TimeValue64* duration, int32_t* descriptionIndex, int32_t maxSamples,
                     int32_t* count, uint32_t* flags);

// Sound conversion to 16-bit little-endian PCM.
OSErr SoundConverterOpen(const SoundComponentData& input, const SoundComponentData& output, SoundConverter* converter);
OSErr SoundConverterSetInfo(SoundConverter converter, OSType selector, const void* info, size_t size);
OSErr SoundConverterGetBufferSizes(SoundConverter converter, uint32_t inputBytes, uint32_t* inputFrames,
                                   uint32_t* inputBytesUsed, uint32_t* outputBytes);
OSErr SoundConverterBeginConversion(SoundConverter converter);
OSErr SoundConverterFillBuffer(SoundConverter converter, const SoundConverterFillBufferDataProc& fill,
                               uint8_t* output, uint32_t outputBytes, uint32_t* actualBytes,
                               uint32_t* outputFrames, uint32_t* flags);
OSErr SoundConverterEndConversion(SoundConverter converter, uint8_t* output, uint32_t outputBytes,
                                  uint32_t* actualBytes, uint32_t* outputFrames);
OSErr SoundConverterClose(SoundConverter converter);

// Image decompression.
OSErr ICMDecompressionSessionCreate(const ImageDescription& description, const ICMPixelBufferAttributes& attributes,
                                    ICMDecompressionTrackingCallback callback, ICMDecompressionSession* session);
OSErr ICMDecompressionSessionDecodeFrame(ICMDecompressionSession session, const uint8_t* data, int64_t size,
                                         const ICMFrameTime& frameTime, void* refCon);
// Emits the pictures still held back for display order.
OSErr ICMDecompressionSessionFlush(ICMDecompressionSession session);
// The next picture the session emits is converted straight into `base` (rows of `rowBytes`,
// at least width x 3) instead of the session's own buffer, and the callback's picture points
// there; once only. A null `base` takes the destination back.
OSErr ICMDecompressionSessionSetDestination(ICMDecompressionSession session, uint8_t* base, int32_t rowBytes);
void ICMDecompressionSessionRelease(ICMDecompressionSession session);

// The grabber: renders the enabled tracks of a movie (video with its enabled text drawn over).
OSErr QTNewGWorldFromPtr(GWorldPtr* world, OSType pixelFormat, const Rect& bounds, uint8_t* base, int32_t rowBytes);
void DisposeGWorld(GWorldPtr world);
void SetMovieActive(Movie movie, bool active);
void SetMovieGWorld(Movie movie, GWorldPtr world);
void SetMovieTimeValue(Movie movie, TimeValue64 time);
OSErr MoviesTask(Movie movie, int32_t maxMilliseconds);

// Writing movies. A movie made by CreateMovieFile takes tracks, one media each, and samples;
// AddMovieResource finishes the file (libavformat's muxer of the file type writes it: 'MooV'
// .mov, 'mpg4' .mp4, '3gpp' .3gp, '3gp2' .3g2). Samples of a media carry its description with
// its first sample (the extension is the codec's configuration, as the reader gives it), or
// SetMediaSampleDescription gives it before; samples are held until every media of the movie
// has its description, so tracks are added before the first sample. A written movie disposed
// of before AddMovieResource succeeded takes its file with it.
constexpr uint32_t createMovieFileDeleteCurFile = 1u << 31;   // replace a file that exists
constexpr OSErr dupFNErr = -48;                               // the file exists
constexpr OSErr ioErr = -36;                                  // the file could not be written
// A timed-text description: its type ('text' or 'tx3g') and the description's contents after
// the sample entry's header (display flags, justification, colours, text box, style record and
// font table, as the reader gives them). Empty contents get a plain white text at the bottom.
// Both types are written as the file type's timed text (a movie's 'text', 'tx3g' elsewhere);
// samples are 3GPP text samples (a 16-bit length, the UTF-8 text, then style boxes).
struct TextDescription {
    OSType dataFormat = FourCC("tx3g");
    std::vector<uint8_t> contents;
};
struct SampleDescription {
    ImageDescription image;          // video media
    SoundDescription sound;          // sound media
    TextDescription text;            // text media
};
// Creates the file: O_EXCL unless createMovieFileDeleteCurFile; pathTooLong for a path of more
// than 255 UTF-16 units, before anything is touched.
OSErr CreateMovieFile(const FSSpec& spec, OSType fileType, uint32_t flags, Movie* movie);
// A track of `width` x `height` (16.16) pictures, or a sound or text track (0 x 0); null on
// failure.
Track NewMovieTrack(Movie movie, Fixed width, Fixed height, int16_t volume);
// The track's media of `mediaType` (video, sound or text) in `scale` units per second.
Media NewTrackMedia(Track track, OSType mediaType, TimeScale scale);
// The track's matrix, written into its header when AddMovieResource finishes the movie;
// paramErr once it is finished (or for a track of no movie being written).
OSErr SetTrackMatrix(Track track, const MatrixRecord* matrix);
// Describes a media before its first sample (a text media, whose first sample may come late,
// so the others' samples need not wait for it): what the first AddMediaSample2 would give.
// paramErr once the media is described or the file's header is written.
OSErr SetMediaSampleDescription(Media media, const SampleDescription& description);
// Adds a sample: `decodeDuration` media units after the previous one, shown `displayOffset`
// units after its decode time. `description` is required with the media's first sample and
// ignored after it. `decodeTime` receives the sample's decode time.
OSErr AddMediaSample2(Media media, const uint8_t* data, int64_t size, TimeValue64 decodeDuration,
                      TimeValue64 displayOffset, const SampleDescription* description, uint32_t flags,
                      TimeValue64* decodeTime);
// Writes what is held and the movie's index: the file is complete once this answers noErr.
OSErr AddMovieResource(Movie movie);
// The movie's user-data texts ('\xA9alb', '\xA9aut', '\xA9cpy', '\xA9cmt', '\xA9nam'), written with
// its index: item 1 of a type is set (UTF-8) or removed. Other types are refused (paramErr);
// a movie already finished takes no change (paramErr). The file type's muxer decides how they
// are stored (QuickTime user data, iTunes-style items, 3GPP text boxes).
constexpr OSType kUserDataTextAlbum = 0xA9616C62;       // (c)alb
constexpr OSType kUserDataTextAuthor = 0xA9617574;      // (c)aut
constexpr OSType kUserDataTextCopyright = 0xA9637079;   // (c)cpy
constexpr OSType kUserDataTextComment = 0xA9636D74;     // (c)cmt
constexpr OSType kUserDataTextFullName = 0xA96E616D;    // (c)nam
OSErr AddUserDataText(Movie movie, OSType type, const std::string& text);
OSErr RemoveUserDataText(Movie movie, OSType type);

// Image compression sessions: pictures (ICMSourcePicture) in, encoded frames out in
// decode order. Frames are never reordered, so decode and display times agree. Codecs: 'mp4v',
// 'avc1', 'h263' (its standard sizes only), 'jpeg', 'png ', 'raw ' (24-bit RGB), 'SVQ1', 'rle '
// and 'cvid', each when the installed libavcodec has its encoder.
struct ICMCompressionSessionRecord;
using ICMCompressionSession = ICMCompressionSessionRecord*;
constexpr int32_t codecMinQuality = 0;
constexpr int32_t codecLowQuality = 0x100;
constexpr int32_t codecNormalQuality = 0x200;
constexpr int32_t codecHighQuality = 0x300;
constexpr int32_t codecLosslessQuality = 0x400;
struct ICMCompressionSessionOptions {
    OSType codecType = FourCC("mp4v");
    int32_t width = 0;
    int32_t height = 0;
    TimeScale timeScale = 0;          // units of the pictures' times
    int32_t averageDataRate = 0;      // bytes per second; 0: the codec's own choice
    int32_t maxKeyFrameInterval = 0;  // frames; 0: the codec's own choice
    // The pictures' usual duration, for the codec's rate control; 0: the first picture's. The
    // description of a session whose first picture sets it is final once that picture is in.
    TimeValue64 frameDuration = 0;
    // Set by ICMCompressionSessionOptionsSetQuality only.
    int32_t quality = codecNormalQuality;
};
// The compression quality of a session (codecMinQuality .. codecLosslessQuality): how fine the
// codec's quantizer may get, within the data rate when one is set; the quality of a codec
// without a quantizer changes nothing. codecLosslessQuality is refused (paramErr) by the
// codecs that cannot keep a picture whole ('mp4v', 'h263', 'jpeg', 'SVQ1', 'cvid'); set the
// codec type first.
OSErr ICMCompressionSessionOptionsSetQuality(ICMCompressionSessionOptions* options, int32_t quality);
// Called for each encoded frame; a result other than noErr ends the encoding with it.
using ICMEncodedFrameOutputCallback = std::function<OSErr(const uint8_t* data, int64_t size, TimeValue64 displayTime,
                                                          TimeValue64 duration, uint32_t flags)>;
OSErr ICMCompressionSessionCreate(const ICMCompressionSessionOptions& options, ICMEncodedFrameOutputCallback callback,
                                  ICMCompressionSession* session);
// The description of the frames (the codec's configuration in its extension).
OSErr ICMCompressionSessionGetImageDescription(ICMCompressionSession session, ImageDescription* description);
// A picture handed to a session, top row first and of the session's size: 24-bit BGR in one
// plane (k24RGBPixelFormat), or planar 4:2:0 (kYUV420PixelFormat: luma, then the two chroma
// planes of half the width and height, rounded up), as decoders give their pictures: a codec
// of 4:2:0 pictures then takes them without a colour conversion. The planes stay the caller's
// and are not read after the call.
constexpr OSType kYUV420PixelFormat = FourCC("y420");
struct ICMSourcePicture {
    OSType pixelFormat = k24RGBPixelFormat;
    const uint8_t* planes[3] = {};
    int32_t rowBytes[3] = {};
};
OSErr ICMCompressionSessionEncodeFrame(ICMCompressionSession session, const ICMSourcePicture& picture,
                                       TimeValue64 displayTime, TimeValue64 duration);
// A 24-bit BGR picture of rows of `rowBytes`.
inline OSErr ICMCompressionSessionEncodeFrame(ICMCompressionSession session, const uint8_t* base, int32_t rowBytes,
                                              TimeValue64 displayTime, TimeValue64 duration)
{
    ICMSourcePicture picture;
    picture.planes[0] = base;
    picture.rowBytes[0] = rowBytes;
    return ICMCompressionSessionEncodeFrame(session, picture, displayTime, duration);
}
// Emits whatever the codec still holds.
OSErr ICMCompressionSessionCompleteFrames(ICMCompressionSession session);
void ICMCompressionSessionRelease(ICMCompressionSession session);

// Sound compression: 16-bit little-endian interleaved PCM in, the codec's packets out: 'mp4a'
// (AAC), PCM ('twos', 'sowt', 'in24', 'in32', 'fl32', 'fl64', 'raw '), 'ulaw', 'alaw', 'ima4',
// 'alac' and 'samr' (AMR narrowband, 8000 Hz mono only; the bit rate picks the nearest mode).
// Every packet carries the number of sample frames it stands for.
struct SoundCompressorRecord;
using SoundCompressor = SoundCompressorRecord*;
struct SoundCompressorOptions {
    OSType format = FourCC("mp4a");
    int16_t numChannels = 0;
    uint32_t sampleRate = 0;          // 16.16 unsigned
    int32_t bitRate = 0;              // bits per second; 0: the codec's own choice
};
using SoundPacketOutputProc = std::function<OSErr(const uint8_t* data, int64_t size, TimeValue64 frames)>;
OSErr SoundCompressorOpen(const SoundCompressorOptions& options, SoundPacketOutputProc output,
                          SoundCompressor* compressor);
// The description of the packets (the codec's configuration in its 'wave' extension).
OSErr SoundCompressorGetDescription(SoundCompressor compressor, SoundDescription* description);
// `bytes` must hold whole sample frames.
OSErr SoundCompressorConvert(SoundCompressor compressor, const uint8_t* pcm, uint32_t bytes);
// Compresses what is held and emits the codec's last packets.
OSErr SoundCompressorEnd(SoundCompressor compressor);
void SoundCompressorClose(SoundCompressor compressor);

// Atom containers: a tree of atoms, each with a type, an id unique among its siblings of that
// type, and either data (a leaf) or children. Atoms are named by numbers that stay valid until
// they (or their container) are removed; kParentAtomIsContainer names the container's root.
// Data is held as bytes: callers write numbers in the byte order the reader of the atom expects
// (big-endian for the exporters' settings).
struct AtomContainerRecord;
using QTAtomContainer = AtomContainerRecord*;
using QTAtom = int32_t;
using QTAtomType = OSType;
using QTAtomID = int32_t;
constexpr QTAtom kParentAtomIsContainer = 0;
constexpr OSErr cannotFindAtomErr = -2101;
constexpr OSErr notLeafAtomErr = -2102;        // data asked of (or set on) an atom with children
constexpr OSErr invalidAtomErr = -2104;        // children inserted under an atom holding data
constexpr OSErr duplicateAtomTypeAndIDErr = -2105;
constexpr OSErr invalidAtomContainerErr = -2106;
OSErr QTNewAtomContainer(QTAtomContainer* container);
OSErr QTDisposeAtomContainer(QTAtomContainer container);
// Inserts a child of `type` under `parent`: `id` 0 takes one more than the largest id of its
// type there; `index` 0 appends it after the children of its type, n puts it n-th among them.
// `dataSize` bytes of `data` become its data (zeros when `data` is null).
OSErr QTInsertChild(QTAtomContainer container, QTAtom parent, QTAtomType type, QTAtomID id, int16_t index,
                    int32_t dataSize, const void* data, QTAtom* newAtom);
// The `index`-th (1-based) child of `type` under `parent`, or 0; `id` receives its id.
QTAtom QTFindChildByIndex(QTAtomContainer container, QTAtom parent, QTAtomType type, int16_t index, QTAtomID* id);
// The child of `type` and `id` under `parent`, or 0; `index` receives its index among its type.
QTAtom QTFindChildByID(QTAtomContainer container, QTAtom parent, QTAtomType type, QTAtomID id, int16_t* index);
// Children of `type` under `parent` (type 0: all children).
int16_t QTCountChildrenOfType(QTAtomContainer container, QTAtom parent, QTAtomType type);
// The child after `child` under `parent` in order, of any type (child 0: the first), or 0.
QTAtom QTNextChildAnyType(QTAtomContainer container, QTAtom parent, QTAtom child);
OSErr QTGetAtomTypeAndID(QTAtomContainer container, QTAtom atom, QTAtomType* type, QTAtomID* id);
OSErr QTSetAtomData(QTAtomContainer container, QTAtom atom, int32_t dataSize, const void* data);
OSErr QTGetAtomData(QTAtomContainer container, QTAtom atom, std::vector<uint8_t>* data);
// Removes the atom with everything under it.
OSErr QTRemoveAtom(QTAtomContainer container, QTAtom atom);

// Movie export components (type 'spit'): the movie is written into another file type by
// libavformat stream copy: subtype 'MooV' .mov, 'mpg4' .mp4, 'M4V ' iPod .m4v, '3gpp' .3gp,
// '3gp2' and 'kddi' .3g2. The settings are an atom container; the atoms with a meaning here:
//   'ftyp' (4 characters): the file's major brand; for '3gpp', a 3GPP2 brand ("3g2a", "3g2b",
//          "kddi") writes a 3GPP2 file;
//   'envi' / 'enso': the video / sound tracks are exported ("past": copied as they are; a missing
//          atom or a value of 0: left out); 'enso' "amr " exports AMR narrowband sound, which
//          the movie must hold already (its writer compresses it): other sound gives
//          cantFindHandler.
// Timed-text tracks are exported with the video. Every other atom is kept in the settings as
// it was given and does not change the file.
// An 'mpg4' export of a movie without video into a file named .m4a gets the brand "M4A ", the
// one audio players look for.
constexpr OSType MovieExportType = FourCC("spit");
struct ComponentInstanceRecord;
using ComponentInstance = ComponentInstanceRecord*;
constexpr OSType kQTSettingsMovieExportEnableVideo = FourCC("envi");
constexpr OSType kQTSettingsMovieExportEnableSound = FourCC("enso");
constexpr OSType kQTSettingsFileType = FourCC("ftyp");
constexpr OSErr progressProcAborted = -2019;
// Progress messages and the operation the exporter reports.
constexpr int16_t movieProgressOpen = 0;
constexpr int16_t movieProgressUpdatePercent = 1;
constexpr int16_t movieProgressClose = 2;
constexpr int16_t progressOpExportMovie = 12;
// Called with open, then updates (percent done 16.16, rising), then close (also after a failure
// or an abort). A result other than noErr from an update aborts the export with that result.
using MovieProgressProcPtr = OSErr (*)(Movie movie, int16_t message, int16_t operation, Fixed percentDone,
                                       void* refCon);
// cantFindHandler for a type or subtype without an exporter.
OSErr OpenADefaultComponent(OSType componentType, OSType componentSubType, ComponentInstance* instance);
OSErr CloseComponent(ComponentInstance instance);
// A new container holding a copy of the exporter's settings (the caller disposes of it). A new
// exporter starts with the settings of its subtype.
OSErr MovieExportGetSettingsAsAtomContainer(ComponentInstance exporter, QTAtomContainer* settings);
// The exporter takes a copy of `settings`.
OSErr MovieExportSetSettingsFromAtomContainer(ComponentInstance exporter, QTAtomContainer settings);
// A null procedure removes it.
OSErr MovieExportSetProgressProc(ComponentInstance exporter, MovieProgressProcPtr proc, void* refCon);
// Writes the whole movie (a finished written movie, or one read from a file) into `spec`:
// `onlyThisTrack` must be null, `startTime` 0 and `duration` the movie's. The file is written
// under a temporary name beside it (made O_EXCL) and renamed into place when complete, so a
// failed or aborted export leaves no file of its own and a file that was there untouched.
// badDataFormat when the movie's data is damaged or truncated; pathTooLong for a path of more
// than 255 UTF-16 units, before anything is touched; cantFindHandler when the file type cannot
// hold a track's codec.
OSErr MovieExportToFile(ComponentInstance exporter, const FSSpec& spec, Movie movie, Track onlyThisTrack,
                        TimeValue64 startTime, TimeValue64 duration);

} // namespace qtml
