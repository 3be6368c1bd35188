/*
 * Answers a media server's UPnP actions and state-variable reads from a media library. OnAction
 * turns argument text into typed calls; Browse then admits the calling device, checks the object
 * ID and the folder permission, lists the object or a page of its children and writes them as
 * DIDL-Lite. Device, permission and watch folder answers are kept for as long as the library's
 * content version stays the same. A change of that version also moves SystemUpdateID, which a
 * watch thread started by a subscription sends out as events. The HTTP server is set before the
 * library, and the library before the first subscription.
 */
#include "mediaserver/upnp/ContentDirectoryService.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "foundation/log/LogClient.h"
#include "foundation/sys/AppVersionInfo.h"
#include "library/ContainerBrowser.h"
#include "library/MediaItemFiles.h"
#include "library/MediaLibrary.h"
#include "mediaserver/upnp/DeviceRegistration.h"
#include "mediaserver/upnp/NotifierHandOff.h"
#include "platform/win/Folders.h"

using namespace platform::upnp;
using platform::com::S_FALSE;
using platform::com::S_OK;

namespace {

constexpr const char* kStars = "**************************************************";

// The declared state variables that the service does not track: reading one answers 0 and
// leaves the value as it was.
constexpr std::string_view kUntrackedVariables[] = {
    "A_ARG_TYPE_BrowseFlag", "A_ARG_TYPE_Count",  "A_ARG_TYPE_SortCriteria",    "A_ARG_TYPE_Index",
    "A_ARG_TYPE_ObjectID",   "A_ARG_TYPE_UpdateID", "A_ARG_TYPE_Result",        "A_ARG_TYPE_SearchCriteria",
    "A_ARG_TYPE_Filter",
};

// A missing argument reads as 0, and so does text without leading digits; "12abc" gives 12. For
// RequestedCount, Browse takes 0 as a request for the whole listing.
CContentDirectoryService::ULONG ArgumentNumber(const UPnPArguments& in, std::string_view name)
{
    const std::string* text = FindArgument(in, name);
    return text ? static_cast<CContentDirectoryService::ULONG>(std::strtoul(text->c_str(), nullptr, 10)) : 0;
}

// A missing argument and an empty one look the same to the caller; Browse refuses both for
// ObjectID.
std::string ArgumentText(const UPnPArguments& in, std::string_view name)
{
    const std::string* text = FindArgument(in, name);
    return text ? *text : std::string();
}

// "1.0.0.1" from a version text such as "1, 0, 0, 1".
std::string DottedVersion(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    std::replace(text.begin(), text.end(), ',', '.');
    return text;
}

// Digits with an optional leading minus (path kinds carry -1), within 32 bits. Stricter than
// the library's reading, which takes "12abc" as 12 and garbage as 0 (the root).
bool IsStrictNumber(std::string_view text, bool signAllowed)
{
    size_t i = 0;
    const bool negative = signAllowed && !text.empty() && text[0] == '-';
    if (negative)
        ++i;
    // Refuses an empty text and a lone "-", which have no digit to read.
    if (i == text.size())
        return false;
    // Held in 64 bits and tested after each digit, so even a very long run of digits is refused
    // before the sum can overflow.
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
        if (value > int64_t{2147483648})
            return false;
    }
    // A magnitude of 2147483648 fits 32 bits only as a negative number, so "-2147483648" passes
    // and "2147483648" does not.
    return negative || value <= int64_t{2147483647};
}

// Whether a client's object ID has one of the forms this server hands out; anything else
// names no object. The parent or path after the number is looked up, not checked here.
bool IsWellFormedObjectID(std::string_view text)
{
    constexpr size_t kPrefix = 7;
    // Variant prefixes can stand in front of the real kind, so each pass strips one and looks
    // again. The loop ends because a pass that continues has shortened the text by seven
    // characters.
    for (;;) {
        const int32_t kind = text.size() >= kPrefix ? CObjectID::KindOfPrefix(text.substr(0, kPrefix)) : 0;
        // Without a known prefix the whole text has to be an unsigned number: "12" passes, "-1"
        // and "12:3" do not.
        if (kind == 0)
            return IsStrictNumber(text, false);
        text.remove_prefix(kPrefix);
        if (LibraryKind::IsVariantKind(kind))
            continue;
        // A virtual kind has text where the others have a number, so it is enough that something
        // follows the prefix.
        if (LibraryKind::IsVirtualKind(kind))
            return !text.empty();
        const size_t colon = text.find(':');
        // With no colon, find gives npos and substr takes all the remaining text. "12:3" is
        // checked as "12", and "-1" is allowed here because entries known by their path carry it.
        return IsStrictNumber(text.substr(0, colon), true);
    }
}

// An ID of a numbered kind without a parent ("bnx-pn:12"). Read with the parent flag, such
// an ID would name object 0, so a client's short form would list the root.
bool IsPlainObjectID(std::string_view text)
{
    constexpr size_t kPrefix = 7;
    // Variant prefixes say nothing about a parent, so they are stripped before the kind is read.
    while (text.size() >= kPrefix && LibraryKind::IsVariantKind(CObjectID::KindOfPrefix(text.substr(0, kPrefix))))
        text.remove_prefix(kPrefix);
    const int32_t kind = text.size() >= kPrefix ? CObjectID::KindOfPrefix(text.substr(0, kPrefix)) : 0;
    // The search for a colon starts after the prefix, whose own colon would otherwise count:
    // "bnx-pn:12" is plain, "bnx-pn:12:3" is not. A bare number such as "12" has kind 0 and does
    // not count as plain either.
    return kind != 0 && !LibraryKind::IsVirtualKind(kind) && text.find(':', kPrefix) == std::string_view::npos;
}

} // namespace

uint32_t AddressToNumber(std::string_view address)
{
    // Unsigned arithmetic: a malformed text wraps instead of overflowing.
    uint32_t number = 0;
    uint32_t part = 0;
    for (const char c : address) {
        if (c >= '0' && c <= '9') {
            part = part * 10 + static_cast<uint32_t>(c - '0');
        } else if (c == '.') {
            // A dot closes the part before it; the last part has no dot after it and is added by
            // the return.
            number = number * 256 + part;
            part = 0;
        }
    }
    return number * 256 + part;
}

