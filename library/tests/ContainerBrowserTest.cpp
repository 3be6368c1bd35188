// Browsing containers: children by container kind, members, and disk listings that are read
// once per change of the folder or playlist file rather than once per request.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "library/ContainerBrowser.h"
#include "library/MediaItemFiles.h"
#include "library/MediaLibrary.h"
#include "library/SmartPlaylist.h"
#include "library/tests/LibraryFixture.h"
#include "platform/imaging/tests/PictureFixtures.h"
#include "platform/tags/tests/TagFixtures.h"

namespace {

namespace fs = std::filesystem;
using library::test::LibraryFixture;

// "ID title" of every entry, in map order, joined by " | ".
std::string Listed(const LibraryObjectMap& map)
{
    // The separator goes in before every entry but the first, recognised by text still being
    // empty, so two entries give "ID title | ID title" and an empty map gives "". Tests compare
    // the whole string, which checks IDs, titles, number and order at once.
    std::string text;
    for (const auto& [key, entry] : map)
        text += (text.empty() ? "" : " | ") + entry->m_strObjectID + " " + entry->m_strTitle;
    return text;
}

std::vector<std::string> Titles(const LibraryObjectMap& map)
{
    // Keys are dropped but their order is kept, so comparing the vector also checks the order of
    // the listing. Untitled entries stay in as empty strings.
    std::vector<std::string> titles;
    for (const auto& [key, entry] : map)
        titles.push_back(entry->m_strTitle);
    return titles;
}

// Moves a file's or folder's modification time into the past, as if it had been changed a
// while ago (a listing of something changed in the last seconds is never kept).
void Age(const fs::path& path, int minutes)
{
    // Call this after the last file has been put into a folder, because creating an entry sets the
    // folder's modification time to now again.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(minutes));
}

// Fixture for listings that come from database rows. Its helpers store containers, links and rules
// in m_library, and the tests then browse them through m_browser. Containers passed to the browser
// are usually built from an ID alone, so what a listing depends on has to be found in the stored
// rows.
class Browse : public LibraryFixture {
protected:
    int32_t AddContainer(CLibraryContainer&& container)
    {
        // A failure is reported with EXPECT because ASSERT cannot be used in a function that
        // returns a value. The row ID must be fetched right after the insert, before another
        // insert replaces it.
        EXPECT_EQ(m_library.AddObject(&container, false, false), S_OK) << container.m_strTitle;
        return m_library.GetLastInsertID();
    }
    // Stores a tree node under the given parent row and returns its row ID. Parent 0 is the root.
    // A file text also changes the last constructor argument from 5 to 2.
    int32_t AddNode(const std::string& title, int32_t parent, const std::string& file = {})
    {
        return AddContainer(CPlaylistContainer("bnx-pn:", nullptr, title, file, "", parent, file.empty() ? 5 : 2));
    }
    // Gives a smart playlist the one rule "of kind `kind`".
    void AddKindRule(int32_t playlist, int32_t kind)
    {
        // The lock is held while the rule set is built and until it is stored, since the insert
        // below works on the library directly.
        library::DbLock lock;
        CSmartPlaylistQuery rules(&m_library, nullptr, playlist);
        auto rule = std::make_unique<CSmartPlaylistRule>();
        rule->m_lColumnNum = 2;  // TypeUID
        rule->m_lOperand = 1;
        rule->m_lValueOne = kind;
        // Ownership of the rule passes to the rule set here, so its fields have to be filled in
        // before this line.
        rules.AddRule(std::move(rule));
        ASSERT_EQ(m_library.InsertSmartPlaylistRules(rules), S_OK);
    }
    // Links an item to a container by writing the row directly. Nothing here checks that the item
    // exists, which the paging test uses to store a link to a missing row. A failed ASSERT ends
    // this helper but not the test that called it.
    void Link(int32_t container, int32_t item)
    {
        ASSERT_EQ(m_library.ExecuteSQL(("INSERT INTO ORVPlaylist_To_File VALUES (" + std::to_string(container) + ", " +
                                        std::to_string(item) + ", 0, 0)")
                                           .c_str()),
                  S_OK);
    }
    // The defaults ask for all kinds, visible items and plain IDs: parent "-1" means that no
    // parent is appended to the entries. Any other parent shows up as a suffix of each ID.
    std::string Children(CLibraryObject& container, int32_t mask = LibraryKind::All, const std::string& parent = "-1",
                         uint32_t client = 0, bool visibleOnly = true)
    {
        LibraryObjectMap map;
        EXPECT_EQ(m_browser.BrowseChildren(&container, map, client, mask, visibleOnly, parent), S_OK);
        return Listed(map);
    }
    // The member listing takes no parent argument, so the IDs compared here are always the
    // entries' own.
    std::string Members(CLibraryObject& container, int32_t mask = LibraryKind::All)
    {
        LibraryObjectMap map;
        EXPECT_EQ(m_browser.GetContainerMembers(&container, map, 0, mask, true), S_OK);
        return Listed(map);
    }
    // Carries nothing but the ID, so title, file text and parent are empty in the object handed to
    // the browser. Number 0 gives the root.
    static CPlaylistContainer Node(int32_t number) { return CPlaylistContainer("bnx-pn:" + std::to_string(number)); }

