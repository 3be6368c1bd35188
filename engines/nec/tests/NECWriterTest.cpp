// The NEC writer between a producer that pushes pictures and audio and a plug-in that pulls
// them: scripted plug-ins (MPEG_Write replaced in the loaded interface) show the queues, the
// fillers, the passes and the failures; the stand-in plug-in writes real streams that ffprobe
// and ffmpeg judge.
#include "engines/nec/NECMpeg2Engine.h"
#include "engines/nec/NECWriter.h"
#include "engines/nec/tests/NECTestSupport.h"

#include "engine/model/AVHelper.h"
#include "engine/model/DestFile.h"
#include "engine/model/DestStreamDef.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/StreamInfo.h"
#include "platform/com/HResult.h"
#include "platform/win/Sync.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace bnx {
namespace {

namespace win = platform::win;
using nectest::Shell;
const std::filesystem::path kWriterStandIn = NEC_STANDIN_PATH;

// The scripted plug-in: MPEG_Write runs whatever the test put here.
std::function<int(void*, const char*, NECWriteParams*)> g_script;

int ScriptedWrite(void* context, const char* path, NECWriteParams* params, int)
{
    return g_script ? g_script(context, path, params) : 0;
}

int Call(void* context, int id, int v1 = 0, int v2 = 0, void* out = nullptr)
{
    return NECWriter::EncoderCallback(context, id, v1, v2, out);
}

// The frame number a producer painted into a picture the plug-in got (its top row, stored last).
int32_t FrameNumber(const void* frame, int width, int height)
{
    int32_t n = 0;
    std::memcpy(&n, static_cast<const uint8_t*>(frame) + NECWriter::kHeaderBytes + static_cast<size_t>(height - 1) * width * 3,
                sizeof n);
    return n;
}

class NECWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(engine.Init(), RC_OK);
        format = engine.FindOutputFormat(FORMAT_ID_DVD_PAL);
        ASSERT_NE(format, nullptr);
        out = dir / "out.mpg";
        dest.SetFormat(format);
        dest.SetDestFileName(out.string());
        auto v = std::make_unique<CExtVideoInfo>();
        v->m_iWidth = width;
        v->m_iHeight = height;
        v->m_iRate = 25;
        v->m_iScale = 1;
        v->m_iCodecID = 9;
        v->m_iBitrate = 6000000;
        v->iBitRateMode = 2;
        v->iMaxBitRate = 8000000;
        v->gop_size = 15;
        v->iBFrames = 2;
        v->iAspectRatioCode = 1;
        video = v.get();
        dest.GetOrCreateStreamDef(STREAM_TYPE_VIDEO)->AddParamSet(std::move(v));
        auto a = std::make_unique<CExtAudioInfo>();
        a->iSampleRate = 48000;
        a->nChannels = 2;
        a->iBitRate = 192000;
        a->m_iCodecID = NEC_AUDIO_AC3;
        audio = a.get();
        dest.GetOrCreateStreamDef(STREAM_TYPE_AUDIO)->AddParamSet(std::move(a));
        dest.m_llExpectedDuration = 10000000;
        abort = win::CreateEvent(true, false);
    }
    void TearDown() override
    {
        if (writer) {
            writer->EndWriting();
            engine.DestroyWriter(writer);
        }
        g_script = nullptr;
        engine.Shutdown();
    }

    // The writer as the factory places it behind the muxer, taking pictures as `pictures`
    // (None: in the format the writer asks the muxer for). Most tests feed 24-bit BGR pictures
    // that carry their frame number in their first bytes, which a conversion would not keep.
    NECWriter* Make(PixelFormat pictures = PixelFormat::BGR24)
    {
        CAVWriter* made = nullptr;
        EXPECT_EQ(engine.CreateWriter(&dest, nullptr, made, 0), platform::com::S_OK);
        writer = dynamic_cast<NECWriter*>(made);
        if (writer) {
            writer->m_llSizeLimit = dest.m_llSizeLimit;
            writer->m_llExpectedDuration = dest.m_llExpectedDuration;
            writer->m_hStopEvent = abort;
            if (pictures != PixelFormat::None)
                static_cast<CVideoOutputStream*>(VideoOut())->SetPicturePixelFormat(pictures);
        }
        return writer;
    }
    void UseScript(std::function<int(void*, const char*, NECWriteParams*)> script)
    {
        g_script = std::move(script);
        engine.GetPlugIn()->MPEG_Write = &ScriptedWrite;
    }
    // A plug-in that pulls each picture and then the sound up to its end, as the stand-in does:
    // `got` collects the pictures' frame numbers, `each` runs after each picture with its index.
    void PullPicturesWithTheirSound(std::vector<int32_t>* got, std::function<void(int)> each = {})
    {
        UseScript([got, each](void* ctx, const char*, NECWriteParams* p) {
            int64_t next = 0;
            for (int k = 0;; ++k) {
                void* data = nullptr;
                if (p->callback(ctx, 5, k, 0, &data) != 1)
                    break;
                got->push_back(FrameNumber(data, p->width, p->height));
                if (each)
                    each(k);
                for (; next + 1536 <= int64_t{k + 1} * 1920; next += 1536)
                    if (p->callback(ctx, 6, static_cast<int>(next), 1536, &data) != 1)
                        return 0;
            }
            return 1;
        });
    }

    // Frame i, top row first, with i in its first bytes and a white band in the top rows.
    MediaSample Picture(int32_t i)
    {
        picture.assign(static_cast<size_t>(width) * 3 * height, 64);
        std::fill(picture.begin(), picture.begin() + static_cast<ptrdiff_t>(width) * 3 * 32, 255);
        std::memcpy(picture.data(), &i, sizeof i);
        MediaSample s;
        s.iStreamType = STREAM_TYPE_VIDEO;
        s.data[0] = picture.data();
        s.linesize[0] = width * 3;
        s.iByteCount = static_cast<int32_t>(picture.size());
        s.llPts = int64_t{i} * 40000;
        return s;
    }
    // A 4:2:0 picture laid out as the muxer lays it out: white above row `red`, red from it to
    // row `black`, black below; `i` only moves the black level's lowest bit so that pictures
    // differ.
    MediaSample Planar(int red, int black, int32_t i)
    {
        const size_t luma = static_cast<size_t>(width) * height;
        const size_t chroma = static_cast<size_t>(width / 2) * (height / 2);
        picture.assign(luma + 2 * chroma, 0);
        uint8_t* u = picture.data() + luma;
        uint8_t* v = u + chroma;
        for (int row = 0; row < height; ++row) {
            // Studio-swing white, red and black.
            const bool white = row < red, isRed = !white && row < black;
            const uint8_t y = white ? 235 : isRed ? 81 : static_cast<uint8_t>(16 + (i & 1));
            std::fill_n(picture.data() + static_cast<size_t>(row) * width, width, y);
            if (row % 2 == 0) {
                std::fill_n(u + static_cast<size_t>(row / 2) * (width / 2), width / 2, isRed ? 90 : 128);
                std::fill_n(v + static_cast<size_t>(row / 2) * (width / 2), width / 2, isRed ? 240 : 128);
            }
        }
        MediaSample s;
        s.iStreamType = STREAM_TYPE_VIDEO;
        s.data[0] = picture.data();
        s.data[1] = u;
        s.data[2] = v;
        s.linesize[0] = width;
        s.linesize[1] = s.linesize[2] = width / 2;
        s.iByteCount = static_cast<int32_t>(picture.size());
        s.llPts = int64_t{i} * 40000;
        return s;
    }
    // The 40 ms of audio of frame i: 1920 stereo samples, each holding its own index (32 bits
    // over both channels), or a 440 Hz tone.
    MediaSample Sound(int32_t i, bool tone = false)
    {
        sound.resize(1920);
        for (int32_t k = 0; k < 1920; ++k) {
            const uint32_t index = static_cast<uint32_t>(i) * 1920 + k;
            if (tone) {
                const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * index / 48000));
                sound[k] = static_cast<uint16_t>(v) | (static_cast<uint32_t>(static_cast<uint16_t>(v)) << 16);
            } else {
                sound[k] = index;
            }
        }
        MediaSample s;
        s.iStreamType = STREAM_TYPE_AUDIO;
        s.data[0] = reinterpret_cast<uint8_t*>(sound.data());
        s.iByteCount = 1920 * 4;
        s.llPts = int64_t{i} * 40000;
        return s;
    }
    CAVOutputStream* VideoOut() const { return writer->FindOutputStream(STREAM_TYPE_VIDEO); }
    CAVOutputStream* AudioOut() const { return writer->FindOutputStream(STREAM_TYPE_AUDIO); }

    // Pushes frames [from, to) each followed by its audio; answers the first result that is
    // not 0, else 0.
    int32_t Feed(int32_t from, int32_t to, bool withAudio = true, bool tone = false)
    {
        for (int32_t i = from; i < to; ++i) {
            MediaSample v = Picture(i);
            if (const int32_t r = writer->Write(VideoOut(), &v); r != 0)
                return r;
            if (withAudio) {
                MediaSample a = Sound(i, tone);
                if (const int32_t r = writer->Write(AudioOut(), &a); r != 0)
                    return r;
            }
        }
        return 0;
    }

    NECMpeg2Engine engine{kWriterStandIn};
    CAVFormat* format = nullptr;
    CDestFile dest;
    CExtVideoInfo* video = nullptr;
    CExtAudioInfo* audio = nullptr;
    NECWriter* writer = nullptr;
    win::Handle abort;
    zorvan::test::TempDir temp;
    const std::filesystem::path& dir = temp.path();
    std::filesystem::path out;
    int width = 352, height = 288;
    std::vector<uint8_t> picture;
    std::vector<uint32_t> sound;
};

