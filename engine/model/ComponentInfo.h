#pragma once
// Outside components an engine depends on (a decoder pack, an encoder, a runtime), as the
// engines list them for the player's dialogs. Made by the reporting engine, owned by it.
#include <cstdint>
#include <string>
#include <utility>

namespace bnx {

// Component ids.
constexpr int32_t COMPONENT_QUICKTIME_PLAYER = 0;
constexpr int32_t COMPONENT_REAL_PLAYER = 1;
constexpr int32_t COMPONENT_REAL_VIDEO_ENCODER = 2;
constexpr int32_t COMPONENT_DIRECTX = 3;
constexpr int32_t COMPONENT_MPEG2_AC3_ENCODER = 4;
constexpr int32_t COMPONENT_SDVIDEO_VIDEO_ENCODER = 5;
constexpr int32_t COMPONENT_SDVIDEO_AUDIO_ENCODER = 6;
constexpr int32_t COMPONENT_SDVIDEO_MUXER = 7;
constexpr int32_t COMPONENT_DIVX_DECODER = 8;
constexpr int32_t COMPONENT_DIVX_ENCODER = 9;
constexpr int32_t COMPONENT_XVID_DECODER = 10;
constexpr int32_t COMPONENT_XVID_ENCODER = 11;
constexpr int32_t COMPONENT_OGGDS_ENCODER = 18;
constexpr int32_t COMPONENT_OGGDS_DECODER = 19;
constexpr int32_t COMPONENT_MKV_ENCODER = 20;
constexpr int32_t COMPONENT_MKV_DECODER = 21;
constexpr int32_t COMPONENT_REALMEDIA_SPLITTER = 22;
constexpr int32_t COMPONENT_WM_FORMAT = 24;
constexpr int32_t COMPONENT_WM_ENCODER = 25;
constexpr int32_t COMPONENT_MPEG12_DECODER = 26;
constexpr int32_t COMPONENT_MPEG12_ENCODER = 27;
constexpr int32_t COMPONENT_MP3_ENCODER = 28;    // named after the encoder found
constexpr int32_t COMPONENT_ALWAYS_PRESENT = 29; // formats that need no outside component

// The display name the engines give a component id ("Direct X 9+", "MKV Decoder", ...);
// empty for the MP3 encoder (named after what was found), id 29 and unknown ids.
std::string GetComponentDisplayName(int32_t componentId);

class ComponentInfo {
public:
    // Version text empty, not installed; the reporting engine fills both.
    ComponentInfo(int32_t componentId, int32_t engineId, std::string name)
        : m_iComponentID(componentId), m_iEngineID(engineId), m_szName(std::move(name)) {}
    virtual ~ComponentInfo() = default;

    int32_t m_iComponentID;
    int32_t m_iEngineID;
    std::string m_szName;
    std::string m_szVersion;     // version or file text
    int32_t m_bInstalled = 0;
};

} // namespace bnx
