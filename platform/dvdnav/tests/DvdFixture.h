#pragma once
// The fixture disc (make-fixture-disc.sh), made once per build tree and shared by the test
// processes.
#include <filesystem>
#include <string>

namespace dvdfixture {

// The folder holding VIDEO_TS; empty (with the reason) when the disc could not be made.
std::filesystem::path Disc(std::string* error = nullptr);

} // namespace dvdfixture
