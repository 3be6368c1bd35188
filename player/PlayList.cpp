#include "player/PlayList.h"

#include "foundation/sys/SystemHelpers.h"
#include "platform/ui/Dialogs.h"
#include "platform/win/CodePage.h"
#include "platform/win/Profile.h"
#include "player/FileTypeList.h"
#include "player/OvPlayerApp.h"
#include "player/PlayerUtils.h"

#include "engine/model/SrcFile.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>

namespace {

// A path line longer than this names no file on this system (PATH_MAX is 4096); the rest of
// such a line is read past without being kept, so junk files cost no memory.
constexpr size_t kMaxLine = 64 * 1024;
// PLS values are read as at most 259 characters, as the format's writers expect.
constexpr size_t kMaxPlsValue = 259;

bool EndsWithNoCase(const std::string& text, const char* suffix)
{
    size_t n = std::strlen(suffix);
    return text.size() >= n && strncasecmp(text.c_str() + text.size() - n, suffix, n) == 0;
}

bool StartsWithNoCase(std::string_view text, const char* prefix)
{
    size_t n = std::strlen(prefix);
    return text.size() >= n && strncasecmp(text.data(), prefix, n) == 0;
}

// Whether an entry path names a file or folder here. A path holding a NUL byte names nothing.
bool Exists(const std::string& path)
{
    if (path.empty() || path.find('\0') != std::string::npos)
        return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Whether an entry read from a playlist file is kept: a file or folder that is here, or a
// network address (http, https, ftp, mms), which the file system cannot confirm and which a
// saved list would otherwise lose at every reading (the browser's items among them).
bool Keeps(const std::string& path)
{
    return IsURL(path) || StartsWithNoCase(path, "https:/") || Exists(path);
}

// The title of an entry without one of its own: the file name, or a whole address that ends
// in "/".
std::string EntryTitle(const std::string& path)
{
    std::string name = GetFileNamePart(path);
    return name.empty() && path.find("://") != std::string::npos ? path : name;
}

// Reads lines of a playlist file through a small buffer. In the plain form a line ends with
// CR LF, LF or CR; in the extended form with LF or CR LF (a lone CR stays in the line). Lines
// are cut at kMaxLine bytes and marked as cut.
class LineReader {
public:
    LineReader(FILE* file, bool crEnds) : m_file(file), m_crEnds(crEnds) {}

    bool Next(std::string& line, bool& cut)
    {
        line.clear();
        cut = false;
        bool any = false;
        for (;;) {
            int c = Get();
            if (c == EOF)
                return any;
            any = true;
            if (c == '\n')
                return true;
            if (c == '\r') {
                int d = Get();
                if (d == '\n')
                    return true;
                if (m_crEnds) {
                    if (d != EOF)
                        m_pending = d;
                    return true;
                }
                if (d != EOF)
                    m_pending = d;
            }
            if (line.size() < kMaxLine)
                line.push_back(char(c));
            else
                cut = true;
        }
    }

private:
    int Get()
    {
        if (m_pending != EOF) {
            int c = m_pending;
            m_pending = EOF;
            return c;
        }
        return std::getc(m_file);
    }

    FILE* m_file;
    bool m_crEnds;
    int m_pending = EOF;
};

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

bool IsValidUtf8(std::string_view s)
{
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size())
            return false;
        for (size_t k = 1; k <= n; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += n + 1;
    }
    return true;
}

// The integer at the start of a text: leading blanks and a sign, then digits up to the first
// other character; no digits give 0. Values beyond 32 bits are held at the limit.
int32_t LeadingInt(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<int64_t>(value * 10 + (text[i] - '0'), int64_t(INT32_MAX) + 1);
    if (negative)
        value = -value;
    return int32_t(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// The first `count` characters of a UTF-8 text.
std::string FirstCharacters(const std::string& text, size_t count)
{
    size_t i = 0;
    for (size_t n = 0; i < text.size() && n < count; ++n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            ++i;
    }
    return text.substr(0, i);
}

// A text that goes on one line of a playlist file: line ends would start a new record.
std::string OneLine(std::string text)
{
    std::replace(text.begin(), text.end(), '\r', ' ');
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// Writes `data` to a new file beside `path` and renames it over `path`, so the old file stays
// whole until the new one is complete.
bool ReplaceFile(const std::string& path, const std::string& data)
{
    std::string temp = path + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return false;
    ::fchmod(fd, 0644);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    bool ok = done == data.size() && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(temp.c_str());
    return false;
}

} // namespace

// --- lvItem ----------------------------------------------------------------------------------

bool lvItem::GetKind(const CFileTypeList* types)
{
    if (kind == 0) {
        if (!types)
            types = theApp.GetFileTypeList();
        // A network entry's type is the server's answer, which the resolving thread asks for:
        // the user-interface thread never waits on the network here.
        const CFileType* type = types && !StartsWithNoCase(path, "http:/") ? types->FindByPath(path) : nullptr;
        kind = type ? type->GetGroup() : 0;
    }
    return kind != 0;
}

int lvItem::Resolve(const CFileTypeList* types, bnx::CEngineFactory* factory)
{
    if (!needsResolving)
        return 1;
    if (StartsWithNoCase(path, "http:/")) {
        // One header query gives both the type and the size; nothing of the body is fetched.
        if (!types)
            types = theApp.GetFileTypeList();
        const HttpResourceInfo info(path);
        if (kind == 0 && types)
            if (const CFileType* type = types->FindByContentType(info.GetContentType()))
                kind = type->GetGroup();
        size = info.GetContentLength();
        needsResolving = 0;
        return 0;
    }
    if (kind == 0)
        GetKind(types);
    if (kind != 0 && kind != 1 && factory) {
        if (std::unique_ptr<bnx::CSrcFile> file = ProbeMediaFile(path, factory)) {
            int64_t units = file->GetDuration();
            if (units > 0)
                duration = int32_t(std::clamp<int64_t>(units / 10 / 1000000, 1, INT32_MAX));
        }
    }
    {
        // Regular files only: opening a FIFO to measure it would block.
        struct stat st {};
        size = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
    }
    needsResolving = 0;
    return 0;
}

std::string lvItem::GetSizeText() const
{
    if (size == 0)
        return {};
    char text[64];
    double kb = double(size) / 1024.0;
    if (kb < 1)
        std::snprintf(text, sizeof text, "%d bytes", int(size));
    else if (kb < 10000)
        std::snprintf(text, sizeof text, "%.1f KB", kb);
    else
        std::snprintf(text, sizeof text, "%.1f MB", kb / 1024.0);
    return text;
}

std::string lvItem::GetDurationText() const
{
    if (duration <= 0)
        return GetSizeText();
    int s = duration % 60, m = (duration / 60) % 60, h = duration / 3600;
    char text[64];
    if (h == 0)
        std::snprintf(text, sizeof text, "%d:%.2d", m, s);
    else
        std::snprintf(text, sizeof text, "%d:%.2d:%.2d", h, m, s);
    return text;
}

// --- paths -----------------------------------------------------------------------------------

std::string GetFolderPart(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string GetFileNamePart(const std::string& path)
{
    size_t sep = path.find_last_of("/\\");
    return sep == std::string::npos ? std::string() : path.substr(sep + 1);
}

std::string ResolveEntryPath(const std::string& path, const std::string& folder)
{
    if (!path.empty() && path[0] == '/')
        return path;
    size_t scheme = path.find("://");
    if (scheme != std::string::npos && scheme >= 1)
        return path;
    std::string relative = path;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    // "\music\a.mp3" meant the playlist's drive; here it can only mean the playlist's folder.
    size_t start = relative.find_first_not_of('/');
    return folder + (start == std::string::npos ? std::string() : relative.substr(start));
}

bool IsPlayListFile(const std::string& path)
{
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    std::string ext = path.substr(dot + 1);
    return platform::win::EqualsNoCase(ext, "m3u") || platform::win::EqualsNoCase(ext, "pls");
}

bool IsURL(const std::string& path)
{
    return StartsWithNoCase(path, "http:/") || StartsWithNoCase(path, "ftp:/") || StartsWithNoCase(path, "mms:/");
}

std::unique_ptr<lvItem> MakeEntryFromPath(const std::string& path)
{
    auto entry = std::make_unique<lvItem>();
    entry->duration = -1;
    entry->path = path;
    entry->title = GetFileNamePart(path);
    // The artist comes with the resolving pass, which reads the tags on its own thread: a
    // file is never opened on the user-interface thread, where a slow or special file would
    // stop the windows.
    return entry;
}

std::unique_ptr<lvItem> MakeNetworkEntry(const std::string& url, const std::string& title)
{
    auto entry = std::make_unique<lvItem>();
    entry->path = url;
    entry->title = title;
    entry->duration = -1;
    return entry;
}

std::string DecodePlayListText(std::string_view bytes)
{
    if (IsValidUtf8(bytes))
        return std::string(bytes);
    auto wide = platform::win::MultiByteToWide(bytes, 1252);
    return wide ? platform::win::Utf16ToUtf8(*wide) : std::string(bytes);
}

// --- CPlayList -------------------------------------------------------------------------------

void CPlayList::Append(std::unique_ptr<lvItem> entry)
{
    m_items.push_back(entry.get());
    m_owned.push_back(std::move(entry));
}

std::vector<std::unique_ptr<lvItem>> CPlayList::TakeEntries()
{
    m_items.clear();
    return std::move(m_owned);
}

int CPlayList::Load(const std::string& path, bool startResolving)
{
    int result;
    if (EndsWithNoCase(path, ".M3U")) {
        result = ReadM3U(path);
    } else if (EndsWithNoCase(path, ".PLS")) {
        // The profile reader opens the file as it is: anything but a regular file reads as
        // a missing one (a FIFO would never answer).
        struct stat st {};
        result = ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) ? ReadPLS(path) : 1;
    } else {
        platform::ui::MessageBoxById(nullptr, 225, platform::ui::MB_OK);
        return 0;
    }
    if (startResolving)
        theApp.StartResolving();
    return result;
}

int CPlayList::Save(const std::string& path)
{
    if (EndsWithNoCase(path, ".M3U"))
        return WriteM3U(path);
    if (EndsWithNoCase(path, ".PLS"))
        return WritePLS(path);
    platform::ui::MessageBoxById(nullptr, 225, platform::ui::MB_OK);
    return 0;
}

std::unique_ptr<lvItem> CPlayList::ParseM3URecord(const std::vector<std::string>& record, const std::string& folder)
{
    if (record.empty())
        return nullptr;
    auto clean = [](const std::string& line) {
        size_t start = line.find_first_not_of('\r');
        return start == std::string::npos ? std::string() : line.substr(start);
    };
    std::string first = clean(record[0]);
    // The information line's tag in any case: a pair read for it must not lose its path line.
    if (StartsWithNoCase(first, "#EXTINF:")) {
        std::string info = first.substr(8);
        size_t comma = info.find(',');
        if (comma == std::string::npos || comma == 0)
            return nullptr;
        int32_t length = LeadingInt(std::string_view(info).substr(0, comma));
        std::string title = info.substr(comma + 1);
        if (title.empty() || record.size() < 2)
            return nullptr;
        std::string line = clean(record[1]);
        if (line.empty())
            return nullptr;
        std::string path = ResolveEntryPath(line, folder);
        if (!Keeps(path))
            return nullptr;
        auto entry = std::make_unique<lvItem>();
        entry->path = path;
        entry->title = title;
        entry->duration = length;
        return entry;
    }
    // Other "#" lines are comments, whatever the folder holds.
    if (first.empty() || first[0] == '#')
        return nullptr;
    std::string path = ResolveEntryPath(first, folder);
    if (!Keeps(path))
        return nullptr;
    auto entry = std::make_unique<lvItem>();
    entry->path = path;
    entry->title = EntryTitle(path);
    entry->duration = 0;
    return entry;
}

int CPlayList::ReadM3U(const std::string& path)
{
    // Opened without waiting: a FIFO or device named like a playlist would otherwise hold the
    // caller (the user-interface thread) until something wrote to it. Only regular files are read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, 0) != 0) {
        ::close(fd);
        return 0;
    }
    std::unique_ptr<FILE, FileCloser> file(::fdopen(fd, "rb"));
    if (!file) {
        ::close(fd);
        return 0;
    }
    char head[7] = {};
    bool extended = std::fread(head, 1, 7, file.get()) == 7 && std::memcmp(head, "#EXTM3U", 7) == 0;
    std::rewind(file.get());
    const std::string folder = GetFolderPart(path);

    LineReader reader(file.get(), !extended);
    std::string raw;
    bool cut = false;
    if (!extended) {
        while (reader.Next(raw, cut)) {
            if (cut || raw.empty())
                continue;
            std::string line = DecodePlayListText(raw);
            if (line[0] == '#')
                continue;
            std::string resolved = ResolveEntryPath(line, folder);
            if (!Keeps(resolved))
                continue;
            auto entry = std::make_unique<lvItem>();
            entry->path = resolved;
            entry->title = EntryTitle(line);
            entry->duration = -1;
            Append(std::move(entry));
        }
        return 1;
    }

    reader.Next(raw, cut);   // "#EXTM3U" and whatever follows it
    auto strip = [](std::string& line) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
    };
    while (reader.Next(raw, cut)) {
        strip(raw);
        std::vector<std::string> record{cut ? std::string() : DecodePlayListText(raw)};
        if (StartsWithNoCase(raw, "#EXTINF:")) {
            if (!reader.Next(raw, cut))
                break;   // an information line at the end has no path
            strip(raw);
            record.push_back(cut ? std::string() : DecodePlayListText(raw));
        }
        if (auto entry = ParseM3URecord(record, folder))
            Append(std::move(entry));
    }
    return 1;
}

int CPlayList::ReadPLS(const std::string& path)
{
    const auto section = platform::win::GetPrivateProfileSection("playlist", path);
    // The section is read once; a count far beyond the keys present costs nothing.
    std::map<std::string, std::string> keys;
    for (const auto& [key, value] : section)
        keys.emplace(platform::win::AsciiLower(key), value);   // the first of a name wins
    auto find = [&](const std::string& key) -> const std::string* {
        auto it = keys.find(key);
        return it == keys.end() ? nullptr : &it->second;
    };
    int64_t count = 0;
    if (const std::string* n = find("numberofentries"); n && !n->empty())
        count = LeadingInt(*n);

    // The numbers that have a File key, written in decimal without padding, in order.
    std::vector<int64_t> numbers;
    for (const auto& [key, value] : keys) {
        if (key.size() < 5 || key.compare(0, 4, "file") != 0 || key[4] == '0' || key.size() > 14)
            continue;
        if (key.find_first_not_of("0123456789", 4) != std::string::npos)
            continue;
        int64_t i = std::stoll(key.substr(4));
        if (i >= 1 && i <= count)
            numbers.push_back(i);
    }
    std::sort(numbers.begin(), numbers.end());

    const std::string folder = GetFolderPart(path);
    for (int64_t i : numbers) {
        std::string n = std::to_string(i);
        std::string file = DecodePlayListText(FirstCharacters(*find("file" + n), kMaxPlsValue));
        if (file.empty())
            continue;
        std::string resolved = ResolveEntryPath(file, folder);
        if (!Keeps(resolved))
            continue;
        const std::string* title = find("title" + n);
        const std::string* length = find("length" + n);
        auto entry = std::make_unique<lvItem>();
        entry->title = title ? DecodePlayListText(FirstCharacters(*title, kMaxPlsValue)) : std::string();
        entry->path = resolved;
        entry->duration = length && !length->empty() ? LeadingInt(*length) : -1;
        Append(std::move(entry));
    }
    return 1;
}

int CPlayList::WriteM3U(const std::string& path)
{
    std::string folder = GetFolderPart(path);
    if (folder.empty() || !CreateDirectories(folder))
        return 0;
    std::string data = "#EXTM3U\r\n";
    for (const lvItem* entry : m_items) {
        if (entry->path.find_first_of("\r\n") != std::string::npos)
            continue;   // such a path cannot stand on a line of its own
        data += "#EXTINF:" + std::to_string(entry->duration) + "," + OneLine(entry->title) + "\r\n" + entry->path + "\r\n";
    }
    return ReplaceFile(path, data) ? 1 : 0;
}

int CPlayList::WritePLS(const std::string& path)
{
    std::string folder = GetFolderPart(path);
    if (!folder.empty() && !CreateDirectories(folder))
        return 0;
    std::vector<std::pair<std::string, std::string>> keys;
    keys.reserve(m_items.size() * 3 + 2);
    size_t n = 0;
    for (const lvItem* entry : m_items) {
        if (entry->path.find_first_of("\r\n") != std::string::npos)
            continue;
        std::string i = std::to_string(++n);
        keys.emplace_back("File" + i, entry->path);
        keys.emplace_back("Title" + i, OneLine(entry->title));
        keys.emplace_back("Length" + i, std::to_string(entry->duration));
    }
    keys.emplace_back("NumberOfEntries", std::to_string(n));
    keys.emplace_back("Version", "2");
    // The new file is made beside the old one and renamed over it, so the old one stays whole
    // until the new one is.
    std::string temp = path + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return 0;
    ::close(fd);
    ::unlink(temp.c_str());
    if (!platform::win::WritePrivateProfileSection("playlist", keys, temp) || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        std::string lock = temp + ".lock";
        ::unlink(lock.c_str());
        return 0;
    }
    std::string lock = temp + ".lock";
    ::unlink(lock.c_str());
    return 1;
}
