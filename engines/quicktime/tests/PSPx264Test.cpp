// PSP H.264: pictures through the x264 adapter, joined with the sound and exported as a PSP
// movie; the progress parser; and what a stop, a silent or missing adapter leave behind.
// Conversions run in the test's own process (as the writer tests do) so the adapter can be
// swapped for a fake one and the job stopped while it runs.
#include "engine/dshow/tests/EngineSandbox.h"
#include "engine/factory/EngineFactory.h"
#include "engine/model/AVHelper.h"
#include "engine/model/ConversionJob.h"
#include "engine/model/EngineDefs.h"
#include "engines/quicktime/PSPx264.h"
#include "engines/quicktime/QuickTimeWriter.h"
#include "foundation/threads/Subject.h"
#include "graphs/DShowMediaEditor.h"
#include "platform/win/Folders.h"
#include "tests/support/TestSupport.h"
#include "tools/convertjob/ConvertRun.h"
#include "tools/convertjob/tests/JobOutcome.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using convertjob::test::Outcome;
using namespace bnx;

TEST(X264Progress, TheLastParenthesisedPercentOfAChunkCounts)
{
    const struct {
        const char* chunk;
        int32_t percent;
    } cases[] = {
        {"(50.0%)\n", 50},
        {"(12%) then (34%)\n", 34},
        {"(12.9%)", 12},
        {"x264 [info]: profile Main, level 2.1\n", 0},
        {"(no figure) and (nothing)\n", 0},
        {"(50.0%)\n(raw input)\n", 50},   // a later group without "%" keeps the earlier figure
        {"5.5%) done\n", 5},              // a group cut by the chunk's start still counts
        {"5.5%) (6", 0},                  // ... unless a "(" follows
        {"(7%", 0},                       // a group without its end does not
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseX264Percent(c.chunk), c.percent) << '"' << c.chunk << '"';
}

// 10 s of 320x240 testsrc at 29.97 fps, 10.5 s of a 48 kHz stereo sine, and a grey-bar picture
// of known luma: MPEG-4 (grey bars lossless enough at q 1) and 16-bit PCM in AVI.
fs::path Sources(std::string* error)
{
    return zorvan::test::SharedFixtures(
        "psp-x264-sources-1",
        [](const fs::path& dir) -> std::string {
            const auto a = zorvan::test::Run(
                {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30000/1001:d=10", "-f",
                 "lavfi", "-i", "sine=frequency=440:sample_rate=48000:d=10.5", "-ac", "2", "-c:v", "mpeg4", "-q:v",
                 "3", "-c:a", "pcm_s16le", (dir / "src.avi").string()});
            if (a.exitCode != 0)
                return "ffmpeg src.avi: " + a.err;
            // Four vertical bars of full-range luma 40, 100, 160, 220 (grey: no chroma).
            const auto b = zorvan::test::Run(
                {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                 "nullsrc=size=320x240:rate=30000/1001:d=2,format=gray,geq=lum='40+60*floor(X/80)'", "-f", "lavfi",
                 "-i", "sine=sample_rate=48000:d=2", "-ac", "2", "-c:v", "ffv1", "-pix_fmt", "gray", "-c:a",
                 "pcm_s16le", (dir / "bars.avi").string()});
            return b.exitCode == 0 ? std::string() : "ffmpeg bars.avi: " + b.err;
        },
        error);
}

