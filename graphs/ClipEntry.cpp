/*
 * Builds and drives the DirectShow source graph of one clip. Create opens a reader for each source
 * file, then extends each wanted stream's output pin with filters for frame rate, effects, size,
 * timestamps and gain; the pins left at the ends are kept for whatever is connected next.
 * Positions then run through SetPosition or Proceed2NextSegment, which choose a range and set
 * m_tStart and m_tStop, and SetSourcePosition, which seeks the graph to them. Clip times here are
 * in 100 ns units, while the input's ranges and durations are a tenth of that count, hence the
 * factors of 10. The destructor undoes everything in a fixed order.
 */
#include "graphs/ClipEntry.h"

#include "engine/dshow/DSReader.h"
#include "engine/dshow/GraphUtils.h"
#include "engine/model/AVEngine.h"
#include "engine/model/AVFormat.h"
#include "engine/model/ComponentInfo.h"
#include "engine/model/DestFile.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/EngineFactoryInterface.h"
#include "engine/model/FilterParamSets.h"
#include "engine/model/GenDShowEditorParams.h"
#include "engine/model/StreamInfo.h"
#include "foundation/log/ErrorLine.h"
#include "graphs/AudioAmplifier.h"
#include "graphs/AudioPTSCorrector.h"
#include "graphs/FpsTransFilter.h"
#include "graphs/GraphDiagnostics.h"
#include "graphs/VideoResizeFilter.h"
#include "platform/dshow/DvdInterfaces.h"
#include "platform/dshow/VendorInterfaces.h"

#include <algorithm>
#include <cinttypes>
#include <new>

namespace bnx {

using namespace platform::com;
using namespace platform::dshow;

namespace {

constexpr const char* kClipSource = "ClipEntry";
constexpr int kClipCat = CLIP_LOG_CATEGORY;

// The frame-rate transformer's flags for sources whose splitters need its help.
constexpr uint32_t kFlagNotDecoded = 1;
// 320 is 0x140, so this constant sets two bits at once (256 and 64). Test it as a whole or bit by
// bit with that in mind.
constexpr uint32_t kFlagRealMedia1009 = 320;
// The same bit as kFlagWmv (32 is 0x20). The filter that receives the flags cannot tell the two
// cases apart, so a change to one meaning touches the other.
constexpr uint32_t kFlagMatroska1024 = 32;
constexpr uint32_t kFlagMpegNoDecoder = 0x10;
constexpr uint32_t kFlagWmv = 0x20;
constexpr uint32_t kFlagDvd = 0x1000;

// A filter object of ours, counted through its IBaseFilter face; null when it cannot be made.
template <class F, class... Args> ComPtr<IBaseFilter> MakeFilter(F** object, Args... args)
{
    // The constructor reports failure through hr, so both the allocation and hr have to be
    // checked. The interface is queried first even when hr failed, because the object can only be
    // deleted by releasing a counted reference.
    HRESULT hr = S_OK;
    F* made = new (std::nothrow) F(args..., nullptr, &hr);
    ComPtr<IBaseFilter> face;
    if (!made)
        return face;
    // The non-delegating query gives the object its first counted reference, which the returned
    // ComPtr then owns. The raw pointer left in *object is not counted: it stays valid only while
    // this face, or later the graph, holds the filter.
    made->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&face));
    if (FAILED(hr)) {
        face = nullptr;   // the last reference deletes it
        return face;
    }
    *object = made;
    return face;
}

// Requires an installed component with the id and exactly this version text; a newer version does
// not match. Null entries in the list are skipped, and an empty list gives false.
bool ComponentAt(const std::vector<ComponentInfo*>& components, int32_t id, const char* version)
{
    for (const ComponentInfo* c : components)
        if (c && c->m_iComponentID == id && c->m_bInstalled && c->m_szVersion == version)
            return true;
    return false;
}

} // namespace

// Picks the frame-rate transformer's flags from mode, format and installed components. The value
// kFlagNotDecoded is returned alone, by either of two early exits; otherwise a component flag and
// a format flag are combined. Example: converting a decoded MPEG-2 source with mpeg2DecoderChoice
// 0 passes both exits, and the result is 0x10. Scanning the same source with adjustVideo set
// returns 1 instead.
uint32_t ComputeVideoChainFlags(int mode, bool decoded, int32_t formatId, bool adjustVideo,
                                const ClipSourceComponents& components)
{
    uint32_t flags = 0;
    if (!decoded && mode == EDITOR_MODE_PLAY)
        return kFlagNotDecoded;
    // The order of these branches matters: a RealMedia or Matroska source with the listed
    // component keeps its own flag even when adjustVideo is set, because the last branch is
    // reached only if neither of the first two applies.
    if (formatId == FORMAT_ID_REALMEDIA && mode != EDITOR_MODE_PLAY && components.realMediaSplitter1009)
        flags = kFlagRealMedia1009;
    else if (formatId == FORMAT_ID_MATROSKA && components.matroskaDecoder1024)
        flags = kFlagMatroska1024;
    else if (mode != EDITOR_MODE_CONVERT && adjustVideo)
        return kFlagNotDecoded;
    // The choice 0 counts only for the two MPEG formats. With another choice an MPEG source falls
    // through the remaining tests and adds no bit.
    if ((formatId == FORMAT_ID_MPEG1 || formatId == FORMAT_ID_MPEG2) && components.mpeg2DecoderChoice == 0)
        flags |= kFlagMpegNoDecoder;
    else if (formatId == FORMAT_ID_WMV)
        flags |= kFlagWmv;
    else if (formatId == FORMAT_ID_DVD)
        flags |= kFlagDvd;
    return flags;
}

// Frame length in 100 ns units from a rate/scale pair, truncated: 25/1 gives 400000, 30000/1001
// gives 333666. A zero or negative part yields UNSET_FRAME_DURATION, which also keeps the division
// from being by zero.
REFERENCE_TIME FrameDurationOf(int32_t rate, int32_t scale)
{
    if (rate <= 0 || scale <= 0)
        return UNSET_FRAME_DURATION;
    // The LL suffix makes the multiplication 64-bit; in 32 bits a scale of 1001 would already
    // overflow.
    return 10000000LL * scale / rate;
}

CClipEntry::CClipEntry() = default;

