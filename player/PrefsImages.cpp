/*
 * Draws the small tree icons with QPainter and keeps each finished icon for later requests.
 * PrefsImage looks the index up in a map shared by all callers; on a miss it prepares a
 * transparent pixmap, lets one helper paint it and stores the result. The helpers set their own
 * pen and brush and keep no state. The map has no lock, so calls must stay on one thread.
 */
#include "player/PrefsImages.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <map>

namespace {

// An outlined rectangle reaches one pixel past its width and height, so the body ends at x = 14, y
// = 14, still inside the 16-pixel image.
void Folder(QPainter& p, bool open)
{
    p.setPen(QColor(150, 110, 20));
    p.setBrush(QColor(240, 200, 90));
    p.drawRect(1, 4, 13, 10);
    p.drawRect(1, 2, 5, 2);
    if (open) {
        p.setBrush(QColor(255, 225, 130));
        QPolygon flap({QPoint(3, 7), QPoint(15, 7), QPoint(13, 14), QPoint(1, 14)});
        p.drawPolygon(flap);
    }
}

void Disc(QPainter& p)
{
    p.setPen(QColor(90, 90, 110));
    p.setBrush(QColor(200, 205, 225));
    p.drawEllipse(1, 1, 14, 14);
    p.setBrush(Qt::white);
    p.drawEllipse(6, 6, 4, 4);
}

void Screen(QPainter& p)
{
    p.setPen(QColor(40, 40, 40));
    p.setBrush(QColor(30, 60, 120));
    p.drawRect(1, 2, 14, 10);
    p.setPen(QColor(255, 255, 255));
    p.drawLine(3, 4, 8, 4);
    p.setPen(QColor(40, 40, 40));
    p.drawLine(5, 14, 11, 14);
}

void Document(QPainter& p)
{
    p.setPen(QColor(80, 80, 80));
    p.setBrush(Qt::white);
    QPolygon page({QPoint(3, 1), QPoint(10, 1), QPoint(13, 4), QPoint(13, 15), QPoint(3, 15)});
    p.drawPolygon(page);
    p.setPen(QColor(40, 100, 200));
    for (int y = 6; y <= 12; y += 3)
        p.drawLine(5, y, 11, y);
}

void Window(QPainter& p)
{
    p.setPen(QColor(60, 60, 60));
    p.setBrush(QColor(235, 235, 235));
    p.drawRect(1, 2, 14, 12);
    p.setBrush(QColor(50, 100, 190));
    p.drawRect(1, 2, 14, 3);
    p.setPen(QColor(60, 60, 60));
    p.drawLine(4, 8, 12, 8);
    p.drawLine(4, 11, 9, 11);
}

// Without a brush the rings stay hollow, so both outlines show where they cross, between x = 7 and
// x = 9.
void Link(QPainter& p)
{
    p.setPen(QPen(QColor(60, 120, 60), 2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(2, 5, 7, 6);
    p.drawEllipse(7, 5, 7, 6);
}

} // namespace

QIcon PrefsImage(int index)
{
    // Never freed: a pixmap must not be destroyed after the application object has gone.
    static auto* s_icons = new std::map<int, QIcon>;
    if (auto it = s_icons->find(index); it != s_icons->end())
        return it->second;
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    {
        // The inner block ends the painter before the pixmap is copied into an icon; a pixmap
        // still being painted must not be shared.
        QPainter p(&pixmap);
        switch (index) {
        case 0: Folder(p, false); break;
        case 1: Folder(p, true); break;
        case 5: Disc(p); break;
        case 14: Screen(p); break;
        case 29: Document(p); break;
        case 34: Window(p); break;
        case 40: Link(p); break;
        default:
            p.setPen(QColor(120, 120, 120));
            p.drawRect(1, 1, 13, 13);
            break;
        }
    }
    return (*s_icons)[index] = QIcon(pixmap);
}
