/*
 * Checks the destination file: its initial definitions, how definitions and parameter sets are
 * found, and what mapping a source stream does. Mapping records a source and definition pair, and
 * depending on the definition's mode it sets the source stream's handling, estimates its size and
 * bit-rate ratio, or copies source values into the encoder set. The mode, the encoder set and the
 * output format must therefore be in place before MapStream is called. Helpers build a source with
 * known duration and bit rates and a video definition set to transcode.
 */
#include "engine/model/AVFormat.h"
#include "engine/model/DestFile.h"
#include "engine/model/FilterParamSets.h"
#include "engine/model/GenDShowEditorParams.h"
#include "engine/model/SrcInput.h"
#include "engine/model/StreamInfo.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace bnx;

TEST(DestFile, NewFileHasAVideoAndAnAudioDefinitionToEncode)
{
    CDestFile dest;
    ASSERT_EQ(dest.GetStreamDefs().size(), 2u);
    for (int32_t type : {STREAM_TYPE_VIDEO, STREAM_TYPE_AUDIO}) {
        CDestStreamDef* def = dest.FindStreamDef(type);
        ASSERT_NE(def, nullptr) << type;
        EXPECT_EQ(def->m_iHandleMode, CDestStreamDef::MODE_ENCODE);
        EXPECT_EQ(def->m_bSkip, 0);
        EXPECT_EQ(def->GetEncoderParamSet(), nullptr);
        EXPECT_EQ(def->m_BufferSettings.m_iAudioBufferKB, 0);
    }
    EXPECT_EQ(dest.GetFormat(), nullptr);
    EXPECT_EQ(dest.GetDestFileName(), "");
    EXPECT_EQ(dest.m_llSizeLimit, 0);
    // Both definitions are in encode mode, which does not count as transcoding.
    EXPECT_FALSE(dest.HasTranscodedStream());
}

TEST(DestFile, DefinitionsLookupsSkipAndRemoval)
{
    CDestFile dest;
    CDestStreamDef* text = dest.GetOrCreateStreamDef(STREAM_TYPE_3GPPTEXT);
    EXPECT_EQ(dest.GetOrCreateStreamDef(STREAM_TYPE_3GPPTEXT), text);
    EXPECT_EQ(dest.GetStreamDefs().size(), 3u);

    CDestStreamDef* video = dest.FindStreamDef(STREAM_TYPE_VIDEO);
    video->m_iHandleMode = CDestStreamDef::MODE_TRANSCODE;
    EXPECT_TRUE(dest.HasTranscodedStream());
    // A skipped definition is ignored by HasTranscodedStream even while its mode still says
    // transcode.
    video->m_bSkip = 1;
    EXPECT_FALSE(dest.HasTranscodedStream());
    dest.EnableAllStreams();
    EXPECT_EQ(video->m_bSkip, 0);

    // Removal passes ownership to the caller. The definition stays alive in `removed`, so `text`
    // is still a valid pointer for the second removal, which finds nothing and returns null.
    std::unique_ptr<CDestStreamDef> removed = dest.RemoveStreamDef(text);
    EXPECT_EQ(removed.get(), text);
    EXPECT_EQ(dest.FindStreamDef(STREAM_TYPE_3GPPTEXT), nullptr);
    EXPECT_EQ(dest.RemoveStreamDef(text), nullptr);

    dest.m_szDestFile = "/tmp/out.mpg";
    dest.m_llSizeLimit = 10;
    // The kind of set does not matter; the field only has to be non-null so that Reset can be seen
    // to clear it.
    dest.m_pFmtParamSet = std::make_unique<CAudioEffectInfo>();
    dest.Reset();
    // Reset leaves no definitions at all, not the video and audio pair that a new file starts
    // with.
    EXPECT_TRUE(dest.GetStreamDefs().empty());
    EXPECT_EQ(dest.m_pFmtParamSet, nullptr);
    EXPECT_EQ(dest.m_szDestFile, "");
    EXPECT_EQ(dest.m_llSizeLimit, 0);
}

TEST(DestStreamDef, ParameterSetsByKind)
{
    CDestStreamDef def(STREAM_TYPE_VIDEO);
    auto* crop = def.AddParamSet(std::make_unique<CVideoCroppingInfo>());
    // Added between the other two, so finding it depends on its kind and not on being first or
    // last.
    auto* encoder = def.AddParamSet(std::make_unique<CExtVideoInfo>());
    auto* resize = def.AddParamSet(std::make_unique<CVideoResizeInfo>());
    EXPECT_EQ(def.GetEncoderParamSet(), encoder);
    EXPECT_EQ(def.GetCroppingInfo(), crop);
    EXPECT_EQ(def.GetResizeInfo(), resize);
    EXPECT_EQ(def.FindParamSet(PARAMSET_EFFECT), nullptr);
}

