// Sizes fitted into a box: plain arithmetic, on its own so that what links the kit's facade
// (platform/mediakits) computes sizes without loading the kit.
#include "platform/imaging/Image.h"

#include <algorithm>

namespace platform::imaging {

Size FitWithin(Size picture, Size box)
{
    if (picture.width <= 0 || picture.height <= 0)
        return picture;
    double width = picture.width;
    double height = picture.height;
    if (box.width > 0 && width > box.width) {
        height = height * box.width / width;
        width = box.width;
    }
    if (box.height > 0 && height > box.height) {
        width = width * box.height / height;
        height = box.height;
    }
    return {std::max(1, static_cast<int>(width)), std::max(1, static_cast<int>(height))};
}

} // namespace platform::imaging
