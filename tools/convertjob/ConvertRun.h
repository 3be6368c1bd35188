#pragma once
// One conversion job from the command line's options: the source probed through the engine
// factory, its chosen streams mapped to the destination's stream definitions, and the job run
// by the media editor as a conversion runs:
//
//     OpenJob -> Run -> every message 1038 handed to EventNotified until an answer ends the job
//     (5: the next pass started; 4: the conversion runs after the audio scan; 0 finished;
//      1 aborted; 2 failed, with the editor's error code)
//
// The answers and the progress are printed. Every wait has a limit: a pass that goes no further
// for Options::timeoutSeconds (its position, or a writer's reported share) is stopped and the
// job aborted. A job that fails or is aborted leaves none of the destinations it started (the
// editor deletes them) and no file that was there before and that it did not touch is removed.
// The elementary-stream writer, which no engine lists, is driven directly with the same passes.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace bnx {
class CAVFormat;
class CDShowMediaEditor;
class CEngineFactory;
}

namespace convertjob {

struct StreamOptions {
    bool disabled = false;     // --no-video / --no-audio
    int sourceIndex = -1;      // the source stream to map; -1: the first of the type
    int mode = -1;             // destination handle mode (0 encode, 1 transcode, 2 take over); -1: 0, 2 for 51
    std::string codec;         // codec id or name; empty: the format's default codec
    int64_t bitRate = -1;      // bit/s; -1: the format's default
    int vbrIndex = -1;         // rate-control index; -1: the format's default
    int maxBitRate = -1;
    int bufferSize = -1;       // video: the peak buffer; audio: the buffer maximum
    int quality = -1;          // percent
};

struct Options {
    std::string source;
    std::string destination;
    int formatId = 0;
    StreamOptions video;
    StreamOptions audio;
    // The source's first timed-text stream goes along with the video into a format that carries
    // timed text, unless this is set.
    bool noText = false;
    int width = -1, height = -1;   // -1: the source's
    int rate = -1, scale = 1;      // frames per second = rate / scale; -1: the source's
    int gop = -1;
    int encoderQuality = -1;  // the encoder's quality value (QuickTime: 1 to 5); -1: the format's
    int keyInterval = -1;     // seconds between key frames (encoders that count in seconds)
    int encodingType = -1;    // 0 cbr, 1 vbr by quality, 2 vbr by bit rate, 3 and 4 unconstrained
    bool twoPass = false;     // encoders that analyse the source in a pass of their own
    int64_t sizeLimit = 0;    // bytes the destination may take; the job ends as done there
    int aspect = -1;               // aspect-ratio code: 1 4:3, 2 16:9
    int sceneDetection = -1;
    int fieldOrder = -1;           // 0 progressive, 1 bottom field first, 2 top field first
    int sampleRate = -1;           // -1: the source's
    int channels = -1;             // -1: the source's
    // AVI container options (the format's defaults unless given).
    int aviInterleave = -1, aviPreroll = -1, aviMode = -1, aviMaster = -2, aviCompatIndex = -1;
    // Tag texts (MP3; SD-Video takes texts 1 to 5; PSP the title; a writer that keeps tags itself, such as the
    // QuickTime writers, takes album, artist, copyright and comment through SetMetaData).
    std::string title, artist, album, comment, copyright, description, rating;
    int year = -1;
    int genre = -2;                // -2: not given; -1: none
    bool tags = false;             // any tag option given
    std::string settings;          // an engine settings file read instead of the one beside the program
    int timeoutSeconds = 600;      // a pass without progress for this long is stopped
    bool quiet = false;            // no progress lines
    bool normalize = false;        // an audio scan first; the conversion then applies its gains
    // Called on the job's thread right after Run and after every message while the job runs
    // (tests stop a job there).
    std::function<void(bnx::CDShowMediaEditor&)> onRunning;
    // Tests: the destination format itself (of an engine that lists none), instead of formatId.
    bnx::CAVFormat* format = nullptr;
    // Tests: the video is shown while it converts (the job's preview), as the editor's window does.
    bool preview = false;
    // Set (to the signal's number) by whoever catches SIGINT or SIGTERM: the job is stopped
    // through its own stop, which removes its destinations and temporary files, and RunJob
    // answers 128 + that number. Read on the job's thread at least every 100 ms.
    const std::atomic<int>* stopSignal = nullptr;
};

// Runs the job; progress goes to `out`, failures to `err`. 0 on success, 1 on failure, 128 + the
// signal when a stop signal ended it.
int RunJob(bnx::CEngineFactory& factory, const Options& options, std::FILE* out, std::FILE* err);

// Prints the output formats of every engine with their codecs (id, name, the default marked).
void ListFormats(bnx::CEngineFactory& factory, std::FILE* out);

} // namespace convertjob
