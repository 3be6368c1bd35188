#pragma once
// The image view of the video window: one picture file at a time, decoded on a load thread of
// its own, fitted to the view, centred, stretched or shown at its own size with scroll bars,
// and painted from its source rectangle into its destination rectangle.
//
// Contract
// - Lives on the user-interface thread. The load thread only decodes: the title, the end of
//   the load, the message box and the slideshow's restart reach the user-interface thread as
//   queued calls; the percent is an atomic.
// - A second LoadImage while one runs is ignored. Destroying the view stops a running load
//   and waits for its thread.
// - Reads VideoWnd\FitMode and VideoWnd\StretchImage from the application's settings.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <QAbstractScrollArea>
#include <QImage>

#include "platform/imaging/Display.h"
#include "platform/ui/CommandRouter.h"

namespace platform::ui {
class TimerSet;
}
class MediaDropTarget;

inline constexpr uint32_t kTimerLoadProgress = 1115;   // shows the loading percent, 400 ms

// The document has no data of its own.
class CImgViewerDoc {};

class CImgViewerView : public QAbstractScrollArea {
public:
    explicit CImgViewerView(QWidget* parent);
    ~CImgViewerView() override;

    // True when the view took the path (also when a load runs and the path is ignored); false
    // when the file is not a readable picture.
    bool LoadImage(const std::string& path);
    QSize GetPictureSize() const { return m_source.size(); }
    void Refit();

    QRect Destination() const { return m_destination; }
    QRect Source() const { return m_source; }
    bool IsIdle() const { return m_idle; }
    bool HasPicture() const { return !m_picture.isNull(); }
    const QImage& Picture() const { return m_picture; }
    int Percent() const { return m_percent.load(); }
    // The load thread has handed its end to the user-interface thread (tests wait for it
    // without running the event loop, so the end and the progress timer meet in one pass).
    bool LoadEndPosted() const { return m_endPosted.load(); }
    const std::string& Path() const { return m_path; }
    platform::ui::TimerSet& Timers() { return *m_timers; }
    platform::ui::CommandRouter& Router() { return m_router; }
    bool OnCommand(uint32_t id) { return m_router.Route(id); }
    void ShowContextMenu(QPoint at);

    // The decoder the load thread runs (tests slow it down or make it fail); empty: the kit's.
    using Decoder = std::function<int(const std::string& path, platform::imaging::DisplayPicture& picture,
                                      const platform::imaging::DecodeProgress& progress)>;
    static void SetDecoderForTest(Decoder decoder);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void RegisterCommands();
    void OnTimer(uint32_t id);
    void ShowLoadProgress();
    void CenterImage();
    void UpdateScrollBars();
    void JoinLoad();
    // On the user-interface thread once the load thread has ended its work.
    void LoadFinished(uint64_t generation, int rc, std::shared_ptr<QImage> picture);
    void LoadFailed();

    QImage m_picture;
    QRect m_source;
    QRect m_destination;
    std::string m_path;
    QSize m_expected;                 // the size the file's header gave when the load began
    bool m_idle = true;
    bool m_progressShown = false;
    std::atomic<int> m_percent{-1};
    std::atomic<bool> m_cancel{false};
    std::atomic<bool> m_firstRow{false};
    std::atomic<bool> m_endPosted{false};
    uint64_t m_generation = 0;
    std::thread m_thread;
    std::unique_ptr<platform::ui::TimerSet> m_timers;
    platform::ui::CommandRouter m_router;
    MediaDropTarget* m_dropTarget = nullptr;
};
