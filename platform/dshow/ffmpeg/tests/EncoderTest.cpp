// The compressor filters: what the system device enumerator lists, their configuration
// interfaces, and real encodes of small ffmpeg-made fixtures through a graph into a sink that
// stores the packets with libavformat, checked with ffprobe.
#include "platform/dshow/ffmpeg/CodecMap.h"
#include "platform/dshow/ffmpeg/EncoderInterfaces.h"
#include "platform/dshow/ffmpeg/Encoders.h"
#include "platform/dshow/ffmpeg/FrameSample.h"
#include "platform/dshow/ffmpeg/GraphWalk.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/dshow/ffmpeg/LibAv.h"
#include "platform/dshow/ffmpeg/tests/MediaFixtures.h"
#include "platform/dshow/Renderer.h"
#include "platform/win/Registry.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern "C" {
#include <libavutil/imgutils.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

namespace {

using namespace platform::dshow;
using namespace zorvan::test;
using namespace zorvan::test::media;
using platform::com::ComPtr;
using platform::com::CLSCTX_INPROC_SERVER;
namespace ff = platform::dshow::ffmpeg;

// Encodes small generated clips through a filter graph and checks what the compressors make,
// besides testing how they are listed and configured. An encode test decodes a fixture, connects
// the decoder's free pin to an encoder, sets the encoder up and plays into a sink that writes a
// file, which ffprobe then describes. The Encoders fixture holds the graph and the temporary
// folder these steps share. Decoded creates that graph, so it comes before AddEncoder and RunInto,
// and settings go in before the encoder's output is connected.
const CLSID CLSID_PacketSink = MakeGuid("0F3C7A10-6B4E-4C1D-9A2B-3E5F7D8C9B01");

// A renderer that stores every sample it receives as a packet of a file written by
// libavformat (the codec parameters come from the connection's media type).
class CPacketSink final : public CBaseRenderer {
public:
    CPacketSink(std::string path, std::string format, HRESULT* phr)
        : CBaseRenderer(CLSID_PacketSink, "Packet Sink", nullptr, phr), m_path(std::move(path)),
          m_format(std::move(format))
    {
    }
    // Finishes the file when no end of stream came; after EndOfStream there is nothing left to
    // close.
    ~CPacketSink() override { Close(); }

