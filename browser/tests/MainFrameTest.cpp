// The browser's window in a network namespace of the test's own, with scripted servers found
// over SSDP and stub players taking the hand-off: the frame's layout and title, the commands
// and when they are on, the root's server rows, opening a server by double-click, a folder's
// rows, "Add Folder", "Add Selected Items" and "Clear Playlist" as the player receives them,
// which player gets them, players that refuse or never answer, a server that goes while its
// folder is shown, a folder whose answer cannot be read, names too long for the tree pane and
// names with character references, the wait cursor of a loading folder and closing with a
// stalled server.
#include "browser/BrowserMessages.h"
#include "browser/LanbrowseApp.h"
#include "browser/MainFrameLanbrowse.h"
#include "browser/MediaServerListViewLite.h"
#include "browser/MediaServerTreeViewLite.h"
#include "browser/tests/BrowserWindowSupport.h"
#include "browser/tests/FakeCdsServer.h"
#include "graphs/tests/LogCapture.h"
#include "platform/ui/Dialogs.h"
#include "platform/ui/tests/UiTestApp.h"
#include "platform/upnp/tests/NetTestSupport.h"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QSplitter>
#include <QScrollBar>
#include <QToolBar>
#include <QTimer>
#include <QToolButton>

#include <chrono>

namespace {

using browser::test::Alive;
using browser::test::Byebye;
using browser::test::Children;
using browser::test::FakeCdsServer;
using browser::test::Pump;
using browser::test::StubPlayer;

// A music server: root "0" holds the folder "Music" (25 tunes and a playlist) and "Empty".
nlohmann::json MusicServer(const std::string& name, const std::string& udn, const std::string& musicMode = "normal")
{
    // The tunes come out titled "m 1" to "m 25", and the playlist is pushed after them. That makes
    // it the 26th row and the last entry of a whole-folder hand-off, which the tests below count
    // on.
    nlohmann::json music = Children("m", 25);
    music.push_back({{"id", "pl"}, {"title", "All tunes"}, {"container", false}, {"mime", "audio/x-mpegurl"},
                     {"size", 300}, {"url", "http://127.0.0.1/all.m3u"}});
    nlohmann::json root = nlohmann::json::array({{{"id", "music"}, {"title", "Music"}, {"container", true}},
                                                 {{"id", "empty"}, {"title", "Empty"}, {"container", true}}});
    // Folders are keyed by object id. The mode is set on "music" alone, so even with a mode such
    // as "stall" the root still answers and the Music node can be found in the tree.
    return {{"name", name},
            {"udn", udn},
            {"folders",
             {{"0", {{"children", root}}},
              {"music", {{"title", "Music"}, {"children", music}, {"mode", musicMode}}},
              {"empty", {{"title", "Empty"}, {"children", nlohmann::json::array()}}}}}};
}

// Fixture that runs the real application object once per test. SetUp starts it and keeps the frame
// and its two views; the test body then announces servers and drives the window through
// WindowDriver, and TearDown ends it again. The raw pointers belong to the application and are
// good only between InitInstance and ExitInstance.
class BrowserWindow : public ::testing::Test, public browser::test::WindowDriver {
protected:
    void SetUp() override
    {
        // This has to come before InitInstance, so that the application's sockets are opened
        // inside the namespace. When it can't be entered the test is skipped, but gtest still
        // calls TearDown, which then runs without a started application.
        const std::string why = platform::upnp::test::EnterTestNamespace();
        if (!why.empty())
            GTEST_SKIP() << why;
        zorvan::test::UiApp();
        // The hook goes in before InitInstance, so a box raised during start-up is recorded too.
        // Answering IDOK at once keeps a box from blocking the test, and the tests can then assert
        // that none appeared.
        platform::ui::SetMessageBoxHook([this](const platform::ui::MessageBoxCall& call) {
            boxes.push_back(call.text);
            return platform::ui::IDOK;
        });
        // A fatal failure here leaves SetUp at once and gtest doesn't run the test body, so no
        // test meets the null frame, tree or list.
        ASSERT_TRUE(theApp.InitInstance({}));
        frame = theApp.GetMainFrame();
        tree = frame->TreeView();
        list = frame->ListView();
        Attach(frame);
    }
    void TearDown() override
    {
        // The application goes first and the control point after it. The hook is removed last, so
        // a box raised while closing is still recorded, and it must be removed because it captures
        // this fixture.
        theApp.ExitInstance();
        platform::upnp::ShutdownControlPoint();
        platform::ui::SetMessageBoxHook(nullptr);
    }

