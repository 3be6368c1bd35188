#pragma once
// A ZORVAN_ROOT sandbox for the engine: fresh registry hives and a system folder holding the
// build's stand-in files, so every test sees a machine of its own.
#include "tests/support/TestSupport.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace enginetest {

class EngineSandbox {
public:
    EngineSandbox();
    const std::filesystem::path& path() const { return m_root.path(); }
    std::filesystem::path SystemFolder() const { return m_root.path() / "System32"; }

private:
    zorvan::test::TempRoot m_root;
};

// Writes `file` as a small ELF file whose version section names `version` ("a.b.c.d") as its
// file and product version. False (with the reason) when objcopy is missing or fails.
bool MakeVersionedFile(const std::filesystem::path& file, const std::string& version, std::string* why = nullptr);

// The product version of this test program (what the installed filters' server file reports).
std::string ProgramVersion();

} // namespace enginetest
