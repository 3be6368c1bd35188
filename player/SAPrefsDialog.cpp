/*
 * Runs a preferences dialog made of a page tree on the left and one visible page on the right,
 * together with the base behaviour its pages inherit. Pages are registered first; initialisation
 * then builds the tree from those records once, and a page's controls are built only when it is
 * first shown. A tree selection is checked against the page being left, then the switch is posted
 * to the event loop, and the index of the current page moves only after the switch succeeds. OK
 * and Cancel reach just the pages that were created, since the others have no controls to read.
 */
#include "player/SAPrefsDialog.h"

#include "platform/ui/Resources.h"
#include "player/PrefsImages.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QStackedLayout>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// A caption bar: the page's title on a dark band, as the toolkit's caption bars look.
QLabel* CaptionBar(QWidget* parent)
{
    // A child label shows its parent's background unless it fills its own, so without auto-fill
    // the dark Window colour would not be painted and the white text would stand on the dialog's
    // normal background.
    auto* bar = new QLabel(parent);
    bar->setAutoFillBackground(true);
    QPalette pal = bar->palette();
    pal.setColor(QPalette::Window, QColor(70, 90, 120));
    pal.setColor(QPalette::WindowText, Qt::white);
    bar->setPalette(pal);
    QFont f = bar->font();
    f.setBold(true);
    bar->setFont(f);
    bar->setContentsMargins(6, 3, 6, 3);
    bar->setMinimumHeight(22);
    return bar;
}

} // namespace

// --- CSAPrefsSubDlg --------------------------------------------------------------------------

CSAPrefsSubDlg::CSAPrefsSubDlg(int resourceId) : m_resourceId(resourceId) {}

CSAPrefsSubDlg::~CSAPrefsSubDlg() = default;

// Builds the page under its parent at the first call; later calls return true without building
// again. The page counts as created before OnInitDialog runs, so it stays created even when that
// returns false.
bool CSAPrefsSubDlg::Create(QWidget* parent)
{
    if (m_created)
        return true;
    setParent(parent);
    BuildControls();
    m_created = true;
    return OnInitDialog();
}

bool CSAPrefsSubDlg::UpdateData(bool) { return true; }

// By default validation is just another UpdateData(true), so a page that overrides only UpdateData
// is asked twice when the user switches away from it.
bool CSAPrefsSubDlg::Validate() { return UpdateData(true); }

void CSAPrefsSubDlg::ShowHelp() {}

// An id that is unknown or belongs to something other than a button reads as unchecked, so false
// does not prove that the button exists.
bool CSAPrefsSubDlg::IsButtonChecked(int id) const
{
    auto* button = qobject_cast<QAbstractButton*>(GetDlgItem(id));
    return button && button->isChecked();
}

bool CSAPrefsSubDlg::SetButtonCheck(int id, bool state)
{
    auto* button = qobject_cast<QAbstractButton*>(GetDlgItem(id));
    if (!button)
        return false;
    button->setChecked(state);
    return true;
}

void CSAPrefsSubDlg::OnOK() { m_endResult = 1; }

void CSAPrefsSubDlg::OnCancel() { m_endResult = 2; }

