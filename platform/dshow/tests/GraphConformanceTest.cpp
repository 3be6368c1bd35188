// Conformance of the graph core with scripted filters: type agreement, buffer recycling,
// completion, pause, seeking, clock positions, intelligent connect, file rendering and
// object lifetimes.
#include "platform/dshow/tests/FakeFilters.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <set>
#include <thread>

using namespace fakes;
namespace win = platform::win;

namespace {

using Clock = std::chrono::steady_clock;

// Polls until `done` holds or `ms` pass.
template <class F> bool WaitUntil(F done, int ms = 5000)
{
    // The deadline uses the steady clock, so a change of the system time does not shorten or
    // stretch it. The condition is tested before the deadline, so one that already holds returns
    // at once, and it gets one last test after the final sleep.
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Gives each test a new filter graph and three more interfaces queried from that same object.
// Tests build the graph through the helpers, run it, and read the results from events and render
// logs. The count of live objects before and after the test shows whether the graph or its filters
// leaked a reference.
class GraphConformance : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterFakeFilters();
        ResetSharedLogs();
        // The baseline is taken after registration and before the graph exists, so the graph and
        // whatever a test adds to it must be gone again for TearDown to find the same number.
        m_alive = CUnknown::ObjectsAlive();
        ASSERT_EQ(m_graph.CoCreateInstance(CLSID_FilterGraph), S_OK);
        ASSERT_EQ(m_graph.QueryInterface(&m_control), S_OK);
        ASSERT_EQ(m_graph.QueryInterface(&m_events), S_OK);
        ASSERT_EQ(m_graph.QueryInterface(&m_seeking), S_OK);
    }

    // Runs after the test body has returned, so the smart pointers local to the test are already
    // released. The fixture's own references must then be dropped before the count is compared,
    // because any one of them would keep an object alive and look like a leak.
    void TearDown() override
    {
        // gtest runs TearDown even when an assertion in SetUp failed, in which case this pointer
        // may still be null.
        if (m_control)
            m_control->Stop();
        m_source = nullptr;
        m_renderers.clear();
        m_seeking = nullptr;
        m_events = nullptr;
        m_control = nullptr;
        m_graph = nullptr;
        EXPECT_EQ(CUnknown::ObjectsAlive(), m_alive) << "objects were leaked: reference counts did not return to 0";
    }

    // A renderer's log for the test. The fixture keeps it, so that it outlives the graph that
    // TearDown stops: a test that ends (or fails) while the graph runs would otherwise leave
    // the streaming threads writing into a log that is gone.
    RenderLog& NewLog() { return m_logs.emplace_back(); }

    // Adds a source and one renderer per stream, each connected directly.
    void BuildDirect(const std::vector<StreamScript>& streams, std::vector<RenderLog*> logs, win::Handle gate = {})
    {
        // `logs` runs parallel to `streams` and needs at least as many entries: stream i leaves
        // through the source's output pin i and is recorded in logs[i]. The helper returns void
        // because gtest's ASSERT macros leave the function with a plain return.
        m_source = CreateFakeSource(streams, gate);
        ASSERT_EQ(m_graph->AddFilter(m_source, "source"), S_OK);
        for (size_t i = 0; i < streams.size(); ++i) {
            auto renderer = CreateFakeRenderer(streams[i].kind, logs[i]);
            ASSERT_EQ(m_graph->AddFilter(renderer, ("renderer " + std::to_string(i)).c_str()), S_OK);
            // ConnectDirect joins just these two pins and inserts no filter between them, so a
            // mismatch of types shows up as a failure here. The null type leaves the choice to the
            // pins.
            ASSERT_EQ(m_graph->ConnectDirect(PinOf(m_source, PINDIR_OUTPUT, static_cast<int>(i)),
                                             PinOf(renderer, PINDIR_INPUT), nullptr),
                      S_OK);
            m_renderers.push_back(renderer);
        }
    }

