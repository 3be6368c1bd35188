#pragma once
// Posted window messages without windows.
//
// A MessageTarget stands for a window that receives posted messages. The GUI programs bind
// one to the Qt event loop; the service and the tests use MessageQueue, a plain queue that a
// thread drains. Owners hold targets by shared_ptr; whoever only posts to a target keeps a
// weak_ptr (a `WindowRef`), so "the window still exists" is a lock() that succeeds.
//
// PostMessage never blocks and never runs the receiver's code on the caller's thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace platform::win {

inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_COPYDATA = 0x004A;
inline constexpr uint32_t WM_TIMER = 0x0113;
inline constexpr uint32_t WM_USER = 0x0400;
inline constexpr uint32_t WM_APP = 0x8000;

struct Message {
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
};

class MessageTarget {
public:
    virtual ~MessageTarget() = default;
    // Queues the message for the target's thread; false when the target no longer accepts.
    virtual bool PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
};

using WindowPtr = std::shared_ptr<MessageTarget>;
using WindowRef = std::weak_ptr<MessageTarget>;

// Posts to a window known only by reference; false when it no longer exists.
bool PostMessage(const WindowRef& window, uint32_t message, uintptr_t wParam, intptr_t lParam);
bool IsWindow(const WindowRef& window);

// A thread's message queue: any thread posts, the owning thread takes messages in order.
class MessageQueue final : public MessageTarget {
public:
    bool PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
    // Waits up to `milliseconds` (INFINITE: no limit) for a message; false on time-out.
    bool GetMessage(Message& out, uint32_t milliseconds = 0xFFFFFFFFu);
    bool PeekMessage(Message& out);
    size_t Size() const;
    // Runs `handler` for every message until WM_QUIT arrives; returns WM_QUIT's wParam.
    uintptr_t Run(const std::function<void(const Message&)>& handler);
    // Refuse further posts (a destroyed window).
    void Close();

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Message> m_messages;
    bool m_closed = false;
};

} // namespace platform::win
