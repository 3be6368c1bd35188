// Draws the browser's pictures: the item icons 950 to 954 and the toolbar's four images, as
// 16 by 16 PNG files in "Lanbrowse.images/" under the folder given on the command line. All of
// it is painted here with QPainter, so the pictures are reproducible from source.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>
#include <functional>

namespace {

// Turns nine painter functions into small picture files. main makes the output folder, then hands
// Draw a numeric id and a painter function for each picture; the id becomes the file name. Draw
// supplies a clear canvas, runs the function on it, shrinks the result and saves it. The painter
// functions share only the ink colour and the Pen helper, and each sets its own pens and brushes,
// so their order does not matter. Within one function order does matter, since later shapes cover
// earlier ones.
constexpr int kSide = 16;
const QColor kInk(40, 48, 60);

// Everything is drawn on a 64-unit grid and scaled down, so the shapes stay smooth.
bool Draw(const QString& folder, int id, const std::function<void(QPainter&)>& paint)
{
    // The side is 16 * 4 = 64 pixels, so one drawing unit is one pixel here and a quarter of a
    // pixel in the saved picture.
    QImage big(kSide * 4, kSide * 4, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, so it must be cleared before painting.
    big.fill(Qt::transparent);
    {
        // The inner block ends the painter before the image is read for scaling.
        QPainter p(&big);
        p.setRenderHint(QPainter::Antialiasing);
        paint(p);
    }
    const QImage small = big.scaled(kSide, kSide, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return small.save(folder + "/" + QString::number(id) + ".png");
}

QPen Pen(QColor c, double w) { return QPen(c, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin); }

void Picture(QPainter& p)
{
    p.setPen(Pen(kInk, 3));
    p.setBrush(QColor(150, 205, 250));
    p.drawRoundedRect(QRectF(4, 10, 56, 44), 4, 4);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(250, 200, 40));
    p.drawEllipse(QPointF(44, 23), 6, 6);
    // The hills stop at y 52 because the frame's 3-unit outline, centred on y 54, starts at 52.5;
    // going lower would paint over it.
    QPainterPath hills;
    hills.moveTo(6, 52);
    hills.lineTo(22, 30);
    hills.lineTo(34, 44);
    hills.lineTo(42, 36);
    hills.lineTo(58, 52);
    hills.closeSubpath();
    p.setBrush(QColor(60, 150, 70));
    p.drawPath(hills);
}

void Film(QPainter& p)
{
    p.setPen(Pen(kInk, 3));
    p.setBrush(QColor(70, 70, 80));
    p.drawRoundedRect(QRectF(8, 4, 48, 56), 3, 3);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(235, 235, 240));
    // Runs for y = 9, 19, 29, 39 and 49, giving five holes a side; the last ends at 54, inside the
    // frame's bottom at 60.
    for (int y = 9; y < 56; y += 10) {
        p.drawRect(QRectF(11, y, 6, 5));
        p.drawRect(QRectF(47, y, 6, 5));
    }
    p.setBrush(QColor(120, 180, 240));
    p.drawRect(QRectF(21, 9, 22, 20));
    p.drawRect(QRectF(21, 35, 22, 20));
}

void Note(QPainter& p, QColor colour)
{
    p.setPen(Pen(colour.darker(160), 5));
    p.drawLine(QPointF(26, 46), QPointF(26, 10));
    p.drawLine(QPointF(50, 40), QPointF(50, 6));
    p.setBrush(colour.darker(160));
    p.drawPolygon(QPolygonF({QPointF(26, 10), QPointF(50, 4), QPointF(50, 14), QPointF(26, 20)}));
    p.setPen(Pen(kInk, 2));
    p.setBrush(colour);
    // The heads come last so that they cover the lower ends of the stems.
    p.drawEllipse(QPointF(18, 48), 10, 8);
    p.drawEllipse(QPointF(42, 42), 10, 8);
}

void Playlist(QPainter& p)
{
    p.setPen(Pen(kInk, 3));
    p.setBrush(QColor(250, 250, 245));
    p.drawRoundedRect(QRectF(6, 4, 52, 56), 4, 4);
    p.setPen(Pen(QColor(90, 100, 120), 4));
    for (int y = 16; y <= 28; y += 12)
        p.drawLine(QPointF(14, y), QPointF(50, y));
    // This line stops at x 30 to leave room for the note head, which spans x 31 to 45.
    p.drawLine(QPointF(14, 40), QPointF(30, 40));
    p.setPen(Pen(QColor(200, 80, 40), 4));
    p.drawLine(QPointF(44, 52), QPointF(44, 34));
    p.setPen(Pen(kInk, 2));
    p.setBrush(QColor(230, 110, 60));
    p.drawEllipse(QPointF(38, 52), 7, 5);
}

void Document(QPainter& p)
{
    QPainterPath page;
    page.moveTo(12, 4);
    page.lineTo(40, 4);
    page.lineTo(54, 18);
    page.lineTo(54, 60);
    page.lineTo(12, 60);
    page.closeSubpath();
    p.setPen(Pen(kInk, 3));
    p.setBrush(QColor(245, 245, 250));
    p.drawPath(page);
    p.setBrush(QColor(200, 205, 215));
    p.drawPolygon(QPolygonF({QPointF(40, 4), QPointF(40, 18), QPointF(54, 18)}));
    p.setPen(Pen(QColor(140, 150, 165), 3));
    for (int y = 28; y <= 50; y += 8)
        p.drawLine(QPointF(20, y), QPointF(46, y));
}

void AddToPlayer(QPainter& p)
{
    p.setPen(Pen(kInk, 3));
    p.setBrush(QColor(60, 160, 90));
    p.drawPolygon(QPolygonF({QPointF(6, 8), QPointF(42, 30), QPointF(6, 52)}));
    p.setPen(Pen(QColor(30, 90, 200), 8));
    p.drawLine(QPointF(48, 36), QPointF(48, 60));
    p.drawLine(QPointF(36, 48), QPointF(60, 48));
}

void Refresh(QPainter& p)
{
    p.setPen(Pen(QColor(30, 120, 60), 7));
    p.setBrush(Qt::NoBrush);
    // QPainter takes angles in sixteenths of a degree, counter-clockwise from three o'clock. The
    // arc runs from 60 to 340 degrees; its start, near (43, 13), lies under the arrowhead drawn
    // below.
    p.drawArc(QRectF(10, 10, 44, 44), 60 * 16, 280 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(30, 120, 60));
    p.drawPolygon(QPolygonF({QPointF(36, 0), QPointF(54, 12), QPointF(34, 22)}));
}

void Help(QPainter& p)
{
    p.setPen(Pen(kInk, 3));
    p.setBrush(QColor(40, 110, 210));
    p.drawEllipse(QRectF(4, 4, 56, 56));
    QFont font("DejaVu Sans");
    // In canvas units: 44 comes out about 11 pixels high after scaling.
    font.setPixelSize(44);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(4, 4, 56, 56), Qt::AlignCenter, "?");
}

