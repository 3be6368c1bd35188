/*
 * Checks text conversion between UTF-16 and code pages through CStringConverter, which owns the
 * buffers it hands out: the reported lengths, input that yields nothing, and how long returned
 * pointers last.
 */
#include "library/StringConverter.h"

#include <gtest/gtest.h>

#include "platform/win/CodePage.h"

TEST(StringConverter, ConvertsBothWaysWithTheTerminatorCounted)
{
    CStringConverter converter;
    int length = -1;
    const char* narrow = converter.ToMultiByte(u"Bj\u00f6rk", platform::win::CP_UTF8, &length);
    EXPECT_STREQ(narrow, "Bj\xc3\xb6rk");
    EXPECT_EQ(length, 7);
    EXPECT_EQ(converter.LastLength(), 7);

    const char16_t* wide = converter.ToWide("Bj\xc3\xb6rk", platform::win::CP_ACP, &length);
    EXPECT_EQ(std::u16string(wide), u"Bj\u00f6rk");
    EXPECT_EQ(length, 6);
}

TEST(StringConverter, NothingToConvertGivesAnEmptyTextAndLeavesTheLength)
{
    CStringConverter converter;
    int length = 42;
    // The preset 42 shows that length is left untouched, so a caller must not read it as 0 here.
    EXPECT_STREQ(converter.ToMultiByte(u"", platform::win::CP_UTF8, &length), "");
    EXPECT_EQ(length, 42);
    EXPECT_EQ(converter.ToWide("", platform::win::CP_UTF8, &length)[0], u'\0');
    EXPECT_EQ(converter.ToWide("abc", 99999, &length)[0], u'\0');  // unknown code page
    EXPECT_EQ(length, 42);
}

TEST(StringConverter, EarlierBuffersStayValidAsMoreAreHandedOut)
{
    CStringConverter converter;
    // Holds bare pointers and compares them after the last conversion, so a reused or moved buffer
    // would show up.
    std::vector<const char*> texts;
    for (int i = 0; i < 200; ++i)
        texts.push_back(converter.ToMultiByte(u"text number " + platform::win::Utf8ToUtf16(std::to_string(i)),
                                              platform::win::CP_UTF8));
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(std::string(texts[i]), "text number " + std::to_string(i));
}
