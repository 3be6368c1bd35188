/*
 * Sets up the writing end of a graph that produces an AVI file, then joins each output stream to
 * it. InitWrite has to succeed first: it creates the multiplexer, keeps it in m_pMuxDemux and
 * applies the destination's AVI options. SetWritePin then finds the graph again through that
 * multiplexer and extends the stream's pin through the encoder chain, in one MP3 case through a
 * timestamp corrector, and into the multiplexer. The connecting work is a free function that takes
 * the handler as a parameter, so another handler can use it under its own log names.
 */
#include "engine/dshow/DSFormatAVI.h"

#include "engine/dshow/DSCodecs.h"
#include "engine/dshow/DSWriter.h"
#include "engine/dshow/GraphUtils.h"
#include "engine/model/DestFile.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/FilterClassIds.h"
#include "engine/model/FmtParamSet.h"
#include "engine/model/GenDShowEditorParams.h"
#include "foundation/log/ErrorLine.h"
#include "foundation/log/LogClient.h"

#include <strings.h>

using namespace platform::com;
using namespace platform::dshow;

namespace bnx {

namespace {
constexpr int kAviLogCategory = 55;
constexpr const char* kAviSource = "DSFormatAVI";
constexpr const char* kAviMp3AcmCodec = "@device:cm:{33D9A761-90C8-11D0-BD43-00A0C911CE86}\\85MPEG Layer-3";
} // namespace

HRESULT CDSFormatAVI::InitWrite(IGraphBuilder* graph, CDestFile* destFile)
{
    constexpr const char* function = "bnx::CDSFormatAVI::InitWrite";
    if (!graph || !destFile)
        return E_POINTER;
    ComPtr<ICaptureGraphBuilder2> build;
    HRESULT hr = NewCaptureBuilder(graph, &build, function, kAviSource);
    if (FAILED(hr))
        return hr;
    // Drops the multiplexer of an earlier call. The new one is stored at once, so it stays in the
    // member even if a later step here fails.
    m_pMuxDemux = nullptr;
    hr = build->SetOutputFileName(&MEDIASUBTYPE_Avi, destFile->GetDestFileName().c_str(), &m_pMuxDemux, nullptr);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kAviLogCategory, function,
                     "pBuild->SetOutputFileName(&MEDIASUBTYPE_Avi, m_pDestFile->GetDestFileName(), &m_pMuxDemux, NULL)",
                     hr, kAviSource);
        return hr;
    }
    ComPtr<IConfigInterleaving> interleaving;
    hr = m_pMuxDemux.QueryInterface(&interleaving);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kAviLogCategory, function, "m_pMuxDemux->QueryInterface(IID_IConfigInterleaving, ...)", hr, kAviSource);
        return hr;
    }
    // A null parameter set or one of another type makes the cast null, and the multiplexer then
    // keeps its own settings.
    if (auto* options = dynamic_cast<CAVIParamSet*>(destFile->m_pFmtParamSet.get())) {
        ComPtr<IConfigAviMux> aviMux;
        hr = m_pMuxDemux.QueryInterface(&aviMux);
        // Each step runs only if the one before succeeded, so hr holds the first failure and a
        // single log line covers the group.
        if (SUCCEEDED(hr))
            hr = aviMux->SetMasterStream(options->m_lMasterStream);
        if (SUCCEEDED(hr))
            hr = aviMux->SetOutputCompatibilityIndex(options->m_bOutputCompatibilityIndex);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kAviLogCategory, function, "pConfigAviMux->SetMasterStream / SetOutputCompatibilityIndex", hr,
                         kAviSource);
            return hr;
        }
        // Turns milliseconds into the 100-nanosecond units of REFERENCE_TIME: 500 becomes 5000000.
        // The cast comes before the multiplication so that the product is computed in 64 bits.
        const REFERENCE_TIME interleave = REFERENCE_TIME(options->m_iInterleave) * 10000;
        const REFERENCE_TIME preroll = REFERENCE_TIME(options->m_iPreroll) * 10000;
        hr = interleaving->put_Interleaving(&interleave, &preroll);
        if (SUCCEEDED(hr))
            hr = interleaving->put_Mode(InterleavingMode(options->m_iInterleavingMode));
        if (FAILED(hr)) {
            LOG_ERROR_AT(kAviLogCategory, function, "pConfigInterleaving->put_Interleaving / put_Mode", hr, kAviSource);
            return hr;
        }
    }
    // The values read back are not used further, but a failure to read them is returned and makes
    // InitWrite fail.
    REFERENCE_TIME interleave = 0, preroll = 0;
    InterleavingMode mode = INTERLEAVE_NONE;
    hr = interleaving->get_Interleaving(&interleave, &preroll);
    if (SUCCEEDED(hr))
        hr = interleaving->get_Mode(&mode);
    if (FAILED(hr))
        LOG_ERROR_AT(kAviLogCategory, function, "pConfigInterleaving->get_Interleaving / get_Mode", hr, kAviSource);
    return hr;
}

