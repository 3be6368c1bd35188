// The Windows Media runtime: the codec catalogue under its enumeration settings, profiles that
// keep copies of what is added to them, and media types handed out in one buffer.
#include "platform/wmf/Runtime.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

using namespace platform::wmf;
using platform::dshow::VIDEOINFOHEADER;
using platform::dshow::WAVEFORMATEX;

// Returns the raw bytes of a stream's media type: the WM_MEDIA_TYPE record first, its format block
// behind it. pbFormat points into this same buffer, so callers must keep the vector alive while
// they read through it, and a copy of the vector would still point into the first one. The checks
// are EXPECT because ASSERT can only be used in functions returning void.
std::vector<BYTE> MediaTypeOf(IWMStreamConfig* config)
{
    ComPtr<IWMMediaProps> props;
    EXPECT_EQ(config->QueryInterface(IID_IWMMediaProps, reinterpret_cast<void**>(&props)), S_OK);
    // A null buffer asks for the size only; the vector is then made exactly that long.
    DWORD size = 0;
    EXPECT_EQ(props->GetMediaType(nullptr, &size), S_OK);
    std::vector<BYTE> buffer(size);
    // A buffer one byte short must be refused. The short length has its own variable so that size
    // still holds the full figure for the real call below.
    DWORD small = size - 1;
    EXPECT_TRUE(FAILED(props->GetMediaType(reinterpret_cast<WM_MEDIA_TYPE*>(buffer.data()), &small)));
    EXPECT_EQ(props->GetMediaType(reinterpret_cast<WM_MEDIA_TYPE*>(buffer.data()), &size), S_OK);
    auto* mt = reinterpret_cast<WM_MEDIA_TYPE*>(buffer.data());
    EXPECT_EQ(mt->pbFormat, mt->cbFormat ? buffer.data() + sizeof(WM_MEDIA_TYPE) : nullptr)
        << "the format block follows the record in the caller's buffer";
    return buffer;
}

// Passes v as four bytes for BOOL and DWORD settings alike. The pointer is to the parameter
// itself, so it is good only during the call.
HRESULT SetSetting(IWMCodecInfo3* info, REFGUID type, DWORD codec, const char* name, WMT_ATTR_DATATYPE t, DWORD v)
{
    return info->SetCodecEnumerationSetting(type, codec, name, t, reinterpret_cast<const BYTE*>(&v), 4);
}

// The codec interface is queried from the manager, so both members are views of one object made
// anew for each test. A failed ASSERT in SetUp keeps the test body from running with null
// pointers.
class Runtime : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(CreateProfileManager(&m_manager), S_OK);
        ASSERT_EQ(m_manager->QueryInterface(IID_IWMCodecInfo3, reinterpret_cast<void**>(&m_info)), S_OK);
    }
    ComPtr<IWMProfileManager> m_manager;
    ComPtr<IWMCodecInfo3> m_info;
};

TEST_F(Runtime, VideoCodecsListOneFormatOfTheirCodeInEveryMode)
{
    DWORD codecs = 0;
    ASSERT_EQ(m_info->GetCodecInfoCount(WMMEDIATYPE_Video, &codecs), S_OK);
    std::vector<std::string> codes;
    for (DWORD i = 0; i < codecs; ++i) {
        // All four pairings of VBR off/on with one/two passes must leave the count at one.
        for (DWORD vbr : {0u, 1u})
            for (DWORD passes : {1u, 2u}) {
                ASSERT_EQ(SetSetting(m_info, WMMEDIATYPE_Video, i, g_wszVBREnabled, WMT_TYPE_BOOL, vbr), S_OK);
                ASSERT_EQ(SetSetting(m_info, WMMEDIATYPE_Video, i, g_wszNumPasses, WMT_TYPE_DWORD, passes), S_OK);
                DWORD formats = 0;
                ASSERT_EQ(m_info->GetCodecFormatCount(WMMEDIATYPE_Video, i, &formats), S_OK);
                EXPECT_EQ(formats, 1u);
            }
        // Read under the settings the loops left last: VBR on, two passes.
        ComPtr<IWMStreamConfig> format;
        ASSERT_EQ(m_info->GetCodecFormat(WMMEDIATYPE_Video, i, 0, &format), S_OK);
        const auto buffer = MediaTypeOf(format);
        const auto* mt = reinterpret_cast<const WM_MEDIA_TYPE*>(buffer.data());
        ASSERT_EQ(mt->formattype, WMFORMAT_VideoInfo);
        ASSERT_EQ(mt->cbFormat, sizeof(VIDEOINFOHEADER));
        const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
        // The code is four characters packed in a DWORD with no terminator, hence the explicit
        // length. In little-endian memory order the bytes read "WMV1" from left to right.
        codes.push_back(std::string(reinterpret_cast<const char*>(&vih->bmiHeader.biCompression), 4));
        EXPECT_EQ(mt->subtype, FourCCMap(vih->bmiHeader.biCompression));
    }
    // Comparing vectors pins the number of codecs and their order, so index 0 must stay WMV1 and
    // index 1 WMV2.
    EXPECT_EQ(codes, (std::vector<std::string>{"WMV1", "WMV2"}));
    // Both arguments are wrong here, a null result pointer and an index one past the end, and the
    // pointer error must win. The next call mends the pointer and gets the index error.
    EXPECT_EQ(m_info->GetCodecFormatCount(WMMEDIATYPE_Video, codecs, nullptr), E_POINTER);
    DWORD n = 0;
    EXPECT_EQ(m_info->GetCodecFormatCount(WMMEDIATYPE_Video, codecs, &n), E_INVALIDARG);
}

