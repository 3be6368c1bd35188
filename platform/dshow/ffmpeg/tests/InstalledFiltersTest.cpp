// The installed filters as the engine's graphs find them: class ids, names, categories, the
// registry switch, the fallback chains, and the graphs built by hand as the MPEG reading format
// builds them.
#include "platform/dshow/ffmpeg/FilterInterfaces.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/dshow/ffmpeg/LibAv.h"
#include "platform/dshow/ffmpeg/tests/MediaFixtures.h"
#include "platform/win/Registry.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

using namespace platform::dshow;
using namespace zorvan::test;
using namespace zorvan::test::media;
using platform::com::ComPtr;
using platform::com::CLSCTX_INPROC_SERVER;

// Base for the filter tests. GoogleTest builds a new instance for each TEST_F, so each test gets
// its own hive and scratch directory, and neither switches nor generated media carry over to the
// next.
class InstalledFilters : public FiltersTest {
protected:
    // Answers an empty path when either program is missing, and leaves the skip to the caller.
    // GTEST_SKIP returns from the function it stands in, so it has to be written in the test body
    // to end the test.
    std::filesystem::path Fixture(const std::string& name)
    {
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            return {};
        return MakeFixture(m_dir.path(), name);
    }

    TempRoot m_root; // a hive of its own: every switch starts from "installed"
    TempDir m_dir;
};

// Compares whole names exactly, case included, so "MPEG Audio Decoder" is not found inside "FFmpeg
// Audio Decoder".
bool Contains(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// One expected registration. The same name is checked in two places: the class key and the
// FriendlyName of the category instance.
struct Registered {
    CLSID clsid;
    const char* name;
};

// The rows are independent of each other and their order does not matter. A filter without a row
// here is not covered by the registration and switch test.
const Registered kRegistered[] = {
    {CLSID_AsyncReader, "File Source (Async.)"},
    {CLSID_WMAsfReader, "WM ASF Reader"},
    {CLSID_MainConceptMPEGSplitter, "MainConcept MPEG Splitter"},
    {CLSID_MPEG1Splitter, "MPEG-1 Stream Splitter"},
    {CLSID_MMSPLITTER, "MPEG-2 Splitter"},
    {CLSID_AviSplitter, "AVI Splitter"},
    {CLSID_WAVEParser, "Wave Splitter"},
    {CLSID_MatroskaSplitter, "Matroska Splitter"},
    {CLSID_OggDSSplitter, "Ogg Splitter"},
    {CLSID_FLVSplitter, "FLV Splitter"},
    {CLSID_DVSplitter, "DV Splitter"},
    {CLSID_FFmpegVideoDecoder, "FFmpeg Video Decoder"},
    {CLSID_FFmpegAudioDecoder, "FFmpeg Audio Decoder"},
    {CLSID_ElecardMPEG2VideoDecoder, "Elecard MPEG-2 Video Decoder"},
    {CLSID_CMpegVideoCodec, "MPEG Video Decoder"},
    {CLSID_CMpegAudioCodec, "MPEG Audio Decoder"},
    {CLSID_MainConceptMPEGAudioDecoder, "MainConcept MPEG Audio Decoder"},
    {CLSID_Ac3Filter, "AC3Filter"},
    {CLSID_MadFilterMPEGAudioDecoder, "MADFilter MPEG Audio Decoder"},
    {CLSID_OggDSVorbisDec, "Vorbis Decoder"},
    {CLSID_AVIDec, "AVI Decompressor"},
    {CLSID_ACMWrapper, "ACM Wrapper"},
    {CLSID_SmartTee, "Smart Tee"},
    {CLSID_NullRenderer, "Null Renderer"},
    {CLSID_VideoRenderer, "Video Renderer"},
    {CLSID_DSoundRender, "Default DirectSound Device"},
};

// For each row the test reads both registry names, then creates the filter three times: while
// installed, after switching it off, and after switching it on again.
TEST_F(InstalledFilters, EachIsRegisteredUnderItsClassIdAndNameAndCanBeSwitchedOff)
{
    for (const auto& r : kRegistered) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(IsFilterInstalled(r.clsid));
        // An absent value becomes "(none)", which no row uses as a name, so a missing key shows up
        // as a readable mismatch instead of a read from an empty optional.
        EXPECT_EQ(platform::win::Registry::GetString(platform::win::Hive::ClassesRoot,
                                                     "CLSID\\" + platform::com::GuidToString(r.clsid), "")
                      .value_or("(none)"),
                  r.name);
        // Listed in the legacy filter category under its class id, with the moniker to match.
        const std::string instance =
            platform::com::DeviceInstanceKey(CLSID_LegacyAmFilterCategory, platform::com::GuidToString(r.clsid));
        EXPECT_EQ(platform::win::Registry::GetString(platform::win::Hive::ClassesRoot, instance, "FriendlyName")
                      .value_or("(none)"),
                  r.name);
        ComPtr<IBaseFilter> filter;
        EXPECT_EQ(filter.CoCreateInstance(r.clsid, nullptr, CLSCTX_INPROC_SERVER), S_OK);

        // The switch is judged by its effect on creation: the same call has to go from S_OK to
        // REGDB_E_CLASSNOTREG and back to S_OK. The setters are asserted because the creation
        // checks mean nothing if the switch did not move.
        ASSERT_EQ(SetFilterInstalled(r.clsid, false), S_OK);
        EXPECT_EQ(filter.CoCreateInstance(r.clsid, nullptr, CLSCTX_INPROC_SERVER), REGDB_E_CLASSNOTREG);
        ASSERT_EQ(SetFilterInstalled(r.clsid, true), S_OK);
        EXPECT_EQ(filter.CoCreateInstance(r.clsid, nullptr, CLSCTX_INPROC_SERVER), S_OK);
    }
    // The audio renderer is also an audio renderer device.
    ComPtr<ICreateDevEnum> devices;
    ASSERT_EQ(devices.CoCreateInstance(CLSID_SystemDeviceEnum), S_OK);
    ComPtr<IEnumMoniker> renderers;
    // Compared with S_OK exactly, not with SUCCEEDED: for an empty category CreateClassEnumerator
    // answers S_FALSE, a success code, and leaves the enumerator null, which the Next call below
    // would then dereference.
    ASSERT_EQ(devices->CreateClassEnumerator(CLSID_AudioRendererCategory, &renderers, 0), S_OK);
    IMoniker* moniker = nullptr;
    // Only the first moniker is looked at, so the DirectSound renderer has to be the first entry
    // of its category. Next hands over a reference, which is released once the filter is bound.
    ASSERT_EQ(renderers->Next(1, &moniker, nullptr), S_OK);
    ComPtr<IBaseFilter> renderer;
    EXPECT_EQ(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&renderer)), S_OK);
    moniker->Release();
    CLSID clsid{};
    // The bind above is only an EXPECT, so a failed one reaches this point. This assertion stops
    // the test before the null pointer is used.
    ASSERT_TRUE(renderer);
    renderer->GetClassID(&clsid);
    EXPECT_EQ(clsid, CLSID_DSoundRender);
}

