#pragma once
// WM_COPYDATA reception of a registered window class on the Qt event loop.
//
// The event loop watches the class's listening socket and every accepted connection; frames are
// collected as their bytes arrive, so a slow or stalled sender never blocks the user interface.
// A connection whose frame is not whole within kCopyDataLimit is dropped; at most
// kMaxConnections are collected at once (more are closed at once). The handler runs on the
// receiver's thread with the complete frame; its result is written back as the LRESULT.
// The receiver belongs to the thread that made it; destroying it unregisters the class.
#include "platform/win/CopyData.h"

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace platform::ui {

class CopyDataReceiver {
public:
    using Handler = std::function<platform::win::LRESULT(uint32_t dwData, const std::vector<std::byte>& data)>;
    static constexpr size_t kMaxConnections = 16;

    // Takes the registered class; `context` (not owned) carries the notifiers and must outlive
    // nothing here: the receiver stops when either ends.
    CopyDataReceiver(std::unique_ptr<platform::win::ClassWindow> window, Handler handler, QObject* context);
    ~CopyDataReceiver();
    CopyDataReceiver(const CopyDataReceiver&) = delete;
    CopyDataReceiver& operator=(const CopyDataReceiver&) = delete;

    const platform::win::ClassWindow& Window() const { return *m_window; }
    size_t OpenConnections() const { return m_connections.size(); }

private:
    struct Connection {
        std::unique_ptr<platform::win::CopyDataConnection> data;
        QPointer<QSocketNotifier> notifier;   // children of the context, which may end first
        QPointer<QTimer> limit;
    };
    void OnAccept();
    void OnReadable(int id);
    void Drop(int id);

    std::unique_ptr<platform::win::ClassWindow> m_window;
    Handler m_handler;
    QObject* m_context;
    QPointer<QSocketNotifier> m_listener;
    std::map<int, Connection> m_connections;
    int m_nextId = 1;
};

} // namespace platform::ui
