#pragma once
// firewall/: the firewall port opener, Portwarden: its command line and its one pass over the
// firewall layer (platform/firewall).
//
// The port opener: reads a TCP port from its command line and makes sure the current
// firewall profile has it open under the name "Zorvan Media Sharing Service". It shows
// nothing, keeps no settings and writes no files; one pass, then the program ends.
#include <cstdint>
#include <string>

#include "firewall/FirewallPort.h"

// Process exit codes.
inline constexpr int kExitPortOpen = 0;    // the port is open (it was, or now is)
inline constexpr int kExitNotOpened = 1;   // the firewall could not open it
inline constexpr int kExitNoPort = 2;      // no argument, or no port in 1..99999

class CPortwardenApp {
public:
    explicit CPortwardenApp(FirewallManagerFactory createManager = fw::CreateManager);

    // Runs the program for `commandLine` (the arguments after the program's name, blank
    // separated) and returns the exit code.
    int InitInstance(const std::string& commandLine);

    // After InitInstance: the port read (0 when none) and, for kExitNotOpened, the failure.
    int32_t Port() const { return m_port; }
    fw::HRESULT Failure() const { return m_failure; }

    // The value of a port argument: optional blanks and sign, then the leading decimal
    // digits (0 when there are none). Values beyond the int32 range stay beyond 99999
    // instead of wrapping round into it.
    static int32_t PortFromText(const std::string& text);

private:
    FirewallManagerFactory m_createManager;
    int32_t m_port = 0;
    fw::HRESULT m_failure = fw::S_OK;
};

// The program's string table: the text of `id`, "" for an unknown id.
std::string LoadResourceString(int id);