// Also cleans up after a Create that failed half way, so each member is tested before use. The
// order is: silence the notifications, stop the graph, give back readers and pins, and only then
// free the filters and the graph itself.
CClipEntry::~CClipEntry()
{
    constexpr const char* function = "bnx::CClipEntry::~CClipEntry";
    if (m_pGraph) {
        ComPtr<IMediaEventEx> events;
        if (SUCCEEDED(m_pGraph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&events))))
            events->SetNotifyWindow({}, 0, 0);
    }
    // Observers are detached before the graph is stopped, since samples can still be flowing until
    // then and would be reported to objects that may be about to go away.
    if (m_pFpsFilter)
        m_pFpsFilter->DetachAll();
    if (m_pAudioPTSCorrector)
        m_pAudioPTSCorrector->DetachAll();
    if (m_pAudioAmplifier)
        m_pAudioAmplifier->DetachAll();
    if (m_pDVDControl) {
        const HRESULT hr = m_pDVDControl->Stop();
        if (FAILED(hr))
            LOG_ERROR_AT(kClipCat, function, "m_pDVDControl->Stop()", hr, kClipSource);
    }
    // The streaming threads must have ended before the readers and pins below are released, so the
    // stop comes first. A failure is only logged, because teardown has to go on.
    if (m_pGraph) {
        const HRESULT hr = StopGraph();
        if (FAILED(hr))
            LOG_ERROR_AT(kClipCat, function, "StopGraph()", hr, kClipSource);
    }
    // These are the clip's own references, taken in OpenInput in addition to the reader's. They
    // are given back before the reader is destroyed.
    if (m_pDVDControl)
        m_pDVDControl->Release();
    if (m_pDVDInfo)
        m_pDVDInfo->Release();
    m_pDVDControl = nullptr;
    m_pDVDInfo = nullptr;
    m_pDVDReader = nullptr;
    // Readers go last to first: a later source may have been opened from an earlier one's graph.
    for (size_t i = m_Readers.size(); i-- > 0;) {
        CAVReader* reader = m_Readers[i];
        if (!reader)
            continue;
        // Reading is ended before the engine that made the reader destroys it. The reader is not
        // deleted here: its m_pEngine does that, and a reader without an engine is left alone.
        reader->EndReading();
        if (reader->m_pEngine)
            reader->m_pEngine->DestroyReader(reader);
    }
    m_Readers.clear();
    m_DSReaders.clear();
    // Each entry carries the one reference that CheckSrcStream handed over when it stored the pin.
    for (IPin* pin : m_OutputPins)
        pin->Release();
    m_OutputPins.clear();
    if (m_pVideoEffectMaker)
        m_pVideoEffectMaker->Release();
    for (IBaseFilter* f : m_EffectFilters)
        f->Release();
    m_EffectFilters.clear();
    // These four are uncounted pointers to filters that the graph keeps alive. They are cleared
    // before the filters are freed so that none of them dangles.
    m_pFpsFilter = nullptr;
    m_pAudioPTSCorrector = nullptr;
    m_pAudioAmplifier = nullptr;
    m_pBNXResizeFilter = nullptr;
    if (m_pGraph) {
        g_log.PrintA(1, kClipCat, ">> Source graph before releasing ------------ \n");
        DumpFilterRefCounts(m_pGraph);
        // A cookie of 0 means that the registration failed in Create, so there is nothing to
        // remove.
        if (m_dwRotCookie)
            RemoveGraphFromRot(m_dwRotCookie);
        FreeAllFilters(m_pGraph);
        m_pGraph->Release();
        m_pGraph = nullptr;
    }
}

// Builds the whole graph. On an error it returns at once and leaves what was built so far to the
// destructor. Call it once per object: it overwrites m_pGraph and appends to the reader and pin
// lists without releasing earlier ones. m_pInput and m_pFactory are kept as plain pointers, and
// later calls such as GetDuration read m_pInput, so the input must outlive those calls.
HRESULT CClipEntry::Create(CSrcInput* input, CDestFile* dest, IEngineFactory* factory, platform::win::WindowRef notifyWindow,
                           uint32_t message, intptr_t clipIndex, int mode, bool adjustVideo, CObserver* audioObserver,
                           CAudioEffectInfo* scanResult, bool wholeInput)
{
    constexpr const char* function = "bnx::CClipEntry::Create";
    if (!input || !dest || !factory)
        return E_POINTER;
    m_iWorkingMode = mode;
    m_pFactory = factory;
    m_bWholeInput = wholeInput;
    m_pInput = input;

    ComPtr<IGraphBuilder> graph;
    HRESULT hr = graph.CoCreateInstance(CLSID_FilterGraph);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kClipCat, function, "CoCreateInstance(CLSID_FilterGraph)", hr, kClipSource);
        return hr;
    }
    // Detach moves the ComPtr's reference into the raw member; the destructor releases it.
    m_pGraph = graph.Detach();
    hr = AddGraphToRot(m_pGraph, &m_dwRotCookie);
    // Registration in the running object table only lets tools look at the graph, so a failure is
    // logged and the work goes on. The cookie is set to 0 to tell the destructor that no entry
    // exists.
    if (FAILED(hr)) {
        LOG_ERROR_AT(kClipCat, function, "AddGraphToRot(m_pGraph, &m_dwRotCookie)", hr, kClipSource);
        m_dwRotCookie = 0;
    }

    // Without event notification the owner would not learn of the end of a stream, so a failure
    // here ends Create. clipIndex comes back as the instance data of each message and tells the
    // window which clip it is about.
    ComPtr<IMediaEventEx> events;
    hr = m_pGraph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&events));
    if (SUCCEEDED(hr))
        hr = events->SetNotifyWindow(notifyWindow, static_cast<LONG>(message), clipIndex);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kClipCat, function, "pME->SetNotifyWindow(hwndNotify, uMsg, iIndex)", hr, kClipSource);
        return hr;
    }

    ComPtr<ICaptureGraphBuilder2> builder;
    hr = builder.CoCreateInstance(CLSID_CaptureGraphBuilder2);
    if (SUCCEEDED(hr))
        hr = builder->SetFiltergraph(m_pGraph);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kClipCat, function, "pBuilder->SetFiltergraph(m_pGraph)", hr, kClipSource);
        return hr;
    }

    // Has to run before the stream loops: it fills m_Readers and m_DSReaders and sets the source
    // format and the DVD flag that the filter chains depend on.
    hr = OpenInput(input, factory);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kClipCat, function, "OpenInput(pInput, pFactory)", hr, kClipSource);
        return hr;
    }

    // Read once, before the first chain is built, because ComputeVideoChainFlags takes these
    // values from m_Components. HasMkvOrRmWorkaround uses them again at each seek.
    const auto components = factory->CopyComponents();
    m_Components.matroskaDecoder1024 = ComponentAt(components, COMPONENT_MKV_DECODER, "1, 0, 2, 4");
    m_Components.realMediaSplitter1009 = ComponentAt(components, COMPONENT_REALMEDIA_SPLITTER, "1, 0, 0, 9");
    m_Components.mpeg2DecoderChoice = gDShowEditorParams.m_iMpeg2DecoderChoice.load();

    const auto& files = input->GetSrcFiles();
    // OpenInput adds one reader and one face per file in file order, so index i names the same
    // file in all three lists.
    for (size_t i = 0; i < files.size() && i < m_Readers.size(); ++i) {
        CSrcFile* file = files[i];
        for (int32_t s = 0; s < file->GetStreamCount(); ++s) {
            CSrcStream* stream = file->GetStream(s);
            if (!file->IsMappedStream(stream))
                continue;
            hr = CheckSrcStream(builder, dest, file, stream, m_Readers[i], m_DSReaders[i], adjustVideo, audioObserver,
                                scanResult);
            if (FAILED(hr))
                return hr;
        }
        // A second pass over the mapped streams takes those marked FLAG_CREATED; the first pass
        // takes the file's own streams that are mapped.
        for (int32_t m = 0; m < file->GetMappedStreamCount(); ++m) {
            CSrcStream* stream = file->GetMappedStream(m);
            if (!stream || !(stream->m_uFlags & CSrcStream::FLAG_CREATED))
                continue;
            hr = CheckSrcStream(builder, dest, file, stream, m_Readers[i], m_DSReaders[i], adjustVideo, audioObserver,
                                scanResult);
            if (FAILED(hr))
                return hr;
        }
    }

    if (!m_bWholeInput) {
        // Without a positive frame count (no video, no rate) the floor tolerance serves; a
        // division by it would be by zero or give a negative tolerance.
        const int32_t frames = input->GetFrameCount();
        // The second argument is converted to 100 ns units while the tolerance stays in the
        // input's own unit. Example: a duration of 10000000 with 250 frames passes 100000000 and a
        // tolerance of 40000, one frame.
        const int64_t duration = input->GetDuration();
        SetRanges(input->m_FrameRanges, duration * 10, frames > 0 ? duration / frames : 0);
    }

    // With no reference clock the graph runs as fast as its filters allow instead of in real time.
    // Playback needs the clock, and a DVD source keeps it in every mode.
    if (mode != EDITOR_MODE_PLAY && !m_bDVDSource) {
        ComPtr<IMediaFilter> mediaFilter;
        if (SUCCEEDED(m_pGraph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&mediaFilter))))
            mediaFilter->SetSyncSource(nullptr);
    }
    g_log.PrintA(1, kClipCat, "----------- Clip source graph -----------------\n");
    DumpGraph(m_pGraph);
    return S_OK;
}

