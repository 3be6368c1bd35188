#pragma once
// The filters that write MPEG program streams: the Elecard video encoder (mpeg1video and
// mpeg2video), the Elecard Layer II audio encoder (mp2), one MPEG multiplexer behind two faces,
// the file dumper, and the module configuration that the Elecard filters and the sink share.
// Every filter is an entry of the installed-filter table, added by class id only and switchable
// off like every other.
//
//   role                 name                                class id                    pins
//   video encoder        Elecard Video Encoder               CLSID_EM2VE                 in: uncompressed video;
//                                                                                        out: MPEG-1/2 video
//   audio encoder        Elecard Audio LAYER II Encoder      CLSID_EL2AudioEncoder       in: PCM; out: mp2
//   multiplexer (file)   MainConcept MPEG2 Multiplexer       CLSID_MainConceptMPEGMuxer  in: MPEG video, mp2,
//                                                                                        AC-3, PCM; no output
//   multiplexer (stream) MainConcept Multiplexer (Elecard)   ElMux_FilterID              same inputs; out:
//                                                                                        MPEG-2 program stream
//   elementary dumper    File Dumper                         CLSID_Vantoli_DumpFilter    in: any type
//
// Contract of the module configuration (IModuleConfig, FilterInterfaces.h)
// - Each filter knows a fixed set of parameter GUIDs and the VARIANT type of each: a GUID it
//   does not know, or a value of another type, gives E_INVALIDARG and changes nothing.
// - SetValue keeps the value as pending; CommitChanges makes the pending values current. The
//   filter reads the current values when it leaves the stopped state (and when it builds its
//   output type), so a change takes effect at the next run.
//
// Contract of the video encoder
// - Presets (EMC_PRESET): 0 MPEG-1, 1 VCD, 2 MPEG-2 (the default), 3 SVCD, 4 DVD. VCD and MPEG-1
//   give mpeg1video, the others mpeg2video. With a video format (EM2VE_VideoFormat: 1 PAL, 2
//   NTSC) the VCD, SVCD and DVD presets fix the picture size (352x288/352x240, 480x576/480x480,
//   720x576/720x480), the frame rate (25 or 30000/1001) and the rate buffer of the disc; the
//   pictures are scaled, and dropped or repeated by their times to reach the rate. Other
//   presets keep the input's size and rate (a video format alone sets the rate).
// - Bit rates (EMC_BITRATE_*, double, bit/s): mode 1 is a constant rate (minimum = maximum =
//   average), mode 0 a variable one between the minimum and the maximum.
// - EMC_GOP_LENGTH, EMC_GOP_BCOUNT, EM2VE_ClosedGOP_Interval (above 0: closed GOPs),
//   EM2VE_ME_Range, EM2VE_ME_Level (8 and above: rate-distortion macroblock decisions),
//   EM2VE_SCD (0: no scene-change I-frames), EM2VE_ProgSeq (1: progressive), EM2VE_ProgFrame
//   (0: interlaced pictures), EM2VE_TopFirst (1: top field first, 0: bottom field first) and
//   EMC_ASPECT_RATIO (MPEG-2: 1 square, 2 4:3, 3 16:9, 4 2.21:1; MPEG-1: the pixel aspect code
//   1..14) become the encoder's options.
// - EMC_BITRATE_PASS: 0 one pass; 1 first pass of two (statistics written); 2 second pass (the
//   first pass's statistics read). The statistics live in a file with a unique name in the
//   user's 0700 temporary folder; it is deleted when the second pass ends and when the filter
//   goes away, so no statistics file outlives the job.
//
// Contract of the Layer II encoder
// - EL2ENC_BITRATE_MPEG1 (VT_I4) is an index into 32, 48, 56, 64, 80, 96, 112, 128, 160, 192,
//   224, 256, 320, 384 kbit/s; EL2ENC_BITRATE_MPEG2 into 8, 16, 24, 32, 48, 56, 64, 80, 96, 112,
//   128, 144, 160 kbit/s. An index outside its table gives E_INVALIDARG. The input's rate and
//   channels are kept.
//
// Contract of the multiplexer
// - MPEG types (put_MuxMpegType / PutDefaultMuxerSettings): 0 MPEG-1 system stream, 1 VCD,
//   2 MPEG-2 program stream, 3 SVCD, 4 DVD, 5 MPEG-2 program stream; others give E_INVALIDARG.
//   PutDefaultMuxerSettings sets the type and the settings record of the type (the disc's
//   multiplex rate; 0 lets the multiplexer work it out).
// - The settings record (MuxerSettings) is 108 bytes; the multiplexer reads only the multiplex
//   rate in bit/s (word 10) and, when that is 0, the rate in units of 50 bytes/s (word 15).
// - Inputs: MPEG-1/2 video, MPEG audio, AC-3 and 16-bit PCM; PCM is carried as big-endian LPCM.
// - The file face writes the file named through IFileSinkFilter itself; the stream face
//   delivers the program stream on its output pin (start time = byte offset) to the sink. The
//   stream face's module configuration: ElMux_OutputParameter 1 makes a DVD program stream
//   (with the navigation packs that authoring fills in) whatever the MPEG type;
//   ElMux_Compatibility_PS is kept.
// - When every connected input has ended, the stream's end code is written, the file committed
//   and EC_COMPLETE sent. Stopping before that also writes the end code and keeps the file: a
//   stopped multiplexer never leaves a cut stream. A failure removes the file and raises
//   EC_ERRORABORT.
//
// Contract of the file dumper: IFileSinkFilter; the payloads are appended in arrival order,
// like the File Sinker (WriterFilters.h).
#include "platform/com/Moniker.h"
#include "platform/dshow/ffmpeg/FilterInterfaces.h"
#include "platform/dshow/ffmpeg/Filters.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::dshow {

