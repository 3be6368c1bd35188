// The navigator into the MPEG-2 decoder of DVD graphs: its pins, the picture types it offers,
// every picture of a title decoded, a range of seconds played alone, and the sub-picture laid
// over the pictures inside its rectangle only. Its AC-3 into the installed audio decoder: the
// decoded sound's times run on where a pack's end cuts a frame header.
#include "graphs/tests/support/GraphTestSupport.h"
#include "platform/dshow/DvdInterfaces.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/dvdnav/Navigator.h"
#include "platform/dvdnav/tests/DvdFixture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace platform::dshow;
using namespace zorvan::graphtest;
namespace fs = std::filesystem;

struct DecodeGraph {
    // `subpicture` false: none shown; `menu`: the disc's root menu is shown instead of title 1.
    DecodeGraph(const fs::path& disc, bool subpicture, bool keepData, bool menu = false)
    {
        platform::dvdnav::RegisterNavigator();
        platform::dshow::RegisterInstalledFilters();
        EXPECT_EQ(nav.CoCreateInstance(GUID_BNX_DVD_NAVIGATOR, nullptr, platform::com::CLSCTX_INPROC_SERVER), S_OK);
        EXPECT_EQ(decoder.CoCreateInstance(platform::dshow::CLSID_ElecardMPEG2VideoDecoder, nullptr,
                                           platform::com::CLSCTX_INPROC_SERVER),
                  S_OK);
        nav->QueryInterface(IID_IDvdControl2, reinterpret_cast<void**>(&control));
        nav->QueryInterface(IID_IBnxDvdNav, reinterpret_cast<void**>(&own));
        EXPECT_EQ(control->SetDVDDirectory(disc.string().c_str()), S_OK);
        EXPECT_EQ(control->PlayTitle(1, 0, nullptr), S_OK);
        EXPECT_EQ(control->SetSubpictureState(subpicture ? 1 : 0, 0, nullptr), S_OK);
        if (menu) {
            EXPECT_EQ(control->ShowMenu(DVD_MENU_Root, 0, nullptr), S_OK);
        }
        journal = std::make_shared<Journal>();
        SinkOptions options;
        options.keepData = keepData;
        sink = CreateRecordingSink(journal, options);
        EXPECT_EQ(graph.Add(nav.Get(), "Brennix DVD Navigator"), S_OK);
        EXPECT_EQ(graph.Add(decoder.Get(), "MainConcept MPEG-2 Video Decoder"), S_OK);
        EXPECT_EQ(graph.Add(sink.Get(), "sink"), S_OK);
        ComPtr<IPin> video, spu, in, sub, out, sinkIn;
        nav->FindPin("Video", &video);
        nav->FindPin("SubPicture", &spu);
        EXPECT_EQ(decoder->FindPin("SubPicture", &sub), S_OK);
        EXPECT_EQ(decoder->FindPin("Video Out", &out), S_OK);
        in = FreePin(decoder.Get(), PINDIR_INPUT);
        EXPECT_EQ(graph.Graph()->ConnectDirect(video.Get(), in.Get(), nullptr), S_OK);
        EXPECT_EQ(graph.Graph()->ConnectDirect(spu.Get(), sub.Get(), nullptr), S_OK);
        sinkIn = FreePin(sink.Get(), PINDIR_INPUT);
        EXPECT_EQ(graph.Graph()->ConnectDirect(out.Get(), sinkIn.Get(), nullptr), S_OK);
        ComPtr<IMediaFilter> mf;
        graph.Graph()->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&mf));
        mf->SetSyncSource(nullptr);
    }
    bool Run()
    {
        if (FAILED(graph.Control()->Run()))
            return false;
        const bool ended = journal->WaitForEndOfStream(std::chrono::seconds(300));
        graph.Control()->Stop();
        return ended;
    }
    ComPtr<IBaseFilter> nav, decoder, sink;
    ComPtr<IDvdControl2> control;
    ComPtr<IBnxDvdNav> own;
    std::shared_ptr<Journal> journal;
    TestGraph graph;
};

class DvdDecode : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        disc = dvdfixture::Disc(&error);
        ASSERT_FALSE(disc.empty()) << error;
    }
    fs::path disc;
};

