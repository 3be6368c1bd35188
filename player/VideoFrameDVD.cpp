// The video window's DVD mode: starting a disc, the DVD context menu and commands, chapter
// jumps, the information text, and the mouse over a disc's menu buttons.
#include "engine/dshow/DSBaseFunctionsDVD.h"
#include "foundation/log/ErrorLine.h"
#include "foundation/log/LogClient.h"
#include "graphs/DShowMediaEditor.h"
#include "graphs/dvd/DShowDVD.h"
#include "platform/dshow/DShow.h"
#include "platform/ui/Dialogs.h"
#include "platform/ui/QtMessageTarget.h"
#include "platform/ui/Timers.h"
#include "player/DVDMenu.h"
#include "player/DlgDVDResume.h"
#include "player/GeneralSettings.h"
#include "player/InfoStatic.h"
#include "player/MainFrm.h"
#include "player/OvPlayerApp.h"
#include "player/PlayListDlg.h"
#include "player/VideoArea.h"
#include "player/VideoFrame.h"

#include <QEvent>
#include <QMouseEvent>
#include <QSlider>

#include <filesystem>

using namespace platform::dshow;
using platform::com::ComPtr;
using platform::com::FAILED;
using platform::com::SUCCEEDED;
using platform::ui::Menu;
using platform::ui::MenuItem;
using platform::ui::Resources;

namespace {

constexpr int kDvdLogCategory = 0;
constexpr const char* kDvdSource = "VideoFrame";
// Block makes a navigator command return only when it has completed, so its result can be logged.
// Flush drops what is already buffered, so the picture jumps at once instead of after the old
// content has played out.
constexpr DWORD kDvdBlockFlush = DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush;

// Searches depth first and returns the first match, or null. A pop-up whose own id matches is
// passed over, but its children are still searched. The pointer leads into the menu's own vectors,
// so adding or removing items there makes it invalid.
MenuItem* FindDvdMenuItem(std::vector<MenuItem>& items, uint32_t id)
{
    for (auto& item : items) {
        if (item.id == id && !item.IsPopup())
            return &item;
        if (MenuItem* inner = FindDvdMenuItem(item.children, id))
            return inner;
    }
    return nullptr;
}

// Graying only adds up: an item that is already gray stays gray even when gray is false.
// BuildDVDMenu and UpdateDVDMenuItems can therefore both work on one menu without undoing each
// other. An id that the menu lacks is ignored.
void GrayDvdMenuItem(Menu& menu, uint32_t id, bool gray = true)
{
    if (MenuItem* item = FindDvdMenuItem(menu.items, id))
        item->grayed = item->grayed || gray;
}

} // namespace

// Asks for the navigator first and gives null, with a log line under the handler's name, when
// there is none. Callers must test the result each time and not keep it, since OnPlayDVD can close
// and rebuild the graph.
IDvdControl2* CVideoFrame::DvdControl(const char* handler)
{
    IDvdControl2* control = m_DVDPlayer->GetDVDNav() ? m_DVDPlayer->GetDvdControl() : nullptr;
    if (!control)
        g_log.PrintA(0, kDvdLogCategory, "%s: hr = E_POINTER (%s)\n", handler, kDvdSource);
    return control;
}

IDvdInfo2* CVideoFrame::DvdInfo(const char* handler)
{
    IDvdInfo2* info = m_DVDPlayer->GetDVDNav() ? m_DVDPlayer->GetDvdInfo() : nullptr;
    if (!info)
        g_log.PrintA(0, kDvdLogCategory, "%s: hr = E_POINTER (%s)\n", handler, kDvdSource);
    return info;
}

// Sets or clears the video area as the renderer's frame sink. It does nothing without a graph, so
// it has to be called after the graph is built. With m_nullSink set, even a call with true passes
// null, which leaves the pictures to the renderer's own sink.
void CVideoFrame::HookDVDFrames(bool on)
{
    IGraphBuilder* graph = m_DVDPlayer ? m_DVDPlayer->GetGraph() : nullptr;
    if (!graph)
        return;
    // The mixing renderer of either way of building the graph paints into the video area.
    for (const char* name : {"Video Mixing Renderer 9", "Vid Renderer9"}) {
        // Both pointers are made anew for each name, so a renderer found under the first name is
        // released before the second is looked up. A name the graph does not know is simply passed
        // over.
        ComPtr<IBaseFilter> renderer;
        ComPtr<IVideoSinkControl> control;
        if (SUCCEEDED(graph->FindFilterByName(name, &renderer)) && renderer &&
            SUCCEEDED(renderer->QueryInterface(IID_IVideoSinkControl, reinterpret_cast<void**>(&control))))
            control->SetFrameSink(on && !m_nullSink ? m_videoArea : nullptr);
    }
}

