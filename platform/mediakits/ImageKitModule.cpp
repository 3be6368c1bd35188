// The image kit module: the imaging kit behind the table of MediaKitsTable.h. Only the table's function is exported; everything linked in stays local, so
// the module's copies never mix with a program's own.
#include "platform/mediakits/MediaKitsTable.h"

namespace {

namespace imaging = platform::imaging;

// Adapts the imaging functions to a table of plain function pointers that a caller fetches through
// one exported function. Pictures cross the boundary as untyped handles: newImage creates one, the
// other entries turn it back into an Image through Of, and deleteImage ends it. Of dereferences
// without a check, so a handle must be non-null and come from this table.
imaging::Image& Of(void* image) { return *static_cast<imaging::Image*>(image); }
const imaging::Image& Of(const void* image) { return *static_cast<const imaging::Image*>(image); }

// Filled once while the module is being loaded, before dlsym can hand out the accessor, and
// constant afterwards. The lambdas capture nothing, which is what lets them convert to function
// pointers.
const platform::mediakits::ImageKit kTable = [] {
    // Version and size come from the member initializers, but the pointers start out
    // indeterminate. An entry added to ImageKit must therefore be assigned here too.
    platform::mediakits::ImageKit table;
    // The return type is spelled out because a lambda returning Image* would not convert to a
    // pointer to a function returning void*.
    table.newImage = []() -> void* { return new imaging::Image(); };
    // The cast back is needed for the destructor to run, and deleting here pairs with the module's
    // own new.
    table.deleteImage = [](void* image) { delete static_cast<imaging::Image*>(image); };
    table.empty = [](const void* image) { return Of(image).empty(); };
    table.width = [](const void* image) { return Of(image).width(); };
    table.height = [](const void* image) { return Of(image).height(); };
    table.bitsPerPixel = [](const void* image) { return Of(image).bitsPerPixel(); };
    // The file and byte entries have separate names because a table member cannot be overloaded;
    // the parameter type picks the ReadInfo overload.
    table.readInfoFile = [](const std::filesystem::path& file, imaging::ImageInfo& info) {
        return imaging::ReadInfo(file, info);
    };
    table.readInfoBytes = [](std::span<const uint8_t> data, imaging::ImageInfo& info) {
        return imaging::ReadInfo(data, info);
    };
    table.readComments = [](const std::filesystem::path& file, imaging::Comments& comments) {
        return imaging::ReadComments(file, comments);
    };
    table.loadFile = [](const std::filesystem::path& file, void* image, imaging::Size hint) {
        return imaging::Load(file, Of(image), hint);
    };
    table.loadBytes = [](std::span<const uint8_t> data, void* image, imaging::Size hint) {
        return imaging::Load(data, Of(image), hint);
    };
    table.resize = [](void* image, imaging::Size size) { return imaging::Resize(Of(image), size); };
    table.makeThumbnail = [](const std::filesystem::path& file, imaging::Size box, void* image, uint32_t background) {
        return imaging::MakeThumbnail(file, box, Of(image), background);
    };
    table.saveJpegFile = [](const void* image, const std::filesystem::path& file, int quality) {
        return imaging::SaveJpeg(Of(image), file, quality);
    };
    table.savePngFile = [](const void* image, const std::filesystem::path& file, int compression) {
        return imaging::SavePng(Of(image), file, compression);
    };
    table.saveJpegBytes = [](const void* image, std::vector<uint8_t>& bytes, int quality) {
        return imaging::SaveJpeg(Of(image), bytes, quality);
    };
    table.savePngBytes = [](const void* image, std::vector<uint8_t>& bytes, int compression) {
        return imaging::SavePng(Of(image), bytes, compression);
    };
    table.saveOpaquePngBytes = [](const void* image, std::vector<uint8_t>& bytes, int compression) {
        return imaging::SaveOpaquePng(Of(image), bytes, compression);
    };
    return table;
}();

} // namespace

extern "C" __attribute__((visibility("default"))) const platform::mediakits::ImageKit* ZorvanImageKitTable()
{
    // The table belongs to the module, so the pointer is valid only while the module stays loaded.
    return &kTable;
}
