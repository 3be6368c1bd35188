/*
 * Builds the reading side of a DirectShow graph for MPEG sources: file reader, splitter, then a
 * decoder for the video and one for the audio. BuildSrcGraph drives the work: it loads the file,
 * lets AddMpegSplitter pick and connect a splitter from the types the reader reports, then joins
 * decoders to the splitter's pins. The decoder family comes from a process-wide setting that
 * AddMPEG2VidDecoder may first correct by probing what can be added. The audio decoder and the
 * filter names follow the same setting, so the video branch has to run before the audio branch.
 */
#include "engine/dshow/DSFormatMPG.h"

#include "engine/dshow/DSReader.h"
#include "engine/dshow/GraphUtils.h"
#include "engine/model/GenDShowEditorParams.h"
#include "foundation/log/ErrorLine.h"
#include "foundation/log/LogClient.h"
#include "platform/dshow/MediaType.h"
#include "platform/dshow/VendorInterfaces.h"
#include "platform/dshow/ffmpeg/FilterInterfaces.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/win/Folders.h"

#include <filesystem>

namespace bnx {

using namespace platform::com;
using namespace platform::dshow;

namespace {

constexpr int kMpgCategory = 55;
constexpr const char* kMpgSource = "DSFormatMPG";

// Fixes the log category and source name for this code. The expression argument is a string that
// describes the failed step; the call itself has already been made.
#define MPG_FAILED(function, expression, hr) LOG_ERROR_AT(kMpgCategory, function, expression, hr, kMpgSource)

// Where a maker has two decoders, ending in 6 and 5, the one ending in 6 is tried first and the
// other only when that fails.
constexpr CLSID CLSID_CyberLinkVideoSPDecoder6 = MakeGuid("8ACD52ED-9C2D-4008-9129-DCE955D86065");
constexpr CLSID CLSID_CyberLinkVideoSPDecoder5 = MakeGuid("9BC1B781-85E3-11D2-98D0-0080C84E9C39");
constexpr CLSID CLSID_BlazeVideoDecoder = MakeGuid("3C78B8E2-6C4D-11D1-ADE2-0000F8754B77");
constexpr CLSID CLSID_GPLMPEG2Decoder = MakeGuid("CE1B27BE-851B-45DD-AB26-44389A8F71B4");
constexpr CLSID CLSID_CyberLinkAudioDecoder6 = MakeGuid("284DC28A-4A7D-442C-BC2E-D7480556E4D8");
constexpr CLSID CLSID_CyberLinkAudioDecoder5 = MakeGuid("9BC1B780-85E3-11D2-98D0-0080C84E9C39");
constexpr CLSID CLSID_BlazeAudioDecoder = MakeGuid("3C78B8E2-6C4D-11D1-ADE2-0000F8754B88");

// The Elecard decoder's two module parameters (their meaning is the vendor's).
constexpr GUID kElecardParam1 = MakeGuid("9CF1A330-E72B-4A6D-BBE8-199595944546");
constexpr GUID kElecardParam2 = MakeGuid("9CF1A332-E72B-4A6D-BBE8-199595944546");
constexpr VARTYPE kVtUI4 = 19;

// The CyberLink decoder's DXVA configuration: slot 3 reads the mode, slot 4 sets it.
struct IDxvaConfig : IUnknown {
    static constexpr IID kIID = MakeGuid("FC8869C0-D263-49FE-BF43-4682BF7EA183");
    // IUnknown fills slots 0 to 2, so the order of these declarations puts GetDxvaMode in slot 3
    // and SetDxvaMode in slot 4. Swapping them or inserting a virtual before them would call the
    // wrong function in the decoder.
    virtual HRESULT GetDxvaMode(LONG* mode) = 0;
    virtual HRESULT SetDxvaMode(LONG mode) = 0;

protected:
    // Protected and not virtual: the object is given up through Release, not delete, and a virtual
    // destructor would add entries to the function table.
    ~IDxvaConfig() = default;
};
constexpr LONG FORCE_DXVA_MODE_NONE = 0;

// Reads the setting afresh on each call, so a correction made while the video decoder is added is
// already seen when the audio decoder is chosen.
int Choice() { return gDShowEditorParams.m_iMpeg2DecoderChoice.load(); }

} // namespace

// Choice 2 and any value outside 0 to 3 share the default name. The name is only the label in the
// graph; the class that is added is picked separately in AddMPEG2VidDecoder.
const char* CDSFormatMPG::GetMpeg2VideoDecName()
{
    switch (Choice()) {
    case 0: return "CyberLink MPEG2 Video Decoder";
    case 1: return "Blaze Video Decoder";
    case 3: return "GPL mpeg2 decoder";
    default: return "MainConcept MPEG-2 Video Decoder";
    }
}

// Choice 3 names a video decoder only, so for audio it falls to the default together with 2.
const char* CDSFormatMPG::GetMpeg2AudioDecName()
{
    switch (Choice()) {
    case 0: return "CyberLink MPEG2 Audio Decoder";
    case 1: return "Blaze Audio Decoder";
    default: return "MainConcept Audio Decoder";
    }
}

// Fails at the first required step that cannot be done and leaves the filters added so far in the
// graph. A stream that the splitter does not offer is skipped, so a file with only audio gets no
// video decoder, and the decoder choice is then not corrected either.
HRESULT CDSFormatMPG::BuildSrcGraph(const std::string& srcFile, IGraphBuilder* graph, IBaseFilter** ppSplitter)
{
    constexpr const char* fn = "bnx::CDSFormatMPG::BuildSrcGraph";
    if (IsURL(srcFile))
        return CDSFormat::BuildSrcGraph(srcFile, graph, ppSplitter);
    if (!graph || !ppSplitter)
        return E_POINTER;

    ComPtr<IBaseFilter> reader;
    HRESULT hr = AddFilterByCLSID(graph, CLSID_AsyncReader, "Source Filter", &reader);
    if (FAILED(hr)) {
        MPG_FAILED(fn, "AddFilterByCLSID(pGraph, CLSID_AsyncReader, L\"Source Filter\", &pReader)", hr);
        return hr;
    }
    ComPtr<IFileSourceFilter> source;
    hr = reader->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&source));
    if (FAILED(hr)) {
        MPG_FAILED(fn, "pReader->QueryInterface(IID_IFileSourceFilter, (void**)&pFileSource)", hr);
        return hr;
    }
    // The file must be loaded before the splitter is added, because AddMpegSplitter chooses by the
    // media types that the reader's output pin offers for this file.
    hr = source->Load(srcFile.c_str(), nullptr);
    if (FAILED(hr)) {
        MPG_FAILED(fn, "pFileSource->Load(szSrcFile, NULL)", hr);
        return hr;
    }
    hr = AddMpegSplitter(graph, reader.Get(), ppSplitter);
    if (FAILED(hr)) {
        MPG_FAILED(fn, "AddMpegSplitter(pGraph, pReader, ppSplitter)", hr);
        return hr;
    }
    // Borrowed pointer: the reference stays with the caller's ppSplitter.
    IBaseFilter* splitter = *ppSplitter;

    {
        ComPtr<IPin> videoPin;
        // Attach takes over the reference that the search returns without adding another; a null
        // result means that there is no such pin.
        videoPin.Attach(FindPinByMediaType(splitter, PINDIR_OUTPUT, true));
        if (videoPin) {
            ComPtr<IBaseFilter> decoder;
            hr = AddMPEG2VidDecoder(graph, &decoder);
            if (FAILED(hr)) {
                MPG_FAILED(fn, "AddMPEG2VidDecoder(pGraph, &pVideoDecoder)", hr);
                return hr;
            }
            ComPtr<IPin> decoderIn;
            decoderIn.Attach(GetPin(decoder.Get(), PINDIR_INPUT));
            hr = graph->Connect(videoPin.Get(), decoderIn.Get());
            if (FAILED(hr)) {
                MPG_FAILED(fn, "pGraph->Connect(pVideoPin, pDecoderInput)", hr);
                return hr;
            }
            // While probing, the decoder's output is rendered too, so that the graph is complete.
            // Otherwise the output stays open for whoever continues the graph. A failed render
            // does not stop the audio branch from being built.
            if (m_bProbing) {
                ComPtr<IPin> decoderOut;
                decoderOut.Attach(GetPin(decoder.Get(), PINDIR_OUTPUT));
                hr = graph->Render(decoderOut.Get());
            }
        }
    }
    {
        ComPtr<IPin> audioPin;
        audioPin.Attach(FindPinByMediaType(splitter, PINDIR_OUTPUT, false));
        if (audioPin) {
            ComPtr<IBaseFilter> decoder;
            hr = AddMPEG2AudDecoder(graph, &decoder);
            if (FAILED(hr)) {
                MPG_FAILED(fn, "AddMPEG2AudDecoder(pGraph, &pAudioDecoder)", hr);
                return hr;
            }
            ComPtr<IPin> decoderIn;
            decoderIn.Attach(GetPin(decoder.Get(), PINDIR_INPUT));
            hr = graph->Connect(audioPin.Get(), decoderIn.Get());
            if (FAILED(hr)) {
                // This decoder takes no MPEG audio from the splitter: the system decoder does.
                graph->RemoveFilter(decoder.Get());
                // Emptied after the filter has left the graph, so that the same pointer can
                // receive the replacement decoder.
                decoder.Release();
                hr = AddMPEG1AudDecoder(graph, &decoder);
                if (FAILED(hr)) {
                    MPG_FAILED(fn, "AddMPEG1AudDecoder(pGraph, &pAudioDecoder)", hr);
                    return hr;
                }
                decoderIn.Attach(GetPin(decoder.Get(), PINDIR_INPUT));
                hr = graph->Connect(audioPin.Get(), decoderIn.Get());
                if (FAILED(hr)) {
                    MPG_FAILED(fn, "pGraph->Connect(pAudioPin, pDecoderInput)", hr);
                    return hr;
                }
            }
            if (m_bProbing) {
                ComPtr<IPin> decoderOut;
                decoderOut.Attach(GetPin(decoder.Get(), PINDIR_OUTPUT));
                hr = graph->Render(decoderOut.Get());
            }
        }
    }
    // Outside probing this is a success code, since the failures above have already returned.
    // While probing it is the result of the last render, the audio one when both streams exist.
    return hr;
}

