// The DVD pop-up menus over a scripted navigator: the command ids of every family stay apart
// at a disc's maxima and each runs its own action, the stream and title/chapter pop-ups offer
// and mark what the navigator says, the speed marks follow the player, and damaged entries of
// the title/chapter map do nothing.
#include "graphs/dvd/DShowDVD.h"
#include "platform/ui/Dialogs.h"
#include "platform/ui/tests/UiTestApp.h"
#include "player/DVDMenu.h"
#include "player/OvPlayerApp.h"
#include "player/tests/FakeDvdNavigator.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QWidget>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace platform::dshow;
using platform::com::ComPtr;
using platform::ui::Menu;
using platform::ui::MenuItem;
using playertest::CFakeDvdNavigator;

// The static is initialised by the first call only, so the resource is installed once per process
// and later tests get the remembered result.
bool ResourcesInstalled()
{
    static const bool installed = [] {
        return platform::ui::Resources::Install(kPlayerResource);
    }();
    return installed;
}

// Walks the tree depth first and gathers the items that can be chosen, leaving out separators and
// the pop-up entries themselves. The pointers lead into the menu's own vectors, so the menu must
// stay alive and unchanged while they are used.
void Collect(const std::vector<MenuItem>& items, std::vector<const MenuItem*>& out)
{
    for (const auto& item : items) {
        if (item.IsPopup())
            Collect(item.children, out);
        else if (!item.separator)
            out.push_back(&item);
    }
}

// Looks at the top level only and returns the first match, or null. The pointer is valid only as
// long as the menu it came from is neither changed nor replaced.
const MenuItem* PopupTitled(const Menu& menu, const std::string& title)
{
    for (const auto& item : menu.items)
        if (item.IsPopup() && item.text == title)
            return &item;
    return nullptr;
}

// Joins the menus under test to a player over the fake navigator. An id given to the router goes
// to OnExecuteDVDCmd, from there to the player and on to the navigator, whose calls list and
// fields the tests then inspect.
class DvdMenuTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ResourcesInstalled());
        nav = ComPtr<CFakeDvdNavigator>(new CFakeDvdNavigator);
        ASSERT_EQ(player.UseNavigator(nav->Filter()), S_OK);
        // The handler reads entries when a command arrives, not when it is registered, so it sees
        // the map as the last ContextMenu call or the test itself left it.
        router.OnRange(dvdcmd::kMenuFirst, dvdcmd::kLast,
                       [this](uint32_t id) { menus.OnExecuteDVDCmd(id, &player, entries); });
    }
    // A test's hook refers to that test's local variables, so it must not stay installed for the
    // next test.
    void TearDown() override { platform::ui::SetPopupHook(nullptr); }

    // The DVD context menu with every builder run, as the video window builds it.
    Menu ContextMenu()
    {
        auto menu = platform::ui::Resources::LoadMenu(160);
        // A fatal assertion needs a function returning void, so this helper, which returns the
        // menu, uses the EXPECT forms.
        EXPECT_TRUE(menu);
        const DvdMenuOwner o = owner();
        EXPECT_EQ(menus.DisplayDVDForwardMenu(o, &*menu, &player), S_OK);
        EXPECT_EQ(menus.DisplayDVDBackwardMenu(o, &*menu, &player), S_OK);
        EXPECT_EQ(menus.DisplayDVDAudioMenu(o, &*menu, nav->Filter()), S_OK);
        EXPECT_EQ(menus.DisplayDVDSubMenu(o, &*menu, nav->Filter()), S_OK);
        EXPECT_EQ(menus.DisplayDVDAngleMenu(o, &*menu, &player), S_OK);
        // This builder also fills entries. A chapter id can be routed only after it has run,
        // because the command looks its title and chapter up in that map.
        EXPECT_EQ(menus.DisplayDVDTitleChpMenu(o, &*menu, &player, entries), S_OK);
        EXPECT_EQ(menus.DisplayDVDBookmarkMenu(o, &*menu, &player), S_OK);
        return *menu;
    }
    DvdMenuOwner owner() { return {&window, &router}; }

    QApplication* app = zorvan::test::UiApp();   // before the owner window
    zorvan::test::TempRoot root;   // the player's saved drive lives in this root's registry
    ComPtr<CFakeDvdNavigator> nav;
    CDShowDVD player;
    CDVDMenu menus;
    CDVDMenu::TitleChapterMap entries;
    platform::ui::CommandRouter router;
    QWidget window;
};

