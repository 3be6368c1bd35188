// libBnxLog.so: writes the lines the log client hands over to the log file, appending.
#include "platform/maker/BnxLog.h"

#include "platform/win/CodePage.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace {
// Guards both the path and the open file; each function that touches them takes it first.
std::mutex g_mutex;
std::string g_path;
FILE* g_file = nullptr;

// Borrows the caller's text without copying; null becomes an empty view.
std::u16string_view View(const char16_t* s)
{
    if (!s)
        return {};
    size_t n = 0;
    while (s[n])
        ++n;
    return {s, n};
}
} // namespace

extern "C" {
// Takes effect at the next StartLog that opens a file; a log already open keeps its file.
__attribute__((visibility("default"))) void SetLogPath(const char16_t* path)
{
    std::lock_guard lock(g_mutex);
    g_path = platform::win::Utf16ToUtf8(View(path));
}

__attribute__((visibility("default"))) void StartLog()
{
    std::lock_guard lock(g_mutex);
    // A repeated start keeps the open file. After a failed open g_file stays null, so a later call
    // tries again.
    if (g_file || g_path.empty())
        return;
    g_file = std::fopen(g_path.c_str(), "ae");
}

__attribute__((visibility("default"))) void LogMessage(const char16_t* line)
{
    std::lock_guard lock(g_mutex);
    if (!g_file)
        return;
    const std::string text = platform::win::Utf16ToUtf8(View(line));
    std::fwrite(text.data(), 1, text.size(), g_file);
    // Flushed per line, so written lines survive a crash of the process.
    std::fflush(g_file);
}

__attribute__((visibility("default"))) int32_t IsLogging()
{
    std::lock_guard lock(g_mutex);
    return g_file ? 1 : 0;
}

__attribute__((visibility("default"))) int32_t DllGetVersion(DLLVERSIONINFO* info)
{
    // The caller must set cbSize beforehand; a different size is refused before anything is
    // written.
    if (!info || info->cbSize != sizeof(DLLVERSIONINFO))
        return static_cast<int32_t>(0x80070057); // E_INVALIDARG
    info->dwMajorVersion = 1;
    info->dwMinorVersion = 0;
    info->dwBuildNumber = 0;
    info->dwPlatformID = 2;
    return 0;
}
}
