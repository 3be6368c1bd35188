/*
 * Starts programs with posix_spawn and waits for them to end. CreateProcess builds the argument
 * and environment arrays and returns the child's id; the caller then owes it a WaitForProcess,
 * which also reaps it. ShellExecuteOpen joins the two, leaving the wait to a background thread.
 */
#include "platform/win/Process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace platform::win {

std::optional<pid_t> CreateProcess(const std::string& program, const std::vector<std::string>& args,
                                   const SpawnOptions& options)
{
    std::vector<std::string> argvStore;
    argvStore.push_back(program);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once argvStore is complete, because growing the vector would move
    // the strings. The same holds for envStore below.
    for (auto& a : argvStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    for (char** e = environ; e && *e; ++e)
        envStore.emplace_back(*e);
    envStore.insert(envStore.end(), options.extraEnv.begin(), options.extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file is opened in the child as descriptor 1, so the caller's own output is untouched; an
    // existing file is emptied.
    if (options.stdoutFile)
        posix_spawn_file_actions_addopen(&actions, 1, options.stdoutFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (options.stderrFile)
        posix_spawn_file_actions_addopen(&actions, 2, options.stderrFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (options.detach)
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

    pid_t pid = 0;
    // Only a bare name such as "xdg-open" is searched in PATH; one with a slash is used as a path.
    int rc = program.find('/') == std::string::npos
                 ? posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
                 : posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawn returns its error instead of setting errno, so it is stored after the
        // clean-up calls, which might change errno.
        errno = rc;
        return std::nullopt;
    }
    return pid;
}

bool WaitForProcess(pid_t pid, uint32_t milliseconds, int* exitCode)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        int status = 0;
        // Without a limit waitpid blocks; with one it only looks, and the loop repeats that every
        // 5 ms.
        pid_t r = waitpid(pid, &status, milliseconds == 0xFFFFFFFFu ? 0 : WNOHANG);
        if (r == pid) {
            // A child ended by signal 9 reports 137.
            if (exitCode)
                *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        // An interrupted wait is retried. Other errors also give false, for instance when the
        // process is not our child or was already reaped.
        if (r < 0 && errno != EINTR)
            return false;
        // Checked after waitpid, so a limit of 0 still looks once.
        if (milliseconds != 0xFFFFFFFFu && std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// True means that xdg-open was started, not that it could open the target; its exit code is not
// looked at.
bool ShellExecuteOpen(const std::string& target)
{
    SpawnOptions options;
    options.detach = true;
    auto pid = CreateProcess("xdg-open", {target}, options);
    if (!pid)
        return false;
    // Reap it in the background so no zombie is left.
    std::thread([p = *pid] { WaitForProcess(p, 0xFFFFFFFFu); }).detach();
    return true;
}

} // namespace platform::win
