/*
 * Passes one frame and a 64-bit answer between processes of one user over Unix sockets, with the
 * file names in one folder serving as the registry of windows, markers and locks. A receiver
 * registers a class, accepts a descriptor, wraps it in a connection object and feeds that until
 * the frame is whole, then replies. A sender looks up a window first and hands the result to the
 * send call, which connects, writes and waits for the answer under one deadline. Lookups also
 * clean up: files that name a dead process or a refusing socket are deleted on the way.
 */
#include "platform/win/CopyData.h"

#include "platform/win/Folders.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

namespace platform::win {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kFrameMagic = 0x3144435A;   // "ZCD1" as little-endian bytes
constexpr uint32_t kReplyMagic = 0x3152435A;   // "ZCR1"
constexpr int kBacklog = 16;

// Used only for its size: the bytes are placed by PutU32 and GetU32 at offsets 0, 4 and 8, so host
// byte order never reaches the wire.
struct FrameHeader {
    uint32_t magic, dwData, cbData;
};
static_assert(sizeof(FrameHeader) == 12, "the frame header is three 32-bit fields");
struct ReplyRecord {
    uint32_t magic;
    uint32_t low, high;   // the LRESULT, low half first
};
static_assert(sizeof(ReplyRecord) == 12, "the reply is a magic and a 64-bit result");

void PutU32(uint8_t* p, uint32_t v)
{
    // Lowest byte first on any host: kFrameMagic 0x3144435A goes out as 5A 43 44 31.
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetU32(const uint8_t* p)
{
    // Each byte is widened to unsigned before its shift; a plain uint8_t would be promoted to int,
    // and a top byte of 0x80 or more would shift into the sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Names in file names: every byte outside [A-Za-z0-9_-] as %XX, so "." and "/" never appear.
std::string Encode(const std::string& name, bool lower)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 0x7F. With `lower`, "My.App"
    // becomes "my%2Eapp". "%" is itself escaped, as "%25", so two different names cannot end up as
    // the same file name.
    for (unsigned char c : name) {
        if (lower && c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c - 'A' + 'a');
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool ProcessAlive(int pid)
{
    // Signal 0 delivers nothing and only tests for existence. EPERM means that the process exists
    // but may not be signalled, so it counts as alive.
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

// "<prefix><pid><suffix>" -> pid; 0 when the name has another shape.
int PidOf(const std::string& file, const std::string& prefix, const std::string& suffix)
{
    // The strict size comparison leaves at least one character for the pid. With prefix "player."
    // and suffix ".sock", "player.1234.sock" leaves "1234".
    if (file.size() <= prefix.size() + suffix.size() || file.compare(0, prefix.size(), prefix) != 0 ||
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
        return 0;
    const std::string digits = file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
    // Nine digits at most, so the value is no more than 999999999 and std::stoi can neither
    // overflow an int nor throw.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::stoi(digits);
}

bool FillAddress(const fs::path& socket, sockaddr_un& addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string s = socket.string();
    // A path as long as the array is rejected too, because the copy below includes the terminating
    // zero.
    if (s.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return true;
}

// Sole owner of a descriptor, so every early return closes it. Code that keeps the descriptor
// takes it with release(), after which the destructor does nothing.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    int release()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

bool PeerIsSameUser(int fd)
{
    // The kernel supplies these credentials, not the peer's own data. A failed query counts as a
    // different user.
    ucred cred {};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
}

// Removes what a dead (or deaf) process left: its sockets and its markers.
void RemoveLeftovers(const fs::path& run, int pid)
{
    // A process never deletes its own entries here, since its windows may still be in use.
    if (pid == getpid())
        return;
    std::error_code ec;
    // The leading dot keeps one pid from matching the tail of another: ".23" does not match
    // "player.123.sock".
    const std::string pidText = "." + std::to_string(pid);
    for (const auto& entry : fs::directory_iterator(run, ec)) {
        const std::string name = entry.path().filename().string();
        const bool socket = name.size() > pidText.size() + 5 &&
                            name.compare(name.size() - pidText.size() - 5, pidText.size() + 5, pidText + ".sock") == 0;
        const bool marker = name.rfind("prop.", 0) == 0 && name.size() > pidText.size() &&
                            name.compare(name.size() - pidText.size(), pidText.size(), pidText) == 0;
        if (socket || marker)
            fs::remove(entry.path(), ec);
    }
}

// Removes the sockets and markers of every process that is gone (a player killed outright).
void SweepDeadProcesses(const fs::path& run)
{
    // Pids are gathered first and cleaned up after the walk. A process with several files is
    // listed several times, and the repeated passes simply find nothing left.
    std::vector<int> dead;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(run, ec)) {
        const std::string name = entry.path().filename().string();
        int pid = 0;
        if (name.rfind("prop.", 0) == 0) {
            // The pid follows the last dot: "prop.x.123" gives ".123" and so 123. A half-written
            // "prop.x.123.new" gives ".new", which PidOf turns into 0, so it is left alone.
            const size_t dot = name.rfind('.');
            pid = PidOf(name.substr(dot), ".", "");
        } else if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0) {
            const std::string stem = name.substr(0, name.size() - 5);
            const size_t dot = stem.rfind('.');
            pid = dot == std::string::npos ? 0 : PidOf(stem.substr(dot), ".", "");
        }
        if (pid > 0 && !ProcessAlive(pid))
            dead.push_back(pid);
    }
    for (int pid : dead)
        RemoveLeftovers(run, pid);
}

// Busy means that staleness is not proven, and LiveWindows keeps such a window. Only Stale leads
// to deletion.
enum class Probe { Alive, Busy, Stale };

// A non-blocking connect tells a listening socket from a stale file.
Probe ProbeSocket(const fs::path& socket)
{
    sockaddr_un addr;
    if (!FillAddress(socket, addr))
        return Probe::Stale;
    // Running out of descriptors here says nothing about the other process, so the answer is Busy
    // and its files stay.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return Probe::Busy;
    // The listener sees this probe as a connection that ends without a byte; Feed then reaches end
    // of stream and closes it.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return Probe::Alive;
    // A non-blocking connect to a Unix socket gives EAGAIN when the listener's backlog is full, so
    // somebody is still listening.
    return errno == EAGAIN ? Probe::Busy : Probe::Stale;
}

struct Found {
    WindowId id;
    fs::file_time_type time;
};

// Live windows of this user whose file name satisfies `match`, newest first.
std::vector<WindowId> LiveWindows(const std::function<int(const std::string&, std::string&)>& match)
{
    auto run = RuntimeFolder();
    if (!run)
        return {};
    std::vector<Found> found;
    std::vector<int> stale;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(*run, ec)) {
        std::string className;
        // The callback decides which files count: it returns the pid, or 0 to skip the file, and
        // fills in the class name.
        const int pid = match(entry.path().filename().string(), className);
        if (pid <= 0)
            continue;
        // The own process is taken as live without a probe, which would only queue a pointless
        // connection on its own socket. For others a living pid is not enough, since the number
        // may have been reused; the socket must answer as well.
        if (!ProcessAlive(pid) || (pid != getpid() && ProbeSocket(entry.path()) == Probe::Stale)) {
            stale.push_back(pid);
            continue;
        }
        std::error_code tec;
        // If the time cannot be read, the call returns the minimum time, which sorts this window
        // last.
        found.push_back({WindowId{className, pid, entry.path()}, fs::last_write_time(entry.path(), tec)});
    }
    for (int pid : stale)
        RemoveLeftovers(*run, pid);
    // Equal times fall back to the higher pid, so the order does not depend on how the folder
    // happens to be listed.
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return a.time != b.time ? a.time > b.time : a.id.pid > b.id.pid;
    });
    std::vector<WindowId> out;
    for (auto& f : found)
        out.push_back(std::move(f.id));
    return out;
}

// True means only that poll reported something, possibly an error or hang-up; the caller's next
// send or recv finds out which. Less than a whole millisecond left counts as expired.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        // Waiting at most 60000 ms at a time keeps the cast to int in range for long limits. After
        // a slice or an EINTR the loop works out the remaining time again.
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

enum class Io { Done, TimedOut, Failed };

Io WriteAll(int fd, const uint8_t* p, size_t n, std::chrono::steady_clock::time_point deadline)
{
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a departed peer into EPIPE, and so Failed, instead of a
        // SIGPIPE that would end the process. MSG_DONTWAIT leaves all waiting to WaitFor, which
        // knows the deadline.
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            p += w, n -= size_t(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(fd, POLLOUT, deadline))
                return Io::TimedOut;
            continue;
        }
        return Io::Failed;
    }
    return Io::Done;
}

