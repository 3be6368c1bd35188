/*
 * Turns skin buttons, menu choices, slider moves and copy-data messages into calls on the
 * application's video window and playlist. Commands run through m_router, which RegisterCommands
 * fills, and the three sliders all end in OnHScroll. One timer set, served by OnTimer, drives the
 * slideshow and its countdown, the delayed start of resolving and the detection of a new window
 * drag. The other windows are fetched through theApp at each use and may be null, so handlers test
 * them first. closeEvent stops the background work, stores the window positions and ends the
 * message loop.
 */
#include "player/MainFrm.h"

#include "engine/dshow/DSBaseFunctionsDVD.h"
#include "foundation/log/ErrorLine.h"
#include "foundation/log/LogClient.h"
#include "graphs/dvd/DShowDVD.h"
#include "platform/ui/CopyDataReceiver.h"
#include "platform/ui/Dialogs.h"
#include "platform/ui/Resources.h"
#include "platform/ui/SkinKit.h"
#include "platform/ui/Timers.h"
#include "platform/win/Process.h"
#include "player/AboutDlg.h"
#include "player/CopyDataMessages.h"
#include "player/DVDMenu.h"
#include "player/FileDropTarget.h"
#include "player/GeneralSettings.h"
#include "player/OvPlayerApp.h"
#include "player/PlayListDlg.h"
#include "player/PlayerUtils.h"
#include "player/ResolveMediaThread.h"
#include "player/VideoFrame.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QSlider>
#include <QToolTip>
#include <QWindow>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>

using platform::ui::Resources;
using platform::ui::SkinKit;

namespace {

constexpr uint32_t kTimerResolve = 101, kTimerMove = 102, kTimerSlideshow = 104, kTimerCountdown = 105;
// The number becomes the slider's object name, and the tool tip code parses it back from there.
constexpr int kVolumeId = 7800, kSeekId = 7801, kChapterId = 7802;

// Dereferenced without a test, so the application's settings must exist before this window is
// created or used.
CGeneralSettings& Settings() { return *theApp.GetSettings(); }

} // namespace

CMainFrame::CMainFrame()
    : m_timers(std::make_unique<platform::ui::TimerSet>([this](uint32_t id) { OnTimer(id); }, this))
{
    setWindowTitle(QString::fromStdString(Resources::LoadString(57344)));
    setObjectName(QStringLiteral("OrvelloMediaPlayerClass"));
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    setGeometry(200, 200, 100, 100);
    m_dropTarget = new MediaDropTarget(this, &theApp);
    RegisterCommands();
}

CMainFrame::~CMainFrame() = default;

bool CMainFrame::OnHelp()
{
    theApp.ShowHelp(15, 20);
    return true;
}

