#include "mediaserver/upnp/DidlFragmentCache.h"

namespace didl {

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
    key.assign(parent).append(1, '\0').append(path);
    std::lock_guard lock(m_lock);
    const auto found = m_index.find(key);
    if (found == m_index.end())
        return nullptr;
    const auto it = found->second;
    if (!(it->source.file == file && it->source.mime == mime && it->source.baseUrl == baseUrl)) {
        EraseLocked(it);
        return nullptr;
    }
    m_entries.splice(m_entries.begin(), m_entries, it);
    return it->element;
}

std::shared_ptr<const WrittenElement> DidlFragmentCache::Store(std::string_view parent, std::string_view path,
                                                               Source source, std::string text, size_t length16)
{
    Entry entry;
    entry.key = KeyOf(parent, path);
    entry.bytes = sizeof(Entry) + 2 * entry.key.size() + text.size() + source.mime.size() + source.baseUrl.size();
    entry.element = std::make_shared<const WrittenElement>(WrittenElement{std::move(text), length16});
    if (entry.bytes > m_byteCap)
        return entry.element;
    entry.source = std::move(source);
    std::shared_ptr<const WrittenElement> element = entry.element;

    std::lock_guard lock(m_lock);
    if (const auto found = m_index.find(entry.key); found != m_index.end())
        EraseLocked(found->second);
    m_bytes += entry.bytes;
    m_entries.push_front(std::move(entry));
    m_index.emplace(m_entries.front().key, m_entries.begin());
    while (m_bytes > m_byteCap && !m_entries.empty())
        EraseLocked(std::prev(m_entries.end()));
    return element;
}

void DidlFragmentCache::EraseLocked(std::list<Entry>::iterator it)
{
    m_index.erase(it->key);
    m_bytes -= it->bytes;
    m_entries.erase(it);
}

void DidlFragmentCache::Clear()
{
    std::lock_guard lock(m_lock);
    m_index.clear();
    m_entries.clear();
    m_bytes = 0;
}

size_t DidlFragmentCache::Bytes() const
{
    std::lock_guard lock(m_lock);
    return m_bytes;
}

size_t DidlFragmentCache::Count() const
{
    std::lock_guard lock(m_lock);
    return m_entries.size();
}

// ---- Whole pages ----

std::shared_ptr<const DidlPageCache::Page> DidlPageCache::Find(uint64_t generation, uint32_t start, uint32_t count)
{
    std::lock_guard lock(m_lock);
    const auto found = m_index.find(Key{generation, start, count});
    if (found == m_index.end())
        return nullptr;
    m_entries.splice(m_entries.begin(), m_entries, found->second);
    return found->second->page;
}

void DidlPageCache::Store(uint64_t generation, uint32_t start, uint32_t count, Page page)
{
    Entry entry;
    entry.key = {generation, start, count};
    entry.bytes = sizeof(Entry) + sizeof(Page) + page.baseUrl.size();
    for (const std::string& path : page.paths)
        entry.bytes += sizeof(std::string) + path.size() + sizeof(library::TagKey);
    for (const auto& element : page.elements)
        entry.bytes += sizeof(element) + (element ? sizeof(WrittenElement) + element->text.size() : 0);
    for (const auto& [path, mime] : page.mimes)
        entry.bytes += 2 * sizeof(std::string) + path.size() + mime.size();
    if (entry.bytes > m_byteCap)
        return;
    entry.page = std::make_shared<const Page>(std::move(page));

    std::lock_guard lock(m_lock);
    if (const auto found = m_index.find(entry.key); found != m_index.end())
        EraseLocked(found->second);
    m_bytes += entry.bytes;
    m_entries.push_front(std::move(entry));
    m_index.emplace(m_entries.front().key, m_entries.begin());
    while (m_bytes > m_byteCap && !m_entries.empty())
        EraseLocked(std::prev(m_entries.end()));
}

void DidlPageCache::EraseLocked(std::list<Entry>::iterator it)
{
    m_index.erase(it->key);
    m_bytes -= it->bytes;
    m_entries.erase(it);
}

void DidlPageCache::Clear()
{
    std::lock_guard lock(m_lock);
    m_index.clear();
    m_entries.clear();
    m_bytes = 0;
}

size_t DidlPageCache::Bytes() const
{
    std::lock_guard lock(m_lock);
    return m_bytes;
}

size_t DidlPageCache::Count() const
{
    std::lock_guard lock(m_lock);
    return m_entries.size();
}

} // namespace didl
