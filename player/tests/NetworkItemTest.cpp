// Network items against real servers in a network namespace of the test's own: nginx (run as
// the test user from a private prefix), the scripted HTTP stub, and a python server that stalls
// or trickles. The local name and its folder, the freshness rules, the type of an http URL, an
// AVI brought in once and again when it changes, an earlier copy used while the server is away,
// failures within the limits while the window keeps answering, Stop, a download let go from its
// own end's handler, and the resolving thread's sizes from the headers alone.
#include "platform/net/tests/HttpStub.h"
#include "platform/ui/Dialogs.h"
#include "platform/ui/tests/UiTestApp.h"
#include "platform/upnp/tests/NetTestSupport.h"
#include "platform/win/Process.h"
#include "player/FileTypeList.h"
#include "player/GeneralSettings.h"
#include "player/ImgViewerView.h"
#include "player/MainFrm.h"
#include "player/NetworkItemDownload.h"
#include "player/OvPlayerApp.h"
#include "player/PlayList.h"
#include "player/PlayListDlg.h"
#include "player/PlayerUtils.h"
#include "player/VideoArea.h"
#include "player/VideoFrame.h"
#include "engine/model/SrcFile.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using zorvan::test::HttpStub;

namespace {

constexpr uint16_t kNginxPort = 8080;

// nginx on 127.0.0.1:8080 of the namespace, one process (no master, so no user switch), with a
// log of every request.
class Nginx {
public:
    explicit Nginx(const fs::path& www) : m_www(www) {}
    ~Nginx() { Stop(); }

    bool Start()
    {
        const fs::path root = m_dir.path();
        const std::string temp = (root / "temp").string();
        fs::create_directories(root / "temp");
        zorvan::test::WriteFile(root / "nginx.conf",
            "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + (root / "nginx.pid").string() + ";\n"
            "error_log " + (root / "error.log").string() + " warn;\nevents { worker_connections 64; }\n"
            "http {\n  access_log " + AccessLog().string() + ";\n"
            "  types { video/x-msvideo avi; video/mp4 mp4; image/jpeg jpg; application/octet-stream bin; }\n"
            "  default_type application/octet-stream;\n"
            "  client_body_temp_path " + temp + "/body;\n  proxy_temp_path " + temp + "/proxy;\n"
            "  fastcgi_temp_path " + temp + "/fastcgi;\n  uwsgi_temp_path " + temp + "/uwsgi;\n"
            "  scgi_temp_path " + temp + "/scgi;\n"
            "  server {\n    listen 127.0.0.1:" + std::to_string(kNginxPort) + ";\n    root " + m_www.string() + ";\n"
            "    location /slow/ { limit_rate 2k; }\n  }\n}\n");
        platform::win::SpawnOptions options;
        options.stderrFile = root / "stderr.log";
        const auto pid = platform::win::CreateProcess(
            "/usr/sbin/nginx", {"-p", root.string(), "-c", (root / "nginx.conf").string(), "-e", (root / "error.log").string()},
            options);
        if (!pid)
            return false;
        m_pid = *pid;
        for (int i = 0; i < 200; ++i) {
            if (Answers())
                return true;
            if (platform::win::WaitForProcess(m_pid, 50)) {
                m_pid = -1;
                return false;
            }
        }
        return false;
    }
    void Stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            if (!platform::win::WaitForProcess(m_pid, 10000)) {
                ::kill(m_pid, SIGKILL);
                platform::win::WaitForProcess(m_pid, 10000);
            }
        }
        m_pid = -1;
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(kNginxPort) + path; }
    fs::path AccessLog() const { return m_dir / "access.log"; }
    // Requests of that method for that path so far.
    int Count(const std::string& method, const std::string& path) const
    {
        const std::string needle = "\"" + method + " " + path + " HTTP/";
        const std::string log = zorvan::test::ReadFile(AccessLog());
        int n = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
            ++n;
        return n;
    }
    // The same once `expected` of them are in the log, or after 10 s: nginx writes a request's
    // line after its response has gone out, so a client can be done before the line is there.
    int Logged(const std::string& method, const std::string& path, int expected) const
    {
        int n = Count(method, path);
        for (int i = 0; i < 200 && n < expected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            n = Count(method, path);
        }
        return n;
    }
    std::string Log() const { return zorvan::test::ReadFile(AccessLog()) + zorvan::test::ReadFile(m_dir / "error.log"); }