// Writes a banner to the log, with the product version if it can be loaded. Until SetMediaLibrary
// is given a library, CheckCaller makes Browse and Search fail.
CContentDirectoryService::CContentDirectoryService() : CUPnPServiceObject("CContentDirectoryService")
{
    SERVICE_LOG("%s ContentDirectoryService", kStars);
    CAppVersionInfo version;
    if (version.Load(platform::win::ModulePath()))
        SERVICE_LOG("Version %s", DottedVersion(version.GetValue("ProductVersion")).c_str());
    SERVICE_LOG("%s", kStars);
}

// The watch thread works on this object, so it has to end before the members go; destroying a
// std::thread that is still joinable would also terminate the process.
CContentDirectoryService::~CContentDirectoryService()
{
    StopContentWatch();
}

// Stores the handle and no more. SetMediaLibrary is what passes the library on to the HTTP server,
// and it does so only if the handle is already here.
void CContentDirectoryService::SetHttpServer(HULVEXHTTP server)
{
    m_hHttpServer = server;
}

// Replaces the library together with the browser built on it; null removes both, after which the
// caller gate answers Browse and Search with an error.
void CContentDirectoryService::SetMediaLibrary(CMediaLibrary* library)
{
    m_pMediaLibrary = library;
    m_pBrowser = library ? std::make_unique<CContainerBrowser>(*library) : nullptr;
    if (m_hHttpServer)
        UlvexSetDataAccess(this, m_hHttpServer, library);
    // SystemUpdateID counts the changes from here on.
    CurrentSystemUpdateID();
}

// ---- State variables ----

LONG CContentDirectoryService::get_ContainerUpdateIDs(std::string* pContainerUpdateIDs)
{
    if (!pContainerUpdateIDs)
        return UPNP_ERROR_INVALID_ARGS;
    // Builds a flat list of pairs: container "5" at 0 and container "9" at 2 give "5,0,9,2". An
    // empty map gives an empty text and still succeeds.
    std::string text;
    // Held over the whole walk, so the list shows the counters as they stood at one moment.
    std::lock_guard lock(m_dataLock);
    for (const auto& [id, updateID] : m_containerUpdateIDs) {
        if (!text.empty())
            text += ',';
        text += id + ',' + std::to_string(updateID);
    }
    *pContainerUpdateIDs = std::move(text);
    return UPNP_ERROR_NONE;
}

LONG CContentDirectoryService::get_SystemUpdateID(ULONG* pSystemUpdateID)
{
    if (!pSystemUpdateID)
        return UPNP_ERROR_INVALID_ARGS;
    *pSystemUpdateID = CurrentSystemUpdateID();
    return UPNP_ERROR_NONE;
}

// ---- SystemUpdateID ----

CContentDirectoryService::ULONG CContentDirectoryService::SystemUpdateIDAt(const std::optional<LibraryContentVersion>& now)
{
    std::lock_guard lock(m_dataLock);
    // Without a version, because there is no library or it could not be read, the counter is
    // returned as it stands and the remembered version is kept for the next comparison.
    if (now) {
        // The first version seen is a baseline and does not count as a change. From a counter of
        // 4, reading versions A, A, B, B returns 4, 4, 5, 5. Several library changes between two
        // reads count as one.
        if (m_seenVersion && !(*m_seenVersion == *now))
            ++m_systemUpdateID;
        m_seenVersion = now;
    }
    return m_systemUpdateID;
}

// The library is read before SystemUpdateIDAt takes m_dataLock, so a slow read does not hold up
// the other users of that lock. Callers must not hold it themselves.
CContentDirectoryService::ULONG CContentDirectoryService::CurrentSystemUpdateID()
{
    LibraryContentVersion now;
    if (m_pMediaLibrary && m_pMediaLibrary->ReadContentVersion(now))
        return SystemUpdateIDAt(now);
    return SystemUpdateIDAt(std::nullopt);
}

// Moves the counter without reading the library's version, then wakes the watch thread so that it
// need not wait for its next poll. The lock is released first because the woken thread needs it at
// once.
void CContentDirectoryService::ContentChanged()
{
    {
        std::lock_guard lock(m_dataLock);
        ++m_systemUpdateID;
    }
    m_contentWake.notify_all();
}

HRESULT CContentDirectoryService::Advise(IUnknown* subscriber)
{
    // The base class takes the subscription first. If it fails, or there is no library to watch,
    // no thread is started and its result is returned unchanged.
    const HRESULT hr = CUPnPServiceObject::Advise(subscriber);
    if (platform::com::FAILED(hr) || !m_pMediaLibrary)
        return hr;
    // Held from the test to the start of the thread, so two subscriptions arriving together cannot
    // both start one. A watch that is already running serves the later subscribers too.
    std::lock_guard start(m_watchStartLock);
    if (m_contentWatch.joinable())
        return hr;
    // Read now, not when the thread first runs: a change between the subscription and a late
    // start of the thread would otherwise count as already sent and never be evented.
    const ULONG subscribed = CurrentSystemUpdateID();
    {
        // Set before the thread exists; if it were still false at the first test, the loop in
        // WatchContent would end at once.
        std::lock_guard lock(m_dataLock);
        m_watching = true;
    }
    m_contentWatch = std::thread([this, subscribed] { WatchContent(subscribed); });
    return hr;
}

// The watch is stopped and joined before the base class drops the subscriber, so the thread is not
// in the middle of sending while the subscription goes. A later Advise starts the watch again.
HRESULT CContentDirectoryService::Unadvise(IUnknown* subscriber)
{
    StopContentWatch();
    return CUPnPServiceObject::Unadvise(subscriber);
}

void CContentDirectoryService::StopContentWatch()
{
    // Held until the join is done, so Advise cannot start a new thread over one that is still
    // ending. The watch thread must not come here itself, for instance from an event handler,
    // since a thread cannot join itself.
    std::lock_guard start(m_watchStartLock);
    // Makes a second stop harmless: the destructor can run after Unadvise has already ended the
    // watch.
    if (!m_contentWatch.joinable())
        return;
    {
        // The flag changes under the lock the thread waits with; otherwise the thread could test
        // it, miss the notification and sleep on until its timeout. The lock is let go before the
        // join because the thread needs it to leave its loop.
        std::lock_guard lock(m_dataLock);
        m_watching = false;
    }
    m_contentWake.notify_all();
    m_contentWatch.join();
}

