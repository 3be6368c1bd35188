#pragma once
// Bringing a network item in: an http URL becomes a local copy in the user's download folder,
// which CVideoFrame::OpenItem then opens like any file.
//
// Contract
// - BringInNetworkItem is the whole operation (header query, name, freshness, download, the
//   copy's time). It blocks on the network within its limits, so it runs on a worker.
// - CNetworkItemDownload runs it on a thread of its own, started when the context's event loop
//   next runs (an item replaced before then starts nothing). Progress and the end reach the
//   thread of the context object (the user-interface thread) as queued calls, in order; none
//   arrives after Cancel or after the object is gone. Its members run on that thread only.
//   The end's handler may destroy the object (it owns nothing of the object while it runs).
// - Destroying or cancelling it raises the cancel flag and returns at once: the worker owns what
//   it uses, ends its transfer within about a second and drops its result. The program's end
//   waits for such workers with WaitForNetworkItemWorkers (bounded).
// - Only files this run made are removed: a failed or cancelled download removes its temporary
//   file; a stale or unreadable copy is removed before it is fetched again.
#include "platform/net/HttpClient.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QObject;

namespace platform::ui {
class QtMessageTarget;
}

struct BringInOptions {
    // Empty: GetTempDownloadFolder().
    std::string folder;
    // The download's limits; the size cap comes from GetNetworkItemSizeCap() unless set here.
    platform::net::DownloadOptions download;
    bool capFromSettings = true;
};

// The size cap of a download: the setting General\NetworkItemMaxMiB (MiB), 16 GiB by default
// or when the setting is not a positive number. User-interface thread (it reads the settings).
uint64_t GetNetworkItemSizeCap();

// True for the URLs that are network items: "http:/" at the start, in any case.
bool IsNetworkItemUrl(const std::string& path);

// The local path of a readable copy of `url`, or nullopt when the item is refused (not a
// network item, no download folder, the download failed or was cancelled with no copy left).
// A server that cannot be reached leaves an earlier copy of the same URL in use.
std::optional<std::string> BringInNetworkItem(const std::string& url, const BringInOptions& options);

// Waits until no worker of CNetworkItemDownload runs, at most `limit`; false when some still do.
bool WaitForNetworkItemWorkers(std::chrono::milliseconds limit);

class CNetworkItemDownload {
public:
    using Progress = std::function<void(uint64_t done, uint64_t total)>;   // total 0: unknown
    using Done = std::function<void(std::optional<std::string> localPath)>;

    // Starts at once. `context` (not owned) must outlive this object.
    CNetworkItemDownload(std::string url, BringInOptions options, QObject* context, Progress progress, Done done);
    ~CNetworkItemDownload();
    CNetworkItemDownload(const CNetworkItemDownload&) = delete;
    CNetworkItemDownload& operator=(const CNetworkItemDownload&) = delete;

    void Cancel();
    const std::string& Url() const { return m_url; }
    // True until the end was handed over (or Cancel).
    bool Running() const { return m_running; }

private:
    struct Worker;
    void Start();

    std::string m_url;
    BringInOptions m_options;
    std::shared_ptr<platform::ui::QtMessageTarget> m_target;
    std::shared_ptr<Worker> m_worker;
    Progress m_progress;
    Done m_done;
    bool m_running = true;
};