private:
    bool Answers() const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in address = platform::upnp::test::Loopback(kNginxPort);
        const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }

    fs::path m_www;
    zorvan::test::TempDir m_dir;
    pid_t m_pid = -1;
};

std::string WhyNot()
{
    std::string why = platform::upnp::test::EnterTestNamespace();
    if (why.empty() && ::access("/usr/sbin/nginx", X_OK) != 0)
        why = "/usr/sbin/nginx is missing (Debian package nginx)";
    if (why.empty() && !zorvan::test::HaveProgram("ffmpeg"))
        why = "ffmpeg is missing";
    return why;
}

bool MakeAvi(const fs::path& file, const char* seconds = "2")
{
    return zorvan::test::Run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                              std::string("testsrc=size=160x120:rate=25:duration=") + seconds, "-c:v", "mpeg4",
                              file.string()})
               .exitCode == 0;
}

int64_t ModifiedSeconds(const fs::path& file)
{
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? int64_t(st.st_mtim.tv_sec) : -1;
}

mode_t Mode(const fs::path& file)
{
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::set<std::string> FilesIn(const fs::path& folder)
{
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        names.insert(entry.path().filename().string());
    return names;
}

std::string Listing(const fs::path& folder)
{
    std::string text;
    for (const std::string& name : FilesIn(folder))
        text += name + "\n";
    return text;
}

fs::path ExpectedFolder(const zorvan::test::TempRoot& root)
{
    return root / "Temp" / ("zorvan-" + std::to_string(::getuid())) / "Temporary_Dlna_Files";
}

// ---- names and freshness (the stub on 127.0.0.1 answers the header queries) ----------------

TEST(NetworkItemNames, StayInsideTheFolderAndDifferWhereTheUrlsDo)
{
    const std::string folder = "/downloads/";
    struct Case {
        const char* url;
        const char* type;
        const char* stem;        // what the name begins with
        const char* extension;   // what it ends with
    };
    const Case cases[] = {
        {"http://server:80/x/y.mp3", "audio/mpeg", "server80xymp3-", ".mp3"},
        {"http://server:80/x/y.avi", "video/x-msvideo; charset=binary", "server80xyavi-", ".avi"},
        {"http://server:80/x/y.avi", "  video/x-msvideo  ", "server80xyavi-", ".avi"},
        {"http://server:80/x/y.avi", "VIDEO/X-MSVIDEO", "server80xyavi-", ""},   // the type compares exactly
        {"http://server:80/x/y", "", "server80xy-", ""},
        {"http://", "audio/mpeg", "item-", ".mp3"},
        {"http:/", "", "item-", ""},
        {"http://h/../../..%2f..\\etc/passwd", "", "h2fetcpasswd-", ""},
        {"http://h/a\nb\x01", "", "ha_b_-", ""},
        {"http://h/////////////////////////////////////////////////////////////////tail.mp3", "", "htailmp3-", ""},
    };
    std::set<std::string> names;
    for (const Case& c : cases) {
        const std::string path = MakeLocalDownloadPath(folder, c.url, c.type);
        const fs::path p(path);
        SCOPED_TRACE(c.url);
        EXPECT_EQ(p.parent_path().string() + "/", folder) << path;
        const std::string name = p.filename().string();
        EXPECT_EQ(name.find('/'), std::string::npos);
        EXPECT_NE(name, "..");
        EXPECT_TRUE(name.starts_with(c.stem)) << name;
        EXPECT_TRUE(name.ends_with(c.extension)) << name;
        EXPECT_EQ(name.size(), MakeDownloadFileName(c.url).size() + (MakeDownloadFileName(c.url).empty() ? 4 : 0) + 9 +
                                   std::string(c.extension).size()) << name;
    }

    // URLs that the name rule makes equal still get files of their own; the same URL gets the same.
    const char* const twins[] = {"http://server:80/x/y.mp3", "http://server80/x/y.mp3", "https://server:80/x/y.mp3",
                                 "http://server:80/x.y.mp3", "xxxxxxxserver:80/x/y.mp3"};
    for (const char* url : twins) {
        EXPECT_EQ(MakeDownloadFileName(url), "server80xymp3") << url;
        names.insert(MakeLocalDownloadPath(folder, url, "audio/mpeg"));
    }
    EXPECT_EQ(names.size(), std::size(twins));
    EXPECT_EQ(MakeLocalDownloadPath(folder, twins[0], "audio/mpeg"), MakeLocalDownloadPath(folder, twins[0], "audio/mpeg"));
}

TEST(NetworkItemNames, TheDownloadFolderIsMadeAgainWhenItWasRemoved)
{
    zorvan::test::TempRoot root;
    const fs::path expected = ExpectedFolder(root);
    EXPECT_EQ(GetTempDownloadFolder(), expected.string() + "/");
    EXPECT_EQ(Mode(expected), 0700u);
    // A cleaner of temporary files took it while the player ran.
    fs::remove_all(expected.parent_path());
    EXPECT_EQ(GetTempDownloadFolder(), expected.string() + "/");
    EXPECT_EQ(Mode(expected), 0700u);
}

TEST(NetworkItemFreshness, LastModifiedToTheMinuteElseTheLength)
{
    const std::string why = platform::upnp::test::EnterTestNamespace();
    if (!why.empty())
        GTEST_SKIP() << why;
    HttpStub stub;
    zorvan::test::TempDir dir;
    constexpr int64_t kModified = 1667724577;   // Sun, 06 Nov 2022 08:49:37 GMT
    const std::string modified = "Sun, 06 Nov 2022 08:49:37 GMT";
    struct Case {
        const char* name;
        std::map<std::string, std::string> headers;   // with no Content-Length unless given here
        int64_t copyTime;                              // -1: no copy at all
        size_t copySize;
        bool needs;
    };
    const Case cases[] = {
        {"same minute", {{"Last-Modified", modified}}, kModified - 32, 10, false},
        {"same minute, other length", {{"Last-Modified", modified}, {"Content-Length", "99"}}, kModified + 22, 10, false},
        {"next minute", {{"Last-Modified", modified}}, kModified + 60, 10, true},
        {"next day", {{"Last-Modified", modified}}, kModified + 86400, 10, true},
        {"a year off", {{"Last-Modified", modified}}, kModified - 365 * 86400, 10, true},
        {"no time, same length", {{"Content-Length", "10"}}, kModified, 10, false},
        {"no time, other length", {{"Content-Length", "11"}}, kModified, 10, true},
        {"no time, no length", {}, kModified, 10, false},
        {"year out of range", {{"Last-Modified", "Sun, 06 Nov 3022 08:49:37 GMT"}, {"Content-Length", "10"}}, kModified, 10, false},
        {"garbage time", {{"Last-Modified", "soon"}, {"Content-Length", "12"}}, kModified, 10, true},
        {"no copy", {{"Last-Modified", modified}}, -1, 0, true},
    };
    std::map<std::string, HttpStub::Route> routes;
    for (size_t i = 0; i < std::size(cases); ++i)
        routes["/" + std::to_string(i)] = HttpStub::Route{.headers = cases[i].headers, .noLength = true};
    stub.SetRoutes(routes);

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path copy = dir / ("copy" + std::to_string(i));
        if (c.copyTime >= 0) {
            zorvan::test::WriteFile(copy, std::string(c.copySize, 'x'));
            const timespec times[2] = {{c.copyTime, 0}, {c.copyTime, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
        }
        const HttpResourceInfo info(stub.Url("/" + std::to_string(i)));
        ASSERT_TRUE(info.Answered());
        EXPECT_EQ(NeedsDownload(copy.string(), info), c.needs);
        EXPECT_EQ(fs::exists(copy), c.copyTime >= 0 && !c.needs) << "a stale copy is removed, a fresh one kept";
    }

    // No answer at all: an earlier copy is used as it is; a folder in its place is not a copy.
    const HttpResourceInfo none("http://127.0.0.1:9/gone");
    EXPECT_FALSE(none.Answered());
    zorvan::test::WriteFile(dir / "offline", "abc");
    EXPECT_FALSE(NeedsDownload((dir / "offline").string(), none));
    fs::create_directory(dir / "folder");
    EXPECT_TRUE(NeedsDownload((dir / "folder").string(), none));
}

// ---- the end's handler ------------------------------------------------------------------------

TEST(NetworkItemsDone, TheHandlerMayLetTheDownloadGo)
{
    // The player lets the download go from inside its end's handler, then opens the copy (which
    // may run an event loop). The handler's own captures must live until it returns; the guard's
    // deleter tells when they are destroyed. Nothing listens on port 9, so the end comes at once.
    zorvan::test::TempRoot root;
    zorvan::test::UiApp();
    QObject window;
    BringInOptions options;
    options.capFromSettings = false;
    bool capturesGone = false;
    bool ended = false;
    std::shared_ptr<void> guard(nullptr, [&](void*) { capturesGone = true; });
    std::unique_ptr<CNetworkItemDownload> download;
    download = std::make_unique<CNetworkItemDownload>("http://127.0.0.1:9/gone.avi", options, &window, nullptr,
        [&, guard](std::optional<std::string> local) {
            download.reset();
            EXPECT_FALSE(capturesGone) << "the handler's captures went with the download";
            EXPECT_FALSE(local);
            QCoreApplication::processEvents();
            EXPECT_FALSE(capturesGone) << "an event loop run from the handler destroyed its captures";
            ended = true;
        });
    guard.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended; }, 30000));
    EXPECT_EQ(download, nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return capturesGone; }, 1000)) << "the handler's captures were kept";
}

