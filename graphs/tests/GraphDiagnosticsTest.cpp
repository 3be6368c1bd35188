// The dumps over hand-made media types (short, lying and exact format blocks) and scripted
// filters, the pin-type rule, the state-transition wait and the job dump.
#include "graphs/GraphDiagnostics.h"

#include "engine/dshow/GraphUtils.h"
#include "engine/dshow/tests/TestFilters.h"
#include "engine/model/AVFormat.h"
#include "engine/model/ConversionJob.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/StreamInfo.h"
#include "graphs/BnxMediaTypes.h"
#include "graphs/tests/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

namespace {

using namespace platform::dshow;
using namespace testfilters;
using platform::com::ComPtr;

// Opens each expected dump below; a missing one at the end shows that the dump stopped early, as
// it does after a wave tag it has no name for.
const std::string kRule = "----------------------------------------------------------\n";

// Copies the object's raw bytes into a block of the wanted size: a smaller size cuts the object
// off, a larger one pads it with zeros. Bytes(wf, 17) loses the last byte of the 18-byte
// WAVEFORMATEX, Bytes(wf, 30) adds 12 zero bytes. T must be plain data, since it goes through
// memcpy.
template <class T> std::vector<uint8_t> Bytes(const T& value, size_t size = sizeof(T))
{
    std::vector<uint8_t> b(size, 0);
    std::memcpy(b.data(), &value, std::min(size, sizeof(T)));
    return b;
}

// Builds the type under test from its three GUIDs and the given bytes, without checking that they
// fit together, so a test can pair a format GUID with a block too short for it. An empty block
// sets no format at all.
CMediaType Type(const GUID& major, const GUID& sub, const GUID& format, const std::vector<uint8_t>& block)
{
    CMediaType mt(&major);
    mt.SetSubtype(&sub);
    mt.SetFormatType(&format);
    if (!block.empty())
        mt.SetFormat(block.data(), static_cast<ULONG>(block.size()));
    return mt;
}

// The capture lives for this one call, so the text returned belongs to this dump alone and can be
// compared whole.
std::string Dump(const AM_MEDIA_TYPE& mt)
{
    LogCapture log;
    DumpMediaType(&mt);
    return log.Text();
}

// The expected codes are 0 for video, 1 for audio, 3 for sub-pictures, 4 for timed text and -1 for
// the rest. The rows also fix which GUID decides: the sub-picture subtype wins over a video major
// type, and a known format block is enough when the major type says only stream or PES.
TEST(GetPinType, ClassifiesByTheFirstOfferedType)
{
    struct Case {
        const char* what;
        GUID major, sub, format;
        int type;
    } cases[] = {
        {"sub-picture", MEDIATYPE_Video, MEDIASUBTYPE_DVD_SUBPICTURE, GUID_NULL, 3},
        {"audio", MEDIATYPE_Audio, MEDIASUBTYPE_PCM, GUID_NULL, 1},
        {"wave format of a stream", MEDIATYPE_Stream, GUID_NULL, FORMAT_WaveFormatEx, 1},
        {"video", MEDIATYPE_Video, MEDIASUBTYPE_YUY2, GUID_NULL, 0},
        {"MPEG-2 video format", MEDIATYPE_MPEG2_PES, GUID_NULL, FORMAT_MPEG2Video, 0},
        {"MPEG-1 video format", MEDIATYPE_Stream, GUID_NULL, FORMAT_MPEGVideo, 0},
        {"timed text", MEDIATYPE_BNX_3GTextInfo, GUID_NULL, GUID_NULL, 4},
        {"text", MEDIATYPE_Text, GUID_NULL, GUID_NULL, -1},
    };
    for (const auto& c : cases) {
        // The spec must be complete before MakeFilter builds the pin from it, so subtype and
        // format are filled in here and not on the finished filter.
        PinSpec pin = Out("out", c.major);
        pin.subtype = c.sub;
        pin.format = c.format;
        auto f = MakeFilter({"f", {pin}});
        ComPtr<IEnumPins> pins;
        ASSERT_EQ(f->EnumPins(&pins), S_OK);
        ComPtr<IPin> p;
        ULONG n = 0;
        ASSERT_EQ(pins->Next(1, &p, &n), S_OK);
        EXPECT_EQ(GetPinType(p), c.type) << c.what;
    }
    // A pin with a null major type gets the same -1 as plain text and as a null pin, so callers
    // cannot tell these cases apart by the result.
    auto untyped = MakeFilter({"f", {Out("out", GUID_NULL)}});
    ComPtr<IPin> p;
    ASSERT_EQ(untyped->FindPin("out", &p), S_OK);
    EXPECT_EQ(GetPinType(p), -1);
    EXPECT_EQ(GetPinType(nullptr), -1);
}

// Runs the wave tags through a whole-text comparison, then blocks whose length contradicts their
// own header. The strings must match letter for letter, spelling included, so a wording change in
// the dump has to be repeated here.
TEST(DumpMediaType, WaveTagsAndShortWaveBlocks)
{
    struct Case {
        WORD tag;
        const char* tagLine; // null: only "FormatTag: 0x.." and no closing rule
    } cases[] = {
        {0x0, "FormatTag: UNKOWN"},  {0x1, "FormatTag: PCM"},     {0x50, "FormatTag: MPEG-1/2"},
        {0x55, "FormatTag: MP3"},    {0x161, "FormatTag: WMA2-9"}, {0x162, "FormatTag: WMA9 Professional"},
        {0x163, "FormatTag: WMA9 Loseless"}, {0x2000, "FormatTag: AC3"}, {0x2001, "FormatTag: DTS"},
        {0xFFFE, "FormatTag: WAVEFORMATEXTENSIBLE"}, {0x11, nullptr}, {0x7B, nullptr},
    };
    const std::string head = kRule +
                             "Major Type: Audio\nFixedSize: N\nTemporalCompression: N\nSampleSize: 0\n"
                             "Sub Type: PCM\nFormat: WaveFormatEx\n";
    for (const auto& c : cases) {
        WAVEFORMATEX wf;
        wf.wFormatTag = c.tag;
        wf.nChannels = 2;
        wf.nSamplesPerSec = 44100;
        // The numbers agree with each other: 2 channels of 2 bytes make a block of 4, and 44100 x
        // 4 = 176400 bytes a second. The rate is expected in whole kilohertz, as 44.
        wf.nAvgBytesPerSec = 176400;
        wf.nBlockAlign = 4;
        wf.wBitsPerSample = 16;
        CMediaType mt = Type(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, Bytes(wf));
        // These two give the "FixedSize: N" and "SampleSize: 0" lines in head; the video test
        // below sets a sample size and expects Y instead.
        mt.bFixedSizeSamples = 0;
        mt.lSampleSize = 0;
        char tagOnly[40];
        // %X writes no leading zeros, so the tag 0x7B is expected as "FormatTag: 0x7B".
        std::snprintf(tagOnly, sizeof tagOnly, "FormatTag: 0x%X\n", c.tag);
        const std::string expected =
            c.tagLine ? head + c.tagLine + "\n44 KHz, 2 Channels, 16 BitsPerSample, blockalign: 4, 176400 BytesPerSec\n" + kRule
                      : head + tagOnly;
        // Equality, not a search: for a tag without a name, a further line after the hex value
        // would fail the test.
        EXPECT_EQ(Dump(mt), expected) << std::hex << c.tag;
    }

    // Blocks that cannot hold what they claim dump as NULL.
    WAVEFORMATEX wf;
    wf.wFormatTag = 0x55;
    // With 12 extra bytes announced, a whole block is 18 + 12 = 30 bytes. The sizes below miss
    // that in three ways: 17 cuts the header itself, 18 has the header but no extra bytes, and 29
    // is a single byte short.
    wf.cbSize = 12;
    const std::vector<std::vector<uint8_t>> shortBlocks = {Bytes(wf, 17), Bytes(wf, 18), Bytes(wf, 29)};
    for (const auto& block : shortBlocks) {
        CMediaType mt = Type(MEDIATYPE_Audio, MEDIASUBTYPE_MP3, FORMAT_WaveFormatEx, block);
        const std::string text = Dump(mt);
        EXPECT_NE(text.find("Format: NULL\n"), std::string::npos) << block.size() << "\n" << text;
        // No tag line may appear either: the length has to be checked before a field of the block
        // is printed.
        EXPECT_EQ(text.find("FormatTag"), std::string::npos) << block.size();
    }
    // The boundary from the other side: exactly 30 bytes are accepted and the tag is named.
    CMediaType whole = Type(MEDIATYPE_Audio, MEDIASUBTYPE_MP3, FORMAT_WaveFormatEx, Bytes(wf, 30));
    EXPECT_NE(Dump(whole).find("FormatTag: MP3\n"), std::string::npos);
    CMediaType none = Type(MEDIATYPE_Audio, MEDIASUBTYPE_MP3, FORMAT_WaveFormatEx, {});
    none.cbFormat = 30; // claims a block it does not have
    EXPECT_NE(Dump(none).find("Format: NULL\n"), std::string::npos);
    // Length and pointer agree again before the destructor sees the type.
    none.cbFormat = 0;
}

// Compares one complete VIDEOINFOHEADER dump, then checks blocks one byte too short for each video
// header and a format the dump has no printer for.
TEST(DumpMediaType, VideoInfoPrintsTheWholeFrameTime)
{
    VIDEOINFOHEADER vih;
    vih.rcSource = {0, 0, 320, 240};
    vih.rcTarget = {0, 0, 320, 240};
    vih.dwBitRate = 800000;
    // Cut to 32 bits, this value would print as 5000000000 - 4294967296 = 705032704.
    vih.AvgTimePerFrame = 5000000000LL; // 500 s: beyond 32 bits
    vih.bmiHeader.biWidth = 320;
    vih.bmiHeader.biHeight = 240;
    vih.bmiHeader.biBitCount = 24;
    CMediaType mt = Type(MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, Bytes(vih));
    // 320 x 240 x 3 bytes = 230400. Setting a size other than zero also marks the samples as fixed
    // in size, hence the Y below.
    mt.SetSampleSize(230400);
    EXPECT_EQ(Dump(mt), kRule +
                            "Major Type: Video\nFixedSize: Y\nTemporalCompression: N\nSampleSize: 230400\n"
                            "Sub Type: RGB24\nFormat Type: VIDEOINFOHEADER\nBitrate: 800000 bps\n"
                            "Biterrorrate: 0 bps\nAvgTimePerFrame: 5000000000 (100-nano-second)\n"
                            "Format: 320x240 24 bits\nrcSrc=(0, 0, 320, 240)\nrcDst=(0, 0, 320, 240)\n" +
                            kRule);
    // VIDEOINFOHEADER takes 88 bytes, so 87 is the longest block that must be refused. The
    // format's name is still printed, because it comes from the GUID and not from the block.
    CMediaType shortType = Type(MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, Bytes(vih, 87));
    EXPECT_NE(Dump(shortType).find("Format Type: VIDEOINFOHEADER\nFormat: NULL\n"), std::string::npos);
    // The same edge for the 112-byte VIDEOINFOHEADER2: Bytes fills the 88-byte header up to 111
    // with zeros, and the length alone has to get it refused.
    CMediaType shortType2 = Type(MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo2, Bytes(vih, 111));
    EXPECT_NE(Dump(shortType2).find("Format Type: VIDEOINFOHEADER2\nFormat: NULL\n"), std::string::npos);
    // The block is long enough here, but the format GUID has no printer: the dump says Unknown and
    // still closes with the rule.
    CMediaType other = Type(MEDIATYPE_Video, MEDIASUBTYPE_MPEG1Payload, FORMAT_MPEGVideo, Bytes(vih));
    EXPECT_NE(Dump(other).find("Sub Type: MPEG1Payload\nFormat: Unknown\n" + kRule), std::string::npos);
}

// Checks the flag words, the profile and level names, and that the printed sequence header stops
// at the end of the block whatever length the header claims.
TEST(DumpMediaType, Mpeg2HeaderFlagsAndABoundedSequenceHeader)
{
    const uint8_t sequence[] = {0x00, 0x00, 0x01, 0xB3, 0x2D, 0x02, 0x40, 0x33};
    // The sequence header is an open-ended array at the end of MPEG2VIDEOINFO, so the block is
    // measured from its offset: the fixed part plus 8 bytes. sizeof would count the array's first
    // element as well.
    std::vector<uint8_t> block(offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + sizeof sequence);
    MPEG2VIDEOINFO info;
    info.hdr.rcSource = {0, 0, 720, 576};
    info.hdr.AvgTimePerFrame = 400000;
    info.hdr.dwPictAspectRatioX = 16;
    info.hdr.dwPictAspectRatioY = 9;
    // The bits add up to the "a5" expected below: 0x01 interlaced, 0x04 field 1 first, 0x20
    // regular field pattern and 0x80 bob or weave.
    info.hdr.dwInterlaceFlags = AMINTERLACE_IsInterlaced | AMINTERLACE_Field1First | AMINTERLACE_FieldPatBothRegular |
                                AMINTERLACE_DisplayModeBobOrWeave;
    info.hdr.dwControlFlags = AMCONTROL_USED | AMCONTROL_PAD_TO_16x9;
    info.hdr.bmiHeader.biWidth = 720;
    info.hdr.bmiHeader.biHeight = 576;
    info.dwProfile = AM_MPEG2Profile_Main;
    info.dwLevel = AM_MPEG2Level_Main;
    info.cbSequenceHeader = 1000; // claims more than the block holds
    // Only the fixed part is taken from the struct; the sequence bytes then go in where the array
    // begins.
    std::memcpy(block.data(), &info, offsetof(MPEG2VIDEOINFO, dwSequenceHeader));
    std::memcpy(block.data() + offsetof(MPEG2VIDEOINFO, dwSequenceHeader), sequence, sizeof sequence);
    CMediaType mt = Type(MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, block);
    const std::string text = Dump(mt);
    EXPECT_NE(text.find("Format Type: MPEG2Video\nBitrate: 0 bps\n"), std::string::npos) << text;
    // The claimed 1000 is printed as it stands, while the hex covers just the 8 bytes present, in
    // groups of four.
    EXPECT_NE(text.find("Aspect Ratio: 16x9\n"
                        "Interlace: 0x" + std::string("a5") + "  Field1First FieldPatBothRegular DisplayModeBobOrWeave\n"
                        "ControlFlags: PAD_TO_16x9\n"
                        "StartTimeCode: 0\nProfile: Main\nLevel: Main\nFlags: 0x0\n"
                        "SequenceHeader(1000 bytes): 000001b3 2d024033\n" + kRule),
              std::string::npos)
        << text;

    // A block that ends inside the MPEG-2 header is not read.
    block.resize(offsetof(MPEG2VIDEOINFO, dwSequenceHeader) - 1);
    CMediaType cut = Type(MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, block);
    EXPECT_NE(Dump(cut).find("Format Type: MPEG2Video\nFormat: NULL\n"), std::string::npos);

    // No interlace or control flag is set on this header, and the dump is expected to say so in
    // words instead of printing 0x0.
    VIDEOINFOHEADER2 progressive;
    CMediaType vih2 = Type(MEDIATYPE_Video, MEDIASUBTYPE_YUY2, FORMAT_VideoInfo2, Bytes(progressive));
    EXPECT_NE(Dump(vih2).find("Interlace: NONE (frames)\nControlFlags: NONE\n" + kRule), std::string::npos);
    // 0x01 + 0x30 + 0x40 + 0x02 = 0x73. The field pattern and the display mode are values of two
    // bits each, not single flags: 0x30 must print as the irregular pattern and not as a mix of
    // 0x10 and 0x20.
    progressive.dwInterlaceFlags = AMINTERLACE_IsInterlaced | AMINTERLACE_FieldPatBothIrregular |
                                   AMINTERLACE_DisplayModeWeaveOnly | AMINTERLACE_1FieldPerSample;
    // The third case for the control flags: zero prints NONE, a padding bit prints its name, and
    // the used bit alone prints no line.
    progressive.dwControlFlags = AMCONTROL_USED;
    CMediaType irregular = Type(MEDIATYPE_Video, MEDIASUBTYPE_YUY2, FORMAT_VideoInfo2, Bytes(progressive));
    const std::string t = Dump(irregular);
    EXPECT_NE(t.find("Interlace: 0x73  1FieldPerSample FieldPatBothIrregular DisplayModeWeaveOnly\n"), std::string::npos)
        << t;
    EXPECT_EQ(t.find("ControlFlags"), std::string::npos) << "used, but neither padding";
}

// Gives each test a filter graph of its own. A failed creation ends the test in SetUp, so the
// bodies use m_graph without checking it.
class GraphDumps : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(m_graph.CoCreateInstance(CLSID_FilterGraph), S_OK); }
    // Adds a scripted filter under its spec's name and hands it back, so that the test can find
    // and connect its pins. A failed add is only recorded, since a function that returns a value
    // cannot use ASSERT.
    ComPtr<IBaseFilter> Add(const FilterSpec& spec)
    {
        auto f = MakeFilter(spec);
        EXPECT_TRUE(SUCCEEDED(m_graph->AddFilter(f, spec.name.c_str())));
        return f;
    }
    ComPtr<IGraphBuilder> m_graph;
};

