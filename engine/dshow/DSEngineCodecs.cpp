// The DirectShow engine's codec discovery: the compressors its general formats offer, their
// tables of audio format choices, the exclusion file and each general format's defaults.
#include "engine/dshow/DSCodecs.h"
#include "engine/dshow/DSEngine.h"
#include "engine/dshow/GraphUtils.h"
#include "engine/dshow/MediaTypeNames.h"
#include "engine/model/EngineDefs.h"
#include "foundation/log/ErrorLine.h"
#include "foundation/log/LogClient.h"
#include "foundation/sys/ExIniFile.h"
#include "foundation/sys/SystemHelpers.h"
#include "platform/dshow/ffmpeg/EncoderInterfaces.h"
#include "platform/win/Profile.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <new>

namespace bnx {

using namespace platform::com;
using namespace platform::dshow;

namespace {

constexpr int kEngineCodecsCategory = 55;
constexpr const char* kEngineCodecsSource = "DSEngine";

// This is the base of the numbering in EnumGeneralDShowCodecs: the pseudo codec takes 100000
// itself, and each codec kept after it takes the base plus a running count.
constexpr int32_t kUncompressedCodecId = 100000;
constexpr const char* kUncompressedName = "Uncompressed";
// RegCodecsForGenDShowFormats recognises the uncompressed codec by this key, not by its name: it
// is the default for AVI and the one video codec that FLV lets through. The comparison is exact,
// so the text must stay the same in both places.
constexpr const char* kUncompressedKey = "bnx_uncompress";
// Compared whole against a codec's key to pick the PCM default of AVI and FLV, while AudioFlags
// looks only for the "1PCM" at its end.
constexpr const char* kPcmKey = "@device:cm:{33D9A761-90C8-11D0-BD43-00A0C911CE86}\\1PCM";
// This name and the next are searched for inside display names, with case. They decide which MP3
// encoder filter supplies a format table and which codec becomes the DivX and DMF default.
constexpr const char* kHqName = "Brennix MPEG Layer-3 (HQ)";
constexpr const char* kLameName = "Brennix MPEG Layer-3 (LAME)";
// The system's own MP3 encoders in the audio compression manager: never offered.
constexpr const char* kAcmMp3Names[] = {
    "@device:cm:{33D9A761-90C8-11D0-BD43-00A0C911CE86}\\85Lame MP3",
    "@device:cm:{33D9A761-90C8-11D0-BD43-00A0C911CE86}\\85MPEG Layer-3",
};
constexpr int kWaveFormatMpegLayer3 = 0x55;
// Far above any encoder's format list; a block claiming more is damaged.
constexpr uint32_t kMaxFormatListEntries = 4096;

// The characters pass through unsigned char because tolower is undefined for negative values,
// which a plain char above 127 can have.
std::string LowerText(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Blank text makes the two searches cross: `begin` stops at the end of the text and `end` at its
// start, so the comparison fails and an empty string comes back. "  a b " gives "a b"; inner
// blanks stay.
std::string Trim(const std::string& text)
{
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    auto begin = std::find_if_not(text.begin(), text.end(), blank);
    auto end = std::find_if_not(text.rbegin(), text.rend(), blank).base();
    return begin < end ? std::string(begin, end) : std::string();
}

// The search respects case; callers that want to ignore case pass text that has gone through
// LowerText and a lower-case pattern.
bool Contains(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

// The sizes are compared first, so texts of different length are told apart without making the two
// lowered copies.
bool TextEqualsNoCase(const std::string& a, const std::string& b) { return a.size() == b.size() && LowerText(a) == LowerText(b); }

// Ogg video is Theora only, so Ogg Movie offers the Theora encoder alone.
bool IsTheoraEncoder(const CAbsDSCodec& codec) { return Contains(LowerText(codec.GetFriendlyName()), "theora"); }

// Gives null both for a null codec and for one that is not a DirectShow codec, so callers must
// test the result before using it.
const CAbsDSCodec* DS(const CAbsCodec* codec) { return dynamic_cast<const CAbsDSCodec*>(codec); }

// The match is exact and with case: an exclusion entry has to repeat the codec key in full, and a
// part of a key excludes nothing.
bool Listed(const std::vector<std::string>& entries, const std::string& key)
{
    return std::find(entries.begin(), entries.end(), key) != entries.end();
}

// A category's monikers (S_FALSE and no enumerator for an empty category).
HRESULT EnumerateCategory(REFCLSID category, const char* function, ComPtr<IEnumMoniker>& out)
{
    ComPtr<ICreateDevEnum> devEnum;
    HRESULT hr = devEnum.CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kEngineCodecsCategory, function,
                     "CoCreateInstance(CLSID_SystemDeviceEnum, NULL, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum, "
                     "(void **)&pSysDevEnum)",
                     hr, kEngineCodecsSource);
        return hr;
    }
    // S_FALSE passes the FAILED test, so success does not promise an enumerator. Callers must also
    // test `out` before they call Next on it.
    hr = devEnum->CreateClassEnumerator(category, &out, 0);
    if (FAILED(hr))
        LOG_ERROR_AT(kEngineCodecsCategory, function, "pSysDevEnum->CreateClassEnumerator(category, &pEnumCat, 0)", hr, kEngineCodecsSource);
    return hr;
}

// `name` is written only on success, so a caller keeps its earlier value after a failure.
// DumpInstalledCodecs relies on this and logs an empty name when the property cannot be read.
HRESULT ReadFriendlyName(IMoniker* moniker, std::string& name)
{
    ComPtr<IPropertyBag> bag;
    HRESULT hr = moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag));
    if (FAILED(hr))
        return hr;
    VARIANT value;
    hr = bag->Read("FriendlyName", &value, nullptr);
    if (FAILED(hr))
        return hr;
    if (value.vt != VT_BSTR)
        return E_FAIL;
    name = value.bstrVal;
    return S_OK;
}

