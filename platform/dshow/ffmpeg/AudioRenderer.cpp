// "Default DirectSound Device": plays 8- and 16-bit PCM (one or two channels) through SDL2 audio
// and is the graph's reference clock, its time taken from what the device has played.
//
// Samples go into a ring buffer that the SDL audio thread drains; Receive waits while the ring
// is full (Stop and flush end the wait), so upstream runs at the device's pace. The renderer is
// ready in pause once it holds data; the end of the stream is reported (EC_COMPLETE) once the
// device has played the ring empty. Without an audio device (SDL cannot open one, even with its
// "dummy" driver) the data is counted and dropped and the clock follows the system time.
//
// Tests and headless runs choose SDL's driver with SDL_AUDIODRIVER ("disk" writes the played
// bytes to SDL_DISKAUDIOFILE at the real rate unless SDL_DISKAUDIODELAY says otherwise;
// "dummy" plays nothing at the real rate).
#include "platform/dshow/RefClock.h"
#include "platform/dshow/Renderer.h"
#include "platform/dshow/ffmpeg/FilterInterfaces.h"
#include "platform/dshow/ffmpeg/Filters.h"
#include "platform/dshow/ffmpeg/LibAv.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace platform::dshow::ffmpeg {

namespace {

// SDL's audio part, started once per process (and left running until the process ends).
bool StartSdlAudio()
{
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] {
        // SDL would otherwise take SIGINT and SIGTERM for a quit event of its own, which no one
        // reads here: the program would no longer end when it is asked to.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
            started = true;
            return;
        }
        LogMessage("Audio renderer: SDL audio unavailable (%s); trying its dummy driver\n", SDL_GetError());
        started = SDL_AudioInit("dummy") == 0;
    });
    return started;
}

class CAudioRenderer;

class CAudioClock final : public CBaseReferenceClock {
public:
    CAudioClock(CAudioRenderer* renderer, IUnknown* outer, HRESULT* phr)
        : CBaseReferenceClock("audio renderer clock", outer, phr), m_renderer(renderer)
    {
    }
    ~CAudioClock() override { StopAdviseThread(); }
    REFERENCE_TIME GetPrivateTime() override;

private:
    CAudioRenderer* m_renderer;
};

