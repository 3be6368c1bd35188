#pragma once
// CAudioAmplifier: per-channel gain and DC offset for 8- and 16-bit PCM, or, in scan mode, the
// peak levels from which ComputeScanGain makes a normalising gain. Every sample it passes is
// handed to the observers of its subject.
//
// Contract
// - Observers attached through CSubject::Attach receive OnNotify with code 0 and the
//   IMediaSample* of every sample with data, and code 1 with null after a flush began. An
//   observer that is also a CAudioFormatObserver receives the input's wave format whenever
//   the amplifier reads one (first sample, and a type carried by a sample).
// - All of it runs on the input's streaming thread. The owner reads the counters and
//   trackers after the pass has ended (the graph stopped).
// - 8-bit samples are unsigned around 128: gains scale the distance from 128, so silence stays
//   silence; offsets move the level by offset x 1.28. 16-bit: offset x 327.68, gain around 0,
//   limited to -32767..32767.
#include "engine/model/FilterParamSets.h"
#include "foundation/threads/Subject.h"
#include "platform/dshow/Transform.h"

#include <cstdint>

namespace bnx {

using platform::com::HRESULT;
using platform::com::IUnknown;
using platform::dshow::CMediaType;
using platform::dshow::CTransInPlaceFilter;
using platform::dshow::IMediaSample;
using platform::dshow::WAVEFORMATEX;

extern const platform::com::CLSID CLSID_AudioAmplifier;

// The second face of an audio observer: the format of the samples that follow.
class CAudioFormatObserver {
public:
    virtual void OnAudioFormat(CSubject* subject, const WAVEFORMATEX& format) = 0;

protected:
    ~CAudioFormatObserver() = default;
};

// The gain in percent that brings the measured peaks to `level` percent of full scale:
// level x half / (half - headroom), with the smaller headroom of the two sides. 100 when the
// peaks show silence (nothing seen, maximum <= minimum, or a peak less than one step from
// the middle); at most 1000.
int32_t ComputeScanGain(int32_t rangeMax, int32_t peakMax, int32_t rangeMin, int32_t peakMin, int32_t level);

// What the scanner measured, as the editor reads it at the end of a scan.
struct AudioScanPeaks {
    int64_t samples = 0;
    int32_t bitsPerSample = 0;
    int32_t channels = 0;
    int32_t maxLeft = 0, minLeft = 0, maxRight = 0, minRight = 0;
    int32_t targetLevel = 100;
};
// Writes a scan's result into the job's audio effect set: its active value (the one that asks
// for a scan) is cleared, so the job never scans again, and the gains are set. With the
// link flag one gain from the peaks of both channels goes to both; otherwise each channel
// gets its own (mono: the right repeats the left). A scan that saw no samples sets both gains
// to 100 % and answers false (nothing measured); true otherwise.
bool ApplyAudioScanResult(const AudioScanPeaks& peaks, CAudioEffectInfo* result);

class CAudioAmplifier : public CTransInPlaceFilter, public CSubject {
public:
    CAudioAmplifier(const char* name, IUnknown* outer, HRESULT* phr);
    static platform::com::CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);

    // With a record: all its values; without one: the defaults.
    void SetEffectParams(const CAudioEffectInfo* params);
    const CAudioEffectInfo& GetEffectParams() const { return m_EffectParams; }

    HRESULT CheckInputType(const CMediaType* mtIn) override;
    HRESULT BeginFlush() override;
    HRESULT Transform(IMediaSample* sample) override;

    // Read by the owner after a scan.
    int64_t GetSampleCount() const { return m_llSampleCount; }
    int32_t GetMaxLeft() const { return m_iMax[0]; }
    int32_t GetMinLeft() const { return m_iMin[0]; }
    int32_t GetMaxRight() const { return m_iMax[1]; }
    int32_t GetMinRight() const { return m_iMin[1]; }
    int32_t GetChannels() const { return m_Format.nChannels; }
    int32_t GetBitsPerSample() const { return m_Format.wBitsPerSample; }
    int32_t GetTargetLevel() const { return m_EffectParams.m_iTargetLevel; }

private:
    void ReadFormat(const platform::dshow::AM_MEDIA_TYPE& mt);
    bool IsActive() const;
    int32_t Process(int32_t channel, int32_t value) const;

    bool m_bFormatRead = false;
    int64_t m_llSampleCount = 0;
    int32_t m_iMax[2] = {0, 0};
    int32_t m_iMin[2] = {0, 0};
    CAudioEffectInfo m_EffectParams;
    WAVEFORMATEX m_Format;
};

} // namespace bnx
