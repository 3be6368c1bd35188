// DVD titles through the engine factory: "folder|title" probed into a description that agrees
// with lsdvd, a title read through the engine's reader (decoded pictures and sound, the
// sub-picture laid over the pictures, seeks into later chapters, the transcoded read), and
// bad folders and titles refused with logged errors.
#include "engine/dshow/DSFormatDVD.h"
#include "engine/dshow/DSReader.h"
#include "engine/dshow/GraphUtils.h"
#include "engine/dshow/tests/EngineSandbox.h"
#include "engine/factory/EngineFactory.h"
#include "engine/model/AVFormat.h"
#include "engine/model/DestFile.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/SrcFile.h"
#include "engine/model/SrcInput.h"
#include "engine/model/SrcStream.h"
#include "engine/model/StreamInfo.h"
#include "graphs/tests/LogCapture.h"
#include "graphs/tests/support/GraphTestSupport.h"
#include "platform/dshow/DShow.h"
#include "platform/dshow/DvdInterfaces.h"
#include "platform/dshow/VendorInterfaces.h"
#include "platform/dvdnav/tests/DvdFixture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>

namespace {

using namespace bnx;
using namespace platform::com;
using namespace platform::dshow;
using zorvan::graphtest::CreateRecordingSink;
using zorvan::graphtest::Entry;
using zorvan::graphtest::Journal;
using zorvan::graphtest::SinkOptions;
namespace fs = std::filesystem;

// What lsdvd -x says of one title.
struct LsdvdTitle {
    double seconds = 0;
    double fps = 0;
    std::string aspect;   // "16/9"
    int width = 0, height = 0, angles = 0;
    // The member order matters: Lsdvd fills this struct by position as frequency, channels,
    // format, quantization.
    struct Audio {
        int frequency = 0, channels = 0;
        std::string format, quantization;
    };
    std::vector<Audio> audio;
    int subtitles = 0;
};

// Reads the output line by line, with t pointing at the title that the following lines belong to.
// If lsdvd fails the map stays empty, which the caller notices by its size.
std::map<int, LsdvdTitle> Lsdvd(const fs::path& disc)
{
    const auto r = zorvan::test::Run({"lsdvd", "-x", disc.string()}, 120);
    std::map<int, LsdvdTitle> titles;
    LsdvdTitle* t = nullptr;
    std::istringstream in(r.out);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, std::regex(R"(^Title: (\d+), Length: (\d+):(\d+):([\d.]+))"))) {
            // References into a std::map stay valid when more titles are added, so t can be kept
            // from line to line. A length of 00:01:02.5 becomes 0 x 3600 + 1 x 60 + 2.5 = 62.5
            // seconds.
            t = &titles[std::stoi(m[1])];
            t->seconds = std::stoi(m[2]) * 3600 + std::stoi(m[3]) * 60 + std::stod(m[4]);
        } else if (!t) {
            // Lines ahead of the first title have no record to go into.
            continue;
        } else if (std::regex_search(line, m, std::regex(R"(FPS: ([\d.]+), .*Aspect ratio: (\S+), Width: (\d+), Height: (\d+))"))) {
            t->fps = std::stod(m[1]);
            t->aspect = m[2];
            t->width = std::stoi(m[3]);
            t->height = std::stoi(m[4]);
        } else if (std::regex_search(line, m, std::regex(R"(Number of Angles: (\d+))"))) {
            t->angles = std::stoi(m[1]);
        } else if (std::regex_search(line, m, std::regex(
                       R"(Audio: \d+, .*Format: (\w+)\s*, Frequency: (\d+), Quantization: (\w+), Channels: (\d+))"))) {
            // The groups are matched in the order format, frequency, quantization, channels, and
            // are put into the order of the struct here.
            t->audio.push_back({std::stoi(m[2]), std::stoi(m[4]), m[1], m[3]});
        } else if (std::regex_search(line, std::regex(R"(^\s*Subtitle: \d+)"))) {
            ++t->subtitles;
        }
    }
    return titles;
}

// Keeps the streams in the file's own order, which lets the probe test compare them index by index
// with lsdvd. The pointers are borrowed from the file.
std::vector<const CSrcStream*> OfType(const CSrcFile& file, int32_t type)
{
    std::vector<const CSrcStream*> out;
    for (int32_t i = 0; i < file.GetStreamCount(); ++i)
        if (file.GetStream(i)->GetStreamType() == type)
            out.push_back(file.GetStream(i));
    return out;
}

