#pragma once
// A window's message queue on the Qt event loop: any thread posts, the handler runs on the
// thread of the context object (the window's), in posting order. Once the context object is
// destroyed or Close() was called, posts are refused (false), as for a destroyed window.
#include "platform/win/Messages.h"

#include <QObject>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace platform::ui {

class QtMessageTarget final : public platform::win::MessageTarget {
public:
    using Handler = std::function<void(const platform::win::Message&)>;
    // `context` is not owned; the handler runs on its thread.
    QtMessageTarget(QObject* context, Handler handler);
    bool PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
    void Close();

private:
    struct Shared {
        std::mutex lock;
        bool closed = false;
        Handler handler;
    };
    QObject* m_context;   // valid while the shared state is not closed
    std::shared_ptr<Shared> m_shared;
};

} // namespace platform::ui