TEST_F(NECWriterTest, OpenRefusesLongPathsAndZeroRatesAndBuildsTheSettings)
{
    // 259 UTF-16 units are taken, 260 are not; a character beyond the basic plane counts twice.
    const std::string base = dir.string() + "/";
    const std::string astral = "\xF0\x9F\x8E\xAC";   // one character, two UTF-16 units
    struct PathCase {
        std::string path;
        int32_t expected;
    } paths[] = {
        {base + std::string(259 - base.size(), 'a'), platform::com::S_OK},
        {base + std::string(260 - base.size(), 'a'), platform::com::CO_E_PATHTOOLONG},
        {base + std::string(258 - base.size(), 'a') + astral, platform::com::CO_E_PATHTOOLONG},
        {base + std::string(257 - base.size(), 'a') + astral, platform::com::S_OK},
    };
    for (const PathCase& c : paths) {
        SCOPED_TRACE(c.path.size());
        dest.SetDestFileName(c.path);
        CAVWriter* made = nullptr;
        EXPECT_EQ(engine.CreateWriter(&dest, nullptr, made, 0), c.expected);
        EXPECT_EQ(made != nullptr, c.expected == platform::com::S_OK);
        if (made)
            engine.DestroyWriter(made);
    }
    dest.SetDestFileName(out.string());

    // A zero scale, sample rate or channel count cannot be turned into counts.
    for (int field = 0; field < 3; ++field) {
        SCOPED_TRACE(field);
        video->m_iScale = field == 0 ? 0 : 1;
        audio->iSampleRate = field == 1 ? 0 : 48000;
        audio->nChannels = field == 2 ? 0 : 2;
        CAVWriter* made = nullptr;
        EXPECT_EQ(engine.CreateWriter(&dest, nullptr, made, 0), platform::com::E_FAIL);
        EXPECT_EQ(made, nullptr);
    }
    video->m_iScale = 1;
    audio->iSampleRate = 48000;
    audio->nChannels = 2;

    // The settings come from the destination; rate-control modes 3 and 4 take two passes.
    struct ModeCase {
        int32_t mode, rateControl, quality, maxKbps, passes;
    } modes[] = {{0, 0, 1, 5700, 1}, {2, 2, 2, 8000, 1}, {3, 3, 2, 8000, 2}, {4, 3, 2, 8000, 2}};
    for (const ModeCase& c : modes) {
        SCOPED_TRACE(c.mode);
        video->iBitRateMode = c.mode;
        NECWriter* w = Make(PixelFormat::None);
        ASSERT_NE(w, nullptr);
        const NECEncoderSettings& s = w->GetSettings();
        EXPECT_EQ(s.averageKbps, 6000);
        EXPECT_EQ(s.rateControl, c.rateControl);
        EXPECT_EQ(s.quality, c.quality);
        EXPECT_EQ(s.maxKbps, c.maxKbps);
        EXPECT_EQ(s.frameSizeCode, 0x2000C);
        EXPECT_EQ(s.aspectCode, 2);
        EXPECT_EQ(s.gopLength, 15);
        EXPECT_EQ(s.bFrames, 2);
        EXPECT_EQ(s.audioCodec, NEC_AUDIO_AC3);
        EXPECT_EQ(s.audioKbps, 192);
        EXPECT_EQ(s.videoSystem, 1);
        EXPECT_EQ(w->GetPassCount(), c.passes);
        EXPECT_EQ(w->m_iExternalPasses, c.passes);
        // The muxer is asked for 4:2:0 pictures; the audio definition is set to 16 bits.
        EXPECT_EQ(static_cast<CVideoOutputStream*>(VideoOut())->GetPicturePixelFormat(), PixelFormat::YUV420P);
        EXPECT_EQ(audio->nBitsPerSample, 16);
        engine.DestroyWriter(w);
        writer = nullptr;
    }
}

