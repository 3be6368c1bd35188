#pragma once
// The DirectShow engine's codec objects. One set of classes serves two kinds of codec:
// - compressors the engine can insert into a graph (found by the codec discovery, or made by
//   the Windows Media, SD-Video and MPEG writing formats): they carry the compressor's
//   friendly name and its moniker display name (the parsable name) from which it is created
//   again, and their ids are 100000 + n;
// - codecs met in probed files (CDSEngine::RegisterInputCodec): a name, no parsable name, an
//   id of the probed range (200000 on).
//
// Ownership: the engine's codec lists own the objects; formats only point at them. A
// CDSAudioCodec owns a format table handed to SetOwnedFormatTable (freed with the codec),
// never one handed to SetSharedFormatTable (the built-in Vorbis table). GetRunTimeParamSets
// with a source file hands out a new table the caller owns.
//
// Threads: codec objects change only while the engine initialises; afterwards they are only
// read. GetRunTimeParamSets builds a graph of its own and may run on any thread.
//
// Capability flags of a CDSVideoCodec (in its capability record):
//   0x1 quality settable, 0x2 data rate settable ("crunch"), 0x4 key frames settable,
//   0x8 B frames settable (SetCaps); 0x40 a DV encoder (ProcessVideoCodec);
//   0x100..0x1000 rate-control index 0..4 supported (SetVBRIndexSupported0..4).
//
// Results are HRESULTs or the small integers the operations name; nothing throws.
#include "engine/model/AbsCodec.h"
#include "engine/model/EngineDefs.h"
#include "platform/com/Moniker.h"
#include "platform/dshow/DShow.h"

#include <memory>
#include <string>

namespace bnx {

inline constexpr int32_t VCODEC_CAP_QUALITY = 0x1;
inline constexpr int32_t VCODEC_CAP_CRUNCH = 0x2;
inline constexpr int32_t VCODEC_CAP_KEYFRAME = 0x4;
inline constexpr int32_t VCODEC_CAP_BFRAME = 0x8;
inline constexpr int32_t VCODEC_CAP_DV = 0x40;
inline constexpr int32_t VCODEC_CAP_VBR_INDEX0 = 0x100;

// Codec flags (CAbsCodec::m_uFlags) the discovery sets; at most one per codec.
inline constexpr uint32_t CODEC_FLAG_DIVX6 = 0x100;
inline constexpr uint32_t CODEC_FLAG_MP3ENC = 0x200;
inline constexpr uint32_t CODEC_FLAG_DV = 0x10000;
inline constexpr uint32_t CODEC_FLAG_VORBIS = 0x20000;
inline constexpr uint32_t CODEC_FLAG_XVID = 0x40000;
inline constexpr uint32_t CODEC_FLAG_PCM = 0x100000;
// Made by a writing format's own enumeration (Windows Media, SD-Video): offered by that format
// only, never by the general formats.
inline constexpr uint32_t CODEC_FLAG_FORMAT_OWN = 0x200000;

// The maximum data rate the capability record of a compressor starts with.
inline constexpr int32_t kDSVideoCodecMaxBitRate = 8183808;

// The Vorbis encoder filter's display name in the audio compressor category.
inline constexpr const char* VORBIS_ENCODER_NAME = "@device:sw:{33D9A761-90C8-11D0-BD43-00A0C911CE86}\\Vorbis Encoder";
// The DV encoder, which writes only the two DV picture sizes at their own rates.
inline constexpr const char* DV_ENCODER_NAME = "@device:sw:{33D9A760-90C8-11D0-BD43-00A0C911CE86}\\DV Video Encoder";

// A row of an audio codec's table of format choices: sample rate, channels, bit rate, bits per
// sample, average bytes per second, block alignment and the extra value (nExtra).
using AudioFormatChoice = AudioConstraint;

// The row that ends a table of format choices: every bit set.
AudioFormatChoice AudioFormatChoiceEndRow();
bool IsAudioFormatChoiceEndRow(const AudioFormatChoice& row);

// The DirectShow part of a codec: what finds the encoder again.
class CAbsDSCodec {
public:
    CAbsDSCodec(std::string friendlyName, std::string parsableName)
        : m_szFriendlyName(std::move(friendlyName)), m_szParsableName(std::move(parsableName))
    {
    }
    virtual ~CAbsDSCodec() = default;

    // The parsable name when there is one, else the friendly name: what the exclusion lists
    // and the default-codec rules compare.
    const std::string& GetCodecKey() const { return m_szParsableName.empty() ? m_szFriendlyName : m_szParsableName; }
    const std::string& GetParsableName() const { return m_szParsableName; }
    const std::string& GetFriendlyName() const { return m_szFriendlyName; }

    std::string m_szFriendlyName;
    // The moniker display name the encoder is created from; empty for probed codecs.
    std::string m_szParsableName;
};

class CDSVideoCodec : public CVideoCodec, public CAbsDSCodec {
public:
    // Engine id 9. The moniker is not kept.
    CDSVideoCodec(int32_t codecId, std::string name, std::string parsableName,
                  platform::com::IMoniker* moniker = nullptr);

