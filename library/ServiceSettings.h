#pragma once
// The service's settings file ORVSettings.ini in <Common Documents>/Brennix/Zorvan:
//   [DB] FileName     full path of the library database (CMediaLibrary::GetDatabasePath)
//   [DB] Port         TCP port of the HTTP media server, 1..65535, default 50000
//   [DB] Name         friendly name of the media server, "<COMPUTER_NAME>" replaced
//   [Sharehost] SupportXbox   non-zero switches the Xbox 360 behaviour on, default 0
// Nothing but the user edits Port, Name or SupportXbox. Every function may run on any thread.
#include <cstdint>
#include <filesystem>
#include <string>

namespace library {

inline constexpr uint16_t kDefaultHttpPort = 50000;
// The service's own default for [DB] Name (its string resource 104).
inline constexpr const char* kDefaultFriendlyName = "Zorvan (<COMPUTER_NAME>)";
inline constexpr const char* kComputerNamePlaceholder = "<COMPUTER_NAME>";

// <Common Documents>/Brennix/Zorvan (not created here).
std::filesystem::path SettingsFolder();
// SettingsFolder()/ORVSettings.ini
std::filesystem::path SettingsFile();

// [DB] Port; the default when absent, not a number or outside 1..65535.
uint16_t ReadHttpPort();

// [DB] Name with its first "<COMPUTER_NAME>" replaced by the computer's name. Creates the
// folder when missing; when the key holds nothing, `defaultName` is written to it first (the
// file keeps the placeholder). Without a computer name the text before the placeholder is used.
std::string ReadFriendlyName(const std::string& defaultName = kDefaultFriendlyName);

// [Sharehost] SupportXbox as an integer (0 when absent); callers test it for non-zero.
int32_t ReadSupportXbox();

} // namespace library
