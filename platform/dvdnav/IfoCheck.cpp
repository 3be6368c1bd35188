#include "platform/dvdnav/IfoCheck.h"

#include <dvdread/ifo_types.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <set>
#include <vector>

namespace platform::dvdnav {

namespace {

constexpr uint64_t kSector = 2048;

// The tables of one file, read the way libdvdread reads them. Each check stops at the first
// fault, which it keeps with the place it was found.
class Tables {
public:
    explicit Tables(std::span<const uint8_t> bytes)
        : m_bytes(bytes), m_usable(bytes.size() / kSector * kSector)   // it reads whole sectors only
    {
    }

    const std::string& Fault() const { return m_fault; }

    void VideoManager()
    {
        if (!Need(0, sizeof(vmgi_mat_t), "its header") || !Identifier("DVDVIDEO-VMG"))
            return;
        const uint16_t sets = U16(offsetof(vmgi_mat_t, vmg_nr_of_title_sets));
        if (sets > 99)
            return Fail("its header names " + std::to_string(sets) + " title sets, more than a disc holds (99)");
        const uint32_t fp = U32(offsetof(vmgi_mat_t, first_play_pgc));
        // Without a first-play chain the player starts from the manager's first menu chain; a
        // disc with neither gives it no chain at all to start from.
        if (fp == 0 && U32(offsetof(vmgi_mat_t, vmgm_pgci_ut)) == 0)
            return Fail("it has neither a first-play program chain nor a menu to start from");
        if (fp)
            Chain(fp, "its first-play program chain");
        const uint32_t titles = U32(offsetof(vmgi_mat_t, tt_srpt));
        if (titles == 0)
            return Fail("it has no title table");
        TitleTable(titles * kSector);
        if (const uint32_t menus = U32(offsetof(vmgi_mat_t, vmgm_pgci_ut)))
            MenuTable(menus * kSector);
        if (const uint32_t parental = U32(offsetof(vmgi_mat_t, ptl_mait)))
            ParentalTable(parental * kSector);
        const uint32_t attributes = U32(offsetof(vmgi_mat_t, vts_atrt));
        if (attributes == 0)
            return Fail("it has no title set attribute table");
        AttributeTable(attributes * kSector);
        if (const uint32_t text = U32(offsetof(vmgi_mat_t, txtdt_mgi)))
            Need(text * kSector, TXTDT_MGI_SIZE, "its text table");
        if (const uint32_t cells = U32(offsetof(vmgi_mat_t, vmgm_c_adt)))
            CellAddresses(cells * kSector, "its menu cell address table");
        if (const uint32_t vobus = U32(offsetof(vmgi_mat_t, vmgm_vobu_admap)))
            VobuAddresses(vobus * kSector, "its menu VOBU address map");
    }

