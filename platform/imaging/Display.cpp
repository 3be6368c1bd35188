// Pictures for the screen on GraphicsMagick++: content-chosen raster coders only, limits checked
// on the header before decoding, the first frame only, row progress through the kit's monitor.
#include "platform/imaging/Display.h"

#include "platform/imaging/KitAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Magick++.h>

#include <cstring>
#include <mutex>
#include <new>

namespace platform::imaging {

namespace {

// The decode running on this thread: the kit's monitor is one handler for the whole process,
// so it finds its caller's callback here.
struct DecodeContext {
    const DecodeProgress* progress = nullptr;
    bool cancelled = false;
};
thread_local DecodeContext* t_decode = nullptr;

MagickPassFail Monitor(const char* text, const MagickLib::magick_int64_t quantum,
                                  const MagickLib::magick_uint64_t span, MagickLib::ExceptionInfo*)
{
    DecodeContext* context = t_decode;
    if (!context || !context->progress || !*context->progress)
        return MagickPass;
    // Only the reading of rows is progress; later passes (colour conversions) are not.
    if (text && !std::strstr(text, "Load") && !std::strstr(text, "load") && !std::strstr(text, "Read") &&
        !std::strstr(text, "read"))
        return MagickPass;
    if (!(*context->progress)(int64_t(quantum), int64_t(span))) {
        context->cancelled = true;
        return MagickFail;
    }
    return MagickPass;
}

// The kit started, with our monitor as its progress handler.
void InitOnce()
{
    kit::Initialize();
    static std::once_flag once;
    std::call_once(once, [] { MagickLib::SetMonitorHandler(&Monitor); });
}

template <class Operation>
int Guard(Operation&& operation)
{
    InitOnce();
    return kit::Guarded(std::forward<Operation>(operation));
}

Format FormatOfCoder(const std::string& coder)
{
    if (coder == "JPEG")
        return Format::Jpeg;
    if (coder == "PNG")
        return Format::Png;
    if (coder == "GIF")
        return Format::Gif;
    if (coder == "BMP")
        return Format::Bmp;
    if (coder == "TIFF")
        return Format::Tiff;
    return Format::Other;
}

// Reads the header for size and depth; the first frame only.
int Ping(std::span<const uint8_t> data, const std::string& coder, ImageInfo& info, const DisplayLimits& limits)
{
    Magick::Image image;
    image.quiet(true);
    image.magick(coder);
    image.subImage(0);
    image.subRange(1);
    image.ping(Magick::Blob(data.data(), data.size()));
    const int64_t w = int64_t(image.columns()), h = int64_t(image.rows());
    if (w <= 0 || h <= 0)
        return kErrorFailure;
    if (w > limits.maxWidth || h > limits.maxHeight || w * h > limits.maxPixels ||
        DisplayMemoryFor(w, h) > limits.maxMemory)
        return kErrorTooLarge;
    info.width = int(w);
    info.height = int(h);
    info.format = FormatOfCoder(coder);
    info.hasAlpha = image.matte();
    const MagickLib::Image* raw = image.constImage();
    const int depth = int(raw->depth ? raw->depth : 8);
    info.bitsPerPixel = raw->colorspace == MagickLib::GRAYColorspace ? depth : 3 * depth + (raw->matte ? depth : 0);
    return kSuccess;
}

bool Starts(std::span<const uint8_t> d, size_t at, std::initializer_list<uint8_t> sig)
{
    return d.size() >= at + sig.size() && std::equal(sig.begin(), sig.end(), d.begin() + long(at));
}

bool StartsText(std::span<const uint8_t> d, size_t at, const char* text)
{
    const size_t n = std::strlen(text);
    return d.size() >= at + n && std::memcmp(d.data() + at, text, n) == 0;
}

} // namespace

uint64_t DisplayMemoryFor(int64_t width, int64_t height)
{
    // 16-bit quantum pixels (four channels of two bytes) in the kit, four bytes in the copy.
    return uint64_t(width) * uint64_t(height) * 12u;
}

std::string DisplayCoderOf(std::span<const uint8_t> d)
{
    if (Starts(d, 0, {0xFF, 0xD8, 0xFF}))
        return "JPEG";
    if (Starts(d, 0, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}))
        return "PNG";
    if (StartsText(d, 0, "GIF87a") || StartsText(d, 0, "GIF89a"))
        return "GIF";
    if (StartsText(d, 0, "BM"))
        return "BMP";
    if (Starts(d, 0, {'I', 'I', 0x2A, 0x00}) || Starts(d, 0, {'M', 'M', 0x00, 0x2A}))
        return "TIFF";
    if (Starts(d, 0, {0xB1, 0x68, 0xDE, 0x3A}))
        return "DCX";
    if (d.size() >= 4 && d[0] == 0x0A && (d[1] == 0 || (d[1] >= 2 && d[1] <= 5)) && d[2] == 1)
        return "PCX";
    if (Starts(d, 0, {0x00, 0x00, 0x01, 0x00}))
        return "ICO";
    if (Starts(d, 0, {0x00, 0x00, 0x02, 0x00}))
        return "CUR";
    if (d.size() >= 3 && d[0] == 'P' && d[1] >= '1' && d[1] <= '6' && std::isspace(d[2]))
        return "PNM";
    if (Starts(d, 0, {0x01, 0xDA}))
        return "SGI";
    if (Starts(d, 0, {0x59, 0xA6, 0x6A, 0x95}))
        return "SUN";
    if (StartsText(d, 0, "/* XPM */"))
        return "XPM";
    if (StartsText(d, 0, "#define ") && d.size() < (1u << 24))
        return "XBM";
    if (Starts(d, 0, {0xFF, 'W', 'P', 'C'}))
        return "WPG";
    if (Starts(d, 0, {0xD7, 0xCD, 0xC6, 0x9A}))
        return "WMF";
    if (StartsText(d, 2048, "PCD_IPI"))
        return "PCD";
    // A window dump: header size, then version 7, both big-endian 32-bit.
    if (Starts(d, 4, {0x00, 0x00, 0x00, 0x07}) && d.size() >= 100 && d[0] == 0 && d[1] == 0)
        return "XWD";
    // A picture after its 512-byte application header: the picture frame's version opcode.
    if (Starts(d, 522, {0x00, 0x11, 0x02, 0xFF}) || Starts(d, 522, {0x11, 0x01}))
        return "PICT";
    if (StartsText(d, 80, "CT") && d.size() > 1024)
        return "SCT";
    // Targa has no signature: a header whose fields all hold values the format allows.
    if (d.size() >= 18) {
        const uint8_t mapType = d[1], type = d[2], depth = d[16];
        const bool typeOk = type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11;
        const bool depthOk = depth == 8 || depth == 15 || depth == 16 || depth == 24 || depth == 32;
        const int width = d[12] | (d[13] << 8), height = d[14] | (d[15] << 8);
        if (mapType <= 1 && typeOk && depthOk && width > 0 && height > 0 && (mapType == 1) == (type == 1 || type == 9))
            return "TGA";
    }
    return "";
}

