/*
 * Maps a component id to the name shown for it, by a linear search through a fixed table. An id
 * without a row gives an empty string, so callers can test for that instead of handling an error.
 */
#include "engine/model/ComponentInfo.h"

namespace bnx {

std::string GetComponentDisplayName(int32_t componentId)
{
    struct Row {
        int32_t id;
        const char* name;
    };
    // Each row pairs an id with its name, so row order matters only if an id appears twice, when
    // the earlier row wins. COMPONENT_DIVX_DECODER, for example, is compared with eight other ids
    // before the ninth row matches.
    static const Row kNames[] = {
        {COMPONENT_QUICKTIME_PLAYER, "QuickTime Player"},
        {COMPONENT_REAL_PLAYER, "Real Player"},
        {COMPONENT_REAL_VIDEO_ENCODER, "Real Video Encoder"},
        {COMPONENT_DIRECTX, "Direct X 9+"},
        {COMPONENT_MPEG2_AC3_ENCODER, "MPEG2/AC3 Encoder"},
        {COMPONENT_SDVIDEO_VIDEO_ENCODER, "SD-Video Video Encoder"},
        {COMPONENT_SDVIDEO_AUDIO_ENCODER, "SD-Video Audio Encoder"},
        {COMPONENT_SDVIDEO_MUXER, "SD-Video File Multiplexer"},
        {COMPONENT_DIVX_DECODER, "DivX Decoder"},
        {COMPONENT_DIVX_ENCODER, "DivX Encoder"},
        {COMPONENT_XVID_DECODER, "Xvid Decoder"},
        {COMPONENT_XVID_ENCODER, "Xvid Encoder"},
        {COMPONENT_OGGDS_ENCODER, "OGG DS Encoder"},
        {COMPONENT_OGGDS_DECODER, "OGG DS Decoder"},
        {COMPONENT_MKV_ENCODER, "MKV Encoder"},
        {COMPONENT_MKV_DECODER, "MKV Decoder"},
        {COMPONENT_REALMEDIA_SPLITTER, "RealMedia Splitter"},
        {COMPONENT_WM_FORMAT, "Windows Media Format"},
        {COMPONENT_WM_ENCODER, "Windows Media Encoder"},
        {COMPONENT_MPEG12_DECODER, "Mpeg-1/2 Decoder"},
        {COMPONENT_MPEG12_ENCODER, "Mpeg-1/2 Encoder"},
    };
    for (const auto& row : kNames)
        if (row.id == componentId)
            return row.name;
    return "";
}

} // namespace bnx
