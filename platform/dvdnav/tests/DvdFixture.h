#pragma once
// The fixture disc (make-fixture-disc.sh), made once per build tree and shared by the test
// processes.
#include <filesystem>
#include <string>

namespace dvdfixture {

// The folder holding VIDEO_TS; empty (with the reason) when the disc could not be made.
std::filesystem::path Disc(std::string* error = nullptr);
// The same title 1 on a disc whose title set has a root menu.
std::filesystem::path MenuDisc(std::string* error = nullptr);
// The same title 1, started by the disc, whose end calls the disc's own menu.
std::filesystem::path PostCommandDisc(std::string* error = nullptr);
// Titles 1 and 2 in title sets of their own, started in the disc's menu whose buttons play them.
std::filesystem::path JumpDisc(std::string* error = nullptr);

} // namespace dvdfixture
