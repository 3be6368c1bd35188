// The service's side of the local control socket.
#include "mediaserver/upnp/LocalControlServer.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/log/LogClient.h"
#include "mediaserver/http/UlvexHttpServer.h"
#include "mediaserver/upnp/LocalControl.h"
#include "platform/win/CodePage.h"
#include "platform/win/Thread.h"

namespace localcontrol {

namespace win = platform::win;
using platform::com::E_FAIL;
using platform::com::E_INVALIDARG;
using platform::com::E_NOTIMPL;
using platform::com::HRESULT_FROM_WIN32;
using platform::com::S_OK;

namespace {

// Answers local control calls on one server thread and passes notifications back to the clients.
// Start prepares the socket file and launches Run, which waits on epoll for new clients, incoming
// bytes, writable sockets and the wake descriptor that Stop signals. Receive cuts the bytes into
// frames, and Dispatch calls the device-control or watch-folder object and queues the reply.
// SendCopyData may run on another thread; it finds the client through m_windows and queues into
// the same outbox. A connection's writeLock guards its descriptor and outbox, m_windowLock guards
// m_windows, and the two are never held together.
constexpr long kErrorAlreadyExists = 183;
constexpr long kErrorFilenameTooLong = 206;

std::string ErrorText(int error) { return win::FormatSystemError(error); }

bool FillAddress(const std::filesystem::path& path, sockaddr_un& address)
{
    const std::string text = path.string();
    // Leaves room for the terminating NUL, which the copy below includes.
    if (text.size() >= sizeof address.sun_path)
        return false;
    address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// True when a service answers on the socket file.
bool SomeoneListens(const sockaddr_un& address)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Connecting tells a live service from a leftover file: a socket file whose listener is gone
    // still exists but refuses the connection. Nothing is sent, and the descriptor is closed at
    // once.
    const bool live = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return live;
}

} // namespace

// Shared by m_connections, m_windows and any sender at work, so the object can outlive its socket.
// After closing, fd is -1 and dropped is true, which is how a late sender learns that the client
// is gone.
struct LocalControlServer::Connection {
    std::mutex writeLock;     // guards fd (for writers), dropped and outbox
    int fd = -1;              // closed only by the server thread, under writeLock
    bool dropped = false;
    std::string outbox;       // written but not yet taken by the peer
    std::string inbox;        // server thread only
    std::vector<int32_t> windows;   // callback windows it registered; server thread only
};

namespace {

void WatchWrites(int epollFd, int fd, bool writes)
{
    epoll_event event{};
    // EPOLL_CTL_MOD replaces the whole mask, so the read events are repeated each time. EPOLLOUT
    // is asked for only while output is pending, since a socket with free space would otherwise
    // wake the server thread again and again.
    event.events = EPOLLIN | EPOLLRDHUP | (writes ? EPOLLOUT : 0u);
    event.data.fd = fd;
    ::epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &event);
}

// Sends what the outbox holds as far as the socket takes it. Caller holds writeLock.
// False when the peer is gone.
bool FlushOutbox(LocalControlServer::Connection& connection)
{
    while (!connection.outbox.empty()) {
        const ssize_t sent = ::send(connection.fd, connection.outbox.data(), connection.outbox.size(),
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR)
            continue;
        // The socket buffer is full, which is not a failure. True therefore does not mean that all
        // was sent; callers look at outbox.empty() for that.
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (sent <= 0)
            return false;
        // send may take only part of the data, so just the accepted bytes are removed and the rest
        // keeps its place in the stream.
        connection.outbox.erase(0, static_cast<size_t>(sent));
    }
    return true;
}

// Queues a frame without ever waiting for the peer. A peer that lets too much pile up, or
// that is gone, is dropped: the server thread then sees its socket end and closes it.
bool QueueFrame(LocalControlServer::Connection& connection, const std::string& frame, int epollFd)
{
    std::lock_guard lock(connection.writeLock);
    if (connection.fd < 0 || connection.dropped)
        return false;
    const bool wasEmpty = connection.outbox.empty();
    // The limit counts the new frame too. A notification frame is 4 + 12 + 1052 = 1068 bytes, so
    // 981 of them fit into the 1048576 bytes and the 982nd disconnects the client.
    if (connection.outbox.size() + frame.size() > kMaxPendingBytes) {
        SERVICE_LOG("LocalControl: a client does not read its notifications; disconnecting it");
        // The socket is shut down but not closed here, as this may not be the server thread.
        // Closing would free the descriptor number for reuse while m_connections still lists it.
        connection.dropped = true;
        ::shutdown(connection.fd, SHUT_RDWR);
        return false;
    }
    connection.outbox += frame;
    if (!FlushOutbox(connection)) {
        connection.dropped = true;
        ::shutdown(connection.fd, SHUT_RDWR);
        return false;
    }
    // Skips the system call in the common case where the outbox was empty and the new frame went
    // out whole. Otherwise EPOLLOUT is switched on for the remaining bytes, or off once the
    // backlog has gone.
    if (wasEmpty != connection.outbox.empty() || !connection.outbox.empty())
        WatchWrites(epollFd, connection.fd, !connection.outbox.empty());
    return true;
}

} // namespace

