/*
 * Writes ASF files through an encoder per stream and one shared multiplexer, and lists the
 * matching codecs and decoders. InitWrite creates the multiplexer, keeps it in m_pMuxDemux and
 * copies the MPEG-4 options out of the destination's parameter set. SetWritePin then picks the
 * video or audio path, which finds the graph through the multiplexer, adds an encoder, connects it
 * upstream, configures it and joins its output to the multiplexer. InitWrite must therefore come
 * first; without it both paths return E_POINTER. The codec lists and decoder helpers are static
 * and use none of this state.
 */
#include "engine/dshow/DSFormatSDVid.h"

#include "engine/dshow/DSCodecs.h"
#include "engine/dshow/GraphUtils.h"
#include "engine/model/AVFormat.h"
#include "engine/model/AVWriter.h"
#include "engine/model/DestFile.h"
#include "engine/model/DestStreamDef.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/FmtParamSet.h"
#include "engine/model/StreamInfo.h"
#include "foundation/log/ErrorLine.h"
#include "foundation/log/LogClient.h"
#include "platform/dshow/ffmpeg/SdVideoFilters.h"

#include <cstring>

using namespace platform::com;
using namespace platform::dshow;

namespace bnx {

namespace {

constexpr int kSdVidLogCategory = 55;

// Needs a local `hr` in the calling function and returns from that function on failure, so the
// code after a use can rely on success. The expression's own text becomes the log entry. The
// do/while wrapper makes a use a single statement.
#define SD_CHECK(function, source, expression)                              \
    do {                                                                    \
        hr = (expression);                                                  \
        if (FAILED(hr)) {                                                   \
            LOG_ERROR_AT(kSdVidLogCategory, function, #expression, hr, source);  \
            return hr;                                                      \
        }                                                                   \
    } while (0)

// UTF-8 to UTF-16, cut to the record's 1023 characters (a pair is never split).
void FillText(SdVideoText& to, const std::string& text)
{
    to = SdVideoText{};
    // The loop stops one element short of the array, which leaves room for the terminator.
    size_t n = 0;
    for (size_t i = 0; i < text.size() && n < std::size(to.chars) - 1;) {
        const auto b = static_cast<unsigned char>(text[i]);
        // A byte that starts no complete sequence becomes U+FFFD and uses up one byte, so decoding
        // goes on at the next one. The length tests below keep a sequence cut off at the end of
        // the text from being read past it.
        uint32_t c = 0xFFFD;
        size_t len = 1;
        if (b < 0x80) {
            // Worked examples for the branches: C3 A9 gives 3 << 6 | 0x29 = U+00E9, and E2 82 AC
            // gives 2 << 12 | 2 << 6 | 0x2C = U+20AC.
            c = b;
        } else if ((b >> 5) == 6 && i + 1 < text.size()) {
            c = (b & 0x1F) << 6 | (text[i + 1] & 0x3F);
            len = 2;
        } else if ((b >> 4) == 14 && i + 2 < text.size()) {
            c = (b & 0x0F) << 12 | (text[i + 1] & 0x3F) << 6 | (text[i + 2] & 0x3F);
            len = 3;
        } else if ((b >> 3) == 30 && i + 3 < text.size()) {
            c = (b & 0x07) << 18 | (text[i + 1] & 0x3F) << 12 | (text[i + 2] & 0x3F) << 6 | (text[i + 3] & 0x3F);
            len = 4;
        }
        i += len;
        if (c >= 0x10000) {
            // A pair needs two free elements. With 1022 of the 1023 usable ones filled, the text
            // ends here rather than with half a pair.
            if (n + 2 > std::size(to.chars) - 1)
                break;
            // U+1F600 becomes 0xF600 here; its upper ten bits give 0xD83D and its lower ten bits
            // 0xDE00.
            c -= 0x10000;
            to.chars[n++] = char16_t(0xD800 + (c >> 10));
            to.chars[n++] = char16_t(0xDC00 + (c & 0x3FF));
        } else {
            to.chars[n++] = char16_t(c);
        }
    }
    // The size is in bytes and includes the terminator: three characters give 8, while an empty
    // text gives 0 and not 2.
    to.bytes = n ? uint32_t(2 * (n + 1)) : 0;
}

// The encoder's output connected on to the multiplexer; a failure is logged under `function`
// and `source`.
HRESULT ConnectToMuxer(IGraphBuilder* graph, IBaseFilter* muxer, IPin* output, const char* function,
                       const char* source)
{
    InOutPin out(output);
    const HRESULT hr = ConnectPinChain(graph, muxer, &out);
    if (FAILED(hr))
        LOG_ERROR_AT(kSdVidLogCategory, function, "ConnectPinChain(pGraph, m_pMuxDemux, &pOutPin)", hr, source);
    return hr;
}

// The graph keeps the decoder in either case. With `out` the caller also receives a reference that
// it must release; on failure `out` is not written here.
HRESULT AddDecoder(IGraphBuilder* graph, REFCLSID clsid, const char* name, const char* function, IBaseFilter** out)
{
    if (!graph)
        return E_POINTER;
    ComPtr<IBaseFilter> decoder;
    const HRESULT hr = AddFilterByCLSID(graph, clsid, name, &decoder);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kSdVidLogCategory, function, "AddFilterByCLSID(pGraph, clsid, name, &pFilter)", hr, "DSFormatSDVid");
        return hr;
    }
    if (out)
        *out = decoder.Detach();
    return hr;
}

} // namespace

