/*
 * Builds the writing side of a DirectShow conversion. CreateVideoStream and CreateAudioStream turn
 * encoder parameters into format headers held by the output streams, and InitDShow picks the
 * handler for an output format id, ties it to this writer and lets it prepare the caller's graph.
 * From then on the pin, multiplexer and pass calls are forwarded to that handler; without one they
 * answer with an error, null or 0. The pass counts that InitDShow sets decide whether BeginWriting
 * and EndWriting reach the handler at all.
 */
#include "engine/dshow/DSWriter.h"

#include "engine/dshow/DSCodecs.h"
#include "engine/dshow/DSFormatAVI.h"
#include "engine/dshow/DSFormatDMF.h"
#include "engine/dshow/DSFormatFLV.h"
#include "engine/dshow/DSFormatMKV.h"
#include "engine/dshow/DSFormatMPEG2Elecard.h"
#include "engine/dshow/DSFormatMP3.h"
#include "engine/dshow/DSFormatOGM.h"
#include "engine/dshow/DSFormatRaw.h"
#include "engine/dshow/DSFormatSDVid.h"
#include "engine/dshow/DSFormatWMV.h"
#include "engine/dshow/GraphUtils.h"
#include "engine/model/AbsCodec.h"
#include "engine/model/DestFile.h"
#include "engine/model/DestStreamDef.h"
#include "engine/model/StreamInfo.h"
#include "foundation/log/ErrorLine.h"
#include "foundation/log/LogClient.h"

#include <new>

using namespace platform::com;
using namespace platform::dshow;

