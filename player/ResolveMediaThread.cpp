#include "player/ResolveMediaThread.h"

#include "foundation/tags/MetaDataManager.h"
#include "player/PlayListDlg.h"

#include <QSocketNotifier>

#include <strings.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {
std::atomic<int> g_probes{0};
ResolveMediaThread::EntryHook g_entryHook;
} // namespace

struct ResolveMediaThread::Shared {
    // Set before the thread starts, then read by it only.
    std::vector<ResolveJob> jobs;
    const CFileTypeList* types = nullptr;
    bnx::CEngineFactory* factory = nullptr;
    EntryHook hook;
    std::atomic<bool> cancel{false};
    int wake = -1;   // event descriptor: written by the thread, read by the notifier

    std::mutex mutex;
    std::condition_variable ended;
    std::deque<ResolveResult> results;   // under mutex
    bool done = false;                   // under mutex

    // User-interface thread only.
    ResultHandler onResult;
    EndHandler onEnd;

    ~Shared()
    {
        if (wake >= 0)
            ::close(wake);
    }
    void Wake() const
    {
        uint64_t one = 1;
        ssize_t n = ::write(wake, &one, sizeof one);
        (void)n;   // a full counter already wakes the reader
    }
};

ResolveMediaThread::ResolveMediaThread(std::vector<ResolveJob> jobs, const CFileTypeList* types,
                                       bnx::CEngineFactory* factory, ResultHandler onResult, EndHandler onEnd)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->jobs = std::move(jobs);
    m_shared->types = types;
    m_shared->factory = factory;
    m_shared->hook = g_entryHook;
    m_shared->onResult = std::move(onResult);
    m_shared->onEnd = std::move(onEnd);
    m_shared->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_shared->wake >= 0) {
        m_notifier = new QSocketNotifier(m_shared->wake, QSocketNotifier::Read);
        QObject::connect(m_notifier, &QSocketNotifier::activated, [this] { Drain(true); });
    }
}

ResolveMediaThread::~ResolveMediaThread()
{
    bool done;
    {
        std::lock_guard lock(m_shared->mutex);
        done = m_shared->done;
    }
    if (m_notifier) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();   // this may run inside the notifier's own signal
    }
    if (m_thread.joinable()) {
        if (done) {
            m_thread.join();
        } else {
            // Still busy (say, in a probe that hangs): it holds only its copies and the shared
            // state, and nothing it finds later is read.
            m_shared->cancel = true;
            m_thread.detach();
        }
    }
}

void ResolveMediaThread::Start()
{
    if (m_shared->wake < 0)
        return;   // no way to hear from the thread: no pass
    std::shared_ptr<Shared> shared = m_shared;
    m_thread = std::thread([shared] {
        size_t index = 0;
        CPlayListDlg::ResolveAll(shared->jobs, shared->types, shared->factory, shared->cancel,
                                 [&](ResolveResult result) {
                                     {
                                         std::lock_guard lock(shared->mutex);
                                         shared->results.push_back(std::move(result));
                                     }
                                     shared->Wake();
                                     if (shared->hook)
                                         shared->hook(index, shared->cancel);
                                     ++index;
                                 });
        {
            std::lock_guard lock(shared->mutex);
            shared->done = true;
        }
        shared->ended.notify_all();
        shared->Wake();
    });
}

void ResolveMediaThread::Cancel() { m_shared->cancel = true; }

bool ResolveMediaThread::WaitForEnd(int milliseconds)
{
    {
        std::unique_lock lock(m_shared->mutex);
        if (!m_shared->ended.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return m_shared->done; }))
            return false;
    }
    if (m_thread.joinable())
        m_thread.join();
    // Results the thread queued before it ended are applied now, so the entries it resolved
    // count as resolved for the next pass. The owner knows of the end already.
    Drain(false);
    m_endReported = true;
    return true;
}

bool ResolveMediaThread::HasEnded() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->done;
}

void ResolveMediaThread::Drain(bool reportEnd)
{
    uint64_t count;
    ssize_t n = ::read(m_shared->wake, &count, sizeof count);
    (void)n;
    std::deque<ResolveResult> results;
    bool done;
    {
        std::lock_guard lock(m_shared->mutex);
        results.swap(m_shared->results);
        done = m_shared->done;
    }
    for (const ResolveResult& result : results)
        if (m_shared->onResult)
            m_shared->onResult(result);
    if (reportEnd && done && !m_endReported) {
        m_endReported = true;
        // The owner may delete this object here: nothing of it is touched afterwards.
        if (EndHandler end = m_shared->onEnd)
            end();
    }
}

int ResolveMediaThread::ProbeCount() { return g_probes.load(); }

void ResolveMediaThread::SetEntryHookForTest(EntryHook hook) { g_entryHook = std::move(hook); }

void CPlayListDlg::ResolveAll(std::vector<ResolveJob>& jobs, const CFileTypeList* types,
                              bnx::CEngineFactory* factory, const std::atomic<bool>& cancel,
                              const std::function<void(ResolveResult)>& post)
{
    // One tag reader for the pass; it belongs to this thread.
    CMetaDataManager tags;
    for (ResolveJob& job : jobs) {
        if (cancel)
            break;
        lvItem& entry = job.entry;
        if (entry.needsResolving)
            ++g_probes;
        entry.Resolve(types, factory);
        ResolveResult result;
        result.id = job.id;
        // Titles follow the tags on every pass, so they are read even for resolved entries.
        if (!(entry.path.size() >= 6 && strncasecmp(entry.path.c_str(), "http:/", 6) == 0) && !cancel) {
            // A FIFO or device in the list would hold the pass forever in the tag reader's open.
            struct stat st {};
            const bool regular = ::stat(entry.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
            if (regular && tags.ReadMetaData(entry.path) >= 0 && tags.GetMetaData() && !tags.GetMetaData()->title.empty()) {
                entry.title = tags.GetMetaData()->title;
                entry.artist = tags.GetMetaData()->artist;
            }
            result.setTitle = true;
            result.title = entry.artist.empty() ? entry.title : entry.artist + " - " + entry.title;
        }
        result.duration = entry.GetDurationText();
        result.entry = entry;
        post(std::move(result));
    }
}
