#pragma once
// Media made by the ffmpeg CLI for the graph tests (two seconds each) and what ffprobe says
// about them.
#include <filesystem>
#include <string>
#include <vector>

namespace graphfixtures {

// testsrc + sine, MPEG-4 video and MP3 audio in AVI. Empty when ffmpeg cannot make it.
std::filesystem::path MakeAvi(const std::filesystem::path& dir);
// A 16:9 PAL DVD program stream (MPEG-2 video 720x576, AC-3 audio). Empty on failure.
std::filesystem::path MakeVob(const std::filesystem::path& dir);
bool HaveFfmpeg();

// ffprobe's stream indexes of a file.
std::vector<int> ProbeStreamIndexes(const std::filesystem::path& file);
// ffprobe's value of one entry of the first video stream ("width", "display_aspect_ratio").
std::string ProbeVideoEntry(const std::filesystem::path& file, const std::string& entry);

} // namespace graphfixtures
