#include "tools/convertjob/ConvertRun.h"

#include "engine/dshow/DSCodecs.h"
#include "engine/dshow/DSReader.h"
#include "engine/dshow/DSWriter.h"
#include "engine/factory/EngineFactory.h"
#include "engine/model/AVEngine.h"
#include "engine/model/AVFormat.h"
#include "engine/model/ConversionJob.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/FilterParamSets.h"
#include "engine/model/FmtParamSet.h"
#include "engine/model/SrcFile.h"
#include "engine/model/StreamInfo.h"
#include "foundation/sys/FileStamp.h"
#include "foundation/threads/Subject.h"
#include "graphs/DShowMediaEditor.h"
#include "graphs/GenDShowSource.h"
#include "platform/dshow/DShow.h"
#include "platform/dshow/ErrorText.h"
#include "platform/win/Messages.h"
#include "tools/common/Unreadable.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace convertjob {

using namespace bnx;
using namespace platform::com;
using namespace platform::dshow;

namespace {

constexpr uint32_t kWriterMessage = 1038;

bool EqualsNoCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

template <typename Codec>
std::string NameOf(const Codec* codec)
{
    std::string name;
    codec->GetIntCodecName(name);
    return name;
}

// A codec by id or by name among those the format offers. A codec the engine has but the format
// does not offer is refused in words, naming what it offers: the writers take only those.
// Null with the sentence in `why` when there is none.
template <typename Codec>
Codec* FindCodec(const std::string& key, const char* kind, const CAVFormat& format, const std::vector<Codec*>& offered,
                 const std::vector<std::unique_ptr<Codec>>& all, std::shared_mutex& lock, std::string* why)
{
    char* end = nullptr;
    const long id = std::strtol(key.c_str(), &end, 0);
    const bool byId = !key.empty() && *end == '\0';
    auto matches = [&](const Codec* c) { return byId ? c->GetCodecID() == id : EqualsNoCase(NameOf(c), key); };
    for (Codec* c : offered)
        if (matches(c))
            return c;
    std::string name;
    {
        std::shared_lock guard(lock);
        for (const auto& c : all)
            if (name.empty() && matches(c.get()))
                name = NameOf(c.get());
    }
    if (name.empty()) {
        *why = std::string("no ") + kind + " codec \"" + key + "\"";
        return nullptr;
    }
    std::string formatName;
    format.GetFormatName(formatName);
    std::string list;
    for (size_t i = 0; i < offered.size(); ++i)
        list += (i ? (i + 1 == offered.size() ? " or \"" : ", \"") : "\"") + NameOf(offered[i]) + "\"";
    *why = "the " + formatName + " format does not offer the " + kind + " codec \"" + name + "\"" +
           (offered.empty() ? std::string("; it carries no ") + kind : "; it offers " + list);
    return nullptr;
}

// The row of an audio codec's table that fits the request: same rate and channels with the
// asked bit rate, else the first such row of 16 bits, else the first such row. Null when the
// codec lists nothing at that rate and channel count.
const AudioConstraint* FindAudioRow(const CAudioCodec* codec, int32_t rate, int32_t channels, int64_t bitRate)
{
    const AudioConstraint* rows = codec ? codec->GetRunTimeParamSets() : nullptr;
    if (!rows)
        return nullptr;
    const AudioConstraint* sixteen = nullptr;
    const AudioConstraint* first = nullptr;
    for (const AudioConstraint* r = rows; r->iSampleRate != -1; ++r) {
        if (r->iSampleRate != rate || r->nChannels != channels)
            continue;
        if (bitRate > 0 && (r->iBitRate == bitRate || int64_t(r->iValue3) * 8 == bitRate))
            return r;
        if (!sixteen && (r->nBitsPerSample == 16 || r->nBitsPerSample == ANY_U16))
            sixteen = r;
        if (!first)
            first = r;
    }
    return sixteen ? sixteen : first;
}

// The writer's face toward an editor: the job keeps the pass and progress, internal passes post
// their end to a queue of ours.
class JobEditor final : public IWriterEditor {
public:
    explicit JobEditor(CConversionJob& job) : m_job(job) {}
    void SetProgress(int32_t pass, float progress) override
    {
        m_job.SetProgress(pass, progress);
        // The internal pass reports from its own thread: keep the furthest point it reached.
        float seen = m_internalProgress.load();
        while (m_internalPass.load() && progress > seen && !m_internalProgress.compare_exchange_weak(seen, progress)) {
        }
    }
    void StartInternalPass() { m_internalPass = true; }
    float InternalProgress() const { return m_internalProgress.load(); }
    platform::win::WindowRef GetNotifyWindow() const override { return m_queue; }
    uint32_t GetNotifyMessage() const override { return kWriterMessage; }
    platform::win::MessageQueue& Queue() { return *m_queue; }

private:
    CConversionJob& m_job;
    std::atomic<bool> m_internalPass{false};
    std::atomic<float> m_internalProgress{-1.0f};
    std::shared_ptr<platform::win::MessageQueue> m_queue = std::make_shared<platform::win::MessageQueue>();
};

struct GraphEnd {
    LONG code = 0;          // EC_COMPLETE, EC_ERRORABORT, EC_USERABORT; 0 when the time ran out
    HRESULT error = S_OK;   // the abort's HRESULT
    int signal = 0;         // the stop signal that ended the pass
};

// The stop signal caught so far, 0 while none.
int StopRequested(const Options& o)
{
    return o.stopSignal ? o.stopSignal->load() : 0;
}

// Said once the job's own stop has run and its files are gone.
int Stopped(int signal, std::FILE* err)
{
    const char* name = signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : strsignal(signal);
    std::fprintf(err, "convertjob: stopped by %s; the job's files are removed\n", name);
    return 128 + signal;
}

// How long a wait on the job's thread may last: a stop signal is seen within it.
constexpr auto kStopPoll = std::chrono::milliseconds(100);

// A pass's limit counts from its last progress, not from its start: a long source on a slow
// or busy machine takes as long as it needs, and a job that goes no further still ends. Progress
// is a position further than any before in the pass, or a writer's report of a share further
// than any before.
class ProgressDeadline {
public:
    explicit ProgressDeadline(int seconds) : m_limit(std::chrono::seconds(seconds)) { Restart(); }
    // A new pass (or the conversion after a scan): its positions start again from 0.
    void Restart()
    {
        m_deadline = std::chrono::steady_clock::now() + m_limit;
        m_furthest = 0;
        m_share = 0;
    }
    void Position(int64_t position) { Note(position, m_furthest); }
    void Share(float percent) { Note(static_cast<int64_t>(double(percent) * 1000.0), m_share); }
    std::chrono::steady_clock::time_point At() const { return m_deadline; }
    bool Passed(std::chrono::steady_clock::time_point now) const { return now >= m_deadline; }
    // How often the pass is asked how far it has come: a few times within the limit.
    std::chrono::milliseconds LookEvery() const
    {
        return std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(m_limit) / 4,
                          std::chrono::milliseconds(100), std::chrono::milliseconds(1000));
    }

private:
    void Note(int64_t value, int64_t& seen)
    {
        if (value > seen) {
            m_deadline = std::chrono::steady_clock::now() + m_limit;
            seen = value;
        }
    }
    std::chrono::seconds m_limit;
    std::chrono::steady_clock::time_point m_deadline;
    int64_t m_furthest = 0, m_share = 0;
};

