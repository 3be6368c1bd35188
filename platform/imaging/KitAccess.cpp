/*
 * Starts GraphicsMagick and loads files into memory for it, so that decoders work on bytes and not
 * on names. The start-up has a part done once per process and a part done once per thread; reading
 * needs neither.
 */
#include "platform/imaging/KitAccess.h"

#include "platform/imaging/Display.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace platform::imaging::kit {

void Initialize()
{
    static std::once_flag once;
    std::call_once(once, [] { Magick::InitializeMagick(nullptr); });
    // The kit's thread limit is an OpenMP setting of the calling thread.
    thread_local bool limited = false;
    if (!limited) {
        MagickLib::SetMagickResourceLimit(MagickLib::ThreadsResource, 1);
        limited = true;
    }
}

// Non-blocking open keeps a named pipe from hanging the call before the type check refuses it. The
// checks use the open descriptor, so they concern the very file that is read.
int ReadRegularFile(const std::filesystem::path& file, uint64_t cap, std::vector<uint8_t>& bytes)
{
    // One descriptor, sized once and read in large calls (a photo is megabytes).
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return kErrorFileNotFound;
    struct stat info {};
    int rc = kSuccess;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
        rc = kErrorFileNotFound;
    } else if (static_cast<uint64_t>(info.st_size) > cap) {
        rc = kErrorTooLarge;
    } else {
        try {
            bytes.resize(static_cast<size_t>(info.st_size));
            size_t have = 0;
            while (have < bytes.size()) {
                const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
                if (n < 0) {
                    rc = kErrorFileNotFound;
                    break;
                }
                // The file shrank after it was sized; the buffer is cut to what arrived.
                if (n == 0)
                    break;
                have += static_cast<size_t>(n);
            }
            // The allocation failure is caught here so that the descriptor still gets closed.
            bytes.resize(have);
        } catch (const std::bad_alloc&) {
            rc = kErrorNoMemory;
        }
    }
    ::close(fd);
    if (rc != kSuccess)
        return rc;
    return bytes.empty() ? kErrorFailure : kSuccess;
}

} // namespace platform::imaging::kit
