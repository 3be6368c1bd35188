/*
 * Loads four FFmpeg libraries at run time and offers picture, fraction, resampling, encoding and
 * queue calls under older names on top of their entry points. Load opens the first usable
 * candidate of each library, resolves the entry points into one table, then compares major
 * versions with the headers used for the build. The wrappers call through that table and return
 * null, zero or an error, or do nothing, when the pointer they test is null. GetAVHelper creates
 * one shared instance without loading it, so Load comes first; objects made through the table must
 * be closed before Unload, because closing needs it too.
 */
#include "engine/model/AVHelper.h"

#include "engine/model/EngineDefs.h"
#include "foundation/log/LogClient.h"
#include "platform/win/Folders.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/fifo.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libavutil/rational.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>

namespace bnx {

namespace {

constexpr int kLogCategoryLoader = 30;

// The same kernel the FFmpeg command line scales with, so pictures match what users compare
// against.
constexpr int kScaleFlags = SWS_BICUBIC;

// The values index the handles array in Load, so both must keep the same order.
enum Library { Codec, Format, Scale, Resample };

// Every entry point in resolution order, with the library whose handle finds it (a handle also
// finds the symbols of the libraries it depends on, so libavutil comes through libavcodec and
// libavformat). The old generation's names that each group stands in for are in the comments.
#define ZORVAN_AV_ENTRY_POINTS(X)                                                                  \
    /* av_malloc, av_free, av_mallocz, av_realloc */                                               \
    X(Codec, av_malloc)                                                                            \
    X(Codec, av_free)                                                                              \
    X(Codec, av_mallocz)                                                                           \
    X(Codec, av_realloc)                                                                           \
    /* img_copy, avpicture_fill, avpicture_get_size, avpicture_layout, avpicture_alloc/free */     \
    X(Codec, av_image_copy)                                                                        \
    X(Codec, av_image_fill_arrays)                                                                 \
    X(Codec, av_image_get_buffer_size)                                                             \
    X(Codec, av_image_copy_to_buffer)                                                              \
    /* avcodec_get_frame_defaults, avcodec_alloc_frame */                                          \
    X(Codec, av_frame_alloc)                                                                       \
    X(Codec, av_frame_free)                                                                        \
    X(Codec, av_frame_unref)                                                                       \
    X(Codec, av_frame_get_buffer)                                                                  \
    /* av_d2q, av_sub_q, av_reduce, av_rescale */                                                  \
    X(Codec, av_d2q)                                                                               \
    X(Codec, av_sub_q)                                                                             \
    X(Codec, av_reduce)                                                                            \
    X(Codec, av_rescale)                                                                           \
    /* avcodec_get_pix_fmt_name */                                                                 \
    X(Codec, av_get_pix_fmt_name)                                                                  \
    /* avcodec_alloc_context, avcodec_find_encoder, avcodec_open, avcodec_encode_video/audio,     \
       avcodec_close */                                                                            \
    X(Codec, av_channel_layout_default)                                                            \
    X(Codec, av_channel_layout_copy)                                                               \
    X(Codec, av_channel_layout_uninit)                                                             \
    X(Codec, avcodec_alloc_context3)                                                               \
    X(Codec, avcodec_find_encoder)                                                                 \
    X(Codec, avcodec_open2)                                                                        \
    X(Codec, avcodec_send_frame)                                                                   \
    X(Codec, avcodec_receive_packet)                                                               \
    X(Codec, avcodec_free_context)                                                                 \
    X(Codec, av_packet_alloc)                                                                      \
    X(Codec, av_packet_free)                                                                       \
    X(Codec, av_packet_unref)                                                                      \
    /* register_avcodec, avcodec_init, avcodec_register_all: codecs register themselves now;      \
       the version checks take their place */                                                      \
    X(Codec, avutil_version)                                                                       \
    X(Codec, avcodec_version)                                                                      \
    /* img_convert, img_resample_full_init, img_resample, img_resample_close */                    \
    X(Scale, sws_getContext)                                                                       \
    X(Scale, sws_getCachedContext)                                                                 \
    X(Scale, sws_scale)                                                                            \
    X(Scale, sws_freeContext)                                                                      \
    X(Scale, swscale_version)                                                                      \
    /* audio_resample_init, audio_resample, audio_resample_close, av_resample_compensate */        \
    X(Resample, swr_alloc_set_opts2)                                                               \
    X(Resample, swr_init)                                                                          \
    X(Resample, swr_convert)                                                                       \
    X(Resample, swr_free)                                                                          \
    X(Resample, swr_set_compensation)                                                              \
    X(Resample, swresample_version)                                                                \
    /* fifo_init, fifo_free, fifo_size, fifo_read, fifo_write */                                   \
    X(Format, av_fifo_alloc2)                                                                      \
    X(Format, av_fifo_freep2)                                                                      \
    X(Format, av_fifo_can_read)                                                                    \
    X(Format, av_fifo_read)                                                                        \
    X(Format, av_fifo_write)                                                                       \
    X(Format, avformat_version)

template <typename Function>
bool Resolve(void* library, const char* name, Function& slot)
{
    // A null handle is turned away here because dlsym would give it a meaning of its own and
    // search elsewhere.
    void* address = library ? dlsym(library, name) : nullptr;
    if (!address)
        return false;
    // The slot's type decides how the address will be called; dlsym cannot check it, which is why
    // Load also compares major versions.
    slot = reinterpret_cast<Function>(address);
    return true;
}

// For example, "libx" and 3 give "libx.so.3".
std::string Soname(const char* base, int major)
{
    return std::string(base) + ".so." + std::to_string(major);
}

std::vector<std::string> SearchFor(const std::string& soname)
{
    // Order is preference: beside the program, in its parent folder, then the system's search. The
    // first two contain a slash, which is how ResolveSearchEntry tells them from the bare name.
    return {"./" + soname, "../" + soname, soname};
}

// The picture's planes moved by a number of rows and columns; chroma planes of planar
// YUV 4:2:0 move by half.
void OffsetYuv420(const AVPictureHeader& picture, int rows, int columns, uint8_t* planes[4])
{
    // With rows 10, columns 6 and a line size of 720, luma moves 10 * 720 + 6 = 7206 bytes; chroma
    // with line size 360 moves 5 * 360 + 3 = 1803. The cast makes the product pointer-sized. Even
    // offsets keep the planes aligned, as halving 5 gives 2.
    planes[0] = picture.data[0] + static_cast<ptrdiff_t>(rows) * picture.linesize[0] + columns;
    for (int i = 1; i < 3; ++i)
        planes[i] = picture.data[i] + static_cast<ptrdiff_t>(rows / 2) * picture.linesize[i] + columns / 2;
    // YUV 4:2:0 has three planes, but the scaler takes arrays of four.
    planes[3] = nullptr;
}

// Interleaved signed 16-bit samples into a frame of the encoder's sample format.
bool FillAudioFrame(AVFrame& frame, const int16_t* samples, int channels, int count)
{
    // The format is read once from the frame, whose buffers must already be allocated for `count`
    // samples per channel.
    const auto format = static_cast<AVSampleFormat>(frame.format);
    for (int i = 0; i < count; ++i) {
        for (int ch = 0; ch < channels; ++ch) {
            const int16_t value = samples[i * channels + ch];
            // With 2 channels, sample 3 of channel 1 is input item 3 * 2 + 1 = 7; a packed format
            // stores it at index 7 of plane 0, a planar one at index 3 of plane 1.
            const int packedIndex = i * channels + ch;
            switch (format) {
            case AV_SAMPLE_FMT_S16:
                reinterpret_cast<int16_t*>(frame.data[0])[packedIndex] = value;
                break;
            case AV_SAMPLE_FMT_S16P:
                reinterpret_cast<int16_t*>(frame.data[ch])[i] = value;
                break;
            case AV_SAMPLE_FMT_S32:
                // Scales to the full 32-bit range without overflow: 32767 becomes 2147418112 and
                // -32768 becomes -2147483648, the smallest int32_t.
                reinterpret_cast<int32_t*>(frame.data[0])[packedIndex] = static_cast<int32_t>(value) * 65536;
                break;
            case AV_SAMPLE_FMT_S32P:
                reinterpret_cast<int32_t*>(frame.data[ch])[i] = static_cast<int32_t>(value) * 65536;
                break;
            case AV_SAMPLE_FMT_FLT:
                // Maps to the range from -1.0 up to just below 1.0: -32768 gives -1.0 and 16384
                // gives 0.5.
                reinterpret_cast<float*>(frame.data[0])[packedIndex] = static_cast<float>(value) / 32768.0f;
                break;
            case AV_SAMPLE_FMT_FLTP:
                reinterpret_cast<float*>(frame.data[ch])[i] = static_cast<float>(value) / 32768.0f;
                break;
            default:
                // An encoder wanting any other sample format is refused at the first sample, and
                // the caller turns that into EINVAL.
                return false;
            }
        }
    }
    return true;
}

} // namespace

// One function pointer per entry of the list, named after the function and typed from the FFmpeg
// header. The leading :: is needed because CAVHelper has methods with some of the same names. All
// start as null, which the wrappers take as not loaded.
struct CAVHelper::Entries {
#define ZORVAN_AV_DECLARE(library, name) decltype(&::name) name = nullptr;
    ZORVAN_AV_ENTRY_POINTS(ZORVAN_AV_DECLARE)
#undef ZORVAN_AV_DECLARE
};

// The scaler knows only the sizes of the inner areas; the offsets that place those areas inside
// the full pictures are kept here for each img_resample call.
struct ImgReSampleContext {
    SwsContext* sws = nullptr;
    int topBand = 0, leftBand = 0, padTop = 0, padLeft = 0;
    int inHeight = 0;    // rows of the input that are scaled (bands removed)
};

// Wraps the resampler so that callers hold a type of this program; audio_resample_close frees both
// parts.
struct ReSampleContext {
    SwrContext* swr = nullptr;
};

CAVHelper::CAVHelper() : CAVHelper(DefaultSearch())
{
}

// Only stores the search lists and makes an empty table; no library is opened until Load.
CAVHelper::CAVHelper(AVLibrarySearch search) : m_Search(std::move(search)), m_pEntries(std::make_unique<Entries>())
{
}

CAVHelper::~CAVHelper()
{
    Unload();
}

AVLibrarySearch CAVHelper::DefaultSearch()
{
    AVLibrarySearch search;
    // The major numbers come from the headers used for the build, so the search asks only for file
    // names of matching libraries.
    search.avcodec = SearchFor(Soname("libavcodec", LIBAVCODEC_VERSION_MAJOR));
    search.avformat = SearchFor(Soname("libavformat", LIBAVFORMAT_VERSION_MAJOR));
    search.swscale = SearchFor(Soname("libswscale", LIBSWSCALE_VERSION_MAJOR));
    search.swresample = SearchFor(Soname("libswresample", LIBSWRESAMPLE_VERSION_MAJOR));
    return search;
}

std::string CAVHelper::ResolveSearchEntry(const std::string& entry)
{
    // A bare soname goes to the system's search; anything with a folder in it is pinned to an
    // absolute place, so a library lying in whatever folder we were started from never loads.
    if (entry.empty() || entry.find('/') == std::string::npos || entry.front() == '/')
        return entry;
    // Folds the dots away: with the program in /opt/app, "../libx.so.3" becomes /opt/libx.so.3.
    // The result holds a slash, so dlopen takes it as a path and does not search.
    return (platform::win::ProgramFolder() / entry).lexically_normal().string();
}

// The table is emptied before any library is closed, so the wrappers find null pointers from then
// on. Calling it twice is harmless, since the handles are null after the first time. Nothing here
// waits for calls in progress on other threads.
void CAVHelper::Unload()
{
    *m_pEntries = Entries{};
    m_bLoaded = false;
    // The reverse of the order in which Load opens them, so dependants are released before the
    // codec library.
    for (void** handle : {&m_hSwResample, &m_hSwScale, &m_hAVFormat, &m_hAVCodec}) {
        if (*handle)
            dlclose(*handle);
        *handle = nullptr;
    }
}

// The single way out for a failed Load: it keeps the text, logs it and returns the code, so a
// caller can write `return Missing(...)`. Libraries opened so far stay open until the next Unload,
// which a new Load or the destructor runs.
int32_t CAVHelper::Missing(std::string what)
{
    m_szLoadError = std::move(what);
    g_log.PrintA(0, kLogCategoryLoader, "CAVHelper::Load: %s\n", m_szLoadError.c_str());
    return RC_NO_LIBRARY;
}

int32_t CAVHelper::Load()
{
    // Starting from nothing makes a repeated Load a full retry and keeps handles from an earlier
    // attempt from being overwritten and leaked.
    Unload();
    m_szLoadError.clear();

    struct Wanted {
        const char* name;
        const std::vector<std::string>* search;
        // Points at the member itself, so each opened library is recorded at once and Unload can
        // close it even if a later one fails.
        void** handle;
    };
    const Wanted wanted[] = {
        {"libavcodec", &m_Search.avcodec, &m_hAVCodec},
        {"libavformat", &m_Search.avformat, &m_hAVFormat},
        {"libswscale", &m_Search.swscale, &m_hSwScale},
        {"libswresample", &m_Search.swresample, &m_hSwResample},
    };
    for (const Wanted& library : wanted) {
        // This text survives only when the list is empty or holds nothing but empty entries.
        std::string lastError = "no candidates";
        for (const std::string& entry : *library.search) {
            const std::string path = ResolveSearchEntry(entry);
            if (path.empty())
                continue;
            // Kept mapped after the last dlclose: the codec libraries and what they pull in set
            // up process-wide state when they load, which unmapping would leave dangling.
            if ((*library.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)))
                break;
            // dlerror hands out its message once and may return null, so the result is kept in a
            // variable and the path stands in for it.
            const char* error = dlerror();
            // Each failure replaces the one before, so the report names the last candidate; with
            // the default search that is the bare soname.
            lastError = error ? error : path;
        }
        if (!*library.handle)
            return Missing(std::string(library.name) + " not found (" + lastError + ")");
    }

