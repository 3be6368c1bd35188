#include "mediaserver/http/ImageVariants.h"
#include "mediaserver/http/VariantCache.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <map>
#include <thread>

#include "library/MediaItemFiles.h"
#include "library/MediaLibrary.h"
#include "library/Thumbnails.h"
#include "platform/imaging/tests/PictureFixtures.h"
#include "platform/win/Folders.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

class VariantFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!zorvan::test::HaveProgram("gm"))
            GTEST_SKIP() << "GraphicsMagick is missing";
        ASSERT_TRUE(m_library.GetDatabasePath(m_dbPath));
        ASSERT_TRUE(m_library.Create(m_dbPath));
        m_pictures = m_root / "Pictures";
        fs::create_directories(m_pictures);
    }
    void TearDown() override { m_library.Close(); }

    std::unique_ptr<CMediaItem> Picture(const std::string& name, int width, int height)
    {
        const fs::path file = m_pictures / name;
        EXPECT_TRUE(zorvan::test::MakePicture(file, width, height));
        std::unique_ptr<CMediaItem> item;
        EXPECT_EQ(library::CreateItemFromFile(m_library, file.string(), item, true), S_OK) << name;
        return item;
    }

    std::vector<fs::path> TempRenderings()
    {
        std::vector<fs::path> found;
        std::error_code ec;
        for (fs::directory_iterator it(platform::win::GetFolder(platform::win::Folder::Temp), ec), end;
             !ec && it != end; it.increment(ec))
            if (it->path().filename().string().rfind("DIF", 0) == 0)
                found.push_back(it->path());
        return found;
    }

    zorvan::test::TempRoot m_root;
    CMediaLibrary m_library;
    std::string m_dbPath;
    fs::path m_pictures;
};

} // namespace

// Each variant kind renders a file of its size and format, decoded here to prove it.
TEST_F(VariantFixture, VariantKeysRenderTheirSizesAndFormats)
{
    const auto landscape = Picture("landscape.jpg", 1600, 1200);
    const auto portrait = Picture("portrait.jpg", 1200, 1600);
    const auto small = Picture("small.png", 100, 50);
    const auto square = Picture("square.jpg", 300, 300);
    ASSERT_TRUE(landscape && portrait && small && square);

    struct Case { const CMediaItem* item; int32_t kind; int width, height; const char* format; };
    const Case cases[] = {
        {landscape.get(), 0x8002, 640, 480, "JPEG"},
        {portrait.get(), 0x8002, 360, 480, "JPEG"},
        {small.get(), 0x8002, 100, 50, "JPEG"},
        {landscape.get(), 0x8000, 160, 120, "JPEG"},
        {landscape.get(), 0x8003, 1024, 768, "JPEG"},
        {landscape.get(), 0x8004, 1600, 1200, "JPEG"},  // never enlarged
        {square.get(), 0x8005, 48, 48, "JPEG"},
        {square.get(), 0x8006, 120, 120, "JPEG"},
        {square.get(), 0x8007, 48, 48, "PNG"},
        {square.get(), 0x8008, 120, 120, "PNG"},
        {portrait.get(), 0x8009, 120, 160, "PNG"},
        {landscape.get(), 0x9003, 1600, 1200, "JPEG"},  // the item's own size
    };
    for (const Case& c : cases) {
        const std::string file = GetVariantFile(m_library, *c.item, c.kind);
        ASSERT_NE(file, c.item->m_strPath) << std::hex << c.kind;
        const fs::path path(file);
        EXPECT_EQ(path.parent_path(), platform::win::GetFolder(platform::win::Folder::Temp));
        EXPECT_EQ(path.filename().string().substr(0, 3), "DIF");
        EXPECT_EQ(path.extension(), std::string(c.format) == "PNG" ? ".png" : ".jpg");
        const auto facts = zorvan::test::IdentifyPicture(path);
        EXPECT_EQ(facts.width, c.width) << std::hex << c.kind << " of " << c.item->m_strTitle;
        EXPECT_EQ(facts.height, c.height) << std::hex << c.kind << " of " << c.item->m_strTitle;
        EXPECT_EQ(facts.format, c.format) << std::hex << c.kind;
        fs::remove(path);
    }
    EXPECT_TRUE(TempRenderings().empty());
}

