// The reader against files ffmpeg makes at test time, with ffprobe and ffmpeg as the judges:
// stream facts, every picture's md5 in order, the sound's samples, the text samples.
#include "engines/quicktime/QuickTimeEngine.h"
#include "engines/quicktime/QuickTimeReader.h"

#include "engine/model/EngineDefs.h"
#include "engine/model/SrcFile.h"
#include "engine/model/StreamInfo.h"
#include "platform/com/HResult.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern "C" {
#include <libavutil/md5.h>
}

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace bnx {
namespace {

namespace fs = std::filesystem;
// Goes both to the engine each test drives directly and to graphprobe as its --quicktime-library,
// so the in-process tests and the player test run against the same library.
const fs::path kStandIn = QTML_STANDIN_PATH;

// One ffmpeg run. The name is the output file and the key tests look it up by, and its extension
// also tells ffmpeg which container to write.
struct FixtureSpec {
    const char* name;
    std::vector<std::string> args;   // ffmpeg arguments between the inputs and the output
};

// Inputs: 0 pictures, 1 sound, 2 text (subtitles from t.srt).
const std::vector<FixtureSpec>& Specs()
{
    // The two -bf values matter: with 0 the pictures are stored in display order, with 3 the
    // decode order differs from it, which is what the ordering and seeking tests need. In wide.mov
    // the 16:9 display aspect on a 176x144 picture gives pixels of 16:11, so the display aspect
    // cannot be had from width and height alone.
    static const std::vector<FixtureSpec> specs = {
        {"h264_aac.mov", {"-map", "0", "-map", "1", "-c:v", "libx264", "-bf", "0", "-c:a", "aac"}},
        {"mpeg4_pcm.mov", {"-map", "0", "-map", "1", "-c:v", "mpeg4", "-c:a", "pcm_s16be"}},
        {"mjpeg_ima.mov", {"-map", "0", "-map", "1", "-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-c:a", "adpcm_ima_qt"}},
        {"bframes.mp4", {"-map", "0", "-map", "1", "-c:v", "libx264", "-bf", "3", "-c:a", "aac"}},
        {"aac.m4a", {"-map", "1", "-c:a", "aac"}},
        {"alac.m4a", {"-map", "1", "-c:a", "alac"}},
        {"h263_text.3gp", {"-map", "0", "-map", "1", "-map", "2", "-c:v", "h263", "-c:a", "aac", "-c:s", "mov_text"}},
        {"mpeg4_aac.3g2", {"-map", "0", "-map", "1", "-c:v", "mpeg4", "-c:a", "aac", "-ar", "16000"}},
        {"wide.mov", {"-map", "0", "-c:v", "libx264", "-aspect", "16:9"}},
    };
    return specs;
}

// Makes all the shared media in one directory. An empty return means success; otherwise it is the
// first file that failed with ffmpeg's own error text, and nothing after that file is attempted.
std::string MakeFixtures(const fs::path& dir)
{
    // Written before the loop because every run below opens it as input 2, even those that map no
    // text. The two captions leave a gap from 1.5 to 2.0 s, so there are times with text and times
    // without.
    zorvan::test::WriteFile(dir / "t.srt", "1\n00:00:00,500 --> 00:00:01,500\nHello there\n\n2\n"
                                           "00:00:02,000 --> 00:00:03,000\nSecond <i>line</i>\n");
    for (const FixtureSpec& f : Specs()) {
        // 15 pictures a second for 4 s makes 60 pictures, a number the seeking test relies on.
        std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                         "testsrc=size=176x144:rate=15:duration=4", "-f", "lavfi", "-i",
                                         "sine=frequency=440:sample_rate=44100:duration=4", "-i", (dir / "t.srt").string()};
        argv.insert(argv.end(), f.args.begin(), f.args.end());
        // ffmpeg applies options to the file named after them, so -t has to follow the inputs and
        // come before the output name to limit the output.
        argv.insert(argv.end(), {"-t", "4", (dir / f.name).string()});
        const auto r = zorvan::test::Run(argv, 120);
        if (r.exitCode != 0)
            return std::string(f.name) + ": " + r.err;
    }
    // Video that starts 1 s after the sound (an empty edit), and 10 s of video with 9 s of sound.
    const auto late = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=sample_rate=44100:duration=3",
                                         "-itsoffset", "1", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2",
                                         "-map", "1", "-map", "0", "-c:v", "libx264", "-c:a", "aac", "-fps_mode",
                                         "passthrough", (dir / "late.mov").string()},
                                        120);
    // In that command -itsoffset shifts only the input that follows it, the pictures. They are
    // input 1 but mapped first, so the video is still the first stream in the file.
    if (late.exitCode != 0)
        return "late.mov: " + late.err;
    // There is no -map here: ffmpeg's default choice takes one video and one sound stream, which
    // is all the two inputs have.
    const auto shortSound = zorvan::test::Run(
        {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=10", "-f", "lavfi", "-i",
         "sine=sample_rate=44100:duration=9", "-c:v", "libx264", "-c:a", "aac", (dir / "v10a9.mp4").string()},
        120);
    if (shortSound.exitCode != 0)
        return "v10a9.mp4: " + shortSound.err;
    return "";
}

// googletest builds a new object for each test, so each one starts with its own engine and its own
// scratch directory, while the generated media in m_dir is only read.
class QuickTimeReaderTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running. The media is checked first, so a
    // missing or failing ffmpeg is reported with its message and not as odd reader results.
    void SetUp() override
    {
        std::string error;
        m_dir = zorvan::test::SharedFixtures("quicktime-reader-2", MakeFixtures, &error);
        ASSERT_FALSE(m_dir.empty()) << error;
        ASSERT_EQ(m_engine.Init(), RC_OK);
    }
    fs::path F(const char* name) const { return m_dir / name; }

    // Renamed copies and damaged files are written here, so that they never land among the shared
    // media.
    zorvan::test::TempRoot m_root;
    QuickTimeEngine m_engine{kStandIn};
    fs::path m_dir;
};

