// The encoder set-up functions against a scripted encoder: the capability records it offers,
// the formats it is given and the DV format it is told. No graph runs.
#include "engine/dshow/DSCodecs.h"
#include "engine/dshow/DSEncoderSetup.h"
#include "engine/dshow/DSWriter.h"
#include "engine/model/DestStreamDef.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/StreamInfo.h"
#include "platform/dshow/MediaType.h"
#include "platform/dshow/ffmpeg/EncoderInterfaces.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace bnx;
using namespace platform::dshow;
using platform::com::ComPtr;

// SetVideoParameters is expected to know the DV encoder by this parsable name. A codec under
// another name must not be sent put_IFormatResolution, although the scripted filter would answer
// it.
constexpr const char* kDVName = "@device:sw:{33D9A760-90C8-11D0-BD43-00A0C911CE86}\\DV Video Encoder";

// What the scripted encoder offers and what it was told.
struct Script {
    // Reported as the record size and also the number of bytes GetStreamCaps clears in the
    // caller's buffer. The audio tests take 52 as the size accepted and vary it to provoke a
    // refusal.
    int capsSize = 52;
    std::vector<CMediaType> caps;      // offered in this order
    std::vector<CMediaType> setFormats; // every SetFormat it received
    std::vector<int> dvFormats;        // the video format of every put_IFormatResolution
    std::vector<int> dvResolutions;
};

// Offers the script's capabilities through IAMStreamConfig and records what is set. It accepts any
// media type and does no streaming, so the outcome of a test depends on the script alone. The
// script is borrowed and must outlive the pin.
class CScriptedPin : public CBasePin, public IAMStreamConfig {
public:
    CScriptedPin(CBaseFilter* filter, CCritSec* lock, Script* script, HRESULT* phr)
        : CBasePin("scripted pin", filter, lock, phr, "Out", PINDIR_OUTPUT), m_script(script)
    {
    }
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IAMStreamConfig)
            return platform::com::GetInterface(static_cast<IAMStreamConfig*>(this), ppv);
        return CBasePin::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
    HRESULT EndOfStream() override { return S_OK; }
    HRESULT BeginFlush() override { return S_OK; }
    HRESULT EndFlush() override { return S_OK; }

    HRESULT SetFormat(AM_MEDIA_TYPE* mt) override
    {
        m_script->setFormats.emplace_back(*mt);
        return S_OK;
    }
    HRESULT GetFormat(AM_MEDIA_TYPE**) override { return E_NOTIMPL; }
    HRESULT GetNumberOfCapabilities(int* count, int* size) override
    {
        *count = static_cast<int>(m_script->caps.size());
        *size = m_script->capsSize;
        return S_OK;
    }
    HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) override
    {
        // S_FALSE marks the end of the list but is a success code, so a caller that tests with
        // SUCCEEDED would go on to use an mt that was not filled in.
        if (index < 0 || index >= static_cast<int>(m_script->caps.size()))
            return S_FALSE;
        // Writes as many bytes as the script claims, so with capsSize 128 a caller holding a
        // 52-byte buffer would be overrun. The set-up functions have to check the size before they
        // ask for the first record.
        std::memset(caps, 0, size_t(m_script->capsSize));
        *mt = CreateMediaType(&m_script->caps[size_t(index)]);
        return S_OK;
    }

private:
    Script* m_script;
};

// One filter with one output pin that also answers IDVEnc, so the same object serves as audio
// encoder, ACM wrapper, video encoder and DV encoder. The tests create the Script before the
// encoder, which keeps the borrowed pointer valid until the filter is released.
class CScriptedEncoder : public CBaseFilter, public IDVEnc {
public:
    explicit CScriptedEncoder(Script* script)
        : CBaseFilter("scripted encoder", nullptr, &m_lock, GUID_NULL), m_script(script)
    {
        HRESULT hr = S_OK;
        m_pin = std::make_unique<CScriptedPin>(this, &m_lock, script, &hr);
    }
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IDVEnc)
            return platform::com::GetInterface(static_cast<IDVEnc*>(this), ppv);
        return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
    }
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? m_pin.get() : nullptr; }

    HRESULT get_IFormatResolution(int*, int*, int*, BYTE, DVINFO*) override { return E_NOTIMPL; }
    HRESULT put_IFormatResolution(int videoFormat, int, int resolution, BYTE, DVINFO*) override
    {
        m_script->dvFormats.push_back(videoFormat);
        m_script->dvResolutions.push_back(resolution);
        return S_OK;
    }

private:
    // Declared before m_pin, so it is destroyed after the pin that was given its address.
    CCritSec m_lock;
    Script* m_script;
    std::unique_ptr<CScriptedPin> m_pin;
};