    // As a member of the derived class it is constructed after the inherited m_library and
    // destroyed before it, which the reference passed here requires.
    CContainerBrowser m_browser{m_library};
};

// Expected names are read back from the table rather than written out, so the test depends on the
// rows 3 to 13 being the default playlists but not on their wording.
TEST_F(Browse, RootOfANewLibraryListsTheDefaultSmartPlaylistsInRowOrder)
{
    // The Name column in row order is what the default content stored; the fixed nodes
    // (parent -1) are not children of the root.
    std::string expected;
    for (int32_t number = 3; number <= 13; ++number) {
        // The result arrives in quotes with a line end, three characters more than the name. For
        // 'Abc' that is six characters, and substr(1, 3) below leaves Abc.
        const std::string name = Sql("SELECT Name FROM ORVPlaylist WHERE ID = " + std::to_string(number));
        expected += (expected.empty() ? "" : " | ") + std::string("bnx-ps:") + std::to_string(number) +
                    ":bnx-pn:0 " + name.substr(1, name.size() - 3);  // quote mode: 'text'\n
    }
    CPlaylistContainer root = Node(0);
    // Browsing through the parent "bnx-pn:0" appends it to each ID, so row 3 is expected as
    // "bnx-ps:3:bnx-pn:0".
    EXPECT_EQ(Children(root, LibraryKind::All, "bnx-pn:0"), expected);
    EXPECT_EQ(Children(root, LibraryKind::All, "0"), expected) << "\"0\" stands for the root";

    LibraryObjectMap map;
    ASSERT_EQ(m_browser.BrowseChildren(&root, map, 0, LibraryKind::All, true, "-1"), S_OK);
    // Rows 3 to 13 make eleven entries. The size is asserted first so that the loop below cannot
    // pass by running over an empty map.
    ASSERT_EQ(map.size(), 11u);
    for (const auto& [key, entry] : map) {
        EXPECT_EQ(entry->m_lKind, LibraryKind::SmartPlaylist);
        // Map keys count from 0 while the rows start at 3, hence key + 3: key 0 is "bnx-ps:3" and
        // key 10 is "bnx-ps:13".
        EXPECT_EQ(entry->m_strObjectID, "bnx-ps:" + std::to_string(key + 3)) << "no parent: plain IDs";
    }
}

// Lists one node holding two kinds of child container, a placeholder node, and a visible, a hidden
// and a picture item. Browsing and member listing are then compared on the same rows.
TEST_F(Browse, TreeNodeListsChildContainersThenLinkedFiles)
{
    const int32_t node = AddNode("Mine", 0);
    const int32_t child = AddNode("Child", node);
    // This file text marks the node as a placeholder: it is missing from each browse result below
    // but present in the member list.
    const int32_t placeholder = AddNode("Disc", node, "DVDPLACEHOLDER");
    const int32_t disc = AddContainer(CDVDContainer("bnx-pd:", nullptr, "Film", "", "", node));
    const int32_t song = AddItem(LibraryKind::Audio, "Song", "/m/song.mp3");
    const int32_t hidden = AddItem(LibraryKind::Audio, "Hidden", "/m/hidden.mp3", "", false);
    const int32_t photo = AddItem(LibraryKind::Image, "Photo", "/p/photo.jpg");
    // Links are stored in the order of the item IDs here, so this test does not tell link order
    // from ID order. The paging test stores them shuffled for that purpose.
    for (const int32_t item : {song, hidden, photo})
        Link(node, item);
    const std::string n = std::to_string(node);
    const std::string childId = "bnx-pn:" + std::to_string(child);
    const std::string discId = "bnx-pd:" + std::to_string(disc);
    const std::string songId = "bnx-fa:" + std::to_string(song);
    const std::string photoId = "bnx-fi:" + std::to_string(photo);
    const std::string hiddenId = "bnx-fa:" + std::to_string(hidden);

    CPlaylistContainer container = Node(node);
    const std::string parent = ":bnx-pn:" + n;
    struct Case {
        const char* name;
        int32_t mask;
        std::string parent;
        bool visibleOnly;
        std::string expected;
    };
    // The mask narrows the linked files but leaves the child containers alone: asking for pictures
    // still lists Child and Film, followed by Photo without Song. A mask of container kinds drops
    // the files and keeps the same two containers.
    const Case cases[] = {
        {"every kind, reached through the node", LibraryKind::All, "bnx-pn:" + n, true,
         childId + parent + " Child | " + discId + parent + " Film | " + songId + parent + " Song | " + photoId +
             parent + " Photo"},
        {"no parent: plain IDs", LibraryKind::All, "-1", true,
         childId + " Child | " + discId + " Film | " + songId + " Song | " + photoId + " Photo"},
        {"hidden items on request", LibraryKind::All, "-1", false,
         childId + " Child | " + discId + " Film | " + songId + " Song | " + hiddenId + " Hidden | " + photoId +
             " Photo"},
        {"one file kind", LibraryKind::Image, "-1", true, childId + " Child | " + discId + " Film | " + photoId + " Photo"},
        {"every file kind", LibraryKind::AllFiles, "-1", true,
         childId + " Child | " + discId + " Film | " + songId + " Song | " + photoId + " Photo"},
        {"containers only", LibraryKind::AllContainers, "-1", true, childId + " Child | " + discId + " Film"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Children(container, c.mask, c.parent, 0, c.visibleOnly), c.expected) << c.name;

    // Members keep their own IDs and include the placeholder node that browsing hides.
    const std::string placeholderId = "bnx-pn:" + std::to_string(placeholder);
    EXPECT_EQ(Members(container),
              childId + " Child | " + placeholderId + " Disc | " + discId + " Film | " + songId + " Song | " + photoId +
                  " Photo");

    // A null container is answered with E_POINTER by both calls instead of being dereferenced.
    LibraryObjectMap map;
    EXPECT_EQ(m_browser.BrowseChildren(nullptr, map, 0, LibraryKind::All, true, "-1"), E_POINTER);
    EXPECT_EQ(m_browser.GetContainerMembers(nullptr, map, 0, LibraryKind::All, true), E_POINTER);
}

TEST_F(Browse, BrowseGivesTreeNodesTheirFileText)
{
    const int32_t node = AddNode("Mine", 0);
    AddNode("Marked", node, "/discs/film");
    CPlaylistContainer container = Node(node);
    LibraryObjectMap map;
    ASSERT_EQ(m_browser.BrowseChildren(&container, map, 0, LibraryKind::All, true, "-1"), S_OK);
    // The size has to be asserted before map[0] is used, because operator[] on a missing key would
    // insert an empty pointer that the next line dereferences.
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map[0]->m_strPath, "/discs/film");
}

// The disc has both a child node and a linked clip, so the empty browse result comes from its kind
// and not from a lack of content. The member list of the same disc returns both.
TEST_F(Browse, DvdContainerHasNoChildrenButHasMembers)
{
    const int32_t disc = AddContainer(CDVDContainer("bnx-pd:", nullptr, "Film", "", "", 0));
    const int32_t chapter = AddNode("Chapters", disc);
    const int32_t clip = AddItem(LibraryKind::Video, "Clip", "/v/clip.vob");
    Link(disc, clip);
    CDVDContainer container("bnx-pd:" + std::to_string(disc));
    EXPECT_EQ(Children(container), "");
    EXPECT_EQ(Members(container),
              "bnx-pn:" + std::to_string(chapter) + " Chapters | bnx-fv:" + std::to_string(clip) + " Clip");
    // The audio mask removes the video clip but not the child node, the same split between files
    // and containers as in the tree node's listing.
    EXPECT_EQ(Members(container, LibraryKind::Audio), "bnx-pn:" + std::to_string(chapter) + " Chapters");
}

TEST_F(Browse, SmartPlaylistAppliesItsRulesOrderAndLimit)
{
    // Added out of alphabetical order, so the sorted result cannot be a side effect of the row
    // order.
    for (const char* title : {"Cello", "Alto", "Drums", "Bass"})
        AddItem(LibraryKind::Audio, title, std::string("/m/") + title + ".mp3");
    // Two decoys that would show up if a condition were ignored: the hidden item would sort first,
    // and "Art film" would fall between Alto and Bass if the audio rule did not exclude it.
    AddItem(LibraryKind::Audio, "Aaa hidden", "/m/h.mp3", "", false);
    AddItem(LibraryKind::Video, "Art film", "/v/a.mkv");

    // Audio only, by title ascending, at most three.
    CSmartPlaylistContainer playlist("bnx-ps:", nullptr, "First three", "", "", 0, 5, true, "", 7, true, 3, 0);
    const int32_t number = AddContainer(std::move(playlist));
    AddKindRule(number, LibraryKind::Audio);
    const int32_t child = AddNode("Inside", number);

    // Built from the ID alone, so the order and the limit of three have to come from the stored
    // row and not from this object.
    CSmartPlaylistContainer container("bnx-ps:" + std::to_string(number));
    LibraryObjectMap map;
    ASSERT_EQ(m_browser.BrowseChildren(&container, map, 0, LibraryKind::All, true, "-1"), S_OK);
    // The visible audio titles sort as Alto, Bass, Cello, Drums, and the limit of three cuts off
    // Drums. The child container comes first and does not count towards the limit, which makes
    // four entries.
    EXPECT_EQ(Titles(map), (std::vector<std::string>{"Inside", "Alto", "Bass", "Cello"}));
    EXPECT_EQ(map[0]->m_strObjectID, "bnx-pn:" + std::to_string(child));

    // Emptied before each reuse so that entries of the previous listing cannot be taken for
    // results of the next one.
    map.clear();
    ASSERT_EQ(m_browser.BrowseChildren(&container, map, 0, LibraryKind::AllContainers, true, "-1"), S_OK);
    EXPECT_EQ(Titles(map), (std::vector<std::string>{"Inside"}));

    map.clear();
    ASSERT_EQ(m_browser.BrowseChildren(&container, map, 0, LibraryKind::Video, true, "-1"), S_OK);
    EXPECT_EQ(Titles(map), (std::vector<std::string>{"Inside"})) << "the rules select audio only";

    // Reached through the playlist, the items carry it in their IDs.
    map.clear();
    const std::string id = "bnx-ps:" + std::to_string(number);
    ASSERT_EQ(m_browser.BrowseChildren(&container, map, 0, LibraryKind::All, true, id), S_OK);
    ASSERT_EQ(map.size(), 4u);
    // Compares the tail of the ID, one character longer than the parent to take in the colon: for
    // a nine-character id, the last ten characters must be ":" followed by it. Entry 1 is used
    // because entry 0 is the child container.
    EXPECT_EQ(map[1]->m_strObjectID.substr(map[1]->m_strObjectID.size() - id.size() - 1), ":" + id);

}

// Four containers share a parent: a node linked to a song, a node without links, and one smart
// playlist each for audio and pictures. The library holds a song but no picture, so "Pictures" is
// the playlist whose rules match nothing.
TEST_F(Browse, FilteredChildListingsHideContainersWithoutMatchingMembers)
{
    const int32_t parent = AddNode("Parent", 0);
    const int32_t withSong = AddNode("With song", parent);
    AddNode("Without links", parent);
    Link(withSong, AddItem(LibraryKind::Audio, "Song", "/m/song.mp3"));
    // Stores a smart playlist under the parent and then its single kind rule. The container must
    // exist first, because the rule is stored under its row ID.
    auto addPlaylist = [&](const char* title, int32_t kind) {
        AddKindRule(AddContainer(CSmartPlaylistContainer("bnx-ps:", nullptr, title, "", "", parent)), kind);
    };
    addPlaylist("Audio", LibraryKind::Audio);
    addPlaylist("Pictures", LibraryKind::Image);

    // The flag browse chooses between the two listing calls, which take the same arguments but
    // treat the extra text differently. An empty filter together with the mask All means no
    // filtering.
    struct Case {
        const char* name;
        std::string filter;
        int32_t filterMask;
        std::string extra;
        bool browse;
        std::vector<std::string> expected;
    };
    // With the text filter, "With song" disappears because its link is not titled Nothing, while
    // "Audio" stays because its own rule still selects the song. The extra text hides just
    // "Pictures", and does so in the member variant alone; tree nodes are unaffected by it, even
    // the one without links.
    const Case cases[] = {
        {"no filter hides nothing", "", LibraryKind::All, "", false,
         {"With song", "Without links", "Audio", "Pictures"}},
        {"a kind filter", "", LibraryKind::Audio, "", false, {"With song", "Audio"}},
        {"a text filter tests links, and a smart playlist's own rules", "ORVFile.Title = 'Nothing'", LibraryKind::All,
         "", true, {"Audio"}},
        {"an extra text tests smart playlists of member lists", "", LibraryKind::All, "x", false,
         {"With song", "Without links", "Audio"}},
        {"but not of browse lists", "", LibraryKind::All, "x", true, {"With song", "Without links", "Audio", "Pictures"}},
    };
    // Held around the direct calls below, which work one level under BrowseChildren. The tests
    // that go through BrowseChildren call it without taking the lock themselves.
    library::DbLock lock;
    for (const auto& c : cases) {
        LibraryObjectMap map;
        const HRESULT hr = c.browse ? m_browser.GetChildContainersForBrowse(LibraryKind::AllContainers, parent, map, 0,
                                                                            c.filter, c.filterMask, c.extra, "-1")
                                    : m_browser.GetChildContainers(LibraryKind::AllContainers, parent, map, 0,
                                                                   c.filter, c.filterMask, c.extra, "-1");
        EXPECT_EQ(hr, S_OK) << c.name;
        EXPECT_EQ(Titles(map), c.expected) << c.name;
    }
    LibraryObjectMap none;
    EXPECT_EQ(m_browser.GetChildContainers(LibraryKind::Audio, parent, none, 0, "", LibraryKind::All, "", "-1"), S_OK);
    EXPECT_TRUE(none.empty()) << "a mask without a container kind lists no containers";
}

// Child containers and links are read by separate statements, the containers first. With the link
// table gone the first still succeeds, so the map holds Child although the call reports an error.
// Callers therefore cannot take a filled map as a sign of success.
TEST_F(Browse, FailedStatementIsReportedWithWhatWasListedBefore)
{
    const int32_t node = AddNode("Mine", 0);
    AddNode("Child", node);
    ASSERT_EQ(m_library.ExecuteSQL("DROP TABLE ORVPlaylist_To_File"), S_OK);
    CPlaylistContainer container = Node(node);
    LibraryObjectMap map;
    EXPECT_EQ(m_browser.BrowseChildren(&container, map, 0, LibraryKind::All, true, "-1"), E_UNEXPECTED);
    EXPECT_EQ(m_library.GetLastResult(), SQLITE_ERROR);
    EXPECT_EQ(Titles(map), (std::vector<std::string>{"Child"}));
}

TEST_F(Browse, UnknownSmartPlaylistGivesNoChildren)
{
    // The default content ends at row 13 and nothing is added here, so 999 names no row. The
    // helper also expects S_OK: an unknown playlist is an empty listing and not an error.
    CSmartPlaylistContainer container("bnx-ps:999");
    EXPECT_EQ(Children(container), "");
}

TEST_F(Browse, ContainersRefusedToTheClientAreLeftOut)
{
    const int32_t node = AddNode("Mine", 0);
    const int32_t open = AddNode("Open", node);
    const int32_t closed = AddNode("Closed", node);
    // The client is the address as one number with its first part in the highest byte: 0xC0 is 192
    // and 0x14 is 20.
    const uint32_t client = 0xC0A80114;  // 192.168.1.20
    // The row pairs one container with one client, so it must hide "Closed" from that client and
    // nothing from others. The neighbouring address, client + 1, has no row and sees both nodes.
    Sql("INSERT INTO ORVPermissions VALUES (" + std::to_string(closed) + ", " + std::to_string(client) + ", 0, 0)");
    CPlaylistContainer container = Node(node);
    EXPECT_EQ(Children(container, LibraryKind::All, "-1", client), "bnx-pn:" + std::to_string(open) + " Open");
    EXPECT_EQ(Children(container, LibraryKind::All, "-1", client + 1),
              "bnx-pn:" + std::to_string(open) + " Open | bnx-pn:" + std::to_string(closed) + " Closed");
}

// ---- Pages and counts of the library's own listings ----

// The titled entries of a listing, "ID title" joined as Listed does.
std::string TitledOf(const LibraryObjectMap& map)
{
    // Leaves out the untitled entries, because a page does the same. The pages joined together
    // have to equal this text and not that of the whole listing.
    std::string text;
    for (const auto& [key, entry] : map)
        if (!entry->m_strTitle.empty())
            text += (text.empty() ? "" : " | ") + entry->m_strObjectID + " " + entry->m_strTitle;
    return text;
}

TEST_F(Browse, PagesAndCountsAgreeWithTheWholeListing)
{
    // A tree node with an untitled child container, links stored out of order, hidden,
    // untitled and picture items and a link to a row that is gone; a smart playlist whose
    // rules order and limit the items; the root.
    const int32_t node = AddNode("Mine", 0);
    AddNode("Child", node);
    AddNode("", node);
    // Collected by position for the shuffled linking below: 0 to 8 are the songs, 9 is hidden, 10
    // untitled and 11 the photo.
    std::vector<int32_t> items;
    for (int i = 0; i < 9; ++i)
        items.push_back(AddItem(LibraryKind::Audio, "Song " + std::to_string(i), "/m/" + std::to_string(i) + ".mp3"));
    items.push_back(AddItem(LibraryKind::Audio, "Hidden", "/m/hidden.mp3", "", false));
    items.push_back(AddItem(LibraryKind::Audio, "", "/m/untitled.mp3"));
    // The title is emptied by an update because adding the item would not leave it empty. This
    // must run before the photo is added, while items.back() is still the untitled item.
    ASSERT_EQ(m_library.ExecuteSQL(("UPDATE ORVFile SET Title = '' WHERE ID = " + std::to_string(items.back())).c_str()),
              S_OK);  // stored with its file name as title
    items.push_back(AddItem(LibraryKind::Image, "Photo", "/p/photo.jpg"));
    // Each position from 0 to 11 occurs once, in mixed order. The listing is nevertheless expected
    // by item ID, which proves that insertion order has no influence.
    for (const size_t at : {5, 0, 11, 3, 9, 1, 10, 8, 2, 7, 4, 6})
        Link(node, items[at]);
    // No item has this ID, so the link must appear neither in a listing nor in a count.
    Link(node, 99999);
    // Same sort setting as the "First three" playlist, but descending and limited to seven. There
    // are more audio items than that, so the paging is also checked against a listing that the
    // limit has cut.
    const int32_t smart =
        AddContainer(CSmartPlaylistContainer("bnx-ps:", nullptr, "Last seven", "", "", 0, 5, true, "", 7, false, 7, 0));
    AddKindRule(smart, LibraryKind::Audio);
    AddNode("Inside", smart);

    CPlaylistContainer tree = Node(node);
    CPlaylistContainer root = Node(0);
    CSmartPlaylistContainer playlist("bnx-ps:" + std::to_string(smart));
    const std::pair<const char*, CLibraryObject*> containers[] = {{"tree node", &tree}, {"smart playlist", &playlist},
                                                                  {"root", &root}};
    for (const auto& [name, container] : containers) {
        for (const int32_t mask : {LibraryKind::All, LibraryKind::AllFiles, LibraryKind::Audio}) {
            for (const bool visibleOnly : {true, false}) {
                const std::string what = std::string(name) + " mask " + std::to_string(mask) +
                                         (visibleOnly ? " visible" : " all");
                LibraryObjectMap whole;
                // The unpaged listing is the reference for the pages and counts below. For the
                // tree node with all kinds and visible items it has 13 entries: two child nodes,
                // nine songs, the untitled item and the photo.
                ASSERT_EQ(m_browser.BrowseChildren(container, whole, 0, mask, visibleOnly, "bnx-pn:0"), S_OK) << what;
                if (container == &tree && mask == LibraryKind::All && visibleOnly) {
                    // Child containers in row order, then the links in the order of their key.
                    std::vector<std::string> expected = {"Child", ""};
                    for (int i = 0; i < 9; ++i)
                        expected.push_back("Song " + std::to_string(i));
                    expected.insert(expected.end(), {"", "Photo"});
                    EXPECT_EQ(Titles(whole), expected);
                }
                const std::string titled = TitledOf(whole);
                // Counts entries by their separators: "A | B | C" holds two bars and so three
                // entries, and empty text gives zero. Titles used in this test must therefore not
                // contain a bar.
                const auto count = static_cast<uint32_t>(std::count(titled.begin(), titled.end(), '|') +
                                                         (titled.empty() ? 0 : 1));
                // A size of 0 asks for everything from the start in one page. The others check
                // single-entry pages and pages that do not divide the listing evenly.
                for (const uint32_t size : {1u, 3u, 0u}) {
                    std::string pages;
                    // The start position counts titled entries, not rows. For the 11 titled
                    // entries of the tree node, size 3 gives pages of 3, 3, 3 and 2, and size 1
                    // gives eleven pages followed by an empty one that ends the loop.
                    for (uint32_t start = 0;; start += size) {
                        LibraryObjectMap page;
                        CContainerBrowser::ListingCount listed;
                        ASSERT_EQ(m_browser.BrowseChildrenPage(container, page, 0, mask, visibleOnly, "bnx-pn:0", start,
                                                               size, listed),
                                  S_OK)
                            << what;
                        // Both counts describe the whole listing and have to be the same on every
                        // page, including an empty one past the end. For the tree node case above
                        // that is 13 in all and 11 titled.
                        EXPECT_EQ(listed.all, whole.size()) << what << " from " << start;
                        EXPECT_EQ(listed.titled, count) << what << " from " << start;
                        const std::string text = Listed(page);
                        // A separator is added only between two non-empty parts, so an empty last
                        // page does not leave a trailing bar.
                        pages += (pages.empty() || text.empty() ? "" : " | ") + text;
                        if (size == 0 || page.size() < size)
                            break;
                    }
                    EXPECT_EQ(pages, titled) << what << " in pages of " << size;
                }
                LibraryObjectMap members;
                ASSERT_EQ(m_browser.GetContainerMembers(container, members, 0, mask, visibleOnly), S_OK) << what;
                uint32_t counted = 0;
                m_browser.ForgetListings();  // counted on their own, not from the listings above
                ASSERT_EQ(m_browser.CountContainerMembers(container, 0, mask, visibleOnly, counted), S_OK) << what;
                EXPECT_EQ(counted, members.size()) << what;
            }
        }
    }
    // SQLite returns non-zero here while in autocommit mode, which means that no transaction is
    // open on this connection.
    EXPECT_NE(sqlite3_get_autocommit(m_library.Handle()), 0) << "no transaction is left open";
}

// Each change to the database is followed by a page request that must already show it, while a
// request without a change in between must not read the rows again. RowListings is the counter
// that tells the two apart.
TEST_F(Browse, KeptRowListingsFollowEveryChangeOfTheLibrary)
{
    const int32_t node = AddNode("Mine", 0);
    std::vector<int32_t> songs;
    for (int i = 0; i < 5; ++i) {
        songs.push_back(AddItem(LibraryKind::Audio, "Song " + std::to_string(i), "/m/" + std::to_string(i) + ".mp3"));
        Link(node, songs.back());
    }
    CPlaylistContainer container = Node(node);
    // Fetches a page of two and returns its titles; the counts come back through the argument.
    // Parent and mask are the same each time, so that repeated calls ask for the same listing.
    const auto page = [&](uint32_t start, CContainerBrowser::ListingCount& listed) {
        LibraryObjectMap map;
        EXPECT_EQ(m_browser.BrowseChildrenPage(&container, map, 0, LibraryKind::All, true, "-1", start, 2, listed), S_OK);
        return Titles(map);
    };
    CContainerBrowser::ListingCount listed;
    EXPECT_EQ(page(0, listed), (std::vector<std::string>{"Song 0", "Song 1"}));
    // Taken after the first page has filled the kept listing, and used as the baseline for both
    // comparisons of the counter.
    const uint64_t reads = m_browser.RowListings();
    EXPECT_EQ(page(4, listed), (std::vector<std::string>{"Song 4"}));
    EXPECT_EQ(m_browser.RowListings(), reads) << "the next page comes from the kept listing";

    // Through the library.
    Link(node, AddItem(LibraryKind::Audio, "Song 5", "/m/5.mp3"));
    EXPECT_EQ(page(4, listed), (std::vector<std::string>{"Song 4", "Song 5"}));
    EXPECT_EQ(listed.titled, 6u);
    // Through another connection: a title emptied, then an item hidden.
    Sql("UPDATE ORVFile SET Title = '' WHERE ID = " + std::to_string(songs[1]));
    EXPECT_EQ(page(0, listed), (std::vector<std::string>{"Song 0", "Song 2"}));
    // The emptied title still belongs to the listing but no longer to the pages: six entries in
    // all, five of them titled. Hiding Song 0 afterwards removes it from both counts.
    EXPECT_EQ(listed.all, 6u);
    EXPECT_EQ(listed.titled, 5u);
    Sql("UPDATE ORVFile SET VisibleInList = 0 WHERE ID = " + std::to_string(songs[0]));
    EXPECT_EQ(page(0, listed), (std::vector<std::string>{"Song 2", "Song 3"}));
    EXPECT_EQ(listed.all, 5u);
    uint32_t members = 0;
    ASSERT_EQ(m_browser.CountContainerMembers(&container, 0, LibraryKind::All, true, members), S_OK);
    // Members are counted with the untitled one included: Song 1, now without a title, and Songs 2
    // to 5.
    EXPECT_EQ(members, 5u);
    // A table dropped is no longer listed from what was kept.
    ASSERT_EQ(m_library.ExecuteSQL("DROP TABLE ORVPlaylist_To_File"), S_OK);
    LibraryObjectMap map;
    // Unlike the unpaged listing, which hands back what it had before the failure, a failed page
    // leaves the map empty.
    EXPECT_EQ(m_browser.BrowseChildrenPage(&container, map, 0, LibraryKind::All, true, "-1", 0, 2, listed), E_UNEXPECTED);
    EXPECT_TRUE(map.empty());
    // Three changes were each followed by a page that had to read again, and the member count and
    // the failed page come on top, so more than three reads are expected after the baseline.
    EXPECT_GT(m_browser.RowListings(), reads + 3);
}

// ---- Disk listings ----

// Media made once per test program: tone.mp3 (no tags), song.mp3 (title "Tagged Song"),
// photo.jpg (64 x 48).
class MediaFiles {
public:
    static const MediaFiles& Get()
    {
        // A local static is built on the first call and lives until the program ends, so the
        // external programs run once and the files stay available to all tests.
        static const MediaFiles media;
        return media;
    }
    fs::path File(const std::string& name) const { return m_dir.path() / name; }
    // Empty when every file was made. Check it before using File, which builds a path without
    // testing that the file exists.
    std::string error;

private:
    MediaFiles()
    {
        namespace tags = zorvan::test::tags;
        // Without both programs nothing is made, and the reason is left in error for the fixture
        // to report.
        if (!zorvan::test::HaveProgram("ffmpeg") || !zorvan::test::HaveProgram("gm")) {
            error = "ffmpeg or gm is missing";
            return;
        }
        // Each later step runs only while error is still empty, so the text kept is that of the
        // first step that failed.
        error = tags::MakeToneMp3(File("tone.mp3"), 0.5);
        if (error.empty())
            error = tags::Ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", "-c:a", "libmp3lame",
                                  "-id3v2_version", "3", "-metadata", "title=Tagged Song", File("song.mp3").string()});
        if (error.empty() && !zorvan::test::MakePicture(File("photo.jpg"), 64, 48))
            error = "gm failed";
    }
    zorvan::test::TempDir m_dir;
};

