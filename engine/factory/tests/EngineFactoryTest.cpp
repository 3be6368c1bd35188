// The engine factory's rules, with engines of the test's own in its table.
#include "engine/dshow/GraphUtils.h"
#include "engine/dshow/tests/EngineSandbox.h"
#include "engine/factory/EngineFactory.h"
#include "engine/model/AVReader.h"
#include "engine/model/AVWriter.h"
#include "engine/model/DestFile.h"
#include "engine/model/DestStreamDef.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/SrcFile.h"
#include "engine/model/StreamInfo.h"
#include "foundation/log/LogClient.h"
#include "graphs/tests/LogCapture.h"
#include "platform/dshow/DShow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace bnx;
using namespace platform::com;
using namespace platform::dshow;

// What the fake engines of one test were asked to do. The engines keep a plain pointer to it, so
// each test declares it before the factory and it outlives them.
struct Calls {
    std::vector<std::string> probes;      // "<engine id>"
    std::vector<int32_t> writers;         // engine ids asked for a writer
    int readersDestroyed = 0;
    int writersDestroyed = 0;
};

// Just enough of a reader to be created: CreateReader succeeds, and the failure comes later, when
// the factory tries to host it.
class FakeReader : public CAVReader {
public:
    using CAVReader::CAVReader;
    int32_t ReadNextSample(CAVInputStream*&, MediaSample*, MediaSample*) override { return RC_END_OF_FILE; }
    // A source that cannot be read: the generic source filter refuses to host it.
    int32_t BeginReading() override { return RC_FAIL; }
    int64_t GetDuration() const override { return 0; }
    int32_t Seek(int64_t) override { return RC_CANNOT_SEEK; }
    void ReleaseSample(CAVInputStream*) override {}
};

// Not a CDSWriter, so under the DirectShow engine's id the factory's cast gives null and the
// writer is handed back for destruction.
class FakeWriter : public CAVWriter {
public:
    using CAVWriter::CAVWriter;
    int32_t Reserved5(intptr_t, intptr_t) override { return 0; }
    double GetStreamTime(CAVOutputStream*) override { return 0; }
    int32_t SetMetaData(const std::string&, const std::string&, const std::string&, const std::string&) override
    {
        return 0;
    }
};

// An engine whose Init and ProbeFile results are scripted and which notes in Calls what the
// factory asks of it.
class FakeEngine : public CAVEngine {
public:
    FakeEngine(int32_t id, int32_t init, int32_t probe, Calls* calls) : m_init(init), m_probe(probe), m_calls(calls)
    {
        m_iEngineID = id;
    }
    int32_t Init() override
    {
        // The ids are offset by the engine id, so a merged list shows where each entry came from:
        // engine 9 adds 109, 209 and 309. The lists are filled even when Init is to fail, so a
        // dropped engine would show if it were merged by mistake.
        AddInputFormat(100 + m_iEngineID);
        AddOutputFormat(200 + m_iEngineID, nullptr);
        AddComponent(std::make_unique<ComponentInfo>(300 + m_iEngineID, m_iEngineID, "fake"));
        return m_init;
    }
    int32_t ProbeFile(const std::string&, CSrcFile* file) override
    {
        m_calls->probes.push_back(std::to_string(m_iEngineID));
        // Only an accepting engine sets the format. It comes from the list Init filled and leads
        // CreateDShowReader back to this engine.
        if (m_probe == 0)
            file->m_pSrcFormat = FindInputFormat(100 + m_iEngineID);
        return m_probe;
    }
    int32_t CreateReader(CSrcFile*, IGraphBuilder*, CAVReader*& reader, uint32_t) override
    {
        reader = new FakeReader(this);
        return 0;
    }
    void DestroyReader(CAVReader* reader) override
    {
        // Counted before the delete, so a test can tell a reader given back once from one leaked
        // or given back twice.
        ++m_calls->readersDestroyed;
        delete reader;
    }
    int32_t CreateWriter(CDestFile*, IGraphBuilder*, CAVWriter*& writer, uint32_t) override
    {
        m_calls->writers.push_back(m_iEngineID);
        writer = new FakeWriter(this);
        return 0;
    }
    void DestroyWriter(CAVWriter* writer) override
    {
        ++m_calls->writersDestroyed;
        delete writer;
    }

private:
    int32_t m_init, m_probe;
    Calls* m_calls;
};

EngineMaker Fake(int32_t id, const char* fail, bool merge, int32_t init, int32_t probe, Calls* calls)
{
    // Captures by value, so the row can be moved into the factory; only the Calls object is
    // shared.
    return {id, fail, merge, [=] { return new FakeEngine(id, init, probe, calls); }};
}

std::vector<int32_t> Ids(const std::vector<CAVFormat*>& formats)
{
    std::vector<int32_t> ids;
    for (const auto* f : formats)
        ids.push_back(f->GetFormatID());
    return ids;
}

