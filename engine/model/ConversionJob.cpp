/*
 * Builds the output side of a job from its input and tells observers about new files and progress.
 * BuildDestStreams walks the input's streams, finds or creates one definition per stream type,
 * fills a missing encoder description from the source, then maps the stream. The getters that
 * answer for one file look at the first input or destination, while GetSelectedLength sums every
 * input.
 */
#include "engine/model/ConversionJob.h"

#include "engine/model/EngineDefs.h"
#include "engine/model/FilterParamSets.h"
#include "engine/model/StreamInfo.h"

namespace bnx {

namespace {

// The encoder description a new definition starts from: the source's own description.
std::unique_ptr<CParamSet> MakeEncoderSetFrom(const CSrcStream& stream)
{
    const CParamSet* info = stream.GetStreamInfo();
    switch (stream.m_iStreamType) {
    case STREAM_TYPE_VIDEO:
        if (auto* video = dynamic_cast<const CBasicVideoInfo*>(info)) {
            auto set = std::make_unique<CExtVideoInfo>();
            // Only the basic part is assigned; the fields that CExtVideoInfo adds keep their
            // constructed values.
            static_cast<CBasicVideoInfo&>(*set) = *video;
            return set;
        }
        break;
    case STREAM_TYPE_AUDIO:
        if (auto* audio = dynamic_cast<const CBasicAudioInfo*>(info)) {
            auto set = std::make_unique<CExtAudioInfo>();
            static_cast<CBasicAudioInfo&>(*set) = *audio;
            return set;
        }
        break;
    case STREAM_TYPE_3GPPTEXT:
        if (auto* text = dynamic_cast<const CBasicTextInfo*>(info)) {
            auto set = std::make_unique<CBasicTextInfo>();
            set->CopyTextFrom(*text);
            return set;
        }
        break;
    case STREAM_TYPE_SUBPICTURE:
        if (auto* subPicture = dynamic_cast<const CBasicSubPictInfo*>(info))
            return std::make_unique<CBasicSubPictInfo>(*subPicture);
        break;
    default:
        break;
    }
    // Reached for data streams, unknown types and descriptions that are missing or of another
    // class; the definition then stays without an encoder set.
    return nullptr;
}

} // namespace

CConversionJob::CConversionJob()
{
    m_SrcInputs.push_back(std::make_unique<CSrcInput>());
    m_DestFiles.push_back(std::make_unique<CDestFile>());
}

bool CConversionJob::AddSrcFile(CSrcFile* file)
{
    CSrcInput* input = GetSrcInput();
    if (!input)
        return false;
    input->AddSrcFile(file);
    Notify(JOB_NOTIFY_SRCFILE_ADDED, input);
    return true;
}

void CConversionJob::SetProgress(int32_t pass, float progress)
{
    // Both values are stored before notifying, so an observer that reads the job during the call
    // sees the new ones.
    m_iCurPass = pass;
    m_fProgress = progress;
    Notify(JOB_NOTIFY_PROGRESS, nullptr);
}

int64_t CConversionJob::GetSelectedLength() const
{
    int64_t length = 0;
    for (const auto& input : m_SrcInputs)
        length += input->GetSelectedLength();
    return length;
}

CAudioEffectInfo* CConversionJob::GetAudioEffectInfo() const
{
    const CDestFile* dest = GetDestFile();
    const CDestStreamDef* audio = dest ? dest->FindStreamDef(STREAM_TYPE_AUDIO) : nullptr;
    return audio ? dynamic_cast<CAudioEffectInfo*>(audio->FindParamSet(PARAMSET_EFFECT)) : nullptr;
}

bool CConversionJob::HasAudioEffect() const
{
    const CAudioEffectInfo* effect = GetAudioEffectInfo();
    return effect && effect->m_bActive;
}

bool CConversionJob::HasTranscodedStream() const
{
    const CDestFile* dest = GetDestFile();
    return dest && dest->HasTranscodedStream();
}

void CConversionJob::BuildDestStreams(CSrcInput* input)
{
    for (const auto& dest : m_DestFiles) {
        // Only the map is emptied. Definitions and their sets survive, so modes set earlier apply
        // to the rebuild.
        dest->ClearStreamMap();
        for (CSrcFile* file : input->GetSrcFiles()) {
            for (int32_t i = 0; i < file->GetStreamCount(); ++i) {
                CSrcStream* stream = file->GetStream(i);
                if (stream->m_bSkip)
                    continue;
                CDestStreamDef* def = dest->GetOrCreateStreamDef(stream->m_iStreamType);
                // The first stream of a type supplies the description and later ones share it:
                // with a fresh destination, one video and two audio streams give two definitions
                // and three map entries. This must precede MapStream, which uses the encoder set
                // in copy and transcode modes.
                if (!def->GetEncoderParamSet())
                    if (auto set = MakeEncoderSetFrom(*stream))
                        def->AddParamSet(std::move(set));
                dest->MapStream(input, file, stream, def);
            }
        }
    }
}

} // namespace bnx
