// The toolbox library's writing side: the samples of an ffmpeg-made movie, read through the
// layer, are written back into a new movie through it; ffprobe judges the result. Failures leave
// no file behind.
#include "engines/quicktime/tests/MovieToolboxTest.h"
#include "platform/quicktime/QTML.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace qtml;

using MovieWritingTest = MovieToolboxTest;

// Runs ffprobe on the file and parses its JSON with exceptions off: output that is no JSON gives a
// discarded value instead of a throw. `contains("streams")` is false on such a value, so callers
// assert it before they index the result.
nlohmann::json Probe(const fs::path& file)
{
    const auto r = zorvan::test::Run({"ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", file.string()});
    return nlohmann::json::parse(r.out, nullptr, false);
}

// Copies every sample of `source` into a new movie of `fileType` at `target`.
void CopyMovie(const fs::path& source, const fs::path& target, OSType fileType)
{
    // The assertions return from this function alone, which is why it is void: after a failure
    // here the calling test goes on, and its own check of the probe has to stop it.
    FSSpec in;
    ASSERT_EQ(FSMakeFSSpec(source.string(), &in), noErr);
    int16_t ref = 0;
    ASSERT_EQ(OpenMovieFile(in, &ref, 1), noErr);
    Movie src = nullptr;
    ASSERT_EQ(NewMovieFromFile(&src, ref, nullptr, 0), noErr);
    // The file reference is needed only to build the movie. The samples are read through `src`
    // further down, with this reference already closed, so `src` itself must live until the copy
    // loop has ended.
    CloseMovieFile(ref);

    FSSpec out;
    FSMakeFSSpec(target.string(), &out);
    Movie dst = nullptr;
    ASSERT_EQ(CreateMovieFile(out, fileType, 0, &dst), noErr);
    // One track's way from source to target. The description is kept here, beside the two medias,
    // because its address goes with each sample added to `to`.
    struct Pair {
        Media from;
        Media to;
        SampleDescription description;
    };
    std::vector<Pair> pairs;
    // Tracks are counted from 1, as samples are: the loop runs up to and including the count, and
    // `next` starts at 1 for each track.
    for (int32_t i = 1; i <= GetMovieTrackCount(src); ++i) {
        Media m = GetTrackMedia(GetMovieIndTrack(src, i));
        OSType type = 0;
        ASSERT_EQ(GetMediaHandlerDescription(m, &type), noErr);
        Pair p{m, nullptr, {}};
        Track t = nullptr;
        if (type == VideoMediaType) {
            ASSERT_EQ(GetImageDescription(m, 1, &p.description.image), noErr);
            // Track sizes are 16.16 fixed point while the description holds whole pixels, hence
            // the shift: 176 becomes 176 * 65536 = 11534336.
            t = NewMovieTrack(dst, p.description.image.width << 16, p.description.image.height << 16, 0);
        } else {
            ASSERT_EQ(GetSoundDescription(m, 1, &p.description.sound), noErr);
            // A sound track has no picture, so its width and height are 0. The last argument is
            // the volume in 8.8 fixed point, where 0x100 is 1.0; the video track above gets 0.
            t = NewMovieTrack(dst, 0, 0, 0x100);
        }
        ASSERT_NE(t, nullptr);
        // The new media takes the time scale of its source, so durations and display offsets can
        // be copied below as they are, without conversion or rounding.
        p.to = NewTrackMedia(t, type, GetMediaTimeScale(m));
        ASSERT_NE(p.to, nullptr);
        pairs.push_back(p);
    }
    // Samples go in by decode time across the tracks, as a writer hands them over.
    std::vector<int64_t> next(pairs.size(), 1);
    // Each turn of this merge finds the track whose next sample is earliest and copies that one
    // sample. With pictures at 0 and 0.04 s and sound packets at 0, 0.023 and 0.046 s, the order
    // is picture, sound, sound, picture, sound. It ends when no track has a sample left to offer.
    for (;;) {
        int best = -1;
        double bestTime = 0;
        MediaSampleInfo bestInfo;
        for (size_t k = 0; k < pairs.size(); ++k) {
            MediaSampleInfo info;
            // The count is checked first, so no sample past the end is asked for. A sample whose
            // information cannot be read takes its track out of the choice as well; the copy then
            // ends short without an error here, and the callers' frame count has to show it.
            if (next[k] > GetMediaSampleCount(pairs[k].from) || GetMediaSample2(pairs[k].from, next[k], &info) != noErr)
                continue;
            // Tracks have time scales of their own, so raw times cannot be compared. In seconds
            // they can: 512 at a scale of 12800 and 1764 at 44100 are both 0.04.
            const double t = static_cast<double>(info.decodeTime) / GetMediaTimeScale(pairs[k].from);
            // The comparison is strict, so of two samples with the same time the one of the lower
            // track goes first.
            if (best < 0 || t < bestTime) {
                best = static_cast<int>(k);
                bestTime = t;
                bestInfo = info;
            }
        }
        if (best < 0)
            break;
        Pair& p = pairs[static_cast<size_t>(best)];
        std::vector<uint8_t> data;
        TimeValue64 time = 0, duration = 0;
        int32_t index = 0, count = 0;
        uint32_t flags = 0;
        // The sample's bytes are fetched by its decode time, one sample at most. The time,
        // duration and flags returned here are not used: what is written comes from `bestInfo`,
        // which also knows the display time.
        ASSERT_EQ(GetMediaSample(p.from, &data, bestInfo.size, bestInfo.decodeTime, &time, &duration, &index, 1, &count,
                                 &flags),
                  noErr);
        // The writer takes the display time as an offset from the decode time. A sample decoded at
        // 40 and displayed at 120 goes in with 80; without this, reordered pictures would be shown
        // in decode order.
        ASSERT_EQ(AddMediaSample2(p.to, data.data(), static_cast<int64_t>(data.size()), bestInfo.duration,
                                  bestInfo.displayTime - bestInfo.decodeTime, &p.description, bestInfo.flags, nullptr),
                  noErr);
        ++next[static_cast<size_t>(best)];
    }
    // The movie is finished before it is disposed of. The other way round the file would be gone,
    // since disposing of an unfinished movie removes it.
    ASSERT_EQ(AddMovieResource(dst), noErr);
    DisposeMovie(dst);
    DisposeMovie(src);
}

