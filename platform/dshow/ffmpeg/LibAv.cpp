/*
 * Connects FFmpeg's logging, clocks and codec parameters to the filter layer. A process-wide log
 * callback first marks the damage watch registered for the context that reported an error, then
 * passes the message to the debug log if that is wanted. Watches are found through one map under
 * one lock, since FFmpeg may log from its worker threads. Codec parameters travel as a
 * reference-counted object holding a private copy, which readers borrow from the media type.
 */
#include "platform/dshow/ffmpeg/LibAv.h"

#include "platform/win/DebugLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace platform::dshow::ffmpeg {

namespace {

constexpr int kLogLevel = 1;
constexpr int kLogCategory = 55;

// The map borrows its watches: each enters itself on construction and leaves on destruction.
struct DamageWatches {
    std::mutex lock;
    std::unordered_map<const void*, DamageWatch*> byContext;
};

DamageWatches& Watches()
{
    static DamageWatches watches;
    return watches;
}

void LogCallback(void* avcl, int level, const char* format, va_list args)
{
    // Done before the log filter, so damage is noted even when nobody wants the messages. Lower
    // levels are more severe.
    if (level <= AV_LOG_ERROR && avcl)
        NoteLoggedError(avcl);
    if (level > AV_LOG_WARNING || !platform::win::DebugLogWanted(kLogLevel, kLogCategory))
        return;
    char line[1024];
    // Asks for the context's name in front of the text; lines longer than the buffer are cut.
    int prefix = 1;
    av_log_format_line2(avcl, level, format, args, line, sizeof line, &prefix);
    LogMessage("FFmpeg: %s", line);
}

class CodecParametersHolder final : public CUnknown, public ICodecParameters {
public:
    explicit CodecParametersHolder(CodecParametersPtr params) : CUnknown("codec parameters", nullptr), m_params(std::move(params)) {}
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == ICodecParameters::kIID)
            return GetInterface(static_cast<ICodecParameters*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    const AVCodecParameters* Parameters() override { return m_params.get(); }

private:
    CodecParametersPtr m_params;
};

} // namespace

void NoteLoggedError(const void* context)
{
    auto& watches = Watches();
    std::lock_guard lock(watches.lock);
    auto it = watches.byContext.find(context);
    // The flag is set under the lock, so the watch cannot be destroyed between being found and
    // being marked.
    if (it != watches.byContext.end())
        it->second->m_seen.store(true, std::memory_order_relaxed);
}

DamageWatch::DamageWatch(const void* context) : m_context(context)
{
    auto& watches = Watches();
    std::lock_guard lock(watches.lock);
    // One watch per context: a newer one takes the place of the older, which then hears nothing
    // more.
    watches.byContext[context] = this;
}

DamageWatch::~DamageWatch()
{
    auto& watches = Watches();
    std::lock_guard lock(watches.lock);
    auto it = watches.byContext.find(m_context);
    // If a second watch has replaced this one, the entry belongs to it and has to stay.
    if (it != watches.byContext.end() && it->second == this)
        watches.byContext.erase(it);
}

// For example, 90000 ticks of 1/90000 become 10000000. The unknown marker is caught first, as
// scaling would turn it into an ordinary time.
REFERENCE_TIME ToRefTime(int64_t value, AVRational timeBase)
{
    if (value == AV_NOPTS_VALUE || timeBase.den == 0)
        return kNoTime;
    return av_rescale_q(value, timeBase, kRefTimeBase);
}

// The inverse: 10000000 in a 1/1000 time base gives 1000.
int64_t FromRefTime(REFERENCE_TIME value, AVRational timeBase)
{
    if (value == kNoTime || timeBase.num == 0)
        return AV_NOPTS_VALUE;
    return av_rescale_q(value, kRefTimeBase, timeBase);
}

std::string AvErrorText(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

void LogMessage(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    platform::win::DebugLogV(kLogLevel, kLogCategory, format, args);
    va_end(args);
}

void InitLibav()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(&LogCallback); });
}

// The deep copy makes the holder independent of the demuxer's lifetime. Null parameters or a
// failed copy also give null.
IUnknown* CreateCodecParametersHolder(const AVCodecParameters* params)
{
    CodecParametersPtr copy(avcodec_parameters_alloc());
    if (!copy || !params || avcodec_parameters_copy(copy.get(), params) < 0)
        return nullptr;
    auto* holder = new CodecParametersHolder(std::move(copy));
    IUnknown* unknown = nullptr;
    // A new object starts without references; this query takes the one that the caller receives.
    holder->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown));
    return unknown;
}

const AVCodecParameters* CarriedCodecParameters(const AM_MEDIA_TYPE& mt)
{
    if (!mt.pUnk)
        return nullptr;
    ICodecParameters* carried = nullptr;
    // pUnk may hold an object of any kind; one without this interface counts as carrying no
    // parameters.
    if (FAILED(mt.pUnk->QueryInterface(ICodecParameters::kIID, reinterpret_cast<void**>(&carried))) || !carried)
        return nullptr;
    const AVCodecParameters* params = carried->Parameters();
    carried->Release(); // the media type keeps the object alive
    return params;
}

} // namespace platform::dshow::ffmpeg
