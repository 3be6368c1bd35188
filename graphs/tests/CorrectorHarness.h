#pragma once
// Runs scripted samples through one corrector into a recording sink.
#include "graphs/AudioPTSCorrector.h"
#include "graphs/FpsTransFilter.h"
#include "graphs/tests/support/GraphTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace corrector_test {

using namespace zorvan::graphtest;
using platform::dshow::REFERENCE_TIME;

// A filter object with the reference that keeps it alive.
template <class F> struct Made {
    F* filter = nullptr;
    ComPtr<IBaseFilter> ref;
};

template <class F> Made<F> Make()
{
    HRESULT hr = S_OK;
    Made<F> m;
    m.filter = new F(nullptr, &hr);
    m.filter->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&m.ref));
    return m;
}

// source -> filter -> sink, run to the end. Fails the test when it does not complete.
inline std::shared_ptr<Journal> RunThrough(IBaseFilter* filter, const SourceScript& script, SinkOptions options = {})
{
    auto journal = std::make_shared<Journal>();
    TestGraph g;
    EXPECT_EQ(S_OK, g.Add(CreateScriptedSource(script), "source"));
    EXPECT_EQ(S_OK, g.Add(filter, "corrector"));
    EXPECT_EQ(S_OK, g.Add(CreateRecordingSink(journal, options), "sink"));
    EXPECT_EQ(S_OK, g.ConnectChain());
    EXPECT_TRUE(g.RunToCompletion(*journal));
    return journal;
}

using Times = std::vector<std::pair<REFERENCE_TIME, REFERENCE_TIME>>;

inline Times SampleTimes(const Journal& journal)
{
    Times out;
    for (const Entry& e : journal.Samples())
        out.emplace_back(e.start, e.stop);
    return out;
}

// Entries without the graph events that only say the graph ended or that a frame was dropped.
inline std::vector<Entry> StreamEntries(const Journal& journal)
{
    std::vector<Entry> out;
    for (const Entry& e : journal.Entries()) {
        if (e.kind == Entry::NewSegment)
            continue;
        if (e.kind == Entry::GraphEvent && (e.eventCode == EC_COMPLETE || e.eventCode == EC_QUALITY_CHANGE))
            continue;
        out.push_back(e);
    }
    return out;
}

constexpr REFERENCE_TIME kMs = 10000;
constexpr REFERENCE_TIME kSec = 10000000;

} // namespace corrector_test
