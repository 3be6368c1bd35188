/*
 * Pins the default values, kinds, validity and copy rules of the parameter sets that describe
 * streams, container formats and filters. The tests build a set, check its members against literal
 * numbers, then change, assign or reset it and look at what moved along and what stayed. Several
 * of them rely on the class hierarchy: a basic stream description is assigned into the base part
 * of an encoder set, and validity is asked through a base pointer. One test runs its body in a
 * child process, because it limits the memory of the whole process.
 */
#include "engine/model/FilterParamSets.h"
#include "engine/model/FmtParamSet.h"
#include "engine/model/StreamInfo.h"
#include "engine/model/EngineDefs.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <vector>

using namespace bnx;

TEST(StreamInfo, NewVideoInfoIsNotSet)
{
    CBasicVideoInfo info;
    EXPECT_EQ(info.GetKind(), PARAMSET_STREAM_INFO);
    EXPECT_EQ(info.m_iStreamType, STREAM_TYPE_VIDEO);
    EXPECT_EQ(info.m_szName, "");
    EXPECT_EQ(info.m_iWidth, -1);
    EXPECT_EQ(info.m_iHeight, -1);
    EXPECT_EQ(info.m_iRate, -1);
    EXPECT_EQ(info.m_iScale, 1);
    EXPECT_EQ(info.m_llFrameCount, -1);
    EXPECT_DOUBLE_EQ(info.m_dAspectRatio, 1.0);
    EXPECT_EQ(info.m_iBitrate, 200000);
    EXPECT_EQ(info.m_iCodecID, 0);
    EXPECT_EQ(info.m_iInterlaceMode, 0);
    EXPECT_EQ(info.m_PixelFormat, PixelFormat::YUV420P);
    EXPECT_EQ(info.m_bTopDown, 1);
    EXPECT_EQ(info.m_iQuality, 0);
    // Validity does not depend on the picture data: a new description passes although width,
    // height, rate and frame count are all still -1.
    EXPECT_TRUE(info.IsValid());
}

TEST(StreamInfo, NewAudioSubPictureAndTextInfos)
{
    CBasicAudioInfo audio;
    EXPECT_EQ(audio.GetKind(), PARAMSET_STREAM_INFO);
    EXPECT_EQ(audio.m_iStreamType, STREAM_TYPE_AUDIO);
    EXPECT_EQ(audio.iSampleRate, 44100);
    EXPECT_EQ(audio.nChannels, 1);
    EXPECT_EQ(audio.iBitRate, -1);
    EXPECT_EQ(audio.nBitsPerSample, 0);
    EXPECT_EQ(audio.iAvgBytesPerSec, 0);
    EXPECT_EQ(audio.nBlockAlign, 0);
    EXPECT_EQ(audio.cbSize, 0);
    EXPECT_EQ(audio.m_iCodecID, 0);
    EXPECT_EQ(audio.m_iDVDStreamNumber, 2048);
    EXPECT_EQ(audio.iFlag, 0);
    EXPECT_EQ(audio.m_llCount, -1);

    CBasicSubPictInfo subPicture;
    EXPECT_EQ(subPicture.m_iStreamType, STREAM_TYPE_SUBPICTURE);
    EXPECT_EQ(subPicture.m_iLanguageID, 2048);

    CBasicTextInfo text;
    EXPECT_EQ(text.m_iStreamType, STREAM_TYPE_3GPPTEXT);
    EXPECT_EQ(text.m_iSampleSize, 0xFFFF);
    // Without a description the size is 0 and the pointer is null, so code that reads the data has
    // to look at the size first.
    EXPECT_EQ(text.GetDataSize(), 0u);
    EXPECT_EQ(text.GetData(), nullptr);
    const int32_t matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 0x4000};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(text.m_aiMatrix[i], matrix[i]) << i;
}

