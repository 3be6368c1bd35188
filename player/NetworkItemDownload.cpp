#include "player/NetworkItemDownload.h"

#include "foundation/log/LogClient.h"
#include "platform/ui/QtMessageTarget.h"
#include "platform/win/CodePage.h"
#include "player/GeneralSettings.h"
#include "player/PlayerUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

constexpr uint32_t kMsgStart = 1;
constexpr uint32_t kMsgProgress = 2;
constexpr uint32_t kMsgDone = 3;

// An earlier copy of the same URL whatever its extension (the server's type is what names the
// extension, and an unreachable server names none): the newest regular file named after the
// stem, with or without an extension.
std::optional<std::string> FindEarlierCopy(const std::string& folder, const std::string& stemPath)
{
    const std::string stem = std::filesystem::path(stemPath).filename().string();
    std::optional<std::string> best;
    int64_t bestTime = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name != stem && !(name.starts_with(stem + ".") && name.find('.', stem.size() + 1) == std::string::npos))
            continue;
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (!best || st.st_mtim.tv_sec > bestTime) {
            best = entry.path().string();
            bestTime = st.st_mtim.tv_sec;
        }
    }
    return best;
}

} // namespace

uint64_t GetNetworkItemSizeCap()
{
    constexpr int kDefaultMiB = 16 * 1024;
    const int mib = GetProfileInt("General", "NetworkItemMaxMiB", kDefaultMiB);
    return uint64_t(mib > 0 ? mib : kDefaultMiB) << 20;
}

bool IsNetworkItemUrl(const std::string& path)
{
    return path.size() >= 6 && platform::win::EqualsNoCase(std::string_view(path).substr(0, 6), "http:/");
}

std::optional<std::string> BringInNetworkItem(const std::string& url, const BringInOptions& options)
{
    if (!IsNetworkItemUrl(url))
        return std::nullopt;
    const std::string folder = options.folder.empty() ? GetTempDownloadFolder() : options.folder;
    if (folder.empty()) {
        g_log.PrintA(0, 0, "BringInNetworkItem: no download folder for %s\n", url.c_str());
        return std::nullopt;
    }
    const std::atomic<bool>* cancel = options.download.cancel;
    const auto cancelled = [&] { return cancel && cancel->load(); };

    // 1-2. The response headers, then the local name from them.
    const HttpResourceInfo info(url, cancel);
    std::string local = MakeLocalDownloadPath(folder, url, info.GetContentType());
    if (!info.Answered() && !cancelled()) {
        // Offline: the copy an earlier run made plays, whatever type named its extension.
        if (std::optional<std::string> earlier = FindEarlierCopy(folder, local))
            local = *earlier;
    }
    if (cancelled())
        return std::nullopt;

    // 3. A copy that is missing or out of date is fetched.
    if (NeedsDownload(local, info)) {
        const long result = platform::net::DownloadHttpFile(url, local, options.download);
        if (result != platform::net::ERROR_SUCCESS)
            g_log.PrintA(0, 0, "BringInNetworkItem: download of %s failed (%ld)\n", url.c_str(), result);
    }
    if (cancelled())
        return std::nullopt;

    // 4. The copy must be there and open for reading and writing.
    const int fd = ::open(local.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // 5. Its time is the server's Last-Modified, which the next freshness test compares with
    // (Linux has no creation time to set; the access time stays).
    if (IsValidYear(info.GetLastModified())) {
        const timespec times[2] = {{0, UTIME_OMIT},
                                   {static_cast<time_t>(FromHttpTime(info.GetLastModified()).time_since_epoch().count()), 0}};
        if (::futimens(fd, times) != 0)
            g_log.PrintA(3, 0, "BringInNetworkItem: cannot set the time of %s\n", local.c_str());
    }
    ::close(fd);
    return local;
}

namespace {

// Workers still running, so that the end of the program can wait for them (bounded).
std::mutex g_workersLock;
std::condition_variable g_workersEnded;
int g_workers = 0;

} // namespace

bool WaitForNetworkItemWorkers(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> hold(g_workersLock);
    return g_workersEnded.wait_for(hold, limit, [] { return g_workers == 0; });
}

// What the thread owns: it may outlive the object that started it.
struct CNetworkItemDownload::Worker {
    std::atomic<bool> cancel{false};
    std::mutex lock;
    std::optional<std::string> result;   // under the lock
};

CNetworkItemDownload::CNetworkItemDownload(std::string url, BringInOptions options, QObject* context,
                                           Progress progress, Done done)
    : m_url(std::move(url)), m_options(std::move(options)), m_worker(std::make_shared<Worker>()),
      m_progress(std::move(progress)), m_done(std::move(done))
{
    m_target = std::make_shared<platform::ui::QtMessageTarget>(context, [this](const platform::win::Message& m) {
        if (!m_running)
            return;
        if (m.message == kMsgStart) {
            Start();
        } else if (m.message == kMsgProgress) {
            if (m_progress)
                m_progress(uint64_t(m.wParam), uint64_t(m.lParam));
        } else if (m.message == kMsgDone) {
            std::optional<std::string> local;
            {
                std::lock_guard<std::mutex> hold(m_worker->lock);
                local = std::move(m_worker->result);
            }
            m_running = false;
            // The handler may let this object go (its owner opens the copy, which stops what
            // plays): it runs from a local, and nothing of ours is touched after it.
            const Done done = std::move(m_done);
            if (done)
                done(std::move(local));
        }
    });
    if (m_options.capFromSettings)
        m_options.download.maxBytes = GetNetworkItemSizeCap();
    // The worker starts when the event loop next runs: an item replaced before then (the user
    // skipping through a playlist) costs no thread and no request.
    platform::win::PostMessage(platform::win::WindowRef(m_target), kMsgStart, 0, 0);
}

void CNetworkItemDownload::Start()
{
    const platform::win::WindowRef target = m_target;
    std::shared_ptr<Worker> worker = m_worker;
    BringInOptions options = m_options;
    options.download.cancel = &worker->cancel;
    options.download.progress = [target](uint64_t done, uint64_t total) {
        platform::win::PostMessage(target, kMsgProgress, uintptr_t(done), intptr_t(total));
    };
    {
        std::lock_guard<std::mutex> hold(g_workersLock);
        ++g_workers;
    }
    std::thread([worker, target, url = m_url, options = std::move(options)] {
        std::optional<std::string> local = BringInNetworkItem(url, options);
        {
            std::lock_guard<std::mutex> hold(worker->lock);
            worker->result = std::move(local);
        }
        platform::win::PostMessage(target, kMsgDone, 0, 0);
        std::lock_guard<std::mutex> hold(g_workersLock);
        --g_workers;
        g_workersEnded.notify_all();
    }).detach();
}

CNetworkItemDownload::~CNetworkItemDownload()
{
    // No wait: the worker owns what it uses and sees the flag within about a second.
    Cancel();
}

void CNetworkItemDownload::Cancel()
{
    m_running = false;
    m_worker->cancel = true;
    m_target->Close();
}
