/*
 * Turns the rules of a smart playlist into one SQL condition, and stores and reloads those rules
 * in ORVPlaylistSQL. ReadSmartPlaylistRules passes each row through AddRule, which settles its
 * column type and name from the column table, and then calls BuildWhere, which gathers the
 * conditions column by column and adds the library filter, the visibility test, the order and the
 * limit. The text stays in m_strWhere until the next BuildWhere, so a rule added afterwards does
 * not show in GetWhere before BuildWhere runs again.
 */
#include "library/SmartPlaylist.h"

#include "library/LibraryFilter.h"
#include "library/MediaLibrary.h"
#include "library/SqlStatement.h"

namespace {

// A row's position must equal its number, since FindRuleColumn and the constructor index the array
// directly. The names go into the SQL unquoted, so they have to be plain column names.
constexpr RuleColumn kColumns[kRuleColumnCount] = {
    {0, 0, "*"},          {1, 2, "ID"},           {2, 3, "TypeUID"},      {3, 1, "File"},
    {4, 1, "DateAdded"},  {5, 2, "PlayCount"},    {6, 2, "Size"},         {7, 1, "Title"},
    {8, 1, "Extension"},  {9, 2, "Resolved"},     {10, 1, "Artist"},      {11, 1, "Album"},
    {12, 1, "Genre"},     {13, 2, "Year"},        {14, 2, "Month"},       {15, 2, "Day"},
    {16, 1, "Description"}, {17, 2, "Duration"},  {18, 1, "Track"},       {19, 1, "Keyword"},
    {20, 1, "BPM"},       {21, 1, "BitRate"},     {22, 1, "Category"},    {23, 1, "Comment"},
    {24, 1, "Compilation"}, {25, 1, "Composer"},  {26, 1, "DiscNumber"},  {27, 1, "Grouping"},
    {28, 1, "Kind"},      {29, 1, "SampleRate"},  {30, 2, "Width"},       {31, 2, "Height"},
    {32, 1, "ColorDepth"}, {33, 2, "Ranking"},    {34, 1, "Directors"},   {35, 1, "Producers"},
    {36, 1, "AudioCodec"}, {37, 1, "VideoCodec"}, {38, 2, "ThumbnailID"}, {39, 1, "DateLastPlayed"},
};

struct Operand {
    const char* text;     // filled with the quoted first text value
    const char* numeric;  // filled with the first (and for BETWEEN the second) number
};
// Indexed by the stored m_lOperand, so the order of the rows is part of the saved data: moving one
// changes what existing playlists select. An empty format means that the operand has no form for
// that type of column.
constexpr Operand kOperands[] = {
    {"", ""},
    {"= '%s'", "=%d"},
    {"LIKE '%%%s%%'", ""},
    {"<>'%s'", "<>%d"},
    {"", ">%d"},
    {"", "<%d"},
    {"", "BETWEEN %d AND %d"},
    {"LIKE '%s%%'", ""},
    {"LIKE '%%%s'", ""},
    {"NOT LIKE '%%%s%%'", ""},
};

const Operand& OperandOf(int32_t operand)
{
    // A stored operand outside 0 to 9 gets the empty pair and so adds no comparison.
    if (operand < 0 || operand >= static_cast<int32_t>(std::size(kOperands)))
        return kOperands[0];
    return kOperands[operand];
}

// Fills a format of the operand table: "%%" is a percent sign, "%s" takes the text and each
// "%d" the next number. The values are data: nothing in them is read as a format.
std::string Fill(const char* format, const std::string& text, int32_t first, int32_t second)
{
    std::string out;
    int numbersUsed = 0;
    // With the text ab, LIKE '%%%s%%' becomes LIKE '%ab%'; with 1990 and 1999, BETWEEN %d AND %d
    // becomes BETWEEN 1990 AND 1999. Inserted text goes straight to the output and is not scanned
    // again, so a percent sign in it stays as it is.
    for (const char* p = format; *p; ++p) {
        if (*p != '%' || !p[1]) {
            out += *p;
            continue;
        }
        ++p;
        if (*p == '%')
            out += '%';
        else if (*p == 's')
            out += text;
        else if (*p == 'd')
            out += std::to_string(numbersUsed++ == 0 ? first : second);
    }
    return out;
}

} // namespace

