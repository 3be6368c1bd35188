// Draws the player's default skin: "ZorvanMediaPlayer.smf" and its pictures in
// "ZorvanMediaPlayer.skin/" under the folder given on the command line. Everything is painted
// here with QPainter, so the skin is reproducible from source.
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>
#include <QThreadPool>

#include <cstdio>
#include <functional>
#include <future>
#include <vector>

namespace {

// The same name serves as the directory Save writes into and as the prefix of each picture path in
// the skin text, so the two agree. main creates the directory before any drawing starts.
const QString kFolder = "ZorvanMediaPlayer.skin";
// The colour is used twice over: painted into the indicators, and written as text by Text, where
// name() turns 127, 233, 255 into "#7fe9ff".
const QColor kLcdText(127, 233, 255);
const QColor kLcdBack(8, 30, 38);
const QString kFont = "DejaVu Sans";

// main sets this before it starts the drawing task and then only waits for the result, so the pool
// thread can read it without a lock.
QString g_out;
// The skin text is collected here. DrawSkin resets it, Section appends to it while the pictures
// are drawn, and DrawSkin writes it out at the end, so the sections stand in the file in the order
// of the calls.
QString g_ini;

// The picture format follows from the suffix of the name, so callers pass names ending in ".png".
// QImage::save creates no directories, so the skin folder must already exist.
bool Save(const QImage& img, const QString& name)
{
    return img.save(g_out + "/" + kFolder + "/" + name);
}

// Appends "[name]", the lines as they are, and an empty line that ends the section. Nothing is
// escaped, so a line must hold no line break of its own.
void Section(const QString& name, const QStringList& lines)
{
    g_ini += "[" + name + "]\n";
    for (const QString& l : lines)
        g_ini += l + "\n";
    g_ini += "\n";
}

// Each arg call fills the lowest marker left, so the order of the calls is the order in the line:
// 54, 120, 44, 44 gives "Rect=54,120,44,44".
QString Rect(int x, int y, int w, int h) { return QString("Rect=%1,%2,%3,%4").arg(x).arg(y).arg(w).arg(h); }

QImage Canvas(int w, int h)
{
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels. Without this fill, whatever is not painted, such as the
    // corners around a round button, would show garbage.
    img.fill(Qt::transparent);
    return img;
}

// Glyphs of the buttons, drawn into a square of side s in colour c.
using Glyph = std::function<void(QPainter&, double s, QColor c)>;

// The four numbers give the box around the triangle. The tip sits halfway down the right or the
// left edge, so flipping the direction leaves the space it takes unchanged.
QPainterPath Triangle(double x, double y, double w, double h, bool right)
{
    QPainterPath p;
    if (right) {
        p.moveTo(x, y);
        p.lineTo(x + w, y + h / 2);
        p.lineTo(x, y + h);
    } else {
        p.moveTo(x + w, y);
        p.lineTo(x, y + h / 2);
        p.lineTo(x + w, y + h);
    }
    p.closeSubpath();
    return p;
}

Glyph TextGlyph(const QString& text, double scale = 0.34)
{
    // The text and the scale are captured by value because the glyph is called after this function
    // has returned, once for each button state.
    return [text, scale](QPainter& p, double s, QColor c) {
        QFont f(kFont);
        f.setBold(true);
        // The size is cut to whole pixels and never falls below 6, since setPixelSize needs a
        // positive size: "?" on an 18 pixel button gives 10.8, so 10, and "MENU" at 26 gives 6.76,
        // so 6.
        f.setPixelSize(std::max(6, int(s * scale)));
        p.setFont(f);
        p.setPen(c);
        p.drawText(QRectF(0, 0, s, s), Qt::AlignCenter, text);
    };
}

Glyph Play()
{
    // The box runs from 0.36 to 0.72 of the side, a little right of the middle, because the weight
    // of a triangle lies near its flat edge and it would otherwise look shifted to the left.
    return [](QPainter& p, double s, QColor c) { p.fillPath(Triangle(s * 0.36, s * 0.27, s * 0.36, s * 0.46, true), c); };
}
Glyph Pause()
{
    return [](QPainter& p, double s, QColor c) {
        // The bars cover 0.33 to 0.45 and 0.55 to 0.67 of the side, so they mirror each other
        // about the middle.
        p.fillRect(QRectF(s * 0.33, s * 0.28, s * 0.12, s * 0.44), c);
        p.fillRect(QRectF(s * 0.55, s * 0.28, s * 0.12, s * 0.44), c);
    };
}
Glyph Stop()
{
    return [](QPainter& p, double s, QColor c) { p.fillRect(QRectF(s * 0.32, s * 0.32, s * 0.36, s * 0.36), c); };
}
Glyph Skip(bool forward)
{
    // The two forms are mirror images about the middle: forward puts the triangle at 0.30 to 0.60
    // and the bar at 0.62 to 0.70, backward the bar at 0.30 to 0.38 and the triangle at 0.40 to
    // 0.70.
    return [forward](QPainter& p, double s, QColor c) {
        if (forward) {
            p.fillPath(Triangle(s * 0.30, s * 0.30, s * 0.30, s * 0.40, true), c);
            p.fillRect(QRectF(s * 0.62, s * 0.30, s * 0.08, s * 0.40), c);
        } else {
            p.fillRect(QRectF(s * 0.30, s * 0.30, s * 0.08, s * 0.40), c);
            p.fillPath(Triangle(s * 0.40, s * 0.30, s * 0.30, s * 0.40, false), c);
        }
    };
}
Glyph Speed(bool forward)
{
    return [forward](QPainter& p, double s, QColor c) {
        // Two triangles of this width stand edge to edge from 0.28 to 0.72 of the side. The pair
        // is centred, so only the tips change with the direction.
        double w = s * 0.22;
        p.fillPath(Triangle(s * 0.28, s * 0.32, w, s * 0.36, forward), c);
        p.fillPath(Triangle(s * 0.28 + w, s * 0.32, w, s * 0.36, forward), c);
    };
}
Glyph Frame(bool forward)
{
    // Built like Skip, but lower and with a gap of 0.04 instead of 0.02 between triangle and bar,
    // which keeps the two kinds of button apart.
    return [forward](QPainter& p, double s, QColor c) {
        if (forward) {
            p.fillPath(Triangle(s * 0.30, s * 0.32, s * 0.26, s * 0.36, true), c);
            p.fillRect(QRectF(s * 0.60, s * 0.32, s * 0.08, s * 0.36), c);
        } else {
            p.fillRect(QRectF(s * 0.32, s * 0.32, s * 0.08, s * 0.36), c);
            p.fillPath(Triangle(s * 0.44, s * 0.32, s * 0.26, s * 0.36, false), c);
        }
    };
}
Glyph Eject()
{
    return [](QPainter& p, double s, QColor c) {
        QPainterPath t;
        t.moveTo(s * 0.5, s * 0.28);
        t.lineTo(s * 0.72, s * 0.54);
        t.lineTo(s * 0.28, s * 0.54);
        t.closeSubpath();
        p.fillPath(t, c);
        p.fillRect(QRectF(s * 0.28, s * 0.62, s * 0.44, s * 0.09), c);
    };
}
Glyph Folder()
{
    return [](QPainter& p, double s, QColor c) {
        QPainterPath f;
        f.moveTo(s * 0.26, s * 0.34);
        f.lineTo(s * 0.42, s * 0.34);
        f.lineTo(s * 0.47, s * 0.40);
        f.lineTo(s * 0.74, s * 0.40);
        f.lineTo(s * 0.74, s * 0.68);
        f.lineTo(s * 0.26, s * 0.68);
        f.closeSubpath();
        p.fillPath(f, c);
    };
}
Glyph Speaker(bool crossed)
{
    return [crossed](QPainter& p, double s, QColor c) {
        QPainterPath sp;
        sp.moveTo(s * 0.24, s * 0.42);
        sp.lineTo(s * 0.36, s * 0.42);
        sp.lineTo(s * 0.52, s * 0.28);
        sp.lineTo(s * 0.52, s * 0.72);
        sp.lineTo(s * 0.36, s * 0.58);
        sp.lineTo(s * 0.24, s * 0.58);
        sp.closeSubpath();
        p.fillPath(sp, c);
        // The crossed form draws its strokes in a fixed red, so the cross keeps that colour in all
        // button states while the speaker body follows c. The width has a floor of 1.5: at side 24
        // the factor gives only 1.44.
        QPen pen(crossed ? QColor(255, 110, 90) : c, std::max(1.5, s * 0.06), Qt::SolidLine, Qt::RoundCap);
        p.setPen(pen);
        if (crossed) {
            p.drawLine(QPointF(s * 0.58, s * 0.38), QPointF(s * 0.76, s * 0.62));
            p.drawLine(QPointF(s * 0.76, s * 0.38), QPointF(s * 0.58, s * 0.62));
        } else {
            // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock.
            // Starting at -50 and spanning 100 gives a wave that opens evenly above and below the
            // speaker's axis.
            p.drawArc(QRectF(s * 0.44, s * 0.36, s * 0.2, s * 0.28), -50 * 16, 100 * 16);
            p.drawArc(QRectF(s * 0.44, s * 0.28, s * 0.32, s * 0.44), -50 * 16, 100 * 16);
        }
    };
}
Glyph Repeat()
{
    return [](QPainter& p, double s, QColor c) {
        p.setPen(QPen(c, std::max(1.5, s * 0.07), Qt::SolidLine, Qt::RoundCap));
        // The arc starts at 60 degrees and runs 290 counterclockwise to 350, which leaves a gap of
        // 70 degrees at the upper right. The arrowhead sits on the start of the arc, at the edge
        // of that gap.
        p.drawArc(QRectF(s * 0.28, s * 0.28, s * 0.44, s * 0.44), 60 * 16, 290 * 16);
        p.fillPath(Triangle(s * 0.56, s * 0.20, s * 0.16, s * 0.18, true), c);
    };
}
Glyph FullScreen()
{
    return [](QPainter& p, double s, QColor c) {
        p.setPen(QPen(c, std::max(1.5, s * 0.07)));
        double a = s * 0.28, b = s * 0.72, l = s * 0.14;
        // Each entry is a corner and the two directions that lead inwards from it: b, a, -1, 1 is
        // the upper right corner, with one stroke to the left and one down. The first entry names
        // the tuple type, which the plain braces after it take over.
        for (auto [x, y, dx, dy] : {std::tuple{a, a, 1, 1}, {b, a, -1, 1}, {a, b, 1, -1}, {b, b, -1, -1}}) {
            p.drawLine(QPointF(x, y), QPointF(x + dx * l, y));
            p.drawLine(QPointF(x, y), QPointF(x, y + dy * l));
        }
    };
}
Glyph Options()
{
    return [](QPainter& p, double s, QColor c) {
        p.setPen(QPen(c, std::max(1.5, s * 0.07), Qt::SolidLine, Qt::RoundCap));
        for (double y : {0.34, 0.5, 0.66})
            p.drawLine(QPointF(s * 0.28, s * y), QPointF(s * 0.72, s * y));
    };
}
Glyph Minimise()
{
    return [](QPainter& p, double s, QColor c) { p.fillRect(QRectF(s * 0.28, s * 0.62, s * 0.44, s * 0.1), c); };
}
Glyph Close()
{
    return [](QPainter& p, double s, QColor c) {
        p.setPen(QPen(c, std::max(1.5, s * 0.1), Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s * 0.32, s * 0.32), QPointF(s * 0.68, s * 0.68));
        p.drawLine(QPointF(s * 0.68, s * 0.32), QPointF(s * 0.32, s * 0.68));
    };
}

// One button in four states: normal, hover, down, disabled.
void Button(const QString& name, int command, int x, int y, int size, const Glyph& glyph, bool round,
            bool visible = true, QColor accent = QColor(78, 130, 170))
{
    // One row for each picture: key is the left side of the skin line, suffix goes into the file
    // name, and shift moves the glyph alone. The normal state has an empty suffix, so its file is
    // just the button's name with ".png".
    struct State {
        QString key, suffix;
        QColor top, bottom, glyph;
        int shift;
    };
    // The shades derive from the accent: lighter(115) multiplies its brightness by 1.15 and
    // darker(190) divides it by 1.9. The pressed state is darker at the top than at the bottom,
    // the reverse of the others, which makes it look sunken. The disabled row ignores the accent,
    // so all disabled buttons share one grey.
    const State states[] = {
        {"Image", "", accent.lighter(115), accent.darker(190), QColor(235, 245, 255), 0},
        {"ImageHover", "_hover", accent.lighter(150), accent.darker(140), QColor(255, 255, 255), 0},
        {"ImageDown", "_down", accent.darker(220), accent.darker(130), QColor(200, 225, 245), 1},
        {"ImageDisabled", "_disabled", QColor(70, 76, 84), QColor(40, 44, 50), QColor(110, 116, 124), 0},
    };
    QStringList lines = {"Type=button", Rect(x, y, size, size), QString("Command=%1").arg(command)};
    for (const State& st : states) {
        QImage img = Canvas(size, size);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient g(0, 0, 0, size);
        g.setColorAt(0, st.top);
        g.setColorAt(1, st.bottom);
        p.setBrush(g);
        p.setPen(QPen(QColor(0, 0, 0, 140), 1));
        // A one pixel pen is centred on the outline. The half pixel inset puts it exactly on the
        // outermost pixels: at size 36 the outline runs from 0.5 to 35.5 and the stroke from 0 to
        // 36, with nothing cut off.
        QRectF r(0.5, 0.5, size - 1, size - 1);
        if (round)
            p.drawEllipse(r);
        else
            p.drawRoundedRect(r, 5, 5);
        // This comes after the body is drawn, so the pressed state moves only its glyph, by one
        // pixel right and down.
        p.translate(st.shift, st.shift);
        glyph(p, size, st.glyph);
        // Painting is closed before the image is saved, and before the painter and the image go
        // out of scope at the end of the round.
        p.end();
        QString file = name + st.suffix + ".png";
        Save(img, file);
        lines << st.key + "=" + kFolder + "/" + file;
    }
    // Only hidden buttons get this line; a visible one has no Visible entry at all.
    if (!visible)
        lines << "Visible=0";
    Section(name, lines);
}

// An indicator on the display: text in the display's colour.
void Indicator(const QString& name, int x, int y, int w, int h, const QString& text, bool visible, int pixels = 11)
{
    QImage img = Canvas(w, h);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QFont f(kFont);
    f.setBold(true);
    // The size is set in pixels, not points, so the picture does not depend on the screen's
    // resolution.
    f.setPixelSize(pixels);
    p.setFont(f);
    p.setPen(kLcdText);
    // Aligning to the left makes texts of different length start at the same place when indicators
    // at one position replace each other.
    p.drawText(QRect(0, 0, w, h), Qt::AlignLeft | Qt::AlignVCenter, text);
    p.end();
    Save(img, name + ".png");
    QStringList lines = {"Type=image", Rect(x, y, w, h), "Image=" + kFolder + "/" + name + ".png"};
    if (!visible)
        lines << "Visible=0";
    Section(name, lines);
}

void Text(const QString& name, int x, int y, int w, int h, const QString& text, int points, const QString& align)
{
    // No picture is drawn here, only the description is written. An empty text still yields a
    // "Text=" line. The font name is filled in before the size, so it must contain no percent
    // marker of its own.
    Section(name, {"Type=text", Rect(x, y, w, h), "Text=" + text, "TextColor=" + kLcdText.name(),
                   QString("Font=%1,%2,bold").arg(kFont).arg(points), "Align=" + align});
}

void Slider(const QString& name, int x, int y, int w, int h)
{
    // The text colour is the same value as kLcdText, but written out, so a change of that constant
    // has to be repeated here.
    Section(name, {"Type=slider", Rect(x, y, w, h), "BackColor=#31465a", "TextColor=#7fe9ff"});
}

// The size of the background, of its mask and of the window's Rect, which have to match. The lower
// rows and the buttons beside the display end at x 488, which leaves the 14 pixel margin of the
// left side.
const int W = 502, H = 175;

void MainWindow()
{
    QImage bg(W, H, QImage::Format_ARGB32_Premultiplied);
    // The corners outside the rounded body are never painted and have to stay transparent.
    bg.fill(Qt::transparent);
    QPainter p(&bg);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath body;
    body.addRoundedRect(QRectF(0.5, 0.5, W - 1, H - 1), 14, 14);
    QLinearGradient g(0, 0, 0, H);
    g.setColorAt(0, QColor(58, 66, 78));
    g.setColorAt(0.15, QColor(40, 46, 56));
    g.setColorAt(1, QColor(18, 21, 26));
    p.fillPath(body, g);
    p.setPen(QPen(QColor(110, 124, 140), 1));
    p.drawPath(body);
    // Title strip.
    QFont f(kFont);
    f.setBold(true);
    f.setPixelSize(12);
    p.setFont(f);
    p.setPen(QColor(200, 214, 228));
    p.drawText(QRect(16, 4, 300, 20), Qt::AlignLeft | Qt::AlignVCenter, "Zorvan Media Player");
    // The display.
    QPainterPath lcd;
    lcd.addRoundedRect(QRectF(14, 30, 300, 64), 6, 6);
    // Gradient points are in picture coordinates, not relative to the shape, so 30 and 94 repeat
    // the display's top edge and its bottom edge at 30 + 64.
    QLinearGradient lg(0, 30, 0, 94);
    lg.setColorAt(0, kLcdBack.lighter(160));
    lg.setColorAt(1, kLcdBack);
    p.fillPath(lcd, lg);
    p.setPen(QPen(QColor(0, 0, 0, 180), 1));
    p.drawPath(lcd);
    f.setPixelSize(9);
    // The painter keeps its own copy of the font, so the smaller size takes effect only when the
    // font is set again.
    p.setFont(f);
    p.setPen(kLcdText.darker(150));
    // The captions are part of the background picture. Their boxes end at x 236 and 284, two
    // pixels before the fields strTitle at 238 and strChapter at 286, so a caption and its field
    // must be moved together.
    p.drawText(QRect(196, 74, 40, 14), Qt::AlignRight | Qt::AlignVCenter, "TITLE");
    p.drawText(QRect(254, 74, 30, 14), Qt::AlignRight | Qt::AlignVCenter, "CH");
    // Grooves for the sliders.
    p.end();
    Save(bg, "player.png");

    QImage mask = Canvas(W, H);
    QPainter m(&mask);
    // Without antialiasing each mask pixel is either fully white or fully transparent, so the
    // window's outline has no half-covered pixels.
    m.setRenderHint(QPainter::Antialiasing, false);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(0, 0, W, H), 14, 14);
    m.fillPath(shape, Qt::white);
    m.end();
    Save(mask, "player_mask.png");

