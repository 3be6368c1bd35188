// Fuzz target: the stand-in RealMedia client opening and playing whatever bytes it is given as
// an .rm file (a presentation is opened, begun, played a bounded number of steps, sought and
// played again). Nothing may crash, leak or hang; failures are the file's.
#include "platform/realmedia/ClientInterfaces.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace platform::realmedia;

namespace {

struct Client {
    Client()
    {
        module = dlopen(REALMEDIA_CLIENT_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!module)
            std::abort();
        create = reinterpret_cast<CreateEngineFn>(dlsym(module, "CreateEngine"));
        close = reinterpret_cast<CloseEngineFn>(dlsym(module, "CloseEngine"));
        if (!create || !close)
            std::abort();
    }
    void* module;
    CreateEngineFn create;
    CloseEngineFn close;
};

void Play(IRMAClientEngine* engine, int steps)
{
    bool more = true;
    for (int i = 0; i < steps && more; ++i)
        engine->HandlePendingEvents(&more);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Client client;
    char path[] = "/tmp/rm_client_fuzz.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return 0;
    const bool written = write(fd, data, size) == static_cast<ssize_t>(size);
    ::close(fd);
    if (written) {
        IRMAClientEngine* engine = nullptr;
        if (client.create(&engine) == 0 && engine) {
            IRMAPlayer* player = nullptr;
            if (engine->CreatePlayer(&player) >= 0 && player) {
                player->OpenURL((std::string("file://") + path).c_str());
                player->Begin();
                Play(engine, 400);
                player->Seek(size % 3000);
                player->Begin();
                Play(engine, 400);
                player->Seek(0);
                player->Begin();
                Play(engine, 100);
                engine->ClosePlayer(player);
                player->Release();
            }
            client.close(engine);
        }
    }
    unlink(path);
    return 0;
}
