// The navigator on the fixture disc: what it tells of the titles against lsdvd, bad discs,
// the disc id, and the streams it delivers (pictures, title times across cells, the selected
// audio and sub-picture streams, seeks into chapters, ranges of chapters, the way back from a
// menu, an LPCM title, a VOB that fails while it is read, menu buttons whose commands cannot
// run, the menu after a jump that failed, a menu's still after each call that leaves one).
#include "graphs/tests/LogCapture.h"
#include "graphs/tests/support/GraphTestSupport.h"
#include "platform/com/ClassTable.h"
#include "platform/dshow/DvdInterfaces.h"
#include "platform/dvdnav/DvdGraphBuilder.h"
#include "platform/dvdnav/Navigator.h"
#include "platform/dvdnav/tests/DvdFixture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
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
    // A navigator and its faces: the program's own (with its own face) or the system's, which
    // follows the disc's commands at a title's end.
    struct Nav {
        ComPtr<IBaseFilter> filter;
        ComPtr<IDvdControl2> control;
        ComPtr<IDvdInfo2> info;
        ComPtr<IBnxDvdNav> own;
    };
    Nav Make(const CLSID& clsid = GUID_BNX_DVD_NAVIGATOR)
    {
        Nav n;
        EXPECT_EQ(n.filter.CoCreateInstance(clsid, nullptr, platform::com::CLSCTX_INPROC_SERVER), S_OK);
        EXPECT_EQ(n.filter->QueryInterface(IID_IDvdControl2, reinterpret_cast<void**>(&n.control)), S_OK);
        EXPECT_EQ(n.filter->QueryInterface(IID_IDvdInfo2, reinterpret_cast<void**>(&n.info)), S_OK);
        if (clsid == GUID_BNX_DVD_NAVIGATOR) {
            EXPECT_EQ(n.filter->QueryInterface(IID_IBnxDvdNav, reinterpret_cast<void**>(&n.own)), S_OK);
        }
        return n;
    }
    // The first media type the navigator's pin `name` offers (the caller deletes it).
    static void FirstTypeOf(IBaseFilter* nav, const char* name, AM_MEDIA_TYPE** mt)
    {
        ComPtr<IPin> pin;
        ASSERT_EQ(nav->FindPin(name, &pin), S_OK);
        ComPtr<IEnumMediaTypes> types;
        ASSERT_EQ(pin->EnumMediaTypes(&types), S_OK);
        ASSERT_EQ(types->Next(1, mt, nullptr), S_OK);
    }
    // A copy of the disc's VIDEO_TS in `root`.
    fs::path CopyOfDisc(const fs::path& root)
    {
        fs::copy(disc, root / "DISC", fs::copy_options::recursive);
        return root / "DISC" / "VIDEO_TS";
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
    auto [nav, control, info, own] = Make();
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
    auto [nav, control, info, own] = Make();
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

    auto [nav, control, info, own] = Make();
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
// Holds the navigator's reader on the video sink's thread at its n-th sample until the test
// opens it: nothing paces the reader in these graphs (no clock), so on a busy machine it could
// read the rest of a title out before the test looks at where it is.
struct ReaderGate {
    explicit ReaderGate(int at) : at(at) {}
    const int at;
    std::mutex lock;
    std::condition_variable changed;
    int pictures = 0;
    bool held = false, open = false;
    void Received()
    {
        std::unique_lock l(lock);
        if (++pictures != at)
            return;
        held = true;
        changed.notify_all();
        changed.wait(l, [&] { return open; });
    }
    bool WaitHeld()
    {
        std::unique_lock l(lock);
        return changed.wait_for(l, std::chrono::seconds(120), [&] { return held; });
    }
    void Open()
    {
        {
            std::lock_guard l(lock);
            open = true;
        }
        changed.notify_all();
    }
    // Opens the gate before the graph stops, whatever failed.
    struct OpenAtEnd {
        ReaderGate& gate;
        ~OpenAtEnd() { gate.Open(); }
    };
};

struct NavGraph {
    // `videoReceived` sees each picture on the reading thread (and may hold it there).
    explicit NavGraph(IBaseFilter* nav, std::function<void(const Entry&)> videoReceived = {})
    {
        SinkOptions keep;
        keep.keepData = true;
        EXPECT_EQ(graph.Add(nav, "Brennix DVD Navigator"), S_OK);
        const char* names[3] = {"video", "audio", "sub"};
        for (int i = 0; i < 3; ++i) {
            journals[i] = std::make_shared<Journal>();
            SinkOptions options = keep;
            if (i == 0)
                options.received = videoReceived;
            sinks[i] = CreateRecordingSink(journals[i], options);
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
    // The first chapter a seek or a resume reached: the lowest one announced (0: none).
    LONG_PTR LowestChapter() const
    {
        LONG_PTR lowest = 0;
        for (const Entry& e : Events(EC_DVD_CHAPTER_START))
            lowest = lowest == 0 ? e.param1 : std::min(lowest, e.param1);
        return lowest;
    }
    // True once an event with this code reached any sink's journal: each sink takes the graph's
    // queued events on its own streaming thread, so an event lands in the journal of whichever
    // sink took the queue first (the sub-picture sink's when the reader sends a sub-picture just
    // after it), not always in the video sink's.
    bool WaitForEvent(LONG code, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const
    {
        // The video journal's wait takes the queue's events as it goes; the other two are only
        // read, their locks taken inside the video journal's and never the other way round.
        return journals[0]->WaitFor([&](const std::vector<Entry>& video) {
            return std::any_of(video.begin(), video.end(),
                               [code](const Entry& e) { return e.kind == Entry::GraphEvent && e.eventCode == code; }) ||
                   !journals[1]->Events(code).empty() || !journals[2]->Events(code).empty();
        }, timeout);
    }
    // The events the sinks took from the graph, in the order the graph sent them.
    std::vector<Entry> Events(LONG code) const
    {
        std::vector<Entry> all;
        for (auto& j : journals) {
            j->TakeEvents();
            auto e = j->Events(code);
            all.insert(all.end(), e.begin(), e.end());
        }
        std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.sequence < b.sequence; });
        return all;
    }
    TestGraph graph;
    std::shared_ptr<Journal> journals[3];
    ComPtr<IBaseFilter> sinks[3];
};

// The times of a stream's samples: the first, the latest and the widest step between two.
struct TimeLine {
    REFERENCE_TIME first = -1, last = -1, widest = 0;
};
TimeLine TimeLineOf(const std::vector<Entry>& samples)
{
    TimeLine t;
    for (const Entry& e : samples) {
        if (!e.HasTime())
            continue;
        if (t.first < 0)
            t.first = e.start;
        else
            t.widest = std::max(t.widest, e.start - t.last);
        t.last = std::max(t.last, e.start);
    }
    return t;
}

// The samples from the last flush before the stream's end to that end: what was played after
// the last jump.
std::vector<Entry> PlayedAfterLastFlush(const std::vector<Entry>& entries)
{
    std::vector<Entry> played;
    for (const Entry& e : entries) {
        if (e.kind == Entry::EndOfStream)
            break;
        if (e.kind == Entry::EndFlush)
            played.clear();
        else if (e.kind == Entry::Sample)
            played.push_back(e);
    }
    return played;
}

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
    auto [nav, control, info, own] = Make();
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
    const auto [first, last, widest] = TimeLineOf(video);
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
    // The sub-picture arrives at its time, and between its samples empty ones tell how far
    // the stream has come: rising, and past a picture's time no later than that picture.
    const auto sub = g.journals[2]->Samples();
    int pictures = 0;
    REFERENCE_TIME complete = INT64_MIN;   // it starts before 0: the first packs come early
    bool rising = true;
    for (const Entry& e : sub) {
        if (e.length == 0) {
            ASSERT_TRUE(e.HasTime());
            rising = rising && e.start >= complete;
            complete = e.start;
            continue;
        }
        ++pictures;
        if (e.HasTime()) {
            EXPECT_GE(e.start, 19'000'000);
            EXPECT_LE(e.start, 61'000'000);
            EXPECT_GE(e.start, complete) << "a sub-picture after the stream was said complete past its time";
        }
    }
    EXPECT_GT(pictures, 0);
    EXPECT_TRUE(rising);
    EXPECT_GT(complete, 11 * 10'000'000LL) << "the progress reaches the title's end";
    EXPECT_EQ(g.Events(EC_DVD_CHAPTER_START).size(), 2u);
    EXPECT_GE(g.Events(EC_DVD_CURRENT_HMSF_TIME).size(), 10u);
    EXPECT_EQ(g.Events(EC_DVD_PLAYBACK_STOPPED).size(), 1u);
}

TEST_F(DvdNavigator, ASeekLandsInItsChapterAtItsTime)
{
    for (const int target : {5, 9}) {
        SCOPED_TRACE("seek to " + std::to_string(target) + " s");
        auto [nav, control, info, own] = Make();
        ASSERT_EQ(control->SetDVDDirectory(disc.string().c_str()), S_OK);
        ASSERT_EQ(control->PlayTitle(1, 0, nullptr), S_OK);
        DVD_HMSF_TIMECODE at{0, 0, BYTE(target), 0};
        ASSERT_EQ(control->PlayAtTime(&at, DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush, nullptr), S_OK);
        NavGraph g(nav.Get());
        ASSERT_TRUE(g.RunToEnd());
        DVD_PLAYBACK_LOCATION2 where;
        ASSERT_EQ(info->GetCurrentLocation(&where), S_OK);
        g.graph.Control()->Stop();
        EXPECT_NEAR(double(TimeLineOf(g.journals[0]->Samples()).first), target * 1e7, 0.5e7);
        EXPECT_EQ(g.LowestChapter(), target < 8 ? 2 : 3);
    }
}

TEST_F(DvdNavigator, ChaptersArePlayedByNumberAndSteppedWithinTheirTitle)
{
    auto [nav, control, info, own] = Make();
    ULONG titles = 0, chapters = 0;
    EXPECT_EQ(info->GetDVDVolumeInfo(nullptr, nullptr, nullptr, &titles), VFW_E_DVD_INVALIDDOMAIN) << "no disc yet";
    ASSERT_EQ(control->SetDVDDirectory(disc.string().c_str()), S_OK);
    ASSERT_EQ(info->GetDVDVolumeInfo(nullptr, nullptr, nullptr, &titles), S_OK);
    EXPECT_EQ(titles, 2u);
    ASSERT_EQ(info->GetNumberOfChapters(1, &chapters), S_OK);
    EXPECT_EQ(chapters, 3u);
    ASSERT_EQ(info->GetNumberOfChapters(2, &chapters), S_OK);
    EXPECT_EQ(chapters, 1u);
    EXPECT_EQ(info->GetNumberOfChapters(3, &chapters), E_INVALIDARG);
    EXPECT_EQ(control->PlayNextChapter(0, nullptr), VFW_E_DVD_INVALIDDOMAIN) << "no title yet";

    const DWORD flags = DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush;
    EXPECT_EQ(control->PlayChapterInTitle(1, 4, flags, nullptr), E_INVALIDARG);
    EXPECT_EQ(control->PlayChapterInTitle(1, 0, flags, nullptr), E_INVALIDARG);
    EXPECT_EQ(control->PlayChapterInTitle(3, 1, flags, nullptr), E_INVALIDARG);
    using Place = std::pair<ULONG, ULONG>;
    auto chapterNow = [&info = info] {
        DVD_PLAYBACK_LOCATION2 where{};
        EXPECT_EQ(info->GetCurrentLocation(&where), S_OK);
        return std::pair<ULONG, ULONG>(where.TitleNum, where.ChapterNum);
    };
    ASSERT_EQ(control->PlayChapterInTitle(1, 2, flags, nullptr), S_OK);
    EXPECT_EQ(chapterNow(), Place(1, 2));
    ASSERT_EQ(control->PlayNextChapter(flags, nullptr), S_OK);
    EXPECT_EQ(chapterNow(), Place(1, 3));
    EXPECT_EQ(control->PlayNextChapter(flags, nullptr), VFW_E_DVD_OPERATION_INHIBITED) << "past the last chapter";
    ASSERT_EQ(control->PlayPrevChapter(flags, nullptr), S_OK);
    ASSERT_EQ(control->PlayPrevChapter(flags, nullptr), S_OK);
    ASSERT_EQ(control->PlayPrevChapter(flags, nullptr), S_OK) << "back from the first plays it again";
    EXPECT_EQ(chapterNow(), Place(1, 1));
    ASSERT_EQ(control->PlayChapter(3, flags, nullptr), S_OK);

    // Played, chapter 3 starts at its own time (8 s) and announces itself.
    NavGraph g(nav.Get());
    ASSERT_TRUE(g.RunToEnd());
    g.graph.Control()->Stop();
    EXPECT_NEAR(double(TimeLineOf(g.journals[0]->Samples()).first), 8e7, 0.5e7);
    EXPECT_EQ(g.LowestChapter(), 3);

    ASSERT_EQ(control->PlayChapterInTitle(2, 1, flags, nullptr), S_OK);
    EXPECT_EQ(chapterNow(), Place(2, 1));
    DVD_VideoAttributes video;
    ASSERT_EQ(info->GetCurrentVideoAttributes(&video), S_OK);
    EXPECT_EQ(video.ulSourceResolutionY, 480u);
}

TEST_F(DvdNavigator, AnLpcmTitleOffersItsSamplesFormat)
{
    auto [nav, control, info, own] = Make();
    ASSERT_EQ(control->SetDVDDirectory(disc.string().c_str()), S_OK);
    ASSERT_EQ(control->PlayTitle(2, 0, nullptr), S_OK);
    AM_MEDIA_TYPE* mt = nullptr;
    ASSERT_NO_FATAL_FAILURE(FirstTypeOf(nav.Get(), "AC3", &mt));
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
    ASSERT_NO_FATAL_FAILURE(FirstTypeOf(nav.Get(), "Video", &mt));
    ASSERT_EQ(mt->formattype, FORMAT_MPEG2Video);
    // Measured, so below the nominal 9 Mbit/s the encoder was given (this title carries under 1).
    const ULONG measured = reinterpret_cast<const MPEG2VIDEOINFO*>(mt->pbFormat)->hdr.dwBitRate;
    EXPECT_GT(measured, 100'000u);
    EXPECT_LT(measured, 4'000'000u);
    DeleteMediaType(mt);
}

// The video pin's rate is what the title really carries (its video bytes over its 12 s), not
// the sequence header's nominal rate, which is about ten times more on the fixture: sizes and
// transcoder targets follow from it.
TEST_F(DvdNavigator, TheVideoRateIsMeasuredFromTheTitlesData)
{
    auto [nav, control, info, own] = Make();
    ASSERT_EQ(control->SetDVDDirectory(disc.string().c_str()), S_OK);
    ASSERT_EQ(control->PlayTitle(1, 0, nullptr), S_OK);
    ASSERT_EQ(own->RefreshTitleInfo(), S_OK);
    AM_MEDIA_TYPE* mt = nullptr;
    ASSERT_NO_FATAL_FAILURE(FirstTypeOf(nav.Get(), "Video", &mt));
    ASSERT_EQ(mt->formattype, FORMAT_MPEG2Video);
    const double rate = reinterpret_cast<const MPEG2VIDEOINFO*>(mt->pbFormat)->hdr.dwBitRate;
    DeleteMediaType(mt);

    const auto packets = zorvan::test::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                            "packet=size", "-of", "csv=p=0",
                                            (disc / "VIDEO_TS" / "VTS_01_1.VOB").string()});
    ASSERT_EQ(packets.exitCode, 0) << packets.err;
    double bytes = 0;
    std::istringstream lines(packets.out);
    for (std::string line; std::getline(lines, line);)
        bytes += std::atof(line.c_str());
    const double expected = 8 * bytes / 12.0;   // the fixture's title lasts 12 s
    ASSERT_GT(expected, 0);
    EXPECT_NEAR(rate, expected, 0.15 * expected) << "the header's nominal rate is several Mbit/s";

    // The audio rates keep the frame headers' nominal rate.
    ULONG audioRate = 0;
    ASSERT_EQ(own->GetAudioBitRate(&audioRate), S_OK);
    EXPECT_EQ(audioRate, 192000u);
}

