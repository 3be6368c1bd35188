#pragma once
// A probed media file: its streams in file order, the streams the current job uses (the mapped
// list) and the file's facts (path, duration, the input format that recognised it).
//
// The file owns its streams and the streams it created for a job (AddMappedStream); the mapped
// list only points at streams. Whoever holds the CSrcFile (a job input, the player's playlist)
// deletes it. Plain data, no locks.
#include "engine/model/SrcStream.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bnx {

class CAVFormat;
class CAVReader;

constexpr int64_t DURATION_NOT_SET = INT64_MIN;   // 0x8000000000000000

class CSrcFile {
public:
    CSrcFile() = default;
    virtual ~CSrcFile();
    CSrcFile(const CSrcFile&) = delete;
    CSrcFile& operator=(const CSrcFile&) = delete;

    // Duration in 100-ns units; 0 while the duration is not set.
    virtual int64_t GetDuration() const;
    // Duration in microseconds; 0 while it is not set.
    int64_t GetDurationUs() const { return m_llDuration == DURATION_NOT_SET ? 0 : m_llDuration; }

    int32_t GetStreamCount() const { return static_cast<int32_t>(m_Streams.size()); }
    // The stream at `index`, or null outside 0..count-1.
    CSrcStream* GetStream(int32_t index) const;
    // Appends the stream; the file owns it from now on. Returns it.
    CSrcStream* AddStream(std::unique_ptr<CSrcStream> stream);
    // The first stream of the type whose skip flag is clear, or null.
    CSrcStream* FindStream(int32_t type) const;

    void MapStream(CSrcStream* stream) { m_MappedStreams.push_back(stream); }
    bool IsMappedStream(const CSrcStream* stream) const;
    int32_t GetMappedStreamCount() const { return static_cast<int32_t>(m_MappedStreams.size()); }
    CSrcStream* GetMappedStream(int32_t index) const;
    CSrcStream* FindMappedStreamByType(int32_t type) const;
    // 1 and the first mapped stream in transcode mode, else 0 (stream set to null).
    int32_t FindMappedStream(CSrcStream*& stream) const;
    // A new stream of type -1 flagged as created, with id = streams + created streams already
    // in the mapped list. The file owns it; the caller maps it.
    CSrcStream* AddMappedStream();
    // Deletes the created streams and empties the mapped list.
    void ClearMappedStreams();

    // Describes the file from an opened reader: the mapped list and the streams go; path,
    // duration and input format become the reader's; then one new stream per reader stream, a
    // copy of the stream that describes it (a reader stream without one gives a stream of
    // type -1, so indexes stay the reader's). False, with nothing changed, without a reader.
    bool OpenFromReader(const CAVReader* reader);

    std::string m_szSrcFile;                   // the file's path
    int64_t m_llDuration = DURATION_NOT_SET;   // microseconds
    CAVFormat* m_pSrcFormat = nullptr;         // the input format that recognised it; not owned

    // A DVD title ("folder|title"): m_szSrcFile is the folder, the rest is here. A DVD source
    // without it reads title 1.
    struct DvdSegment {
        uint32_t flag = 0;      // not 0: the values are seconds, else chapters
        uint32_t first = 0;
        uint32_t second = 0;
    };
    struct DvdTitle {
        uint64_t m_ullDVDId = 0;
        uint32_t m_ulTitleIndex = 1;
        std::string m_szTempBkmName;
        std::vector<DvdSegment> segments;
    };
    std::optional<DvdTitle> m_dvdTitle;

private:
    bool IsCreated(const CSrcStream* stream) const;

    std::vector<std::unique_ptr<CSrcStream>> m_Streams;
    std::vector<CSrcStream*> m_MappedStreams;
    std::vector<std::unique_ptr<CSrcStream>> m_CreatedStreams;
};

} // namespace bnx