// The DVD number counts within one stream type, so video 1 and audio 1 are different streams and
// both values are needed. Null when there is no match.
CSrcStream* Find(const CSrcFile& file, int32_t type, int32_t dvdNumber)
{
    for (int32_t i = 0; i < file.GetStreamCount(); ++i)
        if (file.GetStream(i)->GetStreamType() == type && file.GetStream(i)->m_iDVDNumber == dvdNumber)
            return file.GetStream(i);
    return nullptr;
}

// Tells which filter a pin belongs to. The tests use it to see whether the reader hands out the
// navigator's own pin or that of a filter behind it.
std::string FilterNameOf(IPin* pin)
{
    PIN_INFO info;
    if (!pin || FAILED(pin->QueryPinInfo(&info)) || !info.pFilter)
        return {};
    FILTER_INFO fi;
    std::string name;
    if (SUCCEEDED(info.pFilter->QueryFilterInfo(&fi))) {
        name = fi.achName;
        // QueryFilterInfo hands out a counted reference to the graph, just as QueryPinInfo does
        // for the filter. Both are released here, or the graph would stay alive after the test.
        if (fi.pGraph)
            fi.pGraph->Release();
    }
    info.pFilter->Release();
    return name;
}

// Read is public because the free function FirstSeconds builds one outside the fixture's tests.
class DvdEngine : public ::testing::Test {
public:
    void SetUp() override
    {
        std::string error;
        disc = dvdfixture::Disc(&error);
        ASSERT_FALSE(disc.empty()) << error;
    }

    // The engine's reader of a probed title in a graph of its own, its pins into recording
    // sinks (no clock: samples are taken as they come).
    struct Read {
        // Maps nothing itself: the caller calls MapStream first, and each mapped stream with an
        // output pin gets one sink. Checks are EXPECTs because ASSERT can't be used in a
        // constructor, so callers test result before going on.
        Read(CEngineFactory& factory, CSrcFile& file, bool keepVideo, bool keepAudio)
        {
            EXPECT_EQ(graph.CoCreateInstance(CLSID_FilterGraph), S_OK);
            result = factory.CreateDShowReader(&file, graph.Get(), &face, &reader, CAVEngine::FLAG_FORCONVERSION);
            // After a failure there are no sinks, journals or control. The destructor checks for
            // the missing control and reader, so a failed Read can still be destroyed.
            if (result != 0)
                return;
            dsReader = dynamic_cast<CDSReader*>(reader);
            for (int32_t i = 0; i < file.GetMappedStreamCount(); ++i) {
                CSrcStream* s = file.GetMappedStream(i);
                ComPtr<IPin> pin;
                // A mapped stream without a pin of its own is passed over, and its journal stays
                // null.
                if (face->GetOutputPin(s, &pin) != S_OK)
                    continue;
                const bool audio = s->GetStreamType() == STREAM_TYPE_AUDIO;
                auto journal = std::make_shared<Journal>();
                SinkOptions options;
                // Pictures are large, so the bytes are kept only on request. The number of samples
                // and their lengths are recorded either way, as the transcoding test relies on
                // with both flags off.
                options.keepData = audio ? keepAudio : keepVideo;
                ComPtr<IBaseFilter> sink = CreateRecordingSink(journal, options);
                EXPECT_EQ(graph->AddFilter(sink.Get(), audio ? "audio sink" : "video sink"), S_OK);
                ComPtr<IPin> in = zorvan::graphtest::FreePin(sink.Get(), PINDIR_INPUT);
                // ConnectDirect puts no converter in between, so the type the sink sees is exactly
                // what the reader delivers.
                EXPECT_EQ(graph->ConnectDirect(pin.Get(), in.Get(), nullptr), S_OK);
                (audio ? audioJournal : videoJournal) = journal;
                (audio ? audioPin : videoPin) = pin;
            }
            ComPtr<IMediaFilter> mf;
            graph.QueryInterface(&mf);
            mf->SetSyncSource(nullptr);
            graph.QueryInterface(&control);
        }
        // The order matters: the graph stops first, then the reader goes while its filters are
        // still in the graph, and the remaining filters are freed last.
        ~Read()
        {
            if (control)
                control->Stop();
            if (reader)
                reader->m_pEngine->DestroyReader(reader);
            FreeAllFilters(graph.Get());
        }
        // Null if the reader couldn't be made or if its format isn't DVD.
        CDSFormatDVD* Format() const { return dsReader ? dynamic_cast<CDSFormatDVD*>(dsReader->GetFormat()) : nullptr; }
        // Runs until every sink has its end of stream.
        bool RunToEnd()
        {
            // Leaves the graph running when it returns; the destructor stops it. That lets a test
            // query filters in the state they reached at the end of the stream.
            if (FAILED(control->Run()))
                return false;
            // Waits for one sink after the other, up to five minutes each. A stream that wasn't
            // mapped has no journal and is skipped.
            for (const auto& j : {videoJournal, audioJournal})
                if (j && !j->WaitForEndOfStream(std::chrono::minutes(5)))
                    return false;
            return true;
        }
        ComPtr<IGraphBuilder> graph;
        ComPtr<IMediaControl> control;
        IDSReader* face = nullptr;
        // Not owned by a smart pointer: valid until the destructor passes it to DestroyReader.
        CAVReader* reader = nullptr;
        CDSReader* dsReader = nullptr;
        // Holds a failure until the factory has answered; 0 means success.
        int32_t result = -1;
        // Shared with the sinks, which fill them while the graph runs.
        std::shared_ptr<Journal> videoJournal, audioJournal;
        ComPtr<IPin> videoPin, audioPin;
    };

protected:
    enginetest::EngineSandbox sandbox;
    fs::path disc;
};

