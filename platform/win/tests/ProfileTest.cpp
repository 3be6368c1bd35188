/*
 * Checks reading and writing of INI files. The reading tests share one sample text, written to a
 * new folder each time, and query it through the string, integer and buffer forms. The writing
 * test builds a file in several calls, where later calls replace or remove what earlier ones
 * stored, and then has Python read the result as an independent check. The last test feeds in
 * missing, wrong and damaged files, which must lead to the caller's default.
 */
#include "platform/win/Profile.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace platform::win;
using zorvan::test::TempDir;
using zorvan::test::WriteFile;

namespace {
// The order matters: the second Name and the second [general] section come after the first ones
// and must lose to them. The last section has CRLF line ends, whose carriage return must not
// become part of the value.
const char* kIni =
    "; comment line\n"
    "[General]\n"
    "  Name  =  spaced value  \n"
    "Quoted=\"in quotes\"\n"
    "Single='single'\n"
    "Mixed=\"not closed\n"
    "Port=50000\n"
    "Lead=12abc\n"
    "Neg=-5\n"
    "Hex=0x1F\n"
    "Word=abc\n"
    "Empty=\n"
    "Name=second occurrence ignored\n"
    "[general]\n"
    "Late=ignored: only the first section of a name counts\n"
    "[Other]\r\n"
    "Key=crlf\r\n";
}

TEST(Profile, ReadsWithWindowsRules)
{
    TempDir dir;
    const auto ini = dir / "a.ini";
    WriteFile(ini, kIni);
    // Section and key names match without regard to case. A pair of quotes around a value is
    // removed, but a lone opening quote stays. An empty value is still a value, so it does not
    // give the default.
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"general", "NAME", "spaced value"},
        {"General", "Quoted", "in quotes"},
        {"General", "Single", "single"},
        {"General", "Mixed", "\"not closed"},
        {"General", "Empty", ""},
        {"General", "Late", "dflt"},
        {"OTHER", "key", "crlf"},
        {"Missing", "Key", "dflt"},
        {"General", "Missing", "dflt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetPrivateProfileString(c.section, c.key, "dflt", ini), c.expected) << c.section << "/" << c.key;

    // Digits are read up to the first other character, so "12abc" gives 12 and "abc" gives 0.
    // "0x1F" is read as hexadecimal, 31, and -5 wraps round to 4294967291. Unlike the string form,
    // an empty value gives the default here, just as a missing key does.
    struct IntCase {
        const char* key;
        uint32_t expected;
    } ints[] = {{"Port", 50000}, {"Lead", 12}, {"Neg", static_cast<uint32_t>(-5)}, {"Hex", 31},
                {"Word", 0}, {"Empty", 7}, {"Missing", 7}};
    for (const auto& c : ints)
        EXPECT_EQ(GetPrivateProfileInt("General", c.key, 7, ini), c.expected) << c.key;
}

TEST(Profile, BufferFormCutsLikeWindowsAndListsNames)
{
    TempDir dir;
    const auto ini = dir / "a.ini";
    WriteFile(ini, kIni);
    char buf[8];
    // Eight bytes hold seven characters and the zero, so "spaced value" is cut after its blank.
    // The result counts the copied characters without the zero.
    EXPECT_EQ(GetPrivateProfileString("General", "Name", "", buf, sizeof buf, ini), 7u);
    EXPECT_STREQ(buf, "spaced ");
    EXPECT_EQ(GetPrivateProfileString("General", "Port", "", buf, sizeof buf, ini), 5u);
    EXPECT_STREQ(buf, "50000");
    // Trailing blanks are removed from the default as well: six characters go in and four come
    // out.
    EXPECT_EQ(GetPrivateProfileString("General", "Nope", "dflt  ", buf, sizeof buf, ini), 4u);
    EXPECT_STREQ(buf, "dflt");
    char list[64];
    // A null section asks for the section names, each ended by a zero: 8 + 8 + 6 = 22 bytes. Both
    // spellings of General are listed, although lookups use only the first. The expected string
    // needs its length spelled out because it contains zeros.
    uint32_t n = GetPrivateProfileString(nullptr, nullptr, nullptr, list, sizeof list, ini);
    EXPECT_EQ(std::string(list, n), std::string("General\0general\0Other\0", 22));
}

