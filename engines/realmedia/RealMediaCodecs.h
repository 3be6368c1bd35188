#pragma once
// Codec descriptions of the RealMedia engine: the codecs found in opened files (…In) and the
// producer's encoder codecs (…Out). The engine owns every codec object; formats point at them.
#include "engine/model/AbsCodec.h"

#include <string>
#include <vector>

namespace bnx {

class RealMediaCodec {
public:
    RealMediaCodec(int32_t id, std::string name) : m_iId(id), m_szName(std::move(name)) {}
    virtual ~RealMediaCodec() = default;

    int32_t m_iId;
    std::string m_szName;   // display name
};

class RealMediaCodecAudio : public RealMediaCodec, public CAudioCodec {
public:
    RealMediaCodecAudio(int32_t id, std::string name);
    void GetIntCodecName(std::string& name) const override { name = m_szName; }
    int32_t GetCodecID() const override { return m_iId; }
};

class RealMediaCodecVideo : public RealMediaCodec, public CVideoCodec {
public:
    RealMediaCodecVideo(int32_t id, std::string name);
    void GetIntCodecName(std::string& name) const override { name = m_szName; }
    int32_t GetCodecID() const override { return m_iId; }
};

class RealMediaCodecAudioIn : public RealMediaCodecAudio {
public:
    using RealMediaCodecAudio::RealMediaCodecAudio;
};

class RealMediaCodecVideoIn : public RealMediaCodecVideo {
public:
    using RealMediaCodecVideo::RealMediaCodecVideo;
};

class RealMediaCodecOut {
public:
    RealMediaCodecOut(std::string pluginName, std::string codecName)
        : m_szPluginName(std::move(pluginName)), m_szCodecName(std::move(codecName))
    {
    }
    virtual ~RealMediaCodecOut() = default;

    std::string m_szPluginName;   // "rn-audiocodec-realaudio", or the video plug-in's own name
    std::string m_szCodecName;    // the producer's codec name: "dnet", "rv10"
};

// An encoder audio codec with one table row per producer flavor: rate, channels, bit rate,
// 16 bits, the flavor number (iValue3), 0xFFFF and 0; the table ends with a row of -1 (0 last).
// The table is what the codec offers the conversion road through GetRunTimeParamSets.
class RealMediaCodecAudioOut : public RealMediaCodecAudio, public RealMediaCodecOut {
public:
    RealMediaCodecAudioOut(int32_t id, std::string displayName, std::string pluginName, std::string codecName);

    void AddFlavor(int32_t sampleRate, int32_t channels, int32_t bitRate, int32_t flavor);
    size_t GetFlavorCount() const { return m_Table.size() - 1; }

private:
    std::vector<AudioConstraint> m_Table;   // flavors, then the end row
};

class RealMediaCodecVideoOut : public RealMediaCodecVideo, public RealMediaCodecOut {
public:
    RealMediaCodecVideoOut(int32_t id, std::string displayName, std::string pluginName, std::string codecName)
        : RealMediaCodecVideo(id, std::move(displayName)), RealMediaCodecOut(std::move(pluginName), std::move(codecName))
    {
    }
};

// The capability record every encoder video codec gets.
VideoCodecCaps RealMediaVideoOutCaps();

} // namespace bnx
