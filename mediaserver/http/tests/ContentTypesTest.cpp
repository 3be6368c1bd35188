/*
 * Checks how a file's extension becomes a MIME type, from the single sources up to the combined
 * look-up. The first tests take the built-in table and the mime.types reader alone; the later ones
 * drive FindContentType, which puts registry values ahead of both. Those later tests write their
 * own registry values under a TempRoot before asking. Expectations that depend on the machine's
 * own mime.types are read from that file at run time rather than fixed.
 */
#include "mediaserver/http/ContentTypes.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/win/Registry.h"
#include "tests/support/TestSupport.h"

using platform::win::Hive;
using platform::win::Registry;
using platform::win::RegValue;

// The table matches the exact text: ".MP3" finds nothing although ".mp3" does, and "mp3" without
// its dot finds nothing either. Unknown and empty extensions give an empty string, not an error.
TEST(ContentTypeTable, BuiltInTypesByExactExtension)
{
    struct Case { const char* extension; const char* type; };
    const Case cases[] = {
        {".m2ts", "video/vnd.dlna.mpeg-tts"}, {".mpg", "video/mpg"}, {".mpeg", "video/mpeg"},
        {".mp3", "audio/mpeg"},               {".MP3", ""},          {".flac", "audio/flac"},
        {".divx", "video/avi"},               {".jpe", "image/jpeg"}, {".png", "image/png"},
        {".thm", "image/thm"},                {".cgm", "image/cgmComputer"}, {".wma", "audio/x-ms-wma"},
        {".3gp", "audio/3gpp"},               {".xyz", ""},          {"", ""},
        {"mp3", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LookupContentType(c.extension), c.type) << c.extension;
}

TEST(ContentTypeTable, FirstUseFromSeveralThreadsFillsItOnce)
{
    std::vector<std::thread> threads;
    std::vector<std::string> answers(8);
    // Each thread writes only its own element, and the vector is never resized meanwhile, so the
    // answers need no lock. The index is captured by value because the loop goes on changing it.
    for (size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&answers, i] { answers[i] = LookupContentType(".avi"); });
    for (auto& thread : threads)
        thread.join();
    for (const auto& answer : answers)
        EXPECT_EQ(answer, "video/avi");
}

TEST(ContentTypeTable, ReadsMimeTypesFiles)
{
    zorvan::test::TempDir dir;
    // Each line covers one parsing rule: words in a comment are no extensions, tabs and spaces
    // both separate, "MP3" is stored as ".mp3", and its second type is ignored. A type without a
    // slash is skipped, and a type without extensions adds nothing.
    zorvan::test::WriteFile(dir / "mime.types",
                            "# comment line mp3\n"
                            "audio/mpeg\t\tmpga MP3 mp2\n"
                            "audio/x-other mp3   # later: the first one wins\n"
                            "not-a-type foo\n"
                            "video/x-matroska mkv\n"
                            "application/empty\n");
    const auto types = ReadMimeTypes(dir / "mime.types");
    EXPECT_EQ(types.at(".mp3"), "audio/mpeg");
    EXPECT_EQ(types.at(".mpga"), "audio/mpeg");
    EXPECT_EQ(types.at(".mkv"), "video/x-matroska");
    EXPECT_EQ(types.count(".foo"), 0u);
    EXPECT_EQ(types.count(".comment"), 0u);
    EXPECT_TRUE(ReadMimeTypes(dir / "missing").empty());
}

