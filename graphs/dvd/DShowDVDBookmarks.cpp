#include "graphs/dvd/DShowDVD.h"

using platform::com::E_NOTIMPL;
using platform::com::HRESULT;

std::string CDShowDVD::GetBookmarkFileName() { return {}; }
HRESULT CDShowDVD::SaveDVDBookmark(int) { return E_NOTIMPL; }
HRESULT CDShowDVD::RestoreDVDBookmark(int) { return E_NOTIMPL; }