TEST_F(DvdDecode, EveryPictureOfTheTitleIsDecodedAndTheTypeCarriesItsShape)
{
    DecodeGraph g(disc, false, false);
    // The first type is a VIDEOINFOHEADER2 with the title's 16:9 and the interlacing ffprobe reads.
    const auto type = g.journal->ConnectionType();
    ASSERT_TRUE(type.has_value());
    ASSERT_EQ(type->formattype, FORMAT_VideoInfo2);
    const auto* vih2 = reinterpret_cast<const VIDEOINFOHEADER2*>(type->pbFormat);
    EXPECT_EQ(vih2->dwPictAspectRatioX, 16u);
    EXPECT_EQ(vih2->dwPictAspectRatioY, 9u);
    const auto vob = (disc / "VIDEO_TS" / "VTS_01_1.VOB").string();
    const auto order = zorvan::test::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "stream=field_order", "-of", "csv=p=0", vob});
    const bool interlaced = order.out.find("progressive") == std::string::npos && order.out.find("unknown") == std::string::npos;
    EXPECT_EQ((vih2->dwInterlaceFlags & AMINTERLACE_IsInterlaced) != 0, interlaced) << order.out;

    ASSERT_TRUE(g.Run());
    const auto frames = zorvan::test::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                           "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", vob});
    EXPECT_NEAR(double(g.journal->Count(Entry::Sample)), std::atof(frames.out.c_str()), 1.0);
}

// The pictures of the title's first three seconds, played as a range of their own.
std::vector<Entry> FirstSeconds(const fs::path& disc, bool subpicture)
{
    DecodeGraph g(disc, subpicture, true);
    EXPECT_EQ(g.own->AddSegment(0, 1, 2), S_OK);
    EXPECT_EQ(g.own->CommitSegments(), S_OK);
    EXPECT_TRUE(g.Run());
    return g.journal->Samples();
}

// Bytes of picture `n` that differ between the runs with and without the sub-picture, inside
// the rows its rectangle covers (400 to 459) and in the rows well above it (0 to 299).
struct Difference {
    size_t inside = 0, above = 0;
};
Difference Compare(const std::vector<Entry>& with, const std::vector<Entry>& without, size_t n)
{
    // IYUV or YUY2 or RGB: the rows' bytes.
    const size_t width = 720, height = 576;
    const size_t bytes = with[n].data.size();
    Difference d;
    if (bytes != without[n].data.size() || bytes < width * height)
        return {SIZE_MAX, SIZE_MAX};
    const size_t perRow = bytes >= width * height * 4 ? width * 4 : bytes >= width * height * 2 ? width * 2 : width;
    const bool bottomUp = perRow == width * 4;
    for (size_t row = 0; row < height; ++row) {
        const size_t stored = bottomUp ? height - 1 - row : row;
        for (size_t b = 0; b < perRow; ++b) {
            const size_t at = stored * perRow + b;
            if (with[n].data[at] == without[n].data[at])
                continue;
            if (row >= 400 && row < 460)
                ++d.inside;
            else if (row < 300)
                ++d.above;
        }
    }
    return d;
}

TEST_F(DvdDecode, TheSubpictureIsLaidOverThePicturesOfItsTimeInsideItsRectangleOnly)
{
    const auto with = FirstSeconds(disc, true);
    const auto without = FirstSeconds(disc, false);
    ASSERT_EQ(with.size(), without.size());
    // The range ends after its last second: 75 pictures, give or take the one at the cut.
    EXPECT_NEAR(double(with.size()), 75.0, 2.0);
    ASSERT_GT(with.size(), 70u);
    // The sub-picture shows from 2 s (picture 50). Its data comes in the disc's stream with
    // the pictures of about 2.6 s; the pictures from 2.0 s on wait for it and show it too.
    for (size_t n = 0; n < 70; ++n) {
        SCOPED_TRACE("picture " + std::to_string(n));
        ASSERT_TRUE(with[n].HasTime());
        const double seconds = double(with[n].start) / 1e7;
        const Difference d = Compare(with, without, n);
        EXPECT_EQ(d.above, 0u);
        if (seconds < 1.98)
            EXPECT_EQ(d.inside, 0u) << seconds << " s";
        else
            EXPECT_GT(d.inside, 1000u) << seconds << " s; the rectangle is 300 x 60";
    }
}

// The mean of a picture's bytes over a rectangle of rows and columns (whatever the output
// format: the bytes of those pixels in its first plane).
double MeanOver(const Entry& picture, int x0, int y0, int x1, int y1)
{
    const size_t width = 720, height = 576, bytes = picture.data.size();
    if (bytes < width * height)
        return -1;
    const size_t perPixel = bytes >= width * height * 4 ? 4 : bytes >= width * height * 2 ? 2 : 1;
    const bool bottomUp = perPixel == 4;
    double sum = 0;
    size_t n = 0;
    for (int y = y0; y < y1; ++y) {
        const size_t row = bottomUp ? height - 1 - size_t(y) : size_t(y);
        for (size_t b = size_t(x0) * perPixel; b < size_t(x1) * perPixel; ++b, ++n)
            sum += picture.data[row * width * perPixel + b];
    }
    return n ? sum / double(n) : -1;
}