TEST_F(DvdEngine, ATitleReferenceIsProbedIntoTheTitleRecordAndAgreesWithLsdvd)
{
    CEngineFactory factory;
    const auto lsdvd = Lsdvd(disc);
    // The disc has titles 1 and 2. The test of bad titles builds on this when it asks for title 3.
    ASSERT_EQ(lsdvd.size(), 2u);
    uint64_t discId = 0;
    for (int title : {1, 2}) {
        SCOPED_TRACE(title);
        const LsdvdTitle& l = lsdvd.at(title);
        CSrcFile file;
        ASSERT_EQ(factory.ProbeFile(disc.string() + "|" + std::to_string(title), &file), 0);
        ASSERT_NE(file.m_pSrcFormat, nullptr);
        EXPECT_EQ(file.m_pSrcFormat->GetFormatID(), FORMAT_ID_DVD);
        EXPECT_EQ(file.m_szSrcFile, disc.string()) << "the folder is the path";
        ASSERT_TRUE(file.m_dvdTitle.has_value());
        EXPECT_EQ(file.m_dvdTitle->m_ulTitleIndex, uint32_t(title));
        EXPECT_NE(file.m_dvdTitle->m_ullDVDId, 0u);
        // In the first round there is no id to compare with yet; the second round must find the
        // same one.
        if (discId) {
            EXPECT_EQ(file.m_dvdTitle->m_ullDVDId, discId) << "one disc, one id";
        }
        discId = file.m_dvdTitle->m_ullDVDId;
        // The duration is in microseconds, so 12 s is 12,000,000. One second of difference from
        // lsdvd is accepted.
        EXPECT_NEAR(file.GetDurationUs() / 1e6, l.seconds, 1.0);

        const auto videos = OfType(file, STREAM_TYPE_VIDEO);
        // Each camera angle is listed as a video stream of its own, so the count is that of the
        // angles and not of the video tracks.
        ASSERT_EQ(int(videos.size()), l.angles);
        const CBasicVideoInfo* v = videos[0]->GetVideoInfo();
        EXPECT_EQ(v->m_iWidth, l.width);
        EXPECT_EQ(v->m_iHeight, l.height);
        EXPECT_NEAR(double(v->m_iRate) / v->m_iScale, l.fps, 0.01);
        // Compares the display shape and not width over height: 720 x 576 is 1.25, yet it is shown
        // as 4:3 or 16:9.
        EXPECT_NEAR(v->m_dAspectRatio, l.aspect == "16/9" ? 16.0 / 9.0 : 4.0 / 3.0, 1e-9) << l.aspect;

        const auto audios = OfType(file, STREAM_TYPE_AUDIO);
        ASSERT_EQ(audios.size(), l.audio.size());
        for (size_t i = 0; i < audios.size(); ++i) {
            const CBasicAudioInfo* a = audios[i]->GetAudioInfo();
            const auto& la = l.audio[i];
            EXPECT_EQ(a->iSampleRate, la.frequency);
            EXPECT_EQ(a->nChannels, la.channels);
            if (la.format == "ac3") {
                EXPECT_EQ(a->iBitRate, 192000);
                EXPECT_NE(audios[i]->m_szName.find(" (AC3, 48000 Hz, " + std::to_string(la.channels) + " channels)"),
                          std::string::npos)
                    << audios[i]->m_szName;
            } else {
                ASSERT_EQ(la.format, "lpcm");
                EXPECT_EQ(la.quantization, "16bit");
                EXPECT_EQ(a->nBitsPerSample, 16);
                // Uncompressed sound has a rate that follows from its format: 16 bits x 2 channels
                // x 48000 Hz is 1,536,000 bit/s for stereo.
                EXPECT_EQ(a->iBitRate, 16 * la.channels * 48000);
            }
        }
        const auto subs = OfType(file, STREAM_TYPE_SUBPICTURE);
        ASSERT_EQ(int(subs.size()), l.subtitles);
        // Sub-pictures are found but left out by default; a job has to choose one, as FirstSeconds
        // does.
        for (const CSrcStream* s : subs)
            EXPECT_EQ(s->m_bSkip, 1);
    }
}

