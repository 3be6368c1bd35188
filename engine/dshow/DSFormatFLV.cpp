/*
 * Connects output streams to one filter that does the encoding, the multiplexing and the file
 * writing, so no separate writer filter is added. InitWrite creates that filter, keeps it in
 * m_pMuxDemux and names the file; it has to succeed first, because SetWritePin uses m_pMuxDemux
 * without a check of its own. SetWritePin then runs per stream: codec check, connection by the
 * base handler, and last the stream's own values in the settings block.
 */
#include "engine/dshow/DSFormatFLV.h"

#include "engine/dshow/DSWriter.h"
#include "engine/dshow/GraphUtils.h"
#include "engine/model/AVFormat.h"
#include "engine/model/AVWriter.h"
#include "engine/model/DestFile.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/StreamInfo.h"
#include "foundation/log/ErrorLine.h"
#include "foundation/log/LogClient.h"
#include "platform/dshow/ffmpeg/WriterFilters.h"

#include <algorithm>

using namespace platform::com;
using namespace platform::dshow;

namespace bnx {

namespace {
constexpr int kFlvLogCategory = 55;
constexpr const char* kFlvSource = "DSFormatFlv";
} // namespace

// Compares codec objects by pointer, not by id or name, so the stream must hold the very object
// listed in the format. A null stream, or a destination or format that is not set yet, answers
// false, and SetWritePin then refuses the stream.
bool CDSFormatFLV::IsOfferedCodec(CAVOutputStream* ost) const
{
    const CAVFormat* format = m_pDestFile ? m_pDestFile->GetFormat() : nullptr;
    if (!format || !ost)
        return false;
    if (auto* video = dynamic_cast<CDSVideoOutputStream*>(ost)) {
        const auto& offered = format->GetVideoCodecs();
        return std::find(offered.begin(), offered.end(), video->m_pCodec) != offered.end();
    }
    if (auto* audio = dynamic_cast<CDSAudioOutputStream*>(ost)) {
        const auto& offered = format->GetAudioCodecs();
        return std::find(offered.begin(), offered.end(), audio->m_pCodec) != offered.end();
    }
    // A stream that is neither video nor audio has no codec list to check against and is left to
    // the base handler.
    return true;
}

HRESULT CDSFormatFLV::InitWrite(IGraphBuilder* graph, CDestFile* destFile)
{
    constexpr const char* function = "bnx::CDSFormatFLV::InitWrite";
    if (!graph || !destFile)
        return E_POINTER;
    // Lets go of the filter of an earlier call, so a failure below cannot leave the old one in the
    // member.
    m_pMuxDemux = nullptr;
    HRESULT hr = AddFilterByCLSID(graph, CLSID_FLVEncoder, "Brennix FLV Encoder", &m_pMuxDemux);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kFlvLogCategory, function,
                     "AddFilterByCLSID(pGraphBuilder, CLSID_FLVEncoder, L\"Brennix FLV Encoder\", &m_pMuxDemux)", hr,
                     kFlvSource);
        return hr;
    }
    ComPtr<IFileSinkFilter> sink;
    hr = m_pMuxDemux.QueryInterface(&sink);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kFlvLogCategory, function, "m_pMuxDemux->QueryInterface(IID_IFileSinkFilter, ...)", hr, kFlvSource);
        return hr;
    }
    // A destination the encoder cannot write fails here, not later in the run.
    hr = sink->SetFileName(destFile->GetDestFileName().c_str(), nullptr);
    if (FAILED(hr))
        LOG_ERROR_AT(kFlvLogCategory, function, "pSink->SetFileName(m_pDestFile->GetDestFileName(), NULL)", hr, kFlvSource);
    return hr;
}

HRESULT CDSFormatFLV::SetWritePin(CAVOutputStream* ost, IPin* pin, IPin** unused)
{
    constexpr const char* function = "bnx::CDSFormatFLV::SetWritePin";
    g_log.PrintA(0, kFlvLogCategory, "%s\n", function);
    // The encoder compresses what it is given itself: a stream whose codec the format does not
    // offer would be encoded twice and written as something else than asked.
    if (!IsOfferedCodec(ost)) {
        LOG_ERROR_AT(kFlvLogCategory, function, "a codec the Flash Video format does not offer", VFW_E_TYPE_NOT_ACCEPTED,
                     kFlvSource);
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT hr = CDSFormat::SetWritePin(ost, pin, unused);
    if (FAILED(hr))
        return hr;
    // A raw pointer, because the query hands out a plain settings block; its reference is given
    // back through the block's owner at the end.
    FlvEncoderSettings* settings = nullptr;
    hr = m_pMuxDemux->QueryInterface(IID_FLVEncoder, reinterpret_cast<void**>(&settings));
    if (FAILED(hr) || !settings) {
        LOG_ERROR_AT(kFlvLogCategory, function, "m_pMuxDemux->QueryInterface(IID_FLVEncoder, &pSettings)", hr, kFlvSource);
        return FAILED(hr) ? hr : E_POINTER;
    }
    // Each call fills in only the fields of its own stream type, so the audio and video calls can
    // come in either order. Without a parameter set the fields keep what they held.
    if (ost->GetStreamType() == STREAM_TYPE_AUDIO && m_pAudioParams)
        settings->audioBitRate = m_pAudioParams->iBitRate;
    else if (ost->GetStreamType() == STREAM_TYPE_VIDEO && m_pVideoParams) {
        settings->videoBitRate = m_pVideoParams->m_iBitrate;
        settings->sceneDetection = m_pVideoParams->iSceneDetection;
    }
    // Balances the reference taken by the query. The block must not be touched after this.
    settings->owner->Release();
    return hr;
}

} // namespace bnx