TEST(StreamInfo, ExtendedInfosCarryEncoderDefaults)
{
    CExtVideoInfo video;
    EXPECT_EQ(video.GetKind(), PARAMSET_ENCODER_INFO);
    EXPECT_EQ(video.m_iStreamType, STREAM_TYPE_VIDEO);
    EXPECT_EQ(video.iBitRateMode, 0);
    EXPECT_EQ(video.iMaxBitRate, 0);
    EXPECT_EQ(video.iTargetBitRate, 4000000);
    EXPECT_EQ(video.gop_size, 12);
    EXPECT_EQ(video.iFlag, 1);
    EXPECT_EQ(video.iFormatDefault1, 0);
    EXPECT_EQ(video.iFormatDefault2, 0);
    EXPECT_EQ(video.iBufferSize, 0);
    EXPECT_EQ(video.iAspectRatioCode, 0);
    // The twenty further encoder values in order, complexity first.
    const int32_t expected[20] = {0, 0, 0, 1, 0, 0, -1, 0, 0, 2, 31, 16, 236, 3658, 0, 0, 1, 1024, 200, 0x200000};
    // Flattens single members and arrays into one list in the order of the expected numbers.
    // Comparing vectors also compares their lengths, so an array that grows or shrinks fails the
    // test even if the values still agree. With 20 numbers and six single members, the two arrays
    // together hold 14.
    std::vector<int32_t> actual{video.iComplexity};
    actual.insert(actual.end(), std::begin(video.aiEncoderValues1), std::end(video.aiEncoderValues1));
    actual.push_back(video.iOptionValue);
    actual.insert(actual.end(), std::begin(video.aiEncoderValues2), std::end(video.aiEncoderValues2));
    for (int32_t v : {video.iHintMode, video.iHintPacketSize, video.iHintPacketDuration, video.iEncoderValueLast})
        actual.push_back(v);
    EXPECT_EQ(actual, std::vector<int32_t>(std::begin(expected), std::end(expected)));

    CExtAudioInfo audio;
    EXPECT_EQ(audio.GetKind(), PARAMSET_ENCODER_INFO);
    EXPECT_EQ(audio.m_iStreamType, STREAM_TYPE_AUDIO);
    EXPECT_EQ(audio.iSampleSize, 1);
    EXPECT_EQ(audio.iFlavor, -1);
    EXPECT_EQ(audio.iAudioValue3, 1);
}

TEST(StreamInfo, AssigningASourceDescriptionIntoAnEncoderSetCopiesKindAndValuesKeepsEncoderPart)
{
    CBasicVideoInfo source;
    source.m_szName = "Video 1";
    source.m_iWidth = 720;
    source.m_iHeight = 576;
    source.m_iRate = 25;
    source.m_llFrameCount = 250;
    source.m_PixelFormat = PixelFormat::RGBA32;
    source.m_bTopDown = 0;

    CExtVideoInfo dest;
    // Differs from the default of 12, so the later check can tell a kept value from one that was
    // reset.
    dest.gop_size = 99;
    // The cast selects the assignment of the base class, which writes only the basic part. The
    // kind belongs to that part, so dest changes from PARAMSET_ENCODER_INFO to
    // PARAMSET_STREAM_INFO, while gop_size keeps its 99. Code that tells sets apart by kind has to
    // allow for this after such an assignment.
    static_cast<CBasicVideoInfo&>(dest) = source;
    EXPECT_EQ(dest.GetKind(), PARAMSET_STREAM_INFO);
    EXPECT_EQ(dest.m_szName, "Video 1");
    EXPECT_EQ(dest.m_iWidth, 720);
    EXPECT_EQ(dest.m_iHeight, 576);
    EXPECT_EQ(dest.m_iRate, 25);
    EXPECT_EQ(dest.m_llFrameCount, 250);
    EXPECT_EQ(dest.m_PixelFormat, PixelFormat::RGBA32);
    EXPECT_EQ(dest.m_bTopDown, 0);
    EXPECT_EQ(dest.gop_size, 99);

    CExtVideoInfo copy;
    // Without a cast the whole object is assigned, so the encoder part travels along with the
    // basic part.
    copy = dest;
    EXPECT_EQ(copy.gop_size, 99);
    EXPECT_EQ(copy.m_iWidth, 720);

    CBasicAudioInfo audioSource;
    audioSource.iSampleRate = 48000;
    audioSource.nChannels = 6;
    audioSource.m_iDVDStreamNumber = 3;
    CExtAudioInfo audioDest;
    // The same rule for audio: the basic values and the kind are taken over, and iSampleSize keeps
    // its encoder default of 1.
    static_cast<CBasicAudioInfo&>(audioDest) = audioSource;
    EXPECT_EQ(audioDest.GetKind(), PARAMSET_STREAM_INFO);
    EXPECT_EQ(audioDest.iSampleRate, 48000);
    EXPECT_EQ(audioDest.nChannels, 6);
    EXPECT_EQ(audioDest.m_iDVDStreamNumber, 3);
    EXPECT_EQ(audioDest.iSampleSize, 1);
}

