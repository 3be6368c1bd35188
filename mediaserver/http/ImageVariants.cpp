#include "mediaserver/http/ImageVariants.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "foundation/log/LogClient.h"
#include "library/LibraryObject.h"
#include "library/Thumbnails.h"
#include "mediaserver/http/VariantCache.h"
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

namespace {

// The picture file read whole through one descriptor, with the state it was read in: the
// rendering is filed under exactly the state whose bytes it shows.
bool ReadPicture(const std::string& path, std::vector<uint8_t>& bytes, mediaserver::VariantKey& key)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
              info.st_size < (int64_t{1} << 31);
    if (ok) {
        key.device = static_cast<uint64_t>(info.st_dev);
        key.inode = static_cast<uint64_t>(info.st_ino);
        key.size = static_cast<int64_t>(info.st_size);
        key.modified = int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
        bytes.resize(static_cast<size_t>(info.st_size));
        size_t have = 0;
        while (have < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
            if (n <= 0)
                break;
            have += static_cast<size_t>(n);
        }
        ok = have == bytes.size();
    }
    ::close(fd);
    return ok;
}

// What to decode for a rendering of `size`: the thumbnail a camera stored in the picture when
// it is at least that large and of the picture's shape (a camera may letterbox it), else the
// picture itself. A smaller thumbnail is never enlarged into a rendering.
std::span<const uint8_t> SmallestSource(std::span<const uint8_t> source, const imaging::ImageInfo& info,
                                        imaging::Size size)
{
    const std::span<const uint8_t> thumbnail = imaging::EmbeddedThumbnail(source);
    if (thumbnail.empty())
        return source;
    imaging::ImageInfo facts;
    if (imaging::ReadInfo(thumbnail, facts) != imaging::kSuccess || facts.width < size.width ||
        facts.height < size.height)
        return source;
    // Shapes within 2 % of each other (rounding of the thumbnail's sides).
    const int64_t across = int64_t{facts.width} * info.height;
    const int64_t down = int64_t{facts.height} * info.width;
    if (std::abs(across - down) * 50 > std::max(across, down))
        return source;
    return thumbnail;
}

// Decodes (a JPEG at the smallest scale that still covers the box), resizes and encodes.
bool Render(std::span<const uint8_t> source, int width, int height, VariantFormat format, int quality,
            std::vector<uint8_t>& out)
{
    imaging::ImageInfo info;
    if (imaging::ReadInfo(source, info) != imaging::kSuccess)
        return false;
    const imaging::Size size = imaging::FitWithin({info.width, info.height}, {width, height});
    imaging::Image picture;
    if (imaging::Load(SmallestSource(source, info, size), picture, size) != imaging::kSuccess)
        return false;
    if (imaging::Resize(picture, size) != imaging::kSuccess)
        return false;
    // Laid on white either way, as the library's stored pictures are.
    const int rc = format == VariantFormat::Png ? imaging::SaveOpaquePng(picture, out, quality)
                                                : imaging::SaveJpeg(picture, out, quality);
    return rc == imaging::kSuccess && !out.empty();
}

// The bytes as a new rendering file in the Temp folder; empty when it cannot be written whole.
std::string WriteRendering(std::span<const uint8_t> bytes, VariantFormat format)
{
    const std::string output = NewRenderingFile(format);
    if (output.empty()) {
        SERVICE_LOG("RenderImageVariant: cannot create a file in the temporary folder\n");
        return {};
    }
    const int fd = ::open(output.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    bool ok = fd >= 0;
    size_t done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    if (fd >= 0 && ::close(fd) != 0)
        ok = false;
    if (!ok) {
        SERVICE_LOG("RenderImageVariant: cannot write %s\n", output.c_str());
        ::unlink(output.c_str());
        return {};
    }
    return output;
}

// A picture item renders from its own file, through the variant cache.
std::string RenderPicture(const CMediaItem& item, int width, int height, VariantFormat format, int quality)
{
    std::vector<uint8_t> source;
    mediaserver::VariantKey key;
    if (!ReadPicture(item.m_strPath, source, key))
        return item.m_strPath;
    key.width = width;
    key.height = height;
    key.png = format == VariantFormat::Png;
    key.quality = quality;

    const std::shared_ptr<mediaserver::VariantCache> cache = mediaserver::SharedVariantCache();
    const std::string output = NewRenderingFile(format);
    if (output.empty()) {
        SERVICE_LOG("RenderImageVariant: cannot create a file in the temporary folder\n");
        return item.m_strPath;
    }
    // The new name stands empty until the cached file takes its place.
    ::unlink(output.c_str());
    if (cache->Checkout(key, output))
        return output;

    std::vector<uint8_t> rendered;
    const bool ok = Render(source, width, height, format, quality, rendered);
    source = {};
    if (!ok)
        return item.m_strPath;
    if (cache->Put(key, rendered) && cache->Checkout(key, output))
        return output;
    // Not kept (a full disk, or the cache elsewhere than Temp): sent from a file of its own.
    const std::string written = WriteRendering(rendered, format);
    return written.empty() ? item.m_strPath : written;
}

} // namespace

std::string RenderImageVariant(CMediaLibrary& library, const CMediaItem& item, int width, int height,
                               VariantFormat format, int quality)
{
    if ((item.m_lKind & LibraryKind::AllFiles) == LibraryKind::Image)
        return RenderPicture(item, width, height, format, quality);

    // Audio and video render from the thumbnail stored with them: a row look-up under the
    // library's lock, the decoding outside it.
    std::vector<uint8_t> bytes;
    if (!library::GetThumbnailData(library, item, bytes) || bytes.empty())
        return item.m_strPath;
    std::vector<uint8_t> rendered;
    if (!Render(bytes, width, height, format, quality, rendered))
        return item.m_strPath;
    const std::string written = WriteRendering(rendered, format);
    return written.empty() ? item.m_strPath : written;
}
