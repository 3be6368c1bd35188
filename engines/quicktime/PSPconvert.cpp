/*
 * Rewrites an exported MP4 into the layout the handheld expects: new profile atoms, then the media
 * data, then an edited movie atom. PSPRewriteDestination runs PSPconvert::Convert from the
 * exported file into a temporary one and moves the result over the original. The media must be
 * copied before the movie atom is rewritten, because its new position gives the shift for the
 * chunk offsets. Containers are rewritten recursively: children are appended to the destination
 * first, then the parent's size field is patched from the bytes really written. Source structures
 * are checked against their enclosing range as they are read, and a failure at any level ends the
 * conversion.
 */
#include "engines/quicktime/PSPconvert.h"

#include "engine/model/EngineDefs.h"
#include "engine/model/FmtParamSet.h"
#include "engine/model/StreamInfo.h"
#include "engines/quicktime/QuickTimeTempFiles.h"
#include "foundation/threads/TextConversions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace bnx {

namespace {

// Packs four characters with the first in the top byte, so that the value compares directly with a
// big-endian read: "ftyp" gives 0x66747970. The array has five elements because of the literal's
// terminating zero.
constexpr uint32_t FourCC(const char (&s)[5])
{
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint32_t(uint8_t(s[3]));
}

constexpr uint32_t kFtyp = FourCC("ftyp"), kMdat = FourCC("mdat"), kMoov = FourCC("moov"), kTrak = FourCC("trak"),
                   kMdia = FourCC("mdia"), kMinf = FourCC("minf"), kStbl = FourCC("stbl"), kTkhd = FourCC("tkhd"),
                   kStsd = FourCC("stsd"), kHdlr = FourCC("hdlr"), kStco = FourCC("stco"), kCo64 = FourCC("co64"),
                   kStss = FourCC("stss"), kSdtp = FourCC("sdtp"), kCtts = FourCC("ctts"), kEsds = FourCC("esds"),
                   kAvc1 = FourCC("avc1"), kMp4v = FourCC("mp4v"), kVide = FourCC("vide"), kSoun = FourCC("soun");

// moov > trak > mdia > minf > stbl is as deep as the rewrite walks; deeper nesting is not an
// MP4 and must not run the stack out.
constexpr int kMaxDepth = 8;

// 'uuid' extended types: "PROF" / "USMT" and the same twelve bytes.
constexpr uint8_t kUuidTail[12] = {0x21, 0xD2, 0x4F, 0xCE, 0xBB, 0x88, 0x69, 0x5C, 0xFA, 0xC9, 0xC7, 0x40};

// A growing buffer for atoms built in memory. Numbers are stored big-endian and each writer
// returns the buffer, so a chain of calls reads in file order. Sizes are not worked out here:
// whoever builds an atom must write a size that matches what follows.
class Bytes {
public:
    Bytes& U8(uint8_t v)
    {
        m_Data.push_back(v);
        return *this;
    }
    // Only the low 16 bits are kept: 0x0102 is stored as 01 02, and higher bits are dropped
    // silently.
    Bytes& U16(uint32_t v) { return U8(uint8_t(v >> 8)).U8(uint8_t(v)); }
    Bytes& U32(uint32_t v) { return U16(v >> 16).U16(v & 0xFFFF); }
    Bytes& Type(const char (&s)[5]) { return U32(FourCC(s)); }
    Bytes& Raw(const uint8_t* p, size_t n)
    {
        m_Data.insert(m_Data.end(), p, p + n);
        return *this;
    }
    Bytes& Zeros(size_t n)
    {
        m_Data.insert(m_Data.end(), n, 0);
        return *this;
    }
    // UTF-16 big-endian with a terminating zero character.
    Bytes& Utf16BE(std::u16string_view text)
    {
        std::vector<uint8_t> swapped(text.size() * 2);
        SwapUtf16Bytes(text.data(), swapped.data(), swapped.size());
        m_Data.insert(m_Data.end(), swapped.begin(), swapped.end());
        // The terminator counts towards Size(): seven UTF-16 units take 14 + 2 = 16 bytes.
        return U16(0);
    }
    const std::vector<uint8_t>& Data() const { return m_Data; }
    size_t Size() const { return m_Data.size(); }

private:
    std::vector<uint8_t> m_Data;
};

uint32_t BE32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void PutBE32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

} // namespace

// Positioned reads and writes on one file; the destination is appended to at its own end.
class PSPFile {
public:
    PSPFile() = default;
    // Covers the early returns. The result of this close is lost, so a successful conversion has
    // to call Close() itself.
    ~PSPFile()
    {
        if (m_iFd >= 0)
            ::close(m_iFd);
    }
    // A copy would own the same descriptor, and both objects would close it.
    PSPFile(const PSPFile&) = delete;
    PSPFile& operator=(const PSPFile&) = delete;

