#include "platform/dshow/WriterPosition.h"

namespace platform::dshow {

void CWriterPosition::Advance(LONGLONG start, LONGLONG stop)
{
    CAutoLock lock(&m_advanceLock);
    LONGLONG reached = 0;
    if (FAILED(GetMediaTime(&reached, nullptr)) || start > reached)
        RegisterMediaTime(start, stop);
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
