/*
 * Writes MPEG-1 and MPEG-2 files and the disc formats with ids 3 to 8, and lists their codecs.
 * InitWrite chooses between two ways. In one graph, SetWritePin encodes each stream where asked
 * and connects it to the multiplexer on the destination file. In two passes, each encoded stream
 * first goes to a temporary file; BeginInternalPass then multiplexes these in a second graph,
 * ThreadFunc watches it and reports to the writer, and EndNPassWriting tears it down. The second
 * graph's pointer is shared with the thread and guarded by m_graphLock.
 */
#include "engine/dshow/DSFormatMPEG2Elecard.h"

#include "engine/dshow/DSCodecs.h"
#include "engine/dshow/DSEncoderSetup.h"
#include "engine/dshow/DSWriter.h"
#include "engine/dshow/GraphUtils.h"
#include "engine/model/AVFormat.h"
#include "engine/model/AVWriter.h"
#include "engine/model/DestFile.h"
#include "engine/model/DestStreamDef.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/GenDShowEditorParams.h"
#include "engine/model/StreamInfo.h"
#include "foundation/log/ErrorLine.h"
#include "foundation/log/LogClient.h"
#include "platform/dshow/ffmpeg/EncoderInterfaces.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/dshow/ffmpeg/MpegFilters.h"
#include "platform/dshow/ffmpeg/WriterFilters.h"
#include "platform/win/Sync.h"
#include "platform/win/Thread.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>

using namespace platform::com;
using namespace platform::dshow;

namespace bnx {

namespace {

constexpr int kMpeg2ElecardLogCategory = 55;
constexpr const char* kMpeg2ElecardSource = "DSFormatMPEG2Elecard";
// These ids serve twice: EnumAudioCodecs registers the codecs under them, and ProcessEncoder
// compares a stream's m_iCodecID with them to choose the encoder. Both places have to agree.
constexpr int32_t kLinearPcm = 0x8000;
constexpr int32_t kAc3 = 0x8001;
constexpr int32_t kLayer2 = 2;
// ProcessEncoder adds the encoder under this name and SetWritePin finds it again by the same name,
// so both must use this one constant.
constexpr const char* kVideoEncoderName = "Elecard Video Encoder";

// The limits of one output format, with the rates in bits per second. The frame rate list ends
// with -1.
struct FormatCaps {
    int32_t minRate, maxRate, flags;
    std::vector<float> frameRates;
};

// Takes ids 1 to 8 only and does not check them; the callers do. Id 6, for example, reads index 5:
// the rate is fixed at 2520000, since minimum and maximum are equal, and the frame rate is 25. The
// table is static, so the reference stays valid.
const FormatCaps& CapsOf(int32_t id)
{
    static const std::vector<float> all = {23.97f, 24.0f, 25.0f, 29.97f, 30.0f, -1.0f};
    static const std::vector<float> ntsc = {29.97f, -1.0f};
    static const std::vector<float> pal = {25.0f, -1.0f};
    static const FormatCaps caps[8] = {
        {1000000, 1500000, 0x16, all},  {4000000, 10000000, 0x36, all}, {1150000, 1150000, 0x16, ntsc},
        {1150000, 1150000, 0x16, pal},  {2520000, 2520000, 0x36, ntsc}, {2520000, 2520000, 0x36, pal},
        {1120000, 9500000, 0x36, ntsc}, {1120000, 9500000, 0x36, pal},
    };
    return caps[id - 1];
}

AudioFormatChoice Row(int32_t rate, uint16_t channels, int32_t bitRate)
{
    return AudioFormatChoice{rate, channels, bitRate, 16, -1, ANY_U16, 0};
}

// The array carries no length, so one extra end row marks where it stops. No rows at all still
// give a valid table that holds just the end row.
std::unique_ptr<AudioFormatChoice[]> Table(const std::vector<AudioFormatChoice>& rows)
{
    auto table = std::make_unique<AudioFormatChoice[]>(rows.size() + 1);
    std::copy(rows.begin(), rows.end(), table.get());
    table[rows.size()] = AudioFormatChoiceEndRow();
    return table;
}

// Lists the bit rates for mono and for stereo apart, because Layer II does not allow each rate
// with both: 32 kbit/s appears for mono only, 384 kbit/s for stereo only. Every sample rate adds
// 20 rows, so two sample rates make 40.
std::vector<AudioFormatChoice> Layer2Rows(std::initializer_list<int32_t> rates)
{
    std::vector<AudioFormatChoice> rows;
    for (int32_t rate : rates) {
        for (int kbit : {32, 48, 56, 64, 80, 96, 112, 128, 160, 192})
            rows.push_back(Row(rate, 1, kbit * 1000));
        for (int kbit : {64, 96, 112, 128, 160, 192, 224, 256, 320, 384})
            rows.push_back(Row(rate, 2, kbit * 1000));
    }
    return rows;
}

// Logs a refused value under the caller's function and setting name. Callers write a group of
// values and finish it with one Commit.
HRESULT SetInt(IModuleConfig* config, const GUID& id, LONG value, const char* function, const char* name)
{
    VARIANT v;
    v.vt = VT_INT;
    v.lVal = value;
    const HRESULT hr = config->SetValue(&id, &v);
    if (FAILED(hr))
        LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, name, hr, kMpeg2ElecardSource);
    return hr;
}

HRESULT SetDouble(IModuleConfig* config, const GUID& id, double value, const char* function, const char* name)
{
    VARIANT v;
    v.vt = VT_R8;
    v.dblVal = value;
    const HRESULT hr = config->SetValue(&id, &v);
    if (FAILED(hr))
        LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, name, hr, kMpeg2ElecardSource);
    return hr;
}

// For settings that need a particular variant type. Unlike SetInt and SetDouble it logs nothing,
// so the caller has to report a failure.
HRESULT SetTyped(IModuleConfig* config, const GUID& id, VARTYPE vt, LONG value)
{
    VARIANT v;
    v.vt = vt;
    v.lVal = value;
    return config->SetValue(&id, &v);
}

HRESULT Commit(IModuleConfig* config, const char* function)
{
    VARIANT reason;
    const HRESULT hr = config->CommitChanges(&reason);
    if (FAILED(hr))
        LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "pModuleConfig->CommitChanges(&var)", hr, kMpeg2ElecardSource);
    return hr;
}

// Null for a missing definition, for one without a parameter set and for a set of another kind, so
// one test by the caller covers the three cases.
const CExtVideoInfo* VideoParamsOf(const CDestStreamDef* def)
{
    return def ? dynamic_cast<const CExtVideoInfo*>(def->GetEncoderParamSet()) : nullptr;
}

const CExtAudioInfo* AudioParamsOf(const CDestStreamDef* def)
{
    return def ? dynamic_cast<const CExtAudioInfo*>(def->GetEncoderParamSet()) : nullptr;
}

