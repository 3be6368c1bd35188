// The conversion road of the media editor: the writer graph, the passes, the audio scan, and
// what a failed or aborted job leaves behind (nothing it started).
#include "graphs/DShowMediaEditor.h"
#include "graphs/DShowMediaEditorPrivate.h"

#include "engine/dshow/DSWriter.h"
#include "engine/dshow/GraphUtils.h"
#include "engine/model/AVEngine.h"
#include "engine/model/AVFormat.h"
#include "engine/model/AVWriter.h"
#include "engine/model/ConversionJob.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/EngineFactoryInterface.h"
#include "engine/model/FilterParamSets.h"
#include "engine/model/StreamInfo.h"
#include "foundation/log/ErrorLine.h"
#include "graphs/AudioAmplifier.h"
#include "graphs/GenDShowMuxer.h"
#include "graphs/GraphDiagnostics.h"
#include "graphs/ResampleCompensatorA.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace bnx {

using namespace platform::com;
using namespace platform::dshow;
using namespace media_editor;

namespace {

int32_t AudioRateOf(const CBasicAudioInfo* info)
{
    return info ? info->iSampleRate : 0;
}

} // namespace

// The answer depends on the format id and, for MP4 and WMV, on the pass too: of two passes, pass 0
// gives true and pass 1 gives false, and a single-pass job gives false. An id that is not listed
// gives false.
bool StopClosesConversion(int32_t formatId, int32_t curPass, int32_t passCount)
{
    switch (formatId) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8:
    case FORMAT_ID_MP3: case FORMAT_ID_SDVIDEO: case FORMAT_ID_AVI: case FORMAT_ID_MATROSKA: case FORMAT_ID_OGM:
    case FORMAT_ID_PLAYYAN_ASF: case FORMAT_ID_OGG_AUDIO: case FORMAT_ID_DIVX: case FORMAT_ID_DMF:
        return true;
    case FORMAT_ID_MP4:
    case FORMAT_ID_WMV:
        // Their first pass of two only measures; the writer ends itself once it writes.
        return curPass == 0 && passCount > 1;
    default:
        return false;
    }
}

void CDShowMediaEditor::SetProgress(int32_t pass, float progress)
{
    // Writers report from their own threads; the job outlives every writer of it (Close
    // destroys the writers before it lets go of the job).
    if (CConversionJob* job = m_pJob)
        job->SetProgress(pass, progress);
}

// The first stamp of a path wins. CreateWriterGraph() calls this before the writer exists and
// again, through RememberDestinations(), after it was made; a second stamp would take the writer's
// fresh file for one that was there before, and DeleteStartedDestinations() would then leave it on
// disk.
void CDShowMediaEditor::RememberFile(const std::string& path)
{
    if (path.empty())
        return;
    for (const FileBefore& f : m_FilesBefore)
        if (f.path == path)
            return;
    m_FilesBefore.push_back(FileBefore{path, StampOf(path)});
    m_StartedFiles.push_back(path);
}

// Only a CDSWriter can name its files; for other writers the cast gives null and just the
// destination name remembered before their creation counts.
void CDShowMediaEditor::RememberDestinations(CAVWriter* writer)
{
    if (auto* ds = dynamic_cast<CDSWriter*>(writer))
        for (const std::string& name : ds->GetDestinationFiles())
            RememberFile(name);
}

void CDShowMediaEditor::DeleteStartedDestinations()
{
    // Only what this job started goes: a file that was there before and that the job never
    // touched (same file, size and time) stays.
    for (const FileBefore& f : m_FilesBefore) {
        // A path with no file at the first stamp and a file now has changed, so it is deleted; so
        // is an old file that the job has overwritten. A path that has no file now is skipped.
        const FileStamp now = StampOf(f.path);
        if (!now.existed || now == f.stamp)
            continue;
        if (::unlink(f.path.c_str()) == 0)
            g_log.PrintA(1, kCat, "Destination file deleted: %s\n", f.path.c_str());
        else
            g_log.PrintA(0, kCat, "EXCEPTION: destination file %s not deleted (errno %d)\n", f.path.c_str(), errno);
    }
    // With the list empty, a second call deletes nothing.
    m_FilesBefore.clear();
}

