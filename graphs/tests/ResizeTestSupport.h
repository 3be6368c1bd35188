/*
 * RunResize configures a filter, joins it between a source and a sink, plays the job's frames and
 * gathers the outcome in a ResizeRun. The job's configure step comes before the connections, so
 * the filter has its parameters when types are agreed. A connection that fails ends the run early,
 * with the later result fields still at their defaults.
 */
#pragma once
// Runs frames through a CVideoResizeFilter between the scripted source and the recording sink.
#include "graphs/VideoResizeFilter.h"
#include "graphs/tests/support/GraphTestSupport.h"

#include <functional>
#include <optional>
#include <vector>

namespace zorvan::graphtest {

struct ResizeRun {
    HRESULT connected = E_FAIL;
    bool completed = false;
    std::vector<Entry> samples;          // what the sink received
    std::optional<CMediaType> output;    // the agreed output type
    int rebuilds = 0;                    // geometry rebuilds the filter made
    int64_t passedThrough = 0;           // frames delivered untouched
};

struct ResizeJob {
    CMediaType input;
    std::vector<ScriptedSample> frames;
    std::function<void(bnx::CVideoResizeFilter&)> configure;
    std::optional<GUID> outputSubtype;   // the sink accepts only this subtype
    std::optional<CMediaType> outputType; // connect the output with exactly this type
    std::function<void(size_t, bnx::CVideoResizeFilter&)> beforeFrame;
};

// A frame lasts 400000 units of 100 ns, which is 40 ms, so frames started at 0, 400000 and 800000
// follow one another without a gap.
inline ScriptedSample Frame(std::vector<BYTE> data, REFERENCE_TIME start = 0)
{
    ScriptedSample s;
    s.start = start;
    s.stop = start + 400000;
    s.data = std::move(data);
    return s;
}

inline ResizeRun RunResize(ResizeJob job)
{
    ResizeRun run;
    ComPtr<IBaseFilter> filter;
    if (FAILED(filter.CoCreateInstance(bnx::CLSID_VideoResizeFilter)))
        return run;
    // Borrows the reference held by filter, which is declared before the source and the graph and
    // so outlives the hook that captures this pointer.
    auto* resize = static_cast<bnx::CVideoResizeFilter*>(filter.Get());
    if (job.configure)
        job.configure(*resize);

    SourceScript script;
    script.types = {job.input};
    script.samples = job.frames;
    script.buffers = 2;
    if (job.beforeFrame)
        script.beforeSample = [resize, f = job.beforeFrame](size_t i) { f(i, *resize); };
    auto journal = std::make_shared<Journal>();
    SinkOptions options;
    options.keepData = true;
    if (job.outputSubtype)
        options.accept = [subtype = *job.outputSubtype](const CMediaType* mt) {
            return mt->subtype == subtype ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
        };
    ComPtr<IBaseFilter> source = CreateScriptedSource(script);
    ComPtr<IBaseFilter> sink = CreateRecordingSink(journal, options);

    TestGraph g;
    g.Add(source, "src");
    g.Add(filter, "BNX Video Resizer");
    g.Add(sink, "sink");
    run.connected = g.ConnectDirect(source, filter);
    // The second connection is tried only after the first succeeds, so connected holds the result
    // of the step that failed, or S_OK-like success from the last one.
    if (SUCCEEDED(run.connected))
        run.connected = g.ConnectDirect(filter, sink, job.outputType ? &*job.outputType : nullptr);
    if (FAILED(run.connected))
        return run;
    run.output = journal->ConnectionType();
    run.completed = g.RunToCompletion(*journal);
    run.samples = journal->Samples();
    run.rebuilds = resize->GetRebuildCount();
    run.passedThrough = resize->GetPassedThroughCount();
    return run;
}

} // namespace zorvan::graphtest