inline constexpr CLSID CLSID_EM2VE = MakeGuid("00098205-76CC-497E-98A1-6EF10D0BF26C");
inline constexpr CLSID CLSID_EL2AudioEncoder = MakeGuid("15BEBB32-5BB5-42B6-B45A-BA49F78BA19F");
inline constexpr CLSID CLSID_MainConceptMPEGMuxer = MakeGuid("2BE4D180-6F2E-4B3A-B0BD-E880917238DC");
inline constexpr CLSID ElMux_FilterID = MakeGuid("CFD28198-115C-4606-BD64-27A7E0051D2A");
inline constexpr CLSID CLSID_Vantoli_DumpFilter = MakeGuid("729D6045-BD91-41C6-9652-78AD164E54DE");

// ---- parameters of the module configuration ----
inline constexpr GUID EMC_PRESET = MakeGuid("0D6239BD-E7DC-4DDB-AB8D-C21E8AFDA71C");
inline constexpr GUID EM2VE_VideoFormat = MakeGuid("E54F50CD-E336-4872-8710-34199CF72FFA");
inline constexpr GUID EMC_ASPECT_RATIO = MakeGuid("57B6D4ED-52D6-4099-9528-C10995465C00");
inline constexpr GUID EMC_BITRATE_MODE = MakeGuid("CD701824-5F65-4520-8DB0-26548212808C");
inline constexpr GUID EMC_BITRATE_AVG = MakeGuid("BDD50372-38E2-4A26-BA15-482B70EE136C");
inline constexpr GUID EMC_BITRATE_MAX = MakeGuid("51EB9A74-B317-4FBB-832B-CA5C2DAA193F");
inline constexpr GUID EMC_BITRATE_MIN = MakeGuid("38A26DF5-D04E-4931-BBC2-19097F812069");
inline constexpr GUID EMC_GOP_LENGTH = MakeGuid("72EE0B12-AF81-41C4-AAE9-BFB23725F554");
inline constexpr GUID EMC_GOP_BCOUNT = MakeGuid("3ADA1696-B94D-4D7E-B7BF-253D1103E835");
inline constexpr GUID EM2VE_ClosedGOP_Interval = MakeGuid("785F2F74-898E-4007-BEC1-90A3BD7DDF5E");
inline constexpr GUID EM2VE_ME_Range = MakeGuid("9EB2E1BD-945C-4B92-A5A2-894C7F6DBB37");
inline constexpr GUID EM2VE_ME_Level = MakeGuid("02ADCA1F-FE7D-4487-BEAD-40A1B34CBDFF");
inline constexpr GUID EM2VE_SCD = MakeGuid("4572677E-B5E5-4612-82FD-B48F44948403");
inline constexpr GUID EM2VE_ProgSeq = MakeGuid("C65C2BF0-9AAC-4A5C-B828-ACB5975C6308");
inline constexpr GUID EM2VE_ProgFrame = MakeGuid("937DD7FB-8D25-4754-8B80-5B14E1F399E2");
inline constexpr GUID EM2VE_TopFirst = MakeGuid("DD352ACE-3B61-4F63-BC6B-90A78EEF6158");
inline constexpr GUID EMC_BITRATE_PASS = MakeGuid("9078A811-26BC-4BA0-8AE7-6FC1CCF7D6D1");
inline constexpr GUID EL2ENC_BITRATE_MPEG1 = MakeGuid("43662000-6552-4F28-81C7-4227048B0A41");
inline constexpr GUID EL2ENC_BITRATE_MPEG2 = MakeGuid("43662001-6552-4F28-81C7-4227048B0A41");
inline constexpr GUID ElMux_Compatibility_PS = MakeGuid("6165514A-BF3D-40B3-BB2C-D97BA344850A");
inline constexpr GUID ElMux_OutputParameter = MakeGuid("6E7564E3-05FA-417A-AA8E-50E474537EC3");
inline constexpr GUID ESF_StreamType = MakeGuid("3EEB22F8-3D86-47D3-850B-B3E0B80C7D54");
inline constexpr GUID ESF_EnableOutput = MakeGuid("4CA841F8-9677-4D23-B0BC-D033BB96D8A4");