TEST_F(NECWriterTest, CallbackServesTheFixedBlocksAndRefusesCallsWithoutARunningThread)
{
    EXPECT_EQ(Call(nullptr, 5), -1);
    ASSERT_NE(Make(), nullptr);
    EXPECT_EQ(Call(writer, 9), -1);   // no thread yet

    struct Seen {
        int fieldOrder = -1;
        int32_t zeros[3] = {-1, -1, -1};
        int32_t counts[3] = {-1, -1, -1};
        int one = 0, two = 0, zero = 0, ten = 0;
        NECWriteParams params;
    } seen;
    UseScript([&](void* ctx, const char*, NECWriteParams* p) {
        seen.params = *p;
        p->callback(ctx, 9, 0, 0, &seen.fieldOrder);
        void* block = nullptr;
        p->callback(ctx, 7, 0, 0, &block);
        std::memcpy(seen.zeros, block, sizeof seen.zeros);
        p->callback(ctx, 8, 0, 0, &block);
        std::memcpy(seen.counts, block, sizeof seen.counts);
        seen.one = p->callback(ctx, 1, 0, 0, nullptr);
        seen.two = p->callback(ctx, 2, 0, 0, nullptr);
        seen.zero = p->callback(ctx, 0, 0, 0, nullptr);
        seen.ten = p->callback(ctx, 10, 0, 0, nullptr);
        void* frame = nullptr;
        while (p->callback(ctx, 5, 0, 0, &frame) == 1) {
        }
        return 1;
    });
    video->m_iInterlaceMode = 0;
    ASSERT_EQ(writer->BeginWriting(), RC_OK);
    EXPECT_EQ(writer->WriteDone(), RC_OK);
    EXPECT_EQ(seen.fieldOrder, 1);
    EXPECT_EQ(seen.zeros[0] | seen.zeros[1] | seen.zeros[2], 0);
    // D = 10 s: the counts cover D plus one second.
    EXPECT_EQ(seen.counts[0], 0);
    EXPECT_EQ(seen.counts[1], 0);
    EXPECT_EQ(seen.counts[2], 48000 * 11);
    EXPECT_EQ(seen.params.videoFrames, 25 * 11);
    EXPECT_EQ(seen.params.audioSamples, 48000 * 11);
    EXPECT_EQ(seen.params.frameRateMilli, 25000);
    EXPECT_EQ(seen.params.width, width);
    EXPECT_EQ(seen.params.height, height);
    EXPECT_EQ(seen.params.wave.blockAlign, 4);
    EXPECT_EQ(seen.params.wave.avgBytesPerSec, 192000u);
    EXPECT_EQ(seen.params.hasVideo, 1);
    EXPECT_EQ(seen.params.hasAudio, 1);
    EXPECT_EQ(seen.one, -1);
    EXPECT_EQ(seen.two, -1);
    EXPECT_EQ(seen.zero, 1);
    EXPECT_EQ(seen.ten, 1);
}

