/*
 * Makes small media files with ffmpeg, measures them with ffprobe, and plays files through a
 * filter graph so that tests can compare the two sets of figures. MakeFixture looks a name up in a
 * table of ffmpeg arguments and gives the test a copy of the shared result. FfprobeFacts states
 * the duration, video frames and audio bytes of a file. RenderAndPlay builds a graph, records its
 * filters and hands it to PlayGraph, which runs it to an end event or a deadline and then adds up
 * what the renderers counted. The audio environment has to be set before SDL opens a device.
 */
#include "platform/dshow/ffmpeg/tests/MediaFixtures.h"

#include "platform/dshow/ffmpeg/FilterInterfaces.h"
#include "platform/dshow/ffmpeg/GraphWalk.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "tests/support/ProbeSections.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

namespace zorvan::test::media {

using namespace platform::dshow;
using platform::com::ComPtr;

void FiltersTest::SetUp()
{
    if (m_ffmpegFixtures && (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe")))
        GTEST_SKIP() << "ffmpeg and ffprobe are needed for the fixtures";
    HeadlessAudio();
    platform::com::CoInitialize(nullptr);
    RegisterInstalledFilters();
}

void FiltersTest::TearDown() { platform::com::CoUninitialize(); }

namespace {

// Two seconds of a test picture and a 1 kHz tone unless said otherwise.
const std::vector<std::string> kPicture = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25"};
const std::vector<std::string> kTone44 = {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=44100"};
const std::vector<std::string> kTone48 = {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000"};
const std::vector<std::string> kNoise = {"-f", "lavfi", "-i", "anoisesrc=sample_rate=44100:amplitude=0.3"};

// Joins the argument groups in the order given, which ffmpeg depends on: options apply to the next
// file named. Inputs therefore come first and output options last, and MakeFixture appends the
// output path.
std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// File name to ffmpeg arguments, without the program name, the common switches or the output path.
// The extension matters where no -f is given for the output, since ffmpeg then picks the container
// from it.
const std::map<std::string, std::vector<std::string>>& Specs()
{
    static const std::map<std::string, std::vector<std::string>> specs = {
        {"mpeg1.mpg", Join({{"-f", "lavfi", "-i", "testsrc=size=352x288:rate=25"}, kTone44,
                            {"-t", "2", "-c:v", "mpeg1video", "-c:a", "mp2", "-f", "mpeg"}})},
        {"mpeg2.mpg", Join({{"-f", "lavfi", "-i", "testsrc=size=352x288:rate=25"}, kTone48,
                            {"-t", "2", "-c:v", "mpeg2video", "-c:a", "mp2", "-f", "vob"}})},
        {"dvd.vob", Join({{"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25"}, kTone48,
                          {"-t", "2", "-target", "pal-dvd", "-b:v", "1500k", "-aspect", "4:3"}})},
        {"mpeg4.avi", Join({kPicture, kTone44, {"-t", "2", "-c:v", "mpeg4", "-c:a", "libmp3lame"}})},
        {"clip.wmv", Join({kPicture, kTone44, {"-t", "2", "-c:v", "wmv2", "-c:a", "wmav2"}})},
        {"h264.mkv", Join({kPicture, kTone48, {"-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"}})},
        {"vorbis.ogg", Join({kTone44, {"-t", "2", "-c:a", "libvorbis"}})},
        {"noise.ogg", Join({kNoise, {"-t", "3", "-c:a", "libvorbis"}})},
        {"clip.flv", Join({kPicture, kTone44, {"-t", "2", "-c:v", "flv", "-c:a", "libmp3lame"}})},
        {"tone.wav", Join({kTone44, {"-t", "2", "-c:a", "pcm_s16le"}})},
        {"tone.mp3", Join({kTone44, {"-t", "2", "-c:a", "libmp3lame"}})},
        {"clip.dv", Join({{"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25"}, kTone48, {"-t", "1", "-target", "pal-dv"}})},
        {"clip.mov", Join({kPicture, kTone44, {"-t", "1", "-c:v", "mpeg4", "-c:a", "aac"}})},
        {"clip.mp4", Join({kPicture, kTone44, {"-t", "1", "-c:v", "mpeg4", "-c:a", "aac"}})},
        {"clip.rm", Join({kPicture, kTone44, {"-t", "1", "-c:v", "rv10", "-c:a", "ac3", "-f", "rm"}})},
        {"surround.wav", Join({{"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
                                "-filter_complex", "[0:a]pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0"},
                               {"-t", "1", "-c:a", "pcm_s24le"}})},
    };
    return specs;
}

// Returns only the standard output, so a run that prints nothing there gives an empty string and
// no error.
std::string Ffprobe(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"ffprobe", "-v", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, 60).out;
}

} // namespace

// Sends SDL's sound to `file` through its disk driver, so no audio device is needed. With the
// delay variable unset the driver waits about as long as the sound would last; with "0" it writes
// without waiting. Both branches act on the variable, so a later call can undo an earlier choice.
void HeadlessAudio(const std::string& file, bool paced)
{
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    if (paced)
        unsetenv("SDL_DISKAUDIODELAY");
    else
        setenv("SDL_DISKAUDIODELAY", "0", 1);
}

// Returns the path of the test's own copy, or an empty path when the name is not in the table,
// ffmpeg is absent, or making or copying the file fails.
std::filesystem::path MakeFixture(const std::filesystem::path& dir, const std::string& name)
{
    auto it = Specs().find(name);
    if (it == Specs().end() || !HaveProgram("ffmpeg"))
        return {};
    const auto path = dir / name;
    // A file already in `dir` is returned as it stands, including any changes the test has made to
    // it.
    if (std::filesystem::exists(path))
        return path;
    // Made once for every test process of the build tree, keyed by its ffmpeg arguments; the
    // test gets its own copy, which it may damage.
    std::string key = "dshow-" + name + "|";
    for (const auto& arg : it->second)
        key += arg + " ";
    // The callback reports success with an empty string and failure with ffmpeg's error text. It
    // asks for both a zero exit code and an existing file.
    const auto shared = SharedFixtures(key, [&](const std::filesystem::path& into) -> std::string {
        std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
        argv.insert(argv.end(), it->second.begin(), it->second.end());
        argv.push_back((into / name).string());
        const auto result = Run(argv, 120);
        return result.exitCode == 0 && std::filesystem::exists(into / name) ? "" : "ffmpeg: " + result.err;
    });
    // With the error code argument a failed copy is reported by the return value instead of an
    // exception.
    std::error_code ec;
    if (shared.empty() || !std::filesystem::copy_file(shared / name, path, ec))
        return {};
    return path;
}

// A subset of the names in Specs(); noise.ogg, clip.mov, clip.mp4, clip.rm and surround.wav are
// not in it.
std::vector<std::string> PlayableFixtures()
{
    return {"mpeg1.mpg", "mpeg2.mpg", "dvd.vob",  "mpeg4.avi", "clip.wmv", "h264.mkv",
            "vorbis.ogg", "clip.flv", "tone.wav", "tone.mp3",  "clip.dv"};
}

ProbeFacts FfprobeFacts(const std::filesystem::path& file)
{
    // One ffprobe run decodes every stream once and states the lot: each start of ffprobe
    // costs most of a second of processor time in loading its libraries, so the facts are not
    // asked for one by one.
    const std::string out = Ffprobe({"-count_frames", "-show_entries",
                                     "stream=index,codec_type,channels,nb_read_frames:frame=stream_index,nb_samples:"
                                     "format=duration",
                                     "-of", "compact", file.string()});
    // The frames come first, then the streams, then the format.
    std::map<int, long long> samplesOf; // decoded samples per stream index
    // An index of -1 means no such stream has been seen yet. The first video and the first audio
    // stream count, and later ones are ignored.
    int videoIndex = -1, audioIndex = -1, channels = 0;
    ProbeFacts facts;
    for (auto& [kind, field] : zorvan::test::ProbeSections(out)) {
        if (kind == "frame") {
            // Samples are summed for every stream index, because the frames arrive before the
            // stream sections tell which index is the audio.
            samplesOf[std::atoi(field["stream_index"].c_str())] += std::atoll(field["nb_samples"].c_str());
        } else if (kind == "stream") {
            const int index = std::atoi(field["index"].c_str());
            if (field["codec_type"] == "video" && videoIndex < 0) {
                videoIndex = index;
                facts.videoFrames = std::atoll(field["nb_read_frames"].c_str());
            } else if (field["codec_type"] == "audio" && audioIndex < 0) {
                audioIndex = index;
                channels = std::atoi(field["channels"].c_str());
            }
        } else if (kind == "format") {
            facts.duration = std::atof(field["duration"].c_str());
        }
    }
    // Counted as 16-bit sound of at most two channels: 88200 mono samples give 88200 x 1 x 2 =
    // 176400 bytes, and 48000 samples of 5.1 give 48000 x 2 x 2 = 192000.
    if (audioIndex >= 0)
        facts.audioBytes = samplesOf[audioIndex] * std::min(channels, 2) * 2;
    return facts;
}

std::vector<std::string> FilterNames(IGraphBuilder* graph)
{
    std::vector<std::string> names;
    for (auto& f : FiltersInStreamOrder(graph))
        names.push_back(FilterName(f));
    return names;
}

// One entry per filter in the same order as FilterNames, so the two lists match index by index.
std::vector<CLSID> FilterClasses(IGraphBuilder* graph)
{
    std::vector<CLSID> classes;
    for (auto& f : FiltersInStreamOrder(graph)) {
        CLSID c{};
        f->GetClassID(&c);
        classes.push_back(c);
    }
    return classes;
}

// Returns the first match in stream order, or null when the graph has no filter of that class.
ComPtr<IBaseFilter> FindByClass(IGraphBuilder* graph, const CLSID& clsid)
{
    for (auto& f : FiltersInStreamOrder(graph)) {
        CLSID c{};
        if (SUCCEEDED(f->GetClassID(&c)) && c == clsid)
            return f;
    }
    return nullptr;
}

namespace {

// Bytes the graph's audio renderers have taken so far.
long long AudioBytesHeld(IGraphBuilder* graph)
{
    long long held = 0;
    for (auto& f : FiltersInStreamOrder(graph)) {
        ComPtr<IRendererCounts> counts;
        CLSID clsid{};
        f->GetClassID(&clsid);
        if (clsid != CLSID_DSoundRender || FAILED(f.QueryInterface(&counts)))
            continue;
        LONGLONG samples = 0, bytes = 0;
        counts->GetCounts(&samples, &bytes);
        held += bytes;
    }
    return held;
}

} // namespace

// Fills in `result` as far as it gets. The duration is set even when options.play is false, and
// endCode stays as it was if the deadline passes before an end event.
void PlayGraph(IGraphBuilder* graph, const PlayOptions& options, PlayResult* result)
{
    ComPtr<IGraphBuilder> g(graph);
    ComPtr<IMediaSeeking> seeking;
    g.QueryInterface(&seeking);
    LONGLONG duration = 0;
    // Media times count 100 ns units, so 20000000 becomes 2.0 seconds.
    if (seeking && SUCCEEDED(seeking->GetDuration(&duration)))
        result->duration = double(duration) / UNITS;
    if (!options.play)
        return;
    ComPtr<IMediaFilter> mediaFilter;
    g.QueryInterface(&mediaFilter);
    // Without a reference clock the renderers do not wait for presentation times, and the graph
    // runs as fast as it can. This has to happen before the graph starts.
    if (!options.realtime && mediaFilter)
        mediaFilter->SetSyncSource(nullptr);
    // A negative seekSeconds means no seek; 1.5 becomes 15000000. The position is set before
    // Pause, so preroll already takes its data from there.
    if (options.seekSeconds >= 0 && seeking) {
        LONGLONG at = static_cast<LONGLONG>(options.seekSeconds * UNITS);
        seeking->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
    }
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEvent> events;
    g.QueryInterface(&control);
    g.QueryInterface(&events);
    // One deadline covers both preroll and playing, so time spent on preroll is taken from the
    // time left to play.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    if (options.prerollAudioBytes > 0) {
        if (FAILED(control->Pause()))
            return;
        // The paused graph is polled until the audio renderers hold enough. If that never happens
        // the deadline ends the wait, and the graph is still run and stopped below.
        while (AudioBytesHeld(graph) < options.prerollAudioBytes && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (FAILED(control->Run()))
        return;
    while (!result->endCode && std::chrono::steady_clock::now() < deadline) {
        LONG code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        // The wait is limited to 50 ms so that the deadline is looked at regularly even when no
        // events come.
        if (events->GetEvent(&code, &p1, &p2, 50) != S_OK)
            continue;
        if (code == EC_COMPLETE || code == EC_USERABORT || code == EC_ERRORABORT)
            result->endCode = code;
        // For these events the first parameter carries the HRESULT. EC_ERRORABORT is recorded here
        // and also ends the loop, whereas the others are only recorded and playing goes on.
        if (code == EC_ERRORABORT || code == EC_STREAM_ERROR_STILLPLAYING || code == EC_STREAM_ERROR_STOPPED ||
            code == EC_ERROR_STILLPLAYING)
            result->errors.emplace_back(code, static_cast<HRESULT>(p1));
        // Event parameters may own strings or interfaces, so they are released for each event
        // received, and only after p1 has been read.
        events->FreeEventParams(code, p1, p2);
    }
    // The graph is stopped before the counts are read, so that they are totals and not a moment in
    // the stream.
    control->Stop();
    for (auto& f : FiltersInStreamOrder(graph)) {
        ComPtr<IRendererCounts> counts;
        if (FAILED(f.QueryInterface(&counts)))
            continue;
        LONGLONG samples = 0, bytes = 0;
        counts->GetCounts(&samples, &bytes);
        CLSID clsid{};
        f->GetClassID(&clsid);
        // Video is counted in samples and sound in bytes, the units FfprobeFacts uses. Several
        // renderers of one class add up.
        if (clsid == CLSID_VideoRenderer)
            result->videoFrames += samples;
        else if (clsid == CLSID_DSoundRender)
            result->audioBytes += bytes;
        else
            result->otherSamples += samples;
    }
}

PlayResult RenderAndPlay(const std::filesystem::path& file, const PlayOptions& options)
{
    RegisterInstalledFilters();
    PlayResult result;
    ComPtr<IGraphBuilder> graph;
    result.render = graph.CoCreateInstance(CLSID_FilterGraph, nullptr, platform::com::CLSCTX_INPROC_SERVER);
    if (FAILED(result.render))
        return result;
    result.render = graph->RenderFile(file.string().c_str(), nullptr);
    // Success codes other than S_OK pass this test, so a partly rendered graph is still played and
    // its code remains in result.render.
    if (FAILED(result.render))
        return result;
    result.filters = FilterNames(graph);
    result.classes = FilterClasses(graph);
    PlayGraph(graph, options, &result);
    return result;
}

} // namespace zorvan::test::media
