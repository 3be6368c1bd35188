/*
 * Builds a Windows Media profile through the format runtime's COM interfaces. GenerateProfile
 * starts from an empty profile and adds the audio stream, the video streams, their mutual
 * exclusion and the script stream in that order. Audio and video first search the runtime's codec
 * formats for one that fits the request; the script stream describes its own format. A stream's
 * configuration must be complete (basics, then rate control and aspect where they apply) before
 * AddStream. Nothing is kept between calls, and a failed step ends the whole build.
 */
#include "engine/dshow/WMProfile.h"

#include "engine/dshow/DSEngine.h"
#include "foundation/log/ErrorLine.h"
#include "foundation/log/LogClient.h"

#include <cstring>
#include <numeric>
#include <vector>

using namespace platform::com;
using namespace platform::wmf;
using platform::dshow::VIDEOINFOHEADER;
using platform::dshow::WAVEFORMATEX;

namespace bnx {

namespace {

constexpr int kWmProfileLogCategory = 55;
constexpr const char* kWmProfileSource = "util";
// Stream numbers are shared out by convention: audio holds 1 even when there is none, so video
// starts at 2 here and in AddBitrateMutualExclusion.
constexpr uint16_t kAudioStreamNumber = 1;

// Needs a local named hr and returns from the enclosing function; interfaces held in ComPtr locals
// are released on that return. The do/while makes it a single statement, so it can stand under an
// if or for without braces. Nested helpers log too, so one failure leaves a line for each level it
// passes through.
#define WM_CHECK(function, expression)                                   \
    do {                                                                 \
        hr = (expression);                                               \
        if (FAILED(hr)) {                                                \
            LOG_ERROR_AT(kWmProfileLogCategory, function, #expression, hr, kWmProfileSource); \
            return hr;                                                   \
        }                                                                \
    } while (0)

// Properties travel as raw bytes with a size. A runtime BOOL is four bytes wide like a DWORD, so
// flags go through the same path with only the type changed.
HRESULT SetDword(IWMPropertyVault* vault, const char* name, uint32_t value, WMT_ATTR_DATATYPE type = WMT_TYPE_DWORD)
{
    return vault->SetProperty(name, type, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

} // namespace

// The record and its format block land in one allocation, and pbFormat points into it. The buffer
// must therefore outlive each use of that pointer, and a copy of the vector would still point into
// the first one.
HRESULT ReadMediaType(IWMStreamConfig* config, std::vector<BYTE>* buffer)
{
    ComPtr<IWMMediaProps> props;
    HRESULT hr = config->QueryInterface(IID_IWMMediaProps, reinterpret_cast<void**>(&props));
    if (FAILED(hr))
        return hr;
    DWORD size = 0;
    // A null record asks only for the size needed.
    if (FAILED(hr = props->GetMediaType(nullptr, &size)))
        return hr;
    // Callers cast the buffer to WM_MEDIA_TYPE, so a shorter answer must not get through.
    if (size < sizeof(WM_MEDIA_TYPE))
        return E_UNEXPECTED;
    // Replaces what an earlier candidate left, so one buffer can serve a whole search.
    buffer->assign(size, 0);
    return props->GetMediaType(reinterpret_cast<WM_MEDIA_TYPE*>(buffer->data()), &size);
}

// Turns the rate-control index into what the codec enumeration understands. Index 3, for example,
// gives variable rate on with two passes, and index 2 gives it on with one.
void EnumerationSettingsOf(uint32_t vbrIndex, bool* vbr, uint32_t* passes)
{
    *vbr = vbrIndex >= 2;
    *passes = (vbrIndex == 1 || vbrIndex >= 3) ? 2 : 1;
}

HRESULT SetCodecEnumerationSettings(IWMCodecInfo3* info, const GUID& type, uint32_t codec, bool vbr, uint32_t passes)
{
    if (!info)
        return E_INVALIDARG;
    // The runtime expects a four-byte BOOL; passing the address of the one-byte bool with its own
    // size would not match the declared type.
    const BOOL on = vbr ? 1 : 0;
    HRESULT hr = info->SetCodecEnumerationSetting(type, codec, g_wszVBREnabled, WMT_TYPE_BOOL,
                                                  reinterpret_cast<const BYTE*>(&on), sizeof on);
    if (FAILED(hr))
        // A codec without a variable mode refuses "off" too: it simply has none.
        return (!vbr && hr == NS_E_UNSUPPORTED_PROPERTY) ? S_OK : hr;
    // The pass count is sent only with variable rate on. For index 1 (off, two passes) it is left
    // out here and written on the stream itself by SetCbrVbrStreamBasics.
    if (vbr)
        hr = info->SetCodecEnumerationSetting(type, codec, g_wszNumPasses, WMT_TYPE_DWORD,
                                              reinterpret_cast<const BYTE*>(&passes), sizeof passes);
    return hr;
}

// Pixel aspect is display aspect divided by picture aspect: (displayX / displayY) * (height /
// width). For 16:9 on 720 x 576 this is 9216 / 6480; the common divisor 144 reduces it to 64:45.
void PixelAspectOf(uint32_t displayX, uint32_t displayY, uint32_t width, uint32_t height, uint32_t* x, uint32_t* y)
{
    *x = *y = 0;
    // Zero in any input leaves 0, 0, which SetAspectRatioStreamBasics takes as "write nothing". It
    // also keeps the divisor below from being 0.
    if (!displayX || !displayY || !width || !height)
        return;
    // The product of two 32-bit values can need 64 bits, so one side is widened before
    // multiplying.
    const uint64_t num = uint64_t(displayX) * height;
    const uint64_t den = uint64_t(displayY) * width;
    const uint64_t g = std::gcd(num, den);
    *x = static_cast<uint32_t>(num / g);
    *y = static_cast<uint32_t>(den / g);
}

// Writes what audio, video and script streams have in common. A failure can leave the
// configuration half written; the callers then return without adding it to the profile.
HRESULT SetStreamBasics(IWMStreamConfig* config, uint16_t streamNumber, const char* streamName,
                        const char* connectionName, uint32_t bitRate, const WM_MEDIA_TYPE* mediaType)
{
    constexpr const char* function = "bnx::SetStreamBasics";
    if (!config)
        return E_POINTER;
    HRESULT hr = S_OK;
    WM_CHECK(function, config->SetStreamNumber(streamNumber));
    WM_CHECK(function, config->SetStreamName(streamName));
    WM_CHECK(function, config->SetConnectionName(connectionName));
    WM_CHECK(function, config->SetBitrate(bitRate));
    ComPtr<IWMMediaProps> props;
    WM_CHECK(function, config->QueryInterface(IID_IWMMediaProps, reinterpret_cast<void**>(&props)));
    WM_CHECK(function, props->SetMediaType(mediaType));
    return hr;
}

// Maps the rate-control index to stream properties: 0 constant rate, 1 constant rate in two
// passes, 2 quality-based, 3 variable rate around an average in two passes, 4 the same with a peak
// limit. Arguments that a mode has no use for are ignored. The index must be the one used to
// search for the format, or the stream's settings would contradict it.
HRESULT SetCbrVbrStreamBasics(IWMStreamConfig* config, uint32_t vbrIndex, uint32_t quality, uint32_t maxBitRate,
                              uint32_t bufferMax, uint32_t bitRate)
{
    constexpr const char* function = "bnx::SetCbrVbrStreamBasics";
    if (!config)
        return E_POINTER;
    HRESULT hr = S_OK;
    ComPtr<IWMPropertyVault> vault;
    WM_CHECK(function, config->QueryInterface(IID_IWMPropertyVault, reinterpret_cast<void**>(&vault)));
    switch (vbrIndex) {
    // Only the average is written; the variable-rate switch and pass count stay as the
    // configuration brought them.
    case 0:
        WM_CHECK(function, SetDword(vault, g_wszAverageBitrate, bitRate));
        break;
    case 1:
        WM_CHECK(function, SetDword(vault, g_wszVBREnabled, 0, WMT_TYPE_BOOL));
        WM_CHECK(function, SetDword(vault, g_wszNumPasses, 2));
        WM_CHECK(function, SetDword(vault, g_wszAverageBitrate, bitRate));
        break;
    // Quality steers this mode, so no bit rate goes into the property store.
    case 2:
        WM_CHECK(function, SetDword(vault, g_wszVBREnabled, 1, WMT_TYPE_BOOL));
        WM_CHECK(function, SetDword(vault, g_wszNumPasses, 1));
        WM_CHECK(function, SetDword(vault, g_wszVBRQuality, quality));
        break;
    case 3:
        WM_CHECK(function, SetDword(vault, g_wszVBREnabled, 1, WMT_TYPE_BOOL));
        WM_CHECK(function, SetDword(vault, g_wszNumPasses, 2));
        WM_CHECK(function, SetDword(vault, g_wszAverageBitrate, bitRate));
        break;
    // The peak rate and its buffer window belong together and are written in this mode only.
    case 4:
        WM_CHECK(function, SetDword(vault, g_wszVBREnabled, 1, WMT_TYPE_BOOL));
        WM_CHECK(function, SetDword(vault, g_wszNumPasses, 2));
        WM_CHECK(function, SetDword(vault, g_wszVBRBitrateMax, maxBitRate));
        WM_CHECK(function, SetDword(vault, g_wszVBRBufferWindowMax, bufferMax));
        WM_CHECK(function, SetDword(vault, g_wszAverageBitrate, bitRate));
        break;
    // An index above 4 turns variable rate off and writes no average; the rate given to SetBitrate
    // earlier stays.
    default:
        WM_CHECK(function, SetDword(vault, g_wszVBREnabled, 0, WMT_TYPE_BOOL));
        WM_CHECK(function, SetDword(vault, g_wszNumPasses, 0));
        break;
    }
    return hr;
}

// Each side is written on its own and only when it is not 0, so an unknown aspect leaves the
// configuration without a new value.
HRESULT SetAspectRatioStreamBasics(IWMStreamConfig* config, uint32_t aspectX, uint32_t aspectY)
{
    constexpr const char* function = "bnx::SetAspectRatioStreamBasics";
    if (!config)
        return E_POINTER;
    HRESULT hr = S_OK;
    ComPtr<IWMPropertyVault> vault;
    WM_CHECK(function, config->QueryInterface(IID_IWMPropertyVault, reinterpret_cast<void**>(&vault)));
    if (aspectX != 0)
        WM_CHECK(function, SetDword(vault, g_wszAspectRatioX, aspectX));
    if (aspectY != 0)
        WM_CHECK(function, SetDword(vault, g_wszAspectRatioY, aspectY));
    return hr;
}

// Takes the configuration of the first codec format with the wanted four-character code, edits its
// format block for the requested picture and adds it. The two qualities are separate: quality goes
// to the video properties, vbrQuality to the rate control and counts only for index 2.
HRESULT AddVideoStream(IWMProfile* profile, IWMProfileManager* manager, uint16_t streamNumber, uint32_t fourcc,
                       uint32_t bitRate, uint32_t width, uint32_t height, uint32_t framesPerSecond, uint32_t quality,
                       uint32_t secondsPerKeyFrame, uint32_t vbrIndex, uint32_t maxBitRate, uint32_t bufferMax,
                       uint32_t vbrQuality, uint32_t /*complexity*/, uint32_t aspectX, uint32_t aspectY)
{
    constexpr const char* function = "bnx::AddVideoStream";
    if (!profile || !manager)
        return E_POINTER;
    HRESULT hr = S_OK;
    ComPtr<IWMCodecInfo> info;
    WM_CHECK(function, manager->QueryInterface(IID_IWMCodecInfo, reinterpret_cast<void**>(&info)));
    DWORD codecs = 0;
    WM_CHECK(function, info->GetCodecInfoCount(WMMEDIATYPE_Video, &codecs));

    ComPtr<IWMStreamConfig> config;
    std::vector<BYTE> buffer;
    for (DWORD i = 0; i < codecs; ++i) {
        DWORD formats = 0;
        WM_CHECK(function, info->GetCodecFormatCount(WMMEDIATYPE_Video, i, &formats));
        if (formats > 1)
            break; // a codec of several formats ends the search
        ComPtr<IWMStreamConfig> candidate;
        WM_CHECK(function, info->GetCodecFormat(WMMEDIATYPE_Video, i, 0, &candidate));
        // The buffer always holds the latest candidate. Leaving the loop right at the match keeps
        // it paired with config, which the editing below relies on.
        WM_CHECK(function, ReadMediaType(candidate, &buffer));
        const auto* mt = reinterpret_cast<const WM_MEDIA_TYPE*>(buffer.data());
        // The type and length are tested first because the cast that follows reads a
        // VIDEOINFOHEADER from the format block.
        if (mt->formattype == WMFORMAT_VideoInfo && mt->cbFormat >= sizeof(VIDEOINFOHEADER) &&
            reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat)->bmiHeader.biCompression == fourcc) {
            config = candidate;
            break;
        }
    }
    if (!config) {
        hr = NS_E_VIDEO_CODEC_NOT_INSTALLED;
        LOG_ERROR_AT(kWmProfileLogCategory, function, "no video codec of the requested four-character code", hr, kWmProfileSource);
        return hr;
    }
    // Both pointers lead into buffer, so the edits below change the very media type that
    // SetStreamBasics writes back. Codec data behind the header is kept as the runtime delivered
    // it.
    auto* mt = reinterpret_cast<WM_MEDIA_TYPE*>(buffer.data());
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat);
    vih->rcSource.right = vih->rcTarget.right = static_cast<LONG>(width);
    vih->rcSource.bottom = vih->rcTarget.bottom = static_cast<LONG>(height);
    vih->dwBitRate = bitRate;
    vih->bmiHeader.biWidth = static_cast<LONG>(width);
    vih->bmiHeader.biHeight = static_cast<LONG>(height);
    // Bytes of one uncompressed picture: 640 x 480 at 24 bits gives 921600. The product is formed
    // in 64 bits and divided last, so large pictures do not wrap before the division.
    vih->bmiHeader.biSizeImage = static_cast<DWORD>(uint64_t(width) * vih->bmiHeader.biBitCount * height / 8);
    // Frame time in units of 100 ns: 30 frames per second gives 333333. With 0 the codec format's
    // own frame time stays, and the division by zero is avoided.
    if (framesPerSecond != 0)
        vih->AvgTimePerFrame = 10000000LL / framesPerSecond;

    ComPtr<IWMVideoMediaProps> video;
    WM_CHECK(function, config->QueryInterface(IID_IWMVideoMediaProps, reinterpret_cast<void**>(&video)));
    WM_CHECK(function, video->SetQuality(quality));
    // Seconds become 100 ns units, 5 giving 50000000. The 64-bit constant matters: a 32-bit
    // product would wrap from 430 seconds on.
    WM_CHECK(function, video->SetMaxKeyFrameSpacing(10000000LL * secondsPerKeyFrame));
    WM_CHECK(function, SetStreamBasics(config, streamNumber, "Video Stream", "Video", bitRate, mt));
    // Before AddStream: the profile keeps a copy, so what is written afterwards would be lost.
    WM_CHECK(function, SetCbrVbrStreamBasics(config, vbrIndex, vbrQuality, maxBitRate, bufferMax, bitRate));
    WM_CHECK(function, SetAspectRatioStreamBasics(config, aspectX, aspectY));
    WM_CHECK(function, profile->AddStream(config));
    return hr;
}

// Looks through the codecs for a format that equals the request and copies its wave format onto a
// fresh stream, number 1. There is no nearest match: a request that is slightly off fails.
HRESULT AddAudioStream(uint32_t formatTag, uint32_t bitRate, uint32_t sampleRate, uint32_t channels, bool /*hasVideo*/,
                       IWMProfile* profile, IWMProfileManager* manager, uint32_t vbrIndex, uint32_t maxBitRate,
                       uint32_t bufferMax, uint32_t quality)
{
    constexpr const char* function = "bnx::AddAudioStream";
    if (!profile || !manager)
        return E_POINTER;
    HRESULT hr = S_OK;
    ComPtr<IWMCodecInfo3> info;
    WM_CHECK(function, manager->QueryInterface(IID_IWMCodecInfo3, reinterpret_cast<void**>(&info)));
    DWORD codecs = 0;
    WM_CHECK(function, info->GetCodecInfoCount(WMMEDIATYPE_Audio, &codecs));
    bool vbr = false;
    uint32_t passes = 1;
    EnumerationSettingsOf(vbrIndex, &vbr, &passes);

    std::vector<BYTE> wfxBytes;
    // wfxBytes doubles as the "found" flag: once filled, it ends the outer loop too.
    for (DWORD i = 0; i < codecs && wfxBytes.empty(); ++i) {
        // Must come before the count: the runtime lists a codec's formats according to the
        // settings in force, so indices j are valid only for these settings.
        SetCodecEnumerationSettings(info, WMMEDIATYPE_Audio, i, vbr, passes);
        DWORD formats = 0;
        WM_CHECK(function, info->GetCodecFormatCount(WMMEDIATYPE_Audio, i, &formats));
        for (DWORD j = 0; j < formats; ++j) {
            ComPtr<IWMStreamConfig> candidate;
            std::vector<BYTE> buffer;
            hr = info->GetCodecFormat(WMMEDIATYPE_Audio, i, j, &candidate);
            if (SUCCEEDED(hr))
                hr = ReadMediaType(candidate, &buffer);
            // Unlike a failed count, an unreadable format costs only this codec. The failure left
            // in hr is overwritten by a later step.
            if (FAILED(hr)) {
                LOG_ERROR_AT(kWmProfileLogCategory, function, "pCodecInfo->GetCodecFormat(WMMEDIATYPE_Audio, i, j, &pConfig)", hr,
                             kWmProfileSource);
                break; // the next codec
            }
            const auto* mt = reinterpret_cast<const WM_MEDIA_TYPE*>(buffer.data());
            if (mt->formattype != WMFORMAT_WaveFormatEx || mt->cbFormat < sizeof(WAVEFORMATEX))
                continue;
            const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
            // The bit rate must agree exactly: 16000 bytes per second match 128000, while 16001
            // give 128008 and do not. Index 2 skips this test because a quality-based format
            // carries a marker and its quality in that field, not a rate; its first format with
            // equal tag, rate and channels wins.
            if (wfx->wFormatTag == formatTag && wfx->nSamplesPerSec == sampleRate &&
                wfx->nChannels == (channels & 0xFFFF) && (vbrIndex == 2 || wfx->nAvgBytesPerSec * 8 == bitRate)) {
                // The bytes are copied because buffer ends with this pass of the loop.
                wfxBytes.assign(mt->pbFormat, mt->pbFormat + mt->cbFormat);
                break;
            }
        }
    }
    if (wfxBytes.empty()) {
        hr = NS_E_AUDIO_CODEC_NOT_INSTALLED;
        LOG_ERROR_AT(kWmProfileLogCategory, function, "no audio format of the requested tag, rate, channels and bit rate", hr,
                     kWmProfileSource);
        return hr;
    }
    const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(wfxBytes.data());
    WM_MEDIA_TYPE mt{};
    mt.majortype = WMMEDIATYPE_Audio;
    // The subtype of a wave format is the standard GUID with the tag as its first field.
    mt.subtype = FourCCMap(wfx->wFormatTag);
    mt.bFixedSizeSamples = 1;
    mt.bTemporalCompression = 0;
    mt.lSampleSize = wfx->nBlockAlign;
    mt.formattype = WMFORMAT_WaveFormatEx;
    // 18 is the size of WAVEFORMATEX without its extra bytes, so cbSize 10 gives 28. The minimum
    // keeps a larger cbSize from claiming more bytes than were copied.
    mt.cbFormat = std::min<ULONG>(static_cast<ULONG>(wfxBytes.size()), wfx->cbSize + 18u);
    // Borrowed, not copied: wfxBytes must stay unchanged until SetStreamBasics has passed the type
    // on.
    mt.pbFormat = wfxBytes.data();

    ComPtr<IWMStreamConfig> config;
    WM_CHECK(function, profile->CreateNewStream(WMMEDIATYPE_Audio, &config));
    WM_CHECK(function, SetStreamBasics(config, kAudioStreamNumber, "Audio Stream", "Audio", bitRate, &mt));
    WM_CHECK(function, SetCbrVbrStreamBasics(config, vbrIndex, quality, maxBitRate, bufferMax, bitRate));
    WM_CHECK(function, profile->AddStream(config));
    return hr;
}

// Declares the video streams to be alternatives of different bit rates, of which a reader plays
// one. GenerateProfile calls it once they have all been added.
HRESULT AddBitrateMutualExclusion(IWMProfile* profile, uint16_t videoCount)
{
    constexpr const char* function = "AddBitrateMutualExclusion";
    if (!profile)
        return E_POINTER;
    HRESULT hr = S_OK;
    ComPtr<IWMMutualExclusion> exclusion;
    WM_CHECK(function, profile->CreateNewMutualExclusion(&exclusion));
    WM_CHECK(function, exclusion->SetType(CLSID_WMMUTEX_Bitrate));
    // Video streams are numbered from 2, so three of them give 2, 3 and 4. This range must follow
    // the numbering in GenerateProfile.
    for (uint16_t n = 2; n < videoCount + 2; ++n)
        WM_CHECK(function, exclusion->AddStream(n));
    WM_CHECK(function, profile->AddMutualExclusion(exclusion));
    return hr;
}

HRESULT AddScriptStream(IWMProfile* profile, uint16_t streamNumber, uint32_t bitRate)
{
    constexpr const char* function = "AddScriptStream";
    if (!profile)
        return E_POINTER;
    HRESULT hr = S_OK;
    // The format block of a script stream is just this GUID. mt points at the local, so it has to
    // live until the type has been set.
    GUID scriptType = WMSCRIPTTYPE_TwoStrings;
    WM_MEDIA_TYPE mt{};
    mt.majortype = WMMEDIATYPE_Script;
    mt.subtype = GUID{};
    mt.formattype = WMFORMAT_Script;
    mt.cbFormat = sizeof scriptType;
    mt.pbFormat = reinterpret_cast<BYTE*>(&scriptType);
    ComPtr<IWMStreamConfig> config;
    WM_CHECK(function, profile->CreateNewStream(WMMEDIATYPE_Script, &config));
    WM_CHECK(function, SetStreamBasics(config, streamNumber, "Script Stream", "Script", bitRate, &mt));
    WM_CHECK(function, profile->AddStream(config));
    return hr;
}

// Creates the profile and hands it over only when complete. One set of video rate-control and
// aspect values applies to all video streams; bit rate, size, frame rate, quality and key-frame
// spacing come from each stream's own block.
HRESULT GenerateProfile(const WMAudioParams* audio, const uint32_t* scriptBitRate, uint16_t videoCount,
                        const WMVideoParams* video, IWMProfile** profile, uint32_t audioVbrIndex,
                        uint32_t audioMaxBitRate, uint32_t audioBufferMax, uint32_t audioQuality,
                        uint32_t videoVbrIndex, uint32_t videoMaxBitRate, uint32_t videoBufferMax,
                        uint32_t videoQuality, uint32_t videoComplexity, uint32_t aspectX, uint32_t aspectY)
{
    constexpr const char* function = "GenerateProfile";
    // A null video array is accepted only with a count of 0. On this return *profile has not been
    // touched; on later failures it is null.
    if (!audio || !profile || videoCount > 63 || (videoCount > 0 && !video))
        return E_INVALIDARG;
    *profile = nullptr;
    WinMediaAPI* api = CDSEngine::api();
    if (!api)
        return E_FAIL;
    HRESULT hr = S_OK;
    ComPtr<IWMProfileManager> manager;
    WM_CHECK(function, api->WMCreateProfileManager(reinterpret_cast<void**>(&manager)));
    if (!manager)
        return E_FAIL;
    // Owns the profile while it is built, so an early return releases it. Detach at the end passes
    // that reference to the caller, who must release it.
    ComPtr<IWMProfile> made;
    WM_CHECK(function, manager->CreateEmptyProfile(WMT_VER_9_0, &made));
    WM_CHECK(function, made->SetName("BNX Custom WMV Profile"));

    // Audio was asked for when the block says anything: a job is never written without it.
    const bool wantsAudio = audio->bitRate || audio->formatTag || audio->sampleRate || audio->channels;
    if (wantsAudio)
        WM_CHECK(function, AddAudioStream(audio->formatTag, audio->bitRate, audio->sampleRate, audio->channels,
                                          videoCount > 0, made, manager, audioVbrIndex, audioMaxBitRate,
                                          audioBufferMax, audioQuality));
    // Block k becomes stream k + 2, in the order given.
    for (uint16_t k = 0; k < videoCount; ++k) {
        const WMVideoParams& v = video[k];
        WM_CHECK(function, AddVideoStream(made, manager, static_cast<uint16_t>(k + 2), v.fourcc, v.bitRate, v.width,
                                          v.height, v.framesPerSecond, v.quality, v.secondsPerKeyFrame, videoVbrIndex,
                                          videoMaxBitRate, videoBufferMax, videoQuality, videoComplexity, aspectX,
                                          aspectY));
    }
    // A single video stream has no alternative to exclude.
    if (videoCount > 1)
        WM_CHECK(function, AddBitrateMutualExclusion(made, videoCount));
    // The script takes the next free number: 4 after two video streams (2 and 3), 2 when there is
    // no video.
    if (scriptBitRate)
        WM_CHECK(function, AddScriptStream(made, static_cast<uint16_t>(videoCount + 2), *scriptBitRate));
    *profile = made.Detach();
    return S_OK;
}

} // namespace bnx
