/*
 * Turns calls from the RealMedia client engine into notifications for attached observers, and
 * rebuilds enough state (codec values, audio clock, picture format, sites) to make them
 * meaningful. The context's Init makes the sinks and the site supplier; Attach then passes an
 * observer to them, and QueryMore lets the engine find them by interface. Pictures reach observers
 * through a surface owned by a site, which the supplier makes on request. Audio blocks are
 * announced as soon as they are written, then queued so that scheduler callbacks can report their
 * times back at playing pace. Player references are counted, so the Shutdown and Close methods
 * exist to drop them while the engine may still hold the objects.
 */
#include "engines/realmedia/RealMediaCallbacks.h"

#include "foundation/log/LogClient.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bnx {

using namespace platform::realmedia;
using platform::com::E_FAIL;
using platform::com::E_INVALIDARG;
using platform::com::E_OUTOFMEMORY;
using platform::com::IUnknown;
using platform::com::S_OK;

void RMATrace(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    g_log.VPrintA(kRealLogLevel, kRealLogCategory, format, args);
    va_end(args);
}

void RMASubject::Attach(RMAObserver* observer)
{
    std::lock_guard lock(m_lock);
    if (observer && std::find(m_observers.begin(), m_observers.end(), observer) == m_observers.end())
        m_observers.push_back(observer);
}

void RMASubject::Detach(RMAObserver* observer)
{
    std::lock_guard lock(m_lock);
    std::erase(m_observers, observer);
}

// Observers run with the subject's lock held, and std::mutex is not recursive: an OnNotify must
// not call Attach, Detach, Notify or ObserverCount on the same subject. In return, once Detach has
// returned on another thread, the observer is no longer being called by this subject and can be
// destroyed.
void RMASubject::Notify(int code, intptr_t argument, const void* data)
{
    std::lock_guard lock(m_lock);
    for (RMAObserver* o : m_observers)
        o->OnNotify(code, argument, data);
}

size_t RMASubject::ObserverCount()
{
    std::lock_guard lock(m_lock);
    return m_observers.size();
}

// ---- advise sink ----

ClientAdviceSinkImpl::ClientAdviceSinkImpl(IRMAPlayer* player) : m_pPlayer(player)
{
    if (m_pPlayer) {
        m_pPlayer->AddRef();
        // The registry is fetched before AddAdviseSink, so it is in place for a statistics
        // callback that arrives as soon as the sink is known to the player. It stays null if the
        // player does not offer it.
        m_pRegistry = RMAAsk<IRMARegistry>(m_pPlayer);
        m_pPlayer->AddAdviseSink(this);
    }
}

ClientAdviceSinkImpl::~ClientAdviceSinkImpl()
{
    RMARelease(m_pRegistry);
    RMARelease(m_pPlayer);
}

// Only the length goes to observers; the position appears in the trace line alone.
HRESULT ClientAdviceSinkImpl::OnPosLength(uint32_t position, uint32_t length)
{
    Notify(RMA_NOTIFY_POSLENGTH, static_cast<intptr_t>(length));
    RMATrace("OnPosLength(%ld, %ld)\n", static_cast<long>(position), static_cast<long>(length));
    return 0;
}

HRESULT ClientAdviceSinkImpl::OnPresentationOpened()
{
    Notify(RMA_NOTIFY_OPENED);
    RMATrace("OnPresentationOpened()\n");
    return 0;
}

HRESULT ClientAdviceSinkImpl::OnPresentationClosed()
{
    Notify(RMA_NOTIFY_CLOSED);
    RMATrace("OnPresentationClosed()\n");
    return 0;
}