// Four rows cover the four outcomes: merged, kept but not merged, failed with -18, and kept with
// the positive result 2.
TEST(EngineFactory, BuildsInOrderMergesAllButNecAndLogsFailedEngines)
{
    enginetest::EngineSandbox sandbox;
    LogCapture log;
    // Has to come before the factory is built, because failed engines are logged in its
    // constructor.
    g_log.SetLevels("all,0");
    Calls calls;
    CEngineFactory factory({Fake(9, "Failed to initialize DShow engine: ", true, 0, 1, &calls),
                            Fake(6, "Failed to initialize NEC MPEG2 engine: ", false, 0, 1, &calls),
                            Fake(3, "Failed to initialize QuickTime engine: ", true, -18, 1, &calls),
                            Fake(8, "Failed to initialize RealMedia engine: ", true, 2, 1, &calls)});
    EXPECT_TRUE(factory.IsInitialised());
    // Engine 3 failed, which leaves 9, 6 and 8 in build order, with 6 at index 1.
    ASSERT_EQ(factory.GetEngines().size(), 3u);
    EXPECT_EQ(factory.GetEngines()[1]->GetEngineID(), 6) << "NEC is kept";
    // 106 is absent because its row is not merged, 103 because its engine was dropped.
    EXPECT_EQ(Ids(factory.CopyInputFormats()), (std::vector<int32_t>{109, 108})) << "NEC's lists are not merged";
    EXPECT_EQ(Ids(factory.CopyOutputFormats()), (std::vector<int32_t>{209, 208}));
    EXPECT_EQ(factory.CopyComponents().size(), 2u);
    const std::string text = log.Text();
    EXPECT_NE(text.find("Failed to initialize QuickTime engine: -18"), std::string::npos) << text;
    // The first match from the front and the first from the back are at the same place only if the
    // text occurs once.
    EXPECT_EQ(text.find("Failed to initialize QuickTime engine: -18"),
              text.rfind("Failed to initialize QuickTime engine: -18"))
        << "logged once";
    EXPECT_EQ(text.find("RealMedia engine"), std::string::npos) << "a positive Init result is success";

    // The empty table is passed explicitly, since the default argument would build the program's
    // real engines.
    CEngineFactory none(std::vector<EngineMaker>{});
    CSrcFile file;
    EXPECT_EQ(none.ProbeFile("/x.avi", &file), 0) << "no engine: 0";
    EXPECT_TRUE(none.CopyInputFormats().empty());
}

TEST(EngineFactory, ProbeStopsAtTheFirstZeroElseGivesTheLastAnswer)
{
    enginetest::EngineSandbox sandbox;
    struct Case {
        std::vector<int32_t> answers;   // per engine (ids 9, 3, 8)
        std::vector<std::string> asked;
        int32_t result;
    };
    // The second row stops at engine 3, so -7 is never given. The last row shows that a positive
    // answer does not stop the search: 1 is returned only because engine 8 is the last.
    const Case cases[] = {
        {{0, 0, 0}, {"9"}, 0},
        {{-5, 0, -7}, {"9", "3"}, 0},
        {{-5, -6, -7}, {"9", "3", "8"}, -7},
        {{-5, -6, 1}, {"9", "3", "8"}, 1},
    };
    for (const Case& c : cases) {
        // A new record and factory for each case, so `asked` is compared with the probes of that
        // case alone.
        Calls calls;
        CEngineFactory factory({Fake(9, "", true, 0, c.answers[0], &calls), Fake(3, "", true, 0, c.answers[1], &calls),
                                Fake(8, "", true, 0, c.answers[2], &calls)});
        CSrcFile file;
        EXPECT_EQ(factory.ProbeFile("/media/a.avi", &file), c.result);
        EXPECT_EQ(calls.probes, c.asked);
        // The path is stored even in the cases where no engine accepts the file.
        EXPECT_EQ(file.m_szSrcFile, "/media/a.avi");
    }
}

