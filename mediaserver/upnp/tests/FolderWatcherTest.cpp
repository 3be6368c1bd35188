// Folder watching on real folders: what each change on disk is reported as, subtrees that
// appear, move and vanish, bursts, the queue overflow, the table of watches and the worker.
#include "mediaserver/upnp/FolderWatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::com::E_INVALIDARG;
using platform::com::E_POINTER;
using platform::com::E_UNEXPECTED;
using platform::com::S_FALSE;
using platform::com::S_OK;

// A change as the tests compare it: action, paths relative to the watched folder.
struct Seen {
    int32_t action = 0;
    std::string path;
    std::string second;
    bool operator==(const Seen&) const = default;
    bool operator<(const Seen& other) const
    {
        return std::tie(action, path, second) < std::tie(other.action, other.path, other.second);
    }
};

std::ostream& operator<<(std::ostream& out, const Seen& seen)
{
    out << "{" << seen.action << " " << seen.path;
    if (!seen.second.empty())
        out << " -> " << seen.second;
    return out << "}";
}

class Recorder {
public:
    static void Callback(std::unique_ptr<FolderChange> change, void* context)
    {
        auto* self = static_cast<Recorder*>(context);
        if (self->m_hook)
            self->m_hook(*change);
        std::lock_guard lock(self->m_lock);
        self->m_changes.push_back(std::move(*change));
        self->m_changed.notify_all();
    }

    // Waits until `done` holds for the changes recorded so far. The limit is generous: the
    // worker runs at idle priority, and on a busy machine (or under a sanitizer) it may wait
    // seconds for the CPU; the wait ends as soon as `done` holds.
    bool WaitFor(const std::function<bool(const std::vector<FolderChange>&)>& done)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, 120s, [&] { return done(m_changes); });
    }
    std::vector<FolderChange> Changes()
    {
        std::lock_guard lock(m_lock);
        return m_changes;
    }
    void Clear()
    {
        std::lock_guard lock(m_lock);
        m_changes.clear();
    }
    // Runs on the worker before a change is recorded.
    std::function<void(const FolderChange&)> m_hook;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<FolderChange> m_changes;
};

// Holds the worker in a handler (Hold) until the test opens the gate, so that the test can act
// while the worker is known to be inside the handler (WaitHeld).
class Gate {
public:
    void Hold()
    {
        std::unique_lock lock(m_lock);
        m_held = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
    }
    // False when no handler was held within the generous limit of the waits here.
    bool WaitHeld()
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, 120s, [&] { return m_held; });
    }
    void Open()
    {
        {
            std::lock_guard lock(m_lock);
            m_open = true;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_open = false;
};

void Touch(const fs::path& file, const std::string& text = "x") { zorvan::test::WriteFile(file, text); }

class FolderWatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = fs::canonical(m_dir.path()) / "Watched";
        m_outside = fs::canonical(m_dir.path()) / "Outside";
        fs::create_directories(m_root);
        fs::create_directories(m_outside);
    }
    void TearDown() override { m_watcher.Stop(); }

    void StartWatching(bool subtree = true, uint32_t filter = kWatchFolderFilter)
    {
        ASSERT_EQ(m_watcher.Start(&Recorder::Callback, &m_recorder), S_OK);
        ASSERT_EQ(m_watcher.AddWatch(m_root.c_str(), subtree, filter), S_OK);
    }

    Seen Relative(const FolderChange& change) const
    {
        auto relative = [&](const std::string& path) {
            return path.empty() ? path : fs::path(path).lexically_relative(m_root).generic_string();
        };
        return {change.action, relative(change.path), relative(change.secondPath)};
    }

    // The name changes recorded (modifications left out), duplicates of an added entry
    // dropped (an entry made while its folder's watch is placed may be reported twice).
    std::vector<Seen> NameChanges()
    {
        std::vector<Seen> seen;
        for (const FolderChange& change : m_recorder.Changes()) {
            if (change.action == FILE_ACTION_MODIFIED)
                continue;
            Seen one = Relative(change);
            if (one.action == FILE_ACTION_ADDED && std::find(seen.begin(), seen.end(), one) != seen.end())
                continue;
            seen.push_back(one);
        }
        return seen;
    }

    // Waits until every expected change has been seen, then a little longer for extras.
    std::vector<Seen> WaitForNameChanges(const std::vector<Seen>& expected)
    {
        m_recorder.WaitFor([&](const std::vector<FolderChange>& changes) {
            std::set<Seen> seen;
            for (const FolderChange& change : changes)
                seen.insert(Relative(change));
            return std::all_of(expected.begin(), expected.end(), [&](const Seen& want) { return seen.count(want); });
        });
        std::this_thread::sleep_for(200ms);
        return NameChanges();
    }

    zorvan::test::TempDir m_dir;
    fs::path m_root;
    fs::path m_outside;
    Recorder m_recorder;
    CFolderWatcher m_watcher;
};

