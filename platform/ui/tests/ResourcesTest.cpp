/*
 * Checks the resource text parser, the formatter and the command router through their public
 * calls. The resource tests install a small table and read strings and menus back, then feed
 * broken texts to show that a failed install leaves the earlier table in place. The router test
 * links two routers and records which handler ran, so both the order within a router and the
 * hand-over to the next one show.
 */
#include "platform/ui/CommandRouter.h"
#include "platform/ui/Resources.h"

#include <gtest/gtest.h>

using namespace platform::ui;

namespace {

// A raw string, so the parser itself receives the backslash sequences in the quoted texts and has
// to undo them.
const char* kResource = R"(// a program's table
STRING 128 "Zorvan Media Player"
STRING 239 "Goto Chapter %d"
STRING 282 "Failed to load DVD from %s."
STRING 300 "quote \" tab \t back \\"
MENU 222 "ImageMenu"
    ITEM 32867 "&Full Screen\tAlt+Enter"
    POPUP "Image si&ze"
        ITEM 32890 "&50%\tAlt+1"
        ITEM 32891 "&100%\tAlt+2"
    END
    SEPARATOR
    ITEM 32872 "&About Zorvan Media Player"
END
)";

TEST(Resources, InstallsStringsAndNestedMenus)
{
    ASSERT_TRUE(Resources::Install(kResource));
    EXPECT_EQ(Resources::LoadString(128), "Zorvan Media Player");
    EXPECT_EQ(Resources::LoadString(300), "quote \" tab \t back \\");
    EXPECT_EQ(Resources::LoadString(999), "");
    auto menu = Resources::LoadMenu(222);
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->name, "ImageMenu");
    // The popup and the separator each take one position beside the two plain items; the popup's
    // own items are counted in its children.
    ASSERT_EQ(menu->items.size(), 4u);
    EXPECT_TRUE(menu->items[1].IsPopup());
    ASSERT_EQ(menu->items[1].children.size(), 2u);
    EXPECT_EQ(menu->items[1].children[0].text, "&50%\tAlt+1");
    EXPECT_TRUE(menu->items[2].separator);
    // Positions start at 0 and count the separator: full screen 0, popup 1, separator 2, about 3.
    EXPECT_EQ(menu->FindPosition(32872), 3);
    EXPECT_TRUE(menu->RemoveItem(32891));   // inside the popup
    EXPECT_EQ(menu->Find(32891), nullptr);
    EXPECT_FALSE(menu->RemoveItem(32891));
    menu->InsertItem(1, MenuItem{54000, "[/dev/sr0] DISC", false, {}});
    EXPECT_EQ(menu->FindPosition(54000), 1);
}

TEST(Resources, RejectsMalformedTextAndKeepsTheInstalledTable)
{
    // A good table goes in first, so the string 128 read at the end can only come from it.
    ASSERT_TRUE(Resources::Install(kResource));
    // Each text breaks one rule, so a parser that drops a single check fails on that entry alone.
    const char* bad[] = {
        "STRING x \"a\"",
        "STRING 1 \"unterminated",
        "STRING 1 \"a\" trailing",
        "STRING 1 \"bad escape \\q\"",
        "STRING 1 \"a\"\nSTRING 1 \"b\"",
        "MENU 1 \"m\"\n ITEM 5 \"x\"",           // no END
        "END",
        "ITEM 5 \"outside a menu\"",
        "MENU 1 \"m\"\n ITEM 0 \"zero id\"\nEND",
        "WHATEVER 1",
        "MENU 1 \"m\"\n ITEM 5 \"x\" GREYED\nEND",
        "MENU 1 \"m\"\n ITEM 5 \"x\" GRAYED GRAYED\nEND",
    };
    for (const char* text : bad) {
        std::string error;
        EXPECT_FALSE(Resources::Install(text, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
    EXPECT_EQ(Resources::LoadString(128), "Zorvan Media Player");
}

TEST(Resources, FormatTakesOnlyWhatTheCallerGave)
{
    struct Case { const char* format; std::vector<FormatArg> args; const char* expected; };
    // Text inside an argument is not read as a format again, so the %s%n in a path comes out
    // unchanged. The HRESULT is widened from a negative int32_t to 0xFFFFFFFF80004005, yet only
    // its low 32 bits may be printed.
    const Case cases[] = {
        {"Goto Chapter %d", {7}, "Goto Chapter 7"},
        {"%02d:%02d:%02d", {1, 2, 3}, "01:02:03"},
        {"%02d:%02d:%02d", {100, 0, 5}, "100:00:05"},
        {"%d%%", {55}, "55%"},
        {"Failed to load DVD from %s.", {"/media/%s%n"}, "Failed to load DVD from /media/%s%n."},
        {"%s and %s", {"one"}, "one and "},            // missing argument: nothing, never a crash
        {"%d", {"text"}, "text"},                      // wrong kind: written as it is
        {"%u %5.2f", {1}, "%u %5.2f"},                 // unknown conversions stay text
        {"ERROR: 0x%x", {int64_t(int32_t(0x80004005))}, "ERROR: 0x80004005"},   // an HRESULT's bits
        {" %s [%s]", {"a.mp3", "Title"}, " a.mp3 [Title]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Format(c.format, c.args), c.expected) << c.format;
}

TEST(CommandRouter, RoutesInOrderDownTheChainWithUpdates)
{
    CommandRouter app, frame;
    frame.SetNext(&app);
    std::vector<std::string> calls;
    frame.On(7000, [&] { calls.push_back("frame 7000"); });
    frame.OnRange(54000, 54100, [&](uint32_t id) { calls.push_back("drive " + std::to_string(id - 54000)); });
    // 54003 also lies in the range registered just before, which wins and records 54003 - 54000 =
    // 3.
    frame.On(54003, [&] { calls.push_back("never: the range came first"); });
    app.On(32775, [&] { calls.push_back("app about"); });
    app.OnUpdate(32861, [](CommandState& s) { s.checked = true; });
    EXPECT_TRUE(frame.Route(7000));
    EXPECT_TRUE(frame.Route(54003));
    EXPECT_TRUE(frame.Route(32775));
    EXPECT_FALSE(frame.Route(1234));
    EXPECT_EQ(calls, (std::vector<std::string>{"frame 7000", "drive 3", "app about"}));
    EXPECT_TRUE(frame.Update(32861).checked);
    EXPECT_TRUE(frame.Update(1234).enabled);
    // The frame lists only what its own handlers took: 32775 went to the next router and 1234 to
    // none.
    EXPECT_EQ(frame.Routed(), (std::vector<uint32_t>{7000, 54003}));
}

} // namespace
