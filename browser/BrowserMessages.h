#pragma once
// The window messages of the browser's discovery and server tree.
#include "platform/win/Messages.h"

#include <cstdint>

inline constexpr uint32_t WM_DEVICE_ADDED = platform::win::WM_USER + 1;       // 1025 lParam: new UPnPDevicePtr
inline constexpr uint32_t WM_DEVICE_REMOVED = platform::win::WM_USER + 2;     // 1026 lParam: new std::string (UDN)
inline constexpr uint32_t WM_SEARCH_COMPLETE = platform::win::WM_USER + 3;    // 1027
inline constexpr uint32_t WM_SHOW_NODE = platform::win::WM_USER + 4;          // 1028 to the list
inline constexpr uint32_t WM_SELECT_CHILD = platform::win::WM_USER + 5;       // 1029 lParam: new std::string (title)
inline constexpr uint32_t WM_ADD_SERVER = platform::win::WM_USER + 48;        // 1072 to an add-server thread
inline constexpr uint32_t WM_ADD_SERVER_DONE = platform::win::WM_USER + 49;   // 1073 lParam: new AddServerResult
inline constexpr uint32_t WM_BROWSE_DONE = platform::win::WM_USER + 50;       // 1074 lParam: new BrowseDone
inline constexpr uint32_t WM_POLL_DONE = platform::win::WM_USER + 51;         // 1075 lParam: new PollDone
inline constexpr uintptr_t kUpdateIdTimer = 1;
