// The Xbox 360 forms of Browse and Search. A console browses its fixed containers "15" (every
// video) and "16" (every picture) and finds music through Search on "4" (every song), "5", "6"
// and "7" (genres, artists, albums), on the genre, artist and album containers it was given,
// and on "1" with an artist in the search criteria.
#include <algorithm>
#include <string_view>
#include <vector>

#include "foundation/log/LogClient.h"
#include "library/MediaLibrary.h"
#include "mediaserver/upnp/ContentDirectoryService.h"

using namespace platform::upnp;

namespace {

// The console's container IDs and the library containers they stand for.
struct ConsoleContainer {
    std::string_view id;
    std::string_view mapped;
};
// A row's second text decides what is listed: BrowseXBox360 compares the mapped form, so a new row
// also needs a case in its query step, or the container comes out empty.
constexpr ConsoleContainer kBrowseContainers[] = {{"15", "bnx-pn:15"}, {"16", "bnx-pn:16"}};
// "F" is mapped like the others, but SearchXBox360 runs no query for it, so its answer holds no
// entries.
constexpr ConsoleContainer kSearchContainers[] = {
    {"4", "bnx-pn:4"}, {"5", "bnx-pn:5"}, {"6", "bnx-pn:6"}, {"7", "bnx-pn:7"}, {"F", "bnx-pn:F"}};

// An ID outside the table comes back unchanged, and SearchXBox360 relies on that: a result equal
// to its input means that the ID was not one of the console's own. "4" becomes "bnx-pn:4", while
// "1" stays "1".
template <size_t N>
std::string MapConsoleID(const std::string& id, const ConsoleContainer (&table)[N])
{
    for (const ConsoleContainer& row : table)
        if (id == row.id)
            return std::string(row.mapped);
    return id;
}

// The ORVFile column of a virtual container kind; empty for other kinds.
const char* ColumnOfVirtualKind(int32_t kind)
{
    switch (kind) {
    case LibraryKind::VirtualAlbum:
        return "Album";
    case LibraryKind::VirtualGenre:
        return "Genre";
    case LibraryKind::VirtualArtist:
        return "Artist";
    default:
        return "";
    }
}

// Strips from both ends whatever characters belong to the set, in any order and number; it does
// not look for the set as a word. A text made only of such characters becomes empty.
void Trim(std::string& text, std::string_view characters)
{
    const size_t first = text.find_first_not_of(characters);
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    // The search from the end must succeed here, since a character outside the set was found
    // above. For "  ab " and a blank, first is 2 and the last is 3, so 3 - 2 + 1 = 2 characters
    // stay.
    text = text.substr(first, text.find_last_not_of(characters) - first + 1);
}

} // namespace

// Takes everything after the pattern to the end of the criteria and peels off the quoting. From
// `(x) and (upnp:artist = "Abc")` the rest is ` "Abc")`; the first trim drops the blank, the
// second the quotes and the bracket, which leaves `Abc`. Without the pattern, `artist` is left as
// it was.
bool ArtistOfSearchCriteria(const std::string& criteria, std::string& artist)
{
    static constexpr std::string_view kPattern = "and (upnp:artist =";
    // The search starts at position 1 because the pattern opens with "and": a condition has to
    // come before it.
    const size_t at = criteria.find(kPattern, 1);
    if (at == std::string::npos)
        return false;
    artist = criteria.substr(at + kPattern.size());
    Trim(artist, " ");
    Trim(artist, "\")");
    Trim(artist, "\"");
    return true;
}

