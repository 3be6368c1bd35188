/*
 * Checks the structure of the ID3v2 tags at the start of a file without decoding frame contents.
 * ScanId3v2File loads only the bytes the tags claim, and ScanId3v2 steps through tags laid end to
 * end. For each one ScanOneTag checks the header and peels off unsynchronisation and the extended
 * header before ScanFrames walks the frames. All of them fill one Id3v2Scan, so frame counts and
 * flags add up over the tags, and the first problem ends the scan as malformed.
 */
#include "platform/tags/Id3v2Scan.h"

#include <algorithm>
#include <fstream>
#include <vector>

namespace platform::tags {

namespace {

constexpr size_t kHeaderSize = 10;
constexpr int kMaxTags = 8;                          // consecutive prepended tags looked at
constexpr uint64_t kMaxInflated = 64ull << 20;       // the most a compressed frame may inflate to
constexpr uint64_t kMaxDeflateRatio = 1100;          // zlib's best ratio is about 1032:1

// Takes at most 4 bytes; with more, the leading ones would be shifted out.
uint32_t BigEndian(const uint8_t* p, int bytes)
{
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | p[i];
    return value;
}

bool IsSyncSafe(const uint8_t* p) { return ((p[0] | p[1] | p[2] | p[3]) & 0x80) == 0; }

// Each byte carries 7 bits, so 00 00 02 01 is 2 * 128 + 1 = 257.
uint32_t SyncSafe(const uint8_t* p)
{
    return (uint32_t(p[0]) << 21) | (uint32_t(p[1]) << 14) | (uint32_t(p[2]) << 7) | p[3];
}

bool IsFrameIdChar(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whole-tag unsynchronisation (versions 2 and 3): every FF 00 stands for FF.
std::vector<uint8_t> Resynchronise(std::span<const uint8_t> body)
{
    std::vector<uint8_t> out;
    out.reserve(body.size());
    for (size_t i = 0; i < body.size(); ++i) {
        out.push_back(body[i]);
        // Drops one zero per FF, so FF 00 00 becomes FF 00. An FF in the last position has no
        // partner and is kept.
        if (body[i] == 0xFF && i + 1 < body.size() && body[i + 1] == 0x00)
            ++i;
    }
    return out;
}

// The extra 1024 bytes leave room for tiny frames: 10 stored bytes may claim up to 12024. Sizes
// have at most 32 bits, so the product cannot overflow 64.
bool InflatedSizeIsSane(uint64_t inflated, uint64_t stored)
{
    return inflated <= kMaxInflated && inflated <= stored * kMaxDeflateRatio + 1024;
}

// Walks the frames of one tag body (after the header and any extended header).
bool ScanFrames(std::span<const uint8_t> frames, int major, Id3v2Scan& scan)
{
    const size_t idSize = major == 2 ? 3 : 4;
    const size_t headerSize = major == 2 ? 6 : 10;
    size_t pos = 0;
    // A remainder too short for a frame header ends the walk as a success.
    while (pos + headerSize <= frames.size()) {
        const uint8_t* h = frames.data() + pos;
        if (h[0] == 0)
            return true; // padding
        for (size_t i = 0; i < idSize; ++i) {
            if (!IsFrameIdChar(h[i])) {
                // Stray bytes are noted but do not make the tag malformed, and frames counted so
                // far stand.
                scan.strayData = true;
                return true; // not a frame: the frames end here
            }
        }
        uint64_t size = 0;
        uint16_t flags = 0;
        if (major == 2) {
            size = BigEndian(h + 3, 3);
        } else {
            // Version 4 sizes are sync-safe; some writers put plain numbers there.
            size = (major == 4 && IsSyncSafe(h + 4)) ? SyncSafe(h + 4) : BigEndian(h + 4, 4);
            flags = static_cast<uint16_t>(BigEndian(h + 8, 2));
        }
        // The loop condition guarantees that the header fits, so this subtraction cannot wrap
        // below zero.
        if (size > frames.size() - pos - headerSize) {
            scan.problem = "a frame runs past the end of the tag";
            return false;
        }
        const uint8_t* data = h + headerSize;
        if (major == 3 && (flags & 0x0080)) {
            scan.compressedFrames = true;
            if (size < 4) {
                scan.problem = "a compressed frame has no inflated size";
                return false;
            }
            // The first 4 data bytes are the inflated size itself, so only the rest counts as
            // stored data.
            if (!InflatedSizeIsSane(BigEndian(data, 4), size - 4)) {
                scan.problem = "a compressed frame claims an absurd inflated size";
                return false;
            }
        } else if (major == 4 && (flags & 0x0008)) {
            scan.compressedFrames = true;
            // Group id and encryption method bytes come before the data length.
            const size_t skip = ((flags & 0x0040) ? 1 : 0) + ((flags & 0x0004) ? 1 : 0);
            // Without the data length flag those 4 bytes are not there. The size check also keeps
            // the read below inside the frame.
            if (!(flags & 0x0001) || size < skip + 4) {
                scan.problem = "a compressed frame has no data length";
                return false;
            }
            const uint8_t* length = data + skip;
            const uint64_t inflated = IsSyncSafe(length) ? SyncSafe(length) : BigEndian(length, 4);
            // With a group byte only, a 30-byte frame has its length at bytes 1 to 4 and 25 stored
            // bytes after it.
            if (!InflatedSizeIsSane(inflated, size - skip - 4)) {
                scan.problem = "a compressed frame claims an absurd inflated size";
                return false;
            }
        }
        ++scan.frameCount;
        // The header size is added even for an empty frame, so the walk moves forward on each
        // pass.
        pos += headerSize + size;
    }
    return true;
}

// Scans the tag at the start of `tag`; returns its total size, or 0 with scan.problem set.
uint64_t ScanOneTag(std::span<const uint8_t> tag, uint64_t bytesLeftInFile, Id3v2Scan& scan)
{
    // The caller has already matched "ID3" and made sure of 10 readable bytes.
    const uint8_t* h = tag.data();
    const int major = h[3];
    if (major < 2 || major > 4 || h[4] == 0xFF || !IsSyncSafe(h + 6)) {
        scan.problem = "the tag header is not one of versions 2.2 to 2.4";
        return 0;
    }
    const uint8_t flags = h[5];
    const uint64_t bodySize = SyncSafe(h + 6);
    // The size field leaves out both the header and the version 4 footer, so a body of 257 bytes
    // with a footer takes 277.
    const uint64_t total = kHeaderSize + bodySize + ((major == 4 && (flags & 0x10)) ? 10 : 0);
    if (total > bytesLeftInFile || total > tag.size()) {
        scan.problem = "the tag runs past the end of the file";
        return 0;
    }
    // Bit 0x40 means compression in version 2.2; from version 2.3 on the same bit announces an
    // extended header.
    if (major == 2 && (flags & 0x40)) {
        scan.problem = "a version 2.2 tag marked compressed cannot be read";
        return 0;
    }

    std::span<const uint8_t> body = tag.subspan(kHeaderSize, bodySize);
    // Declared out here because `body` may point into it until the frames have been scanned.
    std::vector<uint8_t> resynchronised;
    // Version 4 applies unsynchronisation frame by frame, so its body is left as it is.
    if (major < 4 && (flags & 0x80)) {
        resynchronised = Resynchronise(body);
        body = resynchronised;
    }
    if (major >= 3 && (flags & 0x40)) {
        scan.extendedHeader = true;
        if (body.size() < 4) {
            scan.problem = "the extended header runs past the end of the tag";
            return 0;
        }
        // Version 3 counts the extended header without its size field, version 4 with it.
        const uint64_t extended = major == 3 ? 4 + uint64_t(BigEndian(body.data(), 4))
                                             : uint64_t(SyncSafe(body.data()));
        // A field of 6 gives 10 bytes in version 3 and 6 in version 4. The upper limit keeps
        // subspan within the body.
        if (extended < 6 || extended > body.size()) {
            scan.problem = "the extended header runs past the end of the tag";
            return 0;
        }
        body = body.subspan(extended);
    }
    if (!ScanFrames(body, major, scan))
        return 0;
    return total;
}

} // namespace

// Leaves the default verdict when no tag is found. A malformed later tag overrides an earlier
// Sound, while tagBytes still ends after the last sound tag.
Id3v2Scan ScanId3v2(std::span<const uint8_t> head, uint64_t fileSize)
{
    Id3v2Scan scan;
    uint64_t offset = 0;
    for (int n = 0; n < kMaxTags; ++n) {
        // ScanOneTag never returns more than the bytes it was given, so `offset` stays within
        // `head` and the subtraction cannot wrap.
        if (head.size() - offset < kHeaderSize || head[offset] != 'I' || head[offset + 1] != 'D'
            || head[offset + 2] != '3')
            break;
        if (n == 0)
            scan.majorVersion = head[3];
        const uint64_t bytesLeft = fileSize > offset ? fileSize - offset : 0;
        const uint64_t size = ScanOneTag(head.subspan(offset), bytesLeft, scan);
        // A tag that passes is at least 10 bytes long, so 0 can only mean failure.
        if (size == 0) {
            scan.verdict = Id3v2Scan::Verdict::Malformed;
            return scan;
        }
        scan.verdict = Id3v2Scan::Verdict::Sound;
        offset += size;
        scan.tagBytes = offset;
    }
    return scan;
}

Id3v2Scan ScanId3v2File(const std::filesystem::path& file)
{
    Id3v2Scan unreadable;
    unreadable.verdict = Id3v2Scan::Verdict::Malformed;
    unreadable.problem = "the file cannot be read";

    std::error_code error;
    // This overload reports failure through `error` instead of throwing.
    const uint64_t fileSize = std::filesystem::file_size(file, error);
    std::ifstream in(file, std::ios::binary);
    if (error || !in)
        return unreadable;

    // Read tag by tag: the header first, then as much as that tag claims but never more than the
    // file holds, so a huge size field costs no huge allocation.
    std::vector<uint8_t> head;
    // At the top of each pass `head` holds exactly the file's first `offset` bytes, so positions
    // in the buffer and in the file agree for ScanId3v2.
    uint64_t offset = 0;
    for (int n = 0; n < kMaxTags; ++n) {
        uint8_t h[kHeaderSize];
        in.clear();
        in.seekg(static_cast<std::streamoff>(offset));
        if (!in.read(reinterpret_cast<char*>(h), kHeaderSize) || h[0] != 'I' || h[1] != 'D'
            || h[2] != '3')
            break;
        const bool footer = h[3] == 4 && (h[5] & 0x10);
        // Masks the top bits instead of judging them; a size that is not sync-safe is rejected
        // later by ScanOneTag.
        const uint64_t size = (uint32_t(h[6] & 0x7F) << 21) | (uint32_t(h[7] & 0x7F) << 14)
                              | (uint32_t(h[8] & 0x7F) << 7) | (h[9] & 0x7F);
        const uint64_t end = offset + kHeaderSize + size + (footer ? 10 : 0);
        const uint64_t readTo = std::min(end, fileSize);
        head.insert(head.end(), h, h + kHeaderSize);
        const size_t before = head.size();
        head.resize(static_cast<size_t>(readTo));
        in.read(reinterpret_cast<char*>(head.data() + before),
                static_cast<std::streamsize>(head.size() - before));
        // Cuts the buffer back to what was really read, so the scan sees no zero filling as tag
        // data.
        head.resize(before + static_cast<size_t>(in.gcount()));
        if (end > fileSize || head.size() < end)
            break; // the tag runs past the end of the file: the scan says so
        offset = end;
    }
    return ScanId3v2(head, fileSize);
}

} // namespace platform::tags