// Works in two stages: it walks the reader's media types until one is a known MPEG subtype and
// adds a splitter for it, then connects the reader to that splitter. On failure after the first
// stage the splitter stays in the graph and in ppSplitter.
HRESULT AddMpegSplitter(IGraphBuilder* graph, IBaseFilter* reader, IBaseFilter** ppSplitter)
{
    constexpr const char* fn = "bnx::AddMpegSplitter";
    if (!graph || !reader || !ppSplitter)
        return E_POINTER;
    *ppSplitter = nullptr;
    ComPtr<IPin> out;
    HRESULT hr = GetPinAt(reader, PINDIR_OUTPUT, &out);
    if (FAILED(hr)) {
        MPG_FAILED(fn, "GetPinAt(pReader, PINDIR_OUTPUT, &pOutPin)", hr);
        return hr;
    }
    // The pin has to be free before it can be joined to the splitter. The result is kept apart
    // from hr because a failure here is logged but does not end the work.
    HRESULT dhr = graph->Disconnect(out.Get());
    if (FAILED(dhr))
        MPG_FAILED(fn, "pGraph->Disconnect(pOutPin)", dhr);

    ComPtr<IEnumMediaTypes> types;
    hr = out->EnumMediaTypes(&types);
    if (FAILED(hr)) {
        MPG_FAILED(fn, "pOutPin->EnumMediaTypes(&pEnum)", hr);
        return hr;
    }
    hr = E_UNEXPECTED;
    AM_MEDIA_TYPE* mt = nullptr;
    while (types->Next(1, &mt, nullptr) == S_OK && mt) {
        // Copied out first, because DeleteMediaType frees the structure that holds it.
        const GUID subtype = mt->subtype;
        DeleteMediaType(mt);
        mt = nullptr;
        const bool system = subtype == MEDIASUBTYPE_MPEG1System || subtype == MEDIASUBTYPE_MPEG1VideoCD;
        // A null subtype counts as a match, so a reader that cannot name the stream type still
        // gets a splitter. For example, if the reader offers an unknown type and then
        // MPEG2_PROGRAM, the first round goes on with E_UNEXPECTED and the second adds the
        // splitter and leaves the loop.
        const bool program = subtype == MEDIASUBTYPE_MPEG2_PROGRAM || subtype == MEDIASUBTYPE_MPEG1Video ||
                             subtype == MEDIASUBTYPE_MPEG1Audio || subtype == GUID_NULL;
        if (!system && !program) {
            hr = E_UNEXPECTED;
            continue;
        }
        hr = AddFilterByCLSID(graph, CLSID_MainConceptMPEGSplitter, "Mainconcept MPEG Splitter", ppSplitter);
        if (FAILED(hr)) {
            g_log.PrintA(0, kMpgCategory, system ? " ^^^ Can not find MainConcept Splitter \n"
                                              : " ^^ Can not find MainConcept Splitter \n");
            // The second splitter is tried only when the first cannot be added. The system and
            // program cases differ in the log text alone.
            hr = AddFilterByCLSID(graph, CLSID_MPEG1Splitter, "MPEG-1 stream splitter", ppSplitter);
            if (FAILED(hr))
                g_log.PrintA(0, kMpgCategory,
                             system ? " ^^^ The alternative Mpeg1 splitter was not found either! > Install MainConcept "
                                      "Mpeg decoder \n"
                                    : " ^^ The alternative Mpeg1 splitter was not found either! > Install the Elecard "
                                      "MPEG-2 decoder package \n");
        }
        break;
    }
    if (FAILED(hr))
        return hr;

    // The capture builder finds the pins itself: with no category or type given, it connects the
    // reader's output to the splitter given as the sink.
    ComPtr<ICaptureGraphBuilder2> builder;
    hr = builder.CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER);
    if (SUCCEEDED(hr))
        hr = builder->SetFiltergraph(graph);
    if (FAILED(hr)) {
        MPG_FAILED(fn, "pBuilder->SetFiltergraph(pGraph)", hr);
        return hr;
    }
    hr = builder->RenderStream(nullptr, nullptr, reader, nullptr, *ppSplitter);
    if (FAILED(hr)) {
        MPG_FAILED(fn, "pBuilder->RenderStream(NULL, NULL, pReader, NULL, *ppSplitter)", hr);
        // Tried once more with the same arguments; only a second failure is returned.
        hr = builder->RenderStream(nullptr, nullptr, reader, nullptr, *ppSplitter);
        if (FAILED(hr)) {
            // A splitter the reader cannot feed has no streams to offer: report it.
            MPG_FAILED(fn, "pBuilder->RenderStream(NULL, NULL, pReader, NULL, *ppSplitter)", hr);
            return hr;
        }
    }
    return S_OK;
}

