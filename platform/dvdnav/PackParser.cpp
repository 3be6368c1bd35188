#include "platform/dvdnav/PackParser.h"

namespace platform::dvdnav {

namespace {

int64_t ReadPts(const uint8_t* p)
{
    return (int64_t(p[0] & 0x0E) << 29) | (int64_t(p[1]) << 22) | (int64_t(p[2] & 0xFE) << 14) |
           (int64_t(p[3]) << 7) | (int64_t(p[4]) >> 1);
}

bool IsMpeg2Pack(const uint8_t* data, size_t size)
{
    return data && size >= 14 && data[0] == 0 && data[1] == 0 && data[2] == 1 && data[3] == 0xBA &&
           (data[4] & 0xC0) == 0x40;
}

} // namespace

bool PackClock(const uint8_t* data, size_t size, int64_t* scr)
{
    if (!IsMpeg2Pack(data, size))
        return false;
    *scr = (int64_t((data[4] >> 3) & 0x07) << 30) | (int64_t(data[4] & 0x03) << 28) | (int64_t(data[5]) << 20) |
           (int64_t((data[6] >> 3) & 0x1F) << 15) | (int64_t(data[6] & 0x03) << 13) | (int64_t(data[7]) << 5) |
           int64_t((data[8] >> 3) & 0x1F);
    return true;
}

bool VobuTimes(const uint8_t* data, size_t size, int64_t* start, int64_t* end, uint32_t* cellElapsed)
{
    if (!IsMpeg2Pack(data, size))
        return false;
    size_t at = 14 + (data[13] & 0x07);
    while (at + 6 <= size) {
        if (data[at] != 0 || data[at + 1] != 0 || data[at + 2] != 1)
            return false;
        const int id = data[at + 3];
        const size_t length = (size_t(data[at + 4]) << 8) | data[at + 5];
        if (at + 6 + length > size)
            return false;
        if (id == 0xBF) {
            // The presentation control packet: its id 0, then the block number, the category,
            // a reserved word and the user operations ahead of the two times.
            const uint8_t* pci = data + at + 6;
            if (length < 1 + 20 || pci[0] != 0x00)
                return false;
            auto be32 = [](const uint8_t* q) {
                return (uint32_t(q[0]) << 24) | (uint32_t(q[1]) << 16) | (uint32_t(q[2]) << 8) | q[3];
            };
            *start = be32(pci + 1 + 12);
            *end = be32(pci + 1 + 16);
            if (cellElapsed) {
                if (length < 1 + 28)
                    return false;
                *cellElapsed = be32(pci + 1 + 24);
            }
            return true;
        }
        at += 6 + length;
    }
    return false;
}

bool ParsePack(const uint8_t* data, size_t size, std::vector<PesPayload>& out)
{
    out.clear();
    if (!IsMpeg2Pack(data, size))
        return false;
    size_t at = 14 + (data[13] & 0x07);
    while (at + 6 <= size) {
        if (data[at] != 0 || data[at + 1] != 0 || data[at + 2] != 1)
            break;
        const int id = data[at + 3];
        const size_t length = (size_t(data[at + 4]) << 8) | data[at + 5];
        const size_t end = at + 6 + length;
        if (end > size)
            break;
        const bool video = id >= 0xE0 && id <= 0xEF;
        const bool mpegAudio = id >= 0xC0 && id <= 0xDF;
        if ((video || mpegAudio || id == 0xBD) && length >= 3 && (data[at + 6] & 0xC0) == 0x80) {
            const uint8_t flags = data[at + 7];
            const size_t headerLength = data[at + 8];
            size_t payload = at + 9 + headerLength;
            if (payload <= end) {
                PesPayload p;
                if ((flags & 0x80) && headerLength >= 5) {
                    p.hasPts = true;
                    p.pts = ReadPts(data + at + 9);
                }
                p.key = id;
                bool keep = true;
                size_t firstAccess = 0;   // AC-3 and DTS: 1 + the bytes ahead of the first frame
                if (id == 0xBD) {
                    if (payload >= end) {
                        keep = false;
                    } else {
                        const int sub = data[payload];
                        p.key = sub;
                        size_t skip = 1;                       // sub-picture: the id alone
                        if (sub >= 0x80 && sub <= 0x8F) {
                            skip = 4;                          // id, frame count, first access unit
                            if (payload + skip <= end && data[payload + 1] > 0)
                                firstAccess = (size_t(data[payload + 2]) << 8) | data[payload + 3];
                        } else if (sub >= 0xA0 && sub <= 0xA7) {
                            skip = 7;                          // and the three LPCM header bytes
                        } else if (sub < 0x20 || sub > 0x3F) {
                            keep = false;
                        }
                        if (payload + skip > end) {
                            keep = false;
                        } else if (sub >= 0xA0 && sub <= 0xA7) {
                            const uint8_t format = data[payload + 5];
                            static const int kBits[4] = {16, 20, 24, 0};
                            p.lpcmBits = kBits[format >> 6];
                            p.lpcmRate = ((format >> 4) & 3) == 1 ? 96000 : 48000;
                            p.lpcmChannels = (format & 7) + 1;
                        }
                        payload += skip;
                    }
                }
                // An AC-3 or DTS packet's time is that of the first frame starting in it, which
                // its first-access pointer locates (counted from the pointer's last byte): the
                // bytes before it end a frame of an earlier packet and go out untimed of their
                // own, so that a decoder finding that frame's header only here does not take
                // the next frame's time for it.
                size_t untimed = 0;
                if (keep && p.hasPts && firstAccess > 1 && firstAccess - 1 < end - payload)
                    untimed = firstAccess - 1;
                if (keep && untimed > 0) {
                    PesPayload before = p;
                    before.hasPts = false;
                    before.pts = 0;
                    before.data = data + payload;
                    before.size = untimed;
                    out.push_back(before);
                    payload += untimed;
                }
                if (keep) {
                    p.data = data + payload;
                    p.size = end - payload;
                    out.push_back(p);
                }
            }
        }
        at = end;
    }
    return true;
}

} // namespace platform::dvdnav
