/*
 * Drives the RealMedia client-side callback objects directly, without a real player, and checks
 * what they tell their observers. FakePlayer stands where the client core would: it hands out a
 * statistics registry, makes Values objects and writes down requested callbacks without running
 * them, so a test decides itself when Func() runs. Recorder is attached to the object under test
 * and keeps its notifications in order for counting and inspection. The reference-counted objects
 * are made with new and end with Release(), while recorders live on the stack and are detached
 * from those objects before the final Release().
 */
#include "engines/realmedia/RealMediaCallbacks.h"
#include "engines/realmedia/RealMediaTables.h"
#include "platform/realmedia/ClientObjects.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <vector>

namespace bnx {
namespace {

using namespace platform::realmedia;
using platform::com::REFIID;

// One notification as it arrived. The data pointer is kept, not what it points to, so a test may
// compare its address at any time but may read through it only while the sender's object lives.
struct Note {
    int code;
    intptr_t argument;
    const void* data;
};

class Recorder : public RMAObserver {
public:
    int OnNotify(int code, intptr_t argument, const void* data) override
    {
        notes.push_back({code, argument, data});
        return 0;
    }
    // Counts by code, so a check on one kind of notification is not disturbed by others the same
    // call may send.
    size_t Count(int code) const
    {
        size_t n = 0;
        for (const Note& note : notes)
            n += note.code == code;
        return n;
    }
    std::vector<Note> notes;
};

// A player with a statistics registry, a scheduler that only records, and a class factory.
class FakePlayer final : public Counted<IRMAPlayer, IRMAScheduler, IRMACommonClassFactory, IRMASiteManager> {
public:
    // The registry starts with the reference that new gives it; the player holds that one until
    // its destructor releases it.
    FakePlayer() { registry = new StatisticsRegistry; }
    bool IsDone() override { return false; }
    uint32_t GetCurrentPlayTime() override { return 0; }
    HRESULT OpenURL(const char*) override { return 0; }
    HRESULT Begin() override { return 0; }
    HRESULT Stop() override { return 0; }
    HRESULT Pause() override { return 0; }
    HRESULT Seek(uint32_t) override { return 0; }
    uint16_t GetSourceCount() override { return 0; }
    HRESULT GetSource(uint16_t, IRMAStreamSource**) override { return platform::com::E_INVALIDARG; }
    HRESULT SetClientContext(IUnknown*) override { return 0; }
    HRESULT AddAdviseSink(IRMAClientAdviseSink*) override { return 0; }
    HRESULT RemoveAdviseSink(IRMAClientAdviseSink*) override { return 0; }
    // Records the delay and never calls back, which keeps the tests free of real time. The handle
    // is the number of entries so far, so the first one is 1 and no handle is 0.
    uint32_t RelativeEnter(IRMACallback*, uint32_t ms) override
    {
        entered.push_back(ms);
        return static_cast<uint32_t>(entered.size());
    }
    HRESULT Remove(uint32_t) override
    {
        ++removed;
        return 0;
    }
    // The class id is compared with the interface id of IRMAValues. The cast comes before the
    // pointer becomes void*, so the caller gets the address of the IRMAValues part; the new
    // object's first reference passes to the caller. On refusal *object is left untouched.
    HRESULT CreateInstance(REFIID clsid, void** object) override
    {
        if (clsid != IRMAValues::kIID)
            return platform::com::E_NOINTERFACE;
        *object = static_cast<IRMAValues*>(new Values);
        return 0;
    }
    HRESULT AddSite(IRMASite*) override { return 0; }
    HRESULT RemoveSite(IRMASite*) override { return 0; }

