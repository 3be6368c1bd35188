/*
 * Counted objects over standard containers: a byte vector, and maps holding one variant per name.
 * An object starts with one reference, owned by whoever created it. The registry is filled through
 * setters on the concrete class, while its interface methods only read. Only the reference count
 * is atomic; the maps have no lock, so callers must keep writes apart from other access.
 */
#pragma once
// Small objects of the stand-in client library: buffers, value bags and the statistics registry.
#include "platform/realmedia/ClientInterfaces.h"
#include "platform/realmedia/Counted.h"

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace platform::realmedia {

class Buffer final : public Counted<IRMABuffer> {
public:
    Buffer() = default;
    Buffer(const uint8_t* data, size_t size) : m_data(data, data + size) {}
    // Appends a terminating zero that GetSize counts: "abc" gives 4 bytes.
    explicit Buffer(const std::string& text) : m_data(text.begin(), text.end()) { m_data.push_back(0); }
    const uint8_t* GetBuffer() override { return m_data.data(); }
    uint32_t GetSize() override { return static_cast<uint32_t>(m_data.size()); }
    // Resizing through this reference can invalidate a pointer obtained earlier from GetBuffer.
    std::vector<uint8_t>& Data() { return m_data; }

private:
    std::vector<uint8_t> m_data;
};

class Values final : public Counted<IRMAValues> {
public:
    HRESULT SetPropertyULONG32(const char* name, uint32_t value) override;
    HRESULT GetPropertyULONG32(const char* name, uint32_t* value) override;
    HRESULT SetPropertyCString(const char* name, const char* value) override;
    HRESULT GetPropertyCString(const char* name, const char** value) override;

private:
    // Map nodes do not move, so adding other names leaves handed-out string pointers valid.
    std::map<std::string, std::variant<uint32_t, std::string>> m_values;
};

class StatisticsRegistry final : public Counted<IRMARegistry> {
public:
    RMAPropType GetTypeByName(const char* name) override;
    HRESULT GetIntByName(const char* name, int32_t* value) override;
    HRESULT GetStrByName(const char* name, IRMABuffer** value) override;

    void SetComposite(const std::string& name) { m_values[name] = std::monostate{}; }
    void SetInt(const std::string& name, int32_t value) { m_values[name] = value; }
    void SetString(const std::string& name, const std::string& value) { m_values[name] = value; }
    // Buffers already returned by GetStrByName hold copies and survive this.
    void Clear() { m_values.clear(); }

private:
    std::map<std::string, std::variant<std::monostate, int32_t, std::string>> m_values;
};

} // namespace platform::realmedia