// Opens the files in order into the one shared graph. If a later file fails, the readers opened
// before it stay in m_Readers, and the destructor closes them.
HRESULT CClipEntry::OpenInput(CSrcInput* input, IEngineFactory* factory)
{
    constexpr const char* function = "bnx::CClipEntry::OpenInput";
    if (!input || !factory)
        return E_POINTER;
    const auto& files = input->GetSrcFiles();
    if (files.empty())
        return VFW_E_RUNTIME_ERROR;   // 0x8004020B
    for (size_t i = 0; i < files.size(); ++i) {
        CSrcFile* file = files[i];
        IDSReader* face = nullptr;
        CAVReader* reader = nullptr;
        const int32_t hr = factory->CreateDShowReader(
            file, m_pGraph, &face, &reader, m_iWorkingMode == EDITOR_MODE_CONVERT ? CAVEngine::FLAG_FORCONVERSION : 0);
        // A call that reports success but gives no reader counts as a failure too, and is returned
        // as E_UNEXPECTED so that the caller does not see a success code.
        if (hr < 0 || !reader) {
            LOG_ERROR_AT(kClipCat, function, "pFactory->CreateDShowReader(pSrcFile, m_pGraph, &pDSReader, &pReader, dwFlags)",
                         hr, kClipSource);
            return hr < 0 ? hr : E_UNEXPECTED;
        }
        m_Readers.push_back(reader);
        m_DSReaders.push_back(face);
        // The first file alone decides the format and the DVD flag for the whole clip.
        // CheckSrcStream still takes the format for its flags from each stream's own file.
        if (i == 0) {
            m_iSourceFormat = file->m_pSrcFormat ? file->m_pSrcFormat->GetFormatID() : 0;
            m_bDVDSource = m_iSourceFormat == FORMAT_ID_DVD;
            // A DVD reader hands out its navigator's faces; the clip keeps its own references.
            if (auto* dvd = m_bDVDSource ? dynamic_cast<CDSReader*>(reader) : nullptr) {
                m_pDVDReader = reader;
                m_pDVDControl = dvd->GetDvdControl();
                m_pDVDInfo = dvd->GetDvdInfo();
                if (m_pDVDControl)
                    m_pDVDControl->AddRef();
                if (m_pDVDInfo)
                    m_pDVDInfo->AddRef();
            }
        }
    }
    return S_OK;
}

// Takes one stream from the reader's pin to the end of its filter chain. The local pin holds one
// reference throughout: the helpers replace it through its address as filters are added, and at
// the end it is either stored in m_OutputPins or, on failure, released.
HRESULT CClipEntry::CheckSrcStream(ICaptureGraphBuilder2* /*builder*/, CDestFile* dest, CSrcFile* file,
                                   CSrcStream* stream, CAVReader* /*reader*/, IDSReader* face, bool adjustVideo,
                                   CObserver* observer, CAudioEffectInfo* scanResult)
{
    constexpr const char* function = "bnx::CClipEntry::CheckSrcStream";
    if (!dest || !file || !stream || !face)
        return E_POINTER;
    IPin* pin = nullptr;
    HRESULT hr = face->GetOutputPin(stream, &pin);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kClipCat, function, "pDSReader->GetOutputPin(pSrcStream, &pPin)", hr, kClipSource);
        return hr;
    }
    // A successful call without a pin is tolerated: the stream is logged and left out, and the
    // other streams go on.
    if (!pin) {
        g_log.PrintA(0, kClipCat, "EXCEPTION: output pin not found for defined output stream\n");
        return S_OK;
    }
    // A stream without a map node leaves def null, which the filter builders accept; they then
    // work without encoder, effect or resize settings.
    tagStreamMapNode* node = dest->FindMapNode(stream);
    CDestStreamDef* def = node ? node->ost : nullptr;
    const bool decoded = stream->GetHandleMode() == CSrcStream::STREAM_DECODE;
    const int32_t formatId = file->m_pSrcFormat ? file->m_pSrcFormat->GetFormatID() : 0;

    switch (stream->GetStreamType()) {
    case STREAM_TYPE_VIDEO: {
        const CBasicVideoInfo* source = stream->GetVideoInfo();
        // Copying the source's format into the encoder settings has to happen before
        // CreateVideoFilters. It then computes equal source and target frame durations and inserts
        // no change of rate.
        if (adjustVideo && (stream->m_uFlags & CSrcStream::FLAG_CREATED) && def && source)
            if (auto* encoder = dynamic_cast<CBasicVideoInfo*>(def->GetEncoderParamSet()))
                *encoder = *source;
        // Outside playback a stream that is not decoded gets no filters: its pin goes into
        // m_OutputPins as the reader gave it, and compressed data passes unchanged.
        if (m_iWorkingMode == EDITOR_MODE_PLAY || decoded) {
            const uint32_t flags = ComputeVideoChainFlags(m_iWorkingMode, decoded, formatId, adjustVideo, m_Components);
            hr = CreateVideoFilters(source, &pin, def, flags, adjustVideo);
        }
        break;
    }
    case STREAM_TYPE_AUDIO:
        if (m_iWorkingMode == EDITOR_MODE_PLAY || decoded) {
            // These flags reach only the timestamp corrector, which CreateAudioFilters leaves out
            // in playback. In effect bit 1 is set for the modes other than conversion and
            // playback.
            uint32_t flags = m_iWorkingMode != EDITOR_MODE_CONVERT ? 1u : 0u;
            if (m_bDVDSource)
                flags |= kFlagDvd;
            hr = CreateAudioFilters(stream->GetAudioInfo(), &pin, def, flags, observer, scanResult);
        }
        break;
    default:
        break;
    }
    if (FAILED(hr)) {
        if (pin)
            pin->Release();
        return hr;
    }
    if (pin)
        m_OutputPins.push_back(pin);
    return S_OK;
}