// Dumps an empty graph, then one with a connected and an unconnected pin and a pin whose type
// enumeration fails, and checks that the connection survives.
TEST_F(GraphDumps, NamesEveryFilterAndPinAndChangesNothing)
{
    {
        // The block ends this capture before the graph is filled, so the next one starts clean.
        LogCapture log;
        EXPECT_EQ(DumpGraph(m_graph), S_OK);
        EXPECT_EQ(log.Text(), "") << "an empty graph writes nothing";
    }
    PinSpec sink = In("in", MEDIATYPE_Audio);
    // Makes EnumMediaTypes fail on the renderer's pin; the dump has to report that and go on to
    // the agreed type.
    sink.enumFails = true;
    auto source = Add({"Source", {Out("Audio", MEDIATYPE_Audio), Out("Video", MEDIATYPE_Video)}});
    auto renderer = Add({"Renderer", {sink}});
    ComPtr<IPin> out, in;
    ASSERT_EQ(source->FindPin("Audio", &out), S_OK);
    ASSERT_EQ(renderer->FindPin("in", &in), S_OK);
    ASSERT_EQ(m_graph->ConnectDirect(out, in, nullptr), S_OK);

    LogCapture log;
    EXPECT_EQ(DumpGraph(m_graph), S_OK);
    const std::string text = log.Text();
    char header[64];
    // The address is expected as at least ten hex digits padded with zeros; the casts give it the
    // width that %llx reads.
    std::snprintf(header, sizeof header, "Filter 0x%010llx Source:\n",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(source.Get())));
    EXPECT_NE(text.find(header), std::string::npos) << text;
    // The letter follows the type a pin offers and not its name: A and V for the source's pins,
    // and a question mark further down for the pin that cannot list its types.
    EXPECT_NE(text.find("\tOutput Pin: A Connected\n\t\tMediaTypes enumerated: \n" + kRule + "Major Type: Audio\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\t\tMediaType Agreed:\n" + kRule), std::string::npos) << text;
    EXPECT_NE(text.find("\tOutput Pin: V Disconnected\n"), std::string::npos) << text;
    // The renderer's pin cannot list its types: the error line, then the agreed type anyway.
    const size_t input = text.find("\tInput  Pin: ? Connected\n\t\tMediaTypes enumerated: \nError AT DumpPin: "
                                   "pPin->EnumMediaTypes(&pEnum) (hr=0x80004005) ... (GraphDiagnostics line ");
    // A stop and not just a failure, because the next search starts at this position. The expected
    // text ends before the line number, so it holds when lines move in the dump's source.
    ASSERT_NE(input, std::string::npos) << text;
    EXPECT_NE(text.find("\t\tMediaType Agreed:\n", input), std::string::npos) << text;
    EXPECT_TRUE(IsPinConnected(out)) << "the dump changed nothing";

    // Without this the first dump's text would be searched too.
    log.Clear();
    EXPECT_EQ(DumpFilterRefCounts(m_graph), S_OK);
    const std::string counts = log.Text();
    // The counts themselves are left out, as they depend on who holds the filter at that moment.
    EXPECT_NE(counts.find(" Source RefCount = "), std::string::npos) << counts;
    EXPECT_NE(counts.find(" Renderer RefCount = "), std::string::npos) << counts;
    EXPECT_EQ(DumpGraph(nullptr), E_POINTER);
    EXPECT_EQ(DumpFilterRefCounts(nullptr), E_POINTER);
}

