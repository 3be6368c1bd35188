// The PSP rewrite against ffmpeg-made MP4s: the layout walked by a python atom walker and
// compared with ffmpeg's own PSP muxer output of the same source, sample bytes found through the
// moved chunk offsets, faulty layouts mended, hostile atoms refused, failed writes reported.
#include "engines/quicktime/PSPconvert.h"

#include "engine/model/EngineDefs.h"
#include "engine/model/FmtParamSet.h"
#include "engine/model/StreamInfo.h"
#include "engines/quicktime/QuickTimeTempFiles.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace zorvan::test;
using namespace bnx;

namespace {

constexpr uint32_t kAvc1 = 0x61766331, kMp4v = 0x6D703476;

// src.mp4: 2 s of testsrc (mpeg4, a key frame every 12) and a sine (aac, stereo 48 kHz) as
// ffmpeg writes MP4 ('free' before 'mdat', 'stss' before 'stco'); avc.mp4 the same with H.264;
// ref.mp4 ffmpeg's own PSP muxer output of src.mp4 (stream copy) with a title.
fs::path Fixtures()
{
    std::string error;
    const fs::path dir = SharedFixtures(
        "psp-rewrite-v1",
        [](const fs::path& d) -> std::string {
            const std::vector<std::string> common = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                                     "testsrc=size=320x240:rate=30000/1001:duration=2", "-f",
                                                     "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2"};
            auto make = [&](std::vector<std::string> codec, const fs::path& out) {
                std::vector<std::string> argv = common;
                argv.insert(argv.end(), codec.begin(), codec.end());
                for (const char* a : {"-c:a", "aac", "-b:a", "128k", "-ac", "2", "-shortest", "-f", "mp4"})
                    argv.push_back(a);
                argv.push_back(out.string());
                return Run(argv);
            };
            auto r = make({"-c:v", "mpeg4", "-g", "12", "-b:v", "400k"}, d / "src.mp4");
            if (r.exitCode != 0)
                return "ffmpeg mpeg4: " + r.err;
            r = make({"-c:v", "libx264", "-bf", "0", "-g", "12", "-profile:v", "main", "-pix_fmt", "yuv420p", "-b:v", "400k"}, d / "avc.mp4");
            if (r.exitCode != 0)
                return "ffmpeg libx264: " + r.err;
            r = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-i", (d / "src.mp4").string(), "-c", "copy", "-metadata",
                     "title=Ein Titel", "-f", "psp", (d / "ref.mp4").string()});
            return r.exitCode == 0 ? "" : "ffmpeg psp: " + r.err;
        },
        &error);
    EXPECT_FALSE(dir.empty()) << error;
    return dir;
}

