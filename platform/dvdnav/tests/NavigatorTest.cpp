// The navigator on the fixture disc: what it tells of the titles against lsdvd, bad discs,
// the disc id, and the streams it delivers (pictures, title times across cells, the selected
// audio and sub-picture streams, seeks into chapters, an LPCM title).
#include "graphs/tests/support/GraphTestSupport.h"
#include "platform/com/ClassTable.h"
#include "platform/dshow/DvdInterfaces.h"
#include "platform/dvdnav/Navigator.h"
#include "platform/dvdnav/tests/DvdFixture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace platform::dshow;
using namespace zorvan::graphtest;
namespace fs = std::filesystem;

class DvdNavigator : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::dvdnav::RegisterNavigator();
        std::string error;
        disc = dvdfixture::Disc(&error);
        ASSERT_FALSE(disc.empty()) << error;
    }
    ComPtr<IBaseFilter> Make()
    {
        ComPtr<IBaseFilter> nav;
        EXPECT_EQ(nav.CoCreateInstance(GUID_BNX_DVD_NAVIGATOR, nullptr, platform::com::CLSCTX_INPROC_SERVER), S_OK);
        return nav;
    }
    template <typename I>
    ComPtr<I> As(IBaseFilter* f, const IID& iid)
    {
        ComPtr<I> p;
        EXPECT_EQ(f->QueryInterface(iid, reinterpret_cast<void**>(&p)), S_OK);
        return p;
    }
    fs::path disc;
};

// One title of `lsdvd -x` as the lines that describe it.
std::string LsdvdTitle(const std::string& text, int n)
{
    char head[32];
    std::snprintf(head, sizeof head, "Title: %02d,", n);
    const size_t at = text.find(head);
    if (at == std::string::npos)
        return {};
    const size_t end = text.find("\nTitle: ", at + 1);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

int Field(const std::string& text, const std::string& name, size_t from = 0)
{
    const size_t at = text.find(name + ": ", from);
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + name.size() + 2);
}