    bool OpenRead(const std::filesystem::path& path)
    {
        // Only a regular file is accepted, since its size, read once here, bounds every later
        // ReadAt.
        m_iFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (m_iFd < 0 || ::fstat(m_iFd, &st) != 0 || !S_ISREG(st.st_mode))
            return false;
        m_uSize = uint64_t(st.st_size);
        return true;
    }
    bool OpenWrite(const std::filesystem::path& path)
    {
        // O_TRUNC empties an existing file, which matches m_uEnd starting at 0. O_NOFOLLOW makes
        // the open fail when the last path component is a symbolic link.
        m_iFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        return m_iFd >= 0;
    }
    uint64_t Size() const { return m_uSize; }
    uint64_t End() const { return m_uEnd; }

    bool ReadAt(uint64_t offset, void* buffer, size_t count)
    {
        // Written as a subtraction because offset + count could wrap around and pass the test.
        if (offset > m_uSize || count > m_uSize - offset)
            return false;
        auto* p = static_cast<uint8_t*>(buffer);
        while (count) {
            // pread may deliver less than asked, so the loop goes on from where it stopped. A
            // result of 0 means that the file has become shorter than the recorded size, and
            // counts as failure.
            const ssize_t got = ::pread(m_iFd, p, count, off_t(offset));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            p += got;
            offset += uint64_t(got);
            count -= size_t(got);
        }
        return true;
    }
    bool ReadByte(uint64_t offset, uint8_t& value) { return ReadAt(offset, &value, 1); }
    bool ReadBE32(uint64_t offset, uint32_t& value)
    {
        uint8_t b[4];
        if (!ReadAt(offset, b, 4))
            return false;
        value = BE32(b);
        return true;
    }

    // Leaves m_uEnd alone, so it can patch bytes already appended without disturbing the next
    // Append.
    bool WriteAt(uint64_t offset, const void* buffer, size_t count)
    {
        const auto* p = static_cast<const uint8_t*>(buffer);
        while (count) {
            const ssize_t put = ::pwrite(m_iFd, p, count, off_t(offset));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)   // a full disk or a file size limit: the rest never arrives
                return false;
            p += put;
            offset += uint64_t(put);
            count -= size_t(put);
        }
        return true;
    }
    // position receives the start of the appended block, which callers keep for later patches with
    // WriteAt. m_uEnd moves only after the whole block is written.
    bool Append(const void* buffer, size_t count, uint64_t* position = nullptr)
    {
        if (position)
            *position = m_uEnd;
        if (!WriteAt(m_uEnd, buffer, count))
            return false;
        m_uEnd += count;
        return true;
    }
    bool Append(const Bytes& bytes) { return Append(bytes.Data().data(), bytes.Size()); }

    // False when the file system reports an error it kept until the close.
    bool Close()
    {
        // The descriptor is forgotten before the close, so the destructor cannot close it a second
        // time, even when this close reports an error.
        const int fd = m_iFd;
        m_iFd = -1;
        return fd >= 0 && ::close(fd) == 0;
    }

private:
    int m_iFd = -1;
    uint64_t m_uSize = 0;
    uint64_t m_uEnd = 0;
};

// Reads the 8-byte header, size then type, both big-endian. It is false when fewer than 8 bytes
// remain, which is also how the top-level scan in Convert ends. The size is stored unchecked;
// callers pass the end of the enclosing range to IsSane before they use it.
bool PSPatoms::ReadAt(PSPFile& file, uint64_t offset)
{
    m_uFileSize = file.Size();
    if (offset > m_uFileSize || m_uFileSize - offset < 8)
        return false;
    uint8_t header[8];
    if (!file.ReadAt(offset, header, 8))
        return false;
    m_uOffset = offset;
    m_uSize = BE32(header);
    m_uType = BE32(header + 4);
    return true;
}

// Reads an MPEG-4 descriptor header: a tag byte, then a length of one to four bytes. Each length
// byte adds 7 bits, highest first, and its top bit says that another follows: 81 05 gives 1 * 128
// + 5 = 133. The header and the whole payload must end within limit, the end of the parent.
bool PSPtag::Read(PSPFile& file, uint64_t offset, uint64_t limit)
{
    m_uOffset = offset;
    if (offset >= limit || !file.ReadByte(offset, m_uTag))
        return false;
    m_uLength = 0;
    m_uLengthBytes = 0;
    for (;;) {
        // Reached only when the fourth length byte still announced another one.
        if (m_uLengthBytes == 4)
            return false;
        uint8_t b = 0;
        if (offset + 1 + m_uLengthBytes >= limit || !file.ReadByte(offset + 1 + m_uLengthBytes, b))
            return false;
        ++m_uLengthBytes;
        m_uLastLengthByte = b;
        m_uLength = (m_uLength << 7) | (b & 0x7F);
        if (!(b & 0x80))
            break;
    }
    m_bLongForm = m_uLengthBytes > 1;
    return End() <= limit;
}

