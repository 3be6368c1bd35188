/*
 * Reads one folder of a media server: first the folder's own record, then its children page by
 * page, gathered in one list. Each reply sets the size of the next request and moves the start
 * forward, and the server's counts decide whether another page is asked for. A stop, a failed
 * request or an unreadable page empties both lists and leaves an error text, while reaching a
 * limit keeps the entries read so far.
 */
#include "browser/FolderBrowse.h"

#include "foundation/log/LogClient.h"

#include <algorithm>

using platform::com::FAILED;

namespace {

// Words for a failed request.
std::string FailureText(HRESULT hr)
{
    if (hr == platform::upnp::UPNP_E_ERROR_PROCESSING_RESPONSE)
        return kUnreadableAnswer;
    if (hr == platform::upnp::UPNP_E_DEVICE_TIMEOUT)
        return "The server did not answer in time.";
    if (hr == platform::upnp::UPNP_E_TRANSPORT_ERROR)
        return "The server could not be reached.";
    if (hr == platform::com::E_UNEXPECTED)
        return "The server offers no content directory.";
    return "The server refused to list this folder.";
}

} // namespace

std::string TruncatedNote(size_t shown)
{
    return "Showing the first " + std::to_string(shown) + " entries.";
}

FolderBrowseResult BrowseFolder(const MediaServerRecord& server, const std::string& objectId,
                                const std::atomic<bool>& stop, size_t maxEntries, size_t maxBytes)
{
    FolderBrowseResult out;
    platform::upnp::ScopedAbort abort(&stop);
    // Moves `out` away, so a call of this must be the last use of the result.
    const auto fail = [&](std::string why) {
        out.ownMetadata.clear();
        out.items.clear();
        out.error = std::move(why);
        return std::move(out);
    };
    BrowseReply reply;
    HRESULT hr = server.Browse(objectId, "BrowseMetadata", "*", 0, 0, "", reply);
    if (FAILED(hr) || !reply.result) {
        g_log.PrintA(0, 0, "Browse metadata of \"%s\" on %s failed (hr=0x%x)", objectId.c_str(),
                     server.FriendlyName().c_str(), static_cast<unsigned>(hr));
        return fail(FAILED(hr) ? FailureText(hr) : kUnreadableAnswer);
    }
    if (!ParseDidlLite(out.ownMetadata, *reply.result))
        return fail(kUnreadableAnswer);
    out.updateId = reply.updateId;

    uint32_t requested = kFirstPageSize;
    uint32_t fetched = 0;
    uint32_t total = 1;
    uint32_t largestTotal = 0;
    // Seeds the size test of the first round: with 1 returned for the metadata, 0 + 1 does not
    // exceed the limit of 1 and the first page asks for 10.
    uint32_t last = reply.numberReturned;
    size_t bytes = 0;
    bool full = false;
    do {
        if (stop)
            return fail("Stopped.");
        // Never ask beyond the largest count the server gave; a count that shrank below the
        // start (largestTotal then still above it) must not wrap the request round.
        const uint32_t limit = std::max(total, largestTotal);
        // With 25 children, 20 fetched and 10 returned last time, 30 passes 25 and the request
        // shrinks to 5. The loop goes on only while `fetched` is below one of the two totals, so
        // the subtraction cannot wrap.
        if (static_cast<uint64_t>(limit) < static_cast<uint64_t>(fetched) + last)
            requested = limit - fetched;
        out.requests.emplace_back(fetched, requested);
        hr = server.Browse(objectId, "BrowseDirectChildren", "*", fetched, requested, "", reply);
        if (FAILED(hr) || !reply.result || stop) {
            g_log.PrintA(0, 0, "Browse children of \"%s\" from %u on %s failed (hr=0x%x)", objectId.c_str(), fetched,
                         server.FriendlyName().c_str(), static_cast<unsigned>(hr));
            // `stop` is tested first because an aborted transfer also fails and would otherwise be
            // reported as a server error.
            return fail(stop ? "Stopped." : FAILED(hr) ? FailureText(hr) : kUnreadableAnswer);
        }
        last = reply.numberReturned;
        total = reply.totalMatches;
        largestTotal = std::max(largestTotal, total);
        // Compares with the size just sent, so it must come before `requested` takes over the
        // returned count.
        full = last >= requested && last > 0;
        if (last != requested)
            requested = last;
        // Stops at the 32-bit maximum, as a wrapped start would read the folder again from near
        // its beginning.
        fetched = static_cast<uint64_t>(fetched) + last > 0xFFFFFFFFu ? 0xFFFFFFFFu : fetched + last;
        const size_t before = out.items.size();
        if (!reply.result->empty() && !ParseDidlLite(out.items, *reply.result))
            return fail(kUnreadableAnswer);
        for (size_t i = before; i < out.items.size(); ++i)
            bytes += out.items[i].MemoryFootprint();
        if (out.items.size() == before) {
            if (fetched < largestTotal)
                g_log.PrintA(0, 0, "Browse of \"%s\" on %s: a page that adds no entry at %u of %u ends the folder",
                             objectId.c_str(), server.FriendlyName().c_str(), fetched, largestTotal);
            break;
        }
        if (out.items.size() >= maxEntries || bytes >= maxBytes) {
            // Reaching the limit exactly is not truncation: with a limit of 100, 100 entries out
            // of 100 leave this false, while 105 entries set it and are cut to 100.
            out.truncated = out.items.size() > maxEntries || fetched < largestTotal;
            if (out.items.size() > maxEntries)
                out.items.resize(maxEntries);
            g_log.PrintA(0, 0, "Browse of \"%s\" on %s stopped at %zu entries (%zu bytes)", objectId.c_str(),
                         server.FriendlyName().c_str(), out.items.size(), bytes);
            break;
        }
    } while (fetched < total || (full && fetched < largestTotal));
    out.ok = true;
    return out;
}