// Creation has to fail with the "not registered" code in particular. Any other failure would mean
// the class was found but could not be built.
TEST_F(InstalledFilters, FiltersWithoutBackingAreNotInstalled)
{
    const CLSID kMissing[] = {
        MakeGuid("8ACD52ED-9C2D-4008-9129-DCE955D86065"), // CyberLink video decoder 6
        MakeGuid("9BC1B781-85E3-11D2-98D0-0080C84E9C39"), // CyberLink video decoder 5
        MakeGuid("3C78B8E2-6C4D-11D1-ADE2-0000F8754B77"), // Blaze video decoder
        MakeGuid("CE1B27BE-851B-45DD-AB26-44389A8F71B4"), // GPL MPEG-2 decoder
        MakeGuid("E21BE468-5C18-43EB-B0CC-DB93A847D769"), // RealMedia splitter
        // (the Xvid class is installed since the compressors came: it is the libxvid encoder)
    };
    for (const CLSID& clsid : kMissing) {
        SCOPED_TRACE(platform::com::GuidToString(clsid));
        ComPtr<IBaseFilter> filter;
        EXPECT_EQ(filter.CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER), REGDB_E_CLASSNOTREG);
    }
}

// One rendering attempt: which file, which filters are missing, and what the graph has to answer
// and contain.
struct ChainCase {
    const char* fixture;
    // Switched off just before rendering and on again at the end of the case, so the next row
    // starts with everything installed.
    std::vector<CLSID> switchedOff;
    // The exact code expected. S_OK also means that the graph is played to its end; with any other
    // value it is only built.
    HRESULT render;
    std::vector<const char*> present; // filters the rendered graph holds
    std::vector<const char*> absent;
};

