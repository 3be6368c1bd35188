// ZorvanService end to end, inside a network namespace of the test's own: started the way
// ./run.sh starts it (a temporary ZORVAN_ROOT, a folder of ffmpeg-made media shared with
// zorvanctl, the program in the foreground), browsed by a GUPnP control point from the root
// down to a media item, its stream read by ffprobe and a thumbnail decoded over HTTP, stopped
// by SIGTERM (byebye, description files removed, exit 0) and started again with the same
// database and device identity. Also the service mode's reports to systemd, and a database
// file that cannot be opened.
#include "mediaserver/service/tests/ServiceProgramSupport.h"

#include "platform/service/tests/NotifySocket.h"
#include "platform/upnp/tests/NetTestSupport.h"
#include "platform/win/Process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <filesystem>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// zorvan::test::Run under a name that the fixture's own Run does not hide.
zorvan::test::CommandResult Command(const std::vector<std::string>& argv, int seconds)
{
    return zorvan::test::Run(argv, seconds);
}

constexpr const char* kPython = "/usr/bin/python3";
const char* const kDescriptionFiles[] = {"DeviceDescription.xml", "ContentDirectory.xml", "ConnectionManager.xml",
                                         "SmallIcon.png", "SmallIcon.jpg", "LargeIcon.png", "LargeIcon.jpg"};

nlohmann::json LastJsonLine(const std::string& out)
{
    const size_t start = out.rfind("\n{");
    return nlohmann::json::parse(out.substr(start == std::string::npos ? 0 : start + 1), nullptr, false);
}

