#pragma once
// The service's side of the local control socket (wire format in LocalControl.h): one thread
// accepts connections of the service's own user, runs each call on the device-control
// object's interfaces and answers with the HRESULT, and delivers folder notifications to the
// connections that registered callback windows.
//
// Contract
// - The interfaces are borrowed; they must stay valid until Stop has returned.
// - Calls run on the server's thread, one at a time, in arrival order.
// - SendCopyData may be called from any thread (the folder-watch thread does); it never
//   blocks: what the peer has not read yet waits in the connection's outbox, and a peer whose
//   outbox would pass kMaxPendingBytes is disconnected. A disconnected connection's callback
//   windows are deleted from the object (DeleteCallbackWnd) by the server's thread.
// - Lock order: a caller may hold its own lock while it calls SendCopyData; the server never
//   holds one of its locks while it calls into the interfaces.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "mediaserver/upnp/UlvexInterfaces.h"
#include "platform/win/Sync.h"

namespace localcontrol {

class LocalControlServer {
public:
    LocalControlServer(IUlvexUPnPDeviceControl* deviceControl, IUlvexWatchFolder* watchFolder);
    ~LocalControlServer();
    LocalControlServer(const LocalControlServer&) = delete;
    LocalControlServer& operator=(const LocalControlServer&) = delete;

    // Listens on `socket` (empty: SocketPath()). A stale socket file left by an ended service
    // is replaced; HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) when a live service answers there,
    // E_FAIL or the system's error otherwise.
    HRESULT Start(const std::filesystem::path& socket = {});
    // Closes every connection, ends the thread and removes the socket file.
    // What the Status call answers: empty while all is well, else the fault. Set before Start.
    void SetStatusSource(std::function<std::string()> source) { m_statusSource = std::move(source); }
    void Stop();
    const std::filesystem::path& Path() const { return m_path; }

    // Queues a notification frame (dwData and data) for the connection that registered
    // `hWnd`; false when no connection holds it or that connection was dropped.
    bool SendCopyData(int32_t hWnd, uint32_t dwData, std::span<const uint8_t> data);

    struct Connection;

private:
    uint32_t Run();
    void Accept();
    // Reads what the peer sent and answers each complete call; false when the peer is gone.
    bool Receive(const std::shared_ptr<Connection>& connection);
    void Dispatch(const std::shared_ptr<Connection>& connection, const std::string& body);
    void CloseConnection(std::shared_ptr<Connection> connection);

    IUlvexUPnPDeviceControl* m_pDeviceControl;
    IUlvexWatchFolder* m_pWatchFolder;
    std::function<std::string()> m_statusSource;
    std::filesystem::path m_path;
    uint64_t m_socketInode = 0;
    int m_listenFd = -1;
    int m_epollFd = -1;
    int m_wakeFd = -1;
    platform::win::Handle m_hThread;
    std::map<int, std::shared_ptr<Connection>> m_connections;   // server thread only
    std::mutex m_windowLock;   // guards m_windows, and m_epollFd against Stop
    std::map<int32_t, std::shared_ptr<Connection>> m_windows;   // callback window -> connection
};

} // namespace localcontrol
