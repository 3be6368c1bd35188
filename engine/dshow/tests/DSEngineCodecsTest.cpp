// The DirectShow engine's codec discovery in a sandbox: which compressor becomes which codec
// id in which general format, the defaults, the exclusion file, the MP3 format's codec and the
// tables of audio format choices.
#include "engine/dshow/DSCodecs.h"
#include "engine/dshow/DSEngine.h"
#include "engine/dshow/tests/EngineSandbox.h"
#include "engine/dshow/tests/TestFilters.h"
#include "engine/model/EngineDefs.h"
#include "foundation/log/LogClient.h"
#include "graphs/tests/LogCapture.h"
#include "platform/com/ClassTable.h"
#include "platform/dshow/FilterRegistry.h"
#include "platform/dshow/ffmpeg/EncoderInterfaces.h"
#include "platform/dshow/ffmpeg/MpegFilters.h"
#include "platform/win/Registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <map>
#include <stdexcept>

namespace {

using namespace bnx;
using platform::com::CLSID;
using platform::win::Hive;
using platform::win::RegValue;
using platform::win::Registry;

const std::string kVideoCategory = "{33D9A760-90C8-11D0-BD43-00A0C911CE86}";
const std::string kAudioCategory = "{33D9A761-90C8-11D0-BD43-00A0C911CE86}";
// The @device:cm: prefix names a compressor found through its class manager, @device:sw: one
// registered as a filter. These strings are both what GetCodecKey returns and what the exclusion
// file lists, and they are compared with case.
const std::string kXvidKey = "@device:cm:" + kVideoCategory + "\\xvid";
const std::string kPcmKey = "@device:cm:" + kAudioCategory + "\\1PCM";

// A missing codec becomes a plain string, so a format without a default, such as MP3 on its video
// side, can be compared like the others.
std::string Name(const CAbsCodec* codec)
{
    if (!codec)
        return "(none)";
    std::string name;
    codec->GetIntCodecName(name);
    return name;
}

// These cases are about the compressors: without the MPEG encoder the MPEG formats stay
// unregistered and their own codecs stay out of the engine's lists.
void WithoutMpegEncoder()
{
    // Callers do this after creating the sandbox and before Init, since discovery looks at the
    // filters during Init. A failed ASSERT here ends this helper, not the test that called it.
    ASSERT_EQ(platform::dshow::SetFilterInstalled(platform::dshow::CLSID_EM2VE, false), platform::com::S_OK);
}

template <class Codec>
std::vector<std::string> Names(const std::vector<Codec*>& codecs)
{
    std::vector<std::string> names;
    for (const Codec* c : codecs)
        names.push_back(Name(c));
    return names;
}

const CAbsDSCodec* DS(const CAbsCodec* codec) { return dynamic_cast<const CAbsDSCodec*>(codec); }

// The engine's general compressors: its lists less the codecs that a writing format made for
// itself (the Windows Media runtime's).
template <class Codec>
std::vector<Codec*> General(const std::vector<std::unique_ptr<Codec>>& codecs)
{
    // The pointers are borrowed from the engine and end with it. The order of the list is kept,
    // because the position of a codec is compared with its id.
    std::vector<Codec*> general;
    for (const auto& c : codecs)
        if (!(c->m_uFlags & CODEC_FLAG_FORMAT_OWN))
            general.push_back(c.get());
    return general;
}

// An engine whose exclusion file lies in a test folder instead of the program folder.
class BlacklistEngine : public CDSEngine {
public:
    explicit BlacklistEngine(std::filesystem::path file) : m_file(std::move(file)) {}

protected:
    // Tells the engine which file to read; the path may lead to nothing, which counts as no
    // exclusions.
    std::filesystem::path CodecBlacklistFile() const override { return m_file; }

private:
    std::filesystem::path m_file;
};

// In the order of discovery, with the pseudo codec first; lists that leave codecs out are expected
// to keep the order of the rest.
const std::vector<std::string> kAllVideo = {"Uncompressed",    "XviD MPEG-4 Codec", "MPEG-4 Video Encoder",
                                            "H.264 Video Encoder", "Theora Encoder", "DV Video Encoder",
                                            "Motion JPEG",     "HuffYUV"};

// Runs one full discovery and checks its results from several sides: ids and flags, the lists and
// defaults of the general formats, the MP3 component, and the capabilities and format tables read
// from the filters. Later parts index into the lists whose sizes and order the first part has
// established.
TEST(DSEngineCodecs, GeneralFormatsListTheCompressorsWithTheirIdsAndDefaults)
{
    enginetest::EngineSandbox sandbox;
    WithoutMpegEncoder();
    zorvan::test::TempDir dir;
    LogCapture log;
    // Needed before Init: the list of installed filters that is searched for at the end of the
    // test is written when logging is on.
    g_log.SetLevels("all,0");
    BlacklistEngine engine(dir.path() / "dshowblacklist.txt");
    ASSERT_EQ(engine.Init(), 0);

    // Which compressor got which id: the pseudo codec, the video compressors in enumeration
    // order, then the kept audio compressors continuing the count. The system's ACM MP3
    // encoder and the "(LAME)" filter (the "(HQ)" one is present) use up no id.
    struct IdRow {
        const char* name;
        int32_t id;
        uint32_t flags;
    };
    // Ids count up from 100000 in one run over both kinds: eight video codecs take 100000 to
    // 100007, so the first audio codec gets 100008. A compressor dropped or added on the way
    // shifts the ids after it.
    const IdRow videoIds[] = {
        {"Uncompressed", 100000, 0},           {"XviD MPEG-4 Codec", 100001, CODEC_FLAG_XVID},
        {"MPEG-4 Video Encoder", 100002, 0},   {"H.264 Video Encoder", 100003, 0},
        {"Theora Encoder", 100004, 0},         {"DV Video Encoder", 100005, CODEC_FLAG_DV},
        {"Motion JPEG", 100006, 0},            {"HuffYUV", 100007, 0},
    };
    const IdRow audioIds[] = {
        {"PCM", 100008, CODEC_FLAG_PCM},        {"IMA ADPCM", 100009, 0},
        {"MPEG Layer-2", 100010, 0},            {"AC-3", 100011, 0},
        {"Vorbis Encoder", 100012, CODEC_FLAG_VORBIS}, {"Brennix MPEG Layer-3 (HQ)", 100013, CODEC_FLAG_MP3ENC},
    };
    const auto video = General(engine.GetVideoCodecs());
    const auto audio = General(engine.GetAudioCodecs());
    // The Windows Media runtime's codecs and the SD-Video package's are in the engine's lists
    // too, after the compressors (format-own codecs).
    std::vector<std::string> own;
    for (const auto& c : engine.GetVideoCodecs())
        if (c->m_uFlags & CODEC_FLAG_FORMAT_OWN)
            own.push_back(Name(c.get()));
    for (const auto& c : engine.GetAudioCodecs())
        if (c->m_uFlags & CODEC_FLAG_FORMAT_OWN)
            own.push_back(Name(c.get()));
    for (const char* name : {"Windows Media Video 8", "Windows Media Audio V2", "G.726 Audio Encoder"})
        EXPECT_NE(std::find(own.begin(), own.end(), name), own.end()) << name;
    // Two codecs share this name, the compressor with id 100002 and the one SD-Video made for
    // itself at the end of the list, so a name alone does not identify a codec.
    EXPECT_EQ(Name(engine.GetVideoCodecs().back().get()), "MPEG-4 Video Encoder") << "SD-Video's, not the compressor";
    // These must stop the test on failure, because the loops below and fixed positions such as
    // video[5] and audio[4] index without a check. The lists printed are those of AVI, which takes
    // all the general compressors.
    ASSERT_EQ(video.size(), std::size(videoIds)) << testing::PrintToString(Names(engine.CopyVideoCodecs(engine.FindOutputFormat(FORMAT_ID_AVI))));
    ASSERT_EQ(audio.size(), std::size(audioIds)) << testing::PrintToString(Names(engine.CopyAudioCodecs(engine.FindOutputFormat(FORMAT_ID_AVI))));
    for (size_t i = 0; i < video.size(); ++i) {
        SCOPED_TRACE(videoIds[i].name);
        EXPECT_EQ(Name(video[i]), videoIds[i].name);
        EXPECT_EQ(video[i]->GetCodecID(), videoIds[i].id);
        EXPECT_EQ(video[i]->m_uFlags, videoIds[i].flags);
        EXPECT_EQ(video[i]->GetEngineID(), ENGINE_ID_DSHOW);
    }
    for (size_t i = 0; i < audio.size(); ++i) {
        SCOPED_TRACE(audioIds[i].name);
        EXPECT_EQ(Name(audio[i]), audioIds[i].name);
        EXPECT_EQ(audio[i]->GetCodecID(), audioIds[i].id);
        EXPECT_EQ(audio[i]->m_uFlags, audioIds[i].flags);
    }
    EXPECT_EQ(DS(video[0])->GetCodecKey(), "bnx_uncompress");
    EXPECT_EQ(DS(video[1])->GetCodecKey(), kXvidKey);
    EXPECT_EQ(DS(audio[0])->GetCodecKey(), kPcmKey);

    // Each general format's lists and defaults.
    const std::vector<std::string> allAudio = {"PCM", "IMA ADPCM", "MPEG Layer-2", "AC-3", "Vorbis Encoder",
                                               "Brennix MPEG Layer-3 (HQ)"};
    struct FormatRow {
        int32_t id;
        std::vector<std::string> video;
        const char* defaultVideo;
        std::vector<std::string> audio;
        const char* defaultAudio;
    };
    // The default need not be the first of the list: Matroska prefers Xvid and Vorbis to the
    // leading Uncompressed and PCM. Ogg audio restricts its sound to Vorbis, yet keeps the full
    // video list.
    const FormatRow formats[] = {
        {FORMAT_ID_AVI, kAllVideo, "Uncompressed", allAudio, "PCM"},
        {FORMAT_ID_MATROSKA, kAllVideo, "XviD MPEG-4 Codec", allAudio, "Vorbis Encoder"},
        {FORMAT_ID_OGM, {"Theora Encoder"}, "Theora Encoder", allAudio, "Vorbis Encoder"},
        {FORMAT_ID_OGG_AUDIO, kAllVideo, "Uncompressed", {"Vorbis Encoder"}, "Vorbis Encoder"},
        // The Flash Video writer encodes flv1 and MP3 itself: it takes pictures and PCM only.
        {FORMAT_ID_FLV, {"Uncompressed"}, "Uncompressed", {"PCM"}, "PCM"},
        {FORMAT_ID_MP3, {}, "(none)", {"Brennix MPEG Layer-3 (HQ)"}, "Brennix MPEG Layer-3 (HQ)"},
    };
    std::vector<int32_t> registered;
    for (const CAVFormat* f : engine.CopyOutputFormats())
        registered.push_back(f->GetFormatID());
    EXPECT_EQ(registered, (std::vector<int32_t>{FORMAT_ID_AVI, FORMAT_ID_MATROSKA, FORMAT_ID_OGM, FORMAT_ID_OGG_AUDIO,
                                                FORMAT_ID_WMV, FORMAT_ID_SDVIDEO, FORMAT_ID_PLAYYAN_ASF, FORMAT_ID_MP3,
                                                FORMAT_ID_WMA, FORMAT_ID_FLV}))
        << "no compressor is a DivX one, so DivX and DMF stay unregistered";
    for (const FormatRow& row : formats) {
        SCOPED_TRACE(GetFormatIdName(row.id));
        const CAVFormat* format = engine.FindOutputFormat(row.id);
        ASSERT_NE(format, nullptr);
        EXPECT_EQ(Names(engine.CopyVideoCodecs(format)), row.video);
        EXPECT_EQ(Name(format->GetDefaultVideoCodec()), row.defaultVideo);
        EXPECT_EQ(Names(engine.CopyAudioCodecs(format)), row.audio);
        EXPECT_EQ(Name(format->GetDefaultAudioCodec()), row.defaultAudio);
    }

    // The component that decides format 11.
    const auto components = engine.CopyComponents();
    ASSERT_FALSE(components.empty());
    EXPECT_EQ(components.back()->m_iComponentID, COMPONENT_MP3_ENCODER);
    EXPECT_EQ(components.back()->m_szName, "Brennix MPEG Layer-3 (HQ)");

    // Xvid's capabilities and defaults come from its compressor.
    const auto* xvid = dynamic_cast<const CDSVideoCodec*>(video[1]);
    ASSERT_NE(xvid, nullptr);
    EXPECT_EQ(xvid->Flags(), VCODEC_CAP_QUALITY | VCODEC_CAP_CRUNCH | VCODEC_CAP_KEYFRAME);
    EXPECT_EQ(xvid->m_lDefaultKeyFrameRate, 12);
    EXPECT_DOUBLE_EQ(xvid->m_dDefaultQuality, 0.75);
    EXPECT_EQ(xvid->m_lDefaultPFramesPerKey, 0);
    EXPECT_TRUE(xvid->SupportsBitRate());
    const auto* dv = dynamic_cast<const CDSVideoCodec*>(video[5]);
    ASSERT_NE(dv, nullptr);
    EXPECT_EQ(dv->Flags(), VCODEC_CAP_DV) << "the DV encoder sets nothing but is marked as DV";

    // The audio codecs' tags and tables (PCM and AC-3 end with their 5.1 rows, three rates each).
    struct TagRow {
        const char* name;
        int32_t tag;
        size_t rows;
    };
    // The tag is the wave format number, such as 1 for PCM and 0x55 for MP3; Vorbis shows 0 and
    // takes its rows from a built-in table. Rows are counted without the end row.
    const TagRow tags[] = {
        {"PCM", 1, 31}, {"IMA ADPCM", 0x11, 8}, {"MPEG Layer-2", 0x50, 36}, {"AC-3", 0x2000, 45},
        {"Vorbis Encoder", 0, 24}, {"Brennix MPEG Layer-3 (HQ)", 0x55, 78},
    };
    for (size_t i = 0; i < audio.size(); ++i) {
        SCOPED_TRACE(tags[i].name);
        const auto* codec = dynamic_cast<const CDSAudioCodec*>(audio[i]);
        ASSERT_NE(codec, nullptr);
        EXPECT_EQ(codec->GetFormatTag(), tags[i].tag);
        const AudioFormatChoice* table = codec->GetRunTimeParamSets();
        ASSERT_NE(table, nullptr);
        size_t n = 0;
        // Tables carry no length, so their size is found by looking for the end row; the limit of
        // 1000 stops the scan if that row is missing.
        while (!IsAudioFormatChoiceEndRow(table[n]) && n < 1000)
            ++n;
        EXPECT_EQ(n, tags[i].rows);
    }
    const auto* vorbis = dynamic_cast<const CDSAudioCodec*>(audio[4]);
    // The addresses are compared. A codec that points at the shared table must not free it, which
    // is what OwnsFormatTable being false stands for.
    EXPECT_EQ(vorbis->GetRunTimeParamSets(), VorbisFormatTable()) << "the built-in table, not a copy";
    EXPECT_FALSE(vorbis->OwnsFormatTable());
    const AudioFormatChoice* vt = VorbisFormatTable();
    // The rows checked are corners of the table: rates run fastest (8000 at row 0, 48000 at row
    // 5), then channels (stereo from row 6), then sample size. Six rates, two channel counts and
    // two sizes give the 24 rows.
    EXPECT_EQ(vt[0].iSampleRate, 8000);
    EXPECT_EQ(vt[0].nBitsPerSample, 8);
    EXPECT_EQ(vt[0].nChannels, 1);
    EXPECT_EQ(vt[5].iSampleRate, 48000);
    EXPECT_EQ(vt[6].nChannels, 2);
    EXPECT_EQ(vt[23].nBitsPerSample, 16);
    EXPECT_EQ(vt[23].iBitRate, -1);
    EXPECT_EQ(vt[23].nValue3, 0xFFFF);

    // The "(HQ)" codec's rows are its filter's own format list.
    const auto* hq = dynamic_cast<const CDSAudioCodec*>(audio[5]);
    platform::com::ComPtr<platform::dshow::IBaseFilter> filter;
    ASSERT_EQ(filter.CoCreateInstance(platform::dshow::CLSID_VantoliMP3EncodeFilter), platform::com::S_OK);
    platform::dshow::IMp3EncoderControl* control = nullptr;
    // Asked for into a plain pointer, so the reference is released by hand once the list is
    // fetched. The block is separate memory and stays valid until it is freed below.
    ASSERT_EQ(filter->QueryInterface(platform::dshow::IID_IVantoliMP3EncodeFilter, reinterpret_cast<void**>(&control)),
              platform::com::S_OK);
    platform::dshow::BYTE* block = nullptr;
    ASSERT_EQ(control->GetFormatList(&block), platform::com::S_OK);
    control->Release();
    uint32_t count = 0;
    // The block is a 4-byte count followed directly by the entries. memcpy is used because the
    // bytes carry no promise of alignment for the entry type.
    std::memcpy(&count, block, 4);
    const AudioFormatChoice* rows = hq->GetRunTimeParamSets();
    for (uint32_t i = 0; i < count; ++i) {
        platform::dshow::Mp3FormatEntry e;
        std::memcpy(&e, block + 4 + i * sizeof e, sizeof e);
        EXPECT_EQ(rows[i].iSampleRate, int32_t(e.sampleRate));
        EXPECT_EQ(rows[i].nChannels, e.channels);
        EXPECT_EQ(rows[i].iBitRate, int32_t(e.bitRate));
        EXPECT_EQ(rows[i].nBitsPerSample, 0);
    }
    // The end row follows the last entry at once, so rows taken and entries offered are equal in
    // number.
    EXPECT_TRUE(IsAudioFormatChoiceEndRow(rows[count]));
    platform::com::CoTaskMemFree(block);

    // With logging on, every registered filter is listed first.
    const std::string text = log.Text();
    EXPECT_NE(text.find("----- Enumeration of all codecs installed on this machine"), std::string::npos);
    EXPECT_NE(text.find("Codec 000 | Name = "), std::string::npos);
    EXPECT_NE(text.find("Codec     | ClsId= @device:sw:"), std::string::npos);
    EXPECT_NE(text.find("----- Enumeration : End"), std::string::npos);
    EXPECT_LT(text.find("----- Enumeration : End"), text.find("-> CDSEngine::EnumGeneralDShowCodecs"));
}

// With the (HQ) filter off, the (LAME) one takes its place as component, as the MP3 format's codec
// and as its default. In the first test the same filter was passed over because (HQ) was there.
TEST(DSEngineCodecs, TheOtherMp3FilterServesWhenTheFirstIsSwitchedOff)
{
    enginetest::EngineSandbox sandbox;
    ASSERT_EQ(platform::dshow::SetFilterInstalled(platform::dshow::CLSID_VantoliMP3EncodeFilter, false),
              platform::com::S_OK);
    zorvan::test::TempDir dir;
    BlacklistEngine engine(dir.path() / "dshowblacklist.txt");
    ASSERT_EQ(engine.Init(), 0);
    const auto components = engine.CopyComponents();
    ASSERT_FALSE(components.empty());
    EXPECT_EQ(components.back()->m_szName, "Brennix MPEG Layer-3 (LAME)");
    const CAVFormat* mp3 = engine.FindOutputFormat(FORMAT_ID_MP3);
    ASSERT_NE(mp3, nullptr);
    EXPECT_EQ(Names(engine.CopyAudioCodecs(mp3)), std::vector<std::string>{"Brennix MPEG Layer-3 (LAME)"});
    const auto* lame = dynamic_cast<const CDSAudioCodec*>(mp3->GetDefaultAudioCodec());
    ASSERT_NE(lame, nullptr);
    // Tag and flag equal those of the (HQ) codec, so code that looks at these sees no difference
    // between the two encoders.
    EXPECT_EQ(lame->GetFormatTag(), 0x55);
    EXPECT_EQ(lame->m_uFlags, CODEC_FLAG_MP3ENC);
    EXPECT_EQ(Name(engine.FindOutputFormat(FORMAT_ID_FLV)->GetDefaultAudioCodec()), "PCM")
        << "the Flash Video writer encodes its MP3 itself, with either encoder filter";
}

// Each case sets up the file, starts a fresh engine and compares four lists with the full ones
// less the expected names. Exclusions act on a format's lists; AVI's defaults and the engine's own
// lists stay as they are in all the cases.
TEST(DSEngineCodecs, ExclusionFileLeavesCodecsOut)
{
    enginetest::EngineSandbox sandbox;
    WithoutMpegEncoder();
    zorvan::test::TempDir dir;
    const auto file = dir.path() / "dshowblacklist.txt";
    struct Case {
        const char* what;
        std::string ini;                      // empty: no file at all
        // Video and audio names do not overlap, so one list of names serves both; a name is simply
        // not found in the other list.
        std::vector<std::string> aviLeftOut;  // names missing from AVI's video and audio lists
        std::vector<std::string> mkvLeftOut;
        const char* aviDefaultVideo;
        const char* aviDefaultAudio;
    };
    // A section is a format's name or Global; its count says how many numbered keys are valid,
    // from 0 up. With a count of 2000000000 and keys 0 and 7 present both are taken, whereas key 1
    // under a count of 1 is not.
    const Case cases[] = {
        {"no file", "", {}, {}, "Uncompressed", "PCM"},
        {"empty file", "\n", {}, {}, "Uncompressed", "PCM"},
        {"AVI alone loses the pseudo codec, which stays its default",
         "[AVI]\nNumOfVideoCodecs=1\nVideoCodec0=bnx_uncompress\n", {"Uncompressed"}, {}, "Uncompressed", "PCM"},
        {"a global entry counts for every format; an empty entry is ignored",
         "[Global]\nNumOfVideoCodecs=2\nVideoCodec0=\nVideoCodec1=" + kXvidKey + "\n", {"XviD MPEG-4 Codec"},
         {"XviD MPEG-4 Codec"}, "Uncompressed", "PCM"},
        {"entries compare with case", "[Global]\nNumOfVideoCodecs=1\nVideoCodec0=@DEVICE:CM:" + kVideoCategory + "\\XVID\n",
         {}, {}, "Uncompressed", "PCM"},
        {"entries are trimmed", "[Matroska]\nNumOfVideoCodecs=1\nVideoCodec0=   bnx_uncompress   \n", {},
         {"Uncompressed"}, "Uncompressed", "PCM"},
        {"an entry at or above the count is not read",
         "[AVI]\nNumOfVideoCodecs=1\nVideoCodec1=bnx_uncompress\n", {}, {}, "Uncompressed", "PCM"},
        {"a huge count reads only the keys present",
         "[AVI]\nNumOfVideoCodecs=2000000000\nVideoCodec0=bnx_uncompress\nVideoCodec7=" + kXvidKey + "\n",
         {"Uncompressed", "XviD MPEG-4 Codec"}, {}, "Uncompressed", "PCM"},
        {"audio: PCM left out of AVI; the engine's first audio codec is still the default",
         "[AVI]\nNumOfAudioCodecs=1\nAudioCodec0=" + kPcmKey + "\n", {"PCM"}, {}, "Uncompressed", "PCM"},
        {"audio: an entry in the video list does not touch audio",
         "[AVI]\nNumOfVideoCodecs=1\nVideoCodec0=" + kPcmKey + "\n", {}, {}, "Uncompressed", "PCM"},
        {"an exclusion of the Vorbis encoder moves AVI nothing but Matroska's default",
         "[Matroska]\nNumOfAudioCodecs=1\nAudioCodec0=@device:sw:" + kAudioCategory + "\\Vorbis Encoder\n", {},
         {"Vorbis Encoder"}, "Uncompressed", "PCM"},
    };
    const std::vector<std::string> allAudio = {"PCM", "IMA ADPCM", "MPEG Layer-2", "AC-3", "Vorbis Encoder",
                                               "Brennix MPEG Layer-3 (HQ)"};
    auto without = [](std::vector<std::string> names, const std::vector<std::string>& out) {
        std::erase_if(names, [&](const std::string& n) { return std::find(out.begin(), out.end(), n) != out.end(); });
        return names;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The folder is shared by all cases, so the file of the one before has to go; removing a
        // file that is not there is no error.
        std::filesystem::remove(file);
        if (!c.ini.empty())
            zorvan::test::WriteFile(file, c.ini);
        BlacklistEngine engine(file);
        ASSERT_EQ(engine.Init(), 0);
        const CAVFormat* avi = engine.FindOutputFormat(FORMAT_ID_AVI);
        const CAVFormat* mkv = engine.FindOutputFormat(FORMAT_ID_MATROSKA);
        ASSERT_NE(avi, nullptr);
        ASSERT_NE(mkv, nullptr);
        EXPECT_EQ(Names(engine.CopyVideoCodecs(avi)), without(kAllVideo, c.aviLeftOut));
        EXPECT_EQ(Names(engine.CopyAudioCodecs(avi)), without(allAudio, c.aviLeftOut));
        EXPECT_EQ(Names(engine.CopyVideoCodecs(mkv)), without(kAllVideo, c.mkvLeftOut));
        EXPECT_EQ(Names(engine.CopyAudioCodecs(mkv)), without(allAudio, c.mkvLeftOut));
        EXPECT_EQ(Name(avi->GetDefaultVideoCodec()), c.aviDefaultVideo);
        EXPECT_EQ(Name(avi->GetDefaultAudioCodec()), c.aviDefaultAudio);
        EXPECT_EQ(General(engine.GetVideoCodecs()).size(), kAllVideo.size()) << "exclusions never touch the engine's lists";
    }
}

// ---- filters that report what the installed ones never do ----

using namespace platform::dshow;

// An MP3 encoder filter whose format list block claims `claimed` entries and holds `present`.
class CListingMp3Filter : public CBaseFilter, public IMp3EncoderControl {
public:
    // The claimed count and the entries really held are set apart, so a block can misstate its
    // length. With nullBlock the filter reports success and hands out nothing.
    CListingMp3Filter(uint32_t claimed, uint32_t present, bool nullBlock)
        : CBaseFilter("listing MP3 filter", nullptr, &m_lock, CLSID_VantoliMP3EncodeFilter), m_claimed(claimed),
          m_present(present), m_nullBlock(nullBlock)
    {
    }
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IVantoliMP3EncodeFilter)
            return GetInterface(static_cast<IMp3EncoderControl*>(this), ppv);
        return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
    }
    // Without pins the filter cannot be connected, so a table has to come from GetFormatList
    // alone.
    int GetPinCount() override { return 0; }
    CBasePin* GetPin(int) override { return nullptr; }

    HRESULT Slot3() override { return E_NOTIMPL; }
    HRESULT Slot4() override { return E_NOTIMPL; }
    HRESULT Slot5() override { return E_NOTIMPL; }
    HRESULT Slot6() override { return E_NOTIMPL; }
    HRESULT GetFormatList(BYTE** block) override
    {
        *block = nullptr;
        // Success with a null block is the case that must give E_POINTER rather than a read
        // through null.
        if (m_nullBlock)
            return S_OK;
        // Room is made for the entries present, not for those claimed: with 1000 claimed and 1
        // present the block holds the count and one entry. The COM allocator is used because the
        // receiver frees the block.
        auto* out = static_cast<BYTE*>(platform::com::CoTaskMemAlloc(4 + m_present * sizeof(Mp3FormatEntry)));
        std::memcpy(out, &m_claimed, 4);
        for (uint32_t i = 0; i < m_present; ++i) {
            // Bit rates go up by 32000 (128000, then 160000), so the test can tell the rows apart
            // and see their order.
            const Mp3FormatEntry e{44100, 2, 0, 128000 + 32000 * i};
            std::memcpy(out + 4 + i * sizeof e, &e, sizeof e);
        }
        *block = out;
        return S_OK;
    }
    HRESULT Slot8() override { return E_NOTIMPL; }
    HRESULT SetFormat(const Mp3EncoderFormat*) override { return E_NOTIMPL; }
    HRESULT Slot10() override { return E_NOTIMPL; }
    HRESULT Slot11() override { return E_NOTIMPL; }
    HRESULT Slot12() override { return E_NOTIMPL; }
    HRESULT SetTitle(const char*) override { return E_NOTIMPL; }
    HRESULT SetArtist(const char*) override { return E_NOTIMPL; }
    HRESULT SetAlbum(const char*) override { return E_NOTIMPL; }
    HRESULT SetYear(int32_t) override { return E_NOTIMPL; }
    HRESULT SetComment(const char*) override { return E_NOTIMPL; }
    HRESULT Slot18() override { return E_NOTIMPL; }
    HRESULT SetGenre(int32_t) override { return E_NOTIMPL; }
    HRESULT Slot20() override { return E_NOTIMPL; }
    HRESULT SetFileName(const char*, DWORD) override { return E_NOTIMPL; }