    Section("PlayerWindow", {"Type=window", Rect(0, 0, W, H), "Image=" + kFolder + "/player.png",
                             "Mask=" + kFolder + "/player_mask.png"});
}

void FrameStrips()
{
    const int h = 20;
    // Paints one piece of the frame. The gradient covers the whole image, so it needs no clearing
    // first; edge adds the bright upright line and left picks its side.
    auto strip = [&](const QString& file, int w, bool edge, bool left) {
        QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
        QPainter p(&img);
        QLinearGradient g(0, 0, 0, h);
        g.setColorAt(0, QColor(52, 60, 72));
        g.setColorAt(1, QColor(22, 26, 32));
        p.fillRect(img.rect(), g);
        p.setPen(QColor(110, 124, 140));
        p.drawLine(0, 0, w, 0);
        if (edge) {
            p.setPen(QColor(127, 233, 255, 160));
            // The right piece mirrors the left one: at width 16 the line stands at x 6 on the left
            // and at 16 - 7 = 9 on the right, in both cases from y 6 to 14.
            p.drawLine(left ? 6 : w - 7, 6, left ? 6 : w - 7, h - 6);
        }
        p.end();
        Save(img, file);
    };
    strip("video_left.png", 16, true, true);
    // The gradient runs only downwards and there is no upright line, so all columns are alike and
    // the piece can be repeated or stretched sideways without a seam.
    strip("video_middle.png", 32, false, false);
    strip("video_right.png", 16, true, false);
    Section("FrmVideo", {"Type=frame", "ImageLeft=" + kFolder + "/video_left.png",
                         "ImageMiddle=" + kFolder + "/video_middle.png", "ImageRight=" + kFolder + "/video_right.png"});
    Section("FrmPlayList", {"Type=frame", "BackColor=#141a22", "TextColor=#cfe6f5"});
    Section("WindowType3", {"Type=dialog", "BackColor=#141a22", "TextColor=#cfe6f5", "HighlightColor=#2f6f96",
                            "AlternateColor=#1a222c"});
}

