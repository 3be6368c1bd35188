/*
 * Plays one media file through the editor on the calling thread and collects the codes, counts and
 * filter names of the run in a PlayResult. The file is probed and its streams chosen, then an
 * editor prepares and runs it while a message queue carries the editor's notifications back to a
 * waiting loop. A failed probe returns at once. After that, every path reads the renderers' counts
 * and closes the editor, so a failed opening or a time-out still leaves a filled result.
 */
#include "tools/playfile/PlayRun.h"

#include "engine/factory/EngineFactory.h"
#include "engine/model/ConversionJob.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/SrcFile.h"
#include "graphs/DShowMediaEditor.h"
#include "platform/dshow/ffmpeg/FilterInterfaces.h"
#include "platform/dshow/ffmpeg/GraphWalk.h"

#include <chrono>
#include <memory>

namespace playfile {

using namespace platform::com;
using namespace platform::dshow;

namespace {

// Returns -1 when there is no renderer or it keeps no counts, which sets that case apart from a
// renderer that received nothing and answers 0.
int64_t CountBytesOrFrames(IBaseFilter* renderer, bool frames)
{
    if (!renderer)
        return -1;
    ComPtr<IRendererCounts> counts;
    if (FAILED(renderer->QueryInterface(IID_IRendererCounts, reinterpret_cast<void**>(&counts))))
        return -1;
    LONGLONG samples = 0, bytes = 0;
    counts->GetCounts(&samples, &bytes);
    return frames ? samples : bytes;
}

} // namespace

// Keeps the first stream of each type and skips later ones: video, audio, audio gets m_bSkip 0, 0,
// 1. Data streams and types outside the table keep the flag they had; the range test must precede
// the indexing of seen.
void SelectDefaultStreams(bnx::CSrcFile& file)
{
    bool seen[bnx::STREAM_TYPE_COUNT] = {};
    for (int32_t i = 0; i < file.GetStreamCount(); ++i) {
        bnx::CSrcStream* stream = file.GetStream(i);
        const int32_t type = stream->GetStreamType();
        if (type < 0 || type >= bnx::STREAM_TYPE_COUNT || type == bnx::STREAM_TYPE_DATA)
            continue;
        stream->m_bSkip = seen[type] ? 1 : 0;
        seen[type] = true;
    }
}

PlayResult PlayFile(bnx::CEngineFactory& factory, const std::string& path, const PlayOptions& options)
{
    PlayResult result;
    auto file = std::make_unique<bnx::CSrcFile>();
    result.probe = factory.ProbeFile(path, file.get());
    if (result.probe < 0)
        return result;
    SelectDefaultStreams(*file);
    if (options.onProbed)
        options.onProbed();

    auto window = std::make_shared<platform::win::MessageQueue>();
    // Declared outside the editor's block, as are the file and the queue, so that all three
    // outlive the editor using them.
    std::unique_ptr<bnx::CConversionJob> job;
    {
        bnx::CDShowMediaEditor editor;
        editor.m_pEngineFactory = &factory;
        editor.m_hwndApp = window;
        if (options.pauseLimitMs != 0)
            editor.m_dwPauseLimitMs = options.pauseLimitMs;
        if (options.onCreated)
            options.onCreated(editor);
        if (options.ranges.empty() && options.videoEffects.empty()) {
            result.open = editor.OpenFile(file.get());
        } else {
            job = std::make_unique<bnx::CConversionJob>();
            job->AddSrcFile(file.get());
            job->GetSrcInput()->m_FrameRanges = options.ranges;
            job->BuildDestStreams(job->GetSrcInput());
            bnx::CDestStreamDef* video = job->GetDestFile()->FindStreamDef(bnx::STREAM_TYPE_VIDEO);
            // Without a video stream the effects are dropped and the file still plays.
            for (const bnx::VideoEffectParams& params : options.videoEffects) {
                if (!video)
                    break;
                auto effect = std::make_unique<bnx::CVideoEffectInfo>();
                effect->m_Params = params;
                video->AddParamSet(std::move(effect));
            }
            result.open = editor.PrepareJob(job.get(), bnx::EDITOR_MODE_PLAY);
        }
        result.failedStep = editor.GetFailedStep();
        if (result.open >= 0) {
            if (const bnx::CClipEntry* clip = editor.GetFirstClip())
                for (auto& filter : platform::dshow::FiltersInStreamOrder(clip->GetGraph())) {
                    platform::dshow::FILTER_INFO info;
                    if (SUCCEEDED(filter->QueryFilterInfo(&info))) {
                        result.filters.push_back(info.achName);
                        // QueryFilterInfo adds a reference to the graph it hands out; unreleased,
                        // it would keep the graph alive.
                        if (info.pGraph)
                            info.pGraph->Release();
                    }
                }
            if (options.onPrepared)
                options.onPrepared(editor);
            result.run = editor.Run();
        }
        if (result.open >= 0 && result.run >= 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
            for (;;) {
                // Recomputed for each message, so notifications cannot extend the limit: with 10 s
                // allowed and a message after 4 s, the next wait is at most 6 s.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                        std::chrono::steady_clock::now());
                platform::win::Message msg;
                // The test for zero or less comes first because a negative remainder cast to
                // uint32_t would become a huge wait.
                if (left.count() <= 0 || !window->GetMessage(msg, static_cast<uint32_t>(left.count()))) {
                    result.timedOut = true;
                    break;
                }
                if (msg.message != bnx::WM_DSHOWGRAPH_NOTIFICATION)
                    continue;
                result.answer = editor.EventNotified(msg.wParam, msg.lParam);
                if (result.answer == bnx::EDITOR_EVENT_FINISHED || result.answer == bnx::EDITOR_EVENT_CLOSED ||
                    result.answer == bnx::EDITOR_EVENT_FAILED || result.answer == bnx::EDITOR_EVENT_IGNORED)
                    break;
            }
        }
        result.frames = CountBytesOrFrames(editor.GetVideoRenderer(), true);
        result.audioBytes = CountBytesOrFrames(editor.GetAudioRenderer(), false);
        result.errorCode = editor.GetErrorCode();
        if (options.onEnded)
            options.onEnded(editor);
        result.close = editor.Close();
        // Records what closing an already closed editor answers.
        result.secondClose = editor.Close();
    }
    // Must happen before the return, which destroys the job ahead of the file.
    if (job) {
        // The file is ours, not the job's.
        job->GetSrcInput()->DetachAll();
    }
    return result;
}

} // namespace playfile
