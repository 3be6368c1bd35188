#pragma once
// The maker's resource library: a string table by number that the media library loads for the
// names of its folders, fixed nodes, default smart playlists and newly seen devices.
//
// On Windows the strings live in a DLL loaded as a data file; here they are compiled in, so
// "loading" cannot fail and the strings are valid for the whole process. Strings are UTF-8.
// Thread-safe: the table is immutable.
#include <cstdint>
#include <optional>
#include <string>

namespace platform::maker {

// The ids the media library asks for.
inline constexpr uint32_t IDS_SHELFRES_PICTURE_GENRE = 55;
inline constexpr uint32_t IDS_SHELFRES_NEW_DEVICE = 224;
inline constexpr uint32_t IDS_SHELFRES_MAKER_FOLDER = 530;
inline constexpr uint32_t IDS_SHELFRES_PRODUCT_FOLDER = 531;
inline constexpr uint32_t IDS_SHELFRES_ROOT = 1485;
inline constexpr uint32_t IDS_SHELFRES_FIXED_NODE_1 = 1497;
inline constexpr uint32_t IDS_SHELFRES_FIXED_NODE_2 = 3208;

// The string with that number; nullopt when the table has none (as LoadString returning 0).
std::optional<std::string> ShelfresLoadString(uint32_t id);

// The same, or the empty text when the table has none.
std::string ShelfresString(uint32_t id);

} // namespace platform::maker
