/*
 * Amplifies or measures PCM audio in place as it passes through a DirectShow filter.
 * CheckInputType limits the format to what the sample loop can handle, ReadFormat stores it, and
 * Transform sends sample values through Process and writes them back. In a scan the gain is left
 * out and the lowest and highest values are tracked instead; ApplyAudioScanResult turns such peaks
 * into gains in percent. Observers hear of new formats, of processed samples (code 0) and of
 * flushes (code 1).
 */
#include "graphs/AudioAmplifier.h"

#include "foundation/log/LogClient.h"
#include "platform/com/ClassTable.h"
#include "platform/dshow/Codes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace bnx {

using namespace platform::dshow;

const CLSID CLSID_AudioAmplifier = MakeGuid("5C6EBF17-82C9-4511-AD93-651C31E5C65B");

namespace {

constexpr int kAmplifierLogCategory = 71;

// Registers the filter class during static initialisation. Objects in one source file are
// initialised in the order they are defined, so the class id must stay above this one.
struct AmplifierRegistration {
    AmplifierRegistration()
    {
        platform::com::RegisterClass(CLSID_AudioAmplifier, "BNX Audio Amplifier", &CAudioAmplifier::CreateInstance);
    }
};
const AmplifierRegistration g_amplifierRegistration;

// Limits the value while it is still a double, because converting an out-of-range double to
// int32_t is undefined. With limits 0 and 255, 300.7 gives 255 and -0.9 gives 0.
int32_t Clamp(double value, int32_t low, int32_t high)
{
    // Truncated toward zero first, then limited.
    const double t = std::trunc(value);
    if (t < low)
        return low;
    if (t > high)
        return high;
    return int32_t(t);
}

} // namespace

// Finds the gain in percent that brings the strongest peak to level percent of full scale. The
// smaller headroom, taken from half the range, leaves the distance of that peak from the middle.
// For 8 bits with peaks 64 and 192 and level 90, the headrooms are 64 and 63, half is 127.5 and
// the distance 64.5, so 90 * 127.5 / 64.5 rounds to 178.
int32_t ComputeScanGain(int32_t rangeMax, int32_t peakMax, int32_t rangeMin, int32_t peakMin, int32_t level)
{
    if (peakMax <= peakMin)
        return 100;   // nothing seen (trackers still at their start) or a flat line
    const double above = std::fabs(double(rangeMax) - peakMax);
    const double below = std::fabs(double(peakMin) - rangeMin);
    const double half = (double(rangeMax) - rangeMin) * 0.5;
    const double denominator = half - (below > above ? above : below);
    if (denominator < 1.0)
        return 100;   // the peaks lie within one step of the middle: silence
    const double gain = level * half / denominator;
    if (!std::isfinite(gain) || gain >= 1000.0)
        return 1000;  // +20 dB at most: near-silence is not blown up to full-scale noise
    // Only a level of zero or less gets here; it leaves the volume unchanged instead of muting it.
    if (gain <= 0)
        return 100;
    return int32_t(std::lround(gain));
}

// Returns true only when the gains come from measured peaks. A scan without samples still writes
// neutral gains to the result before it returns false.
bool ApplyAudioScanResult(const AudioScanPeaks& peaks, CAudioEffectInfo* result)
{
    if (!result)
        return false;
    // Whatever the scan saw, the job has had its scan: asking again would loop for ever on a
    // source whose audio never delivers a sample.
    result->m_bActive = 0;
    if (peaks.samples <= 0) {
        result->m_iLeftGain = result->m_iRightGain = 100;
        return false;
    }
    // Any other sample size leaves both limits at 0; the half range is then 0 and ComputeScanGain
    // answers 100.
    int32_t rangeMax = 0, rangeMin = 0;
    if (peaks.bitsPerSample == 8) {
        rangeMax = 255;
    } else if (peaks.bitsPerSample == 16) {
        rangeMax = 32767;
        rangeMin = -32768;
    }
    const bool stereo = peaks.channels >= 2;
    const int32_t level = peaks.targetLevel;
    // Linked channels share the widest peaks, which keeps their balance: with left at ±8000 and
    // right at ±16000, the right channel decides the gain of both. Unlinked channels are measured
    // apart, and mono copies its left gain to the right.
    if (result->m_bLinkChannels) {
        const int32_t peakMax = stereo ? std::max(peaks.maxLeft, peaks.maxRight) : peaks.maxLeft;
        const int32_t peakMin = stereo ? std::min(peaks.minLeft, peaks.minRight) : peaks.minLeft;
        result->m_iLeftGain = result->m_iRightGain = ComputeScanGain(rangeMax, peakMax, rangeMin, peakMin, level);
    } else {
        result->m_iLeftGain = ComputeScanGain(rangeMax, peaks.maxLeft, rangeMin, peaks.minLeft, level);
        result->m_iRightGain = stereo ? ComputeScanGain(rangeMax, peaks.maxRight, rangeMin, peaks.minRight, level)
                                      : result->m_iLeftGain;
    }
    return true;
}

