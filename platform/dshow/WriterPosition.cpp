/*
 * Keeps a writer's position as the media time registered in the base class: Advance only ever
 * raises it, AdvanceStreams first boils several inputs down to one time, and GetCurrentPosition
 * reads it back or else asks upstream.
 */
#include "platform/dshow/WriterPosition.h"

#include <algorithm>

namespace platform::dshow {

void CWriterPosition::Advance(LONGLONG at)
{
    // Reading and registering must be one step, or a lower time from another thread could
    // overwrite a higher one.
    CAutoLock lock(&m_advanceLock);
    LONGLONG reached = 0;
    if (FAILED(GetMediaTime(&reached, nullptr)) || at > reached)
        RegisterMediaTime(at, at);
}

void CWriterPosition::AdvanceStreams(const std::vector<StreamReach>& inputs)
{
    LONGLONG least = -1, furthest = -1;
    bool running = false;
    for (const StreamReach& r : inputs) {
        furthest = std::max(furthest, r.at);
        if (r.ended)
            continue;
        least = running ? std::min(least, r.at) : r.at;
        running = true;
    }
    // A running input still at -1 holds the result at -1, so the position stays put until it
    // writes. Reaches of 500 and 200 give 200, then 500 once the second has ended.
    const LONGLONG at = running ? least : furthest;
    if (at >= 0)
        Advance(at);
}

HRESULT CWriterPosition::GetCurrentPosition(LONGLONG* current)
{
    if (!current)
        return E_POINTER;
    LONGLONG start = 0;
    if (SUCCEEDED(GetMediaTime(&start, nullptr))) {
        *current = start;
        return S_OK;
    }
    return CPosPassThru::GetCurrentPosition(current);
}

HRESULT CWriterPosition::SetPositions(LONGLONG*, DWORD, LONGLONG*, DWORD)
{
    return E_NOTIMPL;
}

HRESULT CWriterPosition::SetRate(double)
{
    return E_NOTIMPL;
}

} // namespace platform::dshow