TEST_F(DvdNavigator, TitleAttributesAreWhatLsdvdReads)
{
    const auto lsdvd = zorvan::test::Run({"lsdvd", "-x", disc.string()});
    ASSERT_EQ(lsdvd.exitCode, 0) << lsdvd.err;
    ComPtr<IBaseFilter> nav = Make();
    auto control = As<IDvdControl2>(nav.Get(), IID_IDvdControl2);
    auto info = As<IDvdInfo2>(nav.Get(), IID_IDvdInfo2);
    ASSERT_EQ(control->SetDVDDirectory(disc.string().c_str()), S_OK);
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE("title " + std::to_string(n));
        const std::string t = LsdvdTitle(lsdvd.out, n);
        ASSERT_FALSE(t.empty()) << lsdvd.out;
        DVD_TitleAttributes a;
        ASSERT_EQ(info->GetTitleAttributes(ULONG(n), nullptr, &a), S_OK);
        const DVD_VideoAttributes& v = a.VideoAttributes;
        EXPECT_EQ(int(v.ulSourceResolutionX), Field(t, "Width"));
        EXPECT_EQ(int(v.ulSourceResolutionY), Field(t, "Height"));
        const bool pal = t.find("Format: PAL") != std::string::npos;
        EXPECT_EQ(v.ulFrameRate, pal ? 50u : 60u);
        EXPECT_EQ(v.ulFrameHeight, pal ? 625u : 525u);
        EXPECT_NE(t.find("Aspect ratio: " + std::to_string(v.ulAspectX) + "/" + std::to_string(v.ulAspectY)),
                  std::string::npos);
        EXPECT_EQ(v.Compression, DVD_VideoCompression_MPEG2);
        EXPECT_EQ(int(a.ulNumberOfAudioStreams), Field(t, "Audio streams"));
        EXPECT_EQ(int(a.ulNumberOfSubpictureStreams), Field(t, "Subpictures"));
        size_t from = 0;
        for (ULONG i = 0; i < a.ulNumberOfAudioStreams; ++i) {
            from = t.find("\tAudio: " + std::to_string(i + 1) + ",", from);
            ASSERT_NE(from, std::string::npos);
            const std::string line = t.substr(from, t.find('\n', from) - from);
            const DVD_AudioAttributes& au = a.AudioAttributes[i];
            EXPECT_EQ(int(au.dwFrequency), Field(line, "Frequency")) << line;
            EXPECT_EQ(int(au.bNumberOfChannels), Field(line, "Channels")) << line;
            const bool ac3 = line.find("Format: ac3") != std::string::npos;
            const bool lpcm = line.find("Format: lpcm") != std::string::npos;
            EXPECT_TRUE(ac3 || lpcm) << line;
            EXPECT_EQ(au.AudioFormat, ac3 ? DVD_AudioFormat_AC3 : DVD_AudioFormat_LPCM) << line;
            EXPECT_EQ(int(au.bQuantization), ac3 ? 0 : Field(line, "Quantization")) << line;
            const LocaleEntry* lang = FindLocaleById(au.Language);
            ASSERT_NE(lang, nullptr) << line;
            EXPECT_NE(line.find(std::string("Language: ") + lang->iso639), std::string::npos) << line;
            ++from;
        }
    }
    DVD_TitleAttributes a;
    EXPECT_EQ(info->GetTitleAttributes(3, nullptr, &a), E_INVALIDARG);
    EXPECT_EQ(control->PlayTitle(0, 0, nullptr), E_INVALIDARG);
    EXPECT_EQ(control->PlayTitle(3, 0, nullptr), E_INVALIDARG);

    DVD_HMSF_TIMECODE total;
    ASSERT_EQ(control->PlayTitle(1, 0, nullptr), S_OK);
    ASSERT_EQ(info->GetTotalTitleTime(&total, nullptr), S_OK);
    EXPECT_EQ(total.bHours * 3600 + total.bMinutes * 60 + total.bSeconds, 12);
    DVD_DOMAIN domain;
    ASSERT_EQ(info->GetCurrentDomain(&domain), S_OK);
    EXPECT_EQ(domain, DVD_DOMAIN_Title);
    // This disc has no menus to show.
    EXPECT_EQ(control->ShowMenu(DVD_MENU_Subpicture, DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush, nullptr),
              VFW_E_DVD_INVALIDDOMAIN);
    // "None" selections change nothing; streams that do not exist are refused.
    EXPECT_EQ(control->SelectAudioStream(0xFFFFFFFF, 0, nullptr), S_OK);
    EXPECT_EQ(control->SelectSubpictureStream(0xFFFFFFFF, 0, nullptr), S_OK);
    EXPECT_EQ(control->SelectAngle(0xFFFFFFFF, 0, nullptr), S_OK);
    EXPECT_EQ(control->SelectAudioStream(2, 0, nullptr), E_INVALIDARG);
    EXPECT_EQ(control->SelectSubpictureStream(1, 0, nullptr), E_INVALIDARG);
    EXPECT_EQ(control->SelectAngle(2, 0, nullptr), E_INVALIDARG);
    EXPECT_EQ(control->SelectAudioStream(1, 0, nullptr), S_OK);
    ULONG available = 0, current = 0;
    ASSERT_EQ(info->GetCurrentAudio(&available, &current), S_OK);
    EXPECT_EQ(available, 2u);
    EXPECT_EQ(current, 1u);
    // A time code with frames at the title's rate is no time.
    DVD_HMSF_TIMECODE bad{0, 0, 1, 25};
    EXPECT_EQ(control->PlayAtTime(&bad, 0, nullptr), E_INVALIDARG);
}

TEST_F(DvdNavigator, TheDiscIdIsTheSameForEveryCopyOfTheDisc)
{
    zorvan::test::TempDir copy;
    fs::copy(disc, copy / "DISC", fs::copy_options::recursive);
    ComPtr<IBaseFilter> nav = Make();
    auto control = As<IDvdControl2>(nav.Get(), IID_IDvdControl2);
    auto info = As<IDvdInfo2>(nav.Get(), IID_IDvdInfo2);
    ULONGLONG id = 0, copied = 1;
    EXPECT_EQ(info->GetDiscID(nullptr, &id), VFW_E_DVD_INVALIDDOMAIN) << "no disc yet";
    ASSERT_EQ(control->SetDVDDirectory(disc.string().c_str()), S_OK);
    ASSERT_EQ(info->GetDiscID(nullptr, &id), S_OK);
    EXPECT_NE(id, 0u);
    ASSERT_EQ(info->GetDiscID((copy / "DISC" / "VIDEO_TS").string().c_str(), &copied), S_OK);
    EXPECT_EQ(copied, id);
}