// The limit counts UTF-16 units, not characters, so a character outside the basic plane uses up
// two. A title within the limit comes back unchanged.
std::u16string PSPFitTitle(std::u16string_view title)
{
    size_t n = title.size();
    if (n > PSP_MAX_TITLE_UNITS) {
        n = PSP_MAX_TITLE_UNITS;
        // A high surrogate without its low half is no character: leave the pair out whole.
        if (title[n - 1] >= 0xD800 && title[n - 1] <= 0xDBFF)
            --n;
    }
    return std::u16string(title.substr(0, n));
}

// Each pointer may be null. Missing video or audio leaves that group at its defaults, apart from
// the codec, which is set in any case.
PSPconvertParams MakePSPconvertParams(uint32_t videoCodec, const CBasicVideoInfo* video,
                                      const CBasicAudioInfo* audio, const CParamSet* formatParams)
{
    PSPconvertParams p;
    p.m_Video.m_uCodec = videoCodec;
    if (video) {
        p.m_Video.m_iBitrate = video->m_iBitrate;
        p.m_Video.m_iRate = video->m_iRate;
        p.m_Video.m_iScale = video->m_iScale;
        p.m_Video.m_iWidth = video->m_iWidth;
        p.m_Video.m_iHeight = video->m_iHeight;
    }
    if (audio) {
        p.m_Audio.m_iBitrate = audio->iBitRate > 0 ? audio->iBitRate : 0;
        p.m_Audio.m_iSampleRate = audio->iSampleRate;
        p.m_Audio.m_iChannels = audio->nChannels;
    }
    // dynamic_cast gives null both for a null pointer and for another parameter type, so either
    // case, like a different format ID, ends in the fallback title.
    const auto* psp = dynamic_cast<const CPSPParamSet*>(formatParams);
    if (psp && psp->m_iFormatID == FORMAT_ID_PSP)
        StdStringToWide(psp->m_szTitle, p.m_szTitle);
    else
        p.m_szTitle = u"Untitled";
    return p;
}

// Appends a source range to the destination in pieces: 10000 bytes go as 4096, 4096 and 1808.
// dstPos is set before anything is copied, to where the copy starts, so that a caller can patch
// fields inside it. A count of 0 succeeds and writes nothing.
bool PSPconvert::CopyBytes(PSPFile& src, PSPFile& dst, uint64_t srcOffset, uint64_t count, uint64_t* dstPos)
{
    if (dstPos)
        *dstPos = dst.End();
    std::array<uint8_t, 4096> buffer;
    while (count) {
        const size_t piece = count < buffer.size() ? size_t(count) : buffer.size();
        if (!src.ReadAt(srcOffset, buffer.data(), piece) || !dst.Append(buffer.data(), piece))
            return false;
        srcOffset += piece;
        count -= piece;
    }
    return true;
}

bool PSPconvert::Convert(const std::filesystem::path& source, const std::filesystem::path& destination,
                         const PSPconvertParams& params)
{
    m_Params = params;
    // WriteMovieMetadata relies on this cut, as it stores the title's entry size in 16 bits.
    m_Params.m_szTitle = PSPFitTitle(params.m_szTitle);
    m_uSrcMediaOffset = 0;
    m_uDstMediaOffset = 0;
    bool mediaCopied = false;

    PSPFile src, dst;
    if (!src.OpenRead(source) || !dst.OpenWrite(destination))
        return false;

    // Each pass searches the source from offset 0 again, so the output order is fixed however the
    // source is arranged. Only the first atom of each type is used, a type that is absent is
    // passed over without an error, and other top-level atoms are not carried over.
    for (const uint32_t type : {kFtyp, kMdat, kMoov}) {
        PSPatoms atom;
        bool found = false;
        for (uint64_t offset = 0; atom.ReadAt(src, offset); offset = atom.End()) {
            if (!atom.IsSane(src.Size()))
                return false;
            if (atom.m_uType == type) {
                found = true;
                break;
            }
        }
        if (!found)
            continue;
        // The source's own ftyp is not copied; finding it only triggers the replacement, which
        // takes 28 + 148 = 176 bytes.
        if (type == kFtyp) {
            if (!WriteProfileAtoms(dst))
                return false;
        } else if (type == kMdat) {
            // Both offsets point at the atom's header, so their difference is the shift of each
            // media byte. With the profile atoms in front, an mdat at 40 lands at 176, and a chunk
            // at 48 moves to 184.
            m_uSrcMediaOffset = atom.m_uOffset;
            if (!CopyBytes(src, dst, atom.m_uOffset, atom.m_uSize, &m_uDstMediaOffset))
                return false;
            mediaCopied = true;
        } else {
            // Chunk offsets move with the media data only when it was carried over.
            if (!mediaCopied)
                m_uSrcMediaOffset = m_uDstMediaOffset = 0;
            int64_t change = 0;
            if (!RewriteContainer(atom, src, dst, change))
                return false;
        }
    }
    // The close is part of the result, because a file system may report a failed write only then.
    return dst.Close();
}