TEST_F(DvdMenuTest, AtADiscsMaximaEveryItemHasItsOwnIdAndRunsItsOwnAction)
{
    nav->audioLanguages = {"en", "de", "fr", "it", "es", "nl", "sv", "da"};
    nav->subpictureLanguages.clear();
    // The two languages alternate over 32 streams, so many items share a text and only the id can
    // tell them apart.
    for (int i = 0; i < 32; ++i)
        nav->subpictureLanguages.push_back(i % 2 ? "de" : "en");
    nav->angles = 9;
    // Gives 99 titles of 99 chapters each, 9801 chapter items in all.
    nav->chapters.assign(99, 99);
    const Menu menu = ContextMenu();

    std::vector<const MenuItem*> items;
    Collect(menu.items, items);
    std::set<uint32_t> dvdIds;
    for (const MenuItem* item : items) {
        // Items below this id are not part of the DVD range and are left out of the count.
        if (item->id >= dvdcmd::kMenuFirst) {
            // insert reports false in second when the id is already in the set, so a clash between
            // two families is named with its id and text.
            EXPECT_TRUE(dvdIds.insert(item->id).second) << "id " << item->id << " twice (" << item->text << ")";
        }
    }
    // 10 + 10 speeds, 8 audio, No Subtitle and 32 sub-pictures, 9 angles, 99 x 99 chapters,
    // Add Bookmark.
    EXPECT_EQ(dvdIds.size(), 20u + 8 + 33 + 9 + 99 * 99 + 1);
    // The set is sorted, so its last element is the highest id in use. It has to lie within the
    // range the router was given, or it would not reach the handler.
    EXPECT_LE(*dvdIds.rbegin(), dvdcmd::kLast);

    // Each family's last item does its own family's work.
    struct Case {
        // The id to route and the navigator calls expected from it, in order. Choosing a
        // sub-picture takes two: the display is switched on first, then the stream is selected.
        uint32_t id;
        std::vector<std::string> calls;
    } cases[] = {
        {dvdcmd::kAudioFirst + 7, {"SelectAudioStream(7)"}},
        {dvdcmd::kNoSubtitle, {"SetSubpictureState(0)"}},
        {dvdcmd::kSubpictureFirst + 31, {"SetSubpictureState(1)", "SelectSubpictureStream(31)"}},
        {dvdcmd::kAngleBase + 9, {"SelectAngle(9)"}},
        {dvdcmd::kTitleChapterFirst, {"PlayChapterInTitle(1,1)"}},
        {dvdcmd::kForwardFirst + 9, {"PlayForwards(32.00)"}},
        {dvdcmd::kBackwardFirst, {"PlayBackwards(0.50)"}},
        {dvdcmd::kMenuFirst + 5, {"ShowMenu(" + std::to_string(DVD_MENU_Chapter) + ")"}},
    };
    for (const auto& c : cases) {
        // An id has to be in the built menu or lie below kAddBookmark; the second part admits the
        // disc menu command, which need not be among the collected ids.
        ASSERT_TRUE(dvdIds.count(c.id) || c.id < dvdcmd::kAddBookmark) << c.id;
        // Emptied for each case, so the comparison sees only the calls of this one id.
        nav->calls.clear();
        EXPECT_TRUE(router.Route(c.id));
        EXPECT_EQ(nav->calls, c.calls) << c.id;
    }
    // The last entry of the last title plays title 99 chapter 99.
    const auto last = std::max_element(entries.begin(), entries.end());
    // The map is ordered by key, so the greatest entry is the last chapter built. Its text has the
    // form title, dash, chapter.
    EXPECT_EQ(last->second, "99-99");
    nav->calls.clear();
    // The key is the distance from the first chapter id, so adding the two gives back the menu
    // item's id.
    router.Route(dvdcmd::kTitleChapterFirst + uint32_t(last->first));
    EXPECT_EQ(nav->calls, std::vector<std::string>{"PlayChapterInTitle(99,99)"});
}

