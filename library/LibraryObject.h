#pragma once
// The entries the media library hands out and takes back: CLibraryObject and its kinds.
//
// Entries are plain values on the heap. A query puts new entries into a LibraryObjectMap
// under keys 0, 1, 2 ... in the order it produced them; the map's owner owns the entries
// (they are freed with the map, by FreeLibraryObjects, or taken over with release()).
// The writers (CMediaLibrary::AddObject ...) borrow an entry for the call and may change its
// object ID; they never keep it. Texts are UTF-8. Entries are not shared between threads.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "library/LibraryResult.h"
#include "library/ObjectID.h"
#include "library/Track.h"

class CLibraryObject {
public:
    explicit CLibraryObject(std::string objectID = {}, void* reserved = nullptr, int32_t kind = 0,
                            std::string title = {}, std::string path = {},
                            std::string description = {});
    virtual ~CLibraryObject() = default;
    // Fills the entry from an imported track; the base keeps everything as it is.
    virtual void SetFromTrack(const sTrack& track);

    std::string m_strObjectID;   // object-ID text; carries the container it was reached through
    void* m_pReserved = nullptr; // always null
    int32_t m_lKind = 0;         // kind flags (TypeUID / Type)
    std::string m_strTitle;      // Title / Name
    std::string m_strPath;       // file, playlist file or watched folder
    std::string m_strDescription;
    int64_t m_llSize = 0;        // file size in bytes; 0 for containers
    bool m_bResolved = false;
};

class CLibraryContainer : public CLibraryObject {
public:
    CLibraryContainer(std::string objectID, void* reserved, int32_t kind, std::string title,
                      std::string path, std::string description, int32_t parent, int32_t author);

    int32_t m_lParent = 0;   // ParentID; -1 for the fixed nodes
    int32_t m_lAuthor = 5;   // origin mark (0 root, 1 and 6 fixed nodes, 2 default content)
};

// Kind 64, a node of the library tree.
class CPlaylistContainer : public CLibraryContainer {
public:
    explicit CPlaylistContainer(std::string objectID = {}, void* reserved = nullptr,
                                std::string title = {}, std::string path = {},
                                std::string description = {}, int32_t parent = 0, int32_t author = 5);
};

// Kind 128; the path is the playlist file.
class CPlaylistFileContainer : public CLibraryContainer {
public:
    explicit CPlaylistFileContainer(std::string objectID = {}, void* reserved = nullptr,
                                    std::string title = {}, std::string path = {},
                                    std::string description = {}, int32_t parent = 0,
                                    int32_t author = 5);
};

// Kind 256; its items are selected by its rules (ORVPlaylistSQL).
class CSmartPlaylistContainer : public CLibraryContainer {
public:
    explicit CSmartPlaylistContainer(std::string objectID = {}, void* reserved = nullptr,
                                     std::string title = {}, std::string path = {},
                                     std::string description = {}, int32_t parent = 0,
                                     int32_t author = 5, bool combineAnd = true,
                                     std::string treeToken = {}, int32_t orderColumn = 0,
                                     bool ascending = false, int32_t limit = 0, int32_t limitType = 0);

    bool m_bCombineAnd = true;   // CombineAnd
    std::string m_strTreeToken;  // DynamicTreeToken
    int32_t m_lOrderColumn = 0;  // OrderByColumn: a column number of the rule table, 0 none
    bool m_bAscending = false;   // OrderByDirection
    int32_t m_lLimit = 0;        // LimitBy, 0 no limit
    int32_t m_lLimitType = 0;    // LimitType, 0 counts items
};

// Kind 512 (watch folder) or 1024 (subfolder met on disk).
class CWatchFolderContainer : public CLibraryContainer {
public:
    explicit CWatchFolderContainer(std::string objectID = {}, void* reserved = nullptr,
                                   std::string title = {}, std::string path = {},
                                   std::string description = {}, int32_t parent = 0,
                                   int32_t author = 5, int32_t traverse = 2, std::string filter = {},
                                   int32_t kind = LibraryKind::WatchFolder);

