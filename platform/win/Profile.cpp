/*
 * Reads and edits ini files as lists of text lines, with nothing parsed kept between calls.
 * Readers go through Parse, which picks out section names, the keys of one section and one value
 * in a single pass. Writers load the raw lines, change just the lines concerned and hand the whole
 * list to WriteAll, which swaps in a new file by rename. Writers hold g_profileMutex and then a
 * FileLock from before the read until after the write, so that no other writer's change is lost in
 * between. Readers take no lock, as the rename shows them either the old file or the new one.
 */
#include "platform/win/Profile.h"

#include "platform/win/CodePage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

namespace platform::win {

namespace fs = std::filesystem;

namespace {
std::mutex g_profileMutex; // writers of one process; flock covers other processes

std::string Trim(std::string_view s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        --e;
    return std::string(s.substr(b, e - b));
}

std::string Unquote(std::string v)
{
    // The size test comes first because front() needs a non-empty string, and a lone quote would
    // otherwise match itself. One pair is removed at most. Blanks inside the quotes survive, since
    // trimming happened earlier: `" a "` gives a, with a blank on each side.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

std::vector<std::string> ReadLines(const fs::path& file)
{
    std::vector<std::string> lines;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return lines;
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        // With the mark left in place the first line would not start with "[", and a header there
        // would be missed.
        if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
            line.erase(0, 3);
        first = false;
        // getline splits at "\n" only, so the "\r" of a CRLF file is dropped here. WriteAll ends
        // lines with "\n", so a rewritten file has plain line feeds.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
    }
    return lines;
}

// "[name]" -> name; nullopt for other lines.
std::optional<std::string> SectionOf(const std::string& line)
{
    std::string t = Trim(line);
    if (t.size() < 2 || t.front() != '[')
        return std::nullopt;
    // The first "]" ends the name and anything after it is ignored: "[ a ] x" gives "a". "[]" is a
    // header with an empty name.
    size_t close = t.find(']');
    if (close == std::string::npos)
        return std::nullopt;
    return Trim(std::string_view(t).substr(1, close - 1));
}

// "key=value" -> key, value; nullopt for comments, blank lines and lines without "=".
std::optional<std::pair<std::string, std::string>> EntryOf(const std::string& line)
{
    std::string t = Trim(line);
    if (t.empty() || t.front() == ';')
        return std::nullopt;
    // Splits at the first "=", so "a=b=c" is key "a" with value "b=c". Quotes stay on the value
    // here; callers that want them gone use Unquote.
    size_t eq = t.find('=');
    if (eq == std::string::npos)
        return std::nullopt;
    return std::make_pair(Trim(std::string_view(t).substr(0, eq)), Trim(std::string_view(t).substr(eq + 1)));
}

// What one pass over a file yields. The values in `keys` still have their quotes, while `value`
// has lost them. An unset `value` means the key was not found, which differs from an empty one.
struct Parsed {
    std::vector<std::string> sections;
    std::vector<std::pair<std::string, std::string>> keys; // of the wanted section
    std::optional<std::string> value;
};

// A null `section` collects section names only; a null `key` leaves `value` unset. Repeated names
// stay in both lists, but `value` comes from the first match. A missing file gives an empty
// result.
Parsed Parse(const fs::path& file, const char* section, const char* key)
{
    Parsed out;
    bool inWanted = false, seenWanted = false;
    for (const auto& line : ReadLines(file)) {
        if (auto s = SectionOf(line)) {
            out.sections.push_back(*s);
            // Only the first section of a name counts, as on Windows.
            inWanted = section && !seenWanted && EqualsNoCase(*s, section);
            // Once set, this stays set: in a file with [A], [B], [a], a request for "a" reads the
            // first and skips the third.
            seenWanted = seenWanted || inWanted;
            continue;
        }
        if (!inWanted)
            continue;
        if (auto e = EntryOf(line)) {
            out.keys.push_back(*e);
            if (key && !out.value && EqualsNoCase(e->first, key))
                out.value = Unquote(e->second);
        }
    }
    return out;
}

uint32_t CopyOut(const std::string& text, char* buffer, uint32_t size)
{
    if (!buffer || size == 0)
        return 0;
    // Strictly less, to leave room for the zero. With size 4, "abc" fits and returns 3; "abcd" is
    // cut to "abc" and returns 3 as well, so size - 1 alone does not tell a cut from an exact fit.
    if (text.size() < size) {
        std::memcpy(buffer, text.data(), text.size());
        buffer[text.size()] = '\0';
        return static_cast<uint32_t>(text.size());
    }
    std::memcpy(buffer, text.data(), size - 1);
    buffer[size - 1] = '\0';
    return size - 1;
}

uint32_t CopyList(const std::vector<std::string>& names, char* buffer, uint32_t size)
{
    if (!buffer || size == 0)
        return 0;
    if (size < 2) {
        buffer[0] = '\0';
        return 0;
    }
    uint32_t pos = 0;
    for (const auto& n : names) {
        if (pos + n.size() + 1 > size - 1) {
            // Cut: copy what fits, terminate twice; Windows returns size - 2 then.
            uint32_t room = size - 2 - pos;
            std::memcpy(buffer + pos, n.data(), room);
            buffer[size - 2] = '\0';
            buffer[size - 1] = '\0';
            return size - 2;
        }
        std::memcpy(buffer + pos, n.c_str(), n.size() + 1);
        pos += static_cast<uint32_t>(n.size()) + 1;
    }
    // The extra zero that ends the list. "a" and "bc" in a buffer of 6 take 2 + 3 bytes, the zero
    // goes to index 5 and the result is 5, which counts each name's zero but not this one.
    buffer[pos] = '\0';
    return pos;
}

bool WriteAll(const fs::path& file, const std::vector<std::string>& lines)
{
    std::ostringstream os;
    for (const auto& l : lines)
        os << l << "\n";
    const std::string data = os.str();
    std::error_code ec;
    if (file.has_parent_path())
        fs::create_directories(file.parent_path(), ec);
    // The temporary file sits beside the target so that the rename stays within one file system.
    // Its name differs by process only; threads of one process would share it, which is why
    // callers must hold g_profileMutex.
    fs::path tmp = file;
    tmp += ".tmp" + std::to_string(getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        // Pushes buffered data out now, so that a failed write, such as on a full disk, shows in
        // the stream state before the old file is replaced.
        out.flush();
        if (!out) {
            out.close();
            fs::remove(tmp, ec);
            return false;
        }
    }
    fs::rename(tmp, file, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return false;
    }
    return true;
}

// Exclusive lock between processes for one ini file, held for the object's lifetime. It is taken
// on a separate ".lock" file because WriteAll replaces the ini file: a lock on that one would stay
// with the replaced inode.
class FileLock {
public:
    explicit FileLock(const fs::path& file)
    {
        fs::path lock = file;
        lock += ".lock";
        m_fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd >= 0)
            flock(m_fd, LOCK_EX);
    }
    ~FileLock()
    {
        // Closing the descriptor also releases the flock. The ".lock" file stays on disk for the
        // next writer.
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int m_fd = -1;
};
// The first section named `section` (case-insensitive): the index of its header line and the
// end of its lines (the next header or the end); both lines.size() when there is none.
std::pair<size_t, size_t> FindSection(const std::vector<std::string>& lines, std::string_view section)
{
    size_t header = lines.size(), end = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (auto s = SectionOf(lines[i])) {
            // header == lines.size() means not found yet. After the match, the next header of any
            // name sets `end`; without one, `end` stays at lines.size() and the section runs to
            // the end of the file.
            if (header == lines.size()) {
                if (EqualsNoCase(*s, section))
                    header = i;
            } else {
                end = i;
                break;
            }
        }
    }
    return {header, end};
}

} // namespace

