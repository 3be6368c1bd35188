// The DVD title's description: the fixture disc's titles through the navigator and the
// MPEG-2 decoder of DVD graphs, and a scripted navigator with what dvdauthor cannot make
// (two angles, a DTS stream).
#include "engine/dshow/DSFormatDVD.h"
#include "engine/dshow/DSFormatMPG.h"
#include "engine/dshow/tests/TestFilters.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/SrcFile.h"
#include "engine/model/SrcStream.h"
#include "engine/model/StreamInfo.h"
#include "platform/dshow/DvdInterfaces.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/dvdnav/Navigator.h"
#include "platform/dvdnav/tests/DvdFixture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace bnx;
using namespace platform::dshow;
using platform::com::ComPtr;

// A graph with the navigator on `disc` playing `title` and its video into the decoder.
struct TitleGraph {
    // The checks are EXPECT because the fatal ASSERT forms return from the function, which a
    // constructor does not allow. After a failure the construction therefore goes on.
    TitleGraph(const std::string& disc, ULONG title)
    {
        // Both registrations come before the objects are created, since the navigator and the
        // decoder are looked up by class id.
        platform::dvdnav::RegisterNavigator();
        RegisterInstalledFilters();
        EXPECT_EQ(graph.CoCreateInstance(CLSID_FilterGraph, nullptr, platform::com::CLSCTX_INPROC_SERVER), S_OK);
        EXPECT_EQ(nav.CoCreateInstance(GUID_BNX_DVD_NAVIGATOR, nullptr, platform::com::CLSCTX_INPROC_SERVER), S_OK);
        EXPECT_EQ(decoder.CoCreateInstance(CLSID_ElecardMPEG2VideoDecoder, nullptr, platform::com::CLSCTX_INPROC_SERVER),
                  S_OK);
        // Control and information are two interfaces of the one navigator object, so what is set
        // through the first shows in the second.
        nav->QueryInterface(IID_IDvdControl2, reinterpret_cast<void**>(&control));
        nav->QueryInterface(IID_IDvdInfo2, reinterpret_cast<void**>(&info));
        // The disc has to be set before a title can be played from it, and the title before the
        // pins are connected.
        EXPECT_EQ(control->SetDVDDirectory(disc.c_str()), S_OK);
        EXPECT_EQ(control->PlayTitle(title, 0, nullptr), S_OK);
        EXPECT_EQ(graph->AddFilter(nav.Get(), "Brennix DVD Navigator"), S_OK);
        EXPECT_EQ(graph->AddFilter(decoder.Get(), CDSFormatMPG::GetMpeg2VideoDecName()), S_OK);
        // The decoder's input is first asked for by name. If it has no pin of that name, the
        // enumeration below takes an input that is not the sub-picture one.
        ComPtr<IPin> video, in;
        nav->FindPin("Video", &video);
        decoder->FindPin("XForm In", &in);
        if (!in) {
            ComPtr<IEnumPins> pins;
            decoder->EnumPins(&pins);
            IPin* p = nullptr;
            while (!in && pins->Next(1, &p, nullptr) == S_OK) {
                PIN_DIRECTION dir;
                p->QueryDirection(&dir);
                PIN_INFO pi;
                // QueryPinInfo hands out a counted reference to the filter, which has to be
                // released here or the decoder would never be freed.
                p->QueryPinInfo(&pi);
                if (pi.pFilter)
                    pi.pFilter->Release();
                // The decoder may have a second input for sub-pictures; connecting the video there
                // would be wrong, so the name is excluded.
                if (dir == PINDIR_INPUT && pi.achName != "SubPicture")
                    in = p;
                // Gives back the reference from Next. A chosen pin stays alive through the
                // reference its ComPtr holds.
                p->Release();
            }
        }
        // Direct connection puts no other filter in between; with no media type given, the two
        // pins agree on one themselves.
        EXPECT_EQ(graph->ConnectDirect(video.Get(), in.Get(), nullptr), S_OK);
    }
    // Members are destroyed in reverse order, so the interfaces and filters are let go before the
    // graph.
    ComPtr<IGraphBuilder> graph;
    ComPtr<IBaseFilter> nav, decoder;
    ComPtr<IDvdControl2> control;
    ComPtr<IDvdInfo2> info;
};

