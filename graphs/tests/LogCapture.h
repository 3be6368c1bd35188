#pragma once
// Captures what the process-wide log client writes while the object lives: continuation
// mode without prefixes, so the captured text is exactly the messages, joined.
#include <string>

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string Text() const;
    void Clear();
};
