// Where the correctors' lines go: the transformer's own lines to category 42, the corrector's
// review to 43, with their texts.
#include "foundation/log/LogClient.h"
#include "graphs/tests/CorrectorHarness.h"
#include "graphs/tests/LogCapture.h"

using namespace corrector_test;

namespace {

bool Has(const std::string& text, const std::string& line)
{
    return text.find(line) != std::string::npos;
}

TEST(CorrectorLog, TransformerLinesGoToCategory42AndTheReviewTo43)
{
    LogCapture capture;
    g_log.SetOptions(LOG_OPT_CATEGORY | LOG_OPT_CONTINUATION);
    auto made = Make<bnx::CFpsTransFilter>();
    made.filter->SetFlags(0, 0);
    made.filter->SetFPS(400000, 333667);
    SourceScript script;
    script.types = {VideoType(MEDIASUBTYPE_RGB32, 8, 4, 400000)};
    for (int i = 0; i < 12; ++i) // the first duplicate comes with the ninth frame
        script.samples.push_back(Timed(i * 400000LL, (i + 1) * 400000LL, 8 * 4 * 4));
    RunThrough(made.ref, script);
    const std::string text = capture.Text();
    EXPECT_TRUE(Has(text, "[42] - corrector: *** dup  ")) << text;
    EXPECT_TRUE(Has(text, "[42] - corrector: *** pass ")) << text;
    EXPECT_TRUE(Has(text, "[43] - corrector: Orig  V ")) << text;
    EXPECT_TRUE(Has(text, "[43] - corrector: Stopping and restting pts corrector V ...")) << text;
}

} // namespace
