#pragma once
// Transform filters: one input pin, one output pin, a sample in gives a sample out.
//
// CTransformFilter copies: each input sample is transformed into a new output buffer
// (Transform(in, out)). CTransInPlaceFilter changes samples where they are
// (Transform(sample)) and hands the same sample on when upstream and downstream share an
// allocator (otherwise it copies into an output buffer first).
//
// Contract
// - The pins are made together on the first GetPin call (filters may replace them by
//   setting m_pInput/m_pOutput in their own GetPin before calling the base).
// - The output pin can connect only after the input pin; it offers the types that
//   GetMediaType gives and accepts those that CheckTransform(input type, type) accepts.
//   The in-place output pin offers the upstream pin's types and accepts what
//   CheckInputType accepts with the input's major, sub and format type.
// - Streaming: Receive, EndOfStream and NewSegment run on the input's streaming thread under
//   the receive lock (m_csReceive); BeginFlush/EndFlush pass downstream at once. Transform
//   answering S_FALSE drops the sample (m_bSampleSkipped is set and the next delivered
//   sample is marked as a discontinuity).
// - StartStreaming/StopStreaming run when the filter leaves and re-enters the stopped
//   state. Stop takes the filter lock and then the receive lock, so a Receive in progress
//   finishes first.
// - The output pin answers IMediaSeeking/IMediaPosition by passing them upstream.
// - Quality messages that reach the output pin go to AlterQuality; its S_FALSE passes them
//   on to the pin upstream.
#include "platform/dshow/BaseFilter.h"
#include "platform/dshow/PosPassThru.h"

namespace platform::dshow {

class CTransformFilter;

class CTransformInputPin : public CBaseInputPin {
public:
    CTransformInputPin(const char* objectName, CTransformFilter* filter, HRESULT* phr, const char* name);
    HRESULT CheckConnect(IPin* pin) override;
    HRESULT BreakConnect() override;
    HRESULT CompleteConnect(IPin* receivePin) override;
    HRESULT CheckMediaType(const CMediaType* mt) override;
    HRESULT SetMediaType(const CMediaType* mt) override;
    HRESULT Receive(IMediaSample* sample) override;
    HRESULT EndOfStream() override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;
    HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double rate) override;
    HRESULT QueryId(std::string* id) override;
    const CMediaType& CurrentMediaType() const { return m_mt; }

protected:
    CTransformFilter* m_pTransformFilter;
};

class CTransformOutputPin : public CBaseOutputPin {
public:
    CTransformOutputPin(const char* objectName, CTransformFilter* filter, HRESULT* phr, const char* name);
    ~CTransformOutputPin() override;
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT CheckConnect(IPin* pin) override;
    HRESULT BreakConnect() override;
    HRESULT CompleteConnect(IPin* receivePin) override;
    HRESULT CheckMediaType(const CMediaType* mt) override;
    HRESULT SetMediaType(const CMediaType* mt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* mt) override;
    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
    HRESULT Notify(IBaseFilter* self, Quality q) override;
    HRESULT QueryId(std::string* id) override;
    const CMediaType& CurrentMediaType() const { return m_mt; }

protected:
    CTransformFilter* m_pTransformFilter;
    CPosPassThru* m_pPosition = nullptr; // made on first use; holds one non-delegating reference
};

class CTransformFilter : public CBaseFilter {
public:
    CTransformFilter(const char* name, IUnknown* outer, REFCLSID clsid);
    ~CTransformFilter() override;

    int GetPinCount() override { return 2; }
    CBasePin* GetPin(int n) override;
    HRESULT FindPin(const char* id, IPin** ppPin) override;
    HRESULT Stop() override;
    HRESULT Pause() override;

