// The local control socket between a client and a stand-in device object: every method with
// its arguments and HRESULT, callback windows and their notifications, peers that do not read,
// malformed calls, peers of another user, and the socket file's life.
#include "mediaserver/upnp/LocalControl.h"
#include "mediaserver/upnp/LocalControlServer.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace localcontrol;
using platform::com::E_INVALIDARG;
using platform::com::E_NOTIMPL;
using platform::com::E_POINTER;
using platform::com::HRESULT;
using platform::com::MakeHResult;
using platform::com::S_FALSE;
using platform::com::S_OK;

// Records each call as text and answers with a result per method; callback windows form a
// set as on the device object.
class FakeDevice final : public platform::com::CUnknown, public IUlvexUPnPDeviceControl, public IUlvexWatchFolder {
public:
    FakeDevice() : CUnknown("FakeDevice", nullptr) {}
    DECLARE_IUNKNOWN

    HRESULT ContainerUpdateIDExists(const char* id) override { return Record("ContainerUpdateIDExists", id, 0x101); }
    HRESULT AddContainerUpdateID(const char* id) override { return Record("AddContainerUpdateID", id, 0x102); }
    HRESULT DeleteContainerUpdateID(const char* id) override { return Record("DeleteContainerUpdateID", id, 0x103); }
    HRESULT SendContainerUpdateIDsEvent() override { return Record("SendContainerUpdateIDsEvent", "", 0x104); }
    HRESULT SendSystemUpdateIDEvent() override { return Record("SendSystemUpdateIDEvent", "", 0x105); }
    HRESULT AddCallbackWnd(int32_t hWnd) override
    {
        std::lock_guard lock(m_lock);
        m_calls.push_back("AddCallbackWnd(" + std::to_string(hWnd) + ")");
        // insert().second is false for a handle already in the set, so a repeated registration
        // answers S_FALSE while the call is still recorded.
        return m_windows.insert(hWnd).second ? S_OK : S_FALSE;
    }
    HRESULT DeleteCallbackWnd(int32_t hWnd) override
    {
        std::lock_guard lock(m_lock);
        m_calls.push_back("DeleteCallbackWnd(" + std::to_string(hWnd) + ")");
        // Waking the waiter before the erase is harmless: it cannot recheck its condition until
        // m_lock is released, which happens after the return expression has removed the handle.
        m_changed.notify_all();
        return m_windows.erase(hWnd) ? S_OK : S_FALSE;
    }
    HRESULT Exists(const char* path) override { return Record("Exists", path, 0x203); }
    HRESULT Add(const char* path) override { return Record("Add", path, 0x204); }
    HRESULT Delete(const char* path) override { return Record("Delete", path, 0x205); }
    HRESULT SearchFolder(const char* path, int32_t update) override
    {
        return Record("SearchFolder", path, 0x206, update);
    }
    HRESULT IsSubfolder(const char* path) override { return Record("IsSubfolder", path, 0x207); }
    HRESULT SearchPlaylist(const char* path, int32_t update) override
    {
        return Record("SearchPlaylist", path, 0x208, update);
    }

    // Gives each method its own failure code, for example 0x203 becomes 0x80040203, so a call
    // dispatched to the wrong method or a result replaced on the way shows up in the comparison.
    static HRESULT ResultOf(uint32_t method) { return MakeHResult(0x80040000u | method); }

    // Copies the list under the lock, so a test can compare it while other threads may still be
    // recording.
    std::vector<std::string> Calls()
    {
        std::lock_guard lock(m_lock);
        return m_calls;
    }
    // Returns true as soon as the handle is absent and false if it is still registered after 10 s.
    // A handle that was never added also counts as gone, so a test has to register it first for
    // the answer to mean anything.
    bool WaitForWindowGone(int32_t hWnd)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, 10s, [&] { return !m_windows.count(hWnd); });
    }

private:
    // A null text is logged as <null> and answered with E_POINTER, while an empty text is logged
    // as nothing between the brackets and gets the method's usual result. That keeps the two
    // distinguishable after their trip through the socket.
    HRESULT Record(const char* method, const char* text, uint32_t number, int32_t extra = -1)
    {
        std::lock_guard lock(m_lock);
        std::string call = std::string(method) + "(" + (text ? text : "<null>");
        // -1 stands for "no second argument", so an update value of -1 would be missing from the
        // recorded text; the cases below use 0 and 1.
        if (extra != -1)
            call += "," + std::to_string(extra);
        m_calls.push_back(call + ")");
        if (!text)
            return E_POINTER;
        return ResultOf(number);
    }

    // Guards both m_calls and m_windows. m_changed is signalled only when a window is deleted.
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_calls;
    std::set<int32_t> m_windows;
};

class LocalControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_socket = m_dir.path() / "control.sock";
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // listening server.
        ASSERT_EQ(m_server.Start(m_socket), S_OK);
    }

    // ASSERT macros need a function returning void, so a failed connection is only noted here and
    // the test carries on with an unconnected client.
    LocalControlClient& Connected(LocalControlClient& client)
    {
        EXPECT_TRUE(client.Connect(m_socket));
        return client;
    }

    // Everything but event and path is fixed, so two calls with the same arguments can be compared
    // byte for byte, as the notification test does.
    static std::array<uint8_t, kFolderNotifyRecordSize> Record(int32_t event, const std::string& path)
    {
        return EncodeFolderNotifyRecord(MakeFolderNotifyRecord(event, 3, path, "", 17));
    }

    zorvan::test::TempDir m_dir;
    fs::path m_socket;
    FakeDevice m_device;
    // Declared last so that it is destroyed first, while the device it points to and the folder
    // holding its socket still exist. The same object is passed twice because it implements both
    // interfaces.
    LocalControlServer m_server{&m_device, &m_device};
};

// One call through the client, the text the device must have logged for it, and the HRESULT the
// client must get back.
struct MethodCase {
    std::function<HRESULT(LocalControlClient&)> call;
    const char* recorded;
    HRESULT result;
};

// The order of the rows matters, as they run against one device: adding window -5 twice gives S_OK
// then S_FALSE, and deleting it twice gives the same pair. Other rows cover a negative number,
// non-ASCII text, an empty text and a null pointer.
const MethodCase kMethodCases[] = {
    {[](auto& c) { return c.ContainerUpdateIDExists("bnx-pn:7"); }, "ContainerUpdateIDExists(bnx-pn:7)",
     FakeDevice::ResultOf(0x101)},
    {[](auto& c) { return c.AddContainerUpdateID("bnx-wf:3:/Müsik/日本"); }, "AddContainerUpdateID(bnx-wf:3:/Müsik/日本)",
     FakeDevice::ResultOf(0x102)},
    {[](auto& c) { return c.DeleteContainerUpdateID(""); }, "DeleteContainerUpdateID()", FakeDevice::ResultOf(0x103)},
    {[](auto& c) { return c.SendContainerUpdateIDsEvent(); }, "SendContainerUpdateIDsEvent()", FakeDevice::ResultOf(0x104)},
    {[](auto& c) { return c.SendSystemUpdateIDEvent(); }, "SendSystemUpdateIDEvent()", FakeDevice::ResultOf(0x105)},
    {[](auto& c) { return c.AddCallbackWnd(-5); }, "AddCallbackWnd(-5)", S_OK},
    {[](auto& c) { return c.AddCallbackWnd(-5); }, "AddCallbackWnd(-5)", S_FALSE},
    {[](auto& c) { return c.DeleteCallbackWnd(-5); }, "DeleteCallbackWnd(-5)", S_OK},
    {[](auto& c) { return c.DeleteCallbackWnd(-5); }, "DeleteCallbackWnd(-5)", S_FALSE},
    {[](auto& c) { return c.Exists("/srv/Media"); }, "Exists(/srv/Media)", FakeDevice::ResultOf(0x203)},
    {[](auto& c) { return c.Add("/srv/Media Ünï"); }, "Add(/srv/Media Ünï)", FakeDevice::ResultOf(0x204)},
    {[](auto& c) { return c.Delete("/srv/Media"); }, "Delete(/srv/Media)", FakeDevice::ResultOf(0x205)},
    {[](auto& c) { return c.SearchFolder("/srv/Media/a", 1); }, "SearchFolder(/srv/Media/a,1)", FakeDevice::ResultOf(0x206)},
    {[](auto& c) { return c.IsSubfolder("/srv"); }, "IsSubfolder(/srv)", FakeDevice::ResultOf(0x207)},
    {[](auto& c) { return c.SearchPlaylist("/srv/x.m3u", 0); }, "SearchPlaylist(/srv/x.m3u,0)", FakeDevice::ResultOf(0x208)},
    {[](auto& c) { return c.Exists(nullptr); }, "Exists(<null>)", E_POINTER},
};

TEST_F(LocalControlTest, EveryMethodCarriesItsArgumentsAndResult)
{
    LocalControlClient client;
    Connected(client);
    std::vector<std::string> expected;
    for (const MethodCase& c : kMethodCases) {
        SCOPED_TRACE(c.recorded);
        EXPECT_EQ(c.call(client), c.result);
        expected.push_back(c.recorded);
    }
    // Comparing the whole list also catches a call that reached the device twice, not at all or
    // out of order, which the results alone could miss.
    EXPECT_EQ(m_device.Calls(), expected);
}

