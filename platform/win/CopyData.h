#pragma once
// Windows that other programs find by class name and send WM_COPYDATA to, a window property
// that marks one of them, and named mutexes: between processes of the same user.
//
// Contract
// - Everything lives in the runtime folder (Folders.h `RuntimeFolder`, mode 0700, owned by the
//   user). Names are stored in file names with every byte outside [A-Za-z0-9_-] written as %XX.
//     window class  a listening Unix stream socket "<class in lower case>.<pid>.sock"
//     property      a marker file "prop.<name in lower case>.<pid>" holding the value as text
//     named mutex   an flock on "<name>.lock" (the kernel releases it when the process dies;
//                   the file itself is never removed, so two processes always lock the same one)
//   Class and property names compare without regard to case (ASCII), mutex names exactly.
// - A window found by FindWindow / FindWindowWithProp is a `WindowId` (plain data). A socket
//   whose process is gone, or that refuses connections, is stale: the lookup removes it together
//   with that process's markers and goes on. Of several live windows the most recently
//   registered comes first.
// - SendCopyData frame: header {magic "ZCD1", dwData, cbData} as little-endian uint32 (12 bytes),
//   then cbData bytes; the reply is {magic "ZCR1", LRESULT as little-endian int64} (12 bytes).
//   Payloads over kMaxCopyData are refused by both sides (the receiver before allocating). Both
//   sides check the peer's uid (SO_PEERCRED) and close the connection to another user's process
//   unread. Every connect, write and read of the sender has one limit (5 s by default).
// - CopyDataConnection is the receiving side of one connection as a non-blocking state machine:
//   the owner calls Feed() whenever the socket is readable (from an event loop), runs its
//   handler on the completed frame and calls Reply(). Nothing here starts threads; every object
//   belongs to the thread that made it.
// - Errors travel as results: false / nullopt / an enum, with a reason in `error` where asked.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::win {

using LRESULT = int64_t;

inline constexpr uint32_t kMaxCopyData = 16u << 20;
inline constexpr std::chrono::milliseconds kCopyDataLimit{5000};

// A window of another (or this) process, as a lookup found it.
struct WindowId {
    std::string className;           // as stored (lower case)
    int pid = 0;
    std::filesystem::path socket;
};

// A registered window class of this process: the listening socket, removed with the object.
class ClassWindow {
public:
    ~ClassWindow();
    ClassWindow(const ClassWindow&) = delete;
    ClassWindow& operator=(const ClassWindow&) = delete;

    // Listens on the class's socket of this pid (replacing a stale file of the same name).
    // nullptr with `error` set when the runtime folder is unusable or the path too long.
    static std::unique_ptr<ClassWindow> RegisterClass(const std::string& className, std::string* error = nullptr);

    int ListenFd() const { return m_fd; }
    const std::filesystem::path& Socket() const { return m_socket; }
    // Accepts one pending connection (non-blocking); -1 when none is pending or the peer is
    // another user's process (then it was closed unread). The caller owns the returned fd.
    int Accept();

private:
    ClassWindow() = default;
    int m_fd = -1;
    std::filesystem::path m_socket;
};

// The receiving side of one accepted connection.
class CopyDataConnection {
public:
    enum class State { Reading, Complete, Closed };
    explicit CopyDataConnection(int fd);   // takes ownership of the fd (non-blocking from now on)
    ~CopyDataConnection();
    CopyDataConnection(const CopyDataConnection&) = delete;
    CopyDataConnection& operator=(const CopyDataConnection&) = delete;

    int Fd() const { return m_fd; }
    // Reads what is available. Complete: dwData() and Data() hold the frame. Closed: the peer
    // went away, sent a wrong magic or announced more than kMaxCopyData; the fd is closed.
    State Feed();
    State GetState() const { return m_state; }
    uint32_t dwData() const { return m_dwData; }
    const std::vector<std::byte>& Data() const { return m_data; }
    // Writes the reply to a complete frame (never blocks) and closes the connection.
    void Reply(LRESULT result);
    void Close();

private:
    int m_fd = -1;
    State m_state = State::Reading;
    uint8_t m_header[12] = {};
    size_t m_headerBytes = 0;
    uint32_t m_dwData = 0;
    uint32_t m_cbData = 0;
    std::vector<std::byte> m_data;
};

std::optional<WindowId> FindWindow(const std::string& className);
// Every live window of the class, most recently registered first.
std::vector<WindowId> FindWindows(const std::string& className);
// A live window of a process that carries the property.
std::optional<WindowId> FindWindowWithProp(const std::string& name);

// Marks this process's windows with the property; false when the marker cannot be written.
bool SetProp(const std::string& name, int value);
std::optional<int> GetProp(const WindowId& window, const std::string& name);
// Removes this process's property; false when there was none.
bool RemoveProp(const std::string& name);

enum class SendResult { Sent, NoWindow, TimedOut, Refused };
// Sends one frame and waits for the reply within `limit`. NoWindow: the socket is gone or
// refuses connections (a stale one is removed). Refused: the payload is too large or the peer
// belongs to another user or closed without a reply.
SendResult SendCopyData(const WindowId& window, uint32_t dwData, const void* data, size_t cbData,
                        LRESULT& result, std::chrono::milliseconds limit = kCopyDataLimit);
// Sends a header announcing `cbData` followed by only the bytes given (tests of half frames).
SendResult SendRawFrame(const WindowId& window, uint32_t dwData, uint32_t cbData, const void* data, size_t size,
                        LRESULT& result, std::chrono::milliseconds limit = kCopyDataLimit);

// A named mutex held by this process while the object lives.
class NamedMutex {
public:
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;
    // CreateMutex with initial ownership: `alreadyExisted` is true when another process holds
    // it (this object then owns nothing). nullptr when the lock file cannot be made.
    static std::unique_ptr<NamedMutex> CreateMutex(const std::string& name, bool& alreadyExisted);
    bool Owned() const { return m_fd >= 0; }
    void Release();

private:
    NamedMutex() = default;
    int m_fd = -1;
};

} // namespace platform::win