// Ends the writers that CreateWriterGraph() began, last one first. Both places test for the same
// engine id, so BeginWriting() and EndWriting() stay paired. A failure is logged and the loop goes
// on, so one bad writer does not keep the others from ending.
void CDShowMediaEditor::EndWriting()
{
    constexpr const char* function = "bnx::CDShowMediaEditor::Close";
    // The index is unsigned, so it is tested before it is decremented: two writers give 1, then 0,
    // and an empty list never enters the loop.
    for (size_t i = m_Writers.size(); i-- > 0;) {
        CAVWriter* writer = m_Writers[i];
        if (writer && writer->GetEngineID() == ENGINE_ID_DSHOW) {
            const int32_t r = writer->EndWriting();
            if (r < 0)
                LOG_ERROR_AT(kCat, function, "m_Writers[i]->EndWriting()", r, kSource);
        }
    }
    // The generic muxers' faces go with their filters when the graph is freed.
    m_DSWriters.clear();
}

void CDShowMediaEditor::DestroyWriters()
{
    // After the graph let go of its filters: a generic muxer ends its writer's writing when it
    // is destroyed, so the writer must outlive it.
    for (CAVWriter* writer : m_Writers) {
        if (!writer)
            continue;
        // The link back to the editor is cut first, so the writer cannot reach the editor through
        // it while it is being destroyed.
        writer->SetEditor(nullptr);
        // A writer that has an engine must be destroyed by that engine; plain delete is for one
        // without.
        if (writer->m_pEngine)
            writer->m_pEngine->DestroyWriter(writer);
        else
            delete writer;
    }
    m_Writers.clear();
    m_DSWriters.clear();
    // These pins are held uncounted and live only as long as the writer's filters, so the records
    // are cleared here rather than released.
    for (auto& record : m_BridgeStreams)
        record.writerPin = nullptr;
    SafeRelease(m_pSmartTee);
}