// ---- against nginx ---------------------------------------------------------------------------

class NetworkItems : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = WhyNot();
        if (!why.empty())
            GTEST_SKIP() << why;
        fs::create_directories(www / "slow");
        ASSERT_TRUE(MakeAvi(www / "clip.avi"));
        fs::copy_file(www / "clip.avi", www / "clip.mp4");
        fs::copy_file(www / "clip.avi", www / "clip.bin");
        zorvan::test::WriteFile(www / "slow" / "big.avi", std::string(400 * 1024, 'x'));
        ASSERT_TRUE(nginx.Start()) << nginx.Log();
        zorvan::test::UiApp();
        platform::ui::SetMessageBoxHook([](const platform::ui::MessageBoxCall&) { return platform::ui::IDOK; });
        started = theApp.InitInstance({});
        ASSERT_TRUE(started);
        theApp.CreateVideoWnd();
        ASSERT_NE(Video(), nullptr);
    }
    void TearDown() override
    {
        if (started)
            theApp.ExitInstance();
        platform::ui::SetMessageBoxHook(nullptr);
    }
    CVideoFrame* Video() { return theApp.GetVideoWnd(); }
    // Opens the URL and waits until the bring-in ended; the local path it opened, or empty.
    std::string Open(const std::string& url)
    {
        Video()->ClearCalls();
        EXPECT_TRUE(Video()->OpenItem(url, true));
        EXPECT_EQ(Video()->Calls(), std::vector<std::string>{"open " + url + " play"});
        EXPECT_TRUE(QTest::qWaitFor([&] { return !Video()->Download() || !Video()->Download()->Running(); }, 120000));
        EXPECT_NE(Video()->cursor().shape(), Qt::WaitCursor);
        const std::vector<std::string>& calls = Video()->Calls();
        if (calls.size() < 2 || !calls.back().starts_with("open ") || !calls.back().ends_with(" play"))
            return {};
        return calls.back().substr(5, calls.back().size() - 10);
    }

    zorvan::test::TempRoot root;
    zorvan::test::TempDir serverFiles;
    fs::path www = serverFiles / "www";
    Nginx nginx{www};
    bool started = false;
};

