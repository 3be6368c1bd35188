/*
 * Wraps a server's ContentDirectory service: Browse sends its arguments as text and turns the
 * named answers into a BrowseReply, and QueryStateVariable passes straight through. Both need
 * SetService to have been called and return E_UNEXPECTED until then.
 */
#include "browser/MediaServerRecord.h"

#include "platform/upnp/TextUtil.h"

using platform::com::E_UNEXPECTED;
using platform::com::FAILED;
using platform::com::S_OK;

namespace {

// An unsigned 32-bit out value; false when it is not one.
bool ReadUi4(const platform::upnp::UPnPArguments& out, const char* name, uint32_t& value)
{
    const std::string* text = platform::upnp::FindArgument(out, name);
    long parsed = 0;
    // The range check comes before the cast: where long has 64 bits, 4294967296 is refused instead
    // of becoming 0. On failure value keeps what it held.
    if (!text || !platform::upnp::ParseDecimal(platform::upnp::Trim(*text), parsed) || parsed > 0xFFFFFFFFL)
        return false;
    value = static_cast<uint32_t>(parsed);
    return true;
}

} // namespace

MediaServerRecord::MediaServerRecord(std::string udn, std::string friendlyName, platform::upnp::UPnPDevicePtr device)
    : m_udn(std::move(udn)), m_friendlyName(std::move(friendlyName)), m_device(std::move(device))
{
}

HRESULT MediaServerRecord::Browse(const std::string& objectId, const std::string& browseFlag, const std::string& filter,
                                  uint32_t startingIndex, uint32_t requestedCount, const std::string& sortCriteria,
                                  BrowseReply& reply) const
{
    // Reset before anything can fail, so no caller sees data of an earlier call.
    reply = BrowseReply{};
    if (!m_service)
        return E_UNEXPECTED;
    const platform::upnp::UPnPArguments in = {{"ObjectID", objectId},
                                              {"BrowseFlag", browseFlag},
                                              {"Filter", filter},
                                              {"StartingIndex", std::to_string(startingIndex)},
                                              {"RequestedCount", std::to_string(requestedCount)},
                                              {"SortCriteria", sortCriteria}};
    platform::upnp::UPnPArguments out;
    // Spoken as version 1 whatever version the server offers: that is the version we know.
    const HRESULT hr = m_service->InvokeAction("Browse", in, &out, kContentDirectoryType);
    if (FAILED(hr))
        return hr;
    // A missing Result is no error here; the optional stays empty, which differs from a Result
    // that is present but blank.
    if (const std::string* result = platform::upnp::FindArgument(out, "Result"))
        reply.result = *result;
    // A count that is not a number is a broken answer, not a zero.
    if (!ReadUi4(out, "NumberReturned", reply.numberReturned) || !ReadUi4(out, "TotalMatches", reply.totalMatches))
        return platform::upnp::UPNP_E_ERROR_PROCESSING_RESPONSE;
    // The return value is ignored on purpose: without a readable UpdateID the field keeps its
    // default of 0xFFFFFFFF and the browse still succeeds.
    ReadUi4(out, "UpdateID", reply.updateId);
    return S_OK;
}

HRESULT MediaServerRecord::QueryStateVariable(const std::string& name, std::string* value) const
{
    if (!m_service)
        return E_UNEXPECTED;
    return m_service->QueryStateVariable(name, value);
}