// The tone's frequency from the zero crossings of the first channel of 16-bit PCM.
double ToneOf(const std::vector<Entry>& samples, const WAVEFORMATEX& wf)
{
    std::vector<int16_t> pcm;
    for (const Entry& e : samples) {
        // Only whole frames are counted. The first two bytes of each frame are the first channel's
        // value, and stepping by nBlockAlign passes over the other channels.
        const size_t frames = e.data.size() / wf.nBlockAlign;
        for (size_t f = 0; f < frames; ++f) {
            int16_t v;
            std::memcpy(&v, e.data.data() + f * wf.nBlockAlign, sizeof v);
            pcm.push_back(v);
        }
    }
    // Half a second in and half a second before the end, away from the edges.
    const size_t skip = wf.nSamplesPerSec / 2;
    // Needs at least 1.5 s of sound, so that half a second is left once both ends are cut. Shorter
    // input gives 0, which no tone check accepts.
    if (pcm.size() < 3 * skip)
        return 0;
    // Crossings with a margin: the coding noise near zero must not count as extra ones.
    constexpr int kMargin = 300;
    size_t crossings = 0;
    int side = 0;
    for (size_t i = skip; i < pcm.size() - skip; ++i) {
        // Values within the margin have no side and leave the last one in place. The run 500, 100,
        // -100, -500 therefore counts as one crossing, and 500, 100, 500 as none.
        const int now = pcm[i] > kMargin ? 1 : pcm[i] < -kMargin ? -1 : 0;
        if (now != 0 && side != 0 && now != side)
            ++crossings;
        if (now != 0)
            side = now;
    }
    // A tone crosses zero twice in each cycle. For 12 s of sound 11 s are measured, so 880 Hz
    // gives 19,360 crossings, and 19,360 / 2 / 11 is 880 again.
    return crossings / 2.0 / (double(pcm.size() - 2 * skip) / wf.nSamplesPerSec);
}

TEST_F(DvdEngine, AReadTitleDeliversEveryPictureAndTheChosenAudioStream)
{
    CEngineFactory factory;
    CSrcFile file;
    ASSERT_EQ(factory.ProbeFile(disc.string() + "|1", &file), 0);
    CSrcStream* video = Find(file, STREAM_TYPE_VIDEO, 1);
    CSrcStream* audio = Find(file, STREAM_TYPE_AUDIO, 1);   // the second stream: 880 Hz
    ASSERT_TRUE(video && audio);
    // Read makes sinks only for mapped streams, so both are mapped before it is built.
    file.MapStream(video);
    file.MapStream(audio);
    // Keeps the sound's bytes for measuring the tone; the pictures are only counted.
    Read read(factory, file, false, true);
    ASSERT_EQ(read.result, 0);
    ASSERT_TRUE(read.videoJournal && read.audioJournal);
    ASSERT_NE(read.Format(), nullptr);
    // The handler must have selected the stream by its DVD number, 1, which the tone of 880 Hz
    // later confirms from the sound itself.
    EXPECT_EQ(read.Format()->m_dwSelAudio, 1u);
    EXPECT_EQ(read.Format()->m_dwSelVideo, 1u);
    // A pin of any filter but the navigator means that something stands between the navigator and
    // the sink.
    EXPECT_NE(FilterNameOf(read.audioPin.Get()), "Brennix DVD Navigator") << "decoded";
    ASSERT_TRUE(read.RunToEnd());

    const auto vob = (disc / "VIDEO_TS" / "VTS_01_1.VOB").string();
    const auto frames = zorvan::test::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                           "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", vob});
    // ffprobe counts the pictures in the title's file independently of the engine; one picture of
    // difference is accepted.
    EXPECT_NEAR(double(read.videoJournal->Count(Entry::Sample)), std::atof(frames.out.c_str()), 1.0);

    const auto type = read.audioJournal->ConnectionType();
    ASSERT_TRUE(type.has_value());
    ASSERT_EQ(type->formattype, FORMAT_WaveFormatEx);
    // Points into the format block of type, so it is valid only as long as type is.
    const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(type->pbFormat);
    ASSERT_EQ(wf->wBitsPerSample, 16);
    // Every frame decoded: the title's 12 s (AC-3 frames cut across the navigator's samples
    // once decoded to less, with noise that raised the tone).
    size_t bytes = 0;
    for (const Entry& e : read.audioJournal->Samples())
        bytes += e.data.size();
    // Bytes over bytes a second gives the length in seconds. The tolerance of 0.05 s is tight
    // enough to show a few lost AC-3 frames of 32 ms each.
    EXPECT_NEAR(double(bytes) / wf->nAvgBytesPerSec, 12.0, 0.05);
    EXPECT_NEAR(ToneOf(read.audioJournal->Samples(), *wf), 880.0, 880.0 * 0.01);
}

