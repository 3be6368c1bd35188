/*
 * Paints a block of text on a filled or transparent ground and can size itself to that text and
 * sit in a corner of its parent. PlaceInParent uses the current size, so FitToText has to come
 * first when the text has changed.
 */
#include "player/InfoStatic.h"

#include <QFontMetrics>
#include <QPainter>

CInfoStatic::CInfoStatic(QWidget* parent) : QWidget(parent) {}

void CInfoStatic::SetText(const QString& text)
{
    m_text = text;
    update();
}

QSize CInfoStatic::GetTextSize() const
{
    QFontMetrics fm(font());
    QString t = m_text;
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QStringList lines = t.split('\n');
    int width = 0;
    for (const QString& line : lines)
        width = std::max(width, fm.horizontalAdvance(line));
    // Empty text still counts as one line, as split returns one empty part; "a\r\nbc" gives two.
    return QSize(width, fm.height() * int(lines.size()));
}

void CInfoStatic::FitToText()
{
    QSize s = GetTextSize();
    resize(s.width() + 8, s.height());
}

void CInfoStatic::PlaceInParent(QWidget* parent, int position)
{
    if (!parent)
        return;
    QSize p = parent->size(), me = size();
    switch (position) {
    case 0: move(0, 0); break;
    case 2: move(p.width() - me.width(), 0); break;
    case 6: move(0, p.height() - me.height()); break;
    case 8: move(p.width() - me.width(), p.height() - me.height()); break;
    // An unknown position makes the window vanish by size, so it needs FitToText again before it
    // can be placed in a corner.
    default: setGeometry(0, 0, 0, 0); break;
    }
}

void CInfoStatic::paintEvent(QPaintEvent*)
{
    if (m_text.isEmpty())
        return;
    QPainter p(this);
    if (!m_transparent)
        p.fillRect(rect(), m_backColour);
    p.setPen(m_textColour);
    QString t = m_text;
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    p.drawText(rect(), int(m_alignment) | Qt::TextWordWrap, t);
    // The kept window goes below this one (only when it is not there already: restacking
    // repaints, which would come back here).
    if (m_keepAbove && m_keepAbove->parentWidget() == parentWidget() && parentWidget()) {
        const QObjectList& order = parentWidget()->children();   // bottom first
        // In the parent's child list a later index lies higher, so the kept window is moved just
        // when it is above this one.
        if (order.indexOf(m_keepAbove) > order.indexOf(this))
            m_keepAbove->stackUnder(this);
    }
}
