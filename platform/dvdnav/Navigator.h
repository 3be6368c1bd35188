#pragma once
// platform/dvdnav/: the DVD navigator filter and the DVD graph builder on libdvdnav and libdvdread
// (unencrypted folders and mounted discs).
//
// "Brennix DVD Navigator": a push source that plays one title of an unencrypted DVD folder
// with libdvdnav and delivers its streams on three output pins:
//   "Video"      MPEG-2 video (FORMAT_MPEG2Video, dwBitRate measured by RefreshTitleInfo),
//   "AC3"        the current audio stream: AC-3, LPCM or MPEG audio (a change of format
//                travels as a media type on the next sample),
//   "SubPicture" the current sub-picture stream (DVD_SUBPICTURE, the program chain's colour
//                table as its format block), and between its samples empty timed samples
//                that tell how far the stream is complete: no sub-picture starting at or
//                before that time is still to come (MAX_TIME while the sub-picture is off).
//                A sub-picture's data follows the pictures it starts with in the disc's
//                stream; a decoder holds those pictures until the stream has passed them.
// Sample times are title time: 0 at the title's start and continuous across cells.
//
// Threads
// - One reading thread per navigator, from Pause (out of Stop) to Stop. It alone calls
//   dvdnav_get_next_block; control calls that move the position (PlayTitle, PlayAtTime,
//   SelectAngle, ShowMenu, Resume) take the navigator lock between two blocks, after flushing
//   the pins when asked to (DVD_CMD_FLAG_Flush), so a reader blocked downstream lets go.
// - Stream selections and the segment list are plain state under the state lock.
//
// Menus: a menu's pictures and sub-pictures are delivered like a title's (the sub-picture
// stream the menu uses, with the menu's colour table; no audio), with times from the menu
// cell's start. At an endless still the reader sends what the decoder still holds (the
// last picture, the sub-pictures complete) and waits for a button or another command. The
// highlighted button goes to the sub-picture decoder as a DvdHighlight (DvdInterfaces.h)
// whenever it changes. ShowMenu over a title keeps the title and time, and Resume plays on
// from there; a button that jumps to a title plays it. ShowMenu before the disc has started or
// after it stopped (a jump that failed) starts it again and calls the menu from a title that
// leads to it. A button's command comes with the menu's VOB, not the checked tables: it is
// checked as they are before it runs (DvdDisc::ButtonFault), and one libdvdnav cannot run is
// refused (VFW_E_INVALID_FILE_FORMAT, EC_DVD_WARNING with DVD_WARNING_IllegalNavCommand), the
// menu staying as it is.
//
// Start: SetDVDDirectory leaves a disc with menus at its first-play program (domain FirstPlay,
// the pins offering its first playable title's streams); the reader runs it when the graph
// runs and follows it into a menu or a title, unless PlayTitle, ShowMenu or SetState came
// first. A disc without menus stays in the Stop domain until a title is played.
//
// Errors: control calls answer HRESULTs (logged); while running, a read error or a disc that
// stops giving blocks ends the title with EC_DVD_ERROR and end of stream on every pin, and
// what libdvdnav logs as a warning or an error while it navigates (not the notes every folder
// gives when opened) is raised as EC_DVD_WARNING.
#include "platform/com/Unknown.h"

namespace platform::dvdnav {

// The sub-picture pin's format block is FORMAT_BnxDvdSubpictureClut (DvdInterfaces.h).
// The program's own navigator (GUID_BNX_DVD_NAVIGATOR) reads one title: at its end every pin
// ends, whatever the title's commands do next.
platform::com::CUnknown* CreateNavigator(platform::com::IUnknown* outer, platform::com::HRESULT* phr);
// The one registered as the system's navigator (GUID_DSHOW_DVD_NAVIGATOR), which players build
// on: at a title's end it follows the disc's commands into a menu or another title (domain and
// title events as for a button), and ends the streams only where the disc stops.
platform::com::CUnknown* CreateSystemNavigator(platform::com::IUnknown* outer, platform::com::HRESULT* phr);
// Registers the navigator under its own class id and the system navigator's; idempotent.
void RegisterNavigator();

} // namespace platform::dvdnav
