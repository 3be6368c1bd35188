// The QuickTime writers driven the way a conversion runs (the media editor, through the engine
// factory's generic muxer), in the test's own process so a job can be stopped or its reader made
// to fail. What they write is judged by ffprobe and ffmpeg.
#include "engine/dshow/tests/EngineSandbox.h"
#include "engine/factory/EngineFactory.h"
#include "engine/model/AVHelper.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/SrcFile.h"
#include "engine/model/StreamInfo.h"
#include "engines/quicktime/QuickTimeWriter.h"
#include "graphs/DShowMediaEditor.h"
#include "graphs/tests/LavEngine.h"
#include "platform/win/Folders.h"
#include "platform/win/Registry.h"
#include "tests/support/TestSupport.h"
#include "tools/convertjob/ConvertRun.h"
#include "tools/convertjob/tests/JobOutcome.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using convertjob::test::Outcome;
using namespace bnx;

// 10 s of 320x240 testsrc at 25 fps with a sine, MPEG-4 and 16-bit PCM in AVI (the sound's
// length is exact, so the written sound's can be judged to the sample).
fs::path Sources(std::string* error)
{
    return zorvan::test::SharedFixtures(
        "quicktime-writer-sources-1",
        [](const fs::path& dir) -> std::string {
            const auto r = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                              "testsrc=size=320x240:rate=25:d=10", "-f", "lavfi", "-i", "sine=d=10",
                                              "-c:v", "mpeg4", "-q:v", "3", "-c:a", "pcm_s16le", (dir / "src.avi").string()});
            return r.exitCode == 0 ? std::string() : "ffmpeg src.avi: " + r.err;
        },
        error);
}

// 4 s of pictures and sound with two subtitles as 3GPP timed text in an MP4; the text track is
// placed 200 lines down (its header's matrix), as a writer must carry it over.
constexpr int32_t kTextTranslation = 200;
fs::path TextSource(std::string* error)
{
    return zorvan::test::SharedFixtures(
        "quicktime-writer-text-1",
        [](const fs::path& dir) -> std::string {
            zorvan::test::WriteFile(dir / "t.srt", "1\n00:00:00,500 --> 00:00:01,500\nHello there\n\n2\n"
                                                   "00:00:02,000 --> 00:00:03,000\nStraße am Meer\n");
            const fs::path out = dir / "text.mp4";
            const auto r = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                              "testsrc=size=320x240:rate=25:d=4", "-f", "lavfi", "-i", "sine=d=4", "-i",
                                              (dir / "t.srt").string(), "-map", "0", "-map", "1", "-map", "2", "-c:v",
                                              "mpeg4", "-c:a", "aac", "-c:s", "mov_text", out.string()});
            if (r.exitCode != 0)
                return "ffmpeg text.mp4: " + r.err;
            // The text track is the last: its header's matrix gets the translation (ty, 16.16).
            std::string bytes = zorvan::test::ReadFile(out);
            const size_t tkhd = bytes.rfind("tkhd");
            if (tkhd == std::string::npos || bytes[tkhd + 4] != 0 || tkhd + 76 > bytes.size())
                return "text.mp4 has no version 0 track header";
            const uint32_t ty = static_cast<uint32_t>(kTextTranslation) << 16;
            for (int i = 0; i < 4; ++i)
                bytes[tkhd + 72 + i] = static_cast<char>(ty >> (24 - 8 * i));
            zorvan::test::WriteFile(out, bytes);
            return "";
        },
        error);
}

// 4 s of noisy pictures (MPEG-4 at a fine quantizer in AVI): the compressor cannot keep them
// whole at a small data rate, so its settings show in what it writes.
fs::path NoiseSource(std::string* error)
{
    return zorvan::test::SharedFixtures(
        "quicktime-writer-noise-1",
        [](const fs::path& dir) -> std::string {
            const auto r = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                              "testsrc=size=320x240:rate=25:d=4,noise=alls=20:allf=t", "-c:v", "mpeg4",
                                              "-q:v", "2", (dir / "noise.avi").string()});
            return r.exitCode == 0 ? std::string() : "ffmpeg noise.avi: " + r.err;
        },
        error);
}

