// The video mixing renderers 7 and 9 as windowless frame sinks: their control faces, the
// pictures they take, the held picture while paused, repaints and the monitor record.
#include "platform/dshow/ffmpeg/FilterInterfaces.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/dshow/ffmpeg/tests/MediaFixtures.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace platform::dshow;
using namespace zorvan::test;
using namespace zorvan::test::media;
using platform::com::ComPtr;

// The two families behind one set of calls.
struct Family {
    const char* name;
    // Decides which class is created and which config interface SetMode asks for.
    CLSID clsid;
    IID config, windowless, monitors;
    // What this family's renderer must refuse: the faces that are its own for the other family.
    IID otherConfig, otherWindowless, otherMonitors;
};
// Each row's last three ids are the other row's own faces, so a test that loops over the rows
// checks acceptance and refusal for both classes with the same code. A new face has to be added to
// both rows, crosswise.
const Family kFamilies[] = {
    {"VMR7", CLSID_VideoMixingRenderer, IID_IVMRFilterConfig, IID_IVMRWindowlessControl, IID_IVMRMonitorConfig,
     IID_IVMRFilterConfig9, IID_IVMRWindowlessControl9, IID_IVMRMonitorConfig9},
    {"VMR9", CLSID_VideoMixingRenderer9, IID_IVMRFilterConfig9, IID_IVMRWindowlessControl9, IID_IVMRMonitorConfig9,
     IID_IVMRFilterConfig, IID_IVMRWindowlessControl, IID_IVMRMonitorConfig},
};

// The two config interfaces are separate types, so the pointer's type has to match the id asked
// for; that is why the class id picks a branch here instead of f.config being queried. The query's
// result is not looked at: a pointer that stays null becomes E_NOINTERFACE, which a caller sees as
// an ordinary failed code.
HRESULT SetMode(IBaseFilter* vmr, const Family& f, DWORD mode)
{
    if (f.clsid == CLSID_VideoMixingRenderer9) {
        ComPtr<IVMRFilterConfig9> config;
        vmr->QueryInterface(IID_IVMRFilterConfig9, reinterpret_cast<void**>(&config));
        return config ? config->SetRenderingMode(mode) : E_NOINTERFACE;
    }
    ComPtr<IVMRFilterConfig> config;
    vmr->QueryInterface(IID_IVMRFilterConfig, reinterpret_cast<void**>(&config));
    return config ? config->SetRenderingMode(mode) : E_NOINTERFACE;
}

// Either family's control is used through the shared base, so the pointer that the renderer hands
// out for f.windowless must be valid as that base. The result is null until SetMode has set the
// windowless mode, so callers check it before use.
ComPtr<IVMRWindowlessControlBase> Windowless(IBaseFilter* vmr, const Family& f)
{
    ComPtr<IVMRWindowlessControlBase> control;
    vmr->QueryInterface(f.windowless, reinterpret_cast<void**>(&control));
    return control;
}

// Asks for the interface and lets it go again: the smart pointer drops the reference on return, so
// a probe leaves the filter's count as it was.
bool Offers(IBaseFilter* filter, const IID& iid)
{
    ComPtr<IUnknown> face;
    return SUCCEEDED(filter->QueryInterface(iid, reinterpret_cast<void**>(&face)));
}

// Takes the first pin the enumerator gives and does not check its direction, which is enough for a
// renderer, whose first pin is its input. The result is empty when the filter has no pins.
ComPtr<IPin> InputPin(IBaseFilter* filter)
{
    ComPtr<IEnumPins> pins;
    filter->EnumPins(&pins);
    IPin* p = nullptr;
    ComPtr<IPin> found;
    if (pins->Next(1, &p, nullptr) == S_OK) {
        // Next hands over a counted pointer. `found` holds a count of its own, so the enumerator's
        // one is given back here; without that the pin would leak.
        found = ComPtr<IPin>(p);
        p->Release();
    }
    return found;
}

