#pragma once
// The ID3v2 frames of an MPEG audio file as text, read with TagLib. The MP3 tag reader takes these
// where id3lib cannot: id3lib reads no frames of a version 2.4 tag and must never be handed a
// compressed frame. Frame ids come in version 2.4 spelling (TagLib upgrades older tags: TYER
// arrives as TDRC, a 2.3 TCON "(17)" as "17").
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace platform::tags {

// Frame id -> the UTF-8 text of the first frame with that id: a text frame's first string, TXXX's
// value, COMM's and USLT's text, the URL of WXXX and the other URL frames. nullopt when the file
// cannot be opened or has no ID3v2 tag.
std::optional<std::map<std::string, std::string>> ReadId3v2FrameTexts(
    const std::filesystem::path& file);

} // namespace platform::tags