namespace {

// The file's bytes (within the limit) and the coder that shows them; a failure's code.
int ReadDisplayFile(const std::filesystem::path& file, const DisplayLimits& limits, std::vector<uint8_t>& bytes,
                    std::string& coder)
{
    const int rc = kit::ReadRegularFile(file, limits.maxFileBytes, bytes);
    if (rc != kSuccess)
        return rc;
    coder = DisplayCoderOf(bytes);
    return coder.empty() ? kErrorUnknownFormat : kSuccess;
}

} // namespace

int ReadDisplayInfo(const std::filesystem::path& file, ImageInfo& info, const DisplayLimits& limits)
{
    std::vector<uint8_t> bytes;
    std::string coder;
    if (const int rc = ReadDisplayFile(file, limits, bytes, coder); rc != kSuccess)
        return rc;
    return Guard([&] { return Ping(bytes, coder, info, limits); });
}

int DecodeForDisplay(const std::filesystem::path& file, DisplayPicture& picture, const DisplayLimits& limits,
                     const DecodeProgress& progress)
{
    std::vector<uint8_t> bytes;
    std::string coder;
    int rc = ReadDisplayFile(file, limits, bytes, coder);
    if (rc != kSuccess)
        return rc;
    DecodeContext context{&progress, false};
    rc = Guard([&] {
        ImageInfo info;
        // The header is checked again on these bytes: the file may have changed since.
        if (const int checked = Ping(bytes, coder, info, limits); checked != kSuccess)
            return checked;
        Magick::Image image;
        image.quiet(true);
        image.magick(coder);
        image.subImage(0);
        image.subRange(1);
        t_decode = &context;
        try {
            image.read(Magick::Blob(bytes.data(), bytes.size()));
        } catch (const Magick::Warning&) {
            // A damaged end (a cut JPEG) still gives the rows that were there.
        } catch (...) {
            t_decode = nullptr;
            throw;
        }
        t_decode = nullptr;
        if (context.cancelled)
            return kErrorCancelled;
        const int64_t w = int64_t(image.columns()), h = int64_t(image.rows());
        if (w <= 0 || h <= 0)
            return kErrorFailure;
        if (w != info.width || h != info.height)
            return kErrorFailure;
        picture.rgba.resize(size_t(w * h * 4));
        image.write(0, 0, unsigned(w), unsigned(h), "RGBA", Magick::CharPixel, picture.rgba.data());
        picture.width = int(w);
        picture.height = int(h);
        picture.info = info;
        return kSuccess;
    });
    t_decode = nullptr;
    if (context.cancelled)
        rc = kErrorCancelled;
    if (rc != kSuccess)
        picture = DisplayPicture{};
    return rc;
}

} // namespace platform::imaging
