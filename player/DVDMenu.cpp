/*
 * Builds the DVD pop-up menus and carries out the command picked from them. The Display methods
 * ask the navigator or the player for the current state, give each entry an id from a dvdcmd
 * family, and put the pop-up into a context menu or show it under a skin button. OnExecuteDVDCmd
 * turns an id back into a stream, speed, angle, bookmark or chapter by subtracting the same family
 * base, so both sides must number alike. Chapter entries also need the map that
 * DisplayDVDTitleChpMenu filled for the menu on show.
 */
#include "player/DVDMenu.h"

#include "foundation/log/ErrorLine.h"
#include "foundation/log/LogClient.h"
#include "graphs/dvd/DShowDVD.h"
#include "platform/dshow/Locale.h"
#include "platform/ui/Dialogs.h"
#include "player/MainFrm.h"
#include "player/OvPlayerApp.h"
#include "player/PlayerUtils.h"

#include <QLocale>
#include <QString>
#include <QWidget>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

using namespace platform::dshow;
using platform::com::ComPtr;
using platform::ui::Menu;
using platform::ui::MenuItem;
using platform::ui::Resources;

namespace {

constexpr int kLogCategory = 0;
constexpr const char* kSource = "DVDMenu";
// Block makes a navigator command return only when it has completed, so its HRESULT tells the real
// outcome; Flush drops data already buffered so that the change shows at once.
constexpr DWORD kBlockFlush = DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush;

MenuItem Command(uint32_t id, std::string text, bool checked = false)
{
    MenuItem item;
    item.id = id;
    item.text = std::move(text);
    item.checked = checked;
    return item;
}

MenuItem Separator()
{
    MenuItem item;
    item.separator = true;
    return item;
}

// Children are added by the caller; the title is what RemoveDVDSubMenus later searches for.
MenuItem Popup(std::string title)
{
    MenuItem item;
    item.text = std::move(title);
    return item;
}

// The placeholder replaced by the pop-up (which keeps its place), or, without a context menu,
// the pop-up's items shown under the skin button. False when the menu lacks the placeholder.
bool Place(const DvdMenuOwner& owner, Menu* menu, uint32_t placeholder, MenuItem popup, const char* button)
{
    if (menu) {
        // The position is taken before the removal, so inserting at the same index puts the pop-up
        // exactly where the placeholder stood.
        const int at = menu->FindPosition(placeholder);
        if (at < 0)
            return false;
        menu->RemoveItem(placeholder);
        menu->InsertItem(at, std::move(popup));
        return true;
    }
    Menu standAlone;
    // Only the children are shown here, so the pop-up's own title is not used.
    standAlone.items = std::move(popup.children);
    QWidget* main = theApp.GetMainFrame();
    // The skin button is looked up on the main frame; the owner's window stands in when there is
    // no main frame.
    const QPoint at = GetSkinButtonScreenPos(main ? main : owner.window, button ? button : "");
    platform::ui::TrackPopupMenu(standAlone, at.x(), at.y(), *owner.router, owner.window);
    return true;
}

std::string Text(uint32_t id, int number)
{
    return platform::ui::FormatString(id, {number});
}

// The interface id comes from the type of the pointer, so id and pointer type can't disagree.
template <class T> HRESULT Query(IBaseFilter* navigator, ComPtr<T>& out)
{
    return navigator->QueryInterface(T::kIID, reinterpret_cast<void**>(&out));
}

// The navigator's information interface; E_POINTER (logged) when it has none.
HRESULT NavigatorInfo(IBaseFilter* navigator, const char* function, ComPtr<IDvdInfo2>& info)
{
    // A success code with a null pointer counts as failure too, so callers may use the interface
    // after S_OK without a test of their own.
    if (FAILED(Query(navigator, info)) || !info) {
        LOG_ERROR_AT(kLogCategory, function, "pDVDNav->QueryInterface(IID_IDvdInfo2, (void **)&pInfo)", E_POINTER, kSource);
        return E_POINTER;
    }
    return S_OK;
}

// The navigator's current place; a failure is logged.
HRESULT CurrentLocation(IDvdInfo2* info, const char* function, DVD_PLAYBACK_LOCATION2* location)
{
    const HRESULT hr = info->GetCurrentLocation(location);
    if (FAILED(hr))
        LOG_ERROR_AT(kLogCategory, function, "hr = pInfo->GetCurrentLocation(&dvdLocation)", hr, kSource);
    return hr;
}

// The current title's attributes, the precondition of the stream menus; a failure is logged.
HRESULT TitleAttributes(IDvdInfo2* info, const char* function, DVD_TitleAttributes* attributes)
{
    DVD_PLAYBACK_LOCATION2 location{};
    HRESULT hr = CurrentLocation(info, function, &location);
    if (FAILED(hr))
        return hr;
    // Attributes belong to a title, not to the disc, which is why the current location has to be
    // read first.
    hr = info->GetTitleAttributes(location.TitleNum, nullptr, attributes);
    if (FAILED(hr))
        LOG_ERROR_AT(kLogCategory, function, "hr = pInfo->GetTitleAttributes(dvdLocation.TitleNum, NULL, &dvdTitleAttr)",
                     hr, kSource);
    return hr;
}

// What a stream menu (audio, subtitles) starts from: a valid owner and navigator, the
// navigator's information interface and the current title's attributes.
HRESULT StreamMenuInfo(const DvdMenuOwner& owner, IBaseFilter* navigator, const char* function,
                       ComPtr<IDvdInfo2>& info, DVD_TitleAttributes* attributes)
{
    // Arguments are checked before any query, so a bad call returns E_INVALIDARG without a log
    // line; the later steps log their own failures.
    if (!owner.Valid() || !navigator)
        return E_INVALIDARG;
    const HRESULT hr = NavigatorInfo(navigator, function, info);
    return FAILED(hr) ? hr : TitleAttributes(info.Get(), function, attributes);
}

} // namespace