namespace bnx {

namespace {

constexpr int kWriterLogCategory = 55;
constexpr const char* kWriterSource = "DSWriter";

void LogFailed(HRESULT hr, const wchar_t* expression)
{
    g_log.PrintW(1, kWriterLogCategory, L"FAILED(hr=0x%x) in %ls\n", unsigned(hr), expression);
}

} // namespace

// ---- output streams ----

CExtVideoInfo* CDSVideoOutputStream::GetEncParams() const
{
    // The cast gives null for a parameter set of another kind too, so callers see one null for
    // both a missing definition and a wrong set.
    return m_pStreamDef ? dynamic_cast<CExtVideoInfo*>(m_pStreamDef->GetEncoderParamSet()) : nullptr;
}

HRESULT CDSVideoOutputStream::CreateVideoStream(CVideoCodec* codec, int64_t /*size*/)
{
    CExtVideoInfo* p = GetEncParams();
    if (!p)
        return E_UNEXPECTED;
    m_pCodec = codec;
    // The header is filled in a local owner and moved into m_pVih last, so a failure on the way
    // keeps whatever header the stream had.
    auto vih = std::unique_ptr<VIDEOINFOHEADER>(new (std::nothrow) VIDEOINFOHEADER{});
    if (!vih)
        return E_OUTOFMEMORY;
    // The clamp has to come before the unsigned cast: a bitrate of -1 would otherwise become
    // 4294967295, while here it becomes 0.
    vih->dwBitRate = static_cast<DWORD>(std::max(p->m_iBitrate, 0));
    vih->AvgTimePerFrame = p->GetAvgTimePerFrame();
    // The picture is described as uncompressed 32-bit RGB in one plane: 40 is the size of a
    // BITMAPINFOHEADER and compression 0 is BI_RGB. Fields not set here, such as biSizeImage, stay
    // zero from the value initialisation.
    vih->bmiHeader.biSize = 40;
    vih->bmiHeader.biWidth = p->m_iWidth;
    vih->bmiHeader.biHeight = p->m_iHeight;
    vih->bmiHeader.biPlanes = 1;
    vih->bmiHeader.biBitCount = 32;
    vih->bmiHeader.biCompression = 0;
    m_pVih = std::move(vih);
    return S_OK;
}

HRESULT CDSVideoOutputStream::GetVideoCodec(CVideoCodec** codec) const
{
    if (!codec)
        return E_POINTER;
    *codec = m_pCodec;
    return S_OK;
}

// The stream keeps ownership. The pointer handed out becomes invalid when the stream dies or
// CreateVideoStream builds a new header.
HRESULT CDSVideoOutputStream::GetDestVIH(VIDEOINFOHEADER** vih) const
{
    if (!vih)
        return E_POINTER;
    *vih = m_pVih.get();
    return m_pVih ? S_OK : E_POINTER;
}

CExtAudioInfo* CDSAudioOutputStream::GetEncParams() const
{
    return m_pStreamDef ? dynamic_cast<CExtAudioInfo*>(m_pStreamDef->GetEncoderParamSet()) : nullptr;
}

uint16_t AudioFormatTagOf(const CAudioCodec* codec)
{
    if (!codec)
        return 0;
    if (auto* ds = dynamic_cast<const CDSAudioCodec*>(codec); ds && ds->GetFormatTag() > 0)
        return static_cast<uint16_t>(ds->GetFormatTag());
    // An id counts as a tag only inside 1 to 0xFFFF. Id 0x55 gives 0x55, but 0x10055 gives 0,
    // where a bare cast would have produced 0x55 and named a wrong format.
    const int32_t id = codec->GetCodecID();
    return id > 0 && id < 0x10000 ? static_cast<uint16_t>(id) : 0;
}

HRESULT CDSAudioOutputStream::CreateAudioStream(CAudioCodec* codec, int64_t /*size*/)
{
    CExtAudioInfo* p = GetEncParams();
    if (!p)
        return E_UNEXPECTED;
    m_pCodec = codec;
    auto wfx = std::unique_ptr<WAVEFORMATEX>(new (std::nothrow) WAVEFORMATEX{});
    if (!wfx)
        return E_OUTOFMEMORY;
    // A null codec is accepted here and gives tag 0; the remaining fields come from the encoder
    // parameters alone.
    wfx->wFormatTag = AudioFormatTagOf(codec);
    wfx->nChannels = p->nChannels;
    wfx->nSamplesPerSec = static_cast<DWORD>(std::max(p->iSampleRate, 0));
    wfx->nAvgBytesPerSec = static_cast<DWORD>(std::max(p->iAvgBytesPerSec, 0));
    wfx->nBlockAlign = p->GetBlockAlign();
    wfx->wBitsPerSample = p->nBitsPerSample;
    wfx->cbSize = p->cbSize;
    m_pWfx = std::move(wfx);
    return S_OK;
}

// ---- the writer ----

CDSWriter::CDSWriter(CAVEngine* engine) : CAVWriter(engine)
{
    g_log.PrintA(0, kWriterLogCategory, "CDSWriter::CDSWriter\n");
}

CDSWriter::~CDSWriter()
{
    g_log.PrintA(0, kWriterLogCategory, "CDSWriter::~CDSWriter -> BEGIN\n");
    // The handler goes before the streams because it holds a pointer back to this writer and was
    // given these streams through SetInputPin.
    m_pDSFormat.reset();
    m_OutputStreams.clear();
    g_log.PrintA(0, kWriterLogCategory, "CDSWriter::~CDSWriter -> END\n");
}

int32_t CDSWriter::BeginWriting()
{
    // Either count above 1 is enough. A single-pass job returns 0 without touching the handler, as
    // does a writer that has no handler yet.
    if ((m_iExternalPasses > 1 || m_iInternalPasses > 1) && m_pDSFormat)
        return m_pDSFormat->BeginNPassWriting();
    return 0;
}

int32_t CDSWriter::EndWriting()
{
    // Same test as in BeginWriting, so the handler sees the end of n-pass writing exactly when it
    // could see the beginning, provided the counts do not change in between.
    if ((m_iExternalPasses > 1 || m_iInternalPasses > 1) && m_pDSFormat)
        return m_pDSFormat->EndNPassWriting();
    return 0;
}

HRESULT CDSWriter::SetInputPin(CAVOutputStream* stream, IPin* pin, IPin** ppEncoderInputPin)
{
    if (ppEncoderInputPin)
        *ppEncoderInputPin = nullptr;
    if (!m_pDSFormat)
        return E_UNEXPECTED;
    const HRESULT hr = m_pDSFormat->SetWritePin(stream, pin, ppEncoderInputPin);
    if (FAILED(hr))
        LOG_ERROR_AT(kWriterLogCategory, "bnx::CDSWriter::SetInputPin",
                     "hr = m_pDSFormat->SetWritePin(ost, pPin, ppEncoderInputPin)", hr, kWriterSource);
    return hr;
}

// The pointer is borrowed from the handler, so a caller that keeps it must add its own reference.
IBaseFilter* CDSWriter::GetMuxDemux()
{
    return m_pDSFormat ? m_pDSFormat->m_pMuxDemux.Get() : nullptr;
}

HRESULT CDSWriter::BeginExternalPass(int pass)
{
    // Every multi-pass writer gets its pass, not only the MPEG-2 ones: a two-pass Windows Media
    // job would otherwise fail at its first pass.
    if (!m_pDSFormat || !m_pDSFormat->IsMultiPass() || (pass != 0 && pass != 1))
        return E_UNEXPECTED;
    return m_pDSFormat->BeginExternalPass(pass);
}

// The pass number is not checked here, unlike in BeginExternalPass; the handler decides which
// numbers it takes.
HRESULT CDSWriter::BeginInternalPass(int pass)
{
    return m_pDSFormat ? m_pDSFormat->BeginInternalPass(pass) : E_UNEXPECTED;
}

HRESULT CDSWriter::AbortInternalPass()
{
    return m_pDSFormat ? m_pDSFormat->AbortInternalPass() : E_UNEXPECTED;
}

HRESULT CDSWriter::CreateVideoStream(CDestStreamDef* def, CVideoCodec* codec, int64_t size)
{
    auto stream = std::unique_ptr<CDSVideoOutputStream>(new (std::nothrow) CDSVideoOutputStream(def));
    if (!stream)
        return E_OUTOFMEMORY;
    // The stream joins the writer only after its header exists. On failure the local owner
    // destroys it, and no index is used up.
    const HRESULT hr = stream->CreateVideoStream(codec, size);
    if (FAILED(hr)) {
        LogFailed(hr, L"pVideoStream->CreateVideoStream(_codec, _size)");
        return hr;
    }
    // The index is the number of streams held before this one is added: 0 for the first, 1 for the
    // next. Audio and video share this numbering.
    stream->m_iIndex = static_cast<int32_t>(m_OutputStreams.size());
    AddOutputStream(std::move(stream));
    return hr;
}

HRESULT CDSWriter::CreateAudioStream(CDestStreamDef* def, CAudioCodec* codec, int64_t size)
{
    auto stream = std::unique_ptr<CDSAudioOutputStream>(new (std::nothrow) CDSAudioOutputStream(def));
    if (!stream)
        return E_OUTOFMEMORY;
    const HRESULT hr = stream->CreateAudioStream(codec, size);
    if (FAILED(hr)) {
        LogFailed(hr, L"pAudioStream->CreateAudioStream(_codec, _size)");
        return hr;
    }
    stream->m_iIndex = static_cast<int32_t>(m_OutputStreams.size());
    AddOutputStream(std::move(stream));
    return hr;
}

std::unique_ptr<CDSFormat> CDSWriter::CreateFormat(int32_t formatId)
{
    // A set that is absent or of another kind becomes null here, and the handler is still
    // constructed with that null.
    auto* audio = dynamic_cast<CExtAudioInfo*>(GetAudioEncoderParamSet());
    auto* video = dynamic_cast<CExtVideoInfo*>(GetVideoEncoderParamSet());
    std::unique_ptr<CDSFormat> format;
    bool mp3Flags = false;
    switch (formatId) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8:
        format.reset(new (std::nothrow) CDSFormatMPEG2Elecard(audio, video));
        break;
    case 11:
        // The MP3 handler is given no video parameters, even when the writer has some.
        format.reset(new (std::nothrow) CDSFormatMP3(audio, nullptr));
        mp3Flags = true;
        break;
    case 32:
    case 47:
        format.reset(new (std::nothrow) CDSFormatAVI(audio, video));
        mp3Flags = true;
        break;
    case 33:
        format.reset(new (std::nothrow) CDSFormatMKV(audio, video));
        mp3Flags = true;
        break;
    case 37:
    case 45:
        format.reset(new (std::nothrow) CDSFormatOGM(audio, video));
        mp3Flags = true;
        break;
    case 51:
        format.reset(new (std::nothrow) CDSFormatRaw(audio, video));
        break;
    case 52:
        format.reset(new (std::nothrow) CDSFormatFLV(audio, video));
        break;
    case 53:
        format.reset(new (std::nothrow) CDSFormatDMF(audio, video));
        break;
    case 12:
    case 26:
    case 35:
        format.reset(new (std::nothrow) CDSFormatWMV(audio, video));
        break;
    case 28:
    case 44:
        format.reset(new (std::nothrow) CDSFormatSDVid(audio, video));
        break;
    default:
        return nullptr;
    }
    // The allocations do not throw, so a known id can still end in null; InitDShow treats that
    // like an unknown id. The encoder flags are copied now, so they must be set on the writer
    // before this call to have an effect.
    if (format) {
        format->m_iFormatID = formatId;
        if (mp3Flags) {
            format->m_bVantoliMp3EncoderPresent = VantoliMp3EncoderPresent;
            format->m_bBnxMp3EncoderPresent = BnxMp3EncoderPresent;
        }
    }
    return format;
}

