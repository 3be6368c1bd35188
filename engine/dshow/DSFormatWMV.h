#pragma once
// The format handler of Windows Media files: reading ASF (WMA 26, WMV 35) with the base
// handler's source graph, and writing ASF (12), WMA (26) and WMV (35) through the WM ASF
// Writer, which encodes by itself with the profile this handler builds for the destination
// (WMProfile.h). Its two static enumerations list the Windows Media runtime's codecs for the
// WMV and WMA formats.
//
// Contract
// - Writing: InitWrite adds the WM ASF Writer for the destination path and configures it with
//   a generated profile; SetWritePin connects an upstream pin straight to the writer's audio or
//   video input (a data stream is not connected); BeginNPassWriting switches the writer to
//   two passes and BeginExternalPass(p) tells it that pass p + 1 runs next.
// - Reading: CheckMappedAudio (WMV sources only, before InitRead) notes that no audio stream is
//   wanted, and InitRead then drops the audio decoding chain. A network source gets the WM ASF
//   Reader in front.
// - Enumerations: E_FAIL without the Windows Media runtime (the formats then have no codecs).
//   Codecs are appended to the engine's list given and to the format; video ids are the
//   four-character codes, audio ids the format tags. WMV2 becomes the WMV format's default
//   video codec (the runtime has no WMV3), 0x161 the default audio codec. An audio codec that
//   keeps no format is left out.
// - Errors are HRESULTs, logged in category 55 (source DSFormatWMV); nothing throws.
#include "engine/dshow/DSFormat.h"

#include <memory>
#include <vector>

namespace bnx {

class CAudioCodec;
class CVideoCodec;

class CDSFormatWMV : public CDSFormat {
public:
    CDSFormatWMV(CExtAudioInfo* audioParams, CExtVideoInfo* videoParams);
    ~CDSFormatWMV() override;

    HRESULT BuildSrcGraph(const std::string& srcFile, IGraphBuilder* graph, IBaseFilter** ppSplitter) override;
    HRESULT InitWrite(IGraphBuilder* graph, CDestFile* destFile) override;
    HRESULT SetWritePin(CAVOutputStream* ost, IPin* pin, IPin** unused) override;
    HRESULT InitRead(IGraphBuilder* graph) override;
    HRESULT BeginNPassWriting() override;
    HRESULT BeginExternalPass(int pass) override;

    // Clears m_bAudioMapped when no mapped stream of the source is audio. 0.
    int CheckMappedAudio(CSrcFile* srcFile);

    static HRESULT EnumVideoCodecs(CAVFormat* format, std::vector<std::unique_ptr<CVideoCodec>>& list);
    static HRESULT EnumAudioCodecs(CAVFormat* format, std::vector<std::unique_ptr<CAudioCodec>>& list);

    // E_UNEXPECTED for the image codecs (WMVP, WVP2), else 0.
    static HRESULT IsVideoCodecUsable(uint32_t fourcc);
    // E_UNEXPECTED when the code is excluded for the rate-control index, else 0.
    static HRESULT bIsSupported(uint32_t fourcc, uint32_t vbrIndex);

    uint8_t m_bAudioMapped = 1;
};

// The name of the Windows Media runtime's audio codec whose first format has the tag; empty
// without the runtime, for a tag no codec has, or on any failure (what GetWMAudioCodecName
// answers while a DirectShow engine exists).
std::string WMAudioCodecNameFromRuntime(platform::com::WORD formatTag);

} // namespace bnx