TEST_F(InstalledFilters, RenderingFallsBackAlongTheChainsWhenFiltersAreSwitchedOff)
{
    // Taken in pairs, the rows show the fallback. With everything installed mpeg2.mpg uses the
    // FFmpeg decoders; with those two off the same file still renders, now through the Elecard
    // video decoder and the MPEG Audio Decoder. Where both name lists are empty, only the result
    // code is checked.
    const ChainCase kCases[] = {
        {"mpeg2.mpg", {}, S_OK, {"MainConcept MPEG Splitter", "FFmpeg Video Decoder", "FFmpeg Audio Decoder"}, {}},
        {"mpeg2.mpg",
         {CLSID_FFmpegVideoDecoder, CLSID_FFmpegAudioDecoder},
         S_OK,
         {"Elecard MPEG-2 Video Decoder", "MPEG Audio Decoder"},
         {"FFmpeg Video Decoder"}},
        {"mpeg1.mpg",
         {CLSID_FFmpegVideoDecoder, CLSID_ElecardMPEG2VideoDecoder},
         S_OK,
         {"MPEG Video Decoder"},
         {"Elecard MPEG-2 Video Decoder"}},
        {"mpeg1.mpg", {CLSID_MainConceptMPEGSplitter}, S_OK, {"MPEG-1 Stream Splitter"}, {"MainConcept MPEG Splitter"}},
        // The MPEG-1 splitter does not take MPEG-2 program streams.
        {"mpeg2.mpg", {CLSID_MainConceptMPEGSplitter}, VFW_E_CANNOT_RENDER, {}, {}},
        {"mpeg4.avi", {CLSID_FFmpegVideoDecoder, CLSID_FFmpegAudioDecoder}, S_OK, {"AVI Decompressor", "MPEG Audio Decoder"}, {}},
        {"vorbis.ogg", {CLSID_FFmpegAudioDecoder}, S_OK, {"Vorbis Decoder"}, {}},
        {"clip.wmv", {CLSID_FFmpegAudioDecoder}, S_OK, {"ACM Wrapper"}, {}},
        {"dvd.vob", {CLSID_FFmpegAudioDecoder, CLSID_MainConceptMPEGAudioDecoder}, S_OK, {"AC3Filter"}, {}},
        // No decoder left for the picture: the sound still plays, the answer says so.
        {"mpeg4.avi", {CLSID_FFmpegVideoDecoder, CLSID_AVIDec}, VFW_S_PARTIAL_RENDER, {"FFmpeg Audio Decoder"}, {}},
        {"tone.wav", {CLSID_WAVEParser}, VFW_E_CANNOT_RENDER, {}, {}},
        {"clip.wmv", {CLSID_WMAsfReader}, VFW_E_CANNOT_RENDER, {}, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.fixture) + " with " + std::to_string(c.switchedOff.size()) + " switched off");
        // The fixture is made before anything is switched off, so the skip below leaves all
        // switches as they were.
        const auto path = Fixture(c.fixture);
        if (path.empty())
            GTEST_SKIP() << "ffmpeg is needed";
        for (const CLSID& clsid : c.switchedOff)
            ASSERT_EQ(SetFilterInstalled(clsid, false), S_OK);
        PlayOptions options;
        // Compared with S_OK because VFW_S_PARTIAL_RENDER is a success code too: a graph with only
        // its sound rendered is checked for its filters but not played.
        options.play = c.render == S_OK;
        const PlayResult played = RenderAndPlay(path, options);
        // This and the checks below are EXPECTs, so a mismatch does not leave the test and the
        // loop that switches the filters back on still runs for the next case.
        EXPECT_EQ(played.render, c.render);
        for (const char* name : c.present)
            EXPECT_TRUE(Contains(played.filters, name)) << "missing " << name;
        for (const char* name : c.absent)
            EXPECT_FALSE(Contains(played.filters, name)) << "unexpected " << name;
        if (c.render == S_OK) {
            EXPECT_EQ(played.endCode, EC_COMPLETE);
        }
        for (const CLSID& clsid : c.switchedOff)
            ASSERT_EQ(SetFilterInstalled(clsid, true), S_OK);
    }
}

// The reading graph of the MPEG format: file source by class id, a splitter chosen by the
// subtype the source reports, decoders by class id, connected pin to pin.
HRESULT AddByClass(IGraphBuilder* graph, const CLSID& clsid, const char* name, IBaseFilter** filter)
{
    *filter = nullptr;
    // Holds the new filter until the graph has accepted it. If creation or AddFilter fails, the
    // reference is dropped on return and the caller's pointer stays null.
    ComPtr<IBaseFilter> created;
    HRESULT hr = created.CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER);
    if (FAILED(hr))
        return hr;
    hr = graph->AddFilter(created, name);
    // The reference moves to the caller, who releases it; the graph keeps one of its own. A
    // clashing name makes DirectShow answer VFW_S_DUPLICATE_NAME, which hands out the filter but
    // fails the callers' comparison with S_OK, so names within one graph should differ.
    if (SUCCEEDED(hr))
        *filter = created.Detach();
    return hr;
}

// Walks the pins in the enumerator's order and returns the first with the wanted direction. With a
// major type given, the first media type the pin offers must match as well; its later types are
// not looked at. The result is null when no pin fits.
ComPtr<IPin> FirstPin(IBaseFilter* filter, PIN_DIRECTION direction, const GUID* major = nullptr)
{
    ComPtr<IEnumPins> pins;
    filter->EnumPins(&pins);
    IPin* p = nullptr;
    while (pins->Next(1, &p, nullptr) == S_OK) {
        // Next hands over one reference. The ComPtr holds its own, so the raw one is given back at
        // once, before any continue or return below.
        ComPtr<IPin> pin(p);
        p->Release();
        PIN_DIRECTION dir;
        pin->QueryDirection(&dir);
        if (dir != direction)
            continue;
        if (!major)
            return pin;
        ComPtr<IEnumMediaTypes> types;
        AM_MEDIA_TYPE* mt = nullptr;
        if (SUCCEEDED(pin->EnumMediaTypes(&types)) && types->Next(1, &mt, nullptr) == S_OK) {
            // The answer is kept in a bool because the media type has to be freed on both paths,
            // before the function returns or moves on to the next pin.
            const bool match = mt->majortype == *major;
            DeleteMediaType(mt);
            if (match)
                return pin;
        }
    }
    return nullptr;
}