// The order is fixed: release what the media editor shows, build the DVD graph, attach the message
// target and the frame sink, then run. A failed build is carried along in hr to the Run step, so
// both kinds of failure end in the one branch that closes the player and shows message 226.
void CVideoFrame::OnPlayDVD()
{
    Record("playdvd");
    CancelDownload();   // the disc replaces an item still being brought in
    CGeneralSettings* prefs = theApp.GetSettings();
    theApp.SetMode(1);
    if (CMainFrame* main = theApp.GetMainFrame())
        main->setWindowTitle(QString::fromStdString(Resources::LoadString(254) + Resources::LoadString(255)));
    // The decoders chosen on the options page, unless they are the defaults.
    const std::string video = GetProfileString("DVD", "DvdVidDecSel", "");
    const std::string audio = GetProfileString("DVD", "DvdAudDecSel", "");
    // The options page's entry for the default decoder is stored as its display text. It is turned
    // into an empty name here, because an empty name is what stands for the default in the retry
    // test below.
    m_DVDPlayer->SetVidDecSel(video == Resources::LoadString(130) ? std::string() : video);
    m_DVDPlayer->SetAudDecSel(audio == Resources::LoadString(129) ? std::string() : audio);
    // The media editor and the DVD graph paint into the same video area, so the editor's frames
    // are unhooked and its file closed before the area is handed to the DVD player.
    UnhookFrames();
    m_editor->Close();
    m_DVDPlayer->SetVideoWindow(m_videoArea->Record());
    HRESULT hr = m_DVDPlayer->PlayDVD();
    // The second attempt is made only if at least one decoder was chosen. With both names empty it
    // would repeat the very same attempt.
    if (FAILED(hr) && (!m_DVDPlayer->GetVidDecSel().empty() || !m_DVDPlayer->GetAudDecSel().empty())) {
        // A stored decoder that is not installed (or does not decode) gives way to the defaults.
        g_log.PrintA(0, kDvdLogCategory, "CVideoFrame::OnPlayDVD: the chosen decoders (%s, %s) failed; playing with the defaults\n",
                     m_DVDPlayer->GetVidDecSel().c_str(), m_DVDPlayer->GetAudDecSel().c_str());
        // The half-built graph is closed before the next PlayDVD. Only the player's selection is
        // emptied here; the profile is read again at the next start, so a decoder installed in the
        // meantime gets its chance.
        m_DVDPlayer->Close();
        m_DVDPlayer->SetVidDecSel("");
        m_DVDPlayer->SetAudDecSel("");
        hr = m_DVDPlayer->PlayDVD();
    }
    if (FAILED(hr))
        LOG_ERROR_AT(kDvdLogCategory, "CVideoFrame::OnPlayDVD", "hr = m_DVDPlayer.PlayDVD()", hr, kDvdSource);
    // The message target is set before Run, so that events from the first moment of playback can
    // reach this window.
    m_DVDPlayer->SetNotifyWindow(m_messages);
    m_videoArea->FitClient(width(), height());
    m_videoArea->show();
    HookDVDFrames(true);
    // A build that failed is not run; its error passes through unchanged to the test below.
    hr = SUCCEEDED(hr) ? m_DVDPlayer->Run() : hr;
    if (FAILED(hr)) {
        m_DVDPlayer->Close();
        platform::ui::MessageBoxById(this, 226, platform::ui::MB_ICONERROR);
    } else {
        m_DVDPlayer->UpdateVideoWndSize();
        if (CMainFrame* main = theApp.GetMainFrame())
            main->ApplyVolume();
        m_timers->SetTimer(kTimerPosition, 300);
        m_playing = true;
        m_DVDPlayer->SetPaused(false);
    }
    if (m_playing)
        FillChapterTree();
    // The disc's resume point, when it has one.
    const std::string bookmarks = m_playing ? m_DVDPlayer->GetBookmarkFileName() : std::string();
    std::error_code ec;
    if (!bookmarks.empty() && std::filesystem::is_regular_file(bookmarks, ec) && prefs) {
        // AutoBookmarkDVD decides how the resume point is used: 0 asks the user, 2 restores it
        // without asking, and with other values the disc plays on from its start.
        if (prefs->VideoWnd.AutoBookmarkDVD == 0) {
            CPlayListDlg* list = theApp.GetPlayListWnd();
            // This window and the playlist take no input while the dialog is open, so neither can
            // start something else under the running question. Both have to be enabled again
            // whatever the answer is, which is why the restore sits between the two steps and
            // nothing returns early.
            setEnabled(false);
            if (list)
                list->setEnabled(false);
            // Owned by the main window: a child of this disabled window would be disabled too.
            CDlgDVDResume dialog(theApp.GetMainFrame() ? static_cast<QWidget*>(theApp.GetMainFrame()) : nullptr, prefs);
            if (dialog.DoModal() == platform::ui::IDOK)
                m_DVDPlayer->RestoreDVDBookmark(0);
            setEnabled(true);
            if (list)
                list->setEnabled(true);
        } else if (prefs->VideoWnd.AutoBookmarkDVD == 2) {
            m_DVDPlayer->RestoreDVDBookmark(0);
        }
    }
    theApp.SetMode(1);
    if (m_playing) {
        theApp.SetPlayState(1);
        if (m_showInfo) {
            m_info->show();
            PositionInfoWindow();
        }
    }
}

