#pragma once
// The QuickTime movie exporters: the export component of a destination file type with its
// settings atom container prepared for the destination's streams, and the export itself with its
// progress procedure.
//
// Contract
// - CreateQuickTimeExport makes the member for a file type ('3gp2', '3gpp', 'MSNV', 'M4A ',
//   'mpg4', 'M4V ', 'MooV', 'kddi'); none for any other type. Configure opens the exporter of
//   the member's subtype, changes its settings for the destination's audio and video
//   descriptions (either may be null) and hands them back to it; false on any failure, with
//   component and settings released. The settings stay readable through GetSettings until
//   Release (or the destructor).
// - Numbers written into settings atoms are 32-bit big-endian unless the atom says otherwise;
//   'hint', 'psiz' and 'pdur' too (the 3GPP exporter reads them so).
// - RunQuickTimeExport writes a movie into a destination through a configured exporter,
//   reporting to a progress sink; the destination appears only when the export is complete.
// - One thread uses an exporter at a time.
#include "engine/model/StreamInfo.h"
#include "platform/quicktime/QTML.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace bnx {

// Sets the data of the first child of `type` under `parent`, or inserts one with that data
// (QuickTime picks its id and puts it last). `atom` receives it.
qtml::OSErr SetSettingsAtom(qtml::QTAtomContainer container, qtml::QTAtom parent, qtml::QTAtomType type,
                            int32_t size, const void* data, qtml::QTAtom* atom = nullptr);
// Removes the first child of `type` under `parent`; noErr when there is none.
qtml::OSErr RemoveSettingsAtom(qtml::QTAtomContainer container, qtml::QTAtom parent, qtml::QTAtomType type);

class QuickTimeExport {
public:
    explicit QuickTimeExport(uint32_t subType);
    virtual ~QuickTimeExport();
    QuickTimeExport(const QuickTimeExport&) = delete;
    QuickTimeExport& operator=(const QuickTimeExport&) = delete;

    virtual bool Configure(uint32_t fileType, const CExtAudioInfo* audio, const CExtVideoInfo* video);
    virtual bool SetVideoSettings(const CExtVideoInfo* video);
    virtual bool SetAacSettings(const CExtAudioInfo* audio);
    virtual bool SetAmrSettings(const CExtAudioInfo* audio);

    // Disposes of the settings and closes the component.
    void Release();
    bool RemoveSoundSettings();
    bool RemoveVideoSettings();

    qtml::ComponentInstance GetComponent() const { return m_pComponent; }
    qtml::QTAtomContainer GetSettings() const { return m_pSettings; }
    uint32_t GetFileType() const { return m_uFileType; }
    uint32_t GetSubType() const { return m_uSubType; }

protected:
    // Release, open the component of the subtype and take its settings (false: released).
    bool BeginConfigure();
    // Hands the settings to the component (false: released).
    bool EndConfigure();
    bool Fail();
    // Sets a 4-character or 32-bit big-endian value at the top level.
    bool SetTopLevel32(qtml::QTAtomType type, uint32_t value);
    // The sound steps shared by the members: no sound (codec 0) removes the sound settings,
    // 'mp4a' is AAC, 'samr' AMR when `amr` allows it; any other codec fails.
    bool ConfigureSound(const CExtAudioInfo* audio, bool amr);

    qtml::ComponentInstance m_pComponent = nullptr;
    qtml::QTAtomContainer m_pSettings = nullptr;
    uint32_t m_uFileType;
    uint32_t m_uSubType;
};

class QuickTimeExportMOV : public QuickTimeExport {
public:
    QuickTimeExportMOV();
    bool Configure(uint32_t fileType, const CExtAudioInfo* audio, const CExtVideoInfo* video) override;
};

class QuickTimeExport3g : public QuickTimeExport {
public:
    QuickTimeExport3g();
    bool Configure(uint32_t fileType, const CExtAudioInfo* audio, const CExtVideoInfo* video) override;

protected:
    // The 3GPP settings for the stored file type, on a component that is open.
    bool Apply3gSettings(const CExtAudioInfo* audio, const CExtVideoInfo* video);
};

class QuickTimeExport3gpp2EzMovie : public QuickTimeExport3g {
public:
    QuickTimeExport3gpp2EzMovie();
    bool Configure(uint32_t fileType, const CExtAudioInfo* audio, const CExtVideoInfo* video) override;

    // What "now" is for the expiry date (tests set a day of their own).
    std::function<std::time_t()> m_Now;
};

// Seconds since 1 January 1904 of the local calendar date 30 days after `now`, at 00:00:00.
uint32_t EzMovieExpiryDate(std::time_t now);

class QuickTimeExportMP4 : public QuickTimeExport {
public:
    QuickTimeExportMP4();
    bool Configure(uint32_t fileType, const CExtAudioInfo* audio, const CExtVideoInfo* video) override;
};

class QuickTimeExportIPod : public QuickTimeExport {
public:
    QuickTimeExportIPod();
    bool Configure(uint32_t fileType, const CExtAudioInfo* audio, const CExtVideoInfo* video) override;
    bool SetVideoSettings(const CExtVideoInfo* video) override;
};

// The member for `fileType` (the video codec tells the iPod exporter from the MPEG-4 one), or
// null for a type without an exporter or when memory runs out.
QuickTimeExport* CreateQuickTimeExport(uint32_t fileType, const CExtAudioInfo* audio, const CExtVideoInfo* video);

// What the export's progress procedure reports to: the two-pass writer.
class IQuickTimeExportProgress {
public:
    virtual ~IQuickTimeExportProgress() = default;
    // The user asked the job to stop.
    virtual bool StopRequested() = 0;
    // The export was stopped: the writer's result becomes -14.
    virtual void ExportStopped() = 0;
    // The export is the second half of the job's progress (after the x264 pass).
    virtual bool TwoStage() const = 0;
    virtual void NotifyProgress(int32_t stage, int32_t percent) = 0;
};

// The movie progress procedure; `refCon` is the IQuickTimeExportProgress. Open reports 0 (50 when
// two-stage), updates the percent done (halved and raised by 50 when two-stage; 0 is not
// reported), close 100 unless the export was stopped; a stop answers progressProcAborted.
qtml::OSErr QuickTimeExportProgress(qtml::Movie movie, int16_t message, int16_t operation, qtml::Fixed percentDone,
                                    void* refCon);

// Exports the whole `movie` into `path` through the configured `exporter`, with the progress
// procedure on `progress` (may be null). 0; -14 when stopped through the progress sink; -2 for
// any other failure (a damaged movie included). The destination appears only when complete.
int32_t RunQuickTimeExport(QuickTimeExport& exporter, qtml::Movie movie, const std::string& path,
                           IQuickTimeExportProgress* progress);
// The same through an export component as it is (the caller opened it and closes it).
int32_t RunQuickTimeExport(qtml::ComponentInstance component, qtml::Movie movie, const std::string& path,
                           IQuickTimeExportProgress* progress);

} // namespace bnx
