#pragma once
// A media engine of the tests on libavformat and libavcodec. It stands in for the engines whose
// libraries this system cannot carry (their readers and writers are hosted by the generic
// source and muxer filters), so the hosting can be tested on media the ffmpeg CLI makes. Only
// tests register it with a factory (by the maker below); no shipped program links it.
//
// Contract
// - The engine answers ProbeFile only for paths with one of the extensions it was made with,
//   so a factory may hold it beside the real engines.
// - Its reader decodes every video stream to planar 4:2:0 pictures of the stream's size and
//   every audio stream to interleaved signed 16-bit samples; other streams are not offered.
//   Samples stay valid until ReleaseSample of their stream.
// - One thread drives a reader at a time, as for every reader. Results are engine result codes.
#include "engine/dshow/EngineFactory.h"
#include "engine/model/AVEngine.h"
#include "engine/model/AVReader.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bnx::lavtest {

// An engine id none of the shipped engines uses.
constexpr int32_t ENGINE_ID_LAVTEST = 77;

class CLavEngine : public CAVEngine {
public:
    // `extensions`: lower-case, with the dot (".avi").
    explicit CLavEngine(std::vector<std::string> extensions);

    int32_t Init() override;
    int32_t ProbeFile(const std::string& path, CSrcFile* file) override;
    int32_t CreateReader(CSrcFile* file, platform::dshow::IGraphBuilder* graph, CAVReader*& reader,
                         uint32_t flags) override;
    int32_t CreateWriter(CDestFile* file, platform::dshow::IGraphBuilder* graph, CAVWriter*& writer,
                         uint32_t flags) override;

    // How a reader made from now on fails: after `us` microseconds of media its reads answer
    // `code` (RC_FAIL, RC_DISK_FULL ...). A negative time: never.
    void FailReadsAfter(int64_t us, int32_t code)
    {
        m_llFailAfter = us;
        m_iFailCode = code;
    }

private:
    bool Claims(const std::string& path) const;

    std::vector<std::string> m_Extensions;
    int64_t m_llFailAfter = -1;
    int32_t m_iFailCode = RC_FAIL;
};

// The factory row of the engine (it joins the merged lists).
EngineMaker LavEngineMaker(std::vector<std::string> extensions);

} // namespace bnx::lavtest
