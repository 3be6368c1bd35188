#pragma once
// bnx::CGenDShowMuxer: hosts a writer of another engine at the end of a DirectShow writer graph
// as a sink with one input pin per output stream ("InputPinV", "InputPinA", "Input3GText").
// The pins queue what they receive (they never block a streaming thread); the samples reach
// the writer as the engine's sample records in one of two ways:
// - push variant: the muxer's "PushMuxer" thread takes the samples in an interleaved order
//   (MPEG-2, SVCD and DVD: audio first, leading video by up to TimeAudioShouldLead4Mpeg2;
//   other formats: the stream written least far) and calls the writer's Write;
// - pull variant (a writer with m_bPull): the writer's own thread asks for the next sample of
//   a stream through bnx::IPullSource, which the factory hands to the writer's IPullClient
//   before writing begins.
//
// Contract
// - The factory makes it for every writer whose engine is not the DirectShow engine, adds it to
//   the graph as "BNX Muxer" and hands out its IDSWriter face. The writer is not owned: its
//   engine destroys it after the filter has left the graph; the muxer ends the writer's
//   writing (EndWriting) when it is destroyed.
// - The end of writing is told as a graph event of the muxer: EC_COMPLETE after WriteDone,
//   EC_ERRORABORT with MapWriterError of a writer failure (a pulling writer's through its
//   IPullClient::GetPullError; E_FAIL for a picture that could not be converted), EC_USERABORT after Stop during writing. With the silent flag set (the
//   editor tears a graph down itself) none of them is sent.
// - Stop never waits for a sample: the stop event ends every wait of the writing side. The
//   pull wait is limited by TimeWaitForPullSample; the push writer's waits are not.
#include "engine/dshow/DSWriter.h"
#include "platform/dshow/BaseFilter.h"

#include <cstdint>

namespace bnx {

class CLegacyAVWriter;

// {D35B149D-779D-4A51-9FC9-6CA1967F7BFF}
inline constexpr platform::com::CLSID CLSID_GenDShowMuxer =
    platform::com::MakeGuid("D35B149D-779D-4A51-9FC9-6CA1967F7BFF");

// A writer's engine result code as an HRESULT: 0 -> S_OK; -7, -6 -> E_NOTIMPL;
// -5 -> E_OUTOFMEMORY; -2 -> 0x80070070 (disk full); anything else -> E_FAIL.
platform::com::HRESULT MapWriterError(int32_t result);

// What the editor needs of the muxer beyond IDSWriter (reach it with AsGenericMuxer).
class IGenDShowMuxer {
public:
    // No end event is sent while set.
    virtual void SetSilent(bool silent) = 0;
    // The writer finished and WriteDone (or the pulling writer) reported success.
    virtual bool IsCompleted() const = 0;

protected:
    ~IGenDShowMuxer() = default;
};

// The generic muxer behind an IDSWriter face, or null for another writer's face.
IGenDShowMuxer* AsGenericMuxer(IDSWriter* face);

// Makes the muxer for `writer` (the pull variant when the writer pulls), binds the writer
// (which begins writing) and adds the filter to `graph` as "BNX Muxer". On success `*face` is
// the muxer's IDSWriter face and `*filter` a counted reference; on failure nothing stays in the
// graph and the writer is left as it was given.
platform::com::HRESULT MakeGenericMuxerFilter(CAVWriter* writer, platform::dshow::IFilterGraph* graph,
                                              IDSWriter** face, platform::dshow::IBaseFilter** filter);

} // namespace bnx
