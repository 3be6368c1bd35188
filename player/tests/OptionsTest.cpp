/*
 * Drives the options dialog, its page framework and the file association functions through live
 * widgets, then checks what they leave in the settings object, the profile strings and
 * mimeapps.list. Each test starts from a fixture with its own root folder, XDG folders and
 * settings object. The usual path is to open the dialog on a page, act on controls found by
 * numeric id, press OK or Cancel and compare. A derived fixture adds the desktop's own command
 * line tools as a second opinion and skips its tests when one of them is not installed.
 */
#include "platform/desktop/Associations.h"
#include "platform/ui/Dialogs.h"
#include "platform/ui/tests/UiTestApp.h"
#include "platform/win/Folders.h"
#include "platform/win/Registry.h"
#include "player/FileTypeList.h"
#include "player/GCFileTypeAccess.h"
#include "player/GeneralSettings.h"
#include "player/OptionsDlg.h"
#include "player/OvPlayerApp.h"
#include "player/PrefsImages.h"
#include "tests/support/XdgSandbox.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTreeWidget>

#include <sys/stat.h>

namespace fs = std::filesystem;
using zorvan::test::ReadFile;
using zorvan::test::WriteFile;

namespace {

// Takes newlines and spaces off the end and leaves the front alone, so a tool's answer of
// "a.desktop\n" compares equal to the plain id. Text made up of nothing else comes back empty.
std::string Trimmed(std::string s)
{
    // The empty() test has to come first, because back() on an empty string is undefined.
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// A fresh ZORVAN_ROOT, private XDG folders, the settings object of a player and recorded help.
class Options : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Qt needs its application object before the first widget is built, so this comes ahead of
        // everything else in the set-up.
        zorvan::test::UiApp();
        platform::ui::Resources::Install(kPlayerResource);
        // The hook captures this fixture, so it must not outlive it; TearDown() takes it out
        // again.
        platform::ui::SetHelpHook([this](int context) {
            help.push_back(context);
            return true;
        });
    }
    void TearDown() override
    {
        // The fixture is destroyed right after this, and a help request reaching the old hook
        // would then write into a dead vector.
        platform::ui::SetHelpHook(nullptr);
    }
    // Shows the dialog without running a modal loop, so the test keeps control, clicks the buttons
    // itself and reads result() afterwards. The dialog works on the fixture's settings object,
    // which is how a later dialog in the same test sees what an earlier OK stored. The caller owns
    // the dialog.
    std::unique_ptr<COptionsDlg> Open(int page)
    {
        auto dlg = std::make_unique<COptionsDlg>(settings);
        dlg->Prepare(page);
        dlg->show();
        return dlg;
    }
    // Gives null when the id is missing or belongs to another kind of control. The page must have
    // been shown before, since pages get their controls when they are first visited.
    static QLineEdit* Edit(CSAPrefsSubDlg* page, int id) { return qobject_cast<QLineEdit*>(page->GetDlgItem(id)); }

    // The order of these members matters: xdg is built from root.path(), and members are
    // initialised in the order they are declared.
    zorvan::test::TempRoot root;
    zorvan::test::XdgSandbox xdg{root.path()};
    CGeneralSettings settings;
    // Help contexts in the order they were asked for.
    std::vector<int> help;
};

TEST_F(Options, TypedNumbersStayWithinTheirLimitsAndOkTakesTheStoredRanges)
{
    auto dlg = Open(0);
    // Visiting page 2 creates its controls, so its edit can be typed into and OK takes its values
    // along with those of page 0.
    dlg->ShowPage(2);
    struct Case { int page; int id; const char* typed; const char* shown; };
    // While typing, 1038 is held to 1..120 and 1044 to 1..10. The fourteen-digit number does not
    // fit 32 bits and must still end as 120. The last row for each control is in range, and those
    // values, 77 and 7, are what OK is expected to store.
    const Case cases[] = {
        {0, 1038, "0", "1"},     {0, 1038, "500", "120"}, {0, 1038, "99999999999999", "120"},
        {0, 1038, "77", "77"},
        {2, 1044, "0", "1"},     {2, 1044, "25", "10"},   {2, 1044, "7", "7"},
    };
    for (const Case& c : cases) {
        QLineEdit* edit = Edit(dlg->GetPage(c.page), c.id);
        ASSERT_NE(edit, nullptr);
        edit->setFocus();
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        EXPECT_EQ(edit->text(), "1") << "an emptied edit counts as 0";
        // The emptied edit now holds "1". Without selecting it again, typing 77 would give 177 or
        // 771, and the limit would turn that into 120.
        edit->selectAll();
        QTest::keyClicks(edit, c.typed);
        EXPECT_EQ(edit->text().toStdString(), c.shown) << c.typed;
        QTest::keyClicks(edit, "x-");   // not digits: refused
        EXPECT_EQ(edit->text().toStdString(), c.shown);
    }
    dlg->OkButton()->click();
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
    EXPECT_EQ(settings.VideoWnd.ChangeImageTime, 77);
    EXPECT_EQ(settings.VideoWnd.ShowStatus, 7);

    // On OK only the stored ranges count (1..10000 and 0..99): values set other than by typing
    // outside them leave the settings as they were.
    struct Stored { const char* interval; const char* seconds; int changeImageTime; int showStatus; };
    // The rows build on each other through the shared settings. The first stores 10000 and 0;
    // 10001 and 100 lie one above the ranges and the empty texts are no values, so both rows leave
    // 10000 and 0; the last stores 1 and 99, the other ends of the ranges.
    const Stored stored[] = {{"10000", "0", 10000, 0}, {"10001", "100", 10000, 0}, {"", "", 10000, 0}, {"1", "99", 1, 99}};
    for (const Stored& s : stored) {
        auto again = Open(0);
        again->ShowPage(2);
        // setText() does not emit textEdited as typing does, so the typing limits of 120 and 10 do
        // not cut these values before OK sees them.
        Edit(again->GetPage(0), 1038)->setText(s.interval);
        Edit(again->GetPage(2), 1044)->setText(s.seconds);
        again->OkButton()->click();
        EXPECT_EQ(settings.VideoWnd.ChangeImageTime, s.changeImageTime) << s.interval;
        EXPECT_EQ(settings.VideoWnd.ShowStatus, s.showStatus) << s.seconds;
    }
}

