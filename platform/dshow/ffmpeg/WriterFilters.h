#pragma once
// The filters that write files: the File Writer, the multiplexers in front of it, the FLV
// encoder-writer and the elementary-stream "File Sinker". Each is an entry of the installed
// filter table (switchable off like every other).
//
//   role                    name                  class id                  pins
//   file sink               File writer           CLSID_FileWriter          in: MEDIATYPE_Stream
//   AVI multiplexer         AVI Mux               CLSID_AviDest             in: compressed or PCM/RGB streams;
//                                                                           out "AVI Out": Stream/Avi
//   Matroska multiplexer    Matroska Muxer        CLSID_MatroskaMuxer1009   in: any stream FFmpeg muxes in
//                                                                           Matroska; out: Stream/Matroska
//   Ogg multiplexer         OggDS Multiplexer     CLSID_OggDSMux            in: Theora, Vorbis, FLAC only;
//                                                                           out: Stream/Ogg
//   FLV encoder-writer      Brennix FLV Encoder   CLSID_FLVEncoder          in "Video": uncompressed video,
//                                                                           in "Audio": PCM; no output
//   elementary-stream sink  File Sinker           CLSID_ESF                 in: any type
//
// Contract of the file sinks (File Writer, File Sinker, and the FLV encoder-writer's own file)
// - IFileSinkFilter::SetFileName checks at once that the file can be written (the error of
//   that check is its result: 0x80070003 for a missing folder, 0x80070005 when refused) and
//   leaves no file behind; the file is created (or truncated) when the filter leaves the
//   stopped state, through the positioned-write code of FileOutput.h.
// - The File Writer writes each sample's bytes at the byte offset that the sample's start
//   time carries (muxers seek back to patch headers); the File Sinker appends the payloads in
//   arrival order.
// - A write that fails (disk full, file size limit, I/O error) raises EC_ERRORABORT with the
//   HRESULT and fails the sample; later samples are refused with the same code.
// - End of stream syncs the file and keeps it, then EC_COMPLETE follows. A file that did not
//   reach its end of stream (failure, or the graph stopped first) is removed when the filter
//   stops: a half-written output is never left behind.
//
// Contract of the multiplexers
// - One input pin is always free: connecting the last free one adds another ("Input 01",
//   "Input 02", ...). An input takes a media type whose codec the container can carry (Ogg:
//   Theora, Vorbis and FLAC; others give VFW_E_TYPE_NOT_ACCEPTED, so a graph that offers other
//   video fails at the connection).
// - The output must be connected (to the File Writer) before the graph runs. The container's
//   header is written at the first sample, the trailer when every connected input has reached
//   its end of stream; then end of stream goes downstream. Bytes leave as MEDIATYPE_Stream
//   samples whose start time is their byte offset and whose stop time is offset + length.
// - Input samples: start time = presentation time, media time (when set) = decoding time, in
//   100 ns. Inputs are served from their own streaming threads; the filter serialises them.
// - Interleaving: by time (libavformat's interleaving queue), or in arrival order for
//   INTERLEAVE_NONE and INTERLEAVE_NONE_BUFFERED (AVI Mux only). The interleave period and
//   preroll are kept and reported; by-time interleaving never lets one stream run ahead of
//   another by more than one packet.
// - A muxing failure raises EC_ERRORABORT with the HRESULT.
//
// Contract of the FLV encoder-writer
// - Encodes its "Video" input to flv1 (Sorenson H.263) and its "Audio" input to MP3
//   (libmp3lame, at 44100, 22050 or 11025 Hz: other rates are resampled to 44100, more than two
//   channels mixed down to two) and writes an FLV file of its own (IFileSinkFilter).
// - QueryInterface(IID_FLVEncoder) hands out the address of its settings block
//   (FlvEncoderSettings); the block's first word is the filter's IUnknown, which carries the
//   reference that the query added. The block is read when the filter leaves the stopped state;
//   changes during a run take effect at the next run. A bit rate of 0 keeps the default
//   (video 800000 bit/s, audio 128000 bit/s).
#include "platform/dshow/ffmpeg/Filters.h"

#include <cstddef>
#include <cstdint>

namespace platform::dshow {

inline constexpr CLSID CLSID_MatroskaMuxer1009 = MakeGuid("1E1299A2-9D42-4F12-8791-D79E376F4143");
inline constexpr CLSID CLSID_OggDSMux = MakeGuid("8CAE96B7-85B1-4605-B23C-17FF5262B296");
inline constexpr CLSID CLSID_FLVEncoder = MakeGuid("41979870-C6C0-11DB-8314-0800200C9A66");
inline constexpr IID IID_FLVEncoder = MakeGuid("41979872-C6C0-11DB-8314-0800200C9A66");
inline constexpr CLSID CLSID_ESF = MakeGuid("CF2521A7-4029-4CC1-8C6E-F82BD82BB343");

// The FLV encoder-writer's settings block (32-bit words at fixed byte offsets).
struct FlvEncoderSettings {
    IUnknown* owner = nullptr;  // the filter; Release it when done with the block
    uint8_t reserved0[12] = {};
    int32_t videoBitRate = 0;   // bit/s
    int32_t reserved1 = 0;
    int32_t sceneDetection = 0; // 0: no scene-change key frames; otherwise the encoder's default detection
    int32_t reserved2[3] = {};
    int32_t audioBitRate = 0;   // bit/s
    int32_t reserved3 = 0;
};
static_assert(offsetof(FlvEncoderSettings, videoBitRate) == 20);
static_assert(offsetof(FlvEncoderSettings, sceneDetection) == 28);
static_assert(offsetof(FlvEncoderSettings, audioBitRate) == 44);

} // namespace platform::dshow

namespace platform::dshow::ffmpeg {

// FileDumper: the File Sinker's behaviour under the file dumper's name and class id.
enum class SinkKind { FileWriter, FileSinker, FileDumper };
CUnknown* CreateFileSink(SinkKind kind, IUnknown* outer, HRESULT* phr);

// MpegFile and MpegStream are the two faces of the MPEG multiplexer (MpegFilters.h).
enum class MuxerKind { Avi, Matroska, Ogg, MpegFile, MpegStream };
CUnknown* CreateMuxer(MuxerKind kind, IUnknown* outer, HRESULT* phr);

CUnknown* CreateFlvEncoder(IUnknown* outer, HRESULT* phr);

} // namespace platform::dshow::ffmpeg
