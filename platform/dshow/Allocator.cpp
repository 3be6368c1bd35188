/*
 * Implements reference-counted media samples and the pool that hands them out again. SetProperties
 * fixes count and size, Commit builds the samples through the derived class's Alloc, GetBuffer
 * pops one from m_free, and the sample's last Release leads back through ReleaseBuffer to m_free.
 * m_lAllocated counts the existing samples, so comparing it with the size of m_free tells whether
 * some are still out; SetProperties, Decommit and ReleaseBuffer decide by that comparison. The
 * pool state is guarded by m_lock, while a sample's fields, its reference count apart, have no
 * lock.
 */
#include "platform/dshow/Allocator.h"

#include <algorithm>
#include <cstring>

namespace platform::dshow {

// ---------------------------------------------------------------------------------------
// CMediaSample

// Flag kept next to the AM_SAMPLE_ bits for a sample whose media times are set.
CMediaSample::CMediaSample(const char*, CBaseAllocator* allocator, HRESULT*, BYTE* buffer, LONG length)
    : m_pBuffer(buffer), m_lActual(length), m_cbBuffer(length), m_pAllocator(allocator)
{
}

CMediaSample::~CMediaSample()
{
    if (m_pMediaType)
        DeleteMediaType(m_pMediaType);
}

HRESULT CMediaSample::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IMediaSample || riid == IID_IMediaSample2 || riid == IID_IUnknown) {
        *ppv = static_cast<IMediaSample2*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG CMediaSample::AddRef()
{
    return static_cast<ULONG>(m_cRef.fetch_add(1, std::memory_order_relaxed) + 1);
}

ULONG CMediaSample::Release()
{
    // The release half publishes this holder's writes and the acquire half lets the last holder
    // see them before the sample is reset or deleted.
    LONG count = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) {
        if (m_pAllocator)
            m_pAllocator->ReleaseBuffer(this); // may free this sample: touch nothing after
        else
            delete this;
        return 0;
    }
    return static_cast<ULONG>(count);
}

// Validity is carried by flags, so the old time values may stay behind unread. The actual data
// length is not reset either: whoever fills a recycled sample has to set it.
void CMediaSample::ResetForReuse()
{
    m_dwFlags = 0;
    m_dwTypeSpecificFlags = 0;
    m_bMediaTimeValid = false;
    m_dwStreamId = 0;
    if (m_pMediaType) {
        DeleteMediaType(m_pMediaType);
        m_pMediaType = nullptr;
    }
}

HRESULT CMediaSample::SetPointer(BYTE* buffer, LONG length)
{
    if (length < 0)
        return VFW_E_BUFFER_OVERFLOW;
    m_pBuffer = buffer;
    m_cbBuffer = length;
    m_lActual = length;
    return S_OK;
}

HRESULT CMediaSample::GetPointer(BYTE** buffer)
{
    if (!buffer)
        return E_POINTER;
    *buffer = m_pBuffer;
    return NOERROR;
}

LONG CMediaSample::GetSize()
{
    return m_cbBuffer;
}

HRESULT CMediaSample::GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end)
{
    if (!(m_dwFlags & AM_SAMPLE_TIMEVALID))
        return VFW_E_SAMPLE_TIME_NOT_SET;
    if (start)
        *start = m_Start;
    // Without a stop time the end is reported as start + 1 with VFW_S_NO_STOP_TIME. That is a
    // success code, so callers that need a real stop time must compare with S_OK.
    if (m_dwFlags & AM_SAMPLE_STOPVALID) {
        if (end)
            *end = m_End;
        return S_OK;
    }
    if (end)
        *end = m_Start + 1;
    return VFW_S_NO_STOP_TIME;
}

HRESULT CMediaSample::SetTime(REFERENCE_TIME* start, REFERENCE_TIME* end)
{
    // A null start clears both times. A start without an end must also drop STOPVALID, or m_End
    // from an earlier call would pass for the stop of this one.
    if (!start) {
        m_dwFlags &= ~(AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID);
        return NOERROR;
    }
    m_Start = *start;
    m_dwFlags |= AM_SAMPLE_TIMEVALID;
    if (end) {
        m_End = *end;
        m_dwFlags |= AM_SAMPLE_STOPVALID;
    } else {
        m_dwFlags &= ~AM_SAMPLE_STOPVALID;
    }
    return NOERROR;
}

