// CDShowDVD's bookmarks: saved navigator states in one compound file per disc, a stream per
// bookmark ("bnxresume_0" the resume point, "bnxresume_N" the user's bookmarks).
#include "graphs/dvd/DShowDVD.h"

#include "foundation/log/ErrorLine.h"
#include "foundation/sys/SystemHelpers.h"
#include "platform/storage/Storage.h"
#include "platform/win/Folders.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

using namespace platform::dshow;
using namespace platform::storage;
namespace fs = std::filesystem;

namespace {

constexpr int kBookmarkLogCategory = 55;
constexpr const char* kBookmarkSource = "DShowDVD";
// Both StreamName and BookmarkNumber build on this prefix. Changing it would leave the streams in
// existing bookmark files out of reach of restore and out of the numbering.
constexpr const char* kStreamPrefix = "bnxresume_";

// The number of a stream named "bnxresume_<digits>", or -1.
int BookmarkNumber(const std::string& name)
{
    const std::string prefix = kStreamPrefix;
    // At least one and at most nine digits may follow the prefix, so the largest number is
    // 999999999 and the sum below cannot overflow an int. The prefix alone is refused here as
    // well.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 || name.size() > prefix.size() + 9)
        return -1;
    int n = 0;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return -1;
        // For "bnxresume_12", n goes from 0 to 1 and then to 12.
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

// The inverse of BookmarkNumber: 3 gives "bnxresume_3", without leading zeros. Save and restore
// both take their stream name from here, so a number always leads to the same stream.
std::string StreamName(int number)
{
    char name[32];
    std::snprintf(name, sizeof name, "%s%d", kStreamPrefix, number);
    return name;
}

} // namespace

// Only works out the path, creating neither folder nor file. The disc id is part of the name, so
// each disc gets its own file and save and restore meet at the same one. The result is also empty
// when the application data folder cannot be found, so callers must test for that.
std::string CDShowDVD::GetBookmarkFileName()
{
    static constexpr const char* function = "CDShowDVD::GetBookmarkFileName";
    if (!m_pIDvdI2) {
        LOG_ERROR_AT(kBookmarkLogCategory, function, "m_pIDvdI2", E_POINTER, kBookmarkSource);
        return {};
    }
    ULONGLONG discId = 0;
    // An empty path is passed as null, which asks for the id of the disc the navigator is using.
    const HRESULT hr = m_pIDvdI2->GetDiscID(m_csFilePath.empty() ? nullptr : m_csFilePath.c_str(), &discId);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kBookmarkLogCategory, function, "m_pIDvdI2->GetDiscID(m_csFilePath, &ullDiscID)", hr, kBookmarkSource);
        return {};
    }
    fs::path folder;
    if (!GetAppDataFolder(folder))
        return {};
    char file[64];
    std::snprintf(file, sizeof file, "bnx_dvd_%llu.bkms", static_cast<unsigned long long>(discId));
    return (folder / "Brennix" / "Zorvan Media Player" / file).string();
}

