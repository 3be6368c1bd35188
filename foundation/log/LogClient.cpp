/*
 * Builds log lines and hands them to a library loaded at run time. A print first asks WouldLog,
 * then formats the message into a shared buffer under m_lock; Send has FormatLine put the prefixes
 * in front and passes the UTF-16 form to logMessage. SetLevels fills the threshold table that
 * WouldLog consults, and Start opens the gate by setting m_enabled, once SetLogFile has named the
 * file. The library's entry points are process-wide, guarded by a mutex of their own and read as
 * copies.
 */
#include "foundation/log/LogClient.h"

#include "platform/win/CodePage.h"
#include "platform/win/DebugLog.h"
#include "platform/win/Folders.h"

#include <dlfcn.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <vector>

// In a namespace of ours: glib, which Qt and other libraries we link bring in, has a function
// named g_log, and one symbol name for two things in a process is undefined behaviour.
namespace zorvan {
CLogClient g_log;
}

namespace {
bool PlatformWants(int level, int category)
{
    return g_log.WouldLog(level, category);
}

void PlatformWrite(int level, int category, const char* line)
{
    // The line goes in as an argument, not as the format, so percent signs in it are printed as
    // they stand.
    g_log.PrintA(level, category, "%s", line);
}

// The platform layers cannot see the log client; their lines reach it from the first one on.
[[maybe_unused]] const bool g_platformSinkInstalled =
    (platform::win::SetDebugLogSink({&PlatformWants, &PlatformWrite}), true);
} // namespace

namespace {
// Process-wide: the library and its entry points, loaded once and never released.
std::mutex g_libraryMutex;
bool g_libraryLoaded = false;
// The constructor of g_log, defined further up, runs first and already uses this object, the flag
// and the mutex. That works because all three are constant-initialised; a dynamic initialiser here
// would run later and wipe the loaded entries.
CLogClient::Library g_library;

void LoadLibraryOnce()
{
    std::lock_guard lock(g_libraryMutex);
    if (g_libraryLoaded)
        return;
    // Set before the attempt, so a failed dlopen is not tried again: the entries stay null, and
    // each caller tests the one it needs.
    g_libraryLoaded = true;
    const auto path = platform::win::ProgramFolder() / "libBnxLog.so";
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module)
        return;
    g_library.setLogPath = reinterpret_cast<BnxSetLogPathFn>(dlsym(module, "SetLogPath"));
    g_library.startLog = reinterpret_cast<BnxStartLogFn>(dlsym(module, "StartLog"));
    g_library.logMessage = reinterpret_cast<BnxLogMessageFn>(dlsym(module, "LogMessage"));
    g_library.isLogging = reinterpret_cast<BnxIsLoggingFn>(dlsym(module, "IsLogging"));
}

CLogClient::Library Entries()
{
    std::lock_guard lock(g_libraryMutex);
    return g_library;
}

int ClampLevel(int level) { return level < 0 ? 0 : (level > 9 ? 9 : level); }

// Reads an optional sign and decimal digits at s; 0 when there are none.
int LeadingNumber(const char* s)
{
    return static_cast<int>(std::strtol(s, nullptr, 10));
}
} // namespace

CLogClient::CLogClient()
{
    m_line[0] = m_message[0] = m_scratch[0] = '\0';
    // m_thresholds has no initialiser, so this call also gives it its first values.
    SetLevels("all,0 22,0 43,0 45,0");
    LoadLibraryOnce();
}

void CLogClient::SetLibrary(const Library& library)
{
    std::lock_guard lock(g_libraryMutex);
    // Without this, the constructor of a later CLogClient could load the real library over the
    // given entries.
    g_libraryLoaded = true;
    g_library = library;
}

CLogClient::Library CLogClient::GetLibrary() { return Entries(); }

void CLogClient::SetClock(Clock clock)
{
    std::lock_guard lock(m_lock);
    m_clock = std::move(clock);
}