HRESULT CMediaSample::IsSyncPoint()
{
    return (m_dwFlags & AM_SAMPLE_SPLICEPOINT) ? S_OK : S_FALSE;
}

HRESULT CMediaSample::SetSyncPoint(BOOL sync)
{
    m_dwFlags = sync ? (m_dwFlags | AM_SAMPLE_SPLICEPOINT) : (m_dwFlags & ~AM_SAMPLE_SPLICEPOINT);
    return NOERROR;
}

HRESULT CMediaSample::IsPreroll()
{
    return (m_dwFlags & AM_SAMPLE_PREROLL) ? S_OK : S_FALSE;
}

HRESULT CMediaSample::SetPreroll(BOOL preroll)
{
    m_dwFlags = preroll ? (m_dwFlags | AM_SAMPLE_PREROLL) : (m_dwFlags & ~AM_SAMPLE_PREROLL);
    return NOERROR;
}

LONG CMediaSample::GetActualDataLength()
{
    return m_lActual;
}

HRESULT CMediaSample::SetActualDataLength(LONG length)
{
    if (length < 0 || length > m_cbBuffer)
        return VFW_E_BUFFER_OVERFLOW;
    m_lActual = length;
    return NOERROR;
}

// The caller receives its own copy and must delete it, unlike GetProperties, which exposes the
// sample's pointer.
HRESULT CMediaSample::GetMediaType(AM_MEDIA_TYPE** mt)
{
    if (!mt)
        return E_POINTER;
    if (!(m_dwFlags & AM_SAMPLE_TYPECHANGED) || !m_pMediaType) {
        *mt = nullptr;
        return S_FALSE;
    }
    *mt = CreateMediaType(m_pMediaType);
    return *mt ? NOERROR : E_OUTOFMEMORY;
}

HRESULT CMediaSample::SetMediaType(const AM_MEDIA_TYPE* mt)
{
    if (m_pMediaType) {
        DeleteMediaType(m_pMediaType);
        m_pMediaType = nullptr;
    }
    if (!mt) {
        m_dwFlags &= ~AM_SAMPLE_TYPECHANGED;
        return NOERROR;
    }
    m_pMediaType = CreateMediaType(mt);
    // The old type is already gone here, so the flag has to go too; TYPECHANGED is left set only
    // while a type is held.
    if (!m_pMediaType) {
        m_dwFlags &= ~AM_SAMPLE_TYPECHANGED;
        return E_OUTOFMEMORY;
    }
    m_dwFlags |= AM_SAMPLE_TYPECHANGED;
    return NOERROR;
}

HRESULT CMediaSample::IsDiscontinuity()
{
    return (m_dwFlags & AM_SAMPLE_DATADISCONTINUITY) ? S_OK : S_FALSE;
}

HRESULT CMediaSample::SetDiscontinuity(BOOL discontinuity)
{
    m_dwFlags = discontinuity ? (m_dwFlags | AM_SAMPLE_DATADISCONTINUITY) : (m_dwFlags & ~AM_SAMPLE_DATADISCONTINUITY);
    return NOERROR;
}

HRESULT CMediaSample::GetMediaTime(LONGLONG* start, LONGLONG* end)
{
    if (!m_bMediaTimeValid)
        return VFW_E_MEDIA_TIME_NOT_SET;
    if (start)
        *start = m_MediaStart;
    if (end)
        *end = m_MediaEnd;
    return NOERROR;
}

// Media times have their own validity flag outside m_dwFlags, so GetProperties does not report
// them. Here a start requires an end, whereas SetTime accepts a start alone.
HRESULT CMediaSample::SetMediaTime(LONGLONG* start, LONGLONG* end)
{
    if (!start) {
        m_bMediaTimeValid = false;
        return NOERROR;
    }
    if (!end)
        return E_POINTER;
    m_MediaStart = *start;
    m_MediaEnd = *end;
    m_bMediaTimeValid = true;
    return NOERROR;
}