// Copies the atom's 8-byte header with its old size, appends the rewritten children and any
// metadata, then corrects the size. Children may therefore grow, shrink or vanish without telling
// the parent. change receives new size minus old size.
bool PSPconvert::RewriteContainer(const PSPatoms& atom, PSPFile& src, PSPFile& dst, int64_t& change, int depth)
{
    change = 0;
    if (depth > kMaxDepth)
        return false;
    const uint64_t d0 = dst.End();
    if (!CopyBytes(src, dst, atom.m_uOffset, 8))
        return false;
    // One state per container, so a sync table held back in one track's stbl cannot end up in
    // another's.
    SampleTableState table;
    for (uint64_t offset = atom.m_uOffset + 8; offset < atom.End();) {
        PSPatoms child;
        // A header that does not fit in what is left of the parent belongs to no child.
        if (atom.End() - offset < 8 || !child.ReadAt(src, offset) || !child.IsSane(atom.End()))
            return false;
        if (!RewriteChild(child, src, dst, table, depth))
            return false;
        offset = child.End();
    }
    // A sync-sample table that no chunk-offset table followed still belongs to its table.
    if (table.m_bSyncPending && !CopyBytes(src, dst, table.m_uSyncOffset, table.m_uSyncSize))
        return false;
    // Appended after the children but before the size is taken, so the parent counts it: a trak
    // whose children keep their sizes grows by 52 bytes.
    if (atom.m_uType == kTrak && !WriteTrackMetadata(dst))
        return false;
    if (atom.m_uType == kMoov && !WriteMovieMetadata(dst))
        return false;
    const uint64_t size = dst.End() - d0;
    // The size field has 32 bits; a larger atom fails here instead of being stored truncated.
    if (size > 0xFFFFFFFFu)
        return false;
    if (size != atom.m_uSize) {
        uint8_t b[4];
        PutBE32(b, uint32_t(size));
        if (!dst.WriteAt(d0, b, 4))
            return false;
    }
    change = int64_t(size) - int64_t(atom.m_uSize);
    return true;
}

// Decides the fate of one child: descend, edit, hold back, drop or copy. Each case that returns
// true must have appended the child, recorded it in table or meant to leave it out, since
// RewriteContainer moves on to the next child without looking.
bool PSPconvert::RewriteChild(const PSPatoms& child, PSPFile& src, PSPFile& dst, SampleTableState& table, int depth)
{
    int64_t change = 0;
    switch (child.m_uType) {
    case kTrak:
    case kMdia:
    case kMinf:
    case kStbl:
        return RewriteContainer(child, src, dst, change, depth + 1);
    case kTkhd:
        return RewriteTrackHeader(child, src, dst);
    case kStsd:
        return RewriteSampleDescription(child, src, dst);
    case kHdlr:
        return RewriteHandler(child, src, dst);
    case kStco:
        if (!RewriteChunkOffsets(child, src, dst))
            return false;
        table.m_bChunkOffsetsSeen = true;
        // The held-back sync table goes in directly behind the chunk offsets. Clearing the flag
        // keeps RewriteContainer from writing it again at the end.
        if (table.m_bSyncPending) {
            table.m_bSyncPending = false;
            return CopyBytes(src, dst, table.m_uSyncOffset, table.m_uSyncSize);
        }
        return true;
    case kCo64:
        // 64-bit chunk offsets: a file this large is not one the handheld plays.
        return false;
    case kStss:
        // After the chunk-offset table it is already where it belongs: keep it, or every frame
        // would count as a key frame.
        if (table.m_bChunkOffsetsSeen)
            return CopyBytes(src, dst, child.m_uOffset, child.m_uSize);
        table.m_bSyncPending = true;
        table.m_uSyncOffset = child.m_uOffset;
        table.m_uSyncSize = child.m_uSize;
        return true;
    // Returning true without copying drops these two tables; the enclosing stbl gets its smaller
    // size when it is patched.
    case kSdtp:
    case kCtts:
        return true;
    default:
        return CopyBytes(src, dst, child.m_uOffset, child.m_uSize);
    }
}