// Tries the candidates in table order, so the order is the preference when several are installed.
// With only the GPL decoder present, the Elecard entry fails, the next succeeds and the result is
// 3. Two entries give 2, because AddMPEG2VidDecoder handles both under its default case.
int DetectMpeg2VideoDecoder(IGraphBuilder* graph)
{
    struct Candidate {
        const CLSID* clsid;
        const char* name;
        int choice;
    };
    static const Candidate kCandidates[] = {
        {&CLSID_ElecardMPEG2VideoDecoder, "Elecard", 2}, {&CLSID_GPLMPEG2Decoder, "GPL mpeg2 decoder", 3},
        {&CLSID_BlazeVideoDecoder, "Test3", 1},         {&CLSID_CyberLinkVideoSPDecoder6, "test1", 0},
        {&CLSID_CyberLinkVideoSPDecoder5, "test2", 0},  {&CLSID_CMpegVideoCodec, "MPEG Video Decoder", 2},
    };
    for (const Candidate& c : kCandidates) {
        // This reference ends with the round; the graph keeps its own, which is why the filter
        // that was found stays there.
        ComPtr<IBaseFilter> filter;
        if (SUCCEEDED(AddFilterByCLSID(graph, *c.clsid, c.name, &filter)))
            return c.choice;
    }
    // The same number as the CyberLink choice, so when nothing was found AddMPEG2VidDecoder may
    // still go on to try those decoders and return their failure.
    return 0;
}