TEST_F(LocalControlTest, NotificationsReachTheConnectionThatRegisteredTheWindow)
{
    LocalControlClient first;
    LocalControlClient second;
    Connected(first);
    Connected(second);
    ASSERT_EQ(first.AddCallbackWnd(7), S_OK);
    ASSERT_EQ(second.AddCallbackWnd(7), S_FALSE);   // the window belongs to the first
    ASSERT_EQ(second.AddCallbackWnd(9), S_OK);

    const auto record = Record(kFolderNotifyAdded, "/srv/Media/New");
    // Handle 7 has an owner and is accepted; 8 was registered by nobody, so sending to it must
    // report false.
    EXPECT_TRUE(m_server.SendCopyData(7, kFolderNotifyCopyDataId, record));
    EXPECT_FALSE(m_server.SendCopyData(8, kFolderNotifyCopyDataId, record));
    Notification received;
    ASSERT_TRUE(first.WaitNotification(received, 5000));
    EXPECT_EQ(received.hWnd, 7);
    EXPECT_EQ(received.dwData, kFolderNotifyCopyDataId);
    EXPECT_EQ(received.data, record);
    // Waits for something that must not come, so a passing run spends the full 200 ms here.
    EXPECT_FALSE(second.WaitNotification(received, 200));

    // A notification that arrives during a call is kept for afterwards.
    EXPECT_TRUE(m_server.SendCopyData(9, kFolderNotifyCopyDataId, Record(kFolderNotifyRemoved, "/a")));
    // Gives the notification time to reach the client's socket before the call, so that Exists has
    // to read past it to find its own reply.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(second.Exists("/a"), FakeDevice::ResultOf(0x203));
    ASSERT_TRUE(second.WaitNotification(received, 5000));
    EXPECT_EQ(received.hWnd, 9);
    EXPECT_EQ(received.data, Record(kFolderNotifyRemoved, "/a"));

    // The window goes with its connection.
    first.Close();
    // Closing is noticed on the server's side at some later moment. Until the device has dropped
    // handle 7, the registration at the end would get S_FALSE instead of S_OK.
    EXPECT_TRUE(m_device.WaitForWindowGone(7));
    EXPECT_FALSE(m_server.SendCopyData(7, kFolderNotifyCopyDataId, record));
    EXPECT_EQ(second.AddCallbackWnd(7), S_OK);
}

TEST_F(LocalControlTest, AClientThatDoesNotReadIsDroppedInsteadOfWaitedFor)
{
    LocalControlClient idle;
    Connected(idle);
    ASSERT_EQ(idle.AddCallbackWnd(1), S_OK);
    const auto record = Record(kFolderNotifyAdded, "/srv/Media/New");
    int sent = 0;
    // Far more than the socket buffers and the outbox hold; every call returns at once.
    for (int i = 0; i < 20000 && m_server.SendCopyData(1, kFolderNotifyCopyDataId, record); ++i)
        ++sent;
    // Fewer than 20000 means the loop ended because SendCopyData returned false; more than 10
    // means a reasonable backlog was accepted before that.
    EXPECT_LT(sent, 20000);
    EXPECT_GT(sent, 10);
    // The idle client stays open to the end of the test, so the removal of its window must come
    // from the server dropping the connection.
    EXPECT_TRUE(m_device.WaitForWindowGone(1));

    // Others are still served.
    LocalControlClient other;
    Connected(other);
    EXPECT_EQ(other.IsSubfolder("/x"), FakeDevice::ResultOf(0x207));
}

// Sends raw bytes and returns what comes back before the peer closes or 1 s passes.
std::string RawExchange(const fs::path& socketPath, const std::string& bytes)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole test process.
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    // The limit applies to each recv separately, so it measures silence, not the length of the
    // whole exchange.
    timeval timeout{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string answer;
    char chunk[256];
    // recv gives 0 when the peer closes and -1 on timeout or error. Both end the loop, so the
    // returned bytes do not tell which it was.
    for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
        answer.append(chunk, static_cast<size_t>(got));
    ::close(fd);
    return answer;
}

// Builds the exact frame expected as an answer: the reply marker, the number of the method called
// and its result.
std::string Reply(LocalMethod method, HRESULT hr)
{
    return FrameWriter().UInt32(kFrameReply).UInt32(static_cast<uint32_t>(method)).Int32(hr).Frame();
}