uint32_t GetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                                 char* buffer, uint32_t size, const fs::path& file)
{
    if (!section) {
        return CopyList(Parse(file, nullptr, nullptr).sections, buffer, size);
    }
    Parsed p = Parse(file, section, key);
    if (!key) {
        std::vector<std::string> names;
        for (const auto& kv : p.keys)
            names.push_back(kv.first);
        return CopyList(names, buffer, size);
    }
    // A key that is present but empty ("k=") counts as found and gives "", not the default.
    if (p.value)
        return CopyOut(*p.value, buffer, size);
    // Windows trims trailing blanks of the default.
    std::string def = defaultValue ? defaultValue : "";
    while (!def.empty() && def.back() == ' ')
        def.pop_back();
    return CopyOut(def, buffer, size);
}

std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& defaultValue, const fs::path& file)
{
    // The default is returned exactly as passed; its trailing blanks are not trimmed as in the
    // buffer form.
    Parsed p = Parse(file, section.c_str(), key.c_str());
    return p.value ? *p.value : defaultValue;
}

uint32_t GetPrivateProfileInt(const char* section, const char* key, int defaultValue, const fs::path& file)
{
    if (!section || !key)
        return static_cast<uint32_t>(defaultValue);
    Parsed p = Parse(file, section, key);
    if (!p.value || p.value->empty())
        return static_cast<uint32_t>(defaultValue);
    const std::string& v = *p.value;
    size_t i = 0;
    bool negative = false;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) {
        negative = v[i] == '-';
        ++i;
    }
    int base = 10;
    // The prefix is looked for after the sign, so "-0x10" is read as hex too.
    if (i + 1 < v.size() && v[i] == '0' && (v[i + 1] == 'x' || v[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Stops at the first character that is no digit of the base: "12abc" gives 12, "0x1F" gives 1
    // * 16 + 15 = 31, "abc" gives 0.
    uint32_t result = 0;
    for (; i < v.size(); ++i) {
        int d;
        char c = v[i];
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        result = result * static_cast<uint32_t>(base) + static_cast<uint32_t>(d); // wraps like DWORD
    }
    // Negation is modulo 2^32: "-5" gives 4294967291, which a cast to a 32-bit signed int turns
    // back into -5.
    return negative ? static_cast<uint32_t>(0u - result) : result;
}

bool WritePrivateProfileString(const char* section, const char* key, const char* value, const fs::path& file)
{
    if (!section)
        return false;
    std::lock_guard guard(g_profileMutex);
    FileLock lock(file);
    std::vector<std::string> lines = ReadLines(file);

    // Locate the first section of that name: [begin, end) are its lines after the header.
    const auto [header, end] = FindSection(lines, section);

    if (!key) {
        // Deleting what is not there succeeds without touching the file; the same holds for a null
        // value below.
        if (header == lines.size())
            return true;
        // Removes the header and everything up to the next header, comments and blank lines
        // included.
        lines.erase(lines.begin() + static_cast<long>(header), lines.begin() + static_cast<long>(end));
        return WriteAll(file, lines);
    }

    if (header == lines.size()) {
        if (!value)
            return true;
        // Puts one blank line before the new section unless the file is empty or already ends in
        // one.
        if (!lines.empty() && !Trim(lines.back()).empty())
            lines.emplace_back();
        lines.push_back("[" + std::string(section) + "]");
        lines.push_back(std::string(key) + "=" + value);
        return WriteAll(file, lines);
    }

    for (size_t i = header + 1; i < end; ++i) {
        auto e = EntryOf(lines[i]);
        if (e && EqualsNoCase(e->first, key)) {
            // The whole line is replaced, so the key takes the caller's spelling. Erasing shifts
            // the later lines and makes `end` stale, hence the return right after.
            if (value)
                lines[i] = std::string(key) + "=" + value;
            else
                lines.erase(lines.begin() + static_cast<long>(i));
            return WriteAll(file, lines);
        }
    }
    if (!value)
        return true;
    // Append after the section's last non-blank line.
    size_t at = end;
    // With [A], x=1, a blank line and [B], `end` is 3 and `at` drops to 2, so the new key follows
    // x=1 and the blank line still precedes [B]. The bound header + 1 keeps the key below its
    // header when the section is empty.
    while (at > header + 1 && Trim(lines[at - 1]).empty())
        --at;
    lines.insert(lines.begin() + static_cast<long>(at), std::string(key) + "=" + value);
    return WriteAll(file, lines);
}

std::vector<std::pair<std::string, std::string>> GetPrivateProfileSection(const std::string& section,
                                                                          const fs::path& file)
{
    std::vector<std::pair<std::string, std::string>> entries = Parse(file, section.c_str(), nullptr).keys;
    // Parse strips quotes from its single `value` only, so the listed ones are done here.
    for (auto& entry : entries)
        entry.second = Unquote(std::move(entry.second));
    return entries;
}

bool WritePrivateProfileSection(const std::string& section,
                                const std::vector<std::pair<std::string, std::string>>& entries,
                                const fs::path& file)
{
    std::lock_guard guard(g_profileMutex);
    FileLock lock(file);
    std::vector<std::string> lines = ReadLines(file);
    const auto [header, end] = FindSection(lines, section);
    std::vector<std::string> body;
    body.reserve(entries.size());
    for (const auto& [key, value] : entries)
        body.push_back(key + "=" + value);
    if (header == lines.size()) {
        if (!lines.empty() && !Trim(lines.back()).empty())
            lines.emplace_back();
        lines.push_back("[" + section + "]");
        lines.insert(lines.end(), body.begin(), body.end());
    } else {
        // Blank lines that separated the old section from the next one stay.
        size_t keep = end;
        while (keep > header + 1 && Trim(lines[keep - 1]).empty())
            --keep;
        // Comments among the old keys go as well; the header line keeps its spelling. The erase
        // starts after `header`, so that index still holds for the insert. Empty `entries` leave a
        // section without keys.
        lines.erase(lines.begin() + static_cast<long>(header + 1), lines.begin() + static_cast<long>(keep));
        lines.insert(lines.begin() + static_cast<long>(header + 1), body.begin(), body.end());
    }
    return WriteAll(file, lines);
}

std::vector<std::string> GetPrivateProfileSectionNames(const fs::path& file)
{
    // In file order; a name that heads two sections is listed twice.
    return Parse(file, nullptr, nullptr).sections;
}

std::vector<std::string> GetPrivateProfileKeys(const std::string& section, const fs::path& file)
{
    std::vector<std::string> names;
    for (const auto& kv : Parse(file, section.c_str(), nullptr).keys)
        names.push_back(kv.first);
    return names;
}

} // namespace platform::win
