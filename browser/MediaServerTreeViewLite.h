#pragma once
// CMediaServerTreeViewLite: the server tree on the left of the browser's window. It paints the
// widget-free ServerTreeModel (root "Media Servers", one node per server, their folders) and
// forwards selection, expansion and the commands to it.
//
// Contract
// - User-interface thread only. The model's workers post to the tree's window (Window()); each
//   message is handed to the model, and the widget is brought up to date with the model after
//   it. Nothing here waits for the network: browsing and collecting run on the model's
//   workers, and the wait cursor shows while the selected node loads or a folder is collected.
// - 1029 (WM_SELECT_CHILD, lParam a new std::string) selects the selected node's first child
//   of that title.
// - Before a server's node goes, a list that shows anything of that server is emptied, and the
//   model refills it with the servers.
// - Destroying the view cancels the search, stops the workers (bounded, about 2 s) and drops
//   the messages still queued for it.
#include "browser/BrowserImageList.h"
#include "browser/ServerTreeModel.h"
#include "platform/ui/QtMessageTarget.h"
#include "platform/ui/Timers.h"

#include <QTreeWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

class CMediaServerListViewLite;

class CMediaServerTreeViewLite final : public QTreeWidget {
public:
    explicit CMediaServerTreeViewLite(QWidget* parent = nullptr, platform::upnp::FinderSettings finder = {});
    ~CMediaServerTreeViewLite() override;

    void SetListView(CMediaServerListViewLite* list) { m_list = list; }
    platform::win::WindowRef Window() const { return m_target; }

    // The image list, the root, the update-ID timer and discovery.
    void OnInitialUpdate();
    bool StartDiscovery();
    void StopThreads();
    void OnSelectChildContainer(const std::string& title);
    // The items of the selected folder (and its sub-folders) as hand-off text; `done` runs on
    // this thread when the text is complete (at once when everything is loaded).
    void CollectFolderItems(bool withSubfolders, std::function<void(std::string)> done);

    bool HasModel() const { return m_model != nullptr; }
    ServerTreeModel& Model() { return *m_model; }
    const CBrowserImageList& Images() const { return m_images; }
    platform::ui::TimerSet& Timers() { return m_timers; }
    // The widget item of a model item, or null.
    QTreeWidgetItem* WidgetItem(uint64_t id) const;
    QTreeWidgetItem* WidgetItem(const ServerTreeModel::TreeItem* item) const;
    // Selects the item as a click does.
    void Select(const ServerTreeModel::TreeItem* item);
    // True while the wait cursor shows.
    bool Waiting() const { return m_waiting; }

private:
    void HandleMessage(const platform::win::Message& message);
    void Sync();
    void SyncChildren(const ServerTreeModel::TreeItem& item, QTreeWidgetItem* widget);
    QTreeWidgetItem* MakeWidgetItem(const ServerTreeModel::TreeItem& item);
    void Forget(QTreeWidgetItem* widget);
    void OnCurrentItemChanged(QTreeWidgetItem* current);
    void OnItemExpanded(QTreeWidgetItem* widget);
    void BeforeServerRemoved(const std::string& udn);
    void UpdateWaitCursor();

    platform::upnp::FinderSettings m_finderSettings;
    std::shared_ptr<platform::ui::QtMessageTarget> m_target;
    std::unique_ptr<ServerTreeModel> m_model;
    platform::ui::TimerSet m_timers;
    CBrowserImageList m_images;
    CMediaServerListViewLite* m_list = nullptr;
    QTreeWidgetItem* m_rootWidget = nullptr;
    std::map<uint64_t, QTreeWidgetItem*> m_widgets;
    uint64_t m_syncedGeneration = ~uint64_t{0};
    bool m_syncing = false;
    bool m_dying = false;
    bool m_waiting = false;
    int m_collecting = 0;
};
