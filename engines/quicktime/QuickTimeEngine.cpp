/*
 * The engine fills the application's format and codec lists from what the QuickTime toolbox
 * offers, and makes the readers and writers for files. Init starts the toolbox first, since the
 * codec lists are built by asking it for its components; the probe, reader and writer calls are
 * refused until that has worked. Readers get the input format that matches their file type, while
 * writers take the destination's format. The toolbox state is shared by all engines under its own
 * lock, and the lists are guarded by m_ListLock, which the functions that add codecs expect their
 * caller to hold.
 */
#include "engines/quicktime/QuickTimeEngine.h"

#include "engine/model/ComponentInfo.h"
#include "engine/model/DestFile.h"
#include "engine/model/DestStreamDef.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/SrcFile.h"
#include "engine/model/StreamInfo.h"
#include "engines/quicktime/QuickTimeReader.h"
#include "engines/quicktime/QuickTimeWriter.h"
#include "platform/com/HResult.h"
#include "platform/quicktime/QTML.h"

#include <memory>
#include <mutex>
#include <new>
#include <span>

namespace bnx {

using namespace platform::com;

namespace {

// The toolbox is process-wide: one started flag and one cached version for every engine.
struct ToolboxState {
    std::mutex lock;
    bool started = false;
    // Zero means that no version has been read yet.
    uint32_t version = 0;
};

ToolboxState& Toolbox()
{
    // A local static is built on first use, and the language makes that safe when several threads
    // arrive together.
    static ToolboxState state;
    return state;
}

constexpr int32_t kSufficientVersion = 0x06500000;

// Counts the UTF-16 units a UTF-8 text would need, without converting it. The lead byte gives the
// length of each sequence, and a four-byte one counts as two units because it becomes a surrogate
// pair.
size_t Utf16Units(const std::string& utf8)
{
    size_t units = 0;
    for (size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<uint8_t>(utf8[i]);
        // For example, 0xC3 >> 5 is 6, so the sequence has two bytes; 0xF0 >> 3 is 30, so it has
        // four. A stray continuation byte counts as a single character, which keeps the loop
        // moving on malformed text.
        const size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        units += length == 4 ? 2 : 1;
        i += length;
    }
    return units;
}

} // namespace

bool StartQuickTime(bool& sufficient, const std::filesystem::path& library)
{
    sufficient = false;
    ToolboxState& t = Toolbox();
    std::lock_guard lock(t.lock);
    // A second start answers false instead of sharing the toolbox. Whoever gets true is thereby
    // the one caller that has to shut it down.
    if (t.started)
        return false;
    if (qtml::InitializeQTML(0, library) != qtml::noErr)
        return false;
    // InitializeQTML has already succeeded here, so it is undone before leaving.
    if (qtml::EnterMovies() != qtml::noErr) {
        qtml::TerminateQTML();
        return false;
    }
    t.started = true;
    int32_t answer = 0;
    // A failed query does not stop the start: the function still returns true with "sufficient"
    // false, and the caller still owes a ShutdownQuickTime.
    if (qtml::Gestalt(qtml::kQTMLVersionSelector, &answer) == qtml::noErr) {
        t.version = static_cast<uint32_t>(answer);
        sufficient = answer >= kSufficientVersion;
    }
    return true;
}

bool ShutdownQuickTime()
{
    ToolboxState& t = Toolbox();
    std::lock_guard lock(t.lock);
    // Undoes the start in reverse order. The cached version stays, so GetQuickTimeVersion can
    // still answer afterwards without loading the toolbox.
    if (t.started) {
        qtml::ExitMovies();
        qtml::TerminateQTML();
        t.started = false;
    }
    return true;
}

int32_t GetQuickTimeVersion(bool& installed, int32_t& version, const std::filesystem::path& library)
{
    ToolboxState& t = Toolbox();
    std::lock_guard lock(t.lock);
    // The toolbox is loaded just for this query when no version is cached, and released again
    // below. The lock is held throughout, so no engine can start it in between.
    if (t.version == 0) {
        if (qtml::InitializeQTML(0, library) != qtml::noErr)
            return RC_NOT_AVAILABLE;
        int32_t answer = 0;
        if (qtml::Gestalt(qtml::kQTMLVersionSelector, &answer) == qtml::noErr)
            t.version = static_cast<uint32_t>(answer);
        qtml::TerminateQTML();
    }
    version = static_cast<int32_t>(t.version);
    // A failed Gestalt call leaves the version at 0 and still returns RC_OK, so callers have to
    // look at "installed" as well. With RC_NOT_AVAILABLE neither output is written.
    installed = t.version != 0;
    return RC_OK;
}

void ResetQuickTimeVersionCache()
{
    ToolboxState& t = Toolbox();
    std::lock_guard lock(t.lock);
    t.version = 0;
}

void ListComponentSubtypes(uint32_t componentType, std::vector<uint32_t>& subtypes)
{
    subtypes.clear();
    qtml::ComponentDescription looking;
    looking.componentType = componentType;
    // Passing the previous component continues the search behind it. A subtype offered by two
    // components is listed twice; AddAudioCodec and AddVideoCodec then find the codec already made
    // for the format.
    for (qtml::Component c = qtml::FindNextComponent(nullptr, looking); c; c = qtml::FindNextComponent(c, looking)) {
        qtml::ComponentDescription found;
        if (qtml::GetComponentInfo(c, &found, nullptr) == qtml::noErr)
            subtypes.push_back(found.componentSubType);
    }
}

bool FindComponentName(uint32_t componentType, uint32_t subtype, std::string& name)
{
    qtml::ComponentDescription looking;
    looking.componentType = componentType;
    looking.componentSubType = subtype;
    // Only the first matching component is asked for its name.
    const qtml::Component c = qtml::FindNextComponent(nullptr, looking);
    return c && qtml::GetComponentInfo(c, nullptr, &name) == qtml::noErr;
}

int16_t PathToFSSpec(const std::string& path, std::string& spec)
{
    if (path.empty())
        return qtml::bdNamErr;
    // The limit is in UTF-16 units, not bytes: 200 characters of three bytes each take 600 bytes
    // but only 200 units, and pass.
    if (Utf16Units(path) > 255)
        return qtml::pathTooLong;
    qtml::FSSpec out;
    const qtml::OSErr err = qtml::FSMakeFSSpec(path, &out);
    // Filled in before the error is looked at, so the caller gets the path even with a result
    // other than noErr. The two early returns leave "spec" as it was.
    spec = out.path;
    return err;
}

// The capabilities are borrowed, not copied, so the entry has to outlive the codec. They are null
// for codecs registered from a source file.
QuickTimeAudioCodec::QuickTimeAudioCodec(uint32_t fourcc, std::string name, const AudioConstraint* caps)
    : QuickTimeCodec(fourcc, std::move(name)), CAudioCodec(ENGINE_ID_QUICKTIME), m_pCaps(caps)
{
    m_uFlags = QuickTimeCodecFlags(fourcc);
}

QuickTimeVideoCodec::QuickTimeVideoCodec(uint32_t fourcc, std::string name, const QTVideoCapabilities* caps)
    : QuickTimeCodec(fourcc, std::move(name)), CVideoCodec(ENGINE_ID_QUICKTIME), m_pCaps(caps)
{
    m_uFlags = QuickTimeCodecFlags(fourcc);
    // Codecs from source files come without capabilities and keep what the base class set.
    if (caps)
        SetCapabilities(VideoCodecCaps{caps->iMinBitRate, caps->iMaxBitRate, caps->iFlags, 0});
}

CQTOutputFormat::CQTOutputFormat(int32_t formatId) : CAVFormat(ENGINE_ID_QUICKTIME, formatId, false) {}

void CQTOutputFormat::GetFileExtension(std::string& extension, int32_t videoCodecId) const
{
    if (m_iFormatID != FORMAT_ID_IPOD) {
        CAVFormat::GetFileExtension(extension, videoCodecId);
        return;
    }
    // An unknown codec id gives "mp4", just like a codec without the H.264 flag.
    const CVideoCodec* codec = FindVideoCodec(videoCodecId);
    extension = codec && (codec->m_uFlags & QT_CODEC_FLAG_H264) ? "m4v" : "mp4";
}

void CQTOutputFormat::GetDefaultVideoInfo(CExtVideoInfo& info) const
{
    if (m_pDefaultVideoCodec)
        info.m_iCodecID = m_pDefaultVideoCodec->GetCodecID();
    // FORMAT_ID_MOV is the case that stays at -1: it sets a frame rate and size but keeps the
    // caller's bit rates. A format missing from the switch changes nothing beyond the codec id.
    int32_t bitRate = -1;   // -1: left as it is
    double fps = 0;
    int32_t sizeIndex = 0;
    switch (m_iFormatID) {
    case FORMAT_ID_MP4:
    case FORMAT_ID_PLAYYAN_MP4: bitRate = 350000, fps = 29.97, sizeIndex = 5; break;
    case FORMAT_ID_3GPP:
    case FORMAT_ID_3GPP2: bitRate = 64000, fps = 15, sizeIndex = 1; break;
    case FORMAT_ID_MOV: fps = 15, sizeIndex = 1; break;
    case FORMAT_ID_PSP: bitRate = 768000, fps = 29.97, sizeIndex = 5; break;
    case FORMAT_ID_IPOD: bitRate = 512000, fps = 30, sizeIndex = 5; break;
    default: return;
    }
    FrameRateToRational(info.m_iRate, info.m_iScale, fps);
    GetStandardFrameSize(sizeIndex, info.m_iWidth, info.m_iHeight);
    info.iFormatDefault1 = 1;   // frame rate set
    info.iFormatDefault2 = 1;   // frame size set
    if (bitRate >= 0) {
        info.m_iBitrate = bitRate;
        info.iTargetBitRate = bitRate;
    }
    // The key-frame interval the compression session and the exporters take (and the GOP
    // length of the same value), and the highest quality value.
    info.gop_size = 24;
    info.iKeyFrameInterval = 24;
    info.iEncoderQuality = 5;
}

// Formats listed here get 16-bit stereo with their own sample rate and bit rate. Others return
// early with at most the codec id changed.
void CQTOutputFormat::GetDefaultAudioInfo(CExtAudioInfo& info) const
{
    if (m_pDefaultAudioCodec)
        info.m_iCodecID = m_pDefaultAudioCodec->GetCodecID();
    int32_t rate = 0, bitRate = 0;
    switch (m_iFormatID) {
    case FORMAT_ID_MP4:
    case FORMAT_ID_PLAYYAN_MP4:
    case FORMAT_ID_AAC: rate = 44100, bitRate = 128000; break;
    case FORMAT_ID_3GPP:
    case FORMAT_ID_3GPP2:
    case FORMAT_ID_MOV: rate = 16000, bitRate = 48000; break;
    case FORMAT_ID_PSP: rate = 24000, bitRate = 128000; break;
    case FORMAT_ID_IPOD: rate = 48000, bitRate = 64000; break;
    default: return;
    }
    info.iSampleRate = rate;
    info.iBitRate = bitRate;
    info.nChannels = 2;
    info.nBitsPerSample = 16;
}

// Returns a static list that the caller must not free, or null when the format has no restrictions
// here. As only a pointer is returned, the row starting with -1 marks the end. For FORMAT_ID_PSP
// the list depends on the video codec: 48000 with avc1, 24000 with anything else.
const AudioConstraint* CQTOutputFormat::GetAudioConstraints(int32_t videoCodecId) const
{
    static constexpr AudioConstraint kEnd{-1, 0, 0, 0, 0, 0, 0};
    static constexpr AudioConstraint k41[] = {
        {16000, 2, -1, 16, -1, 0xFFFF, 0}, {22050, 2, -1, 16, -1, 0xFFFF, 0}, {24000, 2, -1, 16, -1, 0xFFFF, 0},
        {32000, 2, -1, 16, -1, 0xFFFF, 0}, {44100, 2, -1, 16, -1, 0xFFFF, 0}, {48000, 2, -1, 16, -1, 0xFFFF, 0},
        kEnd};
    static constexpr AudioConstraint k42Avc[] = {{48000, 2, -1, 0xFFFF, -1, 0xFFFF, 0}, kEnd};
    static constexpr AudioConstraint k42[] = {{24000, 0xFFFF, -1, 0xFFFF, -1, 0xFFFF, 0}, kEnd};
    static constexpr AudioConstraint k43[] = {{44100, 2, 128000, 16, -1, 0xFFFF, 0}, kEnd};
    switch (m_iFormatID) {
    case FORMAT_ID_PLAYYAN_MP4: return k41;
    case FORMAT_ID_PSP: return static_cast<uint32_t>(videoCodecId) == QTFourCC("avc1") ? k42Avc : k42;
    case FORMAT_ID_IPOD: return k43;
    default: return nullptr;
    }
}

QuickTimeEngine::QuickTimeEngine() : QuickTimeEngine(qtml::DefaultLibraryPath()) {}

QuickTimeEngine::QuickTimeEngine(std::filesystem::path library) : m_LibraryPath(std::move(library))
{
    m_iEngineID = ENGINE_ID_QUICKTIME;
}

QuickTimeEngine::~QuickTimeEngine() { Shutdown(); }

int32_t QuickTimeEngine::Init()
{
    // The component is listed before the toolbox is tried, so it also shows up when QuickTime is
    // absent; m_bInstalled is set only once the formats are registered.
    ComponentInfo* component = nullptr;
    {
        std::unique_lock lock(m_ListLock);
        component = AddComponent(
            std::make_unique<ComponentInfo>(COMPONENT_QUICKTIME_PLAYER, ENGINE_ID_QUICKTIME, "QuickTime Player"));
    }
    bool sufficient = false;
    // Outside m_ListLock on purpose: neither here nor in Shutdown are the toolbox lock and the
    // list lock held together, so their order cannot cause a deadlock.
    m_bStarted = StartQuickTime(sufficient, m_LibraryPath);
    // When the toolbox runs but its version is too low, m_bStarted stays true although Init fails.
    // Shutdown relies on that to stop it.
    if (!m_bStarted || !sufficient)
        return RC_FAIL;
    {
        std::unique_lock lock(m_ListLock);
        RegisterFormats();
        component->m_bInstalled = 1;
    }
    bool installed = false;
    int32_t version = 0;
    // StartQuickTime has cached the version by now, so this normally reads the cache and does not
    // load the toolbox again.
    if (GetQuickTimeVersion(installed, version, m_LibraryPath) == RC_OK && installed) {
        std::unique_lock lock(m_ListLock);
        component->m_szVersion = FormatQuickTimeVersion(static_cast<uint32_t>(version));
    }
    return RC_OK;
}

void QuickTimeEngine::Shutdown()
{
    // Only the engine that started the toolbox stops it: a second engine refused at Init must
    // not take it away from the first.
    if (m_bStarted) {
        ShutdownQuickTime();
        m_bStarted = false;
    }
    // Runs even when this engine never started the toolbox. The format objects stay in their lists
    // and only lose their codecs, and a further call, such as the one from the destructor, finds
    // m_bStarted already false.
    std::unique_lock lock(m_ListLock);
    for (const auto& f : m_InputFormats) {
        f->ClearAudioCodecs();
        f->ClearVideoCodecs();
    }
    for (const auto& f : m_OutputFormats) {
        f->ClearAudioCodecs();
        f->ClearVideoCodecs();
    }
}

void QuickTimeEngine::RegisterFormats()
{
    for (const int32_t id : {FORMAT_ID_MOV, FORMAT_ID_AVI, FORMAT_ID_MP4, FORMAT_ID_AAC, FORMAT_ID_3GPP,
                             FORMAT_ID_3GPP2, FORMAT_ID_AMC})
        CAVEngine::AddInputFormat(id);

    // The lists' lock is held by the caller.
    const auto input = [this](int32_t id) -> CAVFormat* {
        // Gives null for an id without an input format; the output format is then added with no
        // input counterpart.
        for (const auto& f : m_InputFormats)
            if (f->GetFormatID() == id)
                return f.get();
        return nullptr;
    };
    std::vector<uint32_t> soundCompressors, imageCompressors;
    ListComponentSubtypes(qtml::kSoundCompressorType, soundCompressors);
    ListComponentSubtypes(qtml::kImageCompressorType, imageCompressors);

    for (const QTOutputFormatRow& row : QuickTimeOutputFormatTable()) {
        CAVFormat* format = nullptr;
        // FORMAT_ID_MOV takes whatever compressors the toolbox reports, as far as the capability
        // table knows them. The other formats take the fixed codec lists of their table row.
        if (row.formatId == FORMAT_ID_MOV) {
            // Without at least one sound and one image compressor the format is not offered at
            // all.
            if (soundCompressors.empty() || imageCompressors.empty())
                continue;
            format = CAVEngine::AddOutputFormat(std::make_unique<CQTOutputFormat>(row.formatId), input(row.formatId));
            // Added by hand ahead of the loop, so it does not depend on the toolbox reporting it.
            // If it is reported too, the loop gets the same codec back.
            AddAudioCodec(format, qtml::kSoundCompressorType, QTFourCC("NONE"), true);
            for (const uint32_t s : soundCompressors)
                if (QuickTimeAudioCodec* c = AddAudioCodec(format, qtml::kSoundCompressorType, s, true);
                    c && s == QTFourCC("mp4a"))
                    format->SetDefaultAudioCodec(c);
            for (const uint32_t s : imageCompressors)
                if (QuickTimeVideoCodec* c = AddVideoCodec(format, qtml::kImageCompressorType, s, true);
                    c && s == QTFourCC("mp4v"))
                    format->SetDefaultVideoCodec(c);
        } else {
            // A row with neither an audio nor a video codec could not describe any output, so no
            // format is made for it.
            if (row.audio[0].fourcc == 0 && row.video[0].fourcc == 0)
                continue;
            format = CAVEngine::AddOutputFormat(std::make_unique<CQTOutputFormat>(row.formatId), input(row.formatId));
            for (const auto& e : row.audio) {
                // A zero code ends the entries in use, so they must stand at the front of the
                // row's array.
                if (!e.fourcc)
                    break;
                if (QuickTimeAudioCodec* c = AddAudioCodec(format, qtml::kSoundCompressorType, e.fourcc, true); c && e.isDefault)
                    format->SetDefaultAudioCodec(c);
            }
            for (const auto& e : row.video) {
                if (!e.fourcc)
                    break;
                if (QuickTimeVideoCodec* c = AddVideoCodec(format, qtml::kImageCompressorType, e.fourcc, true); c && e.isDefault)
                    format->SetDefaultVideoCodec(c);
            }
        }
        // Reached when the preferred codec was missing or refused. The first codec added then
        // becomes the default, so the order of the table rows and of the toolbox's answers
        // matters. With no codecs at all there is no default, and GetDefaultAudioInfo leaves the
        // codec id alone.
        if (!format->GetDefaultAudioCodec() && !format->GetAudioCodecs().empty())
            format->SetDefaultAudioCodec(format->GetAudioCodecs().front());
        if (!format->GetDefaultVideoCodec() && !format->GetVideoCodecs().empty())
            format->SetDefaultVideoCodec(format->GetVideoCodecs().front());
    }
}

namespace {

// Tries four sources in turn: the fixed names, the toolbox's own name, "Uncompressed" for NONE
// sound, and last the quoted code, so the result can be shown even for an unknown codec. The fixed
// names come first so that common codecs read the same whatever the toolbox calls them.
std::string DisplayName(uint32_t componentType, uint32_t fourcc, bool video)
{
    struct Fixed {
        uint32_t fourcc;
        const char* name;
    };
    static constexpr Fixed kAudio[] = {{QTFourCC("mp4a"), "AAC"}, {QTFourCC("samr"), "AMR"}};
    static constexpr Fixed kVideo[] = {{QTFourCC("avc1"), "H.264"}, {QTFourCC("h263"), "H.263"}, {QTFourCC("mp4v"), "MPEG-4"}};
    // The two arrays differ in length and so in type; as spans they can share one conditional
    // expression.
    for (const Fixed& f : video ? std::span<const Fixed>(kVideo) : std::span<const Fixed>(kAudio))
        if (f.fourcc == fourcc)
            return f.name;
    std::string name;
    if (FindComponentName(componentType, fourcc, name) && !name.empty())
        return name;
    if (!video && fourcc == QTFourCC("NONE"))
        return "Uncompressed";
    return FourCCToQuotedText(fourcc);
}

} // namespace

// The caller must hold m_ListLock. Returns null when the format is null, when required
// capabilities are not found, or when the code already belongs to a codec of another class.
QuickTimeAudioCodec* QuickTimeEngine::AddAudioCodec(CAVFormat* format, uint32_t componentType, uint32_t fourcc,
                                                    bool capsRequired)
{
    if (!format)
        return nullptr;
    // Looking first keeps each code unique within a format and makes repeated registration
    // harmless. The capabilities are not checked again for a codec that is already there.
    if (CAudioCodec* existing = format->FindAudioCodec(static_cast<int32_t>(fourcc)))
        return dynamic_cast<QuickTimeAudioCodec*>(existing);
    const AudioConstraint* caps = nullptr;
    // Output codecs need an entry in the capability table. Codecs met in source files are taken
    // without one and keep null capabilities.
    if (capsRequired && !FindAudioCapabilities(format->GetFormatID(), fourcc, caps))
        return nullptr;
    auto codec = std::make_unique<QuickTimeAudioCodec>(fourcc, DisplayName(componentType, fourcc, false), caps);
    // The engine's list takes ownership and the format gets a plain pointer to the same object.
    // The static_cast relies on the base class handing back the codec it was just given.
    auto* made = static_cast<QuickTimeAudioCodec*>(CAVEngine::AddAudioCodec(std::move(codec)));
    format->AddAudioCodec(made);
    return made;
}

// Follows the same steps as AddAudioCodec under the same lock rule, but the capabilities found
// here also set the codec's bit-rate limits in its constructor.
QuickTimeVideoCodec* QuickTimeEngine::AddVideoCodec(CAVFormat* format, uint32_t componentType, uint32_t fourcc,
                                                    bool capsRequired)
{
    if (!format)
        return nullptr;
    if (CVideoCodec* existing = format->FindVideoCodec(static_cast<int32_t>(fourcc)))
        return dynamic_cast<QuickTimeVideoCodec*>(existing);
    const QTVideoCapabilities* caps = nullptr;
    if (capsRequired && !FindVideoCapabilities(format->GetFormatID(), fourcc, caps))
        return nullptr;
    auto codec = std::make_unique<QuickTimeVideoCodec>(fourcc, DisplayName(componentType, fourcc, true), caps);
    auto* made = static_cast<QuickTimeVideoCodec*>(CAVEngine::AddVideoCodec(std::move(codec)));
    format->AddVideoCodec(made);
    return made;
}

CAVFormat* QuickTimeEngine::InputFormatForFileType(uint32_t fileType)
{
    int32_t id = 0;
    if (!QuickTimeFormatForFileType(fileType, id))
        return nullptr;
    // Takes the lock itself and releases it on return, so callers must not hold it yet; the two
    // Register functions lock again afterwards.
    std::unique_lock lock(m_ListLock);
    for (const auto& f : m_InputFormats)
        if (f->GetFormatID() == id)
            return f.get();
    // A format not registered at start-up is made on first need and found again later. The list
    // holds owning pointers, so addresses handed out earlier stay valid when it grows.
    m_InputFormats.push_back(std::make_unique<CAVFormat>(ENGINE_ID_QUICKTIME, id, true));
    return m_InputFormats.back().get();
}

bool QuickTimeEngine::RegisterInputAudioCodec(const QuickTimeReader& reader, uint32_t componentType, uint32_t fourcc)
{
    CAVFormat* format = InputFormatForFileType(reader.GetFileType());
    if (!format)
        return false;
    std::unique_lock lock(m_ListLock);
    // Also true when the codec was registered before, for instance by an earlier file with the
    // same type.
    return AddAudioCodec(format, componentType, fourcc, false) != nullptr;
}

bool QuickTimeEngine::RegisterInputVideoCodec(const QuickTimeReader& reader, uint32_t componentType, uint32_t fourcc)
{
    CAVFormat* format = InputFormatForFileType(reader.GetFileType());
    if (!format)
        return false;
    std::unique_lock lock(m_ListLock);
    return AddVideoCodec(format, componentType, fourcc, false) != nullptr;
}

int32_t QuickTimeEngine::ProbeFile(const std::string& path, CSrcFile* file)
{
    if (!m_bStarted)
        return E_UNEXPECTED;
    if (!file)
        return E_POINTER;
    // Lives only for this call and is destroyed on return, so "file" must not depend on it later.
    std::unique_ptr<QuickTimeReader> reader(new (std::nothrow) QuickTimeReader(this));
    if (!reader)
        return E_OUTOFMEMORY;
    if (reader->Open(path) < 0)
        return E_UNEXPECTED;
    // The type is known only once the file is open. For an unknown type the format is null and the
    // probe still goes on.
    reader->m_pFormat = InputFormatForFileType(reader->GetFileType());
    reader->m_szPath = path;
    file->OpenFromReader(reader.get());
    // The file is as long as the movie says; a stream played past that still plays to its end.
    file->m_llDuration = reader->GetMovieDuration();
    return 0;
}

int32_t QuickTimeEngine::CreateReader(CSrcFile* file, platform::dshow::IGraphBuilder*, CAVReader*& out, uint32_t)
{
    out = nullptr;
    if (!m_bStarted)
        return RC_FAIL;
    if (!file)
        return E_POINTER;
    std::unique_ptr<QuickTimeReader> reader(new (std::nothrow) QuickTimeReader(this));
    if (!reader)
        return RC_OUT_OF_MEMORY;
    const int32_t rc = reader->OpenSource(file);
    // Passes the reader's own error on, unlike ProbeFile, which turns any failure to open into
    // E_UNEXPECTED.
    if (rc < 0)
        return rc;
    reader->m_pFormat = InputFormatForFileType(reader->GetFileType());
    // From here the caller owns the reader. On every earlier return "out" is null and the reader
    // is freed.
    out = reader.release();
    return RC_OK;
}

int32_t QuickTimeEngine::CreateWriter(CDestFile* file, platform::dshow::IGraphBuilder*, CAVWriter*& writer, uint32_t)
{
    writer = nullptr;
    if (!m_bStarted)
        return E_FAIL;
    if (!file || !file->GetFormat() || !CheckDestStreams(file))
        return E_UNEXPECTED;
    QuickTimeWriter* made = nullptr;
    // Only FORMAT_ID_MOV is written in one pass; every other format goes through the two-pass
    // writer.
    if (file->GetFormat()->GetFormatID() == FORMAT_ID_MOV) {
        made = new (std::nothrow) QuickTimeWriter1Pass(this);
    } else {
        made = new (std::nothrow) QuickTimeWriter2Pass(this);
    }
    if (!made)
        return E_OUTOFMEMORY;
    // Set ahead of Open, so the writer already knows its format while it opens the file.
    made->m_pFormat = file->GetFormat();
    // A writer that fails to open is deleted here and "writer" stays null, so the caller has
    // nothing to free. Results of zero or more count as success.
    if (const int32_t r = made->Open(file); r < 0) {
        delete made;
        return r;
    }
    writer = made;
    return S_OK;
}

} // namespace bnx