// The pictures of the title's first three seconds as the read delivers them, with the
// sub-picture chosen for the job or not.
std::vector<Entry> FirstSeconds(CEngineFactory& factory, const fs::path& disc, bool subpicture)
{
    // Uses EXPECT and returns an empty list on failure, as ASSERT can't be used in a function that
    // returns a value. The caller's size check then ends the test.
    CSrcFile file;
    EXPECT_EQ(factory.ProbeFile(disc.string() + "|1", &file), 0);
    CSrcStream* video = Find(file, STREAM_TYPE_VIDEO, 1);
    CSrcStream* sub = Find(file, STREAM_TYPE_SUBPICTURE, 0);
    if (!video || !sub)
        return {};
    if (subpicture) {
        // The job's picture: the angle with the sub-picture burnt in.
        CSrcStream* made = file.AddMappedStream();
        // One mapped video stream with two ids, the angle's and the sub-picture's, asks for the
        // combined picture. The sub-picture isn't mapped as a stream of its own.
        made->SetStreamType(STREAM_TYPE_VIDEO);
        made->AddId(uint32_t(video->m_iID));
        made->AddId(uint32_t(sub->m_iID));
        file.MapStream(made);
    } else {
        file.MapStream(video);
    }
    file.m_dvdTitle->segments.push_back({1, 0, 2});   // seconds 0 to 2, inclusive
    DvdEngine::Read read(factory, file, true, false);
    EXPECT_EQ(read.result, 0);
    if (read.result != 0 || !read.Format())
        return {};
    // 0xFFFFFFFF stands for no sub-picture. Zero can't be used for that, because it is the number
    // of the first one.
    EXPECT_EQ(read.Format()->m_dwSelSub, subpicture ? 0u : 0xFFFFFFFFu);
    // What the clip graph applies while the graph plays.
    read.Format()->SetAudioAndSubtitle();
    EXPECT_TRUE(read.RunToEnd());
    // The samples are returned before read is destroyed, which is when the graph stops and the
    // sinks go.
    return read.videoJournal->Samples();
}

TEST_F(DvdEngine, AChosenSubpictureIsLaidOverThePicturesInsideItsRectangleOnly)
{
    CEngineFactory factory;
    const auto with = FirstSeconds(factory, disc, true);
    const auto without = FirstSeconds(factory, disc, false);
    // The two reads are compared picture by picture, so index 70 has to mean the same moment in
    // both.
    ASSERT_EQ(with.size(), without.size());
    // Picture 70 (2.8 s) carries the sub-picture (shown from 2 s, its data arrives at about
    // 2.6 s); picture 25 (1 s) does not.
    ASSERT_GT(with.size(), 70u);
    // Before the sub-picture appears the two reads must match byte for byte; this shows that later
    // differences come from the overlay and not from decoding.
    EXPECT_EQ(with[25].data, without[25].data);
    const size_t width = 720, height = 576;
    const size_t bytes = with[70].data.size();
    ASSERT_EQ(bytes, without[70].data.size());
    ASSERT_GE(bytes, width * height);
    // Works out the bytes per row from the buffer's size: 720 x 576 is 414,720, so 1,658,880 bytes
    // or more means four bytes a pixel and 829,440 or more means two. For anything smaller only
    // the first plane is looked at, with one byte a pixel.
    const size_t perRow = bytes >= width * height * 4 ? width * 4 : bytes >= width * height * 2 ? width * 2 : width;
    const bool bottomUp = perRow == width * 4;
    size_t inside = 0, outside = 0;
    for (size_t row = 0; row < height; ++row) {
        // Four-byte pictures are taken as stored from the bottom up, so row 0 of the image is
        // stored row 575. Without the flip the rectangle would be looked for in the wrong half.
        const size_t stored = bottomUp ? height - 1 - row : row;
        for (size_t b = 0; b < perRow; ++b) {
            const size_t at = stored * perRow + b;
            if (with[70].data[at] == without[70].data[at])
                continue;
            // Rows 400 to 459 hold the rectangle and rows above 300 must be untouched. Differences
            // in the rows between and below are not counted in either sum.
            if (row >= 400 && row < 460)
                ++inside;
            else if (row < 300)
                ++outside;
        }
    }
    // The rectangle has 18,000 pixels; 1000 differing bytes are enough to show it without
    // depending on its colours or how transparent it is.
    EXPECT_GT(inside, 1000u) << "the rectangle is 300 x 60 at row 400";
    EXPECT_EQ(outside, 0u);
}