TEST_F(Options, OsdPositionButtonsAndAnUnknownPositionKeptOnOk)
{
    struct Case { int position; int button; };
    // Positions 0, 2, 6 and 8 have a button of their own. For 4 and -1 the expected button is 0,
    // which matches none of the four ids, so no button may be checked and OK must hand the value
    // back unchanged.
    const Case cases[] = {{0, 1045}, {2, 1049}, {6, 1047}, {8, 1050}, {4, 0}, {-1, 0}};
    for (const Case& c : cases) {
        settings.VideoWnd.OSDPosition = c.position;
        auto dlg = Open(2);
        CSAPrefsSubDlg* osd = dlg->OSD();
        for (int id : {1045, 1049, 1047, 1050})
            EXPECT_EQ(osd->IsButtonChecked(id), id == c.button) << c.position << " button " << id;
        dlg->OkButton()->click();
        EXPECT_EQ(settings.VideoWnd.OSDPosition, c.position);
    }
    // A choice is written as its value; "Default Settings" sets the controls, not the settings.
    settings.VideoWnd.OSDPosition = 4;
    // Starting from 1 makes the reset visible: the default unchecks 1043, and the stored 1 turns
    // to 0 on OK and not before.
    settings.VideoWnd.OSDDisplay = 1;
    auto dlg = Open(2);
    // This button stands for position 6, yet 6 is never stored: the default button then moves the
    // choice to 1049, so OK writes 2.
    qobject_cast<QRadioButton*>(dlg->OSD()->GetDlgItem(1047))->click();
    EXPECT_EQ(settings.VideoWnd.OSDPosition, 4);
    qobject_cast<QPushButton*>(dlg->OSD()->GetDlgItem(1066))->click();
    EXPECT_FALSE(dlg->OSD()->IsButtonChecked(1043));
    EXPECT_TRUE(dlg->OSD()->IsButtonChecked(1049));
    EXPECT_EQ(Edit(dlg->OSD(), 1044)->text(), "3");
    EXPECT_EQ(settings.VideoWnd.OSDDisplay, 1);
    dlg->OkButton()->click();
    EXPECT_EQ(settings.VideoWnd.OSDPosition, 2);
    EXPECT_EQ(settings.VideoWnd.OSDDisplay, 0);
    EXPECT_EQ(settings.VideoWnd.ShowStatus, 3);
}

TEST_F(Options, OkWithoutVisitingAPageChangesOnlyGeneral)
{
    settings.StickWindows = false;
    settings.VideoWnd.ChangeImageTime = 5000;   // above the typing limit, inside the stored range
    // These values are ones the unvisited pages could not show faithfully: position 4 has no
    // button, 50 is above the typing limit of 10, and the DVD page writes an unknown bookmark
    // value such as 9 back as 0. If OK touched those pages, the damage would show.
    settings.VideoWnd.OSDPosition = 4;
    settings.VideoWnd.ShowStatus = 50;
    settings.VideoWnd.OSDDisplay = 7;
    settings.VideoWnd.AutoBookmarkDVD = 9;
    // A page number of -1 ends up on page 0.
    auto dlg = Open(-1);
    EXPECT_EQ(dlg->GetCurrentPage(), 0);
    EXPECT_EQ(dlg->GetCaption(), "General");
    EXPECT_EQ(Edit(dlg->General(), 1038)->text(), "5000");
    EXPECT_FALSE(dlg->General()->IsButtonChecked(1028));
    qobject_cast<QCheckBox*>(dlg->General()->GetDlgItem(1028))->click();
    dlg->OkButton()->click();
    EXPECT_TRUE(settings.StickWindows);
    EXPECT_EQ(settings.VideoWnd.ChangeImageTime, 5000);
    EXPECT_EQ(settings.VideoWnd.OSDPosition, 4);
    EXPECT_EQ(settings.VideoWnd.ShowStatus, 50);
    EXPECT_EQ(settings.VideoWnd.OSDDisplay, 7);
    EXPECT_EQ(settings.VideoWnd.AutoBookmarkDVD, 9);
    // The casts bring three page types to their common base, because a braced list in a
    // range-based for needs one element type.
    for (CSAPrefsSubDlg* page : {(CSAPrefsSubDlg*)dlg->FileTypes(), (CSAPrefsSubDlg*)dlg->OSD(), (CSAPrefsSubDlg*)dlg->DVD()})
        EXPECT_FALSE(page->IsCreated());
    EXPECT_FALSE(fs::exists(xdg.MimeApps())) << "associations untouched";

    // "Default Settings" on General, then OK.
    auto again = Open(0);
    // The default interval is 5, which replaces the 5000 that the first dialog kept.
    qobject_cast<QPushButton*>(again->General()->GetDlgItem(1066))->click();
    again->OkButton()->click();
    EXPECT_TRUE(settings.StickWindows);
    EXPECT_EQ(settings.VideoWnd.ChangeImageTime, 5);

    // Cancel writes nothing.
    auto cancelled = Open(0);
    // StickWindows is true by now, so this click takes the mark off; writing it in spite of Cancel
    // would leave false.
    qobject_cast<QCheckBox*>(cancelled->General()->GetDlgItem(1028))->click();
    cancelled->CancelButton()->click();
    EXPECT_EQ(cancelled->result(), QDialog::Rejected);
    EXPECT_TRUE(settings.StickWindows);
}

