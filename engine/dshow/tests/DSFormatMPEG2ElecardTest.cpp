// The MPEG handler's encoder values on a recording stand-in of the module configuration (what
// each format id sends, in order, with which VARIANT type), its codec lists, the multiplex-rate
// words, and the module configuration of the real filters refusing what they do not know.
#include "engine/dshow/DSCodecs.h"
#include "engine/dshow/DSFormatMPEG2Elecard.h"
#include "engine/model/AVFormat.h"
#include "engine/model/DestFile.h"
#include "engine/model/DestStreamDef.h"
#include "engine/model/GenDShowEditorParams.h"
#include "engine/model/StreamInfo.h"
#include "platform/com/ClassTable.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/dshow/ffmpeg/MpegFilters.h"
#include "platform/dshow/ffmpeg/WriterFilters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace bnx;
using namespace platform::dshow;
using platform::com::ComPtr;
using platform::com::VARIANT;

// One value the handler sent: the parameter's name, the VARIANT type and the value.
struct Sent {
    std::string name;
    platform::com::VARTYPE vt;
    double value;
    bool operator==(const Sent&) const = default;
};

void PrintTo(const Sent& s, std::ostream* os) { *os << s.name << "(vt " << s.vt << ")=" << s.value; }

std::string NameOf(const GUID& id)
{
    static const std::pair<GUID, const char*> names[] = {
        {EMC_PRESET, "PRESET"},           {EM2VE_VideoFormat, "VideoFormat"}, {EMC_ASPECT_RATIO, "ASPECT"},
        {EMC_BITRATE_MODE, "MODE"},       {EMC_BITRATE_AVG, "AVG"},           {EMC_BITRATE_MAX, "MAX"},
        {EMC_BITRATE_MIN, "MIN"},         {EMC_GOP_LENGTH, "GOP"},            {EMC_GOP_BCOUNT, "BCOUNT"},
        {EM2VE_ClosedGOP_Interval, "CLOSED"}, {EM2VE_ME_Range, "MERANGE"},    {EM2VE_ME_Level, "MELEVEL"},
        {EM2VE_SCD, "SCD"},               {EM2VE_ProgSeq, "ProgSeq"},         {EM2VE_ProgFrame, "ProgFrame"},
        {EM2VE_TopFirst, "TopFirst"},     {EMC_BITRATE_PASS, "PASS"},
    };
    for (const auto& [g, n] : names)
        if (g == id)
            return n;
    return "?";
}

