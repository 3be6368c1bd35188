// The MPEG handler's encoder values on a recording stand-in of the module configuration (what
// each format id sends, in order, with which VARIANT type), its codec lists, the multiplex-rate
// words, and the module configuration of the real filters refusing what they do not know.
#include "engine/dshow/DSCodecs.h"
#include "engine/dshow/DSFormatMPEG2Elecard.h"
#include "engine/model/AVFormat.h"
#include "engine/model/AVWriter.h"
#include "engine/model/DestFile.h"
#include "engine/model/DestStreamDef.h"
#include "engine/model/GenDShowEditorParams.h"
#include "engine/model/StreamInfo.h"
#include "platform/com/ClassTable.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/dshow/ffmpeg/MpegFilters.h"
#include "platform/dshow/ffmpeg/WriterFilters.h"
#include "platform/dshow/BaseFilter.h"
#include "platform/win/Messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace bnx;
using namespace platform::dshow;
using platform::com::ComPtr;
using platform::com::VARIANT;

// One value the handler sent: the parameter's name, the VARIANT type and the value.
struct Sent {
    std::string name;
    // Kept apart from the value because the number alone can't show the difference: 4 sent as
    // VT_I4 and 4 sent as VT_INT would otherwise compare equal.
    platform::com::VARTYPE vt;
    // Integers are widened to double, which holds each 32-bit value exactly, so integer and
    // floating parameters can share one field and still be compared with ==.
    double value;
    bool operator==(const Sent&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it when a comparison of the lists
// fails, so the message shows names, types and values instead of raw bytes.
void PrintTo(const Sent& s, std::ostream* os) { *os << s.name << "(vt " << s.vt << ")=" << s.value; }

// Turns a parameter id into the short name used in the expected lists. An id outside the table
// becomes "?", which none of those lists contains, so a parameter sent unexpectedly makes the
// comparison fail.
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
        // The handler is given this object as an IModuleConfig pointer. The cast picks that base's
        // vtable, and everything else falls through to CUnknown.
        if (riid == IID_IModuleConfig)
            return GetInterface(static_cast<IModuleConfig*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT Slot3() override { return E_NOTIMPL; }
    HRESULT Slot4() override { return E_NOTIMPL; }
    HRESULT Slot5() override { return E_NOTIMPL; }
    HRESULT Slot6() override { return E_NOTIMPL; }
    HRESULT Slot7() override { return E_NOTIMPL; }
    // The name is checked before recording, so a refused value leaves no entry and the last entry
    // in sent is the last value that was accepted.
    HRESULT SetValue(const GUID* id, const VARIANT* v) override
    {
        const std::string name = NameOf(*id);
        if (name == failOn)
            return E_FAIL;
        // The VARIANT is a union, so the type decides which member is read: dblVal for VT_R8, and
        // lVal for every other type. A bit rate of 1016000 sent as VT_R8 is recorded as 1016000
        // with its type beside it.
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
        // The commit goes into the same list as a pseudo-parameter with type 0 and value 0. The
        // expected lists can then fix its place after the last value and show that it comes once.
        sent.push_back({"COMMIT", 0, 0});
        return S_OK;
    }

    std::vector<Sent> sent;
    // Name of the parameter whose set shall fail, as NameOf spells it. Left unset, it matches none
    // of the names and each set succeeds.
    std::string failOn;
};

// VT_INT is a type of its own beside VT_I4, although both carry a 32-bit integer. The real video
// encoder filter refuses the second for its preset, as a test further down shows.
constexpr platform::com::VARTYPE I = platform::com::VT_INT;
constexpr platform::com::VARTYPE D = platform::com::VT_R8;

// Builds the common base of the cases. The GOP length 15, the 2 B frames and the search range 16
// come back unchanged as GOP, BCOUNT and MERANGE. Maximum and minimum bit rate are not set here,
// so a case at a variable rate has to fill them in itself.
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

// One run of the handler: the text for the failure trace, the format id that picks preset and
// branch, the input, and the complete list of calls expected from it, commit included.
struct Case {
    const char* what;
    int32_t formatId;
    CExtVideoInfo params;
    std::vector<Sent> expected;
};

TEST(MpegEncoderValues, EachFormatSendsItsPresetAndTheParametersInOrder)
{
    // The values are translated, not copied. Bit-rate mode 0 is sent as MODE 1 and repeats the
    // average as MAX and MIN, while mode 1 is sent as MODE 0 with its own limits. Aspect code 1
    // becomes 12 for NTSC VCD, 8 for PAL VCD and 2 for MPEG-2. The SVCD case sends MIN and MAX
    // twice: first 0 and 2646848 with the preset, then 2520000 for both, so the order decides
    // which values stay in force.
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
             // Field order 2 is expected as ProgFrame 0 with TopFirst 1, and aspect code 2 as
             // ASPECT 3. The lambda exists because the limits of 8000000 and 1000000 must be added
             // before the table entry is built.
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
        // The id is set directly, so no graph, writer or destination is needed to try the encoder
        // values alone.
        handler.SetOutputFormatId(c.formatId);
        // Formats 1, 3 and 4 go through the MPEG-1 method and the remaining ids of the table
        // through the MPEG-2 one. A new case with another MPEG-1 id has to be added here too.
        const bool mpeg1 = c.formatId == 1 || c.formatId == 3 || c.formatId == 4;
        // The handler takes a pointer to changeable parameters. The copy is made outside the loop
        // so that a change made in the first round would still be there in the second.
        CExtVideoInfo params = c.params;
        for (int round = 0; round < 2; ++round) {
            // The same parameters twice give the same values: nothing is stored back into them.
            CRecordingConfig config;
            const HRESULT hr = mpeg1 ? handler.ProcessEncoderMPEG1(&config, &params)
                                     : handler.ProcessEncoderMPEG2(&config, &params);
            EXPECT_EQ(hr, S_OK);
            // The whole list is compared at once, so a missing, extra, reordered or wrongly typed
            // value fails just as a wrong number does.
            EXPECT_EQ(config.sent, c.expected) << "round " << round;
        }
        // Matters most for the SVCD case, where field order 0 is treated as 1. That replacement
        // must stay inside the call and leave the caller's 0 alone.
        EXPECT_EQ(params.m_iInterlaceMode, c.params.m_iInterlaceMode);
    }
}

TEST(MpegEncoderValues, AFailedSetIsReturnedAtOnceWithoutACommit)
{
    CDSFormatMPEG2Elecard handler(nullptr, nullptr);
    handler.SetOutputFormatId(8);
    CExtVideoInfo params = Params(6000000, 0, 0, 1);
    CRecordingConfig config;
    // GOP lies in the middle of the sequence, after the bit rates and before the motion and frame
    // settings, so there are calls on both sides of the failure.
    config.failOn = "GOP";
    EXPECT_EQ(handler.ProcessEncoderMPEG2(&config, &params), E_FAIL);
    // Calling back() on an empty vector is undefined, so the test stops here if nothing was
    // recorded.
    ASSERT_FALSE(config.sent.empty());
    // At a constant rate the order is AVG, MAX, MIN, GOP. With GOP refused and not recorded, MIN
    // has to be the last entry; any later name, COMMIT included, would mean the handler went on
    // after the error.
    EXPECT_EQ(config.sent.back().name, "MIN");
}

TEST(MpegCodecLists, EveryIdGetsItsCodecsAndLayerTwoIsTheDefault)
{
    struct Row {
        int32_t id;
        const char* video;
        std::vector<std::pair<std::string, size_t>> audio;   // name and row count, in order
    };
    // The counts are the numbers of run-time parameter sets per codec. They differ for the same
    // codec: Layer 2 has 60 sets in formats 1, 3 and 8, 40 in format 2 and a single one in format
    // 6.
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
        // An assertion and not an expectation, because the loop below uses the expected list's
        // indexes on the format's own list.
        ASSERT_EQ(format.GetAudioCodecs().size(), r.audio.size());
        for (size_t i = 0; i < r.audio.size(); ++i) {
            format.GetAudioCodecs()[i]->GetIntCodecName(name);
            EXPECT_EQ(name, r.audio[i].first);
            size_t count = 0;
            // The parameter sets form an array without a stored length, ended by a row whose
            // sample rate is -1. That row is not counted, and a table without it would be read
            // past its end.
            for (const AudioConstraint* row = format.GetAudioCodecs()[i]->GetRunTimeParamSets(); row->iSampleRate != -1; ++row)
                ++count;
            EXPECT_EQ(count, r.audio[i].second) << name;
        }
        // For format 8 this is the last of three codecs, so the default can't simply be the first
        // one in the list.
        format.GetDefaultAudioCodec()->GetIntCodecName(name);
        EXPECT_EQ(name, "MPEG-1 Layer 2");
    }
    // Id 9 has no codec list: the call must report a bad argument and leave the output vector as
    // empty as it was.
    CAVFormat other(9, 9, false);
    std::vector<std::unique_ptr<CVideoCodec>> videos;
    EXPECT_EQ(CDSFormatMPEG2Elecard::EnumVideoCodecs(9, &other, videos), E_INVALIDARG);
    EXPECT_TRUE(videos.empty());
}

