#pragma once
// Texts for the result codes of the graph layer, the way a player shows a failed call to a user.
//
// Contract
// - AMGetErrorText answers the text of every VFW_E_/VFW_S_ code of Codes.h and of the common COM
//   codes (E_FAIL, E_POINTER ...); the empty text for a code it has no text for (the caller
//   chooses its own fallback). Texts are one sentence without a line break.
// - The table is static data: every call is thread-safe.
#include "platform/dshow/Codes.h"

#include <string>

namespace platform::dshow {

std::string AMGetErrorText(HRESULT hr);

} // namespace platform::dshow
