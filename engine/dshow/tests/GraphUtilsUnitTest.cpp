// The graph utilities over scripted filters in a real graph, and the format-block converters
// over hand-made blocks (short, missing and exact sizes).
#include "engine/dshow/GraphUtils.h"
#include "engine/dshow/tests/TestFilters.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

namespace {

using namespace platform::dshow;
using namespace testfilters;
using platform::com::ComPtr;

// Gives an empty string for a null pin or a failed query, so a comparison fails cleanly where a
// dereference would crash.
std::string NameOf(IPin* pin)
{
    PIN_INFO info;
    if (!pin || FAILED(pin->QueryPinInfo(&info)))
        return "";
    // QueryPinInfo hands out a counted filter pointer; without this release each call would leak a
    // reference to the filter.
    if (info.pFilter)
        info.pFilter->Release();
    return info.achName;
}

// The pin, adopted: the functions hand out counted pins.
ComPtr<IPin> Adopt(IPin* pin)
{
    ComPtr<IPin> p;
    p.Attach(pin);
    return p;
}

class GraphUtils : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_graph.CoCreateInstance(CLSID_FilterGraph), S_OK);
    }
    // Adds the filter under its spec name and returns a reference besides the graph's own. The
    // check is an EXPECT because a fatal assertion cannot be used in a function that returns a
    // value.
    ComPtr<IBaseFilter> Add(const FilterSpec& spec)
    {
        ComPtr<IBaseFilter> f = MakeFilter(spec);
        EXPECT_TRUE(SUCCEEDED(m_graph->AddFilter(f, spec.name.c_str()))) << spec.name;
        return f;
    }
    ComPtr<IGraphBuilder> m_graph;
};

TEST_F(GraphUtils, PinFindersCountOnlyTheirDirection)
{
    // Inputs and outputs are interleaved so that an index within one direction differs from the
    // index among all pins: output 1 is pin 3 counting from zero.
    auto f = MakeFilter({"f",
                         {In("in0"), Out("out0", MEDIATYPE_Audio), In("in1"), Out("Video Out"),
                          Out("untyped", GUID_NULL)}});
    ComPtr<IPin> pin;
    ASSERT_EQ(GetPinAt(f, PINDIR_OUTPUT, &pin, 1), S_OK);
    EXPECT_EQ(NameOf(pin), "Video Out") << "the second output pin is the fourth pin";
    ASSERT_EQ(GetPinAt(f, PINDIR_INPUT, &pin, 1), S_OK);
    EXPECT_EQ(NameOf(pin), "in1");
    // The filter has three outputs, indexes 0 to 2, so 3 is the first index out of range. The pin
    // held from the previous call must be cleared.
    EXPECT_EQ(GetPinAt(f, PINDIR_OUTPUT, &pin, 3), E_FAIL);
    EXPECT_EQ(pin.Get(), nullptr);
    EXPECT_EQ(NameOf(Adopt(GetPin(f, PINDIR_OUTPUT))), "out0");

    // The different capitals show that names are matched without regard to case.
    ASSERT_EQ(FindPinByName(f, PINDIR_OUTPUT, &pin, "VIDEO out"), S_OK);
    EXPECT_EQ(NameOf(pin), "Video Out");
    EXPECT_EQ(FindPinByName(f, PINDIR_INPUT, &pin, "Video Out"), E_UNEXPECTED) << "wrong direction";
    EXPECT_EQ(pin.Get(), nullptr);
    // 300 characters are more than the 128 that achName can hold, so an overlong name must end as
    // an ordinary mismatch.
    EXPECT_EQ(FindPinByName(f, PINDIR_OUTPUT, &pin, std::string(300, 'x').c_str()), E_UNEXPECTED);

    // The last argument selects video when true and audio when false. The video pin is found
    // although an audio output precedes it.
    EXPECT_EQ(NameOf(Adopt(FindPinByMediaType(f, PINDIR_OUTPUT, true))), "Video Out");
    EXPECT_EQ(NameOf(Adopt(FindPinByMediaType(f, PINDIR_OUTPUT, false))), "out0");
    EXPECT_EQ(FindPinByMediaType(f, PINDIR_INPUT, false), nullptr);

    // Null arguments give E_POINTER or null, never a crash.
    EXPECT_EQ(GetPinAt(nullptr, PINDIR_OUTPUT, &pin), E_POINTER);
    EXPECT_EQ(GetPinAt(f, PINDIR_OUTPUT, nullptr), E_POINTER);
    EXPECT_EQ(GetUnconnectedPin(nullptr, PINDIR_OUTPUT, &pin), E_POINTER);
    EXPECT_EQ(FindPinByName(f, PINDIR_OUTPUT, &pin, nullptr), E_POINTER);
    EXPECT_EQ(GetPin(nullptr, PINDIR_OUTPUT), nullptr);
    EXPECT_EQ(FindPinByMediaType(nullptr, PINDIR_OUTPUT, true), nullptr);
    EXPECT_EQ(FindChainEndPin(nullptr), nullptr);
    EXPECT_EQ(bnx::GetFilter(nullptr), nullptr);
    EXPECT_FALSE(IsPinConnected(nullptr));
    EXPECT_FALSE(IsFilterConnected(nullptr));
    ComPtr<IBaseFilter> owner;
    EXPECT_EQ(GetConnectedFilter(nullptr, &owner), E_POINTER);
}

