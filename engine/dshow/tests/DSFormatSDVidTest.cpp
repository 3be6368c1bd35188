// The SD-Video format: its codec lists, the records it hands the package's filters (texts cut
// to what the record holds), the filters' property sets, and a recording that renders only
// with the package's decoders.
#include "engine/dshow/DSCodecs.h"
#include "engine/dshow/DSFormatSDVid.h"
#include "engine/dshow/tests/EngineSandbox.h"
#include "engine/factory/EngineFactory.h"
#include "engine/model/AVFormat.h"
#include "engine/model/DestFile.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/FmtParamSet.h"
#include "engine/model/SrcFile.h"
#include "platform/com/ClassTable.h"
#include "platform/dshow/DShow.h"
#include "platform/dshow/FilterRegistry.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/dshow/ffmpeg/SdVideoFilters.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace bnx;
using namespace platform::dshow;
using platform::com::ComPtr;
namespace fs = std::filesystem;

// Checks the SD-Video format from its codec lists through the records its filters exchange to the
// reading of a recording. The records travel through IKsPropertySet, addressed by set, property
// number and exact size; the tests store a record with one call and fetch it with another to see
// what the filter kept. SdVideoGraph supplies COM and an empty graph for the tests that work on
// filters directly. The reading test goes through the engine factory instead and first switches
// off installed decoders, so that only the package's own can render the sound.
TEST(SdVideo, CodecListsOfBothFormats)
{
    enginetest::EngineSandbox sandbox;
    // The two formats differ here only in the highest video rate, 1,500,000 against 1,000,000
    // bit/s; all other expectations are shared.
    for (const auto& [id, max] : {std::pair{FORMAT_ID_SDVIDEO, 1500000}, std::pair{FORMAT_ID_PLAYYAN_ASF, 1000000}}) {
        SCOPED_TRACE(id);
        CAVFormat format(ENGINE_ID_DSHOW, id, false);
        std::vector<std::unique_ptr<CVideoCodec>> videos;
        std::vector<std::unique_ptr<CAudioCodec>> audios;
        ASSERT_EQ(CDSFormatSDVid::EnumVideoCodecs(&format, videos), S_OK);
        ASSERT_EQ(CDSFormatSDVid::EnumAudioCodecs(&format, audios), S_OK);
        ASSERT_EQ(videos.size(), 1u);
        const VideoCodecCaps* caps = videos[0]->GetCapabilities();
        ASSERT_TRUE(caps);
        EXPECT_EQ(caps->iMinBitRate, 64000);
        EXPECT_EQ(caps->iMaxBitRate, max);
        // The default is compared by address: it has to be the very object in the list, not an
        // equal one.
        EXPECT_EQ(format.GetDefaultVideoCodec(), videos[0].get());
        EXPECT_EQ(format.GetDefaultAudioCodec(), audios[0].get());
        std::vector<int32_t> rates;
        // The rows carry no count. An end row closes them, so the loop must test a row before
        // using it.
        for (const AudioFormatChoice* row = audios[0]->GetRunTimeParamSets(); !IsAudioFormatChoiceEndRow(*row); ++row) {
            EXPECT_EQ(row->iSampleRate, 8000);
            EXPECT_EQ(row->nChannels, 1);
            rates.push_back(row->iBitRate);
        }
        // Comparing whole vectors fixes the order of the rates as well as their number.
        EXPECT_EQ(rates, (std::vector<int32_t>{16000, 24000, 32000, 40000}));
    }
}

class SdVideoGraph : public ::testing::Test {
protected:
    void SetUp() override
    {
        // COM has to be up before the graph can be created.
        platform::com::CoInitialize(nullptr);
        ASSERT_EQ(platform::com::CoCreateInstance(CLSID_FilterGraph, nullptr, platform::com::CLSCTX_INPROC_SERVER,
                                                  IID_IGraphBuilder, reinterpret_cast<void**>(&m_graph)),
                  S_OK);
    }
    void TearDown() override
    {
        // The graph is let go here because the member itself is destroyed only after TearDown,
        // when COM would already be shut down.
        m_graph = nullptr;
        platform::com::CoUninitialize();
    }
    // Creates a filter and returns one of its other interfaces. The result is null if the creation
    // fails or the filter lacks the interface, so callers check it before use.
    template <class T> ComPtr<T> Create(const CLSID& clsid)
    {
        ComPtr<IBaseFilter> filter;
        EXPECT_EQ(platform::com::CoCreateInstance(clsid, nullptr, platform::com::CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                                  reinterpret_cast<void**>(&filter)),
                  S_OK);
        ComPtr<T> face;
        if (filter)
            filter.QueryInterface(&face);
        return face;
    }

    enginetest::EngineSandbox m_sandbox;
    zorvan::test::TempDir m_dir;
    ComPtr<IGraphBuilder> m_graph;
};

