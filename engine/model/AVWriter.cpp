/*
 * Holds the writer base's bookkeeping: byte totals, the size limit check, stream lookup and
 * messages to the editor. Concrete writers raise the counters on their output streams, and the
 * totals are summed afresh on each call. Stream slots may be null, so the loops here test each
 * entry before using it.
 */
#include "engine/model/AVWriter.h"

#include "engine/model/AVEngine.h"
#include "engine/model/AVFormat.h"
#include "engine/model/DestStreamDef.h"
#include "platform/com/HResult.h"

namespace bnx {

int32_t CAVOutputStream::GetStreamType() const
{
    return m_pStreamDef ? m_pStreamDef->GetStreamType() : -1;
}

CAVWriter::~CAVWriter() = default;

int32_t CAVWriter::BeginWriting()
{
    // An override that needs the stop event during the pass has to read the field before calling
    // this base method.
    m_hStopEvent.reset();
    return 0;
}

int64_t CAVWriter::GetBytesWritten() const
{
    int64_t total = 0;
    for (const auto& stream : m_OutputStreams)
        if (stream)
            total += stream->m_llBytesWritten + stream->m_llExtraBytesWritten;
    return total;
}

bool CAVWriter::IsSizeLimitReached(int64_t bytesToAdd) const
{
    if (m_llSizeLimit <= 0)
        return false;
    // Overhead is a fraction of the payload. With a limit of 1000, a ratio of 0.02 and 970 bytes
    // written, adding 10 gives 999.6 and still fits, while adding 11 gives 1000.62 and reaches the
    // limit. Landing exactly on the limit counts as reached.
    const double overhead = m_pFormat ? m_pFormat->GetOverheadRatio() : 0.0;
    const double expected = (static_cast<double>(GetBytesWritten()) + static_cast<double>(bytesToAdd)) * (1.0 + overhead);
    return static_cast<double>(m_llSizeLimit) <= expected;
}

int32_t CAVWriter::GetEngineID() const
{
    return m_pEngine ? m_pEngine->GetEngineID() : 0;
}

CAVOutputStream* CAVWriter::FindOutputStream(int32_t streamType) const
{
    // Requiring a definition here lets the two encoder getters below use GetStreamDef() without a
    // null check of their own.
    for (const auto& stream : m_OutputStreams)
        if (stream && stream->GetStreamDef() && stream->GetStreamType() == streamType)
            return stream.get();
    return nullptr;
}

CParamSet* CAVWriter::GetVideoEncoderParamSet() const
{
    CAVOutputStream* stream = FindOutputStream(STREAM_TYPE_VIDEO);
    return stream ? stream->GetStreamDef()->GetEncoderParamSet() : nullptr;
}

CParamSet* CAVWriter::GetAudioEncoderParamSet() const
{
    CAVOutputStream* stream = FindOutputStream(STREAM_TYPE_AUDIO);
    return stream ? stream->GetStreamDef()->GetEncoderParamSet() : nullptr;
}

void CAVWriter::NotifyProgress(int32_t pass, double value)
{
    if (m_pEditor)
        m_pEditor->SetProgress(pass, static_cast<float>(value));
}

int32_t CAVWriter::PostEditorMessage(uintptr_t wParam, intptr_t lParam)
{
    if (!m_pEditor)
        return platform::com::E_UNEXPECTED;
    // A message that reaches no window is lost; the caller must not take it as delivered.
    if (!platform::win::PostMessage(m_pEditor->GetNotifyWindow(), m_pEditor->GetNotifyMessage(), wParam, lParam))
        return platform::com::E_UNEXPECTED;
    return 0;
}

CAVOutputStream* CAVWriter::AddOutputStream(std::unique_ptr<CAVOutputStream> stream)
{
    // Growth of the array moves only the owning pointers, so stream addresses handed out earlier
    // stay valid.
    m_OutputStreams.push_back(std::move(stream));
    return m_OutputStreams.back().get();
}

CAVOutputStream* CAVWriter::GetOutputStream(int32_t index) const
{
    if (index < 0 || index >= static_cast<int32_t>(m_OutputStreams.size()))
        return nullptr;
    // Null here can also mean a slot kept for an unhandled definition, not just a bad index.
    return m_OutputStreams[static_cast<size_t>(index)].get();
}

} // namespace bnx
