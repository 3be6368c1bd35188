// Audio compressors on libavcodec. One class serves every audio compressor of the table (the
// compression-manager entries, the Vorbis encoder and the two MP3 encoder filters): it takes
// 8- or 16-bit PCM, converts it with libswresample to the chosen rate and channel count and
// to the encoder's sample format, cuts it into the encoder's frames and delivers the packets.
//
// The MP3 encoder filters add their control interface; with a file name set they also write
// the MP3 file themselves (ID3v2.3 tag from libavformat's MP3 muxer, ID3v1 tag appended after
// it) through the layer's file output.
#include "platform/dshow/ffmpeg/CodecMap.h"
#include "platform/dshow/ffmpeg/CodecTransform.h"
#include "platform/dshow/ffmpeg/EncoderInput.h"
#include "platform/dshow/ffmpeg/EncoderOutput.h"
#include "platform/dshow/ffmpeg/Encoders.h"
#include "platform/dshow/ffmpeg/FileOutput.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/dshow/ffmpeg/MpegFilters.h"
#include "platform/dshow/ffmpeg/SdVideoFilters.h"
#include "platform/dshow/WriterPosition.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>

namespace platform::dshow::ffmpeg {

namespace {

constexpr WORD kVorbisTag = 0x674F; // the wave tag of Vorbis streams in this era's wrappers

// The Layer II bit-rate index tables (kbit/s): MPEG-1 rates, and the MPEG-2 half rates.
constexpr int kLayer2Mpeg1[] = {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
constexpr int kLayer2Mpeg2[] = {8, 16, 24, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160};

// ConfiguredBitRate indexes the tables with the stored value and does no range test of its own, so
// the accepted values must match the table sizes: 0 to 13 here, 0 to 12 for the half rates. A
// table that grows or shrinks moves its limit through std::size.
bool Layer2Mpeg1Index(const platform::com::VARIANT& v) { return v.lVal >= 0 && v.lVal < LONG(std::size(kLayer2Mpeg1)); }
bool Layer2Mpeg2Index(const platform::com::VARIANT& v) { return v.lVal >= 0 && v.lVal < LONG(std::size(kLayer2Mpeg2)); }

// Its output pin answers IAMStreamConfig: the rows of its kind, or any format when it has none.
class CAudioEncoder final : public CEncoderTransform, public IMp3EncoderControl, public IKsPropertySet {
public:
    CAudioEncoder(const AudioEncoderKind& kind, IUnknown* outer)
        : CEncoderTransform(kind.name, outer, kind.clsid), m_kind(kind)
    {
        // m_config exists only for kinds with this flag, and its presence is the test used
        // elsewhere: the interface query offers IModuleConfig by it, and Target takes the bit rate
        // from it.
        if (kind.layer2Config) {
            m_config = std::make_unique<CModuleParams>(
                GetOwner(), std::vector<CModuleParams::Known>{{EL2ENC_BITRATE_MPEG1, platform::com::VT_I4},
                                                              {EL2ENC_BITRATE_MPEG2, platform::com::VT_I4}});
            m_config->SetCheck(EL2ENC_BITRATE_MPEG1, &Layer2Mpeg1Index);
            m_config->SetCheck(EL2ENC_BITRATE_MPEG2, &Layer2Mpeg2Index);
        }
    }
    // The resampler, FIFO and muxer are raw libav pointers with no destructor of their own, so
    // they have to be released here; an unfinished file is discarded on the same path.
    ~CAudioEncoder() override { CloseCodec(); }

    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        // Both interface ids lead to the same method table; the kind decides which of the two ids
        // the filter answers to, never both.
        if ((riid == IID_IVantoliMP3EncodeFilter && m_kind.control == Mp3Control::Vantoli) ||
            (riid == IID_IbnxMP3EncodeFilter && m_kind.control == Mp3Control::Bnx))
            return GetInterface(static_cast<IMp3EncoderControl*>(this), ppv);
        if (riid == IID_IModuleConfig && m_config)
            return GetInterface(static_cast<IModuleConfig*>(m_config.get()), ppv);
        if (riid == IID_IKsPropertySet && m_kind.sdVideo)
            return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
        // Offered only once a file name is set. Without one the query falls through to the base
        // class, so the answer can change after SetFileName.
        if ((riid == IID_IMediaSeeking || riid == IID_IMediaPosition) && WritesFile())
            return PositionInterface(riid, ppv);
        return CEncoderTransform::NonDelegatingQueryInterface(riid, ppv);
    }

    // An encoder that writes its own file is the writer of the job: only it knows how far the
    // file has come (the renderer behind it takes what it is given at once).
    bool WritesFile()
    {
        // Held only for the look at the name and released before PositionInterface takes the
        // position's lock.
        CAutoLock lock(&m_csFilter);
        return !m_fileName.empty();
    }
    HRESULT PositionInterface(REFIID riid, void** ppv)
    {
        // Over the input, so that upstream answers for the duration (the pins are made
        // under the filter's lock, which is never taken inside the position's).
        CBasePin* input = GetPin(0);
        CAutoLock lock(&m_positionLock);
        if (!m_position) {
            if (!input)
                return E_NOINTERFACE;
            HRESULT hr = S_OK;
            m_position = std::make_unique<CWriterPosition>("MP3 file position", GetOwner(), &hr, input);
            // A half-made object is dropped, so the next query tries again instead of finding it.
            if (FAILED(hr)) {
                m_position.reset();
                return hr;
            }
            // Asked for while the file is being written: it starts from where the file is.
            m_position->AdvanceStreams({m_reached});
        }
        // The non-delegating query is needed: the position object was made with this filter's
        // owner, and a delegating one would lead back to the filter's own query and never end.
        return m_position->NonDelegatingQueryInterface(riid, ppv);
    }

    // IKsPropertySet: the SD-Video G.726 record, word 0 the bit rate in kbit/s.
    HRESULT Set(REFGUID set, DWORD id, void*, DWORD, void* data, DWORD size) override
    {
        HRESULT hr = CheckSdRecord(set, id, size);
        if (FAILED(hr))
            return hr;
        if (!data)
            return E_POINTER;
        // The caller's buffer has no promised alignment, so the record is copied out;
        // CheckSdRecord has already made sure that the size is exactly that of the record.
        SdVideoWords record;
        std::memcpy(&record, data, sizeof record);
        // Only the bit rate comes from the record; rate and channels are those of the first row.
        // 32 in word 0 looks for 32000 bit/s. The cap of 2147483 before the multiplication keeps
        // the product, at most 2147483000, inside an int.
        const AudioCapsRow* row = m_kind.caps.empty()
                                      ? nullptr
                                      : FindRow(m_kind.caps[0].rate, m_kind.caps[0].channels,
                                                int(std::min<uint32_t>(record.words[0], INT32_MAX / 1000) * 1000));
        if (!row)
            return E_INVALIDARG;
        // The record and the row it selects change together under the filter's lock, which Get
        // also takes, so a reader never sees one without the other.
        return ChangeSettings([&] {
            m_sdRecord = record;
            m_chosen = *row;
            m_chosenSet = true;
            return S_OK;
        });
    }
    HRESULT Get(REFGUID set, DWORD id, void*, DWORD, void* data, DWORD size, DWORD* returned) override
    {
        HRESULT hr = CheckSdRecord(set, id, size);
        if (FAILED(hr))
            return hr;
        if (!data)
            return E_POINTER;
        CAutoLock lock(&m_csFilter);
        SdVideoWords record = m_sdRecord;
        // The rate it will encode at: the one set or chosen, else its default (the first row).
        AudioCapsRow row{0, 0, 0};
        if (!Target(&row) && !m_kind.caps.empty())
            row = m_kind.caps[0];
        // A bit rate of 0 means that the encoder's own default applies; word 0 then keeps the
        // value of the stored record. The other words are returned as they were last set.
        if (row.bitRate > 0)
            record.words[0] = uint32_t(row.bitRate / 1000);
        std::memcpy(data, &record, sizeof record);
        if (returned)
            *returned = sizeof record;
        return S_OK;
    }
    HRESULT QuerySupported(REFGUID set, DWORD id, DWORD* support) override
    {
        // No record is passed in here, so the expected size is supplied and only the set and the
        // id can fail.
        HRESULT hr = CheckSdRecord(set, id, sizeof(SdVideoWords));
        if (SUCCEEDED(hr) && support)
            *support = KSPROPERTY_SUPPORT_GET | KSPROPERTY_SUPPORT_SET;
        return hr;
    }

    HRESULT CheckInputType(const CMediaType* mt) override;
    HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override;
    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
    HRESULT GetMediaType(int position, CMediaType* mt) override;
    HRESULT StartStreaming() override;
    HRESULT Receive(IMediaSample* sample) override;
    HRESULT EndOfStream() override;

    bool HasStreamConfig() const override { return true; }
    HRESULT ChooseFormat(const AM_MEDIA_TYPE& mt) override;
    HRESULT CurrentFormat(CMediaType* mt) override;
    HRESULT CapabilityCount(int* count, int* capsSize) override;
    HRESULT Capability(int index, CMediaType* mt, BYTE* caps) override;

    // IMp3EncoderControl
    HRESULT Slot3() override { return E_NOTIMPL; }
    HRESULT Slot4() override { return E_NOTIMPL; }
    HRESULT Slot5() override { return E_NOTIMPL; }
    HRESULT Slot6() override { return E_NOTIMPL; }
    HRESULT GetFormatList(BYTE** block) override;
    HRESULT Slot8() override { return E_NOTIMPL; }
    HRESULT SetFormat(const Mp3EncoderFormat* format) override;
    HRESULT Slot10() override { return E_NOTIMPL; }
    HRESULT Slot11() override { return E_NOTIMPL; }
    HRESULT Slot12() override { return E_NOTIMPL; }
    HRESULT SetTitle(const char* text) override { return SetText(&m_tags.title, text); }
    HRESULT SetArtist(const char* text) override { return SetText(&m_tags.artist, text); }
    HRESULT SetAlbum(const char* text) override { return SetText(&m_tags.album, text); }
    HRESULT SetYear(int32_t year) override;
    HRESULT SetComment(const char* text) override { return SetText(&m_tags.comment, text); }
    HRESULT Slot18() override { return E_NOTIMPL; }
    HRESULT SetGenre(int32_t genre) override;
    HRESULT Slot20() override { return E_NOTIMPL; }
    HRESULT SetFileName(const char* path, DWORD flags) override;

    HRESULT BuildType(const AudioCapsRow& row, CMediaType* mt);
    // The row the output uses: the chosen one, else the input's rate and channels.
    bool Target(AudioCapsRow* row) const;

private:
    CTransformOutputPin* CreateOutputPin(HRESULT* phr) override
    {
        return new CStreamConfigOutputPin("audio encoder output pin", this, phr, "Out");
    }
    struct Tags {
        std::string title, artist, album, comment;
        // 0 stands for no year: both the muxer's tag and the ID3v1 tag then leave it out.
        int32_t year = 0;
        // -1 stands for no genre: the muxer gets no genre entry and the last byte of the ID3v1 tag
        // becomes 255.
        int32_t genre = -1;
    };

    HRESULT SetText(std::string* field, const char* text);
    HRESULT ChangeSettings(const std::function<HRESULT()>& change);
    const AudioCapsRow* FindRow(int rate, int channels, int bitRate) const;
    // The tests go from set to id to size, so a caller probing for support gets the code for the
    // first thing that does not match. Kinds without the SD-Video flag reject every set.
    HRESULT CheckSdRecord(REFGUID set, DWORD id, DWORD size) const
    {
        if (!m_kind.sdVideo || set != MX_KSPROPERTYSETID_PG726Enc)
            return E_PROP_SET_UNSUPPORTED;
        if (id != MX_PROPERTY_PG726ENC_PARAMETER)
            return E_PROP_ID_UNSUPPORTED;
        return size == sizeof(SdVideoWords) ? S_OK : E_INVALIDARG;
    }
    HRESULT OpenEncoder(const AudioCapsRow& row, CodecContextPtr* out);
    // Keeps the accepted input's rate, channels and sample size in m_in. Target and
    // ConfiguredBitRate look at m_inputSet before they read it.
    bool TakeInputType(const CMediaType& mt) override { return PcmOfType(mt, &m_in); }
    HRESULT OpenCodec() override;
    void CloseCodec() override;
    void Flushed() override;
    HRESULT OpenFile();
    HRESULT FinishFile();
    HRESULT EncodeFrames(bool flush);
    HRESULT Drain(const AVFrame* frame);
    HRESULT DeliverPacket(AVPacket* packet);
    // The file's samples reach `start`, or (start < 0) its input ended.
    void AdvancePosition(REFERENCE_TIME start);
    void ResetPosition();

    // The Layer II face's bit rate from its configuration (bit/s), 0 when none is set: the
    // table of the input's rate (below 32 kHz the half-rate one) decides.
    int ConfiguredBitRate() const;

    // Held by value. Nothing changes it after construction, so pointers to its rows, such as those
    // FindRow returns, stay good for the filter's life and are read without the lock.
    AudioEncoderKind m_kind;
    std::unique_ptr<CModuleParams> m_config;
    PcmInput m_in;
    // Once true, the chosen row wins over the input type and the configuration; no method of the
    // class sets it back to false.
    bool m_chosenSet = false;
    AudioCapsRow m_chosen{0, 0, 0};
    SdVideoWords m_sdRecord;
    Tags m_tags;
    std::string m_fileName;

    CodecContextPtr m_ctx;
    SwrContext* m_swr = nullptr;
    // Holds converted samples in the encoder's format until there are enough for a frame.
    AVAudioFifo* m_fifo = nullptr;
    // AV_NOPTS_VALUE marks that no sample has arrived since the codec was opened; the first one in
    // Receive then fixes the start of the timeline.
    int64_t m_nextPts = AV_NOPTS_VALUE; // in samples at the output rate

    FileOutput m_file;
    // Non-null only from OpenFile to FinishFile or CloseCodec, and so the test for a file being
    // written. It writes through m_file, which must outlive it.
    AVFormatContext* m_mux = nullptr;
    // Set once the header is written and cleared by the first failed packet write. It has meaning
    // only while m_mux is set.
    bool m_fileOk = false;

    // Made when first asked for; the streaming thread advances it. Its lock is taken last.
    CCritSec m_positionLock;
    std::unique_ptr<CWriterPosition> m_position;
    // Kept up to date even while m_position does not exist, so that an object made in the middle
    // of a run can be told where the file stands.
    StreamReach m_reached;
};

// Answers with the type the output would offer now. With neither a chosen row nor an input there
// is nothing to derive it from.
HRESULT CAudioEncoder::CurrentFormat(CMediaType* mt)
{
    CAutoLock lock(&m_csFilter);
    AudioCapsRow row{0, 0, 0};
    if (!Target(&row))
        return VFW_E_NOT_CONNECTED;
    return BuildType(row, mt);
}

HRESULT CAudioEncoder::CapabilityCount(int* count, int* capsSize)
{
    if (m_kind.caps.empty())
        return E_NOTIMPL;
    *count = static_cast<int>(m_kind.caps.size());
    *capsSize = sizeof(AUDIO_STREAM_CONFIG_CAPS);
    return S_OK;
}

HRESULT CAudioEncoder::Capability(int index, CMediaType* mt, BYTE* caps)
{
    const auto& rows = m_kind.caps;
    if (rows.empty())
        return E_NOTIMPL;
    // S_FALSE for an index past the end is the IAMStreamConfig convention that lets callers
    // enumerate until it appears.
    if (index < 0 || index >= static_cast<int>(rows.size()))
        return S_FALSE;
    const AudioCapsRow& row = rows[static_cast<size_t>(index)];
    // Each call opens an encoder to learn its header data, so walking through all rows costs one
    // encoder start per row.
    const HRESULT hr = BuildType(row, mt);
    if (FAILED(hr))
        return hr;
    const AUDIO_STREAM_CONFIG_CAPS c = FixedPcmCaps(row.rate, row.channels, row.bits);
    std::memcpy(caps, &c, sizeof c);
    return S_OK;
}

// The one gate for changes to format and tags: it takes the lock, tests connection and state, and
// runs the change only if both allow it. Setters check their arguments first, so a rejected value
// leaves the old one in place.
HRESULT CAudioEncoder::ChangeSettings(const std::function<HRESULT()>& change)
{
    CAutoLock lock(&m_csFilter);
    // An encoder that writes its own file feeds only a renderer that discards what it gets, so
    // its format and tags may still change after that connection (the MP3 output sets them
    // last); otherwise the connected type depends on them.
    if (m_pOutput && m_pOutput->IsConnected() && m_fileName.empty())
        return VFW_E_ALREADY_CONNECTED;
    if (m_State != State_Stopped)
        return VFW_E_NOT_STOPPED;
    return change();
}

// Returns the first match, so the order of the rows matters. A negative bitRate asks for any bit
// rate, and a row listing 0 accepts whatever is asked; for example, a request for 128000 matches a
// row with 128000 or 0 but not one with 96000.
const AudioCapsRow* CAudioEncoder::FindRow(int rate, int channels, int bitRate) const
{
    for (const AudioCapsRow& row : m_kind.caps)
        if (row.rate == rate && row.channels == channels && (bitRate < 0 || row.bitRate == 0 || row.bitRate == bitRate))
            return &row;
    return nullptr;
}

// Index 8 with 48000 Hz input gives 160 * 1000 = 160000; index 3 with 24000 Hz input uses the
// other table and gives 32000. 0 makes OpenEncoder leave the encoder's default bit rate alone.
int CAudioEncoder::ConfiguredBitRate() const
{
    if (!m_config || !m_inputSet)
        return 0;
    if (m_in.rate < 32000) {
        const auto index = m_config->Int(EL2ENC_BITRATE_MPEG2);
        return index ? kLayer2Mpeg2[*index] * 1000 : 0;
    }
    const auto index = m_config->Int(EL2ENC_BITRATE_MPEG1);
    return index ? kLayer2Mpeg1[*index] * 1000 : 0;
}

// Works down a fixed order: the chosen row, the configuration, the plain input format when there
// are no rows, a row matching the input, and last the first row. It returns false only when
// nothing is chosen and no input type is set. Type building, type checking and OpenCodec all rely
// on it, so they agree on the format.
bool CAudioEncoder::Target(AudioCapsRow* row) const
{
    if (m_chosenSet) {
        *row = m_chosen;
        return true;
    }
    if (!m_inputSet)
        return false;
    // The input's channels where a row takes them, else stereo at most (mixed down).
    const bool listed = std::any_of(m_kind.caps.begin(), m_kind.caps.end(),
                                    [&](const AudioCapsRow& r) { return r.channels == m_in.channels; });
    // Six-channel input becomes 2 when no row lists six channels; mono stays 1 in either case.
    const int channels = listed ? m_in.channels : std::min(m_in.channels, 2);
    // Comes before the look at the rows, since with a configuration the input's rate is kept and
    // only the bit rate is looked up.
    if (m_config) {
        *row = AudioCapsRow{m_in.rate, channels, ConfiguredBitRate()};
        return true;
    }
    if (m_kind.caps.empty()) {
        *row = AudioCapsRow{m_in.rate, channels, 0};
        return true;
    }
    // The input's rate and channels at the encoder's own default bit rate when the caps list
    // that pair; otherwise the first row (the input is then resampled).
    if (const AudioCapsRow* r = FindRow(m_in.rate, channels, -1)) {
        *row = *r;
        if (m_kind.caps.front().bitRate != 0)
            row->bitRate = 0;
        // FindRow does not compare sample sizes, so it may have stopped at an 8-bit row. Without
        // this the PCM output would follow the order of the table, and OpenEncoder would pick the
        // 8-bit encoder.
        if (row->bits != 16 && std::string(m_kind.encoder) == "pcm_s16le")
            row->bits = 16;
        return true;
    }
    *row = m_kind.caps.front();
    return true;
}

// Makes and opens a fresh context for a row. BuildType uses one briefly to read the header data
// and block size, OpenCodec keeps one for encoding; sharing the setup makes the announced type
// describe the stream that follows. `out` is written only on success.
HRESULT CAudioEncoder::OpenEncoder(const AudioCapsRow& row, CodecContextPtr* out)
{
    std::string name = m_kind.encoder;
    // 8-bit PCM in wave formats is unsigned, while 16-bit is signed, so the smaller size needs a
    // different encoder.
    if (name == "pcm_s16le" && row.bits == 8)
        name = "pcm_u8";
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (!codec)
        return VFW_E_NO_TYPES;
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx)
        return E_OUTOFMEMORY;
    ctx->sample_rate = row.rate;
    av_channel_layout_default(&ctx->ch_layout, row.channels);
    // Takes the first format the encoder lists; the resampler is later set up to deliver it. An
    // encoder without a list gets 16-bit interleaved samples.
    ctx->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    // One tick per sample, so timestamps are plain sample counts. Receive and DeliverPacket
    // convert by sample_rate on that basis.
    ctx->time_base = AVRational{1, row.rate};
    // 0 lets libavcodec choose the number of threads.
    ctx->thread_count = 0;
    if (row.bitRate > 0)
        ctx->bit_rate = row.bitRate;
    const int err = avcodec_open2(ctx.get(), codec, nullptr);
    if (err < 0) {
        LogMessage("%s: the encoder %s did not open: %s", m_kind.name, name.c_str(), AvErrorText(err).c_str());
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    *out = std::move(ctx);
    return S_OK;
}

// Opens an encoder for the row because the extradata, block size and coded sample size are known
// only after that, then writes them into a WAVEFORMATEX with the extradata directly behind it.
HRESULT CAudioEncoder::BuildType(const AudioCapsRow& row, CMediaType* mt)
{
    CodecContextPtr ctx;
    HRESULT hr = OpenEncoder(row, &ctx);
    if (FAILED(hr))
        return hr;
    const size_t extra = ctx->extradata_size > 0 ? static_cast<size_t>(ctx->extradata_size) : 0;
    mt->InitMediaType();
    auto* wf = reinterpret_cast<WAVEFORMATEX*>(mt->AllocFormatBuffer(sizeof(WAVEFORMATEX) + extra));
    if (!wf)
        return E_OUTOFMEMORY;
    *wf = WAVEFORMATEX{};
    const bool pcm = m_kind.formatTag == WAVE_FORMAT_PCM;
    // A format tag of 0 in the kind stands for Vorbis, both here and in the choice of the subtype
    // below.
    wf->wFormatTag = m_kind.formatTag ? m_kind.formatTag : kVorbisTag;
    wf->nChannels = static_cast<WORD>(row.channels);
    wf->nSamplesPerSec = static_cast<DWORD>(row.rate);
    // PCM sizes follow from the row alone: 44100 Hz, 2 channels and 16 bits give a block of 4
    // bytes and 176400 bytes per second.
    if (pcm) {
        wf->wBitsPerSample = static_cast<WORD>(row.bits);
        wf->nBlockAlign = static_cast<WORD>(row.channels * row.bits / 8);
        wf->nAvgBytesPerSec = wf->nSamplesPerSec * wf->nBlockAlign;
    } else {
        wf->wBitsPerSample = static_cast<WORD>(ctx->bits_per_coded_sample);
        // Encoders without a fixed block report 0; 1 is written instead, so that a reader dividing
        // by the block size does not divide by zero.
        wf->nBlockAlign = static_cast<WORD>(ctx->block_align > 0 ? ctx->block_align : 1);
        // The row's bit rate comes first, then the encoder's. If both are 0 it is worked out from
        // the coded sample size: 8000 Hz, mono, 4 bits gives 32000 bit/s, stored as 4000 bytes per
        // second.
        int64_t bitRate = row.bitRate > 0 ? row.bitRate : ctx->bit_rate;
        if (bitRate <= 0 && ctx->bits_per_coded_sample > 0)
            bitRate = int64_t(row.rate) * row.channels * ctx->bits_per_coded_sample;
        wf->nAvgBytesPerSec = static_cast<DWORD>(std::clamp<int64_t>(bitRate / 8, 0, UINT32_MAX));
    }
    // Must equal the number of bytes copied behind the structure, as readers find the extradata by
    // it.
    wf->cbSize = static_cast<WORD>(extra);
    if (extra)
        std::memcpy(reinterpret_cast<BYTE*>(wf) + sizeof(WAVEFORMATEX), ctx->extradata, extra);
    mt->SetType(&MEDIATYPE_Audio);
    const GUID subtype = m_kind.formatTag ? FourCCMap(m_kind.formatTag) : MEDIASUBTYPE_Vorbis;
    mt->SetSubtype(&subtype);
    mt->SetFormatType(&FORMAT_WaveFormatEx);
    mt->SetTemporalCompression(pcm ? 0 : 1);
    // PCM samples all have the size of one block, while compressed packets differ in length.
    if (pcm)
        mt->SetSampleSize(wf->nBlockAlign);
    else
        mt->SetVariableSize();
    return CarryCodecParameters(*ctx, m_kind.formatTag, mt);
}

// Checks a type the application wants on the output and turns it into a row. Kinds without rows
// accept a range, PCM compares the sample size, and the others compare the bit rate.
HRESULT CAudioEncoder::ChooseFormat(const AM_MEDIA_TYPE& mt)
{
    // The length test has to come before the cast below, which reads a whole WAVEFORMATEX.
    if (mt.majortype != MEDIATYPE_Audio || mt.formattype != FORMAT_WaveFormatEx || !mt.pbFormat ||
        mt.cbFormat < sizeof(WAVEFORMATEX))
        return VFW_E_INVALIDMEDIATYPE;
    const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
    const GUID subtype = m_kind.formatTag ? FourCCMap(m_kind.formatTag) : MEDIASUBTYPE_Vorbis;
    if (mt.subtype != subtype)
        return VFW_E_INVALIDMEDIATYPE;
    const int rate = static_cast<int>(wf->nSamplesPerSec);
    const int channels = wf->nChannels;
    AudioCapsRow chosen{rate, channels, 0};
    if (m_kind.caps.empty()) {
        // Formats state bytes per second and rows bits: 16000 becomes 128000. The product is taken
        // in 64 bits because the field is a full 32-bit value. 0 is let through and means the
        // encoder's default; anything else must lie within 32000 to 500000.
        const int64_t bitRate = int64_t(wf->nAvgBytesPerSec) * 8;
        if (rate < 8000 || rate > 192000 || channels < 1 || channels > 2 || (bitRate != 0 && (bitRate < 32000 || bitRate > 500000)))
            return VFW_E_TYPE_NOT_ACCEPTED;
        chosen.bitRate = static_cast<int>(bitRate);
    } else if (m_kind.formatTag == WAVE_FORMAT_PCM) {
        const AudioCapsRow* row = nullptr;
        // The loop runs to the end, so of several equal rows the last one is taken, unlike in
        // FindRow.
        for (const AudioCapsRow& r : m_kind.caps)
            if (r.rate == rate && r.channels == channels && r.bits == wf->wBitsPerSample)
                row = &r;
        if (!row)
            return VFW_E_TYPE_NOT_ACCEPTED;
        chosen = *row;
    } else {
        const AudioCapsRow* row = FindRow(rate, channels, static_cast<int>(int64_t(wf->nAvgBytesPerSec) * 8));
        if (!row)
            return VFW_E_TYPE_NOT_ACCEPTED;
        chosen = *row;
    }
    return ChangeSettings([&] {
        m_chosen = chosen;
        m_chosenSet = true;
        return S_OK;
    });
}

// Returns one block: a 4-byte count, then the rows one after another, so entry i starts at 4 + i *
// sizeof(Mp3FormatEntry). A kind without rows yields a count of 0. The memory comes from the COM
// task allocator and belongs to the caller.
HRESULT CAudioEncoder::GetFormatList(BYTE** block)
{
    if (!block)
        return E_POINTER;
    *block = nullptr;
    const size_t count = m_kind.caps.size();
    auto* out = static_cast<BYTE*>(platform::com::CoTaskMemAlloc(4 + count * sizeof(Mp3FormatEntry)));
    if (!out)
        return E_OUTOFMEMORY;
    const uint32_t n = static_cast<uint32_t>(count);
    std::memcpy(out, &n, 4);
    for (size_t i = 0; i < count; ++i) {
        Mp3FormatEntry e;
        e.sampleRate = static_cast<uint32_t>(m_kind.caps[i].rate);
        e.channels = static_cast<uint16_t>(m_kind.caps[i].channels);
        e.bitRate = static_cast<uint32_t>(m_kind.caps[i].bitRate);
        // Copied bytewise, since the entries follow a 4-byte count and need not be aligned for
        // direct access.
        std::memcpy(out + 4 + i * sizeof e, &e, sizeof e);
    }
    *block = out;
    return S_OK;
}

HRESULT CAudioEncoder::SetFormat(const Mp3EncoderFormat* format)
{
    if (!format)
        return E_POINTER;
    const AudioCapsRow* row = FindRow(format->sampleRate, format->channels, format->bitRate);
    if (!row)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return ChangeSettings([&] {
        m_chosen = *row;
        m_chosenSet = true;
        return S_OK;
    });
}

// A null text clears the field, and an empty field is left out of the muxer's tag. The text is
// stored at full length; only the ID3v1 tag shortens it.
HRESULT CAudioEncoder::SetText(std::string* field, const char* text)
{
    return ChangeSettings([&] {
        *field = text ? text : "";
        return S_OK;
    });
}

HRESULT CAudioEncoder::SetYear(int32_t year)
{
    // The upper limit keeps the year to the four digits that its ID3v1 field holds.
    if (year < 0 || year > 9999)
        return E_INVALIDARG;
    return ChangeSettings([&] {
        m_tags.year = year;
        return S_OK;
    });
}

HRESULT CAudioEncoder::SetGenre(int32_t genre)
{
    return ChangeSettings([&] {
        // A number outside 0 to 191 is not an error: it is stored as no genre and the call
        // succeeds.
        m_tags.genre = genre < 0 || genre > 191 ? -1 : genre;
        return S_OK;
    });
}

// Does not go through ChangeSettings, so the name can be set or cleared while the output is
// connected. A null or empty path turns file writing off. The name also relaxes the connection
// test for the other setters.
HRESULT CAudioEncoder::SetFileName(const char* path, DWORD flags)
{
    if (flags != 0)
        return E_INVALIDARG;
    CAutoLock lock(&m_csFilter);
    if (m_State != State_Stopped)
        return VFW_E_NOT_STOPPED;
    m_fileName = path ? path : "";
    return S_OK;
}

// Parses into a local, since a type that is only being tested must not replace the one in use in
// m_in.
HRESULT CAudioEncoder::CheckInputType(const CMediaType* mt)
{
    PcmInput in;
    return mt && PcmOfType(*mt, &in) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

// Offers a single type, the one for the current target; before an input or a chosen format exists
// the list is empty.
HRESULT CAudioEncoder::GetMediaType(int position, CMediaType* mt)
{
    if (position < 0)
        return E_INVALIDARG;
    AudioCapsRow row{0, 0, 0};
    if (position > 0 || !Target(&row))
        return VFW_S_NO_MORE_ITEMS;
    return BuildType(row, mt);
}

// The input type is ignored, because the resampler brings any accepted PCM to the target's rate
// and channels. The output must have the kind's subtype and the rate and channels that Target
// gives.
HRESULT CAudioEncoder::CheckTransform(const CMediaType*, const CMediaType* out)
{
    AudioCapsRow row{0, 0, 0};
    if (!out || !Target(&row) || out->majortype != MEDIATYPE_Audio || out->formattype != FORMAT_WaveFormatEx ||
        !out->pbFormat || out->cbFormat < sizeof(WAVEFORMATEX))
        return VFW_E_TYPE_NOT_ACCEPTED;
    const GUID subtype = m_kind.formatTag ? FourCCMap(m_kind.formatTag) : MEDIASUBTYPE_Vorbis;
    const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(out->pbFormat);
    return out->subtype == subtype && int(wf->nSamplesPerSec) == row.rate && wf->nChannels == row.channels
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CAudioEncoder::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request)
{
    // One encoded frame of any of the codecs, with room to spare.
    return SetOutputBuffers(allocator, request, 8, 256 * 1024);
}

// Starts by closing, so it serves both a new run and the restart after a flush. On failure it
// leaves what was made so far to the next CloseCodec.
HRESULT CAudioEncoder::OpenCodec()
{
    CloseCodec();
    AudioCapsRow row{0, 0, 0};
    if (!Target(&row))
        return VFW_E_NOT_CONNECTED;
    HRESULT hr = OpenEncoder(row, &m_ctx);
    if (FAILED(hr))
        return hr;
    // Needs the opened encoder: its sample format, rate and channel layout are the resampler's
    // output side.
    hr = OpenResampler(m_in, *m_ctx, &m_swr);
    if (FAILED(hr))
        return hr;
    // 4096 samples is only the starting size; av_audio_fifo_write enlarges the FIFO when more
    // arrives.
    m_fifo = av_audio_fifo_alloc(m_ctx->sample_fmt, m_ctx->ch_layout.nb_channels, 4096);
    if (!m_fifo || !m_packet)
        return E_OUTOFMEMORY;
    m_nextPts = AV_NOPTS_VALUE;
    return S_OK;
}

// Can be called repeatedly and on a partly opened state, as each pointer is null after its
// release. The muxer goes before the file because its I/O context belongs to the file.
void CAudioEncoder::CloseCodec()
{
    m_ctx.reset();
    swr_free(&m_swr);
    if (m_fifo) {
        av_audio_fifo_free(m_fifo);
        m_fifo = nullptr;
    }
    if (m_mux) {
        avformat_free_context(m_mux);
        m_mux = nullptr;
    }
    m_file.Discard(); // a run that did not reach its end leaves no file
}

// Runs after OpenCodec, since the stream's parameters are copied from the open encoder. Without a
// file name it succeeds and leaves m_mux null, which switches off the file part of the later
// steps.
HRESULT CAudioEncoder::OpenFile()
{
    if (m_fileName.empty())
        return S_OK;
    HRESULT hr = m_file.Open(m_fileName);
    if (FAILED(hr))
        return hr;
    if (avformat_alloc_output_context2(&m_mux, nullptr, "mp3", nullptr) < 0 || !m_mux)
        return E_OUTOFMEMORY;
    m_mux->pb = m_file.Io();
    // Tells libavformat that the I/O context is the caller's and not its own to open or close.
    m_mux->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVStream* st = avformat_new_stream(m_mux, nullptr);
    if (!st || avcodec_parameters_from_context(st->codecpar, m_ctx.get()) < 0)
        return E_OUTOFMEMORY;
    // A wish only: the muxer may replace it while writing the header, which is why DeliverPacket
    // converts to the stream's time base and not to this one.
    st->time_base = m_ctx->time_base;
    auto put = [this](const char* key, const std::string& value) {
        if (!value.empty())
            av_dict_set(&m_mux->metadata, key, value.c_str(), 0);
    };
    put("title", m_tags.title);
    put("artist", m_tags.artist);
    put("album", m_tags.album);
    put("comment", m_tags.comment);
    if (m_tags.year > 0)
        put("date", std::to_string(m_tags.year));
    if (m_tags.genre >= 0)
        put("genre", "(" + std::to_string(m_tags.genre) + ")");
    AVDictionary* options = nullptr;
    av_dict_set(&options, "id3v2_version", "3", 0);
    av_dict_set(&options, "write_id3v1", "0", 0); // ours follows the trailer, with the genre number
    const int err = avformat_write_header(m_mux, &options);
    // avformat_write_header leaves the options it did not use in the dictionary, so it is freed on
    // success and failure alike.
    av_dict_free(&options);
    if (err < 0) {
        LogMessage("%s: the MP3 file could not be started: %s", m_kind.name, AvErrorText(err).c_str());
        return E_FAIL;
    }
    m_fileOk = true;
    return S_OK;
}

// Completes the file in order: trailer, ID3v1 tag, commit. Each failure on the way discards the
// file and returns the error, which EndOfStream reports.
HRESULT CAudioEncoder::FinishFile()
{
    if (!m_mux)
        return S_OK;
    // Writes out what the muxer still holds, so it must come before the tag: ID3v1 readers look
    // for it in the last 128 bytes of the file.
    const int err = av_write_trailer(m_mux);
    avformat_free_context(m_mux);
    m_mux = nullptr;
    if (err < 0 || !m_fileOk) {
        // A write that failed on the way (a full disk) is the reason, not the muxer's I/O error.
        const HRESULT hr = FAILED(m_file.Error()) ? m_file.Error() : E_FAIL;
        m_file.Discard();
        return hr;
    }
    // ID3v1: "TAG", title, artist, album (30 each), year (4), comment (28), 0, track 0, genre.
    uint8_t tag[128] = {};
    std::memcpy(tag, "TAG", 3);
    auto field = [&](size_t at, size_t size, const std::string& text) {
        // Cut at a character boundary: a UTF-8 sequence is never split.
        size_t n = std::min(size, text.size());
        // With 29 ASCII bytes followed by a two-byte character in a field of 30, n starts at 30,
        // where text[30] is the second half of that character, and steps back to 29. Text that
        // fits skips the loop, so text[n] is never read past the end. The unused rest of the field
        // stays zero.
        if (n < text.size())
            while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
                --n;
        std::memcpy(tag + at, text.data(), n);
    };
    field(3, 30, m_tags.title);
    field(33, 30, m_tags.artist);
    field(63, 30, m_tags.album);
    if (m_tags.year > 0) {
        char year[16];
        // Padded to four digits, so 987 fills the field as "0987".
        std::snprintf(year, sizeof year, "%04d", m_tags.year);
        field(93, 4, year);
    }
    field(97, 28, m_tags.comment);
    tag[127] = m_tags.genre >= 0 ? static_cast<uint8_t>(m_tags.genre) : 255;
    HRESULT hr = m_file.Append(tag, sizeof tag);
    if (FAILED(hr)) {
        m_file.Discard();
        return hr;
    }
    // Reached only when trailer and tag were both written without error.
    return m_file.Commit();
}

// Takes the position's lock because an application thread may be creating or querying the object
// at the same moment. The reach is stored first and then passed on if the object exists.
void CAudioEncoder::AdvancePosition(REFERENCE_TIME start)
{
    CAutoLock lock(&m_positionLock);
    if (start < 0)
        m_reached.ended = true;
    else
        m_reached.at = std::max(m_reached.at, start);
    if (m_position)
        m_position->AdvanceStreams({m_reached});
}

// A position object may survive from an earlier run, so it is reset along with the stored reach.
void CAudioEncoder::ResetPosition()
{
    CAutoLock lock(&m_positionLock);
    m_reached = StreamReach{};
    if (m_position)
        m_position->ResetMediaTime();
}

// The encoder has to be open before the file. If either fails, everything is closed again, so
// Receive finds no context and refuses samples.
HRESULT CAudioEncoder::StartStreaming()
{
    ResetPosition();
    HRESULT hr = OpenCodec();
    if (SUCCEEDED(hr))
        hr = OpenFile();
    if (FAILED(hr))
        CloseCodec();
    return hr;
}

// Converts one PCM buffer, appends the result to the FIFO and encodes the full frames found there;
// what is left waits for the next sample or the end of the stream.
HRESULT CAudioEncoder::Receive(IMediaSample* sample)
{
    if (!m_ctx || !m_swr)
        return VFW_E_WRONG_STATE;
    BYTE* data = nullptr;
    if (FAILED(sample->GetPointer(&data)) || !data)
        return E_POINTER;
    const int align = m_in.channels * m_in.bits / 8;
    // With 2 channels of 16 bits align is 4, so 4096 bytes are 1024 samples. The division drops an
    // incomplete sample at the end.
    const int samples = sample->GetActualDataLength() / align;
    // Only the first sample after opening sets the clock, and it does so even when it is empty. A
    // start of 5000000 (half a second in 100 ns units) becomes 22050 at 44100 Hz; a sample without
    // a time starts at 0.
    if (m_nextPts == AV_NOPTS_VALUE) {
        REFERENCE_TIME start = 0, stop = 0;
        m_nextPts = SUCCEEDED(sample->GetTime(&start, &stop)) ? av_rescale(start, m_ctx->sample_rate, UNITS) : 0;
    }
    if (samples <= 0)
        return S_OK;
    // An upper bound that includes samples the resampler kept from earlier calls, so the output
    // can exceed what the rate ratio alone suggests.
    const int capacity = swr_get_out_samples(m_swr, samples);
    if (capacity <= 0)
        return S_OK;
    uint8_t** planes = nullptr;
    if (av_samples_alloc_array_and_samples(&planes, nullptr, m_ctx->ch_layout.nb_channels, capacity,
                                           m_ctx->sample_fmt, 0) < 0)
        return E_OUTOFMEMORY;
    // One input pointer is enough, since the PCM is interleaved; the output has a plane per
    // channel if the encoder's format is planar.
    const uint8_t* in[1] = {data};
    const int converted = swr_convert(m_swr, planes, capacity, in, samples);
    HRESULT hr = S_OK;
    if (converted > 0 && av_audio_fifo_write(m_fifo, reinterpret_cast<void**>(planes), converted) < converted)
        hr = E_OUTOFMEMORY;
    // The sample memory is a single block starting at planes[0], so it is freed first, while the
    // array that points to it still exists.
    av_freep(&planes[0]);
    av_freep(&planes);
    if (FAILED(hr))
        return hr;
    return EncodeFrames(false);
}

// Cuts the FIFO into frames and sends each to Drain. Codecs with a free frame size get pieces of
// 1152 samples and no padding; the others get exactly frame_size. With flush set, the remainder
// goes out as well.
HRESULT CAudioEncoder::EncodeFrames(bool flush)
{
    // The last frame of a fixed-size codec is padded with silence.
    const bool variable = (m_ctx->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) || m_ctx->frame_size <= 0;
    return CutFifo(*m_ctx, m_fifo, &m_nextPts, variable ? 1152 : m_ctx->frame_size, flush, !variable,
                   [this](const AVFrame* frame) { return Drain(frame); });
}

// A null frame tells the encoder that no more input follows and makes it release the packets it
// held back.
HRESULT CAudioEncoder::Drain(const AVFrame* frame)
{
    return EncodeLogged(m_ctx.get(), frame, [this](AVPacket* packet) { return DeliverPacket(packet); });
}

HRESULT CAudioEncoder::DeliverPacket(AVPacket* packet)
{
    const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : 0;
    const int64_t duration = packet->duration > 0 ? packet->duration : 0;
    PacketTimes times;
    times.start = times.mediaStart = av_rescale(pts, UNITS, m_ctx->sample_rate);
    // The stop is converted from the sum, not added as a rounded duration, so it meets the next
    // start without drift. At 48000 Hz, pts 1152 with duration 1152 gives 240000 to 480000.
    times.stop = times.mediaStop = av_rescale(pts + duration, UNITS, m_ctx->sample_rate);
    times.sync = true;
    if (m_mux && m_fileOk) {
        // The muxer takes over the packet it is given and the time conversion alters it, while the
        // original still has to go downstream with its own times.
        AVPacket* copy = av_packet_clone(packet);
        if (copy) {
            copy->stream_index = 0;
            av_packet_rescale_ts(copy, m_ctx->time_base, m_mux->streams[0]->time_base);
            if (av_interleaved_write_frame(m_mux, copy) < 0)
                m_fileOk = false;
            av_packet_free(&copy);
        }
        if (m_fileOk)
            AdvancePosition(times.start);
    }
    // The qualification is needed because the member of the same name hides the free function.
    return ffmpeg::DeliverPacket(m_pOutput, *packet, times);
}

HRESULT CAudioEncoder::EndOfStream()
{
    if (m_ctx) {
        EncodeFrames(true);
        // Has to follow the last frames, because a drained encoder accepts no more input until it
        // is opened again.
        Drain(nullptr);
        AdvancePosition(-1);
        const HRESULT hr = FinishFile();
        // The failure goes to the graph as an event; the end of the stream is still passed on
        // below, so the filters behind this one can finish.
        if (FAILED(hr))
            NotifyEvent(EC_ERRORABORT, hr, 0);
    }
    return CTransformFilter::EndOfStream();
}

void CAudioEncoder::Flushed()
{
    // Reopening drops the samples in the FIFO, resampler and encoder and clears m_nextPts, so the
    // next sample sets a new start time. With a file open it must not happen, because OpenCodec
    // begins with CloseCodec, which discards the file.
    if (m_ctx && !m_mux)
        OpenCodec(); // the file of a seeking run would not be one stream: it stays as it is
}

} // namespace

CUnknown* CreateAudioEncoder(const AudioEncoderKind& kind, IUnknown* outer, HRESULT* phr)
{
    if (phr)
        *phr = S_OK;
    return new CAudioEncoder(kind, outer);
}

CUnknown* CreateLayer2Encoder(IUnknown* outer, HRESULT* phr)
{
    // The row list is empty, so the output follows the input's rate, with at most two channels,
    // until a format is chosen. The static object is shared, and each encoder keeps its own copy.
    static const AudioEncoderKind kind{CLSID_EL2AudioEncoder, "Elecard Audio LAYER II Encoder", "mp2", WAVE_FORMAT_MPEG,
                                       {}, Mp3Control::None, true};
    return CreateAudioEncoder(kind, outer, phr);
}

} // namespace platform::dshow::ffmpeg
