/*
 * Builds the codec objects and keeps the flavor table of an encoder audio codec in step with the
 * pointer through which the base class offers it. The constructor puts in the end row, and
 * AddFlavor relies on that row being last.
 */
#include "engines/realmedia/RealMediaCodecs.h"

#include "engine/model/EngineDefs.h"

namespace bnx {

namespace {
constexpr AudioConstraint kEndRow{-1, ANY_U16, -1, ANY_U16, -1, ANY_U16, 0};
}

RealMediaCodecAudio::RealMediaCodecAudio(int32_t id, std::string name)
    : RealMediaCodec(id, std::move(name)), CAudioCodec(ENGINE_ID_REALMEDIA)
{
}

RealMediaCodecVideo::RealMediaCodecVideo(int32_t id, std::string name)
    : RealMediaCodec(id, std::move(name)), CVideoCodec(ENGINE_ID_REALMEDIA)
{
}

RealMediaCodecAudioOut::RealMediaCodecAudioOut(int32_t id, std::string displayName, std::string pluginName,
                                               std::string codecName)
    : RealMediaCodecAudio(id, std::move(displayName)), RealMediaCodecOut(std::move(pluginName), std::move(codecName))
{
    m_Table.push_back(kEndRow);
    m_pRunTimeParamSets = m_Table.data();
}

void RealMediaCodecAudioOut::AddFlavor(int32_t sampleRate, int32_t channels, int32_t bitRate, int32_t flavor)
{
    // Inserting before the last element keeps the end row in place: {A, end} becomes {A, B, end},
    // and GetFlavorCount goes from 1 to 2.
    m_Table.insert(m_Table.end() - 1, AudioConstraint{sampleRate, static_cast<uint16_t>(channels), bitRate, 16, flavor,
                                                      ANY_U16, 0});
    // The insert may move the rows to new memory, so the published pointer is taken again.
    // Pointers fetched earlier may be stale.
    m_pRunTimeParamSets = m_Table.data();
}

VideoCodecCaps RealMediaVideoOutCaps() { return VideoCodecCaps{1000, 15000000, 0x36, 0}; }

} // namespace bnx
