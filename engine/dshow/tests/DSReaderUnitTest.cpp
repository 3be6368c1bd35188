// The reader's file-name mapping, the URL test, the handler table and the parts of the handler
// and the reader that need no graph.
#include "engine/dshow/DSFormatAVI.h"
#include "engine/dshow/DSFormatDMF.h"
#include "engine/dshow/DSFormatDVD.h"
#include "engine/dshow/DSFormatFLV.h"
#include "engine/dshow/DSFormatMKV.h"
#include "engine/dshow/DSFormatOGM.h"
#include "engine/dshow/DSFormatSDVid.h"
#include "engine/dshow/DSReader.h"
#include "engine/dshow/GraphUtils.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/SrcStream.h"
#include "engine/model/StreamInfo.h"
#include "engine/dshow/tests/TestFilters.h"
#include "engine/model/SrcFile.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <typeinfo>

namespace {

using namespace bnx;
using namespace platform::dshow;

// The id is found from the name alone, except where the extension is unknown: then the disk is
// asked whether the name is a folder. That is why two real folders are made first.
TEST(DSReaderNames, FormatIdFromFileName)
{
    zorvan::test::TempDir dir;
    std::filesystem::create_directories(dir / "disc.unknown");
    std::filesystem::create_directories(dir / "VIDEO_TS");
    const std::string folderUnknown = (dir / "disc.unknown").string();
    const std::string folderNoDot = (dir / "VIDEO_TS").string();

    // Blanks around the name and the case of the extension do not count, so "  clip.AVI \t" gives
    // 32 like "clip.avi". A bar at position 0 does not make a title reference: "|x.avi" is judged
    // by its extension and "|nothing" gives 0. A name without a known extension gives 0 as well,
    // also when it is empty or ends in a dot.
    const std::pair<std::string, int32_t> cases[] = {
        {"clip.avi", 32}, {"  clip.AVI \t", 32}, {"clip.mkv", 33}, {"a.wmv", 35}, {"a.ASF", 35},
        {"a.wma", 35}, {"a.ogm", 37}, {"a.ogg", 45}, {"a.vg2", 29}, {"a.wav", 14}, {"a.mp3", 11},
        {"clip.vob", 8}, {"a.mpg", 2}, {"a.m2p", 2}, {"a.m2v", 2}, {"clip.Mpeg", 2}, {"a.dat", 2},
        {"a.vro", 2}, {"a.rm", 30}, {"a.rmvb", 30}, {"a.flv", 52},
        // DVD title references: a "|" anywhere but first.
        {"/media/disc|1", 46}, {"D:|1", 46}, {"|x.avi", 32}, {"|nothing", 0},
        {"VIDEO_TS.IFO", 46}, {"VTS_01_0.BUP", 46}, {"a.ifo", 46},
        {"clip.ts", 0}, {"noext", 0}, {"", 0}, {"a.", 0},
        // Folders: only with an extension outside the table, and never for a URL.
        {folderUnknown, 46}, {folderNoDot, 0}, {"http://host/x.unknown", 0},
        {(dir / "missing.unknown").string(), 0},
    };
    for (const auto& [name, id] : cases)
        EXPECT_EQ(GetFormatIdFromFileName(name), id) << '"' << name << '"';
}

TEST(DSReaderNames, IsURLComparesPrefixesWithoutCase)
{
    const std::pair<const char*, bool> cases[] = {
        {"http://a/b", true}, {"HTTP://A/B", true}, {"Ftp://x", true}, {"mms://x", true},
        {"MMS:/", true},      {"rtsp://x", false},  {"https://x", false}, {"/tmp/http:/x", false},
        {"", false},          {"htt", false},       {"ftp:", false},     {"x", false},
        {"http:/", true},     {"ftp:/", true},      {"mms:", false},
    };
    for (const auto& [text, url] : cases)
        EXPECT_EQ(IsURL(text), url) << '"' << text << '"';
}

// Several ids share one class, such as 32 and 47, and an id without a class of its own, such as
// 99, gets the plain CDSFormat. The id has to be stored in the handler, since the class alone does
// not tell such ids apart.
TEST(DSReaderFormats, EveryIdGetsItsHandlerClassWithTheIdSet)
{
    struct Case {
        int32_t id;
        // A type_info lives as long as the program, so keeping a reference to it in the table is
        // fine.
        const std::type_info& type;
    };
    const Case cases[] = {
        {32, typeid(CDSFormatAVI)}, {47, typeid(CDSFormatAVI)}, {33, typeid(CDSFormatMKV)},
        {37, typeid(CDSFormatOGM)}, {45, typeid(CDSFormatOGM)}, {52, typeid(CDSFormatFLV)},
        {53, typeid(CDSFormatDMF)}, {0, typeid(CDSFormat)},     {11, typeid(CDSFormat)},
        {14, typeid(CDSFormat)},    {12, typeid(CDSFormat)},    {46, typeid(CDSFormatDVD)},
        {28, typeid(CDSFormatSDVid)}, {99, typeid(CDSFormat)},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CDSFormat> format = CDSReader::CreateFormat(c.id);
        ASSERT_NE(format, nullptr);
        // typeid looks up the class of the created object only through a reference to a
        // polymorphic object. Applied to the pointer it would give the pointer type for every row.
        const CDSFormat& handler = *format;
        EXPECT_EQ(typeid(handler), c.type) << "format id " << c.id;
        EXPECT_EQ(format->m_iFormatID, c.id);
        EXPECT_EQ(format->m_pAudioParams, nullptr);
        EXPECT_EQ(format->m_pVideoParams, nullptr);
    }
}

// The base handler is used without a source file, a graph or parameters, which shows what a format
// answers when it overrides nothing.
TEST(DSFormatBase, AccessorsAndPassOperations)
{
    CDSFormat format(nullptr, nullptr);
    EXPECT_EQ(format.IsMultiPass(), 0);
    DSStreamMap map;
    EXPECT_EQ(format.SetStreamMap(&map), S_OK);
    // A null map is refused, and the map set before stays in place, as the next check shows.
    EXPECT_EQ(format.SetStreamMap(nullptr), E_POINTER);
    EXPECT_EQ(format.m_pStreamMap, &map);
    EXPECT_EQ(format.InitWrite(nullptr, nullptr), S_OK);
    EXPECT_EQ(format.NeedsInternalPass(), 0);
    // Starting or aborting a pass is an error for a format that has none, while ending one below
    // succeeds and does nothing harmful to a caller that always ends its passes.
    EXPECT_EQ(format.BeginInternalPass(1), E_UNEXPECTED);
    EXPECT_EQ(format.AbortInternalPass(), E_UNEXPECTED);
    EXPECT_EQ(format.BeginNPassWriting(), E_UNEXPECTED);
    EXPECT_EQ(format.EndNPassWriting(), S_OK);
    EXPECT_EQ(format.GetDuration(), 0);

    // Two-pass rate-control indexes of either parameter set, the audio one first.
    for (int32_t mode = 0; mode <= 5; ++mode) {
        CExtAudioInfo audio;
        CExtVideoInfo video;
        audio.iBitRateMode = mode;
        const bool twoPass = mode == 1 || mode == 3 || mode == 4;
        // With audio parameters alone the audio mode decides: modes 1, 3 and 4 need two passes,
        // modes 0, 2 and 5 do not.
        EXPECT_EQ(CDSFormat(&audio, nullptr).IsMultiPass(), twoPass ? 1 : 0) << mode;
        video.iBitRateMode = mode;
        // With the audio mode back at 0, a result of 1 can come only from the video parameters, so
        // this checks that they are asked as well.
        audio.iBitRateMode = 0;
        EXPECT_EQ(CDSFormat(&audio, &video).IsMultiPass(), twoPass ? 1 : 0) << mode;
    }
}

// The reader feeds a graph, so the calls that pull single samples or seek answer with errors. The
// second half follows GetOutputPin through its two answers without a pin.
TEST(DSReaderBase, SampleOperationsAnswerAsAGraphSource)
{
    CDSReader reader(nullptr);
    CAVInputStream* stream = nullptr;
    MediaSample sample;
    EXPECT_EQ(reader.ReadNextSample(stream, nullptr, &sample), E_UNEXPECTED);
    EXPECT_EQ(reader.Seek(0), E_UNEXPECTED);
    EXPECT_EQ(reader.ReadStreamSample(nullptr, &sample), -7);
    EXPECT_EQ(reader.GetDuration(), 0);
    EXPECT_EQ(reader.GetStreamCount(), 0);

    CSrcStream video(STREAM_TYPE_VIDEO);
    // A made-up address that is not null and is never used as a pin. Null after the call proves
    // that the method wrote to the variable even though it failed.
    IPin* pin = reinterpret_cast<IPin*>(0x1);
    // The map is still empty here, so the stream is unknown and the answer is an error. With an
    // entry that has no pin, the same call below gives S_FALSE.
    EXPECT_EQ(reader.GetOutputPin(&video, &pin), E_UNEXPECTED);
    EXPECT_EQ(pin, nullptr);
    reader.m_StreamMap.push_back(new CDSInputStream(&video));
    // The marker is set again because the first call replaced it with null.
    pin = reinterpret_cast<IPin*>(0x1);
    EXPECT_EQ(reader.GetOutputPin(&video, &pin), S_FALSE);
    EXPECT_EQ(pin, nullptr);
    EXPECT_EQ(reader.GetStreamCount(), 1);
    EXPECT_EQ(reader.GetVideoFilter(&video), nullptr);
}

// The same subtype can have one name as video and another as audio: MEDIASUBTYPE_MPEG1Payload is
// "MPEG-1" in the first table and "MPEG-1 Audio" in the second.
TEST(DSFormatNames, CodecNamesFromSubtypes)
{
    using platform::com::FourCCMap;
    // The lowest byte of the code is its first letter: 0x44495658 holds 58 56 49 44 from the
    // bottom up, which reads XVID. A subtype that is neither known by name nor made of letters
    // gives an empty string.
    const std::pair<GUID, const char*> video[] = {
        {FourCCMap(0x34363248), "H264"},  // 'H264'
        {FourCCMap(0x44495658), "XVID"},
        {MEDIASUBTYPE_RGB24, "RGB24"},     {MEDIASUBTYPE_RGB565, "RGB565"},   {MEDIASUBTYPE_ARGB32, "ARGB32"},
        {MEDIASUBTYPE_MPEG2_VIDEO, "MPEG-2"}, {MEDIASUBTYPE_MPEG1VideoCD, "MPEG-1 Video CD"},
        {MEDIASUBTYPE_MPEG1Packet, "MPEG-1"}, {MEDIASUBTYPE_MPEG1Payload, "MPEG-1"},
        {FourCCMap(0x00000055), ""},       // a wave tag is no four-character code
        {MEDIASUBTYPE_DVD_SUBPICTURE, ""},
    };
    for (const auto& [subtype, name] : video)
        EXPECT_EQ(GetVideoCodecName(subtype), name) << platform::com::GuidToString(subtype);
    // Some codes have a fixed name, and RealAudio is found in small and in capital letters. A code
    // that is only readable, such as SMC3, is returned as its own text. Any other tag is written
    // as four hex digits in quotes, so 0x55 gives '0x0055' and the result is never empty in this
    // table.
    const std::pair<GUID, const char*> audio[] = {
        {FourCCMap(0x6B6F6F63), "RealAudio G2"},  // 'cook'
        {FourCCMap(0x4B4F4F43), "RealAudio G2"},  // 'COOK'
        {FourCCMap(0x72706973), "RealAudio 4.0"}, // 'sipr'
        {FourCCMap(0x33434D53), "SMC3"},
        {MEDIASUBTYPE_MPEG1Payload, "MPEG-1 Audio"}, {MEDIASUBTYPE_DOLBY_AC3, "Dolby AC3"},
        {FourCCMap(0x92), "Dolby AC3 over SPDIF"},   {FourCCMap(0x240), "Dolby AC3 over SPDIF"},
        {FourCCMap(0x241), "Dolby AC3 over SPDIF"},  {MEDIASUBTYPE_DVD_LPCM_AUDIO, "DVD LPCM Audio"},
        {MEDIASUBTYPE_MPEG2_AUDIO, "MPEG-2"},        {MEDIASUBTYPE_MPEG1Packet, "MPEG-1"},
        {FourCCMap(0x163), "WMA Lossless"},          {FourCCMap(0x161), "WMA2"},
        {FourCCMap(0x162), "WMA9"},                  {FourCCMap(0x0A), "WMSP1"},
        {FourCCMap(0x55), "'0x0055'"},               {MEDIASUBTYPE_PCM, "'0x0001'"},
    };
    for (const auto& [subtype, name] : audio)
        EXPECT_EQ(GetAudioCodecName(subtype), name) << platform::com::GuidToString(subtype);
}

// ---- the pin walk in read mode, over scripted splitters ----

using testfilters::FilterSpec;
using testfilters::In;
using testfilters::MakeFilter;
using testfilters::Out;
using testfilters::PinSpec;

// A format block in which only the size matters. The walk compares the size with the header it
// expects, so the tests can go one byte below a limit.
std::vector<uint8_t> Block(size_t size)
{
    return std::vector<uint8_t>(size, 0);
}

// Starts from the plain output pin of the test filters and fills in the rest of its media type.
// The block is taken by value and moved, so a temporary is not copied.
PinSpec OutPin(const std::string& name, const GUID& major, const GUID& subtype, const GUID& format,
               std::vector<uint8_t> block)
{
    PinSpec p = Out(name, major);
    p.subtype = subtype;
    p.format = format;
    p.block = std::move(block);
    return p;
}

// The fields agree with each other as PCM needs: 2 channels of 16 bits make a block of 4 bytes,
// and 44100 blocks make 176400 bytes a second. The result is a complete WAVEFORMATEX of 18 bytes.
std::vector<uint8_t> WaveBlock()
{
    WAVEFORMATEX wf;
    wf.wFormatTag = WAVE_FORMAT_PCM;
    wf.nChannels = 2;
    wf.nSamplesPerSec = 44100;
    wf.nBlockAlign = 4;
    wf.nAvgBytesPerSec = 176400;
    wf.wBitsPerSample = 16;
    std::vector<uint8_t> b(sizeof wf);
    std::memcpy(b.data(), &wf, sizeof wf);
    return b;
}

// Two format types for Vorbis audio with headers of different size. The short-block test treats 16
// bytes as enough and 15 as too few for the first, and 11 as too few for the second.
const GUID kVorbisFormat = platform::com::MakeGuid("6BDDFA7E-9F22-46A9-AB5E-884EFF294D9F");
const GUID kVorbis2Format = platform::com::MakeGuid("B36E107F-A938-4387-93C7-55E966757473");

// A read-mode walk: a graph holding the splitter (and whatever the test connects to it), a
// description with the streams the probe is supposed to have found, all mapped.
class ReadWalk : public ::testing::Test {
protected:
    // BuildStreamMap reads the description and fills the map, so both are given to the handler
    // before a test calls it.
    void SetUp() override
    {
        ASSERT_EQ(m_graph.CoCreateInstance(CLSID_FilterGraph), S_OK);
        m_format.SetSrcFile(&m_file);
        ASSERT_EQ(m_format.SetStreamMap(&m_map), S_OK);
    }
    // The map holds plain pointers, so its entries have to be deleted explicitly. Here the graph
    // and the description still exist, as members are destroyed only after TearDown.
    void TearDown() override { DeleteStreamMap(&m_map); }

