/*
 * Control commands write the same public fields that the info queries read, so a command sent by
 * the player shows in its next query, and a test can set a field directly to put the disc in
 * another state. There is no clock here: the time moves only when PlayAtTime or the test sets it.
 * Changing the domain sends no event either, so a test has to tell the player itself. Commands
 * with a range check are recorded before it, so the call list also holds the refused ones.
 */
#pragma once
// A scripted DVD navigator for the player's tests: a disc of titles with chapter counts, a
// current place, streams with languages, angles and forbidden operations set by the test; every
// command is recorded as text ("SelectAudioStream(1)") and changes the scripted state as a
// navigator would.
#include "graphs/dvd/tests/FakeNavigatorBase.h"
#include "platform/dshow/Locale.h"

#include <string>
#include <vector>

namespace playertest {

using namespace platform::dshow;

class CFakeDvdNavigator final : public graphs::dvd::test::CFakeNavigatorBase {
public:
    // The script.
    std::vector<ULONG> chapters{3, 3};   // chapters of titles 1, 2, ...
    // Both count from 1, unlike the stream numbers below, which are indexes from 0.
    ULONG title = 1, chapter = 1;
    std::vector<std::string> audioLanguages{"en", "de"};
    std::vector<std::string> subpictureLanguages{"en"};
    ULONG audio = 0, subpicture = 0;
    BOOL subpictureOff = 1;
    ULONG angles = 1, angle = 1;
    // Handed out as it is by GetCurrentUOPS; no command here is refused because of it.
    ULONG uops = 0;
    DVD_DOMAIN domain = DVD_DOMAIN_Title;
    // One length serves every title.
    DVD_HMSF_TIMECODE time{0, 0, 0, 0}, length{0, 0, 12, 0};
    bool locationFails = false;
    // Menu buttons as rectangles of the picture (720x576, 16:9): left, top, right, bottom.
    struct Button {
        LONG left, top, right, bottom;
    };
    std::vector<Button> buttons;
    // The number of a button counted from 1; 0 means that none has been selected yet.
    ULONG selected = 0;
    std::vector<std::string> calls;

