#pragma once
// The Windows Media profile that the Windows Media writing format builds for each conversion
// (GenerateProfile): one audio stream (number 1), zero or more video streams (numbers 2 on,
// more than one form a bit-rate mutual exclusion) and an optional script stream after them,
// each with the runtime codec format that matches the request, its rate-control mode (the
// rate-control index 0 to 4), bit rates, buffer, quality, key-frame spacing and pixel aspect.
//
// Contract
// - Results are HRESULTs; failing steps are logged ("Error AT" lines naming the routine, source
//   file util, category 55). A profile is handed out only on success; every interface taken on
//   the way is released on every path.
// - An audio request that no runtime format meets fails the whole profile with
//   NS_E_AUDIO_CODEC_NOT_INSTALLED: a job that asked for audio is never written without it.
//   A block with bit rate, tag, rate and channels all 0 asks for no audio.
// - The video stream's rate control and aspect ratio are written on its configuration before it
//   is added to the profile (the profile keeps a copy of what it is given).
// - "AspectRatioX/Y" carry the pixel aspect; the callers convert the display aspect they have
//   (PixelAspectOf).
#include "platform/wmf/WMInterfaces.h"

#include <cstdint>
#include <vector>

namespace bnx {

using platform::com::HRESULT;

// Four 32-bit values: bit rate, format tag, sample rate, channels.
struct WMAudioParams {
    uint32_t bitRate = 0;
    uint32_t formatTag = 0;
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
};
static_assert(sizeof(WMAudioParams) == 16);

// Seven 32-bit values per video stream.
struct WMVideoParams {
    uint32_t fourcc = 0;
    uint32_t bitRate = 0;
    uint32_t height = 0;
    uint32_t width = 0;
    uint32_t framesPerSecond = 0;
    uint32_t quality = 0;
    uint32_t secondsPerKeyFrame = 0;
};
static_assert(sizeof(WMVideoParams) == 28);

HRESULT GenerateProfile(const WMAudioParams* audio, const uint32_t* scriptBitRate, uint16_t videoCount,
                        const WMVideoParams* video, platform::wmf::IWMProfile** profile, uint32_t audioVbrIndex,
                        uint32_t audioMaxBitRate, uint32_t audioBufferMax, uint32_t audioQuality,
                        uint32_t videoVbrIndex, uint32_t videoMaxBitRate, uint32_t videoBufferMax,
                        uint32_t videoQuality, uint32_t videoComplexity, uint32_t aspectX, uint32_t aspectY);

HRESULT AddAudioStream(uint32_t formatTag, uint32_t bitRate, uint32_t sampleRate, uint32_t channels, bool hasVideo,
                       platform::wmf::IWMProfile* profile, platform::wmf::IWMProfileManager* manager,
                       uint32_t vbrIndex, uint32_t maxBitRate, uint32_t bufferMax, uint32_t quality);

HRESULT AddVideoStream(platform::wmf::IWMProfile* profile, platform::wmf::IWMProfileManager* manager,
                       uint16_t streamNumber, uint32_t fourcc, uint32_t bitRate, uint32_t width, uint32_t height,
                       uint32_t framesPerSecond, uint32_t quality, uint32_t secondsPerKeyFrame, uint32_t vbrIndex,
                       uint32_t maxBitRate, uint32_t bufferMax, uint32_t vbrQuality, uint32_t complexity,
                       uint32_t aspectX, uint32_t aspectY);

HRESULT SetStreamBasics(platform::wmf::IWMStreamConfig* config, uint16_t streamNumber, const char* streamName,
                        const char* connectionName, uint32_t bitRate, const platform::wmf::WM_MEDIA_TYPE* mediaType);
HRESULT SetCbrVbrStreamBasics(platform::wmf::IWMStreamConfig* config, uint32_t vbrIndex, uint32_t quality,
                              uint32_t maxBitRate, uint32_t bufferMax, uint32_t bitRate);
HRESULT SetAspectRatioStreamBasics(platform::wmf::IWMStreamConfig* config, uint32_t aspectX, uint32_t aspectY);
HRESULT AddBitrateMutualExclusion(platform::wmf::IWMProfile* profile, uint16_t videoCount);
HRESULT AddScriptStream(platform::wmf::IWMProfile* profile, uint16_t streamNumber, uint32_t bitRate);

// Sets "_VBRENABLED" and, only when it is true, "_PASSESUSED" on codec `codec` of `type`. A
// refused "_VBRENABLED" false (NS_E_UNSUPPORTED_PROPERTY) counts as success. E_INVALIDARG for a
// null interface.
HRESULT SetCodecEnumerationSettings(platform::wmf::IWMCodecInfo3* info, const platform::com::GUID& type,
                                    uint32_t codec, bool vbr, uint32_t passes);
// The enumeration settings of a rate-control index: 0 off/1, 1 off/2, 2 on/1, 3 and 4 on/2.
void EnumerationSettingsOf(uint32_t vbrIndex, bool* vbr, uint32_t* passes);

// A media type read whole (record and format block) from a stream configuration into *buffer:
// S_OK, the runtime's failure, or E_UNEXPECTED when it is shorter than the record.
HRESULT ReadMediaType(platform::wmf::IWMStreamConfig* config, std::vector<platform::com::BYTE>* buffer);

// The pixel aspect of a display aspect on a picture of width x height, reduced; 0, 0 when any
// value is 0.
void PixelAspectOf(uint32_t displayX, uint32_t displayY, uint32_t width, uint32_t height, uint32_t* x, uint32_t* y);

} // namespace bnx
