#include "platform/ui/CopyDataReceiver.h"
#include "platform/ui/tests/UiTestApp.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QTest>
#include <QTimer>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>

using namespace platform::ui;
using namespace platform::win;

namespace {

// Non-blocking, so a full backlog fails at once instead of waiting for the event loop that runs
// on this very thread.
int ConnectRaw(const std::filesystem::path& socket)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A sender that stalls mid-frame and a flood of idle connections neither block the event loop
// nor keep a well-formed frame from being answered; the stalled one is dropped at the limit.
TEST(CopyDataReceiver, StalledAndFloodingSendersDoNotStopTheEventLoop)
{
    zorvan::test::UiApp();
    zorvan::test::TempRoot root;
    QObject context;
    std::vector<std::pair<uint32_t, size_t>> handled;
    auto window = ClassWindow::RegisterClass("Receiver");
    ASSERT_TRUE(window);
    const auto socket = window->Socket();
    CopyDataReceiver receiver(std::move(window), [&](uint32_t code, const std::vector<std::byte>& data) {
        handled.emplace_back(code, data.size());
        return LRESULT(7);
    }, &context);

    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(20);

    // Half a frame: the header announces 100 bytes, 3 follow.
    int stalled = ConnectRaw(socket);
    ASSERT_GE(stalled, 0);
    const char half[] = {'Z', 'C', 'D', '1', 0x51, 0x1F, 0, 0, 100, 0, 0, 0, 'a', 'b', 'c'};
    ASSERT_EQ(::send(stalled, half, sizeof half, MSG_NOSIGNAL), ssize_t(sizeof half));
    std::vector<int> flood;
    for (int i = 0; i < 40; ++i) {
        if (int fd = ConnectRaw(socket); fd >= 0)
            flood.push_back(fd);
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return receiver.OpenConnections() == CopyDataReceiver::kMaxConnections; }, 20000));

    auto found = FindWindow("Receiver");
    ASSERT_TRUE(found);
    // The flood holds every slot: the sender gets its connection closed, never a hang.
    for (int fd : flood)
        ::close(fd);
    ASSERT_TRUE(QTest::qWaitFor([&] { return receiver.OpenConnections() == 1; }, 20000));
    auto sender = std::async(std::launch::async, [&] {
        LRESULT result = 0;
        auto sent = SendCopyData(*found, 8081, "C\0l\0", 4, result);
        return sent == SendResult::Sent ? result : LRESULT(-1);
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return sender.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                20000));
    EXPECT_EQ(sender.get(), 7);
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0], std::make_pair(8081u, size_t(4)));

    const int before = ticks;
    ASSERT_TRUE(QTest::qWaitFor([&] { return receiver.OpenConnections() == 0; }, 20000))
        << "the stalled sender is dropped after the limit";
    EXPECT_GT(ticks, before) << "timers ran while the sender stalled";
    char reply[12];
    EXPECT_LE(::recv(stalled, reply, sizeof reply, 0), 0) << "dropped without a reply";
    EXPECT_EQ(handled.size(), 1u);
    ::close(stalled);
}

} // namespace