    // Tries the conversion into parameters that are thrown away, so a type passes here exactly
    // when SetMediaType can convert it. A null type is refused.
    HRESULT CheckMediaType(const CMediaType* mt) override
    {
        ff::CodecParametersPtr p(avcodec_parameters_alloc());
        return mt && ff::CodecParametersFromMediaType(*mt, p.get()) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    // Keeps the converted parameters for OnStartStreaming, which copies them into the new file's
    // stream. The reset frees those of an earlier connection.
    HRESULT SetMediaType(const CMediaType* mt) override
    {
        m_params.reset(avcodec_parameters_alloc());
        return ff::CodecParametersFromMediaType(*mt, m_params.get()) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT OnStartStreaming() override
    {
        // A run started again finishes the previous file first; otherwise its muxer context would
        // be lost when m_mux is overwritten.
        Close();
        if (avformat_alloc_output_context2(&m_mux, nullptr, m_format.c_str(), m_path.c_str()) < 0)
            return E_FAIL;
        AVStream* st = avformat_new_stream(m_mux, nullptr);
        avcodec_parameters_copy(st->codecpar, m_params.get());
        // The tag taken from the media type need not be one these containers use; with zero,
        // libavformat picks the tag itself.
        if (m_format == "nut" || m_format == "matroska")
            st->codecpar->codec_tag = 0;
        // Samples are timed in units of 100 ns. This is only a request: writing the header may
        // change the stream's time base, which is why DoRenderSample rescales each packet.
        st->time_base = AVRational{1, 10000000};
        // The output has to be open before the header can be written into it.
        if (avio_open(&m_mux->pb, m_path.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(m_mux, nullptr) < 0)
            return E_FAIL;
        return S_OK;
    }
    HRESULT DoRenderSample(IMediaSample* sample) override
    {
        BYTE* data = nullptr;
        sample->GetPointer(&data);
        ff::PacketPtr packet = ff::MakePacket();
        // The packet gets a buffer of its own, so it does not depend on the sample's memory after
        // this call.
        av_new_packet(packet.get(), sample->GetActualDataLength());
        std::memcpy(packet->data, data, static_cast<size_t>(sample->GetActualDataLength()));
        REFERENCE_TIME t0 = 0, t1 = 0;
        LONGLONG m0 = 0, m1 = 0;
        sample->GetTime(&t0, &t1);
        packet->pts = t0;
        // The start of the media time, where the sample has one, serves as the decoding time.
        // Encoders that reorder pictures need the two times apart; without a media time both are
        // the same.
        packet->dts = sample->GetMediaTime(&m0, &m1) == S_OK ? m0 : t0;
        packet->duration = t1 - t0;
        if (sample->IsSyncPoint() == S_OK)
            packet->flags |= AV_PKT_FLAG_KEY;
        packet->stream_index = 0;
        // Uses the time base the muxer settled on. If that is 1/1000, a start of 400000 units (40
        // ms) becomes 40.
        av_packet_rescale_ts(packet.get(), AVRational{1, 10000000}, m_mux->streams[0]->time_base);
        // The muxer takes over the packet's data here, leaving only the empty packet for PacketPtr
        // to free.
        av_interleaved_write_frame(m_mux, packet.get());
        return S_OK;
    }
    HRESULT EndOfStream() override
    {
        // The trailer must be written before the base class reports the end, because the test
        // reads the file once the graph has completed.
        Close();
        return CBaseRenderer::EndOfStream();
    }

private:
    // Ends the file in the order libavformat needs: trailer while the output is open, then the
    // output, then the context, which does not close the output itself. Clearing m_mux makes a
    // second call do nothing.
    void Close()
    {
        if (!m_mux)
            return;
        av_write_trailer(m_mux);
        avio_closep(&m_mux->pb);
        avformat_free_context(m_mux);
        m_mux = nullptr;
    }

    std::string m_path;
    std::string m_format;
    ff::CodecParametersPtr m_params;
    // Set from OnStartStreaming until Close; null means that no file is being written.
    AVFormatContext* m_mux = nullptr;
};

const CLSID CLSID_PictureSink = MakeGuid("0F3C7A11-6B4E-4C1D-9A2B-3E5F7D8C9B01");

// A renderer of IYUV pictures that notes, for every sample, whether it carried the decoder's
// picture by reference, whether that picture's planes held the bytes the sample then gave, and
// those bytes.
class CPictureSink final : public CBaseRenderer {
public:
    // What one sample showed, noted in the order DoRenderSample asks: the picture by reference,
    // then the bytes, then the reference again.
    struct Seen {
        // True only if the picture has the connection's size and format and its planes could be
        // copied out whole.
        bool carried = false;
        // Stays false when no picture was carried, even if the sample gave bytes.
        bool sameBytes = false;
        bool carriedAfterBytes = false;
        std::vector<uint8_t> bytes;
    };

    explicit CPictureSink(HRESULT* phr) : CBaseRenderer(CLSID_PictureSink, "Picture Sink", nullptr, phr) {}

    // The check on cbFormat guards SetMediaType, which reads the format block as a VIDEOINFOHEADER
    // without looking at its length.
    HRESULT CheckMediaType(const CMediaType* mt) override
    {
        return mt && mt->majortype == MEDIATYPE_Video && mt->subtype == MEDIASUBTYPE_IYUV &&
                       mt->formattype == FORMAT_VideoInfo && mt->cbFormat >= sizeof(VIDEOINFOHEADER)
                   ? S_OK
                   : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT SetMediaType(const CMediaType* mt) override
    {
        const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
        m_width = vih->bmiHeader.biWidth;
        // A negative height only marks a picture stored top row first, so the sign is dropped for
        // the size calculation.
        m_height = std::abs(vih->bmiHeader.biHeight);
        return S_OK;
    }
    HRESULT DoRenderSample(IMediaSample* sample) override
    {
        Seen seen;
        // Alignment 1 means rows without padding: 320x240 takes 76800 bytes of luma and twice
        // 19200 of chroma, 115200 in all.
        const int size = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, m_width, m_height, 1);
        // An error code from the size calculation is negative; the maximum turns it into an empty
        // buffer instead of a huge one.
        std::vector<uint8_t> planes(static_cast<size_t>(std::max(size, 0)));
        // Must come before GetPointer: asking for the bytes is expected to end the carrying, so
        // the planes are copied out while the reference is still there.
        if (const AVFrame* frame = ff::CarriedFrame(sample)) {
            seen.carried = frame->format == AV_PIX_FMT_YUV420P && frame->width == m_width && frame->height == m_height &&
                           av_image_copy_to_buffer(planes.data(), size, frame->data, frame->linesize,
                                                   AV_PIX_FMT_YUV420P, m_width, m_height, 1) == size;
        }
        BYTE* data = nullptr;
        // A sample shorter than one picture leaves `bytes` empty, which the test then sees as a
        // wrong size.
        if (SUCCEEDED(sample->GetPointer(&data)) && data && sample->GetActualDataLength() >= size) {
            seen.bytes.assign(data, data + size);
            seen.sameBytes = seen.carried && std::memcmp(planes.data(), data, static_cast<size_t>(size)) == 0;
        }
        // Asked a second time on purpose, to learn whether giving the bytes took the picture away.
        seen.carriedAfterBytes = ff::CarriedFrame(sample) != nullptr;
        m_seen.push_back(seen);
        return S_OK;
    }

    // Holds one entry for each sample in order of arrival, so entry i can be compared with picture
    // i of ffmpeg's own output.
    std::vector<Seen> m_seen; // read once the graph stopped
    int m_width = 0;
    int m_height = 0;
};

// Gives the first pin of the wanted direction, connected or not, and null if the filter has none.
ComPtr<IPin> PinOf(IBaseFilter* filter, PIN_DIRECTION want)
{
    for (auto& pin : PinsOf(filter)) {
        PIN_DIRECTION dir;
        if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == want)
            return pin;
    }
    return nullptr;
}

// Runs ffprobe on the first stream only, with `extra` saying which entries to show. Output that is
// not JSON gives a discarded value instead of an exception.
nlohmann::json Probe(const std::filesystem::path& file, const std::vector<std::string>& extra)
{
    std::vector<std::string> argv = {"ffprobe", "-v", "error", "-of", "json", "-select_streams", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(file.string());
    const CommandResult r = zorvan::test::Run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return nlohmann::json::parse(r.out, nullptr, false);
}

// The fields keep their empty defaults when the file has no readable stream, so comparisons with
// the expected values fail.
struct Encoded {
    std::string codec;
    int width = 0, height = 0;
    std::string frameRate;
    int sampleRate = 0, channels = 0;
    double bitRate = 0;                // from the packets
    std::vector<int> keyPackets;      // indexes of packets marked key
    int packets = 0;
};

Encoded Describe(const std::filesystem::path& file)
{
    Encoded e;
    const auto s = Probe(file, {"-show_entries", "stream=codec_name,width,height,r_frame_rate,sample_rate,channels"});
    // Also catches the discarded value from Probe, on which indexing would not work.
    if (!s.contains("streams") || s["streams"].empty())
        return e;
    const auto& st = s["streams"][0];
    e.codec = st.value("codec_name", "");
    e.width = st.value("width", 0);
    e.height = st.value("height", 0);
    e.frameRate = st.value("r_frame_rate", "");
    // ffprobe writes the sample rate as a JSON string, unlike width, height and channels, which
    // are numbers.
    e.sampleRate = std::atoi(st.value("sample_rate", "0").c_str());
    e.channels = st.value("channels", 0);
    const auto p = Probe(file, {"-show_entries", "packet=size,flags,pts_time,duration_time"});
    // `first` begins far above real times so that the first packet replaces it.
    double bytes = 0, first = 1e9, last = 0;
    for (const auto& packet : p["packets"]) {
        const double at = std::atof(packet.value("pts_time", "0").c_str());
        const double dur = std::atof(packet.value("duration_time", "0").c_str());
        bytes += std::atof(packet.value("size", "0").c_str());
        first = std::min(first, at);
        // Takes the latest end rather than the last packet's, since packets come in decoding order
        // and their presentation times may go back and forth.
        last = std::max(last, at + dur);
        // ffprobe marks a key packet with a K among its flags.
        if (packet.value("flags", "").find('K') != std::string::npos)
            e.keyPackets.push_back(e.packets);
        ++e.packets;
    }
    // Bits over the time the packets span: 64000 bytes from 0 to 4 s give 128000 bits a second.
    // With no span the rate stays 0 and nothing is divided by zero.
    if (last > first)
        e.bitRate = bytes * 8 / (last - first);
    return e;
}

// Lists key pictures by their place among the decoded frames. Describe counts packets instead,
// whose order differs from the shown order when an encoder reorders pictures.
std::vector<int> KeyFrames(const std::filesystem::path& file)
{
    std::vector<int> keys;
    const auto f = Probe(file, {"-show_entries", "frame=key_frame"});
    int i = 0;
    for (const auto& frame : f["frames"]) {
        if (frame.value("key_frame", 0) == 1)
            keys.push_back(i);
        ++i;
    }
    return keys;
}

class Encoders : public FiltersTest {
protected:
    Encoders() : FiltersTest(true) {}

    // Runs ffmpeg with the output path as the last argument, replacing an existing file. A failed
    // run fails the test, but the path is still returned.
    std::filesystem::path Make(const std::string& name, const std::vector<std::string>& args)
    {
        const auto path = m_dir / name;
        std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(path.string());
        const CommandResult r = zorvan::test::Run(argv);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return path;
    }
    std::filesystem::path Video(const std::string& rate = "25", int seconds = 4)
    {
        // The rate is hashed because one like 30000/1001 holds a slash, which cannot be part of a
        // file name.
        const std::string name = "v" + std::to_string(std::hash<std::string>()(rate)) + "-" + std::to_string(seconds);
        // FFV1 is lossless, so the encoder under test receives the generated picture without
        // losses from an earlier compression.
        return Make(name + ".mkv", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=" + rate, "-t",
                                    std::to_string(seconds), "-pix_fmt", "yuv420p", "-c:v", "ffv1"});
    }
    std::filesystem::path Audio()
    {
        // Four seconds of stereo noise at 44100 Hz. The audio encode test relies on the name a.wav
        // when it feeds the same file to the ffmpeg command line.
        return Make("a.wav", {"-f", "lavfi", "-i", "anoisesrc=sample_rate=44100:amplitude=0.3", "-ac", "2", "-t",
                              "4", "-c:a", "pcm_s16le"});
    }

    // A graph that decodes `fixture` (one stream) and ends in the decoder's free output pin.
    ComPtr<IPin> Decoded(const std::filesystem::path& fixture, bool video)
    {
        EXPECT_TRUE(SUCCEEDED(platform::com::CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                                              IID_IGraphBuilder, reinterpret_cast<void**>(&m_graph))));
        // Lets the graph build the whole chain down to a renderer, which is then taken out again
        // to free the decoder's pin.
        EXPECT_EQ(m_graph->RenderFile(fixture.c_str(), nullptr), S_OK);
        auto renderer = FindByClass(m_graph.Get(), video ? CLSID_VideoRenderer : CLSID_DSoundRender);
        EXPECT_TRUE(renderer);
        if (!renderer)
            return nullptr;
        ComPtr<IPin> in = PinOf(renderer.Get(), PINDIR_INPUT);
        ComPtr<IPin> out;
        // The decoder's pin is looked up while the renderer is still connected: removing the
        // filter breaks the connection, and with it the way back to that pin.
        in->ConnectedTo(&out);
        m_graph->RemoveFilter(renderer.Get());
        return out;
    }

    // Needs the graph that Decoded creates. The filter is added but not connected.
    ComPtr<IBaseFilter> AddEncoder(const CLSID& clsid)
    {
        ComPtr<IBaseFilter> encoder;
        EXPECT_EQ(platform::com::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                                  reinterpret_cast<void**>(&encoder)),
                  S_OK);
        if (encoder) {
            // Numbered names keep the encoders apart when a test adds several to one graph, as the
            // audio capability test does.
            const std::string name = "Encoder " + std::to_string(++m_added);
            EXPECT_EQ(m_graph->AddFilter(encoder.Get(), name.c_str()), S_OK);
        }
        return encoder;
    }

