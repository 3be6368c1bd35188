// Smart playlists: rules turned into SQL (compared with golden texts) and run on a library.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "library/SmartPlaylist.h"
#include "library/tests/LibraryFixture.h"

namespace {

using library::test::LibraryFixture;

// One rule as a table row. The column's type decides which values count: a text column compares
// with text, a numeric one with first, and operand 6 takes both numbers, so {13, 6, "", 1990,
// 1999} becomes "Year BETWEEN 1990 AND 1999".
struct RuleSpec {
    int32_t column;
    int32_t operand;
    const char* text;
    int32_t first;
    int32_t second;
};

// Fills the library with six items whose numbers the expected results name. The numbers follow the
// order of the Add calls, so inserting or moving a call shifts the expectations in the tests
// below.
class SmartPlaylists : public LibraryFixture {
protected:
    void SetUp() override
    {
        LibraryFixture::SetUp();
        // A fatal failure or skip inside the base SetUp returns from that function alone, so it
        // has to be checked here before the library is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        // 1..6; 5 is hidden.
        Add(1, "Song A", "/m/a.mp3", "Tom's Band", "Rock", 1995);
        Add(1, "Song B", "/m/b.flac", "Ann", "Jazz", 2001);
        Add(2, "Pic", "/p/c.jpg", "Ann", "", 0);
        Add(4, "Clip", "/v/d.mkv", "", "", 1999);
        Add(1, "Secret", "/m/e.mp3", "Ann", "Rock", 2010, false);
        Add(1, "Odd", "/m/noext", "%s'x", "", 1990);
        // Sets the play data directly in the table. Item 5 gets the highest play count although it
        // is hidden, so a playlist of played items that forgot the visibility condition would
        // return it beside item 1.
        Sql("UPDATE ORVFile SET PlayCount = 3, Ranking = 4 WHERE ID = 1;"
            "UPDATE ORVFile SET PlayCount = 9 WHERE ID = 5;"
            "UPDATE ORVFile SET DateLastPlayed = '1700000000' WHERE ID = 4;");
    }

    // Returns void because ASSERT_EQ needs that. A failed insert leaves this helper but not SetUp,
    // which goes on with the next item.
    void Add(int32_t kind, const char* title, const char* path, const char* artist, const char* genre, int32_t year,
             bool visible = true)
    {
        CMediaItem item;
        item.m_lKind = kind;
        item.m_strTitle = title;
        item.m_strPath = path;
        item.m_strArtist = artist;
        item.m_strGenre = genre;
        item.m_lYear = year;
        item.m_bVisible = visible;
        ASSERT_EQ(m_library.AddObject(&item, false, false), S_OK);
    }

    // Numbers of the items a condition selects, in the order the query returns them.
    std::vector<int32_t> Run(int32_t mask, const std::string& where)
    {
        LibraryObjectMap map;
        // EXPECT is used since ASSERT cannot return from a function with a result; a failed query
        // is reported with its condition and the numbers found so far are still compared.
        EXPECT_EQ(m_library.QueryObjects(mask, where, map, 0, true, "-1"), S_OK) << where;
        std::vector<int32_t> numbers;
        for (const auto& [key, entry] : map)
            numbers.push_back(CObjectID(entry->m_strObjectID, false).m_lID);
        return numbers;
    }

