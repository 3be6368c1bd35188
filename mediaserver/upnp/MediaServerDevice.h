#pragma once
// mediaserver/upnp/: the media server's UPnP side: the published MediaServer device and its
// services (ContentDirectory's Browse and Search, ConnectionManager, the registrar).
//
// CMediaServerDevice: the one object that stands for the published MediaServer device. The
// device host calls it through IUPnPDeviceControl (Initialize, then GetServiceObject for each
// of the three services); local programs outside the suite call IUlvexUPnPDeviceControl and
// IUlvexWatchFolder through the local control socket. It owns, for its whole life, the media
// library, the HTTP media server, the folder watcher and the local control server.
//
// Contract
// - Life: construct, FinalConstruct (library opened or created, pragmas, folder watching,
//   local control socket, HTTP server with 5 workers), any calls, FinalRelease (HTTP server,
//   socket, watcher stopped), destruction (service objects released, library closed).
//   CreateInstance runs the first two; the last Release runs the last two.
// - Threads: host calls, socket calls and the folder-watch thread arrive at once. The
//   object's lock guards the service objects, the unique device name and the callback
//   windows; it is never held while a service object or the library works, except that a
//   notification is delivered under it so that windows added or deleted meanwhile wait.
//   Lock order: library lock, then the object's lock, then the socket server's.
// - Folder changes (on the folder-watch thread): a new folder whose parent folder is stored
//   (as the watch folder or as a subfolder stored earlier, found by its stored path) is
//   stored as a subfolder container below it and reported to the callback windows (event 1:
//   the parent's ID, the path, the new row's ID); files are listed from disk and not stored.
//   A removed stored subfolder is removed with the subfolders stored below it, each reported
//   (event 2: its parent's ID, its path, -1); a removed watch folder keeps its own row (the
//   library manager's) and loses what is stored below it. A renamed stored subfolder takes
//   its new path, name and parent, and the folders stored below it their new paths; nothing
//   is reported. Changes of contents change nothing. Paths keep their case; errors of the
//   library are logged and swallowed.
// - Results are HRESULTs; nothing throws.
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "mediaserver/http/UlvexHttpServer.h"
#include "mediaserver/upnp/FolderWatcher.h"
#include "mediaserver/upnp/UlvexInterfaces.h"
#include "platform/upnp/UPnPHost.h"

class CMediaLibrary;
class CConnectionManagerService;
class CContentDirectoryService;
class CMediaReceiverRegistrarService;
namespace localcontrol {
class LocalControlServer;
}