json Walk(const fs::path& file)
{
    const auto r = zorvan::test::Run({PYTHON3, MP4_ATOMS_PY, file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    if (r.exitCode != 0)
        return json::object();
    return json::parse(r.out);
}

void Edit(const fs::path& in, const std::string& edit, const fs::path& out)
{
    const auto r = zorvan::test::Run({PYTHON3, MP4_ATOMS_PY, in.string(), "--edit", edit, out.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

std::vector<std::string> Types(const json& atoms)
{
    std::vector<std::string> out;
    for (const auto& a : atoms)
        out.push_back(a["type"]);
    return out;
}

// Every atom of `type` below `node` (depth first).
void FindAll(const json& node, const std::string& type, std::vector<json>& out)
{
    for (const auto& c : node.value("children", json::array())) {
        if (c["type"] == type)
            out.push_back(c);
        FindAll(c, type, out);
    }
}

std::vector<json> FindAll(const json& walk, const std::string& type)
{
    std::vector<json> out;
    FindAll(json{{"children", walk["atoms"]}}, type, out);
    return out;
}

json Top(const json& walk, const std::string& type)
{
    for (const auto& a : walk["atoms"])
        if (a["type"] == type)
            return a;
    return json::object();
}

std::vector<uint8_t> Hex(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

uint32_t U32(const std::vector<uint8_t>& b, size_t at)
{
    return (uint32_t(b.at(at)) << 24) | (uint32_t(b.at(at + 1)) << 16) | (uint32_t(b.at(at + 2)) << 8) | b.at(at + 3);
}

std::string Text(const std::vector<uint8_t>& b, size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }

PSPconvertParams Params(uint32_t codec, std::u16string title = u"Ein Titel")
{
    PSPconvertParams p;
    p.m_Video = {codec, 400000, 30000, 1001, 320, 240};
    p.m_Audio = {128000, 48000, 2};
    p.m_szTitle = std::move(title);
    return p;
}

// The first esds box inside the given 'stsd' bytes (hex), as bytes.
std::vector<uint8_t> Esds(const json& stsd)
{
    const auto b = Hex(stsd["bytes"]);
    for (size_t i = 4; i + 4 <= b.size(); ++i)
        if (std::memcmp(b.data() + i, "esds", 4) == 0)
            return std::vector<uint8_t>(b.begin() + long(i) - 4, b.begin() + long(i) - 4 + long(U32(b, i - 4)));
    return {};
}

// Offset of the decoder configuration's buffer size and of the decoder-specific payload inside an
// esds box, reading the descriptor lengths as any MP4 reader does.
struct EsdsLayout {
    size_t bufferSize = 0, specific = 0;
};
EsdsLayout Layout(const std::vector<uint8_t>& esds)
{
    auto header = [&](size_t at) {
        size_t n = 1;
        while (esds.at(at + n) & 0x80)
            ++n;
        return n + 1;   // tag + length bytes
    };
    EsdsLayout l;
    const size_t es = 12;
    const size_t config = es + header(es) + 3;
    l.bufferSize = config + header(config) + 2;
    const size_t specific = config + header(config) + 13;
    l.specific = specific + header(specific);
    return l;
}

int Decode(const fs::path& file)
{
    const auto r = zorvan::test::Run({"ffmpeg", "-v", "error", "-xerror", "-i", file.string(), "-f", "null", "-"});
    EXPECT_EQ(r.err, "") << file;
    return r.exitCode;
}

} // namespace

TEST(PSPconvert, RewritesAnFfmpegMp4IntoTheHandheldLayout)
{
    const fs::path fx = Fixtures();
    ASSERT_FALSE(fx.empty());
    TempDir tmp;
    const fs::path out = tmp / "out.mp4";
    PSPconvert convert;
    ASSERT_TRUE(convert.Convert(fx / "src.mp4", out, Params(kMp4v)));
    const json src = Walk(fx / "src.mp4"), ref = Walk(fx / "ref.mp4"), got = Walk(out);
    ASSERT_TRUE(got.contains("atoms"));

    // The order ftyp, profile, media, movie; 'free' is not carried over (ffmpeg keeps its own).
    EXPECT_EQ(Types(got["atoms"]), (std::vector<std::string>{"ftyp", "uuid", "mdat", "moov"}));
    std::vector<std::string> refTypes = Types(ref["atoms"]);
    std::erase(refTypes, "free");
    EXPECT_EQ(Types(got["atoms"]), refTypes);
    EXPECT_EQ(Top(got, "ftyp")["bytes"], "0000001c667479704d534e560100002c4d534e5669736f6d6d703432");

    // The profile atom: laid out as ffmpeg's, with the destination's values.
    const auto prof = Hex(Top(got, "uuid")["bytes"]), refProf = Hex(Top(ref, "uuid")["bytes"]);
    ASSERT_EQ(prof.size(), 148u);
    ASSERT_EQ(refProf.size(), 148u);
    EXPECT_EQ(Top(got, "uuid")["ext"], "PROF");
    EXPECT_EQ(Top(got, "uuid")["ext_tail"], Top(ref, "uuid")["ext_tail"]);
    for (size_t at : {24u, 28u, 32u, 36u, 52u, 56u, 68u, 72u, 88u, 92u, 96u, 100u, 112u, 132u, 136u, 140u, 144u})
        EXPECT_EQ(U32(prof, at), U32(refProf, at)) << "profile offset " << at;
    EXPECT_EQ(U32(prof, 64), 1u);    // audio track
    EXPECT_EQ(U32(prof, 108), 2u);   // video track
    EXPECT_EQ(U32(prof, 116), 0x1F3u);
    EXPECT_EQ(U32(prof, 120), 4u);
    EXPECT_EQ(U32(prof, 80), 128u);
    EXPECT_EQ(U32(prof, 124), 400u);

    // Sample tables: no 'ctts'/'sdtp', the sync table right behind the chunk offsets and as
    // many key frames as before; every sample's bytes found where the moved offsets point, the
    // same as in the source and in ffmpeg's file.
    ASSERT_EQ(got["tracks"].size(), 2u);
    ASSERT_EQ(src["tracks"].size(), 2u);
    for (size_t t = 0; t < 2; ++t) {
        const auto& g = got["tracks"][t];
        SCOPED_TRACE(g["handler"].get<std::string>());
        EXPECT_EQ(g["samples"], src["tracks"][t]["samples"]);
        EXPECT_EQ(g["samples"], ref["tracks"][t]["samples"]);
        EXPECT_GT(g["samples"].size(), 50u);
        EXPECT_EQ(g["sync_count"], src["tracks"][t]["sync_count"]);
        auto order = g["stbl_order"].get<std::vector<std::string>>();
        EXPECT_EQ(std::count(order.begin(), order.end(), "ctts") + std::count(order.begin(), order.end(), "sdtp"), 0);
        if (g["handler"] == "vide") {
            EXPECT_EQ(order, (std::vector<std::string>{"stsd", "stts", "stsc", "stsz", "stco", "stss"}));
        }
    }

    // Handler names, track headers (enabled, layer 0, durations kept) and a metadata atom at the
    // end of each track, byte for byte as ffmpeg writes it.
    std::vector<std::string> names;
    for (const auto& h : FindAll(got, "hdlr"))
        names.push_back(h["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{std::string("Video Media Handler\0", 20),
                                               std::string("Sound Media Handler\0", 20)}));
    const auto tkhd = FindAll(got, "tkhd"), srcTkhd = FindAll(src, "tkhd");
    ASSERT_EQ(tkhd.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(tkhd[i]["flags"], 7);
        EXPECT_EQ(tkhd[i]["layer"], 0);
        EXPECT_EQ(tkhd[i]["duration"], srcTkhd[i]["duration"]);
    }
    const json moov = Top(got, "moov"), refMoov = Top(ref, "moov");
    size_t tracks = 0;
    for (const auto& trak : moov["children"]) {
        if (trak["type"] != "trak")
            continue;
        ++tracks;
        const auto& last = trak["children"].back();
        EXPECT_EQ(last["type"], "uuid");
        EXPECT_EQ(last["ext"], "USMT");
        EXPECT_EQ(last["bytes"], refMoov["children"][tracks]["children"].back()["bytes"]) << "track " << tracks;
    }
    EXPECT_EQ(tracks, 2u);

    // The movie's metadata atom: the same first entry as ffmpeg's, the maker and the title in
    // UTF-16 big-endian with their terminating zero.
    const auto& usmt = moov["children"].back();
    ASSERT_EQ(usmt["type"], "uuid");
    EXPECT_EQ(usmt["ext"], "USMT");
    ASSERT_EQ(usmt["entries"].size(), 3u);
    EXPECT_EQ(usmt["entries"][0], refMoov["children"].back()["entries"][0]);
    EXPECT_EQ(usmt["entries"][1]["text"], std::string("Orvello\0", 8));
    EXPECT_EQ(usmt["entries"][1]["type"], 4);
    EXPECT_EQ(usmt["entries"][2]["text"], std::string("Ein Titel\0", 10));
    EXPECT_EQ(usmt["entries"][2]["type"], 1);
    EXPECT_EQ(usmt["entries"][2]["lang"], 0x2A0E);
    EXPECT_EQ(usmt["entries"][2]["size"], 10 + 20);

    // The stream descriptors: Simple Profile level 3 marked in the video's configuration, the
    // sound's decoder buffer 768 bytes per channel; everything else as ffmpeg wrote it.
    const auto stsd = FindAll(got, "stsd"), srcStsd = FindAll(src, "stsd");
    ASSERT_EQ(stsd.size(), 2u);
    const auto video = Esds(stsd[0]), srcVideo = Esds(srcStsd[0]);
    ASSERT_FALSE(video.empty());
    ASSERT_EQ(video.size(), srcVideo.size());
    const auto vl = Layout(video);
    EXPECT_EQ(video.at(vl.specific + 3), 0xB0);   // the visual object sequence start code
    EXPECT_EQ(video.at(vl.specific + 4), 0xF3);
    const auto sound = Esds(stsd[1]);
    const auto sl = Layout(sound);
    EXPECT_EQ((uint32_t(sound.at(sl.bufferSize)) << 16) | (sound.at(sl.bufferSize + 1) << 8) | sound.at(sl.bufferSize + 2),
              2u * 768);

    // What a player makes of it: the same streams, and every frame decodes cleanly.
    const auto probe = zorvan::test::Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,nb_frames,duration", "-of",
                            "csv=p=0", out.string()});
    const auto srcProbe = zorvan::test::Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,nb_frames,duration", "-of",
                               "csv=p=0", (fx / "src.mp4").string()});
    EXPECT_EQ(probe.out, srcProbe.out);
    EXPECT_EQ(Decode(out), 0);
}

