/*
 * A job gathers BGR pictures into a raw planar temporary file and then runs x264 over that file as
 * a child process. CPSPx264Job::Start builds the argument list and hands it to CConsolePipe::Run,
 * whose reader thread passes each chunk of output to OnOutput, where it becomes a progress figure
 * for the writer. The same thread reaps the child and signals the job's done event, so whoever
 * waits on that event needs no contact with the process. The driving thread and the reader share
 * the process id and the reaped flag, and m_ChildLock keeps a kill from racing with the reaping.
 */
#include "engines/quicktime/PSPx264.h"

#include "engine/model/AVImageInfo.h"
#include "engines/quicktime/QuickTimeTempFiles.h"
#include "foundation/log/LogClient.h"
#include "foundation/sys/SystemHelpers.h"
#include "platform/com/HResult.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace bnx {

using namespace platform::com;

namespace {

constexpr int kCatX264Job = 58;
// The picture size of a job that names none.
constexpr int32_t kX264PictureWidth = 320;
constexpr int32_t kX264PictureHeight = 240;

// 4:2:0 pictures have whole chroma samples: even sizes, at least 2.
int32_t EvenSize(int32_t size, int32_t fallback)
{
    // Clearing the lowest bit rounds odd sizes down: 321 becomes 320, while 1 becomes 0 and is
    // lifted to 2. Zero and negative sizes take the fallback.
    return size > 0 ? std::max(2, size & ~1) : fallback;
}
constexpr int32_t kX264ProgressAborted = -2019;

// Guards the folder string below, which a static setter writes while any job's Start may be
// copying it.
std::mutex g_programFolderLock;
std::string g_programFolderForTests;

// A bare tick count fits the atomic m_LastOutput. GetLastOutput rebuilds the time point from the
// same steady_clock duration, so the two must keep using one clock.
int64_t X264NowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

} // namespace

// Walks the groups from left to right and keeps the latest one that holds a '%', so the newest
// figure in a chunk wins: "(5%) (41.9%)" leaves "41.9%", which loses its last character and is
// truncated to 41.
int32_t ParseX264Percent(const std::string& text)
{
    std::string candidate;
    size_t pos = 0;
    for (;;) {
        const size_t open = text.find('(', pos);
        const size_t close = text.find(')', pos);
        std::string group;
        if (close != std::string::npos) {
            // Output arrives in arbitrary pieces, so a chunk can begin inside a group. For "42%)"
            // there is no '(' and the text from the start up to ')' is taken, giving 42.
            if (open == std::string::npos)
                group = text.substr(0, close);
            else if (open < close)
                group = text.substr(open + 1, close - open - 1);
        }
        if (!group.empty() && group.find('%') != std::string::npos)
            candidate = group;
        if (open == std::string::npos || close == std::string::npos)
            break;
        // Going on behind the ')' makes every round advance, so the loop ends.
        pos = close + 1;
    }
    if (candidate.empty())
        return 0;
    candidate.pop_back();
    return static_cast<int32_t>(std::strtod(candidate.c_str(), nullptr));
}

std::string MakeTempFileBase()
{
    // The name is held by an empty file only while it is chosen: the files made under the base
    // are O_EXCL in a folder only this user writes to.
    const auto made = MakeQuickTimeTempFile("", ".tmp");
    if (!made)
        return {};
    std::string base = made->string();
    ::unlink(base.c_str());
    // Cuts off the four characters of ".tmp", leaving a stem to which callers add their own
    // suffix, such as "_inputYUV420".
    base.resize(base.size() - 4);
    return base;
}

// ---------------------------------------------------------------------------------------
// Console pipe

CConsolePipe::CConsolePipe(bool noEcho) : m_bNoEcho(noEcho) {}

// A derived class that overrides OnOutput must call Close in its own destructor, as
// CPSPx264Console does. By the time this one runs the derived part is gone, while the reader
// thread could still be calling into it.
CConsolePipe::~CConsolePipe() { Close(); }

std::chrono::steady_clock::time_point CConsolePipe::GetLastOutput() const
{
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(m_LastOutput.load()));
}

