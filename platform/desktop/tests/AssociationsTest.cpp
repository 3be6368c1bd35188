/*
 * Runs Associations against folders inside a temporary directory and compares its answers and the
 * files it writes with exact expectations. The Desktop fixture supplies the folder set and the
 * application's identity; a test first writes the lists, globs and desktop files that it needs,
 * then builds an Associations on them. DesktopTools adds a sandboxed environment and asks the
 * installed command-line tools whether they read the written files the same way. It skips its test
 * when one of those tools is absent.
 */
#include "platform/desktop/Associations.h"

#include "tests/support/TestSupport.h"
#include "tests/support/XdgSandbox.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>

using namespace platform::desktop;
namespace fs = std::filesystem;
using zorvan::test::ReadFile;
using zorvan::test::WriteFile;

namespace {

const char* kId = "zorvan-test-player.desktop";

// Private XDG folders: a user's data and config home and one "system" data folder of our own,
// optionally followed by the machine's /usr/share.
class Desktop : public ::testing::Test {
protected:
    // Only paths are built here; a test creates the folders it needs by writing files into them.
    // By default nothing of the machine's own data is listed, so the answers do not depend on the
    // programs installed there.
    XdgFolders Folders(bool withSystem = false) const
    {
        XdgFolders f;
        f.dataHome = dir / "xdg-data";
        f.configHome = dir / "xdg-config";
        f.dataDirs = {dir / "xdg-sys"};
        if (withSystem)
            f.dataDirs.push_back("/usr/share");
        f.configDirs = {dir / "xdg-etc"};
        return f;
    }
    // The default executable is just a path that no test here creates. The test that runs the real
    // tools passes a file that exists and may be executed.
    AppIdentity App(const fs::path& exe = "/opt/zorvan/ZorvanMediaPlayer") const
    {
        return {kId, "Zorvan Test Player", "Plays media", exe, "zorvan-test-player"};
    }
    // exec goes into the file as it is, so it must already be in Exec form. extra lands inside
    // [Desktop Entry] and brings its own newline.
    void Desktopfile(const fs::path& file, const std::string& exec, const std::string& extra = "")
    {
        WriteFile(file, "[Desktop Entry]\nType=Application\nName=Other\nExec=" + exec + "\n" + extra);
    }

