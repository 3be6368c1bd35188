#pragma once
// Media samples and the allocators that recycle them.
//
// Contract
// - An allocator owns a fixed set of samples (cBuffers of cbBuffer bytes) from Commit until
//   Decommit. GetBuffer hands out a free sample with one reference; when its last reference
//   is released the sample goes back to the allocator's free list, its flags, times and
//   media type cleared. Nothing is allocated per delivered sample.
// - Every sample that is out keeps its allocator alive (one allocator reference per sample
//   out), so a renderer may hold a sample after the pins let go of the allocator.
// - SetProperties is refused while committed (VFW_E_ALREADY_COMMITTED) or while samples are
//   out (VFW_E_BUFFERS_OUTSTANDING). Decommit wakes every GetBuffer waiter (which then
//   answers VFW_E_NOT_COMMITTED); the memory is freed once the last sample is back.
// - GetBuffer waits without a time limit for a free sample: a source thread blocked there is
//   released by Decommit (stop) or by a downstream filter releasing a sample; AM_GBF_NOWAIT
//   answers VFW_E_TIMEOUT instead of waiting.
// - All allocator methods are thread-safe; a sample is used by one thread at a time.
#include "platform/dshow/Interfaces.h"
#include "platform/dshow/MediaType.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace platform::dshow {

class CBaseAllocator;

class CMediaSample : public IMediaSample2 {
public:
    CMediaSample(const char* name, CBaseAllocator* allocator, HRESULT* phr, BYTE* buffer = nullptr, LONG length = 0);
    virtual ~CMediaSample();
    CMediaSample(const CMediaSample&) = delete;
    CMediaSample& operator=(const CMediaSample&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    // The last release gives the sample back to its allocator (or deletes a free-standing one).
    ULONG Release() override;

    HRESULT GetPointer(BYTE** buffer) override;
    LONG GetSize() override;
    HRESULT GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) override;
    HRESULT SetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) override;
    HRESULT IsSyncPoint() override;
    HRESULT SetSyncPoint(BOOL sync) override;
    HRESULT IsPreroll() override;
    HRESULT SetPreroll(BOOL preroll) override;
    LONG GetActualDataLength() override;
    HRESULT SetActualDataLength(LONG length) override;
    HRESULT GetMediaType(AM_MEDIA_TYPE** mt) override;
    HRESULT SetMediaType(const AM_MEDIA_TYPE* mt) override;
    HRESULT IsDiscontinuity() override;
    HRESULT SetDiscontinuity(BOOL discontinuity) override;
    HRESULT GetMediaTime(LONGLONG* start, LONGLONG* end) override;
    HRESULT SetMediaTime(LONGLONG* start, LONGLONG* end) override;
    HRESULT GetProperties(DWORD size, BYTE* properties) override;
    HRESULT SetProperties(DWORD size, const BYTE* properties) override;

    // Points the sample at memory it does not own (the allocator does this).
    HRESULT SetPointer(BYTE* buffer, LONG length);

protected:
    friend class CBaseAllocator;
    // Clears flags, times and the media type for the next use.
    void ResetForReuse();

    DWORD m_dwFlags = 0;
    DWORD m_dwTypeSpecificFlags = 0;
    BYTE* m_pBuffer;
    LONG m_lActual = 0;
    LONG m_cbBuffer;
    CBaseAllocator* m_pAllocator;
    REFERENCE_TIME m_Start = 0;
    REFERENCE_TIME m_End = 0;
    LONGLONG m_MediaStart = 0;
    LONGLONG m_MediaEnd = 0;
    bool m_bMediaTimeValid = false;
    AM_MEDIA_TYPE* m_pMediaType = nullptr;
    DWORD m_dwStreamId = 0;
    std::atomic<LONG> m_cRef{0};
};

class CBaseAllocator : public CUnknown, public IMemAllocator {
public:
    CBaseAllocator(const char* name, IUnknown* outer, HRESULT* phr);
    ~CBaseAllocator() override;
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override;
    HRESULT GetProperties(ALLOCATOR_PROPERTIES* props) override;
    HRESULT Commit() override;
    HRESULT Decommit() override;
    HRESULT GetBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* end, DWORD flags) override;
    HRESULT ReleaseBuffer(IMediaSample* sample) override;

    // How many samples exist now (for tests of recycling).
    LONG SamplesAllocated();

protected:
    // Makes m_lCount samples of m_lSize bytes into m_free; called under m_lock.
    virtual HRESULT Alloc() = 0;
    // Frees every sample (all are in m_free); called under m_lock.
    virtual void Free() = 0;

    std::mutex m_lock;
    std::condition_variable m_bufferFree;
    std::vector<CMediaSample*> m_free;
    LONG m_lAllocated = 0;
    LONG m_lCount = 0;
    LONG m_lSize = 0;
    LONG m_lAlignment = 0;
    LONG m_lPrefix = 0;
    bool m_bCommitted = false;
    bool m_bDecommitInProgress = false;
    bool m_bChanged = false;
};

// The allocator of plain memory that pins use unless they bring their own.
class CMemAllocator : public CBaseAllocator {
public:
    CMemAllocator(const char* name, IUnknown* outer, HRESULT* phr);
    ~CMemAllocator() override;
    HRESULT SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override;

protected:
    HRESULT Alloc() override;
    void Free() override;

private:
    std::vector<BYTE*> m_blocks;
};

// A new CMemAllocator, handed out with one reference.
HRESULT CreateMemoryAllocator(IMemAllocator** allocator);

// What an output pin asks of its allocator: what the downstream pin asked for (`request`), with
// at least `minBuffers` buffers of at least `size` bytes, aligned to `align` when the request
// names no alignment. *actual (when given) is what the allocator settled on.
inline HRESULT AskForBuffers(IMemAllocator* allocator, const ALLOCATOR_PROPERTIES& request, LONG minBuffers, LONG size,
                             LONG align = 1, ALLOCATOR_PROPERTIES* actual = nullptr)
{
    ALLOCATOR_PROPERTIES want = request, got{};
    want.cBuffers = std::max<LONG>(want.cBuffers, minBuffers);
    want.cbBuffer = std::max<LONG>(want.cbBuffer, size);
    if (want.cbAlign <= 0)
        want.cbAlign = align;
    return allocator->SetProperties(&want, actual ? actual : &got);
}

} // namespace platform::dshow
