/*
 * Gives a picture its own pixel buffer and turns one picture into another by format conversion,
 * scaling or both. Allocate asks the helper for the byte count, takes the memory and has the
 * picture header filled to point into it. ConvertImage picks a route by size and format, and both
 * of its steps allocate the destination themselves. Source and destination must therefore be
 * separate pictures, because allocating frees the buffer the destination held before.
 */
#include "engine/model/AVImageInfo.h"

namespace bnx {

AVImageInfo::AVImageInfo(PixelFormat format, int32_t width, int32_t height, const AVPictureHeader* picture)
    : m_PixelFormat(format), m_iWidth(width), m_iHeight(height)
{
    if (picture)
        m_Picture = *picture;
}

AVImageInfo::~AVImageInfo()
{
    FreeBuffer();
}

void AVImageInfo::FreeBuffer()
{
    if (m_pBuffer && m_pAllocator)
        m_pAllocator->av_free(m_pBuffer);
    // Cleared together, so a second call, such as the destructor's after a failed Allocate, frees
    // nothing twice.
    m_pBuffer = nullptr;
    m_pAllocator = nullptr;
    m_iSize = 0;
}

bool AVImageInfo::Allocate()
{
    CAVHelper* helper = GetAVHelper();
    return helper && Allocate(*helper);
}

bool AVImageInfo::Allocate(CAVHelper& helper)
{
    FreeBuffer();
    const int size = helper.avpicture_get_size(m_PixelFormat, m_iWidth, m_iHeight);
    if (size <= 0)
        return false;
    m_pBuffer = static_cast<uint8_t*>(helper.av_malloc(static_cast<size_t>(size)));
    if (!m_pBuffer)
        return false;
    // Must be set before the fill: FreeBuffer skips a buffer without an allocator, so the failure
    // path below would leak it.
    m_pAllocator = &helper;
    if (helper.avpicture_fill(&m_Picture, m_pBuffer, m_PixelFormat, m_iWidth, m_iHeight) < 0) {
        FreeBuffer();
        return false;
    }
    m_iSize = size;
    return true;
}

namespace {

// Same size: one pixel-format conversion into the destination's own buffer.
bool ConvertSameSize(const AVImageInfo& source, AVImageInfo& destination, CAVHelper& helper)
{
    if (!destination.Allocate(helper))
        return false;
    return helper.img_convert(&destination.m_Picture, destination.m_PixelFormat, &source.m_Picture,
                              source.m_PixelFormat, source.m_iWidth, source.m_iHeight) >= 0;
}

// Planar YUV 4:2:0 to planar YUV 4:2:0 of another size.
bool Scale(const AVImageInfo& source, AVImageInfo& destination, CAVHelper& helper)
{
    // The context comes first, so when it can't be made the destination still has its old buffer.
    ImgReSampleContext* context = helper.img_resample_full_init(destination.m_iWidth, destination.m_iHeight,
                                                                source.m_iWidth, source.m_iHeight, 0, 0, 0, 0, 0,
                                                                0, 0, 0);
    if (!context)
        return false;
    const bool allocated = destination.Allocate(helper);
    if (allocated)
        helper.img_resample(context, &destination.m_Picture, &source.m_Picture);
    // Reached whether or not the allocation worked, so the context is closed on both paths.
    helper.img_resample_close(context);
    return allocated;
}

} // namespace

bool ConvertImage(const AVImageInfo& source, AVImageInfo& destination)
{
    CAVHelper* helper = GetAVHelper();
    return helper && ConvertImage(source, destination, *helper);
}

bool ConvertImage(const AVImageInfo& source, AVImageInfo& destination, CAVHelper& helper)
{
    if (source.m_iWidth == destination.m_iWidth && source.m_iHeight == destination.m_iHeight)
        return ConvertSameSize(source, destination, helper);
    if (source.m_PixelFormat == PixelFormat::YUV420P && destination.m_PixelFormat == PixelFormat::YUV420P)
        return Scale(source, destination, helper);

    // Scaling works on YUV420P alone, so two temporaries carry the picture through it. From
    // 640x480 to 320x240 in another format, sourceYuv is 640x480 and scaledYuv 320x240. The &&
    // chain stops at the first failure, and both buffers are freed on return.
    AVImageInfo sourceYuv(PixelFormat::YUV420P, source.m_iWidth, source.m_iHeight);
    AVImageInfo scaledYuv(PixelFormat::YUV420P, destination.m_iWidth, destination.m_iHeight);
    return ConvertSameSize(source, sourceYuv, helper) && Scale(sourceYuv, scaledYuv, helper) &&
           ConvertSameSize(scaledYuv, destination, helper);
}

} // namespace bnx
