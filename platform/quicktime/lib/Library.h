#pragma once
// Internals of libqtml.so shared by its source files (never included by the layer's users).
#include "platform/quicktime/QTMLEntryPoints.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <tuple>

struct SwsContext;

namespace qtml {
struct MovieRecord;
}

namespace qtml::lib {

// The codec FFmpeg uses for a QuickTime FourCC of a media type, or AV_CODEC_ID_NONE.
AVCodecID CodecForFourCC(OSType fourcc, bool video);
// The FourCC QuickTime uses for a codec (the first one listed), or 0.
OSType FourCCForCodec(AVCodecID id, bool video);
// Big-endian FourCC from FFmpeg's little-endian tag and back.
OSType FromTag(uint32_t tag);
uint32_t ToTag(OSType fourcc);

// Converts decoded pictures to packed RGB of a given size, set up as FFmpeg's scale filter sets
// itself up (bicubic, the frame's colour matrix and range), so pictures equal ffmpeg's.
class PictureScaler {
public:
    PictureScaler() = default;
    ~PictureScaler();
    PictureScaler(const PictureScaler&) = delete;
    PictureScaler& operator=(const PictureScaler&) = delete;
    // Writes `height` rows of `width` pixels of `format` (BGR24 or RGB24) at `dst`.
    OSErr Convert(const AVFrame* frame, int width, int height, AVPixelFormat format, uint8_t* dst, int stride);

private:
    using Key = std::tuple<int, int, int, int, int, int, int, int>;
    SwsContext* m_pScaler = nullptr;
    Key m_Key{};
};

// Whether a compression session or a sound compressor encodes the codec of a FourCC.
bool CanCompressImages(OSType fourcc);
bool CanCompressSound(OSType fourcc);

// Sets up the component list (once per Initialize).
void BuildComponents();
void ClearComponents();

bool Initialised();

// A movie made by CreateMovieFile whose AddMovieResource succeeded.
bool WrittenToTheEnd(const MovieRecord& movie);
// The matrix of the track whose samples are the file's stream `streamIndex` (a written movie's
// or one read from its file); false when no track has that stream or its matrix is the identity.
bool TrackMatrixOfStream(const MovieRecord& movie, int streamIndex, MatrixRecord* matrix);
uint32_t Version();

// The table entries of each part of the library.
void FillComponents(glue::Table& table);
void FillMovies(glue::Table& table);
void FillSound(glue::Table& table);
void FillImages(glue::Table& table);
void FillGrabber(glue::Table& table);
void FillWriting(glue::Table& table);
void FillCompression(glue::Table& table);
void FillAtoms(glue::Table& table);
void FillExport(glue::Table& table);

} // namespace qtml::lib
