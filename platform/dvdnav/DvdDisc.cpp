#include "platform/dvdnav/DvdDisc.h"

#include "platform/win/DebugLog.h"
#include "platform/win/Folders.h"
#include "platform/dshow/Locale.h"
#include "platform/dvdnav/IfoCheck.h"
#include "platform/dvdnav/PackParser.h"

#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
#include <dvdread/ifo_types.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <climits>
#include <map>
#include <set>
#include <tuple>

#include <stdlib.h>

namespace platform::dvdnav {

using namespace platform::dshow;

// What the disc check gathers and a disc keeps for its buttons (DvdDisc::Menus).
namespace disccheck {

// What every jump may land on, gathered from all the disc's tables.
struct DiscFacts {
    int titles = 0;
    bool firstPlay = false;
    bool managerMenus = false;          // the disc has menus
    uint32_t managerMenuIds = 0;        // bit n: menu n is in every language of them
    int managerChains = 0;              // chains in every language of them
    std::map<int, uint32_t> setMenuIds; // title sets that can be read and have menus
    std::set<std::pair<int, int>> titleEntries;   // (title set, title in set) of the title table
};

// A menu's program chain as a button's command meets it (Open copies it from the tables it
// checked): its counts, links and program map, and where its cells lie.
struct MenuChain {
    int programs = 0, cells = 0;
    uint16_t next = 0, previous = 0, up = 0;
    std::vector<uint8_t> programMap;
    std::vector<std::pair<uint32_t, uint32_t>> cellSectors;   // each cell's first and last sector
};

} // namespace disccheck

using disccheck::DiscFacts;
using disccheck::MenuChain;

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

// ---- The disc's navigation, checked before libdvdnav walks it ----
// libdvdnav trusts the program chains it is sent to: a program that starts at cell 0 or past
// the last cell, a cell block that is not one, a link to a program chain the table lacks ends
// in one of its assertions or a read through a null table; commands that jump round without
// playing anything loop inside it for ever. Whatever the disc's commands, the title table or a
// menu can reach (every program chain of every table), is checked here, and a disc that fails
// is refused before libdvdnav is given it.

// Where a command sends the navigation when it is run: nowhere (the next command runs), a
// program chain of the same table, playback (a cell plays, or the disc stops), or a place this
// check does not follow (another domain, a register's value decides).
struct Step {
    enum Kind { None, Chain, Plays, Unknown } kind = None;
    int chain = 0;
};

int Bits(const vm_cmd_t& c, int start, int count)
{
    // Bit 63 is the first byte's top bit, as the command set numbers them.
    uint64_t v = 0;
    for (uint8_t b : c.bytes)
        v = (v << 8) | b;
    return int((v >> (start + 1 - count)) & ((uint64_t(1) << count) - 1));
}

// A program chain's own links (LinkTopPGC, LinkNextPGC...) in terms of the table.
Step LinkOf(int linkop, int self, const pgc_t& pgc)
{
    switch (linkop) {
    case 9: return {Step::Chain, self};                         // top of this chain
    case 10: return pgc.next_pgc_nr ? Step{Step::Chain, pgc.next_pgc_nr} : Step{Step::Plays, 0};
    case 11: return pgc.prev_pgc_nr ? Step{Step::Chain, pgc.prev_pgc_nr} : Step{Step::Plays, 0};
    case 12: return pgc.goup_pgc_nr ? Step{Step::Chain, pgc.goup_pgc_nr} : Step{Step::Plays, 0};
    case 1: case 2: case 3: case 5: case 6: case 7:              // a cell or program of this chain
        return pgc.nr_of_programs > 0 && pgc.nr_of_cells > 0 ? Step{Step::Plays, 0} : Step{Step::Unknown, 0};
    default: return {Step::Unknown, 0};
    }
}

// What running a list of commands does, when nothing but the disc decides it.
Step RunCommands(const vm_cmd_t* cmds, int count, int self, const pgc_t& pgc)
{
    for (int i = 0; cmds && i < count; ++i) {
        const vm_cmd_t& c = cmds[i];
        const int type = Bits(c, 63, 3);
        const bool conditional = Bits(c, 54, 3) != 0;
        if (type == 0) {
            const int op = Bits(c, 51, 4);
            if (op == 0)
                continue;                                            // no operation
            if (op == 2 && !conditional)
                return {};                                           // break: the list ends
            return {Step::Unknown, 0};
        }
        if (type != 1 || conditional)
            return {Step::Unknown, 0};                               // registers decide
        if (Bits(c, 60, 1)) {
            const int op = Bits(c, 51, 4);
            return op == 1 ? Step{Step::Plays, 0} : Step{Step::Unknown, 0};   // exit stops the disc
        }
        switch (Bits(c, 51, 4)) {
        case 1: return LinkOf(Bits(c, 4, 5), self, pgc);
        case 4: return {Step::Chain, Bits(c, 14, 15)};
        case 5: case 6: case 7: return LinkOf(1, self, pgc);
        default: return {Step::Unknown, 0};
        }
    }
    return {};
}

// Where entering chain `n` (from 1) of the table leads without a cell played.
Step EnterChain(const pgcit_t& table, int n)
{
    const pgc_t& pgc = *table.pgci_srp[n - 1].pgc;
    const pgc_command_tbl_t* cmds = pgc.command_tbl;
    Step s = cmds ? RunCommands(cmds->pre_cmds, cmds->nr_of_pre, n, pgc) : Step{};
    if (s.kind != Step::None)
        return s;
    if (pgc.nr_of_programs > 0 && pgc.nr_of_cells > 0)
        return {Step::Plays, 0};
    s = cmds ? RunCommands(cmds->post_cmds, cmds->nr_of_post, n, pgc) : Step{};
    if (s.kind != Step::None)
        return s;
    // Falling off the end goes on in the next chain, or stops without one.
    return pgc.next_pgc_nr ? Step{Step::Chain, pgc.next_pgc_nr} : Step{Step::Plays, 0};
}

// Where a command list runs: libdvdnav asserts (ending the program) on links and jumps that a
// domain does not allow, on relative links past the first or last cell or program from where
// the list runs, and on menus or program chains a jump names that the disc lacks.
enum class Domain { FirstPlay, ManagerMenu, SetMenu, Title };
enum class List { Pre, Post, Cell, Button };   // a button's command runs while a cell of its menu plays

struct Scope {
    Domain domain;
    int set = 0;                        // the title set, 0: the disc's own tables
    int titlesInSet = -1;
    const DiscFacts* facts = nullptr;
};

// The menus (bit n: menu n) that every language of a menu table has, as libdvdnav finds them:
// the first chain whose entry names the menu, which must be marked an entry.
uint32_t MenuIds(const pgci_ut_t* menus)
{
    if (!menus || menus->nr_of_lus == 0 || !menus->lu)
        return 0;
    uint32_t all = 0xFFFF;
    for (int l = 0; l < menus->nr_of_lus; ++l) {
        const pgcit_t* table = menus->lu[l].pgcit;
        uint32_t ids = 0, seen = 0;
        for (int i = 0; table && table->pgci_srp && i < table->nr_of_pgci_srp; ++i) {
            const int id = table->pgci_srp[i].entry_id & 0x7F;
            if (id >= 16 || (seen & (1u << id)))
                continue;
            seen |= 1u << id;
            if (table->pgci_srp[i].entry_id & 0x80)
                ids |= 1u << id;
        }
        all &= ids;
    }
    return all;
}

int MenuChains(const pgci_ut_t* menus)
{
    if (!menus || menus->nr_of_lus == 0 || !menus->lu)
        return 0;
    int fewest = INT_MAX;
    for (int l = 0; l < menus->nr_of_lus; ++l)
        fewest = std::min(fewest, menus->lu[l].pgcit ? int(menus->lu[l].pgcit->nr_of_pgci_srp) : 0);
    return fewest;
}

// The program a cell (from 1) belongs to, 0 before the first program.
int ProgramOfCell(const pgc_t& pgc, int cell)
{
    int program = 0;
    for (int p = 0; p < pgc.nr_of_programs && pgc.program_map; ++p)
        if (pgc.program_map[p] <= cell)
            program = p + 1;
    return program;
}

// The fault of a link by sub-instruction (LinkTopC...LinkRSM) run from `list`: `cell` is the
// cell a cell command runs after or a button's menu plays (0 when no cell runs it), `program`
// the program libdvdnav counts itself in there.
std::string CheckSubLink(int op, List list, int cell, int program, const pgc_t& pgc)
{
    const bool inCell = list == List::Cell || list == List::Button;
    const auto relative = [&](const char* what) {
        return std::string("it links to the ") + what + (list == List::Pre ? " before any cell plays" : list == List::Post ? " after the last" : " of the first");
    };
    switch (op) {
    case 4: case 8: case 14: case 15: return "it is a link of no known kind";   // libdvdnav loops on it for ever
    case 1: return inCell ? std::string() : relative("cell");                    // the top of the cell
    case 2: return list == List::Post ? relative("next cell") : std::string();
    case 3: return inCell && cell >= 2 ? std::string() : relative("previous cell");
    case 5:
        // The top of the program libdvdnav counts itself in: one it has, or the end of the chain.
        if (list == List::Button && (program < 1 || program > pgc.nr_of_programs + 1))
            return "it links to the top of program " + std::to_string(program) + " of " + std::to_string(pgc.nr_of_programs);
        return {};
    case 6:
        if (list == List::Post || (list == List::Pre && pgc.nr_of_programs == 0) ||
            (list == List::Button && program > pgc.nr_of_programs))
            return relative("next program");
        return {};
    case 7: return inCell && program >= 2 ? std::string() : relative("previous program");
    case 10: return pgc.next_pgc_nr ? std::string() : "it links to the next program chain, which it has none of";
    case 11: return pgc.prev_pgc_nr ? std::string() : "it links to the previous program chain, which it has none of";
    case 12: return pgc.goup_pgc_nr ? std::string() : "it links to the program chain above, which it has none of";
    default: return {};
    }
}

std::string CheckLink(const vm_cmd_t& c, int op, List list, int cell, int program, const pgc_t& pgc, int chains,
                      const Scope& scope)
{
    switch (op) {
    case 1: return Bits(c, 4, 5) <= 16 ? CheckSubLink(Bits(c, 4, 5), list, cell, program, pgc) : std::string();
    case 4:
        if (Bits(c, 14, 15) < 1 || Bits(c, 14, 15) > chains)
            return "it links to program chain " + std::to_string(Bits(c, 14, 15)) + " of " + std::to_string(chains);
        return {};
    case 5: return scope.domain == Domain::Title ? std::string() : "it links to a chapter outside a title";
    case 6:
        if (Bits(c, 6, 7) < 1 || Bits(c, 6, 7) > pgc.nr_of_programs + 1)
            return "it links to program " + std::to_string(Bits(c, 6, 7)) + " of " + std::to_string(pgc.nr_of_programs);
        return {};
    case 7:
        if (Bits(c, 7, 8) < 1 || Bits(c, 7, 8) > pgc.nr_of_cells + 1)
            return "it links to cell " + std::to_string(Bits(c, 7, 8)) + " of " + std::to_string(pgc.nr_of_cells);
        return {};
    default: return {};
    }
}

std::string CheckJump(const vm_cmd_t& c, const Scope& scope)
{
    const DiscFacts& facts = *scope.facts;
    const Domain d = scope.domain;
    const bool menuOrFirst = d == Domain::ManagerMenu || d == Domain::FirstPlay;
    const auto managerMenu = [&](int menu) {
        return !facts.managerMenus || (facts.managerMenuIds & (1u << menu))
                   ? std::string()
                   : "it jumps to menu " + std::to_string(menu) + ", which the disc's menus lack";
    };
    const auto managerChain = [&](int pgcn) {
        return !facts.managerMenus || (pgcn >= 1 && pgcn <= facts.managerChains)
                   ? std::string()
                   : "it jumps to menu program chain " + std::to_string(pgcn) + " of " + std::to_string(facts.managerChains);
    };
    const auto setMenu = [&](int set, int menu) {
        const auto it = facts.setMenuIds.find(set);
        return it == facts.setMenuIds.end() || (it->second & (1u << menu))
                   ? std::string()
                   : "it jumps to menu " + std::to_string(menu) + " of title set " + std::to_string(set) + ", which lacks it";
    };
    const auto titleInSet = [&](int set, int title) {
        return facts.titleEntries.count({set, title})
                   ? std::string()
                   : "it jumps to title " + std::to_string(title) + " of title set " + std::to_string(set) +
                         ", which the disc's title table lacks";
    };
    switch (Bits(c, 51, 4)) {
    case 2:
        if (!menuOrFirst)
            return "it jumps to a title from inside a title set";
        if (Bits(c, 22, 7) < 1 || Bits(c, 22, 7) > facts.titles)
            return "it jumps to title " + std::to_string(Bits(c, 22, 7)) + " of " + std::to_string(facts.titles);
        return {};
    case 3:
    case 5:
        if (d != Domain::SetMenu && d != Domain::Title)
            return "it jumps to a title of its title set from outside one";
        if (scope.titlesInSet >= 0 && (Bits(c, 22, 7) < 1 || Bits(c, 22, 7) > scope.titlesInSet))
            return "it jumps to title " + std::to_string(Bits(c, 22, 7)) + " of the title set's " +
                   std::to_string(scope.titlesInSet);
        return titleInSet(scope.set, Bits(c, 22, 7));
    case 6:
        switch (Bits(c, 23, 2)) {
        case 0:
            if (d != Domain::ManagerMenu && d != Domain::SetMenu)
                return "it jumps to the first-play program from outside a menu";
            return facts.firstPlay ? std::string() : "it jumps to the first-play program, which the disc lacks";
        case 1:
            return d == Domain::Title ? "it jumps to the disc's menu from a title" : managerMenu(Bits(c, 19, 4));
        case 2: {
            const int set = Bits(c, 31, 8) ? Bits(c, 31, 8) : scope.set;
            if (Bits(c, 31, 8) == 0 && d != Domain::SetMenu)
                return "it jumps to its title set's menu from outside the title set's menus";
            if (Bits(c, 31, 8) != 0 && d == Domain::Title)
                return "it jumps to a title set's menu from a title";
            if (Bits(c, 31, 8) != 0 && d == Domain::SetMenu && Bits(c, 31, 8) != scope.set)
                return "it jumps to another title set's menu from a title set's menu";
            std::string fault = titleInSet(set, Bits(c, 39, 8));
            return fault.empty() ? setMenu(set, Bits(c, 19, 4)) : fault;
        }
        default:
            return d == Domain::Title ? "it jumps to the disc's menu from a title" : managerChain(Bits(c, 46, 15));
        }
    case 8:
        if (d != Domain::Title)
            return "it calls a menu from outside a title";
        switch (Bits(c, 23, 2)) {
        case 0: return facts.firstPlay ? std::string() : "it calls the first-play program, which the disc lacks";
        case 1: return managerMenu(Bits(c, 19, 4));
        case 2: return setMenu(scope.set, Bits(c, 19, 4));
        default: return managerChain(Bits(c, 46, 15));
        }
    default: return {};
    }
}

// The fault of one command list: a command libdvdnav cannot run (it ends the program on some,
// loops for ever on others), or a link or jump to a place the disc lacks. A button's command
// runs at `buttonCell` and `buttonProgram` of the chain.
std::string CheckCommands(const vm_cmd_t* cmds, int count, List list, const pgc_t& pgc, int chains, const Scope& scope,
                          int buttonCell = 0, int buttonProgram = 0)
{
    if (count > 0 && !cmds)
        return "its command table is missing";
    for (int i = 0; i < count; ++i) {
        const vm_cmd_t& c = cmds[i];
        // A cell command runs after the cells that name it; the first of them is where a
        // relative link has least room.
        int cell = list == List::Button ? buttonCell : 0;
        for (int k = 0; list == List::Cell && k < pgc.nr_of_cells && pgc.cell_playback && !cell; ++k)
            if (pgc.cell_playback[k].cell_cmd_nr == i + 1)
                cell = k + 1;
        const int program = list == List::Button ? buttonProgram : ProgramOfCell(pgc, cell);
        std::string fault;
        switch (Bits(c, 63, 3)) {
        case 0: break;
        case 1:
            fault = Bits(c, 60, 1) ? CheckJump(c, scope)
                                   : CheckLink(c, Bits(c, 51, 4), list, cell, program, pgc, chains, scope);
            break;
        case 2:
        case 3:
            if (Bits(c, 51, 4))
                fault = CheckLink(c, Bits(c, 51, 4), list, cell, program, pgc, chains, scope);
            break;
        case 4: case 5: case 6:
            if (Bits(c, 4, 5) <= 16)
                fault = CheckSubLink(Bits(c, 4, 5), list, cell, program, pgc);
            break;
        default: fault = "it is of no known kind"; break;
        }
        if (!fault.empty()) {
            if (list == List::Button)
                return fault;
            return std::string(list == List::Pre ? "pre-command " : list == List::Post ? "post-command " : "cell command ") +
                   std::to_string(i + 1) + ": " + fault;
        }
    }
    return {};
}

// The fault of one program chain of a table of `chains`; empty when it holds.
std::string CheckChain(const pgc_t* pgc, int chains, const Scope& scope, int64_t vobBlocks)
{
    if (!pgc)
        return "it cannot be read";
    if (pgc->nr_of_programs > pgc->nr_of_cells)
        return std::to_string(pgc->nr_of_programs) + " programs in " + std::to_string(pgc->nr_of_cells) + " cells";
    if (pgc->nr_of_programs > 0 && !pgc->program_map)
        return "its program map is missing";
    if (pgc->nr_of_cells > 0 && !pgc->cell_playback)
        return "its cell table is missing";
    for (int p = 0; p < pgc->nr_of_programs; ++p) {
        const int cell = pgc->program_map[p];
        const int before = p > 0 ? pgc->program_map[p - 1] : 0;
        if (cell < 1 || cell > pgc->nr_of_cells || cell <= before)
            return "program " + std::to_string(p + 1) + " starts at cell " + std::to_string(cell) + " of " +
                   std::to_string(pgc->nr_of_cells);
    }
    bool inBlock = false;
    for (int c = 0; c < pgc->nr_of_cells; ++c) {
        const cell_playback_t& cp = pgc->cell_playback[c];
        const std::string cell = "cell " + std::to_string(c + 1);
        // An angle block: a first cell, cells in it, a last cell, all of the angle type.
        const bool ok = cp.block_mode == BLOCK_MODE_NOT_IN_BLOCK ? cp.block_type == BLOCK_TYPE_NONE && !inBlock
                        : cp.block_mode == BLOCK_MODE_FIRST_CELL ? cp.block_type == BLOCK_TYPE_ANGLE_BLOCK && !inBlock
                                                                 : cp.block_type == BLOCK_TYPE_ANGLE_BLOCK && inBlock;
        if (!ok)
            return cell + " is in no sound angle block";
        inBlock = cp.block_mode == BLOCK_MODE_FIRST_CELL || cp.block_mode == BLOCK_MODE_IN_BLOCK;
        if (cp.first_sector > cp.last_vobu_start_sector || cp.last_vobu_start_sector > cp.last_sector)
            return cell + "'s sectors are out of order";
        // libdvdnav reads a cell's blocks without asking whether its VOB is there.
        if (int64_t(cp.last_sector) >= vobBlocks)
            return cell + " points past its VOB";
        if (cp.cell_cmd_nr && (!pgc->command_tbl || cp.cell_cmd_nr > pgc->command_tbl->nr_of_cell))
            return cell + "'s command is not in the table";
    }
    if (inBlock)
        return "its last angle block has no end";
    for (uint16_t link : {pgc->next_pgc_nr, pgc->prev_pgc_nr, pgc->goup_pgc_nr})
        if (link > chains)
            return "it links to program chain " + std::to_string(link) + " of " + std::to_string(chains);
    if (const pgc_command_tbl_t* t = pgc->command_tbl) {
        if (int(t->nr_of_pre) + t->nr_of_post + t->nr_of_cell > 255)
            return "its command table holds " + std::to_string(int(t->nr_of_pre) + t->nr_of_post + t->nr_of_cell) +
                   " commands";
        for (const auto& [kind, list, count] :
             {std::tuple{List::Pre, t->pre_cmds, t->nr_of_pre}, std::tuple{List::Post, t->post_cmds, t->nr_of_post},
              std::tuple{List::Cell, t->cell_cmds, t->nr_of_cell}}) {
            std::string fault = CheckCommands(list, count, kind, *pgc, chains, scope);
            if (!fault.empty())
                return fault;
        }
    }
    return {};
}

// The fault of a table of program chains (`what` names it), empty when every chain holds and
// entering none of them loops for ever.
std::string CheckTable(const pgcit_t* table, const std::string& what, const Scope& scope, int64_t vobBlocks)
{
    if (!table)
        return {};
    const int n = table->nr_of_pgci_srp;
    if (n > 0 && !table->pgci_srp)
        return what + ": its program chains cannot be read";
    for (int i = 0; i < n; ++i) {
        std::string fault = CheckChain(table->pgci_srp[i].pgc, n, scope, vobBlocks);
        if (!fault.empty())
            return what + ", program chain " + std::to_string(i + 1) + ": " + fault;
    }
    // Entering a chain runs at most one step per chain before a cell plays, unless the steps
    // come round again: then nothing but the disc decides, and it never plays.
    for (int start = 1; start <= n; ++start) {
        int at = start;
        for (int steps = 0; steps <= n; ++steps) {
            const Step s = EnterChain(*table, at);
            if (s.kind != Step::Chain || s.chain < 1 || s.chain > n) {
                at = 0;
                break;
            }
            at = s.chain;
        }
        if (at != 0)
            return what + ", program chain " + std::to_string(start) +
                   ": its commands jump round in a loop that never plays anything";
    }
    return {};
}

std::string CheckMenus(const pgci_ut_t* menus, const std::string& what, const Scope& scope, int64_t vobBlocks)
{
    if (!menus)
        return {};
    if (menus->nr_of_lus > 0 && !menus->lu)
        return what + ": its menus cannot be read";
    for (int l = 0; l < menus->nr_of_lus; ++l) {
        std::string fault = CheckTable(menus->lu[l].pgcit, what + " menus", scope, vobBlocks);
        if (!fault.empty())
            return fault;
        // libdvdnav asserts that the first chain naming a menu is marked an entry.
        const pgcit_t* table = menus->lu[l].pgcit;
        uint32_t seen = 0;
        for (int i = 0; table && i < table->nr_of_pgci_srp; ++i) {
            const int id = table->pgci_srp[i].entry_id & 0x7F;
            if (id >= 2 && id <= 7 && !(seen & (1u << id)) && !(table->pgci_srp[i].entry_id & 0x80))
                return what + " menus, program chain " + std::to_string(i + 1) + ": it names menu " +
                       std::to_string(id) + " without being an entry";
            if (id < 32)
                seen |= 1u << id;
        }
    }
    return {};
}

// The fault of a title set's tables of chapters, chains and menus.
std::string CheckTitleSet(const ifo_handle_t& vts, int set, const DiscFacts& facts, int64_t menuBlocks, int64_t titleBlocks)
{
    const std::string what = "title set " + std::to_string(set);
    const int inSet = vts.vts_ptt_srpt ? vts.vts_ptt_srpt->nr_of_srpts : 0;
    if (vts.vts_ptt_srpt && inSet > 0 && !vts.vts_ptt_srpt->title)
        return what + ": its chapters cannot be read";
    const pgcit_t* chains = vts.vts_pgcit;
    for (int t = 0; t < inSet; ++t) {
        const ttu_t& parts = vts.vts_ptt_srpt->title[t];
        if (parts.nr_of_ptts > 0 && !parts.ptt)
            return what + ", title " + std::to_string(t + 1) + ": its chapters cannot be read";
        for (int p = 0; p < parts.nr_of_ptts; ++p) {
            const int pgcn = parts.ptt[p].pgcn, pgn = parts.ptt[p].pgn;
            const pgc_t* pgc = chains && pgcn >= 1 && pgcn <= chains->nr_of_pgci_srp && chains->pgci_srp
                                   ? chains->pgci_srp[pgcn - 1].pgc
                                   : nullptr;
            if (!pgc || pgn < 1 || pgn > pgc->nr_of_programs)
                return what + ", title " + std::to_string(t + 1) + ": chapter " + std::to_string(p + 1) +
                       " is program " + std::to_string(pgn) + " of program chain " + std::to_string(pgcn) +
                       ", which the title set lacks";
        }
    }
    // A title's cells past the end of its VOBs refuse that title (ReadTitle): reads there fail
    // as read errors. Without any title VOB libdvdnav would read through no file at all.
    std::string fault = CheckTable(chains, what, Scope{Domain::Title, set, inSet, &facts}, titleBlocks > 0 ? INT64_MAX : 0);
    if (fault.empty())
        fault = CheckMenus(vts.pgci_ut, what, Scope{Domain::SetMenu, set, inSet, &facts}, menuBlocks);
    return fault;
}

// One table of chains per language of a menu table.
std::vector<std::vector<MenuChain>> MenuTables(const pgci_ut_t* menus)
{
    std::vector<std::vector<MenuChain>> tables;
    for (int l = 0; menus && menus->lu && l < menus->nr_of_lus; ++l) {
        std::vector<MenuChain> table;
        const pgcit_t* t = menus->lu[l].pgcit;
        for (int i = 0; t && t->pgci_srp && i < t->nr_of_pgci_srp; ++i) {
            MenuChain m;
            if (const pgc_t* pgc = t->pgci_srp[i].pgc) {
                m.programs = pgc->nr_of_programs;
                m.cells = pgc->nr_of_cells;
                m.next = pgc->next_pgc_nr;
                m.previous = pgc->prev_pgc_nr;
                m.up = pgc->goup_pgc_nr;
                if (pgc->program_map)
                    m.programMap.assign(pgc->program_map, pgc->program_map + pgc->nr_of_programs);
                for (int c = 0; pgc->cell_playback && c < pgc->nr_of_cells; ++c)
                    m.cellSectors.emplace_back(uint32_t(pgc->cell_playback[c].first_sector),
                                               uint32_t(pgc->cell_playback[c].last_sector));
            }
            table.push_back(std::move(m));
        }
        tables.push_back(std::move(table));
    }
    return tables;
}

} // namespace