// Title 1 is the PAL title with two AC-3 streams and a sub-picture, title 2 the NTSC one with
// LPCM. Each has its own block, so the first graph is gone before the second opens the disc.
TEST(DvdTitleMap, TheFixtureDiscsTitlesAreDescribedAsLsdvdAndFfprobeSeeThem)
{
    std::string error;
    const auto disc = dvdfixture::Disc(&error);
    ASSERT_FALSE(disc.empty()) << error;
    {
        TitleGraph g(disc.string(), 1);
        CSrcFile file;
        ASSERT_EQ(CDSFormatDVD::BuildTitleStreamMap(1, g.graph.Get(), g.info.Get(), g.control.Get(), &file, nullptr),
                  S_OK);
        // Order of the list: the video first, then the two audio streams, then the sub-picture.
        // The indexes below rely on it.
        ASSERT_EQ(file.GetStreamCount(), 4);
        const CSrcStream* v = file.GetStream(0);
        ASSERT_EQ(v->GetStreamType(), STREAM_TYPE_VIDEO);
        const CBasicVideoInfo* vi = v->GetVideoInfo();
        EXPECT_EQ(vi->m_iWidth, 720);
        EXPECT_EQ(vi->m_iHeight, 576);
        EXPECT_EQ(vi->m_iRate, 25);
        EXPECT_EQ(vi->m_iScale, 1);
        EXPECT_DOUBLE_EQ(vi->m_dAspectRatio, 16.0 / 9.0);
        // Codec ids run on from 100000 through the streams: the video takes the first, the audio
        // streams 100001 and 100002.
        EXPECT_EQ(vi->m_iCodecID, 100000);
        // For video this is the angle, counted from 1. Audio and sub-picture numbers count from 0.
        EXPECT_EQ(v->m_iDVDNumber, 1);
        // Whether the picture is interlaced depends on how the disc was encoded, so the
        // expectation is read from the title's own file with ffprobe instead of being fixed here.
        const auto order = zorvan::test::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                              "stream=field_order", "-of", "csv=p=0",
                                              (disc / "VIDEO_TS" / "VTS_01_1.VOB").string()});
        // Any answer without the word "progressive" counts as interlaced, whichever field comes
        // first.
        const bool interlaced = order.out.find("progressive") == std::string::npos;
        EXPECT_EQ(vi->m_iInterlaceMode != 0, interlaced) << order.out;
        const char* names[2] = {"English (AC3, 48000 Hz, 1 channels)", "German (AC3, 48000 Hz, 1 channels)"};
        for (int i = 0; i < 2; ++i) {
            const CSrcStream* a = file.GetStream(1 + i);
            ASSERT_EQ(a->GetStreamType(), STREAM_TYPE_AUDIO);
            // The id is the position in the whole list, while the DVD number is the position among
            // the audio streams: the German stream has id 2 and number 1.
            EXPECT_EQ(a->m_iID, 1 + i);
            EXPECT_EQ(a->m_iDVDNumber, i);
            EXPECT_EQ(a->m_szName, names[i]);
            EXPECT_EQ(a->GetAudioInfo()->iSampleRate, 48000);
            EXPECT_EQ(a->GetAudioInfo()->m_iCodecID, 100001 + i);
        }
        // The measured rate is the current stream's: both streams were made at 192 kbit/s.
        EXPECT_EQ(file.GetStream(1)->GetAudioInfo()->iBitRate, 192000);
        // Bit 2 of the flags marks the stream the navigator is playing.
        EXPECT_EQ(file.GetStream(1)->m_uFlags & 2, 2u) << "the current audio stream";
        const CSrcStream* s = file.GetStream(3);
        ASSERT_EQ(s->GetStreamType(), STREAM_TYPE_SUBPICTURE);
        EXPECT_EQ(s->m_bSkip, 1);
        EXPECT_EQ(s->m_szName, "English");
    }
    {
        TitleGraph g(disc.string(), 2);
        CSrcFile file;
        ASSERT_EQ(CDSFormatDVD::BuildTitleStreamMap(2, g.graph.Get(), g.info.Get(), g.control.Get(), &file, nullptr),
                  S_OK);
        ASSERT_EQ(file.GetStreamCount(), 2);
        const CBasicVideoInfo* vi = file.GetStream(0)->GetVideoInfo();
        // 30000/1001 is the NTSC rate of about 29.97 frames per second, kept as a fraction so that
        // it stays exact.
        EXPECT_EQ(vi->m_iRate, 30000);
        EXPECT_EQ(vi->m_iScale, 1001);
        EXPECT_DOUBLE_EQ(vi->m_dAspectRatio, 4.0 / 3.0);
        const CBasicAudioInfo* ai = file.GetStream(1)->GetAudioInfo();
        EXPECT_EQ(ai->nBitsPerSample, 16);
        // LPCM is not compressed, so its rate follows from the format: two channels would give 16
        // x 2 x 48000 = 1,536,000. The channel count is taken from the stream and not fixed.
        EXPECT_EQ(ai->iBitRate, 16 * ai->nChannels * 48000);
        // Language and channel count are left out of the comparison. LPCM names carry the sample
        // size, which the AC-3 names above do not have.
        EXPECT_NE(file.GetStream(1)->m_szName.find("(LPCM, 48000 Hz, 16 bits, "), std::string::npos)
            << file.GetStream(1)->m_szName;
    }
}

