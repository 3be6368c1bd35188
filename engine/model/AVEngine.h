#pragma once
// engine/model/: what every media engine shares: the records of files, streams and jobs, the
// engine, reader and writer bases, and the run-time loader of the FFmpeg libraries.
//
// CAVEngine: the base of every media engine (DirectShow, QuickTime, RealMedia, NEC MPEG-2).
//
// Contract
// - An engine is constructed (engine id set by the subclass), then Init fills its five lists;
//   a negative Init result means the engine is unusable and its owner deletes it.
// - After Init an engine may still grow its lists (the DirectShow engine adds the input formats
//   and codecs it meets in probed files, from any thread that probes). It does so holding
//   ListLock() exclusively; nothing is ever removed or moved, so every pointer handed out stays
//   valid until the engine ends. Another thread reads through the Copy* and Find* calls, which
//   take the lock shared and hand out plain pointers; the Get* references are for the thread
//   that fills the lists (Init) and for engines that never grow them.
// - The engine owns everything in its lists: components, input and output formats, and every
//   codec object it made (formats only point at codecs). The destructor deletes them all; lists
//   merged across engines and destination files only point at them.
// - Readers and writers come from CreateReader / CreateWriter and go back through
//   DestroyReader / DestroyWriter of the same engine (the caller never deletes them itself).
// - Results are the engine result codes of EngineDefs.h or HRESULTs (E_NOTIMPL); never
//   exceptions.
#include "engine/model/AVFormat.h"
#include "engine/model/AbsCodec.h"
#include "engine/model/ComponentInfo.h"

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace platform::dshow {
struct IGraphBuilder;
}

namespace bnx {

class CSrcFile;
class CDestFile;
class CAVReader;
class CAVWriter;

class CAVEngine {
public:
    // CreateReader flag: the reader serves a conversion, not playback.
    static constexpr uint32_t FLAG_FORCONVERSION = 1;

    CAVEngine() = default;
    // Deletes every element of the five lists.
    virtual ~CAVEngine();
    CAVEngine(const CAVEngine&) = delete;
    CAVEngine& operator=(const CAVEngine&) = delete;

    // Fills the lists; a negative result code makes the engine unusable. Base: 0.
    virtual int32_t Init();
    // Called before the destructor by the engine's owner. Base: nothing.
    virtual void Shutdown();
    // Recognises `path` and fills `file` (streams, duration, m_pSrcFormat). Base: E_NOTIMPL.
    virtual int32_t ProbeFile(const std::string& path, CSrcFile* file);
    // Makes a reader for a probed file; `graph` (may be null) is the graph the reader's filters
    // go into. On success `reader` receives the new reader, which belongs to this engine.
    // Base: E_NOTIMPL.
    virtual int32_t CreateReader(CSrcFile* file, platform::dshow::IGraphBuilder* graph, CAVReader*& reader,
                                 uint32_t flags);
    // Makes a writer for a destination file; the same ownership as CreateReader.
    virtual int32_t CreateWriter(CDestFile* file, platform::dshow::IGraphBuilder* graph, CAVWriter*& writer,
                                 uint32_t flags) = 0;
    // Delete what CreateReader / CreateWriter made; null is allowed.
    virtual void DestroyReader(CAVReader* reader);
    virtual void DestroyWriter(CAVWriter* writer);

    int32_t GetEngineID() const { return m_iEngineID; }

    // The first format of the list with the id, or null (under the lock, shared).
    CAVFormat* FindInputFormat(int32_t formatId) const;
    CAVFormat* FindOutputFormat(int32_t formatId) const;
    // A new base format (this engine's id, the format id) appended to the input list.
    CAVFormat* AddInputFormat(int32_t formatId);
    // A new base output format pointing back at `input` (may be null), appended.
    CAVFormat* AddOutputFormat(int32_t formatId, CAVFormat* input);
    // Engines with format classes of their own hand them over here; the engine owns them.
    CAVFormat* AddInputFormat(std::unique_ptr<CAVFormat> format);
    CAVFormat* AddOutputFormat(std::unique_ptr<CAVFormat> format, CAVFormat* input);
    // The engine owns the codec from now on; returns it for adding to formats.
    CVideoCodec* AddVideoCodec(std::unique_ptr<CVideoCodec> codec);
    CAudioCodec* AddAudioCodec(std::unique_ptr<CAudioCodec> codec);
    ComponentInfo* AddComponent(std::unique_ptr<ComponentInfo> component);

    // False without a format; true for codec id 0 (the format's default); else whether the
    // format offers a codec of that id.
    static bool HasVideoCodec(const CAVFormat* format, int32_t codecId);
    static bool HasAudioCodec(const CAVFormat* format, int32_t codecId);
    // True when every stream definition of `file` whose type the destination format carries
    // and which has an encoder description names a codec the format offers (video and audio
    // checked against their lists, other types always pass). False for a file without a
    // format, and for a video or audio definition whose encoder set is not a description of
    // that type (it names no codec that could be checked).
    bool CheckDestStreams(const CDestFile* file) const;

    // Snapshots taken under the lock (shared): safe while another thread grows the lists.
    std::vector<ComponentInfo*> CopyComponents() const;
    std::vector<CAVFormat*> CopyInputFormats() const;
    std::vector<CAVFormat*> CopyOutputFormats() const;
    // A format's codec lists (the format must belong to this engine).
    std::vector<CVideoCodec*> CopyVideoCodecs(const CAVFormat* format) const;
    std::vector<CAudioCodec*> CopyAudioCodecs(const CAVFormat* format) const;
    // The lock of the five lists and of the codec lists of this engine's formats.
    std::shared_mutex& ListLock() const { return m_ListLock; }

    const std::vector<std::unique_ptr<ComponentInfo>>& GetComponents() const { return m_Components; }
    const std::vector<std::unique_ptr<CAVFormat>>& GetInputFormats() const { return m_InputFormats; }
    const std::vector<std::unique_ptr<CAVFormat>>& GetOutputFormats() const { return m_OutputFormats; }
    const std::vector<std::unique_ptr<CVideoCodec>>& GetVideoCodecs() const { return m_VideoCodecs; }
    const std::vector<std::unique_ptr<CAudioCodec>>& GetAudioCodecs() const { return m_AudioCodecs; }

protected:
    std::vector<std::unique_ptr<ComponentInfo>> m_Components;
    std::vector<std::unique_ptr<CAVFormat>> m_InputFormats;
    std::vector<std::unique_ptr<CAVFormat>> m_OutputFormats;
    std::vector<std::unique_ptr<CVideoCodec>> m_VideoCodecs;
    std::vector<std::unique_ptr<CAudioCodec>> m_AudioCodecs;
    int32_t m_iEngineID = 0;     // the subclass sets ENGINE_ID_*
    mutable std::shared_mutex m_ListLock;
};

} // namespace bnx