// Reads the number of titles and each title's chapters, and hands them to the playlist in one
// call. If the navigator, the playlist window or the title count is not to be had, it returns
// early and does not touch the tree.
void CVideoFrame::FillChapterTree()
{
    IDvdInfo2* info = DvdInfo("CVideoFrame::OnPlayDVD");
    CPlayListDlg* list = theApp.GetPlayListWnd();
    if (!info || !list)
        return;
    ULONG titles = 0;
    HRESULT hr = info->GetDVDVolumeInfo(nullptr, nullptr, nullptr, &titles);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDvdLogCategory, "CVideoFrame::OnPlayDVD", "hr = pInfo->GetDVDVolumeInfo(...)", hr, kDvdSource);
        return;
    }
    // Titles and chapters are each capped at 99, which also bounds the vector and the number of
    // navigator calls if a disc reports an absurd count.
    titles = std::min<ULONG>(titles, 99);
    std::vector<unsigned long> chapters(titles, 0);
    for (ULONG t = 1; t <= titles; ++t) {
        ULONG count = 0;
        hr = info->GetNumberOfChapters(t, &count);
        if (FAILED(hr))
            LOG_ERROR_AT(kDvdLogCategory, "CVideoFrame::OnPlayDVD", "hr = pInfo->GetNumberOfChapters(i, &ulNumOfChapters)", hr,
                         kDvdSource);
        // Titles count from 1 and the vector from 0. A title whose count cannot be read keeps its
        // place with 0 chapters, so later titles do not shift: counts of 12, a failure and 4 give
        // {12, 0, 4}.
        chapters[t - 1] = SUCCEEDED(hr) ? std::min<ULONG>(count, 99) : 0;
    }
    list->FillChapterTree(int(titles), chapters);
}

