/*
 * Shows the model's tree in a QTreeWidget and carries user actions back to it. Messages posted to
 * m_target reach HandleMessage, which passes them to the model and then calls Sync; Sync compares
 * generation numbers and, when they differ, brings the widget items into line by ID. Clicks and
 * expansions go the other way: the widget item's ID finds the model item, the model acts, and Sync
 * follows. m_syncing keeps Sync's own changes from being taken for clicks, and m_dying limits what
 * happens during destruction. SetListView has to come before OnInitialUpdate, which hands the
 * list's window to the new model.
 */
#include "browser/MediaServerTreeViewLite.h"

#include "browser/BrowserMessages.h"
#include "browser/MediaServerListViewLite.h"
#include "platform/ui/Resources.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHeaderView>

#include <set>

namespace {

// Widget items carry the model item's ID, not a pointer, so one that refers to a deleted model
// item leads to a failed lookup instead of a dangling pointer.
constexpr int kIdRole = Qt::UserRole + 1;

uint64_t IdOf(const QTreeWidgetItem* widget)
{
    return widget ? widget->data(0, kIdRole).toULongLong() : 0;
}

} // namespace

CMediaServerTreeViewLite::CMediaServerTreeViewLite(QWidget* parent, platform::upnp::FinderSettings finder)
    : QTreeWidget(parent), m_finderSettings(finder),
      m_target(std::make_shared<platform::ui::QtMessageTarget>(this, [this](const platform::win::Message& m) {
          HandleMessage(m);
      })),
      m_timers([this](uint32_t id) {
          // The model exists only from OnInitialUpdate until the destructor resets it.
          if (m_model)
              m_model->OnTimer(id);
      }, this)
{
    setHeaderHidden(true);
    setColumnCount(1);
    // The one column is as wide as its widest name, not as the pane: deep folders scroll
    // sideways instead of being cut down to their icons.
    header()->setStretchLastSection(false);
    header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setTextElideMode(Qt::ElideNone);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setRootIsDecorated(false);   // lines at the root come with the first server
    setUniformRowHeights(true);
    setIconSize(QSize(16, 16));
    connect(this, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* current, QTreeWidgetItem*) { OnCurrentItemChanged(current); });
    connect(this, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) { OnItemExpanded(item); });
}

CMediaServerTreeViewLite::~CMediaServerTreeViewLite()
{
    // The timer goes first, so that no tick starts another poll while the workers are being
    // stopped.
    m_timers.KillTimer(kUpdateIdTimer);
    if (m_model) {
        // This joins the workers, so whatever they post is already queued when the flush below
        // runs.
        m_model->OnDestroy();
        // What the workers and the finder posted before they ended still owns what it carries:
        // it is handed to the model now (which frees it) instead of dying in Qt's queue.
        m_dying = true;
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    }
    m_target->Close();
    m_model.reset();
}

void CMediaServerTreeViewLite::OnInitialUpdate()
{
    if (m_model)
        return;
    m_images.Create();
    // The model keeps the window it gets here; a list set later would not receive its messages.
    m_model = std::make_unique<ServerTreeModel>(m_target, m_list ? m_list->Window() : platform::win::WindowRef(),
                                                m_finderSettings);
    m_rootWidget = MakeWidgetItem(m_model->Root());
    // SyncChildren does not rewrite texts, so this resource string stays in place of the model's
    // own root text.
    m_rootWidget->setText(0, QString::fromStdString(platform::ui::Resources::LoadString(138)));
    m_rootWidget->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
    addTopLevelItem(m_rootWidget);
    m_timers.SetTimer(kUpdateIdTimer, 1000);
    m_model->OnInitialUpdate();
    Sync();
}

bool CMediaServerTreeViewLite::StartDiscovery()
{
    return m_model && m_model->StartDiscovery();
}

void CMediaServerTreeViewLite::StopThreads()
{
    if (m_model)
        m_model->StopThreads();
    UpdateWaitCursor();
}

