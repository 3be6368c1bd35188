/*
 * Hands the reading of media files and the picture work to helper processes over socket pairs, so
 * a crash while reading ends a helper and not the caller. A request starts with one byte for the
 * operation; Exchange takes an idle helper or starts one, sends, receives, and returns the helper
 * to the pool only when the caller accepts the answer. ServeTagReads is the other side, the loop a
 * helper runs on its descriptor. The pool is shared by the calling threads and a reaper thread
 * under one mutex, which is not held while a helper is started, talked to or waited for. Until
 * UseTagReaderProcesses has given a command, exchanges return nothing.
 */
#include "library/TagReaderProcesses.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "foundation/log/LogClient.h"
#include "library/LibraryObject.h"
#include "library/MediaItemFiles.h"
#include "library/PictureWork.h"
#include "library/TagCache.h"
#include "platform/tags/Tagwell.h"

extern char** environ;

namespace library {

namespace {

// As many as a page has reader threads, and at least one a processor for rendering pictures.
const size_t kMaxHelpers = std::max<size_t>(4, std::thread::hardware_concurrency());
constexpr double kIdleSeconds = 2.0;     // a walk's pages follow one another well within this
// The longest message ReceiveMessage takes, 16 MiB. The length is checked before memory is
// allocated, as four garbled bytes could otherwise ask for almost 4 GiB.
constexpr uint32_t kMaxMessage = 1u << 24;

// The kernel may take only part of the bytes, so the loop goes on with the rest: if 4 of 10 are
// taken, 6 are sent next.
bool SendAll(int fd, const char* bytes, size_t size)
{
    while (size > 0) {
        // Writing to a helper that has died would otherwise raise SIGPIPE, which by default ends
        // the whole process; with the flag, send just fails.
        const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// False on end of stream or failure before `size` bytes came.
bool ReceiveAll(int fd, char* bytes, size_t size)
{
    while (size > 0) {
        const ssize_t got = ::recv(fd, bytes, size, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// A message: its length (4 bytes, this machine's order) and its bytes.
bool SendMessage(int fd, std::string_view message)
{
    const uint32_t size = static_cast<uint32_t>(message.size());
    // Length and text go out as one block, usually in one send: a message of 5 bytes makes 9 on
    // the wire.
    std::string framed(sizeof size + message.size(), '\0');
    std::memcpy(framed.data(), &size, sizeof size);
    std::memcpy(framed.data() + sizeof size, message.data(), message.size());
    return SendAll(fd, framed.data(), framed.size());
}

std::optional<std::string> ReceiveMessage(int fd)
{
    uint32_t size = 0;
    if (!ReceiveAll(fd, reinterpret_cast<char*>(&size), sizeof size) || size > kMaxMessage)
        return std::nullopt;
    std::string message(size, '\0');
    // An empty message is valid: with size 0 nothing is read from the socket and an empty string
    // is returned.
    if (!ReceiveAll(fd, message.data(), size))
        return std::nullopt;
    return message;
}

// A request names every file of one exchange: one round trip per reader thread and page, not
// per file (on a busy machine each wake-up of the other side can wait for a time slice).
std::string RequestOf(const std::vector<const CMediaItem*>& listed)
{
    std::string request;
    for (const CMediaItem* item : listed) {
        // The kind travels as raw bytes in the width it has in CMediaItem, and TakeItem takes the
        // same width off, so both sides need the same type.
        request.append(reinterpret_cast<const char*>(&item->m_lKind), sizeof item->m_lKind);
        PutText(request, item->m_strPath);
        PutText(request, item->m_strExtension);
        PutText(request, item->m_strTitle);
    }
    return request;
}

// Reads one file's fields in the order RequestOf wrote them and moves the view past them. On false
// both the view and the item may be partly used, so the caller must give up the whole request.
bool TakeItem(std::string_view& request, CMediaItem& item)
{
    if (request.size() < sizeof item.m_lKind)
        return false;
    std::memcpy(&item.m_lKind, request.data(), sizeof item.m_lKind);
    request.remove_prefix(sizeof item.m_lKind);
    return TakeText(request, item.m_strPath) && TakeText(request, item.m_strExtension)
           && TakeText(request, item.m_strTitle);
}

// The answer: one record per file of the request, in its order.
std::optional<std::vector<std::string>> RecordsOf(std::string_view answer, size_t count)
{
    std::vector<std::string> records(count);
    for (std::string& record : records)
        if (!TakeText(answer, record))
            return std::nullopt;
    // Bytes left over mean that the answer does not fit the request, so its records cannot be
    // matched to the files.
    if (!answer.empty())
        return std::nullopt;
    return records;
}

constexpr char kReadTags = 'T';   // listed files' facts as tag cache records
constexpr char kReadItem = 'F';   // one file's facts, title and embedded picture

// A pool of helpers. A busy helper is in no list: it belongs to the thread that acquired it, which
// must give it back through Release or Discard, or its place in m_running stays taken.
class Helpers {
public:
    struct Helper {
        pid_t pid = -1;
        int fd = -1;
        std::chrono::steady_clock::time_point idleSince;
    };

    ~Helpers()
    {
        {
            // Set under the lock, so the reaper cannot miss the wake-up between testing the flag
            // and starting to wait.
            std::lock_guard guard(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        if (m_reaper.joinable())
            m_reaper.join();
        for (Helper& helper : m_idle)
            End(helper);
    }

    // Applies to helpers started from now on; running ones are kept. An empty command makes
    // Acquire return nothing, even while helpers are idle.
    void Use(std::vector<std::string> command)
    {
        std::lock_guard guard(m_mutex);
        m_command = std::move(command);
    }

    bool InUse()
    {
        std::lock_guard guard(m_mutex);
        return !m_command.empty();
    }

    // The answer to one request; `accept` tells a whole answer from a damaged one.
    template <class Accept>
    std::optional<std::string> Exchange(const std::string& request, Accept&& accept)
    {
        // An idle helper may have died since its last use, which shows only on talking to it, so a
        // second one is tried. A request that breaks its helper costs two helpers at most.
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::optional<Helper> helper = Acquire();
            if (!helper)
                return std::nullopt;
            std::optional<std::string> answer;
            if (SendMessage(helper->fd, request))
                answer = ReceiveMessage(helper->fd);
            if (answer && accept(*answer)) {
                Release(*helper);
                return answer;
            }
            // A helper whose exchange failed is not reused: the rest of its answer could still be
            // in the socket and be taken for the next one.
            Discard(*helper);
        }
        return std::nullopt;
    }

    // Ends the helpers that are idle now; busy ones are not touched. The waiting is done outside
    // the lock, so other threads can go on acquiring.
    void EndIdle()
    {
        std::vector<Helper> ending;
        {
            std::lock_guard guard(m_mutex);
            ending.swap(m_idle);
            m_running -= ending.size();
        }
        m_freed.notify_all();
        for (Helper& helper : ending)
            End(helper);
    }

private:
    // Blocks while kMaxHelpers are running and none is idle. After a wake-up everything is tested
    // again, since another thread may have taken the freed helper first.
    std::optional<Helper> Acquire()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_command.empty())
                return std::nullopt;
            if (!m_idle.empty()) {
                Helper helper = m_idle.back();  // the most recently used: the others may end
                m_idle.pop_back();
                return helper;
            }
            if (m_running < kMaxHelpers)
                break;
            m_freed.wait(lock);
        }
        // The place is counted before the lock is dropped, or two threads could both take the last
        // one. A failed start gives it back below and wakes a waiter.
        ++m_running;
        // Copied because Use may replace the command while Start reads it without the lock.
        const std::vector<std::string> command = m_command;
        if (!m_reaper.joinable())
            m_reaper = std::thread([this] { Reap(); });
        lock.unlock();
        std::optional<Helper> helper = Start(command);
        if (!helper) {
            lock.lock();
            --m_running;
            lock.unlock();
            m_freed.notify_one();
        }
        return helper;
    }

    void Release(Helper helper)
    {
        helper.idleSince = std::chrono::steady_clock::now();
        {
            std::lock_guard guard(m_mutex);
            m_idle.push_back(helper);
        }
        // Two kinds of waiter: a thread in Acquire that needs a helper, and the reaper, which
        // sleeps without a time limit while no helper is idle.
        m_freed.notify_one();
        m_wake.notify_one();
    }

    // The kill comes first because End waits for the process: a helper stuck in a file would not
    // notice the closed socket, and the wait could last forever.
    void Discard(Helper& helper)
    {
        ::kill(helper.pid, SIGKILL);
        End(helper);
        {
            std::lock_guard guard(m_mutex);
            --m_running;
        }
        m_freed.notify_one();
    }

    // Closing the socket tells an idle helper to end; it is reaped here.
    static void End(Helper& helper)
    {
        ::close(helper.fd);
        int status = 0;
        while (::waitpid(helper.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }

    static std::optional<Helper> Start(const std::vector<std::string>& command)
    {
        int sockets[2];
        // Close-on-exec keeps both ends out of other programs started meanwhile. A stray copy of
        // the service's end would hold the stream open after End closes it, and the helper would
        // never see it end.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
            return std::nullopt;
        // The helper's end goes to descriptor 3; from any other number, so that the duplication
        // clears its close-on-exec flag.
        if (sockets[1] == 3) {
            const int moved = ::fcntl(sockets[1], F_DUPFD_CLOEXEC, 4);
            ::close(sockets[1]);
            sockets[1] = moved;
        }
        if (sockets[1] < 0) {
            ::close(sockets[0]);
            return std::nullopt;
        }
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        // Its answers go through the socket; what it might print has no reader. Its errors
        // (a crash's report) go where the service's go.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, sockets[1], 3);
        // Must follow the duplication, as the actions run in the order they are added: done
        // earlier, it would close a socket end numbered 4 or higher before it is copied to 3.
        posix_spawn_file_actions_addclosefrom_np(&actions, 4);
        posix_spawnattr_init(&attributes);
        // The calling thread may block signals that the helper should take as any program does.
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        std::vector<char*> argv;
        for (const std::string& word : command)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        // posix_spawn does not search PATH, so the first word of the command must be a path. It
        // returns the error number itself, not through errno.
        const int rc = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The service's copy of the helper's end is closed next, whether or not the start worked.
        // If it stayed open, ReceiveAll would wait forever on a dead helper instead of seeing the
        // end of the stream.
        posix_spawnattr_destroy(&attributes);
        ::close(sockets[1]);
        if (rc != 0) {
            SERVICE_LOG("tag reader: cannot start %s: %s\n", argv[0], std::strerror(rc));
            ::close(sockets[0]);
            return std::nullopt;
        }
        Helper helper;
        helper.pid = pid;
        helper.fd = sockets[0];
        return helper;
    }

    // Ends one helper per round, the longest idle. One released at second 10 and looked at in
    // second 11 is waited for until 12, and is ended then if it is still idle.
    void Reap()
    {
        const auto idleFor = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(kIdleSeconds));
        std::unique_lock lock(m_mutex);
        while (!m_stopping) {
            if (m_idle.empty()) {
                m_wake.wait(lock);
                continue;
            }
            auto oldest = m_idle.begin();
            // The list need not be in order of time: Release reads the clock before it takes the
            // lock, so two threads may add theirs the other way round.
            for (auto it = m_idle.begin(); it != m_idle.end(); ++it)
                if (it->idleSince < oldest->idleSince)
                    oldest = it;
            if (std::chrono::steady_clock::now() - oldest->idleSince < idleFor) {
                // The list may have changed during the wait, so the search starts afresh and the
                // old iterator is not used again.
                m_wake.wait_until(lock, oldest->idleSince + idleFor);
                continue;
            }
            Helper helper = *oldest;
            m_idle.erase(oldest);
            --m_running;
            lock.unlock();
            End(helper);
            m_freed.notify_one();
            lock.lock();
        }
    }

    // Guards the command, the idle list, the count and the stop flag.
    std::mutex m_mutex;
    std::condition_variable m_freed;  // a helper became idle or ended
    std::condition_variable m_wake;   // for the reaper: a helper became idle, or stop
    std::vector<std::string> m_command;
    std::vector<Helper> m_idle;
    size_t m_running = 0;             // helpers started and not ended, busy or idle
    bool m_stopping = false;
    // Started by the first Acquire that needs a new process, joined in the destructor.
    std::thread m_reaper;
};

Helpers& TheHelpers()
{
    static Helpers helpers;
    return helpers;
}

} // namespace

// Writes a 4-byte length and then the bytes, so a text may be empty or contain zero bytes: "ab"
// takes 6 bytes.
void PutText(std::string& out, std::string_view text)
{
    const uint32_t size = static_cast<uint32_t>(text.size());
    out.append(reinterpret_cast<const char*>(&size), sizeof size);
    out.append(text);
}

// Takes one PutText off the front of the view. On false the text is unchanged, but the length may
// already be gone from the view, so reading cannot be resumed.
bool TakeText(std::string_view& in, std::string& text)
{
    uint32_t size = 0;
    if (in.size() < sizeof size)
        return false;
    std::memcpy(&size, in.data(), sizeof size);
    in.remove_prefix(sizeof size);
    if (in.size() < size)
        return false;
    text.assign(in.substr(0, size));
    in.remove_prefix(size);
    return true;
}

void UseTagReaderProcesses(std::vector<std::string> command) { TheHelpers().Use(std::move(command)); }

bool TagReaderProcessesInUse() { return TheHelpers().InUse(); }

// Record i belongs to listed[i]. Nothing is returned when no helper gave a whole answer; a file
// that could not be read still has a record, which carries the failure mark.
std::optional<std::vector<std::string>> ReadInTagReaderProcess(const std::vector<const CMediaItem*>& listed)
{
    if (listed.empty())
        return std::vector<std::string>();
    std::optional<std::vector<std::string>> records;
    // The answer is taken apart inside the check, so one with a wrong number of records counts as
    // a failed exchange and is tried again.
    TheHelpers().Exchange(kReadTags + RequestOf(listed), [&](std::string_view answer) {
        records = RecordsOf(answer, listed.size());
        return records.has_value();
    });
    if (!records)
        SERVICE_LOG("tag reader: no helper answered for %zu files from %s on\n", listed.size(),
                    listed.front()->m_strPath.c_str());
    return records;
}

// The optional tells whether a helper answered, the bool inside it whether reading the file
// failed. Without an answer the item stays as it was.
std::optional<bool> ReadItemInTagReaderProcess(CMediaItem& item)
{
    std::optional<bool> failed;
    std::string title;
    std::vector<uint8_t> picture;
    TheHelpers().Exchange(kReadItem + RequestOf({&item}), [&](std::string_view answer) {
        std::string record, pictureText;
        bool readFailed = false;
        // Decoded into a copy, so that a damaged answer leaves the item unchanged for the second
        // attempt.
        CMediaItem read = item;
        if (!TakeText(answer, record) || !TakeText(answer, title) || !TakeText(answer, pictureText)
            || !answer.empty() || !TagCache::DecodeRecord(record, read, readFailed))
            return false;
        item = std::move(read);
        picture.assign(pictureText.begin(), pictureText.end());
        failed = readFailed;
        return true;
    });
    // Tests whether there was an answer, not the value: a false inside the optional means the file
    // was read.
    if (!failed) {
        SERVICE_LOG("tag reader: no helper answered for %s\n", item.m_strPath.c_str());
        return std::nullopt;
    }
    item.m_strTitle = std::move(title);
    item.m_PictureData = std::move(picture);
    return failed;
}

// The operation must be neither kReadTags nor kReadItem to reach ServePictureWork in the helper.
std::optional<std::string> CallTagReaderProcess(char operation, std::string_view request,
                                                const std::function<bool(std::string_view)>& accept)
{
    std::string message(1, operation);
    message.append(request);
    return TheHelpers().Exchange(message, accept);
}

void EndIdleTagReaders() { TheHelpers().EndIdle(); }

// Serves one request at a time. Returns 0 when the stream ends or the answer cannot be sent, and 1
// on a request it cannot take apart or serve.
int ServeTagReads(int fd)
{
    // A helper reads whole pictures (megabytes each) one after another and ends soon: freed
    // blocks stay with it for the next file instead of going back to the system and being
    // faulted in again page by page, which cost more than the reading itself.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    for (;;) {
        const std::optional<std::string> request = ReceiveMessage(fd);
        if (!request)
            return 0;
        if (request->empty())
            return 1;
        const char operation = request->front();
        std::string_view rest = std::string_view(*request).substr(1);
        std::string answer;
        if (operation == kReadTags) {
            while (!rest.empty()) {
                CMediaItem item;
                if (!TakeItem(rest, item))
                    return 1;
                tagwell::CMetaDataManager reader;
                // A file that cannot be read still gets a record, with the failure marked, so the
                // caller can tell a bad file from a dead helper and the count of records stays
                // right.
                const bool failed = ReadMetaData(item, reader, true) < 0;
                item.m_PictureData.clear();
                PutText(answer, TagCache::EncodeRecord(item, failed));
            }
        } else if (operation == kReadItem) {
            CMediaItem item;
            if (!TakeItem(rest, item) || !rest.empty())
                return 1;
            tagwell::CMetaDataManager reader;
            const bool failed = ReadMetaData(item, reader, true) < 0;
            PutText(answer, TagCache::EncodeRecord(item, failed));
            // Title and picture follow as texts of their own because the record holds neither;
            // ReadItemInTagReaderProcess takes the three in this order.
            PutText(answer, item.m_strTitle);
            PutText(answer, std::string_view(reinterpret_cast<const char*>(item.m_PictureData.data()),
                                             item.m_PictureData.size()));
        } else {
            std::optional<std::string> served = ServePictureWork(operation, rest);
            if (!served)
                return 1;
            answer = std::move(*served);
        }
        if (!SendMessage(fd, answer))
            return 0;
    }
}

} // namespace library