    // With no clock the renderers have no time to wait for, so a test that only counts samples
    // finishes as fast as they flow. The clock has to be removed before Run, since the graph
    // refuses a change with VFW_E_NOT_STOPPED unless it is stopped.
    void RunWithoutClock()
    {
        ComPtr<IMediaFilter> filter;
        ASSERT_EQ(m_graph.QueryInterface(&filter), S_OK);
        ASSERT_EQ(filter->SetSyncSource(nullptr), S_OK);
        // Run may return S_FALSE while the change of state is still under way, so any success code
        // is accepted.
        ASSERT_TRUE(SUCCEEDED(m_control->Run()));
    }

    // Takes events until `code` arrives; false after `ms`.
    bool WaitForEvent(LONG code, int ms, LONG_PTR* p1 = nullptr, LONG_PTR* p2 = nullptr)
    {
        // One deadline covers the whole call. With ms = 5000, an unrelated event after 1200 ms
        // leaves 3800 ms for the next GetEvent, so a stream of other events cannot extend the
        // wait.
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            LONG c;
            LONG_PTR a, b;
            // The remaining time is checked before the call because GetEvent takes -1 as an
            // endless wait, and a deadline missed by a millisecond would produce exactly that
            // value.
            if (left <= 0 || m_events->GetEvent(&c, &a, &b, static_cast<LONG>(left)) != S_OK)
                return false;
            // An event with another code has already left the queue and is dropped. A test that
            // waits for several codes must therefore ask for them in the order in which they
            // arrive.
            if (c == code) {
                if (p1)
                    *p1 = a;
                if (p2)
                    *p2 = b;
                return true;
            }
        }
    }

    // Next hands out a pointer that carries a reference, so each filter is released as soon as it
    // is counted. Otherwise the count of live objects in TearDown would be off.
    int CountFilters()
    {
        ComPtr<IEnumFilters> e;
        m_graph->EnumFilters(&e);
        int n = 0;
        IBaseFilter* f = nullptr;
        while (e->Next(1, &f, nullptr) == S_OK) {
            f->Release();
            ++n;
        }
        return n;
    }

    zorvan::test::TempRoot m_root;
    long m_alive = 0;
    // A deque, because NewLog hands out references and renderers keep pointers: adding at the end
    // of a deque leaves existing elements where they are. RenderLog also holds a mutex and cannot
    // be moved, which a growing vector would require.
    std::deque<RenderLog> m_logs;   // before the graph's members, so destroyed after them
    ComPtr<IGraphBuilder> m_graph;
    ComPtr<IMediaControl> m_control;
    ComPtr<IMediaEventEx> m_events;
    ComPtr<IMediaSeeking> m_seeking;
    ComPtr<IBaseFilter> m_source;
    // In stream order when filled by BuildDirect, so m_renderers[i] plays stream i.
    std::vector<ComPtr<IBaseFilter>> m_renderers;
};

// Reference times count units of 100 ns, so a frame of 40 ms becomes 400,000. `buffers` is the
// number of buffers that the stream's samples cycle through.
StreamScript Video(int frames, int ms, GUID subtype = MEDIASUBTYPE_RGB32, LONG buffers = 2)
{
    StreamScript s;
    s.kind = StreamScript::Video;
    s.subtype = subtype;
    s.frames = frames;
    s.frameDuration = ms * MILLISECONDS;
    s.buffers = buffers;
    return s;
}

StreamScript Audio(int frames, int ms)
{
    StreamScript s;
    s.kind = StreamScript::Audio;
    // Has to be set, because a StreamScript starts out with the video subtype RGB32.
    s.subtype = MEDIASUBTYPE_PCM;
    s.frames = frames;
    s.frameDuration = ms * MILLISECONDS;
    return s;
}

} // namespace