nlohmann::json Probe(const fs::path& file)
{
    const auto r = zorvan::test::Run({"ffprobe", "-v", "error", "-of", "json", "-show_entries",
                                      "format=format_name:format_tags:stream=index,codec_type,codec_name,profile,"
                                      "duration_ts,time_base,sample_rate,channels,width,height",
                                      file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return nlohmann::json::parse(r.out, nullptr, false);
}

// The atoms of `file` as mp4_atoms.py lists them.
nlohmann::json Atoms(const fs::path& file)
{
    const auto walked = zorvan::test::Run({PYTHON3, MP4_ATOMS_PY, file.string()});
    EXPECT_EQ(walked.exitCode, 0) << walked.err;
    return nlohmann::json::parse(walked.out, nullptr, false);
}

bool HasAtom(const nlohmann::json& atoms, const std::string& type)
{
    for (const auto& a : atoms) {
        if (a.value("type", "") == type)
            return true;
        if (a.contains("children") && HasAtom(a["children"], type))
            return true;
    }
    return false;
}

// The children of the test process (pgrep -P): a stopped job leaves none.
std::string Children()
{
    const auto r = zorvan::test::Run({"pgrep", "-a", "-P", std::to_string(::getpid())});
    std::string out;
    // pgrep itself runs as a child of ours.
    size_t start = 0;
    while (start < r.out.size()) {
        const size_t end = r.out.find('\n', start);
        const std::string line = r.out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.find("pgrep") == std::string::npos && !line.empty())
            out += line + "\n";
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

// The writer's progress (its pass) as the job's observers see it; reported from the writer's
// threads.
class ProgressLog final : public CObserver {
public:
    void OnNotify(CSubject* subject, int32_t code, void*) override
    {
        auto* job = static_cast<CConversionJob*>(subject);
        if (code != JOB_NOTIFY_PROGRESS)
            return;
        std::lock_guard lock(m_Lock);
        m_Seen.push_back(job->m_fProgress);
    }
    std::vector<float> Seen()
    {
        std::lock_guard lock(m_Lock);
        return m_Seen;
    }

private:
    std::mutex m_Lock;
    std::vector<float> m_Seen;
};

class PSPx264Jobs : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* program : {"ffmpeg", "ffprobe", "pgrep"})
            if (!zorvan::test::HaveProgram(program))
                GTEST_SKIP() << program << " is needed";
        if (!fs::exists("/usr/bin/x264"))
            GTEST_SKIP() << "x264 is needed";
        ASSERT_EQ(GetAVHelper()->Load(), 0) << GetAVHelper()->GetLoadError();
        std::string why;
        m_sources = Sources(&why);
        ASSERT_FALSE(m_sources.empty()) << why;
        std::vector<EngineMaker> makers;
        for (auto& m : DefaultEngineMakers())
            makers.push_back(std::move(m));
        m_factory = std::make_unique<CEngineFactory>(std::move(makers));
        ASSERT_NE(m_factory->FindEngine(ENGINE_ID_QUICKTIME), nullptr);
    }

    void TearDown() override { CPSPx264Job::SetProgramFolderForTests(""); }

    convertjob::Options Job(const fs::path& destination, const char* source = "src.avi") const
    {
        convertjob::Options o;
        o.source = (m_sources / source).string();
        o.destination = destination.string();
        o.formatId = FORMAT_ID_PSP;
        o.video.codec = "H.264";
        o.quiet = true;
        o.timeoutSeconds = 300;
        return o;
    }

    // Files of the user's temp folder (the job's raw pictures and x264's movie lie there).
    static std::vector<std::string> Temporaries()
    {
        std::vector<std::string> names;
        std::error_code ec;
        const fs::path folder =
            platform::win::GetFolder(platform::win::Folder::Temp) / ("zorvan-" + std::to_string(::getuid()));
        for (const auto& e : fs::directory_iterator(folder, ec))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // A program folder whose adapter is the shell script `body`.
    fs::path FakeAdapter(const std::string& body)
    {
        const fs::path folder = m_dir / "program";
        fs::create_directories(folder / "x264");
        const fs::path script = folder / "x264" / "x264";
        zorvan::test::WriteFile(script, "#!/bin/sh\n" + body);
        fs::permissions(script, fs::perms::owner_all);
        CPSPx264Job::SetProgramFolderForTests(folder.string());
        return folder;
    }

    enginetest::EngineSandbox m_sandbox;
    zorvan::test::TempDir m_dir;
    fs::path m_sources;
    std::unique_ptr<CEngineFactory> m_factory;
};

// The whole road into a folder whose name has a space and a quote: an MSNV file of Main-profile
// H.264 (track 1, 320x240, no composition offsets, a key picture at least every 24) stretched to
// the sound's 10.5 s, and 48 kHz stereo AAC (track 2); the profile atom names 'avc1' Main 2.1.
TEST_F(PSPx264Jobs, APSPH264MovieOfX264sVideoStretchedToTheSound)
{
    const fs::path folder = m_dir / "my \"psp' movies";
    fs::create_directories(folder);
    const fs::path out = folder / "movie.mp4";
    const auto before = Temporaries();
    auto o = Job(out);
    ProgressLog progress;
    CConversionJob* watched = nullptr;
    o.onRunning = [&](CDShowMediaEditor& editor) {
        if (!watched && editor.GetJob()) {
            watched = editor.GetJob();
            watched->Attach(&progress);
        }
    };
    const Outcome r = convertjob::test::RunCaptured(*m_factory, o);
    ASSERT_EQ(r.status, 0) << r.err;
    // x264's stage from 0 up to 50 (its figures halved), then the export's 50 to 100: never back.
    const std::vector<float> seen = progress.Seen();
    std::string shown;
    for (float v : seen)
        shown += std::to_string(static_cast<int>(v)) + " ";
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 0.0f) << shown;
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << shown;
    EXPECT_NE(std::find(seen.begin(), seen.end(), 50.0f), seen.end()) << shown;
    EXPECT_EQ(seen.back(), 100.0f) << shown;

    const nlohmann::json probe = Probe(out);
    ASSERT_TRUE(probe.is_object());
    EXPECT_EQ(probe["format"]["tags"].value("major_brand", ""), "MSNV");
    ASSERT_EQ(probe["streams"].size(), 2u);
    const auto& video = probe["streams"][0];
    const auto& audio = probe["streams"][1];
    EXPECT_EQ(video.value("codec_name", ""), "h264");
    EXPECT_EQ(video.value("profile", ""), "Main");
    EXPECT_EQ(video.value("width", 0), 320);
    EXPECT_EQ(video.value("height", 0), 240);
    EXPECT_EQ(audio.value("codec_name", ""), "aac");
    EXPECT_EQ(audio.value("sample_rate", ""), "48000");
    EXPECT_EQ(audio.value("channels", 0), 2);
    // 10.5 s in the video's own ticks, to one tick.
    const std::string base = video.value("time_base", "1/1");
    const long long ticksPerSecond = std::stoll(base.substr(base.find('/') + 1));
    EXPECT_NEAR(static_cast<double>(video.value("duration_ts", 0LL)), 10.5 * static_cast<double>(ticksPerSecond), 1.0)
        << base;

    const auto frames = zorvan::test::Run({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                           "frame=key_frame", "-of", "csv=p=0", out.string()});
    ASSERT_EQ(frames.exitCode, 0) << frames.err;
    int sinceKey = 0, longest = 0, count = 0;
    for (size_t at = 0; at < frames.out.size(); at = frames.out.find('\n', at) + 1) {
        // One line per picture, "1" for a key picture (ffprobe adds lines of its own).
        const char c = frames.out[at];
        if (c == '1')
            sinceKey = 0;
        else if (c == '0')
            longest = std::max(longest, ++sinceKey);
        count += c == '0' || c == '1';
        if (frames.out.find('\n', at) == std::string::npos)
            break;
    }
    EXPECT_EQ(count, 300);
    EXPECT_LT(longest, 24);

    const nlohmann::json atoms = Atoms(out);
    ASSERT_TRUE(atoms.is_object());
    EXPECT_FALSE(HasAtom(atoms["atoms"], "ctts"));
    std::string prof;
    for (const auto& a : atoms["atoms"])
        if (a.value("ext", "") == "PROF")
            prof = a.value("bytes", "");
    // VPRF: ... 'avc1', then profile 0x4D (Main) and level 0x15 (2.1).
    EXPECT_NE(prof.find("56505246" "00000000" "00000001" "61766331" "014d0015"), std::string::npos) << prof;

    EXPECT_EQ(Temporaries(), before) << "the job's raw pictures and x264's movie went with it";
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"movie.THM", "movie.mp4"}));
}