TEST_F(GraphUtils, ChainsConnectAndEndAtTheLastFreeOutput)
{
    // The graph grows to source.out > first.in, first.out > second.a, with x, y and b still free.
    // The sink stays unconnected until later, and the checks depend on that order.
    auto source = Add({"source", {Out("out")}});
    auto first = Add({"first", {In("in"), Out("out")}});
    auto second = Add({"second", {In("a"), In("b"), Out("x"), Out("y")}});
    auto sink = Add({"sink", {In("in")}});

    ASSERT_EQ(ConnectFiltersDirect(m_graph, source, first), S_OK);
    ComPtr<IPin> held = Adopt(GetPin(first, PINDIR_OUTPUT));
    // ConnectPinChain replaces the pin behind the pointer, so the reference is given up before the
    // call and the resulting pin is adopted afterwards. Keeping it in the smart pointer as well
    // would release a pin twice.
    IPin* raw = held.Detach();
    ASSERT_EQ(ConnectPinChain(m_graph, second, &raw), S_OK);
    held.Attach(raw);
    EXPECT_EQ(NameOf(held), "x") << "the chain continues at the filter's first free output";

    ComPtr<IPin> sourceOut = Adopt(GetPin(source, PINDIR_OUTPUT));
    // The walk goes from source.out through first to first.out, then through second to x, where it
    // stops because x is not connected.
    ComPtr<IPin> end = Adopt(FindChainEndPin(sourceOut));
    EXPECT_EQ(end.Get(), held.Get());
    // The end of an unconnected pin is the pin itself, with a reference of its own.
    ComPtr<IPin> self = Adopt(FindChainEndPin(held));
    EXPECT_EQ(self.Get(), held.Get());
    EXPECT_EQ(FindChainEndPin(Adopt(GetPin(first, PINDIR_INPUT))), nullptr) << "an input pin has no chain";

    EXPECT_TRUE(IsPinConnected(sourceOut));
    EXPECT_TRUE(IsFilterConnected(second));
    EXPECT_FALSE(IsFilterConnected(sink));
    ComPtr<IBaseFilter> behind;
    ASSERT_EQ(GetConnectedFilter(sourceOut, &behind), S_OK);
    EXPECT_EQ(behind.Get(), first.Get());
    // The pin has no peer yet, so the lookup fails, and the filter found by the previous call must
    // not remain in the output.
    EXPECT_EQ(GetConnectedFilter(held, &behind), E_FAIL);
    EXPECT_EQ(behind.Get(), nullptr);
    ComPtr<IBaseFilter> owner;
    owner.Attach(bnx::GetFilter(held));
    EXPECT_EQ(owner.Get(), second.Get());

    ComPtr<IPin> free;
    // Input a is taken by the chain, so the first free input is b.
    ASSERT_EQ(GetUnconnectedPin(second, PINDIR_INPUT, &free), S_OK);
    EXPECT_EQ(NameOf(free), "b");
    // The index counts free pins only. Both outputs are still free, so index 1 is y.
    ASSERT_EQ(GetUnconnectedPin(second, PINDIR_OUTPUT, &free, 1), S_OK);
    EXPECT_EQ(NameOf(free), "y");

    // A filter whose inputs are all taken: no free pin (S_FALSE), and the connector hands
    // the missing pin to Connect, which refuses it.
    EXPECT_EQ(GetUnconnectedPin(first, PINDIR_INPUT, &free), S_FALSE);
    EXPECT_EQ(free.Get(), nullptr);
    EXPECT_EQ(bnx::ConnectFilters(m_graph, held, first), E_POINTER);
    // This joins x to the sink and so changes the graph for the chain checks below.
    EXPECT_EQ(bnx::ConnectFilters(m_graph, held, sink), S_OK);
    EXPECT_EQ(bnx::ConnectFilters(nullptr, held, sink), E_POINTER);
    EXPECT_EQ(ConnectFiltersDirect(m_graph, source, nullptr), E_POINTER);

    // A chain through a filter without output pins has no end pin.
    ComPtr<IPin> y = Adopt(GetPin(second, PINDIR_OUTPUT));
    // GetPin returns the first output, so the pin held here is x, connected since the call above.
    // The walk enters the sink, finds no output to continue from and returns null.
    EXPECT_EQ(FindChainEndPin(y), nullptr) << "x feeds the sink, which has no output";

    // No free input: the held pin stays and the result is the enumeration's success.
    ComPtr<IPin> other = Adopt(GetPinAt(second, PINDIR_OUTPUT, &free, 1) == S_OK ? free.Detach() : nullptr);
    // The pointer is only borrowed here, with no Detach: the single input of first is taken, so
    // the call is expected to leave both the pin and its reference alone.
    raw = other.Get();
    EXPECT_EQ(ConnectPinChain(m_graph, first, &raw), S_OK);
    EXPECT_EQ(raw, other.Get());
}