// The AC-3 encoder's output format with the asked rate, channels and bit rate.
HRESULT SetAc3Format(IBaseFilter* encoder, const CExtAudioInfo& p)
{
    ComPtr<IPin> out;
    out.Attach(GetPin(encoder, PINDIR_OUTPUT));
    ComPtr<IAMStreamConfig> config;
    if (!out || FAILED(out.QueryInterface(&config)))
        return E_NOINTERFACE;
    int count = 0, size = 0;
    HRESULT hr = config->GetNumberOfCapabilities(&count, &size);
    if (FAILED(hr))
        return hr;
    // At least one byte, so that data() gives a real buffer even when the encoder reports a size
    // of 0.
    std::vector<BYTE> caps(size_t(std::max(size, 1)));
    for (int i = 0; i < count; ++i) {
        AM_MEDIA_TYPE* mt = nullptr;
        if (FAILED(config->GetStreamCaps(i, &mt, caps.data())) || !mt)
            continue;
        // The choice is only noted here, because the media type has to be deleted before the
        // method may return.
        bool chosen = false;
        if (mt->formattype == FORMAT_WaveFormatEx && mt->pbFormat && mt->cbFormat >= sizeof(WAVEFORMATEX)) {
            const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
            // All three values must match exactly; the nearest format is not taken. The format
            // counts bytes and the parameters count bits: 56000 bytes per second match 448000. The
            // product is made in 64 bits so it cannot overflow.
            if (int32_t(wf->nSamplesPerSec) == p.iSampleRate && wf->nChannels == p.nChannels &&
                int64_t(wf->nAvgBytesPerSec) * 8 == p.iBitRate) {
                hr = config->SetFormat(mt);
                chosen = true;
            }
        }
        DeleteMediaType(mt);
        if (chosen)
            return hr;
    }
    // No format on offer matched. The encoder is left as it was and the caller fails the stream,
    // so the file does not silently get another rate.
    return E_UNEXPECTED;
}

std::string FilterNameOf(IBaseFilter* filter)
{
    FILTER_INFO info{};
    if (FAILED(filter->QueryFilterInfo(&info)))
        return {};
    // QueryFilterInfo hands out a counted reference to the graph. Without this release the graph
    // would outlive its owners.
    if (info.pGraph)
        info.pGraph->Release();
    return info.achName;
}

} // namespace

CDSFormatMPEG2Elecard::CDSFormatMPEG2Elecard(CExtAudioInfo* audioParams, CExtVideoInfo* videoParams)
    : CDSFormat(audioParams, videoParams)
{
    // Only the name is set here; the thread starts in RunInternalGraph, when a second graph runs.
    SetThreadName("TransMon");
}

CDSFormatMPEG2Elecard::~CDSFormatMPEG2Elecard()
{
    // The thread goes first, because it uses the writer and the second graph; the references below
    // are dropped only after it has ended.
    CThreadComplex::Stop(false);
    ReleaseSinks();
    m_pVidEncElecard.Release();
    {
        std::lock_guard lock(m_graphLock);
        if (m_bRegistered)
            RemoveGraphFromRot(m_dwMuxGraph4TransID);
        m_pMuxGraph4Trans.Release();
    }
    // A job that ended before its clean-up (a failed set-up or pass) leaves no temporary file.
    if (!gDShowEditorParams.m_bMPG2TranscodingDebug)
        for (const std::string& file : m_szTempFiles)
            if (!file.empty()) {
                // The error-code form does not throw for a file that is already gone, which is the
                // normal case after EndNPassWriting: it deletes the files but keeps their names.
                std::error_code ec;
                std::filesystem::remove(file, ec);
            }
}

void CDSFormatMPEG2Elecard::ReleaseSinks()
{
    for (auto& sink : m_pSinkFilters)
        sink.Release();
}

// Turns a format id into the multiplexer's own type number. Pairs such as 3 and 4 share one type,
// and an unknown id is treated like format 2.
int32_t CDSFormatMPEG2Elecard::MpegTypeOf(int32_t formatId)
{
    switch (formatId) {
    case 1: return 0;
    case 2: return 2;
    case 3: case 4: return 1;
    case 5: case 6: return 3;
    case 7: case 8: return 4;
    case 49: case 50: return 5;
    default: return 2;
    }
}

void CDSFormatMPEG2Elecard::SetMuxRateWords(uint32_t words[27], int64_t rate)
{
    // The words hold 32 bits without sign, so a rate outside that range is held at the limit
    // instead of wrapping round. A rate of 6000000 gives 6000000 in the first word and 6000000 / 8
    // / 50 = 15000 in the second, which counts units of 50 bytes per second.
    const int64_t clamped = std::clamp<int64_t>(rate, 0, std::numeric_limits<uint32_t>::max());
    words[MuxerSettings::kMuxRate] = static_cast<uint32_t>(clamped);
    words[MuxerSettings::kMuxRate50] = static_cast<uint32_t>(clamped / 8 / 50);
}

// ---- codec lists ----

HRESULT CDSFormatMPEG2Elecard::EnumVideoCodecs(int32_t formatId, CAVFormat* format,
                                               std::vector<std::unique_ptr<CVideoCodec>>& engineList)
{
    // This check also protects CapsOf, which uses the id as an index without looking.
    if (formatId < 1 || formatId > 8 || !format)
        return E_INVALIDARG;
    const bool mpeg1 = formatId == 1 || formatId == 3 || formatId == 4;
    auto codec = std::make_unique<CDSVideoCodec>(1, mpeg1 ? "MPEG-1" : "MPEG-2", "");
    const FormatCaps& caps = CapsOf(formatId);
    codec->SetCapabilities(VideoCodecCaps{caps.minRate, caps.maxRate, caps.flags, 0});
    // Taken before the move, which empties the unique pointer. The engine's list owns the codec
    // and the format gets a plain pointer to it, so the list has to live at least as long as the
    // format uses the codec.
    CVideoCodec* kept = codec.get();
    engineList.push_back(std::move(codec));
    format->AddVideoCodec(kept);
    format->SetDefaultVideoCodec(kept);
    return S_OK;
}

HRESULT CDSFormatMPEG2Elecard::EnumAudioCodecs(int32_t formatId, CAVFormat* format,
                                               std::vector<std::unique_ptr<CAudioCodec>>& engineList)
{
    if (formatId < 1 || formatId > 8 || !format)
        return E_INVALIDARG;
    // Registers one codec with its format table, hands it to the engine's list and returns the
    // plain pointer, so that the caller can also make it the default.
    auto add = [&](int32_t id, const char* name, int32_t tag, const std::vector<AudioFormatChoice>& rows) {
        auto codec = std::make_unique<CDSAudioCodec>(id, name, "", nullptr, tag);
        codec->SetOwnedFormatTable(Table(rows));
        CAudioCodec* kept = codec.get();
        engineList.push_back(std::move(codec));
        format->AddAudioCodec(kept);
        return kept;
    };
    if (formatId == 7 || formatId == 8) {
        // The rate follows from the format: 48000 samples x 2 channels x 16 bits = 1536000 bits
        // per second.
        add(kLinearPcm, "Linear PCM", WAVE_FORMAT_PCM, {Row(48000, 2, 1536000)});
        std::vector<AudioFormatChoice> ac3;
        for (int kbit : {128, 160, 192, 224, 256, 320, 384, 448})
            ac3.push_back(Row(48000, 2, kbit * 1000));
        format->SetDefaultAudioCodec(add(kAc3, "AC3", 0x2000, ac3));
    }
    std::vector<AudioFormatChoice> layer2;
    if (formatId == 2)
        layer2 = Layer2Rows({44100, 48000});
    else if (formatId == 5 || formatId == 6)
        layer2 = {Row(44100, 2, 224000)};
    else
        layer2 = Layer2Rows({32000, 44100, 48000});
    format->SetDefaultAudioCodec(add(kLayer2, "MPEG-1 Layer 2", WAVE_FORMAT_MPEG, layer2));
    return S_OK;
}

// ---- the writing graph ----

