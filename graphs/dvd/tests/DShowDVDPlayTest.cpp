// The DVD player object on the fixture disc: the automatic and the hand-built graphs render
// frames to the mixing renderer's frame sink, the position advances, the volume reaches the
// audio renderer, the decoder lists hold the installed DVD decoders, and a disc whose files go
// away while it plays ends with EC_DVD_ERROR.
#include "graphs/dvd/DShowDVD.h"
#include "graphs/tests/LogCapture.h"
#include "platform/dshow/Codes.h"
#include "platform/dshow/Vmr.h"
#include "platform/dshow/ffmpeg/FilterInterfaces.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/dvdnav/tests/DvdFixture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace platform::dshow;
using platform::com::ComPtr;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Generous: the machine may be loaded; every wait ends as soon as its condition holds.
constexpr auto kPatience = std::chrono::seconds(120);

// Counts the frames a renderer delivers and lets the test thread sleep until enough have come.
// Both fields are read and written under m_mutex, because frames arrive while the test thread is
// blocked in WaitFor.
class FrameCounter final : public IVideoFrameSink {
public:
    void OnFrame(const VideoFrame& frame) override
    {
        std::lock_guard lock(m_mutex);
        ++m_frames;
        m_width = frame.width;
        // The count and width are already updated here, so a woken waiter sees both from the same
        // frame.
        m_cv.notify_all();
    }
    // `frames` is a total since construction, not a number of new frames; to wait for more, add to
    // an earlier Frames() value. The predicate is tested before sleeping, so a total already
    // reached returns at once. False means kPatience ran out.
    bool WaitFor(int frames)
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, kPatience, [&] { return m_frames >= frames; });
    }
    int Frames()
    {
        std::lock_guard lock(m_mutex);
        return m_frames;
    }
    // Zero until the first frame has arrived, so wait for a frame before reading it.
    LONG Width()
    {
        std::lock_guard lock(m_mutex);
        return m_width;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_frames = 0;
    LONG m_width = 0;
};

