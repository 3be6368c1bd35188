#pragma once
// The local control socket: how programs outside the suite call the device-control object's
// IUlvexUPnPDeviceControl and IUlvexWatchFolder (in place of COM) and receive its folder
// notifications (in place of WM_COPYDATA to a window). This file holds the wire format and
// the client; LocalControlServer.h holds the service's side.
//
// Wire format (every integer little endian)
// - The socket is a Unix-domain stream socket in the runtime folder (0700, owner checked);
//   the service accepts peers of its own user only. One connection carries any number of
//   calls, one at a time, and the notifications of the callback windows it registered.
// - Every message is a frame: u32 length of the body, then the body.
// - Call: u32 method (LocalMethod), then its arguments in the interface's order: a text is
//   u8 present (0 for a null pointer) + u32 byte count + that many bytes of UTF-16LE; an
//   int32 is 4 bytes.
// - Reply: u32 kFrameReply, u32 method, i32 HRESULT. Each call gets exactly one reply.
// - Notification: u32 kFrameNotification, i32 callback window (the handle the client passed
//   to AddCallbackWnd; WM_COPYDATA's wParam), u32 dwData (1040), then the 1052 bytes of the
//   FolderNotifyRecord. It may arrive before the reply of a call in progress.
// - A callback window is the handle number the client chose, bound to the connection that
//   registered it; it goes away with the connection. A client that does not read (its
//   notifications back up beyond kMaxPendingBytes) is disconnected instead of slowing the
//   folder-watch thread.
//
// LocalControlClient is used by one thread at a time.
#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mediaserver/upnp/FolderNotifyRecord.h"
#include "platform/com/HResult.h"

namespace localcontrol {

using platform::com::HRESULT;

enum class LocalMethod : uint32_t {
    // IUlvexUPnPDeviceControl, in table order
    ContainerUpdateIDExists = 0x101,
    AddContainerUpdateID = 0x102,
    DeleteContainerUpdateID = 0x103,
    SendContainerUpdateIDsEvent = 0x104,
    SendSystemUpdateIDEvent = 0x105,
    // IUlvexWatchFolder, in table order
    AddCallbackWnd = 0x201,
    DeleteCallbackWnd = 0x202,
    Exists = 0x203,
    Add = 0x204,
    Delete = 0x205,
    SearchFolder = 0x206,
    IsSubfolder = 0x207,
    SearchPlaylist = 0x208,
    // The service's own state: S_OK while the library takes writes, S_FALSE when it has gone
    // read-only; the reply carries the cause as a text after the result.
    Status = 0x301,
};

inline constexpr uint32_t kFrameReply = 1;
inline constexpr uint32_t kFrameNotification = 2;
// Bodies larger than this end the connection (no call comes near it).
inline constexpr uint32_t kMaxFrameBody = 256 * 1024;
// Unread output a connection may have before it is dropped.
inline constexpr size_t kMaxPendingBytes = 1024 * 1024;
// What a call answers when the service cannot be reached or the connection broke.
inline constexpr HRESULT RPC_E_DISCONNECTED = platform::com::MakeHResult(0x80010108);

// The socket's path in the runtime folder; nullopt when the runtime folder cannot be trusted.
std::optional<std::filesystem::path> SocketPath();

// ---- Frame building and reading (shared by client and server) ----

class FrameWriter {
public:
    FrameWriter& Int32(int32_t value);
    FrameWriter& UInt32(uint32_t value);
    // A text argument: UTF-8 in, UTF-16LE on the wire; null stays null.
    FrameWriter& Text(const char* utf8);
    FrameWriter& Bytes(const uint8_t* data, size_t size);
    // The frame: length prefix and body.
    std::string Frame() const;
    const std::string& Body() const { return m_body; }

private:
    std::string m_body;
};

class FrameReader {
public:
    explicit FrameReader(std::string_view body) : m_body(body) {}
    bool Int32(int32_t& value);
    bool UInt32(uint32_t& value);
    // False for a malformed text; `present` false for a null one.
    bool Text(std::string& utf8, bool& present);
    bool Bytes(size_t size, std::string_view& bytes);
    bool AtEnd() const { return m_offset == m_body.size(); }

private:
    std::string_view m_body;
    size_t m_offset = 0;
};

// Takes the next complete frame body off the front of `buffer`. False when none is complete
// yet; `tooLarge` is set when the announced body exceeds kMaxFrameBody.
bool TakeFrame(std::string& buffer, std::string& body, bool& tooLarge);

// A notification as the client received it.
struct Notification {
    int32_t hWnd = 0;
    uint32_t dwData = 0;
    std::array<uint8_t, kFolderNotifyRecordSize> data{};
};

class LocalControlClient {
public:
    LocalControlClient() = default;
    ~LocalControlClient();
    LocalControlClient(const LocalControlClient&) = delete;
    LocalControlClient& operator=(const LocalControlClient&) = delete;

    // Connects to `socket` (empty: SocketPath()). False when no service listens there.
    bool Connect(const std::filesystem::path& socket = {});
    void Close();
    bool IsConnected() const { return m_fd >= 0; }

    HRESULT ContainerUpdateIDExists(const char* id);
    HRESULT AddContainerUpdateID(const char* id);
    HRESULT DeleteContainerUpdateID(const char* id);
    HRESULT SendContainerUpdateIDsEvent();
    HRESULT SendSystemUpdateIDEvent();
    HRESULT AddCallbackWnd(int32_t hWnd);
    HRESULT DeleteCallbackWnd(int32_t hWnd);
    HRESULT Exists(const char* path);
    HRESULT Add(const char* path);
    HRESULT Delete(const char* path);
    HRESULT SearchFolder(const char* path, int32_t updateContainer);
    HRESULT IsSubfolder(const char* path);
    HRESULT SearchPlaylist(const char* path, int32_t updateContainer);
    // S_OK or S_FALSE with the cause in *fault (see LocalMethod::Status).
    HRESULT Status(std::string* fault);
    // errno of the last failed Connect (ECONNREFUSED, ENOENT: nothing listens; EACCES: the
    // socket is another user's, or a service of another user listens on it).
    int ConnectError() const { return m_connectError; }
    // The user the service listening on the socket runs as, when the last Connect found it to
    // be another user; -1 otherwise.
    int64_t ServiceUser() const { return m_serviceUser; }

    // Sends a call built by the caller and waits up to `timeoutMs` for its reply;
    // RPC_E_DISCONNECTED when the connection breaks or no reply comes in time.
    HRESULT Call(LocalMethod method, const FrameWriter& arguments, int timeoutMs = 30000, std::string* text = nullptr);
    // The next notification (one received during a call first); false when none arrives
    // within `timeoutMs` or the connection broke.
    bool WaitNotification(Notification& notification, int timeoutMs);

private:
    // Reads one frame body, waiting until `deadline` (ms since an arbitrary start).
    bool ReadFrame(std::string& body, uint64_t deadline);

    int m_connectError = 0;
    int64_t m_serviceUser = -1;
    int m_fd = -1;
    std::string m_inbox;
    std::deque<Notification> m_notifications;
};

} // namespace localcontrol
