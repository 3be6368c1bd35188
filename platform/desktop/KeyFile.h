#pragma once
// The desktop's key files (mimeapps.list, desktop entries) edited line by line.
//
// Contract
// - A KeyFile holds the file's lines exactly as they were read; Text() gives back the same bytes
//   for every line that no call changed, so editing one key keeps everything else of a file that
//   other programs share (comments, unknown sections, malformed lines, odd bytes, CR LF ends).
// - A line is a section header when, trimmed, it starts with "[" and ends with "]"; a key line
//   when it holds "=" (key and value trimmed of blanks around them); anything else is kept and
//   otherwise ignored. A section may appear several times: reads take the first line of the key
//   in any of its instances (as the desktop's own lookup tools do), writes change every line of
//   the key, so all instances agree afterwards.
// - Values are raw: escapes of the string type are undone by UnescapeString only where a caller
//   needs them undone. Nothing here throws or touches the file system.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::desktop {

class KeyFile {
public:
    KeyFile() = default;
    explicit KeyFile(std::string_view text);

    // The raw value of the first line of `key` in any instance of `section`.
    std::optional<std::string> Get(std::string_view section, std::string_view key) const;

    // Calls `edit` with each line's value of `key` in every instance of `section` and puts back
    // what it answers (nullopt removes the line); when the key has no line, `edit` is called once
    // with nullopt and a value it answers is added at the end of the section's first instance
    // (the section is added at the end of the file when it is missing). True when a line changed.
    bool Update(std::string_view section, std::string_view key,
                const std::function<std::optional<std::string>(const std::optional<std::string>&)>& edit);
    bool Set(std::string_view section, std::string_view key, const std::string& value);

    std::string Text() const;

private:
    struct Line {
        std::string text;   // as read, without the "\n" (a "\r" stays)
    };
    std::vector<Line> m_lines;
    bool m_finalNewline = true;
};

// The entries of a ";"-separated list value (blanks around entries dropped, empty ones skipped).
std::vector<std::string> SplitList(std::string_view value);
// "a;b;" for {a, b}; empty for none.
std::string JoinList(const std::vector<std::string>& entries);

// The string type's escapes: "\s", "\n", "\t", "\r", "\\" (any other "\x" stays as it is).
std::string UnescapeString(std::string_view value);
std::string EscapeString(std::string_view text);

// An Exec value (as it stands in the file) split into its words: string escapes undone, quoted
// words unquoted, "%%" made "%". `fieldCode` (when given) gets, per word, whether it holds a field
// code such as %f or %U. nullopt when the value cannot be split (an unterminated quote).
std::optional<std::vector<std::string>> SplitExec(std::string_view value, std::vector<bool>* fieldCode = nullptr);
// One argument quoted for an Exec value (quotes, "%%", and the string escapes), so that
// SplitExec gives back exactly `argument` whatever characters it holds.
std::string QuoteExecArgument(std::string_view argument);

} // namespace platform::desktop