// Binds a trial instance of the filter. A C++ exception escaping the filter's creation counts
// as a broken filter (`faulted`); the layer itself reports failures as results.
HRESULT BindTrial(IMoniker* moniker, ComPtr<IBaseFilter>& filter, bool& faulted)
{
    // Callers test `faulted` before the result, because a caught exception also returns a failure
    // code and would otherwise look like an ordinary refusal to bind.
    faulted = false;
    try {
        return moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter));
    } catch (...) {
        faulted = true;
        return E_UNEXPECTED;
    }
}

// The first match wins, so the order of the tests matters. The DivX mark needs "divx" in the
// display name in either case, and both "DivX" and "6." in the friendly name: "DivX 6.8"
// qualifies, "DivX 5.0" gives 0. RegCodecsForGenDShowFormats picks the Matroska, DivX and DMF
// video defaults by these marks.
uint32_t VideoFlags(const std::string& display, const std::string& friendly)
{
    const std::string lower = LowerText(display);
    if (Contains(display, "DV Video Encoder"))
        return CODEC_FLAG_DV;
    if (Contains(lower, "xvid") && Contains(friendly, "XviD MPEG-4"))
        return CODEC_FLAG_XVID;
    if (Contains(lower, "divx") && Contains(friendly, "DivX") && Contains(friendly, "6."))
        return CODEC_FLAG_DIVX6;
    return 0;
}

// As with the video marks, the first match decides. The Vorbis name must match exactly, while the
// others are looked for anywhere in the display name.
uint32_t AudioFlags(const std::string& display)
{
    const std::string lower = LowerText(display);
    if (Contains(display, "DV Video Encoder"))
        return CODEC_FLAG_DV;
    if (Contains(display, "1PCM"))
        return CODEC_FLAG_PCM;
    if (display == VORBIS_ENCODER_NAME)
        return CODEC_FLAG_VORBIS;
    if (Contains(display, kHqName) || Contains(display, kLameName))
        return CODEC_FLAG_MP3ENC;
    if (Contains(lower, "xvid"))
        return CODEC_FLAG_XVID;
    if (Contains(lower, "divx"))
        return CODEC_FLAG_DIVX6;
    return 0;
}

