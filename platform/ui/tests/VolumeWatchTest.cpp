/*
 * Drives VolumeWatch with table files written by the test, with a missing table and with the live
 * table of a child process. With its own files the test calls Check() itself, so the results don't
 * depend on a change signal. The last test never calls Check(), so there a report can only come
 * through the notifier and the event loop.
 */
#include "platform/ui/VolumeWatch.h"
#include "platform/ui/tests/UiTestApp.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTest>

#include <unistd.h>

using platform::ui::IsOnMountPoint;
using platform::ui::VolumeWatch;

namespace {

// Builds one mountinfo line with the mount point as the fifth field, the one the parser takes; the
// other fields are fixed filler.
std::string Line(const char* point)
{
    return std::string("36 35 98:0 / ") + point + " rw,noatime master:1 - ext3 /dev/sdb1 rw\n";
}

TEST(VolumeWatch, ReportsEachMountPointThatLeavesTheTableOnce)
{
    zorvan::test::UiApp();
    zorvan::test::TempDir dir;
    const auto table = dir.path() / "mountinfo";
    // The doubled backslashes put \040 and \134 into the file, which must come back as a blank and
    // a backslash.
    zorvan::test::WriteFile(table, Line("/") + Line("/media/usb\\040stick") + Line("/mnt/a\\134b"));
    std::vector<std::string> removed;
    VolumeWatch watch([&](const std::string& p) { removed.push_back(p); }, nullptr, table.string());
    EXPECT_EQ(watch.MountPoints(), (std::set<std::string>{"/", "/media/usb stick", "/mnt/a\\b"}));
    watch.Check();
    EXPECT_TRUE(removed.empty()) << "an unchanged table reports nothing";
    // The stick leaves and /mnt/new arrives in the same step; only the departure may be reported.
    zorvan::test::WriteFile(table, Line("/") + Line("/mnt/a\\134b") + Line("/mnt/new"));
    watch.Check();
    EXPECT_EQ(removed, std::vector<std::string>{"/media/usb stick"});
    watch.Check();
    EXPECT_EQ(removed.size(), 1u);
}

TEST(VolumeWatch, MissingTableReportsNothing)
{
    int calls = 0;
    VolumeWatch watch([&](const std::string&) { ++calls; }, nullptr, "/nonexistent/mountinfo");
    watch.Check();
    EXPECT_TRUE(watch.MountPoints().empty());
    EXPECT_EQ(calls, 0);
}

TEST(VolumeWatch, PathsOnAMountPoint)
{
    struct Case { const char* path; const char* point; bool on; };
    const Case cases[] = {
        {"/media/usb/a.mkv", "/media/usb", true},
        {"/media/usb", "/media/usb", true},
        {"/media/usb2/a.mkv", "/media/usb", false},   // a name that only begins the same
        {"/media/us", "/media/usb", false},
        {"/any/file", "/", true},
        {"relative.mkv", "/", false},
        {"", "/media/usb", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsOnMountPoint(c.path, c.point), c.on) << c.path << " on " << c.point;
}

// A real unmount, seen through the mount table of a process in a mount namespace of its own
// (needs the right to make one; skipped otherwise): the kernel's change mark wakes the watch.
TEST(VolumeWatch, AnUnmountInAnotherNamespaceIsSeenWithoutPolling)
{
    zorvan::test::UiApp();
    zorvan::test::TempDir dir;
    const std::string point = (dir.path() / "vol").string();
    std::filesystem::create_directory(point);
    QProcess child;
    // The script mounts, prints a line, and waits for input before it unmounts. The second read
    // keeps the process alive, because its table under /proc goes away with it. Private
    // propagation keeps the mount out of the namespace the test runs in, and "$0" is the path
    // given after the script.
    child.start("unshare", {"-m", "--propagation", "private", "sh", "-c",
                            "mount -t tmpfs none \"$0\" || exit 3; echo mounted; read _; umount \"$0\"; echo gone; read _",
                            QString::fromStdString(point)});
    ASSERT_TRUE(child.waitForStarted(10000));
    // Without the right to mount, the child ends or prints something else, and the test is
    // skipped.
    if (!child.waitForReadyRead(30000) || !child.readLine().startsWith("mounted")) {
        child.kill();
        child.waitForFinished();
        GTEST_SKIP() << "no mount namespace here: " << child.readAllStandardError().toStdString();
    }
    std::vector<std::string> removed;
    VolumeWatch watch([&](const std::string& p) { removed.push_back(p); }, nullptr,
                      "/proc/" + std::to_string(child.processId()) + "/mountinfo");
    // The mount must be in the baseline, or its departure could not be noticed.
    ASSERT_EQ(watch.MountPoints().count(point), 1u);
    // Ends the first read, and so starts the unmount.
    child.write("\n");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !removed.empty(); }, 30000)) << "the unmount was not noticed";
    EXPECT_EQ(removed, std::vector<std::string>{point});
    // Ends the second read, so that the child can finish.
    child.write("\n");
    child.closeWriteChannel();
    child.waitForFinished(10000);
}

} // namespace
