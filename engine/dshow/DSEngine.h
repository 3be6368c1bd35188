#pragma once
// engine/dshow/: the DirectShow engine: its format handlers, reader and writer on the graph layer
// (platform/dshow), and the DVD base functions.
//
// bnx::CDSEngine: the media engine (id 9) on the DirectShow layer. It finds out which outside
// components are installed, keeps the component, format and codec lists of the engine model,
// probes files into source descriptions through a temporary reader, and makes readers.
//
// Contract
// - Construct, then Init once on the constructing thread before anyone else sees the engine.
//   The constructor lowers the registered merit of the MPEG-1/2 decoder (once per hive: a
//   demoted merit stays) and hands the DirectShow layer's messages to the program log.
// - After Init the lists grow only through RegisterInputCodec, which any probing thread may
//   call; it holds the engine's list lock exclusively (see CAVEngine). Formats and codecs live
//   until the engine ends, so pointers handed out stay valid.
// - ProbeFile and CreateReader may run on any thread; each uses its own reader and graph.
// - Results are HRESULTs; allocation failures give E_OUTOFMEMORY. Nothing throws.
// - api() and the MP3 encoder flags are process-wide (one engine per process).
#include "engine/dshow/DSCodecs.h"
#include "engine/model/AVEngine.h"
#include "platform/dshow/DShow.h"
#include "platform/win/Registry.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bnx {

// The entry points of the Windows Media Format runtime. Its library stands in the system
// folder; without it (or without one of the three entry points) the engine has no instance.
class WinMediaAPI {
public:
    WinMediaAPI() = default;
    virtual ~WinMediaAPI();
    WinMediaAPI(const WinMediaAPI&) = delete;
    WinMediaAPI& operator=(const WinMediaAPI&) = delete;

    // Frees a library loaded before, loads "wmvcore.dll" of the system folder and requires
    // "WMCreateSyncReader", "WMCreateWriter" and "WMCreateProfileManager".
    bool Load();
    // Forwards to the runtime's entry point (looked up on every call); E_FAIL without it.
    platform::com::HRESULT WMCreateProfileManager(void** manager);

private:
    void* m_hModule = nullptr;
};

class CDSEngine : public CAVEngine {
public:
    CDSEngine();
    ~CDSEngine() override;

    int32_t Init() override;
    // Fills `file` (streams, m_pSrcFormat) from `path`. E_UNEXPECTED for an empty path;
    // VFW_E_UNKNOWN_FILE_TYPE when the reader described no format, so the next engine may try.
    int32_t ProbeFile(const std::string& path, CSrcFile* file) override;
    int32_t CreateReader(CSrcFile* file, platform::dshow::IGraphBuilder* graph, CAVReader*& reader,
                         uint32_t flags) override;
    // Makes a CDSWriter for `file` (its codecs chosen from the engine's lists) and builds its
    // part of `graph`; the writer comes back in `writer`, null on failure.
    int32_t CreateWriter(CDestFile* file, platform::dshow::IGraphBuilder* graph, CAVWriter*& writer,
                         uint32_t flags) override;

    // Walks the output-format table (formats whose component is installed).
    void RegOutputFormats();
    // Makes sure the input format `formatId` exists and lists a codec of that id and name; the
    // format is handed out through `format` (may be null). A codec made here gets `codecFlags`
    // (the codec flag bits, such as the MP3 mark). Takes the list lock exclusively.
    void RegisterInputCodec(int32_t codecId, const std::string& name, bool video, int32_t formatId,
                            CAVFormat** format, uint32_t codecFlags = 0);

    // Which MP3 encoder filters can be created (sets the two flags); 0, 1 or 2.
    static int ProbeOptionalFilters();
    static bool VantoliMp3EncoderPresent() { return s_bVantoliMp3EncoderPresent.load(); }
    static bool BnxMp3EncoderPresent() { return s_bBnxMp3EncoderPresent.load(); }
    // The process's Windows Media runtime, or null.
    static WinMediaAPI* api();

    static bool GetXvidEncoderVersion(std::string& version);
    static bool GetDivxEncoderVersion(std::string& version);
    static bool GetDivxDecoderVersion(std::string& version);

