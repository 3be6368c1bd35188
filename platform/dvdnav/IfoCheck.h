#pragma once
// The raw bytes of a disc's IFO files, checked before libdvdread's IFO reader is given them.
//
// libdvdread trusts the sizes, offsets and counts in an IFO file: a table that runs past the
// end of the file fails its read half way, and several of its error paths then free a pointer
// twice or lose what they had allocated; a size below its table's header becomes a negative
// allocation; a chapter table whose offsets point outside it is read out of bounds. Everything
// its reader (and libdvdnav, which reads the same tables through it) will read is checked here
// first: each table's header, its entries and everything they point to lie inside the file as
// libdvdread sees it (whole 2048-byte sectors), and the counts it would act on are ones it
// handles without failing.
//
// Contract
// - Pure functions of the bytes given (IfoFault) or of one file (CheckIfoFile); thread-safe.
// - The result is the fault in words with its place (the table and the byte where it lies), or
//   empty when libdvdread can read every table of the file without failing.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace platform::dvdnav {

// The largest IFO file read: a title set's tables of a full disc take a few hundred KiB.
constexpr uint64_t kMaxIfoBytes = 16u << 20;

// The fault of an IFO file's bytes: `titleSet` 0 for the video manager (VIDEO_TS.IFO), else
// the title set's number (VTS_nn_0.IFO). Empty when sound.
std::string IfoFault(std::span<const uint8_t> bytes, int titleSet);

// The fault of one file, read whole (at most kMaxIfoBytes); the text starts with the file's
// name. Empty when sound.
std::string CheckIfoFile(const std::filesystem::path& file, int titleSet);

} // namespace platform::dvdnav
