#include "library/TagReaderProcesses.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "library/MediaItemFiles.h"
#include "library/PictureWork.h"
#include "library/TagCache.h"
#include "library/tests/ItemsFixture.h"
#include "platform/tags/Tagwell.h"

using library::test::ItemsFixture;
namespace fs = std::filesystem;

namespace {

constexpr const char* kChildMark = "ZORVAN_TEST_TAG_READER_CHILD";

// This test program started as a helper: it serves reads on descriptor 3 and ends.
TEST(TagReaderChild, Serves)
{
    if (!std::getenv(kChildMark))
        GTEST_SKIP() << "runs only as the helper of the tests below";
    std::_Exit(library::ServeTagReads(3));
}

// Helpers in use for one test: this program, running the test above.
class HelperProcesses {
public:
    explicit HelperProcesses(std::vector<std::string> command)
    {
        setenv(kChildMark, "1", 1);
        library::UseTagReaderProcesses(std::move(command));
    }
    HelperProcesses() : HelperProcesses({"/proc/self/exe", "--gtest_filter=TagReaderChild.Serves"}) {}
    ~HelperProcesses()
    {
        library::UseTagReaderProcesses({});
        library::EndIdleTagReaders();
        unsetenv(kChildMark);
    }
};

class TagReaderProcesses : public ItemsFixture {
protected:
    CMediaItem Listed(const fs::path& file)
    {
        CMediaItem item;
        item.m_strPath = file.string();
        item.m_lKind = m_library.GetTypeFromExtension(item.m_strPath) | LibraryKind::DiskFile;
        item.m_strTitle = library::ListedTitleOf(file.filename().string());
        item.m_strExtension = library::ListedExtensionOf(file.filename().string());
        item.m_bFactsPending = true;
        return item;
    }

    // What reading the file here makes of it, as a tag cache record.
    std::string ReadHere(const fs::path& file)
    {
        CMediaItem item = Listed(file);
        tagwell::CMetaDataManager reader;
        const bool failed = library::ReadMetaData(item, reader, true) < 0;
        return library::TagCache::EncodeRecord(item, failed);
    }
};

} // namespace

// Every kind of file comes back from a helper with the facts a read in this process finds,
// a file that cannot be read as what its name says included; one request carries them all.
TEST_F(TagReaderProcesses, HelperFindsWhatThisProcessFinds)
{
    std::vector<fs::path> files;
    for (const char* name : {"song.mp3", "tone.mp3", "photo.jpg", "shot.png", "clip.mp4", "clip.mov"})
        files.push_back(Place(name, name));
    files.push_back(m_watch / "damaged.jpg");
    std::ofstream(files.back(), std::ios::binary) << "\xFF\xD8\xFF\xE0 not the rest of a picture";

    std::vector<std::string> expected;
    for (const fs::path& file : files)
        expected.push_back(ReadHere(file));

    HelperProcesses helpers;
    library::SharedTagCache().Clear();
    std::vector<CMediaItem> items;
    for (const fs::path& file : files)
        items.push_back(Listed(file));
    std::vector<CMediaItem*> pointers;
    for (CMediaItem& item : items)
        pointers.push_back(&item);
    const std::vector<bool> resolved = library::ResolveListedItems(pointers);

    for (size_t i = 0; i < files.size(); ++i) {
        const bool damaged = files[i].filename() == "damaged.jpg";
        EXPECT_EQ(resolved[i], !damaged) << files[i];
        EXPECT_EQ(items[i].m_bFactsPending, damaged) << files[i];
        EXPECT_EQ(library::TagCache::EncodeRecord(items[i], damaged), expected[i]) << files[i];
        EXPECT_EQ(items[i].m_strTitle, Listed(files[i]).m_strTitle) << "the listing's title stays";
    }
    EXPECT_EQ(items[0].m_strArtist, "The Testers");
    EXPECT_EQ(items[2].m_lWidth, 3000);
    EXPECT_EQ(library::SharedTagCache().Entries(), files.size()) << "each answer is kept, the failure too";
}

