/*
 * Parses a line-based text of strings and menus into a table, serves lookups from it and fills in
 * printf-like placeholders. Install builds a whole new table privately and swaps it in under
 * g_lock only when every line was accepted. Lookups take a shared pointer to the current table
 * through Get and then read without the lock, which works because a published table is never
 * changed. Menus and strings are handed out as copies, so callers can edit a loaded menu freely.
 */
#include "platform/ui/Resources.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

namespace platform::ui {
namespace {

struct Table {
    std::map<uint32_t, std::string> strings;
    std::map<uint32_t, Menu> menus;
};

// Callers must hold g_lock while using the reference. It starts as an empty table, so lookups
// before the first Install find nothing rather than a null pointer.
std::shared_ptr<const Table>& Current()
{
    static std::shared_ptr<const Table> table = std::make_shared<Table>();
    return table;
}
std::mutex g_lock;

// The lock covers only the pointer copy. The caller's copy keeps its table alive even if Install
// replaces it meanwhile.
std::shared_ptr<const Table> Get()
{
    std::lock_guard lock(g_lock);
    return Current();
}

// A cursor over one line that only moves forward. A failed read does not rewind, so a caller
// cannot try another reading of the same text.
class LineParser {
public:
    explicit LineParser(const std::string& line) : m_s(line) {}
    void SkipBlanks()
    {
        // The carriage return counts as a blank, so text with CRLF line ends parses the same.
        while (m_pos < m_s.size() && (m_s[m_pos] == ' ' || m_s[m_pos] == '\t' || m_s[m_pos] == '\r'))
            ++m_pos;
    }
    bool AtEnd()
    {
        SkipBlanks();
        return m_pos >= m_s.size();
    }
    std::string Word()
    {
        SkipBlanks();
        size_t start = m_pos;
        while (m_pos < m_s.size() && m_s[m_pos] != ' ' && m_s[m_pos] != '\t' && m_s[m_pos] != '\r')
            ++m_pos;
        return m_s.substr(start, m_pos - start);
    }
    bool Number(uint32_t& out)
    {
        std::string w = Word();
        // Nine digits at most, so the largest value is 999999999 and the sum below cannot overflow
        // 32 bits.
        if (w.empty() || w.size() > 9)
            return false;
        uint32_t v = 0;
        for (char c : w) {
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + uint32_t(c - '0');
        }
        out = v;
        return true;
    }
    // Reads a quoted text and resolves its escapes, so a written \t becomes the real tab that
    // MenuText later splits at. An unknown escape or a missing closing quote fails, and out may
    // then hold part of the text.
    bool Quoted(std::string& out)
    {
        SkipBlanks();
        if (m_pos >= m_s.size() || m_s[m_pos] != '"')
            return false;
        ++m_pos;
        out.clear();
        while (m_pos < m_s.size()) {
            char c = m_s[m_pos++];
            if (c == '"')
                return true;
            if (c == '\\') {
                if (m_pos >= m_s.size())
                    return false;
                char e = m_s[m_pos++];
                switch (e) {
                case 't': out += '\t'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                default: return false;
                }
            } else {
                out += c;
            }
        }
        return false;
    }

private:
    // Only a reference: the line must outlive the parser.
    const std::string& m_s;
    size_t m_pos = 0;
};

// Removes the first match, depth first. It returns right after the erase, because the iterator is
// no longer valid.
bool RemoveFrom(std::vector<MenuItem>& items, uint32_t id)
{
    for (auto it = items.begin(); it != items.end(); ++it) {
        if (!it->separator && it->id == id) {
            items.erase(it);
            return true;
        }
        if (RemoveFrom(it->children, id))
            return true;
    }
    return false;
}

// The result points into the given items and holds only until those lists are changed.
const MenuItem* FindIn(const std::vector<MenuItem>& items, uint32_t id)
{
    for (const auto& item : items) {
        if (!item.separator && item.id == id)
            return &item;
        if (const MenuItem* found = FindIn(item.children, id))
            return found;
    }
    return nullptr;
}

} // namespace

// Searches the top level only, but separators count as positions: with item 10, a separator and
// item 20, id 20 is at 2. That matches the positions InsertItem takes.
int Menu::FindPosition(uint32_t itemId) const
{
    for (size_t i = 0; i < items.size(); ++i)
        if (!items[i].separator && items[i].id == itemId)
            return int(i);
    return -1;
}

bool Menu::RemoveItem(uint32_t itemId) { return itemId != 0 && RemoveFrom(items, itemId); }

void Menu::InsertItem(int position, MenuItem item)
{
    // A position out of range appends, so the -1 of a failed FindPosition puts the item at the
    // end.
    if (position < 0 || size_t(position) > items.size())
        position = int(items.size());
    items.insert(items.begin() + position, std::move(item));
}

const MenuItem* Menu::Find(uint32_t itemId) const { return itemId ? FindIn(items, itemId) : nullptr; }

// All or nothing: any bad line returns false with its number in error, and the table installed
// before stays in use.
bool Resources::Install(const std::string& text, std::string* error)
{
    auto table = std::make_shared<Table>();
    // The open menu and the chain of open popups inside it.
    Menu* menu = nullptr;
    // The last entry is the list that new items join. Only that innermost list grows, so the lists
    // around it do not reallocate and the pointers to their popups' children stay valid.
    std::vector<std::vector<MenuItem>*> open;
    size_t lineNo = 0;
    size_t start = 0;
    auto fail = [&](const std::string& why) {
        if (error)
            *error = "line " + std::to_string(lineNo) + ": " + why;
        return false;
    };
    // Text ending in a newline gives one last empty line, which is skipped as blank.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++lineNo;
        LineParser p(line);
        if (p.AtEnd())
            continue;
        std::string kw = p.Word();
        // A comment needs a line of its own; after an entry it would fail that entry's AtEnd
        // check.
        if (kw.rfind("//", 0) == 0)
            continue;
        if (kw == "STRING") {
            uint32_t id = 0;
            std::string s;
            if (menu || !p.Number(id) || !p.Quoted(s) || !p.AtEnd())
                return fail("bad STRING");
            // emplace does not overwrite, so a repeated id is reported instead of replacing the
            // first string.
            if (!table->strings.emplace(id, s).second)
                return fail("string " + std::to_string(id) + " twice");
        } else if (kw == "MENU") {
            uint32_t id = 0;
            std::string name;
            if (menu || !p.Number(id) || !p.Quoted(name) || !p.AtEnd())
                return fail("bad MENU");
            auto [it, fresh] = table->menus.emplace(id, Menu{id, name, {}});
            if (!fresh)
                return fail("menu " + std::to_string(id) + " twice");
            // Map nodes do not move, so this pointer survives later insertions.
            menu = &it->second;
            open = {&menu->items};
        } else if (kw == "ITEM") {
            MenuItem item;
            if (!menu || !p.Number(item.id) || item.id == 0 || !p.Quoted(item.text))
                return fail("bad ITEM");
            if (!p.AtEnd()) {
                if (p.Word() != "GRAYED" || !p.AtEnd())
                    return fail("bad ITEM");
                item.grayed = true;
            }
            open.back()->push_back(std::move(item));
        } else if (kw == "SEPARATOR") {
            if (!menu || !p.AtEnd())
                return fail("bad SEPARATOR");
            MenuItem item;
            item.separator = true;
            open.back()->push_back(std::move(item));
        } else if (kw == "POPUP") {
            MenuItem item;
            if (!menu || !p.Quoted(item.text) || !p.AtEnd())
                return fail("bad POPUP");
            open.back()->push_back(std::move(item));
            open.push_back(&open.back()->back().children);
        } else if (kw == "END") {
            if (!menu || !p.AtEnd())
                return fail("END without MENU");
            // Closes the innermost popup, or the menu itself when none is open: a MENU holding one
            // POPUP needs two END lines.
            open.pop_back();
            if (open.empty())
                menu = nullptr;
        } else {
            return fail("unknown entry " + kw);
        }
        if (end == text.size())
            break;
    }
    if (menu)
        return fail("MENU without END");
    std::lock_guard lock(g_lock);
    Current() = std::move(table);
    return true;
}