TEST(MpegMuxer, TypesAndRateWordsFitTheirWords)
{
    // Format ids are mapped to a smaller set of multiplexer types, here 49 to 5, 9 to 2 and 4 to
    // 1.
    EXPECT_EQ(CDSFormatMPEG2Elecard::MpegTypeOf(49), 5);
    EXPECT_EQ(CDSFormatMPEG2Elecard::MpegTypeOf(9), 2);
    EXPECT_EQ(CDSFormatMPEG2Elecard::MpegTypeOf(4), 1);
    uint32_t words[27] = {};
    CDSFormatMPEG2Elecard::SetMuxRateWords(words, 10080000);
    EXPECT_EQ(words[10], 10080000u);
    // Word 15 is the rate in bytes divided by 50: 10080000 / 8 = 1260000, and 1260000 / 50 =
    // 25200.
    EXPECT_EQ(words[15], 25200u);
    // Three times a total above 2^32 / 3 would wrap in 32 bits: it is held at the word's top.
    CDSFormatMPEG2Elecard::SetMuxRateWords(words, int64_t(3) * 2000000000);
    EXPECT_EQ(words[10], std::numeric_limits<uint32_t>::max());
    // Derived from the limited rate, not from the full one: 4294967295 / 8 / 50 gives 10737418 in
    // whole numbers, while 6000000000 would have given 15000000.
    EXPECT_EQ(words[15], std::numeric_limits<uint32_t>::max() / 8 / 50);
}