TEST_F(VariantFixture, KindsWithoutRenderingGiveNoFile)
{
    const auto picture = Picture("p.jpg", 64, 64);
    ASSERT_TRUE(picture);
    for (int32_t kind : {0x800A, 0x9000, 0x9001, 0x9002, 0x7FFF, 0})
        EXPECT_EQ(GetVariantFile(m_library, *picture, kind), "") << std::hex << kind;
    EXPECT_TRUE(TempRenderings().empty());
}

// An audio item renders from its stored thumbnail; without one it is answered with its own
// file, which stays where it is.
TEST_F(VariantFixture, AudioRendersFromItsThumbnailOrFallsBackToItsFile)
{
    const fs::path song = m_root / "song.mp3";
    zorvan::test::WriteFile(song, "not really audio");
    CMediaItem item;
    item.m_strObjectID = "bnx-fa:";
    item.m_lKind = LibraryKind::Audio;
    item.m_strPath = song.string();
    ASSERT_EQ(m_library.AddObject(&item, false, false), S_OK);

    EXPECT_EQ(GetVariantFile(m_library, item, 0x8000), song.string());
    EXPECT_TRUE(fs::exists(song));
    EXPECT_TRUE(TempRenderings().empty());

    const fs::path cover = m_root / "cover.jpg";
    ASSERT_TRUE(zorvan::test::MakePicture(cover, 300, 200));
    const std::string bytes = zorvan::test::ReadFile(cover);
    ASSERT_EQ(library::InsertThumbnail(m_library, item, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
              S_OK);
    const std::string file = GetVariantFile(m_library, item, 0x8009);
    ASSERT_NE(file, song.string());
    const auto facts = zorvan::test::IdentifyPicture(file);
    EXPECT_EQ(facts.width, 160);
    EXPECT_EQ(facts.height, 106);
    EXPECT_EQ(facts.format, "PNG");
    fs::remove(file);
}

TEST_F(VariantFixture, UnreadablePicturesAndUnwritableTempFallBackToTheOwnFile)
{
    const fs::path broken = m_pictures / "broken.jpg";
    zorvan::test::WriteFile(broken, "garbage");
    CMediaItem item;
    item.m_lKind = LibraryKind::Image;
    item.m_strPath = broken.string();
    EXPECT_EQ(GetVariantFile(m_library, item, 0x8002), broken.string());

    const auto picture = Picture("fine.jpg", 64, 64);
    ASSERT_TRUE(picture);
    const fs::path temp = platform::win::GetFolder(platform::win::Folder::Temp);
    fs::remove_all(temp);
    zorvan::test::WriteFile(temp, "a file where the folder should be");
    EXPECT_EQ(GetVariantFile(m_library, *picture, 0x8002), picture->m_strPath);
    fs::remove(temp);
}

TEST_F(VariantFixture, ConcurrentRequestsGetFilesOfTheirOwn)
{
    const auto picture = Picture("shared.jpg", 800, 600);
    ASSERT_TRUE(picture);
    std::vector<std::string> files(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < files.size(); ++i)
        threads.emplace_back([&, i] { files[i] = GetVariantFile(m_library, *picture, 0x8002); });
    for (auto& thread : threads)
        thread.join();
    std::sort(files.begin(), files.end());
    EXPECT_EQ(std::unique(files.begin(), files.end()), files.end());
    for (const auto& file : files) {
        EXPECT_EQ(zorvan::test::IdentifyPicture(file).width, 640) << file;
        fs::remove(file);
    }
    EXPECT_TRUE(TempRenderings().empty());
}

namespace {

// The renderings the variant cache holds, with their sizes.
std::vector<std::pair<fs::path, uintmax_t>> CachedRenderings()
{
    std::vector<std::pair<fs::path, uintmax_t>> found;
    const fs::path folder = mediaserver::SharedVariantCache()->Folder();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        found.emplace_back(it->path(), it->file_size());
    return found;
}

// Keeps the writes of this process below `bytes` for its life: a write past it fails as on a
// full disk (EFBIG; the signal that would end the process is ignored meanwhile).
class WriteLimit {
public:
    explicit WriteLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~WriteLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_old);
        signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_old{};
    sighandler_t m_oldHandler{};
};

} // namespace

