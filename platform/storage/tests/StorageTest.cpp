/*
 * Drives the compound-file storage through real files in temporary directories and checks what
 * lands on disk with this library and with python3-olefile. Storages hold their changes in memory
 * until the last reference goes, so a test writes inside an inner scope and looks at the file only
 * after that scope has closed. ReadStream and WriteStream carry stream contents through the API,
 * while OlefileList and OlefileRead bypass it. The later tests cover names, locking, damaged
 * images and object persistence, for which CNumber is the sample object.
 */
#include "platform/storage/Storage.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform::storage;
namespace fs = std::filesystem;

namespace {

// Reads until a call returns fewer bytes than the buffer holds, which is how Read reports the end
// while still answering S_OK. "one" takes a single read of 3 bytes; 5000 bytes take 714 full reads
// and one of 2. A length that is a multiple of 7 costs one more read, which returns 0 bytes.
std::string ReadStream(IStorage* storage, const char* name)
{
    ComPtr<IStream> stream;
    EXPECT_EQ(storage->OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream), S_OK) << name;
    // The ASSERT macros need a function returning void, so a failed open is recorded by the EXPECT
    // above and ends here with an empty string instead of a call through a null pointer.
    if (!stream)
        return {};
    std::string out;
    char buffer[7]; // small on purpose: reads cross the buffer's end
    ULONG n = 0;
    do {
        EXPECT_EQ(stream->Read(buffer, sizeof(buffer), &n), S_OK);
        out.append(buffer, n);
    } while (n == sizeof(buffer));
    return out;
}

// With `extra` at 0 the name must be new, since CreateStream refuses an existing one; passing
// STGM_CREATE would empty it first. A failed ASSERT leaves only this helper, so the calling test
// carries on. The bytes are still only in memory on return, because the caller's storage reference
// is alive.
void WriteStream(IStorage* storage, const char* name, const std::string& text, DWORD extra = 0)
{
    ComPtr<IStream> stream;
    ASSERT_EQ(storage->CreateStream(name, STGM_WRITE | STGM_SHARE_EXCLUSIVE | extra, 0, 0, &stream), S_OK);
    ULONG written = 0;
    ASSERT_EQ(stream->Write(text.data(), static_cast<ULONG>(text.size()), &written), S_OK);
    EXPECT_EQ(written, text.size());
}

// The stream names python3-olefile finds in the file (an independent reader of the format).
std::string OlefileList(const fs::path& path)
{
    // The names are sorted so that the expected text does not depend on directory order. Standard
    // error joins the output, so a Python traceback shows up in the failed comparison rather than
    // getting lost.
    const std::string command = "/usr/bin/python3 -c \"import olefile,sys; "
                                "print(sorted('/'.join(e) for e in olefile.OleFileIO(sys.argv[1]).listdir()))\" '" +
                                path.string() + "' 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return "popen failed";
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe))
        out += buffer;
    ::pclose(pipe);
    return out;
}

