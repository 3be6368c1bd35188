#pragma once
// A bound on the disc commands one call into libdvdnav may run.
//
// libdvdnav runs a disc's navigation commands inside the call that leads to them: a cell's or a
// program chain's end inside dvdnav_get_next_block, a title's pre-commands inside
// dvdnav_title_play, a button's inside dvdnav_button_activate. Commands that link round among
// program chains without playing a cell, for register values only a running disc reaches (so
// no check of the tables can rule them out), would keep it inside that call for ever.
//
// libdvdnav is linked statically with its command evaluator wrapped (CMakeLists.txt): every list
// of commands it is about to run is counted against the budget that lives on the calling
// thread. Past the limit the list is not run; libdvdnav is told the disc's Exit command came
// instead, so it stops (DVDNAV_STOP follows) and the call returns.
//
// Contract
// - One budget per thread at a time is counted (a nested one takes over until it ends); with no
//   budget alive, commands run uncounted.
// - Not copyable; lives on the stack around the libdvdnav call it bounds.
namespace platform::dvdnav {

class CommandBudget {
public:
    // A disc's menus run a few dozen commands between two cells; a loop runs this many in a
    // few milliseconds.
    static constexpr long kCommandsPerStep = 100000;

    explicit CommandBudget(long limit = kCommandsPerStep);
    ~CommandBudget();
    CommandBudget(const CommandBudget&) = delete;
    CommandBudget& operator=(const CommandBudget&) = delete;

    // Whether the call ran out of commands and was stopped.
    bool Exceeded() const { return m_exceeded; }
    long Commands() const { return m_commands; }

    // Counts `count` commands on this thread's budget; false when they would exceed it.
    static bool Spend(long count);

private:
    long m_limit;
    long m_commands = 0;
    bool m_exceeded = false;
    CommandBudget* m_outer;
};

} // namespace platform::dvdnav