    void GetIntCodecName(std::string& name) const override { name = m_szFriendlyName; }
    int32_t GetCodecID() const override { return m_iCodecID; }
    // The data-rate capability (0x2).
    bool SupportsBitRate() const override { return (Flags() & VCODEC_CAP_CRUNCH) != 0; }

    // Stores a copy: 0; -4 for a null header; -5 without memory.
    int SetVideoInfoHeader(const platform::dshow::VIDEOINFOHEADER* header);
    const platform::dshow::VIDEOINFOHEADER* GetVideoInfoHeader() const { return m_pVih.get(); }
    // Sets 0x1, 0x2, 0x4, 0x8 for the true ones (window sets nothing); 0.
    int SetCaps(bool quality, bool crunch, bool keyFrame, bool bFrame, bool window);
    int SetDefaultValues(long keyFrameRate, long pFramesPerKey, double quality);
    int SupportsQuality() const { return (Flags() & VCODEC_CAP_QUALITY) ? 1 : 0; }
    int SupportsKeyFrame() const { return (Flags() & VCODEC_CAP_KEYFRAME) ? 1 : 0; }
    int SetVBRIndexSupported0(bool on) { return SetVBRIndexSupported(0, on); }
    int SetVBRIndexSupported1(bool on) { return SetVBRIndexSupported(1, on); }
    int SetVBRIndexSupported2(bool on) { return SetVBRIndexSupported(2, on); }
    int SetVBRIndexSupported3(bool on) { return SetVBRIndexSupported(3, on); }
    int SetVBRIndexSupported4(bool on) { return SetVBRIndexSupported(4, on); }

    // The capability flags (0 before a record was set).
    int32_t Flags() const;
    // Sets bits in the capability record (made with the compressor defaults when there is none).
    void AddFlags(int32_t bits);

    long m_lDefaultKeyFrameRate = 0;
    long m_lDefaultPFramesPerKey = 0;
    double m_dDefaultQuality = 0.0;

private:
    int SetVBRIndexSupported(int index, bool on);

    int32_t m_iCodecID;
    std::unique_ptr<platform::dshow::VIDEOINFOHEADER> m_pVih;
};

class CDSAudioCodec : public CAudioCodec, public CAbsDSCodec {
public:
    // Engine id 9. The moniker is not kept; the codec owns no format table yet.
    CDSAudioCodec(int32_t codecId, std::string name, std::string parsableName,
                  platform::com::IMoniker* moniker = nullptr, int32_t formatTag = 0);
    ~CDSAudioCodec() override;

    void GetIntCodecName(std::string& name) const override { name = m_szFriendlyName; }
    int32_t GetCodecID() const override { return m_iCodecID; }
    // The table the discovery built (or null); not owned by the caller.
    using CAudioCodec::GetRunTimeParamSets;

    int SetFormatTag(int32_t tag)
    {
        m_iFormatTag = tag;
        return 0;
    }
    int32_t GetFormatTag() const { return m_iFormatTag; }
    // The codec's table: an owned one (freed with the codec) or one it only points at.
    void SetOwnedFormatTable(std::unique_ptr<AudioFormatChoice[]> table);
    void SetSharedFormatTable(const AudioFormatChoice* table);
    bool OwnsFormatTable() const { return m_pOwnedTable != nullptr; }

    // The wave formats the encoder offers after the audio of `sourceFile` (a file, or a DVD
    // title reference beginning with "DVD"): one row per capability of the encoder's output
    // pin, filled from a WAVEFORMATEX capability and zero for any other, then the end row.
    // Null (after a logged failure) when anything fails, and at once without a parsable name
    // or a source.
    std::unique_ptr<AudioFormatChoice[]> GetRunTimeParamSets(const std::string& sourceFile) const;
    // Renders the file into the graph and strips its renderers. On a failed render the graph
    // is emptied. The enumeration's last result (S_FALSE) on success.
    static platform::com::HRESULT InitRead(const std::string& sourceFile, platform::dshow::IGraphBuilder* graph);
    // Places the DVD navigator for a title reference ("<folder>" + six characters whose second
    // and third are the title number) in the graph and starts the title. A reference shorter
    // than seven characters or with a title that is not two digits gives E_INVALIDARG.
    static platform::com::HRESULT InitDVDRead(const std::string& reference, platform::dshow::IGraphBuilder* graph);

private:
    int32_t m_iCodecID;
    int32_t m_iFormatTag;
    std::unique_ptr<AudioFormatChoice[]> m_pOwnedTable;
};

// Gives the codec its capability record and reads the compressor's capabilities and defaults
// through its output pin's IAMVideoCompression. A null moniker (the uncompressed pseudo codec)
// leaves the record of the first step and gives E_UNEXPECTED; otherwise the first failing
// step's result.
platform::com::HRESULT ProcessVideoCodec(platform::com::IMoniker* moniker, CDSVideoCodec* codec);

} // namespace bnx
