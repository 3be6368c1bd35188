#pragma once
// foundation/log/: the log client every program writes its log through, and the fault reports
// of the engines.
//
// The process-wide log client (`g_log`).
//
// Contract
// - One CLogClient per program, `g_log`, built during static initialisation and alive until the
//   process ends. Any thread may print; formatting, line building and the hand-over to the log
//   library run under the object's lock, so lines never interleave.
// - Nothing is written until SetLogFile has found the marker file "Logging" in the program's
//   log folder and Start has been called. Before that every print returns at once.
// - Lines go to the log library libBnxLog.so, loaded once per process from the program folder
//   (never from the current folder); without it logging stays off and nothing fails.
// - Text is UTF-8 (the ANSI code page); the library receives UTF-16.
// - PrintA returns 0 and PrintW 2 when the line is not written; 1 when it was handed over.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

#include "platform/maker/BnxLog.h"

// Option bits: which prefixes a line gets and how lines end.
inline constexpr int32_t LOG_OPT_TIME = 0x01;
inline constexpr int32_t LOG_OPT_ELAPSED = 0x02;
inline constexpr int32_t LOG_OPT_LEVEL = 0x04;
inline constexpr int32_t LOG_OPT_SEQUENCE = 0x08;
inline constexpr int32_t LOG_OPT_CATEGORY = 0x10;
inline constexpr int32_t LOG_OPT_TIME_OF_DAY = 0x20;
inline constexpr int32_t LOG_OPT_CONTINUATION = 0x40;
inline constexpr int32_t LOG_OPT_INDENT = 0x100;

class CLogClient {
public:
    static constexpr int kCategories = 100;
    static constexpr size_t kLineSize = 204801;
    static constexpr size_t kWideMessageChars = 102400;

    CLogClient();
    ~CLogClient() = default;
    CLogClient(const CLogClient&) = delete;
    CLogClient& operator=(const CLogClient&) = delete;

    // Parses a level string ("all,0 22,0 43,0 45,0") into the threshold table.
    void SetLevels(const char* levels);
    // Names the log file when the marker exists (query flag set): true when the path was handed
    // to the library. The caller calls Start only after a true result.
    bool SetLogFile(const std::string& fileName, bool queryFlag, bool createFlag, const std::string& folderName);
    // Query mode: folder + file name when the marker exists, else "". Marker mode: creates
    // (create flag) or deletes the marker and returns "".
    std::string PrepareLogPath(const std::string& fileName, bool markerMode, bool createFlag,
                               const std::string& folderName);
    // Starts writing and the elapsed-time clock of the prefixes. Once started, further calls
    // change nothing (the clock keeps counting from the first start).
    void Start();
    bool IsLogging() const;

    int PrintA(int level, int category, const char* format, ...) __attribute__((format(printf, 4, 5)));
    int PrintW(int level, int category, const wchar_t* format, ...);
    int VPrintA(int level, int category, const char* format, va_list args);
    bool WouldLog(int level, int category) const;

    int32_t GetOptions() const { return m_options; }
    void SetOptions(int32_t options) { m_options = options; }
    int32_t Threshold(int category) const;
    bool IsEnabled() const { return m_enabled; }

    // Time source of the prefixes: seconds and milliseconds (tests fix it).
    struct Time {
        time_t seconds = 0;
        uint16_t milliseconds = 0;
    };
    using Clock = std::function<Time()>;
    void SetClock(Clock clock);
    // Replaces the library's entry points (tests); null entries are "missing".
    struct Library {
        BnxSetLogPathFn setLogPath = nullptr;
        BnxStartLogFn startLog = nullptr;
        BnxLogMessageFn logMessage = nullptr;
        BnxIsLoggingFn isLogging = nullptr;
    };
    static void SetLibrary(const Library& library);
    static Library GetLibrary();

private:
    void Send(int category, const char* text);
    void FormatLine(int category, const char* text);
    void AppendLine(const char* text);
    Time Now() const;

    int32_t m_level = 0;
    int32_t m_category = 0;
    int32_t m_thresholds[kCategories];
    std::atomic<int32_t> m_enabled{0};
    int32_t m_options = 0x1f;
    int32_t m_sequence = 0;
    Time m_start;
    char m_line[kLineSize];
    size_t m_lineLength = 0;
    char m_message[kLineSize];
    char m_scratch[kLineSize];
    mutable std::recursive_mutex m_lock;
    uint8_t m_atLineStart = 1;
    Clock m_clock;
};

// The object's symbol lives in our namespace (glib has a function named g_log); the
// using-declaration keeps the short name for callers.
namespace zorvan {
extern CLogClient g_log;
}
using zorvan::g_log;

// The service's lines: every message at level 0, category 0.
#define SERVICE_LOG(...) g_log.PrintA(0, 0, __VA_ARGS__)