// Fixture for listings that come from the disk. It adds a watch folder with real files to the
// library, and its tests read DiskListings to see whether a request went to the disk or was
// answered from a kept listing. Ageing a folder or playlist file is what makes its listing
// eligible to be kept.
class BrowseDisk : public LibraryFixture {
protected:
    void SetUp() override
    {
        // Checked before the library is set up, so missing media files fail the test with their
        // reason instead of causing confusing listing errors later.
        ASSERT_TRUE(MediaFiles::Get().error.empty()) << MediaFiles::Get().error;
        LibraryFixture::SetUp();
        // A skip or a fatal failure in the base SetUp merely returns from it, so it has to be
        // tested for here before m_root is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        m_watch = m_root / "Media";
        fs::create_directories(m_watch);
        m_watchNumber = AddWatchFolder(m_watch, "");
    }

    // Stores the folder under its last path component as title and returns the row ID. The
    // traverse value 2 lists the folder's content; 0, used by one test, lists nothing.
    int32_t AddWatchFolder(const fs::path& folder, const std::string& filter, int32_t traverse = 2)
    {
        CWatchFolderContainer container("bnx-wf:", nullptr, folder.filename().string(), folder.string(), "", 0, 5,
                                        traverse, filter);
        EXPECT_EQ(m_library.AddObject(&container, false, false), S_OK);
        return m_library.GetLastInsertID();
    }
    // The stored watch folder as the queries hand it out.
    static CWatchFolderContainer WatchFolder(const fs::path& folder, int32_t number, const std::string& filter,
                                             int32_t traverse = 2)
    {
        // Filter and traverse value must be the ones given to AddWatchFolder, since this object is
        // built from the arguments and not read back from the library.
        return CWatchFolderContainer(CObjectID(number, LibraryKind::WatchFolder, "-1", folder.string()).m_strID,
                                     nullptr, folder.filename().string(), folder.string(), "", 0, 5, traverse, filter);
    }
    CWatchFolderContainer StoredWatchFolder() { return WatchFolder(m_watch, m_watchNumber, ""); }

