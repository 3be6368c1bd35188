#pragma once
// platform/tags/: tag access for the player and the service: TagLib for tags, libavformat for
// stream facts, and the service's tag library stand-in built on both.
//
// Our stand-in for the maker's tag-reader library that the service links against: one manager that
// reads a media file's tags and stream facts into one record. Formats: MPEG audio (ID3v1/ID3v2),
// ASF (WMA/WMV), the MP4 family (MP4, M4A, M4V, MOV, 3GP), FLAC, Ogg, WAV, and MPEG program
// streams (stream facts only); embedded pictures of all that carry them.
//
// Tags come from TagLib, stream facts (duration, rates, codec, picture size) from libavformat.
// A manager reads one file at a time and is not shared between threads.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tagwell {

// The tag record. Texts are UTF-8, empty when the file has no such tag; numbers are 0 when unknown.
struct CMetaData {
    std::string title;
    std::string artist;
    std::string album;
    std::string genre;
    std::string composer;
    std::string comment;
    int32_t rating = 0;            // as the tag stores it: ID3v2 POPM 0..255, WM/SharedUserRating 0..99
    std::string year;              // decimal text of the year, e.g. "2004"
    int32_t track = 0;             // track number
    std::string beatsPerMinute;    // decimal text
    std::string keywords;
    std::string description;
    std::string lyrics;            // the one further text: unsynchronised lyrics
    int32_t bitRate = 0;           // bits per second, all streams together
    int32_t sampleRate = 0;        // Hz, first audio stream
    int64_t durationSeconds = 0;   // whole seconds, truncated
    std::string audioCodec;        // codec name of the first audio stream ("mp3", "aac", "wmav2")
    std::vector<uint8_t> picture;  // embedded picture bytes (the front cover when marked); its
                                   // size is the record's picture byte count
    int32_t width = 0;             // pixels, first video stream (cover pictures not counted)
    int32_t height = 0;
};

class CMetaDataManager {
public:
    CMetaDataManager();
    virtual ~CMetaDataManager();
    CMetaDataManager(const CMetaDataManager&) = delete;
    CMetaDataManager& operator=(const CMetaDataManager&) = delete;

    // Reads `path` (UTF-8, or UTF-16 as the library's strings arrive). Returns the record, owned by
    // the manager and valid until the next ReadMetaData or the manager's end; null when nothing
    // could be read (missing, empty or unrecognisable file, or an ID3v2 tag whose sizes do not
    // hold together).
    const CMetaData* ReadMetaData(const std::string& path);
    const CMetaData* ReadMetaData(const std::u16string& path);

private:
    std::unique_ptr<CMetaData> m_record;
};

} // namespace tagwell
