// Encoder set-up of the writing handlers: CDSFormat::ProcessEncoder puts a destination stream's
// encoder in front of the upstream pin, and the three free functions configure an encoder's
// (or the ACM wrapper's) output format from the stream's encoder parameters.
#include "engine/dshow/DSEncoderSetup.h"

#include "engine/dshow/DSCodecs.h"
#include "engine/dshow/DSFormat.h"
#include "engine/dshow/DSWriter.h"
#include "engine/dshow/GraphUtils.h"
#include "engine/dshow/MediaTypeNames.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/StreamInfo.h"
#include "foundation/log/ErrorLine.h"
#include "foundation/log/LogClient.h"
#include "platform/dshow/ffmpeg/EncoderInterfaces.h"

#include <cstring>
#include <memory>

using namespace platform::com;
using namespace platform::dshow;

namespace bnx {

namespace {

// Builds the encoder stage of a writing graph and fixes its output format. ProcessEncoder branches
// on the stream type, creates the encoder, adds it to the graph, connects it to the pin passed in,
// and then calls the free functions to choose the format. That order matters: a filter's output
// format is set after its input is connected and before its output is. The audio functions share
// SetWaveFormat, which tries a pin's advertised formats one by one. The video function instead
// edits the advertised formats before setting them.
constexpr int kEncoderSetupLogCategory = 55;
constexpr const char* kEncoderSetupSource = "DSFormat";
constexpr const char* kProcessEncoder = "bnx::CDSFormat::ProcessEncoder";
// Matched as substrings of the codec key, so a key may carry text around either name. The ACM
// codec below is compared with the whole key.
constexpr const char* kOwnMp3Names[] = {"Brennix MPEG Layer-3 (HQ)", "Brennix MPEG Layer-3 (LAME)"};
constexpr const char* kEncoderSetupMp3AcmCodec = "@device:cm:{33D9A761-90C8-11D0-BD43-00A0C911CE86}\\85MPEG Layer-3";
// Codec key of a video stream that gets no encoder: ProcessEncoder returns S_OK and leaves the
// caller's pin as it is.
constexpr const char* kUncompressed = "bnx_uncompress";
// Length of the stack buffer that GetStreamCaps fills in SetWaveFormat. The walk compares it with
// the record size the pin reports before any call writes into the buffer.
constexpr ULONG kAudioCapsSize = 52;

// Frees the format block together with the AM_MEDIA_TYPE, which a plain delete would not do.
// GetStreamCaps hands ownership of both to its caller.
struct SetupMediaTypeDeleter {
    void operator()(AM_MEDIA_TYPE* mt) const { DeleteMediaType(mt); }
};
using SetupMediaTypePtr = std::unique_ptr<AM_MEDIA_TYPE, SetupMediaTypeDeleter>;

void LogFailedW(HRESULT hr, const wchar_t* expression)
{
    g_log.PrintW(1, kEncoderSetupLogCategory, L"FAILED(hr=0x%x) in %ls\n", unsigned(hr), expression);
}

// The wave walk of SetAudioParameters and SetACMWrapperAudioParameters: the first wave format
// of an output pin's capabilities that `matches` is set. E_UNEXPECTED when none fits.
template <typename Match, typename Trace>
HRESULT SetWaveFormat(const char* function, IBaseFilter* filter, Match matches, Trace trace, IPin** ppPinOut)
{
    ComPtr<IEnumPins> pins;
    HRESULT hr = filter->EnumPins(&pins);
    if (FAILED(hr)) {
        LogFailedW(hr, L"pInFilter->EnumPins(&pEnumPins)");
        return hr;
    }
    // Next returns a pin that already carries a reference. Attach takes it over without adding
    // another, so the pin is released at the end of each pass, including those cut short by
    // continue.
    IPin* raw = nullptr;
    while (pins->Next(1, &raw, nullptr) == S_OK) {
        ComPtr<IPin> pin;
        pin.Attach(raw);
        PIN_DIRECTION dir = PINDIR_INPUT;
        if (FAILED(pin->QueryDirection(&dir)) || dir != PINDIR_OUTPUT)
            continue;
        // An output pin without IAMStreamConfig is passed over and the next pin is tried. Once a
        // pin has the interface, a failing capability call ends the whole walk.
        ComPtr<IAMStreamConfig> config;
        if (FAILED(pin.QueryInterface(&config)))
            continue;
        int count = 0, size = 0;
        hr = config->GetNumberOfCapabilities(&count, &size);
        if (FAILED(hr)) {
            LogFailedW(hr, L"pStreamConfig->GetNumberOfCapabilities(&nCount, &nSize)");
            return hr;
        }
        // GetStreamCaps writes a record of the reported size into caps, so a larger one would
        // overrun the stack array. Any other size ends the walk; later pins are not tried.
        if (size != int(kAudioCapsSize))
            return E_UNEXPECTED;
        for (int i = 0; i < count; ++i) {
            AM_MEDIA_TYPE* got = nullptr;
            BYTE caps[kAudioCapsSize];
            hr = config->GetStreamCaps(i, &got, caps);
            if (FAILED(hr)) {
                LogFailedW(hr, L"pStreamConfig->GetStreamCaps(i, &pMediaType, (BYTE*)&confCaps)");
                return hr;
            }
            // Ownership is taken before the checks so that each continue or return below frees the
            // media type. It can be null even after a success code, since S_FALSE also passes
            // FAILED.
            SetupMediaTypePtr mt(got);
            // The size test must come before the cast: a shorter block would be read past its end
            // when the wave fields are compared.
            if (!mt || mt->formattype != FORMAT_WaveFormatEx || !mt->pbFormat || mt->cbFormat < sizeof(WAVEFORMATEX))
                continue;
            const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
            // Traced before the match, so the log also shows the formats that were turned down,
            // which helps when the walk ends in E_UNEXPECTED.
            trace(i, *wf);
            if (!matches(*wf))
                continue;
            // A match the encoder refuses is logged and the walk goes on to the next capability.
            // If all are refused the caller gets E_UNEXPECTED, not the code from SetFormat.
            hr = config->SetFormat(mt.get());
            if (SUCCEEDED(hr)) {
                if (ppPinOut)
                    *ppPinOut = pin.Get(); // no reference added
                return hr;
            }
            LOG_ERROR_AT(kEncoderSetupLogCategory, function, "pStreamConfig->SetFormat(pMediaType)", hr, kEncoderSetupSource);
        }
    }
    return E_UNEXPECTED;
}

} // namespace

// Works in a fixed order: DV settings on the filter, compression settings on the output pin, then
// the media types. A failure returns at once and leaves the earlier settings in place.
HRESULT SetVideoParameters(IBaseFilter* encoder, CDSVideoOutputStream* stream, IPin** ppPinOut)
{
    constexpr const char* function = "SetVideoParameters";
    if (!encoder || !stream)
        return E_POINTER;
    auto* codec = dynamic_cast<CDSVideoCodec*>(stream->m_pCodec);
    CExtVideoInfo* params = stream->GetEncParams();
    if (!codec || !params)
        return E_POINTER;
    // The parsable name identifies the codec; the friendly name stands in when it is empty. The DV
    // comparison below therefore works with either.
    const std::string& name = codec->GetParsableName().empty() ? codec->GetFriendlyName() : codec->GetParsableName();
    HRESULT hr = S_OK;
    if (name == DV_ENCODER_NAME) {
        ComPtr<IDVEnc> dv;
        hr = encoder->QueryInterface(IID_IDVEnc, reinterpret_cast<void**>(&dv));
        if (FAILED(hr)) {
            LOG_ERROR_AT(kEncoderSetupLogCategory, function, "pInFilter->QueryInterface(IID_IDVEnc, (void**)&pDV)", hr, kEncoderSetupSource);
            return hr;
        }
        VIDEOINFOHEADER* vih = nullptr;
        hr = stream->GetDestVIH(&vih);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kEncoderSetupLogCategory, function, "pVideoOutputStream->GetDestVIH(&pVih)", hr, kEncoderSetupSource);
            return hr;
        }
        // Only a height of exactly 576 selects PAL. A 720x480 destination, or any other height,
        // gives NTSC.
        const int format = vih->bmiHeader.biHeight == 576 ? DVENCODERVIDEOFORMAT_PAL : DVENCODERVIDEOFORMAT_NTSC;
        hr = dv->put_IFormatResolution(format, DVENCODERFORMAT_DVSD, DVENCODERRESOLUTION_720x480, 0, nullptr);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kEncoderSetupLogCategory, function, "pDV->put_IFormatResolution(...)", hr, kEncoderSetupSource);
            return hr;
        }
    }
    ComPtr<IPin> out;
    out.Attach(GetPin(encoder, PINDIR_OUTPUT));
    if (!out)
        return E_NOTIMPL;
    // Filled in before the remaining steps, so the caller's pointer is set even when one of them
    // fails.
    if (ppPinOut)
        *ppPinOut = out.Get(); // no reference added; the encoder holds it
    // Support for either setting is enough to enter, and both values are then written. Here a pin
    // without IAMVideoCompression is an error, unlike a missing IAMStreamConfig further down.
    if (codec->SupportsQuality() || codec->SupportsKeyFrame()) {
        ComPtr<IAMVideoCompression> compression;
        hr = out.QueryInterface(&compression);
        if (SUCCEEDED(hr))
            hr = compression->put_KeyFrameRate(params->gop_size);
        // The stored quality is a percentage and the interface takes a fraction: 75 becomes 0.75.
        if (SUCCEEDED(hr))
            hr = compression->put_Quality(params->m_iQuality * 0.01);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kEncoderSetupLogCategory, function, "pVideoCompression->put_KeyFrameRate / put_Quality", hr, kEncoderSetupSource);
            return hr;
        }
    }
    // An encoder that offers no stream configuration is accepted as it is: hr still holds a
    // success code here, because every earlier failure has returned.
    ComPtr<IAMStreamConfig> config;
    if (FAILED(out.QueryInterface(&config)))
        return hr;
    int count = 0, size = 0;
    hr = config->GetNumberOfCapabilities(&count, &size);
    if (FAILED(hr)) {
        LogFailedW(hr, L"pStreamConfig->GetNumberOfCapabilities(&nCount, &nSize)");
        return hr;
    }
    // The record size is whatever the encoder reports, so the buffer is allocated to fit. The
    // lower bound of 1 keeps a negative size from turning into a huge size_t.
    std::unique_ptr<BYTE[]> caps(new BYTE[size_t(std::max(size, 1))]);
    for (int i = 0; i < count; ++i) {
        AM_MEDIA_TYPE* got = nullptr;
        hr = config->GetStreamCaps(i, &got, caps.get());
        if (FAILED(hr)) {
            LogFailedW(hr, L"pStreamConfig->GetStreamCaps(i, &pMediaType, (BYTE*)&confCaps)");
            return hr;
        }
        SetupMediaTypePtr mt(got);
        const bool video = mt && (mt->formattype == FORMAT_VideoInfo || mt->formattype == FORMAT_VideoInfo2 ||
                                  mt->formattype == FORMAT_MPEGVideo || mt->formattype == FORMAT_MPEG2Video);
        // Types that are not video, or whose block is too short for the shared prefix, are skipped
        // without an error. If none qualifies, nothing is set and the result is still success.
        if (!video || !mt->pbFormat || mt->cbFormat < sizeof(VIDEOINFOHEADER))
            continue;
        // The four video blocks share the VIDEOINFOHEADER prefix (rates and frame duration).
        auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat);
        vih->AvgTimePerFrame = params->GetAvgTimePerFrame();
        // Codecs without bit-rate support keep the rate the capability came with. A negative rate
        // is raised to 0, since the cast to DWORD would turn -1 into 4294967295.
        if (codec->SupportsBitRate())
            vih->dwBitRate = static_cast<DWORD>(std::max(params->m_iBitrate, 0));
        // Called for each video capability in turn, so the last one accepted is the format in
        // force. The first refusal ends the function, where the audio walk would try the next.
        hr = config->SetFormat(mt.get());
        if (FAILED(hr)) {
            LOG_ERROR_AT(kEncoderSetupLogCategory, function, "pStreamConfig->SetFormat(pMediaType)", hr, kEncoderSetupSource);
            return hr;
        }
    }
    return hr;
}