    zorvan::test::TempDir dir;
};

TEST_F(Desktop, ExtensionsGetTheTypeOfTheirWeightiestGlob)
{
    WriteFile(dir / "xdg-data/mime/globs2", "# user\n"
                                       "60:video/x-user-mkv:*.mkv\n"
                                       "50:text/x-old:__NOGLOBS__\n"
                                       "50:video/x-zorvan-amc:*.amc\n");
    // The weaker jpg line stands first, so a lookup that took the first match would answer
    // image/weak. The last two lines lack fields and must be passed over. The .old glob is dropped
    // by the user's __NOGLOBS__ line in spite of its weight of 80.
    WriteFile(dir / "xdg-sys/mime/globs2", "50:video/x-matroska:*.mkv\n"
                                      "50:audio/ogg:*.ogg\n"
                                      "50:video/ogg:*.ogg\n"
                                      "80:text/x-old:*.old\n"
                                      "50:text/x-case:*.Cs:cs\n"
                                      "40:image/weak:*.jpg\n"
                                      "50:image/jpeg:*.jpg\n"
                                      "garbage line without fields\n"
                                      "50:broken\n");
    Associations a(Folders(), App());
    struct Case { const char* ext; std::optional<std::string> type; };
    const Case cases[] = {
        {"mkv", "video/x-user-mkv"},            // the heavier glob wins
        {"MKV", "video/x-user-mkv"},            // globs compare without case
        {"ogg", "audio/ogg"},                   // equal weights: the earlier line
        {"jpg", "image/jpeg"},
        {"old", std::nullopt},                  // the user folder dropped the type's globs
        {"Cs", "text/x-case"},
        {"cs", std::nullopt},                   // a case-sensitive glob
        {"amc", "video/x-zorvan-amc"},
        {"xyz", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(a.TypeOfExtension(c.ext), c.type) << c.ext;
}

TEST_F(Desktop, DefaultApplicationFollowsTheXdgOrderAndSkipsWhatIsNotInstalled)
{
    Desktopfile(dir / "xdg-sys/applications/vlc.desktop", "vlc %U");
    // A file in a subfolder has the folder's name in its id, joined by a dash: this one is
    // kde4-okular.desktop, and plain okular.desktop finds nothing.
    Desktopfile(dir / "xdg-sys/applications/kde4/okular.desktop", "okular %U");
    Desktopfile(dir / "xdg-sys/applications/mpv.desktop", "mpv %U");
    Desktopfile(dir / "xdg-data/applications/mpv.desktop", "mpv %U", "Hidden=true\n");   // masks the system one
    WriteFile(dir / "xdg-sys/applications/mimeapps.list", "[Default Applications]\nimage/png=kde4-okular.desktop\n"
                                                     "video/mp4=vlc.desktop\naudio/x-wav=mpv.desktop\n");
    // Neither id here can be found, so the search for video/mp4 has to go on to the system
    // applications folder's list, which names vlc.desktop.
    WriteFile(dir / "xdg-etc/mimeapps.list", "[Default Applications]\nvideo/mp4=gone.desktop;okular.desktop\n");
    // The first id for video/x-matroska is not installed and the second is, so the search must go
    // on within one list too. The text/plain entry is a path rather than an id, and no application
    // is expected for it.
    WriteFile(dir / "xdg-config/mimeapps.list", "[Default Applications]\nvideo/x-matroska=missing.desktop;vlc.desktop;\n"
                                           "text/plain=../../etc/evil.desktop\n");
    XdgFolders f = Folders();
    Associations a(f, App());
    EXPECT_EQ(a.DefaultApplication("video/x-matroska"), "vlc.desktop");
    EXPECT_EQ(a.DefaultApplication("video/mp4"), "vlc.desktop");   // okular.desktop is not an id that exists
    EXPECT_EQ(a.DefaultApplication("image/png"), "kde4-okular.desktop");
    // mpv.desktop does exist in the system folder, but the user's hidden copy of the same id
    // counts first, which leaves no application.
    EXPECT_EQ(a.DefaultApplication("audio/x-wav"), "");
    EXPECT_EQ(a.DefaultApplication("text/plain"), "");
    EXPECT_EQ(a.FindDesktopFile("kde4-okular.desktop"), dir / "xdg-sys/applications/kde4/okular.desktop");
    // A desktop's own list comes before the common one.
    WriteFile(dir / "xdg-config/x-test-mimeapps.list", "[Default Applications]\nvideo/x-matroska=kde4-okular.desktop\n");
    // The common list still names vlc.desktop for this type, so the other answer shows which list
    // was read first. A new object is built because the folder set has changed.
    f.desktops = {"x-test"};
    EXPECT_EQ(Associations(f, App()).DefaultApplication("video/x-matroska"), "kde4-okular.desktop");
}

TEST_F(Desktop, SettingAndRemovingTheDefaultKeepsOtherProgramsEntries)
{
    // Our id starts out under Removed Associations, so setting the default takes three edits: put
    // it first among the defaults, take it out of the removed ones and add it to the added ones.
    const std::string before = "# kept\n[Default Applications]\nvideo/x-matroska=vlc.desktop;\nimage/png=gimp.desktop\n"
                               "\n[Removed Associations]\nvideo/x-matroska=zorvan-test-player.desktop;mpv.desktop;\n"
                               "[Weird]\n\x01\x02\x03 no equals\n";
    WriteFile(dir / "xdg-config/mimeapps.list", before);
    Associations a(Folders(), App());
    Result r = a.SetDefault("video/x-matroska");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.changed);
    // The image/png line keeps its missing final ";", since only lines of the edited type are
    // rewritten. The section that was not there comes at the end after a blank line.
    EXPECT_EQ(ReadFile(dir / "xdg-config/mimeapps.list"),
              "# kept\n[Default Applications]\nvideo/x-matroska=zorvan-test-player.desktop;vlc.desktop;\nimage/png=gimp.desktop\n"
              "\n[Removed Associations]\nvideo/x-matroska=mpv.desktop;\n"
              "[Weird]\n\x01\x02\x03 no equals\n"
              "\n[Added Associations]\nvideo/x-matroska=zorvan-test-player.desktop;\n");
    // Twice is once: nothing is written again.
    EXPECT_FALSE(a.SetDefault("video/x-matroska").changed);
    // The two calls undo one section each. The header of the emptied section stays, and our id
    // does not return to Removed Associations.
    ASSERT_TRUE(a.RemoveDefault("video/x-matroska").ok);
    ASSERT_TRUE(a.RemoveAdded("video/x-matroska").ok);
    EXPECT_EQ(ReadFile(dir / "xdg-config/mimeapps.list"),
              "# kept\n[Default Applications]\nvideo/x-matroska=vlc.desktop;\nimage/png=gimp.desktop\n"
              "\n[Removed Associations]\nvideo/x-matroska=mpv.desktop;\n"
              "[Weird]\n\x01\x02\x03 no equals\n\n[Added Associations]\n");
    // Removing what is not ours changes no byte and writes no file.
    struct stat st1 {}, st2 {};
    ASSERT_EQ(::stat((dir / "xdg-config/mimeapps.list").c_str(), &st1), 0);
    Result none = a.RemoveDefault("image/png");
    EXPECT_TRUE(none.ok && !none.changed);
    ASSERT_EQ(::stat((dir / "xdg-config/mimeapps.list").c_str(), &st2), 0);
    // Replacing the file through a temporary one would give the path a new inode, so an equal
    // number shows that no such replacement took place.
    EXPECT_EQ(st1.st_ino, st2.st_ino);
}

TEST_F(Desktop, FailedWriteLeavesTheOldFileWhole)
{
    const std::string before = "[Default Applications]\nimage/png=gimp.desktop\n";
    WriteFile(dir / "xdg-config/mimeapps.list", before);
    Associations a(Folders(), App());
    // A file size limit makes the write fail half-way (it binds root too).
    struct sigaction ignore {}, old {};
    // By default SIGXFSZ ends the process. When it is ignored, the write returns the error EFBIG
    // instead, whose text "File too large" is looked for below.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // The old text has 46 bytes, so the limit is 56, while the new default line alone adds 45
    // bytes: the write starts but cannot finish. Only the soft limit is lowered, because a process
    // without privileges could not raise the hard one again.
    small.rlim_cur = before.size() + 10;
    setrlimit(RLIMIT_FSIZE, &small);
    Result r = a.SetDefault("video/x-matroska");
    // The limit holds for the whole process, so it is lifted before the checks, which may write
    // output of their own.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("too large"), std::string::npos) << r.error;
    EXPECT_EQ(ReadFile(dir / "xdg-config/mimeapps.list"), before);
    size_t files = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir / "xdg-config"))
        ++files;
    EXPECT_EQ(files, 1u) << "no temporary file is left behind";