// The menu disc's root menu through the decoder: the highlighted button is drawn in the
// highlight colour (yellow, brighter than the normal grey), a newly highlighted button shows at
// once on the still (its picture sent again), and the rest of the picture stays as it was.
TEST_F(DvdDecode, TheHighlightedMenuButtonIsDrawnInItsColoursOverTheStill)
{
    std::string error;
    const fs::path menuDisc = dvdfixture::MenuDisc(&error);
    ASSERT_FALSE(menuDisc.empty()) << error;
    DecodeGraph g(menuDisc, true, true, true);
    ComPtr<IDvdInfo2> info;
    g.nav->QueryInterface(IID_IDvdInfo2, reinterpret_cast<void**>(&info));
    ASSERT_EQ(g.graph.Control()->Run(), S_OK);
    // One second of menu at 25 pictures a second, held as a still.
    ASSERT_TRUE(g.journal->WaitFor([](const std::vector<Entry>& entries) {
        return std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.kind == Entry::Sample; }) >= 25;
    }, std::chrono::seconds(120)));
    const Entry first = g.journal->Samples().back();
    const double button1 = MeanOver(first, 110, 110, 290, 190), button2 = MeanOver(first, 430, 110, 610, 190);
    const double blue = MeanOver(first, 110, 300, 610, 400);
    EXPECT_GT(button1, button2 + 20) << "button 1, highlighted, is yellow; button 2 grey";
    EXPECT_NE(button2, blue) << "the buttons' sub-picture is laid over the menu";

    const size_t before = g.journal->Samples().size();
    ASSERT_EQ(g.control->SelectAtPosition(500, 150), S_OK);
    ASSERT_TRUE(g.journal->WaitFor([&](const std::vector<Entry>& entries) {
        return size_t(std::count_if(entries.begin(), entries.end(),
                                    [](const Entry& e) { return e.kind == Entry::Sample; })) > before;
    }, std::chrono::seconds(60))) << "the still is sent again with button 2 highlighted";
    const Entry again = g.journal->Samples().back();
    EXPECT_FALSE(again.HasTime()) << "shown at once";
    EXPECT_NEAR(MeanOver(again, 430, 110, 610, 190), button1, 3);
    EXPECT_NEAR(MeanOver(again, 110, 110, 290, 190), button2, 3);
    EXPECT_NEAR(MeanOver(again, 110, 300, 610, 400), blue, 1);

    // Pointing beside the buttons keeps the highlight and sends nothing.
    const size_t shown = g.journal->Samples().size();
    EXPECT_EQ(g.control->SelectAtPosition(10, 10), S_FALSE);
    EXPECT_EQ(g.journal->Samples().size(), shown);
    g.graph.Control()->Stop();
}

// 4 s of PAL pictures (352x288, to be quick) with 160 kbit/s AC-3, muxed by ffmpeg: 2015 bytes
// of AC-3 a pack and 640-byte frames put a frame's first bytes at the very end of a pack
// that carries a time (one frame in 4 s). ffmpeg's one thread makes the same bytes on every
// machine.
fs::path CutHeaderDisc(std::string* error)
{
    return zorvan::test::SharedFixtures(
        "dvd-ac3-cut-header-1",
        [](const fs::path& dir) -> std::string {
            const fs::path mpg = dir / "title.mpg";
            auto r = zorvan::test::Run({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                        "testsrc=size=352x288:rate=25:duration=4", "-f", "lavfi", "-i",
                                        "sine=440:duration=4", "-target", "pal-dvd", "-s", "352x288", "-aspect", "4:3",
                                        "-b:v", "500k", "-threads", "1", "-c:a", "ac3", "-b:a", "160k", mpg.string()});
            if (r.exitCode != 0)
                return "ffmpeg: " + r.err;
            const std::string disc = (dir / "DISC").string();
            r = zorvan::test::Run({"sh", "-c", "VIDEO_FORMAT=PAL dvdauthor -o '" + disc + "' -t '" + mpg.string() +
                                                   "' && VIDEO_FORMAT=PAL dvdauthor -o '" + disc + "' -T"});
            if (r.exitCode != 0)
                return "dvdauthor: " + r.out + r.err;
            return std::string();
        },
        error);
}