    void Announce(const std::string& datagram)
    {
        platform::upnp::test::SsdpSocket socket(false);
        socket.SendMulticast(datagram);
    }
    // Looks the server up afresh on each call. The result is null before the server is listed and
    // again after it has left, so tests poll this instead of keeping an Item pointer.
    Item* Server(const std::string& udn) { return tree->Model().ServerItem(udn); }
    // Hides the driver's Open to turn its result into a test failure. The ASSERT returns from this
    // helper only, so the calling test carries on after a failed open.
    void Open(Item* item) { ASSERT_TRUE(WindowDriver::Open(item)) << "the list never showed " << (item ? item->text : "?"); }

    // As a member it is made before SetUp and destroyed after TearDown, so the folder outlasts
    // both the application and the players made in a test body.
    zorvan::test::TempRoot root;   // the runtime folder of the players' sockets is in here
    CMainFrameLanbrowse* frame = nullptr;
    CMediaServerTreeViewLite* tree = nullptr;
    CMediaServerListViewLite* list = nullptr;
    std::vector<std::string> boxes;
};

// Runs with no server announced and no player started, so everything checked here is the window's
// initial state.
TEST_F(BrowserWindow, LayoutTitleBarsAndCommandsOnTheRoot)
{
    EXPECT_EQ("Browse Network Media", frame->windowTitle());
    EXPECT_TRUE(frame->isVisible());
    EXPECT_FALSE(frame->menuBar()->isVisible()) << "the menu bar is hidden";
    ASSERT_EQ(1, frame->menuBar()->actions().size());
    EXPECT_EQ("Not used", frame->menuBar()->actions()[0]->text());
    EXPECT_EQ("Ready", frame->IdleText()->text());

    QToolBar* bar = frame->ToolBar();
    EXPECT_EQ(Qt::ToolButtonTextBesideIcon, bar->toolButtonStyle());
    // Listed in toolbar order, since the loop below compares by position. The count is asserted
    // first so that the index can't run past the actions.
    const std::vector<std::pair<uint32_t, QString>> buttons = {
        {ID_ADD_TO_PLAYER, "Add To Zorvan Media Player"}, {ID_REFRESH, "Refresh"}, {ID_VIEW_HELP, "Help"}, {ID_CLOSE, "Close"}};
    ASSERT_EQ(4, bar->actions().size());
    for (size_t i = 0; i < buttons.size(); ++i) {
        QAction* action = bar->actions()[static_cast<int>(i)];
        EXPECT_EQ(buttons[i].first, action->data().toUInt());
        EXPECT_EQ(buttons[i].second, action->text());
        EXPECT_FALSE(action->icon().isNull()) << "no picture for " << buttons[i].first;
    }
    EXPECT_EQ("Lets you refresh the list of media servers", bar->actions()[1]->statusTip());
    EXPECT_EQ("Refresh Media Servers", bar->actions()[1]->toolTip());
    auto* add = qobject_cast<QToolButton*>(bar->widgetForAction(bar->actions()[0]));
    ASSERT_NE(nullptr, add);
    EXPECT_EQ(QToolButton::InstantPopup, add->popupMode());
    ASSERT_EQ(add->menu(), frame->AddMenu());
    // Separators are written as "-", so one comparison covers the texts, their order and where the
    // divider stands.
    QStringList entries;
    for (QAction* action : frame->AddMenu()->actions())
        entries << (action->isSeparator() ? "-" : action->text());
    EXPECT_EQ(QStringList({"Add &Selected Items", "Add &Folder", "Add Folder &and Sub-folders", "-", "&Clear Playlist"}),
              entries);

    EXPECT_EQ(200, frame->Splitter()->sizes().value(0)) << "the tree's width";
    frame->resize(900, 500);
    // Lets the resize reach the splitter before its sizes are read again; without it the second
    // check could measure the old layout.
    QCoreApplication::processEvents();
    EXPECT_EQ(200, frame->Splitter()->sizes().value(0)) << "the list takes what the window gains";

    ASSERT_EQ(kColumnCount, list->Model().columnCount());
    QStringList heads;
    for (int c = 0; c < kColumnCount; ++c)
        heads << list->Model().headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
    EXPECT_EQ(QStringList({"Title", "Size", "File type", "Last modified date", "Details"}), heads);
    EXPECT_EQ(200, list->header()->sectionSize(0));
    EXPECT_EQ(100, list->header()->sectionSize(1));

    ASSERT_EQ(1, tree->topLevelItemCount());
    EXPECT_EQ("Media Servers", tree->topLevelItem(0)->text(0));
    EXPECT_EQ(tree->topLevelItem(0), tree->currentItem());

    // On the root: nothing to add from a folder, nothing selected in the list.
    for (const uint32_t id : {ID_ADD_SELECTED_ITEMS, ID_ADD_FOLDER, ID_ADD_FOLDER_AND_SUBFOLDERS})
        EXPECT_FALSE(frame->UpdateCommand(id).enabled) << id;
    // The toolbar button stays on although its three add entries are off, because Clear Playlist
    // in the same menu needs no folder or selection.
    for (const uint32_t id : {ID_CLEAR_PLAYLIST, ID_REFRESH, ID_VIEW_HELP, ID_CLOSE, ID_ADD_TO_PLAYER})
        EXPECT_TRUE(frame->UpdateCommand(id).enabled) << id;

    // Help without its page, by the button and by F1: nothing shows, nothing is reported.
    EXPECT_TRUE(frame->OnCommand(ID_VIEW_HELP));
    frame->OnHelpInfo();
    EXPECT_TRUE(boxes.empty());
    // With no player, the hand-off commands do nothing.
    EXPECT_TRUE(frame->OnCommand(ID_CLEAR_PLAYLIST));
    EXPECT_EQ("Browse Network Media", frame->windowTitle());
}

// Follows one player through five hand-offs. Frames pile up in the stub, so WaitForFrames takes
// the running total and each check uses the index of its own frame.
TEST_F(BrowserWindow, ServersFoldersAndTheHandOffAsThePlayerGetsIt)
{
    FakeCdsServer first(MusicServer("First", "uuid:first-1"));
    FakeCdsServer second(MusicServer("Second", "uuid:second-1"));
    Announce(Alive("uuid:first-1", first.DescriptionUrl()));
    Announce(Alive("uuid:second-1", second.DescriptionUrl()));
    // The two announcements may be answered in either order, so from here on rows are found by
    // title or UDN and not by position.
    ASSERT_TRUE(Pump([&] { return list->Model().rowCount() == 2; })) << "the root never listed both servers";
    for (const auto& row : list->Model().Rows()) {
        EXPECT_EQ("Server", row.type);
        EXPECT_EQ(kImageFolder, RowImage(row));
        EXPECT_EQ(1, row.kind);
    }
    EXPECT_TRUE(tree->rootIsDecorated()) << "lines at the root come with the first server";
    EXPECT_TRUE(tree->topLevelItem(0)->isExpanded());

    // Double-clicking a server row opens its node.
    SelectRows({RowOf("Second")});
    // The double-click acts on the selected row. The tree selection moves first and the list fills
    // later, hence the two separate waits that follow.
    list->OnDblClk();
    ASSERT_TRUE(Pump([&] { return tree->Model().Selected() == Server("uuid:second-1"); }));
    Item* server = Server("uuid:second-1");
    ASSERT_TRUE(Pump([&] { return ShowsNode(server); }));
    EXPECT_EQ((std::vector<std::string>{"Music", "Empty"}), Titles());
    EXPECT_FALSE(frame->UpdateCommand(ID_ADD_FOLDER).enabled) << "on a server node";
    EXPECT_FALSE(frame->UpdateCommand(ID_ADD_FOLDER_AND_SUBFOLDERS).enabled) << "on a server node";

    // A folder below the server: 25 tunes and the playlist; the commands come on.
    Open(Child(server, "Music"));
    // 25 tunes plus the playlist make 26 rows.
    ASSERT_EQ(26, list->Model().rowCount());
    const ServerListRow& playlist = list->Model().Rows().back();
    EXPECT_EQ("All tunes", playlist.title);
    EXPECT_EQ(kImagePlaylist, RowImage(playlist));
    EXPECT_EQ("1 KB", RowText(list->Model().Rows().front(), kColumnSize));
    EXPECT_TRUE(frame->UpdateCommand(ID_ADD_FOLDER).enabled);
    EXPECT_TRUE(frame->UpdateCommand(ID_ADD_FOLDER_AND_SUBFOLDERS).enabled);
    // Opening a folder selects nothing in the list, so this command stays off while the two folder
    // commands are on.
    EXPECT_FALSE(frame->UpdateCommand(ID_ADD_SELECTED_ITEMS).enabled);

    StubPlayer player;
    frame->OnCommand(ID_ADD_FOLDER);
    ASSERT_TRUE(player.WaitForFrames(1));
    std::string expected;
    for (int i = 1; i <= 25; ++i)
        expected += "http://127.0.0.1/m" + std::to_string(i) + ".mp3\nm " + std::to_string(i) + "\n\n";
    expected += "http://127.0.0.1/all.m3u\nAll tunes\n\n";
    std::vector<nlohmann::json> frames = player.Frames();
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(8082, frames[0]["code"]);
    // The terminating NUL is part of the message, so it has to be added to the expected string
    // explicitly.
    EXPECT_EQ(expected + std::string(1, '\0'), frames[0]["text"].get<std::string>());
    // The byte count takes two bytes per character, terminator included. The expected text is
    // plain ASCII, so its std::string length equals its character count.
    EXPECT_EQ((expected.size() + 1) * 2, frames[0]["cb"].get<size_t>());

    // The selected items in list order; only folders selected gives the empty text.
    SelectRows({0, 2});
    EXPECT_TRUE(frame->UpdateCommand(ID_ADD_SELECTED_ITEMS).enabled);
    // Rows 0 and 2 are "m 1" and "m 3", so the skipped "m 2" shows that only the selection is
    // sent.
    frame->OnCommand(ID_ADD_SELECTED_ITEMS);
    frame->OnCommand(ID_CLEAR_PLAYLIST);
    // Back on the server node, rows 0 and 1 are the folders Music and Empty, which gives a
    // selection without a single playable item.
    Open(server);
    SelectRows({0, 1});
    frame->OnCommand(ID_ADD_SELECTED_ITEMS);
    // Four in total: the folder sent earlier, then the two tunes, the clear command and the empty
    // selection.
    ASSERT_TRUE(player.WaitForFrames(4));
    frames = player.Frames();
    EXPECT_EQ(std::string("http://127.0.0.1/m1.mp3\nm 1\n\nhttp://127.0.0.1/m3.mp3\nm 3\n\n") + '\0',
              frames[1]["text"].get<std::string>());
    EXPECT_EQ(8081, frames[2]["code"]);
    // "Clear Playlist" is 14 characters; with the terminator that is 15, and at two bytes each 30.
    // By the same sum the empty text below is (0 + 1) * 2 = 2.
    EXPECT_EQ(30, frames[2]["cb"]);
    EXPECT_EQ(std::string("Clear Playlist") + '\0', frames[2]["text"].get<std::string>());
    EXPECT_EQ(8082, frames[3]["code"]);
    EXPECT_EQ(2, frames[3]["cb"]) << "only folders selected still sends the empty text";

    // With sub-folders, from the server's... folder level: Music and its items, Empty adds nothing.
    Open(Child(server, "Music"));
    // Music has no sub-folders in this fixture, so the text must equal that of the plain folder
    // command.
    frame->OnCommand(ID_ADD_FOLDER_AND_SUBFOLDERS);
    ASSERT_TRUE(player.WaitForFrames(5));
    EXPECT_EQ(expected + std::string(1, '\0'), player.Frames()[4]["text"].get<std::string>());
    EXPECT_TRUE(boxes.empty());
}

TEST_F(BrowserWindow, TheOldestPlayerGetsTheItemsAndABadOneOnlyALogLine)
{
    StubPlayer older;
    StubPlayer newer;
    frame->OnCommand(ID_CLEAR_PLAYLIST);
    ASSERT_TRUE(older.WaitForFrames(1));
    EXPECT_TRUE(newer.Frames().empty()) << "the player started later took the message";
    // Both players must be gone before the loop, or the oldest would take the message in place of
    // the misbehaving one.
    older.Stop();
    newer.Stop();

    // One player closes on the sender and the other never answers. Each pass has its own log
    // capture, so a line from the first can't satisfy the check in the second.
    for (const char* mode : {"close", "hang"}) {
        SCOPED_TRACE(mode);
        LogCapture log;
        StubPlayer bad(mode);
        const auto start = std::chrono::steady_clock::now();
        // The command sends before it returns, so timing this call measures the send itself, and
        // the log can be read straight afterwards.
        frame->OnCommand(ID_CLEAR_PLAYLIST);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "the send has no limit";
        EXPECT_NE(std::string::npos, log.Text().find("Hand-off 8081 to the player")) << log.Text();
        EXPECT_TRUE(boxes.empty());
    }
}

TEST_F(BrowserWindow, AServerThatGoesWhileItsFolderIsShown)
{
    FakeCdsServer server(MusicServer("Leaving", "uuid:leaving-1"));
    Announce(Alive("uuid:leaving-1", server.DescriptionUrl()));
    ASSERT_TRUE(Pump([&] { return Server("uuid:leaving-1") != nullptr; }));
    Item* node = Server("uuid:leaving-1");
    Open(node);
    Open(Child(node, "Music"));
    // Rows are selected so that the removal meets a list with a live selection as well as a shown
    // folder.
    SelectRows({0, 1});
    // Copies the shared pointer, not the row, so this record has an owner outside the list when
    // its rows are dropped.
    const std::shared_ptr<const MediaItemRecord> kept = list->Model().Rows()[0].item;
    Announce(Byebye("uuid:leaving-1"));
    // Once this holds the node pointer taken above must not be used again; the checks that follow
    // go through the tree, the list and the kept record.
    ASSERT_TRUE(Pump([&] { return Server("uuid:leaving-1") == nullptr; }));
    EXPECT_EQ(&tree->Model().Root(), tree->Model().Selected());
    EXPECT_EQ(tree->topLevelItem(0), tree->currentItem());
    // The list refills for the root in its own time, so the row count means something only once
    // filling has ended. With the sole server gone, it is 0.
    ASSERT_TRUE(Pump([&] { return !list->Model().Filling(); }));
    EXPECT_EQ(0, list->Model().rowCount()) << "the list still shows the server that went";
    EXPECT_EQ("m 1", kept->title) << "a record still held is intact";
    EXPECT_FALSE(frame->UpdateCommand(ID_ADD_FOLDER).enabled);
}

TEST_F(BrowserWindow, AnUnreadableFolderSaysSoAndNamesShowWhole)
{
    // "Broken" comes from a server that writes & and < in titles without escaping them.
    const std::string longName(120, 'L');
    nlohmann::json config = MusicServer("Careless", "uuid:careless-1");
    config["folders"]["0"]["children"].push_back({{"id", "broken"}, {"title", "Broken"}, {"container", true}});
    config["folders"]["0"]["children"].push_back({{"id", "deep"}, {"title", longName}, {"container", true}});
    // Quotes written as character references, as some servers write them.
    config["folders"]["0"]["children"].push_back(
        {{"id", "quoted"}, {"title", ""}, {"rawTitle", "Pictures &#39;n&#39; &#34;More&#34;"}, {"container", true}});
    // In this mode the title goes out unescaped, so "Rock & <Roll>" makes the answer malformed
    // XML, while the other folders of the same server stay readable.
    config["folders"]["broken"] = {{"children", {{{"id", "b1"}, {"title", "Rock & <Roll>"}}}}, {"mode", "raw_didl"}};
    config["folders"]["deep"] = {{"children", Children("d", 1)}};
    FakeCdsServer server(config);
    Announce(Alive("uuid:careless-1", server.DescriptionUrl()));
    ASSERT_TRUE(Pump([&] { return Server("uuid:careless-1") != nullptr; }));
    Item* careless = Server("uuid:careless-1");
    // Finding the child by its decoded title is itself the check: &#39; has to become an
    // apostrophe and &#34; a double quote.
    ASSERT_NE(nullptr, Child(careless, "Pictures 'n' \"More\"")) << "character references shown raw";
    EXPECT_EQ("Pictures 'n' \"More\"", tree->WidgetItem(Child(careless, "Pictures 'n' \"More\""))->text(0).toStdString());
    Open(Child(careless, "Music"));
    // Music is opened first so that the list holds 26 rows, which the unreadable folder must then
    // clear.
    ASSERT_EQ(26, list->Model().rowCount());
    EXPECT_TRUE(list->Message().isEmpty());

    Item* broken = Child(careless, "Broken");
    ASSERT_NE(nullptr, broken);
    // Selects without Open, which would wait for the folder to be shown; here the awaited outcome
    // is a message.
    tree->Select(broken);
    ASSERT_TRUE(Pump([&] { return !list->Message().isEmpty(); }, 20)) << "the list said nothing";
    EXPECT_EQ(QString(kUnreadableAnswer), list->Message());
    EXPECT_EQ(0, list->Model().rowCount()) << "the previous folder's rows stayed";
    // The node must not count as loaded after a failed answer, or it could not be told from a
    // folder that is really empty.
    EXPECT_FALSE(broken->node->loaded);

    // A name wider than the pane makes the tree scroll sideways instead of cutting it.
    Open(Child(careless, longName));
    // At 160 pixels, 120 letters overflow as soon as each is wider than about 1.3 pixels, so the
    // result doesn't hang on the font. The layout is then forced and events are run, so that the
    // scroll bar's range is current when read.
    tree->resize(160, tree->height());
    tree->doItemsLayout();
    QCoreApplication::processEvents();
    EXPECT_GT(tree->horizontalScrollBar()->maximum(), 0) << "a long name is cut to the pane";
    EXPECT_TRUE(list->Message().isEmpty()) << "a readable folder still shows the old message";
}

// Only Music stalls, so the server and its folders still appear, and the wait begins when that
// folder is selected.
TEST_F(BrowserWindow, WaitCursorWhileTheSelectedFolderLoadsAndClosingIsBounded)
{
    FakeCdsServer server(MusicServer("Slow", "uuid:slow-1", "stall"));
    Announce(Alive("uuid:slow-1", server.DescriptionUrl()));
    ASSERT_TRUE(Pump([&] { return Server("uuid:slow-1") != nullptr; }));
    Item* music = Child(Server("uuid:slow-1"), "Music");
    ASSERT_NE(nullptr, music);
    tree->Select(music);
    // Checked with no event processing in between: the wait state and cursor must be set by the
    // selection itself.
    EXPECT_TRUE(tree->Waiting());
    EXPECT_EQ(Qt::WaitCursor, frame->cursor().shape());
    // The window keeps answering while the folder loads.
    bool answered = false;
    // A zero timer fires only when the event loop runs, so its flag shows that the load isn't
    // blocking the window's thread.
    QTimer::singleShot(0, frame, [&] { answered = true; });
    EXPECT_TRUE(Pump([&] { return answered; }, 5));
    EXPECT_TRUE(tree->Waiting());

    const auto start = std::chrono::steady_clock::now();
    frame->OnCommand(ID_CLOSE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "closing waited on the stalled server";
    EXPECT_FALSE(frame->isVisible());
    // The end of the browse arrives through the event loop, so the closed window is still pumped
    // until the wait state clears. The frame object outlives its closing, which lets the cursor be
    // read afterwards.
    ASSERT_TRUE(Pump([&] { return !tree->Waiting(); }, 10)) << "the wait cursor stayed after the browse ended";
    EXPECT_NE(Qt::WaitCursor, frame->cursor().shape());
}

// Without a window system the program says so in its own words and ends with 1, instead of
// Qt's abort.
TEST(LanbrowseProgram, WithoutAWindowSystemItSaysSoAndEnds)
{
    // Runs the built program as a child process, since its exit code is what's tested. Both
    // display variables are unset and the xcb platform is forced, so Qt has no display to connect
    // to.
    const auto program = zorvan::test::BinaryDir() / "bin" / "Lanbrowse";
    const zorvan::test::CommandResult run =
        zorvan::test::Run({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=xcb", program.string()}, 60);
    EXPECT_EQ(1, run.exitCode) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("Lanbrowse could not start.\n")) << run.err;
}

} // namespace
