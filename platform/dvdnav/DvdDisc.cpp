#include "platform/dvdnav/DvdDisc.h"

#include "platform/win/DebugLog.h"
#include "platform/dshow/Locale.h"

#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
#include <dvdread/ifo_types.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>

namespace platform::dvdnav {

using namespace platform::dshow;

namespace {

constexpr int kLogCategory = 55;

void LogFromLibrary(void*, dvd_logger_level_t level, const char* format, va_list args)
{
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    platform::win::DebugLog(level == DVD_LOGGER_LEVEL_ERROR ? 1 : 3, kLogCategory, "libdvdread: %s\n", line);
}

const dvd_logger_cb kLogger = {&LogFromLibrary};

int Bcd(uint8_t v)
{
    return (v >> 4) * 10 + (v & 0x0F);
}

struct ReaderCloser {
    void operator()(dvd_reader_t* r) const { DVDClose(r); }
};
struct IfoCloser {
    void operator()(ifo_handle_t* i) const { ifoClose(i); }
};
using ReaderPtr = std::unique_ptr<dvd_reader_t, ReaderCloser>;
using IfoPtr = std::unique_ptr<ifo_handle_t, IfoCloser>;

LCID LocaleOf(uint16_t code)
{
    if (code == 0 || code == 0xFFFF)
        return 0;
    const char text[3] = {char(code >> 8), char(code & 0xFF), 0};
    const LocaleEntry* e = FindLocaleByCode(text);
    return e ? e->lcid : 0;
}

// Fills the title from its title set's tables; false (with the fault) when they do not hold.
bool ReadTitle(dvd_reader_t* dvd, ifo_handle_t* vts, DvdTitleInfo& t, std::string& fault)
{
    const vtsi_mat_t* mat = vts->vtsi_mat;
    if (!mat || !vts->vts_ptt_srpt || !vts->vts_pgcit) {
        fault = "the title set has no program chains";
        return false;
    }
    if (t.titleInSet < 1 || t.titleInSet > vts->vts_ptt_srpt->nr_of_srpts) {
        fault = "the title is not in its title set";
        return false;
    }
    const ttu_t& parts = vts->vts_ptt_srpt->title[t.titleInSet - 1];
    if (parts.nr_of_ptts < 1 || !parts.ptt) {
        fault = "the title has no chapters";
        return false;
    }
    t.pgcNumber = parts.ptt[0].pgcn;
    if (t.pgcNumber < 1 || t.pgcNumber > vts->vts_pgcit->nr_of_pgci_srp) {
        fault = "the title's program chain is outside the table";
        return false;
    }
    const pgc_t* pgc = vts->vts_pgcit->pgci_srp[t.pgcNumber - 1].pgc;
    if (!pgc || pgc->nr_of_cells == 0 || !pgc->cell_playback) {
        fault = "the title's program chain has no cells";
        return false;
    }

    // Video.
    const video_attr_t& v = mat->vts_video_attr;
    DVD_VideoAttributes& va = t.attributes.VideoAttributes;
    const bool pal = v.video_format == 1;
    va.ulFrameRate = pal ? 50 : 60;
    va.ulFrameHeight = pal ? 625 : 525;
    va.Compression = v.mpeg_version == 0 ? DVD_VideoCompression_MPEG1 : DVD_VideoCompression_MPEG2;
    va.ulAspectX = v.display_aspect_ratio == 3 ? 16 : 4;
    va.ulAspectY = v.display_aspect_ratio == 3 ? 9 : 3;
    va.fPanscanPermitted = (v.permitted_df & 1) == 0;
    va.fLetterboxPermitted = (v.permitted_df & 2) == 0;
    const ULONG lines = pal ? 576 : 480;
    static const ULONG kWidths[4] = {720, 704, 352, 352};
    va.ulSourceResolutionX = kWidths[v.picture_size & 3];
    va.ulSourceResolutionY = v.picture_size == 3 ? lines / 2 : lines;
    va.fIsSourceLetterboxed = v.letterboxed;
    va.fIsFilmMode = v.film_mode;
    t.framesPerSecondNum = pal ? 25 : 30000;
    t.framesPerSecondDen = pal ? 1 : 1001;

    // Audio: the title set's attributes, the program chain's stream numbers.
    const int audioCount = std::min<int>(mat->nr_of_vts_audio_streams, 8);
    t.attributes.ulNumberOfAudioStreams = ULONG(audioCount);
    for (int i = 0; i < audioCount; ++i) {
        t.attributes.AudioAttributes[i] = DvdDisc::AudioAttributes(&mat->vts_audio_attr[i]);
        const uint16_t control = pgc->audio_control[i];
        if (!(control & 0x8000))
            continue;
        const int number = (control >> 8) & 0x07;
        switch (mat->vts_audio_attr[i].audio_format) {
        case 0: t.audioStreamId[i] = 0x80 + number; break;
        case 2:
        case 3: t.audioStreamId[i] = 0xC0 + number; break;
        case 4: t.audioStreamId[i] = 0xA0 + number; break;
        case 6: t.audioStreamId[i] = 0x88 + number; break;
        default: break;
        }
    }
    const int subCount = std::min<int>(mat->nr_of_vts_subp_streams, 32);
    t.attributes.ulNumberOfSubpictureStreams = ULONG(subCount);
    for (int j = 0; j < subCount; ++j) {
        t.attributes.SubpictureAttributes[j] = DvdDisc::SubpictureAttributes(&mat->vts_subp_attr[j]);
        const uint32_t control = pgc->subp_control[j];
        if (control & 0x80000000u) {
            // The stream for the title's shape: wide for 16:9, else the 4:3 one.
            const int number = v.display_aspect_ratio == 3 ? (control >> 16) & 0x1F : (control >> 24) & 0x1F;
            t.subpictureStreamId[j] = 0x20 + number;
        }
    }
    t.forbidden |= DvdDisc::UserOperations(&pgc->prohibited_ops);
    for (size_t k = 0; k < std::size(t.palette); ++k)
        t.palette[k] = pgc->palette[k];

    // Cells and their sizes against the VOBs.
    ssize_t vobBlocks = 0;
    if (dvd_file_t* vobs = DVDOpenFile(dvd, t.titleSet, DVD_READ_TITLE_VOBS)) {
        vobBlocks = DVDFileSize(vobs);
        DVDCloseFile(vobs);
    }
    int64_t at = 0;
    for (int c = 0; c < pgc->nr_of_cells; ++c) {
        const cell_playback_t& cp = pgc->cell_playback[c];
        DvdCell cell;
        cell.firstSector = cp.first_sector;
        cell.lastSector = cp.last_sector;
        cell.start = at;
        cell.length = DvdDisc::PlaybackTime(cp.playback_time.hour, cp.playback_time.minute, cp.playback_time.second,
                                            cp.playback_time.frame_u);
        if (cell.lastSector < cell.firstSector || vobBlocks <= 0 || cell.lastSector >= uint64_t(vobBlocks)) {
            fault = "cell " + std::to_string(c + 1) + " points past the title's VOBs";
            return false;
        }
        at += cell.length;
        t.cells.push_back(cell);
    }
    t.duration = at;
    // Chapters: the first cell of each program of this title's program chain.
    for (int p = 0; p < parts.nr_of_ptts; ++p) {
        const int pgn = parts.ptt[p].pgn;
        if (parts.ptt[p].pgcn != t.pgcNumber || pgn < 1 || pgn > pgc->nr_of_programs || !pgc->program_map)
            break;
        const int firstCell = pgc->program_map[pgn - 1];
        if (firstCell < 1 || firstCell > pgc->nr_of_cells)
            break;
        t.chapterStarts.push_back(t.cells[size_t(firstCell - 1)].start);
    }
    if (t.chapterStarts.empty())
        t.chapterStarts.push_back(0);
    // The time map of the program chain, when the title set has one.
    if (vts->vts_tmapt && t.pgcNumber <= vts->vts_tmapt->nr_of_tmaps && vts->vts_tmapt->tmap) {
        const vts_tmap_t& map = vts->vts_tmapt->tmap[t.pgcNumber - 1];
        if (map.tmu > 0 && map.map_ent) {
            t.timeUnit = map.tmu;
            for (int k = 0; k < map.nr_of_entries; ++k)
                t.timeMap.push_back(map.map_ent[k] & 0x7FFFFFFF);
        }
    }
    return true;
}

} // namespace

int64_t DvdDisc::PlaybackTime(uint8_t hour, uint8_t minute, uint8_t second, uint8_t frameU)
{
    const int64_t seconds = int64_t(Bcd(hour)) * 3600 + Bcd(minute) * 60 + Bcd(second);
    const int frames = Bcd(frameU & 0x3F);
    const int rateCode = frameU >> 6;
    int64_t ticks = seconds * 90000;
    if (rateCode == 1)
        ticks += int64_t(frames) * 3600;          // 25 fps
    else if (rateCode == 3)
        ticks += int64_t(frames) * 3003;          // 29.97 fps
    return ticks;
}

dvd_reader_t* DvdDisc::OpenReader(const std::string& folder)
{
    return DVDOpen2(nullptr, &kLogger, folder.c_str());
}

uint32_t DvdDisc::UserOperations(const void* userOps)
{
    const auto& u = *static_cast<const user_ops_t*>(userOps);
    const unsigned bits[25] = {u.title_or_time_play, u.chapter_search_or_play, u.title_play, u.stop, u.go_up,
                               u.time_or_chapter_search, u.prev_or_top_pg_search, u.next_pg_search, u.forward_scan,
                               u.backward_scan, u.title_menu_call, u.root_menu_call, u.subpic_menu_call,
                               u.audio_menu_call, u.angle_menu_call, u.chapter_menu_call, u.resume,
                               u.button_select_or_activate, u.still_off, u.pause_on, u.audio_stream_change,
                               u.subpic_stream_change, u.angle_change, u.karaoke_audio_pres_mode_change,
                               u.video_pres_mode_change};
    uint32_t flags = 0;
    for (size_t n = 0; n < std::size(bits); ++n)
        if (bits[n])
            flags |= 1u << n;
    return flags;
}

DVD_AudioAttributes DvdDisc::AudioAttributes(const void* attr)
{
    const auto& a = *static_cast<const audio_attr_t*>(attr);
    DVD_AudioAttributes out;
    const bool drc = a.quantization == 3;
    switch (a.audio_format) {
    case 0: out.AudioFormat = DVD_AudioFormat_AC3; break;
    case 2: out.AudioFormat = drc ? DVD_AudioFormat_MPEG1_DRC : DVD_AudioFormat_MPEG1; break;
    case 3: out.AudioFormat = drc ? DVD_AudioFormat_MPEG2_DRC : DVD_AudioFormat_MPEG2; break;
    case 4: out.AudioFormat = DVD_AudioFormat_LPCM; break;
    case 6: out.AudioFormat = DVD_AudioFormat_DTS; break;
    case 7: out.AudioFormat = DVD_AudioFormat_SDDS; break;
    default: out.AudioFormat = DVD_AudioFormat_Other; break;
    }
    out.AppMode = DVD_AUDIO_APPMODE(a.application_mode & 3);
    out.Language = a.lang_type == 1 ? LocaleOf(a.lang_code) : 0;
    out.LanguageExtension = a.code_extension <= 4 ? DVD_AUDIO_LANG_EXT(a.code_extension) : DVD_AUD_EXT_NotSpecified;
    out.fHasMultichannelInfo = a.multichannel_extension;
    out.dwFrequency = a.sample_frequency == 1 ? 96000 : 48000;
    // Only linear PCM states its sample size; for the coded formats the field is a flag.
    if (out.AudioFormat == DVD_AudioFormat_LPCM)
        out.bQuantization = BYTE(a.quantization == 0 ? 16 : a.quantization == 1 ? 20 : 24);
    out.bNumberOfChannels = BYTE(a.channels + 1);
    return out;
}

DVD_SubpictureAttributes DvdDisc::SubpictureAttributes(const void* attr)
{
    const auto& s = *static_cast<const subp_attr_t*>(attr);
    DVD_SubpictureAttributes out;
    out.Type = s.type == 1 ? DVD_SPType_Language : DVD_SPType_NotSpecified;
    out.CodingMode = s.code_mode == 0 ? DVD_SPCoding_RunLength : DVD_SPCoding_Other;
    out.Language = s.type == 1 ? LocaleOf(s.lang_code) : 0;
    out.LanguageExtension = DVD_SUBPICTURE_LANG_EXT(s.code_extension <= 15 ? s.code_extension : 0);
    return out;
}

HRESULT DvdDisc::Open(const std::string& folder, std::unique_ptr<DvdDisc>& out, std::string* error)
{
    const auto fail = [&](HRESULT hr, const std::string& why) {
        if (error)
            *error = why;
        platform::win::DebugLog(1, kLogCategory, "DVD %s: %s\n", folder.c_str(), why.c_str());
        return hr;
    };
    if (folder.empty())
        return fail(E_INVALIDARG, "no folder");
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path videoTs = folder;
    while (videoTs.has_relative_path() && videoTs.filename().empty())
        videoTs = videoTs.parent_path();   // "x/VIDEO_TS/" names the same folder
    if (!fs::is_regular_file(videoTs / "VIDEO_TS.IFO", ec)) {
        if (fs::is_regular_file(videoTs / "VIDEO_TS" / "VIDEO_TS.IFO", ec))
            videoTs /= "VIDEO_TS";
        else
            return fail(VFW_E_NOT_FOUND, "no VIDEO_TS.IFO");
    }
    ReaderPtr dvd(OpenReader(videoTs.string()));
    if (!dvd)
        return fail(VFW_E_INVALID_FILE_FORMAT, "libdvdread cannot open the folder");
    IfoPtr vmg(ifoOpen(dvd.get(), 0));
    if (!vmg || !vmg->tt_srpt || !vmg->tt_srpt->title)
        return fail(VFW_E_INVALID_FILE_FORMAT, "VIDEO_TS.IFO cannot be read");
    auto disc = std::make_unique<DvdDisc>();
    disc->m_folder = videoTs.string();
    unsigned char md5[16] = {};
    if (DVDDiscID(dvd.get(), md5) == 0)
        for (int b = 7; b >= 0; --b)
            disc->m_discId = (disc->m_discId << 8) | md5[b];
    disc->m_hasMenus = vmg->pgci_ut && vmg->pgci_ut->nr_of_lus > 0;
    const tt_srpt_t* titles = vmg->tt_srpt;
    std::vector<IfoPtr> sets(size_t(vmg->vmgi_mat ? vmg->vmgi_mat->vmg_nr_of_title_sets : 0) + 1);
    for (int n = 1; n <= titles->nr_of_srpts; ++n) {
        const title_info_t& ti = titles->title[n - 1];
        DvdTitleInfo t;
        t.number = n;
        if (ti.pb_ty.title_or_time_play)
            t.forbidden |= UOP_FLAG_Play_Title_Or_AtTime;
        if (ti.pb_ty.chapter_search_or_play)
            t.forbidden |= UOP_FLAG_Play_Chapter;
        t.titleSet = ti.title_set_nr;
        t.titleInSet = ti.vts_ttn;
        t.angles = std::max<int>(ti.nr_of_angles, 1);
        std::string fault;
        if (t.titleSet < 1 || size_t(t.titleSet) >= sets.size()) {
            fault = "the title's title set is not on the disc";
        } else {
            IfoPtr& vts = sets[size_t(t.titleSet)];
            if (!vts) {
                vts.reset(ifoOpen(dvd.get(), t.titleSet));
                if (vts && vts->pgci_ut && vts->pgci_ut->nr_of_lus > 0)
                    disc->m_hasMenus = true;
            }
            if (!vts)
                fault = "the title set's IFO cannot be read";
            else
                ReadTitle(dvd.get(), vts.get(), t, fault);
        }
        if (!fault.empty()) {
            t.broken = true;
            t.fault = fault;
            platform::win::DebugLog(1, kLogCategory, "DVD %s: title %d: %s\n", folder.c_str(), n, fault.c_str());
        }
        t.attributes.TitleLength = {};
        const int64_t seconds = t.duration / 90000;
        t.attributes.TitleLength.bHours = BYTE(std::min<int64_t>(seconds / 3600, 255));
        t.attributes.TitleLength.bMinutes = BYTE(seconds / 60 % 60);
        t.attributes.TitleLength.bSeconds = BYTE(seconds % 60);
        disc->m_titles.push_back(std::move(t));
    }
    out = std::move(disc);
    return S_OK;
}

const DvdTitleInfo* DvdDisc::Title(int n) const
{
    return n >= 1 && n <= TitleCount() ? &m_titles[size_t(n - 1)] : nullptr;
}

bool DvdDisc::PlaceTime(const DvdTitleInfo& title, int64_t time, int64_t* pgcSector, int* cellIndex)
{
    if (time < 0)
        time = 0;
    int64_t before = 0;   // sectors of the cells before
    for (size_t c = 0; c < title.cells.size(); ++c) {
        const DvdCell& cell = title.cells[c];
        const int64_t sectors = int64_t(cell.lastSector) - cell.firstSector + 1;
        if (time < cell.start + cell.length || c + 1 == title.cells.size()) {
            if (time >= cell.start + cell.length)
                return false;
            const int64_t into = time - cell.start;
            int64_t sector = cell.length > 0 ? into * sectors / cell.length : 0;
            // The time map's entry at or before the time, when it lies in this cell.
            if (title.timeUnit > 0) {
                const int64_t k = time / (int64_t(title.timeUnit) * 90000) - 1;
                if (k >= 0 && k < int64_t(title.timeMap.size())) {
                    const uint32_t s = title.timeMap[size_t(k)];
                    if (s >= cell.firstSector && s <= cell.lastSector)
                        sector = s - cell.firstSector;
                }
            }
            *pgcSector = before + std::clamp<int64_t>(sector, 0, sectors - 1);
            *cellIndex = int(c);
            return true;
        }
        before += sectors;
    }
    return false;
}

} // namespace platform::dvdnav