// One source of 3 s is made once and copied into three file types. Both streams must keep their
// codec, and 3 s at 25 pictures a second must arrive as 75 frames, so a lost or doubled picture
// shows in the count.
TEST_F(MovieWritingTest, SamplesCopiedThroughTheLayerMakeAMovieFfprobeReads)
{
    const fs::path source = m_root / "in.mov";
    const auto made = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                         "testsrc=size=176x144:rate=25:duration=3", "-f", "lavfi", "-i",
                                         "sine=frequency=440:sample_rate=44100:duration=3", "-c:v", "mpeg4", "-c:a", "aac",
                                         source.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    struct Case {
        const char* name;
        OSType fileType;
        const char* brand;
    };
    for (const Case& c : {Case{"out.mov", FourCC("MooV"), "qt  "}, Case{"out.mp4", FourCC("mpg4"), "isom"},
                          Case{"out.3gp", FourCC("3gpp"), "3gp"}}) {
        SCOPED_TRACE(c.name);
        const fs::path target = m_root / c.name;
        CopyMovie(source, target, c.fileType);
        const nlohmann::json probe = Probe(target);
        // A failed copy does not end this test, so this is where it stops. Indexing a const JSON
        // object with a key it lacks is not allowed, so the check must come before the lookups
        // below.
        ASSERT_TRUE(probe.contains("streams")) << c.name;
        ASSERT_EQ(probe["streams"].size(), 2u);
        EXPECT_EQ(probe["streams"][0]["codec_name"], "mpeg4");
        // ffprobe gives this count as a JSON string, so it is compared with text and not with a
        // number.
        EXPECT_EQ(probe["streams"][0]["nb_frames"], "75");
        EXPECT_EQ(probe["streams"][1]["codec_name"], "aac");
        EXPECT_EQ(probe["streams"][1]["sample_rate"], "44100");
        const std::string brand = probe["format"]["tags"].value("major_brand", "");
        // A search from the end limited to position 0 is a test for a prefix. "3gp" therefore
        // accepts each brand that begins so, such as "3gp4", while "qt  " and "isom" fill all four
        // characters.
        EXPECT_EQ(brand.rfind(c.brand, 0), 0u) << brand;
        // AAC comes in packets of 1024 frames, so the sound cannot end at 3 s exactly: 132300
        // frames need 130 packets, which last 3.019 s. The tolerance leaves room for that.
        EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 3.0, 0.1);
        // The pictures decode cleanly.
        const auto decoded = zorvan::test::Run({"ffmpeg", "-v", "error", "-i", target.string(), "-f", "null", "-"});
        EXPECT_EQ(decoded.exitCode, 0);
        EXPECT_EQ(decoded.err, "");
    }
}

// Each case makes a movie fail at another stage and then looks at the disk. `spec` and `movie` are
// used again from case to case, so a file left behind by one case would also upset the next.
TEST_F(MovieWritingTest, FailuresLeaveNoFileAndTouchNoOtherFile)
{
    // An existing file is neither replaced nor removed without the flag to replace it.
    const fs::path existing = m_root / "existing.mov";
    zorvan::test::WriteFile(existing, "keep me");
    FSSpec spec;
    FSMakeFSSpec(existing.string(), &spec);
    Movie movie = nullptr;
    EXPECT_EQ(CreateMovieFile(spec, FourCC("MooV"), 0, &movie), dupFNErr);
    EXPECT_EQ(movie, nullptr);
    // "keep me" is 7 bytes, so an unchanged size shows that the file was not truncated either.
    EXPECT_EQ(fs::file_size(existing), 7u);

    // A path of more than 255 units (the folder and a 244-byte name) is refused before anything is made.
    const fs::path longPath = m_root / (std::string(240, 'a') + ".mov");
    FSSpec longSpec;
    // The path is set directly and not through FSMakeFSSpec, so it is CreateMovieFile's own check
    // of the length that is tried. The name takes 244 units, so the folder and its separator must
    // add at least 12 to pass 255.
    longSpec.path = longPath.string();
    EXPECT_EQ(CreateMovieFile(longSpec, FourCC("MooV"), 0, &movie), pathTooLong);
    EXPECT_FALSE(fs::exists(longPath));

    // A movie disposed of before it was finished, and one without samples, take their file.
    const fs::path unfinished = m_root / "unfinished.mov";
    FSMakeFSSpec(unfinished.string(), &spec);
    ASSERT_EQ(CreateMovieFile(spec, FourCC("MooV"), 0, &movie), noErr);
    Media media = NewTrackMedia(NewMovieTrack(movie, 16 << 16, 16 << 16, 0), VideoMediaType, 25);
    ASSERT_NE(media, nullptr);
    SampleDescription d;
    d.image.cType = FourCC("mp4v");
    d.image.width = d.image.height = 16;
    const uint8_t bytes[8] = {0, 0, 1, 0xB6, 0, 0, 0, 0};
    // The media now holds a sample, so the disposal below is of a movie that has content and lacks
    // just its AddMovieResource. The bytes are not decoded by this test.
    ASSERT_EQ(AddMediaSample2(media, bytes, sizeof bytes, 1, 0, &d, 0, nullptr), noErr);
    EXPECT_TRUE(fs::exists(unfinished));
    DisposeMovie(movie);
    EXPECT_FALSE(fs::exists(unfinished));

    // The flags are 0, so this would fail with dupFNErr if the disposal above had left the file.
    // The same path is created a third time further down, for the same reason.
    ASSERT_EQ(CreateMovieFile(spec, FourCC("MooV"), 0, &movie), noErr);
    // The movie has no track at all, so finishing it fails. A failed finish does not free the
    // movie: it still has to be disposed of, and its file goes with it.
    EXPECT_EQ(AddMovieResource(movie), invalidMovie);
    DisposeMovie(movie);
    EXPECT_FALSE(fs::exists(unfinished));

    // The first sample of a media must say what it is.
    ASSERT_EQ(CreateMovieFile(spec, FourCC("MooV"), 0, &movie), noErr);
    media = NewTrackMedia(NewMovieTrack(movie, 16 << 16, 16 << 16, 0), VideoMediaType, 25);
    // The null stands where the description belongs. It is refused because this media has no
    // earlier sample whose description could be used again.
    EXPECT_EQ(AddMediaSample2(media, bytes, sizeof bytes, 1, 0, nullptr, 0, nullptr), paramErr);
    DisposeMovie(movie);
    EXPECT_FALSE(fs::exists(unfinished));
}

