/*
 * Checks GUID parsing, formatting and ordering against one sample value. Parsing is driven by a
 * table of texts, and kSample is both the expected result there and the input for the round trip.
 */
#include "platform/com/Guid.h"

#include <gtest/gtest.h>

using namespace platform::com;

namespace {

constexpr GUID kSample = MakeGuid("{083863F1-70DE-11D0-BD40-00A0C911CE86}");

struct ParseCase {
    const char* text;
    bool ok;
};
// Upper and lower case must give the same value, and the braces may be left out only as a pair.
const ParseCase kParseCases[] = {
    {"{083863F1-70DE-11D0-BD40-00A0C911CE86}", true},
    {"{083863f1-70de-11d0-bd40-00a0c911ce86}", true},
    {"083863F1-70DE-11D0-BD40-00A0C911CE86", true},
    {"{083863F1-70DE-11D0-BD40-00A0C911CE8}", false},   // one digit short
    {"{083863F1-70DE-11D0-BD40-00A0C911CE86", false},   // no closing brace
    {"{083863F1+70DE-11D0-BD40-00A0C911CE86}", false},  // wrong separator
    {"{083863G1-70DE-11D0-BD40-00A0C911CE86}", false},  // not hex
    {"", false},
};

} // namespace

TEST(Guid, ParsesTheRegistryFormAndRejectsMalformedText)
{
    for (const auto& c : kParseCases) {
        auto parsed = ParseGuid(c.text);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(*parsed, kSample) << c.text;
        }
    }
}

TEST(Guid, FormatsUpperCaseWithBracesAndRoundTrips)
{
    EXPECT_EQ(GuidToString(kSample), "{083863F1-70DE-11D0-BD40-00A0C911CE86}");
    std::string text;
    // 32 hex digits, 4 hyphens and 2 braces make 38, with no terminating null counted.
    EXPECT_EQ(StringFromGUID2(kSample, text), 38);
    CLSID back;
    ASSERT_EQ(CLSIDFromString(text, &back), S_OK);
    EXPECT_EQ(back, kSample);
    EXPECT_EQ(kSample.Data1, 0x083863F1u);
    EXPECT_EQ(kSample.Data4[7], 0x86);
}

TEST(Guid, ClsidFromStringNeedsBracesAndLeavesTheOutputAloneOnFailure)
{
    CLSID out = kSample;
    // ParseGuid accepts this same text, so the brace rule belongs to CLSIDFromString alone.
    EXPECT_EQ(CLSIDFromString("083863F1-70DE-11D0-BD40-00A0C911CE86", &out), CO_E_CLASSSTRING);
    EXPECT_EQ(CLSIDFromString("{nonsense}", &out), CO_E_CLASSSTRING);
    EXPECT_EQ(out, kSample);
}

TEST(Guid, FourCCMapBuildsTheMediaSubtypeForm)
{
    // 'YUY2' read as a little-endian 32-bit number.
    EXPECT_EQ(GuidToString(FourCCMap(0x32595559)), "{32595559-0000-0010-8000-00AA00389B71}");
}

TEST(Guid, OrdersForMaps)
{
    GUID a = kSample, b = kSample;
    // Raises only the last byte, 0x86 to 0x87, so the comparison has to reach the end of the
    // structure.
    b.Data4[7]++;
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_FALSE(a < a);
}