// Runs the graph without a clock (as fast as the filters go) until it ends or the time is up.
GraphEnd RunGraph(IGraphBuilder* graph, int pass, const Options& options, std::FILE* out)
{
    GraphEnd end;
    ComPtr<IMediaFilter> filter;
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEvent> events;
    ComPtr<IMediaSeeking> seeking;
    graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&filter));
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
    graph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking));
    if (!filter || !control || !events) {
        end.code = EC_ERRORABORT;
        end.error = E_NOINTERFACE;
        return end;
    }
    filter->SetSyncSource(nullptr);
    if (pass > 0 && seeking) {
        LONGLONG zero = 0;
        seeking->SetPositions(&zero, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
    }
    const HRESULT run = control->Run();
    if (FAILED(run)) {
        end.code = EC_ERRORABORT;
        end.error = run;
        return end;
    }
    LONGLONG duration = 0;
    if (!seeking || FAILED(seeking->GetDuration(&duration)))
        duration = 0;
    const auto start = std::chrono::steady_clock::now();
    ProgressDeadline deadline(options.timeoutSeconds);
    auto nextLook = start + deadline.LookEvery();
    auto nextReport = start + std::chrono::seconds(1);
    while (!end.code && !deadline.Passed(std::chrono::steady_clock::now())) {
        if ((end.signal = StopRequested(options)) != 0)
            break;
        LONG code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        if (events->GetEvent(&code, &p1, &p2, kStopPoll.count()) == S_OK) {
            if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT)
                end.code = code;
            if (code == EC_ERRORABORT)
                end.error = static_cast<HRESULT>(p1);
            events->FreeEventParams(code, p1, p2);
        }
        const auto now = std::chrono::steady_clock::now();
        if (seeking && now >= nextLook) {
            nextLook = now + deadline.LookEvery();
            LONGLONG position = 0;
            if (SUCCEEDED(seeking->GetCurrentPosition(&position)))
                deadline.Position(position);
        }
        if (!options.quiet && !end.code && now >= nextReport) {
            nextReport = now + std::chrono::seconds(1);
            LONGLONG position = 0;
            if (duration > 0 && seeking && SUCCEEDED(seeking->GetCurrentPosition(&position)) && position > 0)
                std::fprintf(out, "pass %d: %.0f%%\n", pass + 1, 100.0 * double(position) / double(duration));
            else
                std::fprintf(out, "pass %d: %llds\n", pass + 1,
                             static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count()));
            std::fflush(out);
        }
    }
    control->Stop();
    return end;
}

std::string Hex(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(hr));
    return text;
}

// The engines answer the disk-full code for any writer that cannot go on (an outside encoder that
// died or fell silent too), so the words follow what the destination's file system says: a full
// disk only when it has no room left, the file size limit when one is set.
std::string WhyWritingStopped(const std::string& destination)
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        return "the destination reached the file size limit";
    std::filesystem::path folder = std::filesystem::path(destination).parent_path();
    if (folder.empty())
        folder = ".";
    struct statvfs fs {};
    constexpr unsigned long long kRoomLeft = 16ull << 20;
    if (destination.empty() || ::statvfs(folder.c_str(), &fs) != 0 ||
        static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < kRoomLeft)
        return "the destination's disk is full";
    return "the writer failed (the destination's disk has room)";
}

// What an aborted job's code means to the user, in words; the engines' event name when it has
// none. Every engine reports the same codes for its destination.
std::string AbortText(HRESULT hr, const char* otherwise, const std::string& destination)
{
    switch (static_cast<uint32_t>(hr)) {
    case 0x80070070u:
        return WhyWritingStopped(destination);
    case 0x80070005u:
        return "access to the destination was denied";
    case 0x80070003u:
        return "the destination's folder does not exist";
    default:
        break;
    }
    std::string text = platform::dshow::AMGetErrorText(hr);
    if (text.empty())
        return otherwise;
    if (text.back() == '.')
        text.pop_back();
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return std::string(otherwise) + ": " + text;
}

// Everything one job holds, torn down in the order the graph needs: the graph stopped, the
// writer and the reader destroyed through their engines, then the graph released.
struct Job {
    CConversionJob job;
    std::unique_ptr<CAVFormat> ownFormat;   // format 51, which no engine lists
    ComPtr<IGraphBuilder> graph;
    IDSReader* readerFace = nullptr;
    CAVReader* reader = nullptr;
    IDSWriter* writerFace = nullptr;
    CAVWriter* writer = nullptr;
    std::vector<std::string> destinations;
    std::map<std::string, FileStamp> before;

    ~Job() { Teardown(); }
    void Teardown()
    {
        if (graph) {
            ComPtr<IMediaControl> control;
            if (SUCCEEDED(graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control))))
                control->Stop();
        }
        if (writer) {
            if (auto* ds = dynamic_cast<CDSWriter*>(writer))
                destinations = ds->GetDestinationFiles();
            if (writer->m_pEngine)
                writer->m_pEngine->DestroyWriter(writer);
            else
                delete writer;
            writer = nullptr;
            writerFace = nullptr;
        }
        if (reader) {
            reader->EndReading();
            if (reader->m_pEngine)
                reader->m_pEngine->DestroyReader(reader);
            else
                delete reader;
            reader = nullptr;
            readerFace = nullptr;
        }
        if (graph) {
            // Filters hold the files they write until they leave the graph.
            ComPtr<IEnumFilters> list;
            std::vector<ComPtr<IBaseFilter>> filters;
            if (SUCCEEDED(graph->EnumFilters(&list))) {
                IBaseFilter* f = nullptr;
                while (list->Next(1, &f, nullptr) == S_OK) {
                    ComPtr<IBaseFilter> held;
                    held.Attach(f);
                    filters.push_back(held);
                }
            }
            for (auto& f : filters)
                graph->RemoveFilter(f.Get());
            graph = nullptr;
        }
    }
    // Removes every destination the job touched: files that were not there before, or that it
    // changed. A file that was there before and was never touched stays.
    void RemoveDestinations(std::FILE* err)
    {
        std::vector<std::string> names = destinations;
        if (names.empty())
            names.push_back(job.GetDestFile()->GetDestFileName());
        for (const auto& name : names) {
            const FileStamp now = StampOf(name);
            if (!now.existed)
                continue;
            auto it = before.find(name);
            if (it != before.end() && it->second == now)
                continue;
            std::error_code ec;
            if (std::filesystem::remove(name, ec))
                std::fprintf(err, "convertjob: removed %s\n", name.c_str());
        }
    }
};

int Fail(Job& job, std::FILE* err, const std::string& what, HRESULT hr, bool aborted = false,
         const std::string& destination = {})
{
    if (aborted)
        std::fprintf(err, "convertjob: the conversion was aborted: %s (%s)\n",
                     AbortText(hr, what.c_str(), destination).c_str(),
                     Hex(hr).c_str());
    else
        std::fprintf(err, "convertjob: %s failed (%s)\n", what.c_str(), Hex(hr).c_str());
    job.Teardown();
    job.RemoveDestinations(err);
    return 1;
}

