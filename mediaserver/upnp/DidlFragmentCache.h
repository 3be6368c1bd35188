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
    // Keeps the element, replacing what was kept for (parent, path). An element larger than
    // the cap is not kept.
    void Store(std::string_view parent, std::string_view path, Source source, std::string text, size_t length16);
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

} // namespace didl
