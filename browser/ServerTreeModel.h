#pragma once
// The server tree without widgets: the root "Media Servers", one node per media server and
// the servers' folders below, with discovery, browsing, folder collection and the update-ID
// poll. A tree view paints it and forwards selection, expansion and commands; tests and
// cdsbrowse drive it directly.
//
// Threads
// - The model belongs to one UI thread: every method is called there, and HandleMessage is
//   given the messages posted to the model's window (`self`), which that thread's loop drains.
// - Network work runs on workers that post their results back (1073 add-server done, 1074
//   browse done, 1075 poll done); only the UI thread changes the tree. The tree lock of old
//   is gone, and with it the wait of a worker on the UI thread while it held that lock.
// - A node being browsed is busy; a second request for it waits for that browse's result.
// - StopThreads raises the current stop flag (workers end, transfers in flight abort) and
//   joins every worker; it returns within about two seconds.
//
//        idle --StartDiscovery--> searching --StopThreads--> stopped --StartDiscovery--> searching
//
// Ownership: tree items own their ServerTreeNode; nodes share their server's record with the
// workers that use it.
#include "browser/FolderBrowse.h"
#include "browser/ServerTreeNode.h"
#include "browser/DeviceFinder.h"
#include "platform/win/Messages.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

inline constexpr int kMaxCollectDepth = 32;
inline constexpr size_t kMaxAddServerWorkers = 8;

class ServerTreeModel {
public:
    struct TreeItem {
        uint64_t id = 0;
        std::string text;
        TreeItem* parent = nullptr;
        std::unique_ptr<ServerTreeNode> node;   // none for the root
        std::vector<std::unique_ptr<TreeItem>> children;
        bool childrenButton = false;
        bool expanded = false;
    };

    // `self` is the model's own window (its UI thread's queue); `list` the item list, told
    // with 1028 to show the servers again. Neither is owned.
    ServerTreeModel(platform::win::WindowRef self, platform::win::WindowRef list,
                    platform::upnp::FinderSettings finder = {});
    ~ServerTreeModel();   // OnDestroy
    ServerTreeModel(const ServerTreeModel&) = delete;
    ServerTreeModel& operator=(const ServerTreeModel&) = delete;

    // The tree's start: the root, then the finder and discovery.
    void OnInitialUpdate();
    // The messages of discovery, the workers and the update-ID timer; false for others.
    bool HandleMessage(const platform::win::Message& message);

    bool StartDiscovery();
    void StopThreads();
    void OnDestroy();

    bool FindServerNode(const std::string& udn) const;
    static platform::upnp::UPnPServicePtr FindService(const platform::upnp::UPnPDevice& device,
                                                       const std::string& serviceType);
    // Worker side: the record with its ContentDirectory service and event callback; null when
    // AddCallback fails.
    static MediaServerRecordPtr CreateServerRecord(const std::string& udn, const std::string& friendlyName,
                                                   const platform::upnp::UPnPDevicePtr& device);

    // Fills the node (loaded nodes at once); `done` runs on the UI thread with the outcome.
    void BrowseNode(TreeItem* item, std::function<void(bool)> done);
    // The hand-off text of the folder's items ("URL\ntitle\n\n" records), with sub-folders
    // when asked (depth capped at kMaxCollectDepth, each object ID visited once).
    void CollectFolderItems(TreeItem* item, bool withSubfolders, std::function<void(std::string)> done);
    void OnTimer(uintptr_t id);

    // Selection and expansion as the tree view reports them.
    void OnSelChanged(TreeItem* item);
    void OnItemExpanding(TreeItem* item);

    TreeItem& Root() { return *m_root; }
    const TreeItem& Root() const { return *m_root; }
    TreeItem* Selected() const { return m_selected; }
    TreeItem* FindItem(uint64_t id) const;
    // The item that carries `node`, or null when no item does (any more).
    TreeItem* ItemOfNode(const ServerTreeNode* node) const;
    // Grows whenever items, their buttons, expansion or the selection change, so a view
    // repaints the tree only after a change.
    uint64_t Generation() const { return m_generation; }
    // The server node of `udn`, or null.
    TreeItem* ServerItem(const std::string& udn) const;
    long CurrentCookie() const { return m_cookie.load(); }
    size_t RunningWorkers() const;

private:
    struct AddServerResult;
    struct BrowseDone;
    struct PollDone;
    struct Collect;
    class AddServerThread;

    void OnDeviceAdded(long cookie, platform::upnp::UPnPDevicePtr device);
    void OnDeviceRemoved(long cookie, const std::string& udn);
    void OnAddServerDone(uintptr_t thread, std::unique_ptr<AddServerResult> result);
    void OnBrowseDone(std::unique_ptr<BrowseDone> done);
    void OnPollDone(std::unique_ptr<PollDone> done);
    void StartAddServer(long cookie, platform::upnp::UPnPDevicePtr device);
    bool AddServerNode(AddServerResult& result);
    void AddServerWork(long cookie, const platform::upnp::UPnPDevicePtr& device,
                       const std::shared_ptr<std::atomic<bool>>& stop, AddServerResult& result);
    void ApplyBrowse(TreeItem& item, FolderBrowseResult& result);
    TreeItem* InsertItem(TreeItem& parent, std::string text, std::unique_ptr<ServerTreeNode> node);
    void DeleteItem(TreeItem* item);
    void RunWorker(std::function<void()> work);
    void ReapWorkers();
    void StepCollect(const std::shared_ptr<Collect>& collect);
    void ShowServers();

    platform::win::WindowRef m_self;
    platform::win::WindowRef m_list;
    platform::upnp::FinderSettings m_finderSettings;
    DeviceFinder m_finder;
    bool m_finderCreated = false;
    bool m_searchActive = false;
    std::atomic<long> m_cookie{0};
    std::shared_ptr<std::atomic<bool>> m_stop;

    std::unique_ptr<TreeItem> m_root;
    TreeItem* m_selected = nullptr;
    uint64_t m_nextId = 1;
    uint64_t m_generation = 0;
    std::map<uint64_t, TreeItem*> m_items;
    std::vector<MediaServerRecordPtr> m_records;
    std::map<uint64_t, std::vector<std::function<void(bool)>>> m_browseWaiters;
    std::set<uint64_t> m_polling;

    // UDNs shown or being added, read by workers to skip a server already there.
    mutable std::mutex m_udnLock;
    std::set<std::string> m_shownUdns;
    std::set<std::string> m_pendingUdns;
    std::set<std::string> m_removedWhileAdding;

    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    mutable std::mutex m_workerLock;
    std::vector<Worker> m_workers;
    std::map<uintptr_t, std::unique_ptr<AddServerThread>> m_addThreads;
    std::deque<std::pair<long, platform::upnp::UPnPDevicePtr>> m_waitingDevices;
    uintptr_t m_nextThreadId = 1;
};
