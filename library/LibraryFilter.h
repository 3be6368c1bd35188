#pragma once
// The browse filter of the media library and the sorted text list of the distinct-value
// look-ups. The service never fills the filter, so its condition is empty and its kind mask
// is every kind; smart playlists still consult it.
#include <cstdint>
#include <string>
#include <vector>

#include "library/ObjectID.h"

class CLibraryFilter {
public:
    // SQL condition text of the filter (empty for an empty filter). Values are quoted with
    // their single quotes doubled.
    std::string GetCondition() const;

    std::string m_strSearch;
    std::vector<std::string> m_Artists;
    std::vector<std::string> m_Albums;
    std::vector<std::string> m_Genres;
    int32_t m_lKindMask = LibraryKind::All;
};

// Texts kept sorted without regard to ASCII case; a text equal (ignoring case) to one already
// held is not added again.
class CSortedStringArray {
public:
    // Index of the text, or -1.
    int Find(const std::string& text) const;
    // Inserts a non-empty text at its place; false when it was empty or present already.
    bool Add(const std::string& text);
    const std::vector<std::string>& Items() const { return m_Items; }
    size_t Size() const { return m_Items.size(); }
    void Clear() { m_Items.clear(); }

private:
    // Index of an equal text, or of the insertion point; `found` tells which.
    size_t Search(const std::string& text, bool& found) const;
    std::vector<std::string> m_Items;
};

// A copy of `text` with every single quote doubled, for SQL text literals.
std::string EscapeSQLTextImpl(const std::string& text);
// A text for the pattern of "LIKE '...' ESCAPE '\'": single quotes doubled and the LIKE
// wildcards "%" and "_" (and the escape character itself) escaped, so the pattern matches the
// text literally.
std::string EscapeSQLLikeText(const std::string& text);
