/*
 * Holds the tree of media servers and folders and fills it with results from worker threads. The
 * finder posts devices to m_self; each gets an AddServerThread, while folder browses and polls go
 * through RunWorker. Workers leave tree items alone: they post heap-allocated results, and
 * HandleMessage applies them on the tree's own thread, finding the item again by ID. The search
 * cookie and the m_stop flag mark the current run, so add-server results of an earlier one are
 * dropped. m_generation rises when items, selection or expansion change, which tells the view to
 * update. StopThreads joins the workers before the model goes.
 */
#include "browser/ServerTreeModel.h"

#include "browser/BrowserMessages.h"
#include "foundation/log/LogClient.h"

#include <algorithm>

using platform::com::FAILED;
using platform::upnp::UPnPDevicePtr;

// ---- the add-server thread -----------------------------------------------------------------

struct ServerTreeModel::AddServerResult {
    long cookie = 0;
    std::string udn;
    std::string friendlyName;
    // True once this thread has put the UDN into m_pendingUdns. A thread that found the UDN
    // already there leaves this false, so its result cannot clear the other thread's mark.
    bool markedPending = false;
    MediaServerRecordPtr record;
    FolderBrowseResult browse;
    // The flag of the run this result belongs to; OnAddServerDone compares the pointer with
    // m_stop.
    std::shared_ptr<std::atomic<bool>> stop;
};

struct ServerTreeModel::BrowseDone {
    // An ID instead of a pointer, because the item may be deleted while the worker runs.
    uint64_t item = 0;
    FolderBrowseResult result;
};

struct ServerTreeModel::PollDone {
    uint64_t item = 0;
    // These two flags tell a failed query from an empty value.
    bool haveContainerIds = false;
    bool haveSystemId = false;
    std::string containerIds;
    std::string systemId;
};

struct ServerTreeModel::Collect {
    std::string text;
    bool withSubfolders = false;
    std::deque<std::pair<uint64_t, int>> pending;   // items still to collect, in tree order, with depth
    std::set<std::string> visited;                   // object IDs taken already (servers may have cycles)
    std::set<uint64_t> browsed;                      // items whose browse was tried for this collection
    std::function<void(std::string)> done;
};

// A worker with a message queue of its own: it waits for 1072, does the add-server work,
// posts 1073 to the tree and ends.
class ServerTreeModel::AddServerThread {
public:
    AddServerThread(ServerTreeModel& model, uintptr_t id, std::shared_ptr<std::atomic<bool>> stop)
        : m_queue(std::make_shared<platform::win::MessageQueue>())
    {
        // m_queue is set before the thread starts to use it. The thread holds plain references to
        // this object and the model, so it must be joined before either is destroyed.
        m_thread = std::thread([this, &model, id, stop] {
            platform::win::Message message;
            // The model posts 1072 right after starting the thread.
            if (!m_queue->GetMessage(message, 10000) || message.message != WM_ADD_SERVER)
                return;
            std::unique_ptr<UPnPDevicePtr> device(reinterpret_cast<UPnPDevicePtr*>(message.lParam));
            auto result = std::make_unique<AddServerResult>();
            result->cookie = static_cast<long>(message.wParam);
            result->stop = stop;
            // The work may return early with a partly filled result. It is posted all the same, so
            // that OnAddServerDone can join this thread and start a waiting device.
            model.AddServerWork(result->cookie, device ? *device : nullptr, stop, *result);
            // The message owns the result only if the post succeeded; otherwise the unique_ptr
            // frees it. The receiver may have deleted it by the time release() runs, which merely
            // drops the pointer.
            if (platform::win::PostMessage(model.m_self, WM_ADD_SERVER_DONE, id, reinterpret_cast<intptr_t>(result.get())))
                result.release();
        });
    }
    ~AddServerThread() { Join(); }
    void Join()
    {
        // Join can run twice, once from OnAddServerDone or StopThreads and again from the
        // destructor.
        if (m_thread.joinable())
            m_thread.join();
        platform::win::Message message;
        // With the thread ended nobody else reads the queue, so a device it did not take is freed
        // here.
        while (m_queue->PeekMessage(message))
            if (message.message == WM_ADD_SERVER)
                delete reinterpret_cast<UPnPDevicePtr*>(message.lParam);
    }
    const std::shared_ptr<platform::win::MessageQueue>& Queue() const { return m_queue; }

private:
    std::shared_ptr<platform::win::MessageQueue> m_queue;
    std::thread m_thread;
};