// Records every SetValue and commit; fails the set of one parameter when asked to.
class CRecordingConfig final : public platform::com::CUnknown, public IModuleConfig {
public:
    CRecordingConfig() : CUnknown("recording module configuration", nullptr) {}
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(const platform::com::IID& riid, void** ppv) override
    {
        if (riid == IID_IModuleConfig)
            return GetInterface(static_cast<IModuleConfig*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT Slot3() override { return E_NOTIMPL; }
    HRESULT Slot4() override { return E_NOTIMPL; }
    HRESULT Slot5() override { return E_NOTIMPL; }
    HRESULT Slot6() override { return E_NOTIMPL; }
    HRESULT Slot7() override { return E_NOTIMPL; }
    HRESULT SetValue(const GUID* id, const VARIANT* v) override
    {
        const std::string name = NameOf(*id);
        if (name == failOn)
            return E_FAIL;
        sent.push_back({name, v->vt, v->vt == platform::com::VT_R8 ? v->dblVal : double(v->lVal)});
        return S_OK;
    }
    HRESULT GetValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
    HRESULT Slot10() override { return E_NOTIMPL; }
    HRESULT Slot11() override { return E_NOTIMPL; }
    HRESULT Slot12() override { return E_NOTIMPL; }
    HRESULT Slot13() override { return E_NOTIMPL; }
    HRESULT CommitChanges(VARIANT*) override
    {
        sent.push_back({"COMMIT", 0, 0});
        return S_OK;
    }

    std::vector<Sent> sent;
    std::string failOn;
};

constexpr platform::com::VARTYPE I = platform::com::VT_INT;
constexpr platform::com::VARTYPE D = platform::com::VT_R8;

CExtVideoInfo Params(int32_t bitRate, int32_t mode, int32_t fieldOrder, int32_t aspect)
{
    CExtVideoInfo p;
    p.m_iBitrate = bitRate;
    p.iBitRateMode = mode;
    p.m_iInterlaceMode = fieldOrder;
    p.iAspectRatioCode = aspect;
    p.gop_size = 15;
    p.iBFrames = 2;
    p.iMotionSearchRange = 16;
    p.iClosedGopInterval = 0;
    p.iSceneDetection = 0;
    p.iHighQuality = 0;
    return p;
}

struct Case {
    const char* what;
    int32_t formatId;
    CExtVideoInfo params;
    std::vector<Sent> expected;
};

TEST(MpegEncoderValues, EachFormatSendsItsPresetAndTheParametersInOrder)
{
    const Case cases[] = {
        {"NTSC VCD: no average bit rate",
         3,
         Params(1150000, 0, 0, 1),
         {{"PRESET", I, 1}, {"VideoFormat", I, 2}, {"ASPECT", I, 12}, {"MODE", I, 1}, {"GOP", I, 15},
          {"BCOUNT", I, 2}, {"MERANGE", I, 16}, {"MELEVEL", I, 0}, {"SCD", I, 1}, {"ProgSeq", I, 1},
          {"COMMIT", 0, 0}}},
        {"PAL VCD",
         4,
         Params(1150000, 0, 0, 1),
         {{"PRESET", I, 1}, {"VideoFormat", I, 1}, {"ASPECT", I, 8}, {"MODE", I, 1}, {"GOP", I, 15},
          {"BCOUNT", I, 2}, {"MERANGE", I, 16}, {"MELEVEL", I, 0}, {"SCD", I, 1}, {"ProgSeq", I, 1},
          {"COMMIT", 0, 0}}},
        {"MPEG-1 sends the average bit rate as a double",
         1,
         Params(1016000, 0, 0, 1),
         {{"PRESET", I, 0}, {"MODE", I, 1}, {"AVG", D, 1016000}, {"GOP", I, 15}, {"BCOUNT", I, 2},
          {"MERANGE", I, 16}, {"MELEVEL", I, 0}, {"SCD", I, 1}, {"ProgSeq", I, 1}, {"COMMIT", 0, 0}}},
        {"PAL SVCD with aspect code 0: field order 0 counts as 1, bottom field first",
         6,
         Params(2520000, 0, 0, 0),
         {{"PRESET", I, 3}, {"VideoFormat", I, 1}, {"MIN", D, 0}, {"MAX", D, 2646848}, {"ASPECT", I, 2},
          {"CLOSED", I, 0}, {"MODE", I, 1}, {"AVG", D, 2520000}, {"MAX", D, 2520000}, {"MIN", D, 2520000},
          {"GOP", I, 15}, {"BCOUNT", I, 2}, {"MERANGE", I, 16}, {"MELEVEL", I, 0}, {"SCD", I, 0},
          {"ProgFrame", I, 0}, {"TopFirst", I, 0}, {"COMMIT", 0, 0}}},
        {"MPEG-2 at a constant rate, progressive",
         2,
         Params(6500000, 0, 0, 1),
         {{"PRESET", I, 2}, {"ASPECT", I, 2}, {"CLOSED", I, 0}, {"MODE", I, 1}, {"AVG", D, 6500000},
          {"MAX", D, 6500000}, {"MIN", D, 6500000}, {"GOP", I, 15}, {"BCOUNT", I, 2}, {"MERANGE", I, 16},
          {"MELEVEL", I, 0}, {"SCD", I, 0}, {"ProgFrame", I, 1}, {"ProgSeq", I, 1}, {"COMMIT", 0, 0}}},
        {"NTSC DVD at a variable rate, 16:9, top field first: no motion level or scene detection",
         7,
         [] {
             CExtVideoInfo p = Params(5000000, 1, 2, 2);
             p.iMaxBitRate = 8000000;
             p.iMinBitRate = 1000000;
             return p;
         }(),
         {{"PRESET", I, 4}, {"VideoFormat", I, 2}, {"ASPECT", I, 3}, {"CLOSED", I, 0}, {"MODE", I, 0},
          {"AVG", D, 5000000}, {"MAX", D, 8000000}, {"MIN", D, 1000000}, {"GOP", I, 15}, {"BCOUNT", I, 2},
          {"MERANGE", I, 16}, {"ProgFrame", I, 0}, {"TopFirst", I, 1}, {"COMMIT", 0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CDSFormatMPEG2Elecard handler(nullptr, nullptr);
        handler.SetOutputFormatId(c.formatId);
        const bool mpeg1 = c.formatId == 1 || c.formatId == 3 || c.formatId == 4;
        CExtVideoInfo params = c.params;
        for (int round = 0; round < 2; ++round) {
            // The same parameters twice give the same values: nothing is stored back into them.
            CRecordingConfig config;
            const HRESULT hr = mpeg1 ? handler.ProcessEncoderMPEG1(&config, &params)
                                     : handler.ProcessEncoderMPEG2(&config, &params);
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(config.sent, c.expected) << "round " << round;
        }
        EXPECT_EQ(params.m_iInterlaceMode, c.params.m_iInterlaceMode);
    }
}

TEST(MpegEncoderValues, AFailedSetIsReturnedAtOnceWithoutACommit)
{
    CDSFormatMPEG2Elecard handler(nullptr, nullptr);
    handler.SetOutputFormatId(8);
    CExtVideoInfo params = Params(6000000, 0, 0, 1);
    CRecordingConfig config;
    config.failOn = "GOP";
    EXPECT_EQ(handler.ProcessEncoderMPEG2(&config, &params), E_FAIL);
    ASSERT_FALSE(config.sent.empty());
    EXPECT_EQ(config.sent.back().name, "MIN");
}

TEST(MpegCodecLists, EveryIdGetsItsCodecsAndLayerTwoIsTheDefault)
{
    struct Row {
        int32_t id;
        const char* video;
        std::vector<std::pair<std::string, size_t>> audio;   // name and row count, in order
    };
    const Row rows[] = {
        {1, "MPEG-1", {{"MPEG-1 Layer 2", 60}}},
        {2, "MPEG-2", {{"MPEG-1 Layer 2", 40}}},
        {3, "MPEG-1", {{"MPEG-1 Layer 2", 60}}},
        {6, "MPEG-2", {{"MPEG-1 Layer 2", 1}}},
        {8, "MPEG-2", {{"Linear PCM", 1}, {"AC3", 8}, {"MPEG-1 Layer 2", 60}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        CAVFormat format(9, r.id, false);
        std::vector<std::unique_ptr<CVideoCodec>> videos;
        std::vector<std::unique_ptr<CAudioCodec>> audios;
        ASSERT_EQ(CDSFormatMPEG2Elecard::EnumVideoCodecs(r.id, &format, videos), S_OK);
        ASSERT_EQ(CDSFormatMPEG2Elecard::EnumAudioCodecs(r.id, &format, audios), S_OK);
        std::string name;
        format.GetDefaultVideoCodec()->GetIntCodecName(name);
        EXPECT_EQ(name, r.video);
        ASSERT_EQ(format.GetAudioCodecs().size(), r.audio.size());
        for (size_t i = 0; i < r.audio.size(); ++i) {
            format.GetAudioCodecs()[i]->GetIntCodecName(name);
            EXPECT_EQ(name, r.audio[i].first);
            size_t count = 0;
            for (const AudioConstraint* row = format.GetAudioCodecs()[i]->GetRunTimeParamSets(); row->iSampleRate != -1; ++row)
                ++count;
            EXPECT_EQ(count, r.audio[i].second) << name;
        }
        format.GetDefaultAudioCodec()->GetIntCodecName(name);
        EXPECT_EQ(name, "MPEG-1 Layer 2");
    }
    CAVFormat other(9, 9, false);
    std::vector<std::unique_ptr<CVideoCodec>> videos;
    EXPECT_EQ(CDSFormatMPEG2Elecard::EnumVideoCodecs(9, &other, videos), E_INVALIDARG);
    EXPECT_TRUE(videos.empty());
}

TEST(MpegMuxer, TypesAndRateWordsFitTheirWords)
{
    EXPECT_EQ(CDSFormatMPEG2Elecard::MpegTypeOf(49), 5);
    EXPECT_EQ(CDSFormatMPEG2Elecard::MpegTypeOf(9), 2);
    EXPECT_EQ(CDSFormatMPEG2Elecard::MpegTypeOf(4), 1);
    uint32_t words[27] = {};
    CDSFormatMPEG2Elecard::SetMuxRateWords(words, 10080000);
    EXPECT_EQ(words[10], 10080000u);
    EXPECT_EQ(words[15], 25200u);
    // Three times a total above 2^32 / 3 would wrap in 32 bits: it is held at the word's top.
    CDSFormatMPEG2Elecard::SetMuxRateWords(words, int64_t(3) * 2000000000);
    EXPECT_EQ(words[10], std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(words[15], std::numeric_limits<uint32_t>::max() / 8 / 50);
}

TEST(MpegFilters, TheModuleConfigurationRefusesUnknownParametersAndWrongTypes)
{
    RegisterInstalledFilters();
    struct Try {
        const char* what;
        CLSID filter;
        GUID parameter;
        platform::com::VARTYPE vt;
        LONG value;
        HRESULT expected;
    };
    const GUID unknown = platform::com::MakeGuid("11111111-2222-3333-4444-555555555555");
    const Try tries[] = {
        {"a preset", CLSID_EM2VE, EMC_PRESET, platform::com::VT_INT, 4, S_OK},
        {"a preset out of range", CLSID_EM2VE, EMC_PRESET, platform::com::VT_INT, 9, E_INVALIDARG},
        {"a preset as VT_I4", CLSID_EM2VE, EMC_PRESET, platform::com::VT_I4, 4, E_INVALIDARG},
        {"a bit rate as an integer", CLSID_EM2VE, EMC_BITRATE_AVG, platform::com::VT_INT, 4000000, E_INVALIDARG},
        {"an unknown parameter", CLSID_EM2VE, unknown, platform::com::VT_INT, 1, E_INVALIDARG},
        {"a Layer II index", CLSID_EL2AudioEncoder, EL2ENC_BITRATE_MPEG1, platform::com::VT_I4, 13, S_OK},
        {"a Layer II index past its table", CLSID_EL2AudioEncoder, EL2ENC_BITRATE_MPEG1, platform::com::VT_I4, 14,
         E_INVALIDARG},
        {"the sink's stream type", platform::dshow::CLSID_ESF, ESF_StreamType, platform::com::VT_UINT, 1, S_OK},
    };
    for (const auto& t : tries) {
        SCOPED_TRACE(t.what);
        ComPtr<IBaseFilter> filter;
        ASSERT_EQ(filter.CoCreateInstance(t.filter, nullptr, platform::com::CLSCTX_INPROC_SERVER), S_OK);
        ComPtr<IModuleConfig> config;
        ASSERT_EQ(filter->QueryInterface(IID_IModuleConfig, reinterpret_cast<void**>(&config)), S_OK);
        VARIANT v;
        v.vt = t.vt;
        v.lVal = t.value;
        EXPECT_EQ(config->SetValue(&t.parameter, &v), t.expected);
        VARIANT got;
        EXPECT_EQ(config->GetValue(&t.parameter, &got), t.expected == S_OK ? S_OK : E_INVALIDARG);
    }
}

// A destination whose video is transcoded and whose audio is encoded, in the given format.
struct TranscodingDestination {
    explicit TranscodingDestination(int32_t formatId) : format(9, formatId, false)
    {
        dest.SetFormat(&format);
        dest.SetDestFileName("/nonexistent-folder/out.mpg");
        CDestStreamDef* video = dest.GetOrCreateStreamDef(0);
        video->m_iHandleMode = CDestStreamDef::MODE_TRANSCODE;
        video->AddParamSet(std::make_unique<CExtVideoInfo>());
        CDestStreamDef* audio = dest.GetOrCreateStreamDef(1);
        audio->AddParamSet(std::make_unique<CExtAudioInfo>());
    }
    CAVFormat format;
    CDestFile dest;
};

TEST(MpegInternalPass, OnlyTheFirstPassOfATwoPassHandlerStartsAndOnlyOnce)
{
    RegisterInstalledFilters();
    const bool onePass = gDShowEditorParams.m_bMPG2TrancodingInOnePass;
    gDShowEditorParams.m_bMPG2TrancodingInOnePass = false;
    std::vector<std::string> temps;
    {
        ComPtr<IGraphBuilder> graph;
        ASSERT_EQ(graph.CoCreateInstance(CLSID_FilterGraph, nullptr, platform::com::CLSCTX_INPROC_SERVER), S_OK);
        TranscodingDestination destination(8);
        CDSFormatMPEG2Elecard handler(nullptr, nullptr);
        ASSERT_EQ(handler.InitWrite(graph.Get(), &destination.dest), S_OK);
        ASSERT_EQ(handler.NeedsInternalPass(), 1);
        EXPECT_EQ(handler.AbortInternalPass(), S_FALSE) << "no pass yet: nothing to abort";
        EXPECT_EQ(handler.BeginInternalPass(0), E_UNEXPECTED);
        EXPECT_EQ(handler.BeginInternalPass(2), E_UNEXPECTED);
        for (const auto& t : handler.GetTempFiles())
            if (!t.empty())
                temps.push_back(t);
        ASSERT_EQ(temps.size(), 2u);
        EXPECT_EQ(std::filesystem::path(temps[0]).extension(), ".m2v");
        EXPECT_EQ(std::filesystem::path(temps[1]).extension(), ".m2a");
        // Empty elementary-stream files cannot be read: the pass fails, its graph stays held,
        // and a second start is refused instead of dropping it.
        EXPECT_TRUE(FAILED(handler.BeginInternalPass(1)));
        EXPECT_NE(handler.GetInternalGraph(), nullptr);
        EXPECT_EQ(handler.BeginInternalPass(1), E_UNEXPECTED);
        EXPECT_EQ(handler.EndNPassWriting(), S_OK);
        EXPECT_EQ(handler.GetInternalGraph(), nullptr);
        for (const auto& t : temps)
            EXPECT_FALSE(std::filesystem::exists(t)) << t;
    }
    {
        // Without a transcoded stream there is no second pass.
        ComPtr<IGraphBuilder> graph;
        ASSERT_EQ(graph.CoCreateInstance(CLSID_FilterGraph, nullptr, platform::com::CLSCTX_INPROC_SERVER), S_OK);
        TranscodingDestination destination(8);
        destination.dest.GetOrCreateStreamDef(0)->m_iHandleMode = CDestStreamDef::MODE_ENCODE;
        CDSFormatMPEG2Elecard handler(nullptr, nullptr);
        handler.InitWrite(graph.Get(), &destination.dest);
        EXPECT_EQ(handler.NeedsInternalPass(), 0);
        EXPECT_EQ(handler.BeginInternalPass(1), E_UNEXPECTED);
    }
    gDShowEditorParams.m_bMPG2TrancodingInOnePass = onePass;
}

} // namespace