// Builds each graph from source to decoders by hand and leaves only the renderers to the graph,
// then plays it and compares the result with what ffprobe finds in the file.
TEST_F(InstalledFilters, MpegReadingGraphBuildsFromTheSniffedSubtype)
{
    // The subtype is the one the source has to report for the file. The video flag tells whether a
    // picture branch is built; tone.mp3 has sound only.
    struct Case {
        const char* fixture;
        GUID subtype;
        bool video;
    };
    const Case kCases[] = {
        {"mpeg1.mpg", MEDIASUBTYPE_MPEG1System, true},
        {"mpeg2.mpg", MEDIASUBTYPE_MPEG2_PROGRAM, true},
        {"dvd.vob", MEDIASUBTYPE_MPEG2_PROGRAM, true},
        {"tone.mp3", MEDIASUBTYPE_MPEG1Audio, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.fixture);
        const auto path = Fixture(c.fixture);
        if (path.empty())
            GTEST_SKIP() << "ffmpeg is needed";
        ComPtr<IGraphBuilder> graph;
        ASSERT_EQ(graph.CoCreateInstance(CLSID_FilterGraph), S_OK);
        ComPtr<IBaseFilter> reader, splitter, videoDecoder, audioDecoder;
        ASSERT_EQ(AddByClass(graph, CLSID_AsyncReader, "Source Filter", &reader), S_OK);
        ComPtr<IFileSourceFilter> file;
        ASSERT_EQ(reader.QueryInterface(&file), S_OK);
        // Load comes before the pin is asked for its types, because the subtype checked below has
        // to describe this file.
        ASSERT_EQ(file->Load(path.string().c_str(), nullptr), S_OK);
        ComPtr<IPin> out = FirstPin(reader, PINDIR_OUTPUT);
        ASSERT_TRUE(out);
        ComPtr<IEnumMediaTypes> types;
        AM_MEDIA_TYPE* mt = nullptr;
        ASSERT_EQ(out->EnumMediaTypes(&types), S_OK);
        ASSERT_EQ(types->Next(1, &mt, nullptr), S_OK);
        // Only EXPECTs stand between Next and DeleteMediaType, so the media type is freed even
        // when the subtype is wrong.
        EXPECT_EQ(mt->majortype, MEDIATYPE_Stream);
        EXPECT_EQ(mt->subtype, c.subtype);
        DeleteMediaType(mt);

        ASSERT_EQ(AddByClass(graph, CLSID_MainConceptMPEGSplitter, "Mainconcept MPEG Splitter", &splitter), S_OK);
        ComPtr<ICaptureGraphBuilder2> builder;
        ASSERT_EQ(builder.CoCreateInstance(CLSID_CaptureGraphBuilder2), S_OK);
        // The builder needs its graph before RenderStream, or it would not work on the one that
        // holds the reader and the splitter.
        ASSERT_EQ(builder->SetFiltergraph(graph), S_OK);
        // No category and no media type restrict the pin. Giving the splitter as the last filter
        // makes the call end there, with reader and splitter connected and nothing rendered yet.
        ASSERT_EQ(builder->RenderStream(nullptr, nullptr, reader, nullptr, splitter), S_OK);

        if (c.video) {
            ComPtr<IPin> videoPin = FirstPin(splitter, PINDIR_OUTPUT, &MEDIATYPE_Video);
            ASSERT_TRUE(videoPin);
            // The name is only a label within the graph; the class id decides which decoder is
            // created, so the two may differ.
            ASSERT_EQ(AddByClass(graph, CLSID_ElecardMPEG2VideoDecoder, "MainConcept MPEG-2 Video Decoder", &videoDecoder),
                      S_OK);
            ASSERT_EQ(graph->Connect(videoPin, FirstPin(videoDecoder, PINDIR_INPUT)), S_OK);
            // The graph picks the renderer itself. The decoder's input is connected first, since
            // its output format follows from what comes in.
            ASSERT_EQ(graph->Render(FirstPin(videoDecoder, PINDIR_OUTPUT)), S_OK);
        }
        ComPtr<IPin> audioPin = FirstPin(splitter, PINDIR_OUTPUT, &MEDIATYPE_Audio);
        ASSERT_TRUE(audioPin);
        ASSERT_EQ(AddByClass(graph, CLSID_MainConceptMPEGAudioDecoder, "MainConcept Audio Decoder", &audioDecoder), S_OK);
        ASSERT_EQ(graph->Connect(audioPin, FirstPin(audioDecoder, PINDIR_INPUT)), S_OK);
        ASSERT_EQ(graph->Render(FirstPin(audioDecoder, PINDIR_OUTPUT)), S_OK);

        PlayResult played;
        PlayGraph(graph, PlayOptions{}, &played);
        EXPECT_EQ(played.endCode, EC_COMPLETE);
        const ProbeFacts facts = FfprobeFacts(path);
        // One frame of difference is allowed either way: with 50 frames probed, 49 to 51 pass.
        EXPECT_LE(std::llabs(played.videoFrames - facts.videoFrames), 1);
        EXPECT_GT(played.audioBytes, 0);
    }
}