// Why the destination cannot be written, with the code the system gives for it; empty when its
// folder exists and takes files (and an existing destination may be replaced).
std::string DestinationProblem(const std::string& destination)
{
    const std::filesystem::path path(destination);
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return "its folder " + folder.string() + ": " + std::strerror(errno) + " (" + Hex(HRESULT(0x80070003)) + ")";
    if (!S_ISDIR(st.st_mode))
        return folder.string() + " is not a folder (" + Hex(HRESULT(0x80070003)) + ")";
    // access() also answers for a read-only file system, where write bits alone would not.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return "access denied to its folder " + folder.string() + ": " + std::strerror(errno) + " (" +
               Hex(HRESULT(0x80070005)) + ")";
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return "access denied: it is a folder (" + Hex(HRESULT(0x80070005)) + ")";
        if (::access(path.c_str(), W_OK) != 0)
            return "access denied: " + std::string(std::strerror(errno)) + " (" + Hex(HRESULT(0x80070005)) + ")";
    }
    return {};
}

// The source stream to map for a type: the asked index or the first stream of the type.
CSrcStream* PickStream(CSrcFile& file, int32_t type, const StreamOptions& so)
{
    if (so.disabled)
        return nullptr;
    if (so.sourceIndex >= 0) {
        CSrcStream* s = file.GetStream(so.sourceIndex);
        return s && s->GetStreamType() == type ? s : nullptr;
    }
    for (int32_t i = 0; i < file.GetStreamCount(); ++i)
        if (file.GetStream(i)->GetStreamType() == type)
            return file.GetStream(i);
    return nullptr;
}

// The picture sizes a DVD's video may have (NTSC and PAL lines).
bool IsDvdPictureSize(int32_t width, int32_t height)
{
    static constexpr std::pair<int32_t, int32_t> kSizes[] = {{720, 480}, {704, 480}, {352, 480}, {352, 240},
                                                             {720, 576}, {704, 576}, {352, 576}, {352, 288}};
    return std::find(std::begin(kSizes), std::end(kSizes), std::pair{width, height}) != std::end(kSizes);
}

void FillVideo(CExtVideoInfo& p, const CAVFormat& format, const CSrcStream& source, const Options& o)
{
    format.GetDefaultVideoInfo(p);
    const CBasicVideoInfo* src = source.GetVideoInfo();
    p.m_iWidth = o.width > 0 ? o.width : (src ? src->m_iWidth : p.m_iWidth);
    p.m_iHeight = o.height > 0 ? o.height : (src ? src->m_iHeight : p.m_iHeight);
    const bool sizeGiven = o.width > 0 || o.height > 0;
    // A DVD takes only DVD picture sizes: without a given size, a source of another size is
    // scaled to the full picture of the format's standard (NTSC 720x480, PAL 720x576), as the
    // DirectShow engine's DVD encoder does on its own; the NEC plug-in refuses any other size.
    const int32_t id = format.GetFormatID();
    const bool dvdScaled = !sizeGiven && (id == FORMAT_ID_DVD_NTSC || id == FORMAT_ID_DVD_PAL) &&
                           !IsDvdPictureSize(p.m_iWidth, p.m_iHeight);
    if (dvdScaled) {
        p.m_iWidth = 720;
        p.m_iHeight = id == FORMAT_ID_DVD_PAL ? 576 : 480;
    }
    // A picture kept at the source's size keeps its display aspect too: the format's default
    // aspect belongs to its default size, and with the source's size it only made the resizer
    // squeeze every picture to that aspect and stretch it back to the same size. A picture
    // scaled to a DVD size takes the format's aspect, the one its aspect code says.
    if (!sizeGiven && !dvdScaled && o.aspect < 0 && src && src->m_dAspectRatio > 0)
        p.m_dAspectRatio = src->m_dAspectRatio;
    if (id == FORMAT_ID_DVD_NTSC || id == FORMAT_ID_DVD_PAL) {
        // A DVD's pictures run at its standard's rate: the job converts the source's to it, as
        // the DirectShow engine's DVD encoder does on its own; the NEC plug-in encodes at the
        // rate it is given, and 25 pictures a second on an NTSC disc were authored as PAL.
        p.m_iRate = id == FORMAT_ID_DVD_PAL ? 25 : 30000;
        p.m_iScale = id == FORMAT_ID_DVD_PAL ? 1 : 1001;
    } else if (o.rate > 0) {
        p.m_iRate = o.rate;
        p.m_iScale = std::max(o.scale, 1);
    } else if (src && src->m_iRate > 0) {
        p.m_iRate = src->m_iRate;
        p.m_iScale = src->m_iScale;
    }
    if (o.video.bitRate > 0)
        p.m_iBitrate = int32_t(o.video.bitRate);
    if (o.video.vbrIndex >= 0)
        p.iBitRateMode = o.video.vbrIndex;
    if (o.video.maxBitRate >= 0)
        p.iMaxBitRate = o.video.maxBitRate;
    if (o.video.bufferSize >= 0)
        p.iBufferSize = o.video.bufferSize;
    if (o.video.quality >= 0)
        p.m_iQuality = o.video.quality;
    if (o.gop > 0)
        p.gop_size = o.gop;
    if (o.keyInterval >= 0)
        p.iKeyFrameInterval = o.keyInterval;
    if (o.encoderQuality >= 0)
        p.iEncoderQuality = o.encoderQuality;
    if (o.encodingType >= 0)
        p.iEncodingType = o.encodingType;
    if (o.twoPass)
        p.bTwoPass = 1;
    if (o.aspect >= 0)
        p.iAspectRatioCode = o.aspect;
    if (o.sceneDetection >= 0)
        p.iSceneDetection = o.sceneDetection;
    if (o.fieldOrder >= 0)
        p.m_iInterlaceMode = o.fieldOrder;
}

// The DV encoder writes PAL (720x576 at 25 pictures a second) or NTSC (720x480 at 30000/1001)
// and nothing else: without a size of the user's, a picture is scaled to the DV size of the
// standard its rate is nearer to, as a DVD's is to its format's, at that standard's rate and
// the 4:3 picture of DV. A size or rate the user asked for that DV has not is an error that
// says what it takes. Other codecs take the size and rate they are given.
std::string FitVideoToCodec(CExtVideoInfo& p, const CVideoCodec* codec, const Options& o)
{
    const auto* ds = dynamic_cast<const CDSVideoCodec*>(codec);
    if (!ds || ds->GetCodecKey() != DV_ENCODER_NAME)
        return {};
    const std::string takes = "the video codec \"" + NameOf(codec) +
                              "\" takes 720x576 at 25 pictures a second (PAL) or 720x480 at 29.97 (NTSC)";
    const bool sizeGiven = o.width > 0 || o.height > 0;
    if (sizeGiven && !(p.m_iWidth == 720 && (p.m_iHeight == 576 || p.m_iHeight == 480)))
        return takes + ", not " + std::to_string(p.m_iWidth) + "x" + std::to_string(p.m_iHeight);
    // At 25 or fewer pictures a second PAL is the nearer standard, as the encoder decides itself.
    const bool pal = sizeGiven ? p.m_iHeight == 576 : p.GetAvgTimePerFrame() >= 380000;
    if (o.rate > 0 && (pal ? !(o.rate == 25 * o.scale)
                           : !(int64_t(o.rate) * 1001 == int64_t(o.scale) * 30000 || o.rate == 30 * o.scale)))
        return takes + ", not " + std::to_string(o.rate) + (o.scale > 1 ? "/" + std::to_string(o.scale) : "") + " pictures a second";
    p.m_iWidth = 720;
    p.m_iHeight = pal ? 576 : 480;
    p.m_iRate = pal ? 25 : 30000;
    p.m_iScale = pal ? 1 : 1001;
    if (!sizeGiven && o.aspect < 0)
        p.m_dAspectRatio = 4.0 / 3.0;
    return {};
}