CDSFormatSDVid::CDSFormatSDVid(CExtAudioInfo* audioParams, CExtVideoInfo* videoParams) : CDSFormat(audioParams, videoParams)
{
    g_log.PrintA(0, kSdVidLogCategory, "CDSFormatSDVid::CDSFormatSDVid\n");
}

CDSFormatSDVid::~CDSFormatSDVid()
{
    g_log.PrintA(0, kSdVidLogCategory, "CDSFormatSDVid::~CDSFormatSDVid\n");
}

HRESULT CDSFormatSDVid::InitWrite(IGraphBuilder* graph, CDestFile* destFile)
{
    constexpr const char* function = "bnx::CDSFormatSDVid::InitWrite";
    constexpr const char* source = "DSFormatSDVid_muxer";
    if (!graph || !destFile)
        return E_POINTER;
    m_pDestFile = destFile;
    HRESULT hr = S_OK;
    // Dropped before the new one is made, so that a multiplexer from an earlier call is not kept
    // in its place.
    m_pMuxDemux = nullptr;
    SD_CHECK(function, source, AddFilterByCLSID(graph, CLSID_MX_AsfMultiplexer, "SD-Video asf muxer", &m_pMuxDemux));
    ComPtr<IFileSinkFilter> sink;
    SD_CHECK(function, source, m_pMuxDemux.QueryInterface(&sink));
    SD_CHECK(function, source, sink->SetFileName(destFile->GetDestFileName().c_str(), nullptr));

    // A destination with no parameter set, or one of another kind, is accepted: the file name is
    // set by now, and the three options keep the values they had.
    auto* set = dynamic_cast<CSDVideoParamSet*>(destFile->m_pFmtParamSet.get());
    if (!set)
        return hr; // the multiplexer keeps its own parameters
    // Stored in members because the encoder they are meant for does not exist until
    // SetWritePin4Video creates it.
    m_iOptionA = set->m_Mpeg4Ext.m_iOptionA;
    m_iOptionB = set->m_Mpeg4Ext.m_iOptionB;
    m_iOptionC = set->m_Mpeg4Ext.m_iOptionC;
    ComPtr<IKsPropertySet> props;
    if (FAILED(m_pMuxDemux.QueryInterface(&props)))
        return hr;
    // The record is read, changed in places and written back whole, so the words not touched here
    // return to the multiplexer as they were read. A failed read is logged and does not stop the
    // write.
    auto record = std::make_unique<SdVideoMuxParameters>();
    DWORD returned = 0;
    const HRESULT read = props->Get(MX_KSPROPERTYSETID_AsfMultiplexer, MX_PROPERTY_ASFMUX_PARAMETER, nullptr, 0,
                                    record.get(), sizeof *record, &returned);
    if (FAILED(read))
        LOG_ERROR_AT(kSdVidLogCategory, function, "pKs->Get(MX_KSPROPERTYSETID_AsfMultiplexer, ...)", read, source);
    // The first element is a switch and the other four are the data, so elements 1 to 4 land in
    // block[0] to block[3]. With the switch at 0, the block stays as read.
    if (set->m_aiBlock[0] != 0) {
        record->words[1] = 1;
        for (int i = 0; i < 4; ++i)
            record->block[i] = uint32_t(set->m_aiBlock[i + 1]);
    }
    // Empty texts are written too, and replace whatever text the multiplexer reported with one of
    // 0 bytes.
    for (int i = 0; i < 5; ++i)
        FillText(record->texts[i], set->m_aszTexts[i]);
    SD_CHECK(function, source,
             props->Set(MX_KSPROPERTYSETID_AsfMultiplexer, MX_PROPERTY_ASFMUX_PARAMETER, nullptr, 0, record.get(),
                        sizeof *record));
    return hr;
}

HRESULT CDSFormatSDVid::SetWritePin(CAVOutputStream* ost, IPin* pin, IPin** ppEncoderInputPin)
{
    // A null stream gets type -1, which matches neither branch and ends as E_UNEXPECTED.
    const int32_t type = ost ? ost->GetStreamType() : -1;
    if (type == STREAM_TYPE_AUDIO)
        return SetWritePin4Audio(ost, pin);
    if (type == STREAM_TYPE_VIDEO)
        return SetWritePin4Video(ost, pin, ppEncoderInputPin);
    return E_UNEXPECTED;
}

