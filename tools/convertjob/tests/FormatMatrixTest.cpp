// Every DirectShow-road format with its default codecs, from four small sources (sound and
// pictures, pictures only, sound only, 5.1 sound with pictures): each cell either writes files
// that ffprobe reads with the expected streams, that last as long as the source to within a
// frame and that ffmpeg decodes without a complaint, or fails with a sentence that says why
// and leaves no file behind.
#include "engine/dshow/tests/EngineSandbox.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;

constexpr double kSeconds = 1.0;

fs::path Tool() { return zorvan::test::BinaryDir() / "bin" / "convertjob"; }

// One second of each source at 160x120 (and a mono sound at 48 kHz), made once per build tree.
fs::path Sources(std::string* error)
{
    return zorvan::test::SharedFixtures(
        "convertjob-matrix-3",
        [](const fs::path& dir) -> std::string {
            const std::string video = "testsrc=size=160x120:rate=25:d=1";
            const std::vector<std::vector<std::string>> commands = {
                {"-f", "lavfi", "-i", video, "-f", "lavfi", "-i", "sine=d=1:sample_rate=48000", "-ac", "2", "-c:v",
                 "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", (dir / "av.mkv").string()},
                {"-f", "lavfi", "-i", video, "-c:v", "libx264", "-pix_fmt", "yuv420p", (dir / "video.mkv").string()},
                {"-f", "lavfi", "-i", "sine=d=1:sample_rate=44100", "-ac", "2", "-c:a", "libmp3lame",
                 (dir / "sound.mp3").string()},
                {"-f", "lavfi", "-i", video, "-f", "lavfi", "-i", "sine=d=1:sample_rate=48000", "-ac", "6", "-c:v",
                 "libx264", "-pix_fmt", "yuv420p", "-c:a", "ac3", (dir / "surround.mkv").string()},
                {"-f", "lavfi", "-i", "sine=d=1:sample_rate=48000", "-ac", "1", (dir / "mono.wav").string()},
                // A still black picture that flashes white for a fifth of a second from 0.4 s.
                {"-f", "lavfi", "-i", "color=black:s=160x120:r=25:d=1,geq=lum=if(between(T\\,0.4\\,0.59)\\,235\\,16):cb=128:cr=128",
                 "-c:v", "libx264", "-pix_fmt", "yuv420p", (dir / "still.mkv").string()},
            };
            for (const auto& args : commands) {
                std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
                argv.insert(argv.end(), args.begin(), args.end());
                const auto r = zorvan::test::Run(argv);
                if (r.exitCode != 0)
                    return "ffmpeg " + args.back() + ": " + r.err;
            }
            return {};
        },
        error);
}

// What ffprobe finds in a file: per stream its type and the time its packets cover.
struct Stream {
    std::string type;
    double seconds = 0;
    int frames = 0;   // decoded
    double rate = 0;  // pictures per second
};

std::vector<Stream> Streams(const fs::path& file)
{
    const auto r = zorvan::test::Run({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                      "stream=index,codec_type,avg_frame_rate,nb_read_frames:packet=stream_index,"
                                      "pts_time,duration_time",
                                      "-of", "csv=p=0", file.string()});
    std::vector<Stream> streams;
    std::map<int, std::pair<double, double>> span; // first start, last end
    std::set<int> untimed;
    std::vector<std::vector<std::string>> packets; // ffprobe prints them before the streams
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        // Streams print "index,type", packets "stream_index,pts,duration".
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string s; std::getline(fields, s, ',');)
            f.push_back(s);
        if (f.size() == 4 && !f[1].empty() && std::isalpha(static_cast<unsigned char>(f[1][0])) && f[1] != "N/A") {
            Stream st{f[1]};
            int num = 0, den = 0;
            st.frames = std::atoi(f[3].c_str());
            if (std::sscanf(f[2].c_str(), "%d/%d", &num, &den) == 2 && num > 0 && den > 0)
                st.rate = double(num) / den;
            streams.push_back(st);
        }
        else if (f.size() >= 2)
            packets.push_back(f);
    }
    for (const auto& f : packets) {
        const int index = std::atoi(f[0].c_str());
        // Elementary video has no times on most packets: its pictures are counted instead.
        if (f[1].empty() || !(std::isdigit(static_cast<unsigned char>(f[1][0])) || f[1][0] == '-')) {
            untimed.insert(index);
            continue;
        }
        const double pts = std::atof(f[1].c_str());
        const double duration = f.size() > 2 ? std::atof(f[2].c_str()) : 0;
        auto it = span.find(index);
        if (it == span.end())
            span[index] = {pts, pts + duration};
        else
            it->second = {std::min(it->second.first, pts), std::max(it->second.second, pts + duration)};
    }
    for (const auto& [index, s] : span)
        if (index >= 0 && size_t(index) < streams.size() && !untimed.count(index))
            streams[size_t(index)].seconds = s.second - s.first;
    return streams;
}