    // Copies a media file to a path below the watch folder.
    fs::path Place(const std::string& media, const std::string& relative)
    {
        // Missing parent folders are created and an existing file is replaced. Placing a new file
        // also renews the folder's modification time, so a test that needs a kept listing has to
        // call Age afterwards.
        const fs::path target = m_watch / relative;
        fs::create_directories(target.parent_path());
        fs::copy_file(MediaFiles::Get().File(media), target, fs::copy_options::overwrite_existing);
        return target;
    }

    // "Sub" below the watch folder with two sound files and a subfolder, changed an hour ago
    // (settled, so that its listing may be kept).
    std::string SettledSubFolder()
    {
        Place("tone.mp3", "Sub/One.mp3");
        Place("tone.mp3", "Sub/Two.mp3");
        fs::create_directories(m_watch / "Sub/Deeper");
        // Has to come last: the files and the subfolder created above have just set the time of
        // Sub to now. The folder then lists three entries, One, Two and Deeper.
        Age(m_watch / "Sub", 60);
        return (m_watch / "Sub").string();
    }

    std::string Children(CLibraryObject& container)
    {
        LibraryObjectMap map;
        EXPECT_EQ(m_browser.BrowseChildren(&container, map, 0, LibraryKind::All, true, "-1"), S_OK);
        return Listed(map);
    }