CAudioAmplifier::CAudioAmplifier(const char* name, IUnknown* outer, HRESULT* phr)
    : CTransInPlaceFilter(name, outer, CLSID_AudioAmplifier, phr, true)
{
    if (phr)
        *phr = S_OK;
}

platform::com::CUnknown* CAudioAmplifier::CreateInstance(IUnknown* outer, HRESULT* phr)
{
    return new CAudioAmplifier("BNX Audio Amplifier", outer, phr);
}

void CAudioAmplifier::SetEffectParams(const CAudioEffectInfo* params)
{
    // Takes the lock under which samples are received, so the parameters do not change in the
    // middle of a buffer. Null restores the default parameters.
    CAutoLock lock(&m_csReceive);
    m_EffectParams = params ? *params : CAudioEffectInfo();
}

HRESULT CAudioAmplifier::CheckInputType(const CMediaType* mtIn)
{
    if (!mtIn)
        return E_POINTER;
    if (mtIn->majortype != MEDIATYPE_Audio) {
        g_log.PrintA(0, kAmplifierLogCategory, "\t\t\t CAudioAmplifier: input type rejected: audio only!\n");
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    // The pointer and size must be tested before the cast below reads the block. Longer blocks
    // pass, as only the leading WAVEFORMATEX is used.
    if (mtIn->subtype != MEDIASUBTYPE_PCM || mtIn->formattype != FORMAT_WaveFormatEx || !mtIn->pbFormat ||
        mtIn->cbFormat < sizeof(WAVEFORMATEX)) {
        g_log.PrintA(0, kAmplifierLogCategory, "\t\t\t CAudioAmplifier: input type rejected: not PCM or not WAVEFORMEX\n");
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(mtIn->pbFormat);
    if (wfx->wBitsPerSample != 8 && wfx->wBitsPerSample != 16) {
        g_log.PrintA(0, kAmplifierLogCategory, "\t\t\t CAudioAmplifier: input type rejected: BitsPerSample too hight: %d\n",
                     int(wfx->wBitsPerSample));
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    // Gains, offsets and peaks exist for a left and a right channel only.
    if (wfx->nChannels == 0 || wfx->nChannels > 2) {
        g_log.PrintA(0, kAmplifierLogCategory, "\t\t\t CAudioAmplifier: input type rejected: too many channels: %d\n",
                     int(wfx->nChannels));
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    // Nothing here divides by the rate or the block align, but a format stating 0 for either
    // is no PCM anyone can play.
    if (wfx->nSamplesPerSec == 0 || wfx->nBlockAlign == 0) {
        g_log.PrintA(0, kAmplifierLogCategory, "\t\t\t CAudioAmplifier: input type rejected: rate %u, block align %u\n",
                     unsigned(wfx->nSamplesPerSec), unsigned(wfx->nBlockAlign));
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    return S_OK;
}

HRESULT CAudioAmplifier::BeginFlush()
{
    HRESULT hr = CTransInPlaceFilter::BeginFlush();
    Notify(1, nullptr);
    return hr;
}

// Runs for the first sample and again whenever a sample carries an acceptable new type. A missing
// or short format block leaves the previous format in force.
void CAudioAmplifier::ReadFormat(const AM_MEDIA_TYPE& mt)
{
    if (!mt.pbFormat || mt.cbFormat < sizeof(WAVEFORMATEX))
        return;
    std::memcpy(&m_Format, mt.pbFormat, sizeof(WAVEFORMATEX));
    m_bFormatRead = true;
    // Observers get a reference to this local copy, which stays the same even if m_Format is
    // rewritten during the walk.
    const WAVEFORMATEX format = m_Format;
    ForEachObserver([this, &format](CObserver* observer) {
        if (auto* audio = dynamic_cast<CAudioFormatObserver*>(observer))
            audio->OnAudioFormat(this, format);
    });
    // The trackers start crossed over, so the first value replaces both: a first 100 makes maximum
    // and minimum 100. They are set only here, so the scan flag must be in the parameters before
    // the format is read, and a new format in mid-stream starts the peaks afresh.
    if (m_EffectParams.m_bScan) {
        const bool eightBit = m_Format.wBitsPerSample == 8;
        m_iMax[0] = m_iMax[1] = eightBit ? 0 : -32767;
        m_iMin[0] = m_iMin[1] = eightBit ? 255 : 32767;
    }
}

// A scan counts as active even with neutral gains, since the loop must still visit the samples to
// find the peaks.
bool CAudioAmplifier::IsActive() const
{
    const CAudioEffectInfo& p = m_EffectParams;
    return p.m_bScan || p.m_iLeftGain != 100 || p.m_iRightGain != 100 ||
           (p.m_bOffsetOn && (p.m_iLeftOffset != 0 || p.m_iRightOffset != 0));
}

// The offset is added before the gain and is therefore amplified with the signal. A scan skips the
// gain but keeps the offset, so the peaks include it.
int32_t CAudioAmplifier::Process(int32_t channel, int32_t value) const
{
    const CAudioEffectInfo& p = m_EffectParams;
    const int32_t gain = channel == 0 ? p.m_iLeftGain : p.m_iRightGain;
    const int32_t offset = channel == 0 ? p.m_iLeftOffset : p.m_iRightOffset;
    double x = value;
    // Eight-bit PCM is unsigned with silence at 128, so the gain scales the distance from 128: 192
    // at 150 percent gives 128 + 64 * 1.5 = 224. One percent of offset is 1.28 steps.
    if (m_Format.wBitsPerSample == 8) {
        if (p.m_bOffsetOn && offset != 0)
            x += offset * 1.28;
        if (!p.m_bScan && gain != 100)
            x = 128.0 + (x - 128.0) * gain * 0.01;
        return Clamp(x, 0, 255);
    }
    // Sixteen-bit samples are signed around 0. Value 1000 with offset 10 and gain 200 becomes
    // (1000 + 3276.8) * 2 = 8553.6, cut to 8553.
    if (p.m_bOffsetOn && offset != 0)
        x += (offset * 32768.0) * 0.01;
    if (!p.m_bScan && gain != 100)
        x = x * gain * 0.01;
    return Clamp(x, -32767, 32767);
}

HRESULT CAudioAmplifier::Transform(IMediaSample* sample)
{
    if (!sample)
        return E_POINTER;
    if (!m_bFormatRead)
        ReadFormat(m_pInput->CurrentMediaType());
    // GetMediaType hands over an allocated type when the format changes at this sample, and it
    // must be freed whether or not it is accepted. A rejected type leaves the current format in
    // use.
    AM_MEDIA_TYPE* carried = nullptr;
    if (sample->GetMediaType(&carried) == S_OK && carried) {
        // Read only what this filter could have connected with.
        if (CMediaType type(*carried); CheckInputType(&type) == S_OK)
            ReadFormat(*carried);
        DeleteMediaType(carried);
    }
    const LONG length = sample->GetActualDataLength();
    // An empty sample passes on without being counted or announced.
    if (length <= 0)
        return S_OK;

    BYTE* data = nullptr;
    const int bytesPerSample = m_Format.wBitsPerSample / 8;
    const int channels = m_Format.nChannels;
    if (IsActive() && bytesPerSample > 0 && channels > 0 && SUCCEEDED(sample->GetPointer(&data)) && data) {
        const CAudioEffectInfo& p = m_EffectParams;
        const bool scan = p.m_bScan;
        // The stated length is capped by the buffer size, and the division drops an incomplete
        // last frame: 4410 bytes of 16-bit stereo give 1102 frames and leave 2 bytes untouched.
        const LONG frames = std::min(length, sample->GetSize()) / (bytesPerSample * channels);
        for (LONG f = 0; f < frames; ++f) {
            BYTE* frame = data + ptrdiff_t(f) * bytesPerSample * channels;
            for (int c = 0; c < channels && c < 2; ++c) {
                // A channel with nothing to change is skipped, so its bytes stay exact; Process
                // would turn -32768 into -32767. A scan skips no channel.
                if (!scan) {
                    const int32_t gain = c == 0 ? p.m_iLeftGain : p.m_iRightGain;
                    const int32_t offset = c == 0 ? p.m_iLeftOffset : p.m_iRightOffset;
                    if (gain == 100 && !(p.m_bOffsetOn && offset != 0))
                        continue;
                }
                int32_t value;
                if (bytesPerSample == 1) {
                    value = Process(c, frame[c]);
                    frame[c] = BYTE(value);
                } else {
                    int16_t s;
                    // Copying the bytes avoids any demand on the alignment of the sample buffer.
                    std::memcpy(&s, frame + 2 * c, 2);
                    value = Process(c, s);
                    s = int16_t(value);
                    std::memcpy(frame + 2 * c, &s, 2);
                }
                if (scan) {
                    m_iMax[c] = std::max(m_iMax[c], value);
                    m_iMin[c] = std::min(m_iMin[c], value);
                }
            }
        }
    }
    // Reached for inactive filters too, and after any changes, so observers see the samples as
    // they will be passed on.
    ++m_llSampleCount;
    Notify(0, sample);
    return S_OK;
}

} // namespace bnx
