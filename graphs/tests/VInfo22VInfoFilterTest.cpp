// The VideoInfo2 converter between a scripted source and a recording sink: the type it offers
// and accepts, the aspect ratio it reports, the frames it copies.
#include "graphs/VInfo22VInfoFilter.h"
#include "graphs/tests/support/GraphTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace zorvan::graphtest;
using bnx::CVInfo22VInfoFilter;

namespace {

// YUY2 takes two bytes a pixel, so a frame is 64 * 36 * 2 = 4608 bytes.
constexpr LONG kW = 64, kH = 36, kFrame = kW * kH * 2;

// Keeps each reported ratio in order, so a test can check how often the owner was called as well
// as with what. Both methods take the lock, and Ratios returns a copy that the caller can read
// after the lock is released.
class RecordingOwner : public bnx::IVInfo2Owner {
public:
    void SetSourceAspectRatio(double ratio) override
    {
        std::lock_guard lock(m_lock);
        m_ratios.push_back(ratio);
    }
    std::vector<double> Ratios()
    {
        std::lock_guard lock(m_lock);
        return m_ratios;
    }

private:
    std::mutex m_lock;
    std::vector<double> m_ratios;
};

// The plain pointer gives access to the class's own methods; ref is what keeps the object alive,
// so filter must not be used after ref is gone.
struct Converter {
    CVInfo22VInfoFilter* filter = nullptr;
    ComPtr<IBaseFilter> ref;
};

// A new filter starts with a reference count of zero, and the query for IBaseFilter takes the
// first reference into ref. The owner is handed over as a plain pointer, so the tests declare it
// before the converter and it is destroyed after it.
Converter MakeConverter(RecordingOwner* owner)
{
    HRESULT hr = S_OK;
    Converter c;
    c.filter = new CVInfo22VInfoFilter(nullptr, &hr);
    c.filter->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&c.ref));
    c.filter->SetOwner(owner);
    return c;
}

CMediaType Vih2(DWORD x, DWORD y)
{
    return VideoType(MEDIASUBTYPE_YUY2, kW, kH, 400000, true, x, y);
}

// Byte i is i * 7 + seed, cut to eight bits: seed 0 starts 0, 7, 14 and seed 1 starts 1, 8, 15.
// Frames with neighbouring seeds differ in every byte, so a repeated or swapped frame shows up.
std::vector<BYTE> Picture(int seed)
{
    std::vector<BYTE> data(kFrame);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<BYTE>(i * 7 + seed);
    return data;
}

TEST(VInfo22VInfoFilter, WidescreenVideoInfo2BecomesVideoInfoAndTheOwnerHearsSixteenToNine)
{
    RecordingOwner owner;
    auto conv = MakeConverter(&owner);
    SourceScript script;
    script.types = {Vih2(16, 9)};
    for (int i = 0; i < 3; ++i) {
        ScriptedSample s = Timed(i * 400000LL, (i + 1) * 400000LL);
        s.data = Picture(i);
        s.length = kFrame;
        s.mediaTime = {{i, i + 1}};
        // Discontinuity is set on the first sample alone and the sync point is missing on the
        // middle one alone, so a converter that gave all samples the same flags would fail below.
        s.discontinuity = i == 0;
        s.syncPoint = i != 1;
        script.samples.push_back(s);
    }
    auto journal = std::make_shared<Journal>();
    SinkOptions options;
    options.keepData = true;
    TestGraph g;
    ASSERT_EQ(S_OK, g.Add(CreateScriptedSource(script), "source"));
    ASSERT_EQ(S_OK, g.Add(conv.ref, "BNX VideoInfo2 To CBasicVideoInfo"));
    ASSERT_EQ(S_OK, g.Add(CreateRecordingSink(journal, options), "sink"));
    ASSERT_EQ(S_OK, g.ConnectChain());

    // The ratio is reported once while connecting, before a frame has run.
    ASSERT_EQ(1u, owner.Ratios().size());
    EXPECT_DOUBLE_EQ(16.0 / 9.0, owner.Ratios()[0]);
    EXPECT_DOUBLE_EQ(16.0 / 9.0, conv.filter->GetSourceAspectRatio());
    const auto out = journal->ConnectionType();
    ASSERT_TRUE(out);
    EXPECT_EQ(FORMAT_VideoInfo, out->formattype);
    EXPECT_EQ(MEDIASUBTYPE_YUY2, out->subtype);
    ASSERT_GE(out->cbFormat, sizeof(VIDEOINFOHEADER));
    const auto* in2 = reinterpret_cast<const VIDEOINFOHEADER2*>(script.types[0].pbFormat);
    const auto* v = reinterpret_cast<const VIDEOINFOHEADER*>(out->pbFormat);
    // The bitmap header lies further into a VIDEOINFOHEADER2 than into a VIDEOINFOHEADER, because
    // the aspect ratio and other fields come before it. Equal bytes show that it was moved to its
    // new place, not just cut off with the block.
    EXPECT_EQ(0, std::memcmp(&in2->bmiHeader, &v->bmiHeader, sizeof(BITMAPINFOHEADER)));
    EXPECT_EQ(in2->rcSource, v->rcSource);
    EXPECT_EQ(400000, v->AvgTimePerFrame);

    ASSERT_TRUE(g.RunToCompletion(*journal));
    const auto samples = journal->Samples();
    ASSERT_EQ(3u, samples.size());
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Picture(i), samples[i].data);
        EXPECT_EQ(i * 400000LL, samples[i].start);
        EXPECT_EQ((i + 1) * 400000LL, samples[i].stop);
        EXPECT_TRUE(samples[i].hasMediaTime);
        EXPECT_EQ(i, samples[i].mediaStart);
        EXPECT_EQ(i == 0, samples[i].discontinuity);
        EXPECT_EQ(i != 1, samples[i].syncPoint);
    }
}