constexpr int32_t A = FILE_ACTION_ADDED;
constexpr int32_t R = FILE_ACTION_REMOVED;
constexpr int32_t N = FILE_ACTION_RENAMED_OLD_NAME;

struct ChangeCase {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& outside)> before;   // before watching
    std::function<void(const fs::path& root, const fs::path& outside)> act;
    std::vector<Seen> expected;   // in order
};

const ChangeCase kChangeCases[] = {
    {"new folder", nullptr, [](auto& w, auto&) { fs::create_directory(w / "New"); }, {{A, "New", ""}}},
    {"new file", nullptr, [](auto& w, auto&) { Touch(w / "a.mp3"); }, {{A, "a.mp3", ""}}},
    {"ten files at once", nullptr,
     [](auto& w, auto&) {
         for (int i = 0; i < 10; ++i)
             Touch(w / ("f" + std::to_string(i) + ".jpg"));
     },
     {{A, "f0.jpg", ""}, {A, "f1.jpg", ""}, {A, "f2.jpg", ""}, {A, "f3.jpg", ""}, {A, "f4.jpg", ""},
      {A, "f5.jpg", ""}, {A, "f6.jpg", ""}, {A, "f7.jpg", ""}, {A, "f8.jpg", ""}, {A, "f9.jpg", ""}}},
    {"file renamed, case kept", [](auto& w, auto&) { Touch(w / "a.txt"); },
     [](auto& w, auto&) { fs::rename(w / "a.txt", w / "B.txt"); }, {{N, "a.txt", "B.txt"}}},
    {"file moved into a subfolder",
     [](auto& w, auto&) {
         Touch(w / "a.txt");
         fs::create_directory(w / "Sub");
     },
     [](auto& w, auto&) { fs::rename(w / "a.txt", w / "Sub/a.txt"); }, {{N, "a.txt", "Sub/a.txt"}}},
    {"renamed folder is followed under its new name", [](auto& w, auto&) { fs::create_directories(w / "d/deep"); },
     [](auto& w, auto&) {
         fs::rename(w / "d", w / "e");
         Touch(w / "e/deep/x");
     },
     {{N, "d", "e"}, {A, "e/deep/x", ""}}},
    {"folder moved out is no longer followed", [](auto& w, auto&) { fs::create_directories(w / "d/deep"); },
     [](auto& w, auto& o) {
         fs::rename(w / "d", o / "d");
         Touch(o / "d/deep/y");
         Touch(w / "z");
     },
     {{R, "d", ""}, {A, "z", ""}}},
    {"folder moved in brings its entries",
     [](auto&, auto& o) {
         fs::create_directories(o / "m/n");
         Touch(o / "m/n/f");
     },
     [](auto& w, auto& o) {
         fs::rename(o / "m", w / "m");
         Touch(w / "m/n/g");
     },
     {{A, "m", ""}, {A, "m/n", ""}, {A, "m/n/f", ""}, {A, "m/n/g", ""}}},
    {"removed tree, deepest first",
     [](auto& w, auto&) {
         fs::create_directories(w / "t/u/v");
         Touch(w / "t/u/v/file");
     },
     [](auto& w, auto&) { fs::remove_all(w / "t"); },
     {{R, "t/u/v/file", ""}, {R, "t/u/v", ""}, {R, "t/u", ""}, {R, "t", ""}}},
};

TEST_F(FolderWatcherTest, ReportsEachChangeOnDisk)
{
    for (const ChangeCase& c : kChangeCases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_root);
        fs::remove_all(m_outside);
        fs::create_directories(m_root);
        fs::create_directories(m_outside);
        if (c.before)
            c.before(m_root, m_outside);
        m_recorder.Clear();
        StartWatching();
        c.act(m_root, m_outside);
        EXPECT_EQ(WaitForNameChanges(c.expected), c.expected);
        m_watcher.Stop();
    }
}