// Builds a PCM type whose byte rate is taken as given instead of being worked out from rate,
// channels and bits. That lets a test use 24000 bytes per second at 44100 Hz stereo, as a
// compressed format might have, or 0 where the byte rate plays no part.
CMediaType WaveType(int rate, int channels, int avgBytes, int bits = 16)
{
    CMediaType mt(&MEDIATYPE_Audio);
    mt.SetSubtype(&MEDIASUBTYPE_PCM);
    mt.SetFormatType(&FORMAT_WaveFormatEx);
    WAVEFORMATEX wf{};
    wf.wFormatTag = WAVE_FORMAT_PCM;
    wf.nChannels = WORD(channels);
    wf.nSamplesPerSec = DWORD(rate);
    wf.nAvgBytesPerSec = DWORD(avgBytes);
    wf.wBitsPerSample = WORD(bits);
    mt.SetFormat(reinterpret_cast<const BYTE*>(&wf), sizeof wf);
    return mt;
}

// Works for both header kinds because each has a bmiHeader. Whatever is not set here stays zero,
// so a frame duration or bit rate found later must have been written by SetVideoParameters.
template <typename Header>
CMediaType VideoType(const GUID& formatType)
{
    CMediaType mt(&MEDIATYPE_Video);
    mt.SetFormatType(&formatType);
    Header h{};
    h.bmiHeader.biSize = 40;
    h.bmiHeader.biWidth = 320;
    h.bmiHeader.biHeight = 240;
    mt.SetFormat(reinterpret_cast<const BYTE*>(&h), sizeof h);
    return mt;
}

// A destination stream definition with its encoder parameters, and an output stream over it.
struct AudioStream {
    // The order of the members matters: stream is built with the address of def, so def has to
    // exist first and go last.
    CDestStreamDef def{STREAM_TYPE_AUDIO};
    CDSAudioOutputStream stream{&def};
    CDSAudioCodec codec{100001, "Test Encoder", "@device:cm:test"};
    AudioStream(int rate, int channels, int avgBytes)
    {
        auto p = std::make_unique<CExtAudioInfo>();
        p->iSampleRate = rate;
        p->nChannels = uint16_t(channels);
        p->iAvgBytesPerSec = avgBytes;
        p->nBitsPerSample = 16;
        def.AddParamSet(std::move(p));
        EXPECT_EQ(stream.CreateAudioStream(&codec, 0), S_OK);
    }
};

struct VideoStream {
    CDestStreamDef def{STREAM_TYPE_VIDEO};
    CDSVideoOutputStream stream{&def};
    CDSVideoCodec codec;
    VideoStream(const char* parsableName, int width, int height, int32_t caps)
        : codec(100002, "Test Video Encoder", parsableName)
    {
        auto p = std::make_unique<CExtVideoInfo>();
        p->m_iWidth = width;
        p->m_iHeight = height;
        // 25 over 1 is 25 frames per second, hence a duration of 10,000,000 / 25 = 400,000 units
        // of 100 ns.
        p->m_iRate = 25;
        p->m_iScale = 1;
        p->m_iBitrate = 1500000;
        def.AddParamSet(std::move(p));
        codec.AddFlags(caps);
        EXPECT_EQ(stream.CreateVideoStream(&codec, 0), S_OK);
    }
};

