#pragma once
// The host's objects that the RealMedia client engine plays a presentation through: the client
// context and the objects it hands out (advise sink, error sink, authentication manager, site
// supplier with its windowless sites and video surfaces) and the audio device. None of them
// plays anything: each turns what the engine hands it into a notification (code, argument,
// data) to the observers attached to it, which is the reader's playback control.
//
// Contract
// - Every call from the client engine comes on the player thread. RMASubject::Attach/Detach may
//   come from another thread; the subject's lock serialises them with Notify, and observers run
//   inside Notify under that lock.
// - Notifications (argument 0 and data null unless stated):
//     0 presentation opened; 1 closed; 2 position and length (argument: length, ms);
//     3 statistics changed (data: the ClientAdviceSinkImpl); 4 began (argument: time, ms);
//     5 stopped; 6 paused (argument: time, ms);
//     0x1000 audio device opened (data: RMAAudioFormat); 0x1001 closed; 0x1002 reset;
//     0x1003 audio block written (data: RMAAudioData);
//     0x2000 a new picture format (data: the 52-byte RMABitmapInfoHeader); 0x2001 pictures end;
//     0x2002 one picture (argument: the stored RMABitmapInfoHeader*, data: the picture bytes);
//     0x9999 an error was reported (argument: severity, data: the uint32_t error code).
// - Trace lines go to the log client (level 99, category 99), never to the standard streams.
// - Authentication is refused with 0x800400CE without asking anyone: nothing is read from the
//   standard input.
#include "platform/realmedia/ClientInterfaces.h"
#include "platform/realmedia/Counted.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace bnx {

namespace rma = platform::realmedia;

constexpr int RMA_NOTIFY_OPENED = 0;
constexpr int RMA_NOTIFY_CLOSED = 1;
constexpr int RMA_NOTIFY_POSLENGTH = 2;
constexpr int RMA_NOTIFY_STATISTICS = 3;
constexpr int RMA_NOTIFY_BEGIN = 4;
constexpr int RMA_NOTIFY_STOP = 5;
constexpr int RMA_NOTIFY_PAUSE = 6;
constexpr int RMA_NOTIFY_AUDIO_OPEN = 0x1000;
constexpr int RMA_NOTIFY_AUDIO_CLOSE = 0x1001;
constexpr int RMA_NOTIFY_AUDIO_RESET = 0x1002;
constexpr int RMA_NOTIFY_AUDIO_WRITE = 0x1003;
constexpr int RMA_NOTIFY_VIDEO_FORMAT = 0x2000;
constexpr int RMA_NOTIFY_VIDEO_END = 0x2001;
constexpr int RMA_NOTIFY_VIDEO_FRAME = 0x2002;
constexpr int RMA_NOTIFY_ERROR = 0x9999;

// Log level and category of the RealMedia engine's trace lines.
inline constexpr int kRealLogLevel = 99;
inline constexpr int kRealLogCategory = 99;

// The object's interface T (with a reference), or null.
template <class T> T* RMAAsk(platform::com::IUnknown* object)
{
    T* p = nullptr;
    if (object && object->QueryInterface(T::kIID, reinterpret_cast<void**>(&p)) < 0)
        p = nullptr;
    return p;
}

template <class T> void RMARelease(T*& p)
{
    if (p)
        p->Release();
    p = nullptr;
}

class RMAObserver {
public:
    virtual int OnNotify(int code, intptr_t argument, const void* data) = 0;
    // Whether the player should go on playing: false once what was asked for has come, so the
    // player thread waits for the next command instead of playing on ahead of the reader.
    virtual bool WantsMore() { return true; }

protected:
    ~RMAObserver() = default;
};

class RMASubject {
public:
    virtual ~RMASubject() = default;
    // Appends the observer unless it is attached already.
    void Attach(RMAObserver* observer);
    // Removes every entry of the observer.
    void Detach(RMAObserver* observer);
    void Notify(int code, intptr_t argument = 0, const void* data = nullptr);
    size_t ObserverCount();

private:
    std::mutex m_lock;
    std::vector<RMAObserver*> m_observers;
};

// The trace lines of the callback objects.
void RMATrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

class ClientAdviceSinkImpl final : public rma::Counted<rma::IRMAClientAdviseSink>, public RMASubject {
public:
    explicit ClientAdviceSinkImpl(rma::IRMAPlayer* player);

    rma::HRESULT OnPosLength(uint32_t position, uint32_t length) override;
    rma::HRESULT OnPresentationOpened() override;
    rma::HRESULT OnPresentationClosed() override;
    rma::HRESULT OnStatisticsChanged() override;
    rma::HRESULT OnPreSeek(uint32_t oldTime, uint32_t newTime) override;
    rma::HRESULT OnPostSeek(uint32_t oldTime, uint32_t newTime) override;
    rma::HRESULT OnStop() override;
    rma::HRESULT OnPause(uint32_t time) override;
    rma::HRESULT OnBegin(uint32_t time) override;
    rma::HRESULT OnBuffering(uint32_t flags, uint16_t percent) override;
    rma::HRESULT OnContacting(const char* host) override;

