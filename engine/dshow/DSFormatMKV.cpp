#include "engine/dshow/DSFormatMKV.h"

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
constexpr const char* kSource = "DSFormatMKV";
constexpr const char* kFunction = "bnx::CDSFormatMKV::InitWrite";
} // namespace

CDSFormatMKV::CDSFormatMKV(CExtAudioInfo* audioParams, CExtVideoInfo* videoParams) : CDSFormat(audioParams, videoParams)
{
    g_log.PrintA(0, kLogCategory, "CDSFormatMKV::CDSFormatMKV\n");
}

CDSFormatMKV::~CDSFormatMKV()
{
    g_log.PrintA(0, kLogCategory, "CDSFormatMKV::~CDSFormatMKV\n");
}

HRESULT CDSFormatMKV::InitWrite(IGraphBuilder* graph, CDestFile* destFile)
{
    g_log.PrintA(0, kLogCategory, "CDSFormatMKV::InitWrite\n");
    if (!graph || !destFile)
        return E_POINTER;
    ComPtr<ICaptureGraphBuilder2> build;
    HRESULT hr = NewCaptureBuilder(graph, &build, kFunction, kSource);
    if (FAILED(hr))
        return hr;
    m_pMuxDemux = nullptr;
    hr = AddFilterByCLSID(graph, CLSID_MatroskaMuxer1009, "Matroska Muxer", &m_pMuxDemux);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, kFunction,
                     "AddFilterByCLSID(pGraphBuilder, CLSID_MatroskaMuxer1009, L\"Matroska Muxer\", &m_pMuxDemux)", hr,
                     kSource);
        return hr;
    }
    ComPtr<IBaseFilter> writer;
    hr = AddFilterByCLSID(graph, CLSID_FileWriter, "Matroska File Writer", &writer);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, kFunction,
                     "AddFilterByCLSID(pGraphBuilder, CLSID_FileWriter, L\"Matroska File Writer\", &pFileWriter)", hr,
                     kSource);
        return hr;
    }
    hr = build->RenderStream(nullptr, nullptr, m_pMuxDemux.Get(), nullptr, writer.Get());
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, kFunction, "pBuild->RenderStream(NULL,NULL,m_pMuxDemux, NULL, pFileWriter)", hr,
                     kSource);
        return hr;
    }
    return SetSinkFileName(writer.Get(), destFile->GetDestFileName(), kFunction, kSource);
}

} // namespace bnx
