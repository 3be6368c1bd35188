#pragma once
// Media types: the owning CMediaType and the functions that free, copy and create the plain
// AM_MEDIA_TYPE records that cross interfaces.
//
// Ownership
// - An AM_MEDIA_TYPE owns its format block (CoTaskMemAlloc) and one reference on pUnk.
//   FreeMediaType releases both and leaves the record empty; DeleteMediaType also frees a
//   record made by CreateMediaType (what enumerators and IMediaSample::GetMediaType hand out).
// - CMediaType is an AM_MEDIA_TYPE that owns its contents and copies deeply; it can be passed
//   wherever a `const AM_MEDIA_TYPE*` is asked for.
// - CopyMediaType fills an empty record with a deep copy (E_OUTOFMEMORY when the block
//   cannot be had; the record is then left empty).
// Matching: a GUID_NULL major type, subtype or format type in a partial type matches any.
#include "platform/dshow/Guids.h"
#include "platform/dshow/Types.h"

namespace platform::dshow {

void FreeMediaType(AM_MEDIA_TYPE& mt);
void DeleteMediaType(AM_MEDIA_TYPE* mt);
HRESULT CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source);
// A new record (CoTaskMemAlloc) holding a deep copy; null when out of memory.
AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* source);
// True when major type, subtype, format type and the format block are equal.
bool MediaTypeEquals(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b);

class CMediaType : public AM_MEDIA_TYPE {
public:
    CMediaType();
    explicit CMediaType(const GUID* majorType);
    CMediaType(const AM_MEDIA_TYPE& source, HRESULT* phr = nullptr);
    CMediaType(const CMediaType& source);
    CMediaType(CMediaType&& source) noexcept;
    ~CMediaType();

    CMediaType& operator=(const AM_MEDIA_TYPE& source);
    CMediaType& operator=(const CMediaType& source);
    CMediaType& operator=(CMediaType&& source) noexcept;
    bool operator==(const CMediaType& other) const { return MediaTypeEquals(*this, other); }
    bool operator!=(const CMediaType& other) const { return !(*this == other); }

    HRESULT Set(const CMediaType& source);
    HRESULT Set(const AM_MEDIA_TYPE& source);
    // Valid once a major type is set.
    bool IsValid() const;

    const GUID* Type() const { return &majortype; }
    void SetType(const GUID* type) { majortype = *type; }
    const GUID* Subtype() const { return &subtype; }
    void SetSubtype(const GUID* type) { subtype = *type; }
    const GUID* FormatType() const { return &formattype; }
    void SetFormatType(const GUID* type) { formattype = *type; }

    BOOL IsFixedSize() const { return bFixedSizeSamples; }
    BOOL IsTemporalCompressed() const { return bTemporalCompression; }
    ULONG GetSampleSize() const;
    void SetSampleSize(ULONG size);  // also marks the samples as fixed-size (0: variable)
    void SetVariableSize();
    void SetTemporalCompression(BOOL compressed);

    BYTE* Format() const { return pbFormat; }
    ULONG FormatLength() const { return cbFormat; }
    // Replaces the format block with a copy of `format`; false when out of memory.
    bool SetFormat(const BYTE* format, ULONG length);
    // A zeroed block of `length` bytes (replacing any old one); null when out of memory.
    BYTE* AllocFormatBuffer(ULONG length);
    // Keeps the old contents up to the new length; null when out of memory.
    BYTE* ReallocFormatBuffer(ULONG length);
    void ResetFormatBuffer();
    void InitMediaType();

    // Every non-null GUID of `partial` equals ours.
    bool MatchesPartial(const CMediaType* partial) const;
    bool IsPartiallySpecified() const;
};

// The RGB subtype that a bitmap header describes (by bit count and compression), or GUID_NULL.
GUID GetBitmapSubtype(const BITMAPINFOHEADER* header);
// Bytes of one picture: rows rounded up to 4 bytes times the absolute height.
DWORD GetBitmapSize(const BITMAPINFOHEADER* header);
constexpr DWORD WIDTHBYTES(DWORD bits) { return ((bits + 31) & ~31u) / 8; }

} // namespace platform::dshow
