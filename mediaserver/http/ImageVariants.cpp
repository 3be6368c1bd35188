#include "mediaserver/http/ImageVariants.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "foundation/log/LogClient.h"
#include "library/LibraryObject.h"
#include "library/PictureWork.h"
#include "library/Thumbnails.h"
#include "mediaserver/http/VariantCache.h"
#include "platform/win/Folders.h"

namespace {

// The kit's finest JPEG setting.
constexpr int kFinestJpeg = 95;

const ImageVariant kVariants[] = {
    {0x8000, 160, 160, VariantFormat::Jpeg, kFinestJpeg},
    {0x8001, 160, 160, VariantFormat::Jpeg, kFinestJpeg},
    {0x8002, 640, 480, VariantFormat::Jpeg, kFinestJpeg},
    {0x8003, 1024, 768, VariantFormat::Jpeg, kFinestJpeg},
    {0x8004, 4096, 4096, VariantFormat::Jpeg, kFinestJpeg},
    {0x8005, 48, 48, VariantFormat::Jpeg, kFinestJpeg},
    {0x8006, 120, 120, VariantFormat::Jpeg, kFinestJpeg},
    {0x8007, 48, 48, VariantFormat::Png, 0},
    {0x8008, 120, 120, VariantFormat::Png, 0},
    {0x8009, 160, 160, VariantFormat::Png, 0},
    {0x9003, 0, 0, VariantFormat::Jpeg, kFinestJpeg},
};

// A new, empty, uniquely named file for a rendering; empty when none can be made.
std::string NewRenderingFile(VariantFormat format)
{
    const std::filesystem::path folder = platform::win::GetFolder(platform::win::Folder::Temp);
    if (!platform::win::CreateFolder(folder))
        return {};
    const char* suffix = format == VariantFormat::Png ? ".png" : ".jpg";
    std::string name = (folder / "DIFXXXXXX").string() + suffix;
    const int fd = mkstemps(name.data(), 4);
    if (fd < 0)
        return {};
    ::close(fd);
    return name;
}

} // namespace

const ImageVariant* FindImageVariant(int32_t outerKind)
{
    for (const ImageVariant& variant : kVariants)
        if (variant.outerKind == outerKind)
            return &variant;
    return nullptr;
}

std::string GetVariantFile(CMediaLibrary& library, const CMediaItem& item, int32_t outerKind)
{
    const ImageVariant* variant = FindImageVariant(outerKind);
    if (!variant)
        return {};
    int width = variant->width;
    int height = variant->height;
    if (width == 0 && height == 0) {
        width = item.m_lWidth;
        height = item.m_lHeight;
    }
    return RenderImageVariant(library, item, width, height, variant->format, variant->quality);
}