// Gives an empty string for an unknown locale id or a language code Qt doesn't recognise. The
// stream menus still add an entry then, with blank text, because the entry's id carries the
// stream's index.
std::string GetStreamLanguageName(LCID lcid)
{
    const LocaleEntry* entry = FindLocaleById(lcid);
    if (!entry)
        return {};
    // QLocale falls back to the C locale for a code it can't interpret; without the next test that
    // fallback would be shown as a language name.
    const QLocale locale(QString::fromLatin1(entry->iso639));
    if (locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage)
        return {};
    return QLocale::languageToString(locale.language()).toStdString();
}

// This menu is shown under its button in every case; the menu argument is not used. A failure to
// read the permitted operations is logged and returned, but the menu is shown all the same.
HRESULT CDVDMenu::DisplayDVDMenu(const DvdMenuOwner& owner, Menu*, IBaseFilter* navigator)
{
    constexpr const char* function = "CDVDMenu::DisplayDVDMenu";
    if (!owner.Valid() || !navigator)
        return E_INVALIDARG;
    ComPtr<IDvdInfo2> info;
    if (const HRESULT queried = NavigatorInfo(navigator, function, info); FAILED(queried))
        return queried;
    MenuItem popup = Popup("");
    // Entry i takes string 217 + i and id kMenuFirst + i. ProcessMenu uses the same i as index
    // into kMenus, so the order of the strings must match that table: the fourth entry, i = 3, has
    // string 220 and opens the audio menu.
    for (uint32_t i = 0; i < 6; ++i)
        popup.children.push_back(Command(dvdcmd::kMenuFirst + i, Resources::LoadString(217 + i)));
    ULONG uops = 0;
    const HRESULT hr = info->GetCurrentUOPS(&uops);
    if (FAILED(hr))
        LOG_ERROR_AT(kLogCategory, function, "hr = pInfo->GetCurrentUOPS(&ulUOPs)", hr, kSource);
    Place(owner, nullptr, 0, std::move(popup), "btnDvdMenu");
    return hr;
}

