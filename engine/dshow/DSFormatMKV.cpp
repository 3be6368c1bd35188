/*
 * Builds the tail of a Matroska writing graph: multiplexer, file writer and the link between them.
 * InitWrite is the one step of its own; it leaves the multiplexer in m_pMuxDemux, where the later
 * stream connections find it, while the writer is held only by the graph once the method returns.
 * Each step needs the one before, and the first failure ends the method with the filters added so
 * far still in the graph.
 */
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
constexpr int kMkvLogCategory = 55;
constexpr const char* kMkvSource = "DSFormatMKV";
constexpr const char* kMkvFunction = "bnx::CDSFormatMKV::InitWrite";
} // namespace

CDSFormatMKV::CDSFormatMKV(CExtAudioInfo* audioParams, CExtVideoInfo* videoParams) : CDSFormat(audioParams, videoParams)
{
    g_log.PrintA(0, kMkvLogCategory, "CDSFormatMKV::CDSFormatMKV\n");
}

CDSFormatMKV::~CDSFormatMKV()
{
    g_log.PrintA(0, kMkvLogCategory, "CDSFormatMKV::~CDSFormatMKV\n");
}

HRESULT CDSFormatMKV::InitWrite(IGraphBuilder* graph, CDestFile* destFile)
{
    g_log.PrintA(0, kMkvLogCategory, "CDSFormatMKV::InitWrite\n");
    if (!graph || !destFile)
        return E_POINTER;
    ComPtr<ICaptureGraphBuilder2> build;
    HRESULT hr = NewCaptureBuilder(graph, &build, kMkvFunction, kMkvSource);
    if (FAILED(hr))
        return hr;
    // Drops the multiplexer of an earlier call before the slot is filled again.
    m_pMuxDemux = nullptr;
    hr = AddFilterByCLSID(graph, CLSID_MatroskaMuxer1009, "Matroska Muxer", &m_pMuxDemux);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kMkvLogCategory, kMkvFunction,
                     "AddFilterByCLSID(pGraphBuilder, CLSID_MatroskaMuxer1009, L\"Matroska Muxer\", &m_pMuxDemux)", hr,
                     kMkvSource);
        return hr;
    }
    ComPtr<IBaseFilter> writer;
    hr = AddFilterByCLSID(graph, CLSID_FileWriter, "Matroska File Writer", &writer);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kMkvLogCategory, kMkvFunction,
                     "AddFilterByCLSID(pGraphBuilder, CLSID_FileWriter, L\"Matroska File Writer\", &pFileWriter)", hr,
                     kMkvSource);
        return hr;
    }
    // The multiplexer itself is the source here, so the null category and media type mean its
    // output pin is taken as it is and joined to the writer.
    hr = build->RenderStream(nullptr, nullptr, m_pMuxDemux.Get(), nullptr, writer.Get());
    if (FAILED(hr)) {
        LOG_ERROR_AT(kMkvLogCategory, kMkvFunction, "pBuild->RenderStream(NULL,NULL,m_pMuxDemux, NULL, pFileWriter)", hr,
                     kMkvSource);
        return hr;
    }
    // The name is given last, and its result is the result of InitWrite: a destination that is
    // refused fails the set-up.
    return SetSinkFileName(writer.Get(), destFile->GetDestFileName(), kMkvFunction, kMkvSource);
}

} // namespace bnx
