/*
 * Checks how the RealMedia engine finds its two libraries, the client for reading and the producer
 * for writing, and which formats and codecs it then offers. Install builds a temporary RealMedia
 * folder with a chosen mix of the two, and the tests load the API wrappers or a whole engine from
 * it. The client also depends on an installation key in the registry, while the producer needs
 * just its library in the folder. Output formats come from the producer during Init(); input
 * formats appear when a source format is registered. Codecs are looked up by four-character ids
 * built with FourCCFromName.
 */
#include "engines/realmedia/RealMediaAPI.h"
#include "engines/realmedia/RealMediaCodecEnum.h"
#include "engines/realmedia/RealMediaEngine.h"
#include "engines/realmedia/RealMediaTables.h"

#include "engine/model/DestFile.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/SrcFile.h"
#include "engine/model/StreamInfo.h"
#include "platform/com/HResult.h"
#include "platform/win/Registry.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace bnx {
namespace {

namespace fs = std::filesystem;
using platform::win::Hive;
using platform::win::Registry;
using platform::win::RegValue;

const fs::path kStandIn = REALMEDIA_STANDIN_DIR;

// A RealMedia folder holding the client, the producer, both or neither (copies of the
// stand-ins), with the client's installation key written when the client is there.
struct Install {
    explicit Install(bool client, bool producer)
    {
        fs::create_directories(folder);
        if (client) {
            fs::create_directories(folder / "common");
            fs::copy_file(kStandIn / "common" / "pnen3260.so", folder / "common" / "pnen3260.so");
            // EXPECT and not ASSERT, because the fatal checks of gtest return from the function
            // and cannot be used in a constructor.
            EXPECT_TRUE(RegisterRealMediaClient(folder));
        }
        if (producer) {
            fs::create_directories(folder / "tools");
            fs::copy_file(kStandIn / "tools" / "encsession.so", folder / "tools" / "encsession.so");
        }
    }
    // Must stay declared before folder, whose initializer reads it: members are initialized in the
    // order of their declaration.
    zorvan::test::TempRoot root;
    fs::path folder = root / "Program Files/Zorvan/RealMedia";
};

// Keeps the order of the list, which the tests compare too. The cast is to a reference, so a codec
// that is not a RealMediaCodecOut throws and fails the test instead of being skipped.
std::vector<std::string> CodecNames(const std::vector<CAudioCodec*>& list)
{
    std::vector<std::string> names;
    for (CAudioCodec* c : list)
        names.push_back(dynamic_cast<RealMediaCodecOut&>(*c).m_szCodecName);
    return names;
}

std::vector<std::string> CodecNames(const std::vector<CVideoCodec*>& list)
{
    std::vector<std::string> names;
    for (CVideoCodec* c : list)
        names.push_back(dynamic_cast<RealMediaCodecOut&>(*c).m_szCodecName);
    return names;
}

TEST(RealMediaTables, FourCCNamesAndChannelMasks)
{
    // The first character lands in the highest byte: c, o, o, k are 63, 6F, 6F, 6B.
    EXPECT_EQ(FourCCFromName("cook"), 0x636F6F6B);
    // Short names are filled up with spaces (0x20), so even an empty name has an id; names longer
    // than four characters are cut, as rv200 shows below.
    EXPECT_EQ(FourCCFromName("rv"), 0x72762020);
    EXPECT_EQ(FourCCFromName(""), 0x20202020);
    EXPECT_EQ(FourCCFromName("rv200"), FourCCFromName("rv20"));
    EXPECT_EQ(NameFromFourCC(FourCCFromName("dnet")), "dnet");

    EXPECT_EQ(AudioCodecDisplayName(FourCCFromName("cook")), "RealAudio G2");
    EXPECT_EQ(AudioCodecDisplayName(FourCCFromName("sipr")), "RealAudio 4.0");
    // A codec without a name of its own in the table is shown as RealAudio with its four
    // characters in brackets.
    EXPECT_EQ(AudioCodecDisplayName(FourCCFromName("dnet")), "RealAudio (dnet)");
    EXPECT_TRUE(IsKnownAudioCodec(FourCCFromName("cook")));
    EXPECT_FALSE(IsKnownAudioCodec(FourCCFromName("lpcJ")));

    // The channel count is the number of bits set in the mask: 51 is 110011 in binary and gives 4,
    // 263 is 100000111 and gives 4 as well, and 0 gives none.
    const std::pair<uint32_t, int32_t> masks[] = {{4, 1}, {3, 2}, {51, 4}, {263, 4}, {55, 5}, {63, 6},
                                                  {1, 1}, {7, 3}, {0, 0}, {0xFF, 8}};
    for (const auto& [mask, channels] : masks)
        EXPECT_EQ(ChannelsFromMask(mask), channels) << mask;
}

// The current folder belongs to the whole process, so loading must leave it alone; the library is
// found by the absolute folder given to the constructor.
TEST(RealMediaAPI, ProducerLoadsByAbsolutePathAndNeverChangesTheCurrentFolder)
{
    Install install(false, true);
    const fs::path before = fs::current_path();
    RealMediaAPIOut producer(install.folder);
    ASSERT_EQ(producer.Load(), 0);
    EXPECT_NE(producer.GetJobFactory(), nullptr);
    EXPECT_EQ(fs::current_path(), before);

    // Four entries, each an absolute folder of this RealMedia folder, then the closing NUL.
    const std::string block = producer.BuildAccessPathBlock();
    ASSERT_FALSE(block.empty());
    EXPECT_EQ(block.back(), '\0');
    std::vector<std::string> entries;
    // Each entry ends in a NUL and an empty entry ends the block. For "ab", NUL, "cd", NUL, NUL
    // the loop reads at 0 and 3 and stops at 6. The size check keeps it inside the string if the
    // closing NUL is missing.
    for (size_t at = 0; at < block.size() && block[at];) {
        entries.emplace_back(block.c_str() + at);
        at += entries.back().size() + 1;
    }
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0], "DT_Plugins=" + (install.folder / "plugins").string() + "/");
    EXPECT_EQ(entries[3], "DT_Common=" + (install.folder / "common").string() + "/");

    producer.Unload();
    // Unload must also clear the factory pointer, or a caller could go on using an object of a
    // library that is gone.
    EXPECT_EQ(producer.GetJobFactory(), nullptr);
    EXPECT_FALSE(producer.IsLoaded());

    // A relative folder would resolve against the current folder: refused.
    RealMediaAPIOut relative(fs::path("RealMedia"));
    EXPECT_EQ(relative.Load(), platform::com::E_FAIL);
    // A folder too long for the 2048-byte block.
    RealMediaAPIOut tooLong(install.folder / std::string(600, 'x'));
    // The block repeats the folder in four entries, so the 600 added characters alone come to 2400
    // bytes.
    EXPECT_EQ(tooLong.Load(), platform::com::E_FAIL);
    // No library.
    RealMediaAPIOut missing(install.root / "nowhere");
    EXPECT_EQ(missing.Load(), platform::com::E_FAIL);
}

