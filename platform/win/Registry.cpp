#include "platform/win/Registry.h"

#include "platform/win/CodePage.h"
#include "platform/win/Folders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <utility>

namespace platform::win {

namespace fs = std::filesystem;

namespace {
std::mutex g_registryMutex;

const char* HiveName(Hive h)
{
    switch (h) {
    case Hive::CurrentUser: return "HKEY_CURRENT_USER";
    case Hive::LocalMachine: return "HKEY_LOCAL_MACHINE";
    case Hive::ClassesRoot: return "HKEY_CLASSES_ROOT";
    }
    return "";
}

fs::path HiveFile(Hive h) { return GetFolder(Folder::Registry) / (std::string(HiveName(h)) + ".reg"); }

std::string NormalizeKey(const std::string& key)
{
    std::string k;
    for (char c : key) {
        if (c == '/')
            c = '\\';
        if (c == '\\' && (k.empty() || k.back() == '\\'))
            continue;
        k += c;
    }
    while (!k.empty() && k.back() == '\\')
        k.pop_back();
    return k;
}

// HKEY_LOCAL_MACHINE\Software\Classes is a view of HKEY_CLASSES_ROOT: one hive file serves
// both paths, so a class written under either is found under the other.
struct Route {
    Hive hive;
    std::string path; // normalised, relative to `hive`; empty for the hive's root
    bool root = false;
};

Route Resolve(Hive hive, const std::string& key)
{
    Route r{hive, NormalizeKey(key)};
    static const std::string kClasses = "Software\\Classes";
    if (hive == Hive::LocalMachine && r.path.size() >= kClasses.size() &&
        EqualsNoCase(std::string_view(r.path).substr(0, kClasses.size()), kClasses) &&
        (r.path.size() == kClasses.size() || r.path[kClasses.size()] == '\\')) {
        r.hive = Hive::ClassesRoot;
        r.root = r.path.size() == kClasses.size();
        r.path = r.root ? std::string() : r.path.substr(kClasses.size() + 1);
    }
    return r;
}

bool HasPrefixNoCase(const std::string& path, const std::string& prefix)
{
    return path.size() > prefix.size() && path[prefix.size()] == '\\' &&
           EqualsNoCase(std::string_view(path).substr(0, prefix.size()), prefix);
}

struct Key {
    std::string path; // relative to the hive, case kept
    std::vector<std::pair<std::string, RegValue>> values;
};

// A hive's keys in file order, with an index by lower-case path: a write parses the whole hive,
// and a search of the list for every key it reads made that quadratic in the hive's size (the
// filter registrations of an engine start are thousands of keys).
struct HiveData {
    std::vector<Key> keys;
    std::unordered_map<std::string, size_t> index;  // lower-case key path -> position in keys

    const Key* Find(const std::string& path) const
    {
        const auto it = index.find(AsciiLower(path));
        return it == index.end() ? nullptr : &keys[it->second];
    }
    Key* Find(const std::string& path) { return const_cast<Key*>(std::as_const(*this).Find(path)); }

    Key& Create(const std::string& path)
    {
        // Parents first, so the file lists a tree in order.
        size_t pos = 0;
        while ((pos = path.find('\\', pos)) != std::string::npos) {
            std::string parent = path.substr(0, pos);
            if (!Find(parent))
                Add(parent);
            ++pos;
        }
        if (Key* k = Find(path))
            return *k;
        return Add(path);
    }

    // After keys were removed from the list.
    void Reindex()
    {
        index.clear();
        for (size_t i = 0; i < keys.size(); ++i)
            index.emplace(AsciiLower(keys[i].path), i);
    }

private:
    Key& Add(const std::string& path)
    {
        // The first of two spellings of one key stays the one found, as in the file.
        index.emplace(AsciiLower(path), keys.size());
        keys.push_back({path, {}});
        return keys.back();
    }
};

std::string Hex(const uint8_t* p, size_t n)
{
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", p[i]);
        if (i)
            s += ',';
        s += buf;
    }
    return s;
}

bool ParseHex(const std::string& text, std::vector<uint8_t>& out)
{
    out.clear();
    std::string t;
    for (char c : text)
        if (c != ' ' && c != '\t')
            t += c;
    if (t.empty())
        return true;
    size_t i = 0;
    while (i < t.size()) {
        size_t comma = t.find(',', i);
        std::string byte = t.substr(i, comma == std::string::npos ? std::string::npos : comma - i);
        if (byte.empty() || byte.size() > 2)
            return false;
        char* end = nullptr;
        long v = std::strtol(byte.c_str(), &end, 16);
        if (*end)
            return false;
        out.push_back(static_cast<uint8_t>(v));
        if (comma == std::string::npos)
            break;
        i = comma + 1;
    }
    return true;
}

std::string Quote(const std::string& s)
{
    std::string q = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"')
            q += '\\';
        q += c;
    }
    return q + '"';
}

