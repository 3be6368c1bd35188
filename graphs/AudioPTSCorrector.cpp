#include "graphs/AudioPTSCorrector.h"

#include "foundation/log/LogClient.h"

#include <cinttypes>

namespace bnx {

using namespace platform::dshow;

namespace {

constexpr int kAudioPtsLogCategory = 43;
constexpr int kAudioPtsTraceLevel = 9;
constexpr int kAudioPtsInfoLevel = 0;

// Beside the class itself: every program that has the editor's graphs links this file, and
// with it the entry through which the engine's writers create the corrector by class id.
struct AudioPTSCorrectorRegistration {
    AudioPTSCorrectorRegistration()
    {
        platform::com::RegisterClass(CLSID_AudioPTSCorrector, "BNX Audio TimeStamp Corrector",
                                     &CAudioPTSCorrector::CreateInstance);
    }
};

const AudioPTSCorrectorRegistration g_audioPtsRegistration;

} // namespace

CAudioPTSCorrector::CAudioPTSCorrector(IUnknown* outer, HRESULT* phr)
    : CPtsCorrector(nullptr, outer, CLSID_AudioPTSCorrector, phr, false)
{
}

CUnknown* CAudioPTSCorrector::CreateInstance(IUnknown* outer, HRESULT* phr)
{
    return new CAudioPTSCorrector(outer, phr);
}

HRESULT CAudioPTSCorrector::CheckInputType(const CMediaType* mt)
{
    if (!mt)
        return E_POINTER;
    if (mt->majortype != MEDIATYPE_Audio) {
        g_log.PrintA(kAudioPtsInfoLevel, kAudioPtsLogCategory, "%s: \t\t\t CAudioPTSCorrector: input type rejected: audio only!\n", Name());
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    // A block shorter than the record is not read as one. MPEG Layer-3 is taken besides PCM:
    // the AVI writer puts the corrector straight behind the system's MP3 encoder, whose frames
    // must reach the multiplexer as they are (a decoder between them would write PCM).
    const bool pcm = mt->subtype == MEDIASUBTYPE_PCM;
    if ((!pcm && mt->subtype != MEDIASUBTYPE_MP3) || mt->formattype != FORMAT_WaveFormatEx || !mt->pbFormat ||
        mt->cbFormat < sizeof(WAVEFORMATEX)) {
        g_log.PrintA(kAudioPtsInfoLevel, kAudioPtsLogCategory, "%s \t\t\t CAudioPTSCorrector: input type rejected: not PCM or not WAVEFORMEX\n",
                     Name());
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
    if (pcm && wfx->wBitsPerSample > 16) {
        g_log.PrintA(kAudioPtsInfoLevel, kAudioPtsLogCategory, "%s: \t\t\t CAudioPTSCorrector: input type rejected: BitsPerSample too hight: %d\n",
                     Name(), wfx->wBitsPerSample);
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    if (wfx->nChannels > 2) {
        g_log.PrintA(kAudioPtsInfoLevel, kAudioPtsLogCategory, "%s: \t\t\t CAudioPTSCorrector: input type rejected: too many channels: %d\n",
                     Name(), wfx->nChannels);
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    return S_OK;
}

HRESULT CAudioPTSCorrector::Transform(IMediaSample* sample)
{
    if (!sample)
        return E_POINTER;
    REFERENCE_TIME start = 0, stop = 0;
    switch (ReviewSample(sample, &start, &stop)) {
    case kDrop:
        g_log.PrintA(kAudioPtsTraceLevel, kAudioPtsLogCategory, "%s: *** dropped\n", Name());
        return S_FALSE;
    case kDeliverRetimed:
        sample->SetTime(&start, &stop);
        g_log.PrintA(kAudioPtsTraceLevel, kAudioPtsLogCategory, "%s: *** pass %12" PRId64 " - %12" PRId64 "\n", Name(), start, stop);
        break;
    default:
        g_log.PrintA(kAudioPtsTraceLevel, kAudioPtsLogCategory, "%s: *** pass through\n", Name());
        break;
    }
    Notify(PTS_NOTIFY_SAMPLE, sample);
    m_lastDeliveredStop = stop;
    return S_OK;
}

} // namespace bnx
