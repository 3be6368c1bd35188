#pragma once
// sTrack: one track of an imported library file (the exported iTunes reader fills it) and
// the source that CMediaItem::SetFromTrack fills an item from.
//
// 25 texts in a fixed order. The reader fills the positions named after its keys; the
// others have the meaning given here and are empty unless a reader fills them. Texts are
// UTF-16, as the exported reader's signatures carry them.
#include <string>

struct sTrack {
    enum Field {
        TrackID = 0,
        Name = 1,
        Kind = 2,
        Size = 3,
        TotalTime = 4,
        TrackNumber = 5,
        BitRate = 6,
        SampleRate = 7,
        DateModified = 8,
        DateAdded = 9,
        PlayCount = 10,
        PlayDate = 11,
        PersistentID = 12,
        TrackType = 13,
        Location = 14,
        BPM = 15,
        Composer = 16,
        Artist = 17,
        AlbumArtist = 18,
        Album = 19,
        Genre = 20,
        Comments = 21,
        Year = 22,
        Grouping = 23,   // read into the item's keyword
        Rating = 24,
        FieldCount = 25
    };
    std::u16string text[FieldCount];

    std::u16string& operator[](Field f) { return text[f]; }
    const std::u16string& operator[](Field f) const { return text[f]; }
};