    // A playlist-file container stored in the library, as the queries hand it out.
    CPlaylistFileContainer StorePlaylist(const fs::path& file)
    {
        CPlaylistFileContainer container("bnx-pr:", nullptr, file.filename().string(), file.string(), "", 0);
        EXPECT_EQ(m_library.AddObject(&container, false, false), S_OK);
        // Fetched again by row ID because the object built above does not carry the number it was
        // stored under.
        std::unique_ptr<CLibraryObject> stored;
        EXPECT_EQ(m_library.GetObjectByID(m_library.GetLastInsertID(), LibraryKind::PlaylistFile, stored), S_OK);
        EXPECT_TRUE(stored);
        // The cast relies on the lookup having asked for the playlist-file kind. If nothing was
        // found, the unsaved container is returned, so the test carries on and fails through the
        // expectations instead of dereferencing null.
        return stored ? *static_cast<CPlaylistFileContainer*>(stored.get()) : container;
    }

    fs::path m_watch;
    // Stays at -1 until SetUp has stored the watch folder; IDs of its subfolders are built from
    // it.
    int32_t m_watchNumber = -1;
    CContainerBrowser m_browser{m_library};
};

// Covers what a listing of a folder takes in: a file of another type and a subfolder are listed, a
// link without a target is not, and the photo inside Sub is left for Sub's own listing.
TEST_F(BrowseDisk, WatchFolderListsItsFolderFromDisk)
{
    Place("song.mp3", "Song.mp3");
    Place("photo.jpg", "Sub/Photo.jpg");
    zorvan::test::WriteFile(m_watch / "notes.txt", "x");
    fs::create_symlink(m_root / "nowhere.mp3", m_watch / "dangling.mp3");

    CWatchFolderContainer folder = StoredWatchFolder();
    const std::string w = std::to_string(m_watchNumber);
    const std::string prefix = m_watch.string() + "/";
    LibraryObjectMap map;
    ASSERT_EQ(m_browser.BrowseChildren(&folder, map, 0, LibraryKind::All, true, "-1"), S_OK);
    // "Song" comes from the file name although the file carries the title "Tagged Song". In byte
    // order a capital S would sort before n, so the expected order is not plain byte order.
    EXPECT_EQ(Titles(map), (std::vector<std::string>{"notes", "Song", "Sub"})) << Listed(map);
    // A subfolder's ID holds the number of its watch folder and the full path, while a file's ID
    // holds -1 and the path.
    EXPECT_EQ(map[2]->m_strObjectID, "bnx-wc:" + w + ":" + prefix + "Sub");
    EXPECT_EQ(map[1]->m_strObjectID, "bnx-ff:-1:" + prefix + "Song.mp3");
    // The kind of a file found on disk is its media kind combined with the DiskFile flag, so a
    // plain comparison with Audio would fail.
    EXPECT_EQ(map[1]->m_lKind, LibraryKind::Audio | LibraryKind::DiskFile);

    map.clear();
    ASSERT_EQ(m_browser.GetContainerMembers(&folder, map, 0, LibraryKind::All, true), S_OK);
    // In the member list files are titled with their full path, while the subfolder keeps its
    // short name.
    EXPECT_EQ(Titles(map), (std::vector<std::string>{prefix + "notes.txt", prefix + "Song.mp3", "Sub"}));

    // Subfolders are browsed as folders on disk, not through the library's containers.
    CWatchFolderContainer sub("bnx-wc:" + w + ":" + prefix + "Sub", nullptr, "Sub", prefix + "Sub", "", 0, 5, 2, "",
                              LibraryKind::SubFolder);
    EXPECT_EQ(Children(sub), "");
}

