#pragma once
// The follow-up work that CMediaLibrary::AddObject starts once a media item's row is stored:
// a thumbnail from the item's embedded picture, from pictures beside the file or from the
// web, and lyrics from the web.
//
// AddObject calls these under the database lock, on the adding thread, in this order:
// InsertThumbnail (when the item carries a picture), FindLocalArtwork (while the item has no
// thumbnail), FetchWebArtwork (while it still has none, the caller asked for look-ups and
// IsArtworkLookupEnabled), then LookupLyrics (when the item has an artist and a title and
// IsLyricsLookupEnabled; a non-empty answer is stored with CMediaLibrary::SetLyrics).
// An implementation that gives an item a thumbnail sets its m_lThumbnailID.
//
// The base class does nothing: until the thumbnail and web-lookup code is plugged in with
// CMediaLibrary::SetLookups, items are stored without pictures and lyrics.
#include <cstdint>
#include <string>
#include <vector>

class CMediaLibrary;
class CMediaItem;

class ILibraryLookups {
public:
    virtual ~ILibraryLookups() = default;
    virtual void InsertThumbnail(CMediaLibrary&, CMediaItem&, const std::vector<uint8_t>&) {}
    virtual void FindLocalArtwork(CMediaLibrary&, CMediaItem&) {}
    virtual void FetchWebArtwork(CMediaLibrary&, CMediaItem&) {}
    virtual bool IsArtworkLookupEnabled() { return false; }
    virtual bool IsLyricsLookupEnabled() { return false; }
    // The lyrics of a song; empty when none were found.
    virtual std::string LookupLyrics(const std::string&, const std::string&) { return {}; }
};
