// The table of installed filters (InstalledFilters.h) and its registration.
#include "platform/dshow/FilterRegistry.h"
#include "platform/dshow/VendorInterfaces.h"
#include "platform/dshow/ffmpeg/Encoders.h"
#include "platform/dshow/ffmpeg/FileSniffer.h"
#include "platform/dshow/ffmpeg/Filters.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/dshow/ffmpeg/MpegFilters.h"
#include "platform/dshow/ffmpeg/SdVideoFilters.h"
#include "platform/dshow/ffmpeg/WriterFilters.h"

#include <mutex>

namespace platform::dshow {

namespace {

using namespace ffmpeg;

constexpr DWORD kRendererMerit = MERIT_PREFERRED + 1; // renderers before converters that accept the same types

std::vector<RegPinTypes> Types(const GUID& major, std::initializer_list<GUID> subtypes)
{
    std::vector<RegPinTypes> types;
    for (const GUID& s : subtypes)
        types.push_back({major, s});
    return types;
}

RegFilterPin In(std::vector<RegPinTypes> types)
{
    return RegFilterPin{false, std::move(types)};
}

RegFilterPin Out(std::vector<RegPinTypes> types)
{
    return RegFilterPin{true, std::move(types)};
}

const std::vector<RegPinTypes> kDecodedVideo =
    Types(MEDIATYPE_Video, {MEDIASUBTYPE_RGB32, MEDIASUBTYPE_YUY2, MEDIASUBTYPE_IYUV});
const std::vector<RegPinTypes> kPcm = Types(MEDIATYPE_Audio, {MEDIASUBTYPE_PCM});
const std::vector<RegPinTypes> kMpegAudio =
    Types(MEDIATYPE_Audio, {MEDIASUBTYPE_MPEG1Packet, MEDIASUBTYPE_MPEG1Payload, MEDIASUBTYPE_MPEG1AudioPayload,
                            MEDIASUBTYPE_MP3, MEDIASUBTYPE_MPEG2_AUDIO});

void AddSplitter(const SplitterKind& kind, DWORD merit)
{
    std::vector<RegPinTypes> inputs;
    for (const GUID& subtype : kind.subtypes)
        if (subtype != GUID_NULL) // a registered null subtype would match every stream
            inputs.push_back({MEDIATYPE_Stream, subtype});
    FilterRegistration r;
    r.clsid = kind.clsid;
    r.name = kind.name;
    r.merit = merit;
    r.pins = {In(inputs), Out({})};
    r.create = [kind](IUnknown* outer, HRESULT* phr) { return CreateSplitter(kind, outer, phr); };
    RegisterFilter(std::move(r));
}

void AddVideoDecoder(const DecoderKind& kind, DWORD merit, std::vector<RegPinTypes> inputs)
{
    FilterRegistration r;
    r.clsid = kind.clsid;
    r.name = kind.name;
    r.merit = merit;
    r.pins = {In(std::move(inputs)), Out(kDecodedVideo)};
    r.create = [kind](IUnknown* outer, HRESULT* phr) { return CreateVideoDecoder(kind, outer, phr); };
    RegisterFilter(std::move(r));
}

void AddAudioDecoder(const DecoderKind& kind, DWORD merit, std::vector<RegPinTypes> inputs, bool configurable = false)
{
    FilterRegistration r;
    r.clsid = kind.clsid;
    r.name = kind.name;
    r.merit = merit;
    r.pins = {In(std::move(inputs)), Out(kPcm)};
    r.create = [kind, configurable](IUnknown* outer, HRESULT* phr) {
        return CreateAudioDecoder(kind, configurable, outer, phr);
    };
    RegisterFilter(std::move(r));
}

void RegisterAll()
{
    // ---- sources ----
    {
        FilterRegistration r;
        r.clsid = CLSID_AsyncReader;
        r.name = "File Source (Async.)";
        r.merit = MERIT_NORMAL;
        r.pins = {Out({{MEDIATYPE_Stream, GUID_NULL}})};
        r.create = &CreateAsyncReader;
        // Claims the files that a splitter of this table reads; ASF files go to the ASF reader,
        // QuickTime and RealMedia files to their own engines.
        r.checkFile = [](const std::string& path) { return IsSplitterSubtype(SniffFile(path)); };
        RegisterFilter(std::move(r));
    }
    {
        FilterRegistration r;
        r.clsid = CLSID_WMAsfReader;
        r.name = "WM ASF Reader";
        r.merit = MERIT_NORMAL;
        r.pins = {Out({})};
        r.create = &CreateAsfReader;
        r.extensions = {".asf", ".wmv", ".wma", ".wm"};
        r.checkFile = [](const std::string& path) { return SniffFile(path) == MEDIASUBTYPE_Asf; };
        RegisterFilter(std::move(r));
    }

    // ---- splitters ----
    const std::vector<std::string> mpegFormats = {"mpeg", "mpegvideo", "mp3"};
    const std::vector<GUID> mpegSubtypes = {MEDIASUBTYPE_MPEG1System, MEDIASUBTYPE_MPEG1VideoCD, MEDIASUBTYPE_MPEG2_PROGRAM,
                                            MEDIASUBTYPE_MPEG1Video,  MEDIASUBTYPE_MPEG1Audio,    GUID_NULL};
    AddSplitter({CLSID_MainConceptMPEGSplitter, "MainConcept MPEG Splitter", mpegSubtypes, mpegFormats}, MERIT_NORMAL + 1);
    AddSplitter({CLSID_MPEG1Splitter,
                 "MPEG-1 Stream Splitter",
                 {MEDIASUBTYPE_MPEG1System, MEDIASUBTYPE_MPEG1VideoCD, MEDIASUBTYPE_MPEG1Video, MEDIASUBTYPE_MPEG1Audio},
                 mpegFormats},
                MERIT_NORMAL);
    AddSplitter({CLSID_MMSPLITTER, "MPEG-2 Splitter", mpegSubtypes, mpegFormats}, MERIT_DO_NOT_USE);
    AddSplitter({CLSID_AviSplitter, "AVI Splitter", {MEDIASUBTYPE_Avi}, {"avi"}}, MERIT_NORMAL);
    AddSplitter({CLSID_WAVEParser, "Wave Splitter", {MEDIASUBTYPE_WAVE}, {"wav"}}, MERIT_NORMAL);
    AddSplitter({CLSID_MatroskaSplitter, "Matroska Splitter", {MEDIASUBTYPE_Matroska}, {"matroska", "webm"}}, MERIT_NORMAL);
    AddSplitter({CLSID_OggDSSplitter, "Ogg Splitter", {MEDIASUBTYPE_Ogg}, {"ogg"}}, MERIT_NORMAL);
    AddSplitter({CLSID_FLVSplitter, "FLV Splitter", {MEDIASUBTYPE_FLV}, {"flv"}}, MERIT_NORMAL);
    AddSplitter({CLSID_DVSplitter, "DV Splitter", {MEDIASUBTYPE_DVStream}, {"dv"}}, MERIT_NORMAL);

    // ---- video decoders ----
    AddVideoDecoder({CLSID_FFmpegVideoDecoder, "FFmpeg Video Decoder", {}}, MERIT_PREFERRED,
                    Types(MEDIATYPE_Video, {GUID_NULL}));
    AddVideoDecoder({CLSID_ElecardMPEG2VideoDecoder,
                     "Elecard MPEG-2 Video Decoder",
                     {AV_CODEC_ID_MPEG1VIDEO, AV_CODEC_ID_MPEG2VIDEO},
                     false,
                     false},
                    MERIT_PREFERRED,
                    Types(MEDIATYPE_Video, {MEDIASUBTYPE_MPEG1Packet, MEDIASUBTYPE_MPEG1Payload, MEDIASUBTYPE_MPEG2_VIDEO}));
    AddVideoDecoder({CLSID_CMpegVideoCodec, "MPEG Video Decoder", {AV_CODEC_ID_MPEG1VIDEO}, false, false}, MERIT_NORMAL,
                    Types(MEDIATYPE_Video, {MEDIASUBTYPE_MPEG1Packet, MEDIASUBTYPE_MPEG1Payload}));
    AddVideoDecoder({CLSID_AVIDec, "AVI Decompressor", {}, true, true}, MERIT_NORMAL, Types(MEDIATYPE_Video, {GUID_NULL}));

    // ---- audio decoders ----
    AddAudioDecoder({CLSID_FFmpegAudioDecoder, "FFmpeg Audio Decoder", {}}, MERIT_PREFERRED,
                    Types(MEDIATYPE_Audio, {GUID_NULL}));
    AddAudioDecoder({CLSID_CMpegAudioCodec, "MPEG Audio Decoder", {AV_CODEC_ID_MP1, AV_CODEC_ID_MP2, AV_CODEC_ID_MP3}},
                    MERIT_NORMAL, kMpegAudio);
    {
        auto inputs = kMpegAudio;
        inputs.push_back({MEDIATYPE_Audio, MEDIASUBTYPE_DOLBY_AC3});
        inputs.push_back({MEDIATYPE_Audio, MEDIASUBTYPE_DVD_LPCM_AUDIO});
        AddAudioDecoder({CLSID_MainConceptMPEGAudioDecoder,
                         "MainConcept MPEG Audio Decoder",
                         {AV_CODEC_ID_MP1, AV_CODEC_ID_MP2, AV_CODEC_ID_MP3, AV_CODEC_ID_AC3, AV_CODEC_ID_PCM_DVD}},
                        MERIT_NORMAL, inputs);
        inputs.push_back({MEDIATYPE_Audio, FourCCMap(0x2000)});
        inputs.push_back({MEDIATYPE_Audio, FourCCMap(0x2001)}); // DTS
        AddAudioDecoder({CLSID_Ac3Filter,
                         "AC3Filter",
                         {AV_CODEC_ID_AC3, AV_CODEC_ID_EAC3, AV_CODEC_ID_DTS, AV_CODEC_ID_MP1, AV_CODEC_ID_MP2,
                          AV_CODEC_ID_MP3, AV_CODEC_ID_PCM_DVD}},
                        MERIT_NORMAL, inputs);
    }
    AddAudioDecoder({CLSID_MadFilterMPEGAudioDecoder,
                     "MADFilter MPEG Audio Decoder",
                     {AV_CODEC_ID_MP1, AV_CODEC_ID_MP2, AV_CODEC_ID_MP3}},
                    MERIT_NORMAL, kMpegAudio);
    AddAudioDecoder({CLSID_OggDSVorbisDec, "Vorbis Decoder", {AV_CODEC_ID_VORBIS}}, MERIT_NORMAL,
                    Types(MEDIATYPE_Audio, {MEDIASUBTYPE_Vorbis}));
    AddAudioDecoder({CLSID_ACMWrapper, "ACM Wrapper", {}}, MERIT_NORMAL, Types(MEDIATYPE_Audio, {GUID_NULL}), true);

    // ---- tee and renderers ----
    {
        FilterRegistration r;
        r.clsid = CLSID_SmartTee;
        r.name = "Smart Tee";
        r.merit = MERIT_DO_NOT_USE;
        r.pins = {In({}), Out({}), Out({})};
        r.create = &CreateSmartTee;
        RegisterFilter(std::move(r));
    }
    {
        // Picked by intelligent connect only for streams without a renderer of their own
        // (subtitles, data); any type when created by class id.
        FilterRegistration r;
        r.clsid = CLSID_NullRenderer;
        r.name = "Null Renderer";
        r.merit = MERIT_UNLIKELY;
        r.pins = {In({{MEDIATYPE_Subtitle, GUID_NULL}, {MEDIATYPE_Text, GUID_NULL}, {MEDIATYPE_StreamData, GUID_NULL}})};
        r.create = &CreateNullRenderer;
        RegisterFilter(std::move(r));
    }
    {
        FilterRegistration r;
        r.clsid = CLSID_VideoRenderer;
        r.name = "Video Renderer";
        r.merit = kRendererMerit;
        r.pins = {In(kDecodedVideo)};
        r.create = &CreateVideoRenderer;
        RegisterFilter(std::move(r));
    }
    for (bool nine : {false, true}) {
        // Added by class id only (the player's render graph): intelligent connect keeps
        // picking the plain renderer.
        FilterRegistration r;
        r.clsid = nine ? CLSID_VideoMixingRenderer9 : CLSID_VideoMixingRenderer;
        r.name = nine ? "Video Mixing Renderer 9" : "Video Mixing Renderer";
        r.merit = MERIT_DO_NOT_USE;
        r.pins = {In(Types(MEDIATYPE_Video, {MEDIASUBTYPE_RGB32, MEDIASUBTYPE_YUY2, MEDIASUBTYPE_IYUV, MEDIASUBTYPE_YV12}))};
        r.create = [nine](IUnknown* outer, HRESULT* phr) { return CreateVideoMixingRenderer(nine, outer, phr); };
        RegisterFilter(std::move(r));
    }
    {
        FilterRegistration r;
        r.clsid = CLSID_DSoundRender;
        r.name = "Default DirectSound Device";
        r.merit = kRendererMerit;
        r.categories = {CLSID_LegacyAmFilterCategory, CLSID_AudioRendererCategory};
        r.pins = {In(kPcm)};
        r.create = &CreateAudioRenderer;
        RegisterFilter(std::move(r));
    }

    // ---- compressors (their own categories only: intelligent connect never picks them) ----
    for (const VideoCompressorEntry& e : VideoCompressors()) {
        FilterRegistration r;
        r.clsid = e.kind.clsid;
        r.name = e.kind.name;
        r.merit = MERIT_DO_NOT_USE;
        r.categories = {CLSID_VideoCompressorCategory};
        r.kind = e.device;
        r.instanceName = e.instance;
        r.pins = {In(kDecodedVideo), Out({{MEDIATYPE_Video, FourCCMap(e.kind.fourcc)}})};
        const VideoEncoderKind kind = e.kind;
        r.create = [kind](IUnknown* outer, HRESULT* phr) { return CreateVideoEncoder(kind, outer, phr); };
        if (e.kind.clsid == CLSID_XvidEncoder)
            r.onInstallChange = &WriteXvidUninstallKey;
        RegisterFilter(std::move(r));
    }
    for (const AudioCompressorEntry& e : AudioCompressors()) {
        FilterRegistration r;
        r.clsid = e.kind.clsid;
        r.name = e.kind.name;
        r.merit = MERIT_DO_NOT_USE;
        r.categories = {CLSID_AudioCompressorCategory};
        r.kind = e.device;
        r.instanceName = e.instance;
        r.pins = {In(kPcm), Out({})};
        const AudioEncoderKind kind = e.kind;
        r.create = [kind](IUnknown* outer, HRESULT* phr) { return CreateAudioEncoder(kind, outer, phr); };
        RegisterFilter(std::move(r));
    }

    // ---- writers (by class id only: intelligent connect never picks them) ----
    {
        FilterRegistration r;
        r.clsid = CLSID_FileWriter;
        r.name = "File writer";
        r.merit = MERIT_DO_NOT_USE;
        r.pins = {In({{MEDIATYPE_Stream, GUID_NULL}})};
        r.create = [](IUnknown* outer, HRESULT* phr) { return CreateFileSink(SinkKind::FileWriter, outer, phr); };
        RegisterFilter(std::move(r));
    }
    {
        FilterRegistration r;
        r.clsid = CLSID_ESF;
        r.name = "File Sinker";
        r.merit = MERIT_DO_NOT_USE;
        r.pins = {In({})};
        r.create = [](IUnknown* outer, HRESULT* phr) { return CreateFileSink(SinkKind::FileSinker, outer, phr); };
        RegisterFilter(std::move(r));
    }
    const std::pair<MuxerKind, std::pair<const char*, GUID>> muxers[] = {
        {MuxerKind::Avi, {"AVI Mux", MEDIASUBTYPE_Avi}},
        {MuxerKind::Matroska, {"Matroska Muxer", MEDIASUBTYPE_Matroska}},
        {MuxerKind::Ogg, {"OggDS Multiplexer", MEDIASUBTYPE_Ogg}},
    };
    for (const auto& [kind, what] : muxers) {
        FilterRegistration r;
        r.clsid = kind == MuxerKind::Avi ? CLSID_AviDest : kind == MuxerKind::Matroska ? CLSID_MatroskaMuxer1009 : CLSID_OggDSMux;
        r.name = what.first;
        r.merit = MERIT_DO_NOT_USE;
        r.pins = {In({}), Out({{MEDIATYPE_Stream, what.second}})};
        const MuxerKind k = kind;
        r.create = [k](IUnknown* outer, HRESULT* phr) { return CreateMuxer(k, outer, phr); };
        RegisterFilter(std::move(r));
    }
    // ---- MPEG writing (by class id only) ----
    {
        FilterRegistration r;
        r.clsid = CLSID_EM2VE;
        r.name = "Elecard Video Encoder";
        r.merit = MERIT_DO_NOT_USE;
        r.pins = {In(Types(MEDIATYPE_Video, {MEDIASUBTYPE_IYUV, MEDIASUBTYPE_YV12, MEDIASUBTYPE_YUY2, MEDIASUBTYPE_RGB32})),
                  Out(Types(MEDIATYPE_Video, {MEDIASUBTYPE_MPEG1Payload, MEDIASUBTYPE_MPEG2_VIDEO}))};
        r.create = &CreateMpegVideoEncoder;
        RegisterFilter(std::move(r));
    }
    {
        FilterRegistration r;
        r.clsid = CLSID_EL2AudioEncoder;
        r.name = "Elecard Audio LAYER II Encoder";
        r.merit = MERIT_DO_NOT_USE;
        r.pins = {In(kPcm), Out(Types(MEDIATYPE_Audio, {MEDIASUBTYPE_MPEG1AudioPayload}))};
        r.create = &CreateLayer2Encoder;
        RegisterFilter(std::move(r));
    }
    for (MpegMuxerFace face : {MpegMuxerFace::File, MpegMuxerFace::Stream}) {
        FilterRegistration r;
        const bool file = face == MpegMuxerFace::File;
        r.clsid = file ? CLSID_MainConceptMPEGMuxer : ElMux_FilterID;
        r.name = file ? "MainConcept MPEG2 Multiplexer" : "MainConcept Multiplexer (Elecard)";
        r.merit = MERIT_DO_NOT_USE;
        if (file)
            r.pins = {In({})};
        else
            r.pins = {In({}), Out({{MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_PROGRAM}})};
        r.create = [face](IUnknown* outer, HRESULT* phr) { return CreateMpegMuxer(face, outer, phr); };
        RegisterFilter(std::move(r));
    }
    {
        FilterRegistration r;
        r.clsid = CLSID_Mpeg2VideoTranscoder;
        r.name = "MPEG-2 Video Transcoder";
        r.merit = MERIT_DO_NOT_USE;
        r.pins = {In(Types(MEDIATYPE_Video, {MEDIASUBTYPE_MPEG2_VIDEO})), Out(Types(MEDIATYPE_Video, {MEDIASUBTYPE_MPEG2_VIDEO}))};
        r.create = &CreateMpeg2Transcoder;
        RegisterFilter(std::move(r));
    }
    {
        FilterRegistration r;
        r.clsid = CLSID_Vantoli_DumpFilter;
        r.name = "File Dumper";
        r.merit = MERIT_DO_NOT_USE;
        r.pins = {In({})};
        r.create = [](IUnknown* outer, HRESULT* phr) { return CreateFileSink(SinkKind::FileDumper, outer, phr); };
        RegisterFilter(std::move(r));
    }
    {
        FilterRegistration r;
        r.clsid = CLSID_FLVEncoder;
        r.name = "Brennix FLV Encoder";
        r.merit = MERIT_DO_NOT_USE;
        r.pins = {In(kDecodedVideo), In(kPcm)};
        r.create = &CreateFlvEncoder;
        RegisterFilter(std::move(r));
    }
    // ---- the SD-Video package (by class id only) ----
    {
        FilterRegistration r;
        r.clsid = CLSID_MX_AsfMultiplexer;
        r.name = "SD-Video asf muxer";
        r.merit = MERIT_DO_NOT_USE;
        r.pins = {In({})};
        r.create = [](IUnknown* outer, HRESULT* phr) { return CreateMuxer(MuxerKind::SdVideoAsf, outer, phr); };
        RegisterFilter(std::move(r));
    }
    {
        FilterRegistration r;
        const VideoEncoderKind& kind = SdVideoMpeg4EncoderKind();
        r.clsid = kind.clsid;
        r.name = kind.name;
        r.merit = MERIT_DO_NOT_USE;
        r.pins = {In(kDecodedVideo), Out({{MEDIATYPE_Video, FourCCMap(kind.fourcc)}})};
        r.create = [](IUnknown* outer, HRESULT* phr) { return CreateVideoEncoder(SdVideoMpeg4EncoderKind(), outer, phr); };
        RegisterFilter(std::move(r));
    }
    {
        FilterRegistration r;
        const AudioEncoderKind& kind = SdVideoG726EncoderKind();
        r.clsid = kind.clsid;
        r.name = kind.name;
        r.merit = MERIT_DO_NOT_USE;
        r.pins = {In(kPcm), Out({{MEDIATYPE_Audio, FourCCMap(kind.formatTag)}})};
        r.create = [](IUnknown* outer, HRESULT* phr) { return CreateAudioEncoder(SdVideoG726EncoderKind(), outer, phr); };
        RegisterFilter(std::move(r));
    }
    // Put into a graph by the SD-Video format when a recording does not render otherwise.
    AddVideoDecoder({CLSID_PMPG4Dec, "SD-Video MPEG-4 Decoder", {AV_CODEC_ID_MPEG4}, false, false}, MERIT_DO_NOT_USE,
                    Types(MEDIATYPE_Video, {GUID_NULL}));
    AddAudioDecoder({CLSID_PG726Dec, "SD-Video G726 Decoder", {AV_CODEC_ID_ADPCM_G726}, false, false},
                    MERIT_DO_NOT_USE, Types(MEDIATYPE_Audio, {FourCCMap(0x0045)}));
    {
        // Its pins come from the profile it is configured with.
        FilterRegistration r;
        r.clsid = CLSID_WMAsfWriter;
        r.name = "WM ASF Writer";
        r.merit = MERIT_DO_NOT_USE;
        r.pins = {In(kDecodedVideo), In(kPcm)};
        r.create = &CreateAsfWriter;
        r.onInstallChange = &WriteWindowsMediaEncoderKey;
        RegisterFilter(std::move(r));
    }
}

// Programs link this library whole, so the table is in place before main().
struct InstalledFilterRegistrar {
    InstalledFilterRegistrar() { RegisterInstalledFilters(); }
};
const InstalledFilterRegistrar g_registrar;

} // namespace

void RegisterInstalledFilters()
{
    static std::once_flag once;
    std::call_once(once, &RegisterAll);
}

} // namespace platform::dshow
