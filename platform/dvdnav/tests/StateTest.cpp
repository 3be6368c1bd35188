// The navigator's saved state: written into a compound file through the storage layer, read
// back into a fresh navigator, and the records it must refuse.
#include "platform/com/ClassTable.h"
#include "platform/dshow/DvdInterfaces.h"
#include "platform/dvdnav/DvdState.h"
#include "platform/dvdnav/Navigator.h"
#include "platform/dvdnav/tests/DvdFixture.h"
#include "platform/storage/Storage.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace {

using namespace platform::dshow;
using namespace platform::dvdnav;
using namespace platform::storage;
namespace fs = std::filesystem;

// Three views of one navigator object: Make gets control and info by QueryInterface on filter, so
// a command sent through control shows in what info reports. Each ComPtr holds its own reference.
struct Nav {
    ComPtr<IBaseFilter> filter;
    ComPtr<IDvdControl2> control;
    ComPtr<IDvdInfo2> info;
};

Nav Make(const fs::path& disc)
{
    // Runs on each Make, twice in the restore test, so registration has to tolerate being
    // repeated.
    RegisterNavigator();
    Nav n;
    // EXPECT rather than ASSERT, because a failed ASSERT returns without a value and this function
    // must return a Nav.
    EXPECT_EQ(n.filter.CoCreateInstance(GUID_BNX_DVD_NAVIGATOR, nullptr, platform::com::CLSCTX_INPROC_SERVER), S_OK);
    EXPECT_EQ(n.filter->QueryInterface(IID_IDvdControl2, reinterpret_cast<void**>(&n.control)), S_OK);
    EXPECT_EQ(n.filter->QueryInterface(IID_IDvdInfo2, reinterpret_cast<void**>(&n.info)), S_OK);
    EXPECT_EQ(n.control->SetDVDDirectory(disc.string().c_str()), S_OK);
    return n;
}

// Writes `bytes` as the stream "s" of a new compound file.
void WriteRaw(const fs::path& path, const std::string& bytes)
{
    // STGM_CREATE replaces an existing file, which lets the loops below write one name again and
    // again. Both pointers are released on return, the stream first, so a later exclusive open
    // finds the file closed. A failed ASSERT here leaves only this helper, not the calling test.
    ComPtr<IStorage> storage;
    ASSERT_EQ(StgCreateDocfile(path.c_str(), STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, &storage), S_OK);
    ComPtr<IStream> stream;
    ASSERT_EQ(storage->CreateStream("s", STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream), S_OK);
    ASSERT_EQ(stream->Write(bytes.data(), ULONG(bytes.size()), nullptr), S_OK);
}

HRESULT LoadState(const fs::path& path, IDvdState** state)
{
    ComPtr<IStorage> storage;
    HRESULT hr = StgOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &storage);
    if (FAILED(hr))
        return hr;
    ComPtr<IStream> stream;
    hr = storage->OpenStream("s", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream);
    if (FAILED(hr))
        return hr;
    // OleLoadFromStream reads the 16-byte class id at the head of the stream, creates an object of
    // that class and has it load the rest.
    return OleLoadFromStream(stream, IID_IDvdState, reinterpret_cast<void**>(state));
}

std::string Bytes(const DvdStateRecord& record)
{
    // Builds by hand what OleSaveToStream writes, the class id and then the encoded record, so a
    // test can damage single bytes at known offsets.
    uint8_t bytes[kStateRecordSize];
    EncodeStateRecord(record, bytes);
    uint8_t clsid[16];
    const CLSID& c = CLSID_BnxDvdState;
    // Data1 to Data3 go out low byte first whatever the host's byte order: a Data1 of 0x11223344
    // becomes 44 33 22 11. Data4 is already a byte array and is copied as it stands.
    for (int i = 0; i < 4; ++i)
        clsid[i] = uint8_t(c.Data1 >> (8 * i));
    clsid[4] = uint8_t(c.Data2);
    clsid[5] = uint8_t(c.Data2 >> 8);
    clsid[6] = uint8_t(c.Data3);
    clsid[7] = uint8_t(c.Data3 >> 8);
    std::memcpy(clsid + 8, c.Data4, 8);
    // The lengths are given because the bytes may hold zeros, where a C-string constructor would
    // stop.
    return std::string(reinterpret_cast<char*>(clsid), 16) + std::string(reinterpret_cast<char*>(bytes), sizeof bytes);
}

