// A stand-in library that the build places in the Windows system folder for a component that
// the engine finds by its file there. It carries only its version section; nothing loads it for
// its code.
extern "C" __attribute__((visibility("default"))) int ZorvanStandIn()
{
    return 0;
}