// The filter's Stop and the DVD control's Stop share a signature: one face each.
class CScriptedFilterFace : public CBaseFilter {
public:
    using CBaseFilter::CBaseFilter;
    // A single Stop in the navigator would override both inherited ones. Overridden here as final,
    // the filter keeps the base class's behaviour.
    HRESULT Stop() final { return CBaseFilter::Stop(); }
};
// Still abstract: just Stop is settled here, and the navigator below supplies the other control
// methods.
class CScriptedControlFace : public IDvdControl2 {
public:
    HRESULT Stop() final { return S_OK; }
};

// A navigator whose title has two angles, three audio streams (the second DTS) and two
// sub-pictures, and no pins.
class CScriptedNavigator final : public CScriptedFilterFace, public CScriptedControlFace, public IDvdInfo2,
                                 public IBnxDvdNav {
public:
    CScriptedNavigator() : CScriptedFilterFace("scripted navigator", nullptr, &m_lock, GUID_NULL) {}
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        // Each interface is a separate base with its own address, so the cast picks the one the
        // caller asked for. Everything else, IBaseFilter included, goes to the base class.
        if (riid == IID_IDvdControl2)
            return GetInterface(static_cast<IDvdControl2*>(this), ppv);
        if (riid == IID_IDvdInfo2)
            return GetInterface(static_cast<IDvdInfo2*>(this), ppv);
        if (riid == IID_IBnxDvdNav)
            return GetInterface(static_cast<IBnxDvdNav*>(this), ppv);
        return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
    }
    // With no pins there is nothing to connect or measure. The description has to come from the
    // attributes and the answers below.
    int GetPinCount() override { return 0; }
    CBasePin* GetPin(int) override { return nullptr; }

    // The control calls, as "Name(arguments)".
    std::vector<std::string> calls;
    bool refuseStreams = false;   // stream selections fail
    // Notes the call before returning its result, so refused calls appear in the list too and the
    // tests can see what was tried.
    HRESULT Record(const std::string& call, HRESULT hr = S_OK)
    {
        calls.push_back(call);
        return hr;
    }
    // Flags are written as decimal numbers, which is why the tests turn their flag sums into text
    // the same way.
    static std::string N(ULONG v) { return std::to_string(v); }

    HRESULT SetDVDDirectory(const char*) override { return S_OK; }
    HRESULT PlayTitle(ULONG t, DWORD f, IDvdCmd**) override { return Record("PlayTitle(" + N(t) + "," + N(f) + ")"); }
    HRESULT PlayAtTime(DVD_HMSF_TIMECODE* t, DWORD f, IDvdCmd**) override
    {
        return Record("PlayAtTime(" + N(t->bHours) + ":" + N(t->bMinutes) + ":" + N(t->bSeconds) + "." + N(t->bFrames) +
                      "," + N(f) + ")");
    }
    HRESULT SelectAudioStream(ULONG a, DWORD f, IDvdCmd**) override
    {
        // A refusal is E_INVALIDARG. The handler is then expected to try the matching menu.
        return Record("SelectAudioStream(" + N(a) + "," + N(f) + ")", refuseStreams ? E_INVALIDARG : S_OK);
    }
    HRESULT SelectSubpictureStream(ULONG a, DWORD f, IDvdCmd**) override
    {
        return Record("SelectSubpictureStream(" + N(a) + "," + N(f) + ")", refuseStreams ? E_INVALIDARG : S_OK);
    }
    HRESULT SetSubpictureState(BOOL on, DWORD f, IDvdCmd**) override
    {
        return Record("SetSubpictureState(" + N(ULONG(on)) + "," + N(f) + ")");
    }
    HRESULT SelectAngle(ULONG a, DWORD f, IDvdCmd**) override { return Record("SelectAngle(" + N(a) + "," + N(f) + ")"); }
    HRESULT ShowMenu(DVD_MENU_ID m, DWORD f, IDvdCmd**) override
    {
        // Menus always fail here, as on a disc without them, so the fallback comes to an end after
        // one call.
        return Record("ShowMenu(" + N(ULONG(m)) + "," + N(f) + ")", VFW_E_DVD_INVALIDDOMAIN);
    }
    HRESULT Resume(DWORD, IDvdCmd**) override { return Record("Resume", VFW_E_DVD_INVALIDDOMAIN); }
    HRESULT SetOption(DVD_OPTION_FLAG, BOOL) override { return S_OK; }
    using CScriptedFilterFace::Pause;
    // This overload alone would hide the filter's Pause without arguments. The using declaration
    // above keeps both reachable.
    HRESULT Pause(BOOL) override { return S_OK; }

    HRESULT GetTitleAttributes(ULONG, DVD_MenuAttributes*, DVD_TitleAttributes* a) override
    {
        *a = DVD_TitleAttributes{};
        // An NTSC title: the frame rate of 60 with 525 lines has to come out as 30000/1001 in the
        // description.
        a->VideoAttributes.ulSourceResolutionX = 720;
        a->VideoAttributes.ulSourceResolutionY = 480;
        a->VideoAttributes.ulAspectX = 4;
        a->VideoAttributes.ulAspectY = 3;
        a->VideoAttributes.ulFrameRate = 60;
        a->VideoAttributes.ulFrameHeight = 525;
        a->VideoAttributes.Compression = DVD_VideoCompression_MPEG2;
        a->ulNumberOfAudioStreams = 3;
        // DTS stands in the middle on purpose. Once it is left out, the LPCM stream keeps DVD
        // number 2 although it is the second audio stream in the list.
        const DVD_AUDIO_FORMAT formats[3] = {DVD_AudioFormat_AC3, DVD_AudioFormat_DTS, DVD_AudioFormat_LPCM};
        for (int i = 0; i < 3; ++i) {
            a->AudioAttributes[i].AudioFormat = formats[i];
            a->AudioAttributes[i].dwFrequency = 48000;
            a->AudioAttributes[i].bNumberOfChannels = 2;
            // Just LPCM states a sample size. The 0 of the AC-3 stream is what leaves it without a
            // computed bit rate.
            a->AudioAttributes[i].bQuantization = formats[i] == DVD_AudioFormat_LPCM ? 16 : 0;
            a->AudioAttributes[i].Language = 0x0409;
        }
        a->ulNumberOfSubpictureStreams = 2;
        a->SubpictureAttributes[0].Language = 0x0407;
        a->SubpictureAttributes[1].Language = 0x040C;
        a->SubpictureAttributes[1].LanguageExtension = DVD_SP_EXT_Forced;
        return S_OK;
    }
    // The current stream is number 2, the LPCM one. A comparison with the list position instead of
    // the DVD number would mark none or the wrong one.
    HRESULT GetCurrentAudio(ULONG* n, ULONG* c) override { return *n = 3, *c = 2, S_OK; }
    // The last value says that the display is off. The stream still counts as the current one, as
    // the flag check at the end of the test shows.
    HRESULT GetCurrentSubpicture(ULONG* n, ULONG* c, BOOL* d) override
    {
        *n = 2;
        *c = 1;
        if (d)
            *d = 1;
        return S_OK;
    }
    // Two angles, the first current. Each becomes a video stream of its own.
    HRESULT GetCurrentAngle(ULONG* n, ULONG* c) override { return *n = 2, *c = 1, S_OK; }
    HRESULT GetCurrentLocation(DVD_PLAYBACK_LOCATION2* l) override { return l->TitleNum = 1, S_OK; }
    HRESULT GetCurrentDomain(DVD_DOMAIN* d) override { return *d = DVD_DOMAIN_Title, S_OK; }
    HRESULT GetTotalTitleTime(DVD_HMSF_TIMECODE* t, ULONG*) override { return *t = {}, S_OK; }
    HRESULT GetCurrentUOPS(ULONG* u) override { return *u = 0, S_OK; }
    HRESULT GetDiscID(const char*, ULONGLONG*) override { return E_NOTIMPL; }

    HRESULT Reserved1() override { return E_NOTIMPL; }
    HRESULT Reserved2() override { return E_NOTIMPL; }
    HRESULT AddSegment(ULONG, BOOL, ULONG) override { return S_OK; }
    HRESULT CommitSegments() override { return S_OK; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    // A rate of 0 makes the description fall back on what the format itself tells.
    HRESULT GetAudioBitRate(ULONG* r) override { return *r = 0, S_OK; }   // nothing measured
    HRESULT RefreshTitleInfo() override { return S_OK; }

private:
    // Passed to the base class by address before it is constructed, since bases come first; the
    // base class constructor just keeps the pointer.
    CCritSec m_lock;
};

