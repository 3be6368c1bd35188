#pragma once
// One enumerator for the IEnumXxx interfaces whose items are counted interface pointers
// (monikers, pins, filters).
//
// Contract
// - The enumerator works on a snapshot of counted items that `snapshot` takes (it also
//   reports the source's version). Next hands items out with a reference each, S_OK when it
//   gave `count` of them and S_FALSE when fewer.
// - When `version` (optional) reports another number than the snapshot's, Next and Skip answer
//   `outOfSync` until Reset takes a fresh snapshot: a caller that changes a filter's pins or a
//   graph's filters while walking them notices it.
// - The functions keep whatever they need alive (they hold their own references).
#include "platform/com/Unknown.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace platform::com {

template <class IEnum, class Item> class CEnumItems final : public CUnknown, public IEnum {
public:
    using Snapshot = std::function<std::vector<ComPtr<Item>>(LONG* version)>;
    using Version = std::function<LONG()>;

    // A new enumerator handed out through `ppEnum` with one reference.
    static HRESULT Create(Snapshot snapshot, Version version, HRESULT outOfSync, IEnum** ppEnum)
    {
        if (!ppEnum)
            return E_POINTER;
        auto* e = new CEnumItems(std::move(snapshot), std::move(version), outOfSync);
        e->TakeSnapshot();
        return GetInterface(static_cast<IEnum*>(e), reinterpret_cast<void**>(ppEnum));
    }

    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IEnum::kIID)
            return GetInterface(static_cast<IEnum*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    HRESULT Next(ULONG count, Item** items, ULONG* fetched) override
    {
        if (!items || (count > 1 && !fetched))
            return E_POINTER;
        if (fetched)
            *fetched = 0;
        if (OutOfSync())
            return m_outOfSync;
        ULONG n = 0;
        for (; n < count && m_position < m_items.size(); ++n) {
            items[n] = m_items[m_position++];
            items[n]->AddRef();
        }
        if (fetched)
            *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override
    {
        if (OutOfSync())
            return m_outOfSync;
        const size_t left = m_items.size() - m_position;
        m_position += std::min<size_t>(count, left);
        return count <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override
    {
        TakeSnapshot();
        m_position = 0;
        return S_OK;
    }
    HRESULT Clone(IEnum** ppEnum) override
    {
        if (!ppEnum)
            return E_POINTER;
        auto* e = new CEnumItems(m_snapshot, m_version, m_outOfSync);
        e->m_items = m_items;
        e->m_itemsVersion = m_itemsVersion;
        e->m_position = m_position;
        return GetInterface(static_cast<IEnum*>(e), reinterpret_cast<void**>(ppEnum));
    }

private:
    CEnumItems(Snapshot snapshot, Version version, HRESULT outOfSync)
        : CUnknown("enumerator", nullptr), m_snapshot(std::move(snapshot)), m_version(std::move(version)),
          m_outOfSync(outOfSync)
    {
    }
    void TakeSnapshot() { m_items = m_snapshot(&m_itemsVersion); }
    bool OutOfSync() const { return m_version && m_version() != m_itemsVersion; }

    Snapshot m_snapshot;
    Version m_version;
    HRESULT m_outOfSync;
    std::vector<ComPtr<Item>> m_items;
    LONG m_itemsVersion = 0;
    size_t m_position = 0;
};

} // namespace platform::com
