/*
 * Builds the engines from a table of makers and then routes each job to one of them. Probing walks
 * the engines in order until one accepts the file; reading and writing pick an engine by the id in
 * the file's format, with one exception for DVD audio. Readers and writers of the DirectShow
 * engine offer their filter face themselves, while those of other engines are wrapped in a generic
 * source or muxer filter. The engine list is filled in the constructor and emptied only in the
 * destructor, so lookups take no lock here.
 */
#include "engine/factory/EngineFactory.h"

#include "engine/dshow/DSEngine.h"
#include "engine/dshow/DSReader.h"
#include "engine/dshow/DSWriter.h"
#include "engine/dshow/GraphUtils.h"
#include "engine/model/AVReader.h"
#include "engine/model/AVWriter.h"
#include "engine/model/DestFile.h"
#include "engine/model/DestStreamDef.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/GenDShowEditorParams.h"
#include "engine/model/SrcFile.h"
#include "engine/model/StreamInfo.h"
#include "engines/nec/NECMpeg2Engine.h"
#include "engines/quicktime/QuickTimeEngine.h"
#include "engines/realmedia/RealMediaEngine.h"
#include "foundation/log/LogClient.h"
#include "graphs/GenDShowMuxer.h"
#include "graphs/GenDShowSource.h"
#include "platform/dshow/DShow.h"

#include <new>