// Builds the smallest type that a renderer's QueryAccept can judge: the fields not set below, such
// as the frame time and the rectangles, stay zero.
CMediaType VideoType(const GUID& subtype, WORD bits, LONG width = 64, LONG height = 48)
{
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Video);
    mt.SetSubtype(&subtype);
    mt.SetFormatType(&FORMAT_VideoInfo);
    VIDEOINFOHEADER vih{};
    vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih.bmiHeader.biWidth = width;
    vih.bmiHeader.biHeight = height;
    vih.bmiHeader.biPlanes = 1;
    vih.bmiHeader.biBitCount = bits;
    // For subtypes made from a FOURCC the first field of the GUID is the FOURCC itself.
    vih.bmiHeader.biCompression = subtype.Data1;
    // Bits per pixel averaged over all planes: 64 x 48 x 12 / 8 = 4608 bytes for a 4:2:0 picture,
    // 12288 at 32 bits.
    vih.bmiHeader.biSizeImage = static_cast<DWORD>(width * height * bits / 8);
    mt.SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof vih);
    return mt;
}

// Adds a clean monitor record around each test, since that record is shared by the whole process.
// The base is built without its ffmpeg flag, so tests that need no media file run everywhere, and
// a test that calls GraphInto has to check for ffmpeg itself.
class MixingRenderer : public FiltersTest {
protected:
    void SetUp() override
    {
        FiltersTest::SetUp();
        platform::win::ResetMonitorInfo();
    }
    void TearDown() override
    {
        // Also undoes a changed record when a failed assertion has left the test early.
        platform::win::ResetMonitorInfo();
        FiltersTest::TearDown();
    }

    // A graph that plays the red fixture into a fresh mixing renderer of the family, set to
    // windowless before it is connected.
    ComPtr<IGraphBuilder> GraphInto(const Family& f, ComPtr<IBaseFilter>& vmr)
    {
        // The file is made by the first call only; the round for the second family reuses it. 0.4
        // seconds at 25 frames a second gives the 10 frames that the playing test counts.
        if (m_red.empty()) {
            m_red = m_dir / "red.avi";
            const auto r = zorvan::test::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                "color=c=red:size=64x48:rate=25", "-t", "0.4", "-c:v", "mpeg4", "-q:v", "2",
                                m_red.string()});
            EXPECT_EQ(r.exitCode, 0) << r.err;
        }
        ComPtr<IGraphBuilder> graph;
        EXPECT_EQ(graph.CoCreateInstance(CLSID_FilterGraph), S_OK);
        // Lets the graph choose the reader and the decoder, which ends in the plain renderer; only
        // that last filter is then exchanged.
        EXPECT_EQ(graph->RenderFile(m_red.string().c_str(), nullptr), S_OK);
        auto plain = FindByClass(graph, CLSID_VideoRenderer);
        EXPECT_TRUE(plain);
        // The decoder's output pin has to be remembered before the link is cut, because it is
        // found through the renderer's own connection.
        ComPtr<IPin> in = InputPin(plain), out;
        EXPECT_EQ(in->ConnectedTo(&out), S_OK);
        // Disconnect acts on one pin at a time, so a link takes two calls, one for each end.
        graph->Disconnect(out);
        graph->Disconnect(in);
        graph->RemoveFilter(plain);
        EXPECT_EQ(vmr.CoCreateInstance(f.clsid), S_OK);
        EXPECT_EQ(graph->AddFilter(vmr, "Video Renderer"), S_OK);
        // The mode has to be chosen before the input is connected, and without it the renderer has
        // no windowless control to offer.
        EXPECT_EQ(SetMode(vmr, f, VMRMode_Windowless), S_OK);
        EXPECT_EQ(graph->Connect(out, InputPin(vmr)), S_OK);
        return graph;
    }

    TempDir m_dir;
    // As a member it is in place before SetUp registers the filters and still there when TearDown
    // runs.
    TempRoot m_root;
    // Empty until GraphInto has made the file.
    std::filesystem::path m_red;
};

