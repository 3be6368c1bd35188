// libFuzzer target over the QuickTime reader: the bytes as a movie file, opened through the
// toolbox library with a job's stream of every track together (video with the text drawn
// over it), every stream read (bounded), a seek and a read after it.
#include "engines/quicktime/QuickTimeEngine.h"

#include "engine/model/AVReader.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/SrcFile.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace bnx;
    static QuickTimeEngine* engine = [] {
        auto* e = new QuickTimeEngine(QTML_STANDIN_PATH);
        e->Init();
        return e;
    }();
    static const std::string path =
        (std::filesystem::temp_directory_path() / ("qt-fuzz-" + std::to_string(getpid()) + ".mov")).string();
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    } else {
        return 0;
    }
    CSrcFile file;
    if (engine->ProbeFile(path, &file) != 0)
        return 0;
    CSrcStream* together = file.AddMappedStream();
    together->m_uFlags |= CSrcStream::FLAG_CREATED;
    for (int32_t i = 0; i < file.GetStreamCount(); ++i)
        together->AddId(static_cast<uint32_t>(file.GetStream(i)->m_iID));
    file.MapStream(together);
    CAVReader* reader = nullptr;
    if (engine->CreateReader(&file, nullptr, reader, 0) != RC_OK)
        return 0;
    std::vector<uint8_t> buffer(8 << 20);
    for (int pass = 0; pass < 2; ++pass) {
        for (int32_t i = 0; i < reader->GetStreamCount(); ++i)
            for (int n = 0; n < 30; ++n) {
                MediaSample s;
                s.data[0] = buffer.data();
                s.linesize[0] = 0;
                s.iByteCount = static_cast<int32_t>(buffer.size());
                if (reader->ReadStreamSample(reader->GetStream(i), &s) != RC_OK)
                    break;
            }
        reader->Seek(pass == 0 ? 500000 : 0);
    }
    engine->DestroyReader(reader);
    return 0;
}
