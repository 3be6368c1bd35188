/*
 * Manages what a media type record owns, a format block and a counted reference, through free
 * functions on plain records and a class built on them. Deep copies go through CopyMediaType,
 * which expects a target that owns nothing, so the class frees or initialises itself beforehand.
 * Moves hand over the pointers and clear them in the source, which leaves each block with one
 * owner. The last two functions derive a subtype and a picture size from a bitmap header.
 */
#include "platform/dshow/MediaType.h"

#include "platform/com/ClassTable.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace platform::dshow {

// Clears each pointer after giving it up, so a second call does nothing; the GUIDs and sample
// fields keep their values.
void FreeMediaType(AM_MEDIA_TYPE& mt)
{
    if (mt.cbFormat != 0 || mt.pbFormat) {
        CoTaskMemFree(mt.pbFormat);
        mt.cbFormat = 0;
        mt.pbFormat = nullptr;
    }
    if (mt.pUnk) {
        mt.pUnk->Release();
        mt.pUnk = nullptr;
    }
}

void DeleteMediaType(AM_MEDIA_TYPE* mt)
{
    if (!mt)
        return;
    FreeMediaType(*mt);
    // CreateMediaType builds the record by placement new in CoTaskMemAlloc memory, so it is
    // destroyed and freed in two steps instead of with delete.
    mt->~AM_MEDIA_TYPE();
    CoTaskMemFree(mt);
}

// The plain assignment briefly shares the source's pointers; the steps after it give the target
// its own block and count the reference. Whatever the target held before is overwritten, not
// released.
HRESULT CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source)
{
    if (!target || !source)
        return E_POINTER;
    *target = *source;
    if (source->cbFormat != 0 && source->pbFormat) {
        target->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(source->cbFormat));
        if (!target->pbFormat) {
            // No reference has been added yet, so pUnk is dropped; otherwise a later FreeMediaType
            // would release one that belongs to the source.
            target->cbFormat = 0;
            target->pUnk = nullptr;
            return E_OUTOFMEMORY;
        }
        std::memcpy(target->pbFormat, source->pbFormat, source->cbFormat);
    } else {
        target->pbFormat = nullptr;
        target->cbFormat = 0;
    }
    if (target->pUnk)
        target->pUnk->AddRef();
    return S_OK;
}

AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* source)
{
    void* memory = CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE));
    if (!memory)
        return nullptr;
    auto* mt = new (memory) AM_MEDIA_TYPE;
    if (source && FAILED(CopyMediaType(mt, source))) {
        mt->~AM_MEDIA_TYPE();
        CoTaskMemFree(memory);
        return nullptr;
    }
    return mt;
}

// Sample size, the two flags and pUnk take no part in the comparison.
bool MediaTypeEquals(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b)
{
    if (a.majortype != b.majortype || a.subtype != b.subtype || a.formattype != b.formattype ||
        a.cbFormat != b.cbFormat)
        return false;
    return a.cbFormat == 0 || (a.pbFormat && b.pbFormat && std::memcmp(a.pbFormat, b.pbFormat, a.cbFormat) == 0);
}

CMediaType::CMediaType()
{
    InitMediaType();
}

CMediaType::CMediaType(const GUID* majorType)
{
    InitMediaType();
    if (majorType)
        majortype = *majorType;
}

CMediaType::CMediaType(const AM_MEDIA_TYPE& source, HRESULT* phr)
{
    InitMediaType();
    HRESULT hr = CopyMediaType(this, &source);
    if (phr)
        *phr = hr;
}

CMediaType::CMediaType(const CMediaType& source) : AM_MEDIA_TYPE()
{
    InitMediaType();
    CopyMediaType(this, &source);
}

CMediaType::CMediaType(CMediaType&& source) noexcept : AM_MEDIA_TYPE(source)
{
    // Both objects hold the same pointers here; uncleared, the source's destructor would free what
    // this object now owns.
    source.pbFormat = nullptr;
    source.cbFormat = 0;
    source.pUnk = nullptr;
}

CMediaType::~CMediaType()
{
    FreeMediaType(*this);
}

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& source)
{
    Set(source);
    return *this;
}

CMediaType& CMediaType::operator=(const CMediaType& source)
{
    Set(source);
    return *this;
}

CMediaType& CMediaType::operator=(CMediaType&& source) noexcept
{
    if (this != &source) {
        FreeMediaType(*this);
        static_cast<AM_MEDIA_TYPE&>(*this) = source;
        source.pbFormat = nullptr;
        source.cbFormat = 0;
        source.pUnk = nullptr;
    }
    return *this;
}

HRESULT CMediaType::Set(const CMediaType& source)
{
    // The cast selects the other overload; without it this method would call itself forever.
    return Set(static_cast<const AM_MEDIA_TYPE&>(source));
}

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& source)
{
    // Freeing first would destroy the source when both are the same object.
    if (&source == this)
        return S_OK;
    FreeMediaType(*this);
    HRESULT hr = CopyMediaType(this, &source);
    // The old contents are already gone and the failed copy has left the source's GUIDs behind, so
    // the type is reset.
    if (FAILED(hr))
        InitMediaType();
    return hr;
}

