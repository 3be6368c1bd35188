/*
 * Pins the fixed lookup tables of the engine model and the small functions that read them: format
 * names and extensions, stream letters, frame rates as fractions, standard frame sizes and
 * component names. The tests pass literal ids or indexes and compare with literal answers, so a
 * changed row shows up as a failure. Ids without an entry give a neutral answer, such as an empty
 * string, '?' or a size of -1. The tests share no state and can run in any order.
 */
#include "engine/model/ComponentInfo.h"
#include "engine/model/EngineDefs.h"

#include <gtest/gtest.h>

#include <string>

using namespace bnx;

TEST(FormatIdTable, NamesAndExtensionsById)
{
    struct Case {
        int32_t id;
        const char* name;
        const char* extension;
    };
    static const Case kCases[] = {
        {1, "MPEG-1", "mpg"},      {8, "PAL DVD", "mpg"},     {11, "MP3", "mp3"},
        {32, "AVI", "avi"},        {47, "DivX", "avi"},       {35, "WMV", "wmv"},
        {42, "PSP", "mp4"},        {43, "iPod", "m4v"},       {46, "DVD", "vob"},
        {48, "AAC", "m4a"},        {52, "Flash Video", "flv"}, {53, "DMF", "divx"},
        {20, "3GPP(Mobile MP4)", "3gp"},
        // No row: the elementary-stream writer, the end row and ids never assigned.
        {51, "", ""},              {0, "", ""},               {13, "", ""},
        {-1, "", ""},              {54, "", ""},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(GetFormatIdName(c.id), c.name) << "id " << c.id;
        EXPECT_EQ(GetFileExtensionOfFormatId(c.id), c.extension) << "id " << c.id;
    }
}

TEST(FormatIdTable, EveryIdHasOneRowAndTheTableKeepsItsOrder)
{
    const auto table = FormatIdTable();
    // A fatal check, because the lines below index row 11 and the last row, which a shorter table
    // might not have.
    ASSERT_EQ(table.size(), 42u);
    EXPECT_EQ(table.front().id, 1);
    EXPECT_EQ(table[11].id, 32);   // AVI comes before the ids 12 to 31
    EXPECT_EQ(table.back().id, 53);
    // Starting j at i + 1 compares each pair of rows once, 861 pairs for 42 rows, and never a row
    // with itself.
    for (size_t i = 0; i < table.size(); ++i)
        for (size_t j = i + 1; j < table.size(); ++j)
            EXPECT_NE(table[i].id, table[j].id) << table[i].name << " and " << table[j].name;
}

TEST(StreamTypeLetter, KnownTypesAndEverythingElse)
{
    struct Case {
        int32_t type;
        char letter;
    };
    static const Case kCases[] = {{-1, '?'}, {0, 'V'}, {1, 'A'}, {2, 'D'}, {3, 'S'}, {4, '3'},
                                  {5, '?'},  {7, '?'}, {-100, '?'}, {INT32_MAX, '?'}};
    for (const auto& c : kCases)
        EXPECT_EQ(StreamTypeLetter(c.type), c.letter) << "type " << c.type;
}

TEST(FrameRateToRational, FixedRatesWindowsAndFractions)
{
    struct Case {
        double fps;
        int32_t rate, scale;
    };
    // Rates close to an NTSC rate snap to a fraction over 1001: 29.95 gives 30000/1001 just as
    // 29.97 does. 29.9 is outside that window and becomes the plain fraction 299/10, while 12.5
    // comes out reduced as 25/2.
    static const Case kCases[] = {
        {29.97, 30000, 1001}, {29.95, 30000, 1001}, {30.0, 30, 1},       {23.976, 24000, 1001},
        {24.0, 24, 1},        {25.0, 25, 1},        {15.0, 15, 1},       {12.5, 25, 2},
        {29.9, 299, 10},      {23.9, 239, 10},      {50.0, 50, 1},
    };
    for (const auto& c : kCases) {
        int32_t rate = 0, scale = 0;
        FrameRateToRational(rate, scale, c.fps);
        EXPECT_EQ(rate, c.rate) << c.fps;
        EXPECT_EQ(scale, c.scale) << c.fps;
    }
}

TEST(StandardFrameSize, WalkEndsAtTheEndRow)
{
    int32_t width = 0, height = 0;
    const char* name = "x";
    ASSERT_TRUE(GetStandardFrameSize(1, width, height, &name));
    EXPECT_EQ(width, 176);
    EXPECT_EQ(height, 144);
    EXPECT_STREQ(name, "QCIF");

    // Index 0 is a valid row without a name: the call succeeds and replaces the "QCIF" pointer
    // left by the previous call with null.
    ASSERT_TRUE(GetStandardFrameSize(0, width, height, &name));
    EXPECT_EQ(name, nullptr);
    ASSERT_TRUE(GetStandardFrameSize(23, width, height));
    EXPECT_EQ(width, 1920);
    EXPECT_EQ(height, 1080);

    int count = 0;
    // The loop has no bound of its own. Indexes 0 to 23 are counted, then index 24 delivers the
    // end row, which still returns true but has width -1.
    for (int32_t i = 0;; ++i) {
        ASSERT_TRUE(GetStandardFrameSize(i, width, height));
        if (width == -1)
            break;
        ++count;
    }
    EXPECT_EQ(count, 24);

    // Past either end a caller gets the end row, never memory outside the table.
    EXPECT_FALSE(GetStandardFrameSize(25, width, height, &name));
    EXPECT_EQ(width, -1);
    EXPECT_EQ(height, -1);
    EXPECT_FALSE(GetStandardFrameSize(-1, width, height));
    EXPECT_EQ(width, -1);
}

TEST(ComponentInfo, ConstructionAndDisplayNames)
{
    ComponentInfo info(COMPONENT_MKV_DECODER, ENGINE_ID_DSHOW, "MKV Decoder");
    EXPECT_EQ(info.m_iComponentID, 21);
    EXPECT_EQ(info.m_iEngineID, 9);
    EXPECT_EQ(info.m_szName, "MKV Decoder");
    EXPECT_EQ(info.m_szVersion, "");
    EXPECT_EQ(info.m_bInstalled, 0);

    EXPECT_EQ(GetComponentDisplayName(3), "Direct X 9+");
    EXPECT_EQ(GetComponentDisplayName(4), "MPEG2/AC3 Encoder");
    EXPECT_EQ(GetComponentDisplayName(27), "Mpeg-1/2 Encoder");
    // Ids without a display name, here 28 just after the named 27, give an empty string.
    EXPECT_EQ(GetComponentDisplayName(28), "");
    EXPECT_EQ(GetComponentDisplayName(12), "");
}