// x264 is told the size of the raw pictures it reads: every picture comes out whole, at the job's
// size (made even, as 4:2:0 pictures are), with sound or without.
TEST_F(PSPx264Jobs, X264GetsEveryPictureAtTheSizeItIsTold)
{
    const struct {
        int width, height;
        bool sound;
        int expectedWidth, expectedHeight;
    } cases[] = {
        {640, 360, true, 640, 360},
        {321, 241, true, 320, 240},
        {320, 240, false, 320, 240},
    };
    for (const auto& c : cases) {
        const fs::path out = m_dir / ("psp-" + std::to_string(c.width) + (c.sound ? "" : "-silent") + ".mp4");
        SCOPED_TRACE(out.filename().string());
        auto o = Job(out);
        o.width = c.width;
        o.height = c.height;
        o.audio.disabled = !c.sound;
        const Outcome r = convertjob::test::RunCaptured(*m_factory, o);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto frames = zorvan::test::Run({"ffprobe", "-v", "error", "-select_streams", "v", "-count_frames",
                                               "-show_entries", "stream=width,height,nb_read_frames:format=nb_streams",
                                               "-of", "json", out.string()});
        ASSERT_EQ(frames.exitCode, 0) << frames.err;
        EXPECT_EQ(frames.err, "") << "pictures that decode without a complaint";
        const nlohmann::json j = nlohmann::json::parse(frames.out, nullptr, false);
        ASSERT_TRUE(j.is_object() && j.contains("streams") && j["streams"].size() == 1u) << frames.out;
        EXPECT_EQ(j["streams"][0].value("width", 0), c.expectedWidth);
        EXPECT_EQ(j["streams"][0].value("height", 0), c.expectedHeight);
        EXPECT_EQ(j["streams"][0].value("nb_read_frames", ""), "300");
        EXPECT_EQ(j["format"].value("nb_streams", 0), c.sound ? 2 : 1);
    }
}

