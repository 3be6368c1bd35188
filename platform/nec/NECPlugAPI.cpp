/*
 * Opens the encoder plug-in with dlopen and binds its entry points into the object's public
 * function pointers, which are either all bound or all null once Load returns. Callers check
 * Load's result before calling through a pointer, and read the reason from the stored error text
 * after a failure. The version query first runs a full Load as a test, then opens the file again
 * for DllGetVersion, and falls back to the file's version resource.
 */
#include "platform/nec/NECPlugAPI.h"

#include "platform/win/Folders.h"
#include "platform/win/VersionResource.h"

#include <cstdio>
#include <dlfcn.h>

namespace bnx {

NECPlugAPI::~NECPlugAPI() { Unload(); }

std::filesystem::path NECPlugAPI::DefaultPath()
{
    return platform::win::ProgramFolder() / "NEC" / "NECJgPlug.so";
}

// Can be called with nothing loaded, and repeatedly. Every pointer is cleared along with the
// handle, so none outlives the module reference it came from.
void NECPlugAPI::Unload()
{
    if (m_hModule)
        dlclose(m_hModule);
    m_hModule = nullptr;
    MPEG_Init = nullptr;
    MPEG_UnInit = nullptr;
    MPEG_Write = nullptr;
    MPEG_ReadVideoBegin = MPEG_ReadVideo = MPEG_ReadVideoEnd = nullptr;
    MPEG_ReadAudioBegin = MPEG_ReadAudio = MPEG_ReadAudioEnd = nullptr;
    MPEG_GetFileInfo = nullptr;
}

bool NECPlugAPI::Load(const std::filesystem::path& path)
{
    Unload();
    m_szLoadError.clear();
    if (!path.is_absolute()) {
        // A relative name would go through the library search; the plug-in has one place.
        m_szLoadError = "not an absolute path: " + path.string();
        return false;
    }
    // Kept mapped after the last dlclose: the plug-in's codec libraries set up process-wide
    // state when they load, which unmapping would leave dangling.
    m_hModule = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!m_hModule) {
        const char* e = dlerror();
        m_szLoadError = e ? e : "cannot load " + path.string();
        return false;
    }
    bool ok = true;
    // Only the first missing name is recorded; later lookups still run, and a missing entry simply
    // becomes null.
    auto bind = [&](auto& fn, const char* name) {
        void* sym = dlsym(m_hModule, name);
        if (!sym && ok) {
            m_szLoadError = std::string("missing entry point ") + name;
            ok = false;
        }
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
    };
    bind(MPEG_Init, "MPEG_Init");
    bind(MPEG_UnInit, "MPEG_UnInit");
    bind(MPEG_Write, "MPEG_Write");
    bind(MPEG_ReadVideoBegin, "MPEG_ReadVideoBegin");
    bind(MPEG_ReadVideo, "MPEG_ReadVideo");
    bind(MPEG_ReadVideoEnd, "MPEG_ReadVideoEnd");
    bind(MPEG_ReadAudioBegin, "MPEG_ReadAudioBegin");
    bind(MPEG_ReadAudio, "MPEG_ReadAudio");
    bind(MPEG_ReadAudioEnd, "MPEG_ReadAudioEnd");
    bind(MPEG_GetFileInfo, "MPEG_GetFileInfo");
    if (!ok) {
        const std::string error = m_szLoadError;
        Unload();
        m_szLoadError = error;
        return false;
    }
    return true;
}

std::optional<std::string> GetNECPlugInVersion(const std::filesystem::path& path)
{
    {
        NECPlugAPI api;
        if (!api.Load(path))
            return std::nullopt;
    }
    // DllGetVersion is not among the entries Load requires, so it is looked up separately and its
    // absence only leads to the resource fallback.
    if (void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
        auto fn = reinterpret_cast<NECPlugAPI::DllGetVersionFn>(dlsym(module, "DllGetVersion"));
        if (fn) {
            NECDllVersionInfo info;
            const int32_t hr = fn(&info);
            dlclose(module);
            // Negative results are failures, such as 0x80070057 read as int32_t. A plug-in
            // answering 2, 1, 0 gives "2.1.0".
            if (hr >= 0) {
                char text[64];
                std::snprintf(text, sizeof text, "%d.%d.%d", static_cast<int>(info.dwMajorVersion),
                              static_cast<int>(info.dwMinorVersion), static_cast<int>(info.dwBuildNumber));
                return std::string(text);
            }
        } else {
            dlclose(module);
        }
    }
    auto resource = platform::win::ReadVersionResource(path);
    if (!resource)
        return std::nullopt;
    for (const auto& [name, value] : resource->strings)
        if (name == "ProductVersion")
            return value;
    return std::nullopt;
}

} // namespace bnx