// Tries single reader-to-splitter connections, with accepted and refused files for each splitter,
// so that a splitter taking everything or nothing would fail.
TEST_F(InstalledFilters, MpegOneSplitterRefusesProgramStreamsAndSplitterlessSubtypes)
{
    const auto mpeg1 = Fixture("mpeg1.mpg");
    const auto mpeg2 = Fixture("mpeg2.mpg");
    const auto avi = Fixture("mpeg4.avi");
    if (mpeg1.empty() || mpeg2.empty() || avi.empty())
        GTEST_SKIP() << "ffmpeg is needed";
    // The flag covers two things: whether the connection succeeds and whether the splitter shows
    // an output pin afterwards.
    struct Case {
        std::filesystem::path file;
        CLSID splitter;
        bool connects;
    };
    const Case kCases[] = {
        {mpeg1, CLSID_MPEG1Splitter, true},
        {mpeg2, CLSID_MPEG1Splitter, false},
        {mpeg2, CLSID_MainConceptMPEGSplitter, true},
        {avi, CLSID_MainConceptMPEGSplitter, false},
        {avi, CLSID_AviSplitter, true},
        {mpeg1, CLSID_AviSplitter, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.file.filename().string() + " into " + platform::com::GuidToString(c.splitter));
        ComPtr<IGraphBuilder> graph;
        ASSERT_EQ(graph.CoCreateInstance(CLSID_FilterGraph), S_OK);
        ComPtr<IBaseFilter> reader, splitter;
        ASSERT_EQ(AddByClass(graph, CLSID_AsyncReader, "Source Filter", &reader), S_OK);
        ComPtr<IFileSourceFilter> file;
        ASSERT_EQ(reader.QueryInterface(&file), S_OK);
        ASSERT_EQ(file->Load(c.file.string().c_str(), nullptr), S_OK);
        ASSERT_EQ(AddByClass(graph, c.splitter, "splitter", &splitter), S_OK);
        // ConnectDirect adds no filters in between. Connect could insert one that makes the pair
        // work and hide a refusal.
        const HRESULT hr = graph->ConnectDirect(FirstPin(reader, PINDIR_OUTPUT), FirstPin(splitter, PINDIR_INPUT), nullptr);
        EXPECT_EQ(SUCCEEDED(hr), c.connects) << std::hex << hr;
        // A splitter that took the file offers its streams; one that did not offers none.
        EXPECT_EQ(FirstPin(splitter, PINDIR_OUTPUT) != nullptr, c.connects);
    }
}

TEST_F(InstalledFilters, AcmWrapperOffersPcmFormatsAndResamplesToTheChosenOne)
{
    const auto path = Fixture("tone.wav"); // 2 s, 44100 Hz, mono, 16 bits
    if (path.empty())
        GTEST_SKIP() << "ffmpeg is needed";
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(graph.CoCreateInstance(CLSID_FilterGraph), S_OK);
    ComPtr<IBaseFilter> source, acm;
    ASSERT_EQ(graph->AddSourceFilter(path.string().c_str(), nullptr, &source), S_OK);
    ASSERT_EQ(graph->Render(FirstPin(source, PINDIR_OUTPUT)), S_OK); // splitter straight into the renderer
    // Added after rendering, so the graph cannot have used it for the first connection; it stays
    // loose until the stream is moved below.
    ASSERT_EQ(AddByClass(graph, CLSID_ACMWrapper, "ACM Resampler Filter", &acm), S_OK);
    ComPtr<IPin> acmIn = FirstPin(acm, PINDIR_INPUT);
    ComPtr<IPin> acmOut = FirstPin(acm, PINDIR_OUTPUT);
    ComPtr<IAMStreamConfig> config;
    ASSERT_EQ(acmOut.QueryInterface(&config), S_OK);

    int count = 0, size = 0;
    ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
    // The size of AUDIO_STREAM_CONFIG_CAPS: a GUID of 16 bytes and nine 32-bit fields, 16 + 36 =
    // 52. The buffer in the loop has the same size.
    EXPECT_EQ(size, 52);
    EXPECT_EQ(count, 28);
    bool have22k8bitMono = false;
    for (int i = 0; i < count; ++i) {
        AM_MEDIA_TYPE* mt = nullptr;
        BYTE caps[52];
        ASSERT_EQ(config->GetStreamCaps(i, &mt, caps), S_OK);
        // Asserted before the cast, since the format block may be read as a WAVEFORMATEX only
        // under this format type.
        ASSERT_EQ(mt->formattype, FORMAT_WaveFormatEx);
        const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
        // Collected over the whole loop, so the format may stand anywhere in the list.
        have22k8bitMono = have22k8bitMono || (wf->nSamplesPerSec == 22050 && wf->nChannels == 1 && wf->wBitsPerSample == 8);
        // The raw bytes are copied into a typed struct, because a BYTE array has no guaranteed
        // alignment for the struct's fields.
        AUDIO_STREAM_CONFIG_CAPS c;
        std::memcpy(&c, caps, sizeof c);
        EXPECT_EQ(c.MinimumSampleFrequency, wf->nSamplesPerSec);
        DeleteMediaType(mt);
    }
    EXPECT_TRUE(have22k8bitMono);

    // Move the stream through the wrapper, converting to 22050 Hz, mono, 8 bits.
    auto renderer = FindByClass(graph, CLSID_DSoundRender);
    ASSERT_TRUE(renderer);
    ComPtr<IPin> rendererIn = FirstPin(renderer, PINDIR_INPUT);
    ComPtr<IPin> splitterOut;
    // The splitter's pin has to be fetched while the connection stands; once it is broken, the
    // renderer no longer knows its peer.
    ASSERT_EQ(rendererIn->ConnectedTo(&splitterOut), S_OK);
    // Disconnect breaks only the end it is given, so both pins need a call before either can be
    // connected again.
    ASSERT_EQ(graph->Disconnect(splitterOut), S_OK);
    ASSERT_EQ(graph->Disconnect(rendererIn), S_OK);
    ASSERT_EQ(graph->ConnectDirect(splitterOut, acmIn, nullptr), S_OK);
    WAVEFORMATEX wf{};
    wf.wFormatTag = WAVE_FORMAT_PCM;
    wf.nChannels = 1;
    wf.nSamplesPerSec = 22050;
    wf.wBitsPerSample = 8;
    // One channel of 8 bits is one byte a frame, so 22050 frames a second make 22050 bytes a
    // second.
    wf.nBlockAlign = 1;
    wf.nAvgBytesPerSec = 22050;
    CMediaType want;
    want.SetType(&MEDIATYPE_Audio);
    want.SetSubtype(&MEDIASUBTYPE_PCM);
    want.SetFormatType(&FORMAT_WaveFormatEx);
    want.SetFormat(reinterpret_cast<const BYTE*>(&wf), sizeof wf);
    // The format has to be chosen before the output is connected. The connection below passes no
    // type, so the choice takes effect through the wrapper.
    ASSERT_EQ(config->SetFormat(&want), S_OK);
    ASSERT_EQ(graph->ConnectDirect(acmOut, rendererIn, nullptr), S_OK);
    // Once connected the format is fixed.
    wf.nChannels = 2;
    wf.nBlockAlign = 2;
    // CMediaType keeps its own copy of the format block, so the changed header has to be set again
    // to reach the request.
    want.SetFormat(reinterpret_cast<const BYTE*>(&wf), sizeof wf);
    EXPECT_EQ(config->SetFormat(&want), VFW_E_ALREADY_CONNECTED);

    PlayResult played;
    PlayGraph(graph, PlayOptions{}, &played);
    EXPECT_EQ(played.endCode, EC_COMPLETE);
    // The count also proves the conversion: 44100 bytes are expected, while the unconverted source
    // would give 2 x 44100 x 2 = 176400.
    EXPECT_NEAR(double(played.audioBytes), 2 * 22050.0, 64.0); // two seconds of one byte a sample
}