    // The general formats' codecs (AVI, DivX, DMF, Matroska, Ogg Movie, Ogg Audio, Flash
    // Video). EnumGeneralDShowCodecs appends the uncompressed pseudo codec (100000) and every
    // offered, creatable compressor of the video and then the audio compressor category
    // (100000 + n, n counting the kept ones) to the two lists; the status of the last audio
    // compressor examined. Called from Init with the list lock held.
    platform::com::HRESULT EnumGeneralDShowCodecs(std::vector<std::unique_ptr<CVideoCodec>>& videoCodecs,
                                                  std::vector<std::unique_ptr<CAudioCodec>>& audioCodecs);
    // The exclusion entries of "Global" and of the format's own section: video first, audio
    // second (codec keys, compared with case).
    void ReadCodecBlacklist(int32_t formatId, std::pair<std::vector<std::string>, std::vector<std::string>>& lists) const;
    // Gives a general format the engine's codecs less its exclusions, and its defaults. 0.
    platform::com::HRESULT RegCodecsForGenDShowFormats(CAVFormat* format);
    // Logs every registered filter and whether it can be created. 0.
    int DumpInstalledCodecs();

protected:
    // Per-format codec enumerations that RegOutputFormats calls for a registered format; each
    // forwards to the format handler that writes it (MPEG, SD-Video, Windows Media).
    virtual platform::com::HRESULT EnumMpegVideoCodecs(int32_t formatId, CAVFormat* format);
    virtual platform::com::HRESULT EnumMpegAudioCodecs(int32_t formatId, CAVFormat* format);
    virtual platform::com::HRESULT EnumSDVideoVideoCodecs(CAVFormat* format);
    virtual platform::com::HRESULT EnumSDVideoAudioCodecs(CAVFormat* format);
    virtual platform::com::HRESULT EnumWMVVideoCodecs(CAVFormat* format);
    virtual platform::com::HRESULT EnumWMAudioCodecs(CAVFormat* format);
    // The exclusion file: "dshowblacklist.txt" in the program folder.
    virtual std::filesystem::path CodecBlacklistFile() const;

private:
    void AddComponentChecked(int32_t componentId);

    static std::atomic<bool> s_bVantoliMp3EncoderPresent;
    static std::atomic<bool> s_bBnxMp3EncoderPresent;
};

// The audio codec's table of format choices and its wave format tag. `tag` comes in as -1 and
// stays -1 when no table could be built. With a display name: the MP3 encoder filters give
// their format list (tag 0x55) for the one filter in use and E_NOINTERFACE for the other;
// every other encoder is asked through its moniker, and a Vorbis encoder without capabilities
// of its own gives 1 with tag 0 (the caller then gives it the built-in table).
platform::com::HRESULT BuildAudioCodecFormatArray(const std::string& displayName, platform::com::IMoniker* moniker,
                                                  CDSAudioCodec* codec, int* tag);
// The table from the encoder filter's own output pins (the last pin with capabilities).
platform::com::HRESULT BuildAudioCodecFormatArray(platform::com::IMoniker* moniker, CDSAudioCodec* codec, int* tag);
// The built-in table of the Vorbis encoder: 24 rows and the end row (never freed).
const AudioFormatChoice* VorbisFormatTable();

// The DirectX version: (major << 16) | (minor << 8) | letter index (1 for "a"), and its text
// ("9.0c"), cut to `size` - 1 characters. Either may be null. Always S_OK.
platform::com::HRESULT DetectDirectXVersion(platform::com::DWORD* version, char* text, int size);

// The merit in a filter's "FilterData" (REG_BINARY, at least 16 bytes, version 2): 0 with the
// merit, -1 when the key or value cannot be read or has another layout.
int ReadFilterMerit(platform::win::Hive root, const std::string& subKey, platform::com::DWORD* merit);
int ReadFilterMerit(const std::string& subKey, platform::com::DWORD* merit);
// Replaces the merit in place: 0 when written, -1 when the key is missing, E_FAIL when the
// value has another layout or cannot be written.
platform::com::HRESULT WriteFilterMerit(platform::win::Hive root, const std::string& subKey,
                                        platform::com::DWORD merit);
platform::com::HRESULT WriteFilterMerit(const std::string& subKey, platform::com::DWORD merit);

// The registry key of the MPEG-1/2 decoder's legacy-category registration (under the classes
// root), whose merit the engine lowers.
extern const char* const kMpegDecoderFilterKey;

} // namespace bnx
