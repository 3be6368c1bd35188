/*
 * Formats diagnostic lines printf-style and hands them to the installed sink. DebugLog only wraps
 * its arguments for DebugLogV, which asks DebugLogWanted first, so an unwanted line costs no
 * formatting. The sink is kept as two separate atomic pointers, so a call has to cope with a sink
 * that changes while it runs.
 */
#include "platform/win/DebugLog.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace platform::win {

namespace {
// The sink's two halves, read by any thread without a lock.
std::atomic<bool (*)(int, int)> g_wants{nullptr};
std::atomic<void (*)(int, int, const char*)> g_write{nullptr};
} // namespace

void SetDebugLogSink(DebugLogSink sink)
{
    // `wants` first: a line that sees the new writer also sees its filter.
    g_wants.store(sink.wants, std::memory_order_release);
    g_write.store(sink.write, std::memory_order_release);
}

bool DebugLogWanted(int level, int category)
{
    if (!g_write.load(std::memory_order_acquire))
        return false;
    const auto wants = g_wants.load(std::memory_order_acquire);
    return !wants || wants(level, category);
}

void DebugLogV(int level, int category, const char* format, va_list args)
{
    if (!DebugLogWanted(level, category))
        return;
    // Loaded and checked again, because the sink may have been removed since DebugLogWanted
    // looked.
    const auto write = g_write.load(std::memory_order_acquire);
    if (!write)
        return;
    char small[512];
    va_list copy;
    // The first vsnprintf uses up its list, so it gets the copy and `args` stays fresh for the
    // second pass.
    va_copy(copy, args);
    const int length = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (length < 0)
        return;
    // `length` leaves out the NUL: 511 characters still fit here, 512 go on to a 513-byte string.
    if (static_cast<size_t>(length) < sizeof small) {
        write(level, category, small);
        return;
    }
    std::string line(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(line.data(), line.size(), format, args);
    write(level, category, line.c_str());
}

void DebugLog(int level, int category, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    DebugLogV(level, category, format, args);
    va_end(args);
}

} // namespace platform::win
