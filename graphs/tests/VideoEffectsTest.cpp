// What an effect record asks of the video effect filter: the libavfilter chain of the effects
// it has, and the refusal that names a field it has no counterpart for.
#include "graphs/VideoEffectFilter.h"

#include <gtest/gtest.h>

namespace {

using bnx::VideoEffectParams;

// Each row starts from the default record, makes its change and reads the record back. An accepted
// record is compared by its whole chain, a refused one by the field name in the message.
TEST(VideoEffects, RecordsBecomeTheirChainOrAreRefusedByName)
{
    struct Case {
        const char* what;
        // The lambdas in the table capture nothing, so they convert to a plain function pointer.
        void (*change)(VideoEffectParams&);
        const char* chain;     // null: refused
        const char* refusal;   // part of the refusal's words
    };
    // The numbers fit a scale with 100 as neutral: brightness 150 gives (150 - 100) / 100 = 0.500,
    // contrast 200 gives 200 / 100 = 2.000. Brightness 900 would give 8 and is held at 1.000. One
    // changed value brings out all four eq settings.
    const Case cases[] = {
        {"the defaults change nothing", [](VideoEffectParams&) {}, "", ""},
        {"brighter", [](VideoEffectParams& p) { p.iValues1[5] = 150; },
         "eq=brightness=0.500:contrast=1.000:saturation=1.000:gamma=1.000", ""},
        {"contrast, saturation and gamma", [](VideoEffectParams& p) { p.iValues1[6] = 200, p.iValues1[7] = 0, p.iValues1[9] = 50; },
         "eq=brightness=0.000:contrast=2.000:saturation=0.000:gamma=0.500", ""},
        {"brightness past its end is held there", [](VideoEffectParams& p) { p.iValues1[5] = 900; },
         "eq=brightness=1.000:contrast=1.000:saturation=1.000:gamma=1.000", ""},
        {"hue turned, grey", [](VideoEffectParams& p) { p.iValues1[8] = 90, p.iValues1[13] = 1; }, "hue=h=90:s=0", ""},
        {"mirrored and upside down", [](VideoEffectParams& p) { p.iValues1[11] = 3; }, "hflip,vflip", ""},
        {"an unknown flip", [](VideoEffectParams& p) { p.iValues1[11] = 4; }, nullptr, "iValues1[11] = 4"},
        {"a field with no counterpart", [](VideoEffectParams& p) { p.iValues2[3] = 7; }, nullptr, "iValues2[3] = 7"},
        {"a nested one", [](VideoEffectParams& p) { p.nested.dValues2[1] = 0.75; }, nullptr, "nested.dValues2[1] = 0.75"},
        {"bytes that should be zero", [](VideoEffectParams& p) { p.reserved3[5] = 1; }, nullptr, "reserved3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VideoEffectParams params;
        // The defaults have to be filled in before the change, or they would overwrite it.
        bnx::InitVideoEffectParams(params);
        c.change(params);
        bnx::VideoEffects effects;
        std::string refusal;
        const bool read = bnx::ReadVideoEffects(params, &effects, &refusal);
        // Stops the test on a mismatch, so the comparison with c.chain below is reached only when
        // it is not null.
        ASSERT_EQ(read, c.chain != nullptr) << refusal;
        if (read)
            EXPECT_EQ(bnx::VideoEffectChain({effects}), c.chain);
        else
            EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
    }
}

} // namespace