// 4 s of pictures with 60 short subtitles whose times are not whole milliseconds: the text
// track's time scale is tripled after ffmpeg wrote it, so every time is a third of what it was.
fs::path FineTextSource(std::string* error)
{
    return zorvan::test::SharedFixtures(
        "quicktime-writer-fine-text-1",
        [](const fs::path& dir) -> std::string {
            std::string srt;
            const auto at = [](int ms) {
                char t[32];
                std::snprintf(t, sizeof t, "00:00:%02d,%03d", ms / 1000, ms % 1000);
                return std::string(t);
            };
            for (int i = 0; i < 60; ++i)
                srt += std::to_string(i + 1) + "\n" + at(i * 190 + 50) + " --> " + at(i * 190 + 125) + "\nline " +
                       std::to_string(i) + "\n\n";
            zorvan::test::WriteFile(dir / "fine.srt", srt);
            const fs::path out = dir / "fine.mp4";
            const auto r = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                              "testsrc=size=160x120:rate=25:d=4", "-i", (dir / "fine.srt").string(), "-map",
                                              "0", "-map", "1", "-c:v", "mpeg4", "-c:s", "mov_text", out.string()});
            if (r.exitCode != 0)
                return "ffmpeg fine.mp4: " + r.err;
            std::string bytes = zorvan::test::ReadFile(out);
            const size_t mdhd = bytes.rfind("mdhd");   // the text track's, the last
            if (mdhd == std::string::npos || bytes[mdhd + 4] != 0 || mdhd + 20 > bytes.size())
                return "fine.mp4 has no version 0 media header";
            uint32_t scale = 0;
            for (int i = 0; i < 4; ++i)
                scale = (scale << 8) | static_cast<uint8_t>(bytes[mdhd + 16 + i]);
            scale *= 3;
            for (int i = 0; i < 4; ++i)
                bytes[mdhd + 16 + i] = static_cast<char>(scale >> (24 - 8 * i));
            zorvan::test::WriteFile(out, bytes);
            return "";
        },
        error);
}

nlohmann::json Probe(const fs::path& file)
{
    const auto r = zorvan::test::Run({"ffprobe", "-v", "error", "-of", "json", "-count_packets", "-show_entries",
                                      "format=format_name:format_tags:stream=codec_type,codec_name,profile,duration,nb_read_packets,"
                                      "sample_rate,channels,width,height",
                                      file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return nlohmann::json::parse(r.out, nullptr, false);
}

const nlohmann::json* StreamOf(const nlohmann::json& probe, const char* type)
{
    if (probe.is_object() && probe.contains("streams"))
        for (const auto& s : probe["streams"])
            if (s.value("codec_type", "") == type)
                return &s;
    return nullptr;
}

double DurationOf(const nlohmann::json* stream)
{
    return stream ? std::stod(stream->value("duration", "0")) : 0.0;
}

class QuickTimeWriters : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* program : {"ffmpeg", "ffprobe"})
            if (!zorvan::test::HaveProgram(program))
                GTEST_SKIP() << program << " is needed";
        ASSERT_EQ(GetAVHelper()->Load(), 0) << GetAVHelper()->GetLoadError();
        std::string why;
        m_sources = Sources(&why);
        ASSERT_FALSE(m_sources.empty()) << why;
    }

    // The shipped engines, with the test engine first when asked (it then reads the source).
    void MakeFactory(bool testEngine = false)
    {
        std::vector<EngineMaker> makers;
        if (testEngine)
            makers.push_back(lavtest::LavEngineMaker({".avi"}));
        for (auto& m : DefaultEngineMakers())
            makers.push_back(std::move(m));
        m_factory = std::make_unique<CEngineFactory>(std::move(makers));
        ASSERT_NE(m_factory->FindEngine(ENGINE_ID_QUICKTIME), nullptr) << "the toolbox library is beside the program";
    }

    convertjob::Options Job(const fs::path& destination, int32_t format = FORMAT_ID_MOV) const
    {
        convertjob::Options o;
        o.source = (m_sources / "src.avi").string();
        o.destination = destination.string();
        o.formatId = format;
        o.quiet = true;
        o.timeoutSeconds = 300;
        return o;
    }

    Outcome Run(const convertjob::Options& o)
    {
        return convertjob::test::RunCaptured(*m_factory, o);
    }

    // Names in the test's folder.
    std::vector<std::string> Listing() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(m_dir.path()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    enginetest::EngineSandbox m_sandbox;
    zorvan::test::TempDir m_dir;
    fs::path m_sources;
    std::unique_ptr<CEngineFactory> m_factory;
};

