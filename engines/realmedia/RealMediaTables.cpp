/*
 * Packs codec names into four-byte ids and back, and derives display names and channel counts.
 * AudioCodecDisplayName and IsKnownAudioCodec compare with ids built by FourCCFromName, so all of
 * them share one byte order.
 */
#include "engines/realmedia/RealMediaTables.h"

#include <bit>

namespace bnx {

int32_t FourCCFromName(const std::string& name)
{
    uint32_t id = 0;
    for (size_t i = 0; i < 4; ++i) {
        // Unsigned, since a character above 0x7F would otherwise be sign-extended and overwrite
        // the bytes already packed.
        const unsigned char c = i < name.size() ? static_cast<unsigned char>(name[i]) : ' ';
        id = (id << 8) | c;
    }
    return static_cast<int32_t>(id);
}

std::string NameFromFourCC(int32_t id)
{
    const uint32_t u = static_cast<uint32_t>(id);
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8)
        text.push_back(static_cast<char>((u >> shift) & 0xFF));
    return text;
}

bool IsKnownAudioCodec(int32_t id) { return id == FourCCFromName("cook") || id == FourCCFromName("sipr"); }

std::string AudioCodecDisplayName(int32_t id)
{
    if (id == FourCCFromName("cook"))
        return "RealAudio G2";
    if (id == FourCCFromName("sipr"))
        return "RealAudio 4.0";
    // An unlisted id still gets a readable name: "dnet" gives RealAudio (dnet).
    return "RealAudio (" + NameFromFourCC(id) + ")";
}

int32_t ChannelsFromMask(uint32_t mask)
{
    switch (mask) {
    case 4:
        return 1;
    case 3:
        return 2;
    case 51:
    case 263:
        return 4;
    case 55:
        return 5;
    case 63:
        return 6;
    default:
        return std::popcount(mask);
    }
}

} // namespace bnx