    // Hooks for the derived filter.
    virtual HRESULT Transform(IMediaSample* in, IMediaSample* out);
    virtual HRESULT CheckInputType(const CMediaType* mtIn) = 0;
    virtual HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) = 0;
    virtual HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) = 0;
    virtual HRESULT GetMediaType(int iPosition, CMediaType* mt) = 0;
    virtual HRESULT StartStreaming() { return NOERROR; }
    virtual HRESULT StopStreaming() { return NOERROR; }
    // S_FALSE lets the message go upstream.
    virtual HRESULT AlterQuality(Quality q);
    virtual HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* mt);
    virtual HRESULT CheckConnect(PIN_DIRECTION dir, IPin* pin);
    virtual HRESULT BreakConnect(PIN_DIRECTION dir);
    virtual HRESULT CompleteConnect(PIN_DIRECTION direction, IPin* receivePin);
    virtual HRESULT Receive(IMediaSample* sample);
    virtual HRESULT EndOfStream();
    virtual HRESULT BeginFlush();
    virtual HRESULT EndFlush();
    virtual HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double rate);

    CTransformInputPin* InputPin() { return m_pInput; }
    CTransformOutputPin* OutputPin() { return m_pOutput; }

protected:
    // An output buffer with the input's times and flags copied.
    virtual HRESULT InitializeOutputSample(IMediaSample* sample, IMediaSample** out);
    // Makes the two pins; false when they cannot be made.
    bool CreatePins();

    friend class CTransformInputPin;
    friend class CTransformOutputPin;

    bool m_bEOSDelivered = false;
    std::atomic<bool> m_bSampleSkipped{false};
    bool m_bQualityChanged = false;
    CCritSec m_csFilter;
    CCritSec m_csReceive;
    CTransformInputPin* m_pInput = nullptr;
    CTransformOutputPin* m_pOutput = nullptr;
};

class CTransInPlaceFilter;

class CTransInPlaceInputPin : public CTransformInputPin {
public:
    CTransInPlaceInputPin(const char* objectName, CTransInPlaceFilter* filter, HRESULT* phr, const char* name);
    // Offers the downstream allocator so that samples can pass through unchanged.
    HRESULT GetAllocator(IMemAllocator** allocator) override;
    HRESULT NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) override;
    HRESULT EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    HRESULT CheckMediaType(const CMediaType* mt) override;
    HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) override;

protected:
    CTransInPlaceFilter* m_pTIPFilter;
};

class CTransInPlaceOutputPin : public CTransformOutputPin {
public:
    CTransInPlaceOutputPin(const char* objectName, CTransInPlaceFilter* filter, HRESULT* phr, const char* name);
    HRESULT EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    HRESULT CheckMediaType(const CMediaType* mt) override;
    HRESULT DecideAllocator(IMemInputPin* pin, IMemAllocator** allocator) override;
    // The allocator's requirements of the pin downstream (for the input pin to pass on).
    HRESULT ConnectedRequirements(ALLOCATOR_PROPERTIES* props);

protected:
    CTransInPlaceFilter* m_pTIPFilter;
};

class CTransInPlaceFilter : public CTransformFilter {
public:
    // `modifiesData`: the filter writes into the samples (a read-only upstream allocator then
    // forces a copy).
    CTransInPlaceFilter(const char* name, IUnknown* outer, REFCLSID clsid, HRESULT* phr, bool modifiesData = true);

    CBasePin* GetPin(int n) override;
    // The in-place filter has no copying transform and offers no types of its own.
    HRESULT Transform(IMediaSample*, IMediaSample*) override { return E_UNEXPECTED; }
    HRESULT GetMediaType(int, CMediaType*) override { return E_UNEXPECTED; }
    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
    HRESULT CheckTransform(const CMediaType*, const CMediaType*) override { return S_OK; }
    HRESULT CompleteConnect(PIN_DIRECTION dir, IPin* receivePin) override;
    HRESULT Receive(IMediaSample* sample) override;

    virtual HRESULT Transform(IMediaSample* sample) = 0;

    bool ModifiesData() const { return m_bModifiesData; }

protected:
    // Copies `source` into a new output buffer (data, times, flags, media type).
    IMediaSample* Copy(IMediaSample* source);
    bool UsingDifferentAllocators() const;

    friend class CTransInPlaceInputPin;
    friend class CTransInPlaceOutputPin;
    bool m_bModifiesData;
};

} // namespace platform::dshow