// A QuickTime movie of the default codecs: MPEG-4 pictures and AAC sound as long as the source's,
// with the job's four texts, decoding without a complaint.
TEST_F(QuickTimeWriters, AMovieOfTheDefaultCodecsWithTheJobsTexts)
{
    MakeFactory();
    const fs::path out = m_dir / "movie.mov";
    auto o = Job(out);
    o.album = "Holiday Album";
    o.artist = "Ann Example";
    o.copyright = "(c) 2026 Ann";
    o.comment = "Straße am Meer";
    o.tags = true;
    const Outcome r = Run(o);
    ASSERT_EQ(r.status, 0) << r.err;

    const nlohmann::json probe = Probe(out);
    ASSERT_TRUE(probe.is_object());
    const auto& tags = probe["format"]["tags"];
    EXPECT_EQ(tags.value("major_brand", ""), "qt  ");
    EXPECT_EQ(tags.value("album", ""), "Holiday Album");
    EXPECT_EQ(tags.value("artist", ""), "Ann Example");
    EXPECT_EQ(tags.value("copyright", ""), "(c) 2026 Ann");
    EXPECT_EQ(tags.value("comment", ""), "Straße am Meer");

    const nlohmann::json* video = StreamOf(probe, "video");
    const nlohmann::json* audio = StreamOf(probe, "audio");
    ASSERT_NE(video, nullptr);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(video->value("codec_name", ""), "mpeg4");
    EXPECT_EQ(video->value("width", 0), 320);
    EXPECT_EQ(video->value("nb_read_packets", ""), "250");
    EXPECT_EQ(audio->value("codec_name", ""), "aac");
    EXPECT_EQ(audio->value("sample_rate", ""), "44100");
    // Within one frame of the source's 10 s (the sound's encoder delay is edited out).
    EXPECT_NEAR(DurationOf(video), 10.0, 0.04);
    EXPECT_NEAR(DurationOf(audio), 10.0, 0.04);

    const auto decoded = zorvan::test::Run({"ffmpeg", "-v", "error", "-i", out.string(), "-f", "null", "-"});
    EXPECT_EQ(decoded.exitCode, 0);
    EXPECT_EQ(decoded.err, "");
}