TEST_F(BrowseDisk, DiskFolderListingIsTheLibrarysAndIsKept)
{
    const std::string folder = SettledSubFolder();
    const std::string parent = "bnx-wc:" + std::to_string(m_watchNumber) + ":" + folder;

    // The library's own function serves as the reference. It is called past m_browser, so it does
    // not add to the DiskListings counter.
    LibraryObjectMap direct;
    ASSERT_EQ(library::BrowseDiskFolder(m_library, folder, 2, "", direct, m_watchNumber, parent), S_OK);
    ASSERT_EQ(direct.size(), 3u);
    for (int round = 0; round < 3; ++round) {
        LibraryObjectMap map;
        ASSERT_EQ(m_browser.BrowseDiskFolder(folder, 2, "", map, m_watchNumber, parent), S_OK);
        EXPECT_EQ(Listed(map), Listed(direct));
    }
    LibraryObjectMap page;
    uint32_t total = 0;
    // Pages number their entries from 0 again: a page starting at 1 with size 1 holds under key 0
    // what the whole listing holds under key 1. The total still covers all three entries.
    ASSERT_EQ(m_browser.BrowseDiskFolderPage(folder, 2, "", page, m_watchNumber, parent, 1, 1, total), S_OK);
    EXPECT_EQ(total, 3u);
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0]->m_strObjectID, direct[1]->m_strObjectID);
    // Three listings and one page were answered from a single read of the folder.
    EXPECT_EQ(m_browser.DiskListings(), 1u);

    // Another filter is another listing.
    LibraryObjectMap filtered;
    ASSERT_EQ(m_browser.BrowseDiskFolder(folder, 2, ".doc;", filtered, m_watchNumber, parent), S_OK);
    // The filter removes both sound files but does not apply to folders, so Deeper remains. The
    // listing is read separately, as the counter shows below.
    EXPECT_EQ(Titles(filtered), (std::vector<std::string>{"Deeper"}));
    EXPECT_EQ(m_browser.DiskListings(), 2u);
}