// All three values must be equal; no nearest format is chosen. For 44100 Hz, 2 channels and 16000
// bytes per second (128 kbit/s), a capability with 12000 bytes per second is passed over. The
// "bps" in the trace lines is bytes per second, not bits.
HRESULT SetAudioParameters(IBaseFilter* encoder, CDSAudioOutputStream* stream, IPin** ppPinOut)
{
    if (!encoder || !stream || !stream->GetEncParams())
        return E_POINTER;
    const CExtAudioInfo& p = *stream->GetEncParams();
    std::string filterName;
    GetFilterName(encoder, filterName);
    g_log.PrintA(0, kEncoderSetupLogCategory, "SetAudioParameters: FilterName: %s", filterName.c_str());
    g_log.PrintA(0, kEncoderSetupLogCategory, "Source audio Convertion: %d Hz; %d bps; %d channels\n", p.iSampleRate,
                 p.iAvgBytesPerSec, p.nChannels);
    return SetWaveFormat(
        "SetAudioParameters", encoder,
        [&](const WAVEFORMATEX& wf) {
            return wf.nChannels == p.nChannels && int32_t(wf.nSamplesPerSec) == p.iSampleRate &&
                   int32_t(wf.nAvgBytesPerSec) == p.iAvgBytesPerSec;
        },
        [](int i, const WAVEFORMATEX& wf) {
            g_log.PrintA(0, kEncoderSetupLogCategory, "%d. Possible audio Convertion: %d Hz; %d bps; %d channels\n", i,
                         int(wf.nSamplesPerSec), int(wf.nAvgBytesPerSec), int(wf.nChannels));
        },
        ppPinOut);
}

