/*
 * Encodes pictures and sound, pushed in as samples, into a RealMedia file through FFmpeg. The
 * caller builds the job's parts from property bags, links them together and calls StartEncoding;
 * samples then pass through the pins into TakeSample, which encodes them on the caller's thread
 * under the job's lock. End of stream on the needed pins closes a pass. With two passes the first
 * only analyses the pictures, and the caller must send the samples again for the second. Encoders
 * and their counters are rebuilt between passes, while the log observers are shared by the whole
 * process.
 */
#include "platform/realmedia/ProducerJob.h"

#include "platform/realmedia/Counted.h"
#include "platform/realmedia/ProducerCodecs.h"
#include "platform/realmedia/PropertyBag.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform::realmedia {

using com::E_FAIL;
using com::E_INVALIDARG;
using com::E_NOINTERFACE;
using com::E_OUTOFMEMORY;
using com::E_POINTER;
using com::E_UNEXPECTED;
using com::S_OK;

namespace {

// A missing bag, a failed read and a null value all come back as an empty string, so callers
// cannot tell an absent property from an empty one and treat both alike.
std::string BagText(IHXTPropertyBag* bag, const char* name)
{
    const char* value = nullptr;
    if (!bag || bag->GetString(name, &value) < 0 || !value)
        return {};
    return value;
}

// The value counts only when this returns true; callers put in their own default, or keep the one
// they have, when it returns false.
bool BagUint(IHXTPropertyBag* bag, const char* name, uint32_t& value)
{
    return bag && bag->GetUint(name, &value) >= 0;
}

// A note in the producer's log that does not end the job.
constexpr uint32_t kLogEncoderNote = 0x0100;

// The most bits a coded picture may take: the file format carries a picture in one packet of
// at most 64 kB, less the packet's own header.
constexpr int64_t kPictureBitsMost = int64_t{65535 - 64} * 8;

// Whether the codec's second-pass planner can reach `bitRate` from the first pass's
// statistics (lines "in:N out:N type:T q:Q itex:N ptex:N mv:N misc:N ..."). It refuses a rate
// below the pictures' motion and header bits plus their texture at the coarsest quantiser it
// may use (key pictures: `qmax` x |iQuantFactor|). The planner's own search smooths and
// limits the curve besides, so a rate within a quarter of that floor counts as out of reach.
bool SecondPassReachesRate(const std::string& stats, int64_t bitRate, double fps, int qmax, float iQuantFactor)
{
    // The negated comparison also turns away a NaN rate, which fps <= 0 would let through to the
    // division by fps at the end.
    if (bitRate <= 0 || !(fps > 0) || qmax <= 0)
        return false;
    // The statistics give q in lambda units, FF_QP2LAMBDA (118) to one quantiser step, so qmax is
    // brought to the same scale: 31 becomes 3658.
    const double coarsest = double(qmax) * FF_QP2LAMBDA;
    // The factor's sign does not matter here, and the lower bound of 1 keeps the division further
    // down from a zero divisor when the factor is 0.
    const double coarsestKey = std::max(1.0, coarsest * std::fabs(double(iQuantFactor)));
    double floorBits = 0;
    int64_t pictures = 0;
    for (size_t at = 0; at < stats.size();) {
        size_t end = stats.find(';', at);
        // The last record may lack its ';'. A piece without "type:", such as a line break after
        // the last record, is passed over and not counted as a picture.
        if (end == std::string::npos)
            end = stats.size();
        const std::string line = stats.substr(at, end - at);
        at = end + 1;
        int type = 0;
        float q = 0;
        long long itex = 0, ptex = 0, mv = 0, misc = 0;
        const char* text = std::strstr(line.c_str(), "type:");
        if (!text)
            continue;
        if (std::sscanf(text, "type:%d q:%f itex:%lld ptex:%lld mv:%lld misc:%lld", &type, &q, &itex, &ptex, &mv,
                        &misc) != 6 ||
            q <= 0)
            return false;   // damaged: the planner would refuse it
        // Texture bits shrink in proportion as the quantiser grows, motion and header bits do not.
        // A non-key picture with q 1829, 40000 texture bits and 2000 other bits has, at qmax 31, a
        // floor of 2000 + 40000 x 1829 / 3658 = 22000 bits.
        floorBits += double(mv + misc) + double(itex + ptex) * q / (type == AV_PICTURE_TYPE_I ? coarsestKey : coarsest);
        ++pictures;
    }
    if (pictures == 0)
        return false;
    // The bits the rate allows over the pictures' playing time: 250 pictures at 25 a second and
    // 500000 bit/s have 5000000 bits, so their floor may be at most 4000000.
    const double available = double(bitRate) * double(pictures) / fps;
    return available >= floorBits * 1.25;
}

// ---------------------------------------------------------------------------------------
// The log: observers subscribed through any log system of the library.

struct Subscription {
    // Only compared, to tell which log system made the entry, so that a system removes its own
    // entries and no others.
    const void* system;
    // Carries a reference taken in Subscribe, which Unsubscribe or the system's destructor gives
    // back.
    IHXTLogObserver* observer;
};

// Guards g_observers. The mutex is not recursive, so observers are called and released only after
// it is let go; one that logs or unsubscribes from inside its callback would otherwise wait for
// itself.
std::mutex g_logLock;
std::vector<Subscription> g_observers;

class LogSystem final : public Counted<IHXTLogSystem, IHXTLogObserverManager> {
public:
    HRESULT SetLogFolder(const char* folder) override
    {
        // The library never resolves a path against the process's current folder.
        if (!folder || folder[0] != '/')
            return E_INVALIDARG;
        m_folder = folder;
        return S_OK;
    }
    HRESULT GetObserverManager(IHXTLogObserverManager** manager) override
    {
        if (!manager)
            return E_POINTER;
        // The manager is this same object, so the pointer handed out needs a reference of its own.
        AddRef();
        *manager = this;
        return S_OK;
    }
    // The name and the two numbers are not looked at. Entries from all log systems share one list,
    // so an observer hears each message whichever system it subscribed through. Duplicates are
    // kept: an observer subscribed twice is told twice and takes two Unsubscribe calls to remove.
    HRESULT Subscribe(IHXTLogObserver* observer, const char*, uint32_t, uint32_t) override
    {
        if (!observer)
            return E_POINTER;
        observer->AddRef();
        std::lock_guard lock(g_logLock);
        g_observers.push_back({this, observer});
        return S_OK;
    }
    // Removes one entry that matches both this system and the observer; a subscription made
    // through another log system is not found here.
    HRESULT Unsubscribe(IHXTLogObserver* observer) override
    {
        IHXTLogObserver* found = nullptr;
        {
            std::lock_guard lock(g_logLock);
            auto it = std::find_if(g_observers.begin(), g_observers.end(),
                                   [&](const Subscription& s) { return s.system == this && s.observer == observer; });
            if (it == g_observers.end())
                return E_INVALIDARG;
            found = it->observer;
            g_observers.erase(it);
        }
        found->Release();
        return S_OK;
    }

private:
    // The entries leave the list before their observers are told of the end, so no later message
    // picks them up. A message whose observers LogToObservers has already copied may still arrive,
    // on the reference that call took.
    ~LogSystem() override
    {
        std::vector<IHXTLogObserver*> left;
        {
            std::lock_guard lock(g_logLock);
            for (auto it = g_observers.begin(); it != g_observers.end();)
                if (it->system == this) {
                    left.push_back(it->observer);
                    it = g_observers.erase(it);
                } else {
                    ++it;
                }
        }
        for (IHXTLogObserver* o : left) {
            o->OnEndService();
            o->Release();
        }
    }
    std::string m_folder;
};

// ---------------------------------------------------------------------------------------
// Samples

// The memory of released samples, kept for the next samples of the same size: a picture's sample
// is as large as the picture, and a new, zero-filled one for each picture cost a megabyte or more
// of writing before the picture was even put in.
class SampleBuffers {
public:
    // Only a block of exactly the same size is reused, and it still holds the bytes of its last
    // sample. A miss allocates outside the lock and may throw std::bad_alloc, which GetMediaSample
    // turns into E_OUTOFMEMORY.
    std::unique_ptr<uint8_t[]> Take(uint32_t size)
    {
        {
            std::lock_guard lock(m_lock);
            for (auto it = m_kept.begin(); it != m_kept.end(); ++it)
                if (it->second == size) {
                    std::unique_ptr<uint8_t[]> bytes = std::move(it->first);
                    m_kept.erase(it);
                    return bytes;
                }
        }
        return std::unique_ptr<uint8_t[]>(new uint8_t[size]);   // filled by the sample's writer
    }
    // Runs from the sample's destructor, on whichever thread drops the last reference. When four
    // blocks are kept the oldest is freed first, so after a change of picture size the old blocks
    // are pushed out by new ones.
    void Give(std::unique_ptr<uint8_t[]> bytes, uint32_t size)
    {
        std::lock_guard lock(m_lock);
        if (m_kept.size() >= kKept)
            m_kept.erase(m_kept.begin());
        m_kept.emplace_back(std::move(bytes), size);
    }

private:
    // A picture the codec still holds, the one being written and one of sound, with room.
    static constexpr size_t kKept = 4;
    std::mutex m_lock;
    std::vector<std::pair<std::unique_ptr<uint8_t[]>, uint32_t>> m_kept;
};

class MediaSample final : public Counted<IHXTMediaSample> {
public:
    MediaSample(std::shared_ptr<SampleBuffers> buffers, uint32_t size)
        : m_buffers(std::move(buffers)), m_bytes(m_buffers->Take(size)), m_data(m_bytes.get()), m_size(size)
    {
    }
    // Over the caller's bytes, read only while the sample is written to a pin.
    MediaSample(const uint8_t* borrowed, uint32_t size) : m_data(borrowed), m_size(size) {}
    // A borrowed sample has no memory of its own: the caller gets null and E_UNEXPECTED, and the
    // borrowed bytes are not handed out for writing.
    HRESULT GetDataStartForWriting(void** data) override
    {
        if (!data)
            return E_POINTER;
        *data = m_bytes.get();
        return m_bytes ? S_OK : E_UNEXPECTED;
    }
    uint32_t GetDataSize() override { return m_size; }
    HRESULT SetTime(int64_t start, int64_t end) override
    {
        m_start = start;
        m_end = end;
        return S_OK;
    }
    HRESULT SetSampleFlags(uint32_t flags) override
    {
        m_flags = flags;
        return S_OK;
    }
    const uint8_t* Data() const { return m_data; }
    size_t Size() const { return m_size; }
    bool Borrowed() const { return !m_buffers; }

