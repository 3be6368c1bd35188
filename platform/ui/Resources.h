#pragma once
// A program's string table and menus by id, read from one compiled-in resource text.
//
// The resource text has one entry per line; blank lines and lines starting with "//" are
// skipped:
//     STRING 128 "Zorvan Media Player"
//     MENU 216 "RepeatMenu"
//         ITEM 32862 "Repeat &Off"
//         ITEM 32797 "&Next" GRAYED
//         SEPARATOR
//         POPUP "Image si&ze"
//             ITEM 32890 "&50%\tAlt+1"
//         END
//     END
// Texts are double-quoted with the escapes \" \\ \t \n. A malformed line makes Install fail
// and names the line; nothing is installed then. Install is called once at start-up, before any
// lookup; lookups afterwards are read-only and may come from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::ui {

struct MenuItem {
    uint32_t id = 0;                 // 0 for a separator or a popup
    std::string text;
    bool separator = false;
    std::vector<MenuItem> children;  // a popup's items
    bool grayed = false;             // disabled whatever the update handlers say
    bool checked = false;            // checked whatever the update handlers say (menus built at run time)
    bool IsPopup() const { return !separator && id == 0; }
};

struct Menu {
    uint32_t id = 0;
    std::string name;
    std::vector<MenuItem> items;

    // Position of the first top-level item with this id; -1 when there is none.
    int FindPosition(uint32_t itemId) const;
    // Removes the first item with the id at any depth; false when there was none.
    bool RemoveItem(uint32_t itemId);
    void InsertItem(int position, MenuItem item);
    // The item with the id at any depth, or null.
    const MenuItem* Find(uint32_t itemId) const;
};

class Resources {
public:
    // Parses `text` and makes it the program's resource; false with `error` set on a bad line.
    static bool Install(const std::string& text, std::string* error = nullptr);
    // The string of the id; empty when the table has none.
    static std::string LoadString(uint32_t id);
    static bool HasString(uint32_t id);
    static std::optional<Menu> LoadMenu(uint32_t id);
};

// Formats a format string from the string table with arguments. Only %d, %x (with an optional
// zero flag and width), %s and %% are understood; an argument of the wrong kind is written as
// it is, a missing one as nothing, so a table entry can never read past what the caller gave.
struct FormatArg {
    FormatArg(int64_t v) : isText(false), number(v) {}
    FormatArg(int v) : isText(false), number(v) {}
    FormatArg(std::string v) : isText(true), text(std::move(v)) {}
    FormatArg(const char* v) : isText(true), text(v ? v : "") {}
    bool isText;
    int64_t number = 0;
    std::string text;
};
std::string Format(const std::string& format, const std::vector<FormatArg>& args);
// The string of `id` formatted with the arguments.
std::string FormatString(uint32_t id, const std::vector<FormatArg>& args);

} // namespace platform::ui
