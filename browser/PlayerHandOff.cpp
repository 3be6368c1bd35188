/*
 * Finds the player's window and sends it text in WM_COPYDATA messages. A caller gets the window
 * from FindPlayerWindow and passes it to CopyDataClearPlaylist or CopyDataAddItems; both build a
 * UTF-16 payload and go through Send, which turns a failed delivery into a log line and false.
 */
#include "browser/PlayerHandOff.h"

#include "foundation/log/LogClient.h"
#include "platform/win/CodePage.h"

namespace {

std::vector<std::byte> Utf16Payload(const std::string& text)
{
    std::u16string wide = platform::win::Utf8ToUtf16(text);
    // The zero is added before the conversion so that it counts in the payload's size: "Clear
    // Playlist" is 14 units, 15 with the zero, and so 30 bytes.
    wide.push_back(u'\0');
    const std::string bytes = platform::win::Utf16ToLeBytes(wide);
    const auto* p = reinterpret_cast<const std::byte*>(bytes.data());
    return std::vector<std::byte>(p, p + bytes.size());
}

const char* Why(platform::win::SendResult result)
{
    switch (result) {
    case platform::win::SendResult::NoWindow: return "its socket refused the connection";
    case platform::win::SendResult::TimedOut: return "it did not answer in time";
    case platform::win::SendResult::Refused: return "it refused the message";
    case platform::win::SendResult::Sent: break;
    }
    return "sent";
}

bool Send(const platform::win::WindowId& player, uint32_t code, const std::vector<std::byte>& payload)
{
    platform::win::LRESULT answer = 0;
    const auto result = platform::win::SendCopyData(player, code, payload.data(), payload.size(), answer);
    // Only delivery decides the result; the value the player returned in answer is not looked at.
    if (result == platform::win::SendResult::Sent)
        return true;
    g_log.PrintA(0, 0, "Hand-off %u to the player (pid %d) not delivered: %s", code, player.pid, Why(result));
    return false;
}

} // namespace

std::optional<platform::win::WindowId> FindPlayerWindow()
{
    // The lookup lists the newest window first; the oldest is the one a window enumeration
    // met first, so a second player started later does not take the items.
    std::vector<platform::win::WindowId> windows = platform::win::FindWindows(kPlayerWindowClass);
    if (windows.empty())
        return std::nullopt;
    return windows.back();
}

std::vector<std::byte> ClearPlaylistPayload()
{
    return Utf16Payload("Clear Playlist");
}

std::vector<std::byte> AddItemsPayload(const std::string& text)
{
    return Utf16Payload(text);
}

bool CopyDataClearPlaylist(const platform::win::WindowId& player)
{
    return Send(player, kCopyDataClearPlaylist, ClearPlaylistPayload());
}

bool CopyDataAddItems(const platform::win::WindowId& player, const std::string& text)
{
    return Send(player, kCopyDataAddItems, AddItemsPayload(text));
}
