// cdsbrowse: finds the media servers of the network and browses one of them the way the
// browser does (the same discovery, server-tree model, paging and DIDL-Lite records).
//
//   cdsbrowse [--seconds N]                      list the servers found, one JSON line each
//   cdsbrowse --server NAME|UDN --object ID      browse a folder: one JSON line per record,
//                                                then one line with the requests sent
//   cdsbrowse --location URL --object ID         the same without SSDP, from a description URL
//   ... --handoff [--subfolders]                 print the hand-off text instead of records
//   ... --watch N                                after listing, report for N seconds the
//                                                servers removed and SystemUpdateID changes
// The requests line also gives the seconds the paging took (BrowseMetadata, pages, parsing).
//
// Run it only where SSDP may go: a network namespace of its own in tests.
#include "browser/BrowserMessages.h"
#include "browser/FolderBrowse.h"
#include "browser/ServerTreeModel.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Settings from the command line. An empty string means the option was not given, and a watch of 0
// means no watching. 1900 is the standard SSDP port.
struct Options {
    double seconds = 5;
    std::string server;
    std::string location;
    std::string object;
    bool handoff = false;
    bool subfolders = false;
    double watch = 0;
    uint16_t ssdpPort = 1900;
    bool verbose = false;
};

// Gives 2 as the exit status, so a bad command line differs from a failed browse, which gives 1.
// The text goes to stderr because stdout carries the JSON lines.
int Usage()
{
    std::fprintf(stderr,
                 "usage: cdsbrowse [--seconds N] [--server NAME|UDN | --location URL] [--object ID]\n"
                 "                 [--handoff [--subfolders]] [--watch N] [--ssdp-port P] [--verbose]\n");
    return 2;
}

nlohmann::json RecordJson(const MediaItemRecord& record)
{
    nlohmann::json res = nlohmann::json::array();
    // URLs and attributes are parallel lists matched by index. The attribute list may be the
    // shorter one: with three URLs and two attribute maps, the third resource gets an empty map.
    for (size_t i = 0; i < record.resourceUrls.size(); ++i)
        res.push_back({{"url", record.resourceUrls[i]},
                       {"attributes", i < record.resourceAttributes.size() ? record.resourceAttributes[i]
                                                                            : MediaItemRecord::AttributeMap{}}});
    return {{"kind", record.IsContainer() ? "container" : "item"},
            {"id", record.id},
            {"parentID", record.parentId},
            {"title", record.title},
            {"class", record.upnpClass},
            {"creator", record.creator},
            {"artist", record.artist},
            {"album", record.album},
            {"genre", record.genre},
            {"date", record.date},
            {"res", res},
            {"albumArt", record.albumArtUris},
            {"protocolInfo", record.protocolInfo},
            {"mime", record.mimeType},
            {"mediaClass", record.mediaClass},
            {"size", record.size},
            {"width", record.width},
            {"height", record.height},
            {"duration", record.duration},
            {"bitrate", record.bitRate},
            {"sampleFrequency", record.sampleFrequency},
            {"colorDepth", record.colorDepth}};
}

void Print(const nlohmann::json& line)
{
    // An indent of -1 keeps each record on one line. The replace handler puts U+FFFD where a
    // server sent invalid UTF-8; the default handler would throw and end the listing. The flush
    // lets a reader on a pipe see each line as it happens, which matters while watching.
    std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n" << std::flush;
}

// The UI thread of the tool: the model and its message queue.
class Session {
public:
    explicit Session(uint16_t ssdpPort)
        : m_queue(std::make_shared<platform::win::MessageQueue>()), m_model(m_queue, {}, Settings(ssdpPort))
    {
    }
    // OnDestroy runs in the destructor body, while the model and its queue are both still alive.
    ~Session() { m_model.OnDestroy(); }

    // Static because the constructor calls it in its initialiser list, before the model exists.
    static platform::upnp::FinderSettings Settings(uint16_t port)
    {
        platform::upnp::FinderSettings settings;
        settings.ssdpPort = port;
        return settings;
    }

    ServerTreeModel& Model() { return m_model; }

