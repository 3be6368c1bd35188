#pragma once
// The position of a filter that writes a file (a multiplexer, an encoding writer, the file
// writer behind a multiplexer), as the graph asks its renderers how far a run has come.
//
// Contract
// - GetCurrentPosition answers how far in time the samples written reach (Advance, called on
//   the streaming threads, never goes back; ResetMediaTime when a run starts), else what the
//   pin upstream says; the duration, the stop and the time format always come from upstream.
// - A file being written cannot go back: SetPositions and SetRate answer E_NOTIMPL, so seeking
//   the graph never reaches the sources through a writer.
// - Aggregated into its filter (pass the filter's unknown as `outer`); thread-safe.
#include "platform/dshow/PosPassThru.h"

#include <vector>

namespace platform::dshow {

// How far one input of a writer has been written.
struct StreamReach {
    LONGLONG at = -1;   // the furthest sample start written; -1 while none
    bool ended = false; // its end of stream came
};

class CWriterPosition : public CRendererPosPassThru {
public:
    using CRendererPosPassThru::CRendererPosPassThru;
    // The written samples reach `at` (any thread); the position never goes back.
    void Advance(LONGLONG at);
    // The position from how far each input has been written: the least advanced input still
    // running (sound is decoded far ahead of the pictures), once all have ended the furthest;
    // nothing while no input has written anything.
    void AdvanceStreams(const std::vector<StreamReach>& inputs);
    // The furthest sample's start as it is: a writer's sample times are its file's time line,
    // not an offset from where upstream last sought.
    HRESULT GetCurrentPosition(LONGLONG* current) override;
    HRESULT SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) override;
    HRESULT SetRate(double rate) override;

private:
    CCritSec m_advanceLock;
};

} // namespace platform::dshow
