/*
 * Finds MIME types and default programs by reading the XDG folders in order of precedence, and
 * edits the user's own association list, desktop file and MIME package. Lookups read through
 * ReadText and get no answer from a file they cannot read, while key file edits go through
 * LoadKeys and stop with an error there, since starting from nothing would wipe the user's
 * entries. An edit changes the keys in memory through a callback and passes the text to
 * ReplaceFile, which swaps in a complete new file. The edits do not run the cache tools; the
 * caller does that with Refresh afterwards.
 */
#include "platform/desktop/Associations.h"

#include "platform/win/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <strings.h>

namespace platform::desktop {

namespace fs = std::filesystem;

namespace {

// Larger files are no key files of ours to edit: they are left alone rather than read whole.
constexpr uintmax_t kMaxFileSize = 64u << 20;

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

fs::path Home()
{
    std::string home = Env("HOME");
    return home.empty() ? fs::path("/") : fs::path(home);
}

fs::path BaseDir(const char* var, const char* fallback)
{
    std::string v = Env(var);
    // A relative value is ignored as if unset: XDG_CONFIG_HOME=conf with HOME=/home/u gives
    // /home/u/.config.
    if (!v.empty() && v.front() == '/')
        return v;
    return Home() / fallback;
}

std::vector<fs::path> DirList(const char* var, const char* fallback)
{
    std::string v = Env(var);
    // The fallback stands in for an unset or empty variable, not for bad entries:
    // "/opt/share::rel:/usr/share" gives /opt/share and /usr/share, and a value with relative
    // entries alone gives an empty list.
    if (v.empty())
        v = fallback;
    std::vector<fs::path> dirs;
    std::stringstream in(v);
    for (std::string item; std::getline(in, item, ':');)
        if (!item.empty() && item.front() == '/')
            dirs.emplace_back(item);
    return dirs;
}

std::optional<std::string> ReadText(const fs::path& file)
{
    std::error_code ec;
    // Keeps out folders and also pipes, where a read could block. When file_size fails it returns
    // the largest uintmax_t, so that case is refused as well.
    if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) > kMaxFileSize || ec)
        return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream out;
    // For an empty file this sets the fail bit of `out`, but str() still returns an empty string,
    // so the file counts as read and not as a failure.
    out << in.rdbuf();
    return out.str();
}

// The key file at `file`, empty when there is none; nullopt when it exists but cannot be read.
std::optional<KeyFile> LoadKeys(const fs::path& file)
{
    std::error_code ec;
    // A dangling link counts as existing: exists() follows it and says no, is_symlink() does not
    // follow it. The read then fails and the edit is refused instead of starting from an empty
    // file.
    if (!fs::exists(file, ec) && !fs::is_symlink(file, ec))
        return KeyFile();
    std::optional<std::string> text = ReadText(file);
    if (!text)
        return std::nullopt;
    return KeyFile(*text);
}

std::string ErrnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// A desktop id names a file: no folders, nothing hidden.
bool IsPlainId(const std::string& id)
{
    // The length test must come before compare(), whose start position would otherwise wrap around
    // for a short id. It also demands at least one character before ".desktop".
    return !id.empty() && id.front() != '.' && id.find('/') == std::string::npos && id.size() > 8 &&
           id.compare(id.size() - 8, 8, ".desktop") == 0;
}

// "a-b-c.desktop" may lie at a/b-c.desktop, a/b/c.desktop or a-b/c.desktop.
fs::path ResolveId(const fs::path& dir, const std::string& id)
{
    std::error_code ec;
    if (fs::is_regular_file(dir / id, ec))
        return dir / id;
    // Tries each dash from the left as a folder boundary and resolves the rest of the id inside
    // that folder. For "a-b-c.desktop" folder a is searched for "b-c.desktop" first, then folder
    // a-b for "c.desktop"; a folder without a match does not end the search.
    for (size_t dash = id.find('-'); dash != std::string::npos; dash = id.find('-', dash + 1)) {
        fs::path sub = dir / id.substr(0, dash);
        if (fs::is_directory(sub, ec))
            if (fs::path found = ResolveId(sub, id.substr(dash + 1)); !found.empty())
                return found;
    }
    return {};
}