// "1, 2 or 6" from the values listed.
std::string ListOf(const std::set<int32_t>& values)
{
    std::string text;
    size_t i = 0;
    for (int32_t v : values) {
        if (i++)
            text += i == values.size() ? " or " : ", ";
        text += std::to_string(v);
    }
    return text;
}

// The value of `values` nearest to `wanted` (the lower of two as near).
int32_t Nearest(const std::set<int32_t>& values, int32_t wanted)
{
    int32_t best = *values.begin();
    for (int32_t v : values)
        if (std::abs(int64_t(v) - wanted) < std::abs(int64_t(best) - wanted))
            best = v;
    return best;
}

// The rate and channels the codec's table lists: the asked ones, else the source's where the
// codec takes them, else the nearest it offers (the encoder resamples and mixes down or up
// through libswresample). A count or rate the user asked for that the codec does not take is
// an error that says what it takes. Codecs without a table take what they are given, and the
// other engines' writers choose their own rows from the request.
std::string FitAudioToCodec(CExtAudioInfo& p, const CAudioCodec* codec, const Options& o)
{
    const AudioConstraint* rows = codec && codec->GetEngineID() == ENGINE_ID_DSHOW ? codec->GetRunTimeParamSets() : nullptr;
    if (!rows)
        return {};
    std::set<int32_t> channels;
    for (const AudioConstraint* r = rows; r->iSampleRate != -1; ++r)
        if (r->nChannels != ANY_U16)
            channels.insert(r->nChannels);
    if (!channels.empty() && !channels.count(p.nChannels)) {
        if (o.channels > 0)
            return "the audio codec \"" + NameOf(codec) + "\" takes " + ListOf(channels) + " channels, not " +
                   std::to_string(o.channels);
        p.nChannels = uint16_t(Nearest(channels, p.nChannels));
    }
    std::set<int32_t> rates;
    for (const AudioConstraint* r = rows; r->iSampleRate != -1; ++r)
        if (r->iSampleRate > 0 && (r->nChannels == ANY_U16 || r->nChannels == p.nChannels))
            rates.insert(r->iSampleRate);
    if (!rates.empty() && !rates.count(p.iSampleRate)) {
        if (o.sampleRate > 0)
            return "the audio codec \"" + NameOf(codec) + "\" takes sample rates of " + ListOf(rates) + " Hz with " +
                   std::to_string(p.nChannels) + " channels, not " + std::to_string(o.sampleRate);
        p.iSampleRate = Nearest(rates, p.iSampleRate);
    }
    // Compressing codecs that list bit rates take one of those at that rate and channel count
    // (the Windows Media writer offers fewer for mono than for stereo): the nearest to the
    // format's default unless the user asked for one. The rate of an uncompressed row is only
    // its size (an encoder-writer such as the FLV encoder compresses PCM at the asked rate).
    std::set<int32_t> bitRates;
    for (const AudioConstraint* r = rows; r->iSampleRate != -1; ++r) {
        const bool uncompressed =
            r->nBitsPerSample != ANY_U16 && int64_t(r->iBitRate) == int64_t(r->iSampleRate) * r->nChannels * r->nBitsPerSample;
        if (r->iSampleRate == p.iSampleRate && (r->nChannels == ANY_U16 || r->nChannels == p.nChannels) &&
            r->iBitRate > 0 && !uncompressed)
            bitRates.insert(r->iBitRate);
    }
    if (!bitRates.empty() && !bitRates.count(p.iBitRate)) {
        if (o.audio.bitRate > 0) {
            std::set<int32_t> kbits;
            for (int32_t b : bitRates)
                kbits.insert(b / 1000);
            const std::string channels = p.nChannels == 1   ? "mono"
                                         : p.nChannels == 2 ? "stereo"
                                                            : std::to_string(p.nChannels) + " channels";
            return "the audio codec \"" + NameOf(codec) + "\" takes bit rates of " + ListOf(kbits) + " kbit/s at " +
                   std::to_string(p.iSampleRate) + " Hz " + channels + ", not " + std::to_string(o.audio.bitRate);
        }
        p.iBitRate = Nearest(bitRates, p.iBitRate);
    }
    return {};
}

std::string FillAudio(CExtAudioInfo& p, const CAVFormat& format, const CSrcStream& source, const CAudioCodec* codec,
                      const Options& o)
{
    format.GetDefaultAudioInfo(p);
    const CBasicAudioInfo* src = source.GetAudioInfo();
    p.iSampleRate = o.sampleRate > 0 ? o.sampleRate : (src && src->iSampleRate > 0 ? src->iSampleRate : p.iSampleRate);
    p.nChannels = uint16_t(o.channels > 0 ? o.channels : (src && src->nChannels > 0 ? src->nChannels : p.nChannels));
    // Video CDs and super video CDs carry their sound at 44.1 kHz, DVDs at 48 kHz, and nothing
    // else (the disc authoring tools refuse or warn about any other rate), whatever the encoder
    // could take.
    const int32_t id = format.GetFormatID();
    const int32_t discRate = id >= FORMAT_ID_VCD_NTSC && id <= FORMAT_ID_SVCD_PAL ? 44100
                             : id == FORMAT_ID_DVD_NTSC || id == FORMAT_ID_DVD_PAL ? 48000
                                                                                   : 0;
    if (discRate) {
        if (o.sampleRate > 0 && o.sampleRate != discRate)
            return "format " + std::to_string(id) + " is a disc format whose sound is at " + std::to_string(discRate) +
                   " Hz, not " + std::to_string(o.sampleRate);
        p.iSampleRate = discRate;
    }
    // The other engines' writers take their sound through the generic muxer, and sound of more
    // than two channels does not connect to it on that road (a 5.1 source failed every such job
    // with 0x80040218): such a source is mixed down to stereo, and more channels asked for are
    // refused in words.
    if (format.GetEngineID() != ENGINE_ID_DSHOW && p.nChannels > 2) {
        if (o.channels > 2)
            return "format " + std::to_string(id) + " takes mono or stereo sound, not " + std::to_string(o.channels) +
                   " channels";
        p.nChannels = 2;
    }
    if (o.audio.bitRate > 0)
        p.iBitRate = int32_t(o.audio.bitRate);
    if (std::string error = FitAudioToCodec(p, codec, o); !error.empty())
        return error;
    if (o.audio.vbrIndex >= 0)
        p.iBitRateMode = o.audio.vbrIndex;
    if (o.audio.maxBitRate >= 0)
        p.iMaxBitRate = o.audio.maxBitRate;
    if (o.audio.bufferSize >= 0)
        p.iSampleSize = o.audio.bufferSize;
    // The encoder is chosen by its exact wave format: take the byte rate, bits and alignment
    // of the codec's row for this request. The bit rate stays the asked one (an encoder-writer
    // such as the FLV encoder compresses PCM at that rate itself).
    if (const AudioConstraint* row = FindAudioRow(codec, p.iSampleRate, p.nChannels, o.audio.bitRate > 0 ? p.iBitRate : -1)) {
        p.iAvgBytesPerSec = row->iValue3;
        if (row->nBitsPerSample != ANY_U16)
            p.nBitsPerSample = row->nBitsPerSample;
        if (row->nValue3 != ANY_U16)
            p.nBlockAlign = row->nValue3;
    } else {
        p.iAvgBytesPerSec = p.iBitRate > 0 ? p.iBitRate / 8 : 0;
    }
    return {};
}

