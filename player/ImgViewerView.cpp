/*
 * Loads one picture at a time and shows it in a scrollable view. LoadImage reads the picture's
 * size on the user-interface thread, then a worker thread decodes the file and posts LoadFinished,
 * which joins the thread, keeps the picture and repaints. m_idle is false from the start of the
 * decode until LoadFinished is done: it turns away a second load and keeps paintEvent to the black
 * background. Refit derives m_destination from m_source, the view size and the settings, and both
 * the painting and the scroll bars work from it. While the player is playing, the end of a load
 * restarts the main frame's slideshow.
 */
#include "player/ImgViewerView.h"

#include "platform/ui/Dialogs.h"
#include "platform/ui/Resources.h"
#include "platform/ui/Timers.h"
#include "player/FileDropTarget.h"
#include "player/GeneralSettings.h"
#include "player/MainFrm.h"
#include "player/OvPlayerApp.h"
#include "player/PlayerUtils.h"
#include "player/VideoFrame.h"

#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include <mutex>

using platform::ui::Resources;

namespace {

std::mutex g_decoderLock;
CImgViewerView::Decoder g_decoder;

// Returns a copy, so a load that has begun keeps its decoder even when SetDecoderForTest swaps it
// meanwhile.
CImgViewerView::Decoder CurrentDecoder()
{
    std::lock_guard lock(g_decoderLock);
    return g_decoder;
}

CGeneralSettings* Prefs() { return theApp.GetSettings(); }
bool Playing() { return theApp.GetPlayState() == 1; }

} // namespace

void CImgViewerView::SetDecoderForTest(Decoder decoder)
{
    std::lock_guard lock(g_decoderLock);
    g_decoder = std::move(decoder);
}

CImgViewerView::CImgViewerView(QWidget* parent) : QAbstractScrollArea(parent)
{
    setObjectName(QStringLiteral("ImageView"));
    setFrameShape(QFrame::NoFrame);
    viewport()->setAutoFillBackground(false);
    // Qt no longer clears the viewport before a paint, so paintEvent has to fill the whole exposed
    // area itself.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_timers = std::make_unique<platform::ui::TimerSet>([this](uint32_t id) { OnTimer(id); }, this);
    m_dropTarget = new MediaDropTarget(this, &theApp);
    m_dropTarget->setParent(this);
    RegisterCommands();
    UpdateScrollBars();
}

CImgViewerView::~CImgViewerView()
{
    // A load still running is stopped and waited for: its end would reach a view that is gone.
    m_cancel = true;
    // m_cancel is looked at in the progress callback, so the wait lasts until the decoder next
    // reports a row, or to its end. A LoadFinished still queued for the view is discarded by Qt
    // together with its receiver.
    JoinLoad();
}

// Joining a thread that is not joinable would throw, hence the test. Once joined, m_thread is no
// longer joinable, which LoadImage needs before it takes another path.
void CImgViewerView::JoinLoad()
{
    if (m_thread.joinable())
        m_thread.join();
}