// Serves both directions, which differ only in strings, id family, placeholder and button. The
// entry ids index kSpeeds, and OnExecuteDVDCmd reads the speed back from the same table.
HRESULT CDVDMenu::SpeedMenu(const DvdMenuOwner& owner, Menu* menu, CDShowDVD* player, bool forward)
{
    if (!owner.Valid() || !player)
        return E_INVALIDARG;
    const double current =
        player->GetPlaySpeed(forward ? CDShowDVD::PLAY_DIRECTION_FORWARD : CDShowDVD::PLAY_DIRECTION_BACKWARD);
    MenuItem popup = Popup(Resources::LoadString(forward ? 209 : 210));
    const uint32_t first = forward ? dvdcmd::kForwardFirst : dvdcmd::kBackwardFirst;
    for (int k = 0; k < dvdcmd::kSpeedCount; ++k) {
        char text[32];
        std::snprintf(text, sizeof text, "%2.2fx", dvdcmd::kSpeeds[k]);
        // Comparing doubles with == works when the player reports a table value unchanged, as
        // OnExecuteDVDCmd passes it exactly such a value. A speed of 0 checks no entry, and
        // neither does one outside the table. A table speed of 2 reads "2.00x".
        popup.children.push_back(Command(first + uint32_t(k), text, current != 0 && current == dvdcmd::kSpeeds[k]));
    }
    Place(owner, menu, forward ? kPlaceholderForward : kPlaceholderBackward, std::move(popup),
          forward ? "btnFwdSpeed" : "btnBackSpeed");
    return S_OK;
}

HRESULT CDVDMenu::DisplayDVDForwardMenu(const DvdMenuOwner& owner, Menu* menu, CDShowDVD* player)
{
    return SpeedMenu(owner, menu, player, true);
}

HRESULT CDVDMenu::DisplayDVDBackwardMenu(const DvdMenuOwner& owner, Menu* menu, CDShowDVD* player)
{
    return SpeedMenu(owner, menu, player, false);
}

// Lists the current title's audio streams by language, numbered from 0 as the navigator counts
// them. Not knowing the current stream is no reason to fail: the menu then appears without a check
// mark and the result is still S_OK.
HRESULT CDVDMenu::DisplayDVDAudioMenu(const DvdMenuOwner& owner, Menu* menu, IBaseFilter* navigator)
{
    constexpr const char* function = "CDVDMenu::DisplayDVDAudioMenu";
    ComPtr<IDvdInfo2> info;
    DVD_TitleAttributes attributes;
    HRESULT hr = StreamMenuInfo(owner, navigator, function, info, &attributes);
    if (FAILED(hr))
        return hr;
    ULONG available = 0, current = 0;
    hr = info->GetCurrentAudio(&available, &current);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "hr = pInfo->GetCurrentAudio(&ulStreamsAvailable, &ulCurrentStream)", hr,
                     kSource);
        // No entry index reaches this value, so nothing gets checked; leaving 0 would mark the
        // first stream wrongly.
        current = ~0u;
    }
    MenuItem popup = Popup(Resources::LoadString(202));
    // The cap keeps the ids inside the range that OnExecuteDVDCmd accepts as audio commands.
    const ULONG count = std::min<ULONG>(attributes.ulNumberOfAudioStreams, dvdcmd::kMostAudio);
    for (ULONG i = 0; i < count; ++i)
        popup.children.push_back(Command(dvdcmd::kAudioFirst + i,
                                         GetStreamLanguageName(attributes.AudioAttributes[i].Language), i == current));
    Place(owner, menu, kPlaceholderAudio, std::move(popup), "btnLanguage");
    return S_OK;
}

