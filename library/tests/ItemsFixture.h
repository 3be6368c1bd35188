#pragma once
// Media made once per test program with ffmpeg and GraphicsMagick, and per test a new library
// database in a temporary ZORVAN_ROOT with one stored watch folder, <root>/Media.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "library/MediaLibrary.h"
#include "platform/imaging/tests/PictureFixtures.h"
#include "platform/tags/tests/TagFixtures.h"
#include "tests/support/TestSupport.h"

namespace library::test {

namespace fs = std::filesystem;

// The media files, made on first use:
//   song.mp3     2 s tone, ID3v2.3 title "Tagged Song", artist "The Testers", album "Fixtures",
//                genre "Rock", year 2004, track 3, with cover.jpg as its attached picture
//   tone.mp3     2 s tone without tags
//   percent.mp3  title "%41%42 100%"
//   cover.jpg    300 x 300
//   photo.jpg    3000 x 2000 with EXIF artist, copyright, date 2007:06:15 10:20:30, description
//   shot.png     640 x 480
//   clip.mp4     320 x 240 video, 1 s;  clip.mov the same in a QuickTime file
class MediaSet {
public:
    static const MediaSet& Get();
    fs::path File(const std::string& name) const { return m_dir->path() / name; }
    const std::string& Error() const { return m_error; }

private:
    MediaSet();
    static std::string Make(const fs::path& dir);
    std::unique_ptr<zorvan::test::TempDir> m_dir;
    std::string m_error;
};

// The set is made once for every test process of the program (see SharedFixtures) and each
// process works on a copy of its own.
inline MediaSet::MediaSet() : m_dir(std::make_unique<zorvan::test::TempDir>())
{
    if (!zorvan::test::HaveProgram("ffmpeg") || !zorvan::test::HaveProgram("gm")) {
        m_error = "ffmpeg or gm is missing";
        return;
    }
    const fs::path shared = zorvan::test::SharedFixtures("library-media|" + zorvan::test::ProgramStamp(),
                                                         &MediaSet::Make, &m_error);
    std::error_code ec;
    if (!shared.empty())
        fs::copy(shared, m_dir->path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (!shared.empty() && ec)
        m_error = "cannot copy the media set: " + ec.message();
}

inline std::string MediaSet::Make(const fs::path& dir)
{
    using zorvan::test::tags::Ffmpeg;
    std::string error;
    auto fail = [&error](const std::string& what, const std::string& why) {
        if (error.empty() && !why.empty())
            error = what + ": " + why;
    };
    if (!zorvan::test::MakePicture(dir / "cover.jpg", 300, 300, "plasma:"))
        fail("cover.jpg", "gm failed");
    if (!zorvan::test::MakePicture(dir / "photo.jpg", 3000, 2000) ||
        !zorvan::test::AddExif(dir / "photo.jpg", {"Jane Roe", "(c) Jane", "2007:06:15 10:20:30", "A day out"}))
        fail("photo.jpg", "gm failed");
    if (!zorvan::test::MakePicture(dir / "shot.png", 640, 480))
        fail("shot.png", "gm failed");
    const std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=frequency=440:duration=2"};
    const std::vector<std::string> mp3 = {"-ar", "44100", "-ac", "1", "-c:a", "libmp3lame", "-b:a", "128k",
                                          "-id3v2_version", "3"};
    fail("song.mp3",
         Ffmpeg(zorvan::test::tags::Join(
             zorvan::test::tags::Join(tone, {"-i", (dir / "cover.jpg").string(), "-map", "0:a", "-map", "1:v",
                                             "-c:v", "copy", "-disposition:v", "attached_pic"}),
             zorvan::test::tags::Join(
                 zorvan::test::tags::Join(mp3, zorvan::test::tags::MetadataArgs({{"title", "Tagged Song"},
                                                                                  {"artist", "The Testers"},
                                                                                  {"album", "Fixtures"},
                                                                                  {"genre", "Rock"},
                                                                                  {"date", "2004"},
                                                                                  {"track", "3"}})),
                 {(dir / "song.mp3").string()}))));
    fail("tone.mp3", Ffmpeg(zorvan::test::tags::Join(zorvan::test::tags::Join(tone, mp3),
                                                     {(dir / "tone.mp3").string()})));
    fail("percent.mp3",
         Ffmpeg(zorvan::test::tags::Join(
             zorvan::test::tags::Join(tone, mp3),
             zorvan::test::tags::Join(zorvan::test::tags::MetadataArgs({{"title", "%41%42 100%"}}),
                                      {(dir / "percent.mp3").string()}))));
    const std::vector<std::string> video = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=1",
                                            "-c:v", "mpeg4"};
    fail("clip.mp4", Ffmpeg(zorvan::test::tags::Join(video, {(dir / "clip.mp4").string()})));
    fail("clip.mov", Ffmpeg(zorvan::test::tags::Join(video, {(dir / "clip.mov").string()})));
    return error;
}

inline const MediaSet& MediaSet::Get()
{
    static const MediaSet media;
    return media;
}

class ItemsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Media().Error().empty()) << Media().Error();
        if (!zorvan::test::HaveProgram("sqlite3"))
            GTEST_SKIP() << "the sqlite3 program is missing";
        ASSERT_TRUE(m_library.GetDatabasePath(m_dbPath));
        ASSERT_TRUE(m_library.Create(m_dbPath));
        ASSERT_TRUE(m_library.SetPragmas());
        m_watch = m_root / "Media";
        fs::create_directories(m_watch);
        m_watchNumber = AddWatchFolder(m_watch, "");
    }
    void TearDown() override { m_library.Close(); }

    static const MediaSet& Media() { return MediaSet::Get(); }

    // Stores a watch folder; returns its number.
    int32_t AddWatchFolder(const fs::path& folder, const std::string& filter, int32_t traverse = 2)
    {
        CWatchFolderContainer container("bnx-wf:", nullptr, folder.filename().string(), folder.string(),
                                        std::string(), 0, 5, traverse, filter, LibraryKind::WatchFolder);
        EXPECT_EQ(m_library.AddObject(&container, false, false), S_OK);
        return m_library.GetLastInsertID();
    }

    // The stored watch folder as the queries hand it out.
    CWatchFolderContainer WatchFolder(const fs::path& folder, int32_t number, const std::string& filter,
                                      int32_t traverse = 2)
    {
        CObjectID id(number, LibraryKind::WatchFolder, "-1", folder.string());
        return CWatchFolderContainer(id.m_strID, nullptr, folder.filename().string(), folder.string(),
                                     std::string(), 0, 5, traverse, filter, LibraryKind::WatchFolder);
    }

    // Copies a media file into the watch folder (or below it) under a name of the test's choosing.
    fs::path Place(const std::string& media, const std::string& relative)
    {
        const fs::path target = m_watch / relative;
        fs::create_directories(target.parent_path());
        fs::copy_file(Media().File(media), target, fs::copy_options::overwrite_existing);
        return target;
    }

    std::string Sql(const std::string& sql)
    {
        auto result = zorvan::test::Run({"sqlite3", "-batch", m_dbPath, sql});
        EXPECT_EQ(result.exitCode, 0) << sql << "\n" << result.err;
        return result.out;
    }

    zorvan::test::TempRoot m_root;  // first in, last out: the database lives inside it
    CMediaLibrary m_library;
    std::string m_dbPath;
    fs::path m_watch;
    int32_t m_watchNumber = -1;
};

} // namespace library::test
