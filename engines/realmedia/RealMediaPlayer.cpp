/*
 * Plays a RealMedia file through the client engine on a thread of its own and passes the decoded
 * data to an audio and a video stream object. RealMediaPlayer owns the thread: callers put a
 * command in a single slot under m_Lock and wait for the answer, while Run carries out commands
 * and pumps engine events in between. RealMediaPlayerControl sits above it as the observer, and
 * its OnNotify fills the streams according to m_iState. doOpen must succeed before doPlay, doStop
 * or doSeek can. It plays the file briefly to learn formats and codecs, then ends the thread, and
 * the next play starts it anew.
 */
#include "engines/realmedia/RealMediaPlayer.h"

#include "engine/model/EngineDefs.h"
#include "engines/realmedia/RealMediaReader.h"
#include "engines/realmedia/RealMediaTables.h"
#include "foundation/log/LogClient.h"
#include "foundation/sys/SystemHelpers.h"

#include <cstring>

#include <chrono>

namespace bnx {

using namespace platform::realmedia;
namespace win = platform::win;

// Read at the start of each wait, so a new value applies from the next command or open, not to a
// wait already going on.
std::atomic<uint32_t> RealMediaWaitLimits::commandMs{kCommandWaitMs};
std::atomic<uint32_t> RealMediaWaitLimits::openMs{kOpenWaitMs};

// ---- player thread ----

RealMediaPlayer::RealMediaPlayer(RMAObserver* control, std::filesystem::path folder)
    : m_pControl(control), m_Folder(std::move(folder))
{
}

RealMediaPlayer::~RealMediaPlayer() { Shutdown(); }

// Hands one command to the thread and waits for its answer: 0, or -1 when the thread is gone,
// stopping, too slow or reports a failure. There is one slot for code, argument and result, so a
// second command must not be sent before the first has returned.
int32_t RealMediaPlayer::SendCommand(int32_t code, int32_t argument)
{
    std::unique_lock lock(m_Lock);
    if (!m_bAlive || m_bStopping)
        return -1;
    m_bDone = false;
    m_iCommand = code;
    m_iArgument = argument;
    m_bCommand = true;
    m_Wake.notify_all();
    // A command the thread does not answer in time is a failure, not a wait without end.
    if (!m_Wake.wait_for(lock, std::chrono::milliseconds(RealMediaWaitLimits::commandMs.load()), [&] { return m_bDone || !m_bAlive; }))
        return -1;
    // The wait also ends when the thread dies. Without an answer that is a failure.
    if (!m_bDone)
        return -1;
    m_bDone = false;
    // Anything but 0 is a failure here, so even a positive success code such as S_FALSE (1) gives
    // -1.
    return m_iResult == 0 ? 0 : -1;
}

int32_t RealMediaPlayer::StartThread()
{
    {
        std::lock_guard lock(m_Lock);
        m_bStopping = false;
        m_bCommand = m_bDone = false;
        // Set before the thread runs. Otherwise a command sent right after the start would find
        // m_bAlive false and be refused, though the thread was just about to serve it.
        m_bAlive = true;
    }
    if (!Start(0)) {
        std::lock_guard lock(m_Lock);
        m_bAlive = false;
        return RC_OUT_OF_MEMORY;
    }
    return RC_OK;
}

int32_t RealMediaPlayer::Open(const std::string& url)
{
    // A running thread is reused for the same URL. Another URL needs a new thread, since Run makes
    // its player when it starts. The URL has to be in place before StartThread, as CreatePlayer
    // refuses an empty one.
    if (url != m_szURL || !IsRunning()) {
        m_szURL = url;
        Shutdown();
        if (StartThread() < 0)
            return RC_OUT_OF_MEMORY;
    }
    return SendCommand(0, 0);
}

// Ends the thread, starts a fresh one and opens the same URL again, so playback is back at the
// beginning with nothing playing yet.
int32_t RealMediaPlayer::Restart()
{
    Shutdown();
    if (StartThread() < 0)
        return RC_OUT_OF_MEMORY;
    return SendCommand(0, 0);
}

int32_t RealMediaPlayer::Play()
{
    // A thread that was shut down took its player with it, so the URL is opened again before the
    // play command goes out.
    if (!IsRunning()) {
        const int32_t r = Restart();
        if (r < 0)
            return r;
    }
    return SendCommand(1, 0);
}

int32_t RealMediaPlayer::Pause() { return SendCommand(3, 0); }

void RealMediaPlayer::Seek(int64_t position)
{
    // A presentation that has run to its end is opened again before the seek. If that fails, no
    // seek is sent.
    if (m_bPresentationDone.load() && Restart() < 0)
        return;
    // The player counts in units a thousand times coarser than position: 12,500,000 becomes
    // 12,500.
    SendCommand(4, static_cast<int32_t>(position / 1000));
}

// Asks the thread to end and waits for it. The object stays usable, because StartThread clears the
// flag again.
void RealMediaPlayer::Shutdown()
{
    {
        std::lock_guard lock(m_Lock);
        // Changed under the lock, so the thread cannot test its wait condition, miss the change
        // and then go to sleep for good.
        m_bStopping = true;
        m_Wake.notify_all();
    }
    Stop(false);
    Wait();
}

// The library is loaded, used and unloaded within this one function, so the engine and the player
// live exactly as long as the thread's work. If loading or creation fails, the loop is skipped and
// the cleanup at the end still runs.
int32_t RealMediaPlayer::Run(int32_t)
{
    RealMediaAPIIn api(m_Folder);
    IRMAClientEngine* engine = nullptr;
    if (api.Load() >= 0 && (engine = api.GetEngine()) != nullptr && CreatePlayer(engine) >= 0) {
        std::unique_lock lock(m_Lock);
        while (!m_bStopping) {
            if (m_bCommand) {
                const int32_t code = m_iCommand;
                const int32_t argument = m_iArgument;
                // Cleared before the command runs, so it is taken once.
                m_bCommand = false;
                // The player is called without the lock. SendCommand needs the lock to come back
                // from its timed wait, and Shutdown needs it to set the stop flag, so a slow call
                // under the lock would block both.
                lock.unlock();
                g_log.PrintA(kRealLogLevel, kRealLogCategory, "real player : before command\n");
                HRESULT hr = 0;
                switch (code) {
                case 0:
                    g_log.PrintA(kRealLogLevel, kRealLogCategory, "\topen in\n");
                    hr = m_pPlayer->OpenURL(m_szURL.c_str());
                    g_log.PrintA(kRealLogLevel, kRealLogCategory, "\topen out\n");
                    break;
                case 1:
                    g_log.PrintA(kRealLogLevel, kRealLogCategory, "\tplay in\n");
                    hr = m_pPlayer->Begin();
                    g_log.PrintA(kRealLogLevel, kRealLogCategory, "\tplay out\n");
                    break;
                case 2:
                    g_log.PrintA(kRealLogLevel, kRealLogCategory, "\tstop in\n");
                    hr = m_pPlayer->Stop();
                    g_log.PrintA(kRealLogLevel, kRealLogCategory, "\tstop out\n");
                    break;
                case 3:
                    g_log.PrintA(kRealLogLevel, kRealLogCategory, "\tpause in\n");
                    hr = m_pPlayer->Pause();
                    g_log.PrintA(kRealLogLevel, kRealLogCategory, "\tpause out\n");
                    break;
                case 4:
                    g_log.PrintA(kRealLogLevel, kRealLogCategory, "\tseek in\n");
                    hr = m_pPlayer->Seek(static_cast<uint32_t>(argument));
                    g_log.PrintA(kRealLogLevel, kRealLogCategory, "\tseek out\n");
                    break;
                default:
                    g_log.PrintA(kRealLogLevel, kRealLogCategory, "\tinvalid command\n");
                    hr = platform::com::E_INVALIDARG;
                    break;
                }
                g_log.PrintA(kRealLogLevel, kRealLogCategory, "real player : after command\n");
                // Refreshed before the answer is given, so a caller that gets its result back sees
                // the state after its command.
                m_bPresentationDone = m_pPlayer->IsDone();
                m_iPlayTime = static_cast<int32_t>(m_pPlayer->GetCurrentPlayTime());
                lock.lock();
                m_iResult = hr;
                m_bDone = true;
                m_Wake.notify_all();
                // Goes back to the loop test, so a stop request or a new command comes before the
                // next engine step.
                continue;
            }
            // The engine's work, one step at a time, so a command is taken between steps.
            lock.unlock();
            // Stays false if the engine does not set it, which sends the thread to sleep below.
            bool more = false;
            engine->HandlePendingEvents(&more);
            m_bPresentationDone = m_pPlayer->IsDone();
            const bool wanted = m_pControl->WantsMore();
            lock.lock();
            // With no events left, or nobody wanting data, the thread sleeps until a command or a
            // stop request. A flag set while the lock was open is seen at once, because the
            // condition is tested before sleeping.
            if (!more || !wanted)
                m_Wake.wait(lock, [&] { return m_bCommand || m_bStopping; });
        }
        lock.unlock();
        // The control is detached before the player is stopped, so that it does not take this stop
        // for the end of the streams.
        if (m_pAudioDevice)
            m_pAudioDevice->Detach(m_pControl);
        if (m_pContext)
            m_pContext->Detach(m_pControl);
        m_pPlayer->Stop();
    }
    // The engine can be there although CreatePlayer failed halfway. ClosePlayer tests the main
    // objects, so it copes with a partly built player.
    if (engine)
        ClosePlayer(engine);
    api.Unload();
    std::lock_guard lock(m_Lock);
    // Wakes a caller still waiting in SendCommand, which then returns -1 at once instead of
    // sitting out its time limit. This also covers a thread whose library did not load.
    m_bAlive = false;
    m_Wake.notify_all();
    return 0;
}

// Builds the player and hooks the control to its audio device and client context. On failure it
// leaves behind what it has made so far, and Run clears that up through ClosePlayer.
int32_t RealMediaPlayer::CreatePlayer(IRMAClientEngine* engine)
{
    if (m_szURL.empty())
        return RC_NOT_AVAILABLE;
    m_pContext = new ClientContextImpl;
    if (engine->CreatePlayer(&m_pPlayer) < 0 || !m_pPlayer)
        return RC_OUT_OF_MEMORY;
    m_pAudioDevice = new AudioDeviceImpl(m_pPlayer);
    m_pAudioDevice->Attach(m_pControl);
    m_pDeviceManager = RMAAsk<IRMAAudioDeviceManager>(engine);
    // Failing to put in our audio device is not fatal: the device is dropped and the player is set
    // up without it, so the function can still return RC_OK.
    if (!m_pDeviceManager || m_pDeviceManager->Replace(m_pAudioDevice) < 0) {
        m_pAudioDevice->Detach(m_pControl);
        m_pAudioDevice->Shutdown();
        RMARelease(m_pAudioDevice);
    }
    m_pContext->Init(m_pPlayer);
    m_pContext->Attach(m_pControl);
    m_pPlayer->SetClientContext(m_pContext);
    if ((m_pErrorSinkControl = RMAAsk<IRMAErrorSinkControl>(m_pPlayer)) != nullptr) {
        m_pErrorSink = m_pContext->ErrorSink();
        if (m_pErrorSink) {
            // This reference is our own. It keeps the sink alive until ClosePlayer has removed it
            // from the player and released it.
            m_pErrorSink->AddRef();
            m_pErrorSinkControl->AddErrorSink(m_pErrorSink, 0, 6);
        }
    }
    return RC_OK;
}

// Takes down in dependency order: the error sink is removed while both sides still exist, the
// context is closed before the player, and the audio device leaves the device manager after the
// player is closed.
void RealMediaPlayer::ClosePlayer(IRMAClientEngine* engine)
{
    if (m_pErrorSinkControl && m_pErrorSink)
        m_pErrorSinkControl->RemoveErrorSink(m_pErrorSink);
    RMARelease(m_pErrorSinkControl);
    RMARelease(m_pErrorSink);
    if (m_pContext) {
        m_pContext->Detach(m_pControl);
        m_pContext->Close();
    }
    RMARelease(m_pContext);
    if (m_pPlayer) {
        engine->ClosePlayer(m_pPlayer);
        RMARelease(m_pPlayer);
    }
    if (m_pAudioDevice) {
        m_pAudioDevice->Detach(m_pControl);
        if (m_pDeviceManager)
            m_pDeviceManager->Remove(m_pAudioDevice);
        m_pAudioDevice->Shutdown();
    }
    RMARelease(m_pAudioDevice);
    RMARelease(m_pDeviceManager);
}

// ---- control ----

RealMediaPlayerControl::RealMediaPlayerControl(std::filesystem::path folder) : m_Folder(std::move(folder)) {}

RealMediaPlayerControl::~RealMediaPlayerControl() { Reset(); }

void RealMediaPlayerControl::Reset()
{
    m_szURL.clear();
    // Comes before the pointers and events are cleared. The destructor waits for the player
    // thread, and until that has ended OnNotify may still use the streams and signal the events.
    delete m_pPlayer;
    m_pPlayer = nullptr;
    m_pVideo = nullptr;
    m_pAudio = nullptr;
    m_pRequesting = nullptr;
    m_iState = STATE_IDLE;
    m_llLength = 0;
    m_hOpened.reset();
    m_hBegan.reset();
}

// Opens the file and returns when formats, stream headers and codec details are in the two stream
// objects. It waits twice: for the opened notification, then, after starting to play, for the
// first statistics. A failure returns through fail, which resets the control to idle.
int32_t RealMediaPlayerControl::doOpen(const std::string& path, RealMediaStreamAudioIn* audio,
                                       RealMediaStreamVideoIn* video)
{
    g_log.PrintA(kRealLogLevel, kRealLogCategory, "real control : doOpen in\n");
    Reset();
    int32_t result = RC_OK;
    auto fail = [&](int32_t r) {
        Reset();
        g_log.PrintA(kRealLogLevel, kRealLogCategory, "real control : doOpen out(%d)\n", r);
        return r;
    };
    if (!audio || !video)
        return fail(RC_CANNOT_SEEK);
    // Made before the player exists, as OnNotify signals them.
    m_hOpened = win::CreateEvent(true, false);
    m_hBegan = win::CreateEvent(true, false);
    if (!m_hOpened || !m_hBegan || path.empty())
        return fail(RC_OUT_OF_MEMORY);
    if (!CombineUrl(nullptr, path, m_szURL) || m_szURL.empty())
        return fail(RC_OUT_OF_MEMORY);
    m_pPlayer = new RealMediaPlayer(this, m_Folder);
    // Must be set before the player opens the URL: OnNotify takes stream headers, formats and
    // codec details in this state alone and ignores them in the others.
    m_iState = STATE_OPENING;
    m_iOpenResult = 0;
    m_pAudio = audio;
    m_pVideo = video;
    audio->m_pControl = this;
    video->m_pControl = this;
    audio->ResetHeader();
    video->ResetHeader();

    if ((result = m_pPlayer->Open(m_szURL)) < 0)
        return fail(result);
    if (win::WaitForSingleObject(m_hOpened, RealMediaWaitLimits::openMs.load()) != win::WAIT_OBJECT_0)
        return fail(RC_NOT_SUPPORTED);
    // An error during opening signals the same event, so a finished wait does not yet mean
    // success.
    if (m_iOpenResult < 0)
        return fail(m_iOpenResult);
    // The video format must have arrived by now, so a file without video is refused. The audio
    // format is not demanded.
    if (!win::IsSignaled(video->m_hFormat))
        return fail(RC_NO_VIDEO_FORMAT);
    // The codec names, codes and frame rate come with the statistics, which need a playing
    // presentation.
    if ((result = m_pPlayer->Play()) < 0)
        return fail(result);
    if (win::WaitForSingleObject(m_hBegan, RealMediaWaitLimits::openMs.load()) != win::WAIT_OBJECT_0)
        return fail(RC_NOT_SUPPORTED);
    if (m_iOpenResult < 0)
        return fail(m_iOpenResult);
    // Ends the thread but keeps the player object and its URL. The first doPlay finds no running
    // thread, so Play opens the file again from the start.
    m_pPlayer->Shutdown();
    m_iState = STATE_OPENED;
    g_log.PrintA(kRealLogLevel, kRealLogCategory, "real control : doOpen out(0)\n");
    return RC_OK;
}

int RealMediaPlayerControl::OnNotify(int code, intptr_t argument, const void* data)
{
    // Read once, so the whole notification is judged by the same state even if another thread
    // changes it meanwhile.
    const int state = m_iState.load();
    switch (code) {
    case RMA_NOTIFY_OPENED:
        if (state == STATE_OPENING && m_pPlayer) {
            IRMAPlayer* player = m_pPlayer->GetPlayerObject();
            const uint16_t sources = player ? player->GetSourceCount() : 0;
            // Walks the streams of all sources. A source or stream that cannot be read is passed
            // over, and the walk ends early once an open error is recorded.
            for (uint16_t s = 0; s < sources && m_iOpenResult >= 0; ++s) {
                IRMAStreamSource* source = nullptr;
                if (player->GetSource(s, &source) < 0 || !source)
                    continue;
                for (uint16_t i = 0; i < source->GetStreamCount() && m_iOpenResult >= 0; ++i) {
                    IRMAStream* stream = nullptr;
                    IRMAValues* header = nullptr;
                    if (source->GetStream(i, &stream) >= 0 && stream && stream->GetHeader(&header) >= 0 && header) {
                        const char* mime = nullptr;
                        RealMediaStreamIn* target = nullptr;
                        if (header->GetPropertyCString("MimeType", &mime) >= 0 && mime) {
                            // Just the first six characters count, so "audio/x-pn-realaudio" goes
                            // to the audio stream. A type with another prefix has no target and is
                            // ignored. With several streams of one kind, values of a later one
                            // replace those of an earlier one.
                            if (std::strncmp(mime, "audio/", 6) == 0)
                                target = m_pAudio;
                            else if (std::strncmp(mime, "video/", 6) == 0)
                                target = m_pVideo;
                        }
                        if (target) {
                            target->m_szMimeType = mime;
                            uint32_t value = 0;
                            // A property that is missing leaves the stream's value as it was,
                            // since each is stored after its own successful read.
                            if (header->GetPropertyULONG32("StartTime", &value) >= 0)
                                target->m_iStartTime = static_cast<int32_t>(value);
                            if (header->GetPropertyULONG32("AvgBitRate", &value) >= 0)
                                target->SetBitRate(static_cast<int32_t>(value));
                            if (header->GetPropertyULONG32("Duration", &value) >= 0)
                                target->m_iDuration = static_cast<int32_t>(value);
                        }
                    }
                    // Released for skipped streams too, which is why both pointers start as null
                    // in each round.
                    RMARelease(header);
                    RMARelease(stream);
                }
                source->Release();
            }
        }
        // Signalled after the headers are stored, so doOpen finds them complete when it wakes.
        win::SetEvent(m_hOpened);
        break;
    case RMA_NOTIFY_CLOSED:
        g_log.PrintA(kRealLogLevel, kRealLogCategory, "set eof audio close\n");
        // Both streams are marked as ended, so a reader waiting for data does not wait on a closed
        // presentation.
        if (m_pAudio)
            m_pAudio->finish();
        g_log.PrintA(kRealLogLevel, kRealLogCategory, "set eof video close\n");
        if (m_pVideo)
            m_pVideo->finish();
        m_iState = STATE_OPENED;
        break;
    case RMA_NOTIFY_POSLENGTH:
        m_llLength = static_cast<int64_t>(argument);
        break;
    case RMA_NOTIFY_STATISTICS:
        // Codec details are taken during opening, while later statistics change nothing in the
        // streams. They are stored before the event is signalled, as doOpen ends the thread once
        // it wakes.
        if (state == STATE_OPENING && data) {
            const auto* sink = static_cast<const ClientAdviceSinkImpl*>(data);
            if (m_pVideo)
                m_pVideo->SetCodecInfo(sink->m_iVideoCode, sink->m_szVideoCodecName, sink->m_dFrameRate);
            if (m_pAudio)
                m_pAudio->SetCodecInfo(sink->m_iAudioCode, sink->m_szAudioCodecText);
        }
        win::SetEvent(m_hBegan);
        break;
    case RMA_NOTIFY_AUDIO_OPEN:
        if (state == STATE_OPENING && data && m_pAudio) {
            m_pAudio->SetFormat(*static_cast<const RMAAudioFormat*>(data));
            // Signalled after SetFormat, so whoever sees the event finds the format filled in.
            win::SetEvent(m_pAudio->m_hFormat);
        }
        break;
    case RMA_NOTIFY_AUDIO_CLOSE:
        g_log.PrintA(kRealLogLevel, kRealLogCategory, "set eof audio 2\n");
        if (m_pAudio)
            m_pAudio->finish();
        break;
    case RMA_NOTIFY_AUDIO_WRITE: {
        g_log.PrintA(kRealLogLevel, kRealLogCategory, "real control audio out\n");
        const auto* block = static_cast<const RMAAudioData*>(data);
        if (state == STATE_PLAYING && block && m_pAudio) {
            // Block time is scaled up by 1000 and moved by the last seek. A block at 250 after a
            // seek to 2,000,000 gives 250,000 + 2,000,000 = 2,250,000. The 64-bit factor comes
            // first, so the product cannot overflow 32 bits.
            const int64_t time = int64_t{block->ulAudioTime} * 1000 + m_llSeekPosition.load();
            // Mode 1 stores audio and mode 0 stores video. In other modes the block is dropped but
            // still counts for the end test below, which compares in the player's units: 2,250,000
            // is held against the duration as 2,250.
            if (m_iMode == 1 && block->pData)
                m_pAudio->Write(block->pData->GetBuffer(), static_cast<int32_t>(block->pData->GetSize()), time);
            if (time / 1000 >= m_pAudio->m_iDuration) {
                g_log.PrintA(kRealLogLevel, kRealLogCategory, "set eof audio 1\n");
                m_pAudio->finish();
            }
        }
        break;
    }
    case RMA_NOTIFY_VIDEO_FORMAT:
        if (state == STATE_OPENING && data && m_pVideo) {
            m_pVideo->SetFormat(*static_cast<const RMABitmapInfoHeader*>(data));
            win::SetEvent(m_pVideo->m_hFormat);
        }
        break;
    case RMA_NOTIFY_VIDEO_FRAME: {
        g_log.PrintA(kRealLogLevel, kRealLogCategory, "real control video out\n");
        const auto* header = reinterpret_cast<const RMABitmapInfoHeader*>(argument);
        // Frames are taken while paused as well, unlike audio blocks, so a frame that comes in
        // after the pause is not lost.
        if ((state == STATE_PLAYING || state == STATE_PAUSED) && header && data && m_pVideo && m_pPlayer) {
            int64_t size = header->biSizeImage;
            // Some headers leave the image size at 0, and it is then worked out: 320 x 240 at 24
            // bits gives 320 * 240 * 24 / 8 = 230,400 bytes. The height may be negative for
            // top-down images, hence abs.
            if (size == 0)
                size = int64_t{header->biWidth} * std::abs(header->biHeight) * header->biBitCount / 8;
            IRMAPlayer* player = m_pPlayer->GetPlayerObject();
            // Frames carry the player's own play time, so the seek position is not added as it is
            // for audio. It is in the unit of m_iDuration and is multiplied by 1000 for the
            // stream.
            const int64_t time = player ? player->GetCurrentPlayTime() : 0;
            if (m_iMode == 0)
                m_pVideo->Write(static_cast<const uint8_t*>(data), static_cast<int32_t>(size), time * 1000);
            if (time >= m_pVideo->m_iDuration) {
                g_log.PrintA(kRealLogLevel, kRealLogCategory, "set eof 3\n");
                m_pVideo->finish();
            }
        }
        break;
    }
    case RMA_NOTIFY_ERROR:
        // During opening the error is recorded first and then wakes doOpen. In the other states it
        // is ignored here.
        if (state == STATE_OPENING) {
            m_iOpenResult = RC_NOT_SUPPORTED;
            win::SetEvent(m_hOpened);
        }
        break;
    default:
        break;
    }
    return 0;
}

// Asked by the player thread after each engine step. True while a stream is named in m_pRequesting
// and has neither data waiting nor its end reached. False sends the thread to sleep until the next
// command.
bool RealMediaPlayerControl::WantsMore()
{
    // Nobody asks for data (a pause is on its way, or the player only runs for a seek): the
    // player waits for the next command.
    RealMediaStreamIn* stream = m_pRequesting.load();
    return stream && !win::IsSignaled(stream->m_hData) && !win::IsSignaled(stream->m_hEnd);
}

int32_t RealMediaPlayerControl::doPlay(RealMediaStreamIn* stream, int mode)
{
    g_log.PrintA(kRealLogLevel, kRealLogCategory, "real control : do play (mode is %d)\n", mode);
    m_iMode = mode;
    // Named before the player starts, so the player thread knows from its first step whose
    // data it plays for.
    m_pRequesting = stream;
    const int state = m_iState.load();
    if (state == STATE_OPENED || state == STATE_PAUSED) {
        // Set before Play, because data can arrive while that command is still running and
        // OnNotify drops audio blocks unless the state is playing.
        m_iState = STATE_PLAYING;
        const int32_t r = m_pPlayer ? m_pPlayer->Play() : -1;
        if (r < 0) {
            m_pRequesting = nullptr;
            // A failed start leaves the control idle, where doPlay, doStop and doSeek return -1
            // until doOpen has run again.
            m_iState = STATE_IDLE;
            return r;
        }
    } else if (state != STATE_PLAYING) {
        m_pRequesting = nullptr;
        return -1;
    }
    return 0;
}

int32_t RealMediaPlayerControl::doStop()
{
    // Cleared before the pause is sent, so WantsMore turns false and the thread stops asking the
    // engine for more work.
    m_pRequesting = nullptr;
    const int state = m_iState.load();
    if (state == STATE_OPENED || state == STATE_PLAYING) {
        if (m_pPlayer)
            m_pPlayer->Pause();
        // The state becomes paused whatever Pause returns, and a second doStop then returns 0
        // without sending anything.
        m_iState = STATE_PAUSED;
        return 0;
    }
    return state == STATE_PAUSED ? 0 : -1;
}

// Leaves the control paused at the new position, so doPlay has to follow for data to flow.
// Position is in the unit of the stream times, a thousand times finer than the player's.
int32_t RealMediaPlayerControl::doSeek(int64_t position)
{
    const int state = m_iState.load();
    if (state == STATE_OPENED) {
        // After doOpen no thread is running, so the player is started and paused once to have a
        // presentation that can be moved. The null stream and mode -1 make sure nothing from this
        // short run is stored.
        if (doPlay(nullptr, -1) == 0)
            doStop();
    } else if (state == STATE_PLAYING) {
        if (m_pPlayer)
            m_pPlayer->Pause();
        m_iState = STATE_PAUSED;
    } else if (state != STATE_PAUSED) {
        return -1;
    }
    if (m_pPlayer)
        m_pPlayer->Seek(position);
    // At or past the end no data will come, so the stream is ended here. With a duration of
    // 60,000, a position of 60,000,000 gives 60,000 >= 60,000 and finishes it. Audio is tested by
    // its own duration.
    if (m_pVideo && position / 1000 >= m_pVideo->m_iDuration) {
        g_log.PrintA(kRealLogLevel, kRealLogCategory, "set eof 1\n");
        m_pVideo->finish();
    }
    if (m_pAudio && position / 1000 >= m_pAudio->m_iDuration) {
        g_log.PrintA(kRealLogLevel, kRealLogCategory, "set eof audio 4\n");
        m_pAudio->finish();
    }
    // From now on OnNotify adds this to the time of the audio blocks.
    m_llSeekPosition = position;
    return 0;
}

} // namespace bnx