// Reads the codec values under one registry key into the public members. A value that is missing
// here leaves the member alone, so over a whole walk the last key that has a value wins.
void ClientAdviceSinkImpl::ReadRendererValues(const std::string& key)
{
    bool hadText = false;
    bool hadName = false;
    IRMABuffer* buffer = nullptr;
    // The buffer's size may count a terminating NUL or bytes after it, so the string is cut at the
    // first NUL. Without a NUL the full size is kept.
    auto text = [](IRMABuffer* b) {
        std::string s(reinterpret_cast<const char*>(b->GetBuffer()), b->GetSize());
        s.resize(strnlen(s.c_str(), s.size()));
        return s;
    };
    // RMARelease also nulls the pointer, so one buffer variable can serve all the lookups below
    // without a stale value passing the null check.
    if (m_pRegistry->GetStrByName((key + ".Renderer.CodecText").c_str(), &buffer) >= 0 && buffer) {
        m_szAudioCodecText = text(buffer);
        hadText = true;
        RMARelease(buffer);
    }
    if (m_pRegistry->GetStrByName((key + ".Renderer.CodecName").c_str(), &buffer) >= 0 && buffer) {
        m_szVideoCodecName = text(buffer);
        hadName = true;
        RMARelease(buffer);
    }
    int32_t number = 0;
    // The rate may be stored as an integer or as text. The integer is tried first; for text,
    // strtod takes the leading number, so "29.97" gives 29.97, and text that does not start with a
    // number gives 0.
    const std::string rates = key + ".Renderer.AllFrameRates";
    if (m_pRegistry->GetIntByName(rates.c_str(), &number) >= 0) {
        m_dFrameRate = number;
    } else if (m_pRegistry->GetStrByName(rates.c_str(), &buffer) >= 0 && buffer) {
        m_dFrameRate = std::strtod(text(buffer).c_str(), nullptr);
        RMARelease(buffer);
    }
    bool haveCode = false;
    int32_t code = 0;
    const std::string fourcc = key + ".Renderer.CodecFourCC";
    if (m_pRegistry->GetIntByName(fourcc.c_str(), &number) >= 0) {
        code = number;
        haveCode = true;
    } else if (m_pRegistry->GetStrByName(fourcc.c_str(), &buffer) >= 0 && buffer) {
        // The first four bytes as a number, the first byte lowest.
        uint32_t value = 0;
        // The bytes 'R' 'V' '1' '0' (0x52 0x56 0x31 0x30) give 0x30315652. A buffer shorter than
        // four bytes leaves the upper bytes 0.
        const uint8_t* bytes = buffer->GetBuffer();
        for (uint32_t i = 0; i < 4 && i < buffer->GetSize(); ++i)
            value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
        code = static_cast<int32_t>(value);
        haveCode = true;
        RMARelease(buffer);
    }
    // The code itself does not say whether it is audio or video. The key's other values decide: a
    // codec text marks audio, a codec name marks video, and the text wins if both are there. With
    // neither, the code is dropped.
    if (haveCode) {
        if (hadText)
            m_iAudioCode = code;
        else if (hadName)
            m_iVideoCode = code;
    }
}

// Walks the registry's statistics tree afresh and then hands the sink itself to the observers.
HRESULT ClientAdviceSinkImpl::OnStatisticsChanged()
{
    RMATrace("OnStatisticsChanged():\n");
    // Everything is reset first, so values from an earlier presentation cannot survive a walk that
    // finds less. Without a registry the observers still get the notification, with these reset
    // values.
    m_szAudioCodecText.clear();
    m_szVideoCodecName.clear();
    m_iAudioCode = m_iVideoCode = -1;
    m_dFrameRate = -1;
    if (m_pRegistry) {
        // Every level only while its key is a composite key; numbers start at 0 under each
        // player and each source.
        char key[256];
        // The inner loops overwrite key, which does no harm because each level formats it again
        // before its own test. The first number that is not a composite key ends its level, so a
        // gap in the numbering hides what follows it.
        for (long player = 0;; ++player) {
            std::snprintf(key, sizeof key, "%s.Player%ld", "Statistics", player);
            if (m_pRegistry->GetTypeByName(key) != PT_COMPOSITE)
                break;
            ReadRendererValues(key);
            for (long source = 0;; ++source) {
                std::snprintf(key, sizeof key, "%s.Player%ld.Source%ld", "Statistics", player, source);
                if (m_pRegistry->GetTypeByName(key) != PT_COMPOSITE)
                    break;
                ReadRendererValues(key);
                for (long stream = 0;; ++stream) {
                    std::snprintf(key, sizeof key, "%s.Player%ld.Source%ld.Stream%ld", "Statistics", player, source,
                                  stream);
                    if (m_pRegistry->GetTypeByName(key) != PT_COMPOSITE)
                        break;
                    ReadRendererValues(key);
                }
            }
        }
    }
    // The pointer passes as const void*, so an observer must cast it back to ClientAdviceSinkImpl
    // and not to one of its base classes, whose address may differ. The next walk overwrites the
    // values, so they should be read during the call.
    Notify(RMA_NOTIFY_STATISTICS, 0, this);
    return 0;
}

