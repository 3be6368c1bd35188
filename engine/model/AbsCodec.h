#pragma once
// Codecs as an engine offers them to its formats: CAbsCodec with its audio and video kinds.
//
// An engine makes each codec object once, adds it to every format that offers it and deletes
// it once (formats only point at codecs). Codec ids are engine-defined integers (four-character
// codes for QuickTime, 100000 + n for discovered DirectShow compressors); two codecs of one
// format never share an id.
#include <cstdint>
#include <optional>
#include <string>

namespace bnx {

class CAbsCodec {
public:
    explicit CAbsCodec(int32_t engineId) : m_iEngineID(engineId) {}
    virtual ~CAbsCodec() = default;
    CAbsCodec(const CAbsCodec&) = delete;
    CAbsCodec& operator=(const CAbsCodec&) = delete;

    // The engine's internal name of the codec.
    virtual void GetIntCodecName(std::string& name) const = 0;
    virtual int32_t GetCodecID() const = 0;

    int32_t GetEngineID() const { return m_iEngineID; }

    int32_t m_iEngineID;
    uint32_t m_uFlags = 0;       // engine-defined bits
};

// One row of a table of audio settings (a format's audio constraints, an audio codec's run-time
// settings). -1 and 0xFFFF mean any value; a row whose sample rate is -1 ends the table.
// Codec tables use the third pair for the wave format's average bytes per second and block
// alignment, and nExtra for an engine-defined value (format tables leave it 0).
struct AudioConstraint {
    int32_t iSampleRate;
    uint16_t nChannels;
    int32_t iBitRate;
    uint16_t nBitsPerSample;
    int32_t iValue3;
    uint16_t nValue3;
    uint16_t nExtra;
};

constexpr uint16_t ANY_U16 = 0xFFFF;

class CAudioCodec : public CAbsCodec {
public:
    explicit CAudioCodec(int32_t engineId) : CAbsCodec(engineId) {}

    // The codec's table of supported settings (AudioConstraint rows), or null; not owned.
    virtual const AudioConstraint* GetRunTimeParamSets() const { return m_pRunTimeParamSets; }

    const AudioConstraint* m_pRunTimeParamSets = nullptr;
};

// What a video codec takes: bit-rate range and capability flags, set by the engine.
struct VideoCodecCaps {
    int32_t iMinBitRate;
    int32_t iMaxBitRate;         // -1: the codec takes no bit-rate setting
    int32_t iFlags;
    int32_t iValue4;
};

class CVideoCodec : public CAbsCodec {
public:
    explicit CVideoCodec(int32_t engineId) : CAbsCodec(engineId) {}

    // Keeps a copy of the record.
    virtual void SetCapabilities(const VideoCodecCaps& caps) { m_Caps = caps; }
    // True when capabilities are set and the maximum bit rate is not -1.
    virtual bool SupportsBitRate() const { return m_Caps && m_Caps->iMaxBitRate != -1; }

    const VideoCodecCaps* GetCapabilities() const { return m_Caps ? &*m_Caps : nullptr; }

private:
    std::optional<VideoCodecCaps> m_Caps;
};

} // namespace bnx