// Builds what lies behind the clip's output pins: a null renderer for an audio scan, otherwise one
// writer per destination with its streams connected. An error returns at once and undoes little:
// writers made so far stay in m_Writers for DestroyWriters(), and m_szFailedStep names the step
// for the failures that set it. Conversion mode needs m_pJob to be set.
HRESULT CDShowMediaEditor::CreateWriterGraph(CClipEntry* clip, ICaptureGraphBuilder2* builder)
{
    constexpr const char* function = "bnx::CDShowMediaEditor::CreateRenderGraph";
    // The pin comes back uncounted, or null if the clip has none of that type; whoever hands it on
    // or releases it must take a reference first.
    auto firstPin = [&](int type) -> IPin* {
        for (IPin* pin : clip->GetOutputPins())
            if (GetPinType(pin) == type)
                return pin;
        return nullptr;
    };

    // A scan writes no file. The audio only has to flow through the clip to an end that discards
    // it, so that ReadAudioScanResult() can later ask the clip for what it measured.
    if (m_iWorkingMode == EDITOR_MODE_SCAN_AUDIO) {
        IPin* audio = firstPin(STREAM_TYPE_AUDIO);
        if (!audio) {
            LOG_ERROR_AT(kCat, function, "no audio output pin to scan", E_EDITOR_NO_STREAMS, kSource);
            return E_EDITOR_NO_STREAMS;
        }
        ComPtr<IBaseFilter> dummy;
        HRESULT hr = AddFilterByCLSID(m_pRenderGraph, CLSID_NullRenderer, "Dummy Renderer", &dummy);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kCat, function, "AddFilterByCLSID(m_pRenderGraph, CLSID_NullRenderer, ...)", hr, kSource);
            return hr;
        }
        hr = builder->RenderStream(nullptr, nullptr, audio, nullptr, dummy.Get());
        if (FAILED(hr))
            LOG_ERROR_AT(kCat, function, "pBuilder->RenderStream(NULL, NULL, pPin, NULL, pDummyRenderer)", hr, kSource);
        return hr;
    }

    if (!m_pEngineFactory)
        return E_POINTER;
    CSrcFile* audioFile = nullptr;
    const CSrcStream* sourceAudio = m_pInput ? m_pInput->FindStream(STREAM_TYPE_AUDIO, audioFile) : nullptr;
    // A source without audio, or without audio details, gives rate 0, which switches the gap
    // filler off further down.
    const int32_t sourceRate = AudioRateOf(sourceAudio ? sourceAudio->GetAudioInfo() : nullptr);

    for (const auto& destPtr : m_pJob->m_DestFiles) {
        CDestFile* dest = destPtr.get();
        // What was there before the writer made anything: the job deletes only what it started.
        RememberFile(dest->GetDestFileName());
        IDSWriter* face = nullptr;
        CAVWriter* writer = nullptr;
        HRESULT hr = m_pEngineFactory->CreateDShowWriter(dest, m_pRenderGraph, &face, &writer, 0);
        if (FAILED(hr) || !face || !writer) {
            // A success code with a missing pointer is turned into a failure, or the caller would
            // take the graph as built.
            if (SUCCEEDED(hr))
                hr = E_UNEXPECTED;
            LOG_ERROR_AT(kCat, function, "m_pEngineFactory->CreateDShowWriter(pDestFile, m_pRenderGraph, &pDSWriter, &pAVWriter)",
                         hr, kSource);
            m_szFailedStep = "making the writer";
            // This writer is not in m_Writers yet, so DestroyWriters() would not find it; it is
            // destroyed here by the same rule.
            if (writer) {
                if (writer->m_pEngine)
                    writer->m_pEngine->DestroyWriter(writer);
                else
                    delete writer;
            }
            return hr;
        }
        writer->SetEditor(this);
        // Both lists grow together, so the same index in m_Writers and m_DSWriters means the same
        // writer. It is entered before anything else can fail, which leaves its cleanup to
        // DestroyWriters().
        m_Writers.push_back(writer);
        m_DSWriters.push_back(face);
        RememberDestinations(writer);
        if (writer->GetEngineID() == ENGINE_ID_DSHOW) {
            const int32_t r = writer->BeginWriting();
            if (r < 0) {
                LOG_ERROR_AT(kCat, function, "pAVWriter->BeginWriting()", r, kSource);
                m_szFailedStep = "starting to write";
                return r;
            }
        }

        // External passes take precedence over internal ones: 2 external and 3 internal give mode
        // 1 with 2 passes. Mode 1 makes ConvGraphCompletionNotified() run the graph again from the
        // first clip, mode 0 makes it tell the writers to begin their next pass. With one pass the
        // mode is not read there.
        if (writer->m_iExternalPasses > 1) {
            m_pJob->m_iPassMode = 1;
            m_pJob->m_iPassCount = writer->m_iExternalPasses;
        } else if (writer->m_iInternalPasses > 1) {
            m_pJob->m_iPassMode = 0;
            m_pJob->m_iPassCount = writer->m_iInternalPasses;
        } else {
            m_pJob->m_iPassCount = 1;
        }

        const CDestStreamDef* audioDef = dest->FindStreamDef(STREAM_TYPE_AUDIO);
        const auto* destAudio = audioDef ? dynamic_cast<const CBasicAudioInfo*>(audioDef->GetEncoderParamSet()) : nullptr;
        const int32_t destRate = AudioRateOf(destAudio);
        const int32_t engine = writer->GetEngineID();

        // A stream that this destination does not want, or that the clip has no pin for, is
        // skipped and is no error.
        for (int i = 0; i < m_iStreamCount; ++i) {
            BridgeStream& record = m_BridgeStreams[i];
            CAVOutputStream* ost = writer->FindOutputStream(record.type);
            if (!ost)
                continue;
            IPin* pin = firstPin(record.type);
            if (!pin)
                continue;
            // The loop needs a reference of its own because ConnectPinChain() gets the pin by
            // address and may leave another one, or null, in it. The Release() after SetInputPin()
            // balances whichever pin is held by then.
            pin->AddRef();
            ComPtr<IBaseFilter> resampler;
            ComPtr<IBaseFilter> tee;
            bool gapFiller = false;
            if (record.type == STREAM_TYPE_AUDIO) {
                // The resampler joins the graph before the audio pin is connected, so that
                // connecting can make use of it; IsFilterConnected() shows afterwards whether it
                // did. Failing to add it does not stop the job.
                if (FAILED(AddFilterByCLSID(m_pRenderGraph, CLSID_ACMWrapper, "ACM Resampler for filter workaround",
                                            &resampler)))
                    resampler = nullptr;
                // Rates with different remainders by 8000 ask for the gap filler: 44100 leaves
                // 4100 and 48000 leaves 0, so that pair gets it, while 32000 to 48000 leaves 0 on
                // both sides and does not. An unknown rate (0) or one of the two excluded engines
                // rules it out.
                gapFiller = sourceRate > 0 && destRate > 0 && sourceRate % 8000 != destRate % 8000 &&
                            engine != ENGINE_ID_DSHOW && engine != ENGINE_ID_REALMEDIA;
            } else if (record.type == STREAM_TYPE_VIDEO && m_pJob->IsPreviewEnabled() && !dest->HasTranscodedStream()) {
                // The tee splits the video between writer and preview. If it cannot be made or
                // connected, only the preview is lost: the pin then goes to the writer directly.
                if (FAILED(AddFilterByCLSID(m_pRenderGraph, CLSID_SmartTee, "Smart Tee", &tee)) || !tee) {
                    g_log.PrintA(1, kCat, "EXCEPTION: Failed to create Smart Tee filter. Preview disabled!\n");
                    tee = nullptr;
                } else if (FAILED(ConnectPinChain(m_pRenderGraph, tee.Get(), &pin)) || !pin) {
                    g_log.PrintA(1, kCat, "EXCEPTION: Failed to create Smart Tee filter. Preview disabled!\n");
                    m_pRenderGraph->RemoveFilter(tee.Get());
                    tee = nullptr;
                    // The failed attempt may have used up the pin. The clip is asked again, and a
                    // new reference is taken to match the Release() below.
                    if (!pin) {
                        pin = firstPin(record.type);
                        pin->AddRef();
                    }
                }
            }
            IPin* writerPin = nullptr;
            hr = face->SetInputPin(ost, pin, &writerPin);
            pin->Release();
            // The generic muxer hands its pin out counted, the DirectShow writers do not; the
            // record keeps it uncounted either way (the pin lives as long as its filter).
            if (writerPin && AsGenericMuxer(face))
                writerPin->Release();
            if (FAILED(hr)) {
                LOG_ERROR_AT(kCat, function, "m_DSWriters[i]->SetInputPin(ost, pPin, &pEncoderInputPin)", hr, kSource);

                // The codec name only serves the message, which reads for example: connecting the
                // video stream (codec "name"). Without a codec the bracket is left out.
                std::string codec;
                if (auto* v = dynamic_cast<CDSVideoOutputStream*>(ost); v && v->m_pCodec)
                    v->m_pCodec->GetIntCodecName(codec);
                if (auto* a = dynamic_cast<CDSAudioOutputStream*>(ost); a && a->m_pCodec)
                    a->m_pCodec->GetIntCodecName(codec);
                m_szFailedStep = std::string("connecting the ") +
                                 (record.type == STREAM_TYPE_VIDEO ? "video" : "audio") + " stream" +
                                 (codec.empty() ? "" : " (codec \"" + codec + "\")");
                return hr;
            }
            record.writerPin = writerPin;   // the writer's, not counted

            if (tee) {
                // This has to follow SetInputPin(): once the writer has its pin, the output of the
                // tee that is still unconnected is the one for the preview.
                IPin* preview = nullptr;
                if (GetUnconnectedPin(tee.Get(), PINDIR_OUTPUT, &preview) == S_OK && preview) {
                    HRESULT shown;
                    if (m_bWindowless) {
                        IBaseFilter* renderer = nullptr;
                        shown = InitWindowlessVMR(m_wndVideo.GetSafeHwnd(), m_pRenderGraph, &renderer, &m_dwCurMonitor,
                                                  &m_bUsingVMR9);
                        // S_FALSE still counts as success in the test below, so a renderer that
                        // came with it is used, but the windowless mode is off from here on.
                        if (shown == S_FALSE)
                            m_bWindowless = false;
                        if (SUCCEEDED(shown) && renderer) {
                            shown = builder->RenderStream(nullptr, nullptr, preview, nullptr, renderer);
                            // Faces of an earlier renderer are released before the new one takes
                            // their place; the reference from InitWindowlessVMR() passes to
                            // m_pVMRRenderer.
                            SafeRelease(m_pQualProp);
                            SafeRelease(m_pVMRRenderer);
                            m_pVMRRenderer = renderer;
                            m_pVMRRenderer->QueryInterface(IID_IQualProp, reinterpret_cast<void**>(&m_pQualProp));
                        }
                    } else {
                        shown = m_pRenderGraph->Render(preview);
                    }
                    // The failure stays in its own variable and is only logged, so a conversion
                    // never fails for its preview.
                    if (FAILED(shown))
                        LOG_ERROR_AT(kCat, function, "preview of the Smart Tee", shown, kSource);
                    preview->Release();
                }
                SafeRelease(m_pSmartTee);
                // Detach() moves the reference into the member, which is why the old tee is
                // released first and no AddRef() follows.
                m_pSmartTee = tee.Detach();
            }

            if (resampler) {
                // A resampler that the connection did not use is taken out of the graph again. One
                // in use gets the compensator behind it if the rates call for it, and here a
                // failure does end the job.
                if (!IsFilterConnected(resampler.Get())) {
                    m_pRenderGraph->RemoveFilter(resampler.Get());
                } else if (gapFiller) {
                    hr = AddResampleCompensator(resampler.Get(), builder);
                    if (FAILED(hr))
                        return hr;
                }
            } else if (gapFiller) {
                g_log.PrintA(1, kCat, "EXCEPTION: no ACM resampler: the audio gaps stay unfilled\n");
            }
        }
    }
    return S_OK;
}

