#pragma once
// CDVDMenu: the pop-up menus of DVD playback and the commands they carry. Each builder either
// replaces its placeholder item in the video window's DVD context menu by a pop-up of choices,
// or (given no menu) shows the same choices as a stand-alone pop-up at the bottom-left corner
// of a skin button of the main window. Every choice carries a command id from the table below;
// the owner's router hands them back to OnExecuteDVDCmd.
//
// Command ids: each family has room for the most a disc can have, so no id serves two
// families (8 audio streams, 32 sub-picture streams, 9 angles, 99 titles of 99 chapters):
//
//   55000..55005  Root, Title, Subtitle, Audio, Angle, Chapter menu
//   55006         Add Bookmark
//   55007..55105  bookmark n = id - 55006 (1..99)
//   55106..55115  forward speed k (the speed table below)
//   55116..55125  backward speed k
//   55126..55133  audio stream id - 55126 (0..7)
//   55134..55165  sub-picture stream id - 55134 (0..31)
//   55166..55174  angle id - 55165 (1..9)
//   55175         No Subtitle
//   55200..65199  title/chapter entry k = id - 55200 of the video window's entry map
//
// Contract
// - UI thread only. The object holds no state; the entry map belongs to the video window.
// - A missing owner, player or navigator: E_INVALIDARG; a navigator without IDvdInfo2 or
//   IDvdControl2: E_POINTER. A builder given a menu without its placeholder changes nothing.
// - Failures are logged with "CDVDMenu::<operation>", the failing expression and "DVDMenu".
#include "platform/dshow/DvdInterfaces.h"
#include "platform/ui/CommandRouter.h"
#include "platform/ui/Resources.h"

#include <cstdint>
#include <map>
#include <string>

class QWidget;
class CDShowDVD;

namespace dvdcmd {
inline constexpr uint32_t kMenuFirst = 55000;
inline constexpr uint32_t kAddBookmark = 55006;
inline constexpr uint32_t kBookmarkBase = 55006;       // bookmark n at base + n
inline constexpr int kMostBookmarks = 99;
inline constexpr uint32_t kForwardFirst = 55106;
inline constexpr uint32_t kBackwardFirst = 55116;
inline constexpr int kSpeedCount = 10;
inline constexpr uint32_t kAudioFirst = 55126;
inline constexpr int kMostAudio = 8;
inline constexpr uint32_t kSubpictureFirst = 55134;
inline constexpr int kMostSubpictures = 32;
inline constexpr uint32_t kAngleBase = 55165;          // angle n at base + n
inline constexpr int kMostAngles = 9;
inline constexpr uint32_t kNoSubtitle = 55175;
inline constexpr uint32_t kTitleChapterFirst = 55200;
inline constexpr int kMostTitleChapterEntries = 10000;
inline constexpr uint32_t kLast = kTitleChapterFirst + kMostTitleChapterEntries - 1;
// Speeds of both directions, in menu order.
inline constexpr double kSpeeds[kSpeedCount] = {0.5, 0.75, 1.0, 1.5, 2.0, 3.0, 4.0, 8.0, 16.0, 32.0};
} // namespace dvdcmd

// Placeholders of the DVD context menu that the builders replace.
inline constexpr uint32_t kPlaceholderForward = 32816;
inline constexpr uint32_t kPlaceholderBackward = 32817;
inline constexpr uint32_t kPlaceholderAudio = 32836;
inline constexpr uint32_t kPlaceholderSubtitles = 32822;
inline constexpr uint32_t kPlaceholderAngle = 32823;
inline constexpr uint32_t kPlaceholderGoTo = 32814;
inline constexpr uint32_t kPlaceholderBookmark = 32815;

// The window that shows a stand-alone pop-up and the router its choice goes to.
struct DvdMenuOwner {
    QWidget* window = nullptr;
    platform::ui::CommandRouter* router = nullptr;
    bool Valid() const { return window && router; }
};

// The English name of a stream's language ("German"), empty when it is unknown.
std::string GetStreamLanguageName(platform::dshow::LCID lcid);

class CDVDMenu {
public:
    using HRESULT = platform::com::HRESULT;
    using Menu = platform::ui::Menu;
    using TitleChapterMap = std::map<int, std::string>;

    HRESULT DisplayDVDMenu(const DvdMenuOwner& owner, Menu* unused, platform::dshow::IBaseFilter* navigator);
    HRESULT DisplayDVDForwardMenu(const DvdMenuOwner& owner, Menu* menu, CDShowDVD* player);
    HRESULT DisplayDVDBackwardMenu(const DvdMenuOwner& owner, Menu* menu, CDShowDVD* player);
    HRESULT DisplayDVDAudioMenu(const DvdMenuOwner& owner, Menu* menu, platform::dshow::IBaseFilter* navigator);
    HRESULT DisplayDVDSubMenu(const DvdMenuOwner& owner, Menu* menu, platform::dshow::IBaseFilter* navigator);
    HRESULT DisplayDVDAngleMenu(const DvdMenuOwner& owner, Menu* menu, CDShowDVD* player);
    HRESULT DisplayDVDTitleChpMenu(const DvdMenuOwner& owner, Menu* menu, CDShowDVD* player, TitleChapterMap& map);
    HRESULT DisplayDVDBookmarkMenu(const DvdMenuOwner& owner, Menu* menu, CDShowDVD* player);

    static HRESULT ProcessMenu(int index, platform::dshow::IDvdControl2* control);
    HRESULT OnExecuteDVDCmd(uint32_t id, CDShowDVD* player, const TitleChapterMap& map);
    // After the context menu closed: the pop-ups the builders put in are taken out again.
    void RemoveDVDSubMenus(const DvdMenuOwner& owner, Menu& menu);

    // Entry map text "t-c" to title and chapter; false (logged) for anything else.
    static bool ParseTitleChapter(const std::string& text, unsigned long* title, unsigned long* chapter);

private:
    HRESULT SpeedMenu(const DvdMenuOwner& owner, Menu* menu, CDShowDVD* player, bool forward);
};
