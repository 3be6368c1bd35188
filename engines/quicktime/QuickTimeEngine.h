#pragma once
// engines/quicktime/: the QuickTime engine, which reads and writes the QuickTime family (and
// exports MP4, 3GPP, iPod and PSP files) through the movie-toolbox layer.
//
// The QuickTime engine (engine id 3): reads the QuickTime family (mov, mp4, m4a, m4v, 3gp, 3g2)
// through the movie-toolbox layer (platform/quicktime, libqtml.so in <program folder>/QuickTime).
//
// Contract
// - Init appends the component "QuickTime Player" (id 0), starts the toolbox (once per process:
//   a second engine while it is started gets -1, as does a toolbox older than 6.5 or none at
//   all), registers the input formats 24, 32, 17, 48, 18, 19, 22 and the output formats of the
//   output-format table, marks the component installed and sets its version text.
// - Shutdown stops the toolbox (when this engine started it) and drops the formats' codecs.
// - ProbeFile and CreateReader open the file with a QuickTimeReader; CreateWriter makes the
//   writer of the destination format (QuickTimeWriter.h): E_FAIL when this engine did not start
//   the toolbox or for a format it cannot write yet, E_UNEXPECTED for streams the format refuses.
// - The process-wide toolbox state (started flag, cached version) is guarded by one mutex.
#include "engine/model/AVEngine.h"
#include "engine/model/AVFormat.h"
#include "engines/quicktime/QuickTimeTables.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace bnx {

class QuickTimeReader;

// The toolbox's start-up, shutdown and version, once per process.
// `sufficient` tells whether the installed version is 6.5 or later. Returns the started flag
// (false also when it was started already: the caller did not start it).
bool StartQuickTime(bool& sufficient, const std::filesystem::path& library);
bool ShutdownQuickTime();
// The cached version, or asked of the toolbox once (-7 when it cannot be initialised).
int32_t GetQuickTimeVersion(bool& installed, int32_t& version, const std::filesystem::path& library);
// Forgets the cached version (tests that play another installed version).
void ResetQuickTimeVersionCache();

// Installed components of a type, in the order the toolbox lists them.
void ListComponentSubtypes(uint32_t componentType, std::vector<uint32_t>& subtypes);
bool FindComponentName(uint32_t componentType, uint32_t subtype, std::string& name);

// The toolbox's file record of a path: -37 for an empty path, -1410 for one longer than
// 255 UTF-16 units, else the toolbox's answer (-43 for a file that does not exist yet).
int16_t PathToFSSpec(const std::string& path, std::string& spec);

class QuickTimeCodec {
public:
    QuickTimeCodec(uint32_t fourcc, std::string name) : m_uFourCC(fourcc), m_szDisplayName(std::move(name)) {}
    virtual ~QuickTimeCodec() = default;
    uint32_t m_uFourCC;
    std::string m_szDisplayName;
};

class QuickTimeAudioCodec : public QuickTimeCodec, public CAudioCodec {
public:
    QuickTimeAudioCodec(uint32_t fourcc, std::string name, const AudioConstraint* caps);
    void GetIntCodecName(std::string& name) const override { name = m_szDisplayName; }
    int32_t GetCodecID() const override { return static_cast<int32_t>(m_uFourCC); }
    // The engine's codecs name no run-time settings; their capability list is apart.
    const AudioConstraint* GetRunTimeParamSets() const override { return nullptr; }
    const AudioConstraint* GetCapabilities() const { return m_pCaps; }

private:
    const AudioConstraint* m_pCaps;
};

class QuickTimeVideoCodec : public QuickTimeCodec, public CVideoCodec {
public:
    QuickTimeVideoCodec(uint32_t fourcc, std::string name, const QTVideoCapabilities* caps);
    void GetIntCodecName(std::string& name) const override { name = m_szDisplayName; }
    int32_t GetCodecID() const override { return static_cast<int32_t>(m_uFourCC); }
    const QTVideoCapabilities* GetQTCapabilities() const { return m_pCaps; }

private:
    const QTVideoCapabilities* m_pCaps;
};

class CQTOutputFormat : public CAVFormat {
public:
    explicit CQTOutputFormat(int32_t formatId);
    void GetFileExtension(std::string& extension, int32_t videoCodecId = 0) const override;
    void GetDefaultVideoInfo(CExtVideoInfo& info) const override;
    void GetDefaultAudioInfo(CExtAudioInfo& info) const override;
    const AudioConstraint* GetAudioConstraints(int32_t videoCodecId) const override;
};

class QuickTimeEngine : public CAVEngine {
public:
    QuickTimeEngine();
    // An engine whose toolbox library is the file at `library` (an absolute path).
    explicit QuickTimeEngine(std::filesystem::path library);
    ~QuickTimeEngine() override;

    int32_t Init() override;
    void Shutdown() override;
    int32_t ProbeFile(const std::string& path, CSrcFile* file) override;
    int32_t CreateReader(CSrcFile* file, platform::dshow::IGraphBuilder* graph, CAVReader*& reader,
                         uint32_t flags) override;
    int32_t CreateWriter(CDestFile* file, platform::dshow::IGraphBuilder* graph, CAVWriter*& writer,
                         uint32_t flags) override;

    // Find or create a codec description in `format` (Algorithms of the engine).
    QuickTimeAudioCodec* AddAudioCodec(CAVFormat* format, uint32_t componentType, uint32_t fourcc, bool capsRequired);
    QuickTimeVideoCodec* AddVideoCodec(CAVFormat* format, uint32_t componentType, uint32_t fourcc, bool capsRequired);
    // The reader's file type's input format (made when missing) gets a codec for the FourCC.
    bool RegisterInputAudioCodec(const QuickTimeReader& reader, uint32_t componentType, uint32_t fourcc);
    bool RegisterInputVideoCodec(const QuickTimeReader& reader, uint32_t componentType, uint32_t fourcc);
    // The input format of a file type (made when the table has the type but the list has not).
    CAVFormat* InputFormatForFileType(uint32_t fileType);

    const std::filesystem::path& GetLibraryPath() const { return m_LibraryPath; }
    bool IsStarted() const { return m_bStarted; }

private:
    void RegisterFormats();

    std::filesystem::path m_LibraryPath;
    bool m_bStarted = false;   // this engine started the toolbox
};

} // namespace bnx
