/*
 * Puts the device's description documents and icons on disk from the built-in resources, and
 * registers the device from the description read back from there. WriteDescriptionFiles comes
 * first and hands out the path that RegisterWithDeviceHost reads; the identifier received from the
 * registration is what UnregisterFromDeviceHost needs later. Nothing is kept in memory between the
 * calls: they meet in the files and in the settings, which are read anew each time. The friendly
 * name goes only into the text given to the host, so the file on disk keeps the template's name.
 */
#include "mediaserver/upnp/DeviceRegistration.h"

#include "library/ServiceSettings.h"
#include "mediaserver/resources/Resources.h"
#include "platform/upnp/TextUtil.h"
#include "platform/win/Folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace mediaserver {

namespace fs = std::filesystem;
using namespace mediaserver::resources;
using platform::com::ComPtr;
using platform::com::E_FAIL;
using platform::com::FAILED;
using platform::com::S_OK;

namespace {

// Errors without a case of their own, a full disk (ENOSPC) among them, become the write fault, 29.
uint32_t ErrorFromErrno(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND_CODE;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return ERROR_ACCESS_DENIED_CODE;
    default:
        return ERROR_WRITE_FAULT_CODE;
    }
}

// Every file that WriteDescriptionFiles may write, in the order it writes them.
const int kDescriptionResources[] = {IDR_MEDIARECEIVERREGISTRAR, IDR_DEVICEDESCRIPTION_XBOX360, IDR_DEVICEDESCRIPTION,
                                     IDR_CONTENTDIRECTORY,       IDR_CONNECTIONMANAGER,         IDR_SMALLICON_PNG,
                                     IDR_LARGEICON_PNG,          IDR_SMALLICON_JPG,             IDR_LARGEICON_JPG};

// An unknown resource gives an empty path. The callers can pass it on: WriteResourceToFile fails
// on the same lookup before it opens anything, and removing an empty path does nothing.
fs::path FileOf(const fs::path& folder, int resourceId)
{
    const ResourceEntry* entry = FindResource(resourceId, kTypeUPnP);
    return entry ? folder / std::string(entry->fileName) : fs::path();
}

} // namespace

fs::path DescriptionFolder() { return platform::win::WritableProgramFolder(); }

uint32_t WriteResourceToFile(const fs::path& file, int resourceId, std::string_view type)
{
    // Looked up before the file is opened, since opening cuts it to nothing: a missing resource
    // leaves the old file as it was.
    const ResourceEntry* entry = FindResource(resourceId, type);
    if (!entry || entry->data.empty())
        return ERROR_RESOURCE_DATA_NOT_FOUND_CODE;
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return ErrorFromErrno(errno);
    size_t written = 0;
    int error = 0;
    // One write may take only part of the data. If 4096 of 5000 bytes go out, the next round
    // starts at 4096 with the remaining 904.
    while (written < entry->data.size()) {
        const ssize_t n = write(fd, entry->data.data() + written, entry->data.size() - written);
        // A signal came before anything was written; the same piece is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so a full disk is assumed rather than
            // reporting a stale value.
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        written += static_cast<size_t>(n);
    }
    // Closing can bring up a write error that was held back until then. An earlier error is kept,
    // as it is the cause.
    if (close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0) {
        // A description cut short would be published as it is; better no file at all.
        unlink(file.c_str());
        return ErrorFromErrno(error);
    }
    return ERROR_SUCCESS_CODE;
}