TEST_F(NetworkItems, TheServersTypeDecidesTheFileType)
{
    const CFileTypeList* types = theApp.GetFileTypeList();
    const CFileType* avi = types->FindByPath(nginx.Url("/clip.avi"));
    ASSERT_NE(avi, nullptr);
    EXPECT_EQ(avi->GetDescription(), "Windows AVI");
    EXPECT_EQ(types->FindByPath(nginx.Url("/clip.mp4")), nullptr) << "video/mp4 is not in the MIME table's reach";
    EXPECT_EQ(types->FindByPath(nginx.Url("/clip.bin")), nullptr);
    EXPECT_EQ(types->FindByPath(nginx.Url("/missing.avi")), nullptr);
    EXPECT_EQ(nginx.Logged("HEAD", "/clip.avi", 1), 1);
    EXPECT_EQ(nginx.Count("GET", "/clip.avi") + nginx.Count("GET", "/clip.mp4") + nginx.Count("GET", "/clip.bin"), 0)
        << nginx.Log();
}

TEST_F(NetworkItems, AnAviIsBroughtInOnceAndAgainWhenItChanges)
{
    const std::string url = nginx.Url("/clip.avi");
    const std::string local = Open(url);
    ASSERT_FALSE(local.empty()) << nginx.Log();
    const fs::path folder = ExpectedFolder(root);
    EXPECT_EQ(fs::path(local).parent_path(), folder);
    EXPECT_TRUE(fs::path(local).filename().string().ends_with(".avi")) << local;
    EXPECT_EQ(Mode(folder), 0700u);
    EXPECT_EQ(Mode(folder.parent_path()), 0700u);
    EXPECT_EQ(Mode(local), 0600u);
    EXPECT_EQ(ModifiedSeconds(local), ModifiedSeconds(www / "clip.avi")) << "the copy's time is Last-Modified";
    EXPECT_EQ(zorvan::test::ReadFile(local), zorvan::test::ReadFile(www / "clip.avi"));
    std::unique_ptr<bnx::CSrcFile> probed = ProbeMediaFile(local);
    ASSERT_NE(probed, nullptr) << "the engine does not read the copy";
    EXPECT_GT(probed->GetDuration(), 0);
    EXPECT_EQ(nginx.Logged("HEAD", "/clip.avi", 1), 1);
    EXPECT_EQ(nginx.Logged("GET", "/clip.avi", 1), 1);

    // Unchanged on the server: only the headers are asked for.
    EXPECT_EQ(Open(url), local);
    EXPECT_EQ(nginx.Logged("HEAD", "/clip.avi", 2), 2);
    EXPECT_EQ(nginx.Logged("GET", "/clip.avi", 1), 1);

    // Changed on the server: fetched again, with the new time.
    ASSERT_EQ(zorvan::test::Run({"touch", "-d", "2001-02-03 04:05:06", (www / "clip.avi").string()}).exitCode, 0);
    EXPECT_EQ(Open(url), local);
    EXPECT_EQ(nginx.Logged("GET", "/clip.avi", 2), 2);
    EXPECT_EQ(ModifiedSeconds(local), ModifiedSeconds(www / "clip.avi"));

    // A 404 leaves nothing behind and opens nothing.
    EXPECT_EQ(Open(nginx.Url("/missing.avi")), "");
    EXPECT_EQ(FilesIn(folder), std::set<std::string>{fs::path(local).filename().string()});

    // With the server gone, the earlier copy plays.
    nginx.Stop();
    EXPECT_EQ(Open(url), local);
    EXPECT_EQ(FilesIn(folder), std::set<std::string>{fs::path(local).filename().string()});
}

