#include "player/MimeTypeMap.h"

#include <unordered_map>

namespace {
std::unordered_map<std::string, std::string>& Map()
{
    static std::unordered_map<std::string, std::string> map;
    return map;
}
} // namespace

void AddMimeType(const std::string& type, const std::string& extension) { Map()[type] = extension; }

void FillMimeTypeMap()
{
    if (!Map().empty())
        return;
    for (size_t i = 0; i < kMimeTypePairCount; ++i)
        AddMimeType(kMimeTypePairs[i].type, kMimeTypePairs[i].extension);
}

std::string LookupMimeExtension(const std::string& type)
{
    FillMimeTypeMap();
    auto it = Map().find(type);
    return it == Map().end() ? std::string() : it->second;
}

size_t MimeTypeMapSize() { return Map().size(); }
