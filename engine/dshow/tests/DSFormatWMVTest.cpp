// The Windows Media writing format over the runtime of the build's system folder: the profiles
// it builds, the codecs it lists, and what the engine registers with and without the runtime
// and the encoder.
#include "engine/dshow/DSCodecs.h"
#include "engine/dshow/DSEngine.h"
#include "engine/dshow/DSFormatWMV.h"
#include "engine/dshow/MediaTypeNames.h"
#include "engine/dshow/WMProfile.h"
#include "engine/dshow/tests/EngineSandbox.h"
#include "engine/factory/EngineFactory.h"
#include "engine/model/AVFormat.h"
#include "engine/model/EngineDefs.h"
#include "foundation/log/LogClient.h"
#include "graphs/tests/LogCapture.h"
#include "platform/dshow/ffmpeg/WriterFilters.h"
#include "platform/win/Registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <tuple>

namespace {

using namespace bnx;
using namespace platform::wmf;
using platform::dshow::VIDEOINFOHEADER;
using platform::dshow::WAVEFORMATEX;

// Runs the Windows Media writing code against the runtime in the sandbox's system folder.
// GenerateProfile turns plain audio and video parameters into a profile, and the tests read that
// profile back stream by stream, with MediaTypeOf for the format block and Properties for the
// rate-control and aspect values. The WindowsMedia fixture builds a CDSEngine first, since the
// runtime is reached through CDSEngine::api(). The last test does without the fixture because it
// takes the encoder's registry key and then the runtime away, in that order, and checks what is
// left after each step.
constexpr uint32_t FourCC(const char (&t)[5])
{
    // The first character goes into the lowest byte: "WMV2" gives 0x32564D57. The cast to uint8_t
    // keeps a character above 0x7F from spreading its sign into the higher bytes.
    return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
           uint32_t(uint8_t(t[3])) << 24;
}

std::vector<BYTE> MediaTypeOf(IWMStreamConfig* config)
{
    ComPtr<IWMMediaProps> props;
    EXPECT_EQ(config->QueryInterface(IID_IWMMediaProps, reinterpret_cast<void**>(&props)), S_OK);
    DWORD size = 0;
    // The first call has no buffer and only asks for the size, which covers the structure and the
    // format block behind it.
    props->GetMediaType(nullptr, &size);
    std::vector<BYTE> buffer(size);
    EXPECT_EQ(props->GetMediaType(reinterpret_cast<WM_MEDIA_TYPE*>(buffer.data()), &size), S_OK);
    // pbFormat points into this same storage. Returning the vector moves or elides it, so the
    // pointer stays good; a copy would leave it pointing at the freed original.
    return buffer;
}

// Every DWORD property the configuration carries among `names`, absent ones left out.
std::map<std::string, DWORD> Properties(IWMStreamConfig* config)
{
    ComPtr<IWMPropertyVault> vault;
    EXPECT_EQ(config->QueryInterface(IID_IWMPropertyVault, reinterpret_cast<void**>(&vault)), S_OK);
    std::map<std::string, DWORD> found;
    for (const char* name : {g_wszVBREnabled, g_wszNumPasses, g_wszAverageBitrate, g_wszVBRBitrateMax,
                             g_wszVBRBufferWindowMax, g_wszVBRQuality, g_wszAspectRatioX, g_wszAspectRatioY}) {
        DWORD value = 0;
        // Only properties that are present enter the map, so comparing whole maps also proves that
        // no other property of the list was set.
        if (ReadVaultDword(vault, name, &value))
            found[name] = value;
    }
    return found;
}

class WindowsMedia : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(std::filesystem::exists(m_sandbox.SystemFolder() / "wmvcore.dll"));
        m_engine = std::make_unique<CDSEngine>();
        // Asked after the engine is built; a null here would make the tests below fail with less
        // telling errors.
        ASSERT_NE(CDSEngine::api(), nullptr) << "the runtime module loads from the system folder";
    }
    // The engine goes while the sandbox and its system folder still exist.
    void TearDown() override { m_engine.reset(); }

    enginetest::EngineSandbox m_sandbox;
    std::unique_ptr<CDSEngine> m_engine;
};

