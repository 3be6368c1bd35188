/*
 * Looks a genre number up in id3lib's table after checking its range.
 */
#include "foundation/tags/GenreNames.h"

#include <id3/globals.h>

std::string Id3v1GenreName(long long number)
{
    if (number < 0 || number >= ID3_NR_OF_V1_GENRES)
        return {};
    return ID3_v1_genre_description[number];
}
