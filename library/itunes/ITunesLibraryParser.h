#pragma once
// library/itunes/: the reader of exported music libraries and playlists that the media library
// imports.
//
// The one parser of the exported reader: an iTunes library file (XML property list).
// Not exported; programs reach it through CPlaylistParserManager.
#include "library/itunes/PlaylistParser.h"

class CXmlReader;

class CITunesLibraryParser final : public CPlaylistParser {
public:
    CITunesLibraryParser() = default;
    ~CITunesLibraryParser() override;

    // 0 when the file was read; PLAYLIST_E_UNEXPECTED when its text has no root element; a
    // file error (PLAYLIST_E_FILE_NOT_FOUND, ...) when it cannot be read.
    int Parse(const char16_t* path) noexcept override;

private:
    void ReadRootDictionary(CXmlReader& reader);
    void ReadTracks(CXmlReader& reader);
    void ReadTrack(CXmlReader& reader);
    void ReadPlaylists(CXmlReader& reader);
    void ReadPlaylist(CXmlReader& reader);
};
