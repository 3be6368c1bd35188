#pragma once
// Media types from codec parameters (what the splitters offer) and codec parameters from
// media types (what the decoders accept), plus the uncompressed video subtypes.
//
// Media types the splitters build, by stream:
// - MPEG-1 video: MEDIASUBTYPE_MPEG1Payload, FORMAT_MPEGVideo (MPEG1VIDEOINFO with the
//   sequence header); MPEG-2 video: MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video (MPEG2VIDEOINFO:
//   picture aspect ratio and interlace flags in its VIDEOINFOHEADER2, profile, level, sequence
//   header); H.264 and HEVC: their four-character code, FORMAT_MPEG2Video with the codec's
//   configuration record as sequence header; other video: the four-character code of the
//   Windows bitmap tables, FORMAT_VideoInfo (VIDEOINFOHEADER, codec extradata after it), or
//   FORMAT_MPEG2Video when the picture is not square-pixel and progressive, so that the aspect
//   ratio and the interlace flags travel.
// - MPEG audio of the MPEG containers (and layers I/II anywhere): MEDIASUBTYPE_MPEG1Payload or
//   MEDIASUBTYPE_MPEG1AudioPayload with MPEG1WAVEFORMAT; MP3 in other containers:
//   MEDIASUBTYPE_MP3 with WAVEFORMATEX; AC-3: MEDIASUBTYPE_DOLBY_AC3; PCM: MEDIASUBTYPE_PCM or
//   _IEEE_FLOAT; Vorbis: MEDIASUBTYPE_Vorbis with FORMAT_VorbisFormat; everything else: the
//   wave format tag's subtype with WAVEFORMATEX and the extradata after it (cbSize).
// - Subtitles: MEDIATYPE_Subtitle with FORMAT_SubtitleInfo.
// Every type also carries the exact codec parameters in pUnk (LibAv.h).
#include "platform/dshow/MediaType.h"
#include "platform/dshow/ffmpeg/LibAv.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace platform::dshow::ffmpeg {

// The media type of a demuxed stream; false when the stream cannot be described (no codec,
// no size or no channels). `mpegContainer` is true for the MPEG program/elementary stream
// demuxers, whose MPEG audio keeps the MPEG-1 packet subtype.
bool MediaTypeFromStream(const AVStream& stream, bool mpegContainer, CMediaType* mt);

// The codec parameters that a media type describes: the carried ones when present, else what
// the format block says. False when it names no codec we know.
bool CodecParametersFromMediaType(const AM_MEDIA_TYPE& mt, AVCodecParameters* out);

// Uncompressed video: the FFmpeg pixel format of a subtype (AV_PIX_FMT_NONE when compressed);
// `swapUV` is set for YV12, whose chroma planes come V first.
AVPixelFormat PixelFormatOfSubtype(const GUID& subtype, bool* swapUV = nullptr);
bool IsUncompressedVideo(const GUID& subtype);
// Bits per pixel as a bitmap header counts them for the uncompressed subtypes.
WORD BitCountOfSubtype(const GUID& subtype);

// Duration of one frame in 100 ns from a frame rate; 0 when the rate is not usable.
REFERENCE_TIME FrameDuration(AVRational frameRate);

// A four-character code as text ("XVID"); non-printable bytes become '.'.
std::string FourCCText(DWORD fourcc);

} // namespace platform::dshow::ffmpeg