LocalControlServer::LocalControlServer(IUlvexUPnPDeviceControl* deviceControl, IUlvexWatchFolder* watchFolder)
    : m_pDeviceControl(deviceControl), m_pWatchFolder(watchFolder)
{
}

LocalControlServer::~LocalControlServer() { Stop(); }

// Begins with Stop, so a running server is ended before its replacement is set up. An existing
// path is removed only when it is a socket on which nobody answers; any other file, or a live
// service, makes the start fail.
HRESULT LocalControlServer::Start(const std::filesystem::path& socket)
{
    Stop();
    std::filesystem::path path = socket;
    if (path.empty()) {
        const auto standard = SocketPath();
        if (!standard) {
            SERVICE_LOG("LocalControl: the runtime folder cannot be used");
            return E_FAIL;
        }
        path = *standard;
    }
    sockaddr_un address{};
    if (!FillAddress(path, address)) {
        SERVICE_LOG("LocalControl: socket path too long: %s", path.c_str());
        return HRESULT_FROM_WIN32(kErrorFilenameTooLong);
    }
    struct stat existing {};
    // lstat does not follow links, so a symbolic link at this path counts as no socket and is left
    // alone.
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            SERVICE_LOG("LocalControl: %s exists and is no socket", path.c_str());
            return E_FAIL;
        }
        if (SomeoneListens(address)) {
            SERVICE_LOG("LocalControl: another service answers on %s", path.c_str());
            return HRESULT_FROM_WIN32(kErrorAlreadyExists);
        }
        ::unlink(path.c_str());   // left by a service that ended without cleaning up
    }

    // Takes the error as an argument because logging and closing may change errno. Closes
    // whichever descriptors are open and resets them to -1, so a later Stop does not close them
    // again.
    auto fail = [this](const char* what, int error) {
        SERVICE_LOG("LocalControl: %s failed(%s)", what, ErrorText(error).c_str());
        for (int* fd : {&m_listenFd, &m_epollFd, &m_wakeFd}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
        return HRESULT_FROM_WIN32(Win32ErrorFromErrno(error));
    };
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0)
        return fail("socket", errno);
    if (::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return fail("bind", errno);
    ::chmod(path.c_str(), 0600);
    struct stat bound {};
    if (::listen(m_listenFd, 16) != 0 || ::stat(path.c_str(), &bound) != 0) {
        // Saved before unlink, which can overwrite errno.
        const int error = errno;
        ::unlink(path.c_str());
        return fail("listen", error);
    }
    // Lets Stop recognise this very file later, even if another one has taken its path.
    m_socketInode = bound.st_ino;
    m_path = path;
    m_epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_epollFd < 0 || m_wakeFd < 0) {
        const int error = errno;
        ::unlink(path.c_str());
        return fail("epoll", error);
    }
    // The wake descriptor is watched next to the listener because epoll_wait in Run has no
    // timeout; without it Stop could not interrupt an idle wait.
    for (int fd : {m_listenFd, m_wakeFd}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &event);
    }
    // Started last, because Run uses all three descriptors from its first moment.
    m_hThread = win::CreateThread([this] { return Run(); });
    if (!m_hThread) {
        ::unlink(path.c_str());
        return fail("CreateThread", ENOMEM);
    }
    return S_OK;
}