// A negative title means the current one and uses PlayChapter; otherwise the title is named in the
// call. Chapters below 1 are refused, but there is no upper check here: StepDVDChapter makes its
// own before calling. The request is recorded before any test, so Calls() also shows the ones that
// were refused.
void CVideoFrame::GotoChapter(int chapter, int title)
{
    Record("chapter " + std::to_string(chapter) + " " + std::to_string(title));
    CMainFrame* main = theApp.GetMainFrame();
    // Outside DVD mode there is no chapter to go to, so the chapter slider just returns to 0.
    if (m_mode != 1) {
        if (main && main->ChapterSlider())
            main->ChapterSlider()->setValue(0);
        return;
    }
    IDvdControl2* control = DvdControl("CVideoFrame::GotoChapter");
    if (!control || chapter < 1)
        return;
    if (title < 0) {
        const HRESULT hr = control->PlayChapter(ULONG(chapter), kDvdBlockFlush, nullptr);
        if (FAILED(hr))
            LOG_ERROR_AT(kDvdLogCategory, "CVideoFrame::GotoChapter", "hr = pControl->PlayChapter(nChapter, ...)", hr, kDvdSource);
        ShowOSDText(platform::ui::FormatString(240, {chapter}));
        return;
    }
    if (main && main->ChapterSlider())
        main->ChapterSlider()->setValue(chapter);
    const HRESULT hr = control->PlayChapterInTitle(ULONG(title), ULONG(chapter), kDvdBlockFlush, nullptr);
    if (FAILED(hr))
        LOG_ERROR_AT(kDvdLogCategory, "CVideoFrame::GotoChapter", "hr = pControl->PlayChapterInTitle(nTitle, nChapter, ...)", hr,
                     kDvdSource);
    ShowOSDText(platform::ui::FormatString(244, {title, chapter}));
}

// Takes the current title and chapter from the navigator and jumps only if the target lies within
// that title. In a title of 12 chapters, +1 from chapter 5 goes to 6, while +1 from 12 and -1 from
// 1 do nothing. The two function names serve the log only.
void CVideoFrame::StepDVDChapter(int step)
{
    const char* const function = step < 0 ? "CVideoFrame::OnFirst" : "CVideoFrame::OnLast";
    IDvdInfo2* info = DvdInfo(function);
    if (!info)
        return;
    DVD_PLAYBACK_LOCATION2 location{};
    ULONG count = 0;
    HRESULT hr = info->GetCurrentLocation(&location);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDvdLogCategory, function, "hr = pInfo->GetCurrentLocation(&dvdLocation)", hr, kDvdSource);
        return;
    }
    hr = info->GetNumberOfChapters(location.TitleNum, &count);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDvdLogCategory, function, "hr = pInfo->GetNumberOfChapters(dvdLocation.TitleNum, &ulNumOfChapters)",
                     hr, kDvdSource);
        return;
    }
    // The sum is made in signed arithmetic. With the unsigned chapter number, a step of -1 from 0
    // would wrap to a huge value instead of failing the test against 1.
    const long next = long(location.ChapterNum) + step;
    if (count == 0 || next < 1 || next > long(count))
        return;
    GotoChapter(int(next), -1);
}

// The queries form a chain in which the first failure skips the rest and gives an empty text, so a
// partly filled answer is never formatted. The location has to come before the chapter count and
// the attributes, because both need its title number.
std::string CVideoFrame::GetDVDMediaInformation()
{
    constexpr const char* function = "CVideoFrame::GetDVDMediaInformation";
    IDvdInfo2* info = DvdInfo(function);
    if (!info)
        return {};
    ULONG titles = 0, chapters = 0, flags = 0;
    DVD_PLAYBACK_LOCATION2 location{};
    DVD_HMSF_TIMECODE total{};
    DVD_TitleAttributes attributes;
    HRESULT hr = info->GetDVDVolumeInfo(nullptr, nullptr, nullptr, &titles);
    if (SUCCEEDED(hr))
        hr = info->GetCurrentLocation(&location);
    if (SUCCEEDED(hr))
        hr = info->GetTotalTitleTime(&total, &flags);
    if (SUCCEEDED(hr))
        hr = info->GetNumberOfChapters(location.TitleNum, &chapters);
    if (SUCCEEDED(hr))
        hr = info->GetTitleAttributes(location.TitleNum, nullptr, &attributes);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDvdLogCategory, function, "hr = pInfo->...", hr, kDvdSource);
        return {};
    }
    // The value is an offset into consecutive strings: 0 to 2 select 260 to 262. A value outside
    // that range gives an empty text rather than an unrelated string.
    const int compression = int(attributes.VideoAttributes.Compression);
    const std::string videoText = compression >= 0 && compression <= 2 ? Resources::LoadString(260 + uint32_t(compression)) : "";
    // Only the first audio stream is described. A title without audio yields -1 and so an empty
    // text; formats 0 to 8 select strings 263 to 271, for example 2 gives 265.
    const int format = attributes.ulNumberOfAudioStreams > 0 ? int(attributes.AudioAttributes[0].AudioFormat) : -1;
    const std::string audioText = format >= 0 && format <= 8 ? Resources::LoadString(263 + uint32_t(format)) : "";
    // The order of the arguments has to match the placeholders of string 259: position, total
    // time, title and titles, chapter and chapters, then video and audio text.
    return platform::ui::FormatString(
        259, {int(location.TimeCode.bHours), int(location.TimeCode.bMinutes), int(location.TimeCode.bSeconds),
              int(total.bHours), int(total.bMinutes), int(total.bSeconds), int(location.TitleNum), int(titles),
              int(location.ChapterNum), int(chapters), videoText, audioText});
}