std::vector<std::string> CDSWriter::GetDestinationFiles() const
{
    // The raw handler is recognised by its type rather than by format id, because it can write
    // several files and knows their names itself.
    if (auto* raw = dynamic_cast<const CDSFormatRaw*>(m_pDSFormat.get()))
        return raw->GetFileNames();
    if (m_pDestFile && !m_pDestFile->GetDestFileName().empty())
        return {m_pDestFile->GetDestFileName()};
    return {};
}

HRESULT CDSWriter::InitDShow(const std::string& /*destPath*/, int32_t formatId, IGraphBuilder* graph,
                             CDestFile* destFile)
{
    m_iFormatID = formatId;
    // Assigning the new handler destroys an earlier one, even when the new id is unknown and the
    // result is null.
    m_pDSFormat = CreateFormat(formatId);
    if (!m_pDSFormat) {
        LOG_ERROR_AT(kWriterLogCategory, "bnx::CDSWriter::InitDShow", "m_pDSFormat = CreateFormat(iFormatID)", E_INVALIDARG,
                     kWriterSource);
        return E_INVALIDARG;
    }
    // The back pointer, destination and flag are set before InitWrite so that the handler can use
    // them while it builds its part of the graph.
    m_pDSFormat->m_pWriter = this;
    m_pDSFormat->SetDestFile(destFile);
    // A refused flag is only logged: the next call overwrites hr, and the set-up goes on.
    HRESULT hr = m_pDSFormat->SetIFlag(m_iFlag);
    if (FAILED(hr))
        LOG_ERROR_AT(kWriterLogCategory, "bnx::CDSWriter::InitDShow", "m_pDSFormat->SetIFlag(m_iFlag)", hr, kWriterSource);
    hr = m_pDSFormat->InitWrite(graph, destFile);
    if (FAILED(hr)) {
        LogFailed(hr, L"m_pDSFormat->InitWrite(pGraphBuilder, pDestFile)");
        return hr;
    }
    // The handler is asked after InitWrite has succeeded. An internal pass takes precedence over
    // external ones, and only the chosen count becomes 2; the other keeps its value.
    if (m_pDSFormat->NeedsInternalPass())
        m_iInternalPasses = 2;
    else if (m_pDSFormat->IsMultiPass())
        m_iExternalPasses = 2;
    else
        m_iExternalPasses = m_iInternalPasses = 1;
    return hr;
}

} // namespace bnx