namespace {

// A source file with one video stream (and optionally an audio one) in an input whose
// selected length is `lengthUs`.
struct Source {
    // The constructor fills in the file and then hands it to `input`, so `file`, `video` and
    // `audio` are borrowed pointers for use while this object lives.
    CSrcInput input;
    CSrcFile* file = new CSrcFile;
    CSrcStream* video = nullptr;
    CSrcStream* audio = nullptr;

    Source(const std::string& path, int64_t durationUs, int32_t videoBitRate, int32_t audioBitRate = 0)
    {
        file->m_szSrcFile = path;
        file->m_llDuration = durationUs;
        video = file->AddStream(std::make_unique<CSrcStream>(STREAM_TYPE_VIDEO));
        video->m_bSkip = 0;
        video->GetVideoInfo()->m_iBitrate = videoBitRate;
        // A rate of 0 means no audio stream at all, and `audio` stays null; tests check it before
        // use.
        if (audioBitRate) {
            audio = file->AddStream(std::make_unique<CSrcStream>(STREAM_TYPE_AUDIO));
            audio->m_bSkip = 0;
            audio->GetAudioInfo()->iBitRate = audioBitRate;
        }
        input.AddSrcFile(file);
    }
};

// Sets the transcode mode and the target bit rate that MapStream compares with the source's, so it
// has to run before the mapping.
CDestStreamDef* TranscodedVideo(CDestFile& dest, int32_t bitRate)
{
    CDestStreamDef* def = dest.FindStreamDef(STREAM_TYPE_VIDEO);
    def->m_iHandleMode = CDestStreamDef::MODE_TRANSCODE;
    auto encoder = std::make_unique<CExtVideoInfo>();
    encoder->m_iBitrate = bitRate;
    def->AddParamSet(std::move(encoder));
    return def;
}

} // namespace

TEST(DestFileMapStream, TranscodedVideoEstimates)
{
    zorvan::test::TempDir dir;
    const auto sized = dir / "source.mpg";
    zorvan::test::WriteFile(sized, std::string(1000000, 'x'));
    const std::string missing = (dir / "missing.mpg").string();

    struct Case {
        const char* what;
        std::string path;
        int64_t durationUs;
        int32_t videoBitRate, audioBitRate;
        int64_t size, audioSize;
        int32_t ratio;
    };
    // The ratio is the target rate as a percentage of the source rate: 2,000,000 / 4,000,000 gives
    // 50 and 2,000,000 / 800,000 gives 250. Without a source rate it is 100. In the "file size"
    // case the whole length is selected, so 1,000,000 - 160,000 = 840,000 needs no further
    // scaling.
    const Case kCases[] = {
        // Size unreadable: bit rate x length / 8,000,000.
        {"no file size", missing, 10000000, 4000000, 0, 5000000, 0, 50},
        // Size known: the file less the audio estimate, scaled to the selected length.
        // Audio: 128000 x 100,000,000 / 80,000,000 = 160000 bytes.
        {"file size", sized.string(), 10000000, 4000000, 128000, 840000, 160000, 50},
        // A folder (a DVD title's source) has no file size: the bit-rate estimate stands in.
        {"a folder", dir.path().string(), 10000000, 4000000, 128000, 5000000, 0, 50},
        // A duration of 0 cannot scale the file size: the bit-rate estimate stands in.
        {"no duration", sized.string(), 0, 800000, 0, 0, 0, 250},
        {"unset duration", sized.string(), DURATION_NOT_SET, 800000, 0, 0, 0, 250},
        // No bit rate and no size: no estimate, no ratio, no crash.
        {"no facts", missing, 10000000, 0, 0, 0, 0, 100},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Source source(c.path, c.durationUs, c.videoBitRate, c.audioBitRate);
        CDestFile dest;
        CDestStreamDef* def = TranscodedVideo(dest, 2000000);
        EXPECT_TRUE(dest.MapStream(&source.input, source.file, source.video, def));
        EXPECT_EQ(source.video->GetHandleMode(), CSrcStream::STREAM_TRANSCODE);
        EXPECT_EQ(source.video->GetStreamSize(), c.size);
        EXPECT_EQ(source.video->GetTranscodeRatio(), c.ratio);
        // Only the video stream is mapped, yet its estimate also stores a size on the file's audio
        // stream. That size stays 0 when the file size could not be used.
        if (source.audio) {
            EXPECT_EQ(source.audio->GetStreamSize(), c.audioSize);
        }
        ASSERT_EQ(dest.GetStreamMap().size(), 1u);
        EXPECT_EQ(dest.FindMapNode(source.video)->ost, def);
    }
}

