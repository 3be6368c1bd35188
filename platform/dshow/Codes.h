/*
 * Supplies the numbers by which the graph layer reports what happened: results returned from
 * calls, and events that an application reads from the graph. In a result the top bit marks
 * failure, so VFW_E_ values begin with 0x8004 and VFW_S_ values with 0x0004. SUCCEEDED therefore
 * accepts the VFW_S_ codes, and a caller that cares about the difference must compare the value
 * itself. Event codes are plain LONG numbers in a separate space and are not to be tested with
 * SUCCEEDED or FAILED. All are compile-time constants, usable as case labels.
 */
#pragma once
// Result codes of the graph layer (VFW_E_ / VFW_S_) and the graph event codes (EC_).
#include "platform/com/HResult.h"

namespace platform::dshow {

using platform::com::HRESULT;
using platform::com::MakeHResult;
using platform::com::LONG;

// MakeHResult is needed because literals from 0x80000000 up do not fit a signed 32-bit integer.
inline constexpr HRESULT VFW_E_INVALIDMEDIATYPE = MakeHResult(0x80040200);
inline constexpr HRESULT VFW_E_INVALIDSUBTYPE = MakeHResult(0x80040201);
inline constexpr HRESULT VFW_E_NEED_OWNER = MakeHResult(0x80040202);
// An enumerator reports this when the list changed underneath it. A loop should Reset and start
// over, discarding what it has gathered, and not take it for the normal end.
inline constexpr HRESULT VFW_E_ENUM_OUT_OF_SYNC = MakeHResult(0x80040203);
inline constexpr HRESULT VFW_E_ALREADY_CONNECTED = MakeHResult(0x80040204);
inline constexpr HRESULT VFW_E_FILTER_ACTIVE = MakeHResult(0x80040205);
inline constexpr HRESULT VFW_E_NO_TYPES = MakeHResult(0x80040206);
inline constexpr HRESULT VFW_E_NO_ACCEPTABLE_TYPES = MakeHResult(0x80040207);
inline constexpr HRESULT VFW_E_INVALID_DIRECTION = MakeHResult(0x80040208);
inline constexpr HRESULT VFW_E_NOT_CONNECTED = MakeHResult(0x80040209);
inline constexpr HRESULT VFW_E_NO_ALLOCATOR = MakeHResult(0x8004020A);
inline constexpr HRESULT VFW_E_RUNTIME_ERROR = MakeHResult(0x8004020B);
inline constexpr HRESULT VFW_E_BUFFER_NOTSET = MakeHResult(0x8004020C);
inline constexpr HRESULT VFW_E_BUFFER_OVERFLOW = MakeHResult(0x8004020D);
inline constexpr HRESULT VFW_E_BADALIGN = MakeHResult(0x8004020E);
inline constexpr HRESULT VFW_E_ALREADY_COMMITTED = MakeHResult(0x8004020F);
// Buffers still held by someone keep an allocator's properties from being changed; they have to be
// released first.
inline constexpr HRESULT VFW_E_BUFFERS_OUTSTANDING = MakeHResult(0x80040210);
inline constexpr HRESULT VFW_E_NOT_COMMITTED = MakeHResult(0x80040211);
inline constexpr HRESULT VFW_E_SIZENOTSET = MakeHResult(0x80040212);
inline constexpr HRESULT VFW_E_NO_CLOCK = MakeHResult(0x80040213);
inline constexpr HRESULT VFW_E_NO_SINK = MakeHResult(0x80040214);
inline constexpr HRESULT VFW_E_NO_INTERFACE = MakeHResult(0x80040215);
// The capture graph builder answers this when a filter has no suitable free pin, for instance when
// RenderStream finds no unconnected output of the wanted type.
inline constexpr HRESULT VFW_E_NOT_FOUND = MakeHResult(0x80040216);
// In this system a failed render is 0x80040217 (the value the format handlers test and log);
// a failed intelligent connection therefore takes the neighbouring value.
inline constexpr HRESULT VFW_E_CANNOT_RENDER = MakeHResult(0x80040217);
// The platform's own headers pair these two names with the opposite numbers, so compare by name
// and do not copy a value from there. RenderStream also uses this one as its starting result.
inline constexpr HRESULT VFW_E_CANNOT_CONNECT = MakeHResult(0x80040218);
inline constexpr HRESULT VFW_E_CHANGING_FORMAT = MakeHResult(0x80040219);
inline constexpr HRESULT VFW_E_STATE_CHANGED = MakeHResult(0x80040223);
inline constexpr HRESULT VFW_E_NOT_STOPPED = MakeHResult(0x80040224);
inline constexpr HRESULT VFW_E_NOT_PAUSED = MakeHResult(0x80040225);
inline constexpr HRESULT VFW_E_NOT_RUNNING = MakeHResult(0x80040226);
inline constexpr HRESULT VFW_E_WRONG_STATE = MakeHResult(0x80040227);
inline constexpr HRESULT VFW_E_START_TIME_AFTER_END = MakeHResult(0x80040228);
inline constexpr HRESULT VFW_E_INVALID_RECT = MakeHResult(0x80040229);
inline constexpr HRESULT VFW_E_TYPE_NOT_ACCEPTED = MakeHResult(0x8004022A);
inline constexpr HRESULT VFW_E_SAMPLE_REJECTED = MakeHResult(0x8004022B);
inline constexpr HRESULT VFW_E_SAMPLE_REJECTED_EOS = MakeHResult(0x8004022C);
inline constexpr HRESULT VFW_E_DUPLICATE_NAME = MakeHResult(0x8004022D);
// Differs from VFW_E_DUPLICATE_NAME only in the top bit: both end in 022D. This one means that the
// filter was added, but under a changed name.
inline constexpr HRESULT VFW_S_DUPLICATE_NAME = MakeHResult(0x0004022D);
inline constexpr HRESULT VFW_E_TIMEOUT = MakeHResult(0x8004022E);
inline constexpr HRESULT VFW_E_INVALID_FILE_FORMAT = MakeHResult(0x8004022F);
inline constexpr HRESULT VFW_E_ENUM_OUT_OF_RANGE = MakeHResult(0x80040230);
inline constexpr HRESULT VFW_E_CIRCULAR_GRAPH = MakeHResult(0x80040231);
inline constexpr HRESULT VFW_E_TIME_ALREADY_PASSED = MakeHResult(0x80040233);
inline constexpr HRESULT VFW_E_ALREADY_CANCELLED = MakeHResult(0x80040234);
inline constexpr HRESULT VFW_E_ADVISE_ALREADY_SET = MakeHResult(0x80040236);
// The state change is still under way. SUCCEEDED accepts this, so code that needs the final state
// has to test for it and wait again.
inline constexpr HRESULT VFW_S_STATE_INTERMEDIATE = MakeHResult(0x00040237);
inline constexpr HRESULT VFW_E_NO_ADVISE_SET = MakeHResult(0x80040239);
inline constexpr HRESULT VFW_E_UNKNOWN_FILE_TYPE = MakeHResult(0x80040240);
inline constexpr HRESULT VFW_E_CANNOT_LOAD_SOURCE_FILTER = MakeHResult(0x80040241);
// At least one stream plays and at least one does not; a plain SUCCEEDED test hides the missing
// one.
inline constexpr HRESULT VFW_S_PARTIAL_RENDER = MakeHResult(0x00040242);
inline constexpr HRESULT VFW_E_FILE_TOO_SHORT = MakeHResult(0x80040243);
inline constexpr HRESULT VFW_E_INVALID_CLSID = MakeHResult(0x80040247);
// Not interchangeable with VFW_E_INVALIDMEDIATYPE: that is 0x80040200, this is 0x80040248, and a
// test for one misses the other.
inline constexpr HRESULT VFW_E_INVALID_MEDIA_TYPE = MakeHResult(0x80040248);
inline constexpr HRESULT VFW_E_SAMPLE_TIME_NOT_SET = MakeHResult(0x80040249);
inline constexpr HRESULT VFW_E_MEDIA_TIME_NOT_SET = MakeHResult(0x80040251);
inline constexpr HRESULT VFW_E_NO_TIME_FORMAT_SET = MakeHResult(0x80040252);
// This and the audio code below are successes too: the graph can run, but without that kind of
// stream.
inline constexpr HRESULT VFW_S_VIDEO_NOT_RENDERED = MakeHResult(0x00040257);
inline constexpr HRESULT VFW_S_AUDIO_NOT_RENDERED = MakeHResult(0x00040258);
inline constexpr HRESULT VFW_E_NOT_IN_GRAPH = MakeHResult(0x8004025F);
inline constexpr HRESULT VFW_E_NO_TIME_FORMAT = MakeHResult(0x80040261);
inline constexpr HRESULT VFW_E_UNSUPPORTED_STREAM = MakeHResult(0x80040265);
// Tells a caller that a paused graph has no data to show, as with live sources. It is a success
// code, so waiting for a first picture in this state would not end.
inline constexpr HRESULT VFW_S_CANT_CUE = MakeHResult(0x00040268);
inline constexpr HRESULT VFW_S_NO_STOP_TIME = MakeHResult(0x00040270);
// Lies below the 0x0200 block of the other codes. Since it counts as success, a loop that runs
// while SUCCEEDED holds would not stop on it.
inline constexpr HRESULT VFW_S_NO_MORE_ITEMS = MakeHResult(0x00040103);

// ---- graph events: IMediaEvent::GetEvent codes; parameters as noted ----
inline constexpr LONG EC_COMPLETE = 0x01;                  // HRESULT, renderer (graph: 0)
// Only a notice: the graph goes on running until the application stops it.
inline constexpr LONG EC_USERABORT = 0x02;
// Playback has ended because of the error, while EC_STREAM_ERROR_STILLPLAYING reports one that the
// graph survived.
inline constexpr LONG EC_ERRORABORT = 0x03;                // HRESULT
inline constexpr LONG EC_TIME = 0x04;
inline constexpr LONG EC_REPAINT = 0x05;
inline constexpr LONG EC_STREAM_ERROR_STOPPED = 0x06;
inline constexpr LONG EC_STREAM_ERROR_STILLPLAYING = 0x07; // HRESULT
inline constexpr LONG EC_ERROR_STILLPLAYING = 0x08;
inline constexpr LONG EC_PALETTE_CHANGED = 0x09;
// For 720 by 576 the parameter is 576 << 16 | 720, or 0x024002D0; the low 16 bits give back the
// width and the high 16 the height.
inline constexpr LONG EC_VIDEO_SIZE_CHANGED = 0x0A;        // width | height << 16
inline constexpr LONG EC_QUALITY_CHANGE = 0x0B;
inline constexpr LONG EC_SHUTTING_DOWN = 0x0C;
inline constexpr LONG EC_CLOCK_CHANGED = 0x0D;
inline constexpr LONG EC_PAUSED = 0x0E;                    // HRESULT of the pause
inline constexpr LONG EC_OPENING_FILE = 0x10;
inline constexpr LONG EC_BUFFERING_DATA = 0x11;
inline constexpr LONG EC_FULLSCREEN_LOST = 0x12;
inline constexpr LONG EC_ACTIVATE = 0x13;
inline constexpr LONG EC_NEED_RESTART = 0x14;
inline constexpr LONG EC_WINDOW_DESTROYED = 0x15;
inline constexpr LONG EC_DISPLAY_CHANGED = 0x16;
inline constexpr LONG EC_STARVATION = 0x17;
inline constexpr LONG EC_OLE_EVENT = 0x18;
inline constexpr LONG EC_NOTIFY_WINDOW = 0x19;
inline constexpr LONG EC_STREAM_CONTROL_STOPPED = 0x1A;
inline constexpr LONG EC_STREAM_CONTROL_STARTED = 0x1B;
// Takes the place of the normal end of stream when a segment seek is in force, so code that waits
// for EC_COMPLETE alone misses it.
inline constexpr LONG EC_END_OF_SEGMENT = 0x1C;
inline constexpr LONG EC_SEGMENT_STARTED = 0x1D;
inline constexpr LONG EC_LENGTH_CHANGED = 0x1E;
inline constexpr LONG EC_DEVICE_LOST = 0x1F;
inline constexpr LONG EC_STEP_COMPLETE = 0x24;
inline constexpr LONG EC_STATE_CHANGE = 0x32;
inline constexpr LONG EC_GRAPH_CHANGED = 0x50;
inline constexpr LONG EC_CLOCK_UNSET = 0x51;
inline constexpr LONG EC_VMR_RENDERDEVICE_SET = 0x53;
inline constexpr LONG EC_VMR_SURFACE_FLIPPED = 0x54;
inline constexpr LONG EC_VMR_RECONNECTION_FAILED = 0x55;
inline constexpr LONG EC_PREPROCESS_COMPLETE = 0x56;
// The DVD codes run from here to 0x11B without a gap, so a range test can pick them out: 0x10C is
// inside, EC_WMT_INDEX_EVENT at 0x251 is not.
inline constexpr LONG EC_DVD_DOMAIN_CHANGE = 0x101;
inline constexpr LONG EC_DVD_TITLE_CHANGE = 0x102;
inline constexpr LONG EC_DVD_CHAPTER_START = 0x103;
inline constexpr LONG EC_DVD_AUDIO_STREAM_CHANGE = 0x104;
inline constexpr LONG EC_DVD_SUBPICTURE_STREAM_CHANGE = 0x105;
inline constexpr LONG EC_DVD_ANGLE_CHANGE = 0x106;
inline constexpr LONG EC_DVD_BUTTON_CHANGE = 0x107;
inline constexpr LONG EC_DVD_VALID_UOPS_CHANGE = 0x108;
inline constexpr LONG EC_DVD_STILL_ON = 0x109;
inline constexpr LONG EC_DVD_STILL_OFF = 0x10A;
inline constexpr LONG EC_DVD_CURRENT_TIME = 0x10B;
inline constexpr LONG EC_DVD_ERROR = 0x10C;
inline constexpr LONG EC_DVD_WARNING = 0x10D;
inline constexpr LONG EC_DVD_CHAPTER_AUTOSTOP = 0x10E;
inline constexpr LONG EC_DVD_NO_FP_PGC = 0x10F;
inline constexpr LONG EC_DVD_PLAYBACK_RATE_CHANGE = 0x110;
inline constexpr LONG EC_DVD_PARENTAL_LEVEL_CHANGE = 0x111;
inline constexpr LONG EC_DVD_PLAYBACK_STOPPED = 0x112;
inline constexpr LONG EC_DVD_ANGLES_AVAILABLE = 0x113;
inline constexpr LONG EC_DVD_PLAYPERIOD_AUTOSTOP = 0x114;
inline constexpr LONG EC_DVD_BUTTON_AUTO_ACTIVATED = 0x115;
inline constexpr LONG EC_DVD_CMD_START = 0x116;
inline constexpr LONG EC_DVD_CMD_END = 0x117;
inline constexpr LONG EC_DVD_DISC_EJECTED = 0x118;
inline constexpr LONG EC_DVD_DISC_INSERTED = 0x119;
inline constexpr LONG EC_DVD_CURRENT_HMSF_TIME = 0x11A;
inline constexpr LONG EC_DVD_KARAOKE_MODE = 0x11B;
inline constexpr LONG EC_WMT_INDEX_EVENT = 0x251;
inline constexpr LONG EC_WMT_EVENT = 0x252;
// Applications number their own events from here up, for example EC_USER + 1 = 0x8001; the codes
// above all stay below it.
inline constexpr LONG EC_USER = 0x8000;

// IMediaEventEx::SetNotifyFlags.
inline constexpr LONG AM_MEDIAEVENT_NONOTIFY = 0x01;

} // namespace platform::dshow
