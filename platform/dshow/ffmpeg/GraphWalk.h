#pragma once
// Walking a built graph for tools and tests: its filters in stream order, a filter's pins, and
// a one-line description of a media type.
#include "platform/dshow/Interfaces.h"

#include <string>
#include <vector>

namespace platform::dshow {

// Sources first (filters with no connected input), then every filter after the one feeding it,
// depth first in pin order; filters not reached that way come last.
std::vector<platform::com::ComPtr<IBaseFilter>> FiltersInStreamOrder(IGraphBuilder* graph);
// The filter's pins in enumeration order.
std::vector<platform::com::ComPtr<IPin>> PinsOf(IBaseFilter* filter);
// The filter a pin belongs to, or null.
platform::com::ComPtr<IBaseFilter> OwnerOf(IPin* pin);
// The graph name of a filter and the name of a pin ("?" when they cannot be read).
std::string FilterName(IBaseFilter* filter);
std::string PinName(IPin* pin);
// "Video/MPEG2_VIDEO MPEG2Video 720x576 25.000 fps aspect 4:3", "Audio/PCM WaveFormatEx ..."
std::string DescribeMediaType(const AM_MEDIA_TYPE& mt);

} // namespace platform::dshow