// The rows of an MP3 encoder filter's format list: rate, channels and bit rate, the rest 0.
HRESULT Mp3FormatTable(REFCLSID clsid, REFIID iid, const char* filterName, CDSAudioCodec* codec, int* tag)
{
    static constexpr const char* kEngineCodecsFunction = "BuildAudioCodecFormatArray";
    ComPtr<IBaseFilter> filter;
    HRESULT hr = filter.CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kEngineCodecsCategory, kEngineCodecsFunction, filterName, hr, kEngineCodecsSource);
        return hr;
    }
    // A raw pointer, so it is released by hand right after the one call made on it. That comes
    // before the result is checked, so the error returns below need no release of their own.
    IMp3EncoderControl* control = nullptr;
    hr = filter->QueryInterface(iid, reinterpret_cast<void**>(&control));
    if (FAILED(hr) || !control) {
        LOG_ERROR_AT(kEngineCodecsCategory, kEngineCodecsFunction, "pFilter->QueryInterface(IID_IMP3EncodeFilter, (void**)&pMP3Enc)", hr,
                     kEngineCodecsSource);
        // A query that reports success but hands out no interface still has to end as a failure,
        // or the caller would take the codec as having a table.
        return FAILED(hr) ? hr : E_NOINTERFACE;
    }
    BYTE* block = nullptr;
    hr = control->GetFormatList(&block);
    control->Release();
    // The format list belongs to this function once the filter has handed it over. The guard frees
    // it on each of the returns below, including the error ones.
    struct BlockFree {
        BYTE* block;
        ~BlockFree() { CoTaskMemFree(block); }
    } freeBlock{block};
    if (FAILED(hr)) {
        LOG_ERROR_AT(kEngineCodecsCategory, kEngineCodecsFunction, "pMP3Enc->GetFormatList(&pFormatList)", hr, kEngineCodecsSource);
        return hr;
    }
    if (!block) {
        LOG_ERROR_AT(kEngineCodecsCategory, kEngineCodecsFunction, "pMP3Enc->GetFormatList(&pFormatList)", E_POINTER, kEngineCodecsSource);
        return E_POINTER;
    }
    // The count is the filter's word; the block's own size decides how many entries exist.
    const size_t size = CoTaskMemGetSize(block);
    uint32_t count = 0;
    if (size >= 4)
        std::memcpy(&count, block, 4);
    // The tests run from left to right: at least four bytes for the count, then the upper limit,
    // then the room the entries need. A count of 10 needs 4 + 10 * sizeof(Mp3FormatEntry) bytes.
    // The limit and the size_t arithmetic keep that product from wrapping, so the copy loop cannot
    // read past the block.
    if (size < 4 || count > kMaxFormatListEntries || 4 + size_t(count) * sizeof(Mp3FormatEntry) > size) {
        LOG_ERROR_AT(kEngineCodecsCategory, kEngineCodecsFunction, "pMP3Enc->GetFormatList(&pFormatList)", E_UNEXPECTED, kEngineCodecsSource);
        return E_UNEXPECTED;
    }
    // One row more than the filter lists, for the end row. A count of 0 is accepted and gives a
    // table that holds the end row alone.
    std::unique_ptr<AudioFormatChoice[]> table(new (std::nothrow) AudioFormatChoice[size_t(count) + 1]);
    if (!table)
        return E_OUTOFMEMORY;
    for (uint32_t i = 0; i < count; ++i) {
        Mp3FormatEntry entry;
        // The entries follow a four-byte count in a plain byte block, so they are copied out
        // instead of being read through a cast pointer, which could be misaligned.
        std::memcpy(&entry, block + 4 + size_t(i) * sizeof entry, sizeof entry);
        table[i] = AudioFormatChoice{};
        table[i].iSampleRate = int32_t(entry.sampleRate);
        table[i].nChannels = entry.channels;
        table[i].iBitRate = int32_t(entry.bitRate);
    }
    table[count] = AudioFormatChoiceEndRow();
    // The codec owns the table from here on. The tag is set only after this, so a caller that
    // finds the tag still at -1 knows that no table was handed over.
    codec->SetOwnedFormatTable(std::move(table));
    *tag = kWaveFormatMpegLayer3;
    return S_OK;
}

// The built-in Vorbis rows: bits 8 then 16, within them mono then stereo, within them the rates.
struct VorbisTable {
    // 2 sample sizes * 2 channel counts * 6 rates make 24 rows, and the end row makes 25. A rate
    // added to the loops below needs four more rows here.
    AudioFormatChoice rows[25];
    VorbisTable()
    {
        // The row index follows from the loop order: 12 for 16 bits, plus 6 for stereo, plus the
        // position of the rate. 48000 Hz stereo at 16 bits lands in row 12 + 6 + 5 = 23, and the
        // end row follows at 24.
        int i = 0;
        for (uint16_t bits : {8, 16})
            for (uint16_t channels : {1, 2})
                for (int32_t rate : {8000, 11025, 22050, 32000, 44100, 48000})
                    rows[i++] = AudioFormatChoice{rate, channels, -1, bits, -1, ANY_U16, 0};
        rows[i] = AudioFormatChoiceEndRow();
    }
};

} // namespace

const AudioFormatChoice* VorbisFormatTable()
{
    // Built once, on the first call, which the language makes safe between threads. The rows stay
    // valid for the rest of the process, so codecs may share the pointer but must not free it.
    static const VorbisTable table;
    return table.rows;
}

