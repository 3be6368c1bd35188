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
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

// Places in an IFO: a title set's program chain table and its first chain, its chapter table
// and the first title's first chapter, a table's byte from its sector pointer in the header.
size_t At(const std::string& ifo, size_t pointer) { return size_t(Be32(ifo, pointer)) * 2048; }
size_t ChainTable(const std::string& ifo) { return At(ifo, 0xCC); }
size_t FirstChain(const std::string& ifo) { return ChainTable(ifo) + Be32(ifo, ChainTable(ifo) + 8 + 4); }
size_t FirstChapter(const std::string& ifo) { return At(ifo, 0xC8) + Be32(ifo, At(ifo, 0xC8) + 8); }

// What becomes of the disc.
enum class Outcome {
    Refused,        // refused, the reason in the refusal
    TitleRefused,   // taken, `title` refused with the reason, the other title plays
    Taken,          // taken, every title plays
    Either,         // refused, or taken and every title it takes plays
};

struct Damage {
    const char* name;
    const char* file;                       // in VIDEO_TS, changed in its IFO and its BUP
    std::function<void(std::string&)> apply;
    Outcome outcome;
    const char* reason = nullptr;
    int title = 0;
    bool ifoOnly = false;                   // the BUP stays sound
};

void ProgramStart(std::string& ifo, int program, uint8_t cell)
{
    const size_t pgc = FirstChain(ifo);
    ifo[pgc + Be16(ifo, pgc + 0xE6) + size_t(program - 1)] = char(cell);
}

// The first chain's commands become this one pre-command.
void OnlyPreCommand(std::string& b, const char (&command)[9])
{
    const size_t pgc = FirstChain(b);
    const size_t table = pgc + Be16(b, pgc + 0xE4);
    Put16(b, table, 1);       // one pre-command
    Put16(b, table + 2, 0);   // no post-command
    b.replace(table + 8, 8, std::string(command, 8));
}

void TooManyPreCommands(std::string& b)
{
    const size_t pgc = FirstChain(b);
    Put16(b, pgc + Be16(b, pgc + 0xE4), 0xFFFF);
}

