#pragma once
// The browser's side of the hand-off to the running media player: finding its window and the
// two WM_COPYDATA messages, 8081 (clear the playlist) and 8082 (add items).
//
// Contract
// - The player is the window of class "OrvelloMediaPlayerClass" (any case) of this user; of
//   several, the oldest (the first registered) gets the messages.
// - Both sends are synchronous: they return after the player answered, or after the message
//   layer's limit (5 s). Another user's socket, one that refuses, or one that does not answer
//   in time makes the send fail with a log line; nothing else is reported.
// - User-interface thread or any other: nothing here keeps state.
#include "platform/win/CopyData.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

inline constexpr uint32_t kCopyDataClearPlaylist = 8081;
inline constexpr uint32_t kCopyDataAddItems = 8082;
inline constexpr const char* kPlayerWindowClass = "OrvelloMediaPlayerClass";

std::optional<platform::win::WindowId> FindPlayerWindow();

// The payloads as they go on the wire: UTF-16LE with the terminating zero.
std::vector<std::byte> ClearPlaylistPayload();   // "Clear Playlist", 30 bytes
std::vector<std::byte> AddItemsPayload(const std::string& text);   // (UTF-16 units + 1) * 2 bytes

// True when the player answered.
bool CopyDataClearPlaylist(const platform::win::WindowId& player);
// `text` is a run of "URL\ntitle\n\n" records (UTF-8); it is sent also when empty.
bool CopyDataAddItems(const platform::win::WindowId& player, const std::string& text);
