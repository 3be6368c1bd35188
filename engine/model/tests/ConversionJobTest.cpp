/*
 * Checks a conversion job from construction to the mapping of source streams onto destination
 * definitions. An observer snapshots the job's state during each notification, which shows whether
 * that state was updated before or after the observers were told. The build test uses a file with
 * one stream of each kind plus a skipped one, prepares the destination with an existing encoder
 * set and an old map entry, and builds twice to show that repeating it adds nothing. Source files
 * are allocated with new and passed to the job, which keeps them once AddSrcFile returns true.
 */
#include "engine/model/ConversionJob.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/FilterParamSets.h"
#include "engine/model/StreamInfo.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

using namespace bnx;

namespace {

// Copies pass and progress out of the job inside the callback, since reading them afterwards would
// show only the final values. The static_cast is unchecked, so attach this observer to conversion
// jobs only.
class RecordingObserver : public CObserver {
public:
    void OnNotify(CSubject* subject, int32_t code, void* data) override
    {
        auto* job = static_cast<CConversionJob*>(subject);
        calls.push_back({code, data});
        passes.push_back(job->GetCurConvPass());
        progress.push_back(job->m_fProgress);
    }
    std::vector<std::pair<int32_t, void*>> calls;
    std::vector<int32_t> passes;
    std::vector<float> progress;
};

// Sets the skip flag explicitly either way, so tests do not depend on its initial value. The file
// owns the stream, and the returned pointer is borrowed.
CSrcStream* AddStream(CSrcFile& file, int32_t type, bool skip = false)
{
    CSrcStream* stream = file.AddStream(std::make_unique<CSrcStream>(type));
    stream->m_bSkip = skip ? 1 : 0;
    return stream;
}

} // namespace

TEST(ConversionJob, Construction)
{
    CConversionJob job;
    EXPECT_TRUE(job.IsPreviewEnabled());
    EXPECT_EQ(job.m_iPassMode, 0);
    EXPECT_EQ(job.m_iPassCount, 1);
    EXPECT_EQ(job.GetCurConvPass(), 0);
    ASSERT_NE(job.GetSrcInput(), nullptr);
    ASSERT_NE(job.GetDestFile(), nullptr);
    EXPECT_EQ(job.GetDestFile()->GetStreamDefs().size(), 2u);
    EXPECT_EQ(job.GetSelectedLength(), 0);
    EXPECT_FALSE(job.HasTranscodedStream());
    EXPECT_EQ(job.GetAudioEffectInfo(), nullptr);
    EXPECT_FALSE(job.HasAudioEffect());
}

TEST(ConversionJob, ObserversReceiveTheNotificationsInOrder)
{
    CConversionJob job;
    RecordingObserver observer;
    ASSERT_TRUE(job.Attach(&observer));

    // Not deleted in the test, because the job takes the file over when AddSrcFile succeeds.
    auto* file = new CSrcFile;
    file->m_llDuration = 2000000;
    ASSERT_TRUE(job.AddSrcFile(file));
    job.SetProgress(0, 0.25f);
    job.SetProgress(1, 0.5f);

    ASSERT_EQ(observer.calls.size(), 3u);
    EXPECT_EQ(observer.calls[0].first, JOB_NOTIFY_SRCFILE_ADDED);
    // The notification carries the input that received the file, not the file itself.
    EXPECT_EQ(observer.calls[0].second, job.GetSrcInput());
    EXPECT_EQ(observer.calls[1].first, JOB_NOTIFY_PROGRESS);
    EXPECT_EQ(observer.calls[2].first, JOB_NOTIFY_PROGRESS);
    // The job's pass and progress are updated before the observers are told.
    EXPECT_EQ(observer.passes, (std::vector<int32_t>{0, 0, 1}));
    // The first entry belongs to the added file, when no progress had been reported yet; 0.25 and
    // 0.5 are already visible in their own notifications.
    EXPECT_EQ(observer.progress, (std::vector<float>{0.0f, 0.25f, 0.5f}));
    EXPECT_EQ(job.GetSrcInput()->GetSrcFiles().front(), file);
    // No range was selected, so the selected length is the file's whole duration.
    EXPECT_EQ(job.GetSelectedLength(), 2000000);
}

TEST(ConversionJob, WithoutDestinationOrInput)
{
    CConversionJob job;
    job.m_DestFiles.clear();
    EXPECT_FALSE(job.HasTranscodedStream());
    EXPECT_EQ(job.GetDestFile(), nullptr);
    EXPECT_EQ(job.GetAudioEffectInfo(), nullptr);

    job.m_SrcInputs.clear();
    CSrcFile file;
    // The file lives on the stack here, so a job that took it over after finding no input would
    // delete memory it must not.
    EXPECT_FALSE(job.AddSrcFile(&file));   // not taken: the caller keeps it
}

TEST(ConversionJob, AudioEffectOfTheFirstDestination)
{
    CConversionJob job;
    CDestStreamDef* audio = job.GetDestFile()->FindStreamDef(STREAM_TYPE_AUDIO);
    auto* effect = static_cast<CAudioEffectInfo*>(audio->AddParamSet(std::make_unique<CAudioEffectInfo>()));
    EXPECT_EQ(job.GetAudioEffectInfo(), effect);
    EXPECT_TRUE(job.HasAudioEffect());
    // The set stays attached to the audio definition, but an inactive one does not count as an
    // effect.
    effect->m_bActive = 0;
    EXPECT_FALSE(job.HasAudioEffect());
}

