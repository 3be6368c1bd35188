// The DVD player's bookmarks on the fixture disc: the file under AppData as python3-olefile
// reads it, numbering that survives a restart of the player, a resume in a fresh player, and
// the files and streams that must be refused (another class id, a damaged file, a file another
// holder has locked), plus the engine's reader in the private runtime folder.
#include "engine/dshow/DSBaseFunctionsDVD.h"
#include "graphs/dvd/DShowDVD.h"
#include "graphs/tests/LogCapture.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/dvdnav/DvdState.h"
#include "platform/dvdnav/tests/DvdFixture.h"
#include "platform/storage/Storage.h"
#include "platform/win/Folders.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace platform::dshow;
using namespace platform::storage;
using platform::com::ComPtr;
namespace fs = std::filesystem;

std::string ClassIdBytes(const platform::com::CLSID& c)
{
    std::string out(16, '\0');
    for (int i = 0; i < 4; ++i)
        out[size_t(i)] = char(c.Data1 >> (8 * i));
    out[4] = char(c.Data2);
    out[5] = char(c.Data2 >> 8);
    out[6] = char(c.Data3);
    out[7] = char(c.Data3 >> 8);
    std::memcpy(out.data() + 8, c.Data4, 8);
    return out;
}

// What python3-olefile finds: the sorted stream names, and each stream's first 16 bytes in hex.
std::string Olefile(const fs::path& path)
{
    const auto r = zorvan::test::Run(
        {"/usr/bin/python3", "-c",
         "import olefile,sys\n"
         "f=olefile.OleFileIO(sys.argv[1])\n"
         "for e in sorted(f.listdir()):\n"
         "    print('/'.join(e), f.openstream(e).read()[:16].hex())\n",
         path.string()});
    return r.exitCode == 0 ? r.out : "olefile failed: " + r.err;
}

class DvdBookmarks : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        platform::dshow::RegisterInstalledFilters();
        std::string error;
        disc = dvdfixture::Disc(&error);
        ASSERT_FALSE(disc.empty()) << error;
    }
    void TearDown() override
    {
        if (HasFailure())
            std::fprintf(stderr, "log:\n%s\n", log.Text().c_str());
    }
    // A player with the disc's graph built, in title 1 at 6 s with the last audio stream.
    void AtSixSeconds(CDShowDVD& player, ULONG* audio)
    {
        ASSERT_EQ(player.PlayDVD(disc.string().c_str()), S_OK);
        IDvdControl2* control = player.GetDvdControl();
        ASSERT_EQ(control->PlayTitle(1, DVD_CMD_FLAG_Flush, nullptr), S_OK);
        ULONG available = 0, current = 0;
        ASSERT_EQ(player.GetDvdInfo()->GetCurrentAudio(&available, &current), S_OK);
        *audio = available - 1;
        ASSERT_EQ(control->SelectAudioStream(*audio, DVD_CMD_FLAG_Flush, nullptr), S_OK);
        DVD_HMSF_TIMECODE six;
        six.bSeconds = 6;
        ASSERT_EQ(control->PlayAtTime(&six, DVD_CMD_FLAG_Flush, nullptr), S_OK);
    }
    fs::path BookmarkFolder() const { return root / "AppData" / "Brennix" / "Zorvan Media Player"; }

    fs::path disc;
    zorvan::test::TempRoot root;
    LogCapture log;
    platform::win::Window videoArea{nullptr, RECT{0, 0, 640, 360}};
};