TEST_F(Options, DvdPageResumeChoiceAndDecoderLists)
{
    // Entries are split at semicolons and empty ones are dropped, so this text yields the rows A
    // and B after the default row.
    WriteProfileString("DVD", "DvdVidDecList", ";A;;B");
    WriteProfileString("DVD", "DvdVidDecSel", "B");
    struct Case { int stored; int button; int written; };
    // An unknown value such as 5 is shown as the choice for 0 and written back as 0, unlike the
    // OSD position, which survives OK when it is unknown.
    const Case cases[] = {{1, 1063, 1}, {2, 1062, 2}, {0, 1061, 0}, {5, 1061, 0}};
    for (const Case& c : cases) {
        settings.VideoWnd.AutoBookmarkDVD = c.stored;
        auto dlg = Open(3);
        EXPECT_TRUE(dlg->DVD()->IsButtonChecked(c.button)) << c.stored;
        dlg->OkButton()->click();
        EXPECT_EQ(settings.VideoWnd.AutoBookmarkDVD, c.written);
    }

    auto dlg = Open(3);
    QComboBox* video = dlg->DVD()->VideoList();
    QComboBox* audio = dlg->DVD()->AudioList();
    auto rows = [](QComboBox* list) {
        std::vector<std::string> r;
        for (int i = 0; i < list->count(); ++i)
            r.push_back(list->itemText(i).toStdString());
        return r;
    };
    EXPECT_EQ(rows(video), (std::vector<std::string>{"Default video decoder", "A", "B"}));
    EXPECT_EQ(video->currentText(), "B");
    EXPECT_EQ(rows(audio), (std::vector<std::string>{"Default audio decoder"}));

    // A choice of the user's is written at once; the default row writes its own text.
    video->setCurrentIndex(1);
    // Qt emits activated() for a choice made by the user and not for setCurrentIndex(), so the
    // test has to emit it for the page to store the row.
    emit video->activated(1);
    EXPECT_EQ(GetProfileString("DVD", "DvdVidDecSel", ""), "A");
    audio->setCurrentIndex(0);
    emit audio->activated(0);
    EXPECT_EQ(GetProfileString("DVD", "DvdAudDecSel", ""), "Default audio decoder");

    // Refreshing asks the DVD player for the decoders its navigator connects to and stores the
    // lists; the choices stay.
    qobject_cast<QPushButton*>(dlg->DVD()->GetDlgItem(1031))->click();
    // Looks for a row that begins with the name and an opening bracket; rfind() with position 0
    // tests the start of the text and nothing further on. What follows the bracket is left open.
    auto holds = [&](QComboBox* list, const std::string& name) {
        for (const std::string& row : rows(list))
            if (row.rfind(name + "(", 0) == 0)
                return true;
        return false;
    };
    EXPECT_EQ(video->itemText(0), "Default video decoder");
    EXPECT_TRUE(holds(video, "Elecard MPEG-2 Video Decoder")) << ::testing::PrintToString(rows(video));
    EXPECT_FALSE(holds(video, "MainConcept MPEG Audio Decoder"));
    // The box falls back to the default row after the refresh, while the stored selection is still
    // "A", as the profile check below shows.
    EXPECT_EQ(video->currentIndex(), 0);
    EXPECT_EQ(audio->itemText(0), "Default audio decoder");
    EXPECT_TRUE(holds(audio, "MainConcept MPEG Audio Decoder")) << ::testing::PrintToString(rows(audio));
    // Rebuilds the stored form from the rows: row 0 is the default and is left out, and each name
    // gets a semicolon in front, so Default, A, B would give ";A;B".
    auto stored = [&](QComboBox* list) {
        std::string text;
        for (int i = 1; i < list->count(); ++i)
            text += ";" + list->itemText(i).toStdString();
        return text;
    };
    EXPECT_EQ(GetProfileString("DVD", "DvdVidDecList", ""), stored(video));
    EXPECT_EQ(GetProfileString("DVD", "DvdAudDecList", ""), stored(audio));
    EXPECT_EQ(GetProfileString("DVD", "DvdVidDecSel", ""), "A");
    // No activated() this time, so neither this change nor the default button that follows may
    // reach the profile, which still holds "A" at the end.
    video->setCurrentIndex(2);
    qobject_cast<QPushButton*>(dlg->DVD()->GetDlgItem(1066))->click();
    EXPECT_EQ(video->currentIndex(), 0);
    EXPECT_TRUE(dlg->DVD()->IsButtonChecked(1061));
    dlg->CancelButton()->click();
    EXPECT_EQ(GetProfileString("DVD", "DvdVidDecSel", ""), "A") << "decoder choices are written on change only";
}