TEST(StreamInfo, FrameDurationAndBlockAlign)
{
    struct VideoCase {
        int32_t rate, scale;
        int64_t duration;
    };
    // Durations count units of 100 ns and are cut, not rounded: 25/1 gives 10000000 / 25 = 400000,
    // and 30000/1001 gives 333666.67, stored as 333666. A rate of -1 (not set) or 0 cannot be
    // divided by and gives the fixed value 5338666.
    static const VideoCase kVideo[] = {
        {30000, 1001, 333666}, {25, 1, 400000}, {-1, 1, 5338666}, {0, 1, 5338666}, {24000, 1001, 417083},
    };
    for (const auto& c : kVideo) {
        CBasicVideoInfo info;
        info.m_iRate = c.rate;
        info.m_iScale = c.scale;
        EXPECT_EQ(info.GetAvgTimePerFrame(), c.duration) << c.rate << "/" << c.scale;
    }

    struct AudioCase {
        uint16_t blockAlign, bits, channels, expected;
    };
    // A stored block align of 4 is returned as it is; 0 and 0xFFFF count as not set, and the value
    // is worked out from bits and channels: 24 * 6 / 8 = 18. A bit depth of 0 or 0xFFFF is taken
    // as 16, so two channels give 4. Four bits in one channel would be half a byte, and the result
    // is 1.
    static const AudioCase kAudio[] = {
        {4, 16, 2, 4}, {0, 16, 2, 4}, {0xFFFF, 24, 6, 18}, {0, 4, 1, 1}, {0, 0, 2, 4}, {0, 0xFFFF, 1, 2},
    };
    for (const auto& c : kAudio) {
        CBasicAudioInfo info;
        info.nBlockAlign = c.blockAlign;
        info.nBitsPerSample = c.bits;
        info.nChannels = c.channels;
        EXPECT_EQ(info.GetBlockAlign(), c.expected) << c.blockAlign << " " << c.bits << " " << c.channels;
    }
}

