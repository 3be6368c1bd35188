// The DirectShow engine in a sandbox: its component list, the formats it registers, the merit
// it lowers, the DirectX detection and the codecs it registers from probed files.
#include "engine/dshow/DSEngine.h"
#include "engine/dshow/tests/EngineSandbox.h"
#include "engine/dshow/tests/TestFilters.h"
#include "engine/factory/EngineFactory.h"
#include "engine/model/EngineDefs.h"
#include "foundation/log/LogClient.h"
#include "foundation/sys/SystemHelpers.h"
#include "graphs/tests/LogCapture.h"
#include "platform/com/ClassTable.h"
#include "platform/dshow/DxDiag.h"
#include "platform/dshow/FilterRegistry.h"
#include "platform/dshow/ffmpeg/EncoderInterfaces.h"
#include "platform/dshow/ffmpeg/MpegFilters.h"
#include "platform/win/Folders.h"
#include "platform/win/Registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

namespace {

using namespace bnx;
using platform::com::DWORD;
using platform::win::Hive;
using platform::win::RegValue;
using platform::win::Registry;

// Keeps list order and duplicates, so the comparisons below check where each format stands and how
// often, not just that it is there.
std::vector<int32_t> FormatIds(const std::vector<CAVFormat*>& formats)
{
    std::vector<int32_t> ids;
    for (const CAVFormat* f : formats)
        ids.push_back(f->GetFormatID());
    return ids;
}

// What the engine reads from the runtime module of the system folder.
std::string WmvcoreVersion()
{
    // The call's result is not checked: on failure this returns whatever the call left in the
    // text, which starts out empty.
    std::string version;
    GetFileProductVersion(platform::win::GetSystemDirectory() / "wmvcore.dll", version);
    return version;
}

// Counts overlapping matches, since the search goes on one character after each hit: "aa" occurs
// twice in "aaa". The callers pass whole messages where a number could otherwise be read as the
// start of a longer one.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The build writes the SD-Video package's component files beside the programs; a copy of this
// program elsewhere runs without them (WithoutTheSDVideoPackage below).
bool SdVideoPackageBesideTheProgram()
{
    // Looks beside the running program, so a copy started from another folder gets its own answer.
    // The listing test takes its SD-Video expectations from this.
    return std::filesystem::exists(platform::win::ProgramFolder() / "SD-Video");
}

// The expected lists are built from what lies in the program folder, so the case passes with or
// without the optional engines. WithoutTheSDVideoPackage below starts this test by name in a child
// process; a new name here has to be carried into its filter.
TEST(DSEngineSandbox, FactoryListsTheInstalledComponentsAndTheFormatsTheyAllow)
{
    // Declared first and therefore destroyed last: the factory and its engines are gone before the
    // sandbox is.
    enginetest::EngineSandbox sandbox;
    const bool sdVideo = SdVideoPackageBesideTheProgram();
    // The machine of this case has neither MP3 encoder filter nor Xvid nor the MPEG encoder.
    for (const auto& clsid : {platform::dshow::CLSID_VantoliMP3EncodeFilter, platform::dshow::CLSID_bnxMP3EncodeFilter,
                              platform::dshow::CLSID_XvidEncoder, platform::dshow::CLSID_EM2VE})
        ASSERT_EQ(platform::dshow::SetFilterInstalled(clsid, false), platform::com::S_OK);
    // The capture has to be in place before the factory is constructed, because the start failures
    // and the ignored formats are read back from it at the end.
    LogCapture log;
    g_log.SetLevels("all,0");
    // Several rows expect this text as their version. Were it empty, those rows would also accept
    // a component without any version, so the test stops here.
    const std::string program = enginetest::ProgramVersion();
    ASSERT_FALSE(program.empty()) << "the test program carries a version section";

    CEngineFactory factory;
    // The DirectShow engine, the NEC engine when its plug-in is in the program folder and the
    // QuickTime engine when its toolbox library is, as the build puts them. The NEC engine's lists
    // are not merged; the QuickTime engine's follow the DirectShow engine's.
    const bool nec = std::filesystem::exists(platform::win::ProgramFolder() / "NEC" / "NECJgPlug.so");
    const bool qt = std::filesystem::exists(platform::win::ProgramFolder() / "QuickTime" / "libqtml.so");
    // The RealMedia engine starts when its client and producer are in the program folder; its
    // lists are merged after the others'.
    const bool realMedia =
        std::filesystem::exists(platform::win::ProgramFolder() / "RealMedia" / "tools" / "encsession.so");
    // Filled in the order the factory starts its engines. The comparison is by position, so an
    // engine that starts out of turn fails like one that is missing.
    std::vector<int32_t> engines{ENGINE_ID_DSHOW};
    if (nec)
        engines.push_back(ENGINE_ID_NECMPEG2);
    if (qt)
        engines.push_back(ENGINE_ID_QUICKTIME);
    if (realMedia)
        engines.push_back(ENGINE_ID_REALMEDIA);
    // An engine that failed to start is not in the factory's list; its failure is looked for in
    // the log further down.
    std::vector<int32_t> started;
    for (const auto& engine : factory.GetEngines())
        started.push_back(engine->GetEngineID());
    EXPECT_EQ(started, engines);

    // The engine id defaults to DirectShow, so just the rows of other engines have to name theirs.
    struct Row {
        int32_t id;
        const char* name;
        bool installed;
        std::string version;
        int32_t engine = ENGINE_ID_DSHOW;
    };
    // Compared by index, so the order of the rows is part of the expectation. A component that is
    // not installed still has its row, with the flag off and an empty version. The MP3 encoder is
    // different: without its filters it has no row.
    std::vector<Row> expected = {
        {COMPONENT_DIRECTX, "Direct X 9+", true, "9.0c"},
        {COMPONENT_MPEG12_DECODER, "Mpeg-1/2 Decoder", true, program},
        {COMPONENT_MPEG12_ENCODER, "Mpeg-1/2 Encoder", false, ""},
        {COMPONENT_DIVX_DECODER, "DivX Decoder", false, ""},
        {COMPONENT_DIVX_ENCODER, "DivX Encoder", false, ""},
        {COMPONENT_XVID_DECODER, "Xvid Decoder", false, ""},
        {COMPONENT_XVID_ENCODER, "Xvid Encoder", false, ""},
        {COMPONENT_OGGDS_DECODER, "OGG DS Decoder", true, program},   // OggDS.dll carries the build's version
        {COMPONENT_OGGDS_ENCODER, "OGG DS Encoder", true, "1.0.0.0"}, // the OggDS Multiplexer and Vorbis encoder
        {COMPONENT_MKV_DECODER, "MKV Decoder", true, program},
        {COMPONENT_MKV_ENCODER, "MKV Encoder", true, "1.0.0.0"},     // the Matroska Muxer
        {COMPONENT_REALMEDIA_SPLITTER, "RealMedia Splitter", false, ""},
        {COMPONENT_WM_FORMAT, "Windows Media Format", true, WmvcoreVersion()}, // the build's runtime module
        {COMPONENT_WM_ENCODER, "Windows Media Encoder", true, "9.0.0.3250"},   // left by the WM ASF Writer's installation
        {COMPONENT_SDVIDEO_VIDEO_ENCODER, "SD-Video Video Encoder", sdVideo, sdVideo ? "1.0.0.5" : ""},
        {COMPONENT_SDVIDEO_AUDIO_ENCODER, "SD-Video Audio Encoder", sdVideo, sdVideo ? "1.0.0.5" : ""},
        {COMPONENT_SDVIDEO_MUXER, "SD-Video File Multiplexer", sdVideo, sdVideo ? "1.0.0.5" : ""},
    };
    if (qt) // the toolbox library answers version 7.6.0
        expected.push_back({COMPONENT_QUICKTIME_PLAYER, "QuickTime Player", true, "7.6.0", ENGINE_ID_QUICKTIME});
    // A started engine may list a component as not installed: Real Player is expected that way
    // while the encoder next to it is present with a version.
    if (realMedia) {
        expected.push_back({COMPONENT_REAL_PLAYER, "Real Player", false, "", ENGINE_ID_REALMEDIA});
        expected.push_back({COMPONENT_REAL_VIDEO_ENCODER, "Real Video Encoder", true, "10.0.3", ENGINE_ID_REALMEDIA});
    }
    const auto components = factory.CopyComponents();
    // Has to be fatal: the loop below indexes the expected rows by the position of the actual ones
    // and would run past their end if there were more components.
    ASSERT_EQ(components.size(), expected.size()) << "no MP3 encoder filter: no component 28";
    for (size_t i = 0; i < components.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(components[i]->m_iComponentID, expected[i].id);
        EXPECT_EQ(components[i]->m_iEngineID, expected[i].engine);
        EXPECT_EQ(components[i]->m_szName, expected[i].name);
        // The field is an integer flag. Comparing it with 0 first accepts any non-zero value as
        // installed.
        EXPECT_EQ(components[i]->m_bInstalled != 0, expected[i].installed);
        EXPECT_EQ(components[i]->m_szVersion, expected[i].version);
    }

    // The output order is fixed too. The SD-Video formats belong between WMV and WMA, which is why
    // the list is built in three steps and not extended at the end.
    std::vector<int32_t> outputs{FORMAT_ID_AVI, FORMAT_ID_MATROSKA, FORMAT_ID_OGM, FORMAT_ID_OGG_AUDIO, FORMAT_ID_WMV};
    if (sdVideo)
        outputs.insert(outputs.end(), {FORMAT_ID_SDVIDEO, FORMAT_ID_PLAYYAN_ASF});
    outputs.insert(outputs.end(), {FORMAT_ID_WMA, FORMAT_ID_FLV});
    // DVD and XVD are read without the MPEG encoder or Xvid being installed; those two components
    // decide about output alone.
    std::vector<int32_t> inputs{FORMAT_ID_AVI, FORMAT_ID_MATROSKA, FORMAT_ID_WMV, FORMAT_ID_OGM,
                                FORMAT_ID_XVD, FORMAT_ID_DVD,     FORMAT_ID_FLV};
    // The QuickTime formats are appended as a block and nothing is merged by id: AVI is an input
    // of both engines and so stands twice in the expected input list.
    if (qt) {
        outputs.insert(outputs.end(), {FORMAT_ID_3GPP, FORMAT_ID_3GPP2, FORMAT_ID_3GPP2_EZMOVIE, FORMAT_ID_MP4,
                                       FORMAT_ID_AAC, FORMAT_ID_PLAYYAN_MP4, FORMAT_ID_MOV, FORMAT_ID_PSP,
                                       FORMAT_ID_IPOD});
        inputs.insert(inputs.end(), {FORMAT_ID_MOV, FORMAT_ID_AVI, FORMAT_ID_MP4, FORMAT_ID_AAC, FORMAT_ID_3GPP,
                                     FORMAT_ID_3GPP2, FORMAT_ID_AMC});
    }
    // RealMedia's input format comes with the first file it opens.
    if (realMedia)
        outputs.push_back(FORMAT_ID_REALMEDIA);
    EXPECT_EQ(FormatIds(factory.CopyOutputFormats()), outputs);
    EXPECT_EQ(FormatIds(factory.CopyInputFormats()), inputs);

    const std::string text = log.Text();
    // Ids whose component is missing on this machine. Each has to be reported exactly once, so a
    // format that is tried twice fails as well as one that is dropped silently.
    for (int id : {47, 53, 28, 44, 11, 1, 2, 3, 4, 5, 6, 7, 8, 51}) {
        char line[128];
        std::snprintf(line, sizeof line,
                      "WARNING: Ignoring output format %d since component is not installed on current system!", id);
        // Formats 28 and 44 depend on the SD-Video package. With it beside the program they are
        // registered and must leave no warning; without it they are reported like the rest.
        const bool registered = sdVideo && (id == 28 || id == 44);
        EXPECT_EQ(Count(text, line), registered ? 0u : 1u) << line;
    }
    // These formats have their components and must not be reported. The trailing space ends the
    // number, so "32 " cannot match a longer id that begins with 32.
    for (const char* id : {"32 ", "33 ", "37 ", "45 ", "52 ", "35 ", "26 "})
        EXPECT_EQ(Count(text, std::string("Ignoring output format ") + id), 0u) << id;
    // Without its toolbox library in the program folder the QuickTime engine cannot start (-1).
    const std::string qtFailure = "Failed to initialize QuickTime engine: -1";
    EXPECT_EQ(Count(text, qtFailure), qt ? 0u : 1u) << text;
    // The text "-1" is also the start of codes such as -18, so the count above does not settle the
    // code alone. The character after the match must not be another digit; the end of the log is
    // accepted too.
    if (!qt) {
        const size_t qtAt = text.find(qtFailure) + qtFailure.size();
        EXPECT_TRUE(qtAt >= text.size() || !std::isdigit(static_cast<unsigned char>(text[qtAt]))) << text;
    }
    // The same message without its code: together with the check above, it leaves room for one
    // failure in all, whatever code a second one had.
    EXPECT_EQ(Count(text, "Failed to initialize QuickTime engine"), qt ? 0u : 1u) << text;
    // Without its plug-in in the program folder the NEC engine cannot start (-7).
    EXPECT_EQ(Count(text, "Failed to initialize NEC MPEG2 engine: -7"), nec ? 0u : 1u) << text;
    EXPECT_EQ(Count(text, "Failed to initialize RealMedia engine: -18"), realMedia ? 0u : 1u);
    // The DirectShow engine has no optional part that could keep it from starting, so its failure
    // is not expected in any setup.
    EXPECT_EQ(Count(text, "Failed to initialize DShow engine"), 0u);

    // The decoder's preferred merit was lowered in the classes hive.
    DWORD merit = 0;
    // No engine call comes between the factory's construction and this read: starting the engines
    // is enough to lower the merit.
    ASSERT_EQ(ReadFilterMerit(kMpegDecoderFilterKey, &merit), 0);
    EXPECT_EQ(merit, 0x00400000u);
    // Reads the hive file in the sandbox folder as plain text, without the registry functions, to
    // show that the class id has been stored there.
    const std::string hive = zorvan::test::ReadFile(sandbox.path() / "Registry" / "HKEY_CLASSES_ROOT.reg");
    EXPECT_NE(hive.find("{BC4EB321-771F-4E9F-AF67-37C631ECA106}"), std::string::npos);
}


// The same listing from a copy of this program in a folder without the SD-Video package: its
// three components are missing and formats 28 and 44 are not registered. (The NEC plug-in and the
// QuickTime toolbox library are not beside the copy either: their engines do not start.)
TEST(DSEngineSandbox, WithoutTheSDVideoPackageItsFormatsAreNotRegistered)
{
    namespace fs = std::filesystem;
    // Without the package here, parent and child would run under the same conditions and the
    // child's success would show nothing.
    ASSERT_TRUE(SdVideoPackageBesideTheProgram()) << "the build writes the package beside the programs";
    zorvan::test::TempDir dir;
    // The program and the system32 folder are copied and nothing else. The child asks for SD-Video
    // beside its own file, finds none, and so expects three rows without a version and two more
    // warnings.
    const fs::path program = dir.path() / platform::win::ModulePath().filename();
    fs::copy_file(platform::win::ModulePath(), program);
    fs::copy(platform::win::ProgramFolder() / "system32", dir.path() / "system32", fs::copy_options::recursive);
    const auto r = zorvan::test::Run(
        {program.string(), "--gtest_filter=DSEngineSandbox.FactoryListsTheInstalledComponentsAndTheFormatsTheyAllow"},
        600);
    // An exit code of 0 is not enough, since a filter that matches no test also ends with 0. The
    // summary line shows that the one test did run and pass.
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
}
TEST(DSEngineSandbox, TheMpegEncoderInstallsItsComponentAndTheMpegFormats)
{
    enginetest::EngineSandbox sandbox;
    // Both rounds share one sandbox, so the second also shows that switching the filter off undoes
    // the first.
    for (bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "installed" : "switched off");
        ASSERT_EQ(platform::dshow::SetFilterInstalled(platform::dshow::CLSID_EM2VE, installed), platform::com::S_OK);
        // A new factory for each round, made after the switch: the engines look for their
        // components when they start.
        CEngineFactory factory;
        // Starts as false, so in the first round a component that is not listed fails the check
        // just like one that is listed without its flag.
        bool componentInstalled = false;
        for (const auto* c : factory.CopyComponents())
            if (c->m_iComponentID == COMPONENT_MPEG12_ENCODER)
                componentInstalled = c->m_bInstalled != 0;
        EXPECT_EQ(componentInstalled, installed);
        const auto ids = FormatIds(factory.CopyOutputFormats());
        // The count is compared with 1, not just with "found", so a format registered twice fails
        // too.
        for (int32_t id : {FORMAT_ID_MPEG1, FORMAT_ID_MPEG2, FORMAT_ID_VCD_NTSC, FORMAT_ID_VCD_PAL, FORMAT_ID_SVCD_NTSC,
                           FORMAT_ID_SVCD_PAL, FORMAT_ID_DVD_NTSC, FORMAT_ID_DVD_PAL, FORMAT_ID_ELEMENTARY})
            EXPECT_EQ(std::count(ids.begin(), ids.end(), id), installed ? 1 : 0) << id;
    }
}

