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

// MERIT_PREFERRED is 0x800000, so the renderers stand at 0x800001, one above the decoders
// registered as preferred. Intelligent connect tries higher merits first, so RGB32 goes straight
// to the renderer and not through a decoder that is registered for any video subtype.
constexpr DWORD kRendererMerit = MERIT_PREFERRED + 1; // renderers before converters that accept the same types

// Builds one entry per subtype, all with the same major type. A GUID_NULL subtype is kept as it is
// and serves as a wildcard in the decoder rows below.
std::vector<RegPinTypes> Types(const GUID& major, std::initializer_list<GUID> subtypes)
{
    std::vector<RegPinTypes> types;
    for (const GUID& s : subtypes)
        types.push_back({major, s});
    return types;
}

// In and Out differ only in the first field, the output flag. Called with {}, either one still
// registers a pin, only without any media types.
RegFilterPin In(std::vector<RegPinTypes> types)
{
    return RegFilterPin{false, std::move(types)};
}

RegFilterPin Out(std::vector<RegPinTypes> types)
{
    return RegFilterPin{true, std::move(types)};
}

// Shared by the decoder outputs, most compressor inputs and the plain video renderer, so a subtype
// added here is announced by all of them. The list is only what gets registered; a filter's own
// CheckMediaType still decides, as CFrameRenderer does for these three subtypes.
const std::vector<RegPinTypes> kDecodedVideo =
    Types(MEDIATYPE_Video, {MEDIASUBTYPE_RGB32, MEDIASUBTYPE_YUY2, MEDIASUBTYPE_IYUV});
const std::vector<RegPinTypes> kPcm = Types(MEDIATYPE_Audio, {MEDIASUBTYPE_PCM});
// Used as it stands by the MPEG Audio Decoder and MADFilter rows, and as the start of the longer
// lists in InstalledFilterTable.
const std::vector<RegPinTypes> kMpegAudio =
    Types(MEDIATYPE_Audio, {MEDIASUBTYPE_MPEG1Packet, MEDIASUBTYPE_MPEG1Payload, MEDIASUBTYPE_MPEG1AudioPayload,
                            MEDIASUBTYPE_MP3, MEDIASUBTYPE_MPEG2_AUDIO});

// Turns a splitter description into a table row: one input pin with a MEDIATYPE_Stream entry per
// real subtype, and one output pin without types, because what comes out depends on the file. Only
// the registration is filtered; CreateSplitter gets the whole kind, a null subtype included.
FilterRegistration Splitter(const SplitterKind& kind, DWORD merit)
{
    std::vector<RegPinTypes> inputs;
    for (const GUID& subtype : kind.subtypes)
        if (subtype != GUID_NULL) // a registered null subtype would match every stream
            inputs.push_back({MEDIATYPE_Stream, subtype});
    // The lambda captures kind by value. The callers pass a temporary that is gone when the table
    // has been built, while the creator is stored in the registry and runs later; a reference
    // would dangle.
    return {.clsid = kind.clsid, .name = kind.name, .merit = merit, .pins = {In(inputs), Out({})},
            .create = [kind](IUnknown* outer, HRESULT* phr) { return CreateSplitter(kind, outer, phr); }};
}

// The inputs are what intelligent connect matches against, while the codec list inside kind goes
// to CreateVideoDecoder. The two are written separately in each row and have to be kept in step by
// hand, as in the MPEG Video Decoder row, where AV_CODEC_ID_MPEG1VIDEO stands beside the two
// MPEG-1 subtypes.
FilterRegistration VideoDecoder(const DecoderKind& kind, DWORD merit, std::vector<RegPinTypes> inputs)
{
    return {.clsid = kind.clsid, .name = kind.name, .merit = merit, .pins = {In(std::move(inputs)), Out(kDecodedVideo)},
            .create = [kind](IUnknown* outer, HRESULT* phr) { return CreateVideoDecoder(kind, outer, phr); }};
}

// The configurable flag is handed on to CreateAudioDecoder and is true only in the ACM Wrapper
// row. The output pin is registered as PCM, which is also the audio renderer's registered input,
// so the two can be joined directly.
FilterRegistration AudioDecoder(const DecoderKind& kind, DWORD merit, std::vector<RegPinTypes> inputs,
                                bool configurable = false)
{
    return {.clsid = kind.clsid, .name = kind.name, .merit = merit, .pins = {In(std::move(inputs)), Out(kPcm)},
            .create = [kind, configurable](IUnknown* outer, HRESULT* phr) {
                return CreateAudioDecoder(kind, configurable, outer, phr);
            }};
}

