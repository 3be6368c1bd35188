#pragma once
// The reference counting and interface query of the stand-in libraries' objects: an object
// derives from Counted<its interfaces...> and answers IUnknown and each of them.
#include "platform/com/Unknown.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace platform::realmedia {

template <class... Interfaces> class Counted : public Interfaces... {
public:
    Counted() = default;
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

    com::HRESULT QueryInterface(com::REFIID iid, void** ppv) override
    {
        if (!ppv)
            return com::E_POINTER;
        *ppv = nullptr;
        if (iid == com::IID_IUnknown)
            *ppv = static_cast<com::IUnknown*>(static_cast<First*>(this));
        else
            ((iid == Interfaces::kIID && !*ppv ? (*ppv = static_cast<Interfaces*>(this), 0) : 0), ...);
        if (!*ppv)
            return QueryMore(iid, ppv);
        AddRef();
        return com::S_OK;
    }
    com::ULONG AddRef() override { return ++m_refs; }
    com::ULONG Release() override
    {
        const com::ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    virtual ~Counted() = default;
    // Interfaces beyond the listed ones (answered with a reference), E_NOINTERFACE otherwise.
    virtual com::HRESULT QueryMore(com::REFIID, void**) { return com::E_NOINTERFACE; }

private:
    template <class F, class...> struct Head {
        using type = F;
    };
    using First = typename Head<Interfaces...>::type;
    std::atomic<com::ULONG> m_refs{1};
};

// A list of counted objects that holds a reference to each: Hold takes one, Drop gives back
// the one it took (E_INVALIDARG for an object the list does not hold).
template <class T> com::HRESULT Hold(std::vector<T*>& list, T* item)
{
    if (!item)
        return com::E_INVALIDARG;
    item->AddRef();
    list.push_back(item);
    return com::S_OK;
}
template <class T> com::HRESULT Drop(std::vector<T*>& list, T* item)
{
    auto it = std::find(list.begin(), list.end(), item);
    if (it == list.end())
        return com::E_INVALIDARG;
    list.erase(it);
    item->Release();
    return com::S_OK;
}

} // namespace platform::realmedia