    // Listed in the order of the Library enum, which indexes it in the macro below.
    void* const handles[] = {m_hAVCodec, m_hAVFormat, m_hSwScale, m_hSwResample};
    Entries& e = *m_pEntries;
// Expands to one check per entry point, each able to leave Load, so the first missing name is the
// one reported.
#define ZORVAN_AV_RESOLVE(library, name)     \
    if (!Resolve(handles[library], #name, e.name)) \
        return Missing("entry point " #name " not found");
    ZORVAN_AV_ENTRY_POINTS(ZORVAN_AV_RESOLVE)
#undef ZORVAN_AV_RESOLVE

    struct Version {
        const char* name;
        unsigned found;
        unsigned wantedMajor;
    };
    // Calling these functions is possible only after the loop above has filled the table.
    // libavutil is never opened by name, but it came in with the others and its structures are
    // shared, so it is checked too.
    const Version versions[] = {
        {"libavutil", e.avutil_version(), LIBAVUTIL_VERSION_MAJOR},
        {"libavcodec", e.avcodec_version(), LIBAVCODEC_VERSION_MAJOR},
        {"libavformat", e.avformat_version(), LIBAVFORMAT_VERSION_MAJOR},
        {"libswscale", e.swscale_version(), LIBSWSCALE_VERSION_MAJOR},
        {"libswresample", e.swresample_version(), LIBSWRESAMPLE_VERSION_MAJOR},
    };
    // FFmpeg packs a version as major << 16 | minor << 8 | micro: 3.2.100 is 197220, and 197220 >>
    // 16 is 3. Only the major number counts, as structure layouts may change with it.
    for (const Version& version : versions)
        if ((version.found >> 16) != version.wantedMajor)
            return Missing(std::string(version.name) + " has major version " + std::to_string(version.found >> 16) +
                           ", the engine needs " + std::to_string(version.wantedMajor));

    // Set last, so a Load that failed anywhere leaves it false.
    m_bLoaded = true;
    return RC_OK;
}

// Memory ---------------------------------------------------------------------------------

void* CAVHelper::av_malloc(size_t size)
{
    // The block must go back through av_free, not the C library's free, because FFmpeg may
    // allocate with its own alignment.
    return m_pEntries->av_malloc ? m_pEntries->av_malloc(size) : nullptr;
}

void CAVHelper::av_free(void* ptr)
{
    if (m_pEntries->av_free)
        m_pEntries->av_free(ptr);
}

void* CAVHelper::av_mallocz(size_t size)
{
    return m_pEntries->av_mallocz ? m_pEntries->av_mallocz(size) : nullptr;
}

void* CAVHelper::av_realloc(void* ptr, size_t size)
{
    // On null the old block is still allocated and still the caller's, so the result must not
    // overwrite the only pointer to it.
    return m_pEntries->av_realloc ? m_pEntries->av_realloc(ptr, size) : nullptr;
}

// Pictures -------------------------------------------------------------------------------

void CAVHelper::img_copy(AVPictureHeader* dst, const AVPictureHeader* src, PixelFormat format, int width, int height)
{
    const int fmt = ToFFmpegPixelFormat(format);
    // A negative format number stands for one that cannot be handed to FFmpeg; the call then
    // leaves the destination as it was.
    if (!m_pEntries->av_image_copy || !dst || !src || fmt < 0 || width <= 0 || height <= 0)
        return;
    m_pEntries->av_image_copy(dst->data, dst->linesize, const_cast<const uint8_t**>(src->data), src->linesize,
                              static_cast<AVPixelFormat>(fmt), width, height);
}

int CAVHelper::img_convert(AVPictureHeader* dst, PixelFormat dstFormat, const AVPictureHeader* src,
                           PixelFormat srcFormat, int width, int height)
{
    // A scaler used for one picture only; for a run of pictures img_convert_cached saves building
    // it each time.
    SwsContext* scaler = nullptr;
    const int result = img_convert_cached(&scaler, dst, dstFormat, src, srcFormat, width, height);
    img_convert_close(scaler);
    return result;
}

int CAVHelper::img_convert_cached(SwsContext** scaler, AVPictureHeader* dst, PixelFormat dstFormat,
                                  const AVPictureHeader* src, PixelFormat srcFormat, int width, int height)
{
    // The caller starts with a null scaler, passes the same variable for each picture and ends
    // with img_convert_close. A -1 from the argument check leaves the scaler untouched, so it
    // still has to be closed.
    const Entries& e = *m_pEntries;
    const int from = ToFFmpegPixelFormat(srcFormat);
    const int to = ToFFmpegPixelFormat(dstFormat);
    if (!e.sws_getCachedContext || !scaler || !dst || !src || from < 0 || to < 0 || width <= 0 || height <= 0)
        return -1;
    // Hands back the same context while nothing changed; frees it and makes another otherwise
    // (and frees it when no context can be made, leaving null).
    *scaler = e.sws_getCachedContext(*scaler, width, height, static_cast<AVPixelFormat>(from), width, height,
                                     static_cast<AVPixelFormat>(to), kScaleFlags, nullptr, nullptr, nullptr);
    if (!*scaler)
        return -1;
    // Returns the number of rows written, so anything above 0 counts as success and is mapped to
    // 0.
    const int rows = e.sws_scale(*scaler, src->data, src->linesize, 0, height, dst->data, dst->linesize);
    return rows > 0 ? 0 : -1;
}

void CAVHelper::img_convert_close(SwsContext*& scaler)
{
    if (scaler && m_pEntries->sws_freeContext)
        m_pEntries->sws_freeContext(scaler);
    // Cleared even when nothing could be freed, so the caller's variable never keeps a stale
    // pointer.
    scaler = nullptr;
}

ImgReSampleContext* CAVHelper::img_resample_full_init(int outWidth, int outHeight, int inWidth, int inHeight,
                                                      int topBand, int bottomBand, int leftBand, int rightBand,
                                                      int padTop, int padBottom, int padLeft, int padRight)
{
    const Entries& e = *m_pEntries;
    // The bands are cut from the input and the pads kept free in the output: 480 input rows with
    // bands of 60 and 60 leave 360 to scale, and 480 output rows with pads of 60 and 60 receive
    // 360.
    const int inW = inWidth - leftBand - rightBand;
    const int inH = inHeight - topBand - bottomBand;
    const int outW = outWidth - padLeft - padRight;
    const int outH = outHeight - padTop - padBottom;
    // Negative bands or pads are refused because they would enlarge the area beyond the picture
    // and make the later plane offsets point before its start.
    if (!e.sws_getContext || inW <= 0 || inH <= 0 || outW <= 0 || outH <= 0 || topBand < 0 || bottomBand < 0 ||
        leftBand < 0 || rightBand < 0 || padTop < 0 || padBottom < 0 || padLeft < 0 || padRight < 0)
        return nullptr;
    auto* context = new (std::nothrow) ImgReSampleContext;
    if (!context)
        return nullptr;
    context->sws = e.sws_getContext(inW, inH, AV_PIX_FMT_YUV420P, outW, outH, AV_PIX_FMT_YUV420P, kScaleFlags,
                                    nullptr, nullptr, nullptr);
    if (!context->sws) {
        delete context;
        return nullptr;
    }
    // The bottom and right values need no storing, as they are already part of the sizes given to
    // the scaler.
    context->topBand = topBand;
    context->leftBand = leftBand;
    context->padTop = padTop;
    context->padLeft = padLeft;
    context->inHeight = inH;
    return context;
}

void CAVHelper::img_resample(ImgReSampleContext* context, AVPictureHeader* output, const AVPictureHeader* input)
{
    if (!context || !output || !input || !m_pEntries->sws_scale)
        return;
    uint8_t* in[4];
    uint8_t* out[4];
    // Only the start addresses move; the line sizes stay those of the full pictures, so stepping
    // one row passes over the side bands and pads. The padded border of the output is not written,
    // and whatever it held remains.
    OffsetYuv420(*input, context->topBand, context->leftBand, in);
    OffsetYuv420(*output, context->padTop, context->padLeft, out);
    m_pEntries->sws_scale(context->sws, in, input->linesize, 0, context->inHeight, out, output->linesize);
}

void CAVHelper::img_resample_close(ImgReSampleContext* context)
{
    if (!context)
        return;
    // The scaler must be freed before the structure that holds the only pointer to it.
    if (m_pEntries->sws_freeContext)
        m_pEntries->sws_freeContext(context->sws);
    delete context;
}

// Makes one buffer for all planes and points the picture into it. The header is emptied first, so
// after a failure it holds no stale pointers, and avpicture_free may still be called on it.
int CAVHelper::avpicture_alloc(AVPictureHeader* picture, PixelFormat format, int width, int height)
{
    if (!picture)
        return AVERROR(EINVAL);
    *picture = AVPictureHeader{};
    const int size = avpicture_get_size(format, width, height);
    if (size < 0)
        return size;
    auto* buffer = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(size)));
    if (!buffer)
        return AVERROR(ENOMEM);
    const int filled = avpicture_fill(picture, buffer, format, width, height);
    // The fill may already have pointed the header at the buffer, so the header is emptied once
    // the buffer is freed.
    if (filled < 0) {
        av_free(buffer);
        *picture = AVPictureHeader{};
        return filled;
    }
    return 0;
}

void CAVHelper::avpicture_free(AVPictureHeader* picture)
{
    if (!picture)
        return;
    // Plane 0 is where the buffer from avpicture_alloc starts, so freeing it frees all planes. A
    // picture whose planes were shifted, or that was filled over memory from elsewhere, must not
    // come here.
    av_free(picture->data[0]);
    *picture = AVPictureHeader{};
}

int CAVHelper::avpicture_fill(AVPictureHeader* picture, uint8_t* buffer, PixelFormat format, int width, int height)
{
    const int fmt = ToFFmpegPixelFormat(format);
    if (!m_pEntries->av_image_fill_arrays || !picture || fmt < 0 || width <= 0 || height <= 0)
        return AVERROR(EINVAL);
    // Copies nothing: the planes point into `buffer`, which must outlive the picture. Alignment 1
    // packs rows without gaps, and the size and layout calls use it too, so the three agree.
    return m_pEntries->av_image_fill_arrays(picture->data, picture->linesize, buffer, static_cast<AVPixelFormat>(fmt),
                                            width, height, 1);
}

int CAVHelper::avpicture_layout(const AVPictureHeader* src, PixelFormat format, int width, int height, uint8_t* dest,
                                int destSize)
{
    const int fmt = ToFFmpegPixelFormat(format);
    if (!m_pEntries->av_image_copy_to_buffer || !src || !dest || fmt < 0)
        return AVERROR(EINVAL);
    // FFmpeg checks destSize and returns a negative code if the picture does not fit; otherwise
    // the result is the number of bytes written.
    return m_pEntries->av_image_copy_to_buffer(dest, destSize, src->data, src->linesize,
                                               static_cast<AVPixelFormat>(fmt), width, height, 1);
}

int CAVHelper::avpicture_get_size(PixelFormat format, int width, int height)
{
    const int fmt = ToFFmpegPixelFormat(format);
    if (!m_pEntries->av_image_get_buffer_size || fmt < 0 || width <= 0 || height <= 0)
        return AVERROR(EINVAL);
    // For a 6 x 4 picture in YUV 4:2:0 this is 24 luma bytes plus two chroma planes of 3 x 2, 36
    // in all.
    return m_pEntries->av_image_get_buffer_size(static_cast<AVPixelFormat>(fmt), width, height, 1);
}

// Frames ---------------------------------------------------------------------------------

void CAVHelper::avcodec_get_frame_defaults(AVFrame* frame)
{
    if (frame && m_pEntries->av_frame_unref)
        m_pEntries->av_frame_unref(frame);
}

AVFrame* CAVHelper::avcodec_alloc_frame()
{
    return m_pEntries->av_frame_alloc ? m_pEntries->av_frame_alloc() : nullptr;
}

void CAVHelper::avcodec_free_frame(AVFrame*& frame)
{
    if (m_pEntries->av_frame_free)
        m_pEntries->av_frame_free(&frame);
}

// Fractions ------------------------------------------------------------------------------

Rational CAVHelper::av_d2q(double value, int max)
{
    if (!m_pEntries->av_d2q)
        return {0, 0};
    // Numerator and denominator are held within `max`; 0.5 with a limit of 100 gives 1/2. The copy
    // below keeps FFmpeg's own type out of the interface.
    const AVRational q = m_pEntries->av_d2q(value, max);
    return {q.num, q.den};
}

Rational CAVHelper::av_sub_q(Rational b, Rational c)
{
    if (!m_pEntries->av_sub_q)
        return {0, 0};
    // For example, 1/2 - 1/3 gives 1/6, already reduced.
    const AVRational q = m_pEntries->av_sub_q(AVRational{b.num, b.den}, AVRational{c.num, c.den});
    return {q.num, q.den};
}

int CAVHelper::av_reduce(int* dstNum, int* dstDen, int64_t num, int64_t den, int64_t max)
{
    if (!m_pEntries->av_reduce || !dstNum || !dstDen)
        return 0;
    // Returns 1 when the fraction was reduced exactly and 0 when it had to be approximated to fit
    // `max`; 720/480 gives 3/2. The 0 returned above differs in that the outputs are not written.
    return m_pEntries->av_reduce(dstNum, dstDen, num, den, max);
}

int64_t CAVHelper::av_rescale(int64_t a, int64_t b, int64_t c)
{
    // Computes a * b / c rounded to nearest, without overflow in the intermediate product: 90000 *
    // 1001 / 30000 = 3003.
    return m_pEntries->av_rescale ? m_pEntries->av_rescale(a, b, c) : 0;
}

// Audio resampling -----------------------------------------------------------------------

ReSampleContext* CAVHelper::audio_resample_init(int outChannels, int inChannels, int outRate, int inRate)
{
    const Entries& e = *m_pEntries;
    if (!e.swr_alloc_set_opts2 || outChannels <= 0 || inChannels <= 0 || outRate <= 0 || inRate <= 0)
        return nullptr;
    AVChannelLayout outLayout{};
    AVChannelLayout inLayout{};
    // Only channel counts are known here, so each layout is FFmpeg's usual one for its count, such
    // as stereo for 2.
    e.av_channel_layout_default(&outLayout, outChannels);
    e.av_channel_layout_default(&inLayout, inChannels);
    SwrContext* swr = nullptr;
    int result = e.swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_S16, outRate, &inLayout, AV_SAMPLE_FMT_S16,
                                       inRate, 0, nullptr);
    // The resampler has copied both layouts by now, so they are released whether or not the call
    // succeeded.
    e.av_channel_layout_uninit(&outLayout);
    e.av_channel_layout_uninit(&inLayout);
    // The options take effect only with swr_init, so a context that skipped it could not convert.
    if (result >= 0)
        result = e.swr_init(swr);
    auto* context = result >= 0 ? new (std::nothrow) ReSampleContext : nullptr;
    // Catches a failed setup, a failed init and a failed allocation alike; swr_free accepts a null
    // resampler, so one cleanup serves all three.
    if (!context) {
        e.swr_free(&swr);
        return nullptr;
    }
    context->swr = swr;
    return context;
}