// Raw pictures go into a compression session, whose callback adds each frame it gets to an open
// movie. The finished file is then compared with the same generated pictures, so a fault in the
// rows, the channel order or the timing shows.
TEST_F(MovieWritingTest, PicturesCompressedByTheSessionMakeAMovieLikeItsSource)
{
    // 2 s of 25 pictures a second, as 24-bit BGR, and the same pictures as ffmpeg's reference.
    const fs::path raw = m_root / "in.bgr";
    const std::string source = "testsrc=size=176x144:rate=25:duration=2";
    const auto made = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-pix_fmt", "bgr24",
                                         "-f", "rawvideo", raw.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    std::ifstream in(raw, std::ios::binary);
    const std::vector<uint8_t> pictures((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A picture is 176 * 144 * 3 = 76032 bytes, without padding between rows. The exact size is
    // asserted because the encoding loop steps through the buffer by this amount and would
    // otherwise read past its end.
    const size_t pictureBytes = 176 * 144 * 3;
    ASSERT_EQ(pictures.size(), pictureBytes * 50);

    const fs::path target = m_root / "encoded.mov";
    FSSpec spec;
    FSMakeFSSpec(target.string(), &spec);
    Movie movie = nullptr;
    ASSERT_EQ(CreateMovieFile(spec, FourCC("MooV"), 0, &movie), noErr);
    // The scale of 2500 is the session's as well, so the durations in the callback go into the
    // movie unconverted. A picture lasts 100 units, and 2500 / 100 gives 25 a second.
    Media media = NewTrackMedia(NewMovieTrack(movie, 176 << 16, 144 << 16, 0), VideoMediaType, 2500);
    ASSERT_NE(media, nullptr);

    ICMCompressionSessionOptions options;
    options.width = 176;
    options.height = 144;
    options.timeScale = 2500;
    options.averageDataRate = 100000;
    options.maxKeyFrameInterval = 12;
    options.frameDuration = 100;   // the description is final from the start
    // The callback refers to this object and does not copy it, so it must be filled before the
    // first frame comes out and must outlive the session. Here it is filled between creating the
    // session and encoding the first picture.
    SampleDescription description;
    int frames = 0, keyFrames = 0;
    TimeValue64 expected = 0;
    ICMCompressionSession session = nullptr;
    ASSERT_EQ(ICMCompressionSessionCreate(
                  options,
                  [&](const uint8_t* data, int64_t size, TimeValue64 displayTime, TimeValue64 duration, uint32_t flags) {
                      // Never reordered: each frame comes out at the next display time.
                      EXPECT_EQ(displayTime, expected);
                      expected += duration;
                      ++frames;
                      // The flag marks frames that are not key frames, so a frame without it
                      // counts as one.
                      keyFrames += (flags & mediaSampleNotSync) ? 0 : 1;
                      // The offset between decode and display time is 0 because frames come out in
                      // display order. The result goes back to the session, which ends the
                      // encoding when it is an error.
                      return AddMediaSample2(media, data, size, duration, 0, &description, flags, nullptr);
                  },
                  &session),
              noErr);
    ASSERT_EQ(ICMCompressionSessionGetImageDescription(session, &description.image), noErr);
    EXPECT_EQ(description.image.cType, FourCC("mp4v"));
    EXPECT_FALSE(description.image.extension.empty());
    // Picture i is shown at i * 100 and rows are 528 bytes apart. The last one starts at 4900 and
    // ends at 5000, which is 2 s at a scale of 2500.
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(ICMCompressionSessionEncodeFrame(session, pictures.data() + pictureBytes * i, 176 * 3, i * 100, 100),
                  noErr);
    // Pictures the session still holds come out through the callback here, so the movie must still
    // be open. Finishing the movie or counting the frames before this call could miss the last
    // ones.
    ASSERT_EQ(ICMCompressionSessionCompleteFrames(session), noErr);
    ICMCompressionSessionRelease(session);
    ASSERT_EQ(AddMovieResource(movie), noErr);
    DisposeMovie(movie);
    EXPECT_EQ(frames, 50);
    // Key frames no more than 12 pictures apart fall at 0, 12, 24, 36 and 48 at the latest, which
    // makes 5 in 50 pictures.
    EXPECT_GE(keyFrames, 5);   // one at least every 12 pictures

    const nlohmann::json probe = Probe(target);
    ASSERT_TRUE(probe.contains("streams"));
    EXPECT_EQ(probe["streams"][0]["codec_name"], "mpeg4");
    EXPECT_EQ(probe["streams"][0]["nb_frames"], "50");
    EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 2.0, 0.04);
    // The pictures are the source's (colours the right way round), as a lossy codec keeps them.
    const auto psnr = zorvan::test::Run({"ffmpeg", "-v", "info", "-i", target.string(), "-f", "lavfi", "-i", source,
                                         "-lavfi", "[0:v][1:v]psnr", "-f", "null", "-"});
    // The psnr filter reports its figures in ffmpeg's log at the info level, hence "-v info" and
    // the search in `err`. The mean lies far below 28 dB if red and blue are exchanged.
    ASSERT_EQ(psnr.exitCode, 0) << psnr.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(psnr.err, m, std::regex("average:([0-9.]+)"))) << psnr.err;
    EXPECT_GT(std::stod(m[1].str()), 28.0) << psnr.err;
}