void CMainFrame::RegisterCommands()
{
    // The handlers hold this lookup and not a window pointer, so they follow the video window as
    // it comes and goes.
    auto video = [] { return theApp.GetVideoWnd(); };
    auto& r = m_router;
    r.On(7000, [=] { if (video()) video()->OnMenuPlay(); });
    r.On(7001, [this] { OnHelp(); });
    r.On(57670, [this] { OnHelp(); });
    r.On(7002, [this] { close(); });
    r.On(7003, [this] { showMinimized(); });
    // These commands are registered with empty handlers: the router knows them, and they do
    // nothing.
    for (uint32_t id : {7004u, 7019u, 7029u})
        r.On(id, [] {});
    r.On(7005, [=] { if (video()) video()->OnPause(); });
    r.On(7006, [=] { if (video()) video()->OnFirst(); });
    r.On(7007, [=] { if (video()) video()->OnLast(); });
    r.On(7008, [=] { if (video()) video()->OnStop(); });
    r.On(7009, [this] { OnSelectSource(); });
    r.On(32860, [this] { OnSelectSource(); });
    r.On(7010, [=] {
        if (video())
            video()->ShowStatusText(Resources::LoadString(252));
        // The drive behind the disc being played, else the first optical drive; none: only the
        // status text.
        const std::string disc = video() && video()->GetDVDPlayer() ? video()->GetDVDPlayer()->GetFilePath() : "";
        EjectDisc(DiscDeviceFor(disc));
    });
    auto fullScreen = [=] {
        if (video())
            video()->SetFullScreen(!video()->IsFullScreen());
    };
    r.On(7014, fullScreen);
    r.On(32867, fullScreen);
    r.On(7015, [] { theApp.ShowOptions(0, nullptr); });
    r.On(32778, [] { theApp.ShowOptions(0, nullptr); });
    r.On(7016, [this] {
        if (auto menu = Resources::LoadMenu(216)) {
            QPoint at = GetSkinButtonScreenPos(this, "btnRepeat");
            platform::ui::TrackPopupMenu(*menu, at.x(), at.y(), m_router, this);
        }
    });
    // The DVD buttons: pop-ups of the video window's DVD menu object, whose choices go to the
    // video window.
    auto dvd = [=](auto action) {
        // Wraps an action into a command handler that first checks the video window, its DVD menu
        // and its DVD player. The actions below can therefore take references, and without a DVD
        // player the buttons do nothing.
        return [=] {
            CVideoFrame* v = video();
            if (!v || !v->GetDVDMenu() || !v->GetDVDPlayer())
                return;
            action(*v, *v->GetDVDMenu(), *v->GetDVDPlayer(), DvdMenuOwner{v, &v->Router()});
        };
    };
    r.On(7017, dvd([](CVideoFrame&, CDVDMenu&, CDShowDVD& p, DvdMenuOwner) { p.SelectNextAngle(); }));
    r.On(7020, dvd([](CVideoFrame&, CDVDMenu& m, CDShowDVD& p, DvdMenuOwner o) { m.DisplayDVDBackwardMenu(o, nullptr, &p); }));
    r.On(7021, dvd([](CVideoFrame&, CDVDMenu& m, CDShowDVD& p, DvdMenuOwner o) { m.DisplayDVDForwardMenu(o, nullptr, &p); }));
    r.On(7022, dvd([](CVideoFrame&, CDVDMenu& m, CDShowDVD& p, DvdMenuOwner o) { m.DisplayDVDBookmarkMenu(o, nullptr, &p); }));
    r.On(7023, dvd([](CVideoFrame& v, CDVDMenu&, CDShowDVD& p, DvdMenuOwner) {
        v.ShowStatusText(Resources::LoadString(237));
        p.SaveDVDBookmark(-1);
    }));
    r.On(7026, dvd([](CVideoFrame&, CDVDMenu& m, CDShowDVD& p, DvdMenuOwner o) {
        m.DisplayDVDSubMenu(o, nullptr, p.GetDVDNav());
    }));
    r.On(7027, dvd([](CVideoFrame&, CDVDMenu& m, CDShowDVD& p, DvdMenuOwner o) { m.DisplayDVDMenu(o, nullptr, p.GetDVDNav()); }));
    r.On(7028, dvd([](CVideoFrame&, CDVDMenu& m, CDShowDVD& p, DvdMenuOwner o) {
        m.DisplayDVDAudioMenu(o, nullptr, p.GetDVDNav());
    }));
    r.On(7018, [this] { OnButtonMute(); });
    r.On(7030, [this] { OnButtonMute(); });
    r.On(7024, [=] { if (video()) video()->OnPrevFrame(); });
    r.On(7025, [=] { if (video()) video()->OnNextFrame(); });
    r.On(32775, [this] {
        CAboutDlg about(this);
        about.DoModal();
    });
    r.On(32788, [this] { OnPlayNetworkMedia(); });
    r.OnUpdate(32788, [](platform::ui::CommandState&) {});
    r.On(32789, [] {
        if (theApp.GetPlayListWnd())
            theApp.GetPlayListWnd()->OnAddFiles();
    });
    r.On(32857, [this] { OnPlayDVDImage(); });
    r.On(32858, [] {
        CPlayListDlg* list = theApp.GetPlayListWnd();
        if (!list)
            return;
        list->setVisible(!list->isVisible());
        // Stored as well as shown, because OnActivate reads it to decide whether the playlist
        // comes back with the main window.
        Settings().PlayList.Visible = list->isVisible();
    });
    r.OnUpdate(32858, [](platform::ui::CommandState& s) {
        s.checked = theApp.GetPlayListWnd() && theApp.GetPlayListWnd()->isVisible();
    });
    r.On(32861, [this] {
        if (theApp.GetVideoWnd())
            theApp.GetVideoWnd()->ShowStatusText(Resources::LoadString(233));
        Settings().PlayList.RepeatMode = 2;
        // Must follow the line that sets repeat mode 2, since StartSlideshow refuses any other
        // mode.
        StartSlideshow();
    });
    r.On(32862, [] {
        if (theApp.GetVideoWnd())
            theApp.GetVideoWnd()->ShowStatusText(Resources::LoadString(234));
        Settings().PlayList.RepeatMode = 0;
    });
    r.On(32863, [] {
        if (theApp.GetVideoWnd())
            theApp.GetVideoWnd()->ShowStatusText(Resources::LoadString(235));
        Settings().PlayList.RepeatMode = 1;
    });
    r.OnUpdate(32861, [](platform::ui::CommandState& s) { s.checked = Settings().PlayList.RepeatMode == 2; });
    r.OnUpdate(32862, [](platform::ui::CommandState& s) { s.checked = Settings().PlayList.RepeatMode == 0; });
    r.OnUpdate(32863, [](platform::ui::CommandState& s) { s.checked = Settings().PlayList.RepeatMode == 1; });
    r.On(32893, [] { theApp.CheckForUpdates(false); });
    // One number for each drive index from 0 to 100. BuildSourceMenu adds 54000 to the index and
    // OnSelectDVDDrive takes it off again.
    r.OnRange(54000, 54100, [this](uint32_t id) { OnSelectDVDDrive(id); });
}

bool CMainFrame::ApplySkin()
{
    platform::ui::SkinWindowEvents events;
    events.command = [this](uint32_t id) { OnCommand(id); };
    // The next move then counts as a new drag, and OnMove judges afresh which windows are docked.
    events.dragEnd = [this] { m_newMove = true; };   // the left button released on the frame
    events.contextMenu = [this](int x, int y) {
        if (auto menu = Resources::LoadMenu(130))
            platform::ui::TrackPopupMenu(*menu, x, y, m_router, this);
    };
    return SkinKit::SetWindowSkin(this, "PlayerWindow", events);
}