// Chains the video filters onto *ppPin, each connected behind the pin the previous step left
// there. The frame-rate step has three possible places: first, between effects and resizer, or
// last. Missing encoder settings make the target duration equal to the source's, which selects the
// first place.
HRESULT CClipEntry::CreateVideoFilters(const CBasicVideoInfo* source, IPin** ppPin, CDestStreamDef* def, uint32_t flags,
                                       bool adjustVideo)
{
    constexpr const char* function = "bnx::CClipEntry::CreateVideoFilters";
    if (!ppPin || !*ppPin)
        return E_POINTER;
    const auto* encoder = def ? dynamic_cast<const CBasicVideoInfo*>(def->GetEncoderParamSet()) : nullptr;
    const REFERENCE_TIME sourceDuration = source ? FrameDurationOf(source->m_iRate, source->m_iScale) : UNSET_FRAME_DURATION;
    const REFERENCE_TIME destDuration = encoder ? FrameDurationOf(encoder->m_iRate, encoder->m_iScale) : sourceDuration;
    HRESULT hr = S_OK;
    // A longer frame duration means a lower rate. Going from 25 to 12.5 frames per second compares
    // 800000 with 400000 and puts the rate step first, so the later filters handle fewer frames.
    // Going from 25 to 50 compares 200000 with 400000 and puts it after the effects.
    const bool fpsFirst = destDuration >= sourceDuration;
    if (fpsFirst) {
        hr = AddFPSTransFilter(sourceDuration, destDuration, ppPin, flags);
        if (FAILED(hr))
            return hr;
    }

    // The effect filter is shared by all video streams of the clip. Effects set for an earlier
    // stream are removed so that they do not add up with this one's.
    ComPtr<IBaseFilter> existing;
    if (SUCCEEDED(m_pGraph->FindFilterByName("BNX Video Effect Filter", &existing)) && existing && m_pVideoEffectMaker)
        m_pVideoEffectMaker->RemoveEffectParamAll();

    ComPtr<IBaseFilter> converter;
    if (def) {
        for (const auto& set : def->GetParamSets()) {
            const auto* effect = set ? dynamic_cast<const CVideoEffectInfo*>(set.get()) : nullptr;
            if (!effect)
                continue;
            uint8_t block[kVideoEffectBlockSize];
            effect->CopyBlock(block);
            // The effect filter is made on the first effect found; further effects are only added
            // to it. A job without effects therefore gets neither this filter nor the converter.
            if (!m_pVideoEffectMaker) {
                // DVD and MPEG sources may be decoded to VIDEOINFOHEADER2, so a converter is
                // prepared for them. It is optional: if it cannot be made or added, the chain is
                // built without it.
                if (m_iSourceFormat == FORMAT_ID_DVD || m_iSourceFormat == FORMAT_ID_MPEG1 ||
                    m_iSourceFormat == FORMAT_ID_MPEG2) {
                    CVInfo22VInfoFilter* object = nullptr;
                    converter = MakeFilter<CVInfo22VInfoFilter>(&object);
                    if (converter) {
                        object->SetOwner(this);
                        if (FAILED(m_pGraph->AddFilter(converter, "BNX VideoInfo2 To CBasicVideoInfo")))
                            converter = nullptr;
                    }
                }
                ComPtr<IBaseFilter> filter;
                hr = AddFilterByCLSID(m_pGraph, CLSID_UlvexQTFilter, "BNX Video Effect Filter", &filter);
                if (FAILED(hr)) {
                    LOG_ERROR_AT(kClipCat, function,
                                 "::AddFilterByCLSID(m_pGraph, CLSID_UlvexQTFilter, L\"BNX Video Effect Filter\", &pFilter)",
                                 hr, kClipSource);
                    m_szFailedStep = "adding the video effect filter";
                    return hr;
                }
                // The member receives its own reference from the query, separate from the one
                // AddEffectFilter takes; the destructor releases both.
                hr = filter->QueryInterface(IUlvexQTFilter::kIID, reinterpret_cast<void**>(&m_pVideoEffectMaker));
                if (FAILED(hr)) {
                    LOG_ERROR_AT(kClipCat, function, "pFilter->QueryInterface(IID_IUlvexQTFilter, &m_pVideoEffectMaker)", hr,
                                 kClipSource);
                    return hr;
                }
                // This must be the first entry in m_EffectFilters, because the connection further
                // down takes front() as the effect filter. The subtitle filter is added to the
                // list after it.
                AddEffectFilter(filter);
            }
            hr = m_pVideoEffectMaker->put_EffectParam(block, sizeof block);
            if (FAILED(hr)) {
                // The job asks for an effect that this program does not have: it fails, naming it,
                // rather than playing without it.
                auto* ours = dynamic_cast<CVideoEffectFilter*>(m_pVideoEffectMaker);
                m_szFailedStep = ours ? ours->GetRefusal() : "the video effect filter refused an effect";
                g_log.PrintA(0, kClipCat, "Video effect refused: %s\n", m_szFailedStep.c_str());
                LOG_ERROR_AT(kClipCat, function, "m_pVideoEffectMaker->put_EffectParam(pEffectParam)", hr, kClipSource);
                return hr;
            }
        }
    }
    if (m_pVideoEffectMaker) {
        // The converter goes straight behind the decoder: a decoder that offers VIDEOINFOHEADER
        // besides VIDEOINFOHEADER2 would otherwise meet the effect filter directly, and the
        // picture aspect that only the VIDEOINFOHEADER2 carries would never reach the resizer.
        if (converter && !ChainVideoInfo2Converter(converter, ppPin))
            converter = nullptr;
        // DirectVobSub is used only if it is installed; neither its absence nor a failed
        // connection stops the job. It is connected before the effect filter, so subtitles are
        // drawn into the picture that the effects then work on.
        ComPtr<IBaseFilter> vobsub;
        if (SUCCEEDED(AddFilterByCLSID(m_pGraph, MakeGuid("93A22E7A-5091-45EF-BA61-6DA26156A5D0"), "DirectVobSub", &vobsub)) &&
            vobsub) {
            ConnectPinChain(m_pGraph, vobsub, ppPin);
            AddEffectFilter(vobsub);
        }
        hr = ConnectPinChain(m_pGraph, m_EffectFilters.front(), ppPin);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kClipCat, function, "ConnectPinChain(m_pGraph, pEffectFilter, &pPin)", hr, kClipSource);
            m_szFailedStep = "connecting the video effect filter";
            return hr;
        }
    }
    // A converter that ended up unconnected is taken out of the graph again, so that no idle
    // filter stays behind.
    if (converter && !IsFilterConnected(converter)) {
        m_pGraph->RemoveFilter(converter);
        converter = nullptr;
    }

    // For a DVD source that needs a higher rate, the rate step goes in front of the resizer; for
    // other sources it goes behind it. The two conditions exclude each other and fpsFirst, so one
    // rate step is added per stream.
    if (!fpsFirst && m_bDVDSource) {
        hr = AddFPSTransFilter(sourceDuration, destDuration, ppPin, flags);
        if (FAILED(hr))
            return hr;
    }
    // With adjustVideo the output takes over the source's own format, so there is no size to
    // change and no resizer is added.
    if (!adjustVideo) {
        hr = AddResizeFilter(source, def, ppPin);
        if (FAILED(hr))
            return hr;
    }
    if (!fpsFirst && !m_bDVDSource) {
        hr = AddFPSTransFilter(sourceDuration, destDuration, ppPin, flags);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// Tries the converter behind the current pin and keeps it only if its input really connected with
// VIDEOINFOHEADER2. Returns true when it stays in the chain; otherwise the filter is removed and
// *ppPin is the pin it was before the call.
bool CClipEntry::ChainVideoInfo2Converter(IBaseFilter* converter, IPin** ppPin)
{
    // An extra reference keeps the old pin alive while ConnectPinChain may exchange it for the
    // converter's output, so that the step can be undone.
    IPin* before = *ppPin;
    before->AddRef();
    const HRESULT hr = ConnectPinChain(m_pGraph, converter, ppPin);
    bool kept = false;
    if (SUCCEEDED(hr) && *ppPin && *ppPin != before) {
        // Only a VIDEOINFOHEADER2 input makes the converter useful (and lets its output connect).
        IPin* input = nullptr;
        if (GetPinAt(converter, PINDIR_INPUT, &input, 0) == S_OK && input) {
            // Zeroed so that FreeMediaType has nothing to free if the query for the connection
            // type fails.
            AM_MEDIA_TYPE mt{};
            kept = SUCCEEDED(input->ConnectionMediaType(&mt)) && IsVideoInfo2Type(&mt);
            FreeMediaType(mt);
            input->Release();
        }
        // Going back releases the converter's output pin and gives the saved pin, with its extra
        // reference, back to the caller. Setting before to null keeps the release below from
        // taking that reference away again.
        if (!kept) {
            (*ppPin)->Release();
            *ppPin = before;
            before = nullptr;
        }
    }
    if (before)
        before->Release();
    if (!kept) {
        m_pGraph->RemoveFilter(converter);
        g_log.PrintA(1, kClipCat, "The source offers no VIDEOINFOHEADER2: VideoInfo2 converter removed\n");
    }
    return kept;
}

// Adds the frame-rate transformer behind *ppPin. In playback it adds none, so m_pFpsFilter stays
// null and GetCurrentPos has to find the position elsewhere.
HRESULT CClipEntry::AddFPSTransFilter(REFERENCE_TIME sourceDuration, REFERENCE_TIME destDuration, IPin** ppPin,
                                      uint32_t flags)
{
    constexpr const char* function = "bnx::CClipEntry::AddFPSTransFilter";
    // If the graph contains the system's AVI Decompressor, a colour space converter is tried
    // behind it, in playback too, since this comes before the mode test. It is optional and its
    // errors are ignored.
    ComPtr<IBaseFilter> avi;
    if (SUCCEEDED(m_pGraph->FindFilterByName("AVI Decompressor", &avi)) && avi) {
        ComPtr<IBaseFilter> converter;
        if (SUCCEEDED(AddFilterByCLSID(m_pGraph, MakeGuid("272D77A0-A852-4851-ADA4-9091FEAD4C86"),
                                       "MainConcept Color Space Converter", &converter)) &&
            converter)
            ConnectPinChain(m_pGraph, converter, ppPin);
    }
    if (m_iWorkingMode == EDITOR_MODE_PLAY)
        return S_OK;
    CFpsTransFilter* object = nullptr;
    ComPtr<IBaseFilter> filter = MakeFilter<CFpsTransFilter>(&object);
    if (!filter)
        return E_OUTOFMEMORY;
    object->SetFlags(flags, 0);
    object->SetFPS(sourceDuration, destDuration);
    HRESULT hr = m_pGraph->AddFilter(filter, "BNX FPS Transformer");
    if (FAILED(hr)) {
        LOG_ERROR_AT(kClipCat, function, "m_pGraph->AddFilter(pFilter, L\"BNX FPS Transformer\")", hr, kClipSource);
        return hr;
    }
    hr = ConnectPinChain(m_pGraph, filter, ppPin);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kClipCat, function, "ConnectPinChain(m_pGraph, pFilter, &pPin)", hr, kClipSource);
        return hr;
    }
    // Set only once the filter is connected, so that resets, stop positions and position queries
    // reach a filter that is part of the chain. With several video streams the last one added is
    // the one followed.
    m_pFpsFilter = object;
    return S_OK;
}

