/*
 * Owns the raw track and playlist records a parser hands out: Clear deletes them through both
 * containers, on destruction and whenever the derived parser starts a parse.
 */
#include "library/itunes/PlaylistParser.h"

CPlaylistParser::CPlaylistParser() = default;

CPlaylistParser::~CPlaylistParser()
{
    Clear();
}

CPlaylistParser::TrackMap* CPlaylistParser::GetTrackList() noexcept
{
    return &m_tracks;
}

CPlaylistParser::PlaylistVector* CPlaylistParser::GetPlayList() noexcept
{
    return &m_playlists;
}

void CPlaylistParser::Clear() noexcept
{
    for (auto& [id, track] : m_tracks)
        delete track;
    m_tracks.clear();
    for (sPlaylist* playlist : m_playlists)
        delete playlist;
    m_playlists.clear();
}