HRESULT ClientAdviceSinkImpl::OnPreSeek(uint32_t oldTime, uint32_t newTime)
{
    RMATrace("OnPreSeek(%ld, %ld)\n", static_cast<long>(oldTime), static_cast<long>(newTime));
    return 0;
}

HRESULT ClientAdviceSinkImpl::OnPostSeek(uint32_t oldTime, uint32_t newTime)
{
    RMATrace("OnPostSeek(%ld, %ld)\n", static_cast<long>(oldTime), static_cast<long>(newTime));
    return 0;
}

HRESULT ClientAdviceSinkImpl::OnStop()
{
    Notify(RMA_NOTIFY_STOP);
    RMATrace("OnStop()\n");
    return 0;
}

HRESULT ClientAdviceSinkImpl::OnPause(uint32_t time)
{
    Notify(RMA_NOTIFY_PAUSE, static_cast<intptr_t>(time));
    RMATrace("OnPause(%ld)\n", static_cast<long>(time));
    return 0;
}

HRESULT ClientAdviceSinkImpl::OnBegin(uint32_t time)
{
    Notify(RMA_NOTIFY_BEGIN, static_cast<intptr_t>(time));
    RMATrace("OnBegin(%ld)\n", static_cast<long>(time));
    return 0;
}

HRESULT ClientAdviceSinkImpl::OnBuffering(uint32_t flags, uint16_t percent)
{
    RMATrace("OnBuffering(%ld, %d)\n", static_cast<long>(flags), percent);
    return 0;
}

HRESULT ClientAdviceSinkImpl::OnContacting(const char* host)
{
    RMATrace("OnContacting(\"%s\")\n", host ? host : "");
    return 0;
}

// ---- audio device ----

void AudioServices::Write(const uint8_t*, uint32_t size, uint32_t audioTime)
{
    RMATrace("audioOut (time = %d, size = %d\n", static_cast<int>(audioTime), static_cast<int>(size));
    time = audioTime;
}

AudioDeviceImpl::AudioDeviceImpl(IRMAPlayer* player) : m_pPlayer(player)
{
    if (m_pPlayer) {
        m_pPlayer->AddRef();
        m_pScheduler = RMAAsk<IRMAScheduler>(m_pPlayer);
    }
}

AudioDeviceImpl::~AudioDeviceImpl() { Shutdown(); }

// Drain comes first because it needs the scheduler to remove a pending callback. Afterwards Open
// is refused, since the player is gone. No close notification is sent, and the destructor's second
// call finds nothing left to do.
void AudioDeviceImpl::Shutdown()
{
    Drain();
    RMARelease(m_pResponse);
    RMARelease(m_pScheduler);
    RMARelease(m_pPlayer);
    m_bOpen = false;
}

// One stream at a time: a device that is open or still holds a response refuses another Open until
// Close has run.
HRESULT AudioDeviceImpl::Open(const RMAAudioFormat* format, IRMAAudioDeviceResponse* response)
{
    if (m_bOpen || m_pResponse || !m_pPlayer)
        return RMA_E_NOT_INITIALIZED;
    if (!format || !response)
        return E_INVALIDARG;
    response->AddRef();
    m_pResponse = response;
    m_Services.Open(*format);
    Notify(RMA_NOTIFY_AUDIO_OPEN, 0, format);
    // Makes the first Write work out the callback interval for the new format.
    m_bFirstWrite = true;
    m_bOpen = true;
    m_bPaused = false;
    return S_OK;
}