class CAudioRenderer final : public CBaseRenderer, public IBasicAudio, public IRendererCounts {
public:
    CAudioRenderer(IUnknown* outer, HRESULT* phr) : CBaseRenderer(CLSID_DSoundRender, "Default DirectSound Device", outer, phr)
    {
        m_clock = new CAudioClock(this, GetOwner(), phr);
        m_clock->NonDelegatingAddRef();
        m_lastSystem = SystemTime100ns();
    }
    ~CAudioRenderer() override
    {
        CloseDevice();
        m_clock->NonDelegatingRelease();
    }

    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IReferenceClock)
            return m_clock->NonDelegatingQueryInterface(riid, ppv);
        if (riid == IID_IBasicAudio)
            return GetInterface(static_cast<IBasicAudio*>(this), ppv);
        if (riid == IID_IRendererCounts)
            return GetInterface(static_cast<IRendererCounts*>(this), ppv);
        return CBaseRenderer::NonDelegatingQueryInterface(riid, ppv);
    }

    HRESULT CheckMediaType(const CMediaType* mt) override
    {
        if (!mt || mt->majortype != MEDIATYPE_Audio || mt->subtype != MEDIASUBTYPE_PCM ||
            mt->formattype != FORMAT_WaveFormatEx || !mt->pbFormat || mt->cbFormat < sizeof(WAVEFORMATEX))
            return S_FALSE;
        const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
        const bool ok = wf->wFormatTag == WAVE_FORMAT_PCM && (wf->wBitsPerSample == 8 || wf->wBitsPerSample == 16) &&
                        wf->nChannels >= 1 && wf->nChannels <= 2 && wf->nSamplesPerSec >= 1000 &&
                        wf->nSamplesPerSec <= 192000 && wf->nBlockAlign == wf->nChannels * wf->wBitsPerSample / 8;
        return ok ? S_OK : S_FALSE;
    }

    HRESULT SetMediaType(const CMediaType* mt) override
    {
        m_format = *reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
        return S_OK;
    }

    HRESULT DoRenderSample(IMediaSample*) override { return S_OK; } // Receive writes the ring itself

    HRESULT OnStartStreaming() override
    {
        m_samples = 0;
        m_bytes = 0;
        OpenDevice();
        return S_OK;
    }

    HRESULT OnStopStreaming() override
    {
        CloseDevice();
        return S_OK;
    }

    HRESULT Pause() override
    {
        CAutoLock lock(&m_InterfaceLock);
        const bool wasRunning = m_State == State_Running;
        HRESULT hr = CBaseRenderer::Pause();
        if (FAILED(hr))
            return hr;
        if (wasRunning)
            SetDeviceRunning(false);
        std::lock_guard ring(m_ringLock);
        if (m_filled > 0 || m_eos) {
            Ready();
            return S_OK;
        }
        return hr;
    }

    HRESULT Run(REFERENCE_TIME tStart) override
    {
        CAutoLock lock(&m_InterfaceLock);
        HRESULT hr = CBaseRenderer::Run(tStart);
        if (FAILED(hr))
            return hr;
        SetDeviceRunning(true);
        CompleteIfPlayedOut();
        return hr;
    }

    HRESULT Stop() override
    {
        {
            std::lock_guard ring(m_ringLock);
            m_abort = true;
        }
        m_space.notify_all();
        HRESULT hr = CBaseRenderer::Stop();
        std::lock_guard ring(m_ringLock);
        m_abort = false;
        m_filled = 0;
        m_eos = false;
        m_eosSent = false;
        return hr;
    }

    HRESULT Receive(IMediaSample* sample) override
    {
        if (!sample)
            return E_POINTER;
        {
            CAutoLock lock(&m_InterfaceLock);
            HRESULT hr = m_pInputPin->CBaseInputPin::Receive(sample);
            if (hr != S_OK)
                return hr;
        }
        BYTE* data = nullptr;
        sample->GetPointer(&data);
        const LONG length = sample->GetActualDataLength();
        if (length > 0 && data) {
            HRESULT hr = Write(data, static_cast<size_t>(length));
            if (hr != S_OK)
                return hr;
        }
        ++m_samples;
        m_bytes += std::max<LONG>(length, 0);
        Position()->RegisterMediaTime(sample);
        if (m_State == State_Paused)
            Ready();
        return S_OK;
    }

    HRESULT EndOfStream() override
    {
        if (m_State == State_Stopped)
            return S_OK;
        {
            std::lock_guard ring(m_ringLock);
            m_eos = true;
        }
        CompleteIfPlayedOut();
        Ready();
        return S_OK;
    }

    HRESULT BeginFlush() override
    {
        {
            std::lock_guard ring(m_ringLock);
            m_abort = true;
            m_filled = 0;
            m_eos = false;
            m_eosSent = false;
        }
        m_space.notify_all();
        return CBaseRenderer::BeginFlush();
    }

    HRESULT EndFlush() override
    {
        {
            std::lock_guard ring(m_ringLock);
            m_abort = false;
        }
        return CBaseRenderer::EndFlush();
    }

    // IBasicAudio: hundredths of a decibel, -10000 (silent) to 0.
    HRESULT put_Volume(LONG volume) override
    {
        if (volume < -10000 || volume > 0)
            return E_INVALIDARG;
        m_volume = volume;
        return S_OK;
    }
    HRESULT get_Volume(LONG* volume) override
    {
        if (!volume)
            return E_POINTER;
        *volume = m_volume;
        return S_OK;
    }
    HRESULT put_Balance(LONG balance) override
    {
        if (balance < -10000 || balance > 10000)
            return E_INVALIDARG;
        m_balance = balance;
        return S_OK;
    }
    HRESULT get_Balance(LONG* balance) override
    {
        if (!balance)
            return E_POINTER;
        *balance = m_balance;
        return S_OK;
    }

    HRESULT GetCounts(LONGLONG* samples, LONGLONG* bytes) override
    {
        if (samples)
            *samples = m_samples;
        if (bytes)
            *bytes = m_bytes;
        return S_OK;
    }

    // The clock's time: what the device played while it runs, the system time otherwise.
    REFERENCE_TIME ClockTime()
    {
        std::lock_guard lock(m_clockLock);
        const REFERENCE_TIME now = SystemTime100ns();
        REFERENCE_TIME delta = now - m_lastSystem;
        if (m_deviceRunning && m_byteRate > 0) {
            const REFERENCE_TIME played = PlayedPosition(now);
            delta = played - m_lastPlayed;
            m_lastPlayed = played;
        }
        m_lastSystem = now;
        m_clockTime += std::max<REFERENCE_TIME>(delta, 0);
        return m_clockTime;
    }