// Walks the whole map even when the page is full, because `listable` has to count every titled
// entry and not just those on the page. With 250 titled entries, start 100 and count 100, the
// first 100 are passed over, the next 100 written and the last 50 only counted, which gives
// written 100 and listable 250. Both counters are added to, so the caller starts them at 0.
void CContentDirectoryService::WriteXbox360Entries(didl::CDidlDocument& document, LibraryObjectMap& map,
                                                   const std::string& appendID, const std::string& parentText,
                                                   ULONG StartingIndex, ULONG RequestedCount, ULONG& written,
                                                   ULONG& listable)
{
    // Position among the titled entries only, so that StartingIndex and `listable` count the same
    // things.
    ULONG index = 0;
    bool full = false;
    for (auto& [key, entry] : map) {
        if (!entry)
            continue;
        // This changes the map's own object, so a map can go through here only once; a second pass
        // would append the parent again.
        if (!appendID.empty())
            entry->m_strObjectID += ":" + appendID;  // the container becomes the entry's parent
        if (entry->m_strTitle.empty())
            continue;
        ++listable;
        if (full)
            continue;
        if (StartingIndex == 0 || index >= StartingIndex) {
            if (WriteContainer(document, *entry, entry->m_strPath, parentText))
                ++written;
        }
        // Moves on even when WriteContainer wrote nothing, or later entries would shift against
        // the console's StartingIndex.
        ++index;
        // Large libraries would otherwise exceed the limit of a whole answer and get nothing.
        if ((RequestedCount != 0 && written == RequestedCount) || document.HasReached(didl::kStopLength))
            full = true;
    }
}

// The outputs get their empty values before the other checks, so a call that fails on its ID,
// library or permission still leaves them defined. Only a null output pointer returns with nothing
// set.
LONG CContentDirectoryService::BrowseXBox360(uint32_t address, const std::string& ObjectID, const std::string&,
                                             const std::string&, ULONG StartingIndex, ULONG RequestedCount,
                                             const std::string&, std::string* pResult, ULONG* pNumberReturned,
                                             ULONG* pTotalMatches, ULONG* pUpdateID)
{
    if (!pResult || !pNumberReturned || !pTotalMatches || !pUpdateID)
        return UPNP_ERROR_INVALID_ARGS;
    pResult->clear();
    *pNumberReturned = 0;
    *pTotalMatches = 0;
    *pUpdateID = 0xFFFFFFFFu;
    // A count of 0 stays 0 here, and WriteXbox360Entries takes that as no limit on the number; the
    // document's length then ends the page.
    RequestedCount = std::min(RequestedCount, kXbox360MaxCount);
    if (ObjectID.empty())
        return UPNP_ERROR_INVALID_ARGS;
    if (!m_pMediaLibrary)
        return UPNP_ERROR_ACTION_FAILED;

    const std::string mapped = MapConsoleID(ObjectID, kBrowseContainers);
    // Parsed as a plain ID: the console's containers carry no parent, and "bnx-pn:16" must
    // name container 16 rather than the root.
    CObjectID id(mapped, false);
    // Comes before the query, so a refused address costs no library access.
    if (const LONG denied = CheckPermission(address, id.m_lID, "Browse"))
        return denied;

    didl::CDidlDocument document;
    didl::StartDidlLite(document);
    LibraryObjectMap map;
    // Any other container queries nothing: the map stays empty and both counts are 0, with no
    // error of its own.
    if (mapped == "bnx-pn:16" || mapped == "bnx-pn:15") {
        const int32_t kind = mapped == "bnx-pn:16" ? LibraryKind::Image : LibraryKind::Video;
        m_pMediaLibrary->QueryObjects(kind, "", map, 0, true, "-1");
    }
    ULONG written = 0, listable = 0;
    // An entry "X" found under "16" is written as "X:bnx-pn:16".
    WriteXbox360Entries(document, map, mapped, id.Format(), StartingIndex, RequestedCount, written, listable);
    map.clear();

    // The counts below are filled in whatever FinishResult reports, and its result is returned
    // last.
    const LONG result = FinishResult(document, pResult, "Browse");
    *pNumberReturned = written;
    *pTotalMatches = listable;
    *pUpdateID = static_cast<ULONG>(id.m_lID);
    LogAnswer("Browse", *pResult, written, listable, *pUpdateID);
    return result;
}

