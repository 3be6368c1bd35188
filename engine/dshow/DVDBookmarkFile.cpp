// The DVD base functions' reader of a bookmark file: "<disc id>.bkms" in the user's private
// runtime folder (mode 0700, owned by the user), never a shared temporary folder where another
// user could plant a file for us to read.
#include "engine/dshow/DSBaseFunctionsDVD.h"

#include "foundation/log/ErrorLine.h"
#include "platform/storage/Storage.h"
#include "platform/win/Folders.h"

#include <cstdio>

using namespace platform::dshow;
using namespace platform::storage;

namespace {
constexpr int kBookmarkLogCategory = 55;
constexpr const char* kBookmarkSource = "DSBasefunctionsDVD";
} // namespace

namespace bnx {

HRESULT RestoreDVDBookmark(IDvdControl2* control, ULONGLONG discId, const char* streamName)
{
    static constexpr const char* function = "bnx::RestoreDVDBookmark";
    if (!control || !streamName)
        return E_POINTER;
    const auto folder = platform::win::RuntimeFolder();
    if (!folder) {
        LOG_ERROR_AT(kBookmarkLogCategory, function, "GetTempPath(MAX_PATH, szTempPath)", E_ACCESSDENIED, kBookmarkSource);
        return E_ACCESSDENIED;
    }
    char file[64];
    std::snprintf(file, sizeof file, "%llu.bkms", static_cast<unsigned long long>(discId));
    const std::string path = (*folder / file).string();
    ComPtr<IStorage> storage;
    HRESULT hr = StgOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &storage);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kBookmarkLogCategory, function, "StgOpenStorage(szFileName, STGM_READ | STGM_SHARE_EXCLUSIVE)", hr, kBookmarkSource);
        return hr;
    }
    ComPtr<IStream> stream;
    hr = storage->OpenStream(streamName, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream);
    if (FAILED(hr))
        return hr;
    ComPtr<IDvdState> state;
    hr = OleLoadFromStream(stream, IID_IDvdState, reinterpret_cast<void**>(&state));
    if (FAILED(hr))
        return hr;
    stream = nullptr;
    storage = nullptr;
    hr = control->SetState(state, DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush, nullptr);
    if (SUCCEEDED(hr))
        g_log.PrintA(0, kBookmarkLogCategory, "\t\t\t* RestoreDVDBookmark -> FINISHED \n");
    return hr;
}

} // namespace bnx