// Observers get the block at once; the queue only paces the time reports to the engine. Writing is
// allowed while paused: the block waits until Resume.
HRESULT AudioDeviceImpl::Write(const RMAAudioData* data)
{
    if (!data)
        return E_INVALIDARG;
    if (!m_bOpen)
        return RMA_E_NOT_INITIALIZED;
    if (!m_pResponse)
        return E_FAIL;
    if (m_bFirstWrite) {
        // One full block's play time.
        const RMAAudioFormat& f = m_Services.format;
        // Bits per second. With 16 bits, 44100 Hz, 2 channels and blocks of 4096 bytes this is
        // 1411200, and 4096 * 8000 / 1411200 gives 23 ms; 8000 is 8 bits per byte times 1000 ms.
        // The interval is at least 1, and a format with a zero field keeps the previous one, 100
        // at the start.
        const uint64_t perSecond = uint64_t{f.uBitsPerSample} * f.ulSamplesPerSec * f.uChannels;
        if (perSecond > 0)
            m_uInterval = static_cast<uint32_t>(std::max<uint64_t>(1, uint64_t{f.uMaxBlockSize} * 8000 / perSecond));
        m_bFirstWrite = false;
    }
    RMAAudioData copy = *data;
    Notify(RMA_NOTIFY_AUDIO_WRITE, 0, &copy);
    // The queue owns one reference to each buffer, given back by Func or Drain. A null buffer is
    // queued too, so its time is still reported.
    if (copy.pData)
        copy.pData->AddRef();
    m_Queue.push_back({copy.pData, copy.ulAudioTime, copy.uAudioStreamType});
    Schedule();
    return S_OK;
}

// Keeps at most one callback pending; m_uCallback is 0 when there is none. If the scheduler gives
// back 0, nothing is pending and a later call tries again.
void AudioDeviceImpl::Schedule()
{
    if (m_uCallback == 0 && m_pScheduler)
        m_uCallback = m_pScheduler->RelativeEnter(this, m_uInterval);
}

// The scheduler's callback: handles one block, reports its time and enters the next callback while
// blocks remain.
HRESULT AudioDeviceImpl::Func()
{
    // The callback has fired, so its handle is spent. Left set, it would stop Schedule from
    // entering another and the queue would stall.
    m_uCallback = 0;
    if (m_bPaused || m_Queue.empty())
        return S_OK;
    // The block leaves the queue before the response is called, so a Drain made from OnTimeSync
    // cannot release its buffer a second time.
    Block block = m_Queue.front();
    m_Queue.pop_front();
    m_Services.Write(block.buffer ? block.buffer->GetBuffer() : nullptr, block.buffer ? block.buffer->GetSize() : 0,
                     block.time);
    // The response is null after a Close without flush; the remaining blocks then run out without
    // time reports.
    if (m_pResponse)
        m_pResponse->OnTimeSync(m_Services.time);
    if (block.buffer)
        block.buffer->Release();
    if (!m_Queue.empty())
        Schedule();
    return S_OK;
}

// Keeps the queue and stops only the callback, so Resume goes on with the same block.
HRESULT AudioDeviceImpl::Pause()
{
    if (!m_bOpen || m_bPaused)
        return RMA_E_NOT_INITIALIZED;
    if (m_uCallback && m_pScheduler)
        m_pScheduler->Remove(m_uCallback);
    m_uCallback = 0;
    m_bPaused = true;
    return S_OK;
}

HRESULT AudioDeviceImpl::Resume()
{
    if (!m_bOpen || !m_bPaused)
        return RMA_E_NOT_INITIALIZED;
    m_bPaused = false;
    // Nothing to pace yet; the next Write schedules the callback.
    if (m_Queue.empty())
        return S_OK;
    Schedule();
    // No callback could be entered, so the device goes back to paused and Resume can be tried
    // again.
    if (m_uCallback == 0) {
        m_bPaused = true;
        return E_FAIL;
    }
    return S_OK;
}

// Throws away the queued blocks and sets the clock to 0. The device stays open, and the next Write
// works out the interval again.
HRESULT AudioDeviceImpl::Reset()
{
    m_bPaused = false;
    m_Services.Reset();
    Drain();
    Notify(RMA_NOTIFY_AUDIO_RESET);
    m_bFirstWrite = true;
    return S_OK;
}

