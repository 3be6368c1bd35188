#pragma once
// The library database's schema (version 104) and its upgrade steps, as SQL texts.
//
// The texts are what a new database stores in sqlite_master; a golden copy in the tests
// pins them, so a change here is a schema change and needs a new upgrade step.
#include <cstdint>
#include <span>

namespace library::schema {

struct Table {
    const char* name;
    const char* sql;
};

// The eleven tables in the order they are created.
std::span<const Table> Tables();
// The trigger that removes a smart playlist's rules with its row.
const char* Trigger();
// The eight index statements, run as one text.
const char* Indexes();

// One historic upgrade: the statements that turn version `from` into the next shape. Each
// statement runs on its own and its failure is ignored (the object may be gone already).
struct UpgradeStep {
    int32_t from;
    std::span<const char* const> statements;
};
std::span<const UpgradeStep> UpgradeSteps();

} // namespace library::schema
