/*
 * Sets up the stream descriptions with their kind and stream type, and derives values that the
 * fields give only indirectly, such as frame duration and block align. The extended descriptions
 * are built as basic ones first and then change their kind. Text descriptions also own a byte
 * buffer, which is replaced or copied as a whole.
 */
#include "engine/model/StreamInfo.h"

#include "engine/model/EngineDefs.h"

#include <new>

namespace bnx {

CBasicVideoInfo::CBasicVideoInfo() : CBasicStreamInfo(PARAMSET_STREAM_INFO, STREAM_TYPE_VIDEO) {}

int64_t CBasicVideoInfo::GetAvgTimePerFrame() const
{
    if (m_iRate <= 0)
        return UNSET_FRAME_DURATION;
    // Multiplying first keeps the precision: a rate of 30000/1001 gives 333,666, with the fraction
    // cut off.
    return 10000000LL * m_iScale / m_iRate;
}

CBasicAudioInfo::CBasicAudioInfo() : CBasicStreamInfo(PARAMSET_STREAM_INFO, STREAM_TYPE_AUDIO) {}

uint16_t CBasicAudioInfo::GetBlockAlign() const
{
    if (nBlockAlign != 0 && nBlockAlign != 0xFFFF)
        return nBlockAlign;
    if (nBitsPerSample == 0 || nBitsPerSample == ANY_BITS_PER_SAMPLE)
        return static_cast<uint16_t>(2 * nChannels);
    // 16 bits in 2 channels give 4 bytes; 4 bits in 1 channel give 0, which is raised to 1.
    const uint32_t align = static_cast<uint32_t>(nBitsPerSample) * nChannels / 8;
    return static_cast<uint16_t>(align < 1 ? 1 : align);
}

CBasicSubPictInfo::CBasicSubPictInfo() : CBasicStreamInfo(PARAMSET_STREAM_INFO, STREAM_TYPE_SUBPICTURE) {}

CBasicTextInfo::CBasicTextInfo() : CBasicStreamInfo(PARAMSET_STREAM_INFO, STREAM_TYPE_3GPPTEXT) {}

bool CBasicTextInfo::SetData(const uint8_t* data, uint32_t length)
{
    // Swapping frees the old memory, which clear would keep, so `data` must not point into the old
    // buffer.
    std::vector<uint8_t>().swap(m_Data);
    if (length == 0)
        return true;
    if (!data)
        return false;
    try {
        m_Data.assign(data, data + length);
    } catch (const std::bad_alloc&) {
        // A sample description that cannot be copied is reported, not kept half-made.
        std::vector<uint8_t>().swap(m_Data);
        return false;
    }
    return true;
}

void CBasicTextInfo::CopyTextFrom(const CBasicTextInfo& other)
{
    m_Data = other.m_Data;
    for (int i = 0; i < 9; ++i)
        m_aiMatrix[i] = other.m_aiMatrix[i];
}

CExtVideoInfo::CExtVideoInfo()
{
    m_iKind = PARAMSET_ENCODER_INFO;
}

CExtAudioInfo::CExtAudioInfo()
{
    m_iKind = PARAMSET_ENCODER_INFO;
}

} // namespace bnx
