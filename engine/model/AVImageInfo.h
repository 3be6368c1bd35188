#pragma once
// AVImageInfo: a picture (pixel format, size, picture header) with an optional buffer of its
// own, and ConvertImage, which converts and scales one picture into another.
//
// Contract
// - A picture made with a header points at memory of the caller's (a sample's planes) and owns
//   nothing; Allocate gives it a buffer of its own, which it frees when it is destroyed or
//   allocated again. Buffers come from the FFmpeg loader (GetAVHelper unless one is given),
//   and go back to the loader that made them, which must outlive the picture.
// - Pictures are plain data: one thread uses a picture at a time. Failures answer false.
#include "engine/model/AVHelper.h"
#include "engine/model/PixelFormat.h"

#include <cstdint>

namespace bnx {

class AVImageInfo {
public:
    // No buffer; the header is copied from `picture` or left empty.
    AVImageInfo(PixelFormat format, int32_t width, int32_t height, const AVPictureHeader* picture = nullptr);
    virtual ~AVImageInfo();
    AVImageInfo(const AVImageInfo&) = delete;
    AVImageInfo& operator=(const AVImageInfo&) = delete;

    // Frees the buffer, then allocates one for the format and size and points the header into
    // it. False when the format and size have no picture or memory runs out.
    bool Allocate();
    bool Allocate(CAVHelper& helper);

    int32_t GetSize() const { return m_iSize; }
    uint8_t* GetBuffer() const { return m_pBuffer; }

    int32_t m_iSize = 0;             // bytes of the picture in the buffer
    AVPictureHeader m_Picture;       // planes and line sizes
    PixelFormat m_PixelFormat;
    int32_t m_iWidth;
    int32_t m_iHeight;

private:
    void FreeBuffer();

    uint8_t* m_pBuffer = nullptr;    // owned; from m_pAllocator
    CAVHelper* m_pAllocator = nullptr;
};

// Converts `source` into `destination`, which takes its own buffer (Allocate) for its format
// and size: at the same size one pixel-format conversion; between two planar YUV 4:2:0
// pictures one scaling; otherwise through planar YUV 4:2:0 (convert, scale, convert). True
// when every step succeeded. The first form uses GetAVHelper.
bool ConvertImage(const AVImageInfo& source, AVImageInfo& destination);
bool ConvertImage(const AVImageInfo& source, AVImageInfo& destination, CAVHelper& helper);

} // namespace bnx