TEST(DestFileMapStream, TranscodeEstimateUsesTheSelectedLength)
{
    Source source("/nonexistent/source.mpg", 10000000, 8000000);
    // The end is inclusive, so 0 to 999,999 is 1,000,000 microseconds. At 8,000,000 bits per
    // second that makes 1,000,000 bytes, where the full ten seconds would give 10,000,000.
    source.input.m_FrameRanges.push_back({0, 0, 0, 999999});   // one second of the ten
    CDestFile dest;
    dest.MapStream(&source.input, source.file, source.video, TranscodedVideo(dest, 4000000));
    EXPECT_EQ(source.video->GetStreamSize(), 1000000);
}

TEST(DestFileMapStream, EncodeAndCopyModes)
{
    Source source("/nonexistent/source.avi", 10000000, 1000000, 192000);
    source.video->GetVideoInfo()->m_iWidth = 352;
    source.audio->GetAudioInfo()->iSampleRate = 32000;

    CDestFile dest;
    CDestStreamDef* video = dest.FindStreamDef(STREAM_TYPE_VIDEO);
    CDestStreamDef* audio = dest.FindStreamDef(STREAM_TYPE_AUDIO);
    auto* videoEncoder = static_cast<CExtVideoInfo*>(video->AddParamSet(std::make_unique<CExtVideoInfo>()));
    auto* audioEncoder = static_cast<CExtAudioInfo*>(audio->AddParamSet(std::make_unique<CExtAudioInfo>()));

    // Starts from another mode, so the check shows that mapping to an encoding definition changes
    // it to decode.
    source.video->m_iHandleMode = CSrcStream::STREAM_COPY;
    dest.MapStream(&source.input, source.file, source.video, video);
    EXPECT_EQ(source.video->GetHandleMode(), CSrcStream::STREAM_DECODE);
    EXPECT_EQ(videoEncoder->m_iWidth, -1);   // encoding keeps the encoder's own values

    audio->m_iHandleMode = CDestStreamDef::MODE_COPY;
    dest.MapStream(&source.input, source.file, source.audio, audio);
    EXPECT_EQ(source.audio->GetHandleMode(), CSrcStream::STREAM_COPY);
    // In copy mode the encoder set takes over the source's description, because the output has to
    // describe the data that is passed through.
    EXPECT_EQ(audioEncoder->iSampleRate, 32000);
    EXPECT_EQ(audioEncoder->iBitRate, 192000);
    EXPECT_EQ(audioEncoder->iSampleSize, 1);

    video->m_iHandleMode = CDestStreamDef::MODE_COPY;
    // Maps the same pair again after the mode change: the width, still -1 after encoding, now
    // becomes the source's 352.
    dest.MapStream(&source.input, source.file, source.video, video);
    EXPECT_EQ(videoEncoder->m_iWidth, 352);
    // MapStream appends on every call, so the video stream appears twice beside the audio one. A
    // caller that maps again has to clear the old entries first if it wants one per stream.
    EXPECT_EQ(dest.GetStreamMap().size(), 3u);
}

TEST(DestFileMapStream, Mpeg2VideoDefinitionsTakeTheMuxerBuffers)
{
    struct Case {
        int32_t format;
        bool buffers;
    };
    // Formats 2, 5, 8 and 46 take the buffers, and the other three must leave them at 0.
    static const Case kCases[] = {{2, true}, {5, true}, {8, true}, {46, true}, {1, false}, {3, false}, {32, false}};
    for (const auto& c : kCases) {
        Source source("/nonexistent/a.mpg", 1000000, 1000000, 128000);
        CAVFormat format(ENGINE_ID_DSHOW, c.format, false);
        CDestFile dest;
        // The format has to be set before mapping, since MapStream is the call that fills in the
        // buffer sizes.
        dest.SetFormat(&format);
        CDestStreamDef* video = dest.FindStreamDef(STREAM_TYPE_VIDEO);
        CDestStreamDef* audio = dest.FindStreamDef(STREAM_TYPE_AUDIO);
        dest.MapStream(&source.input, source.file, source.video, video);
        dest.MapStream(&source.input, source.file, source.audio, audio);
        // Read from the shared editor parameters instead of written as a number, so the test still
        // holds when those defaults change.
        const int32_t expected = c.buffers ? gDShowEditorParams.m_iMPG2MuxerAudioBufferKB : 0;
        EXPECT_EQ(video->m_BufferSettings.m_iAudioBufferKB, expected) << "format " << c.format;
        EXPECT_EQ(video->m_BufferSettings.m_iVideoBufferKB, c.buffers ? gDShowEditorParams.m_iMPG2MuxerVideoBufferKB : 0)
            << "format " << c.format;
        // Both sizes, the audio one included, are stored on the video definition; the audio
        // definition keeps 0 for every format listed.
        EXPECT_EQ(audio->m_BufferSettings.m_iAudioBufferKB, 0) << "format " << c.format;
    }
}
