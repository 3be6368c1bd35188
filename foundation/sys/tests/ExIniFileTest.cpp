/*
 * Checks that ini values survive a round trip through the class, a hand edit and Python's own
 * parser, and that missing or broken files fall back to defaults. The first test builds up one
 * file step by step, so its later checks depend on the earlier writes.
 */
#include "foundation/sys/ExIniFile.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using zorvan::test::ReadFile;
using zorvan::test::TempDir;
using zorvan::test::WriteFile;

TEST(ExIniFile, LongValuesSurviveOurWriterHandEditsAndConfigparser)
{
    TempDir dir;
    const auto ini = dir / "Orvello.dat";
    // At 5,000 characters the value outgrows buffers of 2,048 and 4,096, so GetString needs its
    // third read.
    const std::string longValue = std::string(4999, 'v') + "!";
    CExIniFile file(ini);
    ASSERT_TRUE(file.WriteString("General", "Long", longValue));
    ASSERT_TRUE(file.WriteInt("General", "MuxerAudioBufferKB", 1000));
    // A hand edit appended to the same file.
    WriteFile(ini, ReadFile(ini) + "\n[DVD]\nTimeDetectingEndOfDVDPlayback = 5\n");
    // Section and key are written here in another case than in the file, because lookups must
    // ignore case.
    EXPECT_EQ(file.GetString("general", "LONG", ""), longValue) << "read whole through the growing buffer";
    EXPECT_EQ(file.GetInt("General", "MuxerAudioBufferKB", 0), 1000u);
    EXPECT_EQ(file.GetInt("DVD", "TimeDetectingEndOfDVDPlayback", 0), 5u);
    EXPECT_EQ(file.GetString("DVD", "Missing", "dflt"), "dflt");

    const std::string exact2047(2047, 'x'); // fills the first buffer exactly
    ASSERT_TRUE(file.WriteString("Edge", "Exact", exact2047));
    EXPECT_EQ(file.GetString("Edge", "Exact", ""), exact2047);

    // Python's configparser lowercases option names but not section names, hence the spelling of
    // the lookups.
    auto r = zorvan::test::Run({"python3", "-c",
        "import configparser,sys\n"
        "c=configparser.ConfigParser(interpolation=None)\n"
        "c.read(sys.argv[1])\n"
        "print(len(c['General']['long']), c['General']['muxeraudiobufferkb'], c['DVD']['timedetectingendofdvdplayback'])\n",
        ini.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "5000 1000 5\n");
}

TEST(ExIniFile, MissingOrDamagedFilesGiveDefaults)
{
    TempDir dir;
    CExIniFile none;
    EXPECT_EQ(none.GetInt("A", "B", 42), 42u);
    EXPECT_EQ(none.GetString("A", "B", "d"), "d");
    EXPECT_FALSE(none.WriteString("A", "B", "x"));
    CExIniFile missing(dir / "nope.ini");
    EXPECT_EQ(missing.GetInt("A", "B", 42), 42u);
    // The length is given because the text starts with null bytes, where a plain C string would
    // end. The line "B" has no equals sign and so yields no value.
    WriteFile(dir / "bad.ini", std::string("\0\0\xff[A\n==\n[A]\nB\n", 16));
    CExIniFile bad(dir / "bad.ini");
    EXPECT_EQ(bad.GetInt("A", "B", 42), 42u);
    EXPECT_EQ(bad.GetString("A", "B", "d"), "d");
}
