// The DirectShow codec objects over the installed compressors: the capability flags, the
// compressor's defaults read through its moniker, and the run-time wave formats of an audio
// encoder after a real source file.
#include "engine/dshow/DSCodecs.h"
#include "platform/dshow/DvdInterfaces.h"
#include "platform/dvdnav/Navigator.h"
#include "platform/dvdnav/tests/DvdFixture.h"
#include "platform/dshow/ffmpeg/EncoderInterfaces.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <unistd.h>
#include <cstring>

namespace {

using namespace platform::dshow;
using namespace zorvan::test;
using platform::com::ComPtr;
using platform::com::IMoniker;

const std::string kVideoCategory = "{33D9A760-90C8-11D0-BD43-00A0C911CE86}";
const std::string kAudioCategory = "{33D9A761-90C8-11D0-BD43-00A0C911CE86}";

// The PCM converter's output pin: its stream configuration and number of capabilities, which
// are the rows of the PCM codec's table.
struct PcmConverterOutput {
    ComPtr<IBaseFilter> filter;
    ComPtr<IAMStreamConfig> config;
    int count = 0;
};

void OpenPcmConverter(PcmConverterOutput& converter)
{
    ASSERT_EQ(converter.filter.CoCreateInstance(CLSID_PcmConverter), S_OK);
    ComPtr<IPin> out;
    converter.filter->FindPin("Out", &out);
    ASSERT_EQ(out.QueryInterface(&converter.config), S_OK);
    int size = 0;
    ASSERT_EQ(converter.config->GetNumberOfCapabilities(&converter.count, &size), S_OK);
}

class DSCodecs : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        platform::com::CoInitialize(nullptr);
        RegisterInstalledFilters();
        // Monikers parsed from display names bind through the hive's instance keys.
        EnsureFiltersInstalled();
    }
    void TearDown() override { platform::com::CoUninitialize(); }

    ComPtr<IMoniker> Moniker(const std::string& displayName)
    {
        ComPtr<IMoniker> moniker;
        ULONG eaten = 0;
        EXPECT_EQ(platform::com::MkParseDisplayName(nullptr, displayName.c_str(), &eaten, &moniker), S_OK);
        return moniker;
    }
    std::filesystem::path Wav()
    {
        const auto path = m_dir / "a.wav";
        const CommandResult r = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=sample_rate=44100",
                                     "-ac", "2", "-t", "2", path.string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return path;
    }

    TempRoot m_root;
    TempDir m_dir;
};

TEST_F(DSCodecs, SetCapsSetsOnlyTheFourCapabilityBits)
{
    bnx::CDSVideoCodec codec(100001, "c", "p");
    EXPECT_EQ(codec.SetCaps(true, false, true, true, true), 0);
    EXPECT_EQ(codec.Flags(), bnx::VCODEC_CAP_QUALITY | bnx::VCODEC_CAP_KEYFRAME | bnx::VCODEC_CAP_BFRAME);
    EXPECT_EQ(codec.SupportsQuality(), 1);
    EXPECT_FALSE(codec.SupportsBitRate());
    EXPECT_EQ(codec.SetVBRIndexSupported2(true), 0);
    EXPECT_EQ(codec.Flags() & 0x1F00, 0x400);
    EXPECT_EQ(codec.SetVideoInfoHeader(nullptr), -4);
    EXPECT_EQ(codec.GetCodecKey(), "p");
    bnx::CDSVideoCodec unnamed(100002, "Friendly", "");
    EXPECT_EQ(unnamed.GetCodecKey(), "Friendly");
}

