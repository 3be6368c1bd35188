/*
 * Stores named values of five kinds and lists of objects, both reference counted. The setters go
 * through Put and the getters through Find, so replacing and looking up each live in one place.
 * The bag and the list hold a reference of their own to each object they store and drop it on
 * replacement or destruction; objects handed out carry a further reference, which the receiver
 * must release.
 */
#include "platform/realmedia/PropertyBag.h"

namespace platform::realmedia {

using com::E_FAIL;
using com::E_INVALIDARG;
using com::S_OK;

PropertyBag::~PropertyBag()
{
    for (auto& [name, value] : m_values)
        if (auto* o = std::get_if<Object>(&value); o && o->p)
            o->p->Release();
}

// Takes over the reference held in an Object value, but only on success; after a failure it still
// belongs to the caller. A replacement may change the kind of value stored under a name.
HRESULT PropertyBag::Put(const char* name, Value value)
{
    if (!name)
        return E_INVALIDARG;
    auto it = m_values.find(name);
    if (it != m_values.end()) {
        if (auto* o = std::get_if<Object>(&it->second); o && o->p)
            o->p->Release();
        it->second = std::move(value);
    } else {
        m_values.emplace(name, std::move(value));
    }
    return S_OK;
}

const PropertyBag::Value* PropertyBag::Find(const char* name) const
{
    if (!name)
        return nullptr;
    auto it = m_values.find(name);
    return it == m_values.end() ? nullptr : &it->second;
}

HRESULT PropertyBag::SetString(const char* name, const char* value)
{
    return value ? Put(name, std::string(value)) : E_INVALIDARG;
}

// Kinds are not converted: a number stored with SetUint fails with E_FAIL here, just as a missing
// name does. The returned text belongs to the bag and lasts only until that name is set again or
// the bag goes away.
HRESULT PropertyBag::GetString(const char* name, const char** value)
{
    const Value* v = Find(name);
    const std::string* s = v ? std::get_if<std::string>(v) : nullptr;
    if (!s || !value)
        return E_FAIL;
    *value = s->c_str();
    return S_OK;
}

HRESULT PropertyBag::SetUint(const char* name, uint32_t value) { return Put(name, value); }

HRESULT PropertyBag::GetUint(const char* name, uint32_t* value)
{
    const Value* v = Find(name);
    const uint32_t* u = v ? std::get_if<uint32_t>(v) : nullptr;
    if (!u || !value)
        return E_FAIL;
    *value = *u;
    return S_OK;
}

HRESULT PropertyBag::SetBool(const char* name, bool value) { return Put(name, value); }

HRESULT PropertyBag::GetBool(const char* name, bool* value)
{
    const Value* v = Find(name);
    const bool* b = v ? std::get_if<bool>(v) : nullptr;
    if (!b || !value)
        return E_FAIL;
    *value = *b;
    return S_OK;
}

HRESULT PropertyBag::SetDouble(const char* name, double value) { return Put(name, value); }

HRESULT PropertyBag::GetDouble(const char* name, double* value)
{
    const Value* v = Find(name);
    const double* d = v ? std::get_if<double>(v) : nullptr;
    if (!d || !value)
        return E_FAIL;
    *value = *d;
    return S_OK;
}

HRESULT PropertyBag::SetUnknown(const char* name, IUnknown* value)
{
    if (!value)
        return E_INVALIDARG;
    // Referenced before Put releases the old value, so storing the same object again under its
    // name cannot destroy it: a count of 1 goes to 2, then back to 1.
    value->AddRef();
    const HRESULT hr = Put(name, Object{value});
    if (hr < 0)
        value->Release();
    return hr;
}

HRESULT PropertyBag::GetUnknown(const char* name, IUnknown** value)
{
    const Value* v = Find(name);
    const Object* o = v ? std::get_if<Object>(v) : nullptr;
    if (!o || !o->p || !value)
        return E_FAIL;
    o->p->AddRef();
    *value = o->p;
    return S_OK;
}

bool PropertyBag::Matches(PropertyBag& query) const
{
    for (const auto& [name, value] : query.m_values) {
        if (std::holds_alternative<Object>(value))
            continue;
        const Value* mine = Find(name.c_str());
        // Variants differ if their kinds differ, so the number 1 does not match the boolean true.
        if (!mine || *mine != value)
            return false;
    }
    return true;
}

UnknownList::~UnknownList()
{
    for (IUnknown* item : m_items)
        item->Release();
}

HRESULT UnknownList::GetAt(uint32_t index, IUnknown** item)
{
    if (!item || index >= m_items.size())
        return E_INVALIDARG;
    // This reference is for the caller, who must release the item even while the list lives on.
    m_items[index]->AddRef();
    *item = m_items[index];
    return S_OK;
}

void UnknownList::Add(IUnknown* item)
{
    item->AddRef();
    m_items.push_back(item);
}

} // namespace platform::realmedia