TEST(Profile, WritesKeepOtherLinesAndReadBackEverywhere)
{
    TempDir dir;
    // The folder "sub" does not exist yet, so the first write has to create it.
    const auto ini = dir / "sub" / "w.ini";
    const std::string longValue(5000, 'x');
    ASSERT_TRUE(WritePrivateProfileString("DB", "FileName", "/data/Zorvan.db", ini));
    ASSERT_TRUE(WritePrivateProfileString("DB", "Port", "50000", ini));
    ASSERT_TRUE(WritePrivateProfileString("Sharehost", "SupportXbox", "0", ini));
    ASSERT_TRUE(WritePrivateProfileString("db", "PORT", "50001", ini)) << "case-insensitive replace";
    ASSERT_TRUE(WritePrivateProfileString("Long", "Value", longValue.c_str(), ini));
    ASSERT_TRUE(WritePrivateProfileString("Gone", "K", "v", ini));
    // A null key removes the whole section, while a null value, as for Tmp below, removes just
    // that key.
    ASSERT_TRUE(WritePrivateProfileString("Gone", nullptr, nullptr, ini));
    ASSERT_TRUE(WritePrivateProfileString("Sharehost", "Tmp", "1", ini));
    ASSERT_TRUE(WritePrivateProfileString("Sharehost", "Tmp", nullptr, ini));

    EXPECT_EQ(GetPrivateProfileString("DB", "Port", "", ini), "50001");
    EXPECT_EQ(GetPrivateProfileString("Long", "Value", "", ini), longValue);
    EXPECT_EQ(GetPrivateProfileSectionNames(ini), (std::vector<std::string>{"DB", "Sharehost", "Long"}));
    EXPECT_EQ(GetPrivateProfileKeys("Sharehost", ini), (std::vector<std::string>{"SupportXbox"}));

    // Python's configparser reads the same values from what we wrote.
    if (!zorvan::test::HaveProgram("python3"))
        GTEST_SKIP() << "python3 missing";
    // configparser puts option names in lower case, hence the lower-case keys. Interpolation is
    // off so that a percent sign would be taken literally.
    auto r = zorvan::test::Run({"python3", "-c",
        "import configparser,sys\n"
        "c=configparser.ConfigParser(interpolation=None)\n"
        "c.read(sys.argv[1])\n"
        "print(c['DB']['filename'], c['DB']['port'], c['Sharehost']['supportxbox'], len(c['Long']['value']))\n",
        ini.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "/data/Zorvan.db 50001 0 5000\n");
}

TEST(Profile, MissingUnreadableAndBinaryFilesGiveDefaults)
{
    TempDir dir;
    EXPECT_EQ(GetPrivateProfileString("A", "B", "d", dir / "none.ini"), "d");
    EXPECT_EQ(GetPrivateProfileInt("A", "B", 3, dir / "none.ini"), 3u);
    EXPECT_EQ(GetPrivateProfileString("A", "B", "d", dir.path()), "d") << "a folder, not a file";
    const auto junk = dir / "junk.ini";
    std::string bytes;
    // 7919 is odd, so every 256 steps run through all byte values once, zero and line ends
    // included.
    for (int i = 0; i < 4096; ++i)
        bytes += static_cast<char>((i * 7919) & 0xFF);
    // "[A" lacks its bracket and opens no section, so its B=1 must not be found under A. In the
    // real [A] the line "=novalue" has an empty key, which can be queried, and the final B has no
    // equals sign and counts as no entry.
    WriteFile(junk, bytes + "\n[A\nB=1\n[A]\n=novalue\nB");
    EXPECT_EQ(GetPrivateProfileString("A", "B", "d", junk), "d");
    EXPECT_EQ(GetPrivateProfileString("A", "", "d", junk), "novalue");
}