// Copies the header whole and then overwrites fields in the copy, so the atom keeps its size.
bool PSPconvert::RewriteTrackHeader(const PSPatoms& atom, PSPFile& src, PSPFile& dst)
{
    uint8_t version = 0;
    if (atom.m_uSize < 12 || !src.ReadByte(atom.m_uOffset + 8, version))
        return false;
    // The layer follows the times, which are 64 bits wide in a version 1 header.
    const uint32_t layer = version == 0 ? 40 : version == 1 ? 52 : 0;
    // Counted from the atom's start, version 0 has 8 header bytes, 4 of version and flags, five
    // 32-bit fields and 8 reserved bytes: 40. Version 1 widens three of those fields by 4 bytes
    // each, giving 52. The field itself takes 2 bytes, hence the + 2.
    if (layer && atom.m_uSize < layer + 2)
        return false;
    uint64_t d = 0;
    if (!CopyBytes(src, dst, atom.m_uOffset, atom.m_uSize, &d))
        return false;
    if (!layer)
        return true;   // an unknown layout is carried over as it is
    const uint8_t flags[4] = {version, 0, 0, 7};   // enabled, in movie, in preview
    const uint8_t zero[2] = {0, 0};
    return dst.WriteAt(d + 8, flags, 4) && dst.WriteAt(d + layer, zero, 2);
}

// Shifts each 32-bit chunk offset by the distance the media data moved. The table keeps its
// length, so the atom's copied size stays right.
bool PSPconvert::RewriteChunkOffsets(const PSPatoms& atom, PSPFile& src, PSPFile& dst)
{
    uint32_t count = 0;
    if (atom.m_uSize < 16 || !src.ReadBE32(atom.m_uOffset + 12, count))
        return false;
    // The product is formed in 64 bits: in 32 bits a count of 0x40000000 would give 0 and pass.
    // The 16 bytes taken off are the header, version and flags, and the count.
    if (uint64_t(count) * 4 > atom.m_uSize - 16)
        return false;
    if (!CopyBytes(src, dst, atom.m_uOffset, 16))
        return false;
    // Signed, because the media data can move towards the start of the file as well as away from
    // it.
    const int64_t delta = int64_t(m_uDstMediaOffset) - int64_t(m_uSrcMediaOffset);
    std::array<uint8_t, 4096> buffer;
    uint64_t offset = atom.m_uOffset + 16;
    for (uint64_t left = uint64_t(count) * 4; left;) {
        const size_t piece = left < buffer.size() ? size_t(left) : buffer.size();
        if (!src.ReadAt(offset, buffer.data(), piece))
            return false;
        // No entry is split between two pieces, because both the buffer size and the bytes left
        // are multiples of 4.
        for (size_t i = 0; i < piece; i += 4) {
            const int64_t moved = int64_t(BE32(buffer.data() + i)) + delta;
            // An offset that leaves the 32-bit range fails the conversion; wrapped, it would point
            // at unrelated data.
            if (moved < 0 || moved > int64_t(0xFFFFFFFFu))
                return false;
            PutBE32(buffer.data() + i, uint32_t(moved));
        }
        if (!dst.Append(buffer.data(), piece))
            return false;
        offset += piece;
        left -= piece;
    }
    // Bytes after the last entry are kept, as the copied header still counts them.
    return CopyBytes(src, dst, offset, atom.End() - offset);
}

// Edits the first sample entry only. consumed is the number of bytes, from the start of this atom,
// already written to the destination; the entry methods advance it as they go and may stop early
// with true, and the final copy supplies the rest. A wrong value would repeat or lose bytes.
bool PSPconvert::RewriteSampleDescription(const PSPatoms& atom, PSPFile& src, PSPFile& dst)
{
    if (atom.m_uSize < 16 || !CopyBytes(src, dst, atom.m_uOffset, 16))
        return false;
    uint64_t consumed = 16;
    PSPatoms entry;
    if (atom.m_uSize - 16 >= 8) {
        if (!entry.ReadAt(src, atom.m_uOffset + 16) || !entry.IsSane(atom.End()))
            return false;
        bool ok = true;
        // The entry's kind is inferred: for an AVC movie anything but avc1 is handled as sound,
        // otherwise anything but mp4v is.
        if (m_Params.m_Video.m_uCodec == kAvc1) {
            if (entry.m_uType == kAvc1) {
                ok = CopyBytes(src, dst, entry.m_uOffset, entry.m_uSize);
                consumed += entry.m_uSize;
            } else {
                ok = RewriteSoundEntry(atom, entry, src, dst, consumed);
            }
        } else if (entry.m_uType == kMp4v) {
            ok = RewriteMpeg4VideoEntry(atom, entry, src, dst, consumed);
        } else {
            ok = RewriteSoundEntry(atom, entry, src, dst, consumed);
        }
        if (!ok)
            return false;
    }
    // Whatever follows (further entries, boxes after the stream descriptor) is carried over, so
    // the description keeps its size.
    return CopyBytes(src, dst, atom.m_uOffset + consumed, atom.m_uSize - consumed);
}

