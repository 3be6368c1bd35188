#pragma once
// Streams of the engine model: CAbsStream, the base of source streams and destination stream
// definitions, and CSrcStream, one stream of a probed file.
//
// A CSrcStream owns its stream description (made by SetStreamType). It belongs to the
// CSrcFile that holds it; the conversion path changes its handle mode, size estimate and
// transcode ratio when it maps the stream (CDestFile::MapStream). Plain data, no locks.
#include "engine/model/ParamSet.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bnx {

class CBasicVideoInfo;
class CBasicAudioInfo;

class CAbsStream {
public:
    CAbsStream(int32_t handleMode, int32_t streamType) : m_iHandleMode(handleMode), m_iStreamType(streamType) {}
    virtual ~CAbsStream() = default;
    CAbsStream(const CAbsStream&) = delete;
    CAbsStream& operator=(const CAbsStream&) = delete;

    virtual void SetStreamType(int32_t type) { m_iStreamType = type; }
    int32_t GetStreamType() const { return m_iStreamType; }

    int32_t m_iHandleMode;   // 0 decode/encode, 1 transcode, 2 take the source's parameters
    int32_t m_iStreamType;
};

class CSrcStream : public CAbsStream {
public:
    // Handle modes.
    static constexpr int32_t STREAM_DECODE = 0;
    static constexpr int32_t STREAM_TRANSCODE = 1;
    static constexpr int32_t STREAM_COPY = 2;
    // Flag bits.
    static constexpr uint32_t FLAG_CREATED = 1;   // made for the job, not a stream of the file

    // Type -1, no description, skipped, ratio 0.
    CSrcStream();
    // The same with ratio 100, then SetStreamType(type).
    explicit CSrcStream(int32_t type);

    // Replaces the description by a new one of the type: CBasicVideoInfo (0), CBasicAudioInfo
    // (1), CBasicSubPictInfo (3), CBasicTextInfo (4); other types get none.
    void SetStreamType(int32_t type) override;

    // Copies id, flags, name, skip flag and ids, takes the other's type and copies its
    // description (the sample description and track matrix for text). Handle mode, DVD
    // number, size estimate and ratio stay.
    CSrcStream& operator=(const CSrcStream& other);

    // Null gives the empty name.
    void SetName(const char* name) { m_szName = name ? name : ""; }

    void AddId(uint32_t id);
    bool HasId(uint32_t id) const;

    int32_t GetHandleMode() const { return m_iHandleMode; }
    CParamSet* GetStreamInfo() const { return m_pStreamInfo.get(); }
    // The description as video or audio, or null when the stream is of another type.
    CBasicVideoInfo* GetVideoInfo() const;
    CBasicAudioInfo* GetAudioInfo() const;
    int64_t GetStreamSize() const { return m_llStreamSize; }
    int32_t GetTranscodeRatio() const { return m_iTranscodeRatio; }

    uint32_t m_uFlags = 0;
    std::string m_szName;
    int32_t m_iID = -1;
    std::vector<uint32_t> m_Ids;      // further identifiers, no duplicates
    int32_t m_bSkip = 1;              // not used until a prober or the user enables it
    int32_t m_iDVDNumber = 0;         // angle, DVD audio or sub-picture stream number
    int64_t m_llStreamSize = 0;       // bytes; estimate for transcoded video
    int32_t m_iTranscodeRatio = 0;    // destination bit rate x 100 / source bit rate

private:
    std::unique_ptr<CParamSet> m_pStreamInfo;
};

} // namespace bnx
