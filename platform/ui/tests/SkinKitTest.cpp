/*
 * Builds small skins in a temporary directory, loads them through SkinKit and checks the objects,
 * windows and dialogs that result. SkinKit is called through static functions and keeps the loaded
 * skin between calls, so the fixture ends it after each test. The tests go from single bad
 * objects, which are left out, to files that fail as a whole, and then to a skinned window and a
 * dialog with their states, commands and clean removal.
 */
#include "platform/ui/SkinKit.h"
#include "platform/ui/tests/UiTestApp.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QPainter>
#include <QSlider>
#include <QWidget>

using namespace platform::ui;
using zorvan::test::TempDir;
using zorvan::test::WriteFile;

namespace {

// Writes a plain coloured image, or with roundMask an ellipse filling the picture on a transparent
// ground. It returns void because ASSERT_TRUE needs that; a failed save ends this helper but not
// its caller.
void SavePng(const std::filesystem::path& file, int w, int h, QColor colour, bool roundMask = false)
{
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(roundMask ? Qt::transparent : colour);
    if (roundMask) {
        QPainter p(&img);
        p.setBrush(colour);
        p.setPen(Qt::NoPen);
        p.drawEllipse(0, 0, w, h);
    }
    ASSERT_TRUE(img.save(QString::fromStdString(file.string())));
}

// A small skin: a 200x100 window with an elliptic mask, a button, a text, an image list.
std::filesystem::path MakeSkin(const TempDir& dir, const std::string& extra = "")
{
    SavePng(dir / "bg.png", 200, 100, Qt::darkBlue);
    SavePng(dir / "mask.png", 200, 100, Qt::white, true);
    SavePng(dir / "btn.png", 20, 20, Qt::green);
    // 30 pixels wide for Count=3, so each image of the list is 10x10.
    SavePng(dir / "strip.png", 30, 10, Qt::red);
    // The two buttons share one rectangle and btnPause starts hidden, so showing one and disabling
    // the other changes which can be clicked. The text passed as extra is appended after these
    // sections.
    std::string ini = R"([PlayerWindow]
Type=window
Rect=0,0,200,100
Image=bg.png
Mask=mask.png
[btnPlay]
Type=button
Rect=90,40,20,20
Command=7000
Image=btn.png
[btnPause]
Type=button
Rect=90,40,20,20
Command=7005
Image=btn.png
Visible=0
[strTime]
Type=text
Rect=10,10,60,14
Text=00:00:00
TextColor=#00ff00
[SliderSeek]
Type=slider
Rect=10,80,180,12
[WindowType3]
Type=dialog
BackColor=#101010
TextColor=#e0e0e0
[ilIcons]
Type=imagelist
Image=strip.png
Count=3
)";
    WriteFile(dir / "test.smf", ini + extra);
    return dir / "test.smf";
}

class SkinKitTest : public ::testing::Test {
protected:
    void SetUp() override { zorvan::test::UiApp(); }
    // Runs before the member dir is destroyed, so the kit lets go of the skin while its files
    // still exist.
    void TearDown() override { SkinKit::Exit(); }
    TempDir dir;
};

TEST_F(SkinKitTest, BadObjectsAreAbsentAndTheRestLoads)
{
    // The file exists but holds no picture, which sets it apart from the missing file of
    // imgMissing.
    WriteFile(dir / "broken.png", "not a png at all");
    std::string extra = R"([imgBroken]
Type=image
Rect=0,0,10,10
Image=broken.png
[imgMissing]
Type=image
Rect=0,0,10,10
Image=nothing.png
[imgOutside]
Type=image
Rect=0,0,10,10
Image=../bg.png
[imgHuge]
Type=image
Rect=0,0,99999999999,10
Image=btn.png
[imgNegative]
Type=image
Rect=0,0,-5,10
Image=btn.png
[imgOffWindow]
Type=image
Rect=500,500,10,10
Image=btn.png
[imgShortRect]
Type=image
Rect=1,2,3
Image=btn.png
[btnNoImage]
Type=button
Rect=0,0,10,10
[imgGood]
Type=image
Rect=5,5,20,20
Image=btn.png
)";
    // Loading succeeds although eight of the added objects are bad: unreadable, missing or outside
    // images, impossible or incomplete rectangles, and a button without an image. Only imgGood is
    // expected among the additions.
    ASSERT_TRUE(SkinKit::LoadSkinFile(MakeSkin(dir, extra)));
    for (const char* absent : {"imgBroken", "imgMissing", "imgOutside", "imgHuge", "imgNegative", "imgOffWindow",
                               "imgShortRect", "btnNoImage"})
        EXPECT_EQ(SkinKit::FindObject(absent), nullptr) << absent;
    EXPECT_NE(SkinKit::FindObject("imggood"), nullptr);   // names compare without case
    EXPECT_EQ(SkinKit::ObjectRect("SliderSeek"), QRect(10, 80, 180, 12));
    EXPECT_EQ(SkinKit::Image("btnPlay").size(), QSize(20, 20));
    EXPECT_EQ(SkinKit::Colour("strTime", "TextColor"), QColor(0, 255, 0));
    auto list = SkinKit::ImageList("ilIcons");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].size(), QSize(10, 10));
}

