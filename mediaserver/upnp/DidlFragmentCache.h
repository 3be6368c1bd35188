#pragma once
// The DIDL-Lite item elements written for files of disk listings, kept so that a page asked
// for again is copied together instead of written again from the file's tags.
//
// An element is kept under the file's path and the container it was reached through, with
// what it was written from that can change while the service runs: the file's identity
// (device, inode, size, modification time: a rewritten file is a miss), its MIME type and the
// HTTP server's base URL. A lookup that finds any of these changed is a miss and drops the
// element. Bounded in bytes; the least recently used elements go first.
//
// Thread-safe: every call takes the cache's own lock. Elements are handed out as shared
// constant texts, so an element in use outlives its eviction.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "library/TagCache.h"

namespace didl {

// What both caches below keep: their entries, most recently used first, an index by key and the
// entries' bytes under a cap. An Entry has a `key` (what the index holds a view or copy of) and
// its `bytes`. Not locked: its cache holds its own lock around every call.
template <class Entry, class IndexKey, class Hash = std::hash<IndexKey>>
class ByteCappedEntries {
public:
    using Iterator = typename std::list<Entry>::iterator;

    explicit ByteCappedEntries(size_t byteCap) : m_byteCap(byteCap) {}

    size_t ByteCap() const { return m_byteCap; }
    // The entry under `key`, else End().
    Iterator Find(const IndexKey& key)
    {
        const auto found = m_index.find(key);
        return found == m_index.end() ? m_entries.end() : found->second;
    }
    Iterator End() { return m_entries.end(); }
    // The entry made the most recently used.
    void Touch(Iterator it) { m_entries.splice(m_entries.begin(), m_entries, it); }
    // The entry put first in place of any under its key; then the least recently used go while
    // the bytes are over the cap.
    void Insert(Entry entry)
    {
        if (const auto found = m_index.find(entry.key); found != m_index.end())
            Erase(found->second);
        m_bytes += entry.bytes;
        m_entries.push_front(std::move(entry));
        m_index.emplace(m_entries.front().key, m_entries.begin());
        while (m_bytes > m_byteCap && !m_entries.empty())
            Erase(std::prev(m_entries.end()));
    }
    void Erase(Iterator it)
    {
        m_index.erase(it->key);
        m_bytes -= it->bytes;
        m_entries.erase(it);
    }
    void Clear()
    {
        m_index.clear();
        m_entries.clear();
        m_bytes = 0;
    }
    size_t Bytes() const { return m_bytes; }
    size_t Count() const { return m_entries.size(); }

private:
    const size_t m_byteCap;
    std::list<Entry> m_entries;
    std::unordered_map<IndexKey, Iterator, Hash> m_index;
    size_t m_bytes = 0;
};

struct WrittenElement {
    std::string text;      // the element as the document writes it, "\r\n" after its end tag
    size_t length16 = 0;   // its UTF-16 units
};

class DidlFragmentCache {
public:
    static constexpr size_t kDefaultByteCap = 1u << 20;

    explicit DidlFragmentCache(size_t byteCap = kDefaultByteCap) : m_entries(byteCap) {}

    // What the file was written from, apart from its path and container.
    struct Source {
        library::TagKey file;
        std::string mime;
        std::string baseUrl;
        bool operator==(const Source&) const = default;
    };

    // The element kept for (parent, path) when it was written from `source`; null otherwise
    // (a stale element is dropped).
    std::shared_ptr<const WrittenElement> Find(std::string_view parent, std::string_view path, const Source& source);
    // The same, with the source given in parts (no copy of them is made).
    std::shared_ptr<const WrittenElement> Find(std::string_view parent, std::string_view path,
                                               const library::TagKey& file, std::string_view mime,
                                               std::string_view baseUrl);
    // Keeps the element, replacing what was kept for (parent, path), and hands it back. An
    // element larger than the cap is handed back without being kept.
    std::shared_ptr<const WrittenElement> Store(std::string_view parent, std::string_view path, Source source,
                                                std::string text, size_t length16);
    void Clear();

    size_t Bytes() const;
    size_t Count() const;

private:
    struct Entry {
        std::string key;
        Source source;
        std::shared_ptr<const WrittenElement> element;
        size_t bytes = 0;
    };
    static std::string KeyOf(std::string_view parent, std::string_view path);

    mutable std::mutex m_lock;
    ByteCappedEntries<Entry, std::string_view> m_entries;  // the index holds views of Entry::key
};

// Whole pages of disk listings made only of kept elements, so that a page asked for again is
// checked and copied without an item made or an element looked up per file.
//
// A page is kept under the generation of the kept listing it was taken from (a listing read
// again, because its folder changed, has another), its starting index and requested count.
// It holds each file's path and identity, the MIME type of each extension and the base URL it
// was written with: the caller uses it only when all of them still hold. Bounded in bytes (the
// elements counted whole, though the fragment cache may share them); least recently used out.
//
// Thread-safe like DidlFragmentCache; pages are handed out as shared constant values.
class DidlPageCache {
public:
    static constexpr size_t kDefaultByteCap = 1u << 20;

    explicit DidlPageCache(size_t byteCap = kDefaultByteCap) : m_entries(byteCap) {}

    struct Page {
        std::vector<std::string> paths;
        std::vector<library::TagKey> files;  // the identity of each path's file
        std::vector<std::shared_ptr<const WrittenElement>> elements;
        // A path of each extension on the page with the MIME type it was written with.
        std::vector<std::pair<std::string, std::string>> mimes;
        std::string baseUrl;
    };

    std::shared_ptr<const Page> Find(uint64_t generation, uint32_t start, uint32_t count);
    // Keeps the page, replacing what was kept under the same key. A page larger than the cap
    // is not kept.
    void Store(uint64_t generation, uint32_t start, uint32_t count, Page page);
    void Clear();

    size_t Bytes() const;
    size_t Count() const;

private:
    struct Key {
        uint64_t generation = 0;
        uint32_t start = 0;
        uint32_t count = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& key) const noexcept
        {
            return std::hash<uint64_t>{}(key.generation * 0x9E3779B97F4A7C15ull ^ (uint64_t{key.start} << 32) ^
                                         key.count);
        }
    };
    struct Entry {
        Key key;
        std::shared_ptr<const Page> page;
        size_t bytes = 0;
    };

    mutable std::mutex m_lock;
    ByteCappedEntries<Entry, Key, KeyHash> m_entries;
};

} // namespace didl