TEST_F(GraphUtils, FindSplitterPrefersDemultiplexerThenNameThenSource)
{
    // Each kind of candidate is present at once, and the winner is removed after each search to
    // expose the next one. The demultiplexer is added last, so being found first cannot come from
    // insertion order.
    auto source = Add({"File Source", {Out("out")}});
    auto named = Add({"My Splitter", {In("in"), Out("out")}});
    auto silent = Add({"No Info", {In("in"), Out("out")}, false, true});
    auto demux = Add({"Demux", {In("in"), Out("v"), Out("a")}});
    ComPtr<IBaseFilter> found;
    ASSERT_EQ(bnx::FindSplitter(m_graph, &found), S_OK);
    EXPECT_EQ(found.Get(), demux.Get());
    ASSERT_EQ(m_graph->RemoveFilter(demux), S_OK);
    ASSERT_EQ(bnx::FindSplitter(m_graph, &found), S_OK);
    EXPECT_EQ(found.Get(), named.Get());
    ASSERT_EQ(m_graph->RemoveFilter(named), S_OK);
    ASSERT_EQ(bnx::FindSplitter(m_graph, &found), S_OK) << "a filter without information is skipped";
    EXPECT_EQ(found.Get(), source.Get());
    ASSERT_EQ(m_graph->RemoveFilter(source), S_OK);
    // Only the filter without information is left, which does not qualify, so the search fails and
    // clears the source it found before.
    EXPECT_EQ(bnx::FindSplitter(m_graph, &found), E_UNEXPECTED);
    EXPECT_EQ(found.Get(), nullptr);
    EXPECT_EQ(bnx::FindSplitter(nullptr, &found), E_POINTER);
}

