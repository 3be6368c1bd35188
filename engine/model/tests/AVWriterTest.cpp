/*
 * Exercises what the writer base class does by itself: byte totals, the size limit, lookup by
 * stream type, default results of a pass, and reports to an attached editor. A stub writer
 * supplies fixed answers for the remaining operations, and small engine, format and editor doubles
 * feed in an ID, an overhead ratio and a notification target. Output streams are built from the
 * definitions of a destination file, and the writer reaches the encoder sets through them. The
 * destination is declared before the writer in these tests and so outlives it.
 */
#include "engine/model/AVEngine.h"
#include "engine/model/AVWriter.h"
#include "engine/model/DestFile.h"
#include "platform/com/HResult.h"
#include "platform/win/Messages.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace bnx;

namespace {

// Stubs these operations with fixed results, so what the tests assert comes from the base class
// and the streams added to it.
class TestWriter : public CLegacyAVWriter {
public:
    using CLegacyAVWriter::CLegacyAVWriter;
    int32_t Reserved5(intptr_t, intptr_t) override { return 0; }
    double GetStreamTime(CAVOutputStream*) override { return 0.0; }
    int32_t SetMetaData(const std::string&, const std::string&, const std::string&, const std::string&) override
    {
        return 0;
    }
    int32_t Write(CAVOutputStream*, MediaSample*) override { return 0; }
};

// Sets the engine ID that its writers report, and hands each new writer out through the reference
// parameter. The caller returns it with DestroyWriter.
class TestEngine : public CAVEngine {
public:
    explicit TestEngine(int32_t id) { m_iEngineID = id; }
    int32_t CreateWriter(CDestFile*, platform::dshow::IGraphBuilder*, CAVWriter*& writer, uint32_t) override
    {
        writer = new TestWriter(this);
        return 0;
    }
};

// An output format whose container overhead the test chooses.
class OverheadFormat : public CAVFormat {
public:
    explicit OverheadFormat(double ratio) : CAVFormat(ENGINE_ID_DSHOW, FORMAT_ID_AVI, false), m_ratio(ratio) {}
    double GetOverheadRatio() const override { return m_ratio; }

private:
    double m_ratio;
};

// Stores each progress call in order and offers a window for messages. The window starts out empty
// until a test assigns a queue to it.
class RecordingEditor : public IWriterEditor {
public:
    void SetProgress(int32_t pass, float progress) override { calls.push_back({pass, progress}); }
    platform::win::WindowRef GetNotifyWindow() const override { return window; }
    uint32_t GetNotifyMessage() const override { return 1038; }

    struct Call {
        int32_t pass;
        float progress;
    };
    std::vector<Call> calls;
    platform::win::WindowRef window;
};

} // namespace

