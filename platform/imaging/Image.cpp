// The imaging kit on GraphicsMagick++. Magick++ reports failures by exceptions; they end here
// and leave as result codes.
#include "platform/imaging/Image.h"

#include "platform/imaging/KitAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Magick++.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <system_error>

namespace platform::imaging {

// Held behind a pointer so that Image.h needs no Magick++ header.
struct Image::Impl {
    Magick::Image image;
};

// The way in to the pixels for the free functions below. It gives a writable reference even from a
// const Image, so a function that promises not to change its source has to copy first, as Encode
// does. m_impl must not be null, which it is after a move.
struct ImageAccess {
    static Magick::Image& Of(const Image& image) { return image.m_impl->image; }
};

namespace {


// The BMP variants fold into one value. An empty name means the kit settled on no format, while a
// name outside the list gives Other.
Format FormatOf(const std::string& magick)
{
    if (magick == "JPEG")
        return Format::Jpeg;
    if (magick == "PNG")
        return Format::Png;
    if (magick == "GIF")
        return Format::Gif;
    if (magick == "BMP" || magick == "BMP2" || magick == "BMP3")
        return Format::Bmp;
    if (magick == "TIFF")
        return Format::Tiff;
    return magick.empty() ? Format::Unknown : Format::Other;
}

// Derives the figure from the decoded image's properties. The palette test comes first because a
// palette picture also has a colour space, and would otherwise be counted by its channels.
int BitsPerPixelOf(const Magick::Image& image)
{
    const MagickLib::Image* raw = image.constImage();
    const int depth = static_cast<int>(raw->depth ? raw->depth : 8);
    const int alpha = raw->matte ? depth : 0;
    if (raw->storage_class == MagickLib::PseudoClass && raw->colors > 0 && raw->colors <= 256) {
        // Index width: 2 colours take 1 bit, 3 to 16 take 4, 17 to 256 take 8. A 16-colour palette
        // with alpha therefore gives 4 + 8 = 12.
        const int bits = raw->colors <= 2 ? 1 : raw->colors <= 16 ? 4 : 8;
        return bits + (raw->matte ? 8 : 0);
    }
    // is_grayscale is not set by a ping, so only the colour space counts.
    if (raw->colorspace == MagickLib::GRAYColorspace)
        return depth + alpha;
    if (raw->colorspace == MagickLib::CMYKColorspace)
        return 4 * depth;
    // At depth 8 this is 24, or 32 with alpha; at depth 16 without alpha it is 48.
    return 3 * depth + alpha;
}

// Starts from what the kit reports, then lets the JPEG or PNG header attributes overrule it. An
// attribute that is absent converts to 0, which leaves the general figures standing.
void FillInfo(Magick::Image& image, ImageInfo& info)
{
    info.width = static_cast<int>(image.columns());
    info.height = static_cast<int>(image.rows());
    info.bitsPerPixel = BitsPerPixelOf(image);
    info.format = FormatOf(image.magick());
    info.hasAlpha = image.matte();
    if (info.format == Format::Jpeg) {
        // JPEG colour spaces: 1 grey, 2 RGB, 3 YCbCr, 4 CMYK, 5 YCCK.
        const int space = std::atoi(image.attribute("JPEG-Colorspace").c_str());
        if (space == 1)
            info.bitsPerPixel = 8;
        else if (space == 2 || space == 3)
            info.bitsPerPixel = 24;
        else if (space == 4 || space == 5)
            info.bitsPerPixel = 32;
    } else if (info.format == Format::Png) {
        // The decoder reduces what it reads; the file's own header says what it holds.
        const int colourType = std::atoi(image.attribute("png:IHDR.color-type-orig").c_str());
        const int bitDepth = std::atoi(image.attribute("png:IHDR.bit-depth-orig").c_str());
        // Channels by PNG colour type: 0 grey, 2 RGB, 3 palette index, 4 grey with alpha, 6 RGB
        // with alpha. Types 1 and 5 do not exist and hold 0, which the test below rejects. Type 6
        // at depth 8 gives 4 * 8 = 32, and type 3 at depth 4 gives 4.
        static constexpr int kChannels[] = {1, 0, 3, 1, 2, 0, 4};
        // Colour type 0 is a real type as well as the result of an absent attribute; the bit
        // depth, never 0 in a real header, tells the two apart.
        if (colourType >= 0 && colourType <= 6 && kChannels[colourType] > 0 && bitDepth > 0) {
            info.bitsPerPixel = kChannels[colourType] * bitDepth;
            info.hasAlpha = info.hasAlpha || colourType == 4 || colourType == 6;
        }
    }
}

// The Blob takes its own copy, so the kit never holds on to the caller's buffer.
Magick::Blob BlobOf(std::span<const uint8_t> data) { return Magick::Blob(data.data(), data.size()); }

// The kit picks a decoder from the bytes, and some of its decoders run outside programs
// (an HTML page goes to html2ps, PostScript to Ghostscript). Outside input reaches it only when
// its signature is one of the picture formats we serve, and then with that decoder named.
const char* PictureCoderOf(std::span<const uint8_t> d)
{
    // The length is compared first, so input shorter than a signature is a mismatch and is not
    // read past its end.
    auto starts = [&](std::initializer_list<uint8_t> sig) {
        return d.size() >= sig.size() && std::equal(sig.begin(), sig.end(), d.begin());
    };
    if (starts({0xFF, 0xD8, 0xFF}))
        return "JPEG";
    if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}))
        return "PNG";
    if (starts({'G', 'I', 'F', '8', '7', 'a'}) || starts({'G', 'I', 'F', '8', '9', 'a'}))
        return "GIF";
    if (starts({'B', 'M'}))
        return "BMP";
    // TIFF comes in two byte orders: II stores the number 42 low byte first, MM high byte first.
    if (starts({'I', 'I', 0x2A, 0x00}) || starts({'M', 'M', 0x00, 0x2A}))
        return "TIFF";
    return nullptr;
}

