/*
 * Checks the engine base class through a minimal engine: its default answers, the format lists,
 * the ownership of codecs and components, and the codec checks on a destination. The usual path is
 * to add a codec to the engine, which owns it, and to offer the returned pointer to a format; a
 * destination then refers to that format and names its codecs by id. Counters in the codec and
 * component doubles show when these are deleted.
 */
#include "engine/model/AVEngine.h"
#include "engine/model/AVReader.h"
#include "engine/model/AVWriter.h"
#include "engine/model/DestFile.h"
#include "engine/model/SrcFile.h"
#include "engine/model/StreamInfo.h"
#include "platform/com/HResult.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace bnx;

namespace {

// Shared by the tests of this file, so a test that compares the counters with fixed numbers relies
// on earlier tests having destroyed their engines.
int g_liveCodecs = 0;
int g_liveComponents = 0;

// One template serves both codec bases, as they take the same constructor argument and have the
// same two functions to override.
template <typename Base>
class CountedCodec : public Base {
public:
    explicit CountedCodec(int32_t id) : Base(ENGINE_ID_DSHOW), m_id(id) { ++g_liveCodecs; }
    ~CountedCodec() override { --g_liveCodecs; }
    void GetIntCodecName(std::string& name) const override { name = "codec " + std::to_string(m_id); }
    int32_t GetCodecID() const override { return m_id; }

private:
    int32_t m_id;
};
using TestVideoCodec = CountedCodec<CVideoCodec>;
using TestAudioCodec = CountedCodec<CAudioCodec>;

class CountedComponent : public ComponentInfo {
public:
    CountedComponent() : ComponentInfo(COMPONENT_DIRECTX, ENGINE_ID_DSHOW, "Direct X 9+") { ++g_liveComponents; }
    ~CountedComponent() override { --g_liveComponents; }
};

class TestEngine : public CAVEngine {
public:
    TestEngine() { m_iEngineID = ENGINE_ID_DSHOW; }
    int32_t CreateWriter(CDestFile*, platform::dshow::IGraphBuilder*, CAVWriter*& writer, uint32_t) override
    {
        // Clears the caller's pointer before failing, so no stale writer is left behind.
        writer = nullptr;
        return platform::com::E_NOTIMPL;
    }
};

} // namespace

TEST(AVEngine, BaseOperationsAnswerTheirDefaults)
{
    TestEngine engine;
    EXPECT_EQ(engine.Init(), 0);
    engine.Shutdown();
    CSrcFile file;
    EXPECT_EQ(engine.ProbeFile("/tmp/a.mpg", &file), platform::com::E_NOTIMPL);
    CAVReader* reader = reinterpret_cast<CAVReader*>(0x1);
    EXPECT_EQ(engine.CreateReader(&file, nullptr, reader, CAVEngine::FLAG_FORCONVERSION), platform::com::E_NOTIMPL);
    // Null has to be accepted by both calls; there is no result to compare, only the absence of a
    // crash.
    engine.DestroyReader(nullptr);
    engine.DestroyWriter(nullptr);
    EXPECT_EQ(engine.GetEngineID(), ENGINE_ID_DSHOW);
}

TEST(AVEngine, FormatsCarryTheEngineIdAndOutputsPointAtTheirInput)
{
    TestEngine engine;
    CAVFormat* avi = engine.AddInputFormat(FORMAT_ID_AVI);
    CAVFormat* mpg = engine.AddInputFormat(FORMAT_ID_MPEG2);
    // A second AVI input is kept rather than rejected or merged: the list size of 3 below counts
    // it, while the lookup returns the first.
    CAVFormat* secondAvi = engine.AddInputFormat(FORMAT_ID_AVI);
    CAVFormat* aviOut = engine.AddOutputFormat(FORMAT_ID_AVI, avi);
    CAVFormat* wav = engine.AddOutputFormat(FORMAT_ID_WAV, nullptr);

    EXPECT_TRUE(avi->IsInput());
    EXPECT_FALSE(aviOut->IsInput());
    EXPECT_EQ(avi->GetEngineID(), ENGINE_ID_DSHOW);
    EXPECT_EQ(aviOut->GetEngineID(), ENGINE_ID_DSHOW);
    EXPECT_EQ(aviOut->GetInputFormat(), avi);
    EXPECT_EQ(wav->GetInputFormat(), nullptr);

    EXPECT_EQ(engine.FindInputFormat(FORMAT_ID_AVI), avi) << "the first of two with the id";
    EXPECT_NE(secondAvi, avi);
    EXPECT_EQ(engine.FindInputFormat(FORMAT_ID_MPEG2), mpg);
    EXPECT_EQ(engine.FindInputFormat(FORMAT_ID_WAV), nullptr) << "outputs are not inputs";
    EXPECT_EQ(engine.FindOutputFormat(FORMAT_ID_WAV), wav);
    EXPECT_EQ(engine.FindOutputFormat(FORMAT_ID_MPEG2), nullptr);
    EXPECT_EQ(engine.GetInputFormats().size(), 3u);
    EXPECT_EQ(engine.GetOutputFormats().size(), 2u);
}

TEST(AVEngine, DestructorDeletesCodecsAndComponents)
{
    {
        // The inner block ends the engine's life before the counters are read again.
        TestEngine engine;
        CAVFormat* format = engine.AddOutputFormat(FORMAT_ID_AVI, nullptr);
        // A codec offered by two formats is still deleted once, by the engine.
        CVideoCodec* codec = engine.AddVideoCodec(std::make_unique<TestVideoCodec>(7));
        format->AddVideoCodec(codec);
        engine.AddOutputFormat(FORMAT_ID_DIVX, nullptr)->AddVideoCodec(codec);
        engine.AddAudioCodec(std::make_unique<TestAudioCodec>(85));
        engine.AddComponent(std::make_unique<CountedComponent>());
        // One video and one audio codec: both formats point at the same video codec, so offering
        // it twice does not raise the count.
        EXPECT_EQ(g_liveCodecs, 2);
        EXPECT_EQ(g_liveComponents, 1);
    }
    EXPECT_EQ(g_liveCodecs, 0);
    EXPECT_EQ(g_liveComponents, 0);
}

