/*
 * Turns Qt's drag and drop events on one window into calls on the subclass's file methods, or into
 * dropped text for the application. The event filter asks DragEnter first and keeps its answer in
 * m_canDrop for the moves that follow; the final data goes through DropData to Drop. Files are
 * reported one at a time between OnDropBegin and OnDropEnd.
 */
#include "player/FileDropTarget.h"

#include "player/OvPlayerApp.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

namespace {

std::vector<std::string> LocalFiles(const QMimeData* data)
{
    std::vector<std::string> files;
    if (!data || !data->hasUrls())
        return files;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile())
            files.push_back(url.toLocalFile().toStdString());
    return files;
}

} // namespace

FileDropTarget::FileDropTarget(QWidget* window) : QObject(window), m_window(window)
{
    // Both calls are needed: Qt sends drag events only to widgets that accept drops, and the
    // filter sees them before the window does.
    window->setAcceptDrops(true);
    window->installEventFilter(this);
}

FileDropTarget::~FileDropTarget() = default;

bool FileDropTarget::DragEnter(const std::vector<std::string>& files, bool hasText)
{
    m_canDrop = false;
    if (!files.empty()) {
        // One acceptable file is enough. If none is accepted the drag is refused, even when it
        // also carries text.
        for (const auto& f : files)
            if (AcceptFile(f)) {
                m_canDrop = true;
                break;
            }
        return m_canDrop;
    }
    m_canDrop = hasText;
    return m_canDrop;
}

bool FileDropTarget::Drop(const std::vector<std::string>& files, const std::string* text)
{
    m_canDrop = false;
    if (!files.empty()) {
        OnDropBegin();
        int count = int(files.size());
        // Files that AcceptFile would refuse are passed on too, so OnFileDropped has to check for
        // itself; count is the whole drop and index runs from 0 to count - 1.
        for (int i = 0; i < count; ++i)
            OnFileDropped(files[size_t(i)], count, i);
        OnDropEnd();
        return true;
    }
    if (text) {
        theApp.ReceiveDroppedText(*text);
        return true;
    }
    return false;
}

bool FileDropTarget::DropData(const QMimeData* data)
{
    if (!data)
        return false;
    std::vector<std::string> files = LocalFiles(data);
    std::string text;
    bool hasText = data->hasText();
    // Left empty when there are files, since Drop then takes the file branch and does not read it.
    if (hasText && files.empty())
        text = data->text().toStdString();
    return Drop(files, hasText ? &text : nullptr);
}

bool FileDropTarget::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_window)
        return false;
    switch (event->type()) {
    case QEvent::DragEnter: {
        auto* e = static_cast<QDragEnterEvent*>(event);
        if (DragEnter(LocalFiles(e->mimeData()), e->mimeData()->hasText())) {
            e->setDropAction(Qt::CopyAction);
            e->accept();
        } else {
            e->ignore();
        }
        return true;
    }
    case QEvent::DragMove: {
        auto* e = static_cast<QDragMoveEvent*>(event);
        // Moves reuse the answer from DragEnter instead of testing the files again.
        if (m_canDrop) {
            e->setDropAction(Qt::CopyAction);
            e->accept();
        } else {
            e->ignore();
        }
        return true;
    }
    case QEvent::DragLeave:
        m_canDrop = false;
        return true;
    case QEvent::Drop: {
        auto* e = static_cast<QDropEvent*>(event);
        if (DropData(e->mimeData())) {
            e->setDropAction(Qt::CopyAction);
            e->accept();
        } else {
            e->ignore();
        }
        return true;
    }
    default:
        return false;
    }
}

void MediaDropTarget::OnFileDropped(const std::string& path, int count, int index)
{
    if (AcceptFile(path))
        m_receiver->ReceiveMediaFile(path, count, index);
    else
        m_refused.push_back(path);
}
