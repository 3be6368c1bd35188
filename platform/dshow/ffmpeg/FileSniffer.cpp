/*
 * Names a media container from its leading bytes. SniffFile fills a buffer from the start of the
 * file and passes the bytes it got to SniffSubtype, which compares them with fixed signatures and
 * tries the looser MPEG audio header test last. An empty GUID stands for "no match", including for
 * a file that cannot be opened. IsSplitterSubtype is a separate table lookup on such a result.
 * Nothing is kept between calls.
 */
#include "platform/dshow/ffmpeg/FileSniffer.h"

#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/win/MediaFileOpen.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace platform::dshow::ffmpeg {

using platform::com::GUID;

namespace {

bool Match(const uint8_t* data, size_t size, size_t at, const char* text, size_t n)
{
    // The length test runs first, so memcmp never reads past the buffer; a signature that does not
    // fit is simply no match.
    return size >= at + n && std::memcmp(data + at, text, n) == 0;
}

// Length of the MPEG audio frame that starts with this header, 0 when it is no valid header.
size_t MpegAudioFrameLength(const uint8_t* h)
{
    // Reads h[0] to h[2], so the caller must have checked that they exist. The sync pattern is
    // eleven set bits.
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0)
        return 0;
    const int version = (h[1] >> 3) & 3; // 0: 2.5, 2: 2, 3: 1
    const int layer = (h[1] >> 1) & 3;   // 1: III, 2: II, 3: I
    const int bitrateIndex = (h[2] >> 4) & 15;
    const int rateIndex = (h[2] >> 2) & 3;
    const int padding = (h[2] >> 1) & 1;
    // These checks also guard the tables below: layer 0, bitrate index 15 and rate index 3 would
    // each index past an array. Bitrate index 0 means free format, whose length the header does
    // not give.
    if (version == 1 || layer == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
        return 0;
    static const int kBitrates[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    static const int kRates[3] = {44100, 48000, 32000};
    const int lsf = version == 3 ? 0 : 1;
    const int layerIndex = 3 - layer; // 0: I, 1: II, 2: III
    const int bitrate = kBitrates[lsf][layerIndex][bitrateIndex] * 1000;
    int rate = kRates[rateIndex];
    if (version == 2)
        rate /= 2;
    else if (version == 0)
        rate /= 4;
    if (layerIndex == 0)
        return static_cast<size_t>((12 * bitrate / rate + padding) * 4);
    // Layer III at the lower sampling rates carries half the samples per frame, so half the
    // factor. Example: FF FB 90 is MPEG-1 layer III, 128 kbit/s, 44100 Hz, no padding: 144 *
    // 128000 / 44100 gives 417 bytes.
    const int factor = (layerIndex == 2 && lsf) ? 72 : 144;
    return static_cast<size_t>(factor * bitrate / rate + padding);
}

bool LooksLikeMpegAudio(const uint8_t* data, size_t size)
{
    size_t at = 0;
    if (Match(data, size, 0, "ID3", 3)) {
        if (size < 10)
            return false;
        // The tag size holds seven bits per byte: 00 00 02 01 is 2 * 128 + 1 = 257, so audio
        // starts at 267, or at 277 when the footer flag adds ten bytes.
        const size_t tag = (size_t(data[6] & 0x7F) << 21) | (size_t(data[7] & 0x7F) << 14) |
                           (size_t(data[8] & 0x7F) << 7) | size_t(data[9] & 0x7F);
        at = 10 + tag + ((data[5] & 0x10) ? 10 : 0);
        if (at + 4 > size)
            return true; // a large tag: an ID3-tagged file is taken for MPEG audio
    }
    if (at + 4 > size)
        return false;
    const size_t length = MpegAudioFrameLength(data + at);
    if (length == 0)
        return false;
    // A second header right behind the first, when the bytes reach that far.
    if (at + length + 4 <= size)
        return MpegAudioFrameLength(data + at + length) != 0;
    // Too few bytes to check the next header: the first one decides alone. A 417-byte frame at
    // offset 0 needs 421 bytes for the second check.
    return true;
}

} // namespace

GUID SniffSubtype(const uint8_t* data, size_t size)
{
    static const uint8_t kAsfHeader[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                           0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
    // The minimum of four bytes is what allows data[0] to data[3] to be read unchecked further
    // down.
    if (!data || size < 4)
        return GUID{};
    if (size >= 16 && std::memcmp(data, kAsfHeader, 16) == 0)
        return MEDIASUBTYPE_Asf;
    // The form type sits at offset 8, behind the chunk size. An unlisted form, or fewer than 12
    // bytes, ends the search here.
    if (Match(data, size, 0, "RIFF", 4)) {
        if (Match(data, size, 8, "AVI ", 4))
            return MEDIASUBTYPE_Avi;
        if (Match(data, size, 8, "WAVE", 4))
            return MEDIASUBTYPE_WAVE;
        if (Match(data, size, 8, "CDXA", 4))
            return MEDIASUBTYPE_MPEG1VideoCD;
        return GUID{};
    }
    if (Match(data, size, 0, "\x1A\x45\xDF\xA3", 4))
        return MEDIASUBTYPE_Matroska;
    if (Match(data, size, 0, "OggS", 4))
        return MEDIASUBTYPE_Ogg;
    if (Match(data, size, 0, "FLV\x01", 4))
        return MEDIASUBTYPE_FLV;
    if (Match(data, size, 0, ".RMF", 4))
        return MEDIASUBTYPE_RealMediaStream;
    if (size >= 8) {
        static const char* const kAtoms[] = {"ftyp", "moov", "mdat", "wide", "free", "skip", "pnot"};
        for (const char* atom : kAtoms)
            if (Match(data, size, 4, atom, 4))
                return MEDIASUBTYPE_QuickTimeStream;
    }
    if (data[0] == 0 && data[1] == 0 && data[2] == 1) {
        // The byte after the pack start code tells the versions apart by its top bits: 0x44 is
        // MPEG-2 (01), 0x21 is MPEG-1 (0010).
        if (data[3] == 0xBA && size >= 5) {
            if ((data[4] & 0xC0) == 0x40)
                return MEDIASUBTYPE_MPEG2_PROGRAM;
            if ((data[4] & 0xF0) == 0x20)
                return MEDIASUBTYPE_MPEG1System;
            return GUID{};
        }
        if (data[3] == 0xB3)
            return MEDIASUBTYPE_MPEG1Video;
    }
    if (data[0] == 0x1F && data[1] == 0x07 && data[2] == 0x00)
        return MEDIASUBTYPE_DVStream;
    if (LooksLikeMpegAudio(data, size))
        return MEDIASUBTYPE_MPEG1Audio;
    return GUID{};
}

GUID SniffFile(const std::string& path)
{
    const int fd = platform::win::OpenMediaFileForReading(path);
    if (fd < 0)
        return GUID{};
    std::vector<uint8_t> head(kSniffBytes);
    ssize_t got = 0;
    // pread may return less than asked, so reading goes on until the buffer is full, the file ends
    // or a read fails; bytes already received are still examined.
    while (got < static_cast<ssize_t>(head.size())) {
        const ssize_t n = ::pread(fd, head.data() + got, head.size() - static_cast<size_t>(got), got);
        if (n <= 0)
            break;
        got += n;
    }
    ::close(fd);
    return SniffSubtype(head.data(), got > 0 ? static_cast<size_t>(got) : 0);
}

bool IsSplitterSubtype(const GUID& subtype)
{
    // ASF, QuickTime and RealMedia are recognised by SniffSubtype but not listed here, so they
    // give false, as does the empty GUID.
    static const GUID* const kRead[] = {
        &MEDIASUBTYPE_MPEG1System, &MEDIASUBTYPE_MPEG2_PROGRAM, &MEDIASUBTYPE_MPEG1VideoCD, &MEDIASUBTYPE_MPEG1Video,
        &MEDIASUBTYPE_MPEG1Audio,  &MEDIASUBTYPE_Avi,           &MEDIASUBTYPE_WAVE,         &MEDIASUBTYPE_Matroska,
        &MEDIASUBTYPE_Ogg,         &MEDIASUBTYPE_FLV,           &MEDIASUBTYPE_DVStream,
    };
    for (const GUID* g : kRead)
        if (*g == subtype)
            return true;
    return false;
}

} // namespace platform::dshow::ffmpeg