void CContentDirectoryService::WatchContent(ULONG subscribed)
{
    using Clock = std::chrono::steady_clock;
    // The value the subscribers were last sent (their initial event carried the value then).
    ULONG evented = subscribed;
    // Set back by one moderation period so that the first change can be sent without waiting.
    Clock::time_point lastEvent = Clock::now() - kEventModeration;
    std::unique_lock lock(m_dataLock);
    while (m_watching) {
        // Woken early by ContentChanged; an event waits out the moderation before it goes.
        const Clock::time_point earliest = lastEvent + kEventModeration;
        // With a change pending, the thread sleeps until the moderation allows the event.
        // Otherwise it sleeps for the poll time, since a library change that does not come through
        // ContentChanged shows only when the version is read again.
        const Clock::time_point wake =
            m_systemUpdateID != evented ? std::max(earliest, Clock::now()) : Clock::now() + kContentPoll;
        // The wait also ends at its deadline with the condition false; that is the ordinary poll,
        // so the steps below test again whether there is something to send.
        m_contentWake.wait_until(lock, wake, [&] {
            return !m_watching || (m_systemUpdateID != evented && Clock::now() >= earliest);
        });
        if (!m_watching)
            break;
        // CurrentSystemUpdateID takes this lock itself and would deadlock if it were still held.
        // It also keeps the library read and the sending of the event out of the lock.
        lock.unlock();
        const ULONG now = CurrentSystemUpdateID();
        // A poll can find a change while the last event is still too recent. The event is then
        // left out, evented keeps its old value, and the next round waits for the allowed time.
        // Changes from 5 to 6 and then 7 within one period go out as one event.
        if (now != evented && Clock::now() >= lastEvent + kEventModeration) {
            evented = now;
            lastEvent = Clock::now();
            SendSystemUpdateIDEvent();
        }
        lock.lock();
    }
}

LONG CContentDirectoryService::CopyCapabilities(const std::string& capabilities, std::string* out,
                                                const char* operation)
{
    if (!out)
        return UPNP_ERROR_INVALID_ARGS;
    {
        // The lock covers the copy alone; the log line below reads the caller's copy and can do
        // without it.
        std::lock_guard lock(m_dataLock);
        *out = capabilities;
    }
    SERVICE_LOG("%s: %s", operation, out->c_str());
    return UPNP_ERROR_NONE;
}

// The state-variable getters and the actions with similar names share one copy routine and differ
// only in the name they log.
LONG CContentDirectoryService::get_SortCapabilities(std::string* pSortCapabilities)
{
    return CopyCapabilities(m_sortCapabilities, pSortCapabilities, "get_SortCapabilities");
}

LONG CContentDirectoryService::get_SearchCapabilities(std::string* pSearchCapabilities)
{
    return CopyCapabilities(m_searchCapabilities, pSearchCapabilities, "get_SearchCapabilities");
}

LONG CContentDirectoryService::GetSearchCapabilities(std::string* pSearchCaps)
{
    return CopyCapabilities(m_searchCapabilities, pSearchCaps, "GetSearchCapabilities");
}

LONG CContentDirectoryService::GetSortCapabilities(std::string* pSortCaps)
{
    return CopyCapabilities(m_sortCapabilities, pSortCaps, "GetSortCapabilities");
}

LONG CContentDirectoryService::GetSystemUpdateID(ULONG* pId)
{
    return get_SystemUpdateID(pId);
}

// ---- Container update IDs ----

HRESULT CContentDirectoryService::ContainerUpdateIDExists(const std::string& containerID)
{
    // S_FALSE is a success code too, so a caller has to compare with S_OK; a SUCCEEDED test would
    // take a missing container for a present one.
    std::lock_guard lock(m_dataLock);
    return m_containerUpdateIDs.count(containerID) ? S_OK : S_FALSE;
}

HRESULT CContentDirectoryService::AddContainerUpdateID(const std::string& containerID)
{
    std::lock_guard lock(m_dataLock);
    // emplace leaves an existing entry alone, which tells a new container from a known one in a
    // single look-up. A new one starts at kInitialContainerUpdateID; each later call adds 2, so
    // three calls end at the initial value plus 4.
    const auto [at, inserted] = m_containerUpdateIDs.emplace(containerID, kInitialContainerUpdateID);
    if (!inserted)
        at->second += 2;
    return S_OK;
}

HRESULT CContentDirectoryService::DeleteContainerUpdateID(const std::string& containerID)
{
    std::lock_guard lock(m_dataLock);
    // Removing an ID that is not there also succeeds. If the container is added again later, its
    // counter starts over from the initial value.
    m_containerUpdateIDs.erase(containerID);
    return S_OK;
}

// Adding or deleting an update ID sends nothing by itself; this call does, so several changes can
// go out in one event.
HRESULT CContentDirectoryService::SendContainerUpdateIDsEvent()
{
    return FireStateChanged({"ContainerUpdateIDs"});
}

HRESULT CContentDirectoryService::SendSystemUpdateIDEvent()
{
    return FireStateChanged({"SystemUpdateID"});
}

// ---- The caller gate ----

