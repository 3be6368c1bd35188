/*
 * Tests where a media item's thumbnail comes from and how it is stored: a picture embedded in a
 * song, a picture in the song's folder, or the picture file itself. The tests put files in the
 * watched folder, add them through AddFile and follow m_lThumbnailID from the item to its rows in
 * ORVFile and ORVThumbnailData. StoredThumbnail compares those rows with each other and hands back
 * the picture as a file that other tools can examine. The last tests make an insert fail and look
 * at what the item and the tables hold afterwards.
 */
#include "library/Thumbnails.h"

#include <gtest/gtest.h>

#include "library/MediaItemFiles.h"
#include "library/tests/ItemsFixture.h"

using library::test::ItemsFixture;
namespace fs = std::filesystem;

namespace {

// sha1sum's hexadecimal digest as the twenty decimal numbers the library stores.
std::string DecimalOfHex(const std::string& hex)
{
    std::string text;
    // Stopping at 40 digits leaves out the file name that sha1sum prints after the digest. Two
    // digits make one number: "a999" becomes "169 153".
    for (size_t i = 0; i + 1 < hex.size() && i < 40; i += 2) {
        if (!text.empty())
            text += ' ';
        text += std::to_string(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return text;
}

} // namespace

class ThumbnailFixture : public ItemsFixture {
protected:
    void SetUp() override
    {
        ItemsFixture::SetUp();
        m_library.SetLookups(&m_lookups);
    }
    void TearDown() override
    {
        // m_lookups is a member of this class and is destroyed before the members of the base, so
        // the library must let go of the pointer while both still exist.
        m_library.SetLookups(nullptr);
        ItemsFixture::TearDown();
    }

    // Adds the file as the service does: item from the file, then AddObject with its follow-ups.
    std::unique_ptr<CMediaItem> AddFile(const fs::path& file)
    {
        std::unique_ptr<CMediaItem> item;
        // The ASSERT macros return without a value and cannot stand in a function that returns
        // one. A failure is recorded here, and the tests stop themselves when they get a null
        // item.
        EXPECT_EQ(library::CreateItemFromFile(m_library, file.string(), item, true), S_OK) << file;
        if (item) {
            EXPECT_EQ(m_library.AddObject(item.get(), false, false), S_OK) << file;
        }
        return item;
    }

    // The stored thumbnail row of the item, checked against its hash; its bytes in a file.
    fs::path StoredThumbnail(const CMediaItem& item)
    {
        const std::string id = std::to_string(item.m_lThumbnailID);
        // The item in memory and its row must name the same thumbnail; CObjectID takes the row
        // number out of the object ID.
        EXPECT_EQ(Sql("SELECT ThumbnailID FROM ORVFile WHERE ID=" +
                      std::to_string(CObjectID(item.m_strObjectID, false).m_lID) + ";"),
                  id + "\n");
        // The ID in the name keeps the pictures of several items apart within one test.
        const fs::path out = m_root / ("thumbnail" + id);
        // writefile is a function of the sqlite3 shell that writes the blob unchanged, so the sum
        // and the size below are those of the stored bytes.
        Sql("SELECT writefile('" + out.string() + "', Data) FROM ORVThumbnailData WHERE ID=" + id + ";");
        const auto sum = zorvan::test::Run({"sha1sum", out.string()});
        EXPECT_EQ(sum.exitCode, 0);
        EXPECT_EQ(Sql("SELECT Hash FROM ORVThumbnailData WHERE ID=" + id + ";"), DecimalOfHex(sum.out) + "\n");
        EXPECT_EQ(Sql("SELECT DataSize FROM ORVThumbnailData WHERE ID=" + id + ";"),
                  std::to_string(fs::file_size(out)) + "\n");
        return out;
    }

    library::CThumbnailLookups m_lookups;
};

TEST_F(ThumbnailFixture, HashOfThreeBytesIsStoredAsDecimalText)
{
    const uint8_t abc[] = {'a', 'b', 'c'};
    // This is the SHA-1 digest of "abc", which begins a9 99 3e 36. Each byte is written without
    // leading zeros, so the byte 06 appears as 6.
    EXPECT_EQ(library::ThumbnailHash(abc, 3),
              "169 153 62 54 71 6 129 106 186 62 37 113 120 80 194 108 156 208 216 157");
}

TEST_F(ThumbnailFixture, EmbeddedPictureIsStoredAsTheTagReaderGaveIt)
{
    auto item = AddFile(Place("song.mp3", "Album/song.mp3"));
    ASSERT_TRUE(item);
    ASSERT_GT(item->m_lThumbnailID, 0);
    const fs::path stored = StoredThumbnail(*item);
    // Equal bytes mean that an embedded picture is neither scaled nor encoded again, unlike the
    // pictures taken from files in the tests below.
    EXPECT_EQ(zorvan::test::ReadFile(stored), zorvan::test::ReadFile(Media().File("cover.jpg")));

    std::vector<uint8_t> data;
    ASSERT_TRUE(library::GetThumbnailData(m_library, *item, data));
    EXPECT_EQ(std::string(data.begin(), data.end()), zorvan::test::ReadFile(stored));
}

// Folder pictures for an audio file without an embedded one: large, else small, else Folder.jpg.
TEST_F(ThumbnailFixture, FolderArtPrefersLargeThenSmallThenFolderPicture)
{
    // An expected width of 0 stands for no thumbnail.
    struct Case { std::vector<std::pair<std::string, int>> pictures; int expectedWidth; };
    // Distinct sizes tell which picture the thumbnail came from.
    const Case cases[] = {
        {{{"cover_AlbumArt_Large.jpg", 500}, {"AlbumArtSmall.jpg", 120}, {"Folder.jpg", 90}}, 200},
        {{{"AlbumArtSmall.jpg", 120}, {"folder.JPG", 90}}, 120},
        {{{"FOLDER.jpg", 90}}, 90},
        {{{"photo.jpg", 150}, {"albumart.png", 150}}, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case has a folder of its own, or the pictures of an earlier case would be found as
        // well.
        const std::string album = "Album" + std::to_string(n++);
        for (const auto& [name, width] : c.pictures)
            ASSERT_TRUE(zorvan::test::MakePicture(m_watch / album / name, width, width));
        auto item = AddFile(Place("tone.mp3", album + "/track.mp3"));
        ASSERT_TRUE(item);
        if (c.expectedWidth == 0) {
            EXPECT_EQ(item->m_lThumbnailID, -1) << album;
            // The bytes put in first show that the call empties the vector. Having no thumbnail
            // counts as success with no data.
            std::vector<uint8_t> data = {1, 2, 3};
            EXPECT_TRUE(library::GetThumbnailData(m_library, *item, data));
            EXPECT_TRUE(data.empty());
            continue;
        }
        ASSERT_GT(item->m_lThumbnailID, 0) << album;
        const auto facts = zorvan::test::IdentifyPicture(StoredThumbnail(*item));
        // The large picture of 500 x 500 is scaled by 200/500 to fit the box and becomes 200 x
        // 200. Those of 120 and 90 fit already and keep their size.
        EXPECT_EQ(facts.width, c.expectedWidth) << album;
        EXPECT_EQ(facts.height, c.expectedWidth) << album;
    }
}

// Pictures get a thumbnail of themselves that fits 200 x 240 without being enlarged.
TEST_F(ThumbnailFixture, PictureThumbnailsFitTheBoxWithoutEnlarging)
{
    struct Case { const char* name; int width, height, thumbWidth, thumbHeight; };
    // The tighter side sets the scale: 3000 x 2000 is limited by its width, 200/3000, and 2000
    // becomes 133; 1000 x 3000 is limited by its height, 240/3000, and 1000 becomes 80.
    const Case cases[] = {
        {"camera.jpg", 3000, 2000, 200, 133},
        {"tall.png", 1000, 3000, 80, 240},
        {"wide.jpg", 400, 300, 200, 150},
        {"small.jpg", 100, 80, 100, 80},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(zorvan::test::MakePicture(m_watch / c.name, c.width, c.height));
        auto item = AddFile(m_watch / c.name);
        ASSERT_TRUE(item);
        ASSERT_GT(item->m_lThumbnailID, 0) << c.name;
        const auto facts = zorvan::test::IdentifyPicture(StoredThumbnail(*item));
        EXPECT_EQ(facts.width, c.thumbWidth) << c.name;
        EXPECT_EQ(facts.height, c.thumbHeight) << c.name;
        EXPECT_EQ(facts.format, "PNG") << c.name;
    }
}

TEST_F(ThumbnailFixture, VideoGetsNoLocalArtwork)
{
    // An audio file in this folder would get this picture, so the -1 below comes from the item
    // being a video.
    ASSERT_TRUE(zorvan::test::MakePicture(m_watch / "Films" / "Folder.jpg", 50, 50));
    auto item = AddFile(Place("clip.mp4", "Films/clip.mp4"));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->m_lThumbnailID, -1);
}

// For a picture item the data is the picture itself at full size, losslessly re-encoded.
TEST_F(ThumbnailFixture, PictureDataIsThePictureAtFullSize)
{
    ASSERT_TRUE(zorvan::test::MakePicture(m_watch / "p.jpg", 640, 400));
    auto item = AddFile(m_watch / "p.jpg");
    ASSERT_TRUE(item);
    std::vector<uint8_t> data;
    ASSERT_TRUE(library::GetThumbnailData(m_library, *item, data));
    platform::imaging::ImageInfo info;
    ASSERT_EQ(platform::imaging::ReadInfo(data, info), platform::imaging::kSuccess);
    // The thumbnail box would have made this 200 x 125, so the full size shows that the data does
    // not come from the stored thumbnail.
    EXPECT_EQ(info.width, 640);
    EXPECT_EQ(info.height, 400);

    // A picture that went away gives no bytes, which is no failure.
    fs::remove(m_watch / "p.jpg");
    EXPECT_TRUE(library::GetThumbnailData(m_library, *item, data));
    EXPECT_TRUE(data.empty());
}

TEST_F(ThumbnailFixture, CallersBufferIsNeverOverrun)
{
    auto item = AddFile(Place("song.mp3", "song.mp3"));
    ASSERT_TRUE(item);
    const size_t size = fs::file_size(Media().File("cover.jpg"));

    // The 16 spare bytes and the fill value make a write past the end visible.
    std::vector<uint8_t> buffer(size + 16, 0xEE);
    size_t count = 0;
    // One byte too few is refused as a whole, with nothing copied, and count still reports the
    // size that is needed.
    EXPECT_FALSE(library::GetThumbnailData(m_library, *item, buffer.data(), size - 1, count));
    EXPECT_EQ(count, size);
    for (uint8_t byte : buffer)
        ASSERT_EQ(byte, 0xEE) << "bytes were copied into a buffer too small for them";

    EXPECT_TRUE(library::GetThumbnailData(m_library, *item, buffer.data(), size, count));
    EXPECT_EQ(count, size);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + size), zorvan::test::ReadFile(Media().File("cover.jpg")));
    EXPECT_EQ(buffer[size], 0xEE);
}

