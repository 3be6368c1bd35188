#pragma once
// Splits one 2048-byte DVD pack into the elementary-stream payloads it carries.
//
// Contract
// - Input is untrusted: every length is checked against the pack; a packet that claims more
//   than the pack holds ends the parse (what came before it is kept). Nothing is read outside
//   [data, data + size).
// - Payloads point into the caller's buffer and live as long as it does.
// - Stream keys: 0xE0-0xEF MPEG video, 0xC0-0xDF MPEG audio; inside private stream 1 the
//   sub-stream id (0x20-0x3F sub-picture, 0x80-0x87 AC-3, 0x88-0x8F DTS, 0xA0-0xA7 LPCM).
//   Navigation, padding and system headers are skipped.
// - A time belongs to the payload's first byte. An AC-3 or DTS packet with a time comes as two
//   payloads when its first-access pointer says a frame of an earlier packet ends in it: those
//   bytes without a time, then the rest, starting with the frame the time is of.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::dvdnav {

struct PesPayload {
    int key = 0;
    bool hasPts = false;
    int64_t pts = 0;              // 90 kHz
    const uint8_t* data = nullptr;
    size_t size = 0;
    // LPCM only: the sample size in bits, the rate and the channel count of its header.
    int lpcmBits = 0;
    int lpcmRate = 0;
    int lpcmChannels = 0;
};

// False when the block is not an MPEG-2 pack.
bool ParsePack(const uint8_t* data, size_t size, std::vector<PesPayload>& out);

// The pack's system clock reference (90 kHz base, the extension dropped): when its bytes
// reach the decoders. False when the block is not an MPEG-2 pack.
bool PackClock(const uint8_t* data, size_t size, int64_t* scr);

// A navigation pack's presentation times of its VOBU (90 kHz): the first picture's start and
// the end of the last one; with `cellElapsed`, also the VOBU's time into its cell as the pack
// writes it (hours, minutes, seconds, frames: BCD bytes, the first in the top byte). False when
// the block is not a navigation pack.
bool VobuTimes(const uint8_t* data, size_t size, int64_t* start, int64_t* end, uint32_t* cellElapsed = nullptr);

} // namespace platform::dvdnav
