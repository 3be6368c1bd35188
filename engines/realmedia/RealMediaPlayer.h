#pragma once
// The player thread that owns one client engine instance with its player, and the playback
// control that opens a presentation, sends the reader's commands to that thread and turns the
// callback objects' notifications into the reader's stream headers, formats, data and ends.
//
// Contract
// - RealMediaPlayer runs the client engine on a thread of its own: commands (open 0, play 1,
//   stop 2, pause 3, seek 4) are executed there, between steps of the engine's work; with no
//   command and no work it sleeps on a condition variable (it never polls).
// - SendCommand waits at most kCommandWaitMs for the answer: -1 when the thread is not running,
//   ends meanwhile, the time runs out or the engine refused the command.
// - RealMediaPlayerControl::doOpen waits at most kOpenWaitMs for the presentation to open and
//   for it to begin (-6 when either does not come).
// - The control's state, mode and requesting stream are atomics: the reader's thread changes
//   them, OnNotify on the player thread reads them.
#include "engines/realmedia/RealMediaAPI.h"
#include "engines/realmedia/RealMediaCallbacks.h"
#include "foundation/threads/SysThread.h"
#include "platform/win/Sync.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

namespace bnx {

class RealMediaStreamIn;
class RealMediaStreamVideoIn;
class RealMediaStreamAudioIn;

constexpr uint32_t kCommandWaitMs = 30000;
constexpr uint32_t kOpenWaitMs = 30000;

// The limits in force (the constants above; tests shorten them).
struct RealMediaWaitLimits {
    static std::atomic<uint32_t> commandMs;
    static std::atomic<uint32_t> openMs;
};

class RealMediaPlayer : public SysThread {
public:
    RealMediaPlayer(RMAObserver* control, std::filesystem::path folder);
    ~RealMediaPlayer() override;

    // Code and argument (ms for a seek): 0 when the engine answered 0, else -1.
    int32_t SendCommand(int32_t code, int32_t argument);
    // Restarts the thread on a new URL, then opens it.
    int32_t Open(const std::string& url);
    // Ends the thread, starts it again and opens the presentation.
    int32_t Restart();
    int32_t Play();
    int32_t Pause();
    // Position in microseconds; a presentation that is done is opened afresh first.
    void Seek(int64_t position);
    // Ends the thread and waits for it.
    void Shutdown();

    // The engine's player (the player thread's object; use on that thread only).
    platform::realmedia::IRMAPlayer* GetPlayerObject() const { return m_pPlayer; }
    int32_t GetCurrentPlayTime() const { return m_iPlayTime.load(); }

protected:
    int32_t Run(int32_t argument) override;

private:
    int32_t CreatePlayer(platform::realmedia::IRMAClientEngine* engine);
    void ClosePlayer(platform::realmedia::IRMAClientEngine* engine);
    int32_t StartThread();

    RMAObserver* m_pControl;
    std::filesystem::path m_Folder;
    std::string m_szURL;

    platform::realmedia::IRMAPlayer* m_pPlayer = nullptr;
    ClientContextImpl* m_pContext = nullptr;
    AudioDeviceImpl* m_pAudioDevice = nullptr;
    ErrorSinkImpl* m_pErrorSink = nullptr;
    platform::realmedia::IRMAErrorSinkControl* m_pErrorSinkControl = nullptr;
    platform::realmedia::IRMAAudioDeviceManager* m_pDeviceManager = nullptr;

    std::mutex m_Lock;
    std::condition_variable m_Wake;
    bool m_bCommand = false;       // a command waits for the thread
    bool m_bDone = false;          // the thread answered it
    bool m_bStopping = false;
    bool m_bAlive = false;         // the thread body runs
    int32_t m_iCommand = -1;
    int32_t m_iArgument = 0;
    int32_t m_iResult = 0;
    std::atomic<bool> m_bPresentationDone{false};
    std::atomic<int32_t> m_iPlayTime{0};
};

class RealMediaPlayerControl : public RMAObserver {
public:
    static constexpr int STATE_IDLE = -1;
    static constexpr int STATE_OPENED = 0;
    static constexpr int STATE_OPENING = 1;
    static constexpr int STATE_PLAYING = 2;
    static constexpr int STATE_PAUSED = 3;

    explicit RealMediaPlayerControl(std::filesystem::path folder = DefaultRealMediaFolder());
    virtual ~RealMediaPlayerControl();

    int32_t doOpen(const std::string& path, RealMediaStreamAudioIn* audio, RealMediaStreamVideoIn* video);
    int32_t doPlay(RealMediaStreamIn* stream, int mode);
    int32_t doStop();
    int32_t doSeek(int64_t position);
    int OnNotify(int code, intptr_t argument, const void* data) override;
    bool WantsMore() override;
    void Reset();

    int64_t GetLength() const { return m_llLength.load(); }
    int GetState() const { return m_iState.load(); }
    RealMediaPlayer* GetPlayer() const { return m_pPlayer; }

private:
    std::filesystem::path m_Folder;
    std::string m_szURL;
    RealMediaPlayer* m_pPlayer = nullptr;
    std::atomic<int64_t> m_llLength{0};          // ms
    std::atomic<int64_t> m_llSeekPosition{0};    // microseconds
    std::atomic<int32_t> m_iOpenResult{0};
    platform::win::Handle m_hOpened;
    platform::win::Handle m_hBegan;
    std::atomic<int> m_iState{STATE_IDLE};
    RealMediaStreamVideoIn* m_pVideo = nullptr;
    RealMediaStreamAudioIn* m_pAudio = nullptr;
    std::atomic<RealMediaStreamIn*> m_pRequesting{nullptr};
    std::atomic<int> m_iMode{-1};
};

} // namespace bnx
