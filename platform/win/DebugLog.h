#pragma once
// Diagnostic lines of the platform layers, handed to whatever log the program keeps.
//
// Contract
// - The platform layers know nothing above them, so they cannot call the program's log client.
//   They write through DebugLog instead, and the program installs one sink (the log client does
//   so itself when it is linked in). Without a sink every line is dropped at once.
// - `wants` (may be null: everything) filters before the line is formatted; `write` receives
//   the whole formatted line, which the caller still owns. Both may be called from any thread
//   at the same time and must not call back into DebugLog.
// - SetDebugLogSink may be called at any time; SetDebugLogSink({}) drops lines again.
// - `level` and `category` are the log client's: lower levels are more important.
#include <cstdarg>

namespace platform::win {

struct DebugLogSink {
    bool (*wants)(int level, int category) = nullptr;
    void (*write)(int level, int category, const char* line) = nullptr;
};

void SetDebugLogSink(DebugLogSink sink);
// Whether a line of this level and category would reach a sink: for callers that must format
// a line themselves before they can hand it over.
bool DebugLogWanted(int level, int category);
void DebugLog(int level, int category, const char* format, ...) __attribute__((format(printf, 3, 4)));
void DebugLogV(int level, int category, const char* format, va_list args);

} // namespace platform::win
