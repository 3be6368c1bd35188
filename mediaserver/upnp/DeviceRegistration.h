#pragma once
// The service's UPnP device on disk and with the device host: the description documents and
// icons written from the service's resources into the resource folder, the two settings that
// shape them (SupportXbox and the server's friendly name), and the registration and
// unregistration with the host.
//
// The service module calls these from its start-up and shutdown (its PrepareDescriptionFiles,
// PreMessageLoop and PostMessageLoop); every function may run on any thread.
#include "platform/com/HResult.h"
#include "platform/upnp/UPnPHost.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace mediaserver {

using platform::com::HRESULT;

// Windows error numbers that the file writing returns.
inline constexpr uint32_t ERROR_SUCCESS_CODE = 0;
inline constexpr uint32_t ERROR_ACCESS_DENIED_CODE = 5;
inline constexpr uint32_t ERROR_WRITE_FAULT_CODE = 29;
inline constexpr uint32_t ERROR_PATH_NOT_FOUND_CODE = 3;
inline constexpr uint32_t ERROR_RESOURCE_DATA_NOT_FOUND_CODE = 1812;

inline constexpr int kDeviceLifeTimeSeconds = 1800;
inline constexpr const char* kDeviceDescriptionFile = "DeviceDescription.xml";
inline constexpr const char* kDeviceDescriptionXbox360File = "DeviceDescriptionXBox360.xml";

// The friendlyName elements of the two descriptions as the resources hold them.
inline constexpr const char* kTemplateFriendlyName = "<friendlyName>Zorvan Media Server</friendlyName>";
inline constexpr const char* kTemplateFriendlyNameXbox360 =
    "<friendlyName>Zorvan Media Server : 1 : Windows Media Connect</friendlyName>";

// The folder the description files are written to and served from: the program folder, or
// the writable state folder that stands in for it when the program folder is read-only.
std::filesystem::path DescriptionFolder();

// Writes the registrar's service description and the Xbox 360 device description when
// GetSupportXbox is true, else the plain device description; then the ContentDirectory and
// ConnectionManager descriptions and the four icons, each under its file name in `folder`.
// *descriptionPath receives the full path of the device description written. The single
// writes' results are not looked at (a missing file shows at registration). Returns 0.
uint32_t WriteDescriptionFiles(std::string* descriptionPath, const std::filesystem::path& folder);

// Writes resource `resourceId` of `type` to `file`, replacing what is there. 0, or a Windows
// error number: ERROR_RESOURCE_DATA_NOT_FOUND for a missing or empty resource, the file
// system's error otherwise. A file that could not be written whole is removed.
uint32_t WriteResourceToFile(const std::filesystem::path& file, int resourceId, std::string_view type);

// Deletes the nine files that WriteDescriptionFiles may write (both device descriptions);
// failures are ignored.
void DeleteDescriptionFiles(const std::filesystem::path& folder);

// [Sharehost] SupportXbox of the settings file is non-zero; false when the settings folder
// does not exist.
bool GetSupportXbox();
// [DB] Name of the settings file, written with its default when missing, with the computer
// name in place of "<COMPUTER_NAME>".
std::string GetServerFriendlyName();

// The whole file as text; false for a missing, unreadable or empty file.
bool ReadFileToText(const std::filesystem::path& file, std::string* text);

// The description text with the server's friendly name (XML-escaped) in place of the
// template's friendlyName element, when the text holds that element; else unchanged.
std::string ApplyFriendlyName(std::string description, const std::string& name, bool xbox);

// Reads the description (the path itself, else the path inside `resourceFolder`; E_FAIL when
// neither can be read), puts the friendly name in (ApplyFriendlyName), and registers it with
// the host with the device-control object, the init string, the resource folder and
// `lifeTime`. The host's result.
HRESULT RegisterWithDeviceHost(const std::string& descriptionPath, platform::upnp::IUnknown* deviceControl,
                               const std::string& initString, const std::filesystem::path& resourceFolder,
                               platform::com::LONG lifeTime, std::string* deviceIdentifier);

// Ends the registration; the host's failure, else S_OK.
HRESULT UnregisterFromDeviceHost(const std::string& deviceIdentifier);

} // namespace mediaserver