ino_t InodeOf(const fs::path& file)
{
    struct stat st {};
    return stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

class ServiceEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!m_program.Exists())
            GTEST_SKIP() << "ZorvanService is not built";
        const std::string why = platform::upnp::test::EnterTestNamespace();
        if (!why.empty())
            GTEST_SKIP() << why;
        for (const char* tool : {"ffmpeg", "ffprobe", "bash"})
            if (!zorvan::test::HaveProgram(tool))
                GTEST_SKIP() << tool << " is missing";
        const auto probe = Command({kPython, "-c", "import gi; gi.require_version('GUPnP', '1.6')"}, 60);
        if (probe.exitCode != 0)
            GTEST_SKIP() << "GUPnP for python is missing: " << probe.err;
    }

    void TearDown() override
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            platform::win::WaitForProcess(m_pid, 10000);
        }
    }

    // A folder of media made by ffmpeg: a tagged MP3 in a subfolder, a short MP4, a JPEG.
    void MakeMedia()
    {
        fs::create_directories(m_media / "Album");
        const std::vector<std::vector<std::string>> commands = {
            {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-metadata",
             "title=Tone", "-metadata", "artist=Zorvan Test", "-c:a", "libmp3lame", (m_media / "Album/tone.mp3").string()},
            {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "2", "-pix_fmt",
             "yuv420p", "-c:v", "mpeg4", (m_media / "clip.mp4").string()},
            {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=640x480", "-frames:v", "1",
             (m_media / "picture.jpg").string()},
        };
        for (const auto& command : commands) {
            const auto made = Command(command, 120);
            ASSERT_EQ(0, made.exitCode) << made.err;
        }
    }

    // Starts the service as ./run.sh does, and waits until it says where it serves.
    void Start()
    {
        const fs::path script = zorvan::test::SourceDir() / "mediaserver/service/start-service.sh";
        platform::win::SpawnOptions options;
        options.stdoutFile = m_logs / ("out" + std::to_string(++m_starts));
        options.stderrFile = m_logs / ("err" + std::to_string(m_starts));
        const auto pid = platform::win::CreateProcess("bash", {script.string(), m_program.Folder().string(), m_media.string()},
                                                      options);
        ASSERT_TRUE(pid.has_value());
        m_pid = *pid;
        for (int i = 0; i < 600; ++i) {
            if (Out().find("device description is at") != std::string::npos)
                return;
            int code = 0;
            if (platform::win::WaitForProcess(m_pid, 100, &code)) {
                m_pid = 0;
                FAIL() << "the service ended at start with " << code << "\n" << Out() << Err();
            }
        }
        FAIL() << "the service did not say it started\n" << Out() << Err();
    }

    // SIGTERM; the exit code.
    int Stop()
    {
        kill(m_pid, SIGTERM);
        int code = -1;
        EXPECT_TRUE(platform::win::WaitForProcess(m_pid, 30000, &code)) << "no exit after SIGTERM";
        m_pid = 0;
        return code;
    }

    std::string Out() const { return zorvan::test::ReadFile(m_logs / ("out" + std::to_string(m_starts))); }
    std::string Err() const { return zorvan::test::ReadFile(m_logs / ("err" + std::to_string(m_starts))); }

    // Runs the control point: it walks the server, then (once `onWalked` has run with what it
    // found) watches for the device to leave while `onWalked`'s caller stops the service.
    nlohmann::json WalkThenStop(nlohmann::json* walked, int* exitCode)
    {
        const fs::path marker = m_logs / ("walked" + std::to_string(m_starts));
        const fs::path peer = zorvan::test::SourceDir() / "mediaserver/service/tests/peers/walk_server.py";
        zorvan::test::CommandResult result;
        std::atomic<bool> ended{false};
        std::thread point([&] {
            result = Command({kPython, peer.string(), marker.string(), "60"}, 120);
            ended = true;
        });
        for (int i = 0; i < 600 && !ended && !fs::exists(marker); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));   // the marker's text is complete
        *walked = LastJsonLine(zorvan::test::ReadFile(marker));
        // The walk read the files' tags and picture facts, and the thumbnail is rendered, in
        // helper processes: the service's own process maps no decoder or imaging kit.
        EXPECT_EQ("", DecoderLibrariesMapped()) << "after the walk";
        if (walked->is_object() && walked->contains("item")) {
            ProbeServedMedia(*walked);
            EXPECT_EQ("", DecoderLibrariesMapped()) << "after a thumbnail was rendered";
        }
        *exitCode = Stop();
        point.join();
        EXPECT_EQ(0, result.exitCode) << result.err;
        return LastJsonLine(result.out);
    }

    // The decoders' and the imaging kit's libraries (and the module that holds them) mapped into
    // the service's own process, one name a line.
    std::string DecoderLibrariesMapped() const
    {
        const std::string text = zorvan::test::ReadFile("/proc/" + std::to_string(m_pid) + "/maps");
        if (text.find("/ZorvanService") == std::string::npos)
            return "(no maps of the service's process)";
        std::string mapped;
        std::istringstream maps(text);
        for (std::string line; std::getline(maps, line);)
            for (const char* name : {"libavformat", "libavcodec", "libGraphicsMagick", "libtag.so", "libZorvanTagKit",
                                     "libZorvanImageKit"})
                if (line.find(name) != std::string::npos && mapped.find(name) == std::string::npos)
                    mapped += std::string(name) + "\n";
        return mapped;
    }

    // ffprobe reads the item's stream over HTTP; the thumbnail decodes as a JPEG.
    void ProbeServedMedia(const nlohmann::json& walked)
    {
        const std::string media = walked["item"]["url"];
        auto probe = Command({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", media}, 60);
        EXPECT_EQ(0, probe.exitCode) << media << "\n" << probe.err;
        EXPECT_TRUE(probe.out.find("audio") != std::string::npos || probe.out.find("video") != std::string::npos)
            << media << ": " << probe.out;
        ASSERT_TRUE(walked.contains("thumbnail")) << walked.dump(1);
        const std::string thumbnail = walked["thumbnail"]["url"];
        probe = Command({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", thumbnail}, 60);
        EXPECT_EQ("mjpeg\n", probe.out) << thumbnail << "\n" << probe.err;
        const auto decoded = Command({"ffmpeg", "-v", "error", "-i", thumbnail, "-f", "null", "-"}, 60);
        EXPECT_EQ(0, decoded.exitCode) << decoded.err;
        EXPECT_EQ("", decoded.err) << "the thumbnail decodes without complaint";
    }

    fs::path Database() const { return m_root / "CommonDocuments/Brennix/Zorvan/Zorvan.db"; }

    zorvan::test::TempRoot m_root;
    mediaserver::test::ProgramFolder m_program;
    zorvan::test::TempDir m_work;
    fs::path m_media = m_work / "media";
    fs::path m_logs = m_work.path();
    pid_t m_pid = 0;
    int m_starts = 0;
};

TEST_F(ServiceEndToEnd, SharesBrowsesStreamsStopsCleanlyAndStartsAgainAsTheSameDevice)
{
    if (!fs::exists(m_program.Folder() / "zorvanctl"))
        GTEST_SKIP() << "zorvanctl is not built";
    MakeMedia();
    Start();
    ASSERT_FALSE(HasFatalFailure());
    for (const char* file : kDescriptionFiles)
        EXPECT_TRUE(fs::exists(m_program.Folder() / file)) << file;

    nlohmann::json walked;
    int exitCode = -1;
    const nlohmann::json first = WalkThenStop(&walked, &exitCode);
    EXPECT_EQ(0, exitCode) << Err();
    ASSERT_TRUE(walked.is_object());
    ASSERT_TRUE(walked.value("found", false)) << walked.dump(1);
    ASSERT_TRUE(walked.contains("item")) << walked.dump(1);
    EXPECT_GE(walked["item"]["path"].size(), 2u) << "reached from the root: " << walked.dump(1);
    EXPECT_TRUE(first.value("removed", false)) << "the control point saw no byebye";
    for (const char* file : kDescriptionFiles)
        EXPECT_FALSE(fs::exists(m_program.Folder() / file)) << file << " left behind";
    const ino_t database = InodeOf(Database());
    ASSERT_NE(0u, database) << "no library database at " << Database();

    Start();
    ASSERT_FALSE(HasFatalFailure());
    nlohmann::json again;
    const nlohmann::json second = WalkThenStop(&again, &exitCode);
    EXPECT_EQ(0, exitCode) << Err();
    EXPECT_EQ(walked["udn"], again["udn"]) << "the same device identity";
    EXPECT_EQ(walked["item"]["id"], again["item"]["id"]) << "the same library entries";
    EXPECT_EQ(database, InodeOf(Database())) << "the same database file";
    EXPECT_TRUE(second.value("removed", false));
}

// With a network up, the printed description URL names the address that media are served on
// rather than 127.0.0.1, and answers there; sharing before the start is not reported as a
// fault, and the stop is said.
TEST_F(ServiceEndToEnd, PrintsTheDescriptionAtTheAddressItServesOnAndSaysWhenItStopped)
{
    if (!fs::exists(m_program.Folder() / "zorvanctl"))
        GTEST_SKIP() << "zorvanctl is not built";
    // A network of this namespace only: a veth pair, one end with an address.
    ASSERT_EQ(0, Command({"ip", "link", "add", "zvnet0", "type", "veth", "peer", "name", "zvnet1"}, 30).exitCode);
    struct Removed {
        ~Removed() { zorvan::test::Run({"ip", "link", "del", "zvnet0"}, 30); }
    } removed;
    for (const std::vector<std::string>& step : {std::vector<std::string>{"ip", "addr", "add", "10.213.0.1/24", "dev", "zvnet0"},
                                                 std::vector<std::string>{"ip", "link", "set", "zvnet1", "up"},
                                                 std::vector<std::string>{"ip", "link", "set", "zvnet0", "up"}})
        ASSERT_EQ(0, Command(step, 30).exitCode) << step[1] << " " << step[2];
    fs::create_directories(m_media);
    Start();
    ASSERT_FALSE(HasFatalFailure());
    const std::string out = Out();
    EXPECT_EQ(std::string::npos, out.find("the service is not running")) << out;
    EXPECT_NE(std::string::npos, out.find("the service watches it from its start")) << out;
    const size_t at = out.find("http://");
    ASSERT_NE(std::string::npos, at) << out;
    const std::string url = out.substr(at, out.find_first_of(" \n", at) - at);
    EXPECT_EQ(0u, url.rfind("http://10.213.0.1:", 0)) << url;
    const auto fetched = Command({"curl", "-s", "--noproxy", "*", "-o", "/dev/null", "-w", "%{http_code}", url}, 30);
    EXPECT_EQ("200", fetched.out) << url << " " << fetched.err;
    EXPECT_EQ(0, Stop());
    EXPECT_NE(std::string::npos, Out().find("ZorvanService: stopped.")) << Out();
}

// Registered with -Service, the program runs in service mode: started by systemd (played
// here by the test's notification socket) it reports readiness and its stop.
TEST_F(ServiceEndToEnd, ServiceModeTellsSystemdItIsReadyAndStopping)
{
    ASSERT_EQ(0, Command({m_program.Program().string(), "-Service"}, 60).exitCode);
    const fs::path logFolder = m_root / "CommonDocuments/Brennix/Logs/ZorvanService";
    zorvan::test::WriteFile(logFolder / "Logging", "");
    platform::service::test::NotifySocket notify(false);
    platform::win::SpawnOptions options;
    options.extraEnv = {"NOTIFY_SOCKET=" + notify.Path()};
    options.stdoutFile = m_work / "out";
    options.stderrFile = m_work / "err";
    const auto pid = platform::win::CreateProcess(m_program.Program().string(), {}, options);
    ASSERT_TRUE(pid.has_value());
    m_pid = *pid;
    EXPECT_EQ("STATUS=Starting", notify.Receive());
    EXPECT_EQ("READY=1\nSTATUS=Running", notify.Receive()) << zorvan::test::ReadFile(m_work / "err");
    EXPECT_EQ(0, Stop());
    EXPECT_EQ("STOPPING=1\nSTATUS=Stopping", notify.Receive());
    EXPECT_EQ("STATUS=Stopped", notify.Receive());

    // The log of the run is started once: its elapsed times only grow.
    const std::string log = zorvan::test::ReadFile(logFolder / "ZorvanService.txt");
    std::istringstream lines(log);
    double last = -1;
    int timed = 0;
    for (std::string line; std::getline(lines, line);) {
        const size_t open = line.find(" - (");
        if (open == std::string::npos)
            continue;
        const double elapsed = std::stod(line.substr(open + 4));
        EXPECT_GE(elapsed, last) << line << "\nin\n" << log;
        last = elapsed;
        ++timed;
    }
    EXPECT_GT(timed, 3) << log;
}

TEST_F(ServiceEndToEnd, ADatabaseThatCannotBeOpenedFailsTheStartAndIsLeftAlone)
{
    ASSERT_EQ(0, Command({m_program.Program().string(), "-RegServer"}, 60).exitCode);
    const std::string garbage = "this is not a media library\n";
    zorvan::test::WriteFile(Database(), garbage);
    const fs::path logFolder = m_root / "CommonDocuments/Brennix/Logs/ZorvanService";
    zorvan::test::WriteFile(logFolder / "Logging", "");

    const auto result = Command({m_program.Program().string()}, 60);
    EXPECT_EQ(1, result.exitCode) << result.out << result.err;
    EXPECT_NE(std::string::npos, result.err.find(Database().string())) << result.err;
    EXPECT_NE(std::string::npos, result.err.find("not an SQLite database")) << result.err;
    const std::string log = zorvan::test::ReadFile(logFolder / "ZorvanService.txt");
    EXPECT_NE(std::string::npos, log.find("Open: ")) << log;
    EXPECT_NE(std::string::npos, log.find(Database().string())) << log;
    EXPECT_EQ(garbage, zorvan::test::ReadFile(Database())) << "the file is left untouched";
    for (const char* file : kDescriptionFiles)
        EXPECT_FALSE(fs::exists(m_program.Folder() / file)) << file;
}

} // namespace

namespace {

// The program started in a root that one fault makes unusable. Runs inside the test's network
// namespace (it holds the service's ports), but needs none of the peers.
class ServiceStartFailures : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!m_program.Exists() || !fs::exists(m_program.Folder() / "zorvanctl"))
            GTEST_SKIP() << "ZorvanService or zorvanctl is not built";
        const std::string why = platform::upnp::test::EnterTestNamespace();
        if (!why.empty())
            GTEST_SKIP() << why;
        for (const char* tool : {"unshare", "mount", "env", "sh"})
            if (!zorvan::test::HaveProgram(tool))
                GTEST_SKIP() << tool << " is missing";
    }

    // `argv` with ZORVAN_ROOT set to `root`.
    static std::vector<std::string> InRoot(const fs::path& root, std::vector<std::string> argv)
    {
        argv.insert(argv.begin(), {"env", "ZORVAN_ROOT=" + root.string()});
        return argv;
    }
    // A root registered to run in the foreground, holding a library that shares one folder.
    fs::path RegisteredRoot(const std::string& name, bool withLibrary = true)
    {
        const fs::path root = m_work / name;
        fs::create_directories(root);
        EXPECT_EQ(0, Command(InRoot(root, {m_program.Program().string(), "-RegServer"}), 60).exitCode);
        if (withLibrary) {
            fs::create_directories(m_work / "media");
            const auto shared =
                Command(InRoot(root, {(m_program.Folder() / "zorvanctl").string(), "share", (m_work / "media").string()}), 60);
            EXPECT_EQ(0, shared.exitCode) << shared.err;
        }
        return root;
    }
    static fs::path DatabaseIn(const fs::path& root) { return root / "CommonDocuments/Brennix/Zorvan/Zorvan.db"; }

    // Holds a TCP port of the namespace, as another program would.
    void HoldPort(uint16_t port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        m_held.push_back(fd);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address = platform::upnp::test::Loopback(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        ASSERT_EQ(0, ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address)) << std::strerror(errno);
        ASSERT_EQ(0, ::listen(fd, 4));
    }

    void TearDown() override
    {
        for (int fd : m_held)
            ::close(fd);
    }

    mediaserver::test::ProgramFolder m_program;
    zorvan::test::TempDir m_work;
    std::vector<int> m_held;
};