// Reads a quoted string starting at text[pos] == '"'; pos ends after the closing quote.
bool ReadQuoted(const std::string& text, size_t& pos, std::string& out)
{
    if (pos >= text.size() || text[pos] != '"')
        return false;
    out.clear();
    for (++pos; pos < text.size(); ++pos) {
        char c = text[pos];
        if (c == '\\' && pos + 1 < text.size()) {
            out += text[++pos];
        } else if (c == '"') {
            ++pos;
            return true;
        } else {
            out += c;
        }
    }
    return false;
}

std::string Utf16Bytes(const std::string& utf8)
{
    return Utf16ToLeBytes(Utf8ToUtf16(utf8)) + std::string(2, '\0');
}

std::string FromUtf16Bytes(const std::vector<uint8_t>& b)
{
    std::u16string w = Utf16FromLeBytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    while (!w.empty() && w.back() == 0)
        w.pop_back();
    return Utf16ToUtf8(w);
}

std::optional<RegValue> ParseData(const std::string& data)
{
    if (!data.empty() && data[0] == '"') {
        size_t pos = 0;
        std::string s;
        if (!ReadQuoted(data, pos, s))
            return std::nullopt;
        return RegValue::String(s);
    }
    if (data.rfind("dword:", 0) == 0) {
        std::string digits = data.substr(6);
        if (digits.empty() || digits.size() > 8)
            return std::nullopt;
        char* end = nullptr;
        unsigned long v = std::strtoul(digits.c_str(), &end, 16);
        if (*end)
            return std::nullopt;
        return RegValue::Dword(static_cast<uint32_t>(v));
    }
    std::vector<uint8_t> bytes;
    if (data.rfind("hex:", 0) == 0) {
        if (!ParseHex(data.substr(4), bytes))
            return std::nullopt;
        return RegValue::Binary(bytes);
    }
    if (data.rfind("hex(1):", 0) == 0 || data.rfind("hex(2):", 0) == 0) {
        if (!ParseHex(data.substr(7), bytes))
            return std::nullopt;
        return RegValue::String(FromUtf16Bytes(bytes), data[4] == '2' ? REG_EXPAND_SZ : REG_SZ);
    }
    if (data.rfind("hex(4):", 0) == 0) {
        if (!ParseHex(data.substr(7), bytes) || bytes.size() != 4)
            return std::nullopt;
        return RegValue::Dword(bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (uint32_t(bytes[3]) << 24));
    }
    return std::nullopt;
}

std::string FormatData(const RegValue& v)
{
    switch (v.type) {
    case REG_SZ:
        if (v.text.find_first_of("\r\n") == std::string::npos)
            return Quote(v.text);
        {
            std::string b = Utf16Bytes(v.text);
            return "hex(1):" + Hex(reinterpret_cast<const uint8_t*>(b.data()), b.size());
        }
    case REG_EXPAND_SZ: {
        std::string b = Utf16Bytes(v.text);
        return "hex(2):" + Hex(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    }
    case REG_DWORD: {
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", v.dword);
        return buf;
    }
    default:
        return "hex:" + Hex(v.binary.data(), v.binary.size());
    }
}

HiveData Parse(Hive hive, std::istream& in)
{
    HiveData data;
    const std::string root = HiveName(hive);
    Key* current = nullptr;
    std::string line, pending;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Long hex lists continue on the next line after a trailing backslash.
        if (!pending.empty()) {
            size_t b = line.find_first_not_of(" \t");
            line = pending + (b == std::string::npos ? "" : line.substr(b));
            pending.clear();
        }
        if (!line.empty() && line.back() == '\\' && line.find("=hex") != std::string::npos) {
            pending = line.substr(0, line.size() - 1);
            continue;
        }
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[') {
            current = nullptr;
            size_t close = line.rfind(']');
            if (close == std::string::npos)
                continue;
            std::string path = line.substr(1, close - 1);
            if (!EqualsNoCase(path.substr(0, root.size()), root))
                continue;
            path = NormalizeKey(path.substr(root.size()));
            if (path.empty())
                continue;
            current = &data.Create(path);
            continue;
        }
        if (!current)
            continue;
        std::string name;
        size_t pos = 0;
        if (line[0] == '@') {
            pos = 1;
        } else if (!ReadQuoted(line, pos, name)) {
            continue;
        }
        if (pos >= line.size() || line[pos] != '=')
            continue;
        if (auto v = ParseData(line.substr(pos + 1))) {
            bool replaced = false;
            for (auto& nv : current->values)
                if (EqualsNoCase(nv.first, name)) {
                    nv.second = *v;
                    replaced = true;
                }
            if (!replaced)
                current->values.emplace_back(name, *v);
        }
    }
    return data;
}

