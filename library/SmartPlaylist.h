#pragma once
// Smart playlists: rules on ORVFile columns (rows of ORVPlaylistSQL) turned into the SQL
// condition, ordering and limit that select a smart playlist's items.
//
// Safety of the generated text: every text value is quoted with its single quotes doubled
// and placed by a formatter that never reads the value as a format; numbers are formatted as
// integers; the ORDER BY column comes only from the column table (numbers 1 to 39), never
// from stored text. The rules are grouped in parentheses so that an OR between rules cannot
// escape the conditions that follow (visibility, kind).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "library/LibraryResult.h"

class CMediaLibrary;
class CSmartPlaylistContainer;

// Column types of the rule table: 1 text, 2 number, 3 number (TypeUID); 0 takes no part.
inline constexpr int32_t kRuleColumnNone = 0;
inline constexpr int32_t kRuleColumnText = 1;
inline constexpr int32_t kRuleColumnNumber = 2;
inline constexpr int32_t kRuleColumnKind = 3;
inline constexpr int32_t kRuleColumnCount = 40;

struct RuleColumn {
    int32_t number;
    int32_t type;
    const char* name;
};
// The column table, indexed by column number (0 to 39); nullptr outside it.
const RuleColumn* FindRuleColumn(int32_t number);

class CSmartPlaylistRule {
public:
    int32_t m_lColumnNum = 0;
    int32_t m_lColumnType = 0;
    std::string m_strColumnName;
    int32_t m_lOperand = 0;
    std::string m_strValueOne;
    std::string m_strValueTwo;
    int32_t m_lValueOne = 0;
    int32_t m_lValueTwo = 0;
};

class CSmartPlaylistQuery {
public:
    // With a container, takes its combine-with-AND, limit, limit type, direction and order
    // column; without one, rules combine with AND and nothing is ordered or limited.
    CSmartPlaylistQuery(CMediaLibrary* library, const CSmartPlaylistContainer* container, int32_t number);

    // Takes ownership; sets the rule's column type and name from the column table (type 0 and
    // no name for a number outside 0 to 39) and appends it.
    void AddRule(std::unique_ptr<CSmartPlaylistRule> rule);
    // The condition of all rules on one column, joined with AND or OR.
    std::string BuildColumnCondition(int32_t column) const;
    // Builds m_strWhere; with `withoutOrder` no ORDER BY and LIMIT are added.
    void BuildWhere(bool withoutOrder);

    const std::string& GetWhere() const { return m_strWhere; }
    int32_t GetPlaylistID() const { return m_lPlaylistID; }
    const std::vector<std::unique_ptr<CSmartPlaylistRule>>& Rules() const { return m_Rules; }

    CMediaLibrary* m_pLibrary = nullptr;
    const CSmartPlaylistContainer* m_pContainer = nullptr;
    int32_t m_lPlaylistID = 0;
    std::vector<std::unique_ptr<CSmartPlaylistRule>> m_Rules;
    int32_t m_lLimit = 0;
    int32_t m_lLimitType = 0;
    std::string m_strOrderColumn;
    bool m_bAscending = false;
    bool m_bCombineAnd = true;
    std::string m_strWhere;
};
