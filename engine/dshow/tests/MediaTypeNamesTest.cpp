// Name tables, the wave format name chain, codec rules, small text conversions and the
// version look-up of a class's server through the registry.
#include "engine/dshow/MediaTypeNames.h"
#include "platform/dshow/FilterRegistry.h"
#include "tests/support/TestSupport.h"

#include "platform/win/Registry.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using namespace platform::dshow;
using platform::win::Hive;
using platform::win::Registry;
using platform::win::RegValue;

// The rows expecting "Unknown" matter as much as the named ones: they pin that GUIDs with
// well-known constants, such as the MP3 and UYVY subtypes, have no entry in these tables.
TEST(MediaTypeNames, MajorAndSubtypeNames)
{
    const std::pair<GUID, const char*> majors[] = {
        {MEDIATYPE_Video, "Video"},       {MEDIATYPE_Audio, "Audio"},
        {MEDIATYPE_MPEG2_PES, "MPEG2_PES"}, {MEDIATYPE_DVD_ENCRYPTED_PACK, "DVD_ENCRYPTED_PACK"},
        {MEDIATYPE_Timecode, "Timecode"}, {MEDIATYPE_Stream, "Stream"},
        {MEDIATYPE_MPEG1SystemStream, "Unknown"}, {GUID_NULL, "Unknown"},
    };
    for (const auto& [guid, name] : majors)
        EXPECT_STREQ(GetMajorTypeName(guid), name) << platform::com::GuidToString(guid);
    const std::pair<GUID, const char*> subs[] = {
        {MEDIASUBTYPE_MPEG2_VIDEO, "MPEG2_VIDEO"}, {MEDIASUBTYPE_PCM, "PCM"},
        {MEDIASUBTYPE_YUY2, "YUY2"},               {MEDIASUBTYPE_DVD_SUBPICTURE, "DVD_SUBPICTURE"},
        {MEDIASUBTYPE_MPEG1AudioPayload, "MPEG1AudioPayload"}, {MEDIASUBTYPE_TELETEXT, "TELETEXT"},
        {MEDIASUBTYPE_DOLBY_AC3_SPDIF, "DOLBY_AC3_SPDIF"}, {MEDIASUBTYPE_MP3, "Unknown"},
        {MEDIASUBTYPE_UYVY, "Unknown"},
    };
    for (const auto& [guid, name] : subs)
        EXPECT_STREQ(GetSubTypeName(guid), name) << platform::com::GuidToString(guid);
}

// Knows a single tag. The empty answer for others lets the name chain move on to its next source.
std::string FakeWmCodecs(WORD tag)
{
    return tag == 0x161 ? "Windows Media Audio 9.2" : "";
}

