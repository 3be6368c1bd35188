#pragma once
// Engine settings: tuning values of the engine and of the playback and conversion graphs, in
// one process-wide object, gDShowEditorParams.
//
// The object starts with its construction values. Whoever sets the engines up calls Load once,
// before the engines are used; from then on every member holds the value of the settings file
// "Orvello.dat" in the program folder, or the file default when the file, the section or the
// key is missing or the value is not a number. Readers read the members directly. Only Load and
// SetMpeg2DecoderChoice write: Load on the setting-up thread before anyone else reads,
// SetMpeg2DecoderChoice from any thread at any time (the choice is atomic).
#include <atomic>
#include <cstdint>
#include <filesystem>

namespace bnx {

class CGenDShowEditorParams {
public:
    CGenDShowEditorParams() = default;
    virtual ~CGenDShowEditorParams() = default;
    CGenDShowEditorParams(const CGenDShowEditorParams&) = delete;
    CGenDShowEditorParams& operator=(const CGenDShowEditorParams&) = delete;

    // Reads the settings file beside the program (GetSettingsFilePath).
    void Load();
    // Reads the given settings file; a missing or unreadable file gives every file default.
    void Load(const std::filesystem::path& file);
    static std::filesystem::path GetSettingsFilePath();

    // Records which MPEG-2 decoder family is actually in use; safe from any thread.
    void SetMpeg2DecoderChoice(int32_t choice) { m_iMpeg2DecoderChoice.store(choice); }

    // [General]
    bool m_bUseGMFBridge = true;
    int32_t m_iTimeWaitForCompletionSince100PercentReached = 20;   // seconds
    // [WorkAround]
    bool m_bMP3EncAVIMuxing = false;
    // [MPEG2]
    std::atomic<int32_t> m_iMpeg2DecoderChoice{2};                 // 0: no MPEG-2 decoder chosen
    bool m_bUseElecardMpeg2Encoder = false;                        // file default 1
    bool m_bUseElecardMPG2Muxer = true;
    int32_t m_iMuxerBitRateFactor = 3;
    int32_t m_iMPG2MuxerAudioBufferKB = 80000;
    int32_t m_iMPG2MuxerVideoBufferKB = 80000;
    int32_t m_iMPG2TranscoderBufferKB = 6000;                      // x 1000: the transcoder's output buffer
    bool m_bMPG2TrancodingInOnePass = true;
    bool m_bMPG2TranscodingDebug = false;
    // [LegacyMuxer]
    int32_t m_iTimeWaitForSampleOfLeastStream = 1000;              // milliseconds
    bool m_bSyncAVForLegacyMuxer = true;
    int32_t m_iTimeMaxAVGap = 2;
    int32_t m_iTimeWaitForSync = 30;
    int32_t m_iTimeAudioShouldLead4Mpeg2 = 0;                      // milliseconds
    int32_t m_iTimeWaitForPullSample = 30;                         // seconds
    int32_t m_iAudioResampleCompensationThreshold = 500;           // microseconds
    // [RealMedia]
    bool m_bRMSplitter1009_workaround = true;
    // [DVD]
    int32_t m_iTimeDetectingEndOfDVDPlayback = 10;                 // seconds; file default 5

    // Not in the file: the MPEG reading format falls back when its splitter fails to render.
    bool m_bMpegSplitterFallback = true;
};

extern CGenDShowEditorParams gDShowEditorParams;

} // namespace bnx