    // ---- IDvdControl2 ----
    HRESULT SetDVDDirectory(const char*) override { return S_OK; }
    // The title is not checked against the chapter list, and the time stays as it was.
    HRESULT PlayTitle(ULONG t, DWORD, IDvdCmd**) override { return Record("PlayTitle", t), title = t, chapter = 1, S_OK; }
    HRESULT PlayAtTime(DVD_HMSF_TIMECODE* t, DWORD, IDvdCmd**) override
    {
        // The numbers are not padded and the frames are left out: 1 min 5 s gives
        // "PlayAtTime(0:1:5)".
        calls.push_back("PlayAtTime(" + std::to_string(t->bHours) + ":" + std::to_string(t->bMinutes) + ":" +
                        std::to_string(t->bSeconds) + ")");
        time = *t;
        return S_OK;
    }
    HRESULT SelectAudioStream(ULONG s, DWORD, IDvdCmd**) override
    {
        Record("SelectAudioStream", s);
        // With "en" and "de", streams 0 and 1 are taken; 2 is refused and the current stream
        // stays.
        if (s >= audioLanguages.size())
            return E_INVALIDARG;
        audio = s;
        return S_OK;
    }
    HRESULT SelectSubpictureStream(ULONG s, DWORD, IDvdCmd**) override
    {
        Record("SelectSubpictureStream", s);
        if (s >= subpictureLanguages.size())
            return E_INVALIDARG;
        subpicture = s;
        return S_OK;
    }
    HRESULT SetSubpictureState(BOOL on, DWORD, IDvdCmd**) override
    {
        Record("SetSubpictureState", ULONG(on));
        // The command says "on" but the query reports "off", so the flag is stored inverted.
        subpictureOff = !on;
        return S_OK;
    }
    HRESULT SelectAngle(ULONG a, DWORD, IDvdCmd**) override
    {
        Record("SelectAngle", a);
        if (a < 1 || a > angles)
            return E_INVALIDARG;
        angle = a;
        return S_OK;
    }
    HRESULT ShowMenu(DVD_MENU_ID m, DWORD, IDvdCmd**) override { return Record("ShowMenu", ULONG(m)), S_OK; }
    HRESULT Resume(DWORD, IDvdCmd**) override { return calls.push_back("Resume"), S_OK; }
    HRESULT SetOption(DVD_OPTION_FLAG, BOOL) override { return S_OK; }
    using CFakeNavFilterFace::Pause;
    // Declaring Pause here would hide the inherited overloads of that name; the using line keeps
    // them callable.
    HRESULT Pause(BOOL on) override { return Record("Pause", ULONG(on)), S_OK; }
    HRESULT PlayChapterInTitle(ULONG t, ULONG c, DWORD, IDvdCmd**) override
    {
        calls.push_back("PlayChapterInTitle(" + std::to_string(t) + "," + std::to_string(c) + ")");
        // The title is tested first because it indexes the chapter list. With chapters {4, 2},
        // title 2 chapter 3 is refused and the current place stays.
        if (t < 1 || t > chapters.size() || c < 1 || c > chapters[t - 1])
            return E_INVALIDARG;
        title = t, chapter = c;
        return S_OK;
    }
    // Recorded under the other command's name: chapter 2 while in title 1 gives
    // "PlayChapterInTitle(1,2)".
    HRESULT PlayChapter(ULONG c, DWORD f, IDvdCmd** cmd) override { return PlayChapterInTitle(title, c, f, cmd); }
    // This and PlayNextChapter are only recorded; the current chapter does not move.
    HRESULT PlayPrevChapter(DWORD, IDvdCmd**) override { return calls.push_back("PlayPrevChapter"), S_OK; }
    HRESULT PlayNextChapter(DWORD, IDvdCmd**) override { return calls.push_back("PlayNextChapter"), S_OK; }
    HRESULT SelectAtPosition(LONG x, LONG y) override
    {
        calls.push_back("SelectAtPosition(" + std::to_string(x) + "," + std::to_string(y) + ")");
        const ULONG b = ButtonAt(x, y);
        // A miss keeps the earlier selection, so a later ActivateButton would still name that
        // button.
        if (b == 0)
            return S_FALSE;
        selected = b;
        return S_OK;
    }
    HRESULT ActivateButton() override { return Record("ActivateButton", selected), S_OK; }
    HRESULT PlayForwards(double s, DWORD, IDvdCmd**) override { return RecordSpeed("PlayForwards", s), S_OK; }
    HRESULT PlayBackwards(double s, DWORD, IDvdCmd**) override { return RecordSpeed("PlayBackwards", s), S_OK; }