// Discards the queue, it does not play it out: the buffers are released, and neither the clock nor
// the response hears of their times.
HRESULT AudioDeviceImpl::Drain()
{
    for (Block& b : m_Queue)
        if (b.buffer)
            b.buffer->Release();
    m_Queue.clear();
    if (m_uCallback && m_pScheduler)
        m_pScheduler->Remove(m_uCallback);
    m_uCallback = 0;
    return S_OK;
}

// With flush the queued blocks are discarded; without it they stay, and a pending callback goes on
// emptying the queue after the device is closed.
HRESULT AudioDeviceImpl::Close(bool flush)
{
    if (!m_bOpen)
        return RMA_E_NOT_INITIALIZED;
    RMARelease(m_pResponse);
    if (flush)
        Drain();
    m_Services.Close();
    m_bOpen = false;
    Notify(RMA_NOTIFY_AUDIO_CLOSE);
    return S_OK;
}

// The time of the last block handled by Func, not of the last one written; 0 while the device is
// closed.
HRESULT AudioDeviceImpl::GetCurrentAudioTime(uint32_t* time)
{
    if (!time)
        return E_INVALIDARG;
    *time = m_bOpen ? m_Services.time : 0;
    return S_OK;
}

// ---- authentication ----

HRESULT AuthenticationManagerImpl::HandleAuthenticationRequest(IRMAAuthenticationManagerResponse* response)
{
    // Nobody is asked: a program of ours has no console to ask on, and reading the standard
    // input would block the player thread. Every request is refused.
    if (!response)
        return E_INVALIDARG;
    return response->AuthenticationRequestDone(RMA_E_NOT_AUTHORIZED, nullptr, nullptr);
}

// ---- pictures ----

HRESULT VideoSurfaceImpl::BeginOptimizedBlt(const RMABitmapInfoHeader* header)
{
    if (!header)
        return RMA_E_NOT_INITIALIZED;
    // Both conditions must hold for a refusal: uncompressed pictures pass at any bit depth, and
    // 24-bit ones pass whatever their compression value.
    if (header->biCompression != 0 && header->biBitCount != 24)
        return RMA_E_UNSUPPORTED_FORMAT;
    // Observers hear of a format only when the header differs from the stored one, so repeating
    // the same header for each picture costs no extra notification.
    if (std::memcmp(m_Format.data(), header, sizeof(RMABitmapInfoHeader)) != 0) {
        std::memcpy(m_Format.data(), header, sizeof(RMABitmapInfoHeader));
        Notify(RMA_NOTIFY_VIDEO_FORMAT, 0, header);
    }
    return S_OK;
}

// Hands the picture to the observers whole; both rectangles are ignored. It fails once the site
// has been closed, and also until the site has been given a positive size.
HRESULT VideoSurfaceImpl::OptimizedBlt(const uint8_t* image, const RMARect*, const RMARect*)
{
    RMATrace("\tVideoSurfaceImpl::OptimizedBlt\n");
    if (!m_pSite || !m_pSite->HasBltService() || !m_pSite->HasClipRegion())
        return RMA_E_NOT_INITIALIZED;
    // The argument points into this surface, and the next format change or EndOptimizedBlt
    // rewrites it, so an observer that needs the header later must copy it.
    Notify(RMA_NOTIFY_VIDEO_FRAME, reinterpret_cast<intptr_t>(m_Format.data()), image);
    return S_OK;
}

// A run of Blt calls with one header gives one format notification and then one frame notification
// per picture.
HRESULT VideoSurfaceImpl::Blt(const uint8_t* image, const RMABitmapInfoHeader* header, const RMARect* dest,
                              const RMARect* source)
{
    const HRESULT hr = BeginOptimizedBlt(header);
    if (hr < 0)
        return hr;
    return OptimizedBlt(image, dest, source);
}

HRESULT VideoSurfaceImpl::EndOptimizedBlt()
{
    // Clearing the stored header makes the next BeginOptimizedBlt announce its format again, even
    // if it is the same as before.
    m_Format.fill(0);
    Notify(RMA_NOTIFY_VIDEO_END);
    return S_OK;
}

