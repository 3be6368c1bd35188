// The program's three switches: what each leaves in the registry hives and the unit folder,
// and the exit codes, also when a step fails. Nothing here starts the service.
#include "mediaserver/service/tests/ServiceProgramSupport.h"

#include "platform/win/Registry.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using mediaserver::test::ClassesRootKey;
using mediaserver::test::ClassesRootString;
using platform::win::Hive;
using platform::win::Registry;

// The AppID, CLSID and TypeLib paths are relative to the ClassesRoot hive, the event source path
// to LocalMachine. They are plain char pointers, so a subkey can be appended only after wrapping
// one in std::string.
constexpr const char* kAppId = "AppID\\{2B77C7C5-AE1D-41C4-A145-DF165E238B9E}";
constexpr const char* kClass = "CLSID\\{369F91CE-BFAE-454F-83CF-2263AA99ADD7}";
constexpr const char* kTypeLib = "TypeLib\\{4929043A-4024-4B77-AC47-07780A81893E}";
constexpr const char* kEventSource = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ZorvanService";

// Googletest builds a new fixture object for each test, so each one has its own root and its own
// copy of the program, and nothing registered in one test is expected in the next.
class ServiceSwitches : public ::testing::Test {
protected:
    // ProgramFolder copies only the files that were built, so a missing program shows up here as a
    // skip instead of an exception from the fixture's constructor. A skip in SetUp also keeps the
    // test body from running.
    void SetUp() override
    {
        if (!m_program.Exists())
            GTEST_SKIP() << "ZorvanService is not built";
    }

