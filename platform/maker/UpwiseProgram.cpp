// Upwise: the updater program the player starts when an update is reported. This stand-in has no
// update to fetch: it appends its argument vector to <AppData>/Brennix/Upwise/upwise.log (see
// Upwise.h) and exits 0; 1 when the log cannot be written.
#include "platform/maker/Upwise.h"

#include "platform/win/Folders.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    const auto appData = platform::win::GetFolder(platform::win::Folder::AppData);
    return upwise::AppendRecord(upwise::LogFolder(appData) / "upwise.log", args) ? 0 : 1;
}