// A helper that ends without answering (as one that crashes on a file would) costs the files
// of that request their place in the answer, but nothing is remembered about them: a helper
// that works reads them next time.
TEST_F(TagReaderProcesses, FilesNoHelperAnsweredForAreLeftOutAndNotRemembered)
{
    const fs::path song = Place("song.mp3", "song.mp3");
    library::SharedTagCache().Clear();
    {
        HelperProcesses silent({"/bin/true"});
        CMediaItem item = Listed(song);
        EXPECT_FALSE(library::ResolveListedItems({&item})[0]);
        EXPECT_FALSE(library::ReadInTagReaderProcess({&item}).has_value());
        EXPECT_FALSE(library::ResolveListedItem(item));
        EXPECT_EQ(library::SharedTagCache().Entries(), 0u);
    }
    {
        HelperProcesses missing({(m_watch / "no such program").string()});
        CMediaItem item = Listed(song);
        EXPECT_FALSE(library::ResolveListedItems({&item})[0]);
    }
    HelperProcesses helpers;
    CMediaItem item = Listed(song);
    EXPECT_TRUE(library::ResolveListedItem(item));
    EXPECT_EQ(item.m_strArtist, "The Testers");
    EXPECT_EQ(library::SharedTagCache().Entries(), 1u);
}

