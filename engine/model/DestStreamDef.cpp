/*
 * Finds a definition's parameter sets by kind in the order they were added, so an earlier set
 * hides a later one of the same kind.
 */
#include "engine/model/DestStreamDef.h"

#include "engine/model/FilterParamSets.h"

namespace bnx {

CParamSet* CDestStreamDef::FindParamSet(int32_t kind) const
{
    for (const auto& set : m_ParamSets)
        if (set->GetKind() == kind)
            return set.get();
    return nullptr;
}

// Either kind counts, and list order alone decides between them.
CParamSet* CDestStreamDef::GetEncoderParamSet() const
{
    for (const auto& set : m_ParamSets)
        if (set->GetKind() == PARAMSET_STREAM_INFO || set->GetKind() == PARAMSET_ENCODER_INFO)
            return set.get();
    return nullptr;
}

// Null when the set is missing or is of another class.
CVideoCroppingInfo* CDestStreamDef::GetCroppingInfo() const
{
    return dynamic_cast<CVideoCroppingInfo*>(FindParamSet(PARAMSET_CROPPING));
}

CVideoResizeInfo* CDestStreamDef::GetResizeInfo() const
{
    return dynamic_cast<CVideoResizeInfo*>(FindParamSet(PARAMSET_RESIZE));
}

CParamSet* CDestStreamDef::AddParamSet(std::unique_ptr<CParamSet> set)
{
    m_ParamSets.push_back(std::move(set));
    return m_ParamSets.back().get();
}

} // namespace bnx