namespace {

// The bytes as a new rendering file in the Temp folder; empty when it cannot be written whole.
std::string WriteRendering(std::span<const uint8_t> bytes, VariantFormat format)
{
    const std::string output = NewRenderingFile(format);
    if (output.empty()) {
        SERVICE_LOG("RenderImageVariant: cannot create a file in the temporary folder\n");
        return {};
    }
    const int fd = ::open(output.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    bool ok = fd >= 0;
    size_t done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    if (fd >= 0 && ::close(fd) != 0)
        ok = false;
    if (!ok) {
        SERVICE_LOG("RenderImageVariant: cannot write %s\n", output.c_str());
        ::unlink(output.c_str());
        return {};
    }
    return output;
}

mediaserver::VariantKey KeyOf(const library::FileState& state, const library::PictureVariant& variant)
{
    mediaserver::VariantKey key;
    key.device = state.device;
    key.inode = state.inode;
    key.size = state.size;
    key.modified = state.modified;
    key.width = variant.width;
    key.height = variant.height;
    key.png = variant.png;
    key.quality = variant.quality;
    return key;
}

// The state of the picture file as it can be opened now; false when it cannot be read.
bool OpenableState(const std::string& path, struct stat& info)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    return ok;
}

// The lower-case extension of a file name ("" without one).
std::string ExtensionOf(const std::string& name)
{
    const size_t dot = name.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    for (char& c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

// Renderings of picture files under way, so that two requests for the same one (or a request
// and a rendering ahead) decode the picture once; and the rendering ahead itself: a client that
// shows a folder of pictures asks for their thumbnails one after another, each a decode of the
// whole photo (tens of milliseconds) that one request at a time leaves the other processors idle
// for. After a request that was not answered from the cache, the pictures that follow it in its
// folder (name order, same extension) are rendered on a few threads of their own through the
// helpers into the cache; a request that then finds one of them extends the rendering ahead, so
// it follows a client that goes on and stops soon after one that does not.
class PictureRenderings {
public:
    ~PictureRenderings()
    {
        {
            std::lock_guard guard(m_mutex);
            m_stopping = true;
            m_queue.clear();
        }
        m_wake.notify_all();
        for (std::thread& worker : m_workers)
            worker.join();
    }

    void SetReadAhead(size_t workers)
    {
        {
            std::lock_guard guard(m_mutex);
            m_depth = 2 * workers;
            while (m_workers.size() < workers)
                m_workers.emplace_back([this] { Work(); });
            m_maxWorking = workers;
            if (workers == 0) {
                m_queue.clear();
                m_queued.clear();
            }
        }
        m_wake.notify_all();
        m_idle.notify_all();
    }

    // True when the caller is to render `name` (and then calls Finish); false once another
    // thread's rendering of it has ended, kept or not.
    bool Claim(const std::string& name)
    {
        std::unique_lock lock(m_mutex);
        if (m_underWay.insert(name).second)
            return true;
        m_finished.wait(lock, [&] { return m_underWay.count(name) == 0; });
        return false;
    }

    void Finish(const std::string& name)
    {
        {
            std::lock_guard guard(m_mutex);
            m_underWay.erase(name);
        }
        m_finished.notify_all();
    }

    // A kept rendering was sent: when it was rendered ahead, the client goes on through the folder.
    void Found(const std::string& name, const std::string& path, const library::PictureVariant& variant)
    {
        {
            std::lock_guard guard(m_mutex);
            if (m_renderedAhead.erase(name) == 0)
                return;
        }
        ReadAheadAfter(path, variant);
    }

    // Queues the pictures after `path` in its folder for rendering ahead.
    void ReadAheadAfter(const std::string& path, const library::PictureVariant& variant)
    {
        size_t depth = 0;
        {
            std::lock_guard guard(m_mutex);
            depth = m_depth;
        }
        if (depth == 0)
            return;
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            return;
        const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
        const std::string name = path.substr(slash + 1);
        const std::string extension = ExtensionOf(name);
        if (extension.empty())
            return;
        // The `depth` names that follow, kept in a heap whose top is the last of them.
        std::vector<std::string> next;
        if (DIR* dir = ::opendir(folder.c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
                if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN)
                    continue;
                const std::string candidate = entry->d_name;
                if (candidate <= name || ExtensionOf(candidate) != extension)
                    continue;
                if (next.size() == depth && candidate >= next.front())
                    continue;
                next.push_back(candidate);
                std::push_heap(next.begin(), next.end());
                if (next.size() > depth) {
                    std::pop_heap(next.begin(), next.end());
                    next.pop_back();
                }
            }
            ::closedir(dir);
        }
        std::sort(next.begin(), next.end());
        {
            std::lock_guard guard(m_mutex);
            for (const std::string& file : next) {
                if (m_queue.size() >= kMaxQueued)
                    break;
                std::string picture = folder + "/" + file;
                if (m_queued.insert(QueuedKey(picture, variant)).second)
                    m_queue.push_back({std::move(picture), variant});
            }
        }
        m_wake.notify_all();
    }

    void WaitUntilIdle()
    {
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [&] { return m_queue.empty() && m_working == 0; });
    }

private:
    struct Job {
        std::string path;
        library::PictureVariant variant;
    };
    static constexpr size_t kMaxQueued = 256;

    static std::string QueuedKey(const std::string& path, const library::PictureVariant& variant)
    {
        return path + '\0' + std::to_string(variant.width) + 'x' + std::to_string(variant.height)
               + (variant.png ? 'p' : 'j') + std::to_string(variant.quality);
    }

    void Work()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_stopping || (!m_queue.empty() && m_working < m_maxWorking); });
            if (m_stopping)
                return;
            Job job = std::move(m_queue.front());
            m_queue.pop_front();
            m_queued.erase(QueuedKey(job.path, job.variant));
            ++m_working;
            lock.unlock();
            RenderAhead(job);
            lock.lock();
            --m_working;
            if (m_queue.empty() && m_working == 0)
                m_idle.notify_all();
        }
    }

    void RenderAhead(const Job& job)
    {
        // Only a regular file of the folder itself (not a link to elsewhere) that can be read.
        struct stat own {}, info {};
        if (::lstat(job.path.c_str(), &own) != 0 || !S_ISREG(own.st_mode) || !OpenableState(job.path, info))
            return;
        const std::shared_ptr<mediaserver::VariantCache> cache = mediaserver::SharedVariantCache();
        const std::string name = KeyOf(library::FileState::Of(info), job.variant).FileName();
        if (cache->Has(KeyOf(library::FileState::Of(info), job.variant)))
            return;
        {
            std::lock_guard guard(m_mutex);
            if (!m_underWay.insert(name).second)
                return;
        }
        std::vector<uint8_t> rendered;
        library::FileState state;
        if (library::RenderPictureFile(job.path, job.variant, rendered, state) == library::RenderOutcome::Rendered
            && cache->Put(KeyOf(state, job.variant), rendered)) {
            std::lock_guard guard(m_mutex);
            if (m_renderedAhead.size() >= 4 * kMaxQueued)
                m_renderedAhead.clear();
            m_renderedAhead.insert(KeyOf(state, job.variant).FileName());
        }
        Finish(name);
    }

    std::mutex m_mutex;
    std::condition_variable m_finished;  // a rendering under way ended
    std::condition_variable m_wake;      // for the workers: a job, or stop
    std::condition_variable m_idle;      // nothing queued or being rendered ahead
    std::unordered_set<std::string> m_underWay;       // cache file names being rendered
    std::unordered_set<std::string> m_renderedAhead;  // rendered ahead and not asked for yet
    std::deque<Job> m_queue;
    std::unordered_set<std::string> m_queued;
    std::vector<std::thread> m_workers;
    size_t m_depth = 0;
    size_t m_maxWorking = 0;
    size_t m_working = 0;
    bool m_stopping = false;
};

