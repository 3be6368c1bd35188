#pragma once
// A filter's pins and what a pin says of itself, for the code that walks or builds graphs.
// Each call asks the objects afresh; the results are counted references or plain values.
#include "platform/dshow/Interfaces.h"

#include <vector>

namespace platform::dshow {

// The filter's pins in enumeration order (none for a null filter or a failed enumeration).
std::vector<platform::com::ComPtr<IPin>> PinsOf(IBaseFilter* filter);
// The filter a pin belongs to, or null.
platform::com::ComPtr<IBaseFilter> OwnerOf(IPin* pin);
// The pin's direction; PINDIR_INPUT when the pin does not say.
PIN_DIRECTION DirectionOf(IPin* pin);
bool IsPinConnected(IPin* pin);

} // namespace platform::dshow