    void TitleSet()
    {
        if (!Need(0, sizeof(vtsi_mat_t), "its header") || !Identifier("DVDVIDEO-VTS"))
            return;
        // The tables libdvdread cannot do without; the others are read when they are there.
        for (const auto& [field, what] : {std::pair{offsetof(vtsi_mat_t, vts_ptt_srpt), "chapter table"},
                                          std::pair{offsetof(vtsi_mat_t, vts_pgcit), "program chain table"},
                                          std::pair{offsetof(vtsi_mat_t, vts_c_adt), "cell address table"},
                                          std::pair{offsetof(vtsi_mat_t, vts_vobu_admap), "VOBU address map"}})
            if (U32(field) == 0)
                return Fail(std::string("it has no ") + what);
        ChapterTable(U32(offsetof(vtsi_mat_t, vts_ptt_srpt)) * kSector);
        ChainTable(U32(offsetof(vtsi_mat_t, vts_pgcit)) * kSector, "its program chain table");
        if (const uint32_t menus = U32(offsetof(vtsi_mat_t, vtsm_pgci_ut)))
            MenuTable(menus * kSector);
        if (const uint32_t maps = U32(offsetof(vtsi_mat_t, vts_tmapt)))
            TimeMaps(maps * kSector);
        if (const uint32_t cells = U32(offsetof(vtsi_mat_t, vtsm_c_adt)))
            CellAddresses(cells * kSector, "its menu cell address table");
        if (const uint32_t vobus = U32(offsetof(vtsi_mat_t, vtsm_vobu_admap)))
            VobuAddresses(vobus * kSector, "its menu VOBU address map");
        CellAddresses(U32(offsetof(vtsi_mat_t, vts_c_adt)) * kSector, "its cell address table");
        VobuAddresses(U32(offsetof(vtsi_mat_t, vts_vobu_admap)) * kSector, "its VOBU address map");
    }

private:
    // True when `length` bytes at `at` lie in the file; otherwise the fault names `what`.
    bool Need(uint64_t at, uint64_t length, const std::string& what)
    {
        if (!m_fault.empty())
            return false;
        if (at > m_usable || length > m_usable - at) {
            Fail(what + " at byte " + std::to_string(at) + " (" + std::to_string(length) +
                 " bytes) runs past the end of the file (" + std::to_string(m_usable) + " bytes in whole sectors)");
            return false;
        }
        return true;
    }
    void Fail(const std::string& fault)
    {
        if (m_fault.empty())
            m_fault = fault;
    }
    bool Identifier(const char* id)
    {
        if (std::memcmp(m_bytes.data(), id, 12) == 0)
            return true;
        Fail(std::string("its header is not marked ") + id);
        return false;
    }
    // Only after Need has taken the place.
    uint16_t U16(uint64_t at) const { return uint16_t((m_bytes[at] << 8) | m_bytes[at + 1]); }
    uint32_t U32(uint64_t at) const
    {
        return (uint32_t(m_bytes[at]) << 24) | (uint32_t(m_bytes[at + 1]) << 16) | (uint32_t(m_bytes[at + 2]) << 8) |
               m_bytes[at + 3];
    }
    // A table of `header` bytes whose header ends with the offset of its last byte: the size it
    // states, when it lies in the file; -1 otherwise.
    int64_t SizedTable(uint64_t at, uint64_t header, uint64_t lastByteAt, const std::string& what)
    {
        if (!Need(at, header, what))
            return -1;
        const uint64_t size = uint64_t(U32(at + lastByteAt)) + 1;
        if (size < header) {
            Fail(what + " at byte " + std::to_string(at) + " states a size of " + std::to_string(size) +
                 " bytes, less than its header");
            return -1;
        }
        return Need(at, size, what) ? int64_t(size) : -1;
    }

    void TitleTable(uint64_t at)
    {
        const int64_t size = SizedTable(at, TT_SRPT_SIZE, 4, "its title table");
        if (size < 0)
            return;
        const uint64_t titles = U16(at);
        if (titles == 0 || titles * sizeof(title_info_t) > uint64_t(size) - TT_SRPT_SIZE)
            Fail("its title table at byte " + std::to_string(at) + " lists " + std::to_string(titles) + " titles in " +
                 std::to_string(size) + " bytes");
    }

    void ParentalTable(uint64_t at)
    {
        const std::string what = "its parental table";
        if (!Need(at, PTL_MAIT_SIZE, what))
            return;
        const uint64_t countries = U16(at), sets = U16(at + 2);
        if (!Need(at + PTL_MAIT_SIZE, countries * PTL_MAIT_COUNTRY_SIZE, what + "'s countries"))
            return;
        for (uint64_t c = 0; c < countries; ++c) {
            const uint64_t start =
                U16(at + PTL_MAIT_SIZE + c * PTL_MAIT_COUNTRY_SIZE + offsetof(ptl_mait_country_t, pf_ptl_mai_start_byte));
            if (!Need(at + start, (sets + 1) * sizeof(pf_level_t), what + ", country " + std::to_string(c + 1)))
                return;
        }
    }

