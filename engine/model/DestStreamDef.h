#pragma once
// One output stream of a destination file: how it is made (mode), whether it is written
// (skip) and its parameter sets (encoder description, cropping, resize, audio effect), which
// it owns. Plain data, no locks.
#include "engine/model/SrcStream.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace bnx {

class CVideoCroppingInfo;
class CVideoResizeInfo;

// Muxer input buffer sizes for the MPEG formats (0: the muxer's own).
struct DestBufferSettings {
    int32_t m_iAudioBufferKB = 0;
    int32_t m_iVideoBufferKB = 0;
};

class CDestStreamDef : public CAbsStream {
public:
    // Modes (the handle mode field).
    static constexpr int32_t MODE_ENCODE = 0;
    static constexpr int32_t MODE_TRANSCODE = 1;
    static constexpr int32_t MODE_COPY = 2;

    // Mode 0, no sets, buffers 0, not skipped.
    explicit CDestStreamDef(int32_t type) : CAbsStream(MODE_ENCODE, type) {}

    // The first set of kind 0 or 1 (the encoder description), or null.
    CParamSet* GetEncoderParamSet() const;
    CVideoCroppingInfo* GetCroppingInfo() const;
    CVideoResizeInfo* GetResizeInfo() const;
    // The first set of the kind, or null.
    CParamSet* FindParamSet(int32_t kind) const;
    // Appends a set; the definition owns it. Returns it.
    CParamSet* AddParamSet(std::unique_ptr<CParamSet> set);

    const std::vector<std::unique_ptr<CParamSet>>& GetParamSets() const { return m_ParamSets; }

    DestBufferSettings m_BufferSettings;
    int32_t m_bSkip = 0;

private:
    std::vector<std::unique_ptr<CParamSet>> m_ParamSets;
};

} // namespace bnx