// Runs the DVD choice with and without engine 6, and with a codec that selects it and one that
// does not.
TEST(EngineFactory, DvdWithAc3GoesToNecWhenItIsThere)
{
    enginetest::EngineSandbox sandbox;
    for (bool withNec : {true, false}) {
        SCOPED_TRACE(withNec ? "with NEC" : "without NEC");
        Calls calls;
        std::vector<EngineMaker> makers{Fake(9, "", true, 0, 1, &calls)};
        if (withNec)
            makers.push_back(Fake(6, "", false, 0, 1, &calls));
        CEngineFactory factory(std::move(makers));

        // The format names the DirectShow engine, so a writer request to engine 6 can only come
        // from the audio rule.
        CAVFormat dvd(ENGINE_ID_DSHOW, FORMAT_ID_DVD_PAL, false);
        for (int32_t codec : {0x8001, 0x50}) {
            CDestFile dest;
            dest.SetFormat(&dvd);
            auto audio = std::make_unique<CBasicAudioInfo>();
            audio->m_iCodecID = codec;
            dest.FindStreamDef(STREAM_TYPE_AUDIO)->AddParamSet(std::move(audio));
            IDSWriter* face = nullptr;
            CAVWriter* writer = nullptr;
            // Cleared for each codec, so the list holds one request. writersDestroyed is not
            // cleared and reaches 2 after both codecs.
            calls.writers.clear();
            // The fakes' writers have no DirectShow face: the factory fails cleanly.
            EXPECT_LT(factory.CreateDShowWriter(&dest, nullptr, &face, &writer, 0), 0);
            EXPECT_EQ(writer, nullptr);
            // Of the four combinations only codec 0x8001 with engine 6 present goes to NEC; the
            // other three fall back to the format's engine.
            const int32_t expected = (withNec && codec == 0x8001) ? ENGINE_ID_NECMPEG2 : ENGINE_ID_DSHOW;
            EXPECT_EQ(calls.writers, std::vector<int32_t>{expected}) << "codec " << codec;
        }
        EXPECT_EQ(calls.writersDestroyed, 2) << "every writer made was given back once";

        // No row has engine id 42 and the format is not a DVD, so both ways of finding an engine
        // fail and no writer is made.
        CAVFormat unowned(42, FORMAT_ID_AVI, false);
        CDestFile dest;
        dest.SetFormat(&unowned);
        IDSWriter* face = nullptr;
        CAVWriter* writer = nullptr;
        EXPECT_EQ(factory.CreateDShowWriter(&dest, nullptr, &face, &writer, 0), E_INVALIDARG);
    }
}

TEST(EngineFactory, ReaderFailuresLeaveNothingBehind)
{
    enginetest::EngineSandbox sandbox;
    Calls calls;
    // Engine 9 refuses the file and engine 3 accepts it, so the reader belongs to an engine other
    // than DirectShow and has to pass through the hosting step.
    CEngineFactory factory({Fake(9, "", true, 0, -1, &calls), Fake(3, "", true, 0, 0, &calls)});
    CSrcFile file;
    ASSERT_EQ(factory.ProbeFile("/media/a.mov", &file), 0);

    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(graph.CoCreateInstance(CLSID_FilterGraph), S_OK);
    ComPtr<IBaseFilter> renderer;
    // A filter that was there before the call shows that a failure empties the whole graph, not
    // just what the factory added.
    ASSERT_EQ(AddFilterByCLSID(graph.Get(), CLSID_NullRenderer, "Null Renderer", &renderer), S_OK);
    // Drops the test's own reference, so it no longer keeps the renderer alive.
    renderer.Release();

    IDSReader* face = nullptr;
    CAVReader* reader = nullptr;
    // CreateReader answers 0, hosting then fails on BeginReading, and the factory destroys the
    // reader and empties the graph.
    EXPECT_LT(factory.CreateDShowReader(&file, graph.Get(), &face, &reader, 0), 0)
        << "a reader that cannot begin reading is not hosted";
    EXPECT_EQ(reader, nullptr);
    EXPECT_EQ(face, nullptr);
    EXPECT_EQ(calls.readersDestroyed, 1) << "destroyed exactly once";
    ComPtr<IEnumFilters> filters;
    ASSERT_EQ(graph->EnumFilters(&filters), S_OK);
    IBaseFilter* any = nullptr;
    // One filter is asked for, and S_FALSE means fewer were delivered: here, none.
    EXPECT_EQ(filters->Next(1, &any, nullptr), S_FALSE) << "the graph was emptied";

    // A format whose engine id 42 is not in the table: the lookup fails before any engine is asked
    // for a reader.
    CAVFormat foreign(42, 1, true);
    file.m_pSrcFormat = &foreign;
    EXPECT_EQ(factory.CreateDShowReader(&file, graph.Get(), &face, &reader, 0), VFW_E_UNKNOWN_FILE_TYPE);
    file.m_pSrcFormat = nullptr;
    EXPECT_EQ(factory.CreateDShowReader(&file, graph.Get(), &face, &reader, 0), VFW_E_UNKNOWN_FILE_TYPE)
        << "an unprobed file is refused, not dereferenced";
}

TEST(EngineFactory, TheProcessFactoryIsMadeOnceWhoeverAsksFirst)
{
    enginetest::EngineSandbox sandbox;
    // Both threads spin on this flag, so they start the call at nearly the same moment and are
    // likely to compete for the first creation.
    std::atomic<bool> go{false};
    // Each thread writes its own slot, and the slots are read only after both joins, so they need
    // no lock.
    CEngineFactory* seen[2] = {};
    std::thread a([&] {
        while (!go) {
        }
        seen[0] = GetEngineFactory();
    });
    std::thread b([&] {
        while (!go) {
        }
        seen[1] = GetEngineFactory();
    });
    go = true;
    a.join();
    b.join();
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
    // A later call from the main thread gets the same object, so the factory is kept and not built
    // again.
    EXPECT_EQ(GetEngineFactory(), seen[0]);
}

} // namespace
