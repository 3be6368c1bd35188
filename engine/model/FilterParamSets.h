#pragma once
// Parameter sets that a destination stream definition hands to the filters of the clip graph:
// cropping (kind 2), resize (kind 3), audio effect and video effect (kind 4, on an audio or a
// video stream), and the video-effect record that the video effect filter takes. Plain data; the filters fix what the values mean.
#include "engine/model/ParamSet.h"

#include <cstdint>

namespace bnx {

// Twelve 32-bit words with the kind; CopyFrom copies them as one block.
class CVideoCroppingInfo : public CParamSet {
public:
    CVideoCroppingInfo() : CParamSet(PARAMSET_CROPPING) {}
    CVideoCroppingInfo(const CVideoCroppingInfo&) = default;
    CVideoCroppingInfo& operator=(const CVideoCroppingInfo&) = default;
    void CopyFrom(const CVideoCroppingInfo& other) { *this = other; }

    int32_t m_iCropTop = 0, m_iCropBottom = 0, m_iCropLeft = 0, m_iCropRight = 0;
    int32_t m_iPadTop = 0, m_iPadBottom = 0, m_iPadLeft = 0, m_iPadRight = 0;
    int32_t m_iPadColorY = 16, m_iPadColorU = 128, m_iPadColorV = 128;   // black
};

class CVideoResizeInfo : public CParamSet {
public:
    CVideoResizeInfo() : CParamSet(PARAMSET_RESIZE) {}
    CVideoResizeInfo(const CVideoResizeInfo&) = default;
    CVideoResizeInfo& operator=(const CVideoResizeInfo&) = default;
    void CopyFrom(const CVideoResizeInfo& other) { *this = other; }

    double m_dAspectRatio = 0.0;     // overrides the source's picture aspect; 0: none
    int32_t m_bFit = 1;              // fit into the destination (else centre it)
    int32_t m_bKeepPictureAspect = 0;
    int32_t m_bCropToFill = 1;       // with the aspect kept: crop the overhang (else margins)
    int32_t m_bCustomSize = 0;       // centre mode: scale to the custom size first
    int32_t m_iCustomWidth = 320;
    int32_t m_iCustomHeight = 240;
};

// The audio amplifier's settings. A destination audio stream has an audio effect when its
// definition holds this set and the set is active.
class CAudioEffectInfo : public CParamSet {
public:
    CAudioEffectInfo() : CParamSet(PARAMSET_EFFECT) {}
    CAudioEffectInfo(const CAudioEffectInfo&) = default;
    CAudioEffectInfo& operator=(const CAudioEffectInfo&) = default;

    int32_t m_bActive = 1;
    int32_t m_bScan = 0;          // measure peaks instead of applying the gains
    int32_t m_iLeftGain = 100;    // percent
    int32_t m_iRightGain = 100;
    int32_t m_iTargetLevel = 100;
    int32_t m_bOffsetOn = 0;
    int32_t m_iLeftOffset = 0;
    int32_t m_iRightOffset = 0;
    int32_t m_bLinkChannels = 0;  // a scan gives both channels one gain from their common peaks
};

// The record handed to the video effect filter; values in field order, meanings the filter's.
struct VideoEffectNestedParams {
    double dValues1[2];
    int32_t iValue1;
    int16_t sUnset[3];
    double dValues2[2];
    int32_t iValue2;
    uint8_t reserved1[16];
    int32_t iValues3[4];
    uint8_t reserved2[32];
};

struct VideoEffectParams {
    int32_t iValues1[15];
    int16_t sUnset[3];
    uint8_t reserved1[14];
    double dValue1;
    int32_t iValues2[8];
    VideoEffectNestedParams nested;
    int32_t iValues3[2];
    uint8_t reserved2[32];
    double dValue2;
    uint8_t reserved3[36];
    int32_t iValue4;
    double dValue3;
    int32_t iValue5;
};

// Fills `params` with the defaults of an effect that changes nothing.
void InitVideoEffectParams(VideoEffectParams& params);

// The block a video effect travels in to the effect filter: the record, then zeros.
inline constexpr uint32_t kVideoEffectBlockSize = 352;
static_assert(sizeof(VideoEffectParams) <= kVideoEffectBlockSize);

// A video effect of a destination video stream (kind 4, as the audio effect on an audio
// stream): the record, with the defaults of an effect that changes nothing after construction.
class CVideoEffectInfo : public CParamSet {
public:
    CVideoEffectInfo() : CParamSet(PARAMSET_EFFECT) { InitVideoEffectParams(m_Params); }
    CVideoEffectInfo(const CVideoEffectInfo&) = default;
    CVideoEffectInfo& operator=(const CVideoEffectInfo&) = default;

    // The block for the effect filter (the record copied whole, the rest zeros).
    void CopyBlock(uint8_t (&block)[kVideoEffectBlockSize]) const;

    VideoEffectParams m_Params;
};

} // namespace bnx