TEST_F(Options, PagesComeFromTheTreeAndAnswerHelpWithTheirTopics)
{
    auto dlg = Open(0);
    QTreeWidget* tree = dlg->PageTree();
    ASSERT_EQ(tree->topLevelItemCount(), 4);
    struct Page { const char* caption; int image; int help; };
    // Indexed by page number. The image is the first entry of the list kept under kPrefsImageRole,
    // and the last column is the help context expected from the help hook.
    const Page pages[] = {{"General", 34, 11}, {"File Associations", 40, 16}, {"On-Screen Display", 14, 12}, {"Playing DVDs", 5, 14}};
    for (int i = 0; i < 4; ++i) {
        QTreeWidgetItem* node = tree->topLevelItem(i);
        EXPECT_EQ(node->text(0).toStdString(), pages[i].caption);
        EXPECT_EQ(node->data(0, kPrefsImageRole).toList().value(0).toInt(), pages[i].image);
    }
    EXPECT_FALSE(dlg->FileTypes()->IsCreated());
    // Starts away from page 0, which is already current. Each step has to be a real change, since
    // the page number is first expected to differ from i and selecting the current item again
    // signals nothing.
    for (int i : {2, 1, 3, 0}) {
        tree->setCurrentItem(tree->topLevelItem(i));
        // The page changes on a queued call, after the tree's own handling.
        EXPECT_NE(dlg->GetCurrentPage(), i);
        // Delivers the queued page change; without it the dialog would still report the previous
        // page.
        QCoreApplication::processEvents();
        EXPECT_EQ(dlg->GetCurrentPage(), i);
        EXPECT_EQ(dlg->GetCaption(), pages[i].caption);
        EXPECT_TRUE(dlg->GetPage(i)->isVisible());
        help.clear();
        dlg->HelpButton()->click();
        QTest::keyClick(dlg.get(), Qt::Key_F1);
        // The button and F1 each record one context, so page 2 must give {12, 12}.
        EXPECT_EQ(help, (std::vector<int>{pages[i].help, pages[i].help})) << pages[i].caption;
    }
    for (int i = 1; i < 4; ++i)
        EXPECT_FALSE(dlg->GetPage(i)->isVisible()) << "only the current page shows";
    EXPECT_FALSE(dlg->AddPage(dlg->General(), "late", 0)) << "no pages once the dialog is made";
    // Four pages make 0 to 3 the valid numbers. A refused number leaves the caption empty.
    EXPECT_FALSE(dlg->ShowPage(4));
    EXPECT_EQ(dlg->GetCaption(), "");

    // Escape closes the dialog as Cancel.
    auto other = Open(1);
    EXPECT_EQ(other->GetCurrentPage(), 1);
    // The key goes to the tree inside the page and not to the dialog, so this also shows that the
    // page lets Escape through.
    QTest::keyClick(other->FileTypes()->Tree(), Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_FALSE(other->isVisible());
    EXPECT_EQ(other->result(), QDialog::Rejected);
}

// A page that refuses to be left while its flag says so.
class StubbornPage : public CSAPrefsSubDlg {
public:
    explicit StubbornPage(int id) : CSAPrefsSubDlg(id) {}
    bool Validate() override { return !refuse; }
    // Stays null until the dialog builds this page, so a test may use it only for a page that has
    // been shown.
    QLineEdit* edit = nullptr;
    bool refuse = false;

protected:
    void BuildControls() override { edit = AddControl(1, new QLineEdit(this)); }
};

TEST_F(Options, APageThatRefusesToBeLeftKeepsTheTreeAndTheFocus)
{
    CSAPrefsDialog dlg;
    // Declared after the dialog and therefore destroyed before it. Should the dialog become their
    // Qt parent, the other order would have it delete objects that live on the stack.
    StubbornPage first(1), second(2), child(3);
    ASSERT_TRUE(dlg.AddPage(&first, "First", 34));
    ASSERT_TRUE(dlg.AddPage(&second, "Second", 40));
    // Page numbers follow the order of adding and not the tree: the child is page 2 although it
    // sits below page 1.
    ASSERT_TRUE(dlg.AddPage(&child, "Child", 14, &second));
    dlg.SetValidateBeforeChangingPages(true);
    dlg.SetStartPage(1);
    // Pages, validation and start page have to be set before this call; once a dialog is made,
    // AddPage() answers false.
    dlg.OnInitDialog();
    dlg.show();
    QTreeWidget* tree = dlg.PageTree();
    ASSERT_EQ(tree->topLevelItemCount(), 2);
    ASSERT_EQ(tree->topLevelItem(1)->childCount(), 1) << "a page under its parent page";
    EXPECT_EQ(dlg.GetCurrentPage(), 1);
    EXPECT_FALSE(first.IsCreated());

    // focusWidget() reports a widget of the active window, so the focus check below needs this
    // window to be active.
    dlg.activateWindow();
    second.edit->setFocus();
    second.refuse = true;
    // The tree moves at once, but the queued page change asks Validate(), is refused, and has to
    // put both the tree and the focus back.
    tree->setCurrentItem(tree->topLevelItem(0));
    QCoreApplication::processEvents();
    EXPECT_EQ(dlg.GetCurrentPage(), 1);
    EXPECT_EQ(tree->currentItem(), tree->topLevelItem(1)) << "the tree goes back to the page";
    EXPECT_FALSE(first.IsCreated());
    EXPECT_EQ(QApplication::focusWidget(), second.edit);

    second.refuse = false;
    tree->setCurrentItem(tree->topLevelItem(1)->child(0));
    QCoreApplication::processEvents();
    EXPECT_EQ(dlg.GetCurrentPage(), 2);
    EXPECT_EQ(dlg.GetCaption(), "Child");
    dlg.OkButton()->click();
    // OK ends the second page too, although the child is the current one by now.
    EXPECT_EQ(second.EndResult(), 1);
    EXPECT_EQ(child.EndResult(), 1);
    EXPECT_EQ(first.EndResult(), 0) << "a page never shown is not ended";
}

// --- file associations --------------------------------------------------------------------------

QTreeWidgetItem* Group(QTreeWidget* tree, const QString& name)
{
    // The name must match in full; null means there is no such group.
    for (int g = 0; g < tree->topLevelItemCount(); ++g)
        if (tree->topLevelItem(g)->text(0) == name)
            return tree->topLevelItem(g);
    return nullptr;
}

// Searches the rows of every group and returns the first whose text goes on with " (" after the
// description. The bracket keeps "JPEG" from matching a longer name that merely starts with it.
// Null when nothing matches.
QTreeWidgetItem* Child(QTreeWidget* tree, const QString& description)
{
    for (int g = 0; g < tree->topLevelItemCount(); ++g)
        for (int c = 0; c < tree->topLevelItem(g)->childCount(); ++c)
            if (tree->topLevelItem(g)->child(c)->text(0).startsWith(description + " ("))
                return tree->topLevelItem(g)->child(c);
    return nullptr;
}

// A missing item counts as unchecked, and so does a partly checked one.
bool Checked(QTreeWidgetItem* item) { return item && item->checkState(0) == Qt::Checked; }

// What a click on the check box does: the view toggles the mark.
void Toggle(QTreeWidgetItem* item) { item->setCheckState(0, Checked(item) ? Qt::Unchecked : Qt::Checked); }

TEST_F(Options, AssociationTreeGroupsRowsAndTypes)
{
    QTreeWidget tree;
    // The list belongs to the application object and not to the fixture, so filling a tree also
    // sets the tree index on types that other tests share.
    CFileTypeList* list = theApp.GetFileTypeList();
    list->FillAssociationTree(&tree);
    std::vector<std::string> groups;
    for (int g = 0; g < tree.topLevelItemCount(); ++g)
        groups.push_back(tree.topLevelItem(g)->text(0).toStdString());
    EXPECT_EQ(groups, (std::vector<std::string>{"Audio Files", "Image Files", "Video Files", "PlayList Files"}));
    QTreeWidgetItem* jpeg = Child(&tree, "JPEG");
    ASSERT_NE(jpeg, nullptr);
    EXPECT_EQ(jpeg->text(0), "JPEG (*.jpg; *.jpeg; *.jpe; *.j6i; *.thm)");
    EXPECT_EQ(jpeg->data(0, Qt::UserRole).toStringList(), (QStringList{"jpg", "jpeg", "jpe", "j6i", "thm"}));
    EXPECT_EQ(jpeg->data(0, kPrefsImageRole).toList().value(0).toInt(), 29);
    EXPECT_EQ(Group(&tree, "Image Files")->data(0, kPrefsImageRole).toList(), (QList<QVariant>{0, 1}));
    // Audio comes first in the tree, so the first audio row is child 1 and MP3 its only type.
    EXPECT_EQ(list->FindByExtension("mp3")->GetTreeIndex(), 1);
    // Types that share a row share its index.
    EXPECT_EQ(list->FindByExtension("m3u")->GetTreeIndex(), list->FindByExtension("pls")->GetTreeIndex());
    int children = 0;
    for (int g = 0; g < tree.topLevelItemCount(); ++g)
        children += tree.topLevelItem(g)->childCount();
    // Indexes run from 1 through the child rows of the groups in turn, without counting the
    // groups. The playlist row comes last, so its index equals the number of children.
    EXPECT_EQ(list->FindByExtension("pls")->GetTreeIndex(), children);
    // Comes after the index checks, because the indexes describe the order of filling and sorting
    // moves the rows.
    list->SortTree(&tree);
    QTreeWidgetItem* video = Group(&tree, "Video Files");
    for (int c = 1; c < video->childCount(); ++c)
        EXPECT_LT(video->child(c - 1)->text(0), video->child(c)->text(0));
    list->FreeTreeData(&tree);
    // The pointer is still good: sorting moves items without replacing them, and FreeTreeData()
    // takes the data off the rows but leaves the rows in the tree.
    EXPECT_FALSE(jpeg->data(0, Qt::UserRole).isValid());

    // Extensions associate through the desktop's types; unknown ones through types of our own.
    struct Case { const char* ext; const char* type; };
    // Case does not matter, and an extension not in the list gives an empty type. The JPEG row is
    // not one type: jpg and jpe map to image/jpeg, while thm gets a type of our own built from the
    // kind and the extension.
    const Case types[] = {
        {"mkv", "video/x-matroska"}, {"MKV", "video/x-matroska"}, {"jpg", "image/jpeg"}, {"jpe", "image/jpeg"},
        {"mp3", "audio/mpeg"},       {"m3u", "audio/x-mpegurl"},  {"amc", "video/x-zorvan-amc"},
        {"m2p", "video/x-zorvan-m2p"}, {"fpx", "image/x-zorvan-fpx"}, {"thm", "image/x-zorvan-thm"},
        {"nothing", ""},
    };
    for (const Case& c : types)
        EXPECT_EQ(AssociationTypeOf(c.ext), c.type) << c.ext;
    int own = 0;
    // The comparison adds 1 for each extension that has a type of our own, so adding such an
    // extension to the list changes the expected count.
    for (size_t i = 0; i < list->GetCount(); ++i)
        own += AssociationTypeOf(list->GetAt(i)->GetExtension()).find("/x-zorvan-") != std::string::npos;
    EXPECT_EQ(own, 25) << "extensions the system's MIME table does not know";
}

TEST_F(Options, GroupChecksFollowTheirChildren)
{
    auto dlg = Open(1);
    QTreeWidget* tree = dlg->FileTypes()->Tree();
    QTreeWidgetItem* audio = Group(tree, "Audio Files");
    ASSERT_NE(audio, nullptr);
    ASSERT_EQ(audio->childCount(), 5);
    // Draws the group as one text, the group's mark first and then one sign for each child: ".
    // xx.xx" is an unchecked group whose third child is unchecked.
    auto marks = [&] {
        std::string m;
        for (int c = 0; c < audio->childCount(); ++c)
            m += Checked(audio->child(c)) ? 'x' : '.';
        return std::string(Checked(audio) ? "X " : ". ") + m;
    };
    EXPECT_EQ(marks(), ". .....");
    struct Step { const char* what; QTreeWidgetItem* item; const char* after; };
    // Each step starts from the marks the one before left. The third therefore checks the child
    // that the second unchecked, and the fifth works on an emptied group.
    const Step steps[] = {
        {"checking a group checks its children", audio, "X xxxxx"},
        {"unchecking a child unchecks the group", audio->child(2), ". xx.xx"},
        {"checking the last unchecked child checks the group", audio->child(2), "X xxxxx"},
        {"clicking a checked group clears its children", audio, ". ....."},
        {"one child checked, group not", audio->child(0), ". x...."},
    };
    for (const Step& s : steps) {
        // No events are processed before the marks are read, so the page has to bring group and
        // children into line within setCheckState() itself.
        Toggle(s.item);
        EXPECT_EQ(marks(), s.after) << s.what;
    }
    QTreeWidgetItem* video = Group(tree, "Video Files");
    // 1058 checks the rows of the groups looked at here, and 1057 clears them again.
    qobject_cast<QPushButton*>(dlg->FileTypes()->GetDlgItem(1058))->click();
    EXPECT_TRUE(Checked(video) && Checked(video->child(0)) && Checked(audio));
    qobject_cast<QPushButton*>(dlg->FileTypes()->GetDlgItem(1057))->click();
    EXPECT_FALSE(Checked(video) || Checked(video->child(0)) || Checked(audio));
    dlg->CancelButton()->click();
    EXPECT_FALSE(fs::exists(xdg.MimeApps())) << "Cancel applies nothing";
}

TEST_F(Options, AssociationsInFilesThatCannotBeWrittenOrReadFailQuietly)
{
    // The config folder cannot be made: registering still answers 1 and nothing is associated.
    WriteFile(root / "plain", "");
    // The parent is a plain file, so no folder can be made below it, whatever rights the user
    // running the test has.
    xdg.Set("XDG_CONFIG_HOME", (root / "plain/config").string());
    EXPECT_EQ(RegisterFileAssociation("mkv"), 1);
    EXPECT_FALSE(IsAssociatedWithPlayer("mkv"));
    // Answers 0 when there was nothing to remove; the call near the end, which does remove an
    // entry, answers 1.
    EXPECT_EQ(UnregisterFileAssociation("mkv"), 0);

    // Another program's odd desktop files and a mimeapps.list of junk read as far as they parse.
    xdg.Set("XDG_CONFIG_HOME", (root / "config").string());
    static const char raw[] = "\xff\xfe[Default Applications\n\0\x01=\n";
    // The length is passed because the bytes contain a zero, where a plain conversion would stop;
    // the 1 taken off is the closing zero of the literal. The line of 1 << 20 equals signs,
    // 1048576 bytes, must come through the rewrite whole.
    const std::string junk = std::string(raw, sizeof raw - 1) +
                             "[Default Applications]\nvideo/x-matroska=odd.desktop;broken.desktop\n"
                             "video/mp4=../escape.desktop;\n" + std::string(1 << 20, '=') + "\n";
    WriteFile(root / "config/mimeapps.list", junk);
    // One desktop file has a quote that is never closed, the next has no group, and the entry for
    // mp4 points out of the applications folder. None of them may yield a program.
    WriteFile(xdg.DataHome() / "applications/odd.desktop",
              "[Desktop Entry]\nType=Application\nName=Odd\nExec=\"/opt/never ended %f\n");
    WriteFile(xdg.DataHome() / "applications/broken.desktop", "no group at all\n");
    for (const char* ext : {"mkv", "mp4", "avi"}) {
        EXPECT_FALSE(IsAssociatedWithPlayer(ext)) << ext;
        EXPECT_EQ(GetOpenCommandExe(ext), "") << ext;
    }
    // This reads the first id listed for the type, even though no command can be taken from that
    // desktop file.
    EXPECT_EQ(ReadClassesRootValue(".mkv", ""), "odd.desktop");
    EXPECT_EQ(RegisterFileAssociation("mkv"), 1);
    EXPECT_TRUE(IsAssociatedWithPlayer("mkv"));
    std::string after = ReadFile(root / "config/mimeapps.list");
    EXPECT_EQ(after.substr(0, sizeof raw - 1), junk.substr(0, sizeof raw - 1)) << "junk before the section stays";
    // The player goes in front and the earlier ids keep their order behind it, which is what lets
    // unregistering bring odd.desktop back to first place.
    EXPECT_NE(after.find("video/x-matroska=zorvan-media-player.desktop;odd.desktop;broken.desktop;"), std::string::npos);
    EXPECT_NE(after.find("video/mp4=../escape.desktop;"), std::string::npos);
    EXPECT_NE(after.find(std::string(1 << 20, '=')), std::string::npos);
    EXPECT_EQ(UnregisterFileAssociation("mkv"), 1);
    EXPECT_EQ(ReadClassesRootValue(".mkv", ""), "odd.desktop");
}

// The dialog's associations as the desktop's own tools see them.
class OptionsDesktop : public Options {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp(), so the base set-up and the test body are left out.
        // TearDown() still runs, which is harmless because it just clears the help hook.
        for (const char* tool : {"xdg-mime", "gio", "desktop-file-validate", "update-mime-database",
                                 "update-desktop-database", "mimetype"})
            if (!zorvan::test::HaveProgram(tool))
                GTEST_SKIP() << tool << " is not installed";
        Options::SetUp();
    }
    // Query({"default", "audio/mpeg"}) runs "xdg-mime query default audio/mpeg" and returns its
    // output without the closing newline.
    std::string Query(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{"xdg-mime", "query"};
        argv.insert(argv.end(), args.begin(), args.end());
        return Trimmed(zorvan::test::Run(argv).out);
    }
    // Rows already marked are left alone, since toggling them would take the mark off, and marks
    // from earlier associations stay for OK to apply again. The function returns void because
    // ASSERT_NE needs that; a missing row ends this helper before OK, but not the calling test.
    void TickAndOk(const std::vector<QString>& rows)
    {
        auto dlg = Open(1);
        for (const QString& row : rows) {
            QTreeWidgetItem* item = Child(dlg->FileTypes()->Tree(), row);
            ASSERT_NE(item, nullptr) << row.toStdString();
            if (!Checked(item))
                Toggle(item);
        }
        dlg->OkButton()->click();
    }
    fs::path OwnDesktopFile() const { return xdg.DataHome() / "applications" / kPlayerDesktopId; }
};

