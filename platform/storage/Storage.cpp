/*
 * Keeps the root streams of a compound file in memory while a lock on the file is held.
 * StgCreateDocfile and StgOpenStorage lock the path and pass the descriptor to a CStorage, whose
 * streams read and change its byte vectors under its one mutex. Changes reach the disk only at
 * Commit or at the last release, when the whole image is rebuilt and renamed over the path. Each
 * stream holds a reference on its storage, so data and lock last until both are released.
 * OleSaveToStream and OleLoadFromStream put a class id before an object's data; loading needs that
 * class registered first.
 */
#include "platform/storage/Storage.h"

#include "platform/win/DebugLog.h"
#include "platform/storage/CompoundImage.h"


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::storage {
namespace {

constexpr int kLogCategory = 56;
// Compared with strlen, so the limit counts bytes: a name with multi-byte characters reaches it
// with fewer than 31 characters.
constexpr size_t kMostNameLength = 31;

// Refusing the empty name is more than a format rule: CStorage marks a destroyed element by
// clearing its name, so an empty name must never come in from a caller.
bool ValidName(const char* name)
{
    if (!name || !*name)
        return false;
    const size_t length = std::strlen(name);
    if (length > kMostNameLength)
        return false;
    return std::strpbrk(name, "/\\:!") == nullptr;
}

// Read access has no bit of its own in the mode, so it is recognized by the absence of both write
// flags.
bool WantsWrite(DWORD mode) { return (mode & (STGM_WRITE | STGM_READWRITE)) != 0; }

// Takes the error as a value, so that a caller can save errno before a cleanup call changes it.
HRESULT FromErrno(int error)
{
    switch (error) {
    case ENOENT:
        return STG_E_FILENOTFOUND;
    case ENOTDIR:
        return STG_E_PATHNOTFOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return STG_E_ACCESSDENIED;
    case EWOULDBLOCK:
        return STG_E_SHAREVIOLATION;
    default:
        return STG_E_READFAULT;
    }
}

// Opens and locks `path` without waiting. The lock is taken on the inode that the path names
// after the lock is held: a writer renames a new file over the path, so an opener that got
// the old inode opens again instead of working on a file nobody reads any more.
HRESULT OpenLocked(const std::string& path, bool create, bool exclusive, int* fdOut)
{
    // Each round that finds the path renamed meanwhile starts over. After eight such rounds the
    // file counts as in use.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int flags = O_CLOEXEC | (create ? (O_RDWR | O_CREAT) : (exclusive ? O_RDWR : O_RDONLY));
        int fd = ::open(path.c_str(), flags, 0600);
        // The read-only descriptor is enough for a writer, because saving never writes through it
        // but puts a new file in its place.
        if (fd < 0 && !create && exclusive && (errno == EACCES || errno == EROFS))
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); // a read-only file still locks
        if (fd < 0)
            return FromErrno(errno);
        if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
            // Saved first, because close may change errno.
            const int error = errno;
            ::close(fd);
            return error == EWOULDBLOCK ? STG_E_SHAREVIOLATION : FromErrno(error);
        }
        struct stat held {}, named {};
        // Suppose inode 10 is opened here and a writer then renames inode 11 over the path and
        // lets go of 10. The flock on 10 succeeds, but stat now reports 11, so this round is
        // dropped. The device is compared too, since inode numbers are unique only within one file
        // system.
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev) {
            *fdOut = fd;
            return S_OK;
        }
        ::close(fd);
    }
    return STG_E_SHAREVIOLATION;
}

// The size is taken once at the start. pread uses explicit offsets, so the descriptor's position
// does not matter, and a file that turns out shorter ends in an error and not in an endless loop.
HRESULT ReadAll(int fd, std::vector<uint8_t>* bytes)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return STG_E_READFAULT;
    bytes->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes->size()) {
        const ssize_t n = ::pread(fd, bytes->data() + done, bytes->size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return STG_E_READFAULT;
        done += static_cast<size_t>(n);
    }
    return S_OK;
}