    // The values of the last statistics walk (-1 codes and rate when none was found).
    std::string m_szAudioCodecText;
    int32_t m_iAudioCode = -1;
    std::string m_szVideoCodecName;
    int32_t m_iVideoCode = -1;
    double m_dFrameRate = -1;


private:
    ~ClientAdviceSinkImpl() override;
    void ReadRendererValues(const std::string& key);

    rma::IRMAPlayer* m_pPlayer = nullptr;
    rma::IRMARegistry* m_pRegistry = nullptr;
};

struct AudioServices {
    bool open = false;
    uint32_t time = 0;   // ms
    rma::RMAAudioFormat format;
    void Open(const rma::RMAAudioFormat& f)
    {
        format = f;
        time = 0;
        open = true;
    }
    void Close() { open = false; }
    void Reset() { time = 0; }
    void Write(const uint8_t* data, uint32_t size, uint32_t audioTime);
};

class AudioDeviceImpl final : public rma::Counted<rma::IRMAAudioDevice, rma::IRMACallback>, public RMASubject {
public:
    explicit AudioDeviceImpl(rma::IRMAPlayer* player);

    rma::HRESULT Open(const rma::RMAAudioFormat* format, rma::IRMAAudioDeviceResponse* response) override;
    rma::HRESULT Close(bool flush) override;
    rma::HRESULT Resume() override;
    rma::HRESULT Pause() override;
    rma::HRESULT Write(const rma::RMAAudioData* data) override;
    bool InitVolume(uint16_t, uint16_t) override { return true; }
    rma::HRESULT SetVolume(uint16_t volume) override
    {
        m_uVolume = volume;
        return 0;
    }
    uint16_t GetVolume() override { return m_uVolume; }
    rma::HRESULT Reset() override;
    rma::HRESULT Drain() override;
    rma::HRESULT CheckFormat(const rma::RMAAudioFormat*) override { return 0; }
    rma::HRESULT GetCurrentAudioTime(uint32_t* time) override;
    rma::HRESULT Func() override;

    // Drops the player and the scheduler (before the player is closed).
    void Shutdown();
    uint32_t GetInterval() const { return m_uInterval; }
    size_t QueuedBlocks() const { return m_Queue.size(); }

private:
    struct Block {
        rma::IRMABuffer* buffer;
        uint32_t time;
        uint32_t type;
    };
    ~AudioDeviceImpl() override;
    void Schedule();

    rma::IRMAAudioDeviceResponse* m_pResponse = nullptr;
    uint16_t m_uVolume = 100;
    bool m_bPaused = false;
    bool m_bOpen = false;
    AudioServices m_Services;
    rma::IRMAPlayer* m_pPlayer = nullptr;
    rma::IRMAScheduler* m_pScheduler = nullptr;
    uint32_t m_uCallback = 0;
    std::deque<Block> m_Queue;
    bool m_bFirstWrite = true;
    uint32_t m_uInterval = 100;
};

class AuthenticationManagerImpl final : public rma::Counted<rma::IRMAAuthenticationManager> {
public:
    rma::HRESULT HandleAuthenticationRequest(rma::IRMAAuthenticationManagerResponse* response) override;
};

class WindowlessSiteImpl;

class VideoSurfaceImpl final : public rma::Counted<rma::IRMAVideoSurface>, public RMASubject {
public:
    explicit VideoSurfaceImpl(WindowlessSiteImpl* site) : m_pSite(site) {}

    rma::HRESULT Blt(const uint8_t* image, const rma::RMABitmapInfoHeader* header, const rma::RMARect* dest,
                     const rma::RMARect* source) override;
    rma::HRESULT BeginOptimizedBlt(const rma::RMABitmapInfoHeader* header) override;
    rma::HRESULT OptimizedBlt(const uint8_t* image, const rma::RMARect* dest, const rma::RMARect* source) override;
    rma::HRESULT EndOptimizedBlt() override;
    rma::HRESULT GetOptimizedFormat(uint32_t* compression) override;
    rma::HRESULT GetPreferredFormat(uint32_t* compression) override;

    void ForgetSite() { m_pSite = nullptr; }

private:
    // Room for a bitmap header with 256 palette entries; 52 bytes are compared and copied.
    std::array<uint8_t, 1064> m_Format{};
    WindowlessSiteImpl* m_pSite;
};

// Only marks that the supplier made the site: it blits nothing.
class BltServiceImpl final : public rma::Counted<rma::IRMAVideoSurface> {
public:
    rma::HRESULT Blt(const uint8_t*, const rma::RMABitmapInfoHeader*, const rma::RMARect*, const rma::RMARect*) override
    {
        return platform::com::E_FAIL;
    }
    rma::HRESULT BeginOptimizedBlt(const rma::RMABitmapInfoHeader*) override { return platform::com::E_NOTIMPL; }
    rma::HRESULT OptimizedBlt(const uint8_t*, const rma::RMARect*, const rma::RMARect*) override
    {
        return platform::com::E_NOTIMPL;
    }
    rma::HRESULT EndOptimizedBlt() override { return platform::com::E_NOTIMPL; }
    rma::HRESULT GetOptimizedFormat(uint32_t*) override { return platform::com::E_NOTIMPL; }
    rma::HRESULT GetPreferredFormat(uint32_t*) override { return platform::com::E_NOTIMPL; }
};