TEST(MpegFilters, TheModuleConfigurationRefusesUnknownParametersAndWrongTypes)
{
    // The filters are created by class id below, so they must be registered with the class table
    // first.
    RegisterInstalledFilters();
    struct Try {
        const char* what;
        CLSID filter;
        GUID parameter;
        platform::com::VARTYPE vt;
        LONG value;
        HRESULT expected;
    };
    // An id made up for the test, to stand for a parameter that the encoder does not know.
    const GUID unknown = platform::com::MakeGuid("11111111-2222-3333-4444-555555555555");
    // The tries come in pairs around a limit. Preset 4 is accepted as VT_INT but refused as VT_I4,
    // so the type must match exactly and is not converted. Layer II index 13 is the last one
    // accepted and 14 the first one refused.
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
        // Each try gets a new filter, so a value accepted by an earlier row can't be what GetValue
        // finds.
        ComPtr<IBaseFilter> filter;
        ASSERT_EQ(filter.CoCreateInstance(t.filter, nullptr, platform::com::CLSCTX_INPROC_SERVER), S_OK);
        ComPtr<IModuleConfig> config;
        ASSERT_EQ(filter->QueryInterface(IID_IModuleConfig, reinterpret_cast<void**>(&config)), S_OK);
        VARIANT v;
        v.vt = t.vt;
        // The integer types used in the table are all 32 bits wide and share the union's storage,
        // so one member serves for each of them.
        v.lVal = t.value;
        EXPECT_EQ(config->SetValue(&t.parameter, &v), t.expected);
        VARIANT got;
        // Reading back must fail after a refused set, even for a parameter the filter knows. This
        // shows that the refused value was not stored and that no default is reported in its
        // place.
        EXPECT_EQ(config->GetValue(&t.parameter, &got), t.expected == S_OK ? S_OK : E_INVALIDARG);
    }
}

