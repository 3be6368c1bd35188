// A test with the toolbox library (the stand-in beside the tests) started and its movie calls
// entered for each case, and a root folder of its own.
#pragma once

#include "platform/quicktime/QTML.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

class MovieToolboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(qtml::InitializeQTML(0, QTML_STANDIN_PATH), qtml::noErr);
        ASSERT_EQ(qtml::EnterMovies(), qtml::noErr);
    }
    void TearDown() override
    {
        qtml::ExitMovies();
        qtml::TerminateQTML();
    }
    zorvan::test::TempRoot m_root;
};
