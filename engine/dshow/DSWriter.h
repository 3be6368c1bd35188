#pragma once
// The writer of the DirectShow engine (bnx::CDSWriter) and its graph-side face
// (bnx::IDSWriter), with the output streams whose encoder parameters become the
// VIDEOINFOHEADER or WAVEFORMATEX that the format handlers use.
//
// Contract
// - The engine's CreateWriter makes the writer, adds its streams (CreateVideoStream,
//   CreateAudioStream) and calls InitDShow, which chooses the format handler by output format
//   id and lets it build the writing graph's tail. The conversion graph then connects each
//   upstream pin with SetInputPin and drives the passes:
//
//       BeginWriting -> [BeginExternalPass(p) per external pass | BeginInternalPass(p)]
//                    -> run the graph to its end -> EndWriting
//
//   BeginWriting/EndWriting reach the handler's n-pass operations only when InitDShow raised a
//   pass count to 2.
// - Ownership: the writer owns its handler and its output streams; the destination file, the
//   engine and the codecs are borrowed. The handler's filters live in the caller's graph.
// - One thread drives a writer (the one that sets up and runs the conversion); no lock.
// - Errors are HRESULTs, logged in category 55 with the source file DSWriter; nothing throws.
#include "engine/dshow/DSFormat.h"
#include "engine/model/AVWriter.h"

#include <memory>
#include <string>
#include <vector>

namespace bnx {

class CAudioCodec;
class CVideoCodec;

class IDSWriter {
public:
    using HRESULT = platform::com::HRESULT;

    virtual ~IDSWriter() = default;
    // Connects `pin` into the writer's part of the graph for `stream`. `ppEncoderInputPin`, when
    // given, is set to null first.
    virtual HRESULT SetInputPin(CAVOutputStream* stream, platform::dshow::IPin* pin,
                                platform::dshow::IPin** ppEncoderInputPin) = 0;
    // The writer's multiplexer (no reference added), or null.
    virtual platform::dshow::IBaseFilter* GetMuxDemux() { return nullptr; }
    virtual HRESULT BeginExternalPass(int /*pass*/) { return platform::com::E_UNEXPECTED; }
    virtual HRESULT BeginInternalPass(int /*pass*/) { return platform::com::E_UNEXPECTED; }
    virtual HRESULT AbortInternalPass() { return platform::com::E_UNEXPECTED; }
};


class CDSVideoOutputStream : public CVideoOutputStream {
public:
    using HRESULT = platform::com::HRESULT;
    explicit CDSVideoOutputStream(CDestStreamDef* def) : CVideoOutputStream(def) {}

    // Stores the codec and builds the destination header from the encoder parameters; S_OK.
    // E_UNEXPECTED when the definition carries no video encoder parameters.
    HRESULT CreateVideoStream(CVideoCodec* codec, int64_t size);
    HRESULT GetVideoCodec(CVideoCodec** codec) const;
    // E_POINTER while there is no header (before CreateVideoStream).
    HRESULT GetDestVIH(platform::dshow::VIDEOINFOHEADER** vih) const;
    CExtVideoInfo* GetEncParams() const;

    CVideoCodec* m_pCodec = nullptr; // not owned
    std::unique_ptr<platform::dshow::VIDEOINFOHEADER> m_pVih;
};

class CDSAudioOutputStream : public CAudioOutputStream {
public:
    using HRESULT = platform::com::HRESULT;
    explicit CDSAudioOutputStream(CDestStreamDef* def) : CAudioOutputStream(def) {}

    HRESULT CreateAudioStream(CAudioCodec* codec, int64_t size);
    CExtAudioInfo* GetEncParams() const;
    const platform::dshow::WAVEFORMATEX* GetDestWFX() const { return m_pWfx.get(); }

    CAudioCodec* m_pCodec = nullptr; // not owned
    std::unique_ptr<platform::dshow::WAVEFORMATEX> m_pWfx;
};

// The wave format tag of an audio codec: the codec's own tag when it states one, else the id
// when it is a wave tag (below 0x10000), else 0 (never the low bits of an engine id).
uint16_t AudioFormatTagOf(const CAudioCodec* codec);

class CDSWriter : public IDSWriter, public CAVWriter {
public:
    using HRESULT = platform::com::HRESULT;

    explicit CDSWriter(CAVEngine* engine);
    ~CDSWriter() override;

    // ---- CAVWriter ----
    int32_t BeginWriting() override;
    int32_t WriteDone() override { return 0; }
    int32_t EndWriting() override;
    int32_t Reserved5(intptr_t, intptr_t) override { return 0; }
    double GetStreamTime(CAVOutputStream*) override { return 0.0; }
    int32_t SetMetaData(const std::string&, const std::string&, const std::string&, const std::string&) override
    {
        return 0;
    }

    // ---- IDSWriter ----
    HRESULT SetInputPin(CAVOutputStream* stream, platform::dshow::IPin* pin,
                        platform::dshow::IPin** ppEncoderInputPin) override;
    platform::dshow::IBaseFilter* GetMuxDemux() override;
    // Pass 0 or 1 of a multi-pass writer goes to the handler (the MPEG handler's encoder as
    // pass + 1); anything else is E_UNEXPECTED.
    HRESULT BeginExternalPass(int pass) override;
    HRESULT BeginInternalPass(int pass) override;
    HRESULT AbortInternalPass() override;

    HRESULT SetIFlag(int32_t flag)
    {
        m_iFlag = flag;
        return platform::com::S_OK;
    }
    HRESULT CreateVideoStream(CDestStreamDef* def, CVideoCodec* codec, int64_t size);
    HRESULT CreateAudioStream(CDestStreamDef* def, CAudioCodec* codec, int64_t size);
    // E_INVALIDARG for an output format id outside the handler table.
    HRESULT InitDShow(const std::string& destPath, int32_t formatId, platform::dshow::IGraphBuilder* graph,
                      CDestFile* destFile);
    // A new writing handler for the id (parameter sets of this writer), or null for an id
    // outside the table.
    std::unique_ptr<CDSFormat> CreateFormat(int32_t formatId);

    CDSFormat* GetFormat() const { return m_pDSFormat.get(); }
    int32_t GetFormatID() const { return m_iFormatID; }
    // Every file this writer writes: the elementary-stream files of format 51, else the
    // destination path. What a failed job removes.
    std::vector<std::string> GetDestinationFiles() const;

    int32_t m_iFormatID = 0;
    std::unique_ptr<CDSFormat> m_pDSFormat;
    int32_t m_iFlag = 0;
    uint8_t VantoliMp3EncoderPresent = 0;
    uint8_t BnxMp3EncoderPresent = 0;
};

} // namespace bnx
