// The manager: which reader an extension gets, and the life of the current reader.
#include <gtest/gtest.h>

#include "foundation/tags/MetaDataMP3.h"
#include "foundation/tags/MetaDataManager.h"
#include "foundation/tags/MetaDataQT.h"
#include "foundation/tags/MetaDataWM.h"
#include "platform/tags/tests/TagFixtures.h"
#include "tests/support/TestSupport.h"

using namespace zorvan::test;

TEST(MetaDataManager, FileTypeByExtension)
{
    struct Case {
        const char* path;
        int type;
    };
    const Case cases[] = {
        {"/music/a.mp3", 1}, {"/music/a.MP3", 0},  {"/music/a.Mp3", 0},   {"a.qt", 2},
        {"a.mov", 2},        {"a.m4v", 2},         {"/x/a.m4a", 2},       {"a.rm", 3},
        {"a.asf", 4},        {"a.wma", 4},         {"a.wmv", 4},          {"a.WMA", 0},
        {"a.mp4", 0},        {"a.ogg", 0},         {"a", 0},              {"", 0},
        {"/music.mp3/a", 0}, {"/music/a.b.mp3", 1}, {"/music/a.mp3.txt", 0}, {".mp3", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CMetaDataManager::GetFileType(c.path), c.type) << c.path;
}

TEST(MetaDataManager, PicksTheReaderAndKeepsOnlyTheLast)
{
    TempDir dir;
    ASSERT_EQ(tags::MakeToneMp3(dir / "song.mp3", 1), "");
    std::filesystem::copy_file(dir / "song.mp3", dir / "SONG.MP3");
    ASSERT_EQ(tags::Ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "ac3",
                            (dir / "real.rm").string()}),
              "");
    WriteFile(dir / "tagged.rm", tags::Tag(3, tags::Frame(3, "TIT2", tags::TextBody("Real Title")))
                                     + ReadFile(dir / "real.rm"));

    CMetaDataManager manager(0);
    EXPECT_EQ(manager.GetMetaData(), nullptr);
    EXPECT_EQ(manager.ReadMetaData((dir / "song.mp3").string()), platform::com::S_OK);
    ASSERT_NE(dynamic_cast<CMetaDataMP3*>(manager.GetMetaData()), nullptr);
    EXPECT_EQ(manager.GetMetaData()->path, (dir / "song.mp3").string());

    // Capitals are refused, and the previous reader is gone.
    EXPECT_EQ(manager.ReadMetaData((dir / "SONG.MP3").string()), platform::com::E_INVALIDARG);
    EXPECT_EQ(manager.GetMetaData(), nullptr);

    // RealMedia goes to the ID3 reader, which yields only the ID3 tags the file carries: none
    // (a failure, as for any file in which it finds nothing), or a prepended tag's frames.
    EXPECT_EQ(manager.ReadMetaData((dir / "real.rm").string()), platform::com::E_FAIL);
    ASSERT_NE(dynamic_cast<CMetaDataMP3*>(manager.GetMetaData()), nullptr);
    EXPECT_EQ(manager.GetMetaData()->bitRate, 0);
    EXPECT_EQ(manager.ReadMetaData((dir / "tagged.rm").string()), platform::com::S_OK);
    EXPECT_EQ(manager.GetMetaData()->title, "Real Title");
    EXPECT_EQ(manager.GetMetaData()->bitRate, 0); // AC-3 is no MPEG audio

    // A failed read still leaves its reader current, with an empty record.
    EXPECT_EQ(manager.ReadMetaData((dir / "none.m4a").string()), platform::com::E_UNEXPECTED);
    ASSERT_NE(dynamic_cast<CMetaDataQT*>(manager.GetMetaData()), nullptr);
    EXPECT_EQ(manager.GetMetaData()->title, "");
    EXPECT_EQ(manager.ReadMetaData((dir / "none.wma").string()), platform::tags::kWmFileNotFound);
    EXPECT_NE(dynamic_cast<CMetaDataWM*>(manager.GetMetaData()), nullptr);
}
