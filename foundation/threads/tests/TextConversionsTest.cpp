/*
 * Exercises the conversions with a non-ASCII letter, an unknown code page and an odd byte count.
 */
#include "foundation/threads/TextConversions.h"

#include <gtest/gtest.h>

TEST(TextConversions, AllocFormsAndSwappedBytes)
{
    auto narrow = WideToMultiByteAlloc(u"Zoë", -1, 0);
    ASSERT_NE(narrow, nullptr);
    EXPECT_STREQ(narrow.get(), "Zoë");
    // Byte 0xEB is ë in code page 1252, and the length of 3 must keep the exclamation mark out.
    auto wide = MultiByteToWideAlloc("Zo\xEB!", 3, 1252);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(std::u16string(wide.get()), u"Zoë");
    EXPECT_EQ(WideToMultiByteAlloc(u"x", -1, 12345), nullptr) << "unknown code page";

    const unsigned char be[] = {0x00, 0x41, 0x00, 0x42, 0x99};
    unsigned char le[5] = {};
    EXPECT_EQ(SwapUtf16Bytes(be, le, 5), 4u);
    EXPECT_EQ(std::vector<unsigned char>(le, le + 4), (std::vector<unsigned char>{0x41, 0x00, 0x42, 0x00}));

    std::string s;
    // The same letter is two bytes in UTF-8 but one UTF-16 unit.
    EXPECT_EQ(WideToStdString(u"é", s), 2u);
    std::u16string w;
    EXPECT_EQ(StdStringToWide("é", w), 1u);
    EXPECT_EQ(w, u"é");
}
