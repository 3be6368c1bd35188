#pragma once
// The library's movie model (internal to libqtml.so).
#include "platform/quicktime/QTML.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <memory>
#include <string>
#include <vector>

namespace qtml {

struct SampleEntry {
    int64_t pos = 0;
    int64_t size = 0;
    int64_t dts = 0;          // media units, decode order
    int64_t display = 0;      // media units
    int64_t duration = 0;
    bool sync = false;
    bool damaged = false;     // lies (partly) outside the file
};

struct MediaRecord {
    ~MediaRecord();
    MovieRecord* movie = nullptr;
    int streamIndex = -1;
    OSType type = 0;
    TimeScale scale = 0;
    TimeValue64 duration = 0;
    int64_t dataSize = 0;
    std::vector<SampleEntry> samples;
    ImageDescription image;
    SoundDescription sound;
    std::vector<uint8_t> rawDescription;
    AVCodecID codecId = AV_CODEC_ID_NONE;
    int blockAlign = 0;
    int bitsPerCoded = 0;
    AVCodecParameters* parameters = nullptr;   // the stream's, for the decoders
};

// One entry of a track's edit list: `duration` movie units of the track show the media from
// `mediaTime` (media units; -1: nothing, an empty edit).
struct EditEntry {
    int64_t duration = 0;
    int64_t mediaTime = -1;
};

struct TrackRecord {
    MovieRecord* movie = nullptr;
    MediaRecord media;
    TimeValue64 offset = 0;   // movie units
    std::vector<EditEntry> edits;
    MatrixRecord matrix;
    bool enabled = true;
    // A track of a composed movie: the file its samples are read from, and the ratio its times
    // are stretched by (ScaleTrackSegment).
    std::string source;
    TimeValue64 editDuration = -1;   // movie units shown by the edit list; -1 none
    int64_t stretchNum = 1;
    int64_t stretchDen = 1;
};

// What the grabber keeps between renderings (its decoder, pictures and text drawing).
struct GrabberState;
struct GrabberStateDeleter {
    void operator()(GrabberState* state) const;
};

// What a movie being written keeps (its muxer, the samples held until every media has its
// description); see Writing.cpp.
struct WriteState;
struct WriteStateDeleter {
    void operator()(WriteState* state) const;
};

struct MovieRecord {
    ~MovieRecord();
    std::string path;
    int fd = -1;
    int64_t fileSize = 0;
    TimeScale scale = 0;
    TimeValue64 duration = 0;
    std::vector<std::unique_ptr<TrackRecord>> tracks;
    bool composed = false;            // made by NewMovie; its tracks name their files
    TimeValue64 selectionStart = 0;
    TimeValue64 selectionDuration = -1;   // -1: none set
    // The grabber's state.
    bool active = false;
    GWorldRecord* world = nullptr;
    TimeValue64 time = 0;
    std::unique_ptr<GrabberState, GrabberStateDeleter> grabber;
    // Set for a movie made by CreateMovieFile.
    std::unique_ptr<WriteState, WriteStateDeleter> writing;
};

} // namespace qtml
