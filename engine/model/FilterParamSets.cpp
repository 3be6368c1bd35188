/*
 * Builds the neutral default record of a video effect and packs that record into the fixed-size
 * block the effect filter takes.
 */
#include "engine/model/FilterParamSets.h"

#include <cstring>

namespace bnx {

void InitVideoEffectParams(VideoEffectParams& params)
{
    // Assigning a whole new record overwrites every member, so nothing of an earlier effect
    // survives.
    params = VideoEffectParams{
        .iValues1 = {3, 3, 3, 3, 0, 100, 100, 100, 0, 100, 100, 0, 128, 0, 1},
        .sUnset = {-1, -1, -1},
        .reserved1 = {},
        .dValue1 = 1.0,
        .iValues2 = {5, 10, 5, 20, 3, 8, 10, 3},
        .nested = {
            .dValues1 = {1.0, 1.0},
            .iValue1 = 1,
            .sUnset = {-1, -1, -1},
            .dValues2 = {1.0, 0.5},
            .iValue2 = 0,
            .reserved1 = {},
            .iValues3 = {0, 1, 1, 500},
            .reserved2 = {},
        },
        .iValues3 = {0, 0},
        .reserved2 = {},
        .dValue2 = 1.0,
        .reserved3 = {},
        .iValue4 = 255,
        .dValue3 = 1.0,
        .iValue5 = 0,
    };
}

void CVideoEffectInfo::CopyBlock(uint8_t (&block)[kVideoEffectBlockSize]) const
{
    // With 8-byte aligned doubles the record takes 344 of the 352 bytes, so this clearing is what
    // zeroes the last 8.
    std::memset(block, 0, sizeof block);
    std::memcpy(block, &m_Params, sizeof m_Params);
}

} // namespace bnx
