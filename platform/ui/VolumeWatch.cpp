/*
 * Compares successive readings of a mount table and calls the handler for the points that dropped
 * out. The constructor opens the table, takes the first reading as the baseline and lets the
 * notifier call Check(), which can also be called directly. One descriptor stays open throughout
 * and is rewound for each reading.
 */
#include "platform/ui/VolumeWatch.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

namespace platform::ui {

namespace {

std::string ReadAll(int fd)
{
    std::string text;
    // Each reading starts at the beginning, since the last one left the offset at the end of the
    // file.
    if (::lseek(fd, 0, SEEK_SET) < 0)
        return text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, size_t(n));
    }
    return text;
}

std::string Unescape(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // Three characters must follow the backslash; a shorter tail or non-octal digits are
        // copied as they stand. For \040 the digits give 8 * 4 = 32, a blank.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(char(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

} // namespace

VolumeWatch::VolumeWatch(Handler removed, QObject* parent, std::string table)
    : QObject(parent), m_removed(std::move(removed)), m_table(std::move(table))
{
    m_fd = ::open(m_table.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0)
        return;
    m_points = ParseMountInfo(ReadAll(m_fd));
    // The mount table signals a change as an exceptional condition (POLLPRI) on its file.
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Exception);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { Check(); });
}

VolumeWatch::~VolumeWatch()
{
    // The notifier goes first, so it never watches a descriptor that is already closed.
    m_notifier.reset();
    if (m_fd >= 0)
        ::close(m_fd);
}

void VolumeWatch::Check()
{
    if (m_fd < 0)
        return;
    std::set<std::string> now = ParseMountInfo(ReadAll(m_fd));
    std::set<std::string> gone;
    for (const std::string& point : m_points)
        if (!now.count(point))
            gone.insert(point);
    // The new set is stored before the handlers run, so a handler that calls Check() doesn't get
    // the same points again.
    m_points = std::move(now);
    for (const std::string& point : gone)
        if (m_removed)
            m_removed(point);
}

std::set<std::string> VolumeWatch::ParseMountInfo(const std::string& text)
{
    std::set<std::string> points;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 5 && fields >> field; ++i) {
            if (i == 4 && !field.empty())
                points.insert(Unescape(field));
        }
    }
    return points;
}

bool IsOnMountPoint(const std::string& path, const std::string& mountPoint)
{
    if (mountPoint.empty() || path.empty())
        return false;
    if (mountPoint == "/")
        return path[0] == '/';
    if (path.compare(0, mountPoint.size(), mountPoint) != 0)
        return false;
    // The next character must end the name: /media/usb2 begins with /media/usb but isn't below it.
    return path.size() == mountPoint.size() || path[mountPoint.size()] == '/';
}

} // namespace platform::ui
