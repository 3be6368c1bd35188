#pragma once
// platform/storage/: structured storage (compound files and the persistence of objects into
// their streams) on libgsf, in place of OLE structured storage.
//
// Structured storage: compound files (the OLE2 "docfile" format) holding named streams, on
// libgsf, and the persistence of objects into a stream (OleSaveToStream/OleLoadFromStream).
//
// Contract
// - Only streams directly under the root storage are supported. A file that holds
//   sub-storages opens read-only (a write mode answers STG_E_ACCESSDENIED) so that a rewrite
//   never drops them.
// - A storage reads the whole file when it is opened. Changes stay in memory and are written
//   when the storage's last reference goes (streams hold a reference on their storage) or at
//   Commit: every stream is written into a new file beside the old one, which is then renamed
//   over it, so a crash leaves either the old file or the new one, never half of each. New
//   files are private to the user (0600).
// - Sharing is an advisory lock (flock) on the file, taken without waiting: a write mode or
//   STGM_SHARE_EXCLUSIVE locks exclusively, a read in another share mode shares the lock. A
//   second opener that conflicts gets STG_E_SHAREVIOLATION at once, whether it is in this
//   process or another.
// - A file that is not a compound file, or is truncated or damaged, is refused
//   (STG_E_FILEALREADYEXISTS for a non-compound file as the system did, STG_E_DOCFILECORRUPT
//   for a broken one); nothing is read past a stream's end.
// - Stream names are UTF-8, at most 31 characters, without "/", "\", ":" or "!".
// - A stream opened with STGM_WRITE starts at offset 0 and keeps its length until written past
//   it or SetSize; CreateStream with STGM_CREATE empties an existing stream.
// - OleLoadFromStream creates only classes in the persistable-class table
//   (RegisterPersistableClass). A stream naming any other class id is refused with
//   E_UNEXPECTED and a log line: a bookmark file comes from disk and must not choose the code
//   that reads it.
#include "platform/com/Unknown.h"

#include <functional>
#include <string>
#include <vector>

