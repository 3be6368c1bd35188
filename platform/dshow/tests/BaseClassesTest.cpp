// The pieces under the graph: samples and allocators, media types, the clock, the
// installed-filter table and its registry mirror, the device enumerator, the graph's filter
// list and event queue, and the capture graph builder.
#include "platform/dshow/tests/FakeFilters.h"

#include "platform/win/Registry.h"
#include "platform/win/Thread.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace fakes;
namespace win = platform::win;

namespace {

// Returns an allocator that has its properties but is not committed, so a caller must call Commit
// before GetBuffer hands anything out. Failures are recorded with EXPECT because gtest's ASSERT
// macros cannot be used in a function that returns a value.
ComPtr<IMemAllocator> MakeAllocator(LONG buffers, LONG size)
{
    ComPtr<IMemAllocator> allocator;
    EXPECT_EQ(CreateMemoryAllocator(&allocator), S_OK);
    // The fields are count, size, alignment and prefix. An alignment of 1 and no prefix keep the
    // usable size equal to the size asked for.
    ALLOCATOR_PROPERTIES want{buffers, size, 1, 0}, got;
    EXPECT_EQ(allocator->SetProperties(&want, &got), S_OK);
    return allocator;
}

} // namespace

TEST(MediaSample, TimesAndFlagsFollowTheirRules)
{
    auto allocator = MakeAllocator(1, 64);
    ASSERT_EQ(allocator->Commit(), S_OK);
    ComPtr<IMediaSample> sample;
    ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);

    REFERENCE_TIME start = 0, stop = 0;
    EXPECT_EQ(sample->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);
    REFERENCE_TIME s = 100, e = 200;
    // With a start but no stop, the sample makes up a stop one unit later, 101 for a start of 100,
    // and the status code tells the caller so.
    sample->SetTime(&s, nullptr);
    EXPECT_EQ(sample->GetTime(&start, &stop), VFW_S_NO_STOP_TIME);
    EXPECT_EQ(start, 100);
    EXPECT_EQ(stop, 101);
    sample->SetTime(&s, &e);
    EXPECT_EQ(sample->GetTime(&start, &stop), S_OK);
    EXPECT_EQ(stop, 200);
    // Media times are stored apart from the stream times, so setting the stream times leaves these
    // unset.
    EXPECT_EQ(sample->GetMediaTime(&start, &stop), VFW_E_MEDIA_TIME_NOT_SET);
    // The buffer has 64 bytes, so 65 is the smallest length that must be refused.
    EXPECT_EQ(sample->SetActualDataLength(65), VFW_E_BUFFER_OVERFLOW);
    // The junk pointer shows that GetMediaType itself writes null when it has no type to report.
    AM_MEDIA_TYPE* mt = reinterpret_cast<AM_MEDIA_TYPE*>(1);
    EXPECT_EQ(sample->GetMediaType(&mt), S_FALSE);
    EXPECT_EQ(mt, nullptr);

    // The first 36 bytes of the properties carry times and flags but no media type.
    ComPtr<IMediaSample2> two;
    ASSERT_EQ(sample.QueryInterface(&two), S_OK);
    AM_SAMPLE2_PROPERTIES props;
    // AM_SAMPLE_STOPVALID is left out, so the tStop given below does not count and GetTime reports
    // that there is no stop time.
    props.dwSampleFlags = AM_SAMPLE_TIMEVALID | AM_SAMPLE_SPLICEPOINT | AM_SAMPLE_TYPECHANGED;
    props.tStart = 7;
    props.tStop = 9;
    props.lActual = 10;
    ASSERT_EQ(two->SetProperties(36, reinterpret_cast<const BYTE*>(&props)), S_OK);
    EXPECT_EQ(sample->GetTime(&start, &stop), VFW_S_NO_STOP_TIME);
    EXPECT_EQ(start, 7);
    EXPECT_EQ(sample->IsSyncPoint(), S_OK);
    EXPECT_EQ(sample->GetActualDataLength(), 10);
    EXPECT_EQ(sample->GetMediaType(&mt), S_FALSE) << "no type was given, so none changed";

    // Back in the allocator the sample forgets its times.
    two = nullptr;
    // Both pointers hold the same sample, so both must be dropped before the pool's single buffer
    // is free again. Otherwise the no-wait request below would fail.
    sample = nullptr;
    ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, AM_GBF_NOWAIT), S_OK);
    EXPECT_EQ(sample->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);
    EXPECT_EQ(sample->IsSyncPoint(), S_FALSE);
    sample = nullptr;
    allocator->Decommit();
}