// Runs the same look-up with and without a codec name provider to show which source wins. Tag
// 0x161 is the probe: its name changes with the provider, while 0x55 keeps its built-in name.
TEST(MediaTypeNames, WaveFormatNamesFallBackInOrder)
{
    zorvan::test::TempRoot root;
    // The engine library brings the installed filters: with the ACM Wrapper switched off in this
    // hive the compression manager names nothing.
    ASSERT_EQ(platform::dshow::SetFilterInstalled(platform::dshow::CLSID_ACMWrapper, false), S_OK);
    EXPECT_EQ(RegisteredWaveFormatCount(), 202u);
    struct Case {
        WORD tag;
        const char* name;
    } cases[] = {
        {0x55, "MPEG-1 Layer-3"},
        {0x161, "WAVE_FORMAT_MSAUDIO2"},
        {0x7A, "WAVE_FORMAT_VOXWARE_SC3"},
        {0x7B, "WAVE_FORMAT_VOXWARE_SC3"},
        {0x2000, "ATSC/A-52 - Dolby AC3"},
        {0xFF, "AAC"},
        {0x0, "Unknown"},
        {0x8D, "WAVEFORMAT_CONGRUENCY_AUDIO_CODEC"},
        {0x305, "Reserved"},
        {0xB, "WAVE_FORMAT_WMSP2"},
        {0xA106, "WAVE_FORMAT_AAC"},
        {0x163, "WAVE_FORMAT_WMAUDIO_LOSSLESS"},
        {0x1234, ""},
    };
    // Two kinds of missing name are told apart: tag 0 is reported as "Unknown", whereas the
    // unlisted 0x1234 gives an empty string.
    for (const auto& c : cases)
        EXPECT_EQ(GetAudioFormatName(c.tag), c.name) << std::hex << c.tag;

    EXPECT_EQ(GetWMAudioCodecName(0x161), "") << "no Windows Media runtime";
    SetWMAudioCodecNameProvider(&FakeWmCodecs);
    EXPECT_EQ(GetAudioFormatName(0x161), "Windows Media Audio 9.2");
    EXPECT_EQ(GetAudioFormatName(0x55), "MPEG-1 Layer-3") << "built-in names come first";
    // Removes the fake so it cannot leak into later tests of the process; the next check shows the
    // chain falling back to the constant's name.
    SetWMAudioCodecNameProvider(nullptr);
    EXPECT_EQ(GetAudioFormatName(0x161), "WAVE_FORMAT_MSAUDIO2");
}

// The quality is the low byte, 0x62 or 98, and counts only if bits 8 to 30 are all set. The top
// bit is ignored, so 0x7FFFFF62 and 0xFFFFFF62 both pass, while 0x7FFFFE62 fails over a single
// cleared bit.
TEST(MediaTypeNames, WmaQualityComesFromQualityBasedRatesOnly)
{
    const std::pair<DWORD, HRESULT> cases[] = {
        {0x7FFFFF62, S_OK}, {0xFFFFFF62, S_OK}, {0x00017700, E_UNEXPECTED}, {0x7FFFFE62, E_UNEXPECTED},
    };
    for (const auto& [rate, expected] : cases) {
        WAVEFORMATEX wf;
        wf.nAvgBytesPerSec = rate;
        // A marker value: a refused rate must leave the output untouched.
        DWORD quality = 12345;
        EXPECT_EQ(GetWmaVbrQuality(&wf, &quality), expected) << std::hex << rate;
        EXPECT_EQ(quality, expected == S_OK ? 0x62u : 12345u) << std::hex << rate;
    }
    DWORD quality = 0;
    EXPECT_EQ(GetWmaVbrQuality(nullptr, &quality), E_POINTER);
}

TEST(MediaTypeNames, CodecRulesAndTextHelpers)
{
    // The near-identical pairs pin how exact each rule is. "wmvideo encoder dmo" is refused even
    // in lower case, yet "My DMO Encoder" is refused and "my dmo encoder" offered. Likewise
    // "V2.50" is refused but "V2.5" is not.
    const std::pair<const char*, bool> offered[] = {
        {"wmvideo encoder dmo", false},   {"WMAudio Encoder DMO", false},  {"Intel 4:2:0 Video V2.50", false},
        {"My DMO Encoder", false},        {"ACELP.net", false},            {"Windows Media Audio V2", false},
        {"Microsoft RLE", false},         {"my dmo encoder", true},        {"acelp.net", true},
        {"Intel 4:2:0 Video V2.5", true}, {"MPEG Layer-3", true},          {"", true},
    };
    for (const auto& [name, expected] : offered)
        EXPECT_EQ(IsCodecOffered(name), expected) << name;

    EXPECT_TRUE(IsAlphaNumeric("DIV3"));
    // A trailing space, an empty text and the two UTF-8 bytes of an accented letter all count as
    // not alphanumeric.
    EXPECT_FALSE(IsAlphaNumeric("MP4 "));
    EXPECT_FALSE(IsAlphaNumeric(""));
    EXPECT_FALSE(IsAlphaNumeric("x\xc3\xa9"));
    // The lowest byte comes first: 0x44, 0x49, 0x56, 0x33 read as "DIV3".
    EXPECT_EQ(FourCCToString(0x33564944), "DIV3");
    // The explicit length keeps the zero bytes in the expected text; a plain literal would end
    // after the first character.
    EXPECT_EQ(FourCCToString(0x00000001), std::string("\x01\0\0\0", 4));

    const std::pair<const char*, const char*> after[] = {
        {"@device:cm:{33D9A761-90C8-11D0-BD43-00A0C911CE86}\\85MPEG Layer-3", "85MPEG Layer-3"},
        {"no backslash", "no backslash"},
        {"ends\\", ""},
        {"a\\b\\c", "b\\c"},
        {"", ""},
    };
    for (const auto& [text, expected] : after) {
        // Starting from a non-empty text proves the output is overwritten even when the result is
        // empty.
        std::string out = "stale";
        EXPECT_EQ(TextAfterFirstBackslash(text, out), 0);
        EXPECT_EQ(out, expected) << text;
    }

    EXPECT_EQ(GetLanguageName(0x0409), "English");
    EXPECT_EQ(GetLanguageName(0x0407), "German");
    EXPECT_EQ(GetLanguageName(0x007F), "");
    // The name must be cleared even though the call fails with E_POINTER.
    std::string name = "stale";
    EXPECT_EQ(GetFilterName(nullptr, name), E_POINTER);
    EXPECT_EQ(name, "");
}