TEST(PSPconvert, H264KeepsItsDescriptionAndGetsTheSoundBuffer)
{
    const fs::path fx = Fixtures();
    ASSERT_FALSE(fx.empty());
    TempDir tmp;
    const fs::path out = tmp / "out.mp4";
    PSPconvert convert;
    ASSERT_TRUE(convert.Convert(fx / "avc.mp4", out, Params(kAvc1)));
    const json src = Walk(fx / "avc.mp4"), got = Walk(out);
    const auto prof = Hex(Top(got, "uuid")["bytes"]);
    ASSERT_EQ(prof.size(), 148u);
    EXPECT_EQ(U32(prof, 64), 2u);   // audio track
    EXPECT_EQ(U32(prof, 108), 1u);  // video track
    EXPECT_EQ(Text(prof, 112), "avc1");
    EXPECT_EQ(U32(prof, 116), 0x014D0015u);
    const auto stsd = FindAll(got, "stsd"), srcStsd = FindAll(src, "stsd");
    ASSERT_EQ(stsd.size(), 2u);
    EXPECT_EQ(stsd[0]["bytes"], srcStsd[0]["bytes"]);
    const auto sound = Esds(stsd[1]);
    const auto sl = Layout(sound);
    EXPECT_EQ(sound.at(sl.bufferSize + 1), 6);
    for (size_t t = 0; t < 2; ++t)
        EXPECT_EQ(got["tracks"][t]["samples"], src["tracks"][t]["samples"]);
    EXPECT_EQ(Decode(out), 0);
}