// Takes a one-buffer allocator through its states: uncommitted, committed, exhausted, decommitted
// with a sample still out, and empty. Its properties are fixed while it is committed and stay
// fixed after Decommit until the last sample comes home.
TEST(Allocator, RefusesChangesWhileBusyAndWakesWaitersOnDecommit)
{
    auto allocator = MakeAllocator(1, 16);
    ComPtr<IMediaSample> sample;
    EXPECT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
    ASSERT_EQ(allocator->Commit(), S_OK);
    ALLOCATOR_PROPERTIES want{2, 16, 1, 0}, got;
    EXPECT_EQ(allocator->SetProperties(&want, &got), VFW_E_ALREADY_COMMITTED);
    ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
    ComPtr<IMediaSample> second;
    // The only buffer is out, so a request that may not wait fails at once instead of blocking.
    EXPECT_EQ(allocator->GetBuffer(&second, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);

    // A thread waiting for a buffer is released by Decommit.
    std::atomic<HRESULT> waited{S_OK};
    // This request may wait, and it blocks because the test still holds the only buffer. The
    // result goes through an atomic since two threads touch it.
    auto thread = win::CreateThread([&] {
        IMediaSample* s = nullptr;
        waited = allocator->GetBuffer(&s, nullptr, nullptr, 0);
        return 0u;
    });
    // Gives the thread time to get into its wait. A thread that arrives only after Decommit gets
    // the same error code, so the check below does not depend on the timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(allocator->Decommit(), S_OK);
    ASSERT_EQ(win::WaitForSingleObject(thread, 5000), win::WAIT_OBJECT_0);
    EXPECT_EQ(waited.load(), VFW_E_NOT_COMMITTED);

    // The interface has no call that tells how many samples exist, so the test goes down to the
    // base class that counts them.
    auto* base = static_cast<CBaseAllocator*>(static_cast<IMemAllocator*>(allocator.Get()));
    EXPECT_EQ(allocator->SetProperties(&want, &got), VFW_E_BUFFERS_OUTSTANDING);
    EXPECT_EQ(base->SamplesAllocated(), 1) << "memory stays while a sample is out";
    sample = nullptr;
    EXPECT_EQ(base->SamplesAllocated(), 0) << "the last returned sample frees the memory";
    EXPECT_EQ(allocator->SetProperties(&want, &got), S_OK);
}

TEST(MediaType, CopiesOwnTheirFormatBlocksAndMatchPartially)
{
    StreamScript script;
    CMediaType video = MakeType(script);
    CMediaType copy = video;
    ASSERT_NE(copy.Format(), video.Format()) << "a copy needs its own format block";
    EXPECT_TRUE(copy == video);
    // CreateMediaType puts both the structure and its format block on the heap, and
    // DeleteMediaType has to free both.
    AM_MEDIA_TYPE* created = CreateMediaType(&video);
    EXPECT_TRUE(MediaTypeEquals(*created, video));
    DeleteMediaType(created);

    // Fields left at their null value act as wildcards. With only the major type set, any video
    // matches; once a subtype is added it has to match too, and the script's video is not YUY2.
    CMediaType partial;
    partial.SetType(&MEDIATYPE_Video);
    EXPECT_TRUE(partial.IsPartiallySpecified());
    EXPECT_TRUE(video.MatchesPartial(&partial));
    partial.SetSubtype(&MEDIASUBTYPE_YUY2);
    EXPECT_FALSE(video.MatchesPartial(&partial));

    BITMAPINFOHEADER bmi{};
    // A negative height marks a top-down bitmap, and only its magnitude counts for the size: 2
    // rows of 12 bytes make the 24 expected below.
    bmi.biWidth = 3;
    bmi.biHeight = -2;
    bmi.biBitCount = 24;
    EXPECT_EQ(GetBitmapSubtype(&bmi), MEDIASUBTYPE_RGB24);
    EXPECT_EQ(GetBitmapSize(&bmi), 24u) << "rows of 9 bytes round up to 12";
}

TEST(ReferenceClock, AdvisesFireAtTheirTimeAndStopWhenCancelled)
{
    ComPtr<IReferenceClock> clock;
    ASSERT_EQ(clock.CoCreateInstance(CLSID_SystemClock), S_OK);
    REFERENCE_TIME now = 0, later = 0;
    ASSERT_EQ(clock->GetTime(&now), S_OK);

    auto event = win::CreateEvent(false, false);
    DWORD_PTR cookie = 0;
    // The due time is the sum of the first two arguments, so this one falls 50 ms after the time
    // just read.
    ASSERT_EQ(clock->AdviseTime(now, 50 * MILLISECONDS, event, &cookie), S_OK);
    EXPECT_EQ(win::WaitForSingleObject(event, 5000), win::WAIT_OBJECT_0);
    clock->GetTime(&later);
    EXPECT_GE(later - now, 50 * MILLISECONDS) << "the advise fired early";

    auto cancelled = win::CreateEvent(false, false);
    ASSERT_EQ(clock->AdviseTime(later, 100 * MILLISECONDS, cancelled, &cookie), S_OK);
    EXPECT_EQ(clock->Unadvise(cookie), S_OK);
    // The wait runs well past the 100 ms at which the advise was due, so a cancelled advise that
    // still fired would be noticed.
    EXPECT_EQ(win::WaitForSingleObject(cancelled, 250), win::WAIT_TIMEOUT);
    // S_FALSE means that the cookie no longer names a waiting advise.
    EXPECT_EQ(clock->Unadvise(cookie), S_FALSE);

    // A periodic advise releases a semaphore instead of setting an event, so ticks that come
    // before the test waits are counted and do not merge into one.
    auto ticks = win::CreateSemaphore(0, 100);
    ASSERT_EQ(clock->AdvisePeriodic(later, 10 * MILLISECONDS, ticks, &cookie), S_OK);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(win::WaitForSingleObject(ticks, 2000), win::WAIT_OBJECT_0) << "periodic tick " << i;
    // A periodic advise has no end of its own and runs until it is cancelled, unlike the one-shot
    // advise above.
    clock->Unadvise(cookie);
}

// A clock whose private time moves only when the test moves it, as a device clock that stalls
// and then catches up.
class SteppedClock final : public CBaseReferenceClock {
public:
    // The constructor takes the first reference itself, and the test that creates the clock gives
    // it back with NonDelegatingRelease.
    SteppedClock() : CBaseReferenceClock("stepped clock", nullptr, nullptr) { NonDelegatingAddRef(); }
    // The advise thread calls the virtual GetPrivateTime, so it has to end while this class is
    // still whole. Once the base destructor runs, the override and the time it reads are gone.
    ~SteppedClock() override { StopAdviseThread(); }
    REFERENCE_TIME GetPrivateTime() override { return time.load(); }
    // Atomic because the test writes it while the advise thread may be reading it.
    std::atomic<REFERENCE_TIME> time{1000 * MILLISECONDS};
};

TEST(ReferenceClock, AnAdviseSoonerThanTheOneAwaitedWakesTheClock)
{
    ComPtr<IReferenceClock> clock;
    ASSERT_EQ(clock.CoCreateInstance(CLSID_SystemClock), S_OK);
    REFERENCE_TIME now = 0;
    ASSERT_EQ(clock->GetTime(&now), S_OK);
    // The advise thread goes to sleep towards an hour from now ...
    auto late = win::CreateEvent(false, false);
    DWORD_PTR lateCookie = 0, soonCookie = 0;
    ASSERT_EQ(clock->AdviseTime(now, 3600 * 1000 * MILLISECONDS, late, &lateCookie), S_OK);
    // Lets the thread settle into the long wait. Without the pause it might see both advises at
    // its first look, and waking it early would not be put to the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // ... and a sooner advise must not wait for it.
    auto soon = win::CreateEvent(false, false);
    ASSERT_EQ(clock->AdviseTime(now, 30 * MILLISECONDS, soon, &soonCookie), S_OK);
    // Ten seconds is ample for an advise due in 30 ms, yet far too short for a thread that sleeps
    // on towards the hour.
    EXPECT_EQ(win::WaitForSingleObject(soon, 10000), win::WAIT_OBJECT_0);
    // S_OK shows that the later advise is still waiting and was not used up by the early wake-up.
    EXPECT_EQ(clock->Unadvise(lateCookie), S_OK);
}

TEST(ReferenceClock, AdvisesFollowThePrivateTimeWhenItStallsOrJumps)
{
    auto* clock = new SteppedClock;
    const REFERENCE_TIME start = clock->time;
    auto event = win::CreateEvent(false, false);
    DWORD_PTR cookie = 0;
    ASSERT_EQ(clock->AdviseTime(start, 40 * MILLISECONDS, event, &cookie), S_OK);
    // The system time passes the due time but the private time stands still.
    EXPECT_EQ(win::WaitForSingleObject(event, 200), win::WAIT_TIMEOUT) << "fired on the system time";
    // The private time jumps past it: the clock says so and the advise fires.
    clock->time = start + 50 * MILLISECONDS;
    // A sleeping advise thread cannot see that the time has changed. This call makes it look again
    // instead of sleeping out a wait worked out from the old time.
    clock->PrivateTimeJumped();
    EXPECT_EQ(win::WaitForSingleObject(event, 10000), win::WAIT_OBJECT_0);
    EXPECT_EQ(clock->Unadvise(cookie), S_FALSE) << "a fired advise is gone";

    // A jump an hour ahead, with an advise waiting an hour.
    ASSERT_EQ(clock->AdviseTime(start, 3600 * 1000 * MILLISECONDS, event, &cookie), S_OK);
    // A wait worked out before this jump would last a real hour, so firing within ten seconds
    // shows that the jump cut it short.
    clock->time = start + 3600 * 1000 * MILLISECONDS;
    clock->PrivateTimeJumped();
    EXPECT_EQ(win::WaitForSingleObject(event, 10000), win::WAIT_OBJECT_0);
    // Gives back the reference taken in the constructor, the only one the test holds.
    clock->NonDelegatingRelease();
}

// RegisterFakeFilters fills its table once per process, so the tests share that table. The
// temporary root is a member and is therefore in place before SetUp runs.
class Registration : public ::testing::Test {
protected:
    void SetUp() override { RegisterFakeFilters(); }
    zorvan::test::TempRoot m_root;
};

TEST_F(Registration, InstallsIntoTheHiveAndCanBeSwitchedOff)
{
    EnsureFiltersInstalled();
    using win::Hive;
    using win::Registry;
    const std::string instance = DeviceInstanceKey(CLSID_LegacyAmFilterCategory, GuidToString(CLSID_FakeConverter));
    win::RegValue data;
    ASSERT_EQ(Registry::QueryValue(Hive::ClassesRoot, instance, "FilterData", data), win::ERROR_SUCCESS);
    ASSERT_GE(data.binary.size(), 16u);
    EXPECT_EQ(data.binary[0], 2) << "layout version";
    // The merit is stored low byte first from byte 4 on. MERIT_NORMAL is 0x00600000, so byte 6
    // holds 0x60 and the two before it are zero.
    EXPECT_EQ(data.binary[4] | data.binary[5] << 8 | data.binary[6] << 16, static_cast<int>(MERIT_NORMAL));
    EXPECT_EQ(Registry::GetString(Hive::ClassesRoot, instance, "FriendlyName"), "Fake Converter");
    EXPECT_TRUE(IsClassAvailable(CLSID_FakeConverter));

    // Switching a filter off must do two things: take it off the installed list and make creating
    // it by class id fail.
    ASSERT_EQ(SetFilterInstalled(CLSID_FakeConverter, false), S_OK);
    EXPECT_FALSE(IsFilterInstalled(CLSID_FakeConverter));
    ComPtr<IBaseFilter> filter;
    EXPECT_EQ(filter.CoCreateInstance(CLSID_FakeConverter), REGDB_E_CLASSNOTREG);
    // A second installing pass has to tell a filter that was switched off from one that was never
    // installed, or it would bring the converter back.
    EnsureFiltersInstalled();
    EXPECT_FALSE(IsFilterInstalled(CLSID_FakeConverter)) << "a switched-off filter must stay off";

    ASSERT_EQ(SetFilterInstalled(CLSID_FakeConverter, true), S_OK);
    EXPECT_EQ(filter.CoCreateInstance(CLSID_FakeConverter), S_OK);
}

TEST_F(Registration, MeritInTheHiveOrdersTheInstalledFilters)
{
    // The list is asked for once before the edit, so the hive already holds the converter's entry
    // when the test rewrites it.
    auto before = InstalledFilters();
    ASSERT_FALSE(before.empty());
    // Demote the converter below everything else by rewriting its merit in the hive.
    const std::string instance = DeviceInstanceKey(CLSID_LegacyAmFilterCategory, GuidToString(CLSID_FakeConverter));
    win::RegValue data;
    win::Registry::QueryValue(win::Hive::ClassesRoot, instance, "FilterData", data);
    // The number is written low byte first. The top byte, at index 7, is left alone because it is
    // already zero for a filter of normal merit.
    data.binary[4] = 0;
    data.binary[5] = 0;
    data.binary[6] = 0x40; // 0x00400000, unlikely
    win::Registry::SetValue(win::Hive::ClassesRoot, instance, "FilterData", data);
    // The new list must take its merits from the hive and not from the values given at
    // registration, or the edit would have no effect.
    auto after = InstalledFilters();
    auto it = std::find_if(after.begin(), after.end(), [](auto& f) { return f.entry->clsid == CLSID_FakeConverter; });
    ASSERT_NE(it, after.end());
    EXPECT_EQ(it->merit, MERIT_UNLIKELY);
    // The list runs from high merit to low, so nothing behind the converter may rank above it. A
    // filter of merit MERIT_DO_NOT_USE, 0x00200000, would belong in this stretch.
    for (auto next = it + 1; next != after.end(); ++next)
        EXPECT_LE(next->merit, it->merit);
}

TEST_F(Registration, DeviceEnumeratorListsTheInstalledMembersOfACategory)
{
    ComPtr<ICreateDevEnum> devices;
    ASSERT_EQ(devices.CoCreateInstance(CLSID_SystemDeviceEnum), S_OK);
    ComPtr<IEnumMoniker> e;
    ASSERT_EQ(devices->CreateClassEnumerator(CLSID_AudioRendererCategory, &e, 0), S_OK);
    IMoniker* moniker = nullptr;
    ASSERT_EQ(e->Next(1, &moniker, nullptr), S_OK);
    // The smart pointer takes a reference of its own, so the one handed out by Next is released at
    // once and the moniker is not leaked.
    ComPtr<IMoniker> held(moniker);
    moniker->Release();
    std::string name;
    held->GetDisplayName(nullptr, nullptr, &name);
    EXPECT_EQ(name, "@device:sw:" + GuidToString(CLSID_AudioRendererCategory) + "\\" +
                        GuidToString(CLSID_FakeAudioRenderer));
    ComPtr<IPropertyBag> bag;
    ASSERT_EQ(held->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)), S_OK);
    VARIANT v;
    ASSERT_EQ(bag->Read("FriendlyName", &v, nullptr), S_OK);
    EXPECT_EQ(v.bstrVal, "Fake Audio Renderer");
    ComPtr<IBaseFilter> renderer;
    EXPECT_EQ(held->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&renderer)), S_OK);
    renderer = nullptr;

    ASSERT_EQ(SetFilterInstalled(CLSID_FakeAudioRenderer, false), S_OK);
    // An empty category is not an error: the call answers S_FALSE and a null enumerator. A caller
    // that checks only for success would go on with a null pointer.
    EXPECT_EQ(devices->CreateClassEnumerator(CLSID_AudioRendererCategory, &e, 0), S_FALSE);
    EXPECT_EQ(e.Get(), nullptr);
}