// A missing id and an empty string look alike here; HasString tells them apart.
std::string Resources::LoadString(uint32_t id)
{
    auto t = Get();
    auto it = t->strings.find(id);
    return it == t->strings.end() ? std::string() : it->second;
}

bool Resources::HasString(uint32_t id) { return Get()->strings.count(id) != 0; }

std::optional<Menu> Resources::LoadMenu(uint32_t id)
{
    auto t = Get();
    auto it = t->menus.find(id);
    if (it == t->menus.end())
        return std::nullopt;
    return it->second;
}

// Handles %d, %s and %x with an optional zero flag and width, taking arguments in order. The
// argument's own kind wins over the letter, so a text argument is inserted as text even for %d. A
// placeholder without an argument yields only its padding.
std::string Format(const std::string& format, const std::vector<FormatArg>& args)
{
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%' || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        size_t j = i + 1;
        if (format[j] == '%') {
            out += '%';
            i = j;
            continue;
        }
        bool zero = false;
        if (format[j] == '0') {
            zero = true;
            ++j;
        }
        int width = 0;
        // Stops once the width reaches 100 or more, so it never exceeds 999.
        while (j < format.size() && format[j] >= '0' && format[j] <= '9' && width < 100)
            width = width * 10 + (format[j++] - '0');
        if (j >= format.size() || (format[j] != 'd' && format[j] != 's' && format[j] != 'x')) {
            out.append(format, i, j - i);   // not ours: keep the text as it stands
            // The loop's increment then resumes at the character that did not fit: "%5q" keeps
            // "%5" and goes on with "q". No argument is used up.
            i = j - 1;
            continue;
        }
        std::string piece;
        if (next < args.size()) {
            const FormatArg& a = args[next];
            if (a.isText) {
                piece = a.text;
            } else if (format[j] == 'x') {
                // Error codes are 32-bit HRESULTs: shown as their unsigned bits.
                char hex[16];
                // The cast to 32 bits makes -1 print as ffffffff, eight digits at most, which fits
                // the buffer.
                std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(static_cast<uint32_t>(a.number)));
                piece = hex;
            } else {
                piece = std::to_string(a.number);
            }
        }
        ++next;
        // Width pads but never cuts. Zeros go after the sign: "%05d" with -42 lacks two characters
        // and gives "-0042", while "%5d" gives two spaces and "-42".
        if (int(piece.size()) < width) {
            bool negative = !piece.empty() && piece[0] == '-';
            std::string pad(size_t(width) - piece.size(), zero ? '0' : ' ');
            if (zero && negative)
                piece = "-" + pad + piece.substr(1);
            else
                piece = pad + piece;
        }
        out += piece;
        i = j;
    }
    return out;
}

// An unknown id gives an empty format and so an empty result, whatever the arguments.
std::string FormatString(uint32_t id, const std::vector<FormatArg>& args)
{
    return Format(Resources::LoadString(id), args);
}

} // namespace platform::ui