class DvdState : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        disc = dvdfixture::Disc(&error);
        // A failed assertion in SetUp keeps the test body from running, so the tests can rely on
        // disc being set.
        ASSERT_FALSE(disc.empty()) << error;
    }
    fs::path disc;
    zorvan::test::TempDir dir;
};

// A place saved from one navigator plays again in another: the title, the chapter, the time
// and the audio stream come back.
TEST_F(DvdState, SavedPlaceRestoresInAFreshNavigator)
{
    const fs::path file = dir / "state";
    ULONG audio = 0;
    {
        // The block ends the first navigator and closes the file before LoadState opens it for
        // exclusive access; only the file and audio carry over.
        Nav a = Make(disc);
        ASSERT_EQ(a.control->PlayTitle(1, DVD_CMD_FLAG_Flush, nullptr), S_OK);
        ULONG available = 0, current = 0;
        ASSERT_EQ(a.info->GetCurrentAudio(&available, &current), S_OK);
        // Streams count from 0, so this is the last one; on a disc with several it differs from
        // stream 0.
        audio = available - 1;
        ASSERT_EQ(a.control->SelectAudioStream(audio, DVD_CMD_FLAG_Flush, nullptr), S_OK);
        DVD_HMSF_TIMECODE six;
        six.bSeconds = 6;
        // Six seconds lies inside chapter 2, not at its start, so a restore that went by chapter
        // alone would land at 4 s and fail the check below.
        ASSERT_EQ(a.control->PlayAtTime(&six, DVD_CMD_FLAG_Flush, nullptr), S_OK);
        ComPtr<IDvdState> state;
        ASSERT_EQ(a.info->GetState(&state), S_OK);
        ComPtr<IPersistStream> persist;
        ASSERT_EQ(state->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&persist)), S_OK);
        ComPtr<IStorage> storage;
        ASSERT_EQ(StgCreateDocfile(file.c_str(), STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, &storage), S_OK);
        ComPtr<IStream> stream;
        ASSERT_EQ(storage->CreateStream("s", STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream), S_OK);
        ASSERT_EQ(OleSaveToStream(persist, stream), S_OK);
        ULONGLONG size = 0;
        ASSERT_EQ(stream->GetSize(&size), S_OK);
        EXPECT_EQ(size, 16 + kStateRecordSize);
    }

    Nav b = Make(disc);
    ComPtr<IDvdState> state;
    ASSERT_EQ(LoadState(file, &state), S_OK);
    ULONGLONG savedDisc = 0, thisDisc = 0;
    ASSERT_EQ(state->GetDiscID(&savedDisc), S_OK);
    ASSERT_EQ(b.info->GetDiscID(nullptr, &thisDisc), S_OK);
    EXPECT_EQ(savedDisc, thisDisc);
    ASSERT_EQ(b.control->SetState(state, DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush, nullptr), S_OK);
    DVD_PLAYBACK_LOCATION2 where;
    ASSERT_EQ(b.info->GetCurrentLocation(&where), S_OK);
    EXPECT_EQ(where.TitleNum, 1u);
    EXPECT_EQ(where.ChapterNum, 2u); // chapters start at 0, 4 and 8 s
    EXPECT_EQ(where.TimeCode.bHours, 0);
    EXPECT_EQ(where.TimeCode.bMinutes, 0);
    EXPECT_EQ(where.TimeCode.bSeconds, 6);
    // Starting at 99 exposes a call that succeeds without writing the value.
    ULONG available = 0, current = 99;
    ASSERT_EQ(b.info->GetCurrentAudio(&available, &current), S_OK);
    EXPECT_EQ(current, audio);
    DVD_DOMAIN domain;
    ASSERT_EQ(b.info->GetCurrentDomain(&domain), S_OK);
    EXPECT_EQ(domain, DVD_DOMAIN_Title);
}

