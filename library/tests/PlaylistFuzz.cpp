// libFuzzer target: playlist files come from anywhere a user saved them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "library/PlaylistFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> list;
    ParseM3uText(text, "/lists/", list);
    for (const auto& entry : list)
        ResolvePlaylistEntry(entry, "/lists/");
    list.clear();
    ParsePlsText(text, "/lists/", list);
    return 0;
}