    // Reads the whole expected text from the source tree, so a deliberate change to the generated
    // SQL needs the golden file changed with it.
    static std::string Golden(const std::string& name)
    {
        return zorvan::test::ReadFile(zorvan::test::SourceDir() / "library/tests/golden" / name);
    }
};

// Checks each built-in playlist twice: its SQL text against the golden file, and the items that
// SQL selects. The second check shows that the text also means the right thing to the database.
TEST_F(SmartPlaylists, DefaultPlaylistsBuildTheirGoldenConditionsAndSelectTheirItems)
{
    // Indexed by playlist number minus 3: playlist 3 uses the first row and playlist 13 the
    // eleventh. The rows are ascending, as the results are sorted before comparing.
    const std::vector<int32_t> expected[] = {
        {1, 2, 3, 6},     // 3: Artist not empty
        {1, 2},           // 4: Genre not empty
        {1, 2, 4, 6},     // 5: Year above 0
        {1, 2, 6},        // 6: audio
        {3},              // 7: pictures
        {4},              // 8: video
        {1, 2, 3, 4},     // 9: Extension not empty
        {1},              // 10: rated
        {1},              // 11: played
        {1, 2, 3, 4, 6},  // 12: every visible item
        {4},              // 13: last played
    };
    std::string conditions;
    for (int32_t number = 3; number <= 13; ++number) {
        std::unique_ptr<CLibraryObject> entry;
        ASSERT_EQ(m_library.GetObjectByID(number, LibraryKind::SmartPlaylist, entry), S_OK);
        // Borrowed from entry, which keeps ownership and outlives the query that is given this
        // pointer.
        auto* container = dynamic_cast<CSmartPlaylistContainer*>(entry.get());
        ASSERT_NE(container, nullptr) << number;
        CSmartPlaylistQuery query(&m_library, container, number);
        {
            // Held while the rules are read and released at the end of the block, before Run
            // queries the library.
            library::DbLock lock;
            ASSERT_EQ(m_library.ReadSmartPlaylistRules(number, query), S_OK);
        }
        // No BuildWhere call is needed here, as reading the rules has already built the condition.
        conditions += std::to_string(number) + ": [" + query.GetWhere() + "]\n";
        std::vector<int32_t> got = Run(LibraryKind::AllFiles, query.GetWhere());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected[number - 3]) << "playlist " << number << ": " << query.GetWhere();
    }
    EXPECT_EQ(conditions, Golden("smart_playlists_default.txt"));
}

// A playlist's settings, its rules and the items it must return. The limit takes effect with
// limitType 0: by title the items run 4, 6, 3, 1, 2, so a limit of 2 leaves {4, 6}, while
// limitType 1 leaves all five.
struct RuleCase {
    const char* name;
    bool combineAnd;
    std::vector<RuleSpec> rules;
    int32_t orderColumn;
    bool ascending;
    int32_t limit;
    int32_t limitType;
    int32_t kindMask;               // the mask the playlist is queried with
    std::vector<int32_t> items;     // in query order when ordered, else sorted
};

// The OR cases over audio guard the brackets round the rules. In SQL, AND binds tighter than OR,
// so without them the visibility and kind conditions would apply to the last rule alone and
// picture 3 could slip in. "year between" includes both bounds, 1990 (item 6) and 1999 (item 4).
// In "numeric operand without numeric format" the bare Year column is the condition, true when not
// zero, so Ann's picture with year 0 drops out and item 2 remains.
const RuleCase kRuleCases[] = {
    {"no rules", true, {}, 0, false, 0, 0, 63, {1, 2, 3, 4, 6}},
    {"no rules, limit 2 by title", true, {}, 7, true, 2, 0, 63, {4, 6}},
    {"limit type 1 applies no limit", true, {}, 7, true, 2, 1, 63, {4, 6, 3, 1, 2}},
    {"two artists or, one with a quote", false, {{10, 1, "Tom's Band", 0, 0}, {10, 1, "Ann", 0, 0}}, 0, false, 0, 0,
     63, {1, 2, 3}},
    {"or rule over audio never returns a picture", false, {{10, 1, "Tom's Band", 0, 0}, {10, 1, "Ann", 0, 0}}, 0,
     false, 0, 0, 1, {1, 2}},
    {"or across columns over audio", false, {{10, 1, "Ann", 0, 0}, {13, 4, "", 2000, 0}}, 0, false, 0, 0, 1, {2}},
    {"and across columns", true, {{10, 1, "Ann", 0, 0}, {2, 1, "", 1, 0}}, 0, false, 0, 0, 63, {2}},
    {"year between", true, {{13, 6, "", 1990, 1999}}, 5, false, 0, 0, 63, {1, 4, 6}},
    {"contains a format and a quote", true, {{10, 2, "%s'x", 0, 0}}, 0, false, 0, 0, 63, {6}},
    {"starts with", true, {{7, 7, "Song", 0, 0}}, 0, false, 0, 0, 63, {1, 2}},
    {"ends with", true, {{8, 8, "ac", 0, 0}}, 0, false, 0, 0, 63, {2}},
    {"does not contain", true, {{10, 9, "Ann", 0, 0}}, 0, false, 0, 0, 63, {1, 4, 6}},
    {"text not equal", true, {{12, 3, "Rock", 0, 0}}, 0, false, 0, 0, 63, {2, 3, 4, 6}},
    {"numbers: equal, not equal, below", true, {{13, 1, "", 2001, 0}, {5, 3, "", 3, 0}, {33, 5, "", 1, 0}}, 0, false,
     0, 0, 63, {2}},
    {"text operand without text format", true, {{7, 4, "ignored", 0, 0}}, 0, false, 0, 0, 63, {}},
    {"numeric operand without numeric format", true, {{13, 2, "", 5, 0}, {10, 1, "Ann", 0, 0}}, 0, false, 0, 0, 63,
     {2}},
    {"columns 0 and 45 add nothing", true, {{0, 1, "x", 1, 0}, {45, 1, "x", 1, 0}}, 0, false, 0, 0, 63,
     {1, 2, 3, 4, 6}},
    // The column alone is the condition: a text column reads as false, so nothing matches.
    {"operands outside the table compare nothing", true, {{10, 10, "Ann", 0, 0}, {13, -1, "", 1, 0}}, 0, false, 0, 0,
     63, {}},
    {"order by play count descending", true, {{2, 1, "", 1, 0}}, 5, false, 0, 0, 63, {1, 2, 6}},
    {"order column outside the table is ignored", true, {{2, 1, "", 2, 0}}, 45, true, 0, 0, 63, {3}},
};