// Uses fread with explicit lengths rather than fgets, because stream contents may hold zero bytes
// that would cut a C string short. A failed popen gives an empty string, the same as an empty
// stream.
std::string OlefileRead(const fs::path& path, const std::string& name)
{
    const std::string command = "/usr/bin/python3 -c \"import olefile,sys; "
                                "sys.stdout.buffer.write(olefile.OleFileIO(sys.argv[1]).openstream(sys.argv[2]).read())\" '" +
                                path.string() + "' '" + name + "' 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[256];
    size_t n = 0;
    while (pipe && (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    if (pipe)
        ::pclose(pipe);
    return out;
}

// Takes one file through four stages: create, read back, modify, recreate. Each stage relies on
// what the one before left on disk, so their order matters.
TEST(Storage, StreamsRoundTripThroughTheFileAndAnotherReader)
{
    zorvan::test::TempDir dir;
    const fs::path path = dir / "a.bkms";
    {
        // The inner scope drops the last reference, and that is what writes the file; the checks
        // below would find nothing to read without it.
        ComPtr<IStorage> storage;
        ASSERT_EQ(StgCreateDocfile(path.c_str(), STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, &storage), S_OK);
        WriteStream(storage, "first", "one");
        WriteStream(storage, "second", std::string(5000, 'x')); // beyond the small-stream cut-off
        WriteStream(storage, "empty", "");
    }
    EXPECT_EQ(StgIsStorageFile(path.c_str()), S_OK);
    EXPECT_EQ(OlefileList(path), "['empty', 'first', 'second']\n");
    EXPECT_EQ(OlefileRead(path, "first"), "one");
    // The mask keeps just the nine user, group and other bits, which must come to 0600.
    EXPECT_EQ((fs::status(path).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

    {
        ComPtr<IStorage> storage;
        ASSERT_EQ(StgOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &storage), S_OK);
        EXPECT_EQ(ReadStream(storage, "first"), "one");
        EXPECT_EQ(ReadStream(storage, "second"), std::string(5000, 'x'));
        EXPECT_EQ(ReadStream(storage, "empty"), "");
        ComPtr<IStream> missing;
        EXPECT_EQ(storage->OpenStream("third", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &missing),
                  STG_E_FILENOTFOUND);
        // Read-only: no stream can be made or written.
        EXPECT_EQ(storage->CreateStream("third", STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &missing),
                  STG_E_ACCESSDENIED);
    }

    // A write keeps the streams it did not touch, overwrites in place and adds new ones.
    {
        ComPtr<IStorage> storage;
        ASSERT_EQ(StgOpenStorage(path.c_str(), nullptr, STGM_WRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, &storage), S_OK);
        // The stream also holds a reference on its storage, so the file is written once both
        // `first` and `storage` have been released at the end of this scope.
        ComPtr<IStream> first;
        ASSERT_EQ(storage->OpenStream("first", nullptr, STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, &first), S_OK);
        // Writing starts at offset 0 and does not shorten the stream: "ON" over "one" leaves the
        // final "e", hence "ONe" below. The null argument shows that the written count is
        // optional.
        ASSERT_EQ(first->Write("ON", 2, nullptr), S_OK);
        WriteStream(storage, "third", "three");
        // "third" exists only in memory at this point, yet it must already count as an existing
        // stream.
        ComPtr<IStream> again;
        EXPECT_EQ(storage->CreateStream("third", STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &again),
                  STG_E_FILEALREADYEXISTS);
        std::vector<std::string> names;
        ASSERT_EQ(storage->EnumStreamNames(&names), S_OK);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"empty", "first", "second", "third"}));
    }
    EXPECT_EQ(OlefileList(path), "['empty', 'first', 'second', 'third']\n");
    EXPECT_EQ(OlefileRead(path, "first"), "ONe");
    EXPECT_EQ(OlefileRead(path, "third"), "three");
    // Nothing is left beside the file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // STGM_CREATE over an existing file starts empty; without it the file is kept.
    ComPtr<IStorage> created;
    EXPECT_EQ(StgCreateDocfile(path.c_str(), STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, &created), STG_E_FILEALREADYEXISTS);
    ASSERT_EQ(StgCreateDocfile(path.c_str(), STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, &created), S_OK);
    // Releasing the only reference writes the storage without streams over the old file. Until
    // then the old contents are still on disk.
    created = nullptr;
    EXPECT_EQ(OlefileList(path), "[]\n");
}

// Covers both sides of the length limit: the last refused name has 26 letters and 6 digits, 32
// characters, and the accepted one has 31. The empty name and each of the four forbidden
// characters are refused as well.
TEST(Storage, StreamNamesAreChecked)
{
    zorvan::test::TempDir dir;
    ComPtr<IStorage> storage;
    ASSERT_EQ(StgCreateDocfile((dir / "n").c_str(), STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, &storage), S_OK);
    ComPtr<IStream> stream;
    for (const char* bad : {"", "a/b", "a\\b", "a:b", "a!b", "abcdefghijklmnopqrstuvwxyz012345"})
        EXPECT_EQ(storage->CreateStream(bad, STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream), STG_E_INVALIDNAME)
            << bad;
    EXPECT_EQ(storage->CreateStream("abcdefghijklmnopqrstuvwxyz01234", STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream),
              S_OK);
}

