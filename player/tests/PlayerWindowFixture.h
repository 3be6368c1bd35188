#pragma once
// What the tests of the player's windows over media files share: the player started over a set
// of fixture files made once per build tree, its message boxes recorded instead of shown, the
// windows at hand, and waiting on the event loop.
#include "platform/ui/Dialogs.h"
#include "platform/ui/tests/UiTestApp.h"
#include "player/GeneralSettings.h"
#include "player/MainFrm.h"
#include "player/OvPlayerApp.h"
#include "player/VideoFrame.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// Runs `tool` (a command and its first arguments) with each list of further arguments, whose
// last is the file it makes; "" when every run succeeded, else what failed.
inline std::string MakeEach(const std::vector<std::string>& tool, const std::vector<std::vector<std::string>>& runs)
{
    for (const auto& args : runs) {
        std::vector<std::string> argv = tool;
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = zorvan::test::Run(argv, 300);
        if (r.exitCode != 0)
            return tool.front() + " failed for " + args.back() + ": " + r.err;
    }
    return "";
}

class PlayerWindowFixture : public ::testing::Test {
protected:
    // The fixture set `key` (made by `make` when it is not there yet) and the player started; a
    // failure is fatal to the test (the caller's SetUp returns on HasFatalFailure()).
    void StartPlayer(const std::string& key, const std::function<std::string(const std::filesystem::path&)>& make)
    {
        zorvan::test::UiApp();
        std::string why;
        m_fixtures = zorvan::test::SharedFixtures(key, make, &why);
        ASSERT_FALSE(m_fixtures.empty()) << why;
        platform::ui::SetMessageBoxHook([this](const platform::ui::MessageBoxCall& c) {
            boxes.push_back(c.stringId);
            boxText.push_back(c.text);
            return platform::ui::IDOK;
        });
        started = theApp.InitInstance({});
        ASSERT_TRUE(started);
    }
    void TearDown() override
    {
        if (started)
            theApp.ExitInstance();
        platform::ui::SetMessageBoxHook(nullptr);
        platform::ui::SetPopupHook(nullptr);
    }

    std::string Fx(const char* name) const { return (m_fixtures / name).string(); }
    CVideoFrame* Video() { return theApp.GetVideoWnd(); }
    CMainFrame* Main() { return theApp.GetMainFrame(); }
    CPlayListDlg* List() { return theApp.GetPlayListWnd(); }
    CGeneralSettings& Prefs() { return *theApp.GetSettings(); }
    // Runs the event loop until `done` holds; false after 60 s.
    static bool Until(const std::function<bool()>& done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    zorvan::test::TempRoot root;
    std::filesystem::path m_fixtures;
    std::vector<uint32_t> boxes;
    std::vector<std::string> boxText;
    bool started = false;
};