uint32_t WriteDescriptionFiles(std::string* descriptionPath, const fs::path& folder)
{
    if (descriptionPath)
        descriptionPath->clear();
    // The choice made here has to agree with the `xbox` flag in RegisterWithDeviceHost, because
    // each description holds a different friendlyName element.
    int description = IDR_DEVICEDESCRIPTION;
    if (GetSupportXbox()) {
        WriteResourceToFile(FileOf(folder, IDR_MEDIARECEIVERREGISTRAR), IDR_MEDIARECEIVERREGISTRAR, kTypeUPnP);
        description = IDR_DEVICEDESCRIPTION_XBOX360;
    }
    WriteResourceToFile(FileOf(folder, description), description, kTypeUPnP);
    for (const int id : {IDR_CONTENTDIRECTORY, IDR_CONNECTIONMANAGER, IDR_SMALLICON_PNG, IDR_LARGEICON_PNG,
                         IDR_SMALLICON_JPG, IDR_LARGEICON_JPG})
        WriteResourceToFile(FileOf(folder, id), id, kTypeUPnP);
    if (descriptionPath)
        *descriptionPath = FileOf(folder, description).string();
    return ERROR_SUCCESS_CODE;
}

void DeleteDescriptionFiles(const fs::path& folder)
{
    // Both descriptions are in the list because SupportXbox may have changed since the files were
    // written. The error_code form keeps remove from throwing on a missing file, so the loop
    // reaches the rest.
    for (const int id : kDescriptionResources) {
        std::error_code ignored;
        fs::remove(FileOf(folder, id), ignored);
    }
}

bool GetSupportXbox()
{
    // Without the settings folder there is no settings file either: 0.
    return library::ReadSupportXbox() != 0;
}

std::string GetServerFriendlyName() { return library::ReadFriendlyName(); }

// `text` is assigned only on success, so RegisterWithDeviceHost can try a second path with the
// same string.
bool ReadFileToText(const fs::path& file, std::string* text)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad() || content.str().empty())
        return false;
    *text = content.str();
    return true;
}

std::string ApplyFriendlyName(std::string description, const std::string& name, bool xbox)
{
    if (name.empty())
        return description;
    const std::string element = xbox ? kTemplateFriendlyNameXbox360 : kTemplateFriendlyName;
    // The element must match to the letter, and only its first occurrence is replaced. For the
    // Xbox form, the name "A & B" gives "<friendlyName>A &amp; B : 1 : Windows Media
    // Connect</friendlyName>".
    const size_t at = description.find(element);
    if (at == std::string::npos)
        return description;
    // The name comes from a settings file the user edits: "A & B" must not break the XML.
    const std::string replacement = "<friendlyName>" + platform::upnp::XmlEscape(name) +
                                    (xbox ? " : 1 : Windows Media Connect" : "") + "</friendlyName>";
    description.replace(at, element.size(), replacement);
    return description;
}

HRESULT RegisterWithDeviceHost(const std::string& descriptionPath, platform::upnp::IUnknown* deviceControl,
                               const std::string& initString, const fs::path& resourceFolder,
                               platform::com::LONG lifeTime, std::string* deviceIdentifier)
{
    const bool xbox = GetSupportXbox();
    std::string description;
    // The second try matters for a relative path; joining an absolute one to the folder yields
    // that same path again.
    if (!ReadFileToText(descriptionPath, &description) && !ReadFileToText(resourceFolder / descriptionPath, &description))
        return E_FAIL;
    description = ApplyFriendlyName(std::move(description), GetServerFriendlyName(), xbox);

    ComPtr<platform::upnp::IUPnPRegistrar> registrar;
    const HRESULT created = platform::upnp::CreateRegistrar(&registrar);
    if (FAILED(created))
        return created;
    return registrar->RegisterRunningDevice(description, deviceControl, initString, resourceFolder.string(), lifeTime,
                                            deviceIdentifier);
}

HRESULT UnregisterFromDeviceHost(const std::string& deviceIdentifier)
{
    ComPtr<platform::upnp::IUPnPRegistrar> registrar;
    HRESULT hr = platform::upnp::CreateRegistrar(&registrar);
    if (FAILED(hr))
        return hr;
    hr = registrar->UnregisterDevice(deviceIdentifier, 1);
    // Success codes other than S_OK are folded into S_OK.
    return FAILED(hr) ? hr : S_OK;
}

} // namespace mediaserver