// The first wait ends as soon as the pause is complete, so 5000 is a limit there and not a delay.
// The second has a filter that does not finish pausing and must come back at the limit.
TEST_F(GraphDumps, StateTransitionWaitEndsAtTheLimit)
{
    auto steady = Add({"Steady", {}});
    ComPtr<IMediaControl> control;
    ASSERT_EQ(m_graph.QueryInterface(&control), S_OK);
    ASSERT_TRUE(SUCCEEDED(control->Pause()));
    EXPECT_EQ(WaitForStateTransition(control, 5000), S_OK);
    // Back to stopped, so that the next Pause starts a new transition with the second filter in
    // the graph.
    ASSERT_EQ(control->Stop(), S_OK);

    Add({"Stuck", {}, true});
    ASSERT_TRUE(SUCCEEDED(control->Pause()));
    const auto start = std::chrono::steady_clock::now();
    // VFW_S_STATE_INTERMEDIATE is itself a success code: SUCCEEDED could not tell the timeout from
    // a finished transition, so the exact value is compared.
    EXPECT_EQ(WaitForStateTransition(control, 1500), VFW_S_STATE_INTERMEDIATE);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1500));
    EXPECT_LT(waited, std::chrono::milliseconds(1500 + 5000)) << "one poll of at most a second past the limit";
    EXPECT_EQ(control->Stop(), S_OK);
    EXPECT_EQ(WaitForStateTransition(nullptr, 10), E_POINTER);
}

