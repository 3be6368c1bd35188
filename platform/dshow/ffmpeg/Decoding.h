#pragma once
// The libavcodec side that the video and audio decoder filters share: opening a decoder for
// codec parameters, feeding it packets made from samples, taking its frames, and noticing
// damage it skipped over.
//
// Used on one streaming thread at a time (the filter serialises Receive, EndOfStream and flush).
#include "platform/dshow/Interfaces.h"
#include "platform/dshow/ffmpeg/LibAv.h"

#include <functional>
#include <memory>

namespace platform::dshow::ffmpeg {

class DecoderCore {
public:
    // `threads`: let the decoder use every core (frame and slice threads).
    HRESULT Open(const AVCodecParameters& params, bool threads);
    void Close();
    bool Opened() const { return m_ctx != nullptr; }
    // Forgets what the decoder holds (a seek or a flush); the decoder stays open.
    void Flush();
    // Feeds a packet (null: the stream ended, everything held comes out) and hands every frame
    // that comes out to `take`, which answers S_OK to go on. Answers the first other answer of
    // `take`, else S_OK. Data the decoder refuses is skipped and noted as damage.
    HRESULT Decode(const AVPacket* packet, const std::function<HRESULT(AVFrame*)>& take);
    // True once per opening, after the first damage was noted (also what FFmpeg logged).
    bool NewDamage();

private:
    HRESULT Drain(const std::function<HRESULT(AVFrame*)>& take);

    CodecContextPtr m_ctx;
    FramePtr m_frame;
    std::unique_ptr<DamageWatch> m_watch; // of m_ctx
    bool m_damaged = false;
    bool m_reported = false;
};

// The packet a sample carries (ours: by reference, side data included) or a copy of its bytes,
// with the sample's start time as presentation time and, when `dtsFromMediaTime`, its media
// start time as decoding time (what our splitters put there); times in 100 ns.
HRESULT PacketFromSample(IMediaSample* sample, bool dtsFromMediaTime, AVPacket* packet);

} // namespace platform::dshow::ffmpeg
