// libFuzzer target: a disc's navigation tables are outside input. The input is a disc's table
// files: a first byte that says which of them reach the disc as their backup copy alone (bit 0
// the disc's own tables, bits 1 and 2 the title sets'), then VIDEO_TS.IFO, VTS_01_0.IFO and
// VTS_02_0.IFO, each a big-endian 16-bit length and that many bytes, the last one what remains
// (a disc with one title set ends after the first two). A file taken as a backup is written as
// its BUP beside an IFO that the disc check refuses, so that the disc is read from the BUP. The
// seeds are the tables of the fixture discs made by dvdauthor (a plain disc and a disc of two
// title sets, a title set menu, a title ending in the disc's menu, the disc's menu jumping into
// either title set), some of them read from their backups. They are written beside menu and
// title VOBs of empty sectors; the disc check reads them, and what it takes is handed to
// libdvdnav, which plays the first-play program, every title it takes and the root and title
// menus for a bounded number of blocks, each call under a command budget as the navigator
// makes them: nothing the check takes may crash or hang it.
#include "platform/dvdnav/CommandBudget.h"
#include "platform/dvdnav/DvdDisc.h"

#include <dvdnav/dvdnav.h>
#include <dvdread/dvd_reader.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// One folder per process; the VOBs stay, the tables are written again for every input.
const fs::path& Folder()
{
    static const fs::path folder = [] {
        fs::path dir = fs::temp_directory_path() / ("zorvan-dvd-fuzz-" + std::to_string(getpid())) / "VIDEO_TS";
        fs::create_directories(dir);
        for (const char* vob : {"VIDEO_TS.VOB", "VTS_01_0.VOB", "VTS_01_1.VOB", "VTS_02_0.VOB", "VTS_02_1.VOB"}) {
            std::ofstream(dir / vob, std::ios::binary).close();
            fs::resize_file(dir / vob, 1u << 30);   // sparse: room for every cell of the seeds
        }
        std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("zorvan-dvd-fuzz-" + std::to_string(getpid()))); });
        return dir;
    }();
    return folder;
}

void Write(const fs::path& file, const uint8_t* data, size_t size)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

void Quiet(void*, dvdnav_logger_level_t, const char*, va_list) {}
const dvdnav_logger_cb kQuiet = {&Quiet};

// At most `blocks` events of libdvdnav, stills and waits let go as a player would.
void Play(dvdnav_t* nav, int blocks)
{
    std::vector<uint8_t> block(DVD_VIDEO_LB_LEN);
    for (int i = 0; i < blocks; ++i) {
        int32_t event = 0, length = 0;
        // As the navigator does: commands that loop for the registers they meet stop libdvdnav.
        platform::dvdnav::CommandBudget budget;
        if (dvdnav_get_next_block(nav, block.data(), &event, &length) != DVDNAV_STATUS_OK || event == DVDNAV_STOP)
            return;
        if (event == DVDNAV_STILL_FRAME)
            dvdnav_still_skip(nav);
        else if (event == DVDNAV_WAIT)
            dvdnav_wait_skip(nav);
    }
}

// Writes one table file of the disc: as its IFO, or as its BUP beside an IFO the check refuses.
void WriteTables(const fs::path& dir, const std::string& name, const uint8_t* data, size_t size, bool backupOnly)
{
    std::error_code ec;
    fs::remove(dir / (name + ".BUP"), ec);
    if (!backupOnly) {
        Write(dir / (name + ".IFO"), data, size);
        return;
    }
    Write(dir / (name + ".BUP"), data, size);
    const std::vector<uint8_t> refused(2048, 0);   // no identifier: the check sets it aside
    Write(dir / (name + ".IFO"), refused.data(), refused.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const uint8_t backups = data[0];
    const fs::path& dir = Folder();
    size_t at = 1;
    static const char* const kNames[3] = {"VIDEO_TS", "VTS_01_0", "VTS_02_0"};
    int files = 0;
    for (; files < 3 && at + 2 <= size; ++files) {
        const size_t rest = size - at - 2;
        const size_t length = files == 2 ? rest : std::min<size_t>((size_t(data[at]) << 8) | data[at + 1], rest);
        WriteTables(dir, kNames[files], data + at + 2, length, (backups >> files) & 1);
        at += 2 + length;
    }
    for (int missing = std::max(files, 1); missing < 3; ++missing) {
        std::error_code ec;
        fs::remove(dir / (std::string(kNames[missing]) + ".IFO"), ec);
        fs::remove(dir / (std::string(kNames[missing]) + ".BUP"), ec);
    }

    std::unique_ptr<platform::dvdnav::DvdDisc> disc;
    if (platform::dvdnav::DvdDisc::Open(dir.string(), disc) < 0)
        return 0;
    dvdnav_t* nav = nullptr;
    if (dvdnav_open2(&nav, nullptr, &kQuiet, disc->ReadFolder().c_str()) != DVDNAV_STATUS_OK) {
        if (nav)
            dvdnav_close(nav);
        return 0;
    }
    Play(nav, 64);   // the first-play program
    for (int t = 1; t <= std::min(disc->TitleCount(), 3); ++t) {
        const platform::dvdnav::DvdTitleInfo* title = disc->Title(t);
        if (!title || title->broken)
            continue;
        bool playing = false;
        {
            platform::dvdnav::CommandBudget budget;
            playing = dvdnav_title_play(nav, t) == DVDNAV_STATUS_OK;
        }
        if (playing)
            Play(nav, 256);
    }
    for (DVDMenuID_t id : {DVD_MENU_Root, DVD_MENU_Title}) {
        bool menu = false;
        if (disc->HasMenus()) {
            platform::dvdnav::CommandBudget budget;
            menu = dvdnav_menu_call(nav, id) == DVDNAV_STATUS_OK;
        }
        if (menu)
            Play(nav, 64);
    }
    dvdnav_close(nav);
    return 0;
}