TEST_F(WindowsMedia, ProfileCarriesEveryStreamWithItsRateControlAndAspect)
{
    // In order: bit rate, format tag, sample rate, channels.
    const WMAudioParams audio{64000, 0x161, 44100, 2};
    // After the codec come bit rate, height and width (height first), frames per second, quality
    // and key frame distance in seconds. The two streams differ in codec, rate and size, so a
    // mix-up between them shows.
    const WMVideoParams video[2] = {{FourCC("WMV2"), 300000, 576, 720, 25, 80, 3},
                                    {FourCC("WMV1"), 150000, 288, 360, 25, 80, 3}};
    const uint32_t script = 1000;
    ComPtr<IWMProfile> profile;
    ASSERT_EQ(GenerateProfile(&audio, &script, 2, video, &profile, 0, 0, 0, 64, 4, 600000, 2000, 300, 0, 64, 45), S_OK);
    DWORD count = 0;
    profile->GetStreamCount(&count);
    // One audio, two video and one script stream. They are numbered from 1 in that order: audio 1,
    // video 2 and 3, script 4.
    ASSERT_EQ(count, 4u);

    ComPtr<IWMStreamConfig> stream;
    ASSERT_EQ(profile->GetStreamByNumber(1, &stream), S_OK);
    auto buffer = MediaTypeOf(stream);
    auto* mt = reinterpret_cast<const WM_MEDIA_TYPE*>(buffer.data());
    ASSERT_EQ(mt->formattype, WMFORMAT_WaveFormatEx);
    const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
    EXPECT_EQ(wfx->wFormatTag, 0x161);
    EXPECT_EQ(wfx->nSamplesPerSec, 44100u);
    EXPECT_EQ(wfx->nChannels, 2);
    // 64000 bit/s / 8 = 8000 bytes per second.
    EXPECT_EQ(wfx->nAvgBytesPerSec, 8000u);
    EXPECT_EQ(mt->subtype, FourCCMap(0x161));
    // The video rate control given to GenerateProfile must not reach the audio stream, which
    // carries its average rate only.
    EXPECT_EQ(Properties(stream), (std::map<std::string, DWORD>{{g_wszAverageBitrate, 64000}}));

    // Rate control and aspect reach the profile (they are written before the stream is added).
    stream = nullptr;
    // The pointer was emptied first, which releases the audio stream and keeps it from passing for
    // the new one if the call fails.
    ASSERT_EQ(profile->GetStreamByNumber(2, &stream), S_OK);
    // The maximum of 600000 and the window of 2000 come from the call, the average of 300000 from
    // the stream's own parameters. Quality is absent here; it is checked through the video
    // properties below.
    EXPECT_EQ(Properties(stream), (std::map<std::string, DWORD>{{g_wszVBREnabled, 1},
                                                                {g_wszNumPasses, 2},
                                                                {g_wszVBRBitrateMax, 600000},
                                                                {g_wszVBRBufferWindowMax, 2000},
                                                                {g_wszAverageBitrate, 300000},
                                                                {g_wszAspectRatioX, 64},
                                                                {g_wszAspectRatioY, 45}}));
    buffer = MediaTypeOf(stream);
    // The assignment above replaced the buffer, so the earlier mt and wfx no longer point at
    // anything valid and mt is set anew.
    mt = reinterpret_cast<const WM_MEDIA_TYPE*>(buffer.data());
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
    EXPECT_EQ(vih->bmiHeader.biCompression, FourCC("WMV2"));
    EXPECT_EQ(vih->bmiHeader.biWidth, 720);
    EXPECT_EQ(vih->bmiHeader.biHeight, 576);
    EXPECT_EQ(vih->rcTarget.right, 720);
    EXPECT_EQ(vih->dwBitRate, 300000u);
    // Times are in units of 100 ns: 10,000,000 / 25 frames = 400,000.
    EXPECT_EQ(vih->AvgTimePerFrame, 400000);
    ComPtr<IWMVideoMediaProps> props;
    ASSERT_EQ(stream->QueryInterface(IID_IWMVideoMediaProps, reinterpret_cast<void**>(&props)), S_OK);
    LONGLONG spacing = 0;
    DWORD quality = 0;
    props->GetMaxKeyFrameSpacing(&spacing);
    props->GetQuality(&quality);
    // Three seconds in the same unit.
    EXPECT_EQ(spacing, 30000000);
    EXPECT_EQ(quality, 80u);

    stream = nullptr;
    ASSERT_EQ(profile->GetStreamByNumber(3, &stream), S_OK);
    buffer = MediaTypeOf(stream);
    mt = reinterpret_cast<const WM_MEDIA_TYPE*>(buffer.data());
    // The second entry of the video array is stream 3, so the order of the array is kept.
    EXPECT_EQ(reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat)->bmiHeader.biCompression, FourCC("WMV1"));

    stream = nullptr;
    ASSERT_EQ(profile->GetStreamByNumber(4, &stream), S_OK);
    GUID type{};
    stream->GetStreamType(&type);
    EXPECT_EQ(type, WMMEDIATYPE_Script);

    ASSERT_EQ(profile->GetMutualExclusionCount(&count), S_OK);
    // The video streams are alternatives of different bit rate, of which a reader plays one, so
    // they share a single exclusion.
    ASSERT_EQ(count, 1u);
    ComPtr<IWMMutualExclusion> exclusion;
    ASSERT_EQ(profile->GetMutualExclusion(0, &exclusion), S_OK);
    exclusion->GetType(&type);
    EXPECT_EQ(type, CLSID_WMMUTEX_Bitrate);
    WORD numbers[4] = {};
    // Goes in as the room in the array and comes back as the number of streams written; only that
    // many are compared.
    WORD n = 4;
    ASSERT_EQ(exclusion->GetStreams(numbers, &n), S_OK);
    EXPECT_EQ(std::vector<WORD>(numbers, numbers + n), (std::vector<WORD>{2, 3}));
}