// Start and FormatLine call this with m_lock held, which keeps SetClock from replacing m_clock
// during the call.
CLogClient::Time CLogClient::Now() const
{
    if (m_clock)
        return m_clock();
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return {tv.tv_sec, static_cast<uint16_t>(tv.tv_usec / 1000)};
}

void CLogClient::SetLevels(const char* levels)
{
    std::lock_guard lock(m_lock);
    // Each call starts afresh. A category the string does not name keeps -1, which is below level
    // 0, so WouldLog accepts its lines from level 0 up.
    for (int& t : m_thresholds)
        t = -1;
    if (!levels)
        return;
    std::string copy(levels);
    size_t pos = 0;
    while (pos < copy.size()) {
        while (pos < copy.size() && copy[pos] == ' ')
            ++pos;
        size_t end = copy.find(' ', pos);
        if (end == std::string::npos)
            end = copy.size();
        const std::string token = copy.substr(pos, end - pos);
        pos = end;
        if (token.empty())
            continue;
        const size_t dash = token.find('-');
        const size_t comma = token.find(',');
        // A dash makes a range only before the comma: "10-19,3" sets ten categories, while in
        // "5,-1" it is a sign and category 5 gets -1 clamped to 0.
        if (dash != std::string::npos && (comma == std::string::npos || dash < comma)) {
            int from = 0, to = 0, level = 0;
            // All three numbers are required, so "10-19" is skipped, whereas a single "10" means
            // level 0.
            if (std::sscanf(token.c_str(), "%d-%d,%d", &from, &to, &level) != 3)
                continue;
            level = ClampLevel(level);
            // Categories outside the table are passed over: "90-120,2" sets 90 to 99.
            for (int c = from; c <= to; ++c)
                if (c >= 0 && c < kCategories)
                    m_thresholds[c] = level;
            continue;
        }
        if (token.size() >= 3 && platform::win::EqualsNoCase(token.substr(0, 3), "ALL")) {
            // The number starts at index 4, after "all,"; a bare "all" gives 0. Tokens apply from
            // left to right, so "all,5 22,0" leaves 22 at 0 and the others at 5, while the reverse
            // order would leave 22 at 5 as well.
            const int level = ClampLevel(token.size() > 4 ? LeadingNumber(token.c_str() + 4) : 0);
            for (int& t : m_thresholds)
                t = level;
            continue;
        }
        const int category = LeadingNumber(token.c_str());
        const int level = ClampLevel(comma == std::string::npos ? 0 : LeadingNumber(token.c_str() + comma + 1));
        if (category >= 0 && category < kCategories)
            m_thresholds[category] = level;
    }
}

int32_t CLogClient::Threshold(int category) const
{
    std::lock_guard lock(m_lock);
    return category >= 0 && category < kCategories ? m_thresholds[category] : -1;
}

std::string CLogClient::PrepareLogPath(const std::string& fileName, bool markerMode, bool createFlag,
                                       const std::string& folderName)
{
    namespace fs = std::filesystem;
    const std::string module = platform::win::ModuleBaseName();
    if (platform::win::ModulePath().empty())
        return {};
    fs::path folder = platform::win::GetFolder(platform::win::Folder::CommonDocuments) / "Brennix" / "Logs";
    folder /= folderName.empty() ? module : folderName;
    platform::win::CreateFolder(folder);
    const fs::path marker = folder / "Logging";
    std::error_code ec;
    // Marker mode changes only the marker file and returns "" whether or not that worked. The log
    // folder has been created by now in both modes.
    if (markerMode) {
        if (createFlag)
            std::ofstream(marker, std::ios::app);
        else
            fs::remove(marker, ec);
        return {};
    }
    if (fs::exists(marker, ec))
        return (folder / fileName).string();
    return {};
}