// Writes `image` into a new file beside `path` and renames it over `path`. The new file is
// locked before it gets its name, so no opener finds it unlocked; its descriptor (holding the
// lock) is handed back in *lockedFd.
HRESULT WriteBeside(const std::string& path, const std::vector<uint8_t>& image, int* lockedFd)
{
    // The temporary file lies in the same folder, hence on the same file system, which rename
    // needs to replace the target in one step.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return errno == EACCES || errno == EROFS ? STG_E_ACCESSDENIED : STG_E_WRITEFAULT;
    bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    size_t done = 0;
    while (ok && done < image.size()) {
        const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write may take only part of the data. If 4096 of 10000 bytes are taken, the next round
        // goes on at offset 4096.
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    // The data is forced to disk before the rename. Otherwise a crash could leave the name
    // pointing at a file whose contents never arrived.
    ok = ok && ::fsync(fd) == 0;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    // Up to here the old file still stands under the path, so a failure costs only the temporary
    // file.
    if (!ok) {
        ::close(fd);
        ::unlink(temp.c_str());
        return STG_E_WRITEFAULT;
    }
    *lockedFd = fd;
    return S_OK;
}

class CStorage;

// A cursor over one element of a CStorage. It stores the element's index and not a pointer,
// because adding a stream can move the elements in memory. Two streams on one element share its
// bytes but have separate positions.
class CStorageStream final : public CUnknown, public IStream {
public:
    CStorageStream(CStorage* storage, size_t index, bool writable);
    ~CStorageStream() override;
    DECLARE_IUNKNOWN

    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IStream || riid == IID_ISequentialStream)
            return GetInterface(static_cast<IStream*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    HRESULT Read(void* buffer, ULONG size, ULONG* read) override;
    HRESULT Write(const void* buffer, ULONG size, ULONG* written) override;
    HRESULT Seek(LONGLONG move, DWORD origin, ULONGLONG* newPosition) override;
    HRESULT SetSize(ULONGLONG size) override;
    HRESULT GetSize(ULONGLONG* size) override;

private:
    std::vector<uint8_t>* Bytes();

    CStorage* m_storage; // counted
    // Stays valid for the stream's whole life, as elements are emptied but never removed from the
    // vector.
    size_t m_index;
    bool m_writable;
    // May lie beyond the end of the data: Read then returns nothing, and Write fills the gap.
    uint64_t m_position = 0;
};

// Owns the streams' bytes and the locked descriptor. The file's contents are loaded before
// construction, and the file is not read again afterwards.
class CStorage final : public CUnknown, public IStorage {
public:
    // Takes over fd together with the lock on it. A storage that starts dirty is written even if
    // nobody changes it.
    CStorage(std::string path, int fd, bool writable, std::vector<StreamData> streams, bool dirty)
        : CUnknown("Compound storage", nullptr), m_path(std::move(path)), m_fd(fd), m_writable(writable),
          m_streams(std::move(streams)), m_dirty(dirty)
    {
    }
    // Runs only after the last stream has released its reference, so no stream can be using the
    // data. There is no caller left to receive an error, so a failed write is only logged; code
    // that must know calls Commit first.
    ~CStorage() override
    {
        if (m_writable && m_dirty) {
            const HRESULT hr = WriteFile();
            if (FAILED(hr))
                platform::win::DebugLog(0, kLogCategory, "Storage: writing %s failed (hr=0x%x)\n", m_path.c_str(),
                             static_cast<unsigned>(hr));
        }
        ::close(m_fd); // drops the lock
    }
    DECLARE_IUNKNOWN

    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IStorage)
            return GetInterface(static_cast<IStorage*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    HRESULT CreateStream(const char* name, DWORD mode, DWORD, DWORD, IStream** stream) override
    {
        if (!stream)
            return STG_E_INVALIDPOINTER;
        *stream = nullptr;
        if (!ValidName(name))
            return STG_E_INVALIDNAME;
        if (!m_writable || !WantsWrite(mode))
            return STG_E_ACCESSDENIED;
        std::lock_guard lock(m_lock);
        size_t index = Find(name);
        if (index != kNone) {
            // An existing name needs STGM_CREATE. The element is then emptied in place, and
            // streams already open on it see the empty data.
            if (!(mode & STGM_CREATE))
                return STG_E_FILEALREADYEXISTS;
            m_streams[index].bytes.clear();
        } else {
            m_streams.push_back({name, {}});
            index = m_streams.size() - 1;
        }
        m_dirty = true;
        return GetInterface(static_cast<IStream*>(new CStorageStream(this, index, true)),
                            reinterpret_cast<void**>(stream));
    }

    HRESULT OpenStream(const char* name, void*, DWORD mode, DWORD, IStream** stream) override
    {
        if (!stream)
            return STG_E_INVALIDPOINTER;
        *stream = nullptr;
        if (!ValidName(name))
            return STG_E_INVALIDNAME;
        // A read-only stream may be opened on a writable storage, but not the other way round.
        if (WantsWrite(mode) && !m_writable)
            return STG_E_ACCESSDENIED;
        std::lock_guard lock(m_lock);
        const size_t index = Find(name);
        if (index == kNone)
            return STG_E_FILENOTFOUND;
        return GetInterface(static_cast<IStream*>(new CStorageStream(this, index, WantsWrite(mode))),
                            reinterpret_cast<void**>(stream));
    }

    // With nothing to write this is a success. After a failed write the dirty flag stays set, so a
    // later Commit or the destructor tries again.
    HRESULT Commit(DWORD) override
    {
        std::lock_guard lock(m_lock);
        if (!m_writable || !m_dirty)
            return S_OK;
        const HRESULT hr = WriteFile();
        if (SUCCEEDED(hr))
            m_dirty = false;
        return hr;
    }

    // A stream still open on the element keeps working on its bytes, but they are no longer saved,
    // and a new stream of the same name gets a new element.
    HRESULT DestroyElement(const char* name) override
    {
        if (!ValidName(name))
            return STG_E_INVALIDNAME;
        if (!m_writable)
            return STG_E_ACCESSDENIED;
        std::lock_guard lock(m_lock);
        const size_t index = Find(name);
        if (index == kNone)
            return STG_E_FILENOTFOUND;
        // Open streams keep their index, so the element is emptied of its name rather than
        // moved; a nameless stream is not written.
        m_streams[index].name.clear();
        m_streams[index].bytes.clear();
        m_dirty = true;
        return S_OK;
    }

    // Appends to *names without clearing it, and skips destroyed elements.
    HRESULT EnumStreamNames(std::vector<std::string>* names) override
    {
        if (!names)
            return STG_E_INVALIDPOINTER;
        std::lock_guard lock(m_lock);
        for (const StreamData& s : m_streams)
            if (!s.name.empty())
                names->push_back(s.name);
        return S_OK;
    }

    // The caller must hold Lock() for as long as it uses the reference, since CreateStream can
    // reallocate the vector that contains it.
    std::vector<uint8_t>& BytesAt(size_t index) { return m_streams[index].bytes; }
    void MarkDirty() { m_dirty = true; }
    std::mutex& Lock() { return m_lock; }

private:
    static constexpr size_t kNone = static_cast<size_t>(-1);

    // The caller holds m_lock. Names are compared exactly, including case, and destroyed elements
    // cannot match because ValidName has already refused the empty name.
    size_t Find(const char* name) const
    {
        for (size_t i = 0; i < m_streams.size(); ++i)
            if (m_streams[i].name == name)
                return i;
        return kNone;
    }

    // Called with m_lock held, or from the destructor when nobody else is left. It rebuilds the
    // whole image from the named elements, however small the change was.
    HRESULT WriteFile()
    {
        std::vector<StreamData> named;
        for (const StreamData& s : m_streams)
            if (!s.name.empty())
                named.push_back(s);
        std::vector<uint8_t> image;
        HRESULT hr = BuildCompound(named, &image);
        int fd = -1;
        if (SUCCEEDED(hr))
            hr = WriteBeside(m_path, image, &fd);
        // The old descriptor is closed only once the new file is locked and in place, so the path
        // is never unlocked in between. On a failure the old descriptor and its lock stay.
        if (SUCCEEDED(hr)) {
            ::close(m_fd);
            m_fd = fd;
        }
        return hr;
    }

    std::string m_path;
    int m_fd;
    bool m_writable;
    // Guards the streams and their bytes, the dirty flag and the swap of m_fd. The streams use
    // this same mutex through Lock().
    std::mutex m_lock;
    std::vector<StreamData> m_streams;
    bool m_dirty;
};

CStorageStream::CStorageStream(CStorage* storage, size_t index, bool writable)
    : CUnknown("Compound stream", nullptr), m_storage(storage), m_index(index), m_writable(writable)
{
    // Keeps the storage alive for this stream. A caller may release the storage first, and the
    // file is then written and unlocked when the last stream goes.
    static_cast<IStorage*>(m_storage)->AddRef();
}

CStorageStream::~CStorageStream() { static_cast<IStorage*>(m_storage)->Release(); }

// Reading at or past the end is a success with zero bytes. With 10 bytes of data, position 8 and
// size 4, it copies 2 bytes and moves to 10, so callers have to look at *read and not only at the
// result.
HRESULT CStorageStream::Read(void* buffer, ULONG size, ULONG* read)
{
    if (!buffer && size)
        return STG_E_INVALIDPOINTER;
    std::lock_guard lock(m_storage->Lock());
    const std::vector<uint8_t>& bytes = m_storage->BytesAt(m_index);
    // The comparison comes first because the subtraction is unsigned and would wrap around for a
    // position past the end.
    const uint64_t available = m_position < bytes.size() ? bytes.size() - m_position : 0;
    const ULONG n = static_cast<ULONG>(std::min<uint64_t>(size, available));
    if (n)
        std::memcpy(buffer, bytes.data() + m_position, n);
    m_position += n;
    if (read)
        *read = n;
    return S_OK;
}

// Overwrites from the position and grows the data when needed, with zeros in any gap. With 10
// bytes of data and position 12, writing 3 bytes gives 15 bytes, of which numbers 10 and 11 are
// zero.
HRESULT CStorageStream::Write(const void* buffer, ULONG size, ULONG* written)
{
    if (written)
        *written = 0;
    if (!buffer && size)
        return STG_E_INVALIDPOINTER;
    if (!m_writable)
        return STG_E_ACCESSDENIED;
    std::lock_guard lock(m_storage->Lock());
    std::vector<uint8_t>& bytes = m_storage->BytesAt(m_index);
    if (m_position + size > bytes.size())
        bytes.resize(static_cast<size_t>(m_position + size));
    if (size)
        std::memcpy(bytes.data() + m_position, buffer, size);
    m_position += size;
    m_storage->MarkDirty();
    if (written)
        *written = size;
    return S_OK;
}

// A failed seek leaves the position as it was. Going past the end is allowed and does not change
// the data; only a later write does.
HRESULT CStorageStream::Seek(LONGLONG move, DWORD origin, ULONGLONG* newPosition)
{
    std::lock_guard lock(m_storage->Lock());
    int64_t base = 0;
    switch (origin) {
    case STREAM_SEEK_SET:
        base = 0;
        break;
    case STREAM_SEEK_CUR:
        base = static_cast<int64_t>(m_position);
        break;
    case STREAM_SEEK_END:
        base = static_cast<int64_t>(m_storage->BytesAt(m_index).size());
        break;
    default:
        return STG_E_INVALIDFUNCTION;
    }
    // From position 3 a move of -5 would give -2 and is refused. A move of -4 from the end of 10
    // bytes gives 6.
    if (move < 0 && base + move < 0)
        return STG_E_INVALIDFUNCTION;
    m_position = static_cast<uint64_t>(base + move);
    if (newPosition)
        *newPosition = m_position;
    return S_OK;
}

// New bytes are zero. The position does not move, so after shrinking it can lie past the end.
HRESULT CStorageStream::SetSize(ULONGLONG size)
{
    if (!m_writable)
        return STG_E_ACCESSDENIED;
    std::lock_guard lock(m_storage->Lock());
    m_storage->BytesAt(m_index).resize(static_cast<size_t>(size));
    m_storage->MarkDirty();
    return S_OK;
}

HRESULT CStorageStream::GetSize(ULONGLONG* size)
{
    if (!size)
        return STG_E_INVALIDPOINTER;
    std::lock_guard lock(m_storage->Lock());
    *size = m_storage->BytesAt(m_index).size();
    return S_OK;
}

// Guards the map returned by Classes(); take it before calling that function.
std::mutex g_classesLock;
// The map is created on first use, so classes can be registered from static initializers in other
// source files, whatever order those run in.
std::map<CLSID, PersistableCreator>& Classes()
{
    static std::map<CLSID, PersistableCreator> classes;
    return classes;
}

} // namespace

