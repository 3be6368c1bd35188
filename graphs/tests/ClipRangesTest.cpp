// The clip's range list, the frame-rate flag rules and the editor's small arithmetic, as tables.
#include "engine/model/EngineDefs.h"
#include "graphs/ClipEntry.h"
#include "graphs/DShowMediaEditor.h"
#include "graphs/FrameRangeMapper.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace {

using namespace bnx;
using Span = std::pair<int64_t, int64_t>;   // microseconds, both ends included

// Nothing is checked or sorted here: reversed and negative spans go through as given, which the
// SetRanges test depends on.
CFrameRangeList List(const std::vector<Span>& spans)
{
    CFrameRangeList list;
    for (auto [a, b] : spans) {
        tagFrameRange r;
        r.llFirst = a;
        r.llLast = b;
        list.push_back(r);
    }
    return list;
}

// As pairs, the ranges can be compared with a whole expected list at once, order and count
// included.
std::vector<Span> Spans(const CFrameRangeMapper& m)
{
    std::vector<Span> out;
    for (const auto& r : m.GetRanges())
        out.emplace_back(r.llFirst, r.llLast);
    return out;
}

// The spans in "added" go in one at a time, in the order written, since the order of arrival is
// part of what is tested.
struct RangeCase {
    const char* what;
    std::vector<Span> added;
    std::vector<Span> expected;
};

// The total is in 100 ns units while the spans are in microseconds, so a span that reaches the end
// of the input stops at 10'000'000, not at 100'000'000.
constexpr int64_t kTotal = 100'000'000;   // 10 s in 100 ns

