#pragma once
// platform/realmedia/: the RealMedia client and producer libraries, stand-ins of our own on
// FFmpeg in the program folder's RealMedia subfolder.
//
// The RealMedia client engine's object family as the engine's reader calls it and the host's
// callback objects answer it. The library (<program folder>/RealMedia/common/pnen3260.so) is our
// own stand-in; both sides are built from this header. Interface ids have the form
// {xxxxxxxx-0901-11D1-8B06-00A024406D59}.
//
// Contract
// - Interfaces are abstract structs over platform::com::IUnknown with their methods in the
//   order the library's callers know them by; each names its id as kIID. Calls return HRESULTs.
// - Objects are counted: whatever a call hands out carries a reference the caller releases.
// - Texts are UTF-8; a text handed out stays valid while its object lives.
// - Everything runs on the thread that drives the engine (HandlePendingEvents): the player's
//   work and every callback into the host's objects.
// - Times are milliseconds of the presentation. The engine runs on a virtual clock: a playing
//   presentation delivers as fast as the host takes it, and scheduled callbacks fall due by
//   the presentation's time, not the wall clock.
#include "platform/com/Unknown.h"
#include "platform/realmedia/ProducerInterfaces.h"

namespace platform::realmedia {

inline constexpr com::HRESULT RMA_E_NOT_INITIALIZED = com::MakeHResult(0x80040009);
inline constexpr com::HRESULT RMA_E_UNSUPPORTED_FORMAT = com::MakeHResult(0x80040FC1);
inline constexpr com::HRESULT RMA_E_NOT_AUTHORIZED = com::MakeHResult(0x800400CE);
// Error codes the engine reports through the error sinks.
inline constexpr com::HRESULT RMA_E_INVALID_FILE = com::MakeHResult(0x80040004);
inline constexpr com::HRESULT RMA_E_BAD_FORMAT = com::MakeHResult(0x80040005);

struct IRMAPlayer;
struct IRMAAudioDevice;
struct IRMAValues;

struct IRMABuffer : IUnknown {
    static constexpr auto kIID = MakeGuid("00001300-0901-11D1-8B06-00A024406D59");
    virtual const uint8_t* GetBuffer() = 0;
    virtual uint32_t GetSize() = 0;

protected:
    ~IRMABuffer() = default;
};

// Named numbers and texts (stream headers, site properties).
struct IRMAValues : IUnknown {
    static constexpr auto kIID = MakeGuid("00001302-0901-11D1-8B06-00A024406D59");
    virtual HRESULT SetPropertyULONG32(const char* name, uint32_t value) = 0;
    virtual HRESULT GetPropertyULONG32(const char* name, uint32_t* value) = 0;
    virtual HRESULT SetPropertyCString(const char* name, const char* value) = 0;
    virtual HRESULT GetPropertyCString(const char* name, const char** value) = 0;

protected:
    ~IRMAValues() = default;
};

// The client engine: makes and closes players, and does their pending work.
struct IRMAClientEngine : IUnknown {
    static constexpr auto kIID = MakeGuid("00000400-0901-11D1-8B06-00A024406D59");
    virtual HRESULT CreatePlayer(IRMAPlayer** player) = 0;
    virtual HRESULT ClosePlayer(IRMAPlayer* player) = 0;
    // Does one step of the players' work (deliver the next piece of a playing presentation,
    // run a callback that fell due). *more: whether work is left.
    virtual HRESULT HandlePendingEvents(bool* more) = 0;

protected:
    ~IRMAClientEngine() = default;
};

// Which audio device the engine's players write to (asked from the client engine).
struct IRMAAudioDeviceManager : IUnknown {
    static constexpr auto kIID = MakeGuid("0000070A-0901-11D1-8B06-00A024406D59");
    virtual HRESULT Replace(IRMAAudioDevice* device) = 0;
    virtual HRESULT Remove(IRMAAudioDevice* device) = 0;

protected:
    ~IRMAAudioDeviceManager() = default;
};

struct IRMAClientAdviseSink : IUnknown {
    static constexpr auto kIID = MakeGuid("00000B00-0901-11D1-8B06-00A024406D59");
    virtual HRESULT OnPosLength(uint32_t position, uint32_t length) = 0;
    virtual HRESULT OnPresentationOpened() = 0;
    virtual HRESULT OnPresentationClosed() = 0;
    virtual HRESULT OnStatisticsChanged() = 0;
    virtual HRESULT OnPreSeek(uint32_t oldTime, uint32_t newTime) = 0;
    virtual HRESULT OnPostSeek(uint32_t oldTime, uint32_t newTime) = 0;
    virtual HRESULT OnStop() = 0;
    virtual HRESULT OnPause(uint32_t time) = 0;
    virtual HRESULT OnBegin(uint32_t time) = 0;
    virtual HRESULT OnBuffering(uint32_t flags, uint16_t percent) = 0;
    virtual HRESULT OnContacting(const char* host) = 0;

protected:
    ~IRMAClientAdviseSink() = default;
};

// A stream of a presentation and its header ("MimeType", "StartTime", "AvgBitRate", "Duration").
struct IRMAStream : IUnknown {
    static constexpr auto kIID = MakeGuid("00000401-0901-11D1-8B06-00A024406D59");
    virtual HRESULT GetHeader(IRMAValues** header) = 0;

protected:
    ~IRMAStream() = default;
};

struct IRMAStreamSource : IUnknown {
    static constexpr auto kIID = MakeGuid("00000403-0901-11D1-8B06-00A024406D59");
    virtual uint16_t GetStreamCount() = 0;
    virtual HRESULT GetStream(uint16_t index, IRMAStream** stream) = 0;

protected:
    ~IRMAStreamSource() = default;
};

// A player; asked for its statistics registry, scheduler, site manager, common class factory,
// error messages and error-sink control.
struct IRMAPlayer : IUnknown {
    static constexpr auto kIID = MakeGuid("00000402-0901-11D1-8B06-00A024406D59");
    virtual bool IsDone() = 0;
    virtual uint32_t GetCurrentPlayTime() = 0;
    virtual HRESULT OpenURL(const char* url) = 0;
    virtual HRESULT Begin() = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT Pause() = 0;
    virtual HRESULT Seek(uint32_t time) = 0;
    virtual uint16_t GetSourceCount() = 0;
    virtual HRESULT GetSource(uint16_t index, IRMAStreamSource** source) = 0;
    virtual HRESULT SetClientContext(IUnknown* context) = 0;
    virtual HRESULT AddAdviseSink(IRMAClientAdviseSink* sink) = 0;
    virtual HRESULT RemoveAdviseSink(IRMAClientAdviseSink* sink) = 0;

protected:
    ~IRMAPlayer() = default;
};

// The statistics registry: names like "Statistics.Player0.Source0.Stream0.Renderer.CodecName".
enum RMAPropType : uint32_t { PT_UNKNOWN = 0, PT_COMPOSITE = 1, PT_INTEGER = 2, PT_STRING = 3 };

struct IRMARegistry : IUnknown {
    static constexpr auto kIID = MakeGuid("00000600-0901-11D1-8B06-00A024406D59");
    virtual RMAPropType GetTypeByName(const char* name) = 0;
    virtual HRESULT GetIntByName(const char* name, int32_t* value) = 0;
    virtual HRESULT GetStrByName(const char* name, IRMABuffer** value) = 0;

protected:
    ~IRMARegistry() = default;
};

struct IRMACallback : IUnknown {
    static constexpr auto kIID = MakeGuid("00000100-0901-11D1-8B06-00A024406D59");
    virtual HRESULT Func() = 0;

protected:
    ~IRMACallback() = default;
};

struct IRMAScheduler : IUnknown {
    static constexpr auto kIID = MakeGuid("00000101-0901-11D1-8B06-00A024406D59");
    // A handle (never 0) for a callback `ms` after the presentation's current time; 0 when it
    // cannot be scheduled.
    virtual uint32_t RelativeEnter(IRMACallback* callback, uint32_t ms) = 0;
    virtual HRESULT Remove(uint32_t handle) = 0;

protected:
    ~IRMAScheduler() = default;
};

// The audio format record: channels, bits per sample, samples per second, maximum block size.
struct RMAAudioFormat {
    uint16_t uChannels = 0;
    uint16_t uBitsPerSample = 0;
    uint32_t ulSamplesPerSec = 0;
    uint16_t uMaxBlockSize = 0;
};

// One block of decoded sound: its bytes, the audio time of its start (ms), the stream type.
struct RMAAudioData {
    IRMABuffer* pData = nullptr;
    uint32_t ulAudioTime = 0;
    uint32_t uAudioStreamType = 0;
};

struct IRMAAudioDeviceResponse : IUnknown {
    static constexpr auto kIID = MakeGuid("00000701-0901-11D1-8B06-00A024406D59");
    virtual HRESULT OnTimeSync(uint32_t time) = 0;

protected:
    ~IRMAAudioDeviceResponse() = default;
};

struct IRMAAudioDevice : IUnknown {
    static constexpr auto kIID = MakeGuid("00000703-0901-11D1-8B06-00A024406D59");
    virtual HRESULT Open(const RMAAudioFormat* format, IRMAAudioDeviceResponse* response) = 0;
    virtual HRESULT Close(bool flush) = 0;
    virtual HRESULT Resume() = 0;
    virtual HRESULT Pause() = 0;
    virtual HRESULT Write(const RMAAudioData* data) = 0;
    virtual bool InitVolume(uint16_t minimum, uint16_t maximum) = 0;
    virtual HRESULT SetVolume(uint16_t volume) = 0;
    virtual uint16_t GetVolume() = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Drain() = 0;
    virtual HRESULT CheckFormat(const RMAAudioFormat* format) = 0;
    virtual HRESULT GetCurrentAudioTime(uint32_t* time) = 0;

protected:
    ~IRMAAudioDevice() = default;
};

// A picture header: the 40-byte bitmap info header and three colour masks (52 bytes compared).
struct RMABitmapInfoHeader {
    uint32_t biSize = 40;
    int32_t biWidth = 0;
    int32_t biHeight = 0;     // above 0: rows bottom to top
    uint16_t biPlanes = 1;
    uint16_t biBitCount = 0;
    uint32_t biCompression = 0;   // 0: uncompressed RGB
    uint32_t biSizeImage = 0;
    int32_t biXPelsPerMeter = 0;
    int32_t biYPelsPerMeter = 0;
    uint32_t biClrUsed = 0;
    uint32_t biClrImportant = 0;
    uint32_t rcolor = 0;
    uint32_t gcolor = 0;
    uint32_t bcolor = 0;
};
static_assert(sizeof(RMABitmapInfoHeader) == 52);

struct RMARect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct IRMAVideoSurface : IUnknown {
    static constexpr auto kIID = MakeGuid("00002200-0901-11D1-8B06-00A024406D59");
    virtual HRESULT Blt(const uint8_t* image, const RMABitmapInfoHeader* header, const RMARect* dest,
                        const RMARect* source) = 0;
    virtual HRESULT BeginOptimizedBlt(const RMABitmapInfoHeader* header) = 0;
    virtual HRESULT OptimizedBlt(const uint8_t* image, const RMARect* dest, const RMARect* source) = 0;
    virtual HRESULT EndOptimizedBlt() = 0;
    virtual HRESULT GetOptimizedFormat(uint32_t* compression) = 0;
    virtual HRESULT GetPreferredFormat(uint32_t* compression) = 0;

protected:
    ~IRMAVideoSurface() = default;
};

struct IRMASite : IUnknown {
    static constexpr auto kIID = MakeGuid("00000D03-0901-11D1-8B06-00A024406D59");
    virtual HRESULT AttachUser(IUnknown* user) = 0;
    virtual HRESULT DetachUser() = 0;
    virtual HRESULT SetPosition(int32_t x, int32_t y) = 0;
    virtual HRESULT GetPosition(int32_t* x, int32_t* y) = 0;
    virtual HRESULT SetSize(int32_t width, int32_t height) = 0;
    virtual HRESULT GetSize(int32_t* width, int32_t* height) = 0;
    virtual HRESULT DamageRect(const RMARect* rect) = 0;
    virtual HRESULT ForceRedraw() = 0;

protected:
    ~IRMASite() = default;
};

struct IRMASite2 : IUnknown {
    static constexpr auto kIID = MakeGuid("00000D0A-0901-11D1-8B06-00A024406D59");
    virtual HRESULT ShowSite(bool show) = 0;
    virtual bool IsSiteVisible() = 0;
    virtual HRESULT SetZOrder(int32_t z) = 0;
    virtual HRESULT GetZOrder(int32_t* z) = 0;
    virtual HRESULT GetVideoSurface(IRMAVideoSurface** surface) = 0;

protected:
    ~IRMASite2() = default;
};

struct IRMASiteWindowless : IUnknown {
    static constexpr auto kIID = MakeGuid("00000D02-0901-11D1-8B06-00A024406D59");
    virtual HRESULT EventOccurred(void* event) = 0;
    virtual void* GetParentWindow() = 0;

protected:
    ~IRMASiteWindowless() = default;
};

struct IRMASiteSupplier : IUnknown {
    static constexpr auto kIID = MakeGuid("00000D07-0901-11D1-8B06-00A024406D59");
    virtual HRESULT SitesNeeded(uint32_t requestId, IRMAValues* properties) = 0;
    virtual HRESULT SitesNotNeeded(uint32_t requestId) = 0;
    virtual HRESULT BeginChangeLayout() = 0;
    virtual HRESULT DoneChangeLayout() = 0;

protected:
    ~IRMASiteSupplier() = default;
};

struct IRMASiteManager : IUnknown {
    static constexpr auto kIID = MakeGuid("00000D08-0901-11D1-8B06-00A024406D59");
    virtual HRESULT AddSite(IRMASite* site) = 0;
    virtual HRESULT RemoveSite(IRMASite* site) = 0;

protected:
    ~IRMASiteManager() = default;
};

struct IRMACommonClassFactory : IUnknown {
    static constexpr auto kIID = MakeGuid("00000000-0901-11D1-8B06-00A024406D59");
    // IRMAValues::kIID gives a property object.
    virtual HRESULT CreateInstance(REFIID clsid, void** object) = 0;

protected:
    ~IRMACommonClassFactory() = default;
};

struct IRMAErrorSink : IUnknown {
    static constexpr auto kIID = MakeGuid("00000801-0901-11D1-8B06-00A024406D59");
    virtual HRESULT ErrorOccurred(uint8_t severity, uint32_t code, uint32_t userCode, const char* userText,
                                  const char* moreInfoUrl) = 0;

protected:
    ~IRMAErrorSink() = default;
};

struct IRMAErrorMessages : IUnknown {
    static constexpr auto kIID = MakeGuid("00000800-0901-11D1-8B06-00A024406D59");
    // The code's text, or null.
    virtual IRMABuffer* GetErrorText(uint32_t code) = 0;

protected:
    ~IRMAErrorMessages() = default;
};

struct IRMAErrorSinkControl : IUnknown {
    static constexpr auto kIID = MakeGuid("00000802-0901-11D1-8B06-00A024406D59");
    virtual HRESULT AddErrorSink(IRMAErrorSink* sink, uint8_t lowSeverity, uint8_t highSeverity) = 0;
    virtual HRESULT RemoveErrorSink(IRMAErrorSink* sink) = 0;

protected:
    ~IRMAErrorSinkControl() = default;
};

struct IRMAAuthenticationManagerResponse : IUnknown {
    static constexpr auto kIID = MakeGuid("00001A01-0901-11D1-8B06-00A024406D59");
    virtual HRESULT AuthenticationRequestDone(HRESULT result, const char* user, const char* password) = 0;

protected:
    ~IRMAAuthenticationManagerResponse() = default;
};

struct IRMAAuthenticationManager : IUnknown {
    static constexpr auto kIID = MakeGuid("00001A00-0901-11D1-8B06-00A024406D59");
    virtual HRESULT HandleAuthenticationRequest(IRMAAuthenticationManagerResponse* response) = 0;

protected:
    ~IRMAAuthenticationManager() = default;
};

// Entry points of the client library.
using CreateEngineFn = HRESULT (*)(IRMAClientEngine** engine);
using CloseEngineFn = HRESULT (*)(IRMAClientEngine* engine);

} // namespace platform::realmedia