TEST_F(DvdEngine, ASeekThroughTheReaderLandsInTheLaterChapters)
{
    CEngineFactory factory;
    for (int target : {5, 9}) {
        SCOPED_TRACE(target);
        CSrcFile file;
        ASSERT_EQ(factory.ProbeFile(disc.string() + "|1", &file), 0);
        CSrcStream* video = Find(file, STREAM_TYPE_VIDEO, 1);
        ASSERT_NE(video, nullptr);
        file.MapStream(video);
        Read read(factory, file, false, false);
        ASSERT_EQ(read.result, 0);
        ASSERT_NE(read.dsReader, nullptr);
        // Times are in units of 100 ns, so 5 s is 50,000,000. The seek comes before the graph is
        // run, and the location is already the new one when it returns.
        ASSERT_EQ(read.dsReader->SeekDVD(int64_t(target) * 10'000'000, nullptr), S_OK);
        IDvdInfo2* info = read.dsReader->GetDvdInfo();
        ASSERT_NE(info, nullptr);
        DVD_PLAYBACK_LOCATION2 where{};
        ASSERT_EQ(info->GetCurrentLocation(&where), S_OK);
        EXPECT_EQ(where.TitleNum, 1u);
        // The targets fall into different chapters: 5 s into chapter 2 and 9 s into chapter 3.
        EXPECT_EQ(where.ChapterNum, target < 8 ? 2u : 3u);
        ASSERT_TRUE(read.RunToEnd());
        // Stays at -1 if no sample carries a time, which is far outside the accepted range.
        REFERENCE_TIME first = -1;
        for (const Entry& e : read.videoJournal->Samples())
            if (e.HasTime()) {
                first = e.start;
                break;
            }
        // The first picture keeps its time within the title and doesn't restart at 0: after a seek
        // to 5 s it must lie between 4.5 and 5.5 s.
        EXPECT_NEAR(double(first), target * 1e7, 0.5e7);
    }
    // A source of another format has no DVD seek.
    CDSReader other(nullptr);
    // Without a DVD format handler the seek reports an error and the control interface is null, so
    // callers have to check before using it.
    EXPECT_EQ(other.SeekDVD(0, nullptr), E_UNEXPECTED);
    EXPECT_EQ(other.GetDvdControl(), nullptr);
}