TEST(VInfo22VInfoFilter, ASourceWithoutVideoInfo2LeavesTheOutputUnconnected)
{
    CMediaType shortBlock = Vih2(16, 9);
    // Only the stated length is cut, to 100 of 112 bytes. That is still more than the 88 of a
    // VIDEOINFOHEADER, so a check against the smaller structure would let it through.
    shortBlock.cbFormat = 100; // not a whole VIDEOINFOHEADER2
    const struct {
        const char* name;
        CMediaType type;
    } cases[] = {
        {"VIDEOINFOHEADER only", VideoType(MEDIASUBTYPE_YUY2, kW, kH, 400000)},
        {"VIDEOINFOHEADER2 block of 100 bytes", shortBlock},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingOwner owner;
        auto conv = MakeConverter(&owner);
        SourceScript script;
        script.types = {c.type};
        script.samples = {Timed(0, 400000, kFrame)};
        auto journal = std::make_shared<Journal>();
        TestGraph g;
        ComPtr<IBaseFilter> source = CreateScriptedSource(script), sink = CreateRecordingSink(journal);
        ASSERT_EQ(S_OK, g.Add(source, "source"));
        ASSERT_EQ(S_OK, g.Add(conv.ref, "converter"));
        ASSERT_EQ(S_OK, g.Add(sink, "sink"));
        EXPECT_EQ(S_OK, g.ConnectDirect(source, conv.ref)); // any video comes in
        EXPECT_TRUE(FAILED(g.ConnectDirect(conv.ref, sink)));
        EXPECT_FALSE(journal->ConnectionType());
        // The owner is still told once, with 1.0. The short block was made with 16:9, so this also
        // shows that its aspect fields are not used.
        ASSERT_EQ(1u, owner.Ratios().size());
        EXPECT_DOUBLE_EQ(1.0, owner.Ratios()[0]);
    }
    shortBlock.cbFormat = sizeof(VIDEOINFOHEADER2);
}

// Calls the type check directly, without a graph. The accepted pair has frame durations of 400000
// and 333667, so a different duration alone is no reason for refusal.
TEST(VInfo22VInfoFilter, CheckTransformWantsTheSameVideoAsVideoInfo)
{
    RecordingOwner owner;
    auto conv = MakeConverter(&owner);
    const CMediaType in = Vih2(4, 3);
    const CMediaType same = VideoType(MEDIASUBTYPE_YUY2, kW, kH, 333667);
    CMediaType wider = VideoType(MEDIASUBTYPE_YUY2, kW * 2, kH, 400000);
    wider.SetSampleSize(kFrame); // only the bitmap header differs
    CMediaType variable = same;
    variable.SetVariableSize();
    CMediaType otherRect = same;
    // The copied type has its own format block, so this edit leaves the type named same as it was.
    reinterpret_cast<VIDEOINFOHEADER*>(otherRect.pbFormat)->rcTarget.right = 10;
    const struct {
        const char* name;
        const CMediaType* in;
        CMediaType out;
        HRESULT expected;
    } cases[] = {
        {"the same video", &in, same, S_OK},
        {"another subtype", &in, VideoType(MEDIASUBTYPE_RGB32, kW, kH, 400000), VFW_E_TYPE_NOT_ACCEPTED},
        {"another bitmap header", &in, wider, VFW_E_TYPE_NOT_ACCEPTED},
        {"another target rectangle", &in, otherRect, VFW_E_TYPE_NOT_ACCEPTED},
        {"variable-size samples", &in, variable, VFW_E_TYPE_NOT_ACCEPTED},
        {"VideoInfo2 out", &in, Vih2(4, 3), VFW_E_TYPE_NOT_ACCEPTED},
        {"audio out", &in, PcmType(8000, 1, 16), VFW_E_TYPE_NOT_ACCEPTED},
        {"a VideoInfo input", &same, same, VFW_E_TYPE_NOT_ACCEPTED},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, conv.filter->CheckTransform(c.in, &c.out)) << c.name;
    // Audio is refused at the input already, while a plain VIDEOINFOHEADER gets past the input and
    // is refused only when paired with an output.
    const CMediaType audio = PcmType(8000, 1, 16);
    EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, conv.filter->CheckInputType(&audio));
}

} // namespace
