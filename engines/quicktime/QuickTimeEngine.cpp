#include "engines/quicktime/QuickTimeEngine.h"

#include "engine/model/EngineDefs.h"
#include "platform/com/HResult.h"

namespace bnx {

QuickTimeEngine::QuickTimeEngine() { m_iEngineID = ENGINE_ID_QUICKTIME; }

int32_t QuickTimeEngine::Init() { return RC_NO_LIBRARY; }

int32_t QuickTimeEngine::CreateWriter(CDestFile*, platform::dshow::IGraphBuilder*, CAVWriter*& writer, uint32_t)
{
    writer = nullptr;
    return platform::com::E_NOTIMPL;
}

} // namespace bnx