TEST_F(OptionsDesktop, TickedTypesBecomeThePlayersAndOtherProgramsWinBack)
{
    TickAndOk({"MKV Video", "AMC Video"});
    EXPECT_EQ(Query({"default", "video/x-matroska"}), kPlayerDesktopId);
    auto gio = zorvan::test::Run({"gio", "mime", "video/x-matroska"});
    EXPECT_NE(gio.out.find(kPlayerDesktopId), std::string::npos) << gio.out << gio.err;
    auto valid = zorvan::test::Run({"desktop-file-validate", OwnDesktopFile().string()});
    EXPECT_EQ(valid.exitCode, 0) << valid.out << valid.err;
    // The content says nothing about the format, so the type can only come from the extension.
    WriteFile(root / "clip.amc", "some bytes");
    EXPECT_EQ(Query({"filetype", (root / "clip.amc").string()}), "video/x-zorvan-amc");
    EXPECT_EQ(Query({"default", "video/x-zorvan-amc"}), kPlayerDesktopId);
    EXPECT_TRUE(IsAssociatedWithPlayer("mkv"));
    // A leading dot and capitals make no difference.
    EXPECT_TRUE(IsAssociatedWithPlayer(".AMC"));
    EXPECT_FALSE(IsAssociatedWithPlayer("avi"));
    EXPECT_EQ(GetOpenCommandExe("mkv"), platform::win::ModulePath().string());

    // Another program becomes the default for MKV afterwards.
    WriteFile(xdg.DataHome() / "applications/other-player.desktop",
              "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true --play %U\nMimeType=video/x-matroska;\n");
    ASSERT_EQ(zorvan::test::Run({"xdg-mime", "default", "other-player.desktop", "video/x-matroska"}).exitCode, 0);
    // The field code %U is dropped from the command and the other argument stays.
    EXPECT_EQ(GetOpenCommandExe("mkv"), "/bin/true --play");
    EXPECT_FALSE(IsAssociatedWithPlayer("mkv"));
    const std::string before = ReadFile(xdg.MimeApps());
    struct stat st1 {}, st2 {};
    ::stat(xdg.MimeApps().c_str(), &st1);
    // The answer is 0 because the default now belongs to another program, and its entry must not
    // be touched.
    EXPECT_EQ(UnregisterFileAssociation("mkv"), 0);
    ::stat(xdg.MimeApps().c_str(), &st2);
    EXPECT_EQ(ReadFile(xdg.MimeApps()), before);
    // Equal text alone would not show this: a file written anew and renamed into place has the
    // same content but another inode.
    EXPECT_EQ(st1.st_ino, st2.st_ino) << "not even rewritten";
    {
        auto dlg = Open(1);
        EXPECT_FALSE(Checked(Child(dlg->FileTypes()->Tree(), "MKV Video")));
        EXPECT_TRUE(Checked(Child(dlg->FileTypes()->Tree(), "AMC Video")));
        dlg->CancelButton()->click();
    }

    // "Default Settings" on the page clears every mark, and OK removes every association.
    TickAndOk({"JPEG", "MP3 Audio"});
    // Only the JPEG row was ticked, but its extensions jpg, jpeg and jpe share image/jpeg.
    EXPECT_TRUE(IsAssociatedWithPlayer("jpeg")) << "one type for jpg, jpeg and jpe";
    {
        auto dlg = Open(1);
        qobject_cast<QPushButton*>(dlg->FileTypes()->GetDlgItem(1066))->click();
        dlg->OkButton()->click();
    }
    CFileTypeList* list = theApp.GetFileTypeList();
    for (size_t i = 0; i < list->GetCount(); ++i)
        EXPECT_FALSE(IsAssociatedWithPlayer(list->GetAt(i)->GetExtension())) << list->GetAt(i)->GetExtension();
    // The MKV row was not marked when OK was pressed, so the other program keeps its default.
    EXPECT_EQ(Query({"default", "video/x-matroska"}), "other-player.desktop");
    EXPECT_EQ(zorvan::test::Run({"desktop-file-validate", OwnDesktopFile().string()}).exitCode, 0);
}

