// The disk cache of rendered image variants.
#include "mediaserver/http/VariantCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "platform/win/Folders.h"

namespace fs = std::filesystem;

namespace mediaserver {

namespace {

constexpr const char* kTemporaryPrefix = ".part-";

// A write may take fewer bytes than asked, so the loop goes on from the first byte not yet taken:
// of 100 bytes with 60 taken, the next call gets the last 40. An empty span succeeds without a
// call. A failure part-way leaves the earlier bytes in the file, and the caller removes them.
bool WriteAll(int fd, std::span<const uint8_t> bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A copy of `from` at `to` (made new, never replacing anything); false with nothing left behind.
bool CopyNew(const fs::path& from, const fs::path& to)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    // O_EXCL makes an existing name fail here, and that return leaves the file alone because this
    // call did not create it.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    std::vector<uint8_t> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (!WriteAll(out, std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)))) {
            ok = false;
            break;
        }
    }
    ::close(in);
    // The close stands first in the expression so that the descriptor is released even after a
    // failed copy. Its error counts too, since some file systems report a failed write only at
    // this point.
    ok = ::close(out) == 0 && ok;
    if (!ok)
        ::unlink(to.c_str());
    return ok;
}

} // namespace

std::string VariantKey::FileName() const
{
    // The longest possible name takes 116 characters, so the buffer never cuts one short. Device
    // 0x10, inode 0xff, size 5000, modified 7, box 160x120, quality 85 and no png give
    // "10-ff-5000-7-160x120-q85.jpg".
    char name[160];
    std::snprintf(name, sizeof name, "%" PRIx64 "-%" PRIx64 "-%" PRId64 "-%" PRId64 "-%dx%d-q%d.%s", device, inode,
                  size, modified, width, height, quality, png ? "png" : "jpg");
    return name;
}

// Touches no file: the folder is made and read by the first member that calls ScanLocked.
VariantCache::VariantCache(fs::path folder, uint64_t byteCap) : m_folder(std::move(folder)), m_byteCap(byteCap) {}

void VariantCache::ScanLocked()
{
    if (m_scanned)
        return;
    // Set before the work, so a folder that cannot be read is not tried again; the cache then
    // starts with whatever entries were found.
    m_scanned = true;
    std::error_code ec;
    fs::create_directories(m_folder, ec);
    ::chmod(m_folder.c_str(), 0700);
    struct Found {
        std::string name;
        uint64_t bytes;
        int64_t used;
    };
    std::vector<Found> found;
    for (fs::directory_iterator it(m_folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0)
            continue;
        // What a run that stopped half-way left behind, or anything that is not ours.
        if (name.rfind(kTemporaryPrefix, 0) == 0 || !S_ISREG(info.st_mode)) {
            if (S_ISREG(info.st_mode))
                ::unlink(it->path().c_str());
            continue;
        }
        found.push_back({name, static_cast<uint64_t>(info.st_size),
                         int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec});
    }
    // Oldest first, so that the most recently written stand in front.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.used < b.used; });
    for (const Found& f : found) {
        m_order.push_front({f.name, f.bytes});
        m_index[f.name] = m_order.begin();
        m_bytes += f.bytes;
    }
    // The files found may exceed the cap of this object, for instance when an earlier run had a
    // larger one.
    TrimLocked();
}

// Keeps the list, the index and the byte count in step; the caller holds m_mutex. `remove` is
// false when the file is already gone or its name now belongs to a newer rendering. An unknown
// name changes nothing.
void VariantCache::ForgetLocked(const std::string& name, bool remove)
{
    const auto it = m_index.find(name);
    if (it == m_index.end())
        return;
    m_bytes -= it->second->bytes;
    m_order.erase(it->second);
    m_index.erase(it);
    if (remove)
        ::unlink((m_folder / name).c_str());
}

void VariantCache::TrimLocked()
{
    while (m_bytes > m_byteCap && !m_order.empty()) {
        // A copy, because ForgetLocked erases the list node that holds the string and still needs
        // the name for the unlink.
        const std::string name = m_order.back().name;
        ForgetLocked(name, true);
    }
}

