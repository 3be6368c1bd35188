#pragma once
// The codes and the window class of the WM_COPYDATA messages that other programs send to the
// player's main window (received by `CMainFrame::OnCopyData`), and the text a second instance
// hands over.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint32_t kCopyDataClearPlaylist = 8081;
inline constexpr uint32_t kCopyDataAddItems = 8082;
inline constexpr uint32_t kCopyDataOpenPaths = 8083;
// The class other programs look the main window up by.
inline constexpr const char* kPlayerWindowClass = "OrvelloMediaPlayerClass";

// The 8083 text of a second instance: each argument one line ending in "\n", surrounding double
// quotes dropped, a relative path made absolute against `currentFolder`; arguments that are
// empty or hold a line break (which would split the line) are left out. UTF-16LE bytes without
// a terminating zero; no arguments give no bytes.
std::vector<std::byte> MakeHandOffText(const std::vector<std::string>& args, const std::string& currentFolder);
