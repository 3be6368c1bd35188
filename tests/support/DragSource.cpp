// A small window that drags files the way a file manager does, for the tests of drop targets on
// a private X display: a real XDND drag, started by the pointer (xdotool) on this window.
//
// Usage: drag_source X Y FILE...
// The window sits at X,Y. A press on it and a move start a drag of the files as file URLs
// (text/uri-list, with their paths as plain text beside them). It prints, one line each and
// flushed, "ready" once shown, "dragging" as the drag starts, "accepted" each time a target
// accepts the drag under the pointer, and at the end "refused", or "dropped" once the target has
// taken the files; it then ends with 0 when the files were dropped, 1 otherwise.
#include <cstdio>

#include <QApplication>
#include <QDrag>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>
#include <QUrl>

namespace {

void Say(const char* what)
{
    std::printf("%s\n", what);
    std::fflush(stdout);
}

class Source : public QLabel {
public:
    explicit Source(QStringList files) : m_files(std::move(files))
    {
        setText(QString("Drag %1 file(s) from here").arg(m_files.size()));
        setAlignment(Qt::AlignCenter);
        setStyleSheet("background: #3050a0; color: white;");
    }

protected:
    void showEvent(QShowEvent*) override
    {
        QTimer::singleShot(0, this, [] { Say("ready"); });
    }
    void mousePressEvent(QMouseEvent* event) override { m_pressed = event->position().toPoint(); }
    void mouseMoveEvent(QMouseEvent* event) override
    {
        if (m_pressed.isNull() || (event->buttons() & Qt::LeftButton) == 0)
            return;
        if ((event->position().toPoint() - m_pressed).manhattanLength() < QApplication::startDragDistance())
            return;
        m_pressed = {};
        auto* data = new QMimeData;
        QList<QUrl> urls;
        for (const QString& file : m_files)
            urls << QUrl::fromLocalFile(file);
        data->setUrls(urls);
        data->setText(m_files.join("\n"));
        QPointer<QDrag> drag = new QDrag(this);
        drag->setMimeData(data);
        connect(drag, &QDrag::actionChanged, this, [](Qt::DropAction action) {
            if (action != Qt::IgnoreAction)
                Say("accepted");
        });
        Say("dragging");
        Qt::DropAction result = drag->exec(Qt::CopyAction | Qt::LinkAction, Qt::CopyAction);
        if (result == Qt::IgnoreAction) {
            Say("refused");
            QApplication::exit(1);
            return;
        }
        // The target reads the files from this program after the drop: it stays until the
        // target says it has finished, when the toolkit lets the drag go.
        if (drag) {
            connect(drag, &QObject::destroyed, this, [] {
                Say("dropped");
                QApplication::exit(0);
            });
        } else {
            Say("dropped");
            QApplication::exit(0);
        }
    }

private:
    QStringList m_files;
    QPoint m_pressed;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: drag_source X Y FILE...\n");
        return 2;
    }
    QStringList files;
    for (int i = 3; i < argc; ++i)
        files << QString::fromLocal8Bit(argv[i]);
    Source source(files);
    source.setWindowTitle("Zorvan drag source");
    source.setWindowFlag(Qt::FramelessWindowHint);
    source.setGeometry(std::atoi(argv[1]), std::atoi(argv[2]), 240, 120);
    source.show();
    return app.exec();
}
