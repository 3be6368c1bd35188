#include "mediaserver/http/ImageVariants.h"

#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "foundation/log/LogClient.h"
#include "library/LibraryObject.h"
#include "library/Thumbnails.h"
#include "platform/imaging/Image.h"
#include "platform/win/Folders.h"

namespace imaging = platform::imaging;

namespace {

// The kit's finest JPEG setting.
constexpr int kFinestJpeg = 95;

const ImageVariant kVariants[] = {
    {0x8000, 160, 160, VariantFormat::Jpeg, kFinestJpeg},
    {0x8001, 160, 160, VariantFormat::Jpeg, kFinestJpeg},
    {0x8002, 640, 480, VariantFormat::Jpeg, kFinestJpeg},
    {0x8003, 1024, 768, VariantFormat::Jpeg, kFinestJpeg},
    {0x8004, 4096, 4096, VariantFormat::Jpeg, kFinestJpeg},
    {0x8005, 48, 48, VariantFormat::Jpeg, kFinestJpeg},
    {0x8006, 120, 120, VariantFormat::Jpeg, kFinestJpeg},
    {0x8007, 48, 48, VariantFormat::Png, 0},
    {0x8008, 120, 120, VariantFormat::Png, 0},
    {0x8009, 160, 160, VariantFormat::Png, 0},
    {0x9003, 0, 0, VariantFormat::Jpeg, kFinestJpeg},
};

// A new, empty, uniquely named file for a rendering; empty when none can be made.
std::string NewRenderingFile(VariantFormat format)
{
    const std::filesystem::path folder = platform::win::GetFolder(platform::win::Folder::Temp);
    if (!platform::win::CreateFolder(folder))
        return {};
    const char* suffix = format == VariantFormat::Png ? ".png" : ".jpg";
    std::string name = (folder / "DIFXXXXXX").string() + suffix;
    const int fd = mkstemps(name.data(), 4);
    if (fd < 0)
        return {};
    ::close(fd);
    return name;
}

} // namespace

const ImageVariant* FindImageVariant(int32_t outerKind)
{
    for (const ImageVariant& variant : kVariants)
        if (variant.outerKind == outerKind)
            return &variant;
    return nullptr;
}

std::string GetVariantFile(CMediaLibrary& library, const CMediaItem& item, int32_t outerKind)
{
    const ImageVariant* variant = FindImageVariant(outerKind);
    if (!variant)
        return {};
    int width = variant->width;
    int height = variant->height;
    if (width == 0 && height == 0) {
        width = item.m_lWidth;
        height = item.m_lHeight;
    }
    return RenderImageVariant(library, item, width, height, variant->format, variant->quality);
}

std::string RenderImageVariant(CMediaLibrary& library, const CMediaItem& item, int width, int height,
                               VariantFormat format, int quality)
{
    std::vector<uint8_t> bytes;
    if (!library::GetThumbnailData(library, item, bytes) || bytes.empty())
        return item.m_strPath;
    imaging::Image picture;
    if (imaging::Load(bytes, picture) != imaging::kSuccess)
        return item.m_strPath;
    bytes = {};

    const std::string output = NewRenderingFile(format);
    if (output.empty()) {
        SERVICE_LOG("RenderImageVariant: cannot create a file in the temporary folder\n");
        return item.m_strPath;
    }
    const imaging::Size size = imaging::FitWithin({picture.width(), picture.height()}, {width, height});
    int rc = imaging::Resize(picture, size);
    if (rc == imaging::kSuccess)
        rc = format == VariantFormat::Png ? imaging::SavePng(picture, output, quality)
                                          : imaging::SaveJpeg(picture, output, quality);
    if (rc != imaging::kSuccess) {
        SERVICE_LOG("RenderImageVariant: cannot write %s (%d)\n", output.c_str(), rc);
        ::unlink(output.c_str());
        return item.m_strPath;
    }
    return output;
}