// Each case stores one FilterData value under the decoder's key, constructs an engine and compares
// what is left. It covers merits that are lowered, merits that stay and layouts that must not be
// touched.
TEST(DSEngineSandbox, MeritDemotionAndFilterDataLayouts)
{
    enginetest::EngineSandbox sandbox;
    const std::string key = kMpegDecoderFilterKey;
    // Builds a binary value with the version in bytes 0 to 3 and the merit in bytes 4 to 7, lowest
    // byte first, and zeros after them. data(2, 0x00800000, 16) gives 02 00 00 00 00 00 80 00 and
    // eight zero bytes.
    auto data = [](uint32_t version, uint32_t merit, size_t size) {
        std::vector<uint8_t> bytes(size, 0);
        for (size_t i = 0; i < 4 && i < size; ++i)
            bytes[i] = uint8_t(version >> (8 * i));
        for (size_t i = 0; i < 4 && 4 + i < size; ++i)
            bytes[4 + i] = uint8_t(merit >> (8 * i));
        return RegValue::Binary(bytes);
    };
    struct Case {
        const char* what;
        RegValue value;
        int read;            // ReadFilterMerit's result
        RegValue after;      // the value after the engine was constructed
    };
    // The lowered values match clearing bit 0x00800000 and setting 0x00400000: 0x00FFFFFF becomes
    // 0x007FFFFF, where subtracting 0x00400000 would give 0x00BFFFFF. Merits without the upper bit
    // stay. The 12-byte value is refused although it holds version and merit, and so is a text
    // with the same digits.
    const Case cases[] = {
        {"preferred", data(2, 0x00800000, 16), 0, data(2, 0x00400000, 16)},
        {"preferred + 1", data(2, 0x00800001, 16), 0, data(2, 0x00400001, 16)},
        {"all low bits", data(2, 0x00FFFFFF, 16), 0, data(2, 0x007FFFFF, 16)},
        {"normal stays", data(2, 0x00600000, 16), 0, data(2, 0x00600000, 16)},
        {"do-not-use stays", data(2, 0x00200000, 16), 0, data(2, 0x00200000, 16)},
        {"longer value keeps its tail", data(2, 0x00800000, 40), 0, data(2, 0x00400000, 40)},
        {"12 bytes", data(2, 0x00800000, 12), -1, data(2, 0x00800000, 12)},
        {"version 3", data(3, 0x00800000, 16), -1, data(3, 0x00800000, 16)},
        {"text value", RegValue::String("0200000000008000"), -1, RegValue::String("0200000000008000")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Comes before the value is set. In the other order the registration could write its own
        // data over the case's value.
        platform::dshow::EnsureFiltersInstalled();
        ASSERT_EQ(Registry::SetValue(Hive::ClassesRoot, key, "FilterData", c.value), 0);
        DWORD merit = 0;
        EXPECT_EQ(ReadFilterMerit(key, &merit), c.read);
        { CDSEngine engine; }
        // The engine above lived just inside its braces and was never initialised, so the change
        // has to come from its construction.
        RegValue after;
        ASSERT_EQ(Registry::QueryValue(Hive::ClassesRoot, key, "FilterData", after), 0);
        // Compares the whole value with its type and length, so a rewrite that cut the 40-byte
        // value to 16 would fail.
        EXPECT_EQ(after, c.after);
        if (c.read != 0) {
            EXPECT_EQ(WriteFilterMerit(key, 0x00100000), platform::com::E_FAIL) << "another layout is left alone";
        }
    }
    // A missing key gives -1 from both functions, while writing to an existing value of another
    // layout gives E_FAIL. The null pointer shows that the read fails before it stores a merit.
    EXPECT_EQ(ReadFilterMerit("CLSID\\{00000000-0000-0000-0000-000000000000}", nullptr), -1);
    EXPECT_EQ(WriteFilterMerit("CLSID\\{00000000-0000-0000-0000-000000000000}", 0), -1);
    EXPECT_FALSE(Registry::KeyExists(Hive::ClassesRoot, "CLSID\\{00000000-0000-0000-0000-000000000000}"))
        << "a missing key is not created";
}

// First the provider answers, then it is switched off and the version has to follow from the files
// in the system folder, and last the engine's component list shows the combined text.
TEST(DSEngineSandbox, DirectXVersionFromTheProviderOrTheSystemFiles)
{
    enginetest::EngineSandbox sandbox;
    DWORD number = 0;
    char text[16];
    ASSERT_EQ(DetectDirectXVersion(&number, text, sizeof text), platform::com::S_OK);
    EXPECT_STREQ(text, "9.0c");
    // The number holds the major version in the upper word, the minor in the next byte and the
    // letter, counted from a = 1, in the lowest. 9.0c is 0x00090003 and 8.1b below is 0x00080102.
    EXPECT_EQ(number, 0x00090003u);
    char small[4];
    // The number is optional and may be null. Four bytes hold three characters and the closing
    // zero, so the letter is lost.
    DetectDirectXVersion(nullptr, small, sizeof small);
    EXPECT_STREQ(small, "9.0") << "cut to the buffer less one";

    // Stays off for the rest of the test, including the engine at the end.
    platform::dshow::SetDxDiagProviderInstalled(false);
    struct File {
        const char* name;
        const char* version;
    };
    struct Case {
        const char* what;
        std::vector<File> files;
        const char* text;
        DWORD number;
    };
    // The rows sit on the edges of the detection. ddraw.dll 5.1.2258.400 gives 8.0 and build 399
    // just 7.0. A d3d9.dll outranks the 8.1 files beside it. The letter in 8.1b comes from
    // mpg2splt.ax, since the same ddraw.dll stands in the plain 8.1 rows.
    const Case cases[] = {
        {"no files", {}, "0.0", 0},
        {"8.1 without d3d9", {{"ddraw.dll", "4.8.0.400"}, {"d3d8.dll", "4.8.1.881"}}, "8.1", 0x00080100},
        {"d3d9 wins", {{"ddraw.dll", "4.8.0.400"}, {"d3d8.dll", "4.8.1.881"}, {"d3d9.dll", "5.3.0.0"}}, "9.0", 0x00090000},
        {"letter row", {{"ddraw.dll", "4.4.0.68"}, {"d3drg8x.dll", "4.4.0.70"}}, "3.0a", 0x00030001},
        {"major 5 threshold", {{"ddraw.dll", "5.1.2258.400"}}, "8.0", 0x00080000},
        {"major 5 below its threshold", {{"ddraw.dll", "5.1.2258.399"}}, "7.0", 0x00070000},
        {"major 6 matches no two-threshold row", {{"ddraw.dll", "6.0.0.0"}, {"d3d8.dll", "6.0.0.0"}}, "7.0", 0x00070000},
        {"8.1b", {{"ddraw.dll", "4.8.0.400"}, {"mpg2splt.ax", "6.3.1.885"}}, "8.1b", 0x00080102},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one folder, so the files of the previous one go first; removing a file
        // that is not there is no error. A new file name in the table has to be added to this
        // list, or it would stay for the cases after it.
        std::filesystem::path folder = sandbox.SystemFolder();
        for (const char* name : {"ddraw.dll", "d3d8.dll", "d3d9.dll", "d3drg8x.dll", "mpg2splt.ax"})
            std::filesystem::remove(folder / name);
        for (const File& f : c.files) {
            std::string why;
            ASSERT_TRUE(enginetest::MakeVersionedFile(folder / f.name, f.version, &why)) << why;
        }
        // The result code is not compared here, just the text and the number. Both still hold the
        // previous case's values, so the call has to write them even when it finds no files.
        DetectDirectXVersion(&number, text, sizeof text);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(number, c.number);
    }

    // The registered version text follows the detected one in the component list.
    ASSERT_EQ(Registry::SetValue(Hive::LocalMachine, "SOFTWARE\\Microsoft\\DirectX", "Version",
                                 RegValue::String("4.09.00.0904")),
              0);
    // The files of the last case are still in the folder, which is where the 8.1b expected below
    // comes from. A row added after it would change that text.
    CDSEngine engine;
    engine.Init();
    const auto components = engine.CopyComponents();
    ASSERT_FALSE(components.empty());
    // DirectX is the first component of the list. The detected version leads and the registered
    // text follows in brackets.
    EXPECT_EQ(components[0]->m_szVersion, "8.1b (4.09.00.0904)");
    EXPECT_TRUE(components[0]->m_bInstalled);
}

// The engine is constructed but not initialised, so the formats and codecs seen here come from the
// calls in this test alone.
TEST(DSEngineSandbox, RegisterInputCodecKeepsOneCodecPerIdAndName)
{
    enginetest::EngineSandbox sandbox;
    CDSEngine engine;
    CAVFormat* format = nullptr;
    // No format with this id exists yet: the first call creates it as an input format and hands it
    // back through the last pointer.
    engine.RegisterInputCodec(200000, "MPEG-2 Video", true, FORMAT_ID_DVD_PAL, &format);
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format->GetFormatID(), FORMAT_ID_DVD_PAL);
    EXPECT_TRUE(format->IsInput());
    CAVFormat* again = nullptr;
    engine.RegisterInputCodec(200000, "mpeg-2 video", true, FORMAT_ID_DVD_PAL, &again);
    EXPECT_EQ(again, format) << "the same format";
    EXPECT_EQ(engine.CopyVideoCodecs(format).size(), 1u) << "same id and name (any case): nothing added";

    // The third argument tells video from audio. The returned format is optional, so null is
    // passed once the format is known.
    engine.RegisterInputCodec(200001, "MPEG-1 Layer-3", false, FORMAT_ID_DVD_PAL, nullptr, 0x200);
    // Id 200000 again under another name. In the format, H.264 takes the place of MPEG-2 Video;
    // the engine's own list grows to two, so pointers to the first codec object stay valid.
    engine.RegisterInputCodec(200000, "H.264", true, FORMAT_ID_DVD_PAL, nullptr);
    const auto video = engine.CopyVideoCodecs(format);
    ASSERT_EQ(video.size(), 1u) << "another name replaces the list";
    std::string name;
    video[0]->GetIntCodecName(name);
    EXPECT_EQ(name, "H.264");
    EXPECT_EQ(engine.GetVideoCodecs().size(), 2u) << "the engine keeps both codec objects";
    // Replacing the video codec left the format's audio list alone.
    const auto audio = engine.CopyAudioCodecs(format);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0]->m_uFlags, 0x200u) << "the MP3 mark travels with the codec";
    // Four calls with the same format id have left one format.
    EXPECT_EQ(FormatIds(engine.CopyInputFormats()), std::vector<int32_t>{FORMAT_ID_DVD_PAL});
}

} // namespace

