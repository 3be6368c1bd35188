#pragma once
// Display names of files and folders, the way a program asks the desktop shell for them.
//
// Contract
// - A ShellFolder is a folder of the file system; ShellFolder::Desktop() is the root "/", under
//   which every absolute path is an item. An ItemIdList names an item relative to its folder
//   (one or more "/"-separated components, never absolute, never ".."); it is plain data and
//   the caller owns it.
// - GetDisplayNameOf answers the name in one of three forms, as the shell does, and the caller
//   must read the form it was given:
//     STRRET_CSTR   `cstr` holds the text (the full path of SHGDN_FORPARSING; paths are bytes);
//     STRRET_OFFSET the text is the item's own name from byte `offset` of ItemIdList::name to its
//                   end (SHGDN_FORPARSING | SHGDN_INFOLDER: the last component);
//     STRRET_WSTR   `wide` holds UTF-16 text (names for people: the "Name" of a desktop entry,
//                   translated for the user's message language when it has a translation, else
//                   the last component with bytes that are not UTF-8 shown as U+FFFD).
//   E_INVALIDARG (as a negative int32_t) for an empty, absolute or ".." item; 0 on success.
// - Nothing here caches; calls from any thread are safe.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform::win {

enum SHGDNF : uint32_t {
    SHGDN_NORMAL = 0x0000,
    SHGDN_INFOLDER = 0x0001,
    SHGDN_FOREDITING = 0x1000,
    SHGDN_FORADDRESSBAR = 0x4000,
    SHGDN_FORPARSING = 0x8000,
};

enum STRRET_TYPE : uint32_t { STRRET_WSTR = 0, STRRET_OFFSET = 1, STRRET_CSTR = 2 };

struct ItemIdList {
    std::string name;   // relative to the folder, "/"-separated
};

struct StrRet {
    uint32_t uType = STRRET_WSTR;
    std::u16string wide;    // STRRET_WSTR
    uint32_t offset = 0;    // STRRET_OFFSET, into ItemIdList::name
    std::string cstr;       // STRRET_CSTR
};

class ShellFolder {
public:
    explicit ShellFolder(std::filesystem::path folder) : m_folder(std::move(folder)) {}
    static ShellFolder Desktop() { return ShellFolder("/"); }

    int32_t GetDisplayNameOf(const ItemIdList& item, uint32_t flags, StrRet& name) const;
    const std::filesystem::path& Path() const { return m_folder; }

private:
    std::filesystem::path m_folder;
};

// The item of an absolute path under the desktop folder; nullopt for a relative path.
std::optional<ItemIdList> ItemFromPath(const std::filesystem::path& absolute);

// The "Name" of a desktop entry file for the user's message language; empty when the file is
// not a readable desktop entry or has no name.
std::string DesktopEntryName(const std::filesystem::path& file);

} // namespace platform::win
