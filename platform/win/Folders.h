#pragma once
// The system folders of the Windows programs, mapped to Linux places.
//
// With ZORVAN_ROOT set every folder lies under it (tests and portable runs):
//   CommonDocuments  $ZORVAN_ROOT/CommonDocuments  else $XDG_DATA_HOME/zorvan/CommonDocuments
//   CommonAppData    $ZORVAN_ROOT/CommonAppData    else $XDG_DATA_HOME/zorvan/CommonAppData
//   AppData          $ZORVAN_ROOT/AppData          else $XDG_CONFIG_HOME
//   LocalAppData     $ZORVAN_ROOT/LocalAppData     else $XDG_CACHE_HOME
//   Temp             $ZORVAN_ROOT/Temp             else $TMPDIR or /tmp
//   Registry         $ZORVAN_ROOT/Registry         else $XDG_CONFIG_HOME/zorvan/registry
//   Run              $ZORVAN_ROOT/Run              else $XDG_RUNTIME_DIR/zorvan, else /tmp/zorvan-<uid>
//   System32         $ZORVAN_ROOT/System32         else <program folder>/system32
// (XDG defaults: data ~/.local/share, config ~/.config, cache ~/.cache.)
//
// GetFolder only computes the path; CreateFolder makes it with its missing parents. The Run
// folder is always made mode 0700 and must belong to the calling user: RuntimeFolder()
// returns nullopt when it exists with another owner or looser mode, so sockets and locks are
// never placed where another user could reach them.
#include <filesystem>
#include <optional>
#include <string>

namespace platform::win {

enum class Folder { CommonDocuments, CommonAppData, AppData, LocalAppData, Temp, Registry, Run, System32 };

std::filesystem::path GetFolder(Folder folder);
// Makes `path` and its missing parents; true when it exists as a folder afterwards.
bool CreateFolder(const std::filesystem::path& path);
// The runtime folder (made 0700 when missing); nullopt when it cannot be trusted or made.
std::optional<std::filesystem::path> RuntimeFolder();

// The running executable, its folder (the program folder) and its file name.
std::filesystem::path ModulePath();
std::filesystem::path ProgramFolder();
std::string ModuleBaseName();
// A writable place for what a program writes "beside the executable": the program folder
// when it is writable, else $LocalAppData/zorvan/<executable name>.
std::filesystem::path WritableProgramFolder();

// The Windows system folder: the one place for the shell's system folder, GetSystemDirectory
// and the Windows folder's "system32". It holds the stand-in files that the build writes for
// the components the engines look for by path (each with a version section).
std::filesystem::path GetSystemDirectory();

// The machine's host name, as the computer name.
std::string GetComputerName();
// The user's login name.
std::string GetUserName();

} // namespace platform::win