// Builds a slider in the skin's colours and places it on the named skin object. Drags, releases
// and steps are translated into trackbar codes, so OnHScroll is the one place that acts on them.
// The result is null when the skin lacks the object, and callers have to test for that.
QSlider* CMainFrame::MakeSlider(const std::string& object, int id, uint32_t tipString)
{
    if (!SkinKit::FindObject(object))
        return nullptr;   // the skin has no such slider: the operations that need it do nothing
    auto* slider = new QSlider(Qt::Horizontal, this);
    slider->setObjectName(QString::number(id));
    slider->setTickPosition(QSlider::NoTicks);
    slider->setFocusPolicy(Qt::NoFocus);
    QColor groove = SkinKit::Colour(object, "BackColor", QColor(20, 28, 40));
    QColor handle = SkinKit::Colour(object, "TextColor", QColor(120, 200, 255));
    slider->setStyleSheet(QString("QSlider::groove:horizontal { height: 4px; background: %1; border-radius: 2px; }"
                                  "QSlider::sub-page:horizontal { background: %2; border-radius: 2px; }"
                                  "QSlider::handle:horizontal { width: 10px; margin: -4px 0; background: %2; border-radius: 5px; }")
                              .arg(groove.name(), handle.name()));
    SkinKit::AttachControl(this, slider, object);
    slider->setToolTip(QString::fromStdString(Resources::LoadString(tipString)));
    // Lets eventFilter replace the fixed tool tip with one worked out from the slider's position.
    slider->installEventFilter(this);
    // While the handle is dragged the tip is refreshed by hand, so it shows the value under the
    // handle and not the one from when the tip first appeared.
    connect(slider, &QSlider::sliderMoved, this, [this, slider](int pos) {
        OnHScroll(TB_THUMBTRACK, pos, slider);
        QToolTip::showText(QCursor::pos(), QString::fromStdString(OnToolTipNeedText(slider->objectName().toInt())), slider);
    });
    // Seeking and chapter jumps on a DVD act on this code alone, so without it a drag would have
    // no effect there.
    connect(slider, &QSlider::sliderReleased, this, [this, slider] { OnHScroll(TB_ENDTRACK, 0, slider); });
    connect(slider, &QSlider::actionTriggered, this, [this, slider](int action) {
        int code = -1;
        switch (action) {
        case QAbstractSlider::SliderSingleStepAdd: code = TB_LINEDOWN; break;
        case QAbstractSlider::SliderSingleStepSub: code = TB_LINEUP; break;
        case QAbstractSlider::SliderPageStepAdd: code = TB_PAGEDOWN; break;
        case QAbstractSlider::SliderPageStepSub: code = TB_PAGEUP; break;
        case QAbstractSlider::SliderToMinimum: code = TB_TOP; break;
        case QAbstractSlider::SliderToMaximum: code = TB_BOTTOM; break;
        default: return;   // drags come through sliderMoved
        }
        // The action is announced before the value changes: handle it once it has.
        QMetaObject::invokeMethod(this, [this, slider, code] {
            // A step or page click does not emit sliderReleased, so the end code is sent along
            // with it.
            OnHScroll(code, 0, slider);
            OnHScroll(TB_ENDTRACK, 0, slider);
        }, Qt::QueuedConnection);
    });
    return slider;
}

void CMainFrame::CreateSkinControls()
{
    m_volume = MakeSlider("SliderVolume", kVolumeId, 287);
    if (m_volume) {
        m_volume->setRange(0, 100);
        // The stored value may lie outside the slider's range, so it is clamped before use.
        m_volume->setValue(std::clamp(Settings().Volume, 0, 100));
    }
    m_seek = MakeSlider("SliderSeek", kSeekId, 285);
    if (m_seek) {
        m_seek->setSingleStep(1);
        m_seek->setPageStep(10);
        // An empty range marks the slider as having nothing to seek in: OnHScroll and the tool tip
        // do not divide by a maximum of 0.
        m_seek->setRange(0, 0);
    }
    m_chapter = MakeSlider("SliderChapter", kChapterId, 286);
    if (m_chapter) {
        // With minimum and maximum equal, OnHScroll ignores the slider, and below a maximum of 2
        // it has no chapter tip.
        m_chapter->setRange(1, 1);
        m_chapter->setSingleStep(1);
        m_chapter->setPageStep(1);
    }
    // The two skin objects share one button's role, so exactly one of them is shown, here and in
    // OnButtonMute.
    SkinKit::ShowObject(this, "btnMuted", Settings().Muted);
    SkinKit::ShowObject(this, "btnMute", !Settings().Muted);
}

