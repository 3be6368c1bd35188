/*
 * Exercises window messages sent over Unix sockets, and the named mutex, with real forked
 * processes and socket files. Tests register a window inside a temporary root, look it up by class
 * name and send to it. ServeOne plays the receiving side, while ConnectRaw and Header make
 * connections and frames by hand for input that the normal sender would not produce. Forked
 * children report through pipes or exit codes and end by _exit or a kill, so they do not run on
 * into the parent's test code.
 */
#include "platform/win/CopyData.h"

#include "platform/win/Folders.h"
#include "tests/support/TestSupport.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

using namespace platform::win;
namespace fs = std::filesystem;

namespace {

// Serves one frame of `window` on this thread: accepts, collects, answers `result`. Returns the
// connection's final state (Complete when a frame was answered).
CopyDataConnection::State ServeOne(ClassWindow& window, LRESULT result, uint32_t* dwData = nullptr,
                                   std::vector<std::byte>* data = nullptr)
{
    pollfd p{window.ListenFd(), POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1)
        return CopyDataConnection::State::Reading;
    int fd = window.Accept();
    if (fd < 0)
        return CopyDataConnection::State::Closed;
    CopyDataConnection c(fd);
    // Feed is tried before each wait and again whenever the socket turns readable, so a frame that
    // arrives in pieces is collected across several rounds.
    while (c.Feed() == CopyDataConnection::State::Reading) {
        pollfd q{c.Fd(), POLLIN, 0};
        if (::poll(&q, 1, 20000) != 1)
            return CopyDataConnection::State::Reading;
    }
    const auto state = c.GetState();
    if (state == CopyDataConnection::State::Complete) {
        if (dwData)
            *dwData = c.dwData();
        if (data)
            *data = c.Data();
        c.Reply(result);
    }
    return state;
}

// Opens a plain stream connection so that a test can write bytes of its own choosing. The address
// starts zeroed and at most one byte less than its path field is copied, so the path stays
// terminated. Returns -1 when the connection fails; otherwise the caller closes the descriptor.
int ConnectRaw(const fs::path& socket)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Builds the 12-byte frame header: three 32-bit values, lowest byte first whatever the machine's
// own order. 8083 is 0x1F93 and becomes the bytes 93 1F 00 00.
std::string Header(uint32_t magic, uint32_t dwData, uint32_t cbData)
{
    std::string h;
    for (uint32_t v : {magic, dwData, cbData})
        for (int i = 0; i < 4; ++i)
            h += static_cast<char>(v >> (8 * i));
    return h;
}

TEST(CopyData, FramesReachTheWindowAndTheResultComesBack)
{
    zorvan::test::TempRoot root;
    auto window = ClassWindow::RegisterClass("Zorvan Test/Class");
    ASSERT_TRUE(window);
    auto found = FindWindow("ZORVAN TEST/class");   // without regard to case
    ASSERT_TRUE(found);
    EXPECT_EQ(found->pid, getpid());
    EXPECT_EQ(found->socket, window->Socket());
    EXPECT_FALSE(FindWindow("Zorvan Test"));

    // 3 MiB, with a pattern that steps by 7 and wraps at 256 (0, 7, 14 ... 252, 3), so a lost or
    // shifted byte shows up in the comparison.
    std::vector<std::byte> payload(3 << 20);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::byte>(i * 7);
    for (const auto& bytes : {std::vector<std::byte>{}, payload}) {
        // SendCopyData waits for the answer that this thread gives in ServeOne, so it runs on a
        // thread of its own. The locals it refers to outlive it, because get() waits for it within
        // the same round.
        auto sender = std::async(std::launch::async, [&] {
            LRESULT result = 0;
            auto sent = SendCopyData(*found, 8083, bytes.data(), bytes.size(), result);
            return std::make_pair(sent, result);
        });
        uint32_t code = 0;
        std::vector<std::byte> got;
        // The result has a bit above the low 32, so one cut to 32 bits would come back as 5.
        EXPECT_EQ(ServeOne(*window, LRESULT(0x100000005), &code, &got), CopyDataConnection::State::Complete);
        auto [sent, result] = sender.get();
        EXPECT_EQ(sent, SendResult::Sent);
        EXPECT_EQ(result, LRESULT(0x100000005)) << "the whole 64-bit result";
        EXPECT_EQ(code, 8083u);
        EXPECT_TRUE(got == bytes) << got.size() << " bytes arrived of " << bytes.size();
    }
    window.reset();
    EXPECT_FALSE(FindWindow("zorvan test/class")) << "unregistered with its object";
}

TEST(CopyData, BadFramesAreDroppedWithoutAllocatingTheirSize)
{
    zorvan::test::TempRoot root;
    auto window = ClassWindow::RegisterClass("Bad");
    ASSERT_TRUE(window);
    struct Case { const char* what; std::string bytes; bool closeAfter; CopyDataConnection::State state; };
    const Case cases[] = {
        {"wrong magic", Header(0x12345678, 8083, 2) + "ab", false, CopyDataConnection::State::Closed},
        {"20 MiB announced", Header(0x3144435A, 8083, 20u << 20) + "ab", false, CopyDataConnection::State::Closed},
        {"half a header", Header(0x3144435A, 8083, 4).substr(0, 7), true, CopyDataConnection::State::Closed},
        {"half a payload", Header(0x3144435A, 8083, 10) + "abcd", false, CopyDataConnection::State::Reading},
        {"half a payload, then gone", Header(0x3144435A, 8083, 10) + "abcd", true, CopyDataConnection::State::Closed},
    };
    for (const auto& c : cases) {
        int client = ConnectRaw(window->Socket());
        ASSERT_GE(client, 0) << c.what;
        ASSERT_EQ(::send(client, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), ssize_t(c.bytes.size())) << c.what;
        // Only the sending direction is shut, so the receiver reads the bytes and then the end of
        // the stream while the client's descriptor stays open.
        if (c.closeAfter)
            ::shutdown(client, SHUT_WR);
        pollfd p{window->ListenFd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 20000), 1) << c.what;
        CopyDataConnection conn(window->Accept());
        // Read until the state settles: the bytes are all in the socket already.
        auto state = conn.Feed();
        // Only frames followed by an end of stream are waited for, as the unfinished payload
        // without one is meant to stay in Reading. The limit is 100 rounds of at most 200 ms,
        // about 20 seconds.
        for (int i = 0; i < 100 && state == CopyDataConnection::State::Reading && c.closeAfter; ++i) {
            pollfd q{conn.Fd(), POLLIN, 0};
            ::poll(&q, 1, 200);
            state = conn.Feed();
        }
        EXPECT_EQ(state, c.state) << c.what;
        // Capacity rather than size is checked, because memory reserved from the announced length
        // would show only there.
        EXPECT_LE(conn.Data().capacity(), size_t(64 << 10)) << c.what;
        ::close(client);
    }
    // The sender refuses oversized frames itself.
    LRESULT result = 0;
    auto found = FindWindow("Bad");
    ASSERT_TRUE(found);
    std::vector<std::byte> big(kMaxCopyData + 1);
    EXPECT_EQ(SendCopyData(*found, 8083, big.data(), big.size(), result), SendResult::Refused);
}

