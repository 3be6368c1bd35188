#pragma once
// mediaserver/resources/: the resources built into the service: its UPnP description documents and
// icons.
//
// Resources built into the service: the UPnP description documents and icons that the
// service writes beside itself at start. Each resource has a numeric id, a type ("UPNP")
// and the file name it is written under. The data lives in the program image for the whole
// run; nothing here allocates or fails.
#include <cstddef>
#include <span>
#include <string_view>

namespace mediaserver::resources {

inline constexpr std::string_view kTypeUPnP = "UPNP";

inline constexpr int IDR_SMALLICON_PNG = 900;
inline constexpr int IDR_SMALLICON_JPG = 901;
inline constexpr int IDR_LARGEICON_PNG = 902;
inline constexpr int IDR_LARGEICON_JPG = 903;
inline constexpr int IDR_DEVICEDESCRIPTION = 904;
inline constexpr int IDR_CONTENTDIRECTORY = 905;
inline constexpr int IDR_CONNECTIONMANAGER = 906;
inline constexpr int IDR_DEVICEDESCRIPTION_XBOX360 = 907;
inline constexpr int IDR_MEDIARECEIVERREGISTRAR = 908;

struct ResourceEntry {
    int id;
    std::string_view type;
    std::string_view fileName;
    std::span<const unsigned char> data;
};

// The resource of that id and type; null when there is none.
const ResourceEntry* FindResource(int id, std::string_view type);
// Every resource, in the order of the build's table.
std::span<const ResourceEntry> AllResources();

} // namespace mediaserver::resources