TEST_F(SdVideoGraph, TheMultiplexerGetsTheTextsCutToWhatItsRecordHolds)
{
    CDSFormatSDVid handler(nullptr, nullptr);
    CDestFile dest;
    dest.SetDestFileName((m_dir.path() / "x.asf").string());
    auto set = std::make_unique<CSDVideoParamSet>();
    // Longer than the record's text field, which holds 1024 UTF-16 units with the end: 1023
    // characters stay and the field's size is 1024 * 2 = 2048 bytes.
    set->m_aszTexts[0] = std::string(2000, 'a');
    // Six characters and the end make 7 units, hence the 14 bytes expected below.
    set->m_aszTexts[1] = "Jemand";
    set->m_aszTexts[2] = "";
    // Six bytes of UTF-8 that become three UTF-16 units: one for the umlaut and a surrogate pair
    // for the other. A conversion byte by byte would fail the comparison below.
    set->m_aszTexts[3] = "\xC3\xA4\xF0\x9F\x8E\xB5"; // a-umlaut and a character outside the basic plane
    set->m_aiBlock[0] = 1;
    set->m_aiBlock[1] = 7;
    set->m_Mpeg4Ext.m_iOptionC = 3;
    // The destination takes ownership and set is null from here on, so all values are filled in
    // above.
    dest.m_pFmtParamSet = std::move(set);
    ASSERT_EQ(handler.InitWrite(m_graph, &dest), S_OK);
    EXPECT_EQ(handler.m_iOptionC, 3);
    ComPtr<IKsPropertySet> props;
    // Asked only after InitWrite, which puts the multiplexer into the handler.
    ASSERT_EQ(handler.m_pMuxDemux.QueryInterface(&props), S_OK);
    // Kept on the heap: its four texts alone take more than 8 KB.
    auto record = std::make_unique<SdVideoMuxParameters>();
    DWORD returned = 0;
    ASSERT_EQ(props->Get(MX_KSPROPERTYSETID_AsfMultiplexer, MX_PROPERTY_ASFMUX_PARAMETER, nullptr, 0, record.get(),
                         sizeof *record, &returned),
              S_OK);
    EXPECT_EQ(returned, sizeof *record);
    EXPECT_EQ(record->texts[0].bytes, 2048u) << "1023 characters and the end";
    EXPECT_EQ(record->texts[0].chars[1022], u'a');
    EXPECT_EQ(record->texts[0].chars[1023], 0);
    EXPECT_EQ(record->texts[1].bytes, 14u);
    EXPECT_EQ(record->texts[2].bytes, 0u) << "an empty text is no text";
    // The string is built up to the first zero unit, so this also shows that the text is properly
    // ended.
    EXPECT_EQ(std::u16string(record->texts[3].chars), u"\u00E4\U0001F3B5");
    // The parameter block is split up on its way: its entry 0 lands in words[1], its entry 1 in
    // block[0].
    EXPECT_EQ(record->words[1], 1u);
    EXPECT_EQ(record->block[0], 7u);
    EXPECT_FALSE(fs::exists(m_dir.path() / "x.asf")) << "nothing is written before the run";
}

