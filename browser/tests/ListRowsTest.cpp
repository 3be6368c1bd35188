// The item list's rows from server records: texts and icons, the kilobyte sizes, the order the
// columns sort in (with the ascending/descending toggle and selections that follow their rows),
// large folders filled in batches, and the hand-off and drag texts of a selection.
#include "browser/LanbrowseApp.h"
#include "browser/MediaServerListViewLite.h"
#include "browser/ServerListRow.h"
#include "platform/ui/tests/UiTestApp.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDrag>
#include <QItemSelectionModel>
#include <QMimeData>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>


// Fontconfig keeps its configuration cache for the life of the process; the leak checker at
// exit would count it against the list.
extern "C" const char* __lsan_default_suppressions()
{
    // Matches only leaks whose stack passes through that library, so the list's own leaks are
    // still reported.
    return "leak:libfontconfig.so\n";
}

namespace {

// Puts the records into a complete document with the namespaces that the dc: and upnp: prefixes
// need.
std::string Didl(const std::string& body)
{
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">" +
           body + "</DIDL-Lite>";
}

// Hands out the records as a shared constant list, the form in which rows refer to them. A text
// that does not parse fails the test but still returns whatever was read, so callers that need a
// record check the size.
SharedItemList Parse(const std::string& body)
{
    MediaItemList list;
    EXPECT_TRUE(ParseDidlLite(list, Didl(body)));
    return std::make_shared<const MediaItemList>(std::move(list));
}

// The texts go in as they are, so they must already be valid XML. The extra elements, such as a
// date or a creator, come before the resource.
std::string Item(const std::string& id, const std::string& title, const std::string& res, const std::string& extra = "")
{
    return "<item id=\"" + id + "\" parentID=\"1\"><dc:title>" + title + "</dc:title>" + extra + res + "</item>";
}

// An empty size leaves the attribute out, which is not the same as "0": a missing size shows an
// empty cell, a zero shows "0 KB".
std::string Res(const std::string& url, const std::string& info, const std::string& size = "")
{
    return "<res protocolInfo=\"" + info + "\"" + (size.empty() ? "" : " size=\"" + size + "\"") + ">" + url + "</res>";
}

std::string Folder(const std::string& id, const std::string& title)
{
    return "<container id=\"" + id + "\" parentID=\"1\"><dc:title>" + title + "</dc:title></container>";
}

// Reduces rows to their titles, so that an order can be compared as one list.
std::vector<std::string> Titles(const std::vector<ServerListRow>& rows)
{
    std::vector<std::string> titles;
    for (const auto& row : rows)
        titles.push_back(row.title);
    return titles;
}

// Each body holds exactly one record, and the columns are read through RowText as the list shows
// them.
TEST(ListRows, TextsAndImagesOfEachKindOfRecord)
{
    struct Case {
        const char* name;
        std::string body;
        int kind;
        const char* size;
        const char* type;
        const char* date;
        // Filled from the creator of the record.
        const char* details;
        // Chosen from the MIME type with regard to case. The playlist types also begin with audio/
        // and still get their own image, and whatever fits no group, an empty type included, gets
        // kImageOther.
        int image;
    };
    const Case cases[] = {
        {"folder", Folder("f", "Albums"), 1, "", "Folder", "", "", kImageFolder},
        {"song with every column",
         Item("a", "Song", Res("http://h/a.mp3", "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3", "1025"),
              "<dc:date>2005-01-02</dc:date><dc:creator>Band</dc:creator>"),
         0, "2 KB", "audio/mpeg", "2005-01-02", "Band", kImageAudio},
        {"three-field protocolInfo still gives the list a type", Item("i", "Pic", Res("u", "http-get:*:image/jpeg", "0")), 0,
         "0 KB", "image/jpeg", "", "", kImageImage},
        {"video", Item("v", "Clip", Res("u", "http-get:*:video/mp4:*", "1048576")), 0, "1,024 KB", "video/mp4", "", "",
         kImageVideo},
        {"playlist", Item("p", "List", Res("u", "http-get:*:audio/x-mpegurl:*", "1023")), 0, "1 KB", "audio/x-mpegurl", "",
         "", kImagePlaylist},
        {"other playlist type", Item("q", "List2", Res("u", "http-get:*:audio/mpegurl:*", "10")), 0, "1 KB",
         "audio/mpegurl", "", "", kImagePlaylist},
        {"type compared with regard to case", Item("c", "Odd", Res("u", "http-get:*:Audio/mpeg:*", "1")), 0, "1 KB",
         "Audio/mpeg", "", "", kImageOther},
        {"missing size, title and date show empty", "<item id=\"n\"><res protocolInfo=\"http-get:*:text/plain:*\">u</res></item>",
         0, "", "text/plain", "", "", kImageOther},
        {"a size that does not start with digits is 0", Item("z", "Z", Res("u", "http-get:*:audio/mpeg:*", "abc")), 0,
         "0 KB", "audio/mpeg", "", "", kImageAudio},
        {"an item without a resource", Item("r", "Bare", ""), 0, "", "", "", "", kImageOther},
        {"protocolInfo with one colon", Item("o", "One", Res("u", "http-get:*", "2048")), 0, "2 KB", "", "", "",
         kImageOther},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SharedItemList list = Parse(c.body);
        ASSERT_EQ(1u, list->size());
        const ServerListRow row = MakeRecordRow(list, 0);
        EXPECT_EQ(c.kind, row.kind);
        EXPECT_EQ(c.size, RowText(row, kColumnSize));
        EXPECT_EQ(c.type, RowText(row, kColumnType));
        EXPECT_EQ(c.date, RowText(row, kColumnDate));
        EXPECT_EQ(c.details, RowText(row, kColumnDetails));
        EXPECT_EQ(c.image, RowImage(row));
        // Compares addresses and not contents: the row must point into the list and not hold a
        // copy.
        EXPECT_EQ(&list->front(), row.item.get()) << "the row shares the record";
    }
}

// Sizes round up to whole kilobytes, so 1025 bytes are 2 KB and only 0 bytes give 0 KB. Thousands
// are set off by commas.
TEST(ListRows, KilobytesAsTheShellWritesThem)
{
    // 5000000000 / 1024 is 4882812.5 and becomes 4,882,813. The last value is 2^64 - 2, where
    // adding 1023 before the division would wrap around; the right result is 2^54.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 KB"},         {1, "1 KB"},           {1023, "1 KB"},        {1024, "1 KB"},
        {1025, "2 KB"},      {1048576, "1,024 KB"}, {1024000, "1,000 KB"}, {999 * 1024, "999 KB"},
        {5000000000ull, "4,882,813 KB"}, {~uint64_t{0} - 1, "18,014,398,509,481,984 KB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(text, SizeText(bytes)) << bytes;
}

// A server's row takes its record from the root's own metadata, which has to be exactly one
// record; with two there is no telling which one is meant, and the row has none.
TEST(ListRows, ServerRowsAndFolderRowsInServerOrder)
{
    const SharedItemList own = Parse(Folder("0", "root"));
    const ServerListRow server = MakeServerRow("MiniDLNA", own);
    EXPECT_EQ("Server", server.type);
    EXPECT_EQ(kImageFolder, RowImage(server));
    EXPECT_EQ("", RowText(server, kColumnSize));
    EXPECT_EQ(&own->front(), server.item.get());
    EXPECT_EQ(nullptr, MakeServerRow("x", Parse(Folder("a", "a") + Folder("b", "b"))).item)
        << "a server whose own metadata is not one record shows none";

    const SharedItemList items = Parse(Item("1", "i1", Res("u1", "http-get:*:audio/mpeg:*", "1")) + Folder("2", "f2") +
                                       Item("3", "i3", Res("u3", "http-get:*:audio/mpeg:*", "1")) + Folder("4", "f4"));
    // Folders move ahead of the items, but within each group the order of the server stays.
    EXPECT_EQ((std::vector<std::string>{"f2", "f4", "i1", "i3"}), Titles(MakeFolderRows(items)));
}

// Title and size keep folders and items apart, while type, date and details compare all rows by
// their text alone.
TEST(ListRows, SortOrderOfEachColumn)
{
    const SharedItemList items = Parse(
        Item("1", "beta", Res("u1", "http-get:*:audio/mpeg:*", "3000"), "<dc:date>2001</dc:date><dc:creator>b</dc:creator>") +
        Folder("2", "Zulu") +
        Item("3", "Alpha", Res("u3", "http-get:*:video/mp4:*", "20"), "<dc:date>2003</dc:date><dc:creator>B</dc:creator>") +
        Folder("4", "alpha folder") +
        Item("5", "ALPHA", Res("u5", "http-get:*:audio/mpeg:*", "100"), "<dc:date>2002</dc:date><dc:creator>a</dc:creator>"));
    // Folders come first here as well, so the indexes used below are 0 Zulu, 1 alpha folder, 2
    // beta, 3 Alpha and 4 ALPHA.
    const std::vector<ServerListRow> rows = MakeFolderRows(items);
    struct Case {
        int column;
        bool descending;
        std::vector<std::string> titles;
    };
    // Descending is not the ascending list reversed: Alpha and ALPHA are equal by title and stay
    // in that order both ways, while the folders go to the end. By size the items follow 20, 100
    // and 3000 bytes, and the folders, which have no size, follow their titles.
    const Case cases[] = {
        // Equal titles keep their order, whatever the case.
        {kColumnTitle, false, {"alpha folder", "Zulu", "Alpha", "ALPHA", "beta"}},
        {kColumnTitle, true, {"beta", "Alpha", "ALPHA", "Zulu", "alpha folder"}},
        {kColumnSize, false, {"alpha folder", "Zulu", "Alpha", "ALPHA", "beta"}},
        {kColumnSize, true, {"beta", "ALPHA", "Alpha", "Zulu", "alpha folder"}},
        // Text columns mix folders and items and regard case ("Folder" < "audio/..." in bytes).
        {kColumnType, false, {"Zulu", "alpha folder", "beta", "ALPHA", "Alpha"}},
        {kColumnDate, false, {"Zulu", "alpha folder", "beta", "ALPHA", "Alpha"}},
        {kColumnDetails, false, {"Zulu", "alpha folder", "Alpha", "ALPHA", "beta"}},
    };
    for (const Case& c : cases) {
        std::vector<ServerListRow> sorted;
        // SortOrder leaves the rows where they are and gives their indexes in the new order.
        for (const size_t i : SortOrder(rows, c.column, c.descending))
            sorted.push_back(rows[i]);
        EXPECT_EQ(c.titles, Titles(sorted)) << "column " << c.column << (c.descending ? " descending" : "");
    }
    // Zulu comes before beta although its title sorts later, since the kind of row is compared
    // first.
    EXPECT_LT(CompareRows(rows[0], rows[2], kColumnTitle), 0) << "a folder before an item";
    EXPECT_EQ(0, CompareRows(rows[4], rows[3], kColumnTitle)) << "titles compare without regard to case";
    // The creators are "a" and "B"; in bytes a capital letter comes before every small one, so "a"
    // is the greater.
    EXPECT_GT(CompareRows(rows[4], rows[3], kColumnDetails), 0) << "details compare with regard to case";
}

// Both texts go by row index in ascending order. The hand-off gives URL and title of each item,
// the drag only the URLs, one a line.
TEST(ListRows, HandOffAndDragTextsOfASelection)
{
    const SharedItemList items = Parse(
        Folder("f", "Folder") + Item("1", "One", Res("http://h/U1", "http-get:*:audio/mpeg:*")) +
        Item("2", "Two\r\nlines", Res("http://h/U2", "http-get:*:audio/mpeg:*")) + Item("3", "Bare", ""));
    const std::vector<ServerListRow> rows = MakeFolderRows(items);   // Folder, One, Two, Bare
    // The CR and the LF in the second title become one blank each, so two blanks stand between the
    // words.
    EXPECT_EQ("http://h/U1\nOne\n\nhttp://h/U2\nTwo  lines\n\n", CollectSelectedItemsText(rows, {2, 3, 1}))
        << "in list order whatever the order of selection, line breaks of a title made blanks, an item "
           "without a resource skipped";
    EXPECT_EQ("", CollectSelectedItemsText(rows, {0}));
    EXPECT_EQ("http://h/U1\nhttp://h/U2\n", DragText(rows, {2, 0, 1}));
    EXPECT_EQ("", DragText(rows, {0, 3}));
    EXPECT_EQ("", CollectSelectedItemsText(rows, {7, -1})) << "indexes outside the rows add nothing";
}

// Widgets need the application object before the first one is made. If the resources cannot be
// installed, the assertion keeps the test body from running.
class ListModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        zorvan::test::UiApp();
        ASSERT_TRUE(InstallBrowserResources());
    }
};