// Feeds each row through a container, a query and its rules, then compares the SQL with the golden
// file and the selected items with the row. Case names are part of the golden text, so renaming a
// case changes it too.
TEST_F(SmartPlaylists, RuleTablesBuildGoldenConditionsThatSelectTheRightItems)
{
    std::string conditions;
    for (const auto& c : kRuleCases) {
        SCOPED_TRACE(c.name);
        // Carries the AND/OR choice, order and limit, which the query takes from its container and
        // not from the rules. It is declared before the query, so it outlives it.
        CSmartPlaylistContainer container("bnx-ps:", nullptr, c.name, "", "", 0, 5, c.combineAnd, "", c.orderColumn,
                                          c.ascending, c.limit, c.limitType);
        CSmartPlaylistQuery query(&m_library, &container, 0);
        for (const auto& r : c.rules) {
            auto rule = std::make_unique<CSmartPlaylistRule>();
            rule->m_lColumnNum = r.column;
            rule->m_lOperand = r.operand;
            // Text and numbers are both set whatever the column is; the query picks what the
            // column's type calls for.
            rule->m_strValueOne = r.text;
            rule->m_lValueOne = r.first;
            rule->m_lValueTwo = r.second;
            query.AddRule(std::move(rule));
        }
        // Called after the last AddRule, so that the condition covers all rules of the row.
        query.BuildWhere(false);
        conditions += std::string(c.name) + ": [" + query.GetWhere() + "]\n";

        std::vector<int32_t> got = Run(c.kindMask, query.GetWhere());
        // Without an order the rows may come in any sequence. Ordering by play count leaves ties,
        // for example items 2 and 6, which were never played, so that case is compared as a set as
        // well.
        if (query.m_strOrderColumn.empty() || c.orderColumn == 5)
            std::sort(got.begin(), got.end());  // no order, or ties in the order
        EXPECT_EQ(got, c.items) << query.GetWhere();
    }
    EXPECT_EQ(conditions, Golden("smart_playlist_rules.txt"));
}

// The filter belongs to the library and not to the query, so one query with a fixed rule is
// rebuilt after each filter change and must pick up the new state.
TEST_F(SmartPlaylists, BrowseFilterNarrowsThePlaylist)
{
    CSmartPlaylistQuery query(&m_library, nullptr, 0);
    auto rule = std::make_unique<CSmartPlaylistRule>();
    rule->m_lColumnNum = 10;
    rule->m_lOperand = 1;
    rule->m_strValueOne = "Ann";
    query.AddRule(std::move(rule));

    // Ann has items 2, 3 and the hidden 5. The kind filter adds TypeUID=2, which leaves picture 3.
    m_library.GetFilter().m_lKindMask = LibraryKind::Image;
    query.BuildWhere(false);
    EXPECT_EQ(query.GetWhere(), "( Artist = 'Ann' ) AND TypeUID=2  AND VisibleInList=1 ");
    EXPECT_EQ(Run(63, query.GetWhere()), (std::vector<int32_t>{3}));

    m_library.GetFilter().m_lKindMask = LibraryKind::All;
    // Genres are joined by OR and the search text is looked for in four columns; both groups are
    // then joined to the rule by AND. The quote in Rock'n has to be doubled in the SQL. Of Ann's
    // visible items, "Song B" with genre Jazz fits, giving {2}.
    m_library.GetFilter().m_Genres = {"Jazz", "Rock'n"};
    m_library.GetFilter().m_strSearch = "Song";
    query.BuildWhere(true);
    EXPECT_EQ(query.GetWhere(),
              "( Artist = 'Ann' ) AND  (  ( Genre = 'Jazz'  OR  Genre = 'Rock''n' )  AND (   Title LIKE '%Song%'"
              "  OR Artist LIKE '%Song%'  OR Album LIKE '%Song%'  OR Genre LIKE '%Song%'  ) )  AND VisibleInList=1 ");
    EXPECT_EQ(Run(63, query.GetWhere()), (std::vector<int32_t>{2}));
    // Puts back an empty filter, since the changes above were made to the library's own filter
    // object.
    m_library.GetFilter() = CLibraryFilter();
}