private:
    // Under m_clockLock: the played time, moved on between two device callbacks by the time
    // passed (at most one callback's worth).
    REFERENCE_TIME PlayedPosition(REFERENCE_TIME now) const
    {
        const REFERENCE_TIME base = static_cast<REFERENCE_TIME>(m_playedBytes * UNITS / m_byteRate);
        if (m_lastCallback == 0)
            return base;
        return base + std::clamp<REFERENCE_TIME>(now - m_lastCallback, 0, m_callbackTime);
    }

    void OpenDevice()
    {
        CloseDevice();
        {
            std::lock_guard ring(m_ringLock);
            const size_t second = static_cast<size_t>(m_format.nAvgBytesPerSec);
            m_ring.assign(std::max<size_t>(second / 2, 16384) / std::max<size_t>(m_format.nBlockAlign, 1) *
                              std::max<size_t>(m_format.nBlockAlign, 1),
                          0);
            m_head = 0;
            m_filled = 0;
            m_eos = false;
            m_eosSent = false;
            m_abort = false;
        }
        {
            std::lock_guard lock(m_clockLock);
            m_byteRate = m_format.nAvgBytesPerSec;
            m_playedBytes = 0;
            m_lastCallback = 0;
            m_lastPlayed = 0;
        }
        if (!StartSdlAudio())
            return;
        SDL_AudioSpec want{}, have{};
        want.freq = static_cast<int>(m_format.nSamplesPerSec);
        want.format = m_format.wBitsPerSample == 8 ? AUDIO_U8 : AUDIO_S16SYS;
        want.channels = static_cast<Uint8>(m_format.nChannels);
        want.samples = 1024;
        want.callback = &CAudioRenderer::Callback;
        want.userdata = this;
        m_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (m_device == 0) {
            LogMessage("Audio renderer: no audio device (%s); the sound is dropped\n", SDL_GetError());
            return;
        }
        std::lock_guard lock(m_clockLock);
        m_callbackTime = static_cast<REFERENCE_TIME>(have.samples) * UNITS / std::max(have.freq, 1);
    }

    void CloseDevice()
    {
        if (m_device) {
            SDL_CloseAudioDevice(m_device); // waits for a callback in progress
            m_device = 0;
        }
        std::lock_guard lock(m_clockLock);
        m_deviceRunning = false;
    }

    void SetDeviceRunning(bool running)
    {
        {
            std::lock_guard lock(m_clockLock);
            if (running && !m_deviceRunning && m_byteRate > 0)
                m_lastPlayed = PlayedPosition(SystemTime100ns());
            m_deviceRunning = running && m_device != 0;
            if (running)
                m_lastSystem = SystemTime100ns();
        }
        if (m_device)
            SDL_PauseAudioDevice(m_device, running ? 0 : 1);
        m_clock->PrivateTimeJumped(); // its pace now follows the device, or no longer does
    }

    // Copies into the ring, waiting for room; S_FALSE when a flush or Stop ended the wait.
    HRESULT Write(const BYTE* data, size_t length)
    {
        std::unique_lock ring(m_ringLock);
        if (m_device == 0) {
            return m_abort ? S_FALSE : S_OK; // no device: nothing to play into
        }
        while (length > 0) {
            m_space.wait(ring, [&] { return m_abort || m_filled < m_ring.size(); });
            if (m_abort)
                return S_FALSE;
            const size_t tail = (m_head + m_filled) % m_ring.size();
            const size_t room = std::min(m_ring.size() - m_filled, m_ring.size() - tail);
            const size_t n = std::min(room, length);
            std::memcpy(m_ring.data() + tail, data, n);
            m_filled += n;
            data += n;
            length -= n;
        }
        return S_OK;
    }

    // EC_COMPLETE once the stream ended and the device played everything (or there is none).
    void CompleteIfPlayedOut()
    {
        bool send = false;
        {
            std::lock_guard ring(m_ringLock);
            if (m_eos && !m_eosSent && m_State == State_Running && (m_filled == 0 || m_device == 0)) {
                m_eosSent = true;
                send = true;
            }
        }
        if (send)
            SendEndOfStream();
    }

    static void SDLCALL Callback(void* userdata, Uint8* stream, int len)
    {
        static_cast<CAudioRenderer*>(userdata)->Fill(stream, static_cast<size_t>(len));
    }

    void Fill(Uint8* stream, size_t len)
    {
        const Uint8 silence = m_format.wBitsPerSample == 8 ? 0x80 : 0;
        size_t copied = 0;
        {
            std::lock_guard ring(m_ringLock);
            while (copied < len && m_filled > 0) {
                const size_t n = std::min({len - copied, m_filled, m_ring.size() - m_head});
                std::memcpy(stream + copied, m_ring.data() + m_head, n);
                m_head = (m_head + n) % m_ring.size();
                m_filled -= n;
                copied += n;
            }
        }
        std::memset(stream + copied, silence, len - copied);
        ApplyVolume(stream, copied);
        m_space.notify_all();
        REFERENCE_TIME jump = 0;
        {
            std::lock_guard lock(m_clockLock);
            const REFERENCE_TIME now = SystemTime100ns();
            const REFERENCE_TIME before = m_byteRate > 0 ? PlayedPosition(now) : 0;
            m_playedBytes += len;
            m_lastCallback = now;
            if (m_deviceRunning && m_byteRate > 0)
                jump = PlayedPosition(now) - before;
        }
        // A callback sooner than the device's period moves the clock ahead of the system time;
        // the clock's advises are looked at again then rather than when their sleep ends.
        if (jump > MILLISECONDS)
            m_clock->PrivateTimeJumped();
        CompleteIfPlayedOut();
    }

    void ApplyVolume(Uint8* data, size_t len) const
    {
        const LONG volume = m_volume;
        if (volume == 0)
            return;
        const double gain = volume <= -10000 ? 0.0 : std::pow(10.0, volume / 2000.0);
        if (m_format.wBitsPerSample == 16) {
            auto* s = reinterpret_cast<int16_t*>(data);
            for (size_t i = 0; i < len / 2; ++i)
                s[i] = static_cast<int16_t>(std::lround(s[i] * gain));
        } else {
            for (size_t i = 0; i < len; ++i)
                data[i] = static_cast<Uint8>(128 + std::lround((data[i] - 128) * gain));
        }
    }

    CAudioClock* m_clock = nullptr;
    WAVEFORMATEX m_format{};
    // Opened and closed by the thread that starts and stops streaming, read by the streaming
    // thread (Write) and the EOS check while that happens.
    std::atomic<SDL_AudioDeviceID> m_device{0};

    std::mutex m_ringLock;
    std::condition_variable m_space;
    std::vector<uint8_t> m_ring;
    size_t m_head = 0;
    size_t m_filled = 0;
    bool m_eos = false;
    bool m_eosSent = false;
    bool m_abort = false;

    std::mutex m_clockLock;
    bool m_deviceRunning = false;
    uint64_t m_byteRate = 0;
    uint64_t m_playedBytes = 0;
    REFERENCE_TIME m_lastCallback = 0;
    REFERENCE_TIME m_callbackTime = 0;
    REFERENCE_TIME m_lastPlayed = 0;
    REFERENCE_TIME m_lastSystem = 0;
    REFERENCE_TIME m_clockTime = 0;

    std::atomic<LONG> m_volume{0};
    std::atomic<LONG> m_balance{0};
    std::atomic<LONGLONG> m_samples{0};
    std::atomic<LONGLONG> m_bytes{0};
};

REFERENCE_TIME CAudioClock::GetPrivateTime()
{
    return m_renderer->ClockTime();
}

} // namespace

CUnknown* CreateAudioRenderer(IUnknown* outer, HRESULT* phr)
{
    HRESULT hr = S_OK;
    auto* filter = new CAudioRenderer(outer, &hr);
    if (phr)
        *phr = hr;
    return filter;
}

} // namespace platform::dshow::ffmpeg