void FillContainerOptions(CDestFile& dest, const CAVFormat& format, const Options& o)
{
    std::unique_ptr<CParamSet> set = format.CreateParamSet();
    if (auto* avi = dynamic_cast<CAVIParamSet*>(set.get())) {
        if (o.aviInterleave >= 0)
            avi->m_iInterleave = o.aviInterleave;
        if (o.aviPreroll >= 0)
            avi->m_iPreroll = o.aviPreroll;
        if (o.aviMode >= 0)
            avi->m_iInterleavingMode = o.aviMode;
        if (o.aviMaster >= -1)
            avi->m_lMasterStream = o.aviMaster;
        if (o.aviCompatIndex >= 0)
            avi->m_bOutputCompatibilityIndex = o.aviCompatIndex;
        dest.m_pFmtParamSet = std::move(set);
    } else if (auto* mp3 = dynamic_cast<CMP3ParamSet*>(set.get())) {
        if (!o.tags)
            return;
        mp3->m_szTitle = o.title;
        mp3->m_szArtist = o.artist;
        mp3->m_szAlbum = o.album;
        mp3->m_iYear = std::max(o.year, 0);
        mp3->m_szComment = o.comment;
        mp3->m_iGenre = o.genre >= -1 ? o.genre : -1;
        dest.m_pFmtParamSet = std::move(set);
    } else if (auto* psp = dynamic_cast<CPSPParamSet*>(set.get())) {
        // The title is the movie's name on the handheld; without one the writer names it "Untitled".
        if (o.title.empty())
            return;
        psp->m_szTitle = o.title;
        dest.m_pFmtParamSet = std::move(set);
    } else if (auto* sd = dynamic_cast<CSDVideoParamSet*>(set.get())) {
        if (!o.tags)
            return;
        const std::string texts[5] = {o.title, o.artist, o.copyright, o.description, o.rating};
        for (int i = 0; i < 5; ++i)
            sd->m_aszTexts[i] = texts[i];
        dest.m_pFmtParamSet = std::move(set);
    }
}

// What the writers report of their own work (the writer reports from its own thread): the
// furthest progress in the job's internal pass, and the latest report with a count of them, so
// the work a writer does after the graph delivered its last sample (an export, a multiplexing
// of its own) shows as it goes.
class ProgressWatch final : public CObserver {
public:
    void OnNotify(CSubject* subject, int32_t code, void*) override
    {
        auto* job = static_cast<CConversionJob*>(subject);
        if (code != JOB_NOTIFY_PROGRESS)
            return;
        const float progress = job->m_fProgress;
        m_latest = progress;
        ++m_reports;
        if (!m_internal.load())
            return;
        float seen = m_furthest.load();
        while (progress > seen && !m_furthest.compare_exchange_weak(seen, progress)) {
        }
    }
    std::atomic<bool> m_internal{false};
    std::atomic<float> m_furthest{-1.0f};
    std::atomic<float> m_latest{0.0f};
    std::atomic<int64_t> m_reports{0};
};

const char* AnswerText(int answer)
{
    switch (answer) {
    case EDITOR_EVENT_FINISHED:
        return "finished";
    case EDITOR_EVENT_CLOSED:
        return "aborted";
    case EDITOR_EVENT_FAILED:
        return "failed";
    case EDITOR_EVENT_PAUSED:
        return "paused";
    case EDITOR_EVENT_CONTINUE:
        return "continue";
    case EDITOR_EVENT_NEXT_PASS:
        return "next pass";
    default:
        return "ignored";
    }
}