// Creates the encoder, walks its output pins and turns the wave formats that a pin's stream
// configuration reports into rows. S_OK does not prove that a table exists: if no output pin
// offers capabilities, the tag keeps the value it came in with, and the caller has to check for
// that.
HRESULT BuildAudioCodecFormatArray(IMoniker* moniker, CDSAudioCodec* codec, int* tag)
{
    static constexpr const char* kEngineCodecsFunction = "BuildAudioCodecFormatArray";
    if (!moniker || !codec || !tag)
        return E_POINTER;
    ComPtr<IBaseFilter> filter;
    bool faulted = false;
    HRESULT hr = BindTrial(moniker, filter, faulted);
    if (faulted) {
        g_log.PrintW(0, kEngineCodecsCategory, L"memory alloc error ... bad filter...\n");
        return E_UNEXPECTED;
    }
    if (FAILED(hr) || !filter) {
        LOG_ERROR_AT(kEngineCodecsCategory, kEngineCodecsFunction, "pMoniker->BindToObject(NULL, NULL, IID_IBaseFilter, (void**)&pFilter)", hr,
                     kEngineCodecsSource);
        // Success without a filter is turned into E_POINTER, since the code below calls through
        // the pointer.
        return FAILED(hr) ? hr : E_POINTER;
    }
    ComPtr<IEnumPins> pins;
    hr = filter->EnumPins(&pins);
    if (FAILED(hr) || !pins) {
        LOG_ERROR_AT(kEngineCodecsCategory, kEngineCodecsFunction, "pFilter->EnumPins(&pEnum)", hr, kEngineCodecsSource);
        return FAILED(hr) ? hr : E_POINTER;
    }
    HRESULT status = S_OK;
    IPin* raw = nullptr;
    while (pins->Next(1, &raw, nullptr) == S_OK && raw) {
        ComPtr<IPin> pin;
        // Attach takes over the reference that Next returned, so each `continue` below releases
        // the pin. Clearing `raw` keeps an old pointer from being taken for a new pin in the loop
        // condition.
        pin.Attach(raw);
        raw = nullptr;
        PIN_DIRECTION dir = PINDIR_INPUT;
        if (FAILED(pin->QueryDirection(&dir)) || dir != PINDIR_OUTPUT)
            continue;
        ComPtr<IAMStreamConfig> config;
        if (FAILED(pin->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config))) || !config)
            continue;
        int count = 0, size = 0;
        status = config->GetNumberOfCapabilities(&count, &size);
        // Pins without capabilities are passed over before the table is allocated, which also
        // keeps a zero or negative count out of the array size.
        if (FAILED(status) || count < 1)
            continue;
        std::unique_ptr<AudioFormatChoice[]> table(new (std::nothrow) AudioFormatChoice[size_t(count) + 1]);
        if (!table)
            return E_OUTOFMEMORY;
        // Capability records are at most 128 bytes; the caller's size is not trusted further.
        std::vector<BYTE> caps(std::max<size_t>(size_t(std::max(size, 0)), 128));
        // Counts the rows written, not the capabilities asked for. With 5 capabilities of which 2
        // are not wave formats, rows 0 to 2 are filled and the end row goes to index 3. It never
        // exceeds `count`, so the extra element leaves room for the end row.
        int found = 0;
        int formatTag = 0;
        for (int i = 0; i < count; ++i) {
            AM_MEDIA_TYPE* mt = nullptr;
            try {
                status = config->GetStreamCaps(i, &mt, caps.data());
            } catch (...) {
                // A filter that throws for one capability loses that row; the rest are still asked
                // for.
                continue;
            }
            if (FAILED(status) || !mt)
                continue;
            // The format block is read as WAVEFORMATEX only when its type says so and it is long
            // enough to hold one. A shorter block would make the copy read past its end.
            if (mt->formattype == FORMAT_WaveFormatEx && mt->pbFormat && mt->cbFormat >= sizeof(WAVEFORMATEX)) {
                WAVEFORMATEX wf;
                std::memcpy(&wf, mt->pbFormat, sizeof wf);
                // The bit rate is derived from the byte rate: 16000 bytes per second give 128000
                // bits per second. Both values are stored in the row.
                table[found++] = AudioFormatChoice{int32_t(wf.nSamplesPerSec), wf.nChannels,
                                                   int32_t(wf.nAvgBytesPerSec * 8), wf.wBitsPerSample,
                                                   int32_t(wf.nAvgBytesPerSec), wf.nBlockAlign, 0};
                // One tag stands for the whole table: that of the last wave format the pin listed.
                formatTag = wf.wFormatTag;
            }
            // GetStreamCaps allocates the media type for its caller, so it is freed here once the
            // values have been copied into the row.
            DeleteMediaType(mt);
        }
        table[found] = AudioFormatChoiceEndRow();
        // The last output pin with capabilities stands.
        codec->SetOwnedFormatTable(std::move(table));
        *tag = formatTag;
    }
    return status;
}