HRESULT StgCreateDocfile(const char* path, DWORD mode, DWORD, IStorage** storage)
{
    if (!storage)
        return STG_E_INVALIDPOINTER;
    *storage = nullptr;
    if (!path || !*path)
        return STG_E_INVALIDNAME;
    if (!WantsWrite(mode))
        return STG_E_INVALIDFLAG;
    struct stat st {};
    // Without STGM_CREATE an existing path is refused before anything is opened or locked.
    if (!(mode & STGM_CREATE) && ::stat(path, &st) == 0)
        return STG_E_FILEALREADYEXISTS;
    int fd = -1;
    // An existing file is opened without being truncated, so its old contents stay on disk until
    // the first successful write replaces them.
    const HRESULT hr = OpenLocked(path, true, true, &fd);
    if (FAILED(hr))
        return hr;
    // Dirty from the start, so that the new (empty) compound file is written even when no
    // stream is added.
    return GetInterface(static_cast<IStorage*>(new CStorage(path, fd, true, {}, true)),
                        reinterpret_cast<void**>(storage));
}

HRESULT StgOpenStorage(const char* path, IStorage* priority, DWORD mode, void* exclude, DWORD, IStorage** storage)
{
    if (!storage)
        return STG_E_INVALIDPOINTER;
    *storage = nullptr;
    if (!path || !*path)
        return STG_E_INVALIDNAME;
    if (priority || exclude)
        return STG_E_INVALIDPARAMETER;
    const bool writable = WantsWrite(mode);
    // The share mode is one value within the mask and not a set of separate bits, so it is
    // compared as a whole. A writer always locks exclusively; a reader does so only if it wants to
    // keep other readers out.
    const bool exclusive = writable || (mode & 0x70) == STGM_SHARE_EXCLUSIVE || (mode & 0x70) == STGM_SHARE_DENY_READ;
    int fd = -1;
    HRESULT hr = OpenLocked(path, false, exclusive, &fd);
    if (FAILED(hr))
        return hr;
    std::vector<uint8_t> image;
    std::vector<StreamData> streams;
    bool hasStorages = false;
    // The file is read only after it is locked, so a writer using this same lock cannot replace it
    // during the read.
    hr = ReadAll(fd, &image);
    if (SUCCEEDED(hr))
        hr = ParseCompound(image, &streams, &hasStorages);
    // Sub-storages are not loaded, so saving would drop them from the file. Such a file can be
    // opened for reading only.
    if (SUCCEEDED(hr) && writable && hasStorages)
        hr = STG_E_ACCESSDENIED;
    if (FAILED(hr)) {
        ::close(fd);
        return hr;
    }
    return GetInterface(static_cast<IStorage*>(new CStorage(path, fd, writable, std::move(streams), false)),
                        reinterpret_cast<void**>(storage));
}