// Edit lists are ignored, so the counts and times are those of the stored media. Output that is
// not JSON does not throw: the parse then yields a discarded value, for which is_object() is
// false.
nlohmann::json Probe(const fs::path& file)
{
    const auto r = zorvan::test::Run({"ffprobe", "-v", "error", "-ignore_editlist", "1", "-show_streams", "-show_format",
                                      "-of", "json", file.string()});
    return nlohmann::json::parse(r.out, nullptr, false);
}

std::string Md5(const uint8_t* data, size_t size)
{
    uint8_t digest[16];
    av_md5_sum(digest, data, size);
    // 32 digits and the terminator. Each snprintf writes two digits and a zero, and the next one
    // overwrites that zero, so only the last one stays at index 32.
    char hex[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return std::string(hex, 32);
}

// ffmpeg's md5 of every picture of the first video stream, in order, as 24-bit BGR.
std::vector<std::string> FfmpegMd5s(const fs::path& file)
{
    // framemd5 writes header lines that begin with '#' and then one line a picture, with the md5
    // as the last field; for 176x144 the size field before it is 76032. The sums are taken over
    // rows without padding, which is why ReaderMd5s packs its rows before hashing.
    const auto r = zorvan::test::Run({"ffmpeg", "-v", "error", "-ignore_editlist", "1", "-i", file.string(), "-map",
                                      "0:v:0", "-pix_fmt", "bgr24", "-f", "framemd5", "-"});
    std::vector<std::string> sums;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            sums.push_back(line.substr(line.rfind(' ') + 1));
    return sums;
}

// ffmpeg's sound of the first sound stream, from the start its edit list gives (the AAC
// encoder's priming before it is not sound of the movie).
std::vector<int16_t> FfmpegPcm(const fs::path& file)
{
    // Unlike the picture helper this one leaves the edit list in force. The s16le output has no
    // header, so every two bytes are one sample, and the copy below takes them as they are on a
    // little-endian machine.
    const auto r = zorvan::test::Run({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:a:0", "-f", "s16le", "-"});
    std::vector<int16_t> pcm(r.out.size() / 2);
    std::memcpy(pcm.data(), r.out.data(), pcm.size() * 2);
    return pcm;
}

// Returns the first stream of the type, or null. A stream made for a job comes after the file's
// own, so a lookup by type finds the file's plain video and the mixed stream has to be passed to
// ReaderMd5s explicitly.
CAVInputStream* FindStream(const CAVReader& reader, int32_t type)
{
    for (int32_t i = 0; i < reader.GetStreamCount(); ++i)
        if (reader.GetStream(i)->GetStreamType() == type)
            return reader.GetStream(i);
    return nullptr;
}

// Every picture of the reader's video stream, read as the generic source reads it: into a
// buffer of its own with rows padded to four bytes.
std::vector<std::string> ReaderMd5s(CAVReader& reader, std::vector<int64_t>* times = nullptr,
                                    std::vector<int64_t>* stops = nullptr, CAVInputStream* video = nullptr)
{
    if (!video)
        video = FindStream(reader, STREAM_TYPE_VIDEO);
    // No video gives an empty list, which the callers see as a mismatch with ffmpeg's list.
    if (!video)
        return {};
    const CBasicVideoInfo* info = video->m_pSrcStream->GetVideoInfo();
    const int w = info->m_iWidth, h = info->m_iHeight;
    // Rounds the row up to a multiple of four bytes. 176 pixels take 528 bytes and need no
    // padding; 177 would take 531 and get 532.
    const int stride = (w * 3 + 3) / 4 * 4;
    std::vector<uint8_t> buffer(static_cast<size_t>(stride) * h), packed(static_cast<size_t>(w) * 3 * h);
    std::vector<std::string> sums;
    // The guard bounds the loop should the reader never report an end. Any result other than RC_OK
    // stops it, an error as well as the end of the file, so a read that fails early shows up as
    // too few pictures.
    for (int guard = 0; guard < 100000; ++guard) {
        // Made anew for each read, because the reader writes its results into the same fields that
        // carry the request.
        MediaSample s;
        s.data[0] = buffer.data();
        s.linesize[0] = stride;
        s.iByteCount = static_cast<int32_t>(buffer.size());
        if (reader.ReadStreamSample(video, &s) != RC_OK)
            break;
        // Drops the row padding, so that the md5 covers the same bytes as ffmpeg's.
        for (int y = 0; y < h; ++y)
            std::memcpy(packed.data() + static_cast<size_t>(y) * w * 3, buffer.data() + static_cast<size_t>(y) * stride,
                        static_cast<size_t>(w) * 3);
        sums.push_back(Md5(packed.data(), packed.size()));
        if (times)
            times->push_back(s.llPts);
        if (stops)
            stops->push_back(s.llStop);
    }
    return sums;
}

std::vector<int16_t> ReaderPcm(CAVReader& reader)
{
    CAVInputStream* audio = FindStream(reader, STREAM_TYPE_AUDIO);
    std::vector<int16_t> pcm;
    if (!audio)
        return pcm;
    // An even size that is also a multiple of four, so it holds whole frames of 16-bit sound in
    // mono and in stereo. For mono at 44100 Hz it is half a second.
    std::vector<uint8_t> buffer(44100);
    for (int guard = 0; guard < 1000000; ++guard) {
        MediaSample s;
        s.data[0] = buffer.data();
        // iByteCount goes in as the room in the buffer and comes back as the bytes delivered. It
        // must be set before every read, or a short read would shrink the next one.
        s.iByteCount = static_cast<int32_t>(buffer.size());
        if (reader.ReadStreamSample(audio, &s) != RC_OK)
            break;
        const size_t at = pcm.size();
        pcm.resize(at + static_cast<size_t>(s.iByteCount) / 2);
        // Halving and doubling drops an odd last byte, so the copy never exceeds the samples the
        // resize just added.
        std::memcpy(pcm.data() + at, buffer.data(), static_cast<size_t>(s.iByteCount) / 2 * 2);
    }
    return pcm;
}

TEST_F(QuickTimeReaderTest, ProbeAgreesWithFfprobe)
{
    std::vector<const char*> names;
    for (const FixtureSpec& f : Specs())
        names.push_back(f.name);
    // These two are made outside the spec list and have to be added by hand.
    names.push_back("late.mov");
    names.push_back("v10a9.mp4");
    for (const char* name : names) {
        SCOPED_TRACE(name);
        CSrcFile file;
        ASSERT_EQ(m_engine.ProbeFile(F(name).string(), &file), 0);
        ASSERT_NE(file.m_pSrcFormat, nullptr);
        EXPECT_EQ(file.m_pSrcFormat->GetEngineID(), ENGINE_ID_QUICKTIME);
        const nlohmann::json probe = Probe(F(name));
        ASSERT_TRUE(probe.is_object());
        const double duration = std::stod(probe["format"]["duration"].get<std::string>());
        // One percent of 4 s is 40 ms, less than one picture at 15 a second, so a missing
        // picture's worth of time would show.
        EXPECT_NEAR(static_cast<double>(file.GetDurationUs()) / 1e6, duration, duration * 0.01);
        // Counts the streams ffprobe lists and is also the index into the reader's list, so the
        // two must agree in order as well as in kind. The count check after the loop then catches
        // streams that only the reader reports.
        size_t matched = 0;
        for (const auto& st : probe["streams"]) {
            const std::string type = st["codec_type"];
            // Whatever is neither video nor audio is expected to be text, the only other kind the
            // fixtures contain.
            const int32_t want = type == "video" ? STREAM_TYPE_VIDEO : type == "audio" ? STREAM_TYPE_AUDIO : STREAM_TYPE_3GPPTEXT;
            const CSrcStream* s = file.GetStream(static_cast<int32_t>(matched++));
            ASSERT_NE(s, nullptr) << type;
            ASSERT_EQ(s->GetStreamType(), want);
            const std::string tag = st["codec_tag_string"];
            if (want == STREAM_TYPE_VIDEO) {
                const CBasicVideoInfo* v = s->GetVideoInfo();
                EXPECT_EQ(FourCCToText(static_cast<uint32_t>(v->m_iCodecID)), tag);
                EXPECT_EQ(v->m_iWidth, st["width"].get<int>());
                EXPECT_EQ(v->m_iHeight, st["height"].get<int>());
                EXPECT_EQ(v->m_llFrameCount, std::stoll(st["nb_frames"].get<std::string>()));
                // ffprobe gives the rate as a fraction such as 15/1. The denominator starts at 1,
                // so text that does not parse gives a rate of 0 and no division by zero.
                int num = 0, den = 1;
                std::sscanf(st["avg_frame_rate"].get<std::string>().c_str(), "%d/%d", &num, &den);
                const double fps = static_cast<double>(num) / den;
                EXPECT_NEAR(static_cast<double>(v->m_iRate) / v->m_iScale, fps, fps * 0.01);
                EXPECT_EQ(v->m_PixelFormat, PixelFormat::BGR24);
                // The display aspect: the pixel aspect of the sample description counts.
                int sarNum = 1, sarDen = 1;
                if (st.contains("sample_aspect_ratio"))
                    std::sscanf(st["sample_aspect_ratio"].get<std::string>().c_str(), "%d:%d", &sarNum, &sarDen);
                // A ratio such as 0:1 means the pixel aspect is unknown; the pixels then count as
                // square.
                if (sarNum <= 0 || sarDen <= 0)
                    sarNum = sarDen = 1;
                // For wide.mov this is 176 * 16 / (144 * 11) = 2816 / 1584, about 1.778, where the
                // bare size would give 1.222.
                EXPECT_NEAR(v->m_dAspectRatio, static_cast<double>(v->m_iWidth) * sarNum / (v->m_iHeight * sarDen), 1e-6);
            } else if (want == STREAM_TYPE_AUDIO) {
                const CBasicAudioInfo* a = s->GetAudioInfo();
                EXPECT_EQ(FourCCToText(static_cast<uint32_t>(a->m_iCodecID)), tag);
                EXPECT_EQ(a->iSampleRate, std::stoi(st["sample_rate"].get<std::string>()));
                EXPECT_EQ(a->nChannels, st["channels"].get<int>());
                // 16 whatever the codec stores, because the figure describes the decoded sound
                // that ReaderPcm takes as int16_t.
                EXPECT_EQ(a->nBitsPerSample, 16);
            }
        }
        EXPECT_EQ(static_cast<size_t>(file.GetStreamCount()), matched);
    }
}

TEST_F(QuickTimeReaderTest, PicturesEqualFfmpegsInOrder)
{
    for (const char* name : {"h264_aac.mov", "mpeg4_pcm.mov", "mjpeg_ima.mov", "bframes.mp4", "h263_text.3gp",
                             "mpeg4_aac.3g2", "late.mov", "wide.mov"}) {
        SCOPED_TRACE(name);
        CSrcFile file;
        ASSERT_EQ(m_engine.ProbeFile(F(name).string(), &file), 0);
        CAVReader* reader = nullptr;
        // The reader comes back through the reference argument and has to be given back with
        // DestroyReader on the same engine.
        ASSERT_EQ(m_engine.CreateReader(&file, nullptr, reader, 0), RC_OK);
        std::vector<int64_t> times, stops;
        const auto ours = ReaderMd5s(*reader, &times, &stops);
        const auto theirs = FfmpegMd5s(F(name));
        ASSERT_FALSE(theirs.empty());
        // Comparing the whole lists checks number, order and content at once: a dropped, repeated
        // or swapped picture fails as surely as a wrong pixel.
        EXPECT_EQ(ours, theirs);
        // Display times rise, also where pictures are decoded out of order, and each picture
        // lasts until the next.
        for (size_t i = 1; i < times.size(); ++i)
            EXPECT_GT(times[i], times[i - 1]) << i;
        for (size_t i = 1; i < stops.size(); ++i)
            EXPECT_EQ(stops[i - 1], times[i]) << i;
        if (std::string(name) == "late.mov") {
            // One second of empty edit, then the pictures as stored (this one's first shows two
            // frames into its media).
            const auto start = zorvan::test::Run({"ffprobe", "-v", "error", "-ignore_editlist", "1", "-select_streams",
                                                  "v", "-show_entries", "stream=start_time", "-of", "csv=p=0", F(name).string()});
            // Times are in microseconds. ffprobe, told to ignore the edit list, gives the media's
            // own start; two frames at 25 a second are 0.08 s, so the first picture is expected at
            // 1000000 + 80000.
            EXPECT_EQ(times.front(), 1000000 + std::llround(std::stod(start.out) * 1e6));
        }
        m_engine.DestroyReader(reader);
    }
}

// A job's stream of the video with the text track over it: the pictures ffmpeg's subtitles
// filter draws, picture for picture, with the text there while it shows and gone after.
TEST_F(QuickTimeReaderTest, TextOverVideoEqualsFfmpegsSubtitlesFilter)
{
    const fs::path movie = F("h263_text.3gp");
    CSrcFile file;
    ASSERT_EQ(m_engine.ProbeFile(movie.string(), &file), 0);
    const CSrcStream* video = file.FindStream(STREAM_TYPE_VIDEO);
    const CSrcStream* text = file.FindStream(STREAM_TYPE_3GPPTEXT);
    ASSERT_TRUE(video && text);
    // The mixed stream starts as a copy of the video, so it has the video's size, rate and type.
    // The flag and the two track ids are then put on that copy, and MapStream hands it to the file
    // before the reader is created.
    CSrcStream* mixed = file.AddMappedStream();
    *mixed = *video;
    mixed->m_uFlags |= CSrcStream::FLAG_CREATED;
    mixed->AddId(static_cast<uint32_t>(video->m_iID));
    mixed->AddId(static_cast<uint32_t>(text->m_iID));
    file.MapStream(mixed);

    CAVReader* reader = nullptr;
    ASSERT_EQ(m_engine.CreateReader(&file, nullptr, reader, 0), RC_OK);
    ASSERT_EQ(reader->GetStreamCount(), file.GetStreamCount() + 1) << "the file's streams and the one with text";
    // The job's stream is appended after the file's own, so it is the last one.
    CAVInputStream* withText = reader->GetStream(reader->GetStreamCount() - 1);
    ASSERT_EQ(withText->GetStreamType(), STREAM_TYPE_VIDEO);
    EXPECT_EQ(withText->m_pSrcStream->m_iID, reader->GetStreamCount() - 1) << "its place in the list is its id";
    // Marked as the job's stream made from those tracks, which is how its pin is found.
    EXPECT_TRUE(withText->m_pSrcStream->m_uFlags & CSrcStream::FLAG_CREATED);
    EXPECT_EQ(withText->m_pSrcStream->m_Ids, mixed->m_Ids);
    std::vector<int64_t> times;
    // Passed explicitly, since the default would read the file's plain video and the text would
    // never be tested.
    const auto ours = ReaderMd5s(*reader, &times, nullptr, withText);
    // Sought back into the text: the picture that shows there, with its text.
    ASSERT_EQ(reader->Seek(1000000), RC_OK);
    std::vector<int64_t> again;
    const auto fromOne = ReaderMd5s(*reader, &again, nullptr, withText);
    m_engine.DestroyReader(reader);
    ASSERT_FALSE(again.empty());
    // Finds where the sought pictures begin in the full pass by their exact start time. If no
    // picture has that time, the index reaches the end and the assertion below stops the test
    // before the tail is taken.
    size_t at = 0;
    while (at < times.size() && times[at] != again.front())
        ++at;
    ASSERT_LT(at, times.size());
    EXPECT_LE(again.front(), 1000000);
    EXPECT_EQ(fromOne, std::vector<std::string>(ours.begin() + static_cast<ptrdiff_t>(at), ours.end()));

    std::string quoted = movie.string();
    // The path is put between single quotes inside the filter argument, where an apostrophe would
    // end the quoting. Such a path is refused here and not escaped.
    ASSERT_EQ(quoted.find('\''), std::string::npos);
    const auto r = zorvan::test::Run({"ffmpeg", "-v", "error", "-i", movie.string(), "-map", "0:v:0", "-vf",
                                      "subtitles=filename='" + quoted + "':si=0", "-pix_fmt", "bgr24", "-f", "framemd5", "-"});
    std::vector<std::string> theirs;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            theirs.push_back(line.substr(line.rfind(' ') + 1));
    ASSERT_FALSE(theirs.empty()) << r.err;
    EXPECT_EQ(ours, theirs);

    // The text is there at 1 s ("Hello there", 0.5 to 1.5 s) and not at 0.2 s nor at 1.8 s.
    const auto plain = FfmpegMd5s(movie);
    // The plain and the mixed pictures are compared index by index below, which needs lists of the
    // same length.
    ASSERT_EQ(plain.size(), ours.size());
    for (const auto& [at, drawn] : {std::pair{200000, false}, std::pair{1000000, true}, std::pair{1800000, false}}) {
        SCOPED_TRACE(at);
        // Walks to the last picture that starts no later than the wanted time, which is the one on
        // screen then. Looking one ahead with i + 1 stops it at the last picture.
        size_t i = 0;
        while (i + 1 < times.size() && times[i + 1] <= at)
            ++i;
        // The plain picture at the same index differs only if something was drawn on it, so
        // unequal sums mean that the text is there.
        EXPECT_EQ(ours[i] != plain[i], drawn);
    }
}

// A job's stream that lists no video track gets no stream; the file's own streams still read.
TEST_F(QuickTimeReaderTest, TextOverVideoNeedsAVideoTrack)
{
    CSrcFile file;
    ASSERT_EQ(m_engine.ProbeFile(F("h263_text.3gp").string(), &file), 0);
    const CSrcStream* text = file.FindStream(STREAM_TYPE_3GPPTEXT);
    ASSERT_NE(text, nullptr);
    CSrcStream* mixed = file.AddMappedStream();
    *mixed = *text;
    mixed->m_uFlags |= CSrcStream::FLAG_CREATED;
    mixed->AddId(static_cast<uint32_t>(text->m_iID));
    mixed->AddId(99);   // no such track
    file.MapStream(mixed);
    CAVReader* reader = nullptr;
    // The unusable entry must not make the whole reader fail: creation still succeeds, and the
    // stream count stays that of the file, without the extra one the previous test gets.
    ASSERT_EQ(m_engine.CreateReader(&file, nullptr, reader, 0), RC_OK);
    EXPECT_EQ(reader->GetStreamCount(), file.GetStreamCount());
    EXPECT_EQ(ReaderMd5s(*reader), FfmpegMd5s(F("h263_text.3gp")));
    m_engine.DestroyReader(reader);
}

TEST_F(QuickTimeReaderTest, SoundEqualsFfmpegsWithinOne)
{
    for (const char* name : {"h264_aac.mov", "mpeg4_pcm.mov", "mjpeg_ima.mov", "aac.m4a", "alac.m4a", "mpeg4_aac.3g2"}) {
        SCOPED_TRACE(name);
        CSrcFile file;
        ASSERT_EQ(m_engine.ProbeFile(F(name).string(), &file), 0);
        CAVReader* reader = nullptr;
        ASSERT_EQ(m_engine.CreateReader(&file, nullptr, reader, 0), RC_OK);
        const auto ours = ReaderPcm(*reader);
        const auto theirs = FfmpegPcm(F(name));
        ASSERT_FALSE(theirs.empty());
        // Fatal, because the loop below reads both lists with one index.
        ASSERT_EQ(ours.size(), theirs.size());
        size_t off = 0;
        // Allows a difference of one 16-bit step for decoders that round differently. Misses are
        // counted and reported once; checking each sample on its own could print some 176400
        // failures for 4 s at 44100 Hz.
        for (size_t i = 0; i < ours.size(); ++i)
            if (std::abs(ours[i] - theirs[i]) > 1)
                ++off;
        EXPECT_EQ(off, 0u);
        m_engine.DestroyReader(reader);
    }
}

// AAC in MP4 as ffmpeg makes it: the edit list starts the sound after the encoder's priming
// (1024 samples). The reader hands out the sound from there: a click at a known time comes out
// at that time (measured from the samples' own times), and the sound is as long as ffprobe
// says the stream is, within one AAC frame (the last frame's padding stays).
TEST_F(QuickTimeReaderTest, AacSoundStartsWhereTheEditListSaysAndAClickIsOnTime)
{
    struct Case {
        int rate;
        int64_t clickSample;   // the click's first sample in the source
    };
    // The clicks fall at 44100 / 44100 = 1.0 s and 40000 / 32000 = 1.25 s. Two rates make sure the
    // time is worked out from the stream's own rate.
    const Case cases[] = {{44100, 44100}, {32000, 40000}};
    std::string error;
    const fs::path dir = zorvan::test::SharedFixtures("quicktime-reader-click-1", [&](const fs::path& out) {
        for (const Case& c : cases) {
            const std::string n = std::to_string(c.clickSample);
            // between() includes both ends, so the click is four samples long. The backslashes
            // keep the filter parser from taking the commas inside the expression as separators
            // between filters.
            const auto r = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                              "aevalsrc=exprs='if(between(n\\," + n + "\\," + n + "+3)\\,0.9\\,0)':s=" +
                                                  std::to_string(c.rate) + ":d=3",
                                              "-c:a", "aac", (out / ("click" + std::to_string(c.rate) + ".mp4")).string()},
                                             120);
            if (r.exitCode != 0)
                return r.err;
        }
        return std::string();
    }, &error);
    ASSERT_FALSE(dir.empty()) << error;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        const fs::path movie = dir / ("click" + std::to_string(c.rate) + ".mp4");
        CSrcFile file;
        ASSERT_EQ(m_engine.ProbeFile(movie.string(), &file), 0);
        CAVReader* reader = nullptr;
        ASSERT_EQ(m_engine.CreateReader(&file, nullptr, reader, 0), RC_OK);
        CAVInputStream* audio = FindStream(*reader, STREAM_TYPE_AUDIO);
        ASSERT_NE(audio, nullptr);
        // With one channel the index of a sample in the buffer is also its place in time; the peak
        // search and the frame count below depend on that.
        ASSERT_EQ(audio->m_pSrcStream->GetAudioInfo()->nChannels, 1);
        std::vector<uint8_t> buffer(8192);
        int64_t frames = 0, firstPts = -1;
        int peak = 0;
        double peakAt = -1;   // seconds, by the sample's time
        for (int guard = 0; guard < 100000; ++guard) {
            MediaSample s;
            s.data[0] = buffer.data();
            s.iByteCount = static_cast<int32_t>(buffer.size());
            if (reader->ReadStreamSample(audio, &s) != RC_OK)
                break;
            // -1 marks that nothing has been read yet, so a first time of 0 is recorded properly.
            if (firstPts < 0)
                firstPts = s.llPts;
            const auto* pcm = reinterpret_cast<const int16_t*>(buffer.data());
            // Only a strictly larger value moves the peak, so the first of several equal ones
            // counts. Its time is the block's own time plus i / rate, which tests the times handed
            // out together with the samples.
            for (int i = 0; i < s.iByteCount / 2; ++i)
                if (std::abs(pcm[i]) > peak) {
                    peak = std::abs(pcm[i]);
                    peakAt = static_cast<double>(s.llPts) / 1e6 + static_cast<double>(i) / c.rate;
                }
            frames += s.iByteCount / 2;
        }
        m_engine.DestroyReader(reader);
        EXPECT_EQ(firstPts, 0);
        // The source click is at 0.9 of full scale, about 29490. The lower limit leaves room for
        // what AAC does to so short a sound, yet rules out taking noise for the click.
        EXPECT_GT(peak, 16000);
        // Priming left in would move the click by 1024 samples, about 23 ms at 44100 Hz and 32 ms
        // at 32000 Hz, far outside this half millisecond.
        EXPECT_NEAR(peakAt, static_cast<double>(c.clickSample) / c.rate, 0.0005);
        const auto probe = zorvan::test::Run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                              "stream=duration", "-of", "csv=p=0", movie.string()});
        const double duration = std::atof(probe.out.c_str());
        // atof gives 0 for text it cannot read, so this also catches an ffprobe that printed
        // nothing usable.
        ASSERT_GT(duration, 2.9) << probe.out << probe.err;
        const double length = static_cast<double>(frames) / c.rate;
        // Three seconds at 44100 Hz are 132300 samples. Filled up to whole frames of 1024 they
        // become 130 frames or 133120 samples, 820 too many, which is within the one frame
        // allowed.
        EXPECT_GE(length, duration);
        EXPECT_LT(length - duration, 1024.0 / c.rate);
        EXPECT_EQ(static_cast<size_t>(frames), FfmpegPcm(movie).size());
    }
}