TEST_F(DvdNavigator, BadDiscsAreRefusedWithoutACrash)
{
    zorvan::test::TempDir root;
    const auto copyOf = [&](const std::string& name) {
        fs::copy(disc, root / name, fs::copy_options::recursive);
        return root / name / "VIDEO_TS";
    };
    const auto cut = [](const fs::path& file, uintmax_t size) { fs::resize_file(file, size); };
    fs::create_directories(root / "empty");

    ComPtr<IBaseFilter> nav = Make();
    auto control = As<IDvdControl2>(nav.Get(), IID_IDvdControl2);
    EXPECT_EQ(control->SetDVDDirectory((root / "empty").string().c_str()), VFW_E_NOT_FOUND);
    EXPECT_EQ(control->SetDVDDirectory((root / "missing").string().c_str()), VFW_E_NOT_FOUND);
    EXPECT_EQ(control->PlayTitle(1, 0, nullptr), VFW_E_DVD_INVALIDDOMAIN) << "no disc";

    {
        // The disc's table cut short, and its backup too.
        const auto v = copyOf("vmg");
        cut(v / "VIDEO_TS.IFO", 100);
        cut(v / "VIDEO_TS.BUP", 100);
        EXPECT_TRUE(FAILED(control->SetDVDDirectory(v.string().c_str())));
    }
    {
        // A title set's tables damaged (both copies): that title cannot play, the other can.
        const auto v = copyOf("vts");
        for (const char* f : {"VTS_01_0.IFO", "VTS_01_0.BUP"}) {
            std::string bytes = zorvan::test::ReadFile(v / f);
            std::memset(bytes.data() + 0xC8, 0xFF, 64);   // the table's sector pointers
            zorvan::test::WriteFile(v / f, bytes);
        }
        ASSERT_EQ(control->SetDVDDirectory(v.string().c_str()), S_OK);
        EXPECT_TRUE(FAILED(control->PlayTitle(1, 0, nullptr)));
        EXPECT_EQ(control->PlayTitle(2, 0, nullptr), S_OK);
    }
    {
        // The first title's VOB cut in half: its cells point past it.
        const auto v = copyOf("vob");
        cut(v / "VTS_01_1.VOB", fs::file_size(v / "VTS_01_1.VOB") / 2);
        ASSERT_EQ(control->SetDVDDirectory(v.string().c_str()), S_OK);
        EXPECT_EQ(control->PlayTitle(1, 0, nullptr), VFW_E_INVALID_FILE_FORMAT);
        EXPECT_EQ(control->PlayTitle(2, 0, nullptr), S_OK);
    }
}

// The navigator with a recording sink on each of its pins.
struct NavGraph {
    explicit NavGraph(IBaseFilter* nav)
    {
        SinkOptions keep;
        keep.keepData = true;
        EXPECT_EQ(graph.Add(nav, "Brennix DVD Navigator"), S_OK);
        const char* names[3] = {"video", "audio", "sub"};
        for (int i = 0; i < 3; ++i) {
            journals[i] = std::make_shared<Journal>();
            sinks[i] = CreateRecordingSink(journals[i], keep);
            EXPECT_EQ(graph.Add(sinks[i].Get(), names[i]), S_OK);
        }
        ComPtr<IEnumPins> pins;
        nav->EnumPins(&pins);
        IPin* pin = nullptr;
        for (int i = 0; i < 3 && pins->Next(1, &pin, nullptr) == S_OK; ++i) {
            ComPtr<IPin> in = FreePin(sinks[i].Get(), PINDIR_INPUT);
            EXPECT_EQ(graph.Graph()->ConnectDirect(pin, in.Get(), nullptr), S_OK) << i;
            pin->Release();
        }
        ComPtr<IMediaFilter> mf;
        graph.Graph()->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&mf));
        mf->SetSyncSource(nullptr);   // as fast as the disc reads
    }
    bool RunToEnd()
    {
        if (FAILED(graph.Control()->Run()))
            return false;
        bool ok = true;
        for (auto& j : journals)
            ok = j->WaitForEndOfStream(std::chrono::seconds(120)) && ok;
        return ok;
    }
    std::vector<Entry> Events(LONG code) const
    {
        std::vector<Entry> all;
        for (auto& j : journals) {
            auto e = j->Events(code);
            all.insert(all.end(), e.begin(), e.end());
        }
        return all;
    }
    TestGraph graph;
    std::shared_ptr<Journal> journals[3];
    ComPtr<IBaseFilter> sinks[3];
};