bool HasMpeg2DecoderFolder()
{
    std::filesystem::path folder = platform::win::ProgramFolder();
    // With an error code passed in, the file system calls do not throw; an error in the folder
    // test reads as no folder.
    std::error_code ec;
    if (folder.empty())
        folder = std::filesystem::current_path(ec);
    return std::filesystem::is_directory(folder / "MPEG2", ec);
}

// The result decides whether the decoder is accepted, since AddMPEG2VidDecoder returns it as its
// own: a decoder that lacks either interface or refuses the mode fails the video branch.
HRESULT ConfigCyberLinkVideoDecoder(IBaseFilter* decoder)
{
    constexpr const char* fn = "bnx::ConfigCyberLinkVideoDecoder";
    if (!decoder)
        return E_UNEXPECTED;
    ComPtr<IDxvaConfig> dxva;
    HRESULT hr = decoder->QueryInterface(IDxvaConfig::kIID, reinterpret_cast<void**>(&dxva));
    if (FAILED(hr)) {
        MPG_FAILED(fn, "pDecoder->QueryInterface(IID_IDxvaConfig, (void**)&pDxvaConfig)", hr);
        return hr;
    }
    hr = dxva->SetDxvaMode(FORCE_DXVA_MODE_NONE);
    if (FAILED(hr)) {
        MPG_FAILED(fn, "pDxvaConfig->SetDxvaMode(FORCE_DXVA_MODE_NONE)", hr);
        return hr;
    }
    ComPtr<IVideoSet> videoSet;
    hr = decoder->QueryInterface(IID_IVideoSet, reinterpret_cast<void**>(&videoSet));
    if (FAILED(hr)) {
        MPG_FAILED(fn, "pDecoder->QueryInterface(IID_IVideoSet, (void**)&pVideoSet)", hr);
        return hr;
    }
    // Read back for the log only. It starts at 0, so a read that leaves it unset is logged as
    // NONE.
    LONG mode = 0;
    dxva->GetDxvaMode(&mode);
    g_log.PrintA(0, kMpgCategory, "DxvaMode: 0x%x %s\n", unsigned(mode), mode == 1 ? "DXVA" : mode == 2 ? "DXSW" : "NONE");
    LONG videoMode = 0;
    hr = videoSet->GetVideoMode(&videoMode);
    if (SUCCEEDED(hr)) {
        g_log.PrintA(0, kMpgCategory, "VideoMode: 0x%x ", unsigned(videoMode));
        // The two bits are tested separately, so the log line can carry both texts, one or
        // neither.
        if (videoMode & 0x200)
            g_log.PrintA(0, kMpgCategory, "BOB deinterlaced");
        if (videoMode & 0x400)
            g_log.PrintA(0, kMpgCategory, "not deinterlaced");
        g_log.PrintA(0, kMpgCategory, "\n");
    }
    return hr;
}

