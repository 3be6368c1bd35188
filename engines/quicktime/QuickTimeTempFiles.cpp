/*
 * Makes, removes and moves the writers' temporary files. A new file goes into a per-user folder
 * that is created or checked on each request, and removing the file also tries to remove that
 * folder when it lies outside the Temp folder. Because jobs share the folder, creation has to cope
 * with its disappearing between two calls. Moving prefers a rename and copies only across file
 * systems.
 */
#include "engines/quicktime/QuickTimeTempFiles.h"

#include "platform/win/Folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace bnx {

std::optional<std::filesystem::path> QuickTimeTempFolder(const std::filesystem::path& parent)
{
    std::filesystem::path base = parent;
    if (base.empty()) {
        base = platform::win::GetFolder(platform::win::Folder::Temp);
        if (!platform::win::CreateFolder(base))
            return std::nullopt;
    }
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    const std::filesystem::path folder = base / ("zorvan-" + std::to_string(::getuid()));
    // A folder that already exists is the normal case after the first file, so EEXIST goes on to
    // the ownership check below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    // lstat: a link planted in a shared parent must not lead our files elsewhere.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return std::nullopt;
    // Only group and other bits matter here: a folder left at 0755 is narrowed to 0700, while one
    // at 0700 needs no call.
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return std::nullopt;
    return folder;
}

std::optional<std::filesystem::path> MakeQuickTimeTempFile(const std::string& prefix, const std::string& suffix,
                                                          const std::filesystem::path& parent)
{
    // Another job removing the user folder it left empty may come between the folder and the
    // file: the folder is made again then.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto folder = QuickTimeTempFolder(parent);
        if (!folder)
            return std::nullopt;
        std::string name = (*folder / prefix).string() + "XXXXXX" + suffix;
        // The suffix length tells mkostemps where the six X's end; it rewrites them inside the
        // string, so afterwards name holds the real path.
        const int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);   // O_EXCL, 0600
        if (fd >= 0) {
            ::close(fd);
            return std::filesystem::path(name);
        }
        // ENOENT is the one error that a newly made folder can cure; others end the attempts at
        // once.
        if (errno != ENOENT)
            break;
    }
    return std::nullopt;
}

void RemoveQuickTimeTempFile(const std::filesystem::path& file)
{
    if (file.empty())
        return;
    ::unlink(file.c_str());
    const std::filesystem::path folder = file.parent_path();
    // The folder is removed only if it bears the name QuickTimeTempFolder gives it, so a file
    // elsewhere loses nothing but itself.
    if (folder.filename() != "zorvan-" + std::to_string(::getuid()))
        return;
    std::error_code ec;
    const std::filesystem::path temp = platform::win::GetFolder(platform::win::Folder::Temp);
    if (folder.parent_path() == temp || std::filesystem::equivalent(folder.parent_path(), temp, ec))
        return;
    // Fails while another job's file is in it, which is as it should be.
    ::rmdir(folder.c_str());
}

namespace {

bool CopyWhole(const std::filesystem::path& from, const std::filesystem::path& to)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out < 0) {
        ::close(in);
        return false;
    }
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        // write may take fewer bytes than offered, so the loop goes on from where it stopped; a
        // result of 0 counts as failure, as it would otherwise repeat without end.
        for (ssize_t done = 0; ok && done < got;) {
            const ssize_t put = ::write(out, buffer.data() + done, size_t(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                ok = false;
            else
                done += put;
        }
        if (!ok)
            break;
    }
    ::close(in);
    // A delayed write error (a full disk on a network file system) shows only at close.
    if (::close(out) != 0)
        ok = false;
    return ok;
}

} // namespace

bool MoveFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (::rename(from.c_str(), to.c_str()) == 0)
        return true;
    // EXDEV means the two paths lie on different file systems, the one case in which copying can
    // succeed where the rename did not.
    if (errno != EXDEV)
        return false;
    if (!CopyWhole(from, to))
        return false;
    ::unlink(from.c_str());
    return true;
}

} // namespace bnx