QWidget* CSAPrefsSubDlg::GetDlgItem(int id) const
{
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

void CSAPrefsSubDlg::keyPressEvent(QKeyEvent* event)
{
    // Escape on a page closes the whole dialog, after the key's own handling.
    if (event->key() == Qt::Key_Escape) {
        // A page without a parent is its own window, and then nothing is closed. The close is
        // queued so that this handler returns before the dialog starts to go.
        if (QWidget* dialog = window(); dialog && dialog != this)
            QMetaObject::invokeMethod(dialog, &QWidget::close, Qt::QueuedConnection);
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// --- CSAPrefsDialog --------------------------------------------------------------------------

CSAPrefsDialog::CSAPrefsDialog(QWidget* parent) : QDialog(parent) {}

CSAPrefsDialog::~CSAPrefsDialog() = default;

// Refuses a null page, and any page once the dialog is initialised, because the tree is filled
// from the records only once. A parent page must be added before its children.
bool CSAPrefsDialog::AddPage(CSAPrefsSubDlg* page, const std::string& caption, int image, CSAPrefsSubDlg* parentPage)
{
    if (m_initialised || !page)
        return false;
    m_pages.push_back({page, page->GetID(), parentPage, caption, image});
    return true;
}

CSAPrefsSubDlg* CSAPrefsDialog::GetPage(int index) const
{
    return index >= 0 && index < int(m_pages.size()) ? m_pages[size_t(index)].page : nullptr;
}

std::string CSAPrefsDialog::GetCaption() const { return m_captionBar ? m_captionBar->text().toStdString() : std::string(); }

int CSAPrefsDialog::IndexOf(const CSAPrefsSubDlg* page) const
{
    for (size_t i = 0; i < m_pages.size(); ++i)
        if (m_pages[i].page == page)
            return int(i);
    return -1;
}

bool CSAPrefsDialog::OnInitDialog()
{
    if (m_initialised)
        return true;
    // Set before the build because ShowPage, called at the end of it, refuses to work while this
    // is false.
    m_initialised = true;

    auto* outer = new QVBoxLayout(this);
    auto* body = new QHBoxLayout;
    outer->addLayout(body, 1);

    auto* left = new QVBoxLayout;
    m_categoryBar = CaptionBar(this);
    m_categoryBar->setText(QString::fromStdString(platform::ui::Resources::LoadString(294)));
    m_tree = new QTreeWidget(this);
    m_tree->setObjectName(QStringLiteral("ctl1345"));
    m_tree->setHeaderHidden(true);
    m_tree->setIconSize(QSize(16, 16));
    m_tree->setRootIsDecorated(false);
    m_tree->setFixedWidth(170);
    // Rows of 20 pixels, as the page tree has them.
    m_tree->setStyleSheet(QStringLiteral("QTreeView::item { height: 20px; }"));
    left->addWidget(m_categoryBar);
    left->addWidget(m_tree, 1);
    body->addLayout(left);

    auto* right = new QVBoxLayout;
    m_captionBar = CaptionBar(this);
    m_frame = new QFrame(this);
    m_frame->setObjectName(QStringLiteral("ctl1343"));
    m_frame->setFrameShape(QFrame::StyledPanel);
    m_stack = new QStackedLayout(m_frame);
    // The page area is the frame made 2 pixels smaller on every side.
    m_stack->setContentsMargins(2, 2, 2, 2);
    right->addWidget(m_captionBar);
    right->addWidget(m_frame, 1);
    body->addLayout(right, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_ok = new QPushButton(tr("OK"), this);
    m_ok->setDefault(true);
    m_cancel = new QPushButton(tr("Cancel"), this);
    m_help = new QPushButton(tr("&Help"), this);
    m_help->setObjectName(QStringLiteral("ctl1344"));
    // Buttons in a dialog are auto-default, so a focused Help or Cancel would take over Enter;
    // with this off, OK remains the default button.
    m_help->setAutoDefault(false);
    m_cancel->setAutoDefault(false);
    buttons->addWidget(m_ok);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_help);
    outer->addLayout(buttons);
    connect(m_ok, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { OnCancel(); });
    connect(m_help, &QPushButton::clicked, this, [this] { OnHelp(); });

    for (size_t i = 0; i < m_pages.size(); ++i) {
        const PageRecord& r = m_pages[i];
        auto* node = new QTreeWidgetItem(QStringList{QString::fromStdString(r.caption)});
        node->setIcon(0, PrefsImage(r.image));
        // The node carries its page's position in m_pages, which OnSelectionChanged reads back to
        // find the page to show.
        node->setData(0, Qt::UserRole, int(i));
        node->setData(0, kPrefsImageRole, QList<QVariant>{r.image, r.image});
        // Only nodes built so far can be found. If a child is record 0 and its parent record 1,
        // the child lands at the top level.
        auto parent = r.parentPage ? m_nodes.find(r.parentPage) : m_nodes.end();
        if (parent != m_nodes.end())
            parent->second->addChild(node);
        else
            m_tree->addTopLevelItem(node);
        m_nodes[r.page] = node;
    }
    m_tree->expandAll();
    connect(m_tree, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* current, QTreeWidgetItem* previous) { OnSelectionChanged(current, previous); });

    // A start page out of range falls back to the first: with three pages, 5 or -1 gives 0. With
    // no pages ShowPage fails and m_currentPage keeps its value.
    int start = m_startPage >= 0 && m_startPage < int(m_pages.size()) ? m_startPage : 0;
    if (ShowPage(start))
        m_currentPage = start;
    resize(700, 440);
    return true;
}

// Leaves m_currentPage alone: it still names the page to hide here, and the caller sets it after a
// true result. An index out of range returns false, but by then the caption is cleared and the old
// page hidden.
bool CSAPrefsDialog::ShowPage(int index)
{
    if (!m_initialised)
        return false;
    m_captionBar->clear();
    if (CSAPrefsSubDlg* current = GetPage(m_currentPage); current && current->IsCreated())
        current->hide();
    if (index < 0 || index >= int(m_pages.size()))
        return false;
    const PageRecord& r = m_pages[size_t(index)];
    m_captionBar->setText(QString::fromStdString(r.caption));
    if (!r.page->IsCreated()) {
        r.page->Create(m_frame);
        m_stack->addWidget(r.page);
        setFocus();
    }
    m_stack->setCurrentWidget(r.page);
    r.page->show();
    // Brings the tree in line when the switch did not start there, as when OnOK jumps to a
    // refusing page. The flag keeps OnSelectionChanged from validating and posting another switch
    // in answer.
    if (auto node = m_nodes.find(r.page); node != m_nodes.end() && m_tree->currentItem() != node->second) {
        m_revertingSelection = true;
        m_tree->setCurrentItem(node->second);
        m_revertingSelection = false;
    }
    return true;
}

void CSAPrefsDialog::OnSelectionChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous)
{
    if (m_revertingSelection || !current)
        return;
    CSAPrefsSubDlg* page = GetPage(m_currentPage);
    // There is nothing to validate when no item was selected before or the current page was never
    // created.
    if (previous && m_validateOnSwitch && page && page->IsCreated()) {
        if (!page->UpdateData(true) || !page->Validate()) {
            // The focus is noted before the selection moves back and is restored through the event
            // loop, after the tree has finished handling the input that changed the selection.
            QWidget* focus = QApplication::focusWidget();
            m_revertingSelection = true;
            m_tree->setCurrentItem(previous);
            m_revertingSelection = false;
            PostFocus(focus);
            return;
        }
    }
    int index = current->data(0, Qt::UserRole).toInt();
    if (index != m_currentPage)
        PostShowPage(index);
}

// Queued so that the tree's selection signal has returned before pages are created, hidden or
// given focus.
void CSAPrefsDialog::PostShowPage(int index)
{
    QMetaObject::invokeMethod(this, [this, index] {
        if (ShowPage(index))
            m_currentPage = index;
    }, Qt::QueuedConnection);
}

void CSAPrefsDialog::PostFocus(QWidget* widget)
{
    // The widget may be destroyed before the queued call runs; the guarded pointer is then null
    // and the call does nothing.
    QPointer<QWidget> target(widget);
    QMetaObject::invokeMethod(this, [target] {
        if (target)
            target->setFocus();
    }, Qt::QueuedConnection);
}

// Works in two passes so that no page gets OnOK until every created page has accepted UpdateData.
// If the third of four refuses, it is shown, the dialog stays open and none has been told OK.
void CSAPrefsDialog::OnOK()
{
    for (size_t i = 0; i < m_pages.size(); ++i) {
        CSAPrefsSubDlg* page = m_pages[i].page;
        if (page->IsCreated() && !page->UpdateData(true)) {
            if (ShowPage(int(i)))
                m_currentPage = int(i);
            return;
        }
    }
    for (const PageRecord& r : m_pages)
        if (r.page->IsCreated())
            r.page->OnOK();
    QDialog::done(QDialog::Accepted);
}

void CSAPrefsDialog::OnCancel()
{
    for (const PageRecord& r : m_pages)
        if (r.page->IsCreated())
            r.page->OnCancel();
    QDialog::done(QDialog::Rejected);
}

void CSAPrefsDialog::OnHelp()
{
    if (CSAPrefsSubDlg* page = GetPage(m_currentPage))
        page->OnNotifyHelp();
}

void CSAPrefsDialog::keyPressEvent(QKeyEvent* event)
{
    // QDialog's own Escape handling would reject at once; here the close is queued and the key
    // goes no further.
    if (event->key() == Qt::Key_Escape) {
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_F1) {
        if (CSAPrefsSubDlg* page = GetPage(m_currentPage))
            page->ShowHelp();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}
