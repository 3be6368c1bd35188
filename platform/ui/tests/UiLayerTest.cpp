/*
 * Exercises timers, posted messages, message boxes, popup menus and help on a live QApplication.
 * Timers and posted messages need the event loop, so those tests wait in qWaitFor, which runs it.
 * Message boxes and popups would wait for a user, so hooks record the call and give the answer at
 * once.
 */
#include "platform/ui/Dialogs.h"
#include "platform/ui/QtMessageTarget.h"
#include "platform/ui/Timers.h"
#include "platform/ui/tests/UiTestApp.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <QWidget>

#include <thread>

using namespace platform::ui;

namespace {

class UiLayer : public ::testing::Test {
protected:
    void SetUp() override { zorvan::test::UiApp(); }
};

TEST_F(UiLayer, SetTimerOnARunningIdRestartsIt)
{
    std::vector<uint32_t> fired;
    TimerSet timers([&](uint32_t id) { fired.push_back(id); });
    EXPECT_EQ(timers.SetTimer(0, 10), 0u);
    // A minute is longer than the wait below, so the expiries seen there can only come from the
    // restart with 5 ms.
    timers.SetTimer(102, 60000);
    EXPECT_EQ(timers.Interval(102), 60000u);
    timers.SetTimer(102, 5);                     // restart with the new period
    EXPECT_EQ(timers.Interval(102), 5u);
    // Two expiries are awaited because one alone wouldn't show that the timer repeats.
    EXPECT_TRUE(QTest::qWaitFor([&] { return fired.size() >= 2; }, 10000));
    EXPECT_EQ(fired[0], 102u);
    EXPECT_TRUE(timers.KillTimer(102));
    EXPECT_FALSE(timers.KillTimer(102));
    EXPECT_FALSE(timers.IsRunning(102));
    EXPECT_FALSE(timers.Fire(102));
}

TEST_F(UiLayer, MessagesPostedFromAnotherThreadRunOnTheWindowsThreadInOrder)
{
    auto* window = new QWidget;
    std::vector<uint32_t> got;
    bool onUiThread = true;
    QThread* ui = QThread::currentThread();
    auto target = std::make_shared<QtMessageTarget>(window, [&](const platform::win::Message& m) {
        onUiThread = onUiThread && QThread::currentThread() == ui;
        got.push_back(m.message);
    });
    std::thread poster([&] {
        for (uint32_t i = 0; i < 100; ++i)
            target->PostMessage(0x400 + i, i, 0);
    });
    // The poster is finished before the event loop runs, so all 100 messages have been posted by
    // then and must arrive in posting order.
    poster.join();
    EXPECT_TRUE(QTest::qWaitFor([&] { return got.size() == 100; }, 10000));
    EXPECT_TRUE(onUiThread);
    for (uint32_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], 0x400 + i);
    // The shared target outlives its window here, and a post must then report failure.
    delete window;
    EXPECT_FALSE(target->PostMessage(0x400, 0, 0));   // a destroyed window takes nothing
}

TEST_F(UiLayer, MessageBoxHookSeesTheFormattedStringAndAnswers)
{
    ASSERT_TRUE(Resources::Install("STRING 282 \"Failed to load DVD from %s.\"\nSTRING 275 \"no skin\""));
    std::vector<MessageBoxCall> calls;
    SetMessageBoxHook([&](const MessageBoxCall& c) {
        calls.push_back(c);
        return IDCANCEL;
    });
    EXPECT_EQ(MessageBoxById(nullptr, 282, MB_OK | MB_ICONERROR, {"/media/%s"}), IDCANCEL);
    EXPECT_EQ(MessageBoxById(nullptr, 275), IDCANCEL);
    // The hook refers to the local calls vector, so it is taken out before the test ends.
    SetMessageBoxHook(nullptr);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].text, "Failed to load DVD from /media/%s.");
    EXPECT_EQ(calls[0].flags, MB_OK | MB_ICONERROR);
    EXPECT_EQ(calls[1].stringId, 275u);
}

TEST_F(UiLayer, PopupOffersRouterStatesAndRoutesTheChoice)
{
    ASSERT_TRUE(Resources::Install(R"(MENU 216 "Repeat"
    ITEM 32862 "Repeat &Off"
    ITEM 32861 "Repeat &All"
    ITEM 32863 "Repeat O&ne"
    ITEM 32797 "&Next" GRAYED
END)"));
    CommandRouter router;
    int mode = 2, routed = 0;
    router.On(32797, [] {});
    // Tries to enable an item that the resource marks GRAYED; the resource must win.
    router.OnUpdate(32797, [](CommandState& s) { s.enabled = true; });
    router.On(32863, [&] { ++routed; });
    router.OnUpdate(32861, [&](CommandState& s) { s.checked = mode == 2; });
    router.OnUpdate(32862, [&](CommandState& s) { s.enabled = false; });
    PopupCall seen;
    SetPopupHook([&](const PopupCall& c) {
        seen = c;
        // Chooses "Repeat One", whose handler raises routed, so the id must be both returned and
        // sent through the router.
        return 32863u;
    });
    EXPECT_EQ(TrackPopupMenu(*Resources::LoadMenu(216), 10, 20, router, nullptr), 32863u);
    SetPopupHook(nullptr);
    EXPECT_EQ(routed, 1);
    ASSERT_EQ(seen.items.size(), 4u);
    // Items come in resource order: 0 is disabled by its update handler, 1 is checked because mode
    // is 2, and 3 is grayed.
    EXPECT_FALSE(seen.items[0].enabled);
    EXPECT_FALSE(seen.items[3].enabled) << "a grayed item stays disabled whatever its handler says";
    EXPECT_TRUE(seen.items[1].checked);
    EXPECT_FALSE(seen.items[2].checked);
    EXPECT_EQ(seen.x, 10);
    // The shortcut after the tab is cut off, while the & mark stays.
    EXPECT_EQ(MenuText("&Full Screen\tAlt+Enter"), "&Full Screen");
}

TEST_F(UiLayer, HelpForAContextWithoutAPageIsFalse)
{
    EXPECT_FALSE(ShowHelpContext(987654));
}

} // namespace