// Records that do not fit are refused when loaded; places that do not exist on this disc are
// refused by SetState, and the navigator stays where it was.
TEST_F(DvdState, RecordsThatDoNotFitAreRefused)
{
    Nav nav = Make(disc);
    ULONGLONG discId = 0;
    ASSERT_EQ(nav.info->GetDiscID(nullptr, &discId), S_OK);
    DvdStateRecord good;
    good.discId = discId;
    good.title = 2;
    good.chapter = 1;
    // Units of 100 ns: 30000000 is 3 s, the value checked at the end of the test.
    good.time = 30000000;
    good.domain = DVD_DOMAIN_Title;

    const std::string bytes = Bytes(good);
    std::string badVersion = bytes;
    // Offsets count from the start of the stream: 0 to 15 hold the class id, so 16 is the first
    // byte of the record and 18 the third.
    badVersion[16] = 2;
    std::string badSize = bytes;
    badSize[18] = 47;
    const struct {
        const char* name;
        std::string bytes;
    } unreadable[] = {
        {"short", bytes.substr(0, bytes.size() - 1)},
        {"long", bytes + "x"},
        {"other version", badVersion},
        {"other size", badSize},
        {"class id only", bytes.substr(0, 16)},
    };
    for (const auto& c : unreadable) {
        WriteRaw(dir / "bad", c.bytes);
        ComPtr<IDvdState> state;
        EXPECT_TRUE(FAILED(LoadState(dir / "bad", &state))) << c.name;
        EXPECT_EQ(state.Get(), nullptr) << c.name;
    }

    ASSERT_EQ(nav.control->PlayTitle(1, DVD_CMD_FLAG_Flush, nullptr), S_OK);
    DvdStateRecord otherDisc = good;
    otherDisc.discId = discId + 1;
    DvdStateRecord noTitle = good;
    noTitle.title = 9;
    DvdStateRecord pastTheEnd = good;
    // 3600 s in 100 ns units, one hour.
    pastTheEnd.time = 3600LL * 10000000;
    // The order matters: pastTheEnd comes last because its title starts before the seek fails, and
    // the check after the loop expects title 2.
    for (const DvdStateRecord& r : {otherDisc, noTitle, pastTheEnd}) {
        WriteRaw(dir / "place", Bytes(r));
        ComPtr<IDvdState> state;
        // Loading succeeds because these records are well formed; it is SetState that compares
        // them with the disc.
        ASSERT_EQ(LoadState(dir / "place", &state), S_OK);
        EXPECT_TRUE(FAILED(nav.control->SetState(state, DVD_CMD_FLAG_Flush, nullptr))) << r.title << " " << r.time;
    }
    DVD_PLAYBACK_LOCATION2 where;
    ASSERT_EQ(nav.info->GetCurrentLocation(&where), S_OK);
    // The refused other-disc and missing-title states moved nothing (the seek past the end
    // fails after its title started, as a seek of the title does).
    EXPECT_EQ(where.TitleNum, 2u);

    // The undamaged bytes behind the bad cases load and apply, so those refusals come from the
    // changes made and not from how Bytes builds a record.
    WriteRaw(dir / "good", bytes);
    ComPtr<IDvdState> state;
    ASSERT_EQ(LoadState(dir / "good", &state), S_OK);
    ASSERT_EQ(nav.control->SetState(state, DVD_CMD_FLAG_Flush, nullptr), S_OK);
    ASSERT_EQ(nav.info->GetCurrentLocation(&where), S_OK);
    EXPECT_EQ(where.TitleNum, 2u);
    EXPECT_EQ(where.TimeCode.bSeconds, 3);
}

TEST_F(DvdState, NoStateOutsideATitle)
{
    // Nothing has been played yet, so the navigator is not in a title and there is no place to
    // save.
    Nav nav = Make(disc);
    ComPtr<IDvdState> state;
    EXPECT_EQ(nav.info->GetState(&state), VFW_E_DVD_INVALIDDOMAIN);
    EXPECT_EQ(state.Get(), nullptr);
}

} // namespace