HRESULT CDSFormatSDVid::SetWritePin4Video(CAVOutputStream*, IPin* pin, IPin** ppEncoderInputPin)
{
    constexpr const char* function = "bnx::CDSFormatSDVid::SetWritePin4Video";
    constexpr const char* source = "DSFormatSDVid_video";
    if (!m_pMuxDemux)
        return E_POINTER;
    HRESULT hr = S_OK;
    ComPtr<IGraphBuilder> graph;
    SD_CHECK(function, source, GraphOf(m_pMuxDemux, &graph));
    ComPtr<IBaseFilter> encoder;
    SD_CHECK(function, source, AddFilterByCLSID(graph, CLSID_MX_Mpeg4VideoEncoder, "SD-Video MP4 encoder", &encoder));
    // The pin is handed out uncounted, so the caller depends on the graph to keep the encoder
    // alive and must not release it.
    if (ppEncoderInputPin) {
        ComPtr<IPin> input;
        input.Attach(GetPin(encoder, PINDIR_INPUT));
        *ppEncoderInputPin = input.Get(); // no reference kept for the caller
    }
    InOutPin chain(pin);
    // The order matters for what the multiplexer sees: upstream is connected first, then the
    // parameters are written, and the output joins the multiplexer last, when the encoder is
    // already configured.
    SD_CHECK(function, source, ConnectPinChain(graph, encoder, &chain));
    ComPtr<IPin> output;
    output.Attach(GetPin(encoder, PINDIR_OUTPUT));
    if (!output)
        LOG_ERROR_AT(kSdVidLogCategory, function, "GetPin(pEncoder, PINDIR_OUTPUT)", E_FAIL, source);
    // The video encoder is configured through its output pin, unlike the audio encoder, whose
    // property set is asked of the filter itself.
    ComPtr<IKsPropertySet> props;
    if (!output || FAILED(output.QueryInterface(&props)))
        return S_OK; // an encoder without its property set is left unconnected to the multiplexer

    SdVideoDirectShowRecord common;
    DWORD returned = 0;
    // Both records are read before they are written, so that words not assigned here keep the
    // encoder's values. Unlike on the audio path, a failed read ends the call.
    SD_CHECK(function, source,
             props->Get(MX_KSPROPERTYSETID_Common, MX_PROPERTY_COMMON_DIRECTSHOW, nullptr, 0, &common, sizeof common,
                        &returned));
    common.words[2] = uint32_t(m_iOptionC);
    SD_CHECK(function, source,
             props->Set(MX_KSPROPERTYSETID_Common, MX_PROPERTY_COMMON_DIRECTSHOW, nullptr, 0, &common, sizeof common));
    SdVideoWords params;
    SD_CHECK(function, source,
             props->Get(MX_KSPROPERTYSETID_Mpeg4VideoEncoder, MX_PROPERTY_MPEG4VIDEOENC_PARAMETER, nullptr, 0, &params,
                        sizeof params, &returned));
    if (m_pVideoParams) {
        // Negative rates are raised to 0 before the cast, which would otherwise turn them into
        // huge numbers. 64,000 bit/s is stored as 160 and 1,500,000 as 3750.
        params.words[0] = uint32_t(std::max(m_pVideoParams->m_iBitrate, 0) / 400);
        // Whole frames per second, rounded down: 25/1 gives 25 and 30000/1001 gives 29. A missing
        // rate or scale gives 0 and avoids a division by zero.
        params.words[4] = m_pVideoParams->m_iScale > 0 && m_pVideoParams->m_iRate > 0
                              ? uint32_t(m_pVideoParams->m_iRate / m_pVideoParams->m_iScale)
                              : 0;
    }
    // Option A is passed on as it is, while any nonzero option B becomes 1. Option C has already
    // gone into the common record above.
    params.words[1] = uint32_t(m_iOptionA);
    params.words[2] = m_iOptionB != 0 ? 1 : 0;
    params.words[7] = 0;
    SD_CHECK(function, source,
             props->Set(MX_KSPROPERTYSETID_Mpeg4VideoEncoder, MX_PROPERTY_MPEG4VIDEOENC_PARAMETER, nullptr, 0, &params,
                        sizeof params));
    return ConnectToMuxer(graph, m_pMuxDemux, output, function, source);
}