// Adds the resizer, configured from the source's format and, where def exists, its encoder,
// cropping and resize settings. Without def it gets null for those and an unset frame duration.
HRESULT CClipEntry::AddResizeFilter(const CBasicVideoInfo* source, CDestStreamDef* def, IPin** ppPin)
{
    constexpr const char* function = "bnx::CClipEntry::AddResizeFilter";
    CVideoResizeFilter* object = nullptr;
    ComPtr<IBaseFilter> filter = MakeFilter<CVideoResizeFilter>(&object, "BNX Video Resizer");
    if (!filter)
        return E_OUTOFMEMORY;
    const auto* encoder = def ? dynamic_cast<const CBasicVideoInfo*>(def->GetEncoderParamSet()) : nullptr;
    const REFERENCE_TIME destDuration =
        encoder ? FrameDurationOf(encoder->m_iRate, encoder->m_iScale) : UNSET_FRAME_DURATION;
    object->SetResizeParams(source, encoder, def ? def->GetCroppingInfo() : nullptr,
                            def ? def->GetResizeInfo() : nullptr, destDuration);
    // An aspect ratio given before the resizer existed is applied now, but only if it differs from
    // the one in the source's format, which SetResizeParams has already been given.
    if (m_bAspectPending && source && m_dSourceAspectRatio != source->m_dAspectRatio)
        object->SetSourceAspectRatio(m_dSourceAspectRatio);
    HRESULT hr = m_pGraph->AddFilter(filter, "BNX Video Resizer");
    if (FAILED(hr)) {
        LOG_ERROR_AT(kClipCat, function, "m_pGraph->AddFilter(pFilter, L\"BNX Video Resizer\")", hr, kClipSource);
        return hr;
    }
    hr = ConnectPinChain(m_pGraph, filter, ppPin);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kClipCat, function, "ConnectPinChain(m_pGraph, pFilter, &pPin)", hr, kClipSource);
        return hr;
    }
    m_pBNXResizeFilter = object;
    m_bAspectPending = false;
    return S_OK;
}

