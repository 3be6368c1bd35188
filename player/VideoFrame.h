#pragma once
// The video window as the application and the main window reach it. This is the window's shell:
// a top-level window with the operations they call, which record what was asked of them. Playback
// itself (the media editor, the DVD player, the image view) fills these operations in later.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

namespace bnx {
class CEngineFactory;
}
class CNetworkItemDownload;

class CVideoFrame : public QWidget {
public:
    CVideoFrame();
    ~CVideoFrame() override;

    void SetMode(int mode) { m_mode = mode; }
    int GetMode() const { return m_mode; }

    bool IsFullScreen() const { return m_fullScreen; }
    void SetFullScreen(bool on);

    void OnMenuPlay() { Record("play"); }
    void OnPause() { Record("pause"); }
    void OnStop() { CancelDownload(), Record("stop"); }
    void Stop(bool, bool) { CancelDownload(), Record("stop"); }
    void OnFirst() { Record("previous"); }
    void OnLast() { Record("next"); }
    void OnPrevFrame() { Record("prevframe"); }
    void OnNextFrame() { Record("nextframe"); }
    void OnVideoSize50() { Record("size50"); }
    void OnVideoSize100() { Record("size100"); }
    void OnVideoSize200() { Record("size200"); }
    void OnPlayDVD() { Record("playdvd"); }
    // A network item (an "http:/" URL) is taken at once (true) and brought in on a worker under
    // the wait cursor, with its progress on the on-screen display; when it is in, its local
    // copy is opened with the same play flag. Stop cancels it; a failure shows nothing.
    bool OpenItem(const std::string& path, bool play);
    // The network item being brought in, or null.
    const CNetworkItemDownload* Download() const { return m_download.get(); }
    void ShowStatusText(const std::string& text) { Record("status " + text); }
    void ShowOSDText(const std::string& text) { Record("osd " + text); }
    void ShowInfoWindow(bool show) { m_showInfo = show; }
    bool IsInfoWindowShown() const { return m_showInfo; }
    void UpdateCurrentPos() {}
    void GotoChapter(int chapter, int title) { Record("chapter " + std::to_string(chapter) + " " + std::to_string(title)); }
    void SetVolume(int level) { m_volumeLevel = level; }
    void SetMute(bool mute) { m_muted = mute; }
    int VolumeLevel() const { return m_volumeLevel; }
    bool IsMuted() const { return m_muted; }

    // The open media file's duration in 100-ns units, when a file is open and says it.
    std::optional<int64_t> GetDuration() const { return m_duration; }
    bool HasMediaFile() const { return m_hasMediaFile; }
    void SeekTo(int64_t time) { Record("seek " + std::to_string(time)); }

    // The DVD player's speed and direction (2 backward); false without a DVD.
    bool GetDVDPlaySpeed(double& speed, int& direction) const;
    // Whether a folder holds a DVD-Video disc: 0 yes, 1 no, negative when it cannot be read.
    int IsDVDFolder(const std::string& path) const;

    // The engine factory the window probes and opens files with (not owned; null until loaded).
    void SetEngineFactory(bnx::CEngineFactory* factory) { m_pEngineFactory = factory; }
    bnx::CEngineFactory* GetEngineFactory() const { return m_pEngineFactory; }

    // What was asked of the window, oldest first.
    const std::vector<std::string>& Calls() const { return m_calls; }
    void ClearCalls() { m_calls.clear(); }
    // Stands in for an open file or a running DVD in tests.
    void SetMediaForTest(bool open, std::optional<int64_t> duration) { m_hasMediaFile = open, m_duration = duration; }
    void SetDVDSpeedForTest(std::function<bool(double&, int&)> source) { m_dvdSpeed = std::move(source); }

protected:
    void moveEvent(QMoveEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void Record(std::string call) { m_calls.push_back(std::move(call)); }
    void CancelDownload();

    int m_mode = 0;
    bool m_fullScreen = false;
    QRect m_normalGeometry;
    bool m_showInfo = false;
    int m_volumeLevel = 0;
    bool m_muted = false;
    bool m_hasMediaFile = false;
    std::optional<int64_t> m_duration;
    std::function<bool(double&, int&)> m_dvdSpeed;
    std::vector<std::string> m_calls;
    bnx::CEngineFactory* m_pEngineFactory = nullptr;
    std::unique_ptr<CNetworkItemDownload> m_download;
};