// Settles the choice, then adds the matching decoder and configures it before BuildSrcGraph
// connects it. Choices 1 and 3 have a single candidate, while 0 and the default have a second to
// fall back on.
HRESULT CDSFormatMPG::AddMPEG2VidDecoder(IGraphBuilder* graph, IBaseFilter** ppDecoder)
{
    const int detected = DetectMpeg2VideoDecoder(graph);
    // The folder keeps the configured choice in force; without it the detected one replaces the
    // setting for the whole process. If the setting is 1 and detection gives 3, the GPL decoder is
    // added when there is no folder and the Blaze one when there is.
    if (!HasMpeg2DecoderFolder())
        gDShowEditorParams.SetMpeg2DecoderChoice(detected);
    // Fetched after the correction above, so that the label matches the decoder the switch adds.
    const char* name = GetMpeg2VideoDecName();
    HRESULT hr;
    switch (Choice()) {
    case 0:
        hr = AddFilterByCLSID(graph, CLSID_CyberLinkVideoSPDecoder6, name, ppDecoder);
        if (FAILED(hr))
            hr = AddFilterByCLSID(graph, CLSID_CyberLinkVideoSPDecoder5, name, ppDecoder);
        if (FAILED(hr))
            return hr;
        return ConfigCyberLinkVideoDecoder(*ppDecoder);
    case 1: return AddFilterByCLSID(graph, CLSID_BlazeVideoDecoder, name, ppDecoder);
    case 3: return AddFilterByCLSID(graph, CLSID_GPLMPEG2Decoder, name, ppDecoder);
    default: break;
    }
    hr = AddFilterByCLSID(graph, CLSID_ElecardMPEG2VideoDecoder, name, ppDecoder);
    if (FAILED(hr))
        return AddFilterByCLSID(graph, CLSID_CMpegVideoCodec, "MPEG Video Decoder", ppDecoder);
    ComPtr<IModuleConfig> config;
    if (FAILED((*ppDecoder)->QueryInterface(IID_IModuleConfig, reinterpret_cast<void**>(&config))))
        return hr;   // used as added
    // One VARIANT carries both values in turn, so its type is set once. The commit comes last and
    // its result is the method's.
    VARIANT value;
    value.vt = kVtUI4;
    value.lVal = 3;
    config->SetValue(&kElecardParam1, &value);
    value.lVal = 1;
    config->SetValue(&kElecardParam2, &value);
    VARIANT reason;
    return config->CommitChanges(&reason);
}