TEST_F(QuickTimeReaderTest, TextSamplesAreTheStoredPackets)
{
    CSrcFile file;
    ASSERT_EQ(m_engine.ProbeFile(F("h263_text.3gp").string(), &file), 0);
    const CSrcStream* textSource = file.FindStream(STREAM_TYPE_3GPPTEXT);
    ASSERT_NE(textSource, nullptr);
    // The cast gives null when the stream's info is not of the text kind, and the next line turns
    // that into a plain failure.
    const auto* info = dynamic_cast<const CBasicTextInfo*>(textSource->GetStreamInfo());
    ASSERT_NE(info, nullptr);
    EXPECT_GT(info->GetDataSize(), 0u);
    // The expected values are the upper 16 bits of the fixed-point matrix entries: 1.0 in 16.16 is
    // 0x10000, which leaves 1, and 1.0 in 2.30 is 0x40000000, which leaves 0x4000.
    EXPECT_EQ(info->m_aiMatrix[0], 1);
    EXPECT_EQ(info->m_aiMatrix[4], 1);
    EXPECT_EQ(info->m_aiMatrix[8], 0x4000);   // 1.0 in the last column's 2.30

    CAVReader* reader = nullptr;
    ASSERT_EQ(m_engine.CreateReader(&file, nullptr, reader, 0), RC_OK);
    CAVInputStream* text = FindStream(*reader, STREAM_TYPE_3GPPTEXT);
    ASSERT_NE(text, nullptr);
    std::string ours;
    std::vector<std::pair<int64_t, int64_t>> times;
    // Sized by what the stream info announces, so that figure has to cover the largest text
    // sample.
    std::vector<uint8_t> buffer(static_cast<size_t>(info->m_iSampleSize));
    for (int guard = 0; guard < 1000; ++guard) {
        MediaSample s;
        s.data[0] = buffer.data();
        s.iByteCount = static_cast<int32_t>(buffer.size());
        if (reader->ReadStreamSample(text, &s) != RC_OK)
            break;
        // The samples are joined without separators because ffmpeg's data output, compared below,
        // also writes the copied packets one straight after another.
        ours.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(s.iByteCount));
        times.emplace_back(s.llPts, s.llDuration);
    }
    const auto r = zorvan::test::Run({"ffmpeg", "-v", "error", "-ignore_editlist", "1", "-i", F("h263_text.3gp").string(),
                                      "-map", "0:s", "-c", "copy", "-f", "data", "-"});
    EXPECT_EQ(ours, r.out);
    const auto packets = zorvan::test::Run({"ffprobe", "-v", "error", "-ignore_editlist", "1", "-select_streams", "s",
                                            "-show_entries", "packet=pts_time,duration_time", "-of", "csv=p=0",
                                            F("h263_text.3gp").string()});
    std::istringstream in(packets.out);
    size_t i = 0;
    // The index counts ffprobe's packets. Checking it against the list inside the loop catches
    // samples the reader left out, and the comparison after the loop catches extra ones.
    for (std::string line; std::getline(in, line); ++i) {
        double pts = 0, duration = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf", &pts, &duration), 2) << line;
        ASSERT_LT(i, times.size());
        EXPECT_NEAR(static_cast<double>(times[i].first) / 1e6, pts, 0.002);
        // The sample that closes the track at the media's end has no length in the file's
        // table; ffprobe lends it the length of the one before it, which would run the text
        // past the movie.
        EXPECT_NEAR(static_cast<double>(times[i].second) / 1e6, i + 1 == times.size() ? 0.0 : duration, 0.002);
    }
    EXPECT_EQ(i, times.size());
    m_engine.DestroyReader(reader);
}