// A failed insert must not leave the item pointing at whatever row the connection wrote last.
TEST_F(ThumbnailFixture, FailedInsertLeavesTheItemWithoutThumbnail)
{
    // This insert succeeds, so the connection has a last row ID that the failed insert below could
    // wrongly pick up.
    auto first = AddFile(Place("song.mp3", "a/song.mp3"));
    ASSERT_TRUE(first);
    ASSERT_GT(first->m_lThumbnailID, 0);

    ASSERT_EQ(m_library.ExecuteSQL("DROP TABLE ORVThumbnailData"), S_OK);
    auto second = AddFile(Place("song.mp3", "b/song.mp3"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->m_lThumbnailID, -1);
    // IFNULL lets a column that is NULL and one that holds -1 pass alike.
    EXPECT_EQ(Sql("SELECT IFNULL(ThumbnailID, -1) FROM ORVFile WHERE ID=" +
                  std::to_string(CObjectID(second->m_strObjectID, false).m_lID) + ";"),
              "-1\n");

    const uint8_t bytes[] = {1, 2, 3};
    EXPECT_LT(library::InsertThumbnail(m_library, *second, bytes, sizeof bytes), 0);
    EXPECT_EQ(second->m_lThumbnailID, -1);
    EXPECT_LT(library::InsertThumbnail(m_library, *second, nullptr, 0), 0);
}

// When the item's row cannot be rewritten, the new thumbnail row goes again.
TEST_F(ThumbnailFixture, UnstoredItemKeepsNoThumbnailRow)
{
    CMediaItem item;
    item.m_strObjectID = "bnx-fa:";  // never stored: no row to point at the thumbnail
    item.m_lKind = LibraryKind::Audio;
    const uint8_t bytes[] = {1, 2, 3};
    EXPECT_LT(library::InsertThumbnail(m_library, item, bytes, sizeof bytes), 0);
    EXPECT_EQ(item.m_lThumbnailID, -1);
    // The count shows that the failed call took back its own row, as nothing else was added in
    // this test.
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM ORVThumbnailData;"), "0\n");
}
