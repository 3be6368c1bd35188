#pragma once
// engine/factory/: the engine factory, above every engine: it owns the engines, probes files with
// them and makes their readers and writers as filters for the graphs.
//
// bnx::CEngineFactory: owns every media engine of the program. It builds the engines from a
// table of makers (the DirectShow engine, then NEC MPEG-2, QuickTime and RealMedia), keeps those
// whose Init succeeds, probes files with each in turn, and makes readers and writers as
// DirectShow filters for the graphs. It stands above the engines (the DirectShow engine one of
// them) and the graphs' generic source and muxer, which host the other engines' readers and
// writers; the graphs reach it through IEngineFactory.
//
// Contract
// - The factory owns its engines (deleted in reverse order of building, after Shutdown). The
//   merged component and format lists point into the engines; their pointers stay valid as
//   long as the factory lives.
// - Any thread may call ProbeFile and read the merged lists (Copy*): an engine that grows its
//   lists while probing does so under its own list lock, and the merged lists are read through
//   it. The engine list itself never changes after construction.
// - Readers and writers belong to their engine; a failed creation leaves nothing allocated and
//   the graph emptied of filters (readers).
// - Results are engine result codes or HRESULTs; nothing throws.
#include "engine/model/AVEngine.h"
#include "engine/model/EngineFactoryInterface.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bnx {

// One row of the engine table: how to make the engine, the text logged before the code when
// its Init fails, and whether its lists join the factory's merged lists.
struct EngineMaker {
    int32_t engineId;
    const char* failText;
    bool merge;
    std::function<CAVEngine*()> make;   // null result: the engine could not be allocated
};

// The program's engines in the order they are built.
std::vector<EngineMaker> DefaultEngineMakers();

class CEngineFactory : public IEngineFactory {
public:
    // Loads the engine settings, then builds and initialises each engine of `makers` in order.
    explicit CEngineFactory(std::vector<EngineMaker> makers = DefaultEngineMakers());
    virtual ~CEngineFactory();
    CEngineFactory(const CEngineFactory&) = delete;
    CEngineFactory& operator=(const CEngineFactory&) = delete;

    // Stores the path in the file, then asks each engine in order until one answers 0; the
    // result is the last answer (0 with no engine).
    int32_t ProbeFile(const std::string& path, CSrcFile* file);
    // A reader of the file's engine as a source filter in `graph`. VFW_E_UNKNOWN_FILE_TYPE when
    // the file has no format or no engine of the list owns it.
    int32_t CreateDShowReader(CSrcFile* file, platform::dshow::IGraphBuilder* graph, IDSReader** face,
                              CAVReader** reader, uint32_t flags) override;
    // A writer of the destination's engine as a muxer filter in `graph`. E_INVALIDARG when no
    // engine of the list owns the destination format.
    int32_t CreateDShowWriter(CDestFile* file, platform::dshow::IGraphBuilder* graph, IDSWriter** face,
                              CAVWriter** writer, uint32_t flags) override;

    // The merged lists as they are now (engines in build order, each engine's list in order).
    std::vector<ComponentInfo*> CopyComponents() const override;
    std::vector<CAVFormat*> CopyInputFormats() const;
    std::vector<CAVFormat*> CopyOutputFormats() const;

    const std::vector<std::unique_ptr<CAVEngine>>& GetEngines() const { return m_Engines; }
    // The first engine with the id, or null.
    CAVEngine* FindEngine(int32_t engineId) const;
    bool IsInitialised() const { return m_bInitialised != 0; }

private:
    std::vector<std::unique_ptr<CAVEngine>> m_Engines;
    std::vector<CAVEngine*> m_MergedEngines;   // the engines whose lists are merged, in order
    int32_t m_bInitialised = 0;
};

} // namespace bnx

// The process-wide engine factory, made on the first call (by whichever thread comes first);
// null, with nothing kept, when it cannot be allocated.
bnx::CEngineFactory* GetEngineFactory();