// Takes no lock, so it also answers while a storage has the file open. A file that is too short or
// has another signature gives S_FALSE, which passes SUCCEEDED, so callers must compare with S_OK.
HRESULT StgIsStorageFile(const char* path)
{
    if (!path)
        return STG_E_INVALIDNAME;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return FromErrno(errno);
    unsigned char head[sizeof(kSignature)] = {};
    const ssize_t n = ::pread(fd, head, sizeof(head), 0);
    ::close(fd);
    if (n < 0)
        return STG_E_READFAULT;
    return n == static_cast<ssize_t>(sizeof(head)) && std::memcmp(head, kSignature, sizeof(head)) == 0 ? S_OK
                                                                                                    : S_FALSE;
}

// A second registration for the same class replaces the first.
void RegisterPersistableClass(REFCLSID clsid, PersistableCreator creator)
{
    std::lock_guard lock(g_classesLock);
    Classes()[clsid] = std::move(creator);
}

// Returns false when the class was not registered.
bool RevokePersistableClass(REFCLSID clsid)
{
    std::lock_guard lock(g_classesLock);
    return Classes().erase(clsid) > 0;
}

namespace {

// Writes the integer fields lowest byte first on any machine: a Data1 of 0x00112233 becomes 33 22
// 11 00. Data4 is a byte array already and is copied as it is.
void PutGuid(const GUID& guid, uint8_t out[16])
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(guid.Data1 >> (8 * i));
    for (int i = 0; i < 2; ++i) {
        out[4 + i] = static_cast<uint8_t>(guid.Data2 >> (8 * i));
        out[6 + i] = static_cast<uint8_t>(guid.Data3 >> (8 * i));
    }
    std::memcpy(out + 8, guid.Data4, 8);
}