LONG CContentDirectoryService::CheckCaller(IUPnPRemoteEndpointInfo* caller, const char* operation, uint32_t& address,
                                          LibraryAnswers::Version* seen)
{
    // Stays empty when there is no endpoint or its address cannot be read. The check then goes on
    // with address 0 and leaves the decision to the library.
    std::string remote;
    if (caller) {
        const HRESULT hr = caller->GetStringValue("RemoteAddress", &remote);
        if (platform::com::FAILED(hr)) {
            SERVICE_LOG("%s: GetStringValue failed = %ld", operation, static_cast<long>(hr));
            remote.clear();
        } else {
            SERVICE_LOG("%s: Remote address = %s", operation, remote.c_str());
        }
    } else {
        SERVICE_LOG("%s: punkRemoteEndpointInfo is NULL", operation);
    }
    address = AddressToNumber(remote);
    // The later steps of Browse use the library and its browser without testing them again, so
    // this test has to come before them.
    if (!m_pMediaLibrary)
        return UPNP_ERROR_ACTION_FAILED;

    int32_t status = 0;
    LibraryAnswers::Version version;
    // Search passes no version. The library is then asked directly and the answer is not kept.
    if (seen) {
        // Comes before the look-ups, because it throws away answers found under an older library
        // version.
        version = m_answers.Sync(*m_pMediaLibrary);
        *seen = version;
    }
    // The hardware address is part of the key, so when another device takes over an IP address, it
    // does not get the answer kept for the one before it.
    const std::string mac = version ? m_pMediaLibrary->DeviceAddress(address) : std::string();
    // Three outcomes: a kept status is used as it is, a device that CheckDevice reports as new is
    // handed on, and a stored device is remembered for the next call. With no version to compare,
    // nothing is looked up or kept.
    if (const auto kept = version ? m_answers.FindDevice(address, mac) : std::nullopt) {
        status = *kept;
    } else if (std::string answeredFor; m_pMediaLibrary->CheckDevice(address, 0, status, &answeredFor)) {
        mediaserver::HandOffNewDevice(status, remote);
    } else if (version) {
        // Only a device found stored is kept: a new one was just written, which the next
        // action's version read sees. It is kept under the hardware address the answer was
        // found for, which the neighbour table may have changed since the look-up above.
        m_answers.KeepDevice(version, address, answeredFor, status);
    }
    // Status 1 alone lets the caller in. The starting value 0 means refusal, so a status that was
    // not set does not open the gate.
    if (status != 1) {
        SERVICE_LOG("%s: returning ERROR_UPNP_CM_ACCESS_DENIED", operation);
        return UPNP_ERROR_CM_ACCESS_DENIED;
    }
    return UPNP_ERROR_NONE;
}

LONG CContentDirectoryService::CheckPermission(uint32_t address, int32_t number, const char* operation,
                                              const LibraryAnswers::Version* seen)
{
    const bool memo = seen && *seen;
    // The first flag is what CheckFolderPermission returned, the second is the permission it
    // filled in. Only {true, false} refuses; {false, false} passes, because without the first flag
    // the second has no weight.
    std::pair<bool, bool> answer{false, true};
    if (const auto kept = memo ? m_answers.FindPermission(address, number) : std::nullopt) {
        answer = *kept;
    } else {
        answer.first = m_pMediaLibrary->CheckFolderPermission(address, number, answer.second);
        // Passes the version read at the start of the action, so an answer is not stored if the
        // kept set has moved to another version since.
        if (memo)
            m_answers.KeepPermission(*seen, address, number, answer);
    }
    if (answer.first && !answer.second) {
        SERVICE_LOG("%s: returning ERROR_UPNP_CD_DESTINATION_RESOURCE_ACCESS_DENIED", operation);
        return UPNP_ERROR_CD_DESTINATION_RESOURCE_ACCESS_DENIED;
    }
    return UPNP_ERROR_NONE;
}

// ---- Kept library answers ----

CContentDirectoryService::LibraryAnswers::Version CContentDirectoryService::LibraryAnswers::Sync(CMediaLibrary& library)
{
    // Read before the lock is taken, so other threads can use the kept answers while the library
    // is asked.
    LibraryContentVersion now;
    const bool known = library.ReadContentVersion(now);
    std::lock_guard lock(m_lock);
    // The three maps belong to one version and are dropped together when it changes or cannot be
    // read. An unreadable version returns nullopt, which turns keeping off for the rest of the
    // action.
    if (!known || !m_version || !(*m_version == now)) {
        m_devices.clear();
        m_permissions.clear();
        m_watchFolders.clear();
        m_version = known ? Version(now) : std::nullopt;
    }
    return known ? Version(now) : std::nullopt;
}

// The caller holds m_lock. True means that an answer found under the given version may be stored
// now.
bool CContentDirectoryService::LibraryAnswers::MayKeepLocked(const Version& seen)
{
    // Another thread may have synced to a newer version while this answer was being worked out;
    // storing it would bring back an outdated answer under the new version.
    if (!seen || !m_version || !(*m_version == *seen))
        return false;
    // The limit is on the three maps together. When it is reached, all of them are emptied before
    // the new entry goes in, which bounds the memory without tracking the age of entries.
    if (m_devices.size() + m_permissions.size() + m_watchFolders.size() >= kMaxAnswers) {
        m_devices.clear();
        m_permissions.clear();
        m_watchFolders.clear();
    }
    return true;
}

std::optional<int32_t> CContentDirectoryService::LibraryAnswers::FindDevice(uint32_t address, const std::string& mac)
{
    std::lock_guard lock(m_lock);
    const auto found = m_devices.find({address, mac});
    return found == m_devices.end() ? std::nullopt : std::optional<int32_t>(found->second);
}

void CContentDirectoryService::LibraryAnswers::KeepDevice(const Version& seen, uint32_t address,
                                                          const std::string& mac, int32_t status)
{
    std::lock_guard lock(m_lock);
    if (MayKeepLocked(seen))
        m_devices[{address, mac}] = status;
}

std::optional<std::pair<bool, bool>> CContentDirectoryService::LibraryAnswers::FindPermission(uint32_t address,
                                                                                              int32_t number)
{
    std::lock_guard lock(m_lock);
    const auto found = m_permissions.find({address, number});
    return found == m_permissions.end() ? std::nullopt : std::optional<std::pair<bool, bool>>(found->second);
}

void CContentDirectoryService::LibraryAnswers::KeepPermission(const Version& seen, uint32_t address, int32_t number,
                                                              std::pair<bool, bool> answer)
{
    std::lock_guard lock(m_lock);
    if (MayKeepLocked(seen))
        m_permissions[{address, number}] = answer;
}

// Two kinds of nothing: nullopt means the number has not been looked up under this version, while
// a null pointer inside the optional is a kept answer saying that it names no watch folder.
std::optional<std::shared_ptr<const CWatchFolderContainer>>
CContentDirectoryService::LibraryAnswers::FindWatchFolder(int32_t number)
{
    std::lock_guard lock(m_lock);
    const auto found = m_watchFolders.find(number);
    if (found == m_watchFolders.end())
        return std::nullopt;
    return found->second;
}

void CContentDirectoryService::LibraryAnswers::KeepWatchFolder(const Version& seen, int32_t number,
                                                               std::shared_ptr<const CWatchFolderContainer> row)
{
    std::lock_guard lock(m_lock);
    if (MayKeepLocked(seen))
        m_watchFolders[number] = std::move(row);
}