// Counterpart of WriteAll: loops over short reads until all n bytes are in. End of stream before
// that is Failed, because a partial record is of no use to the caller.
Io ReadAll(int fd, uint8_t* p, size_t n, std::chrono::steady_clock::time_point deadline)
{
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
        if (r > 0) {
            p += r, n -= size_t(r);
            continue;
        }
        if (r == 0)
            return Io::Failed;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!WaitFor(fd, POLLIN, deadline))
                return Io::TimedOut;
            continue;
        }
        return Io::Failed;
    }
    return Io::Done;
}

} // namespace

// ---- registered classes ----

ClassWindow::~ClassWindow()
{
    // Only an object that RegisterClass completed has a descriptor and a file to remove. The
    // error_code overload keeps the destructor from throwing.
    if (m_fd >= 0) {
        ::close(m_fd);
        std::error_code ec;
        fs::remove(m_socket, ec);
    }
}

std::unique_ptr<ClassWindow> ClassWindow::RegisterClass(const std::string& className, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return nullptr;
    };
    if (className.empty())
        return fail("empty class name");
    auto run = RuntimeFolder();
    if (!run)
        return fail("the runtime folder cannot be used");
    // Clears out files of processes that died without running their destructors, so they do not
    // pile up from one start to the next.
    SweepDeadProcesses(*run);
    const fs::path socket = *run / (Encode(className, true) + "." + std::to_string(getpid()) + ".sock");
    // Bound under a name no finder looks at, and renamed once it listens: between bind and listen a
    // connect is refused, and a process looking for windows at that moment would take the new window
    // for a dead one's leftover and delete it (and the process's markers with it).
    const fs::path bound = socket.string() + ".new";
    sockaddr_un addr;
    // Checks the longer temporary name; if that fits, the final name, four characters shorter,
    // fits too.
    if (!FillAddress(bound, addr))
        return fail("the socket path is too long for a Unix socket: " + socket.string());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return fail(std::string("socket: ") + std::strerror(errno));
    ::unlink(bound.c_str());   // a file of this pid can only be left from an earlier process
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail(std::string("bind: ") + std::strerror(errno));
    // The order matters: the rename makes the window visible to finders, so it must already be
    // listening by then.
    for (const char* step : {"listen", "rename"}) {
        const bool done = step[0] == 'l' ? ::listen(fd.get(), kBacklog) == 0
                                         : ::rename(bound.c_str(), socket.c_str()) == 0;
        if (!done) {
            // Saved at once, because the unlink that follows may overwrite errno.
            const int err = errno;
            ::unlink(bound.c_str());
            return fail(std::string(step) + ": " + std::strerror(err));
        }
    }
    std::unique_ptr<ClassWindow> window(new ClassWindow);
    // From here the window object owns the descriptor; before this line every failure path closes
    // it through Fd.
    window->m_fd = fd.release();
    window->m_socket = socket;
    return window;
}