// All cases share the fixture's graph, so each one adds its own pair of filters, tries one direct
// connection and removes both again. Success must leave the same type on both pins, and failure
// must leave both unconnected.
TEST_F(GraphConformance, PinsAgreeOnAMediaTypeBothSidesAccept)
{
    RenderLog& log = NewLog();
    struct Case {
        const char* what;
        StreamScript::Kind source;
        StreamScript::Kind renderer;
        int asked; // 0: no type, 1: a partial type (video, any subtype), 2: a complete RGB24 type
        HRESULT expected;
    };
    const Case cases[] = {
        {"video to a video renderer", StreamScript::Video, StreamScript::Video, 0, S_OK},
        {"partial type that the source completes", StreamScript::Video, StreamScript::Video, 1, S_OK},
        {"audio to a video renderer", StreamScript::Audio, StreamScript::Video, 0, VFW_E_NO_ACCEPTABLE_TYPES},
        {"a complete type the source does not offer", StreamScript::Video, StreamScript::Video, 2,
         VFW_E_TYPE_NOT_ACCEPTED},
    };
    for (const auto& c : cases) {
        StreamScript script = c.source == StreamScript::Video ? Video(1, 10) : Audio(1, 10);
        auto source = CreateFakeSource({script});
        auto renderer = CreateFakeRenderer(c.renderer, &log);
        ASSERT_EQ(m_graph->AddFilter(source, c.what), S_OK);
        ASSERT_EQ(m_graph->AddFilter(renderer, "renderer"), S_OK);
        CMediaType asked;
        if (c.asked == 1) {
            // Only the major type is filled in. The subtype stays open, which makes this a partial
            // type that the source may complete with its own.
            asked.SetType(&MEDIATYPE_Video);
        } else if (c.asked == 2) {
            StreamScript rgb24 = Video(1, 10, MEDIASUBTYPE_RGB24);
            asked = MakeType(rgb24);
        }
        auto out = PinOf(source, PINDIR_OUTPUT);
        auto in = PinOf(renderer, PINDIR_INPUT);
        // `asked` is passed only when the case names a type. A null pointer means that the caller
        // has no preference, which is case 0.
        EXPECT_EQ(m_graph->ConnectDirect(out, in, c.asked ? &asked : nullptr), c.expected) << c.what;
        if (c.expected == S_OK) {
            CMediaType onOut, onIn;
            ASSERT_EQ(out->ConnectionMediaType(&onOut), S_OK);
            ASSERT_EQ(in->ConnectionMediaType(&onIn), S_OK);
            EXPECT_TRUE(onOut == onIn) << c.what;
            EXPECT_TRUE(onOut == MakeType(script)) << c.what << ": the source's own type is used";
            ComPtr<IPin> peer;
            EXPECT_EQ(in->ConnectedTo(&peer), S_OK);
            EXPECT_EQ(peer.Get(), out.Get());
        } else {
            ComPtr<IPin> peer;
            EXPECT_EQ(out->ConnectedTo(&peer), VFW_E_NOT_CONNECTED) << c.what << ": a failed attempt leaves nothing";
            EXPECT_EQ(in->ConnectedTo(&peer), VFW_E_NOT_CONNECTED) << c.what;
        }
        // Without the removal, filters would pile up in the shared graph, and the next "renderer"
        // would meet a filter of the same name, so that AddFilter might no longer return plain
        // S_OK.
        m_graph->RemoveFilter(source);
        m_graph->RemoveFilter(renderer);
    }
}

TEST_F(GraphConformance, SamplesAreRecycledThroughTheAllocator)
{
    RenderLog& log = NewLog();
    BuildDirect({Video(60, 1, MEDIASUBTYPE_RGB32, 2)}, {&log});
    RunWithoutClock();
    // Completion is reported after the renderer reached the end of its stream, so the log is final
    // when it is read below.
    ASSERT_TRUE(WaitForEvent(EC_COMPLETE, 10000));
    auto samples = log.Samples();
    ASSERT_EQ(samples.size(), 60u);
    std::set<const void*> buffers;
    for (const auto& s : samples)
        buffers.insert(s.buffer);
    // Distinct addresses are counted: a new buffer per sample would give 60. Fewer than two is
    // fine as well, since one buffer may come back in time to be used again.
    EXPECT_LE(buffers.size(), 2u) << "60 samples went through 2 buffers";
    // Frames last 1 ms, so sample i starts at i ms; the last one, i = 59, starts at 590,000 units.
    for (size_t i = 0; i < samples.size(); ++i)
        EXPECT_EQ(samples[i].start, static_cast<REFERENCE_TIME>(i) * MILLISECONDS);
}