// Builds the menu without showing it and returns it by value; nullopt means menu 160 could not be
// loaded. Without a navigator BuildDVDMenu adds nothing, and the menu still comes back with its
// fixed items.
std::optional<Menu> CVideoFrame::BuildDVDContextMenu()
{
    auto menu = Resources::LoadMenu(160);
    if (!menu)
        return std::nullopt;
    // Aspect ratio, pan and scan, zoom, parental control, menu languages, karaoke and closed
    // captions are not offered by this player.
    for (uint32_t id : {32819u, 32821u, 32835u, 32824u, 32825u, 32826u, 32828u})
        menu->RemoveItem(id);
    BuildDVDMenu(*menu);
    UpdateDVDMenuItems(*menu);
    return menu;
}

// Entering a title only reopens the seek slider's range, which ShowNoTitlePosition had closed.
// Every other domain clears the title, chapter and time texts first and then the sliders and the
// playlist's mark.
void CVideoFrame::OnDVDDomainChange(long domain)
{
    CMainFrame* main = theApp.GetMainFrame();
    if (domain == DVD_DOMAIN_Title) {
        // Back in a title: its position can be shown and sought again.
        if (main && main->SeekSlider())
            main->SeekSlider()->setRange(0, 100);
        return;
    }
    // A title's end that the disc follows into a menu, or a stop, would otherwise leave the
    // title's last time, title and chapter standing over the menu.
    if (main) {
        main->SetTitleChapter(0, 0);
        main->SetDVDTimeText(0, 0, 0);
    }
    ShowNoTitlePosition();
}

void CVideoFrame::ShowNoTitlePosition()
{
    // A menu has no position in a title and no chapter: the sliders rest at 0 and cannot be
    // dragged (an empty range), and no chapter of the playlist's tree is marked as playing.
    if (CMainFrame* main = theApp.GetMainFrame()) {
        main->ResetSliders();
        if (main->SeekSlider())
            main->SeekSlider()->setRange(0, 0);
        if (main->ChapterSlider())
            main->ChapterSlider()->setRange(0, 0);
    }
    // Titles and chapters count from 1, so the pair 0, 0 matches no entry. This runs even when
    // there is no main window.
    if (CPlayListDlg* list = theApp.GetPlayListWnd())
        list->SetPlayingChapter(0, 0);
}

