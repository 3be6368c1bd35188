// The resize filter's geometry, row by row: which steps a frame goes through and with which
// sizes, bands and margins.
#include "graphs/VideoResizeFilter.h"

#include <gtest/gtest.h>

using namespace bnx;

namespace {

// One input for ComputeResizeGeometry and the text its steps must print. The trailing fields have
// defaults, so a row names them just when it departs from the plain case.
struct Row {
    const char* name;
    PixelFormat format;
    int32_t srcW, srcH;
    // Matters for the RGB formats alone: the RGB24 row with true starts with a flip, while the
    // YUY2 row with true does not.
    bool bottomUp;
    // Width to height of the displayed picture, with 1.0 meaning that the stored width is kept. So
    // 720x480 at 1.7778 is first widened to 854x480, but at 1.0 it stays 720 wide.
    double srcAspect;
    int32_t destW, destH;
    // Read like the source aspect. A 720x480 destination at 1.7778 is composed at 854x480 and then
    // squeezed to the stored 720, which is why that row ends in a scale step.
    double destAspect;
    // A buffer larger than the target adds margins at the right and bottom, 704 - 640 = 64. A
    // smaller one gives negative margins, 320 - 640 = -320, which cut the picture there.
    int32_t bufW, bufH;
    // Without fit the picture is centred, cut or padded at its own size. With fit and keepAspect,
    // cropToFill chooses between cutting bands off the source and leaving margins in the output.
    bool fit, keepAspect, cropToFill, custom;
    // Applied before the centring: 320x240 in 640x480 leaves (480 - 240) / 2 = 120 above and below
    // and (640 - 320) / 2 = 160 at each side. A zero here makes the geometry invalid.
    int32_t customW, customH;
    const char* expected;   // the steps, or "invalid"
    int32_t targetRight = -1, targetBottom = -1;   // -1: the destination; 0: empty rectangle
    // The crop runs before the pad. With 8/8/10/10 a 720x480 picture becomes 700x464, and padding
    // 8 and 8 brings the height back to 480.
    CVideoCroppingInfo crop = {};
    // A YUV422 source stays as it is if the output is YUV422 too and no other step is needed. Once
    // it is resized, a convert step comes first even for a YUV422 output.
    PixelFormat output = PixelFormat::YUV420P;
};

// The arguments run top, bottom, left, right, first for the crop and then for the pad. The b and m
// groups in the expected texts use the same order.
CVideoCroppingInfo Crop(int t, int b, int l, int r, int pt, int pb, int pl, int pr)
{
    CVideoCroppingInfo c;
    c.m_iCropTop = t;
    c.m_iCropBottom = b;
    c.m_iCropLeft = l;
    c.m_iCropRight = r;
    c.m_iPadTop = pt;
    c.m_iPadBottom = pb;
    c.m_iPadLeft = pl;
    c.m_iPadRight = pr;
    return c;
}

const PixelFormat IYUV = PixelFormat::YUV420P;
const PixelFormat YUY2 = PixelFormat::YUV422;
// The names in the rows differ from the enumerators: RGB24 is BGR24 and RGB32 is RGBA32.
const PixelFormat RGB24 = PixelFormat::BGR24;
const PixelFormat RGB32 = PixelFormat::RGBA32;

// A step prints as its input size > output size, with bands cut from the input after b and margins
// left in the output after m. Both are kept even: the top or left value goes down, the bottom or
// right one up. Fitting 854x480 into 640 wide gives a height of 359, so 121 lines remain, split 60
// and 61 and stored as 60/62. A centre crop from 645 to 640 has 5 columns too many, 2 and 3,
// stored as 2/4. That leaves 639, so a scale to 640 must follow.
const Row kRows[] = {
    {"4:3 source into 640x480", IYUV, 720, 480, false, 1.3333, 640, 480, 1.0, 640, 480, true, false, true, false, 0, 0,
     "aspect 720x480>640x480; out 640x480"},
    {"16:9 margins 60/62", IYUV, 720, 480, false, 1.7778, 640, 480, 1.0, 640, 480, true, true, false, false, 0, 0,
     "aspect 720x480>854x480; fit 854x480>640x480 b0/0/0/0 m60/62/0/0; out 640x480"},
    {"16:9 crop-to-fill bands 106/108", IYUV, 720, 480, false, 1.7778, 640, 480, 1.0, 640, 480, true, true, true,
     false, 0, 0, "aspect 720x480>854x480; fit 854x480>640x480 b0/0/106/108 m0/0/0/0; out 640x480"},
    {"narrow source gets side margins", IYUV, 480, 480, false, 1.0, 640, 480, 1.0, 640, 480, true, true, false, false,
     0, 0, "fit 480x480>640x480 b0/0/0/0 m0/0/80/80; out 640x480"},
    {"stretch without keeping the aspect", YUY2, 720, 576, false, 1.0, 640, 480, 1.0, 640, 480, true, false, true,
     false, 0, 0, "convert 720x576; fit 720x576>640x480 b0/0/0/0 m0/0/0/0; out 640x480"},
    {"anamorphic destination scales after the fit", IYUV, 720, 480, false, 1.7778, 720, 480, 1.7778, 720, 480, true,
     true, true, false, 0, 0, "aspect 720x480>854x480; scale 854x480>720x480; out 720x480"},
    {"centre, odd overhang goes right before the evenness rule", IYUV, 645, 480, false, 1.0, 640, 480, 1.0, 640, 480,
     false, false, true, false, 0, 0, "centre-crop 645x480>639x480 b0/0/2/4; scale 639x480>640x480; out 640x480"},
    {"centre, odd shortfall", IYUV, 640, 475, false, 1.0, 640, 480, 1.0, 640, 480, false, false, true, false, 0, 0,
     "centre-pad 640x475>640x481 m2/4/0/0; scale 640x481>640x480; out 640x480"},
    {"custom size then centred", IYUV, 720, 480, false, 1.0, 640, 480, 1.0, 640, 480, false, false, true, true, 320,
     240, "custom 720x480>320x240; centre-pad 320x240>640x480 m120/120/160/160; out 640x480"},
    {"RGB24 bottom-up is flipped", RGB24, 720, 480, true, 1.0, 720, 480, 1.0, 720, 480, true, false, true, false, 0,
     0, "flip 720x480; convert 720x480; out 720x480"},
    {"RGB32 top-down is not", RGB32, 720, 480, false, 1.0, 720, 480, 1.0, 720, 480, true, false, true, false, 0, 0,
     "convert 720x480; out 720x480"},
    {"YUY2 is never flipped", YUY2, 720, 480, true, 1.0, 720, 480, 1.0, 720, 480, true, false, true, false, 0, 0,
     "convert 720x480; out 720x480"},
    {"YUY2 kept for a YUY2 output when nothing else is done", YUY2, 720, 480, false, 1.0, 720, 480, 1.0, 720, 480,
     true, false, true, false, 0, 0, "out 720x480", -1, -1, {}, YUY2},
    {"YUY2 worked on in 4:2:0 when resized", YUY2, 720, 576, false, 1.0, 720, 480, 1.0, 720, 480, true, false, true,
     false, 0, 0, "convert 720x576; fit 720x576>720x480 b0/0/0/0 m0/0/0/0; out 720x480", -1, -1, {}, YUY2},
    {"stride-padded buffer", IYUV, 640, 480, false, 1.0, 640, 480, 1.0, 704, 480, true, false, true, false, 0, 0,
     "buffer 640x480>704x480 m0/0/0/64; out 704x480"},
    {"empty target rectangle counts as the destination", IYUV, 640, 480, false, 1.0, 640, 480, 1.0, 704, 480, true,
     false, true, false, 0, 0, "buffer 640x480>704x480 m0/0/0/64; out 704x480", 0, 0},
    {"buffer smaller than the picture keeps its top left", IYUV, 640, 480, false, 1.0, 640, 480, 1.0, 320, 240, true,
     false, true, false, 0, 0, "buffer 640x480>320x240 m0/-240/0/-320; out 320x240"},
    {"preset crop and pad", IYUV, 720, 480, false, 1.0, 700, 480, 1.0, 700, 480, true, false, true, false, 0, 0,
     "crop 720x480>700x464 b8/8/10/10; pad 700x464>700x480 m8/8/0/0; out 700x480", -1, -1,
     Crop(8, 8, 10, 10, 8, 8, 0, 0)},
    // Refused geometries: nothing is read or written for them.
    {"no source size", IYUV, 0, 480, false, 1.0, 640, 480, 1.0, 640, 480, true, false, true, false, 0, 0, "invalid"},
    {"source too wide", IYUV, 16385, 480, false, 1.0, 640, 480, 1.0, 640, 480, true, false, true, false, 0, 0,
     "invalid"},
    {"absurd aspect", IYUV, 720, 480, false, 1e9, 640, 480, 1.0, 640, 480, true, false, true, false, 0, 0, "invalid"},
    {"crop eats the picture", IYUV, 720, 480, false, 1.0, 640, 480, 1.0, 640, 480, true, false, true, false, 0, 0,
     "invalid", -1, -1, Crop(240, 240, 0, 0, 0, 0, 0, 0)},
    {"negative pad", IYUV, 720, 480, false, 1.0, 640, 480, 1.0, 640, 480, true, false, true, false, 0, 0, "invalid",
     -1, -1, Crop(0, 0, 0, 0, -2, 0, 0, 0)},
    {"custom size of nothing", IYUV, 720, 480, false, 1.0, 640, 480, 1.0, 640, 480, false, false, true, true, 0, 240,
     "invalid"},
};

} // namespace