// ---- construction and messages -------------------------------------------------------------

ServerTreeModel::ServerTreeModel(platform::win::WindowRef self, platform::win::WindowRef list,
                                 platform::upnp::FinderSettings finder)
    : m_self(std::move(self)), m_list(std::move(list)), m_finderSettings(finder), m_finder(finder),
      m_stop(std::make_shared<std::atomic<bool>>(false)), m_root(std::make_unique<TreeItem>())
{
    // The root is in m_items like the rest, but it has no ServerTreeNode, so code that reads
    // item->node has to test it first.
    m_root->id = m_nextId++;
    m_root->text = "Media Servers";
    m_items[m_root->id] = m_root.get();
}

ServerTreeModel::~ServerTreeModel()
{
    OnDestroy();
}

void ServerTreeModel::OnInitialUpdate()
{
    m_root->expanded = true;
    m_selected = m_root.get();
    ++m_generation;
    if (m_finder.Create()) {
        m_finderCreated = true;
        StartDiscovery();
    }
}

bool ServerTreeModel::HandleMessage(const platform::win::Message& message)
{
    // A worker posts its result before it sets its done flag, so it may still count as running
    // while its own message is handled; a later message then reaps it.
    ReapWorkers();
    switch (message.message) {
    case WM_DEVICE_ADDED: {
        std::unique_ptr<UPnPDevicePtr> device(reinterpret_cast<UPnPDevicePtr*>(message.lParam));
        OnDeviceAdded(static_cast<long>(message.wParam), device ? *device : nullptr);
        return true;
    }
    case WM_DEVICE_REMOVED: {
        std::unique_ptr<std::string> udn(reinterpret_cast<std::string*>(message.lParam));
        if (udn)
            OnDeviceRemoved(static_cast<long>(message.wParam), *udn);
        return true;
    }
    case WM_SEARCH_COMPLETE:
        return true;
    case WM_ADD_SERVER_DONE:
        OnAddServerDone(message.wParam, std::unique_ptr<AddServerResult>(reinterpret_cast<AddServerResult*>(message.lParam)));
        return true;
    case WM_BROWSE_DONE:
        OnBrowseDone(std::unique_ptr<BrowseDone>(reinterpret_cast<BrowseDone*>(message.lParam)));
        return true;
    case WM_POLL_DONE:
        OnPollDone(std::unique_ptr<PollDone>(reinterpret_cast<PollDone*>(message.lParam)));
        return true;
    case platform::win::WM_TIMER:
        OnTimer(message.wParam);
        return true;
    default:
        return false;
    }
}

// ---- discovery -----------------------------------------------------------------------------

bool ServerTreeModel::StartDiscovery()
{
    if (m_searchActive) {
        m_finder.CancelFind(m_cookie);
        m_searchActive = false;
    }
    // A new flag is made instead of clearing the old one: threads of a stopped run keep seeing
    // theirs set, and their results can be told apart by the pointer.
    m_stop = std::make_shared<std::atomic<bool>>(false);
    long cookie = 0;
    if (!m_finderCreated || !m_finder.StartFind(kMediaServerType, m_self, &cookie))
        return false;
    m_cookie = cookie;
    m_searchActive = true;
    return true;
}

void ServerTreeModel::StopThreads()
{
    // Set before the joins so that the workers can end early. It stays set until StartDiscovery
    // makes a new flag, so a browse started in between receives a flag that is already set.
    m_stop->store(true);
    std::map<uintptr_t, std::unique_ptr<AddServerThread>> threads;
    threads.swap(m_addThreads);
    for (auto& [id, thread] : threads)
        thread->Join();
    std::vector<Worker> workers;
    {
        // The list is moved out under the lock and joined outside it, so the lock is not held
        // while waiting.
        std::lock_guard guard(m_workerLock);
        workers.swap(m_workers);
    }
    for (Worker& worker : workers)
        worker.thread.join();
    // Emptied so that a late WM_ADD_SERVER_DONE does not start a device of the stopped run.
    m_waitingDevices.clear();
    // Results still queued belong to the stopped run and are dropped when they arrive.
    std::lock_guard guard(m_udnLock);
    // This waits until the threads are joined: a running AddServerWork could put its UDN back, and
    // joining it with m_udnLock held could deadlock.
    m_pendingUdns.clear();
    m_removedWhileAdding.clear();
}

