// libFuzzer target: mimeapps.list and desktop files are written by any program of the user's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/desktop/KeyFile.h"

using namespace platform::desktop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Reading and writing back without an edit keeps every byte.
    KeyFile file(text);
    if (file.Text() != text && !(text.empty() && file.Text().empty()))
        std::abort();
    std::optional<std::string> exec = file.Get("Desktop Entry", "Exec");
    if (exec)
        SplitExec(*exec);
    file.Update("Default Applications", "video/x-matroska", [](const std::optional<std::string>& old) {
        return std::optional<std::string>(JoinList(SplitList(old.value_or(""))) + "ours.desktop;");
    });
    // The edited key reads back as written.
    if (file.Get("Default Applications", "video/x-matroska").value_or("").find("ours.desktop;") == std::string::npos)
        std::abort();
    // Any bytes quoted as an Exec argument split back to themselves.
    auto words = SplitExec(QuoteExecArgument(text));
    if (!words || words->size() != 1 || (*words)[0] != text)
        if (!(text.empty() && words && words->size() == 1))
            std::abort();
    return 0;
}