bool VariantCache::Checkout(const VariantKey& key, const fs::path& destination)
{
    const std::string name = key.FileName();
    std::lock_guard guard(m_mutex);
    ScanLocked();
    const auto it = m_index.find(name);
    if (it == m_index.end())
        return false;
    const fs::path file = m_folder / name;
    // The link shares the file's data, so a later trim that unlinks the cache's name leaves the
    // caller's file whole. Doing it under the lock keeps TrimLocked from removing the file between
    // look-up and link.
    if (::link(file.c_str(), destination.c_str()) != 0) {
        if (errno == ENOENT) {
            // Removed behind our back: forget it.
            ForgetLocked(name, false);
            return false;
        }
        if (errno != EXDEV || !CopyNew(file, destination))
            return false;
    }
    // Splicing moves the node without invalidating iterators, so the index entry stays correct.
    // Only the order in memory changes; the next run's scan orders by modification time.
    m_order.splice(m_order.begin(), m_order, it->second);
    return true;
}

bool VariantCache::Has(const VariantKey& key)
{
    const std::string name = key.FileName();
    std::lock_guard guard(m_mutex);
    ScanLocked();
    return m_index.count(name) != 0;
}

bool VariantCache::Put(const VariantKey& key, std::span<const uint8_t> bytes)
{
    // A rendering above the cap would make TrimLocked empty the whole cache, itself included. One
    // of exactly the cap is accepted.
    if (bytes.empty() || bytes.size() > m_byteCap)
        return false;
    {
        // The scan must come before the temporary file: it makes the folder that mkostemp needs,
        // and a later scan would delete the new file as a leftover.
        std::lock_guard guard(m_mutex);
        ScanLocked();
    }
    // Written outside the lock: other renderings and look-ups go on meanwhile.
    std::string temporary = (m_folder / (std::string(kTemporaryPrefix) + "XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = WriteAll(fd, bytes);
    const bool closed = ::close(fd) == 0;
    const std::string name = key.FileName();
    const fs::path file = m_folder / name;
    if (!written || !closed) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename and the index update happen under one lock, so Checkout never sees one without
    // the other.
    std::lock_guard guard(m_mutex);
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename has already replaced an older file of this name, so only its entry goes; removing
    // by name here would delete the new rendering.
    ForgetLocked(name, false);
    m_order.push_front({name, bytes.size()});
    m_index[name] = m_order.begin();
    m_bytes += bytes.size();
    // The new entry is in front and fits the cap alone, so it survives. With cap 100 and entries
    // of 60 and 30, adding 50 makes 140; dropping the older 60 leaves 80.
    TrimLocked();
    return true;
}

uint64_t VariantCache::Bytes()
{
    std::lock_guard guard(m_mutex);
    ScanLocked();
    return m_bytes;
}

namespace {

std::mutex g_sharedMutex;
std::shared_ptr<VariantCache> g_shared;
uint64_t g_sharedCap = VariantCache::kDefaultByteCap;

} // namespace

std::shared_ptr<VariantCache> SharedVariantCache()
{
    const fs::path folder = platform::win::GetFolder(platform::win::Folder::LocalAppData) / "zorvan" / "variants";
    std::lock_guard guard(g_sharedMutex);
    // A changed folder or cap takes a new object, since both are fixed at construction. Callers
    // that still hold the old pointer keep the old object alive until they let go.
    if (!g_shared || g_shared->Folder() != folder || g_shared->ByteCap() != g_sharedCap)
        g_shared = std::make_shared<VariantCache>(folder, g_sharedCap);
    return g_shared;
}

void SetSharedVariantCacheByteCap(uint64_t byteCap)
{
    std::lock_guard guard(g_sharedMutex);
    g_sharedCap = byteCap == 0 ? VariantCache::kDefaultByteCap : byteCap;
}

} // namespace mediaserver