bool PSPconvert::RewriteSoundEntry(const PSPatoms& stsd, const PSPatoms& entry, PSPFile& src, PSPFile& dst,
                                   uint64_t& consumed)
{
    // A sound entry's fixed part is 36 bytes; its first box follows.
    if (entry.m_uSize < 36 || !CopyBytes(src, dst, entry.m_uOffset, 36))
        return false;
    // For the first entry, which starts 16 bytes into the description, this gives 16 + 36 = 52.
    consumed = entry.m_uOffset + 36 - stsd.m_uOffset;
    // Fewer than 8 bytes cannot hold a box header; RewriteSampleDescription copies them as they
    // are.
    if (entry.m_uSize - 36 < 8)
        return true;
    PSPatoms box;
    uint64_t d = 0;
    if (!box.ReadAt(src, entry.m_uOffset + 36) || !box.IsSane(entry.End()) ||
        !CopyBytes(src, dst, box.m_uOffset, box.m_uSize, &d))
        return false;
    consumed = box.End() - stsd.m_uOffset;
    if (box.m_uType != kEsds)
        return true;
    // The decoder buffer size of the decoder configuration becomes 768 bytes per channel.
    PSPtag es, config;
    uint8_t esFlags = 0;
    // The descriptors start 12 bytes into the box, after its header, version and flags. Tag 3
    // holds a 2-byte id and a flags byte, hence the minimum length of 3 and the flags at + 2.
    if (box.m_uSize < 12 || !es.Read(src, box.m_uOffset + 12, box.End()) || es.m_uTag != 0x03 || es.m_uLength < 3 ||
        !src.ReadByte(es.m_uOffset + es.HeaderSize() + 2, esFlags))
        return false;
    // Optional fields (stream dependence, URL, OCR stream) would sit where the rewrite expects
    // the decoder configuration.
    if (esFlags & 0xE0)
        return false;
    // Tag 4 has 13 fixed bytes: object type, stream type, a 3-byte buffer size and two 4-byte bit
    // rates. The buffer size thus begins at + 2.
    if (!config.Read(src, es.m_uOffset + es.HeaderSize() + 3, es.End()) || config.m_uTag != 0x04 ||
        config.m_uLength < 13)
        return false;
    const int channels = m_Params.m_Audio.m_iChannels;
    // 768 is 0x000300, so only the middle byte varies: two channels give 00 06 00, or 1536. 85 is
    // the highest count whose product, 255, fits the byte; counts outside 1 to 85 write 0.
    const uint8_t bufferSize[3] = {0, uint8_t(channels > 0 && channels <= 85 ? channels * 3 : 0), 0};
    // The descriptors were located in the source; their distance from the start of the box is the
    // same in the copy, which begins at d.
    const uint64_t at = d + (config.m_uOffset + config.HeaderSize() + 2 - box.m_uOffset);
    return dst.WriteAt(at, bufferSize, 3);
}

