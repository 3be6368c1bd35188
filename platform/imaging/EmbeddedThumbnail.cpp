// The thumbnail a camera stores inside a JPEG file's EXIF block: found by walking the file's
// segments and the TIFF structure of the block, every offset checked against the bytes there.
#include "platform/imaging/Image.h"

#include <algorithm>

namespace platform::imaging {

namespace {

class Tiff {
public:
    explicit Tiff(std::span<const uint8_t> bytes) : m_bytes(bytes) {}

    bool ReadOrder()
    {
        if (m_bytes.size() < 8)
            return false;
        if (m_bytes[0] == 'I' && m_bytes[1] == 'I')
            m_little = true;
        else if (m_bytes[0] == 'M' && m_bytes[1] == 'M')
            m_little = false;
        else
            return false;
        uint16_t magic = 0;
        return U16(2, magic) && magic == 42;
    }
    bool U16(size_t at, uint16_t& value) const
    {
        if (at > m_bytes.size() || m_bytes.size() - at < 2)
            return false;
        value = m_little ? static_cast<uint16_t>(m_bytes[at] | m_bytes[at + 1] << 8)
                         : static_cast<uint16_t>(m_bytes[at] << 8 | m_bytes[at + 1]);
        return true;
    }
    bool U32(size_t at, uint32_t& value) const
    {
        uint16_t first = 0, second = 0;
        if (!U16(at, first) || !U16(at + 2, second))
            return false;
        value = m_little ? (uint32_t{second} << 16 | first) : (uint32_t{first} << 16 | second);
        return true;
    }
    // The offset of the IFD that follows the one at `at`; false when that IFD does not fit.
    bool NextIfd(size_t at, uint32_t& next) const
    {
        uint16_t count = 0;
        return U16(at, count) && U32(at + 2 + size_t{count} * 12, next);
    }
    std::span<const uint8_t> Bytes() const { return m_bytes; }

private:
    std::span<const uint8_t> m_bytes;
    bool m_little = true;
};

// The TIFF block of the file's EXIF segment; empty when it has none before the image data.
std::span<const uint8_t> ExifBlock(std::span<const uint8_t> jpeg)
{
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
        return {};
    size_t at = 2;
    while (at + 4 <= jpeg.size()) {
        if (jpeg[at] != 0xFF)
            return {};
        const uint8_t marker = jpeg[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            at += 2;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9)  // the image data starts: no EXIF block after it
            return {};
        const size_t length = size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
        if (length < 2 || at + 2 + length > jpeg.size())
            return {};
        const std::span<const uint8_t> payload = jpeg.subspan(at + 4, length - 2);
        static constexpr uint8_t kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
        if (marker == 0xE1 && payload.size() > sizeof kExif && std::equal(kExif, kExif + 6, payload.begin()))
            return payload.subspan(sizeof kExif);
        at += 2 + length;
    }
    return {};
}

} // namespace

std::span<const uint8_t> EmbeddedThumbnail(std::span<const uint8_t> jpeg)
{
    Tiff tiff(ExifBlock(jpeg));
    uint32_t first = 0, second = 0;
    if (!tiff.ReadOrder() || !tiff.U32(4, first) || !tiff.NextIfd(first, second) || second == 0 ||
        second == first)
        return {};
    // The second IFD describes the thumbnail: a JPEG stream at an offset, of a length.
    uint16_t count = 0;
    if (!tiff.U16(second, count))
        return {};
    uint32_t offset = 0, length = 0;
    bool haveOffset = false, haveLength = false;
    for (size_t i = 0; i < count; ++i) {
        const size_t entry = second + 2 + i * 12;
        uint16_t tag = 0, type = 0;
        uint32_t values = 0, value = 0;
        if (!tiff.U16(entry, tag) || !tiff.U16(entry + 2, type) || !tiff.U32(entry + 4, values))
            return {};
        if ((tag != 0x0201 && tag != 0x0202) || values != 1)
            continue;
        if (type == 4) {  // LONG
            if (!tiff.U32(entry + 8, value))
                return {};
        } else if (type == 3) {  // SHORT
            uint16_t shortValue = 0;
            if (!tiff.U16(entry + 8, shortValue))
                return {};
            value = shortValue;
        } else {
            continue;
        }
        if (tag == 0x0201) {
            offset = value;
            haveOffset = true;
        } else {
            length = value;
            haveLength = true;
        }
    }
    const std::span<const uint8_t> bytes = tiff.Bytes();
    if (!haveOffset || !haveLength || length < 4 || offset > bytes.size() || bytes.size() - offset < length)
        return {};
    const std::span<const uint8_t> thumbnail = bytes.subspan(offset, length);
    if (thumbnail[0] != 0xFF || thumbnail[1] != 0xD8)
        return {};
    return thumbnail;
}

} // namespace platform::imaging