    int64_t m_start = 0;
    int64_t m_end = 0;
    uint32_t m_flags = 0;

private:
    ~MediaSample() override
    {
        if (m_buffers)
            m_buffers->Give(std::move(m_bytes), m_size);
    }

    std::shared_ptr<SampleBuffers> m_buffers;   // none for a borrowed sample
    // Must stay declared after m_buffers and before m_data: members are initialised in the order
    // of declaration, and the first constructor takes the bytes from the pool and then points
    // m_data at them.
    std::unique_ptr<uint8_t[]> m_bytes;
    const uint8_t* m_data;
    uint32_t m_size;
};

class SampleAllocator final : public Counted<IHXTSampleAllocator, IHXTBorrowingAllocator> {
public:
    // The sample gets no pool and no memory, so releasing it leaves the caller's bytes alone. Null
    // data is accepted only together with size 0.
    HRESULT GetMediaSampleOver(const uint8_t* data, uint32_t size, IHXTMediaSample** sample) override
    {
        if (!sample || (!data && size > 0))
            return E_POINTER;
        *sample = nullptr;
        try {
            *sample = new MediaSample(data, size);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    HRESULT GetMediaSample(uint32_t size, IHXTMediaSample** sample) override
    {
        if (!sample)
            return E_POINTER;
        *sample = nullptr;
        try {
            *sample = new MediaSample(m_buffers, size);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

private:
    // Shared with the samples, which may outlive the allocator.
    std::shared_ptr<SampleBuffers> m_buffers = std::make_shared<SampleBuffers>();
};

// ---------------------------------------------------------------------------------------
// The parts built from bags

class Destination final : public Counted<IHXTDestination> {
public:
    std::string m_filename;
};

class AudienceStream final : public Counted<IHXTAudienceStream> {
public:
    bool m_video = false;
    std::string m_codecName;
    uint32_t m_flavor = 0;
    std::string m_encodingType;   // empty: not set
    // OpenVideo clamps this to 1..100 and uses it only in a one-pass job with one of the quality
    // encoding types.
    uint32_t m_quality = 50;
    // In seconds. OpenVideo turns it into pictures: 10 s at 25 pictures a second is 250, and 0
    // becomes the least distance, 1.
    double m_maxKeyFrameInterval = 10.0;
};

class Audience final : public Counted<IHXTAudience> {
public:
    // The cast holds only for streams made by BuildJobPart; another class behind the same
    // interface would be misread. The same precondition stands behind the casts in OutputProfile
    // and EncodingJob, and behind those of samples in the pins.
    HRESULT AddStream(IHXTAudienceStream* stream) override
    {
        if (!stream)
            return E_POINTER;
        stream->AddRef();
        m_streams.push_back(static_cast<AudienceStream*>(stream));
        return S_OK;
    }
    // The first stream of the kind wins and later ones are not used. Null means there is none,
    // which StartEncoding accepts for sound but not for video.
    AudienceStream* Find(bool video) const
    {
        for (AudienceStream* s : m_streams)
            if (s->m_video == video)
                return s;
        return nullptr;
    }
    uint32_t m_avgBitrate = 0;
    uint32_t m_maxBitrate = 0;
    std::vector<AudienceStream*> m_streams;

private:
    ~Audience() override
    {
        for (AudienceStream* s : m_streams)
            s->Release();
    }
};

class OutputProfile final : public Counted<IHXTOutputProfile, IHXTAudienceHolder> {
public:
    HRESULT AddDestination(IHXTDestination* destination) override
    {
        if (!destination)
            return E_POINTER;
        if (m_destination)
            return E_UNEXPECTED;   // one file per profile
        destination->AddRef();
        m_destination = static_cast<Destination*>(destination);
        return S_OK;
    }
    HRESULT GetAudienceHolder(IHXTAudienceHolder** holder) override
    {
        if (!holder)
            return E_POINTER;
        // The profile is its own audience holder, so this reference keeps the whole profile alive.
        AddRef();
        *holder = this;
        return S_OK;
    }
    HRESULT AddAudience(IHXTAudience* audience) override
    {
        if (!audience)
            return E_POINTER;
        if (m_audience)
            return E_UNEXPECTED;   // one audience: one file of one bit rate
        audience->AddRef();
        m_audience = static_cast<Audience*>(audience);
        return S_OK;
    }
    Destination* m_destination = nullptr;
    Audience* m_audience = nullptr;

private:
    ~OutputProfile() override
    {
        if (m_destination)
            m_destination->Release();
        if (m_audience)
            m_audience->Release();
    }
};

class EncodingJob;

// A pin: its format and whether its end of stream came in this pass. Samples go to the job.
class PinBase {
public:
    virtual ~PinBase() = default;
    // Not a counted reference. A caller may keep a pin longer than the job lives, so the job's
    // destructor clears this, and WriteSample then answers E_UNEXPECTED.
    EncodingJob* m_job = nullptr;   // set while the pin's input belongs to a job
    bool m_configured = false;
    bool m_ended = false;
};

class VideoPin final : public Counted<IHXTMediaSink, IHXTVideoPinFormat>, public PinBase {
public:
    HRESULT Configure(uint32_t) override
    {
        m_configured = true;
        return S_OK;
    }
    HRESULT WriteSample(IHXTMediaSample* sample) override;
    HRESULT SetFrameSize(uint32_t width, uint32_t height) override
    {
        // With sides of at most 8192, a BGRX picture with unpadded rows is at most 8192 x 8192 x 4
        // = 268435456 bytes, which still fits the int sizes used with FFmpeg.
        if (width == 0 || height == 0 || width > 8192 || height > 8192)
            return E_INVALIDARG;
        m_width = static_cast<int>(width);
        m_height = static_cast<int>(height);
        return S_OK;
    }
    HRESULT SetColorFormat(uint32_t format) override
    {
        if (format != kColorFormatBGRX && format != kColorFormatI420)
            return E_INVALIDARG;
        m_colorFormat = format;
        m_colorSet = true;
        return S_OK;
    }
    HRESULT SetFrameRate(double rate) override
    {
        // Written as a negated range so that NaN, which fails both comparisons, is refused as
        // well.
        if (!(rate > 0.0 && rate <= 1000.0))
            return E_INVALIDARG;
        m_rate = rate;
        return S_OK;
    }
    // The width stands for both sides, because SetFrameSize sets both or neither. The colour
    // format needs a flag of its own, since m_colorFormat starts out with a valid value.
    bool Ready() const { return m_width > 0 && m_colorSet && m_rate > 0.0; }
    int m_width = 0, m_height = 0;
    bool m_colorSet = false;
    uint32_t m_colorFormat = kColorFormatBGRX;
    double m_rate = 0.0;
};

// Channels of a channel mask, as the engine's tables count them.
int ChannelsOfMask(uint32_t mask)
{
    // The listed masks give the same number as counting their set bits: 51 is binary 110011 and
    // gives 4. The default applies that rule to the others. Mask 0 gives 0, which SetChannelFormat
    // refuses.
    switch (mask) {
    case 4: return 1;
    case 3: return 2;
    case 51:
    case 263: return 4;
    case 55: return 5;
    case 63: return 6;
    default: return __builtin_popcount(mask);
    }
}

class AudioPin final : public Counted<IHXTMediaSink, IHXTAudioPinFormat>, public PinBase {
public:
    HRESULT Configure(uint32_t) override
    {
        m_configured = true;
        return S_OK;
    }
    HRESULT WriteSample(IHXTMediaSample* sample) override;
    HRESULT SetSampleRate(uint32_t rate) override
    {
        if (rate < 1000 || rate > 384000)
            return E_INVALIDARG;
        m_rate = static_cast<int>(rate);
        return S_OK;
    }
    HRESULT SetSampleFormat(uint32_t format) override
    {
        // One format is accepted, so the pin notes only that it was set; OpenAudio and EncodeAudio
        // count on 16-bit samples.
        if (format != kSampleFormatS16)
            return E_INVALIDARG;
        m_formatSet = true;
        return S_OK;
    }
    HRESULT SetChannelFormat(uint32_t mask) override
    {
        const int channels = ChannelsOfMask(mask);
        if (channels < 1 || channels > 8)
            return E_INVALIDARG;
        m_channels = channels;
        return S_OK;
    }
    bool Ready() const { return m_rate > 0 && m_formatSet && m_channels > 0; }
    int m_rate = 0;
    bool m_formatSet = false;
    int m_channels = 0;
};

class Input final : public Counted<IHXTInput> {
public:
    Input() : m_video(new VideoPin), m_audio(new AudioPin) {}
    HRESULT GetInputPin(const char* name, IUnknown** pin) override
    {
        if (!name || !pin)
            return E_POINTER;
        *pin = nullptr;
        if (std::strcmp(name, "videoInputPin") == 0)
            *pin = static_cast<IHXTMediaSink*>(m_video);
        else if (std::strcmp(name, "audioInputPin") == 0)
            *pin = static_cast<IHXTMediaSink*>(m_audio);
        else
            return E_INVALIDARG;
        (*pin)->AddRef();
        return S_OK;
    }
    // Null cuts the pins off. The destructor needs that too, because pins handed out by
    // GetInputPin carry their own references and can outlive the input.
    void SetJob(EncodingJob* job)
    {
        m_video->m_job = job;
        m_audio->m_job = job;
    }
    VideoPin* m_video;
    AudioPin* m_audio;

private:
    ~Input() override
    {
        SetJob(nullptr);
        m_video->Release();
        m_audio->Release();
    }
};

// ---------------------------------------------------------------------------------------
// Places

// The user's own 0700 folder for pass statistics: under $ZORVAN_ROOT/Temp, else $TMPDIR, else
// /tmp. Empty when it cannot be made or is not the user's alone.
std::string StatsFolder()
{
    // A variable that is unset, empty or not an absolute path is passed over, and the next choice
    // is tried.
    std::string base;
    if (const char* root = std::getenv("ZORVAN_ROOT"); root && *root == '/')
        base = std::string(root) + "/Temp";
    else if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp == '/')
        base = tmp;
    else
        base = "/tmp";
    // The result is not checked: the base may well exist already, and if it is still missing the
    // mkdir of the folder below fails and ends in the empty result.
    mkdir(base.c_str(), 0700);
    const std::string folder = base + "/zorvan-realmedia-" + std::to_string(getuid());
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    struct stat st {};
    // A folder that existed before is accepted only through this test. lstat does not follow a
    // symbolic link, so a link under this name fails S_ISDIR, and the mask 077 turns away a folder
    // that gives group or others any right.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0)
        return {};
    return folder;
}

// A new empty file under a unique name: `prefix`, six random characters, `suffix`; made
// exclusively, with the mode the user's umask gives new files. Empty on failure.
std::string MakeUniqueFile(const std::string& prefix, const std::string& suffix)
{
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t bits = 0;
        // One draw is enough for a name: six base-62 digits have about 5.7e10 combinations, far
        // fewer than the 2^64 values of `bits`, and each turn of the loop takes one digit off.
        if (getentropy(&bits, sizeof bits) != 0)
            return {};
        std::string name = prefix;
        for (int i = 0; i < 6; ++i, bits /= 62)
            name += kLetters[bits % 62];
        name += suffix;
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            close(fd);
            return name;
        }
        // A name already taken is worth another try with new letters. Any other error, such as a
        // missing folder or no right to write, would meet the next name as well.
        if (errno != EEXIST)
            return {};
    }
    return {};
}

std::string AvError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// ---------------------------------------------------------------------------------------
// The job

class EncodingJob final : public Counted<IHXTEncodingJob, IHXTEventManager> {
public:
    // Takes more than one profile, but StartEncoding goes on only with exactly one.
    HRESULT AddOutputProfile(IHXTOutputProfile* profile) override
    {
        if (!profile)
            return E_POINTER;
        std::lock_guard lock(m_lock);
        if (m_started)
            return E_UNEXPECTED;
        profile->AddRef();
        m_profiles.push_back(static_cast<OutputProfile*>(profile));
        return S_OK;
    }
    HRESULT GetOutputProfile(uint32_t index, IHXTOutputProfile** profile) override
    {
        if (!profile)
            return E_POINTER;
        std::lock_guard lock(m_lock);
        *profile = nullptr;
        if (index >= m_profiles.size())
            return E_INVALIDARG;
        m_profiles[index]->AddRef();
        *profile = m_profiles[index];
        return S_OK;
    }
    HRESULT AddInput(IHXTInput* input) override
    {
        if (!input)
            return E_POINTER;
        std::lock_guard lock(m_lock);
        if (m_input || m_started)
            return E_UNEXPECTED;
        input->AddRef();
        m_input = static_cast<Input*>(input);
        m_input->SetJob(this);
        return S_OK;
    }
    HRESULT SetBool(const char* name, bool value) override
    {
        if (!name)
            return E_POINTER;
        std::lock_guard lock(m_lock);
        if (std::strcmp(name, "enableTwoPass") != 0)
            return E_INVALIDARG;
        // Refused once started, because LastPass reads the setting throughout the job and a change
        // would alter which pass writes the file.
        if (m_started)
            return E_UNEXPECTED;
        m_twoPass = value;
        return S_OK;
    }
    HRESULT GetEventManager(IHXTEventManager** manager) override
    {
        if (!manager)
            return E_POINTER;
        AddRef();
        *manager = this;
        return S_OK;
    }
    HRESULT Subscribe(IHXTEventSink* sink) override
    {
        if (!sink)
            return E_POINTER;
        std::lock_guard lock(m_sinkLock);
        return Hold(m_sinks, sink);
    }
    HRESULT Unsubscribe(IHXTEventSink* sink) override
    {
        std::lock_guard lock(m_sinkLock);
        return Drop(m_sinks, sink);
    }