// Title times of the EC_DVD_CURRENT_HMSF_TIME events, in whole seconds.
std::vector<int> AnnouncedSeconds(const std::vector<Entry>& events)
{
    std::vector<int> seconds;
    for (const Entry& e : events) {
        // The time code's bytes from the lowest: hours, minutes, seconds, frames.
        const auto packed = uint32_t(e.param1);
        seconds.push_back(int(packed & 0xFF) * 3600 + int((packed >> 8) & 0xFF) * 60 + int((packed >> 16) & 0xFF));
    }
    return seconds;
}

// Where each chapter of title 1 starts, in seconds, from the chapter lengths lsdvd reads
// (dvdauthor puts them on the GOP boundaries nearest the times asked for).
std::vector<double> ChapterStarts(const fs::path& disc)
{
    const auto lsdvd = zorvan::test::Run({"lsdvd", "-x", disc.string()});
    const std::string t = LsdvdTitle(lsdvd.out, 1);
    std::vector<double> starts{0.0};
    const std::regex length(R"(Chapter: \d+, Length: (\d+):(\d+):(\d+\.\d+))");
    for (auto it = std::sregex_iterator(t.begin(), t.end(), length); it != std::sregex_iterator(); ++it)
        starts.push_back(starts.back() + std::stod((*it)[1]) * 3600 + std::stod((*it)[2]) * 60 + std::stod((*it)[3]));
    return starts;   // the title's end last
}

TEST_F(DvdNavigator, ChapterRangesPlayInOrderWithOneTimeLine)
{
    const auto starts = ChapterStarts(disc);
    ASSERT_EQ(starts.size(), 4u) << "three chapters and the end";
    const double kept = (starts[1] - starts[0]) + (starts[3] - starts[2]);
    auto [nav, control, info, own] = Make();
    ASSERT_EQ(control->SetDVDDirectory(disc.string().c_str()), S_OK);
    ASSERT_EQ(control->PlayTitle(1, 0, nullptr), S_OK);
    EXPECT_EQ(own->AddSegment(0, 0, 1), E_INVALIDARG) << "chapters count from 1";
    EXPECT_EQ(own->AddSegment(2, 0, 4), E_INVALIDARG) << "the title has three";
    EXPECT_EQ(own->AddSegment(3, 0, 2), E_INVALIDARG);
    // Chapters 1 (about 0-4 s) and 3 (about 8-12 s), skipping chapter 2.
    ASSERT_EQ(own->AddSegment(1, 0, 1), S_OK);
    ASSERT_EQ(own->AddSegment(3, 0, 3), S_OK);
    ASSERT_EQ(own->CommitSegments(), S_OK);
    NavGraph g(nav.Get());
    ASSERT_TRUE(g.RunToEnd());
    g.graph.Control()->Stop();

    const auto video = g.journals[0]->Samples();
    EXPECT_NEAR(CountPictures(video), kept * 25, 2) << "chapters 1 and 3 at 25 pictures a second";
    const auto [first, last, widest] = TimeLineOf(video);
    EXPECT_LT(first, 10'000'000 / 2);
    EXPECT_GT(double(last), (kept - 0.5) * 1e7) << "the second range follows the first";
    EXPECT_LT(double(last), kept * 1e7) << "and is not placed at its title time";
    EXPECT_LT(widest, 10'000'000) << "a gap between the ranges";
    // Only what was played is announced: chapter 3 and its seconds, nothing of chapter 2.
    const auto chapters = g.Events(EC_DVD_CHAPTER_START);
    ASSERT_EQ(chapters.size(), 1u);
    EXPECT_EQ(chapters[0].param1, 3);
    const auto seconds = AnnouncedSeconds(g.Events(EC_DVD_CURRENT_HMSF_TIME));
    EXPECT_FALSE(seconds.empty());
    for (const int t : seconds)
        EXPECT_TRUE(t < starts[1] || t + 1 > starts[2]) << t << " s lies in chapter 2";
    EXPECT_NE(std::find(seconds.begin(), seconds.end(), 9), seconds.end());
    EXPECT_EQ(g.Events(EC_DVD_PLAYBACK_STOPPED).size(), 1u);
}