// Chooses the source of the table. The Vantoli filter is checked first, so if both MP3 filters
// exist it serves the HQ name and the LAME name is refused. With neither present, both names go
// through the moniker like any other encoder. The presence flags must be set by
// ProbeOptionalFilters before this runs.
HRESULT BuildAudioCodecFormatArray(const std::string& displayName, IMoniker* moniker, CDSAudioCodec* codec, int* tag)
{
    if (!codec || !tag)
        return E_POINTER;
    bool monikerForm = false;
    HRESULT hr = S_OK;
    if (CDSEngine::VantoliMp3EncoderPresent()) {
        if (Contains(displayName, kHqName)) {
            hr = Mp3FormatTable(CLSID_VantoliMP3EncodeFilter, IID_IVantoliMP3EncodeFilter,
                                "CoCreateInstance(CLSID_VantoliMP3EncodeFilter, NULL, CLSCTX_INPROC_SERVER, "
                                "IID_IBaseFilter, (void**)&pFilter)",
                                codec, tag);
        } else if (Contains(displayName, kLameName)) {
            // Only one MP3 encoder filter is offered: the other is left out while this one exists.
            *tag = -1;
            // The failure is what removes the codec: EnumGeneralDShowCodecs logs it and drops the
            // entry, so two names for MP3 encoding never reach the formats together.
            hr = E_NOINTERFACE;
        } else {
            monikerForm = true;
        }
    } else if (CDSEngine::BnxMp3EncoderPresent()) {
        if (Contains(displayName, kLameName)) {
            hr = Mp3FormatTable(CLSID_bnxMP3EncodeFilter, IID_IbnxMP3EncodeFilter,
                                "CoCreateInstance(CLSID_bnxMP3EncodeFilter, NULL, CLSCTX_INPROC_SERVER, "
                                "IID_IBaseFilter, (void**)&pFilter)",
                                codec, tag);
        } else if (Contains(displayName, kHqName)) {
            *tag = -1;
            // The mirror case: here the LAME name has the working filter and the HQ name is the
            // one refused.
            hr = E_NOINTERFACE;
        } else {
            monikerForm = true;
        }
    } else {
        monikerForm = true;
    }
    if (monikerForm) {
        hr = BuildAudioCodecFormatArray(moniker, codec, tag);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kEngineCodecsCategory, "BuildAudioCodecFormatArray", "BuildAudioCodecFormatArray(pMoniker,_pCodec, _codecID)",
                         hr, kEngineCodecsSource);
            // The Vorbis encoder takes whatever PCM it is given and lists no formats itself.
            if (displayName == VORBIS_ENCODER_NAME) {
                *tag = 0;
                // The value 1 is a success code, so FAILED lets it pass, and tag 0 differs from
                // the -1 that means no table. Together they carry the Vorbis encoder through both
                // checks in EnumGeneralDShowCodecs, which then recognises the 1 and attaches the
                // built-in rows.
                hr = 1;
            }
        }
    }
    return hr;
}