// The library in the folder is not enough: the default value of the key must name this folder's
// common subfolder. The install writes a good key first, and the cases then replace it.
TEST(RealMediaAPI, ClientNeedsItsInstallationKeyNamingThisFolder)
{
    Install install(true, false);
    {
        RealMediaAPIIn client(install.folder);
        ASSERT_EQ(client.Load(), RC_OK);
        EXPECT_NE(client.GetEngine(), nullptr);
        client.Unload();
        EXPECT_EQ(client.GetEngine(), nullptr);
    }
    struct Case {
        const char* what;
        // No value means that the key itself is absent, which is a different case from a key
        // holding an empty string.
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"key missing", std::nullopt},
        {"empty", std::string()},
        {"another folder", (install.root / "Other/common").string()},
        {"relative", std::string("RealMedia/common")},
        {"the folder above", install.folder.string()},
    };
    for (const Case& c : cases) {
        // Removes what the install or the previous case wrote, so that each case starts without a
        // key.
        Registry::DeleteKey(Hive::ClassesRoot, kRealMediaCommonKey);
        if (c.value)
            Registry::SetValue(Hive::ClassesRoot, kRealMediaCommonKey, "", RegValue::String(*c.value));
        RealMediaAPIIn client(install.folder);
        // The client reports with the engine's RC codes, unlike the producer, whose Load returns
        // E_FAIL.
        EXPECT_EQ(client.Load(), RC_NO_LIBRARY) << c.what;
        EXPECT_EQ(client.GetEngine(), nullptr) << c.what;
    }
    // With or without the trailing separator, the folder itself counts.
    Registry::SetValue(Hive::ClassesRoot, kRealMediaCommonKey, "",
                       RegValue::String((install.folder / "common").string()));
    RealMediaAPIIn client(install.folder);
    EXPECT_EQ(client.Load(), RC_OK);
}

