// Discs whose navigation tables are damaged, made from the fixture disc: each is refused with
// its reason before libdvdnav is given it, or, where the damage leaves the tables sound, every
// title plays to its end. Nothing here may crash or hang (the suite runs under the sanitizers).
#include "platform/com/ClassTable.h"
#include "platform/dshow/DvdInterfaces.h"
#include "platform/dvdnav/DvdDisc.h"
#include "platform/dvdnav/Navigator.h"
#include "platform/dvdnav/tests/DvdFixture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>

namespace {

using namespace platform::dshow;
namespace fs = std::filesystem;

uint32_t Be32(const std::string& b, size_t at)
{
    return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
           (uint32_t(uint8_t(b[at + 2])) << 8) | uint8_t(b[at + 3]);
}
uint16_t Be16(const std::string& b, size_t at) { return uint16_t((uint8_t(b[at]) << 8) | uint8_t(b[at + 1])); }
void Put16(std::string& b, size_t at, uint16_t v)
{
    b[at] = char(v >> 8);
    b[at + 1] = char(v);
}
void Put32(std::string& b, size_t at, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        b[at + size_t(k)] = char(v >> (24 - 8 * k));
}

// Places in a title set's IFO: its program chain table and the table's first chain.
size_t ChainTable(const std::string& ifo) { return size_t(Be32(ifo, 0xCC)) * 2048; }
size_t FirstChain(const std::string& ifo) { return ChainTable(ifo) + Be32(ifo, ChainTable(ifo) + 8 + 4); }

struct Damage {
    const char* name;
    const char* file;                       // in VIDEO_TS, changed in its IFO and its BUP
    std::function<void(std::string&)> apply;
    const char* reason;                     // in the refusal; null: the disc may be taken
    bool titleOnly = false;                 // the disc is taken, title 1 refused
};

void ProgramStart(std::string& ifo, int program, uint8_t cell)
{
    const size_t pgc = FirstChain(ifo);
    ifo[pgc + Be16(ifo, pgc + 0xE6) + size_t(program - 1)] = char(cell);
}

const Damage kDamages[] = {
    {"program map entry 200", "VTS_01_0", [](std::string& b) { ProgramStart(b, 2, 200); }, "program 2 starts at cell 200"},
    {"program map entry 0", "VTS_01_0", [](std::string& b) { ProgramStart(b, 1, 0); }, "program 1 starts at cell 0"},
    {"program map entry 255", "VTS_01_0", [](std::string& b) { ProgramStart(b, 3, 255); }, "program 3 starts at cell 255"},
    {"12 random bytes in the chain", "VTS_01_0",
     [](std::string& b) {
         std::mt19937 random(73);
         const size_t pgc = FirstChain(b);
         for (int i = 0; i < 12; ++i)
             b[pgc + random() % 0x100] = char(random());
     },
     nullptr},
    {"65535 pre-commands", "VTS_01_0",
     [](std::string& b) {
         const size_t pgc = FirstChain(b);
         Put16(b, pgc + Be16(b, pgc + 0xE4), 0xFFFF);
     },
     "title set 1"},
    {"65535 post-commands", "VTS_02_0",
     [](std::string& b) {
         const size_t pgc = FirstChain(b);
         Put16(b, pgc + Be16(b, pgc + 0xE4) + 2, 0xFFFF);
     },
     "title set 2"},
    {"chain offset 0", "VTS_01_0", [](std::string& b) { Put32(b, ChainTable(b) + 8 + 4, 0); }, "title set 1"},
    {"chain offset 0x7FFFFFF0", "VTS_01_0", [](std::string& b) { Put32(b, ChainTable(b) + 8 + 4, 0x7FFFFFF0); },
     "title set 1"},
    // A pre-command that links to its own chain's top: libdvdnav would run it for ever.
    {"chain linking to itself", "VTS_02_0",
     [](std::string& b) {
         const size_t pgc = FirstChain(b);
         const size_t table = pgc + Be16(b, pgc + 0xE4);
         Put16(b, table, 1);       // one pre-command
         Put16(b, table + 2, 0);   // no post-command
         b.replace(table + 8, 8, std::string("\x20\x01\0\0\0\0\0\x09", 8));   // LinkTopPGC
     },
     "loop that never plays anything"},
    // 99 hours in a cell of 4 seconds.
    {"a cell's time past its pictures", "VTS_01_0",
     [](std::string& b) {
         const size_t pgc = FirstChain(b);
         b[pgc + Be16(b, pgc + 0xE8) + 4] = char(0x99);
     },
     "cell 1 lasts 356404 s by the disc's table, its pictures 4 s", true},
};

class DamagedDisc : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::dvdnav::RegisterNavigator();
        std::string error;
        disc = dvdfixture::Disc(&error);
        ASSERT_FALSE(disc.empty()) << error;
    }
    // Every title the navigator takes plays to its end.
    static void PlayEveryTitle(const fs::path& videoTs)
    {
        ComPtr<IBaseFilter> filter;
        ASSERT_EQ(filter.CoCreateInstance(GUID_BNX_DVD_NAVIGATOR, nullptr, platform::com::CLSCTX_INPROC_SERVER), S_OK);
        ComPtr<IDvdControl2> control;
        ComPtr<IDvdInfo2> info;
        filter->QueryInterface(IID_IDvdControl2, reinterpret_cast<void**>(&control));
        filter->QueryInterface(IID_IDvdInfo2, reinterpret_cast<void**>(&info));
        if (FAILED(control->SetDVDDirectory(videoTs.string().c_str())))
            return;
        for (ULONG title = 1; title <= 2; ++title) {
            if (FAILED(control->PlayTitle(title, 0, nullptr)))
                continue;
            // No pin is connected: the reader runs the title through as fast as it reads.
            ASSERT_EQ(filter->Pause(), S_OK);
            DVD_DOMAIN domain = DVD_DOMAIN_Title;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (SUCCEEDED(info->GetCurrentDomain(&domain)) && domain == DVD_DOMAIN_Title &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(domain, DVD_DOMAIN_Stop) << "title " << title << " ends";
            filter->Stop();
        }
    }
    fs::path disc;
};