// Compressors get MERIT_DO_NOT_USE and a category of their own: a program finds them by listing
// the video compressor category, not by connecting pins.
FilterRegistration VideoCompressor(const VideoCompressorEntry& e)
{
    const VideoEncoderKind kind = e.kind;
    // The output subtype is made from the fourcc the DirectShow way: the code fills the first 32
    // bits of a fixed GUID, so different codes give different subtypes. The install hook is set
    // for the Xvid encoder alone and is null for the other entries.
    return {.clsid = kind.clsid, .name = kind.name, .merit = MERIT_DO_NOT_USE,
            .categories = {CLSID_VideoCompressorCategory}, .kind = e.device, .instanceName = e.instance,
            .pins = {In(kDecodedVideo), Out({{MEDIATYPE_Video, FourCCMap(kind.fourcc)}})},
            .create = [kind](IUnknown* outer, HRESULT* phr) { return CreateVideoEncoder(kind, outer, phr); },
            .onInstallChange = kind.clsid == CLSID_XvidEncoder ? &WriteXvidUninstallKey : nullptr};
}

// Same shape as VideoCompressor, except that the output pin is registered without types, where a
// video compressor names its one fourcc.
FilterRegistration AudioCompressor(const AudioCompressorEntry& e)
{
    const AudioEncoderKind kind = e.kind;
    return {.clsid = kind.clsid, .name = kind.name, .merit = MERIT_DO_NOT_USE,
            .categories = {CLSID_AudioCompressorCategory}, .kind = e.device, .instanceName = e.instance,
            .pins = {In(kPcm), Out({})},
            .create = [kind](IUnknown* outer, HRESULT* phr) { return CreateAudioEncoder(kind, outer, phr); }};
}

// The argument written is the stream subtype of the finished container. The File writer row takes
// MEDIATYPE_Stream with any subtype, so this output can go straight into it.
FilterRegistration Muxer(MuxerKind kind, REFCLSID clsid, const char* name, const GUID& written)
{
    return {.clsid = clsid, .name = name, .merit = MERIT_DO_NOT_USE, .pins = {In({}), Out({{MEDIATYPE_Stream, written}})},
            .create = [kind](IUnknown* outer, HRESULT* phr) { return CreateMuxer(kind, outer, phr); }};
}

// One multiplexer under two class ids. The File face registers only an input pin; the other face
// adds an MPEG-2 program stream output for a writer behind it. The face is captured so that
// CreateMpegMuxer makes the filter that fits the registered pins.
FilterRegistration MpegMuxer(MpegMuxerFace face)
{
    const bool file = face == MpegMuxerFace::File;
    FilterRegistration r{.clsid = file ? CLSID_MainConceptMPEGMuxer : ElMux_FilterID,
                         .name = file ? "MainConcept MPEG2 Multiplexer" : "MainConcept Multiplexer (Elecard)",
                         .merit = MERIT_DO_NOT_USE,
                         .create = [face](IUnknown* outer, HRESULT* phr) { return CreateMpegMuxer(face, outer, phr); }};
    if (file)
        r.pins = {In({})};
    else
        r.pins = {In({}), Out({{MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_PROGRAM}})};
    return r;
}

// The file writer, file sinker and file dumper rows all create through CreateFileSink. The
// captured kind tells them apart, since the creator's signature has no parameter for it.
platform::com::ClassCreator Sink(SinkKind kind)
{
    return [kind](IUnknown* outer, HRESULT* phr) { return CreateFileSink(kind, outer, phr); };
}

