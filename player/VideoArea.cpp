/*
 * Takes decoded pictures from the renderer and paints the latest one, scaled and letter-boxed,
 * into the widget. OnFrame copies a picture into m_slot under m_lock and queues an update;
 * paintEvent swaps the slot into m_shown, and Convert turns it into RGB at the size needed. Only
 * m_slot and m_fresh are shared under the lock, so the slow conversion runs without holding up the
 * streaming thread.
 */
#include "player/VideoArea.h"

#include <QMetaObject>
#include <QPainter>
#include <QThread>

#include <algorithm>
#include <cstring>

using namespace platform::dshow;

namespace {

// The sums are scaled by 256, and the added 128 rounds before the shift. With u = v = 128, y = 16
// gives 0 and y = 235 gives (219 * 298 + 128) >> 8 = 255; results outside 0 to 255 are clamped.
inline uint32_t Rgb(int y, int u, int v)
{
    // BT.601 limited range, in integers.
    const int c = (y - 16) * 298, d = u - 128, e = v - 128;
    auto clamp = [](int x) { return static_cast<uint32_t>(std::clamp(x >> 8, 0, 255)); };
    return 0xFF000000u | clamp(c + 409 * e + 128) << 16 | clamp(c - 100 * d - 208 * e + 128) << 8 |
           clamp(c + 516 * d + 128);
}

} // namespace

