#pragma once
// The device-control object's interfaces for local programs outside the suite (a library
// manager, for instance): container update IDs and their events, and watched folders with the
// "callback windows" that receive folder notifications. No program of the suite calls them;
// other processes reach them through the local control socket (LocalControlServer.h).
//
// Contract
// - Every method returns an HRESULT and may be called from any thread.
// - Texts are UTF-8 (the wire carries UTF-16). A null text gives E_POINTER.
// - Paths are used as given: case and bytes kept, a trailing "/" ignored.
#include <cstdint>

#include "platform/com/Unknown.h"

using platform::com::HRESULT;

// The coclass of the device-control object and its type library.
inline constexpr platform::com::CLSID CLSID_UlvexUPnPMediaServer =
    platform::com::MakeGuid("369F91CE-BFAE-454F-83CF-2263AA99ADD7");
inline constexpr platform::com::GUID LIBID_UlvexSharehostLib =
    platform::com::MakeGuid("4929043A-4024-4B77-AC47-07780A81893E");

struct IUlvexUPnPDeviceControl : platform::com::IUnknown {
    static constexpr platform::com::IID kIID = platform::com::MakeGuid("6025F74E-B139-48EA-A5BD-B102AB5FB7D1");
    // Forwarded to the ContentDirectory service object; E_FAIL before it exists.
    virtual HRESULT ContainerUpdateIDExists(const char* ulID) = 0;
    virtual HRESULT AddContainerUpdateID(const char* ulID) = 0;
    virtual HRESULT DeleteContainerUpdateID(const char* ulID) = 0;
    virtual HRESULT SendContainerUpdateIDsEvent() = 0;
    virtual HRESULT SendSystemUpdateIDEvent() = 0;

protected:
    ~IUlvexUPnPDeviceControl() = default;
};

struct IUlvexWatchFolder : platform::com::IUnknown {
    static constexpr platform::com::IID kIID = platform::com::MakeGuid("9A621AFD-E70F-47D5-9157-DF6DDD2EC341");
    // S_OK when the handle was new to the set, S_FALSE when it was there already.
    virtual HRESULT AddCallbackWnd(int32_t hWnd) = 0;
    // S_OK when it was there, S_FALSE otherwise.
    virtual HRESULT DeleteCallbackWnd(int32_t hWnd) = 0;
    // S_OK when the folder is watched, S_FALSE when not; E_FAIL for an empty path.
    virtual HRESULT Exists(const char* lpwszPath) = 0;
    // Watches the folder with its subtree; the watcher's result.
    virtual HRESULT Add(const char* lpwszPath) = 0;
    // Stops watching it; S_FALSE when it was not watched.
    virtual HRESULT Delete(const char* lpwszPath) = 0;
    // S_OK when the path is an existing folder that is watched or lies below a watched one;
    // E_FAIL when not or when it is no folder; the look-up's Win32 error as HRESULT when it
    // does not exist. Nothing is scanned; bUpdateContainer has no effect.
    virtual HRESULT SearchFolder(const char* lpwszPath, int32_t bUpdateContainer) = 0;
    // S_OK when the path or one of the folders above it is watched, S_FALSE otherwise.
    virtual HRESULT IsSubfolder(const char* lpwszPath) = 0;
    // S_OK when the file exists and reads as an M3U or PLS playlist, E_FAIL when it does not
    // read; the look-up's Win32 error as HRESULT when it does not exist. Nothing is stored.
    virtual HRESULT SearchPlaylist(const char* lpwszPath, int32_t bUpdateContainer) = 0;

protected:
    ~IUlvexWatchFolder() = default;
};