HRESULT CDSFormatMPEG2Elecard::AddMuxer2Graph(IGraphBuilder* graph, const std::string& path, int32_t formatId,
                                              IBaseFilter** ppMuxer, bool useElecardMuxer)
{
    // Adds a multiplexer that writes to the given path, in one of two forms. The Elecard one needs
    // a sink filter behind it that takes the file name; the other is a file sink itself and gets
    // its type and defaults from the format id. On a failure the filters added so far stay in the
    // graph, and *ppMuxer may already be set.
    constexpr const char* function = "bnx::CDSFormatMPEG2Elecard::AddMuxer2Graph";
    if (!graph || !ppMuxer)
        return E_POINTER;
    // The slot goes in and out: it must be null or hold a counted filter, which is given back here
    // before the new one takes its place.
    if (*ppMuxer) {
        (*ppMuxer)->Release();
        *ppMuxer = nullptr;
    }
    if (useElecardMuxer) {
        HRESULT hr = AddFilterByCLSID(graph, ElMux_FilterID, "MainConcept Multiplexer (Elecard)", ppMuxer);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "AddFilterByCLSID(pGraph, ElMux_FilterID, ...)", hr, kMpeg2ElecardSource);
            return hr;
        }
        ComPtr<IModuleConfig> config;
        hr = (*ppMuxer)->QueryInterface(IID_IModuleConfig, reinterpret_cast<void**>(&config));
        if (FAILED(hr)) {
            LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "pMux->QueryInterface(IID_IModuleConfig)", hr, kMpeg2ElecardSource);
            return hr;
        }
        SetTyped(config.Get(), ElMux_OutputParameter, VT_I4, 1); // its result does not matter
        hr = SetTyped(config.Get(), ElMux_Compatibility_PS, VT_I4, 0);
        if (SUCCEEDED(hr))
            hr = Commit(config.Get(), function);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "pModuleConfig->SetValue(&ElMux_Compatibility_PS, &var)", hr, kMpeg2ElecardSource);
            return hr;
        }
        ComPtr<IBaseFilter> sink;
        hr = AddFilterByCLSID(graph, CLSID_ESF, "MainConcept Sink Filter (Elecard)", &sink);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "AddFilterByCLSID(pGraph, CLSID_ESF, ...)", hr, kMpeg2ElecardSource);
            return hr;
        }
        // The sink's settings form a chain in which a step runs only if the one before succeeded,
        // so the logged code is that of the first failure.
        ComPtr<IModuleConfig> sinkConfig;
        hr = sink->QueryInterface(IID_IModuleConfig, reinterpret_cast<void**>(&sinkConfig));
        if (SUCCEEDED(hr))
            hr = SetTyped(sinkConfig.Get(), ESF_StreamType, VT_UINT, 1);
        if (SUCCEEDED(hr))
            hr = SetTyped(sinkConfig.Get(), ESF_EnableOutput, VT_UINT, 1);
        if (SUCCEEDED(hr))
            hr = Commit(sinkConfig.Get(), function);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "pSinkConfig->SetValue(&ESF_StreamType / &ESF_EnableOutput)", hr,
                         kMpeg2ElecardSource);
            return hr;
        }
        ComPtr<IFileSinkFilter> fileSink;
        hr = sink->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void**>(&fileSink));
        if (SUCCEEDED(hr))
            hr = fileSink->SetFileName(path.c_str(), nullptr);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "pFileSink->SetFileName(szFileName, NULL)", hr, kMpeg2ElecardSource);
            return hr;
        }
        ComPtr<ICaptureGraphBuilder2> build;
        hr = NewCaptureBuilder(graph, &build, function, kMpeg2ElecardSource, "pBuild->SetFiltergraph(pGraph)");
        if (FAILED(hr))
            return hr;
        // The multiplexer's output is connected once it is made; a refusal shows when the graph runs.
        build->RenderStream(nullptr, nullptr, *ppMuxer, nullptr, sink.Get());
        return hr;
    }
    HRESULT hr = AddFilterByCLSID(graph, CLSID_MainConceptMPEGMuxer, "MainConcept MPEG2 Multiplexer", ppMuxer);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "AddFilterByCLSID(pGraph, CLSID_MainConceptMPEGMuxer, ...)", hr, kMpeg2ElecardSource);
        return hr;
    }
    ComPtr<IFileSinkFilter> fileSink;
    hr = (*ppMuxer)->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void**>(&fileSink));
    if (SUCCEEDED(hr))
        hr = fileSink->SetFileName(path.c_str(), nullptr);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "pFileSink->SetFileName(szFileName, NULL)", hr, kMpeg2ElecardSource);
        return hr;
    }
    ComPtr<IMpegMuxerConfig> config;
    hr = (*ppMuxer)->QueryInterface(IID_IMpegMuxerConfig, reinterpret_cast<void**>(&config));
    if (FAILED(hr)) {
        LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "pMux->QueryInterface(IID_IMpegMuxerConfig)", hr, kMpeg2ElecardSource);
        return hr;
    }
    const LONG type = MpegTypeOf(formatId);
    hr = config->put_MuxMpegType(type);
    if (FAILED(hr))
        LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "pMuxConfig->put_MuxMpegType(nType)", hr, kMpeg2ElecardSource);
    // Loads the defaults of the type and decides the method's result; a refused type above is only
    // logged. SetMuxerSettings has to come after this call, or the defaults would replace its
    // rate.
    hr = config->PutDefaultMuxerSettings(type);
    if (FAILED(hr))
        LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "pMuxConfig->PutDefaultMuxerSettings(nType)", hr, kMpeg2ElecardSource);
    return hr;
}

// Changes only what is asked for: a rate, an audio buffer or a video buffer of zero or less leaves
// the multiplexer's own value. The rate is in bits per second and the buffers in kilobytes, and
// the two go through different interfaces of the filter.
HRESULT CDSFormatMPEG2Elecard::SetMuxerSettings(IBaseFilter* muxer, int64_t rate, int32_t audioKb, int32_t videoKb,
                                                const char* function)
{
    HRESULT hr = S_OK;
    if (rate > 0) {
        ComPtr<IMpegMuxerConfig> config;
        // The whole block is read, two words are changed and it is written back, so the other
        // settings keep their values.
        MuxerSettings settings;
        hr = muxer->QueryInterface(IID_IMpegMuxerConfig, reinterpret_cast<void**>(&config));
        if (SUCCEEDED(hr))
            hr = config->get_MuxerSettings(&settings);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "pMuxConfig->get_MuxerSettings(&settings)", hr, kMpeg2ElecardSource);
        } else {
            SetMuxRateWords(settings.words, rate);
            hr = config->put_MuxerSettings(&settings);
            if (FAILED(hr))
                LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "pMuxConfig->put_MuxerSettings(&settings)", hr, kMpeg2ElecardSource);
        }
    }
    if (audioKb > 0 || videoKb > 0) {
        ComPtr<IMuxerFilterConfig> filterConfig;
        hr = muxer->QueryInterface(IID_IMuxerFilterConfig, reinterpret_cast<void**>(&filterConfig));
        if (FAILED(hr)) {
            LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "pMux->QueryInterface(IID_IMuxerFilterConfig)", hr, kMpeg2ElecardSource);
            return hr;
        }
        if (audioKb > 0 && FAILED(hr = filterConfig->put_MuxerFilterSetting(MFSETTING_AUDIO_INPUT_BUFFERSIZE, audioKb)))
            LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "put_MuxerFilterSetting(MFSETTING_AUDIO_INPUT_BUFFERSIZE)", hr, kMpeg2ElecardSource);
        if (videoKb > 0 && FAILED(hr = filterConfig->put_MuxerFilterSetting(MFSETTING_VIDEO_INPUT_BUFFERSIZE, videoKb)))
            LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "put_MuxerFilterSetting(MFSETTING_VIDEO_INPUT_BUFFERSIZE)", hr, kMpeg2ElecardSource);
    }
    return hr;
}