// Opens the link behind the resampler and closes it again with the compensator in between:
// resampler, compensator, then the filter that was connected before. It needs a resampler whose
// output is connected. After a failure past the disconnecting the link stays open, so the caller
// must give up on the graph.
HRESULT CDShowMediaEditor::AddResampleCompensator(IBaseFilter* resampler, ICaptureGraphBuilder2* builder)
{
    constexpr const char* function = "bnx::CDShowMediaEditor::CreateRenderGraph";
    ComPtr<IPin> out;
    HRESULT hr = GetPinAt(resampler, PINDIR_OUTPUT, &out);
    if (FAILED(hr) || !out) {
        LOG_ERROR_AT(kCat, function, "GetPinAt(pResampler, PINDIR_OUTPUT, &pPin)", FAILED(hr) ? hr : E_FAIL, kSource);
        return FAILED(hr) ? hr : E_FAIL;
    }
    ComPtr<IPin> downstream;
    hr = out->ConnectedTo(&downstream);
    if (FAILED(hr) || !downstream) {
        LOG_ERROR_AT(kCat, function, "pPin->ConnectedTo(&pDownstreamPin)", FAILED(hr) ? hr : E_FAIL, kSource);
        return FAILED(hr) ? hr : E_FAIL;
    }
    ComPtr<IBaseFilter> downstreamFilter;
    // Attach() takes over the reference that GetFilter() returned without adding one.
    downstreamFilter.Attach(GetFilter(downstream.Get()));
    if (!downstreamFilter)
        return E_FAIL;
    // Disconnecting works on one pin at a time, so both ends are done; a pin left connected could
    // not be joined to the compensator.
    m_pRenderGraph->Disconnect(out.Get());
    m_pRenderGraph->Disconnect(downstream.Get());
    HRESULT made = S_OK;
    auto* object = new (std::nothrow) CResampleCompensatorA("Resample Compensator", nullptr, &made);
    if (!object)
        return E_OUTOFMEMORY;
    ComPtr<IBaseFilter> compensator;
    // The counted face is fetched before the constructor's result is tested, so that an early
    // return releases the object through the ComPtr.
    object->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&compensator));
    if (FAILED(made))
        return made;
    hr = m_pRenderGraph->AddFilter(compensator.Get(), "Resample Compensator");
    if (SUCCEEDED(hr))
        hr = builder->RenderStream(nullptr, nullptr, out.Get(), compensator.Get(), downstreamFilter.Get());
    if (FAILED(hr)) {
        LOG_ERROR_AT(kCat, function, "pBuilder->RenderStream(NULL, NULL, pPin, pCompensator, pDownstream)", hr, kSource);
        return hr;
    }
    g_log.PrintA(1, kCat, "Resample Compensator added to the graph.\n");
    return S_OK;
}

