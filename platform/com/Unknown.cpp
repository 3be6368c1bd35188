/*
 * Keeps the count behind every CUnknown object and frees the object when that count reaches 0. The
 * count starts at 0, so a new object belongs to no one until its first AddRef, usually the one
 * GetInterface makes.
 */
#include "platform/com/Unknown.h"

namespace platform::com {

namespace {
std::atomic<long> g_objectsAlive{0};
}

HRESULT GetInterface(IUnknown* unknown, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = unknown;
    if (unknown)
        unknown->AddRef();
    return S_OK;
}

CUnknown::CUnknown(const char* name, IUnknown* outer)
    : m_name(name), m_owner(outer ? outer : &m_inner)
{
    g_objectsAlive.fetch_add(1, std::memory_order_relaxed);
}

CUnknown::~CUnknown()
{
    g_objectsAlive.fetch_sub(1, std::memory_order_relaxed);
}

HRESULT CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    // Answers with m_inner, whose AddRef and Release stay on this object; any other interface
    // would forward to the outer unknown.
    if (riid == IID_IUnknown)
        return GetInterface(&m_inner, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG CUnknown::NonDelegatingAddRef()
{
    return static_cast<ULONG>(m_cRef.fetch_add(1, std::memory_order_relaxed) + 1);
}

ULONG CUnknown::NonDelegatingRelease()
{
    LONG count = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) {
        // A destructor that hands out and drops a reference to itself must not free twice.
        m_cRef.store(1, std::memory_order_relaxed);
        delete this;
        return 0;
    }
    // Uses the local copy, since another thread may already have freed the object.
    return static_cast<ULONG>(count);
}

long CUnknown::ObjectsAlive()
{
    return g_objectsAlive.load(std::memory_order_relaxed);
}

} // namespace platform::com