LONG CContentDirectoryService::FinishResult(didl::CDidlDocument& document, std::string* pResult, const char* operation)
{
    // The running count is never below the true length, so only a count above the limit needs
    // the text measured (measuring converts the whole answer).
    const size_t tracked = document.TrackedLength16();
    const size_t length = tracked <= didl::kMaxResultLength ? tracked : document.GetDocumentLength16();
    if (length > didl::kMaxResultLength) {
        SERVICE_LOG("%s: response too big = %ld", operation, static_cast<long>(length));
        // A document cut to fit would not be well-formed XML, so the text is emptied and the
        // action fails.
        pResult->clear();
        return UPNP_ERROR_ACTION_FAILED;
    }
    *pResult = document.TakeDocument();
    return UPNP_ERROR_NONE;
}

void CContentDirectoryService::LogAnswer(const char* operation, const std::string& result, ULONG returned, ULONG total,
                                         ULONG updateID)
{
    // Skips all the lines below when they would not be written, since the answer text can be
    // large.
    if (!g_log.WouldLog(0, 0))
        return;
    SERVICE_LOG("%s: ulNumberReturned = %ld, ulTotalMatches = %ld, ulUpdateID = %ld", operation,
                static_cast<long>(returned), static_cast<long>(total), static_cast<long>(updateID));
    SERVICE_LOG("%s: --------------------------- pbstrResult BEGIN", operation);
    if (result.empty())
        SERVICE_LOG("%s: pbstrResult is NULL", operation);
    else
        SERVICE_LOG("%s", result.c_str());
    SERVICE_LOG("%s: --------------------------- pbstrResult END", operation);
}

// ---- Browse ----

LONG CContentDirectoryService::Browse(IUPnPRemoteEndpointInfo* caller, const std::string& ObjectID,
                                      const std::string& BrowseFlag, const std::string& Filter, ULONG StartingIndex,
                                      ULONG RequestedCount, const std::string& SortCriteria, std::string* pResult,
                                      ULONG* pNumberReturned, ULONG* pTotalMatches, ULONG* pUpdateID)
{
    const bool xbox = mediaserver::GetSupportXbox();
    SERVICE_LOG("Browse: bXBox360 = %d", xbox ? 1 : 0);
    uint32_t address = 0;
    LibraryAnswers::Version seen;
    // Relies on UPNP_ERROR_NONE being zero: any other value ends the action here. The version read
    // by the gate is passed on, so the later look-ups of this action use the same one.
    if (const LONG refused = CheckCaller(caller, "Browse", address, &seen))
        return refused;

    SERVICE_LOG("Browse: bstrObjectID = %s, bstrBrowseFlag = %s, bstrFilter = %s, ulStartingIndex = %ld, "
                "ulRequestedCount = %ld, bstrSortCriteria = %s",
                ObjectID.c_str(), BrowseFlag.c_str(), Filter.c_str(), static_cast<long>(StartingIndex),
                static_cast<long>(RequestedCount), SortCriteria.c_str());
    // Tested before the branch below, so both ways of browsing get pointers they can write to.
    if (!pResult || !pNumberReturned || !pTotalMatches || !pUpdateID) {
        SERVICE_LOG("Browse: returning ERROR_UPNP_INVALID_ARGS");
        return UPNP_ERROR_INVALID_ARGS;
    }
    if (xbox)
        return BrowseXBox360(address, ObjectID, BrowseFlag, Filter, StartingIndex, RequestedCount, SortCriteria,
                             pResult, pNumberReturned, pTotalMatches, pUpdateID);

    // Gives the outputs defined values before the first error return that follows.
    pResult->clear();
    *pNumberReturned = 0;
    *pTotalMatches = 0;
    *pUpdateID = 0xFFFFFFFFu;
    const bool metadata = BrowseFlag == "BrowseMetadata";
    if (!metadata && BrowseFlag != "BrowseDirectChildren") {
        SERVICE_LOG("Browse: unknown browse flag = %s", BrowseFlag.c_str());
        return UPNP_ERROR_INVALID_ARGS;
    }
    if (ObjectID.empty()) {
        SERVICE_LOG("Browse: returning ERROR_UPNP_INVALID_ARG");
        return UPNP_ERROR_INVALID_ARGS;
    }

    // Decides how the ID is read: with a parent part, or, for a short form such as "bnx-pn:12", as
    // the number alone.
    const bool plain = IsPlainObjectID(ObjectID);
    CObjectID id(ObjectID, !plain);
    // Both tests are needed. The library's reading turns garbage into a number, so an ID can come
    // out valid although the client's text was not well formed.
    if (!IsWellFormedObjectID(ObjectID) || !id.IsValid()) {
        SERVICE_LOG("Browse: returning ERROR_UPNP_CD_NO_SUCH_OBJECT");
        return UPNP_ERROR_CD_NO_SUCH_OBJECT;
    }
    // The number of a subfolder's ID is that of its watch folder, so the permission of the watch
    // folder governs the folders below it. Whether the path really lies inside is checked later,
    // by WatchFolderOfSubfolder.
    if (const LONG denied = CheckPermission(address, id.m_lID, "Browse", &seen))
        return denied;

    // The room reserved for a page of children is 1200 for each entry asked for: 20 give 24000, a
    // count of 0 is taken as 100 and gives 120000, and counts above 200 stop at 240000.
    didl::CDidlDocument document;
    // A page of items is about a kilobyte each: room for a usual page up front.
    if (!metadata)
        document.Reserve(std::min<size_t>(RequestedCount == 0 ? 100 : RequestedCount, 200) * 1200);
    didl::StartDidlLite(document);
    LibraryObjectMap map;
    ULONG written = 0;
    ULONG listable = 0;
    bool exists = true;
    if (metadata) {
        exists = ListMetadata(id, map, &seen);
        if (!map.empty() && map.begin()->second) {
            CLibraryObject& entry = *map.begin()->second;
            // Comes before the writing, so the client receives an ID it can use in a later
            // request.
            GivePathIdentity(entry);
            if (WriteItem(document, entry, entry.m_strPath, id.m_strParent))
                written = 1;
            // The object counts as a match even if the writer could not describe it; the answer
            // then reports 0 returned out of 1.
            listable = 1;
        }
    } else {
        // The listing is asked for one page at a time: only the page's entries are made, and
        // the count of titled children comes with it. An entry the writer cannot describe is
        // not counted as returned, so the page is topped up from the entries after it.
        const std::string shortForm = id.Format();
        PageElements page;
        page.parent = shortForm;
        std::unique_ptr<CWatchFolderContainer> watchFolder;
        // A subfolder is shown through the watch folder that holds it. If there is none, or the
        // path leads outside it, the ID names no object and the loop below does not run.
        if (id.m_lKind == LibraryKind::SubFolder) {
            watchFolder = WatchFolderOfSubfolder(id, &seen);
            exists = watchFolder != nullptr;
        }
        const bool keptPage = watchFolder && WriteKeptPage(document, id, *watchFolder, page, StartingIndex,
                                                           RequestedCount, written, listable);
        ULONG index = StartingIndex;
        bool first = true;
        CContainerBrowser::ListingCount firstListed;
        // Asking for 10 from 0, with 2 of the first 10 entries not describable, leaves 8 written
        // and index at 10; the next round asks for 2 more from there. A page already written from
        // what was kept skips the loop.
        for (bool full = keptPage || !exists; !full;) {
            // Is 0 only when the whole listing was requested: for any other count the loop has
            // ended by the time written reaches it.
            const ULONG wanted = RequestedCount == 0 ? 0 : RequestedCount - written;
            CContainerBrowser::ListingCount listed;
            const bool found = ListChildren(ObjectID, id, address, map, index, wanted, listed, page, watchFolder.get());
            // The total and whether the container exists come from the first round. Later rounds
            // fill gaps, and an empty one just means that the listing has ended.
            if (first) {
                listable = listed.titled;
                exists = found;
                firstListed = listed;
            } else {
                page.whole = false;  // topped up: the page is not one slice of one listing
            }
            first = false;
            const size_t fetched = map.size();
            for (auto& [key, entry] : map) {
                SERVICE_LOG("Browse: %04d, %s [ID = %s]", static_cast<int>(index), entry->m_strTitle.c_str(),
                            entry->m_strObjectID.c_str());
                GivePathIdentity(*entry);
                if (WritePageItem(document, *entry, page))
                    ++written;
                if (RequestedCount != 0 && written == RequestedCount) {
                    SERVICE_LOG("Browse: Reached ulRequestedCount=%d breaking...", static_cast<int>(RequestedCount));
                    full = true;
                    break;
                }
                // Tested after an entry is written, so the entry that crosses the mark stays in.
                // The client sees from the number returned that it got fewer than it asked for.
                if (document.HasReached(didl::kStopLength)) {
                    SERVICE_LOG("Browse: Reached lMaxSize=%d (%d) breaking...", static_cast<int>(didl::kStopLength),
                                static_cast<int>(document.TrackedLength16()));
                    full = true;
                    break;
                }
                ++index;
            }
            map.clear();
            page.found.clear();  // keyed by the entries just freed
            // A whole listing was asked for, or the listing has nothing after this page.
            if (wanted == 0 || fetched < wanted)
                break;
        }
        // Pages of watch folders alone are kept, and a page that itself came from the kept ones is
        // not stored again. The counts of the first round are handed over with it.
        if (!keptPage && watchFolder)
            KeepWrittenPage(page, firstListed, StartingIndex, RequestedCount, written);
    }
    map.clear();
    if (!exists) {
        // An existing container that is empty answers an empty list; an ID of nothing does not.
        SERVICE_LOG("Browse: returning ERROR_UPNP_CD_NO_SUCH_OBJECT");
        return UPNP_ERROR_CD_NO_SUCH_OBJECT;
    }

    // The counts are filled in even when the text turns out too long, but OnAction passes none of
    // them on after an error.
    const LONG result = FinishResult(document, pResult, "Browse");
    *pNumberReturned = written;
    *pTotalMatches = listable;
    *pUpdateID = static_cast<ULONG>(id.m_lID);
    LogAnswer("Browse", *pResult, written, listable, *pUpdateID);
    return result;
}

