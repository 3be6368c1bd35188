/*
 * Keeps a source stream's type and its description object in step. SetStreamType is the one place
 * that creates the description; the constructor with a type and the assignment both go through it,
 * and the typed getters find out by dynamic cast which class is there. Assignment works in two
 * stages, first making a new description of the other's type and then copying values into it, so
 * the two streams never share one.
 */
#include "engine/model/SrcStream.h"

#include "engine/model/EngineDefs.h"
#include "engine/model/StreamInfo.h"

#include <algorithm>

namespace bnx {

CSrcStream::CSrcStream() : CAbsStream(STREAM_DECODE, -1) {}

CSrcStream::CSrcStream(int32_t type) : CAbsStream(STREAM_DECODE, -1), m_iTranscodeRatio(100)
{
    // During construction this virtual call runs the version of this class, even for a class
    // derived from it.
    SetStreamType(type);
}

void CSrcStream::SetStreamType(int32_t type)
{
    m_pStreamInfo.reset();
    m_iStreamType = type;
    switch (type) {
    case STREAM_TYPE_VIDEO:
        m_pStreamInfo = std::make_unique<CBasicVideoInfo>();
        break;
    case STREAM_TYPE_AUDIO:
        m_pStreamInfo = std::make_unique<CBasicAudioInfo>();
        break;
    case STREAM_TYPE_SUBPICTURE:
        m_pStreamInfo = std::make_unique<CBasicSubPictInfo>();
        break;
    case STREAM_TYPE_3GPPTEXT:
        m_pStreamInfo = std::make_unique<CBasicTextInfo>();
        break;
    default:
        break;
    }
}

namespace {

// Copies `from` into `to` when both are descriptions of class T.
template <typename T>
bool CopyAs(CParamSet* to, const CParamSet* from)
{
    // The cast of a null pointer gives null, so a missing description ends in false just like one
    // of the wrong class.
    auto* dst = dynamic_cast<T*>(to);
    auto* src = dynamic_cast<const T*>(from);
    if (!dst || !src)
        return false;
    *dst = *src;
    return true;
}

} // namespace

CSrcStream& CSrcStream::operator=(const CSrcStream& other)
{
    // Without this exit SetStreamType would destroy the description that is about to be copied.
    if (this == &other)
        return *this;
    m_iID = other.m_iID;
    m_uFlags = other.m_uFlags;
    m_szName = other.m_szName;
    m_bSkip = other.m_bSkip;
    m_Ids = other.m_Ids;
    SetStreamType(other.m_iStreamType);

    // Fetched only now, since SetStreamType has just replaced the object; pointers taken from
    // GetStreamInfo before the assignment are dangling.
    CParamSet* to = m_pStreamInfo.get();
    const CParamSet* from = other.m_pStreamInfo.get();
    switch (m_iStreamType) {
    case STREAM_TYPE_VIDEO:
        CopyAs<CBasicVideoInfo>(to, from);
        break;
    case STREAM_TYPE_AUDIO:
        CopyAs<CBasicAudioInfo>(to, from);
        break;
    case STREAM_TYPE_SUBPICTURE:
        CopyAs<CBasicSubPictInfo>(to, from);
        break;
    case STREAM_TYPE_3GPPTEXT: {
        auto* dst = dynamic_cast<CBasicTextInfo*>(to);
        auto* src = dynamic_cast<const CBasicTextInfo*>(from);
        if (dst && src)
            dst->CopyTextFrom(*src);
        break;
    }
    default:
        break;
    }
    return *this;
}

void CSrcStream::AddId(uint32_t id)
{
    if (!HasId(id))
        m_Ids.push_back(id);
}

bool CSrcStream::HasId(uint32_t id) const
{
    return std::find(m_Ids.begin(), m_Ids.end(), id) != m_Ids.end();
}

CBasicVideoInfo* CSrcStream::GetVideoInfo() const
{
    return dynamic_cast<CBasicVideoInfo*>(m_pStreamInfo.get());
}

CBasicAudioInfo* CSrcStream::GetAudioInfo() const
{
    return dynamic_cast<CBasicAudioInfo*>(m_pStreamInfo.get());
}

} // namespace bnx