private:
    CCritSec m_lock;
    uint32_t m_claimed, m_present;
    bool m_nullBlock;
};

// An audio encoder whose output lists three capabilities, the second of them no wave format.
class COddCapsEncoder : public CBaseFilter {
    class InputPin : public CBaseInputPin {
    public:
        InputPin(CBaseFilter* f, CCritSec* lock, HRESULT* phr) : CBaseInputPin("in", f, lock, phr, "In") {}
        HRESULT EndOfStream() override { return S_OK; }
        HRESULT CheckMediaType(const CMediaType* mt) override
        {
            // Taking any audio lets a source be connected to the encoder, which the part of the
            // test with a real file needs.
            return *mt->Type() == MEDIATYPE_Audio ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
        }
    };
    class OutputPin : public CBasePin, public IAMStreamConfig {
    public:
        OutputPin(CBaseFilter* f, CCritSec* lock, HRESULT* phr) : CBasePin("out", f, lock, phr, "Out", PINDIR_OUTPUT) {}
        HRESULT EndOfStream() override { return S_OK; }
        HRESULT BeginFlush() override { return S_OK; }
        HRESULT EndFlush() override { return S_OK; }
        DECLARE_IUNKNOWN
        HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
        {
            if (riid == IID_IAMStreamConfig)
                return GetInterface(static_cast<IAMStreamConfig*>(this), ppv);
            return CBasePin::NonDelegatingQueryInterface(riid, ppv);
        }
        // The pin lists capabilities but refuses every type for a connection, so what is known of
        // its formats has to come through GetStreamCaps.
        HRESULT CheckMediaType(const CMediaType*) override { return E_FAIL; }
        HRESULT SetFormat(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
        HRESULT GetFormat(AM_MEDIA_TYPE**) override { return E_NOTIMPL; }
        HRESULT GetNumberOfCapabilities(int* count, int* size) override
        {
            *count = 3;
            *size = 52;
            return S_OK;
        }
        // The index is not checked, so callers have to stay below the three reported. Indexes 0
        // and 2 give wave formats, 22050 Hz mono and 44100 Hz stereo.
        HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** out, BYTE* caps) override
        {
            CMediaType mt;
            mt.SetType(&MEDIATYPE_Audio);
            // This type still says audio as its major type but has another format type and no
            // format block. Code that went by the major type alone would read a WAVEFORMATEX
            // through a null pointer.
            if (index == 1) {
                mt.SetFormatType(&FORMAT_VideoInfo);
            } else {
                WAVEFORMATEX wf{};
                wf.wFormatTag = 0x0011;
                wf.nChannels = uint16_t(index == 0 ? 1 : 2);
                wf.nSamplesPerSec = index == 0 ? 22050 : 44100;
                wf.wBitsPerSample = 4;
                wf.nBlockAlign = 1024;
                wf.nAvgBytesPerSec = index == 0 ? 11100 : 44359;
                wf.cbSize = 2;
                mt.SetFormatType(&FORMAT_WaveFormatEx);
                mt.SetFormat(reinterpret_cast<const BYTE*>(&wf), sizeof wf);
            }
            std::memset(caps, 0, 52);
            *out = CreateMediaType(&mt);
            return S_OK;
        }
    };

public:
    // A class id of its own, so registering this filter does not replace the MP3 filter or another
    // installed one.
    static constexpr CLSID kClsid = platform::com::MakeGuid("5C1E7DF0-3A8B-4F60-9D2E-81B4C6A0F3D5");
    COddCapsEncoder() : CBaseFilter("odd caps encoder", nullptr, &m_lock, kClsid)
    {
        HRESULT hr = S_OK;
        m_in = std::make_unique<InputPin>(this, &m_lock, &hr);
        m_out = std::make_unique<OutputPin>(this, &m_lock, &hr);
    }
    int GetPinCount() override { return 2; }
    CBasePin* GetPin(int n) override
    {
        return n == 0 ? static_cast<CBasePin*>(m_in.get()) : n == 1 ? static_cast<CBasePin*>(m_out.get()) : nullptr;
    }

private:
    // The filter and both pins share this lock; it is declared before the pins, so it is destroyed
    // after them.
    CCritSec m_lock;
    std::unique_ptr<InputPin> m_in;
    std::unique_ptr<OutputPin> m_out;
};

