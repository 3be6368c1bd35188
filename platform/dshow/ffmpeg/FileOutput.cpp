#include "platform/dshow/ffmpeg/FileOutput.h"

#include "platform/dshow/Codes.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform::dshow::ffmpeg {

namespace {
constexpr int kBufferSize = 64 * 1024;
}

FileOutput::~FileOutput()
{
    Discard();
}

HRESULT FileOutput::Open(const std::string& path)
{
    Discard();
    if (path.empty())
        return E_INVALIDARG;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return HRESULT_FROM_WIN32(errno == ENOENT ? 3 /* path not found */ : 5 /* access denied */);
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    if (buffer)
        m_io = avio_alloc_context(buffer, kBufferSize, 1, this, nullptr, &FileOutput::Write, &FileOutput::Seek);
    if (!m_io) {
        av_free(buffer);
        ::close(fd);
        ::unlink(path.c_str());
        return E_OUTOFMEMORY;
    }
    m_fd = fd;
    m_path = path;
    m_failed = false;
    return S_OK;
}

int FileOutput::Write(void* self, uint8_t* data, int size)
{
    auto* out = static_cast<FileOutput*>(self);
    int done = 0;
    while (done < size) {
        const ssize_t n = ::write(out->m_fd, data + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            out->m_failed = true;
            return AVERROR(errno ? errno : EIO);
        }
        done += static_cast<int>(n);
    }
    return done;
}

int64_t FileOutput::Seek(void* self, int64_t offset, int whence)
{
    auto* out = static_cast<FileOutput*>(self);
    if (whence == AVSEEK_SIZE) {
        const off_t here = ::lseek(out->m_fd, 0, SEEK_CUR);
        const off_t end = ::lseek(out->m_fd, 0, SEEK_END);
        ::lseek(out->m_fd, here, SEEK_SET);
        return end;
    }
    const off_t r = ::lseek(out->m_fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : r;
}

HRESULT FileOutput::Append(const void* data, size_t size)
{
    if (!m_io)
        return E_UNEXPECTED;
    avio_flush(m_io);
    const int64_t end = avio_size(m_io);
    if (end < 0 || avio_seek(m_io, end, SEEK_SET) < 0)
        return E_FAIL;
    avio_write(m_io, static_cast<const unsigned char*>(data), static_cast<int>(size));
    avio_flush(m_io);
    return m_failed || m_io->error ? E_FAIL : S_OK;
}

void FileOutput::Close()
{
    if (m_io) {
        av_freep(&m_io->buffer);
        avio_context_free(&m_io);
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

HRESULT FileOutput::Commit()
{
    if (!m_io)
        return E_UNEXPECTED;
    avio_flush(m_io);
    const bool failed = m_failed || m_io->error;
    const bool synced = ::fsync(m_fd) == 0 || errno == EINVAL;
    if (failed || !synced) {
        Discard();
        return E_FAIL;
    }
    Close();
    m_path.clear();
    return S_OK;
}

void FileOutput::Discard()
{
    const bool had = m_fd >= 0;
    Close();
    if (had && !m_path.empty())
        ::unlink(m_path.c_str());
    m_path.clear();
}

} // namespace platform::dshow::ffmpeg