// The playlist's row icons side by side: audio, video, image; and the list's colours.
void PlayListLook()
{
    const int n = 16;
    // One picture holds the three icons, each 16 pixels wide, so the offsets n and 2 * n below
    // select the second and the third cell.
    QImage img(n * 3, n, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // Audio: a note.
    p.setPen(Qt::NoPen);
    p.setBrush(kLcdText);
    p.drawEllipse(QRectF(2, 10, 5, 4));
    p.drawEllipse(QRectF(9, 9, 5, 4));
    p.drawRect(QRectF(6, 3, 1.5, 9));
    p.drawRect(QRectF(13, 2, 1.5, 9));
    p.drawRect(QRectF(6, 2, 8.5, 2));
    // Video: a film frame with a play mark.
    p.setBrush(Qt::NoBrush);
    // Pen and brush stay set from one shape to the next. Outlined shapes need the brush switched
    // off and filled ones the pen, or they would pick up the look of the shape before.
    p.setPen(QPen(kLcdText, 1.2));
    p.drawRoundedRect(QRectF(n + 1.5, 3.5, 13, 9), 1.5, 1.5);
    p.setPen(Qt::NoPen);
    p.setBrush(kLcdText);
    p.drawPath(Triangle(n + 6, 5.5, 5, 5, true));
    // Image: a frame with a hill and a sun.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(235, 245, 255), 1.2));
    p.drawRect(QRectF(2 * n + 1.5, 2.5, 13, 11));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(120, 200, 140));
    QPainterPath hill;
    hill.moveTo(2 * n + 2, 13);
    hill.lineTo(2 * n + 7, 7);
    hill.lineTo(2 * n + 14, 13);
    // The path is left open; filling closes it along the bottom.
    p.drawPath(hill);
    p.setBrush(QColor(250, 210, 90));
    p.drawEllipse(QRectF(2 * n + 9.5, 4, 3, 3));
    p.end();
    Save(img, "playlist_icons.png");
    // Count has to match the width of the picture: 48 pixels for 3 icons gives cells of 16. A
    // further icon means changing both.
    Section("imgListPlayListIcons", {"Type=imagelist", "Image=" + kFolder + "/playlist_icons.png", "Count=3"});
    Section("StaticColorListText", {"Type=colour", "Color=#cfe6f5"});
    Section("StaticColorListTextPlayed", {"Type=colour", "Color=#5f7486"});
    Section("StaticColorListTextPlaying", {"Type=colour", "Color=#ffc861"});
    Section("StaticColorListBackground", {"Type=colour", "Color=#0d1218"});
}