    // Puts the private copy's path in front of the switches. The inner call must stay fully
    // qualified, because a plain Run would find this member instead of the helper.
    zorvan::test::CommandResult Run(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {m_program.Program().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return zorvan::test::Run(argv, 60);
    }

    fs::path UnitFile() const { return m_root / "AppData/systemd/user/ZorvanService.service"; }
    // systemd starts the units linked from default.target.wants when the user's default target
    // comes up, so this link is what auto-start means here.
    fs::path AutoStartLink() const { return m_root / "AppData/systemd/user/default.target.wants/ZorvanService.service"; }

    // Holds what -Service and -RegServer have in common. LocalService is left to the callers
    // because the two switches differ in exactly that value. A missing value compares as an empty
    // optional and fails like a wrong one.
    void ExpectClassAndTypeLibraryRegistered()
    {
        const std::string name = "Ulvex UPnP Media Server Class";
        EXPECT_EQ(name, ClassesRootString(kClass));
        // The path must be that of the copy that was run, which shows that the program registers
        // its own location and not a fixed one.
        EXPECT_EQ(m_program.Program().string(), ClassesRootString(std::string(kClass) + "\\LocalServer32"));
        EXPECT_EQ("{2B77C7C5-AE1D-41C4-A145-DF165E238B9E}", ClassesRootString(kClass, "AppID"));
        EXPECT_EQ("UlvexSharehost.UPnPDevCtrl.1", ClassesRootString(std::string(kClass) + "\\ProgID"));
        EXPECT_EQ("UlvexSharehost.UPnPDevCtrl", ClassesRootString(std::string(kClass) + "\\VersionIndependentProgID"));
        EXPECT_EQ("{4929043A-4024-4B77-AC47-07780A81893E}", ClassesRootString(std::string(kClass) + "\\TypeLib"));
        EXPECT_EQ(name, ClassesRootString("UlvexSharehost.UPnPDevCtrl.1"));
        EXPECT_EQ("{369F91CE-BFAE-454F-83CF-2263AA99ADD7}", ClassesRootString("UlvexSharehost.UPnPDevCtrl\\CLSID"));
        EXPECT_EQ("UlvexSharehost.UPnPDevCtrl.1", ClassesRootString("UlvexSharehost.UPnPDevCtrl\\CurVer"));
        EXPECT_EQ("UlvexSharehostLib", ClassesRootString(std::string(kTypeLib) + "\\1.0"));
        // COM reads the levels below a type library as version, language and platform; language 0
        // is the neutral one.
        EXPECT_EQ(m_program.Program().string(), ClassesRootString(std::string(kTypeLib) + "\\1.0\\0\\linux"));
        EXPECT_EQ("IUlvexWatchFolder", ClassesRootString("Interface\\{9A621AFD-E70F-47D5-9157-DF6DDD2EC341}"));
        EXPECT_EQ("UlvexSharehost", ClassesRootString(kAppId));
        EXPECT_EQ("{2B77C7C5-AE1D-41C4-A145-DF165E238B9E}", ClassesRootString("AppID\\UlvexSharehost.EXE", "AppID"));
    }

    zorvan::test::TempRoot m_root;
    mediaserver::test::ProgramFolder m_program;
};

TEST_F(ServiceSwitches, ServiceRegistersTheUnitLocalServiceAndTheEventSource)
{
    const auto result = Run({"-Service"});
    ASSERT_EQ(0, result.exitCode) << result.err;
    ExpectClassAndTypeLibraryRegistered();
    EXPECT_EQ("ZorvanService", ClassesRootString(kAppId, "LocalService"));
    EXPECT_EQ((m_program.Folder() / "SharehostLog.so").string(),
              Registry::GetString(Hive::LocalMachine, kEventSource, "EventMessageFile"));
    // 7 is the sum of the Windows event type bits for error (1), warning (2) and information (4).
    EXPECT_EQ(7u, Registry::GetDword(Hive::LocalMachine, kEventSource, "TypesSupported"));

    ASSERT_TRUE(fs::exists(UnitFile()));
    const std::string unit = zorvan::test::ReadFile(UnitFile());
    // The closing quote and line break are part of the pattern, so a switch written after the
    // program path would fail the check.
    EXPECT_NE(std::string::npos, unit.find("ExecStart=\"" + m_program.Program().string() + "\"\n")) << unit;
    EXPECT_NE(std::string::npos, unit.find("Environment=\"ZORVAN_ROOT=" + m_root.path().string() + "\"\n")) << unit;
    EXPECT_NE(std::string::npos, unit.find("Type=notify\n")) << unit;
    EXPECT_NE(std::string::npos, unit.find("\nLimitNOFILE=65536\n")) << unit;
    EXPECT_NE(std::string::npos, unit.find("SyslogIdentifier=ZorvanService\n")) << unit;
    EXPECT_NE(std::string::npos, unit.find("Description=Zorvan Server Service\n")) << unit;
    EXPECT_TRUE(fs::is_symlink(AutoStartLink())) << "starts with the user's session";

    // Registering again rewrites the unit rather than failing on the one that is there.
    const auto again = Run({"/SERVICE"});
    // The second run also spells the switch with a slash and in capitals, so it covers the parsing
    // as well as the rewrite.
    EXPECT_EQ(0, again.exitCode) << again.err;
    EXPECT_TRUE(fs::exists(UnitFile()));
}

TEST_F(ServiceSwitches, RegServerRegistersALocalServerAndRemovesTheUnit)
{
    // Registers as a service first, so that LocalService, the unit and its link exist to be
    // removed. Without this the negative checks below would pass on an empty root.
    ASSERT_EQ(0, Run({"-Service"}).exitCode);
    // Something an older registration left inside the class key goes.
    ASSERT_EQ(0, Registry::CreateKey(Hive::ClassesRoot, std::string(kClass) + "\\Stale"));

    const auto result = Run({"/regserver"});
    ASSERT_EQ(0, result.exitCode) << result.err;
    ExpectClassAndTypeLibraryRegistered();
    EXPECT_FALSE(ClassesRootString(kAppId, "LocalService").has_value());
    EXPECT_FALSE(ClassesRootKey(std::string(kClass) + "\\Stale"));
    EXPECT_FALSE(fs::exists(UnitFile()));
    // fs::exists on a plain path follows links and would call a dangling link absent once the unit
    // is gone. symlink_status looks at the link itself, so a leftover link is caught.
    EXPECT_FALSE(fs::exists(fs::symlink_status(AutoStartLink())));
}

TEST_F(ServiceSwitches, UnregServerRemovesTheRegistrationAndTheUnit)
{
    // A foreign class under the shared CLSID parent, checked again after unregistering, shows that
    // the removal stops at the program's own keys.
    ASSERT_EQ(0, Registry::SetValue(Hive::ClassesRoot, "CLSID\\{00000000-1111-2222-3333-444444444444}", "",
                                    platform::win::RegValue::String("another class")));
    ASSERT_EQ(0, Run({"-Service"}).exitCode);
    const auto result = Run({"--UnregServer"});
    ASSERT_EQ(0, result.exitCode) << result.err;
    for (const std::string& key : {std::string(kAppId), std::string("AppID\\UlvexSharehost.EXE"), std::string(kClass),
                                  std::string("UlvexSharehost.UPnPDevCtrl"), std::string("UlvexSharehost.UPnPDevCtrl.1"),
                                  std::string(kTypeLib), std::string("Interface\\{6025F74E-B139-48EA-A5BD-B102AB5FB7D1}")})
        EXPECT_FALSE(ClassesRootKey(key)) << key;
    // Shared parents and other programs' entries stay.
    EXPECT_TRUE(ClassesRootKey("AppID"));
    EXPECT_EQ("another class", ClassesRootString("CLSID\\{00000000-1111-2222-3333-444444444444}"));
    EXPECT_FALSE(fs::exists(UnitFile()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(AutoStartLink())));

    // Unregistering what is not registered is no failure.
    EXPECT_EQ(0, Run({"-UnregServer"}).exitCode);
}

TEST_F(ServiceSwitches, AStartWithoutRegistrationFailsWithFileNotFound)
{
    // No switch is given and the root is new, so the program finds no registration. Exit code 2 is
    // the system's file-not-found number.
    const auto result = Run({});
    EXPECT_EQ(2, result.exitCode);
    EXPECT_NE(std::string::npos, result.err.find("not registered")) << result.err;
}

TEST_F(ServiceSwitches, AFailedStepIsTheExitCodeAndSaysWhy)
{
    // The unit cannot be written: a file stands where its folder's parent should be.
    zorvan::test::WriteFile(m_root / "AppData/systemd", "not a folder");
    auto result = Run({"-Service"});
    EXPECT_EQ(1, result.exitCode);
    EXPECT_NE(std::string::npos, result.err.find("Could not")) << result.err;
    // 0x80004005 is the general COM failure E_FAIL. It appears in the message, while the exit code
    // is the plain 1.
    EXPECT_NE(std::string::npos, result.err.find("registration failed (0x80004005)")) << result.err;

    // The registry cannot be written: a file stands where its folder should be.
    fs::remove_all(m_root / "Registry");
    // The first half may have left a Registry folder, and a file cannot be written over a folder,
    // hence the removal just before. remove_all accepts a path that does not exist.
    zorvan::test::WriteFile(m_root / "Registry", "not a folder");
    result = Run({"-RegServer"});
    EXPECT_EQ(1, result.exitCode);
    EXPECT_NE(std::string::npos, result.err.find("registration failed")) << result.err;
}

} // namespace