    // Connects the encoder's output into a packet sink and runs the graph to its end.
    void RunInto(IBaseFilter* encoder, const std::filesystem::path& out, const std::string& format)
    {
        HRESULT hr = S_OK;
        auto* sink = new CPacketSink(out.string(), format, &hr);
        ComPtr<IBaseFilter> sinkFilter;
        // From here sinkFilter holds the reference that keeps the sink alive; the raw pointer is
        // never deleted by hand.
        sink->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&sinkFilter));
        // A fatal assertion in this helper leaves only the helper; the calling test goes on and
        // then judges whatever file there is.
        ASSERT_EQ(m_graph->AddFilter(sinkFilter.Get(), "Sink"), S_OK);
        // Connects the two pins as they are, with no filter put between them, so the sink gets the
        // encoder's own packets. The encoder's settings are fixed from this point.
        ASSERT_EQ(m_graph->ConnectDirect(PinOf(encoder, PINDIR_OUTPUT).Get(), PinOf(sinkFilter.Get(), PINDIR_INPUT).Get(),
                                         nullptr),
                  S_OK);
        PlayResult result;
        PlayGraph(m_graph.Get(), PlayOptions{120, -1, false, true}, &result);
        EXPECT_EQ(result.endCode, EC_COMPLETE);
        EXPECT_TRUE(result.errors.empty());
    }

    TempRoot m_root;
    TempDir m_dir;
    // Created by Decoded; the other helpers use it without checking that it exists.
    ComPtr<IGraphBuilder> m_graph;
    int m_added = 0;
};

// ---- what the enumerator lists ----

std::map<std::string, std::string> Listed(const CLSID& category)
{
    std::map<std::string, std::string> names; // display name -> friendly name
    ComPtr<ICreateDevEnum> devEnum;
    platform::com::CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                    reinterpret_cast<void**>(&devEnum));
    ComPtr<platform::com::IEnumMoniker> monikers;
    // An empty category is answered with S_FALSE, a success code without an enumerator, so only
    // S_OK may go on to the loop.
    if (devEnum->CreateClassEnumerator(category, &monikers, 0) != S_OK)
        return names;
    platform::com::IMoniker* m = nullptr;
    while (monikers->Next(1, &m, nullptr) == S_OK) {
        std::string display;
        m->GetDisplayName(nullptr, nullptr, &display);
        ComPtr<platform::com::IPropertyBag> bag;
        m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag));
        platform::com::VARIANT v;
        std::string friendly;
        if (bag && SUCCEEDED(bag->Read("FriendlyName", &v, nullptr)))
            friendly = v.bstrVal;
        // Two entries with the same display name would fall together here, so the size comparisons
        // in the tests notice those too.
        names[display] = friendly;
        // Next hands over a reference with each moniker, which has to be given back before the
        // pointer is reused.
        m->Release();
    }
    return names;
}