    // The id is the stream count before the stream is added, so ids run 0, 1, 2 in the order of
    // the calls. That order has to match the order of the splitter's pins. The description owns
    // the stream; the returned pointer is only for comparing.
    CSrcStream* Describe(int32_t type)
    {
        auto stream = std::make_unique<CSrcStream>(type);
        stream->m_iID = m_file.GetStreamCount();
        stream->m_bSkip = 0;
        CSrcStream* s = m_file.AddStream(std::move(stream));
        m_file.MapStream(s);
        return s;
    }
    // EXPECT is used because an ASSERT can stand only in a function that returns void.
    ComPtr<IBaseFilter> Add(const FilterSpec& spec)
    {
        ComPtr<IBaseFilter> f = MakeFilter(spec);
        EXPECT_EQ(m_graph->AddFilter(f, spec.name.c_str()), S_OK);
        return f;
    }
    // ConnectDirect puts no other filter in between, so the chain is just what the test wrote. A
    // failed ASSERT leaves this helper but not the test that called it.
    void Connect(IBaseFilter* from, const char* out, IBaseFilter* to, const char* in)
    {
        ComPtr<IPin> o, i;
        ASSERT_EQ(from->FindPin(out, &o), S_OK);
        ASSERT_EQ(to->FindPin(in, &i), S_OK);
        ASSERT_EQ(m_graph->ConnectDirect(o, i, nullptr), S_OK);
    }
    bool InGraph(const char* name)
    {
        ComPtr<IBaseFilter> f;
        return SUCCEEDED(m_graph->FindFilterByName(name, &f)) && f;
    }
    // at() throws for an index beyond the map, so a missing entry fails the test instead of
    // reading past the end.
    CDSInputStream* Entry(size_t i) { return static_cast<CDSInputStream*>(m_map.at(i)); }

