// libFuzzer target: a disc's navigation tables are outside input. The input is a disc's two
// table files: a big-endian 16-bit length, that many bytes of VIDEO_TS.IFO, the rest
// VTS_01_0.IFO (the seeds are such pairs from discs made by dvdauthor). They are written
// beside a title set VOB of empty sectors; the disc check reads them, and what it takes is
// handed to libdvdnav, which plays the first-play program, every title it takes and the root
// menu for a bounded number of blocks, each call under a command budget as the navigator makes
// them: nothing the check takes may crash or hang it.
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

// One folder per process; the VOB stays, the tables are written again for every input.
const fs::path& Folder()
{
    static const fs::path folder = [] {
        fs::path dir = fs::temp_directory_path() / ("zorvan-dvd-fuzz-" + std::to_string(getpid())) / "VIDEO_TS";
        fs::create_directories(dir);
        std::ofstream(dir / "VTS_01_1.VOB", std::ios::binary).close();
        fs::resize_file(dir / "VTS_01_1.VOB", 4u << 20);   // sparse: 2048 empty sectors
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t first = std::min<size_t>((size_t(data[0]) << 8) | data[1], size - 2);
    const fs::path& dir = Folder();
    Write(dir / "VIDEO_TS.IFO", data + 2, first);
    Write(dir / "VTS_01_0.IFO", data + 2 + first, size - 2 - first);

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
    bool menu = false;
    if (disc->HasMenus()) {
        platform::dvdnav::CommandBudget budget;
        menu = dvdnav_menu_call(nav, DVD_MENU_Root) == DVDNAV_STATUS_OK;
    }
    if (menu)
        Play(nav, 64);
    dvdnav_close(nav);
    return 0;
}