const RuleColumn* FindRuleColumn(int32_t number)
{
    if (number < 0 || number >= kRuleColumnCount)
        return nullptr;
    return &kColumns[number];
}

CSmartPlaylistQuery::CSmartPlaylistQuery(CMediaLibrary* library,
                                         const CSmartPlaylistContainer* container, int32_t number)
    : m_pLibrary(library), m_pContainer(container), m_lPlaylistID(number)
{
    if (!container)
        return;
    m_bCombineAnd = container->m_bCombineAnd;
    m_lLimitType = container->m_lLimitType;
    m_lLimit = container->m_lLimit;
    m_bAscending = container->m_bAscending;
    // Only a real column of the table may order the result ("*" and unknown numbers do not).
    if (container->m_lOrderColumn >= 1 && container->m_lOrderColumn < kRuleColumnCount)
        m_strOrderColumn = kColumns[container->m_lOrderColumn].name;
}

void CSmartPlaylistQuery::AddRule(std::unique_ptr<CSmartPlaylistRule> rule)
{
    if (!rule)
        return;
    // A type or name already in the rule, even one read from the database, is replaced here,
    // because the type decides in BuildColumnCondition whether the text or the numbers are used.
    if (const RuleColumn* column = FindRuleColumn(rule->m_lColumnNum)) {
        rule->m_lColumnType = column->type;
        rule->m_strColumnName = column->name;
    } else {
        rule->m_lColumnType = kRuleColumnNone;
        rule->m_strColumnName.clear();
    }
    m_Rules.push_back(std::move(rule));
}

std::string CSmartPlaylistQuery::BuildColumnCondition(int32_t column) const
{
    std::string condition;
    for (const auto& rule : m_Rules) {
        if (rule->m_lColumnNum != column)
            continue;
        if (!condition.empty())
            condition += m_bCombineAnd ? " AND " : " OR ";
        condition += " " + rule->m_strColumnName + " ";
        const Operand& operand = OperandOf(rule->m_lOperand);
        if (rule->m_lColumnType == kRuleColumnText) {
            // The format supplies the outer quotes and the escaping doubles the inner ones: the
            // value Don't with operand 1 gives = 'Don''t'.
            if (*operand.text)
                condition += Fill(operand.text, EscapeSQLTextImpl(rule->m_strValueOne), 0, 0);
        } else if (rule->m_lColumnType == kRuleColumnNumber || rule->m_lColumnType == kRuleColumnKind) {
            if (*operand.numeric)
                condition += Fill(operand.numeric, std::string(), rule->m_lValueOne, rule->m_lValueTwo);
        }
    }
    return condition;
}

