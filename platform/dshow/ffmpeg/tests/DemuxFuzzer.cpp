// libFuzzer target over the demultiplexing path of the splitters: the file source's sniffing,
// opening the data with every container the installed filters read, the media types built for
// the streams (and read back), and the packets read to the end.
#include "platform/dshow/ffmpeg/CodecMap.h"
#include "platform/dshow/ffmpeg/Demuxer.h"
#include "platform/dshow/ffmpeg/FileSniffer.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace platform::dshow;
    using namespace platform::dshow::ffmpeg;
    static const std::vector<std::string> kFormats = {"mpeg", "mpegvideo", "mp3", "avi",  "wav", "matroska",
                                                      "webm", "ogg",       "flv", "dv",   "asf"};
    av_log_set_level(AV_LOG_QUIET);
    SniffSubtype(data, size);
    int error = 0;
    auto demuxer = Demuxer::Open(MemoryByteSource(data, size), kFormats, &error);
    if (!demuxer)
        return 0;
    for (int index : demuxer->UsableStreams()) {
        CMediaType mt;
        if (!MediaTypeFromStream(demuxer->Stream(index), demuxer->IsMpegContainer(), &mt))
            continue;
        CMediaType plain(mt);
        if (plain.pUnk) {
            plain.pUnk->Release();
            plain.pUnk = nullptr;
        }
        AVCodecParameters* back = avcodec_parameters_alloc();
        CodecParametersFromMediaType(plain, back);
        avcodec_parameters_free(&back);
    }
    PacketPtr packet = MakePacket();
    for (int i = 0; i < 5000 && demuxer->Read(packet.get()) == 0; ++i) {
    }
    demuxer->Seek(0);
    demuxer->Read(packet.get());
    return 0;
}