TEST_F(InstalledFilters, SmartTeeCopiesToPreviewAndPassesTheCaptureStream)
{
    const auto path = Fixture("mpeg4.avi");
    if (path.empty())
        GTEST_SKIP() << "ffmpeg is needed";
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(graph.CoCreateInstance(CLSID_FilterGraph), S_OK);
    ASSERT_EQ(graph->RenderFile(path.string().c_str(), nullptr), S_OK);
    // Put a Smart Tee between the video decoder and the renderer; the preview goes to a null
    // renderer.
    auto renderer = FindByClass(graph, CLSID_VideoRenderer);
    ASSERT_TRUE(renderer);
    ComPtr<IPin> rendererIn = FirstPin(renderer, PINDIR_INPUT);
    ComPtr<IPin> decoderOut;
    // Fetched before the disconnects for the same reason as in the ACM test: afterwards the
    // decoder's pin could not be found this way.
    ASSERT_EQ(rendererIn->ConnectedTo(&decoderOut), S_OK);
    ASSERT_EQ(graph->Disconnect(decoderOut), S_OK);
    ASSERT_EQ(graph->Disconnect(rendererIn), S_OK);
    ComPtr<IBaseFilter> tee, preview;
    ASSERT_EQ(AddByClass(graph, CLSID_SmartTee, "Smart Tee", &tee), S_OK);
    ASSERT_EQ(AddByClass(graph, CLSID_NullRenderer, "Preview", &preview), S_OK);
    ComPtr<IPin> teeIn, capture, previewOut;
    // The tee has two outputs, so its pins are taken by id; FirstPin would return the same output
    // each time.
    ASSERT_EQ(tee->FindPin("Input", &teeIn), S_OK);
    ASSERT_EQ(tee->FindPin("Capture", &capture), S_OK);
    ASSERT_EQ(tee->FindPin("Preview", &previewOut), S_OK);
    // Connected from upstream to downstream, so the tee knows its input format before its outputs
    // are joined.
    ASSERT_EQ(graph->ConnectDirect(decoderOut, teeIn, nullptr), S_OK);
    ASSERT_EQ(graph->ConnectDirect(capture, rendererIn, nullptr), S_OK);
    ASSERT_EQ(graph->ConnectDirect(previewOut, FirstPin(preview, PINDIR_INPUT), nullptr), S_OK);

    PlayResult played;
    PlayGraph(graph, PlayOptions{}, &played);
    EXPECT_EQ(played.endCode, EC_COMPLETE);
    // The capture branch must pass all 50 pictures. The preview is only held to between 1 and 50,
    // so a run in which it receives fewer still passes.
    EXPECT_EQ(played.videoFrames, 50);
    EXPECT_GT(played.otherSamples, 0);
    EXPECT_LE(played.otherSamples, 50);
}

