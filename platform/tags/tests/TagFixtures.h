#pragma once
// Fixtures for the tag reader tests: media files made at run time with the ffmpeg CLI, what ffprobe
// reports about them, and hand-built ID3v2 tags for what no tool writes (compressed frames,
// damaged sizes).
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace zorvan::test::tags {

// Runs ffprobe once on each file of a set as it is made and keeps the report beside the file
// ("name.ffprobe"), where ProbeFile takes it while the file keeps its size: a probe starts a
// process of some 200 libraries, and every test probing every file of its set again cost more
// processor time than the rest of the suite. "" on success.
std::string StoreProbes(const std::filesystem::path& dir);

// A test suite whose media fixtures are made once, in one folder, before its first test. Derived
// provides `static std::string MakeFixtures(const std::filesystem::path& dir)`, "" on success;
// every test of the suite fails with that message otherwise. The set is made once for every test
// process of the program (see SharedFixtures); each process works on a copy of its own.
template <typename Derived>
class FixtureSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_error.clear();
        s_dir = std::make_unique<TempDir>();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_suite();
        const auto shared = SharedFixtures(std::string("tags-") + (info ? info->name() : "suite") + "|" +
                                               ProgramStamp(),
                                           [](const std::filesystem::path& dir) {
                                               std::string error = Derived::MakeFixtures(dir);
                                               return error.empty() ? StoreProbes(dir) : error;
                                           },
                                           &s_error);
        std::error_code ec;
        if (!shared.empty())
            std::filesystem::copy(shared, s_dir->path(), std::filesystem::copy_options::recursive, ec);
        if (!shared.empty() && ec)
            s_error = "cannot copy the fixtures: " + ec.message();
    }
    static void TearDownTestSuite() { s_dir.reset(); }
    void SetUp() override { ASSERT_TRUE(s_error.empty()) << s_error; }
    static std::filesystem::path File(const std::string& name) { return s_dir->path() / name; }

    static inline std::unique_ptr<TempDir> s_dir;
    static inline std::string s_error;
};

// ffmpeg arguments: `-metadata key=value` for each pair; two argument lists joined.
std::vector<std::string> MetadataArgs(const std::vector<std::pair<std::string, std::string>>& tags);
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b);

// Runs `ffmpeg -hide_banner -loglevel error -y <args>`; empty on success, else ffmpeg's complaint.
std::string Ffmpeg(const std::vector<std::string>& args);

// A tagless MP3 of a sine tone (128 kbit/s, 44.1 kHz, mono) of the given length.
std::string MakeToneMp3(const std::filesystem::path& file, double seconds);

// ffprobe's flat report: "format.duration", "format.tags.title", "streams.stream.0.sample_rate",
// ... (characters outside [A-Za-z0-9] in tag names become "_"). Empty when ffprobe fails.
using Probe = std::map<std::string, std::string>;
Probe ProbeFile(const std::filesystem::path& file);
std::string Get(const Probe& probe, const std::string& key); // "" when missing
double Seconds(const Probe& probe);                            // format.duration

// ID3v2 building blocks. Sizes are written as the version requires (version 4: sync-safe).
std::string SyncSafe(uint32_t value);
std::string BigEndian32(uint32_t value);
// A text frame body: encoding byte (0 ISO-8859-1, 3 UTF-8) then the text.
std::string TextBody(const std::string& text, uint8_t encoding = 0);
// One frame; `flags` are the two flag bytes as a number, the body is written as given.
std::string Frame(int version, const std::string& id, const std::string& body, uint16_t flags = 0);
// A zlib-compressed frame as the version writes it (2.3: inflated size first; 2.4: data length
// indicator), with `claimedSize` standing in for the true inflated size when not 0.
std::string CompressedFrame(int version, const std::string& id, const std::string& body,
                            uint32_t claimedSize = 0);
// A tag of the given version holding `frames` and `padding` zero bytes.
std::string Tag(int version, const std::string& frames, size_t padding = 64);

} // namespace zorvan::test::tags