// The pictures of an Ogg file's Theora stream, empty packets (repeats of the picture before)
// included: Ogg times a picture by its place in this count.
int TheoraPictures(const fs::path& file)
{
    const std::string d = zorvan::test::ReadFile(file);
    uint32_t serial = 0;
    bool found = false;
    int packets = 0;
    for (size_t at = d.find("OggS"); at != std::string::npos && at + 27 <= d.size(); at = d.find("OggS", at + 4)) {
        const auto byte = [&](size_t i) { return uint32_t(uint8_t(d[at + i])); };
        const uint32_t pageSerial = byte(14) | byte(15) << 8 | byte(16) << 16 | byte(17) << 24;
        const size_t segments = byte(26);
        if (at + 27 + segments > d.size())
            break;
        if (!found && d.compare(at + 27 + segments, 7, "\x80theora") == 0) {
            serial = pageSerial;
            found = true;
        }
        if (!found || pageSerial != serial)
            continue;
        for (size_t i = 0; i < segments; ++i)
            packets += byte(27 + i) < 255 ? 1 : 0;
    }
    return found ? packets - 3 : -1; // less the three header packets
}

struct Cell {
    const char* source;
    const char* format;
    std::vector<std::string> files;  // extensions of the files written, each with its stream types
    std::vector<std::string> types;  // "va", "v", "a" per file; empty: the job fails
    const char* why = "";            // the sentence a failing job says
    std::vector<std::string> args = {};  // options beyond the format's defaults
};

class FormatMatrix : public ::testing::Test {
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

