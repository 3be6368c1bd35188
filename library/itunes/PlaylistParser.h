#pragma once
// The exported reader of iTunes library files (XML property lists): record types and the
// parser interface. Built as the shared library libZorvanITunesReader.so for programs outside
// the suite; nothing in the suite calls it.
//
// Contract
// - Texts are UTF-16 (char16_t). Paths are UTF-16 and are converted to UTF-8 to open the file.
// - Errors come back as result codes (HRESULT values below); no exported function throws.
// - A parser owns every sTrack and sPlaylist it hands out (and each playlist's item list); they
//   stay valid until the parser is destroyed or parses again. Not thread-safe.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#define ITUNES_READER_EXPORT __attribute__((visibility("default")))

// Result codes.
inline constexpr int PLAYLIST_S_OK = 0;
inline constexpr int PLAYLIST_E_EXTENSION = -1;                                    // not a ".xml" path
inline constexpr int PLAYLIST_E_UNEXPECTED = static_cast<int>(0x8000FFFFu);       // no root element
inline constexpr int PLAYLIST_E_POINTER = static_cast<int>(0x80004003u);          // null path
inline constexpr int PLAYLIST_E_FAIL = static_cast<int>(0x80004005u);
inline constexpr int PLAYLIST_E_OUTOFMEMORY = static_cast<int>(0x8007000Eu);
inline constexpr int PLAYLIST_E_FILE_NOT_FOUND = static_cast<int>(0x80070002u);
inline constexpr int PLAYLIST_E_PATH_NOT_FOUND = static_cast<int>(0x80070003u);
inline constexpr int PLAYLIST_E_ACCESS_DENIED = static_cast<int>(0x80070005u);
inline constexpr int PLAYLIST_E_READ_FAULT = static_cast<int>(0x8007001Eu);
inline constexpr int PLAYLIST_E_FILE_TOO_LARGE = static_cast<int>(0x800700DFu);

// One track: 25 texts in a fixed order. The reader fills the positions whose property-list key
// is named in the comment; the others belong to the library entries that take a track.
struct ITUNES_READER_EXPORT sTrack {
    enum Position : int {
        TrackId = 0,           // "Track ID" (integer)
        Name = 1,              // "Name"
        Size = 2,
        DateModified = 3,
        TotalTime = 4,         // "Total Time" (milliseconds)
        TrackNumber = 5,
        BitRate = 6,           // "Bit Rate" (integer, kbit/s)
        SampleRate = 7,        // "Sample Rate" (integer)
        DateAdded = 8,
        PlayCount = 9,
        PlayDate = 10,
        PersistentId = 11,
        TrackType = 12,
        Kind = 13,
        Location = 14,         // "Location" (a file:// URL)
        FileFolderCount = 15,
        LibraryFolderCount = 16,
        Artist = 17,           // "Artist"
        Composer = 18,
        Album = 19,            // "Album"
        Genre = 20,            // "Genre"
        Bpm = 21,
        Year = 22,             // "Year"
        Comment = 23,
        Keyword = 24,
        FieldCount = 25,
    };
    std::array<std::u16string, FieldCount> fields;

    const std::u16string& operator[](Position p) const { return fields[static_cast<size_t>(p)]; }
    std::u16string& operator[](Position p) { return fields[static_cast<size_t>(p)]; }
};

// One ordinary playlist: its name, its ID and the Track ID texts of its items in order.
struct ITUNES_READER_EXPORT sPlaylist {
    std::u16string name;
    std::u16string playlistId;
    std::u16string persistentId;        // not read; stays empty
    std::u16string parentPersistentId;  // not read; stays empty
    std::unique_ptr<std::vector<std::u16string>> items = std::make_unique<std::vector<std::u16string>>();
};

class ITUNES_READER_EXPORT CPlaylistParser {
public:
    using TrackMap = std::map<std::u16string, sTrack*>;  // key: the Track ID text
    using PlaylistVector = std::vector<sPlaylist*>;

    CPlaylistParser(const CPlaylistParser&) = delete;
    CPlaylistParser& operator=(const CPlaylistParser&) = delete;
    virtual ~CPlaylistParser();

    // Reads the library file at `path` (UTF-16). 0 when it was read; a result code otherwise.
    virtual int Parse(const char16_t* path) noexcept = 0;

    // The parser's own containers, valid while the parser lives.
    TrackMap* GetTrackList() noexcept;
    PlaylistVector* GetPlayList() noexcept;
    const std::u16string& GetPath() const noexcept { return m_path; }

protected:
    CPlaylistParser();
    void Clear() noexcept;

    std::u16string m_path;  // the file being read
    TrackMap m_tracks;      // owns its records
    PlaylistVector m_playlists;  // owns its records
};
