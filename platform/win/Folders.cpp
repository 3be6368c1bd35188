/*
 * Maps Windows folder kinds to Linux paths and answers where the running program lives and who
 * runs it. GetFolder works from the environment on each call and caches nothing, so a changed
 * variable takes effect at once. The program's own paths all derive from the /proc/self/exe link.
 * RuntimeFolder and WritableProgramFolder go further than computing a path: they also create the
 * folder they return.
 */
#include "platform/win/Folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace platform::win {

namespace fs = std::filesystem;

namespace {
// An unset variable and one set to nothing both come back empty, so callers test only for empty.
std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

fs::path Home()
{
    std::string home = Env("HOME");
    if (home.empty()) {
        // Without HOME the password database decides; /tmp is the last resort, so the result is
        // never empty.
        if (const passwd* pw = getpwuid(getuid()))
            home = pw->pw_dir;
    }
    return home.empty() ? fs::path("/tmp") : fs::path(home);
}

fs::path XdgDir(const char* var, const char* fallback)
{
    std::string v = Env(var);
    // XDG says relative values are invalid and must be ignored.
    if (!v.empty() && v.front() == '/')
        return v;
    return Home() / fallback;
}

const char* RootName(Folder f)
{
    switch (f) {
    case Folder::CommonDocuments: return "CommonDocuments";
    case Folder::CommonAppData: return "CommonAppData";
    case Folder::AppData: return "AppData";
    case Folder::LocalAppData: return "LocalAppData";
    case Folder::Temp: return "Temp";
    case Folder::Registry: return "Registry";
    case Folder::Run: return "Run";
    case Folder::System32: return "System32";
    }
    return "";
}
} // namespace

fs::path GetFolder(Folder folder)
{
    std::string root = Env("ZORVAN_ROOT");
    // The override comes before the switch, so it also moves Run and System32: with /t, Registry
    // becomes /t/Registry.
    if (!root.empty())
        return fs::path(root) / RootName(folder);
    switch (folder) {
    case Folder::CommonDocuments: return XdgDir("XDG_DATA_HOME", ".local/share") / "zorvan" / "CommonDocuments";
    case Folder::CommonAppData: return XdgDir("XDG_DATA_HOME", ".local/share") / "zorvan" / "CommonAppData";
    case Folder::AppData: return XdgDir("XDG_CONFIG_HOME", ".config");
    case Folder::LocalAppData: return XdgDir("XDG_CACHE_HOME", ".cache");
    case Folder::Temp: {
        std::string tmp = Env("TMPDIR");
        return tmp.empty() ? fs::path("/tmp") : fs::path(tmp);
    }
    case Folder::Registry: return XdgDir("XDG_CONFIG_HOME", ".config") / "zorvan" / "registry";
    case Folder::Run: {
        std::string run = Env("XDG_RUNTIME_DIR");
        if (!run.empty() && run.front() == '/')
            return fs::path(run) / "zorvan";
        // The user id in the name keeps users apart in the shared /tmp, for example
        // /tmp/zorvan-1000.
        return fs::path("/tmp") / ("zorvan-" + std::to_string(getuid()));
    }
    case Folder::System32: return ProgramFolder() / "system32";
    }
    return {};
}

bool CreateFolder(const fs::path& path)
{
    std::error_code ec;
    fs::create_directories(path, ec);
    // The result of create_directories is not used, since it is also false for a folder that
    // already existed; what counts is whether a folder is there now.
    return fs::is_directory(path, ec);
}

std::optional<fs::path> RuntimeFolder()
{
    fs::path run = GetFolder(Folder::Run);
    std::error_code ec;
    fs::create_directories(run.parent_path(), ec);
    // Plain mkdir sets the mode as the folder is made. An existing entry is no failure yet; the
    // checks below decide about it.
    if (mkdir(run.c_str(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    struct stat st {};
    // lstat does not follow links, so a symbolic link at this path is refused even when it points
    // to a folder of the same user.
    if (lstat(run.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
        return std::nullopt;
    // A folder of our own with group or other bits, such as 0755, is tightened to 0700; it is
    // refused only if that fails.
    if ((st.st_mode & 0077) != 0 && chmod(run.c_str(), 0700) != 0)
        return std::nullopt;
    return run;
}

fs::path ModulePath()
{
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

fs::path ProgramFolder() { return ModulePath().parent_path(); }

std::string ModuleBaseName() { return ModulePath().filename().string(); }

fs::path GetSystemDirectory() { return GetFolder(Folder::System32); }

fs::path WritableProgramFolder()
{
    fs::path folder = ProgramFolder();
    // ModulePath is empty when the link cannot be read, and then the per-user folder is used.
    if (!folder.empty() && access(folder.c_str(), W_OK) == 0)
        return folder;
    fs::path state = GetFolder(Folder::LocalAppData) / "zorvan" / ModuleBaseName();
    CreateFolder(state);
    return state;
}

std::string GetComputerName()
{
    char name[256] = {};
    // One byte less than the zeroed buffer is offered, so even a cut-off name ends in a NUL.
    if (gethostname(name, sizeof name - 1) != 0)
        return "localhost";
    return name;
}

std::string GetUserName()
{
    if (const passwd* pw = getpwuid(getuid()))
        return pw->pw_name;
    return Env("USER");
}

} // namespace platform::win
