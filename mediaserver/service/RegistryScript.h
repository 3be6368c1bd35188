#pragma once
// Registry scripts: the keys and values that registering the service writes and that
// unregistering removes, kept as tables with the placeholders "%APPID%" and "%MODULE%".
//
// Registering creates every key of a script in order and sets its default value and named
// values (all strings); a key marked `replace` is deleted with everything below it first, so
// nothing of an older registration survives in it. Unregistering deletes, in reverse order,
// every key that is not marked `keep`, with everything below it; kept keys (shared parents
// such as "AppID" and "CLSID") stay. A key that is already missing is no failure.
// Results are HRESULTs made from the registry's Windows error numbers.
#include "platform/com/HResult.h"
#include "platform/win/Registry.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mediaserver {

using platform::com::HRESULT;

struct RegistryScriptKey {
    std::string path;                          // below the script's hive, "\" separated
    std::optional<std::string> defaultValue;
    std::vector<std::pair<std::string, std::string>> values;   // named string values
    bool keep = false;                         // never removed (shared parent)
    bool replace = false;                      // removed before it is written
};

struct RegistryScript {
    platform::win::Hive hive = platform::win::Hive::ClassesRoot;
    std::vector<RegistryScriptKey> keys;
};

// Placeholder -> text, e.g. {"%MODULE%", "/opt/zorvan/bin/ZorvanService"}.
using RegistryReplacements = std::vector<std::pair<std::string, std::string>>;

HRESULT RegisterScript(const RegistryScript& script, const RegistryReplacements& replacements);
HRESULT UnregisterScript(const RegistryScript& script, const RegistryReplacements& replacements);

// The service's scripts: 101 the AppID, 102 the device-control class with its ProgIDs, and
// the type library with the interfaces it describes.
const RegistryScript& AppIdScript();
const RegistryScript& DeviceControlClassScript();
const RegistryScript& TypeLibraryScript();

inline constexpr const char* kAppId = "{2B77C7C5-AE1D-41C4-A145-DF165E238B9E}";
inline constexpr const char* kDeviceControlClsid = "{369F91CE-BFAE-454F-83CF-2263AA99ADD7}";
inline constexpr const char* kTypeLibraryId = "{4929043A-4024-4B77-AC47-07780A81893E}";

} // namespace mediaserver
