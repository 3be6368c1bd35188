// The plug-in's MPEG_Write driven by a scripted host that serves frames and audio through the
// callback; ffprobe and ffmpeg judge what it wrote.
#include "engines/nec/tests/NECTestSupport.h"
#include "platform/nec/NECPlugAPI.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace bnx {
namespace {

using nectest::Shell;

const std::filesystem::path kStandIn = NEC_STANDIN_PATH;

// The buffers handed to the plug-in belong to this object, so it has to outlive the MPEG_Write
// call. The defaults describe ten seconds of PAL: 250 frames at 25 a second.
struct Host {
    int width = 720, height = 576, frames = 250, sampleRate = 48000, channels = 2, fieldOrder = 1;
    std::vector<uint8_t> frame;
    std::vector<int16_t> audio;
    std::vector<int> ids;
    int64_t videoBytes = 0, audioSamples = 0;
    int32_t zeros[3] = {};
    int32_t counts[3] = {};

    // Needs width and height set beforehand. At 720x576 the buffer is 40 + 720 * 3 * 576 = 1244200
    // bytes, the first 40 being room for a header.
    void MakeFrame()
    {
        // Grey picture with a white band in the top 32 rows; rows are stored bottom-up.
        frame.assign(40 + static_cast<size_t>(width) * 3 * height, 64);
        for (int row = 0; row < 32; ++row) {
            // Picture row 0 is stored last: for 576 rows it begins at 40 + 575 * 2160 = 1242040.
            uint8_t* line = frame.data() + 40 + static_cast<size_t>(height - 1 - row) * width * 3;
            std::fill(line, line + width * 3, 255);
        }
    }

    // Static because the plug-in takes a plain function pointer; the Host comes back as the
    // context that was passed to MPEG_Write. The meaning of v1, v2 and out depends on id.
    static int Callback(void* context, int id, int v1, int v2, void* out)
    {
        auto* h = static_cast<Host*>(context);
        h->ids.push_back(id);
        switch (id) {
        case 3: h->videoBytes += v1; return 1;
        case 4: h->audioSamples += v1; return 1;
        case 5:
            // v1 is the frame index. With 250 frames, 0 to 249 get the same picture and 250 gets
            // 0, which ends the pictures and leaves out untouched.
            if (v1 >= h->frames)
                return 0;
            *static_cast<void**>(out) = h->frame.data();
            return 1;
        case 6: {
            // v1 is the first sample and v2 the count per channel. The buffer is reused, so a
            // block handed out earlier is overwritten, or even moved, by the next request.
            h->audio.assign(static_cast<size_t>(v2) * h->channels, 0);
            // The phase follows from the absolute position v1 + i, so the tone runs on without a
            // jump from one block to the next.
            for (int i = 0; i < v2; ++i)
                for (int c = 0; c < h->channels; ++c)
                    h->audio[static_cast<size_t>(i) * h->channels + c] =
                        static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * (v1 + i) / h->sampleRate));
            *static_cast<void**>(out) = h->audio.data();
            return 1;
        }
        case 7: *static_cast<void**>(out) = h->zeros; return 1;
        case 8: *static_cast<void**>(out) = h->counts; return 1;
        // Written as an int straight into out, unlike the requests above that store a pointer
        // there.
        case 9: *static_cast<int*>(out) = h->fieldOrder; return 1;
        default: return 1;
        }
    }
};

class NECStandIn : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running with an interface that did not load.
    void SetUp() override { ASSERT_TRUE(api.Load(kStandIn)) << api.GetLoadError(); }

    // Answers the plug-in's own result, 1 for a written file and 0 for a refusal. The frame rate
    // follows from the height: 576 gives 25/1, any other height 30000/1001.
    int Write(Host& host, const NECEncoderSettings& s, const std::filesystem::path& out, int64_t durationUs)
    {
        host.MakeFrame();
        NECWriteParams p = MakeNECWriteParams(true, host.height == 576 ? 25 : 30000, host.height == 576 ? 1 : 1001,
                                              host.width, host.height, true, host.channels, host.sampleRate, 0,
                                              durationUs);
        p.fieldOrder = host.fieldOrder;
        // Kept in a member because p.settings is a bare pointer into it and must stay valid while
        // MPEG_Write runs.
        block = s.Serialize();
        p.callback = &Host::Callback;
        p.settings = block.data();
        return api.MPEG_Write(&host, out.c_str(), &p, 0);
    }

    // The size code is left to the caller so that a test can pass one that does not fit its
    // frames. Both group lengths last about 0.6 s: 15 pictures at 25 a second, 18 at 29.97.
    static NECEncoderSettings Dvd(int32_t sizeCode, bool pal)
    {
        NECEncoderSettings s;
        s.averageKbps = 6000;
        s.rateControl = 2;
        s.maxKbps = 8000;
        s.bFrames = 2;
        s.gopLength = pal ? 15 : 18;
        s.frameSizeCode = sizeCode;
        s.aspectCode = 2;
        s.audioCodec = NEC_AUDIO_AC3;
        s.audioKbps = 192;
        s.videoSystem = pal ? 1 : 0;
        return s;
    }

    NECPlugAPI api;
    zorvan::test::TempDir temp;
    // Refers into temp and so must be declared after it, as members are initialised in declaration
    // order.
    const std::filesystem::path& dir = temp.path();
    std::array<uint8_t, NECEncoderSettings::kSize> block{};
};

