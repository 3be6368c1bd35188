#pragma once
// platform/imaging/: the imaging kit: picture facts, decoding, resampling and encoding on
// GraphicsMagick++.
//
// What the service and the player ask of an imaging kit: picture facts and comments, loading
// from a file or from memory (with a size hint so that large JPEGs decode at a reduced scale),
// resizing with resampling, and saving JPEG or PNG to a file or to memory.
//
// Contract
// - Results are 0 for success or one of the negative codes below; nothing here throws, and a
//   failure never leaves a half-written output file behind.
// - An Image owns its pixels; it is a movable value and is not shared between threads. The
//   free functions may run on several threads at once, each on its own Image; each runs on its
//   caller's thread alone (the kit starts no worker threads of its own).
// - Paths are UTF-8 file paths. Byte buffers passed in are borrowed for the call; byte buffers
//   handed out belong to the caller.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform::imaging {

inline constexpr int kSuccess = 0;
inline constexpr int kErrorFailure = -1;        // the picture could not be decoded or written
inline constexpr int kErrorNoMemory = -2;
inline constexpr int kErrorUnknownFormat = -9;  // not a picture format the kit reads
inline constexpr int kErrorFileNotFound = -10;  // missing, unreadable or not a regular file
inline constexpr int kErrorNoComments = -16;    // the file's format carries no comments

enum class Format { Unknown, Jpeg, Png, Gif, Bmp, Tiff, Other };

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

struct ImageInfo {
    int width = 0;
    int height = 0;
    int bitsPerPixel = 0;  // all channels together: 8 grey, 24 colour, 32 colour with alpha
    Format format = Format::Unknown;
    bool hasAlpha = false;
};

// The comments a picture file can carry, by number (JPEG: the EXIF fields Artist, Copyright,
// DateTime and ImageDescription; PNG: the text chunks Author, Copyright, Creation Time and
// Description).
enum class CommentType { Artist = 0, Copyright = 1, DateTime = 2, Description = 3 };
using Comments = std::array<std::string, 4>;  // indexed by CommentType; empty when absent

class Image {
public:
    Image();
    ~Image();
    Image(Image&&) noexcept;
    Image& operator=(Image&&) noexcept;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    bool empty() const;
    int width() const;
    int height() const;
    int bitsPerPixel() const;

private:
    struct Impl;
    friend struct ImageAccess;
    std::unique_ptr<Impl> m_impl;
};

// Facts of a picture without decoding its pixels.
int ReadInfo(const std::filesystem::path& file, ImageInfo& info);
int ReadInfo(std::span<const uint8_t> data, ImageInfo& info);

// The four comments of a picture file; kErrorNoComments for formats that carry none.
int ReadComments(const std::filesystem::path& file, Comments& comments);

// Decodes a whole picture. With a hint, a JPEG decoder may scale down while decoding as long as
// the result stays at least as large as the hint in both directions (a thumbnail then costs a
// fraction of the full decode); other formats decode at full size.
int Load(const std::filesystem::path& file, Image& image, Size decodeHint = {});
int Load(std::span<const uint8_t> data, Image& image, Size decodeHint = {});

// The JPEG thumbnail a camera stores in a JPEG file's EXIF block (the second IFD's
// JPEGInterchangeFormat and its length), as a part of `jpeg`; empty when the file has none or
// its block does not hold together. Only the structure is checked, not the thumbnail's pixels.
std::span<const uint8_t> EmbeddedThumbnail(std::span<const uint8_t> jpeg);

// The size of a w x h picture fitted into a box, aspect kept and never enlarged: a width above
// the box width becomes it (height scaled alike), then a height above the box height becomes it
// (width scaled alike). Ratios in floating point, truncated, at least 1 pixel. A box side of 0
// or less does not limit that direction.
Size FitWithin(Size picture, Size box);

// Resizes to exactly `size` with resampling (a Lanczos filter).
int Resize(Image& image, Size size);

// Loads the picture file scaled to fit into the box (FitWithin) and resampled; transparent
// parts are laid on `background` (0xRRGGBB).
int MakeThumbnail(const std::filesystem::path& file, Size box, Image& image,
                  uint32_t background = 0xFFFFFF);

// JPEG quality 1..100; PNG compression 0..9 (0 the kit's default). Pictures with alpha keep it
// in PNG and are laid on white in JPEG. Writing to a file goes through a temporary name in the
// same folder and replaces `file` only when complete.
int SaveJpeg(const Image& image, const std::filesystem::path& file, int quality);
int SavePng(const Image& image, const std::filesystem::path& file, int compression = 0);
int SaveJpeg(const Image& image, std::vector<uint8_t>& bytes, int quality);
int SavePng(const Image& image, std::vector<uint8_t>& bytes, int compression = 0);

// A 24-bit picture without alpha (laid on white) as PNG bytes: the lossless form in which the
// media library stores the pictures it makes.
int SaveOpaquePng(const Image& image, std::vector<uint8_t>& bytes, int compression = 0);

} // namespace platform::imaging
