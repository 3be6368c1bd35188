/*
 * Builds the SQL condition text of the browse filter and keeps a sorted text list that is searched
 * by halving. GetCondition joins the values of one column with OR and the column groups with AND,
 * then adds the search text as a last group over four columns. Find and Add both go through
 * Search, which works only while m_Items stays in CompareNoCase order.
 */
#include "library/LibraryFilter.h"

#include <strings.h>

namespace {

int CompareNoCase(const std::string& a, const std::string& b)
{
    return strcasecmp(a.c_str(), b.c_str());
}

void AppendValueList(std::string& condition, const char* column, const std::vector<std::string>& values)
{
    std::string terms;
    for (const auto& value : values) {
        // Empty values are skipped, so a list holding nothing else adds no group at all instead of
        // an empty pair of parentheses.
        if (value.empty())
            continue;
        if (!terms.empty())
            terms += " OR ";
        terms += std::string(" ") + column + " = '" + EscapeSQLTextImpl(value) + "' ";
    }
    if (terms.empty())
        return;
    // The parentheses are needed because AND binds tighter than OR in SQL: artists A and B with
    // genre C must read (A OR B) AND (C).
    condition += std::string(" ") + (condition.empty() ? "" : "AND") + " (" + terms + ") ";
}

} // namespace

std::string EscapeSQLTextImpl(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out;
}

std::string EscapeSQLLikeText(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\')
            out += '\\';
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out;
}

std::string CLibraryFilter::GetCondition() const
{
    std::string condition;
    AppendValueList(condition, "Artist", m_Artists);
    AppendValueList(condition, "Album", m_Albums);
    AppendValueList(condition, "Genre", m_Genres);
    if (!m_strSearch.empty()) {
        condition += condition.empty() ? " ( " : " AND ( ";
        const std::string search = EscapeSQLTextImpl(m_strSearch);
        bool first = true;
        for (const char* column : {"Title", "Artist", "Album", "Genre"}) {
            condition += std::string(" ") + (first ? "" : "OR") + " " + column + " LIKE '%" + search + "%' ";
            first = false;
        }
        condition += " ) ";
    }
    return condition;
}

// Items before `low` sort below the text and items from `high` on sort above it. Looking for
// "blur" in {"Abba", "Cream"} tries index 1, then 0, and ends with low = 1, the place to insert.
size_t CSortedStringArray::Search(const std::string& text, bool& found) const
{
    size_t low = 0, high = m_Items.size();
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        const int cmp = CompareNoCase(m_Items[mid], text);
        if (cmp == 0) {
            found = true;
            return mid;
        }
        if (cmp < 0)
            low = mid + 1;
        else
            high = mid;
    }
    found = false;
    return low;
}

int CSortedStringArray::Find(const std::string& text) const
{
    bool found = false;
    const size_t at = Search(text, found);
    return found ? static_cast<int>(at) : -1;
}

bool CSortedStringArray::Add(const std::string& text)
{
    if (text.empty())
        return false;
    bool found = false;
    const size_t at = Search(text, found);
    if (found)
        return false;
    // Later items move up by one, so indexes obtained earlier from Find may no longer fit.
    m_Items.insert(m_Items.begin() + static_cast<std::ptrdiff_t>(at), text);
    return true;
}