TEST_F(GraphUtils, FreeAllFiltersEmptiesAndStopsAtAFailedRemoval)
{
    // Several filters are needed because each removal changes the graph while it is being emptied;
    // skipping every other one would leave some behind.
    for (int i = 0; i < 5; ++i)
        Add({"f" + std::to_string(i), {In("in"), Out("out")}});
    EXPECT_EQ(FreeAllFilters(m_graph), S_OK);
    ComPtr<IEnumFilters> e;
    ASSERT_EQ(m_graph->EnumFilters(&e), S_OK);
    ComPtr<IBaseFilter> left;
    ULONG n = 0;
    // A fresh enumerator is asked for one filter; S_FALSE means it delivered fewer than requested,
    // here none.
    EXPECT_EQ(e->Next(1, &left, &n), S_FALSE) << "the graph is empty";
    EXPECT_EQ(FreeAllFilters(m_graph), S_OK) << "an empty graph";
    EXPECT_EQ(FreeAllFilters(nullptr), S_OK);

    Add({"a", {}});
    auto stubborn = Add({"stubborn", {}});
    Add({"c", {}});
    int calls = 0;
    // The wrapper refuses to remove the stubborn filter and counts the attempts, while m_graph
    // stays usable for inspecting the real contents.
    auto failing = MakeFailingRemovalGraph(m_graph, stubborn, VFW_E_NOT_STOPPED, &calls);
    EXPECT_EQ(FreeAllFilters(failing), VFW_E_NOT_STOPPED);
    // Three filters are in the graph, so the limit allows at most one attempt for each. A loop
    // that restarted after every failure would exceed it or never end.
    EXPECT_LE(calls, 3) << "a removal that keeps failing must end the call";
    ComPtr<IBaseFilter> still;
    EXPECT_EQ(m_graph->FindFilterByName("stubborn", &still), S_OK);
}

TEST_F(GraphUtils, RunningObjectTableEntryUsesTheFullPointer)
{
    // Both numbers are hexadecimal and padded to at least eight digits: 0x1234 becomes 00001234
    // and 42 becomes 0000002a.
    EXPECT_EQ(RotItemName(reinterpret_cast<void*>(0x1234), 42), "FilterGraph 00001234 pid 0000002a");
    // The width is a minimum, so a twelve-digit address is printed whole and not cut to its low 32
    // bits. Such an address does not fit a 32-bit pointer, hence the condition.
    if constexpr (sizeof(void*) == 8) {
        EXPECT_EQ(RotItemName(reinterpret_cast<void*>(0x7F0012345678ull), 42), "FilterGraph 7f0012345678 pid 0000002a");
    }

    DWORD cookie = 0;
    ASSERT_EQ(AddGraphToRot(m_graph, &cookie), S_OK);
    ComPtr<platform::com::IRunningObjectTable> rot;
    ASSERT_EQ(platform::com::GetRunningObjectTable(0, &rot), S_OK);
    ComPtr<platform::com::IMoniker> name;
    // A second moniker built from the same delimiter and item name finds the entry, so the lookup
    // depends on the exact text RotItemName gives for this graph and process.
    ASSERT_EQ(platform::com::CreateItemMoniker("!", RotItemName(m_graph.Get(), static_cast<unsigned long>(getpid())).c_str(),
                                               &name),
              S_OK);
    EXPECT_EQ(rot->IsRunning(name), S_OK);
    // The cookie from registration is what identifies the entry for removal; afterwards the same
    // moniker must no longer be running.
    RemoveGraphFromRot(cookie);
    EXPECT_EQ(rot->IsRunning(name), S_FALSE);
    EXPECT_EQ(AddGraphToRot(nullptr, &cookie), E_POINTER);
}

