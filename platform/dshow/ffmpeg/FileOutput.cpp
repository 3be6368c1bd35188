/*
 * Carries a muxer's output to disk as positioned writes. libavformat calls AvioOutput's Write and
 * Seek, which keep a position and pass the bytes to the target; OutputFile puts them at that
 * offset. Errors stick in both classes until their next Open, because libavformat itself reports
 * little more than an I/O error. FileOutput opens the file before the AVIO context and closes them
 * in reverse, since the context borrows the file. Commit is the one way a regular file survives
 * being closed here.
 */
#include "platform/dshow/ffmpeg/FileOutput.h"

#include "platform/dshow/Codes.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::dshow::ffmpeg {

namespace {

constexpr int kBufferSize = 64 * 1024;

void IgnoreFileSizeSignal()
{
    // Signal actions belong to the whole process, so this is done once, and a handler the host
    // program installed stays.
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current = {};
        if (sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            std::signal(SIGXFSZ, SIG_IGN);
    });
}

} // namespace

HRESULT HresultFromErrno(int error)
{
    switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        // A file that may grow no further is a full disk to whoever wrote it: the job that
        // wrote it answers "disk full" either way.
        return HRESULT_DISK_FULL;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return HRESULT_FROM_WIN32(5);
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
        return HRESULT_FROM_WIN32(3);
    default:
        // 1117 is 0x45D, which gives 0x8007045D.
        return HRESULT_FROM_WIN32(1117);
    }
}

// ---- OutputFile ----

OutputFile::~OutputFile()
{
    Remove();
}

HRESULT OutputFile::Check(const std::string& path)
{
    if (path.empty())
        return E_INVALIDARG;
    // O_EXCL proves that this call made the file, so the unlink cannot hit one that was there
    // before.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return S_OK;
    }
    if (errno != EEXIST)
        return HresultFromErrno(errno);
    // Opened without O_TRUNC, so the existing contents survive the check.
    const int existing = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (existing < 0)
        return HresultFromErrno(errno);
    ::close(existing);
    return S_OK;
}

HRESULT OutputFile::Open(const std::string& path)
{
    // An earlier uncommitted file is deleted here even if the new path then turns out to be
    // unusable.
    Remove();
    if (path.empty())
        return E_INVALIDARG;
    IgnoreFileSizeSignal();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return HresultFromErrno(errno);
    m_fd = fd;
    // Set after the open succeeded, so Remove never unlinks a path that could not be opened.
    m_path = path;
    m_size = 0;
    m_error = S_OK;
    return S_OK;
}

HRESULT OutputFile::WriteAt(int64_t offset, const void* data, size_t size)
{
    if (m_fd < 0)
        return E_UNEXPECTED;
    if (FAILED(m_error))
        return m_error;
    if (offset < 0)
        return m_error = E_INVALIDARG;
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    // pwrite may take less than asked: if 40960 of 65536 bytes go out, the next round writes 24576
    // at offset + 40960. An interrupted call is repeated with nothing advanced.
    while (done < size) {
        const ssize_t n = ::pwrite(m_fd, bytes + done, size - done, static_cast<off_t>(offset + int64_t(done)));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes written counts as a full disk; retrying it could loop forever.
        if (n <= 0)
            return m_error = HresultFromErrno(n < 0 ? errno : ENOSPC);
        done += static_cast<size_t>(n);
    }
    // Muxers go back to patch headers, so 100 bytes rewritten at offset 0 of a 5000-byte file
    // leave the size at 5000.
    m_size = std::max(m_size, offset + static_cast<int64_t>(size));
    return S_OK;
}

