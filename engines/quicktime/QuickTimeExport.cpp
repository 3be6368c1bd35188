/*
 * Builds the settings for exporting a QuickTime movie to a destination file type and then runs the
 * export. CreateQuickTimeExport chooses an exporter by file type; its Configure opens the
 * movie-export component, takes the component's settings as an atom container, edits atoms in it
 * and hands the container back. RunQuickTimeExport then writes the movie with that same component,
 * so Configure has to succeed first. Component and container belong to the exporter object, and a
 * failed step in a derived Configure releases both. Progress and stop requests travel through a
 * callback whose state lives only as long as the run.
 */
#include "engines/quicktime/QuickTimeExport.h"

#include "engines/quicktime/QuickTimeTables.h"

#include <atomic>
#include <new>
#include <vector>

namespace bnx {

using namespace qtml;

namespace {

void PutBE32(std::vector<uint8_t>& out, uint32_t v)
{
    // Most significant byte first, whatever the host's byte order: 0x00000102 is stored as 00 00
    // 01 02.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

std::vector<uint8_t> BE32(uint32_t v)
{
    std::vector<uint8_t> out;
    PutBE32(out, v);
    return out;
}

OSErr Set(QTAtomContainer c, QTAtom parent, QTAtomType type, const std::vector<uint8_t>& data, QTAtom* atom = nullptr)
{
    return SetSettingsAtom(c, parent, type, static_cast<int32_t>(data.size()), data.data(), atom);
}

// rate / scale as 16.16; 0 when either is not set.
uint32_t FrameRateFixed(int32_t rate, int32_t scale)
{
    if (scale <= 0 || rate <= 0)
        return 0;
    // Widened to 64 bits before the shift, since a rate such as 60000 would overflow 32 signed
    // bits. 30000 / 1001 gives 1966080000 / 1001 = 1964115 (0x001DF853), about 29.97.
    return static_cast<uint32_t>((static_cast<int64_t>(rate) << 16) / scale);
}

constexpr uint32_t kPast = QTFourCC("past");

} // namespace

// Overwrites the first child of this type, or inserts one when there is none, so setting the same
// type twice leaves one atom, not two. On failure `atom` receives 0, never a stale offset.
OSErr SetSettingsAtom(QTAtomContainer container, QTAtom parent, QTAtomType type, int32_t size, const void* data,
                      QTAtom* atom)
{
    QTAtom found = QTFindChildByIndex(container, parent, type, 1, nullptr);
    OSErr err = noErr;
    if (found != 0)
        err = QTSetAtomData(container, found, size, data);
    else
        err = QTInsertChild(container, parent, type, 0, 0, size, data, &found);
    if (atom)
        *atom = err == noErr ? found : 0;
    return err;
}

// Removes only the first child of the type; a missing one counts as success, so callers can clear
// optional settings without looking for them first.
OSErr RemoveSettingsAtom(QTAtomContainer container, QTAtom parent, QTAtomType type)
{
    const QTAtom found = QTFindChildByIndex(container, parent, type, 1, nullptr);
    return found == 0 ? noErr : QTRemoveAtom(container, found);
}

// --- the base ---

QuickTimeExport::QuickTimeExport(uint32_t subType) : m_uFileType(QTFourCC("MooV")), m_uSubType(subType) {}

QuickTimeExport::~QuickTimeExport() { Release(); }

// Both pointers are cleared after disposal, so calling this again, as Fail, BeginConfigure and the
// destructor may, does nothing more.
void QuickTimeExport::Release()
{
    if (m_pSettings) {
        QTDisposeAtomContainer(m_pSettings);
        m_pSettings = nullptr;
    }
    if (m_pComponent) {
        CloseComponent(m_pComponent);
        m_pComponent = nullptr;
    }
}

// Gives up a half-made configuration and returns false, so that a step can end with `return
// Fail()`. Afterwards GetComponent has no open component to hand to an export.
bool QuickTimeExport::Fail()
{
    Release();
    return false;
}

// Drops what an earlier Configure left, so each configuration starts from the component's own
// settings and not from the previous edits.
bool QuickTimeExport::BeginConfigure()
{
    Release();
    if (OpenADefaultComponent(MovieExportType, m_uSubType, &m_pComponent) != noErr)
        return Fail();
    // Type 0 counts children of every type: an empty container is refused like a failed call, as
    // the later steps edit atoms that are expected in it.
    if (MovieExportGetSettingsAsAtomContainer(m_pComponent, &m_pSettings) != noErr || !m_pSettings ||
        QTCountChildrenOfType(m_pSettings, kParentAtomIsContainer, 0) == 0)
        return Fail();
    return true;
}

// Edits to the container have no effect on the export until they are handed over here. The
// container stays with this object until Release.
bool QuickTimeExport::EndConfigure()
{
    if (MovieExportSetSettingsFromAtomContainer(m_pComponent, m_pSettings) != noErr)
        return Fail();
    return true;
}

bool QuickTimeExport::SetTopLevel32(QTAtomType type, uint32_t value)
{
    return Set(m_pSettings, kParentAtomIsContainer, type, BE32(value)) == noErr;
}

bool QuickTimeExport::Configure(uint32_t, const CExtAudioInfo*, const CExtVideoInfo*) { return false; }

// Switches the pictures on and leaves size, rate and bitrate as the component has them; the iPod
// exporter has its own version that writes them.
bool QuickTimeExport::SetVideoSettings(const CExtVideoInfo*)
{
    return SetTopLevel32(kQTSettingsMovieExportEnableVideo, kPast);
}

bool QuickTimeExport::SetAacSettings(const CExtAudioInfo*)
{
    return SetTopLevel32(kQTSettingsMovieExportEnableSound, kPast);
}

// The sound subtype depends on the stored file type, so m_uFileType must be set before this runs:
// '3gp2' and '3G2 ' get 'amr ', everything else, EzMovie's 'MooV' included, gets 'past'.
bool QuickTimeExport::SetAmrSettings(const CExtAudioInfo*)
{
    const bool threeGpp2 = m_uFileType == QTFourCC("3gp2") || m_uFileType == QTFourCC("3G2 ");
    return SetTopLevel32(kQTSettingsMovieExportEnableSound, threeGpp2 ? QTFourCC("amr ") : kPast);
}

// Only the enable atom decides the result; the outcome of removing the two further atoms is
// ignored.
bool QuickTimeExport::RemoveSoundSettings()
{
    if (RemoveSettingsAtom(m_pSettings, kParentAtomIsContainer, kQTSettingsMovieExportEnableSound) != noErr)
        return false;
    RemoveSettingsAtom(m_pSettings, kParentAtomIsContainer, QTFourCC("arat"));
    RemoveSettingsAtom(m_pSettings, kParentAtomIsContainer, QTFourCC("asrt"));
    return true;
}

bool QuickTimeExport::RemoveVideoSettings()
{
    if (RemoveSettingsAtom(m_pSettings, kParentAtomIsContainer, kQTSettingsMovieExportEnableVideo) != noErr)
        return false;
    RemoveSettingsAtom(m_pSettings, kParentAtomIsContainer, QTFourCC("vrat"));
    RemoveSettingsAtom(m_pSettings, kParentAtomIsContainer, QTFourCC("vsrt"));
    return true;
}

// No audio, or a codec id of 0, means a file without sound and succeeds. 'samr' is accepted only
// where the caller allows AMR, which the 3GPP steps do; any other codec returns false and so fails
// the whole Configure.
bool QuickTimeExport::ConfigureSound(const CExtAudioInfo* audio, bool amr)
{
    const auto codec = audio ? static_cast<uint32_t>(audio->m_iCodecID) : 0u;
    if (codec == 0)
        return RemoveSoundSettings();
    if (codec == QTFourCC("mp4a"))
        return SetAacSettings(audio);
    if (amr && codec == QTFourCC("samr"))
        return SetAmrSettings(audio);
    return false;
}

// --- QuickTime movie ---

QuickTimeExportMOV::QuickTimeExportMOV() : QuickTimeExport(QTFourCC("MooV")) {}

bool QuickTimeExportMOV::Configure(uint32_t, const CExtAudioInfo* audio, const CExtVideoInfo* video)
{
    if (!BeginConfigure())
        return false;
    if (!SetVideoSettings(video) || !ConfigureSound(audio, false))
        return Fail();
    return EndConfigure();
}

// --- 3GPP ---

QuickTimeExport3g::QuickTimeExport3g() : QuickTimeExport(QTFourCC("3gpp")) {}

bool QuickTimeExport3g::Apply3gSettings(const CExtAudioInfo* audio, const CExtVideoInfo* video)
{
    // A 3GPP file of pictures alone or of sound alone is a whole file: the stream there is goes
    // in, the settings of the missing one come out (the hint values are the video's).
    if (!audio && !video)
        return false;
    // The choice goes by the exact file type: 'MSNV' passes through both branches and gets neither
    // hint values nor a brand, and '3gpp' without video gets none either.
    if (m_uFileType == QTFourCC("3gpp") && video) {
        // The hint values go in big-endian, as every other number of these settings.
        if (!SetTopLevel32(QTFourCC("hint"), static_cast<uint32_t>(video->iHintMode)))
            return false;
        // Packet size and duration matter only from hint mode 2 up; modes 0 and 1 write the 'hint'
        // atom alone.
        if (video->iHintMode > 1 &&
            (!SetTopLevel32(kQTSettingsFileType, QTFourCC("mmp4")) ||
             !SetTopLevel32(QTFourCC("psiz"), static_cast<uint32_t>(video->iHintPacketSize)) ||
             !SetTopLevel32(QTFourCC("pdur"), static_cast<uint32_t>(video->iHintPacketDuration))))
            return false;
    } else if (m_uFileType == QTFourCC("3gp2") || m_uFileType == QTFourCC("3G2 ")) {
        if (!SetTopLevel32(kQTSettingsFileType, QTFourCC("3g2a")))
            return false;
    }
    if (video ? !SetVideoSettings(video) : !RemoveVideoSettings())
        return false;
    return ConfigureSound(audio, true);
}

bool QuickTimeExport3g::Configure(uint32_t fileType, const CExtAudioInfo* audio, const CExtVideoInfo* video)
{
    // Stored before anything else because the brand, hint and AMR choices read it. The component
    // is still opened by the subtype given to the constructor, so a '3gp2' file also goes through
    // the '3gpp' exporter.
    m_uFileType = fileType;
    if (!BeginConfigure())
        return false;
    if (!Apply3gSettings(audio, video))
        return Fail();
    return EndConfigure();
}

// --- EzMovie ---

uint32_t EzMovieExpiryDate(std::time_t now)
{
    std::tm local{};
    localtime_r(&now, &local);
    // The calendar date 30 days on, at midnight; the seconds are counted as the calendar's, not
    // as a zone's.
    std::tm day{};
    day.tm_year = local.tm_year;
    day.tm_mon = local.tm_mon;
    // The day may run past the end of the month; timegm carries it over. 20 January becomes day 50
    // of January, which is 19 February.
    day.tm_mday = local.tm_mday + 30;
    const std::time_t since1970 = timegm(&day);
    // The toolbox counts seconds from 1904, time_t from 1970: 66 years with 17 leap days are 24107
    // days of 86400 seconds.
    constexpr int64_t kFrom1904To1970 = 2082844800;
    return static_cast<uint32_t>(static_cast<int64_t>(since1970) + kFrom1904To1970);
}

// The clock is a member so that it can be replaced, which makes the expiry date repeatable.
QuickTimeExport3gpp2EzMovie::QuickTimeExport3gpp2EzMovie() : m_Now([] { return std::time(nullptr); }) {}

bool QuickTimeExport3gpp2EzMovie::Configure(uint32_t, const CExtAudioInfo* audio, const CExtVideoInfo* video)
{
    // The 3GPP steps run with the stored file type, which stays 'MooV': no hint, no brand.
    if (!BeginConfigure())
        return false;
    if (!Apply3gSettings(audio, video))
        return Fail();
    const QTAtom top = kParentAtomIsContainer;
    const uint8_t noDrm[2] = {0, 0};
    if (!SetTopLevel32(kQTSettingsFileType, QTFourCC("kddi")) ||
        SetSettingsAtom(m_pSettings, top, QTFourCC("ddrm"), 2, noDrm) != noErr)
        return Fail();

    QTAtom frag = QTFindChildByIndex(m_pSettings, top, QTFourCC("frag"), 1, nullptr);
    // Inserted without data because it is a parent: the two values below become its children. An
    // existing 'frag' is kept and only those children are overwritten.
    if (frag == 0 && QTInsertChild(m_pSettings, top, QTFourCC("frag"), 0, 0, 0, nullptr, &frag) != noErr)
        return Fail();
    if (Set(m_pSettings, frag, QTFourCC("fini"), BE32(15000)) != noErr ||
        Set(m_pSettings, frag, QTFourCC("fdur"), BE32(15000)) != noErr)
        return Fail();

    // Taken out and built anew, unlike 'frag', so that children the component had put in the old
    // atom do not survive next to the five written below.
    if (RemoveSettingsAtom(m_pSettings, top, QTFourCC("dext")) != noErr)
        return Fail();
    QTAtom dext = 0;
    if (QTInsertChild(m_pSettings, top, QTFourCC("dext"), 0, 0, 0, nullptr, &dext) != noErr)
        return Fail();
    const std::time_t now = m_Now ? m_Now() : std::time(nullptr);
    if (Set(m_pSettings, dext, QTFourCC("dmod"), BE32(0)) != noErr ||
        Set(m_pSettings, dext, QTFourCC("drmf"), BE32(0)) != noErr ||
        Set(m_pSettings, dext, QTFourCC("dpbc"), BE32(3)) != noErr ||
        Set(m_pSettings, dext, QTFourCC("dedt"), BE32(EzMovieExpiryDate(now))) != noErr ||
        Set(m_pSettings, dext, QTFourCC("dvdr"), BE32(30)) != noErr)
        return Fail();

    if (!SetTopLevel32(QTFourCC("afrt"), 1))
        return Fail();

    // This atom is expected from the component and is not created here; without it the
    // configuration fails.
    const QTAtom sound = QTFindChildByIndex(m_pSettings, top, QTFourCC("soun"), 1, nullptr);
    if (sound == 0)
        return Fail();
    // The AMR decoder's configuration: 'frma' 'samr', 'enda' 0, the AMR-specific atom (vendor
    // 'appl', decoder version 1, mode set 0x0080, mode-change period 0, one frame per sample),
    // a terminator atom and its padding.
    static const uint8_t kAmrDecoder[56] = {
        0x00, 0x00, 0x00, 0x0C, 'f', 'r', 'm', 'a', 's', 'a', 'm', 'r',                              //
        0x00, 0x00, 0x00, 0x0A, 'e', 'n', 'd', 'a', 0x00, 0x00,                                      //
        0x00, 0x00, 0x00, 0x11, 's', 'a', 'm', 'r', 'a', 'p', 'p', 'l', 0x01, 0x00, 0x80, 0x00, 0x01, //
        0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00,                                              //
        0x00, 0x00, 0x00, 0x00, 0xAB, 0xAB, 0xAB, 0xAB, 0x00};
    // The size is 12 + 10 + 17 + 8 + 9 = 56 bytes. Each atom's leading length counts itself, so a
    // change to an atom's contents must change its length too.
    if (SetSettingsAtom(m_pSettings, sound, QTFourCC("cdec"), sizeof kAmrDecoder, kAmrDecoder) != noErr)
        return Fail();

    // 'entx' is listed twice because each call removes only the first match; with one or none
    // present, the spare call simply succeeds.
    for (const uint32_t type : {QTFourCC("entx"), QTFourCC("entx"), QTFourCC("psiz"), QTFourCC("pdur")})
        if (RemoveSettingsAtom(m_pSettings, top, type) != noErr)
            return Fail();
    return EndConfigure();
}

// --- MPEG-4 ---

QuickTimeExportMP4::QuickTimeExportMP4() : QuickTimeExport(QTFourCC("mpg4")) {}

bool QuickTimeExportMP4::Configure(uint32_t, const CExtAudioInfo* audio, const CExtVideoInfo* video)
{
    if (!BeginConfigure())
        return false;
    SetTopLevel32(kQTSettingsFileType, QTFourCC("mp42"));   // failures of these two do not matter
    SetTopLevel32(QTFourCC("conf"), QTFourCC("mpg4"));
    // A null video means a file of sound alone: the picture settings are removed rather than left
    // at the component's defaults.
    if (video ? !SetVideoSettings(video) : !RemoveVideoSettings())
        return Fail();
    if (!ConfigureSound(audio, false))
        return Fail();
    return EndConfigure();
}

// --- iPod ---

QuickTimeExportIPod::QuickTimeExportIPod() : QuickTimeExport(QTFourCC("M4V ")) {}

bool QuickTimeExportIPod::Configure(uint32_t, const CExtAudioInfo* audio, const CExtVideoInfo* video)
{
    if (!BeginConfigure())
        return false;
    if (video ? !SetVideoSettings(video) : !RemoveVideoSettings())
        return Fail();
    if (!ConfigureSound(audio, false))
        return Fail();
    return EndConfigure();
}

// Edits the 'vide' atom and its children where they stand. 'vide', 'tprl' and 'drat' must already
// exist; a missing one fails the call, though atoms written before that stay changed until
// Configure releases the container.
bool QuickTimeExportIPod::SetVideoSettings(const CExtVideoInfo* video)
{
    if (!video)
        return false;
    const QTAtom vide = QTFindChildByIndex(m_pSettings, kParentAtomIsContainer, QTFourCC("vide"), 1, nullptr);
    if (vide == 0)
        return false;
    const uint8_t oneFrame = 1;
    // Width and height are 16.16 fixed-point numbers: 320 is written as 0x01400000.
    if (Set(m_pSettings, vide, QTFourCC("wdth"), BE32(static_cast<uint32_t>(video->m_iWidth) << 16)) != noErr ||
        Set(m_pSettings, vide, QTFourCC("hegt"), BE32(static_cast<uint32_t>(video->m_iHeight) << 16)) != noErr ||
        SetSettingsAtom(m_pSettings, vide, QTFourCC("bfra"), 1, &oneFrame) != noErr)
        return false;
    const QTAtom temporal = QTFindChildByIndex(m_pSettings, vide, QTFourCC("tprl"), 1, nullptr);
    if (temporal == 0)
        return false;
    // Replaces the whole 'tprl' record, so all three 32-bit fields must be written in this order,
    // 12 bytes in total. A rate of 25 / 1 goes in as 0x00190000, an unset one as 0.
    std::vector<uint8_t> t;
    PutBE32(t, 1023);
    PutBE32(t, FrameRateFixed(video->m_iRate, video->m_iScale));
    PutBE32(t, static_cast<uint32_t>(video->iKeyFrameInterval));
    if (QTSetAtomData(m_pSettings, temporal, static_cast<int32_t>(t.size()), t.data()) != noErr)
        return false;
    const QTAtom rate = QTFindChildByIndex(m_pSettings, vide, QTFourCC("drat"), 1, nullptr);
    if (rate == 0)
        return false;
    // The record's 16 bytes are replaced as one. The bitrate is turned from bits into bytes,
    // rounding down: 768000 becomes 96000.
    std::vector<uint8_t> r;
    PutBE32(r, static_cast<uint32_t>(video->m_iBitrate / 8));
    PutBE32(r, 0);
    PutBE32(r, 1023);
    PutBE32(r, 1023);
    return QTSetAtomData(m_pSettings, rate, static_cast<int32_t>(r.size()), r.data()) == noErr;
}

// --- choice ---

QuickTimeExport* CreateQuickTimeExport(uint32_t fileType, const CExtAudioInfo*, const CExtVideoInfo* video)
{
    // The caller owns the returned exporter, which is not configured yet. Null means either an
    // unknown file type or no memory.
    switch (fileType) {
    case QTFourCC("3gp2"):
    case QTFourCC("3gpp"):
    case QTFourCC("MSNV"):
        return new (std::nothrow) QuickTimeExport3g;
    case QTFourCC("M4A "):
    case QTFourCC("mpg4"):
        return new (std::nothrow) QuickTimeExportMP4;
    case QTFourCC("M4V "):
        // Only H.264 pictures take the iPod exporter; other codecs, and a file without video, fall
        // back to the MPEG-4 one.
        if (video && static_cast<uint32_t>(video->m_iCodecID) == QTFourCC("avc1"))
            return new (std::nothrow) QuickTimeExportIPod;
        return new (std::nothrow) QuickTimeExportMP4;
    case QTFourCC("MooV"):
        return new (std::nothrow) QuickTimeExportMOV;
    case QTFourCC("kddi"):
        return new (std::nothrow) QuickTimeExport3gpp2EzMovie;
    default:
        return nullptr;
    }
}

// --- the export ---

namespace {
// Whether the export was stopped, for the close message (a stopped job shows no 100 %).
struct ProgressState {
    IQuickTimeExportProgress* sink = nullptr;
    bool stopped = false;
};
} // namespace

// Called by the toolbox during the export, with the run's ProgressState as `refCon`. Anything but
// noErr returned from here ends the export.
OSErr QuickTimeExportProgress(Movie, int16_t message, int16_t, Fixed percentDone, void* refCon)
{
    auto* state = static_cast<ProgressState*>(refCon);
    if (!state || !state->sink)
        return noErr;
    IQuickTimeExportProgress& sink = *state->sink;
    switch (message) {
    case movieProgressOpen:
        // In a two-stage job the export is the second half, so its bar starts at 50.
        sink.NotifyProgress(1, sink.TwoStage() ? 50 : 0);
        return noErr;
    case movieProgressUpdatePercent: {
        // A stop takes effect only at a percent update. The flag is set before aborting so that
        // the close message and the run's result can tell a stop from a failure.
        if (sink.StopRequested()) {
            state->stopped = true;
            sink.ExportStopped();
            return progressProcAborted;
        }
        // The share arrives as 16.16 with 1.0 as the whole: 0x8000 gives 50, which a two-stage job
        // shows as 50 / 2 + 50 = 75.
        int32_t percent = static_cast<int32_t>((static_cast<int64_t>(percentDone) * 100) >> 16);
        if (sink.TwoStage())
            percent = percent / 2 + 50;
        if (percent != 0)
            sink.NotifyProgress(1, percent);
        return noErr;
    }
    case movieProgressClose:
        if (!state->stopped)
            sink.NotifyProgress(1, 100);
        return noErr;
    default:
        return noErr;
    }
}

int32_t RunQuickTimeExport(QuickTimeExport& exporter, Movie movie, const std::string& path,
                           IQuickTimeExportProgress* progress)
{
    return RunQuickTimeExport(exporter.GetComponent(), movie, path, progress);
}

// Returns 0 when the file was written, -14 when the sink asked for a stop, and -2 for any other
// failure, including a missing component or movie.
int32_t RunQuickTimeExport(ComponentInstance component, Movie movie, const std::string& path,
                           IQuickTimeExportProgress* progress)
{
    if (!component || !movie)
        return -2;
    ProgressState state{progress, false};
    if (MovieExportSetProgressProc(component, progress ? QuickTimeExportProgress : nullptr, &state) != noErr)
        return -2;
    // The answer is not checked here: a destination that does not exist yet gives -43, which is
    // the normal case for an export.
    FSSpec spec;
    FSMakeFSSpec(path, &spec);
    // Start 0 and the movie's full duration export all of it.
    const OSErr err = MovieExportToFile(component, spec, movie, nullptr, 0, GetMovieDuration(movie));
    // Detached on success and failure alike, because `state` is on this stack frame and the
    // component outlives the call.
    MovieExportSetProgressProc(component, nullptr, nullptr);
    if (err == noErr)
        return 0;
    return state.stopped ? -14 : -2;
}

} // namespace bnx
