/*
 * Reads, makes and stores the pictures of media items in the ORVThumbnailData table, and derives
 * them from picture files where no row is used. Reading splits by kind: audio and video items take
 * their blob from the table under the database lock, while other items have their own file decoded
 * without it. FindLocalArtwork picks a source file, has it scaled to the thumbnail box and hands
 * the bytes to InsertThumbnail. InsertThumbnail writes the new row first and then links the item
 * to it, undoing both when the link fails. CThumbnailLookups only forwards to these free
 * functions.
 */
#include "library/Thumbnails.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>

#include "foundation/log/LogClient.h"
#include "library/DatabaseLock.h"
#include "library/HashSHA1.h"
#include "library/MediaLibrary.h"
#include "library/PictureWork.h"
#include "platform/win/CodePage.h"

namespace fs = std::filesystem;

namespace library {

namespace {

// Full-size pictures are re-encoded on every variant request; the fastest zlib level keeps that
// quick, and the encoding stays lossless.
constexpr int kFullSizeCompression = 1;

// One statement with direct access to its blob columns.
class Statement {
public:
    // A failed prepare leaves m_stmt null, which sqlite3_finalize accepts, so the destructor needs
    // no check.
    Statement(sqlite3* db, const char* sql) { m_rc = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr); }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return m_stmt != nullptr && m_rc == SQLITE_OK; }
    int rc() const { return m_rc; }
    sqlite3_stmt* get() const { return m_stmt; }
    // Each step overwrites the prepare's result, so rc() always tells the latest outcome.
    // InsertThumbnail relies on this: one comparison with SQLITE_DONE catches a failed prepare as
    // well as a failed step.
    int Step() { return m_rc = sqlite3_step(m_stmt); }

private:
    sqlite3_stmt* m_stmt = nullptr;
    int m_rc = SQLITE_OK;
};

// A bit test, so an item with further kind bits set still counts as long as the audio or video bit
// is there.
bool IsStoredThumbnailKind(const CMediaItem& item)
{
    return (item.m_lKind & (LibraryKind::Audio | LibraryKind::Video)) != 0;
}

// The caller must hold the database lock and pass `data` empty: when no row has the ID, nothing is
// assigned and the result is still true.
bool ReadStoredThumbnail(CMediaLibrary& library, int32_t thumbnailID, std::vector<uint8_t>& data)
{
    // Columns are read by position below, so this depends on the table's order: ID 0, DataSize 1,
    // Data 2, Hash 3. A column added before Data would shift the blob.
    Statement statement(library.Handle(), "SELECT * FROM ORVThumbnailData WHERE ID=?1");
    if (!statement.ok()) {
        SERVICE_LOG("GetThumbnailData: prepare failed(%s)\n", sqlite3_errmsg(library.Handle()));
        library.RestoreLastResult(statement.rc());
        return false;
    }
    sqlite3_bind_int(statement.get(), 1, thumbnailID);
    int rc;
    while ((rc = statement.Step()) == SQLITE_ROW) {
        // The blob's own length counts, whatever the DataSize column claims.
        const int column = 2;
        // The blob is fetched before its length, the order SQLite advises, since a type conversion
        // could otherwise change the length. The pointer is valid only until the next step, hence
        // the copy.
        const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(statement.get(), column));
        const int size = sqlite3_column_bytes(statement.get(), column);
        if (bytes && size > 0)
            data.assign(bytes, bytes + size);
        else
            data.clear();
    }
    // SQLITE_DONE is the normal end of the loop, so it is passed on as SQLITE_OK; other codes go
    // through unchanged.
    library.RestoreLastResult(rc == SQLITE_DONE ? SQLITE_OK : rc);
    if (rc != SQLITE_DONE) {
        SERVICE_LOG("GetThumbnailData: step failed(%s)\n", sqlite3_errmsg(library.Handle()));
        return false;
    }
    return true;
}

// The album art of an audio file's folder: large, else small, else Folder.jpg.
std::optional<fs::path> FindFolderArt(const fs::path& audioFile)
{
    // A bare file name has an empty parent path; the current directory is then searched, and the
    // result stays a relative name.
    const fs::path folder = audioFile.parent_path();
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (platform::win::EqualsNoCase(it->path().extension().string(), ".jpg") && it->is_regular_file(ec))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());  // a later name of the same class wins, in a stable order
    std::optional<fs::path> large, small, folderArt;
    for (const std::string& name : names) {
        if (platform::win::EqualsNoCase(name, "Folder.jpg")) {
            folderArt = folder / name;
            continue;
        }
        // "small" is tested before "large", so a name with both words counts as small.
        // "AlbumArt_X_Large.jpg" becomes the large candidate; an "albumart" name with neither word
        // is ignored.
        const std::string lower = platform::win::AsciiLower(name);
        if (lower.find("albumart") == std::string::npos)
            continue;
        if (lower.find("small") != std::string::npos)
            small = folder / name;
        else if (lower.find("large") != std::string::npos)
            large = folder / name;
    }
    return large ? large : small ? small : folderArt;
}

} // namespace

std::string ThumbnailHash(const uint8_t* data, size_t count)
{
    // The order is fixed: Reset, Update, Final, and only then the report of the finished digest.
    CHashSHA1 hash;
    hash.Reset();
    hash.Update(data, count);
    hash.Final();
    return hash.ReportHash(CHashSHA1::kReportDigits);
}