// Ranges of seconds that do not end or start on a VOBU: each is played out to the VOBUs
// around it, and the time line still runs on without a step back or a picture time twice.
TEST_F(DvdNavigator, SecondRangesJoinWithoutOverlap)
{
    auto [nav, control, info, own] = Make();
    ASSERT_EQ(control->SetDVDDirectory(disc.string().c_str()), S_OK);
    ASSERT_EQ(control->PlayTitle(1, 0, nullptr), S_OK);
    ASSERT_EQ(own->AddSegment(0, 1, 0), S_OK);   // 0-1 s
    ASSERT_EQ(own->AddSegment(5, 1, 5), S_OK);   // 5-6 s
    ASSERT_EQ(own->CommitSegments(), S_OK);
    NavGraph g(nav.Get());
    ASSERT_TRUE(g.RunToEnd());
    g.graph.Control()->Stop();
    std::vector<REFERENCE_TIME> times;
    for (const Entry& e : g.journals[0]->Samples())
        if (e.HasTime())
            times.push_back(e.start);
    std::sort(times.begin(), times.end());
    // Not every picture carries a time (some share a PES packet), so the times step by 40 ms
    // or a few times that, never by less.
    ASSERT_GE(times.size(), 20u);
    for (size_t k = 1; k < times.size(); ++k) {
        EXPECT_GE(times[k] - times[k - 1], 300'000) << "two pictures at " << times[k] << " (the ranges overlap)";
        EXPECT_LE(times[k] - times[k - 1], 2'000'000) << "a gap at " << times[k];
    }
    EXPECT_LT(times.front(), 500'000);
    const int pictures = CountPictures(g.journals[0]->Samples());
    EXPECT_GE(pictures, 50) << "two seconds of pictures at least";
    EXPECT_NEAR(double(times.back() - times.front()), double(pictures - 1) * 400'000, 1'200'000)
        << "one picture every 40 ms from the first to the last";
}

TEST_F(DvdNavigator, ResumeGoesBackFromTheMenuToTheTitleAndTime)
{
    std::string error;
    const fs::path menuDisc = dvdfixture::MenuDisc(&error);
    ASSERT_FALSE(menuDisc.empty()) << error;
    auto [nav, control, info, own] = Make();
    ASSERT_EQ(control->SetDVDDirectory(menuDisc.string().c_str()), S_OK);
    EXPECT_EQ(control->Resume(DVD_CMD_FLAG_Block, nullptr), VFW_E_DVD_INVALIDDOMAIN) << "nothing to resume";
    ASSERT_EQ(control->PlayTitle(1, 0, nullptr), S_OK);
    EXPECT_EQ(control->Resume(DVD_CMD_FLAG_Block, nullptr), VFW_E_DVD_INVALIDDOMAIN) << "no menu shown";
    DVD_HMSF_TIMECODE at{0, 0, 6, 0};
    ASSERT_EQ(control->PlayAtTime(&at, DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush, nullptr), S_OK);
    ASSERT_EQ(control->ShowMenu(DVD_MENU_Root, DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush, nullptr), S_OK);
    DVD_DOMAIN domain = DVD_DOMAIN_Stop;
    ASSERT_EQ(info->GetCurrentDomain(&domain), S_OK);
    EXPECT_EQ(domain, DVD_DOMAIN_VideoTitleSetMenu);
    EXPECT_EQ(control->PlayAtTime(&at, 0, nullptr), VFW_E_DVD_INVALIDDOMAIN) << "no title time in a menu";

    // The menu plays to its still and ends nothing; Resume plays on from 6 s.
    NavGraph g(nav.Get());
    ASSERT_EQ(g.graph.Control()->Run(), S_OK);
    ULONG buttons = 0, button = 0;
    IDvdInfo2* menuInfo = info.Get();   // (a lambda cannot take a structured binding)
    ASSERT_TRUE(g.journals[0]->WaitFor([&](const std::vector<Entry>&) {
        return menuInfo->GetCurrentButton(&buttons, &button) == S_OK && buttons == 2;
    }));
    EXPECT_TRUE(g.Events(EC_DVD_PLAYBACK_STOPPED).empty());
    ASSERT_EQ(control->Resume(DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush, nullptr), S_OK);
    for (auto& j : g.journals)
        ASSERT_TRUE(j->WaitForEndOfStream(std::chrono::seconds(120)));
    g.graph.Control()->Stop();
    // The title's pictures are those after the flush that left the menu.
    const std::vector<Entry> title = PlayedAfterLastFlush(g.journals[0]->Entries());
    EXPECT_NEAR(double(TimeLineOf(title).first), 6e7, 0.5e7) << "no picture of the menu after the flush";
    EXPECT_EQ(g.LowestChapter(), 2) << "the chapter it came back to is announced";
    EXPECT_EQ(g.Events(EC_DVD_PLAYBACK_STOPPED).size(), 1u);
    EXPECT_EQ(control->Resume(DVD_CMD_FLAG_Block, nullptr), VFW_E_DVD_INVALIDDOMAIN) << "the title has ended";
}

// Play at other speeds: forward, the pictures' times are the title's divided by the speed
// (every picture at twice the speed, the intra pictures alone above that); backward, the intra
// pictures of earlier and earlier VOBUs at times that still go forward, until the title's start,
// from where it plays forward at the normal speed. No sound is played meanwhile.
TEST_F(DvdNavigator, OtherSpeedsShowThePicturesAtTheirRate)
{
    struct Case {
        double speed;           // negative: backward
        int fromSecond;
        bool everyPicture;
    };
    const Case cases[] = {{2.0, 0, true}, {8.0, 0, false}, {-2.0, 10, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("speed " + std::to_string(c.speed));
        auto [nav, control, info, own] = Make();
        ASSERT_EQ(control->SetDVDDirectory(disc.string().c_str()), S_OK);
        ASSERT_EQ(control->PlayTitle(1, 0, nullptr), S_OK);
        if (c.fromSecond) {
            DVD_HMSF_TIMECODE at{0, 0, BYTE(c.fromSecond), 0};
            ASSERT_EQ(control->PlayAtTime(&at, DVD_CMD_FLAG_Block, nullptr), S_OK);
        }
        ASSERT_EQ(c.speed > 0 ? control->PlayForwards(c.speed, 0, nullptr) : control->PlayBackwards(-c.speed, 0, nullptr),
                  S_OK);
        NavGraph g(nav.Get());
        ASSERT_TRUE(g.RunToEnd());
        g.graph.Control()->Stop();
        const auto samples = g.journals[0]->Samples();
        std::vector<REFERENCE_TIME> times;
        for (const Entry& e : samples)
            if (e.HasTime())
                times.push_back(e.start);
        ASSERT_GE(times.size(), 10u);
        const int pictures = CountPictures(samples);
        if (c.speed > 0) {
            // 12 s of title in 12 / speed seconds of output.
            const double span = double(*std::max_element(times.begin(), times.end()) - times.front());
            EXPECT_NEAR(span, 12e7 / c.speed, 0.1e7 + 5e6 / c.speed);
            if (c.everyPicture)
                EXPECT_NEAR(pictures, 300, 3);
            else
                EXPECT_LE(pictures, 40) << "the intra pictures of 12 s only";
            EXPECT_TRUE(g.journals[1]->Samples().empty()) << "no sound at another speed";
            continue;
        }
        // Backward from 10 s: the seconds told go down to 0, then the normal speed is told and
        // the title plays on to its end; the pictures' times never go back.
        for (size_t k = 1; k < times.size(); ++k)
            EXPECT_GT(times[k], times[k - 1] - 400'000) << k;
        // The seconds below 10 are told twice, going back and going forward again, those after
        // once; 0, where it turns, at least once.
        const auto seconds = AnnouncedSeconds(g.Events(EC_DVD_CURRENT_HMSF_TIME));
        const auto told = [&](int second) { return std::count(seconds.begin(), seconds.end(), second); };
        EXPECT_GE(told(0), 1) << ::testing::PrintToString(seconds);
        int twice = 0;
        for (int second = 1; second < 10; ++second)
            twice += told(second) == 2 ? 1 : 0;
        EXPECT_GE(twice, 3) << ::testing::PrintToString(seconds);
        EXPECT_EQ(told(11), 1) << "forward to the end";
        const auto rates = g.Events(EC_DVD_PLAYBACK_RATE_CHANGE);
        ASSERT_FALSE(rates.empty());
        EXPECT_EQ(rates.back().param1, 10000) << "the normal speed again at the start";
        EXPECT_FALSE(g.journals[1]->Samples().empty()) << "sound again at the normal speed";
    }
}

// Backward asked for while the title plays (held by a pause meanwhile): the pictures step back
// from where it was to the start, their times still going forward.
TEST_F(DvdNavigator, BackwardWhilePlayingStepsBackFromWhereItWas)
{
    // Nothing paces the reader here, so on a busy machine it could read the title's last four
    // seconds out before the test asks for backward play: the video sink holds the reader at
    // the 12th picture until the pause and the speed are set.
    ReaderGate gate(12);
    auto [nav, control, info, own] = Make();
    ASSERT_EQ(control->SetDVDDirectory(disc.string().c_str()), S_OK);
    ASSERT_EQ(control->PlayTitle(1, 0, nullptr), S_OK);
    ASSERT_EQ(control->Pause(1), S_OK);
    NavGraph g(nav.Get(), [&gate](const Entry&) { gate.Received(); });
    ReaderGate::OpenAtEnd openAtEnd{gate};
    ASSERT_EQ(g.graph.Control()->Run(), S_OK);
    DVD_HMSF_TIMECODE at{0, 0, 8, 0};
    ASSERT_EQ(control->PlayAtTime(&at, DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush, nullptr), S_OK);
    ASSERT_EQ(control->Pause(0), S_OK);
    ASSERT_TRUE(gate.WaitHeld());
    ASSERT_EQ(control->Pause(1), S_OK);
    ASSERT_EQ(control->PlayBackwards(2.0, 0, nullptr), S_OK);
    const size_t before = g.journals[0]->Samples().size();
    gate.Open();
    ASSERT_EQ(control->Pause(0), S_OK);
    for (auto& j : g.journals)
        ASSERT_TRUE(j->WaitForEndOfStream(std::chrono::seconds(120)));
    g.graph.Control()->Stop();
    const auto samples = g.journals[0]->Samples();
    ASSERT_GT(samples.size(), before);
    REFERENCE_TIME last = 0;
    int backward = 0;
    for (size_t k = before; k < samples.size(); ++k) {
        if (!samples[k].HasTime())
            continue;
        EXPECT_GT(samples[k].start, last - 1'000'000) << k;   // a B picture's reordering at most
        last = std::max(last, samples[k].start);
        ++backward;
    }
    const auto rates = g.Events(EC_DVD_PLAYBACK_RATE_CHANGE);
    ASSERT_GE(rates.size(), 2u);
    EXPECT_EQ(rates.back().param1, 10000) << "back at the start, forward at the normal speed";
    EXPECT_GE(backward, 8) << "intra pictures from 8 s back to the start, then the title from there";
}

// The menu disc's root menu: its pictures and its buttons' sub-picture are delivered, the
// buttons are found by their rectangles (source pixels, both ends included), highlighted by
// a point, a number or a direction, and the one activated plays its title from its chapter.
TEST_F(DvdNavigator, MenuButtonsAreFoundHighlightedAndActivated)
{
    std::string error;
    const fs::path menuDisc = dvdfixture::MenuDisc(&error);
    ASSERT_FALSE(menuDisc.empty()) << error;
    auto [nav, control, info, own] = Make();
    ASSERT_EQ(control->SetDVDDirectory(menuDisc.string().c_str()), S_OK);
    ULONG button = 0, buttons = 0;
    EXPECT_EQ(info->GetButtonAtPosition(200, 150, &button), VFW_E_DVD_INVALIDDOMAIN) << "no menu yet";
    EXPECT_EQ(control->SelectAtPosition(200, 150), VFW_E_DVD_INVALIDDOMAIN);
    EXPECT_EQ(control->ActivateButton(), VFW_E_DVD_INVALIDDOMAIN);
    ASSERT_EQ(control->PlayTitle(1, 0, nullptr), S_OK);
    EXPECT_EQ(info->GetButtonAtPosition(200, 150, &button), VFW_E_DVD_INVALIDDOMAIN) << "a title has none";
    ASSERT_EQ(control->ShowMenu(DVD_MENU_Root, DVD_CMD_FLAG_Block, nullptr), S_OK);

    NavGraph g(nav.Get());
    ASSERT_EQ(g.graph.Control()->Run(), S_OK);
    // The buttons are known once the menu's first pack is read; its picture reaches the still.
    IDvdInfo2* menuInfo = info.Get();   // (a lambda cannot take a structured binding)
    ASSERT_TRUE(g.journals[0]->WaitFor([&](const std::vector<Entry>& entries) {
        return menuInfo->GetCurrentButton(&buttons, &button) == S_OK && buttons == 2 &&
               CountPictures(entries) >= 25;
    }));
    EXPECT_EQ(button, 1u) << "the menu starts on its first button";

    EXPECT_GT(g.journals[2]->Samples().size(), 0u) << "the buttons' sub-picture";
    EXPECT_TRUE(g.journals[1]->Samples().empty()) << "a menu has no sound here";

    struct Point {
        LONG x, y;
        HRESULT found;
        ULONG button;
    };
    const Point points[] = {
        {100, 100, S_OK, 1}, {200, 150, S_OK, 1}, {300, 200, S_OK, 1}, {301, 150, VFW_E_DVD_NO_BUTTON, 0},
        {420, 100, S_OK, 2}, {620, 200, S_OK, 2}, {500, 201, VFW_E_DVD_NO_BUTTON, 0}, {10, 10, VFW_E_DVD_NO_BUTTON, 0},
    };
    for (const Point& p : points) {
        SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
        button = 0;
        EXPECT_EQ(info->GetButtonAtPosition(p.x, p.y, &button), p.found);
        if (p.found == S_OK) {
            EXPECT_EQ(button, p.button);
        }
    }

    // A point on a button highlights it (and says so once); a point beside them changes nothing.
    EXPECT_EQ(control->SelectAtPosition(500, 150), S_OK);
    EXPECT_EQ(control->SelectAtPosition(510, 160), S_OK);
    ASSERT_EQ(info->GetCurrentButton(&buttons, &button), S_OK);
    EXPECT_EQ(button, 2u);
    EXPECT_EQ(control->SelectAtPosition(10, 10), S_FALSE);
    ASSERT_EQ(info->GetCurrentButton(&buttons, &button), S_OK);
    EXPECT_EQ(button, 2u);
    ASSERT_TRUE(g.WaitForEvent(EC_DVD_BUTTON_CHANGE));
    const auto changes = g.Events(EC_DVD_BUTTON_CHANGE);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].param1, 2);
    EXPECT_EQ(changes[0].param2, 2);
    // By direction and by number.
    EXPECT_EQ(control->SelectRelativeButton(DVD_Relative_Left), S_OK);
    ASSERT_EQ(info->GetCurrentButton(&buttons, &button), S_OK);
    EXPECT_EQ(button, 1u);
    EXPECT_EQ(control->SelectButton(3), E_INVALIDARG);
    EXPECT_EQ(control->SelectButton(2), S_OK);
    ASSERT_EQ(info->GetCurrentButton(&buttons, &button), S_OK);
    EXPECT_EQ(button, 2u);

    // Button 2 plays title 1 from chapter 2 (4 s).
    ASSERT_EQ(control->ActivateButton(), S_OK);
    EXPECT_EQ(info->GetButtonAtPosition(200, 150, &button), VFW_E_DVD_INVALIDDOMAIN) << "no menu now";
    for (auto& j : g.journals)
        ASSERT_TRUE(j->WaitForEndOfStream(std::chrono::seconds(120)));
    g.graph.Control()->Stop();
    const std::vector<Entry> title = PlayedAfterLastFlush(g.journals[0]->Entries());
    EXPECT_NEAR(double(TimeLineOf(title).first), 4e7, 0.5e7);
    EXPECT_EQ(g.LowestChapter(), 2);
    EXPECT_FALSE(g.journals[1]->Samples().empty()) << "the title's sound";
    const auto titles = g.Events(EC_DVD_TITLE_CHANGE);
    ASSERT_FALSE(titles.empty());
    EXPECT_EQ(titles.back().param1, 1);
}

// A disc opens where it starts: the menu disc's first-play program goes to its title set's root
// menu, a disc without menus plays title 1. Either way the pins offer title 1's streams (with
// its measured rate) before the graph runs, so that they can be rendered.
TEST_F(DvdNavigator, ADiscOpensInWhatItsFirstPlayProgramChooses)
{
    std::string error;
    const fs::path menuDisc = dvdfixture::MenuDisc(&error);
    ASSERT_FALSE(menuDisc.empty()) << error;
    const struct {
        fs::path disc;
        DVD_DOMAIN before, after;
    } cases[] = {
        {menuDisc, DVD_DOMAIN_FirstPlay, DVD_DOMAIN_VideoTitleSetMenu},
        {disc, DVD_DOMAIN_Title, DVD_DOMAIN_Title},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disc.string());
        auto [nav, control, info, own] = Make();
        ASSERT_EQ(control->SetDVDDirectory(c.disc.string().c_str()), S_OK);
        ASSERT_EQ(platform::dvdnav::StartDisc(control.Get()), S_OK);
        DVD_DOMAIN domain = DVD_DOMAIN_Stop;
        ASSERT_EQ(info->GetCurrentDomain(&domain), S_OK);
        EXPECT_EQ(domain, c.before);
        AM_MEDIA_TYPE* mt = nullptr;
        ASSERT_NO_FATAL_FAILURE(FirstTypeOf(nav.Get(), "Video", &mt));
        ASSERT_EQ(mt->formattype, FORMAT_MPEG2Video);
        const auto* video = reinterpret_cast<const MPEG2VIDEOINFO*>(mt->pbFormat);
        EXPECT_EQ(video->hdr.bmiHeader.biWidth, 720);
        EXPECT_EQ(video->hdr.bmiHeader.biHeight, 576);
        EXPECT_GT(video->hdr.dwBitRate, 100'000u) << "measured";
        DeleteMediaType(mt);
        ASSERT_NO_FATAL_FAILURE(FirstTypeOf(nav.Get(), "AC3", &mt));
        EXPECT_EQ(mt->subtype, MEDIASUBTYPE_DOLBY_AC3);
        DeleteMediaType(mt);

        // A title is held at its 25th sample while the test looks at where it is; a menu ends
        // at its still on its own (0: never held).
        ReaderGate gate(c.after == DVD_DOMAIN_Title ? 25 : 0);
        NavGraph g(nav.Get(), [&gate](const Entry&) { gate.Received(); });
        ReaderGate::OpenAtEnd openAtEnd{gate};
        ASSERT_EQ(g.graph.Control()->Run(), S_OK);
        IDvdInfo2* navInfo = info.Get();   // (a lambda cannot take a structured binding)
        if (c.after == DVD_DOMAIN_VideoTitleSetMenu) {
            // The menu's still with its two buttons, the first highlighted; nothing ends.
            ULONG buttons = 0, button = 0;
            ASSERT_TRUE(g.journals[0]->WaitFor([&](const std::vector<Entry>& entries) {
                return navInfo->GetCurrentButton(&buttons, &button) == S_OK && buttons == 2 && CountPictures(entries) >= 25;
            }));
            EXPECT_EQ(button, 1u);
            ASSERT_EQ(info->GetCurrentDomain(&domain), S_OK);
            EXPECT_EQ(domain, DVD_DOMAIN_VideoTitleSetMenu);
            const auto domains = g.Events(EC_DVD_DOMAIN_CHANGE);
            ASSERT_FALSE(domains.empty());
            EXPECT_EQ(domains.back().param1, DVD_DOMAIN_VideoTitleSetMenu);
            EXPECT_TRUE(g.Events(EC_DVD_PLAYBACK_STOPPED).empty());
            // The menu's own picture: 720x576 at 16:9, as the mouse is placed over its buttons.
            DVD_VideoAttributes attributes{};
            ASSERT_EQ(info->GetCurrentVideoAttributes(&attributes), S_OK);
            EXPECT_EQ(attributes.ulSourceResolutionX, 720u);
            EXPECT_EQ(attributes.ulSourceResolutionY, 576u);
            EXPECT_EQ(attributes.ulAspectX, 16u);
            EXPECT_EQ(attributes.ulAspectY, 9u);
            // A button leaves the menu for its title. Nothing paces the reader, which may play the
            // title out before the test could ask for the domain: the change is read from the
            // events, which the button's command raises before it returns.
            ASSERT_EQ(control->ActivateButton(), S_OK);
            const auto after = g.Events(EC_DVD_DOMAIN_CHANGE);
            ASSERT_GT(after.size(), domains.size());
            EXPECT_EQ(after[domains.size()].param1, DVD_DOMAIN_Title);
        } else {
            ASSERT_TRUE(gate.WaitHeld());
            ASSERT_EQ(info->GetCurrentDomain(&domain), S_OK);
            EXPECT_EQ(domain, DVD_DOMAIN_Title);
            DVD_PLAYBACK_LOCATION2 location{};
            ASSERT_EQ(info->GetCurrentLocation(&location), S_OK);
            EXPECT_EQ(location.TitleNum, 1u);
        }
        gate.Open();
        g.graph.Control()->Stop();
    }
}

// The video pin's seeking, through which a graph's or a clip's seek reaches the title: its
// length, a start placed in its chapter, the title's end as the only stop.
TEST_F(DvdNavigator, TheVideoPinSeeksInTheTitle)
{
    auto [nav, control, info, own] = Make();
    ComPtr<IPin> video, audio;
    ASSERT_EQ(nav->FindPin("Video", &video), S_OK);
    ASSERT_EQ(nav->FindPin("AC3", &audio), S_OK);
    ComPtr<IMediaSeeking> seeking, none;
    ASSERT_EQ(video->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)), S_OK);
    EXPECT_EQ(audio->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&none)), E_NOINTERFACE);
    LONGLONG length = 0, at = 0;
    EXPECT_EQ(seeking->GetDuration(&length), VFW_E_DVD_INVALIDDOMAIN) << "no title yet";
    ASSERT_EQ(control->SetDVDDirectory(disc.string().c_str()), S_OK);
    ASSERT_EQ(control->PlayTitle(1, 0, nullptr), S_OK);
    ASSERT_EQ(seeking->GetDuration(&length), S_OK);
    EXPECT_EQ(length, 120'000'000);
    LONGLONG stop = length - 10'000'000;
    EXPECT_EQ(seeking->SetPositions(&at, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_AbsolutePositioning), E_NOTIMPL)
        << "a range is the navigator's segments";
    at = length;
    EXPECT_EQ(seeking->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, 0), E_INVALIDARG);
    at = 85'000'000;
    ASSERT_EQ(seeking->SetPositions(&at, AM_SEEKING_AbsolutePositioning, &length, AM_SEEKING_AbsolutePositioning), S_OK);
    ASSERT_EQ(seeking->GetCurrentPosition(&at), S_OK);
    EXPECT_NEAR(double(at), 85'000'000.0, 400'000.0) << "to the frame";
    DVD_PLAYBACK_LOCATION2 location{};
    ASSERT_EQ(info->GetCurrentLocation(&location), S_OK);
    EXPECT_EQ(location.ChapterNum, 3u);
}

