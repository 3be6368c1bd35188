#pragma once
// The QuickTime engine (engine id 3): reads and writes the QuickTime family (mov, mp4, 3gp, PSP, iPod) through the movie-toolbox library.
//
// Until the engine is built, this stand-in has no library to bind: Init answers
// RC_NO_LIBRARY, so the engine factory logs it and leaves it out, as on a machine where the
// engine's outside library is missing.
#include "engine/model/AVEngine.h"

namespace bnx {

class QuickTimeEngine : public CAVEngine {
public:
    QuickTimeEngine();
    ~QuickTimeEngine() override = default;

    int32_t Init() override;
    int32_t CreateWriter(CDestFile* file, platform::dshow::IGraphBuilder* graph, CAVWriter*& writer,
                         uint32_t flags) override;
};

} // namespace bnx
