// The scripted source and the recording sink do what their contract promises, so the filter
// tests built on them can trust what they read.
#include "graphs/tests/support/GraphTestSupport.h"

#include <gtest/gtest.h>

using namespace zorvan::graphtest;

namespace {

// The graph tests script a source, chain it to a recording sink in a TestGraph and read what
// arrived from a Journal that the test shares with the sink. Both filters are added, source first,
// before ConnectChain, and the connection type is read from the journal before the run starts. The
// last test needs no graph: it looks straight into the format block of a media type.
TEST(GraphTestSupport, SinkRecordsTimesFlagsTypesFlushesEventsAndEndOfStream)
{
    SourceScript script;
    script.types = {PcmType(8000, 1, 16)};
    ScriptedSample a = Timed(0, 100, 4);
    a.mediaTime = {{7, 8}};
    a.discontinuity = true;
    a.data = {1, 2, 3, 4};
    ScriptedSample b = Untimed(2);
    b.syncPoint = false;
    b.preroll = true;
    // Filled in by hand to get a start without a stop, which is neither of the cases Timed and
    // Untimed give; it also brings a format change in mid-stream.
    ScriptedSample c;
    c.start = 300;
    c.length = 2;
    c.mediaType = PcmType(16000, 2, 16);
    ScriptedSample d = Timed(400, 500, 2);
    d.flushBefore = true;
    script.samples = {a, b, c, d};

    auto journal = std::make_shared<Journal>();
    TestGraph g;
    ComPtr<IMediaEventSink> events;
    ASSERT_EQ(S_OK, g.Graph()->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&events)));
    // Indexes count from 0, so the event goes out just before c and must be journalled between the
    // second and third samples. The lambda holds events by reference, so that pointer has to
    // outlive the run.
    script.beforeSample = [&](size_t index) {
        if (index == 2)
            events->Notify(EC_USER + 7, 42, 0); // what a filter upstream of the sink would do
    };
    ASSERT_EQ(S_OK, g.Add(CreateScriptedSource(script), "source"));
    SinkOptions options;
    options.keepData = true;
    ASSERT_EQ(S_OK, g.Add(CreateRecordingSink(journal, options), "sink"));
    ASSERT_EQ(S_OK, g.ConnectChain());
    ASSERT_TRUE(journal->ConnectionType());
    EXPECT_TRUE(MediaTypeEquals(*journal->ConnectionType(), script.types[0]));
    ASSERT_TRUE(g.RunToCompletion(*journal));

    // EC_COMPLETE and new segments are left out of the order check; EC_COMPLETE is counted on its
    // own at the end.
    std::vector<Entry::Kind> kinds;
    for (const Entry& e : journal->Entries())
        if (!(e.kind == Entry::GraphEvent && e.eventCode == EC_COMPLETE) && e.kind != Entry::NewSegment)
            kinds.push_back(e.kind);
    const std::vector<Entry::Kind> expected = {Entry::Sample,     Entry::Sample,   Entry::GraphEvent,
                                               Entry::Sample,     Entry::BeginFlush, Entry::EndFlush,
                                               Entry::Sample,     Entry::EndOfStream};
    EXPECT_EQ(expected, kinds);

    const auto samples = journal->Samples();
    ASSERT_EQ(4u, samples.size());
    EXPECT_EQ(S_OK, samples[0].timeResult);
    EXPECT_EQ(0, samples[0].start);
    EXPECT_EQ(100, samples[0].stop);
    EXPECT_TRUE(samples[0].hasMediaTime);
    EXPECT_EQ(7, samples[0].mediaStart);
    EXPECT_TRUE(samples[0].discontinuity);
    EXPECT_EQ((std::vector<BYTE>{1, 2, 3, 4}), samples[0].data);
    // A sample without times yields a failure code, so its start and stop are not compared.
    EXPECT_EQ(VFW_E_SAMPLE_TIME_NOT_SET, samples[1].timeResult);
    EXPECT_FALSE(samples[1].syncPoint);
    EXPECT_TRUE(samples[1].preroll);
    EXPECT_FALSE(samples[1].hasMediaTime);
    EXPECT_EQ(VFW_S_NO_STOP_TIME, samples[2].timeResult);
    ASSERT_TRUE(samples[2].mediaType);
    EXPECT_TRUE(MediaTypeEquals(*samples[2].mediaType, PcmType(16000, 2, 16)));
    // The type change belongs to the third sample alone and must not be reported again on the next
    // one.
    EXPECT_FALSE(samples[3].mediaType);
    const auto user = journal->Events(EC_USER + 7);
    ASSERT_EQ(1u, user.size());
    EXPECT_EQ(42, user[0].param1);
    EXPECT_EQ(1u, journal->Events(EC_COMPLETE).size());
}

TEST(GraphTestSupport, SourceOffersItsTypesInOrderAndTheSinkCanRefuse)
{
    SourceScript script;
    // The VIDEOINFOHEADER2 form comes first and the sink refuses it, so the connection succeeds
    // only if the source goes on to its second type.
    script.types = {VideoType(MEDIASUBTYPE_RGB32, 16, 8, 400000, true, 16, 9),
                    VideoType(MEDIASUBTYPE_RGB32, 16, 8, 400000)};
    script.samples = {Timed(0, 400000, 16 * 8 * 4)};
    auto journal = std::make_shared<Journal>();
    SinkOptions options;
    options.accept = [](const CMediaType* mt) {
        return mt->formattype == FORMAT_VideoInfo ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    };
    TestGraph g;
    ASSERT_EQ(S_OK, g.Add(CreateScriptedSource(script), "source"));
    ASSERT_EQ(S_OK, g.Add(CreateRecordingSink(journal, options), "sink"));
    ASSERT_EQ(S_OK, g.ConnectChain());
    ASSERT_TRUE(journal->ConnectionType());
    EXPECT_EQ(FORMAT_VideoInfo, journal->ConnectionType()->formattype);
    // RGB32 takes 4 bytes a pixel: 16 * 8 * 4 = 512.
    EXPECT_EQ(16u * 8 * 4, journal->ConnectionType()->lSampleSize);

    // Run twice: the script starts again from its first sample.
    ASSERT_TRUE(g.RunToCompletion(*journal));
    // Emptied between the runs so that the count of one below speaks for the second run alone.
    journal->Clear();
    ASSERT_TRUE(g.RunToCompletion(*journal));
    EXPECT_EQ(1u, journal->Samples().size());
}

TEST(GraphTestSupport, VideoInfo2TypeCarriesThePictureAspect)
{
    const CMediaType mt = VideoType(MEDIASUBTYPE_YUY2, 720, 576, 400000, true, 16, 9);
    // Checked before the cast, since a shorter block would be read past its end.
    ASSERT_EQ(sizeof(VIDEOINFOHEADER2), mt.cbFormat);
    const auto* v = reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat);
    EXPECT_EQ(16u, v->dwPictAspectRatioX);
    EXPECT_EQ(9u, v->dwPictAspectRatioY);
    // YUY2 takes 2 bytes a pixel: 720 * 576 * 2 = 829440.
    EXPECT_EQ(720u * 576 * 2, v->bmiHeader.biSizeImage);
    EXPECT_EQ(720u * 576 * 2, mt.lSampleSize);
}

} // namespace
