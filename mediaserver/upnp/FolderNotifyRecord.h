#pragma once
// The folder notification that local programs receive for each stored change in a watched
// folder (WM_COPYDATA with dwData 1040 and 1052 bytes of data on Windows; a frame of the
// local control socket here). The record's layout is a wire format: 1052 bytes, little
// endian, paths in UTF-16LE, each in 260 units with a terminating zero.
//
// EncodeFolderNotifyRecord and DecodeFolderNotifyRecord write and read it field by field, so
// the struct's own layout never reaches the wire. Free functions, safe on any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// dwData of a folder notification.
inline constexpr uint32_t kFolderNotifyCopyDataId = 1040;
inline constexpr size_t kFolderNotifyRecordSize = 1052;
inline constexpr size_t kFolderNotifyPathUnits = 260;

// Events of a folder notification.
inline constexpr int32_t kFolderNotifyAdded = 1;
inline constexpr int32_t kFolderNotifyRemoved = 2;
inline constexpr int32_t kFolderNotifyRenamed = 4;   // reserved; the folder code sends 1 and 2

struct FolderNotifyRecord {
    int32_t lEvent = 0;                              // kFolderNotify...
    int32_t lValue = 0;                              // 1: ID of the folder that got the entry; 2: parent ID
    char16_t szPath[kFolderNotifyPathUnits] = {};    // zero-terminated
    char16_t szSecondPath[kFolderNotifyPathUnits] = {};
    int32_t lFlag = 0;                               // 1: row ID of the stored entry; 2: -1
};
static_assert(sizeof(FolderNotifyRecord) == kFolderNotifyRecordSize);
static_assert(offsetof(FolderNotifyRecord, szPath) == 8);
static_assert(offsetof(FolderNotifyRecord, szSecondPath) == 528);
static_assert(offsetof(FolderNotifyRecord, lFlag) == 1048);

// A record with the paths (UTF-8) converted to UTF-16 and cut to 259 units; a cut never
// splits a surrogate pair.
FolderNotifyRecord MakeFolderNotifyRecord(int32_t event, int32_t value, std::string_view path,
                                          std::string_view secondPath, int32_t flag);

std::array<uint8_t, kFolderNotifyRecordSize> EncodeFolderNotifyRecord(const FolderNotifyRecord& record);
// False unless `bytes` holds exactly kFolderNotifyRecordSize bytes.
bool DecodeFolderNotifyRecord(std::span<const uint8_t> bytes, FolderNotifyRecord& record);

// The path fields as UTF-8 (up to the first zero unit).
std::string FolderNotifyPath(const FolderNotifyRecord& record);
std::string FolderNotifySecondPath(const FolderNotifyRecord& record);