    HRESULT StartEncoding() override;
    HRESULT TakeSample(bool video, MediaSample& sample);

private:
    ~EncodingJob() override;

    struct VideoCoder {
        AVCodecContext* ctx = nullptr;
        // Null when the pin's pictures already have the codec's layout and size; EncodeVideo
        // chooses its path by this.
        SwsContext* sws = nullptr;
        // The job's own picture, filled when a sample is converted or copied and left alone when
        // the codec reads the sample directly.
        AVFrame* frame = nullptr;
        // Null during an analysing pass, which is how SendFrame knows to drop the packets.
        AVStream* stream = nullptr;
        // The pts of the next picture. Pictures are numbered in the order they arrive, and one
        // tick of the time base is one picture.
        int64_t next = 0;
        // The codec was seen keeping a borrowed picture past its call: borrowed pictures are
        // copied into the frame from then on.
        bool copyBorrowed = false;
    };
    struct AudioCoder {
        AVCodecContext* ctx = nullptr;
        SwrContext* swr = nullptr;
        // Collects converted sound until there is enough for a whole codec frame, since samples
        // come in lengths of the caller's choosing.
        AVAudioFifo* fifo = nullptr;
        AVFrame* frame = nullptr;
        AVStream* stream = nullptr;
        // The pts of the next frame, counted in audio samples at the codec's rate.
        int64_t next = 0;
    };