void ServerTreeModel::OnDestroy()
{
    if (m_searchActive) {
        m_finder.CancelFind(m_cookie);
        m_searchActive = false;
    }
    StopThreads();
    m_finder.Release();
    m_finderCreated = false;
}

void ServerTreeModel::OnDeviceAdded(long cookie, UPnPDevicePtr device)
{
    // The cookie is tested by the work itself.
    if (m_addThreads.size() >= kMaxAddServerWorkers) {
        m_waitingDevices.emplace_back(cookie, std::move(device));
        return;
    }
    StartAddServer(cookie, std::move(device));
}

void ServerTreeModel::StartAddServer(long cookie, UPnPDevicePtr device)
{
    const uintptr_t id = m_nextThreadId++;
    auto thread = std::make_unique<AddServerThread>(*this, id, m_stop);
    auto* handed = new UPnPDevicePtr(std::move(device));
    if (!thread->Queue()->PostMessage(WM_ADD_SERVER, static_cast<uintptr_t>(cookie), reinterpret_cast<intptr_t>(handed)))
        delete handed;
    // The done message is handled on this same thread, so the entry is in place before
    // OnAddServerDone looks for it.
    m_addThreads[id] = std::move(thread);
}

void ServerTreeModel::AddServerWork(long cookie, const UPnPDevicePtr& device,
                                    const std::shared_ptr<std::atomic<bool>>& stop, AddServerResult& result)
{
    // This runs on the add-server thread, so from here on only data that is atomic or guarded by
    // m_udnLock may be shared with the model.
    if (cookie != m_cookie.load() || !device)
        return;
    result.friendlyName = device->FriendlyName();
    result.udn = device->UniqueDeviceName();
    if (result.udn.empty())
        return;
    {
        std::lock_guard guard(m_udnLock);
        // The test and the insert happen under one lock; otherwise two threads with the same UDN
        // could both pass.
        if (m_shownUdns.count(result.udn) || m_pendingUdns.count(result.udn))
            return;
        m_pendingUdns.insert(result.udn);
        result.markedPending = true;
    }
    // Returning from here on leaves markedPending set, so OnAddServerDone still takes the UDN out
    // of the pending set.
    if (*stop)
        return;
    platform::upnp::ScopedAbort abort(stop.get());
    MediaServerRecordPtr record = CreateServerRecord(result.udn, result.friendlyName, device);
    if (!record || *stop)
        return;
    // Object "0" is the root container of a ContentDirectory service. The record is stored only
    // after this browse, so an empty record tells OnAddServerDone that the work ended early.
    result.browse = BrowseFolder(*record, "0", *stop);
    result.record = std::move(record);
}

void ServerTreeModel::OnAddServerDone(uintptr_t threadId, std::unique_ptr<AddServerResult> result)
{
    const auto thread = m_addThreads.find(threadId);
    // After StopThreads the entry is gone, and only the result is left to be freed.
    if (thread != m_addThreads.end()) {
        thread->second->Join();
        m_addThreads.erase(thread);
    }
    if (result && result->markedPending) {
        bool removed = false;
        {
            std::lock_guard guard(m_udnLock);
            // Until AddServerNode enters the UDN in m_shownUdns, another thread may mark it again;
            // the FindServerNode test below keeps that thread's result from making a second node.
            m_pendingUdns.erase(result->udn);
            removed = m_removedWhileAdding.erase(result->udn) > 0;
        }
        // A result from before StopThreads fails on its set flag, one from before a restart on the
        // pointer, even if its flag was never set.
        const bool current = result->stop == m_stop && !*result->stop && result->cookie == m_cookie.load();
        if (removed || !current || !result->record) {
            // not shown: nothing of it remains
        } else if (!result->browse.ok) {
            g_log.PrintA(0, 0, "Server %s not shown: its root could not be browsed", result->friendlyName.c_str());
        } else if (!FindServerNode(result->udn)) {
            AddServerNode(*result);
        }
    }
    // This runs whether or not the server was shown, because the finished thread has freed a
    // place.
    while (!m_waitingDevices.empty() && m_addThreads.size() < kMaxAddServerWorkers) {
        auto [cookie, device] = std::move(m_waitingDevices.front());
        m_waitingDevices.pop_front();
        StartAddServer(cookie, std::move(device));
    }
}

