#pragma once
// Helpers of the browser window's tests: the stub player (stub_player) as a child process and
// its log of frames, pumping the Qt loop until a condition holds, and driving the window's tree
// and list as a user does.
#include "browser/MainFrameLanbrowse.h"
#include "browser/MediaServerListViewLite.h"
#include "browser/MediaServerTreeViewLite.h"
#include "platform/win/Process.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <QItemSelectionModel>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace browser::test {

// Runs the Qt loop until `done` or `seconds` pass.
inline bool Pump(const std::function<bool()>& done, int seconds = 30)
{
    return QTest::qWaitFor(done, seconds * 1000);
}

class StubPlayer {
public:
    explicit StubPlayer(const std::string& mode = "answer")
    {
        const auto program = zorvan::test::BinaryDir() / "bin" / "stub_player";
        const auto pid = platform::win::CreateProcess(program.string(), {Log().string(), "--mode", mode});
        if (!pid) {
            ADD_FAILURE() << "cannot start " << program;
            return;
        }
        m_pid = *pid;
        if (!Pump([this] { return zorvan::test::ReadFile(Log()).starts_with("ready"); }, 30))
            ADD_FAILURE() << "the stub player did not register";
    }
    ~StubPlayer() { Stop(); }
    StubPlayer(const StubPlayer&) = delete;
    StubPlayer& operator=(const StubPlayer&) = delete;

    void Stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            if (!platform::win::WaitForProcess(m_pid, 10000)) {
                ::kill(m_pid, SIGKILL);
                platform::win::WaitForProcess(m_pid, 5000);
            }
            m_pid = -1;
        }
    }
    // The frames received so far: {"code", "cb", "text"} each.
    std::vector<nlohmann::json> Frames() const
    {
        std::vector<nlohmann::json> frames;
        std::istringstream lines(zorvan::test::ReadFile(Log()));
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("{"))
                frames.push_back(nlohmann::json::parse(line, nullptr, false));
        return frames;
    }
    bool WaitForFrames(size_t count, int seconds = 30)
    {
        return Pump([&] { return Frames().size() >= count; }, seconds);
    }

private:
    std::filesystem::path Log() const { return m_dir.path() / "frames"; }
    zorvan::test::TempDir m_dir;
    pid_t m_pid = -1;
};

// The window's tree and list as a user drives them.
class WindowDriver {
public:
    using Item = ServerTreeModel::TreeItem;

    void Attach(CMainFrameLanbrowse* frame)
    {
        m_frame = frame;
        m_tree = frame->TreeView();
        m_list = frame->ListView();
    }
    Item* Child(Item* parent, const std::string& text) const
    {
        if (!parent)
            return nullptr;
        for (const auto& child : parent->children)
            if (child->text == text)
                return child.get();
        return nullptr;
    }
    // The list's rows are the node's records.
    bool ShowsNode(const Item* item) const
    {
        const auto& rows = m_list->Model().Rows();
        if (!item || !item->node || m_list->Model().Filling())
            return false;
        const MediaItemList& items = *item->node->items;
        if (rows.size() != items.size())
            return false;
        for (const auto& row : rows)
            if (!row.item || row.item.get() < items.data() || row.item.get() >= items.data() + items.size())
                return false;
        return true;
    }
    // Selects the item as a click does and waits until the list shows it.
    bool Open(Item* item, int seconds = 30)
    {
        if (!item)
            return false;
        m_tree->Select(item);
        return Pump([&] { return item->node && item->node->loaded && ShowsNode(item); }, seconds);
    }
    void SelectRows(const std::vector<int>& rows)
    {
        m_list->selectionModel()->clearSelection();
        for (int row : rows)
            m_list->selectionModel()->select(m_list->Model().index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    std::vector<std::string> Titles() const
    {
        std::vector<std::string> titles;
        for (const auto& row : m_list->Model().Rows())
            titles.push_back(row.title);
        return titles;
    }
    int RowOf(const std::string& title) const
    {
        const auto titles = Titles();
        const auto at = std::find(titles.begin(), titles.end(), title);
        return at == titles.end() ? -1 : static_cast<int>(at - titles.begin());
    }

protected:
    CMainFrameLanbrowse* m_frame = nullptr;
    CMediaServerTreeViewLite* m_tree = nullptr;
    CMediaServerListViewLite* m_list = nullptr;
};

} // namespace browser::test
