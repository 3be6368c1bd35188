// zorvanctl against a device-control object running in the test process: sharing a folder,
// every method from the command line, and the folder notifications that a listening zorvanctl
// receives while real commands (mkdir, touch, cp, mv, rm -r) change the shared folder, checked
// byte by byte against the folders the library stores.
#include "mediaserver/upnp/tests/DeviceFixture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "library/DatabaseLock.h"
#include "mediaserver/upnp/FolderNotifyRecord.h"
#include "mediaserver/upnp/LocalControl.h"
#include "platform/win/Process.h"
#include "platform/win/CodePage.h"

namespace {

namespace fs = std::filesystem;
using device::test::DeviceFixture;
using device::test::Notice;
using device::test::StoredFolder;
using zorvan::test::CommandResult;

std::string Zorvanctl() { return (zorvan::test::BinaryDir() / "bin" / "zorvanctl").string(); }
// The same, for the fixture's tests (where the fixture's name hides the function's).
std::string ZorvanctlProgram() { return Zorvanctl(); }

CommandResult Ctl(std::vector<std::string> args)
{
    args.insert(args.begin(), Zorvanctl());
    return zorvan::test::Run(args, 60);
}

CommandResult Shell(std::vector<std::string> args) { return zorvan::test::Run(args, 60); }

uint32_t LittleEndian32(const std::string& bytes, size_t offset)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + i])) << (8 * i);
    return value;
}

// A path field of a record: 260 UTF-16LE units from `offset`, the text up to the first zero
// and every unit after it zero.
std::u16string PathField(const std::string& bytes, size_t offset)
{
    std::u16string text;
    bool ended = false;
    for (size_t unit = 0; unit < kFolderNotifyPathUnits; ++unit) {
        const auto value = static_cast<char16_t>(static_cast<uint8_t>(bytes[offset + 2 * unit]) |
                                                 static_cast<uint8_t>(bytes[offset + 2 * unit + 1]) << 8);
        if (value == 0)
            ended = true;
        else if (ended)
            ADD_FAILURE() << "unit " << unit << " after the terminating zero is " << int(value);
        else
            text.push_back(value);
    }
    EXPECT_TRUE(ended) << "no terminating zero";
    return text;
}


// The notifications in zorvanctl's raw file (dwData, then the 1052 bytes), read field by
// field at the record's offsets.
std::vector<Notice> ReadRawNotices(const fs::path& file)
{
    const std::string bytes = zorvan::test::ReadFile(file);
    constexpr size_t kEach = 4 + kFolderNotifyRecordSize;
    EXPECT_EQ(bytes.size() % kEach, 0u);
    std::vector<Notice> notices;
    for (size_t at = 0; at + kEach <= bytes.size(); at += kEach) {
        EXPECT_EQ(LittleEndian32(bytes, at), 1040u);
        const size_t record = at + 4;
        Notice notice;
        notice.event = static_cast<int32_t>(LittleEndian32(bytes, record + 0));
        notice.value = static_cast<int32_t>(LittleEndian32(bytes, record + 4));
        notice.path = platform::win::Utf16ToUtf8(PathField(bytes, record + 8));
        EXPECT_EQ(PathField(bytes, record + 528), u"") << "second path of " << notice.path;
        notice.flag = static_cast<int32_t>(LittleEndian32(bytes, record + 1048));
        notices.push_back(notice);
    }
    return notices;
}

class Zorvanctl : public DeviceFixture {
protected:
    void SetUp() override
    {
        DeviceFixture::SetUp();
        m_music = fs::canonical(m_media.path()) / "Müsic Library";
        fs::create_directories(m_music / "Before");
    }
    fs::path m_music;
};

