#include "engine/dshow/DSFormatOGM.h"

#include "engine/dshow/GraphUtils.h"
#include "engine/model/DestFile.h"
#include "foundation/log/ErrorLine.h"
#include "foundation/log/LogClient.h"
#include "platform/dshow/ffmpeg/WriterFilters.h"

using namespace platform::com;
using namespace platform::dshow;

namespace bnx {

namespace {
constexpr int kLogCategory = 55;
constexpr const char* kSource = "DSFormatOGM";
constexpr const char* kFunction = "bnx::CDSFormatOGM::InitWrite";
} // namespace

HRESULT CDSFormatOGM::InitWrite(IGraphBuilder* graph, CDestFile* destFile)
{
    if (!graph || !destFile)
        return E_POINTER;
    ComPtr<ICaptureGraphBuilder2> build;
    HRESULT hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                                  reinterpret_cast<void**>(&build));
    if (SUCCEEDED(hr))
        hr = build->SetFiltergraph(graph);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, kFunction, "pBuild->SetFiltergraph(pGraphBuilder)", hr, kSource);
        return hr;
    }
    m_pMuxDemux = nullptr;
    hr = AddFilterByCLSID(graph, CLSID_OggDSMux, "OggDS Multiplexer", &m_pMuxDemux);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, kFunction,
                     "CoCreateInstance(CLSID_OggDSMux, NULL, CLSCTX_INPROC_SERVER, IID_IBaseFilter, (void**)&m_pMuxDemux)", hr,
                     kSource);
        return hr;
    }
    ComPtr<IBaseFilter> writer;
    hr = AddFilterByCLSID(graph, CLSID_FileWriter, "File Writer", &writer);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, kFunction,
                     "AddFilterByCLSID(pGraphBuilder, CLSID_FileWriter, L\"File Writer\", &pFileWriter)", hr,
                     kSource);
        return hr;
    }
    ComPtr<IFileSinkFilter> sink;
    hr = writer.QueryInterface(&sink);
    if (SUCCEEDED(hr))
        hr = sink->SetFileName(destFile->GetDestFileName().c_str(), nullptr);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, kFunction, "hr =pSink->SetFileName(m_pDestFile->GetDestFileName(), NULL)", hr,
                     kSource);
        return hr;
    }
    hr = build->RenderStream(nullptr, nullptr, m_pMuxDemux.Get(), nullptr, writer.Get());
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, kFunction, "pBuild->RenderStream(NULL,NULL,m_pMuxDemux, NULL, pFileWriter)", hr,
                     kSource);
    }
    return hr;
}

} // namespace bnx
