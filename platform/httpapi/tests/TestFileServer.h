#pragma once
// A small server on the HTTP layer for the tests, built the way the media server uses the
// layer: one receive thread that takes requests from the queue (growing its buffer on
// ERROR_MORE_DATA) and a pool of workers that answer them.
//
//   GET, HEAD /files/<name>   the file of that name in the folder; "Range: bytes=a-b" or
//                             "bytes=a-" gives 206. Headers go first with the more-data flag,
//                             then the body from the file handle as a list of chunks.
//   any verb  /files/echo     200 with a text body: verb, raw URL, the NT header, body size
//   others                    501
// Every answer carries "X-Connection-Id" with the layer's connection id.
#include "platform/httpapi/HttpApi.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorvan::test {

class TestFileServer {
public:
    TestFileServer(std::filesystem::path folder, int workers);
    ~TestFileServer();
    TestFileServer(const TestFileServer&) = delete;
    TestFileServer& operator=(const TestFileServer&) = delete;

    // Initialises the layer, registers "http://127.0.0.1:0/files/" and starts the threads.
    // Returns the layer's error code.
    uint32_t Start();
    // Closes the queue, ends the threads and the layer's use.
    void Stop();

    uint16_t port() const { return m_port; }
    std::string Url(const std::string& name) const;
    const platform::httpapi::RequestQueueHandle& queue() const { return m_queue; }
    int answered() const { return m_answered.load(); }
    uint32_t largestBuffer() const { return m_largestBuffer.load(); }

private:
    void ReceiveLoop();
    void WorkerLoop();
    void Handle(const platform::httpapi::HttpRequest& request);
    void SendFile(const platform::httpapi::HttpRequest& request, const std::string& name);
    void SendEcho(const platform::httpapi::HttpRequest& request);
    void SendStatus(const platform::httpapi::HttpRequest& request, uint16_t status);

    std::filesystem::path m_folder;
    int m_workerCount;
    bool m_initialized = false;
    platform::httpapi::RequestQueueHandle m_queue;
    uint16_t m_port = 0;
    std::string m_base;
    std::thread m_receiver;
    std::vector<std::thread> m_workers;
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<platform::httpapi::HttpRequest> m_work;
    bool m_stopping = false;
    std::atomic<int> m_answered{0};
    std::atomic<uint32_t> m_largestBuffer{0};
};

} // namespace zorvan::test