// A destination whose video is transcoded and whose audio is encoded, in the given format.
struct TranscodingDestination {
    explicit TranscodingDestination(int32_t formatId) : format(9, formatId, false)
    {
        dest.SetFormat(&format);
        // A folder that is not there is enough for tests that never get as far as a finished file.
        // The test that builds a readable internal graph replaces this name before InitWrite.
        dest.SetDestFileName("/nonexistent-folder/out.mpg");
        // Stream 0 is the video and stream 1 the audio. Only the video's handling mode is set
        // here, and one test changes it to encoding to remove the need for a second pass.
        CDestStreamDef* video = dest.GetOrCreateStreamDef(0);
        video->m_iHandleMode = CDestStreamDef::MODE_TRANSCODE;
        video->AddParamSet(std::make_unique<CExtVideoInfo>());
        CDestStreamDef* audio = dest.GetOrCreateStreamDef(1);
        audio->AddParamSet(std::make_unique<CExtAudioInfo>());
    }
    // Declared before dest, which is given its address. Members are destroyed in reverse order, so
    // the format outlives the destination that refers to it.
    CAVFormat format;
    CDestFile dest;
};

TEST(MpegInternalPass, OnlyTheFirstPassOfATwoPassHandlerStartsAndOnlyOnce)
{
    RegisterInstalledFilters();
    // The editor parameters are global to the process, so the old value is kept and put back at
    // the end for the tests that follow.
    const bool onePass = gDShowEditorParams.m_bMPG2TrancodingInOnePass;
    gDShowEditorParams.m_bMPG2TrancodingInOnePass = false;
    std::vector<std::string> temps;
    {
        ComPtr<IGraphBuilder> graph;
        ASSERT_EQ(graph.CoCreateInstance(CLSID_FilterGraph, nullptr, platform::com::CLSCTX_INPROC_SERVER), S_OK);
        // Declared before the handler, which receives its address in InitWrite, so that the
        // destination is destroyed after it.
        TranscodingDestination destination(8);
        CDSFormatMPEG2Elecard handler(nullptr, nullptr);
        ASSERT_EQ(handler.InitWrite(graph.Get(), &destination.dest), S_OK);
        ASSERT_EQ(handler.NeedsInternalPass(), 1);
        EXPECT_EQ(handler.AbortInternalPass(), S_FALSE) << "no pass yet: nothing to abort";
        // Pass 1 is the only number accepted. Both neighbours are tried, and neither refusal may
        // use up the one start that the handler allows.
        EXPECT_EQ(handler.BeginInternalPass(0), E_UNEXPECTED);
        EXPECT_EQ(handler.BeginInternalPass(2), E_UNEXPECTED);
        // The list can hold empty entries for streams without a temporary file. The names are
        // copied because they are still needed after EndNPassWriting, when the files themselves
        // must be gone.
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
        // Ending the writing is what lets go of the failed pass's graph and deletes both temporary
        // files; the failure itself did neither for the graph.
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
        // Changed before InitWrite, so the handler sees a destination whose video is encoded. The
        // one-pass setting is still off, which shows that the setting alone doesn't bring about a
        // second pass.
        destination.dest.GetOrCreateStreamDef(0)->m_iHandleMode = CDestStreamDef::MODE_ENCODE;
        CDSFormatMPEG2Elecard handler(nullptr, nullptr);
        handler.InitWrite(graph.Get(), &destination.dest);
        EXPECT_EQ(handler.NeedsInternalPass(), 0);
        EXPECT_EQ(handler.BeginInternalPass(1), E_UNEXPECTED);
    }
    gDShowEditorParams.m_bMPG2TrancodingInOnePass = onePass;
}