// Gives 0 when no format is stored, because the header bytes are then all zero.
HRESULT VideoSurfaceImpl::GetOptimizedFormat(uint32_t* compression)
{
    if (!compression)
        return E_INVALIDARG;
    *compression = reinterpret_cast<const RMABitmapInfoHeader*>(m_Format.data())->biCompression;
    return S_OK;
}

HRESULT VideoSurfaceImpl::GetPreferredFormat(uint32_t* compression)
{
    if (!compression)
        return E_INVALIDARG;
    *compression = 0;
    return S_OK;
}

// ---- sites ----

WindowlessSiteImpl::WindowlessSiteImpl(IRMAPlayer* player)
{
    // A missing factory or a failed CreateInstance leaves the properties null, so users of
    // Properties() must check for that. The reference from CreateInstance is kept until the
    // destructor.
    if (auto* factory = RMAAsk<IRMACommonClassFactory>(player)) {
        void* object = nullptr;
        if (factory->CreateInstance(IRMAValues::kIID, &object) >= 0)
            m_pProperties = static_cast<IRMAValues*>(object);
        factory->Release();
    }
    // The surface gets a plain pointer back to the site without a reference; a counted one would
    // keep the two alive in a ring. Close has to clear it for that reason.
    m_pSurface = new VideoSurfaceImpl(this);
}

WindowlessSiteImpl::~WindowlessSiteImpl()
{
    Close();
    RMARelease(m_pProperties);
}

// GetVideoSurface hands out references, so the surface can outlive the site. ForgetSite makes its
// later OptimizedBlt calls fail instead of following a dead pointer. Calling Close again does
// nothing more.
void WindowlessSiteImpl::Close()
{
    if (m_pSurface) {
        m_pSurface->ForgetSite();
        m_pSurface->Release();
        m_pSurface = nullptr;
    }
    RMARelease(m_pBlt);
    RMARelease(m_pUser);
}

// A site has one user at a time; DetachUser must come before another AttachUser.
HRESULT WindowlessSiteImpl::AttachUser(IUnknown* user)
{
    if (!user)
        return E_INVALIDARG;
    if (m_pUser)
        return RMA_E_NOT_INITIALIZED;
    user->AddRef();
    m_pUser = user;
    return S_OK;
}

HRESULT WindowlessSiteImpl::DetachUser()
{
    RMARelease(m_pUser);
    return S_OK;
}

HRESULT WindowlessSiteImpl::SetPosition(int32_t x, int32_t y)
{
    m_iX = x;
    m_iY = y;
    return S_OK;
}

HRESULT WindowlessSiteImpl::GetPosition(int32_t* x, int32_t* y)
{
    if (!x || !y)
        return E_INVALIDARG;
    *x = m_iX;
    *y = m_iY;
    return S_OK;
}

// Negative values are ignored as well, and the result is S_OK either way. The size starts as 0 by
// 0, and the surface refuses pictures until both sides are positive.
HRESULT WindowlessSiteImpl::SetSize(int32_t width, int32_t height)
{
    // A zero width or height leaves the size as it is.
    if (width > 0 && height > 0) {
        m_iWidth = width;
        m_iHeight = height;
    }
    return S_OK;
}

HRESULT WindowlessSiteImpl::GetSize(int32_t* width, int32_t* height)
{
    if (!width || !height)
        return E_INVALIDARG;
    *width = m_iWidth;
    *height = m_iHeight;
    return S_OK;
}

HRESULT WindowlessSiteImpl::GetZOrder(int32_t* z)
{
    if (!z)
        return E_INVALIDARG;
    *z = m_iZ;
    return S_OK;
}

// The caller receives its own reference and must release it. After Close there is no surface and
// the call fails.
HRESULT WindowlessSiteImpl::GetVideoSurface(IRMAVideoSurface** surface)
{
    if (!surface || !m_pSurface)
        return E_INVALIDARG;
    m_pSurface->AddRef();
    *surface = m_pSurface;
    return S_OK;
}

// The site takes its own reference, so the caller may release the service straight afterwards, as
// SitesNeeded does.
void WindowlessSiteImpl::SetBltService(BltServiceImpl* service)
{
    RMARelease(m_pBlt);
    m_pBlt = service;
    if (m_pBlt)
        m_pBlt->AddRef();
}