int CAVHelper::audio_resample(ReSampleContext* context, int16_t* output, int outputCapacity, const int16_t* input,
                              int inputSamples)
{
    if (!context || !m_pEntries->swr_convert || !output || outputCapacity < 0 || inputSamples < 0 ||
        (!input && inputSamples > 0))
        return AVERROR(EINVAL);
    // Samples are interleaved, so there is a single plane and the address of one pointer serves as
    // the plane array.
    auto* out = reinterpret_cast<uint8_t*>(output);
    const auto* in = reinterpret_cast<const uint8_t*>(input);
    // Both sizes count samples per channel: 1024 stereo samples are 2048 int16_t values. A null
    // input with 0 samples drains what the resampler still holds. Input that does not fit the
    // output is kept inside for the next call, and the result is the count written per channel.
    return m_pEntries->swr_convert(context->swr, &out, outputCapacity, input ? &in : nullptr, inputSamples);
}

void CAVHelper::audio_resample_close(ReSampleContext* context)
{
    if (!context)
        return;
    if (m_pEntries->swr_free)
        m_pEntries->swr_free(&context->swr);
    delete context;
}

int CAVHelper::av_resample_compensate(ReSampleContext* context, int sampleDelta, int compensationDistance)
{
    if (!context || !m_pEntries->swr_set_compensation)
        return AVERROR(EINVAL);
    // Spreads a correction of sampleDelta samples over compensationDistance samples, so drift
    // between sound and picture is removed gradually and not in one jump.
    return m_pEntries->swr_set_compensation(context->swr, sampleDelta, compensationDistance);
}