// Works in three steps: the container is turned into a query condition, the map is filled with
// songs or with groups, and WriteXbox360Entries cuts the page from it as it does for
// BrowseXBox360.
LONG CContentDirectoryService::SearchXBox360(uint32_t address, const std::string& ContainerID,
                                             const std::string& SearchCriteria, const std::string& Filter,
                                             ULONG StartingIndex, ULONG RequestedCount, const std::string& SortCriteria,
                                             std::string* pResult, ULONG* pNumberReturned, ULONG* pTotalMatches,
                                             ULONG* pUpdateID)
{
    SERVICE_LOG("SearchXBox360: bstrSearchCriteria = %s, bstrFilter = %s, ulStartingIndex = %ld, "
                "ulRequestedCount = %ld, bstrSortCriteria = %s",
                SearchCriteria.c_str(), Filter.c_str(), static_cast<long>(StartingIndex),
                static_cast<long>(RequestedCount), SortCriteria.c_str());
    if (!pResult || !pNumberReturned || !pTotalMatches || !pUpdateID)
        return UPNP_ERROR_INVALID_ARGS;
    pResult->clear();
    *pNumberReturned = 0;
    *pTotalMatches = 0;
    *pUpdateID = 0xFFFFFFFFu;
    RequestedCount = std::min(RequestedCount, kXbox360MaxCount);
    if (ContainerID.empty())
        return UPNP_ERROR_INVALID_ARGS;
    if (!m_pMediaLibrary)
        return UPNP_ERROR_ACTION_FAILED;

    const std::string mapped = MapConsoleID(ContainerID, kSearchContainers);
    CObjectID id(mapped, false);

    // What the audio query selects, for "1" and for the containers the console was given.
    std::string condition;
    // Needed beside `condition` because an empty condition is what "bnx-pn:4" uses to get every
    // song; "1" without an artist must give none.
    bool listNothing = false;
    if (ContainerID == "1") {
        std::string artist;
        if (ArtistOfSearchCriteria(SearchCriteria, artist))
            condition = " Artist = '" + m_pMediaLibrary->EscapeSQLText(artist) + "'";
        else
            listNothing = true;
    } else if (mapped == ContainerID && id.m_bVirtual) {
        // Reached for an ID that the table did not change, such as a genre container handed out by
        // an earlier search. A genre "Rock" gives " Genre = 'Rock'". The value stands between
        // single quotes, hence the escaping.
        condition = std::string(" ") + ColumnOfVirtualKind(id.m_lKind) + " = '" +
                    m_pMediaLibrary->EscapeSQLText(id.m_strVirtualValue) + "'";
    }

    if (const LONG denied = CheckPermission(address, id.m_lID, "Search"))
        return denied;

    didl::CDidlDocument document;
    didl::StartDidlLite(document);
    LibraryObjectMap map;
    std::string appendID = mapped;
    // These three list groups instead of songs: each value of the column becomes a container whose
    // ID is the kind's prefix followed by the value.
    if (mapped == "bnx-pn:5" || mapped == "bnx-pn:6" || mapped == "bnx-pn:7") {
        struct Column {
            const char* name;
            int32_t kind;
        };
        // Album is the fallback of the chain, which holds only because the condition above admits
        // just these three IDs.
        const Column column = mapped == "bnx-pn:5"   ? Column{"Genre", LibraryKind::VirtualGenre}
                              : mapped == "bnx-pn:6" ? Column{"Artist", LibraryKind::VirtualArtist}
                                                     : Column{"Album", LibraryKind::VirtualAlbum};
        std::vector<std::string> values;
        m_pMediaLibrary->GetColumnValues(values, "ORVFile", column.name, "", false, true, LibraryKind::AllFiles);
        for (const std::string& value : values)
            AddLibraryObject(map, std::make_unique<CPlaylistContainer>(CObjectID::PrefixOfKind(column.kind) + value,
                                                                       nullptr, value));
        // Keeps the group IDs as prefix plus value; with a parent appended, the value could not be
        // read back as it is when the console searches that container.
        appendID.clear();
    } else if (mapped == "bnx-pn:4") {
        m_pMediaLibrary->QueryObjects(LibraryKind::Audio, "", map, 0, true, "-1");
    } else if (mapped != "bnx-pn:F" && !listNothing) {
        m_pMediaLibrary->QueryObjects(LibraryKind::Audio, condition, map, 0, true, "-1");
    }

    // A virtual container has no short form of its own (its kind bits would name another
    // kind), so its songs name the container itself as their parent.
    const std::string parentText = id.m_bVirtual ? mapped : id.Format();
    ULONG written = 0, listable = 0;
    WriteXbox360Entries(document, map, appendID, parentText, StartingIndex, RequestedCount, written, listable);
    map.clear();

    const LONG result = FinishResult(document, pResult, "Browse");
    *pNumberReturned = written;
    *pTotalMatches = listable;
    *pUpdateID = static_cast<ULONG>(id.m_lID);
    LogAnswer("Browse", *pResult, written, listable, *pUpdateID);
    return result;
}