    // True for the pass that writes the file: the only pass of a one-pass job, or pass 1, counted
    // from 0, of two. The answer changes inside EndPass when it moves on to the second pass.
    bool LastPass() const { return !m_twoPass || m_pass == 1; }
    HRESULT OpenPass();
    void ClosePass();
    HRESULT OpenVideo();
    HRESULT OpenAudio();
    HRESULT OpenOutput();
    HRESULT EncodeVideo(const MediaSample& sample);
    HRESULT EncodeAudio(const MediaSample& sample);
    HRESULT SendFrame(AVCodecContext* ctx, AVStream* stream, const AVFrame* frame);
    HRESULT DrainAudio(bool flush);
    HRESULT EndPass();
    HRESULT Fail(uint32_t code, const std::string& text);
    void Send(uint32_t event, const char* text = nullptr, IUnknown* object = nullptr);
    void RemoveOutput();

    std::mutex m_lock;   // the job's state; samples may come from several threads
    std::vector<OutputProfile*> m_profiles;
    Input* m_input = nullptr;
    bool m_twoPass = false;
    bool m_started = false;
    bool m_finished = false;
    bool m_failed = false;
    int m_pass = 0;

    // What StartEncoding found.
    std::string m_filename;
    // This and the audio stream are borrowed from the audience, which the profile in m_profiles
    // keeps alive.
    AudienceStream* m_videoStream = nullptr;
    AudienceStream* m_audioStream = nullptr;
    // Points into the table of ProducerAudioFlavors, which has to outlive the job; null when the
    // job has no sound.
    const ProducerAudioFlavor* m_flavor = nullptr;
    int64_t m_videoBitRate = 0;
    int m_encodeWidth = 0, m_encodeHeight = 0;

    VideoCoder m_v;
    AudioCoder m_a;
    AVFormatContext* m_out = nullptr;
    std::string m_tempPath;      // the file being written, until it is renamed into place
    std::string m_statsPath;     // pass-1 statistics
    std::string m_stats;

