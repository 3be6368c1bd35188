/*
 * Holds the registration tables and the two functions that play them into the registry. The tables
 * keep their placeholders, and paths and values are filled in by Replace as each key is handled,
 * so registering and unregistering must be given the same replacements to reach the same keys.
 * Order within a table matters: parents come before children, because registering walks forward
 * and unregistering walks backward.
 */
#include "mediaserver/service/RegistryScript.h"

namespace mediaserver {

using platform::com::HRESULT_FROM_WIN32;
using platform::com::S_OK;
using platform::win::RegValue;
using platform::win::Registry;

namespace {

// Applies the pairs one after another, so a later pair also sees text that an earlier one put in.
// A placeholder must not be empty, since find would match it at every position and the loop would
// not end.
std::string Replace(std::string text, const RegistryReplacements& replacements)
{
    for (const auto& [from, to] : replacements) {
        size_t at = 0;
        while ((at = text.find(from, at)) != std::string::npos) {
            text.replace(at, from.size(), to);
            // Skips the inserted text, so a replacement that contains its own placeholder is not
            // expanded again. In "AppID\%APPID%" the match is at 6, and after a 38-character id
            // goes in the search resumes at 44.
            at += to.size();
        }
    }
    return text;
}

// Without a value the key's default value is not written at all, which differs from writing an
// empty string.
RegistryScriptKey Key(std::string path, std::optional<std::string> value = std::nullopt,
                      std::vector<std::pair<std::string, std::string>> values = {})
{
    return RegistryScriptKey{std::move(path), std::move(value), std::move(values), false, false};
}

// For parents shared with other programs: registering creates them if needed, unregistering leaves
// them.
RegistryScriptKey Kept(std::string path)
{
    RegistryScriptKey key = Key(std::move(path));
    key.keep = true;
    return key;
}

} // namespace

// Stops at the first key that fails and returns its error. Keys written before that stay, as
// nothing is rolled back.
HRESULT RegisterScript(const RegistryScript& script, const RegistryReplacements& replacements)
{
    for (const RegistryScriptKey& key : script.keys) {
        const std::string path = Replace(key.path, replacements);
        // Deletion takes the subkeys too, so a key marked this way has to come before its own
        // subkeys in the script, or it would wipe what was just written.
        if (key.replace)
            Registry::DeleteKey(script.hive, path);
        long error = Registry::CreateKey(script.hive, path);
        // The empty name addresses the key's default value. From here on the first error is kept
        // and the remaining writes for this key are skipped.
        if (error == platform::win::ERROR_SUCCESS && key.defaultValue)
            error = Registry::SetValue(script.hive, path, "", RegValue::String(Replace(*key.defaultValue, replacements)));
        for (const auto& [name, value] : key.values)
            if (error == platform::win::ERROR_SUCCESS)
                error = Registry::SetValue(script.hive, path, name, RegValue::String(Replace(value, replacements)));
        if (error != platform::win::ERROR_SUCCESS)
            return HRESULT_FROM_WIN32(error);
    }
    return S_OK;
}

HRESULT UnregisterScript(const RegistryScript& script, const RegistryReplacements& replacements)
{
    // Backward, so that subkeys go before the key that holds them.
    for (auto key = script.keys.rbegin(); key != script.keys.rend(); ++key) {
        if (key->keep)
            continue;
        const long error = Registry::DeleteKey(script.hive, Replace(key->path, replacements));
        // A key that is not there counts as removed, so unregistering can be repeated or can
        // finish a partial registration.
        if (error != platform::win::ERROR_SUCCESS && error != platform::win::ERROR_FILE_NOT_FOUND)
            return HRESULT_FROM_WIN32(error);
    }
    return S_OK;
}

const RegistryScript& AppIdScript()
{
    // Built on the first call and shared by later ones; the placeholder stays in the table and is
    // filled in per call.
    static const RegistryScript script{platform::win::Hive::ClassesRoot, {
        Kept("AppID"),
        Key("AppID\\%APPID%", "UlvexSharehost"),
        Key("AppID\\UlvexSharehost.EXE", std::nullopt, {{"AppID", "%APPID%"}}),
    }};
    return script;
}

const RegistryScript& DeviceControlClassScript()
{
    static const RegistryScript script = [] {
        const std::string clsid = kDeviceControlClsid;
        const std::string name = "Ulvex UPnP Media Server Class";
        const std::string classKey = "CLSID\\" + clsid;
        // Made separately because it needs the replace mark, which Key does not set. It is placed
        // ahead of its four subkeys below for the same reason.
        RegistryScriptKey classEntry = Key(classKey, name, {{"AppID", "%APPID%"}});
        classEntry.replace = true;
        return RegistryScript{platform::win::Hive::ClassesRoot, {
            Key("UlvexSharehost.UPnPDevCtrl.1", name),
            Key("UlvexSharehost.UPnPDevCtrl.1\\CLSID", clsid),
            Key("UlvexSharehost.UPnPDevCtrl", name),
            Key("UlvexSharehost.UPnPDevCtrl\\CLSID", clsid),
            Key("UlvexSharehost.UPnPDevCtrl\\CurVer", "UlvexSharehost.UPnPDevCtrl.1"),
            Kept("CLSID"),
            classEntry,
            Key(classKey + "\\ProgID", "UlvexSharehost.UPnPDevCtrl.1"),
            Key(classKey + "\\VersionIndependentProgID", "UlvexSharehost.UPnPDevCtrl"),
            Key(classKey + "\\LocalServer32", "%MODULE%"),
            Key(classKey + "\\TypeLib", kTypeLibraryId),
        }};
    }();
    return script;
}

const RegistryScript& TypeLibraryScript()
{
    static const RegistryScript script = [] {
        const std::string library = std::string("TypeLib\\") + kTypeLibraryId;
        RegistryScriptKey libraryEntry = Key(library);
        libraryEntry.replace = true;
        RegistryScript s{platform::win::Hive::ClassesRoot, {
            Kept("TypeLib"),
            libraryEntry,
            Key(library + "\\1.0", "UlvexSharehostLib"),
            Key(library + "\\1.0\\FLAGS", "0"),
            Key(library + "\\1.0\\0\\linux", "%MODULE%"),
            Kept("Interface"),
        }};
        // The interfaces the library describes: the two local-program interfaces of the
        // device-control object and the three services' dispatch interfaces.
        const std::pair<const char*, const char*> interfaces[] = {
            {"{6025F74E-B139-48EA-A5BD-B102AB5FB7D1}", "IUlvexUPnPDeviceControl"},
            {"{9A621AFD-E70F-47D5-9157-DF6DDD2EC341}", "IUlvexWatchFolder"},
            {"{FA5FDD9E-3FD0-4E01-939B-604C47E32E5C}", "IUPnPConnectionManagerService"},
            {"{5B724F36-0B3B-43C5-A2A4-5A78CA719984}", "IUPnPContentDirectoryService"},
            {"{11CA5F54-F37C-40E5-90A0-A3BD4AD77811}", "IUPnPX_MS_MediaReceiverRegistrarService"},
        };
        // Appends two keys per interface, parent first, after the kept "Interface" key: 6 keys
        // from the list above plus 5 times 2 make 16.
        for (const auto& [iid, name] : interfaces) {
            const std::string key = std::string("Interface\\") + iid;
            s.keys.push_back(Key(key, name));
            s.keys.push_back(Key(key + "\\TypeLib", kTypeLibraryId, {{"Version", "1.0"}}));
        }
        return s;
    }();
    return script;
}

} // namespace mediaserver