TEST_F(MixingRenderer, OnlyTheWindowlessModeExistsAndEachFamilyAnswersItsOwnFaces)
{
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        ComPtr<IBaseFilter> vmr;
        ASSERT_EQ(vmr.CoCreateInstance(f.clsid), S_OK);
        EXPECT_TRUE(Offers(vmr, f.config));
        EXPECT_TRUE(Offers(vmr, f.monitors));
        EXPECT_TRUE(Offers(vmr, IID_IQualProp));
        EXPECT_TRUE(Offers(vmr, IID_IVideoSinkControl));
        EXPECT_TRUE(Offers(vmr, IID_IRendererCounts));
        for (const IID& other : {f.otherConfig, f.otherWindowless, f.otherMonitors})
            EXPECT_FALSE(Offers(vmr, other)) << "a renderer answers its own family only";
        EXPECT_FALSE(Offers(vmr, f.windowless)) << "no windowless control before the mode is set";

        // The rows run in this order on one renderer. The four refusals must leave the mode unset,
        // or the first windowless row would fail; the second one shows that the mode can be set
        // only once. 3 joins two mode bits and 0 has none, so neither is a mode.
        const std::pair<DWORD, HRESULT> modes[] = {
            {VMRMode_Windowed, E_NOTIMPL}, {VMRMode_Renderless, E_NOTIMPL}, {3, E_INVALIDARG},
            {0, E_INVALIDARG},             {VMRMode_Windowless, S_OK},      {VMRMode_Windowless, VFW_E_WRONG_STATE},
        };
        for (auto [mode, expected] : modes)
            EXPECT_EQ(SetMode(vmr, f, mode), expected) << mode;
        EXPECT_TRUE(Offers(vmr, f.windowless));
    }
}

// Asks fresh, unconnected renderers without a mode, so the answer can depend on the media type
// alone. A refusal is S_FALSE, which is a success code too: the checks compare exact values, as
// SUCCEEDED could not tell yes from no.
TEST_F(MixingRenderer, TakesPlanarPackedAndRgbPicturesAsTheyCome)
{
    struct Case {
        const GUID* subtype;
        WORD bits;
        bool mixing;   // taken by both mixing renderers
        bool plain;    // taken by the plain video renderer
    };
    // YV12 is the row that tells the renderers apart: both mixing renderers take it and the plain
    // one does not.
    const Case cases[] = {
        {&MEDIASUBTYPE_IYUV, 12, true, true}, {&MEDIASUBTYPE_YV12, 12, true, false},
        {&MEDIASUBTYPE_YUY2, 16, true, true}, {&MEDIASUBTYPE_RGB32, 32, true, true},
        {&MEDIASUBTYPE_RGB24, 24, false, false},
    };
    for (const Case& c : cases) {
        const CMediaType mt = VideoType(*c.subtype, c.bits);
        for (const Family& f : kFamilies) {
            ComPtr<IBaseFilter> vmr;
            ASSERT_EQ(vmr.CoCreateInstance(f.clsid), S_OK);
            EXPECT_EQ(InputPin(vmr)->QueryAccept(&mt), c.mixing ? S_OK : S_FALSE) << f.name << " " << c.bits;
        }
        ComPtr<IBaseFilter> plain;
        ASSERT_EQ(plain.CoCreateInstance(CLSID_VideoRenderer), S_OK);
        EXPECT_EQ(InputPin(plain)->QueryAccept(&mt), c.plain ? S_OK : S_FALSE) << c.bits;
    }
}

