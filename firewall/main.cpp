// Portwarden: opens the media sharing service's TCP port in the firewall.
//   Portwarden 50000        Portwarden /port=50000        Portwarden -port:"50000"
#include <cstdio>
#include <string>

#include "firewall/PortwardenApp.h"

int main(int argc, char** argv)
{
    // The arguments come back together as one command line, blank separated, for the
    // command-line syntax (quotes, switches) to apply to it as a whole.
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            commandLine += ' ';
        commandLine += argv[i];
    }
    CPortwardenApp app;
    const int exitCode = app.InitInstance(commandLine);
    if (exitCode == kExitNotOpened)
        std::fprintf(stderr, "Portwarden: could not open TCP port %d: %s\n", static_cast<int>(app.Port()),
                     fw::DescribeResult(app.Failure()).c_str());
    return exitCode;
}
