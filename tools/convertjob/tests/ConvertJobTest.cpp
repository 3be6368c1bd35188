// convertjob end to end: an ffmpeg-made source converted by the tool into every general output
// format of the DirectShow engine, each file checked with ffprobe (and mkvmerge, id3v2 where they
// say more), and the failures: a file size limit, a destination that cannot be made, a codec the
// container refuses. A failed job leaves none of its destinations behind.
#include "engine/dshow/tests/EngineSandbox.h"
#include "platform/dvdnav/tests/DvdFixture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

fs::path Tool() { return zorvan::test::BinaryDir() / "bin" / "convertjob"; }

// The source of every case: 5 s of 640x480 at 25 fps, MPEG-4 video and MP3 audio in AVI; the
// same as an MPEG-2 program stream for the elementary-stream writer; 720x576 for the MPEG disc
// formats; a 30000/1001 fps AVI and a WAV file for the Windows Media cases.
fs::path Sources(std::string* error)
{
    return zorvan::test::SharedFixtures(
        "convertjob-sources-4",
        [](const fs::path& dir) -> std::string {
            auto r = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=640x480:rate=25:d=5", "-f",
                          "lavfi", "-i", "sine=d=5", "-c:v", "mpeg4", "-c:a", "libmp3lame", (dir / "src.avi").string()});
            if (r.exitCode != 0)
                return "ffmpeg src.avi: " + r.err;
            // NTSC film rate, and audio alone.
            r = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc=size=320x240:rate=30000/1001:d=3", "-f", "lavfi", "-i", "sine=d=3", "-c:v",
                                   "mpeg4", "-c:a", "libmp3lame", (dir / "ntsc.avi").string()});
            if (r.exitCode != 0)
                return "ffmpeg ntsc.avi: " + r.err;
            r = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=3:sample_rate=44100", "-ac",
                                   "2", (dir / "tone.wav").string()});
            if (r.exitCode != 0)
                return "ffmpeg tone.wav: " + r.err;
            r = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-i", (dir / "src.avi").string(), "-target", "pal-dvd", "-c:a", "mp2",
                     "-b:a", "192k", (dir / "ps.mpg").string()});
            if (r.exitCode != 0)
                return "ffmpeg ps.mpg: " + r.err;
            // The SVCD and DVD source: their full PAL size and rate, stereo at 48 kHz.
            r = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:d=5", "-f",
                     "lavfi", "-i", "sine=d=5:sample_rate=48000", "-ac", "2", "-c:v", "mpeg4", "-q:v", "3", "-c:a",
                     "libmp3lame", (dir / "src576.avi").string()});
            if (r.exitCode != 0)
                return "ffmpeg src576.avi: " + r.err;
            // A DVD program stream whose MPEG-2 video can be transcoded.
            r = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-i", (dir / "src576.avi").string(), "-target", "pal-dvd",
                                   "-aspect", "4:3", (dir / "src.vob").string()});
            return r.exitCode == 0 ? std::string() : "ffmpeg src.vob: " + r.err;
        },
        error);
}

Json Probe(const fs::path& file, const std::vector<std::string>& extra = {})
{
    std::vector<std::string> argv = {"ffprobe", "-v", "error", "-of", "json", "-show_entries",
                                     "stream=codec_name,codec_tag_string,codec_tag,width,height,sample_rate,bit_rate,"
                                     "nb_read_frames:format=duration,bit_rate"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(file.string());
    const auto r = zorvan::test::Run(argv);
    EXPECT_EQ(r.exitCode, 0) << file << ": " << r.err;
    return Json::parse(r.out, nullptr, false);
}

// The longest stretch of file order in which one stream's packets follow each other, in seconds.
double LongestRun(const fs::path& file)
{
    const auto r = zorvan::test::Run({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,pts_time,duration_time", "-of",
                        "csv=p=0", file.string()});
    std::istringstream lines(r.out);
    std::string line;
    int stream = -1;
    double start = 0, end = 0, longest = 0;
    while (std::getline(lines, line)) {
        int index = 0;
        double pts = 0, duration = 0;
        if (std::sscanf(line.c_str(), "%d,%lf,%lf", &index, &pts, &duration) < 2)
            continue;
        if (index != stream) {
            stream = index;
            start = pts;
        }
        end = pts + duration;
        longest = std::max(longest, end - start);
    }
    return longest;
}

// The bit rate of one stream from its packets (bit/s over the file's duration), the sizes and
// the duration from one ffprobe run (each start of it costs most of a second of processor time).
double StreamBitRate(const fs::path& file, const char* selector)
{
    const auto r = zorvan::test::Run({"ffprobe", "-v", "error", "-select_streams", selector, "-show_entries",
                                      "packet=size:format=duration", "-of", "compact", file.string()});
    std::istringstream lines(r.out);
    std::string line;
    double bytes = 0, duration = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("packet|size=", 0) == 0)
            bytes += std::atof(line.c_str() + 12);
        else if (line.rfind("format|duration=", 0) == 0)
            duration = std::atof(line.c_str() + 16);
    }
    return duration > 0 ? bytes * 8 / duration : 0;
}

// interlaced_frame and top_field_first of every video frame, as "i,t" texts.
std::vector<std::string> FieldFlags(const fs::path& file)
{
    const auto r = zorvan::test::Run({"ffprobe", "-v", "error", "-select_streams", "v", "-show_frames", "-show_entries",
                                      "frame=interlaced_frame,top_field_first", "-of", "csv=p=0", file.string()});
    std::vector<std::string> flags;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line))
        if (line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) && line[1] == ',')
            flags.push_back(line.substr(0, 3));
    return flags;
}

class ConvertJob : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* program : {"ffmpeg", "ffprobe"})
            if (!zorvan::test::HaveProgram(program))
                GTEST_SKIP() << program << " is needed";
        std::string why;
        m_sources = Sources(&why);
        ASSERT_FALSE(m_sources.empty()) << why;
    }

    // readOnly: a folder the job sees read-only (mounted so in a mount namespace of its own for
    // root, whom no permission bit stops).
    zorvan::test::CommandResult Convert(const std::string& source, const fs::path& out, std::vector<std::string> args,
                                        int64_t fileSizeLimit = 0, const fs::path& readOnly = {})
    {
        std::vector<std::string> argv;
        if (fileSizeLimit > 0)
            argv = {"prlimit", "--fsize=" + std::to_string(fileSizeLimit)};
        const bool root = ::geteuid() == 0;
        if (!readOnly.empty() && root)
            argv.insert(argv.end(), {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                     "mount --bind -o ro \"$1\" \"$1\" || exit 3; shift; exec \"$@\"", "sh",
                                     readOnly.string()});
        else if (!readOnly.empty())
            fs::permissions(readOnly, fs::perms::owner_write, fs::perm_options::remove);
        argv.push_back(Tool().string());
        argv.push_back((m_sources / source).string());
        argv.push_back(out.string());
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("--quiet");
        auto r = zorvan::test::Run(argv, 300);
        if (!readOnly.empty() && !root)
            fs::permissions(readOnly, fs::perms::owner_write, fs::perm_options::add);
        return r;
    }

    enginetest::EngineSandbox m_sandbox;
    zorvan::test::TempDir m_dir;
    fs::path m_sources;
};