// First the MP3 filter's format list in five forms, then an encoder with one capability that is no
// wave format. In each the table must hold what could be read and end properly, or not exist at
// all.
TEST(DSEngineCodecs, FormatListsAndCapabilitiesThatDoNotAddUp)
{
    enginetest::EngineSandbox sandbox;
    CDSEngine engine;   // COM and the installed filters, as Init finds them
    testfilters::ScopedClasses classes;
    const std::string hqDisplay = "@device:sw:" + kAudioCategory + "\\Brennix MPEG Layer-3 (HQ)";

    // The MP3 filter's list: a block shorter than its count claims is refused.
    struct ListCase {
        const char* what;
        uint32_t claimed, present;
        bool nullBlock;
        HRESULT hr;
        int tag;
        int rows;   // -1: no table
    };
    // An empty list is not an error: it gives a table holding just the end row, whereas a refused
    // block gives no table. The count of all ones tests the size sum, since multiplying it by the
    // entry size does not fit in 32 bits.
    const ListCase lists[] = {
        {"two entries", 2, 2, false, S_OK, 0x55, 2},
        {"an empty list", 0, 0, false, S_OK, 0x55, 0},
        {"a count beyond the block", 1000, 1, false, E_UNEXPECTED, -1, -1},
        {"a count of all ones", 0xFFFFFFFF, 0, false, E_UNEXPECTED, -1, -1},
        {"no block", 0, 0, true, E_POINTER, -1, -1},
    };
    for (const ListCase& c : lists) {
        SCOPED_TRACE(c.what);
        // Registering again under the same class id puts this case's filter in place of the last.
        // The case is captured by copy, so the factory does not depend on the loop variable.
        classes.Register(CLSID_VantoliMP3EncodeFilter, "listing MP3 filter", [c](platform::com::IUnknown*, HRESULT*) {
            return static_cast<platform::com::CUnknown*>(new CListingMp3Filter(c.claimed, c.present, c.nullBlock));
        });
        // Asked again in each round, after the class has changed, so that the engine's static
        // knowledge of optional filters is about the filter just registered.
        ASSERT_GE(CDSEngine::ProbeOptionalFilters(), 1);
        ASSERT_TRUE(CDSEngine::VantoliMp3EncoderPresent());
        CDSAudioCodec codec(100001, "Brennix MPEG Layer-3 (HQ)", hqDisplay);
        // Starts at a value that no case expects on success, so -1 afterwards shows that a refused
        // list left the tag alone.
        int tag = -1;
        EXPECT_EQ(BuildAudioCodecFormatArray(hqDisplay, nullptr, &codec, &tag), c.hr);
        EXPECT_EQ(tag, c.tag);
        const AudioFormatChoice* table = codec.GetRunTimeParamSets();
        if (c.rows < 0) {
            EXPECT_EQ(table, nullptr);
            continue;
        }
        ASSERT_NE(table, nullptr);
        for (int i = 0; i < c.rows; ++i)
            EXPECT_EQ(table[i].iBitRate, 128000 + 32000 * i);
        EXPECT_TRUE(IsAudioFormatChoiceEndRow(table[c.rows]));
    }
    classes.Restore();

    // An encoder whose second capability is no wave format.
    classes.Register(COddCapsEncoder::kClsid, "odd caps encoder", [](platform::com::IUnknown*, HRESULT*) {
        return static_cast<platform::com::CUnknown*>(new COddCapsEncoder);
    });
    // A compressor is known to its category through an instance key with two values, the class id
    // and the friendly name. Both are written before the display name is parsed, as the moniker
    // finds the filter through them.
    const std::string instance = platform::com::DeviceInstanceKey(CLSID_AudioCompressorCategory, "Odd Caps Encoder");
    ASSERT_EQ(Registry::SetValue(Hive::ClassesRoot, instance, "CLSID",
                                 RegValue::String(platform::com::GuidToString(COddCapsEncoder::kClsid))),
              0);
    ASSERT_EQ(Registry::SetValue(Hive::ClassesRoot, instance, "FriendlyName", RegValue::String("Odd Caps Encoder")), 0);
    const std::string display = "@device:sw:" + kAudioCategory + "\\Odd Caps Encoder";
    platform::com::ComPtr<platform::com::IMoniker> moniker;
    platform::com::ULONG eaten = 0;
    ASSERT_EQ(platform::com::MkParseDisplayName(nullptr, display.c_str(), &eaten, &moniker), S_OK);

    // Discovery keeps the wave formats only, and the last one's tag.
    CDSAudioCodec odd(100001, "Odd Caps Encoder", display);
    int tag = -1;
    EXPECT_EQ(BuildAudioCodecFormatArray(moniker.Get(), &odd, &tag), S_OK);
    EXPECT_EQ(tag, 0x11);
    const AudioFormatChoice* table = odd.GetRunTimeParamSets();
    ASSERT_NE(table, nullptr);
    // Row 1 comes from capability 2: the one that is no wave format is left out here and leaves no
    // gap.
    EXPECT_EQ(table[0].iSampleRate, 22050);
    EXPECT_EQ(table[1].iSampleRate, 44100);
    EXPECT_TRUE(IsAudioFormatChoiceEndRow(table[2]));

    // After a real source, every capability has its row; the odd one is zero, never an end row.
    if (!zorvan::test::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is needed";
    zorvan::test::TempDir dir;
    const auto wav = dir.path() / "a.wav";
    const auto made = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine", "-t", "1", "-ar",
                                         "44100", wav.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // Unlike the overload without arguments, this one returns a table that the caller owns, and
    // row i stands for capability i.
    auto rows = odd.GetRunTimeParamSets(wav.string());
    ASSERT_TRUE(rows);
    // The bit rate is the byte rate times eight: 11100 gives 88800 and 44359 gives 354872. The
    // zero row has to differ from an end row, or a reader would stop at row 1 and lose the 44100
    // Hz format.
    const AudioFormatChoice expected[] = {
        {22050, 1, 11100 * 8, 4, 11100, 1024, 2},
        {0, 0, 0, 0, 0, 0, 0},
        {44100, 2, 44359 * 8, 4, 44359, 1024, 2},
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].iSampleRate, expected[i].iSampleRate);
        EXPECT_EQ(rows[i].nChannels, expected[i].nChannels);
        EXPECT_EQ(rows[i].iBitRate, expected[i].iBitRate);
        EXPECT_EQ(rows[i].nBitsPerSample, expected[i].nBitsPerSample);
        EXPECT_EQ(rows[i].iValue3, expected[i].iValue3);
        EXPECT_EQ(rows[i].nValue3, expected[i].nValue3);
        EXPECT_EQ(rows[i].nExtra, expected[i].nExtra);
    }
    EXPECT_TRUE(IsAudioFormatChoiceEndRow(rows[3]));
}

} // namespace