TEST_F(NetworkItems, AnMp4WhoseTypeNamesNoExtensionShowsItsPictures)
{
    // The server's video/mp4 names no extension: the copy has none, so no file type shows the
    // picture area; what the probe finds in it must.
    ASSERT_EQ(zorvan::test::Run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "testsrc=size=160x120:rate=25:duration=2", "-c:v", "mpeg4", "-f", "mp4",
                                 (www / "movie.mp4").string()})
                  .exitCode,
              0);
    const std::string local = Open(nginx.Url("/movie.mp4"));
    ASSERT_FALSE(local.empty()) << nginx.Log();
    EXPECT_EQ(fs::path(local).extension(), "") << local;
    ASSERT_NE(Video()->GetSourceFile(), nullptr) << "the engines do not read the copy";
    EXPECT_EQ(Video()->GetMode(), 2);
    EXPECT_FALSE(Video()->VideoArea()->isHidden()) << "the picture area is hidden: a black window";
    EXPECT_TRUE(Video()->ImageView()->isHidden());
    EXPECT_TRUE(QTest::qWaitFor([&] { return Video()->VideoArea()->FramesReceived() > 0; }, 60000))
        << "no picture reached the video area";
}

TEST_F(NetworkItems, WhatPlaysEndingLeavesTheNextItemBeingBroughtIn)
{
    // A short clip plays; the picture asked for next trickles in at 2 KiB/s, so the clip ends
    // while the picture is still being fetched. That end must neither drop the picture nor
    // move the playlist past it, whatever the repeat mode.
    ASSERT_TRUE(MakeAvi(www / "short.avi", "0.4"));
    ASSERT_EQ(zorvan::test::Run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240",
                                 "-frames:v", "1", "-q:v", "2", (www / "slow" / "photo.jpg").string()})
                  .exitCode,
              0);
    ASSERT_GT(fs::file_size(www / "slow" / "photo.jpg"), 8u * 1024) << "too small to outlast the clip";
    CPlayListDlg* list = theApp.GetPlayListWnd();
    for (const int repeat : {0, 1, 2}) {
        SCOPED_TRACE("repeat mode " + std::to_string(repeat));
        theApp.GetSettings()->PlayList.RepeatMode = repeat;
        list->ClearAll();
        Video()->OnStop();
        ASSERT_TRUE(list->AddNetworkItem(nginx.Url("/short.avi"), "Clip", true));
        ASSERT_TRUE(QTest::qWaitFor([&] { return Video()->IsPlaying(); }, 60000)) << ::testing::PrintToString(Video()->Calls());
        // A URL of its own each round, so that no copy from an earlier round is used again.
        const std::string photo = "/slow/photo.jpg?round=" + std::to_string(repeat);
        Video()->ClearCalls();
        ASSERT_TRUE(list->AddNetworkItem(nginx.Url(photo), "Photo", true));
        // The clip's end arrives first (or the picture is already in, which tests nothing).
        ASSERT_TRUE(QTest::qWaitFor([&] { return !Video()->IsPlaying() || !Video()->Download(); }, 60000));
        EXPECT_NE(Video()->Download(), nullptr) << "the clip's end dropped the picture, or the picture came in first";
        const auto shown = [&] {
            const std::vector<std::string>& calls = Video()->Calls();
            return calls.size() >= 2 && calls.back() == "open " + Video()->ImageView()->Path() + " play" &&
                   Video()->GetMode() == 3 && Video()->ImageView()->IsIdle() && Video()->ImageView()->HasPicture();
        };
        EXPECT_TRUE(QTest::qWaitFor(shown, 60000))
            << "the picture was dropped: " << ::testing::PrintToString(Video()->Calls()) << nginx.Log();
        EXPECT_EQ(list->CurrentIndex(), 1);
        EXPECT_EQ(nginx.Logged("GET", photo, 1), 1);
        Video()->OnStop();
    }
}