// Lists the video codecs first and then the audio codecs, with one running number across both. A
// failure to open a category or to allocate ends the work at once, and whatever was appended until
// then stays in the lists. A single bad codec is merely skipped or logged.
HRESULT CDSEngine::EnumGeneralDShowCodecs(std::vector<std::unique_ptr<CVideoCodec>>& videoCodecs,
                                          std::vector<std::unique_ptr<CAudioCodec>>& audioCodecs)
{
    static constexpr const char* kEngineCodecsFunction = "EnumGeneralDShowCodecs";
    g_log.PrintA(0, kEngineCodecsCategory, "\t\t\t\t\t-> CDSEngine::EnumGeneralDShowCodecs\n");

    ComPtr<IEnumMoniker> videoEnum;
    HRESULT hr = EnumerateCategory(CLSID_VideoCompressorCategory, kEngineCodecsFunction, videoEnum);
    if (FAILED(hr))
        return hr;

    std::unique_ptr<CDSVideoCodec> uncompressed(
        new (std::nothrow) CDSVideoCodec(kUncompressedCodecId, kUncompressedName, kUncompressedKey));
    if (!uncompressed)
        return E_OUTOFMEMORY;
    ProcessVideoCodec(nullptr, uncompressed.get());
    videoCodecs.push_back(std::move(uncompressed));
    // Starts at 1 because the pseudo codec holds 100000. With two video compressors kept, they get
    // 100001 and 100002, and the first audio compressor kept gets 100003.
    int32_t n = 1;

    IMoniker* raw = nullptr;
    // The enumerator is null for an empty category, so it is tested before each use.
    while (videoEnum && videoEnum->Next(1, &raw, nullptr) == S_OK && raw) {
        ComPtr<IMoniker> moniker;
        moniker.Attach(raw);
        raw = nullptr;
        std::string friendly;
        // The name checks come first because they are cheap: a codec that is not offered is turned
        // away before its filter is ever created.
        if (FAILED(ReadFriendlyName(moniker.Get(), friendly)) || !IsCodecOffered(friendly))
            continue;
        ComPtr<IBaseFilter> trial;
        bool faulted = false;
        hr = BindTrial(moniker.Get(), trial, faulted);
        if (faulted) {
            g_log.PrintA(0, kEngineCodecsCategory, "The codec [%s] is not good\n", friendly.c_str());
            continue;
        }
        if (FAILED(hr)) {
            LOG_ERROR_AT(kEngineCodecsCategory, kEngineCodecsFunction, "pMoniker->BindToObject(NULL, NULL, IID_IBaseFilter,(void**)&pTrialFilter)",
                         hr, kEngineCodecsSource);
            continue;
        }
        std::string display;
        moniker->GetDisplayName(nullptr, nullptr, &display);
        std::string name = friendly;
        // The friendly name can be present but empty. The part of the display name after its first
        // backslash then serves as the name to show.
        if (name.empty())
            TextAfterFirstBackslash(display, name);
        std::unique_ptr<CDSVideoCodec> codec(
            new (std::nothrow) CDSVideoCodec(kUncompressedCodecId + n, name, display, moniker.Get()));
        if (!codec)
            return E_OUTOFMEMORY;
        codec->m_uFlags |= VideoFlags(display, friendly);
        // The unique_ptr is moved into the list on the next line, so a plain pointer is kept for
        // ProcessVideoCodec. It stays valid when the vector grows, because only the owning
        // pointers move, not the codec.
        CDSVideoCodec* kept = codec.get();
        videoCodecs.push_back(std::move(codec));
        // The trial instance has shown that the filter can be created and is let go before
        // ProcessVideoCodec works from the moniker.
        trial.Release();
        hr = ProcessVideoCodec(moniker.Get(), kept);
        // The codec is already in the list and stays there after this failure. The count goes up
        // as well, so its number is not given out twice.
        if (FAILED(hr))
            LOG_ERROR_AT(kEngineCodecsCategory, kEngineCodecsFunction, "ProcessVideoCodec(tempMoniker, pCodec)", hr, kEngineCodecsSource);
        ++n;
    }

    // Audio compressors are listed whatever became of the last video compressor: one broken
    // video codec must not leave every general format without audio.
    ComPtr<IEnumMoniker> audioEnum;
    hr = EnumerateCategory(CLSID_AudioCompressorCategory, kEngineCodecsFunction, audioEnum);
    if (FAILED(hr))
        return hr;
    // Overwritten for each audio compressor examined and returned at the end. A failure may
    // therefore come from the last compressor alone while earlier ones were listed, so it does not
    // mean that the audio list is empty. An empty category gives S_OK.
    HRESULT status = S_OK;
    while (audioEnum && audioEnum->Next(1, &raw, nullptr) == S_OK && raw) {
        ComPtr<IMoniker> moniker;
        moniker.Attach(raw);
        raw = nullptr;
        std::string friendly;
        status = ReadFriendlyName(moniker.Get(), friendly);
        if (FAILED(status) || !IsCodecOffered(friendly))
            continue;
        g_log.PrintA(0, kEngineCodecsCategory, "\t\t\t\t\t-> Processing codec %s", friendly.c_str());
        ComPtr<IBaseFilter> trial;
        bool faulted = false;
        status = BindTrial(moniker.Get(), trial, faulted);
        if (faulted) {
            g_log.PrintA(0, kEngineCodecsCategory, "The codec [%s]is not good\n", friendly.c_str());
            continue;
        }
        if (FAILED(status)) {
            LOG_ERROR_AT(kEngineCodecsCategory, kEngineCodecsFunction, "pMoniker->BindToObject(NULL, NULL, IID_IBaseFilter,(void**)&pTrialFilter)",
                         status, kEngineCodecsSource);
            continue;
        }
        std::string display;
        moniker->GetDisplayName(nullptr, nullptr, &display);
        g_log.PrintA(0, kEngineCodecsCategory, " - %s\n", display.c_str());
        if (std::find(std::begin(kAcmMp3Names), std::end(kAcmMp3Names), display) != std::end(kAcmMp3Names))
            continue;
        // The format tag is passed as 0 for now; the real one is known only after the table has
        // been built and is set below.
        std::unique_ptr<CDSAudioCodec> codec(
            new (std::nothrow) CDSAudioCodec(kUncompressedCodecId + n, friendly, display, moniker.Get(), 0));
        if (!codec)
            return E_OUTOFMEMORY;
        codec->m_uFlags |= AudioFlags(display);
        // Stays at -1 unless a table or the Vorbis fallback sets it. This catches an encoder whose
        // pins offer no capabilities, for which the builder can return S_OK without having made a
        // table.
        int tag = -1;
        // An exception while the table is built costs this one codec: the unique_ptr frees it and
        // the loop goes on with the next.
        try {
            status = BuildAudioCodecFormatArray(display, moniker.Get(), codec.get(), &tag);
        } catch (...) {
            continue;
        }
        if (FAILED(status))
            LOG_ERROR_AT(kEngineCodecsCategory, kEngineCodecsFunction, "BuildAudioCodecFormatArray(szParsableName, pMoniker,&pCodec, &wCodecID)",
                         status, kEngineCodecsSource);
        if (FAILED(status) || tag == -1)
            continue;
        // The built-in rows are static, so they are attached as a shared table. Handing them over
        // as an owned one would have the codec free memory that was never allocated.
        if (display == VORBIS_ENCODER_NAME && status == 1)
            codec->SetSharedFormatTable(VorbisFormatTable());
        codec->SetFormatTag(tag);
        audioCodecs.push_back(std::move(codec));
        // Raised only for a codec that was kept, so the number tried for a rejected one goes to
        // the next candidate and the audio numbers have no gaps.
        ++n;
    }
    return status;
}

// Virtual, so a derived engine can name another exclusion file; ReadCodecBlacklist asks for the
// path on each call.
std::filesystem::path CDSEngine::CodecBlacklistFile() const
{
    std::string folder;
    GetProgramFolderShortPath(folder);
    return std::filesystem::path(folder) / "dshowblacklist.txt";
}