// Opens or creates the disc's file, picks the stream, writes the navigator's state into it,
// commits, and records a label last. Outside a title it answers S_OK with nothing saved, so
// success alone does not prove that a bookmark exists. A nonzero index only means "new"; its value
// is not used as the number.
HRESULT CDShowDVD::SaveDVDBookmark(int index)
{
    static constexpr const char* function = "CDShowDVD::SaveDVDBookmark";
    if (!m_pIDvdI2) {
        LOG_ERROR_AT(kBookmarkLogCategory, function, "m_pIDvdI2", E_POINTER, kBookmarkSource);
        return E_POINTER;
    }
    DVD_DOMAIN domain{};
    HRESULT hr = m_pIDvdI2->GetCurrentDomain(&domain);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kBookmarkLogCategory, function, "m_pIDvdI2->GetCurrentDomain(&domain)", hr, kBookmarkSource);
        return hr;
    }
    // Menus, first play and stop have no place to come back to.
    if (domain != DVD_DOMAIN_Title)
        return S_OK;

    const std::string file = GetBookmarkFileName();
    if (file.empty())
        return E_UNEXPECTED;
    // Creating the compound file does not create missing folders, so the folder has to be there
    // first.
    platform::win::CreateFolder(fs::path(file).parent_path());

    ComPtr<IStorage> storage;
    hr = StgOpenStorage(file.c_str(), nullptr, STGM_SHARE_EXCLUSIVE | STGM_WRITE, nullptr, 0, &storage);
    if (hr == STG_E_SHAREVIOLATION) {
        // Another player holds the file: creating it afresh would throw its bookmarks away.
        LOG_ERROR_AT(kBookmarkLogCategory, function, "StgOpenStorage(szFileName, STGM_SHARE_EXCLUSIVE | STGM_WRITE)", hr,
                     kBookmarkSource);
        return hr;
    }
    // Remembered because it decides two things later: whether an existing stream is worth looking
    // for, and which error code a stream failure returns.
    const bool opened = SUCCEEDED(hr);
    if (!opened) {
        hr = StgCreateDocfile(file.c_str(), STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_WRITE, 0, &storage);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kBookmarkLogCategory, function,
                         "StgCreateDocfile(szFileName, STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_WRITE)", hr, kBookmarkSource);
            return hr;
        }
    }

    // A new bookmark takes the number after the highest one in the file (or in this run's
    // labels), so bookmarks an earlier run saved are never overwritten.
    int number = 0;
    // With streams 0, 1 and 3 read from the file and labels up to 2, highest becomes 3 and the new
    // bookmark is 4; the gap at 2 is not filled. Foreign stream names count as -1 and cannot lower
    // the starting 0, so the first bookmark is 1 and never takes the resume point's 0.
    if (index != 0) {
        int highest = 0;
        std::vector<std::string> names;
        if (SUCCEEDED(storage->EnumStreamNames(&names)))
            for (const std::string& name : names)
                highest = std::max(highest, BookmarkNumber(name));
        // The map is sorted by number, so its last entry holds the highest one.
        if (!m_BookmarkLabels.empty())
            highest = std::max(highest, m_BookmarkLabels.rbegin()->first);
        number = highest + 1;
    }
    const std::string name = StreamName(number);

    ComPtr<IStream> stream;
    // A file just created has no streams, so E_FAIL leads straight to CreateStream. In an opened
    // file a saved resume point is found and rewritten from its start, while a new number normally
    // falls through to creation.
    hr = opened ? storage->OpenStream(name.c_str(), nullptr, STGM_SHARE_EXCLUSIVE | STGM_WRITE, 0, &stream) : E_FAIL;
    if (FAILED(hr))
        hr = storage->CreateStream(name.c_str(), STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_WRITE, 0, 0, &stream);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kBookmarkLogCategory, function, "pStorage->CreateStream(wszName, STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_WRITE)",
                     hr, kBookmarkSource);
        return opened ? E_UNEXPECTED : hr;
    }

    ComPtr<IDvdState> state;
    hr = m_pIDvdI2->GetState(&state);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kBookmarkLogCategory, function, "m_pIDvdI2->GetState(&pStateData)", hr, kBookmarkSource);
        return hr;
    }
    ComPtr<IPersistStream> persist;
    if (FAILED(state->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&persist))) || !persist)
        return E_UNEXPECTED;
    // Writes the class id ahead of the state's data; OleLoadFromStream needs it to recreate the
    // object on restore.
    hr = OleSaveToStream(persist, stream);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kBookmarkLogCategory, function, "OleSaveToStream(pPersistStream, pStream)", hr, kBookmarkSource);
        return E_UNEXPECTED;
    }
    // A state replacing a longer one leaves none of the old bytes behind.
    ULONGLONG end = 0;
    // A zero move from the current position reports where writing stopped. If 700 bytes replace
    // 900, end is 700 and the last 200 are cut off.
    if (SUCCEEDED(stream->Seek(0, STREAM_SEEK_CUR, &end)))
        stream->SetSize(end);
    stream = nullptr;
    hr = storage->Commit(0);
    // Releasing the storage ends the exclusive hold, so the next save or restore can open the
    // file.
    storage = nullptr;
    if (FAILED(hr)) {
        LOG_ERROR_AT(kBookmarkLogCategory, function, "pStorage->Commit(STGC_DEFAULT)", hr, kBookmarkSource);
        return hr;
    }

    // The bookmark is already committed here. A failure from now on returns an error and adds no
    // label, but the stream stays in the file.
    DVD_PLAYBACK_LOCATION2 location;
    hr = m_pIDvdI2->GetCurrentLocation(&location);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kBookmarkLogCategory, function, "m_pIDvdI2->GetCurrentLocation(&location)", hr, kBookmarkSource);
        return hr;
    }
    char label[96];
    // Numbers are not padded, as in "Title: 1 Chapter: 5 Time: 1:2:9".
    std::snprintf(label, sizeof label, "Title: %d Chapter: %d Time: %d:%d:%d", int(location.TitleNum),
                  int(location.ChapterNum), int(location.TimeCode.bHours), int(location.TimeCode.bMinutes),
                  int(location.TimeCode.bSeconds));
    // The resume point is listed too, under key 0, and each save of it replaces its label.
    m_BookmarkLabels[number] = label;
    return S_OK;
}

