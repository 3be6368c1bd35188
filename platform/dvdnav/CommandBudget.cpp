#include "platform/dvdnav/CommandBudget.h"

#include <dvdread/ifo_types.h>

#include <cstdint>

namespace platform::dvdnav {

namespace {

thread_local CommandBudget* t_budget = nullptr;

} // namespace

CommandBudget::CommandBudget(long limit) : m_limit(limit), m_outer(t_budget)
{
    t_budget = this;
}

CommandBudget::~CommandBudget()
{
    t_budget = m_outer;
}

bool CommandBudget::Spend(long count)
{
    CommandBudget* budget = t_budget;
    if (!budget)
        return true;
    if (budget->m_exceeded)
        return false;
    budget->m_commands += count > 0 ? count : 1;
    if (budget->m_commands > budget->m_limit)
        budget->m_exceeded = true;
    return !budget->m_exceeded;
}

} // namespace platform::dvdnav

// libdvdnav's command evaluator and its link record (its private decoder.h): the link kinds
// are numbered as the disc's link sub-instructions, Exit after them.
namespace {

struct LinkValues {
    int command;
    uint16_t data1, data2, data3;
};
constexpr int kLinkExit = 21;

} // namespace

extern "C" int32_t __real_vmEval_CMD(vm_cmd_t commands[], int32_t count, void* registers, LinkValues* link);

// Every command list libdvdnav runs comes through here (the linker's --wrap=vmEval_CMD).
extern "C" int32_t __wrap_vmEval_CMD(vm_cmd_t commands[], int32_t count, void* registers, LinkValues* link)
{
    if (!platform::dvdnav::CommandBudget::Spend(count)) {
        *link = LinkValues{kLinkExit, 0, 0, 0};
        return 1;   // a link: libdvdnav follows it and stops
    }
    return __real_vmEval_CMD(commands, count, registers, link);
}
