// M3U and PLS playlist readers.
#include "library/PlaylistFiles.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "platform/win/CodePage.h"

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string_view Trim(std::string_view text)
{
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    const size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// Calls `onLine` for every line of the text (LF ends a line; a CR before it is trimmed by the
// callers). The byte-order mark of a UTF-8 file is not part of its first line.
template <typename OnLine>
void ForEachLine(std::string_view text, OnLine onLine)
{
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        text.remove_prefix(kByteOrderMark.size());
    while (!text.empty()) {
        const size_t end = text.find('\n');
        onLine(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

// The whole file, or nothing for what is not a regular file of a sane size.
std::optional<std::string> ReadWholeFile(const std::string& path)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // Following a link is fine; a FIFO or device would block or never end.
    if (path.empty() || !fs::is_regular_file(path, ec))
        return std::nullopt;
    const uint64_t size = fs::file_size(path, ec);
    if (ec || size > kMaxPlaylistFileSize)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string bytes(static_cast<size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    if (in.bad())
        return std::nullopt;
    return bytes;
}

bool IsDrivePath(std::string_view entry)
{
    return entry.size() >= 3 && ((entry[0] >= 'A' && entry[0] <= 'Z') || (entry[0] >= 'a' && entry[0] <= 'z')) &&
           entry[1] == ':' && entry[2] == '\\';
}

// The integer an ini value starts with, read as the profile reader does (sign, "0x" hex or
// decimal digits), clamped to the int range instead of wrapping.
int64_t ProfileInt(std::string_view value, int64_t defaultValue)
{
    if (value.empty())
        return defaultValue;
    size_t pos = 0;
    bool negative = false;
    if (value[pos] == '+' || value[pos] == '-')
        negative = value[pos++] == '-';
    int base = 10;
    if (value.size() > pos + 1 && value[pos] == '0' && (value[pos + 1] == 'x' || value[pos + 1] == 'X')) {
        base = 16;
        pos += 2;
    }
    int64_t number = 0;
    for (; pos < value.size(); ++pos) {
        const char c = value[pos];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        number = std::min<int64_t>(number * base + digit, int64_t{INT_MAX} + 1);
    }
    return negative ? -number : number;
}

std::string Unquote(std::string_view value)
{
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return std::string(value);
}

} // namespace

std::string PlaylistFolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string ResolvePlaylistEntry(const std::string& entry, const std::string& folder)
{
    const bool absolute = !entry.empty() && entry.front() == '/';
    const bool url = entry.size() > 1 && entry.find("://", 1) != std::string::npos;
    if (absolute || url || IsDrivePath(entry))
        return entry;
    return folder + entry;
}

bool ParseM3uText(std::string_view text, const std::string& folder, std::vector<std::string>& list)
{
    bool anyLine = false;
    ForEachLine(text, [&](std::string_view line) {
        anyLine = true;
        line = Trim(line);
        // "#EXTM3U", "#EXTINF:" and the other directives, and comments, name no file.
        if (line.empty() || line.front() == '#')
            return;
        list.push_back(ResolvePlaylistEntry(std::string(line), folder));
    });
    return anyLine;
}

void ParsePlsText(std::string_view text, const std::string& folder, std::vector<std::string>& list)
{
    // One pass over the [playlist] section with the ini rules: names without regard to case,
    // the first section and the first key of a name win, ";" starts a comment line.
    std::map<std::string, std::string> keys;
    bool inSection = false;
    bool seenSection = false;
    int64_t highestFile = 0;
    ForEachLine(text, [&](std::string_view raw) {
        const std::string_view line = Trim(raw);
        if (line.size() >= 2 && line.front() == '[') {
            const size_t close = line.find(']');
            if (close != std::string_view::npos) {
                const std::string_view name = Trim(line.substr(1, close - 1));
                inSection = !seenSection && platform::win::EqualsNoCase(name, "playlist");
                seenSection = seenSection || inSection;
                return;
            }
        }
        if (!inSection || line.empty() || line.front() == ';')
            return;
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            return;
        std::string name = platform::win::AsciiLower(Trim(line.substr(0, equals)));
        if (keys.count(name))
            return;
        if (name.size() > 4 && name.compare(0, 4, "file") == 0 &&
            name.find_first_not_of("0123456789", 4) == std::string::npos)
            highestFile = std::max(highestFile, ProfileInt(std::string_view(name).substr(4), 0));
        keys.emplace(std::move(name), Unquote(Trim(line.substr(equals + 1))));
    });

    const auto entries = keys.find("numberofentries");
    const int64_t count = entries == keys.end() ? 0 : ProfileInt(entries->second, 0);
    // Keys past the highest FileN present cannot add anything, so a huge count costs nothing.
    const int64_t last = std::min(count, highestFile);
    for (int64_t i = 1; i <= last; ++i) {
        const auto value = keys.find("file" + std::to_string(i));
        if (value == keys.end() || value->second.empty())
            continue;
        list.push_back(ResolvePlaylistEntry(value->second, folder));
    }
}

bool ReadPlaylistFile(const std::string& path, std::vector<std::string>& list)
{
    list.clear();
    const size_t dot = path.rfind('.');
    if (path.empty() || dot == std::string::npos || path.find('/', dot) != std::string::npos)
        return false;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return false;
    const std::string extension = platform::win::AsciiLower(path.substr(dot));
    if (extension == ".m3u" || extension == ".m3u8")
        return ReadM3uPlaylist(path, list);
    if (extension == ".pls")
        return ReadPlsPlaylist(path, list);
    return false;
}

bool ReadM3uPlaylist(const std::string& path, std::vector<std::string>& list)
{
    list.clear();
    const auto text = ReadWholeFile(path);
    if (!text)
        return false;
    if (!ParseM3uText(*text, PlaylistFolderOf(path), list)) {
        list.clear();
        return false;
    }
    return true;
}

bool ReadPlsPlaylist(const std::string& path, std::vector<std::string>& list)
{
    list.clear();
    const auto text = ReadWholeFile(path);
    if (!text)
        return false;
    ParsePlsText(*text, PlaylistFolderOf(path), list);
    return true;
}
