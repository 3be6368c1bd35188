#pragma once
// The stand-in producer's property bag and object list (ProducerInterfaces.h).
#include "platform/realmedia/Counted.h"
#include "platform/realmedia/ProducerInterfaces.h"

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace platform::realmedia {

class PropertyBag final : public Counted<IHXTPropertyBag> {
public:
    HRESULT SetString(const char* name, const char* value) override;
    HRESULT GetString(const char* name, const char** value) override;
    HRESULT SetUint(const char* name, uint32_t value) override;
    HRESULT GetUint(const char* name, uint32_t* value) override;
    HRESULT SetBool(const char* name, bool value) override;
    HRESULT GetBool(const char* name, bool* value) override;
    HRESULT SetDouble(const char* name, double value) override;
    HRESULT GetDouble(const char* name, double* value) override;
    HRESULT SetUnknown(const char* name, IUnknown* value) override;
    HRESULT GetUnknown(const char* name, IUnknown** value) override;

    // Whether every string, number and boolean of `query` is here with the same value.
    bool Matches(PropertyBag& query) const;

private:
    struct Object {
        IUnknown* p = nullptr;
        bool operator==(const Object&) const = default;
    };
    using Value = std::variant<std::string, uint32_t, bool, double, Object>;
    ~PropertyBag() override;
    HRESULT Put(const char* name, Value value);
    const Value* Find(const char* name) const;

    std::map<std::string, Value> m_values;   // names compare as given
};

class UnknownList final : public Counted<IHXTUnknownList> {
public:
    uint32_t GetCount() override { return static_cast<uint32_t>(m_items.size()); }
    HRESULT GetAt(uint32_t index, IUnknown** item) override;
    // Takes a reference of its own.
    void Add(IUnknown* item);

private:
    ~UnknownList() override;
    std::vector<IUnknown*> m_items;
};

} // namespace platform::realmedia