HRESULT CMediaSample::GetProperties(DWORD size, BYTE* properties)
{
    if (!properties)
        return E_POINTER;
    AM_SAMPLE2_PROPERTIES props;
    // A caller with a shorter record gets just the leading bytes that fit, and cbData says how
    // many were written.
    props.cbData = std::min<DWORD>(size, sizeof props);
    props.dwTypeSpecificFlags = m_dwTypeSpecificFlags;
    props.dwSampleFlags = m_dwFlags;
    props.lActual = m_lActual;
    props.tStart = m_Start;
    props.tStop = m_End;
    props.dwStreamId = m_dwStreamId;
    // This is the sample's own type, not a copy: the caller must not delete it, and it lasts only
    // until the sample's type is changed or the sample is recycled.
    props.pMediaType = (m_dwFlags & AM_SAMPLE_TYPECHANGED) ? m_pMediaType : nullptr;
    props.pbBuffer = m_pBuffer;
    props.cbBuffer = m_cbBuffer;
    std::memcpy(properties, &props, props.cbData);
    return NOERROR;
}

// Applies only the fields that lie wholly within the caller's size. With the usual DirectShow
// layout, a size of 16 reaches through lActual, so flags and length are taken while the type,
// times and stream id keep their values. The buffer pointer and buffer size in the record are
// ignored.
HRESULT CMediaSample::SetProperties(DWORD size, const BYTE* properties)
{
    if (!properties)
        return E_POINTER;
    AM_SAMPLE2_PROPERTIES props;
    std::memcpy(&props, properties, std::min<DWORD>(size, sizeof props));
    auto covers = [size](size_t offset, size_t length) { return size >= offset + length; };
    // Tested before the first assignment, so a length larger than the buffer is refused with the
    // sample unchanged.
    if (covers(offsetof(AM_SAMPLE2_PROPERTIES, lActual), sizeof(LONG)) && props.lActual > m_cbBuffer)
        return VFW_E_BUFFER_OVERFLOW;
    if (covers(offsetof(AM_SAMPLE2_PROPERTIES, dwTypeSpecificFlags), sizeof(DWORD)))
        m_dwTypeSpecificFlags = props.dwTypeSpecificFlags;
    if (covers(offsetof(AM_SAMPLE2_PROPERTIES, dwSampleFlags), sizeof(DWORD))) {
        const bool typeGiven = covers(offsetof(AM_SAMPLE2_PROPERTIES, pMediaType), sizeof(AM_MEDIA_TYPE*));
        if (typeGiven)
            SetMediaType((props.dwSampleFlags & AM_SAMPLE_TYPECHANGED) ? props.pMediaType : nullptr);
        // TYPECHANGED is not copied from the caller but set again only if the sample really holds
        // a type. A failed copy, or a short record that sets the bit without reaching the pointer,
        // therefore cannot announce a type that is not there.
        DWORD flags = props.dwSampleFlags & ~AM_SAMPLE_TYPECHANGED;
        if (m_pMediaType && (props.dwSampleFlags & AM_SAMPLE_TYPECHANGED))
            flags |= AM_SAMPLE_TYPECHANGED;
        m_dwFlags = flags;
    }
    if (covers(offsetof(AM_SAMPLE2_PROPERTIES, lActual), sizeof(LONG)))
        m_lActual = props.lActual;
    if (covers(offsetof(AM_SAMPLE2_PROPERTIES, tStart), sizeof(REFERENCE_TIME)))
        m_Start = props.tStart;
    if (covers(offsetof(AM_SAMPLE2_PROPERTIES, tStop), sizeof(REFERENCE_TIME)))
        m_End = props.tStop;
    if (covers(offsetof(AM_SAMPLE2_PROPERTIES, dwStreamId), sizeof(DWORD)))
        m_dwStreamId = props.dwStreamId;
    return NOERROR;
}

// ---------------------------------------------------------------------------------------
// CBaseAllocator

CBaseAllocator::CBaseAllocator(const char* name, IUnknown* outer, HRESULT*) : CUnknown(name, outer) {}

CBaseAllocator::~CBaseAllocator() = default;

