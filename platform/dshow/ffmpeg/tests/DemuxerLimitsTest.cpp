// What the demuxer reads of data that holds nothing, and which packet times it lets through:
// a stretch of zeros is given up after a few megabytes (never read to its end), sound that is
// silence is read to its end, a damaged time is dropped and a stream that starts late keeps its
// times.
#include "platform/dshow/ffmpeg/Demuxer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace platform::dshow;
using namespace platform::dshow::ffmpeg;
using namespace zorvan::test;

// Counts what the demuxer reads of the file under it.
class CountingSource final : public ByteSource {
public:
    CountingSource(std::unique_ptr<ByteSource> inner, int64_t* read) : m_inner(std::move(inner)), m_read(read) {}
    int64_t ReadAt(int64_t position, uint8_t* buffer, int64_t size) override
    {
        const int64_t n = m_inner->ReadAt(position, buffer, size);
        if (n > 0)
            *m_read += n;
        return n;
    }
    int64_t Size() override { return m_inner->Size(); }

private:
    std::unique_ptr<ByteSource> m_inner;
    int64_t* m_read;
};

const std::vector<std::string> kFormats = {"mpeg", "flv", "avi", "matroska", "mp3", "wav"};

class DemuxerLimits : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveProgram("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is needed";
    }
    fs::path Make(const std::string& name, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
        argv.insert(argv.end(), args.begin(), args.end());
        const fs::path out = m_dir / name;
        argv.push_back(out.string());
        const auto r = zorvan::test::Run(argv, 120);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return out;
    }

    TempDir m_dir;
};

struct Outcome {
    bool opened = false;
    int end = 0;          // Read's last answer
    int64_t packets = 0;
    int64_t bytesRead = 0; // of the file, by Open and every Read
};

Outcome ReadAll(const fs::path& file, const std::function<void(const AVPacket&)>& each = {})
{
    Outcome o;
    auto source = std::make_unique<CountingSource>(OpenFileByteSource(file.string()), &o.bytesRead);
    int error = 0;
    auto demuxer = Demuxer::Open(std::move(source), kFormats, &error);
    if (!demuxer)
        return o;
    o.opened = true;
    PacketPtr packet = MakePacket();
    while ((o.end = demuxer->Read(packet.get())) == 0) {
        ++o.packets;
        if (each)
            each(*packet);
    }
    return o;
}

TEST_F(DemuxerLimits, ZerosAfterARealStartAreGivenUpWithinMegabytes)
{
    // A second of each container, its first 4 KiB kept and then 4 GiB that were never
    // written (a sparse file: nothing on the disk, zeros to a reader).
    const std::vector<std::vector<std::string>> made = {
        {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:d=1", "-f", "lavfi", "-i", "sine=d=1", "z.mpg"},
        {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:d=1", "-f", "lavfi", "-i", "sine=d=1", "z.flv"},
        {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:d=1", "-f", "lavfi", "-i", "sine=d=1", "z.avi"},
        {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:d=1", "-f", "lavfi", "-i", "sine=d=1", "-c:v", "mpeg4",
         "z.mkv"},
        {"-f", "lavfi", "-i", "sine=d=1", "z.mp3"},
        {"-f", "lavfi", "-i", "sine=d=1", "z.wav"},
    };
    for (const auto& args : made) {
        SCOPED_TRACE(args.back());
        std::vector<std::string> input(args.begin(), args.end() - 1);
        const fs::path whole = Make("whole-" + args.back(), input);
        const fs::path file = m_dir / args.back();
        WriteFile(file, ReadFile(whole).substr(0, 4096));
        fs::resize_file(file, int64_t{4} << 30);
        const Outcome o = ReadAll(file);
        if (o.opened) {
            EXPECT_TRUE(o.end == kErrorNothingFound || o.end == AVERROR_EOF) << AvErrorText(o.end);
        }
        // Open (header, stream search, the end's times) and the reading each stop at their limit.
        EXPECT_LT(o.bytesRead, 3 * Demuxer::kScanLimit) << "read " << (o.bytesRead >> 20) << " MiB";
    }
}

TEST_F(DemuxerLimits, SilenceIsReadToItsEnd)
{
    // More zeros in a row than the scan limit allows, all of them sound.
    const fs::path file = Make("silence.wav", {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-t", "30",
                                               "-c:a", "pcm_s16le"});
    int64_t payload = 0;
    const Outcome o = ReadAll(file, [&](const AVPacket& p) { payload += p.size; });
    ASSERT_TRUE(o.opened);
    EXPECT_EQ(o.end, AVERROR_EOF);
    EXPECT_EQ(payload, int64_t{30} * 48000 * 4);
    EXPECT_GT(payload, Demuxer::kZeroLimit);
}

TEST_F(DemuxerLimits, ADamagedTimeIsDroppedAndALateStreamKeepsItsTimes)
{
    // Sound that starts 8 s after the pictures: its first packets lie beyond every time read
    // before them, yet the stream goes on from there.
    const fs::path shifted = Make("late.mkv", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:d=12",
                                               "-itsoffset", "8", "-f", "lavfi", "-i", "sine=d=4", "-c:v", "mpeg4",
                                               "-c:a", "mp2"});
    int64_t lastSound = INT64_MIN;
    const Outcome o = ReadAll(shifted, [&](const AVPacket& p) {
        if (p.stream_index == 1 && p.pts != AV_NOPTS_VALUE)
            lastSound = std::max<int64_t>(lastSound, p.pts);
    });
    ASSERT_TRUE(o.opened);
    EXPECT_GT(lastSound, 11 * UNITS) << "the late sound lost its own times";

    // One FLV tag in the middle gets a time 4.6 hours on: no packet is handed out that far.
    const fs::path flv = Make("clip.flv", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:d=2", "-f", "lavfi",
                                           "-i", "sine=d=2"});
    std::string bytes = ReadFile(flv);
    std::vector<size_t> tags;
    for (size_t at = 13; at + 11 <= bytes.size();) { // after the header and the first tag-size field
        tags.push_back(at);
        const auto u8 = [&](size_t i) { return size_t{static_cast<uint8_t>(bytes[at + i])}; };
        at += 11 + ((u8(1) << 16) | (u8(2) << 8) | u8(3)) + 4;
    }
    ASSERT_GT(tags.size(), 20u);
    const size_t middle = tags[tags.size() / 2];
    bytes[middle + 4] = static_cast<char>(bytes[middle + 4] ^ 0x7F); // the time's top byte
    const fs::path bad = m_dir / "bad.flv";
    WriteFile(bad, bytes);
    int64_t latest = 0;
    int corrupt = 0;
    const Outcome b = ReadAll(bad, [&](const AVPacket& p) {
        if (p.pts != AV_NOPTS_VALUE)
            latest = std::max<int64_t>(latest, p.pts);
        corrupt += (p.flags & AV_PKT_FLAG_CORRUPT) != 0;
    });
    ASSERT_TRUE(b.opened);
    EXPECT_LT(latest, 3 * UNITS) << "a damaged time was handed out";
    EXPECT_GE(corrupt, 1);
}

} // namespace
