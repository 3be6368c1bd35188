/*
 * Gathers small helpers for library and file versions, registry text, URLs, folders and file
 * sizes. The two library version functions share one loader that returns a copied structure, so
 * the library can be unloaded before the numbers are used. URL resolution splits both addresses
 * into parts, picks each part from the reference or the base, removes dot segments from the path
 * and joins the result.
 */
#include "foundation/sys/SystemHelpers.h"

#include "platform/maker/BnxLog.h"
#include "platform/win/CodePage.h"
#include "platform/win/Folders.h"
#include "platform/win/VersionResource.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <vector>

namespace fs = std::filesystem;

namespace {
std::optional<DLLVERSIONINFO> CallDllGetVersion(const std::string& library)
{
    std::string path = library;
    // A bare name is first looked for in the program folder; if it is not there, the name goes to
    // dlopen unchanged and the system search applies. A name with a slash is used as given.
    if (library.find('/') == std::string::npos) {
        const fs::path beside = platform::win::ProgramFolder() / library;
        std::error_code ec;
        if (fs::exists(beside, ec))
            path = beside.string();
    }
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module)
        return std::nullopt;
    std::optional<DLLVERSIONINFO> result;
    if (auto fn = reinterpret_cast<DllGetVersionFn>(dlsym(module, "DllGetVersion"))) {
        DLLVERSIONINFO info{};
        // The structure's size has to be filled in before the call, as the DllGetVersion
        // convention requires.
        info.cbSize = sizeof info;
        if (fn(&info) >= 0)
            result = info;
    }
    dlclose(module);
    return result;
}

// An optional part tells a missing one from an empty one: "x?" has an empty query, and Join writes
// its question mark back.
struct Url {
    std::optional<std::string> scheme, authority, query, fragment;
    std::string path;
};

Url Split(const std::string& s)
{
    Url u;
    std::string rest = s;
    // The fragment is cut first because it may contain a question mark, and the query next because
    // it may contain colons and slashes that would confuse the steps below.
    size_t hash = rest.find('#');
    if (hash != std::string::npos) {
        u.fragment = rest.substr(hash + 1);
        rest.resize(hash);
    }
    size_t q = rest.find('?');
    if (q != std::string::npos) {
        u.query = rest.substr(q + 1);
        rest.resize(q);
    }
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    // A colon counts as the end of a scheme only when it comes before the first slash, so "a/b:c"
    // is a plain path.
    if (colon != std::string::npos && colon > 0 && (slash == std::string::npos || colon < slash)) {
        bool ok = std::isalpha(static_cast<unsigned char>(rest[0])) != 0;
        for (size_t i = 1; i < colon && ok; ++i)
            ok = std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.';
        if (ok) {
            u.scheme = rest.substr(0, colon);
            rest = rest.substr(colon + 1);
        }
    }
    if (rest.rfind("//", 0) == 0) {
        size_t end = rest.find('/', 2);
        u.authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        rest = end == std::string::npos ? std::string() : rest.substr(end);
    }
    u.path = rest;
    return u;
}

// Resolves "." and ".." segment by segment: "/a/b/../d" becomes "/a/d". A ".." with nothing left
// to remove is ignored.
std::string RemoveDots(const std::string& path)
{
    std::vector<std::string> out;
    size_t i = 0;
    const bool absolute = !path.empty() && path[0] == '/';
    std::string input = path;
    std::vector<std::string> segs;
    size_t start = absolute ? 1 : 0;
    // The loop runs one step past the end so that the last segment, which has no slash after it,
    // is stored too.
    for (i = start; i <= input.size(); ++i) {
        if (i == input.size() || input[i] == '/') {
            segs.push_back(input.substr(start, i - start));
            start = i + 1;
        }
    }
    for (size_t k = 0; k < segs.size(); ++k) {
        const std::string& s = segs[k];
        const bool last = k + 1 == segs.size();
        if (s == ".") {
            if (last)
                out.emplace_back();
        } else if (s == "..") {
            if (!out.empty())
                out.pop_back();
            // A final dot segment leaves an empty one behind, which keeps the trailing slash:
            // "/a/b/.." becomes "/a/".
            if (last)
                out.emplace_back();
        } else {
            out.push_back(s);
        }
    }
    std::string result = absolute ? "/" : "";
    for (size_t k = 0; k < out.size(); ++k) {
        if (k)
            result += '/';
        result += out[k];
    }
    return result;
}

