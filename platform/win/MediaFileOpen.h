#pragma once
// Opening a media file for reading without ever blocking on what the path names.
//
// A FIFO (or a character device) opened for reading blocks in open() until a writer comes,
// which may be never; a media reader is handed paths it did not choose. The file is opened with
// O_NONBLOCK, anything but a regular file or a block device (a disc) is refused, and the
// descriptor is given back in blocking mode. Header-only: the stand-in libraries that the
// engines load at run time use it too.
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::win {

// The descriptor (close-on-exec, blocking, the caller closes it), or -1 with errno: open()'s own
// error, EISDIR for a folder, EINVAL for any other file that is not a regular file or a block
// device.
inline int OpenMediaFileForReading(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st {};
    int refused = 0;
    if (::fstat(fd, &st) != 0)
        refused = errno;
    else if (S_ISDIR(st.st_mode))
        refused = EISDIR;
    else if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        refused = EINVAL;
    else if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        refused = errno;
    if (refused) {
        ::close(fd);
        errno = refused;
        return -1;
    }
    return fd;
}

// Whether the path names a file a media reader may open (see above); errno says why not.
inline bool IsOpenableMediaFile(const std::string& path)
{
    const int fd = OpenMediaFileForReading(path);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace platform::win
