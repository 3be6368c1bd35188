/*
 * Checks locale names and shell display names against fixed tables. Locale queries go through a
 * string form and a buffer form, which must agree on text and length. Names come from the ISO code
 * lists in a folder that is set for the whole process, while the two-letter country code is found
 * without them. The shell part builds a small folder, switches LANG from case to case and compares
 * both the form and the text of each answer.
 */
#include "platform/win/Locale.h"
#include "platform/win/Shell.h"

#include "platform/win/CodePage.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace platform::win;

namespace {

// The test process never calls setlocale, so names come out untranslated (English).
TEST(Locale, NamesLanguagesAndCountriesByLocaleId)
{
    // An id holds the primary language in its low ten bits and the sub-language above them: 0x0409
    // is language 9 with sub-language 1, 0x0809 the same language with sub-language 2, and 0x0009
    // has sub-language 0, so no country.
    struct Case { LCID lcid; LCTYPE type; const char* text; };
    const Case cases[] = {
        {0x0409, LOCALE_SLANGUAGE, "English (United States)"},
        {0x0809, LOCALE_SLANGUAGE, "English (United Kingdom)"},
        {0x0009, LOCALE_SLANGUAGE, "English"},                // neutral: the language alone
        {0x0407, LOCALE_SLANGUAGE, "German (Germany)"},
        {0x0404, LOCALE_SLANGUAGE, "Chinese (Taiwan)"},       // the list's common name
        {0x0412, LOCALE_SLANGUAGE, "Korean (South Korea)"},
        {0x043E, LOCALE_SLANGUAGE, "Malay (Malaysia)"},       // "(macrolanguage)" dropped
        {0x0414, LOCALE_SLANGUAGE, "Norwegian Bokmål (Norway)"},
        {0x141A, LOCALE_SLANGUAGE, "Bosnian (Bosnia and Herzegovina)"},
        {0x0C0A, LOCALE_SENGLANGUAGE, "Spanish"},
        {0x0C0A, LOCALE_SENGCOUNTRY, "Spain"},
        {0x0009, LOCALE_SENGCOUNTRY, ""},
        {0x0816, LOCALE_SISO639LANGNAME, "pt"},
        {0x0816, LOCALE_SISO3166CTRYNAME, "PT"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetLocaleInfoString(c.lcid, c.type), c.text) << std::hex << c.lcid;
        // A null buffer asks for the size, terminating zero included: "pt" gives 3. The empty
        // country of a neutral id gives 1, which keeps it apart from 0, the answer for a failure.
        EXPECT_EQ(GetLocaleInfo(c.lcid, c.type, nullptr, 0), int(std::string(c.text).size()) + 1) << std::hex << c.lcid;
    }
}

TEST(Locale, UnknownIdsAndShortBuffersGiveNothing)
{
    // A primary language the system does not know, a sub-language not in the table, a sort id.
    for (LCID lcid : {0x007Fu, 0x2409u, 0x10409u, 0u})
        EXPECT_EQ(GetLocaleInfo(lcid, LOCALE_SLANGUAGE, nullptr, 0), 0) << std::hex << lcid;
    // The name takes 23 characters and a zero, 24 bytes in all, so 8 bytes cannot hold it. The
    // preset text shows whether anything was written before the call gave up.
    char small[8] = "unset";
    EXPECT_EQ(GetLocaleInfo(0x0409, LOCALE_SLANGUAGE, small, sizeof small), 0);
    EXPECT_STREQ(small, "unset") << "a too small buffer is left alone";
    char exact[8];
    // Three bytes are just enough for "en" and its zero, so the limit itself must be accepted.
    EXPECT_EQ(GetLocaleInfo(0x0409, LOCALE_SISO639LANGNAME, exact, 3), 3);
    EXPECT_STREQ(exact, "en");
    EXPECT_EQ(GetLocaleInfo(0x0409, LCTYPE(0x7777), nullptr, 0), 0);
}

TEST(Locale, WithoutTheCodeListsOnlyTheCodesRemain)
{
    zorvan::test::TempDir empty;
    // The list breaks off in the middle, has a number where a string belongs and a bare string
    // where an object belongs. Loading it must end without names, not with an error that stops the
    // test.
    zorvan::test::WriteFile(empty / "iso_639-3.json", "{\"639-3\": [ {\"alpha_2\": 5}, \"junk\" ");   // cut short
    SetIsoCodesFolder(empty.path());
    EXPECT_EQ(GetLocaleInfoString(0x0409, LOCALE_SLANGUAGE), "");
    EXPECT_EQ(GetLocaleInfo(0x0409, LOCALE_SENGCOUNTRY, nullptr, 0), 0);
    EXPECT_EQ(GetLocaleInfoString(0x0409, LOCALE_SISO3166CTRYNAME), "US");
    // The folder setting outlives this test, so it has to be put back for later ones. The check
    // after it also shows that the names are loaded again after the failed attempt.
    SetIsoCodesFolder("/usr/share/iso-codes/json");
    EXPECT_EQ(GetLocaleInfoString(0x0409, LOCALE_SLANGUAGE), "English (United States)");
}

// Puts a letter for the returned form before the text, so one string comparison checks both. The
// offset form holds no text of its own: it is a position in the item's name, so the item passed
// here must be the one that was asked about.
std::string Text(const StrRet& r, const ItemIdList& item)
{
    switch (r.uType) {
    case STRRET_WSTR: return "W:" + Utf16ToUtf8(r.wide);
    case STRRET_OFFSET: return "O:" + item.name.substr(r.offset);
    case STRRET_CSTR: return "C:" + r.cstr;
    default: return "?";
    }
}

TEST(Shell, DisplayNamesInTheirThreeForms)
{
    zorvan::test::TempDir dir;
    // The first Name stands in another group and must not be taken. The wanted one has blanks
    // around its equals sign.
    zorvan::test::WriteFile(dir / "apps/player.desktop",
                            "[Desktop Action Play]\nName=Not this one\n"
                            "[Desktop Entry]\nType=Application\nName = Zorvan Media Player\n"
                            "Name[de]=Zorvan Medienspieler\nName[fr_CA]=Lecteur\n");
    zorvan::test::WriteFile(dir / "apps/bad\xff.txt", "");
    const ShellFolder folder(dir.path());
    const std::string setLang = std::getenv("LANG") ? std::getenv("LANG") : "";
    // Both variables take precedence over LANG, so the language of a case would have no effect
    // while either is set.
    for (const char* var : {"LC_ALL", "LC_MESSAGES"})
        unsetenv(var);
    // The doubled slash must still give an offset that leaves "player.desktop". For fr_FR no entry
    // fits, as only fr_CA is present, so the plain Name is used. Editing asks for the real file
    // name even when a translated one exists. The byte 0xFF is not valid UTF-8 and comes out as
    // the replacement character, and a desktop file that cannot be found is shown by its file
    // name.
    struct Case { const char* lang; std::string item; uint32_t flags; std::string expected; };
    const Case cases[] = {
        {"C", "apps/player.desktop", SHGDN_FORPARSING, "C:" + (dir / "apps/player.desktop").string()},
        {"C", "apps//player.desktop", SHGDN_FORPARSING | SHGDN_INFOLDER, "O:player.desktop"},
        {"C", "apps/player.desktop", SHGDN_NORMAL, "W:Zorvan Media Player"},
        {"de_DE.UTF-8", "apps/player.desktop", SHGDN_INFOLDER, "W:Zorvan Medienspieler"},
        {"fr_CA.UTF-8", "apps/player.desktop", SHGDN_NORMAL, "W:Lecteur"},
        {"fr_FR.UTF-8", "apps/player.desktop", SHGDN_NORMAL, "W:Zorvan Media Player"},
        {"de_DE.UTF-8", "apps/player.desktop", SHGDN_FOREDITING, "W:player.desktop"},
        {"C", "apps/bad\xff.txt", SHGDN_NORMAL, "W:bad\xef\xbf\xbd.txt"},
        {"C", "apps/missing.desktop", SHGDN_NORMAL, "W:missing.desktop"},
        {"C", "apps", SHGDN_INFOLDER | SHGDN_FORPARSING, "O:apps"},
    };
    for (const auto& c : cases) {
        setenv("LANG", c.lang, 1);
        ItemIdList item{c.item};
        StrRet r;
        ASSERT_EQ(folder.GetDisplayNameOf(item, c.flags, r), 0) << c.item;
        EXPECT_EQ(Text(r, item), c.expected) << c.item << " flags " << c.flags << " LANG " << c.lang;
    }
    setenv("LANG", setLang.c_str(), 1);
    // An item must lie below its folder: an empty name, an absolute path and paths that climb out
    // are refused with a negative result. In "a/../../x" the first step up only cancels "a"; the
    // second one leaves the folder.
    for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x"}) {
        StrRet r;
        EXPECT_LT(folder.GetDisplayNameOf(ItemIdList{bad}, SHGDN_FORPARSING, r), 0) << bad;
    }
    // Doubled and trailing slashes disappear on the way through the desktop folder. The root
    // itself has no name that could serve as an item, so it gives none.
    auto item = ItemFromPath("/usr//share/");
    ASSERT_TRUE(item);
    StrRet r;
    ASSERT_EQ(ShellFolder::Desktop().GetDisplayNameOf(*item, SHGDN_FORPARSING, r), 0);
    EXPECT_EQ(Text(r, *item), "C:/usr/share");
    EXPECT_FALSE(ItemFromPath("relative"));
    EXPECT_FALSE(ItemFromPath("/"));
}

} // namespace