    ComPtr<IGraphBuilder> m_graph;
    CSrcFile m_file;
    DSStreamMap m_map;
    // Declared last and so destroyed first, before the map and the description it points to.
    CDSFormat m_format{nullptr, nullptr};
};

// Pins are matched with the described streams by position. The description has one stream and the
// splitter two pins, so "Extra" would be the second stream, which does not exist.
TEST_F(ReadWalk, APinBeyondTheDescriptionGetsNoEntryAndLosesItsChain)
{
    CSrcStream* audio = Describe(STREAM_TYPE_AUDIO);
    auto splitter = Add({"Test Splitter",
                         {OutPin("Audio", MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, WaveBlock()),
                          OutPin("Extra", MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, WaveBlock())}});
    auto extraSink = Add({"Extra Sink", {In("in", MEDIATYPE_Audio)}});
    Connect(splitter, "Extra", extraSink, "in");

    ASSERT_EQ(m_format.BuildStreamMap(splitter, FORMAT_ID_WAV, nullptr), S_OK);
    ASSERT_EQ(m_map.size(), 1u);
    EXPECT_EQ(Entry(0)->m_pSrcStream, audio);
    EXPECT_EQ(Entry(0)->GetName(), "Audio");
    ComPtr<IPin> audioPin;
    ASSERT_EQ(splitter->FindPin("Audio", &audioPin), S_OK);
    EXPECT_EQ(Entry(0)->GetPin(), audioPin.Get()) << "an unconnected pin delivers itself";
    // The filter was reached only from the surplus pin, and it has to leave the graph along with
    // that pin's connection.
    EXPECT_FALSE(InGraph("Extra Sink"));
}

// All pins but the last carry a block too small for the header their format type promises. Reading
// such a header would run past the end of the block, so these pins must be passed over.
TEST_F(ReadWalk, ShortOrMissingFormatBlocksProduceNoStream)
{
    CSrcStream* audio = Describe(STREAM_TYPE_AUDIO);
    // The full sizes are 18 bytes for WAVEFORMATEX, 88 for VIDEOINFOHEADER and 112 for
    // VIDEOINFOHEADER2, so 17, 87 and 111 are each one byte short. An MPEG-1 wave format goes on
    // after the first 18 bytes, so a plain wave block is too short for it.
    auto splitter = Add({"Test Splitter",
                         {
                             OutPin("ShortWave", MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, Block(17)),
                             OutPin("ShortMpegWave", MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1Payload, FORMAT_WaveFormatEx,
                                    WaveBlock()),
                             OutPin("ShortVorbis", MEDIATYPE_Audio, GUID_NULL, kVorbisFormat, Block(15)),
                             OutPin("ShortVorbis2", MEDIATYPE_Audio, GUID_NULL, kVorbis2Format, Block(11)),
                             OutPin("NoVideoBlock", MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, {}),
                             OutPin("ShortVih", MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, Block(87)),
                             OutPin("ShortVih2", MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo2, Block(111)),
                             OutPin("ShortMpeg2", MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video,
                                    Block(100)),
                             OutPin("Good", MEDIATYPE_Audio, GUID_NULL, kVorbisFormat, Block(16)),
                         }});
    ASSERT_EQ(m_format.BuildStreamMap(splitter, FORMAT_ID_OGG_AUDIO, nullptr), S_OK);
    ASSERT_EQ(m_map.size(), 1u);
    EXPECT_EQ(Entry(0)->GetName(), "Good");
    // The pins passed over did not move the stream index. Had even one of them counted, "Good"
    // would lie beyond the single described stream and get no entry.
    EXPECT_EQ(Entry(0)->m_pSrcStream, audio);
}

// When the splitter's pin does not tell what it carries, the walk looks at the output of the
// filter connected to it. "Raw" becomes the video stream that way.
TEST_F(ReadWalk, AnUnrecognisedPinIsDescribedByTheFilterItFeedsOnce)
{
    CSrcStream* video = Describe(STREAM_TYPE_VIDEO);
    CSrcStream* audio = Describe(STREAM_TYPE_AUDIO);
    auto splitter = Add({"Test Splitter",
                         {OutPin("Raw", MEDIATYPE_Stream, GUID_NULL, FORMAT_None, {}),
                          OutPin("Opaque", MEDIATYPE_Stream, GUID_NULL, FORMAT_None, {}),
                          OutPin("Audio", MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, WaveBlock())}});
    // The block of 88 zero bytes is just large enough for a VIDEOINFOHEADER, so the decoder's
    // output is recognised as video.
    auto decoder = Add({"Test Decoder",
                        {In("in", MEDIATYPE_Stream),
                         OutPin("Decoded", MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, Block(88))}});
    // A filter behind "Opaque" whose output is as unrecognised as its input: no stream, and the
    // stream index does not move, so "Audio" still meets the description's second stream.
    auto passThrough = Add({"Test Pass", {In("in", MEDIATYPE_Stream), OutPin("Still raw", MEDIATYPE_Stream, GUID_NULL,
                                                                               FORMAT_None, {})}});
    Connect(splitter, "Raw", decoder, "in");
    Connect(splitter, "Opaque", passThrough, "in");

    ASSERT_EQ(m_format.BuildStreamMap(splitter, FORMAT_ID_AVI, nullptr), S_OK);
    ASSERT_EQ(m_map.size(), 2u);
    ComPtr<IPin> decoded;
    ASSERT_EQ(decoder->FindPin("Decoded", &decoded), S_OK);
    // The entry takes both its name and its pin from the decoder's output, not from "Raw", because
    // that is where the recognised type was found.
    EXPECT_EQ(Entry(0)->m_pSrcStream, video);
    EXPECT_EQ(Entry(0)->GetName(), "Decoded");
    EXPECT_EQ(Entry(0)->GetPin(), decoded.Get());
    EXPECT_EQ(Entry(1)->m_pSrcStream, audio);
    EXPECT_EQ(Entry(1)->GetName(), "Audio");
}

// The overlay has a single input, held by the first subtitle. The second can reach it only after
// the first, which is skipped, has been disconnected.
TEST_F(ReadWalk, SubtitlesGoToWhereTheFirstOneWasRendered)
{
    const GUID subtitleFormat = platform::com::MakeGuid("A33D2F7D-96BC-4337-B23B-A8B9FBC295E9");
    const GUID subtitleType = platform::com::MakeGuid("E487EB08-6B26-4BE9-9DD3-993434D313FD");
    CSrcStream* first = Describe(STREAM_TYPE_SUBPICTURE);
    CSrcStream* second = Describe(STREAM_TYPE_SUBPICTURE);
    // Describe has already mapped the stream, so this checks that the skip flag counts even for a
    // mapped one.
    first->m_bSkip = 1;
    auto splitter = Add({"Test Splitter",
                         {OutPin("Sub 1", subtitleType, GUID_NULL, subtitleFormat, {}),
                          OutPin("Sub 2", subtitleType, GUID_NULL, subtitleFormat, {})}});
    auto overlay = Add({"Test Overlay", {In("sub", subtitleType)}});
    Connect(splitter, "Sub 1", overlay, "sub");

    ASSERT_EQ(m_format.BuildStreamMap(splitter, FORMAT_ID_MATROSKA, nullptr), S_OK);
    ASSERT_EQ(m_map.size(), 2u);
    // The subtitles are drawn inside the graph, so neither entry hands out a pin. What happened to
    // the second one can be seen only from its connection below.
    EXPECT_EQ(Entry(0)->GetPin(), nullptr);
    EXPECT_EQ(Entry(1)->GetPin(), nullptr);
    EXPECT_EQ(Entry(1)->m_pSrcStream, second);
    ComPtr<IPin> sub1, sub2, overlayIn, peer;
    ASSERT_EQ(splitter->FindPin("Sub 1", &sub1), S_OK);
    ASSERT_EQ(splitter->FindPin("Sub 2", &sub2), S_OK);
    ASSERT_EQ(overlay->FindPin("sub", &overlayIn), S_OK);
    EXPECT_FALSE(IsPinConnected(sub1)) << "the skipped subtitle was taken off";
    ASSERT_EQ(sub2->ConnectedTo(&peer), S_OK);
    EXPECT_EQ(peer.Get(), overlayIn.Get());
}

TEST_F(ReadWalk, AVideoStreamTakenIntoACreatedStreamIsServedUnderIt)
{
    // The job maps a stream it made from the file's video (a joined or edited stream), not the
    // video itself: the entry serves the created stream, which is mapped, so the pin is kept.
    auto video = std::make_unique<CSrcStream>(STREAM_TYPE_VIDEO);
    video->m_iID = 0;
    video->m_bSkip = 0;
    CSrcStream* fileVideo = m_file.AddStream(std::move(video));
    CSrcStream* created = m_file.AddMappedStream();
    // Ids tie the created stream to its sources: 0 is the id of the file's video, which is how the
    // walk finds the created stream from the splitter's first pin.
    created->AddId(0);
    m_file.MapStream(created);
    auto splitter = Add({"Test Splitter",
                         {OutPin("Video", MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, Block(88))}});

    ASSERT_EQ(m_format.BuildStreamMap(splitter, FORMAT_ID_AVI, nullptr), S_OK);
    ASSERT_EQ(m_map.size(), 1u);
    EXPECT_EQ(Entry(0)->m_pSrcStream, created);
    EXPECT_NE(Entry(0)->GetPin(), nullptr);

    // Skipped, the file's own stream is looked at, and unmapped it keeps no pin.
    DeleteStreamMap(&m_map);
    // The map was emptied above because the same object is filled again; it is still the one the
    // handler points to. The size check after the walk counts on that.
    fileVideo->m_bSkip = 1;
    ASSERT_EQ(m_format.BuildStreamMap(splitter, FORMAT_ID_AVI, nullptr), S_OK);
    ASSERT_EQ(m_map.size(), 1u);
    EXPECT_EQ(Entry(0)->m_pSrcStream, fileVideo);
    EXPECT_EQ(Entry(0)->GetPin(), nullptr);
}

// GetNextOutputPinProperty is given a splitter's pin and looks at the types of the filter behind
// it. The three pins stand for a decoder with video, a decoder without and no decoder at all.
TEST_F(ReadWalk, TheDecodersFirstVideoTypeGivesTheFrameGeometry)
{
    VIDEOINFOHEADER2 vih2;
    vih2.bmiHeader.biWidth = 720;
    vih2.bmiHeader.biHeight = 576;
    vih2.bmiHeader.biBitCount = 16;
    // The frame time counts units of 100 ns, so 400000 is 40 ms, or 25 frames a second. The filled
    // header is copied into the block as raw bytes.
    vih2.AvgTimePerFrame = 400000;
    std::vector<uint8_t> block(sizeof vih2);
    std::memcpy(block.data(), &vih2, sizeof vih2);

    auto splitter = Add({"Test Splitter", {Out("Video"), Out("Audio", MEDIATYPE_Audio), Out("Loose")}});
    auto videoDecoder = Add({"Video Decoder", {In("in"), OutPin("out", MEDIATYPE_Video, MEDIASUBTYPE_YUY2,
                                                                FORMAT_VideoInfo2, block)}});
    auto audioDecoder = Add({"Audio Decoder", {In("in", MEDIATYPE_Audio),
                                               OutPin("out", MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx,
                                                      WaveBlock())}});
    Connect(splitter, "Video", videoDecoder, "in");
    Connect(splitter, "Audio", audioDecoder, "in");

    ComPtr<IPin> pin;
    // A marker that is not null, so that a call which leaves the variable alone would be noticed.
    void* header = reinterpret_cast<void*>(0x1);
    ASSERT_EQ(splitter->FindPin("Video", &pin), S_OK);
    ASSERT_EQ(CDSFormat::GetNextOutputPinProperty(pin, &header), S_OK);
    ASSERT_NE(header, nullptr);
    // The decoder offers a VIDEOINFOHEADER2, yet the result is read as the older and shorter
    // header. The bitmap header starts at byte 48 in that one and at byte 72 in the newer, so 720
    // and 576 come out right only if the fields were converted.
    const auto* vih = static_cast<const VIDEOINFOHEADER*>(header);
    EXPECT_EQ(vih->bmiHeader.biWidth, 720);
    EXPECT_EQ(vih->bmiHeader.biHeight, 576);
    EXPECT_EQ(vih->AvgTimePerFrame, 400000);
    // The header is allocated for the caller, who has to free it. The variable keeps the old
    // address, so the null checks below show that each later call clears it.
    platform::com::CoTaskMemFree(header);

    // A decoder without a video type hands nothing out and succeeds; a loose pin fails.
    ASSERT_EQ(splitter->FindPin("Audio", &pin), S_OK);
    EXPECT_EQ(CDSFormat::GetNextOutputPinProperty(pin, &header), S_OK);
    EXPECT_EQ(header, nullptr);
    ASSERT_EQ(splitter->FindPin("Loose", &pin), S_OK);
    // This failure differs from the case above, where the call succeeded with a null header. A
    // caller has to check the pointer as well as the result.
    EXPECT_TRUE(FAILED(CDSFormat::GetNextOutputPinProperty(pin, &header)));
    EXPECT_EQ(header, nullptr);
}

} // namespace