// Appends to `lists` without clearing them, the "Global" entries before the format's own. An entry
// found in both sections appears twice, which does not matter to Listed.
void CDSEngine::ReadCodecBlacklist(int32_t formatId,
                                   std::pair<std::vector<std::string>, std::vector<std::string>>& lists) const
{
    const std::filesystem::path file = CodecBlacklistFile();
    const CExIniFile ini(file);
    auto readEntries = [&](const std::string& section, const char* countKey, const char* prefix,
                           std::vector<std::string>& out) {
        // The count limits which entries are in force: with NumOfAudioCodecs=2, AudioCodec0 and
        // AudioCodec1 are read and AudioCodec2 is ignored. Without a count the section excludes
        // nothing.
        const uint32_t declared = ini.GetInt(section, countKey, 0);
        // Only keys the section holds are read, in index order: a huge count costs nothing.
        std::map<uint32_t, std::string> byIndex;
        const size_t prefixLength = std::strlen(prefix);
        for (const std::string& key : platform::win::GetPrivateProfileKeys(section, file)) {
            // The key must be longer than the prefix, so at least one character is left for the
            // index. The prefix itself may be written in any case.
            if (key.size() <= prefixLength || !TextEqualsNoCase(key.substr(0, prefixLength), prefix))
                continue;
            const std::string digits = key.substr(prefixLength);
            // Nine digits give at most 999999999, which fits 32 bits, so stoul below can neither
            // throw nor lose digits.
            if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
                continue;
            const uint32_t index = uint32_t(std::stoul(digits));
            // Turning the number back into text rejects other spellings of the same index:
            // "AudioCodec01" gives 1, whose text "1" is not "01". Keys that differ only in case
            // share an index, and the first one found stands.
            if (index < declared && std::to_string(index) == digits)
                byIndex.emplace(index, key);
        }
        for (const auto& [index, key] : byIndex) {
            std::string value = Trim(ini.GetString(section, key, ""));
            if (!value.empty())
                out.push_back(std::move(value));
        }
    };
    for (const std::string& section : {std::string("Global"), GetFormatIdName(formatId)}) {
        // A format without a name has no section of its own. It comes last in the list, so leaving
        // the loop here skips nothing else.
        if (section.empty())
            break;
        readEntries(section, "NumOfAudioCodecs", "AudioCodec", lists.second);
        readEntries(section, "NumOfVideoCodecs", "VideoCodec", lists.first);
    }
}

// Works through the engine's lists in order and hands the format plain pointers; the engine keeps
// ownership, so the codecs must outlive the format's use of them. Each codec passes the exclusions
// first, then the format's own restrictions, and only then can it become a default.
HRESULT CDSEngine::RegCodecsForGenDShowFormats(CAVFormat* format)
{
    if (!format)
        return E_POINTER;
    const int32_t id = format->GetFormatID();
    std::pair<std::vector<std::string>, std::vector<std::string>> excluded;
    ReadCodecBlacklist(id, excluded);

    // DivX codecs go first in the DivX formats, so the list is built before it is handed over.
    std::vector<CVideoCodec*> video;
    CVideoCodec* defaultVideo = nullptr;
    for (const auto& owned : m_VideoCodecs) {
        CVideoCodec* codec = owned.get();
        const CAbsDSCodec* ds = DS(codec);
        // Codecs without a moniker are a format's own fixed list (the MPEG formats'), not compressors.
        if (!ds || ds->GetParsableName().empty() || Listed(excluded.first, ds->GetCodecKey()))
            continue;
        if (id == FORMAT_ID_OGM && !IsTheoraEncoder(*ds))
            continue;
        // The Flash Video writer encodes flv1 itself from uncompressed pictures: a compressor
        // before it would only be decoded again, so it is not offered.
        if (id == FORMAT_ID_FLV && ds->GetCodecKey() != kUncompressedKey)
            continue;
        // If several codecs qualify, the last one stands, since each match replaces
        // `defaultVideo`. For Ogg Movie every codec that gets this far qualifies, so the last
        // Theora encoder is the default.
        bool isDefault = false;
        switch (id) {
        case FORMAT_ID_AVI: case FORMAT_ID_FLV: isDefault = ds->GetCodecKey() == kUncompressedKey; break;
        case FORMAT_ID_MATROSKA: isDefault = (codec->m_uFlags & CODEC_FLAG_XVID) != 0; break;
        case FORMAT_ID_OGM: isDefault = true; break;
        case FORMAT_ID_DIVX: case FORMAT_ID_DMF: isDefault = (codec->m_uFlags & CODEC_FLAG_DIVX6) != 0; break;
        default: break;
        }
        // Each match goes to the very front, so the default is also the first in the list. From a
        // plain codec A followed by DivX codecs D1 and D2 comes D2, D1, A, with D2 as default.
        if (isDefault && (id == FORMAT_ID_DIVX || id == FORMAT_ID_DMF))
            video.insert(video.begin(), codec);
        else
            video.push_back(codec);
        if (isDefault)
            defaultVideo = codec;
    }
    for (CVideoCodec* codec : video)
        format->AddVideoCodec(codec);
    if (!defaultVideo && !m_VideoCodecs.empty())
        defaultVideo = m_VideoCodecs.front().get();
    if (defaultVideo)
        format->SetDefaultVideoCodec(defaultVideo);

    // Audio codecs keep the engine's order, so they are added to the format directly, without a
    // list built beforehand.
    CAudioCodec* defaultAudio = nullptr;
    for (const auto& owned : m_AudioCodecs) {
        CAudioCodec* codec = owned.get();
        const CAbsDSCodec* ds = DS(codec);
        // The same filter as for video, but against the second half of the exclusions, which holds
        // the audio keys.
        if (!ds || ds->GetParsableName().empty() || Listed(excluded.second, ds->GetCodecKey()))
            continue;
        const bool vorbis = TextEqualsNoCase(ds->GetParsableName(), VORBIS_ENCODER_NAME);
        if (id == FORMAT_ID_OGG_AUDIO && !vorbis)
            continue;
        // Likewise its sound: PCM in, MP3 out, encoded by the writer at the asked bit rate.
        if (id == FORMAT_ID_FLV && ds->GetCodecKey() != kPcmKey)
            continue;
        bool isDefault = false;
        switch (id) {
        case FORMAT_ID_AVI: case FORMAT_ID_FLV: isDefault = ds->GetCodecKey() == kPcmKey; break;
        case FORMAT_ID_MATROSKA: case FORMAT_ID_OGM: case FORMAT_ID_OGG_AUDIO: isDefault = vorbis; break;
        case FORMAT_ID_DIVX: case FORMAT_ID_DMF:
            // The name alone is not enough: the matching encoder filter must have been found as
            // well. When both filters exist, BuildAudioCodecFormatArray has already refused the
            // LAME entry, which leaves the HQ one to match.
            isDefault = (Contains(ds->GetParsableName(), kHqName) && VantoliMp3EncoderPresent()) ||
                        (Contains(ds->GetParsableName(), kLameName) && BnxMp3EncoderPresent());
            break;
        default: break;
        }
        format->AddAudioCodec(codec);
        if (isDefault)
            defaultAudio = codec;
    }
    if (!defaultAudio && !m_AudioCodecs.empty())
        defaultAudio = m_AudioCodecs.front().get();
    if (defaultAudio)
        format->SetDefaultAudioCodec(defaultAudio);
    return S_OK;
}