// A repeated request is answered from the kept rendering, under a name of its own each time.
TEST_F(VariantFixture, RepeatedRequestIsAnsweredFromTheCacheUnderANameOfItsOwn)
{
    const auto picture = Picture("kept.jpg", 1600, 1200);
    ASSERT_TRUE(picture);
    const std::string first = GetVariantFile(m_library, *picture, 0x8000);
    ASSERT_NE(first, picture->m_strPath);
    const auto cached = CachedRenderings();
    ASSERT_EQ(cached.size(), 1u);
    const std::string second = GetVariantFile(m_library, *picture, 0x8000);
    ASSERT_NE(second, picture->m_strPath);
    EXPECT_NE(first, second);
    EXPECT_EQ(CachedRenderings().size(), 1u) << "nothing rendered again";
    EXPECT_EQ(zorvan::test::ReadFile(first), zorvan::test::ReadFile(second));
    struct stat kept {}, sent {};
    ASSERT_EQ(::stat(cached[0].first.c_str(), &kept), 0);
    ASSERT_EQ(::stat(second.c_str(), &sent), 0);
    EXPECT_EQ(kept.st_ino, sent.st_ino) << "a new name for the kept file, not a new rendering";
    EXPECT_EQ(zorvan::test::IdentifyPicture(second).width, 160);
    // The caller removes what it was given; the kept rendering stays.
    fs::remove(first);
    fs::remove(second);
    EXPECT_EQ(CachedRenderings().size(), 1u);
    EXPECT_TRUE(TempRenderings().empty());
}

// A file replaced under the same name never gets the old file's rendering.
TEST_F(VariantFixture, ReplacedPictureIsRenderedAgain)
{
    auto picture = Picture("swap.jpg", 1600, 1200);
    ASSERT_TRUE(picture);
    const std::string before = GetVariantFile(m_library, *picture, 0x8002);
    EXPECT_EQ(zorvan::test::IdentifyPicture(before).height, 480);
    fs::remove(before);

    // Replaced by rename, as a copy or an editor's save does; then rewritten in place.
    const fs::path other = m_root / "other.jpg";
    ASSERT_TRUE(zorvan::test::MakePicture(other, 1200, 1600));
    fs::rename(other, picture->m_strPath);
    const std::string after = GetVariantFile(m_library, *picture, 0x8002);
    EXPECT_EQ(zorvan::test::IdentifyPicture(after).width, 360);
    EXPECT_EQ(zorvan::test::IdentifyPicture(after).height, 480);
    fs::remove(after);

    ASSERT_TRUE(zorvan::test::MakePicture(other, 800, 800));
    zorvan::test::WriteFile(picture->m_strPath, zorvan::test::ReadFile(other));
    const std::string rewritten = GetVariantFile(m_library, *picture, 0x8002);
    EXPECT_EQ(zorvan::test::IdentifyPicture(rewritten).width, 480);
    EXPECT_EQ(zorvan::test::IdentifyPicture(rewritten).height, 480);
    fs::remove(rewritten);
}

