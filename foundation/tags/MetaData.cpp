/*
 * Empties the tag record field by field. A field added to the class must be added here too, or it
 * keeps its old value after a clear.
 */
#include "foundation/tags/MetaData.h"

CMetaData::~CMetaData() = default;

void CMetaData::ClearRecord()
{
    for (std::string* text : {&title, &artist, &album, &genre, &genreId, &composer, &copyright,
                              &comment, &rating, &userText, &year, &track, &trackCount,
                              &originalArtist, &url, &encodedBy, &category, &compilation, &disc,
                              &discCount, &grouping, &beatsPerMinute, &description, &lyrics})
        text->clear();
    bitRate = 0;
    sampleRate = 0;
    duration = 0;
    fileSize = 0;
}
