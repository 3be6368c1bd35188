#pragma once
// The base of the transform filters on libavcodec (the audio and video decoders and the
// compressors): what they share in how they start, stop, flush, offer output formats and
// report trouble; each filter keeps what it calls in FFmpeg.
//
// Contract
// - CCodecTransform readies the libraries (InitLibav) when it is made and makes its output pin
//   with CreateOutputPin on the first GetPin. A run opens the codec (OpenCodec, from
//   StartStreaming) and closes it (CloseCodec, from StopStreaming). EndFlush calls Flushed
//   under the receive lock, so that no Receive runs meanwhile, then passes the flush on.
// - CStreamConfigOutputPin answers IAMStreamConfig when its filter's HasStreamConfig says so
//   and hands each call to the filter's stream-configuration hooks, on the caller's thread;
//   the hooks take the filter's locks they need. The pin owns the media types it hands out
//   until the caller takes them (CreateMediaType copies).
// - CDecoderTransform keeps the connected input's codec parameters, the decoder and its packet,
//   and checks an input type by the filter's major type and Accepts. TakePacket and Decoded
//   frame a Receive, DeliverDecoded hands its samples on: damage the decoder skipped over is reported once a
//   run as EC_STREAM_ERROR_STILLPLAYING (VFW_E_INVALID_FILE_FORMAT).
// - CEncoderTransform keeps the encoder's packet; EncodeLogged logs, with the filter's name,
//   what the encoder refused. CarryCodecParameters puts the encoder's exact parameters into an
//   output type (see LibAv.h).
// All of it runs on the threads CTransformFilter documents (Transform.h).
#include "platform/dshow/Transform.h"
#include "platform/dshow/ffmpeg/Decoding.h"
#include "platform/dshow/ffmpeg/EncoderOutput.h"
#include "platform/dshow/ffmpeg/LibAv.h"

namespace platform::dshow::ffmpeg {

class CCodecTransform : public CTransformFilter {
public:
    CBasePin* GetPin(int n) override;
    HRESULT StartStreaming() override { return OpenCodec(); }
    HRESULT StopStreaming() override;
    HRESULT EndFlush() override;

    // IAMStreamConfig on the output pin (CStreamConfigOutputPin), for the filters that offer it.
    virtual bool HasStreamConfig() const { return false; }
    // SetFormat: the output format to use from now on.
    virtual HRESULT ChooseFormat(const AM_MEDIA_TYPE&) { return E_NOTIMPL; }
    // GetFormat: the output format in use or to be offered.
    virtual HRESULT CurrentFormat(CMediaType*) { return E_NOTIMPL; }
    virtual HRESULT CapabilityCount(int*, int*) { return E_NOTIMPL; }
    // GetStreamCaps: S_FALSE past the last one.
    virtual HRESULT Capability(int, CMediaType*, BYTE*) { return E_NOTIMPL; }

protected:
    // `name` is the filter kind's, kept for log lines (static storage).
    CCodecTransform(const char* name, IUnknown* outer, REFCLSID clsid);

    virtual CTransformOutputPin* CreateOutputPin(HRESULT* phr) = 0;
    virtual HRESULT OpenCodec() = 0;
    virtual void CloseCodec() = 0;
    // What a flush makes the filter forget (under the receive lock).
    virtual void Flushed() {}

    const char* const m_kindName;
};

class CStreamConfigOutputPin : public CTransformOutputPin, public IAMStreamConfig {
public:
    CStreamConfigOutputPin(const char* objectName, CCodecTransform* filter, HRESULT* phr, const char* name);
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT SetFormat(AM_MEDIA_TYPE* mt) override;
    HRESULT GetFormat(AM_MEDIA_TYPE** mt) override;
    HRESULT GetNumberOfCapabilities(int* count, int* capsSize) override;
    HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) override;

protected:
    CCodecTransform* m_codecFilter;
};

class CDecoderTransform : public CCodecTransform {
public:
    // An input of the decoder's major type whose codec parameters Accepts takes.
    HRESULT CheckInputType(const CMediaType* mt) override;
    HRESULT BreakConnect(PIN_DIRECTION direction) override;

protected:
    using CCodecTransform::CCodecTransform;

    virtual const GUID& InputMajorType() const = 0;
    // Whether the decoder takes a stream of these parameters, described by `mt`.
    virtual bool Accepts(const AVCodecParameters& p, const CMediaType& mt) const = 0;

    // The codec parameters a media type carries or describes; null when it describes none.
    static CodecParametersPtr ParametersOf(const CMediaType& mt);
    // Closes what is open and opens the decoder for the connected input (VFW_E_NOT_CONNECTED
    // without one), on several threads when `threads`.
    HRESULT OpenDecoder(bool threads);
    // Takes the connected input's parameters from its media type.
    HRESULT SetInputType(const CMediaType& mt);
    // Whether a decoder of `codecs` (empty: any) takes the codec, and FFmpeg has a decoder.
    static bool Decodes(const std::vector<AVCodecID>& codecs, AVCodecID codec);
    // The sample's packet into m_packet (a discontinuity noted): S_OK to decode it, S_FALSE
    // when it is empty (an empty packet would start the decoder's draining), else an error.
    HRESULT TakePacket(IMediaSample* sample, bool dtsFromMediaTime);
    // After a packet was decoded: it is let go and new damage reported; Receive's answer.
    HRESULT Decoded(HRESULT hr);
    void ReportDamage();
    // Delivers a decoded sample as a sync point, marked as a discontinuity when one is pending.
    HRESULT DeliverDecoded(IMediaSample* out);

    CodecParametersPtr m_params; // of the connected input
    DecoderCore m_core;
    PacketPtr m_packet = MakePacket();
    bool m_discontinuity = true;
};

class CEncoderTransform : public CCodecTransform {
public:
    // The input: TakeInputType reads its type (false: refused); a disconnection closes the codec.
    HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* mt) override;
    HRESULT BreakConnect(PIN_DIRECTION direction) override;

protected:
    using CCodecTransform::CCodecTransform;

    virtual bool TakeInputType(const CMediaType& mt) = 0;
    virtual void ForgetInputType() {}

    // One frame (null: the end) through the encoder, its packets to `take` (see EncodeFrame).
    template <class Take> HRESULT EncodeLogged(AVCodecContext* ctx, const AVFrame* frame, Take&& take)
    {
        int refused = 0;
        const HRESULT hr = EncodeFrame(ctx, frame, m_packet.get(), &refused, take);
        if (refused)
            LogMessage("%s: encoding failed: %s", m_kindName, AvErrorText(refused).c_str());
        return hr;
    }
    // The encoder's parameters (with `tag` as codec tag) carried in the type's pUnk.
    static HRESULT CarryCodecParameters(const AVCodecContext& ctx, uint32_t tag, CMediaType* mt);

    bool m_inputSet = false; // the input is connected and its type taken
    PacketPtr m_packet = MakePacket();
};

} // namespace platform::dshow::ffmpeg
