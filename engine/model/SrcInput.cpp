/*
 * Answers questions about an ordered list of source files: which stream comes first, how long the
 * input runs and how many frames it has. FindStream carries the others: GetMainSrcFile asks it for
 * video and then for audio, GetDuration takes its time from that file, and GetFrameCount falls
 * back on GetDuration when the video states no count. The order in which files were added
 * therefore decides which file these methods read.
 */
#include "engine/model/SrcInput.h"

#include "engine/model/EngineDefs.h"
#include "engine/model/StreamInfo.h"

#include <limits>

namespace bnx {

CSrcInput::~CSrcInput()
{
    // Each entry is deleted, so one file must not be listed twice.
    for (CSrcFile* file : m_SrcFiles)
        delete file;
}

void CSrcInput::DetachAll()
{
    m_SrcFiles.clear();
    m_FrameRanges.clear();
}

CSrcStream* CSrcInput::FindStream(int32_t type, CSrcFile*& file) const
{
    for (CSrcFile* candidate : m_SrcFiles)
        if (CSrcStream* stream = candidate->FindStream(type)) {
            file = candidate;
            return stream;
        }
    file = nullptr;
    return nullptr;
}

CSrcFile* CSrcInput::GetMainSrcFile() const
{
    CSrcFile* file = nullptr;
    if (FindStream(STREAM_TYPE_VIDEO, file) || FindStream(STREAM_TYPE_AUDIO, file))
        return file;
    return nullptr;
}

int64_t CSrcInput::GetDuration() const
{
    const CSrcFile* file = GetMainSrcFile();
    if (!file && !m_SrcFiles.empty())
        file = m_SrcFiles.front();
    return file ? file->GetDurationUs() : 0;
}

int32_t CSrcInput::GetFrameCount() const
{
    CSrcFile* file = nullptr;
    const CSrcStream* stream = FindStream(STREAM_TYPE_VIDEO, file);
    const CBasicVideoInfo* video = stream ? stream->GetVideoInfo() : nullptr;
    if (!video)
        return -1;
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    if (video->m_llFrameCount > 0)
        return static_cast<int32_t>(video->m_llFrameCount > kMax ? kMax : video->m_llFrameCount);
    // A scale of 0 has no frame rate either; it would divide by zero.
    if (video->m_iRate <= 0 || video->m_iScale <= 0)
        return -1;
    // Rounded to the nearest frame: 10 s at 30000/1001 are 299.7 frames, and callers count
    // that as 300.
    const __int128 num = static_cast<__int128>(GetDuration()) * video->m_iRate;
    const __int128 den = static_cast<__int128>(video->m_iScale) * 1000000;
    // Division cuts towards zero, so half the divisor is added to the magnitude first and the sign
    // put back: -299.7 gives -300, where adding to the signed value would give -299.
    const __int128 frames = num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den);
    if (frames > kMax)
        return static_cast<int32_t>(kMax);
    if (frames < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(frames);
}

int64_t CSrcInput::GetSelectedLength() const
{
    if (m_FrameRanges.empty())
        return GetDuration();
    int64_t length = 0;
    // Both ends count, so 0 to 999,999 is 1,000,000 microseconds; overlapping ranges are counted
    // twice.
    for (const auto& range : m_FrameRanges)
        length += range.llLast - range.llFirst + 1;
    return length;
}

} // namespace bnx