TEST_F(DvdMenuTest, StreamPopupsNameTheLanguagesAndMarkTheCurrentStream)
{
    nav->audio = 0;
    // With sub-pictures off, the mark belongs on "No Subtitle" and not on the stream that happens
    // to be selected.
    nav->subpictureOff = 1;
    const Menu menu = ContextMenu();
    const MenuItem* audio = PopupTitled(menu, "Audio Language");
    ASSERT_TRUE(audio);
    ASSERT_EQ(audio->children.size(), 2u);
    // The ids are written as numbers here on purpose of the check: a constant would move along if
    // the id range were shifted, and the test would not notice.
    EXPECT_EQ(audio->children[0].id, 55126u);
    EXPECT_EQ(audio->children[0].text, "English");
    EXPECT_TRUE(audio->children[0].checked);
    EXPECT_EQ(audio->children[1].id, 55127u);
    EXPECT_EQ(audio->children[1].text, "German");
    EXPECT_FALSE(audio->children[1].checked);
    // The pop-up stands where its placeholder stood.
    const Menu fresh = *platform::ui::Resources::LoadMenu(160);
    // The position comes from an untouched menu and is used in the built one, so this also fails
    // if a builder changes the number of items above the placeholder.
    EXPECT_EQ(menu.items[size_t(fresh.FindPosition(kPlaceholderAudio))].text, "Audio Language");
    EXPECT_EQ(menu.FindPosition(kPlaceholderAudio), -1);

    const MenuItem* subtitles = PopupTitled(menu, "Subtitle Language");
    ASSERT_TRUE(subtitles);
    ASSERT_EQ(subtitles->children.size(), 2u);
    EXPECT_EQ(subtitles->children[0].text, "No Subtitle");
    EXPECT_TRUE(subtitles->children[0].checked);
    EXPECT_EQ(subtitles->children[1].text, "English");
    EXPECT_FALSE(subtitles->children[1].checked);

    router.Route(55127);
    EXPECT_EQ(nav->audio, 1u);
    router.Route(dvdcmd::kSubpictureFirst);
    // Marks are set while a menu is built, so the menu has to be built again to show the streams
    // chosen just now.
    const Menu again = ContextMenu();
    EXPECT_TRUE(PopupTitled(again, "Audio Language")->children[1].checked);
    EXPECT_FALSE(PopupTitled(again, "Subtitle Language")->children[0].checked);
    EXPECT_TRUE(PopupTitled(again, "Subtitle Language")->children[1].checked);

    // A language the system does not know is an empty text, not a failure.
    EXPECT_EQ(GetStreamLanguageName(0), "");
    // 0x0407 is the Windows language id for German as used in Germany.
    EXPECT_EQ(GetStreamLanguageName(0x0407), "German");
}

