/*
 * Loads the two RealMedia libraries from one folder and hands out the object each one creates: a
 * client engine or a job factory. Both Load methods first drop what an earlier Load left, then
 * check their preconditions, open the library through the shared base class, look up entry points
 * and create the object. The object's code lives in the loaded module, so Unload gives it up
 * before the module handle is closed. The registry decides only whether the client may load, and
 * the free functions write that key and read a library's version.
 */
#include "engines/realmedia/RealMediaAPI.h"

#include "engine/model/EngineDefs.h"
#include "platform/com/HResult.h"
#include "platform/win/Folders.h"
#include "platform/win/Registry.h"
#include "platform/win/VersionResource.h"

#include <cstdio>
#include <dlfcn.h>
#include <system_error>

namespace bnx {

using namespace platform::realmedia;
using platform::com::E_FAIL;
using platform::win::Hive;
using platform::win::Registry;

namespace {

// The folder as one canonical text without a trailing separator, for comparison.
std::string Canonical(const std::filesystem::path& folder)
{
    std::error_code ec;
    // Resolves links and dots for the part of the path that exists, so two spellings of one folder
    // compare equal; on an error the cleanup is purely textual.
    std::filesystem::path p = std::filesystem::weakly_canonical(folder, ec);
    if (ec)
        p = folder.lexically_normal();
    std::string text = p.string();
    // "/opt/RealMedia/common/" becomes "/opt/RealMedia/common", while the size test keeps a lone
    // "/" from becoming empty.
    while (text.size() > 1 && (text.back() == '/' || text.back() == '\\'))
        text.pop_back();
    return text;
}

// Room of the access-path block, as the producer takes it.
constexpr size_t kAccessBlockSize = 2048;

} // namespace

std::filesystem::path DefaultRealMediaFolder() { return platform::win::ProgramFolder() / "RealMedia"; }

bool RegisterRealMediaClient(const std::filesystem::path& realMediaFolder)
{
    const std::string value = (realMediaFolder / "common").string() + "/";
    return Registry::SetValue(Hive::ClassesRoot, kRealMediaCommonKey, "", platform::win::RegValue::String(value)) ==
           platform::win::ERROR_SUCCESS;
}

bool InstallRealMediaClientOnce(const std::filesystem::path& realMediaFolder)
{
    static constexpr const char* kRecordKey = "SOFTWARE\\Zorvan\\RealMedia";
    std::error_code ec;
    if (!realMediaFolder.is_absolute() || !std::filesystem::is_regular_file(realMediaFolder / "common" / "pnen3260.so", ec))
        return false;
    const std::string folder = Canonical(realMediaFolder);
    // The record holds one folder, so a different folder writes the key again and replaces it.
    const auto recorded = Registry::GetString(Hive::LocalMachine, kRecordKey, "InstalledClient");
    if (recorded && *recorded == folder)
        return false;
    // The key goes first: if writing it fails, nothing is recorded and a later call tries again.
    if (!RegisterRealMediaClient(realMediaFolder))
        return false;
    Registry::SetValue(Hive::LocalMachine, kRecordKey, "InstalledClient", platform::win::RegValue::String(folder));
    return true;
}

RealMediaAPI::~RealMediaAPI() { FreeModule(); }

bool RealMediaAPI::LoadModule(const std::filesystem::path& path)
{
    // Runs before the path check, so a rejected path also leaves the loader without a module.
    FreeModule();
    if (!path.is_absolute())
        return false;
    // Kept mapped after the last dlclose: the libraries' codec libraries set up process-wide
    // state when they load, which unmapping would leave dangling.
    m_hModule = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    return m_hModule != nullptr;
}

void* RealMediaAPI::GetProc(const char* name) const { return m_hModule ? dlsym(m_hModule, name) : nullptr; }

void RealMediaAPI::FreeModule()
{
    if (m_hModule)
        dlclose(m_hModule);
    m_hModule = nullptr;
}

RealMediaAPIIn::~RealMediaAPIIn() { Unload(); }

int32_t RealMediaAPIIn::Load()
{
    Unload();
    // The installation key says where the client is; only a key naming our own folder counts,
    // and the library is then loaded from that folder by its absolute path.
    const std::optional<std::string> common = Registry::GetString(Hive::ClassesRoot, kRealMediaCommonKey, "");
    if (!common || common->empty() || common->size() > 520)
        return RC_NO_LIBRARY;
    const std::filesystem::path folder = m_Folder / "common";
    // The absolute test comes first because a relative text would otherwise be resolved against
    // the current folder.
    if (!std::filesystem::path(*common).is_absolute() || Canonical(*common) != Canonical(folder))
        return RC_NO_LIBRARY;
    if (!LoadModule(folder / "pnen3260.so"))
        return RC_NO_LIBRARY;
    // A failure from here on leaves the module open and m_pEngine null; the next Load, Unload or
    // the destructor closes it.
    auto create = reinterpret_cast<CreateEngineFn>(GetProc("CreateEngine"));
    if (!create)
        return RC_NO_LIBRARY;
    IRMAClientEngine* engine = nullptr;
    if (create(&engine) != 0 || !engine)
        return RC_NO_LIBRARY;
    m_pEngine = engine;
    return RC_OK;
}

void RealMediaAPIIn::Unload()
{
    if (m_pEngine) {
        // The lookup needs the module handle, so this must precede FreeModule.
        if (auto close = reinterpret_cast<CloseEngineFn>(GetProc("CloseEngine")))
            close(m_pEngine);
        m_pEngine = nullptr;
    }
    FreeModule();
}

RealMediaAPIOut::~RealMediaAPIOut() { Unload(); }

std::string RealMediaAPIOut::BuildAccessPathBlock() const
{
    static constexpr std::pair<const char*, const char*> kEntries[] = {
        {"DT_Plugins", "plugins"}, {"DT_Codecs", "codecs"}, {"DT_EncSDK", "tools"}, {"DT_Common", "common"}};
    std::string block;
    for (const auto& [key, name] : kEntries) {
        block += key;
        block += '=';
        block += (m_Folder / name).string();
        block += '/';
        block += '\0';
    }
    // Each entry ends in a null and this extra one ends the list. For "/opt/RealMedia" the first
    // entry is "DT_Plugins=/opt/RealMedia/plugins/" and the whole block takes 134 bytes, nulls
    // included.
    block += '\0';
    if (block.size() > kAccessBlockSize)
        return {};
    return block;
}

int32_t RealMediaAPIOut::Load()
{
    Unload();
    if (!m_Folder.is_absolute())
        return E_FAIL;
    const std::string block = BuildAccessPathBlock();
    if (block.empty())
        return E_FAIL;
    if (!LoadModule(m_Folder / "tools" / "encsession.so"))
        return E_FAIL;
    auto setAccessPath = reinterpret_cast<SetDLLAccessPathFn>(GetProc("SetDLLAccessPath"));
    if (!setAccessPath)
        return E_FAIL;
    // The paths are set before the factory is requested. Only negative results count as failure,
    // so a positive code continues.
    const HRESULT hr = setAccessPath(block.data());
    if (hr < 0)
        return hr;
    auto createFactory = reinterpret_cast<HXTCreateJobFactoryFn>(GetProc("HXTCreateJobFactory"));
    if (!createFactory)
        return E_FAIL;
    IHXTJobFactory* factory = nullptr;
    const HRESULT result = createFactory(&factory);
    // The factory is kept only on success; one handed back alongside a failure is released here,
    // so m_pFactory stays null.
    if (result >= 0)
        m_pFactory = factory;
    else if (factory)
        factory->Release();
    return result;
}

void RealMediaAPIOut::Unload()
{
    if (m_pFactory) {
        m_pFactory->Release();
        m_pFactory = nullptr;
    }
    FreeModule();
}

std::optional<std::string> GetRealMediaLibraryVersion(const std::filesystem::path& path)
{
    std::error_code ec;
    if (!path.is_absolute() || !std::filesystem::is_regular_file(path, ec))
        return std::nullopt;
    if (void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
        auto fn = reinterpret_cast<DllGetVersionFn>(dlsym(module, "DllGetVersion"));
        RMDllVersionInfo info;
        // A missing entry point is treated like a failed call, and both fall through to the
        // version resource, as does a library that will not load.
        const HRESULT hr = fn ? fn(&info) : E_FAIL;
        dlclose(module);
        if (hr >= 0) {
            char text[64];
            // Major 6, minor 0 and build 12 give "6.0.12".
            std::snprintf(text, sizeof text, "%d.%d.%d", static_cast<int>(info.dwMajorVersion),
                          static_cast<int>(info.dwMinorVersion), static_cast<int>(info.dwBuildNumber));
            return std::string(text);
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