// Full-range pictures both ways: the bars come back within 3 of their luma.
TEST_F(PSPx264Jobs, GreyBarsKeepTheirLuma)
{
    const fs::path out = m_dir / "bars.mp4";
    auto o = Job(out, "bars.avi");
    o.video.bitRate = 1500000;
    const Outcome r = convertjob::test::RunCaptured(*m_factory, o);
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path gray = m_dir / "bars.gray";
    const auto decoded = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-i", out.string(), "-frames:v", "1", "-vf",
                                            "select=eq(n\\,30)", "-f", "rawvideo", "-pix_fmt", "gray",
                                            "-color_range", "pc", gray.string()});
    ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
    const std::string y = zorvan::test::ReadFile(gray);
    ASSERT_EQ(y.size(), 320u * 240u);
    for (int bar = 0; bar < 4; ++bar) {
        // The middle of each bar, away from its edges.
        const int expected = 40 + 60 * bar;
        const int x = bar * 80 + 40;
        const int got = static_cast<unsigned char>(y[120 * 320 + x]);
        EXPECT_NEAR(got, expected, 3) << "bar " << bar;
    }
}

// A stop while x264 runs: the adapter (here a script that reports and then hangs) is ended and
// reaped before the job answers, the job ends stopped, and no file of it stays.
TEST_F(PSPx264Jobs, AStopDuringX264EndsItAndLeavesNothing)
{
    const fs::path fifo = m_dir / "started";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    FakeAdapter("echo '(10.0%)'\necho started > '" + fifo.string() + "'\nexec sleep 600\n");
    const fs::path out = m_dir / "stopped.mp4";
    const auto before = Temporaries();

    std::atomic<CAVWriter*> writer{nullptr};
    auto o = Job(out);
    o.onRunning = [&](CDShowMediaEditor& editor) {
        if (!writer)
            writer = editor.GetWriter(0);
    };
    // Once the adapter runs, the user's stop reaches the writer through the muxer's stop event.
    std::thread stopper([&] {
        std::ifstream started(fifo);
        std::string line;
        std::getline(started, line);
        CAVWriter* w = writer.load();
        if (line == "started" && w && w->m_hStopEvent)
            platform::win::SetEvent(w->m_hStopEvent);
    });
    const Outcome r = convertjob::test::RunCaptured(*m_factory, o);
    // Let the stopper go should the adapter never have run.
    if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0)
        ::close(fd);
    stopper.join();

    EXPECT_EQ(Children(), "") << "the adapter was reaped";
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("EC_USERABORT"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(m_dir / "stopped.THM"));
    EXPECT_EQ(Temporaries(), before);
}

// An adapter that says nothing for the silence limit is ended (-2), one that is missing cannot
// start (-2); either way the job fails and leaves no file.
TEST_F(PSPx264Jobs, ASilentOrMissingAdapterFailsTheJobWithoutFiles)
{
    const struct {
        const char* what;
        const char* script;   // null: no adapter in the program folder
    } cases[] = {{"silent", "exec sleep 600\n"}, {"missing", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.script) {
            FakeAdapter(c.script);
        } else {
            fs::remove_all(m_dir / "program");
            fs::create_directories(m_dir / "program");
            CPSPx264Job::SetProgramFolderForTests((m_dir / "program").string());
        }
        const fs::path out = m_dir / (std::string(c.what) + ".mp4");
        const auto before = Temporaries();
        auto o = Job(out);
        bool limited = false;
        // Set once, before the writer's last step reads it.
        o.onRunning = [&limited](CDShowMediaEditor& editor) {
            if (auto* w = dynamic_cast<QuickTimeWriter2Pass*>(editor.GetWriter(0)); w && !limited) {
                w->SetX264SilenceLimit(std::chrono::milliseconds(300));
                limited = true;
            }
        };
        const Outcome r = convertjob::test::RunCaptured(*m_factory, o);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        // The writer's -2, not a stop, and not read as a full disk on a disk that has room.
        EXPECT_NE(r.err.find("the writer failed"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("disk is full"), std::string::npos) << r.err;
        EXPECT_EQ(Children(), "");
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(Temporaries(), before);
    }
}

} // namespace
