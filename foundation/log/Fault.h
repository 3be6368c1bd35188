#pragma once
// Faults that must reach the user whatever the log setting says: why a start failed, and the
// first failed write of each kind while the program keeps running. Each goes to stderr and to
// the system log (syslog, which the journal takes up), prefixed with the program's name.
//
// - NoteStartFailure keeps the cause of a failed start-up step (the first noted since the
//   last take wins: later failures usually follow from it); the program reports it with the
//   step (TakeStartFailure).
// - ReportOnce reports a fault the first time its kind occurs in this process and reports
//   nothing afterwards; true when it reported.
// Every function may be called from any thread.
#include <string>

namespace zorvan::fault {

void NoteStartFailure(const std::string& cause);
// The noted cause, now forgotten; empty when none was noted.
std::string TakeStartFailure();

// Reports `text` on stderr and to the system log.
void Report(const std::string& text);
bool ReportOnce(const std::string& kind, const std::string& text);
// Forgets which kinds were reported (for tests).
void ResetReported();

} // namespace zorvan::fault