TEST(AVEngine, HasCodecLooksInTheFormatsLists)
{
    TestEngine engine;
    CAVFormat* format = engine.AddOutputFormat(FORMAT_ID_AVI, nullptr);
    format->AddVideoCodec(engine.AddVideoCodec(std::make_unique<TestVideoCodec>(100001)));
    format->AddAudioCodec(engine.AddAudioCodec(std::make_unique<TestAudioCodec>(85)));

    struct Case {
        const CAVFormat* format;
        int32_t codecId;
        bool video, audio;
    };
    // The lists are kept apart by kind: 85 is found as audio but not as video, and 100001 the
    // other way round.
    const Case cases[] = {
        {nullptr, 0, false, false},        // no format: nothing, not even the default
        {nullptr, 100001, false, false},
        {format, 0, true, true},           // 0 is whatever the format uses by default
        {format, 100001, true, false},
        {format, 85, false, true},
        {format, 42, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CAVEngine::HasVideoCodec(c.format, c.codecId), c.video) << c.codecId;
        EXPECT_EQ(CAVEngine::HasAudioCodec(c.format, c.codecId), c.audio) << c.codecId;
    }
}

namespace {

// A destination with a video and an audio definition whose encoder sets name the given codecs
// (-1: no encoder set).
struct Destination {
    CDestFile file;

    Destination(CAVFormat* format, int32_t videoCodec, int32_t audioCodec)
    {
        file.SetFormat(format);
        // 0 passes this test and is stored as a codec id, the one that asks for the format's
        // default; only negative values leave the set out.
        if (videoCodec >= 0) {
            auto video = std::make_unique<CExtVideoInfo>();
            video->m_iCodecID = videoCodec;
            // The result of FindStreamDef is used unchecked, so the destination must have its
            // video and audio definitions even with a null format or one that carries no video.
            file.FindStreamDef(STREAM_TYPE_VIDEO)->AddParamSet(std::move(video));
        }
        if (audioCodec >= 0) {
            auto audio = std::make_unique<CExtAudioInfo>();
            audio->m_iCodecID = audioCodec;
            file.FindStreamDef(STREAM_TYPE_AUDIO)->AddParamSet(std::move(audio));
        }
    }
};

} // namespace

TEST(AVEngine, CheckDestStreamsWantsEveryCarriedStreamsCodecOffered)
{
    TestEngine engine;
    CAVFormat* avi = engine.AddOutputFormat(FORMAT_ID_AVI, nullptr);
    avi->AddVideoCodec(engine.AddVideoCodec(std::make_unique<TestVideoCodec>(100001)));
    avi->AddAudioCodec(engine.AddAudioCodec(std::make_unique<TestAudioCodec>(85)));
    CAVFormat* mp3 = engine.AddOutputFormat(FORMAT_ID_MP3, nullptr);   // carries no video
    // Codec 85 exists twice, once for each format, so mp3 is judged by its own list.
    mp3->AddAudioCodec(engine.AddAudioCodec(std::make_unique<TestAudioCodec>(85)));

    struct Case {
        const char* what;
        CAVFormat* format;
        int32_t videoCodec, audioCodec;
        bool ok;
    };
    // The mp3 rows tell a skipped check from a passed one: video codec 100002 is let through there
    // but refused for avi, while audio codec 86 is refused for both.
    const Case cases[] = {
        {"video codec 0 is the format's default", avi, 0, 85, true},
        {"both offered", avi, 100001, 85, true},
        {"video codec not offered", avi, 100002, 85, false},
        {"audio codec not offered", avi, 100001, 86, false},
        {"no encoder sets: nothing to check", avi, -1, -1, true},
        {"video the format does not carry is not checked", mp3, 100002, 85, true},
        {"audio of an audio format is checked", mp3, -1, 86, false},
        {"no format", nullptr, 0, 85, false},
    };
    for (const Case& c : cases) {
        // Built anew for each row, so encoder sets do not pile up from one case to the next. It is
        // destroyed before the engine that made its format.
        Destination dest(c.format, c.videoCodec, c.audioCodec);
        EXPECT_EQ(engine.CheckDestStreams(&dest.file), c.ok) << c.what;
    }
    EXPECT_FALSE(engine.CheckDestStreams(nullptr));
}

TEST(AVEngine, CheckDestStreamsPassesOtherStreamTypes)
{
    TestEngine engine;
    CAVFormat* mov = engine.AddOutputFormat(FORMAT_ID_MOV, nullptr);   // carries 3GPP text
    Destination dest(mov, 0, 0);
    // The text definition is asked for with the creating call, unlike video and audio, and its
    // description has no codec id to look up.
    dest.file.GetOrCreateStreamDef(STREAM_TYPE_3GPPTEXT)->AddParamSet(std::make_unique<CBasicTextInfo>());
    EXPECT_TRUE(engine.CheckDestStreams(&dest.file));

    // A video definition whose encoder set is not a video description names no codec at all.
    Destination odd(mov, -1, 0);
    // Placed under the wrong stream type on purpose: the check has to fail, although the audio
    // description does have a codec id of its own.
    odd.file.FindStreamDef(STREAM_TYPE_VIDEO)->AddParamSet(std::make_unique<CExtAudioInfo>());
    EXPECT_FALSE(engine.CheckDestStreams(&odd.file));
}
