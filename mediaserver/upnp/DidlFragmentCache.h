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

struct WrittenElement {
    std::string text;      // the element as the document writes it, "\r\n" after its end tag
    size_t length16 = 0;   // its UTF-16 units
};

class DidlFragmentCache {
public:
    static constexpr size_t kDefaultByteCap = 1u << 20;

    explicit DidlFragmentCache(size_t byteCap = kDefaultByteCap) : m_byteCap(byteCap) {}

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
    void EraseLocked(std::list<Entry>::iterator it);

    const size_t m_byteCap;
    mutable std::mutex m_lock;
    std::list<Entry> m_entries;  // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> m_index;  // views of Entry::key
    size_t m_bytes = 0;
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

    explicit DidlPageCache(size_t byteCap = kDefaultByteCap) : m_byteCap(byteCap) {}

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
    void EraseLocked(std::list<Entry>::iterator it);

    const size_t m_byteCap;
    mutable std::mutex m_lock;
    std::list<Entry> m_entries;  // most recently used first
    std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> m_index;
    size_t m_bytes = 0;
};

} // namespace didl