    // A config folder that cannot be made fails the same way.
    XdgFolders blocked = Folders();
    WriteFile(dir / "plainfile", "");
    // The parent is a regular file, so creating the folder fails even for root, which missing
    // permissions would not ensure.
    blocked.configHome = dir / "plainfile/config";
    Result r2 = Associations(blocked, App()).SetDefault("video/x-matroska");
    EXPECT_FALSE(r2.ok);
    EXPECT_FALSE(r2.error.empty());
}

TEST_F(Desktop, SymlinkedMimeAppsListStaysALink)
{
    WriteFile(dir / "dotfiles/mimeapps.list", "[Default Applications]\n");
    fs::create_directories(dir / "xdg-config");
    fs::create_symlink(dir / "dotfiles/mimeapps.list", dir / "xdg-config/mimeapps.list");
    // Renaming a new file over the link would turn it into a plain file and leave the target
    // stale, so both the link and the target's content are checked.
    ASSERT_TRUE(Associations(Folders(), App()).SetDefault("video/mp4").ok);
    EXPECT_TRUE(fs::is_symlink(dir / "xdg-config/mimeapps.list"));
    EXPECT_NE(ReadFile(dir / "dotfiles/mimeapps.list").find("video/mp4=zorvan-test-player.desktop;"), std::string::npos);
}

// The desktop's own tools agree with what was written: xdg-mime, gio and desktop-file-validate.
class DesktopTools : public Desktop {
protected:
    // GTEST_SKIP leaves SetUp at once and the test body does not run, so xdg is still null then
    // and nothing may rely on it.
    void SetUp() override
    {
        for (const char* tool : {"xdg-mime", "gio", "desktop-file-validate", "update-mime-database",
                                 "update-desktop-database", "mimetype"})
            if (!zorvan::test::HaveProgram(tool))
                GTEST_SKIP() << tool << " is not installed";
        xdg = std::make_unique<zorvan::test::XdgSandbox>(dir.path());
        xdg->Set("HOME", (dir / "home").string());
        xdg->Unset("DISPLAY");
    }
    // Only the end is trimmed, so an answer of one line can be compared with a bare id or type.
    static std::string Line(const zorvan::test::CommandResult& r)
    {
        std::string s = r.out;
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        return s;
    }