namespace {

// Runs through the four combinations of the two filters and checks for each the probe, the
// component's name and the output format.
TEST(DSEngineSandbox, Mp3EncoderComponentFollowsTheFiltersFound)
{
    enginetest::EngineSandbox sandbox;
    using platform::com::CLSID;
    const CLSID bnxClass = platform::com::MakeGuid("F27CF08C-A1B2-4C79-83D0-2757C317DE92");
    const CLSID vantoliClass = platform::com::MakeGuid("F9243F67-B105-4E38-87C9-EBB18033AC9F");
    // Both registered with a server file, as an installer would; the class table decides
    // whether each can be created.
    for (const CLSID& clsid : {bnxClass, vantoliClass})
        ASSERT_EQ(Registry::SetValue(Hive::ClassesRoot,
                                     "CLSID\\" + platform::com::GuidToString(clsid) + "\\InprocServer32", "",
                                     RegValue::String(platform::win::ModulePath().string())),
                  0);
    // Registration here, not the registry keys above, decides whether a filter can be created, so
    // the cases can switch it while the keys stay.
    testfilters::ScopedClasses classes;
    // Also called to switch off a class that was never registered, as the first case does, and to
    // register one that already is.
    auto install = [&classes](const CLSID& clsid, bool on) {
        if (!on) {
            classes.Revoke(clsid);
            return;
        }
        // The class creates a filter without pins. The probe has to be satisfied with the object
        // itself, as there is nothing to connect.
        classes.Register(clsid, "test MP3 encoder", [](platform::com::IUnknown*, platform::com::HRESULT*) {
            return static_cast<platform::com::CUnknown*>(testfilters::NewFilter({"MP3 encoder", {}}));
        });
    };
    struct Case {
        bool bnx, vantoli;
        int count;
        const char* component;   // null: no component 28
    };
    // With both filters present there is still one component, and it carries the HQ name of the
    // second filter. The count remains 2.
    const Case cases[] = {
        {false, false, 0, nullptr},
        {true, false, 1, "Brennix MPEG Layer-3 (LAME)"},
        {false, true, 1, "Brennix MPEG Layer-3 (HQ)"},
        {true, true, 2, "Brennix MPEG Layer-3 (HQ)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bnx) + std::to_string(c.vantoli));
        install(bnxClass, c.bnx);
        install(vantoliClass, c.vantoli);
        // The three probe functions are static and run before the engine exists. The count is the
        // number of filters found, 0 to 2.
        EXPECT_EQ(CDSEngine::ProbeOptionalFilters(), c.count);
        EXPECT_EQ(CDSEngine::BnxMp3EncoderPresent(), c.bnx);
        EXPECT_EQ(CDSEngine::VantoliMp3EncoderPresent(), c.vantoli);

        CDSEngine engine;
        engine.Init();
        const auto components = engine.CopyComponents();
        const auto mp3 = std::find_if(components.begin(), components.end(),
                                      [](const ComponentInfo* i) { return i->m_iComponentID == COMPONENT_MP3_ENCODER; });
        const auto outputs = FormatIds(engine.CopyOutputFormats());
        const bool mp3Format = std::find(outputs.begin(), outputs.end(), FORMAT_ID_MP3) != outputs.end();
        // Without a filter the component is absent, not listed as missing. The rest of the loop
        // body would dereference the end iterator, so it is skipped.
        if (!c.component) {
            EXPECT_EQ(mp3, components.end());
            EXPECT_FALSE(mp3Format);
            continue;
        }
        ASSERT_NE(mp3, components.end());
        EXPECT_EQ((*mp3)->m_szName, c.component);
        EXPECT_TRUE((*mp3)->m_bInstalled);
        EXPECT_EQ((*mp3)->m_szVersion, enginetest::ProgramVersion());
        EXPECT_TRUE(mp3Format) << "format 11 is registered, without codecs until an MP3 codec exists";
        // The format depends on the filter, its codec list on codecs that nothing here has
        // registered: it exists and is empty.
        EXPECT_TRUE(engine.CopyAudioCodecs(engine.FindOutputFormat(FORMAT_ID_MP3)).empty());
    }
    // The last case leaves both classes registered. They are taken back so that nothing later in
    // this process finds them.
    install(bnxClass, false);
    install(vantoliClass, false);
}

} // namespace