TEST(CopyData, AReceiverThatNeverAnswersTimesTheSenderOut)
{
    zorvan::test::TempRoot root;
    auto window = ClassWindow::RegisterClass("Deaf");
    ASSERT_TRUE(window);
    auto found = FindWindow("Deaf");
    ASSERT_TRUE(found);
    LRESULT result = 0;
    // Nobody calls Accept here: the kernel completes a connection to a listening socket by itself,
    // so the sender gets through and then waits in vain for an answer until its 300 ms are over.
    EXPECT_EQ(SendCopyData(*found, 8081, "x", 1, result, std::chrono::milliseconds(300)), SendResult::TimedOut);
    EXPECT_EQ(SendRawFrame(*found, 8081, 10, "x", 1, result, std::chrono::milliseconds(300)), SendResult::TimedOut);
}

// A process that registered a class and marked itself, then died without cleaning up.
int DeadProcessWithWindow(const std::string& cls, const std::string& prop)
{
    pid_t child = fork();
    if (child == 0) {
        auto w = ClassWindow::RegisterClass(cls);
        SetProp(prop, 1);
        const bool ok = w != nullptr;
        (void)w.release();   // no destructor: the socket file stays, as after kill -9
        // Leaves without running exit handlers or static destructors, which could tidy up what the
        // test needs left behind.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    // Until it is reaped, a dead child still holds its pid and looks like an existing process.
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? child : -1;
}

TEST(CopyData, StaleWindowsAndMarkersAreRemovedAndTheNewestLiveWindowComesFirst)
{
    zorvan::test::TempRoot root;
    const int dead = DeadProcessWithWindow("Player", "ZorvanMediaPlayer");
    ASSERT_GT(dead, 0);
    const fs::path run = root / "Run";
    ASSERT_TRUE(fs::exists(run / ("player." + std::to_string(dead) + ".sock")));
    ASSERT_TRUE(fs::exists(run / ("prop.zorvanmediaplayer." + std::to_string(dead))));
    // The lookups do the cleaning: they find nothing, and the checks after them expect both files
    // to be gone.
    EXPECT_FALSE(FindWindowWithProp("ZorvanMediaPlayer"));
    EXPECT_FALSE(FindWindow("Player"));
    EXPECT_FALSE(fs::exists(run / ("player." + std::to_string(dead) + ".sock")));
    EXPECT_FALSE(fs::exists(run / ("prop.zorvanmediaplayer." + std::to_string(dead))));

    // A socket file whose process lives but that nobody listens on (a reused pid) is stale too.
    const fs::path deaf = run / ("player." + std::to_string(getppid()) + ".sock");
    {
        // The parent process supplies a pid that is alive yet not this one's. bind creates the
        // socket file, and since listen is not called, a connection to it is refused.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, deaf.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);   // bound, never listening
    }
    auto mine = ClassWindow::RegisterClass("Player");
    ASSERT_TRUE(mine);
    auto all = FindWindows("player");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].pid, getpid());
    EXPECT_FALSE(fs::exists(deaf));

    // A second live window of the class, registered later, is found first; the marked one by
    // its property.
    ASSERT_TRUE(SetProp("ZorvanMediaPlayer", 1));
    // The child says on ready that it has registered, and stays alive until a byte arrives on
    // done, so both windows exist during the lookups.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    if (child == 0) {
        auto w = ClassWindow::RegisterClass("PLAYER");
        char c = w ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(done[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    all = FindWindows("Player");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].pid, child);
    // The property was set by this process before the fork and is tied to its pid, so the older
    // window is the one found.
    auto marked = FindWindowWithProp("zorvanmediaplayer");
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->pid, getpid());
    EXPECT_EQ(GetProp(*marked, "ZorvanMediaPlayer"), 1);
    (void)!write(done[1], "x", 1);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(RemoveProp("ZorvanMediaPlayer"));
    EXPECT_FALSE(FindWindowWithProp("ZorvanMediaPlayer"));
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        ::close(fd);
}