// A format is chosen when rate, channels and byte rate all agree. For 44100 Hz, 2 channels and
// 24000 bytes per second the first case fails on the rate at index 0, on the byte rate at index 1
// and matches at index 2.
TEST(EncoderSetup, AudioFormatIsChosenOnlyFromWholeCapabilityRecords)
{
    struct Case {
        const char* what;
        int capsSize;
        std::vector<CMediaType> caps;
        HRESULT expected;
        int chosen; // index into caps of the format set, -1 none
    };
    const Case cases[] = {
        {"the exact rate, channels and byte rate", 52,
         {WaveType(48000, 2, 24000), WaveType(44100, 2, 16000), WaveType(44100, 2, 24000)}, S_OK, 2},
        {"a record of another size is refused before any format", 40, {WaveType(44100, 2, 24000)}, E_UNEXPECTED, -1},
        {"a larger record too", 128, {WaveType(44100, 2, 24000)}, E_UNEXPECTED, -1},
        {"no format matches", 52, {WaveType(44100, 1, 24000), WaveType(22050, 2, 24000)}, E_UNEXPECTED, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Script script;
        script.capsSize = c.capsSize;
        script.caps = c.caps;
        ComPtr<IBaseFilter> encoder(new CScriptedEncoder(&script));
        AudioStream audio(44100, 2, 24000);
        IPin* out = nullptr;
        EXPECT_EQ(SetAudioParameters(encoder.Get(), &audio.stream, &out), c.expected);
        if (c.chosen < 0) {
            EXPECT_TRUE(script.setFormats.empty());
            EXPECT_EQ(out, nullptr);
        } else {
            ASSERT_EQ(script.setFormats.size(), 1u);
            EXPECT_TRUE(script.setFormats[0] == c.caps[size_t(c.chosen)]);
            EXPECT_NE(out, nullptr);
        }
    }
}

// 8 bits are taken when asked for, and 16 for the other values tried: a request for 24 gives 16
// although a 24-bit format is on offer, and so does 0.
TEST(EncoderSetup, AcmWrapperTakesEightOrSixteenBitsByTheParameters)
{
    struct Case {
        int bits;
        int chosenBits;
    };
    for (const Case c : {Case{8, 8}, Case{16, 16}, Case{24, 16}, Case{0, 16}}) {
        SCOPED_TRACE(c.bits);
        Script script;
        // The 24-bit format comes first, so code that simply took the first match on rate and
        // channels would be caught.
        script.caps = {WaveType(44100, 2, 0, 24), WaveType(44100, 2, 0, 8), WaveType(44100, 2, 0, 16)};
        ComPtr<IBaseFilter> wrapper(new CScriptedEncoder(&script));
        CExtAudioInfo p;
        p.iSampleRate = 44100;
        p.nChannels = 2;
        p.nBitsPerSample = uint16_t(c.bits);
        EXPECT_EQ(SetACMWrapperAudioParameters(wrapper.Get(), &p), S_OK);
        ASSERT_EQ(script.setFormats.size(), 1u);
        const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(script.setFormats[0].pbFormat);
        EXPECT_EQ(wf->wBitsPerSample, c.chosenBits);
    }
    Script script;
    script.capsSize = 16;
    script.caps = {WaveType(44100, 2, 0, 16)};
    ComPtr<IBaseFilter> wrapper(new CScriptedEncoder(&script));
    CExtAudioInfo p;
    p.iSampleRate = 44100;
    p.nChannels = 2;
    EXPECT_EQ(SetACMWrapperAudioParameters(wrapper.Get(), &p), E_UNEXPECTED);
}

// The height decides: 720x288 counts as NTSC although it is half of 576, and a width of 640
// changes nothing.
TEST(EncoderSetup, DVEncoderIsToldPalForFiveHundredSeventySixLinesAndNtscOtherwise)
{
    struct Case {
        const char* name;
        int width, height;
        int format; // -1: not a DV encoder, nothing told
    };
    const Case cases[] = {
        {kDVName, 720, 576, DVENCODERVIDEOFORMAT_PAL},
        {kDVName, 720, 480, DVENCODERVIDEOFORMAT_NTSC},
        {kDVName, 640, 480, DVENCODERVIDEOFORMAT_NTSC},
        {kDVName, 720, 288, DVENCODERVIDEOFORMAT_NTSC},
        {"@device:cm:other", 720, 576, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.height) + " lines, " + c.name);
        Script script;
        ComPtr<IBaseFilter> encoder(new CScriptedEncoder(&script));
        VideoStream video(c.name, c.width, c.height, 0);
        // The script has no capabilities here and no output pin is asked for; both are allowed,
        // and under the DV name the format is still told.
        EXPECT_EQ(SetVideoParameters(encoder.Get(), &video.stream, nullptr), S_OK);
        if (c.format < 0) {
            EXPECT_TRUE(script.dvFormats.empty());
            continue;
        }
        ASSERT_EQ(script.dvFormats.size(), 1u);
        EXPECT_EQ(script.dvFormats[0], c.format);
        EXPECT_EQ(script.dvResolutions[0], DVENCODERRESOLUTION_720x480) << "the full resolution in both systems";
    }
}

// SetVideoParameters goes through the whole list and sets each video capability in turn, unlike
// the audio side, which settles on one format. The three records offered here give two SetFormat
// calls.
TEST(EncoderSetup, EveryVideoCapabilityGetsTheFrameDurationAndTheBitRateWhereTheCodecTakesOne)
{
    for (const bool crunch : {true, false}) {
        SCOPED_TRACE(crunch ? "data rate settable" : "no data rate");
        Script script;
        script.caps = {VideoType<VIDEOINFOHEADER>(FORMAT_VideoInfo), VideoType<VIDEOINFOHEADER2>(FORMAT_VideoInfo2),
                       WaveType(44100, 2, 0)};
        ComPtr<IBaseFilter> encoder(new CScriptedEncoder(&script));
        // Both rounds ask for 1500000 bits per second and differ in the capability bit, so a bit
        // rate of 0 in the second shows that the codec's flag gates the value.
        VideoStream video("@device:cm:test", 320, 240, crunch ? VCODEC_CAP_CRUNCH : 0);
        IPin* out = nullptr;
        EXPECT_EQ(SetVideoParameters(encoder.Get(), &video.stream, &out), S_OK);
        EXPECT_NE(out, nullptr);
        ASSERT_EQ(script.setFormats.size(), 2u) << "the wave capability is no video format";
        const auto& vih = *reinterpret_cast<const VIDEOINFOHEADER*>(script.setFormats[0].pbFormat);
        const auto& vih2 = *reinterpret_cast<const VIDEOINFOHEADER2*>(script.setFormats[1].pbFormat);
        EXPECT_EQ(script.setFormats[1].formattype, FORMAT_VideoInfo2);
        EXPECT_EQ(script.setFormats[1].cbFormat, sizeof(VIDEOINFOHEADER2));
        EXPECT_EQ(vih.AvgTimePerFrame, 400000);
        EXPECT_EQ(vih2.AvgTimePerFrame, 400000);
        EXPECT_EQ(vih.dwBitRate, crunch ? 1500000u : 0u);
        EXPECT_EQ(vih2.dwBitRate, crunch ? 1500000u : 0u);
        EXPECT_EQ(vih2.bmiHeader.biWidth, 320) << "the rest of the header stays the encoder's";
    }
}

} // namespace