class CMediaServerDevice final : public platform::com::CUnknown,
                                 public platform::upnp::IUPnPDeviceControl,
                                 public IUlvexUPnPDeviceControl,
                                 public IUlvexWatchFolder {
public:
    // The UDN the description documents carry; the host makes the unique one from it.
    static constexpr const char* kUdnTemplate = "uuid:8b748481-b0be-4a55-81f1-42c2f58aa730";
    // The service ids, in the order of the service objects.
    static const char* const kServiceIds[3];
    static constexpr int kHttpWorkerThreads = 5;

    // A new object after FinalConstruct; null, with *phr set, when that failed (the object
    // is then gone). The caller owns one reference.
    static CMediaServerDevice* CreateInstance(platform::com::HRESULT* phr);

    CMediaServerDevice();
    ~CMediaServerDevice() override;
    DECLARE_IUNKNOWN
    platform::com::HRESULT NonDelegatingQueryInterface(const platform::com::IID& riid, void** ppv) override;

    HRESULT FinalConstruct();
    void FinalRelease();

    // ---- IUPnPDeviceControl ----
    HRESULT Initialize(const std::string& xmlDescription, const std::string& deviceIdentifier,
                       const std::string& initString) override;
    HRESULT GetServiceObject(const std::string& udn, const std::string& serviceId,
                             platform::upnp::IUPnPServiceDispatch** service) override;

    // ---- IUlvexUPnPDeviceControl ----
    HRESULT ContainerUpdateIDExists(const char* ulID) override;
    HRESULT AddContainerUpdateID(const char* ulID) override;
    HRESULT DeleteContainerUpdateID(const char* ulID) override;
    HRESULT SendContainerUpdateIDsEvent() override;
    HRESULT SendSystemUpdateIDEvent() override;

    // ---- IUlvexWatchFolder ----
    HRESULT AddCallbackWnd(int32_t hWnd) override;
    HRESULT DeleteCallbackWnd(int32_t hWnd) override;
    HRESULT Exists(const char* lpwszPath) override;
    HRESULT Add(const char* lpwszPath) override;
    HRESULT Delete(const char* lpwszPath) override;
    HRESULT SearchFolder(const char* lpwszPath, int32_t bUpdateContainer) override;
    HRESULT IsSubfolder(const char* lpwszPath) override;
    HRESULT SearchPlaylist(const char* lpwszPath, int32_t bUpdateContainer) override;

    // ---- Folder watching ----
    // Starts the watcher and watches every stored watch folder.
    HRESULT StartFolderWatching();
    // Sends a folder notification (dwData 1040) to every callback window, in ascending handle
    // order. Nothing without a path, or for event 4 without a second path. Paths are cut to
    // 259 UTF-16 units. The folder changes call it under the library's lock, right after the
    // change is committed: a window added once the change can be read never gets its notice,
    // and notices go out in the order of the changes. It never blocks (the control server
    // queues what a peer has not read yet).
    void NotifyCallbackWindows(int32_t event, int32_t value, const char* path, const char* secondPath, int32_t flag);
    // Something in a watched folder changed: raises the ContentDirectory's SystemUpdateID.
    void OnContentChanged();
    HRESULT OnFileAdded(const std::string& path);
    HRESULT OnFileRemoved(const std::string& path);
    HRESULT OnFileModified(const char* path);
    HRESULT OnFileRenamed(const std::string& oldPath, const std::string& newPath);
    // Brings the subfolders stored below the watch folder at `path` in line with the disk:
    // folders made while nothing watched are stored, vanished ones removed with what is
    // below them, with the same notifications as live changes. Runs on the watch thread; the
    // library's lock is taken for each batch of stored changes, never across the walk of the
    // disk. A stop of the watcher ends it early; the next start catches up the rest.
    void ReconcileWatchFolder(const std::string& path);

    // ---- What the service module and tests look at ----
    CMediaLibrary* MediaLibrary() const { return m_pMediaLibrary.get(); }
    HULVEXHTTP HttpServer() const { return m_hHttpServer; }
    std::string UniqueDeviceName() const;
    // The local control server; null when its socket could not be opened.
    localcontrol::LocalControlServer* ControlServer() const { return m_pControlServer.get(); }

private:
    void ReleaseServices();
    // E_POINTER for null, E_FAIL for an empty path; else S_OK with the path in `path`
    // (trailing "/" removed, case kept).
    static HRESULT CheckPath(const char* text, std::string& path);
    // CheckPath, then the path must exist: its mode, or the look-up's Win32 error as HRESULT.
    static HRESULT CheckExistingPath(const char* text, std::string& path, mode_t& mode);
    platform::com::ComPtr<CContentDirectoryService> ContentDirectory() const;

    mutable std::recursive_mutex m_lock;
    std::unique_ptr<CMediaLibrary> m_pMediaLibrary;
    std::string m_strDescription;
    std::string m_strInitString;
    HULVEXHTTP m_hHttpServer = nullptr;
    std::string m_strUDN;   // the unique device name; empty before Initialize
    platform::com::ComPtr<platform::upnp::IUPnPServiceDispatch> m_pServiceDispatch[3];
    platform::com::ComPtr<CConnectionManagerService> m_pConnectionManager;
    platform::com::ComPtr<CContentDirectoryService> m_pContentDirectory;
    platform::com::ComPtr<CMediaReceiverRegistrarService> m_pRegistrar;
    CFolderWatcher m_FolderWatcher;
    // The callback windows and the server that reaches them. Their own lock: the folder changes
    // take it inside the library's lock, and nothing but the server's queueing of a
    // notification runs under it, so it meets no other lock the other way round.
    std::mutex m_notifyLock;
    std::unique_ptr<localcontrol::LocalControlServer> m_pControlServer;
    std::set<int32_t> m_CallbackWnds;
    bool m_bReleased = false;
};

// The watcher's callback: dispatches a change to the device's handlers and frees it.
void FolderChangeCallback(std::unique_ptr<FolderChange> change, void* context);

// The class creator of the device-control coclass (platform/com ClassTable.h's rules): a new
// object after FinalConstruct, not yet counted; with a failure in *phr the object comes back
// too and the class table frees it. The service module makes the class a singleton.
platform::com::CUnknown* CreateMediaServerDevice(platform::com::IUnknown* outer, platform::com::HRESULT* phr);
