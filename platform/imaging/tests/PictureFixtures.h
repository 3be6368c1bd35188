#pragma once
// Pictures made at test time with GraphicsMagick's command-line tool, and EXIF fields written
// into JPEG files, shared by the tests of the imaging kit, the media library and the media
// server.
#include <filesystem>
#include <string>
#include <vector>

namespace zorvan::test {

// Makes a width x height picture at `file` (and its missing folders); the format follows the
// extension. `pattern` is a
// picture source of the tool ("gradient:red-blue", "xc:white", "plasma:"). Fails the current
// test (and returns false) when the tool fails.
bool MakePicture(const std::filesystem::path& file, int width, int height,
                 const std::string& pattern = "gradient:red-blue",
                 const std::vector<std::string>& extraOptions = {});

struct ExifFields {
    std::string artist;
    std::string copyright;
    std::string dateTime;     // "2007:06:15 10:20:30"
    std::string description;
};

// Inserts an EXIF block with the non-empty fields right after the JPEG's start marker.
bool AddExif(const std::filesystem::path& jpeg, const ExifFields& fields);

// Inserts an EXIF block whose second IFD holds `thumbnail` (a JPEG file's bytes) as a camera
// stores its thumbnail, right after the JPEG's start marker; big-endian TIFF when `motorola`.
bool AddExifThumbnail(const std::filesystem::path& jpeg, const std::string& thumbnail, bool motorola = false);

// The colour of a picture's middle pixel as 0xRRGGBB (from `gm convert ... txt:-`); -1 when the
// tool cannot read it.
long MiddleColour(const std::filesystem::path& file);

struct PictureFacts {
    int width = 0;
    int height = 0;
    std::string format;  // "JPEG", "PNG"
};

// What `gm identify` says of a picture file; width 0 when it cannot decode it.
PictureFacts IdentifyPicture(const std::filesystem::path& file);

} // namespace zorvan::test