// Pictures in the video payloads: picture start codes, counted across sample boundaries.
int CountPictures(const std::vector<Entry>& samples)
{
    int count = 0;
    uint32_t window = 0xFFFFFFFF;
    for (const Entry& e : samples)
        for (BYTE b : e.data) {
            window = (window << 8) | b;
            if (window == 0x00000100)
                ++count;
        }
    return count;
}

TEST_F(DvdNavigator, ATitleIsReadWithTitleTimesAcrossItsCells)
{
    ComPtr<IBaseFilter> nav = Make();
    auto control = As<IDvdControl2>(nav.Get(), IID_IDvdControl2);
    ASSERT_EQ(control->SetDVDDirectory(disc.string().c_str()), S_OK);
    ASSERT_EQ(control->PlayTitle(1, DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush, nullptr), S_OK);
    ASSERT_EQ(control->SelectAudioStream(1, DVD_CMD_FLAG_Block, nullptr), S_OK);
    ASSERT_EQ(control->SetSubpictureState(1, 0, nullptr), S_OK);
    ASSERT_EQ(control->SelectSubpictureStream(0, 0, nullptr), S_OK);
    NavGraph g(nav.Get());
    ASSERT_TRUE(g.RunToEnd());
    g.graph.Control()->Stop();

    const auto frames = zorvan::test::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                           "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0",
                                           (disc / "VIDEO_TS" / "VTS_01_1.VOB").string()});
    ASSERT_EQ(frames.exitCode, 0) << frames.err;
    const auto video = g.journals[0]->Samples();
    EXPECT_NEAR(CountPictures(video), std::atoi(frames.out.c_str()), 1);
    // Title time: from 0, rising, with no jump at the cell boundaries (4 s and 8 s).
    REFERENCE_TIME first = -1, last = -1, widest = 0;
    for (const Entry& e : video) {
        if (!e.HasTime())
            continue;
        if (first < 0)
            first = e.start;
        else
            widest = std::max(widest, e.start - last);
        last = std::max(last, e.start);
    }
    EXPECT_LT(first, 10'000'000 / 2) << "the title starts at 0";
    EXPECT_GT(last, 11 * 10'000'000LL);
    EXPECT_LT(widest, 10'000'000) << "a gap in the title time";
    // The audio pin carries AC-3 of the selected stream only: one stream's frames in 12 s.
    const auto audio = g.journals[1]->Samples();
    ASSERT_FALSE(audio.empty());
    const auto type = g.journals[1]->ConnectionType();
    ASSERT_TRUE(type.has_value());
    EXPECT_EQ(type->subtype, MEDIASUBTYPE_DOLBY_AC3);
    int syncs = 0;
    for (const Entry& e : audio)
        for (size_t i = 0; i + 1 < e.data.size(); ++i)
            syncs += e.data[i] == 0x0B && e.data[i + 1] == 0x77;
    EXPECT_NEAR(syncs, 12 * 48000 / 1536, 6) << "frames of one stream, not two";
    // The sub-picture arrives at its time.
    const auto sub = g.journals[2]->Samples();
    ASSERT_FALSE(sub.empty());
    for (const Entry& e : sub)
        if (e.HasTime()) {
            EXPECT_GE(e.start, 19'000'000);
            EXPECT_LE(e.start, 61'000'000);
        }
    EXPECT_EQ(g.Events(EC_DVD_CHAPTER_START).size(), 2u);
    EXPECT_GE(g.Events(EC_DVD_CURRENT_HMSF_TIME).size(), 10u);
    EXPECT_EQ(g.Events(EC_DVD_PLAYBACK_STOPPED).size(), 1u);
}

