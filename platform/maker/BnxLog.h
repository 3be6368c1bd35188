#pragma once
// platform/maker/: stand-ins for the maker's small libraries and programs outside the four
// deliverables: the log library, the updater and its library.
//
// The entry points of the log library, as the log client looks them up by name.
// Strings are zero-terminated UTF-16.
#include <cstdint>

extern "C" {
typedef void (*BnxSetLogPathFn)(const char16_t* path);
typedef void (*BnxStartLogFn)();
typedef void (*BnxLogMessageFn)(const char16_t* line);
typedef int32_t (*BnxIsLoggingFn)();

// The version entry point of the maker's libraries (major, minor, build).
struct DLLVERSIONINFO {
    uint32_t cbSize;
    uint32_t dwMajorVersion;
    uint32_t dwMinorVersion;
    uint32_t dwBuildNumber;
    uint32_t dwPlatformID;
};
static_assert(sizeof(DLLVERSIONINFO) == 20);
typedef int32_t (*DllGetVersionFn)(DLLVERSIONINFO* info);
}