TEST_F(DSCodecs, ProcessVideoCodecReadsTheCompressorsCapabilitiesAndDefaults)
{
    if (!HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is needed";
    struct Case {
        std::string display;
        int32_t flags;
        long keyFrame;
        double quality;
        uint32_t codecFlags;
    };
    const Case cases[] = {
        // Xvid: crunch, key frames and quality, with its default key-frame rate.
        {"@device:cm:" + kVideoCategory + "\\xvid", 0x7, 12, 0.75, 0},
        // Motion JPEG: no key-frame control, so no key-frame default.
        {"@device:sw:" + kVideoCategory + "\\" + platform::com::GuidToString(CLSID_MjpegEncoder), 0x3, 0, 0.75, 0},
        // DV: nothing to set; the codec's DV flag gives capability 0x40.
        {"@device:sw:" + kVideoCategory + "\\DV Video Encoder", 0x40, 0, 0.0, 0x10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.display);
        bnx::CDSVideoCodec codec(100001, "name", c.display);
        codec.m_uFlags = c.codecFlags;
        ComPtr<IMoniker> moniker = Moniker(c.display);
        ASSERT_TRUE(moniker);
        EXPECT_EQ(bnx::ProcessVideoCodec(moniker.Get(), &codec), S_OK);
        EXPECT_EQ(codec.Flags(), c.flags);
        EXPECT_EQ(codec.m_lDefaultKeyFrameRate, c.keyFrame);
        EXPECT_DOUBLE_EQ(codec.m_dDefaultQuality, c.quality);
        EXPECT_EQ(codec.m_lDefaultPFramesPerKey, 0);
        ASSERT_TRUE(codec.GetCapabilities());
        EXPECT_EQ(codec.GetCapabilities()->iMaxBitRate, bnx::kDSVideoCodecMaxBitRate);
    }
    // The pseudo codec: no moniker, the record of the first step stays.
    bnx::CDSVideoCodec uncompressed(100000, "Uncompressed", "bnx_uncompress");
    EXPECT_EQ(bnx::ProcessVideoCodec(nullptr, &uncompressed), E_UNEXPECTED);
    ASSERT_TRUE(uncompressed.GetCapabilities());
    EXPECT_EQ(uncompressed.Flags(), 0);
}

std::vector<bnx::AudioFormatChoice> Rows(const bnx::AudioFormatChoice* table)
{
    std::vector<bnx::AudioFormatChoice> rows;
    for (size_t i = 0; table && !bnx::IsAudioFormatChoiceEndRow(table[i]) && i < 10000; ++i)
        rows.push_back(table[i]);
    return rows;
}

TEST_F(DSCodecs, RunTimeParamSetsFollowTheEncodersCaps)
{
    if (!HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is needed";
    const auto wav = Wav();
    // PCM: every row equals a capability the filter reports.
    {
        bnx::CDSAudioCodec pcm(100010, "PCM", "@device:cm:" + kAudioCategory + "\\1PCM");
        auto table = pcm.GetRunTimeParamSets(wav.string());
        ASSERT_TRUE(table);
        const auto rows = Rows(table.get());
        PcmConverterOutput converter;
        ASSERT_NO_FATAL_FAILURE(OpenPcmConverter(converter));
        const ComPtr<IAMStreamConfig>& config = converter.config;
        const int count = converter.count;
        ASSERT_EQ(rows.size(), size_t(count));
        for (int i = 0; i < count; ++i) {
            AM_MEDIA_TYPE* mt = nullptr;
            BYTE caps[52];
            ASSERT_EQ(config->GetStreamCaps(i, &mt, caps), S_OK);
            const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
            EXPECT_EQ(rows[i].iSampleRate, int32_t(wf->nSamplesPerSec));
            EXPECT_EQ(rows[i].nChannels, wf->nChannels);
            EXPECT_EQ(rows[i].nBitsPerSample, wf->wBitsPerSample);
            EXPECT_EQ(rows[i].iBitRate, int32_t(wf->nAvgBytesPerSec * 8));
            EXPECT_EQ(rows[i].iValue3, int32_t(wf->nAvgBytesPerSec));
            EXPECT_EQ(rows[i].nValue3, wf->nBlockAlign);
            DeleteMediaType(mt);
        }
    }
    // The "(HQ)" MP3 encoder: its rows are the entries of its format list.
    {
        bnx::CDSAudioCodec hq(100011, "Brennix MPEG Layer-3 (HQ)",
                              "@device:sw:" + kAudioCategory + "\\Brennix MPEG Layer-3 (HQ)");
        auto table = hq.GetRunTimeParamSets(wav.string());
        ASSERT_TRUE(table);
        const auto rows = Rows(table.get());
        ComPtr<IBaseFilter> filter;
        ASSERT_EQ(filter.CoCreateInstance(CLSID_VantoliMP3EncodeFilter), S_OK);
        IMp3EncoderControl* control = nullptr;
        ASSERT_EQ(filter->QueryInterface(IID_IVantoliMP3EncodeFilter, reinterpret_cast<void**>(&control)), S_OK);
        BYTE* block = nullptr;
        ASSERT_EQ(control->GetFormatList(&block), S_OK);
        control->Release();
        uint32_t n = 0;
        std::memcpy(&n, block, 4);
        ASSERT_EQ(rows.size(), n);
        for (uint32_t i = 0; i < n; ++i) {
            Mp3FormatEntry e;
            std::memcpy(&e, block + 4 + i * sizeof e, sizeof e);
            EXPECT_EQ(rows[i].iSampleRate, int32_t(e.sampleRate));
            EXPECT_EQ(rows[i].nChannels, e.channels);
            EXPECT_EQ(rows[i].iBitRate, int32_t(e.bitRate));
        }
        platform::com::CoTaskMemFree(block);
    }
}

TEST_F(DSCodecs, RunTimeParamSetsGiveNullForWhatCannotBeRead)
{
    const std::string pcm = "@device:cm:" + kAudioCategory + "\\1PCM";
    WriteFile(m_dir / "damaged.wav", std::string("RIFF\x10\0\0\0WAVEfmt garbage garbage garbage", 40));
    struct Case {
        std::string parsable;
        std::string source;
    };
    const Case cases[] = {
        {"", (m_dir / "damaged.wav").string()},  // no parsable name: no graph at all
        {pcm, ""},
        {pcm, (m_dir / "damaged.wav").string()},
        {pcm, (m_dir / "missing.wav").string()},
        {pcm, "DVD"},                            // too short for a title reference
        {pcm, "DVD:/disc/VIDEO_TS?x07abc"},      // no such disc folder
        {pcm, "DVD:/disc/VIDEO_TS?xA7abc"},      // title digits that are not digits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parsable + " | " + c.source);
        bnx::CDSAudioCodec codec(100010, "PCM", c.parsable);
        EXPECT_FALSE(codec.GetRunTimeParamSets(c.source));
    }
}

// A title reference is the disc's folder followed by six characters, the second and third
// the title number; the program's navigator plays that title in the graph.
TEST_F(DSCodecs, InitDVDReadPlaysTheReferencedTitle)
{
    platform::dvdnav::RegisterNavigator();
    std::string error;
    const auto disc = dvdfixture::Disc(&error);
    ASSERT_FALSE(disc.empty()) << error;
    const std::string folder = (disc / "VIDEO_TS").string();
    const struct {
        std::string reference;
        HRESULT hr;
        ULONG title;   // playing afterwards
    } cases[] = {
        {"abc", E_INVALIDARG, 0},
        {"/d/x0Zabc", E_INVALIDARG, 0},
        {"/d/x07abc", VFW_E_NOT_FOUND, 0},           // no disc in that folder
        {folder + "x07abc", E_INVALIDARG, 0},        // the disc has two titles
        {folder + "x02abc", S_OK, 2},
        {folder + "|01.ac", S_OK, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        ComPtr<IGraphBuilder> graph;
        ASSERT_EQ(graph.CoCreateInstance(CLSID_FilterGraph), S_OK);
        EXPECT_EQ(bnx::CDSAudioCodec::InitDVDRead(c.reference, graph.Get()), c.hr);
        if (!c.title)
            continue;
        ComPtr<IBaseFilter> nav;
        ASSERT_EQ(graph->FindFilterByName("BNX DVD Nav", &nav), S_OK);
        ComPtr<IDvdInfo2> info;
        ASSERT_EQ(nav->QueryInterface(IID_IDvdInfo2, reinterpret_cast<void**>(&info)), S_OK);
        DVD_PLAYBACK_LOCATION2 location{};
        ASSERT_EQ(info->GetCurrentLocation(&location), S_OK);
        EXPECT_EQ(location.TitleNum, c.title);
    }
}

// A source whose name begins with "DVD" is a title reference: the rows come from the encoder
// fed with the title's sound (title 1's AC-3 through a decoder into the PCM converter).
TEST_F(DSCodecs, RunTimeParamSetsOfADvdTitleFollowTheEncodersCaps)
{
    platform::dvdnav::RegisterNavigator();
    std::string error;
    const auto disc = dvdfixture::Disc(&error);
    ASSERT_FALSE(disc.empty()) << error;
    // The reference is relative: a link named "DVD..." in the current folder leads to the disc.
    const std::filesystem::path link = "DVD-" + std::to_string(getpid());
    std::filesystem::create_directory_symlink(disc, link);
    struct Unlink {
        std::filesystem::path path;
        ~Unlink() { std::filesystem::remove(path); }
    } unlink{link};
    bnx::CDSAudioCodec pcm(100010, "PCM", "@device:cm:" + kAudioCategory + "\\1PCM");
    auto table = pcm.GetRunTimeParamSets((link / "VIDEO_TS").string() + "x01abc");
    ASSERT_TRUE(table);
    PcmConverterOutput converter;
    ASSERT_NO_FATAL_FAILURE(OpenPcmConverter(converter));
    EXPECT_EQ(Rows(table.get()).size(), size_t(converter.count));
}

} // namespace