TEST_F(Encoders, CategoriesListTheCompressorsUnderTheNamesDiscoveryMatches)
{
    // The category's GUID is part of each display name. The loop below also uses the video one to
    // decide in which list to look.
    const std::string video = "{33D9A760-90C8-11D0-BD43-00A0C911CE86}";
    const std::string audio = "{33D9A761-90C8-11D0-BD43-00A0C911CE86}";
    const auto v = Listed(CLSID_VideoCompressorCategory);
    const auto a = Listed(CLSID_AudioCompressorCategory);
    const std::pair<std::string, std::string> expected[] = {
        {"@device:cm:" + video + "\\xvid", "XviD MPEG-4 Codec"},
        {"@device:sw:" + video + "\\DV Video Encoder", "DV Video Encoder"},
        {"@device:cm:" + audio + "\\1PCM", "PCM"},
        {"@device:cm:" + audio + "\\85MPEG Layer-3", "MPEG Layer-3"},
        {"@device:sw:" + audio + "\\Vorbis Encoder", "Vorbis Encoder"},
        {"@device:sw:" + audio + "\\Brennix MPEG Layer-3 (HQ)", "Brennix MPEG Layer-3 (HQ)"},
        {"@device:sw:" + audio + "\\Brennix MPEG Layer-3 (LAME)", "Brennix MPEG Layer-3 (LAME)"},
    };
    for (const auto& [display, friendly] : expected) {
        const auto& list = display.find(video) != std::string::npos ? v : a;
        auto it = list.find(display);
        ASSERT_NE(it, list.end()) << display;
        EXPECT_EQ(it->second, friendly);
    }
    // Together with the names above, equal counts show that nothing is missing from the lists and
    // nothing is listed beyond the compressor tables.
    EXPECT_EQ(v.size(), ff::VideoCompressors().size());
    EXPECT_EQ(a.size(), ff::AudioCompressors().size());
    for (const auto* list : {&v, &a})
        for (const auto& [display, friendly] : *list) {
            // Display and friendly name are searched together in lower case, so any spelling in
            // either is found.
            std::string lower = display + friendly;
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            EXPECT_EQ(lower.find("divx"), std::string::npos) << display;
        }
    // Compressors never take part in intelligent connect.
    for (const auto& f : InstalledFilters()) {
        const std::string name = f.entry->name;
        EXPECT_FALSE(v.count("@device:sw:" + video + "\\" + name) || name == "PCM" || name == "Vorbis Encoder") << name;
    }
}

// Switching a compressor off must take it out of its category and, for Xvid, remove the uninstall
// entry as well; switching it on again brings the entry back.
TEST_F(Encoders, EachCompressorCanBeSwitchedOffAndXvidCarriesItsUninstallEntry)
{
    using platform::win::Hive;
    using platform::win::Registry;
    // The uninstall entry is read straight from the registry, so the filters must have been
    // registered before.
    EnsureFiltersInstalled();
    // A missing entry turns into an empty string and so into an ordinary mismatch.
    EXPECT_EQ(Registry::GetString(Hive::LocalMachine, kXvidUninstallKey, "DisplayVersion").value_or(""),
              kXvidDisplayVersion);
    ASSERT_EQ(SetFilterInstalled(CLSID_XvidEncoder, false), S_OK);
    ASSERT_EQ(SetFilterInstalled(CLSID_VantoliMP3EncodeFilter, false), S_OK);
    EXPECT_FALSE(Registry::GetString(Hive::LocalMachine, kXvidUninstallKey, "DisplayVersion"));
    // Exactly one entry goes from each category, so switching one compressor off leaves the others
    // listed.
    EXPECT_EQ(Listed(CLSID_VideoCompressorCategory).size(), ff::VideoCompressors().size() - 1);
    const auto a = Listed(CLSID_AudioCompressorCategory);
    EXPECT_EQ(a.size(), ff::AudioCompressors().size() - 1);
    for (const auto& [display, friendly] : a)
        EXPECT_NE(friendly, "Brennix MPEG Layer-3 (HQ)");
    ComPtr<IBaseFilter> filter;
    // A filter that is switched off is not merely hidden from the list: it cannot be created by
    // its class id either.
    EXPECT_EQ(platform::com::CoCreateInstance(CLSID_VantoliMP3EncodeFilter, nullptr, CLSCTX_INPROC_SERVER,
                                              IID_IBaseFilter, reinterpret_cast<void**>(&filter)),
              REGDB_E_CLASSNOTREG);
    ASSERT_EQ(SetFilterInstalled(CLSID_XvidEncoder, true), S_OK);
    EXPECT_TRUE(Registry::GetString(Hive::LocalMachine, kXvidUninstallKey, "DisplayVersion"));
}

// ---- configuration interfaces ----

TEST_F(Encoders, VideoCompressorsReportTheirCapabilitiesAndDefaults)
{
    for (const auto& e : ff::VideoCompressors()) {
        SCOPED_TRACE(e.kind.name);
        ComPtr<IBaseFilter> filter;
        ASSERT_EQ(platform::com::CoCreateInstance(e.kind.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                                  reinterpret_cast<void**>(&filter)),
                  S_OK);
        ComPtr<IPin> out = PinOf(filter.Get(), PINDIR_OUTPUT);
        ComPtr<IAMVideoCompression> compression;
        ComPtr<IAMStreamConfig> config;
        ASSERT_EQ(out.QueryInterface(&compression), S_OK);
        ASSERT_EQ(out.QueryInterface(&config), S_OK);
        std::string version, description;
        // Begins with -1 so that a value GetInfo leaves unwritten differs from the expected zero
        // P-frames.
        LONG key = -1, pframes = -1, caps = -1;
        double quality = -1;
        ASSERT_EQ(compression->GetInfo(&version, &description, &key, &pframes, &quality, &caps), S_OK);
        EXPECT_EQ(description, e.kind.name);
        EXPECT_EQ(caps, e.kind.caps);
        EXPECT_EQ(key, e.kind.defaultKeyFrameRate);
        EXPECT_EQ(pframes, 0);
        // Every compressor takes a key-frame rate: those without one make key frames only.
        EXPECT_EQ(compression->put_KeyFrameRate(12), S_OK);
        int count = 0, size = 0;
        ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
        EXPECT_EQ(count, 1);
        // The caller supplies the block for the record, so this size has to agree with capsBlock
        // below.
        EXPECT_EQ(size, 128);
        // Nothing to describe before the input is connected.
        AM_MEDIA_TYPE* mt = nullptr;
        BYTE capsBlock[128];
        EXPECT_EQ(config->GetStreamCaps(0, &mt, capsBlock), VFW_E_NOT_CONNECTED);
    }
    ComPtr<IBaseFilter> dv;
    ASSERT_EQ(platform::com::CoCreateInstance(CLSID_DVVideoEncoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                              reinterpret_cast<void**>(&dv)),
              S_OK);
    ComPtr<IDVEnc> dvEnc;
    ASSERT_EQ(dv.QueryInterface(&dvEnc), S_OK);
    // The video encode test passes PAL with the same resolution and DVSD and succeeds, so it is
    // the DVSL format that is refused here.
    EXPECT_EQ(dvEnc->put_IFormatResolution(DVENCODERVIDEOFORMAT_PAL, DVENCODERFORMAT_DVSL, DVENCODERRESOLUTION_720x480,
                                           0, nullptr),
              E_INVALIDARG);
    ComPtr<IBaseFilter> mpeg4;
    platform::com::CoCreateInstance(CLSID_Mpeg4VideoEncoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                    reinterpret_cast<void**>(&mpeg4));
    // The DV interface belongs to the DV encoder alone; another video encoder must not answer to
    // it.
    EXPECT_EQ(mpeg4.QueryInterface(&dvEnc), E_NOINTERFACE);
}

