/*
 * Splits key-file text into lines and finds, changes, adds or removes key lines in place. There is
 * no index: Get and Update walk the lines from the top and take the current section from the last
 * header seen. HeaderName and ParseKeyLine decide what a line is and return views into it, which
 * go stale once that line changes. The Exec functions work in two layers, quoting inside and
 * string escapes outside, and SplitExec undoes them in the reverse order of QuoteExecArgument.
 */
#include "platform/desktop/KeyFile.h"

#include <cctype>

namespace platform::desktop {

namespace {

// No "\n" here, since lines are cut at it; "\r" counts, so the CR of a CR LF end is trimmed off
// names and values.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// The section a header line names, when the line is one.
std::optional<std::string_view> HeaderName(std::string_view line)
{
    std::string_view t = Trim(line);
    // The size test comes first because front() and back() need a non-empty view. "[]" gives an
    // empty name, and blanks inside the brackets belong to the name: "[ A ]" names " A ", not "A".
    if (t.size() < 2 || t.front() != '[' || t.back() != ']')
        return std::nullopt;
    return t.substr(1, t.size() - 2);
}

struct KeyLine {
    std::string_view key, value;
};

std::optional<KeyLine> ParseKeyLine(std::string_view line)
{
    std::string_view t = Trim(line);
    if (t.empty() || t.front() == '#' || t.front() == '[')
        return std::nullopt;
    // The first "=" splits: "a=b=c" is key "a" with value "b=c", and "=x" has an empty key.
    size_t eq = t.find('=');
    if (eq == std::string_view::npos)
        return std::nullopt;
    return KeyLine{Trim(t.substr(0, eq)), Trim(t.substr(eq + 1))};
}

} // namespace

KeyFile::KeyFile(std::string_view text)
{
    // back() needs a character. With no lines m_finalNewline stays true, so the first line an edit
    // adds ends in a newline.
    if (text.empty())
        return;
    m_finalNewline = text.back() == '\n';
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        m_lines.push_back({std::string(text.substr(start, end - start))});
        // For "a\n" this reaches the size and the loop ends with one line, without an empty second
        // one; m_finalNewline remembers the newline instead.
        start = end + 1;
    }
}

std::optional<std::string> KeyFile::Get(std::string_view section, std::string_view key) const
{
    // Lines above the first header belong to no section, not even to one with an empty name.
    bool inSection = false;
    for (const Line& line : m_lines) {
        if (auto name = HeaderName(line.text)) {
            inSection = *name == section;
            continue;
        }
        if (!inSection)
            continue;
        if (auto kv = ParseKeyLine(line.text); kv && kv->key == key)
            return std::string(kv->value);
    }
    return std::nullopt;
}

bool KeyFile::Update(std::string_view section, std::string_view key,
                     const std::function<std::optional<std::string>(const std::optional<std::string>&)>& edit)
{
    const std::string prefix = std::string(key) + "=";
    bool inSection = false, found = false, changed = false;
    // Where a new line goes: after the last non-blank line of the section's first instance.
    std::optional<size_t> insertAt;
    bool firstInstance = false;
    for (size_t i = 0; i < m_lines.size();) {
        const std::string& text = m_lines[i].text;
        if (auto name = HeaderName(text)) {
            inSection = *name == section;
            firstInstance = inSection && !insertAt;
            if (firstInstance)
                insertAt = i + 1;
            ++i;
            continue;
        }
        if (!inSection) {
            ++i;
            continue;
        }
        if (firstInstance && !Trim(text).empty())
            insertAt = i + 1;
        auto kv = ParseKeyLine(text);
        if (!kv || kv->key != key) {
            ++i;
            continue;
        }
        found = true;
        std::optional<std::string> next = edit(std::string(kv->value));
        if (!next) {
            // The next line moves to index i, so i must not advance; text and kv point into the
            // removed line and cannot be used after this.
            m_lines.erase(m_lines.begin() + long(i));
            if (insertAt && *insertAt > i)
                --*insertAt;
            changed = true;
            continue;
        }
        // kv->value is trimmed, so an answer equal to it keeps a line such as "k = 3" with its
        // blanks; a different one rewrites it as "k=4".
        if (*next != kv->value) {
            // A file with CR LF line ends keeps them on the lines it gets back.
            bool cr = !text.empty() && text.back() == '\r';
            m_lines[i].text = prefix + *next + (cr ? "\r" : "");
            changed = true;
        }
        ++i;
    }
    // Removed lines count as found, so edit is not asked for a new value after a removal.
    if (found)
        return changed;
    std::optional<std::string> value = edit(std::nullopt);
    if (!value)
        return false;
    if (!insertAt) {
        if (!m_lines.empty() && !Trim(m_lines.back().text).empty())
            m_lines.push_back({""});
        m_lines.push_back({"[" + std::string(section) + "]"});
        insertAt = m_lines.size();
    }
    bool cr = *insertAt > 0 && !m_lines[*insertAt - 1].text.empty() && m_lines[*insertAt - 1].text.back() == '\r';
    m_lines.insert(m_lines.begin() + long(*insertAt), {prefix + *value + (cr ? "\r" : "")});
    // A file that ended without "\n" gets one once a line follows its last one.
    if (*insertAt == m_lines.size() - 1)
        m_finalNewline = true;
    return true;
}