// Copies the entry piece by piece and moves consumed on after each one, so that every early return
// with true leaves the caller to copy from the right place. Each replaced byte takes the place of
// one source byte, so the descriptor lengths and box sizes copied along stay valid.
bool PSPconvert::RewriteMpeg4VideoEntry(const PSPatoms& stsd, const PSPatoms& entry, PSPFile& src, PSPFile& dst,
                                        uint64_t& consumed)
{
    // A visual entry's fixed part is 86 bytes; the stream descriptor box follows.
    if (entry.m_uSize < 86 || !CopyBytes(src, dst, entry.m_uOffset, 86))
        return false;
    consumed = entry.m_uOffset + 86 - stsd.m_uOffset;
    if (entry.m_uSize - 86 < 8)
        return true;
    PSPatoms box;
    if (!box.ReadAt(src, entry.m_uOffset + 86) || !box.IsSane(entry.End()))
        return false;
    if (box.m_uType != kEsds)
        return true;
    // Box header, version and flags.
    PSPtag es, config, specific;
    if (box.m_uSize < 12 || !CopyBytes(src, dst, box.m_uOffset, 12))
        return false;
    if (!es.Read(src, box.m_uOffset + 12, box.End()) || es.m_uTag != 0x03 || es.m_uLength < 3)
        return false;
    uint8_t esFlags = 0;
    const uint64_t idAt = es.m_uOffset + es.HeaderSize();
    // The top three bits announce optional fields that would push the decoder configuration away
    // from idAt + 3, so they are refused. The low five bits are lost when the byte is written as
    // 0.
    if (!src.ReadByte(idAt + 2, esFlags) || (esFlags & 0xE0))
        return false;
    // Descriptor header and stream id, then the flags byte written as 0.
    const uint8_t noFlags = 0;
    if (!CopyBytes(src, dst, es.m_uOffset, es.HeaderSize() + 2) || !dst.Append(&noFlags, 1))
        return false;
    consumed = idAt + 3 - stsd.m_uOffset;
    if (!config.Read(src, idAt + 3, es.End()) || config.m_uTag != 0x04 || config.m_uLength < 13)
        return false;
    if (!CopyBytes(src, dst, config.m_uOffset, config.HeaderSize() + 13))
        return false;
    consumed = config.m_uOffset + config.HeaderSize() + 13 - stsd.m_uOffset;
    const uint64_t specificAt = config.m_uOffset + config.HeaderSize() + 13;
    if (specificAt >= config.End())
        return true;   // no decoder-specific information: nothing to mark
    uint64_t d = 0;
    if (!specific.Read(src, specificAt, config.End()) || specific.m_uTag != 0x05 ||
        !CopyBytes(src, dst, specific.m_uOffset, specific.HeaderSize() + uint64_t(specific.m_uLength), &d))
        return false;
    consumed = specific.End() - stsd.m_uOffset;
    // The profile-and-level byte after the visual object sequence start code: Simple Profile
    // level 3 is what the handheld decodes.
    if (specific.m_uLength >= 5) {
        const uint8_t profile = 0xF3;
        if (!dst.WriteAt(d + specific.HeaderSize() + 4, &profile, 1))
            return false;
    }
    return true;
}

// Replaces the handler's name for video and sound and leaves other handler types untouched. The
// first 32 bytes are fixed, with the type at 16 and the name from 32 on.
bool PSPconvert::RewriteHandler(const PSPatoms& atom, PSPFile& src, PSPFile& dst)
{
    uint32_t type = 0;
    if (atom.m_uSize < 32 || !src.ReadBE32(atom.m_uOffset + 16, type))
        return false;
    const char* name = type == kVide ? "Video Media Handler" : type == kSoun ? "Sound Media Handler" : nullptr;
    if (!name)
        return CopyBytes(src, dst, atom.m_uOffset, atom.m_uSize);
    uint64_t d = 0;
    if (!CopyBytes(src, dst, atom.m_uOffset, 32, &d) || !dst.Append(name, std::strlen(name) + 1))
        return false;
    // Both names have 19 letters, so the atom becomes 32 + 19 + 1 = 52 bytes. The size copied from
    // the source is patched when it differs, and the enclosing mdia then measures itself.
    const uint32_t size = uint32_t(32 + std::strlen(name) + 1);
    if (size == atom.m_uSize)
        return true;
    uint8_t b[4];
    PutBE32(b, size);
    return dst.WriteAt(d, b, 4);
}

