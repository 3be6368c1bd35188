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
//   Windows Media writer    WM ASF Writer         CLSID_WMAsfWriter         in: one per audio and video stream
//                                                                           of its profile; no output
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
//
// Contract of the WM ASF Writer
// - IConfigAsfWriter::ConfigureFilterUsingProfile (while stopped, no input connected) keeps a
//   copy of the profile's settings and makes one input pin for its first audio stream ("Audio
//   Input 01", PCM) and one for its first video stream ("Video Input 01", uncompressed video);
//   further video streams of a bit-rate exclusion and script streams get none. Audio streams
//   are WMA1 (0x160, wmav1) or WMA2 (0x161, wmav2) at the profile's rate, channels and bit
//   rate; video streams WMV1 or WMV2 at the profile's size (the input's when 0), bit rate,
//   key-frame spacing and pixel aspect ("AspectRatioX/Y"), with the time base and times of the
//   upstream media type and samples. Rate control follows the stream's "_VBRENABLED",
//   "_PASSESUSED", "_RAVG", "_RMAX", "_BMAX" and "_VBRQUALITY" (quality-based: a fixed
//   quantiser from the quality). A codec the layer cannot encode fails the configuration with
//   NS_E_AUDIO_CODEC_NOT_INSTALLED or NS_E_VIDEO_CODEC_NOT_INSTALLED.
// - IConfigAsfWriter2::SetParam(AM_CONFIGASFWRITER_PARAM_MULTIPASS, TRUE) makes the runs
//   two passes; ASFWRITER_PARAM_PASS (ours) says which pass the next run is (1 or 2). The first
//   pass encodes the video only to gather the rate control's statistics and writes no file;
//   they are kept in a file of a per-user 0700 folder under Temp, made with O_EXCL, that the
//   second pass reads and removes (as does the filter's end). A second pass without a first
//   fails with E_UNEXPECTED.
// - The file follows the file sinks' contract (IFileSinkFilter, FileOutput.h): written only by
//   a run that reaches the end of every input, removed otherwise.
// - IConfigAsfWriter2::SetText (ours) sets the ASF title, author, copyright, description and
//   rating (UTF-8), written at the next run.
#include "platform/dshow/ffmpeg/Filters.h"
#include "platform/wmf/WMInterfaces.h"

#include <cstddef>
#include <cstdint>

namespace platform::dshow {

inline constexpr CLSID CLSID_MatroskaMuxer1009 = MakeGuid("1E1299A2-9D42-4F12-8791-D79E376F4143");
inline constexpr CLSID CLSID_OggDSMux = MakeGuid("8CAE96B7-85B1-4605-B23C-17FF5262B296");
inline constexpr CLSID CLSID_FLVEncoder = MakeGuid("41979870-C6C0-11DB-8314-0800200C9A66");
inline constexpr IID IID_FLVEncoder = MakeGuid("41979872-C6C0-11DB-8314-0800200C9A66");
inline constexpr CLSID CLSID_ESF = MakeGuid("CF2521A7-4029-4CC1-8C6E-F82BD82BB343");

// Where the WM ASF Writer's installation leaves its version (what the engine checks for the
// Windows Media encoder).
inline constexpr const char* kWindowsMediaEncoderKey = "SOFTWARE\\Microsoft\\Windows Media\\Encoder";

struct IConfigAsfWriter : IUnknown {
    static constexpr IID kIID = MakeGuid("45086030-F7E4-486A-B504-826BB5792A3B");
    virtual HRESULT ConfigureFilterUsingProfile(platform::wmf::IWMProfile* profile) = 0;
    // A new profile with the configured streams, or E_FAIL before any configuration.
    virtual HRESULT GetCurrentProfile(platform::wmf::IWMProfile** profile) = 0;

protected:
    ~IConfigAsfWriter() = default;
};

inline constexpr DWORD AM_CONFIGASFWRITER_PARAM_AUTOINDEX = 1;
inline constexpr DWORD AM_CONFIGASFWRITER_PARAM_MULTIPASS = 2;
inline constexpr DWORD AM_CONFIGASFWRITER_PARAM_DONTCOMPRESS = 3;
// Ours: the pass that the next run of a multi-pass writer is, 1 or 2.
inline constexpr DWORD ASFWRITER_PARAM_PASS = 0x5A000001;

struct IConfigAsfWriter2 : IConfigAsfWriter {
    static constexpr IID kIID = MakeGuid("7989CCAA-53F0-44F0-884A-F3B03F6AE066");
    virtual HRESULT SetParam(DWORD param, DWORD value, DWORD reserved) = 0;
    virtual HRESULT GetParam(DWORD param, DWORD* value, DWORD* reserved) = 0;
    // Ours: the file's texts by index (0 title, 1 author, 2 copyright, 3 description, 4 rating).
    virtual HRESULT SetText(DWORD index, const char* text) = 0;

protected:
    ~IConfigAsfWriter2() = default;
};

inline constexpr IID IID_IConfigAsfWriter = IConfigAsfWriter::kIID;
inline constexpr IID IID_IConfigAsfWriter2 = IConfigAsfWriter2::kIID;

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

// MpegFile and MpegStream are the two faces of the MPEG multiplexer (MpegFilters.h); SdVideoAsf
// is the SD-Video asf muxer (SdVideoFilters.h). MpegFile and SdVideoAsf write their own file.
enum class MuxerKind { Avi, Matroska, Ogg, MpegFile, MpegStream, SdVideoAsf };
CUnknown* CreateMuxer(MuxerKind kind, IUnknown* outer, HRESULT* phr);

CUnknown* CreateFlvEncoder(IUnknown* outer, HRESULT* phr);

CUnknown* CreateAsfWriter(IUnknown* outer, HRESULT* phr);
// Writes (true) or removes (false) the Windows Media encoder's version key.
void WriteWindowsMediaEncoderKey(bool installed);

} // namespace platform::dshow::ffmpeg