// A title whose post command calls the disc's menu: the system's navigator, which the player
// builds on, goes on into that menu as the disc says (and the menus work from there); the
// program's own navigator, which reads one title for the engine, ends the streams.
TEST_F(DvdNavigator, ATitlesEndFollowsTheDiscIntoItsMenu)
{
    std::string error;
    const fs::path postDisc = dvdfixture::PostCommandDisc(&error);
    ASSERT_FALSE(postDisc.empty()) << error;
    for (const CLSID& clsid : {GUID_DSHOW_DVD_NAVIGATOR, GUID_BNX_DVD_NAVIGATOR}) {
        const bool follows = clsid == GUID_DSHOW_DVD_NAVIGATOR;
        SCOPED_TRACE(follows ? "system navigator" : "own navigator");
        auto [nav, control, info, own] = Make(clsid);
        ASSERT_TRUE(control && info);
        ASSERT_EQ(control->SetDVDDirectory(postDisc.string().c_str()), S_OK);
        ASSERT_EQ(control->PlayTitle(1, 0, nullptr), S_OK);
        NavGraph g(nav.Get());
        ASSERT_EQ(g.graph.Control()->Run(), S_OK);
        DVD_DOMAIN domain = DVD_DOMAIN_Title;
        if (!follows) {
            ASSERT_TRUE(g.journals[0]->WaitForEndOfStream(std::chrono::seconds(120)));
            ASSERT_TRUE(g.WaitForEvent(EC_DVD_PLAYBACK_STOPPED));
            ASSERT_EQ(info->GetCurrentDomain(&domain), S_OK);
            EXPECT_EQ(domain, DVD_DOMAIN_Stop);
            g.graph.Control()->Stop();
            continue;
        }
        // The title's pictures, then the menu's still with its two buttons; nothing ends.
        IDvdInfo2* navInfo = info.Get();
        ULONG buttons = 0, button = 0;
        ASSERT_TRUE(g.journals[0]->WaitFor([&](const std::vector<Entry>& entries) {
            return navInfo->GetCurrentButton(&buttons, &button) == S_OK && buttons == 2 && CountPictures(entries) >= 300 + 25;
        }, std::chrono::seconds(120)));
        ASSERT_EQ(info->GetCurrentDomain(&domain), S_OK);
        EXPECT_EQ(domain, DVD_DOMAIN_VideoManagerMenu);
        EXPECT_TRUE(g.Events(EC_DVD_PLAYBACK_STOPPED).empty());
        EXPECT_TRUE(g.Events(EC_DVD_ERROR).empty());
        const std::vector<Entry> video = g.journals[0]->Entries();
        EXPECT_TRUE(std::none_of(video.begin(), video.end(), [](const Entry& e) { return e.kind == Entry::EndOfStream; }))
            << "the streams go on";
        const auto domains = g.Events(EC_DVD_DOMAIN_CHANGE);
        ASSERT_FALSE(domains.empty());
        EXPECT_EQ(domains.back().param1, DVD_DOMAIN_VideoManagerMenu);
        // The title is over: there is nothing to resume, and the disc's menus answer.
        EXPECT_EQ(control->Resume(0, nullptr), VFW_E_DVD_INVALIDDOMAIN);
        EXPECT_EQ(control->ShowMenu(DVD_MENU_Title, DVD_CMD_FLAG_Flush, nullptr), S_OK);
        // The menu shown again from its start, its still with its buttons.
        ASSERT_TRUE(g.journals[0]->WaitFor([&](const std::vector<Entry>& entries) {
            return navInfo->GetCurrentButton(&buttons, &button) == S_OK && buttons == 2 &&
                   CountPictures(PlayedAfterLastFlush(entries)) >= 25;
        }, std::chrono::seconds(60)));
        ASSERT_EQ(info->GetCurrentDomain(&domain), S_OK);
        EXPECT_EQ(domain, DVD_DOMAIN_VideoManagerMenu);
        // A button plays the title again (read from the events: nothing paces the reader).
        ASSERT_EQ(control->ActivateButton(), S_OK);
        const auto after = g.Events(EC_DVD_DOMAIN_CHANGE);
        EXPECT_TRUE(std::any_of(after.begin() + std::ptrdiff_t(domains.size()), after.end(),
                                [](const Entry& e) { return e.param1 == DVD_DOMAIN_Title; }));
        g.graph.Control()->Stop();
    }
}

