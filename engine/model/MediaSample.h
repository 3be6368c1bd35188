#pragma once
// One sample as readers hand it out and writers take it.
//
// The record never owns its memory: the planes (video) or the data (audio, text) point into a
// buffer of whoever handed the record in (a reader's caller, a pin's ring, a pulling muxer).
// Times are signed 64-bit counts of microseconds. Plain data, no locks.
#include <cstdint>

namespace bnx {

struct MediaSample {
    int32_t iStreamType = -1;      // STREAM_TYPE_VIDEO, _AUDIO, _3GPPTEXT ...

    // Video: the picture in the stream's pixel format and size, laid out as FFmpeg lays out a
    // picture (up to four planes with their line sizes). Audio and text: data[0] is the data.
    uint8_t* data[4] = {};
    int32_t linesize[4] = {};

    // Audio and text: the capacity of data[0] before a read, the bytes filled after it.
    // Video: the bytes of the picture.
    int32_t iByteCount = 0;
    int32_t iRowSize = 0;          // video: bytes of one row where the engine reports it

    int64_t llPts = 0;             // presentation (start) time
    int64_t llStop = 0;            // end time: where reading of the stream continues
    int64_t llDuration = 0;        // text: how long the text shows

    int32_t bKeyFrame = 0;         // video: the picture can be decoded on its own
};

} // namespace bnx
