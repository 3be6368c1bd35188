#pragma once
// Starting other programs: always with an argument vector through posix_spawn, never through
// a shell, so no argument can change what runs.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::win {

struct SpawnOptions {
    std::vector<std::string> extraEnv;                 // "NAME=value" added to the environment
    std::optional<std::filesystem::path> stdoutFile;   // else inherited
    std::optional<std::filesystem::path> stderrFile;
    bool detach = false;                               // new session; the caller will not wait
};

// Starts `program` (absolute path, or a name looked up in PATH) with `args` (without argv[0]).
// Returns the process id, or nullopt with errno set when it could not be started.
std::optional<pid_t> CreateProcess(const std::string& program, const std::vector<std::string>& args,
                                   const SpawnOptions& options = {});
// Waits up to `milliseconds` (0xFFFFFFFF: no limit) for the process to end. True with its
// exit code (128 + signal for a killed process) when it ended; false on time-out.
bool WaitForProcess(pid_t pid, uint32_t milliseconds, int* exitCode = nullptr);
// Opens a document or URL with the desktop's handler (xdg-open), detached.
bool ShellExecuteOpen(const std::string& target);

} // namespace platform::win