// Files of a kept folder listing are kept by name: the entries made again from it carry the
// paths, IDs, titles and extensions the listing made, for names of any length and characters,
// and for a folder named with a trailing slash.
TEST_F(BrowseDisk, EntriesOfAKeptFolderListingAreMadeAsTheListingMadeThem)
{
    // The long name has 204 characters, within the usual limit of 255 bytes for a file name. The
    // others cover non-ASCII letters, spaces, a missing extension and a second dot.
    const std::vector<std::string> names = {"a.mp3", "Ünïcödé name with spaces.mp3",
                                            std::string(200, 'x') + ".mp3", "no extension", "two.dots.ogg"};
    for (const std::string& name : names)
        Place("tone.mp3", "Sub/" + name);
    Age(m_watch / "Sub", 60);
    // The same folder spelled in two ways. Each spelling is read and kept as a listing of its own,
    // which is why the counter ends at 2.
    for (const std::string& folder : {(m_watch / "Sub").string(), (m_watch / "Sub").string() + "/"}) {
        const std::string parent = "bnx-wc:" + std::to_string(m_watchNumber) + ":" + folder;
        LibraryObjectMap direct;
        ASSERT_EQ(library::BrowseDiskFolder(m_library, folder, 2, "", direct, m_watchNumber, parent), S_OK);
        ASSERT_EQ(direct.size(), names.size());
        // Turns each entry into one comparable string of ID, path, title, kind and extension.
        // Entries that are not media items have no extension field and show "-" instead.
        const auto facts = [](const LibraryObjectMap& map) {
            std::vector<std::string> all;
            for (const auto& [key, entry] : map) {
                const auto* item = dynamic_cast<const CMediaItem*>(entry.get());
                all.push_back(entry->m_strObjectID + "|" + entry->m_strPath + "|" + entry->m_strTitle + "|" +
                              std::to_string(entry->m_lKind) + "|" + (item ? item->m_strExtension : "-"));
            }
            return all;
        };
        // The first browse reads the folder and keeps it; the next ones are made from what was kept.
        for (int round = 0; round < 2; ++round) {
            LibraryObjectMap map;
            ASSERT_EQ(m_browser.BrowseDiskFolder(folder, 2, "", map, m_watchNumber, parent), S_OK);
            EXPECT_EQ(facts(map), facts(direct)) << folder << " round " << round;
            LibraryObjectMap page;
            uint32_t total = 0;
            // Start 1 and size 2 make the page's entries 0 and 1 correspond to entries 1 and 2 of
            // the direct listing.
            ASSERT_EQ(m_browser.BrowseDiskFolderPage(folder, 2, "", page, m_watchNumber, parent, 1, 2, total), S_OK);
            ASSERT_EQ(page.size(), 2u);
            EXPECT_EQ(page[0]->m_strPath, direct[1]->m_strPath);
            EXPECT_EQ(page[1]->m_strObjectID, direct[2]->m_strObjectID);
        }
    }
    EXPECT_EQ(m_browser.DiskListings(), 2u);
}

