#pragma once
// What the tag readers found for a file, kept so that a file is read once while it is unchanged.
//
// Contract
// - An entry is keyed by the file's identity and state: device, inode, size and modification
//   time in nanoseconds. A file rewritten in place gets a new modification time, a replaced
//   one a new inode, so neither can be given another state's facts. The caller stats the file
//   and builds the key from that stat (TagKey::Of).
// - The record is the set of facts that reading a listed file fills into a CMediaItem (tags,
//   stream facts, picture size, the date and size), or the mark that reading failed. Titles,
//   paths, kinds and object IDs are the listing's and are never kept; neither are embedded
//   pictures.
// - Memory is capped in bytes (least recently used out first). The cache is saved to a file of
//   its own (Save: temporary file and rename, so a reader never sees half a file) and read back
//   by Load. A file that is damaged, cut short, of another format version or of another byte
//   order is discarded as a whole (and removed), never partly trusted.
// - Every member is thread-safe.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

class CMediaItem;

namespace library {

struct TagKey {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modified = 0;  // nanoseconds since the epoch
    bool operator==(const TagKey&) const = default;

    static TagKey Of(const struct stat& info);
};

struct TagKeyHash {
    size_t operator()(const TagKey& key) const noexcept;
};

class TagCache {
public:
    static constexpr size_t kDefaultByteCap = 16u << 20;

    explicit TagCache(size_t byteCap = kDefaultByteCap);

    // Fills the kept facts into `item`; `failed` tells that reading the file failed. False
    // when nothing is kept for the key.
    bool Find(const TagKey& key, CMediaItem& item, bool& failed);
    // Keeps the facts of `item` (or the failure) for the key, replacing what was kept.
    void Store(const TagKey& key, const CMediaItem& item, bool failed);
    // Keeps a record made by EncodeRecord (by another process) for the key.
    void StoreRecord(const TagKey& key, std::string_view record);

    // The facts of `item` (or the failure) as the one record an entry keeps, and back: false,
    // with `item` untouched, when the bytes are no such record.
    static std::string EncodeRecord(const CMediaItem& item, bool failed);
    static bool DecodeRecord(std::string_view record, CMediaItem& item, bool& failed);

    // Reads a saved cache in place of what is kept; false (and the file removed) when it is
    // missing, damaged, cut short or of another version.
    bool Load(const std::filesystem::path& file);
    // Writes what is kept to the file (temporary file + rename); false on failure, when no
    // partial file is left behind.
    bool Save(const std::filesystem::path& file);

    // The file this cache is kept in (Attach); empty for none.
    // Attach saves the cache to the previous file when it changed, then loads the new one.
    void Attach(const std::filesystem::path& file);
    // Saves to the attached file when something changed since the last save and at least
    // `minimumGapSeconds` have passed since then.
    void SaveIfDue(double minimumGapSeconds);
    // Saves to the attached file when something changed since the last save.
    void SaveNow();
    void Clear();

    size_t Entries() const;
    size_t Bytes() const;
    size_t ByteCap() const { return m_byteCap; }

private:
    // Records are shared and never changed once kept: a finder copies the pointer under the
    // lock and decodes outside it, so concurrent pages do not queue on one another's decoding.
    // A record is one block (its bytes and their count), an entry one node of the index that
    // is also a link of the recency order: the cache holds every file of a library.
    using Record = std::shared_ptr<const char[]>;
    struct Entry;
    using Index = std::unordered_map<TagKey, Entry, TagKeyHash>;
    struct Entry {
        Record record;
        uint32_t size = 0;
        Index::value_type* newer = nullptr;  // toward the most recently used
        Index::value_type* older = nullptr;
    };

    void StoreLocked(const TagKey& key, std::string_view record);
    void EraseLocked(Index::iterator it);
    void ToFrontLocked(Index::value_type& node);
    void UnlinkLocked(Index::value_type& node);
    void ClearLocked();
    std::string SerializeLocked() const;

    mutable std::mutex m_mutex;
    std::mutex m_saveMutex;     // one writer of the file at a time
    uint64_t m_generation = 0;  // raised by every Store
    size_t m_byteCap;
    size_t m_bytes = 0;
    Index m_index;
    Index::value_type* m_newest = nullptr;
    Index::value_type* m_oldest = nullptr;
    std::filesystem::path m_file;
    bool m_dirty = false;
    int64_t m_lastSave = 0;  // steady clock, nanoseconds
};

// The service's one tag cache (the library attaches it to a file beside its database).
TagCache& SharedTagCache();

} // namespace library
