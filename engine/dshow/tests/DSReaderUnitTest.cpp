// The reader's file-name mapping, the URL test, the handler table and the parts of the handler
// and the reader that need no graph.
#include "engine/dshow/DSFormatAVI.h"
#include "engine/dshow/DSFormatDMF.h"
#include "engine/dshow/DSFormatFLV.h"
#include "engine/dshow/DSFormatMKV.h"
#include "engine/dshow/DSFormatOGM.h"
#include "engine/dshow/DSReader.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/SrcStream.h"
#include "engine/model/StreamInfo.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <typeinfo>

namespace {

using namespace bnx;
using namespace platform::dshow;

TEST(DSReaderNames, FormatIdFromFileName)
{
    zorvan::test::TempDir dir;
    std::filesystem::create_directories(dir / "disc.unknown");
    std::filesystem::create_directories(dir / "VIDEO_TS");
    const std::string folderUnknown = (dir / "disc.unknown").string();
    const std::string folderNoDot = (dir / "VIDEO_TS").string();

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
        {"", false},          {"htt", true},        {"ftp:", true},      {"x", false},
    };
    for (const auto& [text, url] : cases)
        EXPECT_EQ(IsURL(text), url) << '"' << text << '"';
}

TEST(DSReaderFormats, EveryIdGetsItsHandlerClassWithTheIdSet)
{
    struct Case {
        int32_t id;
        const std::type_info& type;
    };
    const Case cases[] = {
        {32, typeid(CDSFormatAVI)}, {47, typeid(CDSFormatAVI)}, {33, typeid(CDSFormatMKV)},
        {37, typeid(CDSFormatOGM)}, {45, typeid(CDSFormatOGM)}, {52, typeid(CDSFormatFLV)},
        {53, typeid(CDSFormatDMF)}, {0, typeid(CDSFormat)},     {11, typeid(CDSFormat)},
        {14, typeid(CDSFormat)},    {12, typeid(CDSFormat)},    {46, typeid(CDSFormat)},
        {99, typeid(CDSFormat)},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CDSFormat> format = CDSReader::CreateFormat(c.id);
        ASSERT_NE(format, nullptr);
        EXPECT_EQ(typeid(*format), c.type) << "format id " << c.id;
        EXPECT_EQ(format->m_iFormatID, c.id);
        EXPECT_EQ(format->m_pAudioParams, nullptr);
        EXPECT_EQ(format->m_pVideoParams, nullptr);
    }
}

TEST(DSFormatBase, AccessorsAndPassOperations)
{
    CDSFormat format(nullptr, nullptr);
    EXPECT_EQ(format.IsMultiPass(), 0);
    DSStreamMap map;
    EXPECT_EQ(format.SetStreamMap(&map), S_OK);
    EXPECT_EQ(format.SetStreamMap(nullptr), E_POINTER);
    EXPECT_EQ(format.m_pStreamMap, &map);
    EXPECT_EQ(format.InitWrite(nullptr, nullptr), S_OK);
    EXPECT_EQ(format.NeedsInternalPass(), 0);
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
        EXPECT_EQ(CDSFormat(&audio, nullptr).IsMultiPass(), twoPass ? 1 : 0) << mode;
        video.iBitRateMode = mode;
        audio.iBitRateMode = 0;
        EXPECT_EQ(CDSFormat(&audio, &video).IsMultiPass(), twoPass ? 1 : 0) << mode;
    }
}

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
    IPin* pin = reinterpret_cast<IPin*>(0x1);
    EXPECT_EQ(reader.GetOutputPin(&video, &pin), E_UNEXPECTED);
    EXPECT_EQ(pin, nullptr);
    reader.m_StreamMap.push_back(new CDSInputStream(&video));
    pin = reinterpret_cast<IPin*>(0x1);
    EXPECT_EQ(reader.GetOutputPin(&video, &pin), S_FALSE);
    EXPECT_EQ(pin, nullptr);
    EXPECT_EQ(reader.GetStreamCount(), 1);
    EXPECT_EQ(reader.GetVideoFilter(&video), nullptr);
}

} // namespace