TEST_F(LocalControlTest, MalformedCallsAreRefused)
{
    // A text with an odd byte count, a call with an argument too many, an unknown method.
    const std::string oddText = FrameWriter().UInt32(0x203).Bytes(reinterpret_cast<const uint8_t*>("\1\3\0\0\0abc"), 8).Frame();
    const std::string extra = FrameWriter().UInt32(0x104).Int32(1).Frame();
    const std::string unknown = FrameWriter().UInt32(0x999).Frame();
    // All three frames go out in one write, so the server has to split them and answer in order.
    // The later replies also show that a refused call leaves the connection usable.
    EXPECT_EQ(RawExchange(m_socket, oddText + extra + unknown),
              Reply(LocalMethod::Exists, E_INVALIDARG) + Reply(LocalMethod::SendContainerUpdateIDsEvent, E_INVALIDARG) +
                  Reply(static_cast<LocalMethod>(0x999), E_NOTIMPL));
    // A frame announcing more than any call needs ends the connection.
    EXPECT_EQ(RawExchange(m_socket, FrameWriter().UInt32(kMaxFrameBody + 1).Body()), "");
    // The refusals must happen before dispatch, so the device has logged nothing.
    EXPECT_TRUE(m_device.Calls().empty());

    LocalControlClient client;
    Connected(client);
    EXPECT_EQ(client.Delete("/x"), FakeDevice::ResultOf(0x205));
}

TEST_F(LocalControlTest, PeersOfAnotherUserAreRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    // A socket that another user could reach, so that only the peer check stands in the way.
    const fs::path open = m_dir.path() / "open";
    // The umask can reduce the mode of a new folder, so the modes are set explicitly. Without
    // search permission on both folders the child would be stopped by the path and never get as
    // far as the peer check.
    fs::create_directory(open);
    ::chmod(m_dir.path().c_str(), 0755);
    ::chmod(open.c_str(), 0777);
    LocalControlServer server(&m_device, &m_device);
    // Start has to come before the mode change, since it creates the socket file; connecting needs
    // write permission on that file.
    ASSERT_EQ(server.Start(open / "control.sock"), S_OK);
    ::chmod((open / "control.sock").c_str(), 0777);

    // The child reports through its exit code: 0 for closed unanswered, 1 for answered, 2 to 5 for
    // a step that failed earlier. It leaves with _exit so that the fixture's destructors and the
    // test framework's exit handlers do not run a second time.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group must change first, because after setuid the process no longer has the right to
        // change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        // The client sees from the listener's credentials that it will be refused.
        LocalControlClient client;
        if (client.Connect(open / "control.sock") || client.ConnectError() != EACCES || client.ServiceUser() != 0)
            ::_exit(3);
        // A peer that calls all the same has its connection closed unanswered.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, (open / "control.sock").c_str());
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            ::_exit(4);
        FrameWriter call;
        // A well-formed call that an accepted peer would get answered, so silence can only be due
        // to who is calling.
        call.UInt32(static_cast<uint32_t>(LocalMethod::Exists)).Text("/x");
        const std::string frame = call.Frame();
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        char answer[64];
        // poll also returns 1 when the peer hangs up, which is the expected case; any other return
        // value means nothing happened within 60 s or poll failed.
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 60000) != 1)
            ::_exit(5);
        ::_exit(::recv(fd, answer, sizeof answer, 0) <= 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code is meaningful only after a normal exit, so a child killed by a signal must be
    // ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(m_device.Calls().empty());
}

TEST(LocalControlSocket, LivesInTheRuntimeFolderAndReplacesOnlyAStaleFile)
{
    // Has to exist before SocketPath() is called, as the path is expected under this root.
    zorvan::test::TempRoot root;
    FakeDevice device;
    const auto path = SocketPath();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->parent_path(), root.path() / "Run");

    // A socket file left behind by a service that ended without removing it.
    {
        fs::create_directories(path->parent_path());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path->c_str());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // bind creates the socket file and close does not remove it, which leaves a file that
        // nobody listens on.
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    LocalControlServer first(&device, &device);
    ASSERT_EQ(first.Start(), S_OK);
    struct stat info {};
    ASSERT_EQ(::stat(path->c_str(), &info), 0);
    // Only the owner may read or write the socket; the mask strips the file type bits from the
    // mode.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    LocalControlServer second(&device, &device);
    EXPECT_EQ(second.Start(), platform::com::HRESULT_FROM_WIN32(183));   // a live service answers there

    // Connecting after the failed second start also shows that the attempt left the first server's
    // socket file in place.
    LocalControlClient client;
    ASSERT_TRUE(client.Connect());
    EXPECT_EQ(client.IsSubfolder("/x"), FakeDevice::ResultOf(0x207));
    // The client is still connected here, so its next call must fail with RPC_E_DISCONNECTED, and
    // with the file gone a new connection fails too.
    first.Stop();
    EXPECT_FALSE(fs::exists(*path));
    EXPECT_EQ(client.IsSubfolder("/x"), RPC_E_DISCONNECTED);
    EXPECT_FALSE(client.Connect());
}

} // namespace