// Answers tool tip requests for the three sliders with a live value, or with the slider's fixed
// text when there is none. Returning true keeps Qt from showing its own tip as well.
bool CMainFrame::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        auto* slider = qobject_cast<QSlider*>(watched);
        if (slider && (slider == m_volume || slider == m_seek || slider == m_chapter)) {
            std::string text = OnToolTipNeedText(slider->objectName().toInt());
            if (text.empty())
                text = slider->toolTip().toStdString();
            QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), QString::fromStdString(text), slider);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void CMainFrame::SetTimeText(const std::string& text)
{
    // In mode 1, the DVD mode, the time field belongs to SetDVDTimeText, so other writers are
    // turned away.
    if (theApp.GetVideoWnd() && theApp.GetVideoWnd()->GetMode() == 1)
        return;
    // The text is written on a change alone, so repeated calls with the same time leave the skin
    // untouched.
    if (SkinKit::GetObjectText(this, "strTime") != text)
        SkinKit::SetObjectText(this, "strTime", text);
}

void CMainFrame::SetDVDTimeText(int hours, int minutes, int seconds)
{
    std::string text = platform::ui::Format("%02d:%02d:%02d", {hours, minutes, seconds});
    if (SkinKit::GetObjectText(this, "strTime") != text)
        SkinKit::SetObjectText(this, "strTime", text);
}

// Reads the number back from the skin's text, so it is whatever SetTitleChapter last wrote; text
// that does not start with a number gives 0.
int CMainFrame::GetTitleNumber() { return std::atoi(SkinKit::GetObjectText(this, "strTitle").c_str()); }

int CMainFrame::GetChapterNumber() { return std::atoi(SkinKit::GetObjectText(this, "strChapter").c_str()); }

void CMainFrame::SetTitleChapter(int title, int chapter)
{
    std::string t = std::to_string(title), c = std::to_string(chapter);
    if (SkinKit::GetObjectText(this, "strTitle") != t)
        SkinKit::SetObjectText(this, "strTitle", t);
    if (SkinKit::GetObjectText(this, "strChapter") != c)
        SkinKit::SetObjectText(this, "strChapter", c);
}

void CMainFrame::ResetSliders()
{
    SetTimeText(FormatTime(0));
    if (m_seek)
        m_seek->setValue(0);
    if (m_chapter)
        m_chapter->setValue(0);
}

int CMainFrame::GetRepeatMode() const { return Settings().PlayList.RepeatMode; }

// Starts the interval anew, or leaves the slideshow stopped. Both timers are killed before the
// conditions are tested, so a false result also ends a slideshow that was running. It runs just
// for video window mode 3 with repeat mode 2.
bool CMainFrame::StartSlideshow()
{
    m_timers->KillTimer(kTimerCountdown);
    m_timers->KillTimer(kTimerSlideshow);
    CVideoFrame* video = theApp.GetVideoWnd();
    if (!video || video->GetMode() != 3 || Settings().PlayList.RepeatMode != 2)
        return false;
    // A stored interval of 0 or less would fire without pause; one second is the least.
    int seconds = std::clamp(Settings().VideoWnd.ChangeImageTime, 1, INT_MAX / 1000);
    // Times are in units of 100 nanoseconds: 5 seconds are 50,000,000. The upper clamp of INT_MAX
    // / 1000 above keeps the conversion to milliseconds below from overflowing.
    SetTimeText(FormatTime(int64_t(seconds) * 10000000));
    m_timers->SetTimer(kTimerSlideshow, uint32_t(seconds) * 1000);
    m_timers->SetTimer(kTimerCountdown, 1000);
    // OnTimer takes one off per second and shows the rest: from 5 the field goes to 4, 3 and so on
    // until the interval timer fires.
    m_countdown = seconds;
    return true;
}

void CMainFrame::StopSlideshow()
{
    m_timers->KillTimer(kTimerCountdown);
    m_timers->KillTimer(kTimerSlideshow);
}

// Each call drops a pass under way and starts the wait again, so a burst of changes leads to a
// single pass 1500 ms after the last of them.
bool CMainFrame::StartResolveTimer()
{
    StopResolving();
    return m_timers->SetTimer(kTimerResolve, 1500) != 0;
}

// Disarms the timer, then cancels a running pass and waits for it. True means that no pass is left
// running; false means the wait ran out and the pass was given up.
bool CMainFrame::StopResolving()
{
    m_timers->KillTimer(kTimerResolve);
    if (!m_pResolveThread)
        return true;
    m_pResolveThread->Cancel();
    // The thread only posts to this thread, so waiting here cannot hold it up.
    bool ended = m_pResolveThread->WaitForEnd(10000);
    m_pResolveThread.reset();   // an unfinished pass is abandoned: its late results are dropped
    return ended;
}

void CMainFrame::StartResolveThread()
{
    // A running pass finishes first; an armed timer starts the pass itself once the changes
    // have settled, so adding many files runs one pass.
    if (m_pResolveThread || m_timers->IsRunning(kTimerResolve))
        return;
    // Comes before the thread is built, because the thread is handed the engine.
    theApp.LoadEngine();
    CPlayListDlg* list = theApp.GetPlayListWnd();
    if (!list)
        return;
    m_pResolveThread = std::make_unique<ResolveMediaThread>(
        list->GetResolveJobs(), theApp.GetFileTypeList(), theApp.GetEngine(),
        [](const ResolveResult& result) {
            // Looked up for each result, as the playlist may be gone by the time one arrives.
            if (CPlayListDlg* window = theApp.GetPlayListWnd())
                window->ApplyResolved(result);
        },
        // Only the running pass's end arrives here: a stopped pass's end is dropped.
        [this] { m_pResolveThread.reset(); });
    ++m_resolvePasses;
    // Started after the pointer is stored, so the end callback finds the member it has to reset.
    m_pResolveThread->Start();
}