namespace bnx {

using namespace platform::com;
using namespace platform::dshow;

namespace {

constexpr int kFactoryCategory = 30;

// The non-throwing new gives null when memory runs out, and the factory's constructor skips that
// row.
template <class T> std::function<CAVEngine*()> Maker()
{
    return [] { return static_cast<CAVEngine*>(new (std::nothrow) T); };
}

// A generic filter (the source hosting a reader, the muxer a writer of another engine) made by
// `make` into the graph, which holds the filter: only its face is handed on.
template <class Hosted, class Face>
HRESULT MakeHostingFilter(HRESULT (*make)(Hosted*, IFilterGraph*, Face**, IBaseFilter**), Hosted* hosted,
                          IFilterGraph* graph, Face** face)
{
    *face = nullptr;
    IBaseFilter* filter = nullptr;
    const HRESULT hr = make(hosted, graph, face, &filter);
    // The reference that came with the filter is dropped whatever the result, which leaves the
    // graph as its holder.
    if (filter)
        filter->Release();
    return hr;
}

// The DirectShow faces of the DirectShow engine's own readers and writers (CDSReader and
// CDSWriter objects).
IDSReader* AsDSReader(CAVReader* reader) { return dynamic_cast<CDSReader*>(reader); }
// An object of another class gives null, which the callers answer by destroying it and returning
// E_UNEXPECTED.
IDSWriter* AsDSWriter(CAVWriter* writer) { return dynamic_cast<CDSWriter*>(writer); }

void EmptyGraph(IGraphBuilder* graph)
{
    if (graph)
        FreeAllFilters(graph);
}

} // namespace

// The order is the probing order, so the DirectShow engine is asked first about a file. Only the
// NEC row is not merged: its formats stay out of the Copy lists, yet FindEngine still finds it.
std::vector<EngineMaker> DefaultEngineMakers()
{
    return {
        {ENGINE_ID_DSHOW, "Failed to initialize DShow engine: ", true, Maker<CDSEngine>()},
        {ENGINE_ID_NECMPEG2, "Failed to initialize NEC MPEG2 engine: ", false, Maker<NECMpeg2Engine>()},
        {ENGINE_ID_QUICKTIME, "Failed to initialize QuickTime engine: ", true, Maker<QuickTimeEngine>()},
        {ENGINE_ID_REALMEDIA, "Failed to initialize RealMedia engine: ", true, Maker<RealMediaEngine>()},
    };
}

CEngineFactory::CEngineFactory(std::vector<EngineMaker> makers)
{
    // The program shows its wait cursor around the first GetEngineFactory call.
    gDShowEditorParams.Load();
    for (const EngineMaker& maker : makers) {
        // Calling an empty std::function would throw, so a row without a maker is treated like a
        // failed allocation.
        std::unique_ptr<CAVEngine> engine(maker.make ? maker.make() : nullptr);
        if (!engine) {
            g_log.PrintA(9, kFactoryCategory, "%s%d", maker.failText, static_cast<int>(E_OUTOFMEMORY));
            continue;
        }
        const int32_t rc = engine->Init();
        // Only negative results are failures: 2 keeps the engine, -18 drops it. A dropped engine
        // is deleted on leaving this pass, without Shutdown.
        if (rc < 0) {
            g_log.PrintA(9, kFactoryCategory, "%s%d", maker.failText, static_cast<int>(rc));
            continue;
        }
        // The raw pointer must be taken before the move below empties `engine`; the object itself
        // does not move, so the pointer stays good.
        if (maker.merge)
            m_MergedEngines.push_back(engine.get());
        m_Engines.push_back(std::move(engine));
    }
    // Set even when no engine could be kept: it says that construction ran through, not that an
    // engine exists.
    m_bInitialised = 1;
}

CEngineFactory::~CEngineFactory()
{
    // These pointers do not own the engines, so they go before the engines do.
    m_MergedEngines.clear();
    while (!m_Engines.empty()) {
        std::unique_ptr<CAVEngine> engine = std::move(m_Engines.back());
        // The engine leaves the list before its Shutdown, so the list holds only engines not yet
        // shut down. With all four built, RealMedia goes first and DirectShow last.
        m_Engines.pop_back();
        engine->Shutdown();
    }
}

CAVEngine* CEngineFactory::FindEngine(int32_t engineId) const
{
    for (const auto& engine : m_Engines)
        if (engine->GetEngineID() == engineId)
            return engine.get();
    return nullptr;
}

int32_t CEngineFactory::ProbeFile(const std::string& path, CSrcFile* file)
{
    if (!file)
        return E_POINTER;
    file->m_szSrcFile = path;
    int32_t result = 0;
    for (const auto& engine : m_Engines) {
        result = engine->ProbeFile(path, file);
        // Only an exact 0 stops the search. A positive answer, which counts as success for Init,
        // moves on to the next engine here.
        if (result == 0)
            break;
    }
    return result;
}

int32_t CEngineFactory::CreateDShowReader(CSrcFile* file, IGraphBuilder* graph, IDSReader** face, CAVReader** reader,
                                          uint32_t flags)
{
    if (!file || !face || !reader)
        return E_POINTER;
    *face = nullptr;
    *reader = nullptr;
    // A file no engine recognised has no format: no engine can read it.
    if (!file->m_pSrcFormat)
        return VFW_E_UNKNOWN_FILE_TYPE;
    CAVEngine* engine = FindEngine(file->m_pSrcFormat->GetEngineID());
    if (!engine)
        return VFW_E_UNKNOWN_FILE_TYPE;

    CAVReader* made = nullptr;
    // The refusals above leave the graph as it was. From here on each failure empties it,
    // including filters the caller had added before.
    int32_t r = engine->CreateReader(file, graph, made, flags);
    // Any result but 0 is a failure here, positive ones included. The engine may have handed back
    // a reader all the same, and it goes back to the engine that made it.
    if (r != 0) {
        if (made)
            engine->DestroyReader(made);
        EmptyGraph(graph);
        return r;
    }
    if (!made) {
        EmptyGraph(graph);
        return E_UNEXPECTED;
    }
    // Set before the hosting step, so the reader already has its path when the source filter
    // receives it.
    made->m_szPath = file->m_szSrcFile;

    if (engine->GetEngineID() == ENGINE_ID_DSHOW) {
        IDSReader* dsFace = AsDSReader(made);
        if (!dsFace) {
            engine->DestroyReader(made);
            EmptyGraph(graph);
            return E_UNEXPECTED;
        }
        *face = dsFace;
        *reader = made;
        return 0;
    }

    IDSReader* source = nullptr;
    HRESULT hr = MakeHostingFilter(MakeGenericSourceFilter, made, graph, &source);
    if (FAILED(hr) || !source) {
        engine->DestroyReader(made);
        EmptyGraph(graph);
        // A success code without a source face still has to reach the caller as a failure.
        return FAILED(hr) ? hr : E_UNEXPECTED;
    }
    *face = source;
    *reader = made;
    // May be a success code other than 0, so callers should test the sign rather than compare with
    // 0.
    return hr;
}

int32_t CEngineFactory::CreateDShowWriter(CDestFile* file, IGraphBuilder* graph, IDSWriter** face, CAVWriter** writer,
                                          uint32_t flags)
{
    if (!file || !face || !writer)
        return E_POINTER;
    *face = nullptr;
    *writer = nullptr;
    CAVFormat* format = file->GetFormat();
    if (!format)
        return E_INVALIDARG;

    CAVEngine* engine = nullptr;
    const int32_t formatId = format->GetFormatID();
    // A DVD goes to the NEC engine only if its audio stream is not skipped and has codec 0x8001.
    // With codec 0x50, or when FindEngine does not find the NEC engine, `engine` stays null and
    // the format's own engine is used below.
    if (formatId == FORMAT_ID_DVD_NTSC || formatId == FORMAT_ID_DVD_PAL) {
        const CDestStreamDef* audio = file->FindStreamDef(STREAM_TYPE_AUDIO);
        const auto* info = audio ? dynamic_cast<const CBasicAudioInfo*>(audio->GetEncoderParamSet()) : nullptr;
        if (info && !audio->m_bSkip && info->m_iCodecID == 0x8001)
            engine = FindEngine(ENGINE_ID_NECMPEG2);
    }
    if (!engine)
        engine = FindEngine(format->GetEngineID());
    if (!engine)
        return E_INVALIDARG;

    CAVWriter* made = nullptr;
    int32_t r = engine->CreateWriter(file, graph, made, flags);
    if (r == 0 && made)
        made->m_pDestFile = file;
    if (!made)
        return r;

    if (engine->GetEngineID() == ENGINE_ID_DSHOW) {
        IDSWriter* dsFace = AsDSWriter(made);
        if (!dsFace) {
            engine->DestroyWriter(made);
            return E_UNEXPECTED;
        }
        *face = dsFace;
        *writer = made;
        return r;
    }

    // Copied before the muxer filter is made around the writer. DirectShow writers have returned
    // above and do not get these values here.
    made->m_llSizeLimit = file->m_llSizeLimit;
    made->m_llExpectedDuration = file->m_llExpectedDuration;
    IDSWriter* muxer = nullptr;
    HRESULT hr = MakeHostingFilter(MakeGenericMuxerFilter, made, graph, &muxer);
    if (FAILED(hr) || !muxer) {
        // Unlike the reader path, this leaves the filters in the graph alone; clearing them is up
        // to the caller.
        engine->DestroyWriter(made);
        return FAILED(hr) ? hr : E_UNEXPECTED;
    }
    *face = muxer;
    *writer = made;
    return hr;
}

// Copies pointers, not components: the engines keep owning them, so the result must not outlive
// the factory.
std::vector<ComponentInfo*> CEngineFactory::CopyComponents() const
{
    std::vector<ComponentInfo*> out;
    for (CAVEngine* engine : m_MergedEngines) {
        auto list = engine->CopyComponents();
        out.insert(out.end(), list.begin(), list.end());
    }
    return out;
}

std::vector<CAVFormat*> CEngineFactory::CopyInputFormats() const
{
    std::vector<CAVFormat*> out;
    // Walks the merged engines only. With engines 9, 6 and 8 kept and 6 unmerged, the result has
    // the formats of 9 followed by those of 8.
    for (CAVEngine* engine : m_MergedEngines) {
        auto list = engine->CopyInputFormats();
        out.insert(out.end(), list.begin(), list.end());
    }
    return out;
}

std::vector<CAVFormat*> CEngineFactory::CopyOutputFormats() const
{
    std::vector<CAVFormat*> out;
    for (CAVEngine* engine : m_MergedEngines) {
        auto list = engine->CopyOutputFormats();
        out.insert(out.end(), list.begin(), list.end());
    }
    return out;
}

} // namespace bnx

namespace {
std::mutex g_factoryMutex;
// Guarded by g_factoryMutex. Nothing here deletes the factory, so it stays for the rest of the
// process.
bnx::CEngineFactory* g_pFactory = nullptr;
} // namespace

bnx::CEngineFactory* GetEngineFactory()
{
    // Held during the whole construction, so a second thread waits until the engines are ready. An
    // engine's Init must therefore not call GetEngineFactory: the mutex is not recursive. After a
    // failed allocation the next call tries again.
    std::lock_guard lock(g_factoryMutex);
    if (!g_pFactory)
        g_pFactory = new (std::nothrow) bnx::CEngineFactory;
    return g_pFactory;
}
