#pragma once
// Tells a window when a volume is taken away, as the removal notice of a storage device does:
// the process's mount table (/proc/self/mountinfo) is watched and each mount point that leaves
// it is reported once. The kernel marks the table's file as changed on every mount and unmount,
// so nothing is polled on a timer. Lives on the user-interface thread with its owner.
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <QObject>

class QSocketNotifier;

namespace platform::ui {

class VolumeWatch : public QObject {
public:
    using Handler = std::function<void(const std::string& mountPoint)>;
    // `table` is the mount table to read (tests give a file of their own, which they change and
    // then Check()); without a readable table nothing is ever reported.
    explicit VolumeWatch(Handler removed, QObject* parent = nullptr,
                         std::string table = "/proc/self/mountinfo");
    ~VolumeWatch() override;

    // Reads the table again and reports the mount points that are gone since the last read.
    void Check();
    const std::set<std::string>& MountPoints() const { return m_points; }

    // The mount points of a mountinfo text (fifth field, with the kernel's octal escapes of
    // blanks, tabs, new lines and backslashes undone).
    static std::set<std::string> ParseMountInfo(const std::string& text);

private:
    Handler m_removed;
    std::string m_table;
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::set<std::string> m_points;
};

// Whether `path` names `mountPoint` or something below it ("/" holds every absolute path).
bool IsOnMountPoint(const std::string& path, const std::string& mountPoint);

} // namespace platform::ui