class DvdPlayback : public ::testing::Test {
protected:
    // The dummy SDL driver lets the audio renderer run on a machine without a sound device. An
    // empty disc path means the fixture could not be made; the fatal assertion then keeps the test
    // body from running.
    void SetUp() override
    {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        platform::dshow::RegisterInstalledFilters();
        std::string error;
        disc = dvdfixture::Disc(&error);
        ASSERT_FALSE(disc.empty()) << error;
    }
    // Hands the frames of the graph's mixing renderer to `sink`.
    static void AttachSink(CDShowDVD& player, const char* rendererName, FrameCounter& sink)
    {
        // The sink is reached by filter name, and the name depends on how the graph was built:
        // "Video Mixing Renderer 9" in the automatic graph, "Vid Renderer9" in the hand-built one.
        ComPtr<IBaseFilter> renderer;
        ASSERT_EQ(player.GetGraph()->FindFilterByName(rendererName, &renderer), S_OK) << rendererName;
        ComPtr<IVideoSinkControl> control;
        ASSERT_EQ(renderer->QueryInterface(IID_IVideoSinkControl, reinterpret_cast<void**>(&control)), S_OK);
        ASSERT_EQ(control->SetFrameSink(&sink), S_OK);
    }
    // Clears the renderer's raw pointer to the sink. Tests call it before Close, while the graph
    // can still be searched, and before their local FrameCounter goes out of scope. With no graph
    // or no such renderer it does nothing.
    static void Detach(CDShowDVD& player, const char* rendererName)
    {
        ComPtr<IBaseFilter> renderer;
        ComPtr<IVideoSinkControl> control;
        if (player.GetGraph() && SUCCEEDED(player.GetGraph()->FindFilterByName(rendererName, &renderer)) &&
            SUCCEEDED(renderer->QueryInterface(IID_IVideoSinkControl, reinterpret_cast<void**>(&control))))
            control->SetFrameSink(nullptr);
    }
    // Waits until the position reaches `at` (100 ns).
    static bool PositionReaches(CDShowDVD& player, REFERENCE_TIME at, REFERENCE_TIME* last)
    {
        // A failed position query counts as not there yet and is tried again after 20 ms. On a
        // timeout `last` is left for the caller to print in its failure message.
        const auto end = Clock::now() + kPatience;
        while (Clock::now() < end) {
            if (SUCCEEDED(player.GetCurrentPos(last)) && *last >= at)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Finds the list entry that starts with the name followed directly by "(", so a longer name
    // sharing the same beginning does not match. An empty string means no such entry.
    static std::string Entry(const std::vector<std::string>& list, const std::string& name)
    {
        for (const auto& e : list)
            if (e.rfind(name + "(", 0) == 0)
                return e;
        return {};
    }
    void TearDown() override
    {
        if (HasFailure())
            std::fprintf(stderr, "log:\n%s\n", log.Text().c_str());
    }
    // Returning the ComPtr by value keeps the filter referenced until the end of the caller's full
    // expression, long enough to call QueryInterface on the result.
    static ComPtr<IBaseFilter> VmrOf(CDShowDVD& player, const char* name)
    {
        ComPtr<IBaseFilter> renderer;
        player.GetGraph()->FindFilterByName(name, &renderer);
        return renderer;
    }
    fs::path disc;
    zorvan::test::TempRoot root;
    LogCapture log;
    // Each test has its own fixture object, so a test that resizes this window does not affect the
    // next one.
    platform::win::Window videoArea{nullptr, RECT{0, 0, 640, 360}};
};

// No decoder is selected, so PlayDVD builds the graph automatically. The steps share one running
// player, and later ones depend on earlier ones: the sink goes in before Run, and the seek is
// judged against frames already counted.
TEST_F(DvdPlayback, TheAutomaticGraphRendersFramesAdvancesAndTakesTheVolume)
{
    CDShowDVD player;
    player.SetVideoWindow(&videoArea);
    ASSERT_EQ(player.PlayDVD(disc.string().c_str()), S_OK);
    ASSERT_NE(player.GetDVDNav(), nullptr);
    // The video fills the video area, and follows it when it changes size.
    ComPtr<IVMRWindowlessControl9> windowless;
    ASSERT_EQ(VmrOf(player, "Video Mixing Renderer 9")
                  ->QueryInterface(IID_IVMRWindowlessControl9, reinterpret_cast<void**>(&windowless)),
              S_OK);
    RECT source{}, destination{};
    EXPECT_EQ(windowless->GetVideoPosition(&source, &destination), S_OK);
    EXPECT_EQ(destination, (RECT{0, 0, 640, 360}));
    // Half the first size in both directions, so a rectangle left over from the 640 by 360 window
    // would fail the comparison below.
    videoArea.SetWindowPos(RECT{0, 0, 320, 180}, 0);
    EXPECT_EQ(player.UpdateVideoWndSize(), S_OK);
    EXPECT_EQ(windowless->GetVideoPosition(&source, &destination), S_OK);
    EXPECT_EQ(destination, (RECT{0, 0, 320, 180}));
    FrameCounter frames;
    AttachSink(player, "Video Mixing Renderer 9", frames);
    ComPtr<IBaseFilter> nav;
    EXPECT_EQ(player.GetGraph()->FindFilterByName("DVD Navigator", &nav), S_OK);
    EXPECT_EQ(nav.Get(), player.GetDVDNav());

    ASSERT_EQ(player.Run(), S_OK);
    EXPECT_TRUE(frames.WaitFor(10)) << frames.Frames() << " frames";
    // The width comes from the frame itself, not from the window, which is 320 wide by now.
    EXPECT_EQ(frames.Width(), 720);
    REFERENCE_TIME position = 0;
    // Positions are in units of 100 ns, so 10,000,000 is one second into the title.
    EXPECT_TRUE(PositionReaches(player, 10'000'000, &position)) << position;

    // A seek while running plays on from its place: the pictures keep coming and the position
    // stays early in the title (the reading once ran the title out while the pins flushed).
    const int before = frames.Frames();
    // With 40 frames counted before the seek, the wait below ends at a total of 65. The position
    // limit of 60,000,000 is six seconds.
    ASSERT_EQ(player.SeekFrame(CDShowDVD::SEEK_FRAME_START), S_OK);
    EXPECT_TRUE(frames.WaitFor(before + 25)) << frames.Frames() - before << " frames after the seek";
    EXPECT_EQ(player.GetCurrentPos(&position), S_OK);
    EXPECT_LT(position, 60'000'000) << "the title was read out after the seek";

    // Frame steps and the title's ends on the real navigator.
    for (int type : {CDShowDVD::SEEK_FRAME_START, CDShowDVD::SEEK_FRAME_NEXT, CDShowDVD::SEEK_FRAME_NEXT,
                     CDShowDVD::SEEK_FRAME_PREV, CDShowDVD::SEEK_FRAME_END})
        EXPECT_EQ(player.SeekFrame(type), S_OK) << "step " << type;

    // -10000 is the bottom of the IBasicAudio scale, silence. It is read back from the sound
    // renderer itself, not the player, to show that the setting got that far.
    ASSERT_EQ(player.put_Volume(-10000), S_OK);
    ComPtr<IBaseFilter> sound;
    ASSERT_EQ(player.GetGraph()->FindFilterByName("DSound Renderer", &sound), S_OK);
    ComPtr<IBasicAudio> audio;
    ASSERT_EQ(sound->QueryInterface(IID_IBasicAudio, reinterpret_cast<void**>(&audio)), S_OK);
    LONG volume = 0;
    EXPECT_EQ(audio->get_Volume(&volume), S_OK);
    EXPECT_EQ(volume, -10000);

    // The path played is the one saved as the last played.
    CDVDSettings saved;
    // A fresh object reads the stored value, so a match shows that PlayDVD wrote the path out.
    saved.Load();
    EXPECT_EQ(saved.GetDrive(), disc.string());

    Detach(player, "Video Mixing Renderer 9");
    EXPECT_EQ(player.Close(), S_OK);
    EXPECT_EQ(player.GetGraph(), nullptr);
    EXPECT_EQ(player.GetDVDNav(), nullptr);
}

TEST_F(DvdPlayback, TheDecoderListsHoldTheDvdDecodersPastTheFiltersThatRefuseTheNavigator)
{
    std::vector<std::string> video, audio;
    ASSERT_EQ(CDShowDVD::GetVidDecList(video), S_OK);
    ASSERT_EQ(CDShowDVD::GetAudDecList(audio), S_OK);
    EXPECT_FALSE(Entry(video, "Elecard MPEG-2 Video Decoder").empty()) << ::testing::PrintToString(video);
    EXPECT_FALSE(Entry(audio, "MainConcept MPEG Audio Decoder").empty()) << ::testing::PrintToString(audio);
    // rfind with position 0 can match only at the start, so the first check means the display name
    // begins with "@device:".
    for (const auto* list : {&video, &audio})
        for (const auto& e : *list) {
            EXPECT_EQ(CDShowDVD::DecoderDisplayName(e).rfind("@device:", 0), 0u) << e;
            for (const char* notDecoder : {"Navigator", "Renderer", "Splitter", "File Source", "DirectSound"})
                EXPECT_EQ(e.find(notDecoder), std::string::npos) << e;
        }
    // The name is cut off before its "(" and Entry puts the bracket back, so the two lists are
    // compared by name, whatever follows it.
    for (const auto& e : video)
        EXPECT_TRUE(Entry(audio, e.substr(0, e.find('('))).empty()) << e << " is listed as an audio decoder too";
}

// The filter names tell the builds apart: the automatic graph has "DVD Navigator", the hand-built
// one "DShow DVD Navigator" and decoders named by their full list entries.
TEST_F(DvdPlayback, TheHandBuiltGraphWithTheChosenDecodersRendersFrames)
{
    std::vector<std::string> video, audio;
    CDShowDVD::GetVidDecList(video);
    CDShowDVD::GetAudDecList(audio);
    const std::string videoEntry = Entry(video, "Elecard MPEG-2 Video Decoder");
    const std::string audioEntry = Entry(audio, "MainConcept MPEG Audio Decoder");
    ASSERT_FALSE(videoEntry.empty());
    ASSERT_FALSE(audioEntry.empty());

    CDShowDVD player;
    player.SetVideoWindow(&videoArea);
    // One selection alone keeps the automatic build.
    player.SetVidDecSel(videoEntry);
    ASSERT_EQ(player.PlayDVD(disc.string().c_str()), S_OK);
    ComPtr<IBaseFilter> navigator;
    EXPECT_EQ(player.GetGraph()->FindFilterByName("DVD Navigator", &navigator), S_OK);
    EXPECT_EQ(player.Close(), S_OK);

    // The video selection made earlier survives Close, so from here both are set and the next
    // PlayDVD builds by hand.
    player.SetAudDecSel(audioEntry);
    ASSERT_EQ(player.PlayDVD(disc.string().c_str()), S_OK);
    for (const std::string& name : {std::string("DShow DVD Navigator"), videoEntry, audioEntry}) {
        ComPtr<IBaseFilter> filter;
        EXPECT_EQ(player.GetGraph()->FindFilterByName(name.c_str(), &filter), S_OK) << name;
    }
    // Each of the navigator's streams goes to the decoder chosen for it.
    const struct {
        const char* pin;
        std::string filter;
    } streams[] = {{"Video", videoEntry}, {"SubPicture", videoEntry}, {"AC3", audioEntry}};
    for (const auto& s : streams) {
        ComPtr<IPin> pin, peer;
        ASSERT_EQ(player.GetDVDNav()->FindPin(s.pin, &pin), S_OK);
        ASSERT_EQ(pin->ConnectedTo(&peer), S_OK) << s.pin;
        PIN_INFO info{};
        ASSERT_EQ(peer->QueryPinInfo(&info), S_OK);
        ComPtr<IBaseFilter> owner;
        // QueryPinInfo hands out a reference on pFilter. Attach takes it over without adding
        // another, so it is released exactly once.
        owner.Attach(info.pFilter);
        ComPtr<IBaseFilter> chosen;
        player.GetGraph()->FindFilterByName(s.filter.c_str(), &chosen);
        EXPECT_EQ(owner.Get(), chosen.Get()) << s.pin;
    }
    FrameCounter frames;
    AttachSink(player, "Vid Renderer9", frames);
    ASSERT_EQ(player.Run(), S_OK);
    EXPECT_TRUE(frames.WaitFor(10)) << frames.Frames() << " frames";
    REFERENCE_TIME position = 0;
    EXPECT_TRUE(PositionReaches(player, 10'000'000, &position)) << position;
    EXPECT_EQ(player.put_Volume(-10000), S_OK);
    ComPtr<IBasicAudio> graphAudio;
    ASSERT_EQ(player.GetGraph()->QueryInterface(IID_IBasicAudio, reinterpret_cast<void**>(&graphAudio)), S_OK);
    LONG volume = 0;
    EXPECT_EQ(graphAudio->get_Volume(&volume), S_OK);
    EXPECT_EQ(volume, -10000);
    Detach(player, "Vid Renderer9");
    EXPECT_EQ(player.Close(), S_OK);
}

TEST_F(DvdPlayback, ADiscWhoseFilesGoAwayWhilePlayingEndsWithADvdError)
{
    // Declared before the player so that the folder outlives it. The test works on a copy because
    // it empties the files, and the fixture disc must stay whole.
    zorvan::test::TempDir dir;
    const fs::path copy = dir.path() / "disc";
    fs::copy(disc, copy, fs::copy_options::recursive);
    CDShowDVD player;
    player.SetVideoWindow(&videoArea);
    ASSERT_EQ(player.PlayDVD(copy.string().c_str()), S_OK);
    // Events reach the video window as message 1038 with lParam 0.
    auto window = std::make_shared<platform::win::MessageQueue>();
    ASSERT_EQ(player.SetNotifyWindow(window), S_OK);
    FrameCounter frames;
    AttachSink(player, "Video Mixing Renderer 9", frames);
    ASSERT_EQ(player.Run(), S_OK);
    // At least one frame must have come through first, so that the files vanish during playback
    // and not before it.
    ASSERT_TRUE(frames.WaitFor(1));
    // What a removed disc looks like to a reader that holds the files open: nothing more to read.
    for (const auto& file : fs::directory_iterator(copy / "VIDEO_TS"))
        fs::resize_file(file.path(), 0);
    bool error = false;
    const auto end = Clock::now() + kPatience;
    while (!error && Clock::now() < end) {
        platform::win::Message message;
        // The deadline can pass between the loop test and this line. Without the clamp to 0, -1 ms
        // would turn into a wait of 4,294,967,295 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (!window->GetMessage(message, uint32_t(std::max<int64_t>(left.count(), 0))))
            break;
        // WM_USER is 1024, and 1024 + 14 gives the 1038 named above.
        EXPECT_EQ(message.message, platform::win::WM_USER + 14);
        EXPECT_EQ(message.lParam, 0);
        LONG code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        // One message may stand for several queued events, so they are drained until GetDVDEvent
        // has no more or the error turns up.
        while (!error && player.GetDVDEvent(&code, &p1, &p2) == S_OK)
            error = code == EC_DVD_ERROR;
    }
    EXPECT_TRUE(error);
    Detach(player, "Video Mixing Renderer 9");
    EXPECT_EQ(player.Close(), S_OK);
}

TEST_F(DvdPlayback, ADiscRootIsPlayedThroughItsVideoTsFolder)
{
    // A folder holding VIDEO_TS and the VIDEO_TS folder itself both play.
    for (const fs::path& path : {disc, disc / "VIDEO_TS"}) {
        CDShowDVD player;
        player.SetVideoWindow(&videoArea);
        // 0 is the answer for a playable folder. This is the only path the new player is given, as
        // PlayDVD is then called without one.
        EXPECT_EQ(player.IsDVDFolder(path.string()), 0) << path;
        ASSERT_EQ(player.PlayDVD(), S_OK) << path;
        EXPECT_NE(player.GetDvdInfo(), nullptr);
        ULONGLONG id = 0;
        EXPECT_EQ(player.GetDvdInfo()->GetDiscID(nullptr, &id), S_OK);
        EXPECT_NE(id, 0u);
        EXPECT_EQ(player.Close(), S_OK);
    }
}

} // namespace