TEST(AVWriter, BytesWrittenAddsBothCountersOfEveryStream)
{
    CDestFile dest;
    TestWriter writer(nullptr);
    auto* video = writer.AddOutputStream(std::make_unique<CVideoOutputStream>(dest.FindStreamDef(STREAM_TYPE_VIDEO)));
    // The null still takes a slot: the count below is 3 and the audio stream comes after the gap,
    // so summing the bytes has to step over an empty entry.
    writer.AddOutputStream(nullptr);   // a definition this writer does not handle
    auto* audio = writer.AddOutputStream(std::make_unique<CAudioOutputStream>(dest.FindStreamDef(STREAM_TYPE_AUDIO)));
    video->m_llBytesWritten = 600'000;
    video->m_llExtraBytesWritten = 1'000;
    audio->m_llBytesWritten = 299'000;
    audio->m_llExtraBytesWritten = 3'000'000'000LL;   // past 32 bits
    // 600,000 + 1,000 + 299,000 + 3,000,000,000 = 3,000,900,000, which is more than a signed
    // 32-bit integer can hold, so the sum must be made in 64 bits.
    EXPECT_EQ(writer.GetBytesWritten(), 3'000'900'000LL);
    EXPECT_EQ(writer.GetStreamCount(), 3);
    // Adding a stream gives it no index; the field keeps its initial -1.
    EXPECT_EQ(video->m_iIndex, -1);
}

TEST(AVWriter, SizeLimitCountsTheFormatsOverhead)
{
    struct Case {
        int64_t limit, written, toAdd;
        double overhead;
        bool withFormat;
        bool reached;
    };
    // The written bytes and those to add are summed first and then raised by the overhead:
    // (900,000 + 50,000) x 1.1 = 1,045,000. With no overhead the same sum is 950,000 and stays
    // below the limit. A limit of 0 or less means unlimited, even with 900,000,000 bytes written.
    const Case cases[] = {
        {1'000'000, 900'000, 50'000, 0.1, true, true},     // 1,045,000 >= 1,000,000
        {1'000'000, 900'000, 50'000, 0.0, true, false},
        {1'000'000, 900'000, 100'000, 0.0, true, true},    // reaching the limit exactly counts
        {1'000'000, 900'000, 50'000, 0.1, false, false},   // no format: no overhead
        {0, 900'000'000, 50'000, 0.1, true, false},        // no limit
        {-1, 900'000'000, 50'000, 0.1, true, false},
    };
    for (const Case& c : cases) {
        CDestFile dest;
        OverheadFormat format(c.overhead);
        TestWriter writer(nullptr);
        writer.m_pFormat = c.withFormat ? &format : nullptr;
        writer.m_llSizeLimit = c.limit;
        auto* stream = writer.AddOutputStream(std::make_unique<CVideoOutputStream>(dest.FindStreamDef(STREAM_TYPE_VIDEO)));
        stream->m_llBytesWritten = c.written;
        // The question is asked before the bytes are written: c.toAdd is only passed in and is not
        // added to the stream's counter.
        EXPECT_EQ(writer.IsSizeLimitReached(c.toAdd), c.reached)
            << c.limit << " " << c.written << " + " << c.toAdd << " x " << c.overhead;
    }
}

TEST(AVWriter, StreamsAndEncoderSetsByType)
{
    CDestFile dest;
    // Only the video definition gets an encoder set, so the two getters must give different
    // answers further down.
    auto* videoSet = dest.FindStreamDef(STREAM_TYPE_VIDEO)->AddParamSet(std::make_unique<CExtVideoInfo>());
    CDestStreamDef* text = dest.GetOrCreateStreamDef(STREAM_TYPE_3GPPTEXT);
    TestWriter writer(nullptr);
    // The set already exists in the destination, but the writer looks for it through its own
    // output streams and has none yet.
    EXPECT_EQ(writer.GetVideoEncoderParamSet(), nullptr);
    // The text stream goes in first, so a lookup by type cannot succeed by just taking the first
    // entry.
    writer.AddOutputStream(std::make_unique<C3GTextOutputStream>(text));
    auto* video = writer.AddOutputStream(std::make_unique<CVideoOutputStream>(dest.FindStreamDef(STREAM_TYPE_VIDEO)));
    auto* audio = writer.AddOutputStream(std::make_unique<CAudioOutputStream>(dest.FindStreamDef(STREAM_TYPE_AUDIO)));

    EXPECT_EQ(writer.FindOutputStream(STREAM_TYPE_VIDEO), video);
    EXPECT_EQ(writer.FindOutputStream(STREAM_TYPE_AUDIO), audio);
    EXPECT_EQ(writer.FindOutputStream(STREAM_TYPE_SUBPICTURE), nullptr);
    EXPECT_EQ(writer.GetVideoEncoderParamSet(), videoSet);
    EXPECT_EQ(writer.GetAudioEncoderParamSet(), nullptr) << "the audio definition has no encoder set";
    EXPECT_EQ(writer.GetOutputStream(0)->GetStreamType(), STREAM_TYPE_3GPPTEXT);
    EXPECT_EQ(writer.GetOutputStream(3), nullptr);
}

TEST(AVWriter, EngineIdAndBaseOperations)
{
    TestEngine engine(ENGINE_ID_QUICKTIME);
    CAVWriter* writer = nullptr;
    ASSERT_EQ(engine.CreateWriter(nullptr, nullptr, writer, 0), 0);
    EXPECT_EQ(writer->GetEngineID(), ENGINE_ID_QUICKTIME);
    // A writer made without an engine reports ID 0 instead of following the null pointer.
    EXPECT_EQ(TestWriter(nullptr).GetEngineID(), 0);

    // Puts a real event in place first, so the null check after BeginWriting shows that the field
    // was cleared.
    writer->m_hStopEvent = platform::win::CreateEvent(true, false);
    EXPECT_EQ(writer->BeginWriting(), 0);
    EXPECT_EQ(writer->m_hStopEvent, nullptr) << "a new pass starts without the last stop event";
    EXPECT_EQ(writer->WriteDone(), 0);
    EXPECT_EQ(writer->EndWriting(), 0);
    EXPECT_EQ(writer->Reserved9(), nullptr);
    EXPECT_EQ(writer->m_iExternalPasses, 1);
    EXPECT_EQ(writer->m_iInternalPasses, 1);
    EXPECT_EQ(writer->m_bPull, 0);
    // The writer goes back to the engine that made it and is not deleted here.
    engine.DestroyWriter(writer);
}

TEST(AVWriter, ProgressGoesToTheAttachedEditor)
{
    TestWriter writer(nullptr);
    writer.NotifyProgress(1, 0.5);   // no editor: nothing happens
    RecordingEditor editor;
    writer.SetEditor(&editor);
    writer.NotifyProgress(1, 0.25);
    // A count of one also shows that the call made before the editor was attached was dropped, not
    // kept for later delivery.
    ASSERT_EQ(editor.calls.size(), 1u);
    EXPECT_EQ(editor.calls[0].pass, 1);
    EXPECT_FLOAT_EQ(editor.calls[0].progress, 0.25f);
}

TEST(AVWriter, EditorMessagesArePostedToTheEditorsWindow)
{
    TestWriter writer(nullptr);
    // With no editor attached there is no window to post to, and the caller gets an error code.
    EXPECT_EQ(writer.PostEditorMessage(MSG_GRAPH_WRITER_INTERNAL_GRAPH_COMPLETED, 2), platform::com::E_UNEXPECTED);

    auto queue = std::make_shared<platform::win::MessageQueue>();
    RecordingEditor editor;
    editor.window = queue;
    writer.SetEditor(&editor);
    EXPECT_EQ(writer.PostEditorMessage(MSG_GRAPH_WRITER_INTERNAL_GRAPH_COMPLETED, 2), 0);
    platform::win::Message message;
    ASSERT_TRUE(queue->PeekMessage(message));
    // The message number comes from the editor's GetNotifyMessage; the code passed in arrives as
    // wParam and the value as lParam.
    EXPECT_EQ(message.message, 1038u);
    EXPECT_EQ(message.wParam, 101u);
    EXPECT_EQ(message.lParam, 2);

    // The editor's window is gone: the message reached nobody, which is not a success.
    queue.reset();
    EXPECT_EQ(writer.PostEditorMessage(MSG_GRAPH_WRITER_INTERNAL_GRAPH_COMPLETED, 1), platform::com::E_UNEXPECTED);
}

TEST(AVOutputStreams, KindsKeepTheirDefinition)
{
    CDestFile dest;
    CDestStreamDef* def = dest.FindStreamDef(STREAM_TYPE_VIDEO);
    CVideoOutputStream video(def);
    EXPECT_EQ(video.GetStreamDef(), def);
    EXPECT_EQ(video.GetPicturePixelFormat(), PixelFormat::None);
    video.SetPicturePixelFormat(PixelFormat::BGR24);
    EXPECT_EQ(video.GetPicturePixelFormat(), PixelFormat::BGR24);
    // A text stream without a definition is allowed, and its type then reads as -1.
    C3GTextOutputStream text(nullptr);
    EXPECT_EQ(text.GetStreamType(), -1);
    EXPECT_EQ(text.m_TextInfo.GetDataSize(), 0u);
    EXPECT_EQ(text.m_llBytesWritten + text.m_llExtraBytesWritten + text.m_llPosition, 0);
}