class GraphBasics : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterFakeFilters();
        // If the graph cannot be created, this fatal failure in SetUp makes gtest skip the test
        // body, so no test runs on a null graph.
        ASSERT_EQ(m_graph.CoCreateInstance(CLSID_FilterGraph), S_OK);
    }
    zorvan::test::TempRoot m_root;
    ComPtr<IGraphBuilder> m_graph;
    RenderLog m_log;
};

TEST_F(GraphBasics, FilterNamesStayUniqueAndEnumeratorsNoticeChanges)
{
    auto a = CreateFakeRenderer(StreamScript::Video, &m_log);
    auto b = CreateFakeRenderer(StreamScript::Video, &m_log);
    ASSERT_EQ(m_graph->AddFilter(a, "Renderer"), S_OK);
    ComPtr<IEnumFilters> e;
    ASSERT_EQ(m_graph->EnumFilters(&e), S_OK);
    // A name already in use is not refused. The filter joins the graph under a changed name, and a
    // success code other than S_OK reports it.
    ASSERT_EQ(m_graph->AddFilter(b, "Renderer"), VFW_S_DUPLICATE_NAME);
    FILTER_INFO info;
    ASSERT_EQ(b->QueryFilterInfo(&info), S_OK);
    EXPECT_EQ(info.achName, "Renderer 0001");
    EXPECT_EQ(info.pGraph, static_cast<IFilterGraph*>(m_graph.Get()));
    // The graph pointer in the filter info comes with a reference that the caller has to release.
    info.pGraph->Release();

    IBaseFilter* f = nullptr;
    // The enumerator was made before the second filter joined, so it refuses to go on until Reset
    // lets it take up the changed list.
    EXPECT_EQ(e->Next(1, &f, nullptr), VFW_E_ENUM_OUT_OF_SYNC);
    ASSERT_EQ(e->Reset(), S_OK);
    ASSERT_EQ(e->Next(1, &f, nullptr), S_OK);
    EXPECT_EQ(f, b.Get()) << "the filter added last comes first";
    f->Release();

    ComPtr<IBaseFilter> found;
    EXPECT_EQ(m_graph->FindFilterByName("Renderer 0001", &found), S_OK);
    EXPECT_EQ(m_graph->FindFilterByName("nobody", &found), VFW_E_NOT_FOUND);
    EXPECT_EQ(m_graph->RemoveFilter(a), S_OK);
    EXPECT_EQ(m_graph->RemoveFilter(a), VFW_E_NOT_FOUND);
}