// Can be called repeatedly: the handle, the descriptors and the path are each reset once dealt
// with. It must not be called from the server thread, for instance from within a dispatched call,
// as that thread would wait for its own end.
void LocalControlServer::Stop()
{
    if (m_hThread) {
        // An eventfd takes writes of eight bytes, hence the 64-bit type.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
        // The thread ends after the call it may be running; calls are short.
        win::WaitForSingleObject(m_hThread, win::INFINITE);
        // The descriptors are closed only after the thread has ended, so Run never works with a
        // closed or reused number.
        m_hThread.reset();
    }
    {
        // SendCopyData reads the epoll descriptor under this lock.
        std::lock_guard lock(m_windowLock);
        for (int* fd : {&m_listenFd, &m_epollFd, &m_wakeFd}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }
    if (!m_path.empty()) {
        // Only our own socket file: a later service may have replaced it.
        struct stat info {};
        if (::lstat(m_path.c_str(), &info) == 0 && info.st_ino == m_socketInode)
            ::unlink(m_path.c_str());
        m_path.clear();
    }
}

// Only this thread touches m_connections and the inboxes, so they need no lock. On leaving the
// loop, whether woken by Stop or after an epoll error, it closes every remaining connection
// itself.
uint32_t LocalControlServer::Run()
{
    win::SetCurrentThreadName("LocalControl");
    epoll_event events[32];
    bool running = true;
    while (running) {
        const int count = ::epoll_wait(m_epollFd, events, 32, -1);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            SERVICE_LOG("LocalControl: epoll_wait failed(%s)", ErrorText(errno).c_str());
            break;
        }
        for (int i = 0; i < count; ++i) {
            const int fd = events[i].data.fd;
            // Remaining events of this batch are given up, as all connections are closed after the
            // loop anyway.
            if (fd == m_wakeFd) {
                running = false;
                break;
            }
            if (fd == m_listenFd) {
                Accept();
                continue;
            }
            const auto found = m_connections.find(fd);
            if (found == m_connections.end())
                continue;
            // A copy, not a reference into the map, because CloseConnection erases that entry
            // while the connection is still in use here.
            const std::shared_ptr<Connection> connection = found->second;
            bool alive = true;
            if (events[i].events & EPOLLOUT) {
                std::lock_guard lock(connection->writeLock);
                // A sender on another thread may have dropped the client since the event was
                // reported, so the flag is read under the lock before anything is sent.
                alive = !connection->dropped && FlushOutbox(*connection);
                if (alive && connection->outbox.empty())
                    WatchWrites(m_epollFd, fd, false);
            }
            // Hang-ups and errors also go through Receive, so calls sent just before the peer
            // closed are still read before recv reports the end.
            if (alive && (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
                alive = Receive(connection);
            if (!alive)
                CloseConnection(connection);
        }
    }
    // CloseConnection erases the entry, so the loop moves on to the next one and ends.
    while (!m_connections.empty())
        CloseConnection(m_connections.begin()->second);
    return 0;
}

// Takes all waiting clients in one go. The listener is non-blocking, so accept4 ends the loop with
// EAGAIN instead of stalling the other connections.
void LocalControlServer::Accept()
{
    for (;;) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return;   // EAGAIN: none left; other errors: the peer gave up
        }
        ucred peer{};
        socklen_t size = sizeof peer;
        // Compares the peer's user, as recorded by the kernel, with the service's own before any
        // byte is read. The client makes the same comparison from its side.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
            SERVICE_LOG("LocalControl: refused a client of user %u", static_cast<unsigned>(peer.uid));
            ::close(fd);
            continue;
        }
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.fd = fd;
        if (::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
            ::close(fd);
            continue;
        }
        // Entered only after epoll has accepted the descriptor. If that fails, the descriptor is
        // closed and the new object simply goes away.
        m_connections[fd] = std::move(connection);
    }
}

