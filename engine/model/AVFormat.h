#pragma once
// A container format as one engine reads (input) or writes (output) it.
//
// Formats are made by their engine while it initialises and live until the engine shuts
// down; lists merged across engines and the destination files only point at them. A
// format points at the codecs it offers and at its defaults but owns none of them: the engine
// deletes each codec once. Engines derive their own format classes and override the virtual
// operations (names, defaults, limits) where their formats differ. Not thread-safe to change;
// after the engine's Init the format is only read.
#include "engine/model/AbsCodec.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/ParamSet.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bnx {

class CExtVideoInfo;
class CExtAudioInfo;

// Bits of a support word.
constexpr int32_t STREAM_SUPPORT_CARRIED = 1;   // the format can carry the stream type
constexpr int32_t STREAM_SUPPORT_MAIN = 2;      // it is the format's main stream type

class CAVFormat {
public:
    // Support words and option flag by format id; no codecs, no defaults, no input format.
    CAVFormat(int32_t engineId, int32_t formatId, bool input);
    virtual ~CAVFormat() = default;
    CAVFormat(const CAVFormat&) = delete;
    CAVFormat& operator=(const CAVFormat&) = delete;

    // Display name of the format id (empty when the format-id table has no row for it).
    virtual void GetFormatName(std::string& name) const;
    // File extension without a dot. The base ignores the video codec id; an output format whose
    // extension depends on the codec it writes uses it.
    virtual void GetFileExtension(std::string& extension, int32_t videoCodecId = 0) const;
    // Fill the format's defaults into an encoder description; values the format has no
    // default for stay as they are.
    virtual void GetDefaultVideoInfo(CExtVideoInfo& info) const;
    virtual void GetDefaultAudioInfo(CExtAudioInfo& info) const;
    // A new container parameter set for the format (owned by the caller), or null when the
    // format has no options of its own.
    virtual std::unique_ptr<CParamSet> CreateParamSet() const;
    // The allowed audio settings (rows ended by sample rate -1), or null when the format
    // imposes none. The table is static. The base ignores the video codec id.
    virtual const AudioConstraint* GetAudioConstraints(int32_t videoCodecId) const;
    // Container overhead as a share of the streams' bytes, and a fixed overhead in bytes.
    virtual double GetOverheadRatio() const;
    virtual int32_t GetFixedOverhead() const;

    int32_t GetFormatID() const { return m_iFormatID; }
    int32_t GetEngineID() const { return m_iEngineID; }
    bool IsInput() const { return m_bInput != 0; }
    uint8_t GetOptionFlag() const { return m_bOptionFlag; }
    // The support word of a stream type; 0 for a type outside 0..4.
    int32_t GetStreamSupport(int32_t streamType) const;
    bool SupportsStreamType(int32_t streamType) const;

    // For an output format: the same engine's input format of the same id (or null).
    CAVFormat* GetInputFormat() const { return m_pInputFormat; }
    void SetInputFormat(CAVFormat* input) { m_pInputFormat = input; }

    const std::vector<CVideoCodec*>& GetVideoCodecs() const { return m_VideoCodecs; }
    const std::vector<CAudioCodec*>& GetAudioCodecs() const { return m_AudioCodecs; }
    void AddVideoCodec(CVideoCodec* codec) { m_VideoCodecs.push_back(codec); }
    void AddAudioCodec(CAudioCodec* codec) { m_AudioCodecs.push_back(codec); }
    // Empty a codec list (the codecs stay their engine's); a default among them is dropped.
    void ClearVideoCodecs()
    {
        m_VideoCodecs.clear();
        m_pDefaultVideoCodec = nullptr;
    }
    void ClearAudioCodecs()
    {
        m_AudioCodecs.clear();
        m_pDefaultAudioCodec = nullptr;
    }
    // The first codec of the list with that id, or null.
    CVideoCodec* FindVideoCodec(int32_t codecId) const;
    CAudioCodec* FindAudioCodec(int32_t codecId) const;

    CVideoCodec* GetDefaultVideoCodec() const { return m_pDefaultVideoCodec; }
    CAudioCodec* GetDefaultAudioCodec() const { return m_pDefaultAudioCodec; }
    int32_t SetDefaultVideoCodec(CVideoCodec* codec);
    int32_t SetDefaultAudioCodec(CAudioCodec* codec);
    // RC_OK with the codec of that id as the default; RC_NOT_AVAILABLE (-7) and no default
    // when the list has none.
    int32_t SelectDefaultVideoCodec(int32_t codecId);
    int32_t SelectDefaultAudioCodec(int32_t codecId);

protected:
    int32_t m_aiStreamSupport[STREAM_TYPE_COUNT] = {};
    uint8_t m_bOptionFlag = 0;   // the media editor reads it when it maps sub-picture and text
    int32_t m_iEngineID;
    uint8_t m_bInput;
    CAVFormat* m_pInputFormat = nullptr;
    int32_t m_iFormatID;
    CVideoCodec* m_pDefaultVideoCodec = nullptr;
    CAudioCodec* m_pDefaultAudioCodec = nullptr;
    std::vector<CVideoCodec*> m_VideoCodecs;
    std::vector<CAudioCodec*> m_AudioCodecs;
};

} // namespace bnx