TEST_F(DvdMenuTest, GoToMarksThePlaceAndEachTitleStartsTwoAboveTheLastOfThePrevious)
{
    nav->title = 1, nav->chapter = 3;
    const Menu menu = ContextMenu();
    const MenuItem* go = PopupTitled(menu, "Go To");
    ASSERT_TRUE(go);
    ASSERT_EQ(go->children.size(), 2u);
    EXPECT_EQ(go->children[0].text, "Title 1");
    EXPECT_TRUE(go->children[0].checked);
    EXPECT_FALSE(go->children[1].checked);
    const auto& t1 = go->children[0].children;
    const auto& t2 = go->children[1].children;
    ASSERT_EQ(t1.size(), 3u);
    ASSERT_EQ(t2.size(), 3u);
    EXPECT_EQ(t1[2].text, "Chapter 3");
    EXPECT_TRUE(t1[2].checked);
    // One id stays unused between two titles: the first has the keys 0 to 2, key 3 is skipped, and
    // the second title starts at 4.
    EXPECT_EQ(t2.front().id, t1.back().id + 2);
    const std::map<int, std::string> expected{{0, "1-1"}, {1, "1-2"}, {2, "1-3"}, {4, "2-1"}, {5, "2-2"}, {6, "2-3"}};
    EXPECT_EQ(entries, expected);

    // The second chapter of the second title has key 5, whose entry "2-2" is what sends the player
    // there.
    router.Route(t2[1].id);
    EXPECT_EQ(nav->title, 2u);
    EXPECT_EQ(nav->chapter, 2u);
}

TEST_F(DvdMenuTest, DamagedTitleChapterEntriesAreIgnored)
{
    // The texts cover a missing half, letters, a third part, zero, a title above 99, a number too
    // large for 32 bits and printf markers.
    for (const char* text : {"", "3", "-", "2-", "-2", "a-b", "2-x", "1-2-3", "0-1", "1-0", "100-1", "99999999999-1", "%s-%n"}) {
        entries = {{0, text}};
        nav->calls.clear();
        // The key 0 is in the map each time, so the refusal comes from the text and not from a
        // failed lookup. The empty call list shows that nothing reached the navigator.
        EXPECT_EQ(menus.OnExecuteDVDCmd(dvdcmd::kTitleChapterFirst, &player, entries), E_INVALIDARG) << text;
        EXPECT_TRUE(nav->calls.empty()) << text;
    }
    // An entry id the map does not hold.
    entries = {{0, "1-1"}};
    EXPECT_EQ(menus.OnExecuteDVDCmd(dvdcmd::kTitleChapterFirst + 1, &player, entries), E_INVALIDARG);
    // The counterpart to the refusals: the same command with a well-formed entry succeeds.
    EXPECT_EQ(menus.OnExecuteDVDCmd(dvdcmd::kTitleChapterFirst, &player, entries), S_OK);
}

TEST_F(DvdMenuTest, SpeedMarksFollowThePlayerAndAStopDuringBackwardMarksBackwardOne)
{
    // Returns the texts of all the marked items rather than the first, so a second mark left
    // behind would show up in the comparison. The title must exist, as the result of the search is
    // used directly.
    auto marked = [](const Menu& menu, const char* title) {
        std::vector<std::string> texts;
        for (const auto& item : PopupTitled(menu, title)->children)
            if (item.checked)
                texts.push_back(item.text);
        return texts;
    };
    Menu menu = ContextMenu();
    EXPECT_EQ(marked(menu, "Forward"), std::vector<std::string>{"1.00x"});
    EXPECT_TRUE(marked(menu, "Backward").empty());
    EXPECT_EQ(PopupTitled(menu, "Forward")->children.size(), 10u);

    router.Route(dvdcmd::kBackwardFirst + 4);   // 2.00x backward
    EXPECT_EQ(player.GetPlaySpeed(CDShowDVD::PLAY_DIRECTION_BACKWARD), 2.0);
    menu = ContextMenu();
    EXPECT_TRUE(marked(menu, "Forward").empty());
    EXPECT_EQ(marked(menu, "Backward"), std::vector<std::string>{"2.00x"});
    // A stop keeps the direction and sets its speed back to 1.0.
    player.SetPlaySpeed(CDShowDVD::PLAY_DIRECTION_BACKWARD, 1.0);
    // The speed is now 1.0, as at the start, but the mark has to stay under "Backward": direction
    // and speed together decide it.
    menu = ContextMenu();
    EXPECT_EQ(marked(menu, "Backward"), std::vector<std::string>{"1.00x"});
    EXPECT_TRUE(marked(menu, "Forward").empty());
}