// Prepares the graph before any stream is connected. It records the destination and format, adds
// up the bit rates, decides on one or two passes and then adds either one sink for each encoded
// stream or the multiplexer on the destination file. SetWritePin relies on the choice made here.
HRESULT CDSFormatMPEG2Elecard::InitWrite(IGraphBuilder* graph, CDestFile* destFile)
{
    constexpr const char* function = "bnx::CDSFormatMPEG2Elecard::InitWrite";
    if (!graph || !destFile)
        return E_INVALIDARG;
    g_log.PrintA(0, kMpeg2ElecardLogCategory, "bnx::CDSFormatMPEG2Elecard::InitWrite\n");
    // Kept because BeginInternalPass asks for the file name much later; the destination object has
    // to stay alive until then.
    m_pDestFile = destFile;
    if (destFile->GetFormat())
        m_iOutputFormatID = destFile->GetFormat()->GetFormatID();
    const CDestStreamDef* videoDef = destFile->FindStreamDef(STREAM_TYPE_VIDEO);
    // A skipped video stream counts as none, so a disc format is refused for it as well.
    if (videoDef && videoDef->m_bSkip)
        videoDef = nullptr;
    // A program stream of sound alone is valid MPEG; the disc formats are not (their players
    // and authoring tools expect pictures).
    if (!videoDef && m_iOutputFormatID != 1 && m_iOutputFormatID != 2) {
        g_log.PrintA(0, kMpeg2ElecardLogCategory, "MPEG disc output needs a video stream\n");
        return E_INVALIDARG;
    }
    const CDestStreamDef* audioDef = destFile->FindStreamDef(STREAM_TYPE_AUDIO);
    const bool audioEncoded = audioDef && !audioDef->m_bSkip && AudioParamsOf(audioDef);
    if (destFile->HasTranscodedStream()) {
        // Sums the rates for the multiplexer, for example 6000000 for video and 224000 for audio
        // to 6224000. A negative audio rate counts as 0, and a stream without a parameter set adds
        // nothing.
        if (gDShowEditorParams.m_iMuxerBitRateFactor > 0) {
            const CExtVideoInfo* video = videoDef ? VideoParamsOf(videoDef) : nullptr;
            m_llTotalBitRate = video ? video->m_iBitrate : 0;
            if (audioEncoded)
                m_llTotalBitRate += std::max(AudioParamsOf(audioDef)->iBitRate, 0);
        }
        // Two passes need an encoded audio stream and the one-pass option switched off. Video
        // without such sound is multiplexed directly.
        if (!gDShowEditorParams.m_bMPG2TrancodingInOnePass && audioEncoded)
            m_bTwoPass = 1;
    }

    if (m_bTwoPass) {
        HRESULT hr = S_OK;
        // Counts the sinks actually made, so slots and file names are filled from 0 without gaps.
        // Later loops stop at the first empty name, and SetWritePin picks the slot by the stream's
        // index, so the two numberings have to agree.
        int k = 0;
        for (int32_t type = 0; type < 5; ++type) {
            const CDestStreamDef* def = destFile->FindStreamDef(type);
            if (!def || def->m_bSkip || !def->GetEncoderParamSet())
                continue;
            // A unique file of this job in the user's own folder: never a file of the user's
            // that happens to share the destination's name.
            const auto path = platform::dshow::ffmpeg::MakeUserTempFile("mpegmux-", type == 0 ? ".m2v" : ".m2a");
            if (!path) {
                hr = E_FAIL;
                LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "a temporary file for the stream", hr, kMpeg2ElecardSource);
                return hr;
            }
            // The name is stored before the filter is made; if a step below fails, the destructor
            // still finds the file and deletes it.
            m_szTempFiles[size_t(k)] = path->string();
            if (type == 0) {
                hr = AddFilterByCLSID(graph, CLSID_Vantoli_DumpFilter, "File Dumper", &m_pSinkFilters[size_t(k)]);
                ComPtr<IFileSinkFilter> sink;
                if (SUCCEEDED(hr))
                    hr = m_pSinkFilters[size_t(k)]->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void**>(&sink));
                if (SUCCEEDED(hr))
                    hr = sink->SetFileName(path->c_str(), nullptr);
                if (FAILED(hr))
                    LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "the File Dumper of the video stream", hr, kMpeg2ElecardSource);
            } else {
                // Sound goes through a file-writing multiplexer of its own, set up as format 2
                // whatever the destination's format is. Only the video stream is dumped as it
                // comes.
                hr = AddMuxer2Graph(graph, path->string(), 2, &m_pSinkFilters[size_t(k)], false);
            }
            if (FAILED(hr))
                return hr;
            ++k;
        }
        return hr;
    }

    ComPtr<ICaptureGraphBuilder2> build;
    HRESULT hr = NewCaptureBuilder(graph, &build, function, kMpeg2ElecardSource);
    if (FAILED(hr))
        return hr;
    // The Elecard multiplexer is used only when at least one stream is transcoded; otherwise the
    // option has no effect.
    const bool elecard = gDShowEditorParams.m_bUseElecardMPG2Muxer && destFile->HasTranscodedStream();
    hr = AddMuxer2Graph(graph, destFile->GetDestFileName(), m_iOutputFormatID, &m_pMuxDemux, elecard);
    if (FAILED(hr))
        return hr;
    if (!elecard && videoDef && m_iOutputFormatID != 1 && m_iOutputFormatID != 3 && m_iOutputFormatID != 4) {
        // The factor enlarges the summed rate: 6224000 with a factor of 2 asks for 12448000, which
        // is 31120 units of 50 bytes. Other handling modes, or a factor of 0 or less, give 0, and
        // SetMuxerSettings then leaves the rate alone.
        const int64_t rate = videoDef->m_iHandleMode == CDestStreamDef::MODE_TRANSCODE
                                 ? m_llTotalBitRate * std::max(gDShowEditorParams.m_iMuxerBitRateFactor, 0)
                                 : 0;
        hr = SetMuxerSettings(m_pMuxDemux.Get(), rate, videoDef->m_BufferSettings.m_iAudioBufferKB,
                              videoDef->m_BufferSettings.m_iVideoBufferKB, function);
    }
    return hr;
}