// The reverse of PutGuid; the two have to change together, or stored class ids no longer match.
GUID GetGuid(const uint8_t in[16])
{
    GUID guid;
    for (int i = 0; i < 4; ++i)
        guid.Data1 |= static_cast<uint32_t>(in[i]) << (8 * i);
    guid.Data2 = static_cast<uint16_t>(in[4] | (in[5] << 8));
    guid.Data3 = static_cast<uint16_t>(in[6] | (in[7] << 8));
    std::memcpy(guid.Data4, in + 8, 8);
    return guid;
}

} // namespace

// Writes 16 bytes of class id and then whatever the object saves, from the stream's current
// position. If Save fails, the id is already in the stream and is not taken back.
HRESULT OleSaveToStream(IPersistStream* object, IStream* stream)
{
    if (!object || !stream)
        return E_INVALIDARG;
    CLSID clsid;
    HRESULT hr = object->GetClassID(&clsid);
    if (FAILED(hr))
        return hr;
    uint8_t bytes[16];
    PutGuid(clsid, bytes);
    ULONG written = 0;
    hr = stream->Write(bytes, sizeof(bytes), &written);
    if (FAILED(hr))
        return hr;
    if (written != sizeof(bytes))
        return STG_E_WRITEFAULT;
    // The 1 tells the object to clear its own dirty flag once it has been saved.
    return object->Save(stream, 1);
}