TEST_F(DvdEngine, ATranscodedReadReencodesTheVideoAndHandsOutTheNavigatorsAudio)
{
    // The title's MPEG-2 video as ffprobe counts it: pictures and bytes.
    const auto vob = (disc / "VIDEO_TS" / "VTS_01_1.VOB").string();
    // Prints one packet size a line, so the lines give the number of pictures and their sum gives
    // the bytes.
    const auto packets = zorvan::test::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                            "packet=size", "-of", "csv=p=0", vob});
    int64_t bytes = 0, pictures = 0;
    std::istringstream lines(packets.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) {
            bytes += std::stoll(line);
            ++pictures;
        }
    // Also catches an ffprobe that failed: with no lines to read the sum stays 0.
    ASSERT_GT(bytes, 0) << packets.err;

    CEngineFactory factory;
    // Jobs that keep the MPEG-2 video at half and at 70 % of its rate. (Far lower ratios cannot
    // be met on this title: MPEG-2 at its coarsest quantiser still needs about 40 % of it.)
    for (const int32_t wanted : {50, 70}) {
        SCOPED_TRACE(wanted);
        CSrcInput input;   // owns the file
        auto* owned = new CSrcFile;
        // The input owns the file from here on, so the reference taken next is good until input
        // goes at the end of the round.
        input.AddSrcFile(owned);
        CSrcFile& file = *owned;
        ASSERT_EQ(factory.ProbeFile(disc.string() + "|1", &file), 0);
        CSrcStream* video = Find(file, STREAM_TYPE_VIDEO, 1);
        CSrcStream* audio = Find(file, STREAM_TYPE_AUDIO, 0);
        ASSERT_TRUE(video && audio);
        // Mapped as a conversion maps it: the stream's size is estimated from the probed rate
        // over the title's length (a folder has no file size), and the ratio is the encoder's
        // rate over the probed one.
        const int32_t sourceRate = video->GetVideoInfo()->m_iBitrate;
        // The ratio is worked out from this rate, so zero would make it meaningless.
        ASSERT_GT(sourceRate, 0);
        CDestFile dest;
        CDestStreamDef* def = dest.GetOrCreateStreamDef(STREAM_TYPE_VIDEO);
        def->m_iHandleMode = CDestStreamDef::MODE_TRANSCODE;
        auto encoder = std::make_unique<CExtVideoInfo>();
        // Rounds up, so the rate isn't below the wanted percentage: half of 1001 becomes 501,
        // where 500 would be only 49.95 %. The product is formed in 64 bits, as a high rate times
        // 70 might not fit in 32.
        encoder->m_iBitrate = int32_t((int64_t(sourceRate) * wanted + 99) / 100);
        def->AddParamSet(std::move(encoder));
        // The skip mark is cleared before the stream is mapped, so it counts as one that the job
        // uses.
        video->m_bSkip = 0;
        ASSERT_TRUE(dest.MapStream(&input, &file, video, def));
        ASSERT_EQ(video->GetHandleMode(), CSrcStream::STREAM_TRANSCODE);
        // Size and ratio are read after MapStream, which sets them up from the destination's bit
        // rate.
        const int64_t size = video->GetStreamSize();
        const int32_t ratio = video->GetTranscodeRatio();
        EXPECT_EQ(ratio, wanted);
        EXPECT_NEAR(double(size), double(bytes), 0.15 * double(bytes)) << "the estimate is the title's video";
        file.MapStream(video);
        file.MapStream(audio);
        // Declared after input, so it is destroyed first and the reader is gone before the file it
        // was made for.
        Read read(factory, file, false, false);
        ASSERT_EQ(read.result, 0);
        ASSERT_TRUE(read.videoJournal && read.audioJournal);
        EXPECT_EQ(FilterNameOf(read.audioPin.Get()), "Brennix DVD Navigator") << "the audio stays undecoded";
        // The video ends in the transcoder while the sound comes straight from the navigator, so
        // one read mixes both ways of handling a stream.
        EXPECT_EQ(FilterNameOf(read.videoPin.Get()), "MPEG-2 Video Transcoder");
        ASSERT_TRUE(read.RunToEnd());
        const auto videoType = read.videoJournal->ConnectionType();
        ASSERT_TRUE(videoType.has_value());
        EXPECT_EQ(videoType->subtype, MEDIASUBTYPE_MPEG2_VIDEO);
        const auto audioType = read.audioJournal->ConnectionType();
        ASSERT_TRUE(audioType.has_value());
        EXPECT_EQ(audioType->subtype, MEDIASUBTYPE_DOLBY_AC3);
        EXPECT_NEAR(double(read.videoJournal->Count(Entry::Sample)), double(pictures), 1.0) << "one picture a sample";
        // The re-encoded video is the estimate times the ratio, within 15 %. With the sequence
        // header's nominal 9 Mbit/s as the input's rate it came out at 94 % of the input, and
        // with FFmpeg's default rate-control tolerance at 150 % of the aim.
        double written = 0;
        // Uses the recorded length, because the sinks of this read don't keep the data.
        for (const Entry& e : read.videoJournal->Samples())
            written += double(e.length);
        // With a size of 6,000,000 bytes and a ratio of 50 the aim is 3,000,000, and 2,550,000 to
        // 3,450,000 is accepted.
        const double aim = double(size) * ratio / 100;
        EXPECT_NEAR(written, aim, 0.15 * aim);

        // The transcoder tells the clip graph how far its input is: every byte of the title's
        // video taken, against the estimate.
        ComPtr<IMPG2Transcoder> transcoder;
        IBaseFilter* filter = read.face->GetVideoFilter(video);
        ASSERT_NE(filter, nullptr);
        ASSERT_EQ(filter->QueryInterface(IID_IMPG2Transcoder, reinterpret_cast<void**>(&transcoder)), S_OK);
        LONGLONG current = 0, total = 0;
        ASSERT_EQ(transcoder->GetProgress(&current, &total), S_OK);
        // The total is the estimate and current the real count, so at the end the two may differ;
        // a progress display can finish a little short of or beyond 100 %.
        EXPECT_EQ(total, size);
        EXPECT_EQ(current, bytes);
    }
}