// Puts the encoder for one stream behind *ppPin and moves *ppPin on to the end of the new chain,
// ready for the multiplexer. A stream not marked for encoding comes back with its pin unchanged.
// Video is only connected here; SetWritePin applies its settings afterwards.
HRESULT CDSFormatMPEG2Elecard::ProcessEncoder(CAVOutputStream* ost, IGraphBuilder* graph, IPin** ppPin)
{
    constexpr const char* function = "bnx::CDSFormatMPEG2Elecard::ProcessEncoder";
    if (!ost || !graph || !ppPin || !*ppPin || (ost->GetStreamType() == STREAM_TYPE_VIDEO && !m_pVideoParams))
        return E_INVALIDARG;
    g_log.PrintA(0, kMpeg2ElecardLogCategory, "%s: BEGIN\n", function);
    auto end = [&](HRESULT hr) {
        g_log.PrintA(0, kMpeg2ElecardLogCategory, "%s: END -> hr = 0x%x\n", function, unsigned(hr));
        return hr;
    };
    const CDestStreamDef* def = ost->GetStreamDef();
    if (!def || def->m_iHandleMode != CDestStreamDef::MODE_ENCODE)
        return end(S_OK);
    const int32_t type = ost->GetStreamType();
    if (type == STREAM_TYPE_AUDIO) {
        g_log.PrintA(0, kMpeg2ElecardLogCategory, "%s: Getting AUDIO\n", function);
        const CExtAudioInfo* params = AudioParamsOf(def);
        if (!params)
            return end(E_INVALIDARG);
        // Every encoded audio stream passes through this converter first, so the encoder behind it
        // receives the sample rate and channel count of the parameters.
        ComPtr<IBaseFilter> resampler;
        HRESULT hr = AddFilterByCLSID(graph, CLSID_ACMWrapper, "ACM Resampler Filter", &resampler);
        if (SUCCEEDED(hr) && FAILED(hr = ConnectPinChain(graph, resampler.Get(), ppPin)))
            LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "ConnectPinChain(pGraph, pResampler, ppPin)", hr, kMpeg2ElecardSource);
        if (SUCCEEDED(hr) && FAILED(hr = SetACMWrapperAudioParameters(resampler.Get(), params)))
            LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "SetACMWrapperAudioParameters(pResampler, pAudioParams)", hr, kMpeg2ElecardSource);
        if (FAILED(hr))
            return end(hr);
        // Linear PCM needs no encoder: the converter's output is already the final stream.
        if (params->m_iCodecID == kLinearPcm)
            return end(hr);
        ComPtr<IBaseFilter> encoder;
        if (params->m_iCodecID == kAc3) {
            // AC-3 is what the codec list offers: encode it, not Layer II.
            hr = AddFilterByCLSID(graph, CLSID_Ac3Encoder, "AC-3", &encoder);
            if (FAILED(hr)) {
                LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "AddFilterByCLSID(pGraph, CLSID_Ac3Encoder, ...)", hr, kMpeg2ElecardSource);
                return end(hr);
            }
            // The AC-3 encoder is connected first and gets its format afterwards, while the Layer
            // II encoder below is configured before it is connected.
            hr = ConnectPinChain(graph, encoder.Get(), ppPin);
            if (SUCCEEDED(hr) && FAILED(hr = SetAc3Format(encoder.Get(), *params)))
                LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "the AC-3 encoder's format", hr, kMpeg2ElecardSource);
            return end(hr);
        }
        hr = AddFilterByCLSID(graph, CLSID_EL2AudioEncoder, "Elecard Audio LAYER II Encoder", &encoder);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "AddFilterByCLSID(pGraph, CLSID_EL2AudioEncoder, ...)", hr, kMpeg2ElecardSource);
            return end(hr);
        }
        ComPtr<IModuleConfig> config;
        hr = encoder->QueryInterface(IID_IModuleConfig, reinterpret_cast<void**>(&config));
        if (FAILED(hr))
            return end(hr);
        const int kbit = std::max(params->iBitRate, 0) / 1000;
        // Sample rates below 32 kHz belong to the MPEG-2 extension of Layer II, which has its own
        // bit rates. The division cuts off: 22050 gives 22 and takes that table, 32000 gives 32
        // and takes the MPEG-1 one.
        const bool half = params->iSampleRate / 1000 < 32;
        static const int mpeg2[] = {8, 16, 24, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160};
        static const int mpeg1[] = {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
        const int* table = half ? mpeg2 : mpeg1;
        const size_t count = half ? std::size(mpeg2) : std::size(mpeg1);
        // The encoder wants the position in the table, not the rate: 224000 becomes 224, found at
        // position 10 of the MPEG-1 table. The order of the entries is therefore part of the
        // interface and must not change.
        const auto it = std::find(table, table + count, kbit);
        if (it == table + count) {
            g_log.PrintA(0, kMpeg2ElecardLogCategory, "%s: %d kbit/s is no Layer II bit rate: the encoder keeps its own\n",
                         function, kbit);
        } else {
            VARIANT v;
            v.vt = VT_I4;
            v.lVal = LONG(it - table);
            const GUID& id = half ? EL2ENC_BITRATE_MPEG2 : EL2ENC_BITRATE_MPEG1;
            hr = config->SetValue(&id, &v);
            if (FAILED(hr)) {
                LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "pModuleConfig->SetValue(&EL2ENC_BITRATE_*, &var)", hr, kMpeg2ElecardSource);
                return end(hr);
            }
        }
        hr = Commit(config.Get(), function);
        if (FAILED(hr))
            return end(hr);
        hr = ConnectPinChain(graph, encoder.Get(), ppPin);
        if (FAILED(hr))
            LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "ConnectPinChain(pGraph, pEncoder, ppPin)", hr, kMpeg2ElecardSource);
        return end(hr);
    }
    if (type == STREAM_TYPE_VIDEO) {
        g_log.PrintA(0, kMpeg2ElecardLogCategory, "%s: Getting VIDEO\n", function);
        ComPtr<IBaseFilter> encoder;
        HRESULT hr = AddFilterByCLSID(graph, CLSID_EM2VE, kVideoEncoderName, &encoder);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "AddFilterByCLSID(pGraph, CLSID_EM2VE, ...)", hr, kMpeg2ElecardSource);
            return end(hr);
        }
        hr = ConnectPinChain(graph, encoder.Get(), ppPin);
        if (FAILED(hr))
            LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "ConnectPinChain(pGraph, pVidEnc, ppPin)", hr, kMpeg2ElecardSource);
        return end(hr);
    }
    return end(S_OK);
}

// Connects one stream to what InitWrite prepared. In two passes the pin goes straight to the
// stream's temporary sink. In one graph it runs through ProcessEncoder if it is to be encoded, the
// video encoder gets its settings, and the end of the chain goes to the multiplexer.
HRESULT CDSFormatMPEG2Elecard::SetWritePin(CAVOutputStream* ost, IPin* pin, IPin** encoderInputPin)
{
    constexpr const char* function = "bnx::CDSFormatMPEG2Elecard::SetWritePin";
    (void)encoderInputPin;
    if (!ost || !pin)
        return E_INVALIDARG;
    g_log.PrintA(0, kMpeg2ElecardLogCategory, "%s\n", function);
    if (m_bTwoPass) {
        const int index = ost->m_iIndex;
        // A stream that got no sink is no error; its pin is simply left unconnected.
        if (index < 0 || index >= 5 || !m_pSinkFilters[size_t(index)])
            return S_OK;
        ComPtr<IGraphBuilder> graph;
        HRESULT hr = GraphOf(m_pSinkFilters[size_t(index)].Get(), &graph);
        if (FAILED(hr))
            return hr;
        InOutPin chain(pin);
        hr = ConnectPinChain(graph.Get(), m_pSinkFilters[size_t(index)].Get(), &chain);
        if (FAILED(hr))
            LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "ConnectPinChain(pGraph, m_pSinkFilters[i], &pPin)", hr, kMpeg2ElecardSource);
        return hr;
    }
    // InitWrite has to have succeeded before, as it creates the multiplexer.
    if (!m_pMuxDemux)
        return E_UNEXPECTED;
    ComPtr<IGraphBuilder> graph;
    HRESULT hr = GraphOf(m_pMuxDemux.Get(), &graph);
    if (FAILED(hr))
        return hr;
    InOutPin chain(pin);
    hr = ProcessEncoder(ost, graph.Get(), &chain);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "ProcessEncoder(ost, pGraph, &pPin)", hr, kMpeg2ElecardSource);
        return hr;
    }
    const CDestStreamDef* def = ost->GetStreamDef();
    if (def && !def->m_bSkip && def->m_iHandleMode != CDestStreamDef::MODE_ENCODE) {
        hr = ConnectPinChain(graph.Get(), m_pMuxDemux.Get(), &chain);
        if (FAILED(hr))
            LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "ConnectPinChain(pGraph, m_pMuxDemux, &pPin)", hr, kMpeg2ElecardSource);
        return hr;
    }
    if (ost->GetStreamType() == STREAM_TYPE_VIDEO) {
        // ProcessEncoder holds the encoder only locally. It is fetched here into the member
        // because SetEncodePass needs it, after an earlier encoder has been let go.
        m_pVidEncElecard.Release();
        hr = graph->FindFilterByName(kVideoEncoderName, &m_pVidEncElecard);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "pGraph->FindFilterByName(L\"Elecard Video Encoder\", &m_pVidEnc)", hr,
                         kMpeg2ElecardSource);
            return hr;
        }
        ComPtr<IModuleConfig> config;
        hr = m_pVidEncElecard->QueryInterface(IID_IModuleConfig, reinterpret_cast<void**>(&config));
        if (FAILED(hr))
            return hr;
        // Formats 1, 3 and 4 are MPEG-1, the same set EnumVideoCodecs uses. The settings are
        // committed here, before the encoder's output is connected to the multiplexer.
        const bool mpeg1 = m_iOutputFormatID == 1 || m_iOutputFormatID == 3 || m_iOutputFormatID == 4;
        hr = mpeg1 ? ProcessEncoderMPEG1(config.Get(), m_pVideoParams) : ProcessEncoderMPEG2(config.Get(), m_pVideoParams);
        if (FAILED(hr))
            return hr;
    }
    SetEncodePass(0); // before any video stream there is no encoder yet
    hr = ConnectPinChain(graph.Get(), m_pMuxDemux.Get(), &chain);
    if (FAILED(hr))
        LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "ConnectPinChain(pGraph, m_pMuxDemux, &pPin)", hr, kMpeg2ElecardSource);
    return hr;
}