bool ServerTreeModel::FindServerNode(const std::string& udn) const
{
    return ServerItem(udn) != nullptr;
}

ServerTreeModel::TreeItem* ServerTreeModel::ServerItem(const std::string& udn) const
{
    // AddServerNode sets the button with the first server, so until then there is nothing to
    // search.
    if (!m_root->childrenButton)
        return nullptr;
    for (const auto& child : m_root->children)
        if (child->node && child->node->server && child->node->server->Udn() == udn)
            return child.get();
    return nullptr;
}

platform::upnp::UPnPServicePtr ServerTreeModel::FindService(const platform::upnp::UPnPDevice& device,
                                                            const std::string& serviceType)
{
    // Later versions answer the version-1 actions we send, so they serve as well.
    for (const auto& service : device.Services())
        if (platform::upnp::TypeAtLeast(service->ServiceTypeIdentifier(), serviceType))
            return service;
    return nullptr;
}

MediaServerRecordPtr ServerTreeModel::CreateServerRecord(const std::string& udn, const std::string& friendlyName,
                                                         const UPnPDevicePtr& device)
{
    auto record = std::make_shared<MediaServerRecord>(udn, friendlyName, device);
    platform::upnp::UPnPServicePtr service = FindService(*device, kContentDirectoryType);
    // A device without this service still gets a record. A failed callback registration, in
    // contrast, returns null and the server is not shown.
    if (!service)
        return record;
    record->SetService(service);
    auto callback = std::make_shared<ServiceCallback>();
    const HRESULT hr = service->AddCallback(callback);
    if (FAILED(hr)) {
        g_log.PrintA(0, 0, "AddCallback on %s failed (hr=0x%x)", friendlyName.c_str(), static_cast<unsigned>(hr));
        return nullptr;
    }
    record->SetCallback(std::move(callback));
    return record;
}

bool ServerTreeModel::AddServerNode(AddServerResult& result)
{
    auto node = std::make_unique<ServerTreeNode>();
    node->server = result.record;
    node->objectId = "0";
    TreeItem* item = InsertItem(*m_root, result.friendlyName, std::move(node));
    // The root browse was already done by the worker and is known to be good here, so the new node
    // is loaded at once and selecting it needs no further browse.
    ApplyBrowse(*item, result.browse);
    m_records.push_back(result.record);
    {
        std::lock_guard guard(m_udnLock);
        m_shownUdns.insert(result.udn);
    }
    m_root->childrenButton = true;
    m_root->expanded = true;
    ++m_generation;
    if (m_selected == m_root.get())
        ShowServers();
    return true;
}

void ServerTreeModel::OnDeviceRemoved(long cookie, const std::string& udn)
{
    if (cookie != m_cookie.load())
        return;
    {
        std::lock_guard guard(m_udnLock);
        // A server still being added has no item to delete, so its removal is noted and
        // OnAddServerDone drops the result.
        if (m_pendingUdns.count(udn))
            m_removedWhileAdding.insert(udn);
    }
    if (TreeItem* item = ServerItem(udn))
        DeleteItem(item);
    // DeleteItem moves the selection to the root when it was inside the removed server, so this
    // test covers that case too and the list returns to the servers.
    if (m_selected == m_root.get())
        ShowServers();
}

void ServerTreeModel::ShowServers()
{
    // A zero lParam asks for the server list; OnSelChanged sends a node pointer in the same place.
    platform::win::PostMessage(m_list, WM_SHOW_NODE, 0, 0);
}

// ---- tree items ----------------------------------------------------------------------------

ServerTreeModel::TreeItem* ServerTreeModel::InsertItem(TreeItem& parent, std::string text,
                                                       std::unique_ptr<ServerTreeNode> node)
{
    auto item = std::make_unique<TreeItem>();
    // IDs only count up and are not reused, so a late result for a deleted item finds nothing.
    item->id = m_nextId++;
    item->text = std::move(text);
    item->parent = &parent;
    item->node = std::move(node);
    // The vector owns the item through a unique_ptr, so this address stays valid when the vector
    // grows.
    TreeItem* raw = item.get();
    m_items[raw->id] = raw;
    ++m_generation;
    parent.children.push_back(std::move(item));
    return raw;
}