TEST_F(WindowsMedia, ProfileFailsWhenItCannotGiveWhatWasAskedFor)
{
    const WMVideoParams wmv2{FourCC("WMV2"), 300000, 480, 640, 25, 80, 3};
    // One array of 64 serves all rows, as GenerateProfile is told how many entries from the front
    // to use.
    std::vector<WMVideoParams> many(64, wmv2);
    struct Case {
        const char* what;
        WMAudioParams audio;
        uint16_t videoCount;
        uint32_t fourcc;
        HRESULT expected;
    };
    // The first two rows stand on either side of the limit of 63 video streams. The failing audio
    // rows change one value each from a combination that works: the bit rate to 16000, or the
    // sample rate to 11025.
    const Case cases[] = {
        {"63 video streams are taken", {64000, 0x161, 44100, 2}, 63, FourCC("WMV2"), S_OK},
        {"64 are not", {64000, 0x161, 44100, 2}, 64, FourCC("WMV2"), E_INVALIDARG},
        {"wmav2 below its floor fails instead of dropping the audio", {16000, 0x161, 44100, 2}, 1, FourCC("WMV2"),
         NS_E_AUDIO_CODEC_NOT_INSTALLED},
        {"a rate no format has", {64000, 0x161, 11025, 2}, 1, FourCC("WMV2"), NS_E_AUDIO_CODEC_NOT_INSTALLED},
        {"no WMV3 in this runtime", {64000, 0x161, 44100, 2}, 1, FourCC("WMV3"), NS_E_VIDEO_CODEC_NOT_INSTALLED},
        {"no audio asked for", {0, 0, 0, 0}, 1, FourCC("WMV2"), S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All entries are rewritten for each row, so no codec is left over from the row before.
        for (auto& v : many)
            v.fourcc = c.fourcc;
        ComPtr<IWMProfile> profile;
        EXPECT_EQ(GenerateProfile(&c.audio, nullptr, c.videoCount, many.data(), &profile, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                  0, 0),
                  c.expected);
        // Compares both directions: a failure must leave the pointer null, a success must fill it.
        EXPECT_EQ(profile == nullptr, FAILED(c.expected)) << "a profile only on success";
        if (profile) {
            DWORD count = 0;
            profile->GetStreamCount(&count);
            // 63 video streams and the audio make 64; the row without audio has 0 channels and
            // gives 1.
            EXPECT_EQ(count, c.videoCount + (c.audio.channels ? 1u : 0u));
            // No aspect given: no aspect property.
            ComPtr<IWMStreamConfig> video;
            // The first video stream is number 2 even in the row without audio, so number 1 stays
            // reserved for the audio.
            ASSERT_EQ(profile->GetStreamByNumber(2, &video), S_OK);
            EXPECT_EQ(Properties(video).count(g_wszAspectRatioX), 0u);
        }
    }
    const WMAudioParams audio{64000, 0x161, 44100, 2};
    ComPtr<IWMProfile> profile;
    // Nothing at all is asked for: no audio, no script, no video.
    EXPECT_EQ(GenerateProfile(nullptr, nullptr, 0, nullptr, &profile, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), E_INVALIDARG);
    // A video count of 1 without an array is refused, although the audio alone would be usable.
    EXPECT_EQ(GenerateProfile(&audio, nullptr, 1, nullptr, &profile, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), E_INVALIDARG);

    // The display aspect becomes the pixel aspect of the picture.
    const std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t> aspects[] = {
        {16, 9, 720, 576, 64, 45}, {4, 3, 720, 576, 16, 15}, {4, 3, 640, 480, 1, 1}, {16, 9, 0, 576, 0, 0}};
    for (const auto& [dx, dy, w, h, x, y] : aspects) {
        // Starts at 99, so the zeros of the last row must have been written by the call.
        uint32_t px = 99, py = 99;
        PixelAspectOf(dx, dy, w, h, &px, &py);
        EXPECT_EQ(px, x) << dx << ":" << dy << " on " << w << "x" << h;
        EXPECT_EQ(py, y);
    }
}

TEST_F(WindowsMedia, EnumerationsListTheRuntimeCodecsWithTheirModesAndFoldedRows)
{
    CAVFormat wmv(ENGINE_ID_DSHOW, FORMAT_ID_WMV, false);
    std::vector<std::unique_ptr<CVideoCodec>> videos;
    ASSERT_EQ(CDSFormatWMV::EnumVideoCodecs(&wmv, videos), S_OK);
    ASSERT_EQ(videos.size(), 2u);
    EXPECT_EQ(videos[0]->GetCodecID(), int32_t(FourCC("WMV1")));
    EXPECT_EQ(videos[1]->GetCodecID(), int32_t(FourCC("WMV2")));
    for (const auto& codec : videos) {
        const VideoCodecCaps* caps = codec->GetCapabilities();
        ASSERT_TRUE(caps);
        EXPECT_EQ(caps->iMinBitRate, 4000);
        EXPECT_EQ(caps->iMaxBitRate, 20000000);
        EXPECT_EQ(caps->iFlags, 0x17 | 0x1F00) << "every rate-control index is supported";
    }
    // The default is the later of the two codecs, and again the object in the list itself. The
    // audio list below follows the same rule.
    EXPECT_EQ(wmv.GetDefaultVideoCodec(), videos[1].get());

    CAVFormat wma(ENGINE_ID_DSHOW, FORMAT_ID_WMA, false);
    std::vector<std::unique_ptr<CAudioCodec>> audios;
    ASSERT_EQ(CDSFormatWMV::EnumAudioCodecs(&wma, audios), S_OK);
    ASSERT_EQ(audios.size(), 2u);
    EXPECT_EQ(audios[0]->GetCodecID(), 0x160);
    EXPECT_EQ(audios[1]->GetCodecID(), 0x161);
    EXPECT_EQ(wma.GetDefaultAudioCodec(), audios[1].get());
    for (const auto& codec : audios) {
        std::set<uint16_t> extras;
        std::set<std::tuple<int32_t, uint16_t, int32_t, uint16_t>> formats;
        const AudioFormatChoice* row = codec->GetRunTimeParamSets();
        ASSERT_TRUE(row);
        for (; !IsAudioFormatChoiceEndRow(*row); ++row) {
            extras.insert(row->nExtra);
            // A format listed with and without "(A/V)" under one index is one row.
            EXPECT_TRUE(formats.insert({row->iSampleRate, row->nChannels, row->iBitRate, row->nExtra % 5}).second)
                << row->iSampleRate << " Hz " << row->nChannels << " ch " << row->iBitRate << " extra " << row->nExtra;
            // iValue3 is the rate in bytes per second: 8000 for 64000 bit/s.
            EXPECT_EQ(row->iValue3 * 8, row->iBitRate);
            EXPECT_EQ(row->nExtra >= 5, row->iSampleRate < 32000) << "(A/V) rows exist from 32 kHz up";
        }
        // Indexes 0 and 1 each appear in both forms, as 0 and 5 and as 1 and 6.
        EXPECT_EQ(extras, (std::set<uint16_t>{0, 1, 5, 6})) << "constant rate only: no rows for indexes 2 to 4";
    }
}

TEST_F(WindowsMedia, AudioFormatNamesComeFromTheRuntime)
{
    EXPECT_EQ(GetWMAudioCodecName(0x161), "Windows Media Audio V2");
    EXPECT_EQ(GetWMAudioCodecName(0x160), "Windows Media Audio V1");
    EXPECT_EQ(GetWMAudioCodecName(0x162), "") << "no such codec in the runtime";
    // The function that asks the runtime directly has to agree with the general one.
    EXPECT_EQ(WMAudioCodecNameFromRuntime(0x161), "Windows Media Audio V2");
}

TEST(WindowsMediaMissing, WithoutTheRuntimeOrTheEncoderTheFormatsAreNotRegistered)
{
    enginetest::EngineSandbox sandbox;
    {
        // The braces end this factory before the key is deleted, so the next one starts afresh.
        CEngineFactory factory; // installs the filters, the encoder's key with them
        std::vector<int32_t> ids;
        for (const CAVFormat* f : factory.CopyOutputFormats())
            ids.push_back(f->GetFormatID());
        // Shows that both formats are there to begin with; otherwise their absence below would
        // prove nothing.
        EXPECT_NE(std::find(ids.begin(), ids.end(), FORMAT_ID_WMV), ids.end());
        EXPECT_NE(std::find(ids.begin(), ids.end(), FORMAT_ID_WMA), ids.end());
    }
    // The check relies on the second factory not putting the key back. The runtime itself is still
    // present in this step, so the missing encoder alone has to keep the formats out.
    ASSERT_EQ(platform::win::Registry::DeleteKey(platform::win::Hive::LocalMachine,
                                                 platform::dshow::kWindowsMediaEncoderKey),
              platform::win::ERROR_SUCCESS);
    {
        // Set up before the factory, which may log its warnings while it is being built.
        LogCapture log;
        g_log.SetLevels("all,0");
        CEngineFactory factory;
        for (const CAVFormat* f : factory.CopyOutputFormats())
            EXPECT_TRUE(f->GetFormatID() != FORMAT_ID_WMV && f->GetFormatID() != FORMAT_ID_WMA) << f->GetFormatID();
        const std::string text = log.Text();
        // One warning is expected for each of the two formats left out.
        for (const char* line : {"WARNING: Ignoring output format 35 since component is not installed",
                                 "WARNING: Ignoring output format 26 since component is not installed"})
            EXPECT_NE(text.find(line), std::string::npos) << line;
    }

    // Removed while no engine or factory of this test is alive, so the engine built next has to
    // look for the module and finds none.
    std::filesystem::remove(sandbox.SystemFolder() / "wmvcore.dll");
    CDSEngine engine;
    EXPECT_EQ(CDSEngine::api(), nullptr);
    CAVFormat wmv(ENGINE_ID_DSHOW, FORMAT_ID_WMV, false);
    std::vector<std::unique_ptr<CVideoCodec>> videos;
    std::vector<std::unique_ptr<CAudioCodec>> audios;
    // Without the runtime the lists fail and stay empty, instead of succeeding with no entries.
    EXPECT_EQ(CDSFormatWMV::EnumVideoCodecs(&wmv, videos), E_FAIL);
    EXPECT_EQ(CDSFormatWMV::EnumAudioCodecs(&wmv, audios), E_FAIL);
    EXPECT_TRUE(videos.empty() && audios.empty());
    // A missing runtime gives the same empty name as an unknown codec.
    EXPECT_EQ(WMAudioCodecNameFromRuntime(0x161), "");
    const WMAudioParams audio{64000, 0x161, 44100, 2};
    ComPtr<IWMProfile> profile;
    // The request names an audio stream, so it is not the empty one refused with E_INVALIDARG;
    // E_FAIL stands for the runtime that is gone.
    EXPECT_EQ(GenerateProfile(&audio, nullptr, 0, nullptr, &profile, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), E_FAIL);
}

} // namespace