TEST_F(InstalledFilters, NullRendererTakesAnyStreamByClassId)
{
    const auto path = Fixture("mpeg4.avi");
    if (path.empty())
        GTEST_SKIP() << "ffmpeg is needed";
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(graph.CoCreateInstance(CLSID_FilterGraph), S_OK);
    ComPtr<IBaseFilter> source, video, audio;
    ASSERT_EQ(graph->AddSourceFilter(path.string().c_str(), nullptr, &source), S_OK);
    ComPtr<ICaptureGraphBuilder2> builder;
    ASSERT_EQ(builder.CoCreateInstance(CLSID_CaptureGraphBuilder2), S_OK);
    ASSERT_EQ(builder->SetFiltergraph(graph), S_OK);
    ComPtr<IBaseFilter> splitter;
    ASSERT_EQ(AddByClass(graph, CLSID_AviSplitter, "AVI Splitter", &splitter), S_OK);
    ASSERT_EQ(builder->RenderStream(nullptr, nullptr, source, nullptr, splitter), S_OK);
    // Each stream gets its own null renderer, since a renderer takes a single input. The names
    // differ to avoid a clash in the graph.
    ASSERT_EQ(AddByClass(graph, CLSID_NullRenderer, "Dummy Renderer", &video), S_OK);
    ASSERT_EQ(AddByClass(graph, CLSID_NullRenderer, "Dummy Renderer 2", &audio), S_OK);
    // Joined directly, without a decoder, so the renderer has to accept the compressed type as it
    // is.
    ASSERT_EQ(graph->ConnectDirect(FirstPin(splitter, PINDIR_OUTPUT, &MEDIATYPE_Video), FirstPin(video, PINDIR_INPUT), nullptr),
              S_OK);
    ASSERT_EQ(graph->ConnectDirect(FirstPin(splitter, PINDIR_OUTPUT, &MEDIATYPE_Audio), FirstPin(audio, PINDIR_INPUT), nullptr),
              S_OK);
    PlayResult played;
    PlayGraph(graph, PlayOptions{}, &played);
    // The graph reports completion only after all its renderers have seen the end of their
    // streams, so this covers the sound branch too, whose packets are not counted.
    EXPECT_EQ(played.endCode, EC_COMPLETE);
    // Compressed packets: one a frame for the picture, a few dozen for the sound.
    ComPtr<IRendererCounts> counts;
    ASSERT_EQ(video.QueryInterface(&counts), S_OK);
    LONGLONG packets = 0;
    // Only the first count is wanted, so null is passed for the second.
    counts->GetCounts(&packets, nullptr);
    EXPECT_EQ(packets, 50);
}

} // namespace

namespace {

// Describes uncompressed 32-bit pictures, for forcing a connection to that format. Width and
// height are expected to be positive.
CMediaType Rgb32Type(LONG width, LONG height)
{
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Video);
    mt.SetSubtype(&MEDIASUBTYPE_RGB32);
    mt.SetFormatType(&FORMAT_VideoInfo);
    VIDEOINFOHEADER vih{};
    vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih.bmiHeader.biWidth = width;
    // In a BITMAPINFOHEADER a positive height means bottom-up rows, which is what the RGB pass
    // below checks in the sink.
    vih.bmiHeader.biHeight = height;
    vih.bmiHeader.biPlanes = 1;
    vih.bmiHeader.biBitCount = 32;
    // Four bytes a pixel need no row padding: 64 x 48 x 4 = 12288 bytes.
    vih.bmiHeader.biSizeImage = static_cast<DWORD>(width * height * 4);
    mt.SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof vih);
    return mt;
}

TEST_F(InstalledFilters, VideoRendererHandsTheDecodedPicturesToItsSink)
{
    // Checked here directly because this test makes its own clip and does not go through Fixture.
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg is needed";
    // Half a second of pure red: Y 81, U 90, V 240 in studio range; B 0, G 0, R 255 in RGB.
    const auto path = m_dir / "red.avi";
    ASSERT_EQ(zorvan::test::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                 "color=c=red:size=64x48:rate=25", "-t", "0.5", "-c:v", "mpeg4", "-q:v", "2", path.string()})
                  .exitCode,
              0);
    // The first pass keeps the connection the graph chose itself; the second reconnects the same
    // pins as RGB32. Both must deliver the same clip.
    for (bool rgb : {false, true}) {
        SCOPED_TRACE(rgb ? "RGB32" : "IYUV");
        ComPtr<IGraphBuilder> graph;
        ASSERT_EQ(graph.CoCreateInstance(CLSID_FilterGraph), S_OK);
        ASSERT_EQ(graph->RenderFile(path.string().c_str(), nullptr), S_OK);
        auto renderer = FindByClass(graph, CLSID_VideoRenderer);
        ASSERT_TRUE(renderer);
        if (rgb) {
            ComPtr<IPin> in = FirstPin(renderer, PINDIR_INPUT), out;
            ASSERT_EQ(in->ConnectedTo(&out), S_OK);
            graph->Disconnect(out);
            graph->Disconnect(in);
            const CMediaType mt = Rgb32Type(64, 48);
            // With a type given, the pins have to agree on exactly this one, so the pass cannot
            // fall back to IYUV.
            ASSERT_EQ(graph->ConnectDirect(out, in, &mt), S_OK);
        }
        FrameCollector sink;
        ComPtr<IVideoSinkControl> control;
        ASSERT_EQ(renderer.QueryInterface(&control), S_OK);
        ASSERT_EQ(control->SetFrameSink(&sink), S_OK);
        PlayResult played;
        PlayGraph(graph, PlayOptions{}, &played);
        EXPECT_EQ(played.endCode, EC_COMPLETE);
        EXPECT_EQ(sink.frames, played.videoFrames);
        // Half a second at 25 frames a second is 12.5 frames, so the expected number is taken from
        // ffprobe and not written down.
        EXPECT_EQ(sink.frames, FfprobeFacts(path).videoFrames);
        EXPECT_EQ(sink.last.width, 64);
        EXPECT_EQ(sink.last.height, 48);
        if (!rgb) {
            EXPECT_EQ(sink.last.subtype, MEDIASUBTYPE_IYUV);
            // IYUV stores three planes in a row: 3072 bytes of Y, then U and V at half width and
            // half height with 768 bytes each, 4608 in all. U therefore starts at 3072 and V at
            // 3840.
            ASSERT_EQ(sink.pixels.size(), 64u * 48 * 3 / 2);
            EXPECT_NEAR(sink.pixels[0], 81, 4);                 // Y
            EXPECT_NEAR(sink.pixels[64 * 48], 90, 4);           // U
            EXPECT_NEAR(sink.pixels[64 * 48 + 32 * 24], 240, 4); // V
        } else {
            EXPECT_EQ(sink.last.subtype, MEDIASUBTYPE_RGB32);
            EXPECT_TRUE(sink.last.bottomUp);
            ASSERT_EQ(sink.pixels.size(), 64u * 48 * 4);
            // RGB32 stores blue first. The picture has one colour, so the first pixel stands for
            // the rest and the row order does not affect it.
            EXPECT_NEAR(sink.pixels[0], 0, 6);   // B
            EXPECT_NEAR(sink.pixels[1], 0, 6);   // G
            EXPECT_NEAR(sink.pixels[2], 255, 6); // R
        }
        // The sink is a local of this pass and is destroyed before the renderer, so the renderer
        // has to let go of it first.
        ASSERT_EQ(control->SetFrameSink(nullptr), S_OK);
    }
}

} // namespace