// Chains the timestamp corrector and then the amplifier or scanner. The corrector is left out in
// playback. The amplifier is added in every mode, though with different settings.
HRESULT CClipEntry::CreateAudioFilters(const CBasicAudioInfo* /*source*/, IPin** ppPin, CDestStreamDef* def,
                                       uint32_t flags, CObserver* observer, CAudioEffectInfo* scanResult)
{
    constexpr const char* function = "bnx::CClipEntry::CreateAudioFilters";
    if (!ppPin || !*ppPin)
        return E_POINTER;
    HRESULT hr = S_OK;
    if (m_iWorkingMode != EDITOR_MODE_PLAY) {
        CAudioPTSCorrector* object = nullptr;
        ComPtr<IBaseFilter> filter = MakeFilter<CAudioPTSCorrector>(&object);
        if (!filter)
            return E_OUTOFMEMORY;
        object->SetFlags(flags, 0);
        hr = m_pGraph->AddFilter(filter, "BNX Audio TimeStamp Corrector");
        if (SUCCEEDED(hr))
            hr = ConnectPinChain(m_pGraph, filter, ppPin);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kClipCat, function, "ConnectPinChain(m_pGraph, pAudioPTSCorrector, &pPin)", hr, kClipSource);
            return hr;
        }
        m_pAudioPTSCorrector = object;
    }
    switch (m_iWorkingMode) {
    // Playback passes no settings, which makes SetEffectParams use its defaults. A scan passes the
    // caller's record, and the other modes use the effect set of the target stream, or the
    // defaults if it has none.
    case EDITOR_MODE_PLAY:
        hr = AddAudioAmplifider(ppPin, nullptr, false);
        break;
    case EDITOR_MODE_SCAN_AUDIO:
        hr = AddAudioAmplifider(ppPin, scanResult, true);
        break;
    default:
        hr = AddAudioAmplifider(ppPin, def ? dynamic_cast<const CAudioEffectInfo*>(def->FindParamSet(PARAMSET_EFFECT))
                                           : nullptr,
                                false);
        break;
    }
    if (FAILED(hr))
        return hr;
    // The observer is attached to the last filter of the chain, so outside playback it sees
    // samples that already carry corrected times. The destructor detaches it.
    if (observer) {
        if (m_pAudioAmplifier)
            m_pAudioAmplifier->Attach(observer);
        else if (m_pAudioPTSCorrector)
            m_pAudioPTSCorrector->Attach(observer);
    }
    return S_OK;
}

HRESULT CClipEntry::AddAudioAmplifider(IPin** ppPin, const CAudioEffectInfo* params, bool scan)
{
    constexpr const char* function = "bnx::CClipEntry::AddAudioAmplifider";
    const char* name = scan ? "BNX Audio Sample Scanner" : "BNX Audio Amplifier";
    CAudioAmplifier* object = nullptr;
    ComPtr<IBaseFilter> filter = MakeFilter<CAudioAmplifier>(&object, name);
    if (!filter)
        return E_OUTOFMEMORY;
    // The scan flag is set on a copy, so the caller's record stays as it was until
    // GetAudioScanResult writes the result. Without a record the scan starts from default values.
    if (scan) {
        CAudioEffectInfo scanParams = params ? *params : CAudioEffectInfo();
        scanParams.m_bScan = 1;
        object->SetEffectParams(&scanParams);
    } else {
        object->SetEffectParams(params);
    }
    HRESULT hr = m_pGraph->AddFilter(filter, name);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kClipCat, function, "m_pGraph->AddFilter(pFilter, szName)", hr, kClipSource);
        return hr;
    }
    hr = ConnectPinChain(m_pGraph, filter, ppPin);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kClipCat, function, "ConnectPinChain(m_pGraph, pFilter, &pPin)", hr, kClipSource);
        return hr;
    }
    m_pAudioAmplifier = object;
    return S_OK;
}

// Collects the scanner's measurements and lets ApplyAudioScanResult turn them into gains in
// *result. S_FALSE means that no samples were seen and the gains were set to 100 %. Call it after
// the graph has stopped, because the streaming thread writes these counters.
HRESULT CClipEntry::GetAudioScanResult(CAudioEffectInfo* result)
{
    if (!result)
        return E_POINTER;
    if (!m_pAudioAmplifier)
        return VFW_E_WRONG_STATE;
    AudioScanPeaks peaks;
    peaks.samples = m_pAudioAmplifier->GetSampleCount();
    peaks.bitsPerSample = m_pAudioAmplifier->GetBitsPerSample();
    peaks.channels = m_pAudioAmplifier->GetChannels();
    peaks.maxLeft = m_pAudioAmplifier->GetMaxLeft();
    peaks.minLeft = m_pAudioAmplifier->GetMinLeft();
    peaks.maxRight = m_pAudioAmplifier->GetMaxRight();
    peaks.minRight = m_pAudioAmplifier->GetMinRight();
    peaks.targetLevel = m_pAudioAmplifier->GetTargetLevel();
    return ApplyAudioScanResult(peaks, result) ? S_OK : S_FALSE;
}

