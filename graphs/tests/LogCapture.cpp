/*
 * Swaps the library of the process-wide log client for four local functions, which append each
 * line as UTF-8 to one shared string under a lock, and puts the old library and options back on
 * destruction. The saved state is a single set of globals, so two captures must not overlap.
 */
#include "graphs/tests/LogCapture.h"

#include "foundation/log/LogClient.h"
#include "platform/win/CodePage.h"

#include <mutex>

namespace {
std::mutex g_lock;
std::string g_text;
CLogClient::Library g_saved;
int32_t g_savedOptions = 0;

void CapturePath(const char16_t*) {}
void CaptureStart() {}
void CaptureLine(const char16_t* line)
{
    std::lock_guard hold(g_lock);
    g_text += platform::win::Utf16ToUtf8(line);
}
int32_t CaptureIsLogging() { return 1; }
} // namespace

LogCapture::LogCapture()
{
    g_saved = CLogClient::GetLibrary();
    g_savedOptions = g_log.GetOptions();
    CLogClient::SetLibrary({CapturePath, CaptureStart, CaptureLine, CaptureIsLogging});
    g_log.SetOptions(LOG_OPT_CONTINUATION);
    g_log.Start();
    Clear();
}

LogCapture::~LogCapture()
{
    g_log.SetOptions(g_savedOptions);
    CLogClient::SetLibrary(g_saved);
}

std::string LogCapture::Text() const
{
    std::lock_guard hold(g_lock);
    return g_text;
}

void LogCapture::Clear()
{
    std::lock_guard hold(g_lock);
    g_text.clear();
}
