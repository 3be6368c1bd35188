#pragma once
// The player's main window: frameless and shaped by the skin object "PlayerWindow", its skin
// buttons send commands 7000..7030 through the command router; three sliders (volume 7800, seek
// 7801, DVD chapter 7802) lie over the skin. It carries the docked video and playlist windows
// when it moves, runs the resolve and slideshow timers and hands items that other programs send
// to the playlist. Runs on the user-interface thread.
#include "platform/dshow/DvdTypes.h"
#include "platform/ui/CommandRouter.h"
#include "platform/ui/Resources.h"

#include <cstdint>
#include <memory>
#include <string>

#include <QWidget>

class QSlider;
class ResolveMediaThread;
class MediaDropTarget;
namespace platform::ui {
class TimerSet;
class CopyDataReceiver;
}

// Slider notification codes (as a trackbar gives them).
inline constexpr int TB_LINEUP = 0, TB_LINEDOWN = 1, TB_PAGEUP = 2, TB_PAGEDOWN = 3, TB_THUMBPOSITION = 4,
                     TB_THUMBTRACK = 5, TB_TOP = 6, TB_BOTTOM = 7, TB_ENDTRACK = 8;

class CMainFrame : public QWidget {
public:
    CMainFrame();
    ~CMainFrame() override;

    platform::ui::CommandRouter& Router() { return m_router; }
    bool OnCommand(uint32_t id) { return m_router.Route(id); }

    bool ApplySkin();
    void CreateSkinControls();

    void SetTimeText(const std::string& text);
    void SetDVDTimeText(int hours, int minutes, int seconds);
    int GetTitleNumber();
    int GetChapterNumber();
    void SetTitleChapter(int title, int chapter);
    void ResetSliders();
    int GetRepeatMode() const;
    bool StartSlideshow();
    void StopSlideshow();
    // The playlist's resolving: every change stops a running pass and arms timer 101 (1500 ms);
    // the timer starts one pass on a worker thread. StopResolving waits up to 10 s for the pass
    // to stop (1), else abandons it (0).
    bool StartResolveTimer();
    bool StopResolving();
    void StartResolveThread();
    bool IsResolving() const { return m_pResolveThread != nullptr; }
    // Passes started so far (tests).
    int ResolvePassCount() const { return m_resolvePasses; }
    void ApplyVolume();
    void OnButtonMute();
    // The help request (F1) of the main, video and playlist windows: the player's help at its
    // main topic, as the skin's help button opens it. Always answers true (handled).
    bool OnHelp();
    void OnHScroll(int code, int position, QSlider* slider);
    std::string OnToolTipNeedText(int controlId);
    void OnSelectSource();
    void OnSelectDVDDrive(uint32_t id);
    // The source menu's DVD entries: one "[mount point] label" item per mounted disc, 54000 + n,
    // in place of "Play &DVD...".
    void BuildSourceMenu(platform::ui::Menu& menu);
    void OnPlayDVDImage();
    // The folder the "Play DVD Image..." dialog answers in tests (empty: cancelled); null: the
    // real dialog again.
    static void SetFolderAnswerForTest(const std::string* folder);
    // A share of the DVD title's length as a time code: the seek slider's `position` of
    // `maximum`; with `seek` the title plays from there. A zero maximum or no navigator: 0.
    platform::dshow::DVD_HMSF_TIMECODE SliderPosToTime(bool seek, int position, int maximum);
    void OnPlayNetworkMedia();
    // The docking and carrying of one WM_MOVE at (x, y).
    void OnMove(int x, int y);
    void OnActivate(bool minimised, QWidget* previous);
    // Items from another program: 8081 clear, 8082 network records, 8083 paths; 0 for every code.
    intptr_t OnCopyData(uint32_t code, const std::u16string& data);
    intptr_t OnCopyData(uint32_t code, const uint8_t* bytes, size_t count);
    // Registers the window class other programs find the player by; false (logged) when the
    // runtime folder cannot hold its socket.
    bool RegisterWindowClass();

    QSlider* VolumeSlider() const { return m_volume; }
    QSlider* SeekSlider() const { return m_seek; }
    QSlider* ChapterSlider() const { return m_chapter; }
    platform::ui::TimerSet& Timers() { return *m_timers; }
    MediaDropTarget* DropTarget() const { return m_dropTarget; }
    bool IsVideoDocked() const { return m_videoDocked; }
    bool IsPlaylistDocked() const { return m_playlistDocked; }
    // Set by the release of a window drag and by timer 102: the next move decides docking anew.
    void SetNewMove() { m_newMove = true; }
    int Countdown() const { return m_countdown; }
    // The modifier keys that a move reads (tests set them; otherwise the keyboard's).
    void SetModifiersForTest(const Qt::KeyboardModifiers* mods) { m_testMods = mods; }

protected:
    void moveEvent(QMoveEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void RegisterCommands();
    void OnTimer(uint32_t id);
    QSlider* MakeSlider(const std::string& object, int id, uint32_t tipString);
    Qt::KeyboardModifiers Modifiers() const;

    platform::ui::CommandRouter m_router;
    std::unique_ptr<platform::ui::TimerSet> m_timers;
    std::unique_ptr<platform::ui::CopyDataReceiver> m_copyData;
    QSlider* m_volume = nullptr;
    QSlider* m_seek = nullptr;
    QSlider* m_chapter = nullptr;
    MediaDropTarget* m_dropTarget = nullptr;
    bool m_videoDocked = false;
    bool m_playlistDocked = false;
    bool m_newMove = true;
    int m_countdown = -1;
    int m_lastX = -1, m_lastY = -1;
    std::unique_ptr<ResolveMediaThread> m_pResolveThread;
    int m_resolvePasses = 0;
    bool m_closing = false;
    const Qt::KeyboardModifiers* m_testMods = nullptr;
};