bool GetThumbnailData(CMediaLibrary& library, const CMediaItem& item, std::vector<uint8_t>& data)
{
    data.clear();
    if (IsStoredThumbnailKind(item)) {
        DbLock lock;
        return ReadStoredThumbnail(library, item.m_lThumbnailID, data);
    }
    // A picture is decoded without the library's lock: it needs nothing of the database.
    data = StoredPictureOf(item.m_strPath, kFullSizeCompression);
    return true;
}

// `count` tells the two failures apart: it stays 0 when the read fails, but holds the needed size
// when the buffer is null or too small. With 5000 bytes and a capacity of 4096 the result is false
// with count 5000, so the caller can retry with a larger buffer.
bool GetThumbnailData(CMediaLibrary& library, const CMediaItem& item, uint8_t* buffer, size_t capacity,
                      size_t& count)
{
    std::vector<uint8_t> data;
    count = 0;
    if (!GetThumbnailData(library, item, data))
        return false;
    count = data.size();
    if (data.empty())
        return true;
    if (!buffer || data.size() > capacity)
        return false;
    std::memcpy(buffer, data.data(), data.size());
    return true;
}

HRESULT InsertThumbnail(CMediaLibrary& library, CMediaItem& item, const uint8_t* data, size_t count)
{
    DbLock lock;
    // SQLite's bind calls below take the length as int, so larger counts are refused before the
    // casts.
    if (!data || count == 0 || count > static_cast<size_t>(std::numeric_limits<int>::max()))
        return E_INVALIDARG;
    const std::string hash = ThumbnailHash(data, count);
    sqlite3* db = library.Handle();
    Statement insert(db, "INSERT INTO ORVThumbnailData VALUES(NULL,?1,?2,?3)");
    if (insert.ok()) {
        sqlite3_bind_int64(insert.get(), 1, static_cast<sqlite3_int64>(count));
        sqlite3_bind_blob(insert.get(), 2, data, static_cast<int>(count), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert.get(), 3, hash.c_str(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
        insert.Step();
    }
    if (insert.rc() != SQLITE_DONE) {
        SERVICE_LOG("InsertThumbnail: insert failed(%s)\n", sqlite3_errmsg(db));
        library.RestoreLastResult(insert.rc());
        return E_UNEXPECTED;
    }
    // Must be read before UpdateObject runs other statements: it reports the connection's latest
    // insert, and the lock held since the top keeps other lock holders from inserting in between.
    const sqlite3_int64 row = sqlite3_last_insert_rowid(db);
    const int32_t previous = item.m_lThumbnailID;
    item.m_lThumbnailID = static_cast<int32_t>(row);
    // The item's row must really take the new ID (an item that was never stored has none).
    const int changesBefore = sqlite3_total_changes(db);
    HRESULT hr = row > 0 && row <= std::numeric_limits<int32_t>::max() ? library.UpdateObject(&item) : E_UNEXPECTED;
    if (SUCCEEDED(hr) && sqlite3_total_changes(db) == changesBefore)
        hr = E_UNEXPECTED;
    // Both halves are undone: the item gets its former ID back in memory, and the new row is
    // deleted so that no picture remains without an item.
    if (FAILED(hr)) {
        SERVICE_LOG("InsertThumbnail: the item's row was not updated\n");
        item.m_lThumbnailID = previous;
        Statement remove(db, "DELETE FROM ORVThumbnailData WHERE ID=?1");
        if (remove.ok()) {
            sqlite3_bind_int64(remove.get(), 1, row);
            remove.Step();
        }
        return E_UNEXPECTED;
    }
    return S_OK;
}

void FindLocalArtwork(CMediaLibrary& library, CMediaItem& item)
{
    DbLock lock;
    std::optional<fs::path> picture;
    // Masked to the file kinds, so bits outside AllFiles do not keep an item from matching a case.
    switch (item.m_lKind & LibraryKind::AllFiles) {
    case LibraryKind::Audio:
        picture = FindFolderArt(item.m_strPath);
        break;
    case LibraryKind::Image:
        picture = fs::path(item.m_strPath);
        break;
    default:
        return;
    }
    if (!picture)
        return;
    // An unreadable picture gives no bytes and the item stays as it was. The result of
    // InsertThumbnail is dropped because a missing thumbnail is not an error here.
    const std::vector<uint8_t> bytes = StoredThumbnailOf(picture->string(), kThumbnailBox);
    if (!bytes.empty())
        InsertThumbnail(library, item, bytes.data(), bytes.size());
}

void CThumbnailLookups::InsertThumbnail(CMediaLibrary& library, CMediaItem& item, const std::vector<uint8_t>& bytes)
{
    // The qualification is needed: inside the class the plain name finds the member, which hides
    // the free function. Empty `bytes` end in E_INVALIDARG there, and no row is written.
    library::InsertThumbnail(library, item, bytes.data(), bytes.size());
}

void CThumbnailLookups::FindLocalArtwork(CMediaLibrary& library, CMediaItem& item)
{
    library::FindLocalArtwork(library, item);
}

} // namespace library
