#pragma once
// platform/mediakits/: the media kits as modules in the program folder (tags with TagLib and
// FFmpeg, pictures with GraphicsMagick) and the facade the service links instead of them.
//
// The tables of entry points that the media kits modules hand to their facade: the tag kit
// (libZorvanTagKit.so: the tag reader, with TagLib and FFmpeg) and the image kit
// (libZorvanImageKit.so: the imaging kit, with GraphicsMagick). Two modules, so that a process
// that only renders pictures loads no decoder of sound and film, and one that only reads songs'
// tags no imaging kit. Internal to platform/mediakits: both sides are built from this one header
// in the same build.
//
// The image kit's pictures are its own Image objects, passed through the table as opaque
// handles.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/imaging/Image.h"
#include "platform/tags/Tagwell.h"

namespace platform::mediakits {

// Raised whenever a table changes, so that a module of another build is refused.
inline constexpr uint32_t kTableVersion = 2;

// Each module's one exported function (extern "C").
inline constexpr const char* kTagKitFunction = "ZorvanTagKitTable";
inline constexpr const char* kTagKitName = "libZorvanTagKit.so";
inline constexpr const char* kImageKitFunction = "ZorvanImageKitTable";
inline constexpr const char* kImageKitName = "libZorvanImageKit.so";

struct TagKit {
    uint32_t version = kTableVersion;
    uint32_t size = sizeof(TagKit);

    // The record of the file, false when nothing could be read.
    bool (*readMetaData)(const std::string& path, tagwell::CMetaData& record);
};

struct ImageKit {
    uint32_t version = kTableVersion;
    uint32_t size = sizeof(ImageKit);

    // Handles to the module's images.
    void* (*newImage)();
    void (*deleteImage)(void* image);
    bool (*empty)(const void* image);
    int (*width)(const void* image);
    int (*height)(const void* image);
    int (*bitsPerPixel)(const void* image);

    int (*readInfoFile)(const std::filesystem::path& file, imaging::ImageInfo& info);
    int (*readInfoBytes)(std::span<const uint8_t> data, imaging::ImageInfo& info);
    int (*readComments)(const std::filesystem::path& file, imaging::Comments& comments);
    int (*loadFile)(const std::filesystem::path& file, void* image, imaging::Size hint);
    int (*loadBytes)(std::span<const uint8_t> data, void* image, imaging::Size hint);
    int (*resize)(void* image, imaging::Size size);
    int (*makeThumbnail)(const std::filesystem::path& file, imaging::Size box, void* image, uint32_t background);
    int (*saveJpegFile)(const void* image, const std::filesystem::path& file, int quality);
    int (*savePngFile)(const void* image, const std::filesystem::path& file, int compression);
    int (*saveJpegBytes)(const void* image, std::vector<uint8_t>& bytes, int quality);
    int (*savePngBytes)(const void* image, std::vector<uint8_t>& bytes, int compression);
    int (*saveOpaquePngBytes)(const void* image, std::vector<uint8_t>& bytes, int compression);
};

} // namespace platform::mediakits
