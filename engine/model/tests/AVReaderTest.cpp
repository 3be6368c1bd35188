/*
 * Drives the reader base class through a scripted subclass and checks stream lookup, the base's
 * default answers, the search for a key frame and the filling of a source file from a reader. The
 * scripted reader plays back queued steps, stamps each sample with a running number and remembers
 * which stream's sample is still out. Its read and release overrides carry expectations of their
 * own, so a test that reads through it also checks that reads and releases alternate. Tests set
 * the script, end code and duration through public fields before they call into the base class.
 */
#include "engine/model/AVFormat.h"
#include "engine/model/AVReader.h"
#include "engine/model/SrcFile.h"
#include "engine/model/StreamInfo.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

using namespace bnx;

namespace {

// A reader that hands out a script of samples: (stream index, key frame), then its end code.
class ScriptedReader : public CAVReader {
public:
    struct Step {
        int stream;
        bool key;
    };

    // The base receives plain pointers through AddStream, while m_Sources and m_Inputs own the
    // objects. Holding them by unique_ptr keeps each address stable when the vectors grow.
    explicit ScriptedReader(std::vector<int32_t> streamTypes) : CAVReader(nullptr)
    {
        for (int32_t type : streamTypes) {
            m_Sources.push_back(std::make_unique<CSrcStream>(type));
            m_Inputs.push_back(std::make_unique<CAVInputStream>(m_Sources.back().get()));
            AddStream(m_Inputs.back().get());
        }
    }

    int32_t ReadNextSample(CAVInputStream*& stream, MediaSample*, MediaSample* sample) override
    {
        // One sample may be out at a time: a second read before ReleaseSample fails the running
        // test here, although the read still goes on.
        EXPECT_EQ(m_pending, nullptr) << "a sample was read before the previous one was released";
        // An empty script returns the end code without touching stream, sample or m_pending, so
        // the caller has nothing to release and m_reads does not count the attempt.
        if (m_script.empty())
            return m_endCode;
        const Step step = m_script.front();
        m_script.pop_front();
        stream = m_Streams[static_cast<size_t>(step.stream)];
        sample->iStreamType = stream->GetStreamType();
        sample->bKeyFrame = step.key ? 1 : 0;
        // Timestamps count the samples from 0, so a sample's pts is its position in the script:
        // the fourth step gets pts 3.
        sample->llPts = m_pts++;
        m_pending = stream;
        ++m_reads;
        return 0;
    }
    int32_t Seek(int64_t) override { return 0; }
    void ReleaseSample(CAVInputStream* stream) override
    {
        // Releasing the same stream twice also fails here, because m_pending is already null by
        // the second call.
        EXPECT_EQ(stream, m_pending) << "released a stream whose sample was not the last read";
        m_pending = nullptr;
        ++m_releases;
    }
    int64_t GetDuration() const override { return m_duration; }

    std::deque<Step> m_script;
    int32_t m_endCode = RC_END_OF_FILE;
    CAVInputStream* m_pending = nullptr;
    int m_reads = 0;
    int m_releases = 0;
    int64_t m_pts = 0;
    int64_t m_duration = DURATION_NOT_SET;
    std::vector<std::unique_ptr<CSrcStream>> m_Sources;
    std::vector<std::unique_ptr<CAVInputStream>> m_Inputs;
};

} // namespace

TEST(AVReader, StreamsByIndexAndOutOfRangeGivesNull)
{
    ScriptedReader reader({STREAM_TYPE_VIDEO, STREAM_TYPE_AUDIO});
    EXPECT_EQ(reader.GetStreamCount(), 2);
    EXPECT_EQ(reader.GetStream(0)->GetStreamType(), STREAM_TYPE_VIDEO);
    EXPECT_EQ(reader.GetStream(1)->GetStreamType(), STREAM_TYPE_AUDIO);
    // These cover below the range, the first index past the two streams, and far outside.
    for (int32_t index : {-1, 2, 1000})
        EXPECT_EQ(reader.GetStream(index), nullptr) << index;

    MediaSample sample;
    EXPECT_EQ(reader.ReadStreamSample(reader.GetStream(0), &sample), RC_NOT_AVAILABLE);
    EXPECT_EQ(reader.BeginReading(), 0);
    EXPECT_EQ(reader.EndReading(), 0);
    EXPECT_EQ(reader.GetBitRate(), 0);
    EXPECT_EQ(CAVInputStream().GetStreamType(), -1);
}

