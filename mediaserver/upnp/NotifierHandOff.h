#pragma once
// Telling the user about a device that asked for the library for the first time: the hand-off
// to the connection notifier Quillnote (platform/maker).
//
// The parameters are "/Allow /IP:<address>" or "/Deny /IP:<address>". On systems of the
// desktop generation (version class 8 and older) the service starts Quillnote from its program
// folder with them; on later systems, where a service cannot reach the user's desktop, it
// writes them as key "IP" of section "Zorvan" into the file Notify/ZRN1.TMP of the settings
// folder, which the notifier running in the user's session watches. Linux keeps no Windows
// version record, so the file is the hand-off unless the registry names a version (below).
//
// Every function may run on any thread. Failures are logged and otherwise ignored: a notice
// that cannot be handed off must not keep the device from its answer.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace mediaserver {

// What the system's version record says.
struct OsVersionRecord {
    enum Platform { Windows95Family = 1, NtFamily = 2 };
    int platform = NtFamily;
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
};

// 999 for no record; 95 family: 4.0 -> 2 (3 for build 1111), 4.10 -> 4, 4.90 -> 7; NT family:
// up to 3 -> 1, 4 -> 5, 5.0 -> 6, 5.1 -> 8, 5.2 and later -> 9; anything else 999.
int WindowsVersionClass(const std::optional<OsVersionRecord>& record);

// The record that the registry keeps for this installation: HKEY_LOCAL_MACHINE
// "SOFTWARE\Microsoft\Windows NT\CurrentVersion", values "CurrentVersion" ("5.1") and
// "CurrentBuildNumber" ("2600"), an NT-family record. Nothing when "CurrentVersion" is missing
// or not "major.minor".
std::optional<OsVersionRecord> ReadOsVersionRecord();
int GetWindowsVersionClass();

// "/Allow /IP:<address>" for status 1, otherwise "/Deny /IP:<address>".
std::string NotifierParameters(int32_t status, const std::string& address);

// <Common Documents>/Brennix/Zorvan/Notify: the folder of the file hand-off.
std::filesystem::path NotifierFolder();
// The file the hand-off writes: ZRN1.TMP in that folder.
std::filesystem::path NotifierHandOffFile();
// The notifier program started by the older hand-off: "Quillnote" in the program folder.
std::filesystem::path NotifierProgram();

// Hands the notice of a new device with its admission status and address (as the caller's
// endpoint gave it) to the notifier.
void HandOffNewDevice(int32_t status, const std::string& address);

// The same for a client number (first octet most significant), for the HTTP server's
// admission check (HttpContentServices::announceDevice).
void AnnounceDevice(uint32_t client, bool admitted);

} // namespace mediaserver