TEST_F(GraphUtils, AddFilterByClsidAddsOrLeavesNothing)
{
    // The class is registered for this test alone and revoked at the end, so that it does not
    // remain registered for later tests.
    const CLSID clsid = MakeGuid("B0000000-0000-0000-0000-0000000000A1");
    platform::com::RegisterClass(clsid, "test filter", [](IUnknown*, HRESULT*) -> platform::com::CUnknown* {
        return NewFilter({"made", {Out("out")}});
    });
    ComPtr<IBaseFilter> f;
    EXPECT_EQ(AddFilterByCLSID(m_graph, clsid, "Made", &f), S_OK);
    ASSERT_NE(f.Get(), nullptr);
    ComPtr<IBaseFilter> byName;
    // The lookup uses the name passed to AddFilterByCLSID, "Made", and not the name in the
    // filter's own spec, "made".
    EXPECT_EQ(m_graph->FindFilterByName("Made", &byName), S_OK);

    const CLSID missing = MakeGuid("B0000000-0000-0000-0000-0000000000A2");
    // f still holds the filter made above, so the null check shows that an unregistered class
    // clears the output.
    EXPECT_EQ(AddFilterByCLSID(m_graph, missing, "Missing", &f), platform::com::REGDB_E_CLASSNOTREG);
    EXPECT_EQ(f.Get(), nullptr);
    EXPECT_EQ(AddFilterByCLSID(nullptr, clsid, "x", &f), E_POINTER);
    EXPECT_EQ(AddFilterByCLSID(m_graph, clsid, "x", nullptr), E_POINTER);
    platform::com::RevokeClass(clsid);
}

// A sample whose answers a test sets.
class ScriptedSample final : public IMediaSample {
public:
    // These are the answers the sample gives when it is the source. The defaults describe a sample
    // with times set that is a sync point and a discontinuity but not preroll.
    HRESULT timeAnswer = S_OK, mediaTimeAnswer = S_OK, sync = S_OK, preroll = S_FALSE, discontinuity = S_OK;
    REFERENCE_TIME start = 100, stop = 200;
    // What was set on it.
    int setTimeCalls = 0;
    bool gotStop = false;
    REFERENCE_TIME setStart = -1, setStop = -1;
    // -1 means the setter was not called, which keeps that case apart from a flag set to 0.
    int setSync = -1, setPreroll = -1, setDiscontinuity = -1;
    bool mediaTimeSet = false;

    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // The samples live on the stack, so the count is a constant and Release must not delete
    // anything.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT GetPointer(BYTE**) override { return E_NOTIMPL; }
    LONG GetSize() override { return 0; }
    // The times are written whatever the answer is, even for a failure code, so a copier has to go
    // by the returned code and not by the values.
    HRESULT GetTime(REFERENCE_TIME* s, REFERENCE_TIME* e) override
    {
        *s = start;
        *e = timeAnswer == VFW_S_NO_STOP_TIME ? start + 1 : stop;
        return timeAnswer;
    }
    // Records whether a stop pointer was passed at all, since a null pointer is how a sample
    // without a stop time is set.
    HRESULT SetTime(REFERENCE_TIME* s, REFERENCE_TIME* e) override
    {
        ++setTimeCalls;
        setStart = s ? *s : -1;
        gotStop = e != nullptr;
        setStop = e ? *e : -1;
        return S_OK;
    }
    HRESULT IsSyncPoint() override { return sync; }
    HRESULT SetSyncPoint(BOOL v) override { setSync = v; return S_OK; }
    HRESULT IsPreroll() override { return preroll; }
    HRESULT SetPreroll(BOOL v) override { setPreroll = v; return S_OK; }
    LONG GetActualDataLength() override { return 0; }
    HRESULT SetActualDataLength(LONG) override { return S_OK; }
    HRESULT GetMediaType(AM_MEDIA_TYPE**) override { return S_FALSE; }
    HRESULT SetMediaType(const AM_MEDIA_TYPE*) override { return S_OK; }
    HRESULT IsDiscontinuity() override { return discontinuity; }
    HRESULT SetDiscontinuity(BOOL v) override { setDiscontinuity = v; return S_OK; }
    HRESULT GetMediaTime(LONGLONG* s, LONGLONG* e) override
    {
        *s = 5;
        *e = 6;
        return mediaTimeAnswer;
    }
    HRESULT SetMediaTime(LONGLONG*, LONGLONG*) override { mediaTimeSet = true; return S_OK; }
};