// Calls the same function as the disc test, with a stand-alone navigator and a decoder that is not
// connected, so each expected value can be traced to the script above.
TEST(DvdTitleMap, AnglesAudioAndSubpicturesOfAScriptedNavigatorGetTheirIdsAndCodecIds)
{
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(graph.CoCreateInstance(CLSID_FilterGraph, nullptr, platform::com::CLSCTX_INPROC_SERVER), S_OK);
    ComPtr<CScriptedNavigator> nav(new CScriptedNavigator);
    ASSERT_EQ(graph->AddFilter(static_cast<CScriptedFilterFace*>(nav.Get()), "Brennix DVD Navigator"), S_OK);
    // The decoder: an interlaced VIDEOINFOHEADER2 type on "Video Out".
    testfilters::FilterSpec spec;
    spec.name = CDSFormatMPG::GetMpeg2VideoDecName();
    testfilters::PinSpec out = testfilters::Out("Video Out");
    out.subtype = MEDIASUBTYPE_IYUV;
    out.format = FORMAT_VideoInfo2;
    // Everything but the interlace flag is zero, so the picture size and rate cannot come from
    // this header; they have to come from the title attributes.
    VIDEOINFOHEADER2 vih2{};
    vih2.dwInterlaceFlags = AMINTERLACE_IsInterlaced;
    // Copies the header's bytes into the pin's format block, so the block does not depend on the
    // local variable.
    out.block.assign(reinterpret_cast<const uint8_t*>(&vih2), reinterpret_cast<const uint8_t*>(&vih2) + sizeof vih2);
    spec.pins = {testfilters::In("In"), out};
    ComPtr<IBaseFilter> decoder = testfilters::MakeFilter(spec);
    ASSERT_EQ(graph->AddFilter(decoder.Get(), CDSFormatMPG::GetMpeg2VideoDecName()), S_OK);

    CSrcFile file;
    // The same object serves as information and as control, each through its own base.
    ASSERT_EQ(CDSFormatDVD::BuildTitleStreamMap(1, graph.Get(), nav.Get(), nav.Get(), &file, nullptr), S_OK);
    // Two angles, two audio streams and two sub-pictures. The DTS stream gets no entry.
    ASSERT_EQ(file.GetStreamCount(), 6);
    // Codec ids are given out in list order, one for each angle and each audio stream. The skipped
    // DTS stream uses none, so LPCM gets 100003, and sub-pictures have no codec.
    const struct {
        int32_t type;
        int32_t codecId;   // 0: none
        int32_t dvdNumber;
    } expected[6] = {
        {STREAM_TYPE_VIDEO, 100000, 1}, {STREAM_TYPE_VIDEO, 100001, 2},      {STREAM_TYPE_AUDIO, 100002, 0},
        {STREAM_TYPE_AUDIO, 100003, 2}, {STREAM_TYPE_SUBPICTURE, 0, 0}, {STREAM_TYPE_SUBPICTURE, 0, 1},
    };
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const CSrcStream* s = file.GetStream(i);
        // Ids follow the list without a gap, although the DVD numbers have one where DTS was.
        EXPECT_EQ(s->m_iID, i);
        EXPECT_EQ(s->GetStreamType(), expected[i].type);
        EXPECT_EQ(s->m_iDVDNumber, expected[i].dvdNumber);
        if (expected[i].type == STREAM_TYPE_VIDEO) {
            EXPECT_EQ(s->GetVideoInfo()->m_iCodecID, expected[i].codecId);
            EXPECT_EQ(s->GetVideoInfo()->m_iRate, 30000);
            EXPECT_EQ(s->GetVideoInfo()->m_iScale, 1001);
            // The flag in the decoder's output type applies to both angles.
            EXPECT_NE(s->GetVideoInfo()->m_iInterlaceMode, 0);
        } else if (expected[i].type == STREAM_TYPE_AUDIO) {
            EXPECT_EQ(s->GetAudioInfo()->m_iCodecID, expected[i].codecId);
        }
    }
    // Nothing measured: AC-3 without sample size has no rate, LPCM has bits x channels x rate.
    EXPECT_EQ(uint32_t(file.GetStream(2)->GetAudioInfo()->iBitRate), 0xFFFFFFFFu);
    // 16 bits x 2 channels x 48000 Hz.
    EXPECT_EQ(file.GetStream(3)->GetAudioInfo()->iBitRate, 1'536'000);
    EXPECT_EQ(file.GetStream(3)->m_uFlags & 2, 2u) << "the current audio stream";
    EXPECT_EQ(file.GetStream(5)->m_szName, "French (Forced)");
    // Sub-picture 1 is the current one; the audio flag has the same meaning.
    EXPECT_EQ(file.GetStream(5)->m_uFlags & 2, 2u);
}