TEST_F(Encoders, AudioCapsAreFiftyTwoByteRecordsAndSetFormatRefusesWhatTheyDoNotList)
{
    // Called only for the graph it creates, which AddEncoder needs. The returned pin is dropped,
    // so the encoders below are asked with no input connected.
    Decoded(Audio(), false);
    struct Case {
        CLSID clsid;
        int rate, channels, bitRate;
        HRESULT expected;
    };
    // The refused MP3 rows each change one value of the accepted row: bit rate, sample rate or
    // channels. 192000 is a valid Layer II rate at 48000 Hz, but at 22050 Hz the standard's table
    // ends at 160000.
    const Case cases[] = {
        {CLSID_MpegLayer3Encoder, 44100, 2, 128000, S_OK},
        {CLSID_MpegLayer3Encoder, 44100, 2, 129000, VFW_E_TYPE_NOT_ACCEPTED},
        {CLSID_MpegLayer3Encoder, 12345, 2, 128000, VFW_E_TYPE_NOT_ACCEPTED},
        {CLSID_MpegLayer3Encoder, 44100, 6, 128000, VFW_E_TYPE_NOT_ACCEPTED},
        {CLSID_Ac3Encoder, 48000, 2, 192000, S_OK},
        {CLSID_Ac3Encoder, 48000, 2, 1000000, VFW_E_TYPE_NOT_ACCEPTED},
        {CLSID_MpegLayer2Encoder, 22050, 2, 192000, VFW_E_TYPE_NOT_ACCEPTED},
    };
    for (const Case& c : cases) {
        ComPtr<IBaseFilter> filter = AddEncoder(c.clsid);
        ComPtr<IAMStreamConfig> config;
        ASSERT_EQ(PinOf(filter.Get(), PINDIR_OUTPUT).QueryInterface(&config), S_OK);
        int count = 0, size = 0;
        ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
        EXPECT_EQ(size, 52);
        AM_MEDIA_TYPE* mt = nullptr;
        BYTE caps[52];
        // The first capability only serves as a template: its rate, channels and byte rate are
        // overwritten, so SetFormat has to judge the values and not just recognise its own type.
        ASSERT_EQ(config->GetStreamCaps(0, &mt, caps), S_OK);
        auto* wf = reinterpret_cast<WAVEFORMATEX*>(mt->pbFormat);
        wf->nSamplesPerSec = static_cast<DWORD>(c.rate);
        wf->nChannels = static_cast<WORD>(c.channels);
        // The format counts bytes: 128000 bits a second are stored as 16000.
        wf->nAvgBytesPerSec = static_cast<DWORD>(c.bitRate / 8);
        EXPECT_EQ(config->SetFormat(mt), c.expected) << c.rate << " " << c.channels << " " << c.bitRate;
        // The type belongs to the caller, whether SetFormat took it or refused it.
        DeleteMediaType(mt);
    }
    // The Vorbis encoder has no capabilities of its own.
    ComPtr<IBaseFilter> vorbis = AddEncoder(CLSID_OggDSVorbisEnc);
    ComPtr<IAMStreamConfig> config;
    ASSERT_EQ(PinOf(vorbis.Get(), PINDIR_OUTPUT).QueryInterface(&config), S_OK);
    int count = 0, size = 0;
    // This answer is what sends the audio encode test down its other path, which edits the type
    // from GetFormat.
    EXPECT_EQ(config->GetNumberOfCapabilities(&count, &size), E_NOTIMPL);
}

TEST_F(Encoders, Mp3FiltersListTheirFormatsAndAnswerOnlyTheirOwnInterface)
{
    struct Case {
        CLSID clsid;
        IID own, other;
    };
    // Both filters are driven through the same control type but under different interface ids, and
    // each must refuse the other's id.
    for (const Case& c : {Case{CLSID_VantoliMP3EncodeFilter, IID_IVantoliMP3EncodeFilter, IID_IbnxMP3EncodeFilter},
                          Case{CLSID_bnxMP3EncodeFilter, IID_IbnxMP3EncodeFilter, IID_IVantoliMP3EncodeFilter}}) {
        ComPtr<IBaseFilter> filter;
        ASSERT_EQ(platform::com::CoCreateInstance(c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                                  reinterpret_cast<void**>(&filter)),
                  S_OK);
        IMp3EncoderControl* control = nullptr;
        ASSERT_EQ(filter->QueryInterface(c.own, reinterpret_cast<void**>(&control)), S_OK);
        void* other = nullptr;
        EXPECT_EQ(filter->QueryInterface(c.other, &other), E_NOINTERFACE);
        BYTE* block = nullptr;
        ASSERT_EQ(control->GetFormatList(&block), S_OK);
        uint32_t n = 0;
        // The block starts with a four-byte count, followed by the entries without a gap: entry i
        // lies at 4 + i * sizeof e. Copying avoids reading from addresses that may not be aligned.
        std::memcpy(&n, block, 4);
        ASSERT_GT(n, 0u);
        bool has44100Stereo128 = false;
        for (uint32_t i = 0; i < n; ++i) {
            Mp3FormatEntry e;
            std::memcpy(&e, block + 4 + i * sizeof e, sizeof e);
            has44100Stereo128 |= e.sampleRate == 44100 && e.channels == 2 && e.bitRate == 128000;
            const Mp3EncoderFormat f{int32_t(e.sampleRate), e.channels, int32_t(e.bitRate)};
            // Whatever the filter lists it must also accept, so the list and the check in
            // SetFormat cannot drift apart.
            EXPECT_EQ(control->SetFormat(&f), S_OK);
        }
        EXPECT_TRUE(has44100Stereo128);
        // The list is allocated for the caller, who frees it with the COM task allocator.
        platform::com::CoTaskMemFree(block);
        // Differs from a listed format only in its bit rate, so a nearby rate must not be rounded
        // to a valid one.
        const Mp3EncoderFormat bad{44100, 2, 127000};
        EXPECT_EQ(control->SetFormat(&bad), VFW_E_TYPE_NOT_ACCEPTED);
        EXPECT_EQ(control->SetFileName("x.mp3", 1), E_INVALIDARG);
        control->Release();
    }
}

// ---- real encodes ----

struct VideoCase {
    CLSID clsid;
    const char* codec;
    // For the DV rows nothing is requested through SetFormat; there the size is what the chosen DV
    // video format leads to.
    int width, height;  // requested through SetFormat
    int bitRate;        // 0: none requested
    const char* fixtureRate;
    const char* frameRate; // what ffprobe reports
    int dvFormat = 0;      // IDVEnc video format, 0: none
    int seconds = 4;       // of the fixture
};

// Found by GoogleTest through the argument's type; without it a failing case would be printed as
// raw bytes.
void PrintTo(const VideoCase& c, std::ostream* out)
{
    *out << c.codec << " " << c.width << "x" << c.height;
}