// ---- Reading through a parsed copy ----
// Readers ask the same hive for every file of a listing (content types, settings): the parsed
// hive is kept per hive and used while its file is the one it was parsed from (same device,
// inode, size, modification and change times). Writers replace the file by rename, so any
// write, from this process or another, gives a different file. A copy read while its file had
// changed in the last moments is not trusted by the stamp, since a second change within the
// file system's time-stamp granularity could leave size and times as they were: the file is
// read again, and when its bytes are those the copy was parsed from, the parse still serves
// (a write of this process leaves the parse of what it wrote). Reading is cheap; parsing is not.

struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified = 0;
    int64_t changed = 0;
    bool exists = false;
    bool operator==(const FileStamp&) const = default;

    static FileStamp Of(const struct stat& info)
    {
        FileStamp stamp;
        stamp.exists = true;
        stamp.device = info.st_dev;
        stamp.inode = info.st_ino;
        stamp.size = info.st_size;
        stamp.modified = int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
        stamp.changed = int64_t{info.st_ctim.tv_sec} * 1'000'000'000 + info.st_ctim.tv_nsec;
        return stamp;
    }
};

struct ParsedHive {
    std::string bytes;  // the file's text it was parsed from
    HiveData data;

    ParsedHive(std::string text, HiveData parsed) : bytes(std::move(text)), data(std::move(parsed)) {}
};

struct HiveView {
    std::string file;
    FileStamp stamp;
    // Read when the file had settled: the stamp alone then tells whether it is still the file.
    bool trusted = false;
    std::shared_ptr<const ParsedHive> parsed;

    const HiveData& Data() const { return parsed->data; }
    const Key* Find(const std::string& path) const { return parsed->data.Find(path); }
};

constexpr int64_t kSettleNanoseconds = 2'000'000'000;
std::mutex g_viewMutex;
std::atomic<uint64_t> g_writeCount{0};
std::shared_ptr<const HiveView> g_views[3];

// The whole file and its stamp, taken from the same descriptor; empty when there is no file.
std::string ReadHiveFile(const std::string& file, FileStamp& stamp)
{
    stamp = {};
    std::string bytes;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        stamp = FileStamp::Of(info);
        bytes.resize(static_cast<size_t>(info.st_size));
        size_t have = 0;
        while (have < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
            if (n <= 0)
                break;
            have += static_cast<size_t>(n);
        }
        bytes.resize(have);
    }
    ::close(fd);
    return bytes;
}

bool Settled(const FileStamp& stamp)
{
    timespec clock{};
    clock_gettime(CLOCK_REALTIME, &clock);
    const int64_t nowNs = int64_t{clock.tv_sec} * 1'000'000'000 + clock.tv_nsec;
    return nowNs - stamp.changed >= kSettleNanoseconds;
}

std::shared_ptr<const ParsedHive> KeptParse(Hive hive)
{
    std::lock_guard guard(g_viewMutex);
    const auto& kept = g_views[static_cast<size_t>(hive)];
    return kept ? kept->parsed : nullptr;
}

// The parse of `bytes`: the kept one when the text is the same.
std::shared_ptr<const ParsedHive> ParseBytes(Hive hive, std::string bytes)
{
    if (auto kept = KeptParse(hive); kept && kept->bytes == bytes)
        return kept;
    std::istringstream in(bytes);
    HiveData data = Parse(hive, in);
    return std::make_shared<const ParsedHive>(std::move(bytes), std::move(data));
}

void Keep(Hive hive, const std::shared_ptr<const HiveView>& view)
{
    std::lock_guard guard(g_viewMutex);
    g_views[static_cast<size_t>(hive)] = view;
}

std::shared_ptr<const HiveView> ReadView(Hive hive)
{
    const std::string file = HiveFile(hive).string();
    FileStamp now;
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0)
        now = FileStamp::Of(info);
    {
        std::lock_guard guard(g_viewMutex);
        const std::shared_ptr<const HiveView>& kept = g_views[static_cast<size_t>(hive)];
        if (kept && kept->trusted && kept->file == file && kept->stamp == now)
            return kept;
    }
    auto view = std::make_shared<HiveView>();
    view->file = file;
    std::string bytes = ReadHiveFile(file, view->stamp);
    view->trusted = !view->stamp.exists || Settled(view->stamp);
    view->parsed = ParseBytes(hive, std::move(bytes));
    Keep(hive, view);
    return view;
}