TEST_F(Runtime, AudioCodecsAreConstantRateWithFormatsTheEncodersTake)
{
    DWORD codecs = 0;
    ASSERT_EQ(m_info->GetCodecInfoCount(WMMEDIATYPE_Audio, &codecs), S_OK);
    ASSERT_EQ(codecs, 2u);
    std::set<WORD> tags;
    for (DWORD i = 0; i < codecs; ++i) {
        // Switching VBR on is refused while switching it off is accepted, and two passes are
        // accepted where three are not. The formats below are therefore listed with constant rate
        // and two passes.
        EXPECT_EQ(SetSetting(m_info, WMMEDIATYPE_Audio, i, g_wszVBREnabled, WMT_TYPE_BOOL, 1), NS_E_UNSUPPORTED_PROPERTY);
        EXPECT_EQ(SetSetting(m_info, WMMEDIATYPE_Audio, i, g_wszVBREnabled, WMT_TYPE_BOOL, 0), S_OK);
        EXPECT_EQ(SetSetting(m_info, WMMEDIATYPE_Audio, i, g_wszNumPasses, WMT_TYPE_DWORD, 2), S_OK);
        EXPECT_EQ(SetSetting(m_info, WMMEDIATYPE_Audio, i, g_wszNumPasses, WMT_TYPE_DWORD, 3), E_INVALIDARG);
        DWORD formats = 0;
        ASSERT_EQ(m_info->GetCodecFormatCount(WMMEDIATYPE_Audio, i, &formats), S_OK);
        ASSERT_GT(formats, 0u);
        bool sawAv = false, sawPlain = false;
        for (DWORD j = 0; j < formats; ++j) {
            ComPtr<IWMStreamConfig> format;
            std::string description;
            ASSERT_EQ(m_info->GetCodecFormatDesc(WMMEDIATYPE_Audio, i, j, &format, &description), S_OK);
            const auto buffer = MediaTypeOf(format);
            const auto* mt = reinterpret_cast<const WM_MEDIA_TYPE*>(buffer.data());
            ASSERT_EQ(mt->formattype, WMFORMAT_WaveFormatEx);
            const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
            SCOPED_TRACE(description);
            tags.insert(wfx->wFormatTag);
            // The header counts bytes and the limit is in bits: 3000 bytes per second is the
            // lowest rate that passes.
            EXPECT_GE(wfx->nAvgBytesPerSec * 8, 24000u);
            EXPECT_TRUE(wfx->nChannels == 1 || wfx->nChannels == 2);
            EXPECT_TRUE(std::set<DWORD>({22050, 32000, 44100, 48000}).count(wfx->nSamplesPerSec));
            // A find result of 0 means the description starts with the rate. For 8000 bytes per
            // second, 8000 * 8 / 1000 gives "64 kbps"; the integer division drops any remainder,
            // so 4003 bytes still reads "32 kbps".
            EXPECT_EQ(description.find(std::to_string(wfx->nAvgBytesPerSec * 8 / 1000) + " kbps"), 0u);
            DWORD bitRate = 0;
            format->GetBitrate(&bitRate);
            EXPECT_EQ(bitRate, wfx->nAvgBytesPerSec * 8);
            // The mark implies at least 32 kHz, but not the reverse: a format at 32 kHz or above
            // may also be listed without it. Each codec must offer both kinds.
            const bool av = description.find("(A/V)") != std::string::npos;
            (av ? sawAv : sawPlain) = true;
            if (av) {
                EXPECT_GE(wfx->nSamplesPerSec, 32000u) << "22.05 kHz formats are listed without (A/V)";
            }
        }
        EXPECT_TRUE(sawAv && sawPlain);
    }
    // Gathered over both codecs, so one format with a third tag would fail here.
    EXPECT_EQ(tags, (std::set<WORD>{0x160, 0x161}));
}