// The other formats go through a temporary movie exported into the destination: each with
// its brand, the codecs asked for, the source's length within a frame, the tags where the
// container keeps them, a thumbnail beside a PSP file only, the PSP movie's title (its name on
// the handheld), and no temporary movie left behind.
TEST_F(QuickTimeWriters, TheExportedFormatsCarryTheirBrandsCodecsAndLength)
{
    MakeFactory();
    const struct {
        int32_t format;
        const char* name;
        const char* brand;
        const char* video;    // the codec ffprobe names; null: no video
        bool tags;            // the MPEG-4 family's item list; the 3GPP text boxes are not written yet
        const char* title = nullptr;    // --title
        const char* pspTitle = nullptr; // the PSP movie's title
        const char* vcodec = nullptr;   // --vcodec, --acodec (null: the format's default)
        const char* acodec = nullptr;
        const char* audio = "aac";      // the codec ffprobe names
        int sampleRate = 0;             // asked and found (0: the source's 44100)
        const char* profile = nullptr;  // the video's profile as ffprobe names it
    } cases[] = {
        {FORMAT_ID_MP4, "out.mp4", "mp42", "mpeg4", true},
        {48, "out.m4a", "M4A ", nullptr, true},
        {FORMAT_ID_3GPP, "out.3gp", "3gp4", "mpeg4", false},
        // AMR narrowband takes 8 kHz mono only.
        {.format = FORMAT_ID_3GPP, .name = "amr.3gp", .brand = "3gp4", .video = "mpeg4", .tags = false, .acodec = "AMR",
         .audio = "amr_nb", .sampleRate = 8000},
        {19, "out.3g2", "3g2a", "mpeg4", false},
        {21, "ez.3g2", "kddi", "mpeg4", false},
        {43, "out.m4v", "mp42", "mpeg4", true},   // iPod with MPEG-4 pictures is an MPEG-4 file
        // iPod H.264: the iPod exporter encodes the movie's pictures as an iPod plays them.
        {.format = 43, .name = "avc.m4v", .brand = "M4V ", .video = "h264", .tags = true, .vcodec = "H.264",
         .profile = "Constrained Baseline"},
        {FORMAT_ID_PSP, "psp.mp4", "MSNV", "mpeg4", false, "Für dich", "Für dich"},
        {FORMAT_ID_PSP, "untitled.mp4", "MSNV", "mpeg4", false, nullptr, "Untitled"},
    };
    const auto temporaries = [] {
        size_t n = 0;
        std::error_code ec;
        const fs::path folder =
            platform::win::GetFolder(platform::win::Folder::Temp) / ("zorvan-" + std::to_string(::getuid()));
        for (const auto& e : fs::directory_iterator(folder, ec))
            n += e.exists() ? 1 : 0;   // the sandbox's own folder: every file in it counts
        return n;
    };
    const size_t before = temporaries();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = m_dir / c.name;
        auto o = Job(out, c.format);
        o.album = "Album";
        o.artist = "Artist";
        o.copyright = "Copyright";
        o.comment = "Comment";
        o.tags = true;
        if (c.title)
            o.title = c.title;
        if (c.vcodec)
            o.video.codec = c.vcodec;
        if (c.acodec)
            o.audio.codec = c.acodec;
        if (c.sampleRate) {
            o.sampleRate = c.sampleRate;
            o.channels = 1;
        }
        o.quiet = false;
        const Outcome r = Run(o);
        ASSERT_EQ(r.status, 0) << r.err;
        // The export after the last sample shows as the writer's own progress, rising, within
        // the one pass the job has (the writer's reports name a stage, not a pass).
        std::vector<int> writing;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("pass ", 0) == 0) {
                EXPECT_EQ(line.rfind("pass 1: ", 0), 0u) << r.out;
            }
            if (const size_t at = line.find("writing the file: "); at != std::string::npos)
                writing.push_back(std::atoi(line.c_str() + at + 18));
        }
        EXPECT_TRUE(std::is_sorted(writing.begin(), writing.end())) << r.out;
        const nlohmann::json probe = Probe(out);
        ASSERT_TRUE(probe.is_object());
        const auto& tags = probe["format"]["tags"];
        EXPECT_EQ(tags.value("major_brand", ""), c.brand);
        if (c.tags) {
            EXPECT_EQ(tags.value("album", ""), "Album");
            EXPECT_EQ(tags.value("artist", ""), "Artist");
            EXPECT_EQ(tags.value("copyright", ""), "Copyright");
            EXPECT_EQ(tags.value("comment", ""), "Comment");
        }
        const nlohmann::json* video = StreamOf(probe, "video");
        const nlohmann::json* audio = StreamOf(probe, "audio");
        ASSERT_NE(audio, nullptr);
        EXPECT_EQ(audio->value("codec_name", ""), c.audio);
        EXPECT_EQ(audio->value("sample_rate", ""), std::to_string(c.sampleRate ? c.sampleRate : 44100));
        EXPECT_NEAR(DurationOf(audio), 10.0, 0.04);
        if (c.video) {
            ASSERT_NE(video, nullptr);
            EXPECT_EQ(video->value("codec_name", ""), c.video);
            if (c.profile) {
                EXPECT_EQ(video->value("profile", ""), c.profile);
            }
            EXPECT_EQ(video->value("nb_read_packets", ""), "250");
            EXPECT_NEAR(DurationOf(video), 10.0, 0.04);
        } else {
            EXPECT_EQ(video, nullptr);
        }
        const auto decoded = zorvan::test::Run({"ffmpeg", "-v", "error", "-i", out.string(), "-f", "null", "-"});
        EXPECT_EQ(decoded.err, "");
        // Only a PSP file gets its 160x120 thumbnail beside it.
        const fs::path thumbnail = fs::path(out).replace_extension("THM");
        EXPECT_EQ(fs::exists(thumbnail), c.format == FORMAT_ID_PSP);
        if (c.format == FORMAT_ID_PSP) {
            const nlohmann::json picture = Probe(thumbnail);
            const nlohmann::json* jpeg = StreamOf(picture, "video");
            ASSERT_NE(jpeg, nullptr);
            EXPECT_EQ(jpeg->value("codec_name", ""), "mjpeg");
            EXPECT_EQ(jpeg->value("width", 0), 160);
            EXPECT_EQ(jpeg->value("height", 0), 120);
        }
        if (c.pspTitle) {
            // The movie's metadata atom (the last child of 'moov'): its third entry, type 1, is
            // the title in UTF-16 big-endian with its terminating zero.
            const auto walked = zorvan::test::Run({PYTHON3, MP4_ATOMS_PY, out.string()});
            ASSERT_EQ(walked.exitCode, 0) << walked.err;
            const nlohmann::json atoms = nlohmann::json::parse(walked.out, nullptr, false);
            ASSERT_TRUE(atoms.is_object());
            const nlohmann::json* moov = nullptr;
            for (const auto& a : atoms["atoms"])
                if (a["type"] == "moov")
                    moov = &a;
            ASSERT_NE(moov, nullptr);
            const auto& usmt = (*moov)["children"].back();
            ASSERT_EQ(usmt.value("ext", ""), "USMT");
            ASSERT_EQ(usmt["entries"].size(), 3u);
            EXPECT_EQ(usmt["entries"][2]["type"], 1);
            EXPECT_EQ(usmt["entries"][2]["text"], std::string(c.pspTitle) + std::string(1, '\0'));
        }
    }
    EXPECT_EQ(temporaries(), before) << "the temporary movies went with their jobs";
    EXPECT_FALSE(fs::exists(m_dir / ("zorvan-" + std::to_string(::getuid()))));
}

// A source of pictures alone or of sound alone fills the formats made for both with the stream
// there is, as a file of that one stream (a PSP file's thumbnail only where there are pictures).
TEST_F(QuickTimeWriters, AFormatOfPicturesAndSoundTakesASourceOfEitherAlone)
{
    MakeFactory();
    const struct {
        int32_t format;
        const char* name;
        const char* brand;
    } formats[] = {
        {FORMAT_ID_3GPP, "one.3gp", "3gp4"},
        {19, "one.3g2", "3g2a"},
        {21, "ez.3g2", "kddi"},
        {FORMAT_ID_PSP, "psp.mp4", "MSNV"},
    };
    for (const auto& f : formats)
        for (const bool pictures : {true, false}) {
            const fs::path out = m_dir / ((pictures ? "pictures-" : "sound-") + std::string(f.name));
            SCOPED_TRACE(out.filename().string());
            auto o = Job(out, f.format);
            (pictures ? o.audio : o.video).disabled = true;
            const Outcome r = Run(o);
            ASSERT_EQ(r.status, 0) << r.err;
            const nlohmann::json probe = Probe(out);
            ASSERT_TRUE(probe.is_object());
            EXPECT_EQ(probe["format"]["tags"].value("major_brand", ""), f.brand);
            ASSERT_EQ(probe["streams"].size(), 1u) << probe.dump();
            const nlohmann::json* stream = StreamOf(probe, pictures ? "video" : "audio");
            ASSERT_NE(stream, nullptr) << probe.dump();
            EXPECT_EQ(stream->value("codec_name", ""), pictures ? "mpeg4" : "aac");
            EXPECT_NEAR(DurationOf(stream), 10.0, 0.04);
            EXPECT_EQ(fs::exists(fs::path(out).replace_extension("THM")), pictures && f.format == FORMAT_ID_PSP);
        }
}

