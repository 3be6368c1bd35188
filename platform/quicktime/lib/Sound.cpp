// libqtml.so: the sound converter, decoding with libavcodec into 16-bit little-endian PCM
// (libswresample changes the sample format only: rate and channels stay).
#include "platform/quicktime/lib/Library.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>
#include <vector>

namespace qtml {

// Turns packets of compressed or plain sound into interleaved 16-bit PCM on demand, for callers
// that reach it through a function table. Opening only checks the formats and stores them;
// beginning a conversion builds the decoder from the stored settings, so parameters must be set
// before that. Filling pulls packets from the caller's callback, decodes them and queues the PCM
// in `pending`, from which whole frames are copied out. Ending drains what the decoder still holds
// into the same queue. The record owns its libav objects, and its destructor works at any stage
// because their free functions accept null.
struct SoundConverterRecord {
    ~SoundConverterRecord()
    {
        avcodec_free_context(&codec);
        swr_free(&resampler);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
    SoundComponentData input;
    // `numChannels` here is replaced by the decoder's real channel count once the first frame is
    // converted; frame sizes are computed from it.
    SoundComponentData output;
    std::vector<uint8_t> params;   // decompression parameters ('wave'): the decoder's configuration
    AVCodecContext* codec = nullptr;
    SwrContext* resampler = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    std::vector<uint8_t> pending;  // converted, not yet handed out
    // Offset of the first byte in `pending` not yet handed out; it never exceeds `pending.size()`.
    size_t pendingAt = 0;
    bool begun = false;
    // Set once the end-of-stream packet has been sent, so repeated end calls don't send it again.
    bool drained = false;
};

namespace lib {

namespace {

// 64 MiB, which also keeps the narrowing to int for av_new_packet lossless.
constexpr int64_t kMaxPacketBytes = 64ll << 20;

// Eight-bit PCM is settled here because the sign depends on the format: 'raw ' is unsigned, 'twos'
// with 8-bit samples is signed. Other sample sizes of 'twos' go through the general lookup.
AVCodecID SoundCodec(const SoundComponentData& in)
{
    if (in.format == FourCC("raw "))
        return AV_CODEC_ID_PCM_U8;
    if (in.format == FourCC("twos") && in.sampleSize == 8)
        return AV_CODEC_ID_PCM_S8;
    return CodecForFourCC(in.format, false);
}

OSErr SoundConverterOpen(const SoundComponentData& input, const SoundComponentData& output, SoundConverter* converter)
{
    if (!Initialised())
        return qtmlNotInitialized;
    if (!converter)
        return paramErr;
    *converter = nullptr;
    // The rate is 16.16 fixed point: 44100 Hz is stored as 44100 << 16, and a rate below 1 Hz
    // shifts down to zero and is refused.
    if (output.format != k16BitLittleEndianFormat || input.numChannels <= 0 || input.numChannels > 64 ||
        (input.sampleRate >> 16) == 0)
        return paramErr;
    const AVCodecID id = SoundCodec(input);
    if (id == AV_CODEC_ID_NONE || !avcodec_find_decoder(id))
        return cantFindHandler;
    auto* c = new (std::nothrow) SoundConverterRecord;
    if (!c)
        return memFullErr;
    c->input = input;
    c->output = output;
    *converter = c;
    return noErr;
}

OSErr SoundConverterSetInfo(SoundConverter c, OSType selector, const void* info, size_t size)
{
    if (!c)
        return paramErr;
    // The bytes are copied, so the caller may release its buffer. A size of zero clears earlier
    // parameters. Like the other settings, they reach the decoder at the next
    // SoundConverterBeginConversion.
    if (selector == siDecompressionParams) {
        if (size > (1u << 20) || (size && !info))
            return paramErr;
        const auto* p = static_cast<const uint8_t*>(info);
        c->params.assign(p, p + size);
        return noErr;
    }
    if (selector == siCompressionChannels && info && size >= sizeof(int16_t)) {
        std::memcpy(&c->input.numChannels, info, sizeof(int16_t));
        return noErr;
    }
    if (selector == siCompressionSampleRate && info && size >= sizeof(uint32_t)) {
        std::memcpy(&c->input.sampleRate, info, sizeof(uint32_t));
        return noErr;
    }
    // Accepted without storing anything: packets of varying size are handled anyway, as each one
    // carries its own size.
    if (selector == siClientAcceptsVBR)
        return noErr;
    return paramErr;
}

OSErr SoundConverterGetBufferSizes(SoundConverter c, uint32_t inputBytes, uint32_t* inputFrames, uint32_t* used,
                                   uint32_t* outputBytes)
{
    if (!c)
        return paramErr;
    const uint32_t channels = static_cast<uint32_t>(std::max<int16_t>(1, c->input.numChannels));
    const uint32_t inBits = static_cast<uint32_t>(std::max<int16_t>(1, c->input.sampleSize));
    // Computed in 64 bits so that the multiplication by 8 can't overflow. For example, 4096 bytes
    // of 16-bit stereo give 4096 * 8 / 32 = 1024 frames, and 1024 * 2 * 2 = 4096 output bytes;
    // 8-bit mono doubles in size instead.
    const uint64_t frames = uint64_t{inputBytes} * 8 / (inBits * channels);
    if (inputFrames)
        *inputFrames = static_cast<uint32_t>(std::min<uint64_t>(frames, UINT32_MAX));
    if (used)
        *used = inputBytes;
    if (outputBytes)
        *outputBytes = static_cast<uint32_t>(std::min<uint64_t>(frames * 2 * channels, 64u << 20));
    return noErr;
}

OSErr OpenDecoder(SoundConverterRecord& c)
{
    // Dropping both objects lets a converter be begun again from a clean state; the null resampler
    // makes Append set up a new one from the next first frame.
    avcodec_free_context(&c.codec);
    swr_free(&c.resampler);
    const AVCodec* decoder = avcodec_find_decoder(SoundCodec(c.input));
    if (!decoder)
        return cantFindHandler;
    c.codec = avcodec_alloc_context3(decoder);
    if (!c.codec)
        return memFullErr;
    c.codec->sample_rate = static_cast<int>(c.input.sampleRate >> 16);
    av_channel_layout_default(&c.codec->ch_layout, c.input.numChannels);
    c.codec->bits_per_coded_sample = c.input.sampleSize;
    if (!c.params.empty()) {
        // The codec context takes ownership and frees this with av_free, so it must come from
        // libav's allocator. The zeroed padding is required because bitstream readers may read
        // past the end.
        c.codec->extradata = static_cast<uint8_t*>(av_mallocz(c.params.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!c.codec->extradata)
            return memFullErr;
        std::memcpy(c.codec->extradata, c.params.data(), c.params.size());
        c.codec->extradata_size = static_cast<int>(c.params.size());
    }
    c.codec->thread_count = 1;
    if (avcodec_open2(c.codec, decoder, nullptr) < 0)
        return codecErr;
    if (!c.frame)
        c.frame = av_frame_alloc();
    if (!c.packet)
        c.packet = av_packet_alloc();
    return c.frame && c.packet ? noErr : memFullErr;
}

// Converts the decoder's frame to interleaved 16-bit and appends it.
OSErr Append(SoundConverterRecord& c, AVFrame* f)
{
    if (f->nb_samples <= 0 || f->ch_layout.nb_channels <= 0)
        return noErr;
    // Built from the first decoded frame, not from the caller's description, since the decoder
    // decides the sample format and may correct the layout or rate.
    if (!c.resampler) {
        if (swr_alloc_set_opts2(&c.resampler, &f->ch_layout, AV_SAMPLE_FMT_S16, f->sample_rate, &f->ch_layout,
                                static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr) < 0 ||
            swr_init(c.resampler) < 0)
            return codecErr;
        c.output.numChannels = static_cast<int16_t>(f->ch_layout.nb_channels);
    }
    const size_t frameBytes = 2u * static_cast<size_t>(f->ch_layout.nb_channels);
    const size_t at = c.pending.size();
    // Grown for the full frame first, then cut to what swr_convert really wrote. With equal rates
    // on both sides, 1024 stereo samples need at most 1024 * 4 = 4096 bytes.
    c.pending.resize(at + frameBytes * static_cast<size_t>(f->nb_samples));
    uint8_t* out = c.pending.data() + at;
    const int n = swr_convert(c.resampler, &out, f->nb_samples, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    if (n < 0) {
        c.pending.resize(at);
        return codecErr;
    }
    c.pending.resize(at + frameBytes * static_cast<size_t>(n));
    return noErr;
}

OSErr Receive(SoundConverterRecord& c)
{
    // One packet may yield several frames or none, so this runs until the decoder wants more input
    // (EAGAIN) or is fully drained (EOF); neither is an error.
    for (;;) {
        const int r = avcodec_receive_frame(c.codec, c.frame);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
            return noErr;
        if (r < 0)
            return codecErr;
        const OSErr err = Append(c, c.frame);
        // Released before the error check so that the frame's buffers are let go on failure too.
        av_frame_unref(c.frame);
        if (err != noErr)
            return err;
    }
}

OSErr SoundConverterBeginConversion(SoundConverter c)
{
    if (!c)
        return paramErr;
    c->pending.clear();
    c->pendingAt = 0;
    c->drained = false;
    const OSErr err = OpenDecoder(*c);
    // Filling is refused unless the decoder opened successfully.
    c->begun = err == noErr;
    return err;
}

uint32_t Take(SoundConverterRecord& c, uint8_t* output, uint32_t outputBytes)
{
    const size_t available = c.pending.size() - c.pendingAt;
    const size_t frameBytes = 2u * static_cast<size_t>(std::max<int16_t>(1, c.output.numChannels));
    size_t n = std::min<size_t>(available, outputBytes);
    // Only whole frames leave the queue: with stereo output (4 bytes a frame) and room for 1003
    // bytes, 1000 are copied and the rest stays for the next call.
    n -= n % frameBytes;
    if (n)
        std::memcpy(output, c.pending.data() + c.pendingAt, n);
    c.pendingAt += n;
    // Consumed bytes are skipped by the offset rather than erased on each call; storage is reset
    // once everything has been read.
    if (c.pendingAt == c.pending.size()) {
        c.pending.clear();
        c.pendingAt = 0;
    }
    return static_cast<uint32_t>(n);
}

OSErr SoundConverterFillBuffer(SoundConverter c, const SoundConverterFillBufferDataProc& fill, uint8_t* output,
                               uint32_t outputBytes, uint32_t* actualBytes, uint32_t* outputFrames, uint32_t* flags)
{
    if (!c || !output || !c->begun)
        return paramErr;
    // Output held back from the last call is handed out first, without taking more input: a
    // caller that drains the left-over data never pulls the whole media through.
    bool more = c->pending.size() == c->pendingAt;
    while (more && c->pending.size() - c->pendingAt < outputBytes) {
        SoundInputPacket in;
        more = fill && fill(in);
        if (!more)
            break;
        // An empty packet is skipped rather than sent, because libavcodec takes one without data
        // as the end of the stream.
        if (in.size <= 0)
            continue;
        if (in.size > kMaxPacketBytes || !in.data)
            return badDataFormat;
        // The copy gives the decoder the padded buffer it requires, which the caller's memory need
        // not have.
        if (av_new_packet(c->packet, static_cast<int>(in.size)) < 0)
            return memFullErr;
        std::memcpy(c->packet->data, in.data, static_cast<size_t>(in.size));
        const int sent = avcodec_send_packet(c->codec, c->packet);
        av_packet_unref(c->packet);
        // A damaged packet is skipped, as a decoder skips a bad frame.
        if (sent < 0 && sent != AVERROR(EAGAIN))
            continue;
        if (const OSErr err = Receive(*c); err != noErr)
            return err;
    }
    const uint32_t n = Take(*c, output, outputBytes);
    const uint32_t frameBytes = 2u * static_cast<uint32_t>(std::max<int16_t>(1, c->output.numChannels));
    if (actualBytes)
        *actualBytes = n;
    if (outputFrames)
        *outputFrames = n / frameBytes;
    if (flags) {
        *flags = 0;
        // Both flags can be set together: room for 10 bytes with stereo data waiting yields 8
        // bytes, so the buffer isn't full and data is left over.
        if (n < outputBytes)
            *flags |= kSoundConverterDidntFillBuffer;
        if (c->pending.size() > c->pendingAt)
            *flags |= kSoundConverterHasLeftOverData;
    }
    return noErr;
}

OSErr SoundConverterEndConversion(SoundConverter c, uint8_t* output, uint32_t outputBytes, uint32_t* actualBytes,
                                  uint32_t* outputFrames)
{
    if (!c || !output)
        return paramErr;
    if (c->begun && !c->drained) {
        c->drained = true;
        // A null packet starts draining, which releases frames the decoder was holding back.
        // Output that doesn't fit stays queued, so the caller can repeat the call until it returns
        // zero bytes.
        if (avcodec_send_packet(c->codec, nullptr) >= 0)
            Receive(*c);
    }
    const uint32_t n = Take(*c, output, outputBytes);
    if (actualBytes)
        *actualBytes = n;
    if (outputFrames)
        *outputFrames = n / (2u * static_cast<uint32_t>(std::max<int16_t>(1, c->output.numChannels)));
    return noErr;
}

OSErr SoundConverterClose(SoundConverter c)
{
    delete c;
    return noErr;
}

} // namespace

// The converter functions have internal linkage, so callers elsewhere reach them through these
// table entries.
void FillSound(glue::Table& t)
{
    t.SoundConverterOpen = SoundConverterOpen;
    t.SoundConverterSetInfo = SoundConverterSetInfo;
    t.SoundConverterGetBufferSizes = SoundConverterGetBufferSizes;
    t.SoundConverterBeginConversion = SoundConverterBeginConversion;
    t.SoundConverterFillBuffer = SoundConverterFillBuffer;
    t.SoundConverterEndConversion = SoundConverterEndConversion;
    t.SoundConverterClose = SoundConverterClose;
}

} // namespace lib
} // namespace qtml