TEST(PSPconvert, MendsLayoutsTheHandheldWouldMisread)
{
    const fs::path fx = Fixtures();
    ASSERT_FALSE(fx.empty());
    TempDir tmp;
    const json src = Walk(fx / "src.mp4");
    const auto srcTkhd = FindAll(src, "tkhd");
    struct Case {
        const char* edit;
        std::vector<std::string> videoTable;   // the video sample table's order after the rewrite
    };
    const Case cases[] = {
        // Already behind the chunk offsets: kept, or every frame would be a key frame.
        {"stss-after-stco", {"stsd", "stts", "stsc", "stsz", "stco", "stss"}},
        // Composition offsets and dependency flags are dropped.
        {"add-ctts-sdtp", {"stsd", "stts", "stsc", "stsz", "stco", "stss"}},
        // 64-bit times: the layer is cleared where a version 1 header keeps it.
        {"tkhd-v1", {"stsd", "stts", "stsc", "stsz", "stco", "stss"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edit);
        const fs::path in = tmp / (std::string(c.edit) + ".mp4"), out = tmp / (std::string(c.edit) + ".psp.mp4");
        Edit(fx / "src.mp4", c.edit, in);
        const json before = Walk(in);
        PSPconvert convert;
        ASSERT_TRUE(convert.Convert(in, out, Params(kMp4v)));
        const json got = Walk(out);
        ASSERT_EQ(got["tracks"].size(), 2u);
        EXPECT_EQ(got["tracks"][0]["stbl_order"], c.videoTable);
        EXPECT_EQ(got["tracks"][0]["sync_count"], src["tracks"][0]["sync_count"]);
        for (size_t t = 0; t < 2; ++t)
            EXPECT_EQ(got["tracks"][t]["samples"], src["tracks"][t]["samples"]);
        const auto tkhd = FindAll(got, "tkhd"), inTkhd = FindAll(before, "tkhd");
        ASSERT_EQ(tkhd.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(tkhd[i]["version"], inTkhd[i]["version"]);
            EXPECT_EQ(tkhd[i]["flags"], 7);
            EXPECT_EQ(tkhd[i]["layer"], 0);
            EXPECT_EQ(tkhd[i]["duration"], srcTkhd[i]["duration"]);
        }
        EXPECT_EQ(Decode(out), 0);
    }
}

TEST(PSPconvert, FindsTheDescriptorFieldsInEitherLengthForm)
{
    // ffmpeg writes descriptor lengths in four bytes (0x80 0x80 0x80 n); other writers use one.
    // The profile byte and the buffer size must land on the same fields either way.
    const fs::path fx = Fixtures();
    ASSERT_FALSE(fx.empty());
    TempDir tmp;
    Edit(fx / "src.mp4", "short-descriptors", tmp / "short.mp4");
    const json src = Walk(fx / "src.mp4");
    for (const fs::path& in : {fx / "src.mp4", tmp / "short.mp4"}) {
        SCOPED_TRACE(in.filename().string());
        const fs::path out = tmp / "out.mp4";
        PSPconvert convert;
        ASSERT_TRUE(convert.Convert(in, out, Params(kMp4v)));
        const json before = Walk(in), got = Walk(out);
        const auto stsd = FindAll(got, "stsd"), inStsd = FindAll(before, "stsd");
        ASSERT_EQ(stsd.size(), 2u);
        const auto video = Esds(stsd[0]), inVideo = Esds(inStsd[0]);
        ASSERT_EQ(video.size(), inVideo.size());
        const auto vl = Layout(video);
        EXPECT_EQ(video.at(vl.specific + 4), 0xF3);
        // Only the profile byte and the stream's flags byte (0 already here) differ.
        size_t differences = 0;
        for (size_t i = 0; i < video.size(); ++i)
            differences += video[i] != inVideo[i];
        EXPECT_EQ(differences, inVideo.at(vl.specific + 4) == 0xF3 ? 0u : 1u);
        const auto sound = Esds(stsd[1]);
        const auto sl = Layout(sound);
        EXPECT_EQ(sound.at(sl.bufferSize), 0);
        EXPECT_EQ(sound.at(sl.bufferSize + 1), 6);
        EXPECT_EQ(sound.at(sl.bufferSize + 2), 0);
        for (size_t t = 0; t < 2; ++t)
            EXPECT_EQ(got["tracks"][t]["samples"], src["tracks"][t]["samples"]);
        EXPECT_EQ(Decode(out), 0);
    }
}

TEST(PSPconvert, RefusesHostileAtomsAndLeavesNothingBehind)
{
    const fs::path fx = Fixtures();
    ASSERT_FALSE(fx.empty());
    TempRoot root;   // the Temp folder, and so the rewrite's temporary folder, lies in here
    const std::string good = ReadFile(fx / "src.mp4");
    auto at = [&](const std::string& s, const char* type, size_t from = 0) { return s.find(type, from) - 4; };
    auto put32 = [](std::string& s, size_t pos, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            s[pos + i] = char(v >> (24 - 8 * i));
    };
    auto get32 = [](const std::string& s, size_t pos) {
        return (uint32_t(uint8_t(s[pos])) << 24) | (uint32_t(uint8_t(s[pos + 1])) << 16) |
               (uint32_t(uint8_t(s[pos + 2])) << 8) | uint8_t(s[pos + 3]);
    };
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::vector<Case> cases;
    {
        std::string s = good;
        put32(s, at(s, "moov"), 0);   // to the end of the file
        cases.push_back({"size 0", s});
    }
    {
        std::string s = good;
        put32(s, at(s, "stsz"), 4);
        cases.push_back({"size below 8", s});
    }
    {
        std::string s = good;
        const size_t stco = at(s, "stco");   // the last child of the video's sample table
        put32(s, stco, get32(s, stco) + 64);   // reaches into the sound track
        cases.push_back({"child past its parent", s});
    }
    {
        std::string s = good;
        const size_t moov = at(s, "moov");
        put32(s, moov, get32(s, moov) + 100);   // past the end of the file
        cases.push_back({"atom past the file", s});
    }
    {
        // The video's ES descriptor claims more bytes than its 'esds' holds.
        std::string s = good;
        const size_t esds = at(s, "esds");
        s[esds + 13] = char(0x80);
        s[esds + 14] = char(0x80);
        s[esds + 15] = char(0x80);
        s[esds + 16] = char(0x7F);
        cases.push_back({"descriptor past its esds", s});
    }
    {
        std::string s = good;
        const size_t esds = at(s, "esds");
        s[esds + 13] = char(0x81);
        s[esds + 14] = char(0x81);
        s[esds + 15] = char(0x81);
        s[esds + 16] = char(0x81);
        s[esds + 17] = char(0x81);
        cases.push_back({"descriptor length over four bytes", s});
    }
    {
        std::string s = good;
        cases.push_back({"cut inside the movie atom", s.substr(0, s.size() - 200)});
    }
    for (const char* edit : {"size1:mdat", "co64"}) {
        Edit(fx / "src.mp4", edit, root / "edit.mp4");
        cases.push_back({edit, ReadFile(root / "edit.mp4")});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dest = root / "dest.mp4";
        WriteFile(dest, c.bytes);
        EXPECT_EQ(PSPRewriteDestination(dest, Params(kMp4v)), RC_DISK_FULL);
        EXPECT_EQ(ReadFile(dest), c.bytes) << "the exported file is left as it was";
        const auto folder = QuickTimeTempFolder();
        ASSERT_TRUE(folder);
        EXPECT_TRUE(fs::is_empty(*folder)) << "a temporary file was left behind";
    }
    // And the unchanged source goes through the same way.
    const fs::path dest = root / "dest.mp4";
    WriteFile(dest, good);
    EXPECT_EQ(PSPRewriteDestination(dest, Params(kMp4v)), RC_OK);
    EXPECT_EQ(ReadFile(dest).substr(4, 8), "ftypMSNV");
}

TEST(PSPconvert, ReportsWritesThatDoNotArrive)
{
    const fs::path fx = Fixtures();
    ASSERT_FALSE(fx.empty());
    // A full disk.
    PSPconvert convert;
    EXPECT_FALSE(convert.Convert(fx / "src.mp4", "/dev/full", Params(kMp4v)));

    // A file size limit cuts a write short part way through the media data.
    TempDir tmp;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{50000, 50000};
        setrlimit(RLIMIT_FSIZE, &limit);
        PSPconvert c;
        _exit(c.Convert(fx / "src.mp4", tmp / "cut.mp4", Params(kMp4v)) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a short write was reported as success";
    EXPECT_LE(fs::file_size(tmp / "cut.mp4"), 50000u);
}

TEST(PSPconvert, TitlesAreCutWholeAndComeFromThePSPSet)
{
    // A pair straddling the limit is left out whole; shorter titles stay as they are.
    std::u16string longTitle(PSP_MAX_TITLE_UNITS - 1, u'a');
    longTitle += u"\U0001F600";   // units 32760 and 32761
    longTitle += u"tail";
    EXPECT_EQ(PSPFitTitle(longTitle), std::u16string(PSP_MAX_TITLE_UNITS - 1, u'a'));
    std::u16string exact(PSP_MAX_TITLE_UNITS - 2, u'b');
    exact += u"\U0001F600";
    EXPECT_EQ(PSPFitTitle(exact + u"c"), exact);
    EXPECT_EQ(PSPFitTitle(u"short"), u"short");

    CPSPParamSet psp;
    EXPECT_EQ(MakePSPconvertParams(kMp4v, nullptr, nullptr, &psp).m_szTitle, u"");
    psp.m_szTitle = "Für dich \xF0\x9F\x98\x80";
    EXPECT_EQ(MakePSPconvertParams(kMp4v, nullptr, nullptr, &psp).m_szTitle, u"Für dich \U0001F600");
    CMP3ParamSet other;
    EXPECT_EQ(MakePSPconvertParams(kMp4v, nullptr, nullptr, &other).m_szTitle, u"Untitled");
    EXPECT_EQ(MakePSPconvertParams(kMp4v, nullptr, nullptr, nullptr).m_szTitle, u"Untitled");
    CExtVideoInfo v;
    v.m_iBitrate = 500000;
    v.m_iRate = 25;
    v.m_iScale = 1;
    v.m_iWidth = 480;
    v.m_iHeight = 272;
    CExtAudioInfo a;
    a.iBitRate = 96000;
    a.iSampleRate = 24000;
    a.nChannels = 1;
    const auto p = MakePSPconvertParams(kAvc1, &v, &a, &psp);
    EXPECT_EQ(p.m_Video.m_uCodec, kAvc1);
    EXPECT_EQ(p.m_Video.m_iWidth, 480);
    EXPECT_EQ(p.m_Audio.m_iBitrate, 96000);
    EXPECT_EQ(p.m_Audio.m_iChannels, 1);

    // Written: the entry's 16-bit size holds the longest title, and an empty PSP title is an
    // empty string with its zero.
    const fs::path fx = Fixtures();
    ASSERT_FALSE(fx.empty());
    TempDir tmp;
    struct Case {
        std::u16string title;
        size_t units;
    };
    const Case cases[] = {{longTitle, PSP_MAX_TITLE_UNITS - 1}, {std::u16string(40000, u'x'), PSP_MAX_TITLE_UNITS}, {u"", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.units);
        PSPconvert convert;
        ASSERT_TRUE(convert.Convert(fx / "src.mp4", tmp / "t.mp4", Params(kMp4v, c.title)));
        const json got = Walk(tmp / "t.mp4");
        const json moov = Top(got, "moov");
        ASSERT_TRUE(moov.contains("children"));
        const json entry = moov["children"].back()["entries"][2];
        EXPECT_EQ(entry["size"], 10 + 2 * (c.units + 1));
        EXPECT_EQ(entry["text"].get<std::string>().size(), c.units + 1) << "python decoded it, so no lone surrogate";
    }
}

TEST(PSPconvert, ReplacesTheDestinationAcrossFileSystems)
{
    const fs::path fx = Fixtures();
    ASSERT_FALSE(fx.empty());
    TempRoot root;
    const auto folder = QuickTimeTempFolder();
    ASSERT_TRUE(folder);
    struct stat st {};
    ASSERT_EQ(stat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, getuid());
    // A parent that does not exist is not made.
    EXPECT_FALSE(QuickTimeTempFolder(root / "missing"));

    struct stat shm {};
    if (stat("/dev/shm", &shm) != 0 || shm.st_dev == st.st_dev || access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second writable file system";
    char pattern[] = "/dev/shm/psp-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const fs::path dest = dir / "MAQ00001.MP4";
    fs::copy_file(fx / "src.mp4", dest);
    fs::permissions(dest, fs::perms(0640));
    EXPECT_EQ(PSPRewriteDestination(dest, Params(kMp4v)), RC_OK);
    EXPECT_EQ(ReadFile(dest).substr(4, 8), "ftypMSNV");
    EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_TRUE(fs::is_empty(*folder));
    EXPECT_EQ(Decode(dest), 0);
    fs::remove_all(dir);
}
