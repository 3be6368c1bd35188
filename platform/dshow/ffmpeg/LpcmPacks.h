#pragma once
// The frame header of DVD LPCM in a program stream, set from the sound itself. libavformat's
// program stream muxer writes every LPCM packet with the same header: seven frames, the first
// of them right after the header. A DVD reader takes that header for the truth: the authoring
// tools work out each pack's span of sound from its time and the frames it holds, and warned
// of sound running backwards (or of gaps) pack after pack. LPCM frames last 1/600 s.
//
// LpcmPackTarget sits between the muxer's AVIO output and where its bytes go. It follows the
// stream's units (pack headers, PES packets, the end code) across the writes and, in each
// private-stream-1 packet of LPCM (substreams 0xA0-0xA7), sets how many frames begin in the
// packet and where the first begins, from the count of that substream's sound bytes so far.
// The time the muxer writes into such a packet is that of the first access unit beginning in
// it; the muxer's caller hands the sound over in packets of one LPCM frame each, so that this
// is the time of the first frame (see Muxer.cpp).
//
// Contract
// - Bytes reach the inner target in order, unchanged except for those header fields; a unit
//   is held back until its last byte has come (a PES packet is at most 64 KiB).
// - A write that does not follow on from the one before (a seek) sends what is held on as it
//   is, and the stream from there passes unchanged.
// - Finish sends on what is held (a cut unit as it is). The first error of the inner target
//   is returned by that call and every later one.
// - LPCM of a rate whose 1/600 s is not a whole number of samples, or of more than 16 bits,
//   is left as the muxer wrote it.
#include "platform/dshow/ffmpeg/FileOutput.h"

#include <array>
#include <cstdint>
#include <vector>

namespace platform::dshow::ffmpeg {

class LpcmPackTarget final : public PositionedTarget {
public:
    explicit LpcmPackTarget(PositionedTarget* inner = nullptr) : m_inner(inner) {}
    // Starts over for a new stream into `inner` (borrowed).
    void Reset(PositionedTarget* inner);
    HRESULT WriteAt(int64_t offset, const void* data, size_t size) override;
    HRESULT Finish();

private:
    // The length of the unit at m_held[at], 0 while too few bytes are held to tell.
    size_t UnitLength(size_t at) const;
    void Patch(uint8_t* unit, size_t length);
    HRESULT Send(const uint8_t* data, size_t size);

    PositionedTarget* m_inner = nullptr;
    std::vector<uint8_t> m_held;   // the start of a unit not yet whole
    int64_t m_heldAt = 0;          // the offset of m_held's first byte
    int64_t m_next = 0;            // where the next write is expected
    bool m_passThrough = false;
    HRESULT m_error = 0;
    std::array<uint64_t, 8> m_bytes{}; // sound bytes of each LPCM substream so far
};

} // namespace platform::dshow::ffmpeg
