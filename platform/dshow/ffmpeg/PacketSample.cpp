/*
 * Shares demuxed packets with DirectShow samples by reference. Alloc fills the allocator with
 * samples that each own one AVPacket. Attach makes that packet refer to the demuxer's data and
 * aims the sample's pointer at it, and ReleaseBuffer detaches it before the sample becomes free
 * again. PacketOfSample goes the other way and finds the packet through IPacketSample.
 */
#include "platform/dshow/ffmpeg/PacketSample.h"

namespace platform::dshow::ffmpeg {

CPacketSample::CPacketSample(CBaseAllocator* allocator)
    : CMediaSample("packet sample", allocator, nullptr, nullptr, 0), m_packet(av_packet_alloc())
{
}

CPacketSample::~CPacketSample()
{
    av_packet_free(&m_packet);
}

HRESULT CPacketSample::QueryInterface(REFIID riid, void** ppv)
{
    if (riid == IPacketSample::kIID) {
        if (!ppv)
            return E_POINTER;
        *ppv = static_cast<IPacketSample*>(this);
        AddRef();
        return S_OK;
    }
    return CMediaSample::QueryInterface(riid, ppv);
}

HRESULT CPacketSample::Attach(const AVPacket* packet)
{
    // The packet of an earlier Attach is dropped first, since av_packet_ref overwrites its
    // destination.
    av_packet_unref(m_packet);
    if (!m_packet || av_packet_ref(m_packet, packet) < 0)
        return E_OUTOFMEMORY;
    return SetPointer(m_packet->data, m_packet->size);
}

void CPacketSample::Detach()
{
    if (m_packet)
        av_packet_unref(m_packet);
    // The pointer is cleared too, so that a free sample does not point at released data.
    SetPointer(nullptr, 0);
}

CPacketAllocator::CPacketAllocator(HRESULT* phr) : CBaseAllocator("packet allocator", nullptr, phr) {}

CPacketAllocator::~CPacketAllocator()
{
    // Free has to run here: once this destructor ends, the base class can no longer reach this
    // override.
    std::lock_guard lock(m_lock);
    Free();
}

HRESULT CPacketAllocator::ReleaseBuffer(IMediaSample* sample)
{
    if (sample)
        static_cast<CPacketSample*>(static_cast<CMediaSample*>(sample))->Detach();
    return CBaseAllocator::ReleaseBuffer(sample);
}

HRESULT CPacketAllocator::Alloc()
{
    for (LONG i = 0; i < m_lCount; ++i) {
        auto* sample = new (std::nothrow) CPacketSample(this);
        if (!sample || !sample->Packet()) {
            delete sample;
            return E_OUTOFMEMORY;
        }
        m_free.push_back(sample);
        ++m_lAllocated;
    }
    m_bChanged = false;
    return NOERROR;
}

void CPacketAllocator::Free()
{
    for (CMediaSample* sample : m_free)
        delete sample;
    m_free.clear();
    m_lAllocated = 0;
}

const AVPacket* PacketOfSample(IMediaSample* sample)
{
    IPacketSample* packetSample = nullptr;
    if (!sample || FAILED(sample->QueryInterface(IPacketSample::kIID, reinterpret_cast<void**>(&packetSample))))
        return nullptr;
    const AVPacket* packet = packetSample->Packet();
    packetSample->Release(); // the caller holds the sample
    return packet;
}

} // namespace platform::dshow::ffmpeg
