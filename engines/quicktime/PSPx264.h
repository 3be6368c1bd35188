#pragma once
// The PSP H.264 road's x264 run: the job that collects the pictures in a raw planar file, the
// console pipe that runs the x264 adapter (<program folder>/x264/x264) and reads its output, and
// the parser of the adapter's "(x%)" progress.
//
// Contract
// - CPSPx264Job: OpenInput -> WriteFrame ... -> CloseInput -> Start, then its done event is
//   signalled when the child has ended (or could not start). The raw input and the x264 output
//   are O_EXCL files in the user's 0700 temp folder; the owner deletes them (DeleteFiles), also
//   after a failure. One thread drives a job; the console's reader thread only reports progress.
// - CConsolePipe::Run takes an argv array (no shell) and starts the child in a process group of
//   its own with stdout and stderr into one pipe; a reader thread hands the output on in chunks of
//   at most 255 bytes (OnOutput, on that thread; a chunk may hold part of a line or several) and,
//   when the pipe ends, reaps the child, calls OnOutput(nullptr) and sets the done event.
//   Terminate stops the child's group (SIGTERM, SIGKILL after the grace time) and returns once
//   it is reaped. Close (and the destructor) terminate a child that still runs and join the
//   reader.
#include "platform/win/Sync.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bnx {

// The figure of the last parenthesised group that holds a "%" in `text`, truncated; 0 when
// there is none.
int32_t ParseX264Percent(const std::string& text);

// A new base name in the user's 0700 temp folder (no file is left under it); empty when the
// folder cannot be had. Every call gives another.
std::string MakeTempFileBase();

class CConsolePipe {
public:
    static constexpr uint32_t kEchoCommand = 0x4;
    explicit CConsolePipe(bool noEcho);
    virtual ~CConsolePipe();
    CConsolePipe(const CConsolePipe&) = delete;
    CConsolePipe& operator=(const CConsolePipe&) = delete;

    // 0 started; 1 empty command or the child cannot start; 2 a child runs already, or a pipe or
    // the reader thread cannot be made. Not 0: Close has run (the done event is set).
    int Run(const std::vector<std::string>& argv);
    bool WriteInput(const std::string& text);
    void Close();
    // SIGTERM to the child's group, SIGKILL after `grace`; returns once the child is reaped.
    void Terminate(std::chrono::milliseconds grace);

    void SetDoneEvent(platform::win::Handle event) { m_hDone = std::move(event); }
    const platform::win::Handle& GetDoneEvent() const { return m_hDone; }
    // The child's exit code once reaped (128 + signal when killed), -1 before or without one.
    int GetExitCode() const { return m_iExitCode.load(); }
    // When the child last wrote something (or started).
    std::chrono::steady_clock::time_point GetLastOutput() const;
    pid_t GetProcessId() const { return m_Pid; }

    uint32_t m_uFlags = 0;

protected:
    // Output text, or null at the end; on the reader thread.
    virtual void OnOutput(const char* text) { (void)text; }

private:
    void ReadOutput();
    void CloseFds();

    bool m_bNoEcho;
    std::thread m_Reader;
    pid_t m_Pid = -1;
    int m_InputFd = -1;
    int m_OutputFd = -1;
    std::mutex m_ChildLock;             // guards m_bReaped against a kill of a reaped group
    bool m_bReaped = true;
    std::atomic<int> m_iExitCode{-1};
    std::atomic<int64_t> m_LastOutput{0};
    platform::win::Handle m_hDone;
};

// What the x264 stage reports to: the two-pass writer. Answers -2019 when the user stopped.
class IPSPx264Progress {
public:
    enum Message { Start, Update, End };
    virtual ~IPSPx264Progress() = default;
    virtual int32_t X264Progress(Message message, int32_t fraction) = 0;
};

class CPSPx264Console final : public CConsolePipe {
public:
    CPSPx264Console() : CConsolePipe(true) {}
    ~CPSPx264Console() override { Close(); }
    // Set before x264 starts.
    void SetWriter(IPSPx264Progress* writer) { m_pWriter = writer; }

protected:
    void OnOutput(const char* text) override;

private:
    IPSPx264Progress* m_pWriter = nullptr;
    bool m_bFirstLine = true;   // per job: its first output reports the stage's start
};

class CPSPx264Job {
public:
    CPSPx264Job(int32_t bitRateKbps, float fps, int32_t width, int32_t height, int32_t quality, int32_t keyInterval);
    ~CPSPx264Job();
    CPSPx264Job(const CPSPx264Job&) = delete;
    CPSPx264Job& operator=(const CPSPx264Job&) = delete;

    // An HRESULT: E_UNEXPECTED when the raw file cannot be made.
    int32_t OpenInput();
    // A 24-bit BGR picture of `width` x `height` (rows `stride` bytes apart), converted to
    // full-range planar 4:2:0 of the job's size (made even; 320x240 when none) and appended: 0 (also for a picture that cannot be
    // converted, which is dropped), 1 a short write, E_UNEXPECTED no picture memory.
    int32_t WriteFrame(const uint8_t* bgr, int32_t stride, int32_t width, int32_t height);
    // 0, or -2 when the file cannot be closed whole.
    int32_t CloseInput();
    // Starts the adapter: an HRESULT.
    int32_t Start();
    // Deletes the raw input and the x264 output (when made) and clears their paths.
    void DeleteFiles();

    CPSPx264Console& Console() { return m_Console; }
    const platform::win::Handle& GetDoneEvent() const { return m_hDone; }
    const std::string& GetOutputPath() const { return m_szOutputPath; }
    const std::string& GetInputPath() const { return m_szInputPath; }
    int64_t GetFrameCount() const { return m_llFrames; }

    // The folder the adapter is looked for in ("<folder>x264/x264"); the program folder unless a
    // test names another.
    static void SetProgramFolderForTests(const std::string& folder);

private:
    CPSPx264Console m_Console;
    int32_t m_iBitRate;
    float m_fFps;
    int32_t m_iWidth;
    int32_t m_iHeight;
    int32_t m_iQuality;
    int32_t m_iKeyInterval;
    std::string m_szOutputPath;
    std::string m_szInputPath;
    std::FILE* m_pInput = nullptr;
    int64_t m_llFrames = 0;
    platform::win::Handle m_hDone;
};

} // namespace bnx
