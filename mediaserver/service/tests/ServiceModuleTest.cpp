// The module's command line, exit statuses and control handler, without starting anything.
#include "mediaserver/service/ServiceModule.h"

#include "platform/service/EventLog.h"
#include "platform/service/ServiceControl.h"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace {

using mediaserver::CommandLineAction;
using mediaserver::CServiceModule;
using mediaserver::ParseCommandLineAction;
using mediaserver::ProcessExitStatus;

TEST(ServiceCommandLine, FindsTheSwitchAfterDashOrSlashInAnyCase)
{
    struct Case {
        const char* line;
        CommandLineAction action;
    };
    // Each row pairs a command line with the expected action. Start is the answer whenever no
    // known switch is found; an unknown switch such as -verbose is passed over and the search goes
    // on to -Service.
    const Case cases[] = {
        {"", CommandLineAction::Start},
        {"-RegServer", CommandLineAction::RegServer},
        {"/regserver", CommandLineAction::RegServer},
        {"--REGSERVER", CommandLineAction::RegServer},
        {"-UnregServer", CommandLineAction::UnregServer},
        {"/UNREGSERVER", CommandLineAction::UnregServer},
        {"-Service", CommandLineAction::Service},
        {"/service", CommandLineAction::Service},
        {"RegServer", CommandLineAction::Start},           // no dash or slash
        {"-RegServerX", CommandLineAction::Start},
        {"-Reg Server", CommandLineAction::Start},
        {"/srv/media/Service", CommandLineAction::Start},  // a path is no switch
        {"-", CommandLineAction::Start},
        {"-verbose -Service", CommandLineAction::Service},
        {"-Service -UnregServer", CommandLineAction::Service},   // the first switch acts
        {"  \t/RegServer  ", CommandLineAction::RegServer},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.action, ParseCommandLineAction(c.line)) << '"' << c.line << '"';
}

// A process hands only the low eight bits of its status to its parent, so 256 or 0x80040100 would
// arrive as 0. Results from 0 to 255 pass unchanged, and the others become 1.
TEST(ServiceCommandLine, ExitStatusNeverTurnsAFailureIntoSuccess)
{
    struct Case {
        long result;
        int status;
    };
    // The int32_t casts give negative results, -2147467259 for 0x80004005, while the direct cast
    // to a 64-bit long stays positive at 2147942405. Both forms have to end as 1.
    const Case cases[] = {
        {0, 0},
        {2, 2},                                               // ERROR_FILE_NOT_FOUND
        {255, 255},
        {256, 1},
        {static_cast<int32_t>(0x80004005u), 1},               // E_FAIL
        {static_cast<int32_t>(0x80040100u), 1},               // low byte 0
        {static_cast<long>(0x80070005u), 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.status, ProcessExitStatus(c.result)) << c.result;
}

TEST(ServiceHandler, StopPostsQuitAndUnknownControlsAreLogged)
{
    std::vector<platform::service::EventRecord> events;
    platform::service::SetEventSink([&](const platform::service::EventRecord& e) { events.push_back(e); });
    // An empty class table is enough, because Handler is called directly and the module is never
    // started.
    CServiceModule module({});
    platform::win::Message message;
    for (uint32_t control : {platform::service::SERVICE_CONTROL_PAUSE, platform::service::SERVICE_CONTROL_CONTINUE,
                             platform::service::SERVICE_CONTROL_INTERROGATE,
                             platform::service::SERVICE_CONTROL_SHUTDOWN}) {
        module.Handler(control);
        // A false result means the queue is empty, so none of these controls, SHUTDOWN included,
        // has asked the loop to end.
        EXPECT_FALSE(module.MainQueue().PeekMessage(message)) << "control " << control << " changes nothing";
    }
    EXPECT_TRUE(events.empty());

    module.Handler(platform::service::SERVICE_CONTROL_STOP);
    // Peeking also takes the message out, which is why the queue can be expected empty again after
    // the unknown control below.
    ASSERT_TRUE(module.MainQueue().PeekMessage(message));
    EXPECT_EQ(platform::win::WM_QUIT, message.message);

    module.Handler(200);
    // The sink refers to the local events vector, so it is removed before that vector goes out of
    // scope.
    platform::service::SetEventSink(nullptr);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("ZorvanService", events[0].source);
    EXPECT_EQ(mediaserver::kEventBadServiceRequest, events[0].eventId);
    EXPECT_EQ(std::vector<std::string>{"Bad service request."}, events[0].strings);
    EXPECT_FALSE(module.MainQueue().PeekMessage(message));
}

} // namespace
