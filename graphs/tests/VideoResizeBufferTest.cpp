// A downstream buffer smaller than the picture: the filter hands over the part that fits and
// writes nothing past the buffer (run under the address sanitizer).
#include "graphs/tests/ResizeTestSupport.h"

#include "engine/model/AVHelper.h"

#include <gtest/gtest.h>

using namespace zorvan::graphtest;

TEST(VideoResizeBuffer, SmallDownstreamBufferGetsAClippedFrame)
{
    ASSERT_EQ(bnx::GetAVHelper()->Load(), 0) << bnx::GetAVHelper()->GetLoadError();
    constexpr LONG kGranted = 1000;
    // The sink's type states a 640x480 picture but an image size of 1000 bytes, so its
    // allocator grants buffers of that size.
    CMediaType small = VideoType(MEDIASUBTYPE_IYUV, 640, 480, 400000);
    reinterpret_cast<VIDEOINFOHEADER*>(small.pbFormat)->bmiHeader.biSizeImage = kGranted;
    small.SetSampleSize(kGranted);

    for (const GUID& subtype : {MEDIASUBTYPE_IYUV, MEDIASUBTYPE_RGB24}) {
        const bool rgb = subtype == MEDIASUBTYPE_RGB24;
        // 720x480 scaled to 640x480, so the picture is made by the filter, not copied.
        std::vector<BYTE> frame(rgb ? 720 * 480 * 3 : 720 * 480 * 3 / 2, 0x80);
        ResizeJob job;
        job.input = VideoType(subtype, 720, 480, 400000);
        job.frames = {Frame(frame, 0), Frame(frame, 400000)};
        job.outputType = small;
        job.configure = [](bnx::CVideoResizeFilter& f) {
            bnx::CBasicVideoInfo src, dst;
            src.m_iWidth = 720;
            src.m_iHeight = 480;
            dst.m_iWidth = 640;
            dst.m_iHeight = 480;
            f.SetResizeParams(&src, &dst, nullptr, nullptr, 400000);
        };
        ResizeRun run = RunResize(job);
        ASSERT_EQ(run.connected, S_OK);
        ASSERT_TRUE(run.completed);
        ASSERT_EQ(run.samples.size(), 2u);
        for (const Entry& e : run.samples) {
            EXPECT_EQ(e.length, kGranted);
            // The top rows of a mid-grey picture: luma 128, or 126 for RGB grey in video range.
            ASSERT_EQ(e.data.size(), size_t(kGranted));
            const int luma = rgb ? 126 : 128;
            EXPECT_NEAR(e.data[0], luma, 2);
            EXPECT_NEAR(e.data[kGranted - 1], luma, 2);
        }
    }
}