TEST_F(VariantFixture, CacheStaysWithinItsByteCap)
{
    constexpr uint64_t kCap = 40 * 1024;
    mediaserver::SetSharedVariantCacheByteCap(kCap);
    std::vector<std::unique_ptr<CMediaItem>> pictures;
    for (int i = 0; i < 6; ++i) {
        pictures.push_back(Picture("p" + std::to_string(i) + ".jpg", 900, 700));
        ASSERT_TRUE(pictures.back());
        for (int32_t kind : {0x8000, 0x8002, 0x8008}) {
            const std::string file = GetVariantFile(m_library, *pictures.back(), kind);
            EXPECT_NE(file, pictures.back()->m_strPath);
            fs::remove(file);
            uintmax_t total = 0;
            for (const auto& [path, size] : CachedRenderings())
                total += size;
            EXPECT_LE(total, kCap);
        }
    }
    EXPECT_FALSE(CachedRenderings().empty());
    mediaserver::SetSharedVariantCacheByteCap(0);
}

// After a request the cache could not answer, the pictures that follow in the folder are
// rendered ahead (regular files of the same extension only, as many as the threads allow); a
// request that finds one of them extends it by as many again, and a picture replaced after it
// was rendered ahead is rendered anew.
TEST_F(VariantFixture, FollowingPicturesAreRenderedAheadAndNeverServedStale)
{
    SetPictureReadAhead(1);  // two pictures ahead
    struct Off {
        ~Off()
        {
            WaitForPictureReadAhead();
            SetPictureReadAhead(0);
        }
    } off;
    const fs::path outside = m_root / "outside.jpg";
    ASSERT_TRUE(zorvan::test::MakePicture(outside, 800, 600, "xc:red"));
    fs::create_symlink(outside, m_pictures / "p1.jpg");
    std::map<std::string, std::unique_ptr<CMediaItem>> items;
    for (const char* name : {"p0.jpg", "p2.jpg", "p3.png", "p4.jpg", "p5.jpg", "p6.jpg"}) {
        items[name] = Picture(name, 800, 600);
        ASSERT_TRUE(items[name]);
    }
    // Whether the cache keeps a JPEG_TN rendering of the file as it is now.
    auto kept = [](const fs::path& file) {
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0)
            return false;
        const ImageVariant* variant = FindImageVariant(0x8000);
        mediaserver::VariantKey key;
        key.device = info.st_dev;
        key.inode = info.st_ino;
        key.size = info.st_size;
        key.modified = int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
        key.width = variant->width;
        key.height = variant->height;
        key.quality = variant->quality;
        return mediaserver::SharedVariantCache()->Has(key);
    };

    const std::string first = GetVariantFile(m_library, *items["p0.jpg"], 0x8000);
    ASSERT_NE(first, items["p0.jpg"]->m_strPath);
    fs::remove(first);
    WaitForPictureReadAhead();
    // p0 itself, then p2 and p4: the link and the PNG are passed over.
    EXPECT_TRUE(kept(m_pictures / "p2.jpg"));
    EXPECT_TRUE(kept(m_pictures / "p4.jpg"));
    EXPECT_FALSE(kept(outside));
    EXPECT_EQ(CachedRenderings().size(), 3u);

    const size_t before = CachedRenderings().size();
    const std::string found = GetVariantFile(m_library, *items["p2.jpg"], 0x8000);
    EXPECT_EQ(zorvan::test::IdentifyPicture(found).width, 160);
    fs::remove(found);
    WaitForPictureReadAhead();
    EXPECT_TRUE(kept(m_pictures / "p5.jpg")) << "found ahead: goes on";
    EXPECT_FALSE(kept(m_pictures / "p6.jpg")) << "two ahead, not the whole folder";
    EXPECT_EQ(CachedRenderings().size(), before + 1);

    // p4 replaced by a blue picture after it was rendered ahead.
    const fs::path blue = m_root / "blue.jpg";
    ASSERT_TRUE(zorvan::test::MakePicture(blue, 800, 600, "xc:blue"));
    fs::rename(blue, items["p4.jpg"]->m_strPath);
    const std::string replaced = GetVariantFile(m_library, *items["p4.jpg"], 0x8000);
    ASSERT_NE(replaced, items["p4.jpg"]->m_strPath);
    const long colour = zorvan::test::MiddleColour(replaced);
    EXPECT_TRUE((colour & 0xFF) > 200 && (colour >> 16 & 0xFF) < 60) << std::hex << colour;
    fs::remove(replaced);

    // A screen-sized rendering is made for itself alone.
    const size_t count = CachedRenderings().size();
    const std::string large = GetVariantFile(m_library, *items["p0.jpg"], 0x8003);
    ASSERT_NE(large, items["p0.jpg"]->m_strPath);
    fs::remove(large);
    WaitForPictureReadAhead();
    EXPECT_EQ(CachedRenderings().size(), count + 1);
    EXPECT_TRUE(TempRenderings().empty());
}

