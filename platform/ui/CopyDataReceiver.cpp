#include "platform/ui/CopyDataReceiver.h"

#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

namespace platform::ui {

using platform::win::CopyDataConnection;

CopyDataReceiver::CopyDataReceiver(std::unique_ptr<platform::win::ClassWindow> window, Handler handler,
                                   QObject* context)
    : m_window(std::move(window)), m_handler(std::move(handler)), m_context(context)
{
    m_listener = new QSocketNotifier(m_window->ListenFd(), QSocketNotifier::Read, m_context);
    QObject::connect(m_listener, &QSocketNotifier::activated, m_context, [this] { OnAccept(); });
}

CopyDataReceiver::~CopyDataReceiver()
{
    while (!m_connections.empty())
        Drop(m_connections.begin()->first);
    if (m_listener) {
        m_listener->setEnabled(false);
        m_listener->deleteLater();
    }
}

void CopyDataReceiver::OnAccept()
{
    for (;;) {
        int fd = m_window->Accept();
        if (fd < 0)
            return;
        if (m_connections.size() >= kMaxConnections) {
            ::close(fd);   // a flood: the senders see the connection end without a reply
            continue;
        }
        const int id = m_nextId++;
        Connection c;
        c.data = std::make_unique<CopyDataConnection>(fd);
        c.notifier = new QSocketNotifier(fd, QSocketNotifier::Read, m_context);
        QObject::connect(c.notifier, &QSocketNotifier::activated, m_context, [this, id] { OnReadable(id); });
        c.limit = new QTimer(m_context);
        c.limit->setSingleShot(true);
        QObject::connect(c.limit, &QTimer::timeout, m_context, [this, id] { Drop(id); });
        c.limit->start(static_cast<int>(platform::win::kCopyDataLimit.count()));
        m_connections.emplace(id, std::move(c));
        // Bytes may already be waiting.
        OnReadable(id);
    }
}

void CopyDataReceiver::OnReadable(int id)
{
    auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    CopyDataConnection& c = *it->second.data;
    switch (c.Feed()) {
    case CopyDataConnection::State::Reading:
        return;
    case CopyDataConnection::State::Closed:
        Drop(id);
        return;
    case CopyDataConnection::State::Complete:
        break;
    }
    // The connection leaves the watch before the handler runs: a handler that spins the event
    // loop (a message box) must not see this frame again.
    auto data = std::move(it->second.data);
    Drop(id);
    const platform::win::LRESULT result = m_handler ? m_handler(data->dwData(), data->Data()) : 0;
    data->Reply(result);
}

void CopyDataReceiver::Drop(int id)
{
    auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    Connection c = std::move(it->second);
    m_connections.erase(it);
    // Notifier first, fd after: a notifier must never watch a closed descriptor.
    if (c.notifier) {
        c.notifier->setEnabled(false);
        c.notifier->deleteLater();
    }
    if (c.limit) {
        c.limit->stop();
        c.limit->deleteLater();
    }
    c.data.reset();
}

} // namespace platform::ui