void CMediaServerTreeViewLite::HandleMessage(const platform::win::Message& message)
{
    if (message.message == WM_SELECT_CHILD) {
        // Ownership is taken before the checks for a model or a closing window, so the string is
        // freed whichever way this goes.
        std::unique_ptr<std::string> title(reinterpret_cast<std::string*>(message.lParam));
        if (title && !m_dying)
            OnSelectChildContainer(*title);
        return;
    }
    if (!m_model)
        return;
    if (m_dying) {
        // No new worker may start now; everything else the model frees or ignores.
        if (message.message == WM_DEVICE_ADDED)
            delete reinterpret_cast<platform::upnp::UPnPDevicePtr*>(message.lParam);
        else
            m_model->HandleMessage(message);
        return;
    }
    // This has to come before the model's handler, which frees the string and deletes the server's
    // item. The cookie test matches the one in OnDeviceRemoved, so a message from an earlier
    // search leaves the list alone.
    if (message.message == WM_DEVICE_REMOVED && message.lParam &&
        static_cast<long>(message.wParam) == m_model->CurrentCookie())
        BeforeServerRemoved(*reinterpret_cast<const std::string*>(message.lParam));
    m_model->HandleMessage(message);
    Sync();
}

void CMediaServerTreeViewLite::BeforeServerRemoved(const std::string& udn)
{
    const ServerTreeModel::TreeItem* server = m_model->ServerItem(udn);
    if (!server || !m_list)
        return;
    // Climbing from the selection to the root finds the server only when the selection is the
    // server or lies below it. Removing another server leaves the list as it is.
    for (const ServerTreeModel::TreeItem* at = m_model->Selected(); at; at = at->parent)
        if (at == server) {
            m_list->Model().Clear();
            return;
        }
}

// ---- keeping the widget in step with the model ---------------------------------------------

QTreeWidgetItem* CMediaServerTreeViewLite::MakeWidgetItem(const ServerTreeModel::TreeItem& item)
{
    // The item has no parent yet; the caller must insert it into the tree, which then owns it.
    // m_widgets holds a plain pointer, so Forget must run before the item is deleted.
    auto* widget = new QTreeWidgetItem;
    widget->setText(0, QString::fromStdString(item.text));
    widget->setData(0, kIdRole, QVariant::fromValue<qulonglong>(item.id));
    widget->setIcon(0, m_images.TreeIcon());
    m_widgets[item.id] = widget;
    return widget;
}

void CMediaServerTreeViewLite::Forget(QTreeWidgetItem* widget)
{
    // Deleting a QTreeWidgetItem deletes its children too, so the whole subtree has to leave the
    // map. The IDs come from the widgets because the model items may be gone already.
    m_widgets.erase(IdOf(widget));
    for (int i = 0; i < widget->childCount(); ++i)
        Forget(widget->child(i));
}

QTreeWidgetItem* CMediaServerTreeViewLite::WidgetItem(uint64_t id) const
{
    const auto found = m_widgets.find(id);
    return found == m_widgets.end() ? nullptr : found->second;
}

QTreeWidgetItem* CMediaServerTreeViewLite::WidgetItem(const ServerTreeModel::TreeItem* item) const
{
    return item ? WidgetItem(item->id) : nullptr;
}

void CMediaServerTreeViewLite::SyncChildren(const ServerTreeModel::TreeItem& item, QTreeWidgetItem* widget)
{
    std::set<uint64_t> ids;
    for (const auto& child : item.children)
        ids.insert(child->id);
    // Counting down keeps the remaining indexes right, since deleting a child shifts the ones
    // after it.
    for (int i = widget->childCount() - 1; i >= 0; --i) {
        QTreeWidgetItem* child = widget->child(i);
        if (!ids.count(IdOf(child))) {
            Forget(child);
            delete child;
        }
    }
    // Items are only ever appended or removed, so what is left is in the model's order.
    int position = 0;
    bool added = false;
    for (const auto& child : item.children) {
        QTreeWidgetItem* childWidget = WidgetItem(child->id);
        if (!childWidget) {
            childWidget = MakeWidgetItem(*child);
            // With model children 5, 7, 9 and widget children 5, 7, the position is 2 when 9 is
            // reached, so it lands last.
            widget->insertChild(position, childWidget);
            added = true;
        }
        ++position;
        SyncChildren(*child, childWidget);
    }
    // A folder that has not been browsed has no children yet but still needs an arrow, otherwise
    // the user could not expand it and so load it.
    const auto policy = item.childrenButton ? QTreeWidgetItem::ShowIndicator : QTreeWidgetItem::DontShowIndicatorWhenChildless;
    if (widget->childIndicatorPolicy() != policy)
        widget->setChildIndicatorPolicy(policy);
    // The root opens after every server added; other nodes open when the user opens them.
    if (&item == &m_model->Root() && added && item.expanded)
        widget->setExpanded(true);
}