// The handler with the scripted navigator as its DVD control.
struct Selecting {
    // Puts the navigator straight into the handler's fields, so the selections can be tested
    // without a graph or a disc.
    Selecting()
    {
        handler.m_pDvdControl = static_cast<IDvdControl2*>(nav.Get());
        handler.m_pDvdInfo = static_cast<IDvdInfo2*>(nav.Get());
    }
    // Declared before the handler and so destroyed after it: the navigator is still held while the
    // handler is taken down.
    ComPtr<CScriptedNavigator> nav{new CScriptedNavigator};
    CDSFormatDVD handler{nullptr, nullptr};
};

TEST(DvdSelections, PlaybackSelectionsAreSentAsTheyAreChosen)
{
    // Stands for "no choice": audio then stays as it is, while the sub-picture display is switched
    // off.
    constexpr ULONG kNone = 0xFFFFFFFF;
    const std::string bf = std::to_string(DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush);
    // Stream 0 is a real choice, not an empty one, as the last case shows. Audio 8 gives no call,
    // because a DVD title has at most eight audio streams, 0 to 7. The audio selection is sent
    // without flags, the other calls with block and flush.
    const struct {
        const char* what;
        ULONG angle, sub, audio;
        bool refuse;
        std::vector<std::string> calls;
    } cases[] = {
        {"nothing chosen: the sub-picture display goes off, the rest stays", 1, kNone, kNone, false,
         {"SetSubpictureState(0," + bf + ")"}},
        {"everything chosen (angle 1 is not sent)", 1, 1, 3, false,
         {"SetSubpictureState(1," + bf + ")", "SelectSubpictureStream(1," + bf + ")", "SelectAudioStream(3,0)"}},
        {"a second angle", 2, kNone, 8, false, {"SelectAngle(2," + bf + ")", "SetSubpictureState(0," + bf + ")"}},
        {"refused streams fall back to menus that are not there", 1, 0, 0, true,
         {"SetSubpictureState(1," + bf + ")", "SelectSubpictureStream(0," + bf + ")", "ShowMenu(4," + bf + ")",
          "SelectAudioStream(0,0)", "ShowMenu(5," + bf + ")"}},
    };
    for (const auto& c : cases) {
        Selecting s;
        // With refusals on, each failed selection is followed by its menu, 4 for sub-pictures and
        // 5 for audio. The failed sub-picture must not keep the audio from being tried.
        s.nav->refuseStreams = c.refuse;
        s.handler.m_dwSelVideo = c.angle;
        s.handler.m_dwSelSub = c.sub;
        s.handler.m_dwSelAudio = c.audio;
        s.handler.SetAudioAndSubtitle();
        // Comparing the whole list checks the order as well, and that nothing else was sent.
        EXPECT_EQ(s.nav->calls, c.calls) << c.what;
    }
}