    // Runs the loop until `until` says so or `seconds` pass; WM_TIMER 1 each second.
    bool Pump(double seconds, const std::function<bool()>& until)
    {
        // Works in whole milliseconds: 0.5 gives 500. With zero or less the loop body never runs,
        // and only the final check of the condition decides the result.
        const auto end = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
        auto tick = Clock::now() + std::chrono::seconds(1);
        while (Clock::now() < end) {
            // Tested before each message, so a condition that already holds returns at once
            // without handling anything.
            if (until && until())
                return true;
            platform::win::Message message;
            if (m_queue->GetMessage(message, 50))
                m_model.HandleMessage(message);
            if (Clock::now() >= tick) {
                // The next tick counts from when this one was due, not from now, so slow messages
                // don't make the ticks drift. After a stall of three seconds the missed ticks
                // follow one per pass.
                tick += std::chrono::seconds(1);
                m_model.OnTimer(kUpdateIdTimer);
                if (m_onTick)
                    m_onTick();
            }
        }
        // One last check, because the message handled just before the deadline may have met the
        // condition. Without a condition the result is false after the full time.
        return until && until();
    }
    // Replaces the callback that Pump runs after the model's own timer. It runs only inside Pump,
    // on the calling thread.
    void OnTick(std::function<void()> tick) { m_onTick = std::move(tick); }

private:
    // Declared before the model, which is built from it; members are destroyed in reverse order,
    // so the model goes first.
    std::shared_ptr<platform::win::MessageQueue> m_queue;
    ServerTreeModel m_model;
    std::function<void()> m_onTick;
};

// Browses directly and blocks until BrowseFolder returns, without the tree or Pump. Nothing sets
// the stop flag here. Records are printed only once the whole browse has succeeded, so a failure
// leaves stdout without a partial list.
int BrowseRecord(const MediaServerRecord& record, const std::string& objectId)
{
    std::atomic<bool> stop{false};
    const auto start = Clock::now();
    const FolderBrowseResult result = BrowseFolder(record, objectId, stop);
    // Taken before any printing, so a slow reader of stdout does not add to the time reported.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result.ok) {
        std::fprintf(stderr, "cdsbrowse: browsing \"%s\" failed: %s\n", objectId.c_str(), result.error.c_str());
        return 1;
    }
    for (const MediaItemRecord& item : result.items)
        Print(RecordJson(item));
    nlohmann::json requests = nlohmann::json::array();
    for (const auto& [start, count] : result.requests)
        requests.push_back({start, count});
    nlohmann::json summary = {{"requests", requests}, {"updateID", result.updateId}, {"seconds", seconds}};
    // The key is present only for a truncated listing, so its absence means the list was not cut
    // short.
    if (result.truncated)
        summary["truncated"] = TruncatedNote(result.items.size());
    Print(summary);
    return 0;
}

// Finds the tree item of `objectId` below `server`, browsing folders breadth first as needed.
ServerTreeModel::TreeItem* FindFolder(Session& session, ServerTreeModel::TreeItem* server, const std::string& objectId)
{
    // Holds ids instead of pointers, since Pump handles model messages between visits and the tree
    // may change before an item's turn comes. Each id is looked up afresh, and one that no longer
    // resolves is skipped.
    std::vector<uint64_t> queue = {server->id};
    for (size_t i = 0; i < queue.size() && i < 10000; ++i) {
        ServerTreeModel::TreeItem* item = session.Model().FindItem(queue[i]);
        if (!item || !item->node)
            continue;
        // Compared before browsing, so the server's own item can match, and a match is returned
        // without loading its children here.
        if (item->node->objectId == objectId)
            return item;
        bool finished = false;
        session.Model().BrowseNode(item, [&](bool) { finished = true; });
        // Waits at most 60 seconds per folder, then goes on with whatever children the item has.
        // Together with the limit of 10000 visits this bounds the search.
        session.Pump(60, [&] { return finished; });
        for (const auto& child : item->children)
            queue.push_back(child->id);
    }
    return nullptr;
}

