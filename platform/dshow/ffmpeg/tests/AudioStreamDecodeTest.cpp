// AC-3 as a byte stream: samples that cut the frames anywhere (what a DVD navigator's PES
// payloads are) decode to the same length as FFmpeg decodes the file.
#include "graphs/tests/support/GraphTestSupport.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace platform::dshow;
using namespace zorvan::graphtest;

CMediaType Ac3Type()
{
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Audio);
    mt.SetSubtype(&MEDIASUBTYPE_DOLBY_AC3);
    mt.SetFormatType(&FORMAT_WaveFormatEx);
    WAVEFORMATEX wf{};
    wf.wFormatTag = 0x2000;
    wf.nChannels = 1;
    wf.nSamplesPerSec = 48000;
    wf.nAvgBytesPerSec = 192000 / 8;
    mt.SetFormat(reinterpret_cast<const BYTE*>(&wf), sizeof wf);
    mt.SetVariableSize();
    return mt;
}

TEST(AudioStreamDecode, Ac3CutAnywhereDecodesEveryFrame)
{
    if (!zorvan::test::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is needed";
    zorvan::test::TempDir dir;
    const auto file = dir / "tone.ac3";
    ASSERT_EQ(zorvan::test::Run({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                 "sine=frequency=880:sample_rate=48000:duration=2", "-ac", "1", "-c:a", "ac3", "-b:a",
                                 "192k", file.string()})
                  .exitCode,
              0);
    const std::string bytes = zorvan::test::ReadFile(file);
    ASSERT_EQ(bytes.size() % 768, 0u) << "192 kbit/s frames at 48 kHz are 768 bytes";
    const size_t frames = bytes.size() / 768;

    RegisterInstalledFilters();
    // Whole frames, and pieces that cut them: smaller than a frame, a little more than one,
    // and the 2016 bytes of a DVD pack's payload.
    for (size_t piece : {size_t(768), size_t(100), size_t(1000), size_t(2016)}) {
        SCOPED_TRACE(piece);
        SourceScript script;
        script.types = {Ac3Type()};
        for (size_t at = 0; at < bytes.size(); at += piece) {
            const size_t n = std::min(piece, bytes.size() - at);
            // The time of the byte the piece starts with (24,000 bytes a second).
            const REFERENCE_TIME start = REFERENCE_TIME(at) * 10'000'000 / 24'000;
            ScriptedSample s = Timed(start, start + REFERENCE_TIME(n) * 10'000'000 / 24'000, LONG(n));
            s.data.assign(bytes.begin() + at, bytes.begin() + at + n);
            script.samples.push_back(s);
        }
        ComPtr<IBaseFilter> decoder;
        ASSERT_EQ(decoder.CoCreateInstance(CLSID_MainConceptMPEGAudioDecoder, nullptr, platform::com::CLSCTX_INPROC_SERVER),
                  S_OK);
        auto journal = std::make_shared<Journal>();
        TestGraph g;
        ASSERT_EQ(g.Add(CreateScriptedSource(script), "source"), S_OK);
        ASSERT_EQ(g.Add(decoder.Get(), "decoder"), S_OK);
        ASSERT_EQ(g.Add(CreateRecordingSink(journal, {}), "sink"), S_OK);
        ASSERT_EQ(g.ConnectChain(), S_OK);
        ASSERT_TRUE(g.RunToCompletion(*journal));
        size_t decoded = 0;
        REFERENCE_TIME last = 0;
        bool ordered = true;
        for (const Entry& e : journal->Samples()) {
            decoded += size_t(e.length);
            if (e.HasTime()) {
                ordered = ordered && e.start >= last;
                last = e.start;
            }
        }
        EXPECT_EQ(decoded / 2, frames * 1536) << "16-bit mono samples, 1536 a frame";
        EXPECT_TRUE(ordered);
    }
}

} // namespace