// Needs both navigator interfaces: control to set the state, and info, through
// GetBookmarkFileName, to find the file. A number with no stream fails at OpenStream, before the
// navigator is touched.
HRESULT CDShowDVD::RestoreDVDBookmark(int number)
{
    static constexpr const char* function = "CDShowDVD::RestoreDVDBookmark";
    if (!m_pIDvdC2) {
        LOG_ERROR_AT(kBookmarkLogCategory, function, "m_pIDvdC2", E_POINTER, kBookmarkSource);
        return E_POINTER;
    }
    const std::string file = GetBookmarkFileName();
    if (file.empty())
        return E_UNEXPECTED;
    const std::string name = StreamName(number);
    ComPtr<IStorage> storage;
    HRESULT hr = StgOpenStorage(file.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &storage);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kBookmarkLogCategory, function, "StgOpenStorage(szFileName, STGM_READ | STGM_SHARE_EXCLUSIVE)", hr, kBookmarkSource);
        return hr;
    }
    if (!storage)
        return E_UNEXPECTED;
    ComPtr<IStream> stream;
    hr = storage->OpenStream(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kBookmarkLogCategory, function, "pStorage->OpenStream(wszName, STGM_READ | STGM_SHARE_EXCLUSIVE)", hr, kBookmarkSource);
        return hr;
    }
    ComPtr<IDvdState> state;
    // Creates the state object from the class id at the head of the stream, then lets it read its
    // own data.
    hr = OleLoadFromStream(stream, IID_IDvdState, reinterpret_cast<void**>(&state));
    if (FAILED(hr)) {
        LOG_ERROR_AT(kBookmarkLogCategory, function, "OleLoadFromStream(pStream, IID_IDvdState, (void**)&pStateData)", hr,
                     kBookmarkSource);
        return hr;
    }
    // The file is let go before the navigator moves.
    stream = nullptr;
    storage = nullptr;
    // Flush drops what is already buffered so the jump shows at once. The null means no command
    // object is requested to follow its completion.
    hr = m_pIDvdC2->SetState(state, DVD_CMD_FLAG_Flush, nullptr);
    if (FAILED(hr))
        LOG_ERROR_AT(kBookmarkLogCategory, function, "m_pIDvdC2->SetState(pStateData, DVD_CMD_FLAG_Flush, NULL)", hr, kBookmarkSource);
    return hr;
}