TEST(ResizeGeometry, StepsOfTheTable)
{
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        ResizeGeometryInput in;
        in.sourceFormat = row.format;
        in.sourceWidth = row.srcW;
        in.sourceHeight = row.srcH;
        in.sourceBottomUp = row.bottomUp;
        in.sourceAspect = row.srcAspect;
        in.destWidth = row.destW;
        in.destHeight = row.destH;
        in.destAspect = row.destAspect;
        in.bufferWidth = row.bufW;
        in.bufferHeight = row.bufH;
        // Just a negative value is replaced by the destination. A zero has to reach the function
        // unchanged, because one row tests the empty rectangle.
        in.targetRight = row.targetRight < 0 ? row.destW : row.targetRight;
        in.targetBottom = row.targetBottom < 0 ? row.destH : row.targetBottom;
        in.crop = row.crop;
        in.outputFormat = row.output;
        in.resize.m_bFit = row.fit;
        in.resize.m_bKeepPictureAspect = row.keepAspect;
        in.resize.m_bCropToFill = row.cropToFill;
        in.resize.m_bCustomSize = row.custom;
        in.resize.m_iCustomWidth = row.customW;
        in.resize.m_iCustomHeight = row.customH;
        const ResizeGeometry g = ComputeResizeGeometry(in);
        // Describe() is compared for valid geometries alone; a refused one is mapped to the word
        // the table uses, and its error text is printed if the comparison fails.
        EXPECT_EQ(g.valid ? g.Describe() : std::string("invalid"), row.expected) << g.error;
    }
}

