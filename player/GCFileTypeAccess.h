#pragma once
// The player's file associations on the desktop (platform/desktop: XDG MIME types, the user's
// mimeapps.list, the player's desktop file and its MIME package).
//
// An extension is associated through its MIME type, the type the desktop's globs give it; an
// extension the desktop does not know gets a type of the player's own package
// (<image|audio|video>/x-zorvan-<ext>). Extensions of one type (jpg, jpeg, jpe) are therefore
// associated together. The Windows terms map onto the desktop like this:
//   ".ext" default value          the type's default desktop id ([Default Applications])
//   ".ext\shell\open\command"     the type in the player's MimeType= list and its
//                                 [Added Associations] entry
//   ProgID                        the player's desktop id, "zorvan-media-player.desktop"
//   ProgID\shell\open\command     the desktop file's Exec= line: the executable, quoted, and %F
// Only user files are written; a failed write leaves the old file whole and is logged.
// Everything here runs on the user-interface thread (or before any window exists, for the
// uninstall switch).
#include <filesystem>
#include <string>
#include <vector>

namespace platform::desktop {
class Associations;
}

inline constexpr const char* kPlayerDesktopId = "zorvan-media-player.desktop";

class CGCFileTypeAccess {
public:
    CGCFileTypeAccess();
    virtual ~CGCFileTypeAccess();

    virtual void ClearAllData();
    // RegSetExtension, then RegSetDocumentEntries; true.
    virtual bool RegisterFileType();
    // Takes the player out as the extension's default when it is (ProgID compared), and the
    // type out of the player's own list in every case; true.
    virtual bool UnRegisterFileType();
    // The type's default and its open entry; nothing without an extension or ProgID.
    virtual bool RegSetExtension();
    // The desktop file with its Exec line; nothing without a ProgID.
    virtual bool RegSetDocumentEntries();

    void SetExtension(const std::string& text) { m_extension = text; }
    void SetShellOpenCommand(const std::string& text) { m_shellOpenCommand = text; }
    void SetDocumentClassName(const std::string& text) { m_documentClassName = text; }
    void SetDocumentDefaultIcon(const std::string& text) { m_documentDefaultIcon = text; }
    void SetDocumentShellOpenCommand(const std::string& text) { m_documentShellOpenCommand = text; }

private:
    std::string m_extension;
    std::string m_shellOpenCommand;
    std::string m_documentClassName;
    std::string m_documentDescription;
    std::string m_documentDefaultIcon;
    std::string m_documentShellOpenCommand;
};

// Writes the association of the extension (with or without its dot) for the player; 1.
int RegisterFileAssociation(const std::string& extension);
// Removes it when the extension is associated with the player (1), else changes nothing (0).
int UnregisterFileAssociation(const std::string& extension);
// True when the program that opens the extension's type is this executable (compared after
// realpath, and only when nothing but the executable precedes the Exec line's field code).
bool IsAssociatedWithPlayer(const std::string& extension);
// The Exec line of the extension's default desktop file up to its first field code (its words
// joined by blanks); empty when the type has no default or the default has no Exec.
std::string GetOpenCommandExe(const std::string& extension);
// A read-only view of the associations in the classes-root terms above: (".ext", "") gives the
// default desktop id, (desktop id, "shell\open\command") its Exec line; empty when missing.
std::string ReadClassesRootValue(const std::string& keyPath, const std::string& valueName);

// The MIME type the player associates an extension through (see above); empty for an
// extension the file-type list does not know and the desktop does not either.
std::string AssociationTypeOf(const std::string& extension);
// Takes the player out of everything it may have left in the user's files: every default and
// added association of the known types, and the types of its desktop file (the file stays).
void ForgetPlayerAssociations();

// Association calls inside the scope of one of these refresh the desktop's caches once, when
// the outermost scope ends, instead of after each call.
class AssociationBatch {
public:
    AssociationBatch();
    ~AssociationBatch();
    AssociationBatch(const AssociationBatch&) = delete;
    AssociationBatch& operator=(const AssociationBatch&) = delete;
};
