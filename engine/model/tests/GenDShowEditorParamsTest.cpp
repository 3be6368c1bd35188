/*
 * Checks how the engine settings get their values: from construction, from the defaults that Load
 * applies, and from the sections of a settings file. Most tests write a small file into a
 * temporary folder, load it into a local object and compare single members or the whole object as
 * one string made by Dump. One test instead loads the global gDShowEditorParams, because stream
 * mapping reads its buffer sizes from there, and it has to put the defaults back afterwards. The
 * last test sets and reads the decoder choice from several threads at once.
 */
#include "engine/model/AVFormat.h"
#include "engine/model/DestFile.h"
#include "engine/model/GenDShowEditorParams.h"
#include "engine/model/SrcInput.h"
#include "engine/model/StreamInfo.h"
#include "platform/win/Folders.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

using namespace bnx;
using zorvan::test::TempDir;
using zorvan::test::WriteFile;

namespace {

// Every member in file order, as numbers, so that one comparison shows the differing value.
std::string Dump(const CGenDShowEditorParams& p)
{
    // The braced list needs one element type, so the flags are converted to int32_t and the atomic
    // decoder choice is read with load(). A new setting has to be added here and, at the same
    // position, in both expected strings below. m_bMpegSplitterFallback is not part of the dump
    // and is checked on its own.
    std::string out;
    for (int32_t v : {int32_t{p.m_bUseGMFBridge}, p.m_iTimeWaitForCompletionSince100PercentReached,
                      int32_t{p.m_bMP3EncAVIMuxing}, p.m_iMpeg2DecoderChoice.load(),
                      int32_t{p.m_bUseElecardMpeg2Encoder}, int32_t{p.m_bUseElecardMPG2Muxer}, p.m_iMuxerBitRateFactor,
                      p.m_iMPG2MuxerAudioBufferKB, p.m_iMPG2MuxerVideoBufferKB, p.m_iMPG2TranscoderBufferKB,
                      int32_t{p.m_bMPG2TrancodingInOnePass}, int32_t{p.m_bMPG2TranscodingDebug},
                      p.m_iTimeWaitForSampleOfLeastStream, int32_t{p.m_bSyncAVForLegacyMuxer}, p.m_iTimeMaxAVGap,
                      p.m_iTimeWaitForSync, p.m_iTimeAudioShouldLead4Mpeg2, p.m_iTimeWaitForPullSample,
                      p.m_iAudioResampleCompensationThreshold, int32_t{p.m_bRMSplitter1009_workaround},
                      p.m_iTimeDetectingEndOfDVDPlayback})
        out += std::to_string(v) + " ";
    return out;
}

// The two strings differ in two places: the fifth value, m_bUseElecardMpeg2Encoder, goes from 0 to
// 1, and the last, m_iTimeDetectingEndOfDVDPlayback, from 10 to 5. The space at the end matches
// the one Dump puts after each value.
const std::string kConstructionValues = "1 20 0 2 0 1 3 80000 80000 6000 1 0 1000 1 2 30 0 30 500 1 10 ";
const std::string kFileDefaults = "1 20 0 2 1 1 3 80000 80000 6000 1 0 1000 1 2 30 0 30 500 1 5 ";

} // namespace

TEST(EngineSettings, ConstructionValuesThenFileDefaultsWithoutAFile)
{
    TempDir dir;
    CGenDShowEditorParams params;
    EXPECT_EQ(Dump(params), kConstructionValues);
    EXPECT_TRUE(params.m_bMpegSplitterFallback);

    // Nothing has created this file. Load still changes the object, replacing the construction
    // values with the file defaults.
    params.Load(dir / "Orvello.dat");
    EXPECT_EQ(Dump(params), kFileDefaults);
    EXPECT_TRUE(params.m_bUseElecardMpeg2Encoder);
    EXPECT_EQ(params.m_iTimeDetectingEndOfDVDPlayback, 5);
}

TEST(EngineSettings, TheFileLiesInTheProgramFolder)
{
    const auto path = CGenDShowEditorParams::GetSettingsFilePath();
    EXPECT_EQ(path.filename(), "Orvello.dat");
    EXPECT_EQ(path.parent_path(), platform::win::ProgramFolder());
}

