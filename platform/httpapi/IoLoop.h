#pragma once
// One I/O loop of the HTTP server: a thread with an epoll set of its own and the connections
// it owns. The server runs several loops so that transfers use several cores and a file that
// is read from disk under sendfile holds up only the connections of its own loop.
//
// Ownership and threads
// - A connection belongs to exactly one loop for its whole life and is touched only on that
//   loop's thread, so its state machine stays single-threaded. The loop's connection table,
//   epoll set and limits are likewise its thread's alone.
// - Other threads reach a loop through its command queue: Post hands over work and returns;
//   Call waits for the result (run in place on the loop's own thread). A loop thread never
//   waits for another loop (Call from one would deadlock two loops that call each other), so
//   work that one loop has for another is posted.
// - Commands run in the order they were posted, whichever threads posted them.
#include "platform/httpapi/HttpApi.h"
#include "platform/httpapi/HttpConnection.h"
#include "platform/win/Sync.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace platform::httpapi {

class IoLoop;

// A search for the connection that makes room at the cap: it visits every loop once, keeping
// the longest-held sheddable connection it has seen, and then asks that connection's loop to
// close it. Each loop only knows its own connections, so closing the oldest of whichever loop
// is asked first could close a client that has only just arrived.
struct ShedSearch {
    HTTP_CONNECTION_ID keep = 0;   // the newest connection when the search began
    size_t visitsLeft = 0;
    HTTP_CONNECTION_ID best = 0;   // 0 while none was found
    uint64_t bestAcceptedMs = 0;
    unsigned retries = 0;          // new searches allowed when the choice is no longer sheddable
};

// What a loop needs from the server it belongs to, called on the loop's thread.
class LoopHost : public ConnectionHost {
public:
    // A listening socket this loop watches (WatchListener) has clients waiting.
    virtual void OnListenerReady(IoLoop& loop, uint64_t listenerId, uint64_t nowMs) = 0;
    // The loop's timer tick, after its connections' time-outs were applied.
    virtual void OnTick(IoLoop& loop, uint64_t nowMs) = 0;
    // A connection handed over to this loop is gone (closed, refused or dropped at stop).
    virtual void OnConnectionGone(uint64_t listenerId, const HttpTransportAddresses& addresses) = 0;
    // Loop `fromIndex` found the server over its cap: a ShedSearch starts there, which may
    // search again `retries` times. The newest connection is never chosen: it is the client
    // that room is being made for.
    virtual void SeekShed(size_t fromIndex, unsigned retries) = 0;
    // Loop `fromIndex` has looked: the search goes on to the next loop.
    virtual void ContinueShed(size_t fromIndex, const ShedSearch& search) = 0;
    // Every loop has looked: the loop of `search.best` is to close it (IoLoop::ShedChosen).
    virtual void FinishShed(const ShedSearch& search) = 0;
};

class IoLoop {
public:
    // `openConnections` counts the connections of all loops: handed over and not yet closed.
    IoLoop(LoopHost& host, size_t index, std::atomic<size_t>& openConnections);
    ~IoLoop();
    IoLoop(const IoLoop&) = delete;
    IoLoop& operator=(const IoLoop&) = delete;

    // Makes the epoll set and starts the thread; ERROR_NOT_ENOUGH_MEMORY when either fails.
    uint32_t Start();
    // From another thread: runs the commands posted so far, ends the thread, then closes the
    // connections left. Later Post and Call calls fail. Harmless when not started or stopped.
    void Stop();

    // Any thread. False (the work is dropped unrun) once the loop stops.
    bool Post(std::function<void()> work);
    // Any thread but another loop's: the work's result, or ERROR_INVALID_HANDLE once stopped.
    uint32_t Call(const std::function<uint32_t()>& work);
    bool OnThread() const { return Current() == this; }
    // The loop whose thread is calling, or null on every other thread.
    static IoLoop* Current();
    size_t index() const { return m_index; }
    // Loop thread only: the server limits as of the loop's last timer tick.
    const HttpServerLimits& limits() const { return m_limits; }

    // Any thread: gives the accepted socket `fd` to this loop as connection `id`, counted
    // from now on. When the loop has stopped the socket is closed.
    void HandOver(int fd, HTTP_CONNECTION_ID id, uint64_t listenerId, const HttpTransportAddresses& addresses);

    // Loop thread only.
    // Connection `id` of this loop, now dropped; ignored when it has gone already.
    void CloseConnection(HTTP_CONNECTION_ID id);
    // Every connection of this loop accepted on one of `listenerIds`, now dropped.
    void CloseConnectionsOf(const std::vector<uint64_t>& listenerIds);
    // The caller's response for a request of connection `id` (see HttpConnection::QueueResponse);
    // `written` fails at once when the connection has gone.
    void QueueResponse(HTTP_CONNECTION_ID id, HTTP_REQUEST_ID request, OutputSegments&& segments, bool final,
                       bool closeAfter, HttpSendCompletion written);
    // A listening socket in this loop's epoll set; OnListenerReady reports its clients while
    // `accepting`. The socket stays the caller's; closing it takes it out of the set.
    // Returns 0 or the errno.
    int WatchListener(int fd, uint64_t listenerId, bool accepting);
    void SetListenerAccepting(int fd, uint64_t listenerId, bool accepting);
    // A ShedSearch's visit: while the server is over its cap, this loop's longest-held
    // sheddable connection becomes the choice if it was held longer, and the search goes on.
    void ShedVisit(ShedSearch search);
    // The search's end on the loop of its choice: closes it while the server is still over its
    // cap, or searches again when it is no longer sheddable.
    void ShedChosen(ShedSearch search);
    // Keeps the timer ticking while the loop has no connections (a paused accept waits on it).
    void SetTicking(bool ticking) { m_ticking = ticking; }

private:
    uint32_t Run();
    void RunCommands();
    void Adopt(int fd, HTTP_CONNECTION_ID id, uint64_t listenerId, const HttpTransportAddresses& addresses,
               uint64_t nowMs);
    void AfterEvents(HttpConnection& connection);
    // This loop's longest-held sheddable connection other than `keep`, or null.
    HttpConnection* OldestSheddable(HTTP_CONNECTION_ID keep);
    // Closes OldestSheddable(keep); false when there is none.
    bool ShedOne(HTTP_CONNECTION_ID keep);
    void CheckTimeouts(uint64_t nowMs);
    void CloseWhere(const std::function<bool(const HttpConnection&)>& match);

    LoopHost& m_host;
    const size_t m_index;
    std::atomic<size_t>& m_openConnections;

    // Fixed while the thread runs.
    int m_epoll = -1;
    int m_wake = -1;   // eventfd: commands are waiting
    platform::win::Handle m_thread;

    std::mutex m_commandLock;
    std::vector<std::function<void()>> m_commands;
    bool m_stopping = false;   // guarded by m_commandLock

    // Loop thread only (the stopping thread's once the thread has ended).
    std::unordered_map<HTTP_CONNECTION_ID, std::unique_ptr<HttpConnection>> m_connections;
    std::unordered_map<HTTP_CONNECTION_ID, uint32_t> m_interest;
    HttpServerLimits m_limits;
    size_t m_cap = 0;   // HttpConnectionCap of m_limits
    bool m_ticking = false;
    bool m_stop = false;
};

// Milliseconds of a monotonic clock.
uint64_t MonotonicMs();

} // namespace platform::httpapi
