#pragma once
// The reader of the DirectShow engine (bnx::CDSReader) and its face toward the playback and
// editing graphs (bnx::IDSReader), with the mapping from a file name to a format id.
//
// Contract
// - The reader does no reading of its own: it picks the format handler for the source's format
//   id (CreateFormat), and the handler builds the source graph and fills the stream map. Samples
//   flow through the graph; the sample operations of CAVReader answer as a DirectShow source
//   must (ReadNextSample and Seek E_UNEXPECTED, ReadStreamSample RC_NOT_AVAILABLE).
// - Ownership: the reader owns its handler and the entries of its stream map (CDSInputStream
//   objects the handler made). Source descriptions and graphs are borrowed.
// - Threads: one thread at a time (the one building the clip's graph, or the prober); no lock.
// - Errors: HRESULTs, logged in category 55 ("Error AT" lines naming the source DSReader);
//   E_OUTOFMEMORY when the handler cannot be made.
#include "engine/dshow/DSFormat.h"
#include "engine/model/AVReader.h"
#include "platform/dshow/DShow.h"
#include "platform/dshow/DvdInterfaces.h"

#include <cstdint>
#include <memory>
#include <string>

namespace bnx {

class CDSEngine;
class CDSFormatDVD;
class CSrcFile;
class CSrcStream;

// What the playback and editing graphs ask of a reader of any engine.
class IDSReader {
public:
    virtual ~IDSReader() = default;
    // The graph pin that delivers `stream` (counted): S_OK; S_FALSE and null when the stream is
    // mapped but has no pin; E_UNEXPECTED when the reader has no entry for it.
    virtual platform::com::HRESULT GetOutputPin(CSrcStream* stream, platform::dshow::IPin** ppPin) = 0;
    // The video filter serving `stream`, borrowed (no reference added). Default: null.
    virtual platform::dshow::IBaseFilter* GetVideoFilter(CSrcStream* /*stream*/) { return nullptr; }
};

class CDSReader : public CAVReader, public IDSReader {
public:
    using HRESULT = platform::com::HRESULT;

    // The creating engine (a CDSEngine; null for a reader that only probes without one).
    explicit CDSReader(CAVEngine* engine);
    // Deletes the handler, then empties the stream map.
    ~CDSReader() override;

    // ---- CAVReader ----
    int64_t GetDuration() const override;            // the handler's duration (microseconds), 0 without one
    int64_t Reserved4() const override { return 0; }
    int32_t GetBitRate() const override { return 0; }
    int32_t BeginReading() override { return 0; }
    int32_t ReadNextSample(CAVInputStream*& stream, MediaSample* extra, MediaSample* sample) override;
    int32_t Seek(int64_t position) override;
    void ReleaseSample(CAVInputStream* /*stream*/) override {}
    int32_t EndReading() override { return 0; }

    // ---- IDSReader ----
    HRESULT GetOutputPin(CSrcStream* stream, platform::dshow::IPin** ppPin) override;
    // The handler's MPEG-2 transcoder for a video stream, else null.
    platform::dshow::IBaseFilter* GetVideoFilter(CSrcStream* stream) override;

    // Opens a probed source for playing or converting in `graph`.
    HRESULT CreateReader(CSrcFile* srcFile, platform::dshow::IGraphBuilder* graph, CDSEngine* engine,
                         bool forConversion);
    // Describes the file at `path` into `srcFile`; `engine` may be null (nothing registered).
    HRESULT ProbeFile(const std::string& path, CDSEngine* engine, CSrcFile* srcFile);
    // A new handler for reading format id `formatId` (format id set, no parameter sets), or
    // null when it cannot be allocated. The caller owns it.
    static std::unique_ptr<CDSFormat> CreateFormat(int32_t formatId);

    CDSFormat* GetFormat() const { return m_pDSFormat.get(); }

    // A DVD source's (format 46) navigator control and information, borrowed (no reference
    // added); null for other sources and before reading.
    platform::dshow::IDvdControl2* GetDvdControl() const;
    platform::dshow::IDvdInfo2* GetDvdInfo() const;
    // Plays a DVD source's title from `start` (100 ns); E_UNEXPECTED for other sources.
    HRESULT SeekDVD(int64_t start, const int64_t* stop);
    int32_t GetFormatID() const { return m_iFormatID; }

    // The reader's stream map is the base's stream array; every entry is a CDSInputStream.
    DSStreamMap& m_StreamMap;

private:
    CDSFormatDVD* DvdFormat() const;

    int32_t m_iFormatID = 0;
    std::unique_ptr<CDSFormat> m_pDSFormat;
};

// The format id of a file name, or 0. A name holding "|" after its first character is a DVD
// title reference (46); an existing folder with an unknown extension is a DVD folder (46).
int32_t GetFormatIdFromFileName(const std::string& fileName);

// True when the text begins with "http:/", "ftp:/" or "mms:/" in any case (a text shorter than
// the prefix is none).
bool IsURL(const std::string& text);

} // namespace bnx