// The streams differ in length (20 and 5 frames), so the renderers need not end together. The
// graph has to hold back its EC_COMPLETE until both have reported their end.
TEST_F(GraphConformance, OneCompleteAfterEveryRendererEnded)
{
    RenderLog& video = NewLog();
    RenderLog& audio = NewLog();
    BuildDirect({Video(20, 1), Audio(5, 1)}, {&video, &audio});
    auto window = std::make_shared<win::MessageQueue>();
    ASSERT_EQ(m_events->SetNotifyWindow(window, win::WM_USER + 14, 7), S_OK);
    RunWithoutClock();

    // Both start at -1, so the zeros expected below must have come from the event itself.
    LONG_PTR result = -1, sender = -1;
    ASSERT_TRUE(WaitForEvent(EC_COMPLETE, 10000, &result, &sender));
    EXPECT_EQ(result, S_OK);
    EXPECT_EQ(sender, 0) << "the graph's own EC_COMPLETE names no renderer";
    EXPECT_EQ(video.EndsOfStream(), 1);
    EXPECT_EQ(audio.EndsOfStream(), 1);
    EXPECT_EQ(video.SampleCount(), 20u);
    EXPECT_EQ(audio.SampleCount(), 5u);
    EXPECT_FALSE(WaitForEvent(EC_COMPLETE, 300)) << "a second EC_COMPLETE was queued";

    win::Message m;
    // The window message is separate from the event queue, so it is still waiting here although
    // the events were already taken. Its lParam is the 7 that was given to SetNotifyWindow.
    ASSERT_TRUE(window->GetMessage(m, 1000)) << "the notify window got no message";
    EXPECT_EQ(m.message, win::WM_USER + 14);
    EXPECT_EQ(m.wParam, 0u);
    EXPECT_EQ(m.lParam, 7);
}

// Cancelling the default handling passes the renderers' own EC_COMPLETE events through. Their
// second parameter is the address of the renderer's IBaseFilter, which is compared with the
// pointers that the fixture holds.
TEST_F(GraphConformance, WithoutDefaultHandlingEachRendererCompletesOnItsOwn)
{
    RenderLog& video = NewLog();
    RenderLog& audio = NewLog();
    BuildDirect({Video(3, 1), Audio(3, 1)}, {&video, &audio});
    ASSERT_EQ(m_events->CancelDefaultHandling(EC_COMPLETE), S_OK);
    RunWithoutClock();
    // A set, because the order of arrival is open and because one renderer reporting twice would
    // leave only one entry.
    std::set<LONG_PTR> senders;
    for (int i = 0; i < 2; ++i) {
        LONG_PTR sender = 0;
        ASSERT_TRUE(WaitForEvent(EC_COMPLETE, 10000, nullptr, &sender));
        senders.insert(sender);
    }
    EXPECT_EQ(senders.size(), 2u);
    EXPECT_TRUE(senders.count(reinterpret_cast<LONG_PTR>(m_renderers[0].Get())));
    EXPECT_TRUE(senders.count(reinterpret_cast<LONG_PTR>(m_renderers[1].Get())));
}

