#pragma once
// engines/nec/: the NEC MPEG-2 engine, which writes DVD program streams with AC3 sound through
// the NEC plug-in in the program folder.
//
// The NEC MPEG-2 engine (engine id 6): writes MPEG-2 program streams with AC3 audio through the
// NEC plug-in library (<program folder>/NEC/NECJgPlug.so). Writer only.
//
// Contract
// - Init adds the component record "MPEG2/AC3 Encoder" (id 4), loads the plug-in by absolute
//   path and calls MPEG_Init; a missing plug-in, a missing entry point or MPEG_Init answering 0
//   gives RC_NOT_AVAILABLE (-7), and the factory leaves the engine out. Otherwise it registers
//   the output formats 7 (NTSC DVD) and 8 (PAL DVD), each with the AC3 audio codec 0x8001 and
//   the MPEG-2 video codec of its stream type as defaults, and marks the component installed
//   with the plug-in's version when that can be read.
// - Shutdown calls MPEG_UnInit, unloads the plug-in and drops the formats.
// - CreateWriter: E_FAIL without a plug-in, for a destination whose streams the format does not
//   carry, or for a format without a stream type; otherwise a NECWriter opened on the
//   destination (its Open's error when that fails).
#include "engine/model/AVEngine.h"
#include "engine/model/AbsCodec.h"
#include "platform/nec/NECPlugAPI.h"

#include <filesystem>
#include <memory>

namespace bnx {

class NECAudioCodec : public CAudioCodec {
public:
    explicit NECAudioCodec(int32_t codecId);
    void GetIntCodecName(std::string& name) const override;
    int32_t GetCodecID() const override { return m_iCodecID; }

private:
    int32_t m_iCodecID;
};

class NECVideoCodec : public CVideoCodec {
public:
    explicit NECVideoCodec(int32_t streamType);
    void GetIntCodecName(std::string& name) const override;
    int32_t GetCodecID() const override { return m_iStreamType; }

private:
    int32_t m_iStreamType;
};

// The AC3 codec's accepted settings: 48 kHz stereo 16-bit at the DVD AC3 rates; ends with -1.
const AudioConstraint* NECAc3ParamSets();

class NECMpeg2Engine : public CAVEngine {
public:
    NECMpeg2Engine();
    // An engine whose plug-in is the file at `plugInPath` (an absolute path).
    explicit NECMpeg2Engine(std::filesystem::path plugInPath);
    ~NECMpeg2Engine() override;

    int32_t Init() override;
    void Shutdown() override;
    int32_t CreateWriter(CDestFile* file, platform::dshow::IGraphBuilder* graph, CAVWriter*& writer,
                         uint32_t flags) override;

    NECPlugAPI* GetPlugIn() const { return m_pPlugIn.get(); }
    const std::filesystem::path& GetPlugInPath() const { return m_PlugInPath; }

private:
    void RegisterOutputFormat(int32_t formatId);

    std::filesystem::path m_PlugInPath;
    std::unique_ptr<NECPlugAPI> m_pPlugIn;
};

} // namespace bnx
