// The DVD time-code conversions and text tables, the DTS check, the navigator's construction
// by type, and the permission dump over a scripted navigator.
#include "engine/dshow/DSBaseFunctionsDVD.h"
#include "graphs/tests/LogCapture.h"

#include "platform/com/Unknown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace platform::dshow;
using platform::com::ComPtr;

// Turns a time code into text, so one comparison covers all four fields and a failure prints
// readably. Hours are not padded.
std::string Hmsf(const DVD_HMSF_TIMECODE& t)
{
    // Four byte values of at most three digits, three colons and the terminator need 16
    // characters.
    char text[32];
    std::snprintf(text, sizeof text, "%u:%02u:%02u:%02u", t.bHours, t.bMinutes, t.bSeconds, t.bFrames);
    return text;
}

// Covers the conversion at its limits. 37230000000 units of 100 ns are 3723 seconds, hence
// 1:02:03. Times beyond the hours byte stop at 255:59:59, and negative ones become 0.
TEST(DvdTimeCodes, ReferenceTimesBecomeTimeCodesHeldWithinTheirBytes)
{
    const struct {
        REFERENCE_TIME time;
        const char* expected;
    } cases[] = {
        {0, "0:00:00:00"},
        {9'999'999, "0:00:00:00"},            // parts of a second are dropped
        {37'230'000'000, "1:02:03:00"},
        {90'000'000'000, "2:30:00:00"},
        {255LL * 3600 * 10'000'000, "255:00:00:00"},
        {256LL * 3600 * 10'000'000, "255:59:59:00"},   // the hours byte would wrap to 0
        {INT64_MAX, "255:59:59:00"},
        {-10'000'000, "0:00:00:00"},
        {INT64_MIN, "0:00:00:00"},
    };
    for (const auto& c : cases) {
        // Starts from nines, a value no case expects, so a field left unwritten, frames included,
        // shows up.
        DVD_HMSF_TIMECODE tc{9, 9, 9, 9};
        EXPECT_EQ(refTime2dvd(c.time, &tc), S_OK);
        EXPECT_EQ(Hmsf(tc), c.expected) << c.time;
    }
    EXPECT_EQ(refTime2dvd(0, nullptr), platform::com::E_POINTER);
}

// Frames do not count towards the time: 29 frames alone give 0. The largest case is 921599
// seconds, which needs the 64-bit arithmetic in the table.
TEST(DvdTimeCodes, TimeCodesBecomeReferenceTimesWithoutTheirFrames)
{
    const struct {
        DVD_HMSF_TIMECODE tc;
        REFERENCE_TIME expected;
    } cases[] = {
        {{1, 2, 3, 25}, 37'230'000'000},
        {{0, 0, 0, 29}, 0},
        {{255, 59, 59, 0}, (255LL * 3600 + 59 * 60 + 59) * 10'000'000},
    };
    for (const auto& c : cases) {
        // No case expects -1, so a conversion that writes nothing is noticed.
        REFERENCE_TIME t = -1;
        EXPECT_EQ(bnx::dvd2refTime(&c.tc, &t), S_OK);
        EXPECT_EQ(t, c.expected) << Hmsf(c.tc);
        // And back, as far as a time code holds it.
        DVD_HMSF_TIMECODE back;
        refTime2dvd(t, &back);
        // The way back can restore only whole seconds: 1:02:03:25 returns as 1:02:03:00.
        EXPECT_EQ(Hmsf(back), Hmsf({c.tc.bHours, c.tc.bMinutes, c.tc.bSeconds, 0}));
    }
}

// One number is put to three unrelated tables, so a row does not describe one disc. An unknown
// domain is reported with E_UNEXPECTED yet still writes "Unknown"; the other two functions return
// S_OK for unknown values.
TEST(DvdTexts, NamesOfDomainsFormatsAndCompressions)
{
    const struct {
        int value;
        const char* domain;
        bool domainKnown;
        const char* format;
        const char* compression;
    } cases[] = {
        {0, "Unknown", false, "AC3", "Unknown"},
        {1, "FirstPlay", true, "MPEG1", "MPEG1"},
        {2, "VideoManagerMenu", true, "MPEG1", "MPEG2"},
        {3, "VideoTileSetMenu", true, "MPEG2", "Unknown"},
        {4, "Title", true, "MPEG2", "Unknown"},   // MPEG-2 with dynamic range control
        {5, "Stop", true, "LPCM", "Unknown"},
        {6, "Unknown", false, "DTS", "Unknown"},
        {7, "Unknown", false, "SDDS", "Unknown"},
        {8, "Unknown", false, "Unknown", "Unknown"},
        {-1, "Unknown", false, "Unknown", "Unknown"},
    };
    for (const auto& c : cases) {
        // The old content and the reuse of one string show that these functions replace the text,
        // unlike the attribute functions tested below, which append.
        std::string text = "old";
        EXPECT_EQ(GetDVDDomainName(c.value, text), c.domainKnown ? S_OK : platform::com::E_UNEXPECTED) << c.value;
        EXPECT_EQ(text, c.domain);
        EXPECT_EQ(GetDVDAudioFormatName(c.value, text), S_OK);
        EXPECT_EQ(text, c.format) << c.value;
        EXPECT_EQ(GetDVDVideoCompressionName(c.value, text), S_OK);
        EXPECT_EQ(text, c.compression) << c.value;
    }
}

TEST(DvdTexts, AudioAttributesAreAppendedWithBitsOnlyWhenKnown)
{
    // Takes plain integers so that the table can hold values outside the enumerations, such as
    // format 9.
    const auto attributes = [](int format, int extension, DWORD hz, int bits, int channels) {
        DVD_AudioAttributes a;
        a.AudioFormat = DVD_AUDIO_FORMAT(format);
        a.LanguageExtension = DVD_AUDIO_LANG_EXT(extension);
        a.dwFrequency = hz;
        a.bQuantization = BYTE(bits);
        a.bNumberOfChannels = BYTE(channels);
        return a;
    };
    // A quantization of 0 drops the "bits" part, and extensions 0 and 5 add no text. The plural "1
    // channels" is the expected wording.
    const struct {
        DVD_AudioAttributes a;
        const char* expected;
    } cases[] = {
        {attributes(0, 0, 48000, 0, 6), " (AC3, 48000 Hz, 6 channels)"},
        {attributes(5, 0, 48000, 16, 2), " (LPCM, 48000 Hz, 16 bits, 2 channels)"},
        {attributes(4, 1, 48000, 0, 2), " (MPEG2, Caption, 48000 Hz, 2 channels)"},
        {attributes(2, 2, 44100, 0, 1), " (MPEG1, Visually Impaired, 44100 Hz, 1 channels)"},
        {attributes(6, 3, 96000, 24, 6), " (DTS, Director's Commentary, 96000 Hz, 24 bits, 6 channels)"},
        {attributes(7, 4, 48000, 0, 8), " (SDDS, Director's Commentary 2, 48000 Hz, 8 channels)"},
        {attributes(8, 5, 48000, 0, 2), " (Other, 48000 Hz, 2 channels)"},
        {attributes(9, 0, 48000, 0, 2), " (, 48000 Hz, 2 channels)"},   // no name past "Other"
    };
    for (const auto& c : cases) {
        // The language name is already there when the attributes are added and must survive in
        // front of them.
        std::string text = "English";
        EXPECT_EQ(GetDVDAudioAttributesText(c.a, text), S_OK);
        EXPECT_EQ(text, std::string("English") + c.expected);
    }
}

// Extensions without a text (0, 4, 8 and 16 here) must leave the language name exactly as it was,
// without a space or empty brackets.
TEST(DvdTexts, SubpictureExtensionsAppendTheirTextOrNothing)
{
    const struct {
        int extension;
        const char* expected;
    } cases[] = {
        {0, ""}, {1, " (Captions)"}, {2, " (Captions - Large)"}, {3, " (Captions - Children)"}, {4, ""},
        {5, " (Closed Caption)"}, {6, " (Closed Caption - Large)"}, {7, " (Closed Caption - Children)"}, {8, ""},
        {9, " (Forced)"}, {13, " (Director's Commentary)"}, {14, " (Director's Commentary - Large)"},
        {15, " (Director's Commentary - Children)"}, {16, ""},
    };
    for (const auto& c : cases) {
        DVD_SubpictureAttributes a;
        a.LanguageExtension = DVD_SUBPICTURE_LANG_EXT(c.extension);
        std::string text = "German";
        EXPECT_EQ(GetDVDSubpictureExtText(a, text), S_OK);
        EXPECT_EQ(text, std::string("German") + c.expected) << c.extension;
    }
}

// Runs through the formats 0 to 8; 6 is the value that the name table above calls DTS.
TEST(DvdAudio, OnlyDtsIsRefused)
{
    for (int format = 0; format <= 8; ++format) {
        DVD_AudioAttributes a;
        a.AudioFormat = DVD_AUDIO_FORMAT(format);
        EXPECT_EQ(CheckDVDAudioFormat(0, &a), format == 6 ? platform::com::E_UNEXPECTED : S_OK) << format;
    }
}

// Separates two outcomes: a type that is not known is no error and changes nothing, while a known
// type whose filter cannot be created fails and leaves a log line.
TEST(DvdNavigator, UnknownTypesAddNothingAndAMissingNavigatorIsLoggedAndReturned)
{
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(graph.CoCreateInstance(CLSID_FilterGraph, nullptr, platform::com::CLSCTX_INPROC_SERVER), S_OK);
    // A marker address that is only compared, never dereferenced. It reveals a write to the output
    // even if that write were null.
    IBaseFilter* const untouched = reinterpret_cast<IBaseFilter*>(0x1);
    IBaseFilter* navigator = untouched;
    EXPECT_EQ(bnx::ConstructDVDNav(graph.Get(), &navigator, 2), S_OK);
    EXPECT_EQ(navigator, untouched);
    EXPECT_EQ(bnx::ConstructDVDNav(graph.Get(), &navigator, -1), S_OK);
    EXPECT_EQ(navigator, untouched);

    // No navigator is registered in this test program.
    LogCapture log;
    // The marker has to go first: the check after the call expects null from a failed
    // construction.
    navigator = nullptr;
    EXPECT_TRUE(FAILED(bnx::ConstructDVDNav(graph.Get(), &navigator, bnx::DVDNAV_TYPE_OWN)));
    EXPECT_EQ(navigator, nullptr);
    EXPECT_NE(log.Text().find("GUID_BNX_DVD_NAVIGATOR"), std::string::npos) << log.Text();
    // The system type is logged under another name than the own type, so finding it proves that
    // this second call logged its failure.
    EXPECT_TRUE(FAILED(bnx::ConstructDVDNav(graph.Get(), &navigator, bnx::DVDNAV_TYPE_SYSTEM)));
    EXPECT_NE(log.Text().find("GUID_DSHOW_DVD_NAVIGATOR"), std::string::npos) << log.Text();
}

// A navigator in the title domain, title 2, whose disc forbids stopping and selecting audio.
class CScriptedInfo final : public platform::com::CUnknown, public IDvdInfo2 {
public:
    // The null outer object means that it is not aggregated and answers for its own identity.
    CScriptedInfo() : CUnknown("scripted DVD information", nullptr) {}
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(const platform::com::IID& riid, void** ppv) override
    {
        // The cast selects the IDvdInfo2 part of an object with two bases. Other interfaces,
        // IUnknown among them, are left to the base class.
        if (riid == IID_IDvdInfo2)
            return GetInterface(static_cast<IDvdInfo2*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    // The dump is expected to succeed with this object, so it must not depend on the queries
    // answered with E_NOTIMPL.
    HRESULT GetTitleAttributes(ULONG, DVD_MenuAttributes*, DVD_TitleAttributes*) override { return E_NOTIMPL; }
    HRESULT GetCurrentAudio(ULONG*, ULONG*) override { return E_NOTIMPL; }
    HRESULT GetCurrentSubpicture(ULONG*, ULONG*, BOOL*) override { return E_NOTIMPL; }
    HRESULT GetCurrentAngle(ULONG*, ULONG*) override { return E_NOTIMPL; }
    // Fills in the title number alone; the other fields stay as the caller passed them.
    HRESULT GetCurrentLocation(DVD_PLAYBACK_LOCATION2* l) override
    {
        l->TitleNum = 2;
        return S_OK;
    }
    HRESULT GetCurrentDomain(DVD_DOMAIN* d) override
    {
        *d = DVD_DOMAIN_Title;
        return S_OK;
    }
    HRESULT GetTotalTitleTime(DVD_HMSF_TIMECODE* t, ULONG*) override
    {
        *t = {0, 1, 30, 0};
        return S_OK;
    }
    // The flags are written even when uopsResult is a failure, so the caller has to go by the
    // result and not by the value.
    HRESULT GetCurrentUOPS(ULONG* u) override
    {
        *u = UOP_FLAG_Stop | UOP_FLAG_Select_Audio_Stream;
        return uopsResult;
    }
    HRESULT GetDiscID(const char*, ULONGLONG*) override { return E_NOTIMPL; }
    // Set by the test to let the query of the forbidden operations fail.
    HRESULT uopsResult = S_OK;
};

// Checks the dump by its text. Each operation's line starts with its bit number, followed by
// FORBID when that bit is set and OK otherwise.
TEST(DvdPermission, TheDumpNamesEveryOperationAndMarksTheForbiddenOnes)
{
    ComPtr<CScriptedInfo> info(new CScriptedInfo);
    LogCapture log;
    EXPECT_EQ(bnx::CheckPermission(info.Get()), S_OK);
    const std::string text = log.Text();
    EXPECT_NE(text.find("DisplayDVDState: Domain[Title] Title[#2] Duration[0H:1M:30S:0F]"), std::string::npos) << text;
    // Stop is bit 3 (0x8) and audio selection bit 20 (0x100000); together they are 0x100008, or
    // 1048584.
    EXPECT_NE(text.find("UOPS Value: 1048584(0x100008)"), std::string::npos) << text;
    EXPECT_NE(text.find("#3> FORBID[UOP_FLAG_Stop]"), std::string::npos) << text;
    EXPECT_NE(text.find("#20> FORBID[UOP_FLAG_Select_Audio_Stream]"), std::string::npos) << text;
    // Operations 0 and 24 are the two ends of the list, so these checks catch a loop that starts
    // late or stops early.
    EXPECT_NE(text.find("#0> OK[UOP_FLAG_Play_Title_Or_AtTime]"), std::string::npos) << text;
    EXPECT_NE(text.find("#24> OK[UOP_FLAG_Select_Video_Mode_Preference]"), std::string::npos) << text;
    size_t lines = 0;
    // Counts the lines by their common prefix. Searching on from at + 1 moves past the match just
    // found, so the loop ends.
    for (size_t at = text.find("\t\t\t\t\t\t* #"); at != std::string::npos; at = text.find("\t\t\t\t\t\t* #", at + 1))
        ++lines;
    EXPECT_EQ(lines, 25u) << "one line per user operation";

    // With the same object, a failed query must come back as the result of the whole dump.
    info->uopsResult = platform::com::E_FAIL;
    EXPECT_EQ(bnx::CheckPermission(info.Get()), platform::com::E_FAIL);
}

} // namespace