// The generic source's way of reading: always the stream that lags most, every stream ended by
// the first end of file. A stream that ends early must not cut the others.
TEST_F(QuickTimeReaderTest, AStreamThatEndsEarlyDoesNotCutTheOthers)
{
    for (const char* name : {"v10a9.mp4", "late.mov"}) {
        SCOPED_TRACE(name);
        CSrcFile file;
        ASSERT_EQ(m_engine.ProbeFile(F(name).string(), &file), 0);
        CAVReader* reader = nullptr;
        ASSERT_EQ(m_engine.CreateReader(&file, nullptr, reader, 0), RC_OK);
        const int64_t duration = reader->GetDuration();
        std::vector<uint8_t> picture(1 << 20), sound(1 << 16);
        std::map<int32_t, int64_t> counts;
        for (int guard = 0; guard < 100000; ++guard) {
            CAVInputStream* serve = nullptr;
            // Picks the stream whose next sample is earliest. Streams already at the duration are
            // passed over, and since the search runs backwards with a strict comparison, equal
            // times go to the later stream.
            for (int32_t i = reader->GetStreamCount() - 1; i >= 0; --i) {
                CAVInputStream* s = reader->GetStream(i);
                if (s->m_llNextSampleTime < duration && (!serve || s->m_llNextSampleTime < serve->m_llNextSampleTime))
                    serve = s;
            }
            // The loop ends when every stream has reached the duration, not at an end of file.
            if (!serve)
                break;
            MediaSample s;
            const bool video = serve->GetStreamType() == STREAM_TYPE_VIDEO;
            s.data[0] = video ? picture.data() : sound.data();
            s.linesize[0] = 160 * 3;
            s.iByteCount = static_cast<int32_t>(video ? picture.size() : sound.size());
            // In v10a9.mp4 the sound stops at 9 s of 10. Were its next sample time to stay there,
            // it would lag most for ever, be asked again and fail here, with the last second of
            // pictures unread. A finished stream therefore has to report a next time at or past
            // the duration.
            ASSERT_EQ(reader->ReadStreamSample(serve, &s), RC_OK) << "stream " << serve->GetStreamType();
            ++counts[serve->GetStreamType()];
        }
        const nlohmann::json probe = Probe(F(name));
        for (const auto& st : probe["streams"])
            if (st["codec_type"] == "video") {
                // That is 25 a second for 10 s, 250 pictures, in v10a9.mp4, and 50 in late.mov.
                EXPECT_EQ(counts[STREAM_TYPE_VIDEO], std::stoll(st["nb_frames"].get<std::string>()));
            }
        m_engine.DestroyReader(reader);
    }
}