// Walks one class through the ways its server can be wrong, changing the registry or the disk
// between look-ups. Each step builds on the state left by the one before, so the order matters.
TEST(MediaTypeNames, ServerVersionNeedsARealAbsoluteServerFile)
{
    zorvan::test::TempRoot root;
    zorvan::test::TempDir dir;
    const CLSID clsid = MakeGuid("B0000000-0000-0000-0000-0000000000B1");
    const std::string key = "CLSID\\" + platform::com::GuidToString(clsid) + "\\InprocServer32";
    std::string version = "stale";
    EXPECT_EQ(ShowFilenameByCLSID(clsid, version), E_UNEXPECTED) << "no such class";

    // A server key without a path value: no look-up, even when "Unknown" exists here.
    ASSERT_EQ(Registry::SetValue(Hive::ClassesRoot, key, "ThreadingModel", RegValue::String("Both")), 0);
    // The working directory belongs to the whole process, so it is saved here and put back once
    // the relative path checks are done.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    zorvan::test::WriteFile(dir / "Unknown", "x");
    EXPECT_EQ(ShowFilenameByCLSID(clsid, version), E_UNEXPECTED);
    zorvan::test::WriteFile(dir / "server.so", "x");
    // The empty value name is the key's default value, which holds the server path. The file does
    // exist in the working directory, so the refusal comes from the path being relative.
    ASSERT_EQ(Registry::SetValue(Hive::ClassesRoot, key, "", RegValue::String("server.so")), 0);
    EXPECT_EQ(ShowFilenameByCLSID(clsid, version), E_UNEXPECTED) << "a relative path is not searched";
    std::filesystem::current_path(cwd);

    // A file without any version: found, but S_FALSE.
    ASSERT_EQ(Registry::SetValue(Hive::ClassesRoot, key, "", RegValue::String((dir / "server.so").string())), 0);
    EXPECT_EQ(ShowFilenameByCLSID(clsid, version), S_FALSE);
    // A deleted server file.
    std::filesystem::remove(dir / "server.so");
    EXPECT_EQ(ShowFilenameByCLSID(clsid, version), E_UNEXPECTED);
    // The folder exists and its path is absolute, so this shows that existence alone is not
    // enough.
    ASSERT_EQ(Registry::SetValue(Hive::ClassesRoot, key, "", RegValue::String(dir.path().string())), 0);
    EXPECT_EQ(ShowFilenameByCLSID(clsid, version), E_UNEXPECTED) << "a folder is no server file";
}

} // namespace
