/*
 * Checks the SHA-1 class against known digests and the sha1sum program. Digest feeds a whole text
 * through Update, Final and ReportHash, in that order; the last two tests drive the class directly
 * to feed pieces or reuse one object. ReportHash gives upper-case pairs parted by blanks, so
 * Compact brings them to sha1sum's form before comparing.
 */
#include "library/HashSHA1.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/TestSupport.h"

namespace {

std::string Digest(const std::string& data, int reportType = CHashSHA1::kReportHex)
{
    CHashSHA1 hash;
    hash.Update(data.data(), data.size());
    hash.Final();
    return hash.ReportHash(reportType);
}

// "A9 99 3E ..." -> "a9993e..." as sha1sum prints it.
std::string Compact(std::string spaced)
{
    std::string out;
    // tolower is undefined for negative values, hence the cast to unsigned char.
    for (char c : spaced)
        if (c != ' ')
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

TEST(HashSHA1, MatchesTheStandardVectors)
{
    struct Case { std::string data; const char* digest; };
    // The 56-byte text needs a second block for its padding; the million bytes fill exactly 15625
    // blocks of 64.
    const Case cases[] = {
        {"", "DA 39 A3 EE 5E 6B 4B 0D 32 55 BF EF 95 60 18 90 AF D8 07 09"},
        {"abc", "A9 99 3E 36 47 06 81 6A BA 3E 25 71 78 50 C2 6C 9C D0 D8 9D"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84 98 3E 44 1C 3B D2 6E BA AE 4A A1 F9 51 29 E5 E5 46 70 F1"},
        {std::string(1000000, 'a'), "34 AA 97 3C D4 C4 DA A4 F6 1E EB 2B DB AD 27 31 65 34 01 6F"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Digest(c.data), c.digest) << c.data.size() << " bytes";
}

TEST(HashSHA1, DecimalTextIsTheStoredForm)
{
    EXPECT_EQ(Digest("abc", CHashSHA1::kReportDigits),
              "169 153 62 54 71 6 129 106 186 62 37 113 120 80 194 108 156 208 216 157");
    // DA 39 in hex is 218 57, six characters with the blank.
    EXPECT_EQ(Digest("", CHashSHA1::kReportDigits).substr(0, 6), "218 57");
    EXPECT_EQ(Digest("abc", 2), "Error: Unknown report type!");
}

// Lengths around the padding boundary (55 leaves room for the length, 56 does not, 64 is a
// whole block), fed whole and in pieces, against the system's sha1sum.
TEST(HashSHA1, AgreesWithSha1sumAtBlockBoundaries)
{
    if (!zorvan::test::HaveProgram("sha1sum"))
        GTEST_SKIP() << "sha1sum is missing";
    zorvan::test::TempDir dir;
    // 119 and 120 repeat the 55 and 56 boundary one block later, since 119 = 64 + 55.
    for (size_t length : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
        std::string data;
        for (size_t i = 0; i < length; ++i)
            data += static_cast<char>((i * 7 + length) & 0xFF);
        const auto file = dir / ("data" + std::to_string(length));
        zorvan::test::WriteFile(file, data);
        const auto result = zorvan::test::Run({"sha1sum", file.string()});
        ASSERT_EQ(result.exitCode, 0);
        const std::string expected = result.out.substr(0, 40);
        EXPECT_EQ(Compact(Digest(data)), expected) << length << " bytes whole";

        for (size_t split : {size_t(1), size_t(3), size_t(55), size_t(64)}) {
            CHashSHA1 hash;
            // 65 bytes in pieces of 64 go in as 64 and 1; at length 0 the loop body never runs and
            // Final works without an Update.
            for (size_t at = 0; at < data.size(); at += split)
                hash.Update(data.data() + at, std::min(split, data.size() - at));
            hash.Final();
            EXPECT_EQ(Compact(hash.ReportHash(CHashSHA1::kReportHex)), expected)
                << length << " bytes in pieces of " << split;
        }
    }
}

TEST(HashSHA1, FinalStartsTheNextDigestAfresh)
{
    CHashSHA1 hash;
    hash.Update("xyz", 3);
    hash.Final();
    // No reset call stands between the digests; state kept by Final would mix xyz into this one.
    hash.Update("abc", 3);
    hash.Final();
    EXPECT_EQ(hash.ReportHash(CHashSHA1::kReportHex), Digest("abc"));
}
