// ZorvanService: the media sharing service. The command line registers or unregisters it;
// without a switch it runs in the foreground until SIGTERM or SIGINT.
#include "mediaserver/service/ServiceClassObjects.h"
#include "mediaserver/service/ServiceModule.h"

#include <malloc.h>

#include <cstring>
#include <string>

#include "library/TagReaderProcesses.h"
#include "mediaserver/http/ImageVariants.h"

int main(int argc, char** argv)
{
    // One malloc arena for the whole process: with one per thread (glibc's default of up to
    // eight a processor), the memory that the threads reading a page's files freed stayed with
    // their arenas, which took most of what the service held after a first walk; a second arena
    // still kept about 4 MiB of free space resident after a walk of 11,000 files. Browse pages
    // come mostly from kept text now, and the threads' own malloc caches take the small blocks,
    // so the one arena costs the benchmark's rates nothing measurable.
    mallopt(M_ARENA_MAX, 1);
    // Started by the service itself to read files' facts (descriptor 3 is its socket).
    if (argc == 2 && std::strcmp(argv[1], library::kTagReaderSwitch) == 0)
        return library::ServeTagReads(3);
    // Files are read in helpers of this same program: what reading maps in and leaves in the
    // heap ends with them, and a file that makes a reader crash does not end the service.
    library::UseTagReaderProcesses({"/proc/self/exe", library::kTagReaderSwitch});
    // A client going through a folder of photos gets their thumbnails rendered ahead on the
    // processors that its one-at-a-time requests leave idle.
    SetPictureReadAhead(PictureReadAheadThreads());
    std::string commandLine;
    for (int i = 1; i < argc; ++i)
        commandLine += (i > 1 ? " " : "") + std::string(argv[i]);
    // The one module object; it lives in main so that it ends before the process-wide
    // tables it registers its classes in.
    mediaserver::CServiceModule module(mediaserver::ServiceClassObjects());
    return mediaserver::ProcessExitStatus(module.WinMain(commandLine));
}