// Covers what a large folder must not do: hold up the event loop, lose or reorder rows, or go on
// arriving after another folder was opened.
TEST_F(ListModel, AHundredThousandRowsGoInInBatchesWhileTheLoopRuns)
{
    // Made directly and not parsed from text, as only the number of rows matters here.
    MediaItemList list(100000);
    for (size_t i = 0; i < list.size(); ++i) {
        list[i].id = std::to_string(i);
        list[i].title = "t" + std::to_string(i);
    }
    const SharedItemList items = std::make_shared<const MediaItemList>(std::move(list));
    CMediaServerListViewLite view;
    ServerListModel& model = view.Model();
    model.Fill(MakeFolderRows(items));
    // Fill returns after one batch, and the others are added by the event loop, which has not run
    // yet.
    EXPECT_EQ(static_cast<int>(ServerListModel::kBatch), model.rowCount()) << "the first batch only";
    int turns = 0;
    bool otherWorkRan = false;
    // Queued behind the start of the fill. It sees fewer than 100000 rows only if the loop gets to
    // it between batches; a fill that kept the loop busy would let it run too late and leave the
    // flag false.
    QTimer::singleShot(0, &view, [&] { otherWorkRan = model.rowCount() < 100000; });
    ASSERT_TRUE(QTest::qWaitFor([&] {
        ++turns;
        return !model.Filling();
    }, 60000));
    // Says that the window stays responsive during the fill, which the row count alone would not
    // show.
    EXPECT_TRUE(otherWorkRan) << "other events waited for the whole fill";
    ASSERT_EQ(100000, model.rowCount());
    // First and last title together show that the batches were appended in order.
    EXPECT_EQ("t99999", model.Rows().back().title);
    EXPECT_EQ("t0", model.Rows().front().title);

    // A new fill while one is still going replaces it; nothing of the old one arrives later.
    model.Fill(MakeFolderRows(items));
    model.Fill(MakeFolderRows(Parse(Folder("a", "only"))));
    // Runs the loop long enough for a batch left over from the first fill to arrive, if one were
    // still queued.
    QTest::qWait(50);
    EXPECT_EQ(1, model.rowCount());
}

