#pragma once
// The MP4 rewrite for PSP output. After the exporter has written a PSP destination (an MP4
// with MPEG-4 or H.264 video and AAC sound), `PSPconvert` copies it into the layout the handheld
// plays: its own 'ftyp' and a 'uuid' "PROF" profile atom, the media data, then the movie atom
// with adjusted track headers, sample descriptions, handler names and chunk offsets, without the
// 'ctts' and 'sdtp' tables, with the sync-sample table after the chunk-offset table, and with a
// 'uuid' "USMT" metadata atom at the end of every track and of the movie. Other top-level atoms
// are not carried over. All numbers in the files are big-endian.
//
// The input comes from outside (a file on disk), so every atom and descriptor is checked
// against its parent before it is read: atom sizes 0 (to the end of the file), 1 (64-bit
// sizes) and below 8, children that reach past their parent, descriptor lengths that reach past
// their 'esds', 64-bit chunk offsets ('co64') and offsets that would not fit 32 bits after the
// move refuse the file. Short reads, short writes and a failed close fail the conversion.
//
// Entry point for the writer: PSPRewriteDestination (bottom).
#include <cstdint>
#include <filesystem>
#include <string>

namespace bnx {

class CBasicAudioInfo;
class CBasicVideoInfo;
class CParamSet;

// The destination's stream values that the profile atom and the sample descriptions carry.
struct PSPVideoParams {
    uint32_t m_uCodec = 0x6D703476;   // 'mp4v' or 'avc1'
    int32_t m_iBitrate = 0;           // bit/s
    int32_t m_iRate = -1;             // frames per second = rate / scale; -1: not set
    int32_t m_iScale = 1;
    int32_t m_iWidth = 0;
    int32_t m_iHeight = 0;
};

struct PSPAudioParams {
    int32_t m_iBitrate = 0;           // bit/s
    int32_t m_iSampleRate = 0;        // Hz
    int32_t m_iChannels = 0;
};

struct PSPconvertParams {
    PSPVideoParams m_Video;
    PSPAudioParams m_Audio;
    std::u16string m_szTitle;         // the movie's title (cut to fit the metadata entry)
};

// The parameters from the destination's descriptions: the codec FourCC the writer chose, the
// video and audio descriptions (either may be null), and the format parameter set, whose
// title (UTF-8) is used when it is a PSP one; any other set gives "Untitled".
PSPconvertParams MakePSPconvertParams(uint32_t videoCodec, const CBasicVideoInfo* video,
                                      const CBasicAudioInfo* audio, const CParamSet* formatParams);

class PSPFile;

// An atom header cursor over a file.
class PSPatoms {
public:
    // Reads the 8-byte header at `offset`; false when it lies past the end of the file or cannot
    // be read. Sizes are not judged here (see IsSane).
    bool ReadAt(PSPFile& file, uint64_t offset);
    // The size is at least 8 (so 0 "to the end" and 1 "64-bit size" are out) and the atom ends
    // at or before `limit`.
    bool IsSane(uint64_t limit) const { return m_uSize >= 8 && m_uOffset + m_uSize <= limit; }
    uint64_t End() const { return m_uOffset + m_uSize; }

    uint64_t m_uOffset = 0;
    uint32_t m_uSize = 0;
    uint32_t m_uType = 0;
    uint64_t m_uFileSize = 0;
};

// An MPEG-4 descriptor header (tag byte, then one to four length bytes, each but the last with
// its top bit set).
class PSPtag {
public:
    // Reads the header at `offset`; false when it cannot be read, the length takes more than
    // four bytes, or header plus length reach past `limit`.
    bool Read(PSPFile& file, uint64_t offset, uint64_t limit);
    uint32_t HeaderSize() const { return 1 + m_uLengthBytes; }
    uint64_t End() const { return m_uOffset + HeaderSize() + m_uLength; }

    uint64_t m_uOffset = 0;
    uint8_t m_uTag = 0;
    uint32_t m_uLength = 0;           // the decoded length
    uint8_t m_uLastLengthByte = 0;
    uint32_t m_uLengthBytes = 0;
    bool m_bLongForm = false;         // more than one length byte (0x80 0x80 0x80 n)
};

class PSPconvert {
public:
    PSPconvert() = default;
    virtual ~PSPconvert() = default;
    PSPconvert(const PSPconvert&) = delete;
    PSPconvert& operator=(const PSPconvert&) = delete;

    // Rewrites `source` into `destination` (created or truncated). True when the whole rewrite
    // was written and the destination closed without error.
    bool Convert(const std::filesystem::path& source, const std::filesystem::path& destination,
                 const PSPconvertParams& params);

    // Copies `count` bytes from `srcOffset` to the end of the destination; `dstPos` receives the
    // destination position they start at. A short read or write fails.
    bool CopyBytes(PSPFile& src, PSPFile& dst, uint64_t srcOffset, uint64_t count, uint64_t* dstPos = nullptr);

    // Rewrites the container under `atom` (its children walked), appending to the destination;
    // `change` receives the difference of its new size to its old one.
    bool RewriteContainer(const PSPatoms& atom, PSPFile& src, PSPFile& dst, int64_t& change, int depth = 0);

private:
    struct SampleTableState {
        bool m_bChunkOffsetsSeen = false;
        bool m_bSyncPending = false;
        uint64_t m_uSyncOffset = 0;
        uint32_t m_uSyncSize = 0;
    };

    bool RewriteChild(const PSPatoms& child, PSPFile& src, PSPFile& dst, SampleTableState& table, int depth);
    bool RewriteTrackHeader(const PSPatoms& atom, PSPFile& src, PSPFile& dst);
    bool RewriteChunkOffsets(const PSPatoms& atom, PSPFile& src, PSPFile& dst);
    bool RewriteSampleDescription(const PSPatoms& atom, PSPFile& src, PSPFile& dst);
    bool RewriteSoundEntry(const PSPatoms& stsd, const PSPatoms& entry, PSPFile& src, PSPFile& dst,
                           uint64_t& consumed);
    bool RewriteMpeg4VideoEntry(const PSPatoms& stsd, const PSPatoms& entry, PSPFile& src, PSPFile& dst,
                                uint64_t& consumed);
    bool RewriteHandler(const PSPatoms& atom, PSPFile& src, PSPFile& dst);
    bool WriteProfileAtoms(PSPFile& dst);
    bool WriteTrackMetadata(PSPFile& dst);
    bool WriteMovieMetadata(PSPFile& dst);

    PSPconvertParams m_Params;
    uint64_t m_uSrcMediaOffset = 0;
    uint64_t m_uDstMediaOffset = 0;
};

// Rewrites the exported PSP file `destination` through a temporary file (O_EXCL, in the user's
// temporary folder below `tempParent`, the Temp folder when empty) and puts the result in its
// place. Returns 0, or -2 when the file is refused or anything cannot be written; the
// temporary file is gone either way and the destination is left for the writer to remove.
int32_t PSPRewriteDestination(const std::filesystem::path& destination, const PSPconvertParams& params,
                              const std::filesystem::path& tempParent = {});

// Longest title the movie metadata entry holds, in UTF-16 units without the terminating zero
// (the entry's 16-bit size covers 10 header bytes and the title with its zero).
constexpr size_t PSP_MAX_TITLE_UNITS = 32761;
// The title as written: cut to PSP_MAX_TITLE_UNITS, never between the halves of a surrogate pair.
std::u16string PSPFitTitle(std::u16string_view title);

} // namespace bnx
