/*
 * Turns folder notifications into their fixed 1052-byte form and back. MakeFolderNotifyRecord
 * fills a record from UTF-8 paths, EncodeFolderNotifyRecord lays its fields out at fixed offsets,
 * and DecodeFolderNotifyRecord reads them from the same offsets. The byte helpers work by
 * shifting, so the result does not depend on the machine's byte order.
 */
#include "mediaserver/upnp/FolderNotifyRecord.h"

#include <algorithm>

#include "platform/win/CodePage.h"

namespace {

void CopyPath(std::string_view text, char16_t (&field)[kFolderNotifyPathUnits])
{
    const std::u16string wide = platform::win::Utf8ToUtf16(text);
    // One unit stays free for the terminating zero: of a 300-unit path 259 units are kept, or 258
    // when the last of them would be a high surrogate.
    size_t units = std::min(wide.size(), kFolderNotifyPathUnits - 1);
    // Half a surrogate pair would make the cut path undecodable.
    if (units < wide.size() && units > 0 && wide[units - 1] >= 0xD800 && wide[units - 1] <= 0xDBFF)
        --units;
    // Zeroes the whole field, which ends the path and leaves no old units behind a shorter one.
    std::fill(std::begin(field), std::end(field), u'\0');
    std::copy_n(wide.begin(), units, field);
}

std::string PathText(const char16_t (&field)[kFolderNotifyPathUnits])
{
    // The bound matters for decoded records, whose path may fill all 260 units with no zero.
    size_t units = 0;
    while (units < kFolderNotifyPathUnits && field[units] != 0)
        ++units;
    return platform::win::Utf16ToUtf8(std::u16string_view(field, units));
}

// Shifts an unsigned copy, lowest byte first: 1040 becomes 10 04 00 00 and -1 becomes FF FF FF FF.
void PutInt32(uint8_t* out, int32_t value)
{
    const auto bits = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(bits >> (8 * i));
}

int32_t GetInt32(const uint8_t* in)
{
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i)
        bits |= static_cast<uint32_t>(in[i]) << (8 * i);
    return static_cast<int32_t>(bits);
}

// Writes all 260 units, so a path takes 520 bytes whatever its length, units after the zero
// included.
void PutPath(uint8_t* out, const char16_t (&field)[kFolderNotifyPathUnits])
{
    for (size_t i = 0; i < kFolderNotifyPathUnits; ++i) {
        out[2 * i] = static_cast<uint8_t>(field[i] & 0xFF);
        out[2 * i + 1] = static_cast<uint8_t>(field[i] >> 8);
    }
}

void GetPath(const uint8_t* in, char16_t (&field)[kFolderNotifyPathUnits])
{
    for (size_t i = 0; i < kFolderNotifyPathUnits; ++i)
        field[i] = static_cast<char16_t>(in[2 * i] | (in[2 * i + 1] << 8));
}

} // namespace

FolderNotifyRecord MakeFolderNotifyRecord(int32_t event, int32_t value, std::string_view path,
                                          std::string_view secondPath, int32_t flag)
{
    FolderNotifyRecord record;
    record.lEvent = event;
    record.lValue = value;
    CopyPath(path, record.szPath);
    CopyPath(secondPath, record.szSecondPath);
    record.lFlag = flag;
    return record;
}

// The fields follow without gaps: 8 + 520 = 528, 528 + 520 = 1048, and 1048 + 4 = 1052.
// DecodeFolderNotifyRecord must use the same offsets.
std::array<uint8_t, kFolderNotifyRecordSize> EncodeFolderNotifyRecord(const FolderNotifyRecord& record)
{
    std::array<uint8_t, kFolderNotifyRecordSize> bytes{};
    PutInt32(&bytes[0], record.lEvent);
    PutInt32(&bytes[4], record.lValue);
    PutPath(&bytes[8], record.szPath);
    PutPath(&bytes[528], record.szSecondPath);
    PutInt32(&bytes[1048], record.lFlag);
    return bytes;
}

bool DecodeFolderNotifyRecord(std::span<const uint8_t> bytes, FolderNotifyRecord& record)
{
    // The exact size keeps every fixed offset below in range; on false, `record` is unchanged.
    if (bytes.size() != kFolderNotifyRecordSize)
        return false;
    record.lEvent = GetInt32(&bytes[0]);
    record.lValue = GetInt32(&bytes[4]);
    GetPath(&bytes[8], record.szPath);
    GetPath(&bytes[528], record.szSecondPath);
    record.lFlag = GetInt32(&bytes[1048]);
    return true;
}

std::string FolderNotifyPath(const FolderNotifyRecord& record) { return PathText(record.szPath); }
std::string FolderNotifySecondPath(const FolderNotifyRecord& record) { return PathText(record.szSecondPath); }