TEST_F(NECStandIn, WritesADvdProgramStreamWithAc3AndKeepsThePictureUpright)
{
    struct Case {
        const char* name;
        int width, height, frames, sizeCode;
        bool pal;
        const char* rate;
    };
    // Both cases last about ten seconds: 250 / 25 = 10 s and 300 * 1001 / 30000 = 10.01 s, inside
    // the 0.1 s tolerance used below.
    for (const Case& c : {Case{"PAL", 720, 576, 250, 0x2000E, true, "25/1"},
                          Case{"NTSC", 720, 480, 300, 0x20005, false, "30000/1001"}}) {
        SCOPED_TRACE(c.name);
        Host host;
        host.width = c.width;
        host.height = c.height;
        host.frames = c.frames;
        const auto out = dir / (std::string(c.name) + ".mpg");
        ASSERT_EQ(Write(host, Dvd(c.sizeCode, c.pal), out, 10000000), 1);
        // The callback order: field order, the two blocks, then frames and audio.
        ASSERT_GE(host.ids.size(), 3u);
        EXPECT_EQ((std::vector<int>(host.ids.begin(), host.ids.begin() + 3)), (std::vector<int>{9, 7, 8}));
        EXPECT_GT(host.videoBytes, 0);
        // Ten seconds at 48000 samples a second, give or take 4800 samples (0.1 s).
        EXPECT_NEAR(static_cast<double>(host.audioSamples), 480000.0, 48000.0 * 0.1);

        const std::string probe = Shell("ffprobe -v error -show_entries format=format_name:stream=codec_name,width,"
                                      "height,r_frame_rate,sample_rate,channels,bit_rate,duration -of compact '" +
                                      out.string() + "'");
        EXPECT_NE(probe.find("format_name=mpeg"), std::string::npos) << probe;
        EXPECT_NE(probe.find("codec_name=mpeg2video|width=" + std::to_string(c.width) + "|height=" +
                             std::to_string(c.height) + "|r_frame_rate=" + c.rate),
                  std::string::npos)
            << probe;
        EXPECT_NE(probe.find("codec_name=ac3|sample_rate=48000|channels=2"), std::string::npos) << probe;
        EXPECT_NE(probe.find("bit_rate=192000"), std::string::npos) << probe;
        const nectest::StreamLengths lengths = nectest::StreamSeconds(out);
        EXPECT_NEAR(lengths.video, 10.0, 0.1) << lengths.text;
        EXPECT_NEAR(lengths.audio, 10.0, 0.1) << lengths.text;

        // The white band is still at the top.
        EXPECT_GT(nectest::BandLuma(out, c.width, 8), 200.0);
        // The bands measured are rows 8 to 23, inside the 32 white rows, and 16 grey rows ending 8
        // above the bottom edge. A picture turned over would swap the two figures.
        EXPECT_LT(nectest::BandLuma(out, c.width, c.height - 24), 100.0);

        // The stream is one a DVD author takes: one title of about ten seconds with AC3.
        const auto disc = dir / (std::string(c.name) + "-disc");
        // The first run adds the title and the second, with -T, writes the disc's table of
        // contents. Because of the &&, rc is the first run's code if that one fails, and otherwise
        // the second's.
        const std::string author = Shell(std::string("VIDEO_FORMAT=") + (c.pal ? "PAL" : "NTSC") + " dvdauthor -o '" +
                                         disc.string() + "' -t '" + out.string() + "' 2>&1 && VIDEO_FORMAT=" +
                                         (c.pal ? "PAL" : "NTSC") + " dvdauthor -o '" + disc.string() +
                                         "' -T 2>&1; echo rc=$?");
        ASSERT_NE(author.find("rc=0"), std::string::npos) << author;
        const std::string listing = Shell("lsdvd -x '" + disc.string() + "' 2>&1");
        // The text stops after the tens digit, so any length from 10 to 19 seconds matches.
        EXPECT_NE(listing.find("Title: 01, Length: 00:00:1"), std::string::npos) << listing;
        EXPECT_EQ(listing.find("Title: 02"), std::string::npos) << listing;
        EXPECT_NE(listing.find("Format: ac3"), std::string::npos) << listing;
    }
}

TEST_F(NECStandIn, RefusesSizesWithoutADvdFrameSizeCode)
{
    // Keeps the default 720x576, so in both calls below the size code is what does not fit.
    Host host;
    host.frames = 5;
    const auto out = dir / "refused.mpg";
    NECEncoderSettings s = Dvd(0, true);
    EXPECT_EQ(Write(host, s, out, 1000000), 0);
    // A code that names another size than the frames is refused the same way.
    s.frameSizeCode = 0x20005;
    EXPECT_EQ(Write(host, s, out, 1000000), 0);
}

} // namespace
} // namespace bnx
