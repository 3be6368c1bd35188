#pragma once
// The result codes the media library returns: 0 success, negative failure. The library never
// returns a raw SQLite code: an SQLite failure is E_UNEXPECTED, and the SQLite code itself is
// kept as the library's last result (CMediaLibrary::GetLastResult).
#include "platform/com/HResult.h"

using platform::com::E_FAIL;
using platform::com::E_INVALIDARG;
using platform::com::E_OUTOFMEMORY;
using platform::com::E_POINTER;
using platform::com::E_UNEXPECTED;
using platform::com::FAILED;
using platform::com::HRESULT;
using platform::com::S_FALSE;
using platform::com::S_OK;
using platform::com::SUCCEEDED;
