/*
 * Loads libqtml.so on the first InitializeQTML, keeps its table of function pointers and sends the
 * toolbox calls through it. One process-wide record holds the table, the module and a use count,
 * and its mutex covers all three. Loading passes several steps that can refuse: the registry,
 * dlopen, the entry point with its table version, and the library's own Initialize. The shared
 * record is written after the last of them has succeeded, so a failed attempt leaves it as it was
 * and can be repeated.
 */
#include "platform/quicktime/QTMLEntryPoints.h"

#include "platform/win/Folders.h"
#include "platform/win/Registry.h"

#include <dlfcn.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

namespace qtml {

namespace {

constexpr const char* kStandInKey = "Software\\Brennix\\Stand-ins\\QuickTime";
constexpr uint32_t kDefaultVersion = 0x07600000;   // 7.6.0

// The members change together under the lock: while initialised is 0, module is null and the table
// is empty.
struct Glue {
    std::mutex lock;
    glue::Table table;
    void* module = nullptr;
    int initialised = 0;
};

Glue& TheGlue()
{
    // Built on first use, which C++ makes thread-safe, so calls from other files' static
    // initialisers find it ready too.
    static Glue glue;
    return glue;
}

// "7.6.0", "6.4" as major, minor and revision packed the toolbox's way.
std::optional<uint32_t> ParseVersion(const std::string& text)
{
    unsigned major = 0, minor = 0, revision = 0;
    // Fields that are not in the text keep their 0, so "7" gives 7.0.0; one number is enough for a
    // match.
    const int n = std::sscanf(text.c_str(), "%u.%u.%u", &major, &minor, &revision);
    // The major number gets eight bits and the other two four bits each, so a larger value would
    // spill into its neighbour.
    if (n < 1 || major > 255 || minor > 15 || revision > 15)
        return std::nullopt;
    // "7.6.4" becomes 0x07640000 and "6.4" becomes 0x06400000; the low 16 bits stay 0.
    return (major << 24) | (minor << 20) | (revision << 16);
}

// The stand-in's key: nullopt when it says the toolbox is not installed, else the version it
// plays (the default without a value).
std::optional<uint32_t> InstalledVersion()
{
    using platform::win::Hive;
    using platform::win::Registry;
    // Only a value that is present and 0 counts as not installed; a missing key or value goes on
    // to the version.
    if (const auto installed = Registry::GetDword(Hive::LocalMachine, kStandInKey, "Installed"); installed && !*installed)
        return std::nullopt;
    platform::win::RegValue value;
    if (Registry::QueryValue(Hive::LocalMachine, kStandInKey, "Version", value) == platform::win::ERROR_SUCCESS) {
        // A number is taken as already packed and returned as it stands, while text has to go
        // through ParseVersion; text that does not parse ends at the default.
        if (value.type == platform::win::REG_DWORD)
            return value.dword;
        if (const auto parsed = ParseVersion(value.text))
            return parsed;
    }
    return kDefaultVersion;
}

} // namespace

std::filesystem::path DefaultLibraryPath() { return platform::win::ProgramFolder() / "QuickTime" / "libqtml.so"; }

OSErr InitializeQTML(int32_t flags, const std::filesystem::path& library)
{
    Glue& g = TheGlue();
    std::lock_guard lock(g.lock);
    // Later callers just add to the count, and their flags and library path are not looked at.
    // Each success needs its own TerminateQTML.
    if (g.initialised > 0) {
        ++g.initialised;
        return noErr;
    }
    const std::optional<uint32_t> version = InstalledVersion();
    // A relative path is refused because dlopen would search the library directories for a bare
    // name instead of taking one definite file.
    if (!version || !library.is_absolute())
        return qtmlDllLoadErr;
    // Kept mapped once loaded: the codec libraries it pulls in set up process-wide state.
    void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!module)
        return qtmlDllLoadErr;
    auto entry = reinterpret_cast<glue::GetEntryPointsProc>(dlsym(module, glue::kEntryPointName));
    glue::Table table;
    // The order matters: the entry point is tested before it is called, and the table is filled
    // before its members are read. Initialize and Terminate are required here because they are
    // later called without a null test.
    if (!entry || !entry(glue::kTableVersion, &table) || !table.Initialize || !table.Terminate) {
        dlclose(module);
        return qtmlDllLoadErr;
    }
    // Runs with the lock held, so the library must not call back into a forwarding function or
    // InitializeQTML from here; the mutex is not recursive.
    const OSErr err = table.Initialize(flags, *version);
    if (err != noErr) {
        dlclose(module);
        return err;
    }
    g.table = table;
    g.module = module;
    g.initialised = 1;
    return noErr;
}

void TerminateQTML()
{
    Glue& g = TheGlue();
    std::lock_guard lock(g.lock);
    // A call without a matching InitializeQTML does nothing, as the zero test comes first and
    // keeps the count from going negative.
    if (g.initialised == 0 || --g.initialised > 0)
        return;
    // Has to come before the reset below, which clears this very pointer.
    g.table.Terminate();
    g.table = glue::Table{};
    // Gives back the reference from dlopen; because of RTLD_NODELETE the code stays mapped, so
    // table copies taken earlier by Current() still point at mapped code.
    dlclose(g.module);
    g.module = nullptr;
}

namespace {
// The table as it is now; calls on objects run outside the lock (one object, one thread).
glue::Table Current()
{
    Glue& g = TheGlue();
    std::lock_guard lock(g.lock);
    return g.table;
}
} // namespace

// Works on its own copy of the table, so a TerminateQTML on another thread cannot null the pointer
// between the test and the call. For a void row, fail is empty and the first return becomes a
// plain one, and returning the result of a void call is valid C++.
#define QTML_FORWARD(ret, name, params, args, fail)                                                                \
    ret name params                                                                                                \
    {                                                                                                              \
        const glue::Table t = Current();                                                                           \
        if (!t.name)                                                                                               \
            return fail;                                                                                           \
        return t.name args;                                                                                        \
    }
// Makes one function in namespace qtml per row: GetMovieDuration(movie), for instance, returns
// t.GetMovieDuration (movie), or 0 without a library.
QTML_CALLS(QTML_FORWARD)
#undef QTML_FORWARD

} // namespace qtml