bool CMediaType::IsValid() const
{
    return majortype != GUID_NULL;
}

ULONG CMediaType::GetSampleSize() const
{
    return bFixedSizeSamples ? lSampleSize : 0;
}

void CMediaType::SetSampleSize(ULONG size)
{
    if (size == 0) {
        SetVariableSize();
    } else {
        bFixedSizeSamples = 1;
        lSampleSize = size;
    }
}

void CMediaType::SetVariableSize()
{
    bFixedSizeSamples = 0;
    lSampleSize = 0;
}

void CMediaType::SetTemporalCompression(BOOL compressed)
{
    bTemporalCompression = compressed;
}

bool CMediaType::SetFormat(const BYTE* format, ULONG length)
{
    if (!AllocFormatBuffer(length))
        return false;
    if (length && format)
        std::memcpy(pbFormat, format, length);
    return true;
}

namespace {

// A new zeroed format block of `length` bytes in place of the type's (its first bytes copied
// over when `keep`); length 0 frees the block. Null when none was made, the old block then kept.
BYTE* ReplaceFormatBuffer(CMediaType& type, ULONG length, bool keep)
{
    if (length == 0) {
        type.ResetFormatBuffer();
        return nullptr;
    }
    BYTE* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
    if (!block)
        return nullptr;
    std::memset(block, 0, length);
    // Growing 40 bytes to 64 keeps all 40 and leaves 24 zeros; shrinking to 16 keeps the first 16.
    // The old block must live until this copy is done.
    if (keep && type.pbFormat)
        std::memcpy(block, type.pbFormat, std::min(length, type.cbFormat));
    CoTaskMemFree(type.pbFormat);
    type.pbFormat = block;
    type.cbFormat = length;
    return block;
}

} // namespace

BYTE* CMediaType::AllocFormatBuffer(ULONG length) { return ReplaceFormatBuffer(*this, length, false); }

BYTE* CMediaType::ReallocFormatBuffer(ULONG length) { return ReplaceFormatBuffer(*this, length, true); }

void CMediaType::ResetFormatBuffer()
{
    CoTaskMemFree(pbFormat);
    pbFormat = nullptr;
    cbFormat = 0;
}

// Overwrites the pointers without freeing them, so call it only when nothing is owned, as in a
// constructor or after a failed copy.
void CMediaType::InitMediaType()
{
    majortype = GUID_NULL;
    subtype = GUID_NULL;
    formattype = GUID_NULL;
    bFixedSizeSamples = 1;
    bTemporalCompression = 0;
    lSampleSize = 1;
    pUnk = nullptr;
    cbFormat = 0;
    pbFormat = nullptr;
}

bool CMediaType::MatchesPartial(const CMediaType* partial) const
{
    if (partial->majortype != GUID_NULL && majortype != partial->majortype)
        return false;
    if (partial->subtype != GUID_NULL && subtype != partial->subtype)
        return false;
    // Naming a format type also demands an identical format block; with GUID_NULL the block is
    // ignored.
    if (partial->formattype != GUID_NULL) {
        if (formattype != partial->formattype || cbFormat != partial->cbFormat)
            return false;
        if (cbFormat && std::memcmp(pbFormat, partial->pbFormat, cbFormat) != 0)
            return false;
    }
    return true;
}

bool CMediaType::IsPartiallySpecified() const
{
    return majortype == GUID_NULL || subtype == GUID_NULL || formattype == GUID_NULL;
}

GUID GetBitmapSubtype(const BITMAPINFOHEADER* header)
{
    if (!header)
        return GUID_NULL;
    // Any other compression value is taken as a FOURCC code and becomes the subtype, whatever the
    // bit count.
    if (header->biCompression != BI_RGB && header->biCompression != BI_BITFIELDS)
        return FourCCMap(header->biCompression);
    switch (header->biBitCount) {
    case 1: return MEDIASUBTYPE_RGB1;
    case 4: return MEDIASUBTYPE_RGB4;
    case 8: return MEDIASUBTYPE_RGB8;
    case 16: return header->biCompression == BI_BITFIELDS ? MEDIASUBTYPE_RGB565 : MEDIASUBTYPE_RGB555;
    case 24: return MEDIASUBTYPE_RGB24;
    case 32: return MEDIASUBTYPE_RGB32;
    default: return GUID_NULL;
    }
}

DWORD GetBitmapSize(const BITMAPINFOHEADER* header)
{
    if (!header)
        return 0;
    // Width 5 at 24 bits needs 120 bits, rounded up to 128, so 16 bytes a row; a height of -10
    // counts as 10 rows and gives 160.
    const DWORD rowBytes = WIDTHBYTES(static_cast<DWORD>(header->biWidth) * header->biBitCount);
    const DWORD height = static_cast<DWORD>(header->biHeight < 0 ? -header->biHeight : header->biHeight);
    return rowBytes * height;
}

} // namespace platform::dshow