const char* CAVHelper::avcodec_get_pix_fmt_name(PixelFormat format)
{
    const int fmt = ToFFmpegPixelFormat(format);
    if (!m_pEntries->av_get_pix_fmt_name || fmt < 0)
        return nullptr;
    return m_pEntries->av_get_pix_fmt_name(static_cast<AVPixelFormat>(fmt));
}

// Encoding -------------------------------------------------------------------------------

AVCodecContext* CAVHelper::avcodec_alloc_context()
{
    // No codec is named yet, so only general defaults are set; the codec arrives with
    // avcodec_open, and the caller fills in its settings between the two calls.
    return m_pEntries->avcodec_alloc_context3 ? m_pEntries->avcodec_alloc_context3(nullptr) : nullptr;
}

const AVCodec* CAVHelper::avcodec_find_encoder(int codecId)
{
    return m_pEntries->avcodec_find_encoder ? m_pEntries->avcodec_find_encoder(static_cast<AVCodecID>(codecId))
                                            : nullptr;
}

int CAVHelper::avcodec_open(AVCodecContext* context, const AVCodec* codec)
{
    if (!m_pEntries->avcodec_open2 || !context)
        return AVERROR(EINVAL);
    // The null means no extra options: everything the encoder needs must already be in the
    // context.
    return m_pEntries->avcodec_open2(context, codec, nullptr);
}

