#include "engine/dshow/DSFormat.h"

#include "engine/dshow/GraphUtils.h"
#include "engine/model/StreamInfo.h"
#include "foundation/log/ErrorLine.h"

using namespace platform::com;
using namespace platform::dshow;

namespace bnx {

namespace {

constexpr int kLogCategory = 55;
constexpr const char* kSource = "DSFormat";

bool IsTwoPassIndex(int32_t index)
{
    return index == 1 || index == 3 || index == 4;
}

} // namespace

// ---- CDSInputStream ----

CDSInputStream::~CDSInputStream() = default;

HRESULT CDSInputStream::SetPin(IPin* pin)
{
    m_pPin = pin;
    return S_OK;
}

// ---- CDSFormat ----

CDSFormat::CDSFormat(CExtAudioInfo* audioParams, CExtVideoInfo* videoParams)
    : m_pAudioParams(audioParams), m_pVideoParams(videoParams)
{
    g_log.PrintA(0, kLogCategory, "\t\t\t* CDSFormat::CDSFormat: BEGIN\n");
    g_log.PrintA(0, kLogCategory, "\t\t\t* CDSFormat::CDSFormat: END\n");
}

CDSFormat::~CDSFormat()
{
    m_pVidEnc.Release();
    m_pMuxDemux.Release();
}

HRESULT CDSFormat::SetStreamMap(DSStreamMap* streamMap)
{
    if (!streamMap)
        return E_POINTER;
    m_pStreamMap = streamMap;
    return S_OK;
}

int CDSFormat::IsMultiPass() const
{
    if (m_pAudioParams && IsTwoPassIndex(m_pAudioParams->iBitRateMode))
        return 1;
    if (m_pVideoParams && IsTwoPassIndex(m_pVideoParams->iBitRateMode))
        return 1;
    return 0;
}

HRESULT CDSFormat::QueryBaseFilter(IUnknown* unknown, IBaseFilter** ppFilter)
{
    if (!ppFilter)
        return E_POINTER;
    *ppFilter = nullptr;
    if (!unknown)
        return E_POINTER;
    return unknown->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(ppFilter));
}

HRESULT CDSFormat::InitWrite(IGraphBuilder* /*graph*/, CDestFile* /*destFile*/)
{
    return S_OK;
}

HRESULT CDSFormat::ProcessEncoder(CAVOutputStream* /*ost*/, IGraphBuilder* /*graph*/, IPin** /*ppPin*/)
{
    return E_NOTIMPL;
}

int CDSFormat::NeedsInternalPass()
{
    return 0;
}

HRESULT CDSFormat::BeginInternalPass(int /*pass*/)
{
    return E_UNEXPECTED;
}

HRESULT CDSFormat::AbortInternalPass()
{
    return E_UNEXPECTED;
}

HRESULT CDSFormat::BeginNPassWriting()
{
    return E_UNEXPECTED;
}

HRESULT CDSFormat::EndNPassWriting()
{
    return S_OK;
}

// Filled in with the source graph and the stream map.
HRESULT CDSFormat::BuildSrcGraph(const std::string& /*srcFile*/, IGraphBuilder* /*graph*/, IBaseFilter** /*ppSplitter*/)
{
    return E_NOTIMPL;
}

HRESULT CDSFormat::ProbeFileForStream(CSrcFile* /*srcFile*/, CDSEngine* /*engine*/)
{
    m_bProbing = 1;
    return E_NOTIMPL;
}

HRESULT CDSFormat::InitRead(IGraphBuilder* /*graph*/)
{
    m_bProbing = 0;
    return E_NOTIMPL;
}

HRESULT CDSFormat::SetWritePin(CAVOutputStream* /*ost*/, IPin* /*pin*/, IPin** /*unused*/)
{
    return E_NOTIMPL;
}

HRESULT CDSFormat::GetNextOutputPinProperty(IPin* /*splitterPin*/, void** /*ppHeader*/)
{
    return E_NOTIMPL;
}

HRESULT CDSFormat::CreateWMAsfReaderFilter(const std::string& /*srcFile*/, IGraphBuilder* /*graph*/)
{
    return E_NOTIMPL;
}

HRESULT CDSFormat::LoadFilterFromLibrary(const std::string& /*library*/, REFCLSID /*clsid*/, IBaseFilter** /*ppFilter*/,
                                         void** /*ppModule*/)
{
    return E_NOTIMPL;
}

void CDSFormat::FreeFilterLibrary(void* /*module*/) {}

HRESULT CDSFormat::BuildSrcGraphAndStreamMap(const std::string& /*srcFile*/, IGraphBuilder* /*graph*/,
                                             IBaseFilter** /*ppSplitter*/, CDSEngine* /*engine*/)
{
    return E_NOTIMPL;
}

HRESULT CDSFormat::BuildStreamMap(IBaseFilter* /*splitter*/, int32_t /*formatId*/, CDSEngine* /*engine*/)
{
    return E_NOTIMPL;
}

HRESULT CDSFormat::CheckStreamStatus(IGraphBuilder* /*graph*/, CSrcStream* /*srcStream*/,
                                     CDSInputStream* /*inputStream*/, IPin* /*pin*/, bool /*mapped*/)
{
    return E_NOTIMPL;
}

// The engine's side of probing: its RegisterInputCodec replaces this once the engine exists.
CAVFormat* CDSFormat::RegisterSourceCodec(CDSEngine* /*engine*/, const SourceCodec& /*codec*/, int32_t /*formatId*/)
{
    return nullptr;
}

int RemoveDownstreamChain(IPin* /*pin*/, IGraphBuilder* /*graph*/)
{
    return 1;
}

std::string GetVideoCodecName(const GUID& /*subtype*/)
{
    return {};
}

std::string GetAudioCodecName(const GUID& /*subtype*/)
{
    return {};
}

} // namespace bnx