// A second opener, in this process or in another, is refused at once while the file is held.
TEST(Storage, ExclusiveOpenRefusesASecondOpenerWithoutWaiting)
{
    zorvan::test::TempDir dir;
    const fs::path path = dir / "locked.bkms";
    {
        ComPtr<IStorage> storage;
        ASSERT_EQ(StgCreateDocfile(path.c_str(), STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, &storage), S_OK);
        WriteStream(storage, "s", "kept");
    }

    {
        // Opened for reading, but STGM_SHARE_EXCLUSIVE still makes the lock exclusive, so this
        // reader shuts out the openers below.
        ComPtr<IStorage> first;
        ASSERT_EQ(StgOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &first), S_OK);
        ComPtr<IStorage> second;
        // flock belongs to the open file description and not to the process, so a second open in
        // the same process conflicts too.
        EXPECT_EQ(StgOpenStorage(path.c_str(), nullptr, STGM_WRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, &second),
                  STG_E_SHAREVIOLATION);
        // STGM_CREATE must respect the lock as well, or it would replace a file that `first` still
        // has open.
        EXPECT_EQ(StgCreateDocfile(path.c_str(), STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, &second),
                  STG_E_SHAREVIOLATION);
    }

    // Another process holds the lock until we tell it to let go.
    int ready[2], release[2];
    // Two pipes order the processes: the child reports on `ready` once it has tried the lock, and
    // waits on `release` until the parent has finished its checks.
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child keeps to plain system calls and leaves through _exit, so it neither runs the
    // parent's test teardown nor flushes copied stdio buffers a second time.
    if (child == 0) {
        // The child opens the file itself to get a lock of its own. A read-only descriptor is
        // enough, because flock does not look at the access mode.
        const int fd = ::open(path.c_str(), O_RDONLY);
        // This call may wait, but the storage in the scope above has already been released, so the
        // lock is free.
        const bool locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
        const char byte = locked ? '1' : '0';
        (void)!::write(ready[1], &byte, 1);
        char dummy;
        (void)!::read(release[0], &dummy, 1);
        ::_exit(0);
    }
    char byte = 0;
    // Blocks until the child has reported, so the opens below cannot run before the lock is taken.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, '1');
    ComPtr<IStorage> storage;
    EXPECT_EQ(StgOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &storage),
              STG_E_SHAREVIOLATION);
    EXPECT_EQ(StgOpenStorage(path.c_str(), nullptr, STGM_WRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, &storage),
              STG_E_SHAREVIOLATION);
    ASSERT_EQ(::write(release[1], "x", 1), 1);
    int status = 0;
    // The child's lock goes when its descriptor closes at exit. Waiting for the exit keeps the
    // final open from racing with it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);

    // Once the other process has gone, the file opens and its stream is intact.
    ASSERT_EQ(StgOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &storage), S_OK);
    EXPECT_EQ(ReadStream(storage, "s"), "kept");
}