// Works like the audio menu, with an extra first entry that turns subtitles off. That entry is
// checked when subtitles are disabled, and a stream is checked only when they are enabled, so the
// two marks never appear together.
HRESULT CDVDMenu::DisplayDVDSubMenu(const DvdMenuOwner& owner, Menu* menu, IBaseFilter* navigator)
{
    constexpr const char* function = "CDVDMenu::DisplayDVDSubMenu";
    ComPtr<IDvdInfo2> info;
    DVD_TitleAttributes attributes;
    HRESULT hr = StreamMenuInfo(owner, navigator, function, info, &attributes);
    if (FAILED(hr))
        return hr;
    ULONG available = 0, current = ~0u;
    BOOL disabled = 1;
    hr = info->GetCurrentSubpicture(&available, &current, &disabled);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function,
                     "hr = pInfo->GetCurrentSubpicture(&ulStreamsAvailable, &ulCurrentStream, &bIsDisabled)", hr, kSource);
        // Both values are set again because the failed call may have written to them; the menu
        // then shows subtitles as off.
        current = ~0u;
        disabled = 1;
    }
    MenuItem popup = Popup(Resources::LoadString(203));
    popup.children.push_back(Command(dvdcmd::kNoSubtitle, Resources::LoadString(212), disabled != 0));
    const ULONG count = std::min<ULONG>(attributes.ulNumberOfSubpictureStreams, dvdcmd::kMostSubpictures);
    for (ULONG n = 0; n < count; ++n)
        popup.children.push_back(Command(dvdcmd::kSubpictureFirst + n,
                                         GetStreamLanguageName(attributes.SubpictureAttributes[n].Language),
                                         !disabled && n == current));
    Place(owner, menu, kPlaceholderSubtitles, std::move(popup), "btnSubtitles");
    return S_OK;
}

// Has no form for a skin button, so a null menu is an invalid argument here. A menu without the
// placeholder is left as it is and counts as success.
HRESULT CDVDMenu::DisplayDVDAngleMenu(const DvdMenuOwner& owner, Menu* menu, CDShowDVD* player)
{
    constexpr const char* function = "CDVDMenu::DisplayDVDAngleMenu";
    if (!owner.Valid() || !menu || !player || !player->GetDVDNav())
        return E_INVALIDARG;
    ComPtr<IDvdInfo2> info;
    if (const HRESULT queried = NavigatorInfo(player->GetDVDNav(), function, info); FAILED(queried))
        return queried;
    const int at = menu->FindPosition(kPlaceholderAngle);
    if (at < 0)
        return S_OK;
    // The placeholder goes in any case: without an angle to offer there is no pop-up.
    menu->RemoveItem(kPlaceholderAngle);
    ULONG available = 0, current = 0;
    const HRESULT hr = info->GetCurrentAngle(&available, &current);
    // The placeholder has already been removed at this point, so on failure the menu ends up with
    // neither placeholder nor pop-up.
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "hr = pInfo->GetCurrentAngle(&ulAnglesAvailable, &ulCurrentAngle)", hr,
                     kSource);
        return hr;
    }
    MenuItem popup = Popup(Resources::LoadString(204));
    bool marked = false;
    const ULONG count = std::min<ULONG>(available, dvdcmd::kMostAngles);
    // Angles count from 1, unlike the streams, so angle 1 has the id kAngleBase + 1 and the base
    // itself stands for no angle.
    for (ULONG n = 1; n <= count; ++n) {
        popup.children.push_back(Command(dvdcmd::kAngleBase + n, Text(205, int(n)), n == current));
        marked = marked || n == current;
    }
    // When the current angle is not among the entries, for instance because it lies beyond the
    // cap, the first one is marked instead.
    if (!marked && !popup.children.empty())
        popup.children.front().checked = true;
    menu->InsertItem(at, std::move(popup));
    return S_OK;
}

