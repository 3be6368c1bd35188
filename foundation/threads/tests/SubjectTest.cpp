/*
 * Checks the order in which a subject calls its observers, attaching during a notification, and
 * use from a second thread. Recorders append their name and the code to one shared string, so a
 * single comparison proves both who was called and in which order.
 */
#include "foundation/threads/Subject.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {
// Can attach one further observer from inside its first notification; the pointer is then cleared
// so that later notifications do not attach again.
struct Recorder : CObserver {
    std::string name;
    std::string* log;
    CSubject* attachOnNotify = nullptr;
    CObserver* toAttach = nullptr;
    uint8_t flagSeen = 0;
    Recorder(std::string n, std::string* l) : name(std::move(n)), log(l) {}
    void OnNotify(CSubject* subject, int32_t code, void*) override
    {
        // Copied during the call, because the flag is back to 0 by the time the test can look.
        flagSeen = m_inNotification;
        *log += name + std::to_string(code) + " ";
        if (attachOnNotify) {
            attachOnNotify->Attach(toAttach); // re-entrant on the notifying thread
            attachOnNotify = nullptr;
        }
        (void)subject;
    }
};
} // namespace

TEST(Subject, OrderFrontAttachAndReentrantAttachDuringNotify)
{
    std::string log;
    CSubject s;
    Recorder a("A", &log), b("B", &log), c("C", &log), d("D", &log);
    EXPECT_TRUE(s.Attach(&a));
    EXPECT_TRUE(s.Attach(&b));
    EXPECT_FALSE(s.Attach(&a)) << "already attached";
    EXPECT_TRUE(s.Attach(&c, false));
    EXPECT_EQ(c.m_inNotification, 1) << "front attach sets the flag";
    EXPECT_EQ(a.m_inNotification, 0);
    b.attachOnNotify = &s;
    b.toAttach = &d;
    s.Notify(3, nullptr);
    EXPECT_EQ(log, "C3 A3 B3 D3 ") << "C first; D attached during the walk is reached";
    EXPECT_EQ(a.flagSeen, 1);
    EXPECT_EQ(a.m_inNotification, 0) << "flags cleared when the notification ends";
    EXPECT_EQ(s.GetLastCode(), 3);
    s.DetachAll();
    // With nobody attached the code is still remembered, while the log stays as it was.
    s.Notify(9, nullptr);
    EXPECT_EQ(s.GetLastCode(), 9);
    EXPECT_EQ(log, "C3 A3 B3 D3 ");
}

TEST(Subject, UsableFromOtherThreadsAfterAFailedAttach)
{
    std::string log;
    CSubject s;
    Recorder a("A", &log);
    s.Attach(&a);
    EXPECT_FALSE(s.Attach(&a));
    // If the failed Attach had left a lock held on the main thread, Notify would block here and
    // the join would never return.
    std::thread t([&] { s.Notify(1, nullptr); });
    t.join();
    EXPECT_EQ(log, "A1 ");
}
