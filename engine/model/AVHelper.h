#pragma once
// CAVHelper: the run-time loader of the FFmpeg libraries and the forwarders the engine calls
// for picture conversion and scaling, frame-rate fractions, audio resampling, encoding and
// byte queues. GetAVHelper returns the one process-wide loader.
//
// Contract
// - Nothing is loaded at construction. Load opens libavcodec, libavformat, libswscale and
//   libswresample (the image-conversion and resampling libraries of current FFmpeg stand
//   behind the old picture and audio forwarders), each from its search list, and resolves
//   every entry point by name. Search entries without "/" are sonames found by the system's
//   library search; relative paths are taken relative to the program folder, absolute paths
//   as they stand. The current folder is never searched.
// - Load returns 0, or RC_NO_LIBRARY (-18) when a library is missing, an entry point is
//   missing (libraries and entry points found so far stay), or a library's major version is
//   not the one the engine was built for (its structures would not match). GetLoadError
//   names what was missing.
// - Load runs once, at start-up, before other threads use the loader. The forwarders only
//   read what Load set and may be called from any thread. A forwarder whose entry point was
//   not resolved does nothing and answers its failure value (null, negative, false).
// - Pixel formats are the engine's codes (PixelFormat.h); the forwarders translate them.
// - Memory from av_malloc / avpicture_alloc / the alloc forwarders is freed with their
//   counterparts of the same loader.
#include "engine/model/PixelFormat.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVFrame;
struct AVCodec;
struct AVCodecContext;
struct AVFifo;
struct SwsContext;

namespace bnx {

// The picture header of the engine's picture records: four plane pointers and four line sizes.
struct AVPictureHeader {
    uint8_t* data[4] = {};
    int linesize[4] = {};
};

// A fraction as two 32-bit halves.
struct Rational {
    int32_t num = 0;
    int32_t den = 1;
};

// Opaque contexts of the picture and audio resamplers.
struct ImgReSampleContext;
struct ReSampleContext;

// Where Load looks for each library, in order (see the contract above).
struct AVLibrarySearch {
    std::vector<std::string> avcodec;
    std::vector<std::string> avformat;
    std::vector<std::string> swscale;
    std::vector<std::string> swresample;
};

class CAVHelper {
public:
    CAVHelper();
    explicit CAVHelper(AVLibrarySearch search);
    // Frees the libraries.
    virtual ~CAVHelper();
    CAVHelper(const CAVHelper&) = delete;
    CAVHelper& operator=(const CAVHelper&) = delete;

    // Beside the program, then one folder up, then the system's libraries, for the sonames of
    // the FFmpeg generation the engine was built against.
    static AVLibrarySearch DefaultSearch();
    // What dlopen is given for one search entry.
    static std::string ResolveSearchEntry(const std::string& entry);

    // 0 or RC_NO_LIBRARY; a second call starts again from nothing.
    int32_t Load();
    bool IsLoaded() const { return m_bLoaded; }
    const std::string& GetLoadError() const { return m_szLoadError; }

    // Memory.
    void* av_malloc(size_t size);
    void av_free(void* ptr);
    void* av_mallocz(size_t size);
    void* av_realloc(void* ptr, size_t size);

    // Pictures. img_convert converts `src` into `dst` (both width x height): 0, or -1 when the
    // formats cannot be converted. img_resample_full_init makes a scaler for planar YUV 4:2:0
    // that crops the bands off the input and writes inside the padding of the output (the
    // padding itself is left as it is); null when the sizes leave no picture. The caller
    // closes it with img_resample_close.
    void img_copy(AVPictureHeader* dst, const AVPictureHeader* src, PixelFormat format, int width, int height);
    virtual int img_convert(AVPictureHeader* dst, PixelFormat dstFormat, const AVPictureHeader* src,
                            PixelFormat srcFormat, int width, int height);
    // The same for a stream of pictures: `*scaler` is made on the first picture and kept while
    // the sizes and formats stay, so a picture costs no scaler set-up. The caller frees it with
    // img_convert_close (null allowed), with the same loader.
    int img_convert_cached(SwsContext** scaler, AVPictureHeader* dst, PixelFormat dstFormat,
                           const AVPictureHeader* src, PixelFormat srcFormat, int width, int height);
    void img_convert_close(SwsContext*& scaler);
    virtual ImgReSampleContext* img_resample_full_init(int outWidth, int outHeight, int inWidth, int inHeight,
                                                       int topBand, int bottomBand, int leftBand, int rightBand,
                                                       int padTop, int padBottom, int padLeft, int padRight);
    virtual void img_resample(ImgReSampleContext* context, AVPictureHeader* output, const AVPictureHeader* input);
    virtual void img_resample_close(ImgReSampleContext* context);
    // One buffer for the whole picture: 0 or negative. avpicture_free frees it (null allowed).
    int avpicture_alloc(AVPictureHeader* picture, PixelFormat format, int width, int height);
    void avpicture_free(AVPictureHeader* picture);
    // Points the header into `buffer` (rows packed): the picture's size, negative on failure.
    int avpicture_fill(AVPictureHeader* picture, uint8_t* buffer, PixelFormat format, int width, int height);
    // Copies the picture packed into `dest`: the bytes written, negative when it does not fit.
    int avpicture_layout(const AVPictureHeader* src, PixelFormat format, int width, int height, uint8_t* dest,
                         int destSize);
    // Bytes of a packed picture; negative for sizes or formats that have none.
    int avpicture_get_size(PixelFormat format, int width, int height);

