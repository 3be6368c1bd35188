// The owner's calls from another thread while frames stream: resets never interleave with a
// review, and the atomics need no lock (run under TSan).
#include "graphs/tests/CorrectorHarness.h"

#include <thread>

using namespace corrector_test;

namespace {

TEST(CorrectorThreads, OwnerCallsWhileFramesStreamStayConsistent)
{
    auto made = Make<bnx::CFpsTransFilter>();
    made.filter->SetFlags(0, 0);
    made.filter->SetFPS(400000, 333667);
    SourceScript script;
    script.types = {VideoType(MEDIASUBTYPE_RGB32, 8, 4, 400000)};
    for (int i = 0; i < 400; ++i)
        script.samples.push_back(Timed(i * 400000LL, (i + 1) * 400000LL, 8 * 4 * 4));

    auto journal = std::make_shared<Journal>();
    TestGraph g;
    ASSERT_EQ(S_OK, g.Add(CreateScriptedSource(script), "source"));
    ASSERT_EQ(S_OK, g.Add(made.ref, "BNX FPS Transformer"));
    ASSERT_EQ(S_OK, g.Add(CreateRecordingSink(journal), "sink"));
    ASSERT_EQ(S_OK, g.ConnectChain());
    ASSERT_EQ(S_OK, g.Control()->Run());

    std::atomic<bool> done{false};
    std::thread owner([&] {
        int round = 0;
        while (!done) {
            switch (round++ % 6) {
            case 0: made.filter->SetFlags(0, 0); break;
            case 1: made.filter->SetFPS(400000, 333667); break;
            case 2: made.filter->Reset(); break;
            case 3: made.filter->ArmFlushReset(); break;
            case 4: (void)made.filter->GetLastStopTime(); break;
            case 5: made.filter->SetStopPosition(0, false); break;
            }
            std::this_thread::yield();
        }
    });
    const bool ended = journal->WaitForEvent(EC_COMPLETE);
    done = true;
    owner.join();
    g.Control()->Stop();
    ASSERT_TRUE(ended);
    // Each reset restarts the grid, so only the order within the stream is checked: every
    // frame lasts one output frame.
    const auto samples = journal->Samples();
    ASSERT_FALSE(samples.empty());
    for (const Entry& e : samples)
        EXPECT_EQ(333667, e.stop - e.start);
    EXPECT_EQ(1u, journal->Count(Entry::EndOfStream));
}

TEST(CorrectorThreads, TheOwnersStopFromAnotherThreadEndsTheFlow)
{
    auto made = Make<bnx::CAudioPTSCorrector>();
    made.filter->SetFlags(0, 0);
    SourceScript script;
    script.types = {PcmType(8000, 1, 16)};
    for (int i = 0; i < 200; ++i)
        script.samples.push_back(Timed(i * 100 * kMs, (i + 1) * 100 * kMs, 1600));
    script.beforeSample = [f = made.filter](size_t i) {
        if (i == 50) {
            // The store happens on another thread; the streaming thread reads it next.
            std::thread stopper([f] { f->SetProcessingStopped(true); });
            stopper.join();
        }
    };
    auto journal = RunThrough(made.ref, script);
    EXPECT_EQ(50u, journal->Samples().size());
}

} // namespace