// Works in two rounds for each family: first a renderer without a connection, then one that
// GraphInto has connected to a 64x48 picture.
TEST_F(MixingRenderer, WindowlessControlKeepsWhatItIsGiven)
{
    if (!HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is needed";
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        ComPtr<IBaseFilter> vmr;
        ASSERT_EQ(vmr.CoCreateInstance(f.clsid), S_OK);
        ASSERT_EQ(SetMode(vmr, f, VMRMode_Windowless), S_OK);
        auto control = Windowless(vmr, f);
        ASSERT_TRUE(control);
        LONG w = 0, h = 0, arW = 0, arH = 0;
        EXPECT_EQ(control->GetNativeVideoSize(&w, &h, &arW, &arH), VFW_E_NOT_CONNECTED);
        // Starts as a rectangle that is not empty, so that the empty one below must have been
        // written by the call.
        RECT source{1, 1, 1, 1}, dest;
        EXPECT_EQ(control->GetVideoPosition(&source, &dest), S_OK);
        EXPECT_EQ(source, RECT{}) << "no source before a picture is known";

        // Both pointers hold the first renderer; clearing them lets it go before GraphInto puts a
        // new one into `vmr`.
        vmr = nullptr;
        control = nullptr;
        auto graph = GraphInto(f, vmr);
        control = Windowless(vmr, f);
        ASSERT_TRUE(control);
        EXPECT_EQ(control->GetNativeVideoSize(&w, &h, &arW, &arH), S_OK);
        EXPECT_EQ(w, 64);
        EXPECT_EQ(h, 48);
        // Cross-multiplied, so the ratio may come reduced or not: 4:3 gives 192 on both sides,
        // 64:48 gives 3072.
        EXPECT_EQ(arW * 48, arH * 64) << "square pixels";
        EXPECT_EQ(control->GetVideoPosition(&source, nullptr), S_OK);
        EXPECT_EQ(source, (RECT{0, 0, 64, 48}));

        // `outside` is one column wider than the 64x48 picture, the smallest step over its edge.
        const RECT inside{8, 4, 40, 36}, outside{0, 0, 65, 48}, target{10, 20, 330, 260};
        EXPECT_EQ(control->SetVideoPosition(nullptr, nullptr), E_POINTER);
        EXPECT_EQ(control->SetVideoPosition(&outside, &target), E_INVALIDARG);
        EXPECT_EQ(control->SetVideoPosition(&inside, &target), S_OK);
        const RECT moved{0, 0, 640, 360};
        EXPECT_EQ(control->SetVideoPosition(nullptr, &moved), S_OK) << "a null source keeps the source";
        EXPECT_EQ(control->GetVideoPosition(&source, &dest), S_OK);
        EXPECT_EQ(source, inside);
        EXPECT_EQ(dest, moved);

        // A start value that the setter is never given, so a getter that wrote nothing would be
        // noticed.
        DWORD mode = 9;
        EXPECT_EQ(control->SetAspectRatioMode(7), E_INVALIDARG);
        EXPECT_EQ(control->SetAspectRatioMode(VMR_ARMODE_LETTER_BOX), S_OK);
        EXPECT_EQ(control->GetAspectRatioMode(&mode), S_OK);
        EXPECT_EQ(mode, VMR_ARMODE_LETTER_BOX);

        EXPECT_EQ(control->GetMaxIdealVideoSize(&w, &h), S_OK);
        EXPECT_EQ(w, 1920);
        EXPECT_EQ(h, 1080);
        // Changes only the monitor rectangle and keeps the rest of the record. The renderer is not
        // told, so the new size can be seen only if it reads the record at the call.
        platform::win::MonitorInfo screen = platform::win::GetMonitorInfo();
        screen.rcMonitor = RECT{0, 0, 1280, 1024};
        platform::win::SetMonitorInfo(screen);
        EXPECT_EQ(control->GetMaxIdealVideoSize(&w, &h), S_OK);
        EXPECT_EQ(w, 1280) << "the monitor record as it is now";
        EXPECT_EQ(h, 1024);
        // The next family's round expects 1920x1080 again.
        platform::win::ResetMonitorInfo();
        EXPECT_EQ(control->SetVideoClippingWindow(nullptr), E_INVALIDARG);
    }
}