TEST(ConversionJob, BuildDestStreamsMapsEveryUsedStreamWithADescription)
{
    CConversionJob job;
    auto* file = new CSrcFile;
    file->m_szSrcFile = "/nonexistent/movie.mp4";
    file->m_llDuration = 5000000;
    CSrcStream* video = AddStream(*file, STREAM_TYPE_VIDEO);
    video->GetVideoInfo()->m_iWidth = 320;
    video->GetVideoInfo()->m_iRate = 15;
    // Sits between two used streams, so the build has to leave it out without disturbing the order
    // of the others.
    CSrcStream* skipped = AddStream(*file, STREAM_TYPE_AUDIO, true);
    CSrcStream* audio = AddStream(*file, STREAM_TYPE_AUDIO);
    audio->GetAudioInfo()->iSampleRate = 22050;
    CSrcStream* text = AddStream(*file, STREAM_TYPE_3GPPTEXT);
    const uint8_t blob[] = {1, 2};
    ASSERT_TRUE(static_cast<CBasicTextInfo*>(text->GetStreamInfo())->SetData(blob, 2));
    CSrcStream* subPicture = AddStream(*file, STREAM_TYPE_SUBPICTURE);
    static_cast<CBasicSubPictInfo*>(subPicture->GetStreamInfo())->m_iLanguageID = 9;
    CSrcStream* data = AddStream(*file, STREAM_TYPE_DATA);
    job.AddSrcFile(file);

    // An audio definition that already has its encoder set keeps it.
    CDestFile* dest = job.GetDestFile();
    auto* audioSet = dest->FindStreamDef(STREAM_TYPE_AUDIO)->AddParamSet(std::make_unique<CExtAudioInfo>());
    // A map left from an earlier build is replaced.
    dest->MapStream(job.GetSrcInput(), file, skipped, dest->FindStreamDef(STREAM_TYPE_AUDIO));

    job.BuildDestStreams(job.GetSrcInput());

    const auto& map = dest->GetStreamMap();
    // The file has six streams and one is skipped, which leaves five entries in file order.
    ASSERT_EQ(map.size(), 5u);
    const CSrcStream* expectedOrder[] = {video, audio, text, subPicture, data};
    for (size_t i = 0; i < map.size(); ++i) {
        EXPECT_EQ(map[i].ist, expectedOrder[i]) << i;
        EXPECT_EQ(map[i].ost->m_iStreamType, expectedOrder[i]->m_iStreamType) << i;
    }
    EXPECT_EQ(dest->FindMapNode(skipped), nullptr);

    // The video definition had no encoder set, so the build creates one and fills its basic part
    // from the source stream: width 320 and rate 15.
    auto* videoSet = dynamic_cast<CExtVideoInfo*>(dest->FindStreamDef(STREAM_TYPE_VIDEO)->GetEncoderParamSet());
    ASSERT_NE(videoSet, nullptr);
    EXPECT_EQ(videoSet->m_iWidth, 320);
    EXPECT_EQ(videoSet->m_iRate, 15);
    EXPECT_EQ(videoSet->gop_size, 12);   // the encoder part keeps its defaults

    EXPECT_EQ(dest->FindStreamDef(STREAM_TYPE_AUDIO)->GetEncoderParamSet(), audioSet);
    // The source audio runs at 22050, so 44100 shows that the existing set was left alone and not
    // overwritten with the source's values.
    EXPECT_EQ(static_cast<CExtAudioInfo*>(audioSet)->iSampleRate, 44100);

    auto* textSet = dynamic_cast<CBasicTextInfo*>(dest->FindStreamDef(STREAM_TYPE_3GPPTEXT)->GetEncoderParamSet());
    ASSERT_NE(textSet, nullptr);
    EXPECT_EQ(textSet->GetDataSize(), 2u);
    auto* subSet = dynamic_cast<CBasicSubPictInfo*>(dest->FindStreamDef(STREAM_TYPE_SUBPICTURE)->GetEncoderParamSet());
    ASSERT_NE(subSet, nullptr);
    EXPECT_EQ(subSet->m_iLanguageID, 9);
    ASSERT_NE(dest->FindStreamDef(STREAM_TYPE_DATA), nullptr);
    // The data stream still gets a definition and a map entry, but no encoder set is created for
    // it.
    EXPECT_EQ(dest->FindStreamDef(STREAM_TYPE_DATA)->GetEncoderParamSet(), nullptr);

    // Building again gives the same map, not a longer one, and no second encoder set.
    job.BuildDestStreams(job.GetSrcInput());
    EXPECT_EQ(dest->GetStreamMap().size(), 5u);
    // The encoder set made by the first build counts as existing in the second, so the definition
    // still holds just one.
    EXPECT_EQ(dest->FindStreamDef(STREAM_TYPE_VIDEO)->GetParamSets().size(), 1u);
}
