#pragma once
// Media files made at test time with the ffmpeg CLI, what ffprobe says about them, and a
// render-and-play helper over the installed filters (headless: no clock, SDL's disk driver
// writing nowhere unless a test says otherwise).
#include "platform/dshow/DShow.h"
#include "platform/dshow/ffmpeg/FilterInterfaces.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zorvan::test::media {

using platform::dshow::HRESULT;
using platform::dshow::LONG;

// A test over the installed filters: for each test the sound goes nowhere, COM is initialised
// and the filters are registered. A test whose fixtures are made by ffmpeg (and checked by
// ffprobe) is skipped where they are missing.
class FiltersTest : public ::testing::Test {
protected:
    explicit FiltersTest(bool ffmpegFixtures = false) : m_ffmpegFixtures(ffmpegFixtures) {}
    void SetUp() override;
    void TearDown() override;

private:
    bool m_ffmpegFixtures;
};

// Keeps what a video renderer shows: the number of frames, the last one and its pixels.
struct FrameCollector final : platform::dshow::IVideoFrameSink {
    void OnFrame(const platform::dshow::VideoFrame& frame) override
    {
        ++frames;
        last = frame;
        pixels.assign(frame.data, frame.data + frame.size);
    }
    int frames = 0;
    platform::dshow::VideoFrame last;
    std::vector<platform::dshow::BYTE> pixels;
};

// Sets SDL's disk audio driver (no pacing, output to `file`) for the audio renderers that open
// after the call.
void HeadlessAudio(const std::string& file = "/dev/null", bool paced = false);

// The fixture `name` (see MediaFixtures.cpp for the list) made in `dir`; empty when ffmpeg is
// missing or cannot make it.
std::filesystem::path MakeFixture(const std::filesystem::path& dir, const std::string& name);
// Every fixture name that a splitter reads.
std::vector<std::string> PlayableFixtures();

struct ProbeFacts {
    long long videoFrames = 0; // decoded frames of the first video stream
    long long audioBytes = 0;  // decoded samples of the first audio stream x min(channels, 2) x 2
    double duration = 0;       // seconds
};
ProbeFacts FfprobeFacts(const std::filesystem::path& file);

struct PlayResult {
    HRESULT render = 0;
    double duration = 0;   // seconds, from the graph; 0 when unknown
    LONG endCode = 0;      // EC_COMPLETE, EC_ERRORABORT, EC_USERABORT, or 0 on time-out
    std::vector<std::pair<LONG, HRESULT>> errors; // EC_ERRORABORT and EC_STREAM_ERROR_* seen
    long long videoFrames = 0;
    long long audioBytes = 0;
    long long otherSamples = 0;
    std::vector<std::string> filters; // graph names, sources first
    std::vector<platform::dshow::CLSID> classes; // their class ids, same order
};

struct PlayOptions {
    int timeoutSeconds = 30;
    double seekSeconds = -1;
    bool realtime = false; // keep the graph's clock
    bool play = true;
    // With realtime: pause first and run only once the audio renderers hold this many bytes
    // (or the wait of timeoutSeconds ends), so that the device starts with a full buffer.
    long long prerollAudioBytes = 0;
};
PlayResult RenderAndPlay(const std::filesystem::path& file, const PlayOptions& options = {});

// Runs a built graph to its end (no clock unless realtime); fills the end and counts.
void PlayGraph(platform::dshow::IGraphBuilder* graph, const PlayOptions& options, PlayResult* result);

// The graph names of the graph's filters, sources first.
std::vector<std::string> FilterNames(platform::dshow::IGraphBuilder* graph);
std::vector<platform::dshow::CLSID> FilterClasses(platform::dshow::IGraphBuilder* graph);
// The graph's filter of that class (counted), or null.
platform::com::ComPtr<platform::dshow::IBaseFilter> FindByClass(platform::dshow::IGraphBuilder* graph,
                                                                 const platform::dshow::CLSID& clsid);

} // namespace zorvan::test::media