namespace {

// Adds four compressors that must not become codecs and expects the ids of the first test
// unchanged. If one of the two video additions took an id, PCM would move from 100008 to 100009.
TEST(DSEngineCodecs, CompressorsNotOfferedOrBrokenUseUpNoId)
{
    enginetest::EngineSandbox sandbox;
    WithoutMpegEncoder();
    // Sets up the installed filters first, so that the instances added below join categories that
    // are already filled.
    platform::dshow::EnsureFiltersInstalled();
    const CLSID throwing = platform::com::MakeGuid("5C1E7DF1-3A8B-4F60-9D2E-81B4C6A0F3D5");
    const CLSID plain = platform::com::MakeGuid("5C1E7DF2-3A8B-4F60-9D2E-81B4C6A0F3D5");
    testfilters::ScopedClasses classes;
    // The return type has to be written out, since a body that only throws would make it void.
    classes.Register(throwing, "throwing filter", [](platform::com::IUnknown*, HRESULT*) -> platform::com::CUnknown* {
        throw std::runtime_error("broken filter");
    });
    classes.Register(plain, "filter without capabilities", [](platform::com::IUnknown*, HRESULT*) {
        // A filter with a name and an otherwise empty description: it can be created but offers no
        // formats, a different failure from one that throws.
        return static_cast<platform::com::CUnknown*>(testfilters::NewFilter({"plain", {}}));
    });
    // ASSERT returns from the lambda, so a failure is recorded but the test goes on.
    auto addInstance = [](const GUID& category, const std::string& name, const CLSID& clsid) {
        const std::string key = platform::com::DeviceInstanceKey(category, name);
        ASSERT_EQ(Registry::SetValue(Hive::ClassesRoot, key, "CLSID", RegValue::String(platform::com::GuidToString(clsid))),
                  0);
        ASSERT_EQ(Registry::SetValue(Hive::ClassesRoot, key, "FriendlyName", RegValue::String(name)), 0);
    };
    // A name the engine never offers (though the compressor behind it works), and broken ones
    // last in each category, so the audio pass follows a failed video compressor.
    addInstance(CLSID_VideoCompressorCategory, "WMVideo9 Encoder DMO", CLSID_MjpegEncoder);
    addInstance(CLSID_VideoCompressorCategory, "Broken Video", throwing);
    addInstance(CLSID_AudioCompressorCategory, "No Formats", plain);
    addInstance(CLSID_AudioCompressorCategory, "Broken Audio", throwing);

    LogCapture log;
    g_log.SetLevels("all,0");
    zorvan::test::TempDir dir;
    BlacklistEngine engine(dir.path() / "dshowblacklist.txt");
    ASSERT_EQ(engine.Init(), 0);
    std::vector<std::string> video, audio;
    for (const auto* c : General(engine.GetVideoCodecs()))
        video.push_back(Name(c) + "=" + std::to_string(c->GetCodecID()));
    for (const auto* c : General(engine.GetAudioCodecs()))
        audio.push_back(Name(c) + "=" + std::to_string(c->GetCodecID()));
    EXPECT_EQ(video, (std::vector<std::string>{"Uncompressed=100000", "XviD MPEG-4 Codec=100001",
                                               "MPEG-4 Video Encoder=100002", "H.264 Video Encoder=100003",
                                               "Theora Encoder=100004", "DV Video Encoder=100005", "Motion JPEG=100006",
                                               "HuffYUV=100007"}));
    EXPECT_EQ(audio, (std::vector<std::string>{"PCM=100008", "IMA ADPCM=100009", "MPEG Layer-2=100010", "AC-3=100011",
                                               "Vorbis Encoder=100012", "Brennix MPEG Layer-3 (HQ)=100013"}));
    const std::string text = log.Text();
    // The audio message has no space before the word "is", the video message has one; both are
    // matched exactly.
    EXPECT_NE(text.find("The codec [Broken Video] is not good"), std::string::npos) << text;
    EXPECT_NE(text.find("The codec [Broken Audio]is not good"), std::string::npos);
    // The name that is not offered is dropped before work on it is logged, while the broken ones
    // are tried and then reported.
    EXPECT_EQ(text.find("Processing codec WMVideo9"), std::string::npos);
}

} // namespace
