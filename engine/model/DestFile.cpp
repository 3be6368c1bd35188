/*
 * Keeps one definition per stream type and ties source streams to them. MapStream is the centre:
 * it records the pair, translates the definition's mode into the source's handle mode, and for
 * transcoded video estimates the stream's size and bit-rate ratio from the file, the selected
 * length and the encoder set. The encoder set therefore has to be in the definition before the
 * stream is mapped. Map entries are plain pointers and do not keep a stream or definition alive.
 */
#include "engine/model/DestFile.h"

#include "engine/model/AVFormat.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/GenDShowEditorParams.h"
#include "engine/model/SrcInput.h"
#include "engine/model/StreamInfo.h"
#include "foundation/sys/SystemHelpers.h"

#include <algorithm>
#include <limits>

namespace bnx {

namespace {

// Brings a 128-bit result back to 64 bits by pinning it to the nearest limit instead of letting it
// wrap.
int64_t Saturate(__int128 value)
{
    if (value > std::numeric_limits<int64_t>::max())
        return std::numeric_limits<int64_t>::max();
    if (value < std::numeric_limits<int64_t>::min())
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

bool UsesMpeg2Muxer(const CAVFormat* format)
{
    if (!format)
        return false;
    switch (format->GetFormatID()) {
    case FORMAT_ID_MPEG2:
    case FORMAT_ID_SVCD_NTSC:
    case FORMAT_ID_SVCD_PAL:
    case FORMAT_ID_DVD_NTSC:
    case FORMAT_ID_DVD_PAL:
    case FORMAT_ID_DVD:
        return true;
    default:
        return false;
    }
}

} // namespace

CDestFile::CDestFile()
{
    GetOrCreateStreamDef(STREAM_TYPE_VIDEO);
    GetOrCreateStreamDef(STREAM_TYPE_AUDIO);
}

CDestStreamDef* CDestFile::GetOrCreateStreamDef(int32_t type)
{
    if (CDestStreamDef* def = FindStreamDef(type))
        return def;
    // The list holds owning pointers, so definitions handed out earlier stay at their address when
    // it grows.
    m_StreamDefs.push_back(std::make_unique<CDestStreamDef>(type));
    return m_StreamDefs.back().get();
}

CDestStreamDef* CDestFile::FindStreamDef(int32_t type) const
{
    for (const auto& def : m_StreamDefs)
        if (def->m_iStreamType == type)
            return def.get();
    return nullptr;
}

void CDestFile::EnableAllStreams()
{
    for (const auto& def : m_StreamDefs)
        def->m_bSkip = 0;
}

bool CDestFile::HasTranscodedStream() const
{
    return std::any_of(m_StreamDefs.begin(), m_StreamDefs.end(), [](const auto& def) {
        return def->m_iHandleMode == CDestStreamDef::MODE_TRANSCODE && !def->m_bSkip;
    });
}

std::unique_ptr<CDestStreamDef> CDestFile::RemoveStreamDef(CDestStreamDef* def)
{
    // Compares addresses only and never looks into def, so a pointer from another file simply
    // gives null.
    auto it = std::find_if(m_StreamDefs.begin(), m_StreamDefs.end(), [def](const auto& d) { return d.get() == def; });
    if (it == m_StreamDefs.end())
        return nullptr;
    // Ownership is moved out before the erase, which would otherwise delete the definition. Map
    // entries that name it are left in place.
    std::unique_ptr<CDestStreamDef> removed = std::move(*it);
    m_StreamDefs.erase(it);
    return removed;
}

// Returns the first entry for the stream. The pointer leads into the map's vector, so a later
// MapStream or ClearStreamMap can invalidate it.
tagStreamMapNode* CDestFile::FindMapNode(const CSrcStream* stream)
{
    for (auto& node : m_StreamMap)
        if (node.ist == stream)
            return &node;
    return nullptr;
}

bool CDestFile::MapStream(const CSrcInput* input, CSrcFile* file, CSrcStream* stream, CDestStreamDef* def)
{
    // Nothing checks for an earlier entry; mapping a stream twice gives two entries, which is why
    // a rebuild clears the map first.
    m_StreamMap.push_back({stream, def});
    const bool bothVideo = stream->m_iStreamType == STREAM_TYPE_VIDEO && def->m_iStreamType == STREAM_TYPE_VIDEO;

    switch (def->m_iHandleMode) {
    case CDestStreamDef::MODE_ENCODE:
        stream->m_iHandleMode = CSrcStream::STREAM_DECODE;
        break;
    case CDestStreamDef::MODE_TRANSCODE:
        stream->m_iHandleMode = CSrcStream::STREAM_TRANSCODE;
        if (bothVideo)
            EstimateTranscodedVideo(*input, *file, *stream, *def);
        break;
    case CDestStreamDef::MODE_COPY: {
        stream->m_iHandleMode = CSrcStream::STREAM_COPY;
        CParamSet* encoder = def->GetEncoderParamSet();
        // A copied stream keeps its source format, so the encoder set is overwritten with the
        // source description. Without a set of the matching class nothing is copied.
        if (auto* audio = stream->GetAudioInfo()) {
            if (auto* to = dynamic_cast<CBasicAudioInfo*>(encoder))
                *to = *audio;
        } else if (auto* video = stream->GetVideoInfo()) {
            if (auto* to = dynamic_cast<CBasicVideoInfo*>(encoder))
                *to = *video;
        }
        break;
    }
    default:
        break;
    }

    // Stands outside the switch because the muxer buffers apply whatever the handle mode is.
    if (bothVideo && UsesMpeg2Muxer(m_pFormat)) {
        def->m_BufferSettings.m_iAudioBufferKB = gDShowEditorParams.m_iMPG2MuxerAudioBufferKB;
        def->m_BufferSettings.m_iVideoBufferKB = gDShowEditorParams.m_iMPG2MuxerVideoBufferKB;
    }
    return true;
}

void CDestFile::EstimateTranscodedVideo(const CSrcInput& input, CSrcFile& file, CSrcStream& stream,
                                        const CDestStreamDef& def)
{
    const CBasicVideoInfo* source = stream.GetVideoInfo();
    const int64_t sourceBitRate = source ? source->m_iBitrate : 0;
    const int64_t length = input.GetSelectedLength();   // microseconds
    const int64_t durationUs = file.GetDurationUs();

    // Without the file's size (or its duration) the stream's own bit rate is the only fact
    // left; without that either there is no estimate.
    auto estimateFromBitRate = [&] {
        // Bits per second times microseconds, divided by 8 bits and 1000000: 4000000 bit/s over
        // 10000000 us gives 5000000 bytes.
        if (sourceBitRate > 0)
            stream.m_llStreamSize = Saturate(static_cast<__int128>(sourceBitRate) * length / 8000000);
    };

    const uint64_t fileSize = GetFileSize64(file.m_szSrcFile);
    if (fileSize == 0 || durationUs <= 0) {
        estimateFromBitRate();
    } else {
        __int128 others = 0;
        for (int32_t i = 0; i < file.GetStreamCount(); ++i) {
            CSrcStream* other = file.GetStream(i);
            if (other == &stream)
                continue;
            const CBasicAudioInfo* audio = other->GetAudioInfo();
            // Fills in only sizes still at 0, so a known size is kept. The divisor is 8 bits times
            // 10000000 duration units per second: 128000 bit/s for 60 s (600000000 units) gives
            // 960000 bytes.
            if (audio && other->m_llStreamSize == 0 && audio->iBitRate > 0)
                other->m_llStreamSize = Saturate(static_cast<__int128>(audio->iBitRate) * file.GetDuration() / 80000000);
            others += other->m_llStreamSize;
        }
        // What the other streams leave of the file is scaled to the selected part: (100000000 -
        // 10000000) bytes with 30 s of 120 s selected gives 22500000. The product needs 128 bits,
        // since 10 GB times two hours in microseconds already exceeds int64_t.
        stream.m_llStreamSize = Saturate((static_cast<__int128>(fileSize) - others) * length / durationUs);
    }

    const auto* encoder = dynamic_cast<const CBasicVideoInfo*>(def.GetEncoderParamSet());
    if (encoder && sourceBitRate > 0) {
        // Target rate as a percentage of the source rate: 2000000 against 8000000 gives 25. It is
        // clamped below before narrowing to 32 bits.
        const int64_t ratio = Saturate(static_cast<__int128>(encoder->m_iBitrate) * 100 / sourceBitRate);
        stream.m_iTranscodeRatio = static_cast<int32_t>(
            std::clamp<int64_t>(ratio, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    }
}

void CDestFile::Reset()
{
    // The map goes first because its entries point at the definitions deleted next. Unlike a new
    // object, a reset one has no video or audio definition until GetOrCreateStreamDef makes it.
    m_StreamMap.clear();
    m_StreamDefs.clear();
    m_pFmtParamSet.reset();
    m_szDestFile.clear();
    m_pFormat = nullptr;
    m_llSizeLimit = 0;
    m_llExpectedDuration = 0;
}

} // namespace bnx