// PCM goes through the sound compressor, whose callback adds each packet to the movie, and texts
// are set before the movie is finished. The file must then have the sound's length, its texts and
// its loudness.
TEST_F(MovieWritingTest, SoundCompressedToAacMakesAMovieOfItsLength)
{
    // 2.5 s of stereo sound, handed over in pieces that are no whole number of codec frames.
    const fs::path raw = m_root / "in.pcm";
    const auto made = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                         "sine=frequency=440:sample_rate=44100:duration=2.5", "-ac", "2", "-f", "s16le",
                                         raw.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    std::ifstream in(raw, std::ios::binary);
    const std::vector<uint8_t> pcm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 2.5 s at 44100 Hz is 110250 frames, each of two channels at two bytes, so 441000 bytes in
    // all.
    ASSERT_EQ(pcm.size(), 110250u * 4);

    const fs::path target = m_root / "sound.m4a";
    FSSpec spec;
    FSMakeFSSpec(target.string(), &spec);
    Movie movie = nullptr;
    ASSERT_EQ(CreateMovieFile(spec, FourCC("mpg4"), 0, &movie), noErr);
    // With the media's time scale equal to the sample rate, one unit is one sample frame, and the
    // frame count the callback receives is the duration of the packet.
    Media media = NewTrackMedia(NewMovieTrack(movie, 0, 0, 0x100), SoundMediaType, 44100);
    ASSERT_NE(media, nullptr);
    SoundCompressorOptions options;
    options.numChannels = 2;
    // The rate is unsigned 16.16 fixed point. 44100 << 16 is 2890137600, more than a signed 32-bit
    // integer holds, so the suffix is needed.
    options.sampleRate = 44100u << 16;
    options.bitRate = 128000;
    SampleDescription description;
    TimeValue64 frames = 0;
    SoundCompressor compressor = nullptr;
    ASSERT_EQ(SoundCompressorOpen(
                  options,
                  [&](const uint8_t* data, int64_t size, TimeValue64 count) {
                      frames += count;
                      return AddMediaSample2(media, data, size, count, 0, &description, 0, nullptr);
                  },
                  &compressor),
              noErr);
    // The callback below the compressor passes this description by address, so it is filled before
    // the first piece is handed over.
    ASSERT_EQ(SoundCompressorGetDescription(compressor, &description.sound), noErr);
    EXPECT_FALSE(description.sound.waveExtension.empty());
    // Stereo 16-bit sound has 4 bytes a frame, so 3 bytes are refused. The whole sound is then
    // given from its start, and the frame count further down shows that nothing of this call was
    // kept.
    EXPECT_EQ(SoundCompressorConvert(compressor, pcm.data(), 3), paramErr);   // half a sample frame
    // A piece of 4000 bytes is 1000 frames, less than the 1024 of an AAC packet, so the compressor
    // has to carry a rest from call to call. The last piece is cut to the 1000 bytes that remain.
    for (size_t at = 0; at < pcm.size(); at += 4000)
        ASSERT_EQ(SoundCompressorConvert(compressor, pcm.data() + at,
                                         static_cast<uint32_t>(std::min<size_t>(4000, pcm.size() - at))),
                  noErr);
    // The rest that fills no whole packet comes out through the callback here, so this must come
    // before the movie is finished.
    ASSERT_EQ(SoundCompressorEnd(compressor), noErr);
    SoundCompressorClose(compressor);
    // User-data texts: set, replaced, removed again; a type without a place is refused, and
    // nothing changes once the movie is written.
    EXPECT_EQ(AddUserDataText(movie, kUserDataTextAlbum, "Album"), noErr);
    EXPECT_EQ(AddUserDataText(movie, kUserDataTextAuthor, "First"), noErr);
    // The second text for a type takes the place of the first; the two are not joined. ffprobe
    // shows this one as "artist", and the check below wants this text alone.
    EXPECT_EQ(AddUserDataText(movie, kUserDataTextAuthor, "Ann Example"), noErr);
    EXPECT_EQ(AddUserDataText(movie, kUserDataTextComment, "gone"), noErr);
    EXPECT_EQ(RemoveUserDataText(movie, kUserDataTextComment), noErr);
    EXPECT_EQ(RemoveUserDataText(movie, kUserDataTextCopyright), noErr);
    EXPECT_EQ(AddUserDataText(movie, FourCC("abcd"), "x"), paramErr);
    ASSERT_EQ(AddMovieResource(movie), noErr);
    EXPECT_EQ(AddUserDataText(movie, kUserDataTextCopyright, "late"), paramErr);
    DisposeMovie(movie);
    // The codec's priming frames come on top of the sound's own.
    EXPECT_GE(frames, 110250);
    // The range allows two packets of 1024 frames on top. The sound alone needs 108 packets, or
    // 110592 frames, and 109 packets give 111616, still within the limit of 112298; a further
    // packet would pass it.
    EXPECT_LE(frames, 110250 + 2048);

    const nlohmann::json probe = Probe(target);
    ASSERT_TRUE(probe.contains("streams"));
    EXPECT_EQ(probe["streams"][0]["codec_name"], "aac");
    EXPECT_EQ(probe["streams"][0]["sample_rate"], "44100");
    EXPECT_EQ(probe["streams"][0]["channels"], 2);
    // The encoder's delay is edited out: the movie lasts as long as the sound given to it.
    EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 2.5, 0.01);
    const auto& tags = probe["format"]["tags"];
    EXPECT_EQ(tags.value("album", ""), "Album");
    EXPECT_EQ(tags.value("artist", ""), "Ann Example");
    EXPECT_FALSE(tags.contains("comment"));
    EXPECT_FALSE(tags.contains("copyright"));
    // It decodes cleanly to a tone as loud as ffmpeg's own AAC of the same sound.
    const fs::path reference = m_root / "reference.m4a";
    const auto ref = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "s16le", "-ar", "44100", "-ac", "2", "-i",
                                        raw.string(), "-c:a", "aac", "-b:a", "128k", reference.string()});
    ASSERT_EQ(ref.exitCode, 0) << ref.err;
    // The volumedetect filter writes its figure to the log at the info level. The lambda returns a
    // value, so it can use EXPECT but not ASSERT; when no figure is found it records the failure
    // and returns 0.
    const auto meanVolume = [](const fs::path& file) {
        const auto r = zorvan::test::Run({"ffmpeg", "-v", "info", "-i", file.string(), "-af", "volumedetect", "-f",
                                          "null", "-"});
        std::smatch m;
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(std::regex_search(r.err, m, std::regex("mean_volume: (-?[0-9.]+) dB"))) << r.err;
        return m.empty() ? 0.0 : std::stod(m[1].str());
    };
    EXPECT_NEAR(meanVolume(target), meanVolume(reference), 0.3);
}

// Stream buffer iterators take each byte as it is, white space included. A file that cannot be
// opened gives an empty vector, which the callers' size checks catch.
std::vector<uint8_t> ReadBytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A FourCC from a table's string.
OSType Code(const char* s)
{
    // The first character ends up in the highest byte, so "avc1" gives 0x61766331. Exactly four
    // characters are read, which is why shorter names in the tables are padded with a space. The
    // cast keeps a character above 127 from setting the bits above its own.
    OSType code = 0;
    for (int i = 0; i < 4; ++i)
        code = (code << 8) | static_cast<uint8_t>(s[i]);
    return code;
}

// The first number a regex finds in ffmpeg's log, or NaN.
double LoggedNumber(const std::string& log, const char* pattern)
{
    std::smatch m;
    // A comparison with NaN is false, so a figure missing from the log fails the EXPECT_GT or
    // EXPECT_NEAR it is used in and cannot pass unseen.
    return std::regex_search(log, m, std::regex(pattern)) ? std::stod(m[1].str()) : std::nan("");
}

