/*
 * Gives tests scratch folders, child processes with captured output, reproducible bulk data and
 * fixture sets shared between test programs. The scratch folder objects delete their folder when
 * they end, and one kind also redirects ZORVAN_ROOT, which is state of the whole process. Pattern
 * data comes from one generator, whether built in memory or written in pieces. Shared fixtures
 * live under the build folder, named by a hash of their key, and a file lock lets one caller at a
 * time build a set.
 */
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace zorvan::test {

namespace fs = std::filesystem;

namespace {
fs::path MakeTemp()
{
    // mkdtemp overwrites the six X characters in place, so it needs this writable string, which
    // then holds the real folder name.
    std::string tmpl = (fs::temp_directory_path() / "zorvan-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    return tmpl;
}
} // namespace

// The flag is kept because an unset variable and an empty one must be restored differently. Nested
// objects must end in reverse order, or an outer value comes back too early.
TempRoot::TempRoot() : m_path(MakeTemp())
{
    if (const char* prev = std::getenv("ZORVAN_ROOT")) {
        m_previous = prev;
        m_hadPrevious = true;
    }
    setenv("ZORVAN_ROOT", m_path.c_str(), 1);
}

TempRoot::~TempRoot()
{
    if (m_hadPrevious)
        setenv("ZORVAN_ROOT", m_previous.c_str(), 1);
    else
        unsetenv("ZORVAN_ROOT");
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

TempDir::TempDir() : m_path(MakeTemp()) {}

TempDir::~TempDir()
{
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

CommandResult Run(const std::vector<std::string>& argv, int timeoutSeconds)
{
    CommandResult result;
    if (argv.empty())
        return result;
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Both pipes are close-on-exec, but the copies made by dup2 are not, so the child keeps them
    // just as descriptors 1 and 2.
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<std::string> store(argv);
    std::vector<char*> args;
    for (auto& a : store)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends: a pipe reports its end only when the last writer has
    // closed, so the loop below would otherwise run to the deadline.
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        result.err = "cannot start " + argv[0];
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    bool killed = false;
    char buf[65536];
    while (open > 0) {
        int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now()).count());
        // The count is cut to whole milliseconds, so less than one left already counts as expired,
        // and a timeout of 0 kills at once.
        if (ms <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (poll(fds, 2, ms) <= 0)
            continue;
        // Both pipes are served in turn, since a child blocked on a full error pipe would never
        // finish its output.
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal maps to 128 plus its number, as in shells: SIGKILL, number 9, gives 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (killed)
        result.err += "\n[killed after " + std::to_string(timeoutSeconds) + " s]";
    return result;
}

bool HaveProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((fs::path(dir) / name).c_str(), X_OK) == 0)
            return true;
    return false;
}

std::string ReadFile(const fs::path& file)
{
    // In one read into a string of the file's size: streaming through a string stream copies
    // the data several times over, which under the thread sanitizer took most of a minute for
    // the large downloads the HTTP tests compare.
    std::ifstream in(file, std::ios::binary);
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (!in || error)
        return {};
    std::string data(static_cast<size_t>(size), '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    // A file that shrank gives fewer bytes, so the string is cut to what arrived; the short read
    // also sets the fail state, which skips the step below.
    data.resize(static_cast<size_t>(in.gcount()));
    if (in) {   // it grew meanwhile, or says no size (/proc)
        std::ostringstream rest;
        rest << in.rdbuf();
        data += rest.str();
    }
    return data;
}

void WriteFile(const fs::path& file, const std::string& data)
{
    if (file.has_parent_path())
        fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

namespace {

// A 64-bit xorshift, eight bytes per step: a byte-wise loop over the tens of megabytes the
// HTTP tests send took seconds in the thread sanitizer's build.
class PatternStream {
public:
    // Setting the low bit keeps the state from being zero, where xorshift would stay for ever;
    // seeds 6 and 7 therefore give the same bytes.
    explicit PatternStream(uint32_t seed) : m_x(seed | 1) {}
    // The next `size` bytes (a multiple of eight, except for the last piece).
    void Next(char* out, size_t size)
    {
        for (size_t at = 0; at < size; at += sizeof m_x) {
            m_x ^= m_x << 13;
            m_x ^= m_x >> 7;
            m_x ^= m_x << 17;
            // The last step may be cut: size 10 copies 8 bytes, then 2, and the other 6 are lost
            // to a later call.
            std::memcpy(out + at, &m_x, std::min(sizeof m_x, size - at));
        }
    }

private:
    uint64_t m_x;
};

// Must stay a multiple of eight, here 131072 steps, so that pieces join without a gap and a
// written file equals PatternBytes of the same size and seed.
constexpr size_t kPiece = 1 << 20;

} // namespace

std::string PatternBytes(size_t size, uint32_t seed)
{
    std::string bytes(size, '\0');
    PatternStream(seed).Next(bytes.data(), size);
    return bytes;
}

void WritePatternFile(const fs::path& file, size_t size, uint32_t seed)
{
    if (file.has_parent_path())
        fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    PatternStream pattern(seed);
    std::vector<char> piece(kPiece);
    for (size_t done = 0; done < size;) {
        const size_t n = std::min(kPiece, size - done);
        pattern.Next(piece.data(), n);
        out.write(piece.data(), static_cast<std::streamsize>(n));
        done += n;
    }
}

bool SameContents(const fs::path& a, const fs::path& b)
{
    std::ifstream inA(a, std::ios::binary);
    std::ifstream inB(b, std::ios::binary);
    if (!inA || !inB)
        return false;
    std::vector<char> pieceA(kPiece);
    std::vector<char> pieceB(kPiece);
    for (;;) {
        inA.read(pieceA.data(), static_cast<std::streamsize>(kPiece));
        inB.read(pieceB.data(), static_cast<std::streamsize>(kPiece));
        const auto n = inA.gcount();
        if (n != inB.gcount() || std::memcmp(pieceA.data(), pieceB.data(), static_cast<size_t>(n)) != 0)
            return false;
        // The counts match here, so a short read means both files ended. Files of exactly one
        // piece need a second round, which reads 0 bytes from each.
        if (n < static_cast<std::streamsize>(kPiece))
            return true;
    }
}

fs::path SourceDir()
{
    const char* s = std::getenv("ZORVAN_SOURCE_DIR");
    return s ? fs::path(s) : fs::current_path();
}

fs::path BinaryDir()
{
    // Test programs live in <build>/bin.
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path().parent_path();
}

namespace {
// A name for the key's folder: its readable start and a hash of all of it (FNV-1a).
std::string FixtureFolderName(const std::string& key)
{
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : key) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    // The readable part ends at the first bar or after 40 characters: "clip 1|x" gives clip_1.
    // Keys alike in this part still differ by the hash.
    std::string readable;
    for (char c : key.substr(0, std::min<size_t>(key.find('|'), 40)))
        readable += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    char hex[17];
    std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(hash));
    return readable + "-" + hex;
}
} // namespace

// Calls make only when the key's folder does not exist yet; make fills the folder it is given and
// returns an empty string, or the reason it failed. A failure gives an empty path.
fs::path SharedFixtures(const std::string& key, const std::function<std::string(const fs::path&)>& make,
                        std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return fs::path();
    };
    const fs::path base = BinaryDir() / "test-fixtures";
    std::error_code ec;
    fs::create_directories(base, ec);
    const std::string name = FixtureFolderName(key);
    const fs::path dir = base / name;
    const fs::path lockFile = base / (name + ".lock");
    // The lock file stands beside the folder, which itself appears by rename. Close-on-exec keeps
    // the lock out of programs that make starts.
    const int lock = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0)
        return fail("cannot open " + lockFile.string() + ": " + std::strerror(errno));
    while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::string why;
    // Checked under the lock, so a caller that waited while another built the set finds it here
    // and skips make.
    if (!fs::is_directory(dir, ec)) {
        // Made beside the final folder and renamed into place, so a folder that exists is whole.
        const fs::path partial = base / (name + ".partial");
        fs::remove_all(partial, ec);
        fs::create_directories(partial, ec);
        // Sets of older builds that no run has used for a day go first.
        const auto stale = fs::file_time_type::clock::now() - std::chrono::hours(24);
        // The partial folder was created a moment ago, so its fresh time spares it; lock files are
        // not directories and stay.
        for (const auto& entry : fs::directory_iterator(base, ec))
            if (entry.is_directory(ec) && entry.last_write_time(ec) < stale)
                fs::remove_all(entry.path(), ec);
        why = make(partial);
        if (why.empty())
            fs::rename(partial, dir, ec);
        if (why.empty() && ec)
            why = "cannot keep the fixtures in " + dir.string() + ": " + ec.message();
        if (!why.empty())
            fs::remove_all(partial, ec);
    }
    if (why.empty())
        fs::last_write_time(dir, fs::file_time_type::clock::now(), ec); // in use: not stale
    flock(lock, LOCK_UN);
    close(lock);
    return why.empty() ? dir : fail(why);
}

std::string ProgramStamp()
{
    struct stat st{};
    if (stat("/proc/self/exe", &st) != 0)
        return "unknown";
    return std::to_string(st.st_size) + "." + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
}

// The stamp is the whole content, not a digest, so a touched file keeps its stamp while an edit
// changes it.
std::string FileStamp(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return "missing:" + file.string();
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace zorvan::test