    // ---- IDvdInfo2 ----
    HRESULT GetTitleAttributes(ULONG t, DVD_MenuAttributes*, DVD_TitleAttributes* a) override
    {
        if (t < 1 || t > chapters.size() || !a)
            return E_INVALIDARG;
        *a = DVD_TitleAttributes{};
        a->TitleLength = length;
        a->VideoAttributes.Compression = DVD_VideoCompression_MPEG2;
        a->ulNumberOfAudioStreams = ULONG(audioLanguages.size());
        // The limits 8 and 32 are the sizes of the structure's arrays. The stream counts still
        // give the full lists, even where these are longer.
        for (size_t i = 0; i < audioLanguages.size() && i < 8; ++i)
            a->AudioAttributes[i].Language = Lcid(audioLanguages[i]);
        a->ulNumberOfSubpictureStreams = ULONG(subpictureLanguages.size());
        for (size_t i = 0; i < subpictureLanguages.size() && i < 32; ++i)
            a->SubpictureAttributes[i].Language = Lcid(subpictureLanguages[i]);
        return S_OK;
    }
    HRESULT GetCurrentAudio(ULONG* n, ULONG* c) override { return *n = ULONG(audioLanguages.size()), *c = audio, S_OK; }
    HRESULT GetCurrentSubpicture(ULONG* n, ULONG* c, BOOL* off) override
    {
        *n = ULONG(subpictureLanguages.size()), *c = subpicture;
        if (off)
            *off = subpictureOff;
        return S_OK;
    }
    HRESULT GetCurrentAngle(ULONG* n, ULONG* c) override { return *n = angles, *c = angle, S_OK; }
    HRESULT GetCurrentLocation(DVD_PLAYBACK_LOCATION2* l) override
    {
        // The domain is not looked at: in a menu this still tells the title's last place unless
        // the test sets locationFails.
        if (locationFails)
            return VFW_E_DVD_INVALIDDOMAIN;
        *l = DVD_PLAYBACK_LOCATION2{};
        l->TitleNum = title;
        l->ChapterNum = chapter;
        l->TimeCode = time;
        l->TimeCodeFlags = 1;
        return S_OK;
    }
    HRESULT GetCurrentDomain(DVD_DOMAIN* d) override { return *d = domain, S_OK; }
    HRESULT GetTotalTitleTime(DVD_HMSF_TIMECODE* t, ULONG* flags) override
    {
        *t = length;
        if (flags)
            *flags = 1;
        return S_OK;
    }
    HRESULT GetCurrentUOPS(ULONG* u) override { return *u = uops, S_OK; }
    HRESULT GetDiscID(const char*, ULONGLONG*) override { return E_NOTIMPL; }
    HRESULT GetDVDVolumeInfo(ULONG* volumes, ULONG* volume, ULONG* side, ULONG* titles) override
    {
        // The first three results may be null; the title count must have a place to go.
        if (volumes)
            *volumes = 1;
        if (volume)
            *volume = 1;
        if (side)
            *side = 0;
        *titles = ULONG(chapters.size());
        return S_OK;
    }
    // Only a question: unlike SelectAtPosition it records nothing and selects nothing. On a miss
    // the result is set to 0 as well.
    HRESULT GetButtonAtPosition(LONG x, LONG y, ULONG* b) override
    {
        *b = ButtonAt(x, y);
        return *b ? S_OK : VFW_E_DVD_NO_BUTTON;
    }
    HRESULT GetCurrentVideoAttributes(DVD_VideoAttributes* v) override
    {
        *v = DVD_VideoAttributes{};
        // The pixels are not square: the picture is shown 16:9, so at a width of 500 it is 281.25
        // high, not 400.
        v->ulSourceResolutionX = 720, v->ulSourceResolutionY = 576, v->ulAspectX = 16, v->ulAspectY = 9;
        return S_OK;
    }
    HRESULT GetNumberOfChapters(ULONG t, ULONG* n) override
    {
        if (t < 1 || t > chapters.size())
            return E_INVALIDARG;
        *n = chapters[t - 1];
        return S_OK;
    }

private:
    ULONG ButtonAt(LONG x, LONG y) const
    {
        // Right and bottom edges lie outside, so adjoining buttons share no point; where buttons
        // overlap, the first in the list wins. For {360, 288, 720, 576}, the point (360, 288)
        // gives 1 and (720, 400) gives 0.
        for (size_t i = 0; i < buttons.size(); ++i)
            if (x >= buttons[i].left && x < buttons[i].right && y >= buttons[i].top && y < buttons[i].bottom)
                return ULONG(i + 1);
        return 0;
    }
    static LCID Lcid(const std::string& code)
    {
        // A code that the locale table does not know becomes language 0.
        const LocaleEntry* e = FindLocaleByCode(code);
        return e ? e->lcid : 0;
    }
    void Record(const char* what, ULONG value) { calls.push_back(std::string(what) + "(" + std::to_string(value) + ")"); }
    void RecordSpeed(const char* what, double speed)
    {
        char text[64];
        // Two decimals are always written, so a test must expect "PlayForwards(2.00)" for speed 2.
        std::snprintf(text, sizeof text, "%s(%.2f)", what, speed);
        calls.emplace_back(text);
    }
};

} // namespace playertest