// The result says whether the object exists, not whether it was listed: false makes Browse answer
// that there is no such object.
bool CContentDirectoryService::ListMetadata(CObjectID& id, LibraryObjectMap& map, const LibraryAnswers::Version* seen)
{
    switch (id.m_lKind) {
    case LibraryKind::SubFolder: {
        // Called for its check as much as for its result: a path outside the watch folder ends
        // here.
        const std::unique_ptr<CWatchFolderContainer> watchFolder = WatchFolderOfSubfolder(id, seen);
        if (!watchFolder)
            return false;
        const size_t slash = id.m_strPath.find_last_of('/');
        // The last part of the path serves as the title: "/music/rock" gives "rock", and a path
        // without a slash is used whole.
        const std::string title = slash == std::string::npos ? id.m_strPath : id.m_strPath.substr(slash + 1);
        const std::string objectID = CObjectID(id.m_lID, LibraryKind::SubFolder, "-1", id.m_strPath).m_strID;
        // The entry is made up from the path and the client's ID, and takes its filter and
        // traversal setting from the watch folder.
        AddLibraryObject(map, std::make_unique<CWatchFolderContainer>(
                                  objectID, nullptr, title, id.m_strPath, std::string(), 0, 5,
                                  watchFolder->m_lTraverse == 1 ? 0 : 2, watchFolder->m_strFilter,
                                  LibraryKind::SubFolder));
        return true;
    }
    case LibraryKind::DiskFile:
        library::GetPathItemFF(*m_pMediaLibrary, id.m_strPath, map);
        return !map.empty();
    case LibraryKind::PathFile:
        library::GetPathItemRF(*m_pMediaLibrary, id.m_strPath, map);
        return !map.empty();
    default: {
        const HRESULT hr = m_pMediaLibrary->QueryObjects(id.m_lKind, "_ID=" + std::to_string(id.m_lID), map, 0,
                                                         true, id.m_strParent);
        // Any result but S_OK drops what the query may have added, so a partial answer is not
        // described.
        if (hr != S_OK)
            map.clear();
        // A failed query is not proof that the object is missing, so it gives an empty answer. A
        // query that worked and found nothing does mean that there is no such object.
        return platform::com::FAILED(hr) || !map.empty();
    }
    }
}