int CConsolePipe::Run(const std::vector<std::string>& argv)
{
    // The reader stays joinable after its child has ended, until Close or Terminate joins it. A
    // finished run therefore still counts as present here, and Close has to come before the next
    // start.
    if (m_Reader.joinable()) {
        if ((m_uFlags & kEchoCommand) && !argv.empty()) {
            std::string line;
            for (const auto& a : argv)
                line += (line.empty() ? "" : " ") + a;
            WriteInput(line + "\r\n");
            return 0;
        }
        return 2;
    }
    // Close also sets the done event, so a thread waiting for the job wakes up even though no
    // child ever ran.
    const auto fail = [this](int code) {
        Close();
        return code;
    };
    if (argv.empty() || argv[0].empty())
        return fail(1);
    // "out" carries the child's output to the reader and "in" feeds its standard input.
    // Close-on-exec keeps the raw ends out of the child; the copies that dup2 puts on 0, 1 and 2
    // stay open across the exec.
    int out[2] = {-1, -1}, in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0)
        return fail(2);
    if (::pipe2(in, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return fail(2);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 means a new group whose id equals the child's pid. That is why Terminate can signal
    // -m_Pid and reach the child's own helpers without touching this process.
    posix_spawnattr_setpgroup(&attr, 0);
    // Blocked and ignored signals are inherited across exec. Without the empty mask and the
    // default handlers, a child started from a thread that blocks SIGTERM would not react to
    // Terminate.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The pointers borrow from the strings in argv, which outlive the spawn call. The list has to
    // end with a null.
    std::vector<char*> cargv;
    for (const auto& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn takes cargv[0] as a path without searching PATH, and returns the error number
    // instead of setting errno, hence strerror(spawned) below.
    const int spawned = posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    // Only the parent's own ends remain open. If it had kept out[1], ReadOutput would never see
    // the end of the pipe. Both are stored before the result is checked so that Close can release
    // them after a failed start.
    m_InputFd = in[1];
    m_OutputFd = out[0];
    if (spawned != 0) {
        g_log.PrintA(1, kCatX264Job, "CConsolePipe::Run: %s cannot be started (%s)\n", cargv[0],
                     std::strerror(spawned));
        return fail(1);
    }
    {
        std::lock_guard lock(m_ChildLock);
        m_Pid = pid;
        // Set before the reader thread exists: that thread reads m_Pid, and Close looks at this
        // flag to decide whether a child has to be stopped.
        m_bReaped = false;
    }
    m_iExitCode = -1;
    m_LastOutput = X264NowTicks();
    try {
        m_Reader = std::thread(&CConsolePipe::ReadOutput, this);
    } catch (...) {
        return fail(2);
    }
    // CPSPx264Console passes noEcho as true, so a job's command line is not written to x264's
    // standard input here.
    if ((m_uFlags & kEchoCommand) && !m_bNoEcho) {
        std::string line;
        for (const auto& a : argv)
            line += (line.empty() ? "" : " ") + a;
        WriteInput(line + "\r\n");
    }
    return 0;
}

bool CConsolePipe::WriteInput(const std::string& text)
{
    if (m_InputFd < 0)
        return false;
    size_t done = 0;
    // A pipe may accept only part of the text, so the rest is offered again from "done". The call
    // blocks while the pipe is full.
    while (done < text.size()) {
        const ssize_t n = ::write(m_InputFd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void CConsolePipe::ReadOutput()
{
    char chunk[256];
    for (;;) {
        // One byte less than the buffer, leaving room for the terminating zero at chunk[255] at
        // most.
        const ssize_t n = ::read(m_OutputFd, chunk, 255);
        if (n < 0 && errno == EINTR)
            continue;
        // A read of 0 means every write end is closed. A helper process that inherited the child's
        // output keeps the loop going even after the child itself has exited.
        if (n <= 0)
            break;
        chunk[n] = '\0';
        m_LastOutput = X264NowTicks();
        OnOutput(chunk);
    }
    // Waited for without reaping, so a Terminate under the lock never signals a reused id.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(m_Pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
        // The waitid above has already seen the exit, so waitpid returns at once and the lock is
        // held only briefly.
        std::lock_guard lock(m_ChildLock);
        int status = 0;
        while (::waitpid(m_Pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_bReaped = true;
        // An exit with 3 is stored as 3, a death by SIGKILL (9) as 137.
        m_iExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    }
    // Called outside the lock and before the event is set, so a thread woken by the event finds
    // the exit code stored and the last callback finished.
    OnOutput(nullptr);
    if (m_hDone)
        platform::win::SetEvent(m_hDone);
}

// Must not be called from OnOutput: the reader thread would wait for and join itself. Without a
// done event there is nothing to wait on, and SIGKILL follows SIGTERM at once.
void CConsolePipe::Terminate(std::chrono::milliseconds grace)
{
    {
        std::lock_guard lock(m_ChildLock);
        if (m_bReaped || m_Pid <= 0)
            return;
        ::kill(-m_Pid, SIGTERM);
    }
    // The reader reaps the child once its output ends, and sets the done event.
    if (m_Reader.joinable() && m_hDone &&
        platform::win::WaitForSingleObject(m_hDone, static_cast<uint32_t>(grace.count())) == platform::win::WAIT_OBJECT_0) {
        m_Reader.join();
        return;
    }
    {
        // The reader may have reaped the child during the wait, so the flag is read again before
        // the second signal.
        std::lock_guard lock(m_ChildLock);
        if (!m_bReaped)
            ::kill(-m_Pid, SIGKILL);
    }
    if (m_Reader.joinable())
        m_Reader.join();
}

void CConsolePipe::CloseFds()
{
    if (m_InputFd >= 0)
        ::close(m_InputFd);
    if (m_OutputFd >= 0)
        ::close(m_OutputFd);
    m_InputFd = m_OutputFd = -1;
}

void CConsolePipe::Close()
{
    if (m_Reader.joinable()) {
        bool running = false;
        {
            std::lock_guard lock(m_ChildLock);
            running = !m_bReaped;
        }
        if (running)
            Terminate(std::chrono::milliseconds(2000));
        if (m_Reader.joinable())
            m_Reader.join();
    }
    // Comes after the join because the reader still uses m_OutputFd until then; a descriptor
    // closed earlier could be reused for another file under its feet.
    CloseFds();
    if (m_hDone)
        platform::win::SetEvent(m_hDone);
}

// ---------------------------------------------------------------------------------------
// x264 console

void CPSPx264Console::OnOutput(const char* text)
{
    if (!text || !m_pWriter)
        return;
    // The text of the first chunk is not parsed; it only tells the writer that the stage has
    // begun.
    if (m_bFirstLine) {
        m_bFirstLine = false;
        m_pWriter->X264Progress(IPSPx264Progress::Start, 0);
        return;
    }
    // The writer takes a fraction in which 65536 is the whole, so 50 percent is sent as 32768.
    const int32_t percent = ParseX264Percent(text);
    // A stop is answered by the writer's wait, which ends the child; nothing to wait for here.
    (void)(m_pWriter->X264Progress(IPSPx264Progress::Update, percent * 65536 / 100) == kX264ProgressAborted);
}

// ---------------------------------------------------------------------------------------
// Job

CPSPx264Job::CPSPx264Job(int32_t bitRateKbps, float fps, int32_t width, int32_t height, int32_t quality,
                         int32_t keyInterval)
    : m_iBitRate(bitRateKbps), m_fFps(fps), m_iWidth(EvenSize(width, kX264PictureWidth)),
      m_iHeight(EvenSize(height, kX264PictureHeight)), m_iQuality(quality),
      m_iKeyInterval(keyInterval), m_hDone(platform::win::CreateEvent(true, false))
{
}

// The console goes first, so no callback reaches the writer afterwards. The temporary files are
// left in place; only DeleteFiles removes them.
CPSPx264Job::~CPSPx264Job()
{
    m_Console.Close();
    if (m_pInput)
        std::fclose(m_pInput);
}

void CPSPx264Job::SetProgramFolderForTests(const std::string& folder)
{
    std::lock_guard lock(g_programFolderLock);
    g_programFolderForTests = folder;
}

int32_t CPSPx264Job::OpenInput()
{
    if (m_pInput)
        return E_UNEXPECTED;
    const std::string base = MakeTempFileBase();
    if (base.empty())
        return E_UNEXPECTED;
    const std::string path = base + "_inputYUV420";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return E_UNEXPECTED;
    // Stored before fdopen, so DeleteFiles also finds the file when the stream cannot be made.
    m_szInputPath = path;
    m_pInput = ::fdopen(fd, "wb");
    if (!m_pInput) {
        ::close(fd);
        return E_UNEXPECTED;
    }
    m_llFrames = 0;
    g_log.PrintA(0, kCatX264Job, "Write Input YUV420 file to: %s\n", path.c_str());
    return S_OK;
}

int32_t CPSPx264Job::WriteFrame(const uint8_t* bgr, int32_t stride, int32_t width, int32_t height)
{
    if (!m_pInput || !bgr || width <= 0 || height <= 0)
        return 0;
    AVPictureHeader header;
    header.data[0] = const_cast<uint8_t*>(bgr);
    header.linesize[0] = stride;
    AVImageInfo source(PixelFormat::BGR24, width, height, &header);
    // The size x264 is told on its command line: raw pictures of any other size would be cut
    // into frames at the wrong places.
    AVImageInfo planar(PixelFormat::YUVJ420P, m_iWidth, m_iHeight);
    if (!planar.Allocate())
        return E_UNEXPECTED;
    if (!ConvertImage(source, planar))
        return 0;   // dropped
    // Each chroma plane has half the width and half the height: at 320x240 a picture takes 76800 +
    // 2 * 19200 = 115200 bytes.
    const int32_t widths[3] = {m_iWidth, m_iWidth / 2, m_iWidth / 2};
    const int32_t heights[3] = {m_iHeight, m_iHeight / 2, m_iHeight / 2};
    for (int plane = 0; plane < 3; ++plane)
        for (int32_t row = 0; row < heights[plane]; ++row) {
            // Rows are written one by one because linesize may be larger than the visible width,
            // while the raw format has no padding.
            const uint8_t* line = planar.m_Picture.data[plane] + static_cast<ptrdiff_t>(row) * planar.m_Picture.linesize[plane];
            if (std::fwrite(line, 1, static_cast<size_t>(widths[plane]), m_pInput) != static_cast<size_t>(widths[plane]))
                return 1;
        }
    // Only pictures written whole are counted, not dropped ones or those cut by a short write.
    ++m_llFrames;
    return 0;
}

int32_t CPSPx264Job::CloseInput()
{
    if (!m_pInput)
        return 0;
    // ferror also brings up a write that failed earlier. fclose runs whatever the flush gave and
    // releases the stream even when it reports an error, so the pointer is cleared in both cases.
    const bool ok = std::fflush(m_pInput) == 0 && !std::ferror(m_pInput);
    const bool closed = std::fclose(m_pInput) == 0;
    m_pInput = nullptr;
    return ok && closed ? 0 : -2;
}

// CloseInput has to come first: until then the last pictures may still sit in the stdio buffer,
// where the child cannot read them.
int32_t CPSPx264Job::Start()
{
    if (m_szInputPath.empty())
        return E_UNEXPECTED;
    if (m_szOutputPath.empty()) {
        const std::string base = MakeTempFileBase();
        if (base.empty())
            return E_UNEXPECTED;
        const std::string path = base + "_outputH264.mp4";
        // Held by this job until it is deleted; the adapter writes into it.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return E_UNEXPECTED;
        ::close(fd);
        m_szOutputPath = path;
    }
    m_Console.SetDoneEvent(m_hDone);
    std::string folder;
    {
        std::lock_guard lock(g_programFolderLock);
        folder = g_programFolderForTests;
    }
    if (folder.empty() && !GetProgramFolderShortPath(folder))
        return E_UNEXPECTED;
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    char fps[32];
    std::snprintf(fps, sizeof fps, "%2.2f", static_cast<double>(m_fFps));
    // Each element arrives as one argument, so paths with blanks need no quoting. The last one,
    // for example "320x240", must match the size WriteFrame converts to, as the raw file has no
    // header to tell it.
    const std::vector<std::string> argv = {
        folder + "x264/x264", "--pass", "1", "--bitrate", std::to_string(m_iBitRate), "--subme",
        std::to_string(m_iQuality), "--keyint", std::to_string(m_iKeyInterval), "--analyse", "none", "--direct",
        "none", "--me", "dia", "--threads", "1", "--fps", fps, "--progress", "--no-psnr", "--output",
        m_szOutputPath, m_szInputPath, std::to_string(m_iWidth) + "x" + std::to_string(m_iHeight)};
    return m_Console.Run(argv) == 0 ? S_OK : E_FAIL;
}

void CPSPx264Job::DeleteFiles()
{
    // Stops the child before its files are removed, so it no longer writes to the output.
    m_Console.Close();
    if (m_pInput) {
        std::fclose(m_pInput);
        m_pInput = nullptr;
    }
    for (std::string* path : {&m_szOutputPath, &m_szInputPath})
        if (!path->empty()) {
            RemoveQuickTimeTempFile(*path);
            // An empty path marks the file as gone: a second call does nothing, and Start refuses
            // until OpenInput has run again.
            path->clear();
        }
}

} // namespace bnx