// Each flag follows the source's answer: S_OK sets 1, S_FALSE sets 0, and another code ends the
// copy with E_UNEXPECTED. The failing rows fix the order as sync point, preroll, discontinuity:
// when preroll fails, sync is already 1 and the other two stay at -1.
TEST(CopySampleProperties, CopiesWhatTheSourceAnswers)
{
    struct Case {
        const char* what;
        HRESULT time, sync, preroll, discontinuity;
        HRESULT result;
        bool setsTime, setsStop;
        int sync_, preroll_, discontinuity_; // -1: not set
    } cases[] = {
        {"all set", S_OK, S_OK, S_OK, S_OK, S_OK, true, true, 1, 1, 1},
        {"flags clear", S_OK, S_FALSE, S_FALSE, S_FALSE, S_OK, true, true, 0, 0, 0},
        {"no stop time", VFW_S_NO_STOP_TIME, S_OK, S_FALSE, S_OK, S_OK, true, false, 1, 0, 1},
        {"no time", VFW_E_SAMPLE_TIME_NOT_SET, S_OK, S_OK, S_OK, S_OK, false, false, 1, 1, 1},
        {"preroll fails", S_OK, S_OK, E_FAIL, S_OK, E_UNEXPECTED, true, true, 1, -1, -1},
        {"sync fails", S_OK, E_NOTIMPL, S_OK, S_OK, E_UNEXPECTED, true, true, -1, -1, -1},
    };
    for (const auto& c : cases) {
        // New samples for each row, so that the recorded calls start from their unset values.
        ScriptedSample src, dst;
        src.timeAnswer = c.time;
        src.sync = c.sync;
        src.preroll = c.preroll;
        src.discontinuity = c.discontinuity;
        EXPECT_EQ(CopySampleProperties(&src, &dst), c.result) << c.what;
        EXPECT_EQ(dst.setTimeCalls > 0, c.setsTime) << c.what;
        if (c.setsTime) {
            EXPECT_EQ(dst.setStart, 100) << c.what;
            EXPECT_EQ(dst.gotStop, c.setsStop) << c.what;
        }
        // Holds in the failing rows too, so the media time must be copied before the flags are
        // read.
        EXPECT_TRUE(dst.mediaTimeSet) << c.what;
        EXPECT_EQ(dst.setSync, c.sync_) << c.what;
        EXPECT_EQ(dst.setPreroll, c.preroll_) << c.what;
        EXPECT_EQ(dst.setDiscontinuity, c.discontinuity_) << c.what;
    }
    ScriptedSample src, dst;
    // A source without a media time is not an error: the copy succeeds and just leaves the
    // destination's media time unset.
    src.mediaTimeAnswer = VFW_E_MEDIA_TIME_NOT_SET;
    EXPECT_EQ(CopySampleProperties(&src, &dst), S_OK);
    EXPECT_FALSE(dst.mediaTimeSet);
    EXPECT_EQ(CopySampleProperties(nullptr, &dst), E_POINTER);
}

// Describes interlaced 16:9 video. The frame time is in units of 100 ns, so 400000 is 40 ms, or 25
// frames per second.
VIDEOINFOHEADER2 SampleVih2()
{
    VIDEOINFOHEADER2 v;
    v.rcSource = {0, 0, 720, 576};
    v.rcTarget = {0, 0, 720, 576};
    v.dwBitRate = 1500000;
    v.dwBitErrorRate = 3;
    v.AvgTimePerFrame = 400000;
    v.dwInterlaceFlags = AMINTERLACE_IsInterlaced | AMINTERLACE_Field1First;
    v.dwPictAspectRatioX = 16;
    v.dwPictAspectRatioY = 9;
    v.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    v.bmiHeader.biWidth = 720;
    v.bmiHeader.biHeight = 576;
    v.bmiHeader.biBitCount = 12;
    return v;
}

// With null data the type gets no format block, which lets a caller declare a size with nothing
// behind it.
CMediaType TypeWithBlock(const GUID& format, const void* data, ULONG size)
{
    CMediaType mt(&MEDIATYPE_Video);
    mt.SetSubtype(&MEDIASUBTYPE_YV12);
    mt.SetFormatType(&format);
    mt.SetTemporalCompression(1);
    // One 720x576 frame at 12 bits per pixel: 720 * 576 * 12 / 8 = 622080 bytes.
    mt.SetSampleSize(622080);
    if (data)
        mt.SetFormat(static_cast<const BYTE*>(data), size);
    return mt;
}