    void AttributeTable(uint64_t at)
    {
        const std::string what = "its title set attribute table";
        if (!Need(at, VTS_ATRT_SIZE, what))
            return;
        const uint64_t sets = U16(at);
        if (sets == 0)
            return Fail(what + " at byte " + std::to_string(at) + " lists no title set");
        if (!Need(at + VTS_ATRT_SIZE, sets * 4, what))
            return;
        for (uint64_t s = 0; s < sets; ++s)
            if (!Need(at + U32(at + VTS_ATRT_SIZE + s * 4), sizeof(vts_attributes_t),
                      what + ", title set " + std::to_string(s + 1)))
                return;
    }

    void ChapterTable(uint64_t at)
    {
        const std::string what = "its chapter table";
        const int64_t size = SizedTable(at, VTS_PTT_SRPT_SIZE, 4, what);
        if (size < 0)
            return;
        const uint64_t titles = U16(at);
        if (titles == 0 || titles * 4 > uint64_t(size) - VTS_PTT_SRPT_SIZE)
            return Fail(what + " at byte " + std::to_string(at) + " lists " + std::to_string(titles) + " titles in " +
                        std::to_string(size) + " bytes");
        for (uint64_t t = 0; t < titles; ++t) {
            // The title's chapters run to the next title's, the last title's to the table's end;
            // libdvdread counts a negative span as none, as signed 32-bit numbers.
            const uint32_t first = U32(at + VTS_PTT_SRPT_SIZE + t * 4);
            const uint32_t end = t + 1 < titles ? U32(at + VTS_PTT_SRPT_SIZE + (t + 1) * 4) : uint32_t(size);
            const int32_t span = int32_t(end - first);
            const uint64_t chapters = span > 0 ? uint64_t(span) / 4 : 0;
            if (chapters == 0)
                continue;
            const std::string title = what + ", title " + std::to_string(t + 1);
            if (first < VTS_PTT_SRPT_SIZE || uint64_t(first) + chapters * 4 > uint64_t(size))
                return Fail(title + ": its " + std::to_string(chapters) + " chapters at byte " + std::to_string(first) +
                            " lie outside the table's " + std::to_string(size) + " bytes");
            for (uint64_t c = 0; c < chapters; ++c) {
                const uint16_t pgcn = U16(at + first + c * 4), pgn = U16(at + first + c * 4 + 2);
                // libdvdread gives up on the whole file for numbers outside these, losing the table.
                if (pgcn == 0 || pgcn >= 1000 || pgn == 0 || pgn >= 100)
                    return Fail(title + ", chapter " + std::to_string(c + 1) + ": program " + std::to_string(pgn) +
                                " of program chain " + std::to_string(pgcn) + " is no program");
            }
        }
    }

    // A table of language units, each a table of program chains.
    void MenuTable(uint64_t at)
    {
        const std::string what = "its menu table";
        if (!Need(at, PGCI_UT_SIZE, what))
            return;
        const uint64_t units = U16(at);
        // libdvdread fails to read an empty list, and libdvdnav then drops the title set's
        // tables without freeing them.
        if (units == 0)
            return Fail(what + " at byte " + std::to_string(at) + " lists no language");
        if (!Need(at + PGCI_UT_SIZE, units * PGCI_LU_SIZE, what + "'s languages"))
            return;
        std::set<uint32_t> seen;   // units may share a table
        for (uint64_t u = 0; u < units && m_fault.empty(); ++u) {
            const uint32_t start = U32(at + PGCI_UT_SIZE + u * PGCI_LU_SIZE + 4);
            if (seen.insert(start).second)
                ChainTable(at + start, what + ", language " + std::to_string(u + 1));
        }
    }

    void ChainTable(uint64_t at, const std::string& what)
    {
        if (!Need(at, PGCIT_SIZE, what))
            return;
        const uint64_t chains = U16(at);
        if (!Need(at + PGCIT_SIZE, chains * PGCI_SRP_SIZE, what + "'s entries"))
            return;
        std::set<uint32_t> seen;   // entries may share a chain
        for (uint64_t c = 0; c < chains && m_fault.empty(); ++c) {
            const uint32_t start = U32(at + PGCIT_SIZE + c * PGCI_SRP_SIZE + 4);
            if (seen.insert(start).second)
                Chain(at + start, what + ", program chain " + std::to_string(c + 1));
        }
    }