TEST_F(OptionsDesktop, UninstallSwitchWorksWithoutADisplayAndOnlyAsAWholeArgument)
{
    // The associations of the real program (its own executable in the desktop file).
    const fs::path player = zorvan::test::BinaryDir() / "bin/ZorvanMediaPlayer";
    ASSERT_TRUE(fs::exists(player));
    // Built by hand because the registering functions would work for the running test program,
    // while the switch is tried on the player's own executable.
    platform::desktop::AppIdentity app{kPlayerDesktopId, "Zorvan Media Player", "", fs::canonical(player),
                                       "zorvan-media-player"};
    platform::desktop::Associations a(platform::desktop::XdgFolders::FromEnvironment(), app);
    // Both calls are needed: one makes the player the default for the type, the other lists the
    // type in its desktop file. The switch has to undo both, which the checks at the end look at
    // separately.
    for (const char* type : {"video/x-matroska", "audio/mpeg", "image/jpeg"}) {
        ASSERT_TRUE(a.SetDefault(type).ok);
        ASSERT_TRUE(a.AddMimeType(type).ok);
    }
    ASSERT_TRUE(a.Refresh(false, true).ok);
    // Another program's entries stay whatever happens.
    WriteFile(xdg.MimeApps(), ReadFile(xdg.MimeApps()) + "\n[Default Applications]\nimage/png=gimp.desktop\n");
    // Taken after the foreign entry was added, so the comparison below covers that entry too. The
    // file now holds a further group of the same name at its end.
    const std::string withPlayer = ReadFile(xdg.MimeApps());
    EXPECT_EQ(Query({"default", "audio/mpeg"}), kPlayerDesktopId);

    xdg.Unset("DISPLAY");
    xdg.Unset("WAYLAND_DISPLAY");
    // A platform such as offscreen, taken over from the environment, would let the player start
    // without a display and spoil the next check.
    xdg.Unset("QT_QPA_PLATFORM");
    // A file that happens to be called so is no switch.
    auto played = zorvan::test::Run({player.string(), "/music/uninstall.mp3"}, 30);
    EXPECT_NE(played.exitCode, 0) << "without a display the player cannot start";
    EXPECT_EQ(ReadFile(xdg.MimeApps()), withPlayer);

    // The switch is a bare word in any mixture of case, and the exit code of 0 shows that it is
    // handled before a display is needed.
    auto removed = zorvan::test::Run({player.string(), "UnInstall"}, 60);
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_EQ(removed.out, "");
    for (const char* type : {"video/x-matroska", "audio/mpeg", "image/jpeg"})
        EXPECT_NE(Query({"default", type}), kPlayerDesktopId) << type;
    EXPECT_EQ(a.DesktopMimeTypes(), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(a.DesktopFile())) << "the desktop file stays";
    EXPECT_NE(ReadFile(xdg.MimeApps()).find("image/png=gimp.desktop"), std::string::npos);
    // The desktop file must remain valid with its list of types emptied.
    EXPECT_EQ(zorvan::test::Run({"desktop-file-validate", a.DesktopFile().string()}).exitCode, 0);
}

} // namespace