TEST_F(NECWriterTest, FillersKeepPicturesAndSoundTogetherWhenThePlugInPullsOnlyPictures)
{
    // The plug-in takes 300 pictures before any sound. The producer pushes each picture with
    // its 40 ms of sound, so the sound queue fills (5 s) and the producer waits for room while
    // the plug-in waits for pictures: the plug-in gets the last picture again, and once it
    // takes sound the producer drops as many pictures. Picture k is then frame k again.
    std::vector<int32_t> got;
    std::vector<uint32_t> heard;
    bool audioWhole = true;
    UseScript([&](void* ctx, const char*, NECWriteParams* p) {
        auto frame = [&](int k) {
            void* data = nullptr;
            if (p->callback(ctx, 5, k, 0, &data) != 1)
                return false;
            got.push_back(FrameNumber(data, p->width, p->height));
            return true;
        };
        auto sound = [&](int64_t first, int count) {
            void* data = nullptr;
            if (p->callback(ctx, 6, static_cast<int>(first), count, &data) != 1)
                return false;
            const auto* s = static_cast<const uint32_t*>(data);
            for (int i = 0; i < count; ++i)
                if (s[i] != static_cast<uint32_t>(first + i))
                    audioWhole = false;
            heard.push_back(s[0]);
            return true;
        };
        int k = 0;
        for (; k < 300; ++k)
            if (!frame(k))
                return 0;
        int64_t next = 0;
        for (; next + 1536 <= int64_t{k} * 1920; next += 1536)
            if (!sound(next, 1536))
                return 0;
        for (; frame(k); ++k)
            for (; next + 1536 <= int64_t{k + 1} * 1920; next += 1536)
                if (!sound(next, 1536))
                    break;
        return 1;
    });
    ASSERT_NE(Make(), nullptr);
    ASSERT_EQ(writer->BeginWriting(), RC_OK);
    ASSERT_EQ(Feed(0, 400), 0);
    EXPECT_EQ(writer->WriteDone(), RC_OK);

    // Frame 125 was the last before the producer waited for sound room; 126 to 299 are fillers.
    ASSERT_EQ(got.size(), 400u);
    for (size_t k = 0; k < got.size(); ++k) {
        SCOPED_TRACE(k);
        const int32_t expected = (k > 125 && k < 300) ? 125 : static_cast<int32_t>(k);
        ASSERT_EQ(got[k], expected);
    }
    EXPECT_EQ(writer->GetVideoFillers(), 0);   // every filler was made up by a dropped picture
    EXPECT_EQ(writer->GetAudioFillers(), 0);
    EXPECT_TRUE(audioWhole);
    EXPECT_EQ(heard.size(), 400u * 1920 / 1536);
}

TEST_F(NECWriterTest, SoundAheadOfASlowFirstPictureWaitsAndThePicturesAreTheSources)
{
    // The source's first picture comes after 6 s of its sound (a large picture scaled on a busy
    // machine). The sound waits in the queue: the plug-in's first pictures are frames 0, 1, 2 ...
    // and not black fillers given while the producer waited for sound room.
    std::vector<int32_t> got;
    PullPicturesWithTheirSound(&got);
    ASSERT_NE(Make(), nullptr);
    ASSERT_EQ(writer->BeginWriting(), RC_OK);
    for (int32_t i = 0; i < 150; ++i) {
        MediaSample a = Sound(i);
        ASSERT_EQ(writer->Write(AudioOut(), &a), 0);
    }
    ASSERT_EQ(Feed(0, 150, false), 0);
    for (int32_t i = 150; i < 200; ++i) {
        MediaSample v = Picture(i);
        ASSERT_EQ(writer->Write(VideoOut(), &v), 0);
        MediaSample a = Sound(i);
        ASSERT_EQ(writer->Write(AudioOut(), &a), 0);
    }
    EXPECT_EQ(writer->WriteDone(), RC_OK);
    ASSERT_GE(got.size(), 200u);
    for (int32_t k = 0; k < 200; ++k)
        ASSERT_EQ(got[static_cast<size_t>(k)], k) << "picture " << k;
    EXPECT_EQ(writer->GetVideoFillers(), 0);
}