// Bridges the old call, one frame in and bytes out, to FFmpeg's separate send and receive steps. A
// null frame asks the encoder to drain. The result is the number of bytes written, 0 when nothing
// is ready or draining is finished, or a negative error.
int CAVHelper::EncodeFrame(AVCodecContext* context, uint8_t* buffer, int bufferSize, const AVFrame* frame)
{
    const Entries& e = *m_pEntries;
    if (!e.avcodec_send_frame || !context || bufferSize < 0 || (!buffer && bufferSize > 0))
        return AVERROR(EINVAL);
    int result = e.avcodec_send_frame(context, frame);
    // A second drain request finds the encoder already draining; that is not a failure.
    if (result < 0 && !(result == AVERROR_EOF && !frame))
        return result;
    AVPacket* packet = e.av_packet_alloc();
    if (!packet)
        return AVERROR(ENOMEM);
    // Every packet the frame released is taken now, so the next frame is never refused for
    // output still waiting; while draining, one packet per call as callers loop until 0.
    int written = 0;
    for (;;) {
        result = e.avcodec_receive_packet(context, packet);
        // EAGAIN means the encoder wants another frame and EOF that it is fully drained; both end
        // the loop normally with what was written so far.
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            result = 0;
            break;
        }
        if (result < 0)
            break;
        // With a buffer of 1000 and 900 bytes written, a packet of 200 exceeds the 100 left and
        // ends in ENOSPC. Comparing with the remainder also avoids an overflow in written + size.
        if (packet->size > bufferSize - written) {
            e.av_packet_unref(packet);
            result = AVERROR(ENOSPC);
            break;
        }
        std::memcpy(buffer + written, packet->data, static_cast<size_t>(packet->size));
        written += packet->size;
        e.av_packet_unref(packet);
        // Returning after one packet keeps packet borders visible to the caller while draining.
        if (!frame)
            break;
    }
    e.av_packet_free(&packet);
    // An error hides the count, so bytes copied before it are not reported.
    return result < 0 ? result : written;
}