TEST(CopyData, AWindowBeingRegisteredIsNeverTakenForADeadOnesLeftover)
{
    // Another process looks for windows while new ones are registered: a socket that exists but
    // does not listen yet would be refused and removed as stale. Each child registers one window
    // and says whether its socket file is still there afterwards. The finder is a process of its
    // own, forked while this one has no other thread: a child forked beside a running thread can
    // inherit an allocator lock that thread held.
    zorvan::test::TempRoot root;
    const pid_t finder = fork();
    if (finder == 0) {
        for (;;)
            FindWindows("Racer");
    }
    ASSERT_GT(finder, 0);
    // A failed ASSERT returns from the test at once; the destructor still stops the endless
    // finder, and does so before root is destroyed, since locals go in reverse order.
    struct Reap {
        pid_t pid;
        ~Reap()
        {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reap{finder};
    int lost = 0;
    for (int round = 0; round < 60; ++round) {
        int result[2];
        ASSERT_EQ(pipe(result), 0);
        pid_t child = fork();
        if (child == 0) {
            auto w = ClassWindow::RegisterClass("Racer");
            // n means that registering failed, y that the socket file is still there and l that it
            // was lost; only l is counted.
            char c = !w ? 'n' : fs::exists(w->Socket()) ? 'y' : 'l';
            (void)!write(result[1], &c, 1);
            _exit(0);
        }
        char c = 0;
        ASSERT_EQ(read(result[0], &c, 1), 1);
        waitpid(child, nullptr, 0);
        ::close(result[0]);
        ::close(result[1]);
        ASSERT_NE(c, 'n');
        lost += c == 'l';
    }
    EXPECT_EQ(lost, 0) << "windows deleted by a finder while they were being registered";
}

TEST(CopyData, AnotherUsersProcessIsClosedUnread)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer as another user";
    zorvan::test::TempRoot root;
    auto window = ClassWindow::RegisterClass("Guarded");
    ASSERT_TRUE(window);
    // Let the other user reach the socket at all: the folder's mode alone would stop it first.
    ::chmod(root.path().c_str(), 0711);
    ::chmod((root / "Run").c_str(), 0711);
    ::chmod(window->Socket().c_str(), 0777);
    pid_t child = fork();
    if (child == 0) {
        // The group goes first, because a process that has given up root may no longer change it.
        // Exit codes 3, 4 and 5 tell which step went wrong.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        int fd = ConnectRaw(window->Socket());
        if (fd < 0)
            _exit(4);
        std::string frame = Header(0x3144435A, 8081, 2) + std::string(2, '\0');
        (void)!send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        char reply[12];
        _exit(recv(fd, reply, sizeof reply, 0) <= 0 ? 0 : 5);   // closed (or reset) without a reply
    }
    pollfd p{window->ListenFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    // Accept comes before waitpid: the child sits in recv until its connection is closed, so
    // waiting for it first would block both.
    EXPECT_EQ(window->Accept(), -1) << "another user's connection is not handed out";
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CopyData, NamedMutexBelongsToOneProcessUntilItEnds)
{
    zorvan::test::TempRoot root;
    // Starts as true so that the check below proves the call wrote false.
    bool existed = true;
    auto first = NamedMutex::CreateMutex("ZorvanMediaPlayer", existed);
    ASSERT_TRUE(first);
    EXPECT_FALSE(existed);
    EXPECT_TRUE(first->Owned());
    auto second = NamedMutex::CreateMutex("ZorvanMediaPlayer", existed);
    ASSERT_TRUE(second);
    EXPECT_TRUE(existed);
    EXPECT_FALSE(second->Owned());
    auto other = NamedMutex::CreateMutex("zorvanmediaplayer", existed);   // names are exact
    EXPECT_FALSE(existed);
    first->Release();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        bool e = false;
        auto held = NamedMutex::CreateMutex("ZorvanMediaPlayer", e);
        (void)!write(ready[1], e ? "n" : "y", 1);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    NamedMutex::CreateMutex("ZorvanMediaPlayer", existed);
    EXPECT_TRUE(existed) << "held by the child";
    kill(child, SIGKILL);
    // Waits until the child is really gone, as its lock may outlast the kill call for a moment.
    waitpid(child, nullptr, 0);
    auto after = NamedMutex::CreateMutex("ZorvanMediaPlayer", existed);
    EXPECT_FALSE(existed) << "the kernel released the killed child's lock";
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(CopyData, ARuntimeFolderTooDeepForASocketIsReported)
{
    zorvan::test::TempDir base;
    // The added folder name and the class name alone take 101 + 23 = 124 characters, more than the
    // 108 bytes a Linux socket address has for its path.
    const fs::path deep = base / std::string(100, 'd');
    fs::create_directories(deep);
    const char* old = std::getenv("ZORVAN_ROOT");
    // Copied, because setenv may invalidate the pointer from getenv; old is used afterwards only
    // to tell an unset variable from an empty one.
    const std::string saved = old ? old : "";
    setenv("ZORVAN_ROOT", deep.c_str(), 1);
    std::string error;
    EXPECT_FALSE(ClassWindow::RegisterClass("OrvelloMediaPlayerClass", &error));
    EXPECT_NE(error.find("too long"), std::string::npos) << error;
    if (old)
        setenv("ZORVAN_ROOT", saved.c_str(), 1);
    else
        unsetenv("ZORVAN_ROOT");
}

} // namespace