// Grays the items that do not fit the playback state, then has the DVD menu object fill the
// sub-menus. It expects a freshly loaded menu, since graying is never taken back here.
void CVideoFrame::BuildDVDMenu(Menu& menu)
{
    constexpr const char* function = "CVideoFrame::BuildDVDMenu";
    IDvdInfo2* info = DvdInfo(function);
    if (!info)
        return;
    DVD_DOMAIN domain = DVD_DOMAIN_Stop;
    const HRESULT hr = info->GetCurrentDomain(&domain);
    if (FAILED(hr))
        LOG_ERROR_AT(kDvdLogCategory, function, "hr = pInfo->GetCurrentDomain(&dvdDomain)", hr, kDvdSource);
    // Pause is tested before the domain and so takes precedence. If the domain could not be read,
    // the disc counts as playing: the initial Stop value is not trusted without a successful call.
    if (m_DVDPlayer->IsPaused()) {
        GrayDvdMenuItem(menu, 32811);
    } else if (SUCCEEDED(hr) && domain == DVD_DOMAIN_Stop) {
        GrayDvdMenuItem(menu, 32810);
        GrayDvdMenuItem(menu, 32811);
    } else {
        GrayDvdMenuItem(menu, 32809);
    }
    DVD_PLAYBACK_LOCATION2 location{};
    DVD_TitleAttributes attributes;
    // Without a current location or title attributes no sub-menus are built, but the graying done
    // above remains.
    if (FAILED(info->GetCurrentLocation(&location)) ||
        FAILED(info->GetTitleAttributes(location.TitleNum, nullptr, &attributes)))
        return;
    const DvdMenuOwner owner{this, &m_router};
    CDVDMenu& m = *m_pDVDMenu;
    // Logs a failed sub-menu and goes on, so one that cannot be built does not cost the user the
    // others.
    auto logged = [&](HRESULT result, const char* what) {
        if (FAILED(result))
            LOG_ERROR_AT(kDvdLogCategory, function, what, result, kDvdSource);
    };
    logged(m.DisplayDVDForwardMenu(owner, &menu, m_DVDPlayer.get()), "hr = m_pDVDMenu->DisplayDVDForwardMenu(...)");
    logged(m.DisplayDVDBackwardMenu(owner, &menu, m_DVDPlayer.get()), "hr = m_pDVDMenu->DisplayDVDBackwardMenu(...)");
    logged(m.DisplayDVDAudioMenu(owner, &menu, m_DVDPlayer->GetDVDNav()), "hr = m_pDVDMenu->DisplayDVDAudioMenu(...)");
    logged(m.DisplayDVDSubMenu(owner, &menu, m_DVDPlayer->GetDVDNav()), "hr = m_pDVDMenu->DisplayDVDSubMenu(...)");
    logged(m.DisplayDVDAngleMenu(owner, &menu, m_DVDPlayer.get()), "hr = m_pDVDMenu->DisplayDVDAngleMenu(...)");
    // The map passed here is the same one the command handler hands to OnExecuteDVDCmd, so a
    // chosen Go To entry is looked up in the numbering the menu was built with.
    logged(m.DisplayDVDTitleChpMenu(owner, &menu, m_DVDPlayer.get(), m_DVDTitleChpEvent),
           "hr = m_pDVDMenu->DisplayDVDTitleChpMenu(...)");
    logged(m.DisplayDVDBookmarkMenu(owner, &menu, m_DVDPlayer.get()), "hr = m_pDVDMenu->DisplayDVDBookmarkMenu(...)");
}

// A set bit means the disc forbids the operation, despite the getter's name. If only
// UOP_FLAG_ShowMenu_Angle is set, 32807 turns gray and the other five items stay as they were.
void CVideoFrame::UpdateDVDMenuItems(Menu& menu)
{
    // The disc's forbidden user operations, as the navigator last announced them.
    const ULONG forbidden = m_DVDPlayer->GetValidUOPs();
    const struct {
        ULONG flag;
        uint32_t id;
    } kMenus[] = {{UOP_FLAG_ShowMenu_Title, 32804}, {UOP_FLAG_ShowMenu_Root, 32803},
                  {UOP_FLAG_ShowMenu_SubPic, 32805}, {UOP_FLAG_ShowMenu_Audio, 32806},
                  {UOP_FLAG_ShowMenu_Angle, 32807}, {UOP_FLAG_ShowMenu_Chapter, 32808}};
    for (const auto& m : kMenus)
        GrayDvdMenuItem(menu, m.id, (forbidden & m.flag) != 0);
}

void CVideoFrame::ShowDVDContextMenu(QPoint at)
{
    auto menu = BuildDVDContextMenu();
    if (!menu)
        return;
    platform::ui::TrackPopupMenu(*menu, at.x(), at.y(), m_router, this);
    // The sub-menus are removed only after the pop-up has closed, because the user may still
    // choose from them until then.
    m_pDVDMenu->RemoveDVDSubMenus({this, &m_router}, *menu);
}