TEST_F(GraphConformance, PauseCompletesOnlyOnceRenderersHaveASample)
{
    RenderLog& video = NewLog();
    RenderLog& audio = NewLog();
    // A manual-reset event that starts unset. Once set it stays set, so it releases both streams
    // and all later samples, not just one waiting thread.
    auto gate = win::CreateEvent(true, false);
    BuildDirect({Video(10, 40), Audio(10, 40)}, {&video, &audio}, gate);

    // S_FALSE says that the pause has begun but is not complete: with the gate closed, neither
    // renderer can have the sample it needs.
    EXPECT_EQ(m_control->Pause(), S_FALSE);
    OAFilterState state = -1;
    // GetState gives up after 100 ms and reports the transition as unfinished, yet `state` already
    // names the state that the graph is heading for.
    EXPECT_EQ(m_control->GetState(100, &state), VFW_S_STATE_INTERMEDIATE);
    EXPECT_EQ(state, State_Paused);
    EXPECT_FALSE(WaitForEvent(EC_PAUSED, 100)) << "EC_PAUSED before any renderer had a sample";

    win::SetEvent(gate);
    EXPECT_EQ(m_control->GetState(5000, &state), S_OK);
    EXPECT_EQ(state, State_Paused);
    EXPECT_TRUE(WaitForEvent(EC_PAUSED, 5000));
    EXPECT_EQ(video.SampleCount(), 0u) << "a paused renderer holds its sample back";
    EXPECT_EQ(m_control->Stop(), S_OK);
}

