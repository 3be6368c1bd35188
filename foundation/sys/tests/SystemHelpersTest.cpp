/*
 * Checks the version reader and the system helpers against real objects: the test program's own
 * version table, a small fixture library without a translation, the log library's entry point and
 * files in a temporary root. Failure paths are tested beside the successes, since callers learn of
 * a failure only from the result.
 */
#include "foundation/sys/AppVersionInfo.h"
#include "foundation/sys/SystemHelpers.h"

#include "platform/win/Folders.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace platform::win;

TEST(AppVersionInfo, ReadsTheProgramsOwnTableAndFallsBackWithoutTranslation)
{
    CAppVersionInfo info;
    ASSERT_TRUE(info.Load(ModulePath()));
    EXPECT_EQ(info.GetFixedInfo().dwSignature, 0xFEEF04BDu);
    // The first four digits are the language 0x0409 and the last four the code page 0x04b0, which
    // is 1200.
    EXPECT_EQ(info.GetBlockName(), "040904b0");
    EXPECT_EQ(info.GetValue("ProductName"), "Zorvan Test");
    EXPECT_EQ(info.GetValue("CompanyName"), "Brennix");
    EXPECT_EQ(info.GetValue("Nope"), "");
    std::string product;
    ASSERT_TRUE(GetFileProductVersion(ModulePath(), product));
    EXPECT_FALSE(product.empty());

    const auto fixture = ProgramFolder() / "libversion_fixture_notranslation.so";
    CAppVersionInfo plain;
    ASSERT_TRUE(plain.Load(fixture));
    EXPECT_EQ(plain.GetLanguage(), 0);
    EXPECT_EQ(plain.GetCodePage(), 1252);
    EXPECT_EQ(plain.GetBlockName(), "000004e4");
    // The fixture's file version is 2.5.0.1. The upper pair is packed as 2 in the high half and 5
    // in the low half; the lower pair, 0 and 1, packs to plain 1.
    EXPECT_EQ(plain.GetFixedInfo().dwFileVersionMS, (2u << 16) | 5u);
    EXPECT_EQ(plain.GetFixedInfo().dwFileVersionLS, 1u);
    EXPECT_FALSE(GetFileProductVersion(fixture, product)) << "no translation, no product version";

    // A file without a table fails and keeps what was loaded before.
    EXPECT_FALSE(info.Load("/etc/hostname"));
    EXPECT_EQ(info.GetValue("ProductName"), "Zorvan Test");
    CAppVersionInfo empty;
    // A reader that never loaded anything must answer with empty text, as it has no table to
    // search.
    EXPECT_EQ(empty.GetValue("ProductName"), "");
}

TEST(SystemHelpers, DllVersionsFromTheLibraryEntryPoint)
{
    // Major 1 sits in the upper 16 bits and minor 0 in the lower; the build number appears only in
    // the text form.
    EXPECT_EQ(GetDllVersion("libBnxLog.so"), 0x00010000u);
    std::string text;
    ASSERT_TRUE(GetDllVersionString("libBnxLog.so", text));
    EXPECT_EQ(text, "1.0.0");
    EXPECT_EQ(GetDllVersion("libversion_fixture_notranslation.so"), 0u) << "no DllGetVersion";
    EXPECT_EQ(GetDllVersion("libdoesnotexist.so"), 0u);
    EXPECT_FALSE(GetDllVersionString("libdoesnotexist.so", text));
}

TEST(SystemHelpers, RegistryStringsOnlyFromStringValues)
{
    zorvan::test::TempRoot root;
    Registry::SetValue(Hive::LocalMachine, "Software\\K", "sz", RegValue::String("text"));
    // This value holds text too, but its type is REG_EXPAND_SZ, and the helper accepts plain
    // REG_SZ only.
    Registry::SetValue(Hive::LocalMachine, "Software\\K", "exp", RegValue::String("%X%", REG_EXPAND_SZ));
    Registry::SetValue(Hive::LocalMachine, "Software\\K", "dw", RegValue::Dword(1));
    std::string out;
    EXPECT_TRUE(ReadRegistryString(Hive::LocalMachine, "Software\\K", "sz", out));
    EXPECT_EQ(out, "text");
    EXPECT_FALSE(ReadRegistryString(Hive::LocalMachine, "Software\\K", "exp", out));
    EXPECT_FALSE(ReadRegistryString(Hive::LocalMachine, "Software\\K", "dw", out));
    EXPECT_FALSE(ReadRegistryString(Hive::LocalMachine, "Software\\None", "sz", out));
}

TEST(SystemHelpers, CombineUrlResolvesReferences)
{
    // The cases cover each branch of the resolution: no base, a full address, a relative path, a
    // rooted path, another host, an empty reference and a base without a path. In the last one
    // "/a/" and "./b/../c" merge to "/a/./b/../c", where "b" and ".." cancel out and leave "/a/c".
    struct Case {
        const char* base;
        const char* relative;
        const char* expected;
    } cases[] = {
        {nullptr, "http://host/a/b.mp3", "http://host/a/b.mp3"},
        {"", "rtsp://h:554/x", "rtsp://h:554/x"},
        {"http://h/a/b/c", "d", "http://h/a/b/d"},
        {"http://h/a/b/c", "../d?q=1", "http://h/a/d?q=1"},
        {"http://h/a/b/c", "/root", "http://h/root"},
        {"http://h/a/b/c", "//other/x", "http://other/x"},
        {"http://h/a/b/c?x", "", "http://h/a/b/c?x"},
        {"http://h", "file.rm", "http://h/file.rm"},
        {"http://h/a/", "./b/../c", "http://h/a/c"},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_TRUE(CombineUrl(c.base, c.relative, out));
        EXPECT_EQ(out, c.expected) << (c.base ? c.base : "null") << " + " << c.relative;
    }
}

TEST(SystemHelpers, FoldersSizesAndErrorTexts)
{
    // The temporary root must exist before the folder calls, because the AppData folder is
    // expected inside it.
    zorvan::test::TempRoot root;
    std::filesystem::path appData;
    ASSERT_TRUE(GetAppDataFolder(appData));
    EXPECT_EQ(appData, root / "AppData");
    std::string program;
    ASSERT_TRUE(GetProgramFolderShortPath(program));
    EXPECT_EQ(program, ProgramFolder().string() + "/");
    zorvan::test::WriteFile(root / "f.bin", std::string(1234, 'x'));
    EXPECT_EQ(GetFileSize64(root / "f.bin"), 1234u);
    EXPECT_EQ(GetFileSize64(root / "missing"), 0u);
    // Opening a folder for reading succeeds on Linux, so the 0 comes from the check for a regular
    // file.
    EXPECT_EQ(GetFileSize64(root.path()), 0u) << "a folder has no media size";
    // Error 13 is EACCES on Linux.
    EXPECT_EQ(FormatSystemError(13), "Permission denied");
}