// Sends the slider's present position through OnHScroll as if a drag had just ended. When muted,
// the same call sends the mute again and leaves the volume alone.
void CMainFrame::ApplyVolume()
{
    if (m_volume)
        OnHScroll(TB_ENDTRACK, 0, m_volume);
}

// Flips the stored state first, then brings the skin button and the video window in line with it.
// OnHScroll relies on its being a pure toggle.
void CMainFrame::OnButtonMute()
{
    bool muted = !Settings().Muted;
    Settings().Muted = muted;
    SkinKit::ShowObject(this, "btnMuted", muted);
    SkinKit::ShowObject(this, "btnMute", !muted);
    repaint();
    if (CVideoFrame* video = theApp.GetVideoWnd())
        video->SetMute(muted);
}

// Acts on a slider according to what is playing. The position argument carries a value for drags
// alone and is 0 for the other codes, so the code reads the slider itself for the actual place.
void CMainFrame::OnHScroll(int code, int position, QSlider* slider)
{
    if (!slider)
        return;
    CVideoFrame* video = theApp.GetVideoWnd();
    if (slider == m_volume) {
        if (Settings().Muted) {
            // A drag to any place but 0 ends the mute. The volume is not set by this call; it
            // follows with the next one, at the latest when the handle is released.
            if (position != 0) {
                OnButtonMute();
            } else {
                // Clearing the flag makes the toggle land on muted again, so the video window is
                // told to mute once more and the state does not change.
                Settings().Muted = false;
                OnButtonMute();
            }
            return;
        }
        int maximum = slider->maximum();
        int pos = slider->sliderPosition();
        Settings().Volume = pos;
        // A skin may give a slider no range: no division by it then.
        int level = maximum == 0 ? 0 : int(int64_t(maximum - pos) * -10000 / maximum);
        // The level runs from 0 at full volume to -10000 at the bottom: a position of 75 out of
        // 100 gives 25 * -10000 / 100 = -2500.
        if (video)
            video->SetVolume(level);
        return;
    }
    if (slider == m_seek) {
        if (video && video->GetMode() == 1) {
            // A DVD is not sought during the drag but once at its end; the tool tip shows the time
            // meanwhile.
            if (code == TB_ENDTRACK)
                SliderPosToTime(true, slider->sliderPosition(), slider->maximum());
            return;
        }
        if (!video || !video->HasMediaFile())
            return;
        int maximum = slider->maximum();
        if (auto duration = video->GetDuration(); duration && maximum > 0) {
            // Dividing first keeps the product within the duration, at the cost of a small
            // remainder. For 1,000,000,000 units (100 seconds), a maximum of 1000 and position
            // 250, the result is 1,000,000 * 250, or 25 seconds.
            int64_t time = *duration / maximum * slider->sliderPosition();
            video->SeekTo(time);
            video->ShowOSDText(FormatTime(time));
        }
        video->UpdateCurrentPos();
        return;
    }
    if (slider == m_chapter) {
        // Chapter jumps need a DVD, the end of the action and a range with more than one chapter.
        if (video && video->GetMode() == 1 && code == TB_ENDTRACK && slider->maximum() != slider->minimum())
            video->GotoChapter(slider->value(), -1);
    }
}

// Gives the tip for a slider's present position. An empty string means there is no live value, and
// eventFilter then falls back to the slider's fixed text.
std::string CMainFrame::OnToolTipNeedText(int controlId)
{
    CVideoFrame* video = theApp.GetVideoWnd();
    switch (controlId) {
    case kVolumeId:
        return m_volume ? platform::ui::Format("%d%%", {m_volume->sliderPosition()}) : std::string();
    case kSeekId: {
        if (m_seek && video && video->GetMode() == 1) {
            // False asks for the time alone, so hovering or dragging does not move the disc.
            const auto tc = SliderPosToTime(false, m_seek->sliderPosition(), m_seek->maximum());
            return platform::ui::Format("%02d:%02d:%02d", {int(tc.bHours), int(tc.bMinutes), int(tc.bSeconds)});
        }
        if (!m_seek || !video || video->GetMode() != 2)
            return "";
        auto duration = video->GetDuration();
        if (!duration || m_seek->maximum() <= 0)
            return "";
        // The same sum as in OnHScroll, so the tip names the time a release would seek to.
        return FormatTime(*duration / m_seek->maximum() * m_seek->sliderPosition());
    }
    case kChapterId:
        if (!m_chapter || m_chapter->maximum() < 2)
            return "";
        return platform::ui::FormatString(239, {m_chapter->sliderPosition()});
    default:
        return "";
    }
}