const Damage kDamages[] = {
    {"program map entry 200", "VTS_01_0", [](std::string& b) { ProgramStart(b, 2, 200); }, Outcome::Refused,
     "program 2 starts at cell 200"},
    {"program map entry 0", "VTS_01_0", [](std::string& b) { ProgramStart(b, 1, 0); }, Outcome::Refused,
     "program 1 starts at cell 0"},
    {"program map entry 255", "VTS_01_0", [](std::string& b) { ProgramStart(b, 3, 255); }, Outcome::Refused,
     "program 3 starts at cell 255"},
    {"12 random bytes in the chain", "VTS_01_0",
     [](std::string& b) {
         std::mt19937 random(73);
         const size_t pgc = FirstChain(b);
         for (int i = 0; i < 12; ++i)
             b[pgc + random() % 0x100] = char(random());
     },
     Outcome::Either},
    // Tables that run past the end of their file: libdvdread's reader would give up half way
    // through them and free or lose what it had read; the title set is kept from it.
    {"65535 pre-commands", "VTS_01_0", TooManyPreCommands, Outcome::TitleRefused,
     "VTS_01_0.IFO: its program chain table, program chain 1: its 65536 commands at byte", 1},
    {"65535 post-commands", "VTS_02_0",
     [](std::string& b) {
         const size_t pgc = FirstChain(b);
         Put16(b, pgc + Be16(b, pgc + 0xE4) + 2, 0xFFFF);
     },
     Outcome::TitleRefused, "VTS_02_0.IFO: its program chain table, program chain 1: its 65535 commands at byte", 2},
    {"chain offset 0", "VTS_01_0", [](std::string& b) { Put32(b, ChainTable(b) + 8 + 4, 0); }, Outcome::Either},
    {"chain offset 0x7FFFFFF0", "VTS_01_0", [](std::string& b) { Put32(b, ChainTable(b) + 8 + 4, 0x7FFFFFF0); },
     Outcome::TitleRefused, "its program chain table, program chain 1 at byte 2147", 1},
    {"cell table offset 0xFFF0", "VTS_01_0",
     [](std::string& b) {
         const size_t pgc = FirstChain(b);
         Put16(b, pgc + 0xE8, 0xFFF0);
     },
     Outcome::TitleRefused, "program chain 1: its cell table at byte", 1},
    // The first title's chapters said to start inside the table's header: libdvdread would read
    // them from before its buffer.
    {"chapters starting in the header", "VTS_01_0", [](std::string& b) { Put32(b, At(b, 0xC8) + 8, 2); },
     Outcome::TitleRefused, "its chapter table, title 1: its", 1},
    // libdvdread gives up on a chapter in program chain 0 and loses the whole chapter table.
    {"a chapter in program chain 0", "VTS_01_0", [](std::string& b) { Put16(b, FirstChapter(b), 0); },
     Outcome::TitleRefused, "chapter 1: program 1 of program chain 0 is no program", 1},
    // A size below the table's own header: a negative size to allocate.
    {"a VOBU map of 1 byte", "VTS_02_0", [](std::string& b) { Put32(b, At(b, 0xE4), 0); }, Outcome::TitleRefused,
     "its VOBU address map at byte", 2},
    {"cut to its first sector", "VTS_02_0", [](std::string& b) { b.resize(2048); }, Outcome::TitleRefused,
     "VTS_02_0.IFO: its chapter table at byte", 2},
    {"a title set marked as the disc's tables", "VTS_01_0", [](std::string& b) { b.replace(0, 12, "DVDVIDEO-VMG"); },
     Outcome::TitleRefused, "its header is not marked DVDVIDEO-VTS", 1},
    // The sound backup copy is read in place of the damaged file.
    {"a damaged title set IFO beside its sound backup", "VTS_01_0", TooManyPreCommands, Outcome::Taken, nullptr, 0,
     true},
    {"the disc's title table listing 200 titles", "VIDEO_TS", [](std::string& b) { Put16(b, At(b, 0xC4), 200); },
     Outcome::Refused, "VIDEO_TS.IFO: its title table at byte 2048 lists 200 titles"},
    {"the disc's header naming 200 title sets", "VIDEO_TS", [](std::string& b) { Put16(b, 0x3E, 200); },
     Outcome::Refused, "VIDEO_TS.IFO: its header names 200 title sets"},
    // libdvdnav would start from no chain at all and read through a null one.
    {"no first-play chain and no menu", "VIDEO_TS",
     [](std::string& b) {
         Put32(b, 0x84, 0);
         Put32(b, 0xC8, 0);
     },
     Outcome::Refused, "VIDEO_TS.IFO: it has neither a first-play program chain nor a menu to start from"},
    {"a damaged VIDEO_TS.IFO beside its sound backup", "VIDEO_TS", [](std::string& b) { Put16(b, At(b, 0xC4), 200); },
     Outcome::Taken, nullptr, 0, true},
    // A pre-command that links to its own chain's top: libdvdnav would run it for ever.
    {"chain linking to itself", "VTS_02_0", [](std::string& b) { OnlyPreCommand(b, "\x20\x01\0\0\0\0\0\x09"); },
     Outcome::Refused, "loop that never plays anything"},
    // Commands libdvdnav ends the program on (an assertion, an abort) or loops on for ever.
    {"a command of no known kind", "VTS_02_0", [](std::string& b) { OnlyPreCommand(b, "\xE0\0\0\0\0\0\0\0"); },
     Outcome::Refused, "title set 2, program chain 1: pre-command 1: it is of no known kind"},
    {"a link of no known kind", "VTS_02_0", [](std::string& b) { OnlyPreCommand(b, "\x20\x01\0\0\0\0\0\x04"); },
     Outcome::Refused, "pre-command 1: it is a link of no known kind"},
    {"a link to the previous cell before any plays", "VTS_02_0",
     [](std::string& b) { OnlyPreCommand(b, "\x20\x01\0\0\0\0\0\x03"); }, Outcome::Refused,
     "pre-command 1: it links to the previous cell before any cell plays"},
    {"a jump to a title from inside a title", "VTS_02_0",
     [](std::string& b) { OnlyPreCommand(b, "\x30\x02\0\0\0\x01\0\0"); }, Outcome::Refused,
     "pre-command 1: it jumps to a title from inside a title set"},
    // 99 hours in a cell of 4 seconds.
    {"a cell's time past its pictures", "VTS_01_0",
     [](std::string& b) {
         const size_t pgc = FirstChain(b);
         b[pgc + Be16(b, pgc + 0xE8) + 4] = char(0x99);
     },
     Outcome::TitleRefused, "cell 1 lasts 356404 s by the disc's table, its pictures 4 s", 1},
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
    // Every title the navigator takes plays to its end; those of `mustPlay` are taken.
    static void PlayEveryTitle(const fs::path& videoTs, const std::vector<ULONG>& mustPlay = {})
    {
        ComPtr<IBaseFilter> filter;
        ASSERT_EQ(filter.CoCreateInstance(GUID_BNX_DVD_NAVIGATOR, nullptr, platform::com::CLSCTX_INPROC_SERVER), S_OK);
        ComPtr<IDvdControl2> control;
        ComPtr<IDvdInfo2> info;
        filter->QueryInterface(IID_IDvdControl2, reinterpret_cast<void**>(&control));
        filter->QueryInterface(IID_IDvdInfo2, reinterpret_cast<void**>(&info));
        if (FAILED(control->SetDVDDirectory(videoTs.string().c_str()))) {
            EXPECT_TRUE(mustPlay.empty()) << "the disc is refused";
            return;
        }
        for (ULONG title = 1; title <= 2; ++title) {
            if (FAILED(control->PlayTitle(title, 0, nullptr))) {
                EXPECT_EQ(std::count(mustPlay.begin(), mustPlay.end(), title), 0) << "title " << title << " is refused";
                continue;
            }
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
            if (d.ifoOnly && std::string(ext) == ".BUP")
                continue;
            std::string bytes = zorvan::test::ReadFile(v / (std::string(d.file) + ext));
            d.apply(bytes);
            zorvan::test::WriteFile(v / (std::string(d.file) + ext), bytes);
        }
        std::unique_ptr<platform::dvdnav::DvdDisc> opened;
        std::string why;
        const HRESULT hr = platform::dvdnav::DvdDisc::Open(v.string(), opened, &why);
        switch (d.outcome) {
        case Outcome::Refused:
            EXPECT_EQ(hr, VFW_E_INVALID_FILE_FORMAT) << why;
            EXPECT_NE(why.find(d.reason), std::string::npos) << why;
            break;
        case Outcome::TitleRefused:
            ASSERT_EQ(hr, S_OK) << why;
            for (int t = 1; t <= 2; ++t)
                EXPECT_EQ(opened->Title(t)->broken, t == d.title) << "title " << t << ": " << opened->Title(t)->fault;
            EXPECT_NE(opened->Title(d.title)->fault.find(d.reason), std::string::npos) << opened->Title(d.title)->fault;
            break;
        case Outcome::Taken:
            ASSERT_EQ(hr, S_OK) << why;
            for (int t = 1; t <= 2; ++t)
                EXPECT_FALSE(opened->Title(t)->broken) << "title " << t << ": " << opened->Title(t)->fault;
            break;
        case Outcome::Either: break;
        }
        if (d.outcome == Outcome::Taken)
            PlayEveryTitle(v, {1, 2});
        else if (d.outcome == Outcome::TitleRefused)
            PlayEveryTitle(v, {ULONG(3 - d.title)});
        else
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