TEST(VideoInfoConversion, ReadsBlocksOnlyWhenTheyHoldTheHeader)
{
    const VIDEOINFOHEADER2 vih2 = SampleVih2();
    // A VideoInfo2 type becomes the VideoInfo type of the same video.
    CMediaType source = TypeWithBlock(FORMAT_VideoInfo2, &vih2, sizeof vih2);
    EXPECT_TRUE(IsVideoInfo2Type(&source));
    // The destination starts with another major type and a three-byte block, so that anything the
    // conversion fails to replace shows up. Its fixed-size flag is cleared because that is the one
    // value expected to survive.
    CMediaType dest(&MEDIATYPE_Audio);
    dest.SetFormat(reinterpret_cast<const BYTE*>("old"), 3);
    dest.bFixedSizeSamples = 0;
    ASSERT_EQ(VIH2ToVIHMediaType(&source, &dest), S_OK);
    EXPECT_EQ(dest.majortype, MEDIATYPE_Video);
    EXPECT_EQ(dest.subtype, MEDIASUBTYPE_YV12);
    EXPECT_EQ(dest.formattype, FORMAT_VideoInfo);
    EXPECT_EQ(dest.lSampleSize, 622080u);
    EXPECT_EQ(dest.bTemporalCompression, 1);
    EXPECT_EQ(dest.bFixedSizeSamples, 0) << "the destination's fixed-size flag is kept";
    ASSERT_EQ(dest.cbFormat, sizeof(VIDEOINFOHEADER));
    // This points into the block owned by dest and is valid only while that block stays in place.
    // It is used again below as the source of the plain type.
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(dest.pbFormat);
    EXPECT_EQ(vih->rcSource, vih2.rcSource);
    EXPECT_EQ(vih->AvgTimePerFrame, 400000);
    EXPECT_EQ(vih->dwBitErrorRate, 3u);
    EXPECT_EQ(vih->bmiHeader.biWidth, 720);

    // A VideoInfo type is copied whole.
    CMediaType plain = TypeWithBlock(FORMAT_VideoInfo, vih, sizeof(VIDEOINFOHEADER));
    CMediaType copy;
    ASSERT_EQ(VIH2ToVIHMediaType(&plain, &copy), S_OK);
    EXPECT_TRUE(copy == plain);

    // Short, missing or foreign blocks are refused and leave the destination as it was.
    struct Case {
        const char* what;
        GUID format;
        ULONG size;     // bytes really there
        ULONG declared; // cbFormat
        bool data;
    } bad[] = {
        {"VideoInfo2 of 111 bytes", FORMAT_VideoInfo2, 111, 111, true},
        {"VideoInfo of 87 bytes", FORMAT_VideoInfo, 87, 87, true},
        {"VideoInfo2 claiming 112 bytes without a block", FORMAT_VideoInfo2, 0, 112, false},
        {"MPEG2Video", FORMAT_MPEG2Video, 112, 112, true},
        {"WaveFormatEx", FORMAT_WaveFormatEx, 112, 112, true},
    };
    // The sizes sit one byte under the limits: the VideoInfo2 header takes 112 bytes and the
    // VideoInfo header 88. The last two rows are long enough and must be refused for their format
    // alone.
    for (const auto& c : bad) {
        CMediaType src = TypeWithBlock(c.format, c.data ? &vih2 : nullptr, c.size);
        src.cbFormat = c.declared; // a type may claim a block that is not there
        // dest still holds the good result from above; this copy lets the check below detect a
        // change made before the refusal.
        CMediaType before = dest;
        EXPECT_EQ(VIH2ToVIHMediaType(&src, &dest), E_UNEXPECTED) << c.what;
        EXPECT_TRUE(dest == before) << c.what;
        src.cbFormat = c.size; // consistent again for its destructor
    }
    EXPECT_EQ(VIH2ToVIHMediaType(nullptr, &dest), E_UNEXPECTED);
}