    int32_t m_lTraverse = 2;     // TraverseFolder
    std::string m_strFilter;     // Filter
};

// Kind 4096.
class CDVDContainer : public CLibraryContainer {
public:
    explicit CDVDContainer(std::string objectID = {}, void* reserved = nullptr, std::string title = {},
                           std::string path = {}, std::string description = {}, int32_t parent = 0,
                           int32_t author = 5, int32_t streamNum = 0, int32_t runTime = 0);

    int32_t m_lStreamNum = 0;    // StreamNum
    int32_t m_lRunTime = 0;      // RunTime
};

// A media file (kinds 1 to 32, and the path kinds 2048 and 16384).
class CMediaItem : public CLibraryObject {
public:
    CMediaItem() = default;
    CMediaItem(std::string objectID, void* reserved, int32_t kind, std::string title,
               std::string path, std::string description, int64_t size,
               std::string alternateTitle, std::string extension, std::string composer,
               std::string album, std::string genre, int32_t track, int64_t duration,
               int32_t year, int32_t sampleRate, int32_t bitRate, int32_t bpm, std::string artist,
               int32_t width, int32_t height, int32_t colorDepth);

    void SetFromTrack(const sTrack& track) override;

    std::string m_strAlternateTitle;  // the title, in light items of the fallback query
    std::string m_strExtension;       // without its dot
    std::string m_strComposer;
    std::string m_strArtist;
    std::string m_strAlbum;
    std::string m_strGenre;
    std::string m_strKeyword;
    std::string m_strComment;
    int32_t m_lTrack = 0;
    int64_t m_llDuration = 0;         // the tag reader's unit; stored with all 64 bits
    int32_t m_lYear = 0;
    int32_t m_lSampleRate = 0;
    int32_t m_lBitRate = 0;
    int32_t m_lBPM = 0;
    int32_t m_lWidth = 0;
    int32_t m_lHeight = 0;
    int32_t m_lColorDepth = 0;
    int32_t m_lRanking = 0;
    std::string m_strDirectors;
    std::string m_strProducers;
    bool m_bVisible = true;           // VisibleInList
    std::string m_strAudioCodec;
    std::string m_strVideoCodec;
    int32_t m_lPlayCount = 0;
    int32_t m_lThumbnailID = -1;      // none below 1
    std::vector<uint8_t> m_PictureData;  // an embedded picture found by the tag reader
    int64_t m_llDateLastPlayed = 0;
    double m_dFullDate = 0;
    std::string m_strProtocolInfo;
    std::string m_strServerName;
    std::string m_strExtraTagText;    // kept on the item, stored nowhere
    int32_t m_lAdditionalInfoID = -1; // ORVFileAdditionalInformation row, -1 until stored
    // Kept on the item, stored nowhere: a disk listing made the item from the file's name
    // alone (library::ResolveListedItem reads its facts), and found the file inside a watch
    // folder when it listed it.
    bool m_bFactsPending = false;
    bool m_bListedInside = false;
};

// Result position -> entry. Keys are 0, 1, 2 ... in the order a query produced the entries.
using LibraryObjectMap = std::map<int32_t, std::unique_ptr<CLibraryObject>>;

// Appends an entry under the key equal to the number of entries already in the map.
void AddLibraryObject(LibraryObjectMap& map, std::unique_ptr<CLibraryObject> entry);

// Destroys every entry the map holds; the map's keys stay (with null entries).
void FreeLibraryObjects(LibraryObjectMap& map);

// E_POINTER when an argument is null; E_UNEXPECTED unless the map holds exactly one entry;
// else S_OK and *entry points at that entry (still owned by the map).
HRESULT GetOnlyEntry(const LibraryObjectMap* map, CLibraryObject** entry);