// The list holds its own reference, so the caller's ComPtr may go out of scope; the destructor
// releases it.
void CClipEntry::AddEffectFilter(IBaseFilter* filter)
{
    filter->AddRef();
    m_EffectFilters.push_back(filter);
}

void CClipEntry::ResetTimestampFilters()
{
    if (m_pFpsFilter)
        m_pFpsFilter->Reset();
    if (m_pAudioPTSCorrector)
        m_pAudioPTSCorrector->Reset();
}

bool CClipEntry::HasMkvOrRmWorkaround() const
{
    return (m_iSourceFormat == FORMAT_ID_MATROSKA && m_Components.matroskaDecoder1024) ||
           (m_iSourceFormat == FORMAT_ID_REALMEDIA && m_Components.realMediaSplitter1009);
}

// Seeks to a time on the clip's own time line, in which the selected ranges follow one another
// without gaps. MapPosition finds the range and the matching source time. A time outside the
// ranges returns E_INVALIDARG before anything is changed.
HRESULT CClipEntry::SetPosition(int64_t clipTime)
{
    g_log.PrintA(1, kClipCat, "CClipEntry::SetPosition: %12" PRId64 "\n", clipTime);
    int64_t time = clipTime;
    if (!m_Ranges.empty()) {
        int index = -1;
        int64_t source = 0;
        if (!MapPosition(clipTime, &source, &index))
            return E_INVALIDARG;
        m_iCurrentSegment = index;
        time = source;
        m_tStop = m_Ranges[index].llLast * 10;
    } else {
        // Without ranges there is no end to set; SetSourcePosition reads a stop of 0 as playing to
        // the end of the source.
        m_tStop = 0;
    }
    // The timestamp filters forget the old position before the seek, so that the first samples
    // after it start a new time line.
    ResetTimestampFilters();
    // Rounded down to a whole microsecond, the precision of the input's ranges: 12345678 becomes
    // 12345670. The call below passes 0 because its argument is an offset added to m_tStart.
    m_tStart = time - time % 10;
    return SetSourcePosition(0);
}

// Seeks the graph to m_tStart plus an offset, up to m_tStop. The offset moves the start only and
// leaves the stop where it is.
HRESULT CClipEntry::SetSourcePosition(int64_t time)
{
    constexpr const char* function = "bnx::CClipEntry::SetSourcePosition";
    if (!m_pGraph)
        return VFW_E_WRONG_STATE;
    LONGLONG start = m_tStart + time;
    LONGLONG stop = m_tStop;
    g_log.PrintA(1, kClipCat, "CClipEntry::SetSourcePosition(%12" PRId64 " - %12" PRId64 ")\n", static_cast<int64_t>(start),
                 static_cast<int64_t>(stop));
    ComPtr<IMediaSeeking> seeking;
    HRESULT hr = m_pGraph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking));
    if (SUCCEEDED(hr)) {
        // A DVD segment gets its end as an absolute stop like any other source.
        if (stop == 0)
            hr = seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
        else
            hr = seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_AbsolutePositioning);
    }
    // Only E_NOTIMPL leads to the seek of the single chains; any other error goes straight to the
    // failure return below.
    if (hr == E_NOTIMPL) {
        // A graph that ends in writers has no renderer to take the seek: each chain's end is
        // seeked instead, which passes it up to the source.
        bool any = false;
        for (IPin* pin : m_OutputPins) {
            ComPtr<IMediaSeeking> chain;
            if (FAILED(pin->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&chain))) || !chain)
                continue;
            // SetPositions may write to the values it is given, so each chain gets fresh copies
            // and all of them receive the same positions.
            LONGLONG c = start, e = stop;
            const HRESULT one = stop == 0 ? chain->SetPositions(&c, AM_SEEKING_AbsolutePositioning, nullptr,
                                                                AM_SEEKING_NoPositioning)
                                          : chain->SetPositions(&c, AM_SEEKING_AbsolutePositioning, &e,
                                                                AM_SEEKING_AbsolutePositioning);
            // One chain that accepts the seek is enough for success. If none does, hr keeps
            // E_NOTIMPL and the method fails.
            any = any || SUCCEEDED(one);
        }
        if (any)
            hr = S_OK;
    }
    if (FAILED(hr)) {
        LOG_ERROR_AT(kClipCat, function, "pMS->SetPositions(&tStart, AM_SEEKING_AbsolutePositioning, ...)", hr, kClipSource);
        return hr;
    }
    // With these components the timestamp filters are also told where to stop. They get the length
    // from the new start, not an absolute time: start 20000000 and stop 50000000 give 30000000.
    // With no stop set, the input's full duration serves as the end.
    if (HasMkvOrRmWorkaround()) {
        const int64_t end = (stop ? stop : (m_pInput ? m_pInput->GetDuration() * 10 : 0)) - start;
        if (m_pFpsFilter) {
            m_pFpsFilter->Reset();
            m_pFpsFilter->SetStopPosition(end, true);
            g_log.PrintA(1, kClipCat, "Setting stop position for VideoTimestamp monitor: %12" PRId64 "\n", end);
        }
        if (m_pAudioPTSCorrector) {
            m_pAudioPTSCorrector->Reset();
            m_pAudioPTSCorrector->SetStopPosition(end, true);
            g_log.PrintA(1, kClipCat, "Setting stop position for AudioTimestamp monitor: %12" PRId64 "\n", end);
        }
    }
    return S_OK;
}

// Moves on to the next range and seeks there. Nothing happens without ranges or when the last one
// is current, so the caller can check IsLastSegment first to know that the clip is finished. A
// failed seek is logged by SetSourcePosition but not reported.
void CClipEntry::Proceed2NextSegment()
{
    if (m_Ranges.empty() || IsLastSegment())
        return;
    // A negative index means that no range has been started yet, so the first one is chosen.
    m_iCurrentSegment = m_iCurrentSegment < 0 ? 0 : m_iCurrentSegment + 1;
    const tagFrameRange& r = m_Ranges[m_iCurrentSegment];
    g_log.PrintA(1, kClipCat, "Next segment: %12" PRId64 " - %12" PRId64 "\n", r.llFirst, r.llLast);
    // Both limits and the filters' reset must be done before SetSourcePosition, which reads
    // m_tStart and m_tStop.
    m_tStart = r.llFirst * 10;
    m_tStop = r.llLast * 10;
    ResetTimestampFilters();
    SetSourcePosition(0);
}

