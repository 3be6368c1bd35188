/*
 * Checks a registry kept as one text file per hive in the registry folder. Each test works under
 * its own temporary root and so starts with empty hives. Values go in through the registry calls
 * or by writing the hive file directly, and are checked through the same calls or in the file's
 * text. That covers both directions of the format, the reuse of parsed hives and the mapping of
 * the machine's Classes key onto the classes root.
 */
#include "platform/win/Folders.h"
#include "platform/win/Registry.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace platform::win;

TEST(Registry, TypedValuesRoundTripThroughTheHiveFile)
{
    zorvan::test::TempRoot root;
    const std::string key = "Software\\Brennix\\Zorvan";
    // These values strain the text format: quotes and backslashes need escaping, a line break must
    // not end the entry, and the bytes include zero. The expandable string must come back with its
    // type and with %TEMP% still unexpanded.
    const RegValue values[] = {
        RegValue::String("plain \"quoted\" back\\slash"),
        RegValue::String("%TEMP%\\x", REG_EXPAND_SZ),
        RegValue::Dword(0xC350),
        RegValue::Binary({0, 1, 0xFF}),
        RegValue::String("two\nlines"),
        RegValue::String("ünïcode"),
    };
    for (size_t i = 0; i < std::size(values); ++i)
        ASSERT_EQ(Registry::SetValue(Hive::CurrentUser, key, "v" + std::to_string(i), values[i]), ERROR_SUCCESS);
    // An empty name means the key's default value, which the file writes as "@".
    ASSERT_EQ(Registry::SetValue(Hive::CurrentUser, key, "", RegValue::String("default")), ERROR_SUCCESS);
    for (size_t i = 0; i < std::size(values); ++i) {
        RegValue got;
        // Written as "v0" and read as "V0": value names ignore case, as key names do in the lookup
        // below.
        ASSERT_EQ(Registry::QueryValue(Hive::CurrentUser, key, "V" + std::to_string(i), got), ERROR_SUCCESS);
        EXPECT_EQ(got, values[i]) << i;
    }
    EXPECT_EQ(Registry::GetString(Hive::CurrentUser, "software\\BRENNIX\\zorvan", ""), "default");
    EXPECT_EQ(Registry::GetDword(Hive::CurrentUser, key, "v2"), 0xC350u);
    EXPECT_EQ(Registry::GetString(Hive::CurrentUser, key, "v2"), std::nullopt) << "a DWORD is no string";

    const std::string text = zorvan::test::ReadFile(GetFolder(Folder::Registry) / "HKEY_CURRENT_USER.reg");
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Brennix\\Zorvan]"), std::string::npos) << text;
    // A DWORD is written as eight lower-case hexadecimal digits, padded with zeros.
    EXPECT_NE(text.find("\"v2\"=dword:0000c350"), std::string::npos) << text;
    EXPECT_NE(text.find("@=\"default\""), std::string::npos) << text;
    // Machine-wide hives are other files.
    EXPECT_EQ(Registry::GetString(Hive::LocalMachine, key, ""), std::nullopt);
}

TEST(Registry, KeysAreCreatedOnWriteEnumeratedAndDeletedAsTrees)
{
    zorvan::test::TempRoot root;
    ASSERT_EQ(Registry::SetValue(Hive::ClassesRoot, ".mp3", "Content Type", RegValue::String("audio/mpeg")), 0);
    // Writing a value deep in the tree creates the keys above it too, so A and A\B exist
    // afterwards without a call of their own.
    ASSERT_EQ(Registry::SetValue(Hive::LocalMachine, "A\\B\\C", "x", RegValue::Dword(1)), 0);
    ASSERT_EQ(Registry::CreateKey(Hive::LocalMachine, "A\\D"), 0);
    EXPECT_TRUE(Registry::KeyExists(Hive::LocalMachine, "a\\b"));
    std::vector<std::string> names;
    ASSERT_EQ(Registry::EnumKeys(Hive::LocalMachine, "A", names), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "D"}));
    EXPECT_EQ(Registry::DeleteValue(Hive::LocalMachine, "A\\B\\C", "nope"), ERROR_FILE_NOT_FOUND);
    // Deleting B takes its subkey C along but leaves its sibling D. The different case in the path
    // must not matter.
    ASSERT_EQ(Registry::DeleteKey(Hive::LocalMachine, "a\\B"), 0);
    EXPECT_FALSE(Registry::KeyExists(Hive::LocalMachine, "A\\B\\C"));
    EXPECT_TRUE(Registry::KeyExists(Hive::LocalMachine, "A\\D"));
    EXPECT_EQ(Registry::GetString(Hive::ClassesRoot, ".MP3", "content type"), "audio/mpeg");
}