// Fills the map with one page and the counter with the size of the whole listing. As in
// ListMetadata, false means that the ID names nothing.
bool CContentDirectoryService::ListChildren(const std::string& objectID, CObjectID& id, uint32_t address,
                                            LibraryObjectMap& map, ULONG start, ULONG count,
                                            CContainerBrowser::ListingCount& listed, PageElements& page,
                                            const CWatchFolderContainer* watchFolder)
{
    switch (id.m_lKind) {
    case LibraryKind::SubFolder: {
        if (!watchFolder)
            return false;
        m_pBrowser->BrowseDiskFolderPage(id.m_strPath, watchFolder->m_lTraverse, watchFolder->m_strFilter, map,
                                         id.m_lID, id.Format(), start, count, listed, KeptElementCheck(page));
        return true;
    }
    case LibraryKind::DiskFile:
    case LibraryKind::PathFile: {
        // The path look-ups give all their entries at once, so the page is cut out here, and the
        // entries outside it are freed with this map.
        LibraryObjectMap all;
        if (id.m_lKind == LibraryKind::DiskFile)
            library::GetPathItemFF(*m_pMediaLibrary, id.m_strPath, all);
        else
            library::GetPathItemRF(*m_pMediaLibrary, id.m_strPath, all);
        // The page of the titled entries, as the browser gives its pages.
        for (auto& [key, entry] : all) {
            ++listed.all;
            // An entry without a title counts in all but takes no position, so start and the
            // reported total number the same entries.
            if (!entry || entry->m_strTitle.empty())
                continue;
            const ULONG at = listed.titled++;
            // With start 2 and count 2, positions 2 and 3 are taken while 0, 1 and 4 are just
            // counted. Subtracting after the first test cannot wrap, whereas start + count could
            // overflow for large requests.
            if (at >= start && (count == 0 || at - start < count))
                AddLibraryObject(map, std::move(entry));
        }
        return listed.all > 0;
    }
    default: {
        std::unique_ptr<CLibraryObject> container;
        // A plain ID is looked up as one (an empty parent text), not as object 0.
        const bool plain = IsPlainObjectID(objectID);
        const HRESULT hr =
            m_pMediaLibrary->GetObjectByObjectID(objectID, container, plain ? std::string() : id.m_strParent);
        // A missing container with a failure other than E_INVALIDARG is treated as existing but
        // empty, since the library could not tell. E_INVALIDARG or a look-up that found nothing
        // means no such object.
        if (!container)
            return platform::com::FAILED(hr) && hr != platform::com::E_INVALIDARG;
        m_pBrowser->BrowseChildrenPage(container.get(), map, address, LibraryKind::All, true, id.Format(), start,
                                       count, listed);
        return true;
    }
    }
}

namespace {

// The path a folder resolves to (links followed), from one open of it: the kernel names what
// the descriptor leads to. Empty when it is no folder or cannot be opened.
std::string ResolvedFolder(const std::string& path)
{
    // O_PATH opens the folder without needing permission to read it, and O_DIRECTORY makes the
    // open fail for anything that is not a folder.
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    std::string resolved(PATH_MAX, '\0');
    const ssize_t length = ::readlink(link, resolved.data(), resolved.size());
    ::close(fd);
    // readlink adds no terminator and cuts silently, so a length equal to the buffer may be a
    // shortened path and is not used. A result that is not an absolute path is refused as well.
    if (length <= 0 || static_cast<size_t>(length) >= resolved.size() || resolved[0] != '/') {
        // No /proc to ask: the C library resolves it a name at a time.
        std::error_code error;
        const std::filesystem::path canonical = std::filesystem::canonical(path, error);
        // Keeps the rule of the first way: a path that cannot be resolved, or is not a folder,
        // gives an empty text.
        return error || !std::filesystem::is_directory(canonical, error) || error ? std::string() : canonical.string();
    }
    // The buffer was made PATH_MAX long; without the cut the zeros after the path would take part
    // in the comparisons.
    resolved.resize(static_cast<size_t>(length));
    return resolved;
}

} // namespace

std::unique_ptr<CWatchFolderContainer> CContentDirectoryService::WatchFolderOfSubfolder(const CObjectID& id,
                                                                                       const LibraryAnswers::Version* seen)
{
    // Without a version the row is read from the library each time and not kept.
    const bool memo = seen && *seen;
    std::shared_ptr<const CWatchFolderContainer> row;
    if (auto kept = memo ? m_answers.FindWatchFolder(id.m_lID) : std::nullopt) {
        row = std::move(*kept);
    } else {
        std::unique_ptr<CLibraryObject> stored;
        if (m_pMediaLibrary->GetObjectByID(id.m_lID, LibraryKind::WatchFolder, stored) == S_OK && stored)
            if (auto* watchFolder = dynamic_cast<CWatchFolderContainer*>(stored.get())) {
                // Ownership moves to row only after the cast has succeeded; an object of another
                // type stays with stored and is freed there.
                stored.release();
                row.reset(watchFolder);
            }
        // A null row is kept too, so a number that names no watch folder is not looked up again
        // until the library changes.
        if (memo)
            m_answers.KeepWatchFolder(*seen, id.m_lID, row);
    }
    if (!row)
        return nullptr;
    // The path comes from the client: only a folder inside this watch folder is shown. Both are
    // resolved each time, since a link on the way may have been changed.
    const std::string rootText = ResolvedFolder(row->m_strPath);
    if (rootText.empty())
        return nullptr;
    const std::string folderText = ResolvedFolder(id.m_strPath);
    if (folderText.empty())
        return nullptr;
    // The character after the root has to be a slash: for "/media/music", "/media/music/rock" is
    // inside, while "/media/music2" shares the text but is not. A root of "/" already ends in the
    // slash, so the next character is not tested.
    const bool inside = folderText == rootText ||
                        (folderText.size() > rootText.size() && folderText.compare(0, rootText.size(), rootText) == 0 &&
                         (rootText.back() == '/' || folderText[rootText.size()] == '/'));
    if (!inside)
        return nullptr;
    // The kept row is shared between threads and const, so the caller gets a copy of its own.
    return std::make_unique<CWatchFolderContainer>(*row);
}

