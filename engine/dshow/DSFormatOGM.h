#pragma once
// The format handler of Ogg Movie (37) and Ogg Audio (45). Reading uses the base handler alone;
// writing puts the OggDS Multiplexer and a File Writer into the graph; streams connect through
// the base handler (the multiplexer takes Theora, Vorbis and FLAC only, so other video fails at
// its connection). The static checks tell the engine's component list whether the OggDS
// filters are installed and which version they carry.
#include "engine/dshow/DSFormat.h"

#include <string>

namespace bnx {

class CDSFormatOGM : public CDSFormat {
public:
    using CDSFormat::CDSFormat;
    HRESULT InitWrite(IGraphBuilder* graph, CDestFile* destFile) override;

    // Whether each OggDS filter can be created in process (the instance is released at once):
    // the creation's HRESULT, a failure logged. A fault raised while the multiplexer is made
    // counts as its absence.
    static HRESULT OggSplitterExists();
    static HRESULT OggMuxerExists();
    static HRESULT IsVorbisEncoderExist();
    static HRESULT IsVorbisDecoderExist();
    // The version of "OggDS.dll" in the system folder (its DllGetVersion version, else its
    // product version) into `version`, which stays as it was when the file has none. Returns
    // the length of the system folder's path, a number no caller uses.
    static int GetVersion(std::string& version);
};

} // namespace bnx