// Reads until the socket is empty and handles complete frames after each chunk, so several calls
// in one chunk are answered in order. A partial frame waits in the inbox for the next event. False
// asks Run to close the connection.
bool LocalControlServer::Receive(const std::shared_ptr<Connection>& connection)
{
    char chunk[8192];
    for (;;) {
        const ssize_t got = ::recv(connection->fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (got <= 0)
            return false;
        connection->inbox.append(chunk, static_cast<size_t>(got));
        std::string body;
        bool tooLarge = false;
        while (TakeFrame(connection->inbox, body, tooLarge))
            Dispatch(connection, body);
        if (tooLarge) {
            SERVICE_LOG("LocalControl: a client sent an oversized call; disconnecting it");
            return false;
        }
    }
    // Queuing a reply in Dispatch, or a notification from another thread, may have dropped this
    // client meanwhile.
    std::lock_guard lock(connection->writeLock);
    return !connection->dropped;
}

// Decodes one call, runs it on the server thread and queues one reply, whatever the outcome. Other
// clients wait while the interface method runs.
void LocalControlServer::Dispatch(const std::shared_ptr<Connection>& connection, const std::string& body)
{
    FrameReader reader(body);
    uint32_t methodNumber = 0;
    // A body shorter than four bytes leaves the number at 0, which is no LocalMethod and so ends
    // in E_NOTIMPL.
    reader.UInt32(methodNumber);
    const auto method = static_cast<LocalMethod>(methodNumber);

    std::string text;
    bool present = false;
    int32_t number = 0;
    auto textArgument = [&] { return reader.Text(text, present); };
    // Keeps a null argument distinct from an empty one. The pointer refers to `text` and is valid
    // only during this dispatch.
    auto textPointer = [&]() -> const char* { return present ? text.c_str() : nullptr; };

    // Stays in place when a known method's arguments do not parse or bytes are left over, so the
    // interface is called only with a complete argument list.
    HRESULT hr = E_INVALIDARG;
    switch (method) {
    case LocalMethod::ContainerUpdateIDExists:
        if (textArgument() && reader.AtEnd())
            hr = m_pDeviceControl->ContainerUpdateIDExists(textPointer());
        break;
    case LocalMethod::AddContainerUpdateID:
        if (textArgument() && reader.AtEnd())
            hr = m_pDeviceControl->AddContainerUpdateID(textPointer());
        break;
    case LocalMethod::DeleteContainerUpdateID:
        if (textArgument() && reader.AtEnd())
            hr = m_pDeviceControl->DeleteContainerUpdateID(textPointer());
        break;
    case LocalMethod::SendContainerUpdateIDsEvent:
        if (reader.AtEnd())
            hr = m_pDeviceControl->SendContainerUpdateIDsEvent();
        break;
    case LocalMethod::SendSystemUpdateIDEvent:
        if (reader.AtEnd())
            hr = m_pDeviceControl->SendSystemUpdateIDEvent();
        break;
    case LocalMethod::AddCallbackWnd:
        if (reader.Int32(number) && reader.AtEnd()) {
            hr = m_pWatchFolder->AddCallbackWnd(number);
            // The number is bound only after the watch folder accepts it. If another connection
            // held the same number, the new one takes its place in m_windows, while the old one
            // keeps it in its own list; CloseConnection allows for that.
            if (hr == S_OK) {
                std::lock_guard lock(m_windowLock);
                m_windows[number] = connection;
                connection->windows.push_back(number);
            }
        }
        break;
    case LocalMethod::DeleteCallbackWnd:
        if (reader.Int32(number) && reader.AtEnd()) {
            hr = m_pWatchFolder->DeleteCallbackWnd(number);
            std::lock_guard lock(m_windowLock);
            if (const auto bound = m_windows.find(number); bound != m_windows.end()) {
                std::erase(bound->second->windows, number);
                m_windows.erase(bound);
            }
        }
        break;
    case LocalMethod::Exists:
        if (textArgument() && reader.AtEnd())
            hr = m_pWatchFolder->Exists(textPointer());
        break;
    case LocalMethod::Add:
        if (textArgument() && reader.AtEnd())
            hr = m_pWatchFolder->Add(textPointer());
        break;
    case LocalMethod::Delete:
        if (textArgument() && reader.AtEnd())
            hr = m_pWatchFolder->Delete(textPointer());
        break;
    case LocalMethod::SearchFolder:
        if (textArgument() && reader.Int32(number) && reader.AtEnd())
            hr = m_pWatchFolder->SearchFolder(textPointer(), number);
        break;
    case LocalMethod::IsSubfolder:
        if (textArgument() && reader.AtEnd())
            hr = m_pWatchFolder->IsSubfolder(textPointer());
        break;
    case LocalMethod::SearchPlaylist:
        if (textArgument() && reader.Int32(number) && reader.AtEnd())
            hr = m_pWatchFolder->SearchPlaylist(textPointer(), number);
        break;
    case LocalMethod::Status:
        if (reader.AtEnd()) {
            // An empty cause means healthy, so a missing status source also gives S_OK; any text
            // turns the result into S_FALSE.
            text = m_statusSource ? m_statusSource() : std::string();
            hr = text.empty() ? S_OK : platform::com::S_FALSE;
        }
        break;
    default:
        hr = E_NOTIMPL;
        break;
    }
    FrameWriter reply;
    reply.UInt32(kFrameReply).UInt32(methodNumber).Int32(hr);
    // A Status reply has its text field even for a malformed call, because the client expects one
    // after the result.
    if (method == LocalMethod::Status)
        reply.Text(hr == E_INVALIDARG ? "" : text.c_str());
    QueueFrame(*connection, reply.Frame(), m_epollFd);
}

// The parameter is a copy on purpose: callers may pass the map's own entry, which is erased below,
// and the object must outlive that along with its locked mutex.
void LocalControlServer::CloseConnection(std::shared_ptr<Connection> connection)
{
    {
        std::lock_guard lock(connection->writeLock);
        if (connection->fd >= 0) {
            ::epoll_ctl(m_epollFd, EPOLL_CTL_DEL, connection->fd, nullptr);
            // Removed before the close, after which accept4 may hand out the same number for a new
            // client.
            m_connections.erase(connection->fd);
            ::close(connection->fd);
        }
        // Senders that still hold the connection check these fields under writeLock and give up.
        connection->fd = -1;
        connection->dropped = true;
    }
    // Its callback windows are gone with it.
    std::vector<int32_t> windows;
    {
        std::lock_guard lock(m_windowLock);
        // Only numbers still bound to this connection are released. If A registered window 7 and B
        // registered it later, closing A leaves 7 with B.
        for (int32_t window : connection->windows)
            if (const auto bound = m_windows.find(window); bound != m_windows.end() && bound->second == connection) {
                m_windows.erase(bound);
                windows.push_back(window);
            }
        connection->windows.clear();
    }
    // Runs after m_windowLock is released, so no lock of this class is held during the call into
    // the watch folder.
    for (int32_t window : windows)
        m_pWatchFolder->DeleteCallbackWnd(window);
}

// Sends one notification to the client that registered hWnd. True means it was queued, not that
// the client has read it; false means the number is unbound or its client is gone. `data` must be
// kFolderNotifyRecordSize bytes long, or the client rejects the frame and closes its connection.
bool LocalControlServer::SendCopyData(int32_t hWnd, uint32_t dwData, std::span<const uint8_t> data)
{
    std::shared_ptr<Connection> connection;
    int epollFd = -1;
    {
        std::lock_guard lock(m_windowLock);
        const auto bound = m_windows.find(hWnd);
        if (bound == m_windows.end())
            return false;
        connection = bound->second;
        // The copy remains usable after unlocking: Run closes each connection before Stop closes
        // the epoll descriptor, and QueueFrame goes no further once a connection's fd is -1.
        epollFd = m_epollFd;
    }
    FrameWriter frame;
    frame.UInt32(kFrameNotification).Int32(hWnd).UInt32(dwData).Bytes(data.data(), data.size());
    return QueueFrame(*connection, frame.Frame(), epollFd);
}

} // namespace localcontrol
