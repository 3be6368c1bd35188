/*
 * Writes DivX media by loading the multiplexer filter from a library, adding it to the caller's
 * graph and naming the output file through its file sink interface. InitWrite must succeed first,
 * as it puts the multiplexer into m_pMuxDemux; SetWritePin then passes each stream to the linking
 * code shared with the AVI handler.
 */
#include "engine/dshow/DSFormatDMF.h"

#include "engine/dshow/GraphUtils.h"
#include "engine/model/DestFile.h"
#include "foundation/log/ErrorLine.h"

using namespace platform::com;
using namespace platform::dshow;

namespace bnx {

// Declared by hand, so this signature must match the definition exactly or the program won't link.
HRESULT SetAviWritePin(CDSFormat* format, const char* function, const char* source, CAVOutputStream* ost, IPin* pin);

namespace {
constexpr int kDmfLogCategory = 55;
constexpr const char* kDmfSource = "DSFormatDMF";
constexpr CLSID CLSID_DivXMux = MakeGuid("FCD2809E-4ACC-4AE8-BE20-E899207436F0");
constexpr IID IID_IDivXMux = MakeGuid("748740A1-D715-4366-90E3-CDEAAE39AB0A");
} // namespace

HRESULT CDSFormatDMF::InitWrite(IGraphBuilder* graph, CDestFile* destFile)
{
    constexpr const char* function = "bnx::CDSFormatDMF::InitWrite";
    if (!graph || !destFile)
        return E_POINTER;
    ComPtr<ICaptureGraphBuilder2> build;
    HRESULT hr = NewCaptureBuilder(graph, &build, function, kDmfSource);
    if (FAILED(hr))
        return hr;
    // The library lies beside the program (never the current folder); it is not installed, so
    // this is where DivX media output ends.
    ComPtr<IBaseFilter> mux;
    void* module = nullptr;
    hr = LoadFilterFromLibrary("DivXDSFilters/DivXMux.ax", CLSID_DivXMux, &mux, &module);
    if (FAILED(hr) || !mux) {
        // A load that succeeds without giving a filter becomes E_FAIL, so the caller never goes on
        // with an empty m_pMuxDemux.
        FreeFilterLibrary(module);
        return FAILED(hr) ? hr : E_FAIL;
    }
    m_pMuxDemux = mux;
    hr = graph->AddFilter(m_pMuxDemux.Get(), "DivX Muxirishe");
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDmfLogCategory, function, "pGraphBuilder->AddFilter(m_pMuxDemux, L\"DivX Muxirishe\")", hr, kDmfSource);
        return hr;
    }
    ComPtr<IFileSinkFilter> sink;
    hr = m_pMuxDemux.QueryInterface(&sink);
    // Without IFileSinkFilter the name is not set, and hr carries that failure to the check below.
    if (SUCCEEDED(hr)) {
        AM_MEDIA_TYPE none{};
        hr = sink->SetFileName(destFile->GetDestFileName().c_str(), &none);
    }
    if (FAILED(hr)) {
        LOG_ERROR_AT(kDmfLogCategory, function, "pSink->SetFileName(m_pDestFile->GetDestFileName(), &mt)", hr, kDmfSource);
        return hr;
    }
    ComPtr<IUnknown> divx;
    // Nothing is called on this interface; asking for it makes InitWrite fail for a filter that
    // doesn't offer it.
    hr = m_pMuxDemux->QueryInterface(IID_IDivXMux, reinterpret_cast<void**>(&divx));
    if (FAILED(hr))
        LOG_ERROR_AT(kDmfLogCategory, function, "m_pMuxDemux->QueryInterface(IID_IDivXMux, ...)", hr, kDmfSource);
    return hr;
}

HRESULT CDSFormatDMF::SetWritePin(CAVOutputStream* ost, IPin* pin, IPin** /*unused*/)
{
    return SetAviWritePin(this, "bnx::CDSFormatDMF::SetWritePin", kDmfSource, ost, pin);
}

} // namespace bnx
