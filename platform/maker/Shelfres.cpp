// The compiled-in string table of the resource library.
#include "platform/maker/Shelfres.h"

#include <algorithm>
#include <iterator>

namespace platform::maker {

namespace {
// Looks up the library's names by number in a table fixed at compile time. ShelfresLoadString does
// a binary search, which depends on the id order that the static_assert enforces, and
// ShelfresString wraps it for callers that accept empty text for an unknown id.
struct Entry {
    uint32_t id;
    const char* text;
};

// Sorted by id.
constexpr Entry kStrings[] = {
    {14, "Genres"},
    {55, "Pictures"},
    {224, "New Device"},
    {233, "Music by artist and album"},
    {234, "Music by genre and artist"},
    {235, "Music by year, genre, artist and album"},
    {236, "All Music"},
    {237, "Every audio file"},
    {238, "All Pictures"},
    {239, "Every picture file"},
    {240, "All Videos"},
    {241, "Every video file"},
    {242, "File Types"},
    {243, "Every file by its file type"},
    {244, "Rated"},
    {245, "Items with a rating"},
    {246, "Played"},
    {247, "Items played at least once"},
    {248, "All Media"},
    {249, "Every item of the library"},
    {255, "Recently Played"},
    {256, "Items with a last-played date"},
    {461, "Artists"},
    {475, "Years"},
    {530, "Brennix"},
    {531, "Zorvan"},
    {1485, "Media Library"},
    {1497, "Playlists"},
    {3208, "Current Selection"},
};

// Equal neighbours pass this check, so a new id must also be unique: the search would return just
// the first of two.
static_assert(std::is_sorted(std::begin(kStrings), std::end(kStrings),
                             [](const Entry& a, const Entry& b) { return a.id < b.id; }));
} // namespace

std::optional<std::string> ShelfresLoadString(uint32_t id)
{
    auto it = std::lower_bound(std::begin(kStrings), std::end(kStrings), id,
                               [](const Entry& e, uint32_t value) { return e.id < value; });
    // The end test comes first because an id above 3208 leaves nothing to dereference. Id 250
    // stops at the entry for 255, and the mismatch gives nullopt.
    if (it == std::end(kStrings) || it->id != id)
        return std::nullopt;
    return std::string(it->text);
}

std::string ShelfresString(uint32_t id)
{
    return ShelfresLoadString(id).value_or(std::string());
}

} // namespace platform::maker