TEST_F(QuickTimeReaderTest, SeekingGivesThePicturesFromThere)
{
    CSrcFile file;
    ASSERT_EQ(m_engine.ProbeFile(F("bframes.mp4").string(), &file), 0);
    CAVReader* reader = nullptr;
    ASSERT_EQ(m_engine.CreateReader(&file, nullptr, reader, 0), RC_OK);
    std::vector<int64_t> times;
    const auto all = ReaderMd5s(*reader, &times);
    ASSERT_EQ(all.size(), 60u);
    // 2 s in: the picture showing then and every one after it.
    size_t showing = 0;
    // Stops at the last picture that starts at or before 2 s, found from the times of the full
    // pass.
    while (showing + 1 < times.size() && times[showing + 1] <= 2000000)
        ++showing;
    ASSERT_EQ(reader->Seek(2000000), RC_OK);
    std::vector<int64_t> after;
    const auto rest = ReaderMd5s(*reader, &after);
    ASSERT_FALSE(rest.empty());
    // Decoding the picture at 2 s can need earlier ones, but none of those may be handed out: the
    // result must be exactly the tail of the full pass.
    EXPECT_EQ(rest, std::vector<std::string>(all.begin() + static_cast<ptrdiff_t>(showing), all.end()));
    // The first time is the picture's own start, not the position asked for.
    EXPECT_EQ(after.front(), times[showing]);
    // Back to the start: everything again.
    ASSERT_EQ(reader->Seek(0), RC_OK);
    EXPECT_EQ(ReaderMd5s(*reader), all);
    // The pictures have just been read to the end. This seek has to take the sound back to the
    // start too, so that the full number of samples follows.
    ASSERT_EQ(reader->Seek(0), RC_OK);
    const auto pcm = ReaderPcm(*reader);
    EXPECT_EQ(pcm.size(), FfmpegPcm(F("bframes.mp4")).size());
    m_engine.DestroyReader(reader);
}

