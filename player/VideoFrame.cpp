#include "player/VideoFrame.h"

#include "foundation/log/LogClient.h"
#include "platform/ui/Resources.h"
#include "platform/ui/SkinKit.h"
#include "player/MainFrm.h"
#include "player/NetworkItemDownload.h"
#include "player/OvPlayerApp.h"
#include "player/PlayerUtils.h"

#include <QPainter>

#include <algorithm>
#include <filesystem>

CVideoFrame::CVideoFrame()
{
    setWindowTitle(QStringLiteral("Zorvan Media Player"));
    setObjectName(QStringLiteral("VideoFrame"));
    setMinimumSize(160, 120);
}

CVideoFrame::~CVideoFrame()
{
    CancelDownload();
}

void CVideoFrame::SetFullScreen(bool on)
{
    if (on == m_fullScreen)
        return;
    m_fullScreen = on;
    Record(on ? "fullscreen on" : "fullscreen off");
    if (on) {
        m_normalGeometry = geometry();
        showFullScreen();
    } else {
        showNormal();
        if (m_normalGeometry.isValid())
            setGeometry(m_normalGeometry);
    }
}

bool CVideoFrame::OpenItem(const std::string& path, bool play)
{
    Record(std::string("open ") + path + (play ? " play" : ""));
    if (IsNetworkItemUrl(path)) {
        CancelDownload();
        setCursor(Qt::WaitCursor);
        const auto progress = [this](uint64_t done, uint64_t total) {
            const std::string text =
                total > 0 ? platform::ui::FormatString(900, {int64_t(std::min<uint64_t>(done * 100 / total, 100))})
                          : platform::ui::FormatString(901, {int64_t((done + 1023) / 1024)});
            ShowOSDText(text);
        };
        m_download = std::make_unique<CNetworkItemDownload>(path, BringInOptions{}, this, progress,
            [this, play, url = path](std::optional<std::string> local) {
                unsetCursor();
                if (!local) {
                    g_log.PrintA(0, 0, "CVideoFrame::OpenItem: %s could not be brought in\n", url.c_str());
                    return;
                }
                OpenItem(*local, play);
            });
        return true;
    }
    return false;
}

void CVideoFrame::CancelDownload()
{
    if (!m_download)
        return;
    if (m_download->Running())
        unsetCursor();
    m_download.reset();
}

bool CVideoFrame::GetDVDPlaySpeed(double& speed, int& direction) const
{
    return m_dvdSpeed && m_dvdSpeed(speed, direction);
}

int CVideoFrame::IsDVDFolder(const std::string& path) const
{
    std::error_code ec;
    std::filesystem::path p(path);
    if (!std::filesystem::is_directory(p, ec))
        return -1;
    for (const auto& candidate : {p / "VIDEO_TS" / "VIDEO_TS.IFO", p / "VIDEO_TS.IFO"})
        if (std::filesystem::is_regular_file(candidate, ec))
            return 0;
    return 1;
}

void CVideoFrame::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    // The video window snaps to the main window when it comes near it.
    if (!m_fullScreen && isVisible())
        SnapWindow(theApp.GetMainFrame(), this);
}

void CVideoFrame::paintEvent(QPaintEvent*)
{
    // The skin's strip (left, tiled middle, right) along the bottom, black above it.
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    using platform::ui::SkinKit;
    QImage left = SkinKit::Image("FrmVideo", "ImageLeft");
    QImage middle = SkinKit::Image("FrmVideo", "ImageMiddle");
    QImage right = SkinKit::Image("FrmVideo", "ImageRight");
    int h = std::max({left.height(), middle.height(), right.height()});
    if (h <= 0)
        return;
    int y = height() - h;
    int x = 0;
    if (!left.isNull()) {
        p.drawImage(0, y, left);
        x = left.width();
    }
    bool withRight = !right.isNull() && width() >= left.width() + right.width();
    int end = withRight ? width() - right.width() : width();
    if (!middle.isNull() && middle.width() > 0)
        for (; x < end; x += middle.width())
            p.drawImage(QRect(x, y, std::min(middle.width(), end - x), middle.height()), middle,
                        QRect(0, 0, std::min(middle.width(), end - x), middle.height()));
    if (withRight)
        p.drawImage(end, y, right);
}
