// The dispatcher, the control handler fed by SIGTERM and SIGINT, status reports to a
// notification socket, and the event log's lines.
#include "platform/service/EventLog.h"
#include "platform/service/ServiceControl.h"
#include "platform/service/tests/NotifySocket.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/TestSupport.h"

namespace {

using namespace platform::service;

// Collects control codes from the handler's thread.
class Controls {
public:
    // The returned function holds a plain pointer to this object, so a Controls must outlive
    // whoever keeps the handler. The tests declare it ahead of the dispatcher call or the watch
    // for that reason.
    HandlerFunction Handler()
    {
        return [this](uint32_t control) {
            // Code and thread id are pushed under one lock, so index i in both vectors describes
            // the same call.
            std::lock_guard lock(m_lock);
            m_codes.push_back(control);
            m_threads.push_back(std::this_thread::get_id());
            m_changed.notify_all();
        };
    }
    // Waits until at least count codes have arrived in total, not count new ones, and returns a
    // copy of all of them. After five seconds it returns what is there, so a lost control shows up
    // as a failed comparison and not as a hang.
    std::vector<uint32_t> WaitFor(size_t count)
    {
        std::unique_lock lock(m_lock);
        m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_codes.size() >= count; });
        return m_codes;
    }
    // Throws std::out_of_range when control i has not arrived yet, so call WaitFor(i + 1) first.
    std::thread::id ThreadOf(size_t i)
    {
        std::lock_guard lock(m_lock);
        return m_threads.at(i);
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<uint32_t> m_codes;
    std::vector<std::thread::id> m_threads;
};

// Reads the action without changing it: sigaction with a null new action only fills in the current
// one. The tests compare the pointer from before and after a run.
void (*CurrentAction(int signal))(int)
{
    struct sigaction now {};
    sigaction(signal, nullptr, &now);
    return now.sa_handler;
}

TEST(ServiceDispatcher, RunsTheServiceOnTheCallingThreadAndTurnsSignalsIntoStops)
{
    const auto before = CurrentAction(SIGTERM);
    Controls controls;
    std::vector<std::string> args;
    std::thread::id mainThread;
    long registerError = -1;
    // The lambda is the service's main function. It fills args and mainThread by reference, and
    // the checks after the dispatcher returns read them.
    const long result = StartServiceCtrlDispatcher({{"TestService", [&](const std::vector<std::string>& a) {
        args = a;
        mainThread = std::this_thread::get_id();
        // The dispatcher's table holds only TestService, so another name gets no handle and the
        // error goes to the last argument.
        EXPECT_EQ(nullptr, RegisterServiceCtrlHandler("OtherService", controls.Handler(), &registerError));
        EXPECT_EQ(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, registerError);
        // A stop that comes before the handler is kept for it.
        kill(getpid(), SIGTERM);
        // Gives the signal time to be taken while no handler is registered. Without the pause the
        // stop could arrive after the registration below, and the kept stop would go untested.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandler("TestService", controls.Handler(), &registerError);
        EXPECT_NE(nullptr, handle);
        // The SIGTERM sent before the registration must be the one delivered here, as no other
        // signal has been sent yet.
        EXPECT_EQ(1u, controls.WaitFor(1).size());
        kill(getpid(), SIGINT);
        // SIGINT yields the same code as SIGTERM. The list has two entries because Controls keeps
        // the first stop as well.
        EXPECT_EQ((std::vector<uint32_t>{SERVICE_CONTROL_STOP, SERVICE_CONTROL_STOP}), controls.WaitFor(2));
        EXPECT_NE(mainThread, controls.ThreadOf(1)) << "controls arrive on the control thread";
        // One holder of the signals at a time.
        StopSignalWatch watch;
        // The running dispatcher already holds the signals, so a separate watch cannot start, and
        // the nested dispatcher below is refused too.
        EXPECT_FALSE(watch.Start(controls.Handler()));
        EXPECT_EQ(ERROR_SERVICE_ALREADY_RUNNING, StartServiceCtrlDispatcher({{"Inner", [](const auto&) {}}}));
    }}});
    EXPECT_EQ(0, result);
    EXPECT_EQ(std::vector<std::string>{"TestService"}, args);
    EXPECT_EQ(std::this_thread::get_id(), mainThread);
    EXPECT_EQ(before, CurrentAction(SIGTERM)) << "the signal's earlier action is back";
    EXPECT_EQ(nullptr, RegisterServiceCtrlHandler("TestService", controls.Handler(), &registerError))
        << "no handler outside a dispatcher";
    EXPECT_EQ(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, registerError);
    // A table without services is a bad parameter, not an empty run that succeeds.
    EXPECT_EQ(ERROR_INVALID_PARAMETER_CODE, StartServiceCtrlDispatcher({}));
}