// Builds a pop-up for each title with its chapters inside, and fills the map that links an entry
// to its place on the disc. The caller must keep the map and pass it to OnExecuteDVDCmd, since the
// id alone doesn't tell title and chapter.
HRESULT CDVDMenu::DisplayDVDTitleChpMenu(const DvdMenuOwner& owner, Menu* menu, CDShowDVD* player,
                                         TitleChapterMap& map)
{
    constexpr const char* function = "CDVDMenu::DisplayDVDTitleChpMenu";
    if (!owner.Valid() || !menu || !player || !player->GetDVDNav())
        return E_INVALIDARG;
    ComPtr<IDvdInfo2> info;
    if (const HRESULT queried = NavigatorInfo(player->GetDVDNav(), function, info); FAILED(queried))
        return queried;
    const int at = menu->FindPosition(kPlaceholderGoTo);
    if (at < 0)
        return S_OK;
    DVD_PLAYBACK_LOCATION2 location{};
    HRESULT hr = CurrentLocation(info.Get(), function, &location);
    if (FAILED(hr))
        return hr;
    ULONG volumes = 0, volume = 0, side = 0, titles = 0;
    hr = info->GetDVDVolumeInfo(&volumes, &volume, &side, &titles);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "hr = pInfo->GetDVDVolumeInfo(&ulNumOfVolumes, &ulVolume, &dvdSide, &ulNumOfTitles)",
                     hr, kSource);
        return hr;
    }
    // Cleared only after the queries above succeeded: an early return leaves the old map and the
    // placeholder untouched.
    map.clear();
    MenuItem popup = Popup(Resources::LoadString(208));
    // One id is left out between titles; the entries of a disc's 99 titles of 99 chapters
    // stay inside the family's range.
    int k = 0;
    // The limit of 99 for titles, and for chapters below, is the same that ParseTitleChapter
    // accepts, so each entry made here can be read back.
    for (ULONG t = 1; t <= titles && t <= 99; ++t) {
        MenuItem title = Popup(Text(206, int(t)));
        ULONG chapters = 0;
        // One title whose chapters can't be counted doesn't spoil the menu; it gets a pop-up
        // without entries.
        if (FAILED(info->GetNumberOfChapters(t, &chapters)))
            chapters = 0;
        title.checked = t == location.TitleNum;
        for (ULONG c = 1; c <= chapters && c <= 99; ++c) {
            title.children.push_back(Command(dvdcmd::kTitleChapterFirst + uint32_t(k), Text(207, int(c)),
                                             t == location.TitleNum && c == location.ChapterNum));
            map[k] = std::to_string(t) + "-" + std::to_string(c);
            ++k;
        }
        ++k;
        popup.children.push_back(std::move(title));
    }
    menu->RemoveItem(kPlaceholderGoTo);
    menu->InsertItem(at, std::move(popup));
    return S_OK;
}

// Lists the player's bookmarks by number, counting from 1, so that the id minus kBookmarkBase is
// the number to restore. The context menu also offers adding a bookmark, while the button's list
// offers only existing ones.
HRESULT CDVDMenu::DisplayDVDBookmarkMenu(const DvdMenuOwner& owner, Menu* menu, CDShowDVD* player)
{
    if (!owner.Valid() || !player)
        return E_INVALIDARG;
    const std::map<int, std::string> labels = player->GetBookmarkList();
    const int count = int(labels.size());
    // Uses find rather than the map's index operator, which would not compile on the const map; a
    // number without an entry gives an empty label.
    auto label = [&](int n) {
        const auto it = labels.find(n);
        return it == labels.end() ? std::string() : it->second;
    };
    MenuItem popup = Popup(Resources::LoadString(214));
    for (int n = 1; n <= count && n <= dvdcmd::kMostBookmarks; ++n) {
        if (!menu && label(n).empty())
            continue;   // the button's list leaves out bookmarks without a label
        popup.children.push_back(Command(dvdcmd::kBookmarkBase + uint32_t(n), label(n)));
    }
    if (menu) {
        // The separator is left out of an otherwise empty list, where the add command would be the
        // only entry.
        if (count > 0)
            popup.children.push_back(Separator());
        MenuItem add = Command(dvdcmd::kAddBookmark, Resources::LoadString(213));
        // With 99 bookmarks one more can be added; from 100 on the command is shown but greyed.
        add.grayed = count >= 100;
        popup.children.push_back(std::move(add));
    }
    Place(owner, menu, kPlaceholderBookmark, std::move(popup), "btnGoToBookmark");
    return S_OK;
}