// Each codec gets a movie of its own, from BGR or from 4:2:0 pictures, and the result is measured
// against the generated source. The table holds what differs between the cases; the steps are the
// same for all.
TEST_F(MovieWritingTest, EachImageCodecWritesAMovieFfprobeReadsAndFfmpegDecodes)
{
    // 1 s of 25 pictures, as 24-bit BGR and as planar 4:2:0 (as decoders give them).
    const std::string source = "testsrc=size=176x144:rate=25:duration=1";
    const auto picturesOf = [&](const char* format) {
        const fs::path raw = m_root / (std::string("in.") + format);
        const auto made = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-pix_fmt",
                                             format, "-f", "rawvideo", raw.string()});
        EXPECT_EQ(made.exitCode, 0) << made.err;
        return ReadBytes(raw);
    };
    const std::vector<uint8_t> bgr = picturesOf("bgr24"), yuv = picturesOf("yuv420p");
    // A 4:2:0 picture is one full plane of 25344 bytes and two of 6336, each half as wide and half
    // as high: 38016 bytes against 76032 in BGR.
    const size_t bgrBytes = 176 * 144 * 3, lumaBytes = 176 * 144, chromaBytes = 88 * 72;
    ASSERT_EQ(bgr.size(), bgrBytes * 25);
    ASSERT_EQ(yuv.size(), (lumaBytes + 2 * chromaBytes) * 25);
    // The picture holds pointers into `bgr` or `yuv` and owns nothing, so these buffers must stay
    // unchanged while a session may read them. The three planes of a 4:2:0 picture follow each
    // other without gaps.
    const auto picture = [&](bool planar, int i) {
        ICMSourcePicture p;
        if (planar) {
            p.pixelFormat = kYUV420PixelFormat;
            p.planes[0] = yuv.data() + (lumaBytes + 2 * chromaBytes) * i;
            p.planes[1] = p.planes[0] + lumaBytes;
            p.planes[2] = p.planes[1] + chromaBytes;
            p.rowBytes[0] = 176;
            p.rowBytes[1] = p.rowBytes[2] = 88;
        } else {
            // The pixel format is left as ICMSourcePicture sets it, which the session reads as
            // BGR. One plane is enough here, with 528 bytes a row.
            p.planes[0] = bgr.data() + bgrBytes * i;
            p.rowBytes[0] = 176 * 3;
        }
        return p;
    };

    struct Case {
        const char* fourcc;
        const char* codecName;   // ffprobe's
        bool planar;             // 4:2:0 pictures in, else BGR
        double minPsnr;          // against the source; lossless codecs keep every pixel given in RGB
    };
    // A limit of 99 can be met only by an exact copy, since that is counted as 100 further down.
    // PNG from 4:2:0 gets 40 instead: the pictures are converted on the way in and back for the
    // measurement, and this rounds.
    const Case cases[] = {
        {"avc1", "h264", false, 30},     {"h263", "h263", false, 26},    {"jpeg", "mjpeg", false, 28},
        {"png ", "png", false, 99},      {"raw ", "rawvideo", false, 99}, {"SVQ1", "svq1", false, 22},
        {"rle ", "qtrle", false, 99},    {"cvid", "cinepak", false, 20},
        // 4:2:0 pictures go to the codecs of 4:2:0 as they are, and are converted for the others.
        {"mp4v", "mpeg4", true, 28},     {"avc1", "h264", true, 30},      {"h263", "h263", true, 26},
        {"jpeg", "mjpeg", true, 28},     {"png ", "png", true, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fourcc) + (c.planar ? " from 4:2:0" : " from BGR"));
        // Some codecs appear twice, so the suffix keeps their files apart: "h264.mov" and
        // "h264-yuv.mov". Files are created without the flag to replace, so a shared name would
        // end in dupFNErr.
        const fs::path target = m_root / (std::string(c.codecName) + (c.planar ? "-yuv" : "") + ".mov");
        FSSpec spec;
        FSMakeFSSpec(target.string(), &spec);
        Movie movie = nullptr;
        ASSERT_EQ(CreateMovieFile(spec, FourCC("MooV"), 0, &movie), noErr);
        Media media = NewTrackMedia(NewMovieTrack(movie, 176 << 16, 144 << 16, 0), VideoMediaType, 2500);
        ASSERT_NE(media, nullptr);
        // No frame duration is given here, unlike in the test of the mp4v session above, so the
        // description is not asked for until the first frame has come out.
        ICMCompressionSessionOptions options;
        options.codecType = Code(c.fourcc);
        options.width = 176;
        options.height = 144;
        options.timeScale = 2500;
        options.averageDataRate = 100000;
        options.maxKeyFrameInterval = 12;
        SampleDescription description;
        int frames = 0, keyFrames = 0;
        TimeValue64 expected = 0;
        ICMCompressionSession session = nullptr;
        ASSERT_EQ(ICMCompressionSessionCreate(
                      options,
                      [&](const uint8_t* data, int64_t size, TimeValue64 displayTime, TimeValue64 duration,
                          uint32_t flags) {
                          // As the writer does: the description once the first frame is out.
                          if (frames == 0) {
                              // `session` is captured by reference: it is still null when the
                              // callback is made and is set by the time the first picture is
                              // encoded. A copy would stay null.
                              const OSErr err = ICMCompressionSessionGetImageDescription(session, &description.image);
                              if (err != noErr)
                                  return err;
                          }
                          EXPECT_EQ(displayTime, expected);   // never reordered
                          expected += duration;
                          ++frames;
                          keyFrames += (flags & mediaSampleNotSync) ? 0 : 1;
                          return AddMediaSample2(media, data, size, duration, 0, &description, flags, nullptr);
                      },
                      &session),
                  noErr);
        for (int i = 0; i < 25; ++i)
            ASSERT_EQ(ICMCompressionSessionEncodeFrame(session, picture(c.planar, i), i * 100, 100), noErr);
        ASSERT_EQ(ICMCompressionSessionCompleteFrames(session), noErr);
        ICMCompressionSessionRelease(session);
        ASSERT_EQ(AddMovieResource(movie), noErr);
        DisposeMovie(movie);
        EXPECT_EQ(description.image.cType, options.codecType);
        EXPECT_EQ(frames, 25);
        // In 25 pictures the latest places for key frames are 0, 12 and 24, so there must be at
        // least 3.
        EXPECT_GE(keyFrames, 3);   // the first, then one at least every 12 pictures

        const nlohmann::json probe = Probe(target);
        ASSERT_TRUE(probe.contains("streams"));
        ASSERT_EQ(probe["streams"].size(), 1u);
        EXPECT_EQ(probe["streams"][0]["codec_name"], c.codecName);
        EXPECT_EQ(probe["streams"][0]["width"], 176);
        EXPECT_EQ(probe["streams"][0]["nb_frames"], "25");
        EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 1.0, 0.04);
        const auto decoded = zorvan::test::Run({"ffmpeg", "-v", "error", "-i", target.string(), "-f", "null", "-"});
        EXPECT_EQ(decoded.exitCode, 0);
        EXPECT_EQ(decoded.err, "");
        // The pictures are the source's, colours the right way round (lossless codecs: "inf"),
        // measured in the form they were handed over in: 4:2:0 has already lost colour detail.
        const auto psnr = zorvan::test::Run(
            {"ffmpeg", "-v", "info", "-i", target.string(), "-f", "lavfi", "-i", source, "-lavfi",
             c.planar ? "[0:v]format=yuv420p[a];[1:v]format=yuv420p[b];[a][b]psnr" : "[0:v][1:v]psnr", "-f", "null",
             "-"});
        ASSERT_EQ(psnr.exitCode, 0) << psnr.err;
        // For identical pictures the filter logs "inf", which the number pattern does not match.
        // It is turned into 100, just above the limit of 99 for lossless codecs.
        const double average = psnr.err.find("average:inf") != std::string::npos
                                   ? 100.0
                                   : LoggedNumber(psnr.err, "average:([0-9.]+)");
        EXPECT_GT(average, c.minPsnr) << psnr.err;
    }
}

