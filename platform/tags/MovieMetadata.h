#pragma once
// What the QuickTime tag reader asks of a movie file (.mov, .qt, .mp4, .m4a, .m4v, .3gp): open it
// as a movie and walk its metadata items, each a four-character key and its raw value, as the
// QuickTime metadata API hands them out. Read with TagLib's MP4 atom parser; values are not
// interpreted here.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace platform::tags {

// A four-character code as a 32-bit big-endian value: FourCC("trkn"); "\xA9nam" is ©nam.
constexpr uint32_t FourCC(const char (&code)[5])
{
    return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16)
           | (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

struct MovieMetaItem {
    uint32_t key = 0;           // four-character code
    std::vector<uint8_t> value; // the item's value bytes: after the type and locale of an
                                // iTunes-style "data" atom, after the length and language of a
                                // classic user-data text
};

// Items larger than this are left out of the walk (cover art, not tags).
inline constexpr size_t kMaxMovieMetaItem = 16u << 20;

// The items of moov/udta/meta/ilst, then the classic © user-data texts of moov/udta, in file
// order. nullopt when the file cannot be opened as a movie (no readable moov atom).
std::optional<std::vector<MovieMetaItem>> ReadMovieMetadata(const std::filesystem::path& file);

} // namespace platform::tags