TEST(StopSignalWatch, CallsItsHandlerUntilStopped)
{
    const auto before = CurrentAction(SIGINT);
    Controls controls;
    StopSignalWatch watch;
    // Must be an ASSERT: if the watch did not start, the signals sent below would meet the earlier
    // action, which by default ends the test process.
    ASSERT_TRUE(watch.Start(controls.Handler()));
    kill(getpid(), SIGINT);
    kill(getpid(), SIGTERM);
    // Both signals become the same code, so the comparison does not depend on which is delivered
    // first.
    EXPECT_EQ((std::vector<uint32_t>{SERVICE_CONTROL_STOP, SERVICE_CONTROL_STOP}), controls.WaitFor(2));
    watch.Stop();
    EXPECT_FALSE(watch.IsRunning());
    EXPECT_EQ(before, CurrentAction(SIGINT));
    // The signals are free again for the next holder.
    ASSERT_TRUE(watch.Start(controls.Handler()));
}

TEST(ServiceStatus, ReportsStatesToTheNotificationSocket)
{
    struct Case {
        uint32_t state;
        uint32_t exitCode;
        uint32_t waitHint;
        const char* message;
    };
    // The wait hint is in milliseconds and the message in microseconds: 3000 becomes 3000000. The
    // running case has the same hint but expects no timeout line, and a nonzero exit code is
    // appended to the stopped text in hexadecimal.
    const Case cases[] = {
        {SERVICE_START_PENDING, 0, 0, "STATUS=Starting"},
        {SERVICE_START_PENDING, 0, 3000, "STATUS=Starting\nEXTEND_TIMEOUT_USEC=3000000"},
        {SERVICE_RUNNING, 0, 3000, "READY=1\nSTATUS=Running"},
        {SERVICE_STOP_PENDING, 0, 0, "STOPPING=1\nSTATUS=Stopping"},
        {SERVICE_STOPPED, 0, 0, "STATUS=Stopped"},
        {SERVICE_STOPPED, 0x80004005u, 0, "STATUS=Stopped with exit code 0x80004005"},
    };
    platform::service::test::NotifySocket socket;
    StartServiceCtrlDispatcher({{"TestService", [&](const auto&) {
        // The handler ignores its controls, since this test needs only the handle.
        SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandler("TestService", [](uint32_t) {});
        // Inside the lambda a failed ASSERT leaves only the lambda, not the whole test. It
        // compiles because the lambda returns void.
        ASSERT_NE(nullptr, handle);
        for (const Case& c : cases) {
            SERVICE_STATUS status;
            status.dwCurrentState = c.state;
            status.dwWin32ExitCode = c.exitCode;
            status.dwWaitHint = c.waitHint;
            EXPECT_TRUE(SetServiceStatus(handle, status));
            // Each message is received before the next status is sent, so a mismatch points at its
            // own case.
            EXPECT_EQ(c.message, socket.Receive(2000)) << "state " << c.state;
        }
        unsetenv("NOTIFY_SOCKET");
        EXPECT_TRUE(SetServiceStatus(handle, SERVICE_STATUS{})) << "nobody to tell is no failure";
    }}});
    // A null handle is refused, unlike a missing socket, which counts as success.
    EXPECT_FALSE(SetServiceStatus(nullptr, SERVICE_STATUS{}));
}

TEST(EventLog, FormatsEventsAndHandsThemToTheSink)
{
    struct Case {
        uint32_t id;
        std::vector<std::string> strings;
        const char* text;
    };
    // Without strings the text ends in a full stop instead of a colon. Several strings are joined
    // by single blanks, so "a" and "b" give "Event 7: a b".
    const Case cases[] = {
        {1000, {"Service started."}, "Event 1000: Service started."},
        {1001, {}, "Event 1001."},
        {7, {"a", "b"}, "Event 7: a b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.text, FormatEventMessage({"S", EVENTLOG_INFORMATION_TYPE, 0, c.id, c.strings}));

    std::vector<EventRecord> seen;
    // The sink refers to the local vector, so it has to be taken out again before seen goes out of
    // scope.
    SetEventSink([&](const EventRecord& event) { seen.push_back(event); });
    EVENT_SOURCE_HANDLE source = RegisterEventSource("ZorvanTest");
    ASSERT_NE(nullptr, source);
    EXPECT_TRUE(ReportEvent(source, EVENTLOG_INFORMATION_TYPE, 0, 1003, {"Bad service request."}));
    EXPECT_TRUE(DeregisterEventSource(source));
    SetEventSink(nullptr);
    // An ASSERT, because the lines below index seen[0], which does not exist if the sink was never
    // called.
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("ZorvanTest", seen[0].source);
    EXPECT_EQ(1003u, seen[0].eventId);
    EXPECT_EQ(std::vector<std::string>{"Bad service request."}, seen[0].strings);

    // A source needs a name, and an event needs a source.
    EXPECT_EQ(nullptr, RegisterEventSource(""));
    EXPECT_FALSE(ReportEvent(nullptr, EVENTLOG_INFORMATION_TYPE, 0, 1, {}));
    // Without a sink the event goes to syslog; with no syslog daemon it is dropped quietly.
    source = RegisterEventSource("ZorvanTest");
    EXPECT_TRUE(ReportEvent(source, EVENTLOG_ERROR_TYPE, 0, 1, {"to syslog"}));
    DeregisterEventSource(source);
}

} // namespace
