#pragma once
// Walking a built graph for tools and tests: its filters in stream order, the names of filters
// and pins (their pins and owners: Pins.h), and a one-line description of a media type.
#include "platform/dshow/Interfaces.h"
#include "platform/dshow/Pins.h"

#include <string>
#include <vector>

namespace platform::dshow {

// Sources first (filters with no connected input), then every filter after the one feeding it,
// depth first in pin order; filters not reached that way come last.
std::vector<platform::com::ComPtr<IBaseFilter>> FiltersInStreamOrder(IGraphBuilder* graph);
// The graph name of a filter and the name of a pin ("?" when they cannot be read).
std::string FilterName(IBaseFilter* filter);
std::string PinName(IPin* pin);
// "Video/MPEG2_VIDEO MPEG2Video 720x576 25.000 fps aspect 4:3", "Audio/PCM WaveFormatEx ..."
std::string DescribeMediaType(const AM_MEDIA_TYPE& mt);

} // namespace platform::dshow
