#pragma once
// What the updater stand-ins share: where their settings and logs are.
//
// libUpwise.so exports `unsigned char QuickCheckForUpdates(const char* arguments)`, the question
// the player asks on its update thread. There is no update service behind it: it answers from
// HKEY_CURRENT_USER\Software\Brennix\Upwise, value UpdateAvailable (DWORD, non-zero: an update
// is available; missing or of another type: none), after waiting Delay milliseconds (DWORD,
// optional) so that a check can be held open. Every question is appended to checks.log.
//
// The Upwise program appends its argument vector to upwise.log and exits 0.
//
// Both logs live in <AppData>/Brennix/Upwise. A log record is "begin", one line "arg <text>"
// per argument (a line feed inside an argument written as "\n", a backslash as "\\") and "end";
// each record is written with one append.
#include <filesystem>
#include <string>
#include <vector>

namespace upwise {

inline constexpr const char* kSettingsKey = "Software\\Brennix\\Upwise";

inline std::filesystem::path LogFolder(const std::filesystem::path& appData)
{
    return appData / "Brennix" / "Upwise";
}

// One record of the log format above.
inline std::string MakeRecord(const std::vector<std::string>& args)
{
    std::string out = "begin\n";
    for (const std::string& a : args) {
        out += "arg ";
        for (char c : a) {
            if (c == '\n')
                out += "\\n";
            else if (c == '\\')
                out += "\\\\";
            else
                out += c;
        }
        out += '\n';
    }
    out += "end\n";
    return out;
}

// The complete records of a log, oldest first (a record still being written is left out).
inline std::vector<std::vector<std::string>> ParseRecords(const std::string& text)
{
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> current;
    bool open = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            break;
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line == "begin") {
            current.clear();
            open = true;
        } else if (line == "end" && open) {
            records.push_back(current);
            open = false;
        } else if (open && line.rfind("arg ", 0) == 0) {
            std::string a;
            for (size_t i = 4; i < line.size(); ++i) {
                if (line[i] == '\\' && i + 1 < line.size()) {
                    a += line[i + 1] == 'n' ? '\n' : line[i + 1];
                    ++i;
                } else {
                    a += line[i];
                }
            }
            current.push_back(a);
        }
    }
    return records;
}

// Appends one record to the log file (made with its folder when missing); false on failure.
bool AppendRecord(const std::filesystem::path& log, const std::vector<std::string>& args);

} // namespace upwise