// Routes the end of a run by working mode. Here and in the methods below, m_iResult 0 stands for
// success and 2 for failure, and the returned event tells the caller how things go on.
int CDShowMediaEditor::PassCompleted()
{
    switch (m_iWorkingMode) {
    case EDITOR_MODE_CONVERT:
        return ConvGraphCompletionNotified();
    case EDITOR_MODE_SCAN_AUDIO:
        return ContinueAfterScan();
    default:
        m_iResult = 0;
        return EDITOR_EVENT_FINISHED;
    }
}

// Only a conversion has destinations to delete, so the other modes just record the failure.
int CDShowMediaEditor::JobFailed()
{
    if (m_iWorkingMode == EDITOR_MODE_CONVERT)
        return FailJob();
    m_iResult = 2;
    return EDITOR_EVENT_FAILED;
}

int CDShowMediaEditor::ErrorAbortInConversion()
{
    // Only the first writer is asked. If its muxer has completed, the error is treated as a normal
    // end of the pass, so a further pass can still follow.
    if (IGenDShowMuxer* muxer = m_DSWriters.empty() ? nullptr : AsGenericMuxer(m_DSWriters.front());
        muxer && muxer->IsCompleted()) {
        g_log.PrintA(1, kCat, "EXCEPTION: muxing finished successfully, despite the error from other filters ---- error ignored!\n");
        return ConvGraphCompletionNotified();
    }
    // A writer of the QuickTime engine has its file complete only once its muxer completed
    // (checked above): an error before that, such as a source that fails part-way, leaves no
    // finished movie, so the job fails like any other and its file goes.
    if (!m_Writers.empty() && m_Writers.front()->GetEngineID() == ENGINE_ID_QUICKTIME)
        g_log.PrintA(1, kCat, "QuickTime writer: an error from other filters before muxing finished, the job fails\n");
    return FailJob();
}