    void RunCells(const std::vector<Cell>& cells)
    {
        for (size_t i = 0; i < cells.size(); ++i) {
            const Cell& c = cells[i];
            const std::string name = std::string(c.format) + "-" + fs::path(c.source).stem().string() + "-" +
                                     std::to_string(i);
            std::string options;
            for (const auto& a : c.args)
                options += " " + a;
            SCOPED_TRACE(name + options);
            const fs::path out = m_dir / (name + ".out");
            std::vector<std::string> argv = {Tool().string(), (m_sources / c.source).string(), out.string(), "--format",
                                             c.format, "--quiet"};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            const auto r = zorvan::test::Run(argv, 300);
            if (c.types.empty()) {
                EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
                EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
                EXPECT_EQ(r.err.find("(0x"), std::string::npos) << "a failure in words: " << r.err;
                for (const auto& entry : fs::directory_iterator(m_dir.path()))
                    EXPECT_NE(entry.path().stem(), name) << "a failed job leaves no file: " << entry.path();
                continue;
            }
            ASSERT_EQ(r.exitCode, 0) << r.err;
            for (size_t i = 0; i < c.files.size(); ++i) {
                const fs::path file = fs::path(out).replace_extension(c.files[i]);
                ASSERT_TRUE(fs::exists(file)) << file << "\n" << r.out;
                const auto streams = Streams(file);
                std::string types;
                for (const Stream& s : streams)
                    if (s.type != "data") // a DVD's navigation packets
                        types += s.type == "video" ? "v" : s.type == "audio" ? "a" : "?";
                std::sort(types.begin(), types.end(), std::greater<>());
                EXPECT_EQ(types, c.types[i]) << file;
                for (const Stream& s : streams) {
                    if (s.type == "data")
                        continue;
                    // Within a picture (40 ms, with rounding); sound may carry its codec's
                    // priming and last-frame padding besides (an MP3 encoder's delay is 1105
                    // samples, and its last frame is whole).
                    if (s.seconds > 0) {
                        EXPECT_NEAR(s.seconds, kSeconds, s.type == "video" ? 0.045 : 0.08) << file << " " << s.type;
                    } else if (s.type == "video") {
                        ASSERT_GT(s.rate, 0) << file;
                        EXPECT_NEAR(s.frames / s.rate, kSeconds, 0.045) << file << ": " << s.frames << " pictures";
                    }
                }
                const auto decode = zorvan::test::Run({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"});
                EXPECT_EQ(decode.exitCode, 0) << file;
                EXPECT_EQ(decode.err, "") << file << " decodes cleanly";
            }
        }
    }

    enginetest::EngineSandbox m_sandbox;
    zorvan::test::TempDir m_dir;
    fs::path m_sources;
};

constexpr const char* kNoPictures = "needs a video stream";
constexpr const char* kNoStream = "has no stream that format";

TEST_F(FormatMatrix, GeneralFormatsWriteWhatTheyOffer)
{
    RunCells({
        {"av.mkv", "32", {".out"}, {"va"}},
        {"video.mkv", "32", {".out"}, {"v"}},
        {"sound.mp3", "32", {".out"}, {"a"}},
        {"surround.mkv", "32", {".out"}, {"va"}},
        {"av.mkv", "33", {".out"}, {"va"}},
        {"video.mkv", "33", {".out"}, {"v"}},
        {"sound.mp3", "33", {".out"}, {"a"}},
        {"surround.mkv", "33", {".out"}, {"va"}},
        {"av.mkv", "37", {".out"}, {"va"}},
        {"video.mkv", "37", {".out"}, {"v"}},
        {"sound.mp3", "37", {".out"}, {"a"}},
        {"surround.mkv", "37", {".out"}, {"va"}},
        {"av.mkv", "45", {".out"}, {"a"}},
        {"video.mkv", "45", {}, {}, kNoStream},
        {"sound.mp3", "45", {".out"}, {"a"}},
        {"surround.mkv", "45", {".out"}, {"a"}},
        {"av.mkv", "52", {".out"}, {"va"}},
        {"video.mkv", "52", {".out"}, {"v"}},
        {"sound.mp3", "52", {".out"}, {"a"}},
        {"surround.mkv", "52", {".out"}, {"va"}},
        {"av.mkv", "11", {".out"}, {"a"}},
        {"video.mkv", "11", {}, {}, kNoStream},
        {"sound.mp3", "11", {".out"}, {"a"}},
        {"surround.mkv", "11", {".out"}, {"a"}},
        {"av.mkv", "51", {".m2v", ".m2a"}, {"v", "a"}},
        {"video.mkv", "51", {".m2v"}, {"v"}},
        {"sound.mp3", "51", {".m2a"}, {"a"}},
        {"surround.mkv", "51", {".m2v", ".m2a"}, {"v", "a"}},
    });
}

// Codecs beyond the defaults that need the job fitted to them, and codecs a format does not
// offer, which it refuses in words.
TEST_F(FormatMatrix, OtherCodecsAreFittedOrRefusedInWords)
{
    RunCells({
        {"av.mkv", "32", {".out"}, {"va"}, "", {"--vcodec", "Motion JPEG"}},
        // DV takes its own picture sizes only: the picture is scaled to PAL's at 25 per second.
        {"av.mkv", "32", {".out"}, {"va"}, "", {"--vcodec", "DV Video Encoder"}},
        {"video.mkv", "32", {}, {}, "takes 720x576 at 25", {"--vcodec", "DV Video Encoder", "--size", "640x480"}},
        // Windows Media offers fewer bit rates for mono than for stereo: the job takes one of them.
        {"mono.wav", "26", {".out"}, {"a"}},
        {"mono.wav", "35", {".out"}, {"a"}},
        {"mono.wav", "26", {}, {}, "takes bit rates of 24, 32, 48 or 64 kbit/s at 48000 Hz", {"--abitrate", "128000"}},
        // Ogg carries Theora, Vorbis and FLAC only.
        {"av.mkv", "37", {}, {}, "does not offer the audio codec \"MPEG Layer-2\"; it offers \"Vorbis Encoder\"",
         {"--acodec", "MPEG Layer-2"}},
        // Flash Video offers uncompressed pictures and PCM, which its encoder compresses itself.
        {"av.mkv", "52", {}, {}, "does not offer the audio codec \"AC-3\"; it offers \"PCM\"", {"--acodec", "AC-3"}},
        {"av.mkv", "52", {}, {}, "does not offer the video codec \"HuffYUV\"", {"--vcodec", "HuffYUV"}},
    });
}

// Theora codes a picture that repeats the one before as an empty packet; Ogg counts pictures to
// time them, so a still picture keeps every one of its 25 a second and the flash its place.
TEST_F(FormatMatrix, OggKeepsTheTimeOfStillPictures)
{
    const fs::path out = m_dir / "still.ogm";
    const auto r = zorvan::test::Run(
        {Tool().string(), (m_sources / "still.mkv").string(), out.string(), "--format", "37", "--quiet"}, 300);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(TheoraPictures(out), 25);
    const auto luma = zorvan::test::Run({"ffmpeg", "-v", "error", "-i", out.string(), "-vf",
                                         "signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-", "-f", "null",
                                         "-"});
    // "frame:N pts:P pts_time:T" then "lavfi.signalstats.YAVG=Y": the first bright picture's time.
    std::istringstream lines(luma.out);
    std::string line;
    double time = -1, flash = -1;
    while (std::getline(lines, line) && flash < 0) {
        if (const auto at = line.find("pts_time:"); at != std::string::npos)
            time = std::atof(line.c_str() + at + 9);
        else if (const auto y = line.find("YAVG="); y != std::string::npos && std::atof(line.c_str() + y + 5) > 128)
            flash = time;
    }
    EXPECT_NEAR(flash, 0.4, 0.045) << luma.out << luma.err;
}

// The formats of the QuickTime and RealMedia engines, whose writers the generic muxer feeds: a
// 5.1 source is mixed down to the stereo that road carries.
TEST_F(FormatMatrix, TheOtherEnginesFormatsWriteWhatTheyOffer)
{
    std::vector<Cell> cells;
    for (const char* format : {"17", "18", "19", "21", "24", "41", "42", "43"}) {
        cells.push_back({"av.mkv", format, {".out"}, {"va"}});
        cells.push_back({"video.mkv", format, {".out"}, {"v"}});
        cells.push_back({"sound.mp3", format, {".out"}, {"a"}});
        cells.push_back({"surround.mkv", format, {".out"}, {"va"}});
    }
    cells.push_back({"av.mkv", "48", {".out"}, {"a"}});
    cells.push_back({"sound.mp3", "48", {".out"}, {"a"}});
    cells.push_back({"surround.mkv", "48", {".out"}, {"a"}});
    cells.push_back({"av.mkv", "30", {".out"}, {"va"}});
    cells.push_back({"video.mkv", "30", {".out"}, {"v"}});
    cells.push_back({"sound.mp3", "30", {}, {}, kNoPictures});
    cells.push_back({"surround.mkv", "30", {".out"}, {"va"}});
    cells.push_back({"surround.mkv", "17", {}, {}, "takes mono or stereo sound, not 6 channels", {"--channels", "6"}});
    RunCells(cells);
}

TEST_F(FormatMatrix, MpegFormatsWriteWhatTheyOffer)
{
    std::vector<Cell> cells;
    for (const char* format : {"1", "2"}) {
        cells.push_back({"av.mkv", format, {".out"}, {"va"}});
        cells.push_back({"video.mkv", format, {".out"}, {"v"}});
        cells.push_back({"sound.mp3", format, {".out"}, {"a"}});
        cells.push_back({"surround.mkv", format, {".out"}, {"va"}});
    }
    for (const char* format : {"3", "4", "5", "6", "7", "8"}) {
        cells.push_back({"av.mkv", format, {".out"}, {"va"}});
        cells.push_back({"sound.mp3", format, {}, {}, kNoPictures});
        cells.push_back({"surround.mkv", format, {".out"}, {"va"}});
    }
    // DVDs with AC-3 take the NEC plug-in's road.
    for (const char* format : {"7", "8"})
        cells.push_back({"surround.mkv", format, {".out"}, {"va"}, "", {"--acodec", "AC3"}});
    RunCells(cells);
}

} // namespace
