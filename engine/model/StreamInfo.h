#pragma once
// Stream descriptions (kind 0) and stream descriptions with encoder parameters (kind 1).
//
// A probed source stream carries one of CBasicVideoInfo, CBasicAudioInfo, CBasicSubPictInfo or
// CBasicTextInfo; a destination stream definition carries CExtVideoInfo or CExtAudioInfo (or a
// plain description). The engines read and write the members directly. Assignment copies
// every field, the kind included: a CExtVideoInfo assigned from a source's CBasicVideoInfo
// through its CBasicVideoInfo part takes the source's kind 0 along with the picture values.
#include "engine/model/ParamSet.h"
#include "engine/model/PixelFormat.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bnx {

class CBasicStreamInfo : public CParamSet {
public:
    CBasicStreamInfo(int32_t kind, int32_t streamType) : CParamSet(kind), m_iStreamType(streamType) {}

    std::string m_szName;
    int32_t m_iStreamType;
};

// A frame size; -1 means not set.
struct CVideoSize {
    int32_t m_iWidth = -1;
    int32_t m_iHeight = -1;
};

// Frame duration (100 ns) that stands for a frame rate that is not set.
constexpr int64_t UNSET_FRAME_DURATION = 10000000LL * 16016 / 30000;

class CBasicVideoInfo : public CBasicStreamInfo, public CVideoSize {
public:
    CBasicVideoInfo();
    CBasicVideoInfo(const CBasicVideoInfo&) = default;
    CBasicVideoInfo& operator=(const CBasicVideoInfo&) = default;

    // Frame duration in 100-ns units: 10,000,000 x scale / rate. A rate that is not set
    // (negative) or 0 gives UNSET_FRAME_DURATION instead of a division by zero.
    int64_t GetAvgTimePerFrame() const;

    double m_dAspectRatio = 1.0;      // display aspect ratio
    int32_t m_iCodecID = 0;
    int32_t m_iReserved1 = 0;
    int32_t m_iBitrate = 200000;      // bit/s
    int32_t m_iRate = -1;             // frames per second = rate / scale; -1: not set
    int32_t m_iScale = 1;
    int64_t m_llFrameCount = -1;      // -1: not set (callers use duration x rate / scale)
    int32_t m_iInterlaceMode = 0;     // 0 progressive, 1 bottom field first, 2 top field first
    PixelFormat m_PixelFormat = PixelFormat::YUV420P;
    uint8_t m_bTopDown = 1;           // 1: rows top to bottom (positive height on a pin)
    int32_t m_iQuality = 0;           // percent
    int32_t m_iReserved2 = 0;
};

// The wave-format part of an audio description.
struct AudioCodecParamSet {
    int32_t iSampleRate = 44100;      // Hz
    uint16_t nChannels = 1;
    int32_t iBitRate = -1;            // bit/s; -1: not set
    uint16_t nBitsPerSample = 0;      // 0xFFFF: any
    int32_t iAvgBytesPerSec = 0;
    uint16_t nBlockAlign = 0;
    uint16_t cbSize = 0;              // size of the extra format bytes
};

constexpr uint16_t ANY_BITS_PER_SAMPLE = 0xFFFF;

class CBasicAudioInfo : public CBasicStreamInfo, public AudioCodecParamSet {
public:
    CBasicAudioInfo();
    CBasicAudioInfo(const CBasicAudioInfo&) = default;
    CBasicAudioInfo& operator=(const CBasicAudioInfo&) = default;

    // The stored block align when it is set (not 0 and not 0xFFFF); else bits x channels / 8,
    // at least 1; or 2 x channels when the bits per sample are not set.
    uint16_t GetBlockAlign() const;

    int32_t m_iCodecID = 0;
    int32_t m_iDVDStreamNumber = 2048;   // the DVD audio stream number for DVD titles
    int32_t iFlag = 0;                   // bit 0: no MPEG-2 decoder chosen; bit 1: joint stereo
    int32_t m_iReserved1 = 0;
    int64_t m_llCount = -1;              // -1: not set
};