// Fills a job by hand and compares the complete dump, then tries a job with nothing set and a null
// one.
TEST(DumpJob, WritesFilesAndStreams)
{
    // The formats are declared before the job, which holds pointers to them, so they are destroyed
    // after it.
    bnx::CAVFormat srcFormat(9, bnx::FORMAT_ID_AVI, true);
    bnx::CAVFormat destFormat(9, bnx::FORMAT_ID_MPEG2, false);
    std::string srcName, destName;
    // The names are read from the formats, so the expected text follows them if they change.
    srcFormat.GetFormatName(srcName);
    destFormat.GetFormatName(destName);
    ASSERT_FALSE(srcName.empty());

    bnx::CConversionJob job;
    auto* file = new bnx::CSrcFile;
    file->m_szSrcFile = "/media/t.avi";
    file->m_pSrcFormat = &srcFormat;
    auto* video = file->AddStream(std::make_unique<bnx::CSrcStream>(0));
    video->m_iID = 0;
    auto* vi = video->GetVideoInfo();
    vi->m_iCodecID = 200000;
    vi->m_iWidth = 320;
    vi->m_iHeight = 240;
    vi->m_dAspectRatio = 4.0 / 3.0;
    // 30000 / 1001 is printed as 29.97 and the aspect ratio 4/3 as 1.33; the destination's 25 / 1
    // and 16/9 become 25.00 and 1.78.
    vi->m_iRate = 30000;
    vi->m_iScale = 1001;
    vi->m_iBitrate = 500000;
    auto* audio = file->AddStream(std::make_unique<bnx::CSrcStream>(1));
    audio->m_iID = 1;
    // This flag brings the "(Combo)" mark; the video stream goes without it and shows none.
    audio->m_uFlags = bnx::CSrcStream::FLAG_CREATED;
    auto* ai = audio->GetAudioInfo();
    ai->m_iCodecID = 200001;
    ai->iSampleRate = 44100;
    ai->nChannels = 2;
    ai->nBitsPerSample = 16;
    ai->iAvgBytesPerSec = 176400;
    ai->nBlockAlign = 4;
    ASSERT_TRUE(job.AddSrcFile(file));
    bnx::CDestFile* dest = job.GetDestFile();
    dest->SetFormat(&destFormat);
    dest->SetDestFileName("/out/t.mpg");
    auto set = std::make_unique<bnx::CExtVideoInfo>();
    set->m_iCodecID = 100001;
    set->m_iWidth = 720;
    set->m_iHeight = 576;
    set->m_dAspectRatio = 16.0 / 9.0;
    set->m_iRate = 25;
    set->m_iScale = 1;
    set->m_iBitrate = 6000000;
    // Only the video definition gets a parameter set. The audio one stays without, which the last
    // expected line reports.
    dest->FindStreamDef(0)->AddParamSet(std::move(set));

    LogCapture log;
    DumpJob(&job);
    EXPECT_EQ(log.Text(), "Soure File: " + srcName + ", /media/t.avi\n"
                          "Destination File: " + destName + ", /out/t.mpg\n"
                          "Source Stream #0 V \n"
                          "\tCodec: 200000\n\tSize: 320x240, A.R. 1.33\n\tFramerate: 29.97, BitRate: 500000 bps\n"
                          "Source Stream #1 A (Combo)\n"
                          "\tCodec: 200001\n"
                          "\tSampleRate: 44100, Channels: 2, BitsPerSample: 16, AvgBytesPerSec: 176400, BlockAlign: 4\n"
                          "Destination Stream V\n"
                          "\tCodec: 100001\n\tSize: 720x576, A.R. 1.78\n\tFramerate: 25.00, BitRate: 6000000 bps\n"
                          "Destination Stream A\n"
                          "CBasicAudioInfo * pai- not found (pDestStream->GetEncoderParamSet())).\n");

    bnx::CConversionJob empty;
    log.Clear();
    DumpJob(&empty);
    // rfind with position 0 can match only at the very start, so this asks whether the text begins
    // with these lines and leaves open what follows.
    EXPECT_EQ(log.Text().rfind("Soure File: <Unknown>, \nDestination File: (NULL), \n", 0), 0u) << log.Text();
    log.Clear();
    DumpJob(nullptr);
    EXPECT_EQ(log.Text(), "");
}

} // namespace
