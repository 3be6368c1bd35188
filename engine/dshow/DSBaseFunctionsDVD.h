#pragma once
// The small DVD functions that the DVD player, the main window and the DirectShow engine's
// DVD reader share: time-code conversions, the navigator's construction, texts for domains
// and stream attributes, the DTS check and a log dump of the permitted user operations. They
// stand with the engine, the lowest of their users, so that none of them reaches up.
//
// Contract
// - Pure functions of their arguments, except ConstructDVDNav (adds a filter to the graph) and
//   CheckPermission (asks the navigator and writes the log). No state; any thread.
// - Texts are UTF-8 and are appended to (the attribute texts) or replace (the names) `out`.
// - Failures are logged in category 55 with the source "DSBasefunctionsDVD" and returned.
#include "platform/dshow/DvdInterfaces.h"

#include <string>

namespace bnx {

// The navigator types of ConstructDVDNav.
inline constexpr int DVDNAV_TYPE_SYSTEM = 0;
inline constexpr int DVDNAV_TYPE_OWN = 1;

// Adds the program's own navigator (type 1, "Brennix DVD Navigator") or the system's (type 0,
// "DirectShow DVD Navigator") to the graph and hands it out. Any other type adds nothing,
// leaves `navigator` as it was and answers S_OK.
platform::com::HRESULT ConstructDVDNav(platform::dshow::IGraphBuilder* graph, platform::dshow::IBaseFilter** navigator,
                                       int type);

// Hours, minutes and seconds of a time code in 100 ns; frames are dropped.
platform::com::HRESULT dvd2refTime(const platform::dshow::DVD_HMSF_TIMECODE* tc, platform::dshow::REFERENCE_TIME* out);

// Writes the DVD state and one line per user operation (allowed or forbidden) to the log;
// answers GetCurrentUOPS's result.
platform::com::HRESULT CheckPermission(platform::dshow::IDvdInfo2* info);

// Plays the bookmark `streamName` of the file "<discId>.bkms" in the user's private runtime
// folder (DVDBookmarkFile.cpp): the saved state is given to `control`'s SetState.
platform::com::HRESULT RestoreDVDBookmark(platform::dshow::IDvdControl2* control, platform::com::ULONGLONG discId,
                                          const char* streamName);

// The name of a user-operation flag bit (0 to 24); empty outside.
const char* UopFlagName(int bit);

} // namespace bnx

// A time in 100 ns as a time code with frames 0. Times past 255:59:59 are held at 255:59:59
// (the hours have one byte); negative times are 0.
platform::com::HRESULT refTime2dvd(platform::dshow::REFERENCE_TIME time, platform::dshow::DVD_HMSF_TIMECODE* out);

// E_UNEXPECTED for a DTS stream (nothing here decodes it), else S_OK. `unused` is not read.
platform::com::HRESULT CheckDVDAudioFormat(int unused, const platform::dshow::DVD_AudioAttributes* attributes);

// Domain names; an unknown domain is "Unknown" with E_UNEXPECTED.
platform::com::HRESULT GetDVDDomainName(int domain, std::string& out);
platform::com::HRESULT GetDVDAudioFormatName(int format, std::string& out);
platform::com::HRESULT GetDVDVideoCompressionName(int compression, std::string& out);
// Appends " (<format>[, <extension>], <Hz> Hz[, <bits> bits], <n> channels)".
platform::com::HRESULT GetDVDAudioAttributesText(const platform::dshow::DVD_AudioAttributes& attributes,
                                                 std::string& out);
// Appends the sub-picture's language extension (" (Forced)" and the like), or nothing.
platform::com::HRESULT GetDVDSubpictureExtText(const platform::dshow::DVD_SubpictureAttributes& attributes,
                                               std::string& out);