// Each case compresses one second of a tone in one format into one file type, then checks the
// codec, rate, channels, length and loudness of the result. Loudness stands in for a comparison of
// samples, which lossy formats would not pass.
TEST_F(MovieWritingTest, EachSoundCodecWritesAMovieFfprobeReadsAndFfmpegDecodes)
{
    // 1 s of a tone, handed over in pieces that are no whole number of codec frames.
    const auto pcmOf = [&](int rate, int channels) {
        const fs::path raw = m_root / ("in" + std::to_string(rate) + "x" + std::to_string(channels) + ".pcm");
        const auto made = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                             "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=1",
                                             "-ac", std::to_string(channels), "-f", "s16le", raw.string()});
        EXPECT_EQ(made.exitCode, 0) << made.err;
        return raw;
    };
    // The caller gives ffmpeg's input arguments and not just a path, because raw PCM has no
    // header: its format, rate and channels must be stated before "-i".
    const auto meanVolume = [](const std::vector<std::string>& input) {
        std::vector<std::string> args = {"ffmpeg", "-v", "info"};
        args.insert(args.end(), input.begin(), input.end());
        for (const char* a : {"-af", "volumedetect", "-f", "null", "-"})
            args.emplace_back(a);
        const auto r = zorvan::test::Run(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return LoggedNumber(r.err, "mean_volume: (-?[0-9.]+) dB");
    };

    // The members with defaults can be left out of a row: a bit rate of 0 asks for none in
    // particular, and a null `probedRate` skips the check of the probed rate.
    struct Case {
        const char* fourcc;
        const char* codecName;   // ffprobe's
        int rate;
        int channels;
        OSType fileType;
        const char* file;
        double volumeSlack;        // dB from the source's loudness
        int32_t bitRate = 0;       // asked for
        const char* probedRate = nullptr;   // ffprobe's bit rate of the stream, when it follows
    };
    const Case cases[] = {
        {"twos", "pcm_s16be", 44100, 2, FourCC("MooV"), "twos.mov", 0.05},
        {"sowt", "pcm_s16le", 44100, 2, FourCC("MooV"), "sowt.mov", 0.05},
        {"in24", "pcm_s24be", 44100, 2, FourCC("MooV"), "in24.mov", 0.05},
        {"in32", "pcm_s32be", 44100, 2, FourCC("MooV"), "in32.mov", 0.05},
        {"fl32", "pcm_f32be", 44100, 2, FourCC("MooV"), "fl32.mov", 0.05},
        {"fl64", "pcm_f64be", 48000, 1, FourCC("MooV"), "fl64.mov", 0.05},
        {"raw ", "pcm_u8", 22050, 1, FourCC("MooV"), "raw.mov", 0.3},
        {"ulaw", "pcm_mulaw", 8000, 1, FourCC("MooV"), "ulaw.mov", 0.3},
        {"alaw", "pcm_alaw", 8000, 2, FourCC("MooV"), "alaw.mov", 0.3},
        {"ima4", "adpcm_ima_qt", 44100, 2, FourCC("MooV"), "ima4.mov", 0.3},
        {"alac", "alac", 44100, 2, FourCC("MooV"), "alac.mov", 0.05},
        {"alac", "alac", 44100, 1, FourCC("mpg4"), "alac.m4a", 0.05},
        // AMR narrowband loses about 5 dB of a pure tone (so does the library used on its own);
        // the frames' size shows the mode: 12.2 kbit/s is 32 bytes a frame, 7.4 kbit/s 20.
        {"samr", "amr_nb", 8000, 1, FourCC("3gpp"), "samr.3gp", 7.0, 0, "12800"},
        {"samr", "amr_nb", 8000, 1, FourCC("3gpp"), "samr74.3gp", 7.0, 7400, "8000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path raw = pcmOf(c.rate, c.channels);
        const std::vector<uint8_t> pcm = ReadBytes(raw);
        // The source is 16-bit whatever the target format, so a second of 44100 Hz stereo is
        // 176400 bytes.
        ASSERT_EQ(pcm.size(), static_cast<size_t>(c.rate * c.channels * 2));
        const fs::path target = m_root / c.file;
        FSSpec spec;
        FSMakeFSSpec(target.string(), &spec);
        Movie movie = nullptr;
        ASSERT_EQ(CreateMovieFile(spec, c.fileType, 0, &movie), noErr);
        Media media = NewTrackMedia(NewMovieTrack(movie, 0, 0, 0x100), SoundMediaType, c.rate);
        ASSERT_NE(media, nullptr);
        SoundCompressorOptions options;
        options.format = Code(c.fourcc);
        options.numChannels = static_cast<int16_t>(c.channels);
        options.sampleRate = static_cast<uint32_t>(c.rate) << 16;
        options.bitRate = c.bitRate;
        SampleDescription description;
        TimeValue64 frames = 0;
        SoundCompressor compressor = nullptr;
        ASSERT_EQ(SoundCompressorOpen(
                      options,
                      [&](const uint8_t* data, int64_t size, TimeValue64 count) {
                          frames += count;
                          return AddMediaSample2(media, data, size, count, 0, &description, 0, nullptr);
                      },
                      &compressor),
                  noErr);
        ASSERT_EQ(SoundCompressorGetDescription(compressor, &description.sound), noErr);
        EXPECT_EQ(description.sound.dataFormat, options.format);
        const size_t piece = 4000u * static_cast<size_t>(c.channels);   // 1000 frames at 16 bits
        // 4000 bytes for each channel are 2000 samples of two bytes, so a piece is 4000 bytes in
        // mono and 8000 in stereo, 2000 frames either way. The factor keeps pieces at whole sample
        // frames. AMR's 160 frames go into 2000 twelve and a half times, so a rest is carried
        // over.
        for (size_t at = 0; at < pcm.size(); at += piece)
            ASSERT_EQ(SoundCompressorConvert(compressor, pcm.data() + at,
                                             static_cast<uint32_t>(std::min(piece, pcm.size() - at))),
                      noErr);
        ASSERT_EQ(SoundCompressorEnd(compressor), noErr);
        SoundCompressorClose(compressor);
        ASSERT_EQ(AddMovieResource(movie), noErr);
        DisposeMovie(movie);
        // Whole codec frames at most: a short last one is filled up.
        EXPECT_GE(frames, c.rate);
        // The largest packet here is ALAC's, with 4096 frames. One second at 44100 Hz takes 11 of
        // them, or 45056 frames, which is within the limit of 48196.
        EXPECT_LE(frames, c.rate + 4096);

        const nlohmann::json probe = Probe(target);
        ASSERT_TRUE(probe.contains("streams"));
        ASSERT_EQ(probe["streams"].size(), 1u);
        EXPECT_EQ(probe["streams"][0]["codec_name"], c.codecName);
        // ffprobe gives the sample rate as a string but the number of channels as a number, so the
        // two are compared differently.
        EXPECT_EQ(probe["streams"][0]["sample_rate"], std::to_string(c.rate));
        EXPECT_EQ(probe["streams"][0]["channels"], c.channels);
        // AMR has 50 frames a second, so the stream's rate follows from the frame size: 32 bytes
        // give 32 * 8 * 50 = 12800 and 20 bytes give 8000. This is more than the nominal 12200 and
        // 7400, as frames are whole bytes with a header.
        if (c.probedRate) {
            EXPECT_EQ(probe["streams"][0].value("bit_rate", ""), c.probedRate);
        }
        EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 1.0, 0.1);
        const auto decoded = zorvan::test::Run({"ffmpeg", "-v", "error", "-i", target.string(), "-f", "null", "-"});
        EXPECT_EQ(decoded.exitCode, 0);
        EXPECT_EQ(decoded.err, "");
        // The tone is as loud as it went in.
        const double in = meanVolume({"-f", "s16le", "-ar", std::to_string(c.rate), "-ac", std::to_string(c.channels),
                                      "-i", raw.string()});
        EXPECT_NEAR(meanVolume({"-i", target.string()}), in, c.volumeSlack);
    }
}