void CContentDirectoryService::GivePathIdentity(CLibraryObject& entry)
{
    // Listings of playlist files give their entries the bare prefix of their kind: they have no
    // row, so the HTTP server could never find them by number.
    if ((entry.m_lKind & LibraryKind::AllFiles) == 0 || (entry.m_lKind & LibraryKind::AllContainers) != 0)
        return;
    // Seven characters are the prefix and nothing more; an entry whose ID already has a number or
    // path after it is left alone.
    if (entry.m_strObjectID.size() != 7 || CObjectID::KindOfPrefix(entry.m_strObjectID) == 0)
        return;
    // The new ID is built from a local path, which an entry without a path or with a remote URL
    // cannot give.
    if (entry.m_strPath.empty() || IsRemoteUrl(entry.m_strPath))
        return;
    // Keeps the bits that tell the file type and replaces the rest with PathFile. This has to come
    // before the ID is built, because the ID takes its prefix from the kind. The number -1 in it
    // is one that IsWellFormedObjectID accepts when the client sends the ID back.
    entry.m_lKind = (entry.m_lKind & LibraryKind::AllFiles) | LibraryKind::PathFile;
    entry.m_strObjectID = CObjectID(-1, entry.m_lKind, "-1", entry.m_strPath).m_strIDWithParent;
}

// ---- Search ----

LONG CContentDirectoryService::Search(IUPnPRemoteEndpointInfo* caller, const std::string& ContainerID,
                                      const std::string& SearchCriteria, const std::string& Filter, ULONG StartingIndex,
                                      ULONG RequestedCount, const std::string& SortCriteria, std::string* pResult,
                                      ULONG* pNumberReturned, ULONG* pTotalMatches, ULONG* pUpdateID)
{
    SERVICE_LOG("Search: bstrSearchCriteria = %s, bstrFilter = %s, ulStartingIndex = %ld, ulRequestedCount = %ld, "
                "bstrSortCriteria = %s",
                SearchCriteria.c_str(), Filter.c_str(), static_cast<long>(StartingIndex),
                static_cast<long>(RequestedCount), SortCriteria.c_str());
    if (!pResult || !pNumberReturned || !pTotalMatches || !pUpdateID) {
        SERVICE_LOG("Search: returning ERROR_UPNP_INVALID_ARGS");
        return UPNP_ERROR_INVALID_ARGS;
    }
    // Set before the caller is checked, so a refused search also leaves defined values behind.
    pResult->clear();
    *pNumberReturned = 0;
    *pTotalMatches = 0;
    *pUpdateID = 0xFFFFFFFFu;

    const bool xbox = mediaserver::GetSupportXbox();
    uint32_t address = 0;
    if (const LONG refused = CheckCaller(caller, "Search", address))
        return refused;
    // Without Xbox support a search succeeds and finds nothing: an empty text, 0 returned, 0
    // matches and an update ID of 4294967295.
    if (!xbox)
        return UPNP_ERROR_NONE;
    return SearchXBox360(address, ContainerID, SearchCriteria, Filter, StartingIndex, RequestedCount, SortCriteria,
                         pResult, pNumberReturned, pTotalMatches, pUpdateID);
}

// ---- What the host calls ----

LONG CContentDirectoryService::OnAction(std::string_view action, const UPnPArguments& in, UPnPArguments& out,
                                        IUPnPRemoteEndpointInfo* caller)
{
    // Both actions have the same four results, so they share the code that writes them; the
    // container's argument is called ObjectID in one and ContainerID in the other.
    if (action == "Browse" || action == "Search") {
        std::string result;
        ULONG returned = 0, total = 0, updateID = 0;
        const LONG error =
            action == "Browse"
                ? Browse(caller, ArgumentText(in, "ObjectID"), ArgumentText(in, "BrowseFlag"),
                         ArgumentText(in, "Filter"), ArgumentNumber(in, "StartingIndex"),
                         ArgumentNumber(in, "RequestedCount"), ArgumentText(in, "SortCriteria"), &result, &returned,
                         &total, &updateID)
                : Search(caller, ArgumentText(in, "ContainerID"), ArgumentText(in, "SearchCriteria"),
                         ArgumentText(in, "Filter"), ArgumentNumber(in, "StartingIndex"),
                         ArgumentNumber(in, "RequestedCount"), ArgumentText(in, "SortCriteria"), &result, &returned,
                         &total, &updateID);
        // On an error the output arguments stay as they were, so counts or text from a
        // half-finished browse do not reach the client.
        if (error != UPNP_ERROR_NONE)
            return error;
        SetArgument(out, "Result", std::move(result));
        SetArgument(out, "NumberReturned", std::to_string(returned));
        SetArgument(out, "TotalMatches", std::to_string(total));
        SetArgument(out, "UpdateID", std::to_string(updateID));
        return UPNP_ERROR_NONE;
    }
    if (action == "GetSearchCapabilities" || action == "GetSortCapabilities") {
        std::string caps;
        const bool search = action == "GetSearchCapabilities";
        const LONG error = search ? GetSearchCapabilities(&caps) : GetSortCapabilities(&caps);
        if (error == UPNP_ERROR_NONE)
            SetArgument(out, search ? "SearchCaps" : "SortCaps", std::move(caps));
        return error;
    }
    if (action == "GetSystemUpdateID") {
        ULONG id = 0;
        const LONG error = GetSystemUpdateID(&id);
        if (error == UPNP_ERROR_NONE)
            SetArgument(out, "Id", std::to_string(id));
        return error;
    }
    // Action names are compared exactly, including upper and lower case, and any other name ends
    // here.
    return UPNP_ERROR_INVALID_ACTION;
}

LONG CContentDirectoryService::OnVariable(std::string_view variable, std::string* value)
{
    if (variable == "ContainerUpdateIDs")
        return get_ContainerUpdateIDs(value);
    // The getter works on a number, so the value is converted here and written only after it
    // succeeded.
    if (variable == "SystemUpdateID") {
        ULONG id = 0;
        const LONG error = get_SystemUpdateID(&id);
        if (error == UPNP_ERROR_NONE)
            *value = std::to_string(id);
        return error;
    }
    if (variable == "SortCapabilities")
        return get_SortCapabilities(value);
    if (variable == "SearchCapabilities")
        return get_SearchCapabilities(value);
    // Comes after the tracked variables. A name from this list succeeds without touching the
    // value, while an undeclared one falls through to the error below.
    for (const std::string_view name : kUntrackedVariables)
        if (variable == name)
            return UPNP_ERROR_NONE;
    return UPNP_ERROR_INVALID_VAR;
}