// Tells the video encoder which pass it runs, from 0 to 2; SetWritePin uses 0. It works only once
// SetWritePin has found an encoder, and it commits the value at once, on its own.
HRESULT CDSFormatMPEG2Elecard::SetEncodePass(int pass)
{
    if (!m_pVidEncElecard)
        return E_UNEXPECTED;
    if (pass < 0 || pass > 2)
        return E_INVALIDARG;
    ComPtr<IModuleConfig> config;
    HRESULT hr = m_pVidEncElecard->QueryInterface(IID_IModuleConfig, reinterpret_cast<void**>(&config));
    if (FAILED(hr))
        return hr;
    hr = SetInt(config.Get(), EMC_BITRATE_PASS, pass, "bnx::CDSFormatMPEG2Elecard::SetEncodePass",
                "pModuleConfig->SetValue(&EMC_BITRATE_PASS, &var)");
    if (FAILED(hr))
        return hr;
    return Commit(config.Get(), "bnx::CDSFormatMPEG2Elecard::SetEncodePass");
}

// Needs locals named config and function where it is used, and returns from that method on a
// refused value, so Commit is not reached with a half-written set. The do-while form makes it a
// single statement, which the unbraced if and else branches below depend on.
#define MPEG_SET_INT(guid, value)                                                                 \
    do {                                                                                          \
        const HRESULT r = SetInt(config, guid, (value), function, "pModuleConfig->SetValue(&" #guid ", &var)"); \
        if (FAILED(r))                                                                            \
            return r;                                                                             \
    } while (0)
#define MPEG_SET_DOUBLE(guid, value)                                                              \
    do {                                                                                          \
        const HRESULT r = SetDouble(config, guid, (value), function, "pModuleConfig->SetValue(&" #guid ", &var)"); \
        if (FAILED(r))                                                                            \
            return r;                                                                             \
    } while (0)

// Writes the preset first and the single values after it, then commits them together. A refused
// value ends the method before the commit.
HRESULT CDSFormatMPEG2Elecard::ProcessEncoderMPEG1(IModuleConfig* config, const CExtVideoInfo* p)
{
    constexpr const char* function = "bnx::CDSFormatMPEG2Elecard::ProcessEncoderMPEG1";
    if (!config || !p)
        return E_INVALIDARG;
    const int32_t id = m_iOutputFormatID;
    if (id == 1)
        MPEG_SET_INT(EMC_PRESET, 0);
    else if (id == 3 || id == 4)
        MPEG_SET_INT(EMC_PRESET, 1);
    // The two disc variants differ in video format and aspect code: id 3 is the one with 29.97
    // frames per second in CapsOf, id 4 the one with 25.
    if (id == 3 || id == 4) {
        MPEG_SET_INT(EM2VE_VideoFormat, id == 3 ? 2 : 1);
        MPEG_SET_INT(EMC_ASPECT_RATIO, id == 3 ? 12 : 8);
    }
    MPEG_SET_INT(EMC_BITRATE_MODE, 1);
    // Formats 3 and 4 have one fixed rate, so the average is left to their preset and the bit rate
    // in the parameters is not used.
    if (id != 3 && id != 4)
        MPEG_SET_DOUBLE(EMC_BITRATE_AVG, double(p->m_iBitrate));
    MPEG_SET_INT(EMC_GOP_LENGTH, p->gop_size);
    MPEG_SET_INT(EMC_GOP_BCOUNT, p->iBFrames);
    MPEG_SET_INT(EM2VE_ME_Range, p->iMotionSearchRange);
    MPEG_SET_INT(EM2VE_ME_Level, p->iHighQuality ? 15 : 0);
    MPEG_SET_INT(EM2VE_SCD, p->iSceneDetection != 0 ? 0 : (p->iHighQuality ? 2 : 1));
    MPEG_SET_INT(EM2VE_ProgSeq, 1);
    return Commit(config, function);
}

HRESULT CDSFormatMPEG2Elecard::ProcessEncoderMPEG2(IModuleConfig* config, const CExtVideoInfo* p)
{
    constexpr const char* function = "bnx::CDSFormatMPEG2Elecard::ProcessEncoderMPEG2";
    if (!config || !p)
        return E_INVALIDARG;
    const int32_t id = m_iOutputFormatID;
    const bool svcd = id == 5 || id == 6;
    MPEG_SET_INT(EMC_PRESET, id == 2 ? 2 : svcd ? 3 : 4);
    if (id == 5 || id == 7)
        MPEG_SET_INT(EM2VE_VideoFormat, 2);
    else if (id == 6 || id == 8)
        MPEG_SET_INT(EM2VE_VideoFormat, 1);
    if (svcd) {
        MPEG_SET_DOUBLE(EMC_BITRATE_MIN, 0.0);
        MPEG_SET_DOUBLE(EMC_BITRATE_MAX, 2646848.0);
    }
    // Codes 1 and 2 become the encoder's values 2 and 3. With another code formats 5 and 6 take 2,
    // and the rest keep the value of the preset.
    if (p->iAspectRatioCode == 1)
        MPEG_SET_INT(EMC_ASPECT_RATIO, 2);
    else if (p->iAspectRatioCode == 2)
        MPEG_SET_INT(EMC_ASPECT_RATIO, 3);
    else if (svcd)
        MPEG_SET_INT(EMC_ASPECT_RATIO, 2);
    MPEG_SET_INT(EM2VE_ClosedGOP_Interval, p->iClosedGopInterval);
    const bool constant = p->iBitRateMode == 0;
    MPEG_SET_INT(EMC_BITRATE_MODE, constant ? 1 : 0);
    MPEG_SET_DOUBLE(EMC_BITRATE_AVG, double(p->m_iBitrate));
    // With a constant rate the average, maximum and minimum are all the same number, for example
    // 6000000 three times. Only a variable rate uses the separate limits of the parameters.
    MPEG_SET_DOUBLE(EMC_BITRATE_MAX, double(constant ? p->m_iBitrate : p->iMaxBitRate));
    MPEG_SET_DOUBLE(EMC_BITRATE_MIN, double(constant ? p->m_iBitrate : p->iMinBitRate));
    MPEG_SET_INT(EMC_GOP_LENGTH, p->gop_size);
    MPEG_SET_INT(EMC_GOP_BCOUNT, p->iBFrames);
    MPEG_SET_INT(EM2VE_ME_Range, p->iMotionSearchRange);
    if (constant) {
        MPEG_SET_INT(EM2VE_ME_Level, p->iHighQuality ? 15 : 0);
        MPEG_SET_INT(EM2VE_SCD, p->iSceneDetection == 1 ? (p->iHighQuality ? 2 : 1) : 0);
    }
    // The SVCD presets count the field order one up. A local copy: the caller's parameters
    // stay as they are, so the same set gives the same stream every time.
    int32_t fieldOrder = p->m_iInterlaceMode;
    if (svcd) {
        MPEG_SET_INT(EM2VE_ProgFrame, 0);
        ++fieldOrder;
    } else {
        MPEG_SET_INT(EM2VE_ProgFrame, fieldOrder == 0 ? 1 : 0);
    }
    // Outside SVCD, mode 0 ends as a progressive sequence, 1 as bottom field first and 2 as top
    // field first. For SVCD the count has moved up by one, so mode 0 arrives here as 1 and gives
    // bottom field first, and mode 1 gives top field first.
    if (fieldOrder == 1)
        MPEG_SET_INT(EM2VE_TopFirst, 0);
    else if (fieldOrder == 2)
        MPEG_SET_INT(EM2VE_TopFirst, 1);
    else
        MPEG_SET_INT(EM2VE_ProgSeq, 1);
    return Commit(config, function);
}

#undef MPEG_SET_INT
#undef MPEG_SET_DOUBLE

// ---- the internal pass ----

HRESULT CDSFormatMPEG2Elecard::BeginInternalPass(int pass)
{
    // Multiplexes the temporary files into the destination in a graph of its own: first the
    // multiplexer, then a reader and a splitter for each file. Only pass 1 is accepted, and only
    // after InitWrite chose two passes. The temporary files have to be finished by then, as they
    // are opened for reading here.
    constexpr const char* function = "bnx::CDSFormatMPEG2Elecard::BeginInternalPass";
    if (pass != 1 || !m_bTwoPass)
        return E_UNEXPECTED;
    // Held while the graph is built and then handed on to RunInternalGraph, so no other thread
    // sees a graph that is only half ready.
    std::unique_lock lock(m_graphLock);
    if (m_pMuxGraph4Trans)
        return E_UNEXPECTED; // one internal pass per writing: an earlier graph is never dropped
    g_log.PrintA(0, kMpeg2ElecardLogCategory, "Start the 2nd pass of the transcoding: muxing ...\n");
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                  reinterpret_cast<void**>(&m_pMuxGraph4Trans));
    if (FAILED(hr)) {
        LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "CoCreateInstance(CLSID_FilterGraph, ...)", hr, kMpeg2ElecardSource);
        return hr;
    }
    hr = AddGraphToRot(m_pMuxGraph4Trans.Get(), &m_dwMuxGraph4TransID);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "AddGraphToRot(m_pMuxGraph4Trans, &m_dwMuxGraph4TransID)", hr, kMpeg2ElecardSource);
        return hr;
    }
    // Set only after the registration worked, so that the clean-up removes an entry that exists.
    m_bRegistered = true;
    const bool elecard = gDShowEditorParams.m_bUseElecardMPG2Muxer;
    ComPtr<IBaseFilter> muxer;
    const std::string destination = m_pDestFile ? m_pDestFile->GetDestFileName() : std::string();
    // A failure from here on leaves the unfinished graph in the member. Another call is then
    // refused until EndNPassWriting has released it.
    hr = AddMuxer2Graph(m_pMuxGraph4Trans.Get(), destination, m_iOutputFormatID, &muxer, elecard);
    if (FAILED(hr))
        return hr;
    if (!elecard) {
        // The same sum and factor as in InitWrite, but the buffer sizes come from the program-wide
        // settings. The result is not tested, so a refusal is only logged and the pass goes on.
        const int64_t rate = m_llTotalBitRate * std::max(gDShowEditorParams.m_iMuxerBitRateFactor, 0);
        SetMuxerSettings(muxer.Get(), rate, gDShowEditorParams.m_iMPG2MuxerAudioBufferKB,
                         gDShowEditorParams.m_iMPG2MuxerVideoBufferKB, function);
    }
    for (const std::string& file : m_szTempFiles) {
        if (file.empty())
            break;
        ComPtr<IBaseFilter> reader, splitter;
        hr = m_pMuxGraph4Trans->AddSourceFilter(file.c_str(), "File Reader", &reader);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "m_pMuxGraph4Trans->AddSourceFilter(szFile, L\"File Reader\", &pReader)",
                         hr, kMpeg2ElecardSource);
            return hr;
        }
        // The splitter is only added, not connected. RenderStream starts at the reader and tries
        // the filters already in the graph first, which is how the splitter comes to sit between
        // reader and multiplexer.
        hr = AddFilterByCLSID(m_pMuxGraph4Trans.Get(), CLSID_MMSPLITTER, "MPEG Splitter", &splitter);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "AddFilterByCLSID(m_pMuxGraph4Trans, CLSID_MMSPLITTER, ...)", hr,
                         kMpeg2ElecardSource);
            return hr;
        }
        ComPtr<ICaptureGraphBuilder2> build;
        hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                              reinterpret_cast<void**>(&build));
        if (SUCCEEDED(hr))
            hr = build->SetFiltergraph(m_pMuxGraph4Trans.Get());
        if (SUCCEEDED(hr))
            hr = build->RenderStream(nullptr, nullptr, reader.Get(), nullptr, muxer.Get());
        if (FAILED(hr)) {
            LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "pBuild->RenderStream(NULL, NULL, pReader, NULL, pMux)", hr, kMpeg2ElecardSource);
            return hr;
        }
    }
    {
        ComPtr<IEnumFilters> filters;
        if (SUCCEEDED(m_pMuxGraph4Trans->EnumFilters(&filters))) {
            IBaseFilter* f = nullptr;
            // Each filter comes out of the enumerator with a reference of its own, which has to be
            // released in the loop.
            while (filters->Next(1, &f, nullptr) == S_OK) {
                g_log.PrintA(0, kMpeg2ElecardLogCategory, "  internal graph: %s\n", FilterNameOf(f).c_str());
                f->Release();
            }
        }
    }
    return RunInternalGraph(std::move(lock));
}