CVideoArea::CVideoArea(QWidget* parent)
    : QWidget(parent), m_client(nullptr, platform::win::RECT{0, 0, 0, 0}),
      m_record(&m_client, platform::win::RECT{0, 0, 0, 0},
               platform::win::WS_CHILD | platform::win::WS_VISIBLE | platform::win::WS_CLIPSIBLINGS, 1001)
{
    setObjectName(QStringLiteral("VideoArea"));
    // paintEvent covers the whole widget, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

CVideoArea::~CVideoArea() = default;

void CVideoArea::FitClient(int width, int height)
{
    const platform::win::RECT r{0, 0, width, height};
    m_client.SetWindowPos(r, platform::win::SWP_NOACTIVATE);
    m_record.SetWindowPos(r, platform::win::SWP_NOACTIVATE);
    setGeometry(0, 0, width, height);
    update();
}

void CVideoArea::ClearPicture()
{
    {
        std::lock_guard lock(m_lock);
        // Drops a picture still waiting in the slot, which the next paint would otherwise bring
        // back.
        m_fresh = false;
    }
    m_hasPicture = false;
    update();
}

void CVideoArea::OnFrame(const VideoFrame& frame)
{
    if (frame.width <= 0 || frame.height <= 0 || !frame.data || frame.size <= 0)
        return;
    {
        std::lock_guard lock(m_lock);
        m_slot.subtype = frame.subtype;
        m_slot.width = frame.width;
        m_slot.height = frame.height;
        m_slot.bottomUp = frame.bottomUp;
        m_slot.aspectX = frame.aspectX;
        m_slot.aspectY = frame.aspectY;
        m_slot.data.assign(frame.data, frame.data + frame.size);   // reuses the slot's buffer
        m_fresh = true;
    }
    // A repaint re-sends the picture on the owner's thread: it is not a new frame.
    if (QThread::currentThread() == thread()) {
        ++m_repaints;
    } else {
        // Adding the segment's start makes times comparable across seeks: start 400 in a segment
        // from 10000 counts as 10400.
        const int64_t time = frame.start + frame.segmentStart;
        if (m_received == 0 || time > m_lastTime)
            ++m_forward;
        m_lastTime = time;
        // fetch_add returns the old count, so only the first presented picture runs the hook;
        // repaints never reach this point.
        if (m_received.fetch_add(1) == 0 && m_firstFrameHook)
            m_firstFrameHook();
    }
    // One paint request in flight at most: a picture that comes before it is painted replaces
    // the one waiting.
    if (!m_paintQueued.exchange(true))
        QMetaObject::invokeMethod(this, [this] {
            // Cleared before the update, so a picture arriving from here on can queue a request of
            // its own.
            m_paintQueued = false;
            update();
        }, Qt::QueuedConnection);
}

QImage CVideoArea::Convert(const Picture& p, QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    const int w = p.width, h = p.height;
    const size_t lumaSize = size_t(w) * h;
    const size_t chromaSize = size_t((w + 1) / 2) * ((h + 1) / 2);
    const bool planar = p.subtype == MEDIASUBTYPE_IYUV || p.subtype == MEDIASUBTYPE_YV12;
    // Odd sizes round the chroma up: 5 x 3 planar needs 15 + 2 * 6 = 27 bytes, and YUY2 needs 3
    // pairs * 4 bytes * 3 rows = 36. An unknown subtype gives 0 and, like a buffer that is too
    // short, a black image.
    const size_t needed = planar ? lumaSize + 2 * chromaSize
                          : p.subtype == MEDIASUBTYPE_YUY2 ? size_t((w + 1) / 2) * 4 * h
                          : p.subtype == MEDIASUBTYPE_RGB32 ? lumaSize * 4 : 0;
    if (needed == 0 || p.data.size() < needed) {
        image.fill(Qt::black);
        return image;
    }
    const uint8_t* d = p.data.data();
    // Source columns are worked out once for all rows: at 1920 wide shown at 640, column 100 reads
    // sample 300.
    std::vector<int> xs(size.width());
    for (int x = 0; x < size.width(); ++x)
        xs[x] = int(int64_t(x) * w / size.width());
    for (int y = 0; y < size.height(); ++y) {
        const int sy = int(int64_t(y) * h / size.height());
        auto* out = reinterpret_cast<uint32_t*>(image.scanLine(y));
        if (planar) {
            const uint8_t* Y = d + size_t(sy) * w;
            const uint8_t* U = d + lumaSize + size_t(sy / 2) * ((w + 1) / 2);
            const uint8_t* V = U + chromaSize;
            // YV12 stores the V plane before the U plane, IYUV the other way round.
            if (p.subtype == MEDIASUBTYPE_YV12)
                std::swap(U, V);
            for (int x = 0; x < size.width(); ++x)
                out[x] = Rgb(Y[xs[x]], U[xs[x] / 2], V[xs[x] / 2]);
        } else if (p.subtype == MEDIASUBTYPE_YUY2) {
            const uint8_t* row = d + size_t(sy) * ((w + 1) / 2) * 4;
            for (int x = 0; x < size.width(); ++x) {
                const uint8_t* pair = row + (xs[x] / 2) * 4;
                // Four bytes Y0 U Y1 V describe two pixels: an odd column takes byte 2 for its
                // luma and shares U and V with its neighbour.
                out[x] = Rgb(pair[(xs[x] & 1) * 2], pair[1], pair[3]);
            }
        } else {
            // Bottom-up pictures store the last row first: with h = 480, shown row 0 is stored row
            // 479.
            const int row = p.bottomUp ? h - 1 - sy : sy;
            const auto* in = reinterpret_cast<const uint32_t*>(d + size_t(row) * w * 4);
            for (int x = 0; x < size.width(); ++x)
                out[x] = 0xFF000000u | in[xs[x]];
        }
    }
    return image;
}

void CVideoArea::paintEvent(QPaintEvent*)
{
    {
        std::lock_guard lock(m_lock);
        if (m_fresh) {
            // The swap exchanges buffers instead of copying pixels, and the old one returns to the
            // slot for reuse. Without a fresh picture m_shown stays, so an expose or resize draws
            // it again.
            std::swap(m_shown, m_slot);
            m_fresh = false;
            m_hasPicture = true;
        }
    }
    QImage canvas(size(), QImage::Format_RGB32);
    canvas.fill(Qt::black);
    if (m_hasPicture && width() > 0 && height() > 0) {
        // Letter-boxed: the picture's shape kept inside the area, centred.
        double aspect = m_shown.aspectX && m_shown.aspectY ? double(m_shown.aspectX) / m_shown.aspectY
                                                           : double(m_shown.width) / m_shown.height;
        // Fits the width first, then the height if that is too tall. A 16:9 picture in 800 x 600
        // becomes 800 x 450 with 75 rows of black above; in 800 x 400 it becomes 711 x 400.
        int dw = width(), dh = int(width() / aspect + 0.5);
        if (dh > height()) {
            dh = height();
            dw = int(height() * aspect + 0.5);
        }
        // An extreme aspect can round one side down to 0, which leaves nothing to convert.
        if (dw > 0 && dh > 0) {
            QPainter p(&canvas);
            p.drawImage((width() - dw) / 2, (height() - dh) / 2, Convert(m_shown, QSize(dw, dh)));
        }
        ++m_painted;
    }
    QPainter(this).drawImage(0, 0, canvas);
    m_lastPaint = canvas;
}