int CAVHelper::avcodec_encode_video(AVCodecContext* context, uint8_t* buffer, int bufferSize, const AVFrame* picture)
{
    return EncodeFrame(context, buffer, bufferSize, picture);
}

int CAVHelper::avcodec_encode_audio(AVCodecContext* context, uint8_t* buffer, int bufferSize, const int16_t* samples)
{
    // Null samples mean draining, which needs no frame, so the checks on the sample count are
    // skipped.
    if (!samples)
        return EncodeFrame(context, buffer, bufferSize, nullptr);
    const Entries& e = *m_pEntries;
    if (!e.av_frame_alloc || !context)
        return AVERROR(EINVAL);
    const int channels = context->ch_layout.nb_channels;
    // The encoder sets the frame size when it is opened, so an unopened context ends in EINVAL, as
    // does an encoder without a fixed size. The caller must supply count * channels values: 1024
    // samples of stereo are 2048.
    const int count = context->frame_size;
    if (channels <= 0 || count <= 0)
        return AVERROR(EINVAL);
    AVFrame* frame = e.av_frame_alloc();
    if (!frame)
        return AVERROR(ENOMEM);
    frame->format = context->sample_fmt;
    frame->nb_samples = count;
    frame->sample_rate = context->sample_rate;
    // Format, sample count and layout must all be set before av_frame_get_buffer, which works out
    // the plane sizes from them.
    int result = e.av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
    if (result >= 0)
        result = e.av_frame_get_buffer(frame, 0);
    if (result >= 0)
        result = FillAudioFrame(*frame, samples, channels, count) ? 0 : AVERROR(EINVAL);
    if (result >= 0)
        result = EncodeFrame(context, buffer, bufferSize, frame);
    // Runs on success and failure alike; the encoder keeps its own reference to the data it still
    // needs.
    e.av_frame_free(&frame);
    return result;
}