// The older interface names a monitor by a pointer to a GUID, null for the default device, and the
// newer one by a device number. Both must offer a single monitor, take back the key they offered
// and refuse a foreign one.
TEST_F(MixingRenderer, OneMonitorIsOfferedAndChosenByEachFamilysOwnKey)
{
    ComPtr<IBaseFilter> seven, nine;
    ASSERT_EQ(seven.CoCreateInstance(CLSID_VideoMixingRenderer), S_OK);
    ASSERT_EQ(nine.CoCreateInstance(CLSID_VideoMixingRenderer9), S_OK);

    ComPtr<IVMRMonitorConfig> config7;
    ASSERT_EQ(seven->QueryInterface(IID_IVMRMonitorConfig, reinterpret_cast<void**>(&config7)), S_OK);
    DWORD count = 9;
    EXPECT_EQ(config7->GetAvailableMonitors(nullptr, 0, &count), S_OK);
    EXPECT_EQ(count, 1u) << "a null table answers the count";
    // Larger than needed on purpose: the count that comes back is the number of entries filled,
    // not the size of the table.
    VMRMONITORINFO table7[15];
    EXPECT_EQ(config7->GetAvailableMonitors(table7, 15, &count), S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(table7[0].rcMonitor, (RECT{0, 0, 1920, 1080}));
    EXPECT_EQ(table7[0].dwFlags, MONITORINFOF_PRIMARY);
    EXPECT_EQ(table7[0].guid.pGUID, nullptr) << "the default device";
    EXPECT_EQ(config7->SetMonitor(&table7[0].guid), S_OK);
    // A real GUID that names no monitor. `stranger` only points at it, so it has to stay alive
    // during the call.
    const GUID other = CLSID_VideoRenderer;
    VMRGUID stranger;
    stranger.pGUID = &other;
    EXPECT_EQ(config7->SetMonitor(&stranger), E_INVALIDARG);
    EXPECT_EQ(config7->SetMonitor(nullptr), E_POINTER);

    ComPtr<IVMRMonitorConfig9> config9;
    ASSERT_EQ(nine->QueryInterface(IID_IVMRMonitorConfig9, reinterpret_cast<void**>(&config9)), S_OK);
    VMR9MonitorInfo table9[16];
    EXPECT_EQ(config9->GetAvailableMonitors(table9, 16, &count), S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(table9[0].uDevID, 0u);
    EXPECT_EQ(table9[0].szDevice, "\\\\.\\DISPLAY1");
    EXPECT_EQ(config9->SetMonitor(0), S_OK);
    EXPECT_EQ(config9->SetMonitor(1), E_INVALIDARG);
    // Reads 0 after the refused SetMonitor(1), so a refusal keeps the earlier choice. The 7 shows
    // that the call has written its answer.
    UINT device = 7;
    EXPECT_EQ(config9->GetMonitor(&device), S_OK);
    EXPECT_EQ(device, 0u);
    EXPECT_EQ(config9->GetAvailableMonitors(table9, 16, nullptr), E_POINTER);
}

// Follows one renderer through its states: nothing shown yet, paused on a held picture, played to
// the end, and repainted afterwards. The frame counts build on each other, so a step added in
// between shifts the numbers below it.
TEST_F(MixingRenderer, ShowsTheHeldPictureWhilePausedAndRepaintsTheLastOne)
{
    if (!HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is needed";
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        ComPtr<IBaseFilter> vmr;
        auto graph = GraphInto(f, vmr);
        FrameCollector sink;
        ComPtr<IVideoSinkControl> sinkControl;
        ASSERT_EQ(vmr->QueryInterface(IID_IVideoSinkControl, reinterpret_cast<void**>(&sinkControl)), S_OK);
        // Set before the graph is paused, so that the first held picture is already counted.
        ASSERT_EQ(sinkControl->SetFrameSink(&sink), S_OK);
        auto control = Windowless(vmr, f);
        ASSERT_TRUE(control);

        platform::win::Window parent(nullptr, RECT{0, 0, 800, 600});
        platform::win::Window child(&parent, RECT{0, 0, 320, 240});
        platform::win::PaintDC dc = child.BeginPaint();
        EXPECT_EQ(control->RepaintVideo(&child, &dc), VFW_E_WRONG_STATE) << "no clipping window yet";
        ASSERT_EQ(control->SetVideoClippingWindow(&child), S_OK);
        // 180 lines in a window of 240, with 30 left free above and below. The black fill must
        // cover this rectangle and not the whole window.
        const RECT dest{0, 30, 320, 210};
        ASSERT_EQ(control->SetVideoPosition(nullptr, &dest), S_OK);
        EXPECT_EQ(control->RepaintVideo(&child, &dc), S_OK);
        ASSERT_EQ(dc.fills.size(), 1u) << "nothing shown yet: the destination is black";
        EXPECT_EQ(dc.fills[0].rect, dest);
        EXPECT_EQ(dc.fills[0].colour, platform::win::RGB(0, 0, 0));
        EXPECT_EQ(control->RepaintVideo(&child, nullptr), E_POINTER);

        ComPtr<IMediaControl> media;
        ASSERT_EQ(graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&media)), S_OK);
        media->Pause();
        OAFilterState state = State_Stopped;
        // Pausing may finish later than the call to Pause; this waits up to 10 seconds until the
        // renderer holds its picture.
        ASSERT_EQ(media->GetState(10000, &state), S_OK);
        EXPECT_EQ(sink.frames, 1) << "the paused renderer shows the picture it holds";
        EXPECT_EQ(sink.last.start, 0);
        LONGLONG rendered = -1;
        ComPtr<IRendererCounts> counts;
        ASSERT_EQ(vmr->QueryInterface(IID_IRendererCounts, reinterpret_cast<void**>(&counts)), S_OK);
        counts->GetCounts(&rendered, nullptr);
        EXPECT_EQ(rendered, 0) << "showing while paused is not rendering";
        // PlayGraph starts from a stopped graph, so the 10 pictures are played from the first one.
        media->Stop();

        PlayResult played;
        PlayGraph(graph, PlayOptions{}, &played);
        EXPECT_EQ(played.endCode, EC_COMPLETE);
        for (auto [code, hr] : played.errors)
            ADD_FAILURE() << "event " << code << " hr " << std::hex << hr;
        counts->GetCounts(&rendered, nullptr);
        // The whole file: 0.4 seconds x 25 frames. The picture shown during the pause is not among
        // them.
        EXPECT_EQ(rendered, 10);
        const int shown = sink.frames;
        // One from the pause and ten from playing. It is a lower bound, as the held picture may be
        // shown again on the way to running.
        EXPECT_GE(shown, 1 + 10);
        const std::vector<BYTE> last = sink.pixels;
        // A 4:2:0 picture of 4608 bytes: 3072 of Y, then two chroma planes of 768 each. So
        // pixels[0] below is a Y value.
        ASSERT_EQ(last.size(), 64u * 48 * 3 / 2);

        // The samples went back to their allocator; the repaint shows the kept copy.
        dc = child.BeginPaint();
        EXPECT_EQ(control->RepaintVideo(&child, &dc), S_OK);
        EXPECT_TRUE(dc.fills.empty());
        EXPECT_EQ(sink.frames, shown + 1);
        EXPECT_EQ(sink.pixels, last);
        // Full red is about 16 + 65.5 = 81 in video-range Y; the margin of 4 leaves room for the
        // lossy encoding.
        EXPECT_NEAR(sink.pixels[0], 81, 4) << "red's Y";
        EXPECT_EQ(control->DisplayModeChanged(), S_OK);
        EXPECT_EQ(sink.frames, shown + 2) << "a display change repaints too";

        // The sink is declared after the renderer and the graph and so is destroyed before them;
        // taking it out here keeps the renderer from calling a sink that is gone.
        ASSERT_EQ(sinkControl->SetFrameSink(nullptr), S_OK);
    }
}

} // namespace