void WindowlessSiteImpl::Attach(RMAObserver* control)
{
    if (m_pSurface)
        m_pSurface->Attach(control);
}

void WindowlessSiteImpl::Detach(RMAObserver* control)
{
    if (m_pSurface)
        m_pSurface->Detach(control);
}

SiteSupplierImpl::SiteSupplierImpl(IRMAPlayer* player) : m_pPlayer(player)
{
    if (m_pPlayer) {
        m_pPlayer->AddRef();
        m_pSiteManager = RMAAsk<IRMASiteManager>(m_pPlayer);
    }
}

SiteSupplierImpl::~SiteSupplierImpl() { Shutdown(); }

void SiteSupplierImpl::Shutdown()
{
    // Each call erases the entry it is given, which ends the loop. The site manager must still be
    // held here, or the sites would be closed without being removed from it.
    while (!m_Sites.empty())
        SitesNotNeeded(m_Sites.begin()->first);
    RMARelease(m_pSiteManager);
    RMARelease(m_pPlayer);
    m_pControl = nullptr;
}

// Makes a site for the request, names it, adds it to the player and, if that succeeds, records it
// under the request's id.
HRESULT SiteSupplierImpl::SitesNeeded(uint32_t requestId, IRMAValues* properties)
{
    if (!properties)
        return E_INVALIDARG;
    if (!m_pSiteManager)
        return E_FAIL;
    auto* site = new WindowlessSiteImpl(m_pPlayer);
    auto* blt = new BltServiceImpl;
    site->SetBltService(blt);
    // The site now holds the only reference, so the service goes when the site closes.
    blt->Release();
    if (IRMAValues* siteProperties = site->Properties()) {
        const char* text = nullptr;
        // "playto" takes precedence and becomes the site's "channel"; only without it does "name"
        // become the "LayoutGroup". With neither, the site stays unnamed.
        if (properties->GetPropertyCString("playto", &text) >= 0 && text)
            siteProperties->SetPropertyCString("channel", text);
        else if (properties->GetPropertyCString("name", &text) >= 0 && text)
            siteProperties->SetPropertyCString("LayoutGroup", text);
    }
    const HRESULT hr = m_pSiteManager->AddSite(site);
    if (hr >= 0) {
        // The control may have been attached before this site existed, so the supplier remembers
        // it and passes it on here.
        if (m_pControl)
            site->Attach(m_pControl);
        auto it = m_Sites.find(requestId);
        // A repeated id replaces its site: the old one is removed, closed and released so that it
        // is not left in the site manager without an entry in the map. The map owns the reference
        // each new site starts with.
        if (it != m_Sites.end()) {
            m_pSiteManager->RemoveSite(it->second);
            it->second->Close();
            it->second->Release();
            it->second = site;
        } else {
            m_Sites[requestId] = site;
        }
    } else {
        site->Close();
        site->Release();
    }
    return hr;
}

HRESULT SiteSupplierImpl::SitesNotNeeded(uint32_t requestId)
{
    auto it = m_Sites.find(requestId);
    if (it == m_Sites.end())
        return E_INVALIDARG;
    WindowlessSiteImpl* site = it->second;
    // The entry goes before the site manager is called, so the map no longer offers a site that is
    // being taken down. The map's reference lives on in the local pointer until the Release below.
    m_Sites.erase(it);
    if (m_pSiteManager)
        m_pSiteManager->RemoveSite(site);
    site->Close();
    site->Release();
    return S_OK;
}

// One control is remembered for sites made later, the latest one given; existing sites add it
// beside those already attached.
void SiteSupplierImpl::Attach(RMAObserver* control)
{
    m_pControl = control;
    for (auto& [id, site] : m_Sites)
        site->Attach(control);
}

void SiteSupplierImpl::Detach(RMAObserver* control)
{
    if (m_pControl == control)
        m_pControl = nullptr;
    for (auto& [id, site] : m_Sites)
        site->Detach(control);
}

// ---- errors ----

ErrorSinkImpl::ErrorSinkImpl(IRMAPlayer* player) : m_pPlayer(player)
{
    if (m_pPlayer)
        m_pPlayer->AddRef();
}

