/*
 * Expands one macro list twice to join the application's side of the toolbox calls to the
 * library's side: here into a struct of function pointers, and in QTMLGlue.cpp into functions of
 * the same names. A call goes from the forwarding function through the pointer of its name into
 * libqtml.so, which fills the pointers in when it is loaded. Before that, and again after the last
 * TerminateQTML, the pointers are null and the forwarding function answers with the value in the
 * list's last column. Both sides have to be built from the same list, and the version number
 * handed to the library stands for that agreement.
 */
#pragma once
// The glue table between the layer's calls (QTML.h) and the library libqtml.so: one list of the
// calls, from which both the table the library fills and the forwarding calls are made.
//
// X(result type, name, (parameters), (arguments), value answered without a library)
#include "platform/quicktime/QTML.h"

namespace qtml::glue {

// The parameter and argument columns keep their own parentheses so that the commas inside do not
// split the row, and both must give the parameters in the same order. The callbacks that
// ICMDecompressionSessionCreate, ICMCompressionSessionCreate and SoundCompressorOpen take by value
// are moved on, as the forwarding function has no further use for its copy. The last column has to
// convert to the result type: an error code for OSErr, nullptr for a Movie or Track, 0 for a count
// or duration, but -1 for TrackTimeToMediaTime, where 0 could be a real time. A void row leaves it
// empty yet keeps the comma, so X still gets five arguments.
#define QTML_CALLS(X)                                                                                              \
    X(OSErr, EnterMovies, (), (), qtmlNotInitialized)                                                             \
    X(void, ExitMovies, (), (), )                                                                                  \
    X(OSErr, Gestalt, (OSType selector, int32_t * response), (selector, response), qtmlNotInitialized)            \
    X(Component, FindNextComponent, (Component previous, const ComponentDescription& looking), (previous, looking), \
      nullptr)                                                                                                     \
    X(OSErr, GetComponentInfo, (Component component, ComponentDescription * description, std::string * name),     \
      (component, description, name), qtmlNotInitialized)                                                          \
    X(OSErr, FSMakeFSSpec, (const std::string& path, FSSpec* spec), (path, spec), qtmlNotInitialized)             \
    X(OSErr, GetFileType, (const FSSpec& spec, OSType* fileType), (spec, fileType), qtmlNotInitialized)           \
    X(OSErr, OpenMovieFile, (const FSSpec& spec, int16_t* refNum, int8_t permission), (spec, refNum, permission), \
      qtmlNotInitialized)                                                                                          \
    X(OSErr, NewMovieFromFile, (Movie * movie, int16_t refNum, int16_t * resId, uint32_t flags),                  \
      (movie, refNum, resId, flags), qtmlNotInitialized)                                                           \
    X(OSErr, CloseMovieFile, (int16_t refNum), (refNum), qtmlNotInitialized)                                      \
    X(void, DisposeMovie, (Movie movie), (movie), )                                                               \
    X(TimeScale, GetMovieTimeScale, (Movie movie), (movie), 0)                                                    \
    X(TimeValue64, GetMovieDuration, (Movie movie), (movie), 0)                                                   \
    X(int32_t, GetMovieTrackCount, (Movie movie), (movie), 0)                                                     \
    X(Track, GetMovieIndTrack, (Movie movie, int32_t index), (movie, index), nullptr)                             \
    X(void, GetMovieBox, (Movie movie, Rect * box), (movie, box), )                                               \
    X(Media, GetTrackMedia, (Track track), (track), nullptr)                                                      \
    X(TimeValue64, GetTrackOffset, (Track track), (track), 0)                                                     \
    X(TimeValue64, TrackTimeToMediaTime, (TimeValue64 value, Track track), (value, track), -1)                    \
    X(void, GetTrackMatrix, (Track track, MatrixRecord * matrix), (track, matrix), )                              \
    X(void, SetTrackEnabled, (Track track, bool enabled), (track, enabled), )                                     \
    X(bool, GetTrackEnabled, (Track track), (track), false)                                                       \
    X(Movie, NewMovie, (uint32_t flags), (flags), nullptr)                                                        \
    X(OSErr, SetMovieSelection, (Movie movie, TimeValue64 start, TimeValue64 duration), (movie, start, duration), \
      qtmlNotInitialized)                                                                                          \
    X(OSErr, AddMovieSelection, (Movie movie, Movie source), (movie, source), qtmlNotInitialized)                 \
    X(TimeValue64, GetTrackDuration, (Track track), (track), 0)                                                   \
    X(OSErr, ScaleTrackSegment,                                                                                   \
      (Track track, TimeValue64 startTime, TimeValue64 oldDuration, TimeValue64 newDuration),                     \
      (track, startTime, oldDuration, newDuration), qtmlNotInitialized)                                            \
    X(OSErr, GetMediaHandlerDescription, (Media media, OSType * mediaType), (media, mediaType), qtmlNotInitialized) \
    X(TimeScale, GetMediaTimeScale, (Media media), (media), 0)                                                    \
    X(TimeValue64, GetMediaDuration, (Media media), (media), 0)                                                   \
    X(int64_t, GetMediaSampleCount, (Media media), (media), 0)                                                    \
    X(int64_t, GetMediaDataSize, (Media media), (media), 0)                                                       \
    X(OSErr, GetImageDescription, (Media media, int32_t index, ImageDescription* description),                    \
      (media, index, description), qtmlNotInitialized)                                                             \
    X(OSErr, GetSoundDescription, (Media media, int32_t index, SoundDescription* description),                    \
      (media, index, description), qtmlNotInitialized)                                                             \
    X(OSErr, GetMediaSampleDescription, (Media media, int32_t index, std::vector<uint8_t>* description),          \
      (media, index, description), qtmlNotInitialized)                                                             \
    X(OSErr, GetSoundDescriptionExtension,                                                                        \
      (const SoundDescription& description, std::vector<uint8_t>* extension, OSType idType),                      \
      (description, extension, idType), qtmlNotInitialized)                                                        \
    X(OSErr, SampleNumToMediaTime, (Media media, int64_t sampleNumber, TimeValue64* time, TimeValue64* duration), \
      (media, sampleNumber, time, duration), qtmlNotInitialized)                                                   \
    X(OSErr, MediaTimeToSampleNum,                                                                                \
      (Media media, TimeValue64 time, int64_t * sampleNumber, TimeValue64 * sampleTime, TimeValue64 * duration),  \
      (media, time, sampleNumber, sampleTime, duration), qtmlNotInitialized)                                       \
    X(OSErr, GetMediaNextInterestingTime,                                                                         \
      (Media media, uint32_t flags, TimeValue64 time, Fixed rate, TimeValue64 * interesting,                      \
       TimeValue64 * duration),                                                                                    \
      (media, flags, time, rate, interesting, duration), qtmlNotInitialized)                                       \
    X(OSErr, GetMediaSample2, (Media media, int64_t sampleNumber, MediaSampleInfo* info), (media, sampleNumber, info), \
      qtmlNotInitialized)                                                                                          \
    X(OSErr, GetMediaSample,                                                                                      \
      (Media media, std::vector<uint8_t>* data, int64_t maxBytes, TimeValue64 time, TimeValue64* sampleTime,     \
       TimeValue64* duration, int32_t* descriptionIndex, int32_t maxSamples, int32_t* count, uint32_t* flags),    \
      (media, data, maxBytes, time, sampleTime, duration, descriptionIndex, maxSamples, count, flags),            \
      qtmlNotInitialized)                                                                                          \
    X(OSErr, SoundConverterOpen,                                                                                  \
      (const SoundComponentData& input, const SoundComponentData& output, SoundConverter* converter),             \
      (input, output, converter), qtmlNotInitialized)                                                              \
    X(OSErr, SoundConverterSetInfo, (SoundConverter converter, OSType selector, const void* info, size_t size),   \
      (converter, selector, info, size), qtmlNotInitialized)                                                       \
    X(OSErr, SoundConverterGetBufferSizes,                                                                        \
      (SoundConverter converter, uint32_t inputBytes, uint32_t * inputFrames, uint32_t * inputBytesUsed,          \
       uint32_t * outputBytes),                                                                                    \
      (converter, inputBytes, inputFrames, inputBytesUsed, outputBytes), qtmlNotInitialized)                       \
    X(OSErr, SoundConverterBeginConversion, (SoundConverter converter), (converter), qtmlNotInitialized)          \
    X(OSErr, SoundConverterFillBuffer,                                                                            \
      (SoundConverter converter, const SoundConverterFillBufferDataProc& fill, uint8_t* output,                   \
       uint32_t outputBytes, uint32_t* actualBytes, uint32_t* outputFrames, uint32_t* flags),                     \
      (converter, fill, output, outputBytes, actualBytes, outputFrames, flags), qtmlNotInitialized)               \
    X(OSErr, SoundConverterEndConversion,                                                                         \
      (SoundConverter converter, uint8_t * output, uint32_t outputBytes, uint32_t * actualBytes,                  \
       uint32_t * outputFrames),                                                                                   \
      (converter, output, outputBytes, actualBytes, outputFrames), qtmlNotInitialized)                             \
    X(OSErr, SoundConverterClose, (SoundConverter converter), (converter), qtmlNotInitialized)                    \
    X(OSErr, ICMDecompressionSessionCreate,                                                                       \
      (const ImageDescription& description, const ICMPixelBufferAttributes& attributes,                           \
       ICMDecompressionTrackingCallback callback, ICMDecompressionSession* session),                              \
      (description, attributes, std::move(callback), session), qtmlNotInitialized)                                 \
    X(OSErr, ICMDecompressionSessionDecodeFrame,                                                                  \
      (ICMDecompressionSession session, const uint8_t* data, int64_t size, const ICMFrameTime& frameTime,         \
       void* refCon),                                                                                              \
      (session, data, size, frameTime, refCon), qtmlNotInitialized)                                                \
    X(OSErr, ICMDecompressionSessionFlush, (ICMDecompressionSession session), (session), qtmlNotInitialized)      \
    X(OSErr, ICMDecompressionSessionSetDestination, (ICMDecompressionSession session, uint8_t * base,            \
                                                     int32_t rowBytes),                                          \
      (session, base, rowBytes), qtmlNotInitialized)                                                             \
    X(void, ICMDecompressionSessionRelease, (ICMDecompressionSession session), (session), )                       \
    X(OSErr, QTNewGWorldFromPtr,                                                                                  \
      (GWorldPtr * world, OSType pixelFormat, const Rect& bounds, uint8_t* base, int32_t rowBytes),               \
      (world, pixelFormat, bounds, base, rowBytes), qtmlNotInitialized)                                            \
    X(void, DisposeGWorld, (GWorldPtr world), (world), )                                                          \
    X(void, SetMovieActive, (Movie movie, bool active), (movie, active), )                                        \
    X(void, SetMovieGWorld, (Movie movie, GWorldPtr world), (movie, world), )                                     \
    X(void, SetMovieTimeValue, (Movie movie, TimeValue64 time), (movie, time), )                                  \
    X(OSErr, MoviesTask, (Movie movie, int32_t maxMilliseconds), (movie, maxMilliseconds), qtmlNotInitialized)   \
    X(OSErr, CreateMovieFile, (const FSSpec& spec, OSType fileType, uint32_t flags, Movie* movie),                \
      (spec, fileType, flags, movie), qtmlNotInitialized)                                                          \
    X(Track, NewMovieTrack, (Movie movie, Fixed width, Fixed height, int16_t volume),                            \
      (movie, width, height, volume), nullptr)                                                                     \
    X(Media, NewTrackMedia, (Track track, OSType mediaType, TimeScale scale), (track, mediaType, scale), nullptr) \
    X(OSErr, AddMediaSample2,                                                                                     \
      (Media media, const uint8_t* data, int64_t size, TimeValue64 decodeDuration, TimeValue64 displayOffset,    \
       const SampleDescription* description, uint32_t flags, TimeValue64* decodeTime),                           \
      (media, data, size, decodeDuration, displayOffset, description, flags, decodeTime), qtmlNotInitialized)     \
    X(OSErr, AddMovieResource, (Movie movie), (movie), qtmlNotInitialized)                                       \
    X(OSErr, SetTrackMatrix, (Track track, const MatrixRecord* matrix), (track, matrix), qtmlNotInitialized)     \
    X(OSErr, SetMediaSampleDescription, (Media media, const SampleDescription& description), (media, description), \
      qtmlNotInitialized)                                                                                          \
    X(OSErr, ICMCompressionSessionOptionsSetQuality, (ICMCompressionSessionOptions * options, int32_t quality),   \
      (options, quality), qtmlNotInitialized)                                                                      \
    X(OSErr, ICMCompressionSessionCreate,                                                                         \
      (const ICMCompressionSessionOptions& options, ICMEncodedFrameOutputCallback callback,                       \
       ICMCompressionSession* session),                                                                           \
      (options, std::move(callback), session), qtmlNotInitialized)                                                 \
    X(OSErr, ICMCompressionSessionGetImageDescription,                                                            \
      (ICMCompressionSession session, ImageDescription* description), (session, description), qtmlNotInitialized) \
    X(OSErr, ICMCompressionSessionEncodeFrame,                                                                    \
      (ICMCompressionSession session, const ICMSourcePicture& picture, TimeValue64 displayTime,                   \
       TimeValue64 duration),                                                                                      \
      (session, picture, displayTime, duration), qtmlNotInitialized)                                               \
    X(OSErr, ICMCompressionSessionCompleteFrames, (ICMCompressionSession session), (session), qtmlNotInitialized) \
    X(void, ICMCompressionSessionRelease, (ICMCompressionSession session), (session), )                           \
    X(OSErr, SoundCompressorOpen,                                                                                 \
      (const SoundCompressorOptions& options, SoundPacketOutputProc output, SoundCompressor* compressor),         \
      (options, std::move(output), compressor), qtmlNotInitialized)                                                \
    X(OSErr, SoundCompressorGetDescription, (SoundCompressor compressor, SoundDescription* description),         \
      (compressor, description), qtmlNotInitialized)                                                               \
    X(OSErr, SoundCompressorConvert, (SoundCompressor compressor, const uint8_t* pcm, uint32_t bytes),           \
      (compressor, pcm, bytes), qtmlNotInitialized)                                                                \
    X(OSErr, SoundCompressorEnd, (SoundCompressor compressor), (compressor), qtmlNotInitialized)                  \
    X(void, SoundCompressorClose, (SoundCompressor compressor), (compressor), )                                   \
    X(OSErr, QTNewAtomContainer, (QTAtomContainer * container), (container), qtmlNotInitialized)                  \
    X(OSErr, QTDisposeAtomContainer, (QTAtomContainer container), (container), qtmlNotInitialized)                \
    X(OSErr, QTInsertChild,                                                                                       \
      (QTAtomContainer container, QTAtom parent, QTAtomType type, QTAtomID id, int16_t index, int32_t dataSize,   \
       const void* data, QTAtom* newAtom),                                                                         \
      (container, parent, type, id, index, dataSize, data, newAtom), qtmlNotInitialized)                          \
    X(QTAtom, QTFindChildByIndex,                                                                                 \
      (QTAtomContainer container, QTAtom parent, QTAtomType type, int16_t index, QTAtomID* id),                   \
      (container, parent, type, index, id), 0)                                                                     \
    X(QTAtom, QTFindChildByID,                                                                                    \
      (QTAtomContainer container, QTAtom parent, QTAtomType type, QTAtomID id, int16_t* index),                   \
      (container, parent, type, id, index), 0)                                                                     \
    X(int16_t, QTCountChildrenOfType, (QTAtomContainer container, QTAtom parent, QTAtomType type),                \
      (container, parent, type), 0)                                                                                \
    X(QTAtom, QTNextChildAnyType, (QTAtomContainer container, QTAtom parent, QTAtom child),                       \
      (container, parent, child), 0)                                                                               \
    X(OSErr, QTGetAtomTypeAndID, (QTAtomContainer container, QTAtom atom, QTAtomType * type, QTAtomID * id),      \
      (container, atom, type, id), qtmlNotInitialized)                                                             \
    X(OSErr, QTSetAtomData, (QTAtomContainer container, QTAtom atom, int32_t dataSize, const void* data),         \
      (container, atom, dataSize, data), qtmlNotInitialized)                                                       \
    X(OSErr, QTGetAtomData, (QTAtomContainer container, QTAtom atom, std::vector<uint8_t> * data),                \
      (container, atom, data), qtmlNotInitialized)                                                                 \
    X(OSErr, QTRemoveAtom, (QTAtomContainer container, QTAtom atom), (container, atom), qtmlNotInitialized)       \
    X(OSErr, OpenADefaultComponent, (OSType componentType, OSType componentSubType, ComponentInstance * instance), \
      (componentType, componentSubType, instance), qtmlNotInitialized)                                             \
    X(OSErr, CloseComponent, (ComponentInstance instance), (instance), qtmlNotInitialized)                        \
    X(OSErr, MovieExportGetSettingsAsAtomContainer, (ComponentInstance exporter, QTAtomContainer * settings),     \
      (exporter, settings), qtmlNotInitialized)                                                                    \
    X(OSErr, MovieExportSetSettingsFromAtomContainer, (ComponentInstance exporter, QTAtomContainer settings),     \
      (exporter, settings), qtmlNotInitialized)                                                                    \
    X(OSErr, MovieExportSetProgressProc, (ComponentInstance exporter, MovieProgressProcPtr proc, void* refCon),   \
      (exporter, proc, refCon), qtmlNotInitialized)                                                                \
    X(OSErr, MovieExportToFile,                                                                                   \
      (ComponentInstance exporter, const FSSpec& spec, Movie movie, Track onlyThisTrack, TimeValue64 startTime,   \
       TimeValue64 duration),                                                                                      \
      (exporter, spec, movie, onlyThisTrack, startTime, duration), qtmlNotInitialized)                             \
    X(OSErr, AddUserDataText, (Movie movie, OSType type, const std::string& text), (movie, type, text),           \
      qtmlNotInitialized)                                                                                          \
    X(OSErr, RemoveUserDataText, (Movie movie, OSType type), (movie, type), qtmlNotInitialized)

// Bumped whenever the table's layout changes; a library of another version is refused.
constexpr uint32_t kTableVersion = 7;

// Holds plain pointers and owns nothing, so copying the struct is enough to pass the whole set on:
// Current() gives a copy to each forwarded call, and TerminateQTML resets the shared one by
// assigning an empty Table. The library writes straight into the caller's struct, so both sides
// must agree on the order and types of the members; adding, removing or moving a row of
// QTML_CALLS, or changing a parameter type, calls for a new kTableVersion. A forwarded entry may
// stay null, and its call then gives the fallback value, but a null Initialize or Terminate makes
// InitializeQTML refuse the library.
struct Table {
// Uses a row's result type, name and parameters and drops the last two columns, which matter to
// the forwarding functions alone. The CloseMovieFile row, for example, becomes
// OSErr(*CloseMovieFile) (int16_t refNum) = nullptr, and the ExitMovies row becomes
// void(*ExitMovies) () = nullptr. The initialiser makes an entry the library did not fill
// recognisable: without it, a local Table would start with arbitrary pointers, and the null test
// in QTML_FORWARD could let a call jump to one. The macro is undefined right after its use, while
// QTML_CALLS stays defined so that QTMLGlue.cpp can expand it again.
#define QTML_TABLE_MEMBER(ret, name, params, args, fail) ret(*name) params = nullptr;
    // The members follow the order of the list, from EnterMovies to RemoveUserDataText, with
    // Initialize and Terminate after them. A new row therefore moves everything behind it, and
    // even one added at the end of the list moves those last two. If the application and the
    // library disagreed about the layout, a call could land in the wrong function through a
    // pointer that is not null, and nothing in the language checks this across the library
    // boundary. Within one build the names and signatures are checked: FillAtoms assigns its
    // functions by member name, and one with other parameters would not compile.
    QTML_CALLS(QTML_TABLE_MEMBER)
#undef QTML_TABLE_MEMBER
    // Called once per InitializeQTML / TerminateQTML.
    OSErr (*Initialize)(int32_t flags, uint32_t version) = nullptr;
    // Like Initialize, this is no row of QTML_CALLS, so no forwarding function is made for it; it
    // is reached through TerminateQTML, which counts the users. After two successful
    // InitializeQTML calls, the first TerminateQTML takes the count from 2 to 1 and leaves this
    // alone, and the second reaches 0 and calls it. It runs with the glue's lock held, so it must
    // not call a forwarding function, which would wait for the same lock. It returns nothing, so
    // the table is cleared afterwards whatever happened inside. When Initialize fails, this is not
    // called, so Initialize has to undo its own partial work.
    void (*Terminate)() = nullptr;
};

// The library's one entry point: fills `table` for `tableVersion`; false for another version.
using GetEntryPointsProc = bool (*)(uint32_t tableVersion, Table* table);
// Looked up with dlsym at run time, so the spelling has to match the library's exported symbol
// exactly, and the symbol has to be unmangled, as extern "C" makes it. The address is cast to
// GetEntryPointsProc with nothing to check that the function really has that signature, so a
// change to that type has to be made on both sides together. The version test cannot catch such a
// mismatch, because it happens inside the function being called. When the name is not found,
// InitializeQTML closes the module and returns qtmlDllLoadErr, the same answer as for a library
// file that cannot be loaded.
constexpr const char* kEntryPointName = "QTMLGetEntryPoints";

} // namespace qtml::glue
