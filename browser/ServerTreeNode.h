#pragma once
// ServerTreeNode: the data of a tree node below the root (a server node or a folder node).
// Owned by its tree item in the server-tree model; changed only on the UI thread.
#include "browser/MediaItemRecord.h"
#include "browser/MediaServerRecord.h"

#include <cstdint>
#include <string>

struct ServerTreeNode {
    MediaServerRecordPtr server;
    MediaItemList ownMetadata;   // BrowseMetadata of the node's object
    MediaItemList items;         // the children, all pages appended in server order
    std::string objectId;        // "0" for a server node
    uint32_t updateId = 0xFFFFFFFFu;
    bool loaded = false;
    bool busy = false;           // a browse of this node is running on a worker
    std::string containerUpdateIds;   // server nodes only
    std::string systemUpdateId;       // server nodes only
};