TEST_F(SdVideoGraph, PropertySetsRefuseWhatTheyDoNotHave)
{
    auto muxer = Create<IKsPropertySet>(CLSID_MX_AsfMultiplexer);
    auto audio = Create<IKsPropertySet>(CLSID_MX_PG726Enc);
    ASSERT_TRUE(muxer && audio);
    ComPtr<IBaseFilter> video;
    ASSERT_EQ(platform::com::CoCreateInstance(CLSID_MX_Mpeg4VideoEncoder, nullptr, platform::com::CLSCTX_INPROC_SERVER,
                                              IID_IBaseFilter, reinterpret_cast<void**>(&video)),
              S_OK);
    ComPtr<IEnumPins> pins;
    ASSERT_EQ(video->EnumPins(&pins), S_OK);
    ComPtr<IKsPropertySet> videoProps;
    IPin* pin = nullptr;
    // The encoder offers its property sets on a pin and not on the filter, so the pins are tried
    // in turn until one has the interface.
    while (!videoProps && pins->Next(1, &pin, nullptr) == S_OK) {
        ComPtr<IPin> held;
        // Next hands over a reference; Attach takes it, and it is released at the end of each
        // round.
        held.Attach(pin);
        held.QueryInterface(&videoProps);
    }
    ASSERT_TRUE(videoProps) << "the output pin carries the encoder's records";

    auto mux = std::make_unique<SdVideoMuxParameters>();
    SdVideoWords words;
    SdVideoDirectShowRecord common;
    struct Case {
        const char* what;
        IKsPropertySet* props;
        GUID set;
        DWORD id;
        void* data;
        DWORD size;
        HRESULT expected;
    };
    // The rows also fix which error wins. A foreign set is reported as such even when the size is
    // wrong too, and a record of the wrong size under a known set and property gives E_INVALIDARG.
    const Case cases[] = {
        {"muxer record", muxer, MX_KSPROPERTYSETID_AsfMultiplexer, 2, mux.get(), sizeof *mux, S_OK},
        {"muxer, short record", muxer, MX_KSPROPERTYSETID_AsfMultiplexer, 2, mux.get(), 256, E_INVALIDARG},
        {"muxer, other property", muxer, MX_KSPROPERTYSETID_AsfMultiplexer, 3, mux.get(), sizeof *mux,
         E_PROP_ID_UNSUPPORTED},
        {"muxer, other set", muxer, MX_KSPROPERTYSETID_PG726Enc, 2, &words, sizeof words, E_PROP_SET_UNSUPPORTED},
        {"G.726 record", audio, MX_KSPROPERTYSETID_PG726Enc, 2, &words, sizeof words, S_OK},
        {"G.726, long record", audio, MX_KSPROPERTYSETID_PG726Enc, 2, mux.get(), 300, E_INVALIDARG},
        {"G.726, other set", audio, MX_KSPROPERTYSETID_Common, 2, &common, sizeof common, E_PROP_SET_UNSUPPORTED},
        {"MPEG-4 record", videoProps, MX_KSPROPERTYSETID_Mpeg4VideoEncoder, 2, &words, sizeof words, S_OK},
        {"MPEG-4 common record", videoProps, MX_KSPROPERTYSETID_Common, 2, &common, sizeof common, S_OK},
        {"MPEG-4, common record sized as the other", videoProps, MX_KSPROPERTYSETID_Common, 2, &words, sizeof words,
         E_INVALIDARG},
        {"MPEG-4, other property", videoProps, MX_KSPROPERTYSETID_Mpeg4VideoEncoder, 1, &words, sizeof words,
         E_PROP_ID_UNSUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DWORD returned = 0;
        // Get goes first so that, where it succeeds, Set hands back values the filter itself gave.
        // The G.726 encoder, which refuses unknown rates, would not take a blank record.
        EXPECT_EQ(c.props->Get(c.set, c.id, nullptr, 0, c.data, c.size, &returned), c.expected);
        EXPECT_EQ(c.props->Set(c.set, c.id, nullptr, 0, c.data, c.size), c.expected);
    }

    // The G.726 encoder takes its four rates only; the MPEG-4 encoder's word 0 is bit/s / 400.
    DWORD returned = 0;
    // The two refused rates stand last, so the check after the loop can tell that a refused Set
    // leaves the earlier 40 in place.
    for (uint32_t kbps : {16u, 24u, 32u, 40u, 20u, 64u}) {
        words = SdVideoWords{};
        words.words[0] = kbps;
        // 20 fails on the remainder (20 % 8 = 4), 64 on the upper bound.
        const HRESULT expected = kbps % 8 == 0 && kbps >= 16 && kbps <= 40 ? S_OK : E_INVALIDARG;
        EXPECT_EQ(audio->Set(MX_KSPROPERTYSETID_PG726Enc, 2, nullptr, 0, &words, sizeof words), expected) << kbps;
    }
    // Cleared before reading, as the buffer still holds the refused 64 and the value must come
    // from the filter.
    words = SdVideoWords{};
    ASSERT_EQ(audio->Get(MX_KSPROPERTYSETID_PG726Enc, 2, nullptr, 0, &words, sizeof words, &returned), S_OK);
    EXPECT_EQ(words.words[0], 40u) << "the last rate taken";
    // 2500 * 400 = 1,000,000.
    words.words[0] = 2500;
    ASSERT_EQ(videoProps->Set(MX_KSPROPERTYSETID_Mpeg4VideoEncoder, 2, nullptr, 0, &words, sizeof words), S_OK);
    words = SdVideoWords{};
    ASSERT_EQ(videoProps->Get(MX_KSPROPERTYSETID_Mpeg4VideoEncoder, 2, nullptr, 0, &words, sizeof words, &returned), S_OK);
    EXPECT_EQ(words.words[0], 2500u) << "1,000,000 bit/s";
}

TEST(SdVideoRead, ARecordingThatDoesNotRenderOtherwiseIsReadWithThePackageDecoders)
{
    if (!zorvan::test::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is needed";
    enginetest::EngineSandbox sandbox;
    zorvan::test::TempDir dir;
    const fs::path file = dir.path() / "rec.asf";
    // Two seconds of MPEG-4 picture with mono G.726 sound at 8000 Hz and 32 kbit/s, one of the
    // four rates the format lists.
    const auto r = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:d=2",
                                      "-f", "lavfi", "-i", "sine=d=2:sample_rate=8000", "-c:v", "mpeg4", "-c:a", "g726",
                                      "-b:a", "32k", "-ac", "1", file.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // No decoder of the installed set takes G.726 now.
    for (const CLSID& clsid : {platform::dshow::CLSID_FFmpegAudioDecoder, CLSID_ACMWrapper})
        ASSERT_EQ(SetFilterInstalled(clsid, false), S_OK);
    CEngineFactory factory;
    CSrcFile src;
    // ProbeFile reports success as 0, unlike the HRESULT checks elsewhere it is no COM code.
    ASSERT_EQ(factory.ProbeFile(file.string(), &src), 0);
    ASSERT_TRUE(src.m_pSrcFormat);
    EXPECT_EQ(src.m_pSrcFormat->GetFormatID(), FORMAT_ID_SDVIDEO);
    // Picture and sound both have to be found; a file rendered without its sound would give 1.
    EXPECT_EQ(src.GetStreamCount(), 2);
}

} // namespace