    // Owned by the player: a test may fill it through this pointer, but not after the player's
    // last Release().
    StatisticsRegistry* registry;
    std::vector<uint32_t> entered;
    int removed = 0;

protected:
    // The registry is a separate object, so its own QueryInterface answers and the reference is
    // counted on the registry, not on the player.
    HRESULT QueryMore(REFIID iid, void** ppv) override
    {
        return iid == IRMARegistry::kIID ? registry->QueryInterface(iid, ppv) : platform::com::E_NOINTERFACE;
    }

private:
    // Private, so a player can live only on the heap and ends through its reference count.
    ~FakePlayer() override { registry->Release(); }
};

class TimeSync final : public Counted<IRMAAudioDeviceResponse> {
public:
    HRESULT OnTimeSync(uint32_t time) override
    {
        times.push_back(time);
        return 0;
    }
    std::vector<uint32_t> times;
};

// Attaching a twice still leaves two observers, and code 7 reaches it once. After a is detached,
// code 8 goes to b alone, which ends with two notes against one for a.
TEST(RealMediaCallbacks, SubjectsKeepEachObserverOnce)
{
    RMASubject subject;
    Recorder a, b;
    subject.Attach(&a);
    subject.Attach(&a);
    subject.Attach(&b);
    EXPECT_EQ(subject.ObserverCount(), 2u);
    subject.Notify(7, 1);
    EXPECT_EQ(a.notes.size(), 1u);
    subject.Detach(&a);
    subject.Notify(8);
    EXPECT_EQ(a.notes.size(), 1u);
    EXPECT_EQ(b.notes.size(), 2u);
}

// Walks the device through closed, open, paused, resumed and closed again. A call that does not
// fit the current state returns RMA_E_NOT_INITIALIZED, whether the device is not open yet or open
// already.
TEST(RealMediaCallbacks, AudioDeviceWorksOnlyWhenOpenAndPacesByBlocks)
{
    FakePlayer* player = new FakePlayer;
    AudioDeviceImpl* device = new AudioDeviceImpl(player);
    Recorder recorder;
    device->Attach(&recorder);
    Buffer* block = new Buffer(std::string(1919, 'x'));
    RMAAudioData data;
    data.pData = block;
    data.ulAudioTime = 40;

    // A write before the device is open is refused and tells nobody.
    EXPECT_EQ(device->Write(&data), RMA_E_NOT_INITIALIZED);
    EXPECT_TRUE(recorder.notes.empty());
    EXPECT_EQ(device->Pause(), RMA_E_NOT_INITIALIZED);

    TimeSync* sync = new TimeSync;
    RMAAudioFormat format;
    format.uChannels = 2;
    format.uBitsPerSample = 16;
    format.ulSamplesPerSec = 48000;
    // Two channels of 16 bits at 48000 Hz are 192000 bytes a second, so a block of 1920 bytes
    // lasts 10 ms, the interval expected below.
    format.uMaxBlockSize = 1920;
    EXPECT_EQ(device->Open(nullptr, sync), platform::com::E_INVALIDARG);
    ASSERT_EQ(device->Open(&format, sync), 0);
    EXPECT_EQ(device->Open(&format, sync), RMA_E_NOT_INITIALIZED);
    // One note for three calls of Open: neither the missing format nor the second Open on an open
    // device is reported.
    EXPECT_EQ(recorder.Count(RMA_NOTIFY_AUDIO_OPEN), 1u);

    ASSERT_EQ(device->Write(&data), 0);
    EXPECT_EQ(recorder.Count(RMA_NOTIFY_AUDIO_WRITE), 1u);
    // One full block plays 10 ms: the callback comes after that.
    EXPECT_EQ(device->GetInterval(), 10u);
    ASSERT_EQ(player->entered.size(), 1u);
    EXPECT_EQ(player->entered[0], 10u);
    // The fake scheduler never runs the callback, so the test does. It passes the written block's
    // ulAudioTime, 40, to the response given to Open.
    device->Func();
    ASSERT_EQ(sync->times.size(), 1u);
    EXPECT_EQ(sync->times[0], 40u);
    uint32_t now = 0;
    EXPECT_EQ(device->GetCurrentAudioTime(&now), 0);
    EXPECT_EQ(now, 40u);

    EXPECT_EQ(device->Pause(), 0);
    // Pause and Resume must alternate; repeating either is refused.
    EXPECT_EQ(device->Pause(), RMA_E_NOT_INITIALIZED);
    EXPECT_EQ(device->Resume(), 0);
    EXPECT_EQ(device->Resume(), RMA_E_NOT_INITIALIZED);
    EXPECT_EQ(device->Close(true), 0);
    EXPECT_EQ(recorder.Count(RMA_NOTIFY_AUDIO_CLOSE), 1u);
    // Asking for the time still succeeds on a closed device, but Close has put it back from 40 to
    // 0.
    EXPECT_EQ(device->GetCurrentAudioTime(&now), 0);
    EXPECT_EQ(now, 0u);

    // The recorder goes first because it is on the stack. The test then drops its own references,
    // with the player last because the device was built on it.
    device->Detach(&recorder);
    device->Shutdown();
    device->Release();
    sync->Release();
    block->Release();
    player->Release();
}

TEST(RealMediaCallbacks, PicturesPassOnceTheFormatIsKnownAndASiteShowsThem)
{
    FakePlayer* player = new FakePlayer;
    WindowlessSiteImpl* site = new WindowlessSiteImpl(player);
    IRMAVideoSurface* surface = nullptr;
    ASSERT_EQ(site->GetVideoSurface(&surface), 0);
    // The interface pointer is cast back to its implementation to reach the blit calls directly.
    // Pictures enter through this surface, yet the recorder hangs on the site, so the notes also
    // show that the surface reports through its site.
    auto* video = static_cast<VideoSurfaceImpl*>(surface);
    Recorder recorder;
    site->Attach(&recorder);

    RMABitmapInfoHeader header;
    header.biWidth = 4;
    header.biHeight = 2;
    header.biBitCount = 24;
    // Four pixels of 3 bytes make a 12-byte row, already a multiple of 4, and two rows make 24.
    header.biSizeImage = 24;
    const uint8_t picture[24] = {};

    // A compressed 16-bit picture is refused; nobody hears of it.
    RMABitmapInfoHeader compressed = header;
    compressed.biCompression = FourCCFromName("YUY2");
    compressed.biBitCount = 16;
    EXPECT_EQ(video->BeginOptimizedBlt(&compressed), RMA_E_UNSUPPORTED_FORMAT);
    EXPECT_TRUE(recorder.notes.empty());

    // The same header twice is one new format.
    EXPECT_EQ(video->BeginOptimizedBlt(&header), 0);
    EXPECT_EQ(video->BeginOptimizedBlt(&header), 0);
    EXPECT_EQ(recorder.Count(RMA_NOTIFY_VIDEO_FORMAT), 1u);

    // No picture passes before the site has a size and the supplier's surface.
    EXPECT_EQ(video->OptimizedBlt(picture, nullptr, nullptr), RMA_E_NOT_INITIALIZED);
    site->SetSize(4, 2);
    // Format and size are known by now, but the blit service is still missing, so the picture is
    // refused again.
    EXPECT_EQ(video->OptimizedBlt(picture, nullptr, nullptr), RMA_E_NOT_INITIALIZED);
    BltServiceImpl* blt = new BltServiceImpl;
    site->SetBltService(blt);
    // The test gives up its reference here; the blit below relies on the one the site holds.
    blt->Release();
    EXPECT_EQ(video->Blt(picture, &header, nullptr, nullptr), 0);
    // Exactly one: the two refused pictures above left no frame note.
    ASSERT_EQ(recorder.Count(RMA_NOTIFY_VIDEO_FRAME), 1u);
    // The observer gets the caller's own picture address, not a copy. The header travels as a
    // pointer inside the integer argument and is read here after Blt has returned.
    EXPECT_EQ(recorder.notes.back().data, picture);
    EXPECT_EQ(reinterpret_cast<const RMABitmapInfoHeader*>(recorder.notes.back().argument)->biWidth, 4);
    // A zero size leaves the size as it is.
    site->SetSize(0, 5);
    int32_t w = 0, h = 0;
    site->GetSize(&w, &h);
    EXPECT_EQ(w, 4);
    // The 5 was not taken either: width and height change together or not at all.
    EXPECT_EQ(h, 2);

    site->Detach(&recorder);
    surface->Release();
    site->Close();
    site->Release();
    player->Release();
}

TEST(RealMediaCallbacks, StatisticsAreReadFreshUnderEachPlayerAndSource)
{
    FakePlayer* player = new FakePlayer;
    StatisticsRegistry& r = *player->registry;
    r.SetComposite("Statistics.Player0");
    r.SetComposite("Statistics.Player0.Source0");
    r.SetComposite("Statistics.Player0.Source0.Stream0");
    r.SetString("Statistics.Player0.Source0.Stream0.Renderer.CodecName", "RV20");
    // This code is stored as text, the one for the sound below as an integer; the sink must read
    // both forms.
    r.SetString("Statistics.Player0.Source0.Stream0.Renderer.CodecFourCC", "RV20");
    r.SetString("Statistics.Player0.Source0.Stream0.Renderer.AllFrameRates", "25.0");
    // The sound of a second source: its streams count from 0 again.
    r.SetComposite("Statistics.Player0.Source1");
    r.SetComposite("Statistics.Player0.Source1.Stream0");
    r.SetString("Statistics.Player0.Source1.Stream0.Renderer.CodecText", "dnet");
    r.SetInt("Statistics.Player0.Source1.Stream0.Renderer.CodecFourCC", 0x74656E64);

    ClientAdviceSinkImpl* sink = new ClientAdviceSinkImpl(player);
    Recorder recorder;
    sink->Attach(&recorder);
    sink->OnStatisticsChanged();
    EXPECT_EQ(sink->m_szVideoCodecName, "RV20");
    EXPECT_EQ(sink->m_iVideoCode, 0x30325652);   // first byte lowest
    // The rate is registered as text; 25.0 has an exact binary form, so plain equality is enough.
    EXPECT_EQ(sink->m_dFrameRate, 25.0);
    EXPECT_EQ(sink->m_szAudioCodecText, "dnet");
    EXPECT_EQ(sink->m_iAudioCode, 0x74656E64);
    ASSERT_EQ(recorder.Count(RMA_NOTIFY_STATISTICS), 1u);
    // The note carries the sink itself, so an observer reads the new values from its fields.
    EXPECT_EQ(recorder.notes.back().data, sink);

    // Read afresh: without the codes they are -1 again.
    r.Clear();
    // Only the player's node comes back, with no source or stream below it, so nothing may survive
    // from the first reading.
    r.SetComposite("Statistics.Player0");
    sink->OnStatisticsChanged();
    EXPECT_EQ(sink->m_iVideoCode, -1);
    EXPECT_EQ(sink->m_iAudioCode, -1);
    EXPECT_TRUE(sink->m_szVideoCodecName.empty());

    // These report nothing to the observers.
    const size_t before = recorder.notes.size();
    sink->OnBuffering(0, 50);
    sink->OnContacting("host");
    sink->OnPreSeek(0, 10);
    sink->OnPostSeek(0, 10);
    EXPECT_EQ(recorder.notes.size(), before);
    sink->OnPosLength(0, 2016);
    EXPECT_EQ(recorder.notes.back().code, RMA_NOTIFY_POSLENGTH);
    EXPECT_EQ(recorder.notes.back().argument, 2016);

    sink->Detach(&recorder);
    sink->Release();
    player->Release();
}

class AuthAnswer final : public Counted<IRMAAuthenticationManagerResponse> {
public:
    HRESULT AuthenticationRequestDone(HRESULT result, const char* user, const char* password) override
    {
        answered = result;
        gotUser = user != nullptr;
        gotPassword = password != nullptr;
        return result;
    }
    // The starting values are the opposite of what the test expects, so its checks pass only if
    // the response was really called with an error and two null pointers.
    HRESULT answered = 0;
    bool gotUser = true, gotPassword = true;
};

TEST(RealMediaCallbacks, CredentialsAreRefusedWithoutReadingTheStandardInput)
{
    // Standard input holds an answer: it must still be there afterwards.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "user\n", 5), 5);
    // With the write end closed, a read of an emptied pipe returns 0 at once instead of blocking,
    // so a lost answer shows as a failed check and not as a hang.
    close(fds[1]);
    // Descriptor 0 is shared by the whole test process; this copy lets it be put back at the end.
    const int saved = dup(0);
    dup2(fds[0], 0);
    close(fds[0]);

    AuthenticationManagerImpl* manager = new AuthenticationManagerImpl;
    AuthAnswer* answer = new AuthAnswer;
    EXPECT_EQ(manager->HandleAuthenticationRequest(answer), RMA_E_NOT_AUTHORIZED);
    EXPECT_EQ(answer->answered, RMA_E_NOT_AUTHORIZED);
    EXPECT_FALSE(answer->gotUser);
    EXPECT_FALSE(answer->gotPassword);
    char left[8] = {};
    // All five bytes, the newline included, are still waiting: the manager refused without reading
    // them.
    EXPECT_EQ(read(0, left, sizeof left), 5);

    dup2(saved, 0);
    close(saved);
    answer->Release();
    manager->Release();
}

TEST(RealMediaCallbacks, ErrorsReachTheObserversWithSeverityAndCode)
{
    FakePlayer* player = new FakePlayer;
    ErrorSinkImpl* sink = new ErrorSinkImpl(player);
    Recorder recorder;
    sink->Attach(&recorder);
    // The result 0 says that the report was taken, not that the reported error is harmless. The
    // severity, 2, arrives as the note's argument.
    EXPECT_EQ(sink->ErrorOccurred(2, 0x80040004, 0, "", nullptr), 0);
    ASSERT_EQ(recorder.notes.size(), 1u);
    EXPECT_EQ(recorder.notes[0].code, RMA_NOTIFY_ERROR);
    EXPECT_EQ(recorder.notes[0].argument, 2);
    sink->Detach(&recorder);
    sink->Release();
    player->Release();
}

} // namespace
} // namespace bnx
