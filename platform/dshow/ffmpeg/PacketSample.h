#pragma once
// Samples that carry a demuxed AVPacket by reference instead of a copy of its bytes.
//
// A splitter's output pin offers its own CPacketAllocator; each sample it hands out points at
// the packet's data (GetPointer/GetActualDataLength work as for any sample) and keeps a
// reference on the packet until the sample returns to the allocator. Our decoders ask a sample
// for IPacketSample and then feed the packet itself, side data included (the samples to skip
// at the start of an MP3 or AAC stream, new extradata...). Any other filter just reads the
// bytes.
//
// Times: the sample's start time is the packet's presentation time and its media time the
// decoding time, both in 100 ns relative to the segment start (NewSegment).
#include "platform/dshow/Allocator.h"
#include "platform/dshow/ffmpeg/LibAv.h"

namespace platform::dshow::ffmpeg {

struct IPacketSample : IUnknown {
    static constexpr IID kIID = MakeGuid("5C1E7D41-3A8B-4F60-9D2E-81B4C6A0F3D5");
    // Borrowed; valid while the sample is held.
    virtual const AVPacket* Packet() = 0;

protected:
    ~IPacketSample() = default;
};

class CPacketSample final : public CMediaSample, public IPacketSample {
public:
    explicit CPacketSample(CBaseAllocator* allocator);
    ~CPacketSample() override;

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return CMediaSample::AddRef(); }
    ULONG Release() override { return CMediaSample::Release(); }
    const AVPacket* Packet() override { return m_packet; }

    // Takes a reference on `packet` and points the sample at its data.
    HRESULT Attach(const AVPacket* packet);
    void Detach();

private:
    AVPacket* m_packet;
};

class CPacketAllocator final : public CBaseAllocator {
public:
    CPacketAllocator(HRESULT* phr);
    ~CPacketAllocator() override;
    HRESULT ReleaseBuffer(IMediaSample* sample) override;

protected:
    HRESULT Alloc() override;
    void Free() override;
};

// The packet behind a sample when it is one of ours (borrowed), else null.
const AVPacket* PacketOfSample(IMediaSample* sample);

} // namespace platform::dshow::ffmpeg