// The job run by the media editor as a conversion runs: OpenJob, Run, then every message 1038
// handed to EventNotified until an answer ends the job. 0 finished, 1 otherwise.
int RunOnEditor(CEngineFactory& factory, CConversionJob& job, const Options& o, std::FILE* out, std::FILE* err)
{
    job.m_bPreview = o.preview ? 1 : 0;   // the command line has nobody watching
    ProgressWatch watch;
    job.Attach(&watch);
    struct Detach {
        CConversionJob& job;
        ProgressWatch& watch;
        ~Detach() { job.DetachAll(); }
    } detach{job, watch};
    auto window = std::make_shared<platform::win::MessageQueue>();
    CDShowMediaEditor editor;
    editor.m_pEngineFactory = &factory;
    editor.m_hwndApp = window;
    auto fail = [&](const std::string& what, HRESULT hr) {
        std::fprintf(err, "convertjob: %s failed (%s)\n", what.c_str(), Hex(hr).c_str());
        editor.Close();
        return 1;
    };

    // A stop on the job's thread: the editor stops its graphs and writers (each writer ends its
    // own way and removes its temporary files) and Close deletes every destination it started.
    auto stopped = [&](int signal) {
        editor.Stop(false);
        editor.Close();
        return Stopped(signal, err);
    };
    HRESULT hr = editor.OpenJob(&job);
    if (FAILED(hr)) {
        const std::string step = editor.GetFailedStep();
        return fail(step.empty() ? "preparing the job" : step, hr);
    }
    if (const int signal = StopRequested(o))
        return stopped(signal);
    // The tags a writer keeps in its container, given before any sample is written.
    if (o.tags)
        for (size_t i = 0; i < editor.GetWriterCount(); ++i)
            if (CAVWriter* writer = editor.GetWriter(i); writer && writer->SetMetaData(o.album, o.artist, o.copyright, o.comment) < 0)
                return fail("setting the tags", E_FAIL);
    hr = editor.Run();
    if (FAILED(hr))
        return fail("starting pass 1", hr);
    if (const int signal = StopRequested(o))
        return stopped(signal);
    if (editor.IsScanPending())
        std::fprintf(out, "scanning the audio\n");
    if (o.onRunning)
        o.onRunning(editor);

    bool scanning = editor.IsScanPending();
    const CAudioEffectInfo* effect = job.GetAudioEffectInfo();
    int64_t duration = 0;
    editor.GetDuration(&duration);
    // The pass as the editor runs them: a writer's reports name a stage of its own in the job's
    // pass field.
    int pass = 1;
    int64_t reportsAtPassStart = watch.m_reports.load();
    auto passStart = std::chrono::steady_clock::now();
    ProgressDeadline deadline(o.timeoutSeconds);
    auto nextLook = passStart + deadline.LookEvery();
    auto nextReport = passStart + std::chrono::seconds(1);
    bool internal = false;
    for (;;) {
        if (const int signal = StopRequested(o))
            return stopped(signal);
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextLook) {
            nextLook = now + deadline.LookEvery();
            int64_t position = 0;
            if (!internal && SUCCEEDED(editor.GetCurrentPos(&position)))
                deadline.Position(position);
            if (watch.m_reports.load() > reportsAtPassStart)
                deadline.Share(watch.m_latest.load());
        }
        if (deadline.Passed(now)) {
            editor.Stop(false);
            editor.Close();   // an aborted job deletes what it started
            std::fprintf(err, "convertjob: pass %d (no progress in %d s) failed (%s)\n", pass, o.timeoutSeconds,
                         Hex(E_ABORT).c_str());
            return 1;
        }
        // The next report is due a second on also when none is printed (quiet, an internal
        // pass): the wait below ends at it, and one left in the past made that wait a
        // millisecond, a wake-up a millisecond beside the conversion's own threads.
        const bool report = now >= nextReport;
        if (report)
            nextReport = now + std::chrono::seconds(1);
        if (report && !o.quiet && !internal) {
            int64_t position = 0;
            // The writer's position against the job's length; the time taken where no writer
            // can say how far it is.
            const bool answered = duration > 0 && SUCCEEDED(editor.GetCurrentPos(&position));
            const bool known = answered && position > 0;
            if (watch.m_reports.load() > reportsAtPassStart && (!known || position >= duration))
                std::fprintf(out, "pass %d: writing the file: %.0f%%\n", pass, double(watch.m_latest.load()));
            else if (answered)
                std::fprintf(out, "pass %d: %.0f%%\n", pass, std::clamp(100.0 * double(position) / double(duration), 0.0, 100.0));
            else
                std::fprintf(out, "pass %d: %llds\n", pass,
                             static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - passStart).count()));
            std::fflush(out);
        }
        const auto wait = std::min({deadline.At(), nextReport, now + kStopPoll}) - now;
        platform::win::Message msg;
        const auto ms = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
        if (!window->GetMessage(msg, uint32_t(ms)) || msg.message != WM_DSHOWGRAPH_NOTIFICATION)
            continue;
        const int answer = editor.EventNotified(msg.wParam, msg.lParam);
        if (answer == EDITOR_EVENT_CONTINUE && scanning && !editor.IsScanPending() && editor.HasJob()) {
            // The scan ended and the conversion runs at the gains it found.
            scanning = false;
            std::fprintf(out, "answer %d (%s)\n", answer, AnswerText(answer));
            if (const CAudioEffectInfo* gains = effect)
                std::fprintf(out, "audio scan: left gain %d%%, right gain %d%%\n", gains->m_iLeftGain, gains->m_iRightGain);
            reportsAtPassStart = watch.m_reports.load();
            passStart = std::chrono::steady_clock::now();
            deadline.Restart();
        }
        if (o.onRunning && editor.HasJob())
            o.onRunning(editor);
        if (answer == EDITOR_EVENT_CONTINUE || answer == EDITOR_EVENT_IGNORED || answer == EDITOR_EVENT_PAUSED)
            continue;
        std::fprintf(answer == EDITOR_EVENT_FINISHED || answer == EDITOR_EVENT_NEXT_PASS ? out : err,
                     "answer %d (%s)\n", answer, AnswerText(answer));
        if (answer == EDITOR_EVENT_NEXT_PASS) {
            internal = job.m_iPassMode == 0;
            watch.m_internal = internal;
            ++pass;
            reportsAtPassStart = watch.m_reports.load();
            passStart = std::chrono::steady_clock::now();
            deadline.Restart();
            continue;
        }
        if (answer == EDITOR_EVENT_FINISHED) {
            if (internal)
                std::fprintf(out, "internal pass: %.0f%%\n", double(watch.m_furthest.load()));
            std::fprintf(out, "progress: %.0f%%\n", double(job.m_fProgress));
            for (const auto& name : editor.GetStartedDestinations())
                if (std::filesystem::exists(name))
                    std::fprintf(out, "wrote %s\n", name.c_str());
            return 0;
        }
        const HRESULT why = editor.GetLastError();
        if (answer == EDITOR_EVENT_FAILED && why == kReadFaultHr)
            std::fprintf(err,
                         "convertjob: the conversion was aborted: %s could not be read to its end (it is cut short "
                         "or damaged) (%s), error code %d\n",
                         o.source.c_str(), Hex(why).c_str(), editor.GetErrorCode());
        else if (answer == EDITOR_EVENT_FAILED)
            std::fprintf(err, "convertjob: the conversion was aborted: %s (%s), error code %d\n",
                         AbortText(why, internal ? "the internal pass" : "EC_ERRORABORT", o.destination).c_str(), Hex(why).c_str(),
                         editor.GetErrorCode());
        else
            std::fprintf(err, "convertjob: the conversion was aborted: EC_USERABORT (%s)\n", Hex(E_ABORT).c_str());
        editor.Close();
        return 1;
    }
}

} // namespace