    // Separate from m_lock because Fail reaches Send while m_lock is held; a single mutex would
    // wait for itself there.
    std::mutex m_sinkLock;
    std::vector<IHXTEventSink*> m_sinks;
};

HRESULT VideoPin::WriteSample(IHXTMediaSample* sample)
{
    if (!sample)
        return E_POINTER;
    if (!m_job || !m_configured)
        return E_UNEXPECTED;
    return m_job->TakeSample(true, *static_cast<MediaSample*>(sample));
}

HRESULT AudioPin::WriteSample(IHXTMediaSample* sample)
{
    if (!sample)
        return E_POINTER;
    if (!m_job || !m_configured)
        return E_UNEXPECTED;
    return m_job->TakeSample(false, *static_cast<MediaSample*>(sample));
}

// A job dropped before its end takes its unfinished output and its statistics file with it. The
// pins are cut off before the input is released, because a caller may still hold them.
EncodingJob::~EncodingJob()
{
    ClosePass();
    RemoveOutput();
    if (!m_statsPath.empty())
        unlink(m_statsPath.c_str());
    if (m_input) {
        m_input->SetJob(nullptr);
        m_input->Release();
    }
    for (OutputProfile* p : m_profiles)
        p->Release();
    for (IHXTEventSink* s : m_sinks)
        s->Release();
}

// The sinks are copied and referenced under the lock but called outside it, so a sink may
// unsubscribe itself or another from inside HandleEvent without the list changing under this loop.
void EncodingJob::Send(uint32_t event, const char* text, IUnknown* object)
{
    std::vector<IHXTEventSink*> sinks;
    {
        std::lock_guard lock(m_sinkLock);
        sinks = m_sinks;
        for (IHXTEventSink* s : sinks)
            s->AddRef();
    }
    for (IHXTEventSink* s : sinks) {
        s->HandleEvent(event, 0, text, object);
        s->Release();
    }
}

// Ends the job for good: m_failed makes TakeSample refuse what follows. The encoders, the
// resampler and the muxer are freed here, so a caller must return without touching them again. The
// result is E_FAIL in each case, which lets callers write a failure as one return statement. A
// failure before m_started is set sends no kEventJobFinished.
HRESULT EncodingJob::Fail(uint32_t code, const std::string& text)
{
    m_failed = true;
    ClosePass();
    RemoveOutput();
    LogToObservers(code, text.c_str());
    Send(kEventStatusText, text.c_str());
    // The job is over: whoever waits for its end learns it now, and the log says how it ended.
    if (m_started)
        Send(kEventJobFinished);
    return E_FAIL;
}

void EncodingJob::RemoveOutput()
{
    if (m_out) {
        // avformat_free_context does not close the file behind pb, so that comes first.
        if (m_out->pb)
            avio_closep(&m_out->pb);
        avformat_free_context(m_out);
        m_out = nullptr;
    }
    // The path is empty once EndPass has renamed the file, so a finished file is not deleted here.
    if (!m_tempPath.empty()) {
        unlink(m_tempPath.c_str());
        m_tempPath.clear();
    }
}

// Checks the whole setup, works out the video's rate and size, and opens the first pass. Needed
// are one profile with destination and audience, an input, and a video stream whose pin has its
// format and was configured; sound is optional.
HRESULT EncodingJob::StartEncoding()
{
    std::unique_lock lock(m_lock);
    if (m_started)
        return E_UNEXPECTED;
    if (m_profiles.size() != 1 || !m_profiles[0]->m_destination || !m_profiles[0]->m_audience || !m_input)
        return Fail(kLogDestinationFailed, "the job has no destination, audience or input");
    Audience& audience = *m_profiles[0]->m_audience;
    m_filename = m_profiles[0]->m_destination->m_filename;
    m_videoStream = audience.Find(true);
    m_audioStream = audience.Find(false);
    if (!m_videoStream || !m_input->m_video->Ready() || !m_input->m_video->m_configured)
        return Fail(kLogEncoderFailed, "the job has no video stream, or its pin no format");
    if (m_videoStream->m_codecName != "rv10" && m_videoStream->m_codecName != "rv20")
        return Fail(kLogEncoderFailed, "no video codec " + m_videoStream->m_codecName);
    if (m_audioStream) {
        for (const ProducerAudioFlavor& f : ProducerAudioFlavors())
            if (m_audioStream->m_codecName == f.codecName && m_audioStream->m_flavor == f.flavor)
                m_flavor = &f;
        if (!m_flavor)
            return Fail(kLogEncoderFailed, "no audio codec " + m_audioStream->m_codecName + " of flavor " +
                                               std::to_string(m_audioStream->m_flavor));
        if (!m_input->m_audio->Ready() || !m_input->m_audio->m_configured)
            return Fail(kLogEncoderFailed, "the audio pin has no format");
    }
    // The audience's bit rate less the audio's is the video's.
    const int64_t audioRate = m_flavor ? m_flavor->avgBitrate : 0;
    // An audience of 350000 bit/s with sound of 64000 leaves 286000 for the pictures. The floor of
    // 20000 also covers an audience without a rate, or one below the sound's, where the difference
    // would be zero or negative.
    m_videoBitRate = std::max<int64_t>(int64_t(audience.m_avgBitrate) - audioRate, 20000);
    const int multiple = m_videoStream->m_codecName == "rv10" ? 16 : 4;
    // Sides are rounded down to the multiple but never below one multiple: a width of 854 becomes
    // 848 for rv10 and 852 for rv20, and a width of 10 becomes 16 for rv10.
    m_encodeWidth = std::max(multiple, m_input->m_video->m_width / multiple * multiple);
    m_encodeHeight = std::max(multiple, m_input->m_video->m_height / multiple * multiple);
    if (m_twoPass) {
        const std::string folder = StatsFolder();
        if (folder.empty() || (m_statsPath = MakeUniqueFile(folder + "/pass-", ".log")).empty())
            return Fail(kLogEncoderFailed, "no place for the first pass's statistics");
    }
    // Set before OpenPass, so that a failure in there also tells the sinks that the job is
    // finished.
    m_started = true;
    m_pass = 0;
    if (OpenPass() < 0)
        return E_FAIL;
    // The lock is let go first, so that a sink can call back into the job from this event.
    lock.unlock();
    Send(kEventJobStarted);
    return S_OK;
}

HRESULT EncodingJob::OpenPass()
{
    // Both pins ended the previous pass; without this reset TakeSample would refuse the samples of
    // the second.
    m_input->m_video->m_ended = false;
    m_input->m_audio->m_ended = false;
    if (OpenVideo() < 0)
        return E_FAIL;
    // An analysing pass opens the video encoder alone. In the writing pass the encoders come
    // before the file, because OpenOutput copies their parameters into its streams.
    if (LastPass()) {
        if (m_flavor && OpenAudio() < 0)
            return E_FAIL;
        if (OpenOutput() < 0)
            return E_FAIL;
    }
    return S_OK;
}

// Can be called at any stage of opening and more than once, since what it frees is set to null;
// Fail, EndPass and the destructor rely on that. The pts counters return to 0 for the next pass.
// The muxer is left to RemoveOutput, and copyBorrowed is kept because what it records about the
// codec holds for the next pass too.
void EncodingJob::ClosePass()
{
    // The second pass's statistics belong to whoever set them, not to the codec context.
    if (m_v.ctx)
        av_freep(&m_v.ctx->stats_in);
    avcodec_free_context(&m_v.ctx);
    sws_freeContext(m_v.sws);
    m_v.sws = nullptr;
    av_frame_free(&m_v.frame);
    m_v.stream = nullptr;
    m_v.next = 0;
    avcodec_free_context(&m_a.ctx);
    swr_free(&m_a.swr);
    if (m_a.fifo)
        av_audio_fifo_free(m_a.fifo);
    m_a.fifo = nullptr;
    av_frame_free(&m_a.frame);
    m_a.stream = nullptr;
    m_a.next = 0;
}

HRESULT EncodingJob::OpenVideo()
{
    const VideoPin& pin = *m_input->m_video;
    const AVCodec* codec =
        avcodec_find_encoder(m_videoStream->m_codecName == "rv10" ? AV_CODEC_ID_RV10 : AV_CODEC_ID_RV20);
    if (!codec || !(m_v.ctx = avcodec_alloc_context3(codec)))
        return Fail(kLogEncoderFailed, "no " + m_videoStream->m_codecName + " encoder");
    AVCodecContext* c = m_v.ctx;
    c->width = m_encodeWidth;
    c->height = m_encodeHeight;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    const AVRational rate = av_d2q(pin.m_rate, 65535);
    // One tick is one picture: a rate of 29.97 becomes 2997/100 and the time base 100/2997, so a
    // pts can simply count pictures.
    c->time_base = av_inv_q(rate);
    c->framerate = rate;
    c->gop_size = std::max(1, static_cast<int>(std::lround(m_videoStream->m_maxKeyFrameInterval * pin.m_rate)));
    c->max_b_frames = 0;
    const std::string& type = m_videoStream->m_encodingType;
    // Quality steers only a one-pass job. With two passes the same types go through the bit rate
    // branch, because the second pass is planned for a rate.
    const bool byQuality = !m_twoPass && (type == "vbrQuality" || type == "vbrUnconstrainedQuality");
    if (byQuality) {
        // Quality 1..100 onto the codec's quantiser 31..2.
        const int q = 31 - static_cast<int>((std::clamp<uint32_t>(m_videoStream->m_quality, 1, 100) - 1) * 29 / 99);
        // Worked through, quality 1 gives q = 31, 50 gives 31 - 49 x 29 / 99 = 17 with the
        // division rounded down, and 100 gives 2. A quality of 0 counts as 1, and one above 100 as
        // 100.
        c->flags |= AV_CODEC_FLAG_QSCALE;
        c->global_quality = FF_QP2LAMBDA * q;
    } else {
        c->bit_rate = m_videoBitRate;
        // The file format carries a picture in one packet of at most 64 kB: the rate buffer is
        // held below that, and the encoder codes a picture again more coarsely when it would
        // not fit (a key picture of a detailed 1280x720 source at 3 Mbit/s came to 256 kB and
        // the muxer refused it). Without a peak rate the buffer refills at every picture, so it
        // bounds each picture and nothing else.
        const int64_t perPicture = static_cast<int64_t>(std::ceil(std::max(pin.m_rate, 1.0)));
        // Below the cap the buffer holds one second at the video's rate: 300000 bit/s gives 300000
        // bits, while 3000000 bit/s is held at (65535 - 64) x 8 = 523768.
        const int64_t bufferBits = std::min<int64_t>(m_videoBitRate, kPictureBitsMost);
        c->rc_buffer_size = static_cast<int>(bufferBits);
        // Constant rate, which an unset type also means, peaks at the rate itself, as the buffer
        // is never larger than that. Other types may refill the buffer at each picture: at 3000000
        // bit/s and 25 pictures a second the peak is 523768 x 25 = 13094200 bit/s.
        c->rc_max_rate = type == "cbr" || type.empty() ? std::max(m_videoBitRate, bufferBits)
                                                       : std::max(m_videoBitRate, bufferBits * perPicture);
    }
    if (m_twoPass) {
        if (m_pass == 0) {
            c->flags |= AV_CODEC_FLAG_PASS1;
        } else if (SecondPassReachesRate(m_stats, m_videoBitRate, pin.m_rate, c->qmax, c->i_quant_factor)) {
            c->flags |= AV_CODEC_FLAG_PASS2;
            c->stats_in = av_strdup(m_stats.c_str());
        } else {
            // The codec's second-pass planner refuses a rate it cannot reach, and libavcodec
            // 5.1 frees its rate equation twice on that refusal, so it is never asked: the
            // written pass holds the rate as one pass does, at the coarsest pictures it may.
            LogToObservers(kLogEncoderNote, ("the first pass shows " + std::to_string(m_videoBitRate) +
                                             " bit/s is below what the video needs at this size: the second pass "
                                             "holds the rate without the first pass's plan").c_str());
        }
    }
    if (const int r = avcodec_open2(c, codec, nullptr); r < 0)
        return Fail(kLogEncoderFailed, "the video encoder does not open: " + AvError(r));
    // A frame of the codec's own size and layout, for pictures that cannot be lent to the codec as
    // they came.
    m_v.frame = av_frame_alloc();
    if (!m_v.frame)
        return Fail(kLogEncoderFailed, "no memory for a picture");
    m_v.frame->format = c->pix_fmt;
    m_v.frame->width = c->width;
    m_v.frame->height = c->height;
    if (av_frame_get_buffer(m_v.frame, 0) < 0)
        return Fail(kLogEncoderFailed, "no memory for a picture");
    // 4:2:0 pictures of the codec's size go to it as they are; others are converted and scaled.
    const bool planar = pin.m_colorFormat == kColorFormatI420;
    if (planar && pin.m_width == c->width && pin.m_height == c->height)
        return S_OK;
    // This also takes up the rounding done in StartEncoding: a 4:2:0 picture 854 wide is scaled to
    // 852 for rv20. BGR0 means that the fourth byte of each pixel is ignored.
    m_v.sws = sws_getContext(pin.m_width, pin.m_height, planar ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_BGR0, c->width,
                             c->height, c->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!m_v.sws)
        return Fail(kLogEncoderFailed, "no picture conversion");
    return S_OK;
}

HRESULT EncodingJob::OpenAudio()
{
    const AudioPin& pin = *m_input->m_audio;
    const bool ac3 = std::strcmp(m_flavor->codecName, "dnet") == 0;
    const AVCodec* codec = avcodec_find_encoder(ac3 ? AV_CODEC_ID_AC3 : AV_CODEC_ID_RA_144);
    if (!codec || !(m_a.ctx = avcodec_alloc_context3(codec)))
        return Fail(kLogEncoderFailed, std::string("no ") + m_flavor->codecName + " encoder");
    AVCodecContext* c = m_a.ctx;
    c->sample_rate = static_cast<int>(m_flavor->sampleRate);
    av_channel_layout_default(&c->ch_layout, ChannelsOfMask(m_flavor->channelFormat));
    // The encoder's first listed sample format is taken, and the resampler below is set to deliver
    // exactly that format, rate and channel layout from the pin's 16-bit sound.
    c->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    c->bit_rate = m_flavor->avgBitrate;
    c->time_base = AVRational{1, c->sample_rate};
    if (const int r = avcodec_open2(c, codec, nullptr); r < 0)
        return Fail(kLogEncoderFailed, "the audio encoder does not open: " + AvError(r));
    AVChannelLayout in{};
    av_channel_layout_default(&in, pin.m_channels);
    const int r = swr_alloc_set_opts2(&m_a.swr, &c->ch_layout, c->sample_fmt, c->sample_rate, &in, AV_SAMPLE_FMT_S16,
                                      pin.m_rate, 0, nullptr);
    av_channel_layout_uninit(&in);
    if (r < 0 || swr_init(m_a.swr) < 0)
        return Fail(kLogEncoderFailed, "no audio conversion");
    // Only a starting size, as av_audio_fifo_write enlarges the buffer when more comes in.
    m_a.fifo = av_audio_fifo_alloc(c->sample_fmt, c->ch_layout.nb_channels, std::max(c->frame_size, 1024));
    m_a.frame = av_frame_alloc();
    if (!m_a.fifo || !m_a.frame)
        return Fail(kLogEncoderFailed, "no memory for sound");
    return S_OK;
}

HRESULT EncodingJob::OpenOutput()
{
    const size_t slash = m_filename.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : m_filename.substr(0, slash);
    const std::string base = slash == std::string::npos ? m_filename : m_filename.substr(slash + 1);
    // The temporary file lies in the destination's own folder so that the final rename stays
    // within one file system. For /a/film.rm the name is like /a/.film.rm.Xy3kP9.part.
    m_tempPath = MakeUniqueFile(folder + "/." + base + ".", ".part");
    if (m_tempPath.empty())
        return Fail(kLogDestinationFailed, "the destination's folder cannot be written: " + folder);
    if (avformat_alloc_output_context2(&m_out, nullptr, "rm", m_tempPath.c_str()) < 0 || !m_out)
        return Fail(kLogDestinationFailed, "no rm muxer");
    // Video is added first and becomes stream 0, sound stream 1. The parameters are copied from
    // encoders that are already open, because opening can still fill in or change fields.
    m_v.stream = avformat_new_stream(m_out, nullptr);
    if (!m_v.stream || avcodec_parameters_from_context(m_v.stream->codecpar, m_v.ctx) < 0)
        return Fail(kLogDestinationFailed, "no video stream in the file");
    m_v.stream->time_base = m_v.ctx->time_base;
    m_v.stream->avg_frame_rate = m_v.ctx->framerate;
    if (m_a.ctx) {
        m_a.stream = avformat_new_stream(m_out, nullptr);
        if (!m_a.stream || avcodec_parameters_from_context(m_a.stream->codecpar, m_a.ctx) < 0)
            return Fail(kLogDestinationFailed, "no audio stream in the file");
        m_a.stream->time_base = m_a.ctx->time_base;
    }
    if (const int r = avio_open(&m_out->pb, m_tempPath.c_str(), AVIO_FLAG_WRITE); r < 0)
        return Fail(kLogDestinationFailed, "the file does not open: " + AvError(r));
    // Comes after all streams are added. The muxer may replace the streams' time bases in this
    // call, which is why SendFrame rescales each packet it writes.
    if (const int r = avformat_write_header(m_out, nullptr); r < 0)
        return Fail(kLogDestinationFailed, "the file's header cannot be written: " + AvError(r));
    return S_OK;
}

// Gives one frame to an encoder and fetches the packets that are ready; a null frame tells the
// encoder to hand out what it still holds. With a null stream the packets are dropped and only the
// first pass's statistics are kept. After a failure the job is closed, so callers must pass the
// result up and stop.
HRESULT EncodingJob::SendFrame(AVCodecContext* ctx, AVStream* stream, const AVFrame* frame)
{
    int r = avcodec_send_frame(ctx, frame);
    if (r < 0 && r != AVERROR_EOF)
        return Fail(kLogEncoderFailed, "the encoder refused a frame: " + AvError(r));
    AVPacket* packet = av_packet_alloc();
    if (!packet)
        return Fail(kLogEncoderFailed, "no memory for a packet");
    HRESULT result = S_OK;
    while ((r = avcodec_receive_packet(ctx, packet)) >= 0) {
        // stats_out describes the picture just coded and is replaced by the next one, so it has to
        // be gathered with each packet.
        if (ctx == m_v.ctx && (ctx->flags & AV_CODEC_FLAG_PASS1) && ctx->stats_out)
            m_stats += ctx->stats_out;
        if (!stream) {
            av_packet_unref(packet);
            continue;   // an analysing pass writes nothing
        }
        packet->stream_index = stream->index;
        // From the encoder's ticks to the stream's: pts 5 at 1/25 s becomes 200 at 1/1000 s.
        av_packet_rescale_ts(packet, ctx->time_base, stream->time_base);
        // The muxer orders the packets of both streams by time, as the pins deliver independently.
        // It takes over the packet's data and leaves the packet blank, ready for the next turn.
        if (const int w = av_interleaved_write_frame(m_out, packet); w < 0) {
            result = Fail(kLogDestinationFailed, "the file cannot be written: " + AvError(w));
            break;
        }
    }
    av_packet_free(&packet);
    // EAGAIN means that the encoder wants another frame, EOF that it is fully drained; both are
    // normal ends of the loop.
    if (result >= 0 && r != AVERROR(EAGAIN) && r != AVERROR_EOF)
        result = Fail(kLogEncoderFailed, "the encoder failed: " + AvError(r));
    return result;
}

// Finds the planes in the sample, then either lends its bytes to the codec or fills the job's own
// frame by conversion or copy. A sample of the wrong size is refused before a pts is taken, so it
// leaves no gap in the numbering.
HRESULT EncodingJob::EncodeVideo(const MediaSample& sample)
{
    const VideoPin& pin = *m_input->m_video;
    const size_t size = sample.Size();
    const uint8_t* planes[4] = {sample.Data()};
    int strides[4] = {};
    // A 320x240 picture must be exactly 76800 + 19200 + 19200 = 115200 bytes.
    if (pin.m_colorFormat == kColorFormatI420) {
        // Exactly one picture's planes, rows of their widths.
        if (av_image_fill_arrays(const_cast<uint8_t**>(planes), strides, sample.Data(), AV_PIX_FMT_YUV420P,
                                 pin.m_width, pin.m_height, 1) != static_cast<int>(size))
            return E_INVALIDARG;   // not a picture of the pin's format: refused, the job goes on
    } else {
        // Rows may be padded, and the stride follows from the sample's size: at 320x240 a row
        // needs at least 1280 bytes, and a sample of 314880 bytes gives a stride of 1312.
        const size_t stride = size / static_cast<size_t>(pin.m_height);
        if (size == 0 || size % static_cast<size_t>(pin.m_height) != 0 || stride < static_cast<size_t>(pin.m_width) * 4)
            return E_INVALIDARG;
        strides[0] = static_cast<int>(stride);
    }
    if (!m_v.sws && !(sample.Borrowed() && m_v.copyBorrowed)) {
        // The codec's own pictures: it reads the sample's bytes, which the frame holds (a count on
        // the sample) for as long as the codec keeps the picture. A borrowed sample's bytes are
        // the caller's again after the call.
        std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
        if (!frame)
            return Fail(kLogEncoderFailed, "no memory for a picture");
        auto& held = const_cast<MediaSample&>(sample);
        // This reference belongs to the buffer made next, whose free callback releases it when the
        // last user of the picture is done. The read-only flag keeps the codec from writing into
        // the sample.
        held.AddRef();
        frame->buf[0] = av_buffer_create(
            const_cast<uint8_t*>(held.Data()), size, [](void* opaque, uint8_t*) { static_cast<MediaSample*>(opaque)->Release(); },
            &held, AV_BUFFER_FLAG_READONLY);
        if (!frame->buf[0]) {
            // No buffer was made, so its callback will not run and the reference is given back by
            // hand.
            held.Release();
            return Fail(kLogEncoderFailed, "no memory for a picture");
        }
        for (int i = 0; i < 3; ++i) {
            frame->data[i] = const_cast<uint8_t*>(planes[i]);
            frame->linesize[i] = strides[i];
        }
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = pin.m_width;
        frame->height = pin.m_height;
        frame->pts = m_v.next++;
        const HRESULT sent = SendFrame(m_v.ctx, m_v.stream, frame.get());
        // The local frame holds one reference to the buffer; a higher count after the call shows
        // that the codec kept one too.
        if (sample.Borrowed() && av_buffer_get_ref_count(frame->buf[0]) > 1) {
            m_v.copyBorrowed = true;
            LogToObservers(kLogEncoderNote, "the video encoder keeps its pictures: they are copied from now on");
        }
        return sent;
    }
    // The codec may still refer to the previous picture in this frame. In that case the frame gets
    // a new buffer, so that filling it does not change a picture the codec is reading.
    if (av_frame_make_writable(m_v.frame) < 0)
        return Fail(kLogEncoderFailed, "no memory for a picture");
    if (m_v.sws)
        sws_scale(m_v.sws, planes, strides, 0, pin.m_height, m_v.frame->data, m_v.frame->linesize);
    else
        av_image_copy(m_v.frame->data, m_v.frame->linesize, planes, strides, AV_PIX_FMT_YUV420P, pin.m_width,
                      pin.m_height);
    m_v.frame->pts = m_v.next++;
    return SendFrame(m_v.ctx, m_v.stream, m_v.frame);
}

// Cuts the buffered sound into codec frames and encodes them. Without `flush` a remainder shorter
// than a frame waits for more sound; with it the remainder goes out as a last frame.
HRESULT EncodingJob::DrainAudio(bool flush)
{
    AVCodecContext* c = m_a.ctx;
    // A frame_size of 0 means that the codec sets no fixed length, so 1024 samples are taken at a
    // time.
    const int frameSize = c->frame_size > 0 ? c->frame_size : 1024;
    while (av_audio_fifo_size(m_a.fifo) >= frameSize || (flush && av_audio_fifo_size(m_a.fifo) > 0)) {
        const int n = std::min(frameSize, av_audio_fifo_size(m_a.fifo));
        // A fresh buffer for each frame, because the codec may still hold the last one. Format,
        // layout and sample count have to be set before av_frame_get_buffer, which sizes the
        // buffer from them.
        av_frame_unref(m_a.frame);
        m_a.frame->format = c->sample_fmt;
        m_a.frame->sample_rate = c->sample_rate;
        m_a.frame->nb_samples = frameSize;
        if (av_channel_layout_copy(&m_a.frame->ch_layout, &c->ch_layout) < 0 || av_frame_get_buffer(m_a.frame, 0) < 0)
            return Fail(kLogEncoderFailed, "no memory for sound");
        // The codecs take whole frames only: a short last frame is filled with silence.
        av_samples_set_silence(m_a.frame->data, 0, frameSize, c->ch_layout.nb_channels, c->sample_fmt);
        if (av_audio_fifo_read(m_a.fifo, reinterpret_cast<void**>(m_a.frame->data), n) != n)
            return Fail(kLogEncoderFailed, "sound lost in the buffer");
        m_a.frame->pts = m_a.next;
        // Advances by the whole frame even when it was filled up: with frames of 1536 and 500
        // samples left, the last frame holds 500 samples and 1036 of silence.
        m_a.next += frameSize;
        if (SendFrame(c, m_a.stream, m_a.frame) < 0)
            return E_FAIL;
    }
    return S_OK;
}

HRESULT EncodingJob::EncodeAudio(const MediaSample& sample)
{
    const AudioPin& pin = *m_input->m_audio;
    const int frameBytes = 2 * pin.m_channels;
    // One sample for each channel at 2 bytes apiece: 4096 bytes of stereo are 1024. The division
    // rounds down, and a sample with less than one such group is accepted without effect.
    const int count = static_cast<int>(sample.Size() / static_cast<size_t>(frameBytes));
    if (count <= 0)
        return S_OK;
    // An upper bound that includes what the resampler holds from earlier calls; swr_convert
    // returns how much it really made, which may be less or nothing.
    const int room = swr_get_out_samples(m_a.swr, count);
    if (room < 0)
        return Fail(kLogEncoderFailed, "the sound cannot be converted");
    uint8_t** out = nullptr;
    if (av_samples_alloc_array_and_samples(&out, nullptr, m_a.ctx->ch_layout.nb_channels, room, m_a.ctx->sample_fmt,
                                           0) < 0)
        return Fail(kLogEncoderFailed, "no memory for sound");
    const uint8_t* in[1] = {sample.Data()};
    const int made = swr_convert(m_a.swr, out, room, in, count);
    HRESULT result = S_OK;
    if (made < 0)
        result = Fail(kLogEncoderFailed, "the sound cannot be converted");
    else if (made > 0 && av_audio_fifo_write(m_a.fifo, reinterpret_cast<void**>(out), made) != made)
        result = Fail(kLogEncoderFailed, "no memory for sound");
    // The channels share one block that starts at out[0]; the array of pointers is a separate
    // allocation.
    av_freep(&out[0]);
    av_freep(&out);
    if (result < 0)
        return result;
    return DrainAudio(false);
}

// Drains the encoders, then either keeps the statistics and opens the second pass, or finishes the
// file and puts it in place. Runs under m_lock, once each pin in use has ended.
HRESULT EncodingJob::EndPass()
{
    // There is no audio encoder in an analysing pass, so this part is then passed over.
    if (m_a.ctx) {
        // What the resampler still holds, then the last short frame.
        const int room = swr_get_out_samples(m_a.swr, 0);
        if (room > 0) {
            uint8_t** out = nullptr;
            if (av_samples_alloc_array_and_samples(&out, nullptr, m_a.ctx->ch_layout.nb_channels, room,
                                                   m_a.ctx->sample_fmt, 0) < 0)
                return Fail(kLogEncoderFailed, "no memory for sound");
            const int made = swr_convert(m_a.swr, out, room, nullptr, 0);
            if (made > 0)
                av_audio_fifo_write(m_a.fifo, reinterpret_cast<void**>(out), made);
            av_freep(&out[0]);
            av_freep(&out);
        }
        // The buffered sound must reach the encoder before the null frame, since an encoder takes
        // no more frames after that.
        if (DrainAudio(true) < 0 || SendFrame(m_a.ctx, m_a.stream, nullptr) < 0)
            return E_FAIL;
    }
    if (SendFrame(m_v.ctx, m_v.stream, nullptr) < 0)
        return E_FAIL;

    if (!LastPass()) {
        std::FILE* f = std::fopen(m_statsPath.c_str(), "w");
        const bool written = f && std::fwrite(m_stats.data(), 1, m_stats.size(), f) == m_stats.size();
        if (f && std::fclose(f) != 0)
            return Fail(kLogEncoderFailed, "the first pass's statistics cannot be kept");
        if (!written)
            return Fail(kLogEncoderFailed, "the first pass's statistics cannot be kept");
        // The second pass reads them back from where they were kept.
        m_stats.clear();
        if (f = std::fopen(m_statsPath.c_str(), "r"); f) {
            char buffer[65536];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
                m_stats.append(buffer, n);
            std::fclose(f);
        }
        // The encoder must be closed before OpenPass makes a new one over the same pointers, and
        // m_pass must change before it, because OpenVideo and LastPass go by it.
        ClosePass();
        m_pass = 1;
        if (OpenPass() < 0)
            return E_FAIL;
        return S_OK;
    }

    // The trailer needs the muxer and the open file, so it comes before both are closed. The
    // encoders have been drained by now, and no packet may follow.
    if (const int r = av_write_trailer(m_out); r < 0)
        return Fail(kLogDestinationFailed, "the file cannot be finished: " + AvError(r));
    if (const int r = avio_closep(&m_out->pb); r < 0)
        return Fail(kLogDestinationFailed, "the file cannot be closed: " + AvError(r));
    avformat_free_context(m_out);
    m_out = nullptr;
    // Done only after the file is closed without error. The rename replaces an existing file of
    // that name in one step, so a reader finds either the old file or the complete new one.
    if (std::rename(m_tempPath.c_str(), m_filename.c_str()) != 0)
        return Fail(kLogDestinationFailed, "the file cannot be put in place: " + std::string(std::strerror(errno)));
    // The file now belongs to the user; with the path cleared, RemoveOutput has nothing to delete.
    m_tempPath.clear();
    ClosePass();
    m_finished = true;
    return S_OK;
}

// The way in for samples of both pins. The lock is held while a sample is encoded, so sound and
// pictures from different threads take turns, and WriteSample returns only when its sample has
// been through the encoder's call.
HRESULT EncodingJob::TakeSample(bool video, MediaSample& sample)
{
    std::unique_lock lock(m_lock);
    if (!m_started || m_finished || m_failed)
        return E_UNEXPECTED;
    PinBase& pin = video ? static_cast<PinBase&>(*m_input->m_video) : static_cast<PinBase&>(*m_input->m_audio);
    if (pin.m_ended)
        return E_UNEXPECTED;
    // The flag alone counts: bytes carried by such a sample are not encoded. The pass ends when
    // the second needed pin has ended, or with the video pin alone if the job has no sound.
    if (sample.m_flags & kSampleEndOfStream) {
        pin.m_ended = true;
        if (!m_input->m_video->m_ended || (m_audioStream && !m_input->m_audio->m_ended))
            return S_OK;
        // Read before EndPass, which moves m_pass to 1 after the first of two passes and would
        // make LastPass true too early.
        const bool last = LastPass();
        if (EndPass() < 0)
            return E_FAIL;
        lock.unlock();
        // By the time of this event the second pass is already open, so a sink or the caller may
        // begin sending its samples at once.
        if (!last) {
            Send(kEventPassEnded);
            return S_OK;
        }
        PropertyBag* bag = new PropertyBag;
        bag->SetString("filename", m_filename.c_str());
        // The file is announced before the end of the job, so a sink that stops listening at
        // kEventJobFinished has already received its name.
        Send(kEventOutputFile, nullptr, static_cast<IHXTPropertyBag*>(bag));
        bag->Release();
        Send(kEventJobFinished);
        return S_OK;
    }
    if (video)
        return EncodeVideo(sample);
    if (!m_audioStream)
        return E_UNEXPECTED;
    if (!LastPass())
        return S_OK;   // the analysing pass looks at the pictures only
    return EncodeAudio(sample);
}

} // namespace

// Copies the observers with a reference each, then calls them without the lock, so that an
// observer may log, subscribe or unsubscribe from its callback. Null text is passed on as an empty
// string.
void LogToObservers(uint32_t code, const char* text)
{
    std::vector<IHXTLogObserver*> observers;
    {
        std::lock_guard lock(g_logLock);
        for (const Subscription& s : g_observers) {
            s.observer->AddRef();
            observers.push_back(s.observer);
        }
    }
    for (IHXTLogObserver* o : observers) {
        o->OnLogMessage(1, code, 0, 0, 0, 0, text ? text : "", "");
        o->Release();
    }
}

// `object` must not be null, here and in the two functions below; the caller owns the new object
// and has to release it.
HRESULT CreateEncodingJob(IUnknown** object)
{
    *object = static_cast<IHXTEncodingJob*>(new EncodingJob);
    return S_OK;
}

HRESULT CreateSampleAllocator(IUnknown** object)
{
    *object = static_cast<IHXTSampleAllocator*>(new SampleAllocator);
    return S_OK;
}

HRESULT CreateLogSystem(IUnknown** object)
{
    *object = static_cast<IHXTLogSystem*>(new LogSystem);
    return S_OK;
}

// Makes the part that `iid` names and fills it from the bag. The output stays null when the kind
// is unknown or a property is refused. Parts come unlinked; the caller joins them with
// AddDestination, AddAudience, AddStream and AddInput.
HRESULT BuildJobPart(REFIID iid, IHXTPropertyBag* bag, IUnknown** object)
{
    *object = nullptr;
    // A profile takes nothing from the bag, so it is the one part that can be made without one.
    if (iid == IHXTOutputProfile::kIID) {
        *object = static_cast<IHXTOutputProfile*>(new OutputProfile);
        return S_OK;
    }
    if (!bag)
        return E_INVALIDARG;
    if (iid == IHXTDestination::kIID) {
        if (BagText(bag, "pluginType") != "fileDestination" || BagText(bag, "pluginName") != "rn-file-realmedia")
            return E_INVALIDARG;
        const std::string filename = BagText(bag, "filename");
        if (filename.empty() || filename[0] != '/')
            return E_INVALIDARG;   // absolute paths only
        auto* d = new Destination;
        d->m_filename = filename;
        *object = static_cast<IHXTDestination*>(d);
        return S_OK;
    }
    if (iid == IHXTInput::kIID) {
        if (BagText(bag, "pluginType") != "mediaSinkInput")
            return E_INVALIDARG;
        *object = static_cast<IHXTInput*>(new Input);
        return S_OK;
    }
    if (iid == IHXTAudience::kIID) {
        auto* a = new Audience;
        // A missing rate is allowed and counts as 0; StartEncoding then falls back to its floor of
        // 20000 bit/s for the video.
        if (!BagUint(bag, "avgBitrate", a->m_avgBitrate))
            a->m_avgBitrate = 0;
        if (!BagUint(bag, "maxBitrate", a->m_maxBitrate))
            a->m_maxBitrate = 0;
        *object = static_cast<IHXTAudience*>(a);
        return S_OK;
    }
    if (iid == IHXTAudienceStream::kIID) {
        const std::string type = BagText(bag, "pluginType");
        if (type != "videoStream" && type != "audioStream")
            return E_INVALIDARG;
        auto* s = new AudienceStream;
        s->m_video = type == "videoStream";
        // The codec's name is not checked here: an unknown one is accepted and shows up only when
        // StartEncoding fails.
        s->m_codecName = BagText(bag, "codecName");
        s->m_encodingType = BagText(bag, "encodingType");
        uint32_t value = 0;
        if (BagUint(bag, "codecFlavor", value))
            s->m_flavor = value;
        if (BagUint(bag, "quality", value))
            s->m_quality = value;
        double seconds = 0;
        // A value outside 0..60 s is passed over rather than refused, and the default of 10 s
        // stays. NaN fails both comparisons and so ends the same way.
        if (bag->GetDouble("maxKeyFrameInterval", &seconds) >= 0 && seconds >= 0 && seconds <= 60)
            s->m_maxKeyFrameInterval = seconds;
        *object = static_cast<IHXTAudienceStream*>(s);
        return S_OK;
    }
    return E_NOINTERFACE;
}

} // namespace platform::realmedia