TEST_F(DvdBookmarks, SavedRestartedAndRestored)
{
    const std::string ours = ClassIdBytes(platform::dvdnav::CLSID_BnxDvdState);
    std::string file;
    ULONG audio = 0;
    {
        CDShowDVD player;
        player.SetVideoWindow(&videoArea);
        ASSERT_EQ(player.PlayDVD(disc.string().c_str()), S_OK);
        // Stopped, there is no place to keep: nothing is written.
        ASSERT_EQ(player.GetDvdControl()->Stop(), S_OK);
        DVD_DOMAIN domain{};
        ASSERT_EQ(player.GetDvdInfo()->GetCurrentDomain(&domain), S_OK);
        ASSERT_NE(domain, DVD_DOMAIN_Title);
        EXPECT_EQ(player.SaveDVDBookmark(1), S_OK);
        EXPECT_FALSE(fs::exists(BookmarkFolder()));
        EXPECT_TRUE(player.GetBookmarkList().empty());
        player.Close();

        AtSixSeconds(player, &audio);
        file = player.GetBookmarkFileName();
        ULONGLONG id = 0;
        ASSERT_EQ(player.GetDvdInfo()->GetDiscID(nullptr, &id), S_OK);
        EXPECT_EQ(fs::path(file), BookmarkFolder() / ("bnx_dvd_" + std::to_string(id) + ".bkms"));
        ASSERT_EQ(player.SaveDVDBookmark(0), S_OK);
        ASSERT_EQ(player.SaveDVDBookmark(1), S_OK);
        const auto labels = player.GetBookmarkList();
        ASSERT_EQ(labels.size(), 2u);
        EXPECT_EQ(labels.at(0), "Title: 1 Chapter: 2 Time: 0:0:6");
        EXPECT_EQ(labels.at(1), "Title: 1 Chapter: 2 Time: 0:0:6");
        player.Close();
    }
    const std::string hex = [&] {
        static const char* digits = "0123456789abcdef";
        std::string h;
        for (unsigned char c : ours) {
            h += digits[c >> 4];
            h += digits[c & 15];
        }
        return h;
    }();
    EXPECT_EQ(Olefile(file), "bnxresume_0 " + hex + "\nbnxresume_1 " + hex + "\n");

    // A restarted player holds no labels; its new bookmark still goes after the file's.
    {
        CDShowDVD player;
        player.SetVideoWindow(&videoArea);
        ULONG ignored = 0;
        AtSixSeconds(player, &ignored);
        ASSERT_EQ(player.SaveDVDBookmark(1), S_OK);
        EXPECT_EQ(player.GetBookmarkList().count(2), 1u);
        player.Close();
    }
    EXPECT_EQ(Olefile(file), "bnxresume_0 " + hex + "\nbnxresume_1 " + hex + "\nbnxresume_2 " + hex + "\n");

    // A fresh player resumes where the first one was, with its audio stream.
    CDShowDVD player;
    player.SetVideoWindow(&videoArea);
    ASSERT_EQ(player.PlayDVD(disc.string().c_str()), S_OK);
    ASSERT_EQ(player.RestoreDVDBookmark(0), S_OK);
    DVD_PLAYBACK_LOCATION2 where;
    ASSERT_EQ(player.GetDvdInfo()->GetCurrentLocation(&where), S_OK);
    EXPECT_EQ(where.TitleNum, 1u);
    EXPECT_EQ(where.ChapterNum, 2u);
    REFERENCE_TIME position = 0;
    ASSERT_EQ(player.GetCurrentPos(&position), S_OK);
    EXPECT_NEAR(double(position), 6e7, 5e6);
    ULONG available = 0, current = 99;
    ASSERT_EQ(player.GetDvdInfo()->GetCurrentAudio(&available, &current), S_OK);
    EXPECT_EQ(current, audio);

    // A stream naming another class is refused and the player stays where it is.
    {
        ComPtr<IStorage> storage;
        ASSERT_EQ(StgOpenStorage(file.c_str(), nullptr, STGM_WRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, &storage), S_OK);
        ComPtr<IStream> stream;
        ASSERT_EQ(storage->CreateStream("bnxresume_7", STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream),
                  S_OK);
        const std::string foreign =
            ClassIdBytes(platform::com::MakeGuid("00020906-0000-0000-C000-000000000046")) + std::string(48, '\0');
        ASSERT_EQ(stream->Write(foreign.data(), ULONG(foreign.size()), nullptr), S_OK);
    }
    DVD_HMSF_TIMECODE three;
    three.bSeconds = 3;
    ASSERT_EQ(player.GetDvdControl()->PlayAtTime(&three, DVD_CMD_FLAG_Flush, nullptr), S_OK);
    EXPECT_EQ(player.RestoreDVDBookmark(7), E_UNEXPECTED);
    EXPECT_NE(log.Text().find("is not a persistable class; refused"), std::string::npos);
    EXPECT_EQ(player.RestoreDVDBookmark(8), STG_E_FILENOTFOUND);
    ASSERT_EQ(player.GetDvdInfo()->GetCurrentLocation(&where), S_OK);
    EXPECT_EQ(where.TimeCode.bSeconds, 3);

    // The engine's reader finds the same file in the private runtime folder.
    const auto run = platform::win::RuntimeFolder();
    ASSERT_TRUE(run);
    ULONGLONG id = 0;
    ASSERT_EQ(player.GetDvdInfo()->GetDiscID(nullptr, &id), S_OK);
    fs::copy_file(file, *run / (std::to_string(id) + ".bkms"));
    ASSERT_EQ(bnx::RestoreDVDBookmark(player.GetDvdControl(), id, "bnxresume_0"), S_OK);
    ASSERT_EQ(player.GetDvdInfo()->GetCurrentLocation(&where), S_OK);
    EXPECT_EQ(where.TimeCode.bSeconds, 6);
    EXPECT_NE(log.Text().find("RestoreDVDBookmark -> FINISHED"), std::string::npos);
    EXPECT_EQ(bnx::RestoreDVDBookmark(player.GetDvdControl(), id + 1, "bnxresume_0"), STG_E_FILENOTFOUND);
    player.Close();
}

// A file another holder has locked is refused at once and keeps its streams; a damaged file is
// refused on restore and the player goes on where it was.
TEST_F(DvdBookmarks, LockedAndDamagedFiles)
{
    CDShowDVD player;
    player.SetVideoWindow(&videoArea);
    ULONG audio = 0;
    AtSixSeconds(player, &audio);
    ASSERT_EQ(player.SaveDVDBookmark(0), S_OK);
    const std::string file = player.GetBookmarkFileName();
    {
        ComPtr<IStorage> holder;
        ASSERT_EQ(StgOpenStorage(file.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &holder), S_OK);
        EXPECT_EQ(player.SaveDVDBookmark(1), STG_E_SHAREVIOLATION);
        EXPECT_EQ(player.RestoreDVDBookmark(0), STG_E_SHAREVIOLATION);
    }
    EXPECT_EQ(Olefile(file).substr(0, 12), "bnxresume_0 ");

    std::string image;
    {
        std::ifstream in(file, std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(in), {});
    }
    DVD_HMSF_TIMECODE two;
    two.bSeconds = 2;
    ASSERT_EQ(player.GetDvdControl()->PlayAtTime(&two, DVD_CMD_FLAG_Flush, nullptr), S_OK);
    for (const std::string& damaged : {image.substr(0, image.size() / 2), std::string("not a compound file")}) {
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << damaged;
        }
        EXPECT_TRUE(FAILED(player.RestoreDVDBookmark(0)));
        DVD_PLAYBACK_LOCATION2 where;
        ASSERT_EQ(player.GetDvdInfo()->GetCurrentLocation(&where), S_OK);
        EXPECT_EQ(where.TimeCode.bSeconds, 2);
    }
    player.Close();
}

} // namespace