TEST_F(FolderWatcherTest, NestedNewTreeIsWatchedAtEveryLevel)
{
    StartWatching();
    fs::create_directories(m_root / "a/b/c");
    const std::vector<Seen> folders = {{A, "a", ""}, {A, "a/b", ""}, {A, "a/b/c", ""}};
    ASSERT_EQ(WaitForNameChanges(folders), folders);   // parents before what they hold
    Touch(m_root / "a/b/c/x");
    fs::create_directory(m_root / "a/b/c/d");
    const std::vector<Seen> all = {{A, "a", ""}, {A, "a/b", ""}, {A, "a/b/c", ""}, {A, "a/b/c/x", ""}, {A, "a/b/c/d", ""}};
    EXPECT_EQ(WaitForNameChanges(all), all);
}

TEST_F(FolderWatcherTest, FolderFilledBeforeItsWatchIsPlacedIsReportedWhole)
{
    // Hold the worker in the handler of the new folder's first report, before its watch is
    // placed, and fill the folder meanwhile: the entries made in that window must not be lost.
    Gate gate;
    m_recorder.m_hook = [&](const FolderChange&) { gate.Hold(); };
    StartWatching();
    fs::create_directory(m_root / "a");
    ASSERT_TRUE(gate.WaitHeld());
    fs::create_directories(m_root / "a/b/c");
    Touch(m_root / "a/b/c/f");
    Touch(m_root / "a/g");
    gate.Open();

    std::vector<Seen> expected = {{A, "a", ""}, {A, "a/b", ""}, {A, "a/b/c", ""}, {A, "a/b/c/f", ""}, {A, "a/g", ""}};
    std::vector<Seen> seen = WaitForNameChanges(expected);
    EXPECT_EQ(seen.front(), (Seen{A, "a", ""}));   // the folder before what it holds
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, expected);

    // Every folder of the new tree is watched.
    m_recorder.Clear();
    Touch(m_root / "a/b/c/later");
    EXPECT_EQ(WaitForNameChanges({{A, "a/b/c/later", ""}}), (std::vector<Seen>{{A, "a/b/c/later", ""}}));
}

TEST_F(FolderWatcherTest, EveryChangeOfABurstIsReported)
{
    StartWatching();
    std::vector<Seen> expected;
    for (int i = 0; i < 300; ++i) {
        const std::string name = "folder with a long name to fill the buffer " + std::to_string(i);
        fs::create_directory(m_root / name);
        expected.push_back({A, name, ""});
    }
    EXPECT_EQ(WaitForNameChanges(expected), expected);
}

TEST_F(FolderWatcherTest, ModificationsFollowTheFilter)
{
    Touch(m_root / "song.mp3");
    StartWatching();
    {
        std::ofstream out(m_root / "song.mp3", std::ios::app);
        for (int i = 0; i < 100; ++i)
            out << std::string(4096, 'x') << std::flush;
    }
    ASSERT_TRUE(m_recorder.WaitFor([](const std::vector<FolderChange>& changes) { return !changes.empty(); }));
    for (const FolderChange& change : m_recorder.Changes()) {
        EXPECT_EQ(change.action, FILE_ACTION_MODIFIED);
        EXPECT_EQ(change.path, (m_root / "song.mp3").string());
    }
    m_watcher.Stop();

    // Names only: writing is not reported, a new name is.
    m_recorder.Clear();
    ASSERT_EQ(m_watcher.Start(&Recorder::Callback, &m_recorder), S_OK);
    ASSERT_EQ(m_watcher.AddWatch(m_root.c_str(), true, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME), S_OK);
    Touch(m_root / "song.mp3", "rewritten");
    Touch(m_root / "new.mp3");
    EXPECT_EQ(WaitForNameChanges({{A, "new.mp3", ""}}), (std::vector<Seen>{{A, "new.mp3", ""}}));
    for (const FolderChange& change : m_recorder.Changes())
        EXPECT_NE(change.action, FILE_ACTION_MODIFIED) << change.path;
}

