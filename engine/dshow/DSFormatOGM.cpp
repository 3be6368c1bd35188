/*
 * Writes OGM files through the OggDS DirectShow filters and tells whether those filters are
 * installed. The existence checks share one helper that creates the filter and lets it go again,
 * without touching a graph. InitWrite builds the end of the writing graph, a multiplexer joined to
 * a file writer, and keeps the multiplexer in m_pMuxDemux. GetVersion reads the version from the
 * filter library in the system directory.
 */
#include "engine/dshow/DSFormatOGM.h"

#include "engine/dshow/GraphUtils.h"
#include "engine/model/DestFile.h"
#include "foundation/log/ErrorLine.h"
#include "foundation/log/LogClient.h"
#include "foundation/sys/SystemHelpers.h"
#include "platform/dshow/ffmpeg/EncoderInterfaces.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/dshow/ffmpeg/WriterFilters.h"
#include "platform/win/Folders.h"

#include <exception>
#include <filesystem>

using namespace platform::com;
using namespace platform::dshow;

namespace bnx {

namespace {
constexpr int kOgmLogCategory = 55;
constexpr const char* kOgmSource = "DSFormatOGM";
constexpr const char* kOgmFunction = "bnx::CDSFormatOGM::InitWrite";

// Creating the object is the test: success means that the filter is registered and can be loaded.
// The instance is released on return. The caller passes its own function name and expression, so
// an absent filter is logged under the check that asked.
HRESULT FilterExists(REFCLSID clsid, const char* function, const char* expression)
{
    ComPtr<IBaseFilter> filter;
    HRESULT hr = E_FAIL;
    try {
        hr = filter.CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER);
    } catch (const std::exception&) {
        // A filter that faults while it is made cannot be used: it counts as absent.
        hr = E_UNEXPECTED;
    }
    if (FAILED(hr))
        LOG_ERROR_AT(kOgmLogCategory, function, expression, hr, kOgmSource);
    return hr;
}

} // namespace

HRESULT CDSFormatOGM::OggSplitterExists()
{
    return FilterExists(CLSID_OggDSSplitter, "bnx::CDSFormatOGM::OggSplitterExists",
                        "hr = CoCreateInstance(CLSID_OggDSSplitter , NULL, CLSCTX_INPROC_SERVER, IID_IBaseFilter, "
                        "reinterpret_cast<void**>(&pFilter))");
}

// Asks for the same class that InitWrite adds, so a failure here means that InitWrite can be
// expected to fail at its multiplexer.
HRESULT CDSFormatOGM::OggMuxerExists()
{
    return FilterExists(CLSID_OggDSMux, "bnx::CDSFormatOGM::OggMuxerExists",
                        "hr = CoCreateInstance(CLSID_OggDSMux , NULL, CLSCTX_INPROC_SERVER, IID_IBaseFilter, "
                        "reinterpret_cast<void**>(&pFilter))");
}

// InitWrite does not need this encoder, so its absence does not show there.
HRESULT CDSFormatOGM::IsVorbisEncoderExist()
{
    return FilterExists(CLSID_OggDSVorbisEnc, "bnx::CDSFormatOGM::IsVorbisEncoderExist",
                        "hr = CoCreateInstance(CLSID_OggDSVorbisEnc , NULL, CLSCTX_INPROC_SERVER, IID_IBaseFilter, "
                        "reinterpret_cast<void**>(&pFilter))");
}

HRESULT CDSFormatOGM::IsVorbisDecoderExist()
{
    return FilterExists(CLSID_OggDSVorbisDec, "bnx::CDSFormatOGM::IsVorbisDecoderExist",
                        "hr = CoCreateInstance(CLSID_OggDSVorbisDec , NULL, CLSCTX_INPROC_SERVER, IID_IBaseFilter, "
                        "reinterpret_cast<void**>(&pFilter))");
}

// Writes to version only when one was read, so the caller's text survives a missing library. The
// return value is the length of the system directory's path and does not tell whether a version
// was found.
int CDSFormatOGM::GetVersion(std::string& version)
{
    const std::filesystem::path system = platform::win::GetSystemDirectory();
    const std::string file = (system / "OggDS.dll").string();
    std::error_code ec;
    std::string text;
    // The product version is asked for only when the first lookup gives nothing.
    if (std::filesystem::is_regular_file(file, ec) &&
        (GetDllVersionString(file, text) || GetFileProductVersion(file, text)))
        version = text;
    return static_cast<int>(system.string().size());
}

HRESULT CDSFormatOGM::InitWrite(IGraphBuilder* graph, CDestFile* destFile)
{
    if (!graph || !destFile)
        return E_POINTER;
    ComPtr<ICaptureGraphBuilder2> build;
    HRESULT hr = NewCaptureBuilder(graph, &build, kOgmFunction, kOgmSource);
    if (FAILED(hr))
        return hr;
    // Drops the multiplexer of an earlier call before the pointer receives the new one.
    m_pMuxDemux = nullptr;
    hr = AddFilterByCLSID(graph, CLSID_OggDSMux, "OggDS Multiplexer", &m_pMuxDemux);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kOgmLogCategory, kOgmFunction,
                     "CoCreateInstance(CLSID_OggDSMux, NULL, CLSCTX_INPROC_SERVER, IID_IBaseFilter, (void**)&m_pMuxDemux)", hr,
                     kOgmSource);
        return hr;
    }
    ComPtr<IBaseFilter> writer;
    hr = AddFilterByCLSID(graph, CLSID_FileWriter, "File Writer", &writer);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kOgmLogCategory, kOgmFunction,
                     "AddFilterByCLSID(pGraphBuilder, CLSID_FileWriter, L\"File Writer\", &pFileWriter)", hr,
                     kOgmSource);
        return hr;
    }
    // The writer gets its file name before it is joined to the multiplexer.
    hr = SetSinkFileName(writer.Get(), destFile->GetDestFileName(), kOgmFunction, kOgmSource);
    if (FAILED(hr))
        return hr;
    // Joins the multiplexer's output to the writer; a failure is logged and returned, with both
    // filters still in the graph.
    hr = build->RenderStream(nullptr, nullptr, m_pMuxDemux.Get(), nullptr, writer.Get());
    if (FAILED(hr)) {
        LOG_ERROR_AT(kOgmLogCategory, kOgmFunction, "pBuild->RenderStream(NULL,NULL,m_pMuxDemux, NULL, pFileWriter)", hr,
                     kOgmSource);
    }
    return hr;
}

} // namespace bnx