std::string XmlEscape(const std::string& text)
{
    // Works one character at a time, so the ampersands it adds are not escaped again. Apostrophes
    // can stay as they are because WritePackage puts its attributes in double quotes.
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += c; break;
        }
    }
    return out;
}

// A list value with `id` first (and once); the old value when that changes no entry.
std::string WithFirst(const std::optional<std::string>& old, const std::string& id)
{
    std::vector<std::string> list = old ? SplitList(*old) : std::vector<std::string>{};
    std::vector<std::string> next{id};
    for (const std::string& e : list)
        if (e != id)
            next.push_back(e);
    // With id b, the list a, b becomes b, a. The list b, a already fits, and its old text is
    // returned instead of a rejoined one so that its exact spelling survives.
    return old && next == list ? *old : JoinList(next);
}

// A list value without `id`: nullopt (no line) when nothing is left, the old value when `id` was
// not in it.
std::optional<std::string> Without(const std::optional<std::string>& old, const std::string& id)
{
    if (!old)
        return std::nullopt;
    std::vector<std::string> list = SplitList(*old);
    // Takes out every occurrence: a, b, a without a leaves b. An unmoved end means that `id` was
    // not found.
    auto end = std::remove(list.begin(), list.end(), id);
    if (end == list.end())
        return old;
    list.erase(end, list.end());
    if (list.empty())
        return std::nullopt;
    return JoinList(list);
}

bool RunTool(const std::string& program, const fs::path& folder, std::string& error)
{
    platform::win::SpawnOptions options;
    // The tool's output is discarded, so a failure is known by its exit code or by the time limit.
    options.stdoutFile = "/dev/null";
    options.stderrFile = "/dev/null";
    auto pid = platform::win::CreateProcess(program, {folder.string()}, options);
    if (!pid) {
        error = ErrnoText(program, errno);
        return false;
    }
    int code = -1;
    // On a timeout the child is killed and waited for once more. That second wait has its own
    // limit of 5 s, so a child that does not end even then cannot hold up the caller for good.
    if (!platform::win::WaitForProcess(*pid, 60000, &code)) {
        ::kill(*pid, SIGKILL);
        platform::win::WaitForProcess(*pid, 5000);
        error = program + ": no answer within 60 s";
        return false;
    }
    if (code != 0) {
        error = program + " " + folder.string() + ": exit code " + std::to_string(code);
        return false;
    }
    return true;
}

} // namespace