// A movie cut short fails as the source's failure, in words, never as a full disk; no movie of
// the job stays, whether written straight or exported.
TEST_F(QuickTimeWriters, ASourceCutShortFailsInWordsAndLeavesNoMovie)
{
    MakeFactory();
    const fs::path whole = m_dir / "whole.mp4";
    const auto made = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-i", (m_sources / "src.avi").string(), "-t", "4",
                                         "-c:v", "copy", "-c:a", "aac", "-movflags", "+faststart", whole.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string bytes = zorvan::test::ReadFile(whole);
    const fs::path cut = m_dir / "cut.mp4";
    zorvan::test::WriteFile(cut, bytes.substr(0, bytes.size() / 2));
    for (const auto& [format, name] : {std::pair{FORMAT_ID_MOV, "out.mov"}, std::pair{FORMAT_ID_MP4, "out.mp4"}}) {
        SCOPED_TRACE(name);
        const fs::path out = m_dir / name;
        auto o = Job(out, format);
        o.source = cut.string();
        const Outcome r = Run(o);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.err.find(cut.string() + " could not be read to its end"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(0x8007001e), error code 1"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("0x80070070"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
    EXPECT_EQ(Listing(), (std::vector<std::string>{"cut.mp4", "whole.mp4"}));
}

// A job that is stopped while the movie is written leaves no file of its own; another file in
// the folder stays.
TEST_F(QuickTimeWriters, AStoppedJobLeavesNoMovie)
{
    MakeFactory();
    zorvan::test::WriteFile(m_dir / "other.mov", "not the job's");

    // The movie written straight, a PSP file (a temporary movie, and a thumbnail once the first
    // picture is in) and iPod H.264 (a temporary movie in a folder beside the destination):
    // nothing of any stays.
    const struct {
        int32_t format;
        const char* name;
        const char* vcodec;
    } cases[] = {{FORMAT_ID_MOV, "stopped.mov", ""}, {FORMAT_ID_PSP, "stopped.mp4", ""}, {43, "stopped.m4v", "H.264"}};
    for (const auto& [format, name, vcodec] : cases) {
        SCOPED_TRACE(name);
        const fs::path stoppedOut = m_dir / name;
        auto o = Job(stoppedOut, format);
        o.video.codec = vcodec;
        bool stopped = false;
        o.onRunning = [&](CDShowMediaEditor& editor) {
            CAVWriter* w = editor.GetWriter(0);
            if (!stopped && w && w->GetEngineID() == ENGINE_ID_QUICKTIME) {
                stopped = true;
                // The user's stop, as the owner of a job of a format the editor does not close
                // by itself carries it out: stop, close, and the abort told to the job's window.
                EXPECT_TRUE(platform::com::SUCCEEDED(editor.Stop(false)));
                EXPECT_TRUE(platform::com::SUCCEEDED(editor.Close()));
                editor.PostGraphNotify(MSG_GRAPH_RENDER_USERABORT, -1);
            }
        };
        const Outcome r = Run(o);
        EXPECT_TRUE(stopped);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("answer 1"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(stoppedOut));
    }

    EXPECT_EQ(Listing(), std::vector<std::string>{"other.mov"});
    EXPECT_EQ(zorvan::test::ReadFile(m_dir / "other.mov"), "not the job's");
}

// The temporary movie lies in a 0700 folder of the user's below the destination's folder, or below
// the folder the player's settings name; a named folder that does not exist fails the job before
// anything is written, and no folder of the writer's stays behind.
TEST_F(QuickTimeWriters, TheTemporaryMovieGoesWhereThePlayersSettingsSay)
{
    MakeFactory();
    const std::string user = "zorvan-" + std::to_string(::getuid());
    const fs::path named = m_dir / "scratch";
    fs::create_directory(named);
    const struct {
        const char* name;
        int using_;          // -1: not set
        std::string folder;  // "-": not set
        bool ok;
        fs::path expected;   // the temporary movie's folder
    } cases[] = {
        {"not set", -1, "-", true, m_dir / "not set" / user},
        {"named folder", 1, named.string(), true, named / user},
        {"named but not used", 0, named.string(), true, m_dir / "named but not used" / user},
        {"empty folder", 1, "", true, m_dir / "empty folder" / user},
        {"missing folder", 1, (m_dir / "missing").string(), false, {}},
    };
    const std::string key = "Software\\Brennix\\OvPlayer\\General";
    using platform::win::Hive;
    using platform::win::Registry;
    using platform::win::RegValue;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Registry::DeleteKey(Hive::CurrentUser, key);
        if (c.using_ >= 0) {
            ASSERT_EQ(Registry::SetValue(Hive::CurrentUser, key, "UsingTempFolder", RegValue::Dword(uint32_t(c.using_))), 0);
        }
        if (c.folder != "-") {
            ASSERT_EQ(Registry::SetValue(Hive::CurrentUser, key, "TempFolder", RegValue::String(c.folder)), 0);
        }
        const fs::path folder = m_dir / c.name;
        fs::create_directory(folder);
        const fs::path out = folder / "out.mp4";
        auto o = Job(out, FORMAT_ID_MP4);
        std::string temporary;
        o.onRunning = [&](CDShowMediaEditor& editor) {
            if (auto* w = dynamic_cast<QuickTimeWriter2Pass*>(editor.GetWriter(0)); w && temporary.empty())
                temporary = w->GetOutputPath();
        };
        const Outcome r = Run(o);
        if (!c.ok) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("0x80004005"), std::string::npos) << r.err;   // E_FAIL from the open
            EXPECT_FALSE(fs::exists(c.folder)) << "a missing folder is not made";
            EXPECT_TRUE(fs::is_empty(folder));
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fs::path(temporary).parent_path(), c.expected) << temporary;
        EXPECT_FALSE(fs::exists(temporary));
        EXPECT_FALSE(fs::exists(c.expected)) << "the user's folder left empty goes too";
        EXPECT_EQ(Probe(out)["format"]["tags"].value("major_brand", ""), "mp42");
    }
    EXPECT_TRUE(fs::is_empty(named));
}