bool CImgViewerView::LoadImage(const std::string& path)
{
    // The thread stays joinable after its function has returned, so a new path is refused until
    // the queued LoadFinished has run.
    if (m_thread.joinable() || !m_idle)
        return true;   // one load at a time: this path is ignored
    m_percent = -1;
    m_picture = QImage();
    m_path = path;
    platform::imaging::ImageInfo info;
    // This runs on the caller's thread: an unreadable file fails here at once, with no thread
    // started and false returned.
    if (platform::imaging::ReadDisplayInfo(path, info) != platform::imaging::kSuccess) {
        m_source = m_destination = QRect();
        LoadFailed();
        m_idle = true;
        Refit();
        viewport()->update();
        return false;
    }
    m_expected = QSize(info.width, info.height);
    // The rectangles take the announced size before any row is decoded, so GetPictureSize and
    // Refit already work with the final size during the load.
    m_source = m_destination = QRect(0, 0, info.width, info.height);
    viewport()->update();
    horizontalScrollBar()->setRange(0, 0);
    verticalScrollBar()->setRange(0, 0);

    // The view shows its background while the picture loads.
    m_idle = false;
    m_progressShown = false;
    m_cancel = false;
    // Still true from the previous load, this flag would keep the progress timer from being
    // requested. It is shared with the thread and so is reset before the thread starts.
    m_firstRow = false;
    m_endPosted = false;
    Refit();
    // The caption is the playing entry's, set by the application before the view is asked (the
    // same "name [title]" form for pictures as for every other entry), so the view leaves it.
    const uint64_t generation = ++m_generation;
    Decoder decoder = CurrentDecoder();
    // Path, generation, decoder and expected size are captured by value. Through this, the thread
    // itself touches just the atomics and posts calls; everything else in the view belongs to the
    // user-interface thread.
    m_thread = std::thread([this, path, generation, decoder, expected = m_expected] {
        auto progress = [this](int64_t row, int64_t height) {
            if (m_cancel)
                return false;
            // exchange returns the old value, so the first reported row alone posts the timer
            // request. By the time that call runs the load may be over, which is why m_idle is
            // tested again there.
            if (!m_firstRow.exchange(true)) {
                QMetaObject::invokeMethod(this, [this] {
                    if (!m_idle && !m_timers->IsRunning(kTimerLoadProgress) && !m_progressShown)
                        m_timers->SetTimer(kTimerLoadProgress, 400);
                }, Qt::QueuedConnection);
            }
            // Rows count from 0: row 49 of 200 gives 50 * 100 / 200 = 25. With a height of 0 the
            // percent stays at -1, which ShowLoadProgress does not show.
            if (height > 0)
                m_percent = int(std::min<int64_t>((row + 1) * 100 / height, 100));
            return true;
        };
        auto picture = std::make_shared<platform::imaging::DisplayPicture>();
        int rc = decoder ? decoder(path, *picture, progress)
                         : platform::imaging::DecodeForDisplay(path, *picture, {}, progress);
        // A file replaced under the load is another picture: not the one announced.
        if (rc == platform::imaging::kSuccess && QSize(picture->width, picture->height) != expected)
            rc = platform::imaging::kErrorFailure;
        std::shared_ptr<QImage> image;
        if (rc == platform::imaging::kSuccess) {
            // The image owns the decoded rows; no copy.
            auto* rows = new std::vector<uint8_t>(std::move(picture->rgba));
            // The QImage reads straight from the vector, 4 bytes a pixel without padding between
            // rows. Its cleanup function deletes the vector once the last QImage sharing the data
            // is gone, so m_picture keeps the rows alive after this shared pointer is dropped.
            image = std::make_shared<QImage>(rows->data(), picture->width, picture->height, picture->width * 4,
                                             QImage::Format_RGBA8888,
                                             [](void* p) { delete static_cast<std::vector<uint8_t>*>(p); }, rows);
        }
        QMetaObject::invokeMethod(this, [this, generation, rc, image] { LoadFinished(generation, rc, image); },
                                  Qt::QueuedConnection);
        // Set after the post, so whoever sees it true can count on LoadFinished being in the
        // queue.
        m_endPosted = true;
    });
    return true;
}

void CImgViewerView::LoadFinished(uint64_t generation, int rc, std::shared_ptr<QImage> picture)
{
    // Posting this call was nearly the thread's last act, so the join is short. It comes before
    // the generation test, since even a dropped result has to free m_thread.
    JoinLoad();
    if (generation != m_generation)
        return;
    // A load that ends before the 400 ms are up thus shows no percent at all.
    m_timers->KillTimer(kTimerLoadProgress);
    if (rc == platform::imaging::kSuccess && picture) {
        m_percent = 100;
        // If a percent was put on screen, it is brought to 100 rather than left at a partial
        // value.
        if (m_progressShown)
            ShowLoadProgress();
        m_progressShown = false;
        m_picture = *picture;
        // The slideshow is started once the picture is there, so its interval does not include the
        // loading time.
        if (Playing() && theApp.GetMainFrame())
            theApp.GetMainFrame()->StartSlideshow();
    } else {
        m_progressShown = false;
        m_picture = QImage();
        LoadFailed();
    }
    // Set after LoadFailed has returned: a LoadImage call made from within it is still ignored.
    m_idle = true;
    Refit();
    viewport()->update();
}