class WindowlessSiteImpl final : public rma::Counted<rma::IRMASite, rma::IRMASite2, rma::IRMASiteWindowless> {
public:
    explicit WindowlessSiteImpl(rma::IRMAPlayer* player);

    rma::HRESULT AttachUser(platform::com::IUnknown* user) override;
    rma::HRESULT DetachUser() override;
    rma::HRESULT SetPosition(int32_t x, int32_t y) override;
    rma::HRESULT GetPosition(int32_t* x, int32_t* y) override;
    rma::HRESULT SetSize(int32_t width, int32_t height) override;
    rma::HRESULT GetSize(int32_t* width, int32_t* height) override;
    rma::HRESULT DamageRect(const rma::RMARect*) override { return 0; }
    rma::HRESULT ForceRedraw() override { return 0; }
    rma::HRESULT ShowSite(bool show) override
    {
        m_bVisible = show;
        return 0;
    }
    bool IsSiteVisible() override { return m_bVisible; }
    rma::HRESULT SetZOrder(int32_t z) override
    {
        m_iZ = z;
        return 0;
    }
    rma::HRESULT GetZOrder(int32_t* z) override;
    rma::HRESULT GetVideoSurface(rma::IRMAVideoSurface** surface) override;
    rma::HRESULT EventOccurred(void*) override { return platform::com::E_NOTIMPL; }
    void* GetParentWindow() override { return nullptr; }

    void SetBltService(BltServiceImpl* service);
    bool HasBltService() const { return m_pBlt != nullptr; }
    bool HasClipRegion() const { return m_iWidth > 0 && m_iHeight > 0; }
    rma::IRMAValues* Properties() const { return m_pProperties; }
    // Attaches (detaches) the control to the site's video surface.
    void Attach(RMAObserver* control);
    void Detach(RMAObserver* control);
    // Takes the surface away before the site goes.
    void Close();

private:
    ~WindowlessSiteImpl() override;

    platform::com::IUnknown* m_pUser = nullptr;
    rma::IRMAValues* m_pProperties = nullptr;
    VideoSurfaceImpl* m_pSurface = nullptr;
    BltServiceImpl* m_pBlt = nullptr;
    int32_t m_iWidth = 0, m_iHeight = 0, m_iX = 0, m_iY = 0, m_iZ = 0;
    bool m_bVisible = true;
};

class SiteSupplierImpl final : public rma::Counted<rma::IRMASiteSupplier> {
public:
    explicit SiteSupplierImpl(rma::IRMAPlayer* player);

    rma::HRESULT SitesNeeded(uint32_t requestId, rma::IRMAValues* properties) override;
    rma::HRESULT SitesNotNeeded(uint32_t requestId) override;
    rma::HRESULT BeginChangeLayout() override { return 0; }
    rma::HRESULT DoneChangeLayout() override { return 0; }

    void Attach(RMAObserver* control);
    void Detach(RMAObserver* control);
    // Removes every site and drops the player's objects.
    void Shutdown();
    size_t SiteCount() const { return m_Sites.size(); }

private:
    ~SiteSupplierImpl() override;

    rma::IRMASiteManager* m_pSiteManager = nullptr;
    rma::IRMAPlayer* m_pPlayer = nullptr;
    std::map<uint32_t, WindowlessSiteImpl*> m_Sites;
    RMAObserver* m_pControl = nullptr;
};

class ErrorSinkImpl final : public rma::Counted<rma::IRMAErrorSink>, public RMASubject {
public:
    explicit ErrorSinkImpl(rma::IRMAPlayer* player);
    rma::HRESULT ErrorOccurred(uint8_t severity, uint32_t code, uint32_t userCode, const char* userText,
                               const char* moreInfoUrl) override;
    void Shutdown();

private:
    ~ErrorSinkImpl() override;
    rma::IRMAPlayer* m_pPlayer = nullptr;
};

class ClientContextImpl final : public rma::Counted<platform::com::IUnknown> {
public:
    ClientContextImpl() = default;
    // Makes the error sink, site supplier, advise sink and authentication manager.
    bool Init(rma::IRMAPlayer* player);
    void Attach(RMAObserver* observer);
    void Detach(RMAObserver* observer);
    // Drops the four objects (their player references go with them).
    void Close();

    ClientAdviceSinkImpl* AdviseSink() const { return m_pAdviseSink; }
    ErrorSinkImpl* ErrorSink() const { return m_pErrorSink; }
    SiteSupplierImpl* SiteSupplier() const { return m_pSiteSupplier; }

protected:
    rma::HRESULT QueryMore(platform::com::REFIID iid, void** ppv) override;

private:
    ~ClientContextImpl() override { Close(); }
    ClientAdviceSinkImpl* m_pAdviseSink = nullptr;
    ErrorSinkImpl* m_pErrorSink = nullptr;
    AuthenticationManagerImpl* m_pAuth = nullptr;
    SiteSupplierImpl* m_pSiteSupplier = nullptr;
};

} // namespace bnx
