#pragma once
// The RealMedia engine's small tables: four-character codec ids, audio codec display names and
// the producer's channel masks. Pure functions, thread-safe.
#include <cstdint>
#include <string>

namespace bnx {

// The first four characters of `name` packed big-endian (first character in the top byte),
// missing characters filled with blanks: "cook" gives 0x636F6F6B, "rv" 0x72762020.
int32_t FourCCFromName(const std::string& name);
// The four characters of an id, top byte first.
std::string NameFromFourCC(int32_t id);

// 'cook' "RealAudio G2", 'sipr' "RealAudio 4.0", any other id "RealAudio (xxxx)".
std::string AudioCodecDisplayName(int32_t id);
// Whether the id has a name of its own (only 'cook' and 'sipr').
bool IsKnownAudioCodec(int32_t id);

// Channels of a producer channel mask: 4 -> 1, 3 -> 2, 51 and 263 -> 4, 55 -> 5, 63 -> 6, any
// other mask the number of its bits set.
int32_t ChannelsFromMask(uint32_t mask);

} // namespace bnx
