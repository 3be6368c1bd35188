// The tag cache: records of what the tag readers found, in memory and in a file of their own.
#include "library/TagCache.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "library/LibraryObject.h"

namespace fs = std::filesystem;

namespace library {

namespace {

// "ZRVTAGS" and a format byte; the version follows. Written little-endian whatever the host.
constexpr char kMagic[8] = {'Z', 'R', 'V', 'T', 'A', 'G', 'S', '\x01'};
// Raise this whenever the fields of Encode, their order or their coding change. Load then discards
// older files instead of reading their bytes as the wrong fields.
constexpr uint32_t kFormatVersion = 2;
// Bookkeeping an entry costs beside its record (index node with its key and links, bucket,
// the record block's count).
constexpr size_t kEntryOverhead = 128;
// No record holds more than this (a tag text is capped far below it by the readers).
constexpr uint32_t kMaxRecord = 1u << 20;

// The steady clock does not jump when the system time is set, so the gap between saves stays
// right. Its values mean nothing after a restart and are not written to the file.
int64_t SteadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// 64-bit FNV-1a, which finds accidental damage to the file. Passing an earlier result as the hash
// continues it over further bytes.
uint64_t Fnv1a(std::string_view bytes, uint64_t hash = 0xcbf29ce484222325ull)
{
    for (const char c : bytes) {
        // The cast keeps bytes from 0x80 up from being sign-extended, which would make the
        // checksum depend on whether char is signed.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Appends values to one string in the fixed byte order of the format. Reader has a counterpart for
// each form, and the two must be changed together.
class Writer {
public:
    void U8(uint8_t v) { m_out.push_back(static_cast<char>(v)); }
    void U32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            U8(static_cast<uint8_t>(v >> (8 * i)));
    }
    void U64(uint64_t v)
    {
        for (int i = 0; i < 8; ++i)
            U8(static_cast<uint8_t>(v >> (8 * i)));
    }
    void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
    void I64(int64_t v) { U64(static_cast<uint64_t>(v)); }
    // The bit pattern is stored, so the number comes back exactly.
    void F64(double v) { U64(std::bit_cast<uint64_t>(v)); }
    // Seven bits a byte, low first; the high bit tells that more follow.
    void Var(uint64_t v)
    {
        // 300 becomes the two bytes AC 02: the low seven bits with the high bit set, then the
        // remaining 2. Values below 128 take one byte.
        while (v >= 0x80) {
            U8(static_cast<uint8_t>(v | 0x80));
            v >>= 7;
        }
        U8(static_cast<uint8_t>(v));
    }
    // Small negative numbers small too: 0, -1, 1, -2, ... as 0, 1, 2, 3, ...
    void SignedVar(int64_t v) { Var((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
    void Text(const std::string& s)
    {
        // The length comes first, in bytes, so a text may hold zero bytes.
        Var(s.size());
        m_out += s;
    }
    void Bytes(std::string_view s) { m_out.append(s); }
    std::string& Out() { return m_out; }

private:
    std::string m_out;
};

// Takes values from a view in the order they were written. Each call returns false when too few
// bytes are left; a caller must then give up on the input, as part of a value may already have
// been consumed.
class Reader {
public:
    explicit Reader(std::string_view in) : m_in(in) {}
    bool U8(uint8_t& v)
    {
        if (m_at + 1 > m_in.size())
            return false;
        v = static_cast<uint8_t>(m_in[m_at++]);
        return true;
    }
    bool U32(uint32_t& v)
    {
        if (m_at + 4 > m_in.size())
            return false;
        v = 0;
        for (int i = 0; i < 4; ++i)
            v |= uint32_t{static_cast<uint8_t>(m_in[m_at + i])} << (8 * i);
        m_at += 4;
        return true;
    }
    bool U64(uint64_t& v)
    {
        if (m_at + 8 > m_in.size())
            return false;
        v = 0;
        for (int i = 0; i < 8; ++i)
            v |= uint64_t{static_cast<uint8_t>(m_in[m_at + i])} << (8 * i);
        m_at += 8;
        return true;
    }
    bool I32(int32_t& v)
    {
        uint32_t u = 0;
        if (!U32(u))
            return false;
        v = static_cast<int32_t>(u);
        return true;
    }
    bool I64(int64_t& v)
    {
        uint64_t u = 0;
        if (!U64(u))
            return false;
        v = static_cast<int64_t>(u);
        return true;
    }
    bool F64(double& v)
    {
        uint64_t u = 0;
        if (!U64(u))
            return false;
        v = std::bit_cast<double>(u);
        return true;
    }
    bool Var(uint64_t& v)
    {
        v = 0;
        // Ten bytes at most, with shifts 0 to 63, cover 64 bits. The bound also stops damaged
        // input whose high bits are all set.
        for (int shift = 0; shift < 64; shift += 7) {
            uint8_t byte = 0;
            if (!U8(byte))
                return false;
            v |= uint64_t{byte & 0x7Fu} << shift;
            if (!(byte & 0x80))
                return true;
        }
        return false;  // longer than any 64-bit number
    }
    bool SignedVar(int64_t& v)
    {
        uint64_t u = 0;
        if (!Var(u))
            return false;
        // The lowest bit carries the sign: it expands to all zeros or all ones and is combined
        // with the rest, so 3 gives 1 xor -1, which is -2.
        v = static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
        return true;
    }
    template <typename Int>
    bool SignedVar(Int& v)
    {
        int64_t wide = 0;
        // A number too large for the narrower type is refused rather than cut, so a damaged record
        // fails instead of giving a false value.
        if (!SignedVar(wide) || wide < std::numeric_limits<Int>::min() || wide > std::numeric_limits<Int>::max())
            return false;
        v = static_cast<Int>(wide);
        return true;
    }
    bool Text(std::string& s)
    {
        uint64_t n = 0;
        // Comparing with the bytes left, instead of adding n to the position, cannot overflow for
        // a huge length, and no memory is reserved for text that is not there.
        if (!Var(n) || n > m_in.size() - m_at)
            return false;
        s.assign(m_in.substr(m_at, n));
        m_at += n;
        return true;
    }
    bool Bytes(size_t n, std::string_view& s)
    {
        if (n > m_in.size() - m_at)
            return false;
        // The view points into the input and lives only as long as it does.
        s = m_in.substr(m_at, n);
        m_at += n;
        return true;
    }
    bool AtEnd() const { return m_at == m_in.size(); }
    size_t Position() const { return m_at; }

private:
    std::string_view m_in;
    size_t m_at = 0;
};

// The facts of an item as one record; the first byte tells whether reading failed.
std::string Encode(const CMediaItem& item, bool failed)
{
    // The order of the writes is the format, and Decode repeats it without any field names or
    // tags. A new field needs a place in both and a new kFormatVersion.
    Writer w;
    w.U8(failed ? 1 : 0);
    w.SignedVar(item.m_llSize);
    w.F64(item.m_dFullDate);
    for (const std::string* text : {&item.m_strArtist, &item.m_strAlbum, &item.m_strGenre, &item.m_strComposer,
                                    &item.m_strComment, &item.m_strKeyword, &item.m_strDescription,
                                    &item.m_strExtraTagText, &item.m_strAudioCodec})
        w.Text(*text);
    for (const int32_t number : {item.m_lRanking, item.m_lYear, item.m_lTrack, item.m_lBPM, item.m_lBitRate,
                                 item.m_lSampleRate, item.m_lWidth, item.m_lHeight, item.m_lColorDepth})
        w.SignedVar(number);
    w.SignedVar(item.m_llDuration);
    return std::move(w.Out());
}

bool Decode(std::string_view record, CMediaItem& item, bool& failed)
{
    Reader r(record);
    uint8_t flag = 0;
    // Everything is read into a local item first, so a record that fails halfway leaves the
    // caller's item as it was.
    CMediaItem facts;
    if (!r.U8(flag) || flag > 1 || !r.SignedVar(facts.m_llSize) || !r.F64(facts.m_dFullDate))
        return false;
    for (std::string* text : {&facts.m_strArtist, &facts.m_strAlbum, &facts.m_strGenre, &facts.m_strComposer,
                              &facts.m_strComment, &facts.m_strKeyword, &facts.m_strDescription,
                              &facts.m_strExtraTagText, &facts.m_strAudioCodec})
        if (!r.Text(*text))
            return false;
    for (int32_t* number : {&facts.m_lRanking, &facts.m_lYear, &facts.m_lTrack, &facts.m_lBPM, &facts.m_lBitRate,
                            &facts.m_lSampleRate, &facts.m_lWidth, &facts.m_lHeight, &facts.m_lColorDepth})
        if (!r.SignedVar(*number))
            return false;
    // Bytes left over mean that the record has another layout, so it is refused even though all
    // fields could be read.
    if (!r.SignedVar(facts.m_llDuration) || !r.AtEnd())
        return false;
    failed = flag == 1;
    // Only the stored facts are copied; other members of the caller's item keep their values.
    item.m_llSize = facts.m_llSize;
    item.m_dFullDate = facts.m_dFullDate;
    item.m_strArtist = std::move(facts.m_strArtist);
    item.m_strAlbum = std::move(facts.m_strAlbum);
    item.m_strGenre = std::move(facts.m_strGenre);
    item.m_strComposer = std::move(facts.m_strComposer);
    item.m_strComment = std::move(facts.m_strComment);
    item.m_strKeyword = std::move(facts.m_strKeyword);
    item.m_strDescription = std::move(facts.m_strDescription);
    item.m_strExtraTagText = std::move(facts.m_strExtraTagText);
    item.m_strAudioCodec = std::move(facts.m_strAudioCodec);
    item.m_lRanking = facts.m_lRanking;
    item.m_lYear = facts.m_lYear;
    item.m_lTrack = facts.m_lTrack;
    item.m_lBPM = facts.m_lBPM;
    item.m_lBitRate = facts.m_lBitRate;
    item.m_lSampleRate = facts.m_lSampleRate;
    item.m_lWidth = facts.m_lWidth;
    item.m_lHeight = facts.m_lHeight;
    item.m_lColorDepth = facts.m_lColorDepth;
    item.m_llDuration = facts.m_llDuration;
    return true;
}

std::optional<std::string> ReadWhole(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    std::optional<std::string> bytes;
    // Anything but a regular file below 2 GiB is refused before memory is reserved for it.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 && info.st_size < (int64_t{1} << 31)) {
        std::string data(static_cast<size_t>(info.st_size), '\0');
        size_t have = 0;
        while (have < data.size()) {
            const ssize_t n = ::read(fd, data.data() + have, data.size() - have);
            // An error and an early end both stop the loop; the count below then differs from the
            // size and no content is returned.
            if (n <= 0)
                break;
            have += static_cast<size_t>(n);
        }
        if (have == data.size())
            bytes = std::move(data);
    }
    ::close(fd);
    return bytes;
}

bool WriteWhole(int fd, std::string_view bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // One call may write only a part, so the loop goes on from where it stopped.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// Identifies a file's content without its path: a renamed file keeps its entry, while a changed
// size or modification time gives a new key and so a miss. Entries under the old key are not
// searched for; they age out under the byte cap.
TagKey TagKey::Of(const struct stat& info)
{
    TagKey key;
    key.device = static_cast<uint64_t>(info.st_dev);
    key.inode = static_cast<uint64_t>(info.st_ino);
    key.size = static_cast<int64_t>(info.st_size);
    // Seconds and nanoseconds in one number: 5 s and 250 ns give 5000000250. The multiplication is
    // done in 64 bits.
    key.modified = int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
    return key;
}

size_t TagKeyHash::operator()(const TagKey& key) const noexcept
{
    // The hash is used in memory only and is not saved, so its mixing can change without touching
    // the file format.
    uint64_t h = key.inode * 0x9E3779B97F4A7C15ull;
    h ^= key.device + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
    h ^= static_cast<uint64_t>(key.size) + (h << 6) + (h >> 2);
    h ^= static_cast<uint64_t>(key.modified) + (h << 6) + (h >> 2);
    return static_cast<size_t>(h);
}

TagCache::TagCache(size_t byteCap) : m_byteCap(byteCap) {}

bool TagCache::Find(const TagKey& key, CMediaItem& item, bool& failed)
{
    Record record;
    uint32_t size = 0;
    {
        std::lock_guard guard(m_mutex);
        const auto it = m_index.find(key);
        if (it == m_index.end())
            return false;
        ToFrontLocked(*it);
        // Copying the shared pointer keeps the bytes alive if another thread evicts the entry,
        // which lets the decoding run outside the lock.
        record = it->second.record;
        size = it->second.size;
    }
    if (Decode(std::string_view(record.get(), size), item, failed))
        return true;
    // Not readable as a record: dropped, unless it was replaced meanwhile.
    std::lock_guard guard(m_mutex);
    const auto it = m_index.find(key);
    // Comparing the blocks tells whether this is still the record that failed; one stored in the
    // meantime is left alone.
    if (it != m_index.end() && it->second.record == record)
        EraseLocked(it);
    return false;
}

void TagCache::Store(const TagKey& key, const CMediaItem& item, bool failed)
{
    // Encoded before the lock is taken, so other threads wait only for the insertion.
    std::string record = Encode(item, failed);
    std::lock_guard guard(m_mutex);
    StoreLocked(key, std::move(record));
    m_dirty = true;
    // Save compares this number with the one in its snapshot to see whether anything was stored
    // while it was writing.
    ++m_generation;
}

void TagCache::StoreRecord(const TagKey& key, std::string_view record)
{
    // The bytes are taken as given; a record that does not decode is dropped when Find meets it.
    std::lock_guard guard(m_mutex);
    StoreLocked(key, record);
    m_dirty = true;
    ++m_generation;
}

std::string TagCache::EncodeRecord(const CMediaItem& item, bool failed) { return Encode(item, failed); }

bool TagCache::DecodeRecord(std::string_view record, CMediaItem& item, bool& failed)
{
    return Decode(record, item, failed);
}

void TagCache::StoreLocked(const TagKey& key, std::string_view record)
{
    if (record.size() > kMaxRecord)
        return;
    // The old entry is removed first, so its bytes leave the total and its links leave the order
    // before the key is used again.
    if (const auto it = m_index.find(key); it != m_index.end())
        EraseLocked(it);
    auto bytes = std::make_shared_for_overwrite<char[]>(record.size());
    std::memcpy(bytes.get(), record.data(), record.size());
    // The order is a list of pointers to the nodes of the index, so Index must keep a node's
    // address when others are added or removed, as std::unordered_map does.
    auto& node = *m_index.try_emplace(key).first;
    node.second.record = std::move(bytes);
    node.second.size = static_cast<uint32_t>(record.size());
    ToFrontLocked(node);
    // A record of 200 bytes counts as 328. EraseLocked must subtract the same sum, or the total
    // drifts away from the content.
    m_bytes += record.size() + kEntryOverhead;
    // The least recently used entries go first. If the new record alone exceeds the cap, it is
    // removed as well and the cache ends up empty.
    while (m_bytes > m_byteCap && m_oldest)
        EraseLocked(m_index.find(m_oldest->first));
}

void TagCache::EraseLocked(Index::iterator it)
{
    m_bytes -= it->second.size + kEntryOverhead;
    // Unlinking comes before the erase, since it reads the node and its neighbours still point to
    // it.
    UnlinkLocked(*it);
    m_index.erase(it);
}

void TagCache::UnlinkLocked(Index::value_type& node)
{
    Entry& entry = node.second;
    // A fresh node and a sole entry both have no neighbours; only the sole entry is m_newest.
    // Without this test a fresh node would reset both ends of the list to null.
    if (!entry.newer && !entry.older && m_newest != &node)
        return;  // not in the order yet
    if (entry.newer)
        entry.newer->second.older = entry.older;
    else
        m_newest = entry.older;
    if (entry.older)
        entry.older->second.newer = entry.newer;
    else
        m_oldest = entry.newer;
    entry.newer = entry.older = nullptr;
}

void TagCache::ToFrontLocked(Index::value_type& node)
{
    if (m_newest == &node)
        return;
    // With A newest, then B, then C, moving C to the front gives C, A, B and makes B the oldest.
    // Unlinking also clears the links of C, so its newer link is null as the front needs.
    UnlinkLocked(node);
    node.second.older = m_newest;
    if (m_newest)
        m_newest->second.newer = &node;
    m_newest = &node;
    if (!m_oldest)
        m_oldest = &node;
}

void TagCache::ClearLocked()
{
    m_index.clear();
    // Both ends point into nodes that are gone now, so they have to be reset together with the
    // index.
    m_newest = m_oldest = nullptr;
    m_bytes = 0;
}

bool TagCache::Load(const fs::path& file)
{
    // Read before the lock is taken, so a slow disk does not hold up the other threads.
    const std::optional<std::string> bytes = ReadWhole(file);
    std::lock_guard guard(m_mutex);
    // What was in memory goes in any case: the cache mirrors this file or starts empty.
    ClearLocked();
    m_dirty = false;
    // A file that cannot be read is left in place, unlike one that is read and found invalid,
    // which discard removes.
    if (!bytes)
        return false;
    const auto discard = [&] {
        ClearLocked();
        std::error_code ec;
        fs::remove(file, ec);
        return false;
    };
    // magic, version, count ... records ..., checksum of everything before it
    if (bytes->size() < sizeof kMagic + 4 + 4 + 8)
        return discard();
    const std::string_view body(bytes->data(), bytes->size() - 8);
    Reader tail(std::string_view(*bytes).substr(body.size()));
    uint64_t checksum = 0;
    // Checked before any field is used, so a cut-short file is turned away here. The tests after
    // it catch a sound file of another version or layout.
    if (!tail.U64(checksum) || checksum != Fnv1a(body))
        return discard();
    Reader r(body);
    std::string_view magic;
    uint32_t version = 0, count = 0;
    if (!r.Bytes(sizeof kMagic, magic) || std::memcmp(magic.data(), kMagic, sizeof kMagic) != 0 || !r.U32(version) ||
        version != kFormatVersion || !r.U32(count))
        return discard();
    // Oldest first in the file, so that storing in file order leaves the newest in front.
    for (uint32_t i = 0; i < count; ++i) {
        TagKey key;
        uint32_t length = 0;
        std::string_view record;
        if (!r.U64(key.device) || !r.U64(key.inode) || !r.I64(key.size) || !r.I64(key.modified) || !r.U32(length) ||
            length > kMaxRecord || !r.Bytes(length, record))
            return discard();
        CMediaItem probe;
        bool failed = false;
        // Each record is decoded once to prove it readable, and the result is thrown away; only
        // the encoded bytes are kept.
        if (!Decode(record, probe, failed))
            return discard();
        // If the file holds more than the cap allows, its first and thus oldest entries are
        // evicted as later ones arrive.
        StoreLocked(key, record);
    }
    if (!r.AtEnd())
        return discard();
    m_lastSave = SteadyNanoseconds();
    return true;
}

bool TagCache::Save(const fs::path& file)
{
    // Written outside the cache's lock: readers go on while the file is written.
    std::lock_guard saving(m_saveMutex);
    std::string bytes;
    uint64_t generation = 0;
    {
        std::lock_guard guard(m_mutex);
        bytes = SerializeLocked();
        // Taken under the same lock as the bytes, so the number belongs to exactly this content.
        generation = m_generation;
    }
    std::error_code ec;
    // A failure here is not tested, as it shows when the temporary file cannot be created.
    fs::create_directories(file.parent_path(), ec);
    // The temporary file lies in the target's folder, because a rename replaces a file in one step
    // only within a file system. Readers of the path see the old content or the new, not a
    // mixture.
    std::string temp = file.string() + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return false;
    // No fsync: after a crash a cut-short file fails its checksum and is rebuilt.
    const bool written = WriteWhole(fd, bytes);
    // Some file systems report a failed write only on close, so its result counts too.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temp.c_str(), file.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    std::lock_guard guard(m_mutex);
    // If something was stored during the writing, the file lacks it and the cache stays dirty for
    // the next save.
    if (m_generation == generation)
        m_dirty = false;
    m_lastSave = SteadyNanoseconds();
    return true;
}

std::string TagCache::SerializeLocked() const
{
    Writer w;
    w.Bytes(std::string_view(kMagic, sizeof kMagic));
    w.U32(kFormatVersion);
    w.U32(static_cast<uint32_t>(m_index.size()));
    // Walks from the oldest entry to the newest, the order Load relies on to rebuild the list.
    // Each entry takes 36 bytes besides its record, so one record of 100 bytes makes a file of 16
    // + 136 + 8 = 160 bytes.
    for (const Index::value_type* node = m_oldest; node; node = node->second.newer) {
        w.U64(node->first.device);
        w.U64(node->first.inode);
        w.I64(node->first.size);
        w.I64(node->first.modified);
        w.U32(node->second.size);
        w.Bytes(std::string_view(node->second.record.get(), node->second.size));
    }
    // The checksum is worked out before U64 appends it, so it covers everything except itself.
    w.U64(Fnv1a(w.Out()));
    return std::move(w.Out());
}

void TagCache::Attach(const fs::path& file)
{
    fs::path previous;
    bool save = false;
    {
        std::lock_guard guard(m_mutex);
        if (file == m_file)
            return;
        previous = m_file;
        save = !m_file.empty() && m_dirty;
        m_file = file;
    }
    // Save and Load take the lock themselves, so they run after the block above has released it.
    // The old file is saved first because Load, like Clear, empties the memory.
    if (save)
        Save(previous);
    if (file.empty()) {
        Clear();
        return;
    }
    Load(file);
}

void TagCache::SaveIfDue(double minimumGapSeconds)
{
    fs::path file;
    {
        std::lock_guard guard(m_mutex);
        if (!m_dirty || m_file.empty())
            return;
        // A gap of 30 becomes 30000000000 ns. The time of the last load or save attempt counts,
        // not that of the last change.
        if (SteadyNanoseconds() - m_lastSave < static_cast<int64_t>(minimumGapSeconds * 1e9))
            return;
        // Another caller finding it due meanwhile waits one gap more.
        m_lastSave = SteadyNanoseconds();
        file = m_file;
    }
    // If this fails, the cache stays dirty and the next attempt comes after another gap.
    Save(file);
}

void TagCache::SaveNow()
{
    fs::path file;
    {
        std::lock_guard guard(m_mutex);
        // Ignores the gap, but an unchanged cache or one without a file writes nothing.
        if (!m_dirty || m_file.empty())
            return;
        file = m_file;
    }
    Save(file);
}

void TagCache::Clear()
{
    std::lock_guard guard(m_mutex);
    ClearLocked();
    // The file stays attached and untouched: with nothing marked as changed, the empty cache is
    // not written over it.
    m_dirty = false;
}

size_t TagCache::Entries() const
{
    std::lock_guard guard(m_mutex);
    return m_index.size();
}

size_t TagCache::Bytes() const
{
    std::lock_guard guard(m_mutex);
    // Includes the assumed overhead of each entry, so it is the figure held against the cap, not
    // the exact memory in use.
    return m_bytes;
}

TagCache& SharedTagCache()
{
    // It is not destroyed at exit, so threads still running then can go on using it. No destructor
    // saves it either: changes reach the file only through the save calls or Attach.
    static TagCache* cache = new TagCache;  // lives for the process, used by any thread
    return *cache;
}

} // namespace library