XdgFolders XdgFolders::FromEnvironment()
{
    XdgFolders f;
    f.dataHome = BaseDir("XDG_DATA_HOME", ".local/share");
    f.configHome = BaseDir("XDG_CONFIG_HOME", ".config");
    f.dataDirs = DirList("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
    f.configDirs = DirList("XDG_CONFIG_DIRS", "/etc/xdg");
    std::stringstream in(Env("XDG_CURRENT_DESKTOP"));
    for (std::string item; std::getline(in, item, ':');) {
        if (item.empty())
            continue;
        // DefaultApplication builds file names from these entries, and those are in lower case:
        // "X:GNOME" leads to x-mimeapps.list, then gnome-mimeapps.list. The unsigned char
        // parameter matters because tolower is undefined for negative values.
        std::transform(item.begin(), item.end(), item.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        f.desktops.push_back(item);
    }
    return f;
}

Associations::Associations(XdgFolders folders, AppIdentity app) : m_folders(std::move(folders)), m_app(std::move(app)) {}

fs::path Associations::DesktopFile() const { return m_folders.dataHome / "applications" / m_app.desktopId; }
fs::path Associations::UserMimeApps() const { return m_folders.configHome / "mimeapps.list"; }
fs::path Associations::PackageFile() const
{
    return m_folders.dataHome / "mime" / "packages" / (m_app.packageName + ".xml");
}

std::optional<std::string> Associations::TypeOfExtension(const std::string& extension) const
{
    if (extension.empty())
        return std::nullopt;
    std::vector<fs::path> dirs{m_folders.dataHome};
    dirs.insert(dirs.end(), m_folders.dataDirs.begin(), m_folders.dataDirs.end());
    const std::string wanted = "*." + extension;
    std::vector<std::string> noGlobs;   // types whose globs a more important folder dropped
    std::optional<std::string> best;
    // Below any valid weight, so that a glob of weight 0 can still win.
    int bestWeight = -1;
    for (const fs::path& dir : dirs) {
        std::optional<std::string> text = ReadText(dir / "mime" / "globs2");
        if (!text)
            continue;
        // Collected apart because __NOGLOBS__ cancels a type's globs from the less important
        // folders that follow, not those in its own file, wherever the line stands in it.
        std::vector<std::string> dropHere;
        std::istringstream in(*text);
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#')
                continue;
            size_t c1 = line.find(':');
            // Lines read weight:type:glob with optional flags after a third colon. A missing first
            // colon is carried on as npos, so lines with fewer than two colons are skipped by one
            // test.
            size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
            if (c2 == std::string::npos)
                continue;
            std::string type = line.substr(c1 + 1, c2 - c1 - 1);
            size_t c3 = line.find(':', c2 + 1);
            std::string glob = line.substr(c2 + 1, c3 == std::string::npos ? std::string::npos : c3 - c2 - 1);
            std::string flags = c3 == std::string::npos ? std::string() : line.substr(c3 + 1);
            if (glob == "__NOGLOBS__") {
                dropHere.push_back(type);
                continue;
            }
            if (std::find(noGlobs.begin(), noGlobs.end(), type) != noGlobs.end())
                continue;
            bool caseSensitive = ("," + flags + ",").find(",cs,") != std::string::npos;
            // Without the cs flag "*.avi" matches the extension "AVI"; with it "*.C" matches "C"
            // but not "c". The glob is compared as plain text, so other wildcard patterns are not
            // expanded.
            bool match = caseSensitive ? glob == wanted
                                       : glob.size() == wanted.size() && strcasecmp(glob.c_str(), wanted.c_str()) == 0;
            if (!match)
                continue;
            int weight = std::atoi(line.substr(0, c1).c_str());
            // Weight goes before folder order: 60 in a system folder beats 50 in the user's. The
            // strict comparison keeps the earlier find among equals.
            if (weight > bestWeight) {
                bestWeight = weight;
                best = type;
            }
        }
        noGlobs.insert(noGlobs.end(), dropHere.begin(), dropHere.end());
    }
    return best;
}

fs::path Associations::FindDesktopFile(const std::string& desktopId) const
{
    // Ids come from list files and are joined to paths, so one with a folder part is turned down
    // before the disk is searched.
    if (!IsPlainId(desktopId))
        return {};
    std::vector<fs::path> dirs{m_folders.dataHome};
    dirs.insert(dirs.end(), m_folders.dataDirs.begin(), m_folders.dataDirs.end());
    for (const fs::path& dir : dirs) {
        fs::path file = ResolveId(dir / "applications", desktopId);
        if (file.empty())
            continue;
        // The first file of an id masks the later ones, also when it hides the program.
        std::optional<std::string> text = ReadText(file);
        // An unreadable file masks later ones too: the search ends here instead of falling back to
        // another folder's version.
        if (!text)
            return {};
        KeyFile entry(*text);
        if (strcasecmp(entry.Get("Desktop Entry", "Hidden").value_or("").c_str(), "true") == 0)
            return {};
        return file;
    }
    return {};
}

std::optional<std::string> Associations::ReadExec(const fs::path& desktopFile)
{
    std::optional<std::string> text = ReadText(desktopFile);
    if (!text)
        return std::nullopt;
    return KeyFile(*text).Get("Desktop Entry", "Exec");
}

std::string Associations::DefaultApplication(const std::string& type) const
{
    std::vector<fs::path> dirs{m_folders.configHome};
    dirs.insert(dirs.end(), m_folders.configDirs.begin(), m_folders.configDirs.end());
    dirs.push_back(m_folders.dataHome / "applications");
    for (const fs::path& d : m_folders.dataDirs)
        dirs.push_back(d / "applications");
    for (const fs::path& dir : dirs) {
        std::vector<std::string> names;
        for (const std::string& desktop : m_folders.desktops)
            names.push_back(desktop + "-mimeapps.list");
        names.push_back("mimeapps.list");
        for (const std::string& name : names) {
            std::optional<std::string> text = ReadText(dir / name);
            if (!text)
                continue;
            std::optional<std::string> value = KeyFile(*text).Get("Default Applications", type);
            if (!value)
                continue;
            // An id that is not installed is passed over, and if none in this value is, the search
            // goes on with the next file. The program may lie in any data folder, not just near
            // the list that names it.
            for (const std::string& id : SplitList(*value))
                if (!FindDesktopFile(id).empty())
                    return id;
        }
    }
    return {};
}

Result Associations::EditMimeApps(const std::function<bool(KeyFile&)>& edit) const
{
    const fs::path file = UserMimeApps();
    std::optional<KeyFile> loaded = LoadKeys(file);
    if (!loaded)
        return Result::Failed(file.string() + ": cannot be read");
    KeyFile& keys = *loaded;
    // False means that the callback changed nothing; the result is then ok with `changed` false,
    // and the file is not written.
    if (!edit(keys))
        return {};
    return ReplaceFile(file, keys.Text());
}

Result Associations::SetDefault(const std::string& type) const
{
    const std::string& id = m_app.desktopId;
    return EditMimeApps([&](KeyFile& keys) {
        bool changed = keys.Update("Default Applications", type, [&](const auto& old) { return WithFirst(old, id); });
        // `|=` does not short-circuit, so all three lists are updated even if the first has
        // already changed. With `||` the later updates would be skipped.
        changed |= keys.Update("Added Associations", type, [&](const auto& old) { return WithFirst(old, id); });
        changed |= keys.Update("Removed Associations", type, [&](const auto& old) { return Without(old, id); });
        return changed;
    });
}

Result Associations::RemoveDefault(const std::string& type) const
{
    return EditMimeApps([&](KeyFile& keys) {
        return keys.Update("Default Applications", type, [&](const auto& old) { return Without(old, m_app.desktopId); });
    });
}

Result Associations::RemoveAdded(const std::string& type) const
{
    return EditMimeApps([&](KeyFile& keys) {
        return keys.Update("Added Associations", type, [&](const auto& old) { return Without(old, m_app.desktopId); });
    });
}

Result Associations::EditDesktopFile(const std::function<void(KeyFile&)>& edit) const
{
    const fs::path file = DesktopFile();
    std::optional<KeyFile> loaded = LoadKeys(file);
    if (!loaded)
        return Result::Failed(file.string() + ": cannot be read");
    KeyFile& keys = *loaded;
    const char* s = "Desktop Entry";
    // These keys are set on every edit, so adding a MIME type also creates a missing desktop file
    // and brings Exec up to date if the program has moved.
    keys.Set(s, "Type", "Application");
    keys.Set(s, "Name", EscapeString(m_app.name));
    if (!m_app.comment.empty())
        keys.Set(s, "Comment", EscapeString(m_app.comment));
    // %F stands for the files to open and stays outside the quoted path, because the desktop entry
    // rules do not define field codes inside quotes.
    keys.Set(s, "Exec", QuoteExecArgument(m_app.executable.string()) + " %F");
    keys.Set(s, "Terminal", "false");
    keys.Set(s, "Categories", "AudioVideo;Player;");
    // Runs after the fixed keys, so a callback sees them and has the last word.
    edit(keys);
    return ReplaceFile(file, keys.Text());
}

Result Associations::WriteDesktopFile() const
{
    return EditDesktopFile([](KeyFile&) {});
}

std::vector<std::string> Associations::DesktopMimeTypes() const
{
    std::optional<std::string> text = ReadText(DesktopFile());
    if (!text)
        return {};
    return SplitList(KeyFile(*text).Get("Desktop Entry", "MimeType").value_or(""));
}

Result Associations::AddMimeType(const std::string& type) const
{
    return EditDesktopFile([&](KeyFile& keys) {
        keys.Update("Desktop Entry", "MimeType", [&](const std::optional<std::string>& old) {
            std::vector<std::string> list = old ? SplitList(*old) : std::vector<std::string>{};
            // The type is already listed, so the value stays as it is. The result can still say
            // `changed`, since EditDesktopFile may have updated other keys.
            if (std::find(list.begin(), list.end(), type) != list.end())
                return old;
            list.push_back(type);
            // Wrapped so that both returns have the same type; a bare string beside `return old`
            // would not compile in a lambda without a declared return type.
            return std::optional<std::string>(JoinList(list));
        });
    });
}

Result Associations::RemoveMimeType(const std::string& type) const
{
    return EditDesktopFile([&](KeyFile& keys) {
        keys.Update("Desktop Entry", "MimeType", [&](const std::optional<std::string>& old) -> std::optional<std::string> {
            if (!old)
                return std::nullopt;
            std::vector<std::string> list = SplitList(*old);
            auto end = std::remove(list.begin(), list.end(), type);
            if (end == list.end())
                return old;
            list.erase(end, list.end());
            return JoinList(list);   // the line stays, empty when nothing is left
        });
    });
}

Result Associations::SetMimeTypes(const std::vector<std::string>& types) const
{
    return EditDesktopFile([&](KeyFile& keys) { keys.Set("Desktop Entry", "MimeType", JoinList(types)); });
}

Result Associations::WritePackage(const std::vector<OwnMimeType>& types) const
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n";
    for (const OwnMimeType& t : types) {
        xml += "  <mime-type type=\"" + XmlEscape(t.type) + "\">\n";
        xml += "    <comment>" + XmlEscape(t.comment) + "</comment>\n";
        xml += "    <glob pattern=\"*." + XmlEscape(t.extension) + "\"/>\n";
        xml += "  </mime-type>\n";
    }
    xml += "</mime-info>\n";
    // An empty `types` still writes a package, one that defines no types; the file is not deleted.
    return ReplaceFile(PackageFile(), xml);
}