void CImgViewerView::LoadFailed()
{
    // While a slideshow plays, a picture that cannot be shown is passed over in silence.
    if (Playing()) {
        // Restarting the interval keeps the show moving: when it runs out, the main frame goes on
        // to the next entry.
        if (theApp.GetMainFrame())
            theApp.GetMainFrame()->StartSlideshow();
        return;
    }
    platform::ui::MessageBoxById(this, 224, platform::ui::MB_OK, {m_path});
}

// The timer acts once per load, since it kills itself here. The percent is therefore shown at 400
// ms and again at 100 when the load succeeds.
void CImgViewerView::OnTimer(uint32_t id)
{
    if (id != kTimerLoadProgress)
        return;
    m_timers->KillTimer(kTimerLoadProgress);
    m_progressShown = true;
    ShowLoadProgress();
}

void CImgViewerView::ShowLoadProgress()
{
    const int percent = m_percent.load();
    if (percent < 0 || percent > 100)
        return;
    if (CVideoFrame* video = theApp.GetVideoWnd())
        video->ShowOSDText(platform::ui::FormatString(238, {int64_t(percent)}), 1);
}

// --- fitting ------------------------------------------------------------------------------------

void CImgViewerView::Refit()
{
    const QSize client = viewport()->size();
    const int fitMode = Prefs() ? Prefs()->VideoWnd.FitMode : 0;
    const bool stretch = Prefs() && Prefs()->VideoWnd.StretchImage;
    // Fit mode 0 sizes the picture to the view. Other modes skip this block and keep the size
    // m_destination already has, so there Refit just centres it.
    if (fitMode == 0 && m_source.width() > 0 && m_source.height() > 0) {
        int left = 0, top = 0, width = 0, height = 0;
        FitToAspect(client.width(), client.height(), m_source.width(), m_source.height(), &left, &top, width, height);
        // A picture too large in either direction takes the fitted rectangle as it is, already
        // placed by left and top, so CenterImage is not needed.
        if (m_source.width() > client.width() || m_source.height() > client.height()) {
            m_destination = QRect(left, top, width, height);
            UpdateScrollBars();
            return;
        }
        // A picture that fits grows to the fitted size when stretching is on, else keeps its own.
        // Both start at (0, 0) and are placed by CenterImage.
        m_destination = stretch ? QRect(0, 0, width, height) : QRect(QPoint(0, 0), m_source.size());
    }
    CenterImage();
    UpdateScrollBars();
}

// Centres each direction by itself: 400 by 300 in a view of 1000 by 800 lands at (300, 250). A
// side that does not fit starts at 0, so the scroll range, which is measured from 0, reaches its
// far edge.
void CImgViewerView::CenterImage()
{
    const QSize client = viewport()->size();
    QRect d = m_destination;
    if (d.width() < client.width())
        d.moveLeft((client.width() - d.width()) / 2);
    else
        d.moveLeft(0);
    if (d.height() < client.height())
        d.moveTop((client.height() - d.height()) / 2);
    else
        d.moveTop(0);
    m_destination = d;
}

void CImgViewerView::UpdateScrollBars()
{
    const int fitMode = Prefs() ? Prefs()->VideoWnd.FitMode : 0;
    const QSize client = viewport()->size();
    if (fitMode != 0 && m_destination.width() > 0 && m_destination.height() > 0) {
        setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        // QRect::right() is the last column inside, hence the + 1: a width of 1500 in a view of
        // 1000 gives 1499 + 1 - 1000 = 500.
        horizontalScrollBar()->setRange(0, std::max(0, m_destination.right() + 1 - client.width()));
        verticalScrollBar()->setRange(0, std::max(0, m_destination.bottom() + 1 - client.height()));
        horizontalScrollBar()->setPageStep(client.width());
        verticalScrollBar()->setPageStep(client.height());
        horizontalScrollBar()->setSingleStep(10);
        verticalScrollBar()->setSingleStep(10);
    } else {
        // An empty range also forces the scroll values to 0, so paintEvent does not shift a fitted
        // picture.
        horizontalScrollBar()->setRange(0, 0);
        verticalScrollBar()->setRange(0, 0);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }
    viewport()->update();
}