HRESULT CDVDMenu::ProcessMenu(int index, IDvdControl2* control)
{
    static constexpr DVD_MENU_ID kMenus[6] = {DVD_MENU_Root, DVD_MENU_Title, DVD_MENU_Subpicture,
                                              DVD_MENU_Audio, DVD_MENU_Angle, DVD_MENU_Chapter};
    // An index outside the table is ignored with S_OK, and this is tested before the control
    // pointer, so such a call succeeds even with a null control.
    if (index < 0 || index > 5)
        return S_OK;
    if (!control)
        return E_POINTER;
    const HRESULT hr = control->ShowMenu(kMenus[index], kBlockFlush, nullptr);
    if (FAILED(hr))
        LOG_ERROR_AT(kLogCategory, "CDVDMenu::ProcessMenu", "hr = pControl->ShowMenu(...)", hr, kSource);
    return hr;
}

// Reads an entry such as "12-5" into title 12 and chapter 5. Both parts must be plain digits with
// a value from 1 to 99. The title may already have been written when the chapter is refused, so
// the outputs count only when the result is true.
bool CDVDMenu::ParseTitleChapter(const std::string& text, unsigned long* title, unsigned long* chapter)
{
    const size_t dash = text.find('-');
    auto number = [](const std::string& part, unsigned long* out) {
        // The length limit keeps strtoul far from overflow, and the digit test refuses signs and
        // blanks, which strtoul would accept. In "1-2-3" the second part is "2-3" and fails on its
        // dash; "100-1" passes here but fails the range test.
        if (part.empty() || part.size() > 4 || part.find_first_not_of("0123456789") != std::string::npos)
            return false;
        *out = std::strtoul(part.c_str(), nullptr, 10);
        return *out >= 1 && *out <= 99;
    };
    if (dash == std::string::npos || !number(text.substr(0, dash), title) || !number(text.substr(dash + 1), chapter)) {
        g_log.PrintA(0, kLogCategory, "CDVDMenu::OnExecuteDVDCmd: title/chapter entry \"%s\" ignored (DVDMenu)\n",
                     text.c_str());
        return false;
    }
    return true;
}