// The installed filters in the order they are registered (a later row of the same class id
// would replace an earlier one).
std::vector<FilterRegistration> InstalledFilterTable()
{
    // These are libavformat demuxer names: MPEG program streams, raw MPEG video and MPEG audio.
    // The three MPEG splitter rows share the list.
    const std::vector<std::string> mpegFormats = {"mpeg", "mpegvideo", "mp3"};
    // The closing GUID_NULL reaches CreateSplitter inside the kind but not the registry: of these
    // six subtypes Splitter registers five. The MPEG-1 Stream Splitter row spells out its own four
    // and has no null one.
    const std::vector<GUID> mpegSubtypes = {MEDIASUBTYPE_MPEG1System, MEDIASUBTYPE_MPEG1VideoCD, MEDIASUBTYPE_MPEG2_PROGRAM,
                                            MEDIASUBTYPE_MPEG1Video,  MEDIASUBTYPE_MPEG1Audio,    GUID_NULL};
    // Copied and not extended in place, since kMpegAudio also serves decoders that take MPEG audio
    // alone. Its five entries grow to seven here for the MainConcept audio decoder, and the second
    // copy grows to nine for AC3Filter.
    auto mpegAudioAc3Lpcm = kMpegAudio;
    mpegAudioAc3Lpcm.push_back({MEDIATYPE_Audio, MEDIASUBTYPE_DOLBY_AC3});
    mpegAudioAc3Lpcm.push_back({MEDIATYPE_Audio, MEDIASUBTYPE_DVD_LPCM_AUDIO});
    auto mpegAudioAc3LpcmDts = mpegAudioAc3Lpcm;
    // The argument is a wave format tag, not four characters. FourCCMap puts a 32-bit value in the
    // first field of the GUID, which is also how DirectShow forms the subtype of a format tag.
    mpegAudioAc3LpcmDts.push_back({MEDIATYPE_Audio, FourCCMap(0x2000)});
    mpegAudioAc3LpcmDts.push_back({MEDIATYPE_Audio, FourCCMap(0x2001)}); // DTS

    // Merit settles which of several fitting rows is tried first. An MPEG-1 system stream fits
    // three splitters: the MainConcept one at MERIT_NORMAL + 1 comes before the MPEG-1 Stream
    // Splitter at MERIT_NORMAL, and the MPEG-2 Splitter at MERIT_DO_NOT_USE is left out. Changing
    // a merit here therefore changes the filters a playback graph is built from.
    std::vector<FilterRegistration> table = {
        // ---- sources ----
        // Claims the files that a splitter of this table reads; ASF files go to the ASF reader,
        // QuickTime and RealMedia files to their own engines.
        {.clsid = CLSID_AsyncReader, .name = "File Source (Async.)", .merit = MERIT_NORMAL,
         .pins = {Out({{MEDIATYPE_Stream, GUID_NULL}})}, .create = &CreateAsyncReader,
         .checkFile = [](const std::string& path) { return IsSplitterSubtype(SniffFile(path)); }},
        {.clsid = CLSID_WMAsfReader, .name = "WM ASF Reader", .merit = MERIT_NORMAL, .pins = {Out({})},
         .create = &CreateAsfReader, .extensions = {".asf", ".wmv", ".wma", ".wm"},
         .checkFile = [](const std::string& path) { return SniffFile(path) == MEDIASUBTYPE_Asf; }},

        // ---- splitters ----
        Splitter({CLSID_MainConceptMPEGSplitter, "MainConcept MPEG Splitter", mpegSubtypes, mpegFormats}, MERIT_NORMAL + 1),
        Splitter({CLSID_MPEG1Splitter,
                  "MPEG-1 Stream Splitter",
                  {MEDIASUBTYPE_MPEG1System, MEDIASUBTYPE_MPEG1VideoCD, MEDIASUBTYPE_MPEG1Video, MEDIASUBTYPE_MPEG1Audio},
                  mpegFormats},
                 MERIT_NORMAL),
        Splitter({CLSID_MMSPLITTER, "MPEG-2 Splitter", mpegSubtypes, mpegFormats}, MERIT_DO_NOT_USE),
        Splitter({CLSID_AviSplitter, "AVI Splitter", {MEDIASUBTYPE_Avi}, {"avi"}}, MERIT_NORMAL),
        Splitter({CLSID_WAVEParser, "Wave Splitter", {MEDIASUBTYPE_WAVE}, {"wav"}}, MERIT_NORMAL),
        Splitter({CLSID_MatroskaSplitter, "Matroska Splitter", {MEDIASUBTYPE_Matroska}, {"matroska", "webm"}}, MERIT_NORMAL),
        Splitter({CLSID_OggDSSplitter, "Ogg Splitter", {MEDIASUBTYPE_Ogg}, {"ogg"}}, MERIT_NORMAL),
        Splitter({CLSID_FLVSplitter, "FLV Splitter", {MEDIASUBTYPE_FLV}, {"flv"}}, MERIT_NORMAL),
        Splitter({CLSID_DVSplitter, "DV Splitter", {MEDIASUBTYPE_DVStream}, {"dv"}}, MERIT_NORMAL),

        // ---- video decoders ----
        VideoDecoder({CLSID_FFmpegVideoDecoder, "FFmpeg Video Decoder", {}}, MERIT_PREFERRED,
                     Types(MEDIATYPE_Video, {GUID_NULL})),
        VideoDecoder({CLSID_ElecardMPEG2VideoDecoder,
                      "Elecard MPEG-2 Video Decoder",
                      {AV_CODEC_ID_MPEG1VIDEO, AV_CODEC_ID_MPEG2VIDEO},
                      false,
                      false},
                     MERIT_PREFERRED,
                     Types(MEDIATYPE_Video, {MEDIASUBTYPE_MPEG1Packet, MEDIASUBTYPE_MPEG1Payload, MEDIASUBTYPE_MPEG2_VIDEO})),
        VideoDecoder({CLSID_CMpegVideoCodec, "MPEG Video Decoder", {AV_CODEC_ID_MPEG1VIDEO}, false, false}, MERIT_NORMAL,
                     Types(MEDIATYPE_Video, {MEDIASUBTYPE_MPEG1Packet, MEDIASUBTYPE_MPEG1Payload})),
        VideoDecoder({CLSID_AVIDec, "AVI Decompressor", {}, true, true}, MERIT_NORMAL, Types(MEDIATYPE_Video, {GUID_NULL})),

        // ---- audio decoders ----
        AudioDecoder({CLSID_FFmpegAudioDecoder, "FFmpeg Audio Decoder", {}}, MERIT_PREFERRED,
                     Types(MEDIATYPE_Audio, {GUID_NULL})),
        AudioDecoder({CLSID_CMpegAudioCodec, "MPEG Audio Decoder", {AV_CODEC_ID_MP1, AV_CODEC_ID_MP2, AV_CODEC_ID_MP3}},
                     MERIT_NORMAL, kMpegAudio),
        AudioDecoder({CLSID_MainConceptMPEGAudioDecoder,
                      "MainConcept MPEG Audio Decoder",
                      {AV_CODEC_ID_MP1, AV_CODEC_ID_MP2, AV_CODEC_ID_MP3, AV_CODEC_ID_AC3, AV_CODEC_ID_PCM_DVD}},
                     MERIT_NORMAL, mpegAudioAc3Lpcm),
        AudioDecoder({CLSID_Ac3Filter,
                      "AC3Filter",
                      {AV_CODEC_ID_AC3, AV_CODEC_ID_EAC3, AV_CODEC_ID_DTS, AV_CODEC_ID_MP1, AV_CODEC_ID_MP2,
                       AV_CODEC_ID_MP3, AV_CODEC_ID_PCM_DVD}},
                     MERIT_NORMAL, mpegAudioAc3LpcmDts),
        AudioDecoder({CLSID_MadFilterMPEGAudioDecoder,
                      "MADFilter MPEG Audio Decoder",
                      {AV_CODEC_ID_MP1, AV_CODEC_ID_MP2, AV_CODEC_ID_MP3}},
                     MERIT_NORMAL, kMpegAudio),
        AudioDecoder({CLSID_OggDSVorbisDec, "Vorbis Decoder", {AV_CODEC_ID_VORBIS}}, MERIT_NORMAL,
                     Types(MEDIATYPE_Audio, {MEDIASUBTYPE_Vorbis})),
        AudioDecoder({CLSID_ACMWrapper, "ACM Wrapper", {}}, MERIT_NORMAL, Types(MEDIATYPE_Audio, {GUID_NULL}), true),

        // ---- tee and renderers ----
        {.clsid = CLSID_SmartTee, .name = "Smart Tee", .merit = MERIT_DO_NOT_USE, .pins = {In({}), Out({}), Out({})},
         .create = &CreateSmartTee},
        // Picked by intelligent connect only for streams without a renderer of their own
        // (subtitles, data); any type when created by class id.
        {.clsid = CLSID_NullRenderer, .name = "Null Renderer", .merit = MERIT_UNLIKELY,
         .pins = {In({{MEDIATYPE_Subtitle, GUID_NULL}, {MEDIATYPE_Text, GUID_NULL}, {MEDIATYPE_StreamData, GUID_NULL}})},
         .create = &CreateNullRenderer},
        {.clsid = CLSID_VideoRenderer, .name = "Video Renderer", .merit = kRendererMerit, .pins = {In(kDecodedVideo)},
         .create = &CreateVideoRenderer},
    };
    // Added by class id only (the player's render graph): intelligent connect keeps picking the
    // plain renderer.
    for (bool nine : {false, true})
        table.push_back(
            {.clsid = nine ? CLSID_VideoMixingRenderer9 : CLSID_VideoMixingRenderer,
             .name = nine ? "Video Mixing Renderer 9" : "Video Mixing Renderer",
             .merit = MERIT_DO_NOT_USE,
             .pins = {In(Types(MEDIATYPE_Video, {MEDIASUBTYPE_RGB32, MEDIASUBTYPE_YUY2, MEDIASUBTYPE_IYUV, MEDIASUBTYPE_YV12}))},
             .create = [nine](IUnknown* outer, HRESULT* phr) { return CreateVideoMixingRenderer(nine, outer, phr); }});
    // Registered in two categories: as an ordinary filter, so that intelligent connect can end an
    // audio branch with it, and as an audio renderer, so that it is found when the sound devices
    // are listed.
    table.push_back({.clsid = CLSID_DSoundRender, .name = "Default DirectSound Device", .merit = kRendererMerit,
                     .categories = {CLSID_LegacyAmFilterCategory, CLSID_AudioRendererCategory}, .pins = {In(kPcm)},
                     .create = &CreateAudioRenderer});

    // ---- compressors (their own categories only: intelligent connect never picks them) ----
    for (const VideoCompressorEntry& e : VideoCompressors())
        table.push_back(VideoCompressor(e));
    for (const AudioCompressorEntry& e : AudioCompressors())
        table.push_back(AudioCompressor(e));

    // ---- writers and the rest: by class id only (intelligent connect never picks them) ----
    const VideoEncoderKind& sdVideoMpeg4 = SdVideoMpeg4EncoderKind();
    // The two references only fill in the rows. The creators below ask for the kind again when a
    // filter is made, so the stored rows hold nothing that refers to this function's locals.
    const AudioEncoderKind& sdVideoG726 = SdVideoG726EncoderKind();
    // Every row here carries MERIT_DO_NOT_USE, also those made by the helper functions and the two
    // SD-Video decoders. A new row needs it too, or it would start to compete with the playback
    // filters above.
    std::vector<FilterRegistration> writers = {
        {.clsid = CLSID_FileWriter, .name = "File writer", .merit = MERIT_DO_NOT_USE,
         .pins = {In({{MEDIATYPE_Stream, GUID_NULL}})}, .create = Sink(SinkKind::FileWriter)},
        {.clsid = CLSID_ESF, .name = "File Sinker", .merit = MERIT_DO_NOT_USE, .pins = {In({})},
         .create = Sink(SinkKind::FileSinker)},
        Muxer(MuxerKind::Avi, CLSID_AviDest, "AVI Mux", MEDIASUBTYPE_Avi),
        Muxer(MuxerKind::Matroska, CLSID_MatroskaMuxer1009, "Matroska Muxer", MEDIASUBTYPE_Matroska),
        Muxer(MuxerKind::Ogg, CLSID_OggDSMux, "OggDS Multiplexer", MEDIASUBTYPE_Ogg),
        // ---- MPEG writing ----
        {.clsid = CLSID_EM2VE, .name = "Elecard Video Encoder", .merit = MERIT_DO_NOT_USE,
         .pins = {In(Types(MEDIATYPE_Video, {MEDIASUBTYPE_IYUV, MEDIASUBTYPE_YV12, MEDIASUBTYPE_YUY2, MEDIASUBTYPE_RGB32})),
                  Out(Types(MEDIATYPE_Video, {MEDIASUBTYPE_MPEG1Payload, MEDIASUBTYPE_MPEG2_VIDEO}))},
         .create = &CreateMpegVideoEncoder},
        {.clsid = CLSID_EL2AudioEncoder, .name = "Elecard Audio LAYER II Encoder", .merit = MERIT_DO_NOT_USE,
         .pins = {In(kPcm), Out(Types(MEDIATYPE_Audio, {MEDIASUBTYPE_MPEG1AudioPayload}))}, .create = &CreateLayer2Encoder},
        MpegMuxer(MpegMuxerFace::File),
        MpegMuxer(MpegMuxerFace::Stream),
        {.clsid = CLSID_Mpeg2VideoTranscoder, .name = "MPEG-2 Video Transcoder", .merit = MERIT_DO_NOT_USE,
         .pins = {In(Types(MEDIATYPE_Video, {MEDIASUBTYPE_MPEG2_VIDEO})), Out(Types(MEDIATYPE_Video, {MEDIASUBTYPE_MPEG2_VIDEO}))},
         .create = &CreateMpeg2Transcoder},
        {.clsid = CLSID_Vantoli_DumpFilter, .name = "File Dumper", .merit = MERIT_DO_NOT_USE, .pins = {In({})},
         .create = Sink(SinkKind::FileDumper)},
        {.clsid = CLSID_FLVEncoder, .name = "Brennix FLV Encoder", .merit = MERIT_DO_NOT_USE,
         .pins = {In(kDecodedVideo), In(kPcm)}, .create = &CreateFlvEncoder},
        // ---- the SD-Video package ----
        {.clsid = CLSID_MX_AsfMultiplexer, .name = "SD-Video asf muxer", .merit = MERIT_DO_NOT_USE, .pins = {In({})},
         .create = [](IUnknown* outer, HRESULT* phr) { return CreateMuxer(MuxerKind::SdVideoAsf, outer, phr); }},
        {.clsid = sdVideoMpeg4.clsid, .name = sdVideoMpeg4.name, .merit = MERIT_DO_NOT_USE,
         .pins = {In(kDecodedVideo), Out({{MEDIATYPE_Video, FourCCMap(sdVideoMpeg4.fourcc)}})},
         .create = [](IUnknown* outer, HRESULT* phr) { return CreateVideoEncoder(SdVideoMpeg4EncoderKind(), outer, phr); }},
        {.clsid = sdVideoG726.clsid, .name = sdVideoG726.name, .merit = MERIT_DO_NOT_USE,
         .pins = {In(kPcm), Out({{MEDIATYPE_Audio, FourCCMap(sdVideoG726.formatTag)}})},
         .create = [](IUnknown* outer, HRESULT* phr) { return CreateAudioEncoder(SdVideoG726EncoderKind(), outer, phr); }},
        // Put into a graph by the SD-Video format when a recording does not render otherwise.
        VideoDecoder({CLSID_PMPG4Dec, "SD-Video MPEG-4 Decoder", {AV_CODEC_ID_MPEG4}, false, false}, MERIT_DO_NOT_USE,
                     Types(MEDIATYPE_Video, {GUID_NULL})),
        AudioDecoder({CLSID_PG726Dec, "SD-Video G726 Decoder", {AV_CODEC_ID_ADPCM_G726}, false, false},
                     MERIT_DO_NOT_USE, Types(MEDIATYPE_Audio, {FourCCMap(0x0045)})),
        // Its pins come from the profile it is configured with.
        {.clsid = CLSID_WMAsfWriter, .name = "WM ASF Writer", .merit = MERIT_DO_NOT_USE,
         .pins = {In(kDecodedVideo), In(kPcm)}, .create = &CreateAsfWriter,
         .onInstallChange = &WriteWindowsMediaEncoderKey},
    };
    // Appended after the compressors, so in a clash of class ids the writer's row would win. The
    // rows are moved because the writers list is not used again, which saves copying their pin
    // lists and creators.
    for (FilterRegistration& r : writers)
        table.push_back(std::move(r));
    return table;
}

void RegisterAll()
{
    // The range-for keeps the returned vector alive until the loop ends, so its rows can be moved
    // out one by one.
    for (FilterRegistration& r : InstalledFilterTable())
        RegisterFilter(std::move(r));
}

// Programs link this library whole, so the table is in place before main().
struct InstalledFilterRegistrar {
    InstalledFilterRegistrar() { RegisterInstalledFilters(); }
};
// Has to stay below kDecodedVideo, kPcm and kMpegAudio. The statics of one source file are
// initialised from top to bottom, and this constructor builds the table from those vectors at
// once; placed above them it would read vectors that do not exist yet.
const InstalledFilterRegistrar g_registrar;

} // namespace

// Can be called again after the static registrar has run: only the first call does the work. A
// call from another thread in the meantime waits until the table is complete.
void RegisterInstalledFilters()
{
    // Constant-initialised, so the flag is usable even while other statics are still being set up.
    // If RegisterAll throws, the flag stays unset and the next call starts over from the first
    // row.
    static std::once_flag once;
    std::call_once(once, &RegisterAll);
}

} // namespace platform::dshow