// The hive as it is on disk, for a write (under the hive's lock).
HiveData Load(Hive hive)
{
    FileStamp stamp;
    return ParseBytes(hive, ReadHiveFile(HiveFile(hive).string(), stamp))->data;
}

long Save(Hive hive, HiveData data)
{
    std::ostringstream os;
    os << "Windows Registry Editor Version 5.00\n";
    for (const auto& k : data.keys) {
        os << "\n[" << HiveName(hive) << '\\' << k.path << "]\n";
        for (const auto& [name, v] : k.values)
            os << (name.empty() ? std::string("@") : Quote(name)) << '=' << FormatData(v) << '\n';
    }
    std::string text = os.str();
    const fs::path file = HiveFile(hive);
    if (!CreateFolder(file.parent_path()))
        return ERROR_ACCESS_DENIED;
    fs::path tmp = file;
    tmp += ".tmp" + std::to_string(getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        if (!out)
            return ERROR_ACCESS_DENIED;
    }
    std::error_code ec;
    fs::rename(tmp, file, ec);
    g_writeCount.fetch_add(1);
    if (ec) {
        std::lock_guard guard(g_viewMutex);
        g_views[static_cast<size_t>(hive)].reset();
        fs::remove(tmp, ec);
        return ERROR_ACCESS_DENIED;
    }
    // The copy of what was written, stamped as the file now is: writers hold the hive's lock,
    // so no other process replaced it in between.
    auto view = std::make_shared<HiveView>();
    view->file = file.string();
    struct stat info {};
    if (::stat(view->file.c_str(), &info) == 0)
        view->stamp = FileStamp::Of(info);
    view->parsed = std::make_shared<const ParsedHive>(std::move(text), std::move(data));
    Keep(hive, view);
    return ERROR_SUCCESS;
}

// Serialises read-modify-write of one hive across threads and processes.
class HiveLock {
public:
    explicit HiveLock(Hive hive) : m_guard(g_registryMutex)
    {
        fs::path dir = GetFolder(Folder::Registry);
        CreateFolder(dir);
        fs::path lock = dir / (std::string(HiveName(hive)) + ".lock");
        m_fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd >= 0)
            flock(m_fd, LOCK_EX);
    }
    ~HiveLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    HiveLock(const HiveLock&) = delete;
    HiveLock& operator=(const HiveLock&) = delete;

private:
    std::lock_guard<std::mutex> m_guard;
    int m_fd = -1;
};
} // namespace

long Registry::QueryValue(Hive hive, const std::string& key, const std::string& name, RegValue& out)
{
    const Route r = Resolve(hive, key);
    const std::shared_ptr<const HiveView> view = ReadView(r.hive);
    const Key* k = view->Find(r.path);
    if (!k)
        return ERROR_FILE_NOT_FOUND;
    for (const auto& [n, v] : k->values)
        if (EqualsNoCase(n, name)) {
            out = v;
            return ERROR_SUCCESS;
        }
    return ERROR_FILE_NOT_FOUND;
}

long Registry::SetValue(Hive hive, const std::string& key, const std::string& name, const RegValue& value)
{
    const Route r = Resolve(hive, key);
    if (r.path.empty())
        return ERROR_INVALID_PARAMETER;
    HiveLock lock(r.hive);
    HiveData data = Load(r.hive);
    Key& k = data.Create(r.path);
    for (auto& [n, v] : k.values)
        if (EqualsNoCase(n, name)) {
            v = value;
            return Save(r.hive, std::move(data));
        }
    k.values.emplace_back(name, value);
    return Save(r.hive, std::move(data));
}

long Registry::SetValues(const std::vector<ValueWrite>& writes)
{
    // Hives in the order of their first value, so that a record written last (an "installed"
    // mark) lands after what it records.
    std::vector<Hive> order;
    for (const ValueWrite& w : writes) {
        const Hive hive = Resolve(w.hive, w.key).hive;
        if (std::find(order.begin(), order.end(), hive) == order.end())
            order.push_back(hive);
    }
    long result = ERROR_SUCCESS;
    for (const Hive hive : order) {
        std::vector<std::pair<Route, const ValueWrite*>> mine;
        for (const ValueWrite& w : writes) {
            Route r = Resolve(w.hive, w.key);
            if (r.hive != hive)
                continue;
            if (r.path.empty()) {
                if (result == ERROR_SUCCESS)
                    result = ERROR_INVALID_PARAMETER;
                continue;
            }
            mine.emplace_back(std::move(r), &w);
        }
        if (mine.empty())
            continue;
        HiveLock lock(hive);
        HiveData data = Load(hive);
        for (const auto& routed : mine) {
            const ValueWrite& w = *routed.second;
            Key& k = data.Create(routed.first.path);
            auto it = std::find_if(k.values.begin(), k.values.end(),
                                   [&](const auto& nv) { return EqualsNoCase(nv.first, w.name); });
            if (it != k.values.end())
                it->second = w.value;
            else
                k.values.emplace_back(w.name, w.value);
        }
        const long saved = Save(hive, std::move(data));
        if (saved != ERROR_SUCCESS && result == ERROR_SUCCESS)
            result = saved;
    }
    return result;
}