// Tests the id against one family after another and acts on the first match. An id of no family
// returns S_OK with nothing done, but the player, its navigator and the control interface are
// required in every case.
HRESULT CDVDMenu::OnExecuteDVDCmd(uint32_t id, CDShowDVD* player, const TitleChapterMap& map)
{
    constexpr const char* function = "CDVDMenu::OnExecuteDVDCmd";
    if (!player || !player->GetDVDNav())
        return E_INVALIDARG;
    ComPtr<IDvdControl2> control;
    if (FAILED(Query(player->GetDVDNav(), control)) || !control) {
        LOG_ERROR_AT(kLogCategory, function, "pDVDNav->QueryInterface(IID_IDvdControl2, (void **)&pControl)", E_POINTER,
                     kSource);
        return E_POINTER;
    }
    // Passes the result through unchanged, so that a command can be issued, logged on failure and
    // returned in one statement.
    auto logged = [&](HRESULT hr, const char* expression) {
        if (FAILED(hr))
            LOG_ERROR_AT(kLogCategory, function, expression, hr, kSource);
        return hr;
    };
    if (id >= dvdcmd::kMenuFirst && id < dvdcmd::kMenuFirst + 6)
        return ProcessMenu(int(id - dvdcmd::kMenuFirst), control.Get());
    if (id == dvdcmd::kAddBookmark)
        return player->SaveDVDBookmark(-1);
    // Bookmarks count from 1: the base itself is excluded and base + kMostBookmarks is included.
    // The angle range below has the same form, while the stream ranges count from 0.
    if (id > dvdcmd::kBookmarkBase && id <= dvdcmd::kBookmarkBase + dvdcmd::kMostBookmarks)
        return player->RestoreDVDBookmark(int(id - dvdcmd::kBookmarkBase));
    for (const bool forward : {true, false}) {
        const uint32_t first = forward ? dvdcmd::kForwardFirst : dvdcmd::kBackwardFirst;
        if (id < first || id >= first + dvdcmd::kSpeedCount)
            continue;
        const double speed = dvdcmd::kSpeeds[id - first];
        const HRESULT hr = forward ? logged(control->PlayForwards(speed, kBlockFlush, nullptr),
                                            "hr = pControl->PlayForwards(dSpeed, DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush, NULL)")
                                   : logged(control->PlayBackwards(speed, kBlockFlush, nullptr),
                                            "hr = pControl->PlayBackwards(dSpeed, DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush, NULL)");
        // The player's speed and play state change only after the navigator accepted the command,
        // so a refused speed doesn't get the check mark in the next speed menu.
        if (SUCCEEDED(hr)) {
            player->SetPlaySpeed(forward ? CDShowDVD::PLAY_DIRECTION_FORWARD : CDShowDVD::PLAY_DIRECTION_BACKWARD, speed);
            theApp.SetPlayState(1);
        }
        return hr;
    }
    if (id >= dvdcmd::kAudioFirst && id < dvdcmd::kAudioFirst + dvdcmd::kMostAudio)
        return logged(control->SelectAudioStream(id - dvdcmd::kAudioFirst, kBlockFlush, nullptr),
                      "hr = pControl->SelectAudioStream(ulStream, DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush, NULL)");
    if (id == dvdcmd::kNoSubtitle)
        return logged(control->SetSubpictureState(0, kBlockFlush, nullptr),
                      "hr = pControl->SetSubpictureState(FALSE, DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush, NULL)");
    if (id >= dvdcmd::kSubpictureFirst && id < dvdcmd::kSubpictureFirst + dvdcmd::kMostSubpictures) {
        // Subtitles are switched on before the stream is selected; if that fails, the stream
        // selection is left as it was.
        HRESULT hr = logged(control->SetSubpictureState(1, kBlockFlush, nullptr),
                            "hr = pControl->SetSubpictureState(TRUE, DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush, NULL)");
        if (FAILED(hr))
            return hr;
        return logged(control->SelectSubpictureStream(id - dvdcmd::kSubpictureFirst, kBlockFlush, nullptr),
                      "hr = pControl->SelectSubpictureStream(ulStream, DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush, NULL)");
    }
    if (id > dvdcmd::kAngleBase && id <= dvdcmd::kAngleBase + dvdcmd::kMostAngles)
        return logged(control->SelectAngle(id - dvdcmd::kAngleBase, kBlockFlush, nullptr),
                      "hr = pControl->SelectAngle(ulAngle, DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush, NULL)");
    if (id >= dvdcmd::kTitleChapterFirst && id <= dvdcmd::kLast) {
        // The ids left out between titles have no map entry and end in E_INVALIDARG, as does any
        // id the last built menu didn't use.
        const auto it = map.find(int(id - dvdcmd::kTitleChapterFirst));
        unsigned long title = 0, chapter = 0;
        if (it == map.end() || !ParseTitleChapter(it->second, &title, &chapter))
            return E_INVALIDARG;
        return logged(control->PlayChapterInTitle(title, chapter, kBlockFlush, nullptr),
                      "hr = pControl->PlayChapterInTitle(ulTitle, ulChapter, DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush, NULL)");
    }
    return S_OK;
}

// Takes out again what the Display methods put into a context menu. Titles are compared with the
// same string resources the builders use, so a change to a title's string number has to be made in
// both places. The bookmark pop-up, string 214, is not in the list and stays.
void CDVDMenu::RemoveDVDSubMenus(const DvdMenuOwner&, Menu& menu)
{
    // The speed, stream, angle and Go To pop-ups, each found by its title without case.
    for (uint32_t title : {209u, 210u, 202u, 203u, 204u, 208u}) {
        const QString wanted = QString::fromStdString(Resources::LoadString(title));
        for (auto it = menu.items.begin(); it != menu.items.end(); ++it) {
            // Only pop-ups qualify, so a plain command that happens to have the same text is kept.
            if (it->IsPopup() && QString::fromStdString(it->text).compare(wanted, Qt::CaseInsensitive) == 0) {
                menu.items.erase(it);
                // Erasing makes the iterator invalid, so the search must stop here; at most one
                // pop-up goes for each title.
                break;
            }
        }
    }
}