// A renderer that says its stream has played to the end and never signals EC_COMPLETE: a
// graph holding it stands at 100 percent for ever.
class CStuckAtEndRenderer final : public CBaseFilter, public IMediaSeeking, public IAMFilterMiscFlags {
public:
    CStuckAtEndRenderer() : CBaseFilter("stuck renderer", nullptr, &m_lock, GUID_NULL) {}
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(const platform::com::IID& riid, void** ppv) override
    {
        // Both interfaces must be handed out here: one lets the graph ask for position and
        // duration, the other lets it recognise the filter as a renderer.
        if (riid == IID_IMediaSeeking)
            return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
        if (riid == IID_IAMFilterMiscFlags)
            return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
        return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
    }
    // Without pins nothing can be connected, so no sample and no end of stream ever arrives that
    // could bring about a completion.
    int GetPinCount() override { return 0; }
    CBasePin* GetPin(int) override { return nullptr; }
    // DirectShow uses this flag to recognise a renderer that its pins don't reveal. It makes the
    // graph count this filter among those whose completion it waits for.
    ULONG GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

    HRESULT GetCapabilities(DWORD* c) override { return *c = AM_SEEKING_CanGetDuration, S_OK; }
    HRESULT CheckCapabilities(DWORD*) override { return E_NOTIMPL; }
    // Media time is the one format supported, so positions and durations are understood in units
    // of 100 nanoseconds.
    HRESULT IsFormatSupported(const GUID* f) override { return *f == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE; }
    HRESULT QueryPreferredFormat(GUID* f) override { return *f = TIME_FORMAT_MEDIA_TIME, S_OK; }
    HRESULT GetTimeFormat(GUID* f) override { return *f = TIME_FORMAT_MEDIA_TIME, S_OK; }
    HRESULT IsUsingTimeFormat(const GUID* f) override { return IsFormatSupported(f); }
    HRESULT SetTimeFormat(const GUID*) override { return E_NOTIMPL; }
    // Duration, stop position and current position are the same constant, so the progress works
    // out as 100 percent from the first question on, whether or not the graph runs.
    HRESULT GetDuration(LONGLONG* d) override { return *d = kLength, S_OK; }
    HRESULT GetStopPosition(LONGLONG* s) override { return *s = kLength, S_OK; }
    HRESULT GetCurrentPosition(LONGLONG* c) override { return *c = kLength, S_OK; }
    HRESULT ConvertTimeFormat(LONGLONG*, const GUID*, LONGLONG, const GUID*) override { return E_NOTIMPL; }
    HRESULT SetPositions(LONGLONG*, DWORD, LONGLONG*, DWORD) override { return E_NOTIMPL; }
    HRESULT GetPositions(LONGLONG* c, LONGLONG* s) override { return *c = *s = kLength, S_OK; }
    HRESULT GetAvailable(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
    HRESULT SetRate(double) override { return E_NOTIMPL; }
    HRESULT GetRate(double* r) override { return *r = 1.0, S_OK; }
    HRESULT GetPreroll(LONGLONG* p) override { return *p = 0, S_OK; }

private:
    // In units of 100 nanoseconds, 50000000 is five seconds.
    static constexpr LONGLONG kLength = 50'000'000;
    CCritSec m_lock;
};

class CRecordingWriter final : public CLegacyAVWriter, public IWriterEditor {
public:
    // The writer is its own editor, so progress and notifications sent through it end up in this
    // one object, where the test can look at them.
    CRecordingWriter() : CLegacyAVWriter(nullptr) { SetEditor(this); }
    int32_t Reserved5(intptr_t, intptr_t) override { return 0; }
    double GetStreamTime(CAVOutputStream*) override { return 0.0; }
    int32_t SetMetaData(const std::string&, const std::string&, const std::string&, const std::string&) override
    {
        return 0;
    }
    int32_t Write(CAVOutputStream*, MediaSample*) override { return 0; }
    void SetProgress(int32_t, float progress) override { last = progress; }
    platform::win::WindowRef GetNotifyWindow() const override { return queue; }
    // The number only has to come back unchanged in the posted message, which the test compares
    // with it.
    uint32_t GetNotifyMessage() const override { return 1038; }

