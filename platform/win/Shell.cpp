/*
 * Turns file-system paths into the names a desktop shell shows for them. ItemFromPath reduces an
 * absolute path to an item relative to the root, and GetDisplayNameOf joins an item to its folder
 * and answers a path, an offset or display text, as the flags ask. Display text comes from the
 * desktop entry's name in the best matching locale, or else from the last path component.
 * Environment and file are read afresh on each call.
 */
#include "platform/win/Shell.h"

#include "platform/win/CodePage.h"

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace platform::win {

namespace {

constexpr int32_t kInvalidArg = static_cast<int32_t>(0x80070057);
constexpr std::uintmax_t kMaxEntrySize = 1 << 20;   // a desktop entry is a few kilobytes

// Compares whole path components, so "a/../b" is refused while "a..b" passes.
bool IsValidItem(const std::string& name)
{
    if (name.empty() || name.front() == '/')
        return false;
    for (const auto& part : std::filesystem::path(name))
        if (part == "..")
            return false;
    return true;
}

// The locale names a desktop entry's keys are tried with, best first: "de_DE@euro" gives
// de_DE@euro, de_DE, de@euro, de (the desktop entry rules).
std::vector<std::string> MessageLocales()
{
    // An empty variable counts as unset and the search goes on to the next one.
    const char* env = nullptr;
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        env = std::getenv(var);
        if (env && *env)
            break;
    }
    std::string locale = env ? env : "";
    if (locale.empty() || locale == "C" || locale == "POSIX")
        return {};
    // The modifier has to come off before the codeset: "de_DE.UTF-8@euro" first yields "@euro",
    // then "de_DE". Cutting at the dot first would lose the modifier.
    std::string modifier;
    if (size_t at = locale.find('@'); at != std::string::npos) {
        modifier = locale.substr(at);
        locale.resize(at);
    }
    if (size_t dot = locale.find('.'); dot != std::string::npos)
        locale.resize(dot);
    std::string lang = locale.substr(0, locale.find('_'));
    std::vector<std::string> out;
    // Skips a name equal to the one just added, so a locale without a territory, such as "de", is
    // listed once.
    auto add = [&](const std::string& v) {
        if (!v.empty() && (out.empty() || out.back() != v))
            out.push_back(v);
    };
    if (!modifier.empty())
        add(locale + modifier);
    add(locale);
    if (!modifier.empty())
        add(lang + modifier);
    add(lang);
    return out;
}

std::string ValidUtf8(const std::string& bytes)
{
    // Converting there and back replaces every byte that is not UTF-8.
    return Utf16ToUtf8(Utf8ToUtf16(bytes));
}

} // namespace

std::string DesktopEntryName(const std::filesystem::path& file)
{
    // The extension is tested first, so other names cost no file access here. A failed file_size
    // answers the largest value and sets ec, which also ends in an empty name.
    std::error_code ec;
    if (file.extension() != ".desktop" || !std::filesystem::is_regular_file(file, ec) ||
        std::filesystem::file_size(file, ec) > kMaxEntrySize || ec)
        return {};
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return {};
    const std::vector<std::string> locales = MessageLocales();
    std::string plain, best;
    // A rank equal to the list size means no translation yet. With de_DE, de as locales, Name[de]
    // sets rank 1 and a later Name[de_DE] replaces it with rank 0; in the reverse order Name[de]
    // is no longer looked at.
    size_t bestRank = locales.size();
    bool inEntry = false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            // Any other group header turns this off again, so a Name key in a later group is not
            // taken.
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry)
            continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq);
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        size_t start = eq + 1;
        while (start < line.size() && line[start] == ' ')
            ++start;
        const std::string value = line.substr(start);
        if (key == "Name") {
            plain = value;
        } else if (key.rfind("Name[", 0) == 0 && key.back() == ']') {
            // The key has at least the six characters of "Name[]", so the length cannot wrap below
            // zero.
            const std::string tag = key.substr(5, key.size() - 6);
            for (size_t i = 0; i < bestRank; ++i)
                if (locales[i] == tag) {
                    best = value, bestRank = i;
                    break;
                }
        }
    }
    return ValidUtf8(bestRank < locales.size() ? best : plain);
}

int32_t ShellFolder::GetDisplayNameOf(const ItemIdList& item, uint32_t flags, StrRet& name) const
{
    if (!IsValidItem(item.name))
        return kInvalidArg;
    std::string relative = item.name;
    while (relative.size() > 1 && relative.back() == '/')
        relative.pop_back();
    const std::filesystem::path full = (m_folder / relative).lexically_normal();
    const size_t slash = relative.rfind('/');
    // For "usr/share/" the trimmed text is "usr/share" and the offset 4. Trimming only at the end
    // keeps the offset valid for item.name.
    const uint32_t lastOffset = slash == std::string::npos ? 0 : static_cast<uint32_t>(slash + 1);
    name = StrRet{};
    if (flags & SHGDN_FORPARSING) {
        if (flags & SHGDN_INFOLDER) {
            name.uType = STRRET_OFFSET;
            name.offset = lastOffset;
        } else {
            // The path keeps its exact bytes, without the UTF-8 replacement display text gets, so
            // it still opens the file.
            name.uType = STRRET_CSTR;
            name.cstr = full.string();
        }
        return 0;
    }
    std::string display;
    // For editing, the entry is not opened and the file's own name is answered.
    if (!(flags & SHGDN_FOREDITING))
        display = DesktopEntryName(full);
    if (display.empty())
        display = ValidUtf8(relative.substr(lastOffset));
    name.uType = STRRET_WSTR;
    name.wide = Utf8ToUtf16(display);
    return 0;
}

std::optional<ItemIdList> ItemFromPath(const std::filesystem::path& absolute)
{
    if (!absolute.is_absolute())
        return std::nullopt;
    // Normalizing an absolute path also resolves "..", so "/usr/lib/../share/" becomes the item
    // "usr/share", which IsValidItem accepts.
    std::string text = absolute.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    size_t start = text.find_first_not_of('/');
    if (start == std::string::npos)
        return std::nullopt;   // the root is the desktop folder itself
    return ItemIdList{text.substr(start)};
}

} // namespace platform::win