TEST_F(Zorvanctl, ChangesInASharedFolderReachAListenerAsStoredFoldersDo)
{
    const CommandResult share = Ctl({"share", m_music.string()});
    ASSERT_EQ(share.exitCode, 0) << share.out << share.err;
    EXPECT_NE(share.out.find("Add(" + m_music.string() + ") = S_OK"), std::string::npos) << share.out;
    const int32_t music = IdOf(m_music);
    ASSERT_GT(music, 0);
    const std::string m = m_music.string();
    // The folder that was there before the share is caught up at once (before anyone listens).
    const int32_t before = music + 1;
    const StoredFolder beforeRow{before, 1024, music, "Before", m + "/Before"};
    const std::vector<StoredFolder> shared = {WatchFolderRow(), {music, 512, 0, "Müsic Library", m}, beforeRow};
    ASSERT_EQ(WaitForStoredFolders(shared), shared);

    const fs::path raw = m_media.path() / "notifications.bin";
    const fs::path ready = m_media.path() / "ready";
    CommandResult listened;
    std::thread listener([&] {
        listened = Ctl({"listen", "5", "--count", "10", "--timeout", "60", "--raw", raw.string(), "--ready",
                        ready.string()});
    });
    for (int i = 0; i < 400 && !fs::exists(ready); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(fs::exists(ready));

    // A folder, a file, ten files copied at once: only the folder is stored.
    const fs::path source = m_media.path() / "source";
    fs::create_directory(source);
    std::vector<std::string> copy = {"cp"};
    for (int i = 0; i < 10; ++i) {
        zorvan::test::WriteFile(source / ("track" + std::to_string(i) + ".mp3"), "x");
        copy.push_back((source / ("track" + std::to_string(i) + ".mp3")).string());
    }
    copy.push_back(m + "/Alpha");
    ASSERT_EQ(Shell({"mkdir", m + "/Alpha"}).exitCode, 0);
    ASSERT_EQ(Shell({"touch", m + "/song.mp3"}).exitCode, 0);
    ASSERT_EQ(Shell(copy).exitCode, 0);
    // A new tree three levels deep, then a folder inside its deepest level.
    ASSERT_EQ(Shell({"mkdir", "-p", m + "/Alpha/One/Two/Three"}).exitCode, 0);
    const int32_t alpha = music + 2, one = music + 3, two = music + 4, three = music + 5, four = music + 6;
    std::vector<StoredFolder> expected = {WatchFolderRow(),
                                          {music, 512, 0, "Müsic Library", m},
                                          beforeRow,
                                          {alpha, 1024, music, "Alpha", m + "/Alpha"},
                                          {one, 1024, alpha, "One", m + "/Alpha/One"},
                                          {two, 1024, one, "Two", m + "/Alpha/One/Two"},
                                          {three, 1024, two, "Three", m + "/Alpha/One/Two/Three"}};
    ASSERT_EQ(WaitForStoredFolders(expected), expected);
    ASSERT_EQ(Shell({"touch", m + "/Alpha/One/Two/Three/deep.mp3"}).exitCode, 0);
    ASSERT_EQ(Shell({"mkdir", m + "/Alpha/One/Two/Three/Four"}).exitCode, 0);
    expected.push_back({four, 1024, three, "Four", m + "/Alpha/One/Two/Three/Four"});
    ASSERT_EQ(WaitForStoredFolders(expected), expected);
    // A move inside the shared folder renames the stored tree (case kept) and reports nothing.
    ASSERT_EQ(Shell({"mv", m + "/Alpha/One", m + "/BETA"}).exitCode, 0);
    expected = {WatchFolderRow(),
                {music, 512, 0, "Müsic Library", m},
                beforeRow,
                {alpha, 1024, music, "Alpha", m + "/Alpha"},
                {one, 1024, music, "BETA", m + "/BETA"},
                {two, 1024, one, "Two", m + "/BETA/Two"},
                {three, 1024, two, "Three", m + "/BETA/Two/Three"},
                {four, 1024, three, "Four", m + "/BETA/Two/Three/Four"}};
    ASSERT_EQ(WaitForStoredFolders(expected), expected);
    // Moved out: removed with everything below it. Removed: the same.
    ASSERT_EQ(Shell({"mv", m + "/BETA", (m_media.path() / "elsewhere").string()}).exitCode, 0);
    ASSERT_EQ(Shell({"rm", "-r", m + "/Alpha"}).exitCode, 0);
    expected = {WatchFolderRow(), {music, 512, 0, "Müsic Library", m}, beforeRow};
    EXPECT_EQ(WaitForStoredFolders(expected), expected);

    listener.join();
    EXPECT_EQ(listened.exitCode, 0) << listened.err;
    EXPECT_NE(listened.out.find("AddCallbackWnd(5) = S_OK"), std::string::npos) << listened.out;
    const std::vector<Notice> notices = {
        {1, music, m + "/Alpha", alpha},
        {1, alpha, m + "/Alpha/One", one},
        {1, one, m + "/Alpha/One/Two", two},
        {1, two, m + "/Alpha/One/Two/Three", three},
        {1, three, m + "/Alpha/One/Two/Three/Four", four},
        {2, three, m + "/BETA/Two/Three/Four", -1},
        {2, two, m + "/BETA/Two/Three", -1},
        {2, one, m + "/BETA/Two", -1},
        {2, music, m + "/BETA", -1},
        {2, music, m + "/Alpha", -1},
    };
    EXPECT_EQ(ReadRawNotices(raw), notices);
    size_t printed = 0;
    for (size_t at = 0; (at = listened.out.find("notification hWnd=5 dwData=1040", at)) != std::string::npos; ++at)
        ++printed;
    EXPECT_EQ(printed, notices.size()) << listened.out;

    // Unsharing removes the watch folder with what is stored below it and stops watching.
    const CommandResult unshare = Ctl({"unshare", m});
    EXPECT_EQ(unshare.exitCode, 0) << unshare.out << unshare.err;
    EXPECT_EQ(StoredFolders(), std::vector<StoredFolder>{WatchFolderRow()});
    EXPECT_EQ(Ctl({"Exists", m}).exitCode, 1);
    EXPECT_EQ(Ctl({"unshare", m}).exitCode, 1);   // not shared
}

struct CommandCase {
    std::vector<std::string> args;
    std::string output;   // expected lines
    int exitCode;
};

TEST_F(Zorvanctl, EveryMethodFromTheCommandLine)
{
    const std::string w = m_watch.string();
    const std::string other = m_music.string();
    zorvan::test::WriteFile(m_watch / "list.m3u", "#EXTM3U\n");
    const CommandCase cases[] = {
        {{"AddCallbackWnd", "7", "addcallbackwnd", "7"},
         "AddCallbackWnd(7) = S_OK (0x00000000)\nAddCallbackWnd(7) = S_FALSE (0x00000001)\n", 1},
        {{"DeleteCallbackWnd", "7"}, "DeleteCallbackWnd(7) = S_FALSE (0x00000001)\n", 1},   // gone with its connection
        {{"Exists", w, "Exists", other}, "Exists(" + w + ") = S_OK (0x00000000)\nExists(" + other + ") = S_FALSE (0x00000001)\n", 1},
        {{"Add", other, "Exists", other, "Delete", other, "Delete", other},
         "Add(" + other + ") = S_OK (0x00000000)\nExists(" + other + ") = S_OK (0x00000000)\nDelete(" + other +
             ") = S_OK (0x00000000)\nDelete(" + other + ") = S_FALSE (0x00000001)\n",
         1},
        {{"IsSubfolder", w + "/a/b"}, "IsSubfolder(" + w + "/a/b) = S_OK (0x00000000)\n", 0},
        {{"SearchFolder", w + "/missing", "1"}, "SearchFolder(" + w + "/missing, 1) = HRESULT_FROM_WIN32(2) (0x80070002)\n", 2},
        {{"SearchPlaylist", w + "/list.m3u"}, "SearchPlaylist(" + w + "/list.m3u, 0) = S_OK (0x00000000)\n", 0},
        {{"Add", ""}, "Add() = E_FAIL (0x80004005)\n", 2},
        // The ContentDirectory exists once the host has initialised the device.
        {{"ContainerUpdateIDExists", "bnx-pn:1", "AddContainerUpdateID", "bnx-pn:1", "DeleteContainerUpdateID",
          "bnx-pn:1", "SendContainerUpdateIDsEvent", "SendSystemUpdateIDEvent"},
         "ContainerUpdateIDExists(bnx-pn:1) = E_FAIL (0x80004005)\nAddContainerUpdateID(bnx-pn:1) = E_FAIL "
         "(0x80004005)\nDeleteContainerUpdateID(bnx-pn:1) = E_FAIL (0x80004005)\nSendContainerUpdateIDsEvent() = "
         "E_FAIL (0x80004005)\nSendSystemUpdateIDEvent() = E_FAIL (0x80004005)\n",
         2},
        {{"NoSuchMethod"}, "", 64},
        {{"Exists"}, "", 64},
        {{"--socket", (m_media.path() / "nothing.sock").string(), "Exists", w}, "", 3},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const CommandResult result = Ctl(c.args);
        EXPECT_EQ(result.out, c.output) << result.err;
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    }
}

// The status call says whether the library takes writes, and says why once it does not.
TEST_F(Zorvanctl, StatusSaysWhenTheLibraryHasGoneReadOnly)
{
    CommandResult status = Ctl({"status"});
    EXPECT_EQ(status.out, "the media sharing service is running; the media library takes writes\n") << status.err;
    EXPECT_EQ(status.exitCode, 0);

    {
        // As a read-only file or a full disk would (root, which runs the tests, may write any file).
        library::DbLock lock;
        ASSERT_TRUE(m_device->MediaLibrary()->Exec("PRAGMA query_only=1"));
    }
    // The watcher fails to store a new folder; reads go on; status tells the cause.
    fs::create_directory(m_watch / "New");
    for (int i = 0; i < 2400 && m_device->MediaLibrary()->GetWriteFault().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = Ctl({"Exists", m_watch.string(), "status"});
    EXPECT_EQ(status.out, "Exists(" + m_watch.string() +
                              ") = S_OK (0x00000000)\nthe media sharing service is running; the media library is "
                              "read-only (attempt to write a readonly database)\n")
        << status.err;
    EXPECT_EQ(status.exitCode, 1) << "S_FALSE, the status being the last call";
}

// Runs a program as the user nobody. A sanitized program ends before it starts when it cannot
// read the suppressions file its options name (a checkout under root's private home), so nobody
// is given the same options with a copy of that file it can read.
CommandResult AsNobody(std::vector<std::string> args)
{
    static const zorvan::test::TempDir shared;
    std::vector<std::string> prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    if (const char* tsan = std::getenv("TSAN_OPTIONS")) {
        std::string options = tsan;
        const std::string key = "suppressions=";
        if (const auto at = options.find(key); at != std::string::npos) {
            const auto from = at + key.size();
            const auto length = options.find_first_of(" :", from) - from;  // npos - from: to the end
            const fs::path copy = shared.path() / "tsan.supp";
            std::error_code ec;
            fs::copy_file(options.substr(from, length), copy, fs::copy_options::overwrite_existing, ec);
            ::chmod(shared.path().c_str(), 0755);
            ::chmod(copy.c_str(), 0644);
            options.replace(from, length, copy.string());
        }
        // Set before setpriv: the program is reached through setpriv's own exec, which root's
        // checkout may only allow while setpriv still holds root's capabilities.
        prefix.insert(prefix.begin(), {"env", "TSAN_OPTIONS=" + options});
    }
    args.insert(args.begin(), prefix.begin(), prefix.end());
    return zorvan::test::Run(args, 60);
}

// Another user's zorvanctl, or a zorvanctl reaching another user's service, is told the socket
// refused it (exit 4), never that the service is not running or that the connection broke.
TEST_F(Zorvanctl, AnotherUsersCallIsSaidToBeRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run as two users";
    if (!zorvan::test::HaveProgram("setpriv") || !fs::exists("/usr/bin/python3"))
        GTEST_SKIP() << "setpriv or python3 is missing";
    const auto socket = localcontrol::SocketPath();
    ASSERT_TRUE(socket && fs::exists(*socket));
    const std::string refused = "zorvanctl: the service's socket " + socket->string() + " refused this user";

    // Nobody, through the runtime folder that only the service's user may enter.
    CommandResult result = AsNobody({ZorvanctlProgram(), "--socket", socket->string(), "status"});
    EXPECT_EQ(result.exitCode, 4) << result.out << result.err;
    EXPECT_EQ(result.err.rfind(refused + " (uid 65534): Permission denied", 0), 0u) << result.err;

    // Nobody again, with every folder on the way and the socket opened to all: the service
    // itself refuses the connection, and zorvanctl knows it before calling.
    for (fs::path folder = socket->parent_path(); folder.string().starts_with(m_root.path().string());
         folder = folder.parent_path())
        ASSERT_EQ(::chmod(folder.c_str(), 0711), 0) << folder;
    ASSERT_EQ(::chmod(socket->c_str(), 0666), 0);
    const std::vector<std::string> calls[] = {{"status"}, {"Exists", m_watch.string()}};
    for (const auto& call : calls) {
        SCOPED_TRACE(call.front());
        std::vector<std::string> args = {ZorvanctlProgram(), "--socket", socket->string()};
        args.insert(args.end(), call.begin(), call.end());
        result = AsNobody(args);
        EXPECT_EQ(result.exitCode, 4) << result.out << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, refused + " (uid 65534): the service listening there runs as uid 0; it answers only the "
                                        "user it runs as\n");
    }

    // Root reaching a service of another user: the socket's mode does not stop root, so only the
    // listener's credentials can tell it. A listener run as nobody stands in for that service.
    const fs::path open = m_media.path() / "open";
    fs::create_directories(open);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(m_media.path().c_str(), 0711), 0);
    const fs::path foreign = open / "foreign.sock";
    platform::win::SpawnOptions options;
    const auto listener = platform::win::CreateProcess(
        "setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
         "import socket, sys\n"
         "s = socket.socket(socket.AF_UNIX)\n"
         "s.bind(sys.argv[1] + '.tmp')\n"
         "s.listen()\n"
         "import os; os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
         "while True:\n"
         "    s.accept()[0].close()\n",
         foreign.string()},
        options);
    ASSERT_TRUE(listener.has_value());
    const std::shared_ptr<void> stop(nullptr, [&](void*) {
        ::kill(*listener, SIGKILL);
        platform::win::WaitForProcess(*listener, 10000);
    });
    for (int i = 0; i < 1200 && !fs::exists(foreign); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(foreign));
    result = Ctl({"--socket", foreign.string(), "status"});
    EXPECT_EQ(result.exitCode, 4) << result.out << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "zorvanctl: the service's socket " + foreign.string() +
                              " refused this user (uid 0): the service listening there runs as uid 65534; it answers "
                              "only the user it runs as\n");
    // share stores the folder all the same and says the service could not be told.
    result = Ctl({"--socket", foreign.string(), "share", m_music.string()});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("the service could not be told; it watches the folder once it starts"), std::string::npos)
        << result.out;
    EXPECT_NE(result.err.find("runs as uid 65534"), std::string::npos) << result.err;
}

} // namespace