// A reader that fails at 3 s leaves no movie of its job: the muxer never completes on the cut
// streams, so the job fails whether the editor handles the source's error before or after the
// writer took what was read. The movie written straight and a PSP file (a temporary movie
// exported at the end) alike; another file in the folder stays.
TEST_F(QuickTimeWriters, AJobWhoseReaderFailsLeavesNoMovie)
{
    MakeFactory(true);
    auto* engine = static_cast<lavtest::CLavEngine*>(m_factory->FindEngine(lavtest::ENGINE_ID_LAVTEST));
    ASSERT_NE(engine, nullptr);
    zorvan::test::WriteFile(m_dir / "other.mov", "not the job's");
    engine->FailReadsAfter(3000000, RC_FAIL);
    for (const auto& [format, name] : {std::pair{FORMAT_ID_MOV, "cut.mov"}, std::pair{FORMAT_ID_PSP, "cut.mp4"}}) {
        SCOPED_TRACE(name);
        const fs::path out = m_dir / name;
        int32_t writerEngine = -1;
        auto o = Job(out, format);
        o.onRunning = [&](CDShowMediaEditor& editor) {
            if (CAVWriter* w = editor.GetWriter(0))
                writerEngine = w->GetEngineID();
        };
        const Outcome r = Run(o);
        EXPECT_EQ(writerEngine, ENGINE_ID_QUICKTIME);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.err.find("answer 2"), std::string::npos) << r.out << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
    EXPECT_EQ(Listing(), std::vector<std::string>{"other.mov"});
}

// A destination path of 256 UTF-16 units is refused with CO_E_PATHTOOLONG before any file is
// made; so is one of 256 units written with characters of several bytes each.
TEST_F(QuickTimeWriters, ADestinationOf256UnitsIsRefusedBeforeAnyFileIsMade)
{
    MakeFactory();
    const std::string folder = m_dir.path().string() + "/";
    ASSERT_LT(folder.size(), 200u);
    // "é" is one unit in two bytes; "😀" two units in four.
    const std::string plain = folder + std::string(256 - folder.size() - 4, 'a') + ".mov";
    std::string wide = folder;
    size_t units = folder.size();
    while (units + 4 < 256) {
        if (256 - 4 - units >= 2) {
            wide += "\xF0\x9F\x98\x80";
            units += 2;
        } else {
            wide += "\xC3\xA9";
            units += 1;
        }
    }
    wide += ".mov";
    for (const std::string& path : {plain, wide}) {
        SCOPED_TRACE(path);
        const Outcome r = Run(Job(path));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("0x80010135"), std::string::npos) << r.err;
        EXPECT_TRUE(Listing().empty());
    }
}