class CBasicSubPictInfo : public CBasicStreamInfo {
public:
    CBasicSubPictInfo();
    CBasicSubPictInfo(const CBasicSubPictInfo&) = default;
    CBasicSubPictInfo& operator=(const CBasicSubPictInfo&) = default;

    int32_t m_iLanguageID = 2048;        // 2048: the system default language
};

// 3GPP timed text.
class CBasicTextInfo : public CBasicStreamInfo {
public:
    CBasicTextInfo();
    CBasicTextInfo(const CBasicTextInfo&) = default;
    CBasicTextInfo& operator=(const CBasicTextInfo&) = default;

    // Replaces the sample description with a copy of `length` bytes at `data` (0 empties it).
    // False, with the description left empty, when the copy cannot be allocated or data is
    // null with a length above 0.
    bool SetData(const uint8_t* data, uint32_t length);
    const uint8_t* GetData() const { return m_Data.empty() ? nullptr : m_Data.data(); }
    uint32_t GetDataSize() const { return static_cast<uint32_t>(m_Data.size()); }

    // Copies the sample description and the track matrix of another description (what a
    // source text stream hands to its destination); the other fields stay.
    void CopyTextFrom(const CBasicTextInfo& other);

    int32_t m_iSampleSize = 0xFFFF;      // bytes of one text sample buffer
    int32_t m_aiMatrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 0x4000};   // track matrix

private:
    std::vector<uint8_t> m_Data;         // sample description
};

// The encoder part of both extended descriptions.
struct CBasicEncodeInfo {
    int32_t iBitRateMode = 0;     // 0 constant; Windows Media: rate-control index 0 to 4
    int32_t iMaxBitRate = 0;
    int32_t iMinBitRate = 0;
    int32_t iHighQuality = 0;     // video: full motion estimation and scene-change detection
};

class CExtVideoInfo : public CBasicVideoInfo, public CBasicEncodeInfo {
public:
    CExtVideoInfo();
    CExtVideoInfo(const CExtVideoInfo&) = default;
    CExtVideoInfo& operator=(const CExtVideoInfo&) = default;

    int32_t iTargetBitRate = 4000000;
    int32_t gop_size = 12;
    int32_t iClosedGopInterval = 0;
    int32_t iSceneDetection = 0;
    int32_t iMotionSearchRange = 0;
    int32_t iBFrames = 0;
    int32_t iFlag = 1;
    int32_t iFormatDefault1 = 0;         // both set to 1 by CAVFormat::GetDefaultVideoInfo
    int32_t iFormatDefault2 = 0;
    int32_t iBufferSize = 0;
    int32_t iEncoderQuality = 0;
    int32_t iComplexity = 0;
    int32_t aiEncoderValues1[9] = {0, 0, 1, 0, 0, -1, 0, 0, 2};
    int32_t iOptionValue = 31;           // 15 for MPEG-1 and VCD, 31 for the MPEG-2 formats
    int32_t aiEncoderValues2[5] = {16, 236, 3658, 0, 0};
    int32_t iHintMode = 1;
    int32_t iHintPacketSize = 1024;
    int32_t iHintPacketDuration = 200;
    int32_t iEncoderValueLast = 0x200000;
    int32_t iAspectRatioCode = 0;        // 1 4:3 (set by GetDefaultVideoInfo), 2 16:9
    // Rate control of encoders that name it so: 0 constant bit rate, 1 variable by quality,
    // 2 variable by bit rate, 3 and 4 the same without the peak limit.
    int32_t iEncodingType = 0;
    int32_t bTwoPass = 0;                // 1: the encoder analyses the source in a pass of its own first
    int32_t iKeyFrameInterval = 12;      // seconds between key frames at the most
};

class CExtAudioInfo : public CBasicAudioInfo, public CBasicEncodeInfo {
public:
    CExtAudioInfo();
    CExtAudioInfo(const CExtAudioInfo&) = default;
    CExtAudioInfo& operator=(const CExtAudioInfo&) = default;

    int32_t iSampleSize = 1;             // 0 for Windows Media audio
    int32_t iFlavor = -1;
    int32_t iAudioValue3 = 1;
};

} // namespace bnx