// The steps build on each other: the view remembers the last column and direction, so each click
// depends on the one before and the order of the table matters.
TEST_F(ListModel, SortingTogglesAndSelectionsFollowTheirRows)
{
    CMediaServerListViewLite view;
    view.OnInitialUpdate();
    view.Model().Fill(MakeFolderRows(Parse(Item("1", "b", Res("u", "http-get:*:audio/mpeg:*", "5000")) +
                                           Folder("2", "f") + Item("3", "a", Res("u", "http-get:*:audio/mpeg:*", "1")) +
                                           Item("4", "c", Res("u", "http-get:*:audio/mpeg:*", "3000")))));
    // The folder goes first, so the rows are f, b, a, c and row 3 is c. Its place changes with
    // nearly every sort, which makes it a good row to follow.
    view.selectionModel()->select(view.Model().index(3, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    ASSERT_EQ("c", view.Model().Rows()[3].title);

    struct Step {
        int column;
        std::vector<std::string> titles;
    };
    // The sizes are 1 for a, 3000 for c and 5000 for b, so sorting by size gives another order
    // than sorting by title.
    const Step steps[] = {
        {kColumnTitle, {"f", "a", "b", "c"}},
        {kColumnTitle, {"c", "b", "a", "f"}},   // the second click: descending, folders last
        {kColumnTitle, {"f", "a", "b", "c"}},   // and the third ascending again
        {kColumnSize, {"f", "a", "c", "b"}},    // another column starts ascending
        {kColumnSize, {"b", "c", "a", "f"}},
    };
    for (const Step& step : steps) {
        view.OnColumnClick(step.column);
        EXPECT_EQ(step.titles, Titles(view.Model().Rows())) << "column " << step.column;
        // Read again after each click, because the row number changes while the selected record
        // must not.
        const std::vector<int> selected = view.SelectedRows();
        ASSERT_EQ(1u, selected.size());
        EXPECT_EQ("c", view.Model().Rows()[static_cast<size_t>(selected[0])].title) << "the selection moved off its row";
    }
    // Clicking a row in between does not change which column sorts next.
    view.selectionModel()->select(view.Model().index(0, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // The last step left the size column descending, so this click turns it to ascending. Had the
    // selection reset the column, the order could not be told from a first click; what is checked
    // is that the toggle still works.
    view.OnColumnClick(kColumnSize);
    EXPECT_EQ((std::vector<std::string>{"f", "a", "c", "b"}), Titles(view.Model().Rows()));

    // Sizes are aligned right so that their digits line up; the title's header is aligned left.
    EXPECT_EQ("Size", view.Model().headerData(kColumnSize, Qt::Horizontal, Qt::DisplayRole).toString());
    EXPECT_EQ(Qt::AlignRight | Qt::AlignVCenter,
              view.Model().data(view.Model().index(0, kColumnSize), Qt::TextAlignmentRole).value<Qt::Alignment>());
    EXPECT_EQ(Qt::AlignLeft | Qt::AlignVCenter,
              view.Model().headerData(kColumnTitle, Qt::Horizontal, Qt::TextAlignmentRole).value<Qt::Alignment>());
}

// The folder is selected too but has no URL, so two of the three rows are offered.
TEST_F(ListModel, DraggingTwoSelectedItemsOffersTheirUrlsInListOrder)
{
    CMediaServerListViewLite view;
    view.OnInitialUpdate();
    view.Model().Fill(MakeFolderRows(Parse(Folder("f", "Folder") + Item("1", "One", Res("http://h/U1", "http-get:*:audio/mpeg:*")) +
                                           Item("2", "Two", Res("http://h/U2", "http-get:*:video/mp4:*")))));
    view.resize(500, 200);
    view.show();
    // The positions of rows and the delivery of mouse events depend on a window that is shown and
    // laid out.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    for (const int row : {0, 1, 2})
        view.selectionModel()->select(view.Model().index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);

    // A press on a selected row and moves beyond the drag distance, as the mouse makes them. The
    // offscreen platform ends a drag at once; its QDrag stays with the view until the event loop
    // next runs, so what it offered is read right after.
    QWidget* surface = view.viewport();
    // The press is on the last row, Two, so an order that began with the pressed row would show up
    // in the check of the URLs.
    const QPoint from = view.visualRect(view.Model().index(2, 0)).center();
    // Well past the distance at which Qt takes a held button for a drag; shorter moves count as a
    // click.
    const QPoint to = from + QPoint(3 * QApplication::startDragDistance() + 5, 0);
    QTest::mousePress(surface, Qt::LeftButton, Qt::NoModifier, from);
    // The first move stays within that distance and the second goes beyond it. A move event names
    // no button of its own, only the left one as being held.
    for (const QPoint& at : {from + QPoint(1, 0), to}) {
        QMouseEvent move(QEvent::MouseMove, at, surface->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        // sendEvent delivers at once, so the drag has started and ended by the time the second
        // call returns.
        QCoreApplication::sendEvent(surface, &move);
    }
    const QDrag* drag = view.findChild<QDrag*>();
    ASSERT_TRUE(drag && drag->mimeData()) << "no drag started";
    const QByteArray text = drag->mimeData()->data("text/plain;charset=utf-8");
    const QList<QUrl> urls = drag->mimeData()->urls();
    // Undoes the press, so that no button stays down. The text and the URLs were copied before it,
    // while the drag object still existed.
    QTest::mouseRelease(surface, Qt::LeftButton, Qt::NoModifier, to);

    EXPECT_EQ("http://h/U1\nhttp://h/U2\n", text.toStdString()) << "the folder row takes no part";
    EXPECT_EQ((QList<QUrl>{QUrl("http://h/U1"), QUrl("http://h/U2")}), urls);
    // All three rows stay selected, the folder included, although it added nothing to the drag.
    EXPECT_EQ(3u, view.SelectedRows().size()) << "the drag changed the selection";
}

} // namespace