// What a menu button's command is checked against: the facts of the disc check and the menus.
struct DvdDisc::Menus {
    struct Set {
        int titlesInSet = -1;
        std::vector<std::vector<MenuChain>> tables;
    };
    DiscFacts facts;
    std::map<int, Set> sets;   // 0: the disc's own menus
};

// A private folder of links to a disc's files, some of them replaced: libdvdread finds those
// under the names of the others, or not at all.
class DvdDisc::LinkFolder {
public:
    // `replaced`: a file of the disc and what stands in for it, nothing when it is empty.
    static std::unique_ptr<LinkFolder> Make(const std::filesystem::path& videoTs,
                                            const std::map<std::filesystem::path, std::filesystem::path>& replaced,
                                            std::string* error)
    {
        namespace fs = std::filesystem;
        const fs::path temp = platform::win::GetFolder(platform::win::Folder::Temp);
        platform::win::CreateFolder(temp);
        std::string name = (temp / "zorvan-dvd-XXXXXX").string();
        if (!mkdtemp(name.data())) {   // 0700, a name of its own
            *error = temp.string() + ": " + std::strerror(errno);
            return nullptr;
        }
        std::unique_ptr<LinkFolder> links(new LinkFolder(name));
        std::error_code ec;
        fs::create_directory(links->VideoTs(), ec);
        for (const auto& entry : fs::directory_iterator(videoTs, ec)) {
            fs::path target = entry.path();
            if (const auto r = replaced.find(entry.path()); r != replaced.end())
                target = r->second;
            if (target.empty())
                continue;
            fs::create_symlink(fs::absolute(target), links->VideoTs() / entry.path().filename(), ec);
            if (ec) {
                *error = entry.path().string() + ": " + ec.message();
                return nullptr;
            }
        }
        if (ec) {
            *error = videoTs.string() + ": " + ec.message();
            return nullptr;
        }
        return links;
    }
    ~LinkFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }
    std::filesystem::path VideoTs() const { return m_root / "VIDEO_TS"; }

