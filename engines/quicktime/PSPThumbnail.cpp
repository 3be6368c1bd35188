/*
 * Turns one BGR frame into a small JPEG on disk. WritePSPThumbnail repacks the frame into 32-bit
 * pixels, has the scaler shrink them, unpacks the result to tight RGB rows and hands those to
 * CompressRgb, which drives libjpeg on an open stdio stream. The bytes go to a temporary file that
 * takes the final name last, so each earlier failure only has to drop that file. libjpeg errors
 * come back as false through a longjmp into CompressRgb.
 */
#include "engines/quicktime/PSPThumbnail.h"

#include "engines/quicktime/2PassScale.h"
#include "engines/quicktime/QuickTimeTempFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include <jpeglib.h>

namespace bnx {

std::filesystem::path PSPThumbnailPath(const std::filesystem::path& destination)
{
    std::filesystem::path p = destination;
    p.replace_extension(".THM");
    return p;
}

namespace {

// manager must stay the first member: libjpeg only knows the jpeg_error_mgr pointer, and
// OnJpegError casts it back to JpegError to reach jump.
struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] void OnJpegError(j_common_ptr info)
{
    // The library's own handler ends the process; a thumbnail is not worth that.
    std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

void IgnoreJpegMessage(j_common_ptr) {}

// No C++ object with a destructor lives in this frame: longjmp leaves it from inside libjpeg.
bool CompressRgb(const uint8_t* rgb, std::FILE* out)
{
    jpeg_compress_struct info;
    JpegError error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = OnJpegError;
    error.manager.output_message = IgnoreJpegMessage;
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, out);
    info.image_width = PSP_THUMBNAIL_WIDTH;
    info.image_height = PSP_THUMBNAIL_HEIGHT;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 100, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        // jpeg_write_scanlines advances next_scanline, which ends the loop. Row 2 starts at byte 2
        // * 160 * 3 = 960. The cast is needed because JSAMPROW is not const, though compression
        // only reads the row.
        JSAMPROW row = const_cast<JSAMPROW>(rgb + size_t(info.next_scanline) * PSP_THUMBNAIL_WIDTH * 3);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

} // namespace

bool WritePSPThumbnail(const uint8_t* frame, int width, int height, size_t stride,
                       const std::filesystem::path& thumbnailPath, const std::filesystem::path& tempParent)
{
    if (!frame || width <= 0 || height <= 0 || stride < size_t(width) * 3)
        return false;
    std::unique_ptr<uint32_t[]> pixels(new (std::nothrow) uint32_t[size_t(width) * size_t(height)]);
    std::unique_ptr<uint8_t[]> rgb(new (std::nothrow) uint8_t[PSP_THUMBNAIL_WIDTH * PSP_THUMBNAIL_HEIGHT * 3]);
    if (!pixels || !rgb)
        return false;
    // Lowest byte first: R, G, B, 0 (from the frame's B, G, R).
    for (int y = 0; y < height; ++y) {
        // Stepping by stride skips padding at the end of each row; the packed copy has none.
        const uint8_t* in = frame + size_t(y) * stride;
        uint32_t* out = pixels.get() + size_t(y) * size_t(width);
        for (int x = 0; x < width; ++x, in += 3)
            out[x] = uint32_t(in[2]) | (uint32_t(in[1]) << 8) | (uint32_t(in[0]) << 16);
    }
    C2PassScale<CBoxFilter> scaler;
    const auto small = scaler.Scale(pixels.get(), uint32_t(width), uint32_t(height), PSP_THUMBNAIL_WIDTH,
                                    PSP_THUMBNAIL_HEIGHT);
    if (!small)
        return false;
    // Undoes the packing: 0x00332211 gives R 0x11, G 0x22, B 0x33.
    for (size_t i = 0; i < size_t(PSP_THUMBNAIL_WIDTH) * PSP_THUMBNAIL_HEIGHT; ++i) {
        rgb[i * 3] = uint8_t(small[i]);
        rgb[i * 3 + 1] = uint8_t(small[i] >> 8);
        rgb[i * 3 + 2] = uint8_t(small[i] >> 16);
    }

    const auto temp = MakeQuickTimeTempFile("Ov", ".THM", tempParent);
    if (!temp)
        return false;
    std::FILE* out = std::fopen(temp->c_str(), "wb");
    bool ok = out != nullptr;
    if (ok) {
        ok = CompressRgb(rgb.get(), out);
        // ok stands last in both lines so that the flush and the close run even after a failed
        // compression; either can still report a write error that stdio had buffered.
        ok = std::fflush(out) == 0 && !std::ferror(out) && ok;
        ok = std::fclose(out) == 0 && ok;
    }
    if (ok) {
        ::chmod(temp->c_str(), 0644);
        ok = MoveFileReplacing(*temp, thumbnailPath);
    }
    if (!ok)
        ::unlink(temp->c_str());
    return ok;
}

} // namespace bnx
