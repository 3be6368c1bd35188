#include "player/PlayListDlg.h"

#include "player/FECFileDialog.h"
#include "player/MainFrm.h"
#include "player/OvPlayerApp.h"
#include "player/PlayerUtils.h"

#include <QApplication>
#include <QListWidget>
#include <QVBoxLayout>

#include <strings.h>

CPlayListDlg::CPlayListDlg() : m_list(new QListWidget(this))
{
    setWindowTitle(QStringLiteral("Playlist"));
    setObjectName(QStringLiteral("PlayListDlg"));
    setMinimumSize(150, 150);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_list);
    m_list->setUniformItemSizes(true);   // long lists stay quick to lay out
}

void CPlayListDlg::Add(PlayListEntry entry, bool play)
{
    std::string shown = entry.title.empty() ? std::filesystem::path(entry.path).filename().string() : entry.title;
    m_entries.push_back(std::move(entry));
    m_list->addItem(QString::fromStdString(shown));
    if (play) {
        m_current = int(m_entries.size()) - 1;
        m_list->setCurrentRow(m_current);
        theApp.PlayEntry(m_entries.back(), true);
    }
}

void CPlayListDlg::AddPath(const std::string& path, bool play)
{
    Add({path, "", false}, play);
}

bool CPlayListDlg::AddNetworkItem(const std::string& url, const std::string& title, bool first)
{
    if (url.size() < 7 || strncasecmp(url.c_str(), "http://", 7) != 0)
        return false;
    Add({url, title, true}, first);
    return true;
}

void CPlayListDlg::EnableListRedraw(bool on)
{
    m_redraw = on;
    m_list->setUpdatesEnabled(on);
    if (on) {
        QApplication::restoreOverrideCursor();
        m_list->update();
    } else {
        QApplication::setOverrideCursor(Qt::WaitCursor);
    }
}

void CPlayListDlg::ClearAll()
{
    m_entries.clear();
    m_list->clear();
    m_current = -1;
}

void CPlayListDlg::OnAddFiles()
{
    CFECFileDialog dialog(true, "", "", 0, "", this);
    if (dialog.DoModal() != 1)
        return;
    bool first = true;
    for (const std::string& path : dialog.GetPathNames()) {
        AddPath(path, first);
        first = false;
    }
}

void CPlayListDlg::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    if (isVisible())
        SnapWindow(theApp.GetMainFrame(), this);
}

void CPlayListDlg::resizeEvent(QResizeEvent* event) { QWidget::resizeEvent(event); }