// Each way the start can fail prints its own step and cause, once, on stderr, and leaves no
// description files behind.
TEST_F(ServiceStartFailures, EachFailureNamesItsOwnCause)
{
    const std::string program = m_program.Program().string();
    struct Case {
        const char* name;
        // Prepares the fault; returns the command that starts the program.
        std::function<std::vector<std::string>()> prepare;
        std::string cause;
    };
    const Case cases[] = {
        {"a database file that is not a database",
         [&] {
             const fs::path root = RegisteredRoot("garbage");
             zorvan::test::WriteFile(DatabaseIn(root), "this is not a media library\n");
             return InRoot(root, {program});
         },
         "the start failed: creating the media server device: the media library " +
             DatabaseIn(m_work / "garbage").string() + " cannot be opened (it is not an SQLite database)"},
        {"an empty database file",
         [&] {
             const fs::path root = RegisteredRoot("empty");
             fs::resize_file(DatabaseIn(root), 0);
             return InRoot(root, {program});
         },
         "cannot be opened (it is empty)"},
        {"a truncated database",
         [&] {
             const fs::path root = RegisteredRoot("truncated");
             fs::resize_file(DatabaseIn(root), fs::file_size(DatabaseIn(root)) / 2);
             return InRoot(root, {program});
         },
         "cannot be opened (it is truncated ("},
        {"the media port in use",
         [&] {
             HoldPort(50000);
             return InRoot(RegisteredRoot("media-port"), {program});
         },
         "the start failed: creating the media server device: port 50000 is in use"},
        {"the device host's port in use",
         [&] {
             HoldPort(2869);
             return InRoot(RegisteredRoot("host-port"), {program});
         },
         "the start failed: registering the device with the UPnP device host: port 2869 is in use"},
        {"a read-only root",
         [&] {
             const std::string root = RegisteredRoot("read-only").string();
             return InRoot(root, {"unshare", "-m", "sh", "-c",
                                  "mount --make-rprivate / && mount --bind \"$1\" \"$1\" && "
                                  "mount -o remount,ro,bind \"$1\" && exec \"$2\"",
                                  "sh", root, program});
         },
         "the start failed: the Zorvan root folder " + (m_work / "read-only").string() +
             " cannot be used: it cannot be written (Read-only file system)"},
        {"a root that is a file",
         [&] {
             zorvan::test::WriteFile(m_work / "file-root", "not a folder");
             return InRoot(m_work / "file-root", {program});
         },
         "the start failed: the Zorvan root folder " + (m_work / "file-root").string() +
             " cannot be used: it is not a folder"},
        {"a root below a file",
         [&] {
             zorvan::test::WriteFile(m_work / "file-parent", "not a folder");
             return InRoot(m_work / "file-parent/root", {program});
         },
         "cannot be used: " + (m_work / "file-parent").string() + " is not a folder"},
        {"a full disk before the library is made",
         [&] {
             const fs::path root = m_work / "full";
             fs::create_directories(root);
             fs::create_directories(m_work / "media");
             // Registered and with its settings written, then the disk is filled and the
             // library is to be made afresh.
             return InRoot(root, {"unshare", "-m", "sh", "-c",
                                  "mount --make-rprivate / && mount -t tmpfs -o size=256k tmpfs \"$1\" && "
                                  "\"$2\" -RegServer >/dev/null && \"$3\" share \"$4\" >/dev/null && rm \"$5\" && "
                                  "{ dd if=/dev/zero of=\"$1/filler\" bs=4k 2>/dev/null; exec \"$2\"; }",
                                  "sh", root.string(), program, (m_program.Folder() / "zorvanctl").string(),
                                  (m_work / "media").string(), DatabaseIn(root).string()});
         },
         "the media library " + DatabaseIn(m_work / "full").string() + " cannot be made: database or disk is full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> command = c.prepare();
        ASSERT_FALSE(HasFatalFailure());
        const auto result = Command(command, 120);
        EXPECT_NE(0, result.exitCode) << result.err;
        EXPECT_NE(std::string::npos, result.err.find(c.cause)) << result.err;
        size_t failures = 0;
        for (size_t at = 0; (at = result.err.find("the start failed", at)) != std::string::npos; ++at)
            ++failures;
        EXPECT_EQ(1u, failures) << result.err;
        EXPECT_EQ(std::string::npos, result.err.find("the service log says which")) << result.err;
        EXPECT_EQ(std::string::npos, result.out.find("sharing media")) << result.out;
        for (const char* file : kDescriptionFiles)
            EXPECT_FALSE(fs::exists(m_program.Folder() / file)) << file;
        for (int fd : m_held)
            ::close(fd);
        m_held.clear();
    }
}

} // namespace