int RunJob(CEngineFactory& factory, const Options& o, std::FILE* out, std::FILE* err)
{
    Job job;
    CDestFile& dest = *job.job.GetDestFile();

    // The destination format: an engine's output format, or the elementary-stream writer of the
    // DirectShow engine.
    CAVFormat* format = o.format;
    for (CAVFormat* f : factory.CopyOutputFormats())
        if (!format && f->GetFormatID() == o.formatId)
            format = f;
    CAVEngine* dsEngine = factory.FindEngine(ENGINE_ID_DSHOW);
    // Elementary streams take their own way, whether or not the engine lists the format (it does
    // once the MPEG encoder is installed).
    const bool elementary = o.formatId == FORMAT_ID_ELEMENTARY && dsEngine;
    if (elementary && !format) {
        job.ownFormat = std::make_unique<CAVFormat>(ENGINE_ID_DSHOW, FORMAT_ID_ELEMENTARY, false);
        format = job.ownFormat.get();
    }
    if (!format) {
        std::fprintf(err, "convertjob: no engine writes format %d (see --list)\n", o.formatId);
        return 1;
    }

    if (std::string extension; (format->GetFileExtension(extension), !extension.empty())) {
        const std::string given = std::filesystem::path(o.destination).extension().string();
        if (!EqualsNoCase(given, "." + extension)) {
            std::string name;
            format->GetFormatName(name);
            std::fprintf(err, "convertjob: warning: %s is written as %s, whose files end in .%s\n", o.destination.c_str(),
                         name.c_str(), extension.c_str());
        }
    }

    // The destination's folder is checked before anything is made: the writers answer a missing
    // or closed folder each its own way (some with the disk-full code).
    if (const std::string why = DestinationProblem(o.destination); !why.empty()) {
        std::fprintf(err, "convertjob: cannot write %s: %s\n", o.destination.c_str(), why.c_str());
        return 1;
    }
    auto file = std::make_unique<CSrcFile>();
    const int32_t probe = factory.ProbeFile(o.source, file.get());
    if (probe < 0) {
        const std::string why = tools::WhyNotRead(o.source);
        std::fprintf(err, "convertjob: cannot read %s: %s (%s)\n", o.source.c_str(), why.c_str(), Hex(probe).c_str());
        return 1;
    }
    if (const int signal = StopRequested(o))
        return Stopped(signal, err);
    CSrcFile* src = file.get();
    job.job.AddSrcFile(file.release());
    CSrcInput* input = job.job.GetSrcInput();

    dest.SetFormat(format);
    dest.SetDestFileName(o.destination);
    FillContainerOptions(dest, *format, o);
    if (o.sizeLimit > 0)
        dest.m_llSizeLimit = o.sizeLimit;

    // Stream definitions and the map, as the editor prepares a job.
    src->ClearMappedStreams();
    struct Mapped {
        CSrcStream* stream;
        CDestStreamDef* def;
    };
    std::vector<Mapped> mapped;
    const int defaultMode = elementary ? CDestStreamDef::MODE_COPY : CDestStreamDef::MODE_ENCODE;
    for (int32_t type : {STREAM_TYPE_VIDEO, STREAM_TYPE_AUDIO}) {
        const StreamOptions& so = type == STREAM_TYPE_VIDEO ? o.video : o.audio;
        CDestStreamDef* def = dest.GetOrCreateStreamDef(type);
        CSrcStream* stream = PickStream(*src, type, so);
        if (!stream || (!elementary && !format->SupportsStreamType(type))) {
            def->m_bSkip = 1;
            continue;
        }
        def->m_iHandleMode = so.mode >= 0 ? so.mode : defaultMode;
        if (type == STREAM_TYPE_VIDEO) {
            auto p = std::make_unique<CExtVideoInfo>();
            FillVideo(*p, *format, *stream, o);
            if (!so.codec.empty()) {
                std::string why;
                CVideoCodec* codec = FindCodec(so.codec, "video", *format, format->GetVideoCodecs(),
                                               dsEngine->GetVideoCodecs(), dsEngine->ListLock(), &why);
                if (!codec) {
                    std::fprintf(err, "convertjob: %s\n", why.c_str());
                    return 1;
                }
                p->m_iCodecID = codec->GetCodecID();
            }
            // The codec's bit-rate range bounds what is asked, as the editor's settings do.
            const CVideoCodec* chosen = nullptr;
            for (CVideoCodec* c : format->GetVideoCodecs())
                if (c->GetCodecID() == p->m_iCodecID)
                    chosen = c;
            if (const std::string error = FitVideoToCodec(*p, chosen, o); !error.empty()) {
                std::fprintf(err, "convertjob: %s\n", error.c_str());
                return 1;
            }
            if (const VideoCodecCaps* caps = chosen ? chosen->GetCapabilities() : nullptr;
                caps && caps->iMaxBitRate > 0 && caps->iMinBitRate <= caps->iMaxBitRate)
                p->m_iBitrate = std::clamp(p->m_iBitrate, caps->iMinBitRate, caps->iMaxBitRate);
            def->AddParamSet(std::move(p));
        } else {
            CAudioCodec* codec = format->GetDefaultAudioCodec();
            if (!so.codec.empty()) {
                std::string why;
                codec = FindCodec(so.codec, "audio", *format, format->GetAudioCodecs(), dsEngine->GetAudioCodecs(),
                                  dsEngine->ListLock(), &why);
                if (!codec) {
                    std::fprintf(err, "convertjob: %s\n", why.c_str());
                    return 1;
                }
            }
            auto p = std::make_unique<CExtAudioInfo>();
            if (const std::string error = FillAudio(*p, *format, *stream, codec, o); !error.empty()) {
                std::fprintf(err, "convertjob: %s\n", error.c_str());
                return 1;
            }
            if (codec)
                p->m_iCodecID = codec->GetCodecID();
            def->AddParamSet(std::move(p));
            if (o.normalize)
                def->AddParamSet(std::make_unique<CAudioEffectInfo>());   // active: the job scans first
        }
        stream->m_bSkip = 0;
        src->MapStream(stream);
        dest.MapStream(input, src, stream, def);
        mapped.push_back({stream, def});
    }
    if (mapped.empty()) {
        std::fprintf(err, "convertjob: %s has no stream that format %d carries\n", o.source.c_str(), o.formatId);
        return 1;
    }
    // Timed text goes with the video, as the editor maps it, into a format that carries it.
    const bool videoMapped = std::any_of(mapped.begin(), mapped.end(), [](const Mapped& m) {
        return m.def->GetStreamType() == STREAM_TYPE_VIDEO;
    });
    // The video CD and DVD formats are pictures with sound; a disc of sound alone is no such disc.
    if (!videoMapped && dsEngine && o.formatId >= FORMAT_ID_VCD_NTSC && o.formatId <= FORMAT_ID_DVD_PAL) {
        std::fprintf(err, "convertjob: format %d is a video disc format and needs a video stream; %s has none\n",
                     o.formatId, o.source.c_str());
        return 1;
    }
    // The RealMedia producer's audiences are built around a video stream: a movie without
    // pictures is refused in words before the writer is made.
    if (!videoMapped && o.formatId == FORMAT_ID_REALMEDIA) {
        std::fprintf(err, "convertjob: format %d is a RealMedia movie and needs a video stream; %s has none\n",
                     o.formatId, o.source.c_str());
        return 1;
    }
    if (!elementary && !o.noText && videoMapped && format->SupportsStreamType(STREAM_TYPE_3GPPTEXT)) {
        CSrcStream* stream = PickStream(*src, STREAM_TYPE_3GPPTEXT, StreamOptions{});
        const auto* info = stream ? dynamic_cast<const CBasicTextInfo*>(stream->GetStreamInfo()) : nullptr;
        if (info) {
            CDestStreamDef* def = dest.GetOrCreateStreamDef(STREAM_TYPE_3GPPTEXT);
            auto p = std::make_unique<CBasicTextInfo>();
            p->CopyTextFrom(*info);
            p->m_iSampleSize = info->m_iSampleSize;
            def->AddParamSet(std::move(p));
            def->m_iHandleMode = CDestStreamDef::MODE_COPY;
            stream->m_bSkip = 0;
            src->MapStream(stream);
            dest.MapStream(input, src, stream, def);
            mapped.push_back({stream, def});
        }
    }
    dest.m_llExpectedDuration = job.job.GetSelectedLength() + 1000000;
    job.before[o.destination] = StampOf(o.destination);

    if (!elementary) {
        // The streams the job leaves out are skipped, so the editor maps the chosen ones.
        for (int32_t i = 0; i < src->GetStreamCount(); ++i) {
            CSrcStream* s = src->GetStream(i);
            s->m_bSkip = std::any_of(mapped.begin(), mapped.end(), [s](const Mapped& m) { return m.stream == s; }) ? 0 : 1;
        }
        return RunOnEditor(factory, job.job, o, out, err);
    }

    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                  reinterpret_cast<void**>(&job.graph));
    if (FAILED(hr))
        return Fail(job, err, "making the graph", hr);
    hr = factory.CreateDShowReader(src, job.graph.Get(), &job.readerFace, &job.reader, CAVEngine::FLAG_FORCONVERSION);
    if (FAILED(hr) || !job.readerFace)
        return Fail(job, err, "opening the source", FAILED(hr) ? hr : E_UNEXPECTED);

    if (elementary) {
        // The elementary-stream writer is made directly: its format is in no engine's list.
        auto writer = std::make_unique<CDSWriter>(dsEngine);
        writer->m_pFormat = format;
        writer->m_pDestFile = &dest;
        for (const Mapped& m : mapped) {
            hr = m.def->GetStreamType() == STREAM_TYPE_VIDEO ? writer->CreateVideoStream(m.def, nullptr, 0)
                                                              : writer->CreateAudioStream(m.def, nullptr, 0);
            if (FAILED(hr))
                return Fail(job, err, "making the writer's streams", hr);
        }
        hr = writer->InitDShow(o.destination, FORMAT_ID_ELEMENTARY, job.graph.Get(), &dest);
        job.writerFace = writer.get();
        job.writer = writer.release();
        if (FAILED(hr))
            return Fail(job, err, "making the writer", hr);
        for (const auto& name : static_cast<CDSWriter*>(job.writer)->GetDestinationFiles())
            job.before.emplace(name, StampOf(name));
    } else {
        hr = factory.CreateDShowWriter(&dest, job.graph.Get(), &job.writerFace, &job.writer, 0);
        if (FAILED(hr) || !job.writerFace)
            return Fail(job, err, "making the writer", FAILED(hr) ? hr : E_UNEXPECTED);
    }
    JobEditor editor(job.job);
    job.writer->SetEditor(&editor);

    for (const Mapped& m : mapped) {
        ComPtr<IPin> pin;
        hr = job.readerFace->GetOutputPin(m.stream, &pin);
        if (FAILED(hr) || !pin)
            return Fail(job, err, "finding the source's pin", FAILED(hr) ? hr : E_UNEXPECTED);
        CAVOutputStream* ost = job.writer->FindOutputStream(m.def->GetStreamType());
        if (!ost)
            continue;
        hr = job.writerFace->SetInputPin(ost, pin.Get(), nullptr);
        if (FAILED(hr)) {
            std::string codec;
            if (auto* v = dynamic_cast<CDSVideoOutputStream*>(ost); v && v->m_pCodec)
                v->m_pCodec->GetIntCodecName(codec);
            if (auto* a = dynamic_cast<CDSAudioOutputStream*>(ost); a && a->m_pCodec)
                a->m_pCodec->GetIntCodecName(codec);
            return Fail(job, err,
                        "connecting the " + std::string(m.def->GetStreamType() == STREAM_TYPE_VIDEO ? "video" : "audio") +
                            " stream" + (codec.empty() ? "" : " (codec \"" + codec + "\")"),
                        hr);
        }
    }

    const int32_t external = std::max(job.writer->m_iExternalPasses, 1);
    const int32_t internal = std::max(job.writer->m_iInternalPasses, 1);
    job.job.m_iPassCount = external;
    job.job.m_iPassMode = external > 1 ? 1 : 0;
    hr = job.writer->BeginWriting();
    if (FAILED(hr))
        return Fail(job, err, "starting to write", hr);
    for (int32_t pass = 0; pass < external; ++pass) {
        job.job.SetProgress(pass, 0.0f);
        if (external > 1) {
            hr = job.writerFace->BeginExternalPass(job.job.GetCurConvPass());
            if (FAILED(hr))
                return Fail(job, err, "starting pass " + std::to_string(pass + 1), hr);
        }
        const GraphEnd end = RunGraph(job.graph.Get(), pass, o, out);
        if (end.signal) {
            job.Teardown();
            job.RemoveDestinations(err);
            return Stopped(end.signal, err);
        }
        if (end.code == 0)
            return Fail(job, err,
                        "pass " + std::to_string(pass + 1) + " (no progress in " + std::to_string(o.timeoutSeconds) + " s)",
                        E_ABORT);
        if (end.code == EC_ERRORABORT)
            return Fail(job, err, "EC_ERRORABORT", end.error, true, o.destination);
        if (end.code == EC_USERABORT)
            return Fail(job, err, "EC_USERABORT", E_ABORT, true);
        job.writer->WriteDone();
    }
    if (internal > 1) {
        editor.StartInternalPass();
        hr = job.writerFace->BeginInternalPass(1);
        if (FAILED(hr))
            return Fail(job, err, "starting the internal pass", hr);
        ProgressDeadline deadline(o.timeoutSeconds);
        intptr_t code = 0;
        while (!code) {
            if (const int signal = StopRequested(o)) {
                job.writerFace->AbortInternalPass();
                job.Teardown();
                job.RemoveDestinations(err);
                return Stopped(signal, err);
            }
            deadline.Share(editor.InternalProgress());
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline.At() - std::chrono::steady_clock::now());
            platform::win::Message msg;
            if (left.count() <= 0) {
                job.writerFace->AbortInternalPass();
                return Fail(job, err, "the internal pass (no progress in " + std::to_string(o.timeoutSeconds) + " s)",
                            E_ABORT);
            }
            if (!editor.Queue().GetMessage(msg, uint32_t(std::min<int64_t>(left.count(), kStopPoll.count()))))
                continue;
            if (msg.message == kWriterMessage && msg.wParam == MSG_GRAPH_WRITER_INTERNAL_GRAPH_COMPLETED)
                code = msg.lParam;
        }
        if (code != EC_COMPLETE)
            return Fail(job, err, "the internal pass (end code " + std::to_string(code) + ")", E_FAIL);
        std::fprintf(out, "internal pass: %.0f%%\n", double(editor.InternalProgress()));
    }
    hr = job.writer->EndWriting();
    if (FAILED(hr))
        return Fail(job, err, "finishing", hr);
    job.Teardown();
    for (const auto& name : job.destinations)
        std::fprintf(out, "wrote %s\n", name.c_str());
    return 0;
}