TEST(AVReader, SkipToKeyFrameStopsAtTheWantedStreamsKeyFrameAndReleasesTheRest)
{
    struct Case {
        const char* what;
        std::vector<ScriptedReader::Step> script;
        int32_t endCode;
        int32_t result;
        // Since pts counts from 0, it equals the number of samples skipped before the key frame,
        // which is why it matches the releases column in the successful cases.
        int64_t keyPts;      // pts of the sample left with the caller (result >= 0)
        int releases;
    };
    // Streams: 0 video (wanted), 1 audio, 2 a second video, 3 data.
    const Case cases[] = {
        {"key frame first", {{0, true}}, RC_END_OF_FILE, 0, 0, 0},
        {"skips other streams and non-key frames", {{1, false}, {0, false}, {3, true}, {0, true}, {1, false}},
         RC_END_OF_FILE, 0, 3, 3},
        {"another video stream's key frame does not count", {{2, true}, {0, true}}, RC_END_OF_FILE, 0, 1, 1},
        {"no key frame before the end", {{0, false}, {1, false}, {0, false}, {3, false}}, RC_END_OF_FILE,
         RC_END_OF_FILE, -1, 4},
        {"a failed read ends the search", {{1, false}}, RC_FAIL, RC_FAIL, -1, 1},
        {"nothing to read", {}, RC_END_OF_FILE, RC_END_OF_FILE, -1, 0},
    };
    // Each case gets a fresh reader, so its read, release and pts counters start from 0.
    for (const Case& c : cases) {
        ScriptedReader reader({STREAM_TYPE_VIDEO, STREAM_TYPE_AUDIO, STREAM_TYPE_VIDEO, STREAM_TYPE_DATA});
        reader.m_script.assign(c.script.begin(), c.script.end());
        reader.m_endCode = c.endCode;
        MediaSample sample;
        const int32_t result = reader.SkipToKeyFrame(reader.GetStream(0), nullptr, &sample);
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(reader.m_releases, c.releases) << c.what;
        if (result >= 0) {
            EXPECT_EQ(sample.llPts, c.keyPts) << c.what;
            // On success the search must not release the key frame, so it is still pending on the
            // wanted stream.
            EXPECT_EQ(reader.m_pending, reader.GetStream(0)) << c.what << ": the key frame stays with the caller";
        } else {
            EXPECT_EQ(reader.m_releases, reader.m_reads) << c.what << ": every sample read is released";
        }
    }
}

TEST(AVReader, SkipToKeyFrameWithoutASampleRecordReadsNothing)
{
    ScriptedReader reader({STREAM_TYPE_VIDEO});
    reader.m_script = {{0, true}};
    // The missing record has to be refused before any read, because ReadNextSample writes through
    // the sample pointer without a check.
    EXPECT_LT(reader.SkipToKeyFrame(reader.GetStream(0), nullptr, nullptr), 0);
    EXPECT_EQ(reader.m_reads, 0);
}

TEST(SrcFile, OpenFromReaderTakesTheReadersFactsAndCopiesItsStreams)
{
    ScriptedReader reader({STREAM_TYPE_VIDEO, STREAM_TYPE_AUDIO});
    CAVFormat format(ENGINE_ID_QUICKTIME, FORMAT_ID_MOV, true);
    reader.m_pFormat = &format;
    reader.m_szPath = "/media/clip one.mov";
    reader.m_duration = 12'500'000;
    CSrcStream* video = reader.m_Sources[0].get();
    video->m_iID = 4;
    video->m_bSkip = 0;
    video->GetVideoInfo()->m_iWidth = 320;
    reader.m_Sources[1]->GetAudioInfo()->iSampleRate = 22050;
    // A reader stream that no source stream describes keeps its index with an empty stream.
    CAVInputStream bare;
    reader.AddStream(&bare);

    CSrcFile file;
    // Gives the file a stream and two mapped entries beforehand. The later counts of three streams
    // and no mapped ones then show that opening replaces old content instead of adding to it.
    file.AddStream(std::make_unique<CSrcStream>(STREAM_TYPE_DATA));
    file.MapStream(file.GetStream(0));
    file.MapStream(file.AddMappedStream());

    ASSERT_TRUE(file.OpenFromReader(&reader));
    EXPECT_EQ(file.m_szSrcFile, "/media/clip one.mov");
    EXPECT_EQ(file.m_llDuration, 12'500'000);
    EXPECT_EQ(file.m_pSrcFormat, &format);
    EXPECT_EQ(file.GetMappedStreamCount(), 0);
    ASSERT_EQ(file.GetStreamCount(), 3);

    CSrcStream* copied = file.GetStream(0);
    EXPECT_NE(copied, video) << "the file owns copies, not the reader's streams";
    EXPECT_EQ(copied->m_iStreamType, STREAM_TYPE_VIDEO);
    EXPECT_EQ(copied->m_iID, 4);
    EXPECT_EQ(copied->m_bSkip, 0);
    ASSERT_NE(copied->GetVideoInfo(), nullptr);
    EXPECT_EQ(copied->GetVideoInfo()->m_iWidth, 320);
    ASSERT_NE(file.GetStream(1)->GetAudioInfo(), nullptr);
    EXPECT_EQ(file.GetStream(1)->GetAudioInfo()->iSampleRate, 22050);
    // The third stream had no source stream to copy, so its type is -1, yet it still holds index 2
    // so that file and reader indexes agree.
    EXPECT_EQ(file.GetStream(2)->m_iStreamType, -1);

    // A null reader is refused before anything is cleared, so the three streams from the earlier
    // open survive.
    EXPECT_FALSE(file.OpenFromReader(nullptr));
    EXPECT_EQ(file.GetStreamCount(), 3);
}
