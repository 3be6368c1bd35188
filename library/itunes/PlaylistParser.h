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
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "library/Track.h"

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

// One track (library/Track.h): the reader fills TrackID, Name, TotalTime (milliseconds),
// BitRate (kbit/s), SampleRate, Location (a file:// URL), Artist, Album, Genre and Year; the
// other positions belong to the library entries that take a track and stay empty here.

// One ordinary playlist: its name, its ID and the Track ID texts of its items in order.
struct sPlaylist {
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