// The multiplexer's settings record: 27 words of 32 bits.
struct MuxerSettings {
    uint32_t words[27] = {};
    static constexpr size_t kMuxRate = 10;      // bit/s (byte offset 40)
    static constexpr size_t kMuxRate50 = 15;    // units of 50 bytes/s (byte offset 60)
};
static_assert(sizeof(MuxerSettings) == 108);
static_assert(offsetof(MuxerSettings, words) + MuxerSettings::kMuxRate * 4 == 40);
static_assert(MuxerSettings::kMuxRate50 * 4 == 60);

inline constexpr LONG MFSETTING_VIDEO_INPUT_BUFFERSIZE = 0x81;
inline constexpr LONG MFSETTING_AUDIO_INPUT_BUFFERSIZE = 0x82;

#define ZORVAN_MPEG_INTERFACE_END(Name) \
protected:                              \
    ~Name() = default;

struct IMpegMuxerConfig : IUnknown {
    static constexpr IID kIID = MakeGuid("2BE4D153-6F2E-4B3A-B0BD-E880917238DC");
    virtual HRESULT put_MuxMpegType(LONG type) = 0;
    virtual HRESULT PutDefaultMuxerSettings(LONG type) = 0;
    virtual HRESULT get_MuxerSettings(MuxerSettings* settings) = 0;
    virtual HRESULT put_MuxerSettings(const MuxerSettings* settings) = 0;
    ZORVAN_MPEG_INTERFACE_END(IMpegMuxerConfig)
};

