/*
 * Checks the waitable objects, threads, message queue and completion port. Most tests first put an
 * object into a known state and read it with a zero or short wait, then let other threads change
 * it. Thread bodies capture local variables by reference, so the tests wait for their threads
 * before those variables go out of scope. Short waits are used where a time-out is expected and
 * long ones where success is, so that a slow machine does not fail them.
 */
#include "platform/win/Messages.h"
#include "platform/win/Sync.h"
#include "platform/win/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

using namespace platform::win;

TEST(Sync, AutoResetEventReleasesOneWaitManualResetStaysSignalled)
{
    // The first argument selects manual reset, the second the initial state: this event resets
    // itself and starts signalled.
    Handle autoEv = CreateEvent(false, true);
    EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_TIMEOUT) << "auto-reset event consumed by the first wait";

    Handle manual = CreateEvent(true, false);
    EXPECT_EQ(WaitForSingleObject(manual, 10), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    ResetEvent(manual);
    EXPECT_FALSE(IsSignaled(manual));
}

TEST(Sync, SemaphoreCountsAndRefusesToPassItsMaximum)
{
    Handle sem = CreateSemaphore(0, 2);
    long previous = -1;
    EXPECT_TRUE(ReleaseSemaphore(sem, 2, &previous));
    EXPECT_EQ(previous, 0);
    // The count is already 2 of 2. The refused release must leave it there, which the next three
    // waits show: two succeed and the third times out.
    EXPECT_FALSE(ReleaseSemaphore(sem, 1)) << "count would exceed the maximum";
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
    // An initial count above the maximum gives no object at all.
    EXPECT_EQ(CreateSemaphore(3, 2), nullptr);
}

TEST(Sync, WaitOnSeveralAnyAndAll)
{
    Handle a = CreateEvent(true, false), b = CreateEvent(true, false);
    std::vector<Handle> both{a, b};
    EXPECT_EQ(WaitForMultipleObjects(both, false, 5), WAIT_TIMEOUT);
    SetEvent(b);
    // Waiting for any one reports its index added to WAIT_OBJECT_0, and b is at index 1. Waiting
    // for all still times out, because a is not signalled yet.
    EXPECT_EQ(WaitForMultipleObjects(both, false, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(both, true, 5), WAIT_TIMEOUT);
    Handle t = CreateThread([&] {
        Sleep(20);
        SetEvent(a);
        return 0u;
    });
    EXPECT_EQ(WaitForMultipleObjects(both, true, 5000), WAIT_OBJECT_0);
    // The thread uses a through a reference, so it must be finished before the test returns.
    WaitForSingleObject(t, INFINITE);
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
}

TEST(Sync, ThreadHandleIsWaitableManyTimesAndKeepsTheExitCode)
{
    std::atomic<bool> go{false};
    uint32_t id = 0;
    Handle t = CreateThread([&] {
        while (!go)
            Sleep(1);
        return 42u;
    }, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    uint32_t code = 0;
    // The thread is held in its loop until go is set, so this query surely meets a running thread,
    // which has no exit code yet.
    EXPECT_FALSE(GetExitCodeThread(t, &code));
    go = true;
    std::vector<Handle> waiters;
    std::atomic<int> seen{0};
    // Three threads wait on one handle. If a wait used up its signal, as with an auto-reset event,
    // only one of them would count.
    for (int i = 0; i < 3; ++i)
        waiters.push_back(CreateThread([&] {
            if (WaitForSingleObject(t, 5000) == WAIT_OBJECT_0)
                ++seen;
            return 0u;
        }));
    for (auto& w : waiters)
        WaitForSingleObject(w, INFINITE);
    EXPECT_EQ(seen.load(), 3);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
}

TEST(Sync, SuspendedThreadRunsOnlyAfterResume)
{
    std::atomic<bool> ran{false};
    Handle t = CreateThread([&] {
        ran = true;
        return 0u;
    }, nullptr, true);
    // Gives a thread that was wrongly started the time to set the flag.
    Sleep(20);
    EXPECT_FALSE(ran.load());
    // At the lowest nice level the thread can wait seconds for a busy processor: no short limit.
    SetThreadPriority(t, THREAD_PRIORITY_IDLE);
    ResumeThread(t);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(ran.load());
}

TEST(Messages, QueueDeliversInOrderAndRefusesAfterClose)
{
    auto queue = std::make_shared<MessageQueue>();
    // The reference does not keep the queue alive: once the owner lets go of it, the window counts
    // as gone and posting fails.
    WindowRef ref = queue;
    EXPECT_TRUE(PostMessage(ref, WM_USER + 1, 1, 10));
    EXPECT_TRUE(PostMessage(ref, WM_USER + 2, 2, 20));
    EXPECT_TRUE(PostMessage(ref, WM_QUIT, 7, 0));
    std::vector<uint32_t> got;
    // The quit message ends the loop and its first parameter, 7, becomes the result. It is not
    // passed to the handler, so just the two user messages are collected.
    EXPECT_EQ(queue->Run([&](const Message& m) { got.push_back(m.message); }), 7u);
    EXPECT_EQ(got, (std::vector<uint32_t>{WM_USER + 1, WM_USER + 2}));
    queue->Close();
    EXPECT_FALSE(PostMessage(ref, WM_USER, 0, 0));
    queue.reset();
    EXPECT_FALSE(IsWindow(ref));
    EXPECT_FALSE(PostMessage(ref, WM_USER, 0, 0));
}

#include "platform/win/CompletionPort.h"

TEST(CompletionPort, EachPacketReachesOneWorkerAndCloseReleasesThemAll)
{
    CompletionPort port;
    std::atomic<int> sum{0}, done{0};
    std::vector<Handle> workers;
    for (int i = 0; i < 5; ++i)
        workers.push_back(CreateThread([&] {
            CompletionPacket p;
            // A false result ends the worker; with an infinite time-out that happens here when the
            // port is closed.
            while (port.GetQueuedCompletionStatus(p, INFINITE))
                sum += static_cast<int>(p.completionKey);
            ++done;
            return 0u;
        }));
    for (int k = 1; k <= 100; ++k)
        ASSERT_TRUE(port.PostQueuedCompletionStatus(0, static_cast<uintptr_t>(k), nullptr));
    // The keys 1 to 100 add up to 5050; a lost packet would leave the sum lower and one delivered
    // twice would raise it. Waiting for the sum before closing keeps the test independent of what
    // closing does with queued packets.
    for (int i = 0; i < 5000 && sum.load() != 5050; ++i)
        Sleep(1);
    port.Close();
    for (auto& w : workers)
        EXPECT_EQ(WaitForSingleObject(w, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(sum.load(), 5050);
    EXPECT_EQ(done.load(), 5);
    EXPECT_FALSE(port.PostQueuedCompletionStatus(0, 1, nullptr));
    CompletionPacket p;
    CompletionPort idle;
    // The port is still open here, so false also stands for a wait that ran out of time.
    EXPECT_FALSE(idle.GetQueuedCompletionStatus(p, 10)) << "time-out";
}