// Starts the graph in m_pMuxGraph4Trans and then the thread that watches it. The caller passes in
// the held lock, since the member is used here until the graph runs. If the start fails there is
// no thread, and the graph stays in the member.
HRESULT CDSFormatMPEG2Elecard::RunInternalGraph(std::unique_lock<std::mutex> lock)
{
    ComPtr<IMediaControl> control;
    HRESULT hr = m_pMuxGraph4Trans->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    if (SUCCEEDED(hr)) {
        ComPtr<IMediaFilter> mediaFilter;
        // The internal pass multiplexes files: as fast as they can be read, not in real time.
        if (SUCCEEDED(m_pMuxGraph4Trans->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&mediaFilter))))
            mediaFilter->SetSyncSource(nullptr);
        hr = control->Run();
    }
    if (FAILED(hr)) {
        LOG_ERROR_AT(kMpeg2ElecardLogCategory, "bnx::CDSFormatMPEG2Elecard::BeginInternalPass", "pMediaControl->Run()", hr,
                     kMpeg2ElecardSource);
        return hr;
    }
    // Let go before the writer is called: the mutex is not recursive, so a writer that came back
    // into AbortInternalPass from this notice would block itself. The thread also needs the lock
    // in its first round.
    lock.unlock();
    if (m_pWriter)
        m_pWriter->NotifyProgress(1, 0);
    // ThreadFunc begins by waiting for the wake event, so starting the worker alone is not enough;
    // the Wake that follows sets it going.
    StartWorker(platform::win::THREAD_PRIORITY_NORMAL, true);
    Wake();
    return hr;
}