    std::shared_ptr<platform::win::MessageQueue> queue = std::make_shared<platform::win::MessageQueue>();
    // Starts at -1, which is no percentage, so a missing report can't pass for progress. It is
    // atomic because a report may come from another thread than the one reading it.
    std::atomic<float> last{-1};
};

// The handler with its scripted-graph entry open to the test.
class CScriptableMpegHandler final : public CDSFormatMPEG2Elecard {
public:
    // The using declaration below makes the inherited entry public, so the test can hand in a
    // graph of its own instead of one built from temporary files.
    CScriptableMpegHandler() : CDSFormatMPEG2Elecard(nullptr, nullptr) {}
    using CDSFormatMPEG2Elecard::RunOwnInternalGraph;
};

TEST(MpegInternalPass, AGraphStuckAtTheEndGetsTheFakeCompletion)
{
    RegisterInstalledFilters();
    const bool onePass = gDShowEditorParams.m_bMPG2TrancodingInOnePass;
    const int32_t wait = gDShowEditorParams.m_iTimeWaitForCompletionSince100PercentReached;
    gDShowEditorParams.m_bMPG2TrancodingInOnePass = false;
    // Shortens the wait that follows 100 percent, since the test has to sit through all of it.
    gDShowEditorParams.m_iTimeWaitForCompletionSince100PercentReached = 1;
    {
        // Two separate graphs: the first belongs to the conversion and goes to InitWrite, the
        // second plays the part of the internal pass and holds nothing but the stuck renderer.
        ComPtr<IGraphBuilder> graph, scripted;
        ASSERT_EQ(graph.CoCreateInstance(CLSID_FilterGraph, nullptr, platform::com::CLSCTX_INPROC_SERVER), S_OK);
        ASSERT_EQ(scripted.CoCreateInstance(CLSID_FilterGraph, nullptr, platform::com::CLSCTX_INPROC_SERVER), S_OK);
        ComPtr<IBaseFilter> stuck(new CStuckAtEndRenderer);
        ASSERT_EQ(scripted->AddFilter(stuck.Get(), "stuck renderer"), S_OK);

        TranscodingDestination destination(8);
        CScriptableMpegHandler handler;
        CRecordingWriter writer;
        // The handler reaches the notification queue and the progress report through this pointer,
        // so it is set before any graph is started.
        handler.m_pWriter = &writer;
        ASSERT_EQ(handler.InitWrite(graph.Get(), &destination.dest), S_OK);
        ASSERT_EQ(handler.RunOwnInternalGraph(scripted.Get()), S_OK);
        EXPECT_EQ(handler.RunOwnInternalGraph(scripted.Get()), E_UNEXPECTED) << "one internal graph at a time";
        // "TransMon" sees the graph at its end, waits the configured time for a completion that
        // never comes, and then reports one itself. Nothing else reaches the editor's window.
        platform::win::Message message;
        // Blocks until a message is there, so the test needs no sleep of its own while the monitor
        // waits.
        ASSERT_TRUE(writer.queue->GetMessage(message));
        EXPECT_EQ(message.message, 1038u);
        // The first parameter tells which graph the event belongs to and the second carries the
        // event, so the faked completion has the same form as a graph event.
        EXPECT_EQ(message.wParam, MSG_GRAPH_WRITER_INTERNAL_GRAPH_COMPLETED);
        EXPECT_EQ(message.lParam, EC_COMPLETE);
        EXPECT_FLOAT_EQ(writer.last.load(), 100.0f);
        EXPECT_EQ(handler.EndNPassWriting(), S_OK);
        // Checked after the writing has ended and without waiting: a second completion, or one
        // sent during the shutdown, would still be in the queue.
        EXPECT_FALSE(writer.queue->PeekMessage(message));
    }
    gDShowEditorParams.m_iTimeWaitForCompletionSince100PercentReached = wait;
    gDShowEditorParams.m_bMPG2TrancodingInOnePass = onePass;
}

// The internal graph of a DVD with transcoded video: a reader and a splitter per temporary
// file, the video's first, all rendered into the one multiplexer.
TEST(MpegInternalPass, TheGraphReadsEachTemporaryFileThroughItsOwnSplitterVideoFirst)
{
    RegisterInstalledFilters();
    const bool onePass = gDShowEditorParams.m_bMPG2TrancodingInOnePass;
    gDShowEditorParams.m_bMPG2TrancodingInOnePass = false;
    // The process id keeps test runs that share the temporary folder from writing into, or
    // removing, each other's files.
    const auto folder = std::filesystem::temp_directory_path() / ("mpeg-internal-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    {
        ComPtr<IGraphBuilder> graph;
        ASSERT_EQ(graph.CoCreateInstance(CLSID_FilterGraph, nullptr, platform::com::CLSCTX_INPROC_SERVER), S_OK);
        TranscodingDestination destination(8);
        destination.dest.SetDestFileName((folder / "out.mpg").string());
        CDSFormatMPEG2Elecard handler(nullptr, nullptr);
        ASSERT_EQ(handler.InitWrite(graph.Get(), &destination.dest), S_OK);
        // The handler has chosen the names by now. The test writes its own media under exactly
        // these names, because BeginInternalPass reads from them.
        const auto& temps = handler.GetTempFiles();
        ASSERT_FALSE(temps[0].empty());
        ASSERT_FALSE(temps[1].empty());
        // What the conversion graph's pass would have left: a video elementary stream and a
        // program stream holding the audio alone.
        const std::string ffmpeg = "ffmpeg -v error -nostdin -y ";
        // The option -y lets ffmpeg replace a file that already exists, and -nostdin keeps it from
        // waiting for input. The quotes hold a path with spaces together in the shell.
        ASSERT_EQ(std::system((ffmpeg + "-f lavfi -i testsrc=size=720x576:rate=25:duration=1 -c:v mpeg2video "
                               "-f mpeg2video '" + temps[0] + "'").c_str()), 0);
        // The mpeg output format wraps the audio in a program stream although the temporary file's
        // extension is that of an elementary stream.
        ASSERT_EQ(std::system((ffmpeg + "-f lavfi -i sine=duration=1:sample_rate=48000 -c:a mp2 -f mpeg '" +
                               temps[1] + "'").c_str()), 0);
        ASSERT_EQ(handler.BeginInternalPass(1), S_OK);
        std::vector<std::string> names, readFiles;
        ComPtr<IEnumFilters> filters;
        ASSERT_EQ(handler.GetInternalGraph()->EnumFilters(&filters), S_OK);
        IBaseFilter* f = nullptr;
        // Each call to Next hands over a counted reference, which is given back at the end of the
        // loop body.
        while (filters->Next(1, &f, nullptr) == S_OK) {
            FILTER_INFO info{};
            // QueryFilterInfo adds a reference to the graph it returns. Without the release the
            // graph would outlive the handler's own hold on it.
            if (SUCCEEDED(f->QueryFilterInfo(&info))) {
                names.emplace_back(info.achName);
                if (info.pGraph)
                    info.pGraph->Release();
            }
            ComPtr<IFileSourceFilter> source;
            // Only filters that read a file answer to this interface, so the splitters and the
            // multiplexer add a name but no path.
            if (SUCCEEDED(f->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&source)))) {
                std::string file;
                if (SUCCEEDED(source->GetCurFile(&file, nullptr)))
                    readFiles.push_back(file);
            }
            f->Release();
        }
        // The graph tells equal names apart with a number after the second ("File Reader 0001").
        const auto named = [&](const std::string& base) {
            // Starting the backward search at position 0 makes it a test for a prefix, so "File
            // Reader 0001" counts as a "File Reader".
            return std::count_if(names.begin(), names.end(), [&](const std::string& n) { return n.rfind(base, 0) == 0; });
        };
        EXPECT_EQ(named("File Reader"), 2);
        EXPECT_EQ(named("MPEG Splitter"), 2);
        // The graph lists its filters newest first: the video's reader, added first, comes last.
        EXPECT_EQ(readFiles, (std::vector<std::string>{temps[1], temps[0]})) << "the video's reader is added first";
        EXPECT_EQ(handler.EndNPassWriting(), S_OK);
    }
    // Done after the inner block, when the handler and its graphs are gone and no longer hold
    // files in the folder open.
    std::filesystem::remove_all(folder);
    gDShowEditorParams.m_bMPG2TrancodingInOnePass = onePass;
}

} // namespace