TEST(StreamInfo, TextSetDataCopiesEmptiesAndCopiesAlong)
{
    CBasicTextInfo text;
    const uint8_t blob[] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(text.SetData(blob, sizeof blob));
    ASSERT_EQ(text.GetDataSize(), 5u);
    // The object must hold its own copy, since the caller's buffer may go away after the call.
    EXPECT_NE(text.GetData(), blob);
    EXPECT_EQ(text.GetData()[4], 5);

    CBasicTextInfo copy = text;   // a copy owns its own blob
    // A null pointer with size 0 is the regular way to empty the description and counts as
    // success. The copy made before must keep its five bytes.
    ASSERT_TRUE(text.SetData(nullptr, 0));
    EXPECT_EQ(text.GetDataSize(), 0u);
    EXPECT_EQ(copy.GetDataSize(), 5u);

    // Copying the text part takes the blob and the matrix, nothing else.
    CBasicTextInfo dest;
    copy.m_aiMatrix[8] = 7;
    copy.m_iSampleSize = 12;
    dest.CopyTextFrom(copy);
    EXPECT_EQ(dest.GetDataSize(), 5u);
    EXPECT_EQ(dest.m_aiMatrix[8], 7);
    EXPECT_EQ(dest.m_iSampleSize, 0xFFFF);

    // Null with a size other than 0 is refused. The call still drops the five bytes held before,
    // so after a failure the object is empty rather than unchanged.
    EXPECT_FALSE(dest.SetData(nullptr, 3));
    EXPECT_EQ(dest.GetDataSize(), 0u);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers through these predefined macros, Clang through __has_feature.
#define ZORVAN_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The feature test sits in an #if of its own because a preprocessor without __has_feature could
// not parse the call, even behind a defined() in the same condition.
#define ZORVAN_UNDER_SANITIZER 1
#endif
#endif

TEST(StreamInfoDeathTest, TextSetDataReportsAFailedAllocation)
{
#ifdef ZORVAN_UNDER_SANITIZER
    GTEST_SKIP() << "address-space limits do not work under a sanitizer";
#else
    // The threadsafe style starts the test program afresh for the child instead of only forking
    // it. The first number in statm is the program's size in pages; at 4096 bytes each plus 64 MB
    // of headroom, small allocations still work and 512 MB cannot. Exit code 0 means that the
    // failure was reported and the object is empty, 1 that SetData claimed success, 2 that the old
    // one-byte description was still there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child process the address space is capped just above what it uses, so the copy of
    // a 512 MB description cannot be allocated. The source pointer is never read when the
    // allocation fails as it must; reading it would crash the child and fail the test.
    EXPECT_EXIT(
        {
            long pages = 0;
            std::ifstream("/proc/self/statm") >> pages;
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * 4096 + (64u << 20);
            setrlimit(RLIMIT_AS, &limit);
            CBasicTextInfo text;
            const uint8_t small[] = {1};
            text.SetData(small, 1);
            const bool ok = text.SetData(reinterpret_cast<const uint8_t*>(16), 512u << 20);
            std::_Exit(ok ? 1 : (text.GetDataSize() == 0 ? 0 : 2));
        },
        ::testing::ExitedWithCode(0), "");
#endif
}

TEST(FmtParamSet, DefaultsAndValidity)
{
    CMP3ParamSet mp3;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The default year is the current one in local time; tm_year counts from 1900, so 124 stands
    // for 2024.
    EXPECT_EQ(mp3.m_iYear, local.tm_year + 1900);
    EXPECT_EQ(mp3.m_iFormatID, 11);
    EXPECT_EQ(mp3.m_iTagValue, 255);
    EXPECT_EQ(mp3.m_iGenre, -1);
    EXPECT_TRUE(mp3.IsValid());
    mp3.m_szTitle = "t";
    mp3.m_iGenre = 3;
    // Has to undo changes made after construction, so two members are moved away from their
    // defaults first.
    mp3.SetDefaults();
    EXPECT_EQ(mp3.m_szTitle, "");
    EXPECT_EQ(mp3.m_iGenre, -1);

    CAVIParamSet avi;
    EXPECT_EQ(avi.m_iFormatID, 32);
    EXPECT_EQ(avi.m_iInterleave, 1000);
    EXPECT_EQ(avi.m_iPreroll, 750);
    EXPECT_EQ(avi.m_iInterleavingMode, 0);
    EXPECT_EQ(avi.m_bOutputCompatibilityIndex, 1);
    EXPECT_EQ(avi.m_lMasterStream, -1);

    // Here the format id comes from the constructor argument, whereas the other sets in this test
    // bring their own.
    CSDVideoParamSet sd(44);
    EXPECT_EQ(sd.m_iFormatID, 44);
    EXPECT_EQ(sd.m_Mpeg4Ext.m_iOptionA, 1);
    EXPECT_EQ(sd.m_Mpeg4Ext.m_iOptionB, 0);
    EXPECT_EQ(sd.m_aiBlock[0], 0);

    CPSPParamSet psp;
    EXPECT_EQ(psp.m_iFormatID, 42);
    EXPECT_EQ(psp.GetKind(), PARAMSET_FORMAT);

    // A set that names no format is not valid.
    psp.m_iFormatID = 0;
    EXPECT_FALSE(psp.IsValid());
    std::unique_ptr<CParamSet> asBase = std::make_unique<CAVIParamSet>();
    // The downcast is valid because the object behind the base pointer was created as a
    // CAVIParamSet. The check after it shows that IsValid, called through the base, still applies
    // the format rule.
    static_cast<CFmtParamSet&>(*asBase).m_iFormatID = 0;
    EXPECT_FALSE(asBase->IsValid());
}

TEST(FilterParamSets, KindsAndDefaults)
{
    CVideoCroppingInfo crop;
    EXPECT_EQ(crop.GetKind(), PARAMSET_CROPPING);
    crop.m_iCropTop = 8;
    crop.m_iPadColorV = 3;
    CVideoCroppingInfo other;
    // Top and V colour were changed in the source and must arrive; the Y colour was left alone and
    // reads 16 on both sides.
    other.CopyFrom(crop);
    EXPECT_EQ(other.m_iCropTop, 8);
    EXPECT_EQ(other.m_iPadColorV, 3);
    EXPECT_EQ(other.m_iPadColorY, 16);

    CVideoResizeInfo resize;
    EXPECT_EQ(resize.GetKind(), PARAMSET_RESIZE);
    // No aspect override; fit, stretched; a custom size of 320 x 240 that is off.
    EXPECT_EQ(resize.m_dAspectRatio, 0.0);
    EXPECT_EQ(resize.m_bFit, 1);
    EXPECT_EQ(resize.m_bKeepPictureAspect, 0);
    EXPECT_EQ(resize.m_bCropToFill, 1);
    EXPECT_EQ(resize.m_bCustomSize, 0);
    EXPECT_EQ(resize.m_iCustomWidth, 320);
    EXPECT_EQ(resize.m_iCustomHeight, 240);

    CAudioEffectInfo effect;
    EXPECT_EQ(effect.GetKind(), PARAMSET_EFFECT);
    const int32_t values[8] = {effect.m_bActive,    effect.m_bScan,     effect.m_iLeftGain,   effect.m_iRightGain,
                               effect.m_iTargetLevel, effect.m_bOffsetOn, effect.m_iLeftOffset, effect.m_iRightOffset};
    const int32_t expected[8] = {1, 0, 100, 100, 100, 0, 0, 0};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(values[i], expected[i]) << i;

    VideoEffectParams params;
    // Fills the structure with a pattern first, so that a member InitVideoEffectParams forgets
    // does not pass as 0 by luck: an untouched 32-bit integer would read 0x5A5A5A5A. The reserved
    // members have to be cleared too, which the checks for 0 below rely on.
    std::memset(&params, 0x5A, sizeof params);
    InitVideoEffectParams(params);
    EXPECT_EQ(params.iValues1[0], 3);
    EXPECT_EQ(params.iValues1[12], 128);
    EXPECT_EQ(params.iValues1[14], 1);
    EXPECT_EQ(params.sUnset[2], -1);
    EXPECT_EQ(params.reserved1[13], 0);
    EXPECT_DOUBLE_EQ(params.dValue1, 1.0);
    EXPECT_EQ(params.iValues2[7], 3);
    EXPECT_DOUBLE_EQ(params.nested.dValues2[1], 0.5);
    EXPECT_EQ(params.nested.iValues3[3], 500);
    EXPECT_EQ(params.nested.reserved2[31], 0);
    EXPECT_EQ(params.iValue4, 255);
    EXPECT_DOUBLE_EQ(params.dValue3, 1.0);
    EXPECT_EQ(params.iValue5, 0);
}
