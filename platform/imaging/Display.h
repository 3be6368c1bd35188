#pragma once
// Pictures for showing on screen: the image viewer's side of the imaging kit. A file is read
// into memory (up to a cap), its decoder is chosen from its first bytes alone (never from its
// name) among the raster formats the viewer offers, its size is checked against limits before
// any pixel is decoded, and the first frame is decoded with row progress and a way to stop.
// The pixels come out as 8-bit RGBA rows, ready for a QImage of format RGBA8888.
//
// Contract
// - Results are 0 or the negative codes of Image.h; kErrorTooLarge when a limit refuses.
// - Runs on its caller's thread; the progress callback runs on it too, between rows. Several
//   threads may decode at once, each with its own callback.
#include "platform/imaging/Image.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace platform::imaging {

inline constexpr int kErrorTooLarge = -20;   // a picture or file beyond the limits
inline constexpr int kErrorCancelled = -21;  // the progress callback asked to stop

struct DisplayLimits {
    int maxWidth = 20000;
    int maxHeight = 20000;
    int64_t maxPixels = 100'000'000;          // width x height
    uint64_t maxMemory = 1'200'000'000;       // the decoder's pixels and the RGBA copy together
    uint64_t maxFileBytes = 256ull << 20;
};

struct DisplayPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;   // width * 4 bytes a row, top row first
    ImageInfo info;              // what the file holds (its depth, format, alpha)
};

// Rows decoded so far and the picture's height; false stops the decoding.
using DecodeProgress = std::function<bool(int64_t rowsDone, int64_t height)>;

// The coder that reads `data` in the viewer, by content; empty when no offered format matches.
std::string DisplayCoderOf(std::span<const uint8_t> data);

// Facts of the picture (first frame) without decoding its pixels, within the limits.
int ReadDisplayInfo(const std::filesystem::path& file, ImageInfo& info, const DisplayLimits& limits = {});

// Decodes the first frame of the picture for showing.
int DecodeForDisplay(const std::filesystem::path& file, DisplayPicture& picture, const DisplayLimits& limits = {},
                     const DecodeProgress& progress = {});

// Bytes a decode of w x h takes at most (the decoder's pixels and the RGBA copy).
uint64_t DisplayMemoryFor(int64_t width, int64_t height);

} // namespace platform::imaging
