#pragma once
// Media identifiers as names, and small questions about codecs: the log names of major types
// and subtypes, the display name of a wave format tag, the Windows Media audio codec of a tag,
// the quality of a quality-based WMA format, which encoders the engine may offer, the version
// of a class's in-process server, and small text conversions.
//
// Contract
// - Stateless, lock-free, callable from any thread; nothing throws. Texts are UTF-8.
// - Names are returned by value; names of the tables are static texts.
// - ShowFilenameByCLSID reads HKEY_LOCAL_MACHINE "Software\Classes\CLSID\{...}\InprocServer32"
//   (the classes hive, see platform/win/Registry.h). Its server path must be absolute: the
//   current folder is never searched.
#include "platform/dshow/DShow.h"

#include <cstdint>
#include <string>
#include <string_view>

// "Video", "Audio", ... ; "Unknown" for any other major type.
const char* GetMajorTypeName(platform::com::REFGUID majorType);
// The subtype constant's name without "MEDIASUBTYPE_"; "Unknown" for any other.
const char* GetSubTypeName(platform::com::REFGUID subType);

// The first non-empty of: the audio compression manager's name of the tag, a built-in name,
// the Windows Media audio codec's name, the name in the table of registered tags
// ("WAVE_FORMAT_..."). Empty for a tag in none of them.
std::string GetAudioFormatName(platform::com::WORD formatTag);
// The name of the Windows Media audio codec whose first format carries the tag, or empty. The
// Windows Media profile manager answers through the provider set below; without one (no
// Windows Media runtime) the answer is empty.
std::string GetWMAudioCodecName(platform::com::WORD formatTag);
using WMAudioCodecNameProvider = std::string (*)(platform::com::WORD formatTag);
// Installs (or, with null, removes) the profile manager's answer. Thread-safe.
void SetWMAudioCodecNameProvider(WMAudioCodecNameProvider provider);
// The entry for the tag in the table of registered wave format tags (first match), or null.
const char* GetRegisteredWaveFormatName(platform::com::WORD formatTag);
// The number of rows of that table.
size_t RegisteredWaveFormatCount();

// For a quality-based variable-bit-rate format (average bytes per second AND 0x7FFFFF00 equal
// to 0x7FFFFF00) the quality is the lowest byte of the average bytes per second: S_OK.
// Otherwise E_UNEXPECTED and *quality untouched. E_POINTER for null arguments.
platform::com::HRESULT GetWmaVbrQuality(const platform::dshow::WAVEFORMATEX* format, platform::com::DWORD* quality);
// False for the system encoders the engine keeps out of its codec lists.
bool IsCodecOffered(std::string_view friendlyName);
// Not empty and only ASCII letters and digits.
bool IsAlphaNumeric(std::string_view text);
// Four characters, the lowest byte first (0x33564944 gives "DIV3").
std::string FourCCToString(uint32_t fourcc);
// The text after the first "\" (all of it without one; empty when "\" ends it). Returns 0.
platform::com::HRESULT TextAfterFirstBackslash(std::string_view text, std::string& out);
// The filter's graph name (empty for a null filter or a failed query); the query's result,
// E_POINTER for a null filter.
platform::com::HRESULT GetFilterName(platform::dshow::IBaseFilter* filter, std::string& name);
// The English name of the locale's language (platform/dshow/Locale.h); empty when unknown.
std::string GetLanguageName(platform::dshow::LCID lcid);
// The version of the class's in-process server file: its DllGetVersion version, else its
// product version; S_OK with it, S_FALSE when the file has neither. E_UNEXPECTED when the class
// has no server key, the key has no path value, or no regular file is at the (absolute) path.
platform::com::HRESULT ShowFilenameByCLSID(platform::com::REFCLSID clsid, std::string& version);
