/*
 * Typed lookups over two name-keyed maps of variants, a property bag and a statistics registry.
 * The getters that return an HRESULT treat a null name as not found, then check the out pointer
 * and the stored kind before writing, so a failed call leaves the caller's variable untouched.
 */
#include "platform/realmedia/ClientObjects.h"

namespace platform::realmedia {

using com::E_FAIL;
using com::E_INVALIDARG;
using com::S_OK;

HRESULT Values::SetPropertyULONG32(const char* name, uint32_t value)
{
    if (!name)
        return E_INVALIDARG;
    // Replaces whatever the name held, even a string, after which GetPropertyCString on it fails.
    m_values[name] = value;
    return S_OK;
}

HRESULT Values::GetPropertyULONG32(const char* name, uint32_t* value)
{
    auto it = name ? m_values.find(name) : m_values.end();
    if (it == m_values.end() || !value || !std::holds_alternative<uint32_t>(it->second))
        return E_FAIL;
    *value = std::get<uint32_t>(it->second);
    return S_OK;
}

HRESULT Values::SetPropertyCString(const char* name, const char* value)
{
    if (!name || !value)
        return E_INVALIDARG;
    m_values[name] = std::string(value);
    return S_OK;
}

// Hands out a pointer into the bag's own string, so it dies with the bag or when the name is set
// again.
HRESULT Values::GetPropertyCString(const char* name, const char** value)
{
    auto it = name ? m_values.find(name) : m_values.end();
    if (it == m_values.end() || !value || !std::holds_alternative<std::string>(it->second))
        return E_FAIL;
    *value = std::get<std::string>(it->second).c_str();
    return S_OK;
}

RMAPropType StatisticsRegistry::GetTypeByName(const char* name)
{
    auto it = name ? m_values.find(name) : m_values.end();
    if (it == m_values.end())
        return PT_UNKNOWN;
    // An empty variant marks a composite, a name that exists without a value of its own.
    if (std::holds_alternative<std::monostate>(it->second))
        return PT_COMPOSITE;
    return std::holds_alternative<int32_t>(it->second) ? PT_INTEGER : PT_STRING;
}

HRESULT StatisticsRegistry::GetIntByName(const char* name, int32_t* value)
{
    auto it = name ? m_values.find(name) : m_values.end();
    if (it == m_values.end() || !value || !std::holds_alternative<int32_t>(it->second))
        return E_FAIL;
    *value = std::get<int32_t>(it->second);
    return S_OK;
}

// The new Buffer's initial reference passes to the caller, who must Release it.
HRESULT StatisticsRegistry::GetStrByName(const char* name, IRMABuffer** value)
{
    auto it = name ? m_values.find(name) : m_values.end();
    if (it == m_values.end() || !value || !std::holds_alternative<std::string>(it->second))
        return E_FAIL;
    *value = new Buffer(std::get<std::string>(it->second));
    return S_OK;
}

} // namespace platform::realmedia