void Close(QPainter& p)
{
    p.setPen(Pen(QColor(190, 40, 40), 10));
    p.drawLine(QPointF(12, 12), QPointF(52, 52));
    p.drawLine(QPointF(52, 12), QPointF(12, 52));
}

} // namespace

int main(int argc, char** argv)
{
    // Text drawing needs the application object. It also removes the options Qt itself recognises
    // from argc, so it has to precede the argument count check.
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: MakeBrowserImages OUTPUT_FOLDER\n");
        return 1;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]) + "/Lanbrowse.images";
    // mkpath also succeeds when the folder already exists, so the program can be run again.
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "MakeBrowserImages: cannot make %s\n", qPrintable(folder));
        return 1;
    }
    bool ok = true;
    // Draw stands left of && so that it runs even after an earlier failure; swapping the operands
    // would skip the remaining pictures.
    ok = Draw(folder, 950, Picture) && ok;
    ok = Draw(folder, 951, Film) && ok;
    ok = Draw(folder, 952, [](QPainter& p) { Note(p, QColor(240, 170, 40)); }) && ok;
    ok = Draw(folder, 953, Playlist) && ok;
    ok = Draw(folder, 954, Document) && ok;
    ok = Draw(folder, 32780, AddToPlayer) && ok;
    ok = Draw(folder, 32775, Refresh) && ok;
    ok = Draw(folder, 32777, Help) && ok;
    ok = Draw(folder, 32779, Close) && ok;
    if (!ok) {
        std::fprintf(stderr, "MakeBrowserImages: a picture could not be written under %s\n", qPrintable(folder));
        return 1;
    }
    return 0;
}
