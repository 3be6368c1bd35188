/*
 * Supplies the reader base's stream lookup and its search for a video key frame. SkipToKeyFrame
 * drives the concrete reader's ReadNextSample and ReleaseSample in turn, so a skipped sample is
 * given back before the next read. Stream types come from the describing CSrcStream, with -1
 * standing for none.
 */
#include "engine/model/AVReader.h"

#include "engine/model/EngineDefs.h"
#include "engine/model/SrcStream.h"
#include "foundation/log/LogClient.h"

namespace bnx {

namespace {

constexpr int kLogCategoryReader = 35;

const char* SkippedFrameName(int32_t streamType)
{
    switch (streamType) {
    case STREAM_TYPE_VIDEO:
        return "Video";
    case STREAM_TYPE_AUDIO:
        return "AUDIO";
    default:
        return "DATA";
    }
}

} // namespace

int32_t CAVInputStream::GetStreamType() const
{
    return m_pSrcStream ? m_pSrcStream->GetStreamType() : -1;
}

CAVInputStream* CAVReader::GetStream(int32_t index) const
{
    // Callers hold engine-neutral interfaces that never expect an exception; an index out of
    // range is answered like a missing stream.
    if (index < 0 || index >= GetStreamCount())
        return nullptr;
    return m_Streams[static_cast<size_t>(index)];
}

int32_t CAVReader::ReadStreamSample(CAVInputStream*, MediaSample*)
{
    return RC_NOT_AVAILABLE;
}

int32_t CAVReader::SkipToKeyFrame(CAVInputStream* videoStream, MediaSample* extra, MediaSample* sample)
{
    if (!sample)
        return RC_FAIL;
    CAVInputStream* stream = videoStream;
    int32_t result = ReadNextSample(stream, extra, sample);
    while (result >= 0) {
        // Both the stream and its type must match. With a null videoStream nothing matches, and
        // the loop runs until a read fails.
        if (stream == videoStream && stream && stream->GetStreamType() == STREAM_TYPE_VIDEO) {
            if (sample->bKeyFrame)
                break;
            g_log.PrintA(0, kLogCategoryReader, "Skiping a video non-key frame ...\n");
        } else {
            g_log.PrintA(0, kLogCategoryReader, "Skiping a %s frame ...\n",
                         SkippedFrameName(stream ? stream->GetStreamType() : -1));
        }
        ReleaseSample(stream);
        // ReadNextSample overwrites this variable with the stream it read from, so it is set back
        // before each read. For audio, video non-key, video key, two samples are released and the
        // third is returned.
        stream = videoStream;
        result = ReadNextSample(stream, extra, sample);
    }
    return result;
}

} // namespace bnx
