// The engine's lists grow while files are probed on other threads: the playlist thread
// registers the codecs it meets while the user interface reads the merged lists.
#include "engine/dshow/DSEngine.h"
#include "engine/dshow/tests/EngineSandbox.h"
#include "engine/dshow/tests/MpegFixtures.h"
#include "engine/factory/EngineFactory.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/SrcFile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace bnx;

// Runs `prober` on two threads (numbered 0 and 1) to their ends, then ends the reading thread.
template <class Prober> void ProbeBesideReader(Prober& prober, std::atomic<bool>& done, std::thread& reader)
{
    std::thread a(prober, 0), b(prober, 1);
    a.join();
    b.join();
    done = true;
    reader.join();
}

TEST(EngineListsThreads, CodecsRegisteredWhileTheListsAreRead)
{
    enginetest::EngineSandbox sandbox;
    std::vector<EngineMaker> makers = DefaultEngineMakers();
    makers.resize(1);   // the DirectShow engine alone
    CEngineFactory factory(std::move(makers));
    ASSERT_EQ(factory.GetEngines().size(), 1u);
    auto* engine = static_cast<CDSEngine*>(factory.GetEngines()[0].get());

    constexpr int kFiles = 20;
    std::atomic<bool> done{false};
    std::atomic<bool> reading{false};
    auto prober = [&](int seed) {
        // Registering is quick: without this the probers could finish before the reader ran at
        // all on a loaded machine, and nothing would overlap.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!reading && std::chrono::steady_clock::now() < limit)
            std::this_thread::yield();
        for (int file = 0; file < kFiles; ++file) {
            // What a probe registers: one codec per stream, in the file's format.
            const int32_t formatId = (seed + file) % 2 ? FORMAT_ID_DVD_PAL : FORMAT_ID_AVI;
            CAVFormat* format = nullptr;
            engine->RegisterInputCodec(200000, file % 3 ? "MPEG-2 Video" : "H.264", true, formatId, &format);
            engine->RegisterInputCodec(200001, "AC-3", false, formatId, nullptr);
            ASSERT_NE(format, nullptr);
            EXPECT_EQ(format->GetFormatID(), formatId);
        }
    };
    size_t reads = 0;
    std::thread reader([&] {
        do {
            for (CAVFormat* format : factory.CopyInputFormats()) {
                for (CVideoCodec* codec : engine->CopyVideoCodecs(format)) {
                    std::string name;
                    codec->GetIntCodecName(name);
                    EXPECT_FALSE(name.empty());
                }
                reads += engine->CopyAudioCodecs(format).size();
            }
            reads += factory.CopyComponents().size() + factory.CopyOutputFormats().size();
            reading = true;
        } while (!done);
    });
    ProbeBesideReader(prober, done, reader);
    EXPECT_GT(reads, 0u);

    // Every registered format holds one codec per id, whatever the interleaving.
    for (int32_t id : {FORMAT_ID_DVD_PAL, FORMAT_ID_AVI}) {
        CAVFormat* format = engine->FindInputFormat(id);
        ASSERT_NE(format, nullptr);
        EXPECT_EQ(engine->CopyVideoCodecs(format).size(), 1u);
        EXPECT_EQ(engine->CopyAudioCodecs(format).size(), 1u);
    }
    EXPECT_EQ(factory.CopyInputFormats().size(), 8u) << "the seven of Init and the PAL DVD format";
}

} // namespace

namespace {

TEST(EngineListsThreads, TwoThreadsProbeWhileAThirdReadsTheMergedLists)
{
    enginetest::EngineSandbox sandbox;
    std::string why;
    const auto fixtures = mpegfixtures::Folder(&why);
    ASSERT_FALSE(fixtures.empty()) << why;
    CEngineFactory factory;
    std::atomic<bool> done{false};
    std::atomic<int> probed{0};
    auto prober = [&](int seed) {
        for (int i = 0; i < 20; ++i) {
            const auto& f = mpegfixtures::kFixtures[(seed + i) % std::size(mpegfixtures::kFixtures)];
            CSrcFile file;
            EXPECT_EQ(factory.ProbeFile((fixtures / f.file).string(), &file), 0) << f.file;
            if (file.m_pSrcFormat && file.m_pSrcFormat->GetFormatID() == f.formatId)
                ++probed;
        }
    };
    size_t seen = 0;
    std::thread reader([&] {
        do {
            for (CAVFormat* format : factory.CopyInputFormats())
                seen += format->GetFormatID() > 0;
            seen += factory.CopyOutputFormats().size() + factory.CopyComponents().size();
        } while (!done);
    });
    ProbeBesideReader(prober, done, reader);
    EXPECT_EQ(probed.load(), 40);
    EXPECT_GT(seen, 0u);
    // The four MPEG formats were added once each to the DirectShow engine's seven of Init; the
    // QuickTime engine's seven follow (its toolbox library is built into the program folder).
    EXPECT_EQ(factory.CopyInputFormats().size(), 18u);
}

} // namespace