// Ties the DVD menu's command numbers to navigator calls. Each handler asks for the navigator when
// it runs, not when it is registered, because the commands are registered once while DVD graphs
// come and go.
void CVideoFrame::RegisterDVDCommands()
{
    auto& r = m_router;
    const struct {
        uint32_t id;
        DVD_MENU_ID menu;
        const char* handler;
    } kMenus[] = {{32803, DVD_MENU_Root, "CVideoFrame::OnDVDRootMenu"},
                  {32804, DVD_MENU_Title, "CVideoFrame::OnDVDTitleMenu"},
                  {32805, DVD_MENU_Subpicture, "CVideoFrame::OnDVDSubpictureMenu"},
                  {32806, DVD_MENU_Audio, "CVideoFrame::OnDVDAudioMenu"},
                  {32807, DVD_MENU_Angle, "CVideoFrame::OnDVDAngleMenu"},
                  {32808, DVD_MENU_Chapter, "CVideoFrame::OnDVDChapterMenu"}};
    for (const auto& m : kMenus) {
        // The menu and handler name are captured by value, since the table is local and gone when
        // the command arrives. The name pointer itself stays valid because it points to a string
        // literal.
        r.On(m.id, [this, menu = m.menu, handler = m.handler] {
            if (IDvdControl2* control = DvdControl(handler)) {
                const HRESULT hr = control->ShowMenu(menu, kDvdBlockFlush, nullptr);
                if (FAILED(hr))
                    LOG_ERROR_AT(kDvdLogCategory, handler, "hr = pControl->ShowMenu(...)", hr, kDvdSource);
            }
        });
    }
    // This command and the next leave it to the navigator to decide whether there is a
    // neighbouring chapter; StepDVDChapter checks the bounds itself.
    r.On(32812, [this] {
        if (IDvdControl2* control = DvdControl("CVideoFrame::OnDVDPrevious")) {
            const HRESULT hr = control->PlayPrevChapter(kDvdBlockFlush, nullptr);
            if (FAILED(hr))
                LOG_ERROR_AT(kDvdLogCategory, "CVideoFrame::OnDVDPrevious", "hr = pControl->PlayPrevChapter(...)", hr, kDvdSource);
        }
    });
    r.On(32813, [this] {
        if (IDvdControl2* control = DvdControl("CVideoFrame::OnDVDNext")) {
            const HRESULT hr = control->PlayNextChapter(kDvdBlockFlush, nullptr);
            if (FAILED(hr))
                LOG_ERROR_AT(kDvdLogCategory, "CVideoFrame::OnDVDNext", "hr = pControl->PlayNextChapter(...)", hr, kDvdSource);
        }
    });
    // Resume leaves a disc menu and returns to the place in the title from which the menu was
    // called.
    r.On(32831, [this] {
        if (IDvdControl2* control = DvdControl("CVideoFrame::OnDVDResumeFromMenu")) {
            const HRESULT hr = control->Resume(kDvdBlockFlush, nullptr);
            if (FAILED(hr))
                LOG_ERROR_AT(kDvdLogCategory, "CVideoFrame::OnDVDResumeFromMenu", "hr = pControl->Resume(...)", hr, kDvdSource);
        }
    });
    // One handler serves the whole range of entries the DVD menu object creates, and passes the
    // number on for that object to interpret. The navigator is tested directly because no control
    // interface is needed here.
    r.OnRange(dvdcmd::kMenuFirst, dvdcmd::kLast, [this](uint32_t id) {
        Record("dvd command " + std::to_string(id));
        if (!m_DVDPlayer->GetDVDNav()) {
            g_log.PrintA(0, kDvdLogCategory, "CVideoFrame::OnDVDCommand: hr = E_POINTER (%s)\n", kDvdSource);
            return;
        }
        m_pDVDMenu->OnExecuteDVDCmd(id, m_DVDPlayer.get(), m_DVDTitleChpEvent);
    });
}

