/*
 * Two caches for disk listings, one of single elements and one of whole pages, both built on
 * ByteCappedEntries, which does no locking itself. Each method therefore takes its cache's lock
 * around the list, while keys, sizes and shared objects are prepared before it to keep the locked
 * part short. A hit moves the entry to the front, and that order decides what an insert over the
 * cap drops.
 */
#include "mediaserver/upnp/DidlFragmentCache.h"

namespace didl {

// With the separator, ("a", "bc") and ("ab", "c") give different keys; plain joining would make
// both "abc".
std::string DidlFragmentCache::KeyOf(std::string_view parent, std::string_view path)
{
    // A path holds no NUL, so the key splits one way only.
    std::string key;
    key.reserve(parent.size() + 1 + path.size());
    key.append(parent).append(1, '\0').append(path);
    return key;
}

std::shared_ptr<const WrittenElement> DidlFragmentCache::Find(std::string_view parent, std::string_view path,
                                                              const Source& source)
{
    return Find(parent, path, source.file, source.mime, source.baseUrl);
}

std::shared_ptr<const WrittenElement> DidlFragmentCache::Find(std::string_view parent, std::string_view path,
                                                              const library::TagKey& file, std::string_view mime,
                                                              std::string_view baseUrl)
{
    // A page looks up a hundred elements: the key is put together in a buffer of the thread's
    // that keeps its room, not in a new string each time.
    thread_local std::string key;
    // Must lay out the same bytes as KeyOf, under which Store files the element.
    key.assign(parent).append(1, '\0').append(path);
    std::lock_guard lock(m_lock);
    const auto it = m_entries.Find(key);
    if (it == m_entries.End())
        return nullptr;
    // The key says nothing about the file's state, so the source is compared here. A stale entry
    // goes at once, which frees its bytes before the new version is stored.
    if (!(it->source.file == file && it->source.mime == mime && it->source.baseUrl == baseUrl)) {
        m_entries.Erase(it);
        return nullptr;
    }
    m_entries.Touch(it);
    return it->element;
}

std::shared_ptr<const WrittenElement> DidlFragmentCache::Store(std::string_view parent, std::string_view path,
                                                               Source source, std::string text, size_t length16)
{
    Entry entry;
    entry.key = KeyOf(parent, path);
    // Summed up before the moves below, which leave `text` and `source` without their contents.
    entry.bytes = sizeof(Entry) + 2 * entry.key.size() + text.size() + source.mime.size() + source.baseUrl.size();
    entry.element = std::make_shared<const WrittenElement>(WrittenElement{std::move(text), length16});
    // Insert drops entries from the back until the bytes fit, so one larger than the cap would
    // push out all the others and then itself.
    if (entry.bytes > m_entries.ByteCap())
        return entry.element;
    entry.source = std::move(source);
    // A reference taken before the entry is moved away, and valid even if another thread evicts
    // the entry right after the insert.
    std::shared_ptr<const WrittenElement> element = entry.element;

    std::lock_guard lock(m_lock);
    m_entries.Insert(std::move(entry));
    return element;
}

void DidlFragmentCache::Clear()
{
    std::lock_guard lock(m_lock);
    m_entries.Clear();
}

size_t DidlFragmentCache::Bytes() const
{
    std::lock_guard lock(m_lock);
    return m_entries.Bytes();
}

size_t DidlFragmentCache::Count() const
{
    std::lock_guard lock(m_lock);
    return m_entries.Count();
}

// ---- Whole pages ----

std::shared_ptr<const DidlPageCache::Page> DidlPageCache::Find(uint64_t generation, uint32_t start, uint32_t count)
{
    std::lock_guard lock(m_lock);
    const auto it = m_entries.Find(Key{generation, start, count});
    if (it == m_entries.End())
        return nullptr;
    m_entries.Touch(it);
    return it->page;
}

void DidlPageCache::Store(uint64_t generation, uint32_t start, uint32_t count, Page page)
{
    Entry entry;
    entry.key = {generation, start, count};
    entry.bytes = sizeof(Entry) + sizeof(Page) + page.baseUrl.size();
    for (const std::string& path : page.paths)
        entry.bytes += sizeof(std::string) + path.size() + sizeof(library::TagKey);
    // An empty slot counts as its pointer alone.
    for (const auto& element : page.elements)
        entry.bytes += sizeof(element) + (element ? sizeof(WrittenElement) + element->text.size() : 0);
    for (const auto& [path, mime] : page.mimes)
        entry.bytes += 2 * sizeof(std::string) + path.size() + mime.size();
    // As in DidlFragmentCache, an oversized page would empty the cache for nothing.
    if (entry.bytes > m_entries.ByteCap())
        return;
    entry.page = std::make_shared<const Page>(std::move(page));

    std::lock_guard lock(m_lock);
    m_entries.Insert(std::move(entry));
}

void DidlPageCache::Clear()
{
    std::lock_guard lock(m_lock);
    m_entries.Clear();
}

size_t DidlPageCache::Bytes() const
{
    std::lock_guard lock(m_lock);
    return m_entries.Bytes();
}

size_t DidlPageCache::Count() const
{
    std::lock_guard lock(m_lock);
    return m_entries.Count();
}

} // namespace didl