// Works only when called before the read. A hint with a side of 0 or less, such as the default
// Size, is ignored and the picture decodes at full size.
void HintSize(Magick::Image& image, Size hint)
{
    if (hint.width > 0 && hint.height > 0)
        image.size(Magick::Geometry(static_cast<unsigned>(hint.width), static_cast<unsigned>(hint.height)));
}

// Flattens by drawing the picture over a canvas of the same size filled with the background, then
// replaces the picture with that canvas. A picture without alpha is left as it is.
void LayOn(Magick::Image& image, uint32_t background)
{
    if (!image.matte())
        return;
    // Exactly enough for the hash sign, six digits and the terminator. The mask drops the top
    // byte, so 0xFF3366CC becomes #3366CC and is not cut short.
    char colour[8];
    std::snprintf(colour, sizeof colour, "#%06X", background & 0xFFFFFFu);
    Magick::Image canvas(Magick::Geometry(image.columns(), image.rows()), Magick::Color(colour));
    canvas.composite(image, 0, 0, Magick::OverCompositeOp);
    canvas.matte(false);
    image = canvas;
}

// The common path of the Save functions. Flattening and format changes happen on a copy, so the
// source stays as it was, and `bytes` is replaced only once encoding has succeeded. A quality of 0
// leaves the kit's default in place.
int Encode(const Image& source, const char* magick, int quality, bool opaque,
           std::vector<uint8_t>& bytes)
{
    // Also catches a moved-from Image, before ImageAccess would follow its null pointer.
    if (source.empty())
        return kErrorFailure;
    return kit::Guarded([&] {
        Magick::Image image = ImageAccess::Of(source);  // shares pixels until changed
        if (opaque)
            LayOn(image, 0xFFFFFF);
        image.magick(magick);
        if (quality > 0)
            image.quality(static_cast<unsigned>(quality));
        Magick::Blob blob;
        image.write(&blob);
        const auto* data = static_cast<const uint8_t*>(blob.data());
        if (!data || blob.length() == 0)
            return kErrorFailure;
        bytes.assign(data, data + blob.length());
        return kSuccess;
    });
}