class VideoEncode : public Encoders, public ::testing::WithParamInterface<VideoCase> {};

TEST_P(VideoEncode, MakesTheRequestedCodecSizeRateAndBitRate)
{
    const VideoCase& c = GetParam();
    ComPtr<IPin> decoded = Decoded(Video(c.fixtureRate, c.seconds), true);
    ASSERT_TRUE(decoded);
    ComPtr<IBaseFilter> encoder = AddEncoder(c.clsid);
    // The input goes first because the video encoders describe their capabilities only once it is
    // connected.
    ASSERT_EQ(m_graph->ConnectDirect(decoded.Get(), PinOf(encoder.Get(), PINDIR_INPUT).Get(), nullptr), S_OK);
    // Set up as the writer does: DV format first, then the caps' type with time and bit rate.
    if (c.dvFormat) {
        ComPtr<IDVEnc> dv;
        ASSERT_EQ(encoder.QueryInterface(&dv), S_OK);
        // The PAL row passes this same resolution value yet expects 720x576, so the number of
        // lines follows from the video format.
        ASSERT_EQ(dv->put_IFormatResolution(c.dvFormat, DVENCODERFORMAT_DVSD, DVENCODERRESOLUTION_720x480, 0, nullptr),
                  S_OK);
    } else {
        ComPtr<IAMStreamConfig> config;
        ASSERT_EQ(PinOf(encoder.Get(), PINDIR_OUTPUT).QueryInterface(&config), S_OK);
        AM_MEDIA_TYPE* mt = nullptr;
        BYTE caps[128];
        ASSERT_EQ(config->GetStreamCaps(0, &mt, caps), S_OK);
        // Size and bit rate are written into the offered type. The MJPEG row asks for 256x192 from
        // a 320x240 fixture, so the picture has to be scaled on the way.
        auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat);
        vih->bmiHeader.biWidth = c.width;
        vih->bmiHeader.biHeight = c.height;
        vih->dwBitRate = static_cast<DWORD>(c.bitRate);
        EXPECT_EQ(config->SetFormat(mt), S_OK);
        DeleteMediaType(mt);
    }
    const auto out = m_dir / "out.nut";
    RunInto(encoder.Get(), out, "nut");
    const Encoded e = Describe(out);
    EXPECT_EQ(e.codec, c.codec);
    EXPECT_EQ(e.width, c.width);
    EXPECT_EQ(e.height, c.height);
    EXPECT_EQ(e.frameRate, c.frameRate);
    // Leaves room for a few missing pictures: four seconds at 25 a second are 100, and 96 are
    // enough.
    EXPECT_GE(e.packets, c.seconds * 24);
    if (c.bitRate) {
        // A request for 300000 passes from 270000 to 330000. Rows without a bit rate skip this.
        EXPECT_NEAR(e.bitRate, c.bitRate, c.bitRate * 0.10);
    }
}

// The frame rate is written as ffprobe prints it, as a fraction, so 25 is expected back as 25/1.
const VideoCase kVideoCases[] = {
    // The MPEG-4 part 2 encoders' rate control (the command line's defaults) overshoots on a
    // few seconds of this picture at low rates, as `ffmpeg -b:v` does on the same fixture.
    {CLSID_XvidEncoder, "mpeg4", 320, 240, 1000000, "25", "25/1"},
    {CLSID_Mpeg4VideoEncoder, "mpeg4", 320, 240, 1500000, "25", "25/1", 0, 8},
    {CLSID_H264VideoEncoder, "h264", 320, 240, 300000, "25", "25/1"},
    {CLSID_TheoraEncoder, "theora", 320, 240, 400000, "25", "25/1"},
    {CLSID_MjpegEncoder, "mjpeg", 256, 192, 0, "25", "25/1"},
    {CLSID_HuffyuvEncoder, "huffyuv", 320, 240, 0, "25", "25/1"},
    {CLSID_DVVideoEncoder, "dvvideo", 720, 576, 0, "25", "25/1", DVENCODERVIDEOFORMAT_PAL},
    {CLSID_DVVideoEncoder, "dvvideo", 720, 480, 0, "30000/1001", "30000/1001", DVENCODERVIDEOFORMAT_NTSC},
};

INSTANTIATE_TEST_SUITE_P(Compressors, VideoEncode, ::testing::ValuesIn(kVideoCases));

class KeyFrameRate : public Encoders, public ::testing::WithParamInterface<CLSID> {};

TEST_P(KeyFrameRate, KeyFramesComeEveryTwelveFrames)
{
    ComPtr<IPin> decoded = Decoded(Video(), true);
    ASSERT_TRUE(decoded);
    ComPtr<IBaseFilter> encoder = AddEncoder(GetParam());
    ASSERT_EQ(m_graph->ConnectDirect(decoded.Get(), PinOf(encoder.Get(), PINDIR_INPUT).Get(), nullptr), S_OK);
    ComPtr<IAMVideoCompression> compression;
    ASSERT_EQ(PinOf(encoder.Get(), PINDIR_OUTPUT).QueryInterface(&compression), S_OK);
    // Has to happen before RunInto connects the output, after which the rate can no longer be
    // changed.
    ASSERT_EQ(compression->put_KeyFrameRate(12), S_OK);
    const auto out = m_dir / "out.nut";
    RunInto(encoder.Get(), out, "nut");
    const std::vector<int> keys = KeyFrames(out);
    // Four seconds at 25 pictures a second are 100 frames, with key frames at 0, 12 and so on up
    // to 96: nine in all, of which at least eight must be there.
    ASSERT_GE(keys.size(), 8u);
    // Each key frame must sit at its exact place, so one that an encoder inserts on its own, at a
    // scene change for instance, fails the test too.
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(keys[i], int(i) * 12);
    // Settings are fixed while the output is connected.
    EXPECT_EQ(compression->put_KeyFrameRate(25), VFW_E_ALREADY_CONNECTED);
}

INSTANTIATE_TEST_SUITE_P(Compressors, KeyFrameRate,
                         ::testing::Values(CLSID_XvidEncoder, CLSID_Mpeg4VideoEncoder, CLSID_H264VideoEncoder,
                                           CLSID_TheoraEncoder));

struct AudioCase {
    CLSID clsid;
    const char* codec;
    int rate, channels, bitRate; // bitRate 0: not checked
    // Set for encoders whose rate control treats the bit rate as a loose target (libvorbis'
    // managed mode): the rate is then checked against what the ffmpeg command line makes
    // from the same fixture with the same request.
    const char* cliEncoder = nullptr;
};

void PrintTo(const AudioCase& c, std::ostream* out)
{
    *out << c.codec << " " << c.rate << "/" << c.channels;
}

class AudioEncode : public Encoders, public ::testing::WithParamInterface<AudioCase> {};

