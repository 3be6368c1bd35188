#pragma once
// The NEC MPEG-2 engine (engine id 6): writes MPEG-2 program streams with AC3 audio through the NEC plug-in library. Writer only.
//
// Until the engine is built, this stand-in has no library to bind: Init answers
// RC_NO_LIBRARY, so the engine factory logs it and leaves it out, as on a machine where the
// engine's outside library is missing.
#include "engine/model/AVEngine.h"

namespace bnx {

class NECMpeg2Engine : public CAVEngine {
public:
    NECMpeg2Engine();
    ~NECMpeg2Engine() override = default;

    int32_t Init() override;
    int32_t CreateWriter(CDestFile* file, platform::dshow::IGraphBuilder* graph, CAVWriter*& writer,
                         uint32_t flags) override;
};

} // namespace bnx
