#pragma once
// The 160 by 120 JPEG thumbnail ("THM") that a PSP destination gets beside it.
//
// Entry points for the writer:
//   PSPThumbnailPath(destination)  the thumbnail's path: the destination with the extension "THM";
//   WritePSPThumbnail(...)         scales one frame and writes the JPEG there.
// The JPEG is written to a temporary file (O_EXCL, in the user's 0700 temporary folder) and moved
// into place only when it is complete, so a failure leaves no half-written thumbnail behind. The
// writer removes the thumbnail when its job fails or is stopped.
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace bnx {

constexpr int PSP_THUMBNAIL_WIDTH = 160;
constexpr int PSP_THUMBNAIL_HEIGHT = 120;

std::filesystem::path PSPThumbnailPath(const std::filesystem::path& destination);

// `frame`: a 24-bit BGR picture of width x height, `stride` bytes from one row to the next, top
// row first. Scaled to 160 x 120 with the two-pass box filter and written as a baseline JPEG of
// quality 100. False when the frame is empty, memory runs out or the file cannot be written
// (nothing is left behind then); `tempParent` as for the other temporary files (Temp when empty).
bool WritePSPThumbnail(const uint8_t* frame, int width, int height, size_t stride,
                       const std::filesystem::path& thumbnailPath, const std::filesystem::path& tempParent = {});

} // namespace bnx