long Registry::DeleteValue(Hive hive, const std::string& key, const std::string& name)
{
    const Route r = Resolve(hive, key);
    HiveLock lock(r.hive);
    HiveData data = Load(r.hive);
    Key* k = data.Find(r.path);
    if (!k)
        return ERROR_FILE_NOT_FOUND;
    for (auto it = k->values.begin(); it != k->values.end(); ++it)
        if (EqualsNoCase(it->first, name)) {
            k->values.erase(it);
            return Save(r.hive, std::move(data));
        }
    return ERROR_FILE_NOT_FOUND;
}

long Registry::CreateKey(Hive hive, const std::string& key)
{
    const Route r = Resolve(hive, key);
    if (r.root)
        return ERROR_SUCCESS;
    if (r.path.empty())
        return ERROR_INVALID_PARAMETER;
    HiveLock lock(r.hive);
    HiveData data = Load(r.hive);
    if (data.Find(r.path))
        return ERROR_SUCCESS;
    data.Create(r.path);
    return Save(r.hive, std::move(data));
}

long Registry::DeleteKey(Hive hive, const std::string& key)
{
    const Route r = Resolve(hive, key);
    // The classes view itself is never deleted through the machine path.
    if (r.path.empty())
        return r.root ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER;
    HiveLock lock(r.hive);
    HiveData data = Load(r.hive);
    const size_t before = data.keys.size();
    std::erase_if(data.keys, [&](const Key& k) { return EqualsNoCase(k.path, r.path) || HasPrefixNoCase(k.path, r.path); });
    if (data.keys.size() == before)
        return ERROR_FILE_NOT_FOUND;
    data.Reindex();
    return Save(r.hive, std::move(data));
}

bool Registry::KeyExists(Hive hive, const std::string& key)
{
    const Route r = Resolve(hive, key);
    return r.root || ReadView(r.hive)->Find(r.path) != nullptr;
}

long Registry::EnumKeys(Hive hive, const std::string& key, std::vector<std::string>& names)
{
    names.clear();
    const Route r = Resolve(hive, key);
    const std::shared_ptr<const HiveView> view = ReadView(r.hive);
    const std::string& path = r.path;
    if (!path.empty() && !view->Find(path))
        return ERROR_FILE_NOT_FOUND;
    for (const auto& k : view->Data().keys) {
        std::string rest;
        if (path.empty())
            rest = k.path;
        else if (HasPrefixNoCase(k.path, path))
            rest = k.path.substr(path.size() + 1);
        else
            continue;
        if (rest.find('\\') == std::string::npos)
            names.push_back(rest);
    }
    return ERROR_SUCCESS;
}

long Registry::EnumValues(Hive hive, const std::string& key, std::vector<std::string>& names)
{
    names.clear();
    const Route r = Resolve(hive, key);
    const std::shared_ptr<const HiveView> view = ReadView(r.hive);
    const Key* k = view->Find(r.path);
    if (!k)
        return ERROR_FILE_NOT_FOUND;
    for (const auto& nv : k->values)
        names.push_back(nv.first);
    return ERROR_SUCCESS;
}

uint64_t Registry::WriteCount()
{
    return g_writeCount.load();
}

std::optional<std::string> Registry::GetString(Hive hive, const std::string& key, const std::string& name)
{
    RegValue v;
    if (QueryValue(hive, key, name, v) != ERROR_SUCCESS || (v.type != REG_SZ && v.type != REG_EXPAND_SZ))
        return std::nullopt;
    return v.text;
}

std::optional<uint32_t> Registry::GetDword(Hive hive, const std::string& key, const std::string& name)
{
    RegValue v;
    if (QueryValue(hive, key, name, v) != ERROR_SUCCESS || v.type != REG_DWORD)
        return std::nullopt;
    return v.dword;
}

} // namespace platform::win
