/*
 * Constructs the library's entries, fills media items from imported track records and looks after
 * the maps that own query results. The constructors pass their texts up to CLibraryObject by move,
 * and most container classes set their own kind flag on the way. SetFromTrack turns UTF-16 fields
 * into UTF-8 texts and numbers. AddLibraryObject gives an entry to the map and GetOnlyEntry lends
 * a pointer to it, which dangles once FreeLibraryObjects or the map's end destroys the entry.
 */
#include "library/LibraryObject.h"

#include "platform/win/CodePage.h"

namespace {

// Decimal texts of imported records, read with all 64 bits (sizes and durations exceed 2^31).
int64_t DecimalValue(const std::u16string& text)
{
    // Reading stops at the first character that is not a digit, so " -12 kB" gives -12, and a text
    // without leading digits gives 0.
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+'))
        negative = text[i++] == u'-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        // Tested before the multiplication, since signed overflow is undefined. The bound leaves
        // room for any last digit, so values from 9223372036854775800 upwards already count as out
        // of range.
        if (value > (INT64_MAX - 9) / 10)
            return 0;  // out of range: no usable number
        value = value * 10 + (text[i] - u'0');
    }
    return negative ? -value : value;
}

// A number that does not fit becomes 0 instead of being cut to its low 32 bits, which would turn
// "4294967297" into a believable 1.
int32_t Decimal32(const std::u16string& text)
{
    int64_t value = DecimalValue(text);
    return value < INT32_MIN || value > INT32_MAX ? 0 : static_cast<int32_t>(value);
}

std::string Utf8(const std::u16string& text) { return platform::win::Utf16ToUtf8(text); }

} // namespace

CLibraryObject::CLibraryObject(std::string objectID, void* reserved, int32_t kind, std::string title,
                               std::string path, std::string description)
    : m_strObjectID(std::move(objectID)), m_pReserved(reserved), m_lKind(kind),
      m_strTitle(std::move(title)), m_strPath(std::move(path)),
      m_strDescription(std::move(description))
{
}

// The containers inherit this empty version; CMediaItem overrides it.
void CLibraryObject::SetFromTrack(const sTrack&) {}

CLibraryContainer::CLibraryContainer(std::string objectID, void* reserved, int32_t kind,
                                     std::string title, std::string path, std::string description,
                                     int32_t parent, int32_t author)
    : CLibraryObject(std::move(objectID), reserved, kind, std::move(title), std::move(path),
                     std::move(description)),
      m_lParent(parent), m_lAuthor(author)
{
}

// The kind is not a parameter here, so an entry of this class starts out with the tree node flag
// whatever the caller passes.
CPlaylistContainer::CPlaylistContainer(std::string objectID, void* reserved, std::string title,
                                       std::string path, std::string description, int32_t parent,
                                       int32_t author)
    : CLibraryContainer(std::move(objectID), reserved, LibraryKind::TreeNode, std::move(title),
                        std::move(path), std::move(description), parent, author)
{
}

CPlaylistFileContainer::CPlaylistFileContainer(std::string objectID, void* reserved,
                                               std::string title, std::string path,
                                               std::string description, int32_t parent,
                                               int32_t author)
    : CLibraryContainer(std::move(objectID), reserved, LibraryKind::PlaylistFile, std::move(title),
                        std::move(path), std::move(description), parent, author)
{
}

// The selection settings are stored as given, with no check of ranges or of how limit and limit
// type fit together.
CSmartPlaylistContainer::CSmartPlaylistContainer(std::string objectID, void* reserved,
                                                 std::string title, std::string path,
                                                 std::string description, int32_t parent,
                                                 int32_t author, bool combineAnd,
                                                 std::string treeToken, int32_t orderColumn,
                                                 bool ascending, int32_t limit, int32_t limitType)
    : CLibraryContainer(std::move(objectID), reserved, LibraryKind::SmartPlaylist, std::move(title),
                        std::move(path), std::move(description), parent, author),
      m_bCombineAnd(combineAnd), m_strTreeToken(std::move(treeToken)), m_lOrderColumn(orderColumn),
      m_bAscending(ascending), m_lLimit(limit), m_lLimitType(limitType)
{
}

// Takes the kind from the caller, unlike the other derived containers, because watch folders and
// the subfolders met on disk share this class.
CWatchFolderContainer::CWatchFolderContainer(std::string objectID, void* reserved, std::string title,
                                             std::string path, std::string description,
                                             int32_t parent, int32_t author, int32_t traverse,
                                             std::string filter, int32_t kind)
    : CLibraryContainer(std::move(objectID), reserved, kind, std::move(title), std::move(path),
                        std::move(description), parent, author),
      m_lTraverse(traverse), m_strFilter(std::move(filter))
{
}