void ServerTreeModel::DeleteItem(TreeItem* item)
{
    if (!item || item == m_root.get())
        return;
    std::vector<TreeItem*> subtree = {item};
    bool selectedInside = false;
    // The vector grows inside the loop, so it is read by index; iterators would become invalid.
    for (size_t i = 0; i < subtree.size(); ++i) {
        selectedInside = selectedInside || subtree[i] == m_selected;
        for (const auto& child : subtree[i]->children)
            subtree.push_back(child.get());
    }
    // The waiters are set aside and called last. They may continue a collection, which looks items
    // up and starts browses, so they must see the tree after the deletion.
    std::vector<std::function<void(bool)>> orphaned;
    for (TreeItem* gone : subtree) {
        m_items.erase(gone->id);
        m_polling.erase(gone->id);
        const auto waiters = m_browseWaiters.find(gone->id);
        if (waiters != m_browseWaiters.end()) {
            for (auto& waiter : waiters->second)
                orphaned.push_back(std::move(waiter));
            m_browseWaiters.erase(waiters);
        }
    }
    TreeItem* parent = item->parent;
    // Folders share their server's record, so the test for the root as parent is what tells a
    // server from a folder. Forgetting the UDN lets the server be added again.
    if (item->node && item->node->server && parent == m_root.get()) {
        std::lock_guard guard(m_udnLock);
        m_shownUdns.erase(item->node->server->Udn());
    }
    // The selection moves up before the item is destroyed, or m_selected would dangle.
    if (selectedInside)
        m_selected = parent;
    ++m_generation;
    auto& siblings = parent->children;
    siblings.erase(std::remove_if(siblings.begin(), siblings.end(), [&](const auto& child) { return child.get() == item; }),
                   siblings.end());
    for (auto& waiter : orphaned)
        if (waiter)
            waiter(false);
}

ServerTreeModel::TreeItem* ServerTreeModel::FindItem(uint64_t id) const
{
    const auto found = m_items.find(id);
    return found == m_items.end() ? nullptr : found->second;
}

ServerTreeModel::TreeItem* ServerTreeModel::ItemOfNode(const ServerTreeNode* node) const
{
    // The root's node is null, so without this test a null argument would match the root.
    if (!node)
        return nullptr;
    for (const auto& [id, item] : m_items)
        if (item->node.get() == node)
            return item;
    return nullptr;
}

// ---- browsing ------------------------------------------------------------------------------

void ServerTreeModel::RunWorker(std::function<void()> work)
{
    // The thread and the Worker entry share this flag, which stays valid when the entry moves
    // within the vector. It is set last, so a reaped thread has practically ended and its join is
    // short.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([work = std::move(work), done] {
        work();
        *done = true;
    });
    std::lock_guard guard(m_workerLock);
    m_workers.push_back({std::move(thread), done});
}

