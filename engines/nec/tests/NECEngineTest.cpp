/*
 * Loads the plug-in interface and the engine above it from libraries on disk and checks what they
 * report, without encoding anything. The same paths run through the tests: a whole library, one
 * that lacks MPEG_GetFileInfo, and a file that does not exist. The loader is tried first by
 * itself, then through NECMpeg2Engine, where Init has to succeed before formats are offered and
 * Shutdown takes them away again. The last tests cover refusals, which have to leave the caller
 * with a null writer.
 */
#include "engines/nec/NECMpeg2Engine.h"

#include "engine/model/DestFile.h"
#include "engine/model/EngineDefs.h"
#include "platform/com/HResult.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace bnx {
namespace {

const std::filesystem::path kStandIn = NEC_STANDIN_PATH;
const std::filesystem::path kNoFileInfo = NEC_STANDIN_NO_FILEINFO_PATH;

TEST(NECPlugAPI, LoadsAllTenEntriesByAbsolutePathOnly)
{
    NECPlugAPI api;
    ASSERT_TRUE(api.Load(kStandIn)) << api.GetLoadError();
    EXPECT_NE(api.MPEG_Init, nullptr);
    EXPECT_NE(api.MPEG_Write, nullptr);
    EXPECT_NE(api.MPEG_GetFileInfo, nullptr);
    EXPECT_EQ(api.MPEG_Init(), 1);

    // A library without one of the ten entries is refused and let go.
    EXPECT_FALSE(api.Load(kNoFileInfo));
    // The same object held the whole library a moment ago, so this also shows that a failed Load
    // does not leave the earlier one in place.
    EXPECT_FALSE(api.IsLoaded());
    EXPECT_NE(api.GetLoadError().find("MPEG_GetFileInfo"), std::string::npos) << api.GetLoadError();

    // A bare name would go through the library search (and a relative one through the current
    // folder): neither is tried.
    EXPECT_FALSE(api.Load(kStandIn.filename()));
    EXPECT_FALSE(api.Load(std::filesystem::path("NEC") / kStandIn.filename()));
    // This path differs from the working one just in its file name, so it is the absent file that
    // is refused here and not the form of the path.
    EXPECT_FALSE(api.Load(kStandIn.parent_path() / "absent.so"));
    EXPECT_FALSE(api.IsLoaded());
}

TEST(NECPlugAPI, VersionComesFromDllGetVersion)
{
    EXPECT_EQ(GetNECPlugInVersion(kStandIn), std::optional<std::string>("2.1.0"));
    // A library that Load refuses gives no version either; the answer is an empty optional, not an
    // empty string.
    EXPECT_EQ(GetNECPlugInVersion(kNoFileInfo), std::nullopt);
    EXPECT_EQ(GetNECPlugInVersion(kStandIn.parent_path() / "absent.so"), std::nullopt);
}

TEST(NECMpeg2Engine, InitRegistersTheDvdFormatsAndTheInstalledComponent)
{
    NECMpeg2Engine engine(kStandIn);
    EXPECT_EQ(engine.GetEngineID(), 6);
    ASSERT_EQ(engine.Init(), RC_OK);

    // Fatal, because the next line indexes element 0.
    ASSERT_EQ(engine.GetComponents().size(), 1u);
    const ComponentInfo& c = *engine.GetComponents()[0];
    EXPECT_EQ(c.m_iComponentID, 4);
    EXPECT_EQ(c.m_iEngineID, 6);
    EXPECT_EQ(c.m_szName, "MPEG2/AC3 Encoder");
    EXPECT_EQ(c.m_szVersion, "2.1.0");
    EXPECT_EQ(c.m_bInstalled, 1);

    EXPECT_TRUE(engine.GetInputFormats().empty());
    ASSERT_EQ(engine.GetOutputFormats().size(), 2u);
    // Pairs a format ID with the codec ID its video codec must carry: 8 for NTSC, 9 for PAL.
    const std::pair<int32_t, int32_t> rows[] = {{FORMAT_ID_DVD_NTSC, 8}, {FORMAT_ID_DVD_PAL, 9}};
    for (const auto& [formatId, streamType] : rows) {
        SCOPED_TRACE(formatId);
        CAVFormat* f = engine.FindOutputFormat(formatId);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->GetAudioCodecs().size(), 1u);
        ASSERT_EQ(f->GetVideoCodecs().size(), 1u);
        CAudioCodec* a = f->GetDefaultAudioCodec();
        CVideoCodec* v = f->GetDefaultVideoCodec();
        ASSERT_NE(a, nullptr);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(a->GetCodecID(), 0x8001);
        EXPECT_EQ(v->GetCodecID(), streamType);
        std::string name;
        a->GetIntCodecName(name);
        EXPECT_EQ(name, "AC3");
        v->GetIntCodecName(name);
        EXPECT_EQ(name, "MPEG2-Video");
        ASSERT_NE(v->GetCapabilities(), nullptr);
        EXPECT_EQ(v->GetCapabilities()->iMinBitRate, 2500000);
        EXPECT_EQ(v->GetCapabilities()->iMaxBitRate, 2500000);
        EXPECT_EQ(v->GetCapabilities()->iFlags, 54);

        std::vector<int32_t> rates;
        const AudioConstraint* row = a->GetRunTimeParamSets();
        ASSERT_NE(row, nullptr);
        // The table carries no length: a row with sample rate -1 ends it, and a walk without this
        // test would run past its end.
        for (; row->iSampleRate != -1; ++row) {
            EXPECT_EQ(row->iSampleRate, 48000);
            EXPECT_EQ(row->nChannels, 2);
            EXPECT_EQ(row->nBitsPerSample, 16);
            rates.push_back(row->iBitRate);
        }
        // Comparing whole vectors fixes the number of rows and their order as well as the rates.
        EXPECT_EQ(rates, (std::vector<int32_t>{128000, 160000, 192000, 224000, 256000, 320000, 384000, 448000}));
    }