// Ends the job after its last pass or starts the next one. Failures on the way are kept in
// m_hrLastError before FailJob() closes everything.
int CDShowMediaEditor::ConvGraphCompletionNotified()
{
    constexpr const char* function = "bnx::CDShowMediaEditor::ConvGraphCompletionNotified";
    if (!m_pJob)
        return EDITOR_EVENT_IGNORED;
    CConversionJob* job = m_pJob;
    // Passes count from 0: with two passes, pass 0 goes on below (0 is less than 1) and pass 1
    // ends the job. A count of 0 or 1 ends it at once.
    if (job->m_iPassCount < 2 || job->m_iCurPass >= job->m_iPassCount - 1) {
        // Set before Close(), which otherwise deletes the files the job started.
        m_bKeepDestinations = true;
        Close();
        m_iResult = 0;
        return EDITOR_EVENT_FINISHED;
    }
    HRESULT hr = StopAllGraphs();
    if (FAILED(hr)) {
        m_hrLastError = hr;
        return FailJob();
    }
    // The job hears of the new pass before GetCurConvPass() is asked for it below.
    job->SetProgress(job->m_iCurPass + 1, 0.0f);
    g_log.PrintA(1, kCat, "Conversion pass %d of %d completed\n", job->m_iCurPass, job->m_iPassCount);
    // External passes read the source again, so the clip list is rewound before Run(). For
    // internal passes the writers are told instead, and nothing is run here.
    if (job->m_iPassMode == 1) {
        m_itCurrent = m_Clips.begin();
        hr = Run();
        if (FAILED(hr)) {
            LOG_ERROR_AT(kCat, function, "Run()", hr, kSource);
            m_hrLastError = hr;
            return FailJob();
        }
        return EDITOR_EVENT_NEXT_PASS;
    }
    for (IDSWriter* writer : m_DSWriters) {
        hr = writer->BeginInternalPass(job->GetCurConvPass());
        if (FAILED(hr)) {
            LOG_ERROR_AT(kCat, function, "m_DSWriters[i]->BeginInternalPass(m_pJob->GetCurConvPass())", hr, kSource);
            m_hrLastError = hr;
            return FailJob();
        }
    }
    return EDITOR_EVENT_NEXT_PASS;
}