// Checks the bytes of the compressor's sound description at fixed places. No sound is converted:
// the description is complete as soon as the compressor is open. A change to the order or size of
// the parts before these places moves them and breaks the test.
TEST_F(MovieWritingTest, WaveContentsCarryTheRatesTheWriterPatches)
{
    // Reads four bytes with the highest first. Each is widened before the shift, because a byte of
    // 0x80 or more moved up by 24 would not fit a signed int. The caller must make sure that `at +
    // 3` is inside the vector.
    const auto big32 = [](const std::vector<uint8_t>& d, size_t at) {
        return (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) | d[at + 3];
    };
    const auto packets = [](const uint8_t*, int64_t, TimeValue64) { return noErr; };
    SoundCompressorOptions options;
    SoundCompressor compressor = nullptr;
    SoundDescription d;

    // AMR narrowband: the nearest rate's mode, its bit in the mode set at byte 36.
    struct AmrCase {
        int32_t bitRate;
        uint8_t modeSet;
    };
    options.format = FourCC("samr");
    options.numChannels = 1;
    options.sampleRate = 8000u << 16;
    // Bit n of the set stands for the n-th AMR mode, from 4750 at bit 0 to 12200 at bit 7. 7000 is
    // 300 from 6700 and 400 from 7400, so it gets bit 3, or 0x08; 7100 is nearer to 7400 and gets
    // 0x10. With 0, or a rate above the range, the highest mode is taken.
    for (const AmrCase& c : {AmrCase{0, 0x80}, AmrCase{12200, 0x80}, AmrCase{4750, 0x01}, AmrCase{7000, 0x08},
                             AmrCase{7100, 0x10}, AmrCase{64000, 0x80}}) {
        SCOPED_TRACE(c.bitRate);
        options.bitRate = c.bitRate;
        ASSERT_EQ(SoundCompressorOpen(options, packets, &compressor), noErr);
        ASSERT_EQ(SoundCompressorGetDescription(compressor, &d), noErr);
        SoundCompressorClose(compressor);
        ASSERT_GT(d.waveExtension.size(), 37u);
        EXPECT_EQ(std::string(d.waveExtension.begin() + 4, d.waveExtension.begin() + 12), "frmasamr");
        EXPECT_EQ(std::string(d.waveExtension.begin() + 26, d.waveExtension.begin() + 30), "damr");
        // The mode set is a 16-bit number with its high byte first. The eight speech modes all fit
        // the low byte, so this one stays 0.
        EXPECT_EQ(d.waveExtension[35], 0);
        EXPECT_EQ(d.waveExtension[36], c.modeSet);
    }

    // AAC: the ES descriptor's maximum and average bit rate at bytes 54 and 58.
    options.format = FourCC("mp4a");
    options.numChannels = 2;
    options.sampleRate = 44100u << 16;
    options.bitRate = 96000;
    ASSERT_EQ(SoundCompressorOpen(options, packets, &compressor), noErr);
    ASSERT_EQ(SoundCompressorGetDescription(compressor, &d), noErr);
    SoundCompressorClose(compressor);
    ASSERT_GT(d.waveExtension.size(), 62u);
    EXPECT_EQ(std::string(d.waveExtension.begin() + 28, d.waveExtension.begin() + 32), "esds");
    // This tag fixes the places that follow: 4 bytes of length, 2 of type and 3 of buffer size
    // come after it, so the maximum rate starts at 44 + 10 = 54 and the average at 58.
    EXPECT_EQ(d.waveExtension[44], 0x04);   // the decoder configuration descriptor
    EXPECT_EQ(big32(d.waveExtension, 54), 96000u);
    EXPECT_EQ(big32(d.waveExtension, 58), 96000u);
}

