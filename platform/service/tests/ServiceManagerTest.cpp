// Installing and removing a service as a systemd user unit, in a temporary ZORVAN_ROOT.
#include "platform/service/ServiceControl.h"
#include "platform/service/ServiceManager.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::service;

// Builds a valid configuration that each test then changes. Fields not set here keep their
// defaults, and the unit text expected below depends on two of them: notify and autoStart are on.
ServiceConfig Config(const std::string& name = "ZorvanTest")
{
    ServiceConfig config;
    config.name = name;
    config.description = "Zorvan Server Service";
    config.executable = "/opt/zorvan/bin/ZorvanService";
    return config;
}

TEST(ServiceUnit, QuotesWordsSoSystemdReadsThemBack)
{
    // The command flag picks the rule for "$": doubled in a word of a command line, left alone
    // elsewhere.
    struct Case {
        const char* text;
        bool command;
        const char* quoted;
    };
    // systemd expands "%" in both kinds of value but "$" only in commands. So "100%" becomes
    // "100%%" and "$HOME" becomes "$$HOME" as a command word, while "A=$HOME" stays as it is.
    // Quotes and backslashes get a backslash, and a line break is written as \n to keep the value
    // on one line.
    const Case cases[] = {
        {"/opt/zorvan/bin/ZorvanService", true, "\"/opt/zorvan/bin/ZorvanService\""},
        {"/home/a b/x", true, "\"/home/a b/x\""},
        {"100%", true, "\"100%%\""},
        {"$HOME", true, "\"$$HOME\""},
        {"A=$HOME", false, "\"A=$HOME\""},
        {"say \"hi\"\\", true, "\"say \\\"hi\\\"\\\\\""},
        {"two\nlines", false, "\"two\\nlines\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.quoted, ServiceManager::QuoteUnitWord(c.text, c.command)) << c.text;
}

TEST(ServiceUnit, TextNamesTheProgramTheEnvironmentAndTheStartWithTheSession)
{
    ServiceConfig config = Config();
    // The line break has to turn into a blank, or "Service" would start a line of its own in the
    // unit. The percent sign has to be doubled.
    config.description = "Zorvan 100% Server\nService";
    config.arguments = {"-x"};
    config.environment = {{"ZORVAN_ROOT", "/srv/z root"}};
    // The whole text is compared, which fixes the order of sections and keys. The environment
    // entry is quoted as one word, name and value together, because the value contains a blank.
    EXPECT_EQ("[Unit]\n"
              "Description=Zorvan 100%% Server Service\n"
              "\n[Service]\n"
              "Type=notify\n"
              "ExecStart=\"/opt/zorvan/bin/ZorvanService\" \"-x\"\n"
              "Environment=\"ZORVAN_ROOT=/srv/z root\"\n"
              "SyslogIdentifier=ZorvanTest\n"
              "\n[Install]\n"
              "WantedBy=default.target\n",
              ServiceManager::UnitText(config));
    // Switches three settings at once. Each affects a different part of the text, so each can be
    // checked on its own.
    config.autoStart = false;
    config.notify = false;
    config.fileLimit = 65536;
    const std::string text = ServiceManager::UnitText(config);
    EXPECT_NE(std::string::npos, text.find("Type=simple\n"));
    // The leading line break in the searched text proves that the key starts its line.
    EXPECT_NE(std::string::npos, text.find("\nLimitNOFILE=65536\n")) << text;
    // Only the automatic start needs an install section, so the section disappears with it.
    EXPECT_EQ(std::string::npos, text.find("[Install]"));
}

// systemd itself reads a written unit whose program lies in a folder with a blank, "%" and
// "$" in its name (it reports a program path it cannot find as not executable).
TEST(ServiceUnit, SystemdAcceptsTheWrittenUnit)
{
    if (!zorvan::test::HaveProgram("systemd-analyze"))
        GTEST_SKIP() << "systemd-analyze is missing";
    zorvan::test::TempDir folder;
    const fs::path program = folder / "a b%$c/ZorvanService";
    fs::create_directories(program.parent_path());
    // The program has to exist and be executable for the check to pass, so a real one is copied
    // under the service's name.
    fs::copy_file("/bin/true", program);
    ServiceConfig config = Config();
    config.executable = program;
    config.arguments = {"$x", "50%"};
    config.environment = {{"ZORVAN_ROOT", (folder / "root 1").string()}};
    const fs::path unit = folder / "ZorvanTest.service";
    zorvan::test::WriteFile(unit, ServiceManager::UnitText(config));
    const auto result = zorvan::test::Run({"systemd-analyze", "verify", unit.string()}, 60);
    EXPECT_EQ(0, result.exitCode) << result.err << "\n" << ServiceManager::UnitText(config);
    // systemd-analyze can warn about a unit and still exit with zero. Its warnings name the unit
    // file, so the name must not occur in the error output.
    EXPECT_EQ(std::string::npos, result.err.find("ZorvanTest.service")) << result.err;
}

TEST(ServiceManager, CreatesAndDeletesTheUnitAndItsAutomaticStart)
{
    zorvan::test::TempRoot root;
    ServiceManager manager;
    EXPECT_EQ(root / "AppData/systemd/user", manager.UnitFolder());
    EXPECT_FALSE(manager.UnitFolderIsSystemds());
    EXPECT_FALSE(manager.ManagerReachable()) << "no user manager reads a relocated folder";

    EXPECT_FALSE(manager.ServiceExists("ZorvanTest"));
    // Deleting a service that was never created has its own error, and the same one comes back
    // after a successful delete at the end.
    EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, manager.DeleteService("ZorvanTest"));
    ASSERT_EQ(0, manager.CreateService(Config()));
    EXPECT_TRUE(manager.ServiceExists("ZorvanTest"));
    EXPECT_EQ(ServiceManager::UnitText(Config()), zorvan::test::ReadFile(manager.UnitFile("ZorvanTest")));
    // An ASSERT, because fs::read_symlink below throws when the path is not a link.
    ASSERT_TRUE(fs::is_symlink(manager.AutoStartLink("ZorvanTest")));
    EXPECT_EQ(manager.UnitFile("ZorvanTest"), fs::read_symlink(manager.AutoStartLink("ZorvanTest")));
    // A second create does not overwrite the installed unit but is refused.
    EXPECT_EQ(ERROR_SERVICE_EXISTS, manager.CreateService(Config()));

    // No user manager is reachable here, so an installed service counts as stopped and stopping it
    // succeeds with nothing to do.
    EXPECT_EQ(SERVICE_STOPPED, manager.QueryServiceState("ZorvanTest"));
    EXPECT_EQ(0, manager.StopService("ZorvanTest"));
    EXPECT_EQ(0, manager.DeleteService("ZorvanTest"));
    EXPECT_FALSE(fs::exists(manager.UnitFile("ZorvanTest")));
    // symlink_status looks at the link itself. A plain exists would follow it to the unit file,
    // which is already gone, and so would miss a dangling link left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(manager.AutoStartLink("ZorvanTest"))));
    EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, manager.DeleteService("ZorvanTest"));
}

TEST(ServiceManager, RefusesBadNamesAndReportsAnUnwritableFolder)
{
    zorvan::test::TempRoot root;
    ServiceManager manager;
    // The name becomes a file name and part of the unit, so empty names, slashes, blanks and "%"
    // are refused.
    for (const char* name : {"", "../escape", "two words", "a%i", "x/y"})
        EXPECT_EQ(ERROR_INVALID_PARAMETER_CODE, manager.CreateService(Config(name))) << name;
    ServiceConfig relative = Config();
    relative.executable = "bin/ZorvanService";
    EXPECT_EQ(ERROR_INVALID_PARAMETER_CODE, manager.CreateService(relative));
    // The refusals come before anything is written: not even the folder has been created.
    EXPECT_FALSE(fs::exists(manager.UnitFolder()));

    // A file where the unit folder's parent should be.
    zorvan::test::WriteFile(root / "AppData/systemd", "not a folder");
    // Only failure is checked, not a particular code, as the error comes from the file system.
    EXPECT_NE(0, manager.CreateService(Config()));
    EXPECT_FALSE(manager.ServiceExists("ZorvanTest"));
}

} // namespace
