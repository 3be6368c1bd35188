#pragma once
// A disk cache of rendered image variants, so that a thumbnail asked for again is a file that
// exists rather than a decode of the whole picture.
//
// Contract
// - Files live in one per-user folder (made 0700), named by the source picture's identity and
//   state (device, inode, size, modification time in nanoseconds) and the rendering asked for
//   (box, format, quality). A source that is changed or replaced has another name, so a
//   variant of one file is never found for another.
// - Put writes under a temporary name in the folder and renames into place only when the file
//   is complete: a reader sees a whole rendering or none, also when the disk is full.
// - The folder is kept within a byte cap, least recently used renderings out first; what the
//   folder holds is read once, on first use (leftover temporary files are removed then).
// - Every member is thread-safe. Found files are handed out as new names of their own (see
//   Checkout), so a rendering that leaves the cache meanwhile is never cut off while sent.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

namespace mediaserver {

struct VariantKey {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modified = 0;  // nanoseconds
    int width = 0;
    int height = 0;
    bool png = false;
    int quality = 0;

    // The cache's file name for this key (no folder).
    std::string FileName() const;
};

class VariantCache {
public:
    static constexpr uint64_t kDefaultByteCap = 256ull << 20;

    VariantCache(std::filesystem::path folder, uint64_t byteCap);

    // The cached rendering, as a new hard link (or, across file systems, a copy) made at
    // `destination`, which the caller owns and removes after use. False when nothing is cached
    // or the new name cannot be made.
    bool Checkout(const VariantKey& key, const std::filesystem::path& destination);
    // Whether a rendering of `key` is kept (its order of use unchanged).
    bool Has(const VariantKey& key);
    // Keeps the bytes as the rendering of `key` (temporary file + rename). False when they
    // cannot be written (a full disk): nothing of them is left in the folder then.
    bool Put(const VariantKey& key, std::span<const uint8_t> bytes);

    uint64_t Bytes();
    uint64_t ByteCap() const { return m_byteCap; }
    const std::filesystem::path& Folder() const { return m_folder; }

private:
    struct Entry {
        std::string name;
        uint64_t bytes = 0;
    };
    using Order = std::list<Entry>;

    void ScanLocked();
    void ForgetLocked(const std::string& name, bool remove);
    void TrimLocked();

    std::mutex m_mutex;
    std::filesystem::path m_folder;
    uint64_t m_byteCap;
    uint64_t m_bytes = 0;
    bool m_scanned = false;
    Order m_order;  // most recently used first
    std::unordered_map<std::string, Order::iterator> m_index;
};

// The service's variant cache in <Local Application Data>/zorvan/variants (a new one when that
// folder moves, as it does between tests with their own ZORVAN_ROOT). Shared: a caller keeps
// its copy of the pointer for the call.
std::shared_ptr<VariantCache> SharedVariantCache();
// Sets the byte cap of the shared cache from now on (tests; 0 restores the default).
void SetSharedVariantCacheByteCap(uint64_t byteCap);

} // namespace mediaserver