TEST_F(NECWriterTest, TheProducerStaysAFewPicturesAheadWhileThePlugInHasItsSound)
{
    // Pictures and their sound arrive together and the plug-in pulls each picture with its
    // sound: the producer waits once it is kVideoQueuedAhead pictures ahead rather than filling
    // the queue's hundred (every queued picture is a whole buffer of 24-bit pixels).
    std::atomic<int32_t> pushed{0};
    int32_t mostAhead = 0;
    std::vector<int32_t> got;
    // The pictures queued when the plug-in has taken picture k, beyond those it has taken.
    PullPicturesWithTheirSound(&got, [&](int k) { mostAhead = std::max(mostAhead, pushed.load() - (k + 1)); });
    ASSERT_NE(Make(), nullptr);
    ASSERT_EQ(writer->BeginWriting(), RC_OK);
    for (int32_t i = 0; i < 200; ++i) {
        ASSERT_EQ(Feed(i, i + 1), 0);
        ++pushed;
    }
    EXPECT_EQ(writer->WriteDone(), RC_OK);
    ASSERT_GE(got.size(), 200u);
    for (int32_t k = 0; k < 200; ++k)
        ASSERT_EQ(got[static_cast<size_t>(k)], k) << "picture " << k;
    EXPECT_LE(mostAhead, static_cast<int32_t>(NECWriter::kVideoQueuedAhead));
    EXPECT_EQ(writer->GetVideoFillers(), 0);
    EXPECT_EQ(writer->GetAudioFillers(), 0);
}

TEST_F(NECWriterTest, SoundLaggingThePicturesByMoreThanTheProducersLeadComesWithoutFillers)
{
    // Each picture's sound comes 30 pictures after it (more than the producer's usual lead): the
    // plug-in, waiting for the first picture's sound, lets the queue fill further, and gets
    // every picture and all the sound in order, with no picture or sound made up.
    constexpr int32_t kLag = 30;
    static_assert(kLag > static_cast<int32_t>(NECWriter::kVideoQueuedAhead) &&
                  kLag < static_cast<int32_t>(NECWriter::kMaxVideoQueued));
    constexpr int64_t kSoundSent = int64_t{200} * 1920;
    std::vector<int32_t> got;
    bool audioWhole = true;
    int64_t heard = 0;
    UseScript([&](void* ctx, const char*, NECWriteParams* p) {
        int64_t next = 0;
        bool soundLeft = true;
        for (int k = 0;; ++k) {
            void* data = nullptr;
            if (p->callback(ctx, 5, k, 0, &data) != 1)
                break;
            got.push_back(FrameNumber(data, p->width, p->height));
            // The pictures beyond the sent sound get silence, then no more sound.
            for (; soundLeft && next + 1536 <= int64_t{k + 1} * 1920; next += 1536) {
                soundLeft = p->callback(ctx, 6, static_cast<int>(next), 1536, &data) == 1;
                const auto* s = static_cast<const uint32_t*>(data);
                for (int64_t i = next; soundLeft && i < std::min(next + 1536, kSoundSent); ++i) {
                    audioWhole = audioWhole && s[i - next] == static_cast<uint32_t>(i);
                    heard = i + 1;
                }
            }
        }
        return 1;
    });
    ASSERT_NE(Make(), nullptr);
    ASSERT_EQ(writer->BeginWriting(), RC_OK);
    ASSERT_EQ(Feed(0, kLag, false), 0);
    for (int32_t i = kLag; i < 200 + kLag; ++i) {
        MediaSample v = Picture(i);
        ASSERT_EQ(writer->Write(VideoOut(), &v), 0);
        MediaSample a = Sound(i - kLag);
        ASSERT_EQ(writer->Write(AudioOut(), &a), 0);
    }
    EXPECT_EQ(writer->WriteDone(), RC_OK);
    ASSERT_GE(got.size(), 200u);
    for (int32_t k = 0; k < 200; ++k)
        ASSERT_EQ(got[static_cast<size_t>(k)], k) << "picture " << k;
    EXPECT_TRUE(audioWhole);
    EXPECT_EQ(heard, kSoundSent);
    EXPECT_EQ(writer->GetVideoFillers(), 0);
    EXPECT_EQ(writer->GetAudioFillers(), 0);
}

