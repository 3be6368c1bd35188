#pragma once
// Image variants: the thumbnails and resized pictures that renderers ask for by wrapping an
// object ID ("bnx-00:" ... "bnx-09:", "bnx-x3:"), rendered on request from the item's thumbnail
// bytes (for a picture item, from the picture itself) into a temporary file.
//
// Contract
// - A rendering is a new file in the Temp folder whose name begins with "DIF" and is unique
//   (".jpg" or ".png"); the caller deletes it once it has been sent. A result equal to the
//   item's own path is that file itself and must be kept; an empty result means the kind has no
//   rendering.
// - A picture item is rendered from its file, read once through one descriptor; the JPEG
//   decoder scales down while decoding to the smallest size that still covers the box. What
//   was rendered is kept in the variant cache (mediaserver/http/VariantCache.h) under the
//   identity and state of the file whose bytes it shows, so a repeated request (found by the
//   file's state now, without reading it) is a new name for the kept file. A
//   rendering that cannot be kept (a full disk) is written to its own file; one that cannot be
//   written at all falls back to the item's own file, never to part of a file.
// - Safe to call from several threads at once: each rendering writes its own file, the
//   library's lock is held only to read an audio or video item's stored thumbnail, and the
//   decoding runs on the calling thread beside any others, or in a helper process when those
//   are in use (library/PictureWork.h). Requests for the same picture, size and state at once
//   decode it once: the later ones wait for the first one's rendering.
// - With rendering ahead on (SetPictureReadAhead), a request for a rendering of at most
//   640 x 480 pixels that the cache could not answer also queues the pictures that follow it in
//   its folder (name order, same extension, regular files only) for rendering into the cache on
//   threads of their own, at most as many at once as there are threads; finding one of those
//   extends it. Off by default.
#include <cstddef>
#include <cstdint>
#include <string>

class CMediaLibrary;
class CMediaItem;

enum class VariantFormat { Jpeg, Png };

struct ImageVariant {
    int32_t outerKind;   // 0x8000 + n for "bnx-0n:", 0x9003 for "bnx-x3:"
    int width;           // largest size; 0 x 0 for the item's own Width x Height
    int height;
    VariantFormat format;
    int quality;         // JPEG quality 1..100; PNG compression (0 the kit's default)
};

// The rendering of a variant kind, or null for kinds without one ("bnx-10:", "bnx-x0:" ...).
const ImageVariant* FindImageVariant(int32_t outerKind);

// The file to send for the variant kind of the item (see the contract).
std::string GetVariantFile(CMediaLibrary& library, const CMediaItem& item, int32_t outerKind);

// Renders the item's picture into a new temporary file no larger than width x height (aspect
// kept, never enlarged; a side of 0 or less does not limit). The item's own path when there are
// no bytes to render or they cannot be decoded or written.
std::string RenderImageVariant(CMediaLibrary& library, const CMediaItem& item, int width, int height,
                               VariantFormat format, int quality);

// Renders ahead on `threads` threads from now on (0 leaves rendering ahead off; threads once
// started stay). The count for this process: half the processors it may run on, at least one.
void SetPictureReadAhead(size_t threads);
size_t PictureReadAheadThreads();
// Waits until nothing is queued or being rendered ahead.
void WaitForPictureReadAhead();
