#pragma once
// The MIME type of a file, for the HTTP media server's Content-Type and the DIDL-Lite writer's
// protocol information.
//
// Where the type comes from, first answer wins:
// 1. the registry's HKEY_CLASSES_ROOT\<extension> key, value "Content Type" (extension without
//    regard to case, as registry keys are found);
// 2. when our hive has no key for the extension, the system MIME table (/etc/mime.types), which
//    holds on Linux what a Windows machine's registry holds for its file types (again without
//    regard to case);
// 3. the built-in table (LookupContentType), which takes the extension exactly as it stands.
// A key whose "Content Type" is missing or not a string goes straight to the built-in table.
//
// Thread-safe: the tables are filled once, on first use, whichever thread comes first. Answers
// are kept per extension for up to a second (a Browse page asks for the same few extensions a
// hundred times); a registry write by this process drops them at once.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

// Results of FindContentType (Windows error numbers).
inline constexpr uint32_t kContentTypeInvalidParameter = 87;
inline constexpr uint32_t kContentTypeNoMemory = 14;

// `type` receives the MIME type of the path's extension (the file name from its last "."), or
// the empty text when nothing knows it. 0 on success (also with an empty type), 87 for a null
// path, the registry's error when the key exists but cannot be read.
uint32_t FindContentType(const char* path, std::string& type);
uint32_t FindContentType(const std::string& path, std::string& type);

// The built-in table: the type of an extension with its dot, exact case; empty when unknown.
std::string LookupContentType(std::string_view extension);
// Fills the built-in table; later calls do nothing.
void InitContentTypeMap();

// A MIME table in the mime.types format ("type ext ext ..." lines, "#" comments): lower-case
// extension with its dot -> type; the first line naming an extension wins. Empty when the file
// cannot be read.
std::unordered_map<std::string, std::string> ReadMimeTypes(const std::filesystem::path& file);