// Connections of other users do not end the loop, so one of them at the head of the queue does not
// hide a valid one behind it. -1 comes only from accept4 itself.
int ClassWindow::Accept()
{
    for (;;) {
        int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return -1;
        if (PeerIsSameUser(fd))
            return fd;
        ::close(fd);   // another user's process: closed unread; look at the next one
    }
}

// ---- receiving ----

CopyDataConnection::CopyDataConnection(int fd) : m_fd(fd)
{
    // Adds O_NONBLOCK to the existing flags. Feed calls recv without MSG_DONTWAIT and relies on
    // this to return when the socket runs dry.
    if (m_fd >= 0)
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    else
        m_state = State::Closed;
}

CopyDataConnection::~CopyDataConnection() { Close(); }

// May be called repeatedly: the descriptor is reset to -1, so the destructor after Reply closes
// nothing twice. A received payload stays readable through Data().
void CopyDataConnection::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_state = State::Closed;
}

// Reads until the frame is whole or the socket is drained, keeping its progress in m_headerBytes
// and m_data, so a frame may arrive in pieces over many calls. Once Complete or Closed, further
// calls return that state without touching the socket.
CopyDataConnection::State CopyDataConnection::Feed()
{
    if (m_state != State::Reading)
        return m_state;
    for (;;) {
        uint8_t chunk[65536];
        size_t want;
        // Never asks for more than the current part still lacks: after 5 header bytes it wants 7,
        // so no payload byte lands in m_header. A frame with cbData 0 wants 0 right after the
        // header and is complete.
        if (m_headerBytes < sizeof m_header)
            want = sizeof m_header - m_headerBytes;
        else
            want = std::min<size_t>(sizeof chunk, m_cbData - m_data.size());
        if (want == 0)
            break;
        ssize_t r = ::recv(m_fd, m_headerBytes < sizeof m_header ? m_header + m_headerBytes : chunk, want, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return m_state;
        if (r <= 0) {
            Close();   // the peer left before the frame was whole
            return m_state;
        }
        if (m_headerBytes < sizeof m_header) {
            m_headerBytes += size_t(r);
            if (m_headerBytes < sizeof m_header)
                continue;
            m_dwData = GetU32(m_header + 4);
            m_cbData = GetU32(m_header + 8);
            // Checked as soon as the header is whole and before any payload is read, so a foreign
            // or oversized frame costs no further memory.
            if (GetU32(m_header) != kFrameMagic || m_cbData > kMaxCopyData) {
                Close();
                return m_state;
            }
            // Grown as the bytes arrive: an announced size alone allocates little.
            m_data.reserve(std::min<size_t>(m_cbData, sizeof chunk));
        } else {
            const auto* b = reinterpret_cast<const std::byte*>(chunk);
            m_data.insert(m_data.end(), b, b + r);
        }
    }
    m_state = State::Complete;
    return m_state;
}

void CopyDataConnection::Reply(LRESULT result)
{
    // Without a complete frame no answer is sent; the connection just closes, which the sender
    // sees as Refused.
    if (m_state == State::Complete) {
        uint8_t reply[sizeof(ReplyRecord)];
        PutU32(reply, kReplyMagic);
        // Converted to unsigned before the split: -2 becomes low 0xFFFFFFFE and high 0xFFFFFFFF,
        // which the sender joins back to -2.
        PutU32(reply + 4, static_cast<uint32_t>(static_cast<uint64_t>(result)));
        PutU32(reply + 8, static_cast<uint32_t>(static_cast<uint64_t>(result) >> 32));
        // Twelve bytes always fit a fresh socket's buffer; a peer that left gets nothing.
        (void)::send(m_fd, reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    Close();
}

// ---- lookups ----

std::vector<WindowId> FindWindows(const std::string& className)
{
    // The dot ends the class name, so "play" does not match "player.1234.sock". An encoded name
    // holds no dot of its own.
    const std::string prefix = Encode(className, true) + ".";
    const std::string stored = Encode(className, true);
    return LiveWindows([&](const std::string& file, std::string& cls) {
        cls = stored;
        return PidOf(file, prefix, ".sock");
    });
}

std::optional<WindowId> FindWindow(const std::string& className)
{
    auto all = FindWindows(className);
    if (all.empty())
        return std::nullopt;
    return all.front();
}

std::optional<WindowId> FindWindowWithProp(const std::string& name)
{
    auto run = RuntimeFolder();
    if (!run)
        return std::nullopt;
    const std::string prefix = "prop." + Encode(name, true) + ".";
    // Works in two steps, since a marker names only a process: first the live pids that carry the
    // property, then the windows belonging to those pids.
    std::vector<int> pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(*run, ec)) {
        const int pid = PidOf(entry.path().filename().string(), prefix, "");
        if (pid <= 0)
            continue;
        if (ProcessAlive(pid))
            pids.push_back(pid);
        else
            RemoveLeftovers(*run, pid);
    }
    if (pids.empty())
        return std::nullopt;
    // The marked processes' windows, newest first.
    auto windows = LiveWindows([&](const std::string& file, std::string& cls) {
        if (file.rfind("prop.", 0) == 0 || file.size() < 6 || file.compare(file.size() - 5, 5, ".sock") != 0)
            return 0;
        // "player.1234.sock" gives the stem "player.1234", from which come pid 1234 and class
        // "player".
        const std::string stem = file.substr(0, file.size() - 5);
        const size_t dot = stem.rfind('.');
        if (dot == std::string::npos)
            return 0;
        const int pid = PidOf(stem.substr(dot), ".", "");
        if (std::find(pids.begin(), pids.end(), pid) == pids.end())
            return 0;
        cls = stem.substr(0, dot);
        return pid;
    });
    if (windows.empty())
        return std::nullopt;
    return windows.front();
}

bool SetProp(const std::string& name, int value)
{
    auto run = RuntimeFolder();
    if (!run)
        return false;
    // The marker carries only the pid, so the property applies to all windows of this process, and
    // setting it again replaces the value.
    const fs::path marker = *run / ("prop." + Encode(name, true) + "." + std::to_string(getpid()));
    const fs::path temp = marker.string() + ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << value;
        // Flushing here brings a failed write, such as a full disk, to light before the rename
        // could replace a good marker with a short one. The block then closes the file.
        if (!out.flush())
            return false;
    }
    std::error_code ec;
    fs::rename(temp, marker, ec);   // readers see the old marker or the new one, never half
    return !ec;
}

std::optional<int> GetProp(const WindowId& window, const std::string& name)
{
    auto run = RuntimeFolder();
    if (!run)
        return std::nullopt;
    std::ifstream in(*run / ("prop." + Encode(name, true) + "." + std::to_string(window.pid)));
    int value = 0;
    // A missing marker and one that does not start with a number both end here.
    if (!(in >> value))
        return std::nullopt;
    return value;
}

bool RemoveProp(const std::string& name)
{
    auto run = RuntimeFolder();
    if (!run)
        return false;
    std::error_code ec;
    // The result is true only if a file was really deleted; a failed removal gives false, just as
    // a missing marker does.
    return fs::remove(*run / ("prop." + Encode(name, true) + "." + std::to_string(getpid())), ec);
}

// ---- sending ----

SendResult SendRawFrame(const WindowId& window, uint32_t dwData, uint32_t cbData, const void* data, size_t size,
                        LRESULT& result, std::chrono::milliseconds limit)
{
    if (cbData > kMaxCopyData || size > kMaxCopyData)
        return SendResult::Refused;
    // One deadline for connecting, writing and waiting for the answer, so the handler's running
    // time on the other side counts against `limit` too.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    sockaddr_un addr;
    if (!FillAddress(window.socket, addr))
        return SendResult::NoWindow;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return SendResult::Refused;
    // A full backlog answers EAGAIN at once: try again until the limit.
    while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == ECONNREFUSED) {
            // A WindowId is plain data that any caller can fill in, so files are deleted only when
            // the socket lies directly in the runtime folder.
            if (auto run = RuntimeFolder(); run && window.socket.parent_path() == *run) {
                std::error_code ec;
                fs::remove(window.socket, ec);
                RemoveLeftovers(*run, window.pid);
            }
            return SendResult::NoWindow;
        }
        if (errno != EAGAIN)
            return SendResult::NoWindow;
        // Tested after an attempt, so even a limit of zero tries to connect once.
        if (std::chrono::steady_clock::now() >= deadline)
            return SendResult::TimedOut;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Done before the first byte goes out, so another user's listener never sees the payload.
    if (!PeerIsSameUser(fd.get()))
        return SendResult::Refused;
    uint8_t header[sizeof(FrameHeader)];
    PutU32(header, kFrameMagic);
    PutU32(header + 4, dwData);
    PutU32(header + 8, cbData);
    // Exactly `size` bytes follow the header, whatever it announces. If `cbData` is larger, the
    // receiver keeps waiting for the rest and this call normally ends in TimedOut.
    for (auto [p, n] : {std::pair{static_cast<const uint8_t*>(header), sizeof header},
                        std::pair{static_cast<const uint8_t*>(data), size}}) {
        if (n == 0)
            continue;
        switch (WriteAll(fd.get(), p, n, deadline)) {
        case Io::Done: break;
        case Io::TimedOut: return SendResult::TimedOut;
        case Io::Failed: return SendResult::Refused;
        }
    }
    uint8_t reply[sizeof(ReplyRecord)];
    switch (ReadAll(fd.get(), reply, sizeof reply, deadline)) {
    case Io::Done: break;
    case Io::TimedOut: return SendResult::TimedOut;
    case Io::Failed: return SendResult::Refused;
    }
    if (GetU32(reply) != kReplyMagic)
        return SendResult::Refused;
    // Written only on success; with any other outcome the caller's `result` keeps its old value.
    result = static_cast<LRESULT>(uint64_t(GetU32(reply + 4)) | uint64_t(GetU32(reply + 8)) << 32);
    return SendResult::Sent;
}