    void Chain(uint64_t at, const std::string& what)
    {
        if (!Need(at, PGC_SIZE, what))
            return;
        const uint64_t programs = m_bytes[at + offsetof(pgc_t, nr_of_programs)];
        const uint64_t cells = m_bytes[at + offsetof(pgc_t, nr_of_cells)];
        if (const uint16_t commands = U16(at + offsetof(pgc_t, command_tbl_offset))) {
            if (!Need(at + commands, PGC_COMMAND_TBL_SIZE, what + ": its command table"))
                return;
            const uint64_t count = uint64_t(U16(at + commands)) + U16(at + commands + 2) + U16(at + commands + 4);
            if (!Need(at + commands + PGC_COMMAND_TBL_SIZE, count * COMMAND_DATA_SIZE,
                      what + ": its " + std::to_string(count) + " commands"))
                return;
        }
        const uint16_t map = U16(at + offsetof(pgc_t, program_map_offset));
        if (map && programs && !Need(at + map, programs, what + ": its program map"))
            return;
        const uint16_t playback = U16(at + offsetof(pgc_t, cell_playback_offset));
        if (playback && cells && !Need(at + playback, cells * sizeof(cell_playback_t), what + ": its cell table"))
            return;
        const uint16_t position = U16(at + offsetof(pgc_t, cell_position_offset));
        if (position && cells)
            Need(at + position, cells * sizeof(cell_position_t), what + ": its cell position table");
    }

    void TimeMaps(uint64_t at)
    {
        const std::string what = "its time map table";
        if (!Need(at, VTS_TMAPT_SIZE, what))
            return;
        const uint64_t maps = U16(at);
        if (maps == 0)
            return Fail(what + " at byte " + std::to_string(at) + " lists no map");
        if (!Need(at + VTS_TMAPT_SIZE, maps * 4, what + "'s entries"))
            return;
        for (uint64_t m = 0; m < maps; ++m) {
            const uint64_t map = at + U32(at + VTS_TMAPT_SIZE + m * 4);
            const std::string one = what + ", map " + std::to_string(m + 1);
            if (!Need(map, VTS_TMAP_SIZE, one) ||
                !Need(map + VTS_TMAP_SIZE, uint64_t(U16(map + offsetof(vts_tmap_t, nr_of_entries))) * sizeof(map_ent_t),
                      one + "'s entries"))
                return;
        }
    }

    void CellAddresses(uint64_t at, const std::string& what) { SizedTable(at, C_ADT_SIZE, 4, what); }
    void VobuAddresses(uint64_t at, const std::string& what) { SizedTable(at, VOBU_ADMAP_SIZE, 0, what); }

    std::span<const uint8_t> m_bytes;
    uint64_t m_usable;
    std::string m_fault;
};

} // namespace

std::string IfoFault(std::span<const uint8_t> bytes, int titleSet)
{
    Tables tables(bytes);
    if (titleSet == 0)
        tables.VideoManager();
    else
        tables.TitleSet();
    return tables.Fault();
}

std::string CheckIfoFile(const std::filesystem::path& file, int titleSet)
{
    const std::string name = file.filename().string();
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec)
        return name + ": " + ec.message();
    if (size > kMaxIfoBytes)
        return name + ": " + std::to_string(size) + " bytes, more than a disc's tables take (" +
               std::to_string(kMaxIfoBytes) + ")";
    std::vector<uint8_t> bytes(size_t(size), 0);
    std::ifstream in(file, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size())))
        return name + ": it cannot be read";
    std::string fault = IfoFault(bytes, titleSet);
    return fault.empty() ? fault : name + ": " + fault;
}

} // namespace platform::dvdnav
