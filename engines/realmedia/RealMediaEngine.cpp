#include "engines/realmedia/RealMediaEngine.h"

#include "engine/model/EngineDefs.h"
#include "platform/com/HResult.h"

namespace bnx {

RealMediaEngine::RealMediaEngine() { m_iEngineID = ENGINE_ID_REALMEDIA; }

int32_t RealMediaEngine::Init() { return RC_NO_LIBRARY; }

int32_t RealMediaEngine::CreateWriter(CDestFile*, platform::dshow::IGraphBuilder*, CAVWriter*& writer, uint32_t)
{
    writer = nullptr;
    return platform::com::E_NOTIMPL;
}

} // namespace bnx