// Writes the bytes under a temporary name beside `file`, then renames it into place.
int WriteWhole(const std::vector<uint8_t>& bytes, const std::filesystem::path& file)
{
    // Appends to the whole name, so photo.jpg becomes photo.jpg.part. Staying in the same folder
    // keeps the rename within one file system, where it replaces the target in one step.
    std::filesystem::path partial = file;
    partial += ".part";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes the last buffered bytes, so a full disk may show only here. The state is
        // therefore tested after the close; the same test catches a file that could not be opened.
        out.close();
        if (!out) {
            std::error_code ec;
            std::filesystem::remove(partial, ec);
            return kErrorFailure;
        }
    }
    std::error_code ec;
    std::filesystem::rename(partial, file, ec);
    if (ec) {
        std::filesystem::remove(partial, ec);
        return kErrorFailure;
    }
    return kSuccess;
}

// PNG "quality" in the kit: tens digit the zlib level, units digit the row filter (5 adaptive).
int PngQuality(int compression) { return compression > 0 ? std::min(compression, 9) * 10 + 5 : 0; }

} // namespace

// The kit must be initialised before its first image object exists.
Image::Image() : m_impl((kit::Initialize(), std::make_unique<Impl>())) {}
// Defaulted here and not in the header, because unique_ptr can destroy an Impl only where the type
// is complete.
Image::~Image() = default;
Image::Image(Image&&) noexcept = default;
Image& Image::operator=(Image&&) noexcept = default;

// True for a new Image, which holds 0 x 0 pixels, and for a moved-from one, whose pointer is null.
bool Image::empty() const { return !m_impl || m_impl->image.columns() == 0 || m_impl->image.rows() == 0; }
int Image::width() const { return m_impl ? static_cast<int>(m_impl->image.columns()) : 0; }
int Image::height() const { return m_impl ? static_cast<int>(m_impl->image.rows()) : 0; }
int Image::bitsPerPixel() const { return empty() ? 0 : BitsPerPixelOf(m_impl->image); }

int ReadInfo(const std::filesystem::path& file, ImageInfo& info)
{
    std::vector<uint8_t> bytes;
    const int rc = kit::ReadRegularFile(file, UINT64_MAX, bytes);
    return rc == kSuccess ? ReadInfo(bytes, info) : rc;
}

// Pings the data, which reads the header facts and not the pixels. `info` is written only after
// both sides prove non-zero.
int ReadInfo(std::span<const uint8_t> data, ImageInfo& info)
{
    const char* coder = PictureCoderOf(data);
    if (!coder)
        return kErrorFailure;
    return kit::Guarded([&] {
        Magick::Image image;
        // Quiet stops the kit from throwing on mere warnings, so a slightly irregular picture is
        // still read; errors throw as before.
        image.quiet(true);
        image.magick(coder);
        image.ping(BlobOf(data));
        if (image.columns() == 0 || image.rows() == 0)
            return kErrorFailure;
        FillInfo(image, info);
        return kSuccess;
    });
}

// Unlike ReadInfo, an unrecognised signature here means there are no comments, not a failure.
int ReadComments(const std::filesystem::path& file, Comments& comments)
{
    std::vector<uint8_t> bytes;
    const int rc = kit::ReadRegularFile(file, UINT64_MAX, bytes);
    if (rc != kSuccess)
        return rc;
    const char* coder = PictureCoderOf(bytes);
    if (!coder)
        return kErrorNoComments;
    return kit::Guarded([&] {
        Magick::Image image;
        image.quiet(true);
        image.magick(coder);
        image.ping(BlobOf(bytes));
        // Both tables follow the order of CommentType, since the loop below uses one index for the
        // names and the results. Reordering either would put comments under the wrong type.
        static constexpr const char* kExif[] = {"EXIF:Artist", "EXIF:Copyright", "EXIF:DateTime",
                                                "EXIF:ImageDescription"};
        static constexpr const char* kPng[] = {"Author", "Copyright", "Creation Time", "Description"};
        const Format format = FormatOf(image.magick());
        const char* const* names = format == Format::Jpeg ? kExif : format == Format::Png ? kPng : nullptr;
        if (!names)
            return kErrorNoComments;
        for (size_t i = 0; i < comments.size(); ++i)
            comments[i] = image.attribute(names[i]);
        return kSuccess;
    });
}

