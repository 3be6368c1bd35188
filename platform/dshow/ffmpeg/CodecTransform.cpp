/*
 * Carries the plumbing shared by filters that run libavcodec inside a DirectShow transform;
 * derived classes supply the codec work through virtual hooks. On the decoding side, an input type
 * becomes codec parameters, which OpenDecoder needs before it can open the core. Each sample then
 * goes through TakePacket, decoding in the derived filter, DeliverDecoded for what comes out, and
 * Decoded to finish. A pending discontinuity travels along that path in one flag. On the encoding
 * side, the input type is taken or forgotten with the connection, and the encoder's parameters are
 * attached to an output type.
 */
#include "platform/dshow/ffmpeg/CodecTransform.h"

#include "platform/dshow/ffmpeg/CodecMap.h"
#include "platform/dshow/ffmpeg/FilterInterfaces.h"

#include <algorithm>

namespace platform::dshow::ffmpeg {

// ---------------------------------------------------------------------------------------
// CCodecTransform

CCodecTransform::CCodecTransform(const char* name, IUnknown* outer, REFCLSID clsid)
    : CTransformFilter(name, outer, clsid), m_kindName(name)
{
    InitLibav();
}

CBasePin* CCodecTransform::GetPin(int n)
{
    // CreateOutputPin is pure virtual, so the constructor cannot call it; the pin is made here,
    // before the base looks at n. If it comes back null, the next call tries again.
    if (!m_pOutput) {
        HRESULT hr = S_OK;
        m_pOutput = CreateOutputPin(&hr);
    }
    return CTransformFilter::GetPin(n);
}

HRESULT CCodecTransform::StopStreaming()
{
    CloseCodec();
    return S_OK;
}

HRESULT CCodecTransform::EndFlush()
{
    {
        CAutoLock lock(&m_csReceive);
        Flushed();
    }
    return CTransformFilter::EndFlush();
}

// ---------------------------------------------------------------------------------------
// CStreamConfigOutputPin

CStreamConfigOutputPin::CStreamConfigOutputPin(const char* objectName, CCodecTransform* filter, HRESULT* phr,
                                               const char* name)
    : CTransformOutputPin(objectName, filter, phr, name), m_codecFilter(filter)
{
}

HRESULT CStreamConfigOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    // COM expects a stable answer from an object, so HasStreamConfig should not change while the
    // pin lives.
    if (riid == IID_IAMStreamConfig && m_codecFilter->HasStreamConfig())
        return GetInterface(static_cast<IAMStreamConfig*>(this), ppv);
    return CTransformOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CStreamConfigOutputPin::SetFormat(AM_MEDIA_TYPE* mt)
{
    if (!mt)
        return E_POINTER;
    return m_codecFilter->ChooseFormat(*mt);
}

HRESULT CStreamConfigOutputPin::GetFormat(AM_MEDIA_TYPE** mt)
{
    if (!mt)
        return E_POINTER;
    *mt = nullptr;
    CMediaType type;
    const HRESULT hr = m_codecFilter->CurrentFormat(&type);
    if (FAILED(hr))
        return hr;
    *mt = CreateMediaType(&type);
    return *mt ? S_OK : E_OUTOFMEMORY;
}

HRESULT CStreamConfigOutputPin::GetNumberOfCapabilities(int* count, int* capsSize)
{
    if (!count || !capsSize)
        return E_POINTER;
    return m_codecFilter->CapabilityCount(count, capsSize);
}

HRESULT CStreamConfigOutputPin::GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps)
{
    if (!mt || !caps)
        return E_POINTER;
    *mt = nullptr;
    CMediaType type;
    const HRESULT hr = m_codecFilter->Capability(index, &type, caps);
    // S_FALSE is a success code, so a FAILED test would let an index past the end through and hand
    // out an empty type.
    if (hr != S_OK)
        return hr;
    *mt = CreateMediaType(&type);
    return *mt ? S_OK : E_OUTOFMEMORY;
}

// ---------------------------------------------------------------------------------------
// CDecoderTransform

CodecParametersPtr CDecoderTransform::ParametersOf(const CMediaType& mt)
{
    CodecParametersPtr p(avcodec_parameters_alloc());
    if (!p || !CodecParametersFromMediaType(mt, p.get()))
        return nullptr;
    return p;
}