TEST(FrameRangeMapper, AddRangeKeepsSortedRangesAndMergesWhatTouches)
{
    // An empty expected list stands for the whole input. A range that misses 50 ms at the front
    // and 100 ms at the end still counts as whole, while one that misses 200 ms at the front is
    // kept as a range.
    const RangeCase cases[] = {
        {"apart, in order", {{1'000'000, 2'000'000}, {5'000'000, 6'000'000}}, {{1'000'000, 2'000'000}, {5'000'000, 6'000'000}}},
        {"apart, reversed", {{5'000'000, 6'000'000}, {1'000'000, 2'000'000}}, {{1'000'000, 2'000'000}, {5'000'000, 6'000'000}}},
        {"50 ms apart merge", {{1'000'000, 2'000'000}, {2'050'000, 3'000'000}}, {{1'000'000, 3'000'000}}},
        {"inside one window", {{1'000'000, 3'000'000}, {1'500'000, 2'000'000}}, {{1'000'000, 3'000'000}}},
        {"start in a window only", {{1'000'000, 2'000'000}, {1'950'000, 4'000'000}}, {{1'000'000, 4'000'000}}},
        {"end in a window only", {{2'000'000, 3'000'000}, {500'000, 2'050'000}}, {{500'000, 3'000'000}}},
        {"start and end in two windows",
         {{1'000'000, 2'000'000}, {3'000'000, 4'000'000}, {5'000'000, 6'000'000}, {1'500'000, 5'500'000}},
         {{1'000'000, 6'000'000}}},
        {"three overlapping give one", {{1'000'000, 3'000'000}, {2'000'000, 4'000'000}, {3'500'000, 5'000'000}},
         {{1'000'000, 5'000'000}}},
        // Neither end lies in a window, yet the range covers two: it must not play them twice.
        {"swallows several windows", {{2'000'000, 2'500'000}, {4'000'000, 4'500'000}, {1'000'000, 6'000'000}},
         {{1'000'000, 6'000'000}}},
        {"whole input within the tolerance", {{50'000, 9'900'000}}, {}},
        {"whole input made of two", {{0, 5'000'000}, {5'000'000, 10'000'000}}, {}},
        {"start beyond the tolerance stays", {{200'000, 10'000'000}}, {{200'000, 10'000'000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CFrameRangeMapper m;
        // The total has to be set before ranges are added, or the mapper could not tell when they
        // cover the whole input. The tolerance of 0 asked for here is raised to kMinTolerance.
        m.SetRanges({}, kTotal, 0);
        for (auto s : c.added)
            m.AddRange(List({s}).front());
        EXPECT_EQ(Spans(m), c.expected);
    }
}

TEST(FrameRangeMapper, SetRangesClipsOrDropsBadRangesAndKeepsTheToleranceFloor)
{
    CFrameRangeMapper m;
    // In order: reversed, dropped; wholly before 0, dropped; -1 s to 1 s, cut to start at 0; 8 s
    // to 50 s, cut to the 10 s total; wholly past the end, dropped.
    m.SetRanges(List({{3'000'000, 2'000'000}, {-5'000'000, -1}, {-1'000'000, 1'000'000}, {8'000'000, 50'000'000},
                      {20'000'000, 30'000'000}}),
                kTotal, 40'000);
    // The 40'000 asked for lies below the floor, so the floor wins; the 400'000 further down lies
    // above it and is taken as it is.
    EXPECT_EQ(m.GetTolerance(), CFrameRangeMapper::kMinTolerance);
    EXPECT_EQ(Spans(m), (std::vector<Span>{{0, 1'000'000}, {8'000'000, 10'000'000}}));
    m.SetRanges(List({{1'000'000, 2'000'000}}), kTotal, 400'000);
    EXPECT_EQ(m.GetTolerance(), 400'000);
}

TEST(FrameRangeMapper, MapPositionWalksTheRanges)
{
    CFrameRangeMapper m;
    // Both ends are included, so 1'000'000 to 1'999'999 lasts exactly 1'000'000 microseconds, or
    // 10'000'000 units of 100 ns. Clip and source positions below are in those units: clip
    // 15'000'000 is 5'000'000 into the second range, which starts at 50'000'000, giving
    // 55'000'000.
    m.SetRanges(List({{1'000'000, 1'999'999}, {5'000'000, 5'999'999}}), kTotal, 0);
    struct Case {
        int64_t clip;
        bool found;
        int64_t source;
        int index;
    } const cases[] = {
        {0, true, 10'000'000, 0},
        {9'999'999, true, 19'999'999, 0},
        {10'000'000, true, 50'000'000, 1},          // the second range starts where the first ended
        {15'000'000, true, 55'000'000, 1},
        {19'999'999, true, 59'999'999, 1},
        {20'000'000, false, 0, -1},                 // past the end: none
        {-1, false, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clip);
        int64_t source = 0;
        int index = -1;
        EXPECT_EQ(m.MapPosition(c.clip, &source, &index), c.found);
        // When nothing is found only the return value is checked; the outputs are not part of the
        // expectation.
        if (c.found) {
            EXPECT_EQ(source, c.source);
            EXPECT_EQ(index, c.index);
        }
    }
    // With no ranges set, even position 0 maps to nothing, and the caller may pass null for the
    // source.
    CFrameRangeMapper empty;
    EXPECT_FALSE(empty.MapPosition(0, nullptr));
}

TEST(ClipEntry, VideoChainFlagsFollowTheSourceFormat)
{
    ClipSourceComponents none;
    ClipSourceComponents mkv;
    mkv.matroskaDecoder1024 = true;
    mkv.mpeg2DecoderChoice = 2;
    ClipSourceComponents rm;
    rm.realMediaSplitter1009 = true;
    ClipSourceComponents chosen;
    chosen.mpeg2DecoderChoice = 2;
    // The whole flag word is compared, so an extra bit fails a case just as a lacking one does.
    // 320 is 0x140, two bits at once, and the 32 of the Matroska case is the same bit as the 0x20
    // of WMV.
    struct Case {
        const char* what;
        int mode;
        bool decoded;
        int32_t format;
        bool adjust;
        ClipSourceComponents components;
        uint32_t flags;
    } const cases[] = {
        {"play, not decoded", EDITOR_MODE_PLAY, false, FORMAT_ID_AVI, false, none, 1},
        {"play, adjusted", EDITOR_MODE_PLAY, true, FORMAT_ID_MPEG2, true, none, 1},
        {"play, Matroska decoder 1.0.2.4", EDITOR_MODE_PLAY, true, FORMAT_ID_MATROSKA, true, mkv, 32},
        {"convert, Matroska without the decoder", EDITOR_MODE_CONVERT, true, FORMAT_ID_MATROSKA, false, none, 0},
        {"convert, RealMedia splitter 1.0.0.9", EDITOR_MODE_CONVERT, true, FORMAT_ID_REALMEDIA, false, rm, 320},
        {"play, RealMedia splitter 1.0.0.9", EDITOR_MODE_PLAY, true, FORMAT_ID_REALMEDIA, false, rm, 0},
        {"convert, MPEG-1 without a chosen decoder", EDITOR_MODE_CONVERT, true, FORMAT_ID_MPEG1, false, none, 0x10},
        {"convert, MPEG-2 with a chosen decoder", EDITOR_MODE_CONVERT, true, FORMAT_ID_MPEG2, false, chosen, 0},
        {"convert, DVD-PAL MPEG is not MPEG-1/2 here", EDITOR_MODE_CONVERT, true, FORMAT_ID_DVD_PAL, false, none, 0},
        {"convert, WMV", EDITOR_MODE_CONVERT, true, FORMAT_ID_WMV, false, none, 0x20},
        {"scan, DVD", EDITOR_MODE_SCAN_AUDIO, true, FORMAT_ID_DVD, false, none, 0x1000},
        {"convert, adjusted, DVD", EDITOR_MODE_CONVERT, true, FORMAT_ID_DVD, true, none, 0x1000},
        {"convert, not decoded", EDITOR_MODE_CONVERT, false, FORMAT_ID_AVI, false, none, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ComputeVideoChainFlags(c.mode, c.decoded, c.format, c.adjust, c.components), c.flags);
    }
}

TEST(MediaEditor, FrameDurationsAndDownloadTotalsNeverDivideByNothing)
{
    // The duration is 10'000'000 * scale / rate, truncated: 30000/1001 gives 333'666.67 and so
    // 333'666. A rate of zero or less, or a scale of zero, gives a fixed fallback of 5'338'666
    // instead of a division.
    EXPECT_EQ(FrameDurationOf(25, 1), 400'000);
    EXPECT_EQ(FrameDurationOf(30000, 1001), 333'666);
    EXPECT_EQ(FrameDurationOf(-1, 1), 10'000'000LL * 16016 / 30000);
    EXPECT_EQ(FrameDurationOf(0, 1), 10'000'000LL * 16016 / 30000);
    EXPECT_EQ(FrameDurationOf(25, 0), 10'000'000LL * 16016 / 30000);

    // 500 * 100 / 50 is 1000. At 0 percent the total cannot be known, and the answer is 0.
    EXPECT_EQ(DownloadTotalFromPercent(500, 50), 1000);
    EXPECT_EQ(DownloadTotalFromPercent(500, 0), 0);
    // current x 100 overflows 64 bits here; the total saturates instead of wrapping.
    EXPECT_EQ(DownloadTotalFromPercent(std::numeric_limits<int64_t>::max() / 2, 1), std::numeric_limits<int64_t>::max());
    // Here current x 100 would overflow too, yet the true total fits and must come back exactly.
    // Saturation has to depend on the result, not on the product.
    EXPECT_EQ(DownloadTotalFromPercent(std::numeric_limits<int64_t>::max() / 2, 100), std::numeric_limits<int64_t>::max() / 2);
}

TEST(MediaEditor, VolumesBecomeDecibelsOfTheRenderer)
{
    // The values follow 1000 * log10(1 + volume / 10000): -5000 gives log10(0.5), or -301, and
    // -9999 gives log10(0.0001), or -4000. At -10000 the logarithm has no value, so the floor of
    // -10000 is used, and lower volumes stay there.
    const std::pair<long, long> cases[] = {{0, 0}, {-5000, -301}, {-9000, -1000}, {-9999, -4000}, {-10000, -10000},
                                           {-20000, -10000}};
    for (auto [volume, decibels] : cases)
        EXPECT_EQ(VolumeToDecibels(volume), decibels) << volume;
    EXPECT_EQ(CAudioMixer().SetSpeakersVolume(65535), CAudioMixer::MMSYSERR_NODRIVER);
}

TEST(MediaEditor, VideoIsFittedCentredAndEvenInItsPlaceholder)
{
    using platform::dshow::RECT;
    auto rect = [](long l, long t, long r, long b) {
        RECT x;
        x.left = l, x.top = t, x.right = r, x.bottom = b;
        return x;
    };
    const RECT box = rect(0, 0, 640, 480);
    // The video shrinks to fit but is never enlarged, and is then centred. 1920x1080 is scaled by
    // 1/3 to 640x360, leaving (480 - 360) / 2 = 60 above and below. 333x201 is rounded up to
    // 334x202, so left is (640 - 334) / 2 = 153 and right is 487.
    struct Case {
        const char* what;
        long w, h;
        RECT placeholder, expected;
    } const cases[] = {
        {"1080p into 640x480: width-bound", 1920, 1080, box, rect(0, 60, 640, 420)},
        {"tall video: height-bound", 480, 960, box, rect(200, 0, 440, 480)},
        {"small video keeps its size", 320, 240, box, rect(160, 120, 480, 360)},
        {"odd sizes made even", 333, 201, box, rect(153, 139, 487, 341)},
        {"offset placeholder", 1920, 1080, rect(10, 20, 650, 500), rect(10, 80, 650, 440)},
        {"no native size fills the placeholder", 0, 0, box, box},
        {"negative native size fills the placeholder", -4, 3, box, box},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RECT r = FitVideoInPlaceholder(c.w, c.h, c.placeholder);
        EXPECT_EQ(r.left, c.expected.left);
        EXPECT_EQ(r.top, c.expected.top);
        EXPECT_EQ(r.right, c.expected.right);
        EXPECT_EQ(r.bottom, c.expected.bottom);
    }
}

} // namespace