Result Associations::Refresh(bool mime, bool desktop) const
{
    Result result;
    std::string error;
    if (mime && !RunTool("update-mime-database", m_folders.dataHome / "mime", error))
        result = Result::Failed(error);
    // Runs even when the first tool failed, and joins both messages with "; ". `error` can be
    // reused because `result` already holds a copy of the first message.
    if (desktop && !RunTool("update-desktop-database", m_folders.dataHome / "applications", error))
        result = Result::Failed(result.ok ? error : result.error + "; " + error);
    return result;
}

Result ReplaceFile(const fs::path& file, const std::string& text)
{
    std::error_code ec;
    fs::path target = file;
    // A mimeapps.list kept elsewhere and linked in stays linked: its target is replaced.
    if (fs::is_symlink(file, ec)) {
        // weakly_canonical accepts a path whose last parts do not exist, so a dangling link still
        // leads to its target. If resolving fails, `target` stays the link itself and the rename
        // replaces it.
        fs::path resolved = fs::weakly_canonical(file, ec);
        if (!ec)
            target = resolved;
    }
    // A missing, unreadable or oversized file gives no text here and counts as different, so the
    // write goes ahead.
    if (std::optional<std::string> old = ReadText(target); old && *old == text)
        return {};
    // The error code is not looked at, because without the folder mkstemp fails just below and
    // reports why.
    fs::create_directories(target.parent_path(), ec);
    // The same folder means the same file system, which rename needs to replace the target in one
    // step. mkstemp fills in the X's in place, so `tmp` then holds the real name, such as
    // ".mimeapps.list.Ab12Cd".
    std::string tmp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(tmp.data());
    if (fd < 0)
        return Result::Failed(ErrnoText(target.parent_path().string(), errno));
    struct stat st {};
    // mkstemp creates the file with mode 0600, so without this step the rename would tighten the
    // permissions of an existing file. A new file gets 0644, which fchmod sets regardless of the
    // umask.
    mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    // The error number comes in as an argument, so it is read before close and unlink can
    // overwrite errno. Valid only while `fd` is open.
    auto fail = [&](const std::string& what, int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return Result::Failed(ErrnoText(what, err));
    };
    if (::fchmod(fd, mode) != 0)
        return fail(tmp, errno);
    for (size_t done = 0; done < text.size();) {
        // write may take fewer bytes than offered, so the loop goes on from `done`. A signal leads
        // to a retry, and a return of 0 sets no errno, hence EIO.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(tmp, n < 0 ? errno : EIO);
        done += size_t(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the new name
    // on an empty or partial file.
    if (::fsync(fd) != 0)
        return fail(tmp, errno);
    // `fail` is not used from here on because it would close `fd` a second time, and that number
    // may by then belong to another file.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return Result::Failed(ErrnoText(tmp, err));
    }
    // Other programs see either the whole old file or the whole new one. If this fails the old
    // file is untouched and only the temporary one has to go.
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return Result::Failed(ErrnoText(target.string(), err));
    }
    return {true, true, {}};
}

} // namespace platform::desktop