// Thumbnails and the small renderings of a grid, not screen-sized ones: a client shows many of
// those at once, but one large rendering at a time, and each of these costs megabytes of cache.
bool ReadsAhead(const library::PictureVariant& variant)
{
    return variant.width > 0 && variant.height > 0 && int64_t{variant.width} * variant.height <= 640 * 480;
}

PictureRenderings& Renderings()
{
    static PictureRenderings renderings;
    return renderings;
}

// A picture item renders from its own file, through the variant cache. The file's state now
// (opened, not read: a file this process can no longer read gets no kept rendering either)
// finds a kept rendering; a new one is filed under the state of the bytes it was made from.
std::string RenderPicture(const CMediaItem& item, int width, int height, VariantFormat format, int quality)
{
    const library::PictureVariant variant{width, height, format == VariantFormat::Png, quality};
    struct stat info {};
    if (!OpenableState(item.m_strPath, info))
        return item.m_strPath;

    const std::shared_ptr<mediaserver::VariantCache> cache = mediaserver::SharedVariantCache();
    const std::string output = NewRenderingFile(format);
    if (output.empty()) {
        SERVICE_LOG("RenderImageVariant: cannot create a file in the temporary folder\n");
        return item.m_strPath;
    }
    // The new name stands empty until the cached file takes its place.
    ::unlink(output.c_str());
    const mediaserver::VariantKey now = KeyOf(library::FileState::Of(info), variant);
    const std::string name = now.FileName();
    PictureRenderings& renderings = Renderings();
    bool readAhead = false;
    for (;;) {
        if (cache->Checkout(now, output)) {
            renderings.Found(name, item.m_strPath, variant);
            return output;
        }
        if (!readAhead && ReadsAhead(variant)) {
            renderings.ReadAheadAfter(item.m_strPath, variant);
            readAhead = true;
        }
        // Another request's rendering of the same state is waited for, not repeated.
        if (renderings.Claim(name))
            break;
    }

    std::vector<uint8_t> rendered;
    library::FileState state;
    const library::RenderOutcome outcome = library::RenderPictureFile(item.m_strPath, variant, rendered, state);
    const mediaserver::VariantKey key = KeyOf(state, variant);
    const bool kept = outcome == library::RenderOutcome::Rendered && cache->Put(key, rendered);
    renderings.Finish(name);
    if (outcome != library::RenderOutcome::Rendered)
        return item.m_strPath;
    if (kept && cache->Checkout(key, output))
        return output;
    // Not kept (a full disk, or the cache elsewhere than Temp): sent from a file of its own.
    const std::string written = WriteRendering(rendered, format);
    return written.empty() ? item.m_strPath : written;
}

} // namespace

std::string RenderImageVariant(CMediaLibrary& library, const CMediaItem& item, int width, int height,
                               VariantFormat format, int quality)
{
    if ((item.m_lKind & LibraryKind::AllFiles) == LibraryKind::Image)
        return RenderPicture(item, width, height, format, quality);

    // Audio and video render from the thumbnail stored with them: a row look-up under the
    // library's lock, the decoding outside it.
    std::vector<uint8_t> bytes;
    if (!library::GetThumbnailData(library, item, bytes) || bytes.empty())
        return item.m_strPath;
    std::vector<uint8_t> rendered;
    if (!library::RenderPictureBytes(bytes, {width, height, format == VariantFormat::Png, quality}, rendered))
        return item.m_strPath;
    const std::string written = WriteRendering(rendered, format);
    return written.empty() ? item.m_strPath : written;
}

size_t PictureReadAheadThreads()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    const int processors = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                                         : static_cast<int>(std::thread::hardware_concurrency());
    return static_cast<size_t>(std::max(1, processors / 2));
}

void SetPictureReadAhead(size_t threads) { Renderings().SetReadAhead(threads); }

void WaitForPictureReadAhead() { Renderings().WaitUntilIdle(); }
