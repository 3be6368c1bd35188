#include "browser/FolderBrowse.h"

#include "foundation/log/LogClient.h"

using platform::com::FAILED;

FolderBrowseResult BrowseFolder(const MediaServerRecord& server, const std::string& objectId,
                                const std::atomic<bool>& stop, size_t maxEntries)
{
    FolderBrowseResult out;
    platform::upnp::ScopedAbort abort(&stop);
    BrowseReply reply;
    HRESULT hr = server.Browse(objectId, "BrowseMetadata", "*", 0, 0, "", reply);
    if (FAILED(hr) || !reply.result) {
        g_log.PrintA(0, 0, "Browse metadata of \"%s\" on %s failed (hr=0x%x)", objectId.c_str(),
                     server.FriendlyName().c_str(), static_cast<unsigned>(hr));
        return out;
    }
    if (!ParseDidlLite(out.ownMetadata, *reply.result))
        return out;
    out.updateId = reply.updateId;

    uint32_t requested = kFirstPageSize;
    uint32_t fetched = 0;
    uint32_t total = 1;
    uint32_t last = reply.numberReturned;
    do {
        if (stop) {
            out.ownMetadata.clear();
            return out;
        }
        if (static_cast<uint64_t>(total) < static_cast<uint64_t>(fetched) + last)
            requested = total - fetched;
        out.requests.emplace_back(fetched, requested);
        hr = server.Browse(objectId, "BrowseDirectChildren", "*", fetched, requested, "", reply);
        if (FAILED(hr) || !reply.result || stop) {
            g_log.PrintA(0, 0, "Browse children of \"%s\" from %u on %s failed (hr=0x%x)", objectId.c_str(), fetched,
                         server.FriendlyName().c_str(), static_cast<unsigned>(hr));
            out.ownMetadata.clear();
            return out;
        }
        last = reply.numberReturned;
        total = reply.totalMatches;
        if (last != requested)
            requested = last;
        fetched += last;
        if (!reply.result->empty() && !ParseDidlLite(out.items, *reply.result)) {
            out.ownMetadata.clear();
            return out;
        }
        if (last == 0) {
            if (fetched < total)
                g_log.PrintA(0, 0, "Browse of \"%s\" on %s: an empty page at %u of %u ends the folder", objectId.c_str(),
                             server.FriendlyName().c_str(), fetched, total);
            break;
        }
        if (out.items.size() >= maxEntries || fetched >= maxEntries) {
            g_log.PrintA(0, 0, "Browse of \"%s\" on %s stopped at %zu entries", objectId.c_str(),
                         server.FriendlyName().c_str(), out.items.size());
            break;
        }
    } while (fetched < total);
    out.ok = true;
    return out;
}
