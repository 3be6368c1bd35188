#include "platform/dshow/ffmpeg/LpcmPacks.h"

#include <algorithm>

namespace platform::dshow::ffmpeg {

namespace {

constexpr uint8_t kPack = 0xBA;
constexpr uint8_t kEnd = 0xB9;
constexpr uint8_t kPrivate1 = 0xBD;
// The LPCM substream header after the substream id: frames, first-frame pointer (2), then
// the three bytes of the audio frame header.
constexpr size_t kLpcmHeader = 6;
// The pointer counts from its own last byte: 1 is the byte after it, so a frame beginning
// right after the three audio header bytes is at 4.
constexpr size_t kPointerBase = 4;

} // namespace

void LpcmPackTarget::Reset(PositionedTarget* inner)
{
    m_inner = inner;
    m_held.clear();
    m_heldAt = 0;
    m_next = 0;
    m_passThrough = false;
    m_error = S_OK;
    m_bytes.fill(0);
}

HRESULT LpcmPackTarget::Send(const uint8_t* data, size_t size)
{
    if (FAILED(m_error))
        return m_error;
    if (size == 0)
        return S_OK;
    if (!m_inner)
        return m_error = E_UNEXPECTED;
    const HRESULT hr = m_inner->WriteAt(m_heldAt, data, size);
    if (FAILED(hr))
        return m_error = hr;
    m_heldAt += static_cast<int64_t>(size);
    return S_OK;
}

size_t LpcmPackTarget::UnitLength(size_t at) const
{
    const uint8_t* unit = m_held.data() + at;
    const size_t n = m_held.size() - at;
    if (n < 4)
        return 0;
    if (unit[0] != 0 || unit[1] != 0 || unit[2] != 1)
        return 1; // not at a start code: the byte goes on as it is, the search goes on
    const uint8_t id = unit[3];
    if (id == kEnd)
        return 4;
    if (id == kPack) {
        if (n < 14)
            return 0;
        if ((unit[4] & 0xC0) != 0x40)
            return 12; // an MPEG-1 pack header
        return 14 + (unit[13] & 7);
    }
    if (id < 0xBB)
        return 4; // an elementary stream's start code is not the muxer's: passed as it is
    if (n < 6)
        return 0;
    return 6 + (size_t(unit[4]) << 8 | unit[5]);
}

void LpcmPackTarget::Patch(uint8_t* unit, size_t length)
{
    // An MPEG-2 PES header: flags (2), header length, then the optional fields.
    if (length < 9 || unit[3] != kPrivate1 || (unit[6] & 0xC0) != 0x80)
        return;
    const size_t payload = 9 + size_t(unit[8]);
    if (payload + 1 + kLpcmHeader > length)
        return;
    const uint8_t sub = unit[payload];
    if (sub < 0xA0 || sub > 0xA7)
        return;
    uint8_t* header = unit + payload + 1;
    const uint8_t format = header[4];
    const int channels = (format & 7) + 1;
    const int quantisation = format >> 6;           // 0: 16 bits
    const int rates[] = {48000, 96000, 44100, 32000};
    const int rate = rates[(format >> 4) & 3];
    if (quantisation != 0 || rate % 600 != 0)
        return;
    const uint64_t frameBytes = uint64_t(rate / 600) * channels * 2;
    const size_t sound = length - (payload + 1 + kLpcmHeader);
    uint64_t& before = m_bytes[sub - 0xA0];
    const uint64_t first = (frameBytes - before % frameBytes) % frameBytes;
    uint64_t frames = 0;
    if (first < sound)
        frames = (sound - first + frameBytes - 1) / frameBytes;
    const uint64_t pointer = frames ? first + kPointerBase : 0;
    header[0] = uint8_t(std::min<uint64_t>(frames, 0xFF));
    header[1] = uint8_t(pointer >> 8);
    header[2] = uint8_t(pointer);
    before += sound;
}

HRESULT LpcmPackTarget::WriteAt(int64_t offset, const void* data, size_t size)
{
    if (FAILED(m_error))
        return m_error;
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (offset != m_next || m_passThrough) {
        // Not the stream's next bytes: what is held goes as it is, then everything does.
        if (HRESULT hr = Finish(); FAILED(hr))
            return hr;
        m_passThrough = true;
        m_heldAt = offset;
        m_next = offset + static_cast<int64_t>(size);
        return Send(bytes, size);
    }
    m_next = offset + static_cast<int64_t>(size);
    m_held.insert(m_held.end(), bytes, bytes + size);
    // Every whole unit is set right where it lies, then they all go on in one write.
    size_t whole = 0;
    for (size_t want = UnitLength(0); want > 0 && m_held.size() - whole >= want; want = UnitLength(whole)) {
        Patch(m_held.data() + whole, want);
        whole += want;
    }
    const HRESULT hr = Send(m_held.data(), whole);
    m_held.erase(m_held.begin(), m_held.begin() + static_cast<std::ptrdiff_t>(whole));
    return hr;
}

HRESULT LpcmPackTarget::Finish()
{
    const HRESULT hr = Send(m_held.data(), m_held.size());
    m_held.clear();
    return hr;
}

} // namespace platform::dshow::ffmpeg
