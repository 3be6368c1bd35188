/*
 * Draws a clickable link label and opens its target through one shared function, OpenTarget. A
 * left click calls the virtual Open, so FileHyperlink reuses the mouse and paint handling with its
 * own path. Hover and visited flags only change the colour, hence each change asks for a repaint.
 */
#include "player/BrowserHyperLink.h"

#include "platform/ui/Dialogs.h"
#include "platform/win/Process.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>

namespace {
// While empty, targets go to the desktop.
std::function<bool(const std::string&)> g_opener;
}

void BrowserHyperLink::SetOpenerForTest(std::function<bool(const std::string&)> opener) { g_opener = std::move(opener); }

BrowserHyperLink::BrowserHyperLink(QWidget* parent) : QLabel(parent)
{
    setCursor(Qt::PointingHandCursor);
    QFont f = font();
    f.setUnderline(true);
    setFont(f);
}

void BrowserHyperLink::SetURL(const std::string& url)
{
    m_url = url;
    // A caption set earlier is kept; only an empty label shows the address itself.
    if (text().isEmpty())
        setText(QString::fromStdString(url));
    setToolTip(QString::fromStdString(url));
}

QColor BrowserHyperLink::CurrentColour() const
{
    if (m_hovering)
        return palette().color(QPalette::Highlight);
    return m_visited ? m_visitedColour : m_link;
}

bool BrowserHyperLink::OpenTarget(const std::string& target)
{
    if (g_opener)
        return g_opener(target);
    // One argument to xdg-open, never a command line.
    return platform::win::ShellExecuteOpen(target);
}

void BrowserHyperLink::Open()
{
    // Without a URL the caption serves as the address.
    std::string url = m_url.empty() ? text().toStdString() : m_url;
    if (OpenTarget(url)) {
        m_visited = true;
        update();
        return;
    }
    QApplication::beep();
    platform::ui::MessageBoxById(this, 280, platform::ui::MB_OK | platform::ui::MB_ICONWARNING);
}

void FileHyperlink::Open()
{
    OpenTarget(m_path);
}

void BrowserHyperLink::enterEvent(QEnterEvent* event)
{
    m_hovering = true;
    update();
    QLabel::enterEvent(event);
}

void BrowserHyperLink::leaveEvent(QEvent* event)
{
    m_hovering = false;
    update();
    QLabel::leaveEvent(event);
}

void BrowserHyperLink::mouseReleaseEvent(QMouseEvent* event)
{
    // Releasing the button outside the label cancels the click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Open();
    QLabel::mouseReleaseEvent(event);
}

// Draws the text itself, without QLabel's painting, so that CurrentColour decides the pen.
void BrowserHyperLink::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setFont(font());
    p.setPen(CurrentColour());
    p.drawText(contentsRect(), int(alignment()), text());
}