TEST_F(ConvertJob, WritesEveryGeneralFormatWithTheAskedCodecs)
{
    struct Case {
        const char* file;
        std::vector<std::string> args;
        std::vector<std::string> codecs;   // codec_name per stream, in file order
        std::vector<std::string> tags;     // codec_tag_string or codec_tag per stream; "" not checked
        std::function<void(const fs::path&, const Json&)> more;
    };
    const Case cases[] = {
        {"xvid-pcm.avi",
         {"--format", "32", "--vcodec", "XviD MPEG-4 Codec", "--acodec", "PCM"},
         {"mpeg4", "pcm_s16le"},
         {"XVID", ""},
         [](const fs::path& file, const Json&) {
             const Json p = Probe(file, {"-count_frames"});
             EXPECT_EQ(p["streams"][0].value("nb_read_frames", ""), "125");
             EXPECT_NEAR(std::atof(p["format"].value("duration", "0").c_str()), 5.0, 0.1);
             EXPECT_LE(LongestRun(file), 1.0) << "no stream runs longer than the 1,000 ms interleave";
         }},
        {"xvid-mp2.avi",
         {"--format", "32", "--vcodec", "XviD MPEG-4 Codec", "--acodec", "MPEG Layer-2", "--abitrate", "128000"},
         {"mpeg4", "mp2"},
         {"XVID", "0x0050"},
         {}},
        {"dv.avi",
         {"--format", "32", "--vcodec", "DV Video Encoder", "--acodec", "PCM", "--size", "720x576"},
         {"dvvideo", "pcm_s16le"},
         {"dvsd", ""},
         [](const fs::path&, const Json& p) {
             EXPECT_EQ(p["streams"][0].value("width", 0), 720);
             EXPECT_EQ(p["streams"][0].value("height", 0), 576);
         }},
        {"xvid-vorbis.mkv",
         {"--format", "33", "--vcodec", "XviD MPEG-4 Codec", "--acodec", "Vorbis Encoder"},
         {"mpeg4", "vorbis"},
         {},
         [](const fs::path& file, const Json&) {
             if (!zorvan::test::HaveProgram("mkvmerge"))
                 return;
             const auto r = zorvan::test::Run({"mkvmerge", "-J", file.string()});
             const Json j = Json::parse(r.out, nullptr, false);
             EXPECT_TRUE(j["container"].value("recognized", false)) << r.out;
             ASSERT_EQ(j["tracks"].size(), 2u) << r.out;
             EXPECT_EQ(j["tracks"][0].value("type", ""), "video");
             EXPECT_EQ(j["tracks"][1].value("codec", ""), "Vorbis");
         }},
        // H.264 keeps its parameter sets in the format block, as Matroska stores them.
        {"h264-vorbis.mkv", {"--format", "33", "--vcodec", "H.264 Video Encoder"}, {"h264", "vorbis"}, {}, {}},
        {"vorbis.ogg", {"--format", "45"}, {"vorbis"}, {}, {}},
        {"theora-vorbis.ogm", {"--format", "37"}, {"theora", "vorbis"}, {}, {}},
        {"x.flv", {"--format", "52", "--acodec", "PCM", "--abitrate", "64000"}, {"mp3", "flv1"}, {}, {}},
        {"tags.mp3",
         {"--format", "11", "--abitrate", "128000", "--title", "Ein Titel", "--artist", "Jemand", "--year", "2006",
          "--genre", "-1"},
         {"mp3"},
         {},
         [](const fs::path& file, const Json& p) {
             EXPECT_EQ(p["streams"][0].value("bit_rate", ""), "128000");
             if (!zorvan::test::HaveProgram("id3v2"))
                 return;
             const auto r = zorvan::test::Run({"id3v2", "-l", file.string()});
             EXPECT_NE(r.out.find("Ein Titel"), std::string::npos) << r.out;
             EXPECT_NE(r.out.find("Jemand"), std::string::npos) << r.out;
             EXPECT_NE(r.out.find("2006"), std::string::npos) << r.out;
             EXPECT_NE(r.out.find("Other (12)"), std::string::npos) << "no genre is sent as 12: " << r.out;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path out = m_dir / c.file;
        const auto r = Convert("src.avi", out, c.args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("wrote " + out.string()), std::string::npos) << r.out;
        const Json p = Probe(out);
        ASSERT_EQ(p["streams"].size(), c.codecs.size()) << p.dump();
        for (size_t i = 0; i < c.codecs.size(); ++i) {
            EXPECT_EQ(p["streams"][i].value("codec_name", ""), c.codecs[i]) << "stream " << i;
            if (i < c.tags.size() && !c.tags[i].empty()) {
                const std::string tag = c.tags[i].rfind("0x", 0) == 0 ? p["streams"][i].value("codec_tag", "")
                                                                      : p["streams"][i].value("codec_tag_string", "");
                EXPECT_EQ(tag, c.tags[i]) << "stream " << i;
            }
        }
        if (c.more)
            c.more(out, p);
    }
}

// One stream entry of ffprobe for the entries asked.
Json ProbeStreams(const fs::path& file, const std::string& entries)
{
    const auto r = zorvan::test::Run({"ffprobe", "-v", "error", "-of", "json", "-show_entries", "stream=" + entries,
                                      file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return Json::parse(r.out, nullptr, false)["streams"];
}

std::string MediaInfoFrameRate(const fs::path& file)
{
    const auto r = zorvan::test::Run({"mediainfo", "--Inform=Video;%FrameRate%", file.string()});
    std::string rate = r.out;
    while (!rate.empty() && (rate.back() == '\n' || rate.back() == '\r'))
        rate.pop_back();
    return rate;
}

TEST_F(ConvertJob, WritesWindowsMediaByTheProfileItBuilds)
{
    const bool mediainfo = zorvan::test::HaveProgram("mediainfo");
    const std::vector<std::string> wma64 = {"--abitrate", "64000", "--samplerate", "44100"};
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), wma64.begin(), wma64.end());
        return args;
    };
    struct Case {
        const char* file;
        const char* source;
        std::vector<std::string> args;
        std::vector<std::string> codecs; // in file order: the profile numbers audio first
        std::function<void(const fs::path&)> more;
    };
    const Case cases[] = {
        {"wmv2-wma2.wmv", "src.avi", with({"--format", "35"}), {"wmav2", "wmv2"},
         [&](const fs::path& file) {
             const Json streams = ProbeStreams(file, "codec_name,codec_tag,codec_tag_string,bit_rate");
             EXPECT_EQ(streams[0].value("codec_tag", ""), "0x0161");
             EXPECT_EQ(streams[0].value("bit_rate", ""), "64000");
             EXPECT_EQ(streams[1].value("codec_tag_string", ""), "WMV2");
             if (mediainfo) {
                 EXPECT_EQ(MediaInfoFrameRate(file), "25.000");
             }
         }},
        {"ntsc.wmv", "ntsc.avi", with({"--format", "35"}), {"wmav2", "wmv2"},
         [&](const fs::path& file) {
             EXPECT_EQ(ProbeStreams(file, "avg_frame_rate")[1].value("avg_frame_rate", ""), "30000/1001")
                 << "the upstream's frame time, not the profile's whole frames per second";
             if (mediainfo) {
                 EXPECT_EQ(MediaInfoFrameRate(file), "29.970");
             }
         }},
        {"wide.wmv", "src.avi", with({"--format", "35", "--size", "720x576", "--aspect", "2"}), {"wmav2", "wmv2"},
         [](const fs::path& file) {
             const Json video = ProbeStreams(file, "width,height,display_aspect_ratio")[1];
             EXPECT_EQ(video.value("width", 0), 720);
             EXPECT_EQ(video.value("display_aspect_ratio", ""), "16:9");
         }},
        {"two-pass-cbr.wmv", "src.avi", with({"--format", "35", "--vbr", "1", "--vbitrate", "300000"}),
         {"wmav2", "wmv2"}, {}},
        {"two-pass-vbr.wmv", "src.avi", with({"--format", "35", "--vbr", "3", "--vbitrate", "300000"}),
         {"wmav2", "wmv2"}, {}},
        {"peak.wmv", "src.avi",
         with({"--format", "35", "--vbr", "4", "--vbitrate", "300000", "--vmaxbitrate", "600000", "--vbuffer", "2000"}),
         {"wmav2", "wmv2"}, {}},
        {"quality.wmv", "src.avi", with({"--format", "35", "--vbr", "2", "--quality", "70"}), {"wmav2", "wmv2"}, {}},
        {"tone.wma", "tone.wav", {"--format", "26", "--abitrate", "64000"}, {"wmav2"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path out = m_dir / c.file;
        const auto r = Convert(c.source, out, c.args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Json streams = ProbeStreams(out, "codec_name");
        ASSERT_EQ(streams.size(), c.codecs.size()) << streams.dump();
        for (size_t i = 0; i < c.codecs.size(); ++i)
            EXPECT_EQ(streams[i].value("codec_name", ""), c.codecs[i]) << "stream " << i;
        if (c.more)
            c.more(out);
    }
    // The two-pass jobs kept their statistics in the per-user folder and removed them.
    const fs::path stats = m_sandbox.path() / "Temp" / ("zorvan-wmpass-" + std::to_string(::getuid()));
    ASSERT_TRUE(fs::is_directory(stats));
    EXPECT_EQ((fs::status(stats).permissions() & fs::perms::all), fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(stats));
}

TEST_F(ConvertJob, WritesSdVideoWithItsTexts)
{
    const fs::path out = m_dir / "sd.asf";
    auto r = Convert("src.avi", out,
                     {"--format", "28", "--abitrate", "32000", "--title", "Ein Titel", "--artist", "Jemand",
                      "--copyright", "(c) Brennix", "--description", "Eine Beschreibung", "--rating", "gut"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto probe = zorvan::test::Run({"ffprobe", "-v", "error", "-of", "json", "-show_entries",
                                          "stream=codec_name,sample_rate,channels,bit_rate:format_tags", out.string()});
    ASSERT_EQ(probe.exitCode, 0) << probe.err;
    const Json p = Json::parse(probe.out, nullptr, false);
    std::map<std::string, Json> streams;
    for (const auto& s : p["streams"])
        streams[s.value("codec_name", "")] = s;
    ASSERT_EQ(streams.size(), 2u) << p.dump();
    ASSERT_TRUE(streams.count("mpeg4") && streams.count("adpcm_g726")) << p.dump();
    EXPECT_EQ(streams["adpcm_g726"].value("sample_rate", ""), "8000");
    EXPECT_EQ(streams["adpcm_g726"].value("channels", 0), 1);
    EXPECT_EQ(streams["adpcm_g726"].value("bit_rate", ""), "32000");
    const Json tags = p["format"]["tags"];
    for (const char* text : {"Ein Titel", "Jemand", "(c) Brennix", "Eine Beschreibung", "gut"}) {
        bool found = false;
        for (const auto& [key, value] : tags.items())
            found = found || value == text;
        EXPECT_TRUE(found) << text << " in " << tags.dump();
    }

    // The formats' codecs bound what is asked: PLAY-YAN(ASF) holds video to 1,000,000 bit/s and
    // SD-Video to 1,500,000. A busy picture asked at 3,000,000 needs more than either, so it
    // comes out clearly smaller as 44 than as 28, and both well under the rate asked.
    const fs::path busy = m_dir / "busy.avi";
    const auto made = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                         "testsrc2=size=640x480:rate=25:d=3,noise=alls=4:allf=t", "-c:v", "mpeg4",
                                         "-q:v", "2", busy.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    std::map<int, double> rates;
    for (int format : {28, 44}) {
        const fs::path file = m_dir / ("busy" + std::to_string(format) + ".asf");
        r = Convert(busy.string(), file, {"--format", std::to_string(format), "--vbitrate", "3000000"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto p = zorvan::test::Run(
            {"ffprobe", "-v", "error", "-of", "default=nw=1:nk=1", "-show_entries", "format=bit_rate", file.string()});
        ASSERT_EQ(p.exitCode, 0) << p.err;
        rates[format] = std::atof(p.out.c_str());
    }
    EXPECT_LT(rates[44], 0.85 * rates[28]) << rates[44] << " against " << rates[28];
    EXPECT_LT(rates[28], 2500000) << "the asked 3,000,000 is cut to the codec's range";
}

TEST_F(ConvertJob, ADamagedWindowsMediaFileIsReadOrRefusedWithoutHanging)
{
    const fs::path whole = m_dir / "whole.wmv";
    auto r = Convert("src.avi", whole, {"--format", "35", "--abitrate", "64000", "--samplerate", "44100"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string bytes = zorvan::test::ReadFile(whole);
    ASSERT_GT(bytes.size(), 4096u);
    // Cut in the middle of the data, and the same with a stretch of the data zeroed.
    std::string zeroed = bytes;
    std::fill(zeroed.begin() + std::ptrdiff_t(bytes.size() / 3), zeroed.begin() + std::ptrdiff_t(bytes.size() / 2), '\0');
    const std::pair<const char*, std::string> damaged[] = {{"cut.wmv", bytes.substr(0, bytes.size() / 2)},
                                                            {"zeroed.wmv", zeroed}};
    for (const auto& [name, data] : damaged) {
        SCOPED_TRACE(name);
        zorvan::test::WriteFile(m_dir / name, data);
        const fs::path out = m_dir / (std::string(name) + ".avi");
        const auto conversion = zorvan::test::Run({Tool().string(), (m_dir / name).string(), out.string(), "--format",
                                                   "32", "--acodec", "PCM", "--timeout", "120", "--quiet"},
                                                  300);
        // What the file holds is converted, or the job fails; it never runs into its limit.
        EXPECT_TRUE(conversion.exitCode == 0 || conversion.exitCode == 1) << conversion.exitCode << conversion.err;
        EXPECT_EQ(conversion.err.find("no progress in"), std::string::npos) << conversion.err;
        if (conversion.exitCode == 0) {
            EXPECT_EQ(Probe(out)["streams"].size(), 2u);
        } else {
            EXPECT_FALSE(fs::exists(out));
        }
    }
}

// A DVD title by its reference "folder|title" is converted as the player plays it; a disc whose
// navigation is damaged is refused with the reason, and no destination is left.
TEST_F(ConvertJob, ADvdTitleIsConvertedAndADamagedDiscRefusedInWords)
{
    std::string error;
    const fs::path disc = dvdfixture::Disc(&error);
    ASSERT_FALSE(disc.empty()) << error;
    const fs::path out = m_dir / "title2.avi";
    auto r = zorvan::test::Run({Tool().string(), disc.string() + "|2", out.string(), "--format", "32", "--quiet"}, 300);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Json info = Probe(out);
    ASSERT_EQ(info["streams"].size(), 2u) << info.dump();
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 6.0, 0.5);

    fs::copy(disc, m_dir / "damaged", fs::copy_options::recursive);
    for (const char* name : {"VTS_01_0.IFO", "VTS_01_0.BUP"}) {
        const fs::path file = m_dir / "damaged" / "VIDEO_TS" / name;
        std::string bytes = zorvan::test::ReadFile(file);
        // The second program of the title's chain starts at cell 200 of 3.
        const auto be = [&](size_t at, int n) {
            uint32_t v = 0;
            for (int k = 0; k < n; ++k)
                v = (v << 8) | uint8_t(bytes[at + size_t(k)]);
            return v;
        };
        const size_t table = size_t(be(0xCC, 4)) * 2048, chain = table + be(table + 12, 4);
        bytes[chain + be(chain + 0xE6, 2) + 1] = char(200);
        zorvan::test::WriteFile(file, bytes);
    }
    const fs::path refused = m_dir / "damaged.avi";
    r = zorvan::test::Run({Tool().string(), (m_dir / "damaged").string() + "|2", refused.string(), "--format", "32", "--quiet"},
                          300);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("program 2 starts at cell 200 of 3"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(refused));
}

TEST_F(ConvertJob, ElementaryStreamsLandBesideAnExistingFileWithoutTouchingIt)
{
    zorvan::test::WriteFile(m_dir / "x.m2v", "keep me");
    const auto r = Convert("ps.mpg", m_dir / "x.mpg", {"--format", "51"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(zorvan::test::ReadFile(m_dir / "x.m2v"), "keep me");
    EXPECT_EQ(Probe(m_dir / "x(1).m2v")["streams"][0].value("codec_name", ""), "mpeg2video");
    EXPECT_EQ(Probe(m_dir / "x.m2a")["streams"][0].value("codec_name", ""), "mp2");
    EXPECT_FALSE(fs::exists(m_dir / "x.mpg"));
}

// A file size limit that the tool's own files stay below and the job's destinations pass: the
// tool rewrites its registry hives at every start, and their size grows with the build folder's
// path (they name the program folder's files), so the limit is taken just above the biggest of
// them as a run without a limit left them. Every destination that meets it here is larger.
int64_t LimitAboveTheHives(const fs::path& sandbox)
{
    zorvan::test::Run({Tool().string(), "--list"});
    int64_t biggest = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sandbox / "Registry", ec))
        if (entry.is_regular_file(ec))
            biggest = std::max<int64_t>(biggest, int64_t(entry.file_size(ec)));
    return std::max<int64_t>(biggest + 4096, 32 * 1024);
}

TEST_F(ConvertJob, FailedJobsExitNonZeroAndLeaveNoneOfTheirFiles)
{
    const int64_t limit = LimitAboveTheHives(m_sandbox.path());
    ASSERT_LT(limit, 80 * 1024) << "the smallest destination that meets the limit (5 s of MP3) is larger";
    zorvan::test::WriteFile(m_dir / "x.m2v", "keep me");
    zorvan::test::WriteFile(m_dir / "a-file", "");
    fs::create_directory(m_dir / "closed");
    struct Case {
        const char* what;
        std::string source;
        fs::path out;
        std::vector<std::string> args;
        bool limited;    // under the file size limit
        std::vector<std::string> errors;   // each of them is in the error output
        std::vector<fs::path> absent;
        fs::path readOnly = {};
    };
    const Case cases[] = {
        // A file size limit (the signal it would send is ignored, so the write fails) ends the job
        // with the disk-full code, whichever writer meets it, and error code 2; the words say it
        // was the limit.
        {"a file size limit stops the file writer behind the AVI multiplexer",
         "src.avi", m_dir / "big.avi", {"--format", "32", "--vcodec", "XviD MPEG-4 Codec", "--acodec", "PCM"}, true,
         {"answer 2", "the destination reached the file size limit (0x80070070)", "error code 2"}, {m_dir / "big.avi"}},
        {"the same behind the Matroska multiplexer", "src.avi", m_dir / "big.mkv", {"--format", "33"}, true,
         {"answer 2", "the destination reached the file size limit (0x80070070)", "error code 2"}, {m_dir / "big.mkv"}},
        {"the MPEG multiplexer writing its own file", "src576.avi", m_dir / "big-dvd.mpg",
         {"--format", "8", "--samplerate", "48000"}, true, {"answer 2", "the destination reached the file size limit (0x80070070)", "error code 2"},
         {m_dir / "big-dvd.mpg"}},
        {"the FLV encoder writing its own file", "src.avi", m_dir / "big.flv", {"--format", "52", "--acodec", "PCM"}, true,
         {"answer 2", "the destination reached the file size limit (0x80070070)", "error code 2"}, {m_dir / "big.flv"}},
        {"the MP3 encoder writing its own file", "src.avi", m_dir / "big.mp3", {"--format", "11"}, true,
         {"answer 2", "the destination reached the file size limit (0x80070070)", "error code 2"}, {m_dir / "big.mp3"}},
        {"the Windows Media writer", "src.avi", m_dir / "big.wmv",
         {"--format", "35", "--abitrate", "64000", "--samplerate", "44100"}, true,
         {"answer 2", "the destination reached the file size limit (0x80070070)", "error code 2"}, {m_dir / "big.wmv"}},
        {"the RealMedia producer", "src.avi", m_dir / "big.rm", {"--format", "30"}, true,
         {"answer 2", "the destination reached the file size limit (0x80070070)", "error code 2"}, {m_dir / "big.rm"}},
        {"a file size limit stops the elementary streams, both files go",
         "ps.mpg", m_dir / "x.mpg", {"--format", "51"}, true,
         {"the destination reached the file size limit (0x80070070)"}, {m_dir / "x(1).m2v", m_dir / "x.m2a"}},
        {"a destination in a missing folder fails before anything is made, whichever engine writes it",
         "src.avi", m_dir / "missing" / "x.flv", {"--format", "52", "--acodec", "PCM"}, false,
         {"cannot write", "No such file or directory (0x80070003)"}, {m_dir / "missing"}},
        {"the same for QuickTime", "src.avi", m_dir / "missing" / "x.mp4", {"--format", "17"}, false,
         {"cannot write", "No such file or directory (0x80070003)"}, {m_dir / "missing"}},
        {"the same for RealMedia", "src.avi", m_dir / "missing" / "x.rm", {"--format", "30"}, false,
         {"cannot write", "No such file or directory (0x80070003)"}, {m_dir / "missing"}},
        {"the same for the NEC plug-in, and the extension that does not fit is named",
         "src576.avi", m_dir / "missing" / "x.avi",
         {"--format", "8", "--acodec", "AC3", "--samplerate", "48000"}, false,
         {"warning: " + (m_dir / "missing" / "x.avi").string() + " is written as PAL DVD, whose files end in .mpg",
          "No such file or directory (0x80070003)"},
         {m_dir / "missing"}},
        {"a destination below a file", "src.avi", m_dir / "a-file" / "x.flv", {"--format", "52", "--acodec", "PCM"},
         false, {"is not a folder (0x80070003)"}, {}},
        {"a read-only folder is access denied, never a full disk", "src.avi", m_dir / "closed" / "x.mp4",
         {"--format", "17"}, false, {"access denied to its folder", "(0x80070005)"}, {m_dir / "closed" / "x.mp4"},
         m_dir / "closed"},
        {"the same for RealMedia", "src.avi", m_dir / "closed" / "x.rm", {"--format", "30"}, false,
         {"access denied to its folder", "(0x80070005)"}, {m_dir / "closed" / "x.rm"}, m_dir / "closed"},
        {"a folder where the file should go", "src.avi", m_dir / "closed", {"--format", "24"}, false,
         {"warning:", "access denied: it is a folder (0x80070005)"}, {}},
        {"Ogg refuses other video and names the codec",
         "src.avi", m_dir / "xvid.ogm", {"--format", "37", "--vcodec", "XviD MPEG-4 Codec"}, false,
         {"XviD MPEG-4 Codec"}, {m_dir / "xvid.ogm"}},
        {"Windows Media audio below what its encoder takes", "src.avi", m_dir / "low.wma",
         {"--format", "26", "--abitrate", "16000", "--samplerate", "44100"}, false,
         {"takes bit rates of 24, 32, 48 or 64 kbit/s at 44100 Hz mono, not 16000"}, {m_dir / "low.wma"}},
        {"the same in a WMV job", "src.avi", m_dir / "low.wmv",
         {"--format", "35", "--abitrate", "16000", "--samplerate", "44100"}, false, {"not 16000"}, {m_dir / "low.wmv"}},
        {"an unknown codec name", "src.avi", m_dir / "none.avi", {"--format", "32", "--vcodec", "No Such Codec"}, false,
         {"No Such Codec"}, {m_dir / "none.avi"}},
        {"a format no engine writes", "src.avi", m_dir / "none.xyz", {"--format", "999"}, false, {"999"},
         {m_dir / "none.xyz"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = Convert(c.source, c.out, c.args, c.limited ? limit : 0, c.readOnly);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        for (const auto& e : c.errors)
            EXPECT_NE(r.err.find(e), std::string::npos) << "\"" << e << "\" in: " << r.err;
        for (const auto& f : c.absent)
            EXPECT_FALSE(fs::exists(f)) << f;
    }
    EXPECT_EQ(zorvan::test::ReadFile(m_dir / "x.m2v"), "keep me") << "a file the jobs did not make stays";
    EXPECT_TRUE(fs::is_regular_file(m_dir / "a-file"));
}

// The regular files below a folder (none when it is missing).
std::vector<fs::path> FilesBelow(const fs::path& dir)
{
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file())
            files.push_back(it->path());
    return files;
}

// One of every engine's jobs is stopped by SIGTERM and by SIGINT once it has begun writing (a
// file of the job has bytes): the tool stops it the way the user's stop does and exits 143 or
// 130 saying so, and neither its destination nor any temporary file (a temporary movie, the raw
// pictures for x264, a thumbnail, a hidden part file, pass logs) is left.
TEST_F(ConvertJob, AStopSignalStopsEachEnginesJobAndLeavesNoFileOfIt)
{
    std::string why;
    const fs::path sources = zorvan::test::SharedFixtures(
        "convertjob-stop-2",
        [](const fs::path& dir) -> std::string {
            // Long enough that no job ends in the moment between its first bytes and the signal,
            // on a busy machine where this test's own thread may wait a second or more to look.
            // A two-pass RealMedia job writes its first bytes (the pass log, at once) only when
            // its first pass ends, and converts two minutes of this size in about a second.
            const auto r = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                              "testsrc=size=320x240:rate=25:d=600", "-f", "lavfi", "-i",
                                              "sine=d=600:sample_rate=48000", "-c:v", "mpeg4", "-q:v", "10", "-c:a",
                                              "libmp3lame", (dir / "long.avi").string()});
            return r.exitCode == 0 ? std::string() : "ffmpeg long.avi: " + r.err;
        },
        &why);
    ASSERT_FALSE(sources.empty()) << why;
    struct Case {
        const char* engine;
        const char* extension;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"DirectShow", "avi", {"--format", "32"}},
        {"QuickTime, iPod H.264", "mp4", {"--format", "43", "--vcodec", "H.264"}},
        {"QuickTime, PSP H.264", "mp4", {"--format", "42", "--vcodec", "H.264"}},
        {"RealMedia in two passes", "rm", {"--format", "30", "--two-pass"}},
        {"NEC", "mpg", {"--format", "8", "--acodec", "AC3", "--abitrate", "192k", "--samplerate", "48000"}},
    };
    const fs::path temp = m_sandbox.path() / "Temp";
    for (const Case& c : cases) {
        for (const int signal : {SIGTERM, SIGINT}) {
            SCOPED_TRACE(std::string(c.engine) + (signal == SIGTERM ? ", SIGTERM" : ", SIGINT"));
            const fs::path dir = m_dir / (std::string("job-") + std::to_string(signal) + "-" + c.extension);
            fs::create_directories(dir);
            const fs::path log = m_dir / "job.log";
            std::vector<std::string> argv = {Tool().string(), (sources / "long.avi").string(),
                                             (dir / (std::string("out.") + c.extension)).string()};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            std::vector<char*> cargv;
            for (auto& a : argv)
                cargv.push_back(a.data());
            cargv.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
            pid_t pid = -1;
            const int spawned = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
            posix_spawn_file_actions_destroy(&actions);
            ASSERT_EQ(spawned, 0);

            auto writing = [&] {
                for (const fs::path& folder : {dir, temp})
                    for (const fs::path& f : FilesBelow(folder)) {
                        std::error_code ec;
                        if (fs::file_size(f, ec) > 0 && !ec)
                            return true;
                    }
                return false;
            };
            int status = 0;
            bool ended = false;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!writing() && !(ended = waitpid(pid, &status, WNOHANG) == pid) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_FALSE(ended) << "the job ended before it was stopped: " << zorvan::test::ReadFile(log);
            kill(pid, signal);
            const auto stopDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!(ended = waitpid(pid, &status, WNOHANG) == pid) && std::chrono::steady_clock::now() < stopDeadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!ended) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
            ASSERT_TRUE(ended) << "no end within 60 s of the signal";
            const std::string text = zorvan::test::ReadFile(log);
            ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal: " << text;
            EXPECT_EQ(WEXITSTATUS(status), 128 + signal) << text;
            EXPECT_NE(text.find(signal == SIGTERM ? "stopped by SIGTERM" : "stopped by SIGINT"), std::string::npos) << text;
            std::vector<fs::path> left = FilesBelow(dir);
            for (const fs::path& f : FilesBelow(temp))
                left.push_back(f);
            EXPECT_TRUE(left.empty()) << "left: " << (left.empty() ? "" : left.front().string());
            std::error_code ec;
            EXPECT_TRUE(fs::is_empty(dir, ec)) << "a folder of the job is left beside its destination";
        }
    }
}

// An MP4 with 100 bytes flipped (the same bytes on every run: ffmpeg's output for one recipe
// is the same, and so are the positions from the seed): its sound stops coming while the
// pictures still do. The QuickTime and AVI jobs end, finished or failed, instead of writing one
// picture for every wait on the sound that never came; a failure leaves no file. The writer's
// wait for the least advanced stream is 5 s here: a job may wait it out once, when the sound
// stops, but one wait per picture would take over 20 minutes. The jobs' limit lies far from both,
// so a busy machine, which only stretches the seconds of work, cannot make the test fail.
TEST_F(ConvertJob, ADamagedMp4WhoseSoundStopsEndsTheJob)
{
    const fs::path settings = m_dir / "wait.dat";
    zorvan::test::WriteFile(settings, "[LegacyMuxer]\nTimeWaitForSampleOfLeastStream=5000\n");
    std::string why;
    const fs::path sources = zorvan::test::SharedFixtures(
        "convertjob-damaged-mp4-1",
        [](const fs::path& dir) -> std::string {
            const auto r = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                              "testsrc=size=640x480:rate=25:d=10", "-f", "lavfi", "-i", "sine=d=10",
                                              (dir / "whole.mp4").string()});
            if (r.exitCode != 0)
                return "ffmpeg whole.mp4: " + r.err;
            const std::string whole = zorvan::test::ReadFile(dir / "whole.mp4");
            for (const uint64_t seed : {14u, 31u}) {
                std::string bytes = whole;
                uint64_t state = seed;
                for (int i = 0; i < 100; ++i) {
                    state = state * 6364136223846793005u + 1442695040888963407u;
                    bytes[(state >> 33) % bytes.size()] ^= '\xff';
                }
                zorvan::test::WriteFile(dir / ("damaged-" + std::to_string(seed) + ".mp4"), bytes);
            }
            return {};
        },
        &why);
    ASSERT_FALSE(sources.empty()) << why;
    for (const char* seed : {"14", "31"}) {
        for (const auto& [format, extension] : {std::pair{"17", "mp4"}, std::pair{"32", "avi"}}) {
            SCOPED_TRACE(std::string("seed ") + seed + ", format " + format);
            const fs::path out = m_dir / (std::string("out-") + seed + "." + extension);
            const auto r = zorvan::test::Run({Tool().string(), (sources / ("damaged-" + std::string(seed) + ".mp4")).string(),
                                              out.string(), "--format", format, "--settings", settings.string(),
                                              "--timeout", "240", "--quiet"},
                                             280);
            EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.exitCode << ": " << r.err;
            EXPECT_EQ(r.err.find("no progress in"), std::string::npos) << r.err;
            if (r.exitCode != 0) {
                EXPECT_FALSE(fs::exists(out));
            }
        }
    }
}

// What the tools say of a file no engine reads, in one wording with its cause; a FIFO named like
// a media file is refused at once by every reader instead of blocking in its open.
TEST_F(ConvertJob, EveryToolSaysWhyAFileCannotBeReadAndNoneWaitsOnAFifo)
{
    zorvan::test::WriteFile(m_dir / "notes.mp4", "plain text, not a movie\n");
    fs::create_symlink(m_dir / "loop-b", m_dir / "loop-a");
    fs::create_symlink(m_dir / "loop-a", m_dir / "loop-b");
    fs::create_directory(m_dir / "folder.avi");
    for (const char* fifo : {"fifo.mkv", "fifo.mp4", "fifo.rm"})
        ASSERT_EQ(mkfifo((m_dir / fifo).c_str(), 0600), 0);
    // An MP4 whose media have no time scale: none of its samples has a time.
    const auto made = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=d=1:size=160x120",
                                         "-f", "lavfi", "-i", "sine=d=1", (m_dir / "whole.mp4").string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    std::string movie = zorvan::test::ReadFile(m_dir / "whole.mp4");
    for (size_t at = movie.find("mdhd"); at != std::string::npos; at = movie.find("mdhd", at + 4)) {
        const size_t scale = at + 4 + (movie[at + 4] == 1 ? 20 : 12);
        ASSERT_LE(scale + 4, movie.size());
        movie.replace(scale, 4, std::string(4, '\0'));
    }
    zorvan::test::WriteFile(m_dir / "no-time-scale.mp4", movie);
    const std::pair<const char*, const char*> cases[] = {
        {"missing.avi", "No such file or directory"},
        {"loop-a", "Too many levels of symbolic links"},
        {"notes.mp4", "not a media file the engines read"},
        {"folder.avi", "a folder, not a file"},
        {"fifo.mkv", "not a regular file"},
        {"fifo.mp4", "not a regular file"},
        {"fifo.rm", "not a regular file"},
        {"no-time-scale.mp4", "not a media file the engines read"},
    };
    const fs::path bin = zorvan::test::BinaryDir() / "bin";
    for (const auto& [name, why] : cases) {
        const std::string path = (m_dir / name).string();
        const std::string out = (m_dir / "out.avi").string();
        const std::vector<std::vector<std::string>> runs = {
            {Tool().string(), path, out, "--format", "32"},
            {(bin / "playfile").string(), path},
            {(bin / "graphprobe").string(), "--engines", path},
        };
        for (const auto& argv : runs) {
            SCOPED_TRACE(fs::path(argv[0]).filename().string() + " " + name);
            const auto r = zorvan::test::Run(argv, 60);
            EXPECT_NE(r.exitCode, 0);
            const std::string expected = "cannot read " + path + ": " + why + " (0x";
            EXPECT_NE(r.err.find(expected), std::string::npos) << "\"" << expected << "\" in: " << r.err;
        }
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST_F(ConvertJob, ListsTheFormatsWithTheirCodecsAndRefusesBadCommandLines)
{
    const auto list = zorvan::test::Run({Tool().string(), "--list"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    for (const char* line : {"format 32 \"AVI\" avi", "format 33 \"Matroska\" mkv", "format 37 \"Ogg Movie\"",
                             "format 45 \"Ogg Audio\"", "format 11 \"MP3\" mp3", "format 52 \"Flash Video\" flv",
                             "\"XviD MPEG-4 Codec\"", "\"Theora Encoder\" default", "\"Vorbis Encoder\" default"})
        EXPECT_NE(list.out.find(line), std::string::npos) << line << " in:\n" << list.out;

    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"a.avi"}, {"a.avi", "b.avi"}, {"a.avi", "b.avi", "--format"}, {"a.avi", "b.avi", "--format", "x"},
             {"a.avi", "b.avi", "--format", "32", "--size", "640"}, {"a.avi", "b.avi", "--format", "32", "--bogus"}}) {
        std::vector<std::string> argv = {Tool().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(zorvan::test::Run(argv).exitCode, 2) << testing::PrintToString(args);
    }
}

TEST_F(ConvertJob, WritesTheMpegFormatsThatTheDiscToolsAccept)
{
    for (const char* program : {"vcdimager", "dvdauthor", "lsdvd"})
        if (!zorvan::test::HaveProgram(program))
            GTEST_SKIP() << program << " is needed";
    enum class Disc { None, Vcd, Svcd, Dvd };
    struct Case {
        const char* file;
        const char* source;
        std::vector<std::string> args;
        const char* video;
        int width, height;
        const char* rate;
        double videoBitRate;
        const char* audio;
        double audioBitRate;   // 0: not checked (PCM)
        Disc disc;
    };
    const Case cases[] = {
        // The mono source's sound at the highest rate Layer II has for mono (224 kbit/s is stereo's).
        {"mpeg1.mpg", "src.avi", {"--format", "1"}, "mpeg1video", 640, 480, "25/1", 1016000, "mp2", 192000, Disc::None},
        {"mpeg2.mpg", "src.avi", {"--format", "2"}, "mpeg2video", 640, 480, "25/1", 6500000, "mp2", 128000, Disc::None},
        // The disc formats take their sound rate whatever the source's: 44.1 kHz on video CDs
        // (from 48 kHz here), 48 kHz on DVDs (from 44.1 kHz in src.avi).
        {"ntsc-vcd.mpg", "src576.avi", {"--format", "3", "--channels", "2"}, "mpeg1video", 352, 240,
         "30000/1001", 1150000, "mp2", 224000, Disc::Vcd},
        {"pal-vcd.mpg", "src576.avi", {"--format", "4", "--channels", "2"}, "mpeg1video", 352, 288,
         "25/1", 1150000, "mp2", 224000, Disc::Vcd},
        {"ntsc-svcd.mpg", "src576.avi", {"--format", "5"}, "mpeg2video", 480, 480,
         "30000/1001", 2520000, "mp2", 224000, Disc::Svcd},
        {"pal-svcd.mpg", "src576.avi", {"--format", "6"}, "mpeg2video", 480, 576, "25/1",
         2520000, "mp2", 224000, Disc::Svcd},
        {"pal-dvd-ac3.mpg", "src576.avi", {"--format", "8", "--acodec", "AC3", "--abitrate", "192000"}, "mpeg2video", 720,
         576, "25/1", 4500000, "ac3", 192000, Disc::Dvd},
        {"pal-dvd-lpcm.mpg", "src576.avi", {"--format", "8", "--acodec", "Linear PCM"},
         "mpeg2video", 720, 576, "25/1", 4500000, "pcm_dvd", 0, Disc::Dvd},
        {"pal-dvd-mp2.mpg", "src.avi", {"--format", "8"}, "mpeg2video", 720, 576, "25/1", 4500000, "mp2", 192000,
         Disc::Dvd},
        {"ntsc-dvd-ac3.mpg", "ntsc.avi", {"--format", "7", "--acodec", "AC3", "--abitrate", "192000"}, "mpeg2video", 720,
         480, "30000/1001", 4500000, "ac3", 192000, Disc::Dvd},
        {"ntsc-dvd-lpcm.mpg", "ntsc.avi", {"--format", "7", "--acodec", "Linear PCM"}, "mpeg2video", 720, 480,
         "30000/1001", 4500000, "pcm_dvd", 0, Disc::Dvd},
        {"ntsc-dvd-mp2.mpg", "ntsc.avi", {"--format", "7"}, "mpeg2video", 720, 480, "30000/1001", 4500000, "mp2",
         192000, Disc::Dvd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path out = m_dir / c.file;
        const auto r = Convert(c.source, out, c.args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Json p = Probe(out, {"-show_entries", "stream=codec_type,r_frame_rate"});
        const Json* video = nullptr;
        const Json* audio = nullptr;
        for (const auto& s : p["streams"]) {
            if (s.value("codec_type", "") == "video")
                video = &s;
            if (s.value("codec_type", "") == "audio")
                audio = &s;
        }
        ASSERT_TRUE(video && audio) << p.dump();
        EXPECT_EQ(video->value("codec_name", ""), c.video);
        EXPECT_EQ(video->value("width", 0), c.width);
        EXPECT_EQ(video->value("height", 0), c.height);
        EXPECT_EQ(video->value("r_frame_rate", ""), c.rate);
        EXPECT_NEAR(StreamBitRate(out, "v"), c.videoBitRate, c.videoBitRate * 0.05);
        EXPECT_EQ(audio->value("codec_name", ""), c.audio);
        if (c.disc != Disc::None) {
            EXPECT_EQ(audio->value("sample_rate", ""), c.disc == Disc::Dvd ? "48000" : "44100");
        }
        if (c.audioBitRate > 0) {
            EXPECT_NEAR(std::atof(audio->value("bit_rate", "0").c_str()), c.audioBitRate, c.audioBitRate * 0.05);
        }
        if (c.disc == Disc::Vcd || c.disc == Disc::Svcd) {
            const fs::path image = m_dir / (std::string(c.file) + ".image");
            fs::create_directories(image);
            const auto v = zorvan::test::Run({"sh", "-c", "cd \"$0\" && exec vcdimager -t \"$1\" \"$2\"", image.string(),
                                              c.disc == Disc::Vcd ? "vcd2" : "svcd", out.string()});
            EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
            EXPECT_NE((v.out + v.err).find("finished ok"), std::string::npos) << v.out << v.err;
            EXPECT_EQ((v.out + v.err).find("WARN"), std::string::npos) << v.out << v.err;
        }
        if (c.disc == Disc::Dvd) {
            const bool pal = c.height == 576;
            const std::string standard = pal ? "VIDEO_FORMAT=PAL" : "VIDEO_FORMAT=NTSC";
            const fs::path disc = m_dir / (std::string(c.file) + ".dvd");
            const auto t = zorvan::test::Run({"env", standard, "dvdauthor", "-o", disc.string(), "-t", out.string()});
            ASSERT_EQ(t.exitCode, 0) << t.err;
            // Every pack of sound carries its time, and the times run on without gaps or
            // overlaps (for LPCM from the frames each pack says it holds).
            EXPECT_EQ(t.err.find("but has no PTS"), std::string::npos) << t.err.substr(0, 2000);
            EXPECT_EQ(t.err.find("WARN"), std::string::npos) << t.err.substr(0, 2000);
            const auto toc = zorvan::test::Run({"env", standard, "dvdauthor", "-o", disc.string(), "-T"});
            ASSERT_EQ(toc.exitCode, 0) << toc.err;
            const auto l = zorvan::test::Run({"lsdvd", "-x", disc.string()});
            EXPECT_NE(l.out.find(pal ? "Format: PAL" : "Format: NTSC"), std::string::npos) << l.out;
            EXPECT_NE(l.out.find(pal ? "Width: 720, Height: 576" : "Width: 720, Height: 480"), std::string::npos) << l.out;
            const std::string format = c.audio == std::string("ac3")   ? "Format: ac3"
                                       : c.audio == std::string("mp2") ? "Format: mpeg"
                                                                       : "Format: lpcm";
            const size_t audioLine = l.out.find("Audio: 1,");
            ASSERT_NE(audioLine, std::string::npos) << l.out;
            const std::string line = l.out.substr(audioLine, l.out.find('\n', audioLine) - audioLine);
            EXPECT_NE(line.find(format), std::string::npos) << line;
            EXPECT_NE(line.find("Frequency: 48000"), std::string::npos) << line;
        }
    }
}

TEST_F(ConvertJob, MpegFieldOrderIsTheAskedOneAndTheSameParametersGiveTheSameStream)
{
    struct Case {
        std::vector<std::string> args;
        const char* flags;   // interlaced_frame,top_field_first of every frame
    };
    const Case cases[] = {
        {{"--format", "2", "--field-order", "0"}, "0,0"},
        {{"--format", "8", "--samplerate", "48000", "--field-order", "1"}, "1,0"},
        {{"--format", "8", "--samplerate", "48000", "--field-order", "2"}, "1,1"},
        // The SVCD presets count the field order one up: progressive becomes bottom field first.
        {{"--format", "6", "--samplerate", "44100", "--field-order", "0"}, "1,0"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const fs::path out = m_dir / ("fields" + std::to_string(n++) + ".mpg");
        const auto r = Convert("src576.avi", out, c.args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto flags = FieldFlags(out);
        ASSERT_FALSE(flags.empty());
        for (const auto& f : flags)
            ASSERT_EQ(f, c.flags);
    }
    // One parameter set used twice: the second stream is the first one, byte for byte.
    const auto again = Convert("src576.avi", m_dir / "fields-again.mpg", cases[3].args);
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(zorvan::test::ReadFile(m_dir / "fields3.mpg"), zorvan::test::ReadFile(m_dir / "fields-again.mpg"));
}

TEST_F(ConvertJob, MpegTwoPassEncodingLeavesNoStatisticsAndAudioOnlyIsAProgramStreamButNoDisc)
{
    const fs::path temp = m_sandbox.path() / "Temp";
    const auto r = Convert("src.avi", m_dir / "two-pass.mpg", {"--format", "2", "--vbr", "1", "--vbitrate", "3000000"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Probe(m_dir / "two-pass.mpg")["streams"][0].value("codec_name", ""), "mpeg2video");
    // A variable-rate DVD without a peak of its own takes the disc's.
    const auto dvd = Convert("src576.avi", m_dir / "two-pass-dvd.mpg", {"--format", "8", "--samplerate", "48000", "--vbr", "1"});
    ASSERT_EQ(dvd.exitCode, 0) << dvd.err;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(temp, ec))
        EXPECT_EQ(entry.path().filename().string().rfind("mpegpass-", 0), std::string::npos) << entry.path();

    const auto audioOnly = Convert("src.avi", m_dir / "audio.mpg", {"--format", "2", "--no-video"});
    ASSERT_EQ(audioOnly.exitCode, 0) << audioOnly.err;
    const Json p = Probe(m_dir / "audio.mpg");
    ASSERT_EQ(p["streams"].size(), 1u) << p.dump();
    EXPECT_EQ(p["streams"][0].value("codec_name", ""), "mp2");

    const auto disc = Convert("src.avi", m_dir / "audio-dvd.mpg", {"--format", "8", "--no-video"});
    EXPECT_EQ(disc.exitCode, 1);
    EXPECT_NE(disc.err.find("needs a video stream"), std::string::npos) << disc.err;
    EXPECT_FALSE(fs::exists(m_dir / "audio-dvd.mpg"));
}

// RealMedia through the RealMedia engine and its producer beside the program: rv20 with AC-3
// ("dnet") and rv10 with RealAudio 1.0 ("lpcJ"), in one and two passes, each file read by
// ffprobe and converted back to Matroska through our own reader; a size limit ends a job as done.
TEST_F(ConvertJob, WritesRealMediaThatFfprobeAndOurReaderReadBack)
{
    if (!fs::exists(Tool().parent_path() / "RealMedia" / "tools" / "encsession.so"))
        GTEST_SKIP() << "the RealMedia producer is not beside the program";
    auto fourcc = [](const char* name) {
        return std::to_string((uint32_t(uint8_t(name[0])) << 24) | (uint32_t(uint8_t(name[1])) << 16) |
                              (uint32_t(uint8_t(name[2])) << 8) | uint32_t(uint8_t(name[3])));
    };
    struct Case {
        const char* video;
        const char* audio;
        bool twoPass;
        const char* audioCodec;   // ffprobe's name
        const char* sampleRate;
    };
    const Case cases[] = {
        {"rv20", "dnet", false, "ac3", "44100"},
        {"rv10", "lpcJ", false, "ra_144", "8000"},
        {"rv20", "dnet", true, "ac3", "44100"},
        {"rv10", "lpcJ", true, "ra_144", "8000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.video) + "+" + c.audio + (c.twoPass ? ", two passes" : ""));
        const fs::path out = m_dir / (std::string(c.video) + c.audio + (c.twoPass ? "-2" : "-1") + ".rm");
        std::vector<std::string> args = {"--format", "30", "--vcodec", fourcc(c.video), "--acodec", fourcc(c.audio),
                                         "--size", "320x240", "--vbitrate", "300k"};
        if (c.twoPass)
            args.push_back("--two-pass");
        const auto r = Convert("src.avi", out, args);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        const Json probe = Probe(out, {"-count_frames"});
        ASSERT_EQ(probe["streams"].size(), 2u) << probe.dump();
        EXPECT_EQ(probe["streams"][0].value("codec_name", ""), c.video);
        EXPECT_EQ(probe["streams"][0].value("width", 0), 320);
        EXPECT_NEAR(std::atoi(probe["streams"][0].value("nb_read_frames", "0").c_str()), 125, 1);
        EXPECT_EQ(probe["streams"][1].value("codec_name", ""), c.audioCodec);
        EXPECT_EQ(probe["streams"][1].value("codec_tag_string", ""), c.audio);
        EXPECT_EQ(probe["streams"][1].value("sample_rate", ""), c.sampleRate);
        EXPECT_NEAR(std::atof(probe["format"].value("duration", "0").c_str()), 5.0, 0.1);

        // Read back by the RealMedia engine's reader, the way any source is converted.
        const fs::path back = m_dir / (out.stem().string() + ".mkv");
        const auto again = zorvan::test::Run({Tool().string(), out.string(), back.string(), "--format", "33", "--quiet"}, 300);
        ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
        const Json backProbe = Probe(back, {"-count_frames", "-select_streams", "v"});
        ASSERT_EQ(backProbe["streams"].size(), 1u) << backProbe.dump();
        EXPECT_NEAR(std::atoi(backProbe["streams"][0].value("nb_read_frames", "0").c_str()), 125, 2);
    }
    // Nothing of the first passes stays behind.
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(m_sandbox.path() / "Temp", ec))
        EXPECT_NE(entry.path().parent_path().filename().string().rfind("zorvan-realmedia-", 0), 0u) << entry.path();
    for (const auto& entry : fs::directory_iterator(m_dir.path(), ec))
        EXPECT_NE(entry.path().filename().string().rfind('.', 0), 0u) << entry.path();

    // The size limit ends the job as done, with a whole file that is shorter. Its pictures are
    // counted, not the file's duration: the multiplexer waits a bounded time for the slower stream,
    // so on a busy machine the cheap sound may be written seconds ahead of the pictures before the
    // limit is reached, and the sound alone then gives the file the source's length.
    const fs::path limited = m_dir / "limited.rm";
    const auto r = Convert("src.avi", limited, {"--format", "30", "--size", "320x240", "--size-limit", "100k"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const Json limitedProbe = Probe(limited, {"-count_frames", "-select_streams", "v"});
    ASSERT_EQ(limitedProbe["streams"].size(), 1u) << limitedProbe.dump();
    const int pictures = std::atoi(limitedProbe["streams"][0].value("nb_read_frames", "0").c_str());
    EXPECT_GT(pictures, 12) << "half a second at 25 pictures a second";
    EXPECT_LT(pictures, 112) << "four and a half seconds";

    // A movie of sound alone is refused in words and leaves nothing.
    const auto sound = Convert("src.avi", m_dir / "sound.rm", {"--format", "30", "--no-video"});
    EXPECT_EQ(sound.exitCode, 1);
    EXPECT_NE(sound.err.find("needs a video stream"), std::string::npos) << sound.err;
    EXPECT_FALSE(fs::exists(m_dir / "sound.rm"));
}

// 2 s of 175x143 testsrc with a tone (MPEG-4 and PCM in AVI): a size of odd width and height,
// whose decoded 4:2:0 pictures have chroma planes of 88x72.
fs::path OddSource(std::string* error)
{
    return zorvan::test::SharedFixtures(
        "convertjob-odd-1",
        [](const fs::path& dir) -> std::string {
            const auto r = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                              "testsrc=size=175x143:rate=25:d=2", "-f", "lavfi", "-i",
                                              "sine=d=2:sample_rate=44100", "-ac", "2", "-c:v", "mpeg4", "-q:v", "3",
                                              "-c:a", "pcm_s16le", (dir / "odd.avi").string()});
            return r.exitCode == 0 ? std::string() : "ffmpeg odd.avi: " + r.err;
        },
        error);
}

// The average PSNR of `file`'s pictures against `source`'s scaled (bicubic) to `size`, paired by
// number (an RM file counts milliseconds, the source 1/25 s); 0 when none was measured.
double PsnrAgainstSource(const fs::path& file, const fs::path& source, const std::string& size)
{
    const auto r = zorvan::test::Run({"ffmpeg", "-v", "info", "-nostdin", "-i", file.string(), "-i", source.string(),
                                      "-lavfi",
                                      "[0:v]settb=AVTB,setpts=N[a];[1:v]settb=AVTB,setpts=N,scale=" + size +
                                          ":flags=bicubic[b];[a][b]psnr",
                                      "-f", "null", "-"});
    const size_t at = r.err.rfind("average:");
    return r.exitCode == 0 && at != std::string::npos ? std::atof(r.err.c_str() + at + 8) : 0.0;
}

// Pictures of an odd width and height keep their colours and detail through the QuickTime and
// RealMedia jobs: each file is measured beside ffmpeg's own encode of the same source at the job's
// settings (the coded size scaled to as the job scales, rv10 coding multiples of 16). The
// decoder's chroma planes of an odd size round up; read as if they rounded down, the pictures'
// blue and red came from the wrong rows, about 16 dB.
TEST_F(ConvertJob, OddSizedPicturesKeepTheirColoursThroughTheQuickTimeAndRealMediaJobs)
{
    std::string why;
    const fs::path sources = OddSource(&why);
    ASSERT_FALSE(sources.empty()) << why;
    const fs::path source = sources / "odd.avi";
    struct Case {
        const char* file;
        std::vector<std::string> args;   // convertjob's
        std::vector<std::string> peer;   // ffmpeg's for the same work
        const char* size;                // coded
    };
    const Case cases[] = {
        {"odd.mp4",
         {"--format", "17"},
         {"-c:v", "mpeg4", "-b:v", "2000000", "-g", "24", "-c:a", "aac", "-b:a", "128000", "-f", "mp4"},
         "175x143"},
        {"odd.rm",
         {"--format", "30"},
         {"-vf", "scale=160:128:flags=bicubic", "-c:v", "rv10", "-b:v", "350000", "-g", "300", "-bufsize", "350000",
          "-maxrate", "350000", "-c:a", "ac3", "-b:a", "128000", "-f", "rm"},
         "160x128"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path ours = m_dir / c.file;
        const fs::path peer = m_dir / (std::string("peer-") + c.file);
        std::vector<std::string> args = {Tool().string(), source.string(), ours.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("--quiet");
        const auto r = zorvan::test::Run(args, 300);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        std::vector<std::string> ffmpeg = {"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", source.string()};
        ffmpeg.insert(ffmpeg.end(), c.peer.begin(), c.peer.end());
        ffmpeg.push_back(peer.string());
        const auto p = zorvan::test::Run(ffmpeg, 300);
        ASSERT_EQ(p.exitCode, 0) << p.err;

        const Json probe = Probe(ours);
        ASSERT_FALSE(probe["streams"].empty()) << probe.dump();
        const std::string size = c.size;
        EXPECT_EQ(std::to_string(probe["streams"][0].value("width", 0)) + "x" +
                      std::to_string(probe["streams"][0].value("height", 0)),
                  size);
        const std::string scale = size.substr(0, size.find('x')) + ":" + size.substr(size.find('x') + 1);
        const double oursDb = PsnrAgainstSource(ours, source, scale);
        const double peerDb = PsnrAgainstSource(peer, source, scale);
        EXPECT_GT(peerDb, 35.0);
        EXPECT_GE(oursDb, peerDb - 0.1) << "ours " << oursDb << " dB, ffmpeg's " << peerDb << " dB";
        const double oursBytes = static_cast<double>(fs::file_size(ours));
        const double peerBytes = static_cast<double>(fs::file_size(peer));
        EXPECT_NEAR(oursBytes / peerBytes, 1.0, 0.05) << oursBytes << " bytes beside " << peerBytes;
    }
}

// The files of the two-pass multiplexing in the user's temporary folder.
std::vector<fs::path> MuxTempFiles(const fs::path& root)
{
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(root / "Temp", ec))
        if (entry.path().filename().string().rfind("mpegmux-", 0) == 0)
            files.push_back(entry.path());
    return files;
}

TEST_F(ConvertJob, TranscodedVideoIsMultiplexedInASecondPassThatLeavesNoTemporaryFiles)
{
    for (const char* program : {"dvdauthor", "lsdvd"})
        if (!zorvan::test::HaveProgram(program))
            GTEST_SKIP() << program << " is needed";
    zorvan::test::WriteFile(m_dir / "two.dat", "[MPEG2]\nMPG2TrancodingInOnePass=0\n");
    zorvan::test::WriteFile(m_dir / "debug.dat", "[MPEG2]\nMPG2TrancodingInOnePass=0\nMPG2TranscodingDebug=1\n");
    zorvan::test::WriteFile(m_dir / "out.m2v", "keep me");
    // The video transcoded at 70 % of the source's 6 Mbit/s, the audio decoded again.
    const std::vector<std::string> args = {"--format", "8", "--vmode", "1", "--vbitrate", "4200000", "--samplerate", "48000"};
    auto with = [&](const char* settings) {
        auto a = args;
        a.push_back("--settings");
        a.push_back((m_dir / settings).string());
        return a;
    };
    const auto r = Convert("src.vob", m_dir / "out.mpg", with("two.dat"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("internal pass: 100%"), std::string::npos) << r.out;
    EXPECT_EQ(zorvan::test::ReadFile(m_dir / "out.m2v"), "keep me") << "a file beside the destination is not ours";
    EXPECT_TRUE(MuxTempFiles(m_sandbox.path()).empty());

    const fs::path disc = m_dir / "out.dvd";
    const auto t = zorvan::test::Run({"env", "VIDEO_FORMAT=PAL", "dvdauthor", "-o", disc.string(), "-t", (m_dir / "out.mpg").string()});
    ASSERT_EQ(t.exitCode, 0) << t.err;
    EXPECT_EQ(t.err.find("WARN"), std::string::npos) << t.err.substr(0, 2000);
    const auto toc = zorvan::test::Run({"env", "VIDEO_FORMAT=PAL", "dvdauthor", "-o", disc.string(), "-T"});
    ASSERT_EQ(toc.exitCode, 0) << toc.err;
    const auto l = zorvan::test::Run({"lsdvd", "-x", disc.string()});
    EXPECT_NE(l.out.find("Format: PAL"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("Width: 720, Height: 576"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("Format: lpcm"), std::string::npos) << l.out;

    // With the debugging switch the elementary-stream files stay, the video's first.
    const auto kept = Convert("src.vob", m_dir / "kept.mpg", with("debug.dat"));
    ASSERT_EQ(kept.exitCode, 0) << kept.err;
    auto files = MuxTempFiles(m_sandbox.path());
    ASSERT_EQ(files.size(), 2u);
    if (files[0].extension() != ".m2v")
        std::swap(files[0], files[1]);
    EXPECT_EQ(files[0].extension(), ".m2v");
    EXPECT_EQ(files[1].extension(), ".m2a");
    EXPECT_EQ(Probe(files[0])["streams"][0].value("codec_name", ""), "mpeg2video");
    EXPECT_EQ(Probe(files[1])["streams"][0].value("codec_name", ""), "pcm_dvd");
}

// A stream's length in seconds: from its first packet's start to its last packet's end (an MPEG
// program stream starts its clock past 0).
double StreamLength(const fs::path& file, const char* selector)
{
    const auto r = zorvan::test::Run({"ffprobe", "-v", "error", "-select_streams", selector, "-show_entries",
                                      "packet=pts_time,duration_time", "-of", "csv=p=0", file.string()});
    double start = 1e9, end = 0;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        double pts = 0, duration = 0;
        if (std::sscanf(line.c_str(), "%lf,%lf", &pts, &duration) >= 1) {
            start = std::min(start, pts);
            end = std::max(end, pts + duration);
        }
    }
    return end > start ? end - start : 0;
}

TEST_F(ConvertJob, TenSecondsThroughTheEditorInOneAndTwoPassesAndOntoADisc)
{
    std::string why;
    const fs::path sources = zorvan::test::SharedFixtures(
        "convertjob-ten-seconds-1",
        [](const fs::path& dir) -> std::string {
            const auto r = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=d=10", "-f", "lavfi",
                                              "-i", "sine=d=10", "-c:v", "mpeg4", "-c:a", "libmp3lame", (dir / "src.avi").string()});
            return r.exitCode == 0 ? std::string() : "ffmpeg src.avi: " + r.err;
        },
        &why);
    ASSERT_FALSE(sources.empty()) << why;
    const bool dvdauthor = zorvan::test::HaveProgram("dvdauthor");
    struct Case {
        const char* file;
        std::vector<std::string> args;
        const char* video;
        const char* audio;
        bool twoPasses;
    };
    const Case cases[] = {
        {"ten.mkv", {"--format", "33"}, "mpeg4", "vorbis", false},
        {"ten.wmv", {"--format", "35", "--vbr", "1", "--abitrate", "64000", "--samplerate", "44100"}, "wmv2", "wmav2", true},
        {"ten.mpg", {"--format", "8", "--samplerate", "48000"}, "mpeg2video", "mp2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path out = m_dir / c.file;
        std::vector<std::string> argv = {Tool().string(), (sources / "src.avi").string(), out.string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = zorvan::test::Run(argv, 300);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // Two passes: the first ends with the next pass started, the second with the end.
        EXPECT_EQ(r.out.find("answer 5 (next pass)") != std::string::npos, c.twoPasses) << r.out;
        EXPECT_NE(r.out.find("answer 0 (finished)"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("progress: 100%"), std::string::npos) << r.out;
        const Json streams = Probe(out)["streams"];
        std::string video, audio;
        for (const auto& s : streams) {
            const std::string name = s.value("codec_name", "");
            if (name == c.video)
                video = name;
            if (name == c.audio)
                audio = name;
        }
        EXPECT_EQ(video, c.video) << streams.dump();
        EXPECT_EQ(audio, c.audio) << streams.dump();
        EXPECT_NEAR(StreamLength(out, "v:0"), 10.0, 0.1);
        EXPECT_NEAR(StreamLength(out, "a:0"), 10.0, 0.1);
    }
    if (dvdauthor) {
        const auto t = zorvan::test::Run({"env", "VIDEO_FORMAT=PAL", "dvdauthor", "-o", (m_dir / "ten.dvd").string(), "-t",
                                          (m_dir / "ten.mpg").string()});
        EXPECT_EQ(t.exitCode, 0) << t.err;
    }
}

// When something starts in a file, seconds: the flashes of its pictures (a black picture turning
// white) or the beeps of its sound (silence turning to a tone).
std::vector<double> Onsets(const fs::path& file, bool pictures)
{
    const auto r = zorvan::test::Run({"ffmpeg", "-hide_banner", "-nostats", "-i", file.string(), "-map",
                                      pictures ? "0:v" : "0:a", pictures ? "-vf" : "-af",
                                      pictures ? "blackdetect=d=0.01:pix_th=0.5" : "silencedetect=n=-30dB:d=0.1", "-f",
                                      "null", "-"});
    const std::string key = pictures ? "black_end:" : "silence_end: ";
    std::vector<double> times;
    for (size_t at = r.err.find(key); at != std::string::npos; at = r.err.find(key, at + 1))
        times.push_back(std::atof(r.err.c_str() + at + key.size()));
    return times;
}

// White flashes and beeps at every whole second, through jobs that keep or change the rate:
// - a source whose container counts whole milliseconds (Matroska) at NTSC's 29.97 pictures a
//   second keeps its number of pictures and stays with the sound (every picture was taken as
//   33 ms long, the pictures ran ahead of the sound and one was dropped every three seconds);
// - 25 pictures a second onto an NTSC DVD (the NEC plug-in's road, which converts the rate in
//   the graph): each picture within half a frame of its time (they came up to a frame early).
TEST_F(ConvertJob, PicturesAndSoundStayTogetherThroughTheJob)
{
    struct Case {
        const char* name;
        const char* rate;   // the source's
        const char* container;
        std::vector<std::string> args;
        int frames;         // in the 6 s written; 0: not counted
        double tolerance;   // seconds between a flash and its beep
    };
    const Case cases[] = {
        {"29.97 timed in milliseconds", "30000/1001", "mkv", {"--format", "33"}, 180, 0.034},
        {"25 onto an NTSC DVD", "25", "avi",
         {"--format", "7", "--acodec", "AC3", "--abitrate", "192000", "--samplerate", "48000"}, 0, 0.02},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stem = std::string("flashes-") + c.rate[0] + c.container;
        const fs::path source = m_dir / (stem + "." + c.container);
        const auto made = zorvan::test::Run(
            {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
             std::string("color=black:size=320x240:rate=") + c.rate +
                 ":d=6,drawbox=c=white:t=fill:enable='lt(mod(t,1),0.03)'",
             "-f", "lavfi", "-i", "aevalsrc='if(lt(mod(t,1),0.04),0.5*sin(2*PI*1000*t),0)':s=48000:d=6", "-c:v",
             "mpeg4", "-q:v", "3", "-c:a", "pcm_s16le", source.string()});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        const fs::path out = m_dir / (stem + "-out." + (c.args[1] == "33" ? "mkv" : "mpg"));
        std::vector<std::string> argv = {Tool().string(), source.string(), out.string(), "--quiet"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = zorvan::test::Run(argv, 300);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        if (c.frames > 0) {
            const Json probe = Probe(out, {"-count_frames", "-select_streams", "v"});
            ASSERT_EQ(probe["streams"].size(), 1u) << probe.dump();
            EXPECT_NEAR(std::atoi(probe["streams"][0].value("nb_read_frames", "0").c_str()), c.frames, 1);
        }
        const std::vector<double> flashes = Onsets(out, true);
        const std::vector<double> beeps = Onsets(out, false);
        ASSERT_GE(flashes.size(), 5u);
        ASSERT_GE(beeps.size(), 5u);
        for (size_t i = 0; i < 5; ++i)
            EXPECT_NEAR(flashes[i], beeps[i], c.tolerance) << "second " << i + 1;
    }
}

} // namespace
