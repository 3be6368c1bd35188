#pragma once
// A destination file of a conversion job: its output format, path and limits, one stream
// definition per output stream, the container options, and the stream map that ties source
// streams to definitions.
//
// The file owns its definitions and its container options; the format, the map's streams and
// definitions are only pointed at. Plain data, no locks.
#include "engine/model/DestStreamDef.h"
#include "engine/model/ParamSet.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bnx {

class CAVFormat;
class CSrcFile;
class CSrcInput;

struct tagStreamMapNode {
    CSrcStream* ist = nullptr;        // the source stream
    CDestStreamDef* ost = nullptr;    // its destination definition
};

class CDestFile {
public:
    // Empty map, no format, empty path, no limits, definitions for video (0) and audio (1).
    CDestFile();
    virtual ~CDestFile() = default;
    CDestFile(const CDestFile&) = delete;
    CDestFile& operator=(const CDestFile&) = delete;

    // The definition of the type, or a new one (mode 0, no sets, not skipped) appended.
    CDestStreamDef* GetOrCreateStreamDef(int32_t type);
    CDestStreamDef* FindStreamDef(int32_t type) const;
    void EnableAllStreams();
    // Whether a definition in transcode mode is written (skip clear).
    bool HasTranscodedStream() const;
    // Takes the definition out of the list; the caller owns it then (null when not in it).
    std::unique_ptr<CDestStreamDef> RemoveStreamDef(CDestStreamDef* def);
    const std::vector<std::unique_ptr<CDestStreamDef>>& GetStreamDefs() const { return m_StreamDefs; }

    tagStreamMapNode* FindMapNode(const CSrcStream* stream);
    void ClearStreamMap() { m_StreamMap.clear(); }
    const std::vector<tagStreamMapNode>& GetStreamMap() const { return m_StreamMap; }

    // Maps a source stream of `file` (an input's file) to a definition: appends the map entry,
    // sets the source's handle mode from the definition's mode with what that mode needs (size
    // and bit-rate estimate for transcoded video, the source description for taken-over
    // streams), and gives MPEG-2 video definitions the engine settings' muxer buffers. All
    // four must be valid. Always true.
    bool MapStream(const CSrcInput* input, CSrcFile* file, CSrcStream* stream, CDestStreamDef* def);

    // Empties the map, deletes the definitions and the container options, forgets path,
    // format and limits.
    void Reset();

    CAVFormat* GetFormat() const { return m_pFormat; }
    void SetFormat(CAVFormat* format) { m_pFormat = format; }
    const std::string& GetDestFileName() const { return m_szDestFile; }
    void SetDestFileName(std::string path) { m_szDestFile = std::move(path); }

    std::unique_ptr<CParamSet> m_pFmtParamSet;   // container options, or null
    CAVFormat* m_pFormat = nullptr;              // the engine output format; not owned
    std::string m_szDestFile;
    int64_t m_llSizeLimit = 0;                   // bytes; 0: none; copied to the writer
    int64_t m_llExpectedDuration = 0;            // microseconds; copied to the writer

private:
    void EstimateTranscodedVideo(const CSrcInput& input, CSrcFile& file, CSrcStream& stream,
                                 const CDestStreamDef& def);

    std::vector<tagStreamMapNode> m_StreamMap;
    std::vector<std::unique_ptr<CDestStreamDef>> m_StreamDefs;
};

} // namespace bnx