TEST_F(DamagedDisc, DamagedNavigationIsRefusedWithItsReasonOrPlaysThrough)
{
    for (const Damage& d : kDamages) {
        SCOPED_TRACE(d.name);
        zorvan::test::TempDir root;
        fs::copy(disc, root / "D", fs::copy_options::recursive);
        const fs::path v = root / "D" / "VIDEO_TS";
        for (const char* ext : {".IFO", ".BUP"}) {
            std::string bytes = zorvan::test::ReadFile(v / (std::string(d.file) + ext));
            d.apply(bytes);
            zorvan::test::WriteFile(v / (std::string(d.file) + ext), bytes);
        }
        std::unique_ptr<platform::dvdnav::DvdDisc> opened;
        std::string why;
        const HRESULT hr = platform::dvdnav::DvdDisc::Open(v.string(), opened, &why);
        if (d.reason && d.titleOnly) {
            ASSERT_EQ(hr, S_OK) << why;
            EXPECT_TRUE(opened->Title(1)->broken);
            EXPECT_NE(opened->Title(1)->fault.find(d.reason), std::string::npos) << opened->Title(1)->fault;
        } else if (d.reason) {
            EXPECT_EQ(hr, VFW_E_INVALID_FILE_FORMAT) << why;
            EXPECT_NE(why.find(d.reason), std::string::npos) << why;
        }
        PlayEveryTitle(v);
    }
}

// libdvdread opens the disc's files with a blocking open: a pipe in place of one is refused
// by its kind, before anything opens it.
TEST_F(DamagedDisc, AFileThatIsAPipeIsRefusedWithoutOpeningIt)
{
    zorvan::test::TempDir root;
    fs::copy(disc, root / "D", fs::copy_options::recursive);
    const fs::path v = root / "D" / "VIDEO_TS";
    for (const char* name : {"VTS_02_0.BUP", "VTS_01_1.VOB"}) {
        SCOPED_TRACE(name);
        fs::rename(v / name, v / "saved");
        ASSERT_EQ(mkfifo((v / name).c_str(), 0600), 0);
        std::unique_ptr<platform::dvdnav::DvdDisc> opened;
        std::string why;
        EXPECT_EQ(platform::dvdnav::DvdDisc::Open(v.string(), opened, &why), VFW_E_INVALID_FILE_FORMAT);
        EXPECT_EQ(why, std::string(name) + " is not a regular file");
        fs::remove(v / name);
        fs::rename(v / "saved", v / name);
    }
}

} // namespace
