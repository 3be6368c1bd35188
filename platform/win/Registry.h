#pragma once
// platform/win/: Win32 in place of Windows': the registry, profiles, known folders, threads and
// waits, processes, window messages, code pages and version resources, on POSIX.
//
// The registry as file-backed hives.
//
// Each hive is one text file in the regedit export format under the Registry folder
// (Folders.h): "HKEY_CURRENT_USER.reg" (per user), "HKEY_LOCAL_MACHINE.reg" and
// "HKEY_CLASSES_ROOT.reg" (machine-wide for this installation). Key paths are separated by
// "\"; key and value names compare without regard to ASCII case and keep the case they were
// created with. Keys are created on write. Every write reads the hive afresh and replaces the
// file atomically under a lock, so several processes can share a hive. Reads use a parsed copy
// of the hive that is kept while the file is the same one (device, inode, size and times as
// when it was parsed, or its bytes are those parsed), so a change by any process is seen by the
// next read. Every call is thread-safe.
//
// HKEY_LOCAL_MACHINE "Software\Classes\..." is a view of HKEY_CLASSES_ROOT, as on Windows: a key
// or value under that path is read from and written to the classes hive. The view's root
// always exists and cannot be deleted.
//
// Results are Windows error codes: ERROR_SUCCESS (0) or ERROR_FILE_NOT_FOUND (2) for a
// missing key or value, ERROR_ACCESS_DENIED (5) when the hive cannot be written. A missing or
// malformed hive file reads as empty (malformed lines are skipped); nothing here throws.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::win {

inline constexpr long ERROR_SUCCESS = 0;
inline constexpr long ERROR_FILE_NOT_FOUND = 2;
inline constexpr long ERROR_ACCESS_DENIED = 5;
inline constexpr long ERROR_INVALID_PARAMETER = 87;

enum class Hive { CurrentUser, LocalMachine, ClassesRoot };

inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;

struct RegValue {
    uint32_t type = REG_NONE;
    std::string text;              // REG_SZ, REG_EXPAND_SZ (UTF-8)
    uint32_t dword = 0;            // REG_DWORD
    std::vector<uint8_t> binary;   // REG_BINARY

    static RegValue String(std::string s, uint32_t type = REG_SZ) { return {type, std::move(s), 0, {}}; }
    static RegValue Dword(uint32_t v) { return {REG_DWORD, {}, v, {}}; }
    static RegValue Binary(std::vector<uint8_t> b) { return {REG_BINARY, {}, 0, std::move(b)}; }
    bool operator==(const RegValue&) const = default;
};

class Registry {
public:
    // `name` empty is the key's default value ("@" in the file).
    static long QueryValue(Hive hive, const std::string& key, const std::string& name, RegValue& out);
    static long SetValue(Hive hive, const std::string& key, const std::string& name, const RegValue& value);
    // Several values set in one read and one write of each hive they fall in, rather than one
    // of each per value (an installation writes hundreds), the hives in the order of their
    // first value. All or, on a failed write of a hive, none of that hive's values; the first
    // error is answered.
    struct ValueWrite {
        Hive hive;
        std::string key;
        std::string name;
        RegValue value;
    };
    static long SetValues(const std::vector<ValueWrite>& writes);
    static long DeleteValue(Hive hive, const std::string& key, const std::string& name);
    // Creates the key and its missing parents.
    static long CreateKey(Hive hive, const std::string& key);
    // Deletes the key with all its subkeys and values.
    static long DeleteKey(Hive hive, const std::string& key);
    static bool KeyExists(Hive hive, const std::string& key);
    // Direct subkey names and value names of a key, in file order.
    static long EnumKeys(Hive hive, const std::string& key, std::vector<std::string>& names);
    static long EnumValues(Hive hive, const std::string& key, std::vector<std::string>& names);

    // How many writes this process made to any hive so far: a reader that keeps answers of its
    // own drops them when this changes.
    static uint64_t WriteCount();

    // Conveniences over QueryValue.
    static std::optional<std::string> GetString(Hive hive, const std::string& key, const std::string& name);
    static std::optional<uint32_t> GetDword(Hive hive, const std::string& key, const std::string& name);
};

} // namespace platform::win
