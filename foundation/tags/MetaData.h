#pragma once
// The tag record that every tag reader of the player fills, and the base class of the readers.
//
// A reader object reads one file (CMetaDataManager makes a new one per file). Texts are UTF-8 and
// empty until read; numbers are 0 until read. A reader is used by one thread at a time.
#include <cstdint>
#include <string>

#include "platform/com/HResult.h"

class CMetaData {
public:
    using HRESULT = platform::com::HRESULT;

    virtual ~CMetaData();

    // Stores `path` and fills the record from the file's tags; the result is the reader's own.
    virtual HRESULT ReadMetaData(const std::string& path) = 0;

    // The unit of `duration`, which differs by reader.
    enum class DurationUnit {
        None,               // the reader knows no duration
        HundredNanoseconds, // Windows Media: the file header's 100-ns units
        Seconds,            // MP3: whole seconds of the MPEG stream
    };
    virtual DurationUnit GetDurationUnit() const = 0;

    std::string title;
    std::string artist;
    std::string album;
    std::string genre;
    std::string genreId;        // as the tag stores it ("17", "RX"); not always a number
    std::string composer;
    std::string copyright;
    std::string comment;
    std::string rating;
    std::string userText;       // ID3 TXXX
    std::string year;
    std::string track;          // decimal text of the track number (ID3: TRCK as stored, "5/12")
    std::string trackCount;
    std::string originalArtist;
    std::string url;
    std::string encodedBy;
    std::string category;
    std::string compilation;    // "TRUE" or "FALSE" when the tag says
    std::string disc;
    std::string discCount;
    std::string grouping;
    std::string beatsPerMinute;
    std::string description;
    std::string lyrics;
    int32_t bitRate = 0;        // bits per second
    int32_t sampleRate = 0;     // Hz
    int64_t duration = 0;       // in GetDurationUnit() units
    int64_t fileSize = 0;       // bytes
    std::string path;           // the path given to ReadMetaData

protected:
    // Empties every entry of the record except the path.
    void ClearRecord();
};
