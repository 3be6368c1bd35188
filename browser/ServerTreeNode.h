#pragma once
// ServerTreeNode: the data of a tree node below the root (a server node or a folder node).
// Owned by its tree item in the server-tree model; changed only on the UI thread.
//
// The record lists are shared and never change once set: a view's rows keep the lists they
// show alive, so a node deleted while its rows are on screen frees nothing they point at.
#include "browser/MediaItemRecord.h"
#include "browser/MediaServerRecord.h"

#include <cstdint>
#include <memory>
#include <string>

using SharedItemList = std::shared_ptr<const MediaItemList>;

inline SharedItemList EmptyItemList()
{
    static const SharedItemList empty = std::make_shared<const MediaItemList>();
    return empty;
}

struct ServerTreeNode {
    MediaServerRecordPtr server;
    SharedItemList ownMetadata = EmptyItemList();   // BrowseMetadata of the node's object
    SharedItemList items = EmptyItemList();         // the children, all pages appended in server order
    std::string objectId;        // "0" for a server node
    uint32_t updateId = 0xFFFFFFFFu;
    bool loaded = false;
    bool busy = false;           // a browse of this node is running on a worker
    bool truncated = false;      // the folder holds more entries than were kept
    std::string error;           // why the last browse failed, in words (empty after a success)
    std::string containerUpdateIds;   // server nodes only
    std::string systemUpdateId;       // server nodes only
};
