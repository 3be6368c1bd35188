// CMediaServerDevice: life, the device host's interface, the local interfaces and the
// folder notifications. The folder-change handlers are in MediaServerDeviceFolders.cpp.
#include "mediaserver/upnp/MediaServerDevice.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "foundation/log/Fault.h"
#include "foundation/log/LogClient.h"
#include "library/MediaLibrary.h"
#include "library/PlaylistFiles.h"
#include "mediaserver/upnp/ConnectionManagerService.h"
#include "mediaserver/upnp/ContentDirectoryService.h"
#include "mediaserver/upnp/FolderNotifyRecord.h"
#include "mediaserver/upnp/LocalControlServer.h"
#include "mediaserver/upnp/MediaReceiverRegistrarService.h"

using platform::com::ComPtr;
using platform::com::E_FAIL;
using platform::com::E_OUTOFMEMORY;
using platform::com::E_POINTER;
using platform::com::FAILED;
using platform::com::GetInterface;
using platform::com::HRESULT_FROM_WIN32;
using platform::com::IID;
using platform::com::S_FALSE;
using platform::com::S_OK;
using platform::com::SUCCEEDED;
using platform::upnp::IUPnPServiceDispatch;

// The index here is also the slot in m_pServiceDispatch. Initialize fills the slots in this order
// and GetServiceObject looks them up by it, so a reordering has to be made in both places.
const char* const CMediaServerDevice::kServiceIds[3] = {
    "urn:upnp-org:serviceId:ConnectionManager",
    "urn:upnp-org:serviceId:ContentDirectory",
    "urn:microsoft.com:serviceId:X_MS_MediaReceiverRegistrar",
};

// ---- Life ----

CMediaServerDevice::CMediaServerDevice()
    : CUnknown("CMediaServerDevice", nullptr), m_pMediaLibrary(std::make_unique<CMediaLibrary>())
{
}

CMediaServerDevice* CMediaServerDevice::CreateInstance(HRESULT* phr)
{
    auto* device = new (std::nothrow) CMediaServerDevice;
    HRESULT hr = device ? S_OK : E_OUTOFMEMORY;
    if (device) {
        // The count is one before FinalConstruct runs, so a reference taken and dropped during it
        // cannot delete the half-built object. On failure the Release below drops that one
        // reference, and the destructor stops whatever had already started.
        device->AddRef();
        hr = device->FinalConstruct();
        if (FAILED(hr)) {
            device->Release();
            device = nullptr;
        }
    }
    if (phr)
        *phr = hr;
    return device;
}

