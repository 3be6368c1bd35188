// The updater stand-ins' log records (see Upwise.h).
#include "platform/maker/Upwise.h"

#include <fcntl.h>
#include <unistd.h>

namespace upwise {

bool AppendRecord(const std::filesystem::path& log, const std::vector<std::string>& args)
{
    std::error_code ec;
    std::filesystem::create_directories(log.parent_path(), ec);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const std::string record = MakeRecord(args);
    // One write with O_APPEND: a reader never sees two records interleaved.
    bool ok = ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
    ::close(fd);
    return ok;
}

} // namespace upwise
