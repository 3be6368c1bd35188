#pragma once
// platform/com/: COM in place of Windows': IUnknown and reference counts, class factories and the
// class table, monikers and GUIDs.
//
// IUnknown with real reference counts, the CUnknown base that implements it (with
// aggregation through an outer unknown), and ComPtr, the counted smart pointer.
//
// Contract
// - Interfaces are abstract structs deriving from IUnknown; each names its id as `kIID`
//   (IidOf<T>() reads it). Interface pointers are never deleted: Release does that.
// - AddRef and Release return the new count. An object dies when its count reaches 0; the
//   counts are atomic, so any thread may take or drop references.
// - QueryInterface hands out a pointer that carries a reference the caller releases; for an
//   interface the object does not have it answers E_NOINTERFACE and sets *ppv to null.
// - Aggregation: an object built with an outer unknown forwards QueryInterface, AddRef and
//   Release of every interface to the outer one; only its non-delegating unknown (what the
//   outer object holds, NonDelegatingQueryInterface(IID_IUnknown)) counts its own life.
// - Implementations derive from CUnknown and from their interfaces, put DECLARE_IUNKNOWN in
//   the class, and override NonDelegatingQueryInterface to hand out their interfaces with
//   GetInterface, falling back to the base. A part of a larger object (a pin, a seeking
//   helper) passes the larger object's unknown as its outer unknown, so that references to
//   the part keep the whole alive.
// - CUnknown::ObjectsAlive() counts the CUnknown objects that exist in the process; tests
//   compare it before and after to prove that every object was freed.
#include "platform/com/Guid.h"
#include "platform/com/HResult.h"

#include <atomic>
#include <memory>
#include <utility>

namespace platform::com {

struct IUnknown {
    static constexpr IID kIID = MakeGuid("00000000-0000-0000-C000-000000000046");
    virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

struct IPersist : IUnknown {
    static constexpr IID kIID = MakeGuid("0000010C-0000-0000-C000-000000000046");
    virtual HRESULT GetClassID(CLSID* pClassID) = 0;

protected:
    ~IPersist() = default;
};

template <class T> constexpr const IID& IidOf() { return T::kIID; }

inline constexpr IID IID_IUnknown = IUnknown::kIID;
inline constexpr IID IID_IPersist = IPersist::kIID;

struct INonDelegatingUnknown {
    virtual HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG NonDelegatingAddRef() = 0;
    virtual ULONG NonDelegatingRelease() = 0;

protected:
    ~INonDelegatingUnknown() = default;
};

// Hands `unknown` out through `ppv` with a reference added. E_POINTER for a null ppv.
HRESULT GetInterface(IUnknown* unknown, void** ppv);

class CUnknown : public INonDelegatingUnknown {
public:
    // `name` is a static text for diagnostics (may be null). `outer` null: not aggregated.
    CUnknown(const char* name, IUnknown* outer);
    CUnknown(const CUnknown&) = delete;
    CUnknown& operator=(const CUnknown&) = delete;
    virtual ~CUnknown();

    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    ULONG NonDelegatingAddRef() override;
    ULONG NonDelegatingRelease() override;

    // The unknown that every interface of this object forwards to: the outer unknown when
    // aggregated, else this object's own non-delegating unknown.
    IUnknown* GetOwner() const { return m_owner; }
    // This object's own non-delegating unknown (what an aggregating object holds).
    IUnknown* NonDelegatingUnknown() { return &m_inner; }
    const char* ObjectName() const { return m_name; }
    // The current count (for diagnostics such as reference-count dumps).
    LONG RefCount() const { return m_cRef.load(std::memory_order_relaxed); }

