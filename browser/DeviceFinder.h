#pragma once
// DeviceFinder and DeviceFinderCallback: the browser's side of the control point's search.
// The callback runs on the finder's thread and only posts messages to the tree window
// (1025 device added, 1026 removed, 1027 search complete, wParam the search cookie); a
// message that cannot be posted frees what it carried.
#include "platform/upnp/ControlPoint.h"
#include "platform/win/Messages.h"

#include <memory>
#include <mutex>
#include <string>

class DeviceFinderCallback final : public platform::upnp::IUPnPDeviceFinderCallback {
public:
    void SetWindow(platform::win::WindowRef window);
    void DeviceAdded(long cookie, platform::upnp::UPnPDevicePtr device) override;
    void DeviceRemoved(long cookie, const std::string& udn) override;
    void SearchComplete(long cookie) override;

private:
    platform::win::WindowRef Window();
    std::mutex m_lock;
    platform::win::WindowRef m_window;
};

class DeviceFinder {
public:
    explicit DeviceFinder(platform::upnp::FinderSettings settings = {}) : m_settings(settings) {}
    bool Create();
    bool StartFind(const std::string& deviceType, platform::win::WindowRef window, long* cookie);
    bool CancelFind(long cookie);
    void Release();

private:
    platform::upnp::FinderSettings m_settings;
    std::unique_ptr<platform::upnp::UPnPDeviceFinder> m_finder;
    std::shared_ptr<DeviceFinderCallback> m_callback;
};