TEST_F(NetworkItems, StopCancelsADownloadAndLeavesNoFile)
{
    // 400 KiB at 2 KiB/s: minutes, unless stopped.
    Video()->ClearCalls();
    ASSERT_TRUE(Video()->OpenItem(nginx.Url("/slow/big.avi"), false));
    EXPECT_EQ(Video()->cursor().shape(), Qt::WaitCursor);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (const std::string& call : Video()->Calls())
            if (call.starts_with("osd Downloading... "))
                return true;
        return false;
    }, 60000)) << "no progress on the on-screen display" << nginx.Log() << ::testing::PrintToString(Video()->Calls());
    Video()->OnStop();
    EXPECT_EQ(Video()->Download(), nullptr);
    EXPECT_NE(Video()->cursor().shape(), Qt::WaitCursor);
    const fs::path folder = ExpectedFolder(root);
    EXPECT_TRUE(QTest::qWaitFor([&] { return FilesIn(folder).empty(); }, 30000)) << Listing(folder);
    EXPECT_EQ(Video()->Calls().back(), "stop") << "nothing was opened after the stop";
}

TEST_F(NetworkItems, TheResolvingThreadTakesTheSizeFromTheHeadersAlone)
{
    CPlayListDlg* list = theApp.GetPlayListWnd();
    ASSERT_TRUE(list->AddNetworkItem(nginx.Url("/clip.avi"), "Clip", false));
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->GetEntry(0)->needsResolving == 0; }, 120000));
    EXPECT_EQ(list->GetEntry(0)->size, fs::file_size(www / "clip.avi"));
    EXPECT_EQ(list->GetEntry(0)->kind, 5) << "video, from the server's type";
    EXPECT_EQ(nginx.Logged("HEAD", "/clip.avi", 1), 1);
    EXPECT_EQ(nginx.Count("GET", "/clip.avi"), 0) << nginx.Log();
}