void CMediaServerTreeViewLite::Sync()
{
    if (!m_model || !m_rootWidget)
        return;
    // An equal generation skips the walk. A node's busy flag changes without raising the
    // generation, which is why the wait cursor is updated outside this block.
    if (m_syncedGeneration != m_model->Generation()) {
        // Deleting, expanding and selecting items below emit the same signals as the user's
        // actions; without the flag they would call back into the model.
        m_syncing = true;
        SyncChildren(m_model->Root(), m_rootWidget);
        if (m_model->Root().childrenButton && !rootIsDecorated())
            setRootIsDecorated(true);
        if (m_model->Root().expanded && !m_rootWidget->isExpanded() && m_model->Root().children.empty())
            m_rootWidget->setExpanded(true);
        // After a deletion the model may have moved the selection to the parent, and the widget
        // follows it here.
        QTreeWidgetItem* selected = WidgetItem(m_model->Selected());
        if (selected && currentItem() != selected)
            setCurrentItem(selected);
        m_syncing = false;
        m_syncedGeneration = m_model->Generation();
    }
    UpdateWaitCursor();
}

// ---- selection, expansion and commands -----------------------------------------------------

void CMediaServerTreeViewLite::OnCurrentItemChanged(QTreeWidgetItem* current)
{
    if (m_syncing || !m_model || !current)
        return;
    ServerTreeModel::TreeItem* item = m_model->FindItem(IdOf(current));
    if (!item)
        return;
    m_model->OnSelChanged(item);
    Sync();
}

void CMediaServerTreeViewLite::OnItemExpanded(QTreeWidgetItem* widget)
{
    if (m_syncing || !m_model)
        return;
    if (ServerTreeModel::TreeItem* item = m_model->FindItem(IdOf(widget))) {
        // This may only start a browse; the children then appear with the Sync that follows its
        // result message.
        m_model->OnItemExpanding(item);
        Sync();
    }
}

void CMediaServerTreeViewLite::Select(const ServerTreeModel::TreeItem* item)
{
    // A change of the current item emits currentItemChanged, so the model hears of it through
    // OnCurrentItemChanged. If the item is current already, nothing is emitted and nothing
    // happens.
    if (QTreeWidgetItem* widget = WidgetItem(item))
        setCurrentItem(widget);
}

void CMediaServerTreeViewLite::OnSelectChildContainer(const std::string& title)
{
    if (!m_model || !m_model->Selected())
        return;
    for (const auto& child : m_model->Selected()->children)
        if (child->text == title) {
            // Selecting it browses it when needed and then shows it in the list.
            Select(child.get());
            return;
        }
}

void CMediaServerTreeViewLite::CollectFolderItems(bool withSubfolders, std::function<void(std::string)> done)
{
    if (!m_model) {
        if (done)
            done({});
        return;
    }
    // This is a count because collections can overlap. It is raised before the call because the
    // callback runs before CollectFolderItems returns when every folder needed is loaded.
    ++m_collecting;
    UpdateWaitCursor();
    m_model->CollectFolderItems(m_model->Selected(), withSubfolders, [this, done = std::move(done)](std::string text) {
        --m_collecting;
        if (m_dying)
            return;   // the window is going: nothing more is sent
        UpdateWaitCursor();
        if (done)
            done(std::move(text));
    });
}

void CMediaServerTreeViewLite::UpdateWaitCursor()
{
    if (m_dying)
        return;
    bool loading = m_collecting > 0;
    if (m_model && !loading) {
        const ServerTreeModel::TreeItem* selected = m_model->Selected();
        loading = selected && selected->node && selected->node->busy;
    }
    if (loading == m_waiting)
        return;
    m_waiting = loading;
    // On the window, not the application: the window keeps answering while it loads.
    if (loading)
        window()->setCursor(Qt::WaitCursor);
    else
        window()->unsetCursor();
}
