#pragma once
// The navigator's saved state: IDvdState with IPersistStream under a class id of our own.
//
// Contract
// - The persistent data is one fixed-width little-endian record (kStateRecordSize bytes):
//     u16 version (1), u16 record size, u64 disc id, u32 title, u32 chapter,
//     i64 title time in 100 ns, u32 audio stream, u32 sub-picture stream,
//     u32 sub-picture on (0/1), u32 angle, i32 domain.
//   Load reads exactly one record and refuses (E_FAIL, logged) a stream that is shorter or
//   longer, or whose version or size differ: a bookmark file comes from disk.
// - RegisterDvdState puts the class into the storage layer's persistable-class table, which is
//   what lets OleLoadFromStream create it; idempotent.
// - The record is reached from an IDvdState through IBnxDvdStateRecord (the navigator reads
//   it in SetState).
#include "platform/dshow/DvdInterfaces.h"
#include "platform/storage/Storage.h"

namespace platform::dvdnav {

inline constexpr platform::com::CLSID CLSID_BnxDvdState = platform::com::MakeGuid("3F1C8B52-9D47-4E6A-8C21-5B7E0A94D6C3");

inline constexpr uint16_t kStateRecordVersion = 1;
inline constexpr size_t kStateRecordSize = 48;

struct DvdStateRecord {
    uint64_t discId = 0;
    uint32_t title = 0;
    uint32_t chapter = 0;
    int64_t time = 0; // 100 ns from the title's start
    uint32_t audio = 0;
    uint32_t subpicture = 0;
    uint32_t subpictureOn = 0;
    uint32_t angle = 1;
    int32_t domain = 0;
};

struct IBnxDvdStateRecord : platform::com::IUnknown {
    static constexpr platform::com::IID kIID = platform::com::MakeGuid("3F1C8B53-9D47-4E6A-8C21-5B7E0A94D6C3");
    virtual platform::com::HRESULT GetRecord(DvdStateRecord* record) = 0;

protected:
    ~IBnxDvdStateRecord() = default;
};

// A new state object holding `record`, handed out as `riid`.
platform::com::HRESULT CreateDvdState(const DvdStateRecord& record, platform::com::REFIID riid, void** ppv);
void RegisterDvdState();

// The record's bytes and back; Decode refuses a wrong version or size (false).
void EncodeStateRecord(const DvdStateRecord& record, uint8_t out[kStateRecordSize]);
bool DecodeStateRecord(const uint8_t in[kStateRecordSize], DvdStateRecord* record);

} // namespace platform::dvdnav