// `options` is used throughout, with one thing made wrong and put right again at a time, so each
// error has a single cause. A refused creation must leave `session` null.
TEST_F(MovieWritingTest, CompressionSessionsRefuseWhatTheyCannotMake)
{
    ICMCompressionSession session = nullptr;
    const auto sink = [](const uint8_t*, int64_t, TimeValue64, TimeValue64, uint32_t) { return noErr; };
    ICMCompressionSessionOptions options;
    options.width = 16;
    options.height = 16;
    options.timeScale = 25;
    options.codecType = FourCC("SVQ3");   // no encoder anywhere
    EXPECT_EQ(ICMCompressionSessionCreate(options, sink, &session), cantFindHandler);
    options.codecType = FourCC("h263");   // a size H.263 has not
    // 176x144, used by the codec test above, is a size H.263 has; 16x16 is not. The codec is
    // known, so the error is codecErr and not cantFindHandler.
    EXPECT_EQ(ICMCompressionSessionCreate(options, sink, &session), codecErr);
    EXPECT_EQ(session, nullptr);
    options.codecType = FourCC("mp4v");
    options.width = 0;
    EXPECT_EQ(ICMCompressionSessionCreate(options, sink, &session), paramErr);
    EXPECT_EQ(session, nullptr);
    options.width = 16;
    // The lossless quality only for the codecs that keep pictures whole; the others keep the
    // quality they had.
    for (const OSType lossless : {FourCC("raw "), FourCC("png "), FourCC("rle ")}) {
        ICMCompressionSessionOptions o;
        o.codecType = lossless;
        EXPECT_EQ(ICMCompressionSessionOptionsSetQuality(&o, codecLosslessQuality), noErr) << lossless;
        EXPECT_EQ(o.quality, codecLosslessQuality);
    }
    for (const OSType lossy : {FourCC("mp4v"), FourCC("h263"), FourCC("jpeg"), FourCC("cvid")}) {
        ICMCompressionSessionOptions o;
        o.codecType = lossy;
        // The refusal must not depend on what was set before, and it does not spoil the options: a
        // lower quality is accepted right after it on the same object.
        EXPECT_EQ(ICMCompressionSessionOptionsSetQuality(&o, codecLosslessQuality), paramErr) << lossy;
        EXPECT_EQ(ICMCompressionSessionOptionsSetQuality(&o, codecHighQuality), noErr) << lossy;
        EXPECT_EQ(o.quality, codecHighQuality);
    }
    // The lossless quality is the highest value there is and 0 bounds the range below, so one step
    // past either end is refused whatever the codec.
    EXPECT_EQ(ICMCompressionSessionOptionsSetQuality(&options, codecLosslessQuality + 1), paramErr);
    EXPECT_EQ(ICMCompressionSessionOptionsSetQuality(&options, -1), paramErr);
    // Pictures that do not cover the session's size, or of a format it does not take.
    {
        ASSERT_EQ(ICMCompressionSessionCreate(options, sink, &session), noErr);
        // 16 * 16 * 3 / 2 = 384 bytes: 256 of luma and two chroma planes of 64, which start at 256
        // and 320. The content does not matter, as each picture is refused.
        const std::vector<uint8_t> planes(16 * 16 * 3 / 2, 128);
        struct Bad {
            const char* what;
            OSType format;
            int planes;            // how many of the three are given
            int32_t rowBytes[3];
        };
        const Bad bad[] = {
            {"BGR rows short of the width", k24RGBPixelFormat, 1, {16 * 3 - 1, 0, 0}},
            {"BGR without its plane", k24RGBPixelFormat, 0, {16 * 3, 0, 0}},
            {"4:2:0 without its last plane", kYUV420PixelFormat, 2, {16, 8, 8}},
            {"4:2:0 luma rows short of the width", kYUV420PixelFormat, 3, {15, 8, 8}},
            {"4:2:0 chroma rows short of half the width", kYUV420PixelFormat, 3, {16, 8, 7}},
            {"a format sessions do not take", FourCC("2vuy"), 3, {32, 0, 0}},
        };
        // The same session takes all the bad pictures, so a refused one must not end it: each is
        // answered with paramErr, not with the codecErr of a session that has failed.
        for (const Bad& b : bad) {
            ICMSourcePicture p;
            p.pixelFormat = b.format;
            for (int i = 0; i < b.planes; ++i)
                p.planes[i] = planes.data() + (i == 0 ? 0 : i == 1 ? 256 : 320);
            std::copy(std::begin(b.rowBytes), std::end(b.rowBytes), p.rowBytes);
            EXPECT_EQ(ICMCompressionSessionEncodeFrame(session, p, 0, 1), paramErr) << b.what;
        }
        ICMCompressionSessionRelease(session);
        session = nullptr;
    }
    // A callback's failure ends the encoding with it.
    ASSERT_EQ(ICMCompressionSessionCreate(
                  options, [](const uint8_t*, int64_t, TimeValue64, TimeValue64, uint32_t) { return ioErr; }, &session),
              noErr);
    const std::vector<uint8_t> picture(16 * 16 * 3, 128);
    // The first picture yields a frame at once, and the callback's own error comes back from the
    // call. The session is then spent: the next picture gets codecErr, whatever the callback would
    // say. It must still be released.
    EXPECT_EQ(ICMCompressionSessionEncodeFrame(session, picture.data(), 16 * 3, 0, 1), ioErr);
    EXPECT_EQ(ICMCompressionSessionEncodeFrame(session, picture.data(), 16 * 3, 1, 1), codecErr);
    ICMCompressionSessionRelease(session);

    SoundCompressor compressor = nullptr;
    SoundCompressorOptions sound;
    sound.numChannels = 1;
    sound.sampleRate = 8000u << 16;
    const auto packets = [](const uint8_t*, int64_t, TimeValue64) { return noErr; };
    sound.format = FourCC("QDM2");   // no encoder anywhere
    EXPECT_EQ(SoundCompressorOpen(sound, packets, &compressor), cantFindHandler);
    // AMR narrowband is 8000 Hz mono only.
    sound.format = FourCC("samr");
    // The rate and the channel count are made wrong one after the other, with the other value
    // right, so each limit is tried on its own.
    sound.sampleRate = 16000u << 16;
    EXPECT_EQ(SoundCompressorOpen(sound, packets, &compressor), paramErr);
    sound.sampleRate = 8000u << 16;
    sound.numChannels = 2;
    EXPECT_EQ(SoundCompressorOpen(sound, packets, &compressor), paramErr);
    sound.format = FourCC("mp4a");
    sound.numChannels = 0;
    EXPECT_EQ(SoundCompressorOpen(sound, packets, &compressor), paramErr);
    // This holds for all the refusals above together: a failed open does not set the compressor,
    // so there is nothing to close.
    EXPECT_EQ(compressor, nullptr);
}

} // namespace
