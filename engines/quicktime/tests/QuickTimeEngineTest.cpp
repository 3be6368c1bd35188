#include "engines/quicktime/QuickTimeEngine.h"

#include "engine/factory/EngineFactory.h"
#include "engine/model/DestFile.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/StreamInfo.h"
#include "graphs/tests/LogCapture.h"
#include "platform/com/HResult.h"
#include "platform/quicktime/QTML.h"
#include "platform/win/Registry.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

namespace bnx {
namespace {

const std::filesystem::path kStandIn = QTML_STANDIN_PATH;
// Lies under the LocalMachine hive; the start-up tests change its "Version" and "Installed" values
// to make the same library look too old or absent.
constexpr const char* kKey = "Software\\Brennix\\Stand-ins\\QuickTime";

// Keeps the order of the list, so comparing the result with a vector checks the order of
// registration as well as the members.
std::vector<int32_t> Ids(const std::vector<std::unique_ptr<CAVFormat>>& formats)
{
    std::vector<int32_t> ids;
    for (const auto& f : formats)
        ids.push_back(f->GetFormatID());
    return ids;
}

class QuickTimeEngineTest : public ::testing::Test {
protected:
    // Built anew for each test and destroyed after the test body's locals, so an engine declared
    // in a test is gone before this is.
    zorvan::test::TempRoot m_root;
};

TEST_F(QuickTimeEngineTest, InitRegistersFormatsCodecsAndTheInstalledComponent)
{
    QuickTimeEngine engine(kStandIn);
    EXPECT_EQ(engine.GetEngineID(), 3);
    ASSERT_EQ(engine.Init(), RC_OK);

    ASSERT_EQ(engine.GetComponents().size(), 1u);
    const ComponentInfo& c = *engine.GetComponents()[0];
    EXPECT_EQ(c.m_iComponentID, 0);
    EXPECT_EQ(c.m_iEngineID, 3);
    EXPECT_EQ(c.m_szName, "QuickTime Player");
    EXPECT_EQ(c.m_szVersion, "7.6.0");
    EXPECT_EQ(c.m_bInstalled, 1);

    EXPECT_EQ(Ids(engine.GetInputFormats()), (std::vector<int32_t>{24, 32, 17, 48, 18, 19, 22}));
    EXPECT_EQ(Ids(engine.GetOutputFormats()), (std::vector<int32_t>{18, 19, 21, 17, 48, 41, 24, 42, 43}));

    // The codecs one output format must offer, in order. An empty video list, as for format 48,
    // also means that the format's default video codec must be null.
    struct Expected {
        int32_t format;
        std::vector<const char*> audio, video;
    };
    const Expected rows[] = {
        {18, {"mp4a", "samr"}, {"mp4v", "h263", "avc1"}}, {21, {"mp4a", "samr"}, {"mp4v", "h263"}},
        {17, {"mp4a"}, {"mp4v", "avc1"}},                 {48, {"mp4a"}, {}},
        {41, {"mp4a"}, {"mp4v"}},                         {42, {"mp4a"}, {"mp4v", "avc1"}},
    };
    for (const Expected& row : rows) {
        SCOPED_TRACE(row.format);
        const CAVFormat* f = engine.FindOutputFormat(row.format);
        ASSERT_NE(f, nullptr);
        // The sizes must agree before the loop indexes both lists; an assertion that fails here
        // ends the test instead of reading past the shorter one.
        ASSERT_EQ(f->GetAudioCodecs().size(), row.audio.size());
        // QTFourCC takes an array of five chars, but the row holds plain pointers, hence the cast.
        // It holds only for literals of exactly four letters plus the terminator, so a shorter
        // code in the table would be read past its end.
        for (size_t i = 0; i < row.audio.size(); ++i)
            EXPECT_EQ(static_cast<uint32_t>(f->GetAudioCodecs()[i]->GetCodecID()),
                      QTFourCC(*reinterpret_cast<const char(*)[5]>(row.audio[i])));
        ASSERT_EQ(f->GetVideoCodecs().size(), row.video.size());
        for (size_t i = 0; i < row.video.size(); ++i)
            EXPECT_EQ(static_cast<uint32_t>(f->GetVideoCodecs()[i]->GetCodecID()),
                      QTFourCC(*reinterpret_cast<const char(*)[5]>(row.video[i])));
        EXPECT_EQ(f->GetDefaultAudioCodec(), f->GetAudioCodecs().front());
        EXPECT_EQ(f->GetDefaultVideoCodec(), row.video.empty() ? nullptr : f->GetVideoCodecs().front());
    }
    // The indexes below follow the table's row for format 18: audio 1 is "samr" and video 2 is
    // "avc1".
    const CAVFormat* f18 = engine.FindOutputFormat(18);
    std::string name;
    f18->GetAudioCodecs()[0]->GetIntCodecName(name);
    EXPECT_EQ(name, "AAC");
    f18->GetVideoCodecs()[2]->GetIntCodecName(name);
    EXPECT_EQ(name, "H.264");
    EXPECT_EQ(f18->GetVideoCodecs()[2]->m_uFlags, QT_CODEC_FLAG_H264);
    EXPECT_EQ(f18->GetAudioCodecs()[1]->m_uFlags, QT_CODEC_FLAG_AMR);

    // The movie format offers "Uncompressed" first, then the installed compressors that have a
    // capability row: FFmpeg encodes H.265 too, but no row describes it.
    const CAVFormat* mov = engine.FindOutputFormat(24);
    ASSERT_FALSE(mov->GetAudioCodecs().empty());
    mov->GetAudioCodecs()[0]->GetIntCodecName(name);
    EXPECT_EQ(name, "Uncompressed");
    // Unlike the formats in the table, this one's default audio codec is not the first of its
    // list, which is "Uncompressed".
    EXPECT_EQ(mov->GetDefaultAudioCodec()->GetCodecID(), static_cast<int32_t>(QTFourCC("mp4a")));
    EXPECT_EQ(mov->GetDefaultVideoCodec()->GetCodecID(), static_cast<int32_t>(QTFourCC("mp4v")));
    const QTVideoCapabilities* caps = nullptr;
    for (const CVideoCodec* v : mov->GetVideoCodecs())
        EXPECT_TRUE(FindVideoCapabilities(24, static_cast<uint32_t>(v->GetCodecID()), caps))
            << FourCCToText(static_cast<uint32_t>(v->GetCodecID()));
    EXPECT_EQ(mov->FindVideoCodec(static_cast<int32_t>(QTFourCC("hvc1"))), nullptr);

    // The iPod format names its files by the video codec.
    const CAVFormat* ipod = engine.FindOutputFormat(43);
    std::string ext;
    ipod->GetFileExtension(ext, static_cast<int32_t>(QTFourCC("avc1")));
    EXPECT_EQ(ext, "m4v");
    ipod->GetFileExtension(ext, static_cast<int32_t>(QTFourCC("mp4v")));
    EXPECT_EQ(ext, "mp4");
    engine.FindOutputFormat(19)->GetFileExtension(ext);
    EXPECT_EQ(ext, "3g2");

    // A started engine refuses a missing destination as streams it cannot check.
    CAVWriter* writer = nullptr;
    EXPECT_EQ(engine.CreateWriter(nullptr, nullptr, writer, 0), platform::com::E_UNEXPECTED);
    EXPECT_EQ(writer, nullptr);
}

TEST_F(QuickTimeEngineTest, DefaultsAndAudioConstraintsFollowTheFormat)
{
    QuickTimeEngine engine(kStandIn);
    ASSERT_EQ(engine.Init(), RC_OK);
    struct Case {
        int32_t format, bitRate, rate, scale, width, height, sampleRate, audioBitRate;
    };
    // Frame rates are a rate over a scale: 30000 over 1001 is about 29.97 pictures a second, 15
    // over 1 is exactly 15.
    for (const Case& c : {Case{17, 350000, 30000, 1001, 320, 240, 44100, 128000},
                          Case{18, 64000, 15, 1, 176, 144, 16000, 48000}, Case{42, 768000, 30000, 1001, 320, 240, 24000, 128000},
                          Case{43, 512000, 30, 1, 320, 240, 48000, 64000}}) {
        SCOPED_TRACE(c.format);
        CExtVideoInfo v;
        engine.FindOutputFormat(c.format)->GetDefaultVideoInfo(v);
        EXPECT_EQ(v.m_iCodecID, static_cast<int32_t>(QTFourCC("mp4v")));
        EXPECT_EQ(v.m_iBitrate, c.bitRate);
        EXPECT_EQ(v.iTargetBitRate, c.bitRate);
        EXPECT_EQ(v.m_iRate, c.rate);
        EXPECT_EQ(v.m_iScale, c.scale);
        EXPECT_EQ(v.m_iWidth, c.width);
        EXPECT_EQ(v.m_iHeight, c.height);
        EXPECT_EQ(v.gop_size, 24);
        EXPECT_EQ(v.iKeyFrameInterval, 24);
        EXPECT_EQ(v.iEncoderQuality, 5);
        EXPECT_EQ(v.iFormatDefault1, 1);
        CExtAudioInfo a;
        engine.FindOutputFormat(c.format)->GetDefaultAudioInfo(a);
        EXPECT_EQ(a.m_iCodecID, static_cast<int32_t>(QTFourCC("mp4a")));
        EXPECT_EQ(a.iSampleRate, c.sampleRate);
        EXPECT_EQ(a.iBitRate, c.audioBitRate);
        EXPECT_EQ(a.nChannels, 2);
    }
    // The movie format keeps the bit rate it is given.
    CExtVideoInfo v;
    // Set before the call to a figure that is no format's default above, so a bit rate overwritten
    // by the call would show.
    v.m_iBitrate = 123456;
    engine.FindOutputFormat(24)->GetDefaultVideoInfo(v);
    EXPECT_EQ(v.m_iBitrate, 123456);
    EXPECT_EQ(v.m_iWidth, 176);

    const CAVFormat* psp = engine.FindOutputFormat(42);
    // The sample rate allowed with AAC sound depends here on the video codec: 48000 beside "avc1",
    // 24000 beside "mp4v".
    EXPECT_EQ(psp->GetAudioConstraints(static_cast<int32_t>(QTFourCC("avc1")))[0].iSampleRate, 48000);
    EXPECT_EQ(psp->GetAudioConstraints(static_cast<int32_t>(QTFourCC("mp4v")))[0].iSampleRate, 24000);
    EXPECT_EQ(engine.FindOutputFormat(43)->GetAudioConstraints(0)[0].iBitRate, 128000);
    // A format without constraints answers null rather than an empty list, so the result must be
    // tested before it is indexed.
    EXPECT_EQ(engine.FindOutputFormat(17)->GetAudioConstraints(0), nullptr);
}

TEST_F(QuickTimeEngineTest, OnlyOneEngineStartsTheToolboxAndASecondDoesNotStopIt)
{
    QuickTimeEngine first(kStandIn);
    ASSERT_EQ(first.Init(), RC_OK);
    {
        QuickTimeEngine second(kStandIn);
        EXPECT_EQ(second.Init(), RC_FAIL);
        // The component is listed even though Init failed, only marked as not installed.
        EXPECT_EQ(second.GetComponents()[0]->m_bInstalled, 0);
    }
    // The first engine's toolbox is still there after the second went.
    int32_t version = 0;
    EXPECT_EQ(qtml::Gestalt(qtml::kQTMLVersionSelector, &version), qtml::noErr);
    // The same version as the component's "7.6.0", packed with the major number in the top byte
    // and the minor in the next digit.
    EXPECT_EQ(version, 0x07600000);
    first.Shutdown();
    EXPECT_EQ(qtml::Gestalt(qtml::kQTMLVersionSelector, &version), qtml::qtmlNotInitialized);
}

TEST_F(QuickTimeEngineTest, ConcurrentStartsLetExactlyOneThrough)
{
    // Atomic because the threads count their successes at the same time; the total is read after
    // all of them have been joined.
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            bool sufficient = false;
            if (StartQuickTime(sufficient, kStandIn))
                ++started;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(started.load(), 1);
    // Balances the one start that succeeded; no engine object owns it here, so nothing else in
    // this test would end it.
    ShutdownQuickTime();
}

TEST_F(QuickTimeEngineTest, NotInstalledOrTooOldOrMissingGivesMinusOne)
{
    using platform::win::Hive;
    using platform::win::Registry;
    using platform::win::RegValue;
    {
        QuickTimeEngine missing(kStandIn.parent_path() / "absent.so");
        EXPECT_EQ(missing.Init(), RC_FAIL);
        // A bare file name is refused although the library exists: the path has to be absolute.
        QuickTimeEngine relative(kStandIn.filename());
        EXPECT_EQ(relative.Init(), RC_FAIL);
    }
    // The version may be stored as text or as a packed number. Text "6.4" is refused here and
    // 0x06500000, which is 6.5, is accepted below, so the minimum lies between the two.
    ASSERT_EQ(Registry::SetValue(Hive::LocalMachine, kKey, "Version", RegValue::String("6.4")), 0);
    {
        QuickTimeEngine old(kStandIn);
        EXPECT_EQ(old.Init(), RC_FAIL);
    }
    // The refused engine took the toolbox down with it: a later one starts it afresh.
    ASSERT_EQ(Registry::SetValue(Hive::LocalMachine, kKey, "Version", RegValue::Dword(0x06500000)), 0);
    {
        QuickTimeEngine enough(kStandIn);
        EXPECT_EQ(enough.Init(), RC_OK);
    }

    // The accepted version stays in the registry, so the refusal that follows comes from this
    // value alone.
    ASSERT_EQ(Registry::SetValue(Hive::LocalMachine, kKey, "Installed", RegValue::Dword(0)), 0);
    std::vector<EngineMaker> makers{{ENGINE_ID_QUICKTIME, "Failed to initialize QuickTime engine: ", true,
                                     [] { return static_cast<CAVEngine*>(new QuickTimeEngine(kStandIn)); }}};
    // Has to exist before the factory, which starts its engines and logs the failure while it is
    // being constructed.
    LogCapture log;
    {
        CEngineFactory factory(std::move(makers));
        EXPECT_TRUE(factory.GetEngines().empty());
    }
    // The maker's message is followed directly by Init's result; the engine that failed is not
    // kept in the factory's list.
    EXPECT_EQ(log.Text(), "Failed to initialize QuickTime engine: -1");
    bool installed = true;
    int32_t version = 0;
    // Versions found earlier in this test must not answer for the registry as it is now.
    ResetQuickTimeVersionCache();
    EXPECT_EQ(GetQuickTimeVersion(installed, version, kStandIn), RC_NOT_AVAILABLE);
}

TEST_F(QuickTimeEngineTest, PathsAreLimitedTo255Utf16Units)
{
    QuickTimeEngine engine(kStandIn);
    ASSERT_EQ(engine.Init(), RC_OK);
    std::string spec;
    EXPECT_EQ(PathToFSSpec("", spec), -37);
    const std::string dir = "/nonexistent-qt/";
    // The folder part is 16 characters, so 239 letters make exactly 255 units. The path is
    // accepted and spec is filled, but the file does not exist, hence fnfErr; one letter more
    // gives -1410 instead.
    EXPECT_EQ(PathToFSSpec(dir + std::string(255 - dir.size(), 'a'), spec), qtml::fnfErr);
    EXPECT_EQ(spec.size(), 255u);
    EXPECT_EQ(PathToFSSpec(dir + std::string(256 - dir.size(), 'a'), spec), -1410);
    // Two bytes of UTF-8 are one unit; a character beyond the basic plane is two.
    std::string wide = dir;
    // Adds 239 two-byte characters: 494 bytes in all but still 255 units, which shows that bytes
    // are not what is counted.
    while (wide.size() < dir.size() + 2 * (255 - dir.size()))
        wide += "\xC3\xA9";
    EXPECT_EQ(PathToFSSpec(wide, spec), qtml::fnfErr);
    std::string astral = dir;
    // 239 / 2 rounds down to 119 characters of two units each, 238 in all; with the folder's 16
    // that is 254. One letter then reaches the limit of 255 and two letters pass it.
    for (size_t i = 0; i < (255 - dir.size()) / 2; ++i)
        astral += "\xF0\x9F\x8E\xAC";
    EXPECT_EQ(PathToFSSpec(astral + "a", spec), qtml::fnfErr);
    EXPECT_EQ(PathToFSSpec(astral + "ab", spec), -1410);
}

TEST_F(QuickTimeEngineTest, InputCodecsWithoutAFixedNameOrComponentAreQuoted)
{
    QuickTimeEngine engine(kStandIn);
    ASSERT_EQ(engine.Init(), RC_OK);
    CAVFormat* mov = engine.InputFormatForFileType(QTFourCC("MooV"));
    ASSERT_NE(mov, nullptr);
    std::string name;
    // No decoder has this code, so the name falls back to the code itself in quotes.
    engine.AddAudioCodec(mov, qtml::kSoundDecompressorType, QTFourCC("zzzz"), false)->GetIntCodecName(name);
    EXPECT_EQ(name, "\"zzzz\"");
    // Asking twice gives the same description.
    EXPECT_EQ(engine.AddAudioCodec(mov, qtml::kSoundDecompressorType, QTFourCC("zzzz"), false),
              engine.AddAudioCodec(mov, qtml::kSoundDecompressorType, QTFourCC("zzzz"), false));
    // A decoder the toolbox lists is named after it.
    engine.AddVideoCodec(mov, qtml::kImageDecompressorType, QTFourCC("SVQ3"), false)->GetIntCodecName(name);
    EXPECT_NE(name.find("Sorenson"), std::string::npos) << name;
    // A type of the file-type table that is not registered yet gets its format made once.
    CAVFormat* psp = engine.InputFormatForFileType(QTFourCC("MSNV"));
    ASSERT_NE(psp, nullptr);
    EXPECT_EQ(psp->GetFormatID(), 42);
    // The same pointer must come back, not merely an equal format; a second request may not
    // register a duplicate.
    EXPECT_EQ(engine.InputFormatForFileType(QTFourCC("MSNV")), psp);
    EXPECT_EQ(engine.InputFormatForFileType(QTFourCC("WAVE")), nullptr);
}

} // namespace
} // namespace bnx
