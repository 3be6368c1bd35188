// The compressors this layer installs: names, display-name instances, backing encoders and
// the formats each offers through IAMStreamConfig.
#include "platform/dshow/ffmpeg/Encoders.h"
#include "platform/dshow/ffmpeg/SdVideoFilters.h"
#include "platform/win/Registry.h"

namespace platform::dshow::ffmpeg {

namespace {

using platform::com::DeviceKind;

// The first character lands in the lowest byte, so the code reads in order in little-endian
// memory: "H264" becomes 0x34363248. The array reference of five takes exactly four characters and
// the terminator; a literal of another length does not compile.
constexpr DWORD FourCC(const char (&t)[5])
{
    // The step through uint8_t keeps a character above 0x7F from being sign-extended over the
    // bytes of its neighbours.
    return DWORD(uint8_t(t[0])) | DWORD(uint8_t(t[1])) << 8 | DWORD(uint8_t(t[2])) << 16 | DWORD(uint8_t(t[3])) << 24;
}

constexpr LONG kQualityCrunchKey = CompressionCaps_CanQuality | CompressionCaps_CanCrunch | CompressionCaps_CanKeyFrame;

// Builds the full cross product of the three lists, so it suits only formats where each rate goes
// with each channel count and bit rate; uneven sets are made of several calls put together with
// Join.
std::vector<AudioCapsRow> Rows(std::initializer_list<int> rates, std::initializer_list<int> channels,
                               std::initializer_list<int> bitRates, int bits = 16)
{
    std::vector<AudioCapsRow> rows;
    // The bit rate varies fastest, then the channels, then the rate, each in the order given, so a
    // list's first value comes first. An empty list would give no rows at all, which is why IMA
    // ADPCM passes {0} as its bit rates: 4 rates x 2 channel counts x 1 gives 8 rows.
    for (int rate : rates)
        for (int ch : channels)
            for (int b : bitRates)
                rows.push_back({rate, ch, b, bits});
    return rows;
}

// `a` is taken by value, so the caller's list stays as it was; its rows keep their places ahead of
// those of `b`.
std::vector<AudioCapsRow> Join(std::vector<AudioCapsRow> a, const std::vector<AudioCapsRow>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The bit rate column is 0 in each row. The loops give 7 x 2 x 2 = 28 rows, beginning with 48000
// Hz, 16 bits, stereo, and the 5.1 rows bring them to 31.
std::vector<AudioCapsRow> PcmRows()
{
    std::vector<AudioCapsRow> rows;
    for (int rate : {48000, 44100, 32000, 22050, 16000, 11025, 8000})
        for (int bits : {16, 8})
            for (int ch : {2, 1})
                rows.push_back({rate, ch, 0, bits});
    // 5.1 at 16 bits after the stereo and mono rows, so a request that names no channel count
    // still finds stereo first.
    for (int rate : {48000, 44100, 32000})
        rows.push_back({rate, 6, 0, 16});
    return rows;
}

std::vector<AudioCapsRow> Mp3Rows()
{
    // MPEG-1 rates with their bit rates, then the MPEG-2 half rates with theirs.
    return Join(Rows({44100, 48000, 32000}, {2, 1}, {128000, 160000, 192000, 256000, 320000, 96000, 64000}),
                Rows({22050, 24000, 16000}, {2, 1}, {64000, 96000, 128000, 160000, 48000, 32000}));
}

} // namespace

const std::vector<VideoCompressorEntry>& VideoCompressors()
{
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference and to pointers into the rows.
    static const std::vector<VideoCompressorEntry> table = {
        {{CLSID_XvidEncoder, "XviD MPEG-4 Codec", "libxvid", FourCC("XVID"), kQualityCrunchKey, 12, 0.75},
         "xvid", DeviceKind::CompressionManager},
        {{CLSID_Mpeg4VideoEncoder, "MPEG-4 Video Encoder", "mpeg4", FourCC("FMP4"), kQualityCrunchKey, 12, 0.75},
         "", DeviceKind::Software},
        {{CLSID_H264VideoEncoder, "H.264 Video Encoder", "libx264", FourCC("H264"), kQualityCrunchKey, 250, 0.75},
         "", DeviceKind::Software},
        {{CLSID_TheoraEncoder, "Theora Encoder", "libtheora", FourCC("theo"), kQualityCrunchKey, 12, 0.75},
         "", DeviceKind::Software},
        {{CLSID_DVVideoEncoder, "DV Video Encoder", "dvvideo", FourCC("dvsd"), 0, 1, 0, true}, "DV Video Encoder",
         DeviceKind::Software},
        {{CLSID_MjpegEncoder, "Motion JPEG", "mjpeg", FourCC("MJPG"),
          CompressionCaps_CanQuality | CompressionCaps_CanCrunch, 1, 0.75},
         "", DeviceKind::Software},
        {{CLSID_HuffyuvEncoder, "HuffYUV", "huffyuv", FourCC("HFYU"), 0, 1, 0}, "", DeviceKind::Software},
    };
    return table;
}

const std::vector<AudioCompressorEntry>& AudioCompressors()
{
    // For the CompressionManager rows the number that opens the instance name is the format tag in
    // decimal: 0x0011 gives "17IMA ADPCM", 0x2000 gives "8192AC-3". A changed tag needs its name
    // changed with it. The three MP3 rows share encoder, tag and format list and differ in class
    // id, names and control interface.
    static const std::vector<AudioCompressorEntry> table = {
        {{CLSID_PcmConverter, "PCM", "pcm_s16le", WAVE_FORMAT_PCM, PcmRows()}, "1PCM", DeviceKind::CompressionManager},
        {{CLSID_ImaAdpcmEncoder, "IMA ADPCM", "adpcm_ima_wav", 0x0011,
          Rows({44100, 22050, 11025, 8000}, {2, 1}, {0}, 4)},
         "17IMA ADPCM", DeviceKind::CompressionManager},
        {{CLSID_MpegLayer2Encoder, "MPEG Layer-2", "mp2", WAVE_FORMAT_MPEG,
          Join(Rows({48000, 44100, 32000}, {2}, {192000, 128000, 160000, 224000, 256000, 320000, 384000}),
               Rows({48000, 44100, 32000}, {1}, {96000, 64000, 128000, 160000, 192000}))},
         "80MPEG Layer-2", DeviceKind::CompressionManager},
        {{CLSID_Ac3Encoder, "AC-3", "ac3", 0x2000,
          Join(Rows({48000, 44100, 32000}, {2}, {192000, 128000, 160000, 224000, 256000, 320000, 384000, 448000}),
               Join(Rows({48000, 44100, 32000}, {1}, {96000, 64000, 128000, 192000}),
                    Rows({48000, 44100, 32000}, {6}, {448000, 384000, 640000})))},
         "8192AC-3", DeviceKind::CompressionManager},
        {{CLSID_MpegLayer3Encoder, "MPEG Layer-3", "libmp3lame", WAVE_FORMAT_MPEGLAYER3, Mp3Rows()}, "85MPEG Layer-3",
         DeviceKind::CompressionManager},
        {{CLSID_OggDSVorbisEnc, "Vorbis Encoder", "libvorbis", 0, {}}, "Vorbis Encoder", DeviceKind::Software},
        {{CLSID_VantoliMP3EncodeFilter, "Brennix MPEG Layer-3 (HQ)", "libmp3lame", WAVE_FORMAT_MPEGLAYER3, Mp3Rows(),
          Mp3Control::Vantoli},
         "Brennix MPEG Layer-3 (HQ)", DeviceKind::Software},
        {{CLSID_bnxMP3EncodeFilter, "Brennix MPEG Layer-3 (LAME)", "libmp3lame", WAVE_FORMAT_MPEGLAYER3, Mp3Rows(),
          Mp3Control::Bnx},
         "Brennix MPEG Layer-3 (LAME)", DeviceKind::Software},
    };
    return table;
}

const VideoEncoderKind& SdVideoMpeg4EncoderKind()
{
    // Kept out of the VideoCompressors table, so a walk over that table does not meet it. Encoder,
    // FourCC and capability flags are those of the table's MPEG-4 row.
    static const VideoEncoderKind kind{CLSID_MX_Mpeg4VideoEncoder, "SD-Video MP4 encoder", "mpeg4", FourCC("FMP4"),
                                       kQualityCrunchKey, 12, 0.75, false, true};
    return kind;
}

const AudioEncoderKind& SdVideoG726EncoderKind()
{
    // Also outside its table. Four rows, all 8000 Hz mono, with 32000 bit/s first; the bits column
    // keeps the default 16 of Rows.
    static const AudioEncoderKind kind{CLSID_MX_PG726Enc, "SD-Video G726 Encoder", "g726", 0x0045,
                                       Rows({8000}, {1}, {32000, 16000, 24000, 40000}), Mp3Control::None, false, true};
    return kind;
}

// Installing writes the one DisplayVersion value, while removing deletes the key itself and not
// just that value.
void WriteXvidUninstallKey(bool installed)
{
    using platform::win::Hive;
    using platform::win::Registry;
    if (installed)
        Registry::SetValue(Hive::LocalMachine, kXvidUninstallKey, "DisplayVersion",
                           platform::win::RegValue::String(kXvidDisplayVersion));
    else
        Registry::DeleteKey(Hive::LocalMachine, kXvidUninstallKey);
}

} // namespace platform::dshow::ffmpeg