// Feeds the same 44100 Hz stereo noise to each encoder, so rows with another rate or channel count
// also need the sound converted before it is encoded.
TEST_P(AudioEncode, MakesTheRequestedCodecRateChannelsAndBitRate)
{
    const AudioCase& c = GetParam();
    ComPtr<IPin> decoded = Decoded(Audio(), false);
    ASSERT_TRUE(decoded);
    ComPtr<IBaseFilter> encoder = AddEncoder(c.clsid);
    ASSERT_EQ(m_graph->ConnectDirect(decoded.Get(), PinOf(encoder.Get(), PINDIR_INPUT).Get(), nullptr), S_OK);
    ComPtr<IAMStreamConfig> config;
    ASSERT_EQ(PinOf(encoder.Get(), PINDIR_OUTPUT).QueryInterface(&config), S_OK);
    // As the writer picks a capability: the first with the wanted rate, channels and bytes a second.
    AM_MEDIA_TYPE* chosen = nullptr;
    // Holds at most one type: the loop stops at the first match and frees those it passes over,
    // and the match is freed after SetFormat.
    int count = 0, size = 0;
    if (config->GetNumberOfCapabilities(&count, &size) == S_OK) {
        for (int i = 0; i < count && !chosen; ++i) {
            AM_MEDIA_TYPE* mt = nullptr;
            BYTE caps[52];
            ASSERT_EQ(config->GetStreamCaps(i, &mt, caps), S_OK);
            const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
            // Compared in bits: 24000 bytes a second match a request for 192000. A bit rate of 0
            // accepts any capability with the right rate and channels.
            if (int(wf->nSamplesPerSec) == c.rate && wf->nChannels == c.channels &&
                (c.bitRate == 0 || int(wf->nAvgBytesPerSec) * 8 == c.bitRate))
                chosen = mt;
            else
                DeleteMediaType(mt);
        }
    } else {
        // Taken by encoders that list no capabilities, such as Vorbis: the current format is
        // fetched and edited instead.
        AM_MEDIA_TYPE* mt = nullptr;
        ASSERT_EQ(config->GetFormat(&mt), S_OK);
        auto* wf = reinterpret_cast<WAVEFORMATEX*>(mt->pbFormat);
        wf->nSamplesPerSec = static_cast<DWORD>(c.rate);
        wf->nChannels = static_cast<WORD>(c.channels);
        wf->nAvgBytesPerSec = static_cast<DWORD>(c.bitRate / 8);
        chosen = mt;
    }
    // Fails when no listed capability matches the row.
    ASSERT_TRUE(chosen);
    ASSERT_EQ(config->SetFormat(chosen), S_OK);
    DeleteMediaType(chosen);
    const auto out = m_dir / "out.mka";
    RunInto(encoder.Get(), out, "matroska");
    const Encoded e = Describe(out);
    EXPECT_EQ(e.codec, c.codec);
    EXPECT_EQ(e.sampleRate, c.rate);
    EXPECT_EQ(e.channels, c.channels);
    double expected = c.bitRate;
    if (c.cliEncoder) {
        // a.wav was made by Audio at the start of this test, so the command line encodes the very
        // samples the filter got.
        const auto reference = Make("cli.mka", {"-i", (m_dir / "a.wav").string(), "-c:a", c.cliEncoder, "-b:a",
                                                std::to_string(c.bitRate), "-ar", std::to_string(c.rate), "-ac",
                                                std::to_string(c.channels)});
        // Measured in the same way as the filter's file, so both sides of the comparison span
        // packets alike.
        expected = Describe(reference).bitRate;
    }
    // The PCM and ADPCM rows carry 0, so for them only codec, rate and channels are checked.
    if (c.bitRate) {
        EXPECT_NEAR(e.bitRate, expected, expected * 0.10);
    }
}

const AudioCase kAudioCases[] = {
    {CLSID_PcmConverter, "pcm_s16le", 22050, 1, 0},
    {CLSID_ImaAdpcmEncoder, "adpcm_ima_wav", 22050, 2, 0},
    {CLSID_MpegLayer2Encoder, "mp2", 48000, 2, 192000},
    {CLSID_Ac3Encoder, "ac3", 48000, 2, 192000},
    {CLSID_MpegLayer3Encoder, "mp3", 44100, 2, 128000},
    {CLSID_VantoliMP3EncodeFilter, "mp3", 32000, 1, 64000},
    {CLSID_OggDSVorbisEnc, "vorbis", 44100, 2, 128000, "libvorbis"},
};

INSTANTIATE_TEST_SUITE_P(Compressors, AudioEncode, ::testing::ValuesIn(kAudioCases));

