/*
 * Writes a destination's streams to separate files, one sink filter for each stream that is not
 * skipped and has encoder parameters. InitWrite fills the sink slots from the front in stream-type
 * order and gives each sink its file name; SetWritePin later uses an output stream's m_iIndex to
 * pick the slot and connects the upstream pin to it. The two agree only while m_iIndex counts the
 * same streams in the same order. InitWrite has to run first, since an empty slot makes
 * SetWritePin do nothing.
 */
#include "engine/dshow/DSFormatRaw.h"

#include "engine/dshow/GraphUtils.h"
#include "engine/model/AVWriter.h"
#include "engine/model/DestFile.h"
#include "engine/model/DestStreamDef.h"
#include "engine/model/EngineDefs.h"
#include "foundation/log/ErrorLine.h"
#include "foundation/log/LogClient.h"
#include "platform/dshow/ffmpeg/WriterFilters.h"

#include <filesystem>
#include <set>
#include <system_error>

using namespace platform::com;
using namespace platform::dshow;

namespace bnx {

namespace {

constexpr int kRawLogCategory = 55;
constexpr const char* kRawSource = "DSFormatRaw";

// The destination without its extension (the last "." of the last path component).
std::string Stem(const std::string& path)
{
    // A dot before the last slash belongs to a folder name: "/out.d/clip" has its dot at 4 and its
    // slash at 6 and comes back whole, while "/out/clip.mpg" gives "/out/clip".
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return path;
    return path.substr(0, dot);
}

// `wanted`, or the first "<stem>(n)<ext>" that neither exists nor was chosen already.
std::string FreeName(const std::string& wanted, const std::set<std::string>& taken)
{
    std::error_code ec;
    // The error_code overload reports a failed lookup as false instead of throwing, so such a name
    // counts as free.
    auto isFree = [&](const std::string& name) { return !taken.count(name) && !std::filesystem::exists(name, ec); };
    if (isFree(wanted))
        return wanted;
    const std::string stem = Stem(wanted), ext = wanted.substr(stem.size());
    // If "/v/a.m2v" is in use, "/v/a(1).m2v" is tried next, and so on up to 9999. After that the
    // empty result tells InitWrite to give up.
    for (int n = 1; n < 10000; ++n) {
        const std::string name = stem + "(" + std::to_string(n) + ")" + ext;
        if (isFree(name))
            return name;
    }
    return {};
}

} // namespace

CDSFormatRaw::~CDSFormatRaw()
{
    for (auto& sink : m_pSinkFilters)
        sink = nullptr;
}

HRESULT CDSFormatRaw::InitWrite(IGraphBuilder* graph, CDestFile* destFile)
{
    constexpr const char* function = "bnx::CDSFormatRaw::InitWrite";
    if (!graph || !destFile)
        return E_POINTER;
    const std::string stem = Stem(destFile->GetDestFileName());
    // Holds the names given out in this call, because a sink's file need not be on disk yet when
    // the next name is chosen.
    std::set<std::string> taken;
    m_FileNames.clear();
    HRESULT hr = S_OK;
    int k = 0;
    int others = 0;
    for (int32_t type = 0; type < STREAM_TYPE_COUNT; ++type) {
        CDestStreamDef* def = destFile->FindStreamDef(type);
        if (!def || def->m_bSkip || !def->GetEncoderParamSet())
            continue;
        hr = AddFilterByCLSID(graph, CLSID_ESF, "File Sinker", &m_pSinkFilters[size_t(k)]);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kRawLogCategory, function,
                         "AddFilterByCLSID(pGraphBuilder, CLSID_ESF, L\"File Sinker\", &m_pSinkFilters[k])", hr, kRawSource);
            return hr;
        }
        ComPtr<IFileSinkFilter> sink;
        hr = m_pSinkFilters[size_t(k)].QueryInterface(&sink);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kRawLogCategory, function, "m_pSinkFilters[k]->QueryInterface(IID_IFileSinkFilter, ...)", hr,
                         kRawSource);
            return hr;
        }
        // One name per stream: the video stream gets .m2v, the others .m2a, -1.m2a, -2.m2a...
        std::string wanted = stem;
        // The counter is tested before it is raised: the first non-video stream sees 0 and gets no
        // number, the second sees 1 and gets "-1".
        if (type == STREAM_TYPE_VIDEO)
            wanted += ".m2v";
        else
            wanted += (others++ ? "-" + std::to_string(others - 1) : std::string()) + ".m2a";
        const std::string name = FreeName(wanted, taken);
        if (name.empty())
            return HRESULT_FROM_WIN32(80); // the file exists
        taken.insert(name);
        m_FileNames.push_back(name);
        g_log.PrintA(0, kRawLogCategory, "CDSFormatRaw::InitWrite: stream type %d -> %s\n", type, name.c_str());
        hr = sink->SetFileName(name.c_str(), nullptr);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kRawLogCategory, function, "pSink->SetFileName(szFileName, NULL)", hr, kRawSource);
            return hr;
        }
        ++k;
    }
    // A destination without a stream to write ends here with S_OK and an empty name list.
    return hr;
}

HRESULT CDSFormatRaw::SetWritePin(CAVOutputStream* ost, IPin* pin, IPin** /*unused*/)
{
    constexpr const char* function = "bnx::CDSFormatRaw::SetWritePin";
    // A stream without a sink is no error: its pin stays unconnected and the caller sees success.
    if (!ost || ost->m_iIndex < 0 || ost->m_iIndex >= int32_t(m_pSinkFilters.size()) || !m_pSinkFilters[size_t(ost->m_iIndex)])
        return S_OK;
    IBaseFilter* sink = m_pSinkFilters[size_t(ost->m_iIndex)].Get();
    ComPtr<IGraphBuilder> graph;
    HRESULT hr = GraphOf(sink, &graph);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kRawLogCategory, function, "m_pSinkFilters[i]->QueryFilterInfo(&Info)", hr, kRawSource);
        return hr;
    }
    InOutPin pPin(pin);
    hr = ConnectPinChain(graph.Get(), sink, &pPin);
    if (FAILED(hr))
        LOG_ERROR_AT(kRawLogCategory, function, "ConnectPinChain(pGraph, m_pSinkFilters[i], &pPin)", hr, kRawSource);
    return hr;
}

} // namespace bnx
