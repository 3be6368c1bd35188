#pragma once
// The DVD navigator's faces: control (IDvdControl2), information (IDvdInfo2) and the
// program's own navigator interface (IBnxDvdNav). The records and flags they carry are in
// DvdTypes.h.
//
// Contract
// - Only the operations this system calls are declared; each answers an HRESULT and never
//   throws. Command objects are not supported: every command is done (or refused) when the
//   call returns, and a `cmd` out place, when given, receives null.
// - Paths are UTF-8. Stream numbers count from 0, title, chapter and angle numbers from 1.
// - A stream selection of 0xFFFFFFFF ("none") is accepted and changes nothing.
#include "platform/dshow/DvdTypes.h"
#include "platform/dshow/Guids.h"
#include "platform/dshow/Interfaces.h"

#define ZORVAN_DVD_INTERFACE_END(Name) \
protected:                            \
    ~Name() = default;

namespace platform::dshow {

inline constexpr HRESULT VFW_E_DVD_OPERATION_INHIBITED = MakeHResult(0x80040276);
inline constexpr HRESULT VFW_E_DVD_INVALIDDOMAIN = MakeHResult(0x80040277);
inline constexpr HRESULT VFW_E_DVD_NO_BUTTON = MakeHResult(0x80040278);

struct IDvdCmd;

// A saved navigator state (a place in a title with its stream selections). The object also
// offers IPersistStream, so that it can be kept in a file and given back to SetState.
struct IDvdState : IUnknown {
    static constexpr IID kIID = MakeGuid("86303D6D-1C4A-4087-AB42-F711167048EF");
    virtual HRESULT GetDiscID(ULONGLONG* id) = 0;
    virtual HRESULT GetParentalLevel(ULONG* level) = 0;
    ZORVAN_DVD_INTERFACE_END(IDvdState)
};

struct IDvdControl2 : IUnknown {
    static constexpr IID kIID = MakeGuid("33BC7430-EEC0-11D2-8201-00A0C9D74842");
    // The disc: a VIDEO_TS folder, or a folder holding one.
    virtual HRESULT SetDVDDirectory(const char* path) = 0;
    virtual HRESULT PlayTitle(ULONG title, DWORD flags, IDvdCmd** cmd) = 0;
    // A place in the current title; frames at or above the title's rate are E_INVALIDARG.
    virtual HRESULT PlayAtTime(DVD_HMSF_TIMECODE* time, DWORD flags, IDvdCmd** cmd) = 0;
    virtual HRESULT SelectAudioStream(ULONG stream, DWORD flags, IDvdCmd** cmd) = 0;
    virtual HRESULT SelectSubpictureStream(ULONG stream, DWORD flags, IDvdCmd** cmd) = 0;
    virtual HRESULT SetSubpictureState(BOOL on, DWORD flags, IDvdCmd** cmd) = 0;
    virtual HRESULT SelectAngle(ULONG angle, DWORD flags, IDvdCmd** cmd) = 0;
    virtual HRESULT ShowMenu(DVD_MENU_ID menu, DWORD flags, IDvdCmd** cmd) = 0;
    virtual HRESULT Resume(DWORD flags, IDvdCmd** cmd) = 0;
    virtual HRESULT SetOption(DVD_OPTION_FLAG option, BOOL value) = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT Pause(BOOL on) = 0;
    // Chapter navigation, play speeds and menu buttons. A navigator that lacks one answers
    // E_NOTIMPL (the defaults), so scripted navigators implement only what they script.
    // Speeds are multiples of the normal rate (1.0); chapters count from 1 within the title.
    virtual HRESULT PlayChapterInTitle(ULONG title, ULONG chapter, DWORD flags, IDvdCmd** cmd)
    {
        (void)title, (void)chapter, (void)flags;
        return NotImplemented(cmd);
    }
    virtual HRESULT PlayChapter(ULONG chapter, DWORD flags, IDvdCmd** cmd)
    {
        (void)chapter, (void)flags;
        return NotImplemented(cmd);
    }
    virtual HRESULT PlayPrevChapter(DWORD flags, IDvdCmd** cmd) { return (void)flags, NotImplemented(cmd); }
    virtual HRESULT PlayNextChapter(DWORD flags, IDvdCmd** cmd) { return (void)flags, NotImplemented(cmd); }
    virtual HRESULT PlayForwards(double speed, DWORD flags, IDvdCmd** cmd)
    {
        (void)speed, (void)flags;
        return NotImplemented(cmd);
    }
    virtual HRESULT PlayBackwards(double speed, DWORD flags, IDvdCmd** cmd)
    {
        (void)speed, (void)flags;
        return NotImplemented(cmd);
    }
    // A point in the picture's own coordinates (the source's pixels): the menu button there is
    // highlighted (SelectAtPosition, S_FALSE when there is none) and then activated.
    virtual HRESULT SelectAtPosition(LONG x, LONG y)
    {
        (void)x, (void)y;
        return E_NOTIMPL;
    }
    virtual HRESULT ActivateButton() { return E_NOTIMPL; }
    // The button at a point is highlighted and activated (VFW_E_DVD_NO_BUTTON when none is
    // there); a button by its number (1..36) is highlighted; the highlight moves to the
    // button above, below, left or right of the highlighted one.
    virtual HRESULT ActivateAtPosition(LONG x, LONG y)
    {
        (void)x, (void)y;
        return E_NOTIMPL;
    }
    virtual HRESULT SelectButton(ULONG button)
    {
        (void)button;
        return E_NOTIMPL;
    }
    virtual HRESULT SelectRelativeButton(DVD_RELATIVE_BUTTON direction)
    {
        (void)direction;
        return E_NOTIMPL;
    }
    // Plays from a state GetState saved. A navigator that cannot answers E_NOTIMPL (the
    // default, so that scripted navigators need not).
    virtual HRESULT SetState(IDvdState* state, DWORD flags, IDvdCmd** cmd)
    {
        (void)state;
        (void)flags;
        if (cmd)
            *cmd = nullptr;
        return E_NOTIMPL;
    }

protected:
    static HRESULT NotImplemented(IDvdCmd** cmd)
    {
        if (cmd)
            *cmd = nullptr;
        return E_NOTIMPL;
    }
    ZORVAN_DVD_INTERFACE_END(IDvdControl2)
};

struct IDvdInfo2 : IUnknown {
    static constexpr IID kIID = MakeGuid("34151510-EEC0-11D2-8201-00A0C9D74842");
    virtual HRESULT GetTitleAttributes(ULONG title, DVD_MenuAttributes* menu, DVD_TitleAttributes* attributes) = 0;
    virtual HRESULT GetCurrentAudio(ULONG* available, ULONG* current) = 0;
    virtual HRESULT GetCurrentSubpicture(ULONG* available, ULONG* current, BOOL* disabled) = 0;
    virtual HRESULT GetCurrentAngle(ULONG* available, ULONG* current) = 0;
    virtual HRESULT GetCurrentLocation(DVD_PLAYBACK_LOCATION2* location) = 0;
    virtual HRESULT GetCurrentDomain(DVD_DOMAIN* domain) = 0;
    virtual HRESULT GetTotalTitleTime(DVD_HMSF_TIMECODE* total, ULONG* timeCodeFlags) = 0;
    virtual HRESULT GetCurrentUOPS(ULONG* uops) = 0;
    // The disc's 64-bit id (null path: the current disc).
    virtual HRESULT GetDiscID(const char* path, ULONGLONG* id) = 0;
    // The disc's number of titles (the other places, when given, get 1, 1 and 0: one volume
    // of one side).
    virtual HRESULT GetDVDVolumeInfo(ULONG* volumes, ULONG* volume, ULONG* side, ULONG* titles)
    {
        (void)volumes, (void)volume, (void)side, (void)titles;
        return E_NOTIMPL;
    }
    virtual HRESULT GetNumberOfChapters(ULONG title, ULONG* chapters)
    {
        (void)title, (void)chapters;
        return E_NOTIMPL;
    }
    // The menu button at a point of the picture (1..36), VFW_E_DVD_NO_BUTTON when none is there.
    virtual HRESULT GetButtonAtPosition(LONG x, LONG y, ULONG* button)
    {
        (void)x, (void)y, (void)button;
        return E_NOTIMPL;
    }
    virtual HRESULT GetCurrentVideoAttributes(DVD_VideoAttributes* attributes)
    {
        (void)attributes;
        return E_NOTIMPL;
    }
    // The current place as a new state object (E_NOTIMPL by default, as SetState).
    virtual HRESULT GetState(IDvdState** state)
    {
        if (state)
            *state = nullptr;
        return E_NOTIMPL;
    }
    // The menu's number of buttons and the highlighted one (1..36); outside a menu
    // VFW_E_DVD_INVALIDDOMAIN.
    virtual HRESULT GetCurrentButton(ULONG* available, ULONG* current)
    {
        (void)available, (void)current;
        return E_NOTIMPL;
    }
    ZORVAN_DVD_INTERFACE_END(IDvdInfo2)
};

// The program's own navigator interface. The slots keep their numbers: 1, 2 and 5 are kept
// places that answer E_NOTIMPL.
struct IBnxDvdNav : IUnknown {
    static constexpr IID kIID = MakeGuid("A94ADA0E-7823-4B38-813B-CA03A60462A2");
    virtual HRESULT Reserved1() = 0;
    virtual HRESULT Reserved2() = 0;
    // A range of the title to play: seconds when `byTime` is true, else chapters; both ends
    // inclusive. The ranges take effect with CommitSegments.
    virtual HRESULT AddSegment(ULONG first, BOOL byTime, ULONG second) = 0;
    // Plays the ranges added so far in order, with continuous sample times.
    virtual HRESULT CommitSegments() = 0;
    virtual HRESULT Reserved5() = 0;
    // The current audio stream's nominal bit rate.
    virtual HRESULT GetAudioBitRate(ULONG* bitRate) = 0;
    // Reads the first VOBUs of the current title so that the bit rates are measured ones.
    virtual HRESULT RefreshTitleInfo() = 0;
    ZORVAN_DVD_INTERFACE_END(IBnxDvdNav)
};

inline constexpr IID IID_IDvdControl2 = IDvdControl2::kIID;
inline constexpr IID IID_IDvdInfo2 = IDvdInfo2::kIID;
inline constexpr IID IID_IBnxDvdNav = IBnxDvdNav::kIID;
inline constexpr IID IID_IDvdState = IDvdState::kIID;

// The format block of a DVD sub-picture connection: the program chain's 16 colour-table
// entries, 0x00YYCrCb each.
inline constexpr GUID FORMAT_BnxDvdSubpictureClut = MakeGuid("5B4C1C8E-7A0B-4F5A-9C7E-2D0F6E3A9B11");

// The highlighted menu button, as the navigator tells the decoder of its sub-pictures: the
// property kDvdHighlightProperty of the set BNX_PROPSETID_DvdSubpicture, set through
// IKsPropertySet on the decoder's sub-picture input pin. Inside the rectangle (source pixels,
// both ends included) a sub-picture pixel of code c (0 background, 1 pattern, 2 and 3 the
// emphasis pixels) takes the colour table's entry colour[c] with contrast[c] (0..15, 15
// opaque) in place of its own. `on` 0: no button is highlighted.
inline constexpr GUID BNX_PROPSETID_DvdSubpicture = MakeGuid("0C5E3B2A-6F41-4C8D-9A27-51D3E8B4F690");
inline constexpr DWORD kDvdHighlightProperty = 1;
struct DvdHighlight {
    uint32_t on = 0;
    int32_t startX = 0, startY = 0, stopX = 0, stopY = 0;
    uint8_t colour[4] = {};
    uint8_t contrast[4] = {};
    bool operator==(const DvdHighlight&) const = default;
};

// The program's own navigator, also registered under the system navigator's id.
inline constexpr CLSID GUID_BNX_DVD_NAVIGATOR = MakeGuid("6AE11752-30D3-4E8E-B175-2F805CF8EA32");
inline constexpr CLSID GUID_DSHOW_DVD_NAVIGATOR = MakeGuid("9B8C4620-2C1A-11D0-8493-00A02438AD48");

} // namespace platform::dshow

#undef ZORVAN_DVD_INTERFACE_END