TEST_F(QuickTimeReaderTest, FileTypesComeFromTheBrandAndTheExtension)
{
    struct Case {
        const char* name;
        int32_t format;
    };
    for (const Case& c : {Case{"h264_aac.mov", 24}, Case{"bframes.mp4", 17}, Case{"aac.m4a", 48},
                          Case{"h263_text.3gp", 18}, Case{"mpeg4_aac.3g2", 19}}) {
        SCOPED_TRACE(c.name);
        CSrcFile file;
        ASSERT_EQ(m_engine.ProbeFile(F(c.name).string(), &file), 0);
        EXPECT_EQ(file.m_pSrcFormat->GetFormatID(), c.format);
    }
    // ".3GP" is not ".3gp": the brand decides. A 3GPP file renamed .mp4 is still 3GPP by brand.
    fs::copy_file(F("mpeg4_aac.3g2"), m_root / "UPPER.3GP");
    CSrcFile upper;
    ASSERT_EQ(m_engine.ProbeFile((m_root / "UPPER.3GP").string(), &upper), 0);
    // The same format as mpeg4_aac.3g2 has under its own name. If the extension were compared
    // without regard to case, the answer would be 18.
    EXPECT_EQ(upper.m_pSrcFormat->GetFormatID(), 19);
    // The extension ".3gp" makes any movie a 3GPP one.
    fs::copy_file(F("h264_aac.mov"), m_root / "movie.3gp");
    CSrcFile renamed;
    ASSERT_EQ(m_engine.ProbeFile((m_root / "movie.3gp").string(), &renamed), 0);
    // The same bytes named .mov gave 24 above, so here the extension outweighs the brand.
    EXPECT_EQ(renamed.m_pSrcFormat->GetFormatID(), 18);
}

