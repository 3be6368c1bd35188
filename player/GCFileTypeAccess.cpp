/*
 * Turns a request to associate an extension with the player into edits of the user's desktop
 * files, and answers which program opens an extension now. The extension is first mapped to a MIME
 * type by TypeOf, and the work is then done on that type through an Associations object. Writes
 * pass through Note, which logs failures and raises the refresh flags; FlushRefresh spends those
 * flags on one cache refresh once no AssociationBatch is open. Reads go from the extension to its
 * default desktop id and on to that file's Exec line. The flags, the batch depth and the type
 * cache have no lock, so calls must stay on one thread.
 */
#include "player/GCFileTypeAccess.h"

#include "foundation/log/LogClient.h"
#include "platform/desktop/Associations.h"
#include "platform/ui/Resources.h"
#include "platform/win/Folders.h"
#include "player/FileTypeList.h"
#include "player/OvPlayerApp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using platform::desktop::Associations;
using platform::desktop::Result;

namespace {

// Marks a MIME type as the player's own. If it changed, types already installed under the old
// prefix would pass for the desktop's own in TypeOf.
constexpr const char* kOwnSubtypePrefix = "x-zorvan-";
constexpr const char* kPackageName = "zorvan-media-player";

// Number of AssociationBatch objects alive. While it is above zero FlushRefresh does nothing and
// the two flags below collect what the writes made stale.
int g_batchDepth = 0;
bool g_refreshMime = false;
bool g_refreshDesktop = false;

std::string Lower(std::string s)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can be.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// Removes one leading dot at most: ".mp3" and "mp3" both give "mp3".
std::string WithoutDot(const std::string& extension)
{
    return !extension.empty() && extension.front() == '.' ? extension.substr(1) : extension;
}

// Resolves symbolic links; an empty path stands for failure, so callers must test for it before
// they compare two results.
fs::path RealPath(const fs::path& path)
{
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    return ec ? fs::path() : real;
}

// Built anew on each call, so the folders follow the current environment. The executable is stored
// with its links resolved, the same form IsAssociatedWithPlayer compares.
Associations PlayerAssociations()
{
    platform::desktop::AppIdentity app;
    app.desktopId = kPlayerDesktopId;
    app.name = platform::ui::Resources::LoadString(128);
    if (app.name.empty())
        app.name = "Zorvan Media Player";
    app.executable = RealPath(platform::win::ModulePath());
    app.packageName = kPackageName;
    return Associations(platform::desktop::XdgFolders::FromEnvironment(), std::move(app));
}

// The types the globs give, cached while the globs files stay the same ones.
std::string GlobsFingerprint(const Associations& a)
{
    std::string print;
    std::vector<fs::path> dirs{a.Folders().dataHome};
    dirs.insert(dirs.end(), a.Folders().dataDirs.begin(), a.Folders().dataDirs.end());
    for (const fs::path& dir : dirs) {
        struct stat st {};
        fs::path globs = dir / "mime" / "globs2";
        print += globs.string();
        // Inode, size and nanosecond time together catch a file replaced by another of equal size.
        // A missing file adds only its path, so its later appearance changes the print as well.
        if (::stat(globs.c_str(), &st) == 0)
            print += ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
                     std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        print += ";";
    }
    return print;
}

// Answers from the cache, then from the desktop's globs, then from the player's own list; empty
// when none of them knows the extension. The print contains the folder names, so an Associations
// object over other folders also empties the cache.
std::string TypeOf(const Associations& a, const std::string& extension)
{
    static std::string s_print;
    static std::map<std::string, std::string> s_types;
    std::string print = GlobsFingerprint(a);
    if (print != s_print) {
        s_print = print;
        s_types.clear();
    }
    const std::string ext = Lower(WithoutDot(extension));
    if (auto it = s_types.find(ext); it != s_types.end())
        return it->second;
    std::string type;
    // Our own package's types are never what the desktop knows the extension as.
    std::optional<std::string> known = a.TypeOfExtension(ext);
    // Once the player's package is installed the globs report its types too. Passing over them and
    // deriving the name from the list gives the same answer before and after installation.
    if (known && known->find(std::string("/") + kOwnSubtypePrefix) == std::string::npos) {
        type = *known;
    } else if (const CFileType* ft = theApp.GetFileTypeList()->FindByExtension(ext)) {
        // Groups other than image and audio, playlists included, become video: an extension "abc"
        // of group 8 that the desktop does not know gives "video/x-zorvan-abc".
        const char* major = ft->GetGroup() == 1 ? "image" : ft->GetGroup() == 4 ? "audio" : "video";
        type = std::string(major) + "/" + kOwnSubtypePrefix + ext;
    }
    // An empty answer is cached too, so an unknown extension is not looked up again until a globs
    // file changes.
    s_types[ext] = type;
    return type;
}

// The slash in the search ties the prefix to the start of the subtype.
bool IsOwnType(const std::string& type) { return type.find(std::string("/") + kOwnSubtypePrefix) != std::string::npos; }

// The types of the player's package: one per known extension that the desktop does not know.
std::vector<platform::desktop::OwnMimeType> OwnTypes(const Associations& a)
{
    std::vector<platform::desktop::OwnMimeType> types;
    const CFileTypeList* list = theApp.GetFileTypeList();
    for (size_t i = 0; i < list->GetCount(); ++i) {
        const CFileType* ft = list->GetAt(i);
        std::string type = TypeOf(a, ft->GetExtension());
        if (IsOwnType(type))
            types.push_back({type, ft->GetDescription(), Lower(ft->GetExtension())});
    }
    return types;
}

// Logs a failed write; the association calls still answer as if it had worked.
bool Note(const char* where, const Result& r, bool* refresh = nullptr)
{
    if (!r.ok)
        g_log.PrintA(0, 0, "%s: %s\n", where, r.error.c_str());
    // The flag is only raised here, never lowered, so an unchanged write cannot cancel the refresh
    // that an earlier one asked for.
    if (r.changed && refresh)
        *refresh = true;
    return r.ok;
}

// Called after each single operation and at the end of each batch; the depth test makes the inner
// calls wait for the outermost batch.
void FlushRefresh()
{
    if (g_batchDepth > 0 || (!g_refreshMime && !g_refreshDesktop))
        return;
    Associations a = PlayerAssociations();
    Note("Refreshing the desktop's association caches", a.Refresh(g_refreshMime, g_refreshDesktop));
    g_refreshMime = g_refreshDesktop = false;
}

// The words of the extension's open command before its first field code.
std::vector<std::string> OpenCommandWords(const std::string& extension)
{
    std::string ext = extension;
    if (ext.empty() || ext.front() != '.')
        ext = "." + ext;
    // Two lookups: the extension gives the desktop id of its default program, and that id gives
    // the Exec line.
    std::string progId = ReadClassesRootValue(ext, "");
    if (progId.empty())
        return {};
    std::string command = ReadClassesRootValue(progId, "shell\\open\\command");
    if (command.empty())
        return {};
    std::vector<bool> codes;
    auto words = platform::desktop::SplitExec(command, &codes);
    if (!words)
        return {};
    std::vector<std::string> before;
    // The codes run parallel to the words. For an Exec line of env, a program path and %F the
    // result is the first two words.
    for (size_t i = 0; i < words->size() && !codes[i]; ++i)
        before.push_back((*words)[i]);
    return before;
}

// A bare program name runs from PATH.
fs::path ProgramPath(const std::string& word)
{
    if (word.find('/') != std::string::npos)
        return word;
    const char* path = std::getenv("PATH");
    std::stringstream in(path ? path : "");
    for (std::string dir; std::getline(in, dir, ':');) {
        // An empty PATH entry is passed over, not taken as the current directory.
        if (dir.empty())
            continue;
        fs::path candidate = fs::path(dir) / word;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

} // namespace

CGCFileTypeAccess::CGCFileTypeAccess() = default;
CGCFileTypeAccess::~CGCFileTypeAccess() = default;

void CGCFileTypeAccess::ClearAllData()
{
    m_extension.clear();
    m_shellOpenCommand.clear();
    m_documentClassName.clear();
    m_documentDescription.clear();
    m_documentDefaultIcon.clear();
    m_documentShellOpenCommand.clear();
}

bool CGCFileTypeAccess::RegisterFileType()
{
    RegSetExtension();
    RegSetDocumentEntries();
    return true;
}

// Works on the MIME type, so registering jpg also covers jpeg when the desktop gives both the same
// type. Answers true even when a write failed; Note has logged it by then.
bool CGCFileTypeAccess::RegSetExtension()
{
    if (m_extension.empty() || m_documentClassName.empty())
        return true;
    Associations a = PlayerAssociations();
    std::string type = TypeOf(a, m_extension);
    if (type.empty())
        return true;
    // A type the desktop does not know has to be described to it first. The package is given all
    // of the player's own types, not just the one being registered.
    if (IsOwnType(type))
        Note("RegSetExtension (MIME package)", a.WritePackage(OwnTypes(a)), &g_refreshMime);
    Note("RegSetExtension (default)", a.SetDefault(type));
    // The command is only tested for being present; the executable of the desktop file comes from
    // PlayerAssociations.
    if (!m_shellOpenCommand.empty())
        Note("RegSetExtension (open command)", a.AddMimeType(type), &g_refreshDesktop);
    return true;
}

bool CGCFileTypeAccess::RegSetDocumentEntries()
{
    if (m_documentClassName.empty())
        return true;
    Note("RegSetDocumentEntries", PlayerAssociations().WriteDesktopFile(), &g_refreshDesktop);
    return true;
}

bool CGCFileTypeAccess::UnRegisterFileType()
{
    Associations a = PlayerAssociations();
    std::string type = TypeOf(a, m_extension);
    if (type.empty())
        return true;
    // A default that belongs to another program is left alone.
    if (a.DefaultApplication(type) == m_documentClassName)
        Note("UnRegisterFileType (default)", a.RemoveDefault(type));
    Note("UnRegisterFileType (open command)", a.RemoveAdded(type));
    if (std::error_code ec; fs::exists(a.DesktopFile(), ec))
        Note("UnRegisterFileType (open command)", a.RemoveMimeType(type), &g_refreshDesktop);
    return true;
}

namespace {
// Fills the same values for registering and unregistering. The path is quoted so that blanks in it
// do not split the command.
void Prepare(CGCFileTypeAccess& access, const std::string& extension)
{
    const std::string command =
        platform::desktop::QuoteExecArgument(RealPath(platform::win::ModulePath()).string()) + " %F";
    access.SetExtension(WithoutDot(extension));
    access.SetShellOpenCommand(command);
    access.SetDocumentShellOpenCommand(command);
    access.SetDocumentClassName(kPlayerDesktopId);
}
} // namespace

int RegisterFileAssociation(const std::string& extension)
{
    CGCFileTypeAccess access;
    Prepare(access, extension);
    access.RegisterFileType();
    FlushRefresh();
    return 1;
}

// The check comes first, so an extension opened by another program keeps all its entries and the
// caller gets 0.
int UnregisterFileAssociation(const std::string& extension)
{
    if (!IsAssociatedWithPlayer(extension))
        return 0;
    CGCFileTypeAccess access;
    Prepare(access, extension);
    access.UnRegisterFileType();
    FlushRefresh();
    return 1;
}

bool IsAssociatedWithPlayer(const std::string& extension)
{
    std::vector<std::string> words = OpenCommandWords(extension);
    // Anything run before the executable (env, a wrapper) makes it another program's command.
    if (words.size() != 1)
        return false;
    fs::path program = RealPath(ProgramPath(words.front()));
    fs::path own = RealPath(platform::win::ModulePath());
    // RealPath gives an empty path on failure, so without the first test two failed lookups would
    // compare as equal.
    return !program.empty() && program == own;
}

// The words come back without their quotes, so a blank inside a path looks like the blank between
// two words.
std::string GetOpenCommandExe(const std::string& extension)
{
    std::string joined;
    for (const std::string& word : OpenCommandWords(extension))
        joined += (joined.empty() ? "" : " ") + word;
    return joined;
}

std::string ReadClassesRootValue(const std::string& keyPath, const std::string& valueName)
{
    Associations a = PlayerAssociations();
    // A leading dot selects the extension branch, which knows only the default value; any other
    // key is taken as a desktop id, which knows only its open command.
    if (!keyPath.empty() && keyPath.front() == '.') {
        if (!valueName.empty())
            return {};
        std::string type = TypeOf(a, keyPath);
        return type.empty() ? std::string() : a.DefaultApplication(type);
    }
    if (valueName != "shell\\open\\command")
        return {};
    fs::path file = a.FindDesktopFile(keyPath);
    if (file.empty())
        return {};
    return Associations::ReadExec(file).value_or("");
}

std::string AssociationTypeOf(const std::string& extension) { return TypeOf(PlayerAssociations(), extension); }

void ForgetPlayerAssociations()
{
    // Declared first and therefore destroyed last, so the refresh runs after all the removals
    // below.
    AssociationBatch batch;
    Associations a = PlayerAssociations();
    const CFileTypeList* list = theApp.GetFileTypeList();
    std::vector<std::string> done;
    for (size_t i = 0; i < list->GetCount(); ++i) {
        std::string type = TypeOf(a, list->GetAt(i)->GetExtension());
        // Several extensions can share a type; the list of finished types keeps each from being
        // removed twice.
        if (type.empty() || std::find(done.begin(), done.end(), type) != done.end())
            continue;
        done.push_back(type);
        Note("Removing the player's default", a.RemoveDefault(type));
        Note("Removing the player's association", a.RemoveAdded(type));
    }
    if (std::error_code ec; fs::exists(a.DesktopFile(), ec))
        Note("Emptying the player's MIME types", a.SetMimeTypes({}), &g_refreshDesktop);
}

AssociationBatch::AssociationBatch() { ++g_batchDepth; }

AssociationBatch::~AssociationBatch()
{
    // Must come before the flush, which returns at once while the depth is above zero.
    --g_batchDepth;
    FlushRefresh();
}