// Choices 0 and 1 stay with their own maker and return its failure. The others walk down a list
// and stop at the first decoder that can be added, so the order of the calls is the preference.
HRESULT CDSFormatMPG::AddMPEG2AudDecoder(IGraphBuilder* graph, IBaseFilter** ppDecoder)
{
    const char* name = GetMpeg2AudioDecName();
    HRESULT hr;
    switch (Choice()) {
    case 0:
        hr = AddFilterByCLSID(graph, CLSID_CyberLinkAudioDecoder6, name, ppDecoder);
        if (FAILED(hr))
            hr = AddFilterByCLSID(graph, CLSID_CyberLinkAudioDecoder5, name, ppDecoder);
        return hr;
    case 1: return AddFilterByCLSID(graph, CLSID_BlazeAudioDecoder, name, ppDecoder);
    default: break;
    }
    hr = AddFilterByCLSID(graph, CLSID_MainConceptMPEGAudioDecoder, "MainConcept MPEG Audio Decoder", ppDecoder);
    if (SUCCEEDED(hr))
        return hr;
    g_log.PrintA(0, kMpgCategory, " ^^^ Can not find MainConcept Audio Decoder, trying something else \n");
    hr = AddFilterByCLSID(graph, CLSID_Ac3Filter, "AC3Filter", ppDecoder);
    if (SUCCEEDED(hr))
        return hr;
    hr = AddFilterByCLSID(graph, CLSID_MadFilterMPEGAudioDecoder, "MADFilter MPEG Audio Decoder", ppDecoder);
    if (SUCCEEDED(hr))
        return hr;
    hr = AddFilterByCLSID(graph, CLSID_CMpegAudioCodec, "Gen-MPEG Audio Decoder", ppDecoder);
    if (SUCCEEDED(hr))
        return hr;
    g_log.PrintA(0, kMpgCategory, " ^^^ ALT1 generic Audio Decoder FAILED! \n");
    hr = AddFilterByCLSID(graph, CLSID_CMpegAudioCodec, "DX9 MPEG Audio Decoder", ppDecoder);
    if (FAILED(hr))
        g_log.PrintA(0, kMpgCategory, " ^^^ ALT2 Generic Audio Decoder FAILED too! ERROR \n");
    return hr;
}

// The replacement that BuildSrcGraph uses when the decoder from AddMPEG2AudDecoder was added but
// would not connect to the splitter's audio pin.
HRESULT CDSFormatMPG::AddMPEG1AudDecoder(IGraphBuilder* graph, IBaseFilter** ppDecoder)
{
    return AddFilterByCLSID(graph, CLSID_CMpegAudioCodec, "MPEG Audio Decoder", ppDecoder);
}

} // namespace bnx