// From a menu's still, a title played (whose end calls that menu again) or the menu called
// anew: the menu comes back to its still and holds it there. The still the call lets go must
// not carry over to the next one (libdvdnav keeps a still it was told to skip pending until a
// cell ends, and the next cell to end may be the menu's own).
TEST_F(DvdNavigator, AMenuReachedFromAMenusStillHoldsItsStill)
{
    std::string error;
    const fs::path postDisc = dvdfixture::PostCommandDisc(&error);
    ASSERT_FALSE(postDisc.empty()) << error;
    struct Case {
        const char* name;
        std::function<HRESULT(IDvdControl2*)> play;
        int pictures;   // at least, before the menu's still: the title's part played and the menu's
    };
    const Case kCases[] = {
        {"PlayTitle", [](IDvdControl2* c) { return c->PlayTitle(1, DVD_CMD_FLAG_Flush, nullptr); }, 300 + 25},
        {"PlayChapterInTitle", [](IDvdControl2* c) { return c->PlayChapterInTitle(1, 3, DVD_CMD_FLAG_Flush, nullptr); },
         100 + 25},
        {"Resume", [](IDvdControl2* c) { return c->Resume(DVD_CMD_FLAG_Flush, nullptr); }, 150 + 25},
        {"a button", [](IDvdControl2* c) { return c->ActivateButton(); }, 300 + 25},
        {"ShowMenu", [](IDvdControl2* c) { return c->ShowMenu(DVD_MENU_Title, DVD_CMD_FLAG_Flush, nullptr); }, 25},
    };
    // The menu's still is held once the reader ends the last picture (a sequence end) after the
    // menu's pictures.
    static const BYTE kSequenceEnd[4] = {0, 0, 1, 0xB7};
    const auto stillHeld = [](const std::vector<Entry>& played) {
        return !played.empty() && played.back().data == std::vector<BYTE>(kSequenceEnd, kSequenceEnd + 4);
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The system's navigator, which follows the disc's commands at a title's end.
        auto [nav, control, info, own] = Make(GUID_DSHOW_DVD_NAVIGATOR);
        ASSERT_TRUE(control && info);
        ASSERT_EQ(control->SetDVDDirectory(postDisc.string().c_str()), S_OK);
        // The menu called over the title at 6 s: Resume has that place to go back to.
        ASSERT_EQ(control->PlayTitle(1, 0, nullptr), S_OK);
        DVD_HMSF_TIMECODE at{0, 0, 6, 0};
        ASSERT_EQ(control->PlayAtTime(&at, DVD_CMD_FLAG_Block, nullptr), S_OK);
        ASSERT_EQ(control->ShowMenu(DVD_MENU_Title, DVD_CMD_FLAG_Block, nullptr), S_OK);
        NavGraph g(nav.Get());
        ASSERT_EQ(g.graph.Control()->Run(), S_OK);
        IDvdInfo2* navInfo = info.Get();
        ULONG buttons = 0, button = 0;
        ASSERT_TRUE(g.journals[0]->WaitFor([&](const std::vector<Entry>& entries) {
            return stillHeld(PlayedAfterLastFlush(entries)) && navInfo->GetCurrentButton(&buttons, &button) == S_OK &&
                   buttons == 2;
        })) << "the menu reaches its still";
        ASSERT_EQ(c.play(control.Get()), S_OK);
        // The title (from its start, its chapter 3 or 6 s), then the menu its end calls, at its still.
        ASSERT_TRUE(g.journals[0]->WaitFor([&](const std::vector<Entry>& entries) {
            const std::vector<Entry> played = PlayedAfterLastFlush(entries);
            return CountPictures(played) >= c.pictures && stillHeld(played);
        })) << CountPictures(PlayedAfterLastFlush(g.journals[0]->Entries()))
            << " pictures after the call, no still at their end";
        DVD_DOMAIN domain = DVD_DOMAIN_Title;
        ASSERT_EQ(info->GetCurrentDomain(&domain), S_OK);
        EXPECT_EQ(domain, DVD_DOMAIN_VideoManagerMenu);
        EXPECT_EQ(info->GetCurrentButton(&buttons, &button), S_OK);
        EXPECT_EQ(buttons, 2u);
        EXPECT_TRUE(g.Events(EC_DVD_PLAYBACK_STOPPED).empty());
        EXPECT_TRUE(g.Events(EC_DVD_ERROR).empty());
        g.graph.Control()->Stop();
    }
}