TEST_F(Runtime, ProfilesKeepCopiesOfTheirStreamsAndRefuseTakenNumbers)
{
    ComPtr<IWMProfile> profile;
    EXPECT_EQ(m_manager->CreateEmptyProfile(0x00010000, &profile), E_INVALIDARG);
    ASSERT_EQ(m_manager->CreateEmptyProfile(WMT_VER_9_0, &profile), S_OK);

    ComPtr<IWMStreamConfig> stream;
    ASSERT_EQ(profile->CreateNewStream(WMMEDIATYPE_Video, &stream), S_OK);
    EXPECT_EQ(profile->AddStream(stream), NS_E_INVALID_STREAM) << "a stream needs its number first";
    ASSERT_EQ(stream->SetStreamNumber(2), S_OK);
    ComPtr<IWMPropertyVault> vault;
    ASSERT_EQ(stream->QueryInterface(IID_IWMPropertyVault, reinterpret_cast<void**>(&vault)), S_OK);
    const DWORD on = 1;
    ASSERT_EQ(vault->SetProperty(g_wszVBREnabled, WMT_TYPE_BOOL, reinterpret_cast<const BYTE*>(&on), 4), S_OK);
    // Two bytes are too few for a DWORD. The refusal must also leave the property unset, since the
    // profile's copy is later expected to lack it.
    EXPECT_EQ(vault->SetProperty(g_wszAverageBitrate, WMT_TYPE_DWORD, reinterpret_cast<const BYTE*>(&on), 2),
              E_INVALIDARG);
    ASSERT_EQ(profile->AddStream(stream), S_OK);
    // Number 2 is now taken, even though it is the same stream object that took it.
    EXPECT_EQ(profile->AddStream(stream), NS_E_INVALID_STREAM);

    // Written after AddStream: the profile's copy does not have it.
    const DWORD rate = 500000;
    vault->SetProperty(g_wszAverageBitrate, WMT_TYPE_DWORD, reinterpret_cast<const BYTE*>(&rate), 4);
    ComPtr<IWMStreamConfig> held;
    ASSERT_EQ(profile->GetStreamByNumber(2, &held), S_OK);
    ComPtr<IWMPropertyVault> heldVault;
    ASSERT_EQ(held->QueryInterface(IID_IWMPropertyVault, reinterpret_cast<void**>(&heldVault)), S_OK);
    DWORD value = 0;
    // VBR was set before AddStream, so the copy has it.
    EXPECT_TRUE(ReadVaultDword(heldVault, g_wszVBREnabled, &value));
    EXPECT_EQ(value, 1u);
    EXPECT_FALSE(ReadVaultDword(heldVault, g_wszAverageBitrate, &value));

    // ReconfigStream brings it in.
    ASSERT_EQ(profile->ReconfigStream(stream), S_OK);
    held = nullptr;
    heldVault = nullptr;
    // Fetched by index this time, where the earlier call used the stream number: the stream
    // numbered 2 sits at index 0.
    ASSERT_EQ(profile->GetStream(0, &held), S_OK);
    ASSERT_EQ(held->QueryInterface(IID_IWMPropertyVault, reinterpret_cast<void**>(&heldVault)), S_OK);
    EXPECT_TRUE(ReadVaultDword(heldVault, g_wszAverageBitrate, &value));
    EXPECT_EQ(value, rate);

    ComPtr<IWMVideoMediaProps> video;
    EXPECT_EQ(held->QueryInterface(IID_IWMVideoMediaProps, reinterpret_cast<void**>(&video)), S_OK);
    ComPtr<IWMStreamConfig> audio;
    ASSERT_EQ(profile->CreateNewStream(WMMEDIATYPE_Audio, &audio), S_OK);
    ComPtr<IWMVideoMediaProps> none;
    EXPECT_EQ(audio->QueryInterface(IID_IWMVideoMediaProps, reinterpret_cast<void**>(&none)), E_NOINTERFACE);
    // Still one: the second AddStream was refused, ReconfigStream replaced the stream in place,
    // and the audio stream was created but never added.
    DWORD count = 0;
    profile->GetStreamCount(&count);
    EXPECT_EQ(count, 1u);
}

} // namespace