bool CLogClient::SetLogFile(const std::string& fileName, bool queryFlag, bool createFlag,
                            const std::string& folderName)
{
    // With queryFlag false this call only creates or deletes the marker; the path comes back
    // empty, so the result is false even then.
    const std::string path = PrepareLogPath(fileName, !queryFlag, createFlag, folderName);
    const Library lib = Entries();
    if (path.empty() || !lib.setLogPath)
        return false;
    const std::u16string wide = platform::win::Utf8ToUtf16(path);
    lib.setLogPath(wide.c_str());
    return true;
}

void CLogClient::Start()
{
    const Library lib = Entries();
    // Without a start entry m_enabled stays 0 and WouldLog refuses every print.
    if (!lib.startLog)
        return;
    {
        std::lock_guard lock(m_lock);
        // A second start while the log runs would reset the elapsed-time prefix: lines of one
        // run would then seem to go back in time.
        if (m_enabled)
            return;
        m_start = Now();
        m_enabled = 1;
    }
    lib.startLog();
}

bool CLogClient::IsLogging() const
{
    // Asks the library itself; m_enabled only tells that Start went through.
    const Library lib = Entries();
    return lib.isLogging && lib.isLogging() != 0;
}

bool CLogClient::WouldLog(int level, int category) const
{
    // The range test must come before the table is indexed. A threshold is the lowest level
    // written: 3 refuses levels 0 to 2 and accepts 3 and up.
    return m_enabled == 1 && category >= 0 && category < kCategories && m_thresholds[category] <= level;
}

int CLogClient::PrintA(int level, int category, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int r = VPrintA(level, category, format, args);
    va_end(args);
    return r;
}

int CLogClient::VPrintA(int level, int category, const char* format, va_list args)
{
    // Tested before the lock, so a refused line costs no formatting and does not wait for another
    // thread's line.
    if (!WouldLog(level, category))
        return 0;
    std::lock_guard lock(m_lock);
    // Send passes on only the category; FormatLine takes the level from this member.
    m_level = level;
    m_category = category;
    const int n = format ? std::vsnprintf(m_message, kLineSize, format, args) : -1;
    // vsnprintf returns the full length wanted, so a message of 204,801 bytes or more is replaced
    // whole, not cut. A null format ends here too.
    if (n < 0 || static_cast<size_t>(n) >= kLineSize)
        std::strcpy(m_message, "ERROR WHEN FORMATTING LOG");
    Send(category, m_message);
    return 1;
}

int CLogClient::PrintW(int level, int category, const wchar_t* format, ...)
{
    if (!WouldLog(level, category))
        return 2;
    std::lock_guard lock(m_lock);
    m_level = level;
    m_category = category;
    // The wide message shares the message buffer's storage budget: 102,400 characters.
    static thread_local std::vector<wchar_t> wide(kWideMessageChars);
    va_list args;
    va_start(args, format);
    // Unlike vsnprintf, vswprintf returns a negative value when the text does not fit, so the test
    // for n < 0 also covers messages that are too long.
    const int n = format ? std::vswprintf(wide.data(), kWideMessageChars, format, args) : -1;
    va_end(args);
    std::string text = n < 0 ? std::string("ERROR WHEN FORMATTING LOG")
                             : platform::win::WideToUtf8(std::wstring_view(wide.data(), static_cast<size_t>(n)));
    // One wide character can become several bytes, so text that fitted the wide buffer may exceed
    // m_message. The cut to 204,800 bytes leaves one for the terminator.
    if (text.size() >= kLineSize)
        text.resize(kLineSize - 1);
    std::memcpy(m_message, text.c_str(), text.size() + 1);
    Send(category, m_message);
    return 1;
}

void CLogClient::Send(int category, const char* text)
{
    const Library lib = Entries();
    // No line is built then and the sequence number stands still, yet the print still returns 1.
    if (!lib.logMessage)
        return;
    FormatLine(category, text);
    const std::u16string wide = platform::win::Utf8ToUtf16(std::string_view(m_line, m_lineLength));
    lib.logMessage(wide.c_str());
}