// The user operations title 1's program chain forbids, written into a copy of the disc.
TEST_F(DvdNavigator, TheForbiddenUserOperationsAreTheProgramChains)
{
    zorvan::test::TempDir root;
    const fs::path v = CopyOfDisc(root.path());
    const auto be32 = [](const std::string& b, size_t at) {
        return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
               uint32_t(uint8_t(b[at + 3]));
    };
    constexpr uint32_t kForbidden = UOP_FLAG_Stop | UOP_FLAG_Select_Audio_Stream;
    for (const char* f : {"VTS_01_0.IFO", "VTS_01_0.BUP"}) {
        std::string bytes = zorvan::test::ReadFile(v / f);
        ASSERT_GT(bytes.size(), 0xD0u);
        const size_t table = size_t(be32(bytes, 0xCC)) * 2048;   // the program chains' table
        ASSERT_LT(table + 16, bytes.size());
        const size_t pgc = table + be32(bytes, table + 12);       // its first program chain
        ASSERT_LT(pgc + 12, bytes.size());
        for (int k = 0; k < 4; ++k)
            bytes[pgc + 8 + size_t(k)] = char(kForbidden >> (24 - 8 * k));
        zorvan::test::WriteFile(v / f, bytes);
    }
    auto [nav, control, info, own] = Make();
    ULONG uops = 1;
    ASSERT_EQ(info->GetCurrentUOPS(&uops), S_OK);
    EXPECT_EQ(uops, 0u) << "no title";
    ASSERT_EQ(control->SetDVDDirectory(v.string().c_str()), S_OK);
    ASSERT_EQ(control->PlayTitle(2, 0, nullptr), S_OK);
    ASSERT_EQ(info->GetCurrentUOPS(&uops), S_OK);
    EXPECT_EQ(uops, 0u) << "title 2 forbids nothing";
    ASSERT_EQ(control->PlayTitle(1, 0, nullptr), S_OK);
    ASSERT_EQ(info->GetCurrentUOPS(&uops), S_OK);
    EXPECT_EQ(uops, kForbidden);
    // A title that starts tells the graph what it forbids (its events reach the graph with no
    // block read: it is stopped).
    NavGraph g(nav.Get());
    ASSERT_EQ(control->PlayTitle(1, 0, nullptr), S_OK);
    ASSERT_TRUE(g.WaitForEvent(EC_DVD_VALID_UOPS_CHANGE));
    const auto changes = g.Events(EC_DVD_VALID_UOPS_CHANGE);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(ULONG(changes.back().param1), kForbidden);
}

// Stream changes reach the graph when they are made, not with the next block read (there is
// none while the graph is stopped).
TEST_F(DvdNavigator, SelectionsAreToldWhenTheyAreMade)
{
    auto [nav, control, info, own] = Make();
    ASSERT_EQ(control->SetDVDDirectory(disc.string().c_str()), S_OK);
    ASSERT_EQ(control->PlayTitle(1, 0, nullptr), S_OK);
    NavGraph g(nav.Get());
    ASSERT_EQ(control->SelectAudioStream(1, 0, nullptr), S_OK);
    ASSERT_TRUE(g.WaitForEvent(EC_DVD_AUDIO_STREAM_CHANGE));
    ASSERT_EQ(control->SetSubpictureState(1, 0, nullptr), S_OK);
    ASSERT_TRUE(g.WaitForEvent(EC_DVD_SUBPICTURE_STREAM_CHANGE));
    const auto sub = g.Events(EC_DVD_SUBPICTURE_STREAM_CHANGE);
    ASSERT_EQ(sub.size(), 1u);
    EXPECT_EQ(sub[0].param1, 0);
    EXPECT_EQ(sub[0].param2, 1) << "on";
}

TEST_F(DvdNavigator, AVobThatFailsWhileReadEndsTheTitleWithAnError)
{
    zorvan::test::TempDir root;
    const fs::path v = CopyOfDisc(root.path());
    auto [nav, control, info, own] = Make();
    ASSERT_EQ(control->SetDVDDirectory(v.string().c_str()), S_OK);
    ASSERT_EQ(control->PlayTitle(1, 0, nullptr), S_OK);
    NavGraph g(nav.Get());
    // The VOB loses its second part after the navigator checked it: the reads past the cut fail.
    fs::resize_file(v / "VTS_01_1.VOB", fs::file_size(v / "VTS_01_1.VOB") / 3);
    ASSERT_TRUE(g.RunToEnd()) << "every pin ends";
    g.graph.Control()->Stop();
    const auto errors = g.Events(EC_DVD_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].param1, DVD_ERROR_Unexpected);
    EXPECT_TRUE(g.Events(EC_DVD_PLAYBACK_STOPPED).empty());
    EXPECT_TRUE(g.Events(EC_DVD_WARNING).empty()) << "the failure is told once, as the error";
    EXPECT_FALSE(g.journals[0]->Samples().empty()) << "what came before the cut is delivered";
    DVD_DOMAIN domain = DVD_DOMAIN_Title;
    ASSERT_EQ(info->GetCurrentDomain(&domain), S_OK);
    EXPECT_EQ(domain, DVD_DOMAIN_Stop);
}

