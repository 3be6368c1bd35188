#pragma once
// One play of a file through the media editor, driven the way the player's video window
// drives it: probe through the engine factory, open (a job of our own when ranges are given),
// run, and hand every graph message to the editor until it answers that the job ended.
// Used by the playfile tool and by the editor's tests.
#include "engine/model/FilterParamSets.h"
#include "engine/model/SrcInput.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bnx {
class CDShowMediaEditor;
class CSrcFile;
class CEngineFactory;
}

namespace playfile {

struct PlayOptions {
    bnx::CFrameRangeList ranges;       // empty: the whole file through OpenFile
    // Video effects of the job, in order; with any, the play is a job of our own as with ranges.
    std::vector<bnx::VideoEffectParams> videoEffects;
    int timeoutSeconds = 120;          // the message loop gives up after this long
    uint32_t pauseLimitMs = 0;         // how long the open's pause may take; 0: the editor's own
    // Called once the editor exists, before the file is opened (a video window attaches here).
    std::function<void(bnx::CDShowMediaEditor&)> onCreated;
    // Called after the probe, before the file is opened.
    std::function<void()> onProbed;
    // Called once the job is prepared (paused), before Run; may inspect the editor.
    std::function<void(bnx::CDShowMediaEditor&)> onPrepared;
    // Called after the loop ended, before Close.
    std::function<void(bnx::CDShowMediaEditor&)> onEnded;
};

struct PlayResult {
    int32_t probe = 0;                 // the factory's answer to the probe
    int32_t open = 0;                  // OpenFile's (or PrepareJob's) answer
    int32_t run = 0;                   // Run's answer
    int answer = -1;                   // the editor's last answer to a graph message; -1 none
    bool timedOut = false;
    int64_t frames = -1;               // rendered by the video renderer; -1 without one
    int64_t audioBytes = -1;           // rendered by the audio renderer; -1 without one
    int errorCode = 0;
    std::string failedStep;            // the editor's words for what failed, when it has them
    std::vector<std::string> filters;  // the clip graph's filter names once prepared
    int32_t close = 0;
    int32_t secondClose = 0;
};

// What the player's video window does after a probe: the first video, audio, sub-picture and
// text streams are used, later ones of those types skipped.
void SelectDefaultStreams(bnx::CSrcFile& file);

PlayResult PlayFile(bnx::CEngineFactory& factory, const std::string& path, const PlayOptions& options = {});

} // namespace playfile
