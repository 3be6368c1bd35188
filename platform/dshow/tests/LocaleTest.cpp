/*
 * Checks the locale table through both of its lookups, by id and by language code. The first test
 * pins chosen ids and codes, misses included; the second sweeps ids and follows each row it finds
 * to its code and back.
 */
#include "platform/dshow/Locale.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace platform::dshow;

TEST(LocaleTable, LooksUpByIdAndByCode)
{
    // Ids can share a row (0x0409 and 0x0809 are both English), but under primary 0x1A the
    // sublanguage decides: 1 and 2 give Croatian, 3 gives Serbian.
    struct Case {
        LCID lcid;
        const char* code;   // expected code, or null for unknown
        const char* name;
    } cases[] = {
        {0x0409, "en", "English"}, {0x0809, "en", "English"}, {0x0009, "en", "English"},
        {0x0407, "de", "German"},  {0x0411, "ja", "Japanese"}, {0x041A, "hr", "Croatian"},
        {0x0C1A, "sr", "Serbian"}, {0x081A, "hr", "Croatian"}, {0x0000, nullptr, nullptr},
        {0x0400, nullptr, nullptr}, {0x007F, nullptr, nullptr}, {0xFFFFFFFF, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const LocaleEntry* e = FindLocaleById(c.lcid);
        if (!c.code) {
            EXPECT_EQ(e, nullptr) << std::hex << c.lcid;
            continue;
        }
        ASSERT_NE(e, nullptr) << std::hex << c.lcid;
        EXPECT_STREQ(e->iso639, c.code) << std::hex << c.lcid;
        EXPECT_STREQ(e->englishName, c.name) << std::hex << c.lcid;
    }
    ASSERT_NE(FindLocaleByCode("FR"), nullptr);
    EXPECT_EQ(FindLocaleByCode("FR")->lcid, 0x040Cu);
    // A longer code must not match on its first two letters.
    EXPECT_EQ(FindLocaleByCode("fra"), nullptr);
    EXPECT_EQ(FindLocaleByCode(""), nullptr);
    EXPECT_EQ(FindLocaleByCode("xx"), nullptr);
}

TEST(LocaleTable, EveryRowRoundTrips)
{
    // Codes are unique, so a code found on a disc gives back the row's id and name.
    std::set<std::string> codes;
    for (LCID primary = 1; primary < 0x400; ++primary)
        for (LCID sub : {1u, 2u, 3u, 5u}) {
            // The sublanguage sits above the ten primary bits: 0x1A with 3 makes 0x0C1A.
            const LocaleEntry* e = FindLocaleById(MAKELANGID(primary, sub));
            if (!e)
                continue;
            // Several sublanguages can reach one row; the set counts its code once.
            codes.insert(e->iso639);
            const LocaleEntry* back = FindLocaleByCode(e->iso639);
            ASSERT_NE(back, nullptr) << e->iso639;
            EXPECT_EQ(back, e) << e->iso639;
            EXPECT_EQ(FindLocaleById(back->lcid), back) << e->iso639;
        }
    EXPECT_GE(codes.size(), 80u);
}