TEST_F(BrowseDisk, CountedFolderKeepsItsCountUntilItChanges)
{
    const std::string folder = SettledSubFolder();
    const std::string parent = "bnx-wc:" + std::to_string(m_watchNumber) + ":" + folder;

    uint32_t count = 0;
    for (int round = 0; round < 3; ++round) {
        // Counting alone reads the folder once and keeps the number but not the entries. That is
        // why the browse further down has to read again, after which its listing answers counts as
        // well.
        ASSERT_EQ(m_browser.CountDiskFolder(folder, 2, "", m_watchNumber, "-1", count), S_OK);
        EXPECT_EQ(count, 3u);
    }
    EXPECT_EQ(m_browser.DiskListings(), 1u) << "counted once while unchanged";

    // A browse of the same folder still lists its entries (the count kept none).
    LibraryObjectMap map;
    ASSERT_EQ(m_browser.BrowseDiskFolder(folder, 2, "", map, m_watchNumber, parent), S_OK);
    EXPECT_EQ(map.size(), 3u);
    ASSERT_EQ(m_browser.CountDiskFolder(folder, 2, "", m_watchNumber, parent, count), S_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(m_browser.DiskListings(), 2u) << "the browse's listing also answers its count";

    // A file added changes the folder: counted again.
    Place("tone.mp3", "Sub/Three.mp3");
    // Thirty minutes instead of sixty gives a time plainly different from the one already kept,
    // yet old enough for the new count to be kept too.
    Age(m_watch / "Sub", 30);
    ASSERT_EQ(m_browser.CountDiskFolder(folder, 2, "", m_watchNumber, "-1", count), S_OK);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(m_browser.DiskListings(), 3u);
}

TEST_F(BrowseDisk, WatchFolderThatIsNotTraversedHasNoChildren)
{
    const fs::path other = m_root / "Other";
    fs::create_directories(other);
    // The folder has a file and an empty filter, so the empty listing below can only result from
    // the traverse value 0.
    zorvan::test::WriteFile(other / "a.doc", "x");
    const int32_t number = AddWatchFolder(other, "", 0);
    CWatchFolderContainer folder = WatchFolder(other, number, "", 0);
    EXPECT_EQ(Children(folder), "");
}

TEST_F(BrowseDisk, PagingThroughALargeFolderReadsItOncePerChange)
{
    // Four digits with leading zeros cover 0 to 4999 and make the order by name equal to the order
    // by number, so entry i can be checked against its own number.
    constexpr int kFiles = 5000;
    char name[32];
    for (int i = 0; i < kFiles; ++i) {
        std::snprintf(name, sizeof name, "Track %04d.doc", i);
        zorvan::test::WriteFile(m_watch / name, "");
    }
    Age(m_watch, 60);
    CWatchFolderContainer folder = StoredWatchFolder();

    // Collects the titles of all pages and stops at the first short one: 5000 files in pages of 10
    // give 500 full pages and then an empty one. The page size must not be 0, since the start
    // would not advance and no page would ever be shorter.
    auto pageThrough = [&](uint32_t pageSize, int expectedTotal) {
        std::vector<std::string> titles;
        for (uint32_t start = 0;; start += pageSize) {
            LibraryObjectMap page;
            uint32_t total = 0;
            EXPECT_EQ(m_browser.BrowseChildrenPage(&folder, page, 0, LibraryKind::All, true, "-1", start, pageSize, total),
                      S_OK);
            EXPECT_EQ(total, static_cast<uint32_t>(expectedTotal));
            for (const auto& title : Titles(page))
                titles.push_back(title);
            if (page.size() < pageSize)
                break;
        }
        return titles;
    };

    const auto titles = pageThrough(10, kFiles);
    ASSERT_EQ(titles.size(), static_cast<size_t>(kFiles));
    // Samples the order at 0, 997, 1994, 2991, 3988 and 4985. Together with the check for
    // duplicates below, this avoids comparing every title.
    for (int i = 0; i < kFiles; i += 997) {
        std::snprintf(name, sizeof name, "Track %04d", i);
        EXPECT_EQ(titles[i], name);
    }
    EXPECT_EQ(std::set<std::string>(titles.begin(), titles.end()).size(), titles.size()) << "each entry once";
    EXPECT_EQ(m_browser.DiskListings(), 1u) << "500 pages, one read of the folder";

    // The whole listing agrees with the pages.
    LibraryObjectMap all;
    ASSERT_EQ(m_browser.BrowseChildren(&folder, all, 0, LibraryKind::All, true, "-1"), S_OK);
    EXPECT_EQ(Titles(all), titles);
    EXPECT_EQ(m_browser.DiskListings(), 1u);

    // A new file changes the folder: the next page reads it again.
    zorvan::test::WriteFile(m_watch / "Track 9999.doc", "");
    Age(m_watch, 30);
    // 5001 files in pages of 100 are fifty full pages and one with a single entry, the new file,
    // which sorts last.
    EXPECT_EQ(pageThrough(100, kFiles + 1).back(), "Track 9999");
    EXPECT_EQ(m_browser.DiskListings(), 2u);

    // A folder changed so recently that a further change could keep its time stamp is read
    // on every request (a time stamp in the future never settles).
    fs::last_write_time(m_watch, fs::file_time_type::clock::now() + std::chrono::minutes(5));
    for (uint32_t start = 0; start < 30; start += 10) {
        LibraryObjectMap page;
        uint32_t total = 0;
        ASSERT_EQ(m_browser.BrowseChildrenPage(&folder, page, 0, LibraryKind::All, true, "-1", start, 10, total), S_OK);
        EXPECT_EQ(page.size(), 10u);
    }
    // Three page requests on the unsettled folder add three reads to the two made before.
    EXPECT_EQ(m_browser.DiskListings(), 5u);
}

TEST_F(BrowseDisk, PlaylistFileListsItsEntriesInsideWatchFolders)
{
    Place("song.mp3", "Song.mp3");
    Place("tone.mp3", "Music/Tone.mp3");
    // The escapes are the UTF-8 bytes of a capital U umlaut. A hex escape runs on as long as hex
    // digits follow, and the dot ends this one.
    Place("photo.jpg", "Music/Bild \xC3\x9C.jpg");
    const fs::path outside = m_root / "Private";
    fs::create_directories(outside);
    fs::copy_file(MediaFiles::Get().File("tone.mp3"), outside / "secret.mp3");
    // The link itself lies inside the watch folder but its target does not. The expected titles
    // leave it out, so it is the target's place that decides.
    fs::create_symlink(outside / "secret.mp3", m_watch / "Music/link.mp3");
    fs::create_symlink(m_watch / "gone.mp3", m_watch / "Music/dangling.mp3");

    const fs::path list = m_watch / "Music/list.m3u8";
    // Of the eleven entries only the first three are expected: two relative paths, resolved from
    // the playlist's own folder, and one absolute path. The rest are outside the watch folder,
    // differ in case from the real name, do not exist, or are a web or drive path. The file begins
    // with a UTF-8 byte order mark, which must not disturb the reading.
    zorvan::test::WriteFile(list, "\xEF\xBB\xBF#EXTM3U\r\n"
                                  "#EXTINF:2,The Testers - Tagged Song\r\n"
                                  "../Song.mp3\r\n"
                                  "Tone.mp3\r\n" +
                                      (m_watch / "Music/Bild \xC3\x9C.jpg").string() + "\r\n" +
                                      (outside / "secret.mp3").string() +
                                      "\r\n"
                                      "link.mp3\r\n"
                                      "dangling.mp3\r\n"
                                      "tone.MP3\r\n"
                                      "missing.mp3\r\n"
                                      "http://example.invalid/stream.mp3\r\n"
                                      "C:\\Music\\Tone.mp3\r\n"
                                      "Music\\Tone.mp3\r\n");
    CPlaylistFileContainer container = StorePlaylist(list);
    LibraryObjectMap map;
    ASSERT_EQ(m_browser.BrowseChildren(&container, map, 0, LibraryKind::All, true, "-1"), S_OK);
    // "Tagged Song" is the tag's title without the artist that the #EXTINF line puts before it.
    // Files without a title tag are named after the file.
    EXPECT_EQ(Titles(map), (std::vector<std::string>{"Tagged Song", "Tone", "Bild \xC3\x9C"})) << Listed(map);
    ASSERT_EQ(map.size(), 3u);
    // The entry's path is joined to the playlist's folder as written, with the ".." left in. Its
    // ID ends after the prefix because the entry is not a stored row.
    EXPECT_EQ(map[0]->m_strPath, (m_watch / "Music/../Song.mp3").string());
    EXPECT_EQ(map[0]->m_strObjectID, "bnx-fa:");

    map.clear();
    ASSERT_EQ(m_browser.GetContainerMembers(&container, map, 0, LibraryKind::All, true), S_OK);
    EXPECT_EQ(map.size(), 3u);

    // PLS lists the same way.
    const fs::path pls = m_root / "Lists/mix.pls";
    // The empty File2 is skipped without ending the list, so File3 still follows. The playlist
    // itself lies outside the watch folder, which does not matter as long as its entries are
    // inside one.
    zorvan::test::WriteFile(pls, "[playlist]\r\nNumberOfEntries=3\r\nFile1=" + (m_watch / "Song.mp3").string() +
                                     "\r\nFile2=\r\nFile3=../Media/Music/Tone.mp3\r\n");
    CPlaylistFileContainer plsContainer = StorePlaylist(pls);
    map.clear();
    ASSERT_EQ(m_browser.BrowseChildren(&plsContainer, map, 0, LibraryKind::All, true, "-1"), S_OK);
    EXPECT_EQ(Titles(map), (std::vector<std::string>{"Tagged Song", "Tone"}));

    // A playlist that cannot be read has no children.
    CPlaylistFileContainer missing("bnx-pr:77", nullptr, "gone", (m_root / "gone.m3u").string());
    EXPECT_EQ(Children(missing), "");
}

TEST_F(BrowseDisk, PlaylistListingIsKeptUntilThePlaylistOrTheWatchFoldersChange)
{
    Place("tone.mp3", "Tone.mp3");
    const fs::path other = m_root / "Other";
    fs::create_directories(other);
    fs::copy_file(MediaFiles::Get().File("tone.mp3"), other / "Far.mp3");
    const int32_t otherNumber = AddWatchFolder(other, "");

    const fs::path list = m_root / "list.m3u";
    zorvan::test::WriteFile(list, "Media/Tone.mp3\nOther/Far.mp3\n");
    // The playlist must look settled, otherwise it would be read on every request and the counter
    // below could not stay at 1.
    Age(list, 60);
    CPlaylistFileContainer container = StorePlaylist(list);
    // Makes sure that there is something to compare, since two empty listings would also be equal
    // on the next line.
    EXPECT_EQ(Children(container).size() > 0, true);
    EXPECT_EQ(Children(container), Children(container));
    EXPECT_EQ(m_browser.DiskListings(), 1u);
    LibraryObjectMap map;
    ASSERT_EQ(m_browser.BrowseChildren(&container, map, 0, LibraryKind::All, true, "-1"), S_OK);
    EXPECT_EQ(Titles(map), (std::vector<std::string>{"Tone", "Far"}));

    // Once its folder is no longer watched, an entry is no longer served.
    CWatchFolderContainer stored = WatchFolder(other, otherNumber, "");
    // The playlist file is left untouched here, so the second read that the counter shows below is
    // caused by the change of the watch folders alone.
    ASSERT_EQ(m_library.DeleteObject(&stored), S_OK);
    map.clear();
    ASSERT_EQ(m_browser.BrowseChildren(&container, map, 0, LibraryKind::All, true, "-1"), S_OK);
    EXPECT_EQ(Titles(map), (std::vector<std::string>{"Tone"}));
    EXPECT_EQ(m_browser.DiskListings(), 2u);

    // An edited playlist is read again.
    zorvan::test::WriteFile(list, "Media/Tone.mp3\nMedia/Tone.mp3\n");
    Age(list, 30);
    map.clear();
    ASSERT_EQ(m_browser.BrowseChildren(&container, map, 0, LibraryKind::All, true, "-1"), S_OK);
    // An entry named twice is listed twice; duplicates in a playlist are not merged.
    EXPECT_EQ(Titles(map), (std::vector<std::string>{"Tone", "Tone"}));
    EXPECT_EQ(m_browser.DiskListings(), 3u);
}

} // namespace