// Each interface is a separate base with its own address inside the object, so the cast must name
// the very interface asked for; a plain this would hand out the wrong pointer.
HRESULT CMediaServerDevice::NonDelegatingQueryInterface(const IID& riid, void** ppv)
{
    if (riid == platform::upnp::IUPnPDeviceControl::kIID)
        return GetInterface(static_cast<platform::upnp::IUPnPDeviceControl*>(this), ppv);
    if (riid == IUlvexUPnPDeviceControl::kIID)
        return GetInterface(static_cast<IUlvexUPnPDeviceControl*>(this), ppv);
    if (riid == IUlvexWatchFolder::kIID)
        return GetInterface(static_cast<IUlvexWatchFolder*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CMediaServerDevice::FinalConstruct()
{
    std::string path;
    if (!m_pMediaLibrary->GetDatabasePath(path)) {
        SERVICE_LOG("FinalConstruct: GetDatabasePath failed");
        zorvan::fault::NoteStartFailure("the library's folder or its settings file cannot be written (" +
                                        std::string(std::strerror(errno)) + ")");
        return E_FAIL;
    }
    // The error_code overload does not throw. If the look-up itself fails, exists is false and
    // Create is tried instead of Open.
    std::error_code error;
    const bool exists = std::filesystem::exists(path, error);
    if (!(exists ? m_pMediaLibrary->Open(path) : m_pMediaLibrary->Create(path))) {
        SERVICE_LOG("FinalConstruct: %s(%s) failed", exists ? "Open" : "Create", path.c_str());
        // The first failure for want of storage is the cause; what failed after it follows from it.
        std::string why = m_pMediaLibrary->GetWriteFault();
        if (why.empty())
            why = m_pMediaLibrary->GetLastErrorText();
        zorvan::fault::NoteStartFailure("the media library " + path + (exists ? " cannot be opened" : " cannot be made") +
                                        (why.empty() ? std::string() : ": " + why));
        return E_FAIL;
    }
    m_pMediaLibrary->SetPragmas();

    // Needs the open library, since the watch folders are read from it. From here on a failure may
    // leave threads running; the destructor ends them through FinalRelease.
    if (const HRESULT hr = StartFolderWatching(); FAILED(hr))
        return hr;

    // Local programs reach the object through the control socket; without it the device
    // still serves the network.
    auto controlServer = std::make_unique<localcontrol::LocalControlServer>(this, this);
    // The lambda keeps a raw library pointer and runs on the server's thread. That holds because
    // FinalRelease stops the server before the destructor frees the library; keep that order.
    controlServer->SetStatusSource([library = m_pMediaLibrary.get()]() -> std::string {
        const std::string fault = library->GetWriteFault();
        return fault.empty() ? std::string() : "the media library is read-only (" + fault + ")";
    });
    if (SUCCEEDED(controlServer->Start())) {
        std::lock_guard lock(m_notifyLock);   // the folder-watch thread may be notifying already
        m_pControlServer = std::move(controlServer);
    } else {
        SERVICE_LOG("FinalConstruct: the local control socket is not available");
    }

    // Unlike the control socket, the HTTP server is required: a failure here fails the whole
    // construction. The handle is set back to null so that FinalRelease does not stop a server
    // that never came up.
    if (!UlvexHttpInitialize(&m_hHttpServer, GetServerPort())) {
        m_hHttpServer = nullptr;
        return E_FAIL;
    }
    // The server was initialised but did not start, so it is terminated here without a stop, and
    // the null handle keeps FinalRelease from terminating it again.
    if (!UlvexHttpStartServer(m_hHttpServer, kHttpWorkerThreads)) {
        UlvexHttpTerminate(&m_hHttpServer);
        m_hHttpServer = nullptr;
        return E_FAIL;
    }
    return S_OK;
}

// May run twice, once by an explicit call and once from the destructor; m_bReleased makes the
// second run do nothing.
void CMediaServerDevice::FinalRelease()
{
    if (m_bReleased)
        return;
    m_bReleased = true;
    if (m_hHttpServer) {
        UlvexHttpStopServer(m_hHttpServer);
        UlvexHttpTerminate(&m_hHttpServer);
        m_hHttpServer = nullptr;
    }
    // No notification can be under way once the watcher has stopped.
    m_FolderWatcher.Stop();
    // Stopped without holding m_notifyLock: for a closed connection the server's thread calls
    // DeleteCallbackWnd, which takes that lock, so waiting for the thread with the lock held would
    // hang.
    if (m_pControlServer)
        m_pControlServer->Stop();
}

CMediaServerDevice::~CMediaServerDevice()
{
    // Covers an object whose FinalConstruct failed or that nobody released explicitly: the threads
    // must have ended before the services and the library go away.
    FinalRelease();
    // The ContentDirectory object was given the library's raw pointer in Initialize, so the device
    // drops its references to the services before the library is closed.
    ReleaseServices();
    m_pMediaLibrary->Close();
    m_pMediaLibrary.reset();
    // Declared outside the locked block so that the server is destroyed after m_notifyLock is free
    // again, yet while the device's members still exist.
    std::unique_ptr<localcontrol::LocalControlServer> server;
    {
        std::lock_guard lock(m_notifyLock);
        server = std::move(m_pControlServer);
        m_CallbackWnds.clear();
    }
}

// A service is referenced both by its dispatch slot and by its typed pointer, so both must go. A
// caller that got its own reference earlier keeps the object alive until it lets go. m_strUDN
// stays, but GetServiceObject fails on the empty slots.
void CMediaServerDevice::ReleaseServices()
{
    std::lock_guard lock(m_lock);
    for (auto& dispatch : m_pServiceDispatch)
        dispatch.Release();
    m_pRegistrar.Release();
    m_pConnectionManager.Release();
    m_pContentDirectory.Release();
}

// ---- IUPnPDeviceControl ----

HRESULT CMediaServerDevice::Initialize(const std::string& xmlDescription, const std::string& deviceIdentifier,
                                       const std::string& initString)
{
    if (xmlDescription.empty())
        return E_FAIL;
    // The old services go first. If a later step fails, the device is left with none, and the
    // calls forwarded to the ContentDirectory return E_FAIL until an Initialize succeeds.
    ReleaseServices();

    ComPtr<CConnectionManagerService> connectionManager = new (std::nothrow) CConnectionManagerService;
    ComPtr<CContentDirectoryService> contentDirectory = new (std::nothrow) CContentDirectoryService;
    ComPtr<CMediaReceiverRegistrarService> registrar = new (std::nothrow) CMediaReceiverRegistrarService;
    ComPtr<IUPnPServiceDispatch> dispatch[3];
    if (!connectionManager || !contentDirectory || !registrar)
        return E_FAIL;
    contentDirectory->SetHttpServer(m_hHttpServer);
    if (FAILED(dispatch[0].QueryFrom(static_cast<IUPnPServiceDispatch*>(connectionManager.Get()))) ||
        FAILED(dispatch[1].QueryFrom(static_cast<IUPnPServiceDispatch*>(contentDirectory.Get()))) ||
        FAILED(dispatch[2].QueryFrom(static_cast<IUPnPServiceDispatch*>(registrar.Get()))))
        return E_FAIL;

    ComPtr<platform::upnp::IUPnPRegistrar> host;
    std::string udn;
    if (FAILED(platform::upnp::CreateRegistrar(&host)) ||
        FAILED(host->GetUniqueDeviceName(deviceIdentifier, kUdnTemplate, &udn))) {
        SERVICE_LOG("Initialize: GetUniqueDeviceName failed");
        return E_FAIL;
    }
    host.Release();

    {
        // Services, slots and device name change together under one lock, so GetServiceObject
        // never sees a new name with old or half-filled slots.
        std::lock_guard lock(m_lock);
        m_pConnectionManager = connectionManager;
        m_pContentDirectory = contentDirectory;
        m_pRegistrar = registrar;
        for (int i = 0; i < 3; ++i)
            m_pServiceDispatch[i] = dispatch[i];
        m_strUDN = udn;
        m_strDescription = xmlDescription;
        // An empty initString keeps the one from an earlier Initialize; the description, in
        // contrast, is replaced each time.
        if (!initString.empty())
            m_strInitString = initString;
    }
    // Both library calls run with m_lock free, because the lock order puts the library's lock
    // first; waiting for the library under m_lock could deadlock with a thread that holds them in
    // that order. A failure of WaitForIdle is returned with the new services already in place.
    contentDirectory->SetMediaLibrary(m_pMediaLibrary.get());
    return m_pMediaLibrary->WaitForIdle();
}

HRESULT CMediaServerDevice::GetServiceObject(const std::string& udn, const std::string& serviceId,
                                             IUPnPServiceDispatch** service)
{
    if (!service)
        return E_POINTER;
    *service = nullptr;
    std::lock_guard lock(m_lock);
    // Before Initialize the stored name is empty and an empty udn would compare equal, so that
    // case is turned away explicitly.
    if (m_strUDN.empty() || udn != m_strUDN)
        return E_FAIL;
    // The ContentDirectory id, for example, matches at i = 1 and yields slot 1. The reference is
    // added under the lock, so a concurrent ReleaseServices cannot free the object first; the
    // caller must release it.
    for (int i = 0; i < 3; ++i)
        if (serviceId == kServiceIds[i] && m_pServiceDispatch[i]) {
            *service = m_pServiceDispatch[i].Get();
            (*service)->AddRef();
            return S_OK;
        }
    return E_FAIL;
}

std::string CMediaServerDevice::UniqueDeviceName() const
{
    std::lock_guard lock(m_lock);
    return m_strUDN;
}

// ---- IUlvexUPnPDeviceControl: forwarded to the ContentDirectory object ----

ComPtr<CContentDirectoryService> CMediaServerDevice::ContentDirectory() const
{
    // Returns a counted copy, so the forwarding methods can work without m_lock and their object
    // survives an Initialize that replaces it meanwhile.
    std::lock_guard lock(m_lock);
    return m_pContentDirectory;
}

HRESULT CMediaServerDevice::ContainerUpdateIDExists(const char* ulID)
{
    const auto contentDirectory = ContentDirectory();
    // The service is checked before the argument: a null ulID gives E_FAIL before Initialize and
    // E_POINTER after it. The add and delete calls below answer alike.
    if (!contentDirectory)
        return E_FAIL;
    return ulID ? contentDirectory->ContainerUpdateIDExists(ulID) : E_POINTER;
}

HRESULT CMediaServerDevice::AddContainerUpdateID(const char* ulID)
{
    const auto contentDirectory = ContentDirectory();
    if (!contentDirectory)
        return E_FAIL;
    return ulID ? contentDirectory->AddContainerUpdateID(ulID) : E_POINTER;
}

HRESULT CMediaServerDevice::DeleteContainerUpdateID(const char* ulID)
{
    const auto contentDirectory = ContentDirectory();
    if (!contentDirectory)
        return E_FAIL;
    return ulID ? contentDirectory->DeleteContainerUpdateID(ulID) : E_POINTER;
}

HRESULT CMediaServerDevice::SendContainerUpdateIDsEvent()
{
    const auto contentDirectory = ContentDirectory();
    return contentDirectory ? contentDirectory->SendContainerUpdateIDsEvent() : E_FAIL;
}

void CMediaServerDevice::OnContentChanged()
{
    // Changes may arrive from the watcher before Initialize has made a ContentDirectory; they are
    // then dropped here without an error.
    if (const auto contentDirectory = ContentDirectory())
        contentDirectory->ContentChanged();
}

HRESULT CMediaServerDevice::SendSystemUpdateIDEvent()
{
    const auto contentDirectory = ContentDirectory();
    return contentDirectory ? contentDirectory->SendSystemUpdateIDEvent() : E_FAIL;
}

// ---- IUlvexWatchFolder ----

HRESULT CMediaServerDevice::CheckPath(const char* text, std::string& path)
{
    if (!text)
        return E_POINTER;
    path = text;
    // The size test spares the root: "/music//" becomes "/music", but "///" stops at "/". Trimming
    // therefore never empties a path, and only an empty input gives E_FAIL.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path.empty() ? E_FAIL : S_OK;
}

HRESULT CMediaServerDevice::AddCallbackWnd(int32_t hWnd)
{
    std::lock_guard lock(m_notifyLock);
    // A handle already in the set gives S_FALSE, which still counts as success; it is stored once
    // and so notified once.
    return m_CallbackWnds.insert(hWnd).second ? S_OK : S_FALSE;
}

HRESULT CMediaServerDevice::DeleteCallbackWnd(int32_t hWnd)
{
    std::lock_guard lock(m_notifyLock);
    return m_CallbackWnds.erase(hWnd) ? S_OK : S_FALSE;
}

HRESULT CMediaServerDevice::Exists(const char* lpwszPath)
{
    std::string path;
    if (const HRESULT hr = CheckPath(lpwszPath, path); FAILED(hr))
        return hr;
    // Looks for a watch on exactly this path; IsSubfolder is the call that also tries the folders
    // above.
    return m_FolderWatcher.Find(path.c_str());
}

HRESULT CMediaServerDevice::Add(const char* lpwszPath)
{
    std::string path;
    if (const HRESULT hr = CheckPath(lpwszPath, path); FAILED(hr))
        return hr;
    // The path is not looked up on disk here. Because it is trimmed the same way in Exists and
    // Delete, a watch added as "/music/" is found and removed as "/music".
    return m_FolderWatcher.AddWatch(path.c_str(), true, kWatchFolderFilter | FOLDER_NOTIFY_RECONCILE);
}

HRESULT CMediaServerDevice::Delete(const char* lpwszPath)
{
    std::string path;
    if (const HRESULT hr = CheckPath(lpwszPath, path); FAILED(hr))
        return hr;
    return m_FolderWatcher.RemoveWatch(path.c_str());
}

HRESULT CMediaServerDevice::CheckExistingPath(const char* text, std::string& path, mode_t& mode)
{
    if (const HRESULT hr = CheckPath(text, path); FAILED(hr))
        return hr;
    struct stat info {};
    // stat follows symbolic links, so the mode is that of the target and a dangling link fails
    // here. errno is read at once, before another call can change it.
    if (::stat(path.c_str(), &info) != 0)
        return HRESULT_FROM_WIN32(Win32ErrorFromErrno(errno));
    mode = info.st_mode;
    return S_OK;
}

HRESULT CMediaServerDevice::SearchFolder(const char* lpwszPath, int32_t /*bUpdateContainer: nothing is scanned*/)
{
    std::string path;
    mode_t mode = 0;
    if (const HRESULT hr = CheckExistingPath(lpwszPath, path, mode); FAILED(hr))
        return hr;
    if (!S_ISDIR(mode))
        return E_FAIL;
    // IsSubfolder answers S_FALSE for an unwatched folder, which FAILED would let through, hence
    // the comparison with S_OK itself.
    return IsSubfolder(path.c_str()) == S_OK ? S_OK : E_FAIL;
}

HRESULT CMediaServerDevice::IsSubfolder(const char* lpwszPath)
{
    std::string path;
    if (const HRESULT hr = CheckPath(lpwszPath, path); FAILED(hr))
        return hr;
    // The path itself, then each folder above it, until a watched one or none is left.
    for (;;) {
        // With "/music" watched, "/music/rock/live" is tried as it is, then as "/music/rock", then
        // as "/music", which gives S_OK. Whole components are cut, so "/music2" never matches
        // "/music".
        if (m_FolderWatcher.Find(path.c_str()) == S_OK)
            return S_OK;
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos || path == "/")
            return S_FALSE;
        // A slash at position 0 is kept: "/music" becomes "/", so the root is tried too before the
        // check above ends the loop. A relative path ends when it has no slash left.
        path.erase(slash == 0 ? 1 : slash);
    }
}

HRESULT CMediaServerDevice::SearchPlaylist(const char* lpwszPath, int32_t /*bUpdateContainer: nothing is stored*/)
{
    std::string path;
    mode_t mode = 0;
    if (const HRESULT hr = CheckExistingPath(lpwszPath, path, mode); FAILED(hr))
        return hr;
    // The entries are only read to learn whether the file can be read as a playlist, and are then
    // discarded; mode is not looked at.
    std::vector<std::string> entries;
    return ReadPlaylistFile(path, entries) ? S_OK : E_FAIL;
}

// ---- Notifications ----

void CMediaServerDevice::NotifyCallbackWindows(int32_t event, int32_t value, const char* path, const char* secondPath,
                                               int32_t flag)
{
    if (!path || (event == kFolderNotifyRenamed && !secondPath))
        return;
    // Encoded once, before the lock is taken, and the same bytes go to every window.
    const auto bytes = EncodeFolderNotifyRecord(
        MakeFolderNotifyRecord(event, value, path, secondPath ? secondPath : "", flag));
    // The server is null while FinalConstruct has not stored it yet or when its socket failed; the
    // notice is then dropped. The result of SendCopyData is ignored, because the server's own
    // thread removes a lost connection's windows through DeleteCallbackWnd, which waits for this
    // lock and so cannot disturb the loop.
    std::lock_guard lock(m_notifyLock);
    for (const int32_t window : m_CallbackWnds)
        if (m_pControlServer)
            m_pControlServer->SendCopyData(window, kFolderNotifyCopyDataId, bytes);
}

// ---- Class creator ----

platform::com::CUnknown* CreateMediaServerDevice(platform::com::IUnknown* outer, HRESULT* phr)
{
    // Every path writes *phr, so unlike in CreateInstance it must not be null.
    if (outer) {
        *phr = platform::com::CLASS_E_NOAGGREGATION;
        return nullptr;
    }
    auto* device = new (std::nothrow) CMediaServerDevice;
    if (!device) {
        *phr = E_OUTOFMEMORY;
        return nullptr;
    }
    *phr = device->FinalConstruct();
    // No reference is added here, and the object is returned even when FinalConstruct failed, so
    // the caller must look at *phr and not at the pointer.
    return device;
}