// Takes the position within the current range from the first source available: the frame-rate
// transformer, the audio corrector, a transcoding reader, then the graph itself. The lengths of
// the ranges already played are added, which puts it on the same time line that SetPosition takes.
// If no source answers, only that sum is returned.
int64_t CClipEntry::GetCurrentPos()
{
    int64_t position = 0;
    if (m_pFpsFilter) {
        position = m_pFpsFilter->GetLastStopTime();
    } else if (m_pAudioPTSCorrector) {
        position = m_pAudioPTSCorrector->GetLastStopTime();
    } else if (ReaderProgress(&position)) {
        // A transcoding reader tells how far its input is.
    } else if (m_pGraph) {
        LONGLONG current = 0;
        ComPtr<IMediaSeeking> seeking;
        if (SUCCEEDED(m_pGraph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking))) &&
            SUCCEEDED(seeking->GetCurrentPosition(&current)))
            position = current;
    }
    return position + GetSegmentsDurationBefore();
}

// Asks the video filter behind each mapped stream for the transcoder interface and uses the first
// one with valid progress. Example: 30 of 120 with a selected length of 8000000 gives 0.25 x
// 80000000 = 20000000. *position is written only when the method returns true.
bool CClipEntry::ReaderProgress(int64_t* position)
{
    if (!m_pInput)
        return false;
    const auto& files = m_pInput->GetSrcFiles();
    for (size_t i = 0; i < files.size() && i < m_DSReaders.size(); ++i) {
        if (!m_DSReaders[i])
            continue;
        for (int32_t m = 0; m < files[i]->GetMappedStreamCount(); ++m) {
            IBaseFilter* filter = m_DSReaders[i]->GetVideoFilter(files[i]->GetMappedStream(m));
            ComPtr<IMPG2Transcoder> progress;
            if (!filter || FAILED(filter->QueryInterface(IID_IMPG2Transcoder, reinterpret_cast<void**>(&progress))))
                continue;
            LONGLONG current = 0, total = 0;
            // A total of zero or less would make the share below meaningless or divide by zero, so
            // such a filter is passed over and the search goes on.
            if (FAILED(progress->GetProgress(&current, &total)) || total <= 0)
                continue;
            // The share of the input taken, applied to the input's selected length.
            const double share = std::min(1.0, double(current) / double(total));
            *position = int64_t(share * double(m_pInput->GetSelectedLength() * 10));
            return true;
        }
    }
    return false;
}

HRESULT CClipEntry::RunGraph()
{
    g_log.PrintA(1, kClipCat, "SourceGraph started running ... \n");
    return _RunGraphControl();
}

HRESULT CClipEntry::_RunGraphControl()
{
    constexpr const char* function = "bnx::CClipEntry::_RunGraphControl";
    if (!m_pGraph)
        return VFW_E_WRONG_STATE;
    ComPtr<IMediaControl> control;
    HRESULT hr = m_pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    if (SUCCEEDED(hr))
        hr = control->Run();
    if (FAILED(hr)) {
        LOG_ERROR_AT(kClipCat, function, "pMC->Run()", hr, kClipSource);
        return hr;
    }
    // S_FALSE from Run means that the change to the running state has begun but is not complete,
    // so the state has to be polled before streaming can be relied on.
    if (hr == S_FALSE) {
        g_log.PrintA(1, kClipCat, "... Waiting for the completion of state transition ...\n");
        // Polled for at most 30 s: a graph that never completes its transition is a failure.
        constexpr int kRounds = 30;
        OAFilterState state = 0;
        for (int i = 0; i < kRounds; ++i) {
            // Each call waits up to 1000 ms for the transition, so the loop needs no sleep of its
            // own.
            hr = control->GetState(1000, &state);
            if (hr != VFW_S_STATE_INTERMEDIATE)
                break;
        }
        // VFW_S_STATE_INTERMEDIATE is a success code that FAILED would let through, so it needs
        // its own test and is turned into a real error.
        if (hr == VFW_S_STATE_INTERMEDIATE) {
            LOG_ERROR_AT(kClipCat, function, "pMC->GetState(1000, &state)", hr, kClipSource);
            return VFW_E_TIMEOUT;
        }
        if (FAILED(hr)) {
            LOG_ERROR_AT(kClipCat, function, "pMC->GetState(1000, &state)", hr, kClipSource);
            return hr;
        }
        g_log.PrintA(1, kClipCat, "... Waiting for the completion of state transition done.\n");
    }
    return S_OK;
}

// Also called by the destructor, which needs the stop to have been tried before it releases
// readers and pins. The error is logged here and returned as well.
HRESULT CClipEntry::StopGraph()
{
    constexpr const char* function = "bnx::CClipEntry::StopGraph";
    if (!m_pGraph)
        return VFW_E_WRONG_STATE;
    ComPtr<IMediaControl> control;
    HRESULT hr = m_pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    if (SUCCEEDED(hr))
        hr = control->Stop();
    if (FAILED(hr))
        LOG_ERROR_AT(kClipCat, function, "pMC->Stop()", hr, kClipSource);
    return hr;
}

// The length in 100 ns units: the full input when the clip was created with wholeInput, otherwise
// the sum of what is selected. Returns 0 before Create has set the input.
int64_t CClipEntry::GetDuration() const
{
    if (!m_pInput)
        return 0;
    return (m_bWholeInput ? m_pInput->GetDuration() : m_pInput->GetSelectedLength()) * 10;
}

// True without ranges, since the whole input is then a single segment. The size is cast to int so
// that a negative m_iCurrentSegment is compared as a signed number.
bool CClipEntry::IsLastSegment() const
{
    return m_Ranges.empty() || m_iCurrentSegment == static_cast<int>(m_Ranges.size()) - 1;
}

// The last value of a range counts as part of it, hence the extra 10 per range. Example: 0 to
// 999999 gives 9999990 + 10 = 10000000, exactly one second. A negative current segment gives 0.
int64_t CClipEntry::GetSegmentsDurationBefore() const
{
    int64_t sum = 0;
    for (int i = 0; i < m_iCurrentSegment && i < static_cast<int>(m_Ranges.size()); ++i)
        sum += (m_Ranges[i].llLast - m_Ranges[i].llFirst) * 10 + 10;
    return sum;
}

// May be called before or after the resizer exists. Without one, the ratio is only stored and
// marked as pending, and AddResizeFilter picks it up when it builds the chain.
void CClipEntry::SetSourceAspectRatio(double ratio)
{
    m_dSourceAspectRatio = ratio;
    if (m_pBNXResizeFilter)
        m_pBNXResizeFilter->SetSourceAspectRatio(ratio);
    else
        m_bAspectPending = true;
}

// Passes the switch on to whichever timestamp filters exist. The graph's own state does not
// change; stopping it is StopGraph's work.
void CClipEntry::StopProcessing(bool stop)
{
    if (m_pFpsFilter)
        m_pFpsFilter->SetProcessingStopped(stop);
    if (m_pAudioPTSCorrector)
        m_pAudioPTSCorrector->SetProcessingStopped(stop);
}

} // namespace bnx
