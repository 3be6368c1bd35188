#pragma once
// What the tests of the started player share: a fresh ZORVAN_ROOT with private XDG folders, the
// player's message boxes recorded and answered OK, the file dialog answered as cancelled, and
// at the end the player ended (when the test started it) and every hook taken away.
#include "platform/ui/Dialogs.h"
#include "platform/ui/tests/UiTestApp.h"
#include "player/FECFileDialog.h"
#include "player/OvPlayerApp.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XdgSandbox.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

class PlayerTestBase : public ::testing::Test {
protected:
    void SetUp() override
    {
        zorvan::test::UiApp();
        platform::ui::SetMessageBoxHook([this](const platform::ui::MessageBoxCall& c) {
            boxes.push_back(c.stringId);
            boxText.push_back(c.text);
            return platform::ui::IDOK;
        });
        // Play with an empty playlist opens the file dialog: answered as cancelled.
        CFECFileDialog::SetAnswerForTest(&noFiles);
    }
    void TearDown() override
    {
        if (started)
            theApp.ExitInstance();
        platform::ui::SetMessageBoxHook(nullptr);
        platform::ui::SetPopupHook(nullptr);
        CFECFileDialog::SetAnswerForTest(nullptr);
    }

    zorvan::test::TempRoot root;
    zorvan::test::XdgSandbox xdg{root.path()};   // the uninstall switch touches no real user's files
    std::vector<uint32_t> boxes;
    std::vector<std::string> boxText;
    const std::vector<std::string> noFiles{};
    bool started = false;
};
