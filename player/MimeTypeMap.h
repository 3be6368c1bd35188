#pragma once
// The process-wide map from a MIME type to a file extension with its leading dot, used to name
// downloaded network items. Filled once, on the first lookup of any thread; read-only afterwards.
#include <cstddef>
#include <string>

struct MimeTypePair {
    const char* type;
    const char* extension;   // "" when the type has none
};
extern const MimeTypePair kMimeTypePairs[];
extern const size_t kMimeTypePairCount;

void AddMimeType(const std::string& type, const std::string& extension);
void FillMimeTypeMap();
// The extension for the type (compared exactly), or the empty text.
std::string LookupMimeExtension(const std::string& type);
// How many types the map holds (0 before the first lookup).
size_t MimeTypeMapSize();
