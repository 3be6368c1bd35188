#pragma once
// Recognises a file's container from its first bytes, the way the file source of this era
// reported the stream subtype of its output pin (which the MPEG graphs then choose a splitter
// by).
#include "platform/com/Guid.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::dshow::ffmpeg {

// How many leading bytes SniffSubtype looks at (it copes with fewer).
inline constexpr size_t kSniffBytes = 4096;

// The MEDIATYPE_Stream subtype for these leading bytes: MEDIASUBTYPE_MPEG1System,
// _MPEG2_PROGRAM, _MPEG1VideoCD, _MPEG1Video, _MPEG1Audio, _Avi, _WAVE, _Asf, _Matroska, _Ogg,
// _FLV, _DVStream, _QuickTimeStream, _RealMediaStream, or GUID_NULL when none fits.
platform::com::GUID SniffSubtype(const uint8_t* data, size_t size);

// The same for the start of a file; GUID_NULL when it cannot be read.
platform::com::GUID SniffFile(const std::string& path);

// True for the subtypes that the installed splitters read (the file source claims those files).
bool IsSplitterSubtype(const platform::com::GUID& subtype);

} // namespace platform::dshow::ffmpeg