int CAVHelper::avcodec_close(AVCodecContext*& context)
{
    // Frees the context itself, not just the codec inside, and nulls the caller's pointer; a new
    // encode needs a new context.
    if (m_pEntries->avcodec_free_context)
        m_pEntries->avcodec_free_context(&context);
    return 0;
}

// Byte queue -----------------------------------------------------------------------------

AVFifo* CAVHelper::fifo_init(size_t size)
{
    if (!m_pEntries->av_fifo_alloc2)
        return nullptr;
    // The element size is 1, so all counts are bytes. At least one byte is requested, and the flag
    // lets a larger write extend the queue within FFmpeg's limit, so `size` is a starting
    // capacity.
    return m_pEntries->av_fifo_alloc2(size > 0 ? size : 1, 1, AV_FIFO_FLAG_AUTO_GROW);
}

void CAVHelper::fifo_free(AVFifo*& fifo)
{
    if (m_pEntries->av_fifo_freep2)
        m_pEntries->av_fifo_freep2(&fifo);
}

size_t CAVHelper::fifo_size(const AVFifo* fifo)
{
    // Null or unloaded also reads as 0, so callers see an empty queue.
    return fifo && m_pEntries->av_fifo_can_read ? m_pEntries->av_fifo_can_read(fifo) : 0;
}

