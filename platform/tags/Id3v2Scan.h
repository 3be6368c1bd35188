#pragma once
// A structural check of the ID3v2 tags at the start of a file, made before a tag library parses
// them. It reads no frame content; it answers whether the tag's sizes hold together (tag within
// the file, extended header within the tag, every frame within the tag, sane sizes for the data a
// compressed frame inflates to) and what the parsers will meet (version, compressed frames).
//
// Why: id3lib trusts these sizes, and on 64-bit systems it corrupts memory on any compressed
// frame; TagLib copes but reads whatever is left. A file that fails here is refused whole.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace platform::tags {

struct Id3v2Scan {
    enum class Verdict { NoTag, Sound, Malformed };
    Verdict verdict = Verdict::NoTag;
    int majorVersion = 0;          // 2, 3 or 4: the version of the first tag
    bool compressedFrames = false; // at least one frame is zlib-compressed
    bool extendedHeader = false;   // a tag has an extended header
    bool strayData = false;        // the frames of a tag end in bytes that are neither a frame nor
                                   // padding (TagLib and ffmpeg stop there; id3lib walks on)
    int frameCount = 0;            // frames found before the padding, all tags together
    uint64_t tagBytes = 0;         // bytes taken by the prepended tags, headers and footers included
    std::string problem;           // for Malformed: what does not hold together
};

// `head` is the beginning of the file (at least every prepended tag, or all of a shorter file);
// `fileSize` is the size of the whole file in bytes.
Id3v2Scan ScanId3v2(std::span<const uint8_t> head, uint64_t fileSize);

// Reads the prepended tags of `file` and scans them; a file that cannot be read is Malformed.
Id3v2Scan ScanId3v2File(const std::filesystem::path& file);

} // namespace platform::tags
