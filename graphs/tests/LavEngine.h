#pragma once
// A media engine of the tests on libavformat and libavcodec. It stands in for the engines whose
// libraries this system cannot carry (their readers and writers are hosted by the generic
// source and muxer filters), so the hosting can be tested on media the ffmpeg CLI makes. Only
// tests register it with a factory (by the maker below); no shipped program links it.
//
// Contract
// - The engine answers ProbeFile only for paths with one of the extensions it was made with,
//   so a factory may hold it beside the real engines.
// - Its reader decodes every video stream to planar 4:2:0 pictures of the stream's size and
//   every audio stream to interleaved signed 16-bit samples; other streams are not offered.
//   Samples stay valid until ReleaseSample of their stream.
// - Its writers encode video to MPEG-4 Part 2 and audio to AAC in the container the destination
//   path names, or to MPEG-2 video and MPEG-1 Layer II audio in a DVD program stream for the
//   MPEG-2, SVCD and DVD formats. They take planar 4:2:0 pictures and interleaved signed 16-bit
//   samples. A push writer is driven by the push muxer; a pull writer pulls on a thread of its
//   own from BeginWriting on. A full disk or file size limit is RC_DISK_FULL.
// - One thread drives a reader at a time, as for every reader. Results are engine result codes.
#include "engine/factory/EngineFactory.h"
#include "engine/model/AVEngine.h"
#include "engine/model/AVReader.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bnx::lavtest {

// An engine id none of the shipped engines uses.
constexpr int32_t ENGINE_ID_LAVTEST = 77;

class CLavEngine : public CAVEngine {
public:
    // `extensions`: lower-case, with the dot (".avi").
    explicit CLavEngine(std::vector<std::string> extensions);

    int32_t Init() override;
    int32_t ProbeFile(const std::string& path, CSrcFile* file) override;
    int32_t CreateReader(CSrcFile* file, platform::dshow::IGraphBuilder* graph, CAVReader*& reader,
                         uint32_t flags) override;
    int32_t CreateWriter(CDestFile* file, platform::dshow::IGraphBuilder* graph, CAVWriter*& writer,
                         uint32_t flags) override;

    // How a reader made from now on fails: after `us` microseconds of media its reads answer
    // `code` (RC_FAIL, RC_DISK_FULL ...). A negative time: never.
    void FailReadsAfter(int64_t us, int32_t code)
    {
        m_llFailAfter = us;
        m_iFailCode = code;
    }
    // How fast a reader made from now on hands out its samples, as a slow disk would: none before
    // its media time (from the first one read) divided by `speed` has passed. 0: as fast as it
    // decodes.
    void PaceReads(double speed) { m_dPace = speed; }
    // Whether writers made from now on pull their samples (IPullSource) instead of being
    // pushed to.
    void SetPullWriters(bool pull) { m_bPullWriters = pull; }

private:
    bool Claims(const std::string& path) const;

    std::vector<std::string> m_Extensions;
    int64_t m_llFailAfter = -1;
    int32_t m_iFailCode = RC_FAIL;
    double m_dPace = 0;
    bool m_bPullWriters = false;
};

// One sample a writer of the engine was given: its stream type and times (microseconds).
struct WriteEntry {
    int32_t type;
    int64_t pts;
    int64_t stop;
};
// What `writer` (one of this engine's) was given so far, in order; empty for another writer.
std::vector<WriteEntry> WriteLogOf(CAVWriter* writer);
// Waits until `writer` was given `count` samples; false when it ended first (or after a
// minute, which only a writer that hangs reaches).
bool WaitForWrites(CAVWriter* writer, size_t count);
// Waits until `writer` ended its writing (a pull writer: after it ended pulling); false after a
// minute.
bool WaitForEnd(CAVWriter* writer);

// The factory row of the engine (it joins the merged lists).
EngineMaker LavEngineMaker(std::vector<std::string> extensions);

} // namespace bnx::lavtest
