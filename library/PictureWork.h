#pragma once
// The service's picture work: variants rendered from a picture file or from stored picture
// bytes, the facts of stored bytes, the stored thumbnail of a picture file, and pictures encoded
// as the library stores them (24-bit PNG). With helper processes in use
// (library/TagReaderProcesses.h) the work is done in one of them, else in the calling process.
//
// Why: decoding maps the imaging kit into the process that decodes and leaves its buffers in
// that process's heap; in a helper neither stays with the service, and a picture that makes the
// decoder crash ends the helper, not the service.
//
// Contract
// - Thread-safe; the work runs on the calling thread, or in a helper while the calling thread
//   waits. Buffers passed in are borrowed.
// - A helper that fails on the work twice counts as a failure of the work: it is then never
//   done in the calling process instead.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/imaging/Image.h"

namespace library {

// How a variant is rendered: fitted into width x height (aspect kept, never enlarged; a side of
// 0 or less does not limit), encoded as JPEG of `quality` 1..100 or as PNG laid on white of
// compression `quality` (0 the kit's default).
struct PictureVariant {
    int width = 0;
    int height = 0;
    bool png = false;
    int quality = 0;
};

// The state of a file whose bytes were read: what a rendering is filed under.
struct FileState {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modified = 0;  // nanoseconds since the epoch
    bool operator==(const FileState&) const = default;
    static FileState Of(const struct stat& info);
};

enum class RenderOutcome { Rendered, Unreadable, Undecodable };

// Renders the picture file, read whole through one descriptor. Unreadable: missing, not a
// regular file, empty or 2 GiB and over. `state` is the file's state as read (for Rendered and
// Undecodable). A failed helper counts as Unreadable.
RenderOutcome RenderPictureFile(const std::string& path, const PictureVariant& variant, std::vector<uint8_t>& out,
                                FileState& state);

// Renders picture bytes (a stored thumbnail); false when they cannot be decoded or encoded.
bool RenderPictureBytes(std::span<const uint8_t> source, const PictureVariant& variant, std::vector<uint8_t>& out);

// Facts of picture bytes without decoding their pixels.
bool PictureFactsOf(std::span<const uint8_t> bytes, platform::imaging::ImageInfo& info);

// The picture file made into a stored thumbnail: fitted into `box`, transparent parts laid on
// white, as 24-bit PNG. Empty when it cannot be made.
std::vector<uint8_t> StoredThumbnailOf(const std::string& picture, platform::imaging::Size box);

// The picture file, or picture bytes, at full size as 24-bit PNG (laid on white) of the given
// zlib level (0 the kit's default). Empty when it cannot be decoded or encoded.
std::vector<uint8_t> StoredPictureOf(const std::string& picture, int compression);
std::vector<uint8_t> StoredPictureOf(std::span<const uint8_t> bytes, int compression);

// In a helper: the answer to a request for one of the works above; nullopt for a request that
// does not hold together.
std::optional<std::string> ServePictureWork(char operation, std::string_view request);

} // namespace library
