/*
 * Walks filters and pins through their COM interfaces, handing back owned pointers or plain
 * values.
 */
#include "platform/dshow/Pins.h"

namespace platform::dshow {

using platform::com::ComPtr;

std::vector<ComPtr<IPin>> PinsOf(IBaseFilter* filter)
{
    std::vector<ComPtr<IPin>> pins;
    ComPtr<IEnumPins> e;
    if (!filter || FAILED(filter->EnumPins(&e)))
        return pins;
    // Next returns a counted pointer and the vector entry takes its own reference, so the raw one
    // is released each round.
    IPin* pin = nullptr;
    while (e->Next(1, &pin, nullptr) == S_OK) {
        pins.emplace_back(pin);
        pin->Release();
    }
    return pins;
}

ComPtr<IBaseFilter> OwnerOf(IPin* pin)
{
    PIN_INFO info;
    if (!pin || FAILED(pin->QueryPinInfo(&info)))
        return nullptr;
    // QueryPinInfo adds a reference to pFilter; it is released once owner holds its own.
    ComPtr<IBaseFilter> owner(info.pFilter);
    if (info.pFilter)
        info.pFilter->Release();
    return owner;
}

PIN_DIRECTION DirectionOf(IPin* pin)
{
    PIN_DIRECTION dir = PINDIR_INPUT;
    pin->QueryDirection(&dir);
    return dir;
}

bool IsPinConnected(IPin* pin)
{
    ComPtr<IPin> peer;
    return SUCCEEDED(pin->ConnectedTo(&peer));
}

} // namespace platform::dshow
