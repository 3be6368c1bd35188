#pragma once
// MPEG files made by the ffmpeg CLI with its -target presets (one second each), made once per
// build tree and shared by the test processes.
#include <filesystem>
#include <string>

namespace mpegfixtures {

struct Fixture {
    const char* file;      // name in the fixture folder
    const char* target;    // ffmpeg -target
    int formatId;          // the engine's format id of the file
    int width, height;
};
inline constexpr Fixture kFixtures[] = {
    {"pal-dvd.vob", "pal-dvd", 8, 720, 576},
    {"ntsc-dvd.vob", "ntsc-dvd", 7, 720, 480},
    {"pal-svcd.mpg", "pal-svcd", 2, 480, 576},
    {"pal-vcd.mpg", "pal-vcd", 1, 352, 288},
};

// The folder holding every fixture of the table; empty (with the reason) when ffmpeg failed.
std::filesystem::path Folder(std::string* error = nullptr);

} // namespace mpegfixtures