TEST(DvdSelections, ASeekPlaysTheTitleFromItsTimeAndStaysOffTheLastSecond)
{
    const std::string bf = std::to_string(DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush);
    CSrcFile file;
    // Creates the title record first; the seek takes its title number from it.
    file.m_dvdTitle = CSrcFile::DvdTitle();
    file.m_dvdTitle->m_ulTitleIndex = 2;
    // Times are in units of 100 ns and the DVD time has whole seconds: 95,000,000 is 9.5 s and
    // becomes 0:0:9.0. With 12 s of title, 11 s is moved back to 10. 3600.5 s shows the carry into
    // hours and is not moved back, although it lies past the end.
    const struct {
        int64_t start;
        const char* at;
    } cases[] = {
        {95'000'000, "0:0:9.0"},
        {110'000'000, "0:0:10.0"},     // 1 s before the end: 2 s before it
        {36'005'000'000, "1:0:0.0"},
    };
    for (const auto& c : cases) {
        Selecting s;
        s.handler.SetSrcFile(&file);
        s.handler.m_llDuration = 120'000'000;   // the title's 12 s, in 100 ns
        EXPECT_EQ(s.handler.SeekDVD(c.start, nullptr), S_OK);
        // At least two calls, as the next lines index them; whatever selections follow are not the
        // concern of this test.
        ASSERT_GE(s.nav->calls.size(), 2u);
        // The title is started before the time is set, and both calls block and flush.
        EXPECT_EQ(s.nav->calls[0], "PlayTitle(2," + bf + ")");
        EXPECT_EQ(s.nav->calls[1], std::string("PlayAtTime(") + c.at + "," + bf + ")");
    }
    // Without a title record, title 1.
    Selecting s;
    // A handler without a source file must not fail on the missing record.
    EXPECT_EQ(s.handler.SeekDVD(0, nullptr), S_OK);
    EXPECT_EQ(s.nav->calls.front(), "PlayTitle(1," + bf + ")");
}

} // namespace
