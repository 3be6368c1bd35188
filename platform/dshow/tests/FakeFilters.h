#pragma once
// Scripted fake filters for the graph conformance tests: a seekable push source (optionally
// held back by a gate), a converter from a made-up compressed video type to RGB32, an
// in-place pass-through, and renderers that record what they were given.
#include "platform/dshow/DShow.h"

#include <mutex>
#include <string>
#include <vector>

namespace fakes {

using namespace platform::dshow;

// 'FAKV': the compressed video type that only the converter understands.
inline constexpr GUID MEDIASUBTYPE_FakeCompressed = FourCCMap(0x564B4146);

inline constexpr CLSID CLSID_FakeSource = MakeGuid("A0000000-0000-0000-0000-000000000001");
inline constexpr CLSID CLSID_FakeConverter = MakeGuid("A0000000-0000-0000-0000-000000000002");
inline constexpr CLSID CLSID_FakeVideoRenderer = MakeGuid("A0000000-0000-0000-0000-000000000003");
inline constexpr CLSID CLSID_FakeAudioRenderer = MakeGuid("A0000000-0000-0000-0000-000000000004");
inline constexpr CLSID CLSID_FakePassThrough = MakeGuid("A0000000-0000-0000-0000-000000000005");

struct StreamScript {
    enum Kind { Video, Audio } kind = Video;
    GUID subtype = MEDIASUBTYPE_RGB32; // video: RGB32 or FakeCompressed; audio: PCM
    int frames = 10;
    REFERENCE_TIME frameDuration = 40 * MILLISECONDS;
    LONG buffers = 2;
};

CMediaType MakeType(const StreamScript& script);

// The filter's pin of that direction, the `index`-th of them (counted from 0); null when none.
ComPtr<IPin> PinOf(IBaseFilter* filter, PIN_DIRECTION dir, int index = 0);

// Registers the fakes in the installed-filter table (once per process).
void RegisterFakeFilters();

// Writes a media file that only the fake source reads: one line per stream,
// "video <frames> <frame ms> <RGB32|FAKV>" or "audio <frames> <frame ms>".
void WriteFakeMedia(const std::string& path, const std::vector<StreamScript>& streams);


// A source built from a script. `gate` (manual event), when given, holds every sample back
// until it is set.
ComPtr<IBaseFilter> CreateFakeSource(const std::vector<StreamScript>& streams, platform::win::Handle gate = {});

struct RenderedSample {
    const void* buffer;       // the buffer's address (recycling is visible here)
    REFERENCE_TIME start;     // sample time
    REFERENCE_TIME segmentStart; // position of sample time 0 (the last NewSegment)
    bool discontinuity;
};

// What a fake renderer saw.
class RenderLog {
public:
    void AddSample(const RenderedSample& s);
    void AddFlush();
    void AddEndOfStream();
    std::vector<RenderedSample> Samples() const;
    int Flushes() const;
    // How many samples had been rendered when each flush began.
    std::vector<size_t> FlushMarks() const;
    int EndsOfStream() const;
    size_t SampleCount() const;
    void Reset();

private:
    mutable std::mutex m_lock;
    std::vector<RenderedSample> m_samples;
    int m_flushes = 0;
    std::vector<size_t> m_flushMarks;
    int m_eos = 0;
};

// A renderer of video (RGB32 only) or audio (PCM) that writes into `log`; the log must outlive
// it. With `clock` it offers that clock (IReferenceClock), as an audio renderer does.
ComPtr<IBaseFilter> CreateFakeRenderer(StreamScript::Kind kind, RenderLog* log, IReferenceClock* clock = nullptr);

// The log that renderers created through the class table (RenderFile, intelligent connect)
// write into; ResetSharedLogs empties both.
RenderLog& SharedLog(StreamScript::Kind kind);
void ResetSharedLogs();

} // namespace fakes