// Shared with the DivX media handler, whose streams connect the same way.
HRESULT SetAviWritePin(CDSFormat* format, const char* function, const char* source, CAVOutputStream* ost, IPin* pin)
{
    g_log.PrintA(0, kAviLogCategory, "%s\n", function);
    ComPtr<IGraphBuilder> graph;
    HRESULT hr = CDSFormat::GraphOf(format->m_pMuxDemux.Get(), &graph);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kAviLogCategory, function, "m_pMuxDemux->QueryFilterInfo(&Info)", hr, source);
        return hr;
    }
    // Acts as a cursor with its own reference: each connecting step moves it to the new free
    // output, while the caller's pin pointer stays unchanged.
    InOutPin pPin(pin);
    hr = format->ProcessEncoder(ost, graph.Get(), &pPin);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kAviLogCategory, function, "ProcessEncoder(ost, pGraph, &pPin)", hr, source);
        return hr;
    }
    if (ost && ost->GetStreamType() == STREAM_TYPE_AUDIO && gDShowEditorParams.m_bMP3EncAVIMuxing) {
        auto* stream = dynamic_cast<CDSAudioOutputStream*>(ost);
        auto* codec = stream ? dynamic_cast<CDSAudioCodec*>(stream->m_pCodec) : nullptr;
        // strcasecmp gives 0 for names equal apart from case, so just this one codec gets the
        // corrector; other audio goes straight to the multiplexer.
        if (codec && strcasecmp(codec->GetParsableName().c_str(), kAviMp3AcmCodec) == 0) {
            g_log.PrintA(1, kAviLogCategory, "WARNING: AudioPTSCorrector workaround for mp3 encoder --> avi muxer\n");
            // The encoder stamps its frames by the uncompressed input, so the multiplexer would
            // interleave by times that drift from the audio it holds; the corrector lays them
            // end to end. A new corrector has flags 0 and start count 0, which is all this
            // placement sets.
            ComPtr<IBaseFilter> corrector;
            hr = AddFilterByCLSID(graph.Get(), CLSID_AudioPTSCorrector, "AudioPTSCorrector 4 mp3Enc_in_avi", &corrector);
            if (FAILED(hr)) {
                LOG_ERROR_AT(kAviLogCategory, function, "new CAudioPTSCorrector(...)", hr, source);
                return hr;
            }
            // Must come after ProcessEncoder and before the multiplexer is connected, since the
            // corrector has to work on encoded frames.
            hr = ConnectPinChain(graph.Get(), corrector.Get(), &pPin);
            if (FAILED(hr)) {
                LOG_ERROR_AT(kAviLogCategory, function, "ConnectPinChain(pGraph, pAudioPTSCorrector, &pPin)", hr, source);
                return hr;
            }
        }
    }
    hr = ConnectPinChain(graph.Get(), format->m_pMuxDemux.Get(), &pPin);
    if (FAILED(hr))
        LOG_ERROR_AT(kAviLogCategory, function, "ConnectPinChain(pGraph, m_pMuxDemux, &pPin)", hr, source);
    return hr;
}

HRESULT CDSFormatAVI::SetWritePin(CAVOutputStream* ost, IPin* pin, IPin** /*unused*/)
{
    return SetAviWritePin(this, "bnx::CDSFormatAVI::SetWritePin", kAviSource, ost, pin);
}

} // namespace bnx
