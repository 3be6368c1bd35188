#include "foundation/threads/ThreadComplex.h"

#include "platform/win/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

using namespace platform::win;

namespace {
class Counter : public CThreadComplex {
public:
    std::atomic<int> wakes{0};
    ~Counter() override { Stop(false); }

protected:
    int32_t Run() override
    {
        std::vector<Handle> events{m_hStop, m_hWake};
        for (;;) {
            const uint32_t r = WaitForMultipleObjects(events, false, 10000);
            if (r != WAIT_OBJECT_0 + 1)
                return 0;
            ++wakes;
            // Stop clears only after the wake it signals; check stop first on every wake.
            if (IsSignaled(m_hStop))
                return 0;
            SetEvent(m_hIdle); // work done
        }
    }
};

struct Codes : CObserver {
    std::mutex m;
    std::condition_variable changed;
    std::vector<int> codes;
    void OnNotify(CSubject*, int32_t code, void*) override
    {
        // Told under the lock: the reader may end the test (and destroy this) as soon as it
        // sees the code, and the notice must not come after.
        std::lock_guard lock(m);
        codes.push_back(code);
        changed.notify_all();
    }
    // The codes once `count` have come (an auto-deleting thread tells its finish after it has
    // forgotten itself, so nothing else waits for that notice).
    std::vector<int> After(size_t count)
    {
        std::unique_lock lock(m);
        changed.wait(lock, [&] { return codes.size() >= count; });
        return codes;
    }
};
} // namespace

TEST(ThreadComplex, NotifiesStartAndFinishAndStopsWithWaiting)
{
    Counter c;
    Codes codes;
    c.Attach(&codes);
    c.SetThreadName("TransMonitor"); // 12 characters: the first 8 are kept
    EXPECT_EQ(c.GetThreadName(), "TransMon");
    ASSERT_TRUE(c.StartWorker(THREAD_PRIORITY_NORMAL, false));
    c.Wake();
    ASSERT_EQ(WaitForSingleObject(c.GetIdleEvent(), 5000), WAIT_OBJECT_0);
    c.Stop(false);
    EXPECT_FALSE(c.HasThread());
    EXPECT_TRUE(IsSignaled(c.GetIdleEvent()));
    EXPECT_EQ(codes.After(2), (std::vector<int>{1, 7}));
    EXPECT_GE(c.wakes.load(), 1);

    // A stopped complex starts again; auto-delete forgets the thread by itself.
    // The thread runs at the lowest nice level and, without the right to raise it, stays there after
    // Stop asks for more: on a busy machine it can wait seconds for the processor, so the wait has no
    // short limit (the test's own timeout ends a hang).
    ASSERT_TRUE(c.StartWorker(THREAD_PRIORITY_IDLE, true));
    c.Stop(true);
    ASSERT_EQ(WaitForSingleObject(c.GetIdleEvent(), INFINITE), WAIT_OBJECT_0);
    c.Stop(false);
    EXPECT_EQ(codes.After(4), (std::vector<int>{1, 7, 1, 7}));
}

TEST(ThreadComplex, StopReturnsWithoutAThreadAndAfterAFailedStart)
{
    Counter c;
    c.Stop(false);
    c.Wake(); // no thread: nothing to wake
    EXPECT_TRUE(IsSignaled(c.GetIdleEvent()));
    FailNextThreadCreations(1);
    EXPECT_FALSE(c.StartWorker(THREAD_PRIORITY_NORMAL, false));
    EXPECT_FALSE(c.HasThread());
    c.Stop(false); // would wait forever for idle if a failed start left it cleared
    EXPECT_TRUE(IsSignaled(c.GetIdleEvent()));
    ASSERT_TRUE(c.StartWorker(THREAD_PRIORITY_NORMAL, false)) << "and it still starts afterwards";
    c.Stop(false);
}

TEST(ThreadComplex, NotificationsGoToTheirTargetWithTextsInOrder)
{
    Counter c;
    auto w1 = std::make_shared<MessageQueue>();
    auto w2 = std::make_shared<MessageQueue>();
    c.PostNotification(4, 1, "unset targets");
    EXPECT_FALSE(c.TakeText().has_value()) << "nothing queued without targets";
    c.m_window1 = w1;
    c.m_window2 = w2;
    c.m_message1 = WM_USER + 20;
    c.PostNotification(4, 1, "one target id unset");
    EXPECT_EQ(w1->Size(), 0u);
    c.m_message2 = WM_USER + 21;

    c.PostNotification(4, 3, "to window 1");
    c.PostNotification(2, 5, "to window 2");
    c.PostNotification(6, -1, "");
    Message m;
    ASSERT_TRUE(w1->PeekMessage(m));
    EXPECT_EQ(m.message, WM_USER + 20);
    EXPECT_EQ(m.wParam, (3u << 16) | 4u);
    EXPECT_EQ(m.lParam, reinterpret_cast<intptr_t>(&c));
    ASSERT_TRUE(w2->PeekMessage(m));
    EXPECT_EQ(m.message, WM_USER + 21);
    EXPECT_EQ(m.wParam, (5u << 16) | 2u);
    ASSERT_TRUE(w1->PeekMessage(m));
    EXPECT_EQ(m.wParam, (0xFFFFu << 16) | 6u);
    EXPECT_EQ(c.TakeText(), "to window 1");
    EXPECT_EQ(c.TakeText(), "to window 2");
    EXPECT_EQ(c.TakeText(), "");
    w2.reset();
    c.PostNotification(2, 0, "gone");
    EXPECT_FALSE(c.TakeText().has_value()) << "a destroyed target gets nothing queued";
}