TEST_F(Encoders, Mp3FilterWritesItsOwnTaggedFile)
{
    // Both filters write to the same path in turn, which is why the file is removed at the end of
    // each pass: the second must not be judged by the first one's file.
    for (const CLSID& clsid : {CLSID_VantoliMP3EncodeFilter, CLSID_bnxMP3EncodeFilter}) {
        ComPtr<IPin> decoded = Decoded(Audio(), false);
        ASSERT_TRUE(decoded);
        ComPtr<IBaseFilter> encoder = AddEncoder(clsid);
        IMp3EncoderControl* control = nullptr;
        ASSERT_EQ(encoder->QueryInterface(clsid == CLSID_VantoliMP3EncodeFilter ? IID_IVantoliMP3EncodeFilter
                                                                                 : IID_IbnxMP3EncodeFilter,
                                          reinterpret_cast<void**>(&control)),
                  S_OK);
        const auto file = m_dir / "tagged.mp3";
        ASSERT_EQ(control->SetFileName(file.c_str(), 0), S_OK);
        // The accented letter shows whether text outside ASCII survives the way into the tag and
        // back through ffprobe.
        control->SetTitle("Title Ä");
        control->SetArtist("Artist");
        control->SetAlbum("Album");
        control->SetYear(2007);
        control->SetComment("Comment");
        control->SetGenre(12);
        ASSERT_EQ(m_graph->ConnectDirect(decoded.Get(), PinOf(encoder.Get(), PINDIR_INPUT).Get(), nullptr), S_OK);
        const Mp3EncoderFormat format{44100, 2, 192000};
        // Set between the two connections: the input is already joined, the output not yet.
        ASSERT_EQ(control->SetFormat(&format), S_OK);
        ComPtr<IBaseFilter> null;
        ASSERT_EQ(platform::com::CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                                  reinterpret_cast<void**>(&null)),
                  S_OK);
        // The filter writes the file itself; its output only needs somewhere to go so that the
        // graph runs to the end.
        m_graph->AddFilter(null.Get(), "Dummy Renderer");
        ASSERT_EQ(m_graph->Connect(PinOf(encoder.Get(), PINDIR_OUTPUT).Get(), PinOf(null.Get(), PINDIR_INPUT).Get()),
                  S_OK);
        PlayResult result;
        PlayGraph(m_graph.Get(), PlayOptions{120, -1, false, true}, &result);
        EXPECT_EQ(result.endCode, EC_COMPLETE);
        for (const auto& [code, hr] : result.errors)
            ADD_FAILURE() << "event " << code << " hr " << std::hex << hr;
        control->Release();
        // Gives up this pass's graph before the file is examined; Decoded builds a new one for the
        // next pass.
        m_graph = nullptr;

        ASSERT_TRUE(std::filesystem::exists(file));
        const auto tags = Probe(file, {"-show_entries", "format_tags:stream=codec_name,sample_rate,channels"});
        const auto& t = tags["format"]["tags"];
        EXPECT_EQ(t.value("title", ""), "Title Ä");
        EXPECT_EQ(t.value("artist", ""), "Artist");
        EXPECT_EQ(t.value("album", ""), "Album");
        EXPECT_EQ(t.value("date", ""), "2007");
        EXPECT_EQ(t.value("genre", ""), "Other"); // ID3v1 genre 12
        const Encoded e = Describe(file);
        EXPECT_EQ(e.codec, "mp3");
        EXPECT_EQ(e.sampleRate, 44100);
        EXPECT_NEAR(e.bitRate, 192000, 192000 * 0.10);
        // The ID3v1 tag closes the file.
        const std::string bytes = ReadFile(file);
        ASSERT_GT(bytes.size(), 128u);
        // An ID3v1 tag is always the last 128 bytes: the mark TAG, then 30 bytes each for title,
        // artist and album. That puts the artist at 33, the year at 3 + 3 * 30 = 93 and the genre
        // in the last byte.
        const std::string v1 = bytes.substr(bytes.size() - 128);
        EXPECT_EQ(v1.substr(0, 3), "TAG");
        EXPECT_EQ(v1.substr(33, 6), "Artist");
        EXPECT_EQ(v1.substr(93, 4), "2007");
        EXPECT_EQ(static_cast<uint8_t>(v1[127]), 12);
        // The file carries a second tag, ID3v2, which opens it.
        EXPECT_EQ(bytes.substr(0, 3), "ID3");
        std::filesystem::remove(file);
    }
}

// A video decoder hands its pictures to a filter other than our renderer by reference; the
// bytes a sample gives when asked are the decoded picture (ffmpeg's for the same picture), and
// once given the sample carries no picture beside them.
TEST_F(Encoders, DecodedPicturesGoDownstreamByReferenceAndGiveTheirBytesWhenAsked)
{
    const auto fixture = Video("25", 2);
    ComPtr<IPin> decoded = Decoded(fixture, true);
    ASSERT_TRUE(decoded);
    HRESULT hr = S_OK;
    // Kept as a raw pointer for reading m_seen later; sinkFilter owns the object and stays in
    // scope until the checks are done.
    auto* sink = new CPictureSink(&hr);
    ComPtr<IBaseFilter> sinkFilter;
    sink->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&sinkFilter));
    ASSERT_EQ(m_graph->AddFilter(sinkFilter.Get(), "Sink"), S_OK);
    ASSERT_EQ(m_graph->ConnectDirect(decoded.Get(), PinOf(sinkFilter.Get(), PINDIR_INPUT).Get(), nullptr), S_OK);
    PlayResult result;
    PlayGraph(m_graph.Get(), PlayOptions{120, -1, false, true}, &result);
    EXPECT_EQ(result.endCode, EC_COMPLETE);

    // The fixture is lossless and already yuv420p, so ffmpeg's raw output can be compared byte for
    // byte with no tolerance.
    const auto raw = m_dir / "pictures.yuv";
    const CommandResult r = zorvan::test::Run({"ffmpeg", "-v", "error", "-i", fixture.string(), "-map", "0:v",
                                               "-pix_fmt", "yuv420p", "-f", "rawvideo", raw.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::ifstream in(raw, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being read as the declaration
    // of a function.
    const std::vector<uint8_t> expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t size = static_cast<size_t>(av_image_get_buffer_size(AV_PIX_FMT_YUV420P, 320, 240, 1));
    // Two seconds at 25 pictures a second would be 50 times 115200 bytes. Equal totals also keep
    // the offset i * size in the loop within the expected data.
    ASSERT_EQ(sink->m_seen.size() * size, expected.size());
    for (size_t i = 0; i < sink->m_seen.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        const CPictureSink::Seen& seen = sink->m_seen[i];
        EXPECT_TRUE(seen.carried);
        EXPECT_TRUE(seen.sameBytes);
        // After the bytes were asked for, the reference must be gone, so a filter that changes the
        // bytes is not contradicted by an old picture.
        EXPECT_FALSE(seen.carriedAfterBytes);
        EXPECT_TRUE(seen.bytes.size() == size && std::equal(seen.bytes.begin(), seen.bytes.end(), expected.begin() + i * size));
    }
}

TEST_F(Encoders, Mp3FileThatCannotBeWrittenFailsTheRunAndLeavesNothing)
{
    ComPtr<IPin> decoded = Decoded(Audio(), false);
    ASSERT_TRUE(decoded);
    ComPtr<IBaseFilter> encoder = AddEncoder(CLSID_bnxMP3EncodeFilter);
    IMp3EncoderControl* control = nullptr;
    ASSERT_EQ(encoder->QueryInterface(IID_IbnxMP3EncodeFilter, reinterpret_cast<void**>(&control)), S_OK);
    // The folder is never created, so the file inside it cannot be opened.
    const auto file = m_dir / "missing-folder" / "x.mp3";
    // Setting the name succeeds even so; the path only has to prove itself when the graph starts.
    ASSERT_EQ(control->SetFileName(file.c_str(), 0), S_OK);
    control->Release();
    ASSERT_EQ(m_graph->ConnectDirect(decoded.Get(), PinOf(encoder.Get(), PINDIR_INPUT).Get(), nullptr), S_OK);
    ComPtr<IBaseFilter> null;
    platform::com::CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                    reinterpret_cast<void**>(&null));
    m_graph->AddFilter(null.Get(), "Dummy Renderer");
    ASSERT_EQ(m_graph->Connect(PinOf(encoder.Get(), PINDIR_OUTPUT).Get(), PinOf(null.Get(), PINDIR_INPUT).Get()), S_OK);
    ComPtr<IMediaControl> control2;
    m_graph.QueryInterface(&control2);
    // The error must come back from Run itself, not as an event later or as a run that seems to
    // succeed.
    EXPECT_TRUE(FAILED(control2->Run()));
    // A failed start may leave some filters already running, so the graph is stopped before it is
    // taken down.
    control2->Stop();
    EXPECT_FALSE(std::filesystem::exists(file));
}

} // namespace