// Matches on sample size where SetAudioParameters matches on byte rate. It takes the parameter set
// directly, not a stream, and hands out no pin.
HRESULT SetACMWrapperAudioParameters(IBaseFilter* wrapper, const AudioCodecParamSet* p)
{
    if (!wrapper || !p)
        return E_POINTER;
    g_log.PrintA(0, kEncoderSetupLogCategory, "Source audio Convertion: %d Hz; %d bps; %d channels; %d bits\n", p->iSampleRate,
                 p->iAvgBytesPerSec, p->nChannels, p->nBitsPerSample);
    // Any sample size other than 8 is treated as 16, so parameters holding 0 or 24 still look for
    // a 16-bit format.
    const int bits = p->nBitsPerSample == 8 ? 8 : 16;
    return SetWaveFormat(
        "SetACMWrapperAudioParameters", wrapper,
        [&](const WAVEFORMATEX& wf) {
            return wf.nChannels == p->nChannels && int32_t(wf.nSamplesPerSec) == p->iSampleRate &&
                   wf.wBitsPerSample == bits;
        },
        [](int i, const WAVEFORMATEX& wf) {
            g_log.PrintA(0, kEncoderSetupLogCategory, "%d. Possible audio Convertion: %d Hz; %d bps; %d channels; %d bits\n", i,
                         int(wf.nSamplesPerSec), int(wf.nAvgBytesPerSec), int(wf.nChannels), int(wf.wBitsPerSample));
        },
        nullptr);
}