void CMainFrame::OnSelectSource()
{
    auto menu = Resources::LoadMenu(155);
    if (!menu)
        return;
    std::error_code ec;
    std::string browser = GetBrowserPath();
    // The network entry goes when there is no browser to start. The error_code form of exists
    // reports a failure as false instead of throwing.
    if (browser.empty() || !std::filesystem::exists(browser, ec))
        menu->RemoveItem(32788);
    BuildSourceMenu(*menu);
    QPoint at = GetSkinButtonScreenPos(this, "btnSource");
    platform::ui::TrackPopupMenu(*menu, at.x(), at.y(), m_router, this);
}

// Swaps the placeholder entry 32802 for one entry per DVD drive, at the same place in the menu.
// The placeholder is removed even when there is no player to ask, so it is not offered as a
// choice.
void CMainFrame::BuildSourceMenu(platform::ui::Menu& menu)
{
    const int position = menu.FindPosition(32802);
    if (position < 0)
        return;
    menu.RemoveItem(32802);
    CVideoFrame* video = theApp.GetVideoWnd();
    if (!video || !video->GetDVDPlayer())
        return;
    std::map<int, std::string> roots, labels;
    video->GetDVDPlayer()->FindDVDDrives(&roots, &labels);
    int n = 0;
    for (const auto& [index, root] : roots) {
        // Indexes outside 0 to 100 have no command number registered, so a menu entry for them
        // could not be answered.
        if (index < 0 || index > 100)
            continue;
        platform::ui::MenuItem item;
        item.id = 54000 + uint32_t(index);
        item.text = platform::ui::Format("[%s] %s", {root, labels[index]});
        // n counts the inserted drives alone, so skipped ones leave no gap and the map's ascending
        // order is kept. Drive index 3 gets the command 54003.
        menu.InsertItem(position + n++, std::move(item));
    }
}

void CMainFrame::OnSelectDVDDrive(uint32_t id)
{
    CVideoFrame* video = theApp.GetVideoWnd();
    CDShowDVD* player = video ? video->GetDVDPlayer() : nullptr;
    if (!player)
        return;
    // The bookmark has to be saved while the player is still on the old drive; after SelectDrive
    // the path read below is that of the new one.
    player->SaveDVDBookmark(0);
    player->SelectDrive(int(id - 54000));
    theApp.PlayDVDFolder(player->GetFilePath());
}

namespace {
// Null means that the user is asked. The string is not copied, so it has to outlive its use here.
const std::string* g_folderAnswer = nullptr;
}

void CMainFrame::SetFolderAnswerForTest(const std::string* folder) { g_folderAnswer = folder; }

void CMainFrame::OnPlayDVDImage()
{
    const QString folder = g_folderAnswer ? QString::fromStdString(*g_folderAnswer) : QFileDialog::getExistingDirectory(this);
    // An empty folder means the dialog was cancelled, and playback goes on untouched.
    if (!folder.isEmpty())
        theApp.PlayDVDFolder(folder.toStdString());
}

// Converts a slider position into a time within the DVD title and, when seek is true, plays from
// there. A missing player, an unknown title length or a slider without a range gives a zero time
// and no seek.
platform::dshow::DVD_HMSF_TIMECODE CMainFrame::SliderPosToTime(bool seek, int position, int maximum)
{
    using namespace platform::dshow;
    constexpr const char* function = "CMainFrame::SliderPosToTime";
    DVD_HMSF_TIMECODE time{};
    CVideoFrame* video = theApp.GetVideoWnd();
    CDShowDVD* player = video ? video->GetDVDPlayer() : nullptr;
    IDvdInfo2* info = player && player->GetDVDNav() ? player->GetDvdInfo() : nullptr;
    if (!info)
        return time;
    DVD_HMSF_TIMECODE total{};
    ULONG flags = 0;
    HRESULT hr = info->GetTotalTitleTime(&total, &flags);
    if (platform::com::FAILED(hr)) {
        LOG_ERROR_AT(0, function, "hr = pInfo->GetTotalTitleTime(&dvdTotalTime, &ulTimeCodeFlags)", hr, "MainFrm");
        return time;
    }
    REFERENCE_TIME length = 0;
    // A slider without a range has no share to take.
    if (maximum <= 0 || platform::com::FAILED(bnx::dvd2refTime(&total, &length)))
        return time;
    // Clamped to the slider's range, so the time cannot pass the end of the title. Dividing first
    // drops a small remainder, as in OnHScroll.
    const REFERENCE_TIME at = length / maximum * std::clamp(position, 0, maximum);
    ::refTime2dvd(at, &time);
    if (!seek)
        return time;
    IDvdControl2* control = player->GetDvdControl();
    if (!control)
        return time;
    hr = control->PlayAtTime(&time, flags, nullptr);
    if (platform::com::FAILED(hr))
        LOG_ERROR_AT(0, function, "hr = pControl->PlayAtTime(&dvdTimeCode, ulTimeCodeFlags, NULL)", hr, "MainFrm");
    video->ShowOSDText(platform::ui::Format("%02d:%02d:%02d", {int(time.bHours), int(time.bMinutes), int(time.bSeconds)}));
    // PlayAtTime sets the disc playing, so unless the player was in the playing state it is paused
    // again at the new place.
    if (theApp.GetPlayState() != 1) {
        hr = control->Pause(1);
        if (platform::com::FAILED(hr))
            LOG_ERROR_AT(0, function, "hr = pControl->Pause(TRUE)", hr, "MainFrm");
    }
    return time;
}