// The stream lasts 100 x 20 ms = 2 s and the seek goes to 1 s. Waiting for three samples first
// makes sure that data is flowing, so the seek has something to flush.
TEST_F(GraphConformance, SeekWhileRunningFlushesAndRestartsAtTheSeekPoint)
{
    RenderLog& video = NewLog();
    BuildDirect({Video(100, 20)}, {&video});
    ASSERT_TRUE(SUCCEEDED(m_control->Run()));
    ASSERT_TRUE(WaitUntil([&] { return video.SampleCount() >= 3; }));

    LONGLONG target = 1 * UNITS;
    ASSERT_EQ(m_seeking->SetPositions(&target, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
    LONGLONG now = 0;
    ASSERT_EQ(m_seeking->GetCurrentPosition(&now), S_OK);
    // The graph keeps running through the seek, so the position may already have moved beyond the
    // target.
    EXPECT_GE(now, target);

    ASSERT_GE(video.Flushes(), 1) << "the seek did not flush";
    // The mark is the number of samples rendered when the last flush began, and so also the index
    // of the first sample after it. With 4 samples before the flush the mark is 4, and
    // Samples()[4] is the first new one.
    const size_t mark = video.FlushMarks().back();
    ASSERT_TRUE(WaitUntil([&] { return video.SampleCount() > mark; })) << "nothing arrived after the seek";
    const RenderedSample first = video.Samples()[mark];
    EXPECT_EQ(first.segmentStart, target);
    // Sample times restart with each segment, so the place in the stream is the sum of both: a
    // segment start of 10,000,000 with a sample time of 0 lies at 1 s.
    EXPECT_GE(first.segmentStart + first.start, target) << "the first sample lies before the seek point";
    EXPECT_TRUE(first.discontinuity);
    OAFilterState state;
    m_control->GetState(0, &state);
    EXPECT_EQ(state, State_Running);
    EXPECT_TRUE(WaitForEvent(EC_COMPLETE, 5000)) << "completion is counted again after a seek";
}

TEST_F(GraphConformance, TheGraphTakesARenderersClockUnlessTheCallerChoseOne)
{
    // Two instances of the same class, told apart by address alone, so the comparisons below show
    // which object the graph uses.
    ComPtr<IReferenceClock> deviceClock, callerClock;
    ASSERT_EQ(deviceClock.CoCreateInstance(CLSID_SystemClock), S_OK);
    ASSERT_EQ(callerClock.CoCreateInstance(CLSID_SystemClock), S_OK);
    RenderLog& video = NewLog();
    RenderLog& audio = NewLog();
    m_source = CreateFakeSource({Video(2, 1), Audio(2, 1)});
    ASSERT_EQ(m_graph->AddFilter(m_source, "source"), S_OK);
    m_renderers = {CreateFakeRenderer(StreamScript::Video, &video),
                   CreateFakeRenderer(StreamScript::Audio, &audio, deviceClock)};
    for (int i = 0; i < 2; ++i) {
        // Both filters ask for the name "renderer". AddFilter may then succeed with a code other
        // than S_OK for the second one.
        ASSERT_TRUE(SUCCEEDED(m_graph->AddFilter(m_renderers[i], "renderer")));
        ASSERT_EQ(m_graph->ConnectDirect(PinOf(m_source, PINDIR_OUTPUT, i), PinOf(m_renderers[i], PINDIR_INPUT), nullptr),
                  S_OK);
    }
    ComPtr<IMediaFilter> graphFilter;
    ASSERT_EQ(m_graph.QueryInterface(&graphFilter), S_OK);
    ComPtr<IReferenceClock> used;
    // Starting the graph is what makes it settle on a clock, so the choice is read only after
    // Pause.
    ASSERT_TRUE(SUCCEEDED(m_control->Pause()));
    graphFilter->GetSyncSource(&used);
    EXPECT_EQ(used.Get(), deviceClock.Get()) << "the renderer's clock was not chosen";
    m_renderers[0]->GetSyncSource(&used);
    EXPECT_EQ(used.Get(), deviceClock.Get()) << "every filter gets the graph's clock";

    m_control->Stop();
    // The clock can be set only while the graph is stopped, hence the Stop before this line; the
    // same call on the paused graph is refused below.
    ASSERT_EQ(graphFilter->SetSyncSource(callerClock), S_OK);
    ASSERT_TRUE(SUCCEEDED(m_control->Pause()));
    graphFilter->GetSyncSource(&used);
    EXPECT_EQ(used.Get(), callerClock.Get());
    EXPECT_EQ(graphFilter->SetSyncSource(nullptr), VFW_E_NOT_STOPPED);
    used = nullptr;
    m_control->Stop();
}

TEST_F(GraphConformance, CurrentPositionAdvancesWithTheClockAndStopsWhilePaused)
{
    RenderLog& video = NewLog();
    // 500 frames of 20 ms make 10 s, far longer than the sleeps below, so the stream should not
    // end during the measurements.
    BuildDirect({Video(500, 20)}, {&video});
    ASSERT_TRUE(SUCCEEDED(m_control->Run()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // Each reading is bracketed by the wall clock: on a loaded machine this thread may lose the
    // processor between a reading and a clock sample, so the position's move is bounded by the
    // shortest and longest spans the two readings can lie apart.
    const auto units = [](Clock::duration d) {
        // Microseconds times 10 give units of 100 ns: 300 ms becomes 3,000,000, directly
        // comparable with positions.
        return std::chrono::duration_cast<std::chrono::microseconds>(d).count() * 10;
    };
    LONGLONG p1 = 0, p2 = 0;
    const auto before1 = Clock::now();
    ASSERT_EQ(m_seeking->GetCurrentPosition(&p1), S_OK);
    const auto after1 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto before2 = Clock::now();
    ASSERT_EQ(m_seeking->GetCurrentPosition(&p2), S_OK);
    const auto after2 = Clock::now();
    // If the readings lie between 50 and 51 ms and between 351 and 352 ms, the spans are 300 and
    // 302 ms, and with the 20 ms tolerance the position may move by 280 to 322 ms.
    const LONGLONG shortest = units(before2 - after1), longest = units(after2 - before1);
    EXPECT_GE(p2 - p1, shortest - 20 * MILLISECONDS) << "position moved " << (p2 - p1) / MILLISECONDS << " ms in "
                                                      << shortest / MILLISECONDS << " ms or more";
    EXPECT_LE(p2 - p1, longest + 20 * MILLISECONDS) << "position moved " << (p2 - p1) / MILLISECONDS << " ms in "
                                                     << longest / MILLISECONDS << " ms or less";

    ASSERT_TRUE(SUCCEEDED(m_control->Pause()));
    LONGLONG p3 = 0, p4 = 0;
    m_seeking->GetCurrentPosition(&p3);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m_seeking->GetCurrentPosition(&p4);
    EXPECT_EQ(p3, p4) << "the position moved while paused";
    EXPECT_GE(p3, p2);

    // Taken before Run, so the span up to after5 is the longest time the graph can have played.
    // Had the pause of at least 100 ms been counted too, the position would have moved past this
    // limit, unless the machine was badly delayed.
    const auto beforeRun = Clock::now();
    ASSERT_TRUE(SUCCEEDED(m_control->Run()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    LONGLONG p5 = 0;
    m_seeking->GetCurrentPosition(&p5);
    const auto after5 = Clock::now();
    EXPECT_GT(p5, p4) << "the position did not go on after the pause";
    EXPECT_LE(p5 - p4, units(after5 - beforeRun) + 20 * MILLISECONDS) << "the pause was counted as play time";
}

TEST_F(GraphConformance, IntelligentConnectInsertsTheRegisteredConverter)
{
    struct Case {
        bool converterInstalled;
        HRESULT expected;
        int filters;
    };
    // With the converter the graph ends up with source, converter and renderer. Without it,
    // Connect must fail and leave just the two filters that the test added.
    for (const Case c : {Case{true, S_OK, 3}, Case{false, VFW_E_CANNOT_CONNECT, 2}}) {
        ASSERT_EQ(SetFilterInstalled(CLSID_FakeConverter, c.converterInstalled), S_OK);
        RenderLog& log = NewLog();
        auto source = CreateFakeSource({Video(5, 1, MEDIASUBTYPE_FakeCompressed)});
        auto renderer = CreateFakeRenderer(StreamScript::Video, &log);
        ASSERT_EQ(m_graph->AddFilter(source, "source"), S_OK);
        ASSERT_EQ(m_graph->AddFilter(renderer, "renderer"), S_OK);
        EXPECT_EQ(m_graph->Connect(PinOf(source, PINDIR_OUTPUT), PinOf(renderer, PINDIR_INPUT)), c.expected);
        EXPECT_EQ(CountFilters(), c.filters);
        ComPtr<IBaseFilter> converter;
        EXPECT_EQ(m_graph->FindFilterByName("Fake Converter", &converter), c.converterInstalled ? S_OK : VFW_E_NOT_FOUND);
        if (c.converterInstalled) {
            RunWithoutClock();
            ASSERT_TRUE(WaitForEvent(EC_COMPLETE, 10000));
            EXPECT_EQ(log.SampleCount(), 5u);
            m_control->Stop();
            // The graph added the converter itself, so it has to be looked up by name and removed
            // here. Left in place, it would raise the count of the second case from 2 to 3.
            m_graph->RemoveFilter(converter);
        }
        m_graph->RemoveFilter(source);
        m_graph->RemoveFilter(renderer);
    }
}

TEST_F(GraphConformance, RenderFileBuildsTheGraphOrFailsWhenNothingReadsTheFile)
{
    const std::string media = (m_root / "clip.fake").string();
    WriteFakeMedia(media, {Video(8, 1, MEDIASUBTYPE_FakeCompressed), Audio(4, 1)});
    const std::string other = (m_root / "notes.txt").string();
    zorvan::test::WriteFile(other, "nothing a filter reads\n");

    struct Case {
        const char* what;
        std::string file;
        CLSID switchedOff;
        HRESULT expected;
        int filters;
    };
    // The four filters are the source, the converter for the FAKV stream and one renderer for each
    // stream. Without an audio renderer the video branch still stands, so the result is a success
    // code with 3 filters; the failing cases must leave the graph empty.
    const Case cases[] = {
        {"a readable file", media, GUID_NULL, S_OK, 4},
        {"contents no source reads", other, GUID_NULL, VFW_E_CANNOT_RENDER, 0},
        {"its source switched off", media, CLSID_FakeSource, VFW_E_CANNOT_RENDER, 0},
        {"no audio renderer", media, CLSID_FakeAudioRenderer, VFW_S_PARTIAL_RENDER, 3},
        {"a missing file", (m_root / "missing.fake").string(), GUID_NULL, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND_CODE), 0},
    };
    for (const auto& c : cases) {
        ComPtr<IGraphBuilder> graph;
        ASSERT_EQ(graph.CoCreateInstance(CLSID_FilterGraph), S_OK);
        // Both switches are set in every case, which also turns back on whatever the case before
        // had turned off.
        for (CLSID clsid : {CLSID_FakeSource, CLSID_FakeAudioRenderer})
            ASSERT_EQ(SetFilterInstalled(clsid, clsid != c.switchedOff), S_OK);
        EXPECT_EQ(graph->RenderFile(c.file.c_str(), nullptr), c.expected) << c.what;
        ComPtr<IEnumFilters> e;
        graph->EnumFilters(&e);
        int n = 0;
        IBaseFilter* f = nullptr;
        while (e->Next(1, &f, nullptr) == S_OK) {
            f->Release();
            ++n;
        }
        EXPECT_EQ(n, c.filters) << c.what;
    }
    ASSERT_EQ(SetFilterInstalled(CLSID_FakeSource, true), S_OK);
    ASSERT_EQ(SetFilterInstalled(CLSID_FakeAudioRenderer, true), S_OK);

    // The complete graph plays to the end.
    ASSERT_EQ(m_graph->RenderFile(media.c_str(), nullptr), S_OK);
    RunWithoutClock();
    ASSERT_TRUE(WaitForEvent(EC_COMPLETE, 10000));
    // RenderFile created these renderers through the class table, so they write into the shared
    // logs. SetUp emptied those, and the graphs in the loop were built but never run, so the
    // counts come from this playback alone.
    EXPECT_EQ(SharedLog(StreamScript::Video).SampleCount(), 8u);
    EXPECT_EQ(SharedLog(StreamScript::Audio).SampleCount(), 4u);
}

// AddRef returns the new count, so each AddRef and Release pair reads the count without changing
// it, and the expected number includes the probe itself.
TEST_F(GraphConformance, ReferenceCountsFollowTheGraph)
{
    RenderLog& log = NewLog();
    auto renderer = CreateFakeRenderer(StreamScript::Video, &log);
    // A plain pointer takes no reference. `renderer` holds the only one here, so the first probe
    // sees 1 + 1 = 2.
    IBaseFilter* raw = renderer.Get();
    EXPECT_EQ(raw->AddRef(), 2u);
    EXPECT_EQ(raw->Release(), 1u);
    ASSERT_EQ(m_graph->AddFilter(raw, "renderer"), S_OK);
    EXPECT_EQ(raw->AddRef(), 3u) << "the graph holds one reference";
    EXPECT_EQ(raw->Release(), 2u);
    {
        auto pin = PinOf(raw, PINDIR_INPUT);
        EXPECT_EQ(raw->AddRef(), 4u) << "a pin reference counts on its filter";
        raw->Release();
    }
    auto source = CreateFakeSource({Video(2, 1)});
    ASSERT_EQ(m_graph->AddFilter(source, "source"), S_OK);
    ASSERT_EQ(m_graph->ConnectDirect(PinOf(source, PINDIR_OUTPUT), PinOf(raw, PINDIR_INPUT), nullptr), S_OK);
    // The five are `renderer`, the graph, the two held by the source pin, and the probe. The pins
    // returned by PinOf were temporaries and gave up their references at the end of the
    // ConnectDirect statement.
    EXPECT_EQ(raw->AddRef(), 5u) << "the connected source pin holds two more (the pin and its IMemInputPin)";
    raw->Release();
    ASSERT_EQ(m_graph->RemoveFilter(raw), S_OK);
    EXPECT_EQ(raw->AddRef(), 2u) << "removal disconnects and drops the graph's reference";
    raw->Release();
    // Everything else goes when the graph does (checked in TearDown).
}