TEST_F(NECWriterTest, AStopWhileTheProducerWaitsForRoomEndsTheThreadAndRemovesTheFile)
{
    // The plug-in has begun the file and takes one picture, then no more.
    std::atomic<bool> began{false};
    UseScript([&](void* ctx, const char* path, NECWriteParams* p) {
        std::ofstream(path) << "begun";
        void* data = nullptr;
        p->callback(ctx, 5, 0, 0, &data);
        began = true;
        // Waits like a busy encoder, asking the host now and then whether to go on.
        while (p->callback(ctx, 0, 0, 0, nullptr) == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 1;
    });
    ASSERT_NE(Make(), nullptr);
    ASSERT_EQ(writer->BeginWriting(), RC_OK);
    std::thread stopper([&] {
        while (!began)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        win::SetEvent(abort);
    });
    EXPECT_EQ(Feed(0, 1000, false), RC_USER_ABORT);
    stopper.join();
    EXPECT_FALSE(writer->IsRunning());
    EXPECT_TRUE(win::IsSignaled(writer->GetFinishedEvent()));
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(writer->EndWriting(), RC_OK);
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(NECWriterTest, APlugInFailingAfterItsOutputBeganLeavesNoFile)
{
    // The plug-in takes everything, then fails (a full disk while writing the end).
    UseScript([&](void* ctx, const char* path, NECWriteParams* p) {
        std::ofstream(path) << "partial";
        void* data = nullptr;
        for (int k = 0; p->callback(ctx, 5, k, 0, &data) == 1; ++k) {
        }
        return 0;
    });
    ASSERT_NE(Make(), nullptr);
    ASSERT_EQ(writer->BeginWriting(), RC_OK);
    ASSERT_EQ(Feed(0, 50, false), 0);
    EXPECT_EQ(writer->WriteDone(), RC_DISK_FULL);
    EXPECT_FALSE(writer->IsRunning());
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(NECWriterTest, ShortPicturesAreRefused)
{
    UseScript([&](void* ctx, const char* path, NECWriteParams* p) {
        std::ofstream(path) << "begun";
        void* data = nullptr;
        while (p->callback(ctx, 5, 0, 0, &data) == 1) {
        }
        return 1;
    });
    // A byte short of a BGR or a 4:2:0 picture, and a 4:2:0 picture without its chroma.
    struct Case {
        const char* name;
        PixelFormat format;
        bool withoutChroma;
    } cases[] = {{"BGR", PixelFormat::BGR24, false},
                 {"4:2:0", PixelFormat::YUV420P, false},
                 {"4:2:0 without chroma", PixelFormat::YUV420P, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(Make(c.format), nullptr);
        ASSERT_EQ(writer->BeginWriting(), RC_OK);
        MediaSample v = c.format == PixelFormat::BGR24 ? Picture(0) : Planar(0, 0, 0);
        if (c.withoutChroma)
            v.data[1] = v.data[2] = nullptr;
        else
            v.iByteCount -= 1;
        EXPECT_EQ(writer->Write(VideoOut(), &v), RC_DISK_FULL);
        EXPECT_FALSE(writer->IsRunning());
        EXPECT_FALSE(std::filesystem::exists(out));
        writer->EndWriting();
        engine.DestroyWriter(writer);
        writer = nullptr;
    }
}

TEST_F(NECWriterTest, FourTwoZeroPicturesReachThePlugInAsBottomUpBgr)
{
    // The muxer's 4:2:0 pictures are converted into the queued buffer: the plug-in gets the
    // header and the BGR rows bottom-up, in the colours of the picture.
    std::vector<uint8_t> first;
    UseScript([&](void* ctx, const char*, NECWriteParams* p) {
        void* data = nullptr;
        for (int k = 0; p->callback(ctx, 5, k, 0, &data) == 1; ++k)
            if (k == 0) {
                const auto* bytes = static_cast<const uint8_t*>(data);
                first.assign(bytes, bytes + NECWriter::kHeaderBytes + static_cast<size_t>(p->width) * 3 * p->height);
            }
        return 1;
    });
    // The program loads the conversion libraries at its start; so does this test.
    if (!GetAVHelper()->IsLoaded()) {
        ASSERT_EQ(GetAVHelper()->Load(), 0) << GetAVHelper()->GetLoadError();
    }
    ASSERT_NE(Make(PixelFormat::None), nullptr);
    ASSERT_EQ(writer->BeginWriting(), RC_OK);
    // Top quarter white, the next quarter red, the lower half black.
    MediaSample v = Planar(height / 4, height / 2, 0);
    ASSERT_EQ(writer->Write(VideoOut(), &v), 0);
    ASSERT_EQ(writer->WriteDone(), RC_OK);
    ASSERT_EQ(first.size(), NECWriter::kHeaderBytes + static_cast<size_t>(width) * 3 * height);
    int32_t header[3] = {};
    std::memcpy(header, first.data(), sizeof header);
    EXPECT_EQ(header[0], NECWriter::kHeaderBytes);
    EXPECT_EQ(header[1], width);
    EXPECT_EQ(header[2], height);
    // (B, G, R) of picture row `row` (counted from the top) at column `x`: stored bottom-up.
    auto pixel = [&](int row, int x) {
        const uint8_t* p = first.data() + NECWriter::kHeaderBytes +
                           (static_cast<size_t>(height - 1 - row) * width + static_cast<size_t>(x)) * 3;
        return std::vector<int>{p[0], p[1], p[2]};
    };
    struct Expected {
        int row;
        std::vector<int> bgr;
    } rows[] = {{0, {255, 255, 255}}, {height / 4 - 2, {255, 255, 255}}, {height / 4 + 1, {0, 0, 255}},
                {height / 2 - 2, {0, 0, 255}}, {height / 2 + 1, {0, 0, 0}}, {height - 1, {0, 0, 0}}};
    for (const Expected& e : rows)
        for (const int x : {0, width / 2, width - 1}) {
            SCOPED_TRACE(testing::Message() << "row " << e.row << " column " << x);
            const std::vector<int> got = pixel(e.row, x);
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(got[i], e.bgr[i], 3);
        }
}

TEST_F(NECWriterTest, WaitsForThePlugInEndAfterTheLimit)
{
    // Two plug-ins that never finish on their own: one asks for nothing (BeginWriting waits for
    // its first request), one asks for a picture the producer never gives (its own wait for
    // data). Both end as a failure after the limit, with the thread joined and no file.
    for (const bool asks : {false, true}) {
        SCOPED_TRACE(asks);
        UseScript([asks](void* ctx, const char* path, NECWriteParams* p) {
            std::ofstream(path) << "begun";
            void* data = nullptr;
            if (asks)
                return p->callback(ctx, 5, 0, 0, &data) >= 0 ? 1 : 0;
            while (p->callback(ctx, 0, 0, 0, nullptr) == 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return 1;
        });
        ASSERT_NE(Make(), nullptr);
        writer->m_dwWaitLimitMs = 300;
        const int32_t begun = writer->BeginWriting();
        if (!asks || begun != RC_OK) {
            // (A thread slower to start than the limit ends here too.)
            EXPECT_EQ(begun, RC_DISK_FULL);
        } else {
            // The producer has nothing to give; the plug-in's wait runs out and its thread ends
            // (it takes the empty answer for the end of the stream and reports success).
            ASSERT_EQ(win::WaitForSingleObject(writer->GetFinishedEvent(), 30000), win::WAIT_OBJECT_0);
            EXPECT_EQ(writer->WriteDone(), RC_DISK_FULL);
        }
        EXPECT_FALSE(writer->IsRunning());
        EXPECT_TRUE(win::IsSignaled(writer->GetFinishedEvent()));
        EXPECT_FALSE(std::filesystem::exists(out));
        writer->EndWriting();
        engine.DestroyWriter(writer);
        writer = nullptr;
    }
}

TEST_F(NECWriterTest, TwoPassesQueueSoundOnlyInTheSecond)
{
    video->iBitRateMode = 3;
    dest.m_llExpectedDuration = 2000000;   // 3 s of frames in the first pass
    int64_t soundInFirst = -1;
    int secondPassFrames = 0;
    std::vector<uint32_t> heard;   // the second pass's sound, one value a sample (both channels)
    UseScript([&](void* ctx, const char*, NECWriteParams* p) {
        void* data = nullptr;
        // Pass 1: every frame the record announces, then their encoded sizes.
        for (int k = 0; k < p->videoFrames; ++k)
            if (p->callback(ctx, 5, k, 0, &data) != 1)
                return 0;
        // No sound is queued in the first pass.
        soundInFirst = p->callback(ctx, 6, 0, 1536, &data);
        for (int k = 0; k < p->videoFrames; ++k)
            if (p->callback(ctx, 3, 1000, 0, nullptr) != 1)
                return 0;
        // Pass 2: pictures and sound until both end, then the sound until the host has no more
        // (a few blocks at most).
        int64_t next = 0;
        auto hear = [&](int64_t until) {
            for (; next < until; next += 1536) {
                if (p->callback(ctx, 6, static_cast<int>(next), 1536, &data) != 1 || !data)
                    return false;
                const auto* block = static_cast<const uint32_t*>(data);
                heard.insert(heard.end(), block, block + 1536);
            }
            return true;
        };
        bool more = true;
        for (int k = 0; p->callback(ctx, 5, k, 0, &data) == 1; ++k) {
            ++secondPassFrames;
            if (more)
                more = hear(int64_t{k + 1} * 1920);
        }
        if (more)
            hear(next + 4 * 1536);
        return 1;
    });
    ASSERT_NE(Make(), nullptr);
    ASSERT_EQ(writer->GetPassCount(), 2);
    ASSERT_EQ(writer->BeginWriting(), RC_OK);
    ASSERT_EQ(Feed(0, 50), 0);
    EXPECT_EQ(writer->WriteDone(), RC_OK);
    EXPECT_EQ(writer->GetCurrentPass(), 1);
    ASSERT_EQ(Feed(0, 50), 0);
    EXPECT_EQ(writer->WriteDone(), RC_OK);
    EXPECT_EQ(soundInFirst, 0);
    // The last picture comes again while sound of the pass is left.
    EXPECT_GE(secondPassFrames, 50);
    EXPECT_LE(secondPassFrames, 51);
    // All of the second pass's sound, in order, its last short block filled out with silence.
    constexpr size_t kSamples = 50 * 1920;
    ASSERT_EQ(heard.size(), (kSamples + 1535) / 1536 * 1536);
    for (size_t i = 0; i < heard.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(heard[i], i < kSamples ? static_cast<uint32_t>(i) : 0u);
    }
}

TEST_F(NECWriterTest, TheStandInWritesTheFedStreamsWholeAndUprightOrStopsAtTheSizeLimit)
{
    width = 720;
    height = 576;
    video->m_iWidth = width;
    video->m_iHeight = height;
    ASSERT_NE(Make(), nullptr);
    ASSERT_EQ(writer->BeginWriting(), RC_OK);
    ASSERT_EQ(Feed(0, 250, true, true), 0);
    ASSERT_EQ(writer->WriteDone(), RC_OK);
    EXPECT_EQ(writer->EndWriting(), RC_OK);
    EXPECT_NEAR(writer->GetStreamTime(VideoOut()), 10.0, 0.2);
    EXPECT_GT(writer->GetBytesWritten(), 0);

    const std::string probe = Shell("ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,"
                                    "channels,bit_rate -of compact '" + out.string() + "'");
    EXPECT_NE(probe.find("codec_name=mpeg2video|width=720|height=576"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_name=ac3|sample_rate=48000|channels=2"), std::string::npos) << probe;
    const nectest::StreamLengths lengths = nectest::StreamSeconds(out);
    EXPECT_NEAR(lengths.video, 10.0, 0.1) << lengths.text;
    EXPECT_NEAR(lengths.audio, 10.0, 0.1) << lengths.text;
    EXPECT_GT(nectest::BandLuma(out, width, 8), 200.0);
    EXPECT_LT(nectest::BandLuma(out, width, height - 24), 100.0);
    engine.DestroyWriter(writer);
    writer = nullptr;

    // A 1 MB limit ends the file early, as a success, at most one pack over the limit.
    std::filesystem::remove(out);
    dest.m_llSizeLimit = 1 << 20;
    ASSERT_NE(Make(), nullptr);
    ASSERT_EQ(writer->BeginWriting(), RC_OK);
    int32_t fed = 0;
    for (; fed < 250; ++fed)
        if (Feed(fed, fed + 1, true, true) != 0)
            break;
    EXPECT_EQ(writer->WriteDone(), RC_OK);
    EXPECT_TRUE(writer->IsSizeLimitHit());
    EXPECT_EQ(writer->EndWriting(), RC_OK);
    ASSERT_TRUE(std::filesystem::exists(out));
    EXPECT_LE(std::filesystem::file_size(out), (1u << 20) + 2048u);
    EXPECT_GT(std::filesystem::file_size(out), 256u * 1024);
    const std::string shortProbe =
        Shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + out.string() + "'");
    EXPECT_NE(shortProbe.find("mpeg2video"), std::string::npos) << shortProbe;
}

// The stand-in's pass statistics in the user's folder.
std::vector<std::filesystem::path> PassStatsFiles()
{
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    const auto folder = std::filesystem::temp_directory_path() / ("zorvan-" + std::to_string(::getuid()));
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.path().filename().string().rfind("nec-pass-", 0) == 0)
            files.push_back(entry.path());
    return files;
}

// The user's temporary folder of this test alone: other tests' jobs running beside it keep
// their pass statistics in the shared one, where this test would count them as its own.
class PrivateTempFolder {
public:
    PrivateTempFolder()
    {
        const char* old = std::getenv("TMPDIR");
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        std::string pattern = (std::filesystem::temp_directory_path() / "nec-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            m_folder = pattern;
        if (!m_folder.empty())
            ::setenv("TMPDIR", m_folder.c_str(), 1);
    }
    ~PrivateTempFolder()
    {
        if (m_had)
            ::setenv("TMPDIR", m_old.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        std::error_code ec;
        if (!m_folder.empty())
            std::filesystem::remove_all(m_folder, ec);
    }
    bool Made() const { return !m_folder.empty(); }

private:
    std::string m_folder, m_old;
    bool m_had = false;
};

TEST_F(NECWriterTest, TheStandInsTwoPassesGiveFullLengthAudioAndLeaveNoStatistics)
{
    const PrivateTempFolder temp;
    ASSERT_TRUE(temp.Made());
    video->iBitRateMode = 3;
    for (const bool finish : {true, false}) {
        SCOPED_TRACE(finish ? "finished" : "ended in the second pass");
        std::filesystem::remove(out);
        const std::vector<std::filesystem::path> before = PassStatsFiles();
        ASSERT_NE(Make(), nullptr);
        ASSERT_EQ(writer->GetPassCount(), 2);
        ASSERT_EQ(writer->BeginWriting(), RC_OK);
        ASSERT_EQ(Feed(0, 250, true, true), 0);
        ASSERT_EQ(writer->WriteDone(), RC_OK);
        ASSERT_EQ(writer->GetCurrentPass(), 1);
        // Between the passes the statistics are kept in the user's own folder.
        std::vector<std::filesystem::path> ours;
        for (const auto& f : PassStatsFiles())
            if (std::find(before.begin(), before.end(), f) == before.end())
                ours.push_back(f);
        ASSERT_EQ(ours.size(), 1u);
        EXPECT_GT(std::filesystem::file_size(ours[0]), 0u);
        EXPECT_EQ(std::filesystem::status(ours[0].parent_path()).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
        if (finish) {
            ASSERT_EQ(Feed(0, 250, true, true), 0);
            ASSERT_EQ(writer->WriteDone(), RC_OK);
            EXPECT_EQ(writer->EndWriting(), RC_OK);
            // Every picture of the second pass, and its whole length of sound. (The pictures are
            // counted: a still picture at a variable rate leaves packets too small to carry a
            // time each, which makes the video's estimated length useless here.)
            const std::string frames = Shell("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                             "stream=codec_name,nb_read_frames -of csv=p=0 '" + out.string() + "'");
            EXPECT_EQ(frames.substr(0, frames.find_last_not_of(",\n") + 1), "mpeg2video,250");
            const std::string sound = Shell("ffprobe -v error -select_streams a:0 -show_entries "
                                            "stream=codec_name,duration -of csv=p=0 '" + out.string() + "'");
            char name[32] = {};
            double seconds = 0;
            ASSERT_EQ(std::sscanf(sound.c_str(), "%31[^,],%lf", name, &seconds), 2) << sound;
            EXPECT_STREQ(name, "ac3");
            EXPECT_NEAR(seconds, 10.0, 0.1);
        } else {
            // The owner stops feeding and lets the writer go in the middle of the second pass.
            ASSERT_EQ(Feed(0, 50, true, true), 0);
            EXPECT_EQ(writer->EndWriting(), RC_OK);
            EXPECT_FALSE(std::filesystem::exists(out));
        }
        EXPECT_FALSE(std::filesystem::exists(ours[0]));
        engine.DestroyWriter(writer);
        writer = nullptr;
    }
}

} // namespace
} // namespace bnx
