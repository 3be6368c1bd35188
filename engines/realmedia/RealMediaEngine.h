#pragma once
// engines/realmedia/: the RealMedia engine, which reads and writes RealMedia files through the
// client and producer libraries in the program folder.
//
// The RealMedia engine (engine id 8): reads and writes RealMedia files (format 30) through the
// client engine and producer libraries of a RealMedia folder (RealMediaAPI.h).
//
// Contract
// - Init appends the component records "Real Player" (1) and "Real Video Encoder" (2), then
//   loads both libraries for a probe: with the producer, output format 30 lists the producer's
//   codecs (default video "rv10"; default audio "cook" when offered, else "dnet"). Both
//   libraries are unloaded again. RC_NO_LIBRARY (-18) when neither loads, else 0.
// - Input format 30 is made by the first opened file and gains each file's codecs (one per id).
// - The engine's lists grow under ListLock (readers register codecs from their threads).
// - CreateReader: RC_CANNOT_SEEK (-12) for no source or an empty path; E_FAIL when the file
//   cannot be opened. CreateWriter: E_FAIL for a destination the output format cannot carry.
#include "engine/model/AVEngine.h"
#include "engines/realmedia/RealMediaAPI.h"
#include "engines/realmedia/RealMediaCodecs.h"

#include <filesystem>

namespace bnx {

class RealMediaEngine : public CAVEngine {
public:
    RealMediaEngine();
    // An engine whose libraries are in `realMediaFolder` (absolute).
    explicit RealMediaEngine(std::filesystem::path realMediaFolder);
    ~RealMediaEngine() override;

    int32_t Init() override;
    void Shutdown() override;
    int32_t ProbeFile(const std::string& path, CSrcFile* file) override;
    int32_t CreateReader(CSrcFile* file, platform::dshow::IGraphBuilder* graph, CAVReader*& reader,
                         uint32_t flags) override;
    int32_t CreateWriter(CDestFile* file, platform::dshow::IGraphBuilder* graph, CAVWriter*& writer,
                         uint32_t flags) override;

    // The encoder codec of output format 30 with that id, or null.
    RealMediaCodecAudioOut* FindAudioCodecOut(int32_t codecId) const;
    RealMediaCodecVideoOut* FindVideoCodecOut(int32_t codecId) const;
    // Input format 30 (made when missing) with the codecs added; a negative id adds none.
    CAVFormat* RegisterSourceFormat(int32_t formatId, int32_t audioId, const std::string& audioName, int32_t videoId,
                                    const std::string& videoName);
    // Runs the producer's codec enumeration into output format 30 (exposed for tests).
    int32_t EnumerateEncoderCodecs(const RealMediaAPIOut& producer);

    const std::filesystem::path& GetFolder() const { return m_Folder; }

private:
    std::filesystem::path m_Folder;
};

} // namespace bnx
