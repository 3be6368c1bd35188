// The facade of the tag reader and the imaging kit: the same functions as platform/tags'
// Tagwell.h and platform/imaging's Image.h, carried out by the tag kit and image kit modules,
// each loaded from the program folder the first time one of its functions is called.
//
// Why: TagLib, FFmpeg and GraphicsMagick with their dependencies take more memory in a process
// that merely maps them (their relocations, data and constructors) than the service needs for
// everything else it keeps. A program that reads and decodes only in helper processes links this
// facade instead of the kits, and its own process maps none of them.
#include "platform/mediakits/MediaKitsTable.h"

#include <dlfcn.h>

#include <cstdio>
#include <memory>

#include "platform/win/CodePage.h"
#include "platform/win/Folders.h"

namespace platform::mediakits {

namespace {

template <class Table>
const Table* LoadTable(const char* name, const char* functionName)
{
    // By its absolute path in the program folder, never through the library search path.
    const std::filesystem::path path = platform::win::ProgramFolder() / name;
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "media kits: cannot load %s: %s\n", path.c_str(), ::dlerror());
        return nullptr;
    }
    using Function = const Table* (*)();
    const auto function = reinterpret_cast<Function>(::dlsym(module, functionName));
    const Table* table = function ? function() : nullptr;
    if (!table || table->version != kTableVersion || table->size != sizeof(Table)) {
        std::fprintf(stderr, "media kits: %s is not of this build\n", path.c_str());
        return nullptr;
    }
    return table;  // the module stays loaded for the rest of the process
}

// Null when a module cannot be loaded: every call then fails as a kit failure would.
const ImageKit* ImageKits()
{
    static const ImageKit* const table = LoadTable<ImageKit>(kImageKitName, kImageKitFunction);
    return table;
}

const TagKit* TagKits()
{
    static const TagKit* const table = LoadTable<TagKit>(kTagKitName, kTagKitFunction);
    return table;
}

} // namespace

} // namespace platform::mediakits

namespace platform::imaging {

using platform::mediakits::ImageKits;

// The module's picture, made on first use: a program that only declares pictures loads nothing.
struct Image::Impl {
    void* kit = nullptr;
    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl()
    {
        if (kit)
            ImageKits()->deleteImage(kit);
    }
};

struct ImageAccess {
    // The module's picture behind `image`, made when it has none; null without the module.
    static void* Kit(Image& image)
    {
        if (!image.m_impl)
            image.m_impl = std::make_unique<Image::Impl>();
        if (!image.m_impl->kit) {
            const auto* table = ImageKits();
            if (!table)
                return nullptr;
            image.m_impl->kit = table->newImage();
        }
        return image.m_impl->kit;
    }
    // Null for a picture that never held pixels.
    static const void* Existing(const Image& image) { return image.m_impl ? image.m_impl->kit : nullptr; }
};

Image::Image() : m_impl(std::make_unique<Impl>()) {}
Image::~Image() = default;
Image::Image(Image&&) noexcept = default;
Image& Image::operator=(Image&&) noexcept = default;

bool Image::empty() const
{
    const void* kit = ImageAccess::Existing(*this);
    return !kit || ImageKits()->empty(kit);
}
int Image::width() const
{
    const void* kit = ImageAccess::Existing(*this);
    return kit ? ImageKits()->width(kit) : 0;
}
int Image::height() const
{
    const void* kit = ImageAccess::Existing(*this);
    return kit ? ImageKits()->height(kit) : 0;
}
int Image::bitsPerPixel() const
{
    const void* kit = ImageAccess::Existing(*this);
    return kit ? ImageKits()->bitsPerPixel(kit) : 0;
}

int ReadInfo(const std::filesystem::path& file, ImageInfo& info)
{
    const auto* table = ImageKits();
    return table ? table->readInfoFile(file, info) : kErrorFailure;
}

int ReadInfo(std::span<const uint8_t> data, ImageInfo& info)
{
    const auto* table = ImageKits();
    return table ? table->readInfoBytes(data, info) : kErrorFailure;
}

int ReadComments(const std::filesystem::path& file, Comments& comments)
{
    const auto* table = ImageKits();
    return table ? table->readComments(file, comments) : kErrorFailure;
}

int Load(const std::filesystem::path& file, Image& image, Size decodeHint)
{
    void* kit = ImageAccess::Kit(image);
    return kit ? ImageKits()->loadFile(file, kit, decodeHint) : kErrorFailure;
}

int Load(std::span<const uint8_t> data, Image& image, Size decodeHint)
{
    void* kit = ImageAccess::Kit(image);
    return kit ? ImageKits()->loadBytes(data, kit, decodeHint) : kErrorFailure;
}

int Resize(Image& image, Size size)
{
    void* kit = ImageAccess::Kit(image);
    return kit ? ImageKits()->resize(kit, size) : kErrorFailure;
}

int MakeThumbnail(const std::filesystem::path& file, Size box, Image& image, uint32_t background)
{
    void* kit = ImageAccess::Kit(image);
    return kit ? ImageKits()->makeThumbnail(file, box, kit, background) : kErrorFailure;
}

// A picture that never held pixels is empty, which the kit refuses to save.
int SaveJpeg(const Image& image, const std::filesystem::path& file, int quality)
{
    const void* kit = ImageAccess::Existing(image);
    return kit ? ImageKits()->saveJpegFile(kit, file, quality) : kErrorFailure;
}

int SavePng(const Image& image, const std::filesystem::path& file, int compression)
{
    const void* kit = ImageAccess::Existing(image);
    return kit ? ImageKits()->savePngFile(kit, file, compression) : kErrorFailure;
}

int SaveJpeg(const Image& image, std::vector<uint8_t>& bytes, int quality)
{
    const void* kit = ImageAccess::Existing(image);
    return kit ? ImageKits()->saveJpegBytes(kit, bytes, quality) : kErrorFailure;
}

int SavePng(const Image& image, std::vector<uint8_t>& bytes, int compression)
{
    const void* kit = ImageAccess::Existing(image);
    return kit ? ImageKits()->savePngBytes(kit, bytes, compression) : kErrorFailure;
}

int SaveOpaquePng(const Image& image, std::vector<uint8_t>& bytes, int compression)
{
    const void* kit = ImageAccess::Existing(image);
    return kit ? ImageKits()->saveOpaquePngBytes(kit, bytes, compression) : kErrorFailure;
}

} // namespace platform::imaging

namespace tagwell {

CMetaDataManager::CMetaDataManager() = default;
CMetaDataManager::~CMetaDataManager() = default;

const CMetaData* CMetaDataManager::ReadMetaData(const std::u16string& path)
{
    return ReadMetaData(platform::win::Utf16ToUtf8(path));
}

const CMetaData* CMetaDataManager::ReadMetaData(const std::string& path)
{
    m_record.reset();
    const auto* table = platform::mediakits::TagKits();
    if (!table)
        return nullptr;
    auto record = std::make_unique<CMetaData>();
    if (!table->readMetaData(path, *record))
        return nullptr;
    m_record = std::move(record);
    return m_record.get();
}

} // namespace tagwell