// This picture is only saved. No section is written for it, so the skin text does not name it.
void AboutArt()
{
    QImage img(460, 200, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 460, 200);
    g.setColorAt(0, QColor(18, 40, 58));
    g.setColorAt(1, QColor(8, 14, 20));
    p.fillRect(img.rect(), g);
    p.setPen(Qt::NoPen);
    // Six discs on one centre, largest first, with radii 90, 76, 62, 48, 34 and 20 and alpha
    // rising from 18 to 48. Since they lie over each other, the glow grows towards the middle.
    for (int i = 0; i < 6; ++i) {
        p.setBrush(QColor(127, 233, 255, 18 + i * 6));
        p.drawEllipse(QPointF(370, 100), 90 - i * 14, 90 - i * 14);
    }
    p.fillPath(Triangle(345, 70, 56, 60, true), QColor(235, 245, 255));
    QFont f(kFont);
    f.setBold(true);
    f.setPixelSize(26);
    p.setFont(f);
    p.setPen(QColor(235, 245, 255));
    p.drawText(QRect(24, 60, 300, 40), Qt::AlignLeft | Qt::AlignVCenter, "Zorvan");
    f.setPixelSize(16);
    f.setBold(false);
    p.setFont(f);
    p.setPen(kLcdText);
    p.drawText(QRect(24, 100, 300, 30), Qt::AlignLeft | Qt::AlignVCenter, "Media Player");
    p.end();
    Save(img, "about.png");
}