// Timed text goes into a QuickTime movie as its 'text' track and into 3GPP as 'tx3g': the same
// samples at the same times, the same texts, and the track's place over the pictures.
TEST_F(QuickTimeWriters, TimedTextKeepsItsTimesTextsAndPlace)
{
    MakeFactory();
    std::string why;
    const fs::path source = TextSource(&why);
    ASSERT_FALSE(source.empty()) << why;
    const auto packets = [](const fs::path& file) {
        return zorvan::test::Run({"ffprobe", "-v", "error", "-ignore_editlist", "1", "-select_streams", "s",
                                  "-show_entries", "packet=pts_time,duration_time,size", "-of", "csv=p=0", file.string()})
            .out;
    };
    const auto srt = [](const fs::path& file) {
        return zorvan::test::Run({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:s", "-f", "srt", "-"}).out;
    };
    const std::string sourcePackets = packets(source / "text.mp4");
    const std::string sourceText = srt(source / "text.mp4");
    ASSERT_NE(sourceText.find("Straße am Meer"), std::string::npos) << sourceText;

    const struct {
        int32_t format;
        const char* name;
        const char* entry;
    } cases[] = {{FORMAT_ID_MOV, "text.mov", "text"}, {FORMAT_ID_3GPP, "text.3gp", "tx3g"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = m_dir / c.name;
        auto o = Job(out, c.format);
        o.source = (source / "text.mp4").string();
        const Outcome r = Run(o);
        ASSERT_EQ(r.status, 0) << r.err;

        const auto probe = zorvan::test::Run({"ffprobe", "-v", "error", "-select_streams", "s", "-show_entries",
                                              "stream=codec_name,codec_tag_string", "-of", "csv=p=0", out.string()});
        EXPECT_EQ(probe.out, std::string("mov_text,") + c.entry + "\n");
        // The samples as they were, empty ones (the gaps) included; the empty one that closes
        // the text (no length in the source's table) is the muxer's own, to the movie's end, and
        // nothing runs past the movie's 4 s.
        const std::string written = packets(out);
        const size_t closing = sourcePackets.rfind("3.000000,");
        ASSERT_NE(closing, std::string::npos) << sourcePackets;
        EXPECT_EQ(written.substr(0, closing), sourcePackets.substr(0, closing));
        const std::string last = written.substr(std::min(closing, written.size()));
        EXPECT_TRUE(last.rfind("3.000000,", 0) == 0 && last.size() > 3 && last.compare(last.size() - 3, 3, ",2\n") == 0 &&
                    std::count(last.begin(), last.end(), '\n') == 1)
            << last;
        const auto length = zorvan::test::Run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                               "csv=p=0", out.string()});
        EXPECT_NEAR(std::atof(length.out.c_str()), 4.0, 0.05) << "the text does not run past the pictures";
        EXPECT_EQ(srt(out), sourceText);

        // Our reader gives the matrix back as the writer was given it.
        CSrcFile file;
        ASSERT_EQ(m_factory->FindEngine(ENGINE_ID_QUICKTIME)->ProbeFile(out.string(), &file), 0);
        const CSrcStream* text = file.FindStream(STREAM_TYPE_3GPPTEXT);
        ASSERT_NE(text, nullptr);
        const auto* info = dynamic_cast<const CBasicTextInfo*>(text->GetStreamInfo());
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(std::vector<int32_t>(info->m_aiMatrix, info->m_aiMatrix + 9),
                  (std::vector<int32_t>{1, 0, 0, 0, 1, 0, 0, kTextTranslation, 0x4000}));
    }

    // Without text the movie has no text track.
    const fs::path out = m_dir / "none.mov";
    auto o = Job(out);
    o.source = (source / "text.mp4").string();
    o.noText = true;
    ASSERT_EQ(Run(o).status, 0);
    EXPECT_EQ(packets(out), "");
}

// Text samples whose durations are not whole milliseconds keep their times: the milliseconds
// written are cut from the time written so far, never sample by sample.
TEST_F(QuickTimeWriters, TimedTextOfFractionalMillisecondsDoesNotDrift)
{
    MakeFactory();
    std::string why;
    const fs::path source = FineTextSource(&why);
    ASSERT_FALSE(source.empty()) << why;
    const auto starts = [](const fs::path& file) {
        const auto r = zorvan::test::Run({"ffprobe", "-v", "error", "-ignore_editlist", "1", "-select_streams", "s",
                                          "-show_entries", "packet=pts_time", "-of", "csv=p=0", file.string()});
        std::vector<double> times;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            times.push_back(std::atof(line.c_str()));
        return times;
    };
    const std::vector<double> expected = starts(source / "fine.mp4");
    ASSERT_GT(expected.size(), 100u);
    ASSERT_NE(std::fmod(expected[1] * 1000, 1.0), 0.0) << "the fixture's times are whole milliseconds";
    const fs::path out = m_dir / "fine.mov";
    auto o = Job(out);
    o.source = (source / "fine.mp4").string();
    const Outcome r = Run(o);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<double> written = starts(out);
    ASSERT_GE(written.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_NEAR(written[i], expected[i], 0.0011) << "sample " << i;
}

// The compressor's settings from the destination: the quality value (1 lowest, 5 highest), the
// average data rate and the key-frame interval each change what is written as they should.
TEST_F(QuickTimeWriters, QualityDataRateAndKeyFrameIntervalShapeThePictures)
{
    MakeFactory();
    std::string why;
    const fs::path source = NoiseSource(&why);
    ASSERT_FALSE(source.empty()) << why;
    struct Written {
        double bitRate = 0;
        double psnr = 0;
        std::string keys;   // K or _ per picture
    };
    const auto write = [&](const char* name, int quality, int64_t bitRate, int keyInterval) {
        Written w;
        const fs::path out = m_dir / name;
        auto o = Job(out);
        o.source = (source / "noise.avi").string();
        o.audio.disabled = true;
        o.encoderQuality = quality;
        o.video.bitRate = bitRate;
        o.keyInterval = keyInterval;
        const Outcome r = Run(o);
        EXPECT_EQ(r.status, 0) << r.err;
        const auto rate = zorvan::test::Run({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                             "stream=bit_rate", "-of", "csv=p=0", out.string()});
        w.bitRate = std::atof(rate.out.c_str());
        const auto psnr = zorvan::test::Run({"ffmpeg", "-i", out.string(), "-i", (source / "noise.avi").string(), "-lavfi",
                                             "[0:v]format=yuv420p[a];[1:v]format=yuv420p[b];[a][b]psnr", "-f", "null", "-"});
        const size_t at = psnr.err.rfind("average:");
        w.psnr = at == std::string::npos ? 0 : std::atof(psnr.err.c_str() + at + 8);
        const auto flags = zorvan::test::Run({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                              "packet=flags", "-of", "csv=p=0", out.string()});
        for (size_t i = 0; i < flags.out.size(); ++i)
            if (i == 0 || flags.out[i - 1] == '\n')
                w.keys += flags.out[i] == 'K' ? 'K' : '_';
        return w;
    };
    const Written best = write("best.mov", 5, 800000, 12);
    const Written least = write("least.mov", 1, 800000, 12);
    const Written lean = write("lean.mov", 5, 100000, 12);
    const Written keyed = write("keyed.mov", 5, 800000, 5);
    ASSERT_GT(best.bitRate, 0);
    // The lowest quality coarsens the pictures whatever the rate allows.
    EXPECT_LT(least.bitRate, best.bitRate / 3);
    EXPECT_LT(least.psnr + 3, best.psnr);
    // The data rate bounds what the highest quality may spend.
    EXPECT_LT(lean.bitRate, best.bitRate / 2);
    EXPECT_LT(lean.psnr, best.psnr);
    // Key frames at the interval's pictures and nowhere else.
    ASSERT_EQ(keyed.keys.size(), 100u);
    for (size_t i = 0; i < keyed.keys.size(); ++i)
        EXPECT_EQ(keyed.keys[i], i % 5 == 0 ? 'K' : '_') << "picture " << i;
    ASSERT_EQ(best.keys.size(), 100u);
    EXPECT_EQ(std::count(best.keys.begin(), best.keys.end(), 'K'), 9);
}

// A job with a size limit ends, as done, when the destination reaches it: a movie (written
// straight or exported; pictures alone reach it too) a little under the limit, shorter than
// the source and whole.
TEST_F(QuickTimeWriters, ASizeLimitEndsTheJobAsDoneNearTheLimit)
{
    MakeFactory();
    constexpr int64_t kLimit = 150000;   // about a third of the whole conversion
    const struct {
        int32_t format;
        const char* name;
        bool sound;
    } cases[] = {{FORMAT_ID_MOV, "limited.mov", true}, {FORMAT_ID_3GPP, "limited.3gp", true},
                 {FORMAT_ID_MOV, "pictures.mov", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = m_dir / c.name;
        auto o = Job(out, c.format);
        o.sizeLimit = kLimit;
        o.audio.disabled = !c.sound;
        const Outcome r = Run(o);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto size = static_cast<int64_t>(fs::file_size(out));
        EXPECT_LE(size, kLimit);
        EXPECT_GT(size, kLimit * 8 / 10);
        const nlohmann::json probe = Probe(out);
        const nlohmann::json* video = StreamOf(probe, "video");
        const nlohmann::json* audio = StreamOf(probe, "audio");
        ASSERT_NE(video, nullptr);
        EXPECT_GT(DurationOf(video), 1.0);
        EXPECT_LT(DurationOf(video), 8.0);
        // Both streams end together, within a few of the sound's packets.
        ASSERT_EQ(audio != nullptr, c.sound);
        if (audio) {
            EXPECT_NEAR(DurationOf(audio), DurationOf(video), 0.2);
        }
        const auto decoded = zorvan::test::Run({"ffmpeg", "-v", "error", "-i", out.string(), "-f", "null", "-"});
        EXPECT_EQ(decoded.err, "");
    }
}

} // namespace