void CImgViewerView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    UpdateScrollBars();
}

// Nothing is moved here: paintEvent reads the scroll bar values itself, so a full repaint is
// enough.
void CImgViewerView::scrollContentsBy(int, int) { viewport()->update(); }

void CImgViewerView::paintEvent(QPaintEvent* event)
{
    QPainter p(viewport());
    const QRect area = event->rect();
    if (area.isEmpty())
        return;
    p.fillRect(area, Qt::black);
    if (m_picture.isNull() || !m_idle)
        return;
    QRect target = m_destination.translated(-horizontalScrollBar()->value(), -verticalScrollBar()->value());
    // Smoothing is used just when the picture is scaled; at its own size the pixels are copied one
    // to one.
    p.setRenderHint(QPainter::SmoothPixmapTransform, target.size() != m_source.size());
    p.drawImage(target, m_picture, m_source);
}

// --- menu ---------------------------------------------------------------------------------------

void CImgViewerView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::RightButton) {
        ShowContextMenu(event->globalPosition().toPoint());
        return;
    }
    QAbstractScrollArea::mouseReleaseEvent(event);
}

void CImgViewerView::ShowContextMenu(QPoint at)
{
    if (auto menu = Resources::LoadMenu(222))
        platform::ui::TrackPopupMenu(*menu, at.x(), at.y(), m_router, this);
}

void CImgViewerView::RegisterCommands()
{
    auto& r = m_router;
    // Looked up anew for each command, because the video window may not exist.
    auto video = [] { return theApp.GetVideoWnd(); };
    auto mainCommand = [](uint32_t id) {
        return [id] {
            if (CMainFrame* main = theApp.GetMainFrame())
                main->OnCommand(id);
        };
    };
    r.On(32867, [=] {
        if (video())
            video()->SetFullScreen(!video()->IsFullScreen());
    });
    r.OnUpdate(32867, [=](platform::ui::CommandState& s) { s.checked = video() && video()->IsFullScreen(); });
    r.On(32866, [this] {
        if (!Prefs())
            return;
        // Mode 0 becomes 2, and both 1 and 2 become 0.
        Prefs()->VideoWnd.FitMode = Prefs()->VideoWnd.FitMode == 0 ? 2 : 0;
        // Refit leaves the size alone outside mode 0, so the picture's own size has to be set
        // before it is called.
        if (Prefs()->VideoWnd.FitMode == 2)
            m_destination = m_source;   // its own size
        Refit();
        viewport()->update();
    });
    r.OnUpdate(32866, [](platform::ui::CommandState& s) {
        s.checked = Prefs() && (Prefs()->VideoWnd.FitMode == 0 || Prefs()->VideoWnd.FitMode == 1);
    });
    r.On(32898, [this] {
        if (!Prefs())
            return;
        Prefs()->VideoWnd.StretchImage = !Prefs()->VideoWnd.StretchImage;
        Refit();
        viewport()->update();
    });
    r.OnUpdate(32898, [](platform::ui::CommandState& s) { s.checked = Prefs() && Prefs()->VideoWnd.StretchImage; });
    r.On(32890, [=] {
        if (video())
            video()->OnVideoSize50();
    });
    r.On(32891, [=] {
        if (video())
            video()->OnVideoSize100();
    });
    r.On(32892, [=] {
        // Without stretching, Refit in mode 0 keeps a small picture at its own size, and a larger
        // window would gain nothing but border.
        if (Prefs() && !Prefs()->VideoWnd.StretchImage)
            Prefs()->VideoWnd.StretchImage = true;
        if (video())
            video()->OnVideoSize200();
    });
    r.On(32871, mainCommand(32778));   // options
    r.On(32872, mainCommand(32775));   // about
    r.On(32893, mainCommand(32893));
}