// Takes rules through the database and back: first the stored columns are checked, then the rules
// and the condition rebuilt from them.
TEST_F(SmartPlaylists, RulesAreStoredAndReadBack)
{
    CSmartPlaylistQuery stored(&m_library, nullptr, 77);
    // Covers text with a quote and a percent sign, a numeric range, the item kind, and column 50,
    // which the column table does not know.
    const RuleSpec specs[] = {{10, 2, "O'Neil %d", 0, 0}, {13, 6, "", 1990, 1999}, {2, 1, "", 4, 0}, {50, 1, "x", 1, 2}};
    for (const auto& s : specs) {
        auto rule = std::make_unique<CSmartPlaylistRule>();
        rule->m_lColumnNum = s.column;
        rule->m_lOperand = s.operand;
        rule->m_strValueOne = s.text;
        rule->m_strValueTwo = "second";
        rule->m_lValueOne = s.first;
        rule->m_lValueTwo = s.second;
        stored.AddRule(std::move(rule));
    }
    // Held to the end of the test, so it covers the insert, the direct SQL and the read back.
    library::DbLock lock;
    ASSERT_EQ(m_library.InsertSmartPlaylistRules(stored), S_OK);
    // Values that do not suit the column's type are stored as NULL: text rules keep both texts and
    // no numbers, numeric rules the reverse. Column 50 gets type 0 and no values, but its row is
    // still written.
    EXPECT_EQ(Sql("SELECT PlaylistID, ColumnNum, ColumnType, Operand, ValueOneText, ValueTwoText, ValueOneInt,"
                  " ValueTwoInt FROM ORVPlaylistSQL WHERE PlaylistID = 77 ORDER BY ID"),
              "77,10,1,2,'O''Neil %d','second',NULL,NULL\n"
              "77,13,2,6,NULL,NULL,1990,1999\n"
              "77,2,3,1,NULL,NULL,4,0\n"
              "77,50,0,1,NULL,NULL,NULL,NULL\n");

    // A stored column type is replaced by the column table's.
    Sql("UPDATE ORVPlaylistSQL SET ColumnType = 2 WHERE PlaylistID = 77 AND ColumnNum = 10");
    CSmartPlaylistQuery read(&m_library, nullptr, 77);
    ASSERT_EQ(m_library.ReadSmartPlaylistRules(77, read), S_OK);
    // The rule for the unknown column is kept in the list, with an empty column name, though it
    // adds nothing to the condition.
    ASSERT_EQ(read.Rules().size(), 4u);
    EXPECT_EQ(read.Rules()[0]->m_lColumnType, kRuleColumnText);
    EXPECT_EQ(read.Rules()[0]->m_strColumnName, "Artist");
    EXPECT_EQ(read.Rules()[0]->m_strValueOne, "O'Neil %d");
    EXPECT_EQ(read.Rules()[1]->m_lValueTwo, 1999);
    EXPECT_EQ(read.Rules()[3]->m_strColumnName, "");
    // Rules() keeps the stored order 10, 13, 2, but the condition runs by column number: 2
    // (TypeUID), 10 (Artist), 13 (Year). With no container the rules are joined by AND.
    EXPECT_EQ(read.GetWhere(),
              "( TypeUID =4 AND  Artist LIKE '%O''Neil %d%' AND  Year BETWEEN 1990 AND 1999 ) AND VisibleInList=1 ");
}

} // namespace