HRESULT OutputFile::Commit()
{
    if (m_fd < 0)
        return E_UNEXPECTED;
    HRESULT hr = m_error;
    // EINVAL means the target cannot be synced, as with some devices, and is no failure.
    if (SUCCEEDED(hr) && ::fsync(m_fd) != 0 && errno != EINVAL)
        hr = HresultFromErrno(errno);
    // close can report a delayed write error, so its result counts. The two branches close the
    // descriptor exactly once, whether or not an earlier step failed.
    if (SUCCEEDED(hr) && ::close(m_fd) != 0)
        hr = HresultFromErrno(errno);
    else if (FAILED(hr))
        ::close(m_fd);
    m_fd = -1;
    if (FAILED(hr)) {
        struct stat st = {};
        if (::stat(m_path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            ::unlink(m_path.c_str());
        // Keeps the reason readable through Error() after the file is gone.
        m_error = hr;
    }
    m_path.clear();
    return hr;
}

void OutputFile::Remove()
{
    // After Commit the descriptor is -1, so a committed file is not deleted by this or by the
    // destructor.
    if (m_fd < 0)
        return;
    // Only a regular file is ours to delete: a device (/dev/null, /dev/full) stays.
    struct stat st = {};
    // Asked of the descriptor, hence before the close.
    const bool regular = ::fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(m_fd);
    m_fd = -1;
    if (regular && !m_path.empty())
        ::unlink(m_path.c_str());
    m_path.clear();
}

// ---- AvioOutput ----

AvioOutput::~AvioOutput()
{
    Close();
}

HRESULT AvioOutput::Open(PositionedTarget* target)
{
    Close();
    if (!target)
        return E_POINTER;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    if (buffer)
        m_io = avio_alloc_context(buffer, kBufferSize, 1, this, nullptr, &AvioOutput::Write, &AvioOutput::Seek);
    // The context takes over the buffer only if it was made; otherwise the buffer is freed here,
    // where null does no harm.
    if (!m_io) {
        av_free(buffer);
        return E_OUTOFMEMORY;
    }
    m_target = target;
    m_pos = m_end = 0;
    m_error = S_OK;
    return S_OK;
}

int AvioOutput::Write(void* self, uint8_t* data, int size)
{
    auto* out = static_cast<AvioOutput*>(self);
    // After a failure nothing more reaches the target. libavformat gets a plain EIO, and m_error
    // keeps the real cause for Flush.
    if (FAILED(out->m_error))
        return AVERROR(EIO);
    const HRESULT hr = out->m_target->WriteAt(out->m_pos, data, static_cast<size_t>(size));
    if (FAILED(hr)) {
        out->m_error = hr;
        return AVERROR(EIO);
    }
    out->m_pos += size;
    out->m_end = std::max(out->m_end, out->m_pos);
    return size;
}

int64_t AvioOutput::Seek(void* self, int64_t offset, int whence)
{
    auto* out = static_cast<AvioOutput*>(self);
    int64_t to = 0;
    // AVSEEK_FORCE is a hint bit that may be mixed into whence. AVSEEK_SIZE asks for the size and
    // moves nothing.
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        return out->m_end;
    case SEEK_SET:
        to = offset;
        break;
    case SEEK_CUR:
        to = out->m_pos + offset;
        break;
    case SEEK_END:
        to = out->m_end + offset;
        break;
    default:
        return AVERROR(EINVAL);
    }
    // Positions past the end are accepted; a later write there leaves a gap.
    if (to < 0)
        return AVERROR(EINVAL);
    out->m_pos = to;
    return to;
}

HRESULT AvioOutput::Flush()
{
    if (!m_io)
        return E_UNEXPECTED;
    avio_flush(m_io);
    // avio_flush returns nothing, so the outcome is read afterwards, the target's own error first
    // as the more exact one.
    if (FAILED(m_error))
        return m_error;
    return m_io->error ? E_FAIL : S_OK;
}

void AvioOutput::Close()
{
    if (m_io) {
        // The buffer is freed through the context because libavformat may have replaced the one
        // given to it, and avio_context_free leaves it alone. Bytes still buffered are lost unless
        // Flush ran before.
        av_freep(&m_io->buffer);
        avio_context_free(&m_io);
    }
    m_target = nullptr;
}

// ---- FileOutput ----

FileOutput::~FileOutput()
{
    Discard();
}

HRESULT FileOutput::Open(const std::string& path)
{
    Discard();
    HRESULT hr = m_file.Open(path);
    if (SUCCEEDED(hr))
        hr = m_avio.Open(&m_file);
    if (FAILED(hr))
        Discard();
    return hr;
}

HRESULT FileOutput::Append(const void* data, size_t size)
{
    if (!m_avio.Io())
        return E_UNEXPECTED;
    // Bytes still in the buffer must land first, or the appended data would take their place.
    HRESULT hr = m_avio.Flush();
    if (FAILED(hr))
        return hr;
    // Appended bytes bypass the AVIO context, so its size misses them. With 1000 muxed bytes, a
    // first append of 128 goes to 1000 and a second to 1128.
    return m_file.WriteAt(std::max(m_avio.Size(), m_file.Size()), data, size);
}

HRESULT FileOutput::Commit()
{
    if (!m_avio.Io())
        return E_UNEXPECTED;
    HRESULT hr = m_avio.Flush();
    m_avio.Close();
    if (FAILED(hr)) {
        // A file missing its last buffered bytes is deleted, not kept.
        m_file.Remove();
        return hr;
    }
    return m_file.Commit();
}

void FileOutput::Discard()
{
    m_avio.Close();
    m_file.Remove();
}

} // namespace platform::dshow::ffmpeg