CDVDContainer::CDVDContainer(std::string objectID, void* reserved, std::string title,
                             std::string path, std::string description, int32_t parent,
                             int32_t author, int32_t streamNum, int32_t runTime)
    : CLibraryContainer(std::move(objectID), reserved, LibraryKind::DVD, std::move(title),
                        std::move(path), std::move(description), parent, author),
      m_lStreamNum(streamNum), m_lRunTime(runTime)
{
}

// The artist comes after bpm in the parameters, not beside the album as in the members. Many
// neighbouring parameters share a type, so two swapped arguments compile without complaint. Fields
// without a parameter keep their defaults, such as -1 for the thumbnail ID.
CMediaItem::CMediaItem(std::string objectID, void* reserved, int32_t kind, std::string title,
                       std::string path, std::string description, int64_t size,
                       std::string alternateTitle, std::string extension, std::string composer,
                       std::string album, std::string genre, int32_t track, int64_t duration,
                       int32_t year, int32_t sampleRate, int32_t bitRate, int32_t bpm,
                       std::string artist, int32_t width, int32_t height, int32_t colorDepth)
    : CLibraryObject(std::move(objectID), reserved, kind, std::move(title), std::move(path),
                     std::move(description)),
      m_strAlternateTitle(std::move(alternateTitle)), m_strExtension(std::move(extension)),
      m_strComposer(std::move(composer)), m_strArtist(std::move(artist)),
      m_strAlbum(std::move(album)), m_strGenre(std::move(genre)), m_lTrack(track),
      m_llDuration(duration), m_lYear(year), m_lSampleRate(sampleRate), m_lBitRate(bitRate),
      m_lBPM(bpm), m_lWidth(width), m_lHeight(height), m_lColorDepth(colorDepth)
{
    // Assigned in the body because the member belongs to CLibraryObject, whose constructor takes
    // no size.
    m_llSize = size;
}

// Each field listed here is overwritten even when the record has no text for it, so a missing
// number resets the old value to 0. Other fields, such as the kind, the extension and the
// thumbnail ID, stay as they were.
void CMediaItem::SetFromTrack(const sTrack& track)
{
    // The record's own track ID replaces whatever object ID the entry had.
    m_strObjectID = Utf8(track[sTrack::TrackID]);
    m_llSize = DecimalValue(track[sTrack::Size]);
    m_strTitle = Utf8(track[sTrack::Name]);
    m_strPath = Utf8(track[sTrack::Location]);
    m_llDuration = DecimalValue(track[sTrack::TotalTime]);
    m_strArtist = Utf8(track[sTrack::Artist]);
    m_strComposer = Utf8(track[sTrack::Composer]);
    m_strAlbum = Utf8(track[sTrack::Album]);
    m_strGenre = Utf8(track[sTrack::Genre]);
    m_lTrack = Decimal32(track[sTrack::TrackNumber]);
    m_lYear = Decimal32(track[sTrack::Year]);
    m_lSampleRate = Decimal32(track[sTrack::SampleRate]);
    m_lBitRate = Decimal32(track[sTrack::BitRate]);
    m_lBPM = Decimal32(track[sTrack::BPM]);
    // The record's grouping text is kept as the keyword.
    m_strKeyword = Utf8(track[sTrack::Grouping]);
    m_strComment = Utf8(track[sTrack::Comments]);
}

// If key 1 is taken out of 0, 1, 2, the next entry gets key 3; the entry count would give 2 and
// destroy the entry there. A null entry is accepted and uses up a key.
void AddLibraryObject(LibraryObjectMap& map, std::unique_ptr<CLibraryObject> entry)
{
    // The next key after the last one: the entry count for a map that only ever grew, and
    // never an existing key when a caller took entries out of the middle.
    const int32_t key = map.empty() ? 0 : map.rbegin()->first + 1;
    map[key] = std::move(entry);
}

// Since the keys remain, the map keeps its size and a later AddLibraryObject goes on counting
// after them.
void FreeLibraryObjects(LibraryObjectMap& map)
{
    for (auto& [key, entry] : map)
        entry.reset();
}

HRESULT GetOnlyEntry(const LibraryObjectMap* map, CLibraryObject** entry)
{
    if (!map || !entry)
        return E_POINTER;
    // The size is tested first because begin() of an empty map must not be dereferenced. The null
    // test catches an entry already freed or released. On either failure *entry is left untouched.
    if (map->size() != 1 || !map->begin()->second)
        return E_UNEXPECTED;
    *entry = map->begin()->second.get();
    return S_OK;
}
