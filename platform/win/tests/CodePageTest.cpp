/*
 * Checks conversions between UTF-8, UTF-16 and other code pages, along with case-insensitive
 * comparison and system error texts, on short literals with known results.
 */
#include "platform/win/CodePage.h"

#include <gtest/gtest.h>

using namespace platform::win;

TEST(CodePage, Utf8AndUtf16RoundTripAndBadInputBecomesTheDefaultCharacter)
{
    const std::string text = "A é € 𝄞";
    const std::u16string wide = Utf8ToUtf16(text);
    // Three characters and three spaces take one unit each and the clef two: 6 + 2 = 8.
    EXPECT_EQ(wide.size(), 8u) << "the clef needs a surrogate pair";
    EXPECT_EQ(Utf16ToUtf8(wide), text);
    EXPECT_EQ(WideToUtf8(Utf8ToWide(text)), text);
    // The literal is split because b would otherwise be read as a further hex digit of the escape.
    EXPECT_EQ(Utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
    EXPECT_EQ(Utf8ToUtf16("\xE2\x82"), u"\uFFFD\uFFFD") << "truncated sequence";
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "?x");
    EXPECT_EQ(Utf16FromLeBytes(Utf16ToLeBytes(u"AB")), u"AB");
    // The length is given since the text holds zero bytes.
    EXPECT_EQ(Utf16ToLeBytes(u"AB"), std::string("A\0B\0", 4));
}

TEST(CodePage, AnsiIsUtf8AndOtherCodePagesGoThroughIconv)
{
    EXPECT_EQ(WideToMultiByte(u"é", CP_ACP), "é");
    EXPECT_EQ(MultiByteToWide("\xE9", 1252), u"é");
    EXPECT_EQ(WideToMultiByte(u"é€", 1252), "\xE9\x80");
    EXPECT_EQ(WideToMultiByte(u"日", 1252), "?") << "no form in the code page: default character";
    EXPECT_EQ(MultiByteToWide("x", 99999), std::nullopt);
}

TEST(CodePage, CaseFoldingAndErrorTexts)
{
    EXPECT_TRUE(EqualsNoCase("Folder.JPG", "folder.jpg"));
    EXPECT_FALSE(EqualsNoCase("a", "ab"));
    EXPECT_EQ(AsciiLower("ÄbC"), "Äbc") << "only ASCII letters fold";
    EXPECT_EQ(FormatSystemError(2), "No such file or directory");
}
