#pragma once
// platform/desktop/: the desktop's file associations (XDG MIME rules, mimeapps.list, desktop
// files) in place of the shell's.
//
// File associations of the desktop (the XDG MIME and default-application rules) for one program.
//
// Contract
// - An extension is associated through its MIME type: TypeOfExtension reads the globs2 files of
//   the XDG data folders; a type's default program is the first installed desktop id that the
//   [Default Applications] sections of the mimeapps.list files name, in the XDG order (config
//   home, config dirs, then the applications folders of data home and data dirs; each folder's
//   "<desktop>-mimeapps.list" before its "mimeapps.list").
// - Only the user's own files are ever written: $XDG_CONFIG_HOME/mimeapps.list, the program's
//   desktop file in $XDG_DATA_HOME/applications and its MIME package in
//   $XDG_DATA_HOME/mime/packages. A write goes to a temporary file in the same folder that is
//   then renamed over the old one, so a failed write leaves the old file whole; a file whose
//   text would not change is not written at all. Lines of mimeapps.list that a call does not
//   change are kept byte for byte (KeyFile.h).
// - Every operation returns a Result; on failure `error` says what failed, for the caller to log.
//   Nothing here logs, throws or keeps state between calls: each call reads the files afresh.
// - Refresh runs the desktop's cache tools (update-mime-database, update-desktop-database) on the
//   user's folders as child processes, each waited for at most 60 s. Calls are not thread-safe
//   against each other (they share files); the player makes them on its user-interface thread.
#include "platform/desktop/KeyFile.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::desktop {

struct XdgFolders {
    std::filesystem::path dataHome, configHome;
    std::vector<std::filesystem::path> dataDirs, configDirs;
    std::vector<std::string> desktops;   // XDG_CURRENT_DESKTOP in lower case, in order
    // From XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_DATA_DIRS, XDG_CONFIG_DIRS and XDG_CURRENT_DESKTOP,
    // with the XDG defaults; relative entries are ignored.
    static XdgFolders FromEnvironment();
};

// What the program's desktop file says about it.
struct AppIdentity {
    std::string desktopId;                  // "name.desktop", the file's name in applications/
    std::string name;                       // Name=
    std::string comment;                    // Comment= (left out when empty)
    std::filesystem::path executable;       // absolute; Exec= is it quoted, then " %F"
    std::string packageName;                // the MIME package's file name without ".xml"
};

// A MIME type that the program's package defines, for an extension the system does not know.
struct OwnMimeType {
    std::string type;       // e.g. "video/x-zorvan-amc"
    std::string comment;    // its description
    std::string extension;  // without the dot; the package's glob is "*.<extension>"
};

struct Result {
    bool ok = true;
    bool changed = false;   // a file was written
    std::string error;
    static Result Failed(std::string why) { return {false, false, std::move(why)}; }
};

class Associations {
public:
    Associations(XdgFolders folders, AppIdentity app);

    const XdgFolders& Folders() const { return m_folders; }
    const AppIdentity& App() const { return m_app; }
    std::filesystem::path DesktopFile() const;   // the program's own, in the user's folder
    std::filesystem::path UserMimeApps() const;  // $XDG_CONFIG_HOME/mimeapps.list
    std::filesystem::path PackageFile() const;

    // The type that the globs give the extension (highest weight; among equals the folder that
    // comes first, then the earlier line).
    std::optional<std::string> TypeOfExtension(const std::string& extension) const;

    // The default desktop id of a type; empty when none that is installed is named.
    std::string DefaultApplication(const std::string& type) const;
    // The file of an installed desktop id (first in the data folders' order, including the
    // "a-b.desktop" = "a/b.desktop" rule); empty when missing or hidden.
    std::filesystem::path FindDesktopFile(const std::string& desktopId) const;
    // The raw Exec= value of a desktop file; nullopt when the file has none or cannot be read.
    static std::optional<std::string> ReadExec(const std::filesystem::path& desktopFile);

    // mimeapps.list: makes the program the type's default (first in its [Default Applications]
    // list, other programs kept after it), lists it first in [Added Associations] and takes it
    // out of [Removed Associations].
    Result SetDefault(const std::string& type) const;
    // Takes the program out of the type's [Default Applications] list (the line goes when it
    // is left empty); other programs' entries stay.
    Result RemoveDefault(const std::string& type) const;
    // Takes the program out of the type's [Added Associations] list.
    Result RemoveAdded(const std::string& type) const;

    // The desktop file: written with the program's keys (other keys of an existing file kept);
    // the type added to or taken from its MimeType= list. SetMimeTypes replaces the list.
    Result WriteDesktopFile() const;
    Result AddMimeType(const std::string& type) const;
    Result RemoveMimeType(const std::string& type) const;
    Result SetMimeTypes(const std::vector<std::string>& types) const;
    std::vector<std::string> DesktopMimeTypes() const;

    // The program's MIME package with exactly these types (written only when it differs).
    Result WritePackage(const std::vector<OwnMimeType>& types) const;

    // Runs update-mime-database on $XDG_DATA_HOME/mime (`mime`) and update-desktop-database on
    // $XDG_DATA_HOME/applications (`desktop`).
    Result Refresh(bool mime, bool desktop) const;

private:
    Result EditMimeApps(const std::function<bool(KeyFile&)>& edit) const;
    Result EditDesktopFile(const std::function<void(KeyFile&)>& edit) const;

    XdgFolders m_folders;
    AppIdentity m_app;
};

// Writes `text` to `file` through a temporary file in the same folder and a rename (a symbolic
// link is followed, so the link stays); the folder is made when missing. Skips the write when
// the file already holds `text`. A failure leaves the old file as it was.
Result ReplaceFile(const std::filesystem::path& file, const std::string& text);

} // namespace platform::desktop
