#pragma once
// The drop target of the player's windows. A drag that carries local files (text/uri-list with
// file URLs) is a file drop, which wins over the plain text that file managers offer beside it;
// otherwise a drag with text is a text drop, handed whole to the application.
#include <string>
#include <vector>

#include <QObject>

class QMimeData;
class QWidget;

class FileDropTarget : public QObject {
public:
    // Registers itself with the window (which must stay alive as long as the target).
    explicit FileDropTarget(QWidget* window);
    ~FileDropTarget() override;

    virtual bool AcceptFile(const std::string& path) = 0;
    virtual void OnFileDropped(const std::string& path, int count, int index) = 0;
    virtual void OnDropBegin() {}
    virtual void OnDropEnd() {}

    // The drop itself, as a drag of these files or this text ends over the window (tests and
    // the event filter both come here). False when the data is refused.
    bool Drop(const std::vector<std::string>& files, const std::string* text);
    bool DragEnter(const std::vector<std::string>& files, bool hasText);
    // The drop of a drag's data: its local files, else its text.
    bool DropData(const QMimeData* data);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* m_window;
    bool m_canDrop = false;
};

// The player's target: every path is accepted and goes to the application.
class IAppMediaFileReceiver;
class MediaDropTarget : public FileDropTarget {
public:
    MediaDropTarget(QWidget* window, IAppMediaFileReceiver* receiver) : FileDropTarget(window), m_receiver(receiver) {}
    bool AcceptFile(const std::string&) override { return true; }
    void OnFileDropped(const std::string& path, int count, int index) override;
    void OnDropBegin() override { m_refused.clear(); }

private:
    IAppMediaFileReceiver* m_receiver;
    std::vector<std::string> m_refused;
};