// A disc that keeps answering without a block: the title's first VOBU states no data after its
// navigation pack and itself as the next VOBU, so libdvdnav hands out that pack again and again
// and never a block. The reading thread gives up on it with an error instead of spinning.
TEST_F(DvdNavigator, ADiscThatStopsGivingBlocksEndsTheTitleWithAnError)
{
    zorvan::test::TempDir root;
    const fs::path v = CopyOfDisc(root.path());
    {
        std::string vob = zorvan::test::ReadFile(v / "VTS_01_1.VOB");
        // The navigation pack's data: pack header, system header, PCI, then the DSI packet,
        // whose payload starts at 0x407. Its VOBU end address is the third word; the next VOBU
        // of its search information is at 0x541 (flag 0x80000000, offset 0: this one).
        ASSERT_GT(vob.size(), 2048u);
        ASSERT_EQ(vob.substr(0x400, 4), std::string("\0\0\1\xbf", 4)) << "the title starts with a navigation pack";
        ASSERT_EQ(uint8_t(vob[0x406]), 1u) << "its DSI";
        const auto put32 = [&](size_t at, uint32_t value) {
            for (int k = 0; k < 4; ++k)
                vob[at + size_t(k)] = char(value >> (24 - 8 * k));
        };
        put32(0x407 + 8, 0);
        put32(0x541, 0x80000000u);
        zorvan::test::WriteFile(v / "VTS_01_1.VOB", vob);
    }
    auto [nav, control, info, own] = Make();
    ASSERT_EQ(control->SetDVDDirectory(v.string().c_str()), S_OK);
    ASSERT_EQ(control->PlayTitle(1, 0, nullptr), S_OK);
    NavGraph g(nav.Get());
    LogCapture log;
    ASSERT_TRUE(g.RunToEnd()) << "every pin ends";
    g.graph.Control()->Stop();
    const auto errors = g.Events(EC_DVD_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].param1, DVD_ERROR_Unexpected);
    EXPECT_NE(log.Text().find("the disc gives no more blocks"), std::string::npos) << log.Text();
    EXPECT_TRUE(g.Events(EC_DVD_PLAYBACK_STOPPED).empty());
    EXPECT_TRUE(g.journals[0]->Samples().empty()) << "no block was read";
    DVD_DOMAIN domain = DVD_DOMAIN_Title;
    ASSERT_EQ(info->GetCurrentDomain(&domain), S_OK);
    EXPECT_EQ(domain, DVD_DOMAIN_Stop);
}

} // namespace

// At its end title 2's program chain links back to its own post-command while general
// register 0 holds 0, as it does when a disc starts: the loop hangs on a register, so no check
// of the tables can rule it out, and libdvdnav would run it for ever inside the reader's next
// block. The navigator bounds the commands one step runs: the title stops with a warning that
// names the disc's commands, and the navigator plays the next title it is asked for.
TEST_F(DvdNavigator, CommandsThatLoopForTheRegistersTheyMeetStopWithAWarning)
{
    zorvan::test::TempDir root;
    const fs::path v = CopyOfDisc(root.path());
    for (const char* f : {"VTS_02_0.IFO", "VTS_02_0.BUP"}) {
        std::string b = zorvan::test::ReadFile(v / f);
        const auto be = [&](size_t at, int bytes) {
            uint32_t value = 0;
            for (int k = 0; k < bytes; ++k)
                value = (value << 8) | uint8_t(b[at + size_t(k)]);
            return size_t(value);
        };
        const size_t chains = be(0xCC, 4) * 2048;
        const size_t pgc = chains + be(chains + 8 + 4, 4);
        const size_t table = pgc + be(pgc + 0xE4, 2);
        b[table + 1] = 0;   // no pre-command
        b[table + 3] = 1;   // one post-command
        // if (GPRM0 == 0) LinkTailPGC
        b.replace(table + 8, 8, std::string("\x20\xA1\0\0\0\0\0\x0D", 8));
        zorvan::test::WriteFile(v / f, b);
    }
    auto [nav, control, info, own] = Make();
    ASSERT_EQ(control->SetDVDDirectory(v.string().c_str()), S_OK) << "the tables hold together";
    NavGraph g(nav.Get());
    const HRESULT played = control->PlayTitle(2, 0, nullptr);
    if (SUCCEEDED(played)) {
        ASSERT_TRUE(g.RunToEnd()) << "every pin ends";
        g.graph.Control()->Stop();
    }
    const auto warnings = g.Events(EC_DVD_WARNING);
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                            [](const Entry& e) { return e.param1 == DVD_WARNING_IllegalNavCommand; }))
        << "the disc's commands are named";
    EXPECT_EQ(control->PlayTitle(1, 0, nullptr), S_OK) << "the navigator goes on";
    DVD_DOMAIN domain = DVD_DOMAIN_Stop;
    ASSERT_EQ(info->GetCurrentDomain(&domain), S_OK);
    EXPECT_EQ(domain, DVD_DOMAIN_Title);
}

// The disc's menu jumps to title 2, whose title set's tables are gone (both copies): libdvdnav
// cannot open them and stops there. The navigator says so (a warning that a file of the disc
// cannot be opened, the playback stopped, the domain Stop) and answers what is asked next: the
// menu is shown again, and title 1 plays.
TEST_F(DvdNavigator, AJumpIntoATitleSetThatCannotBeReadStopsWithAWarning)
{
    std::string error;
    const fs::path jumpDisc = dvdfixture::JumpDisc(&error);
    ASSERT_FALSE(jumpDisc.empty()) << error;
    zorvan::test::TempDir root;
    fs::copy(jumpDisc, root / "D", fs::copy_options::recursive);
    const fs::path v = root / "D" / "VIDEO_TS";
    fs::remove(v / "VTS_02_0.IFO");
    fs::remove(v / "VTS_02_0.BUP");
    auto [nav, control, info, own] = Make(GUID_DSHOW_DVD_NAVIGATOR);
    ASSERT_TRUE(control && info);
    ASSERT_EQ(control->SetDVDDirectory(v.string().c_str()), S_OK) << "the disc's own tables hold";
    EXPECT_EQ(control->PlayTitle(2, 0, nullptr), VFW_E_INVALID_FILE_FORMAT) << "title 2 cannot be played";
    NavGraph g(nav.Get());
    ASSERT_EQ(g.graph.Control()->Run(), S_OK);
    IDvdInfo2* navInfo = info.Get();
    ULONG buttons = 0, button = 0;
    const auto menuShown = [&] {
        return g.journals[0]->WaitFor([&](const std::vector<Entry>&) {
            return navInfo->GetCurrentButton(&buttons, &button) == S_OK && buttons == 2;
        }, std::chrono::seconds(60));
    };
    ASSERT_TRUE(menuShown()) << "the disc starts in its menu";
    ASSERT_EQ(control->SelectButton(2), S_OK);
    ASSERT_EQ(control->ActivateButton(), S_OK);   // jump title 2
    ASSERT_TRUE(g.WaitForEvent(EC_DVD_PLAYBACK_STOPPED));
    const auto warnings = g.Events(EC_DVD_WARNING);
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                            [](const Entry& e) { return e.param1 == DVD_WARNING_Open; }))
        << "the files that cannot be opened are named";
    DVD_DOMAIN domain = DVD_DOMAIN_Title;
    ASSERT_EQ(info->GetCurrentDomain(&domain), S_OK);
    EXPECT_EQ(domain, DVD_DOMAIN_Stop);

    // The user who asks for the menu gets it again (the disc starts anew), or is told the disc
    // has none of the kind asked for.
    {
        LogCapture log;
        EXPECT_EQ(control->ShowMenu(DVD_MENU_Root, DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush, nullptr),
                  VFW_E_DVD_INVALIDDOMAIN);
        EXPECT_NE(log.Text().find("the disc has no root menu (none of its title sets has one)"), std::string::npos)
            << log.Text();
        ASSERT_EQ(info->GetCurrentDomain(&domain), S_OK);
        EXPECT_EQ(domain, DVD_DOMAIN_Stop);
    }
    LogCapture log;
    ASSERT_EQ(control->ShowMenu(DVD_MENU_Title, DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush, nullptr), S_OK);
    ASSERT_EQ(info->GetCurrentDomain(&domain), S_OK);
    EXPECT_EQ(domain, DVD_DOMAIN_VideoManagerMenu);
    // Its second of pictures, then its still: a still let go before the stop must not carry over.
    const auto sinceLastFlush = [](const std::vector<Entry>& entries) {
        std::vector<Entry> after;
        for (const Entry& e : entries) {
            if (e.kind == Entry::EndFlush)
                after.clear();
            else if (e.kind == Entry::Sample)
                after.push_back(e);
        }
        return after;
    };
    ASSERT_TRUE(g.journals[0]->WaitFor([&](const std::vector<Entry>& entries) {
        return CountPictures(sinceLastFlush(entries)) >= 25 && navInfo->GetCurrentButton(&buttons, &button) == S_OK &&
               buttons == 2;
    }, std::chrono::seconds(60))) << "the menu plays again: " << log.Text();
    EXPECT_EQ(control->Resume(DVD_CMD_FLAG_Block, nullptr), VFW_E_DVD_INVALIDDOMAIN) << "no title was played";
    ASSERT_EQ(control->SelectButton(1), S_OK);
    ASSERT_EQ(control->ActivateButton(), S_OK);   // jump title 1
    ASSERT_TRUE(g.WaitForEvent(EC_DVD_TITLE_CHANGE));
    const auto titles = g.Events(EC_DVD_TITLE_CHANGE);
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0].param1, 1);
    g.graph.Control()->Stop();
    EXPECT_EQ(control->PlayTitle(1, 0, nullptr), S_OK) << "the other title plays";
    ASSERT_EQ(info->GetCurrentDomain(&domain), S_OK);
    EXPECT_EQ(domain, DVD_DOMAIN_Title);
}

namespace {

// A menu's navigation packs (the menu VOB's sectors that carry a PCI packet with buttons),
// changed by `change` given each pack's PCI data.
void ChangeMenuPacks(const fs::path& vobFile, const std::function<void(char* pci)>& change)
{
    std::string vob = zorvan::test::ReadFile(vobFile);
    int packs = 0;
    for (size_t at = 0; at + 2048 <= vob.size(); at += 2048) {
        char* s = vob.data() + at;
        // Pack header, system header, then the PCI packet (private stream 2, sub-stream 0).
        if (std::memcmp(s, "\0\0\1\xba", 4) != 0 || std::memcmp(s + 0x26, "\0\0\1\xbf", 4) != 0 || s[0x2C] != 0)
            continue;
        char* pci = s + 0x2D;
        if ((uint8_t(pci[97]) & 3) == 0)   // no buttons in this pack
            continue;
        change(pci);
        ++packs;
    }
    ASSERT_GT(packs, 0) << vobFile << " has no menu navigation pack";
    zorvan::test::WriteFile(vobFile, vob);
}

// In a PCI packet: the highlight information after the general information (60 bytes) and the
// angle table (36); its button count at 17, the buttons' table after the colours (46), 18 bytes
// a button: position (the automatic action in the top bits of its fourth byte), neighbours, the
// 8-byte command.
constexpr size_t kButtonCount = 96 + 17;
size_t ButtonAt(int button) { return 96 + 46 + size_t(button - 1) * 18; }

} // namespace