// Files that are not compound files, or are cut short or damaged, are refused.
TEST(Storage, DamagedFilesAreRefused)
{
    zorvan::test::TempDir dir;
    const fs::path good = dir / "good";
    {
        ComPtr<IStorage> storage;
        ASSERT_EQ(StgCreateDocfile(good.c_str(), STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, &storage), S_OK);
        // One large and one tiny stream, so that the image holds data stored in both of the
        // format's ways, in full sectors and in the small-stream area.
        WriteStream(storage, "big", std::string(9000, 'b'));
        WriteStream(storage, "small", "s");
    }
    std::string image;
    {
        std::ifstream in(good, std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Guards the edits below: the patched offsets up to 0x33 exist, and half of the image still
    // includes the whole 512-byte header.
    ASSERT_GT(image.size(), 1024u);

    struct Case {
        const char* name;
        std::string bytes;
        HRESULT expected; // 0: any failure
    };
    std::string badSectorShift = image;
    // The sector size is two to the power of this field, so 40 would claim sectors of a tebibyte
    // each.
    badSectorShift[0x1E] = 40;
    std::string bigDirectoryStart = image;
    // The four bytes FF FF FF 0F are the little-endian sector number 0x0FFFFFFF, far beyond the
    // end of this small image.
    bigDirectoryStart[0x30] = '\xff';
    bigDirectoryStart[0x31] = '\xff';
    bigDirectoryStart[0x32] = '\xff';
    bigDirectoryStart[0x33] = '\x0f';
    const std::vector<Case> cases = {
        {"text", "just some text, not a compound file\n", STG_E_FILEALREADYEXISTS},
        {"empty", "", STG_E_FILEALREADYEXISTS},
        {"header only", image.substr(0, 512), 0},
        {"cut in half", image.substr(0, image.size() / 2), 0},
        {"bad sector shift", badSectorShift, 0},
        {"directory beyond the end", bigDirectoryStart, 0},
    };
    for (const Case& c : cases) {
        const fs::path path = dir / "bad";
        {
            // The stream must be closed before the storage opens the file, or buffered bytes could
            // be missing. Truncating matters because every case reuses the same path and a shorter
            // image would keep the tail of a longer one.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << c.bytes;
        }
        // Damage has to be found at open in both modes; a write mode that accepted the file could
        // later write over it.
        for (DWORD mode : {STGM_READ | STGM_SHARE_EXCLUSIVE, STGM_WRITE | STGM_SHARE_EXCLUSIVE}) {
            ComPtr<IStorage> storage;
            const HRESULT hr = StgOpenStorage(path.c_str(), nullptr, mode, nullptr, 0, &storage);
            if (c.expected)
                EXPECT_EQ(hr, c.expected) << c.name;
            else
                EXPECT_TRUE(FAILED(hr)) << c.name << " hr=0x" << std::hex << hr;
            // A refused open must not hand out an object.
            EXPECT_EQ(storage.Get(), nullptr);
        }
    }
    ComPtr<IStorage> storage;
    EXPECT_EQ(StgOpenStorage((dir / "missing").c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &storage),
              STG_E_FILENOTFOUND);
}

// The two ids differ in the last digit only, and just the first one gets a creator, so the lookup
// has to compare the whole id.
const CLSID kTestClass = platform::com::MakeGuid("0B3A1D57-6A0E-4E0B-9F39-6E0B2C9C1A11");
const CLSID kOtherClass = platform::com::MakeGuid("0B3A1D57-6A0E-4E0B-9F39-6E0B2C9C1A12");

// A persistable object whose data is one 32-bit number. Its class id is a plain member, so a test
// can make it save itself under an id that has no creator. The reference count starts at 0 and the
// first holder takes the first reference.
class CNumber final : public CUnknown, public IPersistStream {
public:
    explicit CNumber(uint32_t value) : CUnknown("Number", nullptr), m_value(value) {}
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        // IPersist is a base of IPersistStream, so one pointer answers for both ids.
        if (riid == IID_IPersistStream || riid == platform::com::IID_IPersist)
            return GetInterface(static_cast<IPersistStream*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT GetClassID(CLSID* clsid) override
    {
        *clsid = m_clsid;
        return S_OK;
    }
    HRESULT IsDirty() override { return S_FALSE; }
    HRESULT Load(IStream* stream) override
    {
        // A stream that ends early still answers S_OK, so the count has to be compared too; 3
        // bytes out of 4 become STG_E_READFAULT.
        ULONG read = 0;
        const HRESULT hr = stream->Read(&m_value, sizeof(m_value), &read);
        return FAILED(hr) ? hr : read == sizeof(m_value) ? S_OK : STG_E_READFAULT;
    }
    // Writes the number's bytes in memory order, which on a little-endian machine puts 0x12345678
    // in the stream as 78 56 34 12.
    HRESULT Save(IStream* stream, BOOL) override { return stream->Write(&m_value, sizeof(m_value), nullptr); }
    HRESULT GetSizeMax(ULONGLONG* size) override
    {
        *size = sizeof(m_value);
        return S_OK;
    }
    uint32_t m_value;
    CLSID m_clsid = kTestClass;
};

// Saves three streams: a registered class, an unregistered one and a fragment. Only the first may
// load.
TEST(Storage, ObjectsLoadOnlyForPersistableClasses)
{
    RegisterPersistableClass(kTestClass, [](IPersistStream** out) {
        // A new CNumber has no references yet; GetInterface hands it out with the one reference
        // that the creator contract asks for.
        return GetInterface(static_cast<IPersistStream*>(new CNumber(0)), reinterpret_cast<void**>(out));
    });
    zorvan::test::TempDir dir;
    const fs::path path = dir / "objects";
    {
        ComPtr<IStorage> storage;
        ASSERT_EQ(StgCreateDocfile(path.c_str(), STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, &storage), S_OK);
        ComPtr<IStream> stream;
        ASSERT_EQ(storage->CreateStream("ours", STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream), S_OK);
        ComPtr<IPersistStream> number(new CNumber(0x12345678));
        ASSERT_EQ(OleSaveToStream(number, stream), S_OK);
        ASSERT_EQ(storage->CreateStream("foreign", STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream), S_OK);
        ComPtr<CNumber> other(new CNumber(7));
        // Must be set before saving, because OleSaveToStream writes the id the object reports at
        // that moment.
        other->m_clsid = kOtherClass;
        ASSERT_EQ(OleSaveToStream(other.Get(), stream), S_OK);
        ASSERT_EQ(storage->CreateStream("short", STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream), S_OK);
        // Two bytes cannot fill a 16-byte class id, so loading has to fail before a class is even
        // looked up.
        ASSERT_EQ(stream->Write("\x57\x1d", 2, nullptr), S_OK);
    }
    // The class id leads the stream, in the GUID's little-endian layout.
    const std::string ours = OlefileRead(path, "ours");
    // 16 bytes of class id plus the 4 bytes that CNumber::Save writes.
    ASSERT_EQ(ours.size(), 20u);
    // The id's first group, 0B3A1D57, is stored lowest byte first.
    EXPECT_EQ(ours.substr(0, 4), std::string("\x57\x1d\x3a\x0b", 4));
    EXPECT_EQ(ours.substr(16), std::string("\x78\x56\x34\x12", 4));

    ComPtr<IStorage> storage;
    ASSERT_EQ(StgOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &storage), S_OK);
    ComPtr<IStream> stream;
    ASSERT_EQ(storage->OpenStream("ours", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream), S_OK);
    ComPtr<IPersistStream> loaded;
    ASSERT_EQ(OleLoadFromStream(stream, IID_IPersistStream, reinterpret_cast<void**>(&loaded)), S_OK);
    // The cast holds because the registered creator makes only CNumber objects. That creator
    // starts them at 0, so this value can only have come from the stream.
    EXPECT_EQ(static_cast<CNumber*>(loaded.Get())->m_value, 0x12345678u);

    ASSERT_EQ(storage->OpenStream("foreign", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream), S_OK);
    EXPECT_EQ(OleLoadFromStream(stream, IID_IPersistStream, reinterpret_cast<void**>(&loaded)), E_UNEXPECTED);
    // `loaded` held the object from the first load, so this also shows that a refused load leaves
    // no old pointer behind.
    EXPECT_EQ(loaded.Get(), nullptr);
    ASSERT_EQ(storage->OpenStream("short", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream), S_OK);
    EXPECT_TRUE(FAILED(OleLoadFromStream(stream, IID_IPersistStream, reinterpret_cast<void**>(&loaded))));
    // The class table is shared by the whole process, so the entry is removed to keep it out of
    // other tests.
    EXPECT_TRUE(RevokePersistableClass(kTestClass));
}

} // namespace
