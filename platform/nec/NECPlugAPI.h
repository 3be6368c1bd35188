#pragma once
// NECPlugAPI: the NEC encoder plug-in, loaded at run time by absolute path.
//
// Contract
// - Load unloads any previous module, opens the file given (an absolute path; nothing is
//   looked up through the library search or the current folder) and resolves all ten entry
//   points; any one missing unloads the module and fails.
// - The destructor unloads the module.
// - The entry types are this program's own: the plug-in is built with NECTables.h.
#include "platform/nec/NECTables.h"

#include <filesystem>
#include <optional>
#include <string>

namespace bnx {

// The version record DllGetVersion fills (cbSize is set by the caller).
struct NECDllVersionInfo {
    uint32_t cbSize = sizeof(NECDllVersionInfo);
    uint32_t dwMajorVersion = 0;
    uint32_t dwMinorVersion = 0;
    uint32_t dwBuildNumber = 0;
    uint32_t dwPlatformID = 0;
};

class NECPlugAPI {
public:
    using InitFn = int (*)();
    using UnInitFn = void (*)();
    using WriteFn = int (*)(void* context, const char* path, NECWriteParams* params, int flags);
    using ReadFn = int (*)();
    using DllGetVersionFn = int32_t (*)(NECDllVersionInfo* info);

    NECPlugAPI() = default;
    ~NECPlugAPI();
    NECPlugAPI(const NECPlugAPI&) = delete;
    NECPlugAPI& operator=(const NECPlugAPI&) = delete;

    // The plug-in's place: <program folder>/NEC/NECJgPlug.so.
    static std::filesystem::path DefaultPath();

    bool Load(const std::filesystem::path& path);
    void Unload();
    bool IsLoaded() const { return m_hModule != nullptr; }
    // Which entry was missing, or the loader's message, after a failed Load.
    const std::string& GetLoadError() const { return m_szLoadError; }

    InitFn MPEG_Init = nullptr;
    UnInitFn MPEG_UnInit = nullptr;
    WriteFn MPEG_Write = nullptr;
    ReadFn MPEG_ReadVideoBegin = nullptr;
    ReadFn MPEG_ReadVideo = nullptr;
    ReadFn MPEG_ReadVideoEnd = nullptr;
    ReadFn MPEG_ReadAudioBegin = nullptr;
    ReadFn MPEG_ReadAudio = nullptr;
    ReadFn MPEG_ReadAudioEnd = nullptr;
    ReadFn MPEG_GetFileInfo = nullptr;

private:
    void* m_hModule = nullptr;
    std::string m_szLoadError;
};

// The plug-in's version: loads it (failing: nullopt), unloads it, then reads the same file's
// DllGetVersion answer as "%d.%d.%d", else the ProductVersion of its version section.
std::optional<std::string> GetNECPlugInVersion(const std::filesystem::path& path = NECPlugAPI::DefaultPath());

} // namespace bnx