// With the disk full a rendering falls back to the item's own file and leaves no part behind.
TEST_F(VariantFixture, FullDiskFallsBackToTheOwnFileAndLeavesNoPartialFile)
{
    const auto picture = Picture("full.jpg", 1600, 1200);
    ASSERT_TRUE(picture);
    (void)mediaserver::SharedVariantCache()->Bytes();  // the folder exists before the disk fills
    {
        WriteLimit full(64);
        EXPECT_EQ(GetVariantFile(m_library, *picture, 0x8002), picture->m_strPath);
    }
    EXPECT_TRUE(CachedRenderings().empty());
    EXPECT_TRUE(TempRenderings().empty());
    // Once there is room again it renders.
    const std::string file = GetVariantFile(m_library, *picture, 0x8002);
    EXPECT_EQ(zorvan::test::IdentifyPicture(file).width, 640);
    fs::remove(file);
}

// A camera's thumbnail inside a photo stands in for decoding the photo when it is at least as
// large as the rendering and of the photo's shape; a smaller one is never enlarged, and one
// of another shape (letterboxed) is not used.
TEST_F(VariantFixture, CameraThumbnailIsUsedOnlyWhenLargeEnoughAndOfThePhotosShape)
{
    const struct {
        int width, height;  // of the thumbnail in a red 1600x1200 photo
        int32_t variant;
        bool used;
    } cases[] = {
        {160, 120, 0x8000, true},    // JPEG_TN, 160x120 for this photo
        {640, 480, 0x8002, true},    // JPEG_SM
        {640, 480, 0x8003, false},   // JPEG_MED would need 1024x768: not enlarged
        {80, 60, 0x8000, false},     // smaller than JPEG_TN
        {160, 160, 0x8000, false},   // square: the camera letterboxed it
        {160, 120, 0x8009, true},    // PNG_TN
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " for " << std::hex << c.variant);
        const fs::path thumbnail = m_root / "thumbnail.jpg";
        ASSERT_TRUE(zorvan::test::MakePicture(thumbnail, c.width, c.height, "xc:blue"));
        const fs::path photo = m_pictures / ("camera" + std::to_string(++number) + ".jpg");
        ASSERT_TRUE(zorvan::test::MakePicture(photo, 1600, 1200, "xc:red"));
        ASSERT_TRUE(zorvan::test::AddExifThumbnail(photo, zorvan::test::ReadFile(thumbnail)));
        std::unique_ptr<CMediaItem> item;
        ASSERT_EQ(library::CreateItemFromFile(m_library, photo.string(), item, true), S_OK);
        ASSERT_EQ(item->m_lWidth, 1600);

        const std::string rendered = GetVariantFile(m_library, *item, c.variant);
        ASSERT_NE(rendered, item->m_strPath);
        const ImageVariant* variant = FindImageVariant(c.variant);
        const zorvan::test::PictureFacts facts = zorvan::test::IdentifyPicture(rendered);
        EXPECT_EQ(facts.width, std::min(variant->width, variant->height * 4 / 3));
        EXPECT_EQ(facts.height, facts.width * 3 / 4);
        const long colour = zorvan::test::MiddleColour(rendered);
        ASSERT_GE(colour, 0);
        const long red = colour >> 16 & 0xFF, blue = colour & 0xFF;
        if (c.used)
            EXPECT_TRUE(blue > 200 && red < 60) << std::hex << colour;
        else
            EXPECT_TRUE(red > 200 && blue < 60) << std::hex << colour;
        fs::remove(rendered);
    }
}