struct IMuxerFilterConfig : IUnknown {
    static constexpr IID kIID = MakeGuid("2BE4D156-6F2E-4B3A-B0BD-E880917238DC");
    // MFSETTING_*_INPUT_BUFFERSIZE in kilobytes (above 0); other ids give E_INVALIDARG.
    virtual HRESULT put_MuxerFilterSetting(LONG id, LONG value) = 0;
    virtual HRESULT get_MuxerFilterSetting(LONG id, LONG* value) = 0;
    ZORVAN_MPEG_INTERFACE_END(IMuxerFilterConfig)
};

#undef ZORVAN_MPEG_INTERFACE_END
inline constexpr IID IID_IMpegMuxerConfig = IMpegMuxerConfig::kIID;
inline constexpr IID IID_IMuxerFilterConfig = IMuxerFilterConfig::kIID;

} // namespace platform::dshow

namespace platform::dshow::ffmpeg {

// The module configuration of one filter (see above), a part of the filter counted with it.
class CModuleParams final : public CUnknown, public IModuleConfig {
public:
    struct Known {
        GUID id;
        platform::com::VARTYPE vt;
    };
    CModuleParams(IUnknown* owner, std::vector<Known> known);
    DECLARE_IUNKNOWN

    HRESULT Slot3() override { return E_NOTIMPL; }
    HRESULT Slot4() override { return E_NOTIMPL; }
    HRESULT Slot5() override { return E_NOTIMPL; }
    HRESULT Slot6() override { return E_NOTIMPL; }
    HRESULT Slot7() override { return E_NOTIMPL; }
    HRESULT SetValue(const GUID* parameter, const platform::com::VARIANT* value) override;
    HRESULT GetValue(const GUID* parameter, platform::com::VARIANT* value) override;
    HRESULT Slot10() override { return E_NOTIMPL; }
    HRESULT Slot11() override { return E_NOTIMPL; }
    HRESULT Slot12() override { return E_NOTIMPL; }
    HRESULT Slot13() override { return E_NOTIMPL; }
    HRESULT CommitChanges(platform::com::VARIANT* reason) override;

    // The committed value of a parameter, if any.
    std::optional<LONG> Int(const GUID& id) const;
    std::optional<double> Double(const GUID& id) const;

    // A check that SetValue adds for one parameter (E_INVALIDARG when it refuses the value).
    void SetCheck(const GUID& id, bool (*accept)(const platform::com::VARIANT&));

private:
    struct GuidLess {
        bool operator()(const GUID& a, const GUID& b) const;
    };
    const Known* Find(const GUID& id) const;

    std::vector<Known> m_known;
    std::map<GUID, bool (*)(const platform::com::VARIANT&), GuidLess> m_checks;
    mutable std::mutex m_mutex;
    std::map<GUID, platform::com::VARIANT, GuidLess> m_pending, m_committed;
};

// The calling user's own folder for short-lived files: <Temp>/zorvan-<uid>, mode 0700, owned by
// the user; nullopt when it cannot be made or is not the user's.
std::optional<std::filesystem::path> UserTempFolder();
// A new empty file (mode 0600, made with O_EXCL) with a unique name "<prefix>XXXXXX<suffix>" in
// that folder; nullopt when none can be made. The caller deletes it.
std::optional<std::filesystem::path> MakeUserTempFile(const std::string& prefix, const std::string& suffix);

CUnknown* CreateMpegVideoEncoder(IUnknown* outer, HRESULT* phr);
CUnknown* CreateLayer2Encoder(IUnknown* outer, HRESULT* phr);
enum class MpegMuxerFace { File, Stream };
CUnknown* CreateMpegMuxer(MpegMuxerFace face, IUnknown* outer, HRESULT* phr);
// The MPEG-2 video transcoder (CLSID_Mpeg2VideoTranscoder, IMPG2Transcoder; see Mpeg2Transcoder.cpp).
CUnknown* CreateMpeg2Transcoder(IUnknown* outer, HRESULT* phr);

} // namespace platform::dshow::ffmpeg