// The time a pack carries is that of the first frame starting in it. A frame whose header
// begins at the end of one pack and ends in the next is found by the decoder's frame parser only
// in the next pack, whose time is the frame after it: given that time, the frame would play one
// frame late and the next on top of it (ffmpeg's own reader does so with this disc).
TEST(DvdAudio, Ac3TimesRunOnWhereAPackEndCutsAFrameHeader)
{
    for (const char* program : {"ffmpeg", "ffprobe", "dvdauthor"})
        if (!zorvan::test::HaveProgram(program))
            GTEST_SKIP() << program << " is needed";
    std::string error;
    const fs::path made = CutHeaderDisc(&error);
    ASSERT_FALSE(made.empty()) << error;
    const fs::path disc = made / "DISC";
    // The disc has the cut header: ffmpeg's reader gives two AC-3 packets one time.
    const auto packets = zorvan::test::Run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                            "packet=pts_time", "-of", "csv=p=0",
                                            (disc / "VIDEO_TS" / "VTS_01_1.VOB").string()});
    ASSERT_EQ(packets.exitCode, 0) << packets.err;
    {
        std::istringstream lines(packets.out);
        std::string line, previous;
        bool repeated = false;
        while (std::getline(lines, line)) {
            repeated = repeated || (!line.empty() && line == previous);
            previous = line;
        }
        ASSERT_TRUE(repeated) << "no frame header cut by a pack's end: the test checks nothing";
    }

    platform::dvdnav::RegisterNavigator();
    platform::dshow::RegisterInstalledFilters();
    ComPtr<IBaseFilter> nav, decoder;
    ASSERT_EQ(nav.CoCreateInstance(GUID_BNX_DVD_NAVIGATOR, nullptr, platform::com::CLSCTX_INPROC_SERVER), S_OK);
    ASSERT_EQ(decoder.CoCreateInstance(CLSID_MainConceptMPEGAudioDecoder, nullptr, platform::com::CLSCTX_INPROC_SERVER),
              S_OK);
    ComPtr<IDvdControl2> control;
    ASSERT_EQ(nav->QueryInterface(IID_IDvdControl2, reinterpret_cast<void**>(&control)), S_OK);
    ASSERT_EQ(control->SetDVDDirectory(disc.string().c_str()), S_OK);
    ASSERT_EQ(control->PlayTitle(1, 0, nullptr), S_OK);
    auto pictures = std::make_shared<Journal>();
    auto sound = std::make_shared<Journal>();
    TestGraph graph;
    ComPtr<IBaseFilter> pictureSink = CreateRecordingSink(pictures, {});
    ComPtr<IBaseFilter> soundSink = CreateRecordingSink(sound, {});
    ASSERT_EQ(graph.Add(nav.Get(), "Brennix DVD Navigator"), S_OK);
    ASSERT_EQ(graph.Add(decoder.Get(), "decoder"), S_OK);
    ASSERT_EQ(graph.Add(pictureSink.Get(), "pictures"), S_OK);
    ASSERT_EQ(graph.Add(soundSink.Get(), "sound"), S_OK);
    ComPtr<IPin> video, ac3;
    ASSERT_EQ(nav->FindPin("Video", &video), S_OK);
    ASSERT_EQ(nav->FindPin("AC3", &ac3), S_OK);
    ASSERT_EQ(graph.Graph()->ConnectDirect(video.Get(), FreePin(pictureSink.Get(), PINDIR_INPUT).Get(), nullptr), S_OK);
    ASSERT_EQ(graph.Graph()->ConnectDirect(ac3.Get(), FreePin(decoder.Get(), PINDIR_INPUT).Get(), nullptr), S_OK);
    ASSERT_EQ(graph.Graph()->ConnectDirect(FreePin(decoder.Get(), PINDIR_OUTPUT).Get(),
                                           FreePin(soundSink.Get(), PINDIR_INPUT).Get(), nullptr),
              S_OK);
    ComPtr<IMediaFilter> mf;
    graph.Graph()->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&mf));
    mf->SetSyncSource(nullptr);
    ASSERT_EQ(graph.Control()->Run(), S_OK);
    const bool ended = sound->WaitForEndOfStream(std::chrono::seconds(120));
    graph.Control()->Stop();
    ASSERT_TRUE(ended);

    // Every piece of decoded sound starts where the one before it ended (to a tenth of a
    // millisecond), from the title's start to its end.
    const auto samples = sound->Samples();
    ASSERT_FALSE(samples.empty());
    ASSERT_TRUE(samples.front().HasTime());
    EXPECT_LT(samples.front().start, 1'000'000);
    REFERENCE_TIME end = samples.front().start;
    int jumps = 0;
    for (const Entry& e : samples) {
        ASSERT_TRUE(e.HasTime());
        if (std::abs(e.start - end) > 1000 && ++jumps <= 4)
            ADD_FAILURE() << "sound at " << double(e.start) / 1e7 << " s after sound that ended at " << double(end) / 1e7
                          << " s";
        end = e.stop;
    }
    EXPECT_EQ(jumps, 0);
    EXPECT_NEAR(double(end) / 1e7, 4.0, 0.1);
}

} // namespace