// The sizes are literals and must change with the fields. The uuid atom's 148 bytes are 32 of its
// own, then 20 for FPRF, 44 for APRF and 52 for VPRF.
bool PSPconvert::WriteProfileAtoms(PSPFile& dst)
{
    const PSPVideoParams& v = m_Params.m_Video;
    const PSPAudioParams& a = m_Params.m_Audio;
    const bool avc = v.m_uCodec == kAvc1;
    // 16.16 frames per second; a rate that is not set stands for 30000/1001.
    int64_t rate = v.m_iRate, scale = v.m_iScale;
    if (rate <= 0 || scale <= 0) {
        rate = 30000;
        scale = 1001;
    }
    // The shift is done in 64 bits, since 30000 << 16 is close to the 32-bit limit and larger
    // rates would pass it. 30000/1001 gives 1964115, or 0x1DF853; the fraction is cut off.
    const uint32_t fps = uint32_t((rate << 16) / scale);
    // Rounds down to whole kilobits, so 128500 gives 128; an unset or negative rate gives 0.
    auto kbit = [](int32_t bitrate) { return uint32_t(bitrate > 0 ? bitrate / 1000 : 0); };
    Bytes b;
    b.U32(28).Type("ftyp").Type("MSNV").U32(0x0100002C).Type("MSNV").Type("isom").Type("mp42");
    b.U32(148).Type("uuid").Type("PROF").Raw(kUuidTail, sizeof kUuidTail).U32(0).U32(3);
    b.U32(20).Type("FPRF").Zeros(12);
    b.U32(44).Type("APRF").U32(0).U32(avc ? 2 : 1).Type("mp4a").U32(0x0000020F).U32(0);
    b.U32(kbit(a.m_iBitrate)).U32(kbit(a.m_iBitrate)).U32(uint32_t(a.m_iSampleRate)).U32(uint32_t(a.m_iChannels));
    b.U32(52).Type("VPRF").U32(0).U32(avc ? 1 : 2).U32(v.m_uCodec).U32(avc ? 0x014D0015 : 0x000001F3).U32(4);
    b.U32(kbit(v.m_iBitrate)).U32(kbit(v.m_iBitrate)).U32(fps).U32(fps);
    b.U16(uint32_t(v.m_iWidth) & 0xFFFF).U16(uint32_t(v.m_iHeight) & 0xFFFF).U16(1).U16(1);
    return dst.Append(b);
}

// 52 is the 24-byte uuid header plus an MTDT of 0x1C = 28 bytes, itself 10 bytes of header and
// count plus one entry of 0x12 = 18.
bool PSPconvert::WriteTrackMetadata(PSPFile& dst)
{
    Bytes b;
    b.U32(52).Type("uuid").Type("USMT").Raw(kUuidTail, sizeof kUuidTail);
    b.U32(0x1C).Type("MTDT").U16(1);
    b.U16(0x12).U32(0x0A).U16(0x55C4).U16(0).U32(1).U32(0);
    return dst.Append(b);
}

// The three entries are built first because the enclosing sizes stand in front of them. An entry
// has 10 bytes before its text, so the title "Untitled" takes 10 + 18 = 28.
bool PSPconvert::WriteMovieMetadata(PSPFile& dst)
{
    Bytes e1, e2, e3;
    e1.U16(12).U32(11).U16(0x55C4).U16(0).U8(0x02).U8(0x1C);
    Bytes maker;
    maker.Utf16BE(u"Orvello");
    e2.U16(uint32_t(10 + maker.Size())).U32(4).U16(0x15C7).U16(1).Raw(maker.Data().data(), maker.Size());
    Bytes title;
    title.Utf16BE(m_Params.m_szTitle);   // fitted by Convert, so the entry size fits 16 bits
    e3.U16(uint32_t(10 + title.Size())).U32(1).U16(0x2A0E).U16(1).Raw(title.Data().data(), title.Size());
    const size_t entries = e1.Size() + e2.Size() + e3.Size();
    Bytes b;
    // 34 is 24 bytes of uuid header plus the 10 of MTDT size, type and entry count. Entries of 12,
    // 26 and 28 bytes make 66, so the atom has 100 bytes and MTDT 76.
    b.U32(uint32_t(34 + entries)).Type("uuid").Type("USMT").Raw(kUuidTail, sizeof kUuidTail);
    b.U32(uint32_t(10 + entries)).Type("MTDT").U16(3);
    b.Raw(e1.Data().data(), e1.Size()).Raw(e2.Data().data(), e2.Size()).Raw(e3.Data().data(), e3.Size());
    return dst.Append(b);
}

// Converts into a temporary file while the destination is only read, so a failed conversion leaves
// the exported file as it was. Any failure, including a file whose structure is rejected, is
// returned as RC_DISK_FULL.
int32_t PSPRewriteDestination(const std::filesystem::path& destination, const PSPconvertParams& params,
                              const std::filesystem::path& tempParent)
{
    const auto temp = MakeQuickTimeTempFile("Ov", ".mp4", tempParent);
    if (!temp)
        return RC_DISK_FULL;
    PSPconvert convert;
    bool ok = convert.Convert(destination, *temp, params);
    if (ok) {
        // The rewrite takes the exported file's permissions, not the private temporary ones.
        struct stat st {};
        // This has to come before the move, which puts the new file in the place of the one whose
        // mode is read. If stat fails, the temporary file's own mode stays.
        if (::stat(destination.c_str(), &st) == 0)
            ::chmod(temp->c_str(), st.st_mode & 07777);
        ok = MoveFileReplacing(*temp, destination);
    }
    // Gone after a move already; the user folder beside a destination goes with it when empty.
    RemoveQuickTimeTempFile(*temp);
    return ok ? RC_OK : RC_DISK_FULL;
}

} // namespace bnx