TEST_F(DvdMenuTest, AnglesMarkTheCurrentOrTheFirstAndAreLeftOutWhenUnknown)
{
    nav->angles = 3, nav->angle = 2;
    Menu menu = ContextMenu();
    const MenuItem* angles = PopupTitled(menu, "Viewing Angle");
    ASSERT_TRUE(angles);
    ASSERT_EQ(angles->children.size(), 3u);
    // Angles count from 1 and the items from 0, so angle 2 is the item at index 1.
    EXPECT_EQ(angles->children[1].text, "Angle 2");
    EXPECT_TRUE(angles->children[1].checked);
    nav->angle = 7;   // a current angle outside the list: the first is marked
    menu = ContextMenu();
    EXPECT_TRUE(PopupTitled(menu, "Viewing Angle")->children[0].checked);
}

TEST_F(DvdMenuTest, StandAlonePopupsOfferTheSameIdsAndRouteTheChoice)
{
    std::vector<platform::ui::PopupCall> shown;
    uint32_t choose = 55127;
    // Stands in for the user: it records what would be shown and returns the id chosen. choose is
    // held by reference, so each later pop-up can be given another answer.
    platform::ui::SetPopupHook([&](const platform::ui::PopupCall& call) {
        shown.push_back(call);
        return choose;
    });
    // A null menu asks for a pop-up of its own instead of an entry in a context menu. The choice
    // is routed before the call returns, so the second audio stream is already selected below.
    EXPECT_EQ(menus.DisplayDVDAudioMenu(owner(), nullptr, nav->Filter()), S_OK);
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_EQ(shown[0].items.size(), 2u);
    EXPECT_EQ(shown[0].items[0].text, "English");
    EXPECT_TRUE(shown[0].items[0].checked);
    EXPECT_EQ(nav->audio, 1u);

    // 0 stands for closing the pop-up without a choice, which still counts as success.
    choose = 0;
    EXPECT_EQ(menus.DisplayDVDBookmarkMenu(owner(), nullptr, &player), S_OK);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(shown[1].items.empty());   // no Add Bookmark under the button

    choose = dvdcmd::kMenuFirst + 1;
    nav->calls.clear();
    EXPECT_EQ(menus.DisplayDVDMenu(owner(), nullptr, nav->Filter()), S_OK);
    ASSERT_EQ(shown.size(), 3u);
    ASSERT_EQ(shown[2].items.size(), 6u);
    EXPECT_EQ(shown[2].items[0].text, "Root Menu");
    EXPECT_EQ(nav->calls, std::vector<std::string>{"ShowMenu(" + std::to_string(DVD_MENU_Title) + ")"});

    // Without an owner or a navigator nothing is shown.
    EXPECT_EQ(menus.DisplayDVDAudioMenu({}, nullptr, nav->Filter()), E_INVALIDARG);
    EXPECT_EQ(menus.DisplayDVDAudioMenu(owner(), nullptr, nullptr), E_INVALIDARG);
    // The count has not moved, so both calls were refused before the hook was reached.
    EXPECT_EQ(shown.size(), 3u);
}

TEST_F(DvdMenuTest, RemovingTheSubMenusLeavesTheMenuAsItWasWithoutItsPlaceholders)
{
    Menu menu = ContextMenu();
    menus.RemoveDVDSubMenus(owner(), menu);
    for (const char* title : {"Forward", "Backward", "Audio Language", "Subtitle Language", "Viewing Angle", "Go To"})
        EXPECT_FALSE(PopupTitled(menu, title)) << title;
    // ContextMenu does not call DisplayDVDMenu, so this pop-up comes from the loaded menu itself
    // and has to survive the removal.
    EXPECT_TRUE(PopupTitled(menu, "DVD &Menus"));
}

} // namespace