// ---- peers that stall ------------------------------------------------------------------------

// Port 8091 accepts and never answers; port 8092 answers HEAD at once and sends a GET's body
// one byte every 10 s.
const char kSlowServers[] = R"py(
import socket, threading, time
def stall(c):
    time.sleep(600)
def trickle(c):
    f = c.makefile('rb')
    line = f.readline()
    while f.readline() not in (b'\r\n', b'\n', b''):
        pass
    head = b'HTTP/1.1 200 OK\r\nContent-Type: video/x-msvideo\r\nContent-Length: 100\r\n\r\n'
    c.sendall(head)
    if line.startswith(b'HEAD'):
        c.close()
        return
    for i in range(100):
        c.sendall(b'x')
        time.sleep(10)
def serve(port, work):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('127.0.0.1', port))
    s.listen(8)
    while True:
        c, _ = s.accept()
        threading.Thread(target=work, args=(c,), daemon=True).start()
threading.Thread(target=serve, args=(8091, stall), daemon=True).start()
threading.Thread(target=serve, args=(8092, trickle), daemon=True).start()
open(__import__('sys').argv[1], 'w').close()
time.sleep(900)
)py";

TEST(SlowNetworkItems, FailWithinTheLimitsWhileTheWindowKeepsAnswering)
{
    const std::string why = platform::upnp::test::EnterTestNamespace();
    if (!why.empty())
        GTEST_SKIP() << why;
    zorvan::test::TempRoot root;
    zorvan::test::TempDir dir;
    zorvan::test::WriteFile(dir / "servers.py", kSlowServers);
    const auto pid = platform::win::CreateProcess("/usr/bin/python3", {(dir / "servers.py").string(), (dir / "ready").string()});
    ASSERT_TRUE(pid);
    struct Ender {
        pid_t pid;
        ~Ender()
        {
            ::kill(pid, SIGTERM);
            platform::win::WaitForProcess(pid, 10000);
        }
    } ender{*pid};
    zorvan::test::UiApp();
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(dir / "ready"); }, 30000));

    QObject window;
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(100);
    std::optional<std::optional<std::string>> stalled, trickled;
    BringInOptions options;
    options.capFromSettings = false;
    CNetworkItemDownload a("http://127.0.0.1:8091/a.avi", options, &window, nullptr,
                           [&](std::optional<std::string> local) { stalled = local; });
    CNetworkItemDownload b("http://127.0.0.1:8092/b.avi", options, &window, nullptr,
                           [&](std::optional<std::string> local) { trickled = local; });
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(QTest::qWaitFor([&] { return stalled && trickled; }, 300000));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(*stalled) << "a server that never answers brought something in";
    EXPECT_FALSE(*trickled) << "a server below the low-speed limit brought something in";
    // The header query (15 s) and the low-speed limit (30 s) end them, not the system.
    EXPECT_LT(took, std::chrono::seconds(180));
    EXPECT_GT(ticks, 100) << "the window's timer stopped while the downloads ran";
    EXPECT_TRUE(FilesIn(ExpectedFolder(root)).empty()) << Listing(ExpectedFolder(root));
}

} // namespace
