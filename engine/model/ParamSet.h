#pragma once
// Parameter sets: every stream description and every set of encoder, filter or container
// options of the engine model is a CParamSet told apart by its kind.
//
// Ownership: a stream description belongs to its source stream; the sets in a destination
// stream definition's list belong to the definition; a container (format) set belongs to
// whoever asked CAVFormat::CreateParamSet for it. Sets are plain data: no locks, no threads.
#include <cstdint>

namespace bnx {

// Kinds.
constexpr int32_t PARAMSET_STREAM_INFO = 0;   // stream description (CBasicVideoInfo, ...)
constexpr int32_t PARAMSET_ENCODER_INFO = 1;  // description with encoder parameters (CExt...Info)
constexpr int32_t PARAMSET_CROPPING = 2;      // CVideoCroppingInfo
constexpr int32_t PARAMSET_RESIZE = 3;        // CVideoResizeInfo
constexpr int32_t PARAMSET_EFFECT = 4;        // CAudioEffectInfo, CVideoEffectInfo on a video stream
constexpr int32_t PARAMSET_FORMAT = 5;        // CFmtParamSet subclasses

class CParamSet {
public:
    explicit CParamSet(int32_t kind) : m_iKind(kind) {}
    virtual ~CParamSet() = default;

    virtual bool IsValid() const { return true; }
    // Puts the set's own defaults back; the base has none.
    virtual void SetDefaults() {}

    int32_t GetKind() const { return m_iKind; }

    int32_t m_iKind;

protected:
    // Copies go through the concrete classes (whose assignment copies the kind too).
    CParamSet(const CParamSet&) = default;
    CParamSet& operator=(const CParamSet&) = default;
};

} // namespace bnx