// Init() fails only when neither library is there. The output format depends on the producer
// alone, so a client without a producer gives a working engine with nothing to write.
TEST(RealMediaEngine, InstallsDecideInitAndTheFormats)
{
    struct Row {
        bool client;
        bool producer;
        int32_t init;
        bool outputFormat;
    };
    const Row rows[] = {
        {false, false, RC_NO_LIBRARY, false},
        {false, true, RC_OK, true},
        {true, false, RC_OK, false},
        {true, true, RC_OK, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "client " << row.client << ", producer " << row.producer);
        // A new install for each row, so that no library copied for one row is present in the
        // next.
        Install install(row.client, row.producer);
        RealMediaEngine engine(install.folder);
        EXPECT_EQ(engine.GetEngineID(), ENGINE_ID_REALMEDIA);
        EXPECT_EQ(engine.Init(), row.init);

        // The component records are there whatever loads.
        ASSERT_EQ(engine.GetComponents().size(), 2u);
        const ComponentInfo& player = *engine.GetComponents()[0];
        const ComponentInfo& encoder = *engine.GetComponents()[1];
        EXPECT_EQ(player.m_iComponentID, 1);
        EXPECT_EQ(player.m_szName, "Real Player");
        // Stays 0 even in the rows where the client is installed; only the encoder's record
        // follows what was found.
        EXPECT_EQ(player.m_bInstalled, 0);
        EXPECT_EQ(encoder.m_iComponentID, 2);
        EXPECT_EQ(encoder.m_iEngineID, 8);
        EXPECT_EQ(encoder.m_szName, "Real Video Encoder");
        EXPECT_EQ(encoder.m_bInstalled, row.producer ? 1 : 0);
        EXPECT_EQ(encoder.m_szVersion, row.producer ? "10.0.3" : "");

        // Having the client does not list an input format: it is added once a source format is
        // registered.
        EXPECT_TRUE(engine.GetInputFormats().empty());
        EXPECT_EQ(engine.FindOutputFormat(FORMAT_ID_REALMEDIA) != nullptr, row.outputFormat);
        EXPECT_EQ(engine.GetOutputFormats().size(), row.outputFormat ? 1u : 0u);
    }
}

// The client beside the program counts as installed the first time a registry sees it: the
// engine writes its installation key then, and a key removed afterwards switches it off for good.
TEST(RealMediaEngine, TheClientInItsFolderIsInstalledOnceAndStaysSwitchedOff)
{
    // The Install helper is not used here because it would write the key itself, and the engine
    // has to be the one that does.
    zorvan::test::TempRoot root;
    const fs::path folder = root / "Program Files/Zorvan/RealMedia";
    fs::create_directories(folder / "common");
    fs::copy_file(kStandIn / "common" / "pnen3260.so", folder / "common" / "pnen3260.so");
    // The precondition of the test: with a key already present, the first Init() would prove
    // nothing about who wrote it.
    ASSERT_FALSE(Registry::GetString(Hive::ClassesRoot, kRealMediaCommonKey, ""));
    {
        RealMediaEngine engine(folder);
        EXPECT_EQ(engine.Init(), RC_OK);
    }
    const auto key = Registry::GetString(Hive::ClassesRoot, kRealMediaCommonKey, "");
    ASSERT_TRUE(key);
    // Appending an empty element leaves a trailing separator, and lexical normalizing keeps it, so
    // the stored value must end in one.
    EXPECT_EQ(fs::path(*key).lexically_normal(), (folder / "common" / "").lexically_normal());

    ASSERT_EQ(Registry::DeleteKey(Hive::ClassesRoot, kRealMediaCommonKey), platform::win::ERROR_SUCCESS);
    RealMediaEngine engine(folder);
    // The library is still in the folder and only the key is gone, yet Init() fails: the engine
    // must tell a removed key from one that was never written.
    EXPECT_EQ(engine.Init(), RC_NO_LIBRARY);
    EXPECT_FALSE(Registry::GetString(Hive::ClassesRoot, kRealMediaCommonKey, "")) << "the key stays removed";
}