// Expects the stream to stand at the start of a class id. Load goes on right behind it, so creator
// and object must agree with what OleSaveToStream wrote.
HRESULT OleLoadFromStream(IStream* stream, REFIID riid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (!stream)
        return E_INVALIDARG;
    uint8_t bytes[16];
    ULONG read = 0;
    HRESULT hr = stream->Read(bytes, sizeof(bytes), &read);
    if (FAILED(hr))
        return hr;
    if (read != sizeof(bytes))
        return STG_E_READFAULT;
    const CLSID clsid = GetGuid(bytes);
    PersistableCreator creator;
    {
        // The creator is copied out and called after the lock is released. The mutex is not
        // recursive, so a creator that registers a class itself would otherwise block forever.
        std::lock_guard lock(g_classesLock);
        auto it = Classes().find(clsid);
        if (it != Classes().end())
            creator = it->second;
    }
    // The id comes from the stream, so only classes registered beforehand are created. Any other
    // id is logged and refused before an object exists.
    if (!creator) {
        platform::win::DebugLog(0, kLogCategory, "OleLoadFromStream: class %s is not a persistable class; refused\n",
                     GuidToString(clsid).c_str());
        return E_UNEXPECTED;
    }
    ComPtr<IPersistStream> persist;
    hr = creator(&persist);
    if (FAILED(hr))
        return hr;
    // A creator can report success and still deliver no object.
    if (!persist)
        return E_UNEXPECTED;
    hr = persist->Load(stream);
    if (FAILED(hr))
        return hr;
    // The caller gets its own reference through QueryInterface, and persist drops its own on
    // return. If the interface is not supported, the loaded object is released and the error is
    // passed on.
    return persist->QueryInterface(riid, object);
}

} // namespace platform::storage