bool KeyFile::Set(std::string_view section, std::string_view key, const std::string& value)
{
    return Update(section, key, [&](const std::optional<std::string>&) { return value; });
}

std::string KeyFile::Text() const
{
    std::string out;
    for (size_t i = 0; i < m_lines.size(); ++i) {
        out += m_lines[i].text;
        if (i + 1 < m_lines.size() || m_finalNewline)
            out += '\n';
    }
    return out;
}

std::vector<std::string> SplitList(std::string_view value)
{
    std::vector<std::string> entries;
    size_t start = 0;
    // A start equal to the size is let through: substr allows it and gives an empty entry, which
    // is dropped. "a;" runs once for "a" and once for "".
    while (start <= value.size()) {
        size_t end = value.find(';', start);
        if (end == std::string_view::npos)
            end = value.size();
        std::string_view entry = Trim(value.substr(start, end - start));
        if (!entry.empty())
            entries.emplace_back(entry);
        start = end + 1;
    }
    return entries;
}

std::string JoinList(const std::vector<std::string>& entries)
{
    std::string out;
    for (const std::string& e : entries)
        out += e + ";";
    return out;
}

std::string UnescapeString(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c != '\\' || i + 1 == value.size()) {
            out += c;
            continue;
        }
        switch (value[i + 1]) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        default: out += c; continue;   // not an escape of this type: the backslash stays
        }
        ++i;
    }
    return out;
}

std::string EscapeString(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c; break;
        }
    }
    return out;
}

std::optional<std::vector<std::string>> SplitExec(std::string_view value, std::vector<bool>* fieldCode)
{
    const std::string text = UnescapeString(value);
    std::vector<std::string> words;
    std::vector<bool> codes;
    std::string word;
    // inWord is kept apart from whether word is empty, so that a pair of quotes with nothing
    // between them still counts as a word.
    bool inWord = false, hasCode = false;
    auto finish = [&] {
        if (inWord) {
            words.push_back(std::move(word));
            codes.push_back(hasCode);
        }
        word.clear();
        inWord = hasCode = false;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            finish();
            continue;
        }
        inWord = true;
        if (c == '"') {
            // Quotes may open in mid-word: a"b c"d is the one word ab cd. The break leaves i on
            // the closing quote and the outer loop steps past it.
            for (++i;; ++i) {
                if (i >= text.size())
                    return std::nullopt;   // the quote never ends
                char q = text[i];
                if (q == '"')
                    break;
                if (q == '\\' && i + 1 < text.size() &&
                    (text[i + 1] == '"' || text[i + 1] == '`' || text[i + 1] == '$' || text[i + 1] == '\\')) {
                    word += text[++i];
                    continue;
                }
                if (q == '%' && i + 1 < text.size()) {
                    if (text[i + 1] == '%') {
                        word += '%';
                        ++i;
                        continue;
                    }
                    hasCode = hasCode || std::isalpha(static_cast<unsigned char>(text[i + 1]));
                }
                word += q;
            }
            continue;
        }
        if (c == '%' && i + 1 < text.size()) {
            if (text[i + 1] == '%') {
                word += '%';
                ++i;
                continue;
            }
            // The code stays in the word as text and only the flag is set. A "%" before a digit or
            // at the very end is plain text.
            hasCode = hasCode || std::isalpha(static_cast<unsigned char>(text[i + 1]));
        }
        word += c;
    }
    finish();
    // Reached only on success: after an unterminated quote the caller's vector is unchanged.
    if (fieldCode)
        *fieldCode = std::move(codes);
    return words;
}

std::string QuoteExecArgument(std::string_view argument)
{
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // Escaping comes last because SplitExec unescapes first: a$b is quoted as "a\$b" and stands in
    // the file as "a\\$b". It also turns a newline into two characters, which keeps the value on
    // one line.
    return EscapeString(quoted);
}

} // namespace platform::desktop
