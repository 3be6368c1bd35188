#pragma once
// What the generic source's and generic muxer's graph tests start from: the libav test engine
// alone in a factory, the source file probed through it, a filter graph to build on, and the
// tear-down order a hosted reader and writer need (the graph stopped and released, with the
// filters the test holds, before the reader and writer are destroyed through their engine).
#include "engine/factory/EngineFactory.h"
#include "engine/model/AVReader.h"
#include "engine/model/AVWriter.h"
#include "engine/model/SrcFile.h"
#include "graphs/tests/LavEngine.h"
#include "platform/dshow/DShow.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

namespace bnx::lavtest {

class LavGraphFixture : public ::testing::Test {
protected:
    // The factory holding only the test engine (it claims ".avi" paths) and `source` probed
    // through it into m_file.
    void OpenSource(const std::filesystem::path& source)
    {
        m_factory = std::make_unique<CEngineFactory>(std::vector<EngineMaker>{LavEngineMaker({".avi"})});
        m_engine = static_cast<CLavEngine*>(m_factory->FindEngine(ENGINE_ID_LAVTEST));
        ASSERT_NE(m_engine, nullptr);
        ASSERT_EQ(m_factory->ProbeFile(source.string(), &m_file), 0);
    }

    void MakeGraph()
    {
        ASSERT_TRUE(platform::com::SUCCEEDED(platform::com::CoCreateInstance(
            platform::dshow::CLSID_FilterGraph, nullptr, platform::com::CLSCTX_INPROC_SERVER,
            platform::dshow::IID_IGraphBuilder, reinterpret_cast<void**>(&m_graph))));
    }

    void TearDown() override
    {
        if (m_graph) {
            platform::com::ComPtr<platform::dshow::IMediaControl> control;
            m_graph.QueryInterface(&control);
            if (control)
                control->Stop();
        }
        m_graph = nullptr;
        m_filters.clear();   // the filters leave before their reader and writer go
        if (m_writer)
            m_engine->DestroyWriter(m_writer);
        if (m_reader)
            m_engine->DestroyReader(m_reader);
    }

    zorvan::test::TempRoot m_root;
    std::filesystem::path m_src;
    std::unique_ptr<CEngineFactory> m_factory;
    CLavEngine* m_engine = nullptr;
    CSrcFile m_file;
    platform::com::ComPtr<platform::dshow::IGraphBuilder> m_graph;
    std::vector<platform::com::ComPtr<platform::dshow::IBaseFilter>> m_filters;   // filters the test added
    CAVReader* m_reader = nullptr;
    CAVWriter* m_writer = nullptr;
};

} // namespace bnx::lavtest