// Takes the codec lists the producer reports through the engine: names, defaults, capabilities,
// and the table of parameter rows each audio codec builds from its flavors.
TEST(RealMediaEngine, ProducerCodecsWithFlavorsAndDefaults)
{
    Install install(false, true);
    RealMediaEngine engine(install.folder);
    ASSERT_EQ(engine.Init(), RC_OK);
    CAVFormat* format = engine.FindOutputFormat(FORMAT_ID_REALMEDIA);
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format->GetEngineID(), 8);
    EXPECT_FALSE(format->IsInput());

    EXPECT_EQ(CodecNames(format->GetVideoCodecs()), (std::vector<std::string>{"rv10", "rv20"}));
    // One codec per codec name, whatever the number of flavors; no "cook".
    EXPECT_EQ(CodecNames(format->GetAudioCodecs()), (std::vector<std::string>{"dnet", "lpcJ"}));
    // Both defaults are the first codec of their list above.
    EXPECT_EQ(format->GetDefaultVideoCodec(), format->FindVideoCodec(FourCCFromName("rv10")));
    EXPECT_EQ(format->GetDefaultAudioCodec(), format->FindAudioCodec(FourCCFromName("dnet")));

    std::string name;
    auto* rv20 = engine.FindVideoCodecOut(FourCCFromName("rv20"));
    ASSERT_NE(rv20, nullptr);
    rv20->GetIntCodecName(name);
    EXPECT_EQ(name, "RealVideo G2");
    EXPECT_EQ(rv20->m_szPluginName, "rn-videocodec-realvideo");
    ASSERT_NE(rv20->GetCapabilities(), nullptr);
    EXPECT_EQ(rv20->GetCapabilities()->iMinBitRate, 1000);
    EXPECT_EQ(rv20->GetCapabilities()->iMaxBitRate, 15000000);
    EXPECT_EQ(rv20->GetCapabilities()->iFlags, 0x36);
    EXPECT_TRUE(rv20->SupportsBitRate());

    auto* lpcj = engine.FindAudioCodecOut(FourCCFromName("lpcJ"));
    ASSERT_NE(lpcj, nullptr);
    lpcj->GetIntCodecName(name);
    EXPECT_EQ(name, "RealAudio (lpcJ)");
    EXPECT_EQ(lpcj->m_szPluginName, "rn-audiocodec-realaudio");
    // The table holds one row for each flavor and then a closing row whose sample rate is -1. This
    // codec has one flavor, so row 1 already closes it; readers must stop there.
    const AudioConstraint* rows = lpcj->GetRunTimeParamSets();
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows[0].iSampleRate, 8000);
    EXPECT_EQ(rows[0].nChannels, 1);
    EXPECT_EQ(rows[0].iBitRate, 8000);
    EXPECT_EQ(rows[0].nBitsPerSample, 16);
    EXPECT_EQ(rows[0].iValue3, 0);   // the flavor
    EXPECT_EQ(rows[0].nValue3, 0xFFFF);
    EXPECT_EQ(rows[0].nExtra, 0);
    EXPECT_EQ(rows[1].iSampleRate, -1);
    EXPECT_EQ(rows[1].nExtra, 0);

    // The AC-3 flavors in enumeration order: stereo masks are two channels, mono one.
    auto* dnet = engine.FindAudioCodecOut(FourCCFromName("dnet"));
    ASSERT_NE(dnet, nullptr);
    // Fatal on purpose: the checks below index up to row 5, the closing row after five flavors,
    // and would run past a shorter table.
    ASSERT_EQ(dnet->GetFlavorCount(), 5u);
    const AudioConstraint* d = dnet->GetRunTimeParamSets();
    EXPECT_EQ(d[0].iSampleRate, 48000);
    EXPECT_EQ(d[0].nChannels, 2);
    EXPECT_EQ(d[0].iBitRate, 192000);
    EXPECT_EQ(d[4].nChannels, 1);
    // The row keeps the flavor's number from the enumeration, here the same as its index in the
    // table.
    EXPECT_EQ(d[4].iValue3, 4);
    EXPECT_EQ(d[5].iSampleRate, -1);

    // Encoder ids never meet an id of another codec kind: the input codecs are made apart.
    EXPECT_EQ(engine.FindAudioCodecOut(FourCCFromName("cook")), nullptr);
    // Audio and video ids are searched separately, so an existing audio id finds nothing among the
    // video codecs.
    EXPECT_EQ(engine.FindVideoCodecOut(FourCCFromName("dnet")), nullptr);

    // Shutdown drops the formats with their codecs.
    engine.Shutdown();
    // The format and codec pointers taken above must not be used from here on.
    EXPECT_EQ(engine.FindOutputFormat(FORMAT_ID_REALMEDIA), nullptr);
    EXPECT_TRUE(engine.GetAudioCodecs().empty());
}