void ListFormats(CEngineFactory& factory, std::FILE* out)
{
    for (CAVFormat* f : factory.CopyOutputFormats()) {
        std::string name, extension;
        f->GetFormatName(name);
        f->GetFileExtension(extension);
        // The elementary-stream writer has no row of its own to name it; a user picks it here.
        const bool elementary = f->GetFormatID() == FORMAT_ID_ELEMENTARY && name.empty();
        if (elementary) {
            name = "Elementary streams";
            extension = "m2v";
        }
        std::fprintf(out, "format %d \"%s\" %s (engine %d)\n", f->GetFormatID(), name.c_str(), extension.c_str(),
                     f->GetEngineID());
        if (elementary)
            std::fprintf(out, "  the source's streams as they are: video to NAME.m2v, sound to NAME.m2a\n");
        for (CVideoCodec* c : f->GetVideoCodecs())
            std::fprintf(out, "  video %d \"%s\"%s\n", c->GetCodecID(), NameOf(c).c_str(),
                         c == f->GetDefaultVideoCodec() ? " default" : "");
        for (CAudioCodec* c : f->GetAudioCodecs())
            std::fprintf(out, "  audio %d \"%s\"%s\n", c->GetCodecID(), NameOf(c).c_str(),
                         c == f->GetDefaultAudioCodec() ? " default" : "");
    }
}

} // namespace convertjob
