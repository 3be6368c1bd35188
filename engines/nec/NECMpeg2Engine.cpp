#include "engines/nec/NECMpeg2Engine.h"

#include "engine/model/EngineDefs.h"
#include "platform/com/HResult.h"

namespace bnx {

NECMpeg2Engine::NECMpeg2Engine() { m_iEngineID = ENGINE_ID_NECMPEG2; }

int32_t NECMpeg2Engine::Init() { return RC_NO_LIBRARY; }

int32_t NECMpeg2Engine::CreateWriter(CDestFile*, platform::dshow::IGraphBuilder*, CAVWriter*& writer, uint32_t)
{
    writer = nullptr;
    return platform::com::E_NOTIMPL;
}

} // namespace bnx