void CMainFrame::OnPlayNetworkMedia()
{
    platform::win::SpawnOptions detached;
    detached.detach = true;
    platform::win::CreateProcess(GetBrowserPath(), {}, detached);
}

Qt::KeyboardModifiers CMainFrame::Modifiers() const
{
    // Asks the system for the keys held right now, since during a window move the state from the
    // last key event may be out of date.
    return m_testMods ? *m_testMods : QGuiApplication::queryKeyboardModifiers();
}

// Carries docked windows along with the main window. Which ones are docked is settled at the first
// move of a drag and kept until the next drag, so windows merely passed on the way are not picked
// up.
void CMainFrame::OnMove(int x, int y)
{
    // Set again by each move: once no move has come for 500 ms, OnTimer sets m_newMove and the
    // next move starts a new drag.
    m_timers->SetTimer(kTimerMove, 500);
    CVideoFrame* video = theApp.GetVideoWnd();
    CPlayListDlg* list = theApp.GetPlayListWnd();
    if (Settings().StickWindows) {
        // (-1, -1) stands for no earlier position; the first move then just records where the
        // window is.
        bool known = m_lastX != -1 || m_lastY != -1;
        if (m_newMove) {
            m_newMove = false;
            // Touching is judged where the main window was before this move.
            QPoint last = known ? QPoint(m_lastX, m_lastY) : QPoint(0, 0);
            bool videoFull = video && video->IsFullScreen();
            m_videoDocked = video && video->isVisible() && !videoFull && IsWindowDocked(this, video, last);
            m_playlistDocked = list && list->isVisible() && IsWindowDocked(this, list, last);
            // Docking is passed on: when one of the two touches the main window and they touch
            // each other, both travel. A playlist that hangs on the video window alone is thus not
            // left behind.
            if ((m_videoDocked || m_playlistDocked) && video && list && video->isVisible() && list->isVisible() &&
                !videoFull && IsWindowDocked(video, list)) {
                m_videoDocked = true;
                m_playlistDocked = true;
            }
        }
        Qt::KeyboardModifiers mods = Modifiers();
        // Shift frees both windows, and Ctrl takes both along whether they touch or not. The
        // choice outlasts the key, until docking is judged again for the next drag.
        if (mods & Qt::ShiftModifier) {
            m_videoDocked = false;
            m_playlistDocked = false;
        } else if (mods & Qt::ControlModifier) {
            m_playlistDocked = list != nullptr;
            m_videoDocked = video && !video->IsFullScreen();
        }
        if (known) {
            // The others move by the same step as the main window: from (200, 200) to (215, 190)
            // they shift by 15 and -10, which keeps the gaps as they were.
            QPoint delta(x - m_lastX, y - m_lastY);
            if (m_videoDocked && video)
                video->move(video->pos() + delta);
            if (m_playlistDocked && list)
                list->move(list->pos() + delta);
        }
        m_lastX = x;
        m_lastY = y;
    }
}

void CMainFrame::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    // Once closing has begun, moves no longer drag the other windows or arm the timer.
    if (!m_closing)
        OnMove(x(), y());
}

// A timer repeats until it is killed, which the countdown depends on; the other three are killed
// as soon as they fire and so act once.
void CMainFrame::OnTimer(uint32_t id)
{
    switch (id) {
    case kTimerMove:
        m_timers->KillTimer(kTimerMove);
        m_newMove = true;
        break;
    case kTimerResolve:
        m_timers->KillTimer(kTimerResolve);
        theApp.StartResolving();
        break;
    case kTimerSlideshow:
        // Stopped before PlayNext, so that a slideshow started for the next entry is not killed
        // here.
        StopSlideshow();
        SetTimeText(FormatTime(0));
        if (theApp.GetPlayListWnd())
            theApp.GetPlayListWnd()->PlayNext();
        break;
    case kTimerCountdown:
        --m_countdown;
        SetTimeText(FormatTime(int64_t(m_countdown) * 10000000));
        break;
    default:
        break;
    }
}

void CMainFrame::OnActivate(bool minimised, QWidget* previous)
{
    CVideoFrame* video = theApp.GetVideoWnd();
    CPlayListDlg* list = theApp.GetPlayListWnd();
    if (minimised) {
        // The windows are hidden without touching PlayList.Visible, so the playlist returns on
        // activation if it was open before.
        if (video)
            video->hide();
        if (list)
            list->hide();
        return;
    }
    if (previous && (previous == video || previous == list))
        return;
    if (video) {
        video->show();
        video->raise();
    }
    if (list && Settings().PlayList.Visible) {
        list->show();
        list->raise();
    }
    // Raised last, which puts the main window above the other two; dialogs then go above all
    // three.
    raise();
    KeepDialogsOnTop();
}

void CMainFrame::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized())
        OnActivate(true, nullptr);
    else if (event->type() == QEvent::ActivationChange && isActiveWindow())
        OnActivate(false, nullptr);
}