TEST(Registry, MalformedHiveReadsWhatItCanAndNeverCrashes)
{
    zorvan::test::TempRoot root;
    // A bad line costs only itself: "good" before the damage and "hex" after it must both be
    // readable. "xyz" is not hexadecimal, and nine digits do not fit a DWORD, so neither gives a
    // value. The hex list goes on after a backslash at the line end. The section of another hive
    // must not show up in this one, and the text ends inside an opening bracket.
    zorvan::test::WriteFile(GetFolder(Folder::Registry) / "HKEY_CURRENT_USER.reg",
        "garbage\n[HKEY_CURRENT_USER\\K]\n\"good\"=dword:00000005\n\"bad\"=dword:xyz\n"
        "\"unterminated=\"x\"\n\"hex\"=hex:01,\\\n  02,03\n\"toolong\"=dword:123456789\n[HKEY_OTHER\\Z]\n\"z\"=\"1\"\n[");
    EXPECT_EQ(Registry::GetDword(Hive::CurrentUser, "K", "good"), 5u);
    EXPECT_EQ(Registry::GetDword(Hive::CurrentUser, "K", "bad"), std::nullopt);
    EXPECT_EQ(Registry::GetDword(Hive::CurrentUser, "K", "toolong"), std::nullopt);
    RegValue hex;
    ASSERT_EQ(Registry::QueryValue(Hive::CurrentUser, "K", "hex", hex), 0);
    EXPECT_EQ(hex.binary, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(Registry::KeyExists(Hive::CurrentUser, "Z"));
}

// Reads keep a parsed hive, but a hive file replaced or rewritten by another writer is read again.
TEST(Registry, ReadsSeeTheHiveFileChangedByAnotherWriter)
{
    zorvan::test::TempRoot root;
    const auto file = GetFolder(Folder::Registry) / "HKEY_LOCAL_MACHINE.reg";
    ASSERT_EQ(Registry::SetValue(Hive::LocalMachine, "K", "v", RegValue::Dword(1)), 0);
    EXPECT_EQ(Registry::GetDword(Hive::LocalMachine, "K", "v"), 1u);
    // The second read finds the file unchanged, the case in which a kept hive may answer.
    EXPECT_EQ(Registry::GetDword(Hive::LocalMachine, "K", "v"), 1u);
    // In place, as an editor might.
    zorvan::test::WriteFile(file, "[HKEY_LOCAL_MACHINE\\K]\n\"v\"=dword:00000002\n\"w\"=\"x\"\n");
    EXPECT_EQ(Registry::GetDword(Hive::LocalMachine, "K", "v"), 2u);
    // Replaced by rename, as another process's write does.
    const auto other = GetFolder(Folder::Registry) / "other.reg";
    zorvan::test::WriteFile(other, "[HKEY_LOCAL_MACHINE\\K]\n\"v\"=dword:00000003\n");
    std::filesystem::rename(other, file);
    EXPECT_EQ(Registry::GetDword(Hive::LocalMachine, "K", "v"), 3u);
    // The new file has no "w", so the value must be gone: the fresh content replaces the kept hive
    // and is not merged into it.
    EXPECT_EQ(Registry::GetString(Hive::LocalMachine, "K", "w"), std::nullopt);
    // A missing file means an empty hive, even if its content was read a moment ago.
    std::filesystem::remove(file);
    EXPECT_FALSE(Registry::KeyExists(Hive::LocalMachine, "K"));
}

TEST(Registry, SeveralValuesAreSetInOneWriteOfEachHive)
{
    zorvan::test::TempRoot root;
    ASSERT_EQ(Registry::SetValue(Hive::LocalMachine, "Old", "kept", RegValue::Dword(7)), 0);
    // The counter runs on across calls, so only the difference to this starting value says
    // anything.
    const uint64_t before = Registry::WriteCount();
    // Four values but two files: the second entry names the machine hive, yet its path lies under
    // Software\Classes and belongs to the classes hive. The first and last entries set the same
    // default value, so their order decides the result.
    const std::vector<Registry::ValueWrite> writes = {
        {Hive::ClassesRoot, "CLSID\\{A}", "", RegValue::String("first")},
        {Hive::LocalMachine, "Software\\Classes\\CLSID\\{A}\\Inproc", "Model", RegValue::String("Both")},
        {Hive::LocalMachine, "Installed", "{A}", RegValue::Dword(1)},
        {Hive::ClassesRoot, "CLSID\\{A}", "", RegValue::String("second")},
    };
    ASSERT_EQ(Registry::SetValues(writes), 0);
    EXPECT_EQ(Registry::WriteCount(), before + 2) << "the classes hive and the machine hive, once each";
    EXPECT_EQ(Registry::GetString(Hive::ClassesRoot, "CLSID\\{A}", ""), "second") << "the later value wins";
    EXPECT_EQ(Registry::GetString(Hive::ClassesRoot, "CLSID\\{A}\\Inproc", "Model"), "Both");
    EXPECT_EQ(Registry::GetDword(Hive::LocalMachine, "Installed", "{A}"), 1u);
    EXPECT_EQ(Registry::GetDword(Hive::LocalMachine, "Old", "kept"), 7u) << "the rest of the hive stays";
    EXPECT_FALSE(Registry::KeyExists(Hive::LocalMachine, "CLSID")) << "the classes went to their own hive";
    // A value cannot be set directly at the root of a hive, so an empty key path is refused.
    EXPECT_EQ(Registry::SetValues({{Hive::LocalMachine, "", "v", RegValue::Dword(1)}}), ERROR_INVALID_PARAMETER);
}

TEST(Registry, AnEditOfTheSameSizeRightAfterAWriteIsSeen)
{
    zorvan::test::TempRoot root;
    const auto file = GetFolder(Folder::Registry) / "HKEY_LOCAL_MACHINE.reg";
    ASSERT_EQ(Registry::SetValue(Hive::LocalMachine, "K", "v", RegValue::Dword(1)), 0);
    EXPECT_EQ(Registry::GetDword(Hive::LocalMachine, "K", "v"), 1u);
    // The same bytes but one digit, in place, within the file system's time-stamp granularity.
    std::string text = zorvan::test::ReadFile(file);
    const size_t digit = text.find("dword:00000001");
    ASSERT_NE(digit, std::string::npos);
    // "dword:" takes 6 characters and the number 8, so offset 13 is the last digit. The file keeps
    // its size, and its time stamp may be the same too, so comparing those two alone could miss
    // the edit.
    text[digit + 13] = '2';
    zorvan::test::WriteFile(file, text);
    EXPECT_EQ(Registry::GetDword(Hive::LocalMachine, "K", "v"), 2u);
}

TEST(Registry, MachineClassesAreAViewOfTheClassesRoot)
{
    zorvan::test::TempRoot root;
    const std::string clsid = "CLSID\\{149D2E01-C32E-4939-80F6-C07B81015A7A}\\InprocServer32";
    ASSERT_EQ(Registry::SetValue(Hive::ClassesRoot, clsid, "", RegValue::String("/opt/x")), ERROR_SUCCESS);
    // Written to the classes root, read through the machine path (any case), and back.
    EXPECT_EQ(Registry::GetString(Hive::LocalMachine, "software\\CLASSES\\" + clsid, ""), "/opt/x");
    ASSERT_EQ(Registry::SetValue(Hive::LocalMachine, "Software\\Classes\\.avi", "Content Type",
                                 RegValue::String("video/x-msvideo")),
              ERROR_SUCCESS);
    EXPECT_EQ(Registry::GetString(Hive::ClassesRoot, ".avi", "Content Type"), "video/x-msvideo");
    EXPECT_TRUE(Registry::KeyExists(Hive::LocalMachine, "Software\\Classes"));
    std::vector<std::string> names;
    ASSERT_EQ(Registry::EnumKeys(Hive::LocalMachine, "Software\\Classes", names), ERROR_SUCCESS);
    // The names come in the order in which the keys were created; sorted, ".avi" would be first.
    EXPECT_EQ(names, (std::vector<std::string>{"CLSID", ".avi"}));
    // The key that carries the view cannot be deleted, but keys below it can, and that removes
    // them from the classes root.
    EXPECT_EQ(Registry::DeleteKey(Hive::LocalMachine, "Software\\Classes"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Registry::DeleteKey(Hive::LocalMachine, "Software\\Classes\\CLSID"), ERROR_SUCCESS);
    EXPECT_FALSE(Registry::KeyExists(Hive::ClassesRoot, clsid));

    // Only the Classes key itself is the view: look-alike names stay in the machine hive.
    ASSERT_EQ(Registry::SetValue(Hive::LocalMachine, "Software\\ClassesX", "v", RegValue::Dword(1)), ERROR_SUCCESS);
    // A plain prefix comparison would take ClassesX for the view and store it in the classes root
    // as "X" or "ClassesX". The match has to end at a backslash or at the end of the path.
    EXPECT_EQ(Registry::GetDword(Hive::LocalMachine, "Software\\ClassesX", "v"), 1u);
    EXPECT_FALSE(Registry::KeyExists(Hive::ClassesRoot, "X"));
    EXPECT_FALSE(Registry::KeyExists(Hive::ClassesRoot, "ClassesX"));
    const std::string machine = zorvan::test::ReadFile(GetFolder(Folder::Registry) / "HKEY_LOCAL_MACHINE.reg");
    // Shows that the classes were redirected and not also stored in the machine file.
    EXPECT_EQ(machine.find("\\Classes\\"), std::string::npos) << machine;
}