// Reads from more threads than there are helpers share them; every answer is the right file's.
TEST_F(TagReaderProcesses, ConcurrentReadersShareTheHelpers)
{
    const fs::path song = Place("song.mp3", "song.mp3");
    const fs::path photo = Place("photo.jpg", "photo.jpg");
    HelperProcesses helpers;
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (size_t t = 0; t < wrong.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                CMediaItem a = Listed(song);
                CMediaItem b = Listed(photo);
                const auto records = library::ReadInTagReaderProcess({&a, &b});
                bool failed = false;
                if (!records || !library::TagCache::DecodeRecord((*records)[0], a, failed)
                    || !library::TagCache::DecodeRecord((*records)[1], b, failed) || a.m_strArtist != "The Testers"
                    || b.m_lWidth != 3000)
                    ++wrong[t];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (size_t t = 0; t < wrong.size(); ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

namespace {

std::vector<uint8_t> BytesOf(const fs::path& file)
{
    const std::string text = zorvan::test::ReadFile(file);
    return {text.begin(), text.end()};
}

// Everything the picture work and a whole-file read give, in this process or a helper's.
struct PictureWorkResults {
    library::RenderOutcome fileOutcome{};
    std::vector<uint8_t> fromFile;
    library::FileState state;
    library::RenderOutcome damagedOutcome{};
    bool bytesRendered = false;
    std::vector<uint8_t> fromBytes;
    bool factsRead = false;
    platform::imaging::ImageInfo facts;
    std::vector<uint8_t> thumbnail;
    std::vector<uint8_t> stored;
    std::vector<uint8_t> storedFromBytes;
    HRESULT songRead = E_FAIL;
    std::string songTitle, songArtist;
    size_t songPictureBytes = 0;
    HRESULT damagedRead = S_OK;
};

} // namespace

// Pictures rendered, looked at and stored by a helper are, byte for byte, what this process
// makes of them; a whole-file read gives the tags' title and the embedded picture too.
TEST_F(TagReaderProcesses, PictureWorkInAHelperGivesWhatThisProcessGives)
{
    const fs::path photo = Place("photo.jpg", "photo.jpg");
    const fs::path cover = Place("cover.jpg", "cover.jpg");
    const fs::path song = Place("song.mp3", "song.mp3");
    const fs::path damaged = m_watch / "damaged.jpg";
    std::ofstream(damaged, std::ios::binary) << "\xFF\xD8\xFF\xE0 not the rest of a picture";
    const std::vector<uint8_t> coverBytes = BytesOf(cover);
    const library::PictureVariant small{160, 160, false, 90};

    auto run = [&] {
        PictureWorkResults r;
        r.fileOutcome = library::RenderPictureFile(photo.string(), small, r.fromFile, r.state);
        std::vector<uint8_t> none;
        library::FileState ignored;
        r.damagedOutcome = library::RenderPictureFile(damaged.string(), small, none, ignored);
        r.bytesRendered = library::RenderPictureBytes(coverBytes, {48, 48, true, 0}, r.fromBytes);
        r.factsRead = library::PictureFactsOf(coverBytes, r.facts);
        r.thumbnail = library::StoredThumbnailOf(photo.string(), {200, 240});
        r.stored = library::StoredPictureOf(cover.string(), 1);
        r.storedFromBytes = library::StoredPictureOf(coverBytes, 0);
        std::unique_ptr<CMediaItem> item;
        r.songRead = library::CreateItemFromFile(m_library, song.string(), item, true);
        if (item) {
            r.songTitle = item->m_strTitle;
            r.songArtist = item->m_strArtist;
            r.songPictureBytes = item->m_PictureData.size();
        }
        r.damagedRead = library::CreateItemFromFile(m_library, damaged.string(), item, true);
        return r;
    };
    const PictureWorkResults here = run();
    ASSERT_EQ(here.fileOutcome, library::RenderOutcome::Rendered);
    EXPECT_EQ(here.damagedOutcome, library::RenderOutcome::Undecodable);
    EXPECT_TRUE(here.bytesRendered);
    EXPECT_TRUE(here.factsRead);
    EXPECT_EQ(here.facts.width, 300);
    EXPECT_FALSE(here.thumbnail.empty());
    EXPECT_FALSE(here.stored.empty());
    EXPECT_FALSE(here.storedFromBytes.empty());
    EXPECT_EQ(here.songTitle, "Tagged Song");
    EXPECT_GT(here.songPictureBytes, 0u);
    EXPECT_LT(here.damagedRead, 0);

    HelperProcesses helpers;
    const PictureWorkResults there = run();
    EXPECT_EQ(there.fileOutcome, here.fileOutcome);
    EXPECT_EQ(there.fromFile, here.fromFile);
    EXPECT_EQ(there.state, here.state);
    EXPECT_EQ(there.damagedOutcome, here.damagedOutcome);
    EXPECT_EQ(there.bytesRendered, here.bytesRendered);
    EXPECT_EQ(there.fromBytes, here.fromBytes);
    EXPECT_EQ(there.factsRead, here.factsRead);
    EXPECT_EQ(there.facts.width, here.facts.width);
    EXPECT_EQ(there.facts.height, here.facts.height);
    EXPECT_EQ(there.facts.bitsPerPixel, here.facts.bitsPerPixel);
    EXPECT_EQ(there.thumbnail, here.thumbnail);
    EXPECT_EQ(there.stored, here.stored);
    EXPECT_EQ(there.storedFromBytes, here.storedFromBytes);
    EXPECT_EQ(there.songRead, S_OK);
    EXPECT_EQ(there.songTitle, here.songTitle);
    EXPECT_EQ(there.songArtist, "The Testers");
    EXPECT_EQ(there.songPictureBytes, here.songPictureBytes);
    EXPECT_LT(there.damagedRead, 0);
}

// Without a helper's answer (one that ends at once, as one crashing on the picture would) the
// work fails as a picture that cannot be read does; it is never done in this process instead.
TEST_F(TagReaderProcesses, PictureWorkNoHelperAnsweredForFails)
{
    const fs::path photo = Place("photo.jpg", "photo.jpg");
    const fs::path song = Place("song.mp3", "song.mp3");
    const std::vector<uint8_t> bytes = BytesOf(photo);
    HelperProcesses silent({"/bin/true"});
    std::vector<uint8_t> out;
    library::FileState state;
    EXPECT_EQ(library::RenderPictureFile(photo.string(), {160, 160, false, 90}, out, state),
              library::RenderOutcome::Unreadable);
    EXPECT_FALSE(library::RenderPictureBytes(bytes, {160, 160, false, 90}, out));
    platform::imaging::ImageInfo info;
    EXPECT_FALSE(library::PictureFactsOf(bytes, info));
    EXPECT_TRUE(library::StoredThumbnailOf(photo.string(), {200, 240}).empty());
    EXPECT_TRUE(library::StoredPictureOf(photo.string(), 1).empty());
    EXPECT_TRUE(library::StoredPictureOf(bytes, 0).empty());
    std::unique_ptr<CMediaItem> item;
    EXPECT_LT(library::CreateItemFromFile(m_library, song.string(), item, true), 0);
    EXPECT_EQ(item, nullptr);
}
