#pragma once
// What the navigator knows of a disc before it plays it, read from the disc's IFO files with
// libdvdread: per title its video, audio and sub-picture attributes (as the DVD records of
// DvdInterfaces.h), the MPEG stream ids of its logical streams, the colour table, the cell and
// chapter times, the time map, and the disc id.
//
// Contract
// - Open first checks the raw bytes of every IFO file (IfoCheck.h): a disc whose own tables
//   have no sound copy is refused; a title set without one has its titles marked broken.
// - Open reads everything at once and checks it against itself and against the VOB sizes: a
//   title whose tables point outside their tables or past the end of its VOBs is marked broken
//   (PlayTitle refuses it) instead of being trusted. Nothing is read from the disc afterwards:
//   what the menu buttons' commands are checked against is kept (ButtonFault).
// - Times are 90 kHz ticks from the title's start; sectors are 2048-byte blocks counted from
//   the start of the title set's VOBs (the cells' own numbering).
// - Immutable after Open: any thread may read it.
#include "platform/dshow/DvdInterfaces.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct dvd_reader_s;

namespace platform::dvdnav {

struct DvdCell {
    uint32_t firstSector = 0;
    uint32_t lastSector = 0;
    int64_t start = 0;    // 90 kHz from the title's start
    int64_t length = 0;   // 90 kHz
};

// Where a menu's button runs its command, as the navigator learns it from libdvdnav.
struct MenuPlace {
    int titleSet = 0;          // 0: the disc's own menus
    int chain = 0;             // the program chain's number in its menu table; 0 when not known
    int cell = 0;              // the cell playing, from 1
    int program = 0;           // the program libdvdnav counts itself in, from 1
    uint32_t navSector = 0;    // the VOBU's navigation pack, in sectors from the start of the menu VOBs
};

struct DvdTitleInfo {
    int number = 0;                  // from 1
    int titleSet = 0;
    int titleInSet = 0;
    int angles = 1;
    int pgcNumber = 0;
    dshow::DVD_TitleAttributes attributes;
    // MPEG stream id of each logical stream: 0x80.. AC-3, 0xA0.. LPCM, 0xC0.. MPEG audio,
    // 0x88.. DTS; 0x20.. sub-picture; -1 when the program chain does not carry the stream.
    int audioStreamId[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    int subpictureStreamId[32];
    uint32_t palette[16] = {};       // 0x00YYCrCb
    // The user operations the title forbids (VALID_UOP_FLAG bits): its program chain's and
    // those its title entry rules out (title and time play, chapter play).
    uint32_t forbidden = 0;
    std::vector<DvdCell> cells;
    std::vector<int64_t> chapterStarts;   // 90 kHz, one per chapter
    int64_t duration = 0;                 // 90 kHz
    int framesPerSecondNum = 25;          // 25/1 or 30000/1001
    int framesPerSecondDen = 1;
    int timeUnit = 0;                     // seconds per time-map entry; 0: no map
    std::vector<uint32_t> timeMap;        // VOBU sector at (k + 1) * timeUnit seconds
    bool broken = false;
    std::string fault;                    // why it is broken
    DvdTitleInfo() { std::fill(std::begin(subpictureStreamId), std::end(subpictureStreamId), -1); }
};

class DvdDisc {
public:
    // The folder is a VIDEO_TS folder or a folder holding one. Failures: E_INVALIDARG (no
    // path), VFW_E_NOT_FOUND (no VIDEO_TS.IFO), VFW_E_INVALID_FILE_FORMAT (unreadable tables);
    // the reason goes to `error`.
    static dshow::HRESULT Open(const std::string& folder, std::unique_ptr<DvdDisc>& out, std::string* error = nullptr);

    // Why a disc folder, or a title reference "folder|n", cannot be played, in words; empty
    // when it can, or when the path is no folder (for programs that tell their user).
    static std::string WhyNotPlayable(const std::string& reference);

    const std::string& Folder() const { return m_folder; }   // the VIDEO_TS folder
    // The folder to give libdvdread and libdvdnav: the VIDEO_TS folder, or, when a copy of some
    // IFO file is damaged, a private folder of links to the disc's other files (removed with
    // this object), so that they take the sound copy or find the title set missing.
    const std::string& ReadFolder() const { return m_readFolder; }
    int TitleCount() const { return int(m_titles.size()); }
    // Title n (from 1), or null.
    const DvdTitleInfo* Title(int n) const;
    uint64_t DiscId() const { return m_discId; }
    // Whether the disc authored any menu (the navigator cannot show one otherwise).
    bool HasMenus() const { return m_hasMenus; }

    // The first title that plays and from which menu `menu` can be called (2: the disc's title
    // menu; 3 root, 4 sub-picture, 5 audio, 6 angle, 7 chapter: its title set's menus); 0 when
    // no title leads to it.
    int TitleLeadingToMenu(int menu) const;

    // Why running a menu button's command (its 8 bytes) at `place` would end libdvdnav (one of
    // its assertions) or keep it inside the call for ever; empty when it can be run. Buttons
    // come with the menus' VOBs, which Open does not read: the command is checked when it is
    // about to run, as Open checks the command tables, against every program chain of the
    // menus that `place` can be in (the one named, or those whose cell holds its pack).
    std::string ButtonFault(const uint8_t* command, const MenuPlace& place) const;

    // The sector (relative to the start of the title's program chain, as the navigator seeks)
    // where `time` (90 kHz) of the title lies: the cell holding it, placed by the time map
    // where it has an entry inside that cell and by linear interpolation otherwise. Also
    // gives the cell's index. False past the end.
    static bool PlaceTime(const DvdTitleInfo& title, int64_t time, int64_t* pgcSector, int* cell);

    // The attributes of libdvdread's records, for the table tests.
    static dshow::DVD_AudioAttributes AudioAttributes(const void* audioAttr);
    static dshow::DVD_SubpictureAttributes SubpictureAttributes(const void* subpAttr);
    // libdvdread's reader of a VIDEO_TS folder, its log lines in ours; null when it cannot
    // open the folder. DVDClose frees it.
    static dvd_reader_s* OpenReader(const std::string& folder);
    // The VALID_UOP_FLAG bits of libdvdread's user-operation record (a program chain's or a
    // VOBU's): bit n is the disc's user operation n.
    static uint32_t UserOperations(const void* userOps);
    // 90 kHz ticks of a BCD playback time (frames at the rate its top bits name).
    static int64_t PlaybackTime(uint8_t hour, uint8_t minute, uint8_t second, uint8_t frameU);

    ~DvdDisc();

private:
    class LinkFolder;
    struct Menus;
    std::string m_folder;
    std::string m_readFolder;
    std::unique_ptr<LinkFolder> m_links;
    std::unique_ptr<const Menus> m_menus;
    std::vector<DvdTitleInfo> m_titles;
    uint64_t m_discId = 0;
    bool m_hasMenus = false;
};

} // namespace platform::dvdnav