// Writes to the log and changes nothing in the engine. It returns 0 even when the filters cannot
// be enumerated, so the result says nothing about success.
int CDSEngine::DumpInstalledCodecs()
{
    ComPtr<IEnumMoniker> filters;
    {
        // The inner block limits the device enumerator's life to this step; the filter enumerator
        // it produced is used on its own afterwards.
        ComPtr<ICreateDevEnum> devEnum;
        if (FAILED(devEnum.CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER)) ||
            FAILED(devEnum->CreateClassEnumerator(CLSID_LegacyAmFilterCategory, &filters, 0)) || !filters)
            return 0;
    }
    g_log.PrintW(0, kEngineCodecsCategory, L"----- Enumeration of all codecs installed on this machine\n");
    IMoniker* raw = nullptr;
    // The index goes up for each filter reached, including those that are skipped or cannot be
    // bound, so the numbers in the log match the order of the enumeration.
    for (int index = 0; filters->Next(1, &raw, nullptr) == S_OK && raw; ++index) {
        ComPtr<IMoniker> moniker;
        moniker.Attach(raw);
        raw = nullptr;
        std::string name;
        // The result is not checked: a filter without a readable name is logged with an empty one
        // and still tried.
        ReadFriendlyName(moniker.Get(), name);
        g_log.PrintA(0, kEngineCodecsCategory, "Codec %03d | Name = %s\n", index, name.c_str());
        // These two are known to misbehave when created outside their own tools.
        if (TextEqualsNoCase(name, "WMT Screen Capture filter") || TextEqualsNoCase(name, "WMT Log Filter"))
            continue;
        ComPtr<IBaseFilter> filter;
        bool faulted = false;
        const HRESULT hr = BindTrial(moniker.Get(), filter, faulted);
        // Tested ahead of the result so that the log tells a filter that threw ("ERROR") from one
        // that reported a failure ("E_FAIL").
        if (faulted) {
            g_log.PrintA(0, kEngineCodecsCategory, "          | ERROR | Cannot BIND the codec [%s] \n", name.c_str());
        } else if (FAILED(hr)) {
            g_log.PrintA(0, kEngineCodecsCategory, "          | E_FAIL | Cannot BIND the codec [%s] \n", name.c_str());
        } else {
            std::string display;
            moniker->GetDisplayName(nullptr, nullptr, &display);
            g_log.PrintA(0, kEngineCodecsCategory, "Codec     | ClsId= %s\n", display.c_str());
        }
    }
    g_log.PrintA(0, kEngineCodecsCategory, "----- Enumeration : End\n");
    return 0;
}

} // namespace bnx