HRESULT CDSFormatSDVid::SetWritePin4Audio(CAVOutputStream*, IPin* pin)
{
    constexpr const char* function = "bnx::CDSFormatSDVid::SetWritePin4Audio";
    constexpr const char* source = "DSFormatSDVid_audio";
    if (!m_pMuxDemux)
        return E_POINTER;
    HRESULT hr = S_OK;
    ComPtr<IGraphBuilder> graph;
    SD_CHECK(function, source, GraphOf(m_pMuxDemux, &graph));
    ComPtr<IBaseFilter> encoder;
    SD_CHECK(function, source, AddFilterByCLSID(graph, CLSID_MX_PG726Enc, "SD-Video G726 Encoder", &encoder));
    InOutPin chain(pin);
    SD_CHECK(function, source, ConnectPinChain(graph, encoder, &chain));
    ComPtr<IKsPropertySet> props;
    // As with video, an encoder that offers no property set stays connected upstream only, and the
    // call succeeds.
    if (FAILED(encoder.QueryInterface(&props)))
        return S_OK;
    SdVideoWords params;
    DWORD returned = 0;
    const HRESULT read = props->Get(MX_KSPROPERTYSETID_PG726Enc, MX_PROPERTY_PG726ENC_PARAMETER, nullptr, 0, &params,
                                    sizeof params, &returned);
    if (FAILED(read))
        LOG_ERROR_AT(kSdVidLogCategory, function, "pKs->Get(MX_KSPROPERTYSETID_PG726Enc, ...)", read, source);
    // The encoder takes kbit/s, so 32,000 becomes 32. Without audio parameters the word goes back
    // as it was read.
    if (m_pAudioParams)
        params.words[0] = uint32_t(std::max(m_pAudioParams->iBitRate, 0) / 1000);
    SD_CHECK(function, source,
             props->Set(MX_KSPROPERTYSETID_PG726Enc, MX_PROPERTY_PG726ENC_PARAMETER, nullptr, 0, &params, sizeof params));
    ComPtr<IPin> output;
    output.Attach(GetPin(encoder, PINDIR_OUTPUT));
    return ConnectToMuxer(graph, m_pMuxDemux, output, function, source);
}

HRESULT CDSFormatSDVid::InsertG726AudioCodecs(IGraphBuilder* graph, IBaseFilter** out)
{
    return AddDecoder(graph, CLSID_PG726Dec, "SD-Video G726 Decoder", "bnx::CDSFormatSDVid::InsertG726AudioCodecs", out);
}

HRESULT CDSFormatSDVid::InsertMPEG4VideoCodecs(IGraphBuilder* graph, IBaseFilter** out)
{
    return AddDecoder(graph, CLSID_PMPG4Dec, "SD-Video MPEG-4 Decoder", "bnx::CDSFormatSDVid::InsertMPEG4VideoCodecs",
                      out);
}

HRESULT CDSFormatSDVid::EnumVideoCodecs(CAVFormat* format, std::vector<std::unique_ptr<CVideoCodec>>& list)
{
    auto codec = std::make_unique<CDSVideoCodec>(0, "MPEG-4 Video Encoder", std::string());
    const bool playYan = format && format->GetFormatID() == FORMAT_ID_PLAYYAN_ASF;
    codec->SetCapabilities(VideoCodecCaps{64000, playYan ? 1000000 : 1500000, 0x2, 0});
    codec->m_uFlags |= CODEC_FLAG_FORMAT_OWN;
    // The plain pointer is taken before the move empties `codec`. The list owns the object and the
    // format is given just this pointer, so the list's entry has to stay alive while the format
    // uses it.
    CVideoCodec* kept = codec.get();
    list.push_back(std::move(codec));
    if (format) {
        format->AddVideoCodec(kept);
        format->SetDefaultVideoCodec(kept);
    }
    return S_OK;
}

HRESULT CDSFormatSDVid::EnumAudioCodecs(CAVFormat* format, std::vector<std::unique_ptr<CAudioCodec>>& list)
{
    auto codec = std::make_unique<CDSAudioCodec>(1, "G.726 Audio Encoder", std::string(), nullptr, 0x0045);
    // Static because the codec is handed the table as a shared one, so the rows must outlive this
    // call. The fifth value is the byte rate, an eighth of the bit rate: 24,000 gives 3000. The
    // end row closes the table, which is passed without a length.
    static const AudioFormatChoice kRows[] = {
        {8000, 1, 16000, 0xFFFF, 2000, 0xFFFF, 0}, {8000, 1, 24000, 0xFFFF, 3000, 0xFFFF, 0},
        {8000, 1, 32000, 0xFFFF, 4000, 0xFFFF, 0}, {8000, 1, 40000, 0xFFFF, 5000, 0xFFFF, 0},
        AudioFormatChoiceEndRow(),
    };
    codec->SetSharedFormatTable(kRows);
    codec->m_uFlags |= CODEC_FLAG_FORMAT_OWN;
    CAudioCodec* kept = codec.get();
    list.push_back(std::move(codec));
    if (format) {
        format->AddAudioCodec(kept);
        format->SetDefaultAudioCodec(kept);
    }
    return S_OK;
}

} // namespace bnx
