#pragma once
// The FFmpeg side of the installed filters: owning pointers for the library's objects, time
// conversions between stream time bases and 100-ns units, error texts, and the codec
// parameters that travel with a media type.
//
// Codec parameters in media types: a media type made by our splitters carries, besides its
// format block (for every other consumer), a counted ICodecParameters object in `pUnk` with
// the stream's exact AVCodecParameters, so that our decoders see what the demuxer saw (codec,
// extradata, channel layout, block alignment, frame size...). The object is immutable and is
// shared by every copy of the media type.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include "platform/dshow/Types.h"

#include <atomic>
#include <memory>
#include <string>

namespace platform::dshow::ffmpeg {

struct FormatContextDeleter {
    void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
struct CodecContextDeleter {
    void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct CodecParametersDeleter {
    void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using CodecParametersPtr = std::unique_ptr<AVCodecParameters, CodecParametersDeleter>;

inline PacketPtr MakePacket() { return PacketPtr(av_packet_alloc()); }
inline FramePtr MakeFrame() { return FramePtr(av_frame_alloc()); }

// 100-ns units as an FFmpeg time base.
inline constexpr AVRational kRefTimeBase{1, 10000000};

// Marks a time that is not known (AV_NOPTS_VALUE converts to it).
inline constexpr REFERENCE_TIME kNoTime = INT64_MIN;

REFERENCE_TIME ToRefTime(int64_t value, AVRational timeBase);
int64_t FromRefTime(REFERENCE_TIME value, AVRational timeBase);

std::string AvErrorText(int error);

// The layer's own messages (FFmpeg's warnings and worse, audio-device trouble) go through the
// platform layers' log (platform/win/DebugLog.h) as category 55, level 1: the engine's
// category. Without a sink installed they are dropped.
void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Routes FFmpeg's messages (warnings and worse) to the layer's log instead of the
// terminal. Called by every filter before it uses the libraries; cheap after the first call.
void InitLibav();

// Notes the error messages that FFmpeg logs for one of its objects (a demuxer's or a decoder's
// context): damage that the library skips over without returning an error. The object must
// outlive the watch; Seen may be read from any thread.
class DamageWatch {
public:
    explicit DamageWatch(const void* context);
    ~DamageWatch();
    DamageWatch(const DamageWatch&) = delete;
    DamageWatch& operator=(const DamageWatch&) = delete;
    bool Seen() const { return m_seen.load(std::memory_order_relaxed); }

private:
    friend void NoteLoggedError(const void* context);
    const void* m_context;
    std::atomic<bool> m_seen{false};
};

// Called by the log hook; marks the watch of `context`, if any.
void NoteLoggedError(const void* context);

struct ICodecParameters : IUnknown {
    static constexpr IID kIID = MakeGuid("5C1E7D40-3A8B-4F60-9D2E-81B4C6A0F3D5");
    // Borrowed: valid while the object lives.
    virtual const AVCodecParameters* Parameters() = 0;

protected:
    ~ICodecParameters() = default;
};

// A new holder with a copy of `params` and one reference; null when out of memory.
IUnknown* CreateCodecParametersHolder(const AVCodecParameters* params);
// The parameters a media type carries in pUnk (borrowed from the type), or null.
const AVCodecParameters* CarriedCodecParameters(const AM_MEDIA_TYPE& mt);

} // namespace platform::dshow::ffmpeg
