/*
 * Exercises three player widgets without a browser or a user: a text label that measures and
 * positions itself, link labels that open a target, and a file dialog. Where a test needs an
 * outside answer, it installs a static opener, a message box hook or a preset selection, drives
 * the real widget, and then compares what was recorded. These replacements are static and refer to
 * locals of the test, so they are taken out again before the test returns.
 */
#include "platform/ui/Dialogs.h"
#include "platform/ui/tests/UiTestApp.h"
#include "player/BrowserHyperLink.h"
#include "player/FECFileDialog.h"
#include "player/InfoStatic.h"
#include "player/OvPlayerApp.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QTest>

namespace {

class Controls : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Qt needs its application object before the first QWidget is constructed, so this comes
        // before the test bodies.
        zorvan::test::UiApp();
        platform::ui::Resources::Install(kPlayerResource);
    }
};

TEST_F(Controls, InfoTextSizesToItsLinesAndPlacesInTheCorners)
{
    QWidget parent;
    parent.resize(400, 300);
    CInfoStatic info(&parent);
    // The CR LF pair counts as one break: two lines give twice the font height, and the wider
    // second line alone sets the width.
    info.SetText("short\r\na much longer second line");
    QFontMetrics fm(info.font());
    QSize text = info.GetTextSize();
    EXPECT_EQ(text.height(), fm.height() * 2);
    EXPECT_EQ(text.width(), fm.horizontalAdvance("a much longer second line"));
    info.FitToText();
    EXPECT_EQ(info.size(), QSize(text.width() + 8, text.height()));
    QSize s = info.size();
    struct Case { int position; QRect expected; };
    // For the 400 by 300 parent, position 8 puts the top left corner at 400 minus the width and
    // 300 minus the height. Position 5 is no corner and collapses the label to an empty rectangle.
    const Case cases[] = {
        {0, QRect(QPoint(0, 0), s)},
        {2, QRect(QPoint(400 - s.width(), 0), s)},
        {6, QRect(QPoint(0, 300 - s.height()), s)},
        {8, QRect(QPoint(400 - s.width(), 300 - s.height()), s)},
        {5, QRect(0, 0, 0, 0)},
    };
    for (const auto& c : cases) {
        // PlaceInParent can change the size too, down to 0 by 0 for position 5, so every case
        // starts from the fitted size.
        info.resize(s);
        info.PlaceInParent(&parent, c.position);
        EXPECT_EQ(info.geometry(), c.expected) << c.position;
    }
}

TEST_F(Controls, LinkColoursFollowHoverAndVisitAndAFailureWarns)
{
    std::vector<std::string> opened;
    bool succeed = true;
    // Captures by reference, so setting succeed to false later makes the same opener report
    // failure.
    BrowserHyperLink::SetOpenerForTest([&](const std::string& t) {
        opened.push_back(t);
        return succeed;
    });
    std::vector<uint32_t> boxes;
    platform::ui::SetMessageBoxHook([&](const platform::ui::MessageBoxCall& c) {
        boxes.push_back(c.stringId);
        return platform::ui::IDOK;
    });
    BrowserHyperLink link;
    link.SetURL("https://www.example.org/");
    EXPECT_EQ(link.text().toStdString(), "https://www.example.org/");
    EXPECT_EQ(link.CurrentColour(), QColor(0, 0, 238));
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(&link, &enter);
    EXPECT_EQ(link.CurrentColour(), link.palette().color(QPalette::Highlight));
    // The pointer leaves before Open, so the colour checked afterwards is that of a visited link,
    // not of a hovered one.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&link, &leave);
    link.Open();
    EXPECT_TRUE(link.IsVisited());
    EXPECT_EQ(link.CurrentColour(), QColor(85, 26, 139));
    succeed = false;
    BrowserHyperLink failing;
    failing.SetURL("https://unreachable.example/");
    failing.Open();
    EXPECT_FALSE(failing.IsVisited());
    // The single box comes from the failing link; the successful one before it added none.
    EXPECT_EQ(boxes, std::vector<uint32_t>{280});
    FileHyperlink file;
    file.SetPath("/nowhere/company.url");
    file.Open();   // no message for a file link
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_EQ(opened.back(), "/nowhere/company.url");
    BrowserHyperLink::SetOpenerForTest(nullptr);
    platform::ui::SetMessageBoxHook(nullptr);
}

TEST_F(Controls, FileDialogGivesEverySelectedPathInOrder)
{
    std::vector<std::string> selection;
    // Comes to about 99,000 characters of paths, so a result cut at a 64 KB buffer would show as a
    // shorter walk.
    for (int i = 0; i < 5000; ++i)
        selection.push_back("/music/many/" + std::to_string(i) + ".mp3");
    CFECFileDialog::SetAnswerForTest(&selection);
    CFECFileDialog dialog(true, "", "", 0, platform::ui::Resources::LoadString(272), nullptr);
    ASSERT_EQ(dialog.DoModal(), 1);
    std::vector<std::string> walked;
    // Position 0 means the end, and GetNextPathName advances pos itself, which is why the loop has
    // no step.
    for (size_t pos = dialog.GetStartPosition(); pos != 0;)
        walked.push_back(dialog.GetNextPathName(pos));
    EXPECT_EQ(walked, selection);
    CFECFileDialog::SetAnswerForTest(nullptr);
    // Qt separates patterns with spaces and filters with two semicolons; *.* becomes * so that
    // names without a dot match as well.
    EXPECT_EQ(CFECFileDialog::QtFilter("All Files (*.*)|*.*|Playlists (*.m3u;*.pls)|*.m3u;*.pls|"),
              "All Files (*);;Playlists (*.m3u *.pls)");
}

} // namespace
