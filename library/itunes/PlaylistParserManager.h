#pragma once
// CPlaylistParserManager: picks a parser by the file's extension and owns it.
#include "library/itunes/PlaylistParser.h"

class ITUNES_READER_EXPORT CPlaylistParserManager {
public:
    CPlaylistParserManager() noexcept;
    ~CPlaylistParserManager();
    CPlaylistParserManager(const CPlaylistParserManager&) = delete;
    CPlaylistParserManager& operator=(const CPlaylistParserManager&) = delete;

    // Does nothing.
    void DisplayData() noexcept;
    // The current parser; null until a path with a known extension was given.
    CPlaylistParser* GetPlaylistParser() noexcept;
    // -1 (PLAYLIST_E_EXTENSION) unless the path ends in ".xml" in any case, leaving the earlier
    // parser in place; otherwise a new iTunes library parser replaces the earlier one and its
    // Parse result is returned.
    int ParsePlaylist(const char16_t* path) noexcept;

private:
    std::unique_ptr<CPlaylistParser> m_pParser;
};
