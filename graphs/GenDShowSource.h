#pragma once
// bnx::CGenDShowSource: hosts a reader of another engine in a DirectShow graph as a push source
// with one output pin per video, audio and timed-text stream ("OutputV", "OutputA",
// "Output3GT").
//
// Contract
// - The factory makes it for every reader whose engine is not the DirectShow engine, adds it
//   to the graph as "BNX Source Filter" and calls SetReader. The reader is not owned: its
//   engine destroys it after the filter has left the graph.
// - A reader thread ("XReader") reads stream by stream, always serving the connected pin whose
//   stream lags most, into a ring of buffers per pin; each pin's streaming thread turns the
//   buffers into media samples. Every buffer is allocated once when the pin is bound; a ring is
//   capped by bytes (kRingBytes, at least three pictures) rather than by a count of pictures.
// - The ring's waits have no time limit: Stop and seeks first set each pin's break event (the
//   consumer's abort) and the reader thread's stop event (the producer's abort), then stop the
//   threads, then empty the rings.
// - A text sample never carries more than its stream's buffer, whatever length the reader
//   reports. With logging on, SetReader describes the input (file, duration, streams).
// - A read failure other than the end of file ends every stream after what is queued and marks
//   the reader failed (its m_bReadFailed), so the job can tell a failure from an end. The
//   graph's EC_ERRORABORT carries 0x80070070 for a reader's full-disk code and
//   kReadFaultHr for any other failure.
// - SetReader and GetOutputPin run under the filter's lock, the seeking changes under the
//   seeking lock. Results are HRESULTs.
#include "engine/dshow/DSReader.h"
#include "platform/dshow/Source.h"

#include <cstdint>

namespace bnx {

class CAVReader;

// {99DFF7F3-ABD5-4229-ADDC-1C9646EC53D2}
inline constexpr platform::com::CLSID CLSID_GenDShowSource =
    platform::com::MakeGuid("99DFF7F3-ABD5-4229-ADDC-1C9646EC53D2");

// The system's read fault (ERROR_READ_FAULT): a source that failed before its end, such as a
// file cut short.
inline constexpr platform::com::HRESULT kReadFaultHr = static_cast<platform::com::HRESULT>(0x8007001Eu);

// Bytes of buffers one pin's ring may hold.
inline constexpr int64_t kRingBytes = 64LL << 20;

// Makes the filter (reference count 1 on `*filter`), hosts `reader` in it and adds it to
// `graph` as "BNX Source Filter". On failure nothing stays in the graph.
platform::com::HRESULT MakeGenericSourceFilter(CAVReader* reader, platform::dshow::IFilterGraph* graph,
                                               IDSReader** face, platform::dshow::IBaseFilter** filter);

} // namespace bnx
