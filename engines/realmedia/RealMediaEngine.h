#pragma once
// The RealMedia engine (engine id 8): reads and writes RealMedia files through the client and producer libraries.
//
// Until the engine is built, this stand-in has no library to bind: Init answers
// RC_NO_LIBRARY, so the engine factory logs it and leaves it out, as on a machine where the
// engine's outside library is missing.
#include "engine/model/AVEngine.h"

namespace bnx {

class RealMediaEngine : public CAVEngine {
public:
    RealMediaEngine();
    ~RealMediaEngine() override = default;

    int32_t Init() override;
    int32_t CreateWriter(CDestFile* file, platform::dshow::IGraphBuilder* graph, CAVWriter*& writer,
                         uint32_t flags) override;
};

} // namespace bnx