    // A pointer, because the sandbox is made only once the tools are known to be there. As a
    // member of the derived class it is destroyed before dir, the directory it was built on.
    std::unique_ptr<zorvan::test::XdgSandbox> xdg;
};

TEST_F(DesktopTools, DefaultsOwnTypesAndTheDesktopFileAsTheDesktopSeesThem)
{
    // An executable whose path has blanks, quotes and a dollar sign.
    fs::path exe = dir / "my \"odd\" $place/ZorvanMediaPlayer";
    WriteFile(exe, "#!/bin/sh\n");
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);   // the desktop runs only programs
    // The folders come from the environment here, not from Folders(), so that the object and the
    // tools started below look in the same places.
    Associations a(XdgFolders::FromEnvironment(), App(exe));
    ASSERT_TRUE(a.SetDefault("video/x-matroska").ok);
    ASSERT_TRUE(a.AddMimeType("video/x-matroska").ok);
    ASSERT_TRUE(a.WritePackage({{"video/x-zorvan-amc", "AMC Video", "amc"}}).ok);
    ASSERT_TRUE(a.SetDefault("video/x-zorvan-amc").ok);
    ASSERT_TRUE(a.AddMimeType("video/x-zorvan-amc").ok);
    // Refreshing comes after all the writes, since the tools answer from databases built out of
    // the type package and the desktop file.
    Result refreshed = a.Refresh(true, true);
    ASSERT_TRUE(refreshed.ok) << refreshed.error;

    EXPECT_EQ(Line(zorvan::test::Run({"xdg-mime", "query", "default", "video/x-matroska"})), kId);
    auto gio = zorvan::test::Run({"gio", "mime", "video/x-matroska"});
    EXPECT_NE(gio.out.find(kId), std::string::npos) << gio.out << gio.err;
    auto valid = zorvan::test::Run({"desktop-file-validate", a.DesktopFile().string()});
    EXPECT_EQ(valid.exitCode, 0) << valid.out << valid.err;
    // The validator can print a warning and still exit with 0, hence the second check.
    EXPECT_EQ(valid.out, "") << "no warnings either";

    // An empty file may be typed by its size instead of its name, so it gets some content.
    WriteFile(dir / "x.amc", "not empty");
    EXPECT_EQ(Line(zorvan::test::Run({"xdg-mime", "query", "filetype", (dir / "x.amc").string()})), "video/x-zorvan-amc");
    EXPECT_EQ(Line(zorvan::test::Run({"xdg-mime", "query", "default", "video/x-zorvan-amc"})), kId);
    // The object was made before the type existed, so it has to see globs written after its
    // construction.
    EXPECT_EQ(a.TypeOfExtension("amc"), "video/x-zorvan-amc");
    EXPECT_EQ(a.DefaultApplication("video/x-matroska"), kId);

    // The Exec line gives back the executable exactly.
    auto exec = Associations::ReadExec(a.DesktopFile());
    ASSERT_TRUE(exec);
    auto words = SplitExec(*exec);
    ASSERT_TRUE(words && !words->empty());
    // The path went through quoting and string escapes on its way into the file; SplitExec must
    // undo both for the blanks, quotes and dollar sign to match.
    EXPECT_EQ(words->front(), exe.string());

    // An emptied type list is still a valid desktop file, and the tools stop listing us.
    ASSERT_TRUE(a.RemoveDefault("video/x-matroska").ok);
    ASSERT_TRUE(a.SetMimeTypes({}).ok);
    ASSERT_TRUE(a.Refresh(false, true).ok);
    EXPECT_EQ(zorvan::test::Run({"desktop-file-validate", a.DesktopFile().string()}).exitCode, 0);
    EXPECT_EQ(a.DesktopMimeTypes(), std::vector<std::string>{});
    // Another application on the machine may now be the answer, or none, so the check is only that
    // it is not ours.
    EXPECT_NE(Line(zorvan::test::Run({"xdg-mime", "query", "default", "video/x-matroska"})), kId);
}

} // namespace