void CLogClient::AppendLine(const char* text)
{
    // The line never exceeds 204,799 characters.
    const size_t limit = kLineSize - 2;
    // Text stops at 204,799 bytes, which leaves index 204,799 for the newline that FormatLine adds
    // unchecked and 204,800, the last one, for the terminator.
    const size_t room = m_lineLength < limit ? limit - m_lineLength : 0;
    const size_t n = std::min(std::strlen(text), room);
    std::memcpy(m_line + m_lineLength, text, n);
    m_lineLength += n;
    m_line[m_lineLength] = '\0';
}

void CLogClient::FormatLine(int category, const char* text)
{
    ++m_sequence;
    m_lineLength = 0;
    m_line[0] = '\0';
    // In continuation mode a message gets prefixes only if the one before ended its line: after
    // "Loading ", a following "done" goes out bare. The sequence number counts both.
    const bool continuation = (m_options & LOG_OPT_CONTINUATION) != 0;
    if (!continuation || m_atLineStart) {
        const Time now = Now();
        if (m_options & LOG_OPT_SEQUENCE) {
            std::snprintf(m_scratch, kLineSize, "%4ld - ", static_cast<long>(m_sequence));
            AppendLine(m_scratch);
        }
        if (m_options & LOG_OPT_TIME) {
            char ct[32];
            const time_t seconds = now.seconds;
            // ctime_r writes "Www Mmm dd hh:mm:ss yyyy", so offset 11 is the time of day (8
            // characters) and offset 4 the month, day and time (15 characters).
            ctime_r(&seconds, ct);
            if (m_options & LOG_OPT_TIME_OF_DAY)
                std::snprintf(m_scratch, kLineSize, "%.8s.%03hu - ", ct + 11, now.milliseconds);
            else
                std::snprintf(m_scratch, kLineSize, "%.15s.%03hu - ", ct + 4, now.milliseconds);
            AppendLine(m_scratch);
        }
        if (m_options & LOG_OPT_ELAPSED) {
            // The millisecond part may be negative: from 100 s 900 ms to 102 s 150 ms gives 2 -
            // 0.75, printed as (1.250).
            const double elapsed = static_cast<double>(now.seconds - m_start.seconds) +
                                   (static_cast<int>(now.milliseconds) - static_cast<int>(m_start.milliseconds)) * 0.001;
            std::snprintf(m_scratch, kLineSize, "(%.3lf) - ", elapsed);
            AppendLine(m_scratch);
        }
        if (m_options & LOG_OPT_CATEGORY) {
            std::snprintf(m_scratch, kLineSize, "[%02ld] - ", static_cast<long>(category));
            AppendLine(m_scratch);
        }
        if (m_options & LOG_OPT_LEVEL) {
            std::snprintf(m_scratch, kLineSize, "<%02ld> - ", static_cast<long>(m_level));
            AppendLine(m_scratch);
        }
        if (m_options & LOG_OPT_INDENT) {
            // The width pads a single space, so level 2 indents by six and level 0 still by one.
            std::snprintf(m_scratch, kLineSize, "%*s", static_cast<int>(3 * m_level), " ");
            AppendLine(m_scratch);
        }
    }
    AppendLine(text);
    if (!continuation) {
        // A final newline is replaced by the four visible characters \r\n, backslashes included,
        // and the real line end follows them. Newlines inside the message stay as they are.
        if (m_lineLength > 0 && m_line[m_lineLength - 1] == '\n') {
            m_line[--m_lineLength] = '\0';
            AppendLine("\\r\\n");
        }
        // The line end is always written, even on a line cut at its limit.
        m_line[m_lineLength++] = '\n';
        m_line[m_lineLength] = '\0';
    } else if (m_lineLength > 0) {
        // An empty message does not get here and leaves the flag as it was.
        m_atLineStart = m_line[m_lineLength - 1] == '\n' ? 1 : 0;
    }
}