// Registers the codecs of opened files by hand. The engine's folder does not exist and Init() is
// never called, so registering must not depend on either library.
TEST(RealMediaEngine, SourceFormatKeepsOneCodecPerId)
{
    RealMediaEngine engine(fs::path("/nonexistent/RealMedia"));
    // The video tag is in capitals here, while the producer lists rv20 in small letters; as ids
    // built from the characters, the two differ.
    CAVFormat* first = engine.RegisterSourceFormat(FORMAT_ID_REALMEDIA, FourCCFromName("dnet"), "RealAudio (dnet)",
                                                   FourCCFromName("RV20"), "RV20");
    ASSERT_NE(first, nullptr);
    CAVFormat* second = engine.RegisterSourceFormat(FORMAT_ID_REALMEDIA, FourCCFromName("dnet"), "RealAudio (dnet)",
                                                    FourCCFromName("RV20"), "RV20");
    // The second file with the same codecs gets the same format object back, and the counts below
    // show that nothing was added to it.
    EXPECT_EQ(first, second);
    EXPECT_TRUE(first->IsInput());
    EXPECT_EQ(first->GetAudioCodecs().size(), 1u);
    EXPECT_EQ(first->GetVideoCodecs().size(), 1u);
    // A video-only file adds no audio codec.
    engine.RegisterSourceFormat(FORMAT_ID_REALMEDIA, -1, "", FourCCFromName("RV10"), "RV10");
    // The audio id -1 means that the file has no sound, so the audio list stays at one. RV10 is a
    // new id, so the video list grows to two, seen through the pointer from the first call.
    EXPECT_EQ(first->GetAudioCodecs().size(), 1u);
    EXPECT_EQ(first->GetVideoCodecs().size(), 2u);
    EXPECT_EQ(engine.GetInputFormats().size(), 1u);
}

TEST(RealMediaEngine, ReaderAndWriterRefuseWhatTheyCannotServe)
{
    Install install(false, true);
    RealMediaEngine engine(install.folder);
    ASSERT_EQ(engine.Init(), RC_OK);

    CSrcFile empty;
    // A value that is not null and is never followed, so the null check below proves that a
    // failing CreateReader clears the caller's pointer.
    CAVReader* reader = reinterpret_cast<CAVReader*>(1);
    // A source without a file name gives the same result as no source at all, and as an empty path
    // given to ProbeFile.
    EXPECT_EQ(engine.CreateReader(&empty, nullptr, reader, 0), RC_CANNOT_SEEK);
    EXPECT_EQ(reader, nullptr);
    EXPECT_EQ(engine.CreateReader(nullptr, nullptr, reader, 0), RC_CANNOT_SEEK);
    EXPECT_EQ(engine.ProbeFile("", &empty), RC_CANNOT_SEEK);

    // A video codec the output format does not list: no writer.
    CDestFile dest;
    dest.SetFormat(engine.FindOutputFormat(FORMAT_ID_REALMEDIA));
    auto video = std::make_unique<CExtVideoInfo>();
    // The producer lists rv10 and rv20 only, as the codec test above shows.
    video->m_iCodecID = FourCCFromName("rv40");
    // The stream definition takes over the parameter set; video is empty after the move.
    dest.GetOrCreateStreamDef(STREAM_TYPE_VIDEO)->AddParamSet(std::move(video));
    CAVWriter* writer = reinterpret_cast<CAVWriter*>(1);
    EXPECT_EQ(engine.CreateWriter(&dest, nullptr, writer, 0), platform::com::E_FAIL);
    // As with the reader, a refused request must leave null behind and not the old value.
    EXPECT_EQ(writer, nullptr);
}

} // namespace
} // namespace bnx