namespace {
using namespace platform::dshow;
using namespace zorvan::test;

// Has no fixture, so it sets up its own hive and registers the filters itself. It then checks the
// tag list against libav, single tags and bad arguments, and last the effect of the wrapper's
// switch.
TEST(AcmTagNames, AreTheTagsTheWrapperDecodesWhileItIsInstalled)
{
    TempRoot root;
    RegisterInstalledFilters();
    // av_codec_get_id takes a list of tag tables that ends with a null pointer.
    const AVCodecTag* const riff[] = {avformat_get_riff_audio_tags(), nullptr};
    for (WORD tag : AcmKnownFormatTags()) {
        // A listed tag has to pass both steps: it maps to a codec id, and libav has a decoder for
        // that id. Having a name alone is not enough.
        const AVCodecID id = av_codec_get_id(riff, tag);
        EXPECT_NE(id, AV_CODEC_ID_NONE) << std::hex << tag;
        EXPECT_NE(avcodec_find_decoder(id), nullptr) << std::hex << tag;
        ACMFORMATTAGDETAILS details;
        details.dwFormatTag = tag;
        EXPECT_EQ(acmFormatTagDetails(nullptr, &details, ACM_FORMATTAGDETAILSF_FORMATTAG), MMSYSERR_NOERROR) << tag;
        EXPECT_FALSE(details.szFormatTag.empty()) << tag;
    }
    ACMFORMATTAGDETAILS details;
    details.dwFormatTag = 0x55;
    ASSERT_EQ(acmFormatTagDetails(nullptr, &details, ACM_FORMATTAGDETAILSF_FORMATTAG), MMSYSERR_NOERROR);
    EXPECT_EQ(details.szFormatTag, "MPEG Layer-3");
    // Cleared so that the empty name checked below cannot be hidden by "MPEG Layer-3" from the
    // query before.
    details = {};
    details.dwFormatTag = 0x7B; // a registered tag that no decoder here converts
    EXPECT_EQ(acmFormatTagDetails(nullptr, &details, ACM_FORMATTAGDETAILSF_FORMATTAG), ACMERR_NOTPOSSIBLE);
    EXPECT_EQ(details.szFormatTag, "");
    // Bad arguments have codes of their own, apart from "not possible": a missing details struct
    // is an invalid parameter, and a query without a flag is an invalid flag.
    EXPECT_EQ(acmFormatTagDetails(nullptr, nullptr, ACM_FORMATTAGDETAILSF_FORMATTAG), MMSYSERR_INVALPARAM);
    EXPECT_EQ(acmFormatTagDetails(nullptr, &details, 0), MMSYSERR_INVALFLAG);

    // Tag 0x55 was answered above, so a refusal now can only come from the switch. Switching the
    // wrapper on again has to bring the answer back.
    ASSERT_EQ(SetFilterInstalled(CLSID_ACMWrapper, false), S_OK);
    details = {};
    details.dwFormatTag = 0x55;
    EXPECT_EQ(acmFormatTagDetails(nullptr, &details, ACM_FORMATTAGDETAILSF_FORMATTAG), ACMERR_NOTPOSSIBLE);
    ASSERT_EQ(SetFilterInstalled(CLSID_ACMWrapper, true), S_OK);
    EXPECT_EQ(acmFormatTagDetails(nullptr, &details, ACM_FORMATTAGDETAILSF_FORMATTAG), MMSYSERR_NOERROR);
}

} // namespace