int CAVHelper::fifo_read(AVFifo* fifo, uint8_t* buffer, size_t size)
{
    if (!fifo || !m_pEntries->av_fifo_read || (!buffer && size > 0))
        return AVERROR(EINVAL);
    // All or nothing: when fewer than `size` bytes are queued it returns an error and removes
    // none, so ask fifo_size first.
    return m_pEntries->av_fifo_read(fifo, buffer, size);
}

int CAVHelper::fifo_write(AVFifo* fifo, const uint8_t* buffer, size_t size)
{
    if (!fifo || !m_pEntries->av_fifo_write || (!buffer && size > 0))
        return AVERROR(EINVAL);
    // The bytes are copied in, so the caller may reuse its buffer straight after.
    return m_pEntries->av_fifo_write(fifo, buffer, size);
}

// The process-wide loader ------------------------------------------------------------------

namespace {

// Guards the creation and release of the shared instance, not the calls made on it.
std::mutex g_helperLock;
std::unique_ptr<CAVHelper> g_helper;

} // namespace

CAVHelper* GetAVHelper()
{
    std::lock_guard lock(g_helperLock);
    if (!g_helper) {
        try {
            // Made at the first request and not loaded here, so a missing library shows up in the
            // caller's Load and not in this call.
            g_helper = std::make_unique<CAVHelper>();
        } catch (const std::bad_alloc&) {
            // g_helper is still empty, so the next call tries again.
            return nullptr;
        }
    }
    return g_helper.get();
}

// Destroys the instance, which unloads the libraries, so every pointer from GetAVHelper is dead
// afterwards and no thread may still be using one. A later GetAVHelper makes a new instance that
// needs its own Load.
void ReleaseAVHelper()
{
    std::lock_guard lock(g_helperLock);
    g_helper.reset();
}

} // namespace bnx