private:
    explicit LinkFolder(std::filesystem::path root) : m_root(std::move(root)) {}
    std::filesystem::path m_root;
};

DvdDisc::~DvdDisc() = default;

namespace {

// The title set whose IFO or BUP file `upper` (the name in capitals) is, 0 for the disc's own;
// -1 for any other file.
int TableFileSet(const std::string& upper)
{
    if (upper == "VIDEO_TS.IFO" || upper == "VIDEO_TS.BUP")
        return 0;
    if (upper.size() == 12 && upper.compare(0, 4, "VTS_") == 0 && std::isdigit(static_cast<unsigned char>(upper[4])) &&
        std::isdigit(static_cast<unsigned char>(upper[5])) && upper.compare(6, 3, "_0.") == 0 &&
        (upper.compare(9, 3, "IFO") == 0 || upper.compare(9, 3, "BUP") == 0)) {
        const int set = (upper[4] - '0') * 10 + (upper[5] - '0');
        return set >= 1 ? set : -1;
    }
    return -1;
}

// The blocks of a title set's (0: the disc's) menu or title VOBs; 0 when there are none.
int64_t VobBlocks(dvd_reader_t* dvd, int set, dvd_read_domain_t domain)
{
    dvd_file_t* f = DVDOpenFile(dvd, set, domain);
    if (!f)
        return 0;
    const ssize_t blocks = DVDFileSize(f);
    DVDCloseFile(f);
    return blocks > 0 ? int64_t(blocks) : 0;
}

// A cell's time as the disc writes it: binary-coded decimal, frames at the rate of the top bits.
bool IsPlayingTime(const dvd_time_t& t)
{
    for (uint8_t v : {t.hour, t.minute, t.second, uint8_t(t.frame_u & 0x3F)})
        if ((v >> 4) > 9 || (v & 0x0F) > 9)
            return false;
    return Bcd(t.minute) < 60 && Bcd(t.second) < 60;
}

// How long a cell's pictures last, from its last VOBU's navigation pack (its time into the cell
// and its length); -1 when that pack cannot be read.
int64_t CellLengthOfItsVideo(dvd_file_t* vobs, const cell_playback_t& cp)
{
    uint8_t block[DVD_VIDEO_LB_LEN];
    if (!vobs || DVDReadBlocks(vobs, int(cp.last_vobu_start_sector), 1, block) != 1)
        return -1;
    int64_t start = 0, end = 0;
    uint32_t e = 0;
    if (!VobuTimes(block, sizeof block, &start, &end, &e) || end < start)
        return -1;
    const dvd_time_t elapsed{uint8_t(e >> 24), uint8_t(e >> 16), uint8_t(e >> 8), uint8_t(e)};
    if (!IsPlayingTime(elapsed))
        return -1;
    return DvdDisc::PlaybackTime(elapsed.hour, elapsed.minute, elapsed.second, elapsed.frame_u) + (end - start);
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

    // Cells and their sizes and times against the VOBs.
    struct FileCloser {
        void operator()(dvd_file_t* f) const { DVDCloseFile(f); }
    };
    const std::unique_ptr<dvd_file_t, FileCloser> vobs(DVDOpenFile(dvd, t.titleSet, DVD_READ_TITLE_VOBS));
    const ssize_t vobBlocks = vobs ? DVDFileSize(vobs.get()) : 0;
    int64_t at = 0;
    for (int c = 0; c < pgc->nr_of_cells; ++c) {
        const cell_playback_t& cp = pgc->cell_playback[c];
        const std::string name = "cell " + std::to_string(c + 1);
        DvdCell cell;
        cell.firstSector = cp.first_sector;
        cell.lastSector = cp.last_sector;
        cell.start = at;
        if (!IsPlayingTime(cp.playback_time)) {
            fault = name + "'s playing time is no time";
            return false;
        }
        cell.length = DvdDisc::PlaybackTime(cp.playback_time.hour, cp.playback_time.minute, cp.playback_time.second,
                                            cp.playback_time.frame_u);
        if (cell.lastSector < cell.firstSector || vobBlocks <= 0 || cell.lastSector >= uint64_t(vobBlocks)) {
            fault = name + " points past the title's VOBs";
            return false;
        }
        // A time the cell's pictures do not fill would have the title's length, its seeks and its
        // progress taken from the table alone. Encoders round cell times; a second and a tenth
        // more than the pictures is what a sound disc never needs.
        const int64_t video = CellLengthOfItsVideo(vobs.get(), cp);
        if (video >= 0 && cell.length > video + std::max<int64_t>(90000, video / 10)) {
            fault = name + " lasts " + std::to_string(cell.length / 90000) + " s by the disc's table, its pictures " +
                    std::to_string(video / 90000) + " s";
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
    // libdvdread opens the files with a blocking open: a pipe named like one of the disc's files
    // would hold it there for ever, and a device or a folder is no disc file either.
    std::map<int, std::vector<fs::path>> tables;   // the IFO and BUP files of each title set, 0: the disc's
    for (const auto& entry : fs::directory_iterator(videoTs, ec)) {
        std::string name = entry.path().filename().string();
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::toupper(c)); });
        const std::string ext = name.size() > 4 ? name.substr(name.size() - 4) : std::string();
        if (ext != ".IFO" && ext != ".BUP" && ext != ".VOB")
            continue;
        std::error_code statError;
        const fs::file_status st = fs::status(entry.path(), statError);
        if (st.type() != fs::file_type::regular && st.type() != fs::file_type::block)
            return fail(VFW_E_INVALID_FILE_FORMAT, entry.path().filename().string() + " is not a regular file");
        const int set = TableFileSet(name);
        if (set >= 0)
            tables[set].push_back(entry.path());
    }
    // libdvdread's IFO reader (libdvdnav's too) trusts the files' sizes and offsets: every IFO it
    // may open, and the backup copy it falls back on, is checked before it is given any. A
    // damaged copy is kept from both libraries (they are given a folder without it), so they take
    // the sound one, or find the title set missing, whatever a title or a menu leads them to.
    std::map<int, std::string> damagedSets;   // no sound copy: why
    std::map<fs::path, fs::path> replaced;      // a damaged copy: the sound one, or empty
    for (const auto& [set, files] : tables) {
        std::string fault;
        std::vector<fs::path> damaged;
        fs::path sound;
        for (const fs::path& file : files) {
            std::string why = CheckIfoFile(file, set);
            if (why.empty()) {
                sound = file;
                continue;
            }
            platform::win::DebugLog(1, kLogCategory, "DVD %s: %s\n", folder.c_str(), why.c_str());
            damaged.push_back(file);
            if (fault.empty())
                fault = why;
        }
        if (sound.empty() && set == 0)
            return fail(VFW_E_INVALID_FILE_FORMAT, "the disc's navigation is damaged: " + fault);
        if (sound.empty())
            damagedSets[set] = fault;
        // libdvdnav opens the IFO itself, never its backup: a sound backup stands in under both names.
        for (const fs::path& file : damaged)
            replaced[file] = sound;
    }
    std::unique_ptr<LinkFolder> links;
    if (!replaced.empty()) {
        std::string why;
        links = LinkFolder::Make(videoTs, replaced, &why);
        if (!links)
            return fail(E_FAIL, "the disc's damaged tables cannot be set aside: " + why);
    }
    const std::string readFolder = links ? links->VideoTs().string() : videoTs.string();
    ReaderPtr dvd(OpenReader(readFolder));
    if (!dvd)
        return fail(VFW_E_INVALID_FILE_FORMAT, "libdvdread cannot open the folder");
    IfoPtr vmg(ifoOpen(dvd.get(), 0));
    if (!vmg || !vmg->tt_srpt || !vmg->tt_srpt->title)
        return fail(VFW_E_INVALID_FILE_FORMAT, "VIDEO_TS.IFO cannot be read");
    auto disc = std::make_unique<DvdDisc>();
    disc->m_folder = videoTs.string();
    disc->m_readFolder = readFolder;
    disc->m_links = std::move(links);
    unsigned char md5[16] = {};
    if (DVDDiscID(dvd.get(), md5) == 0)
        for (int b = 7; b >= 0; --b)
            disc->m_discId = (disc->m_discId << 8) | md5[b];
    disc->m_hasMenus = vmg->pgci_ut && vmg->pgci_ut->nr_of_lus > 0;
    const tt_srpt_t* titles = vmg->tt_srpt;
    std::vector<IfoPtr> sets(size_t(vmg->vmgi_mat ? vmg->vmgi_mat->vmg_nr_of_title_sets : 0) + 1);
    // Everything libdvdnav may be sent to, before it is given the disc.
    {
        const int titleCount = titles->nr_of_srpts;
        std::string fault;
        for (int n = 1; n <= titleCount && fault.empty(); ++n) {
            const title_info_t& ti = titles->title[n - 1];
            if (ti.title_set_nr < 1 || size_t(ti.title_set_nr) >= sets.size())
                fault = "title " + std::to_string(n) + " is in title set " + std::to_string(ti.title_set_nr) +
                        ", which the disc lacks";
        }
        DiscFacts facts;
        facts.titles = titleCount;
        facts.firstPlay = vmg->first_play_pgc != nullptr;
        facts.managerMenus = vmg->pgci_ut && vmg->pgci_ut->nr_of_lus > 0;
        facts.managerMenuIds = MenuIds(vmg->pgci_ut);
        facts.managerChains = MenuChains(vmg->pgci_ut);
        for (int n = 1; n <= titleCount; ++n)
            facts.titleEntries.insert({titles->title[n - 1].title_set_nr, titles->title[n - 1].vts_ttn});
        for (size_t set = 1; set < sets.size(); ++set) {
            if (!damagedSets.count(int(set)))
                sets[set].reset(ifoOpen(dvd.get(), int(set)));
            if (sets[set] && sets[set]->pgci_ut && sets[set]->pgci_ut->nr_of_lus > 0)
                facts.setMenuIds[int(set)] = MenuIds(sets[set]->pgci_ut);
        }
        if (fault.empty() && vmg->first_play_pgc) {
            fault = CheckChain(vmg->first_play_pgc, 0, Scope{Domain::FirstPlay, 0, -1, &facts},
                               VobBlocks(dvd.get(), 0, DVD_READ_MENU_VOBS));
            if (fault.empty() && vmg->first_play_pgc->nr_of_cells == 0) {
                // The first-play chain stands alone: a link of its own can only come back to it.
                const pgc_command_tbl_t* c = vmg->first_play_pgc->command_tbl;
                if (c && c->nr_of_pre > 0 && Bits(c->pre_cmds[0], 63, 3) == 1 && Bits(c->pre_cmds[0], 54, 3) == 0 &&
                    !Bits(c->pre_cmds[0], 60, 1) && Bits(c->pre_cmds[0], 51, 4) == 1 && Bits(c->pre_cmds[0], 4, 5) == 9)
                    fault = "its commands jump round in a loop that never plays anything";
            }
            if (!fault.empty())
                fault = "the first-play program chain: " + fault;
        }
        if (fault.empty())
            fault = CheckMenus(vmg->pgci_ut, "the disc", Scope{Domain::ManagerMenu, 0, -1, &facts},
                               VobBlocks(dvd.get(), 0, DVD_READ_MENU_VOBS));
        for (size_t set = 1; set < sets.size() && fault.empty(); ++set) {
            if (sets[set])
                fault = CheckTitleSet(*sets[set], int(set), facts, VobBlocks(dvd.get(), int(set), DVD_READ_MENU_VOBS),
                                      VobBlocks(dvd.get(), int(set), DVD_READ_TITLE_VOBS));
            for (int n = 1; n <= titleCount && fault.empty() && sets[set]; ++n) {
                const title_info_t& ti = titles->title[n - 1];
                const int inSet = sets[set]->vts_ptt_srpt ? sets[set]->vts_ptt_srpt->nr_of_srpts : 0;
                if (ti.title_set_nr == set && (ti.vts_ttn < 1 || ti.vts_ttn > inSet))
                    fault = "title " + std::to_string(n) + " is title " + std::to_string(ti.vts_ttn) + " of title set " +
                            std::to_string(set) + ", which has " + std::to_string(inSet);
            }
        }
        if (!fault.empty())
            return fail(VFW_E_INVALID_FILE_FORMAT, "the disc's navigation is damaged: " + fault);
        auto menus = std::make_unique<Menus>();
        menus->facts = facts;
        if (vmg->pgci_ut)
            menus->sets[0].tables = MenuTables(vmg->pgci_ut);
        for (size_t set = 1; set < sets.size(); ++set)
            if (sets[set] && sets[set]->pgci_ut) {
                Menus::Set& m = menus->sets[int(set)];
                m.titlesInSet = sets[set]->vts_ptt_srpt ? sets[set]->vts_ptt_srpt->nr_of_srpts : 0;
                m.tables = MenuTables(sets[set]->pgci_ut);
            }
        disc->m_menus = std::move(menus);
    }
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
            if (vts && vts->pgci_ut && vts->pgci_ut->nr_of_lus > 0)
                disc->m_hasMenus = true;
            const auto damaged = damagedSets.find(t.titleSet);
            if (damaged != damagedSets.end())
                fault = "the title set's tables are damaged: " + damaged->second;
            else if (!vts)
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

std::string DvdDisc::WhyNotPlayable(const std::string& reference)
{
    std::string folder = reference;
    int title = 0;
    const size_t bar = reference.rfind('|');
    if (bar != std::string::npos && bar > 0) {
        const std::string number = reference.substr(bar + 1);
        if (!number.empty() && number.size() <= 2 && std::all_of(number.begin(), number.end(), ::isdigit)) {
            folder = reference.substr(0, bar);
            title = std::stoi(number);
        }
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        return {};
    std::unique_ptr<DvdDisc> disc;
    std::string why;
    if (FAILED(Open(folder, disc, &why)))
        return "the disc " + folder + " cannot be played: " + why;
    if (title == 0)
        return {};
    const DvdTitleInfo* info = disc->Title(title);
    if (!info)
        return "the disc " + folder + " has no title " + std::to_string(title);
    if (info->broken)
        return "title " + std::to_string(title) + " of " + folder + " cannot be played: " + info->fault;
    return {};
}

int DvdDisc::TitleLeadingToMenu(int menu) const
{
    if (!m_menus || menu < 2 || menu > 7)
        return 0;
    for (const DvdTitleInfo& t : m_titles) {
        if (t.broken)
            continue;
        if (menu == 2 ? (m_menus->facts.managerMenuIds & (1u << menu)) != 0
                      : m_menus->facts.setMenuIds.count(t.titleSet) &&
                            (m_menus->facts.setMenuIds.at(t.titleSet) & (1u << menu)) != 0)
            return t.number;
    }
    return 0;
}

std::string DvdDisc::ButtonFault(const uint8_t* command, const MenuPlace& place) const
{
    vm_cmd_t cmd;
    std::memcpy(cmd.bytes, command, sizeof cmd.bytes);
    const auto set = m_menus ? m_menus->sets.find(place.titleSet) : decltype(m_menus->sets)::const_iterator();
    if (!m_menus || set == m_menus->sets.end())
        return place.titleSet ? "title set " + std::to_string(place.titleSet) + " has no menus"
                              : std::string("the disc has no menus of its own");
    const Scope scope{place.titleSet ? Domain::SetMenu : Domain::ManagerMenu, place.titleSet, set->second.titlesInSet,
                      &m_menus->facts};
    const auto check = [&](const MenuChain* chain, int chains) {
        pgc_t pgc{};
        if (chain) {
            pgc.nr_of_programs = uint8_t(chain->programs);
            pgc.nr_of_cells = uint8_t(chain->cells);
            pgc.next_pgc_nr = chain->next;
            pgc.prev_pgc_nr = chain->previous;
            pgc.goup_pgc_nr = chain->up;
            pgc.program_map = chain->programMap.size() == size_t(chain->programs)
                                  ? const_cast<uint8_t*>(chain->programMap.data())
                                  : nullptr;
        }
        return CheckCommands(&cmd, 1, List::Button, pgc, chains, scope, place.cell, place.program);
    };
    bool found = false;
    for (const auto& table : set->second.tables)
        for (size_t i = 0; i < table.size(); ++i) {
            const MenuChain& chain = table[i];
            const bool here = place.chain ? int(i) + 1 == place.chain
                                          : place.cell >= 1 && size_t(place.cell) <= chain.cellSectors.size() &&
                                                place.navSector >= chain.cellSectors[size_t(place.cell - 1)].first &&
                                                place.navSector <= chain.cellSectors[size_t(place.cell - 1)].second;
            if (!here)
                continue;
            found = true;
            std::string fault = check(&chain, int(table.size()));
            if (!fault.empty())
                return fault;
        }
    // A pack in none of the menus' cells (it names another sector): only a command that needs
    // no chain of them runs.
    return found ? std::string() : check(nullptr, 0);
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