HRESULT CDecoderTransform::SetInputType(const CMediaType& mt)
{
    CodecParametersPtr p = ParametersOf(mt);
    if (!p)
        return VFW_E_TYPE_NOT_ACCEPTED;
    // Replaced only once the new type has been understood; a refused type leaves the earlier
    // parameters in place.
    m_params = std::move(p);
    return S_OK;
}

bool CDecoderTransform::Decodes(const std::vector<AVCodecID>& codecs, AVCodecID codec)
{
    if (!codecs.empty() && std::find(codecs.begin(), codecs.end(), codec) == codecs.end())
        return false;
    return avcodec_find_decoder(codec) != nullptr;
}

HRESULT CDecoderTransform::CheckInputType(const CMediaType* mt)
{
    if (!mt || mt->majortype != InputMajorType())
        return VFW_E_TYPE_NOT_ACCEPTED;
    const CodecParametersPtr p = ParametersOf(*mt);
    return p && Accepts(*p, *mt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CDecoderTransform::OpenDecoder(bool threads)
{
    // Closing comes before the check, so the codec ends up closed even when the call fails for
    // want of an input.
    CloseCodec();
    if (!m_params)
        return VFW_E_NOT_CONNECTED;
    return m_core.Open(*m_params, threads);
}

HRESULT CDecoderTransform::DeliverDecoded(IMediaSample* out)
{
    out->SetSyncPoint(1);
    out->SetDiscontinuity(m_discontinuity ? 1 : 0);
    // Cleared before delivery, so one sample alone carries the mark, even if Deliver fails.
    m_discontinuity = false;
    return m_pOutput->Deliver(out);
}

HRESULT CDecoderTransform::BreakConnect(PIN_DIRECTION direction)
{
    if (direction == PINDIR_INPUT) {
        CloseCodec();
        // From here OpenDecoder answers VFW_E_NOT_CONNECTED until SetInputType succeeds again.
        // Disconnecting the output keeps the parameters.
        m_params.reset();
    }
    return S_OK;
}

HRESULT CDecoderTransform::TakePacket(IMediaSample* sample, bool dtsFromMediaTime)
{
    if (!m_core.Opened() || !m_packet)
        return VFW_E_WRONG_STATE;
    const HRESULT hr = PacketFromSample(sample, dtsFromMediaTime, m_packet.get());
    if (FAILED(hr))
        return hr;
    // The flag is only ever raised here, not lowered: a packet may yield no output, and the mark
    // must then wait for the next delivered sample. An empty packet raises it too.
    if (sample->IsDiscontinuity() == S_OK)
        m_discontinuity = true;
    return m_packet->size == 0 ? S_FALSE : S_OK;
}

HRESULT CDecoderTransform::Decoded(HRESULT hr)
{
    // Done whatever hr says, so m_packet holds no old data when the next sample arrives.
    av_packet_unref(m_packet.get());
    ReportDamage();
    // Other success codes, such as S_FALSE, are flattened to S_OK.
    return FAILED(hr) ? hr : S_OK;
}

void CDecoderTransform::ReportDamage()
{
    if (m_core.NewDamage())
        NotifyEvent(EC_STREAM_ERROR_STILLPLAYING, VFW_E_INVALID_FILE_FORMAT, 0);
}

// ---------------------------------------------------------------------------------------
// CEncoderTransform

HRESULT CEncoderTransform::SetMediaType(PIN_DIRECTION direction, const CMediaType* mt)
{
    if (direction == PINDIR_INPUT) {
        if (!TakeInputType(*mt))
            return VFW_E_TYPE_NOT_ACCEPTED;
        m_inputSet = true;
    }
    return S_OK;
}

HRESULT CEncoderTransform::BreakConnect(PIN_DIRECTION direction)
{
    if (direction == PINDIR_INPUT) {
        // The codec is closed first, while the input type it was opened for is still known.
        CloseCodec();
        m_inputSet = false;
        ForgetInputType();
    }
    return S_OK;
}

HRESULT CEncoderTransform::CarryCodecParameters(const AVCodecContext& ctx, uint32_t tag, CMediaType* mt)
{
    CodecParametersPtr params(avcodec_parameters_alloc());
    if (!params || avcodec_parameters_from_context(params.get(), &ctx) < 0)
        return E_OUTOFMEMORY;
    // Overrides the tag copied from the context, and must precede the holder's creation for the
    // holder to receive it.
    params->codec_tag = tag;
    mt->pUnk = CreateCodecParametersHolder(params.get());
    return mt->pUnk ? S_OK : E_OUTOFMEMORY;
}

} // namespace platform::dshow::ffmpeg