TEST_F(DvdNavigator, ASeekLandsInItsChapterAtItsTime)
{
    for (const int target : {5, 9}) {
        SCOPED_TRACE("seek to " + std::to_string(target) + " s");
        ComPtr<IBaseFilter> nav = Make();
        auto control = As<IDvdControl2>(nav.Get(), IID_IDvdControl2);
        auto info = As<IDvdInfo2>(nav.Get(), IID_IDvdInfo2);
        ASSERT_EQ(control->SetDVDDirectory(disc.string().c_str()), S_OK);
        ASSERT_EQ(control->PlayTitle(1, 0, nullptr), S_OK);
        DVD_HMSF_TIMECODE at{0, 0, BYTE(target), 0};
        ASSERT_EQ(control->PlayAtTime(&at, DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush, nullptr), S_OK);
        NavGraph g(nav.Get());
        ASSERT_TRUE(g.RunToEnd());
        DVD_PLAYBACK_LOCATION2 where;
        ASSERT_EQ(info->GetCurrentLocation(&where), S_OK);
        g.graph.Control()->Stop();
        REFERENCE_TIME first = -1;
        for (const Entry& e : g.journals[0]->Samples())
            if (e.HasTime()) {
                first = e.start;
                break;
            }
        EXPECT_NEAR(double(first), target * 1e7, 0.5e7);
        // The sinks share the graph's events among their journals, so their order is lost:
        // the first chapter the seek reached is the lowest one announced.
        const auto chapters = g.Events(EC_DVD_CHAPTER_START);
        ASSERT_FALSE(chapters.empty());
        LONG_PTR lowest = chapters.front().param1;
        for (const Entry& e : chapters)
            lowest = std::min(lowest, e.param1);
        EXPECT_EQ(lowest, target < 8 ? 2 : 3);
    }
}

TEST_F(DvdNavigator, AnLpcmTitleOffersItsSamplesFormat)
{
    ComPtr<IBaseFilter> nav = Make();
    auto control = As<IDvdControl2>(nav.Get(), IID_IDvdControl2);
    auto own = As<IBnxDvdNav>(nav.Get(), IID_IBnxDvdNav);
    ASSERT_EQ(control->SetDVDDirectory(disc.string().c_str()), S_OK);
    ASSERT_EQ(control->PlayTitle(2, 0, nullptr), S_OK);
    ComPtr<IPin> audio;
    ASSERT_EQ(nav->FindPin("AC3", &audio), S_OK);
    ComPtr<IEnumMediaTypes> types;
    ASSERT_EQ(audio->EnumMediaTypes(&types), S_OK);
    AM_MEDIA_TYPE* mt = nullptr;
    ASSERT_EQ(types->Next(1, &mt, nullptr), S_OK);
    EXPECT_EQ(mt->subtype, MEDIASUBTYPE_DVD_LPCM_AUDIO);
    ASSERT_EQ(mt->formattype, FORMAT_WaveFormatEx);
    const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
    EXPECT_EQ(wf->wBitsPerSample, 16);
    EXPECT_EQ(wf->nSamplesPerSec, 48000u);
    const WORD channels = wf->nChannels;
    DeleteMediaType(mt);
    ULONG rate = 0;
    ASSERT_EQ(own->GetAudioBitRate(&rate), S_OK);
    EXPECT_EQ(rate, 16u * channels * 48000u);

    // The measured video rate reaches the video pin's header.
    ASSERT_EQ(own->RefreshTitleInfo(), S_OK);
    ComPtr<IPin> video;
    ASSERT_EQ(nav->FindPin("Video", &video), S_OK);
    ComPtr<IEnumMediaTypes> vtypes;
    ASSERT_EQ(video->EnumMediaTypes(&vtypes), S_OK);
    ASSERT_EQ(vtypes->Next(1, &mt, nullptr), S_OK);
    ASSERT_EQ(mt->formattype, FORMAT_MPEG2Video);
    EXPECT_GT(reinterpret_cast<const MPEG2VIDEOINFO*>(mt->pbFormat)->hdr.dwBitRate, 1'000'000u);
    DeleteMediaType(mt);
}

} // namespace
