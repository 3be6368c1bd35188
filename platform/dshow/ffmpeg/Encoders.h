#pragma once
// Creators of the compressor filters (what the registration table hands to the class table)
// and the settings that tell the shared encoder classes apart.
#include "platform/dshow/ffmpeg/EncoderInterfaces.h"
#include "platform/dshow/ffmpeg/Filters.h"

#include <vector>

namespace platform::dshow::ffmpeg {

struct VideoEncoderKind {
    CLSID clsid;
    const char* name;
    const char* encoder;       // libavcodec encoder name
    DWORD fourcc;              // the output's biCompression and subtype
    LONG caps = 0;             // CompressionCaps_* that IAMVideoCompression reports
    LONG defaultKeyFrameRate = 0;
    double defaultQuality = 0;
    bool dv = false;           // DV: fixed sizes and rates, IDVEnc
    bool sdVideo = false;      // the SD-Video encoder: its output pin's property sets (SdVideoFilters.h)
};

// One row of an audio compressor's capabilities.
struct AudioCapsRow {
    int rate;
    int channels;
    int bitRate; // bits per second; 0 for PCM (rate x channels x bits)
    int bits = 16;
};

enum class Mp3Control { None, Vantoli, Bnx };

struct AudioEncoderKind {
    CLSID clsid;
    const char* name;
    const char* encoder;   // libavcodec encoder name
    WORD formatTag;        // 0: Vorbis (its own subtype and no wave tag)
    std::vector<AudioCapsRow> caps; // empty: no capabilities of its own (E_NOTIMPL)
    Mp3Control control = Mp3Control::None;
    // The Elecard Layer II face: the bit rate comes from the module configuration's index
    // tables (MpegFilters.h), the rate and channels from the input.
    bool layer2Config = false;
    bool sdVideo = false;  // the SD-Video encoder: the filter's property set (SdVideoFilters.h)
};

CUnknown* CreateVideoEncoder(const VideoEncoderKind& kind, IUnknown* outer, HRESULT* phr);
CUnknown* CreateAudioEncoder(const AudioEncoderKind& kind, IUnknown* outer, HRESULT* phr);

// What the registration table lists (names, class ids, display-name instances, backing).
struct VideoCompressorEntry {
    VideoEncoderKind kind;
    const char* instance; // the moniker display name's text after the category
    platform::com::DeviceKind device;
};
struct AudioCompressorEntry {
    AudioEncoderKind kind;
    const char* instance;
    platform::com::DeviceKind device;
};
const std::vector<VideoCompressorEntry>& VideoCompressors();
const std::vector<AudioCompressorEntry>& AudioCompressors();

// The SD-Video package's two encoders (registered by class id only, in no compressor category).
const VideoEncoderKind& SdVideoMpeg4EncoderKind();
const AudioEncoderKind& SdVideoG726EncoderKind();

// The Xvid installer's uninstall entry ("DisplayVersion"), written with the Xvid compressor's
// keys and removed with them.
void WriteXvidUninstallKey(bool installed);

} // namespace platform::dshow::ffmpeg
