#include "player/ResolveMediaThread.h"

#include "foundation/tags/MetaDataManager.h"
#include "player/PlayListDlg.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>

#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {
std::atomic<int> g_probes{0};
}

struct ResolveMediaThread::Shared {
    std::vector<ResolveJob> jobs;
    const CFileTypeList* types = nullptr;
    bnx::CEngineFactory* factory = nullptr;
    ResultHandler onResult;
    EndHandler onEnd;
    std::atomic<bool> cancel{false};

    // The receiver of queued calls, on the user-interface thread. Null once the owner went: the
    // thread then posts nothing more.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    QObject* receiver = nullptr;

    // User-interface thread only: what arrives after the owner went.
    bool ownerGone = false;
    bool dropResults = false;

    void Post(std::function<void()> call)
    {
        std::lock_guard lock(mutex);
        if (receiver)
            QMetaObject::invokeMethod(receiver, std::move(call), Qt::QueuedConnection);
    }
};

ResolveMediaThread::ResolveMediaThread(std::vector<ResolveJob> jobs, const CFileTypeList* types,
                                       bnx::CEngineFactory* factory, ResultHandler onResult, EndHandler onEnd)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->jobs = std::move(jobs);
    m_shared->types = types;
    m_shared->factory = factory;
    m_shared->onResult = std::move(onResult);
    m_shared->onEnd = std::move(onEnd);
    m_shared->receiver = new QObject;
}

ResolveMediaThread::~ResolveMediaThread()
{
    QObject* receiver;
    {
        std::lock_guard lock(m_shared->mutex);
        receiver = m_shared->receiver;
        m_shared->receiver = nullptr;
        if (!m_shared->done)
            m_shared->dropResults = true;
    }
    m_shared->ownerGone = true;
    if (m_thread.joinable()) {
        if (m_shared->dropResults) {
            // Still busy (say, in a probe that hangs): it holds only its copies and the shared
            // state, and nothing it finds later is used.
            m_shared->cancel = true;
            m_thread.detach();
        } else {
            m_thread.join();
        }
    }
    // Calls already queued run (or are dropped by the flags above) before the receiver goes.
    if (receiver)
        receiver->deleteLater();
}

void ResolveMediaThread::Start()
{
    std::shared_ptr<Shared> shared = m_shared;
    m_thread = std::thread([shared] {
        CPlayListDlg::ResolveAll(shared->jobs, shared->types, shared->factory, shared->cancel,
                                 [shared](ResolveResult result) {
                                     shared->Post([shared, result = std::move(result)] {
                                         if (!shared->dropResults && shared->onResult)
                                             shared->onResult(result);
                                     });
                                 });
        {
            std::lock_guard lock(shared->mutex);
            shared->done = true;
            shared->ended.notify_all();
        }
        shared->Post([shared] {
            if (!shared->ownerGone && shared->onEnd)
                shared->onEnd();
        });
    });
}

void ResolveMediaThread::Cancel() { m_shared->cancel = true; }

bool ResolveMediaThread::WaitForEnd(int milliseconds)
{
    QObject* receiver;
    {
        std::unique_lock lock(m_shared->mutex);
        if (!m_shared->ended.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return m_shared->done; }))
            return false;
        receiver = m_shared->receiver;
    }
    if (m_thread.joinable())
        m_thread.join();
    // Results the thread posted before it ended are applied now, so the entries it resolved
    // count as resolved for the next pass.
    if (receiver)
        QCoreApplication::sendPostedEvents(receiver, QEvent::MetaCall);
    return true;
}

bool ResolveMediaThread::HasEnded() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->done;
}

int ResolveMediaThread::ProbeCount() { return g_probes.load(); }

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
            if (tags.ReadMetaData(entry.path) >= 0 && tags.GetMetaData() && !tags.GetMetaData()->title.empty()) {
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
