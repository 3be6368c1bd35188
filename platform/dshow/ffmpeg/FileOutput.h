#pragma once
// The layer's file output for filters that write a file themselves (the MP3 encoders): an
// AVIOContext with positioned writes over a descriptor this object opens, so that libavformat
// never opens a file by name (a name is never taken for a protocol or a URL).
//
// Contract: Open creates or truncates the file (0644 before the umask). Commit flushes and
// closes it; Discard (and the destructor of an uncommitted output) closes and removes it, so
// a run that fails leaves no half-written file. Used by one thread at a time.
#include "platform/dshow/ffmpeg/LibAv.h"

#include <string>

namespace platform::dshow::ffmpeg {

class FileOutput {
public:
    FileOutput() = default;
    ~FileOutput();
    FileOutput(const FileOutput&) = delete;
    FileOutput& operator=(const FileOutput&) = delete;

    HRESULT Open(const std::string& path);
    AVIOContext* Io() const { return m_io; }
    bool IsOpen() const { return m_fd >= 0; }
    // Appends bytes at the end of the file (after the muxer is done).
    HRESULT Append(const void* data, size_t size);
    HRESULT Commit();
    void Discard();

private:
    static int Write(void* self, uint8_t* data, int size);
    static int64_t Seek(void* self, int64_t offset, int whence);
    void Close();

    std::string m_path;
    int m_fd = -1;
    bool m_failed = false;
    AVIOContext* m_io = nullptr;
};

} // namespace platform::dshow::ffmpeg