// A menu's button whose command libdvdnav cannot run (it would end the program on one of its
// assertions, or loop for ever inside the call) is refused when it is activated: the reason is
// logged, a warning raised, and the menu stays as it is, its sound button still plays the title.
// The menu disc's root menu (one cell, one program, the only chain of its title set's menus).
TEST_F(DvdNavigator, AButtonWhoseCommandCannotRunIsRefusedAndTheMenuStays)
{
    std::string error;
    const fs::path menuDisc = dvdfixture::MenuDisc(&error);
    ASSERT_FALSE(menuDisc.empty()) << error;
    struct Case {
        const char* name;
        char command[9];
        const char* reason;
        bool automatic = false;   // the damaged button acts when highlighted (reached by a move)
    };
    const Case kCases[] = {
        {"a link to the previous cell", "\x20\x01\0\0\0\0\0\x03", "it links to the previous cell of the first"},
        {"a link to the previous program", "\x20\x01\0\0\0\0\0\x07", "it links to the previous program of the first"},
        {"a link to the next chain", "\x20\x01\0\0\0\0\0\x0A", "it links to the next program chain, which it has none of"},
        {"a link of no known kind", "\x20\x01\0\0\0\0\0\x04", "it is a link of no known kind"},
        {"a link to chain 99", "\x20\x04\0\0\0\0\0\x63", "it links to program chain 99 of 2"},
        {"a link to a chapter", "\x20\x05\0\0\0\0\0\x01", "it links to a chapter outside a title"},
        {"a jump to a title of the disc", "\x30\x02\0\0\0\x01\0\0", "it jumps to a title from inside a title set"},
        {"a jump to title 5 of the set", "\x30\x03\0\0\0\x05\0\0", "it jumps to title 5 of the title set's 1"},
        {"a menu call", "\x30\x08\0\0\0\0\0\0", "it calls a menu from outside a title"},
        {"a command of no known kind", "\xE0\0\0\0\0\0\0\0", "it is of no known kind"},
        {"a link to the previous cell, acting when reached", "\x20\x01\0\0\0\0\0\x03",
         "it links to the previous cell of the first", true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        zorvan::test::TempDir root;
        fs::copy(menuDisc, root / "D", fs::copy_options::recursive);
        const fs::path v = root / "D" / "VIDEO_TS";
        // Button 1 plays title 1, button 2 its chapter 2; the automatic case damages button 2.
        const int damaged = c.automatic ? 2 : 1;
        ChangeMenuPacks(v / "VTS_01_0.VOB", [&](char* pci) {
            std::memcpy(pci + ButtonAt(damaged) + 10, c.command, 8);
            if (c.automatic)
                pci[ButtonAt(damaged) + 3] = char(pci[ButtonAt(damaged) + 3] | 0x40);
        });
        auto [nav, control, info, own] = Make();
        ASSERT_EQ(control->SetDVDDirectory(v.string().c_str()), S_OK);
        NavGraph g(nav.Get());
        LogCapture log;
        ASSERT_EQ(g.graph.Control()->Run(), S_OK);
        IDvdInfo2* menuInfo = info.Get();
        ULONG buttons = 0, button = 0;
        ASSERT_TRUE(g.journals[0]->WaitFor([&](const std::vector<Entry>&) {
            return menuInfo->GetCurrentButton(&buttons, &button) == S_OK && buttons == 2;
        }, std::chrono::seconds(60))) << "the disc starts in its menu";
        ASSERT_EQ(control->SelectButton(1), S_OK);
        if (c.automatic)
            EXPECT_EQ(control->SelectRelativeButton(DVD_Relative_Right), VFW_E_INVALID_FILE_FORMAT);
        else
            EXPECT_EQ(control->ActivateButton(), VFW_E_INVALID_FILE_FORMAT);
        const std::string refused = "button " + std::to_string(damaged) + " of the menu is not run: " + c.reason;
        EXPECT_NE(log.Text().find(refused), std::string::npos) << log.Text();
        EXPECT_TRUE(g.WaitForEvent(EC_DVD_WARNING));
        const auto warnings = g.Events(EC_DVD_WARNING);
        EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                                [](const Entry& e) { return e.param1 == DVD_WARNING_IllegalNavCommand; }));
        DVD_DOMAIN domain = DVD_DOMAIN_Stop;
        ASSERT_EQ(info->GetCurrentDomain(&domain), S_OK);
        EXPECT_EQ(domain, DVD_DOMAIN_VideoTitleSetMenu) << "the menu stays";
        // The sound button plays its title (read out at once: nothing paces the reader here).
        ASSERT_EQ(control->SelectButton(3 - damaged), S_OK);
        ASSERT_EQ(control->ActivateButton(), S_OK);
        ASSERT_TRUE(g.WaitForEvent(EC_DVD_TITLE_CHANGE));
        const auto titles = g.Events(EC_DVD_TITLE_CHANGE);
        ASSERT_EQ(titles.size(), 1u);
        EXPECT_EQ(titles[0].param1, 1);
        g.graph.Control()->Stop();
    }
}

// A menu's navigation pack that counts more buttons than its table holds: libdvdnav would read
// past the table for the highlight and the button's command. The menu plays without buttons.
TEST_F(DvdNavigator, AMenuPackCountingMoreButtonsThanItHoldsHasNone)
{
    std::string error;
    const fs::path menuDisc = dvdfixture::MenuDisc(&error);
    ASSERT_FALSE(menuDisc.empty()) << error;
    zorvan::test::TempDir root;
    fs::copy(menuDisc, root / "D", fs::copy_options::recursive);
    const fs::path v = root / "D" / "VIDEO_TS";
    ChangeMenuPacks(v / "VTS_01_0.VOB", [](char* pci) { pci[kButtonCount] = char(200); });
    auto [nav, control, info, own] = Make();
    ASSERT_EQ(control->SetDVDDirectory(v.string().c_str()), S_OK);
    NavGraph g(nav.Get());
    LogCapture log;
    ASSERT_EQ(g.graph.Control()->Run(), S_OK);
    ASSERT_TRUE(g.journals[0]->WaitFor([](const std::vector<Entry>& entries) { return CountPictures(entries) >= 25; },
                                       std::chrono::seconds(60)))
        << "the menu's pictures reach its still";
    ULONG buttons = 0, button = 0;
    ASSERT_EQ(info->GetCurrentButton(&buttons, &button), S_OK);
    EXPECT_EQ(buttons, 0u);
    EXPECT_EQ(control->SelectButton(1), VFW_E_DVD_NO_BUTTON);
    EXPECT_EQ(control->SelectRelativeButton(DVD_Relative_Right), VFW_E_DVD_NO_BUTTON);
    EXPECT_EQ(control->ActivateButton(), VFW_E_DVD_NO_BUTTON);
    EXPECT_NE(log.Text().find("counts 200 buttons, more than a menu holds (36)"), std::string::npos) << log.Text();
    DVD_DOMAIN domain = DVD_DOMAIN_Stop;
    ASSERT_EQ(info->GetCurrentDomain(&domain), S_OK);
    EXPECT_EQ(domain, DVD_DOMAIN_VideoTitleSetMenu);
    g.graph.Control()->Stop();
}

// The menu is had before the disc has started (a menu disc opened and not run): ShowMenu starts
// the disc and calls the menu asked for; a menu the disc lacks is refused, saying so. After a
// jump that failed: AJumpIntoATitleSetThatCannotBeReadStopsWithAWarning.
TEST_F(DvdNavigator, TheMenuIsShownBeforeTheDiscStarts)
{
    std::string error;
    const fs::path menuDisc = dvdfixture::MenuDisc(&error);
    ASSERT_FALSE(menuDisc.empty()) << error;
    auto [nav, control, info, own] = Make();
    ASSERT_EQ(control->SetDVDDirectory(menuDisc.string().c_str()), S_OK);
    ASSERT_EQ(control->ShowMenu(DVD_MENU_Root, DVD_CMD_FLAG_Block, nullptr), S_OK);
    DVD_DOMAIN domain = DVD_DOMAIN_Stop;
    ASSERT_EQ(info->GetCurrentDomain(&domain), S_OK);
    EXPECT_EQ(domain, DVD_DOMAIN_VideoTitleSetMenu);
    LogCapture log;
    EXPECT_EQ(control->ShowMenu(DVD_MENU_Title, DVD_CMD_FLAG_Block, nullptr), VFW_E_DVD_INVALIDDOMAIN);
    EXPECT_NE(log.Text().find("the disc has no title menu"), std::string::npos) << log.Text();
    // The menu plays when the graph runs, and its button plays the title.
    NavGraph g(nav.Get());
    ASSERT_EQ(g.graph.Control()->Run(), S_OK);
    IDvdInfo2* menuInfo = info.Get();
    ULONG buttons = 0, button = 0;
    ASSERT_TRUE(g.journals[0]->WaitFor([&](const std::vector<Entry>&) {
        return menuInfo->GetCurrentButton(&buttons, &button) == S_OK && buttons == 2;
    }, std::chrono::seconds(60)));
    ASSERT_EQ(control->ActivateButton(), S_OK);
    ASSERT_TRUE(g.WaitForEvent(EC_DVD_TITLE_CHANGE));
    g.graph.Control()->Stop();
}
