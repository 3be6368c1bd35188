#pragma once
// Shared test helpers: a temporary ZORVAN_ROOT, running real programs, reading files.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zorvan::test {

// A fresh temporary folder that is ZORVAN_ROOT while the object lives (the previous value is
// restored afterwards) and is removed with everything in it at the end.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& rel) const { return m_path / rel; }

private:
    std::filesystem::path m_path;
    std::string m_previous;
    bool m_hadPrevious = false;
};

// A temporary folder, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& rel) const { return m_path / rel; }

private:
    std::filesystem::path m_path;
};

struct CommandResult {
    int exitCode = -1;       // 128 + signal when killed; -1 when it could not start
    std::string out;         // standard output
    std::string err;         // standard error
};

// Runs a program (looked up in PATH when it has no "/") with arguments, no shell, and waits
// up to `timeoutSeconds` (then kills it). Standard input is empty.
CommandResult Run(const std::vector<std::string>& argv, int timeoutSeconds = 120);
bool HaveProgram(const std::string& name);

std::string ReadFile(const std::filesystem::path& file);
void WriteFile(const std::filesystem::path& file, const std::string& data);
// `size` pseudo-random bytes from `seed`, so a misplaced block cannot compare equal by accident.
std::string PatternBytes(size_t size, uint32_t seed);
// Writes PatternBytes(size, seed) to `file` a piece at a time, and compares two files a piece at
// a time: tens of megabytes held in memory cost the thread sanitizer as much again in shadow
// pages, and faulting those in took most of a minute on a loaded machine.
void WritePatternFile(const std::filesystem::path& file, size_t size, uint32_t seed);
bool SameContents(const std::filesystem::path& a, const std::filesystem::path& b);

// Folders of the source and build trees (set by CTest; fall back to the program folder).
std::filesystem::path SourceDir();
std::filesystem::path BinaryDir();

// A folder of fixtures shared by the test processes of this build tree. CTest runs every test
// case in a process of its own, so a set made "once per program" is made once per case; here
// the first process fills the folder with `make` (which returns "" on success, else why not)
// under a lock, and later ones, in parallel or after it, wait for it and reuse it. `key` names
// the set and what it is made from (see ProgramStamp); a set whose making failed is not kept.
// Returns the folder, or an empty path with the reason in `error`. Tests read the files and
// copy any they change.
std::filesystem::path SharedFixtures(const std::string& key,
                                     const std::function<std::string(const std::filesystem::path&)>& make,
                                     std::string* error = nullptr);

// Size and modification time of this test program: for a key whose recipe is the program's own
// code, so that a rebuilt program makes its set anew.
std::string ProgramStamp();

// The text of a file that makes a set (a script): for a key whose recipe is that file, so that
// an edited script makes its set anew instead of leaving an old build tree on an old set.
std::string FileStamp(const std::filesystem::path& file);

} // namespace zorvan::test