// Draws every picture and writes the skin file into g_out; returns the exit code.
int DrawSkin()
{
    // Sets the text anew rather than appending, so this has to come before the first call that
    // writes a section.
    g_ini = "; The default skin of Zorvan Media Player, drawn by MakeDefaultSkin.\n\n";
    MainWindow();
    PlayListLook();
    // Title strip buttons.
    Button("btnHelp", 7001, 424, 5, 18, TextGlyph("?", 0.6), true);
    Button("btnMinimize", 7003, 448, 5, 18, Minimise(), true);
    Button("btnClose", 7002, 472, 5, 18, Close(), true, true, QColor(170, 80, 70));
    // The display's contents.
    Indicator("imgPlay", 22, 36, 72, 16, QString::fromUtf8("\u25B6 PLAY"), false);
    // The play, pause and stop indicators share one spot. Only the stop one starts visible, so the
    // display opens with "STOP".
    Indicator("imgPause", 22, 36, 72, 16, QString::fromUtf8("\u275A\u275A PAUSE"), false);
    Indicator("imgStop", 22, 36, 72, 16, QString::fromUtf8("\u25A0 STOP"), true);
    // The first half goes into the section and file name, with an underscore for the point, the
    // second into the visible text: "0_5" and "0.5" give imgFwd0_5 showing "0.5x". Normal speed
    // has no entry.
    const std::pair<const char*, const char*> rates[] = {
        {"0_5", "0.5"}, {"0_75", "0.75"}, {"1_5", "1.5"}, {"2_0", "2"}, {"3_0", "3"},
        {"4_0", "4"},   {"8_0", "8"},     {"16_0", "16"}, {"32_0", "32"}};
    for (const auto& [suffix, label] : rates) {
        Indicator(QString("imgFwd") + suffix, 22, 36, 72, 16, QString::fromUtf8("\u25B6\u25B6 ") + label + "x", false);
        Indicator(QString("imgBack") + suffix, 22, 36, 72, 16, QString::fromUtf8("\u25C0\u25C0 ") + label + "x", false);
    }
    Indicator("imgFileMode", 22, 72, 40, 14, "FILE", true, 10);
    Indicator("imgDVDMode", 22, 72, 40, 14, "DVD", false, 10);
    Indicator("imgDLNAMode", 64, 72, 40, 14, "DLNA", false, 10);
    Text("strTime", 110, 34, 196, 38, "00:00:00", 22, "right");
    Text("strTitle", 238, 74, 16, 14, "", 8, "left");
    Text("strChapter", 286, 74, 24, 14, "", 8, "left");
    // Volume and the small buttons right of the display.
    Button("btnMute", 7018, 324, 32, 24, Speaker(false), false);
    // Lies exactly over btnMute and starts hidden. The two differ in command id and glyph; btnPlay
    // and btnPause share a place in the same way.
    Button("btnMuted", 7030, 324, 32, 24, Speaker(true), false, false);
    Slider("SliderVolume", 354, 37, 134, 14);
    Button("btnRepeat", 7016, 324, 64, 24, Repeat(), false);
    Button("btnFullScreen", 7014, 352, 64, 24, FullScreen(), false);
    Button("btnOptions", 7015, 380, 64, 24, Options(), false);
    Button("btnSource", 7009, 408, 64, 24, Folder(), false);
    Button("btnEject", 7010, 436, 64, 24, Eject(), false);
    Button("btnNetwork", 7019, 464, 64, 24, TextGlyph("NET", 0.3), false);
    // Seek slider and the transport buttons.
    Slider("SliderSeek", 14, 100, 474, 14);
    Button("btnPrev", 7006, 14, 124, 36, Skip(false), true);
    // The larger button starts 4 pixels higher than its neighbours so that the centres line up:
    // 120 + 22 and 124 + 18 are both 142.
    Button("btnPlay", 7000, 54, 120, 44, Play(), true, true, QColor(60, 150, 120));
    Button("btnPause", 7005, 54, 120, 44, Pause(), true, false, QColor(60, 150, 120));
    Button("btnStop", 7008, 102, 124, 36, Stop(), true);
    Button("btnNext", 7007, 142, 124, 36, Skip(true), true);
    // DVD row and the chapter slider under it.
    struct Small {
        const char* name;
        int command;
        Glyph glyph;
    };
    const Small dvd[] = {
        {"btnPrevFrame", 7024, Frame(false)},   {"btnNextFrame", 7025, Frame(true)},
        {"btnBackSpeed", 7020, Speed(false)},   {"btnFwdSpeed", 7021, Speed(true)},
        {"btnDvdMenu", 7027, TextGlyph("MENU", 0.26)}, {"btnLanguage", 7028, TextGlyph("AUD", 0.3)},
        {"btnSubtitles", 7026, TextGlyph("SUB", 0.3)}, {"btnAngle", 7017, TextGlyph("ANG", 0.3)},
        {"btnGoToBookmark", 7022, TextGlyph("BM", 0.34)}, {"btnAddBookmark", 7023, TextGlyph("+BM", 0.3)},
    };
    // The ten buttons of 26 pixels stand 30 apart, so the last starts at 462 and ends at 488,
    // level with the slider below. An eleventh would end at 518, outside the 502 pixel window.
    int x = 192;
    for (const Small& s : dvd) {
        Button(s.name, s.command, x, 122, 26, s.glyph, false, true, QColor(96, 100, 150));
        x += 30;
    }
    Slider("SliderChapter", 192, 154, 296, 12);
    FrameStrips();
    AboutArt();

    // The file is written last because the text is complete only when all the calls above have
    // added their sections. Truncate drops what an earlier run left in it.
    QFile ini(g_out + "/ZorvanMediaPlayer.smf");
    if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "cannot write the skin file\n");
        return 1;
    }
    ini.write(g_ini.toUtf8());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    // Qt removes the options it knows from argc when the application object is built, so the count
    // is checked after that and covers only the program name and the folder.
    if (argc != 2) {
        std::fprintf(stderr, "usage: MakeDefaultSkin <output folder>\n");
        return 2;
    }
    g_out = QString::fromLocal8Bit(argv[1]);
    // mkpath creates all missing parents as well, so the output folder itself need not exist, and
    // it also succeeds when the folders are already there.
    if (!QDir().mkpath(g_out + "/" + kFolder)) {
        std::fprintf(stderr, "cannot make %s/%s\n", argv[1], qPrintable(kFolder));
        return 1;
    }
    // Qt's raster painting and image conversions split large pictures between the threads of
    // its global pool, unless the caller is one of them; the pool's hand-offs are not visible to
    // the thread sanitizer, which then reports them as races. Drawing on a thread of that pool
    // keeps all of it on one thread, and the skin is drawn the same either way. The result comes
    // back through a future, a hand-off the sanitizer does see.
    std::promise<int> drawn;
    std::future<int> result = drawn.get_future();
    // The task holds the promise by reference, so the promise must outlive it.
    QThreadPool::globalInstance()->start([&drawn] { drawn.set_value(DrawSkin()); });
    const int status = result.get();
    // get can return while set_value is still finishing on the pool thread. Waiting for the pool
    // keeps the promise alive until the task has really ended.
    QThreadPool::globalInstance()->waitForDone();
    return status;
}