TEST(EngineSettings, ValuesFromTheFile)
{
    TempDir dir;
    const auto file = dir / "Orvello.dat";
    // The text mixes what the reader has to accept: CRLF line ends, section and key names in
    // another case, and spaces around '=' and after a value.
    WriteFile(file,
              "[General]\r\nUseGMFBridge=7\r\nTimeWaitForCompletionSince100PercentReached=45\r\n"
              "[workaround]\r\nmp3encavimuxing=1\r\n"
              "[MPEG2]\r\nMpeg2DecoderChoice=0\r\nUseElecardMpeg2Encoder=0\r\nMuxerAudioBufferKB=1000\r\n"
              "MuxerVideoBufferKB = 2000 \r\nMPG2TranscoderBufferKB=abc\r\n"
              "[LegacyMuxer]\r\nSyncAVForLegacyMuxer=0\r\nTimeMaxAVGap=4\r\n"
              "[DVD]\r\nTimeDetectingEndOfDVDPlayback=12\r\n");
    CGenDShowEditorParams params;
    params.Load(file);
    EXPECT_TRUE(params.m_bUseGMFBridge);                     // any value but 0 is true
    EXPECT_EQ(params.m_iTimeWaitForCompletionSince100PercentReached, 45);
    EXPECT_TRUE(params.m_bMP3EncAVIMuxing);                  // names in any case
    EXPECT_EQ(params.m_iMpeg2DecoderChoice, 0);
    EXPECT_FALSE(params.m_bUseElecardMpeg2Encoder);
    EXPECT_EQ(params.m_iMPG2MuxerAudioBufferKB, 1000);
    EXPECT_EQ(params.m_iMPG2MuxerVideoBufferKB, 2000);
    EXPECT_EQ(params.m_iMPG2TranscoderBufferKB, 6000);       // not a number: the file default
    EXPECT_FALSE(params.m_bSyncAVForLegacyMuxer);
    EXPECT_EQ(params.m_iTimeMaxAVGap, 4);
    EXPECT_EQ(params.m_iTimeDetectingEndOfDVDPlayback, 12);
    EXPECT_EQ(params.m_iTimeWaitForPullSample, 30);          // missing key: the file default
}

TEST(EngineSettings, DamagedFilesGiveTheDefaults)
{
    TempDir dir;
    struct Case {
        const char* what;
        std::string content;
    };
    // The binary entry passes an explicit length because its first byte is zero; built from the
    // bare literal, the string would be empty and repeat the last case.
    const Case kCases[] = {
        {"binary", std::string("\x00\xff\xfe[\x01MPEG2\x00=\x7f\n\xc3(", 14)},
        {"no sections", "UseGMFBridge=0\nMuxerAudioBufferKB=5\n"},
        {"keys without values", "[MPEG2]\nUseElecardMpeg2Encoder=\nMuxerAudioBufferKB\n[DVD]\nTimeDetectingEndOfDVDPlayback= \n"},
        {"empty", ""},
    };
    for (const auto& c : kCases) {
        const auto file = dir / (std::string(c.what) + ".dat");
        WriteFile(file, c.content);
        CGenDShowEditorParams params;
        params.Load(file);
        EXPECT_EQ(Dump(params), kFileDefaults) << c.what;
    }
    CGenDShowEditorParams folder;
    folder.Load(dir.path());   // a folder, not a file
    EXPECT_EQ(Dump(folder), kFileDefaults);
}

TEST(EngineSettings, MuxerBufferFromTheFileReachesMpeg2VideoDefinitions)
{
    TempDir dir;
    const auto file = dir / "Orvello.dat";
    WriteFile(file, "[MPEG2]\nMuxerAudioBufferKB=1000\nMuxerVideoBufferKB=3000\n");
    // Has to come before MapStream below, which fills the buffer settings of the stream definition
    // from this global object.
    gDShowEditorParams.Load(file);

    CSrcInput input;
    auto* src = new CSrcFile;
    CSrcStream* video = src->AddStream(std::make_unique<CSrcStream>(STREAM_TYPE_VIDEO));
    input.AddSrcFile(src);
    CAVFormat dvd(ENGINE_ID_DSHOW, FORMAT_ID_DVD_NTSC, false);
    CDestFile dest;
    dest.SetFormat(&dvd);
    CDestStreamDef* def = dest.FindStreamDef(STREAM_TYPE_VIDEO);
    dest.MapStream(&input, src, video, def);

    // Reloading before the checks also shows that the definition holds its own numbers: 1000 and
    // 3000 must survive the change of the global settings.
    gDShowEditorParams.Load(dir / "missing.dat");   // back to the defaults for other tests
    EXPECT_EQ(def->m_BufferSettings.m_iAudioBufferKB, 1000);
    EXPECT_EQ(def->m_BufferSettings.m_iVideoBufferKB, 3000);
}

TEST(EngineSettings, DecoderChoiceCanBeSetFromTwoThreads)
{
    CGenDShowEditorParams params;
    // Holds both writers back until the two threads exist, so that their loops overlap with each
    // other and with the reads below.
    std::atomic<bool> go{false};
    auto writer = [&](int32_t value) {
        while (!go.load())
            std::this_thread::yield();
        for (int i = 0; i < 10000; ++i)
            params.SetMpeg2DecoderChoice(value);
    };
    std::thread a(writer, 1);
    std::thread b(writer, 3);
    go = true;
    // Stays 0 unless a read returns something other than the three possible values: 1 and 3 from
    // the writers, or the construction value 2 while neither has stored yet.
    int32_t seen = 0;
    for (int i = 0; i < 10000; ++i) {
        const int32_t v = params.m_iMpeg2DecoderChoice;
        if (v != 1 && v != 2 && v != 3)
            seen = v;
    }
    a.join();
    b.join();
    EXPECT_EQ(seen, 0);
    // Read after both joins, so no write can follow. Which thread stored last is not determined,
    // hence either value passes.
    const int32_t last = params.m_iMpeg2DecoderChoice;
    EXPECT_TRUE(last == 1 || last == 3) << last;
}
