/*
 * Encodes one audio stream to MP3 with whichever of two encoder filters is installed. InitWrite
 * picks and adds the filter, then gives it the file name and the tags; SetWritePin connects the
 * stream, closes the chain with a renderer and asks for the output format. Both reach the filter's
 * controls through ControlOf, and both depend on the same presence flags, which must not change
 * between the calls.
 */
#include "engine/dshow/DSFormatMP3.h"

#include "engine/dshow/GraphUtils.h"
#include "engine/model/DestFile.h"
#include "engine/model/FmtParamSet.h"
#include "engine/model/StreamInfo.h"
#include "foundation/log/ErrorLine.h"
#include "foundation/log/LogClient.h"
#include "platform/dshow/ffmpeg/EncoderInterfaces.h"

using namespace platform::com;
using namespace platform::dshow;

namespace bnx {

namespace {

constexpr int kMp3LogCategory = 55;
constexpr const char* kMp3Source = "DSFormatMP3";
constexpr int32_t kGenreOther = 12;

// Asks the filter in m_pMuxDemux for its control interface, with the interface id that belongs to
// the filter InitWrite chose. The query's result is dropped: no filter and a refused query both
// give an empty pointer, which callers have to test.
ComPtr<IMp3EncoderControl> ControlOf(CDSFormat* format)
{
    ComPtr<IMp3EncoderControl> control;
    if (!format->m_pMuxDemux)
        return control;
    const IID& iid = format->m_bVantoliMp3EncoderPresent ? IID_IVantoliMP3EncodeFilter : IID_IbnxMP3EncodeFilter;
    format->m_pMuxDemux->QueryInterface(iid, reinterpret_cast<void**>(&control));
    return control;
}

} // namespace

HRESULT CDSFormatMP3::InitWrite(IGraphBuilder* graph, CDestFile* destFile)
{
    constexpr const char* function = "bnx::CDSFormatMP3::InitWrite";
    if (!graph || !destFile)
        return E_POINTER;
    // When both encoders are present the first one wins. With neither, InitWrite succeeds without
    // adding anything, and the lack shows in SetWritePin as E_POINTER.
    const CLSID* clsid = m_bVantoliMp3EncoderPresent ? &CLSID_VantoliMP3EncodeFilter
                         : m_bBnxMp3EncoderPresent    ? &CLSID_bnxMP3EncodeFilter
                                                      : nullptr;
    if (!clsid)
        return S_OK;
    m_pMuxDemux = nullptr;
    const char* name = m_bVantoliMp3EncoderPresent ? "Vantoli MP3 Encode Filter" : "Brennix MPEG Layer-3 (LAME)";
    HRESULT hr = AddFilterByCLSID(graph, *clsid, name, &m_pMuxDemux);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kMp3LogCategory, function, "AddFilterByCLSID(pGraphBuilder, clsid, name, &m_pMuxDemux)", hr, kMp3Source);
        return hr;
    }
    ComPtr<IMp3EncoderControl> control = ControlOf(this);
    if (!control)
        return E_POINTER;
    const HRESULT named = control->SetFileName(destFile->GetDestFileName().c_str(), 0);
    if (FAILED(named)) {
        LOG_ERROR_AT(kMp3LogCategory, function, "pEncoder->SetFileName(m_pDestFile->GetDestFileName(), 0)", named, kMp3Source);
        return named;
    }
    // Tags are optional: a missing or different parameter set makes the cast null and skips them.
    // Their results are not looked at, so a refused tag does not fail the job.
    if (auto* tags = dynamic_cast<CMP3ParamSet*>(destFile->m_pFmtParamSet.get())) {
        control->SetTitle(tags->m_szTitle.c_str());
        control->SetArtist(tags->m_szArtist.c_str());
        control->SetAlbum(tags->m_szAlbum.c_str());
        control->SetYear(tags->m_iYear);
        control->SetComment(tags->m_szComment.c_str());
        // A genre of -1 stands for none chosen and is written as 12; other values pass unchanged.
        control->SetGenre(tags->m_iGenre == -1 ? kGenreOther : tags->m_iGenre);
    }
    return named;
}

HRESULT CDSFormatMP3::SetWritePin(CAVOutputStream* /*ost*/, IPin* pin, IPin** /*unused*/)
{
    constexpr const char* function = "bnx::CDSFormatMP3::SetWritePin";
    g_log.PrintA(0, kMp3LogCategory, "%s\n", function);
    if (!m_pMuxDemux)
        return E_POINTER; // no MP3 encoder installed
    ComPtr<IGraphBuilder> graph;
    HRESULT hr = GraphOf(m_pMuxDemux.Get(), &graph);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kMp3LogCategory, function, "m_pMuxDemux->QueryFilterInfo(&Info)", hr, kMp3Source);
        return hr;
    }
    // ConnectPinChain moves this pin along: it goes in as the stream's pin and comes out as the
    // encoder's output, which is joined to the renderer below.
    InOutPin pPin(pin);
    hr = ConnectPinChain(graph.Get(), m_pMuxDemux.Get(), &pPin);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kMp3LogCategory, function, "ConnectPinChain(pGraph, m_pMuxDemux, &pPin)", hr, kMp3Source);
        return hr;
    }
    ComPtr<IBaseFilter> renderer;
    hr = AddFilterByCLSID(graph.Get(), CLSID_NullRenderer, "Dummy Renderer", &renderer);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kMp3LogCategory, function, "AddFilterByCLSID(pGraph, CLSID_NullRenderer, L\"Dummy Renderer\", &pNull)",
                     hr, kMp3Source);
        return hr;
    }
    ComPtr<IPin> rendererIn;
    // Attach takes over the reference GetPin returns without counting it again.
    rendererIn.Attach(GetPin(renderer.Get(), PINDIR_INPUT));
    hr = graph->Connect(pPin.Get(), rendererIn.Get());
    if (FAILED(hr)) {
        LOG_ERROR_AT(kMp3LogCategory, function, "pGraph->Connect(pEncoderOut, pNullIn)", hr, kMp3Source);
        return hr;
    }
    // Without the control interface or audio parameters the connected encoder keeps its own
    // format, and the success of the connection is the answer.
    ComPtr<IMp3EncoderControl> control = ControlOf(this);
    if (!control || !m_pAudioParams)
        return hr;
    Mp3EncoderFormat format;
    format.sampleRate = m_pAudioParams->iSampleRate;
    format.channels = m_pAudioParams->nChannels;
    format.bitRate = m_pAudioParams->iBitRate;
    hr = control->SetFormat(&format);
    if (FAILED(hr))
        LOG_ERROR_AT(kMp3LogCategory, function, "pEncoder->SetFormat(&mp3Format)", hr, kMp3Source);
    return hr;
}

} // namespace bnx