TEST(VideoInfoConversion, VideoInfoHeaderViewsAndTheirOwnership)
{
    const VIDEOINFOHEADER2 vih2 = SampleVih2();
    const BYTE* block = reinterpret_cast<const BYTE*>(&vih2);
    // 7 is neither of the valid results, so a flag that was never written cannot pass for 0 or 1.
    int interlaced = 7;
    const VIDEOINFOHEADER2* given = nullptr;
    // An MPEG2Video block begins with a VideoInfo2 header, so it is accepted here, although the
    // media type conversion refuses that format.
    const VIDEOINFOHEADER* vih = GetVideoInfoHeader(block, sizeof vih2, FORMAT_MPEG2Video, &interlaced, &given);
    ASSERT_NE(vih, nullptr);
    EXPECT_EQ(given, &vih2);
    EXPECT_EQ(interlaced, 1);
    EXPECT_EQ(vih->bmiHeader.biHeight, 576);
    // For a VideoInfo2 header the result is a converted copy that the caller must free, while
    // given points at the caller's own block and must not be freed.
    platform::com::CoTaskMemFree(const_cast<VIDEOINFOHEADER*>(vih));

    VIDEOINFOHEADER plain;
    plain.bmiHeader.biWidth = 352;
    given = nullptr;
    interlaced = 7;
    // A VideoInfo block is returned as it is, without a copy. The given pointer stays null, which
    // tells the caller that there is nothing to free.
    EXPECT_EQ(GetVideoInfoHeader(reinterpret_cast<const BYTE*>(&plain), sizeof plain, FORMAT_VideoInfo, &interlaced,
                                 &given),
              &plain);
    EXPECT_EQ(interlaced, 0);
    EXPECT_EQ(given, nullptr);

    // One byte short of the 112-byte header; the next call does the same for the 88-byte one. The
    // null block after them claims enough bytes, so the size alone must not be relied on.
    EXPECT_EQ(GetVideoInfoHeader(block, 111, FORMAT_VideoInfo2, &interlaced, &given), nullptr);
    EXPECT_EQ(GetVideoInfoHeader(block, 87, FORMAT_MPEGVideo, &interlaced, &given), nullptr);
    EXPECT_EQ(GetVideoInfoHeader(nullptr, 112, FORMAT_VideoInfo2, &interlaced, &given), nullptr);
    EXPECT_EQ(GetVideoInfoHeader(block, 112, FORMAT_WaveFormatEx, &interlaced, &given), nullptr);
    EXPECT_EQ(GetVideoInfoHeader(block, 112, FORMAT_VideoInfo2, &interlaced, nullptr), nullptr)
        << "without a place for the given block nobody would free the copy";

    int flag = 0;
    // Only the lowest bit decides: 0x2 gives flag 0 and 0x3 gives flag 1. The return value is 0
    // both times, so the answer has to be read from the flag.
    EXPECT_EQ(GetInterlaceFlag(0x2, 0, &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(GetInterlaceFlag(0x3, 0, &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(NewVIHFromVIH2(nullptr), nullptr);
}

TEST(DeleteStreamMap, DeletesEveryElementAndEmptiesTheArray)
{
    // Static because a local class cannot use an automatic variable of the enclosing function. It
    // rises with each constructor and falls with each destructor, so 0 means that every element
    // was deleted exactly once.
    static int alive = 0;
    struct Stream {
        Stream() { ++alive; }
        ~Stream() { --alive; }
    };
    std::vector<Stream*> raw = {new Stream, new Stream, new Stream};
    EXPECT_EQ(DeleteStreamMap(&raw), 0);
    EXPECT_TRUE(raw.empty());
    EXPECT_EQ(alive, 0);
    // The same call also takes a vector of owning pointers, whose elements must be destroyed once,
    // by their owners.
    std::vector<std::unique_ptr<Stream>> owned;
    owned.push_back(std::make_unique<Stream>());
    EXPECT_EQ(DeleteStreamMap(&owned), 0);
    EXPECT_EQ(alive, 0);
    // The cast supplies the vector type, which a bare nullptr does not carry. A null array counts
    // as nothing to delete and succeeds.
    EXPECT_EQ(DeleteStreamMap(static_cast<std::vector<Stream*>*>(nullptr)), 0);
}

} // namespace
