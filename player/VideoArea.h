#pragma once
// The video window's video area (control 1001): the widget that stands for the media editor's
// video child window. It keeps the window record the editor takes over (its rectangle follows
// the widget's) and paints the pictures that the windowless mixing renderer hands its frame sink.
//
// Contract
// - The widget and its records live on the user-interface thread.
// - OnFrame is called on the renderer's streaming thread (and on the UI thread for a repaint).
//   It copies the picture into one slot and asks for a paint by a queued call: the latest
//   picture wins, an unpainted one is overwritten, so nothing queues up behind a slow paint.
// - The owner unhooks the sink from the renderer (SetFrameSink(nullptr)) before the widget goes.
#include "platform/dshow/DShow.h"
#include "platform/dshow/ffmpeg/FilterInterfaces.h"
#include "platform/win/Window.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include <QImage>
#include <QWidget>

class CVideoArea final : public QWidget, public platform::dshow::IVideoFrameSink {
public:
    explicit CVideoArea(QWidget* parent);
    ~CVideoArea() override;

    // The record the editor takes over as its video child window, and its parent (the video
    // window's client area).
    platform::win::Window* Record() { return &m_record; }
    // Places the widget and its record over the whole client area of the given size.
    void FitClient(int width, int height);
    // Forgets the picture shown (the area paints black until the next one).
    void ClearPicture();

    void OnFrame(const platform::dshow::VideoFrame& frame) override;

    // Pictures the renderer presented (from its streaming thread), pictures it sent again for
    // a repaint, and paints that showed a picture, since the widget was made.
    uint64_t FramesReceived() const { return m_received.load(); }
    uint64_t Repaints() const { return m_repaints; }
    // Presented pictures that came later in the file than the one before: the pictures of a
    // play in order, without the first picture shown again by a stop, a rewind or a seek back.
    uint64_t FramesForward() const { return m_forward.load(); }
    uint64_t FramesPainted() const { return m_painted; }
    // What the last paint drew, the widget's size (tests look at its pixels).
    QImage LastPaint() const { return m_lastPaint; }
    // Called once on the first picture handed to the sink, on the thread that hands it.
    void SetFirstFrameHook(std::function<void()> hook) { m_firstFrameHook = std::move(hook); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Picture {
        platform::dshow::GUID subtype{};
        int width = 0, height = 0;
        bool bottomUp = false;
        uint32_t aspectX = 0, aspectY = 0;
        std::vector<uint8_t> data;
    };
    // Converts `p` into an RGB32 image of `size` (nearest sample: only what is shown is read).
    static QImage Convert(const Picture& p, QSize size);

    platform::win::Window m_client;
    platform::win::Window m_record;
    std::mutex m_lock;            // guards m_slot and m_fresh
    Picture m_slot;
    bool m_fresh = false;
    std::atomic<bool> m_paintQueued{false};
    std::atomic<uint64_t> m_received{0};
    std::atomic<uint64_t> m_forward{0};
    int64_t m_lastTime = 0;       // streaming thread
    Picture m_shown;              // UI thread
    bool m_hasPicture = false;
    uint64_t m_painted = 0;
    uint64_t m_repaints = 0;     // UI thread
    QImage m_lastPaint;
    std::function<void()> m_firstFrameHook;
};
