/*
 * Looks up built-in resources by scanning a constant table whose rows and count are defined in
 * generated source. Id and type must both match, and the first match is returned as a pointer into
 * the table.
 */
#include "mediaserver/resources/Resources.h"

namespace mediaserver::resources {

// Defined in the generated source (EmbedResources.cmake).
extern const ResourceEntry kResourceTable[];
extern const size_t kResourceCount;

const ResourceEntry* FindResource(int id, std::string_view type)
{
    for (const ResourceEntry& entry : AllResources())
        if (entry.id == id && entry.type == type)
            return &entry;
    return nullptr;
}

std::span<const ResourceEntry> AllResources() { return {kResourceTable, kResourceCount}; }

} // namespace mediaserver::resources