int CDShowMediaEditor::FailJob()
{
    g_log.PrintA(1, kCat, "Conversion job failed: every destination it started is deleted\n");
    Close();   // a job that did not finish deletes what it started
    m_iResult = 2;
    return EDITOR_EVENT_FAILED;
}

// Reaches the muxers through m_DSWriters, so it has an effect only before EndWriting() or
// DestroyWriters() clears that list.
void CDShowMediaEditor::SilenceGenericMuxer()
{
    for (IDSWriter* face : m_DSWriters)
        if (IGenDShowMuxer* muxer = AsGenericMuxer(face))
            muxer->SetSilent(true);
}

void CDShowMediaEditor::ReadAudioScanResult()
{
    if (!m_pScanResult || !m_pScanResult->m_bActive)
        return;   // read already
    CClipEntry* clip = GetFirstClip();
    // A missing clip is treated like a scan that failed. The test below is for S_OK exactly, so
    // S_FALSE also counts as nothing measured.
    const HRESULT hr = clip ? clip->GetAudioScanResult(m_pScanResult) : VFW_E_WRONG_STATE;
    if (hr != S_OK) {
        // Nothing measured (no scanner, or no sample reached it): the job goes on at gains of
        // 100 % and never asks for a scan again.
        ApplyAudioScanResult(AudioScanPeaks{}, m_pScanResult);
        g_log.PrintA(1, kCat, "Audio scan saw no samples: gains of 100%% set, the conversion goes on\n");
        return;
    }
    g_log.PrintA(1, kCat, "Audio scan result: left gain %d%%, right gain %d%%\n", m_pScanResult->m_iLeftGain,
                 m_pScanResult->m_iRightGain);
}

// Turns a finished scan into the conversion it was made for. The order matters: the result is read
// while the clip still exists, then the scan graph is closed, then the same job is opened again
// and run.
int CDShowMediaEditor::ContinueAfterScan()
{
    constexpr const char* function = "bnx::CDShowMediaEditor::ContinueAfterScan";
    // With no conversion waiting, the end of the run is the end of the work.
    if (!m_bScanPending) {
        m_iResult = 0;
        return EDITOR_EVENT_FINISHED;
    }
    m_bScanPending = false;
    // Copied because Close() lets go of the job and OpenJob() needs it afterwards.
    CConversionJob* job = m_pJob;
    ReadAudioScanResult();
    m_pScanResult = nullptr;
    Close();
    HRESULT hr = job ? OpenJob(job) : E_UNEXPECTED;
    if (SUCCEEDED(hr)) {
        hr = Run();
        if (FAILED(hr)) {
            LOG_ERROR_AT(kCat, function, "Run()", hr, kSource);
            Close();
        }
    }
    if (FAILED(hr)) {
        m_hrLastError = hr;
        m_iResult = 2;
        return EDITOR_EVENT_FAILED;
    }
    return EDITOR_EVENT_CONTINUE;
}

} // namespace bnx