std::string Join(const Url& u)
{
    std::string s;
    if (u.scheme)
        s += *u.scheme + ":";
    if (u.authority)
        s += "//" + *u.authority;
    s += u.path;
    if (u.query)
        s += "?" + *u.query;
    if (u.fragment)
        s += "#" + *u.fragment;
    return s;
}
} // namespace

uint32_t GetDllVersion(const std::string& library)
{
    auto info = CallDllGetVersion(library);
    if (!info)
        return 0;
    // The mask keeps a large minor number from spilling into the major half. Version 1.0 gives
    // 0x00010000.
    return (info->dwMajorVersion << 16) | (info->dwMinorVersion & 0xFFFF);
}

bool GetDllVersionString(const std::string& library, std::string& out)
{
    auto info = CallDllGetVersion(library);
    if (!info)
        return false;
    out = std::to_string(info->dwMajorVersion) + "." + std::to_string(info->dwMinorVersion) + "." +
          std::to_string(info->dwBuildNumber);
    return true;
}

bool GetFileProductVersion(const fs::path& file, std::string& out)
{
    auto res = platform::win::ReadVersionResource(file);
    if (!res || !res->translation)
        return false;
    for (const auto& [key, value] : res->strings)
        if (key == "ProductVersion") {
            out = value;
            return true;
        }
    return false;
}

bool ReadRegistryString(platform::win::Hive root, const std::string& subKey, const std::string& valueName,
                        std::string& out)
{
    platform::win::RegValue v;
    // The type is checked before `out` is written, so a failed call leaves the caller's text
    // unchanged.
    if (platform::win::Registry::QueryValue(root, subKey, valueName, v) != platform::win::ERROR_SUCCESS ||
        v.type != platform::win::REG_SZ)
        return false;
    out = v.text;
    return true;
}

bool CombineUrl(const char* base, const std::string& relative, std::string& out)
{
    const std::string b = base ? base : "";
    const Url r = Split(relative);
    // A reference with its own scheme is complete and takes nothing from the base. Without a base
    // the reference is rejoined as it is, and its dot segments are removed only when it has a
    // scheme.
    if (b.empty() || r.scheme) {
        Url t = r;
        if (r.scheme)
            t.path = RemoveDots(r.path);
        out = Join(t);
        return true;
    }
    const Url bu = Split(b);
    Url t;
    t.scheme = bu.scheme;
    // The fragment comes from the reference alone; the base's fragment is dropped even when the
    // reference is empty.
    t.fragment = r.fragment;
    if (r.authority) {
        t.authority = r.authority;
        t.path = RemoveDots(r.path);
        t.query = r.query;
    } else {
        t.authority = bu.authority;
        if (r.path.empty()) {
            t.path = bu.path;
            // An empty reference keeps the base's path, and also its query unless it brings one.
            t.query = r.query ? r.query : bu.query;
        } else {
            if (r.path[0] == '/') {
                t.path = RemoveDots(r.path);
            } else {
                std::string merged;
                if (bu.authority && bu.path.empty())
                    merged = "/" + r.path;
                else {
                    // The base path is kept up to its last slash: "/a/b/c" with "../d" merges to
                    // "/a/b/../d", which RemoveDots turns into "/a/d".
                    size_t slash = bu.path.rfind('/');
                    merged = (slash == std::string::npos ? std::string() : bu.path.substr(0, slash + 1)) + r.path;
                }
                t.path = RemoveDots(merged);
            }
            t.query = r.query;
        }
    }
    out = Join(t);
    return true;
}

bool GetAppDataFolder(fs::path& out)
{
    out = platform::win::GetFolder(platform::win::Folder::AppData);
    return !out.empty();
}

bool GetProgramFolderShortPath(std::string& out)
{
    fs::path folder = platform::win::ProgramFolder();
    if (folder.empty()) {
        std::error_code ec;
        folder = fs::current_path(ec);
        if (ec)
            return false;
    }
    out = folder.string();
    if (out.empty() || out.back() != '/')
        out += '/';
    return true;
}

uint64_t GetFileSize64(const fs::path& file)
{
    // The file is opened, not just looked up, so one that exists but cannot be read also gives 0.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st {};
    const bool ok = fstat(fd, &st) == 0;
    ::close(fd);
    // A folder (a DVD title's source is its VIDEO_TS folder) opens too, and its size is that of
    // its entry table, which callers would take for the media's size.
    return ok && S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string FormatSystemError(int error) { return platform::win::FormatSystemError(error); }
