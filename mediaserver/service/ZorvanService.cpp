// ZorvanService: the media sharing service. The command line registers or unregisters it;
// without a switch it runs in the foreground until SIGTERM or SIGINT.
#include "mediaserver/service/ServiceClassObjects.h"
#include "mediaserver/service/ServiceModule.h"

#include <string>

int main(int argc, char** argv)
{
    std::string commandLine;
    for (int i = 1; i < argc; ++i)
        commandLine += (i > 1 ? " " : "") + std::string(argv[i]);
    // The one module object; it lives in main so that it ends before the process-wide
    // tables it registers its classes in.
    mediaserver::CServiceModule module(mediaserver::ServiceClassObjects());
    return mediaserver::ProcessExitStatus(module.WinMain(commandLine));
}
