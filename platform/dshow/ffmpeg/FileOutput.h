#pragma once
// The layer's one way of writing files: positioned writes into a file this code opens, and an
// AVIOContext whose writes and seeks become positioned writes on a target. Every filter that
// writes a file goes through here: the File Writer and the File Sinker write what reaches
// their pins into an OutputFile; a muxer filter drives libavformat through an AvioOutput whose
// target turns the bytes into MEDIATYPE_Stream samples (start time = byte offset) for the
// File Writer; filters that take a file name themselves (the MP3 encoders, the FLV encoder)
// use FileOutput, an AvioOutput straight over an OutputFile. libavformat never opens a file
// by name here, so a name is never taken for a protocol or a URL.
//
// Errors are HRESULTs carrying the Windows error that matches the errno: ENOSPC, EDQUOT and
// EFBIG (a file size limit) give 0x80070070 (disk full), EACCES/EPERM/EROFS 0x80070005,
// ENOENT/ENOTDIR 0x80070003. Writing past a file size limit (ulimit -f) would end the process
// with SIGXFSZ; the first OutputFile opened sets that signal to be ignored (when it still has
// its default action), so the limit becomes an EFBIG error of the write.
//
// Every class here is used by one thread at a time.
#include "platform/dshow/ffmpeg/LibAv.h"

#include <cstdint>
#include <string>

namespace platform::dshow::ffmpeg {

inline constexpr HRESULT HRESULT_DISK_FULL = platform::com::MakeHResult(0x80070070u);

// The HRESULT of a failed file call's errno (see above; other errors give 0x8007045D, an I/O
// device error).
HRESULT HresultFromErrno(int error);

// Where positioned bytes go.
struct PositionedTarget {
    virtual ~PositionedTarget() = default;
    // Writes `size` bytes at byte `offset`; the first failure is returned (and every later
    // call fails with it too).
    virtual HRESULT WriteAt(int64_t offset, const void* data, size_t size) = 0;
};

// A file written by positioned writes.
// - Open creates the file or truncates it (0644 before the umask); Check tells whether Open
//   would succeed without leaving a file behind that was not there before.
// - Commit syncs and closes the file and keeps it; Remove (and the destructor of a file that
//   was opened and not committed) closes and deletes it, so a run that fails leaves no
//   half-written file.
class OutputFile final : public PositionedTarget {
public:
    OutputFile() = default;
    ~OutputFile() override;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    static HRESULT Check(const std::string& path);
    HRESULT Open(const std::string& path);
    bool IsOpen() const { return m_fd >= 0; }
    HRESULT WriteAt(int64_t offset, const void* data, size_t size) override;
    // Bytes written so far (the end of the furthest write).
    int64_t Size() const { return m_size; }
    HRESULT Commit();
    void Remove();
    // The first write error, S_OK while none.
    HRESULT Error() const { return m_error; }

private:
    std::string m_path;
    int m_fd = -1;
    int64_t m_size = 0;
    HRESULT m_error = 0;
};

// An AVIOContext (seekable, 64 KiB buffer) over a target: a write goes to the target at the
// context's current position, a seek moves that position. The target is borrowed and must
// outlive the context.
class AvioOutput {
public:
    AvioOutput() = default;
    ~AvioOutput();
    AvioOutput(const AvioOutput&) = delete;
    AvioOutput& operator=(const AvioOutput&) = delete;

    HRESULT Open(PositionedTarget* target);
    AVIOContext* Io() const { return m_io; }
    // Flushes the buffer; the first error of the target (or of the context) or S_OK.
    HRESULT Flush();
    // Bytes written (the end of the furthest write).
    int64_t Size() const { return m_end; }
    void Close();

private:
    static int Write(void* self, uint8_t* data, int size);
    static int64_t Seek(void* self, int64_t offset, int whence);

    PositionedTarget* m_target = nullptr;
    AVIOContext* m_io = nullptr;
    int64_t m_pos = 0;
    int64_t m_end = 0;
    HRESULT m_error = 0;
};

// A file of its own for a filter that takes a file name: an AvioOutput over an OutputFile.
// Contract: Open creates or truncates the file. Commit flushes, syncs and closes it; Discard
// (and the destructor of an uncommitted output) closes and removes it.
class FileOutput {
public:
    FileOutput() = default;
    ~FileOutput();
    FileOutput(const FileOutput&) = delete;
    FileOutput& operator=(const FileOutput&) = delete;

    HRESULT Open(const std::string& path);
    AVIOContext* Io() const { return m_avio.Io(); }
    bool IsOpen() const { return m_file.IsOpen(); }
    // Appends bytes at the end of the file (after the muxer is done).
    HRESULT Append(const void* data, size_t size);
    HRESULT Commit();
    void Discard();
    // The first error of writing the file (what libavformat reports only as an I/O error),
    // S_OK while none.
    HRESULT Error() const { return m_file.Error(); }

private:
    OutputFile m_file;
    AvioOutput m_avio;
};

} // namespace platform::dshow::ffmpeg