TEST_F(FolderWatcherTest, WithoutSubtreeOnlyTheFolderItselfIsWatched)
{
    StartWatching(false);
    fs::create_directory(m_root / "s");
    ASSERT_EQ(WaitForNameChanges({{A, "s", ""}}), (std::vector<Seen>{{A, "s", ""}}));
    Touch(m_root / "s/x");
    Touch(m_root / "y");
    EXPECT_EQ(WaitForNameChanges({{A, "s", ""}, {A, "y", ""}}), (std::vector<Seen>{{A, "s", ""}, {A, "y", ""}}));
}

TEST_F(FolderWatcherTest, WatchedFolderRemovedIsReportedAndStaysInTheTable)
{
    fs::create_directory(m_root / "inner");
    StartWatching();
    fs::remove_all(m_root);
    const std::vector<Seen> expected = {{R, "inner", ""}, {R, ".", ""}};
    EXPECT_EQ(WaitForNameChanges(expected), expected);
    EXPECT_EQ(m_watcher.Find(m_root.c_str()), S_OK);
}

TEST_F(FolderWatcherTest, OverflowedQueueIsComparedWithTheDisk)
{
    int limit = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    if (limit <= 0 || limit > 200000)
        GTEST_SKIP() << "queue limit " << limit;

    // Hold the worker inside the callback so that the system's queue fills up.
    Gate gate;
    m_recorder.m_hook = [&](const FolderChange&) { gate.Hold(); };
    fs::create_directory(m_root / "known");
    fs::create_directory(m_root / "gone");
    StartWatching();
    fs::create_directory(m_root / "first");
    ASSERT_TRUE(gate.WaitHeld());
    for (int i = 0; i < limit + 100; ++i)
        std::ofstream(m_root / ("spam" + std::to_string(i))).put('x');
    fs::create_directories(m_root / "known/late/later");
    fs::remove(m_root / "gone");
    gate.Open();

    auto rescanned = [&](const std::vector<FolderChange>& changes) {
        std::vector<Seen> seen;
        for (const FolderChange& change : changes)
            if (change.error == kRescanChangeError)
                seen.push_back(Relative(change));
        std::sort(seen.begin(), seen.end());
        return seen;
    };
    const std::vector<Seen> expected = {{A, "known/late", ""}, {A, "known/late/later", ""}, {R, "gone", ""}};
    // The worker first hands on the thousands of changes queued before the overflow; the wait
    // looks only at what arrived since it last looked, so it stays cheap however many there are.
    size_t looked = 0;
    size_t rescans = 0;
    ASSERT_TRUE(m_recorder.WaitFor([&](const std::vector<FolderChange>& changes) {
        for (; looked < changes.size(); ++looked)
            rescans += changes[looked].error == kRescanChangeError;
        return rescans >= expected.size();
    })) << "rescan changes seen: " << rescans << " of " << m_recorder.Changes().size() << " changes";
    EXPECT_EQ(rescanned(m_recorder.Changes()), expected);

    // The folders found again are watched.
    m_recorder.Clear();
    Touch(m_root / "known/late/later/x");
    EXPECT_EQ(WaitForNameChanges({{A, "known/late/later/x", ""}}), (std::vector<Seen>{{A, "known/late/later/x", ""}}));
}