ErrorSinkImpl::~ErrorSinkImpl() { Shutdown(); }

void ErrorSinkImpl::Shutdown() { RMARelease(m_pPlayer); }

// The message text is only traced. Observers get the severity and the code, and have to look up
// any wording themselves.
HRESULT ErrorSinkImpl::ErrorOccurred(uint8_t severity, uint32_t code, uint32_t userCode, const char* userText,
                                     const char* moreInfoUrl)
{
    // Stands when the player has been dropped, offers no messages, or has no text for this code.
    std::string text = "(unknown error)";
    if (auto* messages = RMAAsk<IRMAErrorMessages>(m_pPlayer)) {
        if (IRMABuffer* buffer = messages->GetErrorText(code)) {
            text.assign(reinterpret_cast<const char*>(buffer->GetBuffer()), buffer->GetSize());
            text.resize(strnlen(text.c_str(), text.size()));
            buffer->Release();
        }
        messages->Release();
    }
    RMATrace("Report(%d, 0x%x, \"%s\", %ld, \"%s\", \"%s\")\n", severity, code,
             userText && *userText ? userText : "(NULL)", static_cast<long>(userCode),
             moreInfoUrl && *moreInfoUrl ? moreInfoUrl : "(NULL)", text.c_str());
    // The observers get the address of this local, so the code must be read before OnNotify
    // returns.
    const uint32_t copy = code;
    Notify(RMA_NOTIFY_ERROR, severity, &copy);
    return S_OK;
}

// ---- client context ----

bool ClientContextImpl::Init(IRMAPlayer* player)
{
    // A second Init replaces the four objects. The new ones have no observers, so Attach has to be
    // called after each Init.
    Close();
    m_pErrorSink = new ErrorSinkImpl(player);
    m_pSiteSupplier = new SiteSupplierImpl(player);
    m_pAdviseSink = new ClientAdviceSinkImpl(player);
    m_pAuth = new AuthenticationManagerImpl;
    return true;
}

// Reaches only the objects that exist now, and not the audio device, which is a subject of its own
// and needs a separate Attach.
void ClientContextImpl::Attach(RMAObserver* observer)
{
    if (m_pSiteSupplier)
        m_pSiteSupplier->Attach(observer);
    if (m_pAdviseSink)
        m_pAdviseSink->Attach(observer);
    if (m_pErrorSink)
        m_pErrorSink->Attach(observer);
}

void ClientContextImpl::Detach(RMAObserver* observer)
{
    if (m_pSiteSupplier)
        m_pSiteSupplier->Detach(observer);
    if (m_pAdviseSink)
        m_pAdviseSink->Detach(observer);
    if (m_pErrorSink)
        m_pErrorSink->Detach(observer);
}

void ClientContextImpl::Close()
{
    // The engine may still hold references to these objects, so releasing them might not destroy
    // them. Shutdown makes them let go of the player and the sites regardless. The advise sink
    // gives up its player reference only in its destructor.
    if (m_pSiteSupplier)
        m_pSiteSupplier->Shutdown();
    if (m_pErrorSink)
        m_pErrorSink->Shutdown();
    RMARelease(m_pErrorSink);
    RMARelease(m_pSiteSupplier);
    RMARelease(m_pAdviseSink);
    RMARelease(m_pAuth);
}

HRESULT ClientContextImpl::QueryMore(platform::com::REFIID iid, void** ppv)
{
    // The casts choose the interface base through which each object is asked. An object not yet
    // made stays null through its cast and is skipped; the first one that knows the interface
    // answers.
    IUnknown* objects[] = {static_cast<IRMAClientAdviseSink*>(m_pAdviseSink), static_cast<IRMAErrorSink*>(m_pErrorSink),
                           static_cast<IRMAAuthenticationManager*>(m_pAuth),
                           static_cast<IRMASiteSupplier*>(m_pSiteSupplier)};
    for (IUnknown* o : objects)
        if (o && o->QueryInterface(iid, ppv) >= 0)
            return S_OK;
    return platform::com::E_NOINTERFACE;
}

} // namespace bnx
