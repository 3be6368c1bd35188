#pragma once
// Why no engine read a file, in the words every command-line tool uses: the system's own text
// when the path cannot be opened (no such file, a loop of links, no permission), what kind of
// thing it is when it is no file, and otherwise that it is not a media file the engines read.
// The tools print "<tool>: cannot read <path>: <why> (<hex>)".
#include "platform/dvdnav/DvdDisc.h"
#include "platform/win/MediaFileOpen.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <sys/stat.h>

namespace tools {

inline std::string WhyUnreadable(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::strerror(errno);
    if (S_ISDIR(st.st_mode))
        return "a folder, not a file";
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode))
        return "not a regular file";
    if (!platform::win::IsOpenableMediaFile(path))
        return std::strerror(errno);
    if (S_ISREG(st.st_mode) && st.st_size == 0)
        return "an empty file";
    return "not a media file the engines read";
}

// A DVD folder, or FOLDER|TITLE, that the navigator refuses: what on the disc is wrong. Anything
// else: why the path cannot be read, as above.
inline std::string WhyNotRead(const std::string& path)
{
    std::string folder = path;
    if (const size_t bar = path.rfind('|'); bar != std::string::npos && bar > 0)
        folder = path.substr(0, bar);
    std::error_code ec;
    const std::filesystem::path root(folder);
    const bool disc = std::filesystem::is_directory(root / "VIDEO_TS", ec) ||
                      std::filesystem::exists(root / "VIDEO_TS.IFO", ec);
    if (disc)
        if (std::string why = platform::dvdnav::DvdDisc::WhyNotPlayable(path); !why.empty())
            return why;
    return WhyUnreadable(path);
}

} // namespace tools
