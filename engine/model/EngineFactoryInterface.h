#pragma once
// bnx::IEngineFactory: what the graphs ask of the engine factory (bnx::CEngineFactory, which
// stands above every engine and the graphs): the merged component list, and readers and writers
// as DirectShow filters in a graph. The media editor and its clips hold this face, so the graphs
// never see the engines that the factory knows.
//
// Contract
// - The factory belongs to whoever made it (the program, a tool, a test); the graphs only borrow
//   it and never delete it through this face.
// - Components handed out point into the engines and stay valid as long as the factory lives.
// - Readers and writers belong to their engine; a failed creation leaves nothing allocated and
//   the graph emptied of filters (readers).
// - Results are engine result codes or HRESULTs; nothing throws. Any thread may call.
#include <cstdint>
#include <vector>

namespace platform::dshow {
struct IGraphBuilder;
}

namespace bnx {

class ComponentInfo;
class CSrcFile;
class CDestFile;
class CAVReader;
class CAVWriter;
class IDSReader;
class IDSWriter;

class IEngineFactory {
public:
    // A reader of the file's engine as a source filter in `graph`. VFW_E_UNKNOWN_FILE_TYPE when
    // the file has no format or no engine of the list owns it.
    virtual int32_t CreateDShowReader(CSrcFile* file, platform::dshow::IGraphBuilder* graph, IDSReader** face,
                                      CAVReader** reader, uint32_t flags) = 0;
    // A writer of the destination's engine as a muxer filter in `graph`. E_INVALIDARG when no
    // engine of the list owns the destination format.
    virtual int32_t CreateDShowWriter(CDestFile* file, platform::dshow::IGraphBuilder* graph, IDSWriter** face,
                                      CAVWriter** writer, uint32_t flags) = 0;
    // The merged component list as it is now (engines in build order, each engine's list in order).
    virtual std::vector<ComponentInfo*> CopyComponents() const = 0;

protected:
    ~IEngineFactory() = default;
};

} // namespace bnx
