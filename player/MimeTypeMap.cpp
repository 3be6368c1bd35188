#include "player/MimeTypeMap.h"

#include <mutex>
#include <unordered_map>

namespace {
std::once_flag g_filled;

std::unordered_map<std::string, std::string>& Map()
{
    static std::unordered_map<std::string, std::string> map;
    return map;
}
} // namespace

void AddMimeType(const std::string& type, const std::string& extension) { Map()[type] = extension; }

void FillMimeTypeMap()
{
    // Once for the process: the resolving thread and the download worker look types up too,
    // and after the fill the map is only read.
    std::call_once(g_filled, [] {
        for (size_t i = 0; i < kMimeTypePairCount; ++i)
            AddMimeType(kMimeTypePairs[i].type, kMimeTypePairs[i].extension);
    });
}

std::string LookupMimeExtension(const std::string& type)
{
    FillMimeTypeMap();
    auto it = Map().find(type);
    return it == Map().end() ? std::string() : it->second;
}

size_t MimeTypeMapSize() { return Map().size(); }