// Maps through the letter-boxed picture. An 800 x 600 area with a 720 x 480 source shown at 16:9
// holds an 800 x 450 picture starting at y = 75, so the point (400, 300) becomes (360, 240) and
// (400, 50) is outside. On false, x and y are left untouched.
bool CVideoFrame::VideoAreaToPicture(QPoint at, long* x, long* y)
{
    IDvdInfo2* info = m_DVDPlayer->GetDvdInfo();
    DVD_VideoAttributes video;
    if (!info || FAILED(info->GetCurrentVideoAttributes(&video)) || video.ulSourceResolutionX == 0 ||
        video.ulSourceResolutionY == 0 || m_videoArea->width() <= 0 || m_videoArea->height() <= 0)
        return false;
    // The picture is letter-boxed in the area by its display aspect ratio.
    const double aspect = video.ulAspectX && video.ulAspectY ? double(video.ulAspectX) / video.ulAspectY
                                                              : double(video.ulSourceResolutionX) / video.ulSourceResolutionY;
    // The picture first takes the full width. If that makes it too high, the height is the limit
    // instead: a 1000 x 450 area at 16:9 would need a height of 562.5, so the picture becomes 800
    // x 450 with 100 free on each side.
    double w = m_videoArea->width(), h = w / aspect;
    if (h > m_videoArea->height()) {
        h = m_videoArea->height();
        w = h * aspect;
    }
    const double left = (m_videoArea->width() - w) / 2, top = (m_videoArea->height() - h) / 2;
    // The right and bottom edges are excluded, which keeps the scaled results below the source
    // resolution.
    if (at.x() < left || at.y() < top || at.x() >= left + w || at.y() >= top + h)
        return false;
    *x = long((at.x() - left) * video.ulSourceResolutionX / w);
    *y = long((at.y() - top) * video.ulSourceResolutionY / h);
    return true;
}

// Fetches the interfaces directly rather than through DvdControl and DvdInfo, which would write a
// log line for every mouse movement while no disc is loaded.
void CVideoFrame::OnDVDMouseMove(QPoint at)
{
    IDvdControl2* control = m_DVDPlayer->GetDVDNav() ? m_DVDPlayer->GetDvdControl() : nullptr;
    IDvdInfo2* info = m_DVDPlayer->GetDVDNav() ? m_DVDPlayer->GetDvdInfo() : nullptr;
    if (!control || !info)
        return;
    long x = 0, y = 0;
    bool onButton = false;
    if (VideoAreaToPicture(at, &x, &y)) {
        control->SelectAtPosition(LONG(x), LONG(y));
        ULONG button = 0;
        const HRESULT hr = info->GetButtonAtPosition(LONG(x), LONG(y), &button);
        onButton = SUCCEEDED(hr) && hr != VFW_E_DVD_NO_BUTTON;
    }
    // The cursor is set only when the state changes, not at every movement. A point outside the
    // picture counts as no button, so moving off the picture brings the arrow back.
    if (onButton != m_handCursor) {
        m_handCursor = onButton;
        if (onButton)
            m_videoArea->setCursor(Qt::PointingHandCursor);
        else
            m_videoArea->setCursor(Qt::ArrowCursor);
    }
}

void CVideoFrame::OnDVDMouseDown(QPoint at)
{
    IDvdControl2* control = m_DVDPlayer->GetDVDNav() ? m_DVDPlayer->GetDvdControl() : nullptr;
    long x = 0, y = 0;
    if (!control || !VideoAreaToPicture(at, &x, &y))
        return;
    // Only a plain S_OK from the selection leads to activation. Otherwise a click beside the
    // buttons could trigger the one that was highlighted before.
    if (control->SelectAtPosition(LONG(x), LONG(y)) == S_OK) {
        const HRESULT hr = control->ActivateButton();
        if (FAILED(hr))
            LOG_ERROR_AT(kDvdLogCategory, "CVideoFrame::PreTranslateMessage", "hr = pControl->ActivateButton()", hr, kDvdSource);
    }
}

// Watches the video area in DVD mode and consumes nothing: every event still goes to the base
// class. Positions are relative to the video area, as VideoAreaToPicture expects. Qt reports
// movement without a pressed button only if the watched widget has mouse tracking on, and hovering
// over menu buttons depends on that.
bool CVideoFrame::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_videoArea && m_mode == 1) {
        if (event->type() == QEvent::MouseMove)
            OnDVDMouseMove(static_cast<QMouseEvent*>(event)->position().toPoint());
        else if (event->type() == QEvent::MouseButtonPress &&
                 static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            OnDVDMouseDown(static_cast<QMouseEvent*>(event)->position().toPoint());
    }
    return QWidget::eventFilter(watched, event);
}
