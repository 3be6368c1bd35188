#pragma once
// A conversion (or playback) job: inputs with the parts to use, destination files with their
// stream definitions, and the pass and progress state that the media editor keeps in it.
//
// The job owns its inputs (with their source files, unless detached) and destination files.
// It is a CSubject: observers are told, on the notifying thread, when a source file is added
// (JOB_NOTIFY_SRCFILE_ADDED, data: the input) and when the progress changed
// (JOB_NOTIFY_PROGRESS, data: null). The job itself holds no lock beyond the subject's.
#include "engine/model/DestFile.h"
#include "engine/model/SrcInput.h"
#include "foundation/threads/Subject.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace bnx {

class CAudioEffectInfo;

constexpr int32_t JOB_NOTIFY_SRCFILE_ADDED = 1;
constexpr int32_t JOB_NOTIFY_PROGRESS = 3;

class CConversionJob : public CSubject {
public:
    // Preview on, pass mode 0, one pass, current pass 0, one empty input and one destination.
    CConversionJob();
    ~CConversionJob() override = default;

    CSrcInput* GetSrcInput() const { return m_SrcInputs.empty() ? nullptr : m_SrcInputs.front().get(); }
    CDestFile* GetDestFile() const { return m_DestFiles.empty() ? nullptr : m_DestFiles.front().get(); }

    // Adds the file to the first input (which owns it from then on) and notifies
    // JOB_NOTIFY_SRCFILE_ADDED with that input. False, with nothing taken, without an input.
    bool AddSrcFile(CSrcFile* file);
    // Stores the pass and the progress value and notifies JOB_NOTIFY_PROGRESS.
    void SetProgress(int32_t pass, float progress);

    // Sum of the inputs' selected lengths (microseconds).
    int64_t GetSelectedLength() const;
    // The audio effect set of the first destination's audio definition, or null.
    CAudioEffectInfo* GetAudioEffectInfo() const;
    bool HasAudioEffect() const;
    // The first destination file's answer; false without one.
    bool HasTranscodedStream() const;
    bool IsPreviewEnabled() const { return m_bPreview != 0; }
    int32_t GetCurConvPass() const { return m_iCurPass; }

    // For every destination file: rebuilds its stream map from the streams of the input that
    // are not skipped, creating the definitions they need and giving each new definition an
    // encoder description made from its source stream.
    void BuildDestStreams(CSrcInput* input);

    int32_t m_bPreview = 1;
    int32_t m_iPassMode = 0;      // 1 with more than one pass: the editor runs external passes
    int32_t m_iPassCount = 1;
    int32_t m_iCurPass = 0;       // from 0
    float m_fProgress = 0.0f;     // the latest progress value of a writer
    std::vector<std::unique_ptr<CDestFile>> m_DestFiles;
    std::vector<std::unique_ptr<CSrcInput>> m_SrcInputs;
};

} // namespace bnx