TEST_F(SkinKitTest, FilesThatHoldNoSkinDoNotLoadAndKeepTheCurrentOne)
{
    // The good skin comes first, so that PlayerWindow is still there to be found after the four
    // failures.
    ASSERT_TRUE(SkinKit::LoadSkinFile(MakeSkin(dir)));
    WriteFile(dir / "empty.smf", "");
    // Control bytes followed by an unclosed section header and a line without a key.
    WriteFile(dir / "garbage.smf", std::string(100000, '\x01') + "\n[x\n=y\n");
    // An image object with a missing picture is merely left out, but here it is the window itself
    // that cannot be made, and the whole file is refused.
    WriteFile(dir / "brokenwindow.smf", "[PlayerWindow]\nType=window\nRect=0,0,10,10\nImage=missing.png\n");
    for (const char* name : {"nothing.smf", "empty.smf", "garbage.smf", "brokenwindow.smf"}) {
        std::string error;
        EXPECT_FALSE(SkinKit::LoadSkinFile(dir / name, &error)) << name;
        EXPECT_FALSE(error.empty());
    }
    EXPECT_NE(SkinKit::FindObject("PlayerWindow"), nullptr);
}

TEST_F(SkinKitTest, WindowSkinGivesShapeStateAndCommands)
{
    ASSERT_TRUE(SkinKit::LoadSkinFile(MakeSkin(dir)));
    QWidget window;
    std::vector<uint32_t> commands;
    SkinWindowEvents events;
    // The events take the place of a parent window: commands collects the ids that clicks send, in
    // order.
    events.command = [&](uint32_t id) { commands.push_back(id); };
    ASSERT_TRUE(SkinKit::SetWindowSkin(&window, "PlayerWindow", events));
    EXPECT_FALSE(SkinKit::SetWindowSkin(&window, "btnPlay"));   // not a window object
    EXPECT_EQ(window.size(), QSize(200, 100));
    EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
    // The elliptic mask: the centre is the window, the corner is not.
    EXPECT_TRUE(window.mask().contains(QPoint(100, 50)));
    // The ellipse has its centre at (100, 50) and half axes of 100 and 50. For (1, 1) the sum is
    // 0.99² + 0.98², about 1.94, which is over 1 and so outside.
    EXPECT_FALSE(window.mask().contains(QPoint(1, 1)));

    EXPECT_TRUE(SkinKit::Click(&window, "btnPlay"));
    EXPECT_FALSE(SkinKit::Click(&window, "btnPause"));   // hidden
    ASSERT_TRUE(SkinKit::ShowObject(&window, "btnPause", true));
    ASSERT_TRUE(SkinKit::EnableObject(&window, "btnPlay", false));
    EXPECT_FALSE(SkinKit::Click(&window, "btnPlay"));    // disabled
    EXPECT_TRUE(SkinKit::Click(&window, "btnPause"));
    // Five lines above, three clicks were tried without success or with it at the wrong time; just
    // the two accepted ones, one for each button, may have sent a command.
    EXPECT_EQ(commands, (std::vector<uint32_t>{7000, 7005}));
    EXPECT_FALSE(SkinKit::ShowObject(&window, "imgNothing", true));

    EXPECT_EQ(SkinKit::GetObjectText(&window, "strTime"), "00:00:00");
    ASSERT_TRUE(SkinKit::SetObjectText(&window, "strTime", "01:02:03"));
    auto state = SkinKit::ObjectState(&window, "strTime");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->text, "01:02:03");
    EXPECT_TRUE(state->visible);

    // Created without a parent: AttachControl has to make the window its parent, which then also
    // deletes it.
    auto* slider = new QSlider(Qt::Horizontal);
    ASSERT_TRUE(SkinKit::AttachControl(&window, slider, "SliderSeek"));
    EXPECT_EQ(slider->parentWidget(), &window);
    EXPECT_EQ(slider->geometry(), QRect(10, 80, 180, 12));
    // This slider gets the window as parent at once, so it is freed with the window although
    // attaching it fails.
    EXPECT_FALSE(SkinKit::AttachControl(&window, new QSlider(&window), "SliderMissing"));

    // Painting runs through the kit (the background's colour shows in the middle).
    QImage shot = window.grab().toImage();
    // (150, 60) lies inside the mask and outside the buttons, the text and the slider, so only the
    // background can colour it.
    EXPECT_EQ(QColor(shot.pixel(150, 60)), QColor(Qt::darkBlue));

    EXPECT_TRUE(SkinKit::RemoveWindowSkin(&window));
    // The second removal finds no skin left on the window, and its mask and object states are gone
    // as well.
    EXPECT_FALSE(SkinKit::RemoveWindowSkin(&window));
    EXPECT_TRUE(window.mask().isEmpty());
    EXPECT_FALSE(SkinKit::ObjectState(&window, "strTime"));
}

TEST_F(SkinKitTest, DialogsTakeTheColoursOfTheirWindowType)
{
    ASSERT_TRUE(SkinKit::LoadSkinFile(MakeSkin(dir)));
    QWidget dialog;
    // Kept from before the skin, to show that removal brings the dialog's own palette back.
    QColor before = dialog.palette().color(QPalette::Window);
    // The skin has a WindowType3 section but none for 7, so type 7 is refused.
    EXPECT_FALSE(SkinKit::SetDialogSkin(&dialog, 7));
    ASSERT_TRUE(SkinKit::SetDialogSkin(&dialog, 3));
    EXPECT_EQ(dialog.palette().color(QPalette::Window), QColor(0x10, 0x10, 0x10));
    EXPECT_EQ(dialog.palette().color(QPalette::Text), QColor(0xe0, 0xe0, 0xe0));
    EXPECT_TRUE(SkinKit::RemoveWindowSkin(&dialog));
    EXPECT_EQ(dialog.palette().color(QPalette::Window), before);
}

} // namespace