SendResult SendCopyData(const WindowId& window, uint32_t dwData, const void* data, size_t cbData, LRESULT& result,
                        std::chrono::milliseconds limit)
{
    // Must come before the narrowing cast: a size of 2^32 + 5 would otherwise be announced as 5.
    if (cbData > kMaxCopyData)
        return SendResult::Refused;
    return SendRawFrame(window, dwData, static_cast<uint32_t>(cbData), data, cbData, result, limit);
}

// ---- named mutexes ----

NamedMutex::~NamedMutex() { Release(); }

// Unlocks explicitly because an flock belongs to the open file description: a copy of the
// descriptor inherited by a forked child would otherwise keep the lock held after the close.
void NamedMutex::Release()
{
    if (m_fd >= 0) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
    }
    m_fd = -1;
}

std::unique_ptr<NamedMutex> NamedMutex::CreateMutex(const std::string& name, bool& alreadyExisted)
{
    alreadyExisted = false;
    auto run = RuntimeFolder();
    if (!run || name.empty())
        return nullptr;
    const fs::path lock = *run / (Encode(name, false) + ".lock");
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, and O_CLOEXEC
    // keeps the lock from passing to programs this process starts.
    Fd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0)
        return nullptr;
    std::unique_ptr<NamedMutex> mutex(new NamedMutex);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        // Each call opens the file anew, so a second CreateMutex for a name already held in this
        // same process also ends here. The returned object has m_fd -1, and Fd closes the unused
        // descriptor.
        if (errno == EWOULDBLOCK) {
            alreadyExisted = true;
            return mutex;   // owns nothing
        }
        return nullptr;
    }
    // The lock lasts as long as this descriptor stays open, so it moves into the object and is not
    // closed on return.
    mutex->m_fd = fd.release();
    return mutex;
}

} // namespace platform::win