// Registry first (any case), then the system table where the hive has no key, then the
// built-in table.
TEST(FindContentType, RegistryThenSystemTableThenBuiltInTable)
{
    zorvan::test::TempRoot root;
    // The values cover a plain string, an expandable string, a number, a key without "Content
    // Type" and a subkey. The subkey is there so that an extension wrongly used as a key path
    // would find "audio/sub".
    ASSERT_EQ(Registry::SetValue(Hive::ClassesRoot, ".mp3", "Content Type", RegValue::String("audio/x-custom")), 0);
    ASSERT_EQ(Registry::SetValue(Hive::ClassesRoot, ".ogg", "Content Type",
                                 RegValue::String("audio/x-expand", platform::win::REG_EXPAND_SZ)), 0);
    ASSERT_EQ(Registry::SetValue(Hive::ClassesRoot, ".m2ts", "Content Type", RegValue::Dword(5)), 0);
    ASSERT_EQ(Registry::SetValue(Hive::ClassesRoot, ".avi", "PerceivedType", RegValue::String("video")), 0);
    ASSERT_EQ(Registry::SetValue(Hive::ClassesRoot, ".mp3\\Sub", "Content Type", RegValue::String("audio/sub")), 0);

    // The system table differs between machines, so the expected .mpg type comes from it when
    // listed and from the built-in table otherwise.
    const auto system = ReadMimeTypes("/etc/mime.types");
    const std::string systemMpg = system.count(".mpg") ? system.at(".mpg") : "video/mpg";
    const std::string systemMkv = system.count(".mkv") ? system.at(".mkv") : "";

    struct Case { const char* path; const char* type; };
    const std::vector<Case> cases = {
        {"/music/a.mp3", "audio/x-custom"},
        {"/music/A.MP3", "audio/x-custom"},          // registry keys ignore case
        {"/music/b.ogg", "audio/x-expand"},
        {"/video/c.m2ts", "video/vnd.dlna.mpeg-tts"}, // a number is no content type
        {"/video/d.avi", "video/avi"},                // a key without the value
        {"/video/e.mpg", systemMpg.c_str()},
        {"/video/f.divx", "video/avi"},
        {"/video/no-extension", ""},
        {"/dotted.folder/name", ""},
        {"/video/odd.mp3\\Sub", ""},                   // one extension, never a key path
        {"/data/x.unknownext", ""},
    };
    for (const Case& c : cases) {
        // Starting from a stale text shows that the call overwrites the output even when it finds
        // no type, as for "/video/no-extension", and still returns 0.
        std::string type = "stale";
        EXPECT_EQ(FindContentType(c.path, type), 0u) << c.path;
        EXPECT_EQ(type, c.type) << c.path;
    }
    // Runs only where the system table lists .mkv; the upper-case path shows that this look-up
    // ignores case as well.
    if (!systemMkv.empty()) {
        std::string type;
        EXPECT_EQ(FindContentType("/video/G.MKV", type), 0u);
        EXPECT_EQ(type, systemMkv);
    }
    std::string type;
    // The cast gives the null argument its C string type; null is reported as an invalid
    // parameter, unlike an unknown extension.
    EXPECT_EQ(FindContentType(static_cast<const char*>(nullptr), type), kContentTypeInvalidParameter);
}

// Answers are kept between calls, but a registry write is seen by the very next call.
TEST(FindContentType, RegistryWriteIsSeenByTheNextCall)
{
    zorvan::test::TempRoot root;
    std::string type;
    // This first call gives the look-up an answer to keep before the registry changes. Its exact
    // type is left open because the system table may supply it.
    ASSERT_EQ(FindContentType("/music/a.flac", type), 0u);
    EXPECT_NE(type, "audio/x-changed");
    ASSERT_EQ(Registry::SetValue(Hive::ClassesRoot, ".flac", "Content Type", RegValue::String("audio/x-changed")), 0);
    // Another file name with the same extension must get the new type, so the kept answer has to
    // give way to the write.
    ASSERT_EQ(FindContentType("/music/b.flac", type), 0u);
    EXPECT_EQ(type, "audio/x-changed");
    // Deleting the key must be noticed like a write: the next answer comes from the later sources
    // again.
    ASSERT_EQ(Registry::DeleteKey(Hive::ClassesRoot, ".flac"), 0);
    ASSERT_EQ(FindContentType("/music/c.flac", type), 0u);
    EXPECT_NE(type, "audio/x-changed");
}
