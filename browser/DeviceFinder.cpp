/*
 * Runs an asynchronous device search and forwards its results as window messages. Create makes the
 * finder and the callback; StartFind registers a search, gives the callback its window and then
 * starts the search. The window is written by the starting thread and read by the reporting one,
 * so both go through a lock.
 */
#include "browser/DeviceFinder.h"

using platform::com::FAILED;
using platform::com::SUCCEEDED;

#include "browser/BrowserMessages.h"

void DeviceFinderCallback::SetWindow(platform::win::WindowRef window)
{
    std::lock_guard guard(m_lock);
    m_window = std::move(window);
}

platform::win::WindowRef DeviceFinderCallback::Window()
{
    std::lock_guard guard(m_lock);
    return m_window;
}

void DeviceFinderCallback::DeviceAdded(long cookie, platform::upnp::UPnPDevicePtr device)
{
    // Ownership travels in lParam once the post succeeds: the window's handler must then delete
    // the object.
    auto* handed = new platform::upnp::UPnPDevicePtr(std::move(device));
    if (!platform::win::PostMessage(Window(), WM_DEVICE_ADDED, static_cast<uintptr_t>(cookie),
                                    reinterpret_cast<intptr_t>(handed)))
        delete handed;
}

void DeviceFinderCallback::DeviceRemoved(long cookie, const std::string& udn)
{
    auto* copy = new std::string(udn);
    if (!platform::win::PostMessage(Window(), WM_DEVICE_REMOVED, static_cast<uintptr_t>(cookie),
                                    reinterpret_cast<intptr_t>(copy)))
        delete copy;
}

void DeviceFinderCallback::SearchComplete(long cookie)
{
    platform::win::PostMessage(Window(), WM_SEARCH_COMPLETE, static_cast<uintptr_t>(cookie), 0);
}

bool DeviceFinder::Create()
{
    m_finder = std::make_unique<platform::upnp::UPnPDeviceFinder>(m_settings);
    m_callback = std::make_shared<DeviceFinderCallback>();
    return true;
}

bool DeviceFinder::StartFind(const std::string& deviceType, platform::win::WindowRef window, long* cookie)
{
    if (!m_finder || !cookie)
        return false;
    const long created = m_finder->CreateAsyncFind(deviceType, 0, m_callback);
    if (created == 0)
        return false;
    // Set before the search starts, since a notice may come at once and would otherwise go to the
    // previous window or to none.
    m_callback->SetWindow(std::move(window));
    if (FAILED(m_finder->StartAsyncFind(created))) {
        m_finder->CancelAsyncFind(created);
        return false;
    }
    *cookie = created;
    return true;
}

bool DeviceFinder::CancelFind(long cookie)
{
    if (!m_finder)
        return true;
    return SUCCEEDED(m_finder->CancelAsyncFind(cookie));
}

void DeviceFinder::Release()
{
    m_finder.reset();
    m_callback.reset();
}
