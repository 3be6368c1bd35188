#pragma once
// Thumbnails of media items (table ORVThumbnailData: ID, DataSize, Data, Hash).
//
// An audio or video item carries at most one stored thumbnail: the picture embedded in its tags
// (stored exactly as the tag reader delivered it) or a picture found beside the file. A picture
// item's thumbnail is made from the picture itself. Pictures that the library makes are stored
// as 24-bit PNG (lossless), at most 200 x 240 pixels, never enlarged. Each row carries the SHA-1
// of its bytes as twenty decimal numbers ("218 57 163 ...").
//
// Contract
// - Every operation holds the library's database lock (recursive, so the follow-up work of
//   CMediaLibrary::AddObject may call them while it holds it), except GetThumbnailData for a
//   picture item, which needs nothing of the database. Pictures are decoded and encoded
//   through library/PictureWork.h (in a helper process when those are in use).
// - Byte buffers passed in are borrowed; buffers handed out belong to the caller.
// - A thumbnail that cannot be made or stored leaves the item without one; the item never
//   points at a row that does not hold its picture.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "library/LibraryLookups.h"
#include "library/LibraryResult.h"
#include "platform/imaging/Image.h"

class CMediaLibrary;
class CMediaItem;

namespace library {

inline constexpr platform::imaging::Size kThumbnailBox{200, 240};

// The hash text of a thumbnail: the SHA-1 digest of the bytes as twenty decimal numbers.
std::string ThumbnailHash(const uint8_t* data, size_t count);

// The picture bytes for an item: for audio and video the stored thumbnail (none: true with no
// bytes), for other items the item's own picture file decoded and saved again as PNG at full
// size (unreadable: true with no bytes). False when the statement fails.
bool GetThumbnailData(CMediaLibrary& library, const CMediaItem& item, std::vector<uint8_t>& data);
// The same into the caller's buffer: `count` receives the byte count; bytes are copied only when
// they fit into `capacity`, else nothing is copied and the result is false.
bool GetThumbnailData(CMediaLibrary& library, const CMediaItem& item, uint8_t* buffer, size_t capacity,
                      size_t& count);

// Stores the bytes as the item's thumbnail and rewrites the item's row with the new thumbnail
// ID. S_OK; E_INVALIDARG for no bytes; E_UNEXPECTED when a statement fails (the item keeps the
// thumbnail ID it had, and no half-linked row stays behind).
HRESULT InsertThumbnail(CMediaLibrary& library, CMediaItem& item, const uint8_t* data, size_t count);

// A thumbnail from local files: for audio the folder's album art ("...AlbumArt...Large.jpg",
// then "...AlbumArt...Small.jpg", then "Folder.jpg", names in any case), for a picture the
// picture itself; video and other kinds get none.
void FindLocalArtwork(CMediaLibrary& library, CMediaItem& item);

// The thumbnail follow-ups of CMediaLibrary::AddObject (install with CMediaLibrary::SetLookups).
// The web look-ups stay those of the base; a class that adds them derives from this one.
class CThumbnailLookups : public ILibraryLookups {
public:
    void InsertThumbnail(CMediaLibrary& library, CMediaItem& item, const std::vector<uint8_t>& bytes) override;
    void FindLocalArtwork(CMediaLibrary& library, CMediaItem& item) override;
};

} // namespace library
