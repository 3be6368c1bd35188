/*
 * Turns a second instance's arguments into the bytes of a hand-off message. Quotes are removed
 * first, so the tests for empty, line break and leading slash see the bare path. With folder
 * "/home/u", the argument "a.avi" becomes "/home/u/a.avi"; with an empty folder it stays relative.
 */
#include "player/CopyDataMessages.h"

#include "platform/win/CodePage.h"
#include "player/OvPlayerApp.h"

#include <filesystem>

std::vector<std::byte> MakeHandOffText(const std::vector<std::string>& args, const std::string& currentFolder)
{
    std::u16string text;
    for (const std::string& arg : args) {
        std::string path = COvPlayerApp::UnquoteArgument(arg);
        if (path.empty() || path.find('\n') != std::string::npos)
            continue;
        // The first instance runs in a folder of its own: a relative path means ours.
        if (path.front() != '/' && !currentFolder.empty())
            path = (std::filesystem::path(currentFolder) / path).string();
        text += platform::win::Utf8ToUtf16(path);
        text += u'\n';
    }
    const std::string bytes = platform::win::Utf16ToLeBytes(text);
    std::vector<std::byte> out(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i)
        out[i] = static_cast<std::byte>(bytes[i]);
    return out;
}
