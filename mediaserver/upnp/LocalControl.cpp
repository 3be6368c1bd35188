// The local control socket's wire format and its client.
#include "mediaserver/upnp/LocalControl.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/win/CodePage.h"
#include "platform/win/Folders.h"
#include "platform/win/Sync.h"

namespace localcontrol {

namespace win = platform::win;

// Turns device-control and watch-folder calls into length-prefixed frames, sends them over a Unix
// stream socket and matches the replies. FrameWriter builds a body and FrameReader takes one
// apart, while TakeFrame cuts whole frames out of the bytes received so far. The interface calls
// all go through Call, which waits in ReadFrame and puts notifications that arrive before the
// reply into m_notifications, where WaitNotification looks first. Connect has to succeed before a
// call can. A call that gets no valid reply in time closes the connection, so the caller must then
// connect again.
std::optional<std::filesystem::path> SocketPath()
{
    const auto folder = win::RuntimeFolder();
    if (!folder)
        return std::nullopt;
    return *folder / "ZorvanService.sock";
}

// ---- FrameWriter / FrameReader ----

FrameWriter& FrameWriter::UInt32(uint32_t value)
{
    // Shifting fixes the byte order whatever the host uses: 1040 (0x410) goes out as 10 04 00 00.
    for (int i = 0; i < 4; ++i)
        m_body.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return *this;
}

FrameWriter& FrameWriter::Int32(int32_t value) { return UInt32(static_cast<uint32_t>(value)); }

// Writes a presence byte, a byte count and the UTF-16LE bytes: "A" becomes 01, 02 00 00 00, 41 00.
// Null and the empty string both have count 0 and differ only in the presence byte.
FrameWriter& FrameWriter::Text(const char* utf8)
{
    if (!utf8) {
        m_body.push_back(0);
        return UInt32(0);
    }
    m_body.push_back(1);
    const std::string bytes = win::Utf16ToLeBytes(win::Utf8ToUtf16(utf8));
    UInt32(static_cast<uint32_t>(bytes.size()));
    m_body += bytes;
    return *this;
}

FrameWriter& FrameWriter::Bytes(const uint8_t* data, size_t size)
{
    m_body.append(reinterpret_cast<const char*>(data), size);
    return *this;
}

// The prefix counts the body without itself: a call with no arguments has just the 4-byte method
// as its body and makes a frame of 8 bytes.
std::string FrameWriter::Frame() const
{
    FrameWriter frame;
    frame.UInt32(static_cast<uint32_t>(m_body.size()));
    return frame.m_body + m_body;
}

bool FrameReader::UInt32(uint32_t& value)
{
    // The subtraction cannot wrap, because every method checks the remaining size before it
    // advances m_offset, which therefore never passes the end.
    if (m_body.size() - m_offset < 4)
        return false;
    value = 0;
    // The cast to uint8_t comes first because char may be signed: a byte 0x80 would otherwise
    // widen to 0xFFFFFF80 and spoil the higher bytes.
    for (int i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(static_cast<uint8_t>(m_body[m_offset + i])) << (8 * i);
    m_offset += 4;
    return true;
}

bool FrameReader::Int32(int32_t& value)
{
    uint32_t bits = 0;
    if (!UInt32(bits))
        return false;
    value = static_cast<int32_t>(bits);
    return true;
}

bool FrameReader::Text(std::string& utf8, bool& present)
{
    if (m_offset >= m_body.size())
        return false;
    const auto flag = static_cast<uint8_t>(m_body[m_offset++]);
    uint32_t size = 0;
    // UTF-16 units are two bytes each, so an odd count is malformed. The size is compared with
    // what is left before substr, so a count larger than the frame is rejected instead of being
    // cut short.
    if (flag > 1 || !UInt32(size) || size % 2 != 0 || m_body.size() - m_offset < size)
        return false;
    present = flag == 1;
    if (!present && size != 0)
        return false;
    utf8 = win::Utf16ToUtf8(win::Utf16FromLeBytes(m_body.substr(m_offset, size)));
    m_offset += size;
    return true;
}

// The result is a view into the frame body, not a copy, so it must not outlive the string the
// reader was built on.
bool FrameReader::Bytes(size_t size, std::string_view& bytes)
{
    if (m_body.size() - m_offset < size)
        return false;
    bytes = m_body.substr(m_offset, size);
    m_offset += size;
    return true;
}

// An incomplete frame leaves `buffer` untouched, so the caller can append more bytes and try
// again. With 10 bytes buffered and a length of 4, the body gets bytes 4 to 7 and the last 2 stay
// for the next frame.
bool TakeFrame(std::string& buffer, std::string& body, bool& tooLarge)
{
    tooLarge = false;
    FrameReader header(buffer);
    uint32_t length = 0;
    if (!header.UInt32(length))
        return false;
    // Checked before waiting for the body, so four bytes are enough to refuse an oversized frame
    // and the buffer need not grow to the announced length.
    if (length > kMaxFrameBody) {
        tooLarge = true;
        return false;
    }
    if (buffer.size() - 4 < length)
        return false;
    body.assign(buffer, 4, length);
    buffer.erase(0, 4 + size_t(length));
    return true;
}

// ---- LocalControlClient ----

LocalControlClient::~LocalControlClient() { Close(); }

bool LocalControlClient::Connect(const std::filesystem::path& socketPath)
{
    Close();
    // Stands for the returns below that set no error of their own, such as a missing runtime
    // folder or a path that is too long.
    m_connectError = ENOENT;
    m_serviceUser = -1;
    std::filesystem::path path = socketPath;
    if (path.empty()) {
        const auto standard = SocketPath();
        if (!standard)
            return false;
        path = *standard;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // A length equal to the array is refused too, since the copy below includes the terminating
    // NUL.
    if (text.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        m_connectError = errno;
        ::close(fd);
        return false;
    }
    // The service answers only its own user and closes anyone else's connection unanswered.
    // Root may reach another user's socket despite its mode, and would then see only a broken
    // connection; the listener's credentials tell it at once that it will be refused.
    ucred listener{};
    socklen_t size = sizeof listener;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &listener, &size) != 0 || listener.uid != ::geteuid()) {
        m_connectError = EACCES;
        m_serviceUser = size == sizeof listener ? static_cast<int64_t>(listener.uid) : -1;
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

// Also drops a half-received frame, which would otherwise be read as the start of the next
// connection's data. Notifications already parsed stay in m_notifications and can still be
// fetched.
void LocalControlClient::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_inbox.clear();
}

// Buffered bytes are tried before the descriptor and the deadline, so a frame that is already here
// is returned even when time is up. A timeout keeps the connection and any partial frame for the
// next read, while an oversized frame, a receive error or the end of the stream closes it.
bool LocalControlClient::ReadFrame(std::string& body, uint64_t deadline)
{
    for (;;) {
        bool tooLarge = false;
        if (TakeFrame(m_inbox, body, tooLarge))
            return true;
        if (tooLarge || m_fd < 0) {
            Close();
            return false;
        }
        const uint64_t now = win::GetTickCount64();
        // Must precede the subtraction below: the values are unsigned, and a passed deadline would
        // wrap to a huge wait.
        if (now >= deadline)
            return false;
        pollfd fd{m_fd, POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(deadline - now));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char chunk[8192];
        const ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            Close();
            return false;
        }
        m_inbox.append(chunk, static_cast<size_t>(got));
    }
}

namespace {

// A notification body (after its frame type); false when malformed.
bool ParseNotification(FrameReader& reader, Notification& notification)
{
    std::string_view data;
    if (!reader.Int32(notification.hWnd) || !reader.UInt32(notification.dwData) ||
        !reader.Bytes(kFolderNotifyRecordSize, data) || !reader.AtEnd())
        return false;
    // Bytes delivered exactly kFolderNotifyRecordSize bytes, which is also the size of the array.
    // The copy is needed because the view ends with the frame body.
    std::memcpy(notification.data.data(), data.data(), data.size());
    return true;
}

} // namespace

HRESULT LocalControlClient::Status(std::string* fault)
{
    std::string text;
    // The local string is passed even when `fault` is null, because a Status reply carries a text
    // and Call would take the unread bytes for a malformed reply.
    const HRESULT hr = Call(LocalMethod::Status, FrameWriter(), 30000, &text);
    if (fault)
        *fault = std::move(text);
    return hr;
}

// Sends the whole frame, then reads until the matching reply comes. Only one call is outstanding
// at a time, so the echoed method number is enough to pair the two.
HRESULT LocalControlClient::Call(LocalMethod method, const FrameWriter& arguments, int timeoutMs, std::string* text)
{
    if (m_fd < 0)
        return RPC_E_DISCONNECTED;
    FrameWriter call;
    call.UInt32(static_cast<uint32_t>(method));
    const std::string& args = arguments.Body();
    call.Bytes(reinterpret_cast<const uint8_t*>(args.data()), args.size());
    const std::string frame = call.Frame();
    for (size_t sent = 0; sent < frame.size();) {
        const ssize_t n = ::send(m_fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            Close();
            return RPC_E_DISCONNECTED;
        }
        sent += static_cast<size_t>(n);
    }
    // One deadline covers the whole wait for the reply, so notifications arriving in between do
    // not extend it.
    const uint64_t deadline = win::GetTickCount64() + static_cast<uint64_t>(timeoutMs);
    std::string body;
    while (ReadFrame(body, deadline)) {
        FrameReader reader(body);
        uint32_t type = 0;
        if (!reader.UInt32(type))
            break;
        if (type == kFrameNotification) {
            Notification notification;
            if (!ParseNotification(reader, notification))
                break;
            m_notifications.push_back(notification);
            continue;
        }
        uint32_t answered = 0;
        int32_t result = 0;
        if (type != kFrameReply || !reader.UInt32(answered) || !reader.Int32(result) ||
            answered != static_cast<uint32_t>(method))
            break;
        // Whether a text follows the result is known only from the caller. If the two sides
        // disagree, either Text or the AtEnd check below fails and the connection is closed.
        if (text) {
            bool present = false;
            if (!reader.Text(*text, present))
                break;
        }
        if (!reader.AtEnd())
            break;
        return result;
    }
    // Reached on a timeout as well. Left open, the connection could deliver the late reply to the
    // next call, which would then be out of step.
    Close();
    return RPC_E_DISCONNECTED;
}

// Unlike Call, a plain timeout here leaves the connection open, so the caller can wait again.
// Queued notifications come out in arrival order, even after the connection has closed.
bool LocalControlClient::WaitNotification(Notification& notification, int timeoutMs)
{
    if (!m_notifications.empty()) {
        notification = m_notifications.front();
        m_notifications.pop_front();
        return true;
    }
    const uint64_t deadline = win::GetTickCount64() + static_cast<uint64_t>(timeoutMs);
    std::string body;
    if (!ReadFrame(body, deadline))
        return false;
    FrameReader reader(body);
    uint32_t type = 0;
    if (!reader.UInt32(type) || type != kFrameNotification || !ParseNotification(reader, notification)) {
        Close();   // a reply nobody asked for: the stream is out of step
        return false;
    }
    return true;
}

// The temporary writer lives until the end of the full expression, so the reference returned by
// Text stays valid throughout Call. The wrappers below rely on the same.
HRESULT LocalControlClient::ContainerUpdateIDExists(const char* id)
{
    return Call(LocalMethod::ContainerUpdateIDExists, FrameWriter().Text(id));
}
HRESULT LocalControlClient::AddContainerUpdateID(const char* id)
{
    return Call(LocalMethod::AddContainerUpdateID, FrameWriter().Text(id));
}
HRESULT LocalControlClient::DeleteContainerUpdateID(const char* id)
{
    return Call(LocalMethod::DeleteContainerUpdateID, FrameWriter().Text(id));
}
HRESULT LocalControlClient::SendContainerUpdateIDsEvent()
{
    return Call(LocalMethod::SendContainerUpdateIDsEvent, FrameWriter());
}
HRESULT LocalControlClient::SendSystemUpdateIDEvent() { return Call(LocalMethod::SendSystemUpdateIDEvent, FrameWriter()); }
HRESULT LocalControlClient::AddCallbackWnd(int32_t hWnd) { return Call(LocalMethod::AddCallbackWnd, FrameWriter().Int32(hWnd)); }
HRESULT LocalControlClient::DeleteCallbackWnd(int32_t hWnd)
{
    return Call(LocalMethod::DeleteCallbackWnd, FrameWriter().Int32(hWnd));
}
HRESULT LocalControlClient::Exists(const char* path) { return Call(LocalMethod::Exists, FrameWriter().Text(path)); }
HRESULT LocalControlClient::Add(const char* path) { return Call(LocalMethod::Add, FrameWriter().Text(path)); }
HRESULT LocalControlClient::Delete(const char* path) { return Call(LocalMethod::Delete, FrameWriter().Text(path)); }
// The path goes before the number because the service reads the arguments in that order.
HRESULT LocalControlClient::SearchFolder(const char* path, int32_t updateContainer)
{
    return Call(LocalMethod::SearchFolder, FrameWriter().Text(path).Int32(updateContainer));
}
HRESULT LocalControlClient::IsSubfolder(const char* path) { return Call(LocalMethod::IsSubfolder, FrameWriter().Text(path)); }
HRESULT LocalControlClient::SearchPlaylist(const char* path, int32_t updateContainer)
{
    return Call(LocalMethod::SearchPlaylist, FrameWriter().Text(path).Int32(updateContainer));
}

} // namespace localcontrol