    // Frames: a frame back to its defaults (its references dropped); a new frame; free one.
    void avcodec_get_frame_defaults(AVFrame* frame);
    AVFrame* avcodec_alloc_frame();
    void avcodec_free_frame(AVFrame*& frame);

    // Fractions.
    Rational av_d2q(double value, int max);
    Rational av_sub_q(Rational b, Rational c);
    // 1 when the reduced fraction is exact, 0 when it had to be approximated.
    int av_reduce(int* dstNum, int* dstDen, int64_t num, int64_t den, int64_t max);
    int64_t av_rescale(int64_t a, int64_t b, int64_t c);

    // Audio resampling of interleaved signed 16-bit samples. audio_resample converts
    // `inputSamples` samples per channel into at most `outputCapacity` per channel and returns
    // how many it wrote (negative on failure).
    ReSampleContext* audio_resample_init(int outChannels, int inChannels, int outRate, int inRate);
    int audio_resample(ReSampleContext* context, int16_t* output, int outputCapacity, const int16_t* input,
                       int inputSamples);
    void audio_resample_close(ReSampleContext* context);
    // Stretches or squeezes the output by `sampleDelta` samples over `compensationDistance`.
    int av_resample_compensate(ReSampleContext* context, int sampleDelta, int compensationDistance);

    // The pixel format's name ("yuv420p"), or null.
    const char* avcodec_get_pix_fmt_name(PixelFormat format);

    // Encoding. avcodec_encode_video / _audio hand one frame (audio: frame_size samples per
    // channel, interleaved signed 16-bit) to the encoder and copy what it produced into `buffer`:
    // the bytes written (0 while the encoder holds the input back), or negative on failure or
    // when the output does not fit. A null frame / null samples drains the encoder one packet
    // per call until 0. avcodec_close frees the context and sets it to null.
    AVCodecContext* avcodec_alloc_context();
    const AVCodec* avcodec_find_encoder(int codecId);
    int avcodec_open(AVCodecContext* context, const AVCodec* codec);
    int avcodec_encode_video(AVCodecContext* context, uint8_t* buffer, int bufferSize, const AVFrame* picture);
    int avcodec_encode_audio(AVCodecContext* context, uint8_t* buffer, int bufferSize, const int16_t* samples);
    int avcodec_close(AVCodecContext*& context);

    // A growing byte queue. fifo_read takes exactly `size` bytes (negative when fewer are
    // queued); fifo_write appends (negative when memory runs out).
    AVFifo* fifo_init(size_t size);
    void fifo_free(AVFifo*& fifo);
    size_t fifo_size(const AVFifo* fifo);
    int fifo_read(AVFifo* fifo, uint8_t* buffer, size_t size);
    int fifo_write(AVFifo* fifo, const uint8_t* buffer, size_t size);

private:
    struct Entries;

    void Unload();
    int32_t Missing(std::string what);
    int EncodeFrame(AVCodecContext* context, uint8_t* buffer, int bufferSize, const AVFrame* frame);

    AVLibrarySearch m_Search;
    void* m_hAVCodec = nullptr;
    void* m_hAVFormat = nullptr;
    void* m_hSwScale = nullptr;
    void* m_hSwResample = nullptr;
    std::unique_ptr<Entries> m_pEntries;
    bool m_bLoaded = false;
    std::string m_szLoadError;
};

// The process-wide loader, made (without loading anything) on the first call; null when it
// cannot be allocated. Safe from any thread.
CAVHelper* GetAVHelper();
// Deletes the process-wide loader (the player does so when Load fails); the next
// GetAVHelper makes a new one.
void ReleaseAVHelper();

} // namespace bnx