std::string ReadAll(const fs::path& p) { return zorvan::test::ReadFile(p); }

// Damaged files: refused at open (-6 through ProbeFile's E_UNEXPECTED) or ended at a read (-11);
// never a crash or a hang.
TEST_F(QuickTimeReaderTest, DamagedFilesAreRefusedOrEndEarly)
{
    const std::string good = ReadAll(F("h264_aac.mov"));
    // Finds the four letters of the atom's type; the atom's four-byte size stands just before
    // them.
    const size_t moov = good.find("moov");
    const size_t mdat = good.find("mdat");
    ASSERT_NE(moov, std::string::npos);
    ASSERT_NE(mdat, std::string::npos);
    struct Case {
        const char* name;
        std::string bytes;
        // False means the file must be refused. True means only that it may open: refusal is
        // accepted as well, and if it opens, every stream has to end cleanly.
        bool opens;
    };
    std::string unknownCodec = good;
    for (size_t at = unknownCodec.find("avc1"); at != std::string::npos; at = unknownCodec.find("avc1", at + 4))
        unknownCodec.replace(at, 4, "zzzz");
    std::string noMoov = good;
    // The new type has the same length and the size is left alone, so all other atoms and offsets
    // stay where they were and only the movie header is missing.
    noMoov.replace(moov, 4, "free");
    std::string cutMdat = good;   // the sample data cut short: offsets point past the end
    // With mdat at 40 and moov at 1040 this removes 492 bytes from 544, up to 1036, where moov's
    // size field starts. The movie header survives whole, while mdat still claims its old length.
    if (mdat < moov)
        cutMdat.erase(mdat + 4 + (moov - mdat) / 2, (moov - mdat) / 2 - 8);
    else
        cutMdat.resize(mdat + (good.size() - mdat) / 2);
    std::string hugeCount = good;   // a sample count far beyond the table's bytes
    // After the type come four bytes of version and flags and four of a common sample size, so the
    // count is 12 bytes on. It becomes 2147483647, big-endian, in the first such table found.
    if (const size_t stsz = hugeCount.find("stsz"); stsz != std::string::npos)
        hugeCount.replace(stsz + 12, 4, std::string("\x7f\xff\xff\xff", 4));
    const Case cases[] = {
        {"empty.mov", "", false},
        {"text.mov", "just some words, no atoms at all\n", false},
        {"nomoov.mov", noMoov, false},
        {"truncated.mov", good.substr(0, good.size() / 2), true},
        {"cut.mov", cutMdat, true},
        {"huge.mov", hugeCount, true},
        {"unknown.mov", unknownCodec, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = m_root / c.name;
        zorvan::test::WriteFile(path, c.bytes);
        CSrcFile file;
        const int32_t rc = m_engine.ProbeFile(path.string(), &file);
        if (!c.opens) {
            EXPECT_EQ(rc, platform::com::E_UNEXPECTED);
            continue;
        }
        if (rc != 0)
            continue;   // refused at open is as good as ended at a read
        CAVReader* reader = nullptr;
        if (m_engine.CreateReader(&file, nullptr, reader, 0) != RC_OK)
            continue;
        std::vector<uint8_t> buffer(4 << 20);
        for (int32_t i = 0; i < reader->GetStreamCount(); ++i) {
            int32_t rc2 = RC_OK;
            // The limit turns an endless stream into a failure: the result would still be RC_OK
            // after the last round and miss the expected end of file.
            for (int n = 0; n < 100000 && rc2 == RC_OK; ++n) {
                MediaSample s;
                s.data[0] = buffer.data();
                s.linesize[0] = 176 * 3;
                s.iByteCount = static_cast<int32_t>(buffer.size());
                rc2 = reader->ReadStreamSample(reader->GetStream(i), &s);
            }
            // Only the end-of-file code will do; damage that surfaces as some other error fails
            // the test.
            EXPECT_EQ(rc2, RC_END_OF_FILE);
        }
        m_engine.DestroyReader(reader);
    }
}

} // namespace
} // namespace bnx