// ppPin is both input and output: it must arrive holding the upstream pin, and its address goes to
// each ConnectPinChain call in turn. The order of those calls is thus the order of the filters in
// the chain.
HRESULT CDSFormat::ProcessEncoder(CAVOutputStream* ost, IGraphBuilder* graph, IPin** ppPin)
{
    if (!ost || !graph || !ppPin || !*ppPin)
        return E_POINTER;
    g_log.PrintA(0, kEncoderSetupLogCategory, "\t\t\t\t\tbnx::CDSFormat::GetEncoderMoniker: BEGIN\n");
    HRESULT hr = S_OK;
    // Each exit after the BEGIN line goes through here, so BEGIN and END pair up in the log. Both
    // carry the name GetEncoderMoniker, while the error lines carry ProcessEncoder.
    auto end = [&](HRESULT result) {
        g_log.PrintA(0, kEncoderSetupLogCategory, "\t\t\t\t\tbnx::CDSFormat::GetEncoderMoniker: END -> hr = 0x%x\n",
                     unsigned(result));
        return result;
    };
    const int32_t type = ost->GetStreamType();
    if (type == STREAM_TYPE_AUDIO) {
        g_log.PrintA(0, kEncoderSetupLogCategory, "\t\t\t\t\tbnx::CDSFormat::GetEncoderMoniker: Getting AUDIO\n");
        auto* stream = dynamic_cast<CDSAudioOutputStream*>(ost);
        // A stream of the wrong class and a codec of the wrong class both end as a null codec, so
        // the single test below covers both.
        auto* codec = stream ? dynamic_cast<CDSAudioCodec*>(stream->m_pCodec) : nullptr;
        if (!codec)
            return end(E_POINTER);
        const std::string name = codec->GetCodecKey();
        ComPtr<IBaseFilter> encoder;
        const bool ownMp3 = name.find(kOwnMp3Names[0]) != std::string::npos ||
                            name.find(kOwnMp3Names[1]) != std::string::npos;
        // These encoders are created by class id and take their format through their own control
        // interface. The branch returns by itself, so neither the ACM wrapper nor
        // SetAudioParameters plays a part in it.
        if (ownMp3) {
            // The second encoder is tried only when the first cannot be added; an error is logged
            // only if both fail.
            hr = AddFilterByCLSID(graph, CLSID_VantoliMP3EncodeFilter, "Vantoli MP3 Encode Filter", &encoder);
            if (FAILED(hr))
                hr = AddFilterByCLSID(graph, CLSID_bnxMP3EncodeFilter, "Brennix MPEG Layer-3 (LAME)", &encoder);
            if (FAILED(hr)) {
                LOG_ERROR_AT(kEncoderSetupLogCategory, kProcessEncoder,
                             "AddFilterByCLSID(pGB, CLSID_bnxMP3EncodeFilter, BRENNIX_MP3_ENCODER_NAME, &pEncoder)", hr,
                             kEncoderSetupSource);
                return end(hr);
            }
            hr = ConnectPinChain(graph, encoder.Get(), ppPin);
            if (FAILED(hr)) {
                LOG_ERROR_AT(kEncoderSetupLogCategory, kProcessEncoder, "ConnectPinChain(pGB, pEncoder, pInOutPin)", hr, kEncoderSetupSource);
                return end(hr);
            }
            if (!m_bVantoliMp3EncoderPresent && !m_bBnxMp3EncoderPresent) {
                // An encoder with no format of ours would write whatever it defaults to.
                LOG_ERROR_AT(kEncoderSetupLogCategory, kProcessEncoder, "no MP3 encoder filter is present to take the format",
                             E_UNEXPECTED, kEncoderSetupSource);
                return end(E_UNEXPECTED);
            }
            ComPtr<IMp3EncoderControl> control;
            const IID& iid = m_bVantoliMp3EncoderPresent ? IID_IVantoliMP3EncodeFilter : IID_IbnxMP3EncodeFilter;
            hr = encoder->QueryInterface(iid, reinterpret_cast<void**>(&control));
            if (FAILED(hr)) {
                LOG_ERROR_AT(kEncoderSetupLogCategory, kProcessEncoder, "pEncoder->QueryInterface(IID_I...MP3EncodeFilter, ...)", hr,
                             kEncoderSetupSource);
                return end(hr);
            }
            const CExtAudioInfo* p = stream->GetEncParams();
            Mp3EncoderFormat format;
            // Without encoder parameters the format keeps its initial values, and SetFormat is
            // still called with them.
            if (p) {
                format.sampleRate = p->iSampleRate;
                format.channels = p->nChannels;
                format.bitRate = p->iBitRate;
            }
            hr = control->SetFormat(&format);
            if (FAILED(hr))
                LOG_ERROR_AT(kEncoderSetupLogCategory, kProcessEncoder, "pbnxMP3EncodeFilter->SetFormat(&mp3Format)", hr, kEncoderSetupSource);
            return end(hr);
        }
        hr = CreateFilterFromDisplayName(name.c_str(), &encoder);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kEncoderSetupLogCategory, kProcessEncoder, "CreateFilterFromDisplayName(szParsableName, &pEncoder)", hr,
                         kEncoderSetupSource);
            return end(hr);
        }
        // The codec key serves as the display name that creates the filter and as its name in the
        // graph. The local pointer goes away on return; the graph then keeps the encoder alive.
        hr = graph->AddFilter(encoder.Get(), name.c_str());
        if (FAILED(hr)) {
            LOG_ERROR_AT(kEncoderSetupLogCategory, kProcessEncoder, "pGB->AddFilter(pEncoder,szParsableName)", hr, kEncoderSetupSource);
            return end(hr);
        }
        const bool vorbis = name == VORBIS_ENCODER_NAME;
        // Vorbis gets the wrapper in every case, the ACM MP3 codec only when bit 0 of m_iFlag is
        // set: 3 adds it, 2 does not. It must be connected before the encoder so that it sits
        // between the upstream pin and the encoder.
        if ((name == kEncoderSetupMp3AcmCodec && (m_iFlag & 1)) || vorbis) {
            const char* wrapperName = vorbis ? "ACM Resampler Filter" : "ACM Wrapper for MP3 workaround";
            ComPtr<IBaseFilter> wrapper;
            hr = AddFilterByCLSID(graph, CLSID_ACMWrapper, wrapperName, &wrapper);
            if (SUCCEEDED(hr))
                hr = ConnectPinChain(graph, wrapper.Get(), ppPin);
            // Only the Vorbis wrapper is given a format, and it has to happen here, before the
            // next ConnectPinChain uses the wrapper's output. The MP3 wrapper keeps its own
            // choice.
            if (SUCCEEDED(hr) && vorbis && stream->GetEncParams())
                hr = SetACMWrapperAudioParameters(wrapper.Get(), stream->GetEncParams());
            if (FAILED(hr)) {
                LOG_ERROR_AT(kEncoderSetupLogCategory, kProcessEncoder, "the ACM wrapper in front of the encoder", hr, kEncoderSetupSource);
                return end(hr);
            }
        }
        hr = ConnectPinChain(graph, encoder.Get(), ppPin);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kEncoderSetupLogCategory, kProcessEncoder, "ConnectPinChain(pGB, pEncoder, pInOutPin)", hr, kEncoderSetupSource);
            return end(hr);
        }
        hr = SetAudioParameters(encoder.Get(), stream, nullptr);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kEncoderSetupLogCategory, kProcessEncoder, "SetAudioParameters(pEncoder, pInOst, NULL)", hr, kEncoderSetupSource);
            // For Vorbis, a capability call that answers E_NOTIMPL is tolerated: S_FALSE passes a
            // FAILED test in the caller. A walk that finds no matching format returns E_UNEXPECTED
            // and still fails. The error line is written in both cases.
            if (hr == E_NOTIMPL && vorbis)
                hr = S_FALSE;
        }
        return end(hr);
    }
    // Streams that are neither audio nor video need no encoder, so they succeed with the pin
    // unchanged.
    if (type != STREAM_TYPE_VIDEO)
        return end(S_OK);
    g_log.PrintA(0, kEncoderSetupLogCategory, "\t\t\t\t\tbnx::CDSFormat::GetEncoderMoniker: Getting VIDEO\n");
    auto* stream = dynamic_cast<CDSVideoOutputStream*>(ost);
    auto* codec = stream ? dynamic_cast<CDSVideoCodec*>(stream->m_pCodec) : nullptr;
    if (!codec)
        return end(E_POINTER);
    const std::string name = codec->GetCodecKey();
    if (name == kUncompressed)
        return end(S_OK);
    if (m_pWriter && m_iFormatID == FORMAT_ID_DMF) {
        // The DivX encoder library is not installed: this is the loader's failure.
        ComPtr<IBaseFilter> divx;
        void* module = nullptr;
        hr = LoadFilterFromLibrary("DivXDSFilters/DivXEnc.ax", MakeGuid("97437E81-E9D6-411C-BDBD-D458EB62E7AA"), &divx,
                                   &module);
        if (FAILED(hr) || !divx) {
            FreeFilterLibrary(module);
            return end(FAILED(hr) ? hr : E_FAIL);
        }
        return end(E_NOTIMPL);
    }
    // Drops the encoder of an earlier call before its pointer is filled again. Being a member, the
    // video encoder stays reachable after this method returns, unlike the audio encoder.
    m_pVidEnc = nullptr;
    hr = CreateFilterFromDisplayName(name.c_str(), &m_pVidEnc);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kEncoderSetupLogCategory, kProcessEncoder, "CreateFilterFromDisplayName(szParsableName, &m_pVidEnc )", hr,
                     kEncoderSetupSource);
        return end(hr);
    }
    // The graph shows the codec's internal name here, while the key is used only to create the
    // filter. The audio branch uses the key for both.
    std::string graphName;
    codec->GetIntCodecName(graphName);
    hr = graph->AddFilter(m_pVidEnc.Get(), graphName.c_str());
    if (FAILED(hr)) {
        LOG_ERROR_AT(kEncoderSetupLogCategory, kProcessEncoder,
                     "pGB->AddFilter(m_pVidEnc ,pVideoStream->m_pCodec->GetIntCodecName(szCodeName))", hr, kEncoderSetupSource);
        return end(hr);
    }
    hr = ConnectPinChain(graph, m_pVidEnc.Get(), ppPin);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kEncoderSetupLogCategory, kProcessEncoder, "ConnectPinChain(pGB, m_pVidEnc , pInOutPin)", hr, kEncoderSetupSource);
        return end(hr);
    }
    // The encoder's output is connected by the caller only now, so its format can still change.
    hr = SetVideoParameters(m_pVidEnc.Get(), stream, nullptr);
    // The failure is logged and returned, but the encoder stays in the graph, connected to the
    // upstream pin.
    if (FAILED(hr))
        LOG_ERROR_AT(kEncoderSetupLogCategory, kProcessEncoder, "SetVideoParameters(m_pVidEnc , pInOst, NULL)", hr, kEncoderSetupSource);
    return end(hr);
}

} // namespace bnx
