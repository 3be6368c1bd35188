#pragma once
// Grow-only buffers and a queue of copied byte blocks, for handing samples between a worker
// thread and its owner. Allocation failures report null or false; nothing throws out of here.
// SysQueue takes no lock of its own: its users guard Push and the taking of items.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <new>

namespace bnx {

template <class T> class SysBuffer {
public:
    SysBuffer() = default;
    virtual ~SysBuffer() = default;
    SysBuffer(const SysBuffer&) = delete;
    SysBuffer& operator=(const SysBuffer&) = delete;

    // The current array when it holds `count` elements (contents kept); else a new array of
    // `count` elements whose contents are undefined. Null (capacity 0) when allocation fails.
    T* GetBuffer(int32_t count)
    {
        if (count <= m_capacity && m_data)
            return m_data.get();
        m_data.reset();
        m_capacity = 0;
        if (count <= 0)
            return nullptr;
        m_data.reset(new (std::nothrow) T[static_cast<size_t>(count)]);
        if (m_data)
            m_capacity = count;
        return m_data.get();
    }
    T* GetData() const { return m_data.get(); }
    int32_t GetCapacity() const { return m_capacity; }

private:
    std::unique_ptr<T[]> m_data;
    int32_t m_capacity = 0;
};

template <class T> class SysQueueItem {
public:
    SysQueueItem() = default;
    virtual ~SysQueueItem() = default;

    // A new item holding a copy of the bytes; null when memory runs out.
    static SysQueueItem* Create(const T* data, int32_t size)
    {
        auto* item = new (std::nothrow) SysQueueItem();
        if (!item)
            return nullptr;
        if (!item->SetData(data, size)) {
            delete item;
            return nullptr;
        }
        return item;
    }
    // Replaces the block: `size` elements copied from `data`, or left uninitialised when
    // `data` is null. False (and an empty item) when the buffer cannot be had.
    bool SetData(const T* data, int32_t size)
    {
        m_pData = nullptr;
        m_size = 0;
        if (size < 0)
            return false;
        // A zero-length block still gets storage, so the item has a valid data pointer.
        T* buffer = m_storage.GetBuffer(size > 0 ? size : 1);
        if (!buffer)
            return false;
        if (data && size > 0)
            std::memcpy(buffer, data, static_cast<size_t>(size) * sizeof(T));
        m_pData = buffer;
        m_size = size;
        return true;
    }
    T* GetData() const { return m_pData; }
    int32_t GetSize() const { return m_size; }
    // Consumes `count` elements from the front (a reader that takes a block in parts).
    void Advance(int32_t count)
    {
        if (count > m_size)
            count = m_size;
        m_pData += count;
        m_size -= count;
    }

private:
    SysBuffer<T> m_storage;
    T* m_pData = nullptr;
    int32_t m_size = 0;
};

template <class T> class SysQueueT {
public:
    SysQueueT() = default;
    virtual ~SysQueueT() { Clear(); }
    SysQueueT(const SysQueueT&) = delete;
    SysQueueT& operator=(const SysQueueT&) = delete;

    bool Push(const T* data, int32_t size)
    {
        SysQueueItem<T>* item = SysQueueItem<T>::Create(data, size);
        if (!item)
            return false;
        try {
            m_items.push_back(item);
        } catch (const std::bad_alloc&) {
            delete item;
            return false;
        }
        return true;
    }
    // Queues an item made by the caller (a block filled in place); the queue owns it once this
    // answers true.
    bool PushItem(SysQueueItem<T>* item)
    {
        if (!item)
            return false;
        try {
            m_items.push_back(item);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    // The item at the front (still queued), or null.
    SysQueueItem<T>* Front() const { return m_items.empty() ? nullptr : m_items.front(); }
    // Removes the front item and hands it to the caller, who deletes it.
    SysQueueItem<T>* Pop()
    {
        if (m_items.empty())
            return nullptr;
        SysQueueItem<T>* item = m_items.front();
        m_items.pop_front();
        return item;
    }
    size_t Count() const { return m_items.size(); }
    bool IsEmpty() const { return m_items.empty(); }
    void Clear()
    {
        for (auto* item : m_items)
            delete item;
        m_items.clear();
    }

private:
    std::deque<SysQueueItem<T>*> m_items;
};

using SysQueue = SysQueueT<unsigned char>;

} // namespace bnx
