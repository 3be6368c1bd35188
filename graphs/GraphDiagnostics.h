#pragma once
// Dumps of graphs, filters, pins, media types and conversion jobs to the log, the pin-type
// test of the graphs, and the wait for a graph's state change.
//
// Contract
// - The dumps only read: they never change a graph, a filter or a job. Every interface and
//   media type they take is released before they return. Arguments are borrowed.
// - Lines go to the log client (`g_log`) in category 46: filter, pin, media-type and job
//   lines at level 9, reference-count and error lines at level 0. Callers that dump only when
//   the category's threshold admits their level test WouldLog first.
// - Format blocks come from files: a block is read only when `pbFormat` is present and
//   `cbFormat` holds the structure (88 bytes VIDEOINFOHEADER, 112 VIDEOINFOHEADER2, the
//   MPEG-2 header of 132 bytes, 18 + cbSize for WAVEFORMATEX); otherwise "Format: NULL". A
//   sequence header prints no more bytes than the block holds.
// - Pointers print with all their digits (64-bit) and 64-bit values (AvgTimePerFrame) whole.
// - Null arguments: the dumps write nothing (DumpGraph and DumpFilterRefCounts answer
//   E_POINTER); GetPinType answers -1; WaitForStateTransition E_POINTER.
// - Any thread; no lock beyond the log client's.
#include "platform/dshow/DShow.h"

namespace bnx {
class CConversionJob;
}

inline constexpr int GRAPH_LOG_CATEGORY = 46;

// The stream type of a pin from its first offered media type: 3 DVD sub-picture subtype; 1
// audio major type or FORMAT_WaveFormatEx; 0 video major type or a video format type; 4 the
// 3GPP timed-text major type; -1 otherwise or when the pin offers no type.
int GetPinType(platform::dshow::IPin* pin);

// Every filter of the graph in enumeration order (DumpFilter): S_OK unless the enumeration
// fails (its code).
platform::com::HRESULT DumpGraph(platform::dshow::IFilterGraph* graph);
void DumpFilter(platform::dshow::IBaseFilter* filter);
void DumpPin(platform::dshow::IPin* pin);
void DumpMediaType(const platform::dshow::AM_MEDIA_TYPE* mt);
void DumpVideoInfo(const platform::dshow::VIDEOINFOHEADER2* vih2);
// `size` is the block's length: the sequence header prints at most what lies inside it.
void DumpMpeg2VideoInfo(const platform::dshow::MPEG2VIDEOINFO* info, platform::com::ULONG size);
// One line per filter with the count that Release returns once the enumeration's own
// reference is dropped. S_OK unless the enumeration fails.
platform::com::HRESULT DumpFilterRefCounts(platform::dshow::IFilterGraph* graph);

// Polls GetState with a 1000 ms time-out while the answer is VFW_S_STATE_INTERMEDIATE, until
// `limitMs` have passed; returns the last answer.
platform::com::HRESULT WaitForStateTransition(platform::dshow::IMediaControl* control, platform::com::DWORD limitMs);

// The job's first source file, destination file, source streams and destination streams.
// The media editor's DumpJob forwards here.
void DumpJob(const bnx::CConversionJob* job);