    static long ObjectsAlive();

protected:
    std::atomic<LONG> m_cRef{0};

private:
    // Our IUnknown face for the non-delegating calls.
    class Inner final : public IUnknown {
    public:
        explicit Inner(CUnknown* owner) : m_self(owner) {}
        HRESULT QueryInterface(REFIID riid, void** ppv) override { return m_self->NonDelegatingQueryInterface(riid, ppv); }
        ULONG AddRef() override { return m_self->NonDelegatingAddRef(); }
        ULONG Release() override { return m_self->NonDelegatingRelease(); }

    private:
        CUnknown* m_self;
    };

    const char* m_name;
    Inner m_inner{this};
    IUnknown* m_owner;
};

} // namespace platform::com

// Put inside a class that derives from CUnknown and one or more interfaces: the interfaces'
// IUnknown methods forward to the owner (outer unknown or own non-delegating unknown).
#define DECLARE_IUNKNOWN                                                                       \
    ::platform::com::HRESULT QueryInterface(const ::platform::com::IID& riid, void** ppv) override \
    {                                                                                          \
        return GetOwner()->QueryInterface(riid, ppv);                                          \
    }                                                                                          \
    ::platform::com::ULONG AddRef() override { return GetOwner()->AddRef(); }                  \
    ::platform::com::ULONG Release() override { return GetOwner()->Release(); }

namespace platform::com {

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_ALL = 0x17;

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID riid, void** ppv);

// A counted interface pointer: holds one reference while it points at something.
template <class T> class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    ComPtr(T* p) : m_p(p)
    {
        if (m_p)
            m_p->AddRef();
    }
    ComPtr(const ComPtr& other) : ComPtr(other.m_p) {}
    ComPtr(ComPtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    ~ComPtr() { Release(); }

    ComPtr& operator=(const ComPtr& other)
    {
        if (other.m_p)
            other.m_p->AddRef();
        Release();
        m_p = other.m_p;
        return *this;
    }
    ComPtr& operator=(ComPtr&& other) noexcept
    {
        if (this != std::addressof(other)) {
            Release();
            m_p = std::exchange(other.m_p, nullptr);
        }
        return *this;
    }
    ComPtr& operator=(T* p) { return *this = ComPtr(p); }
    ComPtr& operator=(std::nullptr_t)
    {
        Release();
        return *this;
    }

    T* operator->() const { return m_p; }
    T& operator*() const { return *m_p; }
    operator T*() const { return m_p; }
    // For out parameters: drops what is held and gives the place to be filled.
    T** operator&()
    {
        Release();
        return &m_p;
    }
    T* Get() const { return m_p; }
    // Gives up the reference without releasing it.
    T* Detach() { return std::exchange(m_p, nullptr); }
    // Takes over a reference the caller owned.
    void Attach(T* p)
    {
        Release();
        m_p = p;
    }
    void Release()
    {
        if (T* p = std::exchange(m_p, nullptr))
            p->Release();
    }

    HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer = nullptr, DWORD clsctx = CLSCTX_ALL)
    {
        Release();
        return ::platform::com::CoCreateInstance(clsid, outer, clsctx, IidOf<T>(), reinterpret_cast<void**>(&m_p));
    }
    HRESULT CreateInstance(REFCLSID clsid, IUnknown* outer = nullptr, DWORD clsctx = CLSCTX_ALL)
    {
        return CoCreateInstance(clsid, outer, clsctx);
    }
    // Asks the held object for another interface.
    template <class Q> HRESULT QueryInterface(Q** pp) const
    {
        if (!pp)
            return E_POINTER;
        *pp = nullptr;
        if (!m_p)
            return E_POINTER;
        return m_p->QueryInterface(IidOf<Q>(), reinterpret_cast<void**>(pp));
    }
    // Points at `source`'s T interface (null and E_NOINTERFACE when it has none).
    HRESULT QueryFrom(IUnknown* source)
    {
        Release();
        if (!source)
            return E_POINTER;
        return source->QueryInterface(IidOf<T>(), reinterpret_cast<void**>(&m_p));
    }

private:
    T* m_p = nullptr;
};

} // namespace platform::com