HRESULT CBaseAllocator::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (riid == IID_IMemAllocator)
        return GetInterface(static_cast<IMemAllocator*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CBaseAllocator::SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual)
{
    if (!request || !actual)
        return E_POINTER;
    std::lock_guard lock(m_lock);
    if (m_bCommitted)
        return VFW_E_ALREADY_COMMITTED;
    if (m_lAllocated != static_cast<LONG>(m_free.size()))
        return VFW_E_BUFFERS_OUTSTANDING;
    if (request->cBuffers <= 0 || request->cbBuffer <= 0 || request->cbPrefix < 0)
        return E_INVALIDARG;
    m_lCount = request->cBuffers;
    m_lSize = request->cbBuffer;
    m_lAlignment = request->cbAlign > 0 ? request->cbAlign : 1;
    m_lPrefix = request->cbPrefix;
    // Makes the next Commit build a new set even if samples of the old size still exist; Alloc
    // clears it.
    m_bChanged = true;
    actual->cBuffers = m_lCount;
    actual->cbBuffer = m_lSize;
    actual->cbAlign = m_lAlignment;
    actual->cbPrefix = m_lPrefix;
    return NOERROR;
}

HRESULT CBaseAllocator::GetProperties(ALLOCATOR_PROPERTIES* props)
{
    if (!props)
        return E_POINTER;
    std::lock_guard lock(m_lock);
    props->cBuffers = m_lCount;
    props->cbBuffer = m_lSize;
    props->cbAlign = m_lAlignment;
    props->cbPrefix = m_lPrefix;
    return NOERROR;
}

HRESULT CBaseAllocator::Commit()
{
    std::lock_guard lock(m_lock);
    if (m_bCommitted)
        return NOERROR;
    if (m_lCount <= 0 || m_lSize <= 0)
        return VFW_E_SIZENOTSET;
    // SetProperties is refused while samples are out, so the existing set still matches the
    // current count and size. Clearing the flag also keeps ReleaseBuffer from freeing the set when
    // the last sample returns.
    if (m_bDecommitInProgress) {
        // Samples are still out; keep the set we have.
        m_bDecommitInProgress = false;
        m_bCommitted = true;
        return NOERROR;
    }
    if (m_bChanged || m_lAllocated == 0) {
        if (m_lAllocated > 0)
            Free();
        HRESULT hr = Alloc();
        if (FAILED(hr)) {
            // Alloc may have failed halfway, for example on the third of five blocks; Free drops
            // the samples and blocks made so far.
            Free();
            return hr;
        }
    }
    m_bCommitted = true;
    return NOERROR;
}

HRESULT CBaseAllocator::Decommit()
{
    {
        std::lock_guard lock(m_lock);
        if (!m_bCommitted)
            return NOERROR;
        // Cleared under the lock before the wake-up, so that a waiter in GetBuffer finds the pool
        // uncommitted when it looks again.
        m_bCommitted = false;
        if (m_lAllocated == static_cast<LONG>(m_free.size()))
            Free();
        else
            m_bDecommitInProgress = true;
    }
    m_bufferFree.notify_all();
    return NOERROR;
}

HRESULT CBaseAllocator::GetBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* end, DWORD flags)
{
    if (!sample)
        return E_POINTER;
    *sample = nullptr;
    CMediaSample* taken = nullptr;
    {
        std::unique_lock lock(m_lock);
        for (;;) {
            // Tested on each pass and ahead of the free list, because during a pending decommit
            // m_free may still hold samples that must not go out.
            if (!m_bCommitted)
                return VFW_E_NOT_COMMITTED;
            if (!m_free.empty()) {
                taken = m_free.back();
                m_free.pop_back();
                break;
            }
            if (flags & AM_GBF_NOWAIT)
                return VFW_E_TIMEOUT;
            m_bufferFree.wait(lock);
        }
    }
    AddRef(); // one allocator reference for every sample that is out
    // Samples in the pool rest at a count of zero, so the count is set here rather than raised.
    taken->m_cRef.store(1, std::memory_order_relaxed);
    if (start)
        taken->SetTime(start, end);
    *sample = taken;
    return NOERROR;
}