// The same as BeginInternalPass for a graph the caller has already built. It is not registered in
// the running object table, so m_bRegistered stays false and the clean-up has no entry to remove.
HRESULT CDSFormatMPEG2Elecard::RunOwnInternalGraph(IGraphBuilder* graph)
{
    if (!graph)
        return E_POINTER;
    std::unique_lock lock(m_graphLock);
    if (!m_bTwoPass || m_pMuxGraph4Trans)
        return E_UNEXPECTED;
    m_pMuxGraph4Trans = graph;
    return RunInternalGraph(std::move(lock));
}

// Watches the second graph about ten times a second until it completes, is stopped or is gone.
// Completion is posted to the writer as a message, and progress is reported as pass 1. The thread
// does not stop or release the graph itself; that is the work of EndNPassWriting.
uint32_t CDSFormatMPEG2Elecard::ThreadFunc()
{
    platform::win::WaitForSingleObject(GetWakeEvent(), platform::win::INFINITE);
    g_log.PrintA(0, kMpeg2ElecardLogCategory, ">>> %s: started.\n", GetThreadName().c_str());
    // Stays 4 when the thread was stopped or found no graph, and becomes 0 once a completion has
    // been posted.
    uint32_t code = 4;
    bool endReached = false;
    int64_t waitedMs = 0;
    const int64_t limitMs = int64_t(gDShowEditorParams.m_iTimeWaitForCompletionSince100PercentReached) * 1000;
    for (;;) {
        // This wait is also the pause between two rounds, so a stop request is noticed at once and
        // not only after 100 ms.
        if (platform::win::WaitForSingleObject(GetStopEvent(), 100) == platform::win::WAIT_OBJECT_0)
            break;
        // The interfaces are fetched anew in each round under the lock and used after it is
        // released. Their references keep the graph alive for the round, and slow calls on them do
        // not hold up other users of the lock.
        ComPtr<IMediaEventEx> events;
        ComPtr<IMediaSeeking> seeking;
        {
            std::lock_guard lock(m_graphLock);
            if (!m_pMuxGraph4Trans)
                break;
            m_pMuxGraph4Trans->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&events));
            m_pMuxGraph4Trans->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking));
        }
        if (events) {
            LONG eventCode = 0;
            // A timeout of 0 only asks: E_ABORT means the graph is still running. Any other answer
            // ends the watch, and the event code, which tells completion from an abort or an
            // error, goes to the writer.
            const HRESULT hr = events->WaitForCompletion(0, &eventCode);
            if (hr != E_ABORT) {
                // A graph that completes between two cycles has still done all of its work.
                if (m_pWriter && eventCode == EC_COMPLETE)
                    m_pWriter->NotifyProgress(1, 100);
                if (m_pWriter)
                    m_pWriter->PostEditorMessage(MSG_GRAPH_WRITER_INTERNAL_GRAPH_COMPLETED, eventCode);
                code = 0;
                break;
            }
        }
        if (endReached) {
            // Counts rounds of 100 ms after the end position was reached. With a setting of 5
            // seconds the limit is 5000, so the completion is posted in the fiftieth round if the
            // graph has not reported it by then.
            waitedMs += 100;
            if (waitedMs >= limitMs) {
                g_log.PrintA(1, kMpeg2ElecardLogCategory,
                             "Faking a EC_COMPLETE since 100 percent has been done while still no EC_COMPLETE "
                             "detected!\n");
                if (m_pWriter)
                    m_pWriter->PostEditorMessage(MSG_GRAPH_WRITER_INTERNAL_GRAPH_COMPLETED, EC_COMPLETE);
                code = 0;
                break;
            }
        }
        LONGLONG duration = 0, position = 0;
        // Without a position this round reports nothing, but the loop goes on; the completion
        // check at its top does not need one.
        if (!seeking || FAILED(seeking->GetDuration(&duration)) || FAILED(seeking->GetCurrentPosition(&position))) {
            g_log.PrintA(0, kMpeg2ElecardLogCategory, "%s: the internal graph's position is not known\n", GetThreadName().c_str());
            continue;
        }
        if (position == duration)
            endReached = true;
        // Nothing to report until the duration is known: a share of nothing is no progress.
        if (duration > 0 && m_pWriter) {
            // The position is held between 0 and the duration, and the product is made in 128 bits
            // so it cannot overflow. The division drops fractions: 30000000 of 120000000 gives 25.
            const __int128 percent = __int128(std::clamp<LONGLONG>(position, 0, duration)) * 100 / duration;
            m_pWriter->NotifyProgress(1, double(int64_t(percent)));
        }
    }
    g_log.PrintA(0, kMpeg2ElecardLogCategory, ">>> %s: terminated (RC=%d)!\n", GetThreadName().c_str(), int(code));
    return code;
}

// Does not stop the graph or the thread; it only posts the completion message with the user-abort
// code. S_FALSE means there was no running pass or no writer to tell. The lock is released before
// the message is posted.
HRESULT CDSFormatMPEG2Elecard::AbortInternalPass()
{
    bool running = false;
    {
        std::lock_guard lock(m_graphLock);
        running = HasThread() && m_pMuxGraph4Trans;
    }
    if (!running || !m_pWriter)
        return S_FALSE;
    return m_pWriter->PostEditorMessage(MSG_GRAPH_WRITER_INTERNAL_GRAPH_COMPLETED, EC_USERABORT);
}

// Ends a two-pass writing in a fixed order: thread, graph, sinks, references and then the
// temporary files. Without two passes it does nothing, and if no second graph was ever made it
// still removes the files.
HRESULT CDSFormatMPEG2Elecard::EndNPassWriting()
{
    constexpr const char* function = "bnx::CDSFormatMPEG2Elecard::EndNPassWriting";
    if (!m_bTwoPass)
        return S_OK;
    // "TransMon" is stopped first and waited for, so it never reads a graph being released.
    CThreadComplex::Stop(false);
    HRESULT result = S_OK;
    // A second reference is taken under the lock, so that stopping the graph and waiting for it
    // happen without holding the lock.
    ComPtr<IGraphBuilder> graph;
    {
        std::lock_guard lock(m_graphLock);
        if (m_bRegistered) {
            RemoveGraphFromRot(m_dwMuxGraph4TransID);
            m_bRegistered = false;
            m_dwMuxGraph4TransID = 0;
        }
        graph = m_pMuxGraph4Trans;
    }
    if (graph) {
        ComPtr<IMediaControl> control;
        result = graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
        if (SUCCEEDED(result))
            result = control->Stop();
        // The return comes before the sinks, the graph and the files are dealt with; the
        // destructor then does that.
        if (FAILED(result)) {
            LOG_ERROR_AT(kMpeg2ElecardLogCategory, function, "pMediaControl->Stop()", result, kMpeg2ElecardSource);
            return result;
        }
        // Waits for the stop to take effect for at most the configured time, 5 seconds being
        // passed as 5000 ms. The answer is not used, and the clean-up goes on either way.
        OAFilterState state = State_Running;
        control->GetState(LONG(std::max(gDShowEditorParams.m_iTimeWaitForCompletionSince100PercentReached, 0)) * 1000,
                          &state);
    }
    ReleaseSinks();
    {
        std::lock_guard lock(m_graphLock);
        m_pMuxGraph4Trans.Release();
    }
    // The last of the two references held here. Both go before the files are deleted, because
    // readers in a living graph could still have them open.
    graph.Release();
    if (!gDShowEditorParams.m_bMPG2TranscodingDebug) {
        // Only the files this writing made; the names stay.
        for (const std::string& file : m_szTempFiles) {
            if (file.empty())
                break;
            std::error_code ec;
            std::filesystem::remove(file, ec);
        }
    }
    return result;
}

} // namespace bnx