namespace bnx {
namespace {

// The player's way in: the factory probes the file, the QuickTime engine's reader goes into the
// graph as "BNX Source Filter" and every stream is rendered and played to the end.
TEST_F(QuickTimeReaderTest, GraphprobePlaysEveryFixtureThroughTheFactory)
{
    const fs::path probe = zorvan::test::BinaryDir() / "bin" / "graphprobe";
    // The program is a separate build target, so without it the test is skipped and not failed.
    if (!fs::exists(probe))
        GTEST_SKIP() << "graphprobe is not built";
    std::vector<const char*> names;
    for (const FixtureSpec& f : Specs())
        names.push_back(f.name);
    names.push_back("late.mov");
    names.push_back("v10a9.mp4");
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // graphprobe gets 120 s of its own and the process 180, so a playback that stalls is ended
        // by the tool first and its output is there to print.
        const auto run = zorvan::test::Run(
            {probe.string(), "--engines", "--quicktime-library", kStandIn.string(), "--timeout", "120", F(name).string()}, 180);
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        // The space after the number keeps an engine whose number merely begins with 3 from
        // matching.
        EXPECT_NE(run.out.find("probe: engine 3 "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("filter \"BNX Source Filter\""), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("end: EC_COMPLETE"), std::string::npos) << run.out;
        const nlohmann::json streams = Probe(F(name))["streams"];
        for (const auto& st : streams)
            if (st["codec_type"] == "video") {
                // The line break belongs to the text searched for: without it, 60 would also be
                // found in a line that says 600.
                const std::string frames = "video frames: " + st["nb_frames"].get<std::string>() + "\n";
                EXPECT_NE(run.out.find(frames), std::string::npos) << frames << run.out;
            }
    }
}

} // namespace
} // namespace bnx
