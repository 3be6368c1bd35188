/*
 * Keeps the streams of a media file and the selection of them that a job uses. Streams of the file
 * and streams created for a job sit in two owning lists, while the mapped list holds bare pointers
 * into either. Whatever frees streams therefore has to empty the mapped list as well.
 * OpenFromReader rebuilds all of this from a reader.
 */
#include "engine/model/SrcFile.h"

#include "engine/model/AVReader.h"

#include <algorithm>

namespace bnx {

CSrcFile::~CSrcFile()
{
    ClearMappedStreams();
}

int64_t CSrcFile::GetDuration() const
{
    // The unset marker times ten would overflow; it reads as 0, and so does a duration so large
    // that it has no 100-ns value.
    int64_t units = 0;
    if (m_llDuration == DURATION_NOT_SET || __builtin_mul_overflow(m_llDuration, int64_t{10}, &units))
        return 0;
    // For example, 1,500,000 microseconds become 15,000,000 units.
    return units;
}

CSrcStream* CSrcFile::GetStream(int32_t index) const
{
    // The check comes before the cast, which would turn -1 into a huge index.
    if (index < 0 || index >= GetStreamCount())
        return nullptr;
    return m_Streams[static_cast<size_t>(index)].get();
}

CSrcStream* CSrcFile::AddStream(std::unique_ptr<CSrcStream> stream)
{
    // Growing the vector moves only the owning pointers, so stream addresses handed out earlier
    // stay valid.
    m_Streams.push_back(std::move(stream));
    return m_Streams.back().get();
}

CSrcStream* CSrcFile::FindStream(int32_t type) const
{
    for (const auto& stream : m_Streams)
        if (stream->m_iStreamType == type && !stream->m_bSkip)
            return stream.get();
    return nullptr;
}

// Compares addresses only; the stream itself is not read.
bool CSrcFile::IsMappedStream(const CSrcStream* stream) const
{
    return std::find(m_MappedStreams.begin(), m_MappedStreams.end(), stream) != m_MappedStreams.end();
}

CSrcStream* CSrcFile::GetMappedStream(int32_t index) const
{
    if (index < 0 || index >= GetMappedStreamCount())
        return nullptr;
    return m_MappedStreams[static_cast<size_t>(index)];
}

// Unlike FindStream, this does not look at the skip flag.
CSrcStream* CSrcFile::FindMappedStreamByType(int32_t type) const
{
    for (CSrcStream* stream : m_MappedStreams)
        if (stream->m_iStreamType == type)
            return stream;
    return nullptr;
}

int32_t CSrcFile::FindMappedStream(CSrcStream*& stream) const
{
    for (CSrcStream* mapped : m_MappedStreams)
        if (mapped->m_iHandleMode == CSrcStream::STREAM_TRANSCODE) {
            stream = mapped;
            return 1;
        }
    stream = nullptr;
    return 0;
}

bool CSrcFile::IsCreated(const CSrcStream* stream) const
{
    return std::any_of(m_CreatedStreams.begin(), m_CreatedStreams.end(),
                       [stream](const auto& created) { return created.get() == stream; });
}

CSrcStream* CSrcFile::AddMappedStream()
{
    // Only created streams already in the map count, so the caller must map each new stream before
    // asking for the next. In a file with 2 streams the first gets id 2 and, once mapped, the next
    // gets 3; unmapped, the next would get 2 again.
    const auto createdInMap = std::count_if(m_MappedStreams.begin(), m_MappedStreams.end(),
                                            [this](const CSrcStream* s) { return IsCreated(s); });
    auto stream = std::make_unique<CSrcStream>();
    stream->m_uFlags |= CSrcStream::FLAG_CREATED;
    stream->m_iID = GetStreamCount() + static_cast<int32_t>(createdInMap);
    m_CreatedStreams.push_back(std::move(stream));
    return m_CreatedStreams.back().get();
}

void CSrcFile::ClearMappedStreams()
{
    // Ownership follows who made the stream, not its flag bit: an engine may flag a stream of
    // the file as created, and that one must stay with the file.
    m_MappedStreams.clear();
    // Pointers returned by AddMappedStream are dangling after this.
    m_CreatedStreams.clear();
}

bool CSrcFile::OpenFromReader(const CAVReader* reader)
{
    if (!reader)
        return false;
    // The mapped list may point into m_Streams, so it is emptied before those streams are deleted.
    // Pointers from GetStream end here too, while m_dvdTitle keeps its value.
    ClearMappedStreams();
    m_Streams.clear();
    m_szSrcFile = reader->m_szPath;
    m_llDuration = reader->GetDuration();
    m_pSrcFormat = reader->m_pFormat;
    for (int32_t i = 0; i < reader->GetStreamCount(); ++i) {
        auto stream = std::make_unique<CSrcStream>();
        const CAVInputStream* input = reader->GetStream(i);
        if (input && input->m_pSrcStream)
            *stream = *input->m_pSrcStream;
        m_Streams.push_back(std::move(stream));
    }
    return true;
}

} // namespace bnx