void ServerTreeModel::ReapWorkers()
{
    std::vector<Worker> finished;
    {
        std::lock_guard guard(m_workerLock);
        for (auto it = m_workers.begin(); it != m_workers.end();) {
            if (*it->done) {
                finished.push_back(std::move(*it));
                it = m_workers.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Worker& worker : finished)
        worker.thread.join();
}

size_t ServerTreeModel::RunningWorkers() const
{
    std::lock_guard guard(m_workerLock);
    // Workers that have finished but are not yet reaped count too.
    return m_workers.size() + m_addThreads.size();
}

void ServerTreeModel::BrowseNode(TreeItem* item, std::function<void(bool)> done)
{
    if (!item || !item->node || !item->node->server) {
        if (done)
            done(false);
        return;
    }
    ServerTreeNode& node = *item->node;
    // A loaded node answers at once, so the callback can run before BrowseNode returns.
    if (node.loaded) {
        if (done)
            done(true);
        return;
    }
    // Queued before the busy test so that a second request shares the running browse. The callback
    // may be empty, as from OnItemExpanding, so it is tested before it is called.
    m_browseWaiters[item->id].push_back(std::move(done));
    if (node.busy)
        return;   // the running browse's result answers this request too
    node.busy = true;
    const uint64_t id = item->id;
    // The worker gets copies and shared pointers instead of the item or node, either of which may
    // be deleted while it runs.
    RunWorker([id, server = node.server, objectId = node.objectId, stop = m_stop, self = m_self] {
        auto done = std::make_unique<BrowseDone>();
        done->item = id;
        done->result = BrowseFolder(*server, objectId, *stop);
        if (platform::win::PostMessage(self, WM_BROWSE_DONE, 0, reinterpret_cast<intptr_t>(done.get())))
            done.release();
    });
}

void ServerTreeModel::OnBrowseDone(std::unique_ptr<BrowseDone> done)
{
    if (!done)
        return;
    // If the item is gone, DeleteItem has already answered its waiters with false.
    TreeItem* item = FindItem(done->item);
    if (!item || !item->node)
        return;
    item->node->busy = false;
    if (done->result.ok && !item->node->loaded)
        ApplyBrowse(*item, done->result);
    else if (!done->result.ok && !item->node->loaded)
        item->node->error = done->result.error.empty() ? kUnreadableAnswer : done->result.error;
    const bool ok = item->node->loaded;
    // The waiters leave the map before they are called, because one may call BrowseNode again and
    // so change the map.
    std::vector<std::function<void(bool)>> waiters;
    const auto found = m_browseWaiters.find(done->item);
    if (found != m_browseWaiters.end()) {
        waiters = std::move(found->second);
        m_browseWaiters.erase(found);
    }
    for (auto& waiter : waiters)
        if (waiter)
            waiter(ok);
}

void ServerTreeModel::ApplyBrowse(TreeItem& item, FolderBrowseResult& result)
{
    ServerTreeNode& node = *item.node;
    if (!result.ok)
        return;
    // The lists are shared and constant, so list rows can hold on to them after the node is
    // deleted.
    node.ownMetadata = std::make_shared<const MediaItemList>(std::move(result.ownMetadata));
    node.items = std::make_shared<const MediaItemList>(std::move(result.items));
    node.updateId = result.updateId;
    node.truncated = result.truncated;
    node.error.clear();
    bool anyContainer = false;
    for (const MediaItemRecord& record : *node.items) {
        if (!record.IsContainer())
            continue;
        anyContainer = true;
        auto child = std::make_unique<ServerTreeNode>();
        child->server = node.server;
        child->objectId = record.id;
        TreeItem* inserted = InsertItem(item, record.title, std::move(child));
        // Whether a folder has sub-folders is unknown until it is browsed, so it gets a button
        // now; its own ApplyBrowse takes the button away if there are none.
        inserted->childrenButton = true;
    }
    item.childrenButton = anyContainer;
    node.loaded = true;
    ++m_generation;
}

void ServerTreeModel::OnSelChanged(TreeItem* item)
{
    m_selected = item;
    ++m_generation;
    if (!item)
        return;
    if (item == m_root.get()) {
        ShowServers();
        return;
    }
    const uint64_t id = item->id;
    // A failed browse is shown too: the list then says why in place of the rows, instead of
    // leaving the previous folder's rows under the new selection.
    BrowseNode(item, [this, id](bool) {
        // By the time the browse ends the item may be deleted or the selection may have moved on;
        // only an item that is still selected is sent to the list.
        TreeItem* now = FindItem(id);
        if (now && now == m_selected)
            platform::win::PostMessage(m_list, WM_SHOW_NODE, 0, reinterpret_cast<intptr_t>(now->node.get()));
    });
}

void ServerTreeModel::OnItemExpanding(TreeItem* item)
{
    if (!item)
        return;
    item->expanded = true;
    ++m_generation;
    if (item != m_root.get() && item->node && !item->node->loaded)
        BrowseNode(item, {});
}

// ---- folder collection ---------------------------------------------------------------------

void ServerTreeModel::CollectFolderItems(TreeItem* item, bool withSubfolders, std::function<void(std::string)> done)
{
    // The state is shared so that the browse callbacks keep it alive between steps.
    auto collect = std::make_shared<Collect>();
    collect->withSubfolders = withSubfolders;
    collect->done = std::move(done);
    if (item && item->node) {
        collect->pending.emplace_back(item->id, 0);
        // The start folder counts as taken, so a cycle leading back to it is not followed.
        collect->visited.insert(item->node->objectId);
    }
    StepCollect(collect);
}

void ServerTreeModel::StepCollect(const std::shared_ptr<Collect>& collect)
{
    // The loop runs until a folder must be browsed, then returns and is resumed by that browse's
    // callback. If A holds B and C, and B holds D, the queue goes A, then B C, then D C, so the
    // text follows A, B, D, C.
    while (!collect->pending.empty()) {
        const auto [id, depth] = collect->pending.front();
        TreeItem* item = FindItem(id);
        if (!item || !item->node) {
            collect->pending.pop_front();
            continue;
        }
        ServerTreeNode& node = *item->node;
        // The insert succeeds only the first time, so a failed browse is not tried again in this
        // collection. The folder stays at the front of the queue and is found there when the loop
        // resumes.
        if (!node.loaded && collect->browsed.insert(id).second) {
            BrowseNode(item, [this, collect](bool) { StepCollect(collect); });
            return;
        }
        collect->pending.pop_front();
        if (!node.loaded)
            continue;   // its browse failed: it adds nothing
        // A folder whose own metadata list is empty adds no items, but its sub-folders are still
        // followed.
        if (!node.ownMetadata->empty())
            for (const MediaItemRecord& record : *node.items)
                if (!record.IsContainer() && record.resourceCount > 0 && !record.resourceUrls.empty())
                    AppendHandOffRecord(collect->text, record.resourceUrls.front(), record.title);
        if (!collect->withSubfolders || !item->childrenButton)
            continue;
        // The start folder has depth 0. Folders at kMaxCollectDepth still add their own items, but
        // their sub-folders do not.
        if (depth + 1 > kMaxCollectDepth) {
            g_log.PrintA(0, 0, "Add Folder: sub-folders below depth %d of \"%s\" left out", kMaxCollectDepth,
                         node.objectId.c_str());
            continue;
        }
        // Children go first, in tree order, so the text follows the tree depth first.
        for (auto child = item->children.rbegin(); child != item->children.rend(); ++child)
            if ((*child)->node && collect->visited.insert((*child)->node->objectId).second)
                collect->pending.emplace_front((*child)->id, depth + 1);
    }
    // The callback is moved out before it runs, so it is called at most once.
    auto done = std::move(collect->done);
    collect->done = nullptr;
    if (done)
        done(std::move(collect->text));
}

// ---- the update-ID poll --------------------------------------------------------------------

void ServerTreeModel::OnTimer(uintptr_t id)
{
    if (id != kUpdateIdTimer)
        return;
    for (const auto& child : m_root->children) {
        // The insert fails while an earlier poll of this server is unanswered, so a slow server
        // does not gather one worker per tick. OnPollDone or DeleteItem clears the mark.
        if (!child->node || !child->node->server || !m_polling.insert(child->id).second)
            continue;
        RunWorker([id = child->id, server = child->node->server, stop = m_stop, self = m_self] {
            platform::upnp::ScopedAbort abort(stop.get());
            auto done = std::make_unique<PollDone>();
            done->item = id;
            done->haveContainerIds = !FAILED(server->QueryStateVariable("ContainerUpdateIDs", &done->containerIds));
            done->haveSystemId = !FAILED(server->QueryStateVariable("SystemUpdateID", &done->systemId));
            if (platform::win::PostMessage(self, WM_POLL_DONE, 0, reinterpret_cast<intptr_t>(done.get())))
                done.release();
        });
    }
}

void ServerTreeModel::OnPollDone(std::unique_ptr<PollDone> done)
{
    if (!done)
        return;
    // The mark goes before the item is looked up, whatever the queries returned, so the next tick
    // can poll again.
    m_polling.erase(done->item);
    TreeItem* item = FindItem(done->item);
    if (!item || !item->node)
        return;
    // A failed query leaves the last known value in place.
    if (done->haveContainerIds && item->node->containerUpdateIds != done->containerIds)
        item->node->containerUpdateIds = done->containerIds;
    if (done->haveSystemId && item->node->systemUpdateId != done->systemId)
        item->node->systemUpdateId = done->systemId;
}