int Run(const Options& options)
{
    // This route creates no Session and returns straight from the browse, so the hand-off and
    // watch options have no effect on it.
    if (!options.location.empty()) {
        const platform::upnp::UPnPDevicePtr device = platform::upnp::LoadDevice(options.location, kMediaServerType);
        if (!device) {
            std::fprintf(stderr, "cdsbrowse: no media server described at %s\n", options.location.c_str());
            return 1;
        }
        MediaServerRecord record(device->UniqueDeviceName(), device->FriendlyName(), device);
        record.SetService(device->FindService(kContentDirectoryType));
        Print({{"server", device->FriendlyName()}, {"udn", device->UniqueDeviceName()}, {"location", options.location}});
        return BrowseRecord(record, options.object.empty() ? "0" : options.object);
    }

    Session session(options.ssdpPort);
    session.Model().OnInitialUpdate();
    // Discovery: the search's answers, then the add-server work they started.
    session.Pump(options.seconds, {});
    // Ends as soon as no worker is running, or after 30 seconds, when the servers added so far are
    // used. The wait before it has no condition and lasts its full time.
    session.Pump(30, [&] { return session.Model().RunningWorkers() == 0; });

    ServerTreeModel::TreeItem* chosen = nullptr;
    // Without a server name each one found is listed and none is chosen. Otherwise the text or UDN
    // must match exactly; if two servers share a name, the last in the tree wins, so the UDN is
    // the surer choice.
    for (const auto& child : session.Model().Root().children) {
        const auto& server = child->node->server;
        if (options.server.empty())
            Print({{"server", child->text}, {"udn", server->Udn()}, {"location", server->Device()->DescriptionUrl()}});
        else if (child->text == options.server || server->Udn() == options.server)
            chosen = child.get();
    }
    if (!options.server.empty() && !chosen) {
        std::fprintf(stderr, "cdsbrowse: no server \"%s\" found\n", options.server.c_str());
        return 1;
    }
    int rc = 0;
    // Object "0" is the root container in ContentDirectory, used when no object is given. A failed
    // browse here sets the status to 1 but still lets the watch run.
    if (chosen && !options.handoff) {
        rc = BrowseRecord(*chosen->node->server, options.object.empty() ? "0" : options.object);
    } else if (chosen) {
        ServerTreeModel::TreeItem* folder = FindFolder(session, chosen, options.object.empty() ? "0" : options.object);
        if (!folder) {
            std::fprintf(stderr, "cdsbrowse: no folder \"%s\" found\n", options.object.c_str());
            return 1;
        }
        std::string text;
        bool finished = false;
        session.Model().CollectFolderItems(folder, options.subfolders, [&](std::string collected) {
            text = std::move(collected);
            finished = true;
        });
        // Allows ten minutes for the collection. If the callback has already run, the first check
        // ends the wait at once.
        session.Pump(600, [&] { return finished; });
        std::cout << text << std::flush;
    }
    if (options.watch > 0) {
        std::map<std::string, std::string> seen;
        std::set<std::string> present;
        // The starting set is taken before the first tick, so a server that vanishes within the
        // first second is still reported as removed.
        for (const auto& child : session.Model().Root().children)
            present.insert(child->node->server->Udn());
        // The callback holds references to the two local sets of state above, so the session must
        // not be pumped again once this block ends.
        session.OnTick([&] {
            std::set<std::string> now;
            for (const auto& child : session.Model().Root().children) {
                const ServerTreeNode& node = *child->node;
                now.insert(node.server->Udn());
                // A server not seen before has an empty entry, so its first known ID is printed
                // too. For IDs 12, 12, 13 on successive ticks, lines appear for the first 12 and
                // for 13.
                if (!node.systemUpdateId.empty() && seen[node.server->Udn()] != node.systemUpdateId) {
                    seen[node.server->Udn()] = node.systemUpdateId;
                    Print({{"udn", node.server->Udn()}, {"systemUpdateID", node.systemUpdateId}});
                }
            }
            for (const std::string& udn : present)
                if (!now.count(udn))
                    Print({{"removed", udn}});
            // Replacing the set makes each removal print once. A server that appears during the
            // watch joins it silently, and its later removal is then reported.
            present = now;
        });
        // Printed after the starting set is taken and the callback is in place, so a script can
        // wait for this line before it changes anything.
        Print({{"watching", options.watch}});
        session.Pump(options.watch, {});
    }
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Advances the loop index, so the value is not parsed as an option itself. A missing value
        // exits from here, because a return would only leave the lambda.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::exit(Usage());
            }
            return argv[++i];
        };
        if (arg == "--seconds")
            options.seconds = std::atof(value().c_str());
        else if (arg == "--server")
            options.server = value();
        else if (arg == "--location")
            options.location = value();
        else if (arg == "--object")
            options.object = value();
        else if (arg == "--handoff")
            options.handoff = true;
        else if (arg == "--subfolders")
            options.subfolders = true;
        else if (arg == "--watch")
            options.watch = std::atof(value().c_str());
        else if (arg == "--ssdp-port")
            options.ssdpPort = static_cast<uint16_t>(std::atoi(value().c_str()));
        else if (arg == "--verbose")
            options.verbose = true;
        else
            return Usage();
    }
    // Installed before Run, so that loading a device description or starting discovery is already
    // covered.
    if (options.verbose)
        platform::upnp::SetControlPointLog([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    const int rc = Run(options);
    // Called after Run has returned, when the Session has been destroyed and its model has had
    // OnDestroy. The status is kept in a variable so that shutdown comes before the return.
    platform::upnp::ShutdownControlPoint();
    return rc;
}