void CMainFrame::closeEvent(QCloseEvent* event)
{
    m_closing = true;
    // Done while the playlist still exists, as the results of a pass are applied to it.
    StopResolving();
    Settings().WindowX = x();
    Settings().WindowY = y();
    if (CVideoFrame* video = theApp.GetVideoWnd()) {
        // Full screen is left before the position and size are read, so that the windowed ones are
        // stored.
        video->SetFullScreen(false);
        auto& v = Settings().VideoWnd;
        v.ShowInfo = video->IsInfoWindowShown();
        v.WindowX = video->x();
        v.WindowY = video->y();
        v.Width = video->width();
        v.Height = video->height();
        v.Save();
        video->CancelDownload();
        video->Stop(false, false);
        video->hide();
    }
    if (CPlayListDlg* list = theApp.GetPlayListWnd()) {
        list->SaveLastPlayList();
        auto& p = Settings().PlayList;
        p.WindowX = list->x();
        p.WindowY = list->y();
        p.Width = list->width();
        p.Height = list->height();
        list->hide();
    }
    event->accept();
    QWidget::closeEvent(event);
    // Closing the main window ends the message loop, whatever other windows remain.
    QCoreApplication::quit();
}

// Creates the window that receives copy-data messages and ties it to OnCopyData. On failure the
// reason is logged, false is returned and m_copyData is left as it was.
bool CMainFrame::RegisterWindowClass()
{
    std::string error;
    auto window = platform::win::ClassWindow::RegisterClass(kPlayerWindowClass, &error);
    if (!window) {
        g_log.PrintA(0, 0, "CMainFrame::RegisterWindowClass: %s\n", error.c_str());
        return false;
    }
    m_copyData = std::make_unique<platform::ui::CopyDataReceiver>(
        std::move(window),
        [this](uint32_t code, const std::vector<std::byte>& data) {
            return OnCopyData(code, reinterpret_cast<const uint8_t*>(data.data()), data.size());
        },
        this);
    return true;
}

intptr_t CMainFrame::OnCopyData(uint32_t code, const uint8_t* bytes, size_t count)
{
    // Whole UTF-16 units only, read up to the first zero character.
    std::u16string text;
    // An odd last byte is dropped: 7 bytes are read as 3 units.
    count &= ~size_t(1);
    text.reserve(count / 2);
    for (size_t i = 0; i + 1 < count; i += 2) {
        // The low byte comes first: 0x41 followed by 0x00 gives the letter A.
        char16_t c = char16_t(bytes[i] | (bytes[i + 1] << 8));
        if (c == 0)
            break;
        text.push_back(c);
    }
    return OnCopyData(code, text);
}

// Carries out a message by its code: 8081 empties the playlist, 8082 adds network entries and 8083
// adds files. Unknown codes are ignored, and the answer is 0 in all cases.
intptr_t CMainFrame::OnCopyData(uint32_t code, const std::u16string& data)
{
    CPlayListDlg* list = theApp.GetPlayListWnd();
    auto utf8 = [](std::u16string_view s) {
        return QString::fromUtf16(s.data(), qsizetype(s.size())).toStdString();
    };
    std::u16string_view text(data);
    // Needed for callers that pass a string directly; text without a zero character is kept whole.
    text = text.substr(0, text.find(u'\0'));
    switch (code) {
    case 8081:
        if (list)
            list->ClearAll();
        break;
    case 8082: {
        if (!list)
            break;
        // Redrawing is off while entries are added. The breaks inside the loop leave the loop
        // alone, so the line that turns it on again is still reached.
        list->EnableListRedraw(false);
        bool first = true;
        while (!text.empty()) {
            size_t urlEnd = text.find(u'\n');
            if (urlEnd == std::u16string_view::npos)
                break;
            size_t titleEnd = text.find(u'\n', urlEnd + 1);
            // A record is an address, a title and an empty line, so two line ends must follow the
            // title. An incomplete record ends the loop, and the entries added before it stay.
            if (titleEnd == std::u16string_view::npos || titleEnd + 1 >= text.size() || text[titleEnd + 1] != u'\n')
                break;
            list->AddNetworkItem(utf8(text.substr(0, urlEnd)), utf8(text.substr(urlEnd + 1, titleEnd - urlEnd - 1)), first);
            first = false;
            // Skips the title's line end and the empty line: in "u\nt\n\n" the title ends at index
            // 3, so 5 characters go and nothing is left.
            text.remove_prefix(titleEnd + 2);
        }
        list->EnableListRedraw(true);
        break;
    }
    case 8083: {
        // The window comes to the front even when there is no playlist to add to.
        BringWindowToFront(this);
        if (!list)
            break;
        list->EnableListRedraw(false);
        bool first = true;
        // Each path has to end with a line end; text after the last one is not read.
        for (size_t end; (end = text.find(u'\n')) != std::u16string_view::npos; text.remove_prefix(end + 1)) {
            std::string line = utf8(text.substr(0, end));
            // The long form of the path; empty when it cannot be resolved.
            char resolved[PATH_MAX];
            std::string path = !line.empty() && realpath(line.c_str(), resolved) ? std::string(resolved) : std::string();
            list->AddPath(path, first);
            first = false;
        }
        list->EnableListRedraw(true);
        break;
    }
    default:
        break;
    }
    return 0;
}