TEST(FolderWatcherTable, AddRemoveFindAndTheirErrors)
{
    zorvan::test::TempDir dir;
    CFolderWatcher watcher;
    const std::string path = dir.path().string();
    EXPECT_EQ(watcher.AddWatch(path.c_str(), true, kWatchFolderFilter), E_UNEXPECTED);
    EXPECT_EQ(watcher.RemoveWatch(path.c_str()), E_UNEXPECTED);

    Recorder recorder;
    ASSERT_EQ(watcher.Start(&Recorder::Callback, &recorder), S_OK);
    EXPECT_TRUE(watcher.IsRunning());
    EXPECT_EQ(watcher.AddWatch(nullptr, true, kWatchFolderFilter), E_POINTER);
    EXPECT_EQ(watcher.AddWatch(path.c_str(), true, 0), E_INVALIDARG);
    EXPECT_EQ(watcher.Find(nullptr), E_POINTER);
    EXPECT_EQ(watcher.RemoveWatch(nullptr), E_POINTER);

    EXPECT_EQ(watcher.AddWatch(path.c_str(), true, kWatchFolderFilter), S_OK);
    EXPECT_EQ(watcher.AddWatch((path + "/").c_str(), true, kWatchFolderFilter), S_OK);   // the same folder
    EXPECT_EQ(watcher.Find(path.c_str()), S_OK);
    EXPECT_EQ(watcher.Find((path + "/").c_str()), S_OK);
    std::string upper = path;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(watcher.Find(upper.c_str()), S_FALSE);   // paths keep their case
    // A folder that does not exist is kept in the table, closed.
    const std::string missing = path + "/missing";
    EXPECT_EQ(watcher.AddWatch(missing.c_str(), true, kWatchFolderFilter), S_OK);
    EXPECT_EQ(watcher.Find(missing.c_str()), S_OK);

    EXPECT_EQ(watcher.RemoveWatch(path.c_str()), S_OK);
    EXPECT_EQ(watcher.RemoveWatch(path.c_str()), S_FALSE);
    EXPECT_EQ(watcher.Find(path.c_str()), S_FALSE);
    // Nothing is reported for a removed watch.
    zorvan::test::WriteFile(dir.path() / "after", "x");
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(recorder.Changes().empty());

    watcher.Stop();
    EXPECT_FALSE(watcher.IsRunning());
    EXPECT_EQ(watcher.Find(missing.c_str()), S_FALSE);   // Stop empties the table
}

// The nice value of this process's thread named `name`; -100 when there is none.
int NiceOfThread(const std::string& name)
{
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        if (zorvan::test::ReadFile(task.path() / "comm") != name + "\n")
            continue;
        const std::string stat = zorvan::test::ReadFile(task.path() / "stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int i = 0; i < 17 && fields >> field; ++i) {
        }
        return std::stoi(field);   // field 19 of stat
    }
    return -100;
}

TEST(FolderWatcherThread, RunsAtIdlePriorityAndStopsWhenItsHandlerIsDone)
{
    zorvan::test::TempDir dir;
    Recorder recorder;
    std::atomic<bool> handlerEntered{false}, handlerDone{false};
    recorder.m_hook = [&](const FolderChange&) {
        handlerEntered = true;
        std::this_thread::sleep_for(1500ms);
        handlerDone = true;
    };
    CFolderWatcher watcher;
    ASSERT_EQ(watcher.Start(&Recorder::Callback, &recorder), S_OK);
    EXPECT_GT(NiceOfThread("FolderWatch"), 0);
    ASSERT_EQ(watcher.AddWatch(dir.path().c_str(), true, kWatchFolderFilter), S_OK);
    zorvan::test::WriteFile(dir.path() / "a", "x");
    zorvan::test::WriteFile(dir.path() / "b", "x");
    // Stop while the worker is inside the handler.
    for (int i = 0; i < 1000 && !handlerEntered; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(handlerEntered);
    watcher.Stop();
    // The handler ran to its end and the worker left before the second change.
    EXPECT_TRUE(handlerDone);
    EXPECT_EQ(recorder.Changes().size(), 1u);
    EXPECT_FALSE(watcher.IsRunning());
    // The system thread leaves a moment after it has reported its end.
    for (int i = 0; i < 200 && NiceOfThread("FolderWatch") != -100; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(NiceOfThread("FolderWatch"), -100);
}

TEST(FolderWatcherThread, RestartsWithAnEmptyTable)
{
    zorvan::test::TempDir dir;
    Recorder recorder;
    CFolderWatcher watcher;
    ASSERT_EQ(watcher.Start(&Recorder::Callback, &recorder), S_OK);
    ASSERT_EQ(watcher.AddWatch(dir.path().c_str(), true, kWatchFolderFilter), S_OK);
    ASSERT_EQ(watcher.Start(&Recorder::Callback, &recorder), S_OK);   // stops first
    EXPECT_EQ(watcher.Find(dir.path().c_str()), S_FALSE);
    ASSERT_EQ(watcher.AddWatch(dir.path().c_str(), true, kWatchFolderFilter), S_OK);
    zorvan::test::WriteFile(dir.path() / "a", "x");
    EXPECT_TRUE(recorder.WaitFor([](const std::vector<FolderChange>& changes) { return !changes.empty(); }));
}

} // namespace