namespace platform::storage {

using namespace platform::com;

inline constexpr DWORD STGM_READ = 0x0;
inline constexpr DWORD STGM_WRITE = 0x1;
inline constexpr DWORD STGM_READWRITE = 0x2;
inline constexpr DWORD STGM_SHARE_DENY_NONE = 0x40;
inline constexpr DWORD STGM_SHARE_DENY_READ = 0x30;
inline constexpr DWORD STGM_SHARE_DENY_WRITE = 0x20;
inline constexpr DWORD STGM_SHARE_EXCLUSIVE = 0x10;
inline constexpr DWORD STGM_CREATE = 0x1000;
inline constexpr DWORD STGM_DIRECT = 0x0;
inline constexpr DWORD STGM_TRANSACTED = 0x10000;

inline constexpr HRESULT STG_E_INVALIDFUNCTION = MakeHResult(0x80030001);
inline constexpr HRESULT STG_E_FILENOTFOUND = MakeHResult(0x80030002);
inline constexpr HRESULT STG_E_PATHNOTFOUND = MakeHResult(0x80030003);
inline constexpr HRESULT STG_E_ACCESSDENIED = MakeHResult(0x80030005);
inline constexpr HRESULT STG_E_INVALIDPOINTER = MakeHResult(0x80030009);
inline constexpr HRESULT STG_E_WRITEFAULT = MakeHResult(0x8003001D);
inline constexpr HRESULT STG_E_READFAULT = MakeHResult(0x8003001E);
inline constexpr HRESULT STG_E_SHAREVIOLATION = MakeHResult(0x80030020);
inline constexpr HRESULT STG_E_FILEALREADYEXISTS = MakeHResult(0x80030050);
inline constexpr HRESULT STG_E_INVALIDPARAMETER = MakeHResult(0x80030057);
inline constexpr HRESULT STG_E_INVALIDFLAG = MakeHResult(0x800300FF);
inline constexpr HRESULT STG_E_INVALIDNAME = MakeHResult(0x800300FC);
inline constexpr HRESULT STG_E_DOCFILECORRUPT = MakeHResult(0x80030109);
inline constexpr HRESULT STG_E_REVERTED = MakeHResult(0x80030102);

enum STREAM_SEEK : DWORD { STREAM_SEEK_SET = 0, STREAM_SEEK_CUR = 1, STREAM_SEEK_END = 2 };

struct ISequentialStream : IUnknown {
    static constexpr IID kIID = MakeGuid("0C733A30-2A1C-11CE-ADE5-00AA0044773D");
    // Reads up to `size` bytes; S_OK with *read < size at the end of the stream.
    virtual HRESULT Read(void* buffer, ULONG size, ULONG* read) = 0;
    virtual HRESULT Write(const void* buffer, ULONG size, ULONG* written) = 0;

protected:
    ~ISequentialStream() = default;
};

struct IStream : ISequentialStream {
    static constexpr IID kIID = MakeGuid("0000000C-0000-0000-C000-000000000046");
    virtual HRESULT Seek(LONGLONG move, DWORD origin, ULONGLONG* newPosition) = 0;
    virtual HRESULT SetSize(ULONGLONG size) = 0;
    // The stream's length in bytes.
    virtual HRESULT GetSize(ULONGLONG* size) = 0;

protected:
    ~IStream() = default;
};

struct IStorage : IUnknown {
    static constexpr IID kIID = MakeGuid("0000000B-0000-0000-C000-000000000046");
    virtual HRESULT CreateStream(const char* name, DWORD mode, DWORD reserved1, DWORD reserved2, IStream** stream) = 0;
    virtual HRESULT OpenStream(const char* name, void* reserved1, DWORD mode, DWORD reserved2, IStream** stream) = 0;
    // Writes the file now (a storage opened read-only answers S_OK without writing).
    virtual HRESULT Commit(DWORD flags) = 0;
    virtual HRESULT DestroyElement(const char* name) = 0;
    // The names of the streams under this storage, in the file's order.
    virtual HRESULT EnumStreamNames(std::vector<std::string>* names) = 0;

protected:
    ~IStorage() = default;
};

struct IPersistStream : IPersist {
    static constexpr IID kIID = MakeGuid("00000109-0000-0000-C000-000000000046");
    virtual HRESULT IsDirty() = 0;
    virtual HRESULT Load(IStream* stream) = 0;
    virtual HRESULT Save(IStream* stream, BOOL clearDirty) = 0;
    virtual HRESULT GetSizeMax(ULONGLONG* size) = 0;

protected:
    ~IPersistStream() = default;
};

inline constexpr IID IID_ISequentialStream = ISequentialStream::kIID;
inline constexpr IID IID_IStream = IStream::kIID;
inline constexpr IID IID_IStorage = IStorage::kIID;
inline constexpr IID IID_IPersistStream = IPersistStream::kIID;

// A new compound file at `path`. Without STGM_CREATE an existing file gives
// STG_E_FILEALREADYEXISTS; with it the file's streams are dropped (the old file stays until
// the new one is written). `mode` must ask for writing.
HRESULT StgCreateDocfile(const char* path, DWORD mode, DWORD reserved, IStorage** storage);
// An existing compound file. `priority` and `exclude` must be null.
HRESULT StgOpenStorage(const char* path, IStorage* priority, DWORD mode, void* exclude, DWORD reserved,
                       IStorage** storage);
// S_OK when `path` is a compound file, S_FALSE when it is another file; an error when it
// cannot be read.
HRESULT StgIsStorageFile(const char* path);

// The persistable-class table: a class id and a creator of a new object (count 0 handed out
// as an IPersistStream with one reference). Adding a class twice replaces it.
using PersistableCreator = std::function<HRESULT(IPersistStream** object)>;
void RegisterPersistableClass(REFCLSID clsid, PersistableCreator creator);
bool RevokePersistableClass(REFCLSID clsid);

// Writes the object's class id (16 bytes, GUID layout little-endian) and then its own data.
HRESULT OleSaveToStream(IPersistStream* object, IStream* stream);
// Reads a class id, creates that class from the persistable-class table, loads it from the
// stream and asks it for `riid`. A class not in the table: E_UNEXPECTED (logged).
HRESULT OleLoadFromStream(IStream* stream, REFIID riid, void** object);

} // namespace platform::storage
