#pragma once
// Loaders of the RealMedia client engine and producer libraries.
//
// Contract
// - Both libraries live in one RealMedia folder (by default <program folder>/RealMedia): the
//   client engine at common/pnen3260.so, the producer at tools/encsession.so. They are loaded
//   by absolute path only; nothing is looked up through the library search, the registry's
//   text or the current folder, and the process's current folder never changes.
// - RealMediaAPIIn::Load: RC_NO_LIBRARY (-18) unless HKCR
//   "Software\RealNetworks\Preferences\DT_Common" (the client's installation key) has a default
//   value naming the folder's "common" folder, the library loads and CreateEngine answers 0.
// - RealMediaAPIOut::Load: E_FAIL without the library or an entry point, else the answer of
//   SetDLLAccessPath (given the four absolute folders) when it failed, else that of
//   HXTCreateJobFactory.
// - Unload (and the destructor) closes the client engine or releases the job factory and
//   frees the library. A loader is used by one thread at a time.
#include "platform/realmedia/ClientInterfaces.h"
#include "platform/realmedia/ProducerInterfaces.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace bnx {

// <program folder>/RealMedia.
std::filesystem::path DefaultRealMediaFolder();

// The key the client's installation writes (HKCR), and writing it for a folder's client.
constexpr const char* kRealMediaCommonKey = "Software\\RealNetworks\\Preferences\\DT_Common";
bool RegisterRealMediaClient(const std::filesystem::path& realMediaFolder);
// What the client's installation does once per registry: when the folder holds the client and
// this registry has not installed that folder's client before, writes its installation key and
// records the installation (HKLM "SOFTWARE\Zorvan\RealMedia", "InstalledClient"). A key
// removed afterwards stays removed: the client is then switched off. True when it wrote the key.
bool InstallRealMediaClientOnce(const std::filesystem::path& realMediaFolder);

class RealMediaAPI {
public:
    explicit RealMediaAPI(std::filesystem::path folder) : m_Folder(std::move(folder)) {}
    virtual ~RealMediaAPI();
    RealMediaAPI(const RealMediaAPI&) = delete;
    RealMediaAPI& operator=(const RealMediaAPI&) = delete;

    virtual int32_t Load() = 0;
    virtual void Unload() = 0;

    // Frees any module, then loads `path` (absolute only); true when loaded.
    bool LoadModule(const std::filesystem::path& path);
    // The entry point, or null without a module.
    void* GetProc(const char* name) const;
    void FreeModule();
    bool IsLoaded() const { return m_hModule != nullptr; }
    const std::filesystem::path& GetFolder() const { return m_Folder; }

protected:
    std::filesystem::path m_Folder;
    void* m_hModule = nullptr;
};

class RealMediaAPIIn : public RealMediaAPI {
public:
    explicit RealMediaAPIIn(std::filesystem::path folder = DefaultRealMediaFolder()) : RealMediaAPI(std::move(folder)) {}
    ~RealMediaAPIIn() override;

    int32_t Load() override;
    void Unload() override;

    platform::realmedia::IRMAClientEngine* GetEngine() const { return m_pEngine; }

private:
    platform::realmedia::IRMAClientEngine* m_pEngine = nullptr;
};

class RealMediaAPIOut : public RealMediaAPI {
public:
    explicit RealMediaAPIOut(std::filesystem::path folder = DefaultRealMediaFolder())
        : RealMediaAPI(std::move(folder))
    {
    }
    ~RealMediaAPIOut() override;

    int32_t Load() override;
    void Unload() override;

    platform::realmedia::IHXTJobFactory* GetJobFactory() const { return m_pFactory; }
    // The access-path block handed to SetDLLAccessPath (exposed for tests); empty when the
    // folder names do not fit the 2048-byte block.
    std::string BuildAccessPathBlock() const;

private:
    platform::realmedia::IHXTJobFactory* m_pFactory = nullptr;
};

// A library's version: "%d.%d.%d" of its DllGetVersion answer, else the ProductVersion of its
// version section; nullopt when it has neither (or the file is missing).
std::optional<std::string> GetRealMediaLibraryVersion(const std::filesystem::path& path);

} // namespace bnx