HRESULT CBaseAllocator::ReleaseBuffer(IMediaSample* sample)
{
    if (!sample)
        return E_POINTER;
    auto* ours = static_cast<CMediaSample*>(sample);
    {
        std::lock_guard lock(m_lock);
        ours->ResetForReuse();
        m_free.push_back(ours);
        // The last sample of a pending decommit has come home. Free deletes it with the others, so
        // `ours` must not be used beyond this point.
        if (m_bDecommitInProgress && m_lAllocated == static_cast<LONG>(m_free.size())) {
            Free();
            m_bDecommitInProgress = false;
        }
    }
    // Notified before Release, since dropping that reference may destroy the allocator together
    // with this condition variable.
    m_bufferFree.notify_all();
    Release(); // the reference the sample held; may free the allocator
    return NOERROR;
}

LONG CBaseAllocator::SamplesAllocated()
{
    // Counts samples in the free list and samples that are out alike.
    std::lock_guard lock(m_lock);
    return m_lAllocated;
}

// ---------------------------------------------------------------------------------------
// CMemAllocator

CMemAllocator::CMemAllocator(const char* name, IUnknown* outer, HRESULT* phr) : CBaseAllocator(name, outer, phr) {}

// The pool has to be freed here: once this destructor ends, the base class can no longer reach
// this Free or m_blocks. No sample is out by now, as each one out holds an allocator reference.
CMemAllocator::~CMemAllocator()
{
    std::lock_guard lock(m_lock);
    Free();
}

HRESULT CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual)
{
    if (!request || !actual)
        return E_POINTER;
    const LONG align = request->cbAlign > 0 ? request->cbAlign : 1;
    // A power of two shares no bit with its predecessor: 16 & 15 is 0 and passes, 12 & 11 is 8 and
    // is refused. The masking in Alloc depends on this.
    if ((align & (align - 1)) != 0)
        return VFW_E_BADALIGN;
    ALLOCATOR_PROPERTIES adjusted = *request;
    adjusted.cbAlign = align;
    // The prefix plus the buffer occupy a whole number of alignment units.
    const LONG total = adjusted.cbBuffer + adjusted.cbPrefix;
    // With alignment 16, no prefix and 1000 bytes asked, the remainder is 8, so the buffer grows
    // by 8 to 1008. The caller's request stays as it was; the grown size comes back in `actual`.
    if (total % align != 0)
        adjusted.cbBuffer += align - total % align;
    return CBaseAllocator::SetProperties(&adjusted, actual);
}

HRESULT CMemAllocator::Alloc()
{
    for (LONG i = 0; i < m_lCount; ++i) {
        // The extra m_lAlignment bytes leave room to move the start up, by at most m_lAlignment -
        // 1.
        BYTE* block = new (std::nothrow) BYTE[static_cast<size_t>(m_lSize) + m_lPrefix + m_lAlignment];
        if (!block)
            return E_OUTOFMEMORY;
        // Recorded before the sample is made, so Free can find the block. The aligned pointer kept
        // in the sample is not the one to delete.
        m_blocks.push_back(block);
        const uintptr_t raw = reinterpret_cast<uintptr_t>(block) + static_cast<uintptr_t>(m_lPrefix);
        // Rounds up to the next multiple. With prefix 4 and alignment 16, a block at 0x1008 gives
        // raw 0x100C and aligned 0x1010, leaving the 4 prefix bytes just below the buffer.
        const uintptr_t aligned = (raw + m_lAlignment - 1) & ~static_cast<uintptr_t>(m_lAlignment - 1);
        HRESULT hr = S_OK;
        m_free.push_back(new CMediaSample("memory sample", this, &hr, reinterpret_cast<BYTE*>(aligned), m_lSize));
        ++m_lAllocated;
    }
    m_bChanged = false;
    return NOERROR;
}

void CMemAllocator::Free()
{
    // Deletes only what is in m_free, so callers must first make sure that no sample is out; the
    // blocks go afterwards because the samples point into them.
    for (CMediaSample* sample : m_free)
        delete sample;
    m_free.clear();
    for (BYTE* block : m_blocks)
        delete[] block;
    m_blocks.clear();
    m_lAllocated = 0;
}

HRESULT CreateMemoryAllocator(IMemAllocator** allocator)
{
    if (!allocator)
        return E_POINTER;
    HRESULT hr = S_OK;
    return GetInterface(static_cast<IMemAllocator*>(new CMemAllocator("memory allocator", nullptr, &hr)),
                        reinterpret_cast<void**>(allocator));
}

} // namespace platform::dshow