    engine.Shutdown();
    EXPECT_EQ(engine.GetPlugIn(), nullptr);
    EXPECT_TRUE(engine.GetOutputFormats().empty());
}

TEST(NECMpeg2Engine, WithoutAWholePlugInInitIsNotAvailable)
{
    for (const std::filesystem::path& path : {kNoFileInfo, kStandIn.parent_path() / "absent.so"}) {
        SCOPED_TRACE(path.string());
        NECMpeg2Engine engine(path);
        EXPECT_EQ(engine.Init(), RC_NOT_AVAILABLE);
        EXPECT_EQ(engine.GetPlugIn(), nullptr);
        EXPECT_TRUE(engine.GetOutputFormats().empty());
        // The component is still listed, as not installed, for the components dialog.
        ASSERT_EQ(engine.GetComponents().size(), 1u);
        EXPECT_EQ(engine.GetComponents()[0]->m_bInstalled, 0);

        CDestFile dest;
        // Starts as a non-null pointer that is not a writer, so that the null check below proves
        // CreateWriter clears its output on failure. It must not be dereferenced.
        CAVWriter* writer = reinterpret_cast<CAVWriter*>(&dest);
        EXPECT_EQ(engine.CreateWriter(&dest, nullptr, writer, 0), platform::com::E_FAIL);
        EXPECT_EQ(writer, nullptr);
        engine.Shutdown();
    }
}

TEST(NECMpeg2Engine, WritersOnlyForFormatsWithAStreamType)
{
    NECMpeg2Engine engine(kStandIn);
    ASSERT_EQ(engine.Init(), RC_OK);
    CAVFormat avi(ENGINE_ID_NECMPEG2, FORMAT_ID_AVI, false);
    CDestFile dest;
    // dest is given the address of avi; avi is declared first and so destroyed last, which keeps
    // that pointer valid for as long as dest exists.
    dest.SetFormat(&avi);
    CAVWriter* writer = nullptr;
    EXPECT_EQ(engine.CreateWriter(&dest, nullptr, writer, 0), platform::com::E_FAIL);
    EXPECT_EQ(engine.CreateWriter(nullptr, nullptr, writer, 0), platform::com::E_FAIL);
    EXPECT_EQ(writer, nullptr);
    engine.Shutdown();
}

} // namespace
} // namespace bnx