int Load(const std::filesystem::path& file, Image& image, Size decodeHint)
{
    std::vector<uint8_t> bytes;
    const int rc = kit::ReadRegularFile(file, UINT64_MAX, bytes);
    return rc == kSuccess ? Load(bytes, image, decodeHint) : rc;
}

// Decodes into a local image and hands it over at the end, so a failed decode leaves the caller's
// previous picture in place.
int Load(std::span<const uint8_t> data, Image& image, Size decodeHint)
{
    const char* coder = PictureCoderOf(data);
    if (!coder)
        return kErrorFailure;
    return kit::Guarded([&] {
        Magick::Image decoded;
        decoded.quiet(true);
        decoded.magick(coder);
        HintSize(decoded, decodeHint);
        decoded.read(BlobOf(data));
        if (decoded.columns() == 0 || decoded.rows() == 0)
            return kErrorFailure;
        ImageAccess::Of(image) = decoded;
        return kSuccess;
    });
}

// A picture already at the wanted size returns untouched, which spares it the softening and cost
// of a needless resample.
int Resize(Image& image, Size size)
{
    if (image.empty() || size.width <= 0 || size.height <= 0)
        return kErrorFailure;
    if (size.width == image.width() && size.height == image.height())
        return kSuccess;
    return kit::Guarded([&] {
        Magick::Image& pixels = ImageAccess::Of(image);
        pixels.filterType(Magick::LanczosFilter);
        Magick::Geometry geometry(static_cast<unsigned>(size.width), static_cast<unsigned>(size.height));
        geometry.aspect(true);  // exactly this size: the caller already kept the aspect
        pixels.resize(geometry);
        return kSuccess;
    });
}

// Reads the file once and uses the same bytes for the header and the decode. A 4000 x 3000 picture
// in a 160 x 160 box gives 160 x 120: that size is the decode hint, and Resize then brings
// whatever the decoder returned to exactly it.
int MakeThumbnail(const std::filesystem::path& file, Size box, Image& image, uint32_t background)
{
    std::vector<uint8_t> bytes;
    ImageInfo info;
    int rc = kit::ReadRegularFile(file, UINT64_MAX, bytes);
    if (rc == kSuccess)
        rc = ReadInfo(bytes, info);
    if (rc != kSuccess)
        return rc;
    const Size size = FitWithin({info.width, info.height}, box);
    rc = Load(bytes, image, size);
    if (rc == kSuccess)
        rc = Resize(image, size);
    if (rc != kSuccess)
        return rc;
    // Flattening comes last, so it works on the few pixels of the thumbnail and not on the full
    // picture.
    return kit::Guarded([&] {
        LayOn(ImageAccess::Of(image), background);
        return kSuccess;
    });
}

// The clamp keeps 0 from reaching Encode, where it would mean the kit's default: 0 becomes 1, and
// 150 becomes 100.
int SaveJpeg(const Image& image, std::vector<uint8_t>& bytes, int quality)
{
    return Encode(image, "JPEG", std::clamp(quality, 1, 100), true, bytes);
}

// Compression 6 is passed on as 65 and anything above 9 as 95; 0 or less keeps the kit's default.
int SavePng(const Image& image, std::vector<uint8_t>& bytes, int compression)
{
    return Encode(image, "PNG", PngQuality(compression), false, bytes);
}

// PNG24 makes the kit write plain RGB even where a palette would do.
int SaveOpaquePng(const Image& image, std::vector<uint8_t>& bytes, int compression)
{
    return Encode(image, "PNG24", PngQuality(compression), true, bytes);
}

// Encodes fully in memory first, so a failed encode never touches the disk.
int SaveJpeg(const Image& image, const std::filesystem::path& file, int quality)
{
    std::vector<uint8_t> bytes;
    const int rc = SaveJpeg(image, bytes, quality);
    return rc == kSuccess ? WriteWhole(bytes, file) : rc;
}

int SavePng(const Image& image, const std::filesystem::path& file, int compression)
{
    std::vector<uint8_t> bytes;
    const int rc = SavePng(image, bytes, compression);
    return rc == kSuccess ? WriteWhole(bytes, file) : rc;
}

} // namespace platform::imaging
