#pragma once
// What a path was at one moment: absent, or this file (device, inode, size and modification
// time). A job takes the stamp of each destination before it starts; when it fails, a file whose
// stamp is still the one taken before was never touched by the job and stays.
#include <sys/stat.h>

#include <cstdint>
#include <string>

struct FileStamp {
    bool existed = false;
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = 0;
    int64_t mtimeNs = 0;

    bool operator==(const FileStamp&) const = default;
};

// The stamp of `path` now; a path that cannot be read is absent.
inline FileStamp StampOf(const std::string& path)
{
    FileStamp s;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        s.existed = true;
        s.dev = st.st_dev;
        s.ino = st.st_ino;
        s.size = st.st_size;
        s.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    return s;
}