TEST_F(GraphBasics, RemoveChainTakesTheFilterAndEverythingDownstream)
{
    auto source = CreateFakeSource({StreamScript{}});
    ComPtr<IBaseFilter> pass, renderer = CreateFakeRenderer(StreamScript::Video, &m_log);
    ASSERT_EQ(pass.CoCreateInstance(CLSID_FakePassThrough), S_OK);
    for (auto& [filter, name] : {std::pair{source, "source"}, std::pair{pass, "pass"}, std::pair{renderer, "renderer"}})
        ASSERT_EQ(m_graph->AddFilter(filter, name), S_OK);
    // ConnectDirect puts no filter of its own choice between the pins, so the chain is exactly
    // source, pass-through, renderer.
    ASSERT_EQ(m_graph->ConnectDirect(PinOf(source, PINDIR_OUTPUT), PinOf(pass, PINDIR_INPUT), nullptr), S_OK);
    ASSERT_EQ(m_graph->ConnectDirect(PinOf(pass, PINDIR_OUTPUT), PinOf(renderer, PINDIR_INPUT), nullptr), S_OK);

    ComPtr<IFilterChain> chain;
    ASSERT_EQ(m_graph.QueryInterface(&chain), S_OK);
    // The null end filter means that the chain runs as far downstream as it goes, so the
    // pass-through and the renderer leave and the source stays.
    ASSERT_EQ(chain->RemoveChain(pass, nullptr), S_OK);
    ComPtr<IBaseFilter> found;
    EXPECT_EQ(m_graph->FindFilterByName("source", &found), S_OK);
    EXPECT_EQ(m_graph->FindFilterByName("pass", &found), VFW_E_NOT_FOUND);
    EXPECT_EQ(m_graph->FindFilterByName("renderer", &found), VFW_E_NOT_FOUND);
    // The source's pin must have been disconnected as well, or it would still point at a filter
    // that has left the graph.
    ComPtr<IPin> peer;
    EXPECT_EQ(PinOf(source, PINDIR_OUTPUT)->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
}

// An in-place filter hands its input's samples on unchanged: downstream may not relabel them
// with another wave format (44.1 kHz sound taken as 48 kHz would play short and high).
TEST_F(GraphBasics, InPlaceFilterOffersDownstreamOnlyItsInputsWaveFormat)
{
    StreamScript audio;
    audio.kind = StreamScript::Audio;
    audio.subtype = MEDIASUBTYPE_PCM;
    auto source = CreateFakeSource({audio});
    ComPtr<IBaseFilter> pass;
    ASSERT_EQ(pass.CoCreateInstance(CLSID_FakePassThrough), S_OK);
    ASSERT_EQ(m_graph->AddFilter(source, "source"), S_OK);
    ASSERT_EQ(m_graph->AddFilter(pass, "pass"), S_OK);
    ASSERT_EQ(m_graph->ConnectDirect(PinOf(source, PINDIR_OUTPUT), PinOf(pass, PINDIR_INPUT), nullptr), S_OK);
    // The type is read back from the connected input pin, so the test compares with what the two
    // filters agreed on and not with what the script asked for.
    ComPtr<IPin> input;
    ASSERT_EQ(PinOf(source, PINDIR_OUTPUT)->ConnectedTo(&input), S_OK);
    AM_MEDIA_TYPE connected{};
    ASSERT_EQ(input->ConnectionMediaType(&connected), S_OK);
    // The copy has its own format block, so the block handed out by the pin can be freed straight
    // away.
    const CMediaType same(connected);
    FreeMediaType(connected);
    ASSERT_EQ(same.formattype, FORMAT_WaveFormatEx);
    ASSERT_GE(same.cbFormat, sizeof(WAVEFORMATEX));
    ComPtr<IPin> out = PinOf(pass, PINDIR_OUTPUT);
    EXPECT_EQ(out->QueryAccept(&same), S_OK);

    // One way of altering a wave format. Each change also recomputes the fields that depend on it,
    // so the result is still consistent PCM and can be refused only for being different.
    struct Change {
        const char* what;
        void (*apply)(WAVEFORMATEX&);
    };
    const Change changes[] = {
        {"another rate", [](WAVEFORMATEX& w) {
             // The format made by the fake source is 8000 Hz with blocks of 4 bytes, so this gives
             // 48000 Hz and 192000 bytes per second.
             w.nSamplesPerSec = w.nSamplesPerSec == 48000 ? 44100 : 48000;
             w.nAvgBytesPerSec = w.nSamplesPerSec * w.nBlockAlign;
         }},
        {"another channel count", [](WAVEFORMATEX& w) {
             // Two channels of 16 bits become one: the block shrinks from 4 bytes to 2 and the
             // byte rate at 8000 Hz from 32000 to 16000.
             w.nChannels = w.nChannels == 1 ? 2 : 1;
             w.nBlockAlign = WORD(w.nChannels * w.wBitsPerSample / 8);
             w.nAvgBytesPerSec = w.nSamplesPerSec * w.nBlockAlign;
         }},
        {"another sample size", [](WAVEFORMATEX& w) {
             w.wBitsPerSample = w.wBitsPerSample == 16 ? 8 : 16;
             w.nBlockAlign = WORD(w.nChannels * w.wBitsPerSample / 8);
             w.nAvgBytesPerSec = w.nSamplesPerSec * w.nBlockAlign;
         }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh copy, so changes do not add up and the agreed type stays
        // as it was.
        CMediaType other(same);
        c.apply(*reinterpret_cast<WAVEFORMATEX*>(other.pbFormat));
        // QueryAccept refuses with S_FALSE, which is a success code, so the exact value has to be
        // compared.
        EXPECT_EQ(out->QueryAccept(&other), S_FALSE);
    }
}

TEST_F(GraphBasics, EventsWaitWithATimeLimitAndReachTheNotifyWindow)
{
    ComPtr<IMediaEventEx> events;
    ASSERT_EQ(m_graph.QueryInterface(&events), S_OK);
    LONG code;
    LONG_PTR p1, p2;
    const auto before = std::chrono::steady_clock::now();
    // The queue is empty, so the call waits out its 50 ms and then gives up with E_ABORT.
    EXPECT_EQ(events->GetEvent(&code, &p1, &p2, 50), E_ABORT);
    // The bound is 5 ms below the limit to leave room for timers of different grain.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(45));

    ComPtr<IMediaEventSink> sink;
    ASSERT_EQ(m_graph.QueryInterface(&sink), S_OK);
    ASSERT_EQ(sink->Notify(EC_ERRORABORT, static_cast<LONG_PTR>(E_FAIL), 0), S_OK);
    auto window = std::make_shared<win::MessageQueue>();
    // The window is to be sent message 1038 with 3 as its lParam, a value by which the receiver
    // can tell which graph is calling.
    ASSERT_EQ(events->SetNotifyWindow(window, 1038, 3), S_OK);
    win::Message m;
    ASSERT_TRUE(window->GetMessage(m, 1000)) << "an event queued before the window was set went unnoticed";
    EXPECT_EQ(m.lParam, 3);

    HEVENT handle;
    ASSERT_EQ(events->GetEventHandle(&handle), S_OK);
    // The window message only announces the event. The event is still queued, so the handle stays
    // signalled until GetEvent below takes the last one out.
    EXPECT_TRUE(win::IsSignaled(handle));
    ASSERT_EQ(events->GetEvent(&code, &p1, &p2, 0), S_OK);
    EXPECT_EQ(code, EC_ERRORABORT);
    EXPECT_EQ(p1, static_cast<LONG_PTR>(E_FAIL));
    EXPECT_FALSE(win::IsSignaled(handle));
}

TEST_F(GraphBasics, CaptureBuilderRendersAStreamThroughAnIntermediateFilter)
{
    auto source = CreateFakeSource({StreamScript{}});
    ComPtr<IBaseFilter> pass, renderer = CreateFakeRenderer(StreamScript::Video, &m_log);
    ASSERT_EQ(pass.CoCreateInstance(CLSID_FakePassThrough), S_OK);
    for (auto& [filter, name] : {std::pair{source, "source"}, std::pair{pass, "pass"}, std::pair{renderer, "renderer"}})
        ASSERT_EQ(m_graph->AddFilter(filter, name), S_OK);

    ComPtr<ICaptureGraphBuilder2> builder;
    ASSERT_EQ(builder.CoCreateInstance(CLSID_CaptureGraphBuilder2), S_OK);
    ASSERT_EQ(builder->SetFiltergraph(m_graph), S_OK);
    // A builder accepts a graph only once, and giving it the same graph again is refused too.
    EXPECT_EQ(builder->SetFiltergraph(m_graph), E_UNEXPECTED);
    // The two nulls stand for any pin category and any media type, so the source's one output is
    // taken and joined through the pass-through to the renderer.
    ASSERT_EQ(builder->RenderStream(nullptr, nullptr, source, pass, renderer), S_OK);
    ComPtr<IPin> peer;
    EXPECT_EQ(PinOf(renderer, PINDIR_INPUT)->ConnectedTo(&peer), S_OK);

    // The stream plays through the intermediate filter to the end.
    ComPtr<IMediaFilter> control;
    m_graph.QueryInterface(&control);
    // With no clock to follow, the renderer does not hold samples back until their time, so the
    // stream runs through as fast as it can.
    control->SetSyncSource(nullptr);
    ComPtr<IMediaControl> run;
    m_graph.QueryInterface(&run);
    ComPtr<IMediaEvent> events;
    m_graph.QueryInterface(&events);
    // Run may answer S_FALSE while the change of state is still under way, so any success code
    // will do.
    ASSERT_TRUE(SUCCEEDED(run->Run()));
    LONG code = 0;
    EXPECT_EQ(events->WaitForCompletion(10000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    EXPECT_EQ(m_log.SampleCount(), 10u);
    run->Stop();

    ComPtr<IBaseFilter> mux;
    ComPtr<IFileSinkFilter> sink;
    EXPECT_EQ(builder->SetOutputFileName(&MEDIASUBTYPE_Avi, (m_root / "out.avi").c_str(), &mux, &sink),
              REGDB_E_CLASSNOTREG)
        << "no AVI multiplexer is installed here";
    ComPtr<IBaseFilter> found;
    // The failed call must not leave a half-added multiplexer behind in the graph.
    EXPECT_EQ(m_graph->FindFilterByName("AVI Mux", &found), VFW_E_NOT_FOUND);
}