void CSmartPlaylistQuery::BuildWhere(bool withoutOrder)
{
    std::string rules;
    // Starting at 1 leaves out column 0, whose name * cannot stand in a comparison. The conditions
    // follow the column numbers, not the order of AddRule; as one connector joins them all, the
    // same rows match either way.
    for (int32_t column = 1; column < kRuleColumnCount; ++column) {
        const std::string part = BuildColumnCondition(column);
        if (part.empty())
            continue;
        if (!rules.empty())
            rules += m_bCombineAnd ? " AND " : " OR ";
        rules += part;
    }

    std::string where;
    // A Title rule containing ab and a Year rule above 1990 give ( Title LIKE '%ab%' AND  Year
    // >1990 ) when combined with AND.
    if (!rules.empty())
        where = "(" + rules + " )";

    static const CLibraryFilter kEmptyFilter;
    const CLibraryFilter& filter = m_pLibrary ? m_pLibrary->GetFilter() : kEmptyFilter;
    const std::string filterText = filter.GetCondition();
    if (!filterText.empty()) {
        if (!where.empty())
            where += " AND ";
        where += " (" + filterText + ") ";
    }
    if (filter.m_lKindMask != LibraryKind::All) {
        where += where.empty() ? " " : " AND ";
        where += "TypeUID=" + std::to_string(filter.m_lKindMask) + " ";
    }
    where += where.empty() ? " VisibleInList=1 " : " AND VisibleInList=1 ";

    if (!withoutOrder) {
        if (!m_strOrderColumn.empty())
            where += " ORDER BY " + m_strOrderColumn + (m_bAscending ? " ASC " : " DESC ");
        // SQL wants LIMIT after ORDER BY. A limit of 0, or a limit type other than 0, leaves the
        // result unlimited.
        if (m_lLimit != 0 && m_lLimitType == 0)
            where += " LIMIT " + std::to_string(m_lLimit);
    }
    m_strWhere = where;
}

HRESULT CMediaLibrary::InsertSmartPlaylistRules(const CSmartPlaylistQuery& query)
{
    for (const auto& rule : query.Rules()) {
        library::SqlStatement statement(m_pDb,
                                        "INSERT INTO ORVPlaylistSQL VALUES(NULL,?1,?2,?3,?4,?5,?6,?7,?8)");
        statement.Bind(1, query.GetPlaylistID());
        statement.Bind(2, rule->m_lColumnNum);
        statement.Bind(3, rule->m_lColumnType);
        statement.Bind(4, rule->m_lOperand);
        // Only the pair that fits the column type is bound. The other parameters stay NULL in the
        // row, and ReadSmartPlaylistRules gets them back as empty text or 0.
        if (rule->m_lColumnType == kRuleColumnText) {
            statement.Bind(5, std::string_view(rule->m_strValueOne));
            statement.Bind(6, std::string_view(rule->m_strValueTwo));
        } else if (rule->m_lColumnType == kRuleColumnNumber || rule->m_lColumnType == kRuleColumnKind) {
            statement.Bind(7, rule->m_lValueOne);
            statement.Bind(8, rule->m_lValueTwo);
        }
        // The first failure ends the loop, and the rows inserted before it are not taken back
        // here.
        if (const HRESULT hr = RunOnce(statement, "InsertSmartPlaylistRules"); FAILED(hr))
            return hr;
    }
    m_nLastResult = SQLITE_OK;
    return S_OK;
}

HRESULT CMediaLibrary::ReadSmartPlaylistRules(int32_t number, CSmartPlaylistQuery& query)
{
    library::SqlStatement statement(m_Statements, "SELECT * FROM ORVPlaylistSQL WHERE PlaylistID=?1");
    if (!statement.ok())
        return Fail("ReadSmartPlaylistRules", statement.rc());
    statement.Bind(1, number);
    // An error ends this loop just as the last row does; Finalize tells the two apart.
    while (statement.Step() == SQLITE_ROW) {
        auto rule = std::make_unique<CSmartPlaylistRule>();
        rule->m_lColumnNum = statement.Int("ColumnNum");
        rule->m_lColumnType = statement.Int("ColumnType");
        rule->m_lOperand = statement.Int("Operand");
        rule->m_strValueOne = statement.Text("ValueOneText");
        rule->m_strValueTwo = statement.Text("ValueTwoText");
        rule->m_lValueOne = statement.Int("ValueOneInt");
        rule->m_lValueTwo = statement.Int("ValueTwoInt");
        query.AddRule(std::move(rule));
    }
    const int rc = statement.Finalize();
    // The condition is built even when reading broke off, from the rules read so far; the error is
    // still returned.
    query.BuildWhere(false);
    if (rc != SQLITE_OK)
        return Fail("ReadSmartPlaylistRules", rc);
    m_nLastResult = rc;
    return S_OK;
}