TEST_F(DvdEngine, BadFoldersAndTitlesAreRefusedWithLoggedErrors)
{
    CEngineFactory factory;
    zorvan::test::TempDir root;
    fs::create_directories(root / "empty");
    const struct {
        const char* what;
        std::string path;
        const char* logged;   // a line of the log that names the failing step
    } cases[] = {
        {"a folder without VIDEO_TS.IFO", (root / "empty").string() + "|1", "SetDVDDirectory"},
        {"title 0", disc.string() + "|0", "PlayTitle"},
        {"a title above the count", disc.string() + "|3", "PlayTitle"},
        {"a title that is no number", disc.string() + "|x", "PlayTitle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, so that a line logged by an earlier failure can't satisfy
        // this one.
        LogCapture log;
        CSrcFile file;
        const int32_t hr = factory.ProbeFile(c.path, &file);
        // Negative results are failures. The file must also come out with neither a format nor
        // streams, so a caller can't mistake it for one that was partly probed.
        EXPECT_LT(hr, 0);
        EXPECT_EQ(file.m_pSrcFormat, nullptr);
        EXPECT_EQ(file.GetStreamCount(), 0);
        EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
    }

    // A title that was there when probed and is gone when read: the read fails, logged.
    CSrcFile file;
    ASSERT_EQ(factory.ProbeFile(disc.string() + "|2", &file), 0);
    file.MapStream(Find(file, STREAM_TYPE_VIDEO, 1));
    // Changed only after a good probe, so the streams are mapped and the failure can come only
    // from opening the title. The disc has two titles, and 7 is beyond them.
    file.m_dvdTitle->m_ulTitleIndex = 7;
    LogCapture log;
    // The constructor returns early here; the log was started before it, so what the reader writes
    // while it fails is captured.
    Read read(factory, file, false, false);
    EXPECT_LT(read.result, 0);
    EXPECT_NE(log.Text().find("bnx::CDSFormatDVD::InitRead"), std::string::npos) << log.Text();
}

TEST(DvdFolder, TheVideoTsRetryStripsOnlyTrailingSeparators)
{
    const struct {
        const char* path;
        const char* retried;
    } cases[] = {
        {"/media/disc", "/media/disc/VIDEO_TS"},
        {"/media/disc///", "/media/disc/VIDEO_TS"},
        {"/", "/VIDEO_TS"},
        {"relative/disc/", "relative/disc/VIDEO_TS"},
    };
    // The root folder is the edge case: without its separator nothing is left, and adding
    // /VIDEO_TS still gives an absolute path.
    for (const auto& c : cases)
        EXPECT_EQ(CDSFormatDVD::VideoTsFolderOf(c.path), c.retried) << c.path;

    const struct {
        const char* reference;
        const char* folder;
        uint32_t title;
    } splits[] = {
        {"/media/x/VIDEO_TS|2", "/media/x/VIDEO_TS", 2},
        {"DISC|12", "DISC", 12},
        {"DISC|", "DISC", 0},
        {"DISC|2x", "DISC", 0},
        {"DISC|99999999999", "DISC", 0},
    };
    // The folder is split off even when the title is unusable. A missing number, trailing letters
    // and a value beyond 32 bits each give title 0, which probing then refuses, instead of a
    // partly read number such as 2 for 2x.
    for (const auto& s : splits) {
        CSrcFile file;
        file.m_szSrcFile = s.reference;
        CDSFormatDVD::SplitTitleReference(&file);
        EXPECT_EQ(file.m_szSrcFile, s.folder) << s.reference;
        ASSERT_TRUE(file.m_dvdTitle.has_value());
        EXPECT_EQ(file.m_dvdTitle->m_ulTitleIndex, s.title) << s.reference;
    }
    CSrcFile plain;
    // With nothing in front of the bar there is no folder, so the text isn't taken as a title
    // reference: the path stays as it is and no title record is made.
    plain.m_szSrcFile = "|1";
    CDSFormatDVD::SplitTitleReference(&plain);
    EXPECT_EQ(plain.m_szSrcFile, "|1");
    EXPECT_FALSE(plain.m_dvdTitle.has_value());
}

} // namespace