// Checks the steps before and after JoinScaleSteps, so a failure shows whether the computation or
// the joining changed.
TEST(ResizeGeometry, ScalingsInARowAreJoined)
{
    struct JoinRow {
        const char* name;
        double srcAspect;
        int32_t srcW, srcH, destW, destH;
        double destAspect;
        bool fit, keepAspect, cropToFill;
        const char* computed;   // the steps one by one
        const char* joined;     // what the filter runs
    };
    // In the PAL row 576 * 4 / 3 gives a display width of 768. The picture is 768 * 720 / 1280 =
    // 432 high, leaving 72 above and below. The second scale changes just the width, so these
    // margins survive the join. Bands are different: 106 and 108 columns of 854 would be 89.4 and
    // 91.1 columns of the 720 wide source, and evening them would shift the picture.
    const JoinRow rows[] = {
        {"16:9 into a 4:3 PAL disc: fit to the display width, then the stored width", 1.7778, 1280, 720, 720, 576,
         4.0 / 3.0, true, true, false, "fit 1280x720>768x576 b0/0/0/0 m72/72/0/0; scale 768x576>720x576; out 720x576",
         "fit 1280x720>720x576 b0/0/0/0 m72/72/0/0; out 720x576"},
        {"aspect then fit with margins", 1.7778, 720, 480, 640, 480, 1.0, true, true, false,
         "aspect 720x480>854x480; fit 854x480>640x480 b0/0/0/0 m60/62/0/0; out 640x480",
         "fit 720x480>640x480 b0/0/0/0 m60/62/0/0; out 640x480"},
        {"a fit that cuts bands stays apart: made even in the source they would move the picture", 1.7778, 720, 480,
         640, 480, 1.0, true, true, true, "aspect 720x480>854x480; fit 854x480>640x480 b0/0/106/108 m0/0/0/0; out 640x480",
         "aspect 720x480>854x480; fit 854x480>640x480 b0/0/106/108 m0/0/0/0; out 640x480"},
        {"margins of the first scaled into the second's output, made even", 1.0, 1280, 720, 704, 576, 4.0 / 3.0, true,
         true, false, "fit 1280x720>768x576 b0/0/0/0 m72/72/0/0; scale 768x576>704x576; out 704x576",
         "fit 1280x720>704x576 b0/0/0/0 m72/72/0/0; out 704x576"},
        {"scalings that undo each other go", 1.7778, 720, 480, 720, 480, 1.7778, true, true, true,
         "aspect 720x480>854x480; scale 854x480>720x480; out 720x480", "out 720x480"},
        {"a single scaling stays", 1.0, 1280, 720, 640, 360, 1.0, true, false, false,
         "fit 1280x720>640x360 b0/0/0/0 m0/0/0/0; out 640x360", "fit 1280x720>640x360 b0/0/0/0 m0/0/0/0; out 640x360"},
        {"a centre crop between scalings keeps them apart", 1.0, 645, 480, 640, 480, 1.0, false, false, true,
         "centre-crop 645x480>639x480 b0/0/2/4; scale 639x480>640x480; out 640x480",
         "centre-crop 645x480>639x480 b0/0/2/4; scale 639x480>640x480; out 640x480"},
    };
    for (const JoinRow& row : rows) {
        SCOPED_TRACE(row.name);
        ResizeGeometryInput in;
        in.sourceFormat = PixelFormat::YUV420P;
        in.sourceWidth = row.srcW;
        in.sourceHeight = row.srcH;
        in.sourceAspect = row.srcAspect;
        // Buffer and target equal the destination here, so no buffer step gets between the
        // scalings and the output.
        in.destWidth = in.bufferWidth = in.targetRight = row.destW;
        in.destHeight = in.bufferHeight = in.targetBottom = row.destH;
        in.destAspect = row.destAspect;
        in.resize.m_bFit = row.fit;
        in.resize.m_bKeepPictureAspect = row.keepAspect;
        in.resize.m_bCropToFill = row.cropToFill;
        const ResizeGeometry computed = ComputeResizeGeometry(in);
        // The text checks make sense for a valid geometry alone, so a refused one ends the test
        // here and shows its error.
        ASSERT_TRUE(computed.valid) << computed.error;
        EXPECT_EQ(computed.Describe(), row.computed);
        EXPECT_EQ(JoinScaleSteps(computed).Describe(), row.joined);
    }

    // Margins of the first step that the second scales by an odd amount: made even, top and
    // left down, bottom and right up; a first step's bands stay as they are.
    ResizeGeometry g;
    g.valid = true;
    // Built by hand to get an odd product: 60 * 200 / 480 = 25, which becomes 24 at the top and 26
    // at the bottom. The bands of 8 are measured in the 720x480 source, which the join leaves
    // alone, so they are not scaled.
    g.steps = {ResizeStep{ResizeStep::Fit, 720, 480, 640, 480, {0, 0, 8, 8}, {60, 60, 0, 0}},
               ResizeStep{ResizeStep::DestScale, 640, 480, 320, 200, {}, {}},
               ResizeStep{ResizeStep::Output, 320, 200, 320, 200, {}, {}}};
    EXPECT_EQ(JoinScaleSteps(g).Describe(), "fit 720x480>320x200 b0/0/8/8 m24/26/0/0; out 320x200");
    // An invalid geometry stays as it is.
    ResizeGeometry invalid;
    // The valid flag is not set, so this also relies on a new geometry starting out as invalid.
    invalid.error = "no";
    EXPECT_FALSE(JoinScaleSteps(invalid).valid);
}

TEST(ResizeGeometry, DisplayWidth)
{
    EXPECT_EQ(ResizeDisplayWidth(720, 480, 1.0), 720);
    EXPECT_EQ(ResizeDisplayWidth(720, 480, 1.7778), 854);   // 853.3 truncated, made even
    EXPECT_EQ(ResizeDisplayWidth(720, 480, 1.3333), 640);   // 639.98
    // The exact ratio must agree with the rounded 1.3333 above. Evening goes upwards, so a product
    // that truncates to 639 still ends at 640.
    EXPECT_EQ(ResizeDisplayWidth(720, 480, 4.0 / 3.0), 640);
    // -1 reports an aspect that gives no usable width, whether far too large or, as in the next
    // check, negative. The table's row with the same 1e9 expects the whole geometry to be refused.
    EXPECT_EQ(ResizeDisplayWidth(720, 480, 1e9), -1);
    EXPECT_EQ(ResizeDisplayWidth(720, 480, -1.0), -1);
}
